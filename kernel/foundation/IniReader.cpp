/*
 * Answers a lookup by loading the whole file into a CDataBuffer, finding the key's positions in
 * the raw text, copying the value out and converting it. The typed readers go through
 * IniReadValueText, which joins IniLoadFile and IniReadValueFromText; the latter relies on
 * IniFindKey. The search works on offsets into text that need not be zero-terminated, whereas
 * trimming and number parsing work on the zero-terminated copy. A failed load or search is passed
 * up as false to the typed readers, which then fall back to the default.
 */
#include "foundation/IniReader.h"

#include "foundation/DataBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cstring>
#include <limits>
#include <vector>

namespace Travine {
namespace {

bool IsLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// Whitespace as the classic locale's stream extraction skips it.
bool IsStreamBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Compares text[start, end), trimmed of blanks, with wanted. Texts that do not fit the 260-byte
// compare buffer never match.
bool TrimmedEquals(const char* text, uint32_t start, uint32_t end, const char* wanted)
{
    while (start < end && text[start] == ' ')
        ++start;
    while (end > start && text[end - 1] == ' ')
        --end;
    const size_t length = end - start;
    if (length > INI_NAME_BUFFER - 1)
        return false;
    const size_t wantedLength = std::strlen(wanted);
    return wantedLength == length && std::memcmp(text + start, wanted, length) == 0;
}

uint32_t FindChar(const char* text, uint32_t from, uint32_t size, char c)
{
    for (uint32_t i = from; i < size; ++i)
        if (text[i] == c)
            return i;
    return INI_NO_POS;
}

}  // namespace

void IniTrimSpaces(char* text)
{
    if (!text)
        return;
    size_t length = std::strlen(text);
    size_t start = 0;
    while (start < length && text[start] == ' ')
        ++start;
    while (length > start && text[length - 1] == ' ')
        --length;
    // The ranges can overlap, hence memmove. For an all-blank text start meets length, so no bytes
    // are moved and the terminator lands at the front.
    if (start > 0)
        std::memmove(text, text + start, length - start);
    text[length - start] = '\0';
}

bool IniLoadFile(const char* path, CDataBuffer& buffer)
{
    if (!path)
        return false;
    // Non-blocking so that a FIFO or device named like System.ini cannot hang the start-up.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // Checking the open descriptor, not the path, ensures that the tested file is the one read.
    // The size limit also makes the 32-bit cast below lossless.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0
        || static_cast<uint64_t>(st.st_size) > INI_MAX_FILE_SIZE) {
        ::close(fd);
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    if (!buffer.Reserve(size, CDataBuffer::KIND_BYTE)) {
        ::close(fd);
        return false;
    }
    uint32_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer.GetData() + done, size - done);
        // An interrupted read is retried. Another error or an early end stops the loop, and the
        // bytes read so far are kept as the text.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    // Lowers the count after a short read. When done equals size, Reserve has already set the
    // count, so it is right whatever SetSize returns.
    buffer.SetSize(done, CDataBuffer::KIND_BYTE);
    return true;
}

// In "[A]\nx=1\n[B]\nx=2", looking up x in B rejects A, resumes at its ']' (2) and finds '[' at 8.
// The name starts at 9 and the body at 12, so the key is [12, 13) and the value [14, 15). End
// positions are exclusive.
bool IniFindKey(const char* text, uint32_t size, const char* section, const char* key, IniKeyPos& pos)
{
    pos = IniKeyPos{};
    if (!text || !section || !key)
        return false;
    uint32_t scan = 0;
    for (;;) {
        const uint32_t open = FindChar(text, scan, size, '[');
        if (open == INI_NO_POS)
            return false;
        const uint32_t nameStart = open + 1;
        const uint32_t close = FindChar(text, nameStart, size, ']');
        const uint32_t nameEnd = close == INI_NO_POS ? size : close;
        if (!TrimmedEquals(text, nameStart, nameEnd, section)) {
            if (close == INI_NO_POS)
                return false;
            // Resuming at the ']' means that a '[' inside the rejected name starts no candidate of
            // its own: "[a[b]" is tried once, as "a[b".
            scan = close;
            continue;
        }
        if (close == INI_NO_POS)
            return false;  // an unclosed header has no body

        uint32_t p = close + 1;
        while (p < size && (text[p] == '\n' || text[p] == '\r' || text[p] == ' '))
            ++p;
        pos.sectionName = nameStart;
        pos.sectionBody = p;

        bool sectionEnded = false;
        while (p < size) {
            const uint32_t lineStart = p;
            uint32_t lineEnd = lineStart;
            while (lineEnd < size && !IsLineEnd(text[lineEnd]))
                ++lineEnd;
            p = lineEnd + 1;
            if (lineEnd == lineStart)
                continue;
            const char first = text[lineStart];
            // Only a '[' directly behind a break ends the section. In "[A] [B]" the second '['
            // follows a blank, so it is read as part of A's first line.
            const bool afterBreak = lineStart > 0 && IsLineEnd(text[lineStart - 1]);
            if (first == '[' && afterBreak) {
                scan = lineStart;
                sectionEnded = true;
                break;
            }
            if (first == ';')
                continue;
            // For "a=b=c" the key "a" gives "b=c" and the key "a=b" gives "c", since each '=' is
            // tried in turn.
            for (uint32_t eq = lineStart + 1; eq < lineEnd; ++eq) {
                if (text[eq] != '=')
                    continue;
                if (TrimmedEquals(text, lineStart, eq, key)) {
                    pos.keyStart = lineStart;
                    pos.keyEnd = eq;
                    pos.valueStart = eq + 1;
                    pos.valueEnd = lineEnd;
                    return true;
                }
            }
        }
        // The section ran to the end of the text, so nothing is left to scan. Its name and body
        // positions stay set although the key is missing.
        if (!sectionEnded)
            return false;
        pos.sectionName = pos.sectionBody = INI_NO_POS;
    }
}

bool IniReadValueFromText(const char* text, uint32_t size, const char* section, const char* key,
                          char* dest, uint32_t destSize)
{
    if (!dest || destSize == 0)
        return false;
    IniKeyPos pos;
    if (!IniFindKey(text, size, section, key, pos))
        return false;
    uint32_t length = pos.valueEnd - pos.valueStart;
    // The cut comes before the trim, so leading blanks use up room: "  701" with destSize 4 is
    // copied as "  7" and ends as "7".
    if (length > destSize - 1)
        length = destSize - 1;
    std::memcpy(dest, text + pos.valueStart, length);
    dest[length] = '\0';
    IniTrimSpaces(dest);
    return true;
}

bool IniReadValueText(const char* section, const char* key, char* dest, uint32_t destSize, const char* path)
{
    if (!section || !key || !dest || destSize == 0 || !path)
        return false;
    CDataBuffer buffer;
    if (!IniLoadFile(path, buffer))
        return false;
    return IniReadValueFromText(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize(), section,
                                key, dest, destSize);
}

bool IniParseInt(const char* text, int32_t& value)
{
    if (!text)
        return false;
    const char* p = text;
    while (IsStreamBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!IsDigit(*p))
        return false;
    // Accumulate in 64 bits and stop growing once past the 32-bit range.
    int64_t magnitude = 0;
    // The cap is 2147483648, the magnitude of INT32_MIN, so that value is still exact. Growth
    // stops once the cap is passed: "99999999999" stays at 9999999999 after ten digits and becomes
    // INT32_MAX.
    const int64_t cap = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    for (; IsDigit(*p); ++p) {
        if (magnitude <= cap)
            magnitude = magnitude * 10 + (*p - '0');
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<int32_t>::max())
        value = std::numeric_limits<int32_t>::max();
    else if (signedValue < std::numeric_limits<int32_t>::min())
        value = std::numeric_limits<int32_t>::min();
    else
        value = static_cast<int32_t>(signedValue);
    return true;
}

bool IniParseDouble(const char* text, double& value)
{
    if (!text)
        return false;
    const char* p = text;
    while (IsStreamBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Only decimal digits and a point start a number: no "inf", "nan" or hexadecimal forms.
    if (!IsDigit(*p) && !(*p == '.' && IsDigit(p[1])))
        return false;
    const char* end = p + std::strlen(p);
    double parsed = 0.0;
    // from_chars ignores the locale but takes neither leading whitespace nor a '+', which is why
    // both are handled above. It stops at the first character that does not fit, so a remark
    // behind the number is ignored.
    const auto result = std::from_chars(p, end, parsed, std::chars_format::general);
    if (result.ec == std::errc::invalid_argument)
        return false;
    if (result.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from the decimal magnitude of the text.
        int64_t magnitude = 0;
        bool seenDigit = false;
        const char* q = p;
        int64_t intDigits = 0;
        for (; IsDigit(*q); ++q) {
            if (*q != '0' || seenDigit) {
                seenDigit = true;
                ++intDigits;
            }
        }
        // The magnitude is the count of integer digits without leading zeros, or else minus the
        // zeros right behind the point. "1e400" gives 1 + 400 and so DBL_MAX; "0.001e-400" gives
        // -2 - 400 and so 0. Only the sign of the sum matters.
        if (seenDigit) {
            magnitude = intDigits;
        } else if (*q == '.') {
            const char* f = q + 1;
            int64_t zeros = 0;
            while (*f == '0') {
                ++zeros;
                ++f;
            }
            magnitude = -zeros;
        }
        if (*q == '.')
            for (++q; IsDigit(*q); ++q) {
            }
        int64_t exponent = 0;
        if (*q == 'e' || *q == 'E') {
            ++q;
            bool expNegative = false;
            if (*q == '+' || *q == '-') {
                expNegative = *q == '-';
                ++q;
            }
            // The exponent stops growing at six digits, so a long run of digits cannot overflow
            // it.
            for (; IsDigit(*q); ++q)
                if (exponent < 100000)
                    exponent = exponent * 10 + (*q - '0');
            if (expNegative)
                exponent = -exponent;
        }
        parsed = magnitude + exponent > 0 ? DBL_MAX : 0.0;
    }
    value = negative ? -parsed : parsed;
    return true;
}

int32_t IniReadInt(const char* section, const char* key, int32_t def, const char* path)
{
    char text[INI_NUMBER_BUFFER] = {};
    if (!IniReadValueText(section, key, text, sizeof(text), path))
        return def;
    int32_t value = def;
    return IniParseInt(text, value) ? value : def;
}

double IniReadDouble(const char* section, const char* key, double def, const char* path)
{
    char text[INI_NUMBER_BUFFER] = {};
    if (!IniReadValueText(section, key, text, sizeof(text), path))
        return def;
    double value = def;
    return IniParseDouble(text, value) ? value : def;
}

std::string IniReadString(const char* section, const char* key, const char* def, const char* path)
{
    if (!section || !key || !def || !path)
        return std::string();
    std::vector<char> text(INI_STRING_BUFFER, '\0');
    if (!IniReadValueText(section, key, text.data(), INI_STRING_BUFFER, path))
        return std::string(def);
    return std::string(text.data());
}

bool IniReadStringBuffer(const char* section, const char* key, const char* def, char* buffer,
                         uint32_t size, const char* path)
{
    if (!section || !key || !def || !buffer || size == 0 || !path)
        return false;
    const size_t defLength = std::strlen(def);
    // The terminator needs a byte too, so size 4 takes a default of at most 3 characters.
    if (defLength >= size)
        return false;
    std::vector<char> text(size, '\0');
    if (IniReadValueText(section, key, text.data(), size, path)) {
        // Copies all size bytes, so buffer must really be that long; the default below writes only
        // its text and terminator.
        std::memcpy(buffer, text.data(), size);
        return true;
    }
    std::memcpy(buffer, def, defLength + 1);
    return false;
}

}  // namespace Travine
