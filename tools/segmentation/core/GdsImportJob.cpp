#include "GdsImportJob.h"

#include <cmath>
#include <limits>
#include <set>

#include "DBIndexManager.h"
#include "PathOutline.h"

namespace {

constexpr uint64_t kBeyond = std::numeric_limits<uint64_t>::max();

// Whether c lies on the line through a and b (a != b), exactly: the cross product in 128 bits,
// or in long double where a difference is too large for their products (near the ends of the
// picometre range).
bool OnLine(const ZRPoint64& a, const ZRPoint64& b, const ZRPoint64& c) {
    const __int128 ux = static_cast<__int128>(b.x) - a.x, uy = static_cast<__int128>(b.y) - a.y;
    const __int128 vx = static_cast<__int128>(c.x) - a.x, vy = static_cast<__int128>(c.y) - a.y;
    constexpr __int128 kSafe = static_cast<__int128>(1) << 62;
    auto small = [&](__int128 v) { return v < kSafe && v > -kSafe; };
    if (small(ux) && small(uy) && small(vx) && small(vy)) return ux * vy == uy * vx;
    return static_cast<long double>(ux) * static_cast<long double>(vy) ==
           static_cast<long double>(uy) * static_cast<long double>(vx);
}

// The two points of a collinear path farthest apart along its line, in the order they come: the
// segment its outline covers. Empty when the points do not lie on one line or all coincide.
ZRPath64 CoveredSegment(const ZRPath64& path) {
    size_t other = 0;
    while (other < path.size() && path[other] == path[0]) ++other;
    if (other == path.size()) return {};
    const ZRPoint64 a = path[0], b = path[other];
    for (const ZRPoint64& p : path)
        if (!OnLine(a, b, p)) return {};
    // Along the line, by the coordinate that changes between a and b.
    const bool byX = a.x != b.x;
    size_t low = 0, high = 0;
    for (size_t i = 1; i < path.size(); ++i) {
        const int64_t v = byX ? path[i].x : path[i].y;
        if (v < (byX ? path[low].x : path[low].y)) low = i;
        if (v > (byX ? path[high].x : path[high].y)) high = i;
    }
    return low < high ? ZRPath64{path[low], path[high]} : ZRPath64{path[high], path[low]};
}

// Squared distance in long double (no overflow across the picometre range).
long double Distance2(const ZRPoint64& a, const ZRPoint64& b) {
    const long double dx = static_cast<long double>(a.x) - b.x, dy = static_cast<long double>(a.y) - b.y;
    return dx * dx + dy * dy;
}

// The points in picometres, without counting a point beyond the range (false then).
bool ToPathQuietly(const std::vector<gdstk::Vec2>& points, ZRPath64& path) {
    path.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        if (!ToPicometres(points[i].x, path[i].x) || !ToPicometres(points[i].y, path[i].y)) return false;
    return true;
}

bool AllCoincide(const ZRPath64& path) {
    return std::all_of(path.begin(), path.end(), [&](const ZRPoint64& p) { return p == path.front(); });
}

bool Convert(const gdstk::Vec2& v, ZRPoint64& out) { return ToPicometres(v.x, out.x) && ToPicometres(v.y, out.y); }

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > kBeyond - b ? kBeyond : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) { return a != 0 && b > kBeyond / a ? kBeyond : a * b; }

}  // namespace

Placement Placement::After(const Placement& in) const {
    Placement out;
    out.a = a * in.a + b * in.c;
    out.b = a * in.b + b * in.d;
    out.c = c * in.a + d * in.c;
    out.d = c * in.b + d * in.d;
    out.tx = a * in.tx + b * in.ty + tx;
    out.ty = c * in.tx + d * in.ty + ty;
    return out;
}

Placement ReferencePlacement(const gdstk::Reference& r, uint64_t column, uint64_t row) {
    // The file gives whole degrees as a rule; a multiple of 90 turns exactly, without the few
    // parts in 10^16 that cos and sin of the radians would leave.
    double cs = std::cos(r.rotation), sn = std::sin(r.rotation);
    const double quarters = r.rotation / (M_PI / 2);
    const double nearest = std::round(quarters);
    if (std::fabs(quarters - nearest) < 1e-12) {
        static const double kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
        const int q = static_cast<int>(std::fmod(std::fmod(nearest, 4.0) + 4.0, 4.0));
        cs = kCos[q];
        sn = kSin[q];
    }
    const double m = r.magnification;
    const double f = r.x_reflection ? -1.0 : 1.0;
    Placement p;
    p.a = m * cs;
    p.b = -m * sn * f;
    p.c = m * sn;
    p.d = m * cs * f;
    const double i = static_cast<double>(column), j = static_cast<double>(row);
    p.tx = r.origin.x + i * r.repetition.v1.x + j * r.repetition.v2.x;
    p.ty = r.origin.y + i * r.repetition.v1.y + j * r.repetition.v2.y;
    return p;
}

bool ToPicometres(double mm, int64_t& out) {
    const double pm = std::round(mm * 1e9);
    // 2^63 is exact as a double; every double below it (and at or above -2^63) converts.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(pm >= -kLimit && pm < kLimit)) return false;
    out = static_cast<int64_t>(pm);
    return true;
}


GdsImportJob::GdsImportJob(std::filesystem::path path, size_t workers) : ImportJob(std::move(path), workers) {
    gdstk::ErrorCode code = gdstk::ErrorCode::NoError;
    std::string message;
    m_library = gdstk::read_gds(m_path.string(), 0.001, 0.001, nullptr, &code, &message);
    if (code != gdstk::ErrorCode::NoError) {
        SetReadError(message.empty() ? "cannot read " + m_path.string() : message);
        return;
    }
    Note(&ImportResult::textsDropped, m_library.texts_skipped);
    // A reference to a missing cell, or a cycle of references, refuses the file as the main
    // program refuses it: both programs give one verdict on a file.
    CellReferences cells;
    cells.reserve(m_library.cell_array.size());
    for (const gdstk::Cell& cell : m_library.cell_array) {
        std::vector<std::string> placed;
        placed.reserve(cell.reference_array.size());
        for (const gdstk::Reference& r : cell.reference_array) placed.push_back(r.cell ? r.cell->name : r.name);
        cells.emplace_back(cell.name, std::move(placed));
    }
    if (std::string refusal = ReferenceRefusal(cells); !refusal.empty()) SetReadError(refusal);
}

GdsImportJob::~GdsImportJob() {
    Teardown();
    m_library.free_all();
}

size_t GdsImportJob::IndexOf(const gdstk::Cell* cell) const {
    return static_cast<size_t>(cell - m_library.cell_array.data());
}

bool GdsImportJob::Placeable(size_t holder, const gdstk::Reference& r) const {
    return r.cell && m_facts[IndexOf(r.cell)].component != m_facts[holder].component &&
           r.repetition.get_count() > 0;
}

std::vector<std::vector<size_t>> GdsImportJob::Components() const {
    // Tarjan's algorithm with an explicit stack: a chain of thousands of cells must not
    // exhaust the thread's stack.
    const size_t n = m_library.cell_array.size();
    constexpr size_t kUnseen = std::numeric_limits<size_t>::max();
    std::vector<size_t> index(n, kUnseen), low(n, 0);
    std::vector<bool> onStack(n, false);
    std::vector<size_t> stack;
    std::vector<std::vector<size_t>> out;
    size_t counter = 0;
    struct Frame {
        size_t cell;
        size_t next;
    };
    std::vector<Frame> frames;
    for (size_t start = 0; start < n; ++start) {
        if (index[start] != kUnseen) continue;
        frames.push_back({start, 0});
        index[start] = low[start] = counter++;
        stack.push_back(start);
        onStack[start] = true;
        while (!frames.empty()) {
            Frame& f = frames.back();
            const auto& refs = m_library.cell_array[f.cell].reference_array;
            if (f.next < refs.size()) {
                const gdstk::Reference& r = refs[f.next++];
                if (!r.cell) continue;
                const size_t w = IndexOf(r.cell);
                if (index[w] == kUnseen) {
                    index[w] = low[w] = counter++;
                    stack.push_back(w);
                    onStack[w] = true;
                    frames.push_back({w, 0});
                } else if (onStack[w]) {
                    low[f.cell] = std::min(low[f.cell], index[w]);
                }
                continue;
            }
            const size_t v = f.cell;
            frames.pop_back();
            if (!frames.empty()) low[frames.back().cell] = std::min(low[frames.back().cell], low[v]);
            if (low[v] != index[v]) continue;
            std::vector<size_t> component;
            size_t w;
            do {
                w = stack.back();
                stack.pop_back();
                onStack[w] = false;
                component.push_back(w);
            } while (w != v);
            out.push_back(std::move(component));
        }
    }
    return out;
}

void GdsImportJob::CountFlattened(const std::vector<std::vector<size_t>>& components) {
    uint64_t missing = 0, cyclic = 0, empty = 0;
    for (size_t c = 0; c < components.size(); ++c)
        for (size_t cell : components[c]) m_facts[cell].component = c;
    for (size_t c = 0; c < components.size(); ++c) {
        for (size_t cell : components[c]) {
            const gdstk::Cell& holder = m_library.cell_array[cell];
            CellFacts& facts = m_facts[cell];
            facts.own = holder.polygon_array.size() + holder.path_array.size();
            facts.flat = facts.own;
            for (const gdstk::Reference& r : holder.reference_array) {
                if (!r.cell) {
                    ++missing;
                } else if (m_facts[IndexOf(r.cell)].component == c) {
                    ++cyclic;
                } else if (r.repetition.get_count() == 0) {
                    ++empty;
                } else {
                    // The placed cell's component came earlier: its count is final.
                    facts.flat = SaturatingAdd(facts.flat,
                                               SaturatingMul(r.repetition.get_count(), m_facts[IndexOf(r.cell)].flat));
                }
            }
        }
    }
    AddReferencesSkipped(missing);
    Note(&ImportResult::referencesCyclic, cyclic);
    Note(&ImportResult::arraysEmpty, empty);
}

void GdsImportJob::Queue(const std::string& project, std::function<void()> task) {
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        // A bound on queued runs keeps the flattening's memory small however many copies a
        // layout places; only Run queues, and it is no worker, so the workers drain the queue.
        const size_t limit = 4 * m_pool.WorkerCount() + 16;
        m_waitDone.wait(lock, [&] { return m_outstanding < limit; });
        ++m_outstanding;
        ++m_projectTasks[project];
    }
    m_pool.Enqueue([this, project, task = std::move(task)] {
        task();
        TaskDone(project);
    });
}

void GdsImportJob::TaskDone(const std::string& project) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    --m_outstanding;
    --m_projectTasks[project];
    m_waitDone.notify_all();
}

void GdsImportJob::FinishWritten(bool all) {
    std::vector<std::string> ready;
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        for (auto it = m_queuedProjects.begin(); it != m_queuedProjects.end();) {
            if (all || m_projectTasks[*it] == 0) {
                ready.push_back(*it);
                it = m_queuedProjects.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::string& project : ready) FinishDatabase(project);
}

void GdsImportJob::Run() {
    if (!Result().readError.empty()) return;  // a read fault writes nothing
    const size_t n = m_library.cell_array.size();
    if (n == 0) return;
    m_facts.assign(n, CellFacts{});
    const std::vector<std::vector<size_t>> components = Components();
    CountFlattened(components);

    // Tags per project, for the count of datatypes merged into their layer's table: a cell's
    // tags with those of every cell it places, in the components' order.
    std::vector<std::set<uint64_t>> tags(n);
    for (const auto& component : components) {
        for (size_t cell : component) {
            const gdstk::Cell& c = m_library.cell_array[cell];
            for (const gdstk::Polygon& p : c.polygon_array) tags[cell].insert(gdstk::pack_tag(p.tag));
            for (const gdstk::FlexPath& p : c.path_array) tags[cell].insert(gdstk::pack_tag(p.tag));
            for (const gdstk::Reference& r : c.reference_array)
                if (Placeable(cell, r)) tags[cell].insert(tags[IndexOf(r.cell)].begin(), tags[IndexOf(r.cell)].end());
        }
    }
    uint64_t merged = 0, flattened = 0, largest = 0;
    std::vector<const gdstk::Cell*> projects;
    for (size_t i = 0; i < n; ++i) {
        const gdstk::Cell& cell = m_library.cell_array[i];
        if (m_facts[i].flat == 0) continue;
        flattened = SaturatingAdd(flattened, m_facts[i].flat);
        largest = std::max(largest, m_facts[i].flat);
        std::set<uint32_t> layers;
        for (uint64_t t : tags[i]) layers.insert(gdstk::get_layer(t));
        merged += tags[i].size() - layers.size();
        projects.push_back(&cell);
        m_totalShapes += static_cast<double>(m_facts[i].flat);
    }
    Note(&ImportResult::datatypesMerged, merged);
    // A file whose shapes would not fit is not begun: nothing is written.
    if (const std::string refusal = SpaceRefusal(flattened, projects.size(), largest); !refusal.empty()) {
        SetReadError(refusal);
        return;
    }
    // Each project's database is written and its memory given back once its shapes are in,
    // while the workers go on with the next projects.
    for (const gdstk::Cell* cell : projects) {
        if (Cancelled()) break;
        ImportProject(*cell);
        {
            std::lock_guard<std::mutex> lock(m_waitMutex);
            m_queuedProjects.push_back(cell->name);
        }
        FinishWritten(false);
    }
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_waitDone.wait(lock, [this] { return m_outstanding == 0; });
    }
    FinishWritten(true);
    ReportProgress(100);
}

void GdsImportJob::ImportProject(const gdstk::Cell& root) {
    std::vector<Piece> batch;
    size_t batchShapes = 0;
    auto flush = [&] {
        if (batch.empty()) return;
        Queue(root.name, [this, name = std::string(root.name), pieces = std::move(batch)] { WritePieces(name, pieces); });
        batch.clear();
        batchShapes = 0;
    };
    auto emit = [&](const gdstk::Cell& cell, const Placement& placement) {
        const size_t total = cell.polygon_array.size() + cell.path_array.size();
        for (size_t first = 0; first < total;) {
            const size_t last = std::min(total, first + (kPolygonsPerTask - batchShapes));
            batch.push_back(Piece{&cell, placement, first, last});
            batchShapes += last - first;
            first = last;
            if (batchShapes >= kPolygonsPerTask) flush();
        }
    };
    struct Frame {
        const gdstk::Cell* cell;
        Placement placement;
        size_t ref = 0;
        uint64_t copy = 0;
    };
    emit(root, Placement{});
    std::vector<Frame> frames{{&root, Placement{}}};
    while (!frames.empty() && !Cancelled()) {
        Frame& f = frames.back();
        const auto& refs = f.cell->reference_array;
        if (f.ref >= refs.size()) {
            frames.pop_back();
            continue;
        }
        const gdstk::Reference& r = refs[f.ref];
        if (!Placeable(IndexOf(f.cell), r) || f.copy >= r.repetition.get_count() || m_facts[IndexOf(r.cell)].flat == 0) {
            ++f.ref;
            f.copy = 0;
            continue;
        }
        const uint64_t columns = r.repetition.type == gdstk::RepetitionType::None ? 1 : r.repetition.columns;
        const Placement placed = f.placement.After(ReferencePlacement(r, f.copy % columns, f.copy / columns));
        ++f.copy;
        emit(*r.cell, placed);
        if (!r.cell->reference_array.empty()) frames.push_back(Frame{r.cell, placed});  // f is stale from here
    }
    flush();
}

void GdsImportJob::WritePieces(const std::string& project, const std::vector<Piece>& pieces) {
    if (Cancelled()) return;  // nothing of it is written
    uint64_t written = 0, refused = 0, done = 0;
    std::vector<gdstk::Vec2> points;
    for (const Piece& piece : pieces) {
        const size_t polygons = piece.cell->polygon_array.size();
        for (size_t i = piece.first; i < piece.last; ++i) {
            ++done;
            const bool isPolygon = i < polygons;
            const std::vector<gdstk::Vec2>& source =
                isPolygon ? piece.cell->polygon_array[i].point_array : piece.cell->path_array[i - polygons].point_array;
            const gdstk::Tag tag = isPolygon ? piece.cell->polygon_array[i].tag : piece.cell->path_array[i - polygons].tag;
            points.resize(source.size());
            for (size_t k = 0; k < source.size(); ++k) points[k] = piece.placement.Apply(source[k]);
            ZRGeomSegShapes* shapes = GetLayerShapes(project, static_cast<int>(tag.layer), static_cast<int>(tag.type));
            if (!shapes) {
                ++refused;
            } else if (isPolygon) {
                WritePolygon(*shapes, points, &source) ? ++written : ++refused;
            } else {
                const gdstk::FlexPath& path = piece.cell->path_array[i - polygons];
                // A magnified copy widens the path, unless the file gives its width as absolute.
                const double scale = std::sqrt(std::fabs(piece.placement.a * piece.placement.d -
                                                         piece.placement.b * piece.placement.c));
                const uint64_t rows = WritePath(*shapes, path, points, scale);
                rows ? written += rows : ++refused;
            }
        }
    }
    if (written) AddWritten(written);
    if (refused) AddRefused(refused);
    const uint64_t total = m_shapesDone += done;
    ReportProgress(std::min(99.99, static_cast<double>(total) / m_totalShapes * 100.0));
}

bool GdsImportJob::ToPath(const std::vector<gdstk::Vec2>& points, ZRPath64& path) {
    path.resize(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        if (!Convert(points[i], path[i])) {
            AddOutOfRange(1);
            return false;
        }
    return true;
}

bool GdsImportJob::WritePolygon(ZRGeomSegShapes& shapes, const std::vector<gdstk::Vec2>& points,
                                const std::vector<gdstk::Vec2>* unplaced) {
    ZRPath64 path;
    if (!ToPath(points, path)) return false;
    if (path.empty()) return shapes.AddPoint(ZRPoint64{0, 0}, 1.0, "") > 0;
    if (AllCoincide(path)) return shapes.AddPoint(path[0], 1.0, "") > 0;
    // Only a polygon without area is a line, whatever its size: a 5 nm dot of an e-beam layout
    // is a dot to write. Its points are tested as the file gives them (whole picometres for any
    // database unit down to 1 pm), where points on one line lie on it exactly; a placement
    // turned by an odd angle rounds them off it.
    bool collinear = !CoveredSegment(path).empty();
    if (!collinear && unplaced) {
        ZRPath64 own;
        collinear = ToPathQuietly(*unplaced, own) && !AllCoincide(own) && !CoveredSegment(own).empty();
    }
    if (collinear) {
        // The outline of such a polygon runs along one segment and back: that segment.
        ZRPath64 segment = CoveredSegment(path);
        if (segment.empty()) segment = {path.front(), *std::max_element(path.begin(), path.end(), [&](auto& a, auto& b) {
                                            return Distance2(path.front(), a) < Distance2(path.front(), b);
                                        })};
        return shapes.AddPolygonLine(segment, 1.0, "") > 0;
    }
    if (path.size() >= 3 && !(path.back() == path.front())) path.push_back(path.front());
    return shapes.AddPolygon(path, 1.0, "") > 0;
}

uint64_t GdsImportJob::WritePath(ZRGeomSegShapes& shapes, const gdstk::FlexPath& path,
                                 const std::vector<gdstk::Vec2>& points, double scale) {
    if (!(path.width > 0)) return WriteLine(shapes, points) ? 1 : 0;
    const double unit = path.absolute_width ? 1.0 : scale;
    ZRPathStyle style;
    int64_t width = 0, begin = 0, end = 0;
    if (!ToPicometres(path.width * unit, width) || !ToPicometres(path.end_extensions.x * scale, begin) ||
        !ToPicometres(path.end_extensions.y * scale, end)) {
        AddOutOfRange(1);
        return 0;
    }
    ZRPath64 spine;
    if (!ToPath(points, spine)) return 0;
    style.width = width;
    style.pathType = static_cast<int32_t>(path.end_type);
    style.beginExtension = begin;
    style.endExtension = end;
    ZRPaths64 rings;
    std::string why;
    if (!BuildPathOutline(spine, style, rings, &why)) {
        ZRLOG(2, "GdsImportJob::WritePath: a path of layer " + std::to_string(path.tag.layer) + " not imported: " + why);
        return 0;
    }
    // A path that covers no area (a single point with flush ends) is the point it stands on.
    if (rings.empty()) return WriteLine(shapes, points) ? 1 : 0;
    uint64_t rows = 0;
    for (const ZRPath64& ring : rings) {
        if (shapes.AddPolygon(ring, 1.0, "") <= 0) return 0;
        ++rows;
    }
    return rows;
}

bool GdsImportJob::WriteLine(ZRGeomSegShapes& shapes, const std::vector<gdstk::Vec2>& points) {
    ZRPath64 path;
    if (!ToPath(points, path)) return false;
    if (path.size() < 2 || AllCoincide(path))
        return shapes.AddPoint(path.empty() ? ZRPoint64{0, 0} : path[0], 1.0, "") > 0;
    return shapes.AddPolygonLine(path, 1.0, "") > 0;
}

ImportResult DBIndexManager::ImportGds(const std::filesystem::path& path, ProgressCallbackPercents* progress,
                                       size_t workers, StaleLayerQuestion question, const std::atomic<bool>* cancel) {
    ImportResult result;
    {
        GdsImportJob job(path, workers);
        job.SetCancelFlag(cancel);
        job.SetProgress(progress);
        job.SetStaleLayerQuestion(std::move(question));
        job.Run();
        job.Teardown();
        result = job.Result();
    }
    return result;
}
