// Extra texts of merged pieces (steps 13 and 15). A merged piece lists, as a JSON object, the
// extra text of every member of its merge group that shares area with the piece, once per pair
// the member stands in, members in id order. Listing the whole group on every piece would give
// each piece of a large group the same long text: memory growing with the square of the group.

#include "ZRDBMergedExtras.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include "GeometryBlob.h"
#include "GeometryText.h"
#include "PathClipping.h"
#include "RowSink.h"
#include "ZRDBStepSql.h"

using namespace ZRDBStepSql;

struct ZRMergedExtras::Member {
    int64_t id = 0;
    int64_t group = 0;
    int64_t pairs = 0;
    double box[4] = {0, 0, 0, 0};  // minX, minY, maxX, maxY
    std::string entry;              // "id":extra, ready for the object
    std::string blob;               // the geometry as stored, until its rings are read
    std::string wkb;                // its well-known binary, when it is not a plain polygon
};

namespace {

bool BoxesMeet(const double* a, const double* b, double grow) {
    return a[0] <= b[2] + grow && b[0] <= a[2] + grow && a[1] <= b[3] + grow && b[1] <= a[3] + grow;
}

}  // namespace

// Members by group and grid cell of their bounding boxes. A member whose box spans many cells
// is kept in its group's list of wide members, which every query of that group looks at.
class ZRMergedExtras::MemberIndex {
public:
    explicit MemberIndex(const std::vector<Member>& members) : m_members(members) {
        std::vector<double> sizes;
        sizes.reserve(members.size());
        for (const Member& m : members) sizes.push_back(std::max(m.box[2] - m.box[0], m.box[3] - m.box[1]));
        if (!sizes.empty()) {
            std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
            m_cell = std::max(1.0, 2.0 * sizes[sizes.size() / 2]);
        }
        for (uint32_t k = 0; k < members.size(); ++k) {
            const Member& m = members[k];
            m_byGroup[m.group].push_back(k);
            int64_t x0, y0, x1, y1;
            Cells(m.box, 0.0, x0, y0, x1, y1);
            if (CellCount(x0, y0, x1, y1) > kWideCells) {
                m_wide[m.group].push_back(k);
                continue;
            }
            for (int64_t x = x0; x <= x1; ++x)
                for (int64_t y = y0; y <= y1; ++y) m_cells[Key{m.group, x, y}].push_back(k);
        }
    }

    // Members of the group whose boxes meet the box grown by `grow`, in id order, each once.
    void Candidates(int64_t group, const double* box, double grow, std::vector<uint32_t>& out) const {
        out.clear();
        int64_t x0, y0, x1, y1;
        Cells(box, grow, x0, y0, x1, y1);
        if (CellCount(x0, y0, x1, y1) > kScanCells) {
            auto it = m_byGroup.find(group);
            if (it != m_byGroup.end())
                for (uint32_t k : it->second)
                    if (BoxesMeet(m_members[k].box, box, grow)) out.push_back(k);
            return;
        }
        for (int64_t x = x0; x <= x1; ++x)
            for (int64_t y = y0; y <= y1; ++y) {
                auto it = m_cells.find(Key{group, x, y});
                if (it == m_cells.end()) continue;
                for (uint32_t k : it->second)
                    if (BoxesMeet(m_members[k].box, box, grow)) out.push_back(k);
            }
        auto wide = m_wide.find(group);
        if (wide != m_wide.end())
            for (uint32_t k : wide->second)
                if (BoxesMeet(m_members[k].box, box, grow)) out.push_back(k);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }

private:
    static constexpr int64_t kWideCells = 256;
    static constexpr int64_t kScanCells = 65536;
    struct Key {
        int64_t group, x, y;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            uint64_t h = static_cast<uint64_t>(k.group) * 0x9E3779B97F4A7C15ull;
            h ^= static_cast<uint64_t>(k.x) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
            h ^= static_cast<uint64_t>(k.y) + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2);
            return static_cast<size_t>(h);
        }
    };

    static double CellCount(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        return (static_cast<double>(x1) - static_cast<double>(x0) + 1) * (static_cast<double>(y1) - static_cast<double>(y0) + 1);
    }

    void Cells(const double* box, double grow, int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1) const {
        x0 = static_cast<int64_t>(std::floor((box[0] - grow) / m_cell));
        y0 = static_cast<int64_t>(std::floor((box[1] - grow) / m_cell));
        x1 = static_cast<int64_t>(std::floor((box[2] + grow) / m_cell));
        y1 = static_cast<int64_t>(std::floor((box[3] + grow) / m_cell));
    }

    const std::vector<Member>& m_members;
    double m_cell = 1.0;
    std::unordered_map<Key, std::vector<uint32_t>, KeyHash> m_cells;
    std::unordered_map<int64_t, std::vector<uint32_t>> m_wide;
    std::unordered_map<int64_t, std::vector<uint32_t>> m_byGroup;
};

// The polygons of an areal member as read from its well-known binary; areal is false when the
// member has point or line parts or cannot be read.
struct ZRMergedExtras::MemberRings {
    bool areal = false;
    // A single rectangle with sides parallel to the axes (no holes): its corners, xmin, ymin,
    // xmax, ymax. Kept before the lists, so that a piece's test of such a member reads nothing
    // else of it.
    bool rectangle = false;
    int64_t corners[4] = {0, 0, 0, 0};
    std::vector<ZRPaths64> polygons;
    ZRPaths64 rings;  // every ring of every polygon, for the even-odd clipper
    // A plain polygon is read from its blob, anything else from its well-known binary.
    void Read(const Member& m) {
        if (m.wkb.empty()) {
            ZRPaths64 plain;
            if (ReadBlobPolygon(m.blob, plain) && !plain.empty()) polygons.push_back(std::move(plain));
        } else if (!ReadWkbPolygons(m.wkb, polygons)) {
            polygons.clear();
        }
        areal = !polygons.empty();
        rectangle = polygons.size() == 1 && polygons[0].size() == 1 && AxisRectangle(polygons[0][0], corners);
        for (const ZRPaths64& p : polygons) rings.insert(rings.end(), p.begin(), p.end());
    }
    // Whether a ring is a rectangle with sides parallel to the axes and some area, and its
    // corners (xmin, ymin, xmax, ymax).
    static bool AxisRectangle(const ZRPath64& ring, int64_t* out) {
        const size_t n = ring.size() > 1 && ring.front() == ring.back() ? ring.size() - 1 : ring.size();
        if (n != 4) return false;
        // the sides turn from along x to along y and back
        const bool firstAlongX = ring[0].y == ring[1].y;
        for (size_t i = 0; i < 4; ++i) {
            const ZRPoint64& a = ring[i];
            const ZRPoint64& b = ring[(i + 1) % 4];
            const bool alongX = (i % 2 == 0) == firstAlongX;
            if (alongX ? (a.y != b.y || a.x == b.x) : (a.x != b.x || a.y == b.y)) return false;
        }
        out[0] = std::min(ring[0].x, ring[2].x);
        out[1] = std::min(ring[0].y, ring[2].y);
        out[2] = std::max(ring[0].x, ring[2].x);
        out[3] = std::max(ring[0].y, ring[2].y);
        return true;
    }
};

namespace {

// Twice the signed area of the part of a ring inside a convex counter-clockwise polygon (clipped
// edge by edge), coordinates taken relative to origin.
double ClippedArea2(const ZRPath64& ring, const std::vector<std::pair<double, double>>& convex, const ZRPoint64& origin,
                    std::vector<std::pair<double, double>>& a, std::vector<std::pair<double, double>>& b) {
    a.clear();
    for (const ZRPoint64& p : ring)
        a.emplace_back(static_cast<double>(p.x - origin.x), static_cast<double>(p.y - origin.y));
    if (a.size() > 1 && a.front() == a.back()) a.pop_back();
    for (size_t e = 0; e < convex.size() && !a.empty(); ++e) {
        // Plain variables rather than structured bindings: clang before 16 cannot capture those.
        const double ex = convex[e].first, ey = convex[e].second;
        const auto& next = convex[e + 1 < convex.size() ? e + 1 : 0];
        const double fx = next.first, fy = next.second;
        auto side = [&](const std::pair<double, double>& q) { return (fx - ex) * (q.second - ey) - (fy - ey) * (q.first - ex); };
        b.clear();
        // Each corner's side is worked out once and carried to the edge that starts there.
        const size_t n = a.size();
        const double first = side(a[0]);
        double sp = first;
        for (size_t i = 0; i < n; ++i) {
            const auto& p = a[i];
            const bool last = i + 1 == n;
            const auto& q = last ? a[0] : a[i + 1];
            const double sq = last ? first : side(q);
            if (sp >= 0) b.push_back(p);
            if ((sp >= 0) != (sq >= 0)) {
                const double t = sp / (sp - sq);
                b.emplace_back(p.first + t * (q.first - p.first), p.second + t * (q.second - p.second));
            }
            sp = sq;
        }
        a.swap(b);
    }
    double area = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto& p = a[i];
        const auto& q = i + 1 < a.size() ? a[i + 1] : a[0];
        area += p.first * q.second - q.first * p.second;
    }
    return area;
}

// A convex ring as counter-clockwise corners relative to its first point; false when the ring
// is not convex or has no area.
bool ConvexCorners(const ZRPath64& ring, std::vector<std::pair<double, double>>& out) {
    out.clear();
    for (const ZRPoint64& p : ring)
        out.emplace_back(static_cast<double>(p.x - ring[0].x), static_cast<double>(p.y - ring[0].y));
    if (out.size() > 1 && out.front() == out.back()) out.pop_back();
    if (out.size() < 3) return false;
    int sign = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const auto& p = out[i];
        const auto& q = out[i + 1 < out.size() ? i + 1 : i + 1 - out.size()];
        const auto& r = out[i + 2 < out.size() ? i + 2 : i + 2 - out.size()];
        const double c = (q.first - p.first) * (r.second - q.second) - (q.second - p.second) * (r.first - q.first);
        if (c == 0) continue;
        const int sc = c > 0 ? 1 : -1;
        if (sign != 0 && sc != sign) return false;
        sign = sc;
    }
    if (sign == 0) return false;
    if (sign < 0) std::reverse(out.begin(), out.end());
    return true;
}

// Whether an areal member shares area with a piece: with a convex piece (convex: its corners
// from ConvexCorners, or null when it is not convex), the member's polygons (outer ring less
// holes) clipped to it keep some area; otherwise by the clipper's even-odd intersection.
bool ShareArea(const ZRPath64& piece, const std::vector<std::pair<double, double>>* convexCorners,
               const ZRPaths64& memberRings, const std::vector<ZRPaths64>& polygons) {
    thread_local std::vector<std::pair<double, double>> a, b;
    if (convexCorners) {
        const std::vector<std::pair<double, double>>& convex = *convexCorners;
        double area = 0;
        for (const ZRPaths64& polygon : polygons)
            for (size_t r = 0; r < polygon.size(); ++r) {
                const double part = std::fabs(ClippedArea2(polygon[r], convex, piece[0], a, b));
                area += r == 0 ? part : -part;
            }
        return area > 1.0;  // twice the area: more than half a square unit
    }
    for (const ZRPath64& ring : IntersectPaths(piece, memberRings, false)) {
        __int128 area2 = 0;
        for (size_t i = 0; i + 1 < ring.size(); ++i)
            area2 += static_cast<__int128>(ring[i].x) * ring[i + 1].y - static_cast<__int128>(ring[i + 1].x) * ring[i].y;
        if (area2 != 0) return true;
    }
    return false;
}

// Whether corners (xmin, ymin, xmax, ymax) lie less than reach from a point both ways.
bool Within(const int64_t* corners, const ZRPoint64& from, int64_t reach) {
    auto near = [reach](int64_t a, int64_t b) {
        const uint64_t d = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b) : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
        return d < static_cast<uint64_t>(reach);
    };
    return near(corners[0], from.x) && near(corners[2], from.x) && near(corners[1], from.y) && near(corners[3], from.y);
}

// A coordinate as the number its text form in SQL reads back as: a whole number of up to 15
// digits is the same number, anything else goes through the text SQLite makes of it.
// False when that text reads as no number.
bool AsSqlTextReadsBack(double& v) {
    if (std::fabs(v) < 1e15 && v == std::trunc(v)) return true;
    char text[64];
    sqlite3_snprintf(sizeof text, text, "%!.15g", v);
    size_t pos = 0;
    return ReadDoublePrefix(text, pos, v);
}

// An integer value as its text form reads back.
bool ValueInt(sqlite3_value* value, int64_t& out) {
    if (sqlite3_value_type(value) == SQLITE_INTEGER) {
        out = sqlite3_value_int64(value);
        return true;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text && ParseInt64(std::string(text, static_cast<size_t>(sqlite3_value_bytes(value))), out);
}

}  // namespace


ZRSqlValue ColumnValue(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return ZRSqlValue::Of(static_cast<int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT: return ZRSqlValue::Of(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return ZRSqlValue::Of(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, column));
        return ZRSqlValue::OfBlob(data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                                       : std::string());
    }
    default: return ZRSqlValue{};
    }
}

ZRMergedExtras::ZRMergedExtras() = default;
ZRMergedExtras::~ZRMergedExtras() = default;

namespace {

// SQLite's order of two values that are not NULL (numbers, then texts, then blobs; texts and blobs
// byte by byte): what max() picks by.
bool SqlLess(const ZRSqlValue& a, const ZRSqlValue& b) {
    auto rank = [](const ZRSqlValue& v) { return v.kind == ZRSqlValue::Text ? 2 : v.kind == ZRSqlValue::Blob ? 3 : 1; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (rank(a) == 1) {
        if (a.kind == ZRSqlValue::Int && b.kind == ZRSqlValue::Int) return a.i < b.i;
        auto number = [](const ZRSqlValue& v) {
            return v.kind == ZRSqlValue::Int ? static_cast<long double>(v.i) : static_cast<long double>(v.d);
        };
        return number(a) < number(b);
    }
    const int c = std::memcmp(a.s.data(), b.s.data(), std::min(a.s.size(), b.s.size()));
    return c != 0 ? c < 0 : a.s.size() < b.s.size();
}

// A member of a group with the number of pairs it stands in.
struct CountedMember {
    int64_t group, id, pairs;
};

// The distinct (group, id) ends of the pairs with the number of times each occurs, each group's
// members in id order. Counted in an array over the ids when they lie close together and each
// belongs to one group (as merge groups have it), else sorted: sorting every end took a good
// part of the load for large groups.
std::vector<CountedMember> CountMembers(const std::vector<std::pair<int64_t, int64_t>>& ends) {
    std::vector<CountedMember> out;
    if (ends.empty()) return out;
    int64_t lowest = ends[0].second, highest = lowest;
    for (const auto& end : ends) {
        lowest = std::min(lowest, end.second);
        highest = std::max(highest, end.second);
    }
    // The arrays hold a few entries per end at most.
    const uint64_t span = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest);
    if (span < 4 * static_cast<uint64_t>(ends.size()) + 1024) {
        std::vector<uint32_t> count(span + 1, 0);
        std::vector<int64_t> groupOf(span + 1, 0);
        bool oneGroup = true;
        for (const auto& [group, id] : ends) {
            const size_t k = static_cast<size_t>(static_cast<uint64_t>(id) - static_cast<uint64_t>(lowest));
            if (count[k] != 0 && groupOf[k] != group) {
                oneGroup = false;
                break;
            }
            groupOf[k] = group;
            ++count[k];
        }
        if (oneGroup) {
            for (size_t k = 0; k <= span; ++k)
                if (count[k] != 0)
                    out.push_back({groupOf[k], static_cast<int64_t>(static_cast<uint64_t>(lowest) + k), count[k]});
            return out;
        }
    }
    std::vector<std::pair<int64_t, int64_t>> sorted(ends);
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < sorted.size();) {
        size_t next = k;
        while (next < sorted.size() && sorted[next] == sorted[k]) ++next;
        out.push_back({sorted[k].first, sorted[k].second, static_cast<int64_t>(next - k)});
        k = next;
    }
    return out;
}

}  // namespace

int32_t ZRMergedExtras::Load(ZRDBLib& lib, const std::string& t, bool checkOnly) {
    // Every member of every group once, with the number of pairs it stands in. The pairs are
    // counted here rather than grouped in SQL, and the members' rows are then looked up by id
    // or read in one pass: sorting every pair in SQL and joining the result took most of the
    // load for large groups.
    const std::string pairQuery = "SELECT groupID, id1, id2 FROM " + Tbl("mergegroups_", t) + ";";
    const std::string columns = "SELECT json_quote(CAST(id AS TEXT)) || ':' || json_quote(extra), geometry, CASE WHEN " +
                                PlainPolygonBlobSql("geometry") + " THEN NULL ELSE ST_AsBinary(geometry) END, dose";
    const std::string memberQuery = columns + " FROM " + Tbl("org_", t) + " WHERE id = ?1;";
    const std::string rangeQuery = columns + ", id FROM " + Tbl("org_", t) + " WHERE id BETWEEN ?1 AND ?2 ORDER BY id;";
    // The statement lock is held for the whole read: a step that loads the members beside its
    // work needs them before anything else it would use the connection for.
    std::unique_lock<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3_stmt* pairs = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(lib.GetDb(), pairQuery.c_str(), -1, &pairs, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(lib.GetDb(), memberQuery.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pairs);
        sqlite3_finalize(stmt);
        return ZRErrUpdateDose;
    }
    if (checkOnly) {
        sqlite3_finalize(pairs);
        sqlite3_finalize(stmt);
        return 0;
    }
    // (group, id) once per pair the id stands in; a group or id that is no integer joins nothing.
    std::vector<std::pair<int64_t, int64_t>> ends;
    sqlite3_finalize(pairs);
    if (!ZRDBStepSql::ScanValues(lib.GetDb(), "groupID, id1, id2", Tbl("mergegroups_", t), [&](int, sqlite3_value** row) {
            int64_t group = 0, id = 0;
            if (!ValueInt(row[0], group)) return true;
            for (int column : {1, 2})
                if (ValueInt(row[column], id)) ends.emplace_back(group, id);
            return true;
        })) {
        sqlite3_finalize(stmt);
        return ZRErrUpdateDose;
    }
    int rc;
    // Within each group in id order, as SQL's grouping gave them, which decides between equal
    // largest doses.
    const std::vector<CountedMember> counted = CountMembers(ends);
    std::vector<std::pair<int64_t, int64_t>>().swap(ends);
    auto text = [](sqlite3_stmt* row, int column) {
        const auto* v = static_cast<const char*>(sqlite3_column_type(row, column) == SQLITE_BLOB
                                                     ? sqlite3_column_blob(row, column)
                                                     : static_cast<const void*>(sqlite3_column_text(row, column)));
        return v ? std::string(v, static_cast<size_t>(sqlite3_column_bytes(row, column))) : std::string();
    };
    // A member whose row was found, its columns those of the member query.
    auto keep = [&](const CountedMember& counts, sqlite3_stmt* row) {
        Member m;
        m.group = counts.group;
        m.id = counts.id;
        m.pairs = counts.pairs;
        m_groups.insert(m.group);
        // The group's largest dose, as max() in SQL gives it.
        const ZRSqlValue dose = ColumnValue(row, 3);
        if (dose.kind != ZRSqlValue::Null) {
            auto [it, added] = m_doses.emplace(m.group, dose);
            if (!added && (it->second.kind == ZRSqlValue::Null || SqlLess(it->second, dose))) it->second = dose;
        } else {
            m_doses.emplace(m.group, ZRSqlValue{});
        }
        // The box from the blob's header, as SpatiaLite's MbrMinX and the others give it (they
        // answer NULL for what is shorter than the smallest geometry), each number as its text
        // in SQL reads back.
        m.blob = sqlite3_column_type(row, 1) == SQLITE_BLOB ? text(row, 1) : std::string();
        const bool located = m.blob.size() >= 45 && ReadBlobBox(m.blob, m.box) && AsSqlTextReadsBack(m.box[0]) &&
                             AsSqlTextReadsBack(m.box[1]) && AsSqlTextReadsBack(m.box[2]) && AsSqlTextReadsBack(m.box[3]);
        if (located) {  // else no geometry: meets nothing
            m.entry = text(row, 0);
            m.wkb = text(row, 2);
            m_members.push_back(std::move(m));
        }
    };
    m_members.reserve(counted.size());
    rc = SQLITE_DONE;
    // When the members are most of the rows between the first and the last (as in a large layer
    // of overlapping shapes), those rows are read in one pass in id order (the table's integer
    // primary key) instead of being looked up one by one.
    constexpr size_t kReadInOnePassFrom = 1024;
    const bool onePass = counted.size() >= kReadInOnePassFrom &&
                         std::is_sorted(counted.begin(), counted.end(),
                                        [](const CountedMember& a, const CountedMember& b) { return a.id <= b.id; }) &&
                         static_cast<uint64_t>(counted.back().id) - static_cast<uint64_t>(counted.front().id) <
                             2 * static_cast<uint64_t>(counted.size());
    sqlite3_stmt* range = nullptr;
    if (onePass && sqlite3_prepare_v2(lib.GetDb(), rangeQuery.c_str(), -1, &range, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(range, 1, counted.front().id);
        sqlite3_bind_int64(range, 2, counted.back().id);
        size_t k = 0;
        int step = SQLITE_DONE;
        while (k < counted.size() && (step = sqlite3_step(range)) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(range, 4);
            while (k < counted.size() && counted[k].id < id) ++k;  // no such row: not a member
            if (k < counted.size() && counted[k].id == id) keep(counted[k++], range);
        }
        if (step != SQLITE_ROW && step != SQLITE_DONE) rc = step;
    } else {
        for (size_t k = 0; k < counted.size() && rc == SQLITE_DONE; ++k) {
            sqlite3_bind_int64(stmt, 1, counted[k].id);
            const int step = sqlite3_step(stmt);
            if (step == SQLITE_ROW) keep(counted[k], stmt);
            else if (step != SQLITE_DONE) rc = step;  // else no such row: not a member
            sqlite3_reset(stmt);
        }
    }
    sqlite3_finalize(range);
    sqlite3_finalize(stmt);
    lock.unlock();
    if (rc != SQLITE_DONE) return ZRErrUpdateDose;
    if (m_groups.empty()) return 0;
    // Members in id order (and group order within an id): the order in which a piece lists them.
    std::sort(m_members.begin(), m_members.end(),
              [](const Member& a, const Member& b) { return a.id != b.id ? a.id < b.id : a.group < b.group; });
    // The index of the boxes is built on a thread of its own while the workers read every
    // member's rings.
    std::exception_ptr indexFailure;
    std::thread indexing([this, &indexFailure] {
        try {
            m_index = std::make_unique<MemberIndex>(m_members);
        } catch (...) {
            indexFailure = std::current_exception();
        }
    });
    m_rings.resize(m_members.size());
    try {
        ParallelFor(m_members.size(), ZRGeomSegSettings::GetWorkerThreads(), [&](size_t k) {
            Member& m = m_members[k];
            m_rings[k].Read(m);
            std::string().swap(m.blob);
            std::string().swap(m.wkb);
        });
    } catch (...) {
        indexing.join();
        throw;
    }
    indexing.join();
    if (indexFailure) std::rethrow_exception(indexFailure);
    return 0;
}

const ZRSqlValue& ZRMergedExtras::Dose(int64_t group) const {
    static const ZRSqlValue none;
    auto it = m_doses.find(group);
    return it == m_doses.end() ? none : it->second;
}

void ZRMergedExtras::AppendExtra(int64_t group, std::string_view blobView, std::string& out) const {
    // Members sharing area with the piece; for a piece or member without area, and for a piece
    // whose corners were rounded off its members, those whose boxes meet the piece's box grown
    // by a unit.
    thread_local std::vector<uint32_t> candidates, meeting;
    thread_local ZRPaths64 rings;
    thread_local std::string blob;
    blob.assign(blobView);
    candidates.clear();
    meeting.clear();
    double box[4];
    if (m_index && ReadBlobBoxAndPolygon(blob, box, rings)) {
        if (rings.size() == 1 && !rings[0].empty()) {
            const ZRPath64& piece = rings[0];
            m_index->Candidates(group, box, 0.0, candidates);
            thread_local std::vector<std::pair<double, double>> convex;
            const bool isConvex = !candidates.empty() && ConvexCorners(piece, convex);
            // A rectangle piece and a rectangle member near it whose corners overlap both ways
            // by a good area share area: within this reach of the piece's first corner the
            // clipping in doubles below is off by a few thousand square units at most. Smaller
            // overlaps are clipped as before.
            constexpr int64_t kExactReach = int64_t(1) << 28;
            constexpr double kSureArea2 = 65536.0;
            int64_t pieceCorners[4];
            const bool pieceRectangle = isConvex && MemberRings::AxisRectangle(piece, pieceCorners) &&
                                        Within(pieceCorners, piece[0], kExactReach);
            for (uint32_t c : candidates) {
                const MemberRings& member = m_rings[c];
                if (member.areal) {
                    // Boxes that meet only along a line share no area, and neither do the rings
                    // inside them, truncated toward zero alike: nothing to clip.
                    const double* m = m_members[c].box;
                    if (std::min(m[2], box[2]) <= std::max(m[0], box[0]) || std::min(m[3], box[3]) <= std::max(m[1], box[1]))
                        continue;
                    bool sure = false;
                    if (pieceRectangle && member.rectangle && Within(member.corners, piece[0], kExactReach)) {
                        const int64_t* r = member.corners;
                        const int64_t w = std::min(r[2], pieceCorners[2]) - std::max(r[0], pieceCorners[0]);
                        const int64_t h = std::min(r[3], pieceCorners[3]) - std::max(r[1], pieceCorners[1]);
                        sure = w > 0 && h > 0 && 2.0 * static_cast<double>(w) * static_cast<double>(h) >= kSureArea2;
                    }
                    if (!sure && !ShareArea(piece, isConvex ? &convex : nullptr, member.rings, member.polygons)) continue;
                }
                meeting.push_back(c);
            }
            TakeClipFailures();
        }
        if (meeting.empty()) m_index->Candidates(group, box, 1.0, meeting);
    }
    out += '{';
    bool first = true;
    for (uint32_t c : meeting)
        for (int64_t p = 0; p < m_members[c].pairs; ++p) {
            if (!first) out += ',';
            first = false;
            out += m_members[c].entry;
        }
    out += '}';
}

int32_t ZRDBLib::UpdateMergedExtras(const std::string& t, ZRConvertContext&, int64_t after) {
    const std::string r = QuoteIdent(t);
    ZRMergedExtras merged;
    bool loaded = false;
    PreparedStatement update(*this, "UPDATE " + r + " SET dose = ?1, extra = ?2 WHERE id = ?3;");
    const unsigned workers = ZRGeomSegSettings::GetWorkerThreads();
    // Each merged piece takes its group's largest dose and the extras of the members it meets;
    // the workers work out the extras of a page while this thread writes them.
    for (int64_t last = after;;) {
        ZRRowList pieces;
        if (QueryRows("SELECT id, groupID, geometry FROM " + r + " WHERE groupID IS NOT NULL AND id > " +
                          std::to_string(last) + " ORDER BY id LIMIT 4096;",
                      3, pieces) != 0)
            return ZRErrUpdateDose;
        // The members are read once there are pieces to give them to; without any, their
        // queries are only checked.
        if (!loaded) {
            if (merged.Load(*this, t, pieces.empty()) != 0) return ZRErrUpdateDose;
            loaded = true;
        }
        if (pieces.empty() || !merged.HasGroups()) return 0;
        std::vector<std::string> extras(pieces.size());
        std::vector<int64_t> groupOf(pieces.size(), -1);
        int32_t rc = 0;
        try {
            WriteBatch batch(*this);
            rc = OrderedParallel(
                pieces.size(), workers,
                [&](size_t k) {
                    int64_t group = 0;
                    if (!ParseInt64(pieces[k][1], group) || !merged.HasGroup(group)) return;
                    groupOf[k] = group;
                    extras[k] = merged.Extra(group, pieces[k][2]);
                },
                [&](size_t k) -> int32_t {
                    ParseInt64(pieces[k][0], last);
                    if (groupOf[k] < 0) return 0;
                    const int step =
                        update.Run({merged.Dose(groupOf[k]), ZRSqlValue::Of(extras[k]), ZRSqlValue::Of(last)});
                    extras[k].clear();
                    extras[k].shrink_to_fit();
                    batch.Wrote();
                    return step == SQLITE_OK ? 0 : ZRErrUpdateDose;
                });
        } catch (const std::exception& e) {
            ZRLOG(3, std::string("UpdateNewShapes: ") + e.what());
            return ZRErrUpdateDose;
        }
        if (rc != 0) return rc;
    }
}
