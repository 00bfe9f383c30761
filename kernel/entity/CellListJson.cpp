/*
 * Writes layout cells and their entities as JSON and reads them back. On the way out
 * WriteSingleCell passes each entity through WriteRecord to the writer of its kind, and the first
 * failure closes the open JSON and travels up as false. On the way in ParseJsonText builds the
 * document with its own number conversion, ReadCells reads each cell through ReadSingleCell and
 * ReadInfo, and then the list as a whole is put in order. Those last steps depend on their
 * sequence: handle limit, repeated handles, repeated names, references, cycles. The reader keeps
 * the current cell, the current shape and the highest handle between calls; notes and new numbers
 * come from them.
 */
#include "entity/CellListJson.h"

#include "Common/Log/KernelLog.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace Travine {

// A failed allocation leaves as std::bad_alloc, so the RapidJSON code above is never handed a null
// pointer for a size that is not zero.
void* JsonAllocator::Malloc(size_t size)
{
    // malloc(0) may return null or a pointer, as the C library likes. Settling it here keeps a
    // request for nothing from being taken for a failure and thrown below.
    if (size == 0)
        return nullptr;
    void* memory = std::malloc(size);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

// The old size goes unused, since the C heap knows the size of its own blocks. A null originalPtr
// makes realloc act as malloc, so a first allocation may come through here too.
void* JsonAllocator::Realloc(void* originalPtr, size_t, size_t newSize)
{
    // realloc to size 0 differs between C libraries, so the block is freed by hand and null
    // returned, which matches what Malloc gives for size 0.
    if (newSize == 0) {
        std::free(originalPtr);
        return nullptr;
    }
    // On failure the block stays allocated and owned by the caller, which frees it as usual.
    void* memory = std::realloc(originalPtr, newSize);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

// Null is accepted, as free ignores it; Malloc and Realloc both hand out null for size 0.
void JsonAllocator::Free(void* ptr)
{
    std::free(ptr);
}

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Doubles are written only when finite: the format has no form for the others.
bool WriteDouble(JsonWriter& writer, const char* key, double value)
{
    // Tested before the key is written: a key without a value would leave the object malformed.
    // Callers chain these calls with &&, so the first value that is not finite ends the record.
    if (!std::isfinite(value))
        return false;
    writer.Key(key);
    return writer.Double(value);
}

void WriteUint(JsonWriter& writer, const char* key, uint32_t value)
{
    writer.Key(key);
    writer.Uint(value);
}

void WriteInt(JsonWriter& writer, const char* key, int32_t value)
{
    writer.Key(key);
    writer.Int(value);
}

void WriteBool(JsonWriter& writer, const char* key, bool value)
{
    writer.Key(key);
    writer.Bool(value);
}

void WriteString(JsonWriter& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    // The length is passed along, so a zero byte inside the text is written as part of it and does
    // not end it.
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Null stands both for a missing member and for a value that is no object, so callers see
// Take::Missing in either case. The pointer leads into the document and lasts only as long as that
// value does.
const JsonValue* Member(const JsonValue& object, const char* key)
{
    if (!object.IsObject())
        return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Outcome of reading one member. With anything but Taken the Take functions below leave the field
// as it was, so the record's default stays and the notes can say which value was kept instead.
enum class Take { Taken, Missing, WrongKind, OutOfRange };

// A number as a double, integers and doubles alike: JSON does not tell 10 from 10.0, and files
// written by scripts hold integers.
Take TakeDouble(const JsonValue& object, const char* key, double& field)
{
    const JsonValue* value = Member(object, key);
    if (!value)
        return Take::Missing;
    if (!value->IsNumber())
        return Take::WrongKind;
    // An integer too large for a double's 53 bits is rounded to the nearest double here.
    field = value->GetDouble();
    return Take::Taken;
}

// A whole number from lowest to highest: an integer, or a double without a fraction (3.0).
Take TakeInteger(const JsonValue& object, const char* key, int64_t lowest, int64_t highest, int64_t& field)
{
    const JsonValue* value = Member(object, key);
    if (!value)
        return Take::Missing;
    if (!value->IsNumber())
        return Take::WrongKind;
    int64_t whole = 0;
    // RapidJSON also marks unsigned numbers as Int64 when they fit, so 4294967295 takes this
    // branch. The IsUint64 branch is left with values above 2^63 - 1.
    if (value->IsInt64()) {
        whole = value->GetInt64();
    } else if (value->IsUint64()) {
        return Take::OutOfRange;  // beyond every range a field has
    } else {
        const double number = value->GetDouble();
        // The fraction is tested first, then the range, and only then comes the cast, because
        // casting a double that int64_t cannot hold is undefined. So 3.0 gives 3, 3.5 is WrongKind
        // and 1e20 is OutOfRange. The bounds passed in this code are 32-bit ones and exact as
        // doubles.
        if (!std::isfinite(number) || number != std::trunc(number))
            return Take::WrongKind;
        if (number < static_cast<double>(lowest) || number > static_cast<double>(highest))
            return Take::OutOfRange;
        whole = static_cast<int64_t>(number);
    }
    // Decides for the integer branch; a double has passed the same test above.
    if (whole < lowest || whole > highest)
        return Take::OutOfRange;
    field = whole;
    return Take::Taken;
}

Take TakeUint(const JsonValue& object, const char* key, uint32_t& field)
{
    int64_t whole = 0;
    const Take took = TakeInteger(object, key, 0, UINT32_MAX, whole);
    if (took == Take::Taken)
        field = static_cast<uint32_t>(whole);
    return took;
}

// Reads an int32_t that the writer stored through a cast to uint32_t. The bits come back
// unchanged: -1 is written as 4294967295 and read as -1 again. A minus sign in the file is
// OutOfRange, because TakeUint starts at 0.
Take TakeUintAsInt(const JsonValue& object, const char* key, int32_t& field)
{
    uint32_t value = 0;
    const Take took = TakeUint(object, key, value);
    if (took == Take::Taken)
        field = static_cast<int32_t>(value);
    return took;
}

Take TakeInt(const JsonValue& object, const char* key, int32_t& field)
{
    int64_t whole = 0;
    const Take took = TakeInteger(object, key, INT32_MIN, INT32_MAX, whole);
    if (took == Take::Taken)
        field = static_cast<int32_t>(whole);
    return took;
}

Take TakeBool(const JsonValue& object, const char* key, bool& field)
{
    const JsonValue* value = Member(object, key);
    if (!value)
        return Take::Missing;
    if (!value->IsBool())
        return Take::WrongKind;
    field = value->GetBool();
    return Take::Taken;
}

Take TakeString(const JsonValue& object, const char* key, std::string& field)
{
    const JsonValue* value = Member(object, key);
    if (!value)
        return Take::Missing;
    if (!value->IsString())
        return Take::WrongKind;
    field.assign(value->GetString(), value->GetStringLength());
    return Take::Taken;
}

// The cell's own members, read without notes.
void ReadUintAsInt(const JsonValue& object, const char* key, int32_t& field)
{
    TakeUintAsInt(object, key, field);
}

void ReadBool(const JsonValue& object, const char* key, bool& field)
{
    TakeBool(object, key, field);
}

void ReadString(const JsonValue& object, const char* key, std::string& field)
{
    TakeString(object, key, field);
}

// The names of the kinds 1 to 11 in the user's notes.
const char* KindName(int32_t type)
{
    // Indexed by EntityType. Entry 0 is the general word, used for every number outside 1 to 11,
    // so a kind taken from a damaged file never indexes past the table.
    static const char* const names[] = {"图形", "点", "线", "矩形", "多段线", "多边形", "椭圆",
                                        "圆",   "圆环", "扇形", "扇环", "引用"};
    return type >= 1 && type <= 11 ? names[type] : names[0];
}

std::string ShortestText(double value)
{
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
    return std::string(buffer, end);
}

// A value of any JSON kind as the user may find it in the file, cut short.
std::string ValueText(const JsonValue& value)
{
    if (value.IsNull())
        return "null";
    if (value.IsBool())
        return value.GetBool() ? "true" : "false";
    if (value.IsArray())
        return "[...]";
    if (value.IsObject())
        return "{...}";
    if (value.IsString()) {
        // Takes 24 bytes at most, then steps back while the first byte left out is a UTF-8
        // continuation byte (10xxxxxx). One ASCII letter and eight three-byte characters make 25
        // bytes: the cut at 24 and the one at 23 fall inside the last character, so the text ends
        // at 22, after seven whole ones.
        std::string text(value.GetString(), std::min<size_t>(value.GetStringLength(), 24));
        // Never cut a UTF-8 character in two.
        while (!text.empty() && text.size() < value.GetStringLength() &&
               (static_cast<unsigned char>(value.GetString()[text.size()]) & 0xC0) == 0x80)
            text.pop_back();
        return "\"" + text + (text.size() < value.GetStringLength() ? "...\"" : "\"");
    }
    // The order matters: a number that is neither Int64 nor Uint64 can only be a double, and
    // integers keep all their digits because they never pass through one.
    if (value.IsInt64())
        return std::to_string(value.GetInt64());
    if (value.IsUint64())
        return std::to_string(value.GetUint64());
    return ShortestText(value.GetDouble());
}

// Reads a number the way stream extraction does in the classic locale: leading white space,
// an optional sign, digits, fraction and exponent; anything else (and a value that is not
// finite) gives 0.
double ParseNumberPiece(std::string_view piece)
{
    size_t pos = 0;
    while (pos < piece.size() && (piece[pos] == ' ' || (piece[pos] >= '\t' && piece[pos] <= '\r')))
        ++pos;
    // from_chars accepts a minus sign but no plus sign, so a plus is stepped over here; otherwise
    // "+5" would read as 0.
    if (pos < piece.size() && piece[pos] == '+')
        ++pos;
    double value = 0.0;
    // The end of the match is not compared with the end of the piece, so "1.5um" gives 1.5. An
    // empty piece has no digits, sets an error and gives 0, and so does a number beyond the double
    // range.
    const auto result = std::from_chars(piece.data() + pos, piece.data() + piece.size(), value);
    if (result.ec != std::errc() || !std::isfinite(value))
        return 0.0;
    return value;
}

// Builds the document from the reader's events; numbers come as their text and are converted
// here.
class KernelJsonHandler {
public:
    // The document is held by reference and must outlive the handler. ParseWithHandler makes one
    // handler per parse on the stack, inside the generator that receives the document.
    explicit KernelJsonHandler(JsonDocument& document) : m_document(document) {}

    bool Null() { return m_document.Null(); }
    bool Bool(bool value) { return m_document.Bool(value); }
    bool Int(int value) { return m_document.Int(value); }
    bool Uint(unsigned value) { return m_document.Uint(value); }
    bool Int64(int64_t value) { return m_document.Int64(value); }
    bool Uint64(uint64_t value) { return m_document.Uint64(value); }
    bool Double(double value) { return m_document.Double(value); }
    // With kParseNumbersAsStringsFlag the reader delivers numbers through this call. The copy flag
    // is ignored because the digits are converted before the call returns and no pointer to them
    // is kept.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool)
    {
        return Number(std::string_view(text, length));
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return m_document.String(text, length, copy);
    }
    bool StartObject() { return m_document.StartObject(); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return m_document.Key(text, length, copy); }
    bool EndObject(rapidjson::SizeType members) { return m_document.EndObject(members); }
    bool StartArray() { return m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return m_document.EndArray(elements); }

private:
    // Turns the digits into the narrowest fitting type and passes them to the document. A false
    // result makes the reader stop with a termination error, so a number that cannot be held fails
    // the whole parse.
    bool Number(std::string_view text)
    {
        const char* first = text.data();
        const char* last = first + text.size();
        if (text.find_first_of(".eE") == std::string_view::npos) {
            // Typed as RapidJSON types integers, so that a field read as Uint or Int still is.
            if (text.front() != '-') {
                // Unsigned first, so 4294967295 is stored as Uint and 4294967296 as Uint64. A
                // value beyond 64 bits fails from_chars and falls through to the double conversion
                // below, which loses digits but not the number.
                uint64_t value = 0;
                const auto result = std::from_chars(first, last, value);
                if (result.ec == std::errc() && result.ptr == last)
                    return value <= UINT32_MAX ? Uint(static_cast<unsigned>(value)) : Uint64(value);
            } else {
                // Negative integers split the same way: -2147483648 is stored as Int and
                // -2147483649 as Int64.
                int64_t value = 0;
                const auto result = std::from_chars(first, last, value);
                if (result.ec == std::errc() && result.ptr == last)
                    return value >= INT32_MIN ? Int(static_cast<int>(value)) : Int64(value);
            }
        }
        const std::optional<double> value = ConvertJsonDouble(text);
        return value && Double(*value);
    }

    JsonDocument& m_document;
};

}  // namespace

// A JSON number's value, correctly rounded; zero of its sign below the double range, none above.
std::optional<double> ConvertJsonDouble(std::string_view text)
{
    const char* first = text.data();
    const char* last = first + text.size();
    double value = 0.0;
    // from_chars does not depend on the locale. When it reports out of range the value is left
    // unset, so the rest of the function has to find out whether the number was too small or too
    // large.
    const auto result = std::from_chars(first, last, value);
    // Out of range or not, a text that goes on past the number is none.
    if (result.ptr != last)
        return std::nullopt;
    if (result.ec == std::errc())
        return value;
    if (result.ec != std::errc::result_out_of_range)
        return std::nullopt;
    // Out of range one way or the other: the decimal exponent of the first significant digit
    // tells which (it is beyond 300 either way).
    const bool minus = !text.empty() && text.front() == '-';
    // lead becomes the power of ten of the first significant digit, before the written exponent is
    // added. 123.4 gives 2, since the digits 2 and 3 each raise it; 0.0012 gives -3, since two
    // zeros and the 1 after the point each lower it.
    int64_t lead = 0;
    bool significant = false;
    bool fraction = false;
    size_t pos = minus ? 1 : 0;
    for (; pos < text.size() && text[pos] != 'e' && text[pos] != 'E'; ++pos) {
        const char c = text[pos];
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (!significant && c != '0') {
            significant = true;
            if (fraction)
                --lead;
            continue;
        }
        if (!significant && fraction)
            --lead;
        else if (significant && !fraction)
            ++lead;
    }
    // Reading stops once the exponent has reached 2^40. One more digit on a value below that still
    // fits int64_t easily, so an exponent thousands of digits long cannot overflow.
    int64_t exponent = 0;
    if (pos + 1 < text.size()) {
        size_t digits = pos + 1;
        const bool negative = text[digits] == '-';
        if (text[digits] == '-' || text[digits] == '+')
            ++digits;
        for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && exponent < (int64_t(1) << 40);
             ++digits)
            exponent = exponent * 10 + (text[digits] - '0');
        if (negative)
            exponent = -exponent;
    }
    // The sign of the sum is enough, because an out-of-range number lies far from 1 on one side.
    // 1e-400 gives 0 - 400 and so zero, -1e-400 gives -0.0, and 1e400 gives nothing, which callers
    // take as a number they cannot hold.
    if (lead + exponent < 0)
        return minus ? -0.0 : 0.0;
    return std::nullopt;
}

namespace {

// The text with every number that has a fraction or an exponent written in its shortest form
// (a value beyond the double range as it stands). The reader refuses an exponent that looks too
// large before it sees the digits it scales ("0e400"); what it reads of the rewritten text is the
// same value.
std::string ShortestNumbers(const char* text, size_t size)
{
    std::string out;
    out.reserve(size);
    size_t i = 0;
    while (i < size) {
        const char c = text[i];
        // Strings are copied whole, so digits in names and point lists are not rewritten. A
        // backslash skips the character after it as well, which keeps an escaped quote from ending
        // the string too early.
        if (c == '"') {
            const size_t start = i++;
            while (i < size && text[i] != '"')
                i += text[i] == '\\' ? 2 : 1;
            // In a string that is never closed the index may already stand at or past the end. The
            // clamp keeps the copy inside the text, and the reader meets the broken string in the
            // second parse.
            i = std::min(size, i + 1);
            out.append(text + start, i - start);
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t start = i;
        // strchr also finds the terminating zero of its own list, so without the second test a
        // zero byte in the text would count as part of a number.
        while (i < size && (std::strchr("0123456789+-.eE", text[i]) != nullptr) && text[i] != '\0')
            ++i;
        const std::string_view token(text + start, i - start);
        // Integers are left alone so that they keep their exact digits and type. A token that
        // ConvertJsonDouble refuses is copied as it stands too, and the second parse then reports
        // it.
        const std::optional<double> value =
            token.find_first_of(".eE") == std::string_view::npos ? std::nullopt : ConvertJsonDouble(token);
        if (!value) {
            out.append(token);
            continue;
        }
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), *value);
        const std::string_view written(buffer, static_cast<size_t>(result.ptr - buffer));
        out.append(written);
        // to_chars drops a fraction of zero, and the bare digits would be read back as an integer.
        // "0e400" has the value 0, is written "0" and becomes "0.0", so the member is a double as
        // it was before.
        if (written.find_first_of(".e") == std::string_view::npos)
            out.append(".0");
    }
    return out;
}

rapidjson::ParseResult ParseWithHandler(JsonDocument& document, const char* text, size_t size)
{
    // The iterative parser keeps its nesting on the heap, so a deeply nested file cannot use up
    // the call stack. The second flag hands number text to KernelJsonHandler in place of
    // RapidJSON's own conversion.
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult result;
    // Populate calls this with the document as the event receiver and takes over the built value
    // only when it returns true. After a failed parse the document therefore keeps its former
    // value, and callers have to look at the returned result.
    auto generator = [&](JsonDocument& target) {
        rapidjson::MemoryStream memory(text, size);
        // The encoded stream steps over a UTF-8 byte order mark, which some editors put at the
        // front. Since the memory stream knows its size, the text needs no terminating zero.
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonAllocator> reader;
        KernelJsonHandler handler(target);
        result = reader.Parse<kFlags>(stream, handler);
        return !result.IsError();
    };
    document.Populate(generator);
    return result;
}

}  // namespace

// Ordinary files cost one pass; the text is rewritten only after the reader has refused a number
// as too big. An error reported from the second pass has its offset in the rewritten text, not in
// the caller's.
rapidjson::ParseResult ParseJsonText(JsonDocument& document, const char* text, size_t size)
{
    rapidjson::ParseResult result = ParseWithHandler(document, text, size);
    if (result.Code() == rapidjson::kParseErrorNumberTooBig) {
        const std::string rewritten = ShortestNumbers(text, size);
        result = ParseWithHandler(document, rewritten.data(), rewritten.size());
    }
    return result;
}

namespace {

// The frame shared by the kind writers: open an object, write the common members, let body add its
// own, close. A null entity writes nothing at all. Because body is a plain function pointer, the
// lambdas passed in can capture nothing and get the writer as an argument.
template <typename Record>
bool WriteKind(const CCellWrite& owner, const Record* entity, JsonWriter& writer, const char* nullText,
               const char* headText, bool (*body)(const Record&, JsonWriter&))
{
    if (!entity) {
        Log()->Write(LOG_ERROR, "%s", nullText);
        return false;
    }
    writer.StartObject();
    if (!owner.WriteEntityInfo(entity, writer)) {
        Log()->Write(LOG_ERROR, "%s", headText);
        // Closed on failure too, so the nesting stays balanced for the callers, which still end
        // their own arrays and objects. The text is then incomplete and should be discarded.
        writer.EndObject();
        return false;
    }
    const bool ok = body(*entity, writer);
    writer.EndObject();
    return ok;
}

}  // namespace

// ---- writer ----

std::string CCellWrite::FormatPointArray(const std::vector<STRUCT_POINT2D>& points)
{
    // Each point becomes "x,y " with six decimals, so (1, 2.5) is written "1.000000,2.500000 " and
    // what lies beyond the sixth decimal is rounded away. The space after the last point stays,
    // and ParsePointArray copes with it.
    std::string text;
    text.reserve(points.size() * 24);
    // Sized for the longest fixed form: the largest double has 309 digits before the point, and
    // sign, point and six decimals bring it to 317.
    char buffer[400];
    auto append = [&](double value, char separator) {
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
        text.append(buffer, result.ptr);
        text.push_back(separator);
    };
    for (const auto& point : points) {
        append(point.X, ',');
        append(point.Y, ' ');
    }
    return text;
}

// Writes the members that entities and cells have in common into an object the caller has opened.
// LayerID goes out unsigned and comes back through TakeUintAsInt, so the two casts must stay a
// pair. For an entity that is given, the Dose decides the result.
bool CCellWrite::WriteEntityInfo(const STRUCT_ENTITY* entity, JsonWriter& writer) const
{
    if (!entity) {
        Log()->Write(LOG_ERROR, "CCellWrite::WriteEntityInfo Entity Is nullptr!");
        return false;
    }
    WriteUint(writer, "EntityType", static_cast<uint32_t>(entity->EntityType));
    WriteUint(writer, "Handle", entity->Handle);
    WriteUint(writer, "LayerID", static_cast<uint32_t>(entity->LayerID));
    return WriteDouble(writer, "Dose", entity->Dose);
}

bool CCellWrite::WritePoint(const STRUCT_POINT2D* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_POINT2D>(*this, entity, writer, "CCellWrite::WritePoint Point Is nullptr!",
                                     "CCellWrite::WritePoint WriteEntityInfo Failed!",
                                     [](const STRUCT_POINT2D& e, JsonWriter& w) {
                                         // The chain stops at the first coordinate that is not
                                         // finite and the record counts as failed; what was
                                         // written before it stays in the buffer.
                                         return WriteDouble(w, "X", e.X) && WriteDouble(w, "Y", e.Y);
                                     });
}

bool CCellWrite::WriteLine(const STRUCT_LINE* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_LINE>(*this, entity, writer, "CCellWrite::WriteLine Line Is nullptr!",
                                  "CCellWrite::WriteLine WriteEntityInfo Failed!",
                                  [](const STRUCT_LINE& e, JsonWriter& w) {
                                      const bool ok = WriteDouble(w, "StartPointX", e.StartPoint.X) &&
                                                      WriteDouble(w, "StartPointY", e.StartPoint.Y) &&
                                                      WriteDouble(w, "EndPointX", e.EndPoint.X) &&
                                                      WriteDouble(w, "EndPointY", e.EndPoint.Y) &&
                                                      WriteDouble(w, "LineWidth", e.LineWidth);
                                      // A line stores LineType unsigned, while rectangles and
                                      // polygon lines store theirs signed: -1 becomes 4294967295
                                      // here and stays -1 there. ReadLine and the other readers
                                      // follow the same split, so a change on one side needs the
                                      // same change on the other.
                                      if (ok)
                                          WriteUint(w, "LineType", static_cast<uint32_t>(e.LineType));
                                      return ok;
                                  });
}

bool CCellWrite::WriteRectangle(const STRUCT_RECTANGLE* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_RECTANGLE>(*this, entity, writer, "CCellWrite::WriteRectangle Rectangle Is nullptr!",
                                       "CCellWrite::WriteRectangle WriteEntityInfo Failed!",
                                       [](const STRUCT_RECTANGLE& e, JsonWriter& w) {
                                           bool ok = WriteDouble(w, "CenterPointX", e.CenterPoint.X) &&
                                                     WriteDouble(w, "CenterPointY", e.CenterPoint.Y) &&
                                                     WriteDouble(w, "Width", e.Width) &&
                                                     WriteDouble(w, "Height", e.Height) &&
                                                     WriteDouble(w, "Angle", e.Angle);
                                           if (!ok)
                                               return false;
                                           WriteBool(w, "IsFill", e.IsFill);
                                           ok = WriteDouble(w, "LineWidth", e.LineWidth);
                                           if (ok)
                                               WriteInt(w, "LineType", e.LineType);
                                           return ok;
                                       });
}

bool CCellWrite::WritePolygonLine(const STRUCT_POLYGON_LINE* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_POLYGON_LINE>(*this, entity, writer,
                                          "CCellWrite::WritePolygonLine PolygonLine Is nullptr!",
                                          "CCellWrite::WritePolygonLine WriteEntityInfo Failed!",
                                          [](const STRUCT_POLYGON_LINE& e, JsonWriter& w) {
                                              WriteString(w, "PointArray", FormatPointArray(e.PointArray));
                                              const bool ok = WriteDouble(w, "LineWidth", e.LineWidth);
                                              if (ok)
                                                  WriteInt(w, "LineType", e.LineType);
                                              // Only when set, so files without the mark stay as they were.
                                              if (ok && e.IsAbsoluteWidth)
                                                  WriteBool(w, "IsAbsoluteWidth", true);
                                              // Starts from ok, so a failed LineWidth also keeps
                                              // the extensions out and becomes the result. An
                                              // extension of 0 is left out and is read back as the
                                              // record's default without a note.
                                              bool extended = ok;
                                              if (ok && e.BeginExtension != 0.0)
                                                  extended = WriteDouble(w, "BeginExtension", e.BeginExtension);
                                              if (extended && e.EndExtension != 0.0)
                                                  extended = WriteDouble(w, "EndExtension", e.EndExtension);
                                              return extended;
                                          });
}

bool CCellWrite::WritePolygonRegion(const STRUCT_POLYGON_REGION* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_POLYGON_REGION>(*this, entity, writer,
                                            "CCellWrite::WritePolygonRegion PolygonLine Is nullptr!",
                                            "CCellWrite::WritePolygonRegion WriteEntityInfo Failed!",
                                            [](const STRUCT_POLYGON_REGION& e, JsonWriter& w) {
                                                WriteString(w, "PointArray", FormatPointArray(e.PointArray));
                                                return true;
                                            });
}

bool CCellWrite::WriteEllipse(const STRUCT_ELLIPSE* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_ELLIPSE>(*this, entity, writer, "CCellWrite::WriteEllipse Ellipse Is nullptr!",
                                     "CCellWrite::WriteEllipse WriteEntityInfo Failed!",
                                     [](const STRUCT_ELLIPSE& e, JsonWriter& w) {
                                         return WriteDouble(w, "CenterPointX", e.CenterPoint.X) &&
                                                WriteDouble(w, "CenterPointY", e.CenterPoint.Y) &&
                                                WriteDouble(w, "Radius1", e.Radius1) &&
                                                WriteDouble(w, "Radius2", e.Radius2) &&
                                                WriteDouble(w, "Angle", e.Angle);
                                     });
}

bool CCellWrite::WriteCircle(const STRUCT_CIRCLE* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_CIRCLE>(*this, entity, writer, "CCellWrite::WriteCircle Circle Is nullptr!",
                                    "CCellWrite::WriteCircle WriteEntityInfo Failed!",
                                    [](const STRUCT_CIRCLE& e, JsonWriter& w) {
                                        return WriteDouble(w, "CenterPointX", e.CenterPoint.X) &&
                                               WriteDouble(w, "CenterPointY", e.CenterPoint.Y) &&
                                               WriteDouble(w, "Radius", e.Radius);
                                    });
}

bool CCellWrite::WriteTorus(const STRUCT_TORUS* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_TORUS>(*this, entity, writer, "CCellWrite::WriteTorus Torus Is nullptr!",
                                   "CCellWrite::WriteTorus WriteEntityInfo Failed!",
                                   [](const STRUCT_TORUS& e, JsonWriter& w) {
                                       return WriteDouble(w, "CenterPointX", e.CenterPoint.X) &&
                                              WriteDouble(w, "CenterPointY", e.CenterPoint.Y) &&
                                              WriteDouble(w, "InsideRadius", e.InsideRadius) &&
                                              WriteDouble(w, "OutsideRadius", e.OutsideRadius);
                                   });
}

bool CCellWrite::WriteArc(const STRUCT_ARC* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_ARC>(*this, entity, writer, "CCellWrite::WriteArc Arc Is nullptr!",
                                 "CCellWrite::WriteArc WriteEntityInfo Failed!", [](const STRUCT_ARC& e, JsonWriter& w) {
                                     return WriteDouble(w, "CenterPointX", e.CenterPoint.X) &&
                                            WriteDouble(w, "CenterPointY", e.CenterPoint.Y) &&
                                            WriteDouble(w, "Radius", e.Radius) &&
                                            WriteDouble(w, "StartAngle", e.StartAngle) &&
                                            WriteDouble(w, "EndAngle", e.EndAngle);
                                 });
}

bool CCellWrite::WriteTorusArc(const STRUCT_TORUS_ARC* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_TORUS_ARC>(*this, entity, writer, "CCellWrite::WriteTorusArc TorusArc Is nullptr!",
                                       "CCellWrite::WriteTorusArc WriteEntityInfo Failed!",
                                       [](const STRUCT_TORUS_ARC& e, JsonWriter& w) {
                                           return WriteDouble(w, "CenterPointX", e.CenterPoint.X) &&
                                                  WriteDouble(w, "CenterPointY", e.CenterPoint.Y) &&
                                                  WriteDouble(w, "InsideRadius", e.InsideRadius) &&
                                                  WriteDouble(w, "OutsideRadius", e.OutsideRadius) &&
                                                  WriteDouble(w, "StartAngle", e.StartAngle) &&
                                                  WriteDouble(w, "EndAngle", e.EndAngle);
                                       });
}

// ElementBox is not written: CInstanceMath::GetBox derives it from the referenced cell. The target
// is stored both by handle and by name, and CheckReferences compares the two on the way back in.
bool CCellWrite::WriteInstance(const STRUCT_INSTANCE* entity, JsonWriter& writer) const
{
    return WriteKind<STRUCT_INSTANCE>(
        *this, entity, writer, "CCellWrite::WriteInstance Instance Is nullptr!",
        "CCellWrite::WriteInstance WriteEntityInfo Failed!", [](const STRUCT_INSTANCE& e, JsonWriter& w) {
            WriteString(w, "InstanceName", e.InstanceName);
            WriteUint(w, "CellHandle", e.CellHandle);
            WriteBool(w, "IsMirror", e.IsMirror);
            const bool ok = WriteDouble(w, "Angle", e.Angle) && WriteDouble(w, "Scale", e.Scale) &&
                            WriteDouble(w, "DesPointX", e.DesPoint.X) && WriteDouble(w, "DesPointY", e.DesPoint.Y) &&
                            WriteDouble(w, "DirColX", e.DirCol.X) && WriteDouble(w, "DirColY", e.DirCol.Y) &&
                            WriteDouble(w, "DirRowX", e.DirRow.X) && WriteDouble(w, "DirRowY", e.DirRow.Y);
            if (!ok)
                return false;
            WriteInt(w, "ColumnCount", e.ColumnCount);
            WriteInt(w, "RowCount", e.RowCount);
            if (!WriteDouble(w, "IntervalX", e.IntervalX) || !WriteDouble(w, "IntervalY", e.IntervalY))
                return false;
            WriteUint(w, "ShowFlag", static_cast<uint32_t>(e.ShowFlag));
            return true;
        });
}

// Writes its members into an object the caller has already opened, unlike the kind writers, which
// open their own. WriteAllCell needs this for list elements and SaveCellInfoToString for the value
// of "Cell".
bool CCellWrite::WriteSingleCell(const STRUCT_CELL* cell, JsonWriter& writer) const
{
    if (!cell) {
        Log()->Write(LOG_ERROR, "CCellWrite::WriteSingleCell Cell Is nullptr!");
        return false;
    }
    if (!WriteEntityInfo(cell, writer)) {
        Log()->Write(LOG_ERROR, "CCellWrite::WriteSingleCell WriteEntityInfo Failed!");
        return false;
    }
    WriteString(writer, "CellName", cell->CellName);
    WriteBool(writer, "IsGroup", cell->IsGroup);
    WriteUint(writer, "ShowFlag", static_cast<uint32_t>(cell->ShowFlag));
    WriteUint(writer, "InstanceCount", static_cast<uint32_t>(cell->InstanceCount));
    writer.Key("EntityList");
    writer.StartArray();
    bool ok = true;
    for (const auto& entity : cell->EntityList) {
        const STRUCT_ENTITY* e = entity.get();
        // False has two sources. An entity of a kind without a writer is logged with its type by
        // the first message; a known kind whose values could not be written gets only the second,
        // which names the cell and the entity.
        ok = WriteRecord(e, writer);
        if (!ok && (!e || e->EntityType < ENTITY_POINT || e->EntityType > ENTITY_INSTANCE))
            // Cannot arise from the entity model; such an entity would be lost, so the cell fails.
            Log()->Write(LOG_ERROR, "CCellWrite::WriteSingleCell EntityType Error! EntityType:%d",
                         e ? e->EntityType : 0);
        if (!ok) {
            // Named, so a save that fails says which entity it could not write.
            Log()->Write(LOG_ERROR, "CCellWrite::WriteSingleCell Entity Not Written! CellHandle:%u, EntityHandle:%u",
                         cell->Handle, e ? e->Handle : 0u);
            // Leaves the loop instead of returning, so that the array is still closed. The
            // entities after the failed one are not tried.
            break;
        }
    }
    writer.EndArray();
    return ok;
}

// Null is treated as ENTITY_NONE and ends in the default case. ENTITY_CELL has no case either: a
// cell cannot stand inside another cell's list, it is placed there through an ENTITY_INSTANCE. A
// new kind needs a case here and one in ReadInfo.
bool CCellWrite::WriteRecord(const STRUCT_ENTITY* e, JsonWriter& writer) const
{
    switch (e ? e->EntityType : ENTITY_NONE) {
    case ENTITY_POINT: return WritePoint(static_cast<const STRUCT_POINT2D*>(e), writer);
    case ENTITY_LINE: return WriteLine(static_cast<const STRUCT_LINE*>(e), writer);
    case ENTITY_RECTANGLE: return WriteRectangle(static_cast<const STRUCT_RECTANGLE*>(e), writer);
    case ENTITY_POLYGON_LINE: return WritePolygonLine(static_cast<const STRUCT_POLYGON_LINE*>(e), writer);
    case ENTITY_POLYGON_REGION: return WritePolygonRegion(static_cast<const STRUCT_POLYGON_REGION*>(e), writer);
    case ENTITY_ELLIPSE: return WriteEllipse(static_cast<const STRUCT_ELLIPSE*>(e), writer);
    case ENTITY_CIRCLE: return WriteCircle(static_cast<const STRUCT_CIRCLE*>(e), writer);
    case ENTITY_TORUS: return WriteTorus(static_cast<const STRUCT_TORUS*>(e), writer);
    case ENTITY_ARC: return WriteArc(static_cast<const STRUCT_ARC*>(e), writer);
    case ENTITY_TORUS_ARC: return WriteTorusArc(static_cast<const STRUCT_TORUS_ARC*>(e), writer);
    case ENTITY_INSTANCE: return WriteInstance(static_cast<const STRUCT_INSTANCE*>(e), writer);
    default: return false;
    }
}

// Compares two entities by the text a save would give them, so a difference the file cannot hold
// does not count: polygon corners at 1.0000001 and 1.0000002 are both written 1.000000 and are the
// same. An entity that cannot be written equals nothing, not even itself.
bool SameStoredRecord(const STRUCT_ENTITY& a, const STRUCT_ENTITY& b)
{
    // Both values are part of the text as well, so this changes no result; it spares two
    // serializations when the entities plainly differ.
    if (a.EntityType != b.EntityType || a.Handle != b.Handle)
        return false;
    const CCellWrite writer;
    JsonBuffer first;
    JsonBuffer second;
    JsonWriter one(first);
    JsonWriter other(second);
    if (!writer.WriteRecord(&a, one) || !writer.WriteRecord(&b, other))
        return false;
    return std::string_view(first.GetString(), first.GetSize()) == std::string_view(second.GetString(), second.GetSize());
}

// Writes only the "CellList" member, so the caller must have opened the enclosing object. An empty
// list is refused before anything is written. After a failure the brackets are closed but the list
// is cut short, and the text must not be kept.
bool CCellWrite::WriteAllCell(const std::vector<STRUCT_CELL>& cells, JsonWriter& writer) const
{
    if (cells.empty()) {
        Log()->Write(LOG_ERROR, "CCellWrite::WriteAllCell CellInfoArray Is Empty!");
        return false;
    }
    writer.Key("CellList");
    writer.StartArray();
    bool ok = true;
    for (const auto& cell : cells) {
        writer.StartObject();
        ok = WriteSingleCell(&cell, writer);
        writer.EndObject();
        if (!ok) {
            Log()->Write(LOG_ERROR, "CCellWrite::WriteAllCell WriteSingleCell Failed!");
            break;
        }
    }
    writer.EndArray();
    return ok;
}

// The same list from borrowed pointers. A null pointer is not skipped: WriteSingleCell refuses it
// and the whole list fails.
bool CCellWrite::ImportAllCell(const std::vector<STRUCT_CELL*>& cells, JsonWriter& writer) const
{
    if (cells.empty()) {
        Log()->Write(LOG_ERROR, "CCellWrite::ImportAllCell EntityList Is Empty!");
        return false;
    }
    writer.Key("CellList");
    writer.StartArray();
    bool ok = true;
    for (const STRUCT_CELL* cell : cells) {
        writer.StartObject();
        ok = WriteSingleCell(cell, writer);
        writer.EndObject();
        if (!ok) {
            Log()->Write(LOG_ERROR, "CCellWrite::ImportAllCell WriteSingleCell Failed!");
            break;
        }
    }
    writer.EndArray();
    return ok;
}

// Only passes on the raw pointers; the cells stay owned by the caller's vector, which has to live
// until the call returns.
bool CCellWrite::ImportAllCell(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, JsonWriter& writer) const
{
    std::vector<STRUCT_CELL*> pointers;
    pointers.reserve(cells.size());
    for (const auto& cell : cells)
        pointers.push_back(cell.get());
    return ImportAllCell(pointers, writer);
}

// Produces {"Cell":{...}}, the form LoadCellInfoFromString expects. The caller's text is assigned
// only after success, so a failed save leaves its old content in place.
bool CCellWrite::SaveCellInfoToString(const STRUCT_CELL* cell, std::string& text) const
{
    if (!cell) {
        Log()->Write(LOG_ERROR, "CCellWrite::SaveCellInfoToString Cell Is nullptr!");
        return false;
    }
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("Cell");
    writer.StartObject();
    const bool ok = WriteSingleCell(cell, writer);
    writer.EndObject();
    writer.EndObject();
    if (!ok) {
        Log()->Write(LOG_ERROR, "CCellWrite::SaveCellInfoToString WriteSingleCell Failed! CellHandle:%u", cell->Handle);
        return false;
    }
    text.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// ---- reader ----

void CCellRead::NoteHandle(uint32_t handle)
{
    // Keeps the highest handle of the cells and shapes read. ReadCells holds it against the
    // counter's limit, and RenumberRepeatedHandles counts on from it. It is not reset between
    // lists, so one reader used twice numbers above both.
    if (handle > m_uiMaxHandle)
        m_uiMaxHandle = handle;
}

// Splits at spaces, then at commas, into one flat list and pairs the numbers up afterwards, so
// "1,2 3,4" and "1 2 3 4" give the same two points. A piece that is no number counts as 0 and
// keeps the later pairs in step: "1,x 3,4" gives (1, 0) and (3, 4).
void CCellRead::ParsePointArray(const std::string& text, std::vector<STRUCT_POINT2D>& points)
{
    std::vector<double> numbers;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view token(text.data() + start, end - start);
        // Two spaces in a row give an empty token. Without this test it would add a 0 and shift
        // every coordinate after it by one place.
        if (!token.empty()) {
            size_t pieceStart = 0;
            while (true) {
                const size_t comma = token.find(',', pieceStart);
                const size_t pieceEnd = comma == std::string_view::npos ? token.size() : comma;
                numbers.push_back(ParseNumberPiece(token.substr(pieceStart, pieceEnd - pieceStart)));
                if (comma == std::string_view::npos)
                    break;
                pieceStart = comma + 1;
            }
        }
        start = end + 1;
    }
    points.reserve(points.size() + numbers.size() / 2);
    // Stops when no full pair is left, so an odd number at the end is dropped. Points are appended
    // to those already in the vector.
    for (size_t i = 0; i + 1 < numbers.size(); i += 2)
        points.emplace_back(numbers[i], numbers[i + 1], 0);
}

void CCellRead::NoteValue(const std::string& what, const std::string& value)
{
    // Found by cell and text, so a file of many cells, each with its notes, reads in linear time.
    std::string key = m_readingCell;
    // The zero byte separates the two parts, so cell "a" with text "bc" cannot share a key with
    // cell "ab" and text "c".
    key.push_back('\0');
    key += what;
    // The index stored is the one the new note gets when it is pushed below, so notes may be added
    // only at the end. The key holds the text with its "{}" still unfilled: equal problems with
    // different values share a note, which keeps the first value and counts the others.
    const auto [it, added] = m_noteIndex.try_emplace(std::move(key), m_valueNotes.size());
    if (!added) {
        ++m_valueNotes[it->second].Count;
        return;
    }
    m_valueNotes.push_back({m_readingCell, what, value, 1});
    // Tested after the push, so it holds for the notes GetValueWarnings no longer lists one by
    // one. They go to the log with the same text filled in; repeats of a known note returned above
    // and are not logged again.
    if (m_valueNotes.size() > kMostValueWarnings) {
        std::string text = what;
        if (const size_t at = text.find("{}"); at != std::string::npos)
            text.replace(at, 2, value);
        Log()->WriteText(LOG_WARN, "CCellRead::ReadAllCell Value Note! CellName:" + m_readingCell + ", " + text);
    }
}

// Builds at most kMostValueWarnings lines and one closing line. That line counts further notes,
// not occurrences: with two notes beyond the limit it says 2, however often each was met. A note
// met three times gets a count of 3 at its end.
std::vector<std::string> CCellRead::GetValueWarnings() const
{
    std::vector<std::string> texts;
    for (const ValueNote& note : m_valueNotes) {
        // A box of warnings the user can read: the first ones, and how many more there are.
        if (texts.size() == kMostValueWarnings) {
            texts.push_back("另有 " + std::to_string(m_valueNotes.size() - kMostValueWarnings) + " 条同类提示，见日志");
            break;
        }
        std::string what = note.What;
        if (const size_t at = what.find("{}"); at != std::string::npos)
            what.replace(at, 2, note.Value);
        std::string text = "单元 " + note.Cell + "：" + what;
        if (note.Count > 1)
            text += "（共 " + std::to_string(note.Count) + " 处）";
        texts.push_back(std::move(text));
    }
    return texts;
}

std::string CCellRead::ShapeText() const
{
    // The number counts from 1. An index of 0 means that no shape is being read, which is how the
    // field readers know to add no notes.
    return "第 " + std::to_string(m_shapeIndex) + " 个图形（" + KindName(m_shapeKind) + "）";
}

void CCellRead::NoteField(const char* key, const std::string& problem, const std::string& value)
{
    // Key and problem form the shared text, while shape and value fill the "{}". The same wrong
    // member in 500 shapes of a cell therefore becomes one note that names the first shape and
    // counts 500.
    NoteValue(std::string(key) + " " + problem + "：{}", ShapeText() + value);
}

void CCellRead::NoteMissing(const char* key)
{
    // The cell's own members are read with index 0 and are not reported. Inside a shape the key is
    // only collected; NoteMissingFields turns the collection into one note once the shape has been
    // read.
    if (m_shapeIndex == 0)
        return;
    if (!m_shapeMissing.empty())
        m_shapeMissing += "、";
    m_shapeMissing += key;
}

void CCellRead::NoteMissingFields()
{
    // One note per shape for all it lacks: files written by scripts often leave out many members,
    // of every shape alike, and are told once per cell and list of members.
    if (!m_shapeMissing.empty())
        NoteValue("缺少 " + m_shapeMissing + "，已按默认值读入：{}", ShapeText());
    // The list belongs to one shape. If it were kept, the next shape would be reported for members
    // it does have.
    m_shapeMissing.clear();
}

namespace {

const char* RangeText(int range)
{
    // The argument is a Range cast to int in Field, so these numbers must follow the order of that
    // enum. Range::Any does not get here, since it accepts every value.
    switch (range) {
    case 1: return "应大于0";
    case 2: return "不应小于0";
    default: return "应大于0且不大于655.35";
    }
}

}  // namespace

void CCellRead::Field(const JsonValue& object, const char* key, double& field, Range range, bool optional)
{
    // The record's default, remembered so that a note about a wrong kind can name the value that
    // stays in force.
    const double before = field;
    const Take took = TakeDouble(object, key, field);
    if (m_shapeIndex == 0)
        return;
    switch (took) {
    case Take::Taken: {
        // A value outside its range is kept as written and only noted. Repairing it here would
        // change the layout without the user having asked for it.
        const bool usable = range == Range::Any || (range == Range::Positive && field > 0.0) ||
                            (range == Range::NotNegative && field >= 0.0) ||
                            (range == Range::Dose && IsUsableDose(field));
        // A value that is no finite number fails its cell (FindInvalidField), with its own text.
        if (!usable && std::isfinite(field)) {
            NoteField(key, std::string("超出范围(") + RangeText(static_cast<int>(range)) + ")",
                      "为 " + ShortestText(field));
            // A size out of range has now been reported, so ReadSingleCell does not add its "no
            // area" note to the same shape: a circle of radius 0 is mentioned once. A bad Dose
            // says nothing about the area and leaves the mark as it was.
            m_shapeRangeNoted = m_shapeRangeNoted || range != Range::Dose;
        }
        return;
    }
    case Take::Missing:
        if (!optional)
            NoteMissing(key);
        return;
    default:
        // TakeDouble gives no OutOfRange, so only WrongKind arrives here. The member was found in
        // that case, which is why Member can be dereferenced without a test.
        NoteField(key, "类型错误，已读作 " + ShortestText(before), "为 " + ValueText(*Member(object, key)));
        return;
    }
}

namespace {

// The note of a whole-number field that could not be taken; none when it was.
const char* WholeProblem(Take took)
{
    switch (took) {
    case Take::Missing: return "缺失，已读作 ";
    case Take::WrongKind: return "类型错误，已读作 ";
    case Take::OutOfRange: return "超出范围，已读作 ";
    default: return nullptr;
    }
}

}  // namespace

// The shared path of the whole-number fields. Each taker writes only on Taken, so before is also
// the value left in the field when a note is made.
template <typename Whole, typename Taker>
void CCellRead::FieldWhole(const JsonValue& object, const char* key, Whole& field, Taker take)
{
    const Whole before = field;
    const Take took = take(object, key, field);
    // Needs no test of the shape index, as NoteMissing makes it itself. The branch below has to
    // test it, because NoteField would otherwise name a shape that does not exist.
    if (took == Take::Missing)
        NoteMissing(key);
    else if (const char* problem = WholeProblem(took); problem && m_shapeIndex != 0)
        NoteField(key, problem + std::to_string(before), "为 " + ValueText(*Member(object, key)));
}

void CCellRead::Field(const JsonValue& object, const char* key, uint32_t& field)
{
    FieldWhole(object, key, field, TakeUint);
}

void CCellRead::FieldUintAsInt(const JsonValue& object, const char* key, int32_t& field)
{
    FieldWhole(object, key, field, TakeUintAsInt);
}

void CCellRead::Field(const JsonValue& object, const char* key, int32_t& field)
{
    FieldWhole(object, key, field, TakeInt);
}

void CCellRead::Field(const JsonValue& object, const char* key, bool& field, bool optional)
{
    const bool before = field;
    const Take took = TakeBool(object, key, field);
    // An optional member may be absent without a word, but one of the wrong kind is still
    // reported. The same holds for optional doubles.
    if (m_shapeIndex == 0 || took == Take::Taken || (took == Take::Missing && optional))
        return;
    if (took == Take::Missing)
        NoteMissing(key);
    else
        NoteField(key, std::string("类型错误，已读作 ") + (before ? "true" : "false"),
                  "为 " + ValueText(*Member(object, key)));
}

void CCellRead::Field(const JsonValue& object, const char* key, std::string& field)
{
    const Take took = TakeString(object, key, field);
    if (m_shapeIndex == 0 || took == Take::Taken)
        return;
    // On a wrong kind the field is not touched. The note calls it empty because callers pass a
    // string that nothing has filled yet.
    if (took == Take::Missing)
        NoteMissing(key);
    else
        NoteField(key, "类型错误，已读作空", "为 " + ValueText(*Member(object, key)));
}

void CCellRead::FieldPoint(const JsonValue& object, const char* keyX, const char* keyY, STRUCT_POINT2D& point)
{
    Field(object, keyX, point.X);
    Field(object, keyY, point.Y);
}

// Also used for the cell itself, with the shape index at 0 so that no notes arise. It fails only
// for a null entity; members that cannot be read leave their defaults and do not stop the read.
bool CCellRead::ReadEntity(const JsonValue& value, STRUCT_ENTITY* entity)
{
    if (!entity) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadEntity Entity Is nullptr!");
        return false;
    }
    // A handle that is missing or no such number stays 0: the list's read gives it a new one.
    TakeUint(value, "Handle", entity->Handle);
    // The number is read as unsigned and stored in an int32_t, so anything above 2147483647 turns
    // up below 0 in the range test. The note casts it back: 4294967295 is shown as the file has
    // it, not as -1.
    const Take layer = TakeUintAsInt(value, "LayerID", entity->LayerID);
    // A layer the table cannot show is kept as written, or left at 0 when it is no such number,
    // but said.
    if (m_shapeIndex != 0) {
        if (layer == Take::Missing)
            NoteMissing("LayerID");
        else if (layer != Take::Taken)
            NoteField("LayerID", "无效，已读作 0", "为 " + ValueText(*Member(value, "LayerID")));
        else if (entity->LayerID < 0 || entity->LayerID > 63)
            NoteField("LayerID", "超出范围(0-63)", "为 " + std::to_string(static_cast<uint32_t>(entity->LayerID)));
    }
    Field(value, "Dose", entity->Dose, Range::Dose);
    return true;
}

// The kind readers follow one pattern: common members, own members with their ranges, then
// NoteHandle. False means only that the entity was null; bad values end up as notes, or are caught
// by ReadInfo once the record is complete.
bool CCellRead::ReadPoint(const JsonValue& value, STRUCT_POINT2D* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadPoint ReadEntity Failed!");
        return false;
    }
    Field(value, "X", entity->X);
    Field(value, "Y", entity->Y);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadLine(const JsonValue& value, STRUCT_LINE* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadLine ReadEntity Failed!");
        return false;
    }
    FieldPoint(value, "StartPointX", "StartPointY", entity->StartPoint);
    FieldPoint(value, "EndPointX", "EndPointY", entity->EndPoint);
    Field(value, "LineWidth", entity->LineWidth, Range::NotNegative);
    // Read as unsigned because WriteLine writes it that way; the other kinds with a LineType use
    // the signed reader.
    FieldUintAsInt(value, "LineType", entity->LineType);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadRectangle(const JsonValue& value, STRUCT_RECTANGLE* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadRectangle ReadEntity Failed!");
        return false;
    }
    FieldPoint(value, "CenterPointX", "CenterPointY", entity->CenterPoint);
    Field(value, "Width", entity->Width, Range::Positive);
    Field(value, "Height", entity->Height, Range::Positive);
    Field(value, "Angle", entity->Angle);
    Field(value, "IsFill", entity->IsFill);
    Field(value, "LineWidth", entity->LineWidth, Range::NotNegative);
    Field(value, "LineType", entity->LineType);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadPolygonLine(const JsonValue& value, STRUCT_POLYGON_LINE* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadPolygonLine ReadEntity Failed!");
        return false;
    }
    std::string text;
    // A missing PointArray or one of the wrong kind leaves the text empty and so gives no points,
    // which ReadInfo then meets in its HasTooFewPoints test.
    Field(value, "PointArray", text);
    ParsePointArray(text, entity->PointArray);
    Field(value, "LineWidth", entity->LineWidth, Range::NotNegative);
    Field(value, "LineType", entity->LineType);
    // Written only when set: their absence is the file's way of saying "not set".
    Field(value, "IsAbsoluteWidth", entity->IsAbsoluteWidth, true);
    // No range is asked of the extensions, so a negative one is taken without a note.
    Field(value, "BeginExtension", entity->BeginExtension, Range::Any, true);
    Field(value, "EndExtension", entity->EndExtension, Range::Any, true);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadPolygonRegion(const JsonValue& value, STRUCT_POLYGON_REGION* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadPolygonRegion ReadEntity Failed!");
        return false;
    }
    std::string text;
    Field(value, "PointArray", text);
    ParsePointArray(text, entity->PointArray);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadEllipse(const JsonValue& value, STRUCT_ELLIPSE* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadEllipse ReadEntity Failed!");
        return false;
    }
    FieldPoint(value, "CenterPointX", "CenterPointY", entity->CenterPoint);
    Field(value, "Radius1", entity->Radius1, Range::Positive);
    Field(value, "Radius2", entity->Radius2, Range::Positive);
    Field(value, "Angle", entity->Angle);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadCircle(const JsonValue& value, STRUCT_CIRCLE* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadCircle ReadEntity Failed!");
        return false;
    }
    FieldPoint(value, "CenterPointX", "CenterPointY", entity->CenterPoint);
    Field(value, "Radius", entity->Radius, Range::Positive);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadTorus(const JsonValue& value, STRUCT_TORUS* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadTorus ReadEntity Failed!");
        return false;
    }
    FieldPoint(value, "CenterPointX", "CenterPointY", entity->CenterPoint);
    // An inner radius of 0 is accepted without a note, whereas the outer one has to be above 0.
    Field(value, "InsideRadius", entity->InsideRadius, Range::NotNegative);
    Field(value, "OutsideRadius", entity->OutsideRadius, Range::Positive);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadArc(const JsonValue& value, STRUCT_ARC* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadArc ReadEntity Failed!");
        return false;
    }
    FieldPoint(value, "CenterPointX", "CenterPointY", entity->CenterPoint);
    Field(value, "Radius", entity->Radius, Range::Positive);
    Field(value, "StartAngle", entity->StartAngle);
    Field(value, "EndAngle", entity->EndAngle);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadTorusArc(const JsonValue& value, STRUCT_TORUS_ARC* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadTorusArc ReadEntity Failed!");
        return false;
    }
    FieldPoint(value, "CenterPointX", "CenterPointY", entity->CenterPoint);
    Field(value, "InsideRadius", entity->InsideRadius, Range::NotNegative);
    Field(value, "OutsideRadius", entity->OutsideRadius, Range::Positive);
    Field(value, "StartAngle", entity->StartAngle);
    Field(value, "EndAngle", entity->EndAngle);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadInstance(const JsonValue& value, STRUCT_INSTANCE* entity)
{
    if (!ReadEntity(value, entity)) {
        Log()->Write(LOG_ERROR, "CCellWrite::ReadInstance ReadEntity Failed!");
        return false;
    }
    Field(value, "InstanceName", entity->InstanceName);
    Field(value, "CellHandle", entity->CellHandle);
    Field(value, "IsMirror", entity->IsMirror);
    Field(value, "Angle", entity->Angle);
    Field(value, "Scale", entity->Scale);
    FieldPoint(value, "DesPointX", "DesPointY", entity->DesPoint);
    FieldPoint(value, "DirColX", "DirColY", entity->DirCol);
    FieldPoint(value, "DirRowX", "DirRowY", entity->DirRow);
    // Counts beyond the bound would make ungrouping and drawing run without end.
    for (auto [key, field] : {std::pair{"ColumnCount", &entity->ColumnCount}, {"RowCount", &entity->RowCount}}) {
        // Read into a copy: a count outside the bound must not replace the default in the record.
        // When the member is missing or of the wrong kind, the copy still holds that default and
        // Field has already noted the problem.
        int32_t count = *field;
        Field(value, key, count);
        if (!IsArrayCount(count)) {
            Log()->Write(LOG_ERROR, "CCellRead::ReadInstance %s Out Of Range! EntityHandle:%u, Count:%d", key,
                         entity->Handle, count);
            // The first letter of the key picks the word for columns or rows; the two keys begin
            // with C and R.
            NoteValue(std::string(*key == 'C' ? "列数" : "行数") + " {} 超出范围，已读作 " + std::to_string(*field),
                      std::to_string(count));
            continue;
        }
        *field = count;
    }
    Field(value, "IntervalX", entity->IntervalX);
    Field(value, "IntervalY", entity->IntervalY);
    FieldUintAsInt(value, "ShowFlag", entity->ShowFlag);
    NoteHandle(entity->Handle);
    return true;
}

bool CCellRead::ReadInfo(const JsonValue& item, STRUCT_CELL& cell)
{
    if (!item.IsObject()) {
        Log()->Write(LOG_ERROR, "CCellRead::ReadInfo Item Is Not Object!");
        return false;
    }
    // Stays 0 when the member is missing, is no number or does not fit, so such an item falls into
    // the same branch as an unknown kind.
    uint32_t type = 0;
    TakeUint(item, "EntityType", type);
    // Set before anything of the shape is read, because from here on notes and failure texts name
    // the shape by this number. Each way out of this method must put it back to 0, or the next
    // cell's own members would be noted as a shape's.
    m_shapeIndex = cell.EntityList.size() + 1;
    m_shapeKind = static_cast<int32_t>(type);
    m_shapeRangeNoted = false;
    if (type < ENTITY_POINT || type > ENTITY_INSTANCE) {
        const JsonValue* written = Member(item, "EntityType");
        // Only prepares the text, showing the value as the file has it and not the 0 it was read
        // as. The switch below then returns false through its default case, and ReadCells passes
        // the text on as the reason.
        m_strInvalid = "单元 " + m_readingCell + "：" + ShapeText() + "的 EntityType " +
                       (written ? "为 " + ValueText(*written) + "，无此类图形" : std::string("缺失"));
    }
    auto read = [&](auto record, auto reader) {
        // The raw pointer is taken before the record moves into the cell. Moving the unique_ptr
        // leaves the object where it is, so the pointer stays good while the record is in the
        // list.
        auto* raw = record.get();
        cell.EntityList.push_back(std::move(record));
        // The notes of a shape name it; the cell's own members have none.
        m_shapeMissing.clear();
        const bool read = (this->*reader)(item, raw);
        NoteMissingFields();
        m_shapeIndex = 0;
        if (!read)
            return false;
        // A polygon or polyline too short to draw or expose is left out, counted for the load's
        // warning, and the rest of the file is read (files written before such shapes were
        // refused may hold them).
        if (HasTooFewPoints(*raw)) {
            Log()->Write(LOG_WARN, "CCellRead::ReadInfo Too Few Points! CellHandle:%u, EntityHandle:%u", cell.Handle,
                         raw->Handle);
            // The record is destroyed here, so raw must not be used any more; the log line that
            // needs its handle comes first. True is returned because leaving out one shape does
            // not fail the cell.
            cell.EntityList.pop_back();
            ++m_shortShapes;
            return true;
        }
        // A value the layout cannot hold is refused here, as where it is typed.
        if (const char* field = FindInvalidField(*raw)) {
            Log()->Write(LOG_ERROR, "CCellRead::ReadInfo Value Out Of Range! EntityHandle:%u, Field:%s", raw->Handle,
                         field);
            // The index was cleared above and is set once more for ShapeText. The record is
            // already the last in the list, so size() gives the same number that size() + 1 gave
            // before it was added.
            m_shapeIndex = cell.EntityList.size();
            m_strInvalid = "单元 " + m_readingCell + "：" + ShapeText() + "的 " + field + " 超出可用范围";
            m_shapeIndex = 0;
            return false;
        }
        return true;
    };
    switch (type) {
    case ENTITY_POINT: return read(std::make_unique<STRUCT_POINT2D>(), &CCellRead::ReadPoint);
    case ENTITY_LINE: return read(std::make_unique<STRUCT_LINE>(), &CCellRead::ReadLine);
    case ENTITY_RECTANGLE: return read(std::make_unique<STRUCT_RECTANGLE>(), &CCellRead::ReadRectangle);
    case ENTITY_POLYGON_LINE: return read(std::make_unique<STRUCT_POLYGON_LINE>(), &CCellRead::ReadPolygonLine);
    case ENTITY_POLYGON_REGION:
        return read(std::make_unique<STRUCT_POLYGON_REGION>(), &CCellRead::ReadPolygonRegion);
    case ENTITY_ELLIPSE: return read(std::make_unique<STRUCT_ELLIPSE>(), &CCellRead::ReadEllipse);
    case ENTITY_CIRCLE: return read(std::make_unique<STRUCT_CIRCLE>(), &CCellRead::ReadCircle);
    case ENTITY_TORUS: return read(std::make_unique<STRUCT_TORUS>(), &CCellRead::ReadTorus);
    case ENTITY_ARC: return read(std::make_unique<STRUCT_ARC>(), &CCellRead::ReadArc);
    case ENTITY_TORUS_ARC: return read(std::make_unique<STRUCT_TORUS_ARC>(), &CCellRead::ReadTorusArc);
    case ENTITY_INSTANCE: return read(std::make_unique<STRUCT_INSTANCE>(), &CCellRead::ReadInstance);
    default: m_shapeIndex = 0; return false;
    }
}

std::unique_ptr<STRUCT_CELL> CCellRead::ReadSingleCell(const JsonValue& value)
{
    // Owned here until it is returned; on a null return the cell goes away with the shapes read so
    // far.
    auto cell = std::make_unique<STRUCT_CELL>();
    ReadUintAsInt(value, "EntityType", cell->EntityType);
    ReadEntity(value, cell.get());
    ReadString(value, "CellName", cell->CellName);
    // Must be set before the shapes are read, since notes are filed under this name and failure
    // texts quote it.
    m_readingCell = cell->CellName;
    ReadBool(value, "IsGroup", cell->IsGroup);
    ReadUintAsInt(value, "ShowFlag", cell->ShowFlag);
    ReadUintAsInt(value, "InstanceCount", cell->InstanceCount);
    // A missing EntityType leaves the record's own default in place, so this refuses a cell whose
    // written kind is a different one.
    if (cell->EntityType != ENTITY_CELL) {
        Log()->Write(LOG_ERROR, "CCellRead::ReadSingleCell Cell EntityType Error!");
        return nullptr;
    }
    NoteHandle(cell->Handle);
    const JsonValue* list = Member(value, "EntityList");
    if (!list || !list->IsArray()) {
        // Read as empty, but said: a damaged file must not lose a cell's shapes in silence.
        Log()->Write(LOG_WARN, "CCellRead::ReadSingleCell Not Find 'EntityList'! CellHandle:%u, CellName:%s",
                     cell->Handle, cell->CellName.c_str());
        m_cellsWithoutList.push_back(cell->CellName);
        return cell;
    }
    cell->EntityList.reserve(list->Size());
    for (const auto& item : list->GetArray()) {
        // Tells whether ReadInfo kept the shape. One left out for too few points does not change
        // the size, and back() would then be the shape before it, or nothing at all in an empty
        // list.
        const size_t before = cell->EntityList.size();
        if (!ReadInfo(item, *cell)) {
            Log()->Write(LOG_ERROR, "CCellRead::ReadSingleCell ReadInfo Error!");
            return nullptr;
        }
        // Kept as other tools wrote them, but said (once: a size out of range said it).
        if (cell->EntityList.size() > before && !m_shapeRangeNoted && HasNoArea(*cell->EntityList.back()))
            NoteValue("图形无面积", "");
    }
    return cell;
}

// Reads what SaveCellInfoToString wrote. A single cell gets the checks of its shapes only:
// repeated handles, names and references are questions about a list and are dealt with in
// ReadCells.
std::unique_ptr<STRUCT_CELL> CCellRead::LoadCellInfoFromString(const std::string& text)
{
    JsonDocument document;
    if (ParseJsonText(document, text.data(), text.size()).IsError()) {
        Log()->Write(LOG_ERROR, "CCellRead::LoadCellInfoFromString JSON Parse Failed! Json:%s", text.c_str());
        return nullptr;
    }
    const JsonValue* cellValue = Member(document, "Cell");
    if (!cellValue || !cellValue->IsObject()) {
        Log()->Write(LOG_ERROR, "CCellRead::LoadCellInfoFromString Not Find 'Cell'!");
        return nullptr;
    }
    auto cell = ReadSingleCell(*cellValue);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CCellRead::LoadCellInfoFromString ReadSingleCell Failed! Json:%s", text.c_str());
        return nullptr;
    }
    return cell;
}

bool CCellRead::ReadAllCell(const JsonValue& root, std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    return ReadCells(root, std::nullopt, nullptr, cells);
}

// Also hands out the name of the cell with the given handle. When no cell has it, name keeps what
// the caller put in.
bool CCellRead::ReadAllCell(const JsonValue& root, uint32_t cellHandle, std::string& name,
                            std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    return ReadCells(root, cellHandle, &name, cells);
}

bool CCellRead::ReadCells(const JsonValue& root, std::optional<uint32_t> cellHandle, std::string* name,
                          std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    const JsonValue* list = Member(root, "CellList");
    m_strFailure.clear();
    m_renamedCells.clear();
    if (!list || !list->IsArray()) {
        Log()->Write(LOG_ERROR, "CCellRead::ReadAllCell Not Find 'CellList'!");
        m_strFailure = "缺少单元列表";
        return false;
    }
    // The vector may already hold cells. The later steps work from this index on, and a refusal
    // cuts the list back to it, so earlier cells are neither checked nor lost.
    const size_t first = cells.size();
    for (const auto& element : list->GetArray()) {
        // Cleared for each cell, so that a failure is explained by this cell's own text, or else
        // by its number in the list.
        m_strInvalid.clear();
        std::unique_ptr<STRUCT_CELL> cell = element.IsObject() ? ReadSingleCell(element) : nullptr;
        if (!cell) {
            Log()->Write(LOG_ERROR, "CCellRead::ReadAllCell ReadSingleCell Failed!");
            m_strFailure = m_strInvalid.empty() ? "第" + std::to_string(cells.size() - first + 1) + "个单元无法读取"
                                                : m_strInvalid;
            return false;
        }
        if (name && cellHandle && cell->Handle == *cellHandle)
            *name = cell->CellName;
        cells.push_back(std::move(cell));
    }
    // Shared by the refusals that judge the list as a whole. Cells added by this call are
    // destroyed, and so is the name found, as it would refer to a cell that is no longer there.
    auto refuse = [&](std::string failure) {
        m_strFailure = std::move(failure);
        cells.resize(first);
        if (name)
            name->clear();
        return false;
    };
    // Handles beyond the counter's range would exhaust it for every document of the process.
    if (m_uiMaxHandle > CEntityHandleCounter::kMaxHandle) {
        Log()->Write(LOG_ERROR, "CCellRead::ReadAllCell Handle Out Of Range! Handle:%u, Limit:%u", m_uiMaxHandle,
                     CEntityHandleCounter::kMaxHandle);
        return refuse("句柄超出范围：" + std::to_string(m_uiMaxHandle));
    }
    // Comes after the limit test, because new numbers are counted on from the highest handle. Only
    // shapes are renumbered; the cells' own handles stay, since references point to them.
    RenumberRepeatedHandles(cells, first);
    // References find their cell by handle: a list that holds a cell handle twice cannot say
    // which cell is meant, and is refused whole.
    std::unordered_set<uint32_t> handles;
    for (size_t i = first; i < cells.size(); ++i) {
        if (!handles.insert(cells[i]->Handle).second) {
            Log()->Write(LOG_ERROR, "CCellRead::ReadAllCell Duplicate CellHandle! CellHandle:%u", cells[i]->Handle);
            return refuse("单元句柄重复：" + std::to_string(cells[i]->Handle));
        }
    }
    // Needs unique cell handles, as it finds references through them, and has to come before
    // CheckReferences, which compares the names of references with the names of cells after
    // renaming.
    RenameDuplicateCells(cells, first);
    if (std::string why; !CheckReferences(cells, first, m_bMarkRead, why))
        return refuse(why.empty() ? "单元引用无效" : "单元引用无效：" + why);
    // With m_bMarkRead set, references to cells outside the list have been kept by
    // CheckReferences, and references that form a cycle stay in as well.
    if (!m_bMarkRead)
        DropCyclicReferences(cells, first);
    return true;
}

void CCellRead::RenumberRepeatedHandles(std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first)
{
    // Edits find a shape by its handle in its cell: of two shapes that share one, an edit of the
    // second moved the first. Shapes of handle 0 or repeated in their cell are counted first,
    // then numbered above every handle read.
    std::vector<std::pair<STRUCT_CELL*, std::vector<STRUCT_ENTITY*>>> renumbered;
    uint64_t count = 0;
    // Emptied for each cell: a handle has to be unique only among the shapes of one cell, and the
    // same number in two cells is left alone.
    std::unordered_set<uint32_t> seen;
    for (size_t i = first; i < cells.size(); ++i) {
        STRUCT_CELL& cell = *cells[i];
        std::vector<STRUCT_ENTITY*> records;
        seen.clear();
        // The first shape with a handle keeps it, later ones are collected. For the handles 5, 0,
        // 5, 7 these are the second and the third; with 7 as the highest handle read they become 8
        // and 9.
        for (auto& entity : cell.EntityList)
            if (entity->Handle == 0 || !seen.insert(entity->Handle).second)
                records.push_back(entity.get());
        if (records.empty())
            continue;
        count += records.size();
        renumbered.emplace_back(&cell, std::move(records));
    }
    if (renumbered.empty())
        return;
    // Too few left above: the whole list is numbered anew on open, which leaves none repeated.
    const bool room = count <= CEntityHandleCounter::kMaxHandle - std::min(m_uiMaxHandle, CEntityHandleCounter::kMaxHandle);
    // Logs and notes are made in either case. New numbers are given only when there is room for
    // all of them, so the list is never left half renumbered.
    for (auto& [cell, records] : renumbered) {
        Log()->Write(LOG_WARN, "CCellRead::ReadAllCell Handles Renumbered! CellHandle:%u, CellName:%s, Count:%zu",
                     cell->Handle, cell->CellName.c_str(), records.size());
        // It still holds the last cell read, and the note has to be filed under this one.
        m_readingCell = cell->CellName;
        NoteValue("{} 个图形的句柄重复或缺失，已重新编号", std::to_string(records.size()));
        if (!room)
            continue;
        for (STRUCT_ENTITY* record : records)
            record->Handle = ++m_uiMaxHandle;
    }
    if (!room)
        m_uiMaxHandle = CEntityHandleCounter::kMaxHandle;
}

void CCellRead::RenameDuplicateCells(std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first)
{
    // Older versions saved two cells of one name (an imported layout that held one twice); undo
    // and rename need names to be unique, so the later ones take a free name.
    std::unordered_set<std::string> taken;
    bool twice = false;
    // The insert stands before "|| twice" on purpose: the other way round, evaluation would stop
    // at the first repeat and the names after it would be missing from taken.
    for (size_t i = first; i < cells.size(); ++i)
        twice = !taken.insert(cells[i]->CellName).second || twice;
    if (!twice)
        return;
    std::unordered_set<std::string> seen;
    std::unordered_map<uint32_t, std::pair<std::string, std::string>> renamed;  // by cell handle
    for (size_t i = first; i < cells.size(); ++i) {
        STRUCT_CELL& cell = *cells[i];
        if (seen.insert(cell.CellName).second)
            continue;
        std::string fresh;
        // A free name must differ from the names of the whole list, later cells included, and from
        // those already given out. For A, A and A_2 the second A finds A_2 taken and becomes A_3.
        for (uint64_t n = 2;; ++n) {
            fresh = cell.CellName + "_" + std::to_string(n);
            if (taken.insert(fresh).second)
                break;
        }
        Log()->Write(LOG_WARN, "CCellRead::ReadAllCell Duplicate CellName Renamed! CellHandle:%u, CellName:%s, NewName:%s",
                     cell.Handle, cell.CellName.c_str(), fresh.c_str());
        m_renamedCells.emplace_back(cell.CellName, fresh);
        renamed.emplace(cell.Handle, std::make_pair(cell.CellName, fresh));
        seen.insert(fresh);
        cell.CellName = fresh;
    }
    // The references to a renamed cell follow it by handle.
    for (size_t i = first; i < cells.size(); ++i) {
        for (auto& entity : cells[i]->EntityList) {
            if (entity->EntityType != ENTITY_INSTANCE)
                continue;
            // Only a reference that carries the old name is renamed. One that names something else
            // keeps its text, so CheckReferences still sees that it does not match.
            auto& instance = static_cast<STRUCT_INSTANCE&>(*entity);
            const auto it = renamed.find(instance.CellHandle);
            if (it != renamed.end() && ReferenceNamesCell(instance.InstanceName, it->second.first))
                instance.InstanceName = ReferenceNameFor(instance.InstanceName, it->second.first, it->second.second);
        }
    }
}


bool CCellRead::CheckReferences(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first,
                                bool missingKept, std::string& why)
{
    // The reference as the user finds it: its cell and its place there.
    auto named = [](const STRUCT_CELL& cell, const STRUCT_ENTITY& entity) {
        // A search through the list, run only when a reference is refused, so it adds nothing to
        // the reading of a good file. The number counts from 1, as in ShapeText.
        const auto at = std::find_if(cell.EntityList.begin(), cell.EntityList.end(),
                                     [&](const auto& e) { return e.get() == &entity; });
        return "单元 " + cell.CellName + " 第 " + std::to_string(at - cell.EntityList.begin() + 1) + " 个图形（引用）";
    };
    std::unordered_map<uint32_t, const STRUCT_CELL*> byHandle;
    byHandle.reserve(cells.size() - first);
    for (size_t i = first; i < cells.size(); ++i)
        byHandle.emplace(cells[i]->Handle, cells[i].get());
    for (size_t i = first; i < cells.size(); ++i) {
        for (const auto& entity : cells[i]->EntityList) {
            if (entity->EntityType != ENTITY_INSTANCE)
                continue;
            const auto& instance = static_cast<const STRUCT_INSTANCE&>(*entity);
            // Handle 0 counts as "no cell" even when the list has a cell whose handle is 0.
            const auto target = instance.CellHandle != 0 ? byHandle.find(instance.CellHandle) : byHandle.end();
            if (target == byHandle.end()) {
                Log()->Write(LOG_ERROR,
                             "CCellRead::ReadAllCell Not Find InstanceCell! CellHandle:%u, EntityHandle:%u, "
                             "InstanceCellHandle:%u",
                             cells[i]->Handle, instance.Handle, instance.CellHandle);
                // There is no cell to compare names with, so the reference is skipped here and
                // left in the list.
                if (missingKept)
                    continue;
                why = named(*cells[i], instance) + "的 CellHandle " + std::to_string(instance.CellHandle) +
                      " 不是文件中的单元";
                return false;
            }
            // Refused whatever missingKept says: handle and name would mean two different cells,
            // and nothing in the file tells which one was intended.
            if (!ReferenceNamesCell(instance.InstanceName, target->second->CellName)) {
                Log()->Write(LOG_ERROR,
                             "CCellRead::ReadAllCell InstanceName Differs From Cell! CellHandle:%u, EntityHandle:%u, "
                             "InstanceName:%s, InstanceCellName:%s",
                             cells[i]->Handle, instance.Handle, instance.InstanceName.c_str(),
                             target->second->CellName.c_str());
                why = named(*cells[i], instance) + "的 InstanceName " + instance.InstanceName + " 与单元名 " +
                      target->second->CellName + " 不符";
                return false;
            }
        }
    }
    return true;
}

void CCellRead::DropCyclicReferences(std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first)
{
    std::unordered_map<uint32_t, size_t> byHandle;
    // Handle 0 names no cell.
    for (size_t i = first; i < cells.size(); ++i) {
        if (cells[i]->Handle != 0)
            byHandle.emplace(cells[i]->Handle, i);
    }
    // Gives the position of the referenced cell in the vector, or nothing for other kinds and for
    // handles that are not in the list. HasReferenceCycle uses the same lambda, so both agree on
    // what an edge is.
    auto targetOf = [&](const STRUCT_ENTITY& entity) -> std::optional<size_t> {
        if (entity.EntityType != ENTITY_INSTANCE)
            return std::nullopt;
        const auto it = byHandle.find(static_cast<const STRUCT_INSTANCE&>(entity).CellHandle);
        return it == byHandle.end() ? std::nullopt : std::optional<size_t>(it->second);
    };
    // A file written by this program holds no cycle: one walk over all references says so, in
    // time linear in the file. Only a file that holds one is taken apart reference by reference.
    if (!HasReferenceCycle(cells, first, targetOf))
        return;
    // Indexed like cells, so the entries below first stay empty. It holds only references already
    // accepted.
    std::vector<std::vector<size_t>> edges(cells.size());
    // One visited mark per cell for the whole read: a mark is current when it equals the pass.
    std::vector<uint32_t> seen(cells.size(), 0);
    uint32_t pass = 0;
    std::vector<size_t> stack;
    // Whether a path of accepted references leads from one cell to the other. The goal is tested
    // before the visited mark, and a cell that refers to itself is found at once. The marks keep
    // each cell to one visit per search, where doubled references could otherwise give 2^n paths.
    auto reaches = [&](size_t from, size_t to) {
        ++pass;
        stack.assign(1, from);
        while (!stack.empty()) {
            const size_t at = stack.back();
            stack.pop_back();
            if (at == to)
                return true;
            if (seen[at] == pass)
                continue;
            seen[at] = pass;
            for (size_t next : edges[at])
                stack.push_back(next);
        }
        return false;
    };
    for (size_t i = first; i < cells.size(); ++i) {
        auto& list = cells[i]->EntityList;
        for (auto it = list.begin(); it != list.end();) {
            const std::optional<size_t> target = targetOf(**it);
            if (!target) {
                ++it;
                continue;
            }
            // A reference is accepted only if its target cannot already reach this cell, so the
            // accepted ones never hold a cycle. For A to B and B to A, the first is kept and the
            // second, which would close the loop, is dropped; list order decides.
            if (reaches(*target, i)) {
                const auto& instance = static_cast<const STRUCT_INSTANCE&>(**it);
                Log()->Write(LOG_ERROR,
                             "CCellRead::ReadAllCell Reference Closes A Cycle! CellHandle:%u, EntityHandle:%u, "
                             "InstanceCellHandle:%u",
                             cells[i]->Handle, instance.Handle, instance.CellHandle);
                // Destroys the reference, so the log line that reads it has to stand above. The
                // cell and its other shapes remain.
                it = list.erase(it);
                continue;
            }
            edges[i].push_back(*target);
            ++it;
        }
    }
}

// True as soon as one cycle is found, without saying where. A finished cell is not entered again,
// so each entity is looked at once at most and the cost grows with the file, not with the number
// of paths.
template <typename TargetOf>
bool CCellRead::HasReferenceCycle(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, size_t first,
                                  const TargetOf& targetOf)
{
    // Depth-first over every cell, without recursion: 0 not met, 1 on the path, 2 done.
    std::vector<uint8_t> state(cells.size(), 0);
    struct Frame {
        size_t cell;
        size_t next;  // the entity to look at next
    };
    std::vector<Frame> path;
    for (size_t root = first; root < cells.size(); ++root) {
        if (state[root] != 0)
            continue;
        state[root] = 1;
        path.push_back({root, 0});
        while (!path.empty()) {
            // A reference into path, which the push_back below may reallocate. It must not be used
            // after that push.
            Frame& frame = path.back();
            const auto& list = cells[frame.cell]->EntityList;
            if (frame.next == list.size()) {
                // Everything below this cell has been followed without meeting the path, so later
                // references to it can be skipped.
                state[frame.cell] = 2;
                path.pop_back();
                continue;
            }
            // Advanced before the target is entered, so that the walk goes on with the following
            // entity when it comes back to this cell.
            const std::optional<size_t> target = targetOf(*list[frame.next++]);
            if (!target || state[*target] == 2)
                continue;
            // A target in state 1 is still on the path from the root, so this reference leads back
            // to a cell above it, or to the cell itself.
            if (state[*target] == 1)
                return true;
            state[*target] = 1;
            path.push_back({*target, 0});
        }
    }
    return false;
}

}  // namespace Travine
