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

// The child's checks; its exit code is the first that failed (0: all held).
int RunOutOfMemory() {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 10;
    void* cache = ZRDBUtils::InitSpatialite(db);
    constexpr const char* kWork =
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20000) "
        "SELECT count(ST_Area(MakePoint(k, k))) FROM n;";
    if (!MemoryReserve::Arm() || MemoryReserve::Short()) return 11;
    if (Step(db, kWork) != SQLITE_DONE) return 12;

    const rlimit limit{AddressSpaceBytes() + (uint64_t(24) << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 13;
    std::vector<void*> blocks;
    // Every malloc succeeds until the heap could not grow and the reserve gave a block back.
    while (!MemoryReserve::Short() && blocks.size() < 4096) {
        void* block = std::malloc(size_t(1) << 20);
        if (!block) return 14;
        blocks.push_back(block);
    }
    if (!MemoryReserve::Short()) return 15;
    if (Step(db, kWork) != SQLITE_INTERRUPT) return 16;
    {
        MemoryReserve::CleanUp cleaning;
        if (Step(db, "CREATE TABLE t(a); DROP TABLE t;") != SQLITE_DONE) return 17;
    }
    for (void* block : blocks) std::free(block);
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &none);
    if (!MemoryReserve::Arm() || MemoryReserve::Short()) return 18;
    if (Step(db, kWork) != SQLITE_DONE) return 19;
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
