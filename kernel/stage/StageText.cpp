/*
 * Converts between numbers and command text with to_chars and from_chars, which ignore the locale.
 * The two parsers trim blanks and tabs, read, and accept the value only if the reading stopped
 * exactly at the end of the text. The list function checks characters without converting them, so
 * the digits come out as they were typed.
 */
#include "stage/StageText.h"

#include <charconv>
#include <cmath>

namespace Travine {
namespace {

std::string_view Trim(std::string_view t)
{
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
        t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
        t.remove_suffix(1);
    return t;
}

}  // namespace

std::string FormatFixed(double value, int digits)
{
    // The largest double has 309 digits before the point, so with a sign and the point 89 digits
    // after it still fit. A result that does not fit gives an empty string.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
    if (r.ec != std::errc())
        return std::string();
    return std::string(buf, r.ptr);
}

std::optional<double> ParseDecimal(std::string_view text)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    double v = 0.0;
    // The fixed format stops at an exponent, so "1e3" leaves text over and is refused. from_chars
    // also reads "inf" and "nan", which the isfinite test turns away.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<long long> ParseInteger(std::string_view text)
{
    text = Trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    long long v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

std::optional<std::string> NormalizeNumberList(std::string_view text, bool allowEmpty)
{
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string_view place =
            Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (place.empty()) {
            if (!allowEmpty)
                return std::nullopt;
        } else {
            // Digits, one point and a leading sign only: the text goes into a command as it stands.
            std::string_view digits = place;
            if (digits.front() == '-' || digits.front() == '+')
                digits.remove_prefix(1);
            bool point = false, any = false;
            for (char c : digits) {
                if (c >= '0' && c <= '9')
                    any = true;
                else if (c == '.' && !point)
                    point = true;
                else
                    return std::nullopt;
            }
            // A lone sign or point, such as "-.", passes the character test but holds no digit.
            if (!any)
                return std::nullopt;
            out += place;
        }
        if (comma == std::string_view::npos)
            break;
        out += ',';
        start = comma + 1;
    }
    return out;
}

}  // namespace Travine
