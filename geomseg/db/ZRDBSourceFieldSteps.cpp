// Conversion steps 1 to 8: source copy cut to the main field, grouping of overlapping pieces,
// main-field and sub-field pieces. Every step reads its options and observer from the
// conversion's own context; statements run one at a time under the copy's statement lock.

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <cmath>
#include <iostream>
#include <numeric>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "BoxPairs.h"
#include "FieldRows.h"
#include "GeometryBlob.h"
#include "GeometryText.h"
#include "OrderedPipeline.h"
#include "PathClipping.h"
#include "RingSimplicity.h"
#include "RowChunks.h"
#include "RowRunInsert.h"
#include "SlabSplit.h"
#include "SpatialWorkers.h"
#include "StepScan.h"
#include "ZRDBLib.h"
#include "ZRDBStepSql.h"

using namespace ZRDBStepSql;

namespace {

// Cell range [first, last] along one axis for a box [lo, hi]: a maximum on a grid line does not
// open the cell beyond it, unless the box has no extent (a line on the grid line belongs to the
// cell on its right or above).
void CellRange(int64_t lo, int64_t hi, int64_t origin, int64_t size, int64_t& first, int64_t& last) {
    first = FloorDiv(lo - origin, size);
    last = FloorDiv(hi - origin, size);
    if (hi > lo && (hi - origin) % size == 0) --last;
}

void ProgressLog(const char* text, double percent, int64_t offset, int64_t count) {
    if (1 < GeomSegLogger::Instance().Threshold()) return;
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, percent, std::chars_format::fixed, 6).ptr;
    std::string p(buf, end);
    ZRLOG(1, std::string(text) + p + " offset:" + std::to_string(offset) + " count:" + std::to_string(count));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clip to the main field (step 1)

namespace {
// Coordinates beyond 2^53 are no longer whole numbers once SpatiaLite holds them as doubles, and
// the clipper of the later steps refuses far smaller ones than its own limit allows in products:
// such shapes fail the conversion instead of vanishing from it.
constexpr double kExactCoordinateLimit = 9007199254740992.0;
}  // namespace

namespace {

int Orientation(const ZRPoint64& a, const ZRPoint64& b, const ZRPoint64& c) {
    const __int128 v = static_cast<__int128>(b.x - a.x) * (c.y - a.y) - static_cast<__int128>(b.y - a.y) * (c.x - a.x);
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

bool OnSegment(const ZRPoint64& a, const ZRPoint64& b, const ZRPoint64& p) {
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y && p.y <= std::max(a.y, b.y);
}

bool SegmentsMeet(const ZRPoint64& a, const ZRPoint64& b, const ZRPoint64& c, const ZRPoint64& d) {
    const int o1 = Orientation(a, b, c), o2 = Orientation(a, b, d), o3 = Orientation(c, d, a), o4 = Orientation(c, d, b);
    if (o1 != o2 && o3 != o4) return true;
    return (o1 == 0 && OnSegment(a, b, c)) || (o2 == 0 && OnSegment(a, b, d)) || (o3 == 0 && OnSegment(c, d, a)) ||
           (o4 == 0 && OnSegment(c, d, b));
}

}  // namespace

namespace RingSimplicity {

namespace {

// Closed ring of at most 256 edges, no repeated neighbours, area not zero.
bool RingShapeAdmissible(const ZRPath64& r) {
    const size_t n = r.size() - 1;  // edges
    if (r.size() < 4 || r.front() != r.back() || n > 256) return false;
    __int128 area = 0;
    for (size_t i = 0; i < n; ++i) {
        if (r[i] == r[i + 1]) return false;
        area += static_cast<__int128>(r[i].x) * r[i + 1].y - static_cast<__int128>(r[i + 1].x) * r[i].y;
    }
    return area != 0;
}

// Every corner turns the same way (none straight, none folding back) and the edges' direction
// turns round exactly once: the boundary of a strictly convex polygon, which is simple. Each turn
// is below half a round, so the direction passes each vertical exactly once per round, and the
// sign of the edges' dx (vertical edges skipped) changes twice per round.
bool TurnsOnceConvex(const ZRPath64& r) {
    const size_t n = r.size() - 1;
    int turn = 0, first = 0, last = 0, changes = 0;
    for (size_t i = 0; i < n; ++i) {
        const ZRPoint64 &a = r[i], &b = r[i + 1];
        const int o = Orientation(a, b, r[i + 2 <= n ? i + 2 : 1]);
        if (o == 0 || (turn != 0 && o != turn)) return false;
        turn = o;
        const int dx = b.x > a.x ? 1 : (b.x < a.x ? -1 : 0);
        if (dx == 0) continue;
        if (first == 0) first = dx;
        else if (dx != last && ++changes > 2) return false;
        last = dx;
    }
    if (last != first) ++changes;
    return changes == 2;
}

}  // namespace

bool IsSimpleRingByEdges(const ZRPath64& r) {
    if (!RingShapeAdmissible(r)) return false;
    const size_t n = r.size() - 1;  // edges
    for (size_t i = 0; i < n; ++i) {
        const ZRPoint64 &a = r[i], &b = r[i + 1];
        // The next edge must not fold back onto this one.
        const ZRPoint64& c = r[i + 2 <= n ? i + 2 : 1];
        if (Orientation(a, b, c) == 0 &&
            (static_cast<__int128>(c.x - b.x) * (a.x - b.x) + static_cast<__int128>(c.y - b.y) * (a.y - b.y)) > 0)
            return false;
        for (size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) continue;  // the closing neighbours share r[0]
            if (SegmentsMeet(a, b, r[j], r[j + 1])) return false;
        }
    }
    return true;
}

bool IsSimpleRing(const ZRPath64& r) {
    if (!RingShapeAdmissible(r)) return false;
    return TurnsOnceConvex(r) || IsSimpleRingByEdges(r);
}

}  // namespace RingSimplicity

namespace {

using RingSimplicity::IsSimpleRing;

// An open path without repeated points whose segments meet only their neighbours, at their
// shared point, without folding back. Paths of more than 256 segments are not examined (false).
bool IsSimpleLine(const ZRPath64& l) {
    if (l.size() < 2 || l.size() > 257) return false;
    const size_t n = l.size() - 1;  // segments
    for (size_t i = 0; i < n; ++i)
        if (l[i] == l[i + 1]) return false;
    for (size_t i = 0; i < n; ++i) {
        const ZRPoint64 &a = l[i], &b = l[i + 1];
        if (i + 2 <= n) {
            const ZRPoint64& c = l[i + 2];
            if (Orientation(a, b, c) == 0 &&
                (static_cast<__int128>(c.x - b.x) * (a.x - b.x) + static_cast<__int128>(c.y - b.y) * (a.y - b.y)) > 0)
                return false;
        }
        for (size_t j = i + 2; j < n; ++j)
            if (SegmentsMeet(a, b, l[j], l[j + 1])) return false;
    }
    return true;
}

// Twice the signed area of a closed ring.
__int128 RingArea2(const ZRPath64& r) {
    __int128 a = 0;
    for (size_t i = 0; i + 1 < r.size(); ++i)
        a += static_cast<__int128>(r[i].x) * r[i + 1].y - static_cast<__int128>(r[i + 1].x) * r[i].y;
    return a;
}

__int128 Abs128(__int128 v) { return v < 0 ? -v : v; }

// Whether a point that lies on no edge of a closed ring is inside it.
bool InsideRing(const ZRPoint64& p, const ZRPath64& ring) {
    bool inside = false;
    for (size_t i = 0; i + 1 < ring.size(); ++i) {
        const ZRPoint64 &a = ring[i], &b = ring[i + 1];
        if ((a.y > p.y) == (b.y > p.y)) continue;
        // x of the edge at p.y compared with p.x, without division.
        const __int128 lhs = static_cast<__int128>(p.x - a.x) * (b.y - a.y);
        const __int128 rhs = static_cast<__int128>(b.x - a.x) * (p.y - a.y);
        if ((b.y > a.y) ? lhs < rhs : lhs > rhs) inside = !inside;
    }
    return inside;
}

// Rings that make a valid polygon as they stand: each ring simple, no two rings meeting, every
// hole inside the outer ring and outside every other hole.
bool IsValidPolygon(const ZRPaths64& rings) {
    for (const ZRPath64& r : rings)
        if (!IsSimpleRing(r)) return false;
    for (size_t a = 0; a < rings.size(); ++a)
        for (size_t b = a + 1; b < rings.size(); ++b)
            for (size_t i = 0; i + 1 < rings[a].size(); ++i)
                for (size_t j = 0; j + 1 < rings[b].size(); ++j)
                    if (SegmentsMeet(rings[a][i], rings[a][i + 1], rings[b][j], rings[b][j + 1])) return false;
    for (size_t h = 1; h < rings.size(); ++h) {
        if (!InsideRing(rings[h][0], rings[0])) return false;
        for (size_t o = 1; o < rings.size(); ++o)
            if (o != h && InsideRing(rings[h][0], rings[o])) return false;
    }
    return true;
}

// Whether the rings of an areal shape stand within the field as a valid polygon: one simple
// ring, or simple separate rings with the holes inside. rings become the polygon's rings.
bool ArealInsideAsItStands(ZRPaths64& rings, const ZRExtent& rect) {
    int64_t minX, minY, maxX, maxY;
    if (rings.empty() || !PathsBounds(rings, minX, minY, maxX, maxY)) return false;
    if (minX < rect.minX || minY < rect.minY || maxX > rect.maxX || maxY > rect.maxY) return false;
    if (rings.size() == 1 && !IsSimpleRing(rings[0])) {
        // A ring that repeats a vertex right after itself (a polygon of a GDSII file, closed
        // once more) is valid as it stands when it is simple without the repeats.
        ZRPath64 single;
        single.reserve(rings[0].size());
        for (const ZRPoint64& p : rings[0])
            if (single.empty() || !(single.back() == p)) single.push_back(p);
        if (single.size() < rings[0].size() && IsSimpleRing(single)) return true;
        // A ring that runs through a vertex twice, as the outline of a ring shape does
        // (outer circle, a bridge, inner circle): its loops, if they make a valid
        // polygon, are what the repair gives.
        if (rings[0].size() > 257) return false;
        ZRPaths64 loops;
        for (ZRPath64& loop : SplitAtRepeatedVertex(rings[0]))
            if (loop.size() >= 4 && RingArea2(loop) != 0) loops.push_back(std::move(loop));
        if (loops.size() < 2) return false;
        std::stable_sort(loops.begin(), loops.end(), [](const ZRPath64& a, const ZRPath64& b) {
            return Abs128(RingArea2(a)) > Abs128(RingArea2(b));
        });
        rings = std::move(loops);
    }
    return rings.size() == 1 ? IsSimpleRing(rings[0]) : IsValidPolygon(rings);
}

// A source shape that stands within the field as a valid geometry needs no repair and no clip:
// an areal shape (ArealInsideAsItStands), or a simple line below the field's upper and right
// borders, gives its own pieces, as text or as blobs. contained: the field contains the shape (not
// so for a line that runs along its lower or left border only).
bool InsideAsItStands(const std::string& geometry, ZRDBLib::ClipKind kind, const ZRExtent& rect, bool blobs,
                      ZRTextList& pieces, bool& contained) {
    using ClipKind = ZRDBLib::ClipKind;
    const WktGeometryType type = GetWktGeometryType(geometry);
    try {
        if (kind == ClipKind::Areal && type == WktGeometryType::Polygon) {
            ZRPaths64 rings = ParsePolygonWktRings(geometry);
            if (!ArealInsideAsItStands(rings, rect)) return false;
            pieces.push_back(blobs ? PolygonBlob(rings)
                                   : rings.size() == 1 ? MakePolygonWkt(rings[0]) : MakeMultiRingPolygonWkt(rings));
            contained = true;
            return true;
        }
        if (kind == ClipKind::Line && type == WktGeometryType::LineString) {
            const ZRPath64 line = ParseLineStringWkt(geometry);
            int64_t minX, minY, maxX, maxY;
            if (!PathsBounds({line}, minX, minY, maxX, maxY)) return false;
            if (minX < rect.minX || minY < rect.minY || maxX >= rect.maxX || maxY >= rect.maxY) return false;
            if (!IsSimpleLine(line)) return false;
            bool inner = false;
            for (const ZRPath64& segment : SplitPathIntoSegments(line)) {
                pieces.push_back(blobs ? LineBlob(segment) : MakeLineStringWkt(segment));
                const bool onBorder = (segment[0].x == rect.minX && segment[1].x == rect.minX) ||
                                      (segment[0].y == rect.minY && segment[1].y == rect.minY);
                if (!onBorder) inner = true;
            }
            contained = inner;
            return true;
        }
    } catch (const std::exception&) {
        pieces.clear();
    }
    return false;
}

// The statement of a clip to a rectangle, prepared at its first use and run again for each
// shape: a step clips every shape that crosses its field's border, and preparing the statement
// each time cost as much as the clip. The geometry is repaired once and intersected once.
class ClipQuery {
public:
    explicit ClipQuery(ZRDBLib& lib) : m_lib(lib) {}
    ~ClipQuery() {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        sqlite3_finalize(m_stmt);
    }
    ClipQuery(const ClipQuery&) = delete;
    ClipQuery& operator=(const ClipQuery&) = delete;

    // The row of the clip of geometry (?1) to the box (?2 to ?5): whether the repaired geometry
    // is NULL, whether the box meets it and contains it, the intersection and its areal part as
    // texts. 0, ZRErrPrepare, or ZRErrStepRows.
    int32_t Run(const std::vector<ZRSqlValue>& params, ZRRowList& rows) {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        if (!m_stmt) {
            const std::string field = "BuildMbr(?2, ?3, ?4, ?5, 3857)";
            const std::string sql =
                "WITH v AS MATERIALIZED (SELECT ST_MakeValid(CASE WHEN typeof(?1) = 'blob' THEN SetSRID(?1, 3857) ELSE "
                "GeomFromText(?1, 3857) END) AS g), w AS MATERIALIZED (SELECT g, ST_Intersection(" + field +
                ", g) AS i FROM v) SELECT g IS NULL, ST_Intersects(" + field + ", g), ST_Contains(" + field +
                ", g), ST_AsText(i), ST_AsText(ST_CollectionExtract(i, 3)) FROM w;";
            if (sqlite3_prepare_v2(m_lib.GetDb(), sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr) != SQLITE_OK) {
                sqlite3_finalize(m_stmt);
                m_stmt = nullptr;
                return ZRErrPrepare;
            }
        }
        BindValues(m_stmt, params);
        int rc;
        while ((rc = sqlite3_step(m_stmt)) == SQLITE_ROW) {
            ZRRow row;
            for (int i = 0; i < 5; ++i) {
                const unsigned char* t = sqlite3_column_text(m_stmt, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        return rc == SQLITE_DONE ? 0 : ZRErrStepRows;
    }

private:
    ZRDBLib& m_lib;
    sqlite3_stmt* m_stmt = nullptr;
};

int32_t ClipValue(ClipQuery& query, const ZRSqlValue& geometry, ZRDBLib::ClipKind kind, const ZRExtent& rect,
                  ZRTextList& pieces, bool& contained);

// ZRDBLib::ClipToRect of a text, through the query.
int32_t ClipText(ClipQuery& query, const std::string& geometry, ZRDBLib::ClipKind kind, const ZRExtent& rect,
                 ZRTextList& pieces, bool& contained) {
    contained = false;
    if (geometry.empty()) return 0;
    if (!WktCoordinatesWithin(geometry, kExactCoordinateLimit)) {
        ZRLOG(3, "ClipToRect: coordinates out of range in " + geometry.substr(0, 200));
        return ZRErrOrgTable;
    }
    {
        ZRTextList own;
        if (InsideAsItStands(geometry, kind, rect, false, own, contained)) {
            pieces.insert(pieces.end(), own.begin(), own.end());
            return 0;
        }
    }
    return ClipValue(query, ZRSqlValue::Of(geometry), kind, rect, pieces, contained);
}

// ZRDBLib::ClipToRect of a value, through the query.
int32_t ClipValue(ClipQuery& query, const ZRSqlValue& geometry, ZRDBLib::ClipKind kind, const ZRExtent& rect,
                  ZRTextList& pieces, bool& contained) {
    using ClipKind = ZRDBLib::ClipKind;
    contained = false;
    const std::string shown = geometry.kind == ZRSqlValue::Blob ? "a geometry blob" : geometry.s.substr(0, 200);
    // The field as bound numbers; the geometry as a bound text, repaired before the intersection.
    // The corners go in as doubles: SpatiaLite reads an integer argument of BuildMbr as a 32-bit
    // int, which wraps corners beyond 2^31 (a field at 2.0 mm to 2.5 mm in picometres became a
    // box reaching far to the left and took in every shape there).
    auto corner = [](int64_t v) { return ZRSqlValue::Of(static_cast<double>(v)); };
    ZRRowList rows;
    int32_t rc =
        query.Run({geometry, corner(rect.minX), corner(rect.minY), corner(rect.maxX), corner(rect.maxY)}, rows);
    if (rc != 0) return rc;
    if (rows.size() != 1 || rows[0][0] == "1") {
        ZRLOG(3, "ClipToRect: the geometry could not be read or repaired: " + shown);
        return ZRErrOrgTable;
    }
    const ZRRow& row = rows[0];
    if (row[1] == "0") return 0;
    if (row[1] != "1" || row[3].empty()) {
        ZRLOG(3, "ClipToRect: intersection failed for " + shown);
        return ZRErrOrgTable;
    }
    contained = row[2] == "1";
    // The field owns its lower and left borders, not its upper and right ones: what lies on a
    // shared border belongs to the field above or to the right of it.
    const std::string& text = row[3];
    try {
        switch (kind) {
        case ClipKind::Areal:
            // Only the areal part: a shape that merely touches the field adds nothing to it.
            if (!row[4].empty()) pieces.push_back(row[4]);
            return 0;
        case ClipKind::Point:
            if (GetWktGeometryType(text) == WktGeometryType::Point) {
                const ZRPoint64 p = ParsePointWkt(text);
                if (p.x < rect.maxX && p.y < rect.maxY) pieces.push_back(text);
            }
            return 0;
        case ClipKind::Line: {
            ZRPaths64 segments;
            switch (GetWktGeometryType(text)) {
            case WktGeometryType::LineString: segments = SplitPathIntoSegments(ParseLineStringWkt(text)); break;
            case WktGeometryType::MultiLineString: segments = ParseWktSegments(text); break;
            case WktGeometryType::GeometryCollection: {
                ZRPaths64 lines;
                ParseWktPolygonsAndLines(text, lines);
                for (const ZRPath64& line : lines)
                    for (ZRPath64& s : SplitPathIntoSegments(line)) segments.push_back(std::move(s));
                break;
            }
            default: return 0;  // a line that touches the field in points only
            }
            for (const auto& s : segments) {
                if (s.size() != 2) continue;
                if ((s[0].x == rect.maxX && s[1].x == rect.maxX) || (s[0].y == rect.maxY && s[1].y == rect.maxY)) continue;
                pieces.push_back(MakeLineStringWkt(s));
            }
            return 0;
        }
        }
    } catch (const std::exception& e) {
        ZRLOG(3, std::string("ClipToRect: unreadable intersection: ") + e.what());
        return ZRErrOrgTable;
    }
    return 0;
}

}  // namespace

int32_t ZRDBLib::ClipToRect(const std::string& geometry, ClipKind kind, const ZRExtent& rect, ZRTextList& pieces,
                            bool& contained) {
    ClipQuery query(*this);
    return ClipText(query, geometry, kind, rect, pieces, contained);
}

int32_t ZRDBLib::ClipToRect(const ZRSqlValue& geometry, ClipKind kind, const ZRExtent& rect, ZRTextList& pieces,
                            bool& contained) {
    ClipQuery query(*this);
    return ClipValue(query, geometry, kind, rect, pieces, contained);
}

// ---------------------------------------------------------------------------------------------
// A rectangle across the field's border

namespace {
bool IsRectangleBlob(const std::string& b, double* ring);

// Coordinates of less magnitude come back from the clip query's text as they went in; larger ones
// are left to the query.
constexpr double kRectangleClipLimit = 8796093022208.0;  // 2^43

struct ClipPoint {
    double x, y;
    bool operator==(const ClipPoint& o) const { return x == o.x && y == o.y; }
    bool operator!=(const ClipPoint& o) const { return !(*this == o); }
    bool operator<(const ClipPoint& o) const { return x < o.x || (x == o.x && y < o.y); }
};

struct ClipBox {
    double minX, minY, maxX, maxY;
    // Grown by a tenth of its smaller side (of its larger one when it is flat), as the overlay
    // grows the boxes it clips its inputs to.
    ClipBox Safe() const {
        double size = std::min(maxX - minX, maxY - minY);
        if (size <= 0.0) size = std::max(maxX - minX, maxY - minY);
        const double d = 0.1 * size;
        return {minX - d, minY - d, maxX + d, maxY + d};
    }
    bool MeetsSegment(const ClipPoint& p, const ClipPoint& q) const {
        return !(std::max(p.x, q.x) < minX || std::min(p.x, q.x) > maxX || std::max(p.y, q.y) < minY ||
                 std::min(p.y, q.y) > maxY);
    }
    bool Covers(const ClipBox& o) const { return minX <= o.minX && minY <= o.minY && maxX >= o.maxX && maxY >= o.maxY; }
};

// A closed ring clipped to the box side by side (bottom, right, top, left), each side keeping the
// points strictly inside it and the crossings of the edges that pass it.
std::vector<ClipPoint> ClipRingToBox(std::vector<ClipPoint> ring, const ClipBox& box) {
    auto inside = [&box](const ClipPoint& p, int side) {
        switch (side) {
        case 0: return p.y > box.minY;
        case 1: return p.x < box.maxX;
        case 2: return p.y < box.maxY;
        default: return p.x > box.minX;
        }
    };
    auto crossing = [&box](const ClipPoint& a, const ClipPoint& b, int side) {
        if (side == 0 || side == 2) {
            const double y = side == 0 ? box.minY : box.maxY;
            return ClipPoint{a.x + (y - a.y) * ((b.x - a.x) / (b.y - a.y)), y};
        }
        const double x = side == 1 ? box.maxX : box.minX;
        return ClipPoint{x, a.y + (x - a.x) * ((b.y - a.y) / (b.x - a.x))};
    };
    for (int side = 0; side < 4 && !ring.empty(); ++side) {
        std::vector<ClipPoint> out;
        auto add = [&out](const ClipPoint& p) {
            if (out.empty() || out.back() != p) out.push_back(p);
        };
        ClipPoint p0 = ring.back();
        for (const ClipPoint& p1 : ring) {
            if (inside(p1, side)) {
                if (!inside(p0, side)) add(crossing(p0, p1, side));
                add(p1);
            } else if (inside(p0, side)) {
                add(crossing(p0, p1, side));
            }
            p0 = p1;
        }
        if (side == 3 && !out.empty() && out.front() != out.back()) out.push_back(out.front());
        ring = std::move(out);
    }
    return ring;
}

// The clip of a rectangle (as IsRectangleBlob reads it) that is not inside the field, as the clip
// query and the text's blob give it, worked out here: the part inside the field, a clockwise ring
// that starts where GEOS's overlay starts it. The overlay clips both rings to a box around where
// they meet, nodes the field's ring where the rectangle's meets it, and starts the ring at the
// second point of the first of the field ring's pieces that lies on the result, taken backwards.
// piece: the blob, empty when the rectangle only touches the field or lies beside it. False when
// the rectangle is left to the query: no rectangle, coordinates that are not whole or too large,
// or no corner found.
bool ClipRectangleToField(const std::string& blob, const ZRExtent& field, std::string& piece) {
    piece.clear();
    double xy[10];
    if (!IsRectangleBlob(blob, xy)) return false;
    for (double v : xy)
        if (!(std::fabs(v) < kRectangleClipLimit) || v != std::floor(v)) return false;
    const ClipBox b{static_cast<double>(field.minX), static_cast<double>(field.minY), static_cast<double>(field.maxX),
                    static_cast<double>(field.maxY)};
    for (double v : {b.minX, b.minY, b.maxX, b.maxY})
        if (!(std::fabs(v) < kRectangleClipLimit)) return false;
    std::vector<ClipPoint> shape;
    for (size_t k = 0; k < 10; k += 2) shape.push_back({xy[k], xy[k + 1]});
    const ClipBox g{std::min({xy[0], xy[2], xy[4]}), std::min({xy[1], xy[3], xy[5]}), std::max({xy[0], xy[2], xy[4]}),
                    std::max({xy[1], xy[3], xy[5]})};
    const ClipBox r{std::max(b.minX, g.minX), std::max(b.minY, g.minY), std::min(b.maxX, g.maxX), std::min(b.maxY, g.maxY)};
    if (!(r.minX < r.maxX && r.minY < r.maxY)) return true;  // touching or beside: no areal part
    if (b.Covers(g)) return false;                              // inside: not this clip's case
    std::vector<ClipPoint> box{{b.minX, b.minY}, {b.maxX, b.minY}, {b.maxX, b.maxY}, {b.minX, b.maxY}, {b.minX, b.minY}};
    // The box both rings are clipped to: around the safe boxes' overlap and every edge that meets it.
    const ClipBox sb = b.Safe(), sg = g.Safe();
    const ClipBox target{std::max(sb.minX, sg.minX), std::max(sb.minY, sg.minY), std::min(sb.maxX, sg.maxX),
                         std::min(sb.maxY, sg.maxY)};
    ClipBox around = target;
    for (const std::vector<ClipPoint>* ring : {&box, &shape})
        for (size_t k = 1; k < ring->size(); ++k) {
            const ClipPoint &p = (*ring)[k - 1], &q = (*ring)[k];
            if (!target.MeetsSegment(p, q)) continue;
            for (const ClipPoint& e : {p, q}) {
                around.minX = std::min(around.minX, e.x);
                around.minY = std::min(around.minY, e.y);
                around.maxX = std::max(around.maxX, e.x);
                around.maxY = std::max(around.maxY, e.y);
            }
        }
    const ClipBox clip = around.Safe();
    if (!clip.Covers(b)) box = ClipRingToBox(box, clip);
    if (!clip.Covers(g)) shape = ClipRingToBox(shape, clip);
    if (box.size() < 2 || shape.size() < 2) return false;
    // The nodes: where an edge of the rectangle's ring meets one of the field's (both run along x
    // or along y, so the meeting is a box of their extents; its corners).
    std::vector<ClipPoint> nodes;
    for (size_t i = 1; i < box.size(); ++i)
        for (size_t j = 1; j < shape.size(); ++j) {
            const ClipPoint &p = box[i - 1], &q = box[i], &a = shape[j - 1], &c = shape[j];
            const double x0 = std::max(std::min(p.x, q.x), std::min(a.x, c.x)), x1 = std::min(std::max(p.x, q.x), std::max(a.x, c.x));
            const double y0 = std::max(std::min(p.y, q.y), std::min(a.y, c.y)), y1 = std::min(std::max(p.y, q.y), std::max(a.y, c.y));
            if (x0 > x1 || y0 > y1) continue;
            nodes.push_back({x0, y0});
            nodes.push_back({x1, y1});
        }
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    auto isNode = [&nodes](const ClipPoint& p) { return std::binary_search(nodes.begin(), nodes.end(), p); };
    auto onResult = [&r](const ClipPoint& p, const ClipPoint& q) {
        const double x = (p.x + q.x) / 2, y = (p.y + q.y) / 2;
        return r.minX <= x && x <= r.maxX && r.minY <= y && y <= r.maxY &&
               (x == r.minX || x == r.maxX || y == r.minY || y == r.maxY);
    };
    // The field's ring walked in pieces from node to node (and from its first point).
    std::vector<ClipPoint> run{box[0]};
    bool found = false;
    ClipPoint start{0, 0};
    auto endRun = [&](const ClipPoint& at) {
        if (!found && run.size() >= 2 && onResult(run[0], run[1])) {
            found = true;
            start = run[run.size() - 2];
        }
        run.assign(1, at);
    };
    for (size_t i = 1; i < box.size() && !found; ++i) {
        const ClipPoint &p = box[i - 1], &q = box[i];
        std::vector<ClipPoint> within;  // the nodes inside the edge, from p on
        for (const ClipPoint& n : nodes) {
            const bool along = p.y == q.y ? n.y == p.y && std::min(p.x, q.x) < n.x && n.x < std::max(p.x, q.x)
                                          : n.x == p.x && std::min(p.y, q.y) < n.y && n.y < std::max(p.y, q.y);
            if (along) within.push_back(n);
        }
        std::sort(within.begin(), within.end(), [&p](const ClipPoint& a, const ClipPoint& c) {
            return std::fabs(a.x - p.x) + std::fabs(a.y - p.y) < std::fabs(c.x - p.x) + std::fabs(c.y - p.y);
        });
        for (const ClipPoint& n : within) {
            run.push_back(n);
            endRun(n);
        }
        run.push_back(q);
        if (isNode(q) || i + 1 == box.size()) endRun(q);
    }
    if (!found) return false;
    // Clockwise from the start.
    const ZRPoint64 corners[4] = {{static_cast<int64_t>(r.minX), static_cast<int64_t>(r.minY)},
                                  {static_cast<int64_t>(r.minX), static_cast<int64_t>(r.maxY)},
                                  {static_cast<int64_t>(r.maxX), static_cast<int64_t>(r.maxY)},
                                  {static_cast<int64_t>(r.maxX), static_cast<int64_t>(r.minY)}};
    int first = -1;
    for (int k = 0; k < 4; ++k)
        if (static_cast<double>(corners[k].x) == start.x && static_cast<double>(corners[k].y) == start.y) first = k;
    if (first < 0) return false;
    ZRPath64 ring;
    for (int k = 0; k <= 4; ++k) ring.push_back(corners[(first + k) % 4]);
    piece = PolygonBlob(ring);
    return true;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Step 1

namespace {
// The sign of the comparison of two numbers as SQL compares them (an integer and a real
// number exactly); false for NULL.
bool SqlLessOrEqual(const ZRSqlValue& v, int64_t bound) {
    if (v.kind == ZRSqlValue::Int) return v.i <= bound;
    if (v.kind != ZRSqlValue::Real || std::isnan(v.d)) return false;
    if (v.d < -9223372036854775808.0) return true;
    if (v.d >= 9223372036854775808.0) return false;
    const int64_t whole = static_cast<int64_t>(v.d);  // towards zero
    return whole != bound ? whole < bound : v.d - static_cast<double>(whole) <= 0.0;
}
bool SqlGreaterOrEqual(const ZRSqlValue& v, int64_t bound) {
    if (v.kind == ZRSqlValue::Int) return v.i >= bound;
    if (v.kind != ZRSqlValue::Real || std::isnan(v.d)) return false;
    if (v.d < -9223372036854775808.0) return false;
    if (v.d >= 9223372036854775808.0) return true;
    const int64_t whole = static_cast<int64_t>(v.d);
    return whole != bound ? whole > bound : v.d - static_cast<double>(whole) >= 0.0;
}
// Outline points are truncated to whole units: a few units of slack around the radius.
const char* const kReach = "(max(ifnull(radius1, 0), ifnull(radius2, 0)) + 4)";
// The shape types whose reach counts, and the condition the queries put on them.
constexpr std::array<std::string_view, 5> kCurvedTypes = {"Circle", "Ellipse", "Ring", "RingArc", "Sector"};
const std::string kCurvedTypeIn = [] {
    std::string list;
    for (std::string_view t : kCurvedTypes) list += (list.empty() ? "'" : ", '") + std::string(t) + "'";
    return "type IN (" + list + ")";
}();
}  // namespace

bool ZRDBStepSql::MayBeCurvedType(sqlite3_value* type) {
    if (sqlite3_value_type(type) != SQLITE_TEXT) return false;  // a text literal equals texts only
    const char* text = reinterpret_cast<const char*>(sqlite3_value_text(type));
    size_t n = static_cast<size_t>(sqlite3_value_bytes(type));
    // Read as the NOCASE and RTRIM collations read it as well as the column's own, so that a
    // table declared with either is not taken for one without curves.
    while (n > 0 && text[n - 1] == ' ') --n;
    for (std::string_view t : kCurvedTypes)
        if (t.size() == n && std::equal(t.begin(), t.end(), text, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    return false;
}

std::string ZRDBStepSql::CurvedReachQuery(const std::string& table) {
    const std::string r = kReach;
    return "SELECT id, centerX - " + r + ", centerX + " + r + ", centerY - " + r + ", centerY + " + r + " FROM " +
           QuoteIdent(table) + " WHERE id > -1 AND " + kCurvedTypeIn + " ORDER BY id;";
}

bool ZRDBStepSql::CurvedReachMeets(const ZRSqlValue& minX, const ZRSqlValue& maxX, const ZRSqlValue& minY,
                                   const ZRSqlValue& maxY, const ZRExtent& field) {
    return SqlLessOrEqual(minX, field.maxX) && SqlGreaterOrEqual(maxX, field.minX) && SqlLessOrEqual(minY, field.maxY) &&
           SqlGreaterOrEqual(maxY, field.minY);
}

bool ZRDBLib::ReadCurvedReach() {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    const int64_t changes = sqlite3_total_changes64(db);
    if (changes == curvedReachAt) return true;
    curvedReach.clear();
    RowCursor rows(*this, CurvedReachQuery(tableName), {}, 5);
    std::vector<std::vector<ZRSqlValue>> page;
    for (;;) {
        page.clear();
        if (rows.NextValues(static_cast<size_t>(pageSize), page) != 0) {
            curvedReach.clear();
            curvedReachAt = -1;
            return false;
        }
        for (auto& row : page)
            if (row[0].kind == ZRSqlValue::Int)
                curvedReach.push_back(CurvedReach{row[0].i, std::move(row[1]), std::move(row[2]), std::move(row[3]),
                                                  std::move(row[4])});
        if (page.size() < static_cast<size_t>(pageSize)) break;
    }
    curvedReachAt = changes;
    return true;
}

bool ZRDBLib::ForEachShapeBox(const std::function<bool(double, double, double, double)>& each) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    // A geometry's box is read from its blob's header here: SpatiaLite's four Mbr calls per row
    // made this read a tenth of a cut of 10^6 rectangles. A blob of another form is asked of
    // SpatiaLite.
    const std::string sql = "SELECT " + kCurvedTypeIn + ", centerX, centerY, max(ifnull(radius1, 0), ifnull(radius2, 0)), "
                            "geometry FROM " + QuoteIdent(tableName) + ";";
    sqlite3_stmt* st = nullptr;
    sqlite3_stmt* other = nullptr;
    auto fail = [&](const char* what) {
        ZRLOG(3, std::string("the shapes' boxes of ") + tableName + " cannot be read (" + what + "): " + sqlite3_errmsg(db));
        sqlite3_finalize(st);
        sqlite3_finalize(other);
        return false;
    };
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return fail("prepare");
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        double box[4];
        if (sqlite3_column_int(st, 0) != 0) {
            if (sqlite3_column_type(st, 1) == SQLITE_NULL || sqlite3_column_type(st, 2) == SQLITE_NULL) continue;
            const double x = sqlite3_column_double(st, 1), y = sqlite3_column_double(st, 2), r = sqlite3_column_double(st, 3);
            box[0] = x - r;
            box[1] = y - r;
            box[2] = x + r;
            box[3] = y + r;
        } else {
            if (sqlite3_column_type(st, 4) != SQLITE_BLOB) continue;
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 4));
            if (!ReadBlobBox(std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(st, 4))), box)) {
                if (!other && sqlite3_prepare_v2(db, "SELECT MbrMinX(?1), MbrMinY(?1), MbrMaxX(?1), MbrMaxY(?1);", -1, &other,
                                                 nullptr) != SQLITE_OK)
                    return fail("prepare");
                sqlite3_bind_value(other, 1, sqlite3_column_value(st, 4));
                const bool read = sqlite3_step(other) == SQLITE_ROW && sqlite3_column_type(other, 0) != SQLITE_NULL;
                for (int k = 0; read && k < 4; ++k) box[k] = sqlite3_column_double(other, k);
                sqlite3_reset(other);
                if (!read) continue;
            }
        }
        if (!each(box[0], box[1], box[2], box[3])) {
            rc = SQLITE_DONE;
            break;
        }
    }
    sqlite3_finalize(st);
    sqlite3_finalize(other);
    return rc == SQLITE_DONE;
}

void ZRDBLib::KeepCurvedReach() {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    if (curvedReachAt >= 0) curvedReachAt = sqlite3_total_changes64(db);
    int64_t version = -1;
    if (indexState.changes >= 0 && SchemaVersion(version)) {
        indexState.changes = sqlite3_total_changes64(db);
        indexState.schema = version;
    }
}

std::string ZRDBLib::FieldSourceFilter(const ZRExtent& field, std::vector<ZRSqlValue>& params) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    std::string filter = IndexBoxFilter(field.minX, field.minY, field.maxX, field.maxY, params);
    if (filter.empty()) return filter;
    // The curved shapes whose largest radius around the centre reaches the field, found among
    // their reach read once for every field: a condition on them in the query itself would
    // read every row of the table for each field.
    if (!ReadCurvedReach()) {
        const size_t first = params.size() + 1;
        auto at = [first](size_t k) { return "?" + std::to_string(first + k); };
        params.insert(params.end(), {ZRSqlValue::Of(field.minX), ZRSqlValue::Of(field.minY),
                                     ZRSqlValue::Of(field.maxX), ZRSqlValue::Of(field.maxY)});
        const std::string reach = kReach;
        return " AND (" + filter + " OR (" + kCurvedTypeIn + " AND centerX - " +
               reach + " <= " + at(2) + " AND centerX + " + reach + " >= " + at(0) + " AND centerY - " + reach +
               " <= " + at(3) + " AND centerY + " + reach + " >= " + at(1) + "))";
    }
    std::string ids;
    for (const CurvedReach& c : curvedReach)
        if (CurvedReachMeets(c.minX, c.maxX, c.minY, c.maxY, field))
            ids += (ids.empty() ? "" : ",") + std::to_string(c.id);
    return " AND (" + filter + (ids.empty() ? std::string() : " OR id IN (" + ids + ")") + ")";
}

int32_t ZRDBLib::InterSectionWithMainField(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return InterSectionWithMainField(T, ctx);
}

int32_t ZRDBLib::InterSectionWithMainField(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const std::string org = Tbl("org_", t);
    if (Exec("CREATE TABLE " + org +
             " (id INTEGER PRIMARY KEY AUTOINCREMENT,orgID INTEGER,type TEXT,dose REAL,centerX INTEGER,centerY INTEGER,"
             "radius1 INTEGER,radius2 INTEGER,angle1 REAL,angle2 REAL,extra TEXT,geometry BLOB);") != SQLITE_OK)
        return ZRErrOrgTable;
    const ZRGeomSegConvertOptions& o = ctx.options;
    const ZRExtent field{o.mainFieldOriginX, o.mainFieldOriginY, o.mainFieldOriginX + o.mainFieldSizeX,
                         o.mainFieldOriginY + o.mainFieldSizeY};
    // Only the rows that can meet the field are read (the curved shapes' outlines are rebuilt
    // from their parameters below).
    std::vector<ZRSqlValue> params;
    std::string filter = FieldSourceFilter(field, params);
    int64_t count = 0;
    int32_t rc = FieldRowCount(*this, tableName, field, filter, params, count);
    if (rc != 0) return rc;
    if (count == 0) return 0;
    // Pieces come as text from the clip and as blobs from the shapes that stand as they are; the
    // texts are made into blobs here, so that every piece goes in a page at a time through one
    // multi-row statement, in row order.
    GeometryFromText geometryOf(*this);
    RowRunInsert orgRuns(*this,
                         "INSERT INTO " + org +
                             " (orgID, type, dose, centerX, centerY, radius1, radius2, angle1, angle2, extra, geometry) VALUES ",
                         11, static_cast<size_t>(std::max(pageSize, 1)));
    auto flushRuns = [&orgRuns]() -> int32_t {
        int64_t lastId = 0;
        size_t rows = 0;
        return orgRuns.Flush(lastId, rows) == SQLITE_OK ? 0 : ZRErrOrgTable;
    };
    const unsigned workers = ZRGeomSegSettings::GetWorkerThreads();
    RowCursor source(*this, SourceRowsQuery(filter), params, 12);
    // The outlines, range checks and the shapes that stand inside the field as they are are worked
    // out by the workers on the rows read ahead, a chunk of rows per job; clipping through SQL and
    // the inserts follow here in row order, a page at a time. A plain polygon is read from its
    // blob (column 11) and, when it needs clipping, clipped from it; every other geometry from its
    // text (column 10).
    struct Item {
        std::vector<ZRSqlValue> row;
        std::string geometry;
        bool fromBlob = false;
        bool outOfRange = false;
        ClipKind kind = ClipKind::Areal;
        bool inside = false;
        bool contained = false;
        ZRTextList pieces;  // blobs
    };
    struct Job {
        std::vector<Item> items;
    };
    auto examine = [&field](Item& p) {
        const std::vector<ZRSqlValue>& row = p.row;
        const std::string& type = row[1].s;
        p.geometry = row[10].s;
        if (type == "Ellipse" || type == "Circle" || type == "Ring" || type == "RingArc" || type == "Sector") {
            std::string outline = CurvedShapeOutlineText(type, SqlText(row[3]), SqlText(row[4]), SqlText(row[5]),
                                                         SqlText(row[6]), SqlText(row[7]), SqlText(row[8]));
            if (!outline.empty()) p.geometry = std::move(outline);
        }
        p.kind = type == "Point" ? ClipKind::Point : type == "PolygonLine" ? ClipKind::Line : ClipKind::Areal;
        if (p.geometry.empty() && !row[11].s.empty()) {
            p.fromBlob = true;
            double box[4];
            ZRPaths64 rings;
            if (!ReadBlobBoxAndPolygon(row[11].s, box, rings)) return;  // the clip reports it
            for (double v : box)
                if (!(std::fabs(v) <= kExactCoordinateLimit)) p.outOfRange = true;
            p.inside = !p.outOfRange && p.kind == ClipKind::Areal && ArealInsideAsItStands(rings, field);
            if (p.inside) {
                p.pieces.push_back(PolygonBlob(rings));
                p.contained = true;
            } else if (!p.outOfRange && p.kind == ClipKind::Areal) {
                // A rectangle across the border: its part in the field, without the clip query.
                std::string piece;
                if (ClipRectangleToField(row[11].s, field, piece)) {
                    p.inside = true;
                    if (!piece.empty()) p.pieces.push_back(std::move(piece));
                }
            }
            return;
        }
        p.inside = p.kind != ClipKind::Point && WktCoordinatesWithin(p.geometry, kExactCoordinateLimit) &&
                   InsideAsItStands(p.geometry, p.kind, field, true, p.pieces, p.contained);
    };
    OrderedPipeline<Job> pipeline(workers, [&examine](Job& job) {
        for (Item& item : job.items) examine(item);
    });
    const size_t page = static_cast<size_t>(std::max(pageSize, 1));
    int32_t readCode = 0;
    // Rows and jobs of each page read and not yet written.
    std::deque<std::pair<size_t, size_t>> pages;
    auto readAhead = [&] {
        pipeline.ReadAhead(kChunksAhead, [&](std::vector<Job>& jobs) {
            std::vector<std::vector<ZRSqlValue>> rows;
            const bool ok = (readCode = source.NextValues(page, rows)) == 0;
            const bool more = ok && rows.size() == page;
            const size_t read = rows.size(), before = jobs.size();
            for (auto& chunk : ChunkRows(std::move(rows))) {
                Job job;
                job.items.resize(chunk.size());
                for (size_t k = 0; k < chunk.size(); ++k) job.items[k].row = std::move(chunk[k]);
                jobs.push_back(std::move(job));
            }
            if (read > 0) pages.emplace_back(read, jobs.size() - before);
            return more;
        });
    };
    // The row's values are copied as they are, numbers as numbers (at full precision); an empty
    // text is written as NULL.
    auto copied = [](const ZRSqlValue& v) -> const ZRSqlValue& {
        static const ZRSqlValue null;
        return v.kind == ZRSqlValue::Text && v.s.empty() ? null : v;
    };
    ClipQuery clips(*this);
    auto writeItem = [&](const Item& item) -> int32_t {
        const std::vector<ZRSqlValue>& row = item.row;
        std::string type = row[1].s;
        const ZRSqlValue orgID = IdOrNull(row[0]);
        if (item.outOfRange) {
            ZRLOG(3, "InterSectionWithMainField: coordinates out of range in row " + SqlText(row[0]));
            return ZRErrOrgTable;
        }
        // A piece's row: the row's values, then (by the caller) the piece's geometry.
        auto values = [&] {
            orgRuns.Value(orgID);
            orgRuns.Text(type);
            for (int c = 2; c <= 9; ++c) orgRuns.Value(copied(row[c]));
        };
        auto rowDone = [&] { return orgRuns.Full() ? flushRuns() : 0; };
        if (item.inside) {
            if (item.kind == ClipKind::Areal && !item.contained) type = "Polygon";
            for (const std::string& blob : item.pieces) {
                values();
                orgRuns.Blob(blob);
                if (rowDone() != 0) return ZRErrOrgTable;
            }
            return 0;
        }
        ZRTextList texts;
        bool contained = false;
        const int32_t code = item.fromBlob ? ClipValue(clips, ZRSqlValue::OfBlob(row[11].s), item.kind, field, texts, contained)
                                           : ClipText(clips, item.geometry, item.kind, field, texts, contained);
        if (code != 0) return code;
        // An areal shape cut by the field border is a polygon from here on.
        if (item.kind == ClipKind::Areal && !contained) type = "Polygon";
        for (const std::string& text : texts) {
            ZRSqlValue geometry;
            if (geometryOf.Convert(text, geometry) != SQLITE_OK) return ZRErrOrgTable;
            values();
            orgRuns.Value(geometry);
            if (rowDone() != 0) return ZRErrOrgTable;
        }
        return 0;
    };
    int64_t done = 0;
    try {
        for (;;) {
            readAhead();
            if (pages.empty()) break;
            const auto [rows, jobs] = pages.front();
            pages.pop_front();
            size_t taken = 0;
            rc = TakeBackInBatches(
                *this, pipeline, jobs, readAhead,
                [&](Job& job, WriteBatch&) -> int32_t {
                    for (const Item& item : job.items)
                        if (const int32_t code = writeItem(item); code != 0) return code;
                    return 0;
                },
                taken);
            if (rc != 0) {
                // The rows before a failure stay written.
                flushRuns();
                return rc;
            }
            double percent = static_cast<double>(done) / static_cast<double>(count) * 100.0 / 17.0 + 100.0 / 17.0;
            if (ctx.progress) ctx.progress->OnProgress(1, percent);
            done += pageSize;
            ProgressLog("InterSectionWithMainField prgress:", percent, done, count);
            if (rows < page || done >= count) break;
        }
    } catch (const std::exception& e) {
        ZRLOG(3, std::string("InterSectionWithMainField: ") + e.what());
        flushRuns();
        return ZRErrOrgTable;
    }
    // The pieces go in full runs until the last: a run of another length would be a statement
    // of its own to prepare.
    if (flushRuns() != 0) return ZRErrOrgTable;
    // A failed read ends the step once the rows read before it are written.
    return readCode;
}

// ---------------------------------------------------------------------------------------------
// Steps 2 to 6

namespace {
// The progress call and log line of a step after its batch that starts at b (ids b + 1 to
// b + pageSize).
void BatchDone(ZRConvertContext& ctx, int step, const char* text, int64_t b, int64_t count) {
    double percent = static_cast<double>(b) / static_cast<double>(count) * 100.0 / 17.0 + step * 100.0 / 17.0;
    if (ctx.progress) ctx.progress->OnProgress(step, percent);
    ProgressLog(text, percent, b + ZRDBLib::pageSize, count);
}

// Runs the batches of ids 1..count in hundreds, reporting progress as the step does.
template <typename Batch>
int32_t Batched(ZRDBLib& lib, ZRConvertContext& ctx, int step, const char* text, int64_t count, Batch batch) {
    for (int64_t b = 0; b < count; b += lib.pageSize) {
        int32_t rc = batch(b + 1, b + lib.pageSize);
        if (rc != 0) return rc;
        BatchDone(ctx, step, text, b, count);
    }
    return 0;
}

// Rows per insert statement of steps 2 and 3.
constexpr size_t kPairRun = 256;

// Whether a geometry blob is a plain POLYGON of one axis-aligned ring of four corners with width
// and height (a rectangle as a layout holds it): two such polygons intersect exactly when their
// closed boxes meet, which is what GEOS answers for them. ring: the ring's five points (x, y).
bool IsRectangleBlob(const std::string& b, double* ring) {
    // Header (39 bytes), type, ring count, point count, five points, end mark.
    constexpr size_t kSize = 39 + 4 + 4 + 4 + 5 * 16 + 1;
    if (b.size() != kSize || b[0] != 0x00 || b[1] != 0x01 || static_cast<unsigned char>(b[38]) != 0x7C ||
        static_cast<unsigned char>(b[kSize - 1]) != 0xFE)
        return false;
    auto u32 = [&b](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
        return v;
    };
    if (u32(39) != 3 || u32(43) != 1 || u32(47) != 5) return false;
    auto f64 = [&b](size_t at) {
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    };
    double xy[10];
    for (size_t k = 0; k < 10; ++k) xy[k] = f64(51 + 8 * k);
    if (xy[8] != xy[0] || xy[9] != xy[1]) return false;
    // The box the pairs were found with is the header's: it must be the corners'.
    const double minX = std::min({xy[0], xy[2], xy[4]}), maxX = std::max({xy[0], xy[2], xy[4]});
    const double minY = std::min({xy[1], xy[3], xy[5]}), maxY = std::max({xy[1], xy[3], xy[5]});
    if (f64(6) != minX || f64(14) != minY || f64(22) != maxX || f64(30) != maxY) return false;
    // Each side runs along x or along y, turning at every corner.
    bool alongX = xy[1] == xy[3];
    for (size_t k = 0; k < 4; ++k, alongX = !alongX) {
        const double x0 = xy[2 * k], y0 = xy[2 * k + 1], x1 = xy[2 * k + 2], y1 = xy[2 * k + 3];
        if (!(alongX ? y0 == y1 && x0 != x1 : x0 == x1 && y0 != y1)) return false;
    }
    for (double v : xy)
        if (!std::isfinite(v)) return false;
    if (ring) std::copy(xy, xy + 10, ring);
    return true;
}

int32_t CountOrg(ZRDBLib& lib, const std::string& t, int64_t& count) {
    // ids of org_ run from 1 without gaps, so the largest id bounds every batch.
    std::string text;
    int32_t rc = lib.QueryScalar("select count(*)  FROM " + Tbl("org_", t) + ";", text);
    if (rc != 0) return rc;
    count = 0;
    ParseInt64(text, count);
    return 0;
}
}  // namespace

int32_t ZRDBLib::CreateTableInterSections(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return CreateTableInterSections(T, ctx);
}

int32_t ZRDBLib::CreateTableInterSections(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const std::string inter = Tbl("intersections_", t), org = Tbl("org_", t);
    if (Exec("CREATE TABLE " + inter + " (id1 INTEGER, id2 INTEGER);") != SQLITE_OK) return ZRErrIntersections;
    int64_t count = 0;
    int32_t rc = CountOrg(*this, t, count);
    if (rc != 0) return rc;
    if (count == 0) return 0;
    // The pieces by id with their boxes; a piece without a readable geometry meets nothing.
    std::vector<int64_t> ids;
    std::vector<std::string> geometries;
    std::vector<char> rectangles;  // by position in ids
    std::vector<IdBox> boxes;
    rc = ScanRows(*this, "SELECT id, geometry FROM " + org + " ORDER BY id;", [&](sqlite3_stmt* row) {
        const char* blob = static_cast<const char*>(sqlite3_column_blob(row, 1));
        std::string geometry(blob ? blob : "", blob ? static_cast<size_t>(sqlite3_column_bytes(row, 1)) : 0);
        double box[4];
        if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || !ReadBlobBox(geometry, box)) return;
        const int64_t id = sqlite3_column_int64(row, 0);
        boxes.push_back({id, box[0], box[1], box[2], box[3]});
        ids.push_back(id);
        rectangles.push_back(IsRectangleBlob(geometry, nullptr));
        geometries.push_back(std::move(geometry));
    });
    if (rc != 0) return rc;
    auto positionOf = [&](int64_t id) { return static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin()); };
    auto geometryOf = [&](int64_t id) -> const std::string& { return geometries[positionOf(id)]; };
    // Pairs whose boxes meet, tested exactly by the workers a batch at a time, each on its own
    // connection; the pairs that intersect are written in batch order, as (id1, id2) sorted.
    const std::vector<std::pair<int64_t, int64_t>> candidates = MeetingBoxPairs(boxes);
    boxes = {};
    std::vector<char> meets(candidates.size(), 0), done(static_cast<size_t>((count + pageSize - 1) / pageSize), 0);
    auto firstOf = [&](int64_t id) {
        return static_cast<size_t>(std::lower_bound(candidates.begin(), candidates.end(), std::make_pair(id, INT64_MIN)) -
                                   candidates.begin());
    };
    SpatialWorkers& pool = SpatialWorkers::Shared();
    // The pairs go out a run of rows per statement, in batch order.
    RowRunInsert pairs(*this, "INSERT INTO " + inter + " (id1, id2) VALUES ", 2, kPairRun);
    auto flushPairs = [&pairs] {
        int64_t lastId = 0;
        size_t rows = 0;
        return pairs.Flush(lastId, rows) == SQLITE_OK ? 0 : ZRErrIntersections;
    };
    try {
        rc = OrderedParallel(
            done.size(), ZRGeomSegSettings::GetWorkerThreads(),
            [&](size_t k) {
                const int64_t b = static_cast<int64_t>(k) * pageSize;
                SpatialWorkers::Lease lease = pool.Take();
                if (!lease) return;
                // Each piece is prepared once for all its partners of higher id; two rectangles,
                // whose boxes meet, meet.
                std::vector<const std::string*> partners;
                std::vector<size_t> asked;  // the candidates of the partners
                std::vector<int> answers;
                for (size_t p = firstOf(b + 1), end = firstOf(b + pageSize + 1); p < end;) {
                    size_t q = p;
                    partners.clear();
                    asked.clear();
                    const bool rectangle = rectangles[positionOf(candidates[p].first)] != 0;
                    for (; q < end && candidates[q].first == candidates[p].first; ++q) {
                        const size_t other = positionOf(candidates[q].second);
                        if (rectangle && rectangles[other]) {
                            meets[q] = 1;
                            continue;
                        }
                        partners.push_back(&geometries[other]);
                        asked.push_back(q);
                    }
                    if (!partners.empty()) {
                        lease->IntersectsEach(geometryOf(candidates[p].first), partners, answers);
                        for (size_t r = 0; r < answers.size(); ++r) meets[asked[r]] = answers[r] == 1;
                    }
                    p = q;
                }
                done[k] = 1;
            },
            [&](size_t k) -> int32_t {
                if (!done[k]) return ZRErrIntersections;
                const int64_t b = static_cast<int64_t>(k) * pageSize;
                for (size_t p = firstOf(b + 1), end = firstOf(b + pageSize + 1); p < end; ++p) {
                    if (!meets[p]) continue;
                    pairs.Int(candidates[p].first);
                    pairs.Int(candidates[p].second);
                    if (pairs.Full() && flushPairs() != 0) return ZRErrIntersections;
                }
                BatchDone(ctx, 2, "CreateTableInterSections prgress:", b, count);
                return 0;
            });
    } catch (const std::exception& e) {
        ZRLOG(3, std::string("CreateTableInterSections: ") + e.what());
        return ZRErrIntersections;
    }
    if (rc != 0) return rc;
    // The following steps read the pairs whole, in their order: no index is needed.
    return flushPairs();
}

int32_t ZRDBLib::CreateTableIndependent(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return CreateTableIndependent(T, ctx);
}

int32_t ZRDBLib::CreateTableIndependent(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const std::string ind = Tbl("independent_", t), org = Tbl("org_", t), inter = Tbl("intersections_", t);
    if (Exec("CREATE TABLE " + ind + " (id INTEGER);") != SQLITE_OK) return ZRErrIndependent;
    int64_t count = 0;
    int32_t rc = CountOrg(*this, t, count);
    if (rc != 0) return rc;
    // The pieces that are in a pair, marked by id (the batches' ids run from 1 to last; no other
    // id is asked about), and the pieces of the batches' ids: those in no pair are written in id
    // order, batch by batch.
    const int64_t last = (count + pageSize - 1) / pageSize * pageSize;
    std::vector<char> paired(static_cast<size_t>(std::max<int64_t>(last, 0)) + 1, 0);
    std::vector<int64_t> ids;
    // The pairs' table cannot be read: the independent pieces cannot be told (as when the step
    // selected them with a query on it).
    if (!ScanValues(*this, "id1, id2", inter, [&paired, last](int, sqlite3_value** row) {
            for (int c = 0; c < 2; ++c) {
                if (sqlite3_value_type(row[c]) == SQLITE_NULL) continue;
                const int64_t id = sqlite3_value_int64(row[c]);
                if (id >= 1 && id <= last) paired[static_cast<size_t>(id)] = 1;
            }
            return true;
        }))
        return ZRErrIndependent;
    rc = ScanRows(*this, "SELECT id FROM " + org + " WHERE id BETWEEN 1 AND " + std::to_string(last) + " ORDER BY id;",
                  [&ids](sqlite3_stmt* row) { ids.push_back(sqlite3_column_int64(row, 0)); });
    if (rc != 0) return rc;
    RowRunInsert rows(*this, "INSERT INTO " + ind + " (id) VALUES ", 1, kPairRun);
    auto flushRows = [&rows] {
        int64_t lastId = 0;
        size_t written = 0;
        return rows.Flush(lastId, written) == SQLITE_OK ? 0 : ZRErrIndependent;
    };
    auto next = ids.begin();
    rc = Batched(*this, ctx, 3, "CreateTableIndependent prgress:", count, [&](int64_t lo, int64_t hi) -> int32_t {
        for (; next != ids.end() && *next <= hi; ++next) {
            if (*next < lo || paired[static_cast<size_t>(*next)]) continue;
            rows.Int(*next);
            if (rows.Full() && flushRows() != 0) return ZRErrIndependent;
        }
        return 0;
    });
    if (rc == 0) rc = flushRows();
    if (rc != 0) return rc;
    // The small-circle pages of steps 6, 10 and 14 join on it.
    return Exec("CREATE INDEX " + Tbl("independent_id_", t) + " ON " + ind + " (id);") == SQLITE_OK ? 0 : ZRErrIndependent;
}

int32_t ZRDBLib::CreateTableMergeGroups(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return CreateTableMergeGroups(T, ctx);
}

int32_t ZRDBLib::CreateTableMergeGroups(const std::string& T, ZRConvertContext&) {
    const std::string t = SanitizeName(T);
    const std::string groups = Tbl("mergegroups_", t), inter = Tbl("intersections_", t);
    if (Exec("CREATE TABLE " + groups + " (groupID INTEGER, id1 INTEGER, id2 INTEGER);") != SQLITE_OK)
        return ZRErrMergeGroups;
    // Connected groups by union-find: each pair's group is the smallest id of its component.
    // The pairs are read as numbers.
    std::vector<std::pair<int64_t, int64_t>> pairs;
    // In row id order: a scan of the table itself.
    if (!ScanValues(*this, "id1, id2", inter + " NOT INDEXED", [&pairs](int, sqlite3_value** row) {
            if (sqlite3_value_type(row[0]) == SQLITE_INTEGER && sqlite3_value_type(row[1]) == SQLITE_INTEGER)
                pairs.emplace_back(sqlite3_value_int64(row[0]), sqlite3_value_int64(row[1]));
            return true;
        }))
        return ZRErrMergeGroups;
    // The ids of the pairs, numbered densely in id order, so that the forest is a plain array. The
    // pieces' ids run without gaps from 1: when the pairs' ids span no more than a few times the
    // pairs, they are marked in a table by id, which gives them in order and their numbers, rather
    // than sorted and searched for.
    std::vector<int64_t> ids;
    std::vector<size_t> slots;
    int64_t lowest = INT64_MAX, highest = INT64_MIN;
    for (auto [a, b] : pairs) {
        lowest = std::min({lowest, a, b});
        highest = std::max({highest, a, b});
    }
    const uint64_t span = pairs.empty() ? 0 : static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest);
    if (!pairs.empty() && span < 8 * static_cast<uint64_t>(pairs.size()) + 1024) {
        std::vector<char> seen(static_cast<size_t>(span) + 1, 0);
        for (auto [a, b] : pairs) {
            seen[static_cast<size_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(lowest))] = 1;
            seen[static_cast<size_t>(static_cast<uint64_t>(b) - static_cast<uint64_t>(lowest))] = 1;
        }
        slots.assign(seen.size(), 0);
        for (size_t k = 0; k < seen.size(); ++k)
            if (seen[k]) {
                slots[k] = ids.size();
                ids.push_back(static_cast<int64_t>(static_cast<uint64_t>(lowest) + k));
            }
    } else {
        ids.reserve(2 * pairs.size());
        for (auto [a, b] : pairs) {
            ids.push_back(a);
            ids.push_back(b);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    auto indexOf = [&](int64_t id) {
        return !slots.empty() ? slots[static_cast<size_t>(static_cast<uint64_t>(id) - static_cast<uint64_t>(lowest))]
                              : static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
    };
    std::vector<size_t> parent(ids.size());
    for (size_t k = 0; k < parent.size(); ++k) parent[k] = k;
    auto find = [&](size_t x) {
        size_t root = x;
        while (parent[root] != root) root = parent[root];
        while (parent[x] != root) {
            const size_t next = parent[x];
            parent[x] = root;
            x = next;
        }
        return root;
    };
    for (auto [a, b] : pairs) {
        const size_t ra = find(indexOf(a)), rb = find(indexOf(b));
        // The smaller index, which is the smaller id, stays the root.
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    // Step 2 writes the pairs in order.
    if (!std::is_sorted(pairs.begin(), pairs.end())) std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    // A run of rows per statement.
    RowRunInsert rows(*this, "INSERT INTO " + groups + " (groupID, id1, id2) VALUES ", 3, kPairRun);
    int64_t lastId = 0;
    size_t written = 0;
    for (auto [a, b] : pairs) {
        rows.Int(ids[find(indexOf(a))]);
        rows.Int(a);
        rows.Int(b);
        if (rows.Full() && rows.Flush(lastId, written) != SQLITE_OK) return ZRErrMergeGroups;
    }
    if (rows.Flush(lastId, written) != SQLITE_OK) return ZRErrMergeGroups;
    // No index on the group numbers: step 5 and step 13 read the table whole, and step 5 makes
    // one itself for the rare table whose numbers it has to read group by group.
    return 0;
}

int32_t ZRDBLib::CreateTableMergedShapes(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return CreateTableMergedShapes(T, ctx);
}

int32_t ZRDBLib::CreateTableMergedShapes(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const std::string merged = Tbl("mergedshapes_", t), groups = Tbl("mergegroups_", t), org = Tbl("org_", t);
    if (Exec("create table " + merged + " (groupID INTEGER, geometry BLOB);") != SQLITE_OK) return ZRErrMergedShapes;
    int64_t count = 0;
    int32_t rc = CountOrg(*this, t, count);
    if (rc != 0) return rc;
    const unsigned workers = ZRGeomSegSettings::GetWorkerThreads();
    SpatialWorkers& pool = SpatialWorkers::Shared();
    PreparedStatement insert(*this, "INSERT INTO " + merged + " (groupID, geometry) VALUES (?1, ?2);");
    // The groups are read a window of batches at a time and united by the workers, each group's
    // members in id order with the cascaded union (GEOS's fast union), a large group in parts on
    // every worker; the unions are written in group order, straight as blobs (a merged group can
    // hold millions of vertices, too many to send through text and back). The reading goes on
    // while the workers unite what was read before, across the windows' ends.
    constexpr int64_t kWindow = 50 * pageSize;
    // Members looked up per read: small, so that the workers start soon after the step does.
    constexpr size_t kPage = 256;
    struct Group {
        int64_t id = 0;
        std::vector<std::string> members;
        std::string unionBlob;
        bool ok = false;
    };
    const int64_t last = (count + pageSize - 1) / pageSize * pageSize;  // the end of the last batch
    int64_t windowStart = 0;
    // The members of the window's groups as (groupID, id), in that order and each once, and the
    // next one to read; their geometries are looked up by id a page at a time.
    std::vector<std::pair<int64_t, int64_t>> members;
    size_t nextMember = 0;
    // Every group's (groupID, id), read once (allRead) and, when sorted (allSorted), cut into
    // the windows.
    std::vector<std::pair<int64_t, int64_t>> allMembers;
    bool allRead = false, allSorted = false;
    bool windowOpen = false;
    sqlite3_stmt* geometryOf = nullptr;
    struct Finalize {
        ZRDBLib& lib;
        sqlite3_stmt*& stmt;
        ~Finalize() {
            std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
            sqlite3_finalize(stmt);
        }
    } finalizeGeometryOf{*this, geometryOf};
    const std::string geometrySql = "SELECT geometry FROM " + org + " WHERE id = ?1;";
    Group open;  // the group whose rows are still being read
    int32_t readCode = 0;
    // A window whose members' ids lie close together has their rows read in one pass over the
    // ids from its first member's to its last, instead of each looked up: the members' ids in
    // order, and (found) their geometries.
    sqlite3_stmt* rangeOf = nullptr;
    Finalize finalizeRangeOf{*this, rangeOf};
    const std::string rangeSql = "SELECT id, geometry FROM " + org + " WHERE id BETWEEN ?1 AND ?2;";
    std::vector<int64_t> windowIds;
    std::vector<std::string> windowGeometries;
    std::vector<char> windowFound;
    std::vector<uint32_t> windowUses;  // the groups each id is still to be handed to
    bool windowRead = false;
    // Reads the rows of the window's members in one pass when their ids span no more than twice
    // their count; false when a statement fails.
    auto readWindow = [&]() -> bool {
        windowIds.clear();
        windowGeometries.clear();
        windowFound.clear();
        windowUses.clear();
        windowRead = false;
        for (const auto& m : members) windowIds.push_back(m.second);
        std::sort(windowIds.begin(), windowIds.end());
        for (size_t k = 0; k < windowIds.size(); ++k) {
            if (k > 0 && windowIds[k] == windowIds[k - 1]) {
                ++windowUses.back();
                continue;
            }
            windowUses.push_back(1);
        }
        windowIds.erase(std::unique(windowIds.begin(), windowIds.end()), windowIds.end());
        if (windowIds.empty() ||
            static_cast<uint64_t>(windowIds.back()) - static_cast<uint64_t>(windowIds.front()) >
                2 * static_cast<uint64_t>(windowIds.size()) + 1024)
            return true;
        std::lock_guard<std::recursive_mutex> lock(StatementLock());
        if (!rangeOf && sqlite3_prepare_v2(db, rangeSql.c_str(), -1, &rangeOf, nullptr) != SQLITE_OK) {
            readCode = ZRErrPrepare;
            return false;
        }
        windowGeometries.resize(windowIds.size());
        windowFound.assign(windowIds.size(), 0);
        sqlite3_bind_int64(rangeOf, 1, windowIds.front());
        sqlite3_bind_int64(rangeOf, 2, windowIds.back());
        int rc;
        size_t at = 0;
        while ((rc = sqlite3_step(rangeOf)) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(rangeOf, 0);
            while (at < windowIds.size() && windowIds[at] < id) ++at;
            if (at == windowIds.size()) continue;
            if (windowIds[at] != id) continue;
            const void* blob = sqlite3_column_type(rangeOf, 1) == SQLITE_BLOB ? sqlite3_column_blob(rangeOf, 1)
                                                                              : sqlite3_column_text(rangeOf, 1);
            if (blob)
                windowGeometries[at].assign(static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(rangeOf, 1)));
            windowFound[at] = 1;
        }
        sqlite3_reset(rangeOf);
        if (rc != SQLITE_DONE) {
            readCode = ZRErrStepRows;
            return false;
        }
        windowRead = true;
        return true;
    };
    // Appends the groups completed by the next page of members; false once every window is read.
    auto readGroups = [&](std::vector<Group>& complete) {
        if (!windowOpen) {
            if (windowStart >= count) return false;
            const int64_t end = std::min(windowStart + kWindow, last);
            members.clear();
            nextMember = 0;
            if (!allRead) {
                // Every group's members read at once, in one pass over the table, when every group
                // number is an integer; else window by window through the index.
                bool integers = true;
                std::pair<int64_t, int64_t> lastFirst(0, 0);
                const bool read = ScanValues(*this, "groupID, id1, id2", groups + " NOT INDEXED", [&](int, sqlite3_value** row) {
                    if (sqlite3_value_type(row[0]) != SQLITE_INTEGER) {
                        integers = integers && sqlite3_value_type(row[0]) == SQLITE_NULL;
                        return true;
                    }
                    const int64_t group = sqlite3_value_int64(row[0]);
                    for (int c = 1; c <= 2; ++c) {
                        if (sqlite3_value_type(row[c]) == SQLITE_NULL) continue;
                        // Step 4 writes the pairs in order: an id1 repeats row after row.
                        const std::pair<int64_t, int64_t> member(group, sqlite3_value_int64(row[c]));
                        if (c == 2 || allMembers.empty() || lastFirst != member) allMembers.push_back(member);
                        if (c == 1) lastFirst = member;
                    }
                    return true;
                });
                if (!read) {
                    readCode = ZRErrStepRows;
                    return false;
                }
                allRead = true;
                if (integers) {
                    std::sort(allMembers.begin(), allMembers.end());
                    allMembers.erase(std::unique(allMembers.begin(), allMembers.end()), allMembers.end());
                    allSorted = true;
                } else {
                    std::vector<std::pair<int64_t, int64_t>>().swap(allMembers);
                    // The windows are read through an index on the group numbers.
                    if (Exec("CREATE INDEX IF NOT EXISTS " + Tbl("mergegroups_group_", t) + " ON " + groups + " (groupID);") !=
                        SQLITE_OK) {
                        readCode = ZRErrMergedShapes;
                        return false;
                    }
                }
            }
            if (allSorted) {
                const auto first = std::lower_bound(allMembers.begin(), allMembers.end(), std::make_pair(windowStart + 1, INT64_MIN));
                const auto beyond = std::lower_bound(first, allMembers.end(), std::make_pair(end + 1, INT64_MIN));
                members.assign(first, beyond);
            } else {
                readCode = ScanRows(*this,
                                    "SELECT groupID, id1, id2 FROM " + groups + " WHERE groupID BETWEEN " +
                                        std::to_string(windowStart + 1) + " AND " + std::to_string(end) + ";",
                                    [&members](sqlite3_stmt* row) {
                                        const int64_t group = sqlite3_column_int64(row, 0);
                                        for (int c = 1; c <= 2; ++c)
                                            if (sqlite3_column_type(row, c) != SQLITE_NULL)
                                                members.emplace_back(group, sqlite3_column_int64(row, c));
                                    });
                if (readCode != 0) return false;
                std::sort(members.begin(), members.end());
                members.erase(std::unique(members.begin(), members.end()), members.end());
            }
            if (!readWindow()) return false;
            windowStart = end;
            windowOpen = true;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(StatementLock());
            if (!geometryOf && sqlite3_prepare_v2(db, geometrySql.c_str(), -1, &geometryOf, nullptr) != SQLITE_OK) {
                readCode = ZRErrPrepare;
                return false;
            }
            for (const size_t end = std::min(members.size(), nextMember + kPage); nextMember < end; ++nextMember) {
                const auto [group, id] = members[nextMember];
                if (windowRead) {
                    const size_t at =
                        static_cast<size_t>(std::lower_bound(windowIds.begin(), windowIds.end(), id) - windowIds.begin());
                    if (!windowFound[at]) continue;  // no such row: not a member
                    if (!open.members.empty() && open.id != group) complete.push_back(std::move(open));
                    if (open.members.empty()) {
                        open = Group();
                        open.id = group;
                    }
                    // The last group to take an id takes its geometry.
                    if (--windowUses[at] == 0) open.members.push_back(std::move(windowGeometries[at]));
                    else open.members.push_back(windowGeometries[at]);
                    continue;
                }
                sqlite3_bind_int64(geometryOf, 1, id);
                const int rc = sqlite3_step(geometryOf);
                if (rc == SQLITE_ROW) {
                    if (!open.members.empty() && open.id != group) complete.push_back(std::move(open));
                    if (open.members.empty()) {
                        open = Group();
                        open.id = group;
                    }
                    const void* blob = sqlite3_column_type(geometryOf, 0) == SQLITE_BLOB ? sqlite3_column_blob(geometryOf, 0)
                                                                                         : sqlite3_column_text(geometryOf, 0);
                    open.members.push_back(blob ? std::string(static_cast<const char*>(blob),
                                                              static_cast<size_t>(sqlite3_column_bytes(geometryOf, 0)))
                                                : std::string());
                }
                sqlite3_reset(geometryOf);
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                    readCode = ZRErrStepRows;
                    return false;
                }
            }
        }
        if (nextMember == members.size()) {
            // Groups lie within one window: its last group is complete.
            windowOpen = false;
            std::vector<std::string>().swap(windowGeometries);
            if (!open.members.empty()) complete.push_back(std::move(open));
            open = Group();
        }
        return true;
    };
    OrderedPipeline<Group> pipeline(workers, [&pool, workers](Group& g) {
        std::vector<const std::string*> members;
        for (const std::string& m : g.members) members.push_back(&m);
        g.ok = UnionInParts(pool, workers, members, g.unionBlob);
        g.members = {};
    });
    int64_t reported = 0;  // the next batch to report
    auto reportUpTo = [&](int64_t groupID) {
        for (; reported < last && reported + pageSize < groupID; reported += pageSize)
            BatchDone(ctx, 5, "CreateTableMergedShapes prgress:", reported, count);
    };
    const size_t ahead = 64 * std::max(workers, 1u);
    try {
        size_t taken = 0;
        rc = TakeBackInBatches(
            *this, pipeline, SIZE_MAX, [&] { pipeline.ReadAhead(ahead, readGroups); },
            [&](Group& g, WriteBatch&) -> int32_t {
                reportUpTo(g.id);
                // A union that GEOS could not form is a failure of the step, not an empty group.
                if (!g.ok) {
                    ZRLOG(3, "CreateTableMergedShapes: union of group " + std::to_string(g.id) + " failed");
                    return ZRErrMergedShapes;
                }
                if (insert.Run({ZRSqlValue::Of(g.id), ZRSqlValue::OfBlob(g.unionBlob)}) != SQLITE_OK)
                    return ZRErrMergedShapes;
                g.unionBlob = {};
                return 0;
            },
            taken);
    } catch (const std::exception& e) {
        ZRLOG(3, std::string("CreateTableMergedShapes: ") + e.what());
        return ZRErrMergedShapes;
    }
    if (rc != 0) return rc;
    // A failed read ends the step once the groups read before it are written.
    if (readCode != 0) return readCode;
    reportUpTo(INT64_MAX);
    return 0;
}

int32_t ZRDBLib::UpdateTableIndependent(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return UpdateTableIndependent(T, ctx);
}

int32_t ZRDBLib::UpdateTableIndependent(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const std::string ind = Tbl("independent_", t), org = Tbl("org_", t);
    if (Exec("alter table " + ind + " add column issmallcircle integer;") != SQLITE_OK) return ZRErrSmallCircleColumn;
    const ZRGeomSegConvertOptions& o = ctx.options;
    if (o.subFieldSizeX <= 0 || o.subFieldSizeY <= 0) return 0;  // no grid: no circle is small
    // One prepared update for every circle, a page's updates in one transaction.
    PreparedStatement mark(*this, "update " + ind + " set issmallcircle = 1 where id = ?1;");
    for (int64_t last = -1;;) {
        ZRRowList rows;
        int32_t rc = QueryRows("select org.id, ST_AsText(org.geometry) from " + org + " org join " + ind +
                                   " i on org.id = i.id and org.type in ('Circle', 'Ring') where org.id > " +
                                   std::to_string(last) + " order by org.id limit " + std::to_string(pageSize) + ";",
                               2, rows);
        if (rc != 0) return rc;
        WriteBatch batch(*this);
        for (const ZRRow& row : rows) {
            ParseInt64(row[0], last);
            ZRPath64 pts = ParsePolygonWktOuterRing(row[1]);
            if (pts.empty()) continue;
            int64_t c = FloorDiv(pts[0].x - o.mainFieldOriginX, o.subFieldSizeX);
            int64_t r = FloorDiv(pts[0].y - o.mainFieldOriginY, o.subFieldSizeY);
            int64_t x0 = o.mainFieldOriginX + c * o.subFieldSizeX, y0 = o.mainFieldOriginY + r * o.subFieldSizeY;
            int64_t minX, minY, maxX, maxY;
            PathsBounds({pts}, minX, minY, maxX, maxY);
            if (minX >= x0 && minY >= y0 && maxX <= x0 + o.subFieldSizeX && maxY <= y0 + o.subFieldSizeY) {
                if (mark.Run({ZRSqlValue::Of(last)}) != SQLITE_OK) return ZRErrMarkSmallCircle;
                batch.Wrote();
            }
        }
        if (static_cast<int32_t>(rows.size()) < pageSize) return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Steps 7 and 8

int32_t ZRDBLib::CreateTableMainFieldShapes(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return CreateTableMainFieldShapes(T, ctx);
}

int32_t ZRDBLib::CreateTableMainFieldShapes(const std::string& T, ZRConvertContext&) {
    const std::string t = SanitizeName(T);
    const std::string main = Tbl("mainfieldshapes_", t);
    // The table is made with its groupID column, its statement in the words SQLite gives a table
    // made from the query of the pieces and then given the column (a sanitised name needs no
    // quotes here), and filled as a whole or not made: an ALTER TABLE has SQLite parse the whole
    // schema again.
    if (Exec("SAVEPOINT zr_main_field_shapes; CREATE TABLE mainfieldshapes_" + t +
             "(\n  id INT,\n  orgID INT,\n  geometry\n, groupID integer); insert into " + main +
             " (id, orgID, geometry) select i.id, t.id, t.geometry from " + Tbl("org_", t) + " t join " +
             Tbl("independent_", t) +
             " i on t.id = i.id where i.issmallcircle is null order by i.id; RELEASE zr_main_field_shapes;") != SQLITE_OK) {
        Exec("ROLLBACK TO zr_main_field_shapes; RELEASE zr_main_field_shapes;");
        return ZRErrMainFieldTable;
    }
    if (Exec("insert into " + main + " (id, groupID, geometry) select groupID, groupID, geometry from " +
             Tbl("mergedshapes_", t) + " order by rowid;") != SQLITE_OK)
        return ZRErrMainFieldInsert;
    return 0;
}

namespace {

// Cuts one main-field shape along the sub-field grid, collecting the pieces (as geometry blobs)
// in order; works on its own data, so that several shapes can be cut at once.
struct Cutter {
    ZRDBLib& lib;
    const ZRGeomSegConvertOptions& o;
    std::vector<std::string> out;

    int32_t Add(std::string blob) {
        out.push_back(std::move(blob));
        return 0;
    }

    static ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
    }

    // A polygon (outer ring and holes) cut along the grid: one row per piece, holes kept, in
    // column order, bottom to top. The polygon is halved at a grid line, first across the
    // columns and then along the single column, so that each clip works on a part about its own
    // size; the halves of a large polygon are cut side by side.
    int32_t CutPolygon(const ZRPaths64& rings) {
        int64_t minX, minY, maxX, maxY;
        if (!PathsBounds(rings, minX, minY, maxX, maxY)) return 0;
        int64_t i0, i1, j0, j1;
        CellRange(minX, maxX, o.mainFieldOriginX, o.subFieldSizeX, i0, i1);
        CellRange(minY, maxY, o.mainFieldOriginY, o.subFieldSizeY, j0, j1);
        const unsigned workers = ZRGeomSegSettings::GetWorkerThreads();
        int32_t rc = (i0 != i1 || j0 != j1) && PointCount(rings) >= kLargePolygon
                         ? SlabCells(rings, i0, i1, j0, j1, workers)
                         : Cells(rings, i0, i1, j0, j1, workers > 1 ? 3 : 0, out);
        if (rc == 0 && TakeClipFailures() != 0) rc = ZRErrUnhandledGeometry;
        return rc;
    }

    // Polygons of this many points and more are cut by slabs.
    static constexpr size_t kLargePolygon = 20000;

    // A large polygon cut along the grid: its rings are split into the columns in one pass, each
    // column's into its cells in another, and only then is each cell's share clipped, so that no
    // clip walks the whole polygon (a merged layer can make one polygon of a million points and
    // tens of thousands of holes). The columns are cut side by side; pieces in column order,
    // bottom to top.
    int32_t SlabCells(const ZRPaths64& rings, int64_t i0, int64_t i1, int64_t j0, int64_t j1, unsigned workers) {
        // The cells are cut out of slabs a little wider than themselves: the clip of a cell then
        // meets the polygon's own edges at the cell's borders, not the slab cut's.
        const int64_t marginX = o.subFieldSizeX / 8, marginY = o.subFieldSizeY / 8;
        const std::vector<ZRPaths64> columns =
            SplitRingsIntoSlabs(rings, true, o.mainFieldOriginX, o.subFieldSizeX, i0, i1, marginX);
        std::vector<std::vector<std::string>> pieces(columns.size());
        std::vector<int32_t> codes(columns.size(), 0);
        ParallelFor(columns.size(), std::max(1u, workers), [&](size_t c) {
            const int64_t i = i0 + static_cast<int64_t>(c);
            const int64_t x0 = o.mainFieldOriginX + i * o.subFieldSizeX, x1 = x0 + o.subFieldSizeX;
            const std::vector<ZRPaths64> cells =
                SplitRingsIntoSlabs(columns[c], false, o.mainFieldOriginY, o.subFieldSizeY, j0, j1, marginY);
            for (size_t r = 0; r < cells.size() && codes[c] == 0; ++r) {
                if (cells[r].empty()) continue;
                const int64_t y0 = o.mainFieldOriginY + (j0 + static_cast<int64_t>(r)) * o.subFieldSizeY;
                for (const ZRPaths64& poly : IntersectPolygons(Rect(x0, y0, x1, y0 + o.subFieldSizeY), cells[r])) {
                    if (poly.empty() || poly[0].empty()) {
                        codes[c] = ZRErrUnhandledGeometry;
                        break;
                    }
                    pieces[c].push_back(PolygonBlob(poly));
                }
            }
            // A refused clip on this thread is the shape's failure.
            if (TakeClipFailures() != 0) codes[c] = ZRErrUnhandledGeometry;
        });
        for (size_t c = 0; c < columns.size(); ++c) {
            if (codes[c] != 0) return codes[c];
            for (std::string& blob : pieces[c]) out.push_back(std::move(blob));
        }
        return 0;
    }

    static size_t PointCount(const ZRPaths64& rings) {
        size_t points = 0;
        for (const ZRPath64& r : rings) points += r.size();
        return points;
    }

    // The cells [i0, i1] x [j0, j1] of a part; pieces appended to `pieces` in cell order. spread:
    // how many more levels may cut their halves on a thread of their own.
    int32_t Cells(const ZRPaths64& rings, int64_t i0, int64_t i1, int64_t j0, int64_t j1, int spread,
                  std::vector<std::string>& pieces) {
        if (rings.empty()) return 0;
        const int64_t x0 = o.mainFieldOriginX + i0 * o.subFieldSizeX, x1 = o.mainFieldOriginX + (i1 + 1) * o.subFieldSizeX;
        const int64_t y0 = o.mainFieldOriginY + j0 * o.subFieldSizeY, y1 = o.mainFieldOriginY + (j1 + 1) * o.subFieldSizeY;
        if (i0 == i1 && j0 == j1) {
            for (const ZRPaths64& poly : IntersectPolygons(Rect(x0, y0, x1, y1), rings)) {
                if (poly.empty() || poly[0].empty()) return ZRErrUnhandledGeometry;
                pieces.push_back(PolygonBlob(poly));
            }
            return 0;
        }
        // Halves: across the columns while there are several, then along the column.
        int64_t a0 = i0, a1 = i1, b0 = i0, b1 = i1, c0 = j0, c1 = j1, d0 = j0, d1 = j1;
        ZRPath64 first, second;
        if (i0 != i1) {
            const int64_t mid = i0 + (i1 - i0) / 2, xm = o.mainFieldOriginX + (mid + 1) * o.subFieldSizeX;
            a1 = mid;
            b0 = mid + 1;
            first = Rect(x0, y0, xm, y1);
            second = Rect(xm, y0, x1, y1);
        } else {
            const int64_t mid = j0 + (j1 - j0) / 2, ym = o.mainFieldOriginY + (mid + 1) * o.subFieldSizeY;
            c1 = mid;
            d0 = mid + 1;
            first = Rect(x0, y0, x1, ym);
            second = Rect(x0, ym, x1, y1);
        }
        auto half = [&](const ZRPath64& rect, int64_t hi0, int64_t hi1, int64_t hj0, int64_t hj1,
                        std::vector<std::string>& into) -> int32_t {
            ZRPaths64 part;
            for (ZRPaths64& poly : IntersectPolygons(rect, rings))
                for (ZRPath64& ring : poly) part.push_back(std::move(ring));
            return Cells(part, hi0, hi1, hj0, hj1, spread - 1, into);
        };
        if (spread > 0 && PointCount(rings) >= kLargePolygon) {
            // The second half on a thread of its own; a refused clip there is that half's failure.
            std::vector<std::string> later;
            int32_t laterCode = 0;
            std::thread helper([&] {
                TakeClipFailures();
                try {
                    laterCode = half(second, b0, b1, d0, d1, later);
                } catch (const std::exception& e) {
                    ZRLOG(3, std::string("CutMainFieldShape: ") + e.what());
                    laterCode = ZRErrUnhandledGeometry;
                }
                if (laterCode == 0 && TakeClipFailures() != 0) laterCode = ZRErrUnhandledGeometry;
            });
            int32_t rc = 0;
            try {
                rc = half(first, a0, a1, c0, c1, pieces);
            } catch (...) {
                helper.join();
                throw;
            }
            helper.join();
            if (rc != 0) return rc;
            if (laterCode != 0) return laterCode;
            for (std::string& blob : later) pieces.push_back(std::move(blob));
            return 0;
        }
        int32_t rc = half(first, a0, a1, c0, c1, pieces);
        return rc != 0 ? rc : half(second, b0, b1, d0, d1, pieces);
    }

    // One segment cut at every grid line it crosses; each piece belongs to the cell that holds its
    // middle, so a segment lying on a grid line is written once.
    int32_t CutSegment(const ZRPoint64& a, const ZRPoint64& b) {
        if (a == b) return Add(PointBlob(a));
        std::vector<double> ts{0.0, 1.0};
        auto crossings = [&](int64_t p, int64_t q, int64_t origin, int64_t size) {
            if (p == q) return;
            int64_t lo = std::min(p, q), hi = std::max(p, q);
            for (int64_t k = FloorDiv(lo - origin, size) + 1; origin + k * size < hi; ++k)
                ts.push_back(static_cast<double>(origin + k * size - p) / static_cast<double>(q - p));
        };
        crossings(a.x, b.x, o.mainFieldOriginX, o.subFieldSizeX);
        crossings(a.y, b.y, o.mainFieldOriginY, o.subFieldSizeY);
        std::sort(ts.begin(), ts.end());
        auto at = [&](double t) {
            if (t <= 0.0) return a;
            if (t >= 1.0) return b;
            return ZRPoint64(static_cast<int64_t>(static_cast<double>(a.x) + t * static_cast<double>(b.x - a.x)),
                             static_cast<int64_t>(static_cast<double>(a.y) + t * static_cast<double>(b.y - a.y)));
        };
        for (size_t k = 1; k < ts.size(); ++k) {
            if (ts[k] - ts[k - 1] <= 0.0) continue;
            ZRPoint64 p = at(ts[k - 1]), q = at(ts[k]);
            if (p == q) continue;
            int32_t rc = Add(LineBlob({p, q}));
            if (rc != 0) return rc;
        }
        return 0;
    }

    int32_t CutSegments(const ZRPaths64& segments) {
        for (const auto& s : segments) {
            if (s.size() != 2) continue;
            int32_t rc = CutSegment(s[0], s[1]);
            if (rc != 0) return rc;
        }
        return 0;
    }

    int32_t CutShape(const std::string& text) {
        try {
            switch (GetWktGeometryType(text)) {
            case WktGeometryType::Point:
                return Add(PointBlob(ParsePointWkt(text)));
            case WktGeometryType::MultiPoint: {
                // Points one by one, as for single points.
                for (const ZRPath64& p : ParseWktSegmentsOfPoints(text)) {
                    int32_t rc = Add(PointBlob(p.front()));
                    if (rc != 0) return rc;
                }
                return 0;
            }
            case WktGeometryType::LineString:
                return CutSegments(SplitPathIntoSegments(ParseLineStringWkt(text)));
            case WktGeometryType::MultiLineString:
                return CutSegments(ParseWktSegments(text));
            case WktGeometryType::Polygon:
                return CutPolygon(ParsePolygonWktRings(text));
            case WktGeometryType::MultiPolygon: {
                ZRTextList parts;
                lib.MultipolygonToPolygons(text, parts);
                for (const std::string& part : parts) {
                    int32_t rc = CutPolygon(ParsePolygonWktRings(part));
                    if (rc != 0) return rc;
                }
                return parts.empty() ? ZRErrUnhandledGeometry : 0;
            }
            case WktGeometryType::GeometryCollection: {
                ZRPaths64 lines;
                for (const ZRPaths64& rings : ParseWktPolygonsAndLines(text, lines)) {
                    int32_t rc = CutPolygon(rings);
                    if (rc != 0) return rc;
                }
                for (const ZRPath64& line : lines) {
                    int32_t rc = CutSegments(SplitPathIntoSegments(line));
                    if (rc != 0) return rc;
                }
                return 0;
            }
            default:
                return ZRErrUnhandledGeometry;
            }
        } catch (const std::exception& e) {
            ZRLOG(3, std::string("CutMainFieldShape: unreadable geometry: ") + e.what());
            return ZRErrUnhandledGeometry;
        }
    }

    // A POLYGON or MULTIPOLYGON as well-known binary.
    int32_t CutPolygons(const std::string& wkb) {
        std::vector<ZRPaths64> polygons;
        if (!ReadWkbPolygons(wkb, polygons) || polygons.empty()) {
            ZRLOG(3, "CutMainFieldShape: unreadable polygon");
            return ZRErrUnhandledGeometry;
        }
        for (const ZRPaths64& rings : polygons) {
            int32_t rc = CutPolygon(rings);
            if (rc != 0) return rc;
        }
        return 0;
    }

    // The points of a MULTIPOINT text, each as a one-point path.
    static ZRPaths64 ParseWktSegmentsOfPoints(const std::string& text) {
        ZRPaths64 out;
        for (const ZRPoint64& p : ParseWktPointList(text.substr(std::min(text.size(), text.find('(') + 1))))
            out.push_back({p});
        return out;
    }
};

}  // namespace

int32_t ZRDBLib::CreateTableSubFieldShapes(const std::string& T) {
    ZRConvertContext ctx = DefaultContext();
    return CreateTableSubFieldShapes(T, ctx);
}

int32_t ZRDBLib::CreateTableSubFieldShapes(const std::string& T, ZRConvertContext& ctx) {
    const std::string t = SanitizeName(T);
    const std::string sub = Tbl("subfieldshapes_", t);
    if (Exec("create table " + sub + " (id INTEGER PRIMARY KEY AUTOINCREMENT,geometry BLOB,orgID INTEGER,groupID INTEGER);") !=
        SQLITE_OK)
        return ZRErrSubFieldTable;
    if (ctx.options.subFieldSizeX <= 0 || ctx.options.subFieldSizeY <= 0) return ZRErrUnhandledGeometry;
    // The pieces go in runs of a page through one multi-row statement.
    const size_t page = static_cast<size_t>(std::max(pageSize, 1));
    PieceInsert insert(*this, sub, false, ZRErrSubFieldInsert, page);
    const unsigned workers = ZRGeomSegSettings::GetWorkerThreads();
    // Each row as it is stored; a plain polygon is cut from its geometry blob, a multipolygon from
    // its well-known binary and every other geometry from its text, both read here for the few
    // rows that need them.
    RowCursor cursor(*this, "select rowid, orgID, groupID, geometry from " + Tbl("mainfieldshapes_", t) + " order by rowid;",
                     {}, 4);
    GeometryForms forms(*this);
    struct Item {
        std::vector<ZRSqlValue> row;
        std::string text, wkb;
        Cutter cut;
        int32_t code = 0;
    };
    struct Job {
        std::vector<Item> items;
    };
    auto cutRow = [](Item& item) {
        const ZRSqlValue& geometry = item.row[3];
        const bool plain = IsPlainPolygonBlob(geometry);
        if (!plain && item.text.empty() && item.wkb.empty()) {
            // Only a NULL geometry is passed over; bytes that are no geometry would lose a shape.
            if (geometry.kind != ZRSqlValue::Null) {
                ZRLOG(3, "CutMainFieldShape: row " + SqlText(item.row[0]) + " holds no readable geometry");
                item.code = ZRErrUnhandledGeometry;
            }
            return;
        }
        TakeClipFailures();
        if (plain) {
            ZRPaths64 rings;
            if (ReadBlobPolygon(geometry.s, rings) && !rings.empty()) {
                item.code = item.cut.CutPolygon(rings);
            } else {
                ZRLOG(3, "CutMainFieldShape: unreadable polygon");
                item.code = ZRErrUnhandledGeometry;
            }
        } else {
            item.code = item.text.empty() ? item.cut.CutPolygons(item.wkb) : item.cut.CutShape(item.text);
        }
        if (item.code == 0 && TakeClipFailures() != 0) {
            ZRLOG(3, "CreateTableSubFieldShapes: the clipper refused the shape of row " + SqlText(item.row[0]));
            item.code = ZRErrUnhandledGeometry;
        }
    };
    // Shapes are cut by the workers, a chunk of rows per job, while this thread writes the pieces
    // of the shapes already cut, in row order.
    OrderedPipeline<Job> pipeline(workers, [&cutRow](Job& job) {
        for (Item& item : job.items) cutRow(item);
    });
    int32_t readCode = 0;
    auto readAhead = [&] {
        pipeline.ReadAhead(kChunksAhead, [&](std::vector<Job>& jobs) {
            std::vector<std::vector<ZRSqlValue>> rows;
            const bool ok = (readCode = cursor.NextValues(page, rows)) == 0;
            const bool more = ok && rows.size() == page;
            for (auto& chunk : ChunkRows(std::move(rows))) {
                Job job;
                job.items.reserve(chunk.size());
                for (std::vector<ZRSqlValue>& row : chunk) {
                    Item item{std::move(row), {}, {}, Cutter{*this, ctx.options, {}}, 0};
                    // A geometry whose forms cannot be read is refused by the cutting.
                    if (!IsPlainPolygonBlob(item.row[3]) && item.row[3].kind != ZRSqlValue::Null &&
                        forms.Read(item.row[3], item.text, item.wkb) != SQLITE_OK)
                        ZRLOG(3, "CreateTableSubFieldShapes: the geometry of row " + SqlText(item.row[0]) +
                                     " could not be read");
                    job.items.push_back(std::move(item));
                }
                jobs.push_back(std::move(job));
            }
            return more;
        });
    };
    int32_t rc = 0;
    try {
        size_t taken = 0;
        rc = TakeBackInBatches(
            *this, pipeline, SIZE_MAX, readAhead,
            [&](Job& job, WriteBatch&) -> int32_t {
                for (const Item& item : job.items) {
                    if (item.code != 0) return item.code;
                    const ZRSqlValue orgID = IdOrNull(item.row[1]), groupID = IdOrNull(item.row[2]);
                    for (const std::string& blob : item.cut.out) {
                        const int32_t code = insert.RunBlob(orgID, groupID, blob);
                        if (code != 0) return code;
                    }
                }
                return 0;
            },
            taken);
    } catch (const std::exception& e) {
        ZRLOG(3, std::string("CreateTableSubFieldShapes: ") + e.what());
        rc = ZRErrUnhandledGeometry;
    }
    // The pieces of the shapes before a failure stay written.
    const int32_t flushed = insert.Flush();
    if (rc != 0) return rc;
    if (flushed != 0) return flushed;
    // A failed read ends the step once the shapes read before it are written.
    return readCode;
}
