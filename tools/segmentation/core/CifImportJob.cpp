#include "CifImportJob.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <set>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <utility>

#include "DBIndexManager.h"
#include "GeomSegCommon.h"
#include "PathOutline.h"
#include "cif/CifCommandParse.h"
#include "cif/CifCommandScan.h"

namespace {

using Int128 = __int128;
using Travine::CCifCommandScan;
using Travine::CifCallStep;
using Travine::CifCommand;
using Travine::CifXY;

struct Scale {
    int64_t a = 1, b = 1;
};

class Reader {
public:
    Reader(CifSymbolTable& table, CifReadReport& report) : m_table(table), m_report(report) {}

    // One command as the scan cut it, its ';' included, told by the given line (that of its
    // first byte that is not white space). It is read as the main program reads it
    // (CifParseCommand), after "E" too, though nothing after "E" is taken.
    void Command(const char* data, size_t size, uint64_t line) {
        CifCommand c;
        Travine::CifParseNotes notes;
        const bool parsed = Travine::CifParseCommand(data, size, c, notes);
        for (const std::string& warning : notes.warnings) ZRLOG(1, "CIF: " + warning);
        for (const std::string& error : notes.errors) ZRLOG(2, "CIF: " + error);
        // Only the commands CIF has fail.
        if (!parsed || (c.kind != CifCommand::Kind::None && c.kind != CifCommand::Kind::Unknown))
            ++m_report.statementsRecognised;
        if (!parsed) return ParseFault(line, notes.failure);
        if (m_ended) return;
        switch (c.kind) {
        case CifCommand::Kind::None: return;
        case CifCommand::Kind::DefineStart: return Define(c);
        case CifCommand::Kind::DefineFinish:
            m_symbol = nullptr, m_scale = Scale{}, m_wireEnds = 1, m_open.clear();
            return;
        case CifCommand::Kind::WireEnds: m_wireEnds = c.number; return;
        case CifCommand::Kind::Layer: return Layer(c.name);
        case CifCommand::Kind::Box:
        case CifCommand::Kind::Polygon:
        case CifCommand::Kind::Wire:
        case CifCommand::Kind::RoundFlash: return Shape(c);
        case CifCommand::Kind::Call: return Call(c);
        case CifCommand::Kind::End: m_ended = true; return;
        default: ++m_report.statementsIgnored; return;
        }
    }
    // The end mark "E" after the last ';'.
    void EndMark() {
        ++m_report.statementsRecognised;
        m_ended = true;
    }
    // A fault of the text the main program's reader tells by its line (a command it cannot
    // read, a comment never closed, a file cut off in a command): the first wins over every
    // other fault.
    void ParseFault(uint64_t line, const std::string& why) {
        if (m_parseFault.empty()) m_parseFault = "第" + std::to_string(line) + "行：" + why;
    }

    // After the last statement: a definition left open and a file without "E" refuse it. Layers
    // named, not numbered, take the numbers no numbered layer of the file has, in order of first
    // use.
    void Finish() {
        if (!m_open.empty()) Fault("符号 " + m_open + " 缺少DF");
        if (!m_ended) Fault("文件缺少结束命令E");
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
    const std::string& FaultText() const { return m_parseFault.empty() ? m_fault : m_parseFault; }

private:
    void Fault(const std::string& why) {
        if (m_fault.empty()) m_fault = why;
    }
    // Picometres the main program's layout holds: 2^31 - 1 nm either way.
    static bool InLayout(int64_t pm) { return pm >= -kMaxLayoutPm && pm <= kMaxLayoutPm; }
    static bool InLayout(const std::vector<CifPoint>& points) {
        return std::all_of(points.begin(), points.end(), [](const CifPoint& p) { return InLayout(p.x) && InLayout(p.y); });
    }
    void OutOfLayout(const char* field) {
        Fault((m_symbol ? "符号 " + m_symbol->name : std::string("符号之外")) + "：数值超出范围（" + field + "）");
    }
    static constexpr int64_t kMaxLayoutPm = int64_t(2147483647) * 1000;

    // The picometres of v at the symbol's scale; false (the file refused naming field) when
    // they leave the layout.
    bool Length(int64_t v, int64_t& pm, const char* field) {
        if (CifToPicometres(v, m_scale.a, m_scale.b, pm) && InLayout(pm)) return true;
        OutOfLayout(field);
        return false;
    }
    bool Points(const std::vector<CifXY>& from, std::vector<CifPoint>& out, const char* field) {
        out.clear();
        out.reserve(from.size());
        for (const CifXY& q : from) {
            CifPoint p;
            if (!Length(q.x, p.x, field) || !Length(q.y, p.y, field)) return false;
            out.push_back(p);
        }
        return true;
    }

    void Define(const CifCommand& c) {
        if (!m_open.empty()) return Fault("符号 " + m_open + " 缺少DF");
        const std::string key = std::to_string(c.number);
        m_open = key;
        if (!m_defined.insert(key).second) return Fault("符号编号重复：" + key);
        m_scale = Scale{c.a, c.b};
        m_wireEnds = 1;
        CifSymbol& s = m_table[key];
        s.name = key;
        s.defined = m_defined.size() - 1;
        m_symbol = &s;
    }

    void Layer(const std::string& name) {
        // "L 5", and KLayout's "L L5D0" or "L5D0" (layer 5, datatype 0), go to layer 5; any other
        // name to a layer of its own (numbered by Finish).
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

    // C n [T x y | M X | M Y | R a b] ...: the steps apply in the order written.
    void Call(const CifCommand& c) {
        // A call between symbols goes to CIF_TOP, as the main program keeps it.
        CifCall call;
        call.symbol = std::to_string(c.number);
        for (const CifCallStep& step : c.steps) {
            CifTransform t;
            switch (step.kind) {
            case CifCallStep::Kind::MirrorX: t.a = -1; break;
            case CifCallStep::Kind::MirrorY: t.d = -1; break;
            case CifCallStep::Kind::Translate:
                if (!CifToPicometres(step.x, m_scale.a, m_scale.b, t.tx) || !CifToPicometres(step.y, m_scale.a, m_scale.b, t.ty))
                    return OutOfLayout("DesPoint");
                break;
            case CifCallStep::Kind::Rotate: {
                // R 0 0 turns nothing, as the main program reads it.
                const double length = std::hypot(static_cast<double>(step.x), static_cast<double>(step.y));
                if (length == 0) break;
                const double cosine = step.x / length, sine = step.y / length;
                t.a = cosine, t.b = -sine, t.c = sine, t.d = cosine;
                break;
            }
            }
            call.transform = call.transform.Then(t);
        }
        if (!InLayout(call.transform.tx) || !InLayout(call.transform.ty)) return OutOfLayout("DesPoint");
        Into().calls.push_back(std::move(call));
    }

    // The symbol the next shape or call goes to: the one open, or, between symbols, the file's
    // own content, which the main program keeps as a cell of its own (CIF_TOP, kTopSymbol).
    CifSymbol& Into() {
        if (m_symbol) return *m_symbol;
        CifSymbol& top = m_table[kTopSymbol];
        top.name = kTopSymbol;
        return top;
    }

    // Shapes between symbols go to CIF_TOP at CIF's own unit, as the main program reads them.
    void Shape(const CifCommand& c) {
        CifSymbol* into = &Into();
        if (c.kind == CifCommand::Kind::Box) {
            CifBox box;
            box.layer = m_layer;
            box.dx = c.direction.x, box.dy = c.direction.y;
            if (!Length(c.centre.x, box.centreX, "CenterPoint") || !Length(c.centre.y, box.centreY, "CenterPoint") ||
                !Length(c.length, box.width, "Width") || !Length(c.width, box.height, "Height"))
                return;
            std::vector<CifPoint> ring;
            if (!CifBoxCorners(box, ring)) return OutOfLayout("CenterPoint");
            into->boxes.push_back(box);
            return;
        }
        if (c.kind == CifCommand::Kind::Polygon) {
            CifPolygon polygon;
            polygon.layer = m_layer;
            if (!Points(c.points, polygon.points, "PointArray")) return;
            into->polygons.push_back(std::move(polygon));
            return;
        }
        CifWire wire;
        wire.layer = m_layer;
        if (c.kind == CifCommand::Kind::RoundFlash) {
            // R diameter x y: a disc, the area of a round-ended wire of that width at one point.
            int64_t radius = 0;
            wire.points.resize(1);
            if (!Length(c.centre.x, wire.points[0].x, "CenterPoint") || !Length(c.centre.y, wire.points[0].y, "CenterPoint") ||
                !CifToPicometres(c.number, m_scale.a, m_scale.b, wire.width) ||
                !Length(c.number / 2, radius, "Radius"))
                return;
            into->wires.push_back(std::move(wire));
            return;
        }
        // W width x y ...
        wire.ends = m_wireEnds;
        if (!Points(c.points, wire.points, "PointArray") || !Length(c.number, wire.width, "LineWidth")) return;
        into->wires.push_back(std::move(wire));
    }

    CifSymbolTable& m_table;
    CifReadReport& m_report;
    CifSymbol* m_symbol = nullptr;
    Scale m_scale;
    int m_layer = 0;  // a named layer: -1 - its index in m_names until Finish
    int32_t m_wireEnds = 1;
    std::vector<std::string> m_names;  // layer names, in order of first use
    std::set<int> m_numbered;          // layer numbers the file gives
    std::set<std::string> m_defined;   // symbols defined so far
    std::string m_open;                // the symbol whose DF is still to come
    bool m_ended = false;              // "E" was read
    std::string m_parseFault;          // "第N行：<why>"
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
    if (box.dx != 0 && box.dy != 0) {
        // Turned other than by a quarter: corners to the nearest picometre.
        const double length = std::hypot(static_cast<double>(box.dx), static_cast<double>(box.dy));
        const double cosine = box.dx / length, sine = box.dy / length;
        const double w = static_cast<double>(box.width) / 2, h = static_cast<double>(box.height) / 2;
        ring.clear();
        for (const auto& [u, v] : {std::pair{-1, -1}, std::pair{1, -1}, std::pair{1, 1}, std::pair{-1, 1}}) {
            const double x = static_cast<double>(box.centreX) + u * w * cosine - v * h * sine;
            const double y = static_cast<double>(box.centreY) + u * w * sine + v * h * cosine;
            if (!(std::fabs(x) < 9.2e18 && std::fabs(y) < 9.2e18)) return false;
            ring.push_back(CifPoint{std::llround(x), std::llround(y)});
        }
        ring.push_back(ring.front());
        return true;
    }
    // Along y (0 n, n either way) the width runs up; 0 0 and n 0 leave it along x. The corners
    // keep the full width and height: the far side is the near side plus the size.
    const bool upright = box.dx == 0 && box.dy != 0;
    const int64_t sizeX = upright ? box.height : box.width, sizeY = upright ? box.width : box.height;
    const Int128 x0 = static_cast<Int128>(box.centreX) - sizeX / 2;
    const Int128 y0 = static_cast<Int128>(box.centreY) - sizeY / 2;
    const Int128 x1 = x0 + sizeX, y1 = y0 + sizeY;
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
    // Refused as the main program's reader refuses it: "<path> <its words>".
    auto refuse = [&] {
        rep.error = path.string() + " " + reader.FaultText();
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
                reader.Command(command.data(), command.size(),
                               lineOf(Travine::CifCommandFirstByte(command.data(), command.size())));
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
        reader.EndMark();
    else if (scan.InComment())
        reader.ParseFault(lineOf(scan.CommentStart()), "注释没有结束");
    else if (scan.InCommand())
        reader.ParseFault(lineOf(scan.CommandStart()), "文件在命令中途结束");
    if (!reader.FaultText().empty()) return refuse();
    if (rep.statementsRecognised == 0) return notCif("没有可识别的 CIF 语句");
    reader.Finish();
    if (!reader.FaultText().empty()) return refuse();
    return true;
}

CifImportJob::CifImportJob(std::filesystem::path path, size_t workers) : ImportJob(std::move(path), workers) {
    CifReadReport report;
    if (!CifTextReader(m_symbols, m_path, &report)) {
        SetReadError(report.error);
        m_symbols.clear();
        return;
    }
    Note(&ImportResult::statementsIgnored, report.statementsIgnored);
    m_namedLayers = std::move(report.namedLayers);
    // A call of a symbol the file does not define, or calls that lead back to a symbol, refuse
    // the file as the main program refuses it.
    std::vector<const CifSymbol*> inFileOrder;
    for (const auto& [key, symbol] : m_symbols) inFileOrder.push_back(&symbol);
    std::stable_sort(inFileOrder.begin(), inFileOrder.end(),
                     [](const CifSymbol* a, const CifSymbol* b) { return a->defined < b->defined; });
    CellReferences cells;
    for (const CifSymbol* symbol : inFileOrder) {
        std::vector<std::string> called;
        for (const CifCall& call : symbol->calls) called.push_back(call.symbol);
        cells.emplace_back(symbol->name, std::move(called));
    }
    if (std::string refusal = ReferenceRefusal(cells); !refusal.empty()) {
        SetReadError(refusal);
        m_symbols.clear();
    }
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
            // A file with a call of a missing symbol or a cycle was refused when read: a guard.
            if (callee == m_symbols.end() || std::find(path.begin(), path.end(), call.symbol) != path.end()) continue;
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
        for (const auto& [name, layer] : job.NamedLayers())
            result.namedLayers.push_back(name + " 导入为图层 " + std::to_string(layer));
        // The names stay with the projects, for every symbol's database written.
        for (const auto& [db, layers] : result.shapesPerLayer) NameLayers(db, "Orig", job.NamedLayers());
    }
    return result;
}
