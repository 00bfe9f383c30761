#pragma once
// Storage metrics of the segmentation database: running sums of the polygon inserts, unions and
// multipolygon splits per database table and in total, written as baseline records at most once
// per 1000 calls or 2 s, and one record per save. Everything returns at once when profiling is off.

#include <cstdint>
#include <string>

#include "ZRDBLib.h"

namespace ZRStorageMetrics {
void RecordInsertPolygonDirect(bool profiling, const std::string& dbName, const std::string& tableName,
                               uint64_t textBytes, const std::string& storage, bool fallback, bool libTransaction,
                               bool sqliteTransaction, bool success, int64_t lockWaitMs, int64_t lockWaitUs,
                               const PolygonInsertTiming& timing, int64_t totalMs, int64_t totalUs);
void RecordUnionPolygonsBySql(bool profiling, const std::string& dbName, const std::string& tableName,
                              uint64_t inputPoints, uint64_t inputBytes, uint64_t resultCount, uint64_t resultBytes,
                              bool fastPath, bool split, int64_t buildMs, int64_t splitMs, int64_t totalMs);
void RecordMultipolygonToPolygon(bool profiling, const std::string& dbName, const std::string& tableName,
                                 uint64_t inputBytes, uint64_t geometryCount, uint64_t resultCount,
                                 uint64_t resultBytes, bool success, int64_t countMs, int64_t geometryMs,
                                 int64_t totalMs);
void FlushInsertPolygonDirect(bool profiling, const std::string& dbName, const std::string& tableName);
void RecordDbSave(bool profiling, const std::string& dbName, const std::string& tableName, uint64_t insertCount,
                  const ZRDBMemoryTimings& timings, int64_t saveUs);
}  // namespace ZRStorageMetrics
