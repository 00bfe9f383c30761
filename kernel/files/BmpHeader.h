#pragma once
// The BMP file header and info header (54 bytes), decoded and checked before any pixel memory
// is taken: the layout import (ReadBmpFile) and the field-image files (CDIB) share it.

#include <cstdint>

namespace Travine {

constexpr uint32_t BMP_FILE_HEADER_SIZE = 14;
constexpr uint32_t BMP_INFO_HEADER_SIZE = 40;
constexpr uint32_t BMP_HEADERS_SIZE = BMP_FILE_HEADER_SIZE + BMP_INFO_HEADER_SIZE;

struct BmpHeaderFields {
    uint32_t FileSize = 0;     // as the file header says
    uint32_t PixelOffset = 0;  // from the start of the file
    uint32_t InfoSize = 0;
    int32_t Width = 0;
    int32_t Height = 0;        // negative: rows stored top-down
    uint16_t Planes = 0;
    uint16_t BitCount = 0;
    uint32_t Compression = 0;
    uint32_t ImageSize = 0;
    uint32_t ColoursUsed = 0;
    // Derived once the header passed its checks.
    uint32_t Rows = 0;          // |Height|
    uint64_t Stride = 0;        // bytes per row, padded to 32 bits
    uint64_t PixelBytes = 0;    // ImageSize, or Stride * Rows when that is 0 or not used
    uint32_t PaletteEntries = 0;
};

enum class BmpHeaderError {
    None,
    NotBmp,       // shorter than a file header or no "BM"
    Short,        // shorter than both headers
    InfoSize,     // info header other than 40 bytes (when required)
    BitCount,     // not 1, 4, 8, 16, 24 or 32
    Compression,  // compressed
    Size,         // width or height at or below 0, or above the limit
    Offset,       // pixel offset below 54 or past the end of the file
    Palette,      // a colour table larger than the bit count allows or not fitting before the pixels
    Pixels,       // fewer pixel bytes than the rows need, or than the file holds
};

struct BmpHeaderRules {
    bool InfoHeader40Only = true;   // false: a longer info header is skipped
    bool AllowTopDown = false;      // a negative height
    int32_t MaxEdge = INT32_MAX;    // largest width and height
    bool UseImageSize = true;       // false: the info header's image size is ignored
};

// Decodes the first 54 bytes of a file of fileSize bytes (available of them at head). The
// fields are filled as far as the bytes go, even when a check fails, so callers can tell a
// wrong bit count apart.
BmpHeaderError ParseBmpHeader(const uint8_t* head, uint64_t available, uint64_t fileSize, const BmpHeaderRules& rules,
                              BmpHeaderFields& out);

const char* BmpHeaderErrorText(BmpHeaderError error);

}  // namespace Travine
