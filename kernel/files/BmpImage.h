#pragma once
// Bitmap import into layouts: ReadBmpFile loads an uncompressed 24-bit BMP file into a CBmpImage
// and marks each pixel set (all three bytes 0) or clear (all 255); CBmpImage::WriteGDS writes the
// set pixels, merged into polygons, as one GDSII cell.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Travine {

// ReadBmpFile results.
enum BmpReadResult : int {
    BMP_OK = 0,
    BMP_CANNOT_OPEN = -1,
    BMP_NOT_24_BIT = -2,
    BMP_BAD_LAYOUT = -3,     // compressed, a zero or negative width, a zero height, data beyond the file
    BMP_NOT_BMP = -4,
};

class CBmpImage {
public:
    CBmpImage() = default;
    ~CBmpImage() { FreePixels(); }
    CBmpImage(const CBmpImage&) = delete;
    CBmpImage& operator=(const CBmpImage&) = delete;

    // Reads rowCount padded 24-bit rows from file (positioned at the first row); the first row
    // read is the bottom of the picture unless topDown. A pixel is set when the integer part
    // of 0.299 red + 0.587 green + 0.114 blue equals greyLevel. False when the file ends early
    // (the image is then empty).
    bool LoadPixels(std::FILE* file, int rowCount, int columnCount, int greyLevel, bool topDown = false);

    // Writes the set pixels as a GDSII file: library "library" (user unit 1 um, database unit
    // 1 nm), one cell named cellName whose polygons are the union of the pixels' rectangles,
    // the picture covering u .. u + width and v - height .. v. The outlines are traced from
    // each row's runs of set pixels: one polygon per group of pixels joined through their
    // sides, holes linked in, a group too large for one boundary cut into pieces. Nothing is
    // written for an empty picture; false then, for a non-finite position or size and when the
    // file cannot be written; failure (when given) then receives the disk's reason for the user
    // ("磁盘空间不足"), or nothing when the disk gave none.
    bool WriteGDS(const std::string& path, const std::string& cellName, double u, double v, double width,
                  double height, int layer, int datatype, std::string* failure = nullptr) const;

    void FreePixels();

    int GetRowCount() const { return m_iRowCount; }
    int GetColumnCount() const { return m_iColumnCount; }
    // Row 0 is the top row; 3 bytes per pixel (blue, green, red).
    const uint8_t* GetRow(int row) const { return m_pixels.data() + static_cast<size_t>(row) * RowBytes(); }
    bool IsSet(int row, int column) const { return GetRow(row)[column * 3] == 0; }

    // Bytes of one row in the file: 24 bits per pixel padded to a multiple of 4 bytes.
    static size_t FileStride(int columnCount) { return (static_cast<size_t>(columnCount) * 24 + 31) / 32 * 4; }

private:
    size_t RowBytes() const { return static_cast<size_t>(m_iColumnCount) * 3; }

    int m_iRowCount = 0;
    int m_iColumnCount = 0;
    std::vector<uint8_t> m_pixels;
};

// Loads path into image. Returns a BmpReadResult: 0 loaded; -1 the file cannot be opened; -4 no
// "BM" signature; -2 not 24 bits per pixel; -3 compressed or a size or offset that the file
// cannot hold (refused before any pixel memory is taken). A negative height means rows stored
// top-down.
int ReadBmpFile(const std::string& path, CBmpImage& image, int greyLevel);

}  // namespace Travine
