// Out of memory, malloc draws on the reserve instead of failing, and from then on statements on
// SpatiaLite connections stop instead of running into SpatiaLite calls that would read through
// a null block; the clean-up still runs, and arming again once memory is back clears it.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ZRGeomSegShapes.h"
#include "db/MemoryReserve.h"
#include "db/ZRDBUtils.h"

namespace {

uint64_t AddressSpaceBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}

int Step(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
    sqlite3_finalize(stmt);
    return rc;
}

// A statement long enough to pass its progress checks, calling into SpatiaLite.
constexpr const char* kWork =
    "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20000) "
    "SELECT count(ST_Area(MakePoint(k, k))) FROM n;";

// Allocates under an address-space limit until the reserve gave a block back: every malloc
// succeeds, the heap's growth failing first. 0, or the number of the check that failed.
int DrawOnTheReserve(std::vector<void*>& blocks) {
    const rlimit limit{AddressSpaceBytes() + (uint64_t(24) << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 13;
    while (!MemoryReserve::Short() && blocks.size() < 4096) {
        void* block = std::malloc(size_t(1) << 20);
        if (!block) return 14;
        blocks.push_back(block);
    }
    return MemoryReserve::Short() ? 0 : 15;
}

// The memory given back and the limit lifted, as after a spike that ended.
void EndSpike(std::vector<void*>& blocks) {
    for (void* block : blocks) std::free(block);
    blocks.clear();
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &none);
}

// The child's checks; its exit code is the first that failed (0: all held).
int RunOutOfMemory() {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 10;
    void* cache = ZRDBUtils::InitSpatialite(db);
    if (!MemoryReserve::Arm() || MemoryReserve::Short()) return 11;
    if (Step(db, kWork) != SQLITE_DONE) return 12;

    std::vector<void*> blocks;
    if (const int failed = DrawOnTheReserve(blocks)) return failed;
    if (Step(db, kWork) != SQLITE_INTERRUPT) return 16;
    {
        MemoryReserve::CleanUp cleaning;
        if (Step(db, "CREATE TABLE t(a); DROP TABLE t;") != SQLITE_DONE) return 17;
    }
    EndSpike(blocks);
    if (!MemoryReserve::Arm() || MemoryReserve::Short()) return 18;
    if (Step(db, kWork) != SQLITE_DONE) return 19;
    sqlite3_close(db);
    ZRDBUtils::ReleaseSpatialite(cache);
    return 0;
}

bool ExtentIs(ZRGeomSegShapes& set, int64_t minX, int64_t minY, int64_t maxX, int64_t maxY) {
    ZRExtent e;
    set.GetExtent(e);
    return e.minX == minX && e.minY == minY && e.maxX == maxX && e.maxY == maxY;
}

// A spike outside any shape step or conversion (the editor's, say) that drew on the reserve and
// ended leaves the shape sets readable; within a task the shortage stays its failure.
int RunSpikeOutsideTasks() {
    ZRGeomSegShapes set("GeomReserveSpike", "Orig_Layer_1");
    set.ResetTables();
    // Enough rows that reading them takes the statement through its progress checks.
    for (int64_t k = 0; k < 500; ++k)
        set.AddPolygon({{1000 + k, 2000}, {5000, 2000}, {5000, 7000 - k}, {1000 + k, 7000 - k}, {1000 + k, 2000}}, 100,
                       "");
    if (!set.SaveMemoryDb()) return 10;
    if (!MemoryReserve::Arm() || !ExtentIs(set, 1000, 2000, 5000, 7000)) return 11;

    std::vector<void*> blocks;
    if (const int failed = DrawOnTheReserve(blocks)) return failed;
    EndSpike(blocks);
    // No step or conversion took the reserve again: the layer's extent (the conversion
    // dialog's proposal) is read all the same.
    if (!ExtentIs(set, 1000, 2000, 5000, 7000)) return 20;
    if (MemoryReserve::Short()) return 21;

    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 22;
    void* cache = ZRDBUtils::InitSpatialite(db);
    {
        MemoryReserve::Task task;
        if (const int failed = DrawOnTheReserve(blocks)) return 30 + failed;
        EndSpike(blocks);
        // The task ran short: its statements stop until it has ended and armed again.
        if (Step(db, kWork) != SQLITE_INTERRUPT) return 23;
        if (!MemoryReserve::Short()) return 24;
    }
    if (Step(db, kWork) != SQLITE_DONE) return 25;
    if (!ExtentIs(set, 1000, 2000, 5000, 7000)) return 26;
    sqlite3_close(db);
    ZRDBUtils::ReleaseSpatialite(cache);
    return 0;
}

}  // namespace

TEST(MemoryReserve, OutOfMemoryMallocDrawsOnTheReserveAndSpatialiteStatementsStop) {
#ifndef GEOMSEG_THREAD_CACHING_MALLOC
    GTEST_SKIP() << "malloc draws on the reserve on the thread-caching allocator only";
#endif
    // The reserve and the limit are the process's own: a fresh process of this program runs
    // them (the exit code is the number of the first check that failed).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(RunOutOfMemory()), testing::ExitedWithCode(0), "");
}

TEST(MemoryReserve, ASpikeOutsideTasksThatEndedLeavesStatementsRunning) {
#ifndef GEOMSEG_THREAD_CACHING_MALLOC
    GTEST_SKIP() << "malloc draws on the reserve on the thread-caching allocator only";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(RunSpikeOutsideTasks()), testing::ExitedWithCode(0), "");
}
