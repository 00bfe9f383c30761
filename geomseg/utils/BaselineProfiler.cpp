/*
 * Builds one-line baseline records of elapsed time, peak memory and counters, and keeps running
 * totals for polygon adds and import phases. An event is added under one lock to two entries, one
 * for its scope and item and one for the total, and a throttle then decides for each entry whether
 * its sums are written out. A written record always goes to ZRLOG, and to a log file as well when
 * an environment variable turns that on. Totals last for the life of the process, so a line shows
 * sums so far, not the change since the line before.
 */
#include "BaselineProfiler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

#include "../GeomSegCommon.h"

namespace {
// Taken while g_metricsMutex is already held when a metrics event is written, so code holding this
// one must not go on to take g_metricsMutex.
std::mutex g_appendMutex;
// Guards both maps and the report marks inside their entries. It is not recursive, so nothing run
// under it may call Snapshot or another metrics event.
std::mutex g_metricsMutex;
std::map<std::string, PolygonAddStats> g_addStats;
std::map<std::string, PolygonPhaseStats> g_phaseStats;
}  // namespace

int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lets through the first event, then one at least 1000 counts or 2 seconds (in nanoseconds) after
// the last report. With count 1 reported, 1001 is next unless an earlier event comes 2 seconds
// later. Time is looked at only when an event arrives, so a quiet entry reports nothing. The marks
// are the caller's and change only on a report; callers hold g_metricsMutex.
bool ShouldReport(uint64_t count, uint64_t& lastCount, int64_t& lastTime, int64_t now) {
    if (lastCount == 0 || count - lastCount >= 1000 || now - lastTime >= 2000000000LL) {
        lastCount = count;
        lastTime = now;
        return true;
    }
    return false;
}

bool BaselineProfiler::IsEnabled() {
    // Worked out once, on the first call; changing the variable later in the process has no
    // effect.
    static const bool enabled = [] {
        const char* v = std::getenv("ZRGEOMSEG_BASELINE_LOG");
        if (!v) return false;
        std::string s(v);
        // The unsigned char parameter matters: tolower is undefined for negative char values other
        // than EOF.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return s == "1" || s == "true" || s == "yes" || s == "on";
    }();
    return enabled;
}

uint64_t BaselineProfiler::PeakWorkingSetBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives this peak in kB, so "VmHWM: 2048 kB" becomes 2097152 bytes; strtoull
        // skips the blanks after the 6-character label and stops before the unit.
        if (line.rfind("VmHWM:", 0) == 0) {
            uint64_t kb = std::strtoull(line.c_str() + 6, nullptr, 10);
            return kb * 1024;
        }
    }
    // Fallback when the status file has no such line. Linux gives ru_maxrss in kilobytes too; 0
    // means neither source answered.
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0) return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    return 0;
}

std::string BaselineProfiler::QuoteText(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        // Escaping both characters keeps the closing quote unambiguous: a"b is written as "a\"b".
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
    }
    return out + "\"";
}

std::string BaselineProfiler::FormatLine(const std::string& stage, int64_t elapsedMs, const BaselineRecord& record) {
    std::string line = "[ZRBaseline] stage=" + stage + " elapsed_ms=" + std::to_string(elapsedMs) +
                       " peak_working_set_bytes=" + std::to_string(PeakWorkingSetBytes());
    if (!record.scope.empty()) line += " scope=" + QuoteText(record.scope);
    if (!record.item.empty()) line += " item=" + QuoteText(record.item);
    // UINT64_MAX marks a record without a count, so a count of 0 is still printed.
    if (record.count != UINT64_MAX) line += " count=" + std::to_string(record.count);
    for (const auto& [name, value] : record.values)
        if (!name.empty()) line += " " + name + "=" + value;
    return line;
}

void BaselineProfiler::Write(const std::string& stage, int64_t elapsedMs, const BaselineRecord& record) {
    std::string line = FormatLine(stage, elapsedMs, record);
    ZRLOG(1, line);
    if (IsEnabled()) AppendLine(line);
}

std::string BaselineProfiler::LogDirectory() {
    std::string dir = ProgramDirectory();
    // An empty program directory, or one of 260 or more characters, is passed over for the working
    // directory. If that lookup fails too, the error code form returns an empty path instead of
    // throwing, which leaves the relative path "log".
    if (dir.empty() || dir.size() >= 260) {
        std::error_code ec;
        return (std::filesystem::current_path(ec) / "log").string();
    }
    return dir + "/log";
}

// Opens the file anew for each line. The stream is declared after the lock and so closes, flushing
// the line, before another thread may write. Failing to make the directory or open the file drops
// the line without an error.
void BaselineProfiler::AppendLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_appendMutex);
    const char* env = std::getenv("ZRGEOMSEG_BASELINE_LOG_FILE");
    std::filesystem::path path =
        (env && *env) ? std::filesystem::path(env) : std::filesystem::path(LogDirectory()) / "zrgeomseg-baseline.log";
    std::error_code ec;
    // A bare file name has no parent path, so there is no directory to make.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::out | std::ios::app);
    if (out) out << line << '\n';
}

void PolygonImportMetrics::AddPolygonCounters(BaselineRecord& r, const PolygonAddStats& s) {
    r.AddValue("started_count", s.startedCount);
    r.AddValue("completed_count", s.completedCount);
    r.AddValue("failed_count", s.failedCount);
    r.AddValue("inflight_count", s.inflightCount);
    r.AddValue("input_point_count", s.inputPointCount);
    r.AddValue("geometry_count", s.geometryCount);
    r.AddValue("inserted_geometry_count", s.insertedGeometryCount);
    r.AddValue("union_elapsed_ms", s.unionElapsedMs);
    r.AddValue("insert_elapsed_ms", s.insertElapsedMs);
    r.AddValue("total_elapsed_ms", s.totalElapsedMs);
}

namespace {
// The values index the stages array in AddEventBoth, so both must keep the same order.
enum class AddEvent { Start, Complete, Failed };

// Runs update once on the scope and item entry and once on the total, so update must only change
// the entry it is given. Scope "a" and item "b" go to "import.shape.polygon.add:a:b" and
// "import.shape.polygon.add:total". The lock is held through the writing, so the counters in a
// line belong together.
template <typename Update>
void AddEventBoth(AddEvent kind, const std::string& scope, const std::string& item, Update update) {
    static const char* stages[] = {"import.shape.polygon.add.start", "import.shape.polygon.add.complete",
                                   "import.shape.polygon.add.failed"};
    std::lock_guard<std::mutex> lock(g_metricsMutex);
    struct Target { std::string key, stage, scope, item; };
    const Target targets[2] = {
        {"import.shape.polygon.add:" + scope + ":" + item, stages[static_cast<int>(kind)], scope, item},
        {"import.shape.polygon.add:total", std::string(stages[static_cast<int>(kind)]) + ".total", "all", "polygon"}};
    for (const Target& t : targets) {
        PolygonAddStats& s = g_addStats[t.key];
        update(s);
        int64_t now = MonotonicNs();
        uint64_t count = 0;
        int64_t elapsed = 0;
        bool report = false;
        switch (kind) {
        case AddEvent::Start:
            count = s.startedCount;
            // Each kind of event has its own marks, so frequent starts don't use up the reports of
            // completions or failures.
            report = ShouldReport(count, s.lastStartReportCount, s.lastStartReportTime, now);
            break;
        case AddEvent::Complete:
            count = s.completedCount;
            elapsed = s.totalElapsedMs;
            report = ShouldReport(count, s.lastCompleteReportCount, s.lastCompleteReportTime, now);
            break;
        case AddEvent::Failed:
            count = s.failedCount;
            elapsed = s.totalElapsedMs;
            report = ShouldReport(count, s.lastFailReportCount, s.lastFailReportTime, now);
            break;
        }
        if (!report) continue;
        BaselineRecord record;
        record.scope = t.scope;
        record.item = t.item;
        record.count = count;
        PolygonImportMetrics::AddPolygonCounters(record, s);
        BaselineProfiler::Write(t.stage, elapsed, record);
    }
}
}  // namespace

void PolygonImportMetrics::OnAddStart(bool enabled, const std::string& scope, const std::string& item,
                                      uint64_t inputPoints) {
    if (!enabled) return;
    AddEventBoth(AddEvent::Start, scope, item, [&](PolygonAddStats& s) {
        s.startedCount++;
        s.inflightCount++;
        s.inputPointCount += inputPoints;
    });
}

void PolygonImportMetrics::OnAddComplete(bool enabled, const std::string& scope, const std::string& item,
                                         uint64_t geometries, uint64_t inserted, int64_t unionMs, int64_t insertMs,
                                         int64_t totalMs) {
    if (!enabled) return;
    AddEventBoth(AddEvent::Complete, scope, item, [&](PolygonAddStats& s) {
        s.completedCount++;
        // Keeps the count from going below zero when an end arrives without a start.
        if (s.inflightCount > 0) s.inflightCount--;
        s.geometryCount += geometries;
        s.insertedGeometryCount += inserted;
        s.unionElapsedMs += unionMs;
        s.insertElapsedMs += insertMs;
        s.totalElapsedMs += totalMs;
    });
}

void PolygonImportMetrics::OnAddFailed(bool enabled, const std::string& scope, const std::string& item,
                                       int64_t elapsedMs) {
    if (!enabled) return;
    AddEventBoth(AddEvent::Failed, scope, item, [&](PolygonAddStats& s) {
        s.failedCount++;
        if (s.inflightCount > 0) s.inflightCount--;
        // Failed adds share this sum with completed ones, so total_elapsed_ms covers both.
        s.totalElapsedMs += elapsedMs;
    });
}

void PolygonImportMetrics::OnPhase(bool enabled, const std::string& stage, const std::string& scope,
                                   const std::string& item, uint64_t inputPoints, uint64_t geometries,
                                   uint64_t inserted, int64_t elapsedMs, const std::string& elapsedName) {
    if (!enabled) return;
    std::lock_guard<std::mutex> lock(g_metricsMutex);
    struct Target { std::string key, stage, scope, item; };
    // The stage is part of the key, so phases are summed apart, each with its own total.
    const Target targets[2] = {{stage + ":" + scope + ":" + item, stage, scope, item},
                               {stage + ":total", stage + ".total", "all", "polygon"}};
    for (const Target& t : targets) {
        PolygonPhaseStats& s = g_phaseStats[t.key];
        s.count++;
        s.inputPointCount += inputPoints;
        s.geometryCount += geometries;
        s.insertedGeometryCount += inserted;
        s.elapsedMs += elapsedMs;
        if (!ShouldReport(s.count, s.lastReportCount, s.lastReportTime, MonotonicNs())) continue;
        BaselineRecord record;
        record.scope = t.scope;
        record.item = t.item;
        record.count = s.count;
        record.AddValue("polygon_count", s.count);
        record.AddValue("input_point_count", s.inputPointCount);
        record.AddValue("geometry_count", s.geometryCount);
        record.AddValue("inserted_geometry_count", s.insertedGeometryCount);
        // The caller names the time field, so each phase can label its own sum.
        record.AddValue(elapsedName, s.elapsedMs);
        BaselineProfiler::Write(t.stage, s.elapsedMs, record);
    }
}

// Takes a full key, such as "import.shape.polygon.add:total", and returns a copy made under the
// lock. Looking up with find keeps an unknown key from adding an entry; it gives default stats.
// Phase sums are not reachable here.
PolygonAddStats PolygonImportMetrics::Snapshot(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_metricsMutex);
    auto it = g_addStats.find(key);
    return it == g_addStats.end() ? PolygonAddStats{} : it->second;
}
