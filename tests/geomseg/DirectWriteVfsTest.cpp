// A database written through the direct-write VFS is the same file, byte for byte, as one written
// the usual way: over several gathered blocks, with the header page written again between the
// steps of a copy, and with reads of what was just written.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "db/DirectWriteVfs.h"
#include "db/ZRDBMemory.h"
#include "db/ZRDBUtils.h"
#include "support/FullDisk.h"
#include "support/TestSupport.h"

namespace {

std::string Bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Scalar(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
}

TEST(DirectWriteVfs, WritesTheSameFileAsTheDefaultVfs) {
    ASSERT_NE(DirectWriteVfs::Name(), nullptr);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("direct_vfs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // About 24 MB of 16 KB pages: three gathered blocks and more.
    sqlite3* memory = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &memory), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(memory,
                           "PRAGMA page_size = 16384; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
                           "INSERT INTO t SELECT i, printf('%0400d', i) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto save = [&](const std::filesystem::path& file, const char* vfs) {
        sqlite3* disk = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &disk, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(disk, "PRAGMA journal_mode = OFF; PRAGMA locking_mode = EXCLUSIVE; PRAGMA cache_size = -1024;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Steps of 300 pages: every step ends by writing the header page again.
        EXPECT_TRUE(ZRDBUtils::Backup(memory, disk, 300, {}));
        // Read back through the same connection before it is closed.
        EXPECT_EQ(Scalar(disk, "SELECT sum(length(v)) FROM t;"), "24000000");
        EXPECT_EQ(sqlite3_exec(disk, "CREATE TABLE u(x); INSERT INTO u VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_close(disk), SQLITE_OK);
    };
    save(dir / "usual.db", nullptr);
    save(dir / "direct.db", DirectWriteVfs::Name());
    sqlite3_close(memory);
    const std::string usual = Bytes(dir / "usual.db"), direct = Bytes(dir / "direct.db");
    EXPECT_GT(usual.size(), size_t(24) << 20);
    EXPECT_TRUE(usual == direct) << usual.size() << " vs " << direct.size();
    sqlite3* check = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "direct.db").c_str(), &check, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(Scalar(check, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(Scalar(check, "SELECT count(*) FROM t;"), "60000");
    sqlite3_close(check);
    std::filesystem::remove_all(dir);
}

// A save of an in-memory database that the disk cannot take leaves the old database file as it
// was: the last gathered block is written (and its failure seen) before the file is closed and
// renamed, whether the file is smaller than one block or larger; so does a save of a database
// small enough to go through the page cache.
TEST(DirectWriteVfs, ASaveTheDiskCannotTakeKeepsTheOldDatabase) {
    struct Direct {
        explicit Direct(bool on) { ZRDBMemory::SetBufferedSaveBytes(on ? 0 : int64_t{64} << 20); }
        ~Direct() { ZRDBMemory::SetBufferedSaveBytes(int64_t{64} << 20); }
    };
    travine::test::TempDir dir("direct_vfs_full");
    const std::string path = (dir.path() / "layer.db").string();
    auto rows = [&](const std::string& file) {
        sqlite3* db = nullptr;
        std::string count = "unreadable";
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            Scalar(db, "PRAGMA integrity_check;") == "ok")
            count = Scalar(db, "SELECT count(*) FROM t;");
        sqlite3_close(db);
        return count;
    };
    const std::pair<bool, int> cases[] = {{true, 2000}, {true, 30000}, {false, 30000}};
    for (const auto& [direct, newRows] : cases) {
        // About 1 MB, and about 12 MB: more than one block.
        SCOPED_TRACE(std::to_string(newRows) + (direct ? " rows, direct writes" : " rows, through the page cache"));
        Direct writes(direct);
        std::filesystem::remove(path);
        {
            ZRDBMemory old(path);
            ASSERT_EQ(sqlite3_exec(old.db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);"
                                           "INSERT INTO t VALUES (1, 'old'), (2, 'old');",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            ASSERT_TRUE(old.SaveToDisk(nullptr));
        }
        ASSERT_EQ(rows(path), "2");
        ZRDBMemory copy(path);
        const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(newRows) + ") INSERT INTO t SELECT i, printf('%0400d', i) FROM n;";
        ASSERT_EQ(sqlite3_exec(copy.db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        travine::test::FullDiskCase c;
        c.name = "layer database";
        c.files = {path};
        c.save = [&] { return copy.SaveToDisk(nullptr); };
        c.expectOld = [&] { EXPECT_EQ(rows(path), "2"); };
        c.expectNew = [&] { EXPECT_EQ(rows(path), std::to_string(newRows)); };
        travine::test::ExpectSafeOnFullDisk(c);
    }
}

}  // namespace
