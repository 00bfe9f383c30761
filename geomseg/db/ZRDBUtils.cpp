/*
 * Opens, fills, queries and names the SQLite/SpatiaLite databases for the rest of the library.
 * SQLite's global options are set during static initialisation, because they are refused once the
 * library has started. A spatial connection then goes through LoadSpatialite, which leaves
 * SpatiaLite's metadata in place for the table builders to register geometry in. The builders
 * share one column list and differ in how the geometry column comes about, and DropTable picks its
 * route by whether that geometry was registered. The free functions at the end turn arbitrary
 * names into bounded, quotable ones.
 */
#include "ZRDBUtils.h"

#include "MemoryReserve.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <iostream>
#include <mutex>
#include <spatialite.h>

#include "SqlitePageHeap.h"

// The work sits in the initialiser of a local static, so it runs once, on the first call, and
// later calls return that first result.
bool ZRDBUtils::SetUpSqlite() {
    static const bool applied = [] {
        const char* heap = std::getenv("ZR_SQLITE_PAGE_HEAP");
        // An unset variable, or any value other than exactly "0", selects the page heap. The
        // install comes before any call that would start SQLite.
        if (!heap || std::string(heap) != "0") SqlitePageHeap::Install();
        return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    }();
    return applied;
}

namespace {
// Before main: no connection of the program is open yet.
[[maybe_unused]] const bool g_sqliteSetUp = ZRDBUtils::SetUpSqlite();
}  // namespace

bool ZRDBUtils::Backup(sqlite3* src, sqlite3* dst) { return Backup(src, dst, -1, {}); }

// A negative pagesPerStep copies everything left in one step, so betweenSteps is not called. With
// 100 pages per step, a source of 250 pages takes three steps (100, 200, then done) and
// betweenSteps runs twice.
bool ZRDBUtils::Backup(sqlite3* src, sqlite3* dst, int pagesPerStep, const std::function<void()>& betweenSteps) {
    sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
    if (!backup) {
        std::cerr << "Backup init failed: " << sqlite3_errmsg(dst) << std::endl;
        return false;
    }
    int rc;
    // Only SQLITE_OK means that pages remain. A busy or locked database also ends the loop and
    // counts as a failure; there is no retry.
    while ((rc = sqlite3_backup_step(backup, pagesPerStep)) == SQLITE_OK)
        if (betweenSteps) betweenSteps();
    if (rc != SQLITE_DONE) {
        std::cerr << "Backup step failed rc=" << rc << " err=" << sqlite3_errmsg(dst) << std::endl;
        sqlite3_backup_finish(backup);
        return false;
    }
    rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_OK) {
        std::cerr << "Backup finish failed rc=" << rc << " err=" << sqlite3_errmsg(dst) << std::endl;
        return false;
    }
    return true;
}

// The mutex is one for the whole process, not one per connection. A connection has a single
// progress handler, so this call replaces any earlier one, and setting another on db later would
// switch the out-of-memory interrupt off.
void* ZRDBUtils::InitSpatialite(sqlite3* db) {
    static std::mutex setUp;
    std::lock_guard<std::mutex> lock(setUp);
    void* cache = spatialite_alloc_connection();
    if (cache) spatialite_init_ex(db, cache, 0);
    // Out of memory, no statement goes on into SpatiaLite calls that may not survive it: each
    // is interrupted within a few hundred steps (db/MemoryReserve.h).
    sqlite3_progress_handler(db, 256, [](void*) { return MemoryReserve::Interrupts() ? 1 : 0; }, nullptr);
    return cache;
}

// cache is assigned before the checks, so it may be non-null even when an error code comes back;
// the caller still has to release it.
int32_t ZRDBUtils::LoadSpatialite(sqlite3* db, void*& cache, sqlite3* metadata) {
    cache = InitSpatialite(db);
    if (!cache) {
        ZRLOG(3, "spatialite_alloc_connection failed");
        return ZRErrLoadSpatialite;
    }
    std::string version;
    // spatialite_init_ex returns nothing, so calling one of its functions is the test: if they
    // were not registered, this statement does not prepare.
    if (QueryScalar(db, "SELECT spatialite_version();", version) != 0) {
        ZRLOG(3, "spatialite init failed");
        return ZRErrLoadSpatialite;
    }
    std::string check;
    if (QueryScalar(db, "SELECT CheckSpatialMetaData();", check) == 0 && check != "0") return 0;
    std::string pages;
    // A backup overwrites the whole destination, so it is tried only on a database that has no
    // pages yet. When it fails, control falls through to making the metadata here.
    if (metadata && QueryScalar(db, "PRAGMA page_count;", pages) == 0 && pages == "0" && Backup(metadata, db)) return 0;
    std::string init;
    // Only the one reference system the shapes use: the full EPSG list makes every new file
    // about 6 MB.
    std::string srid;
    // 'NONE' leaves the reference system table empty, and the second call adds 3857 to it. Both
    // functions answer 1 on success, so the answer is tested as well as the return code.
    if (QueryScalar(db, "SELECT InitSpatialMetaData(1, 'NONE');", init) != 0 || init != "1" ||
        QueryScalar(db, "SELECT InsertEpsgSrid(3857);", srid) != 0 || srid != "1") {
        ZRLOG(3, "InitSpatialMetaData failed");
        return ZRErrSpatialMetaData;
    }
    return 0;
}

void ZRDBUtils::ReleaseSpatialite(void* cache) {
    if (cache) spatialite_cleanup_ex(cache);
}

namespace {
// The parenthesis is left open on purpose: each builder appends its own geometry part and closes
// it.
const char* kShapeColumns =
    " (id INTEGER PRIMARY KEY AUTOINCREMENT,type TEXT,dose REAL,centerX INTEGER,centerY INTEGER,radius1 INTEGER,"
    "radius2 INTEGER,angle1 REAL,angle2 REAL,orgID INTEGER,groupID INTEGER,extra TEXT";

// Runs a SELECT of one SpatiaLite function with the table name bound; true when it answers 1.
bool SpatialCall(sqlite3* db, const char* sql, const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    // A NULL answer reads as 0 here, so it counts as failure too.
    bool ok = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
    sqlite3_finalize(stmt);
    return ok;
}
}  // namespace

// An existing table is accepted by name alone; its columns and index are not looked at. The order
// is fixed: the geometry column needs the table, and the index needs the registered column.
int32_t ZRDBUtils::CreateShapeTable(sqlite3* db, const std::string& table) {
    if (TableExists(db, table)) return 0;
    if (Exec(db, "CREATE TABLE " + QuoteIdent(table) + kShapeColumns + ");") != SQLITE_OK) {
        ZRLOG(3, "createtable failed");
        return ZRErrCreateTable;
    }
    // AddGeometryColumn and CreateSpatialIndex report failure by answering 0.
    if (!SpatialCall(db, "SELECT AddGeometryColumn(?, 'geometry', 3857, 'GEOMETRY', 'XY');", table)) {
        ZRLOG(3, "AddGeometryColumn failed");
        return ZRErrGeometryColumn;
    }
    return CreateSpatialIndex(db, table);
}

// There is no existence check, so a table already there makes CREATE fail with ZRErrCreateTable.
// moreColumns goes into the SQL as it is and must begin with a comma when not empty.
int32_t ZRDBUtils::CreateShapeTableWith(sqlite3* db, const std::string& table, const std::string& moreColumns) {
    if (Exec(db, "CREATE TABLE " + QuoteIdent(table) + kShapeColumns + ",geometry GEOMETRY" + moreColumns + ");") !=
        SQLITE_OK) {
        ZRLOG(3, "createtable failed");
        return ZRErrCreateTable;
    }
    if (!SpatialCall(db, "SELECT RecoverGeometryColumn(?, 'geometry', 3857, 'GEOMETRY', 'XY');", table)) {
        ZRLOG(3, "RecoverGeometryColumn failed");
        return ZRErrGeometryColumn;
    }
    return CreateSpatialIndex(db, table);
}

// The geometry is not registered, so this works without SpatiaLite, and DropTable later removes
// such a table with a plain DROP.
int32_t ZRDBUtils::CreatePlainShapeTable(sqlite3* db, const std::string& table) {
    if (TableExists(db, table)) return 0;
    if (Exec(db, "CREATE TABLE " + QuoteIdent(table) + kShapeColumns + ",geometry BLOB);") != SQLITE_OK) {
        ZRLOG(3, "createtable failed");
        return ZRErrCreateTable;
    }
    return 0;
}

int32_t ZRDBUtils::CreateSpatialIndex(sqlite3* db, const std::string& table) {
    if (!SpatialCall(db, "SELECT CreateSpatialIndex(?, 'geometry');", table)) {
        ZRLOG(3, "CreateSpatialIndex failed");
        return ZRErrSpatialIndex;
    }
    return 0;
}

// The name is compared case-sensitively, so pass it as it was created. A failed prepare also reads
// as "not there".
bool ZRDBUtils::TableExists(sqlite3* db, const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?;", -1, &stmt,
                           nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    bool exists = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) > 0;
    sqlite3_finalize(stmt);
    return exists;
}

bool ZRDBUtils::DropTable(sqlite3* db, const std::string& table) {
    if (!TableExists(db, table)) return true;
    sqlite3_stmt* stmt = nullptr;
    bool registered = false;
    // A database without spatial metadata has no geometry_columns, so the prepare fails,
    // registered stays false and the plain DROP below is used.
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM geometry_columns WHERE lower(f_table_name) = lower(?);", -1,
                           &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        registered = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) > 0;
        sqlite3_finalize(stmt);
    }
    if (registered) return SpatialCall(db, "SELECT DropTable(NULL, ?, 1);", table);
    return Exec(db, "DROP TABLE IF EXISTS " + QuoteIdent(table) + ";") == SQLITE_OK;
}

// out is written only when 0 is returned. A step that fails gives ZRErrNoRow, the same as an empty
// result.
int32_t ZRDBUtils::QueryScalar(sqlite3* db, const std::string& sql, std::string& out) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        ZRLOG(3, sql + " sqlite3_prepare_v2 failed");
        return ZRErrPrepare;
    }
    int32_t result = ZRErrNoRow;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        if (!text) {
            // Often a normal answer (max() of an empty table); the caller decides.
            ZRLOG(0, "QueryScalar: NULL value: " + sql);
            result = ZRErrNullValue;
        } else {
            // The byte count is asked for after the text, since fetching the text may convert the
            // value. Passing the length keeps any zero bytes inside it.
            out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
            result = 0;
        }
    }
    // The text pointer belongs to the statement, so finalizing has to wait until the value is
    // copied.
    sqlite3_finalize(stmt);
    return result;
}

// n must not exceed the query's column count. rows is not cleared first, and after a step failure
// it keeps the rows read so far.
int32_t ZRDBUtils::QueryRows(sqlite3* db, const std::string& sql, int n, ZRRowList& rows) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return ZRErrPrepare;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ZRRow row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row.emplace_back(text ? std::string(reinterpret_cast<const char*>(text),
                                                static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
                                  : std::string());
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        ZRLOG(3, "QueryRows step failed rc=" + std::to_string(rc) + ": " + sql);
        return ZRErrStepRows;
    }
    return 0;
}

// Skipped NULLs leave no gap, so positions in list need not match row numbers of the result.
int32_t ZRDBUtils::QueryColumn(sqlite3* db, const std::string& sql, ZRTextList& list) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return ZRErrPrepare;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        if (!text) {
            std::cout << "---";
            continue;
        }
        list.emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
        ZRLOG(3, "QueryColumn step failed rc=" + std::to_string(rc) + ": " + sql);
        return ZRErrStepRows;
    }
    return 0;
}

// A script stops at its first failing statement. No message is collected here; sqlite3_errmsg(db)
// still has it until the next call on db.
int ZRDBUtils::Exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// "a-b" becomes "a_2Db", as '-' is 0x2D. The output holds only allowed characters, so sanitising
// it again changes nothing.
std::string SanitizeName(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    // The byte must be unsigned: a negative char would index outside hex for bytes from 0x80 up.
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '_';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // An empty name would give an empty identifier or path part.
    if (out.empty()) out = "_";
    return out;
}

namespace {

// "_" and 16 hex digits of a 64-bit hash of the name (FNV-1a).
std::string NameHashSuffix(const std::string& name) {
    // The product wraps modulo 2^64, which unsigned arithmetic defines. Changing either constant
    // would change the names derived for long inputs.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    static const char* hex = "0123456789ABCDEF";
    std::string out = "_";
    // Shifts 60 down to 0 give 16 digits, leading zeros included, so the suffix is always 17
    // characters.
    for (int shift = 60; shift >= 0; shift -= 4) out += hex[(hash >> shift) & 15];
    return out;
}

}  // namespace

// The limit applies to the sanitised length: 17 two-byte characters grow to 17 * 6 = 102, over 96,
// and are cut to 64 + 17 = 81. The hash is taken from the original name.
std::string BoundedDatabaseName(const std::string& name) {
    std::string out = SanitizeName(name);
    if (out.size() <= kMaxDatabaseNameChars) return out;
    out.resize(64);
    return out + NameHashSuffix(name);
}

// maxBytes decides only whether the name is cut, not how long the result is: 64 three-byte
// characters plus the suffix make 209 bytes.
std::string BoundedUtf8Name(const std::string& name, size_t maxBytes) {
    if (name.size() <= maxBytes) return name;
    size_t end = 0;
    for (int chars = 0; chars < 64 && end < name.size(); ++chars) {
        // Steps over the first byte of a character; the loop after it takes the continuation bytes
        // (10xxxxxx), so the cut falls between characters.
        ++end;
        while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
    }
    return name.substr(0, end) + NameHashSuffix(name);
}

std::string QuoteIdent(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        // An embedded quote is doubled, as SQL requires: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

bool ParseInt64(const std::string& text, int64_t& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(*first))) ++first;
    // std::from_chars takes a leading '-' but not a '+'.
    if (first < last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, out);
    // Text after the digits is ignored, so " +42abc" gives 42. On failure from_chars leaves out as
    // it was.
    return ec == std::errc() && ptr != first;
}
