/*
 * Writes a GDSII library as a stream of big-endian records into an output file that takes its
 * final name only on commit. The calls go in order: Open writes the library header and copies
 * structures from other files, AppendBody writes structures and their elements, and AppendEnd
 * closes the library and commits. A rejected value sets m_bRefused and writing goes on, so the
 * failure surfaces in AppendEnd. The time stamp and the set of copied structure names are shared
 * by every writer in the process.
 */
#include "gdsii/GdsRecordWriter.h"

#include "gdsii/BigEndian.h"
#include "gdsii/BinaryFileReader.h"
#include "gdsii/FilesClock.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace Travine {

namespace {

// The length field of a record has 16 bits and counts the 4 header bytes as well as the data.
constexpr size_t kMaxRecordLength = 65535;
constexpr size_t kMaxXYPoints = (kMaxRecordLength - 4) / 8;  // 8191

// State common to all writers in the process; mutex guards both other fields.
struct GdsProcessState {
    std::mutex mutex;
    // Empty until GdsTimeStamp is first called, then fixed until the reset.
    std::optional<std::array<int16_t, 12>> timeStamp;
    // Holds names exactly as they stand in the STRNAME record, with their padding NUL.
    std::set<std::string> copiedNames;
};

GdsProcessState& ProcessState()
{
    static GdsProcessState state;
    return state;
}

void PrintLine(const char* text, const std::string& name, const char* tail)
{
    std::cout << text << " \"" << name << "\"";
    if (tail)
        std::cout << ' ' << tail;
    std::cout << '\n';
}

// Two-byte integers (LAYER, DATATYPE, COLROW, the time stamps, ...) are signed in GDSII.
bool Fits16(int32_t v)
{
    return v >= -32768 && v <= 32767;
}

}  // namespace

void GdsStructure::Clear()
{
    Boundaries.clear();
    Paths.clear();
    SRefs.clear();
    ARefs.clear();
    Texts.clear();
    Nodes.clear();
    Boxes.clear();
}

bool IsGdsRealSupported(double x)
{
    // The limit is 2^64, because ToGdsReal converts the integer part to uint64_t and a larger
    // value would not fit. NaN and infinity fail the first test.
    return std::isfinite(x) && std::fabs(x) < 18446744073709551616.0;
}

// Encodes a double as sign, excess-64 power of 16 and 56-bit mantissa, the inverse of FromGdsReal.
// Zero and unsupported values give eight zero bytes, so callers that must tell them apart check
// IsGdsRealSupported first. For 1.0 the loop below shifts the integer 1 by 15 hex digits to 2^60,
// the exponent falls from 80 to 65, and the bytes become 41 10 followed by six zeros.
std::array<uint8_t, 8> ToGdsReal(double x)
{
    std::array<uint8_t, 8> out{};
    if (x == 0 || !IsGdsRealSupported(x))
        return out;
    const double a = std::fabs(x);
    const uint64_t integer = static_cast<uint64_t>(a);
    double f = a - static_cast<double>(integer);
    uint64_t fraction = 0;
    // Doubling and subtracting 1 are exact in binary floating point, so this takes the fraction's
    // bits without rounding. 0.75 sets bits 63 and 62 and then stops, because f has become 0.
    for (int bit = 63; bit >= 0 && f != 0; --bit) {
        f *= 2;
        if (f >= 1) {
            fraction |= uint64_t(1) << bit;
            f -= 1;
        }
    }
    uint64_t mantissa = integer;
    // 64 + 16: the 64-bit integer part fills 16 hex digits, so seen as a fraction it is scaled by
    // 16^16.
    int exponent = 80;
    int hexUsed = 0;
    // A mantissa below 2^59 stays below 2^63 when multiplied by 16, so no high bit is lost. The
    // limit of 16 digits also keeps the shift in the next line from going negative.
    while (mantissa < (uint64_t(1) << 59) && hexUsed < 16) {
        mantissa = mantissa * 16 + ((fraction >> (60 - 4 * hexUsed)) & 0xF);
        --exponent;
        ++hexUsed;
    }
    // Happens for small values such as 0.001, whose leading zeros use up the digits held in
    // fraction. The exponent and mantissa are then computed afresh.
    const bool digitsRanOut = mantissa < (uint64_t(1) << 59);
    mantissa >>= 8;
    if (digitsRanOut) {
        // Below 16^-1 the digits above run out before the mantissa is normalised: scale the
        // value itself so the first hex digit is not zero, rounding the last bit.
        int binaryExponent = 0;
        const double m = std::frexp(a, &binaryExponent);  // a = m x 2^binaryExponent, m in [0.5, 1)
        // Integer division truncates toward zero, so the two branches together round
        // binaryExponent / 4 upward. For 0.001 frexp gives 0.512 x 2^-9, so hexExponent is -2, the
        // scaled fraction is 0.256 and the stored exponent is 62.
        int hexExponent = binaryExponent >= 0 ? (binaryExponent + 3) / 4 : -((-binaryExponent) / 4);
        double scaled = std::ldexp(m, binaryExponent - 4 * hexExponent + 56);
        mantissa = static_cast<uint64_t>(std::nearbyint(scaled));
        if (mantissa >= (uint64_t(1) << 56)) {
            mantissa >>= 4;
            ++hexExponent;
        }
        exponent = hexExponent + 64;
        // A stored exponent cannot be negative, so a value such as 1e-80 is returned as zero.
        if (exponent < 0)
            return out;  // below the smallest GDSII real
    }
    uint64_t bits = (static_cast<uint64_t>(exponent & 0x7F) << 56) | (mantissa & 0x00FFFFFFFFFFFFFFull);
    if (x < 0)
        bits |= uint64_t(1) << 63;
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    return out;
}

// Takes the time on the first call and repeats it afterwards, so files written by one process
// carry the same stamp. The clock is read with the state mutex held, so a test clock must not call
// this function. The reference points into the shared state and must not be kept across
// ResetGdsProcessStateForTesting.
const std::array<int16_t, 12>& GdsTimeStamp()
{
    GdsProcessState& state = ProcessState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.timeStamp) {
        std::tm t = FilesLocalTime();
        std::array<int16_t, 12> stamp{};
        const int16_t fields[6] = {static_cast<int16_t>(t.tm_year + 1900), static_cast<int16_t>(t.tm_mon + 1),
                                   static_cast<int16_t>(t.tm_mday),        static_cast<int16_t>(t.tm_hour),
                                   static_cast<int16_t>(t.tm_min),         static_cast<int16_t>(t.tm_sec)};
        // A stamp record holds two dates; both get the same moment, in slots 0 to 5 and 6 to 11.
        for (int i = 0; i < 6; ++i)
            stamp[i] = stamp[i + 6] = fields[i];
        state.timeStamp = stamp;
    }
    return *state.timeStamp;
}

void ResetGdsProcessStateForTesting()
{
    GdsProcessState& state = ProcessState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.timeStamp.reset();
    state.copiedNames.clear();
}

GdsRecordWriter::~GdsRecordWriter()
{
    // A file that AppendEnd has not committed is thrown away, so leaving early on an error leaves
    // no partial library behind.
    m_file.Discard();
}

// Reports a rejected record without writing any of it. The flag stays set until the next Open, so
// callers may ignore the returned 1 and AppendEnd will still fail.
int GdsRecordWriter::Refuse(const char* text, uint16_t record)
{
    std::cout << text << std::hex << record << std::dec << '\n';
    m_bRefused = true;
    return 1;
}

// The length passed in must already include these 4 bytes.
void GdsRecordWriter::WriteRecordHeader(uint16_t length, uint16_t record)
{
    uint8_t b[4];
    PutU16BE(b, length);
    PutU16BE(b + 2, record);
    m_file.Write(b, 4);
}

int GdsRecordWriter::WriteBitArray(uint16_t record, uint16_t value)
{
    // The low byte of a record word is its data type. Each writing method accepts only the types
    // it can encode, so the header never disagrees with the data behind it.
    if ((record & 0xFF) != 1)
        return Refuse("Incorrect record: 0x", record);
    WriteRecordHeader(6, record);
    uint8_t b[2];
    PutU16BE(b, value);
    m_file.Write(b, 2);
    return 0;
}

// Encodes records with no data (type 0) and with 16-bit or 32-bit integers (types 2 and 3). Type 0
// must come with count 0 and the integer types with at least one value; other combinations are
// refused.
int GdsRecordWriter::WriteIntegers(uint16_t record, const int32_t* values, size_t count)
{
    const uint8_t type = record & 0xFF;
    size_t width = 0;
    if (type == 0 && count == 0)
        width = 0;
    else if ((type == 2 || type == 3) && count > 0 && values)
        width = type == 2 ? 2 : 4;
    else
        return Refuse("Incorrect parameters for record: 0x", record);
    // 8191 points are 16382 four-byte values and give a length of 65532, which fits. One more
    // point would give 65540.
    if (4 + count * width > kMaxRecordLength)
        return Refuse("Record too long: 0x", record);
    // The whole array is checked before the header goes out, because bytes already written cannot
    // be taken back.
    if (width == 2)
        for (size_t i = 0; i < count; ++i)
            if (!Fits16(values[i]))
                return Refuse("Value out of 16-bit range for record: 0x", record);
    WriteRecordHeader(static_cast<uint16_t>(4 + count * width), record);
    uint8_t buffer[4096];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        // Tests for 4 free bytes whichever width is in use, which is enough for both. The
        // remainder is written after the loop.
        if (used + 4 > sizeof(buffer)) {
            m_file.Write(buffer, used);
            used = 0;
        }
        if (width == 2)
            PutU16BE(buffer + used, static_cast<uint16_t>(values[i]));
        else
            PutU32BE(buffer + used, static_cast<uint32_t>(values[i]));
        used += width;
    }
    m_file.Write(buffer, used);
    return 0;
}

int GdsRecordWriter::WriteReals(uint16_t record, const double* values, size_t count)
{
    if ((record & 0xFF) != 5 || count == 0 || !values)
        return Refuse("Incorrect parameters for record: 0x", record);
    if (4 + count * 8 > kMaxRecordLength)
        return Refuse("Record too long: 0x", record);
    // Checked here because ToGdsReal would silently turn an unsupported value into zero.
    for (size_t i = 0; i < count; ++i)
        if (!IsGdsRealSupported(values[i]))
            return Refuse("Incorrect parameters for record: 0x", record);
    WriteRecordHeader(static_cast<uint16_t>(4 + count * 8), record);
    for (size_t i = 0; i < count; ++i) {
        auto bytes = ToGdsReal(values[i]);
        m_file.Write(bytes.data(), bytes.size());
    }
    return 0;
}

int GdsRecordWriter::WriteString(uint16_t record, std::string text)
{
    if ((record & 0xFF) != 6)
        return Refuse("Incorrect record: 0x", record);
    // A reader takes a structure name up to its padding NUL: a NUL inside would cut it.
    if ((record == GDS_STRNAME || record == GDS_SNAME) && text.find('\0') != std::string::npos)
        return Refuse("Name holds NUL for record: 0x", record);
    // Padding comes before the length check because it counts toward the record. A text of 65530
    // bytes gives 65534 and fits, while 65531 is padded to 65532 and gives 65536, which does not.
    // This is why the element methods limit strings to kMaxRecordLength - 5.
    if (text.size() % 2 != 0)
        text.push_back('\0');
    if (4 + text.size() > kMaxRecordLength)
        return Refuse("Record too long: 0x", record);
    WriteRecordHeader(static_cast<uint16_t>(4 + text.size()), record);
    m_file.Write(text.data(), text.size());
    return 0;
}

void GdsRecordWriter::WriteTimeStamp(uint16_t record)
{
    // Uses either the moment at which this file was opened or the stamp shared by the process.
    const auto& stamp = m_bStampAtOpen ? m_openStamp : GdsTimeStamp();
    int32_t values[12];
    for (int i = 0; i < 12; ++i)
        values[i] = stamp[i];
    WriteIntegers(record, values, 12);
}

void GdsRecordWriter::WriteHeader()
{
    const int32_t version = 600;
    WriteIntegers(GDS_HEADER, &version, 1);
    WriteTimeStamp(GDS_BGNLIB);
    WriteString(GDS_LIBNAME, m_strLibName);
    static const uint8_t kUnits[20] = {0x00, 0x14, 0x03, 0x05, 0x3E, 0x41, 0x89, 0x37, 0x4B, 0xC6,
                                       0xA7, 0xF0, 0x39, 0x44, 0xB8, 0x2F, 0xA0, 0x9B, 0x5A, 0x50};
    // For exactly these two units the record is taken whole from the table, header included. Other
    // values go through WriteReals.
    if (m_units[0] == 1e-3 && m_units[1] == 1e-9)
        m_file.Write(kUnits, sizeof(kUnits));
    else
        WriteReals(GDS_UNITS, m_units, 2);
}

// Starts the file and leaves it ready for AppendBody. The result tells only whether the file could
// be opened: a failed copy marks the file as failed, and that shows up in AppendEnd.
bool GdsRecordWriter::Open(const std::string& path)
{
    m_strFileName = path;
    m_bRefused = false;
    // Must be done before WriteHeader, which already uses the stamp for BGNLIB.
    if (m_bStampAtOpen) {
        const std::tm t = FilesLocalTime();
        const int16_t fields[6] = {static_cast<int16_t>(t.tm_year + 1900), static_cast<int16_t>(t.tm_mon + 1),
                                   static_cast<int16_t>(t.tm_mday),        static_cast<int16_t>(t.tm_hour),
                                   static_cast<int16_t>(t.tm_min),         static_cast<int16_t>(t.tm_sec)};
        for (int i = 0; i < 6; ++i)
            m_openStamp[i] = m_openStamp[i + 6] = fields[i];
    }
    const bool opened = m_file.Open(path);
    if (opened) {
        WriteHeader();
        // Copied structures have to follow the library header and precede the first AppendBody,
        // since they are complete structures themselves.
        for (const std::string& source : m_copyPaths)
            if (CopyGdsStructures(source) != 0)
                m_file.MarkFailed();
    }
    PrintLine("Creating", m_strFileName, "....");
    return opened;
}

// WriteXY indexes y by the size of x and puts all points into one record, so both lists must be
// equally long, not empty and within 8191 points.
bool GdsRecordWriter::CheckPoints(const std::vector<int32_t>& x, const std::vector<int32_t>& y)
{
    if (x.empty() || x.size() != y.size() || x.size() > kMaxXYPoints) {
        Refuse("Incorrect parameters for record: 0x", GDS_XY);
        return false;
    }
    return true;
}

int GdsRecordWriter::WriteXY(const std::vector<int32_t>& x, const std::vector<int32_t>& y)
{
    // The record stores points as x0, y0, x1, y1, so the two separate lists are interleaved first.
    std::vector<int32_t> xy;
    xy.reserve(2 * x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        xy.push_back(x[i]);
        xy.push_back(y[i]);
    }
    return WriteIntegers(GDS_XY, xy.data(), xy.size());
}

int GdsRecordWriter::WriteBoundary(const GdsBoundary& e)
{
    // The checks come before the first record, so a rejected boundary leaves nothing in the file
    // and the next element can follow.
    if (!Fits16(e.Layer) || !Fits16(e.DataType))
        return Refuse("Value out of 16-bit range for record: 0x", GDS_LAYER);
    if (!CheckPoints(e.X, e.Y))
        return 1;
    // A boundary is a closed polygon: at least three corners and the first point repeated last.
    if (e.X.size() < 4 || e.X.front() != e.X.back() || e.Y.front() != e.Y.back())
        return Refuse("Boundary not closed or with fewer than 4 points: 0x", GDS_BOUNDARY);
    WriteIntegers(GDS_BOUNDARY, nullptr, 0);
    WriteIntegers(GDS_LAYER, &e.Layer, 1);
    WriteIntegers(GDS_DATATYPE, &e.DataType, 1);
    WriteXY(e.X, e.Y);
    WriteIntegers(GDS_ENDEL, nullptr, 0);
    return 0;
}

int GdsRecordWriter::WritePath(const GdsPath& e)
{
    // The message names the LAYER record whichever of the three values is out of range.
    if (!Fits16(e.Layer) || !Fits16(e.DataType) || !Fits16(e.PathType))
        return Refuse("Value out of 16-bit range for record: 0x", GDS_LAYER);
    if (!CheckPoints(e.X, e.Y))
        return 1;
    WriteIntegers(GDS_PATH, nullptr, 0);
    WriteIntegers(GDS_LAYER, &e.Layer, 1);
    WriteIntegers(GDS_DATATYPE, &e.DataType, 1);
    WriteIntegers(GDS_PATHTYPE, &e.PathType, 1);
    WriteIntegers(GDS_WIDTH, &e.Width, 1);
    WriteXY(e.X, e.Y);
    WriteIntegers(GDS_ENDEL, nullptr, 0);
    return 0;
}

int GdsRecordWriter::WriteStrans(uint16_t record, bool reflection, double magnification, double angle,
                                 bool withMagAngle)
{
    const bool magnified = !(magnification == 1.0);
    const bool rotated = !(angle == 0.0);
    uint16_t flags = 0;
    if (reflection && withMagAngle)
        flags |= 0x8000;
    if (magnified)
        flags |= 0x0004;
    if (rotated)
        flags |= 0x0002;
    WriteBitArray(record, flags);
    // MAG precedes ANGLE, and a magnification of exactly 1.0 or an angle of exactly 0.0 gets no
    // record. The angle is stored as given, without conversion.
    if (withMagAngle) {
        if (magnified)
            WriteReals(GDS_MAG, &magnification, 1);
        if (rotated)
            WriteReals(GDS_ANGLE, &angle, 1);
    }
    return 0;
}

// Writes one structure reference. A NUL inside the name is noticed only by WriteString, after the
// SREF record is out. This method then still returns 0, and m_bRefused carries the failure to
// AppendEnd.
int GdsRecordWriter::WriteSRef(const GdsSRef& e)
{
    if (e.Name.size() > kMaxRecordLength - 5 || !IsGdsRealSupported(e.Magnification) || !IsGdsRealSupported(e.Angle))
        return Refuse("Incorrect parameters for record: 0x", GDS_SREF);
    WriteIntegers(GDS_SREF, nullptr, 0);
    WriteString(GDS_SNAME, e.Name);
    WriteStrans(GDS_STRANS, e.Reflection, e.Magnification, e.Angle, true);
    const int32_t xy[2] = {e.X, e.Y};
    WriteIntegers(GDS_XY, xy, 2);
    WriteIntegers(GDS_ENDEL, nullptr, 0);
    return 0;
}

int GdsRecordWriter::WriteARef(const GdsARef& e)
{
    if (e.Name.size() > kMaxRecordLength - 5 || !IsGdsRealSupported(e.Magnification) ||
        !IsGdsRealSupported(e.Angle) || !Fits16(e.Columns) || !Fits16(e.Rows))
        return Refuse("Incorrect parameters for record: 0x", GDS_AREF);
    WriteIntegers(GDS_AREF, nullptr, 0);
    WriteString(GDS_SNAME, e.Name);
    WriteStrans(GDS_STRANS, e.Reflection, e.Magnification, e.Angle, true);
    // Columns go first, the order that GetColRow expects.
    const int32_t colrow[2] = {e.Columns, e.Rows};
    WriteIntegers(GDS_COLROW, colrow, 2);
    const int32_t xy[6] = {e.X1, e.Y1, e.X2, e.Y2, e.X3, e.Y3};
    WriteIntegers(GDS_XY, xy, 6);
    WriteIntegers(GDS_ENDEL, nullptr, 0);
    return 0;
}

int GdsRecordWriter::WriteText(const GdsText& e)
{
    if (e.Text.size() > kMaxRecordLength - 5 || !Fits16(e.Layer) || !Fits16(e.TextType))
        return Refuse("Incorrect parameters for record: 0x", GDS_TEXT);
    WriteIntegers(GDS_TEXT, nullptr, 0);
    WriteIntegers(GDS_LAYER, &e.Layer, 1);
    WriteIntegers(GDS_TEXTTYPE, &e.TextType, 1);
    WriteBitArray(GDS_PRESENTATION, 0);
    WriteIntegers(GDS_WIDTH, &e.Width, 1);
    // Passing false suppresses the MAG and ANGLE records for texts, so neither value has to be
    // checked above.
    WriteStrans(GDS_STRANS, false, e.Magnification, e.Angle, false);
    const int32_t xy[2] = {e.X, e.Y};
    WriteIntegers(GDS_XY, xy, 2);
    WriteString(GDS_STRING, e.Text);
    WriteIntegers(GDS_ENDEL, nullptr, 0);
    return 0;
}

// Takes a GdsBoundary but stores its DataType as the node type. Unlike WriteBoundary it does not
// require a closed outline, so even a single point is accepted.
int GdsRecordWriter::WriteNode(const GdsBoundary& e)
{
    if (!Fits16(e.Layer) || !Fits16(e.DataType))
        return Refuse("Value out of 16-bit range for record: 0x", GDS_LAYER);
    if (!CheckPoints(e.X, e.Y))
        return 1;
    WriteIntegers(GDS_NODE, nullptr, 0);
    WriteIntegers(GDS_LAYER, &e.Layer, 1);
    WriteIntegers(GDS_NODETYPE, &e.DataType, 1);
    WriteXY(e.X, e.Y);
    WriteIntegers(GDS_ENDEL, nullptr, 0);
    return 0;
}

int GdsRecordWriter::WriteBox(const GdsBoundary& e)
{
    if (!Fits16(e.Layer) || !Fits16(e.DataType))
        return Refuse("Value out of 16-bit range for record: 0x", GDS_LAYER);
    if (!CheckPoints(e.X, e.Y))
        return 1;
    WriteIntegers(GDS_BOX, nullptr, 0);
    WriteIntegers(GDS_LAYER, &e.Layer, 1);
    // The DataType field supplies the box type here.
    WriteIntegers(GDS_BOXTYPE, &e.DataType, 1);
    WriteXY(e.X, e.Y);
    WriteIntegers(GDS_ENDEL, nullptr, 0);
    return 0;
}

// Writes each structure with its references first and boxes last. The two flags let one structure
// be spread over several calls: begin without end, then neither, then end without begin. A
// rejected element is left out and the loop continues, because the results are ignored here and
// m_bRefused remembers the refusal.
void GdsRecordWriter::AppendBody(const std::vector<GdsStructure>& structures, bool writeBegin, bool writeEnd)
{
    for (const GdsStructure& s : structures) {
        if (writeBegin) {
            WriteTimeStamp(GDS_BGNSTR);
            WriteString(GDS_STRNAME, s.Name);
        }
        for (const auto& e : s.SRefs)
            WriteSRef(e);
        for (const auto& e : s.ARefs)
            WriteARef(e);
        for (const auto& e : s.Boundaries)
            WriteBoundary(e);
        for (const auto& e : s.Paths)
            WritePath(e);
        for (const auto& e : s.Nodes)
            WriteNode(e);
        for (const auto& e : s.Texts)
            WriteText(e);
        for (const auto& e : s.Boxes)
            WriteBox(e);
        if (writeEnd)
            WriteIntegers(GDS_ENDSTR, nullptr, 0);
    }
    PrintLine("AppendBody", m_strFileName, ".....");
}

bool GdsRecordWriter::AppendEnd()
{
    WriteIntegers(GDS_ENDLIB, nullptr, 0);
    bool ok = false;
    if (m_file.IsOpen()) {
        // Must come before Commit, so that a library with a missing element does not replace the
        // file at the final path.
        if (m_bRefused)
            m_file.MarkFailed();
        ok = m_file.Commit();
    }
    PrintLine("Append End", m_strFileName, ok ? "done." : ("failed: " + m_file.GetError()).c_str());
    return ok;
}

void GdsRecordWriter::Abandon()
{
    m_file.Discard();
}

// Copies whole structures from another GDSII file record by record, without decoding their
// elements. Only BGNSTR is replaced, so that the copy carries this writer's time stamp. Returns 1
// if the source cannot be opened or is malformed; structures written before the fault stay in the
// output, which Open then marks as failed.
int GdsRecordWriter::CopyGdsStructures(const std::string& path)
{
    PrintLine("Copying GDS binaries from", path, nullptr);
    CBinaryFileReader in;
    if (!in.Open(path)) {
        PrintLine("FAILED to open GDS file", path, nullptr);
        return 1;
    }
    GdsProcessState& state = ProcessState();
    std::vector<uint8_t> record;
    // Each call overwrites record with the next one, header included, so anything needed later
    // must be copied out first.
    auto readRecord = [&]() -> int {  // 1 read, 0 end of file, -1 malformed
        uint8_t head[4];
        size_t n = in.Read(head, 4);
        // Only an end that falls between two records is a clean end. One to three bytes of a
        // header count as malformed.
        if (n == 0)
            return 0;
        if (n != 4)
            return -1;
        const uint16_t length = GetU16BE(head);
        // A length below 4 could not cover its own header and would make the subtraction below
        // wrap around.
        if (length < 4 || length % 2 != 0)
            return -1;
        record.assign(head, head + 4);
        record.resize(length);
        if (in.Read(record.data() + 4, length - 4u) != length - 4u)
            return -1;
        return 1;
    };
    auto recordWord = [&] { return GetU16BE(record.data() + 2); };
    bool malformed = false;
    for (;;) {
        int r = readRecord();
        // Reaching the end of the file without ENDLIB is accepted; only -1 counts as malformed.
        if (r <= 0) {
            malformed = r < 0;
            break;
        }
        const uint16_t word = recordWord();
        if (word == GDS_ENDLIB)
            break;
        // Skips what lies outside structures, such as the source library's own header records.
        if (word != GDS_BGNSTR)
            continue;
        // Reading on overwrites BGNSTR in the buffer. From here record holds STRNAME, which must
        // come next because the name decides whether to copy.
        if (readRecord() != 1 || recordWord() != GDS_STRNAME) {
            malformed = true;
            break;
        }
        std::string name(record.begin() + 4, record.end());
        bool already = false;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Test and insertion are one step under the lock, so two writers cannot both claim a
            // name. The first file to offer a name wins, and later structures of that name are
            // skipped even if their contents differ.
            already = !state.copiedNames.insert(name).second;
        }
        std::string shown = name;
        while (!shown.empty() && shown.back() == '\0')
            shown.pop_back();
        PrintLine("Structure:", shown, already ? "already copied." : "copying");
        if (!already) {
            WriteTimeStamp(GDS_BGNSTR);
            m_file.Write(record.data(), record.size());
        }
        bool ended = false;
        // A skipped structure is still read up to its ENDSTR; otherwise its elements would be
        // taken for records between structures. Running out of data before ENDSTR is malformed.
        while (!ended) {
            if (readRecord() != 1) {
                malformed = true;
                break;
            }
            if (!already)
                m_file.Write(record.data(), record.size());
            // Tested after the write, so ENDSTR itself is part of the copy.
            ended = recordWord() == GDS_ENDSTR;
        }
        if (malformed)
            break;
    }
    in.Close();
    if (malformed) {
        PrintLine("FAILED to read GDS file", path, nullptr);
        return 1;
    }
    PrintLine("Copying GDS binaries of", path, "done.");
    return 0;
}

}  // namespace Travine
