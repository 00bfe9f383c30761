/*
 * Turns a 24-bit bitmap into a two-valued mask and the mask into layout polygons. ReadBmpFile
 * checks the header against the real file size, and then LoadPixels takes memory and reduces the
 * colours to set or clear. WriteGDS works on that mask alone, so the grey level has to be chosen
 * at loading time.
 */
#include "files/BmpImage.h"

#include "files/BmpHeader.h"
#include "files/PixelPolygons.h"

#include <gdstk/gdstk.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace Travine {

namespace {

// Lets unique_ptr close the file on each of the early returns of ReadBmpFile.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void CBmpImage::FreePixels()
{
    m_pixels.clear();
    m_pixels.shrink_to_fit();
    m_iRowCount = 0;
    m_iColumnCount = 0;
}

bool CBmpImage::LoadPixels(std::FILE* file, int rowCount, int columnCount, int greyLevel, bool topDown)
{
    FreePixels();
    if (rowCount <= 0 || columnCount <= 0)
        return true;
    // The file pads its rows and the memory does not: 5 columns take 16 bytes in the file and 15
    // in m_pixels.
    const size_t stride = FileStride(columnCount);
    const size_t rowBytes = static_cast<size_t>(columnCount) * 3;
    m_pixels.resize(rowBytes * static_cast<size_t>(rowCount));
    m_iRowCount = rowCount;
    m_iColumnCount = columnCount;
    std::vector<uint8_t> buffer(stride);
    for (int i = 0; i < rowCount; ++i) {
        if (std::fread(buffer.data(), 1, stride, file) != stride) {
            FreePixels();
            return false;
        }
        // Bottom-up files begin with the lowest row: of 4 rows the first one read goes to row 3,
        // the last to row 0.
        const int row = topDown ? i : rowCount - 1 - i;
        uint8_t* out = m_pixels.data() + static_cast<size_t>(row) * rowBytes;
        for (int c = 0; c < columnCount; ++c) {
            const uint8_t* px = buffer.data() + static_cast<size_t>(c) * 3;
            // The file stores blue, green, red. Red 10, green 20, blue 30 give 2.99 + 11.74 + 3.42
            // = 18.15, cut to 18.
            const int grey = static_cast<int>(0.299 * px[2] + 0.587 * px[1] + 0.114 * px[0]);
            std::memset(out + static_cast<size_t>(c) * 3, grey == greyLevel ? 0 : 255, 3);
        }
    }
    return true;
}

int ReadBmpFile(const std::string& path, CBmpImage& image, int greyLevel)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return BMP_CANNOT_OPEN;
    uint8_t head[BMP_HEADERS_SIZE];
    const size_t got = std::fread(head, 1, sizeof(head), file.get());
    // Everything the header promises must lie inside the file before memory is taken for it.
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return BMP_BAD_LAYOUT;
    const long fileSize = std::ftell(file.get());
    if (fileSize < 0)
        return BMP_BAD_LAYOUT;
    BmpHeaderRules rules;
    rules.InfoHeader40Only = false;
    rules.AllowTopDown = true;
    // LoadPixels reads stride times rows whatever the header's image size says, so that product is
    // what must fit in the file.
    rules.UseImageSize = false;
    BmpHeaderFields header;
    const BmpHeaderError error = ParseBmpHeader(head, got, static_cast<uint64_t>(fileSize), rules, header);
    if (error == BmpHeaderError::NotBmp)
        return BMP_NOT_BMP;
    if (error == BmpHeaderError::Short)
        return BMP_BAD_LAYOUT;
    // Tested before the general error, so that a file of another depth is reported as such even if
    // a later header check failed too. Past the Short check BitCount is filled in.
    if (header.BitCount != 24)
        return BMP_NOT_24_BIT;
    if (error != BmpHeaderError::None)
        return BMP_BAD_LAYOUT;
    // The cast loses nothing: the offset was checked to be no larger than fileSize, itself a long.
    if (std::fseek(file.get(), static_cast<long>(header.PixelOffset), SEEK_SET) != 0)
        return BMP_BAD_LAYOUT;
    if (!image.LoadPixels(file.get(), static_cast<int>(header.Rows), header.Width, greyLevel, header.Height < 0))
        return BMP_BAD_LAYOUT;
    return BMP_OK;
}

bool CBmpImage::WriteGDS(const std::string& path, const std::string& cellName, double u, double v, double width,
                         double height, int layer, int datatype, std::string* failure) const
{
    // Cleared first, so that the early returns below leave no text of a former call behind.
    if (failure)
        failure->clear();
    if (m_iColumnCount == 0 || m_iRowCount == 0)
        return false;
    if (!std::isfinite(u) || !std::isfinite(v) || !std::isfinite(width) || !std::isfinite(height))
        return false;
    gdstk::Library library{"library", 1e-6, 1e-9, {}};
    gdstk::Cell cell;
    cell.name = cellName;
    const double pw = width / m_iColumnCount;
    const double ph = height / m_iRowCount;
    const gdstk::Tag tag{static_cast<uint32_t>(layer), static_cast<uint32_t>(datatype)};

    // The pixels' edges on the union's grid of 1/1000 of a unit (one database unit), each line
    // rounded once so that neighbouring pixels share it exactly.
    constexpr double kScaling = 1000;
    // One XY record holds 8191 points, the closing one included.
    constexpr size_t kMaxBoundaryPoints = 8190;
    std::vector<double> xs(static_cast<size_t>(m_iColumnCount) + 1), ys(static_cast<size_t>(m_iRowCount) + 1);
    // Each edge is computed from u, not from its neighbour, so rounding errors do not add up:
    // width 1 over 3 columns from u = 0 gives 0, 0.333, 0.667 and 1.
    for (size_t c = 0; c < xs.size(); ++c)
        xs[c] = static_cast<double>(std::llround((u + static_cast<double>(c) * pw) * kScaling)) / kScaling;
    // Row 0 is the top of the picture, hence the lines run downwards from v.
    for (size_t r = 0; r < ys.size(); ++r)
        ys[r] = static_cast<double>(std::llround((v - static_cast<double>(r) * ph) * kScaling)) / kScaling;
    const PixelGrid grid{m_pixels.data(), RowBytes(), 3, m_iRowCount, m_iColumnCount, 0};
    cell.polygon_array = PixelPolygons(grid, xs, ys, kScaling, kMaxBoundaryPoints, tag);
    library.cell_array.push_back(std::move(cell));
    return library.write_gds(path, 0, failure) == gdstk::ErrorCode::NoError;
}

}  // namespace Travine
