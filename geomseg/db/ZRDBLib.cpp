// Layer database: construction, resets, saving, shape storage, polygon import and reading.
// The conversion steps live in ZRDBSourceFieldSteps.cpp (steps 1 to 8) and
// ZRDBToneCutCloseSteps.cpp (reverse tone, trapezoid cutting, closing steps).

#include "ZRDBLib.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "../utils/BaselineProfiler.h"
#include "GeometryBlob.h"
#include "PackedSpatialIndex.h"
#include "SpatialWorkers.h"
#include "GeometryText.h"
#include "ZRDBStepSql.h"
#include "StorageMetrics.h"

namespace {

// Microseconds of the steady clock, which has no fixed start and does not follow changes of the
// system time: only the difference of two readings means anything, and the timings here use it
// that way.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads from the start of the text and drops the end position, so text behind the number does not
// make this fail. Callers that need the whole text to be a number have to check that themselves.
bool ParseDouble(const std::string& text, double& out) {
    size_t pos = 0;
    return ReadDoublePrefix(text, pos, out);
}

// Values that the text-built inserts store in "%f" form: six decimals.
double RoundSix(double v) {
    // Fixed form of the largest double has 309 digits, with sign, point and six decimals 317
    // characters, so 400 always hold the result and res needs no check. Example: 0.12345678
    // becomes "0.123457" and is read back as 0.123457; 0.0000004 becomes 0.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    double out = v;
    std::from_chars(buf, res.ptr, out);
    return out;
}

// Readers of the row texts of the curved kinds: leading number, 0 when none.
int64_t LeadingInt(const std::string& text) {
    int64_t v = 0;
    return ParseInt64(text, v) ? v : 0;
}
double LeadingDouble(const std::string& text) {
    double v = 0;
    return ParseDouble(text, v) ? v : 0.0;
}

// ParseShapeRow reads these fifteen columns by position: id 0, type 1, dose 2, the curve
// parameters 3 to 8, extra 9, the geometry's text 10 and the box 11 to 14 as min x, min y, max x,
// max y. Adding or moving a column means changing it there too. ReadSubFieldShapes also cuts off
// the last " FROM " to add columns of its own, so the text has to end with it.
const char* kPageColumns =
    "SELECT id, type, dose,centerX, centerY, radius1, radius2, angle1, angle2, extra, ST_AsText(geometry),  "
    "ST_MinX(ST_Envelope(geometry)),ST_MinY(ST_Envelope(geometry)), ST_MaxX(ST_Envelope(geometry)),"
    "ST_MaxY(ST_Envelope(geometry))  FROM ";

// The tables that DropTablesLocked drops together with a layer's table: for a table L1 these are
// org_L1, mergegroups_L1 and so on. A new helper table that is named after the layer needs its
// prefix here, or it outlives a reset with rows of the old content.
const char* const kCompanionPrefixes[] = {"org_",       "mergegroups_",     "mergedshapes_",       "intersections_", "independent_",
                                    "mainfieldshapes_", "reversefieldshapes_", "MultiTMP_", "subfieldshapes_"};

}  // namespace

// Binds params[0] to parameter 1, params[1] to parameter 2 and so on, and stops at the first
// failure with SQLite's code. Text and blobs are bound as SQLITE_TRANSIENT, so SQLite copies them:
// InsertPolygonDirect passes a temporary vector that is gone before its statement is stepped.
int BindValues(sqlite3_stmt* stmt, const std::vector<ZRSqlValue>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        const ZRSqlValue& v = params[i];
        int idx = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        switch (v.kind) {
        case ZRSqlValue::Null: rc = sqlite3_bind_null(stmt, idx); break;
        case ZRSqlValue::Int: rc = sqlite3_bind_int64(stmt, idx, v.i); break;
        case ZRSqlValue::Real: rc = sqlite3_bind_double(stmt, idx, v.d); break;
        case ZRSqlValue::Text:
            rc = sqlite3_bind_text(stmt, idx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
            break;
        case ZRSqlValue::Blob:
            rc = sqlite3_bind_blob(stmt, idx, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
            break;
        }
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------------
// Construction, resets, saving

ZRDBLib::ZRDBLib(const std::string& name, const std::string& table)
    : dbName(SanitizeName(name)), tableName(SanitizeName(table)) {
    // A path marks a database that belongs to the registry: Open acquires it there, the destructor
    // releases it, and SaveMemoryDb writes it to this path.
    dbPath = MakeProgramPath("db", dbName + ".db");
    Open(tableName);
}

// Works on a database the caller owns. dbPath stays empty, and that is what keeps Open, the
// destructor and SaveMemoryDb away from the registry. The caller has to keep `unbound` alive
// longer than this object, whose destructor still finalizes statements on its connection.
ZRDBLib::ZRDBLib(ZRDBMemory& unbound, const std::string& name, const std::string& table)
    : dbName(SanitizeName(name)), tableName(SanitizeName(table)) {
    memory = &unbound;
    Open(tableName);
}

void ZRDBLib::Open(const std::string& table) {
    if (!dbPath.empty())
        memory = ZRDBMemoryRegistry::Instance().Acquire(dbPath);  // throws int when no copy can be made
    db = memory->db;
    int32_t rc;
    {
        // Under the statement lock because the connection may be shared with other objects. A
        // failure is logged only: the constructor still finishes, and a missing table shows up in
        // the results of the later statements.
        std::lock_guard<std::recursive_mutex> lock(StatementLock());
        rc = CreateOwnShapeTable(table);
    }
    if (rc != 0) ZRLOG(2, "createLayer failed, maybe reload");
}

// The order matters: an open bulk add is ended while the connection is still there, which puts the
// triggers back and commits its rows; then the kept statements are finalized, since SQLite does
// not close a connection that still has some; and only then is the database released. The page
// cache holds plain objects and needs neither the lock nor the connection.
ZRDBLib::~ZRDBLib() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (bulk.on) EndBulkAddLocked();
        FinalizeStatements();
        if (!dbPath.empty()) ZRDBMemoryRegistry::Instance().Release(dbPath);
    }
    ClearPageCache();
}

// The pointers are set to null because each user prepares its statement again when it finds null.
// That lets ResetTables call this in the middle of the object's life, and not only the destructor
// at its end.
void ZRDBLib::FinalizeStatements() {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    if (insertPolygonTextStmt) sqlite3_finalize(insertPolygonTextStmt);
    if (insertPolygonWkbStmt) sqlite3_finalize(insertPolygonWkbStmt);
    if (insertPolygonBlobStmt) sqlite3_finalize(insertPolygonBlobStmt);
    insertPolygonTextStmt = nullptr;
    insertPolygonWkbStmt = nullptr;
    insertPolygonBlobStmt = nullptr;
    if (schemaVersionStmt) sqlite3_finalize(schemaVersionStmt);
    schemaVersionStmt = nullptr;
    if (plainSubFieldStmt) sqlite3_finalize(plainSubFieldStmt);
    plainSubFieldStmt = nullptr;
}

// Holds the recursive statement lock over both halves, so that no other thread's statement finds
// the table dropped and not yet made again. When the drop fails, nothing is created and the drop's
// code is returned.
int32_t ZRDBLib::ResetTablesLocked(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    const int32_t rc = DropTablesLocked(name);
    if (rc != 0) return rc;
    return CreateOwnShapeTable(name);
}

int32_t ZRDBLib::CreateOwnShapeTable(const std::string& name) {
    // A private database's tables live for one conversion and only its steps read them: the
    // spatial index and triggers SpatiaLite would give them are not needed, and dropping and
    // putting back the triggers around every step that writes many rows cost more than the
    // steps' own statements on a main field of a hundred shapes.
    return UnboundMemory() ? ZRDBUtils::CreatePlainShapeTable(db, name) : ZRDBUtils::CreateShapeTable(db, name);
}

int32_t ZRDBLib::DropTablesLocked(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    // The triggers set aside go with the table (a new one gets its own).
    if (name == tableName) {
        // A transaction that BeginBulkAdd opened is closed here, because clearing `bulk` forgets
        // who has to commit it. With `bulk` cleared, a later EndBulkAdd returns 0 at once and does
        // not try to create triggers for the table that is gone.
        if (bulk.transaction && !sqlite3_get_autocommit(db)) Exec("COMMIT;");
        bulk = BulkAdd{};
    }
    ForgetFinalRows(name);
    std::vector<std::string> names{name};
    for (const char* prefix : kCompanionPrefixes) names.push_back(prefix + name);
    // A private database drops the whole list in one call. The loop below then gets an empty list,
    // so the tables are not dropped a second time.
    if (UnboundMemory() && !memory->DropTables(names)) {
        ZRLOG(3, "ResetTables: drop of the tables of " + name + " failed: " + sqlite3_errmsg(db));
        return ZRErrDropTable;
    }
    for (const std::string& n : UnboundMemory() ? std::vector<std::string>{} : names) {
        if (!ZRDBUtils::DropTable(db, n)) {
            std::cout << "DROP TABLE " << n << " failed err :" << sqlite3_errcode(db);
            ZRLOG(3, "ResetTables: drop of " + n + " failed: " + sqlite3_errmsg(db));
            return ZRErrDropTable;
        }
    }
    ZRDBUtils::Exec(db, "DROP TABLE IF EXISTS temp." + QuoteIdent("orgindex_" + name) + ";");
    // The AUTOINCREMENT counter goes with the table, so ids start again at 1.
    if (ZRDBUtils::TableExists(db, "sqlite_sequence")) {
        // SQLite makes sqlite_sequence only with the first AUTOINCREMENT table, hence the look for
        // it before a statement that would not even prepare without it. The name is bound, not
        // written into the SQL, and a failure here does not fail the drop.
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "DELETE FROM sqlite_sequence WHERE name = ?;", -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(stmt);
        }
        sqlite3_finalize(stmt);
    }
    return 0;
}

// The kept statements go first, since they were prepared for the table that is dropped here; the
// next insert or read prepares them for the new one. Unlike ResetTablesOf, this works on the
// object's own table and takes the object's mutex.
int32_t ZRDBLib::ResetTables() {
    std::lock_guard<std::mutex> lock(mutex);
    FinalizeStatements();
    return ResetTablesLocked(tableName);
}

int32_t ZRDBLib::ResetTablesOf(const std::string& name) { return ResetTablesLocked(SanitizeName(name)); }

int32_t ZRDBLib::DropTablesOf(const std::string& name) { return DropTablesLocked(SanitizeName(name)); }

// Ends a bulk add first, so that the saved copy has its triggers and its index entries; if that
// fails, nothing is saved. The mutex is let go before the save itself. A private database has no
// file, and for it the answer is true with nothing written.
bool ZRDBLib::SaveMemoryDb() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (bulk.on && EndBulkAddLocked() != 0) return false;
    }
    if (dbPath.empty()) return true;
    bool profiling = BaselineProfiler::IsEnabled();
    ZRStorageMetrics::FlushInsertPolygonDirect(profiling, dbName, tableName);
    ZRDBMemoryTimings timings;
    int64_t start = NowUs();
    bool ok = ZRDBMemoryRegistry::Instance().Save(dbPath, profiling ? &timings : nullptr);
    if (!ok) {
        ZRLOG(3, "SaveMemoryDb failed: " + dbPath);
        return false;
    }
    ZRStorageMetrics::RecordDbSave(profiling, dbName, tableName, insertCount, timings, NowUs() - start);
    return true;
}

bool ZRDBLib::RestoreMemoryDb() {
    std::lock_guard<std::mutex> lock(mutex);
    // The cached shapes were read from the content that is about to be replaced, so a walk must
    // not go on with them.
    ClearPageCache();
    return ZRDBMemoryRegistry::Instance().Restore(dbPath);
}

// ---------------------------------------------------------------------------------------------
// Statements on the shared connection

int ZRDBLib::Exec(const std::string& sql) {
    // The lock is recursive because members that already hold it, such as DropTablesLocked and
    // BeginBulkAdd, come through here too. The result is SQLite's own code, to be compared with
    // SQLITE_OK, not one of the ZRErr codes.
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    return ZRDBUtils::Exec(db, sql);
}

int32_t ZRDBLib::QueryScalar(const std::string& sql, std::string& out) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    return ZRDBUtils::QueryScalar(db, sql, out);
}

int32_t ZRDBLib::QueryRows(const std::string& sql, int n, ZRRowList& rows) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    return ZRDBUtils::QueryRows(db, sql, n, rows);
}

int32_t ZRDBLib::QueryColumn(const std::string& sql, ZRTextList& list) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    return ZRDBUtils::QueryColumn(db, sql, list);
}

// Runs an INSERT that ends in RETURNING id, prepared and finalized for this one call. The first
// step has to give the row with the id, the second has to end the statement; rowId is set only
// after both, so on ZRErrInsert it keeps its old value.
int32_t ZRDBLib::RunInsert(const std::string& sql, const std::vector<ZRSqlValue>& params, uint64_t& rowId) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return ZRErrInsert;
    }
    int32_t result = ZRErrInsert;
    if (BindValues(stmt, params) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        int64_t id = sqlite3_column_int64(stmt, 0);
        // The statement is finished only by this step, and outside a transaction that is also when
        // SQLite commits. Stopping after the first step would report a row whose commit can still
        // fail.
        if (sqlite3_step(stmt) == SQLITE_DONE) {
            rowId = static_cast<uint64_t>(id);
            result = 0;
        }
    }
    sqlite3_finalize(stmt);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Shape storage

int32_t ZRDBLib::InsertPoint(ZRShapeInterface* shape, uint64_t& rowId) {
    ZRPath64 pts;
    shape->GetPoints(pts);
    // The text is made before the mutex is taken, so that other threads do not wait for it. The
    // other inserts keep to the same order: geometry first, lock second.
    std::string wkt = MakePointWkt(pts);
    std::string sql = "INSERT INTO " + QuoteIdent(tableName) +
                      " (dose, type, extra, geometry) VALUES (?, ?, ?, GeomFromText(?, 3857)) RETURNING id;";
    std::lock_guard<std::mutex> lock(mutex);
    int32_t rc = RunInsert(sql, {ZRSqlValue::Of(shape->GetDose()), ZRSqlValue::Of(std::string("Point")),
                                 ZRSqlValue::Of(shape->GetExtra()), ZRSqlValue::Of(wkt)}, rowId);
    if (rc == 0) {
        // The id goes into the shape and the count goes up only for a stored row. SaveMemoryDb
        // hands the count to the storage metrics.
        shape->SetId(static_cast<int64_t>(rowId));
        ++insertCount;
    }
    return rc;
}

int32_t ZRDBLib::InsertPolygonLine(ZRShapeInterface* shape, uint64_t& rowId) {
    ZRPath64 pts;
    shape->GetPoints(pts);
    std::string wkt = MakeLineStringWkt(pts);
    std::string sql = "INSERT INTO " + QuoteIdent(tableName) +
                      " (dose, type, extra, geometry) VALUES (?, ?, ?, GeomFromText(?, 3857)) RETURNING id;";
    std::lock_guard<std::mutex> lock(mutex);
    int32_t rc = RunInsert(sql, {ZRSqlValue::Of(shape->GetDose()), ZRSqlValue::Of(std::string("PolygonLine")),
                                 ZRSqlValue::Of(shape->GetExtra()), ZRSqlValue::Of(wkt)}, rowId);
    if (rc == 0) {
        shape->SetId(static_cast<int64_t>(rowId));
        ++insertCount;
    }
    return rc;
}

// Stores the circle twice: center and radius, from which ParseShapeRow builds it again, and its
// outline as a polygon, which gives the geometry column its box. The radius is stored as a whole
// number. The cast is unchecked, so the shape has to be a ZRCircle.
int32_t ZRDBLib::InsertCircle(ZRShapeInterface* shape, uint64_t& rowId) {
    auto* circle = static_cast<ZRCircle*>(shape);
    ZRPath64 pts;
    circle->GetPoints(pts);
    ZRPoint64 c;
    circle->GetCenter(c);
    std::string wkt = MakePolygonWkt(pts);
    std::string sql = "INSERT INTO " + QuoteIdent(tableName) +
                      " (dose, type,centerX, centerY, radius1, extra, geometry) VALUES (?, ?, ?, ?, ?, ?, "
                      "GeomFromText(?, 3857)) RETURNING id;";
    std::lock_guard<std::mutex> lock(mutex);
    int32_t rc = RunInsert(sql,
                           {ZRSqlValue::Of(shape->GetDose()), ZRSqlValue::Of(std::string("Circle")), ZRSqlValue::Of(c.x),
                            ZRSqlValue::Of(c.y), ZRSqlValue::Of(static_cast<int64_t>(circle->GetRadius())),
                            ZRSqlValue::Of(shape->GetExtra()), ZRSqlValue::Of(wkt)},
                           rowId);
    if (rc == 0) {
        shape->SetId(static_cast<int64_t>(rowId));
        ++insertCount;
    }
    return rc;
}

// Shared insert of polygons and of the curved kinds other than the circle. The switch goes by the
// shape's own type, while `type` is the text stored in the row, so the two must agree. Parameters
// a kind does not have keep the default value they are declared with. What each case fills matches
// what ParseShapeRow demands: a ring both radii and no angles, a sector one radius and two angles.
int32_t ZRDBLib::InsertTextBuilt(ZRShapeInterface* shape, const char* type, uint64_t& rowId) {
    ZRPath64 pts;
    shape->GetPoints(pts);
    ZRSqlValue cx, cy, r1, r2, a1, a2;
    switch (shape->GetType()) {
    case ZRShapeEllipse: {
        auto* e = static_cast<ZREllipse*>(shape);
        ZRPoint64 c;
        e->GetCenter(c);
        cx = ZRSqlValue::Of(c.x); cy = ZRSqlValue::Of(c.y);
        r1 = ZRSqlValue::Of(static_cast<int64_t>(e->GetRadius1()));
        r2 = ZRSqlValue::Of(static_cast<int64_t>(e->GetRadius2()));
        // Angles are held to six decimals like the dose below; center and radii are whole numbers
        // and need no rounding.
        a1 = ZRSqlValue::Of(RoundSix(e->GetAngle()));
        break;
    }
    case ZRShapeRing: {
        auto* r = static_cast<ZRRing*>(shape);
        ZRPoint64 c;
        r->GetCenter(c);
        cx = ZRSqlValue::Of(c.x); cy = ZRSqlValue::Of(c.y);
        r1 = ZRSqlValue::Of(static_cast<int64_t>(r->GetRadius1()));
        r2 = ZRSqlValue::Of(static_cast<int64_t>(r->GetRadius2()));
        break;
    }
    case ZRShapeRingArc: {
        auto* r = static_cast<ZRRingArc*>(shape);
        ZRPoint64 c;
        r->GetCenter(c);
        cx = ZRSqlValue::Of(c.x); cy = ZRSqlValue::Of(c.y);
        r1 = ZRSqlValue::Of(static_cast<int64_t>(r->GetRadius1()));
        r2 = ZRSqlValue::Of(static_cast<int64_t>(r->GetRadius2()));
        a1 = ZRSqlValue::Of(RoundSix(r->GetAngle1()));
        a2 = ZRSqlValue::Of(RoundSix(r->GetAngle2()));
        break;
    }
    case ZRShapeSector: {
        auto* s = static_cast<ZRSector*>(shape);
        ZRPoint64 c;
        s->GetCenter(c);
        cx = ZRSqlValue::Of(c.x); cy = ZRSqlValue::Of(c.y);
        r1 = ZRSqlValue::Of(static_cast<int64_t>(s->GetRadius1()));
        a1 = ZRSqlValue::Of(RoundSix(s->GetAngle1()));
        a2 = ZRSqlValue::Of(RoundSix(s->GetAngle2()));
        break;
    }
    default:
        break;
    }
    std::string sql = "INSERT INTO " + QuoteIdent(tableName) +
                      " (dose, type, centerX, centerY, radius1, radius2, angle1, angle2, extra, geometry) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?, ?, ?, GeomFromText(?, 3857)) RETURNING id;";
    // The dose is rounded here, so 1.23456789 is stored as 1.234568. InsertPoint,
    // InsertPolygonLine, InsertCircle and the two direct polygon inserts store it as given, so the
    // same dose can differ in the last digits between rows.
    std::vector<ZRSqlValue> params{ZRSqlValue::Of(RoundSix(shape->GetDose())), ZRSqlValue::Of(std::string(type)), cx, cy, r1, r2,
                                   a1, a2, ZRSqlValue::Of(shape->GetExtra()), ZRSqlValue::Of(MakePolygonWkt(pts))};
    std::lock_guard<std::mutex> lock(mutex);
    int32_t rc = RunInsert(sql, params, rowId);
    if (rc == 0) shape->SetId(static_cast<int64_t>(rowId));
    return rc;
}

int32_t ZRDBLib::InsertPolygon(ZRShapeInterface* shape, uint64_t& rowId) { return InsertTextBuilt(shape, "Polygon", rowId); }
int32_t ZRDBLib::InsertEllipse(ZRShapeInterface* shape, uint64_t& rowId) { return InsertTextBuilt(shape, "Ellipse", rowId); }
int32_t ZRDBLib::InsertRing(ZRShapeInterface* shape, uint64_t& rowId) { return InsertTextBuilt(shape, "Ring", rowId); }
int32_t ZRDBLib::InsertRingArc(ZRShapeInterface* shape, uint64_t& rowId) { return InsertTextBuilt(shape, "RingArc", rowId); }
int32_t ZRDBLib::InsertSector(ZRShapeInterface* shape, uint64_t& rowId) { return InsertTextBuilt(shape, "Sector", rowId); }

// Builds the shape from the texts of its row and returns its outline as polygon text. A parameter
// without a number counts as 0, and the dose is passed as 0 because only the outline is used. A
// type that is not one of the five curved ones, "Polygon" included, gives an empty text, which the
// caller has to tell from an outline.
std::string CurvedShapeOutlineText(const std::string& type, const std::string& centerX, const std::string& centerY,
                                   const std::string& radius1, const std::string& radius2, const std::string& angle1,
                                   const std::string& angle2) {
    ZRPoint64 c(LeadingInt(centerX), LeadingInt(centerY));
    double r1 = static_cast<double>(LeadingInt(radius1));
    double r2 = static_cast<double>(LeadingInt(radius2));
    double a1 = LeadingDouble(angle1), a2 = LeadingDouble(angle2);
    ZRPath64 pts;
    if (type == "Ellipse") ZREllipse(c, r1, r2, a1, 0.0).GetPoints(pts);
    else if (type == "Circle") ZRCircle(c, r1, 0.0).GetPoints(pts);
    else if (type == "Ring") ZRRing(c, r1, r2, 0.0).GetPoints(pts);
    else if (type == "RingArc") ZRRingArc(c, r1, r2, a1, a2, 0.0).GetPoints(pts);
    else if (type == "Sector") ZRSector(c, r1, a1, a2, 0.0).GetPoints(pts);
    else return {};
    return MakePolygonWkt(pts);
}

// The extent 0, 0 to 10, 5 gives the corners (0 0), (10 0), (10 5), (0 5) and again (0 0), since a
// polygon's ring has to be closed. A neighbour that starts at x = 10 shares that edge.
std::string RectToPolygonText(const ZRExtent& r) {
    // The rectangle reaches its maximum edges, so no one-unit seam is left between fields.
    ZRPath64 ring{{r.minX, r.minY}, {r.maxX, r.minY}, {r.maxX, r.maxY}, {r.minX, r.maxY}, {r.minX, r.minY}};
    return MakePolygonWkt(ring);
}

// A piece of SQL, not a value to bind. Unlike the insert statements it names no spatial reference,
// which matters when its result is compared with the stored geometries.
std::string RectToGeomText(const ZRExtent& rect) { return "GeomFromText('" + RectToPolygonText(rect) + "')"; }

// ---------------------------------------------------------------------------------------------
// Polygon import

bool DirectWkbEnabled() {
    // The direct way is on unless the variable says 0, false, off or no, in upper or lower case;
    // unset, empty and other words leave it on. It is read again at each call, so a change takes
    // effect with the next insert.
    const char* v = std::getenv("ZRGEOMSEG_DB_INSERT_POLYGON_DIRECT_WKB");
    if (!v || !*v) return true;
    std::string s(v);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return !(s == "0" || s == "false" || s == "off" || s == "no");
}

namespace {
// Reads the text from pos onward and keeps a reference to it, so the text has to outlive the
// reader. Expect and Peek pass over blanks first, Keyword does not. After a false from Body, pos
// stands somewhere inside the text and the reader is of no more use.
struct PolygonWktReader {
    const std::string& s;
    size_t pos = 0;
    // strchr also finds the zero that ends its list, so a zero byte in the text would count as a
    // blank without the extra test.
    void Skip() {
        while (pos < s.size() && std::strchr(" \t\n\v\f\r", s[pos]) && s[pos] != '\0') ++pos;
    }
    // `word` must be in capitals, since only the text's letters are raised before the comparison.
    // Without a match pos stays where it was, which lets WktToWkb try one keyword after the other.
    bool Keyword(const char* word) {
        size_t n = std::strlen(word);
        if (s.size() - pos < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::toupper(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
        pos += n;
        return true;
    }
    bool Expect(char c) {
        Skip();
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Leaves the character where it is. The loops below take a comma with `&& ++pos`, which is
    // true because pos is at least 1 by then.
    bool Peek(char c) {
        Skip();
        return pos < s.size() && s[pos] == c;
    }
    // Reads the bracketed rings, "((x y, x y, ...), (...))". A ring needs four points, three
    // corners and the repeated first one. A third coordinate is refused, since after y only a
    // comma or a closing bracket fits, and "EMPTY" fails at the first bracket; such texts are then
    // left to GeomFromText.
    bool Body(std::vector<std::vector<std::pair<double, double>>>& rings) {
        if (!Expect('(')) return false;
        do {
            if (!Expect('(')) return false;
            std::vector<std::pair<double, double>> ring;
            do {
                double x, y;
                if (!ReadDoublePrefix(s, pos, x) || !ReadDoublePrefix(s, pos, y)) return false;
                ring.emplace_back(x, y);
            } while (Peek(',') && ++pos);
            if (!Expect(')') || ring.size() < 4) return false;
            rings.push_back(std::move(ring));
        } while (Peek(',') && ++pos);
        return Expect(')') && !rings.empty();
    }
};

// Shifts put the lowest byte first whatever the machine's own order, to match the byte order mark
// 1 that PutPolygon writes. Example: 3 becomes the bytes 03 00 00 00.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// memcpy takes over the bits of the double unchanged, so no digit is lost on this way, and it is
// the permitted way to look at them as an integer.
void PutF64(std::string& out, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}
// One polygon in well-known binary: byte order mark, type 3, the number of rings, then for each
// ring its number of points and the coordinates. A square of one ring with five points takes 1 + 4
// + 4 + 4 + 5 * 16 = 93 bytes.
void PutPolygon(std::string& out, const std::vector<std::vector<std::pair<double, double>>>& rings) {
    out += '\x01';
    PutU32(out, 3);
    PutU32(out, static_cast<uint32_t>(rings.size()));
    for (const auto& ring : rings) {
        PutU32(out, static_cast<uint32_t>(ring.size()));
        for (auto [x, y] : ring) {
            PutF64(out, x);
            PutF64(out, y);
        }
    }
}
}  // namespace

// Turns POLYGON or MULTIPOLYGON text into well-known binary. The whole text is read before `out`
// is touched, so on false `out` keeps what it had; anything but blanks behind the last bracket is
// a false too. Example: "POLYGON((0 0,4 0,4 3,0 0))" has one ring of four points and gives 77
// bytes.
bool WktToWkb(const std::string& text, std::string& out) {
    PolygonWktReader r{text};
    r.Skip();
    std::vector<std::vector<std::vector<std::pair<double, double>>>> polygons;
    bool multi = false;
    if (r.Keyword("MULTIPOLYGON")) {
        multi = true;
        if (!r.Expect('(')) return false;
        do {
            polygons.emplace_back();
            if (!r.Body(polygons.back())) return false;
        } while (r.Peek(',') && ++r.pos);
        if (!r.Expect(')')) return false;
    } else if (r.Keyword("POLYGON")) {
        polygons.emplace_back();
        if (!r.Body(polygons.back())) return false;
    } else {
        return false;
    }
    r.Skip();
    if (r.pos != text.size() || polygons.empty()) return false;
    out.clear();
    if (multi) {
        // The outer header, type 6 and the number of polygons. Each polygon inside still brings
        // its own byte order mark and type, as the format demands, so PutPolygon serves both
        // cases.
        out += '\x01';
        PutU32(out, 6);
        PutU32(out, static_cast<uint32_t>(polygons.size()));
        for (const auto& p : polygons) PutPolygon(out, p);
    } else {
        PutPolygon(out, polygons.front());
    }
    return true;
}

// Stores a polygon given as text, by its binary form when that can be made and else by the text.
// Both statements are kept in the object and used again by the next call. The encoding runs before
// the locks are taken, and the timings are recorded whether the insert succeeds or not.
int32_t ZRDBLib::InsertPolygonDirect(const std::string& polygonText, double dose, const std::string& extra,
                                     uint64_t& rowId) {
    const int64_t start = NowUs();
    const bool profiling = BaselineProfiler::IsEnabled();
    PolygonInsertTiming timing;
    std::string wkb;
    bool fallback = false;
    bool encoded = false;
    if (DirectWkbEnabled()) {
        int64_t t0 = NowUs();
        encoded = WktToWkb(polygonText, wkb);
        timing.wkbEncodeUs = NowUs() - t0;
        timing.wkbEncodeMs = timing.wkbEncodeUs / 1000;
        // Only a text that was tried and refused counts as a fallback; with the direct way
        // switched off, storing the text is the plan.
        if (!encoded) fallback = true;
    }
    const int64_t lockStart = NowUs();
    // The object's mutex comes first and the statement lock second, as in InsertPolygonBlob,
    // BeginBulkAdd and the inserts that go through RunInsert. Taking them the other way round
    // somewhere could leave two threads waiting for each other.
    std::lock_guard<std::mutex> lock(mutex);
    std::lock_guard<std::recursive_mutex> stmtLock(StatementLock());
    const int64_t lockWaitUs = NowUs() - lockStart;
    const bool sqliteTx = sqlite3_get_autocommit(db) == 0;

    // One insert with the statement in `slot`, which refers to the member itself, so a statement
    // prepared here stays for later calls. The times for preparing, binding and stepping are
    // overwritten, not added up: after a fallback they mostly tell of the text insert. rowId may
    // already be set when the last step fails, so only the result counts.
    auto attempt = [&](sqlite3_stmt*& slot, const std::string& sql, const ZRSqlValue& geometry) -> bool {
        if (slot) {
            timing.reused = true;
        } else {
            int64_t t = NowUs();
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &slot, nullptr) != SQLITE_OK) {
                sqlite3_finalize(slot);
                slot = nullptr;
                return false;
            }
            timing.prepareUs = NowUs() - t;
            timing.prepareMs = timing.prepareUs / 1000;
            timing.prepared = true;
        }
        int64_t t = NowUs();
        bool ok = BindValues(slot, {ZRSqlValue::Of(dose), ZRSqlValue::Of(std::string("Polygon")), ZRSqlValue::Of(extra),
                                    geometry}) == SQLITE_OK;
        timing.bindUs = NowUs() - t;
        timing.bindMs = timing.bindUs / 1000;
        t = NowUs();
        if (ok) {
            ok = sqlite3_step(slot) == SQLITE_ROW;
            if (ok) {
                rowId = static_cast<uint64_t>(sqlite3_column_int64(slot, 0));
                ok = sqlite3_step(slot) == SQLITE_DONE;
            }
        }
        timing.stepUs = NowUs() - t;
        timing.stepMs = timing.stepUs / 1000;
        // Done after a failure as well: a statement left in the middle of its run would hold its
        // transaction open and could not be bound again. Clearing the bindings frees SQLite's copy
        // of the geometry.
        sqlite3_reset(slot);
        sqlite3_clear_bindings(slot);
        return ok;
    };
    // Used for a statement whose insert failed: with the slot at null the next call prepares a new
    // one. This time is added up, because both statements may be dropped in one call.
    auto finalize = [&](sqlite3_stmt*& slot) {
        int64_t t = NowUs();
        if (slot) sqlite3_finalize(slot);
        slot = nullptr;
        timing.finalizeUs += NowUs() - t;
        timing.finalizeMs = timing.finalizeUs / 1000;
    };
    const std::string head = "INSERT INTO " + QuoteIdent(tableName) + " (dose, type, extra, geometry) VALUES (?, ?, ?, ";
    bool success = false;
    std::string storage = "wkt";
    if (encoded) {
        success = attempt(insertPolygonWkbStmt, head + "GeomFromWKB(?, 3857)) RETURNING id;", ZRSqlValue::OfBlob(wkb));
        if (success) {
            storage = "wkb";
        } else {
            // The binary insert failed although the text could be encoded. The same polygon is
            // tried once more as text below, and the metrics count it as a fallback.
            fallback = true;
            finalize(insertPolygonWkbStmt);
        }
    }
    if (!success)
        success = attempt(insertPolygonTextStmt, head + "GeomFromText(?, 3857)) RETURNING id;", ZRSqlValue::Of(polygonText));
    if (!success) {
        finalize(insertPolygonTextStmt);
        finalize(insertPolygonWkbStmt);
    }
    const int64_t totalUs = NowUs() - start;
    ZRStorageMetrics::RecordInsertPolygonDirect(profiling, dbName, tableName, polygonText.size(), storage, fallback,
                                                transaction, sqliteTx, success, lockWaitUs / 1000, lockWaitUs, timing,
                                                totalUs / 1000, totalUs);
    if (!success) return ZRErrInsert;
    ++insertCount;
    return 0;
}

// Stores a polygon as a finished geometry blob, so SpatiaLite has no text or binary to parse. The
// blob is built before the locks are taken; the statement is prepared at the first call and kept
// until an insert fails or the statements are finalized.
int32_t ZRDBLib::InsertPolygonBlob(const ZRPath64& vertices, double dose, const std::string& extra, uint64_t& rowId) {
    const std::string blob = PolygonBlob(vertices);
    std::lock_guard<std::mutex> lock(mutex);
    std::lock_guard<std::recursive_mutex> stmtLock(StatementLock());
    sqlite3_stmt*& stmt = insertPolygonBlobStmt;
    if (!stmt) {
        // The id (the row id) is read back from the connection: RETURNING would make every
        // insert fill and read a temporary table of its own.
        const std::string sql = "INSERT INTO " + QuoteIdent(tableName) + " (dose, type, extra, geometry) VALUES (?, ?, ?, ?);";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
            return ZRErrInsert;
        }
    }
    // Bound where they lie, for the step only: a shape step stores every polygon of a layer
    // here, and copies of the values for the bindings cost as much as the blob's building.
    static constexpr char kType[] = "Polygon";
    // The chain stops at the first failing bind, so a statement with missing values is not run.
    bool ok = sqlite3_bind_double(stmt, 1, dose) == SQLITE_OK &&
              sqlite3_bind_text(stmt, 2, kType, sizeof kType - 1, SQLITE_STATIC) == SQLITE_OK &&
              sqlite3_bind_text(stmt, 3, extra.data(), static_cast<int>(extra.size()), SQLITE_STATIC) == SQLITE_OK &&
              sqlite3_bind_blob(stmt, 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_DONE;
    // Read while the statement lock is still held: the connection keeps just the last insert's id,
    // and another thread's insert would replace it.
    if (ok) rowId = static_cast<uint64_t>(sqlite3_last_insert_rowid(db));
    // Both calls have to come before the return: the kept statement still points at `blob` and
    // `extra`, which do not outlive this call.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (!ok) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
        return ZRErrInsert;
    }
    ++insertCount;
    return 0;
}

namespace {
// The triggers SpatiaLite puts on a table with a geometry column and a spatial index.
bool IsSpatiaLiteTrigger(const std::string& name, const std::string& table) {
    // The name has to match in full: for table L1 gii_L1_geometry is one of them, while a trigger
    // with another prefix or on another column is not.
    for (const char* prefix : {"ggi_", "ggu_", "tmi_", "tmu_", "tmd_", "gii_", "giu_", "gid_"})
        if (name == prefix + table + "_geometry") return true;
    return false;
}
// Rows of the index written per alignment job, and per chunk gathered for the packed index.
constexpr size_t kAlignJob = 2048;
// A full chunk makes 65536 / 2048 = 32 jobs. The chunk bounds how many geometries are in memory at
// once, the job how much work one thread takes at a time.
constexpr size_t kAlignChunk = 65536;
}  // namespace

// Sets the table's triggers aside so that the rows that follow are stored without index work for
// each one; EndBulkAdd makes up for it. 0 does not say that the bulk add is on: with a foreign
// trigger on the table the inserts simply go on one by one, and InBulkAdd tells which it is. A
// second call while it is on changes nothing.
int32_t ZRDBLib::BeginBulkAdd() {
    std::lock_guard<std::mutex> lock(mutex);
    std::lock_guard<std::recursive_mutex> stmtLock(StatementLock());
    if (bulk.on) return 0;
    ZRRowList triggers;
    if (QueryRows("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" + tableName + "';", 2,
                  triggers) != 0)
        return ZRErrBulkAdd;
    BulkAdd b;
    for (const ZRRow& t : triggers) {
        // A trigger of another kind might do work that EndBulkAdd cannot make up for. The return
        // comes before the first drop, so the table keeps all its triggers.
        if (!IsSpatiaLiteTrigger(t[0], tableName)) return 0;  // adds go on one by one
        // Whether new rows reach the spatial index and the time of the last insert is read from
        // the triggers found, so that EndBulkAdd does only the work that they would have done.
        b.index = b.index || t[0] == "gii_" + tableName + "_geometry";
        b.times = b.times || t[0] == "tmi_" + tableName + "_geometry";
    }
    std::string last;
    // The largest id now marks where the added rows begin: with ids 1 to 40, `after` is 40 and the
    // rows from 41 on are indexed at the end. An empty table gives 0. A row added with a smaller
    // id of its own would not be found.
    if (QueryScalar("SELECT ifnull(max(id), 0) FROM " + QuoteIdent(tableName) + ";", last) != 0 || !ParseInt64(last, b.after))
        return ZRErrBulkAdd;
    for (const ZRRow& t : triggers) {
        if (Exec("DROP TRIGGER " + QuoteIdent(t[0]) + ";") != SQLITE_OK) {
            // Puts back the triggers dropped so far. Each one's SQL is kept only after its drop
            // succeeded, so none is created that is still there.
            for (const std::string& sql : b.triggers) Exec(sql + ";");
            return ZRErrBulkAdd;
        }
        b.triggers.push_back(t[1]);
    }
    b.on = true;
    // The rows go into one transaction (one of the caller's if it has one open): a transaction
    // per row copied its pages into the journal each time, two thirds of an add.
    if (sqlite3_get_autocommit(db)) b.transaction = Exec("BEGIN;") == SQLITE_OK;
    // `bulk` is set as the last step, so the returns above leave it off. If BEGIN failed, or the
    // caller already had a transaction open, b.transaction is false and EndBulkAdd leaves the
    // commit alone.
    bulk = std::move(b);
    return 0;
}

int32_t ZRDBLib::EndBulkAdd() {
    std::lock_guard<std::mutex> lock(mutex);
    return EndBulkAddLocked();
}

bool ZRDBLib::InBulkAdd() {
    std::lock_guard<std::mutex> lock(mutex);
    return bulk.on;
}

// Needs the object's mutex held by the caller. It writes the index for the added rows, then the
// insert time, then creates the triggers again and commits. After a failure the work on the index
// is given up, but the triggers and the commit are still seen to.
int32_t ZRDBLib::EndBulkAddLocked() {
    if (!bulk.on) return 0;
    const BulkAdd b = std::move(bulk);
    // Cleared before the work starts, so the bulk add is over however this ends, and a second call
    // returns 0.
    bulk = BulkAdd{};
    const std::string t = QuoteIdent(tableName);
    const std::string index = "idx_" + tableName + "_geometry";
    bool ok = true;
    std::string added;
    // The inner LIMIT 1 makes the answer "0" or "1" and lets SQLite stop at the first added row,
    // where a plain count would read them all.
    ok = QueryScalar("SELECT count(*) FROM (SELECT 1 FROM " + t + " WHERE id > " + std::to_string(b.after) + " LIMIT 1);",
                     added) == 0;
    const bool any = ok && added != "0";
    if (ok && any && b.index) {
        std::string entries;
        ok = QueryScalar("SELECT count(*) FROM (SELECT 1 FROM " + QuoteIdent(index) + " LIMIT 1);", entries) == 0;
        // Packing is for an index without entries. If the table had indexed rows before the bulk
        // add, the new ones are added to the existing index in the branch below.
        if (ok && entries == "0") {
            // An empty index is packed at once from the boxes RTreeAlign gives the rows, worked out
            // a job of rows at a time (AlignedBox; on the spatial workers' connections for a job
            // with a row it does not take).
            PackedSpatialIndex packed;
            ZRDBStepSql::RowCursor rows(*this, "SELECT id, geometry FROM " + t + " WHERE id > " + std::to_string(b.after) +
                                                   " ORDER BY id;",
                                        {}, 2);
            const unsigned workers = ZRGeomSegSettings::GetWorkerThreads();
            for (bool more = true; ok && more;) {
                std::vector<std::vector<ZRSqlValue>> chunk;
                ok = rows.NextValues(kAlignChunk, chunk) == 0;
                // A full chunk may have more rows behind it, a shorter one is the last. With 70000
                // rows the chunks hold 65536 and 4464, which makes 32 and then 3 jobs; with
                // exactly 65536 a second, empty chunk ends the loop.
                more = chunk.size() == kAlignChunk;
                const size_t jobs = (chunk.size() + kAlignJob - 1) / kAlignJob;
                // One slot per job, made before the threads start: each job writes to its own slot
                // and needs no lock. The slots are emptied in job order afterwards, so the entries
                // reach the packed index in id order whichever thread ends first.
                std::vector<std::vector<SpatialWorkers::Connection::IndexEntry>> out(jobs);
                std::atomic<bool> failed{false};
                ZRDBStepSql::ParallelFor(jobs, workers, [&](size_t j) {
                    const size_t begin = j * kAlignJob, end = std::min(chunk.size(), (j + 1) * kAlignJob);
                    out[j].resize(end - begin);
                    // Stays true while AlignedBox can take the box from the blob itself. One row
                    // it does not take sends the whole job to a worker's connection, including the
                    // rows already worked out.
                    bool direct = true;
                    for (size_t k = begin; direct && k < end; ++k) {
                        out[j][k - begin].id = chunk[k][0].i;
                        direct = chunk[k][1].kind == ZRSqlValue::Blob &&
                                 PackedSpatialIndex::AlignedBox(chunk[k][1].s, out[j][k - begin].box);
                    }
                    if (direct) return;
                    std::vector<std::pair<int64_t, std::string>> part;
                    // A geometry that is not a blob goes along as an empty text instead of being
                    // left out, so that the list keeps one entry for each row of the job.
                    for (size_t k = begin; k < end; ++k)
                        part.emplace_back(chunk[k][0].i, chunk[k][1].kind == ZRSqlValue::Blob ? chunk[k][1].s : std::string());
                    SpatialWorkers::Lease lease = SpatialWorkers::Shared().Take();
                    // No connection to be had counts as a failure of the whole index, for the
                    // packed index must not be written with a job's rows missing.
                    if (!lease || !lease->IndexEntries(part, out[j])) failed = true;
                });
                ok = ok && !failed;
                for (const auto& part : out)
                    for (const auto& e : part) packed.Add(e.id, e.box);
            }
            ok = ok && packed.Write(*this, index);
        } else if (ok) {
            // As the triggers do it, row by row in id order.
            ok = Exec("SELECT RTreeAlign('" + index + "', id, geometry) FROM " + t + " WHERE id > " +
                      std::to_string(b.after) + " ORDER BY id;") == SQLITE_OK;
        }
    }
    // One update in place of the one that the trigger would have made for each inserted row; it is
    // left out when no row was added.
    if (ok && any && b.times)
        ok = Exec("UPDATE geometry_columns_time SET last_insert = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE "
                  "Lower(f_table_name) = Lower('" + tableName + "') AND Lower(f_geometry_column) = Lower('geometry');") ==
             SQLITE_OK;
    // Runs after a failure too, for without the triggers rows added later one by one would not
    // reach the index.
    for (const std::string& sql : b.triggers)
        if (Exec(sql + ";") != SQLITE_OK) ok = false;
    // The rows stay whatever else failed, as rows added one by one did; a transaction SQLite
    // rolled back itself (a failed write) lost them.
    if (b.transaction && (sqlite3_get_autocommit(db) || Exec("COMMIT;") != SQLITE_OK)) {
        // A COMMIT that failed with the transaction still open would leave the shared connection
        // inside it, and later statements would pile up there uncommitted.
        if (!sqlite3_get_autocommit(db)) Exec("ROLLBACK;");
        ok = false;
    }
    if (!ok) ZRLOG(3, "EndBulkAdd: the spatial index or the triggers of " + tableName + " could not be written");
    return ok ? 0 : ZRErrBulkAdd;
}

std::string ZRDBLib::PointsToPolygonWkt(const ZRPath64& vertices) { return MakePolygonWkt(vertices); }

// Makes no union in SQL: the vertices are written as one geometry text, which is appended as it is
// when it is a single polygon and else split into its polygons. What `texts` already holds stays
// in front.
void ZRDBLib::UnionPolygonsBySql(const ZRPath64& vertices, ZRTextList& texts) {
    const bool profiling = BaselineProfiler::IsEnabled();
    auto start = std::chrono::steady_clock::now();
    std::string text = MakePolygonWkt(vertices);
    int64_t buildMs = ElapsedMs(start);
    ZRTextList results;
    bool fast = GetWktGeometryType(text) == WktGeometryType::Polygon;
    int64_t splitMs = 0;
    if (fast) {
        results.push_back(text);
    } else {
        auto t = std::chrono::steady_clock::now();
        MultipolygonToPolygons(text, results);
        splitMs = ElapsedMs(t);
    }
    uint64_t bytes = 0;
    for (const auto& r : results) bytes += r.size();
    texts.insert(texts.end(), results.begin(), results.end());
    ZRStorageMetrics::RecordUnionPolygonsBySql(profiling, dbName, tableName, vertices.size(), text.size(), results.size(),
                                               bytes, fast, !fast, buildMs, splitMs, ElapsedMs(start));
}

// Goes through the database for a single polygon as well, unlike UnionPolygonsBySql, so the texts
// are the ones SpatiaLite writes.
ZRTextList ZRDBLib::SplitPolygonWkt(const ZRPath64& vertices) {
    ZRTextList out;
    MultipolygonToPolygons(MakePolygonWkt(vertices), out);
    return out;
}

// 0 stands for a text that gives no geometry as well as for a statement that fails; a caller
// cannot tell the two apart.
int32_t ZRDBLib::CountGeometries(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    sqlite3_stmt* stmt = nullptr;
    int32_t n = 0;
    if (sqlite3_prepare_v2(db, "SELECT ST_NumGeometries(GeomFromText(?, 3857));", -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
            n = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return n;
}

// Asks for the number of parts and then for one part after the other, each time from the whole
// text, so the work grows with the number of parts times the text's length. A count of 0 appends
// nothing and is recorded as a success.
void ZRDBLib::MultipolygonToPolygons(const std::string& text, ZRTextList& texts) {
    const bool profiling = BaselineProfiler::IsEnabled();
    auto start = std::chrono::steady_clock::now();
    int32_t n = CountGeometries(text);
    int64_t countMs = ElapsedMs(start);
    auto t1 = std::chrono::steady_clock::now();
    uint64_t added = 0, bytes = 0;
    bool success = true;
    {
        std::lock_guard<std::recursive_mutex> lock(StatementLock());
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT ST_AsText(ST_GeometryN(GeomFromText(?, 3857), ?));", -1, &stmt, nullptr) !=
            SQLITE_OK) {
            success = false;
        } else {
            // ST_GeometryN counts from 1. A part whose text is null is passed over, while a failed
            // step ends the loop; the texts appended until then stay.
            for (int32_t i = 1; i <= n; ++i) {
                sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(stmt, 2, i);
                int rc = sqlite3_step(stmt);
                if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
                    texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
                    ++added;
                    bytes += texts.back().size();
                } else if (rc != SQLITE_ROW) {
                    success = false;
                    break;
                }
                // SQLite refuses new bindings on a statement that is still in the middle of its
                // run, so the next round needs this reset.
                sqlite3_reset(stmt);
            }
        }
        sqlite3_finalize(stmt);
    }
    ZRStorageMetrics::RecordMultipolygonToPolygon(profiling, dbName, tableName, text.size(), n > 0 ? n : 0, added, bytes,
                                                  success, countMs, ElapsedMs(t1), ElapsedMs(start));
}

// ---------------------------------------------------------------------------------------------
// Reading

std::string ZRDBLib::SourceRowsQuery(const std::string& filter) const {
    // Column 10 is null for a plain polygon, whose corners the reader can take from the blob in
    // column 11; this spares SpatiaLite writing the text. `filter` is put behind the first
    // condition and so has to be empty or start with " and ", like the one SubFieldFilter makes.
    return "SELECT id, type, dose,centerX, centerY, radius1, radius2, angle1, angle2, extra, CASE WHEN " +
           PlainPolygonBlobSql("geometry") + " THEN NULL ELSE ST_AsText(geometry) END, geometry FROM " +
           QuoteIdent(tableName) + " where id > -1" + filter + " ORDER BY id;";
}

// Takes two things: the index table has to be there, and the registration has to have it enabled
// with the value 1. An index table left behind by a disabled index is not kept up to date, and a
// search in it would miss rows.
bool ZRDBLib::SpatialIndexEnabled(sqlite3* db, const std::string& table) {
    if (!ZRDBUtils::TableExists(db, "idx_" + table + "_geometry")) return false;
    sqlite3_stmt* stmt = nullptr;
    bool enabled = false;
    if (sqlite3_prepare_v2(db,
                           "SELECT spatial_index_enabled FROM geometry_columns WHERE lower(f_table_name) = lower(?) AND "
                           "lower(f_geometry_column) = 'geometry';",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        enabled = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
    }
    sqlite3_finalize(stmt);
    return enabled;
}

// Gives a condition for the rows whose index box touches or overlaps the given one, and appends
// its four values to `params`. Without a usable index the text is empty and `params` is unchanged,
// so the caller has to leave the condition out and read without it. SQLite keeps these boxes as
// 32-bit floats rounded outward, so the rows found are candidates and not yet exact hits.
std::string ZRDBLib::IndexBoxFilter(int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::vector<ZRSqlValue>& params) {
    const std::string index = "idx_" + tableName + "_geometry";
    {
        std::lock_guard<std::recursive_mutex> lock(StatementLock());
        // Whether the index is there and enabled is looked up in the schema and the registration,
        // whose searches read every row of both, once while the connection changes neither.
        const int64_t changes = sqlite3_total_changes64(db);
        int64_t version = -1;
        // If the schema version cannot be read, the kept answer cannot be checked, and the search
        // goes without the index.
        if (!SchemaVersion(version)) return {};
        if (indexState.changes != changes || indexState.schema != version) {
            indexState = IndexState{};
            indexState.enabled = SpatialIndexEnabled(db, tableName);
            indexState.changes = changes;
            indexState.schema = version;
        }
        if (!indexState.enabled) return {};
    }
    // The numbers follow the values already in `params`: with two there, x0, y0, x1 and y1 become
    // ?3 to ?6. The caller must therefore bind the list in this order and number its own later
    // parameters from ?7 on.
    const size_t first = params.size() + 1;
    auto at = [first](size_t k) { return "?" + std::to_string(first + k); };
    params.insert(params.end(), {ZRSqlValue::Of(x0), ZRSqlValue::Of(y0), ZRSqlValue::Of(x1), ZRSqlValue::Of(y1)});
    return "id IN (SELECT pkid FROM " + QuoteIdent(index) + " WHERE xmin <= " + at(2) + " AND xmax >= " + at(0) +
           " AND ymin <= " + at(3) + " AND ymax >= " + at(1) + ")";
}

ZRShapeInterface* ZRDBLib::ParseShapeRow(const ZRRow& row) { return ParseShapeRow(row, nullptr, nullptr); }

// Builds the shape of one row and hands it to the caller, who has to delete it; null for a row
// that is skipped. `outer` replaces the geometry text of a polygon and `whole` the four box
// columns, for rows whose blob has already been read. A curved kind is built from its parameters
// and takes nothing from `outer`.
ZRShapeInterface* ZRDBLib::ParseShapeRow(const ZRRow& row, const ZRPath64* outer, const int64_t* whole) {
    if (row.size() < 15) return nullptr;
    const std::string& type = row[1];
    int64_t id = 0;
    double dose = 0.0;
    int64_t box[4] = {0, 0, 0, 0};
    // The id has to be a number, while an empty dose, which is what a null comes as, counts as 0.
    bool ok = ParseInt64(row[0], id) && (row[2].empty() || ParseDouble(row[2], dose));
    for (int i = 0; ok && i < 4; ++i) {
        double v = 0;
        // A row without a geometry has no envelope, so its box texts hold no number and the row is
        // skipped here, even if its curve parameters are there.
        ok = whole || ParseDouble(row[11 + i], v);
        box[i] = whole ? whole[i] : TruncToInt64(v);
    }
    if (!ok) {
        ZRLOG(2, "ParseShapeRow: row '" + row[0] + "' has non-numeric fields, skipped");
        return nullptr;
    }
    auto number = [&](int index, double& out) { return ParseDouble(row[static_cast<size_t>(index)], out); };
    double cx = 0, cy = 0, r1 = 0, r2 = 0, a1 = 0, a2 = 0;
    const bool curved = type == "Circle" || type == "Ellipse" || type == "Ring" || type == "RingArc" || type == "Sector";
    if (curved) {
        // Asks for exactly the parameters that the kind is built from: a circle center and one
        // radius, a ring a second radius, an ellipse also an angle, a sector one radius and two
        // angles, a ring arc all of them. Without this check a missing value would pass as 0 and
        // give a wrong shape instead of a skipped row.
        ok = number(3, cx) && number(4, cy) && number(5, r1);
        if (ok && (type == "Ellipse" || type == "Ring" || type == "RingArc")) ok = number(6, r2);
        if (ok && (type == "Ellipse" || type == "RingArc" || type == "Sector")) ok = number(7, a1);
        if (ok && (type == "RingArc" || type == "Sector")) ok = number(8, a2);
        if (!ok) {
            ZRLOG(2, "ParseShapeRow: " + type + " row " + row[0] + " lacks its parameters, skipped");
            return nullptr;
        }
    }
    ZRPoint64 center(TruncToInt64(cx), TruncToInt64(cy));
    ZRShapeInterface* shape = nullptr;
    // The text readers may throw on a damaged geometry. One such row is to be skipped, not to end
    // the whole walk. A type that fits none of the names leaves `shape` null and is reported
    // below.
    try {
        if (type == "Polygon") shape = new ZRPolygon(outer ? *outer : ParsePolygonWktOuterRing(row[10]), dose);
        else if (type == "Point") shape = new ZRPoint(ParsePointWkt(row[10]), dose);
        else if (type == "PolygonLine") shape = new ZRPolygonLine(ParseLineStringWkt(row[10]), dose);
        else if (type == "Circle") shape = new ZRCircle(center, r1, dose);
        else if (type == "Ellipse") shape = new ZREllipse(center, r1, r2, a1, dose);
        else if (type == "Ring") shape = new ZRRing(center, r1, r2, dose);
        else if (type == "RingArc") shape = new ZRRingArc(center, r1, r2, a1, a2, dose);
        else if (type == "Sector") shape = new ZRSector(center, r1, a1, a2, dose);
    } catch (const std::exception& e) {
        ZRLOG(2, "ParseShapeRow: row " + row[0] + " has unreadable geometry, skipped: " + e.what());
        return nullptr;
    }
    if (!shape) {
        ZRLOG(2, "ParseShapeRow: row " + row[0] + " has unknown type '" + type + "', skipped");
        return nullptr;
    }
    shape->SetId(id);
    shape->SetExtra(row[9]);
    shape->SetBounds(box[0], box[1], box[2], box[3]);
    return shape;
}

// Deletes the shapes of the page, so pointers that First and Next gave out end here: at the next
// page, at a walk with another filter, at SetRegion and at RestoreMemoryDb.
void ZRDBLib::ClearPageCache() {
    for (auto& [id, shape] : pageCache)
        if (shape && shape->GetType() >= 0 && shape->GetType() <= 7) delete shape;
    pageCache.clear();
}

// Sub-field numbers may be negative although they arrive unsigned: 18446744073709551615 is turned
// back into -1, the value in the table. The text starts with " and" because it goes behind another
// condition.
std::string ZRDBLib::SubFieldFilter(uint64_t xNum, uint64_t yNum) {
    return " and xNum = " + std::to_string(static_cast<int64_t>(xNum)) +
           " and yNum = " + std::to_string(static_cast<int64_t>(yNum));
}

// Loads the next page of shapes after afterId. Rows that do not describe a shape are skipped,
// and further pages are read until a shape is found or the table ends, so a page of bad rows
// never ends a walk early.
int32_t ZRDBLib::LoadPage(int64_t afterId, const std::string& filter, const std::vector<int64_t>* ids) {
    // The old page is freed even if the new one cannot be read. The filter is remembered with the
    // page, and First and Next compare it to see whether the page belongs to their walk.
    ClearPageCache();
    cacheFilter = filter;
    for (;;) {
        std::string where = " where id > " + std::to_string(afterId) + filter;
        if (ids) {
            // The next page of the sub field's ids (the numbers' condition stays: it is what the
            // rows were found by).
            auto it = std::upper_bound(ids->begin(), ids->end(), afterId);
            // `ids` has to be in rising order, as ReadSubFieldRows delivers it, for this search to
            // find the first id behind afterId. With a page size of 2, the ids 5, 9, 12 and
            // afterId 5 the list becomes "9,12".
            if (it == ids->end()) return 0;
            std::string list;
            for (int n = 0; it != ids->end() && n < pageSize; ++it, ++n) list += (n ? "," : "") + std::to_string(*it);
            where = " where id IN (" + list + ")" + filter;
        }
        ZRRowList rows;
        int32_t rc = QueryRows(std::string(kPageColumns) + QuoteIdent(tableName) + where + " ORDER BY id LIMIT " +
                                   std::to_string(pageSize) + ";",
                               15, rows);
        if (rc != 0) {
            ZRLOG(3, "LoadPage failed on " + tableName + " code " + std::to_string(rc));
            readError = rc;
            return rc;
        }
        // Without ids an empty result is the end of the table. With ids the rows of one page can
        // be missing while later ones are there, so that case is settled below.
        if (rows.empty() && !ids) return 0;
        for (const ZRRow& row : rows) {
            int64_t id = 0;
            // Counts skipped rows too, so that the next page starts behind them and does not read
            // them again.
            if (ParseInt64(row[0], id)) scanPos = std::max(scanPos, id);
            ZRShapeInterface* shape = ParseShapeRow(row);
            if (!shape) continue;
            if (!pageCache.emplace(shape->GetId(), shape).second) delete shape;
        }
        if (!pageCache.empty()) return 0;
        if (ids) {
            // A page of rows that describe no shape: on past it.
            auto last = std::upper_bound(ids->begin(), ids->end(), afterId);
            const size_t left = static_cast<size_t>(ids->end() - last);
            if (left <= static_cast<size_t>(pageSize)) return 0;
            // The last id of the page just tried. With a page size of 2 and the ids 5, 9, 12 after
            // -1, the page was 5 and 9, and the next search starts behind 9.
            afterId = *(last + pageSize - 1);
            scanPos = std::max(scanPos, afterId);
            continue;
        }
        // A page that is not full was the table's last; a full one without a single shape sends
        // the loop on behind the highest id read.
        if (static_cast<int32_t>(rows.size()) < pageSize) return 0;
        afterId = scanPos;
    }
}

// Starts a walk, or gives the first shape of the page in hand when that page has the same filter,
// without a query. At the end it returns the shared ZRInvalid instance and not null, so callers
// have to test the shape's kind. The shape stays the cache's property.
ZRShapeInterface* ZRDBLib::First(const std::string& filter, const std::vector<int64_t>* ids) {
    if (!pageCache.empty() && cacheFilter != filter) {
        // The page in hand belongs to another walk (all rows, or another sub field).
        ClearPageCache();
        cursor = -1;
    }
    if (pageCache.empty()) {
        scanPos = cursor;
        readError = 0;
        LoadPage(cursor, filter, ids);
        if (pageCache.empty()) return ZRInvalid::Instance();
    }
    cursor = pageCache.begin()->first;
    return pageCache.begin()->second;
}

ZRShapeInterface* ZRDBLib::Next(const std::string& filter, const std::vector<int64_t>* ids) {
    auto it = pageCache.find(cursor);
    // The next shape comes from the page as long as there is one; the page is ordered by id, so
    // the map's next entry is the table's next shape.
    if (cacheFilter == filter && it != pageCache.end() && std::next(it) != pageCache.end()) {
        ++it;
        cursor = it->first;
        return it->second;
    }
    // scanPos can be ahead of the cursor when the page ended in skipped rows: of the ids 1, 2, 3
    // with 3 unreadable, the cursor stops at 2 and scanPos at 3, and the next page starts behind
    // 3.
    if (LoadPage(std::max(cursor, scanPos), filter, ids) == 0 && !pageCache.empty()) {
        cursor = pageCache.begin()->first;
        return pageCache.begin()->second;
    }
    // The end and a failed read both come here and set the walk back to the table's start;
    // readError tells them apart until First reads again.
    cursor = -1;
    scanPos = -1;
    return ZRInvalid::Instance();
}

// SQLite raises this number with each change of the schema. Together with the connection's count
// of changed rows it tells whether something read before still holds. The statement is kept
// because such a check precedes each use of the kept data, and it is reset so that it holds no
// read open.
bool ZRDBLib::SchemaVersion(int64_t& version) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    if (!schemaVersionStmt && sqlite3_prepare_v2(db, "PRAGMA schema_version;", -1, &schemaVersionStmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(schemaVersionStmt);
        schemaVersionStmt = nullptr;
        return false;
    }
    const bool ok = sqlite3_step(schemaVersionStmt) == SQLITE_ROW;
    if (ok) version = sqlite3_column_int64(schemaVersionStmt, 0);
    sqlite3_reset(schemaVersionStmt);
    return ok;
}

// Keeps the row ids of each sub field, in rising order, until the connection changes a row or the
// schema. Writes to other tables count too and merely cost another reading. Null when the table
// has no number columns or holds numbers that are not integers; callers then put the question to
// SQL. The pointer is good until the next reading.
const ZRDBLib::SubFieldRows* ZRDBLib::ReadSubFieldRows() {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    int64_t version = -1;
    if (!SchemaVersion(version)) return nullptr;
    const int64_t changes = sqlite3_total_changes64(db);
    SubFieldRows& r = subFieldRows;
    if (r.changes != changes || r.schema != version) {
        r.ids.clear();
        r.whole = false;
        // Stays at -1 on the failing ways out, so a failed reading is not taken for a valid one
        // and the next call tries again.
        r.changes = r.schema = -1;
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT id, xNum, yNum FROM " + QuoteIdent(tableName) +
                                " WHERE xNum IS NOT NULL AND yNum IS NOT NULL ORDER BY id;";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        bool whole = true;
        int rc;
        while (whole && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // One value of another type ends the reading: the map's keys are integers, and a
            // converted key could differ from what the SQL condition finds.
            whole = sqlite3_column_type(stmt, 1) == SQLITE_INTEGER && sqlite3_column_type(stmt, 2) == SQLITE_INTEGER;
            r.ids[{sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2)}].push_back(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_finalize(stmt);
        if (!whole || rc != SQLITE_DONE) {
            r.ids.clear();
            return nullptr;
        }
        r.whole = true;
        r.changes = changes;
        r.schema = version;
    }
    return r.whole ? &r : nullptr;
}

// Null and an empty list mean different things: null says that the ids are not known and the
// caller has to search by condition, an empty list that the sub field has no rows. `none` is
// static so that its address outlives the call.
const std::vector<int64_t>* ZRDBLib::SubFieldIds(uint64_t xNum, uint64_t yNum) {
    static const std::vector<int64_t> none;
    const SubFieldRows* rows = ReadSubFieldRows();
    if (!rows) return nullptr;
    auto it = rows->ids.find({static_cast<int64_t>(xNum), static_cast<int64_t>(yNum)});
    return it == rows->ids.end() ? &none : &it->second;
}

namespace {

// The shapes of the rows with ids in [first, last] of a table whose rows, in sub fields, are
// polygons with a plain blob of whole-number corners (the cut's pieces), read by one statement
// column by column and appended to shapes: the shapes the row texts would give (ParseShapeRow
// with the blob's ring and box), without making a text of each of the row's values. False when
// a row is anything else or the statement fails: the caller then reads the rows as texts.
bool ReadPlainPolygons(sqlite3_stmt* stmt, int64_t first, int64_t last,
                       std::vector<std::unique_ptr<ZRShapeInterface>>& shapes) {
    // The statement is used for one run of ids after another, and new limits can be bound only
    // after a reset. On false the shapes of the rows before stay in `shapes`, and the caller
    // clears them.
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, first);
    sqlite3_bind_int64(stmt, 2, last);
    auto text = [&](int column) {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
                 : std::string();
    };
    ZRPath64 outer;
    int64_t box[4];
    bool haveReal = false;  // a real dose has been read: lastReal, and lastDose read from its text
    double lastReal = 0.0, lastDose = 0.0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* type = sqlite3_column_text(stmt, 1);
        if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER || !type ||
            std::strcmp(reinterpret_cast<const char*>(type), "Polygon") != 0 ||
            sqlite3_column_type(stmt, 4) != SQLITE_BLOB)
            return false;
        // A dose of any other kind than a whole number is read from its text, as the texts' reader does.
        double dose = 0.0;
        const int doseType = sqlite3_column_type(stmt, 2);
        if (doseType == SQLITE_INTEGER) {
            dose = static_cast<double>(sqlite3_column_int64(stmt, 2));
        } else if (doseType == SQLITE_FLOAT && haveReal && sqlite3_column_double(stmt, 2) == lastReal &&
                   std::signbit(sqlite3_column_double(stmt, 2)) == std::signbit(lastReal)) {
            // The pieces of a sub field share a few doses: the text SQLite makes of a real (15
            // significant digits) and its reading are the same as the last row's.
            dose = lastDose;
        } else if (doseType != SQLITE_NULL) {
            // The number is read before the text, because asking SQLite for a column's text may
            // convert the value it holds. The type was taken beforehand for the same reason.
            const double real = doseType == SQLITE_FLOAT ? sqlite3_column_double(stmt, 2) : 0.0;
            const std::string doseText = text(2);
            if (!doseText.empty() && !ParseDouble(doseText, dose)) return false;
            if (doseType == SQLITE_FLOAT && !doseText.empty()) {
                haveReal = true;
                lastReal = real;
                lastDose = dose;
            }
        }
        // Read where SQLite holds it, the ring made once and kept by the shape.
        const void* bytes = sqlite3_column_blob(stmt, 4);
        if (!bytes ||
            !ReadBlobWholePolygon(std::string_view(static_cast<const char*>(bytes),
                                                   static_cast<size_t>(sqlite3_column_bytes(stmt, 4))),
                                  outer, box))
            return false;
        // Moving `outer` gives the ring to the shape without a copy; the next row's reading fills
        // the emptied path again.
        auto shape = std::make_unique<ZRPolygon>(std::move(outer), dose);
        shape->SetId(sqlite3_column_int64(stmt, 0));
        shape->SetExtra(text(3));
        shape->SetBounds(box[0], box[1], box[2], box[3]);
        shapes.push_back(std::move(shape));
    }
    return rc == SQLITE_DONE;
}

}  // namespace

// Reads one sub field into s.cell and sets up the walk that NextShapeInSubField goes on with. The
// shapes of the sub field read before are deleted here, so pointers to them end. A cell without
// rows gives true and an empty list; false means that a row was no plain polygon or a statement
// failed. The caller holds the statement lock.
bool ZRDBLib::ReadPlainSubField(const SubFieldRows& rows, std::pair<int64_t, int64_t> cell) {
    SubFieldShapes& s = subFieldShapes;
    s.cell.clear();
    auto found = rows.ids.find(cell);
    if (found != rows.ids.end()) {
        const std::vector<int64_t>& ids = found->second;
        if (!plainSubFieldStmt) {
            const std::string sql = "SELECT id, type, dose, extra, geometry FROM " + QuoteIdent(tableName) +
                                    " WHERE id BETWEEN ?1 AND ?2 ORDER BY id;";
            if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &plainSubFieldStmt, nullptr) !=
                SQLITE_OK) {
                sqlite3_finalize(plainSubFieldStmt);
                plainSubFieldStmt = nullptr;
                return false;
            }
        }
        sqlite3_stmt* stmt = plainSubFieldStmt;
        s.cell.reserve(ids.size());
        bool plain = true;
        // The cut writes a sub field's pieces one after another: its ids come in a few runs of
        // consecutive numbers, every row of a run one of the sub field's.
        for (size_t k = std::upper_bound(ids.begin(), ids.end(), int64_t{-1}) - ids.begin(); plain && k < ids.size();) {
            // The ids 7, 8, 9, 20, 21 make two runs, 7 to 9 and 20 to 21, and so two queries by id
            // range. Between neighbouring numbers there is no room for a row of another sub field,
            // so the query needs no condition on xNum and yNum.
            size_t end = k + 1;
            while (end < ids.size() && ids[end] == ids[end - 1] + 1) ++end;
            plain = ReadPlainPolygons(stmt, ids[k], ids[end - 1], s.cell);
            k = end;
        }
        sqlite3_reset(stmt);
        if (!plain) {
            s.cell.clear();
            return false;
        }
    }
    // The walk carries the change count it was read at, by which the next call sees whether the
    // shapes still hold. `next` is 1 because the caller returns the first shape itself.
    s.walk = &s.cell;
    s.walkCell = cell;
    s.walkChanges = rows.changes;
    s.next = 1;
    return true;
}

ZRShapeInterface* ZRDBLib::FirstShape() { return First(""); }
ZRShapeInterface* ZRDBLib::NextShape() { return Next(""); }
// Reads the shapes of all sub fields at once and keeps them until the table or the schema changes.
// Null when the ids are not known, when there are more than kShapesKept rows, or when a query or a
// sub-field number cannot be read; FirstShapeInSubField then walks page by page.
const ZRDBLib::SubFieldShapes* ZRDBLib::ReadSubFieldShapes() {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    const SubFieldRows* rows = ReadSubFieldRows();
    if (!rows) return nullptr;
    SubFieldShapes& s = subFieldShapes;
    if (s.changes == rows->changes && s.schema == rows->schema) return &s;
    s.cells.clear();
    // `walk` may point into the map that was just cleared. The stamps are set back too, so that a
    // return halfway does not leave a half-filled map that counts as good.
    s.walk = nullptr;
    s.changes = s.schema = -1;
    size_t count = 0;
    for (const auto& [cell, ids] : rows->ids) count += ids.size();
    if (count > kShapesKept) return nullptr;
    // The rows the walks by ids read, in one query: those of a sub field with an id above -1.
    // The cut's pieces, plain polygons with whole-number corners, come as their blobs, read
    // here to the numbers their text and their envelope's would give; the other rows come with
    // those texts. Should a blob not be such a polygon after all, every row is read again as text.
    const std::string where = QuoteIdent(tableName) + " where id > -1 and xNum is not null and yNum is not null ORDER BY id;";
    // Points and lines are not in the list, for ParseShapeRow needs their text. The curved kinds
    // are, since all they take from the geometry is the box.
    const std::string fast = "(" + PlainPolygonBlobSql("geometry") +
                             " AND type IN ('Polygon', 'Circle', 'Ellipse', 'Ring', 'RingArc', 'Sector'))";
    auto unlessFast = [&](const std::string& value) { return "CASE WHEN " + fast + " THEN NULL ELSE " + value + " END"; };
    // The first fifteen columns stand as in kPageColumns, so ParseShapeRow takes the row as it is;
    // behind them come xNum at 15, yNum at 16 and the blob at 17, eighteen in all. For a fast row
    // the CASE spares SpatiaLite the text and the four envelopes.
    const std::string blobQuery =
        "SELECT id, type, dose, centerX, centerY, radius1, radius2, angle1, angle2, extra, " + unlessFast("ST_AsText(geometry)") +
        ", " + unlessFast("ST_MinX(ST_Envelope(geometry))") + ", " + unlessFast("ST_MinY(ST_Envelope(geometry))") + ", " +
        unlessFast("ST_MaxX(ST_Envelope(geometry))") + ", " + unlessFast("ST_MaxY(ST_Envelope(geometry))") +
        ", xNum, yNum, CASE WHEN " + fast + " THEN geometry END FROM " + where;
    const std::string textQuery =
        std::string(kPageColumns).replace(std::string(kPageColumns).rfind(" FROM "), 6, ", xNum, yNum, NULL FROM ") + where;
    // The second query runs only if a blob of the first turned out not to be a plain polygon. In
    // its rows column 17 is null, so each of them goes the way of the texts.
    for (const std::string* query : {&blobQuery, &textQuery}) {
        ZRRowList read;
        if (QueryRows(*query, 18, read) != 0) return nullptr;
        bool whole = true;
        for (const ZRRow& row : read) {
            int64_t x = 0, y = 0;
            if (!ParseInt64(row[15], x) || !ParseInt64(row[16], y)) {
                s.cells.clear();
                return nullptr;
            }
            ZRPath64 outer;
            int64_t box[4];
            if (!row[17].empty() && !ReadBlobWholePolygon(row[17], outer, box)) {
                whole = false;
                break;
            }
            if (ZRShapeInterface* shape = row[17].empty() ? ParseShapeRow(row) : ParseShapeRow(row, &outer, box))
                s.cells[{x, y}].emplace_back(shape);
        }
        if (whole) break;
        // Drops the shapes gathered so far, which the text query would otherwise add a second
        // time.
        s.cells.clear();
    }
    s.changes = rows->changes;
    s.schema = rows->schema;
    return &s;
}

// Starts a walk in one of three ways: the sub field's plain polygons alone, else the shapes of the
// whole table read once, else page by page through First. In the first two the shapes belong to
// subFieldShapes and last until it is filled anew, so the caller must not delete them. An empty
// sub field gives the ZRInvalid instance.
ZRShapeInterface* ZRDBLib::FirstShapeInSubField(uint64_t xNum, uint64_t yNum) {
    std::lock_guard<std::recursive_mutex> lock(StatementLock());
    SubFieldShapes& s = subFieldShapes;
    const std::pair<int64_t, int64_t> cell{static_cast<int64_t>(xNum), static_cast<int64_t>(yNum)};
    // A table of plain polygons (a cut's result) is read one sub field at a time; any other is
    // read whole, once, as texts.
    if (const SubFieldRows* rows = ReadSubFieldRows();
        rows && (s.notPlainChanges != rows->changes || s.notPlainSchema != rows->schema)) {
        if (ReadPlainSubField(*rows, cell)) return s.cell.empty() ? ZRInvalid::Instance() : s.cell.front().get();
        // Remembers that this state of the table is not all plain polygons, so that the following
        // sub fields go straight to the whole reading instead of failing at the same attempt
        // first.
        s.notPlainChanges = rows->changes;
        s.notPlainSchema = rows->schema;
    }
    s.walk = nullptr;
    s.cell.clear();
    if (const SubFieldShapes* kept = ReadSubFieldShapes()) {
        s.walkCell = cell;
        s.walkChanges = kept->changes;
        auto it = kept->cells.find(s.walkCell);
        // A null walk together with a valid change count stands for a sub field known to be empty,
        // and NextShapeInSubField then ends the walk without a query.
        s.walk = it == kept->cells.end() ? nullptr : &it->second;
        s.next = 1;
        return s.walk && !s.walk->empty() ? s.walk->front().get() : ZRInvalid::Instance();
    }
    return First(SubFieldFilter(xNum, yNum), SubFieldIds(xNum, yNum));
}
ZRShapeInterface* ZRDBLib::NextShapeInSubField(uint64_t xNum, uint64_t yNum) {
    SubFieldShapes& s = subFieldShapes;
    const std::pair<int64_t, int64_t> cell{static_cast<int64_t>(xNum), static_cast<int64_t>(yNum)};
    // The kept shapes serve only for the cell that FirstShapeInSubField was last called with and
    // while the connection has changed no row since; otherwise the walk by pages answers. Calls
    // for two sub fields therefore cannot be mixed.
    if (s.walkChanges >= 0 && s.walkCell == cell && s.walkChanges == sqlite3_total_changes64(db)) {
        if (!s.walk || s.next >= s.walk->size()) return ZRInvalid::Instance();
        return (*s.walk)[s.next++].get();
    }
    return Next(SubFieldFilter(xNum, yNum), SubFieldIds(xNum, yNum));
}

int64_t ZRDBLib::CountShapesInSubField(uint64_t xNum, uint64_t yNum) {
    // Counts what the walks would read, rows with an id above -1: the ids -1, 4, 7 give 2. A row
    // that a walk skips as unreadable is still counted here.
    if (const std::vector<int64_t>* ids = SubFieldIds(xNum, yNum))
        return static_cast<int64_t>(ids->end() - std::upper_bound(ids->begin(), ids->end(), int64_t{-1}));
    std::string out;
    if (QueryScalar("SELECT COUNT(*) FROM " + QuoteIdent(tableName) + " where id > -1" + SubFieldFilter(xNum, yNum) + ";",
                    out) != 0)
        return 0;
    return LeadingInt(out);
}

// The result goes by row: the key is yNum and the list holds the xNum values found in it. The
// cells (0, 0), (1, 0) and (0, 2) give 0 and 1 under key 0, and 0 under key 2. A negative yNum
// appears as its unsigned counterpart.
ZRSubFieldMap ZRDBLib::ListSubFields() {
    ZRSubFieldMap map;
    // Rows without numbers belong to no sub field: they must not appear as (0, 0).
    if (const SubFieldRows* known = ReadSubFieldRows()) {
        for (const auto& [cell, ids] : known->ids) map[static_cast<uint64_t>(cell.second)].push_back(cell.first);
        return map;
    }
    ZRRowList rows;
    if (QueryRows("SELECT xNum, yNum FROM " + QuoteIdent(tableName) +
                      " where xNum is not null and yNum is not null group by xNum, yNum order by xNum, yNum;",
                  2, rows) != 0)
        return map;
    for (const ZRRow& row : rows) {
        int64_t x = 0, y = 0;
        if (!ParseInt64(row[0], x) || !ParseInt64(row[1], y)) {
            ZRLOG(2, "ListSubFields: non-numeric sub-field numbers '" + row[0] + "', '" + row[1] + "' skipped");
            continue;
        }
        map[static_cast<uint64_t>(y)].push_back(x);
    }
    return map;
}

// Starts from the main field of the options and replaces it by the box around the rows of `from`.
// Example: origin 100 and size 50 give 100 to 150 when there is nothing to read. `from` goes into
// the SQL as it stands, so callers pass a quoted name.
void ZRDBLib::ReadExtent(const std::string& from, const ZRGeomSegConvertOptions& o, ZRExtent& out) {
    out.minX = o.mainFieldOriginX;
    out.minY = o.mainFieldOriginY;
    out.maxX = o.mainFieldOriginX + o.mainFieldSizeX;
    out.maxY = o.mainFieldOriginY + o.mainFieldSizeY;
    ZRRowList rows;
    // The box each geometry blob carries in its header, read without parsing the geometry.
    if (QueryRows("SELECT MIN(MbrMinX(geometry)), MIN(MbrMinY(geometry)), MAX(MbrMaxX(geometry)), MAX(MbrMaxY(geometry)) "
                  "FROM " + from + ";",
                  4, rows) != 0 || rows.size() != 1)
        return;
    int64_t* fields[4] = {&out.minX, &out.minY, &out.maxX, &out.maxY};
    for (int i = 0; i < 4; ++i) {
        double v;
        // Over an empty table the query still gives one row, with four nulls. The first of them
        // returns here, so `out` keeps the whole main field and not a mixture of both.
        if (!ParseDouble(rows[0][static_cast<size_t>(i)], v)) return;
        *fields[i] = TruncToInt64(v);
    }
}

void ZRDBLib::GetExtent(ZRExtent& out) { ReadExtent(QuoteIdent(tableName), DefaultContext().options, out); }

void ZRDBLib::GetSubFieldExtent(const std::string& name, ZRExtent& out) { GetSubFieldExtent(name, out, DefaultContext()); }

// The name is made clean before the prefix is put in front, the same way the companion tables get
// their names. If the table is not there, the query fails and the main field of ctx is the answer.
void ZRDBLib::GetSubFieldExtent(const std::string& name, ZRExtent& out, const ZRConvertContext& ctx) {
    ReadExtent(QuoteIdent("subfieldshapes_" + SanitizeName(name)), ctx.options, out);
}

// Counts every row of the table, those with a negative id or without sub-field numbers included,
// unlike CountShapesInSubField. On an error `count` keeps its old value.
int32_t ZRDBLib::CountRows(int64_t& count) {
    std::string out;
    int32_t rc = QueryScalar("select count(*)  FROM " + QuoteIdent(tableName) + ";", out);
    if (rc == 0) count = LeadingInt(out);
    return rc;
}

void ZRDBLib::SetRegion(const WorldRect& rect) {
    // Frees the shapes that a running walk gave out, so their pointers must not be used after this
    // call.
    ClearPageCache();
    region = rect;
}

// Concerns the transaction marked by `transaction` alone. The one a bulk add opens has its own
// mark in `bulk` and is committed by EndBulkAddLocked.
void ZRDBLib::CommitPending() {
    if (!transaction) return;
    Exec("COMMIT;");
    transaction = false;
}
