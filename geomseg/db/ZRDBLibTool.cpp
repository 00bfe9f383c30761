// Layer-database operations that only the segmentation tool uses: the table list of a file,
// region queries, reading one shape back, the dose update, paint copies and ellipse outlines.

#include <algorithm>
#include <charconv>

#include "GeometryText.h"
#include "ZRDBLib.h"
#include "ZRDBStepSql.h"

namespace {

// Turns rectangles into spatial queries on the current layer table and reads, updates or copies
// single shapes. The count and id queries share one path: the rectangle becomes a ring text and an
// index box, both are bound to the statement, and the first column comes back as text to be
// parsed. Table listing and the dose update hold the connection's statement lock while they work,
// and the dose is saved only after that lock is given back. Paint copies are made from shape
// objects alone, without the database.
std::string Int(int64_t v) { return std::to_string(v); }

// The region ring's bounding box, for the spatial-index prefilter (the ring may be turned
// inside out by an empty rectangle; the box must then still cover it).
struct RingBox {
    int64_t x0, y0, x1, y1;
};
RingBox BoxOfRing(const WorldRect& r) {
    // The maximum edges are exclusive, so 0 to 10 covers 0 to 9. An empty rectangle with minX =
    // maxX = 5 has ring corners at 5 and 4, and min and max put them in order as 4 to 5.
    return {std::min(r.minX, r.maxX - 1), std::min(r.minY, r.maxY - 1), std::max(r.minX, r.maxX - 1),
            std::max(r.minY, r.maxY - 1)};
}

// " AND id IN (...)" restricting the rows to those whose index box meets the ring's box, when
// the table has an enabled spatial index; else empty.
std::string IndexPrefilter(ZRDBLib& lib, const WorldRect& rect, std::vector<ZRSqlValue>& params) {
    const RingBox b = BoxOfRing(rect);
    const std::string filter = lib.IndexBoxFilter(b.x0, b.y0, b.x1, b.y1, params);
    return filter.empty() ? filter : " AND " + filter;
}

// Runs "SELECT <what> FROM <table> WHERE <test> = 1" with the region ring bound as ?1 (its
// well-known text, no SRID) and the index prefilter's box bound after it; the first column
// of every row. Empty on failure. The test is compared with 1: SpatiaLite answers -1 for a NULL
// geometry, which SQLite would take as true.
ZRTextList RegionQuery(ZRDBLib& lib, const std::string& what, const std::string& test, const WorldRect& rect) {
    std::vector<ZRSqlValue> params{ZRSqlValue::Of(ZRDBLib::RegionRingWkt(rect))};
    // Both what and test enter the SQL as they stand, so they must be fixed expressions as in the
    // callers below; only the table name is quoted and only the coordinates are bound.
    const std::string sql = "SELECT " + what + " FROM " + QuoteIdent(lib.GetTableName()) + " WHERE " + test +
                            " = 1" + IndexPrefilter(lib, rect, params) + ";";
    ZRRowList rows;
    ZRTextList texts;
    if (ZRDBStepSql::QueryBound(lib, sql, params, 1, rows) != 0) return texts;
    for (ZRRow& row : rows) texts.push_back(std::move(row.front()));
    return texts;
}

// Text that does not parse as an integer is skipped, and repeated ids collapse into one.
std::set<int64_t> IdSet(const ZRTextList& texts) {
    std::set<int64_t> ids;
    for (const std::string& t : texts) {
        int64_t v = 0;
        if (ParseInt64(t, v)) ids.insert(v);
    }
    return ids;
}

}  // namespace

// Rounds by printing and parsing back, so the result is the double nearest to the six-decimal
// text: 0.12345678 is printed as 0.123457 and read as that.
double ZRDBLib::SixDecimalDose(double v) {
    // Fixed notation of the largest double needs 309 digits before the point, plus sign, point and
    // six decimals, which fits.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (res.ec != std::errc()) return v;
    double out = v;
    std::from_chars(buf, res.ptr, out);
    return out;
}

std::string ZRDBLib::RegionRingWkt(const WorldRect& r) {
    // The first corner is repeated at the end because a polygon ring must be closed.
    ZRPath64 ring{{r.minX, r.minY}, {r.maxX - 1, r.minY}, {r.maxX - 1, r.maxY - 1}, {r.minX, r.maxY - 1}, {r.minX, r.minY}};
    return MakePolygonWkt(ring);
}

int32_t ZRDBLib::ListUserTables(ZRTextList& names) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    // The overload below takes no lock itself, so it is held here for the whole read.
    return ListUserTables(db, names);
}

int32_t ZRDBLib::ListUserTables(sqlite3* connection, ZRTextList& names) {
    // Beside the library's exclusions: virtual tables (KNN, the R*Tree spatial indexes) and
    // the shadow tables that back an R*Tree.
    static const std::string sql =
        "SELECT name FROM sqlite_master m WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE "
        "'spatialite_%' AND name NOT LIKE 'views_%' AND name NOT LIKE 'virts_%' AND name NOT LIKE 'geometry_%' AND "
        "name NOT LIKE 'Spatial%' AND name NOT LIKE 'sql_statements%' AND name NOT LIKE 'Elementary%' AND name NOT "
        "LIKE 'independent_%' AND name NOT LIKE 'mergedshapes_%' AND name NOT LIKE 'mergegroups_%' AND name NOT LIKE "
        "'mainfieldshapes_%' AND name NOT LIKE 'subfieldshapes_%' AND name NOT LIKE 'intersections_%' AND name NOT "
        "LIKE 'org_%Layer%' AND name NOT LIKE 't_exposure_graphic' AND name NOT LIKE 't_exposure_layer' AND name NOT "
        "LIKE 't_exposure_mainfield' AND name NOT LIKE 't_exposure_subfield' AND name NOT IN ('data_licenses', "
        "'KNN2','spatial_ref_sys', 'geometry_columns', 'spatial_ref_sys_aux') AND coalesce(sql, '') NOT LIKE "
        "'CREATE VIRTUAL TABLE%' AND name NOT IN (SELECT v.name || s.suffix FROM sqlite_master v, (SELECT '_node' "
        "AS suffix UNION ALL SELECT '_parent' UNION ALL SELECT '_rowid') s WHERE v.type = 'table' AND "
        "coalesce(v.sql, '') LIKE 'CREATE VIRTUAL TABLE%');";
    int32_t rc = ZRDBUtils::QueryColumn(connection, sql, names);
    // Only a failure to prepare the statement reaches the caller; any other code is answered as 0.
    return rc == ZRErrPrepare ? rc : 0;
}

// Zero stands both for no match and for a failed query.
int64_t ZRDBLib::CountIntersecting(const WorldRect& rect) {
    ZRTextList out = RegionQuery(*this, "count(*)", "ST_Intersects(geometry, GeomFromText(?1))", rect);
    int64_t v = 0;
    if (!out.empty()) ParseInt64(out.front(), v);
    return v;
}

std::set<int64_t> ZRDBLib::SelectIdsIntersecting(const WorldRect& rect) {
    return IdSet(RegionQuery(*this, "id", "ST_Intersects(geometry, GeomFromText(?1))", rect));
}

std::set<int64_t> ZRDBLib::SelectIdsContainedIn(const WorldRect& rect) {
    // The ring comes first because it must contain the shape; a shape that crosses the ring is
    // left out, though the index prefilter lets it through.
    return IdSet(RegionQuery(*this, "id", "ST_Contains(GeomFromText(?1), geometry)", rect));
}

ZRShapeInterface* ZRDBLib::SelectShapeById(int64_t id) {
    ZRRowList rows;
    // The column count passed below must match this list: ten stored columns, the geometry text
    // and four bounds make 15.
    if (QueryRows("SELECT id, type, dose,centerX, centerY, radius1, radius2, angle1, angle2, extra, ST_AsText(geometry),  "
                  "ST_MinX(ST_Envelope(geometry)),ST_MinY(ST_Envelope(geometry)), ST_MaxX(ST_Envelope(geometry)),"
                  "ST_MaxY(ST_Envelope(geometry))  FROM " +
                      QuoteIdent(GetTableName()) + " where id == " + Int(id) + " ;",
                  15, rows) != 0 ||
        rows.empty())
        return nullptr;
    return ParseShapeRow(rows.front());
}

bool ZRDBLib::UpdateShapeDose(int64_t id, double dose) {
    bool updated = false;
    {
        // The change count and the error message belong to the connection, so the lock must last
        // until both are read, or another statement could overwrite them.
        std::lock_guard<std::recursive_mutex> lock(StatementLock());
        sqlite3* db = GetDb();
        const std::string sql = "update " + QuoteIdent(GetTableName()) + " set dose = ? where id = ?;";
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_double(stmt, 1, SixDecimalDose(dose));
            sqlite3_bind_int64(stmt, 2, id);
            // An unknown id also ends in SQLITE_DONE, so the change count is what tells whether a
            // row was matched.
            updated = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(db) > 0;
        }
        if (!updated)
            ZRLOG(3, "UpdateShapeDose: row " + Int(id) + " of " + GetTableName() + " not updated: " + sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
    }
    if (!updated) return false;
    // False from here means the save failed, although the update itself has already run.
    return SaveMemoryDb();
}

// The caller owns the returned copy. The type tag alone picks the cast, so it must agree with the
// object's real class.
ZRShapeInterface* ZRDBLib::MakePaintShape(const ZRShapeInterface* s) {
    if (!s) return nullptr;
    ZRShapeInterface* copy = nullptr;
    const double dose = s->GetDose();
    switch (s->GetType()) {
    case ZRShapePoint: {
        ZRPath64 pts;
        s->GetPoints(pts);
        // A point shape without points is copied with a default-constructed position.
        copy = new ZRPoint(pts.empty() ? ZRPoint64() : pts.front(), dose);
        break;
    }
    case ZRShapePolygonLine: copy = new ZRPolygonLine(static_cast<const ZRPolygonLine*>(s)->vertices, dose); break;
    case ZRShapePolygon: copy = new ZRPolygon(static_cast<const ZRPolygon*>(s)->vertices, dose); break;
    case ZRShapeCircle: {
        auto* c = static_cast<const ZRCircle*>(s);
        copy = new ZRCircle(c->center, c->radius, dose);
        break;
    }
    case ZRShapeEllipse: {
        auto* e = static_cast<const ZREllipse*>(s);
        copy = new ZREllipse(e->center, e->radius1, e->radius2, e->angle, dose);
        break;
    }
    case ZRShapeRing: {
        auto* r = static_cast<const ZRRing*>(s);
        copy = new ZRRing(r->center, r->radius1, r->radius2, dose);
        break;
    }
    case ZRShapeRingArc: {
        auto* r = static_cast<const ZRRingArc*>(s);
        copy = new ZRRingArc(r->center, r->radius1, r->radius2, r->angle1, r->angle2, dose);
        break;
    }
    case ZRShapeSector: {
        auto* r = static_cast<const ZRSector*>(s);
        copy = new ZRSector(r->center, r->radius, r->angle1, r->angle2, dose);
        break;
    }
    // Leaves before the setters below, which need a copy to work on.
    default: return nullptr;
    }
    copy->SetId(s->GetId());
    copy->SetExtra(s->GetExtra());
    int64_t a, b, c, d;
    // The bounds are taken over from the source, not worked out again from the copied geometry.
    s->GetBounds(a, b, c, d);
    copy->SetBounds(a, b, c, d);
    copy->SetLayer(s->GetLayer());
    return copy;
}

std::string ZRDBLib::EllipseOutlineWkt(const std::string& type, const std::string& centerX, const std::string& centerY,
                                       const std::string& radius1, const std::string& radius2, const std::string& angle1,
                                       const std::string& angle2) {
    // The match is exact and case-sensitive; any other type gives an empty string.
    if (type != "Ellipse") return {};
    return CurvedShapeOutlineText(type, centerX, centerY, radius1, radius2, angle1, angle2);
}
