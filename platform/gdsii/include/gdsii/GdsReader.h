#pragma once
// GDSII stream reading without the layout model: a cursor over a block of records and the
// decoders of record payloads. Records are big-endian: a 16-bit length that includes the 4-byte
// header, then a 16-bit code (record type x 256 + data type), then the data.
//
// This code is shared with programs that do not carry the kernel log: it reports through a log
// function its caller sets (SetGdsReadLog); without one it is silent.

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

// Levels as the kernel log's: 0 debug, 1 info, 2 warn, 3 error.
using GdsReadLogFn = void (*)(int level, const char* text);
void SetGdsReadLog(GdsReadLogFn fn);
void GdsReadLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The 8-byte GDSII real: sign bit, excess-64 power of 16, 56-bit fraction.
double FromGdsReal(const uint8_t* p);

// A cursor over a block of records that it does not own. The block may end inside a record:
// IsEnd then reports that no whole record is left.
class CGDSReader {
public:
    CGDSReader() = default;
    CGDSReader(const uint8_t* data, uint32_t size) { SetBuffer(data, size); }

    // Points the cursor at a block, position 0.
    void SetBuffer(const uint8_t* data, uint32_t size);

    // False (logged) when there is no block or it is empty.
    bool IsValidBuffer() const;
    // True unless a whole record (at least its header, and as many bytes as its length) is left.
    bool IsEnd() const
    {
        if (!m_pData || m_uiPos >= m_uiSize || m_uiSize - m_uiPos < 4)
            return true;
        return m_uiSize - m_uiPos < static_cast<uint32_t>((m_pData[m_uiPos] << 8) | m_pData[m_uiPos + 1]);
    }
    // Reads the record header at the position and moves past it. False, logged, when no whole
    // record is left or the record's length is below 4 (corrupt: it could not be stepped over).
    // Inline, as the readers call it for every record.
    bool GetChunkType(uint16_t& length, uint16_t& code)
    {
        if (IsEnd())
            return ChunkTypeError(0);
        const uint16_t recordLength = static_cast<uint16_t>((m_pData[m_uiPos] << 8) | m_pData[m_uiPos + 1]);
        if (recordLength < 4)
            return ChunkTypeError(recordLength);
        length = recordLength;
        code = static_cast<uint16_t>((m_pData[m_uiPos + 2] << 8) | m_pData[m_uiPos + 3]);
        m_uiPos += 4;
        return true;
    }
    // The byte at the position; null (logged) without a block.
    const uint8_t* GetReaderPos() const
    {
        if (!m_pData || m_uiPos > m_uiSize)
            return InvalidPosition();
        return m_pData + m_uiPos;
    }
    void Skip(uint32_t count) { m_uiPos += count; }
    void Rewind(uint32_t count) { m_uiPos = count > m_uiPos ? 0 : m_uiPos - count; }
    uint32_t GetPos() const { return m_uiPos; }
    uint32_t GetSize() const { return m_uiSize; }

private:
    // The logged failures of GetChunkType (no whole record left, or the length given) and of
    // GetReaderPos.
    bool ChunkTypeError(uint16_t recordLength) const;
    const uint8_t* InvalidPosition() const;

    const uint8_t* m_pData = nullptr;
    uint32_t m_uiSize = 0;
    uint32_t m_uiPos = 0;
};

// Payload decoders. Each takes the record data and its length; a wrong length is logged at error
// level and gives false (the scalar readers give 0). Text decoders append to the string given.
class CGDSUtils {
public:
    static uint16_t GetShortData(const uint8_t* data, int len);
    static int32_t GetLongData(const uint8_t* data, int len);
    static double GetDoubleData(const uint8_t* data, int len);

    static bool GetFileVersion(const uint8_t* data, int len, int16_t& version);
    // Two texts "year-month-day hour:minute:second" (year + 1900, no leading zeros).
    static bool GetBgnLib(const uint8_t* data, int len, std::string& modify, std::string& access);
    static bool GetBgnStruct(const uint8_t* data, int len, std::string& create, std::string& modify);
    static bool GetLibName(const uint8_t* data, int len, std::string& name);
    // User unit and database unit in metres.
    static bool GetUnits(const uint8_t* data, int len, double& userUnit, double& dbUnit);
    // Structure names of any length a record holds (up to 65530 bytes); an odd data length or a
    // NUL inside the name (before the one padding NUL) is refused.
    static bool GetStructName(const uint8_t* data, int len, std::string& name);
    static bool GetSName(const uint8_t* data, int len, std::string& name);
    // The names of reference libraries: 44-byte fields (any number of them, as GDSII gives
    // them), or two of 45 bytes (90 bytes, as some writers have them); each the text of its field
    // up to its first NUL, appended to names (which grows to the count of fields).
    static bool GetRefLibs(const uint8_t* data, int len, std::vector<std::string>& names);
    static bool GetFonts(const uint8_t* data, int len, std::string fonts[4]);
    static bool GetGenetations(const uint8_t* data, int len, int16_t& generations);
    static bool GetAttrtable(const uint8_t* data, int len, std::string& name);
    static bool GetFormat(const uint8_t* data, int len, int16_t& format);
    static bool GetMask(const uint8_t* data, int len, std::string& mask);
    static bool GetLayerID(const uint8_t* data, int len, int16_t& layer);
    static bool GetWidth(const uint8_t* data, int len, int32_t& width);
    static bool GetPathType(const uint8_t* data, int len, int16_t& pathType);
    // Mirror flag: bit 15 (reflection about the x axis); the other bits are not used.
    static bool GetTrans(const uint8_t* data, int len, bool& mirror);
    // Magnification; 0 becomes 1, a value that is not finite is refused.
    static bool GetMag(const uint8_t* data, int len, double& mag);
    // Degrees turned into radians.
    static bool GetAngle(const uint8_t* data, int len, double& angle);
    static bool GetColRow(const uint8_t* data, int len, int16_t& columns, int16_t& rows);
    // Appends the big-endian signed 32-bit integers; false (logged) when the data is not whole
    // (x, y) pairs.
    static bool GetXYData(const uint8_t* data, int len, std::vector<int32_t>& values);
    // The number of (x, y) pairs in XY data of len bytes, for readers that decode them in place
    // (GetXYValue); -1, logged as GetXYData does, when the data is not whole pairs.
    static int GetXYPointCount(int len);
    // The index-th 32-bit integer of XY data (x of pair i is 2i, y is 2i + 1); not checked.
    static int32_t GetXYValue(const uint8_t* data, int index)
    {
        const uint8_t* p = data + 4 * index;
        return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
    }
};

}  // namespace Travine
