#pragma once
// The layer database: one object per shape set, bound to one database file (shared in memory,
// ZRDBMemory) and one table. Holds shape storage, paged reading, the SQL of every conversion
// step and the storage metrics. Table names are sanitised to [A-Za-z0-9_] and quoted.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../GeomSegCommon.h"
#include "../ZRGeomSegConvertOptions.h"
#include "../ZRShapes.h"
#include "ZRDBMemory.h"
#include "ZRDBUtils.h"

struct ZRExtent {
    int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
};
// The segmentation tool's name for the same rectangle.
using WorldRect = ZRExtent;

// For every yNum holding shapes, the ascending xNum values.
using ZRSubFieldMap = std::map<uint64_t, std::vector<int64_t>>;

// Result codes of the conversion steps (see the step operations below).
enum : int32_t {
    ZRErrIntersections = 16,
    ZRErrOrgTable = 17,
    ZRErrIndependent = 18,
    ZRErrMergeGroups = 19,
    ZRErrMergedShapes = 20,
    ZRErrSmallCircleColumn = 21,
    ZRErrMarkSmallCircle = 23,
    ZRErrMainFieldTable = 24,
    ZRErrGroupIdColumn = 25,
    ZRErrSubFieldTable = 26,
    ZRErrReverseTable = 27,
    ZRErrMainFieldInsert = 28,
    ZRErrUnhandledGeometry = 29,
    ZRErrSubFieldInsert = 30,
    ZRErrCutInsert = 31,
    ZRErrUpdateDose = 32,
    ZRErrSubFieldNumbers = 33,
};

// What one conversion carries to its steps: its own option record and observer, so that
// conversions of several main fields on one source set never see each other's.
struct ZRConvertContext {
    ZRGeomSegConvertOptions options;
    ProgressCallback* progress = nullptr;
    // Counts of what the cutting steps dropped (slivers under a cut step, empty pieces).
    uint64_t droppedPieces = 0;
    double droppedArea = 0.0;
};

// A value bound to a statement parameter.
struct ZRSqlValue {
    enum Kind { Null, Int, Real, Text, Blob } kind = Null;
    int64_t i = 0;
    double d = 0;
    std::string s;
    static ZRSqlValue Of(int64_t v) { ZRSqlValue x; x.kind = Int; x.i = v; return x; }
    static ZRSqlValue Of(double v) { ZRSqlValue x; x.kind = Real; x.d = v; return x; }
    static ZRSqlValue Of(const std::string& v) { ZRSqlValue x; x.kind = Text; x.s = v; return x; }
    static ZRSqlValue OfBlob(const std::string& v) { ZRSqlValue x; x.kind = Blob; x.s = v; return x; }
    // NULL for an empty text, else the text (or the number it reads as, for number columns).
    static ZRSqlValue TextOrNull(const std::string& v) { return v.empty() ? ZRSqlValue{} : Of(v); }
};
// Binds the values to parameters 1..n. SQLite result code of the first failing bind.
int BindValues(sqlite3_stmt* stmt, const std::vector<ZRSqlValue>& params);

struct PolygonInsertTiming {
    int64_t prepareMs = 0, bindMs = 0, stepMs = 0, finalizeMs = 0, wkbEncodeMs = 0;
    int64_t prepareUs = 0, bindUs = 0, stepUs = 0, finalizeUs = 0, wkbEncodeUs = 0;
    bool prepared = false, reused = false;
};

// WKB of a POLYGON or MULTIPOLYGON text (little-endian, no SRID); false when it does not parse.
bool WktToWkb(const std::string& text, std::string& out);
// ZRGEOMSEG_DB_INSERT_POLYGON_DIRECT_WKB: off for "0", "false", "off", "no" (any case).
bool DirectWkbEnabled();
// Outline text of a curved kind rebuilt from a row's texts; empty for other kinds.
std::string CurvedShapeOutlineText(const std::string& type, const std::string& centerX, const std::string& centerY,
                                   const std::string& radius1, const std::string& radius2, const std::string& angle1,
                                   const std::string& angle2);
// Closed rectangle polygon of an extent (counter-clockwise from the lower left, reaching the
// maximum edges), and its GeomFromText form without SRID.
std::string RectToPolygonText(const ZRExtent& rect);
std::string RectToGeomText(const ZRExtent& rect);

class ZRDBLib {
public:
    // Opens dbName's in-memory copy (file "db/<dbName>.db" beside the program) and creates the
    // shape table when missing. Throws int when the copy cannot be made.
    ZRDBLib(const std::string& dbName, const std::string& tableName);
    // Database and table of the same name (the segmentation tool's form).
    explicit ZRDBLib(const std::string& name) : ZRDBLib(name, name) {}
    // The table of a private database (ZRDBMemory::Unbound), which must outlive the object;
    // name stands for the database in log lines. Creates the shape table when missing, a plain
    // one: the shape columns with the geometry as a blob, no spatial index, no triggers.
    ZRDBLib(ZRDBMemory& unbound, const std::string& name, const std::string& tableName);
    ~ZRDBLib();
    ZRDBLib(const ZRDBLib&) = delete;
    ZRDBLib& operator=(const ZRDBLib&) = delete;

    static std::string MakeDbPath(const std::string& dir, const std::string& file) { return MakeProgramPath(dir, file); }

    // Drops the table and its nine companion tables and creates an empty shape table.
    // 0 on success, 36 when a drop failed, else the create's code.
    int32_t ResetTables();
    int32_t ResetTablesOf(const std::string& name);
    // Drops the table and its nine companion tables, making none: 0, or 36 when a drop failed.
    int32_t DropTablesOf(const std::string& name);
    // Writes the shared in-memory database to its file; false when that failed (old file kept).
    // A private database has no file: true, nothing written.
    bool SaveMemoryDb();
    bool ReloadMemoryDb() { return SaveMemoryDb(); }
    // Puts the shared in-memory database back to what its file holds (after a save that failed,
    // so that no holder of the copy sees what the file does not); false when that failed.
    bool RestoreMemoryDb();
    // Converters running side by side may set these at the same time; the steps read their own
    // context, and these copies are kept for the single-argument calls and GetExtent.
    void SetProgressCallback(ProgressCallback* callback) {
        std::lock_guard<std::mutex> lock(optionsMutex);
        progressCallback = callback;
    }
    void SetOptions(const ZRGeomSegConvertOptions& o) {
        std::lock_guard<std::mutex> lock(optionsMutex);
        options = o;
    }
    ZRConvertContext DefaultContext() const {
        std::lock_guard<std::mutex> lock(optionsMutex);
        return ZRConvertContext{options, progressCallback};
    }

    // Inserts: 0, or 15 when the row is not written; the new row id goes to rowId (and the shape).
    int32_t InsertPoint(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t InsertPolygonLine(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t InsertPolygon(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t InsertCircle(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t InsertEllipse(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t InsertRing(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t InsertRingArc(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t InsertSector(ZRShapeInterface* shape, uint64_t& rowId);
    int32_t InsertPolygonDirect(const std::string& polygonText, double dose, const std::string& extra, uint64_t& rowId);
    // The same row for a closed vertex list, its geometry written as SpatiaLite's blob straight
    // from the vertices (the blob GeomFromWKB makes of their well-known binary).
    int32_t InsertPolygonBlob(const ZRPath64& vertices, double dose, const std::string& extra, uint64_t& rowId);

    // Adding many shapes: BeginBulkAdd sets the shape table's SpatiaLite triggers aside (the
    // geometry check, the change times and the spatial index, which cost three quarters of an
    // add), EndBulkAdd writes the spatial index of the rows added meanwhile (the boxes
    // RTreeAlign gives them; packed in one go when the index was empty), stamps the table's last
    // insert time and puts the triggers back. The rows are those single adds write; the library
    // writes only geometries the check accepts (SRID 3857, two dimensions). Until EndBulkAdd the
    // index does not hold the new rows, so reads and conversions wait for it; SaveMemoryDb ends
    // it first, a reset of the table ends it. The rows go into one transaction, which EndBulkAdd
    // commits (unless the caller had one open: they go into the caller's), so no other statement
    // on the connection may begin a transaction meanwhile. BeginBulkAdd does nothing (0) on a
    // table with triggers of its own. 0 or a code (ZRErrBulkAdd).
    int32_t BeginBulkAdd();
    int32_t EndBulkAdd();
    bool InBulkAdd();
    void UnionPolygonsBySql(const ZRPath64& vertices, ZRTextList& texts);
    void MultipolygonToPolygons(const std::string& text, ZRTextList& texts);
    int32_t CountGeometries(const std::string& text);
    // The tool's name: the polygon texts of a vertex list.
    ZRTextList SplitPolygonWkt(const ZRPath64& vertices);
    static std::string PointsToPolygonWkt(const ZRPath64& vertices);

    // Reading. Returned shapes belong to the page cache; ZRInvalid ends a walk.
    // The query of the source rows in id order (id, type, dose, centre, radii, angles, extra,
    // geometry text, geometry blob); the text is left empty (NULL) for a plain polygon, which is
    // read from the blob. filter (" AND ...", with its bound values) narrows the rows.
    std::string SourceRowsQuery(const std::string& filter = {}) const;
    // "id IN (...)": the rows whose spatial-index box meets [x0, x1] x [y0, y1], the box's numbers
    // appended to params and named by their positions there; empty when the table has no enabled
    // spatial index. Index boxes are rounded outward, so no row that meets the box is left out.
    std::string IndexBoxFilter(int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::vector<ZRSqlValue>& params);
    // Whether the sanitised table's spatial index is there and enabled on the connection, as
    // IndexBoxFilter tests it (false when the test cannot be made).
    static bool SpatialIndexEnabled(sqlite3* db, const std::string& table);
    // " AND (...)": the source rows that can meet the field, those whose index box meets it and
    // the curved shapes whose largest radius around the centre reaches it, the numbers appended
    // to params; empty (every row) when the table has no enabled spatial index.
    std::string FieldSourceFilter(const ZRExtent& field, std::vector<ZRSqlValue>& params);
    // For a caller whose writes on the connection since the last FieldSourceFilter left this
    // table alone (a cut putting its results in place): the reach of the curved shapes and
    // whether the table's spatial index is there and enabled, read then, are kept instead of
    // being read again at the next call.
    void KeepCurvedReach();
    // Calls each with the box of every shape of the table as far as it reaches (a curved
    // shape's centre and its larger radius, any other its geometry's box), in row order, until
    // it returns false; false when the table could not be read to its end.
    bool ForEachShapeBox(const std::function<bool(double minX, double minY, double maxX, double maxY)>& each);
    ZRShapeInterface* FirstShape();
    ZRShapeInterface* NextShape();
    ZRShapeInterface* FirstShapeInSubField(uint64_t xNum, uint64_t yNum);
    ZRShapeInterface* NextShapeInSubField(uint64_t xNum, uint64_t yNum);
    int64_t CountShapesInSubField(uint64_t xNum, uint64_t yNum);
    ZRSubFieldMap ListSubFields();
    void GetExtent(ZRExtent& out);
    void GetSubFieldExtent(const std::string& name, ZRExtent& out);
    void GetSubFieldExtent(const std::string& name, ZRExtent& out, const ZRConvertContext& ctx);
    // 0 and the row count, or the query's code.
    int32_t CountRows(int64_t& count);
    void SetRegion(const WorldRect& rect);
    // A new shape of a row of 15 texts (id ... envelope), owned by the caller; null for a row
    // that does not describe a shape (logged).
    static ZRShapeInterface* ParseShapeRow(const ZRRow& row);
    // The same with the outer ring of a polygon row and the box (minX, minY, maxX, maxY) given,
    // as ReadBlobWholePolygon reads them: the row's geometry text and box texts are not read.
    static ZRShapeInterface* ParseShapeRow(const ZRRow& row, const ZRPath64* outer, const int64_t* box);

    // Conversion steps on result name T. The forms without a context use DefaultContext().
    int32_t InterSectionWithMainField(const std::string& T);
    int32_t InterSectionWithMainField(const std::string& T, ZRConvertContext& ctx);
    int32_t CreateTableInterSections(const std::string& T);
    int32_t CreateTableInterSections(const std::string& T, ZRConvertContext& ctx);
    int32_t CreateTableIndependent(const std::string& T);
    int32_t CreateTableIndependent(const std::string& T, ZRConvertContext& ctx);
    int32_t CreateTableMergeGroups(const std::string& T);
    int32_t CreateTableMergeGroups(const std::string& T, ZRConvertContext& ctx);
    int32_t CreateTableMergedShapes(const std::string& T);
    int32_t CreateTableMergedShapes(const std::string& T, ZRConvertContext& ctx);
    int32_t UpdateTableIndependent(const std::string& T);
    int32_t UpdateTableIndependent(const std::string& T, ZRConvertContext& ctx);
    int32_t CreateTableMainFieldShapes(const std::string& T);
    int32_t CreateTableMainFieldShapes(const std::string& T, ZRConvertContext& ctx);
    int32_t CreateTableSubFieldShapes(const std::string& T);
    int32_t CreateTableSubFieldShapes(const std::string& T, ZRConvertContext& ctx);
    int32_t CreateTableReverseField(const std::string& T);
    int32_t CreateTableReverseField(const std::string& T, ZRConvertContext& ctx);
    int32_t MergeSmallCircleToSubField(const std::string& T);
    int32_t MergeSmallCircleToSubField(const std::string& T, ZRConvertContext& ctx);
    int32_t ReverseSubFieldShapes(const std::string& T);
    int32_t ReverseSubFieldShapes(const std::string& T, ZRConvertContext& ctx);
    int32_t CreateFinalTable(const std::string& T);
    int32_t TrapezoidalCutting(const std::string& T);
    int32_t TrapezoidalCutting(const std::string& T, ZRConvertContext& ctx);
    int32_t MergeSmallCircleToNewShapes(const std::string& T);
    int32_t MergeSmallCircleToNewShapes(const std::string& T, ZRConvertContext& ctx);
    int32_t UpdateNewShapes(const std::string& T);
    int32_t UpdateNewShapes(const std::string& T, ZRConvertContext& ctx);
    int32_t UpdateSubFiledNum(const std::string& T);
    int32_t UpdateSubFiledNum(const std::string& T, ZRConvertContext& ctx);
    // The pieces of a source geometry inside a main field: the areal part of an areal shape
    // (one piece), the two-point segments of a line, a point; whatever lies only on the field's
    // upper or right border belongs to the neighbouring field and is left out. contained: the
    // field contains the shape. 0, or 17 when the geometry is out of range, unreadable or cannot
    // be repaired or intersected.
    enum class ClipKind { Areal, Line, Point };
    int32_t ClipToRect(const std::string& geometry, ClipKind kind, const ZRExtent& rect, ZRTextList& pieces,
                       bool& contained);
    // The same through SQL only, for a geometry given as text or as one of SpatiaLite's blobs
    // whose coordinates the caller has checked.
    int32_t ClipToRect(const ZRSqlValue& geometry, ClipKind kind, const ZRExtent& rect, ZRTextList& pieces,
                       bool& contained);

    // ---- Operations of the segmentation tool (ZRDBLibTool.cpp) ----
    // The file's user tables in SQLite's order: the library's own, SpatiaLite's, the pipeline's
    // companions, the export tables, virtual tables and their shadow tables are left out.
    // 0, or 12 when the statement cannot be prepared.
    int32_t ListUserTables(ZRTextList& names);
    // The same on any connection to such a file (a plain read-only one reads it as it is on disk).
    static int32_t ListUserTables(sqlite3* db, ZRTextList& names);
    // Region queries on the exclusive rectangle (RegionRingWkt, bound as a parameter); 0 / empty on failure.
    int64_t CountIntersecting(const WorldRect& rect);
    std::set<int64_t> SelectIdsIntersecting(const WorldRect& rect);
    std::set<int64_t> SelectIdsContainedIn(const WorldRect& rect);
    // A new shape of row id, owned by the caller; null when there is none.
    ZRShapeInterface* SelectShapeById(int64_t id);
    // Stores the dose (six decimals) and writes the copy back to its file. False on failure (logged).
    bool UpdateShapeDose(int64_t id, double dose);
    // Deep copy of one of the eight shape kinds (dose, id, extra, bounds and layer included);
    // null for the end marker.
    static ZRShapeInterface* MakePaintShape(const ZRShapeInterface* shape);
    // Outline polygon of an "Ellipse" row; empty for every other type.
    static std::string EllipseOutlineWkt(const std::string& type, const std::string& centerX, const std::string& centerY,
                                         const std::string& radius1, const std::string& radius2,
                                         const std::string& angle1, const std::string& angle2);
    // The dose as the tool stores it: its six-decimal text ("%f") read back.
    static double SixDecimalDose(double dose);
    // Well-known text of the ring (minX minY, maxX-1 minY, maxX-1 maxY-1, minX maxY-1); the
    // queries read it with GeomFromText and no SRID.
    static std::string RegionRingWkt(const WorldRect& rect);
    // ---- end of the tool's operations ----

    // Result tables whose rows step 13 wrote with the dose, extra text and sub-field numbers
    // that steps 15 and 16 give (step 13 added the xNum and yNum columns to the empty table):
    // every row up to lastId. Steps 15 and 16 leave those rows alone; step 16 forgets the table,
    // and so does a reset of its tables.
    void SetFinalRows(const std::string& table, int64_t lastId);
    bool GetFinalRows(const std::string& table, int64_t& lastId) const;
    void ForgetFinalRows(const std::string& table);

    // Runs one statement on the shared connection under the copy's statement lock.
    int Exec(const std::string& sql);
    int32_t QueryScalar(const std::string& sql, std::string& out);
    int32_t QueryRows(const std::string& sql, int n, ZRRowList& rows);
    int32_t QueryColumn(const std::string& sql, ZRTextList& list);
    std::recursive_mutex& StatementLock() { return memory->StatementLock(); }

    const std::string& GetDbName() const { return dbName; }
    const std::string& GetTableName() const { return tableName; }
    const std::string& GetDbPath() const { return dbPath; }
    // The private database the object is on; null for one shared with a file.
    ZRDBMemory* UnboundMemory() const { return dbPath.empty() ? memory : nullptr; }
    sqlite3* GetDb() const { return db; }

    // Rows per page of reading and of the paged steps.
    static constexpr int32_t pageSize = 100;
    // Whether the caller left a transaction open (the library opens none); CommitPending ends it.
    bool InTransaction() const { return transaction; }
    void CommitPending();
    // The code of the query that ended the last walk early, 0 when the walk reached the end of
    // the data. Reset when a walk starts.
    int32_t ReadError() const { return readError; }

private:
    bool transaction = false;
    std::string dbName;
    std::string tableName;  // sanitised
    std::string dbPath;  // empty for a private database
    std::mutex mutex;
    sqlite3* db = nullptr;
    ZRDBMemory* memory = nullptr;
    sqlite3_stmt* insertPolygonTextStmt = nullptr;
    sqlite3_stmt* insertPolygonWkbStmt = nullptr;
    sqlite3_stmt* insertPolygonBlobStmt = nullptr;
    // Guarded by mutex.
    struct BulkAdd {
        bool on = false;
        int64_t after = 0;                  // the largest id when it began
        std::vector<std::string> triggers;  // the statements that make the triggers set aside
        bool index = false, times = false;  // the table has a spatial index, change times
        bool transaction = false;           // BeginBulkAdd began the transaction the rows go into
    } bulk;
    int32_t EndBulkAddLocked();
    uint64_t insertCount = 0;
    std::map<int64_t, ZRShapeInterface*> pageCache;
    int64_t cursor = -1;
    std::string cacheFilter;  // the sub-field condition of the cached page
    int64_t scanPos = -1;  // highest row id read by the last page load (skipped rows included)
    int32_t readError = 0;
    WorldRect region;
    // Converters running side by side may set these at the same time; guarded by optionsMutex.
    ZRGeomSegConvertOptions options;
    ProgressCallback* progressCallback = nullptr;
    mutable std::mutex optionsMutex;

    void Open(const std::string& table);
    int32_t ResetTablesLocked(const std::string& name);
    // The shape table name, when missing: plain on a private database, SpatiaLite's otherwise.
    int32_t CreateOwnShapeTable(const std::string& name);
    int32_t DropTablesLocked(const std::string& name);
    void FinalizeStatements();
    void ClearPageCache();
    // ids: the rows of the walk's sub field (SubFieldIds), read by their ids instead of by filter.
    int32_t LoadPage(int64_t afterId, const std::string& filter, const std::vector<int64_t>* ids = nullptr);
    ZRShapeInterface* First(const std::string& filter, const std::vector<int64_t>* ids = nullptr);
    ZRShapeInterface* Next(const std::string& filter, const std::vector<int64_t>* ids = nullptr);
    // The ids (ascending) of the rows of every sub field, read in one pass over the
    // table and kept while the connection changes no row and no schema; null when a row's
    // numbers are not whole numbers (the queries then find the rows by their numbers).
    struct SubFieldRows {
        std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> ids;  // by (xNum, yNum)
        int64_t changes = -1, schema = -1;
        bool whole = false;
    };
    SubFieldRows subFieldRows;
    // The shapes of every sub field of the table, read in one query when a walk by sub fields
    // finds none read for the table as it is now, and kept while subFieldRows is (a conversion
    // walks every sub field of its result once: one query per sub field, each prepared and
    // parsed, cost more than the rows). Null when the rows are not whole or exceed kShapesKept.
    // A table whose rows are all plain polygons (a cut's result) is read instead one sub field
    // at a time, by the runs of its ids, when the walk starts (cell), so that a conversion
    // holds one sub field's shapes and not its whole field's.
    struct SubFieldShapes {
        std::map<std::pair<int64_t, int64_t>, std::vector<std::unique_ptr<ZRShapeInterface>>> cells;
        int64_t changes = -1, schema = -1;
        std::vector<std::unique_ptr<ZRShapeInterface>> cell;  // the walk's sub field, read alone
        // The table as it was when a row was found not to be a plain polygon.
        int64_t notPlainChanges = -1, notPlainSchema = -1;
        const std::vector<std::unique_ptr<ZRShapeInterface>>* walk = nullptr;  // the walk's sub field
        std::pair<int64_t, int64_t> walkCell{-1, -1};
        int64_t walkChanges = -1;  // the connection's changes when the walk started
        size_t next = 0;
    };
    static constexpr size_t kShapesKept = 1u << 20;
    SubFieldShapes subFieldShapes;
    const SubFieldShapes* ReadSubFieldShapes();
    // The shapes of the sub field into subFieldShapes.cell and the walk started on them; false
    // when a row is not a plain polygon or a query failed.
    bool ReadPlainSubField(const SubFieldRows& rows, std::pair<int64_t, int64_t> cell);
    // ReadPlainSubField's query of a run of ids, prepared on the first sub field read and kept
    // until the statements are finalized (a conversion reads some 10^4 sub fields, each of which
    // prepared and parsed it anew); reset after every read, so that it holds no read open.
    sqlite3_stmt* plainSubFieldStmt = nullptr;
    sqlite3_stmt* schemaVersionStmt = nullptr;
    bool SchemaVersion(int64_t& version);
    const SubFieldRows* ReadSubFieldRows();
    const std::vector<int64_t>* SubFieldIds(uint64_t xNum, uint64_t yNum);
    static std::string SubFieldFilter(uint64_t xNum, uint64_t yNum);
    int32_t InsertTextBuilt(ZRShapeInterface* shape, const char* type, uint64_t& rowId);
    int32_t RunInsert(const std::string& sql, const std::vector<struct ZRSqlValue>& params, uint64_t& rowId);
    void ReadExtent(const std::string& from, const ZRGeomSegConvertOptions& o, ZRExtent& out);
    // The doses and extra texts of the merged pieces of the sanitised layer t whose row ids come
    // after `after` (part of step 15).
    int32_t UpdateMergedExtras(const std::string& t, ZRConvertContext& ctx, int64_t after = -1);
    // Per sanitised result table: the last row id of the rows step 13 wrote with their final
    // values (ZRDBFinalPieces.cpp). Guarded by optionsMutex.
    std::map<std::string, int64_t> finalRows;
    // The curved rows of the table with the bounds of their reach as SQL works them out
    // (FieldSourceFilter), read once and kept while the connection changes no row; guarded by
    // the statement lock.
    struct CurvedReach {
        int64_t id = 0;
        ZRSqlValue minX, maxX, minY, maxY;
    };
    std::vector<CurvedReach> curvedReach;
    int64_t curvedReachAt = -1;  // the connection's total changes when they were read
    // Whether the table's spatial index is there and enabled (IndexBoxFilter), with the
    // connection's total changes and schema version when it was read; guarded by the statement
    // lock.
    struct IndexState {
        int64_t changes = -1, schema = -1;
        bool enabled = false;
    };
    IndexState indexState;
    // False when the table could not be read.
    bool ReadCurvedReach();
};
