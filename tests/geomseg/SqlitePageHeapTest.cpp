// SQLite's page-size allocations come from the library's page heap: values survive every way
// an allocation moves between the heap and malloc, databases on many threads at once keep their
// rows, and the blocks of a database that is closed go back (all but a spare per size and the
// few kept ready) and are taken again.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db/SqlitePageHeap.h"

namespace {

constexpr size_t kMB = size_t(1) << 20;

// Fills an in-memory database with rows of `bytes` digits (the row's number, zero-padded) and
// gives back the sum of their lengths and numbers read again, or -1 when a statement failed.
int64_t FillAndRead(sqlite3* db, int rows, int bytes) {
    const std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(rows) + ") INSERT INTO t SELECT i, printf('%0*d', " + std::to_string(bytes) + ", i) FROM n;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*), sum(length(v)), sum(CAST(v AS INTEGER)) FROM t;", -1, &stmt, nullptr) !=
        SQLITE_OK)
        return -1;
    int64_t result = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == rows)
        result = sqlite3_column_int64(stmt, 1) + sqlite3_column_int64(stmt, 2);
    sqlite3_finalize(stmt);
    return result;
}

int64_t Expected(int rows, int bytes) {
    int64_t total = 0;
    for (int i = 1; i <= rows; ++i) total += bytes + i;
    return total;
}

}  // namespace

TEST(SqlitePageHeap, AllocationsKeepTheirBytesAcrossSizes) {
    ASSERT_TRUE(SqlitePageHeap::Installed());
    // malloc-sized -> page-sized -> same class -> another class -> beyond the band -> back.
    const int sizes[] = {100, 4360, 4361, 6000, 20000, 5000, 50};
    auto* p = static_cast<unsigned char*>(sqlite3_malloc(sizes[0]));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < sizes[0]; ++i) p[i] = static_cast<unsigned char>(i * 7);
    int filled = sizes[0];
    for (size_t k = 1; k < std::size(sizes); ++k) {
        const int n = sizes[k];
        auto* q = static_cast<unsigned char*>(sqlite3_realloc(p, n));
        ASSERT_NE(q, nullptr) << n;
        EXPECT_GE(sqlite3_msize(q), static_cast<sqlite3_uint64>(n));
        const int kept = std::min(filled, n);
        for (int i = 0; i < kept; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << "size " << n << " byte " << i;
        for (int i = kept; i < n; ++i) q[i] = static_cast<unsigned char>(i * 7);
        if (k == 2) {
            EXPECT_EQ(q, p) << "a page-sized block grown within its slot stays where it is";
        }
        p = q;
        filled = n;
    }
    sqlite3_free(p);
}

TEST(SqlitePageHeap, DatabasesOnManyThreadsKeepTheirRowsAndGiveTheirBlocksBack) {
    ASSERT_TRUE(SqlitePageHeap::Installed());
    const size_t before = SqlitePageHeap::BlockBytes();
    constexpr int kThreads = 8, kRows = 8000, kBytes = 1500;
    std::vector<sqlite3*> dbs(kThreads, nullptr);
    std::vector<int64_t> sums(kThreads, -2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            if (sqlite3_open(":memory:", &dbs[t]) == SQLITE_OK) sums[t] = FillAndRead(dbs[t], kRows + t, kBytes);
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(sums[t], Expected(kRows + t, kBytes)) << "thread " << t;
    // Eight databases of about 12 MB each live in the heap's blocks.
    const size_t open = SqlitePageHeap::BlockBytes();
    EXPECT_GT(open, before + kThreads * 10 * kMB);
    for (sqlite3* db : dbs) sqlite3_close(db);
    // What stays is a spare block for each size used and the blocks kept ready (16 MB).
    const size_t closed = SqlitePageHeap::BlockBytes();
    EXPECT_LT(closed, before + (open - before) / 3);
    // The same databases again take the blocks given back rather than more of them.
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            sums[t] = -2;
            if (sqlite3_open(":memory:", &dbs[t]) == SQLITE_OK) sums[t] = FillAndRead(dbs[t], kRows + t, kBytes);
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(sums[t], Expected(kRows + t, kBytes)) << "thread " << t << ", again";
    EXPECT_LE(SqlitePageHeap::BlockBytes(), open + (open - before) / 4);
    for (sqlite3* db : dbs) sqlite3_close(db);
}
