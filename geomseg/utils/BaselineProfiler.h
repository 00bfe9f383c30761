#pragma once
// Baseline profiler of the segmentation library: when ZRGEOMSEG_BASELINE_LOG is on, measured
// operations hand BaselineRecords to BaselineProfiler::Write, which writes one "[ZRBaseline]"
// line to the library log and appends it to the profiler file.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct BaselineRecord {
    std::string scope;
    std::string item;
    uint64_t count = UINT64_MAX;  // all bits set: no count
    std::vector<std::pair<std::string, std::string>> values;

    void AddValue(const std::string& name, uint64_t value) { values.emplace_back(name, std::to_string(value)); }
    void AddValue(const std::string& name, int64_t value) { values.emplace_back(name, std::to_string(value)); }
    void AddValue(const std::string& name, const std::string& text) { values.emplace_back(name, text); }
};

class BaselineProfiler {
public:
    // Read once per process from ZRGEOMSEG_BASELINE_LOG ("1", "true", "yes", "on", any case).
    static bool IsEnabled();
    static void Write(const std::string& stage, int64_t elapsedMs, const BaselineRecord& record);
    static std::string FormatLine(const std::string& stage, int64_t elapsedMs, const BaselineRecord& record);
    static std::string QuoteText(const std::string& text);
    // Appends one line to ZRGEOMSEG_BASELINE_LOG_FILE, or to LogDirectory()/zrgeomseg-baseline.log.
    static void AppendLine(const std::string& line);
    static std::string LogDirectory();
    // Peak resident set of the process in bytes; 0 when unknown.
    static uint64_t PeakWorkingSetBytes();
};

struct PolygonAddStats {
    uint64_t startedCount = 0, completedCount = 0, failedCount = 0, inflightCount = 0;
    uint64_t lastStartReportCount = 0, lastCompleteReportCount = 0, lastFailReportCount = 0;
    uint64_t inputPointCount = 0, geometryCount = 0, insertedGeometryCount = 0;
    int64_t unionElapsedMs = 0, insertElapsedMs = 0, totalElapsedMs = 0;
    int64_t lastStartReportTime = 0, lastCompleteReportTime = 0, lastFailReportTime = 0;
};

struct PolygonPhaseStats {
    uint64_t count = 0, lastReportCount = 0, inputPointCount = 0, geometryCount = 0, insertedGeometryCount = 0;
    int64_t elapsedMs = 0;
    int64_t lastReportTime = 0;
};

// Aggregates the polygon imports of ZRGeomSegShapes::AddPolygon per table and in total and
// writes throttled records (the first event, then one per 1000 events or per 2 s).
class PolygonImportMetrics {
public:
    static void OnAddStart(bool enabled, const std::string& scope, const std::string& item, uint64_t inputPoints);
    static void OnAddComplete(bool enabled, const std::string& scope, const std::string& item, uint64_t geometries,
                              uint64_t inserted, int64_t unionMs, int64_t insertMs, int64_t totalMs);
    static void OnAddFailed(bool enabled, const std::string& scope, const std::string& item, int64_t elapsedMs);
    static void OnPhase(bool enabled, const std::string& stage, const std::string& scope, const std::string& item,
                        uint64_t inputPoints, uint64_t geometries, uint64_t inserted, int64_t elapsedMs,
                        const std::string& elapsedName);
    static void AddPolygonCounters(BaselineRecord& record, const PolygonAddStats& stats);
    // Test access: a copy of one entry (zeroed when missing).
    static PolygonAddStats Snapshot(const std::string& key);
};

// Monotonic clock in nanoseconds.
int64_t MonotonicNs();
// Throttle shared by the metrics: first event, 1000 events or 2 s since the last record.
bool ShouldReport(uint64_t count, uint64_t& lastCount, int64_t& lastTime, int64_t now);
