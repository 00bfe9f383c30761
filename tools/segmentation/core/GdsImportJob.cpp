#include "GdsImportJob.h"

#include <cmath>
#include <set>

#include "DBIndexManager.h"

namespace {

constexpr double kTiny = 1e-9;  // millimetres, and square millimetres for areas

bool IsTinyBox(const std::vector<gdstk::Vec2>& p) {
    if (p.empty()) return true;
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (const auto& v : p) {
        x0 = std::min(x0, v.x);
        x1 = std::max(x1, v.x);
        y0 = std::min(y0, v.y);
        y1 = std::max(y1, v.y);
    }
    return x1 - x0 < kTiny && y1 - y0 < kTiny;
}

double SignedArea(const std::vector<gdstk::Vec2>& p) {
    const size_t n = p.size();
    if (n < 3) return 0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto& a = p[i];
        const auto& b = p[(i + 1) % n];
        sum += a.x * b.y - b.x * a.y;
    }
    return sum / 2;
}

bool Convert(const gdstk::Vec2& v, ZRPoint64& out) { return ToPicometres(v.x, out.x) && ToPicometres(v.y, out.y); }

}  // namespace

gdstk::Vec2 TransformPoint(const CellTransform& t, gdstk::Vec2 p) {
    double x = t.magnification * p.x;
    double y = t.magnification * (t.xReflection ? -p.y : p.y);
    if (t.rotation != 0) {
        const double c = std::cos(t.rotation), s = std::sin(t.rotation);
        const double rx = x * c - y * s, ry = x * s + y * c;
        x = rx;
        y = ry;
    }
    return {x + t.originX, y + t.originY};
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
    Note(&ImportResult::pathsDropped, m_library.paths_skipped);
    Note(&ImportResult::textsDropped, m_library.texts_skipped);
    Note(&ImportResult::arraysNotExpanded, m_library.arrays_reduced);
    // Every datatype of a layer goes into the layer's one table: each one past the first of a
    // cell's layer is merged into it.
    uint64_t merged = 0;
    for (const gdstk::Cell& cell : m_library.cell_array) {
        std::set<uint64_t> tags;
        std::set<uint32_t> layers;
        for (const gdstk::Polygon& p : cell.polygon_array) {
            tags.insert(gdstk::pack_tag(p.tag));
            layers.insert(p.tag.layer);
        }
        merged += tags.size() - layers.size();
    }
    Note(&ImportResult::datatypesMerged, merged);
}

GdsImportJob::~GdsImportJob() {
    Teardown();
    m_library.free_all();
}

bool GdsImportJob::WritePolygon(ZRGeomSegShapes& shapes, const std::vector<gdstk::Vec2>& points) {
    ZRPath64 path(points.size());
    for (size_t i = 0; i < points.size(); ++i)
        if (!Convert(points[i], path[i])) {
            AddOutOfRange(1);
            return false;
        }
    if (points.size() < 2 || IsTinyBox(points))
        return shapes.AddPoint(path.empty() ? ZRPoint64{0, 0} : path[0], 1.0, "") > 0;
    if (std::fabs(SignedArea(points)) < kTiny) return shapes.AddPolygonLine(path, 1.0, "") > 0;
    if (path.size() >= 3 && !(path.back() == path.front())) path.push_back(path.front());
    return shapes.AddPolygon(path, 1.0, "") > 0;
}

void GdsImportJob::Queue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        ++m_outstanding;
    }
    m_pool.Enqueue([this, task = std::move(task)] {
        task();
        TaskDone();
    });
}

void GdsImportJob::TaskDone() {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (--m_outstanding == 0) m_waitDone.notify_all();
}

void GdsImportJob::Run() {
    if (!Result().readError.empty()) return;  // a read fault writes nothing
    m_cellCount = m_library.cell_array.size();
    if (m_cellCount == 0) return;
    for (const gdstk::Cell& cell : m_library.cell_array) Queue([this, &cell] { CellTask(cell); });
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_waitDone.wait(lock, [this] { return m_outstanding == 0; });
    }
    ReportProgress(100);
}

void GdsImportJob::CellTask(const gdstk::Cell& cell) {
    const double n = static_cast<double>(m_cellCount);
    const double share = 100.0 / n;
    const double base = static_cast<double>(m_cellsDone.load()) / n * 100.0;
    uint64_t unresolved = 0;
    for (const auto& r : cell.reference_array)
        if (!r.cell) ++unresolved;
    if (unresolved) AddReferencesSkipped(unresolved);

    auto cellDone = [this, n] {
        const size_t done = ++m_cellsDone;
        ReportProgress(static_cast<double>(done) / n * 100.0);
    };
    const size_t polygons = cell.polygon_array.size();
    if (polygons == 0) {
        cellDone();
        return;
    }
    // Every cell is imported here, once, in its own coordinates; its references count progress.
    const double d = 2.0 * static_cast<double>(polygons);
    const size_t total = polygons + cell.reference_array.size();
    auto finished = std::make_shared<std::atomic<size_t>>(0);
    auto step = [this, finished, total, d, base, share, cellDone] {
        const size_t c = ++*finished;
        ReportProgress(base + static_cast<double>(c) / d * share);
        if (c == total) cellDone();
    };
    for (size_t first = 0; first < polygons; first += kPolygonsPerTask) {
        const size_t last = std::min(polygons, first + kPolygonsPerTask);
        Queue([this, &cell, first, last, step] {
            uint64_t written = 0, refused = 0;
            for (size_t i = first; i < last; ++i) {
                const gdstk::Polygon& polygon = cell.polygon_array[i];
                ZRGeomSegShapes* shapes =
                    GetLayerShapes(cell.name, static_cast<int>(polygon.tag.layer), static_cast<int>(polygon.tag.type));
                if (shapes && WritePolygon(*shapes, polygon.point_array))
                    ++written;
                else
                    ++refused;
                step();
            }
            if (written) AddWritten(written);
            if (refused) AddRefused(refused);
        });
    }
    for (size_t i = 0; i < cell.reference_array.size(); ++i) Queue(step);
}

ImportResult DBIndexManager::ImportGds(const std::filesystem::path& path, ProgressCallbackPercents* progress,
                                       size_t workers) {
    ImportResult result;
    {
        GdsImportJob job(path, workers);
        job.SetProgress(progress);
        job.Run();
        job.Teardown();
        result = job.Result();
    }
    return result;
}
