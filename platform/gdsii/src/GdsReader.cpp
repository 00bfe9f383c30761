/*
 * Decodes the big-endian contents of GDSII records into plain C++ values. CGDSReader keeps a
 * position in a buffer that it does not copy, while the CGDSUtils getters take one record's data
 * without its header, together with its length. Strings and coordinates are appended to what the
 * caller passes in, but single numbers are overwritten. Trouble is reported through GdsReadLog,
 * which hands formatted text to one process-wide callback, and through a false, zero, null or -1
 * result.
 */
#include "gdsii/GdsReader.h"

#include "gdsii/BigEndian.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace Travine {

namespace {

// Null means that messages are dropped. It is atomic so that the callback can be changed while
// another thread logs.
std::atomic<GdsReadLogFn> g_logFn{nullptr};

constexpr int kLogError = 3;

uint16_t U16(const uint8_t* p) { return GetU16BE(p); }
// The cast makes the top bit the sign, so the bytes FF FF give -1.
int16_t S16(const uint8_t* p) { return static_cast<int16_t>(GetU16BE(p)); }
int32_t S32(const uint8_t* p) { return static_cast<int32_t>(GetU32BE(p)); }

// Text of a fixed field: up to its first NUL.
std::string FieldText(const uint8_t* data, int len)
{
    int n = 0;
    while (n < len && data[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
}

// Text of a variable string record: the data less one final NUL (padding to even length).
std::string RecordText(const uint8_t* data, int len)
{
    if (len > 0 && data[len - 1] == 0)
        --len;
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

std::string DateText(const uint8_t* p)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%d-%d-%d %d:%d:%d", S16(p) + 1900, S16(p + 2), S16(p + 4), S16(p + 6),
                  S16(p + 8), S16(p + 10));
    return text;
}

// Returns false after logging, which lets a getter report a bad length and leave in one statement,
// before it touches its outputs.
bool LenError(const char* what, int len)
{
    GdsReadLog(kLogError, "CGDSUtils::%s DataLen Error! DataLen:%d", what, len);
    return false;
}

// A structure name (STRNAME, SNAME): any length the record holds, which is even; the name is
// the data less one padding NUL and holds no NUL itself (a name cut at a NUL would not be the
// name another record refers to).
bool GetNameText(const char* what, const uint8_t* data, int len, std::string& name)
{
    if (len < 0 || len % 2 != 0)
        return LenError(what, len);
    // The bytes 41 42 43 00 give "ABC". With 41 00 42 00 only the last NUL is removed, the inner
    // one remains, and the name is refused below.
    const std::string text = RecordText(data, len);
    if (text.find('\0') != std::string::npos) {
        GdsReadLog(kLogError, "CGDSUtils::%s Name Holds NUL! DataLen:%d", what, len);
        return false;
    }
    name += text;
    return true;
}

}  // namespace

void SetGdsReadLog(GdsReadLogFn fn) { g_logFn.store(fn); }

void GdsReadLog(int level, const char* format, ...)
{
    // Loaded once, so the pointer that was tested is the one called even if SetGdsReadLog stores
    // null in between.
    GdsReadLogFn fn = g_logFn.load();
    if (!fn)
        return;
    // Longer messages are cut to 1023 characters plus the terminating NUL.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    fn(level, text);
}

// Decodes the eight-byte GDSII real: a sign bit, a power of 16 stored with 64 added, and a 56-bit
// fraction. For 41 10 00 00 00 00 00 00 the exponent is 65 - 64 = 1 and the mantissa is 2^52, so
// the value is 2^52 x 2^(4 - 56) = 1.0. A double holds 53 significant bits, so a full 56-bit
// mantissa is rounded when it is converted.
double FromGdsReal(const uint8_t* p)
{
    const bool negative = (p[0] & 0x80) != 0;
    const int exponent = (p[0] & 0x7F) - 64;
    uint64_t mantissa = 0;
    for (int k = 1; k < 8; ++k)
        mantissa = (mantissa << 8) | p[k];
    // fraction = mantissa / 2^56; value = fraction x 16^exponent
    double value = std::ldexp(static_cast<double>(mantissa), 4 * exponent - 56);
    return negative ? -value : value;
}

// ---- CGDSReader ----

void CGDSReader::SetBuffer(const uint8_t* data, uint32_t size)
{
    // Only the pointer is kept, so the bytes must stay valid for as long as the reader works on
    // them.
    m_pData = data;
    m_uiSize = size;
    m_uiPos = 0;
}

bool CGDSReader::IsValidBuffer() const
{
    if (!m_pData || m_uiSize == 0) {
        GdsReadLog(kLogError, "CGDSReader::IsValidBuffer Buffer Is Empty!");
        return false;
    }
    return true;
}

// Picks the message by cause, the end of the buffer or a bad record length. The result is always
// false, so it can serve directly as the result of a failed read.
bool CGDSReader::ChunkTypeError(uint16_t recordLength) const
{
    if (IsEnd())
        GdsReadLog(kLogError, "CGDSReader::GetChunkType Is End!");
    else
        GdsReadLog(kLogError, "CGDSReader::GetChunkType Record Length Error! Length:%u, Pos:%u",
                   static_cast<unsigned>(recordLength), m_uiPos);
    return false;
}

const uint8_t* CGDSReader::InvalidPosition() const
{
    GdsReadLog(kLogError, "CGDSReader::GetReaderPos Buffer Is Invalid!");
    return nullptr;
}

// ---- CGDSUtils ----

uint16_t CGDSUtils::GetShortData(const uint8_t* data, int len)
{
    // Longer data is accepted and only the first two bytes are used. Too little data gives 0,
    // which the caller cannot tell from a stored zero except through the log.
    if (len < 2) {
        GdsReadLog(kLogError, "CGDSUtils::GetShortData Content Size < 2!");
        return 0;
    }
    return U16(data);
}

int32_t CGDSUtils::GetLongData(const uint8_t* data, int len)
{
    if (len < 4) {
        GdsReadLog(kLogError, "CGDSUtils::GetLongData Content Size < 4!");
        return 0;
    }
    return S32(data);
}

double CGDSUtils::GetDoubleData(const uint8_t* data, int len)
{
    if (len < 8) {
        GdsReadLog(kLogError, "CGDSUtils::GetDoubleData Content Size < 8!");
        return 0.0;
    }
    return FromGdsReal(data);
}

bool CGDSUtils::GetFileVersion(const uint8_t* data, int len, int16_t& version)
{
    // The length must match exactly, and on a mismatch version keeps its former value. The other
    // getters for a single integer follow the same rule.
    if (len != 2)
        return LenError("GetFileVersion", len);
    version = S16(data);
    return true;
}

bool CGDSUtils::GetBgnLib(const uint8_t* data, int len, std::string& modify, std::string& access)
{
    if (len != 24)
        return LenError("GetBgnLib", len);
    // The record holds two dates of six 16-bit words each, so the second one starts at byte 12.
    modify += DateText(data);
    access += DateText(data + 12);
    return true;
}

bool CGDSUtils::GetBgnStruct(const uint8_t* data, int len, std::string& create, std::string& modify)
{
    if (len != 24)
        return LenError("GetBgnStruct", len);
    create += DateText(data);
    modify += DateText(data + 12);
    return true;
}

bool CGDSUtils::GetLibName(const uint8_t* data, int len, std::string& name)
{
    // Unlike GetNameText, this takes odd lengths and leaves inner NULs in the text, but it refuses
    // an empty record.
    if (len < 1) {
        GdsReadLog(kLogError, "CGDSUtils::GetLibName Error! DataLen:%d", len);
        return false;
    }
    name += RecordText(data, len);
    return true;
}

bool CGDSUtils::GetUnits(const uint8_t* data, int len, double& userUnit, double& dbUnit)
{
    if (len != 16)
        return LenError("GetUnits", len);
    userUnit = FromGdsReal(data);
    dbUnit = FromGdsReal(data + 8);
    return true;
}

bool CGDSUtils::GetStructName(const uint8_t* data, int len, std::string& name)
{
    // Uses the same helper as GetSName, so a structure's name and a reference to it decode to
    // identical strings and can be compared directly.
    return GetNameText("GetStructName", data, len, name);
}

bool CGDSUtils::GetSName(const uint8_t* data, int len, std::string& name)
{
    return GetNameText("GetSName", data, len, name);
}

bool CGDSUtils::GetRefLibs(const uint8_t* data, int len, std::vector<std::string>& names)
{
    // Names sit in fields of 44 bytes, except that a 90-byte record is split into two fields of
    // 45. So 88 bytes give two names and 132 give three, while 100 fits neither form and is
    // refused.
    const int field = len == 90 ? 45 : 44;
    if (len <= 0 || len % field != 0)
        return LenError("GetRefLibs", len);
    const size_t count = static_cast<size_t>(len / field);
    // The vector grows when needed but never shrinks, so entries beyond count stay as the caller
    // left them.
    if (names.size() < count)
        names.resize(count);
    for (size_t i = 0; i < count; ++i)
        names[i] += FieldText(data + field * static_cast<int>(i), field);
    return true;
}

bool CGDSUtils::GetFonts(const uint8_t* data, int len, std::string fonts[4])
{
    if (len != 176)
        return LenError("GetFonts", len);
    for (int i = 0; i < 4; ++i)
        fonts[i] += RecordText(data + 44 * i, 44);
    return true;
}

bool CGDSUtils::GetGenetations(const uint8_t* data, int len, int16_t& generations)
{
    if (len != 2)
        return LenError("GetGenetations", len);
    generations = S16(data);
    return true;
}

bool CGDSUtils::GetAttrtable(const uint8_t* data, int len, std::string& name)
{
    if (len != 44)
        return LenError("GetAttrtable", len);
    name += RecordText(data, 44);
    return true;
}

bool CGDSUtils::GetFormat(const uint8_t* data, int len, int16_t& format)
{
    if (len != 2)
        return LenError("GetFormat", len);
    format = S16(data);
    return true;
}

bool CGDSUtils::GetMask(const uint8_t* data, int len, std::string& mask)
{
    // The bytes are kept exactly as stored, a padding NUL included. An empty record adds nothing
    // and still succeeds.
    if (len > 0)
        mask.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return true;
}

bool CGDSUtils::GetLayerID(const uint8_t* data, int len, int16_t& layer)
{
    if (len != 2)
        return LenError("GetLayerID", len);
    layer = S16(data);
    return true;
}

bool CGDSUtils::GetWidth(const uint8_t* data, int len, int32_t& width)
{
    if (len != 4)
        return LenError("GetWidth", len);
    width = S32(data);
    return true;
}

bool CGDSUtils::GetPathType(const uint8_t* data, int len, int16_t& pathType)
{
    if (len != 2)
        return LenError("GetPathType", len);
    pathType = S16(data);
    return true;
}

bool CGDSUtils::GetTrans(const uint8_t* data, int len, bool& mirror)
{
    if (len != 2)
        return LenError("GetTrans", len);
    // Only the top bit is examined: 0x8006 gives true and 0x0006 gives false.
    mirror = (U16(data) & 0x8000) != 0;
    return true;
}

bool CGDSUtils::GetMag(const uint8_t* data, int len, double& mag)
{
    if (len != 8)
        return LenError("GetMag", len);
    const double value = FromGdsReal(data);
    if (!std::isfinite(value)) {
        GdsReadLog(kLogError, "CGDSUtils::GetMag Value Error! Mag:%g", value);
        return false;
    }
    // A stored zero is taken as no scaling, so the caller gets 1.0 instead of a factor that would
    // collapse the geometry.
    mag = value == 0.0 ? 1.0 : value;
    return true;
}

bool CGDSUtils::GetAngle(const uint8_t* data, int len, double& angle)
{
    if (len != 8)
        return LenError("GetAngle", len);
    // The file holds degrees and the caller receives radians: 90 becomes about 1.5708.
    angle = FromGdsReal(data) * 3.141592653589793 / 180.0;
    return true;
}

bool CGDSUtils::GetColRow(const uint8_t* data, int len, int16_t& columns, int16_t& rows)
{
    // Both values must be there: a shorter record would be read past its end.
    if (len != 4)
        return LenError("GetColRow", len);
    // The column count comes first in the record, the same order in which WriteARef stores it.
    columns = S16(data);
    rows = S16(data + 2);
    return true;
}

int CGDSUtils::GetXYPointCount(int len)
{
    // A point is two 4-byte integers. 40 bytes make 5 points, 20 bytes give -1, and an empty
    // record is a valid count of 0.
    if (len < 0 || len % 8 != 0) {
        GdsReadLog(kLogError, "CGDSUtils::GetXYData Not Whole Points! DataLen:%d", len);
        return -1;
    }
    return len / 8;
}

bool CGDSUtils::GetXYData(const uint8_t* data, int len, std::vector<int32_t>& values)
{
    if (GetXYPointCount(len) < 0)
        return false;
    // Remembers where the new values start, so several XY records can be gathered in one vector.
    // Each point adds x and then y: 40 bytes add 10 values.
    const size_t first = values.size();
    values.resize(first + static_cast<size_t>(len / 4));
    for (int i = 0; i < len / 4; ++i)
        values[first + i] = S32(data + 4 * i);
    return true;
}

}  // namespace Travine
