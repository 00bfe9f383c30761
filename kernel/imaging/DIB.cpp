/*
 * Holds a bitmap as raw little-endian bytes: a 40-byte info header followed by its colour table in
 * one buffer, the pixel rows in another. Width, height and depth are decoded from the header
 * buffer on demand, so the header stays the one source of the geometry. Creating and reading both
 * start from an emptied object, fill the header, derive the image size from it and then size the
 * pixel buffer. Writing puts a freshly built file header in front of the two buffers. The palette
 * pointer aims into the header buffer and holds just until that buffer is reassigned or cleared.
 */
#include "imaging/DIB.h"

#include "Common/Log/KernelLog.h"

#include <algorithm>
#include <cstring>

namespace Travine {

namespace {

// Keeps the low 16 bits of v and drops the rest, which PutU32 relies on: 0x12345678 is stored as
// 78 56 34 12 on a host of either byte order.
void PutU16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v)
{
    PutU16(p, v);
    PutU16(p + 2, v >> 16);
}

uint32_t U32(const uint8_t* p)
{
    // The casts come before the shifts: a byte promoted to int and shifted by 24 could reach the
    // sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void CDIB::Reset()
{
    m_pDIBits.clear();
    m_pDIBits.shrink_to_fit();
    m_pBMPHeader.clear();
    m_pBMPHeader.shrink_to_fit();
    // It points into m_pBMPHeader, whose storage was just given up.
    m_pPalette = nullptr;
    m_hPalette.Entries.clear();
    m_uiImageSize = 0;
    m_iPaletteSize = 0;
}

int32_t CDIB::Width() const { return m_pBMPHeader.size() >= 40 ? int32_t(U32(&m_pBMPHeader[4])) : 0; }
int32_t CDIB::Height() const { return m_pBMPHeader.size() >= 40 ? int32_t(U32(&m_pBMPHeader[8])) : 0; }
uint16_t CDIB::BitCount() const
{
    return m_pBMPHeader.size() >= 40 ? uint16_t(m_pBMPHeader[14] | m_pBMPHeader[15] << 8) : 0;
}

bool CDIB::ComputePaletteSize(uint16_t bitCount)
{
    // A colour count in the header (offset 32) wins over the depth: an 8-bit file that states 16
    // gets 16 entries, not 256. NewFile calls this with the header still empty, so there the depth
    // decides.
    if (m_pBMPHeader.size() >= 40 && U32(&m_pBMPHeader[32]) != 0) {
        m_iPaletteSize = int32_t(U32(&m_pBMPHeader[32]));
        return true;
    }
    switch (bitCount) {
    case 1: m_iPaletteSize = 2; return true;
    case 4: m_iPaletteSize = 16; return true;
    case 8: m_iPaletteSize = 256; return true;
    case 16: case 24: case 32: m_iPaletteSize = 0; return true;
    default: break;
    }
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CDIB::ComputePaletteSize Error!");
    return false;
}

bool CDIB::ComputeImage()
{
    if (m_pBMPHeader.size() < 40 || U32(&m_pBMPHeader[0]) != 40) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CDIB::ComputeImage BMPHeader Size Error!");
        return false;
    }
    const uint32_t declared = U32(&m_pBMPHeader[20]);
    // The height is widened before it is negated, since INT32_MIN has no positive 32-bit
    // counterpart.
    const uint64_t computed = uint64_t(GetLineBit()) * uint64_t(Height() < 0 ? -int64_t(Height()) : Height());
    // NewFile leaves offset 20 at 0 and so gets the computed size; a file that declares a size
    // keeps it, and ReadFile reads that many pixel bytes.
    m_uiImageSize = declared != 0 ? declared : uint32_t(computed);
    m_pPalette = m_pBMPHeader.data() + 40;
    // Only the entries the header holds are cleared; a short table was refused before.
    const size_t entries = std::min<size_t>(size_t(m_iPaletteSize), (m_pBMPHeader.size() - 40) / 4);
    std::memset(m_pPalette, 0, entries * 4);
    return true;
}

uint32_t CDIB::GetLineBit() const
{
    if (m_pBMPHeader.size() < 40) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CDIB::GetLineBit Failed!");
        return 0;
    }
    // Rounds the row's bits up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) /
    // 32 = 3 words, 12 bytes. The 64-bit product keeps wide rows from wrapping.
    return uint32_t((uint64_t(BitCount()) * uint32_t(Width()) + 31) / 32 * 4);
}

bool CDIB::NewFile(int32_t width, int32_t height, uint16_t bitCount)
{
    Reset();
    if (width <= 0 || height <= 0) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CDIB::NewFile Size Error! %dx%d", width, height);
        return false;
    }
    if (!ComputePaletteSize(bitCount)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CDIB::NewFile ComputePaletteSize Failed!");
        return false;
    }
    const uint64_t stride = (uint64_t(bitCount) * uint64_t(width) + 31) / 32 * 4;
    // 1078 is 14 + 40 + 4 * 256, both headers with the largest table set here, so the file size
    // WriteFile stores still fits its 32-bit field.
    if (stride * uint64_t(height) > UINT32_MAX - 1078u) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CDIB::NewFile Size Error! %dx%d", width, height);
        return false;
    }
    m_pBMPHeader.assign(40 + 4 * size_t(m_iPaletteSize), 0);
    uint8_t* h = m_pBMPHeader.data();
    PutU32(h, 40);
    PutU32(h + 4, uint32_t(width));
    PutU32(h + 8, uint32_t(height));
    PutU16(h + 12, 1);
    PutU16(h + 14, bitCount);
    PutU32(h + 32, uint32_t(m_iPaletteSize));
    PutU32(h + 36, uint32_t(m_iPaletteSize));
    if (!ComputeImage()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CDIB::NewFile ComputeImage Failed!");
        return false;
    }
    m_pDIBits.assign(m_uiImageSize, 0);
    return true;
}

bool CDIB::ReadFile(std::istream& in, int32_t maxEdge, int32_t expectedWidth, int32_t expectedHeight)
{
    Reset();
    CKernelLog* log = CKernelLog::GetInstance();
    // Offsets count from the stream's position at the call, so the picture need not begin at the
    // stream's first byte.
    const std::istream::pos_type start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    in.seekg(start);
    if (start < 0 || end < start || !in) {
        log->Write(LOG_ERROR, "CDIB::ReadFile Failed! The stream has no length");
        return false;
    }
    const uint64_t length = uint64_t(end - start);
    uint8_t head[BMP_HEADERS_SIZE] = {};
    in.read(reinterpret_cast<char*>(head), sizeof(head));
    const uint64_t got = uint64_t(in.gcount());
    BmpHeaderRules rules;
    rules.MaxEdge = maxEdge;
    BmpHeaderFields fields;
    const BmpHeaderError error = ParseBmpHeader(head, got, length, rules, fields);
    if (error != BmpHeaderError::None) {
        log->Write(LOG_ERROR, "CDIB::ReadFile Failed! %s", BmpHeaderErrorText(error));
        return false;
    }
    if (expectedWidth != 0 && (fields.Width != expectedWidth || fields.Height != expectedHeight)) {
        log->Write(LOG_ERROR, "CDIB::ReadFile Failed! Size %dx%d, expected %dx%d", fields.Width, fields.Height,
                   expectedWidth, expectedHeight);
        return false;
    }
    // Sized up to the pixel offset, so the buffer takes the colour table and whatever else
    // precedes the pixels.
    m_pBMPHeader.assign(fields.PixelOffset - BMP_FILE_HEADER_SIZE, 0);
    std::memcpy(m_pBMPHeader.data(), head + BMP_FILE_HEADER_SIZE, BMP_INFO_HEADER_SIZE);
    in.read(reinterpret_cast<char*>(m_pBMPHeader.data() + BMP_INFO_HEADER_SIZE),
            std::streamsize(m_pBMPHeader.size() - BMP_INFO_HEADER_SIZE));
    if (!in) {
        log->Write(LOG_ERROR, "CDIB::ReadFile Failed! Header cut short");
        Reset();
        return false;
    }
    // No palette size yet: ComputeImage clears no colour entry of the file.
    if (!ComputeImage()) {
        log->Write(LOG_ERROR, "CDIB::ReadFile ComputeImage Failed!");
        Reset();
        return false;
    }
    if (!ComputePaletteSize(fields.BitCount)) {
        log->Write(LOG_ERROR, "CDIB::ReadFile ComputePaletteSize Failed!");
        Reset();
        return false;
    }
    if (m_iPaletteSize > 0) {
        m_hPalette.Version = 0x300;
        m_hPalette.Entries.resize(size_t(m_iPaletteSize));
        for (size_t i = 0; i < m_hPalette.Entries.size(); ++i) {
            // m_pPalette was set by ComputeImage above; the file stores blue first, hence the
            // swapped order below.
            const uint8_t* quad = m_pPalette + 4 * i;  // blue, green, red, reserved
            m_hPalette.Entries[i] = {quad[2], quad[1], quad[0], 0};
        }
    }
    in.seekg(start + std::streamoff(fields.PixelOffset));
    m_pDIBits.resize(m_uiImageSize);
    in.read(reinterpret_cast<char*>(m_pDIBits.data()), std::streamsize(m_uiImageSize));
    if (!in) {
        log->Write(LOG_ERROR, "CDIB::ReadFile Failed! Pixels cut short");
        Reset();
        return false;
    }
    return true;
}

bool CDIB::WriteFile(std::ostream& out) const
{
    if (m_pBMPHeader.size() < 40 || m_pDIBits.empty()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CDIB::WriteFile Failed!");
        return false;
    }
    const uint32_t headerBytes = 40 + 4 * uint32_t(m_iPaletteSize);
    uint8_t fileHeader[BMP_FILE_HEADER_SIZE] = {'B', 'M'};
    PutU32(fileHeader + 2, BMP_FILE_HEADER_SIZE + headerBytes + m_uiImageSize);
    PutU32(fileHeader + 10, BMP_FILE_HEADER_SIZE + headerBytes);
    out.write(reinterpret_cast<const char*>(fileHeader), sizeof(fileHeader));
    // Bytes that ReadFile kept between the colour table and the pixels are left out, which is why
    // the pixel offset is computed anew: 1078 for 256 colours.
    out.write(reinterpret_cast<const char*>(m_pBMPHeader.data()), std::streamsize(headerBytes));
    out.write(reinterpret_cast<const char*>(m_pDIBits.data()), std::streamsize(m_uiImageSize));
    return bool(out);
}

uint8_t* CDIB::Row(int32_t r)
{
    return const_cast<uint8_t*>(static_cast<const CDIB*>(this)->Row(r));
}

const uint8_t* CDIB::Row(int32_t r) const
{
    if (m_pDIBits.empty())
        return nullptr;
    const uint32_t stride = GetLineBit();
    // The last test matters when a declared image size is smaller than height times stride: rows
    // beyond the stored bytes give null.
    if (r < 0 || r >= Height() || uint64_t(r + 1) * stride > m_pDIBits.size())
        return nullptr;
    return m_pDIBits.data() + size_t(r) * stride;
}

}  // namespace Travine
