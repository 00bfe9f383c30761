/*
 * Decodes the header fields first and judges them afterwards, so a caller can still read the
 * fields when a check fails. The checks build on one another: the offset is bounded by the file
 * size before it is subtracted from it, and the edges are bounded before they are multiplied.
 */
#include "files/BmpHeader.h"

namespace Travine {

namespace {

uint32_t U32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

BmpHeaderError ParseBmpHeader(const uint8_t* head, uint64_t available, uint64_t fileSize, const BmpHeaderRules& rules,
                              BmpHeaderFields& out)
{
    out = BmpHeaderFields{};
    if (available < BMP_FILE_HEADER_SIZE || head[0] != 'B' || head[1] != 'M')
        return BmpHeaderError::NotBmp;
    out.FileSize = U32(head + 2);
    out.PixelOffset = U32(head + 10);
    if (available < BMP_HEADERS_SIZE)
        return BmpHeaderError::Short;
    const uint8_t* info = head + BMP_FILE_HEADER_SIZE;
    out.InfoSize = U32(info);
    out.Width = static_cast<int32_t>(U32(info + 4));
    out.Height = static_cast<int32_t>(U32(info + 8));
    out.Planes = U16(info + 12);
    out.BitCount = U16(info + 14);
    out.Compression = U32(info + 16);
    out.ImageSize = U32(info + 20);
    out.ColoursUsed = U32(info + 32);

    if (rules.InfoHeader40Only ? out.InfoSize != BMP_INFO_HEADER_SIZE : out.InfoSize < BMP_INFO_HEADER_SIZE)
        return BmpHeaderError::InfoSize;
    uint32_t defaultEntries = 0;
    switch (out.BitCount) {
    case 1: defaultEntries = 2; break;
    case 4: defaultEntries = 16; break;
    case 8: defaultEntries = 256; break;
    case 16: case 24: case 32: break;
    default: return BmpHeaderError::BitCount;
    }
    if (out.Compression != 0)
        return BmpHeaderError::Compression;
    // Widened to 64 bits before the sign is dropped, because the negated INT32_MIN does not fit in
    // 32 bits.
    const int64_t height = out.Height;
    const int64_t rows = height < 0 ? -height : height;
    if (out.Width <= 0 || out.Width > rules.MaxEdge || height == 0 || (height < 0 && !rules.AllowTopDown) ||
        rows > rules.MaxEdge)
        return BmpHeaderError::Size;
    const uint64_t headersEnd = uint64_t(BMP_FILE_HEADER_SIZE) + out.InfoSize;
    if (out.PixelOffset < headersEnd || out.PixelOffset > fileSize)
        return BmpHeaderError::Offset;
    // A count of 0 stands for the full table: at 8 bits that is 256 entries of 4 bytes, so behind
    // a 40-byte info header the pixels start at 14 + 40 + 1024 = 1078 or later.
    const uint32_t entries = out.ColoursUsed != 0 ? out.ColoursUsed : defaultEntries;
    if ((defaultEntries != 0 && entries > defaultEntries) || headersEnd + uint64_t(entries) * 4 > out.PixelOffset)
        return BmpHeaderError::Palette;
    out.Rows = static_cast<uint32_t>(rows);
    // Rounds the row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 =
    // 4 words, 16 bytes.
    out.Stride = (uint64_t(out.BitCount) * uint64_t(out.Width) + 31) / 32 * 4;
    // Cannot wrap: even 32-bit pixels at the largest edges need 4 * (2^31 - 1) * (2^31 - 1) bytes,
    // which is below 2^64.
    const uint64_t needed = out.Stride * out.Rows;
    out.PixelBytes = rules.UseImageSize && out.ImageSize != 0 ? out.ImageSize : needed;
    // The subtraction cannot go below zero, since the offset check has already refused a
    // PixelOffset past fileSize.
    if (out.PixelBytes < needed || out.PixelBytes > fileSize - out.PixelOffset)
        return BmpHeaderError::Pixels;
    out.PaletteEntries = entries;
    return BmpHeaderError::None;
}

const char* BmpHeaderErrorText(BmpHeaderError error)
{
    switch (error) {
    case BmpHeaderError::None: return "ok";
    case BmpHeaderError::NotBmp: return "not a BMP file";
    case BmpHeaderError::Short: return "header cut short";
    case BmpHeaderError::InfoSize: return "unsupported info header size";
    case BmpHeaderError::BitCount: return "unsupported bit count";
    case BmpHeaderError::Compression: return "compressed";
    case BmpHeaderError::Size: return "width or height out of range";
    case BmpHeaderError::Offset: return "pixel offset out of range";
    case BmpHeaderError::Palette: return "colour table does not fit";
    case BmpHeaderError::Pixels: return "pixel data cut short";
    }
    return "unknown";
}

}  // namespace Travine
