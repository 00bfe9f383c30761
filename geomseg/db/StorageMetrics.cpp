/*
 * Sums the counts, bytes and elapsed times of polygon inserts, unions and multipolygon splits in
 * process-wide maps, and turns the sums into records for BaselineProfiler. A Record call adds its
 * figures to two entries, one for the database table and one over all tables, and writes an entry
 * out when ShouldReport says so. FlushInsertPolygonDirect writes the insert entries once more
 * after a table's inserts, so it belongs after the last of them. RecordDbSave keeps no sums and
 * writes its single record at once. With profiling off, these functions return before doing any
 * work.
 */
#include "StorageMetrics.h"

#include <array>
#include <map>
#include <mutex>

#include "../utils/BaselineProfiler.h"

namespace {

// Guards the three maps and their entries. It is held while a record is written too, so the
// records of one entry come out in the order of their counts. It is not recursive: nothing reached
// from BaselineProfiler::Write may call back into a function that takes it.
std::mutex g_storageMetricsLock;

// Running sums of one insert target, never reset after a report, so a later record includes what
// an earlier one showed. The last... flags and lastStorage hold the latest call's values, not
// sums.
struct InsertEntry {
    // lastFlushCalls belongs to the periodic reports through ShouldReport, lastFinalFlushCalls to
    // FlushInsertPolygonDirect. They are kept apart so that a final record is still written when a
    // periodic one has just covered the same calls.
    uint64_t calls = 0, lastFlushCalls = 0, lastFinalFlushCalls = 0;
    int64_t lastFlushTime = 0;
    uint64_t success = 0, failed = 0, textBytes = 0, inTx = 0, sqliteTx = 0, prepared = 0, reused = 0;
    uint64_t wkt = 0, wkb = 0, fallback = 0;
    bool lastInTx = false, lastSqliteTx = false;
    std::string lastStorage = "wkt";
    int64_t lockMs = 0, prepMs = 0, bindMs = 0, stepMs = 0, finMs = 0, wkbMs = 0, totalMs = 0;
    // Summed separately from the milliseconds, because short calls get lost in whole milliseconds:
    // ten calls of 400 us add 4000 here, but nothing above if the caller rounds down.
    int64_t lockUs = 0, prepUs = 0, bindUs = 0, stepUs = 0, finUs = 0, wkbUs = 0, totalUs = 0;
};

struct UnionEntry {
    uint64_t calls = 0, lastFlushCalls = 0;
    int64_t lastFlushTime = 0;
    uint64_t inputPoints = 0, inputBytes = 0, results = 0, resultBytes = 0, fast = 0, split = 0;
    int64_t buildMs = 0, splitMs = 0, totalMs = 0;
};

// Only failures are counted; the successes are calls minus failed.
struct MultiEntry {
    uint64_t calls = 0, lastFlushCalls = 0;
    int64_t lastFlushTime = 0;
    uint64_t failed = 0, inputBytes = 0, geometries = 0, results = 0, resultBytes = 0;
    int64_t countMs = 0, geometryMs = 0, totalMs = 0;
};

// Keyed by Target::key. Entries are made by the first Record call for a key and stay until the
// process ends.
std::map<std::string, InsertEntry> g_insert;
std::map<std::string, UnionEntry> g_union;
std::map<std::string, MultiEntry> g_multi;

const char* Bool(bool b) { return b ? "true" : "false"; }

// The caller holds g_storageMetricsLock. The entry is only read here, so the flush marks are the
// caller's to update. finalFlush becomes metric_flush, which tells a closing record from a
// periodic one.
void WriteInsert(const std::string& stage, const std::string& scope, const std::string& item, const InsertEntry& e,
                 bool finalFlush) {
    BaselineRecord r;
    r.scope = scope;
    r.item = item;
    r.count = e.calls;
    r.AddValue("success_count", e.success);
    r.AddValue("failed_count", e.failed);
    r.AddValue("geometry_text_bytes", e.textBytes);
    r.AddValue("in_transaction_count", e.inTx);
    r.AddValue("in_transaction", std::string(Bool(e.lastInTx)));
    r.AddValue("sqlite_transaction_active_count", e.sqliteTx);
    r.AddValue("sqlite_transaction_active", std::string(Bool(e.lastSqliteTx)));
    r.AddValue("prepare_count", e.prepared);
    r.AddValue("statement_reuse_count", e.reused);
    r.AddValue("geometry_storage", e.lastStorage);
    r.AddValue("wkt_write_count", e.wkt);
    r.AddValue("wkb_write_count", e.wkb);
    r.AddValue("wkb_fallback_count", e.fallback);
    r.AddValue("lock_wait_elapsed_ms", e.lockMs);
    r.AddValue("prepare_elapsed_ms", e.prepMs);
    r.AddValue("bind_elapsed_ms", e.bindMs);
    r.AddValue("step_elapsed_ms", e.stepMs);
    r.AddValue("finalize_elapsed_ms", e.finMs);
    r.AddValue("wkb_encode_elapsed_ms", e.wkbMs);
    r.AddValue("total_elapsed_ms", e.totalMs);
    r.AddValue("lock_wait_elapsed_us", e.lockUs);
    r.AddValue("prepare_elapsed_us", e.prepUs);
    r.AddValue("bind_elapsed_us", e.bindUs);
    r.AddValue("step_elapsed_us", e.stepUs);
    r.AddValue("finalize_elapsed_us", e.finUs);
    r.AddValue("wkb_encode_elapsed_us", e.wkbUs);
    r.AddValue("total_elapsed_us", e.totalUs);
    r.AddValue("metric_flush", std::string(Bool(finalFlush)));
    BaselineProfiler::Write(stage, e.totalMs, r);
}

// Each metric is kept twice: for its database table and summed over all tables.
struct Target { std::string key, stage, scope, item; };

// For operation "insert_polygon_direct", database "a" and table "b", the keys are
// "import.db.insert_polygon_direct:a:b" and "import.db.insert_polygon_direct:total". The second
// target's stage ends in ".total", with scope "db" and the operation as item.
std::array<Target, 2> Targets(const std::string& operation, const std::string& dbName, const std::string& tableName) {
    const std::string stage = "import.db." + operation;
    return {Target{stage + ":" + dbName + ":" + tableName, stage, dbName, tableName},
            Target{stage + ":total", stage + ".total", "db", operation}};
}

}  // namespace

namespace ZRStorageMetrics {

void RecordInsertPolygonDirect(bool profiling, const std::string& dbName, const std::string& tableName,
                               uint64_t textBytes, const std::string& storage, bool fallback, bool libTransaction,
                               bool sqliteTransaction, bool success, int64_t lockWaitMs, int64_t lockWaitUs,
                               const PolygonInsertTiming& t, int64_t totalMs, int64_t totalUs) {
    if (!profiling) return;
    std::lock_guard<std::mutex> lock(g_storageMetricsLock);
    for (const Target& tg : Targets("insert_polygon_direct", dbName, tableName)) {
        InsertEntry& e = g_insert[tg.key];
        int64_t now = MonotonicNs();
        e.calls++;
        (success ? e.success : e.failed)++;
        // Failed calls add their bytes and times as well, so averages over count cover both
        // outcomes.
        e.textBytes += textBytes;
        // The two transaction flags are counted independently; one call may raise both, either or
        // neither.
        if (libTransaction) e.inTx++;
        if (sqliteTransaction) e.sqliteTx++;
        if (t.prepared) e.prepared++;
        if (t.reused) e.reused++;
        (storage == "wkb" ? e.wkb : e.wkt)++;
        if (fallback) e.fallback++;
        // Kept as given, whereas the counters know two kinds: any storage other than "wkb" counts
        // as a WKT write.
        e.lastStorage = storage;
        e.lastInTx = libTransaction;
        e.lastSqliteTx = sqliteTransaction;
        e.lockMs += lockWaitMs; e.prepMs += t.prepareMs; e.bindMs += t.bindMs; e.stepMs += t.stepMs;
        e.finMs += t.finalizeMs; e.wkbMs += t.wkbEncodeMs; e.totalMs += totalMs;
        e.lockUs += lockWaitUs; e.prepUs += t.prepareUs; e.bindUs += t.bindUs; e.stepUs += t.stepUs;
        e.finUs += t.finalizeUs; e.wkbUs += t.wkbEncodeUs; e.totalUs += totalUs;
        if (ShouldReport(e.calls, e.lastFlushCalls, e.lastFlushTime, now)) WriteInsert(tg.stage, tg.scope, tg.item, e, false);
    }
}

void RecordUnionPolygonsBySql(bool profiling, const std::string& dbName, const std::string& tableName,
                              uint64_t inputPoints, uint64_t inputBytes, uint64_t resultCount, uint64_t resultBytes,
                              bool fastPath, bool split, int64_t buildMs, int64_t splitMs, int64_t totalMs) {
    if (!profiling) return;
    std::lock_guard<std::mutex> lock(g_storageMetricsLock);
    for (const Target& tg : Targets("union_polygons_by_sql", dbName, tableName)) {
        UnionEntry& e = g_union[tg.key];
        int64_t now = MonotonicNs();
        e.calls++;
        e.inputPoints += inputPoints; e.inputBytes += inputBytes; e.results += resultCount; e.resultBytes += resultBytes;
        if (fastPath) e.fast++;
        if (split) e.split++;
        e.buildMs += buildMs; e.splitMs += splitMs; e.totalMs += totalMs;
        // Skips to the next target instead of returning, because the table and the total have
        // their own call counts and may be due at different times.
        if (!ShouldReport(e.calls, e.lastFlushCalls, e.lastFlushTime, now)) continue;
        BaselineRecord r;
        r.scope = tg.scope; r.item = tg.item; r.count = e.calls;
        r.AddValue("input_point_count", e.inputPoints);
        r.AddValue("input_geometry_text_bytes", e.inputBytes);
        r.AddValue("result_count", e.results);
        r.AddValue("result_geometry_text_bytes", e.resultBytes);
        r.AddValue("polygon_fast_path_count", e.fast);
        r.AddValue("spatialite_split_count", e.split);
        r.AddValue("wkt_build_elapsed_ms", e.buildMs);
        r.AddValue("split_elapsed_ms", e.splitMs);
        r.AddValue("total_elapsed_ms", e.totalMs);
        BaselineProfiler::Write(tg.stage, e.totalMs, r);
    }
}

void RecordMultipolygonToPolygon(bool profiling, const std::string& dbName, const std::string& tableName,
                                 uint64_t inputBytes, uint64_t geometryCount, uint64_t resultCount,
                                 uint64_t resultBytes, bool success, int64_t countMs, int64_t geometryMs,
                                 int64_t totalMs) {
    if (!profiling) return;
    std::lock_guard<std::mutex> lock(g_storageMetricsLock);
    for (const Target& tg : Targets("multipolygon_to_polygon", dbName, tableName)) {
        MultiEntry& e = g_multi[tg.key];
        int64_t now = MonotonicNs();
        e.calls++;
        // The sums below grow whether or not the call succeeded.
        if (!success) e.failed++;
        e.inputBytes += inputBytes; e.geometries += geometryCount; e.results += resultCount; e.resultBytes += resultBytes;
        e.countMs += countMs; e.geometryMs += geometryMs; e.totalMs += totalMs;
        if (!ShouldReport(e.calls, e.lastFlushCalls, e.lastFlushTime, now)) continue;
        BaselineRecord r;
        r.scope = tg.scope; r.item = tg.item; r.count = e.calls;
        r.AddValue("failed_count", e.failed);
        r.AddValue("input_geometry_text_bytes", e.inputBytes);
        r.AddValue("geometry_count", e.geometries);
        r.AddValue("result_count", e.results);
        r.AddValue("result_geometry_text_bytes", e.resultBytes);
        r.AddValue("number_query_elapsed_ms", e.countMs);
        r.AddValue("geometry_query_elapsed_ms", e.geometryMs);
        r.AddValue("total_elapsed_ms", e.totalMs);
        BaselineProfiler::Write(tg.stage, e.totalMs, r);
    }
}

void FlushInsertPolygonDirect(bool profiling, const std::string& dbName, const std::string& tableName) {
    if (!profiling) return;
    std::lock_guard<std::mutex> lock(g_storageMetricsLock);
    for (const Target& tg : Targets("insert_polygon_direct", dbName, tableName)) {
        // Looks up without inserting, so flushing a table that recorded nothing leaves no empty
        // entry behind.
        auto it = g_insert.find(tg.key);
        // Writes only when calls came in since the last final flush: after a flush at 10 calls, a
        // second one writes nothing, and an eleventh call makes the next one write a record with
        // count 11. The total entry is tested the same way, so flushing one table also writes the
        // total of all tables so far.
        if (it == g_insert.end() || it->second.calls == 0 || it->second.calls == it->second.lastFinalFlushCalls) continue;
        WriteInsert(tg.stage, tg.scope, tg.item, it->second, true);
        it->second.lastFinalFlushCalls = it->second.calls;
    }
}

// Takes no lock, since it touches none of the shared maps. The timings in t are read as
// microseconds.
void RecordDbSave(bool profiling, const std::string& dbName, const std::string& tableName, uint64_t insertCount,
                  const ZRDBMemoryTimings& t, int64_t saveUs) {
    if (!profiling) return;
    BaselineRecord r;
    r.scope = dbName;
    r.item = tableName;
    r.count = insertCount;
    // Derives the milliseconds by integer division, dropping the rest: 1999 us is written as 1 ms
    // beside the exact 1999 us.
    auto both = [&r](const std::string& name, int64_t us) {
        r.AddValue(name + "_elapsed_ms", us / 1000);
        r.AddValue(name + "_elapsed_us", us);
    };
    both("save", saveUs);
    both("memory_map_lock_wait", t.lockWait);
    both("memory_map_save", t.mapSave);
    both("memory_db_open", t.open);
    both("memory_db_copy", t.copy);
    both("memory_db_close", t.close);
    BaselineProfiler::Write("import.db.save", saveUs / 1000, r);
}

}  // namespace ZRStorageMetrics
