#include "CifImportJob.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <limits>

#include "DBIndexManager.h"
#include "GeomSegCommon.h"
#include "PathOutline.h"
#include "cif/CifCommandScan.h"

namespace {

using Int128 = __int128;
using Travine::CCifCommandScan;
using Travine::CifCommandWithoutComments;

bool ParseInt(const std::string& word, int64_t& out) {
    const char* first = word.data();
    const char* last = word.data() + word.size();
    if (first != last && *first == '+') ++first;
    if (first == last) return false;
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
}

bool ParseNumbers(const std::vector<std::string>& words, size_t from, std::vector<int64_t>& out) {
    out.clear();
    for (size_t i = from; i < words.size(); ++i) {
        int64_t v = 0;
        if (!ParseInt(words[i], v)) return false;
        out.push_back(v);
    }
    return true;
}

struct Scale {
    int64_t a = 1, b = 1;
};

class Reader {
public:
    Reader(CifSymbolTable& table, CifReadReport& report) : m_table(table), m_report(report) {}

    // One statement, its ";" and comments left out, begun on the given line. Nothing after
    // "E" is read.
    void Statement(const std::string& text, uint64_t line) {
        if (m_ended) return;
        m_line = line;
        std::vector<std::string> words;
        std::string word;
        for (char c : text) {
            if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                if (!word.empty()) words.push_back(std::move(word));
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty()) words.push_back(std::move(word));
        if (words.empty()) return;
        SplitCommand(words);
        const std::string& op = words[0];
        if (IsCifCommand(op)) ++m_report.statementsRecognised;
        if ((op == "DS" || op == "B" || op == "P" || op == "W" || op == "R" || op == "C") && HasNumberBeyond32Bits(text))
            return Fault(m_line, "数值超出范围");
        if (op == "DS")
            Define(words, text);
        else if (op == "DF")
            m_symbol = nullptr, m_refused = false, m_wireEnds = 1, m_open.clear();
        else if (op == "98")
            WireEnds(words);
        else if (op == "L")
            Layer(words, text);
        else if (op == "P" || op == "B" || op == "W" || op == "R")
            Shape(op, words, text);
        else if (op == "C")
            Call(text);
        else if (op == "E")
            m_ended = true;
        else
            ++m_report.statementsIgnored;
    }

    // After the last statement: a definition left open and a file without "E" refuse it. Layers
    // named, not numbered, take the numbers no numbered layer of the file has, in order of first
    // use.
    void Finish() {
        if (!m_open.empty()) Fault(0, "符号 " + m_open + " 缺少DF");
        if (!m_ended) Fault(0, "文件缺少结束命令E");
        std::vector<int> numbers;
        for (int next = 0; numbers.size() < m_names.size(); ++next)
            if (!m_numbered.count(next)) numbers.push_back(next);
        for (size_t i = 0; i < m_names.size(); ++i) m_report.namedLayers.emplace_back(m_names[i], numbers[i]);
        auto renumber = [&](int& layer) {
            if (layer < 0) layer = numbers[static_cast<size_t>(-layer - 1)];
        };
        for (auto& [key, symbol] : m_table) {
            for (CifPolygon& p : symbol.polygons) renumber(p.layer);
            for (CifBox& b : symbol.boxes) renumber(b.layer);
            for (CifWire& w : symbol.wires) renumber(w.layer);
        }
    }
    // What refuses the file, as the main program's reader words it; empty when nothing does.
    const std::string& FaultText() const { return m_fault; }

private:
    void Fault(uint64_t line, const std::string& why) {
        if (m_fault.empty()) m_fault = (line ? "第" + std::to_string(line) + "行：" : std::string()) + why;
    }
    // A run of digits worth more than 2^31 - 1: the main program's reader takes 32-bit numbers.
    static bool HasNumberBeyond32Bits(const std::string& text) {
        for (size_t i = 0; i < text.size();) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < text.size() && text[j] == '0') ++j;
            size_t k = j;
            while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
            if (k - j > 10 || (k - j == 10 && text.compare(j, 10, "2147483647") > 0)) return true;
            i = k;
        }
        return false;
    }
    // Picometres the main program's layout holds: 2^31 - 1 nm either way.
    static bool InLayout(int64_t pm) { return pm >= -kMaxLayoutPm && pm <= kMaxLayoutPm; }
    static bool InLayout(const std::vector<CifPoint>& points) {
        return std::all_of(points.begin(), points.end(), [](const CifPoint& p) { return InLayout(p.x) && InLayout(p.y); });
    }
    void OutOfLayout(const char* field) { Fault(0, "符号 " + m_symbol->name + "：数值超出范围（" + field + "）"); }
    static constexpr int64_t kMaxLayoutPm = int64_t(2147483647) * 1000;

    // CIF lets what follows a command letter start without a blank ("B10 10 20 20", "DS1",
    // "L1", "LCPG"): the first word is split after its command, the rest becomes the next word.
    static void SplitCommand(std::vector<std::string>& words) {
        const std::string first = words[0];
        if (first.empty() || !std::isupper(static_cast<unsigned char>(first[0]))) return;
        size_t length = 1;
        if (first[0] == 'D' && first.size() >= 2 && (first[1] == 'S' || first[1] == 'F')) length = 2;
        if (first.size() == length) return;
        // A layer's name follows its L directly; other commands take numbers.
        const char next = first[length];
        const bool number = std::isdigit(static_cast<unsigned char>(next)) || next == '-' || next == '+';
        if (first[0] != 'L' && !number) return;
        words[0] = first.substr(0, length);
        words.insert(words.begin() + 1, first.substr(length));
    }
    static bool IsCifCommand(const std::string& op) {
        static const char* const kCommands[] = {"DS", "DF", "DD", "L", "P", "B", "W", "R", "C", "E"};
        for (const char* c : kCommands)
            if (op == c) return true;
        // User extensions start with a digit.
        return op.size() == 1 && std::isdigit(static_cast<unsigned char>(op[0]));
    }

    void Skip(const std::string& text, const char* why) {
        ++m_report.statementsSkipped;
        ZRLOG(2, "CIF statement skipped (" + std::string(why) + "): " + text.substr(0, 120));
    }

    // "98 <type>": the ends of the wires after it (0 flush, 1 round, else half the width past
    // them); without a number it changes nothing.
    void WireEnds(const std::vector<std::string>& words) {
        int64_t type = 0;
        if (words.size() < 2 || !ParseInt(words[1], type)) return;
        m_wireEnds = type == 0 ? 0 : type == 1 ? 1 : 2;
    }

    void Define(const std::vector<std::string>& words, const std::string& text) {
        if (!m_open.empty()) return Fault(0, "符号 " + m_open + " 缺少DF");
        std::vector<int64_t> n;
        if (words.size() < 2 || !ParseNumbers(words, 1, n) || n.size() == 2) {
            Skip(text, "symbol number or scale");
            m_symbol = nullptr;
            m_refused = true;  // its shapes have no symbol to go to
            m_open = words.size() >= 2 ? words[1] : "?";
            return;
        }
        const std::string key = std::to_string(n[0]);
        m_open = key;
        if (!m_defined.insert(key).second) return Fault(0, "符号编号重复：" + key);
        Scale scale;
        if (n.size() >= 3) {
            scale.a = n[1];
            scale.b = n[2];
        }
        if (scale.b <= 0 || scale.a <= 0) {
            m_report.refusedSymbols.push_back(key + ": scale " + std::to_string(scale.a) + "/" +
                                              std::to_string(scale.b) + " refused");
            ZRLOG(2, "CIF symbol " + key + " refused: bad scale");
            m_symbol = nullptr;
            m_refused = true;
            return;
        }
        m_scale = scale;
        m_refused = false;
        m_wireEnds = 1;
        CifSymbol& s = m_table[key];
        s.name = key;
        m_symbol = &s;
    }

    void Layer(const std::vector<std::string>& words, const std::string& text) {
        if (words.size() < 2) {
            Skip(text, "layer missing");
            return;
        }
        // "L 5", and KLayout's "L L5D0" or "L5D0" (layer 5, datatype 0), go to layer 5; any other
        // name to a layer of its own (numbered by Finish).
        const std::string& name = words[1];
        size_t at = name[0] == 'L' ? 1 : 0;
        size_t digits = at;
        while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
        bool numbered = digits > at && digits - at <= 9;
        if (numbered && digits < name.size()) {
            size_t datatype = digits + 1;
            while (datatype < name.size() && std::isdigit(static_cast<unsigned char>(name[datatype]))) ++datatype;
            numbered = name[digits] == 'D' && datatype > digits + 1 && datatype == name.size();
        } else if (numbered && at == 1) {
            numbered = false;  // "L5" alone is a name
        }
        if (numbered) {
            m_layer = std::stoi(name.substr(at, digits - at));
            m_numbered.insert(m_layer);
            return;
        }
        const auto known = std::find(m_names.begin(), m_names.end(), name);
        m_layer = -1 - static_cast<int>(known - m_names.begin());
        if (known == m_names.end()) m_names.push_back(name);
    }

    bool Points(const std::vector<int64_t>& n, size_t from, std::vector<CifPoint>& out) {
        out.clear();
        for (size_t i = from; i + 1 < n.size(); i += 2) {
            CifPoint p;
            if (!CifToPicometres(n[i], m_scale.a, m_scale.b, p.x) || !CifToPicometres(n[i + 1], m_scale.a, m_scale.b, p.y))
                return false;
            out.push_back(p);
        }
        return true;
    }

    // C n [T x y | M X | M Y | R a b] ...: the steps apply in the order written. As CIF writes
    // them: blanks or none between the letters and numbers ("C1T10000,0", "M X"), commas or
    // blanks between numbers.
    static std::vector<std::string> CallWords(const std::string& text) {
        std::vector<std::string> words{"C"};
        size_t i = text.find('C');
        i = i == std::string::npos ? text.size() : i + 1;
        while (i < text.size()) {
            const char c = text[i];
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
                size_t j = i + 1;
                while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
                words.push_back(text.substr(i, j - i));
                i = j;
            } else if (c == 'M') {
                size_t j = i + 1;
                while (j < text.size() && !std::isupper(static_cast<unsigned char>(text[j])) &&
                       !std::isdigit(static_cast<unsigned char>(text[j])) && text[j] != '-')
                    ++j;
                const bool axis = j < text.size() && (text[j] == 'X' || text[j] == 'Y');
                words.push_back(axis ? std::string("M") + text[j] : std::string("M"));
                i = axis ? j + 1 : i + 1;
            } else if (std::isupper(static_cast<unsigned char>(c))) {
                words.emplace_back(1, c);
                ++i;
            } else {
                ++i;  // blanks and separators
            }
        }
        return words;
    }

    void Call(const std::string& text) {
        if (!m_symbol) {
            // A call between symbols places a symbol in no project.
            if (!m_refused) ++m_report.statementsIgnored;
            return;
        }
        const std::vector<std::string> words = CallWords(text);
        int64_t number = 0;
        if (words.size() < 2 || !ParseInt(words[1], number)) return Skip(text, "call without a symbol number");
        CifCall call;
        call.symbol = std::to_string(number);
        for (size_t i = 2; i < words.size();) {
            const std::string& step = words[i];
            CifTransform t;
            if (step == "MX") {
                t.a = -1;
                ++i;
            } else if (step == "MY") {
                t.d = -1;
                ++i;
            } else if (step == "T" || step == "R") {
                int64_t x = 0, y = 0;
                if (i + 2 >= words.size() || !ParseInt(words[i + 1], x) || !ParseInt(words[i + 2], y))
                    return Skip(text, "call step needs two numbers");
                i += 3;
                if (step == "T") {
                    if (!CifToPicometres(x, m_scale.a, m_scale.b, t.tx) || !CifToPicometres(y, m_scale.a, m_scale.b, t.ty))
                        return Skip(text, "beyond 64-bit picometres");
                } else {
                    const double length = std::hypot(static_cast<double>(x), static_cast<double>(y));
                    if (length == 0) return Skip(text, "rotation without a direction");
                    const double cosine = static_cast<double>(x) / length, sine = static_cast<double>(y) / length;
                    t.a = cosine, t.b = -sine, t.c = sine, t.d = cosine;
                }
            } else {
                return Skip(text, "unknown call step");
            }
            call.transform = call.transform.Then(t);
        }
        if (!InLayout(call.transform.tx) || !InLayout(call.transform.ty)) return OutOfLayout("DesPoint");
        m_symbol->calls.push_back(std::move(call));
    }

    void Shape(const std::string& op, const std::vector<std::string>& words, const std::string& text) {
        if (!m_symbol) {
            if (m_refused)
                ++m_report.shapesOfRefusedSymbols;
            else
                ++m_report.shapesOutsideSymbols;
            return;
        }
        std::vector<int64_t> n;
        if (op == "B") {
            // A direction after the four numbers is not read.
            std::vector<std::string> four(words.begin(), words.begin() + std::min<size_t>(words.size(), 5));
            if (four.size() < 5 || !ParseNumbers(four, 1, n)) return Skip(text, "box needs four numbers");
            CifBox box;
            box.layer = m_layer;
            if (n[0] < 0 || n[1] < 0) return Skip(text, "negative box size");
            if (!CifToPicometres(n[0], m_scale.a, m_scale.b, box.width) ||
                !CifToPicometres(n[1], m_scale.a, m_scale.b, box.height) ||
                !CifToPicometres(n[2], m_scale.a, m_scale.b, box.centreX) ||
                !CifToPicometres(n[3], m_scale.a, m_scale.b, box.centreY))
                return Skip(text, "beyond 64-bit picometres");
            std::vector<CifPoint> ring;
            if (!CifBoxCorners(box, ring)) return Skip(text, "beyond 64-bit picometres");
            if (!InLayout(box.centreX) || !InLayout(box.centreY)) return OutOfLayout("CenterPoint");
            if (!InLayout(box.width)) return OutOfLayout("Width");
            if (!InLayout(box.height)) return OutOfLayout("Height");
            m_symbol->boxes.push_back(box);
            return;
        }
        if (!ParseNumbers(words, 1, n)) return Skip(text, "number not numeric");
        if (op == "P") {
            size_t from = 0;
            if (n.size() % 2 == 1) {
                // The pair count leads the pairs.
                if (n[0] < 0 || static_cast<uint64_t>(n[0]) != (n.size() - 1) / 2) return Skip(text, "pairs missing");
                from = 1;
            }
            CifPolygon polygon;
            polygon.layer = m_layer;
            if (!Points(n, from, polygon.points)) return Skip(text, "beyond 64-bit picometres");
            if (!InLayout(polygon.points)) return OutOfLayout("PointArray");
            m_symbol->polygons.push_back(std::move(polygon));
            return;
        }
        if (op == "R") {
            // R diameter x y: a disc, the area of a round-ended wire of that width at one point.
            if (n.size() != 3 || n[0] <= 0) return Skip(text, "flash needs a diameter and a centre");
            CifWire flash;
            flash.layer = m_layer;
            if (!CifToPicometres(n[0], m_scale.a, m_scale.b, flash.width) || !Points(n, 1, flash.points))
                return Skip(text, "beyond 64-bit picometres");
            if (!InLayout(flash.points)) return OutOfLayout("CenterPoint");
            if (!InLayout(flash.width / 2)) return OutOfLayout("Radius");
            m_symbol->wires.push_back(std::move(flash));
            return;
        }
        // W width x y ...
        if (n.empty() || n.size() % 2 == 0) return Skip(text, "wire needs a width and pairs");
        CifWire wire;
        wire.layer = m_layer;
        wire.ends = m_wireEnds;
        if (!CifToPicometres(n[0], m_scale.a, m_scale.b, wire.width) || !Points(n, 1, wire.points))
            return Skip(text, "beyond 64-bit picometres");
        if (!InLayout(wire.points)) return OutOfLayout("PointArray");
        if (!InLayout(wire.width)) return OutOfLayout("LineWidth");
        m_symbol->wires.push_back(std::move(wire));
    }

    CifSymbolTable& m_table;
    CifReadReport& m_report;
    CifSymbol* m_symbol = nullptr;
    bool m_refused = false;
    Scale m_scale;
    int m_layer = 0;  // a named layer: -1 - its index in m_names until Finish
    int32_t m_wireEnds = 1;
    std::vector<std::string> m_names;  // layer names, in order of first use
    std::set<int> m_numbered;          // layer numbers the file gives
    std::set<std::string> m_defined;   // symbols defined so far
    std::string m_open;                // the symbol whose DF is still to come
    bool m_ended = false;              // "E" was read
    uint64_t m_line = 0;               // the line of the statement being read
    std::string m_fault;
};

bool FitsInt64(Int128 v) {
    return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

ZRPath64 ToPath(const std::vector<CifPoint>& points, const CifTransform& t) {
    ZRPath64 path;
    path.reserve(points.size() + 1);
    for (const auto& p : points) {
        const CifPoint q = t.Apply(p);
        path.push_back(ZRPoint64{q.x, q.y});
    }
    return path;
}

}  // namespace

CifTransform CifTransform::Then(const CifTransform& n) const {
    CifTransform r;
    r.a = n.a * a + n.b * c;
    r.b = n.a * b + n.b * d;
    r.c = n.c * a + n.d * c;
    r.d = n.c * b + n.d * d;
    const CifPoint t = n.Apply(CifPoint{tx, ty});
    r.tx = t.x;
    r.ty = t.y;
    return r;
}

CifPoint CifTransform::Apply(const CifPoint& p) const {
    const double x = static_cast<double>(p.x), y = static_cast<double>(p.y);
    return CifPoint{static_cast<int64_t>(std::llround(a * x + b * y)) + tx,
                    static_cast<int64_t>(std::llround(c * x + d * y)) + ty};
}

bool CifToPicometres(int64_t v, int64_t a, int64_t b, int64_t& out) {
    if (b <= 0 || a <= 0) return false;
    const Int128 p = static_cast<Int128>(v) * 10000;
    const Int128 limit = (static_cast<Int128>(1) << 126) / a;
    if (p > limit || -p > limit) return false;
    const Int128 num = p * a;
    // Nearest, halves away from zero.
    Int128 q = num / b;
    const Int128 r = num % b;
    if (2 * (r < 0 ? -r : r) >= b) q += num < 0 ? -1 : 1;
    if (!FitsInt64(q)) return false;
    out = static_cast<int64_t>(q);
    return true;
}

bool CifBoxCorners(const CifBox& box, std::vector<CifPoint>& ring) {
    // The corners keep the full width and height: the far side is the near side plus the size.
    const Int128 x0 = static_cast<Int128>(box.centreX) - box.width / 2;
    const Int128 y0 = static_cast<Int128>(box.centreY) - box.height / 2;
    const Int128 x1 = x0 + box.width, y1 = y0 + box.height;
    if (!FitsInt64(x0) || !FitsInt64(y0) || !FitsInt64(x1) || !FitsInt64(y1)) return false;
    const int64_t a = static_cast<int64_t>(x0), b = static_cast<int64_t>(y0);
    const int64_t c = static_cast<int64_t>(x1), d = static_cast<int64_t>(y1);
    ring = {{a, b}, {c, b}, {c, d}, {a, d}, {a, b}};
    return true;
}

bool CifTextReader(CifSymbolTable& table, const std::filesystem::path& path, CifReadReport* report) {
    CifReadReport local;
    CifReadReport& rep = report ? *report : local;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fputs("Cannot open CIF file\n", stderr);
        rep.error = "Cannot open CIF file " + path.string();
        return false;
    }
    Reader reader(table, rep);
    auto notCif = [&](const std::string& why) {
        rep.error = path.string() + " 不是 CIF 文件（" + why + "）";
        ZRLOG(3, "CifTextReader: " + rep.error);
        table.clear();
        return false;
    };
    // Refused as the main program's reader refuses it: "<path> 第<line>行：<why>".
    auto refuse = [&](uint64_t line, const std::string& why) {
        rep.error = path.string() + " 第" + std::to_string(line) + "行：" + why;
        ZRLOG(3, "CifTextReader: " + rep.error);
        table.clear();
        return false;
    };
    CCifCommandScan scan;
    std::string command;  // the bytes of the command being read, comments included
    uint64_t line = 1;    // the line the command starts on
    // The line of a byte of the command being read.
    auto lineOf = [&](uint64_t at) {
        at = std::min<uint64_t>(at, command.size());
        return line + static_cast<uint64_t>(std::count(command.begin(), command.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    };
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const size_t got = static_cast<size_t>(in.gcount());
        for (size_t i = 0; i < got; ++i) {
            // Control bytes other than blanks, tabs and line ends are in no text file.
            const auto u = static_cast<unsigned char>(buffer[i]);
            if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != '\v') || u == 0x7f)
                return notCif("含有文本文件中没有的字节");
        }
        for (size_t at = 0; at < got;) {
            bool ended = false;
            const size_t taken = scan.Feed(buffer + at, got - at, ended);
            command.append(buffer + at, taken);
            at += taken;
            if (ended) {
                command.pop_back();  // its ';'
                reader.Statement(CifCommandWithoutComments(command.data(), command.size()), lineOf(scan.CommandStart()));
                line += static_cast<uint64_t>(std::count(command.begin(), command.end(), '\n'));
                command.clear();
                scan.Reset();
            } else if (command.size() > kMaxStatementBytes) {
                rep.error = "CIF statement longer than " + std::to_string(kMaxStatementBytes) + " bytes without \";\"";
                ZRLOG(3, rep.error);
                table.clear();
                return false;
            }
        }
        if (in.bad()) break;
    }
    if (in.bad()) {
        rep.error = "Cannot read CIF file " + path.string();
        table.clear();
        return false;
    }
    // After the last ";" only the end mark "E" may stand.
    if (scan.InCommand() && command[scan.CommandStart()] == 'E')
        reader.Statement("E", lineOf(scan.CommandStart()));
    else if (scan.InComment())
        return refuse(lineOf(scan.CommentStart()), "注释没有结束");
    else if (scan.InCommand())
        return refuse(lineOf(scan.CommandStart()), "文件在命令中途结束");
    if (rep.statementsRecognised == 0) return notCif("没有可识别的 CIF 语句");
    reader.Finish();
    if (!reader.FaultText().empty()) {
        rep.error = path.string() + " " + reader.FaultText();
        ZRLOG(3, "CifTextReader: " + rep.error);
        table.clear();
        return false;
    }
    return true;
}

CifImportJob::CifImportJob(std::filesystem::path path, size_t workers) : ImportJob(std::move(path), workers) {
    CifReadReport report;
    if (!CifTextReader(m_symbols, m_path, &report)) {
        SetReadError(report.error);
        m_symbols.clear();
        return;
    }
    AddRefused(report.statementsSkipped + report.shapesOfRefusedSymbols);
    Note(&ImportResult::statementsIgnored, report.statementsIgnored);
    Note(&ImportResult::shapesOutsideSymbols, report.shapesOutsideSymbols);
    m_refusedSymbols = std::move(report.refusedSymbols);
    m_namedLayers = std::move(report.namedLayers);
}

CifImportJob::~CifImportJob() {
    Teardown();
    m_symbols.clear();
}

void CifImportJob::Run() {
    ReportProgress(0.05);
    // Every symbol's project: its own shapes and, through its calls, those of the symbols it
    // places, each with the transformation that places it. A project without shapes is dropped
    // once walked. The walk stops as soon as what it found would not fit, as the space check
    // says of the shapes so far, their databases and the placements held (a call of a symbol
    // without shapes is held as well): checked at each doubling of the placements walked, then
    // every kPlacementsPerCheck.
    std::map<std::string, std::deque<Placed>> projects;
    std::set<std::pair<std::string, size_t>> missing, cycles;
    uint64_t total = 0, databases = 0, held = 0, walked = 0, nextCheck = 1;
    auto heldBytes = [&] { return static_cast<double>(held) * kMemoryPerPlacement; };
    for (const auto& [key, sym] : m_symbols) {
        std::deque<Placed>& placed = projects[key];
        uint64_t shapes = 0;
        std::string refusal;
        // Holds one more placement; false once what the walk holds would not fit.
        auto place = [&](const CifSymbol& symbol, const CifTransform& t) {
            placed.push_back(Placed{&symbol, t});
            ++held;
            shapes += symbol.polygons.size() + symbol.boxes.size() + symbol.wires.size();
            if (++walked < nextCheck) return true;
            nextCheck += std::min(nextCheck, kPlacementsPerCheck);
            refusal = SpaceRefusal(total + shapes, databases + (shapes > 0 ? 1 : 0), std::nullopt, heldBytes());
            return refusal.empty();
        };
        struct Frame {
            const CifSymbol* symbol;
            CifTransform transform;
            size_t call = 0;
        };
        std::vector<Frame> frames{{&sym, CifTransform{}}};
        std::vector<std::string> path{key};
        bool fits = place(sym, CifTransform{});
        while (fits && !frames.empty() && !Cancelled()) {
            Frame& f = frames.back();
            if (f.call >= f.symbol->calls.size()) {
                frames.pop_back();
                path.pop_back();
                continue;
            }
            const CifCall& call = f.symbol->calls[f.call++];
            const auto callee = m_symbols.find(call.symbol);
            // Each call statement is counted once, however many projects it would place into.
            if (callee == m_symbols.end()) {
                missing.insert({f.symbol->name, f.call - 1});
                continue;
            }
            if (std::find(path.begin(), path.end(), call.symbol) != path.end()) {
                cycles.insert({f.symbol->name, f.call - 1});
                continue;
            }
            const CifTransform t = call.transform.Then(f.transform);
            fits = place(callee->second, t);
            frames.push_back(Frame{&callee->second, t});  // f is stale from here
            path.push_back(call.symbol);
        }
        if (!fits) {
            // Nothing is written; what the walk held goes with the projects.
            SetReadError(refusal);
            return;
        }
        if (shapes == 0) {
            held -= placed.size();
            projects.erase(key);
            continue;
        }
        total += shapes;
        ++databases;
    }
    Note(&ImportResult::referencesSkipped, missing.size());
    Note(&ImportResult::referencesCyclic, cycles.size());
    if (total == 0) {
        ReportProgress(100);
        return;
    }
    if (const std::string refusal = SpaceRefusal(total, databases, std::nullopt, heldBytes()); !refusal.empty()) {
        SetReadError(refusal);
        return;
    }
    const double step = 99.95 / static_cast<double>(total);
    auto done = std::make_shared<std::atomic<size_t>>(0);
    // Runs queued and not yet ended, oldest first, with their project: a few per worker, so what
    // is queued does not grow with the placements. Each symbol's database is written and its
    // memory given back once its last run has ended, while the workers go on with the next
    // symbols.
    std::deque<std::pair<const std::string*, std::future<void>>> runs;
    const size_t runLimit = 4 * m_pool.WorkerCount() + 16;
    const std::string* queuing = nullptr;  // the project whose runs are being queued
    auto endOldest = [&] {
        const std::string* project = runs.front().first;
        runs.front().second.wait();
        runs.pop_front();
        if (project != queuing && (runs.empty() || runs.front().first != project)) FinishDatabase(*project);
    };
    // Runs of at most kShapesPerTask shapes of one placed symbol, one kind each; the table is
    // read-only while they run.
    for (const auto& [key, placements] : projects) {
        if (Cancelled()) break;
        const std::string* name = &key;
        queuing = name;
        for (const Placed& p : placements) {
            if (Cancelled()) break;
            const CifSymbol* s = p.symbol;
            const CifTransform t = p.transform;
            auto queue = [&](size_t count, auto write) {
                for (size_t first = 0; first < count; first += kShapesPerTask) {
                    const size_t last = std::min(count, first + kShapesPerTask);
                    while (runs.size() >= runLimit) endOldest();
                    runs.emplace_back(name, m_pool.Enqueue([this, s, name, t, first, last, write, done, step] {
                        uint64_t written = 0, refused = 0;
                        for (size_t i = first; i < last && !Cancelled(); ++i) {
                            if (write(*s, *name, t, i))
                                ++written;
                            else
                                ++refused;
                            ReportProgress(std::min(100.0, 0.05 + static_cast<double>(++*done) * step));
                        }
                        if (written) AddWritten(written);
                        if (refused) AddRefused(refused);
                    }));
                }
            };
            queue(s->polygons.size(), [this](const CifSymbol& s, const std::string& key, const CifTransform& t, size_t i) {
                const CifPolygon& p = s.polygons[i];
                ZRGeomSegShapes* shapes = GetLayerShapes(key, p.layer, 0);
                if (!shapes) return false;
                ZRPath64 path = ToPath(p.points, t);
                if (path.size() >= 3 && !(path.back() == path.front())) path.push_back(path.front());
                return shapes->AddPolygon(path, 1.0, "") > 0;
            });
            queue(s->boxes.size(), [this](const CifSymbol& s, const std::string& key, const CifTransform& t, size_t i) {
                const CifBox& b = s.boxes[i];
                ZRGeomSegShapes* shapes = GetLayerShapes(key, b.layer, 0);
                std::vector<CifPoint> ring;
                if (!shapes || !CifBoxCorners(b, ring)) return false;
                return shapes->AddPolygon(ToPath(ring, t), 1.0, "") > 0;
            });
            queue(s->wires.size(), [this](const CifSymbol& s, const std::string& key, const CifTransform& t, size_t i) {
                const CifWire& w = s.wires[i];
                ZRGeomSegShapes* shapes = GetLayerShapes(key, w.layer, 0);
                if (!shapes) return false;
                const ZRPath64 points = ToPath(w.points, t);
                if (w.width == 0) return shapes->AddPolygonLine(points, 1.0, "") > 0;
                // Round: the area a circle of the wire's width covers moving along it.
                ZRPathStyle style;
                style.width = w.width;
                style.pathType = w.ends;
                ZRPaths64 rings;
                std::string why;
                if (!BuildPathOutline(points, style, rings, &why)) {
                    ZRLOG(2, "CIF wire of symbol " + key + " not imported: " + why);
                    return false;
                }
                for (const ZRPath64& ring : rings)
                    if (shapes->AddPolygon(ring, 1.0, "") <= 0) return false;
                return !rings.empty();
            });
        }
        queuing = nullptr;
        // Its runs may all have ended while it was queued.
        if (runs.empty() || runs.back().first != name) FinishDatabase(key);
    }
    queuing = nullptr;
    while (!runs.empty()) endOldest();
    ReportProgress(100);
}

ImportResult DBIndexManager::ImportCif(const std::filesystem::path& path, ProgressCallbackPercents* progress,
                                       size_t workers, StaleLayerQuestion question, const std::atomic<bool>* cancel) {
    ImportResult result;
    {
        CifImportJob job(path, workers);
        job.SetCancelFlag(cancel);
        job.SetProgress(progress);
        job.SetStaleLayerQuestion(std::move(question));
        job.Run();
        job.Teardown();
        result = job.Result();
        for (const auto& s : job.RefusedSymbols()) result.refusedSources.push_back("symbol " + s);
        for (const auto& [name, layer] : job.NamedLayers())
            result.namedLayers.push_back(name + " 导入为图层 " + std::to_string(layer));
    }
    return result;
}
