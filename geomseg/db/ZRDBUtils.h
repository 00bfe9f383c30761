#pragma once
// Stateless SQLite/SpatiaLite helpers of the segmentation databases. Every call takes an open
// connection and holds no lock; callers serialise their use of a shared connection.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../GeomSegCommon.h"

using ZRRow = std::vector<std::string>;
using ZRRowList = std::vector<ZRRow>;
using ZRTextList = std::vector<std::string>;

enum : int32_t {
    ZRErrStepRows = 34,  // a statement failed while its rows were read
    ZRErrSave = 35,      // the in-memory database could not be written to its file
    ZRErrDropTable = 36, // a table of a reset could not be dropped
    ZRErrBulkAdd = 37,   // a bulk add could not set the triggers aside, or write the index
};

class ZRDBUtils {
public:
    // Process-wide SQLite set-up, applied once before SQLite starts: the library runs it during
    // the program's static initialisation, before any connection exists. SQLite's memory
    // statistics are turned off: keeping them takes one global mutex around every allocation and
    // free of every connection, which the worker threads' connections and the layer database
    // then queue on. sqlite3_memory_used() and the SQLITE_STATUS_MEMORY_* counters read 0 from
    // then on; a program that needs them turns them back on before its first connection. SQLite
    // takes its page-size allocations from SqlitePageHeap, unless the environment variable
    // ZR_SQLITE_PAGE_HEAP is "0" (for comparing the two allocators).
    // False when SQLite had already started (nothing is changed then).
    static bool SetUpSqlite();
    // Copies the whole "main" database of src over dst (one-step online backup).
    static bool Backup(sqlite3* src, sqlite3* dst);
    // The same copy made `pagesPerStep` pages at a time, calling betweenSteps() after each step
    // but the last; false when a step fails. Another connection's writes to src between steps
    // restart the copy, so callers hold what keeps src unchanged.
    static bool Backup(sqlite3* src, sqlite3* dst, int pagesPerStep, const std::function<void()>& betweenSteps);
    // Makes SpatiaLite available on db through its per-connection cache (returned in cache, to be
    // released with ReleaseSpatialite) and creates the spatial metadata when the database has
    // none. 7: SpatiaLite did not initialise; 8: the metadata could not be created.
    // metadata: a database that holds only such metadata (of db's page size), copied whole into
    // an empty db instead of making the metadata again; it is made when the copy fails.
    static int32_t LoadSpatialite(sqlite3* db, void*& cache, sqlite3* metadata = nullptr);
    // SpatiaLite's functions on db through a new per-connection cache, which it returns (nullptr
    // when none could be made). Safe from any thread: SpatiaLite's set-up sets LC_NUMERIC with
    // setlocale, which must not run on two threads at once, so set-ups run one at a time.
    static void* InitSpatialite(sqlite3* db);
    static void ReleaseSpatialite(void* cache);
    // Shape table with a registered geometry column (SRID 3857, XY) and a spatial index.
    // 0 also when the table exists; 9 create failed; 10 geometry column; 11 spatial index.
    static int32_t CreateShapeTable(sqlite3* db, const std::string& table);
    // As CreateShapeTable for a table that is not there, with columns after the geometry
    // (moreColumns: ",xNum integer,yNum integer"), all made by the CREATE statement itself and the
    // geometry registered with RecoverGeometryColumn: no ALTER TABLE, each of which SQLite follows
    // with a parse of the whole schema. The same codes.
    static int32_t CreateShapeTableWith(sqlite3* db, const std::string& table, const std::string& moreColumns);
    // Shape table whose geometry is a plain BLOB column. 0 or 9.
    static int32_t CreatePlainShapeTable(sqlite3* db, const std::string& table);
    static int32_t CreateSpatialIndex(sqlite3* db, const std::string& table);
    static bool TableExists(sqlite3* db, const std::string& table);
    // Drops a table, through SpatiaLite's DropTable when its geometry is registered so that the
    // metadata and spatial index go with it. A missing table is success.
    static bool DropTable(sqlite3* db, const std::string& table);

    // First value of the first row. 12 prepare failed, 13 no row, 14 NULL.
    static int32_t QueryScalar(sqlite3* db, const std::string& sql, std::string& out);
    // Appends one row of n texts per result row (NULL gives ""). 12 prepare, 34 step failure.
    static int32_t QueryRows(sqlite3* db, const std::string& sql, int n, ZRRowList& rows);
    // Appends the first column of each row, NULLs skipped. 12 prepare, 34 step failure.
    static int32_t QueryColumn(sqlite3* db, const std::string& sql, ZRTextList& list);
    // Names used by the segmentation tool.
    static int32_t QueryValue(sqlite3* db, const std::string& sql, std::string& out) { return QueryScalar(db, sql, out); }
    static int32_t QueryList(sqlite3* db, const std::string& sql, ZRTextList& list) { return QueryColumn(db, sql, list); }
    // Runs one statement (or a fixed script of the library's own); SQLite result code.
    static int Exec(sqlite3* db, const std::string& sql);
};

// Leading integer of a text (blanks and a '+' allowed before it), independent of the locale;
// false when no digit was read or the value does not fit.
bool ParseInt64(const std::string& text, int64_t& out);

// A table or database name made safe for SQL and paths: bytes outside [A-Za-z0-9_] become
// "_" followed by two upper-case hex digits. Already safe names are returned unchanged.
std::string SanitizeName(const std::string& name);
// A database name safe for SQL and paths and bounded in length: SanitizeName of the name when
// that has at most kMaxDatabaseNameChars characters; otherwise its first 64 characters, "_" and
// 16 hex digits of a 64-bit hash of the whole name (FNV-1a), so long names stay apart.
constexpr size_t kMaxDatabaseNameChars = 96;
std::string BoundedDatabaseName(const std::string& name);
// The same bound for a UTF-8 name kept as it is (a file or folder name made of a cell's name):
// the name when it has at most maxBytes bytes; otherwise its first 64 characters (never a part
// of one), "_" and the 16 hex digits of the whole name's hash.
std::string BoundedUtf8Name(const std::string& name, size_t maxBytes);
// Double-quoted SQL identifier of a sanitised name.
std::string QuoteIdent(const std::string& name);
