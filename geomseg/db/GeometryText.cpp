/*
 * Builds well-known text from integer paths and parses such text back into them. Every parser gets
 * its numbers through ReadDoublePrefix and turns them into coordinates with TruncToInt64, so 3.7
 * becomes 3 and -2.9 becomes -2. They differ in how they take malformed text: those built on
 * Reader, and ParsePolygonWktOuterRing, stop and keep the points read so far, ParseLineStringWkt
 * throws, and ParsePointWkt gives (0, 0) or throws. No state is kept between calls except a
 * constant lookup table.
 */
#include "GeometryText.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace {

// A fixed set of characters, unlike std::isspace, whose answer follows the C locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void AppendPoint(std::string& out, const ZRPoint64& p) {
    out += std::to_string(p.x);
    out += ' ';
    out += std::to_string(p.y);
}

void AppendPoints(std::string& out, const ZRPath64& path) {
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) out += ", ";
        AppendPoint(out, path[i]);
    }
}

// Strict whole-token conversion: the token must start with a number (leading blanks allowed).
double StrictDouble(const std::string& token) {
    size_t pos = 0;
    double v = 0;
    // Only the start of the token counts: "12abc" gives 12, while "abc" and an empty token throw.
    if (!ReadDoublePrefix(token, pos, v)) throw std::invalid_argument("not a number: " + token);
    return v;
}

// A cursor over text that mimics extraction of doubles and characters, skipping white space.
struct Reader {
    const std::string& s;
    size_t pos = 0;
    void SkipSpace() {
        while (pos < s.size() && IsSpace(s[pos])) ++pos;
    }
    bool Double(double& v) { return ReadDoublePrefix(s, pos, v); }
    bool Char(char& c) {
        SkipSpace();
        if (pos >= s.size()) return false;
        c = s[pos++];
        return true;
    }
};

}  // namespace

int64_t TruncToInt64(double value) {
    if (std::isnan(value)) return 0;
    // As a double this literal is 2^63, one more than INT64_MAX. Every value from there on would
    // be undefined in the cast below, so it is caught here.
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

// pos and value change only on success; pos then stands right behind the number, so reading "12,
// 5" from 0 gives 12 and leaves pos at the comma.
bool ReadDoublePrefix(const std::string& text, size_t& pos, double& value) {
    size_t p = pos;
    while (p < text.size() && IsSpace(text[p])) ++p;
    if (p >= text.size()) return false;
    const char* first = text.data() + p;
    const char* last = text.data() + text.size();
    bool plus = false;
    // std::from_chars takes a minus sign but no plus, so the plus is stepped over by hand. "+-5"
    // has to be refused here, or it would be read as -5.
    if (*first == '+') {
        plus = true;
        ++first;
        if (first < last && *first == '-') return false;
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    // An out-of-range number such as 1e999 sets ec and counts as unreadable.
    if (ec != std::errc() || ptr == first) return false;
    (void)plus;
    value = v;
    pos = static_cast<size_t>(ptr - text.data());
    return true;
}

std::string MakePolygonWkt(const ZRPath64& path) {
    std::string out = "POLYGON((";
    AppendPoints(out, path);
    return out + "))";
}

// Each ring is written as it stands, without a closing point; an empty list gives "POLYGON()".
std::string MakeMultiRingPolygonWkt(const ZRPaths64& rings) {
    std::string out = "POLYGON(";
    for (size_t i = 0; i < rings.size(); ++i) {
        if (i) out += ", ";
        out += "(";
        AppendPoints(out, rings[i]);
        out += ")";
    }
    return out + ")";
}

std::string MakeLineStringWkt(const ZRPath64& path) {
    std::string out = "LINESTRING(";
    AppendPoints(out, path);
    return out + ")";
}

std::string MakePointWkt(const ZRPath64& path) {
    std::string out = "POINT(";
    if (!path.empty()) AppendPoint(out, path.front());
    return out + ")";
}

WktGeometryType GetWktGeometryType(const std::string& text) {
    static const std::unordered_map<std::string, WktGeometryType> table = {
        {"POINT", WktGeometryType::Point},
        {"LINESTRING", WktGeometryType::LineString},
        {"POLYGON", WktGeometryType::Polygon},
        {"MULTIPOINT", WktGeometryType::MultiPoint},
        {"MULTILINESTRING", WktGeometryType::MultiLineString},
        {"MULTIPOLYGON", WktGeometryType::MultiPolygon},
        {"GEOMETRYCOLLECTION", WktGeometryType::GeometryCollection},
    };
    size_t start = text.find_first_not_of(" \t\n\r");
    if (start == std::string::npos) return WktGeometryType::Unknown;
    // For "POLYGON((0 0" the word runs from 0 to the bracket at 7. Without a blank or bracket the
    // rest of the text is the word.
    size_t end = text.find_first_of(" (", start);
    std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto it = table.find(word);
    return it == table.end() ? WktGeometryType::Unknown : it->second;
}

// Reads pairs of numbers until one fails. The text must begin with a number after white space,
// since a leading bracket ends the list at once; between points, any run of commas and brackets is
// skipped.
ZRPath64 ParseWktPointList(const std::string& text) {
    ZRPath64 out;
    Reader r{text};
    for (;;) {
        double x, y;
        if (!r.Double(x) || !r.Double(y)) break;
        out.emplace_back(TruncToInt64(x), TruncToInt64(y));
        char c;
        bool more = false;
        // Looks for the start of the next point. In "0 0, 5 7" the comma is skipped, then the 5 is
        // found and put back so that Double reads it whole.
        while (r.Char(c)) {
            if (c == '(' || c == ')' || c == ',') continue;
            --r.pos;  // put the character back
            more = true;
            break;
        }
        if (!more) break;
    }
    return out;
}

// Cuts the text at each ")" and reads what follows the "(" in each piece. Rings come back as
// written, not closed, and rings without a readable point are left out.
ZRPaths64 ParsePolygonWktRings(const std::string& text) {
    ZRPaths64 rings;
    if (text.size() < 2) return rings;
    size_t open = text.find("((");
    size_t close = text.rfind("))");
    if (open == std::string::npos || close == std::string::npos || close + 1 < open + 1) return rings;
    // "POLYGON((0 0, 1 0), (2 2, 3 2))" gives the body "(0 0, 1 0), (2 2, 3 2))", cut into "(0 0,
    // 1 0", ", (2 2, 3 2" and empty ends.
    std::string body = text.substr(open + 1, close + 1 - open);  // from the second "(" to the second ")"
    size_t from = 0;
    while (from <= body.size()) {
        size_t cut = body.find(')', from);
        std::string piece = body.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        // Going one past the size ends the loop after the last piece; body.size() itself would
        // still be let in by the condition.
        from = cut == std::string::npos ? body.size() + 1 : cut + 1;
        if (piece.empty()) continue;
        piece += ")";
        size_t lp = piece.find('(');
        if (lp == std::string::npos) continue;
        size_t rp = piece.find(')', lp + 1);
        ZRPath64 ring = ParseWktPointList(piece.substr(lp + 1, rp - lp - 1));
        if (!ring.empty()) rings.push_back(std::move(ring));
    }
    return rings;
}

// Searches the text twice, first for lines and then for polygons, so the two results each keep the
// order of the text but not their order relative to each other.
std::vector<ZRPaths64> ParseWktPolygonsAndLines(const std::string& text, ZRPaths64& lines) {
    size_t pos = 0;
    for (;;) {
        size_t at = text.find("LINESTRING", pos);
        if (at == std::string::npos) break;
        size_t lp = text.find('(', at);
        if (lp == std::string::npos) break;
        size_t rp = text.find(')', lp + 1);
        std::string inner = text.substr(lp + 1, rp == std::string::npos ? std::string::npos : rp - lp - 1);
        ZRPath64 line;
        Reader r{inner};
        for (;;) {
            double x, y;
            if (!r.Double(x) || !r.Double(y)) break;
            line.emplace_back(TruncToInt64(x), TruncToInt64(y));
            // Steps over the comma between points, which must follow the number directly; anything
            // else there makes the next Double fail and ends the line.
            if (r.pos < inner.size() && inner[r.pos] == ',') ++r.pos;
        }
        lines.push_back(std::move(line));
        if (rp == std::string::npos) break;
        pos = rp;
    }
    std::vector<ZRPaths64> polygons;
    pos = 0;
    for (;;) {
        size_t at = text.find("POLYGON", pos);
        if (at == std::string::npos) break;
        size_t open = text.find("((", at);
        if (open == std::string::npos) break;
        // The first "))" ends this polygon, as the rings inside it are parted by "), (". Taking
        // the last one instead would swallow the members that follow.
        size_t close = text.find("))", open + 2);
        if (close == std::string::npos) break;
        ZRPaths64 rings = ParsePolygonWktRings("POLYGON((" + text.substr(open + 2, close - open - 2) + "))");
        // ParsePolygonWktRings leaves rings as written, so they are closed here for the caller.
        for (auto& ring : rings)
            if (!ring.empty() && ring.back() != ring.front()) ring.push_back(ring.front());
        polygons.push_back(std::move(rings));
        pos = close;
    }
    return polygons;
}

// One segment for each pair of neighbouring points, hence none for a path of 0 or 1 points. The
// path is not closed: a ring gives its last edge only if its first point is repeated at the end.
ZRPaths64 SplitPathIntoSegments(const ZRPath64& path) {
    ZRPaths64 out;
    for (size_t i = 1; i < path.size(); ++i) {
        const ZRPoint64& a = path[i - 1];
        const ZRPoint64& b = path[i];
        // The end with the smaller x, then the smaller y, comes first, so an edge gives the same
        // pair whichever way it was drawn: (5 0, 0 0) and (0 0, 5 0) both become (0,0), (5,0).
        bool aFirst = a.x < b.x || (a.x == b.x && a.y < b.y);
        out.push_back(aFirst ? ZRPath64{a, b} : ZRPath64{b, a});
    }
    return out;
}

// Brings every ring or line into the form "(x y, x y)" and cuts each one by itself, so that no
// segment joins the end of one to the start of the next.
ZRPaths64 ParseWktSegments(const std::string& text) {
    ZRPaths64 out;
    size_t lp = text.find('(');
    size_t rp = text.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos || rp <= lp) return out;
    std::string body = text.substr(lp + 1, rp - lp - 1);
    size_t from = 0;
    while (from <= body.size()) {
        size_t cut = body.find(')', from);
        std::string piece = body.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        from = cut == std::string::npos ? body.size() + 1 : cut + 1;
        std::string group;
        // In "(0 0, 5 0), (1 1, 2 2)" the first piece starts with its bracket, and the second, ",
        // (1 1, 2 2", is cut back to its own. A LINESTRING's body has no inner brackets and gets a
        // pair added.
        if (!piece.empty() && piece[0] == '(') {
            group = piece + ")";
        } else if (piece.size() > 2 && piece[0] == ',') {
            size_t p = piece.find('(');
            if (p == std::string::npos) continue;  // a stray comma group holds no coordinates
            group = piece.substr(p) + ")";
        } else {
            group = "(" + piece + ")";
        }
        ZRPath64 pts;
        Reader r{group};
        for (;;) {
            char sep;
            double x, y;
            // Each point is read together with the one character before it, "(" for the first and
            // "," for the others. The loop ends at ")", after which no number follows.
            if (!r.Char(sep) || !r.Double(x) || !r.Double(y)) break;
            pts.emplace_back(TruncToInt64(x), TruncToInt64(y));
        }
        ZRPaths64 segs = SplitPathIntoSegments(pts);
        out.insert(out.end(), segs.begin(), segs.end());
    }
    return out;
}

// Empty pieces are kept, so the result always has at least one element and "1  2" split at a blank
// gives three. The parsers below that ask for exactly two tokens therefore refuse doubled blanks.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> out;
    if (delimiter.empty()) return {text};
    size_t from = 0;
    for (;;) {
        size_t at = text.find(delimiter, from);
        if (at == std::string::npos) {
            out.push_back(text.substr(from));
            return out;
        }
        out.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
}

// Takes off blanks only; tabs and line ends stay.
std::string TrimBlanks(const std::string& text) {
    size_t a = text.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    size_t b = text.find_last_not_of(' ');
    return text.substr(a, b - a + 1);
}

ZRPoint64 ParsePointWkt(const std::string& text) {
    size_t lp = text.find('(');
    size_t rp = text.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos || rp <= lp) return ZRPoint64(0, 0);
    // Only the text before the first comma counts; front is valid because SplitString never
    // returns an empty list.
    std::string first = SplitString(text.substr(lp + 1, rp - lp - 1), ",").front();
    std::vector<std::string> tokens = SplitString(TrimBlanks(first), " ");
    if (tokens.size() != 2) return ZRPoint64(0, 0);
    return ZRPoint64(TruncToInt64(StrictDouble(tokens[0])), TruncToInt64(StrictDouble(tokens[1])));
}

// Reads points until a piece is not two numbers, which is also how the outer ring's end is found
// when holes follow.
ZRPath64 ParsePolygonWktOuterRing(const std::string& text) {
    ZRPath64 out;
    size_t open = text.find("((");
    size_t close = text.rfind("))");
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return out;
    for (const std::string& piece : SplitString(text.substr(open + 2, close - open - 2), ",")) {
        std::vector<std::string> tokens = SplitString(TrimBlanks(piece), " ");
        if (tokens.size() != 2) break;
        size_t p0 = 0, p1 = 0;
        double x, y;
        // In "0 0, 5 5), (1 1" the piece "5 5)" still gives (5, 5), because the bracket after the
        // number is ignored. The next piece, "(1 1", starts with a bracket, fails and ends the
        // ring before the hole.
        if (!ReadDoublePrefix(tokens[0], p0, x) || !ReadDoublePrefix(tokens[1], p1, y)) break;
        out.emplace_back(TruncToInt64(x), TruncToInt64(y));
    }
    return out;
}

ZRPath64 ParseLineStringWkt(const std::string& text) {
    size_t lp = text.find('(');
    size_t rp = text.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos || rp <= lp)
        throw std::invalid_argument("LINESTRING text without parentheses");
    ZRPath64 out;
    for (const std::string& piece : SplitString(text.substr(lp + 1, rp - lp - 1), ",")) {
        std::vector<std::string> tokens = SplitString(TrimBlanks(piece), " ");
        // An empty pair of brackets ends up here too: it splits into one empty token and throws.
        if (tokens.size() != 2) throw std::invalid_argument("LINESTRING point is not two numbers");
        out.emplace_back(TruncToInt64(StrictDouble(tokens[0])), TruncToInt64(StrictDouble(tokens[1])));
    }
    return out;
}

bool WktCoordinatesWithin(const std::string& text, double limit) {
    size_t pos = 0;
    while (pos < text.size()) {
        const char ch = text[pos];
        if ((ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.') {
            double v = 0;
            // A number is consumed whole, exponent included, so the e of "1e5" is not met by
            // itself. Writing the test as !(... <= limit) makes NaN fail as well. A text without
            // numbers passes.
            if (!ReadDoublePrefix(text, pos, v) || !(std::fabs(v) <= limit)) return false;
        } else {
            ++pos;
        }
    }
    return true;
}
