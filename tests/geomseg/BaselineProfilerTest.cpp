// Baseline profiler: line format, file placement, switch and throttling. The switch is read once
// per process, so the switched-on cases run in a child process of this test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "GeomSegCommon.h"
#include "support/TestSupport.h"
#include "utils/BaselineProfiler.h"

namespace {

// Only the presence of the variable counts, not its value. The parent test sets it just around the
// child's run, so the same binary can tell which of its tests apply.
bool IsChild() { return std::getenv("GEOMSEG_PROFILER_CHILD") != nullptr; }

// Counts occurrences, which equal lines only while the needle appears at most once per line.
size_t CountLines(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(BaselineProfiler, FormatsRecordLines) {
    BaselineRecord record;
    record.scope = "all";
    record.item = "polygon";
    record.count = 1;
    record.AddValue("started_count", uint64_t{1});
    record.AddValue("delta", int64_t{-4});
    record.AddValue("", uint64_t{9});
    std::string line = BaselineProfiler::FormatLine("import.shape.polygon.add.start", 0, record);
    std::string peak = std::to_string(BaselineProfiler::PeakWorkingSetBytes());
    (void)peak;
    // The compared prefix stops before the peak's digits, since that number differs from run to
    // run.
    EXPECT_EQ(line.rfind("[ZRBaseline] stage=import.shape.polygon.add.start elapsed_ms=0 peak_working_set_bytes=", 0), 0u);
    // One joined string also fixes the order: scope and item in quotes, then the count, then the
    // added values in the order they were added, with the sign kept.
    EXPECT_NE(line.find(" scope=\"all\" item=\"polygon\" count=1 started_count=1 delta=-4"), std::string::npos);
    EXPECT_EQ(line.find("=9"), std::string::npos);
    EXPECT_GT(BaselineProfiler::PeakWorkingSetBytes(), 0u);

    BaselineRecord bare;
    std::string plain = BaselineProfiler::FormatLine("s", 5, bare);
    EXPECT_EQ(plain.find("scope="), std::string::npos);
    EXPECT_EQ(plain.find("count="), std::string::npos);
    // Quotes and backslashes each gain a backslash and the whole is wrapped in quotes, so the 5
    // characters a"b\c become 9.
    EXPECT_EQ(BaselineProfiler::QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(BaselineProfiler, AppendsToTheConfiguredFileCreatingItsFolder) {
    travine::test::TempDir dir;
    // Neither "new" nor "deeper" exists yet, so the first append has to create both.
    std::string file = (dir.path() / "new" / "deeper" / "base.log").string();
    setenv("ZRGEOMSEG_BASELINE_LOG_FILE", file.c_str(), 1);
    BaselineProfiler::AppendLine("first");
    BaselineProfiler::AppendLine("second");
    unsetenv("ZRGEOMSEG_BASELINE_LOG_FILE");
    EXPECT_EQ(travine::test::ReadFile(file), "first\nsecond\n");
    EXPECT_EQ(BaselineProfiler::LogDirectory(), ProgramDirectory() + "/log");
}

TEST(BaselineProfiler, MetricsDoNothingWhenSwitchedOff) {
    if (IsChild()) GTEST_SKIP();
    EXPECT_FALSE(BaselineProfiler::IsEnabled());
    // No other test uses the "dbOff" key, so a count of 0 can only mean this call recorded
    // nothing.
    PolygonImportMetrics::OnAddStart(false, "dbOff", "t", 10);
    EXPECT_EQ(PolygonImportMetrics::Snapshot("import.shape.polygon.add:dbOff:t").startedCount, 0u);
}

// Runs inside the child process with ZRGEOMSEG_BASELINE_LOG set by the parent.
TEST(BaselineProfilerChild, RecordsAndThrottles) {
    // This must come before the getenv calls below: in an ordinary run they return null, which
    // std::string cannot be built from.
    if (!IsChild()) GTEST_SKIP() << "runs as a child process";
    std::string expected = std::getenv("GEOMSEG_PROFILER_EXPECT");
    ASSERT_EQ(BaselineProfiler::IsEnabled(), expected == "on");
    // The change comes after the first IsEnabled call. In an "on" child a second read of the
    // environment would now give off, so the next check proves the value is kept.
    setenv("ZRGEOMSEG_BASELINE_LOG", "off", 1);
    ASSERT_EQ(BaselineProfiler::IsEnabled(), expected == "on");  // read once per process
    if (expected != "on") return;

    const std::string file = std::getenv("ZRGEOMSEG_BASELINE_LOG_FILE");
    for (int i = 0; i < 1000; ++i) PolygonImportMetrics::OnAddStart(true, "db1", "tbl", 5);
    std::string text = travine::test::ReadFile(file);
    // The trailing space in the needle keeps "start.total" records out of this count.
    EXPECT_EQ(CountLines(text, "stage=import.shape.polygon.add.start "), 1u);
    EXPECT_EQ(CountLines(text, "stage=import.shape.polygon.add.start.total "), 1u);
    PolygonImportMetrics::OnAddStart(true, "db1", "tbl", 5);  // the 1001st writes again
    text = travine::test::ReadFile(file);
    EXPECT_EQ(CountLines(text, "stage=import.shape.polygon.add.start "), 2u);
    EXPECT_NE(text.find("count=1001"), std::string::npos);

    // 1001 starts less this failure leave 1000 in flight. The failed call's 7 ms still enter the
    // total time, while the completed count stays at 0.
    PolygonImportMetrics::OnAddFailed(true, "db1", "tbl", 7);
    PolygonAddStats s = PolygonImportMetrics::Snapshot("import.shape.polygon.add:db1:tbl");
    EXPECT_EQ(s.inflightCount, 1000u);
    EXPECT_EQ(s.failedCount, 1u);
    EXPECT_EQ(s.totalElapsedMs, 7);
    EXPECT_EQ(s.completedCount, 0u);

    // Nothing was started for db2, so a completion without a start must leave the in-flight count
    // at 0, not below it.
    PolygonImportMetrics::OnAddComplete(true, "db2", "t", 1, 1, 0, 0, 3);
    EXPECT_EQ(PolygonImportMetrics::Snapshot("import.shape.polygon.add:db2:t").inflightCount, 0u);
    // The numbers 4, 1, 0 and 2 come back as input points, geometries, inserted geometries and
    // elapsed time; the last argument names the elapsed field.
    PolygonImportMetrics::OnPhase(true, "import.shape.polygon.union_sql", "db1", "tbl", 4, 1, 0, 2, "union_elapsed_ms");
    text = travine::test::ReadFile(file);
    EXPECT_NE(text.find("stage=import.shape.polygon.union_sql.total "), std::string::npos);
    EXPECT_NE(text.find("polygon_count=1 input_point_count=4 geometry_count=1 inserted_geometry_count=0 union_elapsed_ms=2"),
              std::string::npos);
}

TEST(BaselineProfiler, SwitchIsReadFromTheEnvironmentOncePerProcess) {
    if (IsChild()) GTEST_SKIP();
    const std::pair<const char*, const char*> cases[] = {{"TRUE", "on"}, {"Yes", "on"}, {"ON", "on"}, {"1", "on"},
                                                         {"2", "off"},   {"enable", "off"}, {"y", "off"}, {"", "off"}};
    for (auto [value, expect] : cases) {
        SCOPED_TRACE(value);
        // A new folder per case, so the child's record counts start from an empty log.
        travine::test::TempDir dir;
        std::string file = (dir.path() / "profile.log").string();
        setenv("GEOMSEG_PROFILER_CHILD", "1", 1);
        setenv("GEOMSEG_PROFILER_EXPECT", expect, 1);
        setenv("ZRGEOMSEG_BASELINE_LOG", value, 1);
        setenv("ZRGEOMSEG_BASELINE_LOG_FILE", file.c_str(), 1);
        std::string output;
        // The child is this same test binary, and the filter leaves only the child suite, so it
        // cannot start further children.
        int rc = travine::test::RunProgram("/proc/self/exe", {"--gtest_filter=BaselineProfilerChild.*"}, &output);
        // Cleared before the checks, so that later tests in this process do not take themselves
        // for the child and skip.
        unsetenv("GEOMSEG_PROFILER_CHILD");
        unsetenv("GEOMSEG_PROFILER_EXPECT");
        unsetenv("ZRGEOMSEG_BASELINE_LOG");
        unsetenv("ZRGEOMSEG_BASELINE_LOG_FILE");
        EXPECT_EQ(rc, 0) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
        // An exit code of 0 is not enough: a skipped test, or a filter that matches nothing, ends
        // with 0 too.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos);
    }
}

}  // namespace
