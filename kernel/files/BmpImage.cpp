#include "files/BmpImage.h"

#include "files/BmpHeader.h"

#include <gdstk/gdstk.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace Travine {

namespace {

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
        const int row = topDown ? i : rowCount - 1 - i;
        uint8_t* out = m_pixels.data() + static_cast<size_t>(row) * rowBytes;
        for (int c = 0; c < columnCount; ++c) {
            const uint8_t* px = buffer.data() + static_cast<size_t>(c) * 3;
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
    rules.UseImageSize = false;
    BmpHeaderFields header;
    const BmpHeaderError error = ParseBmpHeader(head, got, static_cast<uint64_t>(fileSize), rules, header);
    if (error == BmpHeaderError::NotBmp)
        return BMP_NOT_BMP;
    if (error == BmpHeaderError::Short)
        return BMP_BAD_LAYOUT;
    if (header.BitCount != 24)
        return BMP_NOT_24_BIT;
    if (error != BmpHeaderError::None)
        return BMP_BAD_LAYOUT;
    if (std::fseek(file.get(), static_cast<long>(header.PixelOffset), SEEK_SET) != 0)
        return BMP_BAD_LAYOUT;
    if (!image.LoadPixels(file.get(), static_cast<int>(header.Rows), header.Width, greyLevel, header.Height < 0))
        return BMP_BAD_LAYOUT;
    return BMP_OK;
}

bool CBmpImage::WriteGDS(const std::string& path, const std::string& cellName, double u, double v, double width,
                         double height, int layer, int datatype) const
{
    if (m_iColumnCount == 0 || m_iRowCount == 0)
        return false;
    gdstk::Library library{"library", 1e-6, 1e-9, {}};
    gdstk::Cell cell;
    cell.name = cellName;
    const double pw = width / m_iColumnCount;
    const double ph = height / m_iRowCount;
    const gdstk::Tag tag{static_cast<uint32_t>(layer), static_cast<uint32_t>(datatype)};

    std::vector<gdstk::Polygon> runs;
    for (int r = 0; r < m_iRowCount; ++r) {
        const uint8_t* row = GetRow(r);
        const double top = v - r * ph;
        const double bottom = v - (r + 1) * ph;
        int c = 0;
        while (c < m_iColumnCount) {
            if (row[c * 3] != 0) {
                ++c;
                continue;
            }
            const int start = c;
            while (c < m_iColumnCount && row[c * 3] == 0)
                ++c;
            runs.push_back(gdstk::rectangle({u + start * pw, top}, {u + c * pw, bottom}, tag));
        }
    }
    if (runs.size() == 1) {
        cell.polygon_array = std::move(runs);
    } else if (!runs.empty()) {
        gdstk::boolean(runs, {}, gdstk::Operation::Or, 1000, cell.polygon_array);
        for (gdstk::Polygon& p : cell.polygon_array)
            p.tag = tag;
    }
    library.cell_array.push_back(std::move(cell));
    return library.write_gds(path) == gdstk::ErrorCode::NoError;
}

}  // namespace Travine
