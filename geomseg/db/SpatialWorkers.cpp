#include "SpatialWorkers.h"

#include <spatialite.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "GeometryBlob.h"
#include "GeosBlob.h"
#include "RectilinearUnion.h"
#include "ZRDBStepSql.h"

namespace {
constexpr size_t kDefaultMergePartSize = 256;
// Free connections a pool keeps open: as many as the unions of large groups hold at once, each
// of a step's workers uniting the parts of a group on as many threads again.
const size_t kMaxFree = [] {
    const size_t threads = std::max(8u, std::thread::hardware_concurrency());
    return threads * threads;
}();
std::atomic<size_t> g_mergePartSize{0};
}  // namespace

size_t MergePartSize() {
    const size_t n = g_mergePartSize.load(std::memory_order_relaxed);
    return n == 0 ? kDefaultMergePartSize : n;
}

void SetMergePartSizeForTesting(size_t members) { g_mergePartSize.store(members, std::memory_order_relaxed); }

SpatialWorkers::Connection::~Connection() {
    for (sqlite3_stmt* stmt : {m_intersects, m_clear, m_add, m_union, m_align, m_aligned, m_alignClear})
        sqlite3_finalize(stmt);
    if (m_db) sqlite3_close_v2(m_db);
    if (m_cache) spatialite_cleanup_ex(m_cache);
    if (m_geos) GEOS_finish_r(static_cast<GEOSContextHandle_t>(m_geos));
}

bool SpatialWorkers::Connection::Open() {
    // Used by one thread at a time: SQLite's own mutexes are not needed.
    if (sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        ZRLOG(3, "SpatialWorkers: cannot open a connection");
        return false;
    }
    // Only SpatiaLite's functions are used here: no spatial metadata tables.
    m_cache = ZRDBUtils::InitSpatialite(m_db);
    if (!m_cache) {
        ZRLOG(3, "SpatialWorkers: spatialite_alloc_connection failed");
        return false;
    }
    if (sqlite3_exec(m_db, "PRAGMA journal_mode = OFF; CREATE TABLE members (g BLOB);", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        ZRLOG(3, "SpatialWorkers: cannot set up a connection");
        return false;
    }
    return true;
}

sqlite3_stmt* SpatialWorkers::Connection::Prepare(sqlite3_stmt*& stmt, const char* sql) {
    if (!stmt && sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    return stmt;
}

namespace {
// The union of polygons formed by GEOS straight from their blobs; false when it is left to SQL.
bool UniteWithGeos(GEOSContextHandle_t context, const std::vector<const std::string*>& geometries, std::string& out);

int BindGeometry(sqlite3_stmt* stmt, int at, const std::string& blob) {
    return blob.empty() ? sqlite3_bind_null(stmt, at)
                        : sqlite3_bind_blob(stmt, at, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
}
}  // namespace

int SpatialWorkers::Connection::Intersects(const std::string& a, const std::string& b) {
    sqlite3_stmt* stmt = Prepare(m_intersects, "SELECT ST_Intersects(?1, ?2);");
    if (!stmt) return -1;
    int result = -1;
    if (BindGeometry(stmt, 1, a) == SQLITE_OK && BindGeometry(stmt, 2, b) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER)
        result = sqlite3_column_int(stmt, 0);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return result == 0 || result == 1 ? result : -1;
}

void SpatialWorkers::Connection::IntersectsEach(const std::string& a, const std::vector<const std::string*>& others,
                                                std::vector<int>& out) {
    out.assign(others.size(), -1);
    if (!m_geos) m_geos = GEOS_init_r();
    GEOSContextHandle_t context = static_cast<GEOSContextHandle_t>(m_geos);
    GEOSGeometry* ga = context ? GeosFromBlob(context, a) : nullptr;
    const GEOSPreparedGeometry* prepared = ga ? GEOSPrepare_r(context, ga) : nullptr;
    for (size_t k = 0; k < others.size(); ++k) {
        GEOSGeometry* gb = prepared ? GeosFromBlob(context, *others[k]) : nullptr;
        const char meets = gb ? GEOSPreparedIntersects_r(context, prepared, gb) : 2;
        if (gb) GEOSGeom_destroy_r(context, gb);
        // 2: GEOS failed or a geometry was not read; SpatiaLite answers then.
        out[k] = meets == 0 || meets == 1 ? meets : Intersects(a, *others[k]);
    }
    if (prepared) GEOSPreparedGeom_destroy_r(context, prepared);
    if (ga) GEOSGeom_destroy_r(context, ga);
}

bool SpatialWorkers::Connection::IndexEntries(const std::vector<std::pair<int64_t, std::string>>& rows,
                                              std::vector<IndexEntry>& out) {
    out.clear();
    if (!m_align &&
        sqlite3_exec(m_db, "CREATE VIRTUAL TABLE IF NOT EXISTS aligned USING rtree(pkid, xmin, xmax, ymin, ymax);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* align = Prepare(m_align, "SELECT RTreeAlign('aligned', ?1, ?2);");
    sqlite3_stmt* aligned = Prepare(m_aligned, "SELECT pkid, xmin, xmax, ymin, ymax FROM aligned ORDER BY pkid;");
    sqlite3_stmt* clear = Prepare(m_alignClear, "DELETE FROM aligned;");
    if (!align || !aligned || !clear) return false;
    bool ok = true;
    for (const auto& [id, blob] : rows) {
        ok = sqlite3_bind_int64(align, 1, id) == SQLITE_OK && BindGeometry(align, 2, blob) == SQLITE_OK &&
             sqlite3_step(align) == SQLITE_ROW;
        sqlite3_reset(align);
        sqlite3_clear_bindings(align);
        if (!ok) break;
    }
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(aligned)) == SQLITE_ROW) {
        IndexEntry e;
        e.id = sqlite3_column_int64(aligned, 0);
        for (int k = 0; k < 4; ++k) e.box[k] = sqlite3_column_double(aligned, k + 1);
        out.push_back(e);
    }
    sqlite3_reset(aligned);
    ok = ok && rc == SQLITE_DONE;
    ok = sqlite3_step(clear) == SQLITE_DONE && ok;
    sqlite3_reset(clear);
    return ok;
}

bool SpatialWorkers::Connection::Union(const std::vector<const std::string*>& geometries, std::string& out) {
    out.clear();
    if (!m_geos) m_geos = GEOS_init_r();
    if (m_geos && UniteWithGeos(static_cast<GEOSContextHandle_t>(m_geos), geometries, out)) return true;
    out.clear();
    sqlite3_stmt* clear = Prepare(m_clear, "DELETE FROM members;");
    sqlite3_stmt* add = Prepare(m_add, "INSERT INTO members (g) VALUES (?1);");
    sqlite3_stmt* unite = Prepare(m_union, "SELECT ST_UnaryUnion(ST_Collect(g)) FROM members;");
    if (!clear || !add || !unite) return false;
    bool ok = sqlite3_step(clear) == SQLITE_DONE;
    sqlite3_reset(clear);
    for (size_t k = 0; ok && k < geometries.size(); ++k) {
        ok = BindGeometry(add, 1, *geometries[k]) == SQLITE_OK && sqlite3_step(add) == SQLITE_DONE;
        sqlite3_reset(add);
        sqlite3_clear_bindings(add);
    }
    if (ok && sqlite3_step(unite) == SQLITE_ROW && sqlite3_column_type(unite, 0) == SQLITE_BLOB) {
        const void* blob = sqlite3_column_blob(unite, 0);
        out.assign(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(unite, 0)));
    } else {
        ok = false;
    }
    sqlite3_reset(unite);
    // The members' blobs are not kept beyond the call.
    sqlite3_step(clear);
    sqlite3_reset(clear);
    return ok && !out.empty();
}

SpatialWorkers::Lease SpatialWorkers::Take() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_free.empty()) {
            std::unique_ptr<Connection> connection = std::move(m_free.back());
            m_free.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    auto connection = std::make_unique<Connection>();
    if (!connection->Open()) connection.reset();
    return Lease(*this, std::move(connection));
}

void SpatialWorkers::Return(std::unique_ptr<Connection> connection) {
    if (!connection) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_free.size() >= kMaxFree) {
        lock.unlock();
        return;  // closed here, outside the lock
    }
    m_free.push_back(std::move(connection));
}

SpatialWorkers& SpatialWorkers::Shared() {
    static SpatialWorkers pool;
    return pool;
}

void SpatialWorkers::CloseFree() {
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard<std::mutex> lock(m_mutex);
    closing.swap(m_free);
}

namespace {

struct PartNode {
    size_t first = 0, last = 0;  // the members [first, last) of the ordered list
    int left = -1, right = -1;   // child nodes; none for a part united from its members
    int height = 0;
    std::string unionBlob;
};

struct Centre {
    size_t member;  // position in the id-ordered member list
    double x, y;
};

// Splits centres [first, last) into nodes until each part holds at most `part` members; returns
// the node's index. A part's members are put back into id order.
int Split(std::vector<Centre>& centres, size_t first, size_t last, size_t part, std::vector<PartNode>& nodes) {
    const int index = static_cast<int>(nodes.size());
    PartNode node;
    node.first = first;
    node.last = last;
    nodes.push_back(std::move(node));
    const auto begin = centres.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = centres.begin() + static_cast<std::ptrdiff_t>(last);
    if (last - first <= part) {
        std::sort(begin, end, [](const Centre& a, const Centre& b) { return a.member < b.member; });
        return index;
    }
    double minX = begin->x, maxX = minX, minY = begin->y, maxY = minY;
    for (auto it = begin; it != end; ++it) {
        minX = std::min(minX, it->x);
        maxX = std::max(maxX, it->x);
        minY = std::min(minY, it->y);
        maxY = std::max(maxY, it->y);
    }
    const bool alongX = maxX - minX >= maxY - minY;
    // Ties by member so that the halves depend on the members alone.
    auto before = [alongX](const Centre& a, const Centre& b) {
        const double ka = alongX ? a.x : a.y, kb = alongX ? b.x : b.y;
        return ka < kb || (ka == kb && a.member < b.member);
    };
    const size_t mid = first + (last - first) / 2;
    std::nth_element(begin, centres.begin() + static_cast<std::ptrdiff_t>(mid), end, before);
    const int left = Split(centres, first, mid, part, nodes);
    const int right = Split(centres, mid, last, part, nodes);
    nodes[static_cast<size_t>(index)].left = left;
    nodes[static_cast<size_t>(index)].right = right;
    nodes[static_cast<size_t>(index)].height =
        1 + std::max(nodes[static_cast<size_t>(left)].height, nodes[static_cast<size_t>(right)].height);
    return index;
}

// The polygons of a union as SpatiaLite's blob holds them: rings of (x, y) doubles, outer ring
// first, each with its box.
struct BlobRing {
    std::vector<double> xy;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    // The bounds of the points in xy (at least one point).
    void SetBounds() {
        minX = maxX = xy[0];
        minY = maxY = xy[1];
        for (size_t k = 0; k < xy.size(); k += 2) {
            minX = std::min(minX, xy[k]);
            maxX = std::max(maxX, xy[k]);
            minY = std::min(minY, xy[k + 1]);
            maxY = std::max(maxY, xy[k + 1]);
        }
    }
};
using BlobPolygon = std::vector<BlobRing>;

uint32_t GetU32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
}

double GetF64(const std::string& b, size_t at) {
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

void PutU32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutF64(std::string& b, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// The polygons of a little-endian POLYGON or MULTIPOLYGON blob; false for anything else.
bool ReadPolygons(const std::string& b, std::vector<BlobPolygon>& out) {
    out.clear();
    const size_t n = b.size();
    if (n < 44 || b[0] != 0x00 || b[1] != 0x01 || static_cast<unsigned char>(b[38]) != 0x7C ||
        static_cast<unsigned char>(b[n - 1]) != 0xFE)
        return false;
    size_t at = 39;
    auto polygon = [&](BlobPolygon& p) {
        if (at + 4 > n) return false;
        const uint32_t rings = GetU32(b, at);
        at += 4;
        for (uint32_t r = 0; r < rings; ++r) {
            if (at + 4 > n) return false;
            const uint32_t points = GetU32(b, at);
            at += 4;
            if (points < 4 || points > (n - at) / 16) return false;
            BlobRing ring;
            ring.xy.resize(2 * static_cast<size_t>(points));
            for (size_t k = 0; k < ring.xy.size(); ++k, at += 8) ring.xy[k] = GetF64(b, at);
            ring.SetBounds();
            p.push_back(std::move(ring));
        }
        return !p.empty();
    };
    const uint32_t kind = GetU32(b, at);
    at += 4;
    if (kind == 3) {
        out.emplace_back();
        if (!polygon(out.back())) return false;
    } else if (kind == 6) {
        if (at + 4 > n) return false;
        const uint32_t count = GetU32(b, at);
        at += 4;
        for (uint32_t k = 0; k < count; ++k) {
            if (at + 5 > n || b[at] != 0x69 || GetU32(b, at + 1) != 3) return false;
            at += 5;
            out.emplace_back();
            if (!polygon(out.back())) return false;
        }
    } else {
        return false;
    }
    return at == n - 1 && !out.empty();
}

// A POLYGON blob for one polygon, a MULTIPOLYGON blob for several (SRID 3857).
std::string WritePolygons(const std::vector<BlobPolygon>& polygons) {
    double minX = polygons[0][0].minX, minY = polygons[0][0].minY, maxX = polygons[0][0].maxX, maxY = polygons[0][0].maxY;
    size_t size = 48;
    for (const BlobPolygon& p : polygons) {
        minX = std::min(minX, p[0].minX);
        minY = std::min(minY, p[0].minY);
        maxX = std::max(maxX, p[0].maxX);
        maxY = std::max(maxY, p[0].maxY);
        size += 9;
        for (const BlobRing& r : p) size += 4 + 8 * r.xy.size();
    }
    std::string b;
    b.reserve(size);
    b.push_back(0x00);
    b.push_back(0x01);
    PutU32(b, 3857);
    for (double v : {minX, minY, maxX, maxY}) PutF64(b, v);
    b.push_back(0x7C);
    auto polygon = [&](const BlobPolygon& p) {
        PutU32(b, static_cast<uint32_t>(p.size()));
        for (const BlobRing& r : p) {
            PutU32(b, static_cast<uint32_t>(r.xy.size() / 2));
            for (double v : r.xy) PutF64(b, v);
        }
    };
    if (polygons.size() == 1) {
        PutU32(b, 3);
        polygon(polygons[0]);
    } else {
        PutU32(b, 6);
        PutU32(b, static_cast<uint32_t>(polygons.size()));
        for (const BlobPolygon& p : polygons) {
            b.push_back(0x69);
            PutU32(b, 3);
            polygon(p);
        }
    }
    b.push_back(static_cast<char>(0xFE));
    return b;
}

// Polygons only, all of SRID 3857, two at least: what SQL would hand to GEOS as one
// MULTIPOLYGON, in the same order, united by the same GEOS call. The result is written as SQL
// writes a polygonal union; anything else is left to SQL.
bool UniteWithGeos(GEOSContextHandle_t context, const std::vector<const std::string*>& geometries, std::string& out) {
    std::vector<GEOSGeometry*> polygons;
    bool ok = true;
    for (size_t k = 0; k < geometries.size() && ok; ++k) {
        const std::string& b = *geometries[k];
        ok = b.size() > 6 && GetU32(b, 2) == 3857 && GeosPolygonsFromBlob(context, b, polygons);
    }
    if (!ok || polygons.size() < 2) {
        for (GEOSGeometry* p : polygons) GEOSGeom_destroy_r(context, p);
        return false;
    }
    GEOSGeometry* all =
        GEOSGeom_createCollection_r(context, GEOS_MULTIPOLYGON, polygons.data(), static_cast<unsigned int>(polygons.size()));
    if (!all) return false;
    GEOSGeometry* united = GEOSUnaryUnion_r(context, all);
    GEOSGeom_destroy_r(context, all);
    if (!united) return false;
    const int type = GEOSGeomTypeId_r(context, united);
    const int count = type == GEOS_POLYGON ? 1 : type == GEOS_MULTIPOLYGON ? GEOSGetNumGeometries_r(context, united) : 0;
    std::vector<BlobPolygon> result;
    auto ring = [&](const GEOSGeometry* r, BlobPolygon& into) {
        const GEOSCoordSequence* seq = r ? GEOSGeom_getCoordSeq_r(context, r) : nullptr;
        unsigned int size = 0;
        if (!seq || !GEOSCoordSeq_getSize_r(context, seq, &size) || size < 4) return false;
        BlobRing br;
        br.xy.resize(2 * static_cast<size_t>(size));
        if (!GEOSCoordSeq_copyToBuffer_r(context, seq, br.xy.data(), 0, 0)) return false;
        br.SetBounds();
        into.push_back(std::move(br));
        return true;
    };
    ok = count > 0;
    for (int k = 0; k < count && ok; ++k) {
        const GEOSGeometry* polygon = type == GEOS_POLYGON ? united : GEOSGetGeometryN_r(context, united, k);
        const int holes = polygon ? GEOSGetNumInteriorRings_r(context, polygon) : -1;
        BlobPolygon p;
        ok = holes >= 0 && ring(GEOSGetExteriorRing_r(context, polygon), p);
        for (int h = 0; h < holes && ok; ++h) ok = ring(GEOSGetInteriorRingN_r(context, polygon, h), p);
        result.push_back(std::move(p));
    }
    GEOSGeom_destroy_r(context, united);
    if (!ok) return false;
    out = WritePolygons(result);
    return true;
}

struct Box {
    double minX, minY, maxX, maxY;
    // Apart by more than a unit: no geometry within one box reaches the other.
    bool FarFrom(const Box& o) const {
        return minX > o.maxX + 1 || o.minX > maxX + 1 || minY > o.maxY + 1 || o.minY > maxY + 1;
    }
};

Box BoxOf(const BlobRing& r) { return {r.minX, r.minY, r.maxX, r.maxY}; }

Box BoxOf(const std::vector<BlobPolygon>& polygons) {
    Box box = BoxOf(polygons[0][0]);
    for (const BlobPolygon& p : polygons) {
        box.minX = std::min(box.minX, p[0].minX);
        box.minY = std::min(box.minY, p[0].minY);
        box.maxX = std::max(box.maxX, p[0].maxX);
        box.maxY = std::max(box.maxY, p[0].maxY);
    }
    return box;
}

// Whether (x, y) lies strictly inside a closed ring (false on its edge).
bool StrictlyInside(const BlobRing& ring, double x, double y) {
    bool inside = false;
    const std::vector<double>& v = ring.xy;
    for (size_t k = 0; k + 3 < v.size(); k += 2) {
        const double ax = v[k], ay = v[k + 1], bx = v[k + 2], by = v[k + 3];
        const double cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
        if (cross == 0 && std::min(ax, bx) <= x && x <= std::max(ax, bx) && std::min(ay, by) <= y && y <= std::max(ay, by))
            return false;
        if ((ay > y) != (by > y) && x < ax + (y - ay) * (bx - ax) / (by - ay)) inside = !inside;
    }
    return inside;
}

// The union of two unions of parts. Only what lies near the other part can change: a polygon
// whose box is far from the other part's box stays as it is, and so does a hole whose box is far
// from it, which the other part cannot reach; such holes are filled for the overlay and put back
// into the polygon of the result that holds them. The overlay then works on the parts' meeting
// zone and their outer rings rather than on every ring of both. Anything but polygons is united
// as a whole.
bool UniteTwo(SpatialWorkers::Connection& connection, const std::string& a, const std::string& b, std::string& out) {
    std::vector<BlobPolygon> pa, pb;
    if (!ReadPolygons(a, pa) || !ReadPolygons(b, pb)) return connection.Union({&a, &b}, out);
    const Box boxA = BoxOf(pa), boxB = BoxOf(pb);
    std::vector<BlobPolygon> kept, nearA, nearB;
    std::vector<BlobRing> holes;
    auto sort = [&](std::vector<BlobPolygon>& from, const Box& other, std::vector<BlobPolygon>& near) {
        for (BlobPolygon& p : from) {
            if (BoxOf(p[0]).FarFrom(other)) {
                kept.push_back(std::move(p));
                continue;
            }
            BlobPolygon filled;
            filled.push_back(std::move(p[0]));
            for (size_t r = 1; r < p.size(); ++r)
                (BoxOf(p[r]).FarFrom(other) ? holes : filled).push_back(std::move(p[r]));
            near.push_back(std::move(filled));
        }
    };
    sort(pa, boxB, nearA);
    sort(pb, boxA, nearB);
    // Seldom: one part has nothing near the other's box, which lies in a gap of it.
    if (nearA.empty() || nearB.empty()) return connection.Union({&a, &b}, out);
    const std::string inA = WritePolygons(nearA), inB = WritePolygons(nearB);
    std::string overlay;
    if (!connection.Union({&inA, &inB}, overlay)) return false;
    if (holes.empty() && kept.empty()) {
        out = std::move(overlay);
        return true;
    }
    std::vector<BlobPolygon> result;
    if (!ReadPolygons(overlay, result)) return connection.Union({&a, &b}, out);
    for (BlobRing& hole : holes) {
        // The filled hole lies inside exactly one polygon of the overlay.
        const Box hb = BoxOf(hole);
        BlobPolygon* owner = nullptr;
        int candidates = 0;
        for (BlobPolygon& p : result) {
            const BlobRing& shell = p[0];
            if (shell.minX <= hb.minX && shell.minY <= hb.minY && shell.maxX >= hb.maxX && shell.maxY >= hb.maxY) {
                ++candidates;
                owner = &p;
            }
        }
        if (candidates > 1) {
            // The polygon whose area holds a vertex of the hole: inside its outer ring and in
            // none of its holes (an island in another polygon's hole lies inside both outer rings).
            owner = nullptr;
            for (size_t k = 0; k < hole.xy.size() && !owner; k += 2)
                for (BlobPolygon& p : result) {
                    const double x = hole.xy[k], y = hole.xy[k + 1];
                    if (!StrictlyInside(p[0], x, y)) continue;
                    bool inHole = false;
                    for (size_t r = 1; r < p.size() && !inHole; ++r) inHole = StrictlyInside(p[r], x, y);
                    if (!inHole) {
                        owner = &p;
                        break;
                    }
                }
        }
        if (!owner) return connection.Union({&a, &b}, out);
        owner->push_back(std::move(hole));
    }
    for (BlobPolygon& p : kept) result.push_back(std::move(p));
    out = WritePolygons(result);
    return true;
}

// The union of polygons whose edges all run parallel to the axes, at whole coordinates, by the
// sweep instead of GEOS: the same polygons and rings as UniteWithGeos gives them (their order
// and each ring's first vertex aside). False, with GEOS left to unite them, for any other members.
bool UniteRectilinearBlobs(const std::vector<const std::string*>& members, std::string& out) {
    std::vector<ZRPaths64> polygons;
    std::vector<BlobPolygon> read;
    for (const std::string* member : members) {
        if (member->size() <= 6 || GetU32(*member, 2) != 3857 || !ReadPolygons(*member, read)) return false;
        for (const BlobPolygon& p : read) {
            ZRPaths64 rings;
            for (const BlobRing& r : p) {
                ZRPath64 ring;
                ring.reserve(r.xy.size() / 2);
                for (size_t k = 0; k + 1 < r.xy.size(); k += 2) {
                    const double x = r.xy[k], y = r.xy[k + 1];
                    // Whole numbers a double holds exactly, far from the ends of 64 bits.
                    if (!(std::fabs(x) < 0x1p52 && std::fabs(y) < 0x1p52) || x != std::floor(x) || y != std::floor(y))
                        return false;
                    ring.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y)});
                }
                rings.push_back(std::move(ring));
            }
            polygons.push_back(std::move(rings));
        }
    }
    std::vector<ZRPaths64> united;
    if (polygons.size() < 2 || !UniteRectilinear(polygons, united)) return false;
    std::vector<BlobPolygon> result;
    result.reserve(united.size());
    for (const ZRPaths64& p : united) {
        BlobPolygon polygon;
        for (const ZRPath64& ring : p) {
            BlobRing r;
            r.xy.reserve(2 * ring.size());
            for (const ZRPoint64& q : ring) {
                r.xy.push_back(static_cast<double>(q.x));
                r.xy.push_back(static_cast<double>(q.y));
            }
            r.SetBounds();
            polygon.push_back(std::move(r));
        }
        result.push_back(std::move(polygon));
    }
    out = WritePolygons(result);
    return true;
}

}  // namespace

bool UnionInParts(SpatialWorkers& pool, unsigned workers, const std::vector<const std::string*>& members,
                  std::string& out) {
    if (UniteRectilinearBlobs(members, out)) return true;
    const size_t part = MergePartSize();
    if (members.size() <= part) {
        SpatialWorkers::Lease lease = pool.Take();
        return lease && lease->Union(members, out);
    }
    std::vector<Centre> centres;
    centres.reserve(members.size());
    for (size_t k = 0; k < members.size(); ++k) {
        double box[4] = {0, 0, 0, 0};
        // A member that cannot be read adds nothing to the union; where it goes does not matter.
        if (!ReadBlobBox(*members[k], box)) box[0] = box[1] = box[2] = box[3] = 0;
        centres.push_back({k, box[0] / 2 + box[2] / 2, box[1] / 2 + box[3] / 2});
    }
    std::vector<PartNode> nodes;
    const int root = Split(centres, 0, centres.size(), part, nodes);
    std::atomic<bool> failed{false};
    for (int height = 0; height <= nodes[static_cast<size_t>(root)].height && !failed; ++height) {
        std::vector<size_t> level;
        for (size_t k = 0; k < nodes.size(); ++k)
            if (nodes[k].height == height) level.push_back(k);
        ZRDBStepSql::ParallelFor(level.size(), workers, [&](size_t k) {
            if (failed) return;
            PartNode& node = nodes[level[k]];
            SpatialWorkers::Lease lease = pool.Take();
            if (!lease) {
                failed = true;
            } else if (node.left < 0) {
                std::vector<const std::string*> geometries;
                for (size_t m = node.first; m < node.last; ++m) geometries.push_back(members[centres[m].member]);
                if (!lease->Union(geometries, node.unionBlob)) failed = true;
            } else if (!UniteTwo(*lease, nodes[static_cast<size_t>(node.left)].unionBlob,
                                 nodes[static_cast<size_t>(node.right)].unionBlob, node.unionBlob)) {
                failed = true;
            }
            if (node.left >= 0) {
                std::string().swap(nodes[static_cast<size_t>(node.left)].unionBlob);
                std::string().swap(nodes[static_cast<size_t>(node.right)].unionBlob);
            }
        });
    }
    if (failed) return false;
    out = std::move(nodes[static_cast<size_t>(root)].unionBlob);
    return true;
}
