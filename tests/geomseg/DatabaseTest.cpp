// Database utilities, in-memory copies, layer-database resets and saves, polygon encoding.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <atomic>
#include <thread>
#include <vector>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "DbFixture.h"
#include "db/GeometryBlob.h"
#include "db/GeometryText.h"
#include "db/RowRunInsert.h"
#include "db/RowSink.h"
#include "db/SpatialWorkers.h"
#include "db/ZRDBLib.h"
#include "db/ZRDBMemory.h"
#include "db/ZRDBUtils.h"
#include "support/DatabaseDigest.h"
#include "support/FullDisk.h"
#include "support/WaitUntil.h"
#include "utils/BaselineProfiler.h"

namespace {

struct Conn {
    sqlite3* db = nullptr;
    void* cache = nullptr;
    explicit Conn(bool spatial) {
        sqlite3_open(":memory:", &db);
        if (spatial) {
            EXPECT_EQ(ZRDBUtils::LoadSpatialite(db, cache), 0);
        }
    }
    ~Conn() {
        sqlite3_close(db);
        ZRDBUtils::ReleaseSpatialite(cache);
    }
    std::string Scalar(const std::string& sql) {
        std::string out;
        int rc = ZRDBUtils::QueryScalar(db, sql, out);
        return rc == 0 ? out : "<" + std::to_string(rc) + ">";
    }
};

// Workers open their connections at the same time; SpatiaLite's set-up changes the process
// locale, which no two threads may do at once (a ThreadSanitizer build reports it when they do).
TEST(ZRDBUtils, SpatialiteSetUpOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> working{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                Conn c(false);
                c.cache = ZRDBUtils::InitSpatialite(c.db);
                if (c.cache && c.Scalar("SELECT ST_Area(GeomFromText('POLYGON((0 0, 2 0, 2 3, 0 0))'));") == "3.0")
                    ++working;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(working.load(), 80);
}

TEST(ZRDBUtils, ShapeTableHasARegisteredGeometryColumnAndIndex) {
    Conn c(true);
    EXPECT_EQ(ZRDBUtils::CreateShapeTable(c.db, "Layer1"), 0);
    EXPECT_EQ(c.Scalar("SELECT srid FROM geometry_columns WHERE f_table_name = 'layer1' AND f_geometry_column = 'geometry';"),
              "3857");
    EXPECT_EQ(c.Scalar("SELECT spatial_index_enabled FROM geometry_columns WHERE f_table_name = 'layer1';"), "1");
    EXPECT_TRUE(ZRDBUtils::TableExists(c.db, "Layer1"));
    EXPECT_TRUE(ZRDBUtils::TableExists(c.db, "idx_Layer1_geometry"));
    EXPECT_EQ(ZRDBUtils::CreateShapeTable(c.db, "Layer1"), 0);  // exists: nothing to do
    EXPECT_EQ(ZRDBUtils::CreatePlainShapeTable(c.db, "Plain"), 0);
    EXPECT_EQ(c.Scalar("SELECT count(*) FROM geometry_columns WHERE f_table_name = 'plain';"), "0");

    Conn plain(false);
    EXPECT_EQ(ZRDBUtils::CreateShapeTable(plain.db, "T"), ZRErrGeometryColumn);
    EXPECT_TRUE(ZRDBUtils::TableExists(plain.db, "T"));
    EXPECT_FALSE(ZRDBUtils::TableExists(plain.db, "Missing"));
}

TEST(ZRDBUtils, QueriesReportNoRowNullAndStepFailures) {
    Conn c(false);
    ZRDBUtils::Exec(c.db, "CREATE TABLE t (a TEXT, b TEXT); INSERT INTO t VALUES ('x', NULL), (NULL, 'y'), ('z', 'w');");
    std::string out = "keep";
    EXPECT_EQ(ZRDBUtils::QueryScalar(c.db, "SELECT a FROM t WHERE 0;", out), ZRErrNoRow);
    EXPECT_EQ(out, "keep");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZRDBUtils::QueryScalar(c.db, "SELECT NULL;", out), ZRErrNullValue);
    EXPECT_EQ(ZRDBUtils::QueryScalar(c.db, "SELEC nonsense;", out), ZRErrPrepare);

    ZRRowList rows;
    EXPECT_EQ(ZRDBUtils::QueryRows(c.db, "SELECT a, b FROM t ORDER BY rowid;", 2, rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][1], "");
    ZRTextList list;
    EXPECT_EQ(ZRDBUtils::QueryColumn(c.db, "SELECT a FROM t ORDER BY rowid;", list), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(list, (ZRTextList{"x", "z"}));

    // A failure while stepping is an error, not the end of the rows.
    ZRRowList partial;
    EXPECT_EQ(ZRDBUtils::QueryRows(c.db, "SELECT abs(-9223372036854775807 - 1) FROM t;", 1, partial), ZRErrStepRows);
}

TEST(ZRDBUtils, BackupCopiesTheWholeDatabase) {
    Conn src(false), dst(false);
    ZRDBUtils::Exec(dst.db, "CREATE TABLE old (a);");
    EXPECT_TRUE(ZRDBUtils::Backup(src.db, dst.db));
    EXPECT_FALSE(ZRDBUtils::TableExists(dst.db, "old"));
}

TEST(ZRDBUtils, MakeValidWorksOnThisSpatiaLite) {
    Conn c(true);
    EXPECT_EQ(c.Scalar("SELECT ST_AsText(ST_MakeValid(GeomFromText('POLYGON((0 0, 10 10, 10 0, 0 10, 0 0))', 3857)));"),
              "MULTIPOLYGON(((0 0, 0 10, 5 5, 0 0)), ((10 10, 10 0, 5 5, 10 10)))");
}

TEST(ZRDBUtils, NamesAreSanitisedAndQuoted) {
    EXPECT_EQ(SanitizeName("Orig_Layer_3"), "Orig_Layer_3");
    EXPECT_EQ(SanitizeName("a'b;c"), "a_27b_3Bc");
    EXPECT_EQ(SanitizeName("../x/y"), "_2E_2E_2Fx_2Fy");
    EXPECT_EQ(SanitizeName(SanitizeName("a b")), SanitizeName("a b"));
    EXPECT_EQ(QuoteIdent("t\"x"), "\"t\"\"x\"");
}

class MemoryRegistryTest : public DbFixture {};

TEST_F(MemoryRegistryTest, CopiesAreSharedByPathAndSavedOnRequest) {
    auto& reg = ZRDBMemoryRegistry::Instance();
    std::filesystem::create_directories(m_dir.path() / "db");
    std::string a = DbFile("a"), b = DbFile("b");
    ZRDBMemory* m1 = reg.Acquire(a);
    ZRDBMemory* m2 = reg.Acquire(a);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(reg.RefCount(a), 2);
    ZRDBMemory* mb = reg.Acquire(b);
    EXPECT_NE(mb, m1);
    ZRDBUtils::Exec(m1->db, "CREATE TABLE kept (v); INSERT INTO kept VALUES (7);");
    EXPECT_TRUE(reg.Save(a, nullptr));
    ZRDBUtils::Exec(m1->db, "CREATE TABLE lost (v);");
    reg.Release(a);
    EXPECT_EQ(reg.RefCount(a), 1);
    reg.Release(a);
    EXPECT_EQ(reg.RefCount(a), 0);
    reg.Release(b);
    EXPECT_EQ(FileScalar(a, "SELECT v FROM kept;"), "7");

    ZRDBMemory* again = reg.Acquire(a);
    EXPECT_TRUE(ZRDBUtils::TableExists(again->db, "kept"));
    EXPECT_FALSE(ZRDBUtils::TableExists(again->db, "lost"));
    ZRDBMemoryTimings t;
    EXPECT_TRUE(reg.Save(a, &t));
    EXPECT_GE(t.copy, 0);
    EXPECT_GE(t.open, 0);
    reg.Release(a);
}

// A copy made now from its file has the file read alongside, on another thread, by a connection
// that sees what the copy is made from: no other connection can write the file meanwhile (its
// write waits, here it is refused at once), and one can as soon as the copy is made. A copy made
// before, or no file, reads nothing; a file put in the path's place meanwhile makes what was read
// not the copy's.
TEST_F(MemoryRegistryTest, AFileIsReadAlongsideItsCopyAsTheCopyIsMade) {
    auto& reg = ZRDBMemoryRegistry::Instance();
    std::filesystem::create_directories(m_dir.path() / "db");
    const std::string path = DbFile("along");
    {
        sqlite3* made = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &made), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(made, "CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(made);
    }
    std::string seen;
    int written = -1;
    std::thread::id on;
    bool ran = false;
    ZRDBMemory* copy = reg.AcquireReading(
        path,
        [&](sqlite3* file) {
            on = std::this_thread::get_id();
            ZRDBUtils::QueryScalar(file, "SELECT group_concat(v) FROM t;", seen);
            sqlite3* writer = nullptr;
            sqlite3_open(path.c_str(), &writer);
            written = sqlite3_exec(writer, "INSERT INTO t VALUES (4);", nullptr, nullptr, nullptr);
            sqlite3_close(writer);
        },
        ran);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, "1,2,3");
    EXPECT_EQ(written, SQLITE_BUSY);
    EXPECT_NE(on, std::this_thread::get_id());
    std::string inCopy;
    ASSERT_EQ(ZRDBUtils::QueryScalar(copy->db, "SELECT group_concat(v) FROM t;", inCopy), 0);
    EXPECT_EQ(inCopy, "1,2,3");
    {
        sqlite3* writer = nullptr;
        sqlite3_open(path.c_str(), &writer);
        EXPECT_EQ(sqlite3_exec(writer, "INSERT INTO t VALUES (4);", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(writer);
    }
    bool again = true;
    EXPECT_EQ(reg.AcquireReading(path, [&](sqlite3*) { ADD_FAILURE() << "read beside a copy made before"; }, again), copy);
    EXPECT_FALSE(again);
    reg.Release(path);
    reg.Release(path);
    // A file put in the path's place while the copy is made: what was read is not the copy's.
    const std::string moved = DbFile("moved"), other = DbFile("other");
    std::filesystem::copy_file(path, moved);
    std::filesystem::copy_file(path, other);
    ZRDBMemory* replaced = reg.AcquireReading(
        moved, [&](sqlite3*) { std::filesystem::rename(other, moved); }, again);
    EXPECT_NE(replaced, nullptr);
    EXPECT_FALSE(again);
    reg.Release(moved);
    const std::string none = DbFile("none");
    ZRDBMemory* empty = reg.AcquireReading(none, [&](sqlite3*) { ADD_FAILURE() << "read without a file"; }, again);
    EXPECT_NE(empty, nullptr);
    EXPECT_FALSE(again);
    reg.Release(none);
}

// A copy takes the page size of the file it loads, whatever it is; a new or empty file gets the
// large pages of new copies. Either way the content survives a save and a new load.
TEST_F(MemoryRegistryTest, CopiesKeepTheFilesPageSizeAndNewFilesGetLargePages) {
    std::filesystem::create_directories(m_dir.path() / "db");
    struct Case {
        const char* name;
        int filePageSize;  // 0: no file; -1: an empty file
        int expected;
    } cases[] = {{"small", 4096, 4096},
                 {"large", 65536, 65536},
                 {"missing", 0, ZRDBMemory::kNewPageSize},
                 {"empty", -1, ZRDBMemory::kNewPageSize}};
    auto& reg = ZRDBMemoryRegistry::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = DbFile(c.name);
        if (c.filePageSize < 0) m_dir.writeFile(std::string("db/") + c.name + ".db", "");
        if (c.filePageSize > 0) {
            sqlite3* disk = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &disk), SQLITE_OK);
            ZRDBUtils::Exec(disk, "PRAGMA page_size = " + std::to_string(c.filePageSize) +
                                      "; CREATE TABLE kept (v); INSERT INTO kept VALUES (7);");
            sqlite3_close(disk);
        }
        ZRDBMemory* copy = reg.Acquire(file);
        std::string size;
        ZRDBUtils::QueryScalar(copy->db, "PRAGMA page_size;", size);
        EXPECT_EQ(size, std::to_string(c.expected));
        if (c.filePageSize <= 0) ZRDBUtils::Exec(copy->db, "CREATE TABLE kept (v); INSERT INTO kept VALUES (7);");
        EXPECT_TRUE(reg.Save(file, nullptr));
        reg.Release(file);
        EXPECT_EQ(FileScalar(file, "PRAGMA page_size;"), std::to_string(c.expected));
        copy = reg.Acquire(file);
        std::string v;
        ZRDBUtils::QueryScalar(copy->db, "SELECT v FROM kept;", v);
        EXPECT_EQ(v, "7");
        reg.Release(file);
    }
}

TEST_F(MemoryRegistryTest, BadFilesAreRefusedAndLeftAlone) {
    std::filesystem::create_directories(m_dir.path() / "db");
    const std::string junk = "this is not an SQLite database, but the user's data";
    std::string file = m_dir.writeFile("db/junk.db", junk).string();
    EXPECT_THROW(ZRDBMemoryRegistry::Instance().Acquire(file), int);
    EXPECT_EQ(ZRDBMemoryRegistry::Instance().RefCount(file), 0);
    EXPECT_EQ(travine::test::ReadFile(file), junk);

    {
        // A locked file: another connection holds an exclusive lock.
        std::string locked = DbFile("locked");
        sqlite3* other = nullptr;
        sqlite3_open(locked.c_str(), &other);
        sqlite3_exec(other, "CREATE TABLE x (a); PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
        EXPECT_THROW(ZRDBMemoryRegistry::Instance().Acquire(locked), int);
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    {
        // A database whose schema SQLite cannot parse.
        std::string broken = DbFile("broken");
        sqlite3* other = nullptr;
        sqlite3_open(broken.c_str(), &other);
        sqlite3_exec(other,
                     "CREATE TABLE x (a); PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES ('table', 'y', 'y', 0, "
                     "'CREATE TABLE y (');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(other);
        const std::string bytes = travine::test::ReadFile(broken);
        EXPECT_THROW(ZRDBMemoryRegistry::Instance().Acquire(broken), int);
        EXPECT_EQ(ZRDBMemoryRegistry::Instance().RefCount(broken), 0);
        EXPECT_EQ(travine::test::ReadFile(broken), bytes);
    }
}

TEST_F(MemoryRegistryTest, AFailedSaveIsReportedAndKeepsTheOldFile) {
    ZRDBLib lib("keep", "T");
    ASSERT_TRUE(lib.SaveMemoryDb());
    std::string file = DbFile("keep");
    auto before = std::filesystem::file_size(file);
    lib.Exec("CREATE TABLE extra (v);");
    // Block the temporary file the save writes first.
    std::filesystem::create_directories(file + ".saving-" + std::to_string(::getpid()) + "/x");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(lib.SaveMemoryDb());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::filesystem::file_size(file), before);
    EXPECT_EQ(FileScalar(file, "SELECT count(*) FROM sqlite_master WHERE name = 'extra';"), "0");
}

// A save that runs out of room half way through its copy (here: the file size limit) reports
// failure, leaves the old file byte for byte as it was and leaves no temporary file behind.
TEST_F(MemoryRegistryTest, ASaveCutShortKeepsTheOldFileAsItWas) {
    ZRDBLib lib("full", "T");
    lib.Exec("CREATE TABLE kept (v); INSERT INTO kept VALUES (7);");
    ASSERT_TRUE(lib.SaveMemoryDb());
    const std::string file = DbFile("full");
    const std::string before = travine::test::ReadFile(file);
    // Far more than the limit below, so the copy fails after it has written part of the file.
    lib.Exec("CREATE TABLE extra (v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
             "INSERT INTO extra SELECT randomblob(4000) FROM n;");
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = before.size() + 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const bool saved_ok = lib.SaveMemoryDb();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(travine::test::ReadFile(file), before);
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path() / "db"))
        EXPECT_EQ(entry.path().filename().string().find(".saving-"), std::string::npos) << entry.path();
    // Nothing was lost in memory: once there is room again the save goes through.
    EXPECT_TRUE(lib.SaveMemoryDb());
    EXPECT_EQ(FileScalar(file, "SELECT count(*) FROM extra;"), "2000");
}

// New databases start as copies of a template of the spatial metadata: the same content (but
// for the history rows' time, the template's) as SpatiaLite's own set-up makes, with the large
// pages of a new file, and SpatiaLite working on them.
TEST_F(MemoryRegistryTest, NewDatabasesHoldTheMetadataSpatiaLiteMakes) {
    std::filesystem::create_directories(m_dir.path() / "db");
    const std::string page = std::to_string(ZRDBMemory::kNewPageSize);
    auto saved = [&](sqlite3* db, const std::string& name) {
        const std::string file = (m_dir.path() / (name + ".db")).string();
        sqlite3* disk = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &disk), SQLITE_OK);
        EXPECT_TRUE(ZRDBUtils::Backup(db, disk));
        sqlite3_close(disk);
        return file;
    };
    auto history = [](sqlite3* db) {
        std::string t;
        ZRDBUtils::QueryScalar(db, "SELECT group_concat(timestamp) FROM spatialite_history;", t);
        return t;
    };
    // What SpatiaLite's own set-up leaves.
    Conn made(false);
    ZRDBUtils::Exec(made.db, "PRAGMA page_size = " + page + ";");
    ASSERT_EQ(ZRDBUtils::LoadSpatialite(made.db, made.cache), 0);
    const std::string expected = travine::test::DatabaseDigest(saved(made.db, "made"));

    auto& reg = ZRDBMemoryRegistry::Instance();
    const std::string file = DbFile("first");
    ZRDBMemory* first = reg.Acquire(file);
    EXPECT_EQ(travine::test::DatabaseDigest(saved(first->db, "copy")), expected);
    std::string size;
    ZRDBUtils::QueryScalar(first->db, "PRAGMA page_size;", size);
    EXPECT_EQ(size, page);
    std::string secureDelete;
    ZRDBUtils::QueryScalar(first->db, "PRAGMA secure_delete;", secureDelete);
    EXPECT_EQ(secureDelete, "2");  // the connection's settings stay as OpenMemory made them
    const std::string time = history(first->db);
    EXPECT_FALSE(time.empty());
    EXPECT_EQ(ZRDBUtils::CreateShapeTable(first->db, "T"), 0);
    ZRDBUtils::Exec(first->db, "INSERT INTO T (geometry) VALUES (GeomFromText('POLYGON((0 0, 2 0, 2 3, 0 0))', 3857));");
    std::string area;
    ZRDBUtils::QueryScalar(first->db, "SELECT ST_Area(geometry) FROM T;", area);
    EXPECT_EQ(area, "3.0");
    std::string copied;
    ZRDBUtils::QueryScalar(first->db, "SELECT max(timestamp) FROM spatialite_history;", copied);
    reg.Release(file);

    // A later database, made once the clock has moved past the history's times, holds the same
    // ones: it was copied, not made again.
    ASSERT_TRUE(travine::test::WaitUntilTrue([&] {
        std::string now;
        ZRDBUtils::QueryScalar(made.db, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now');", now);
        return now > copied;
    })) << "the clock did not move past " << copied;
    ZRDBMemory* later = reg.Acquire(DbFile("later"));
    EXPECT_EQ(history(later->db), time);
    reg.Release(DbFile("later"));
}

// Databases made while the pages they hold are bounded: SQLite's temporary folder for the test
// (the folder of its unnamed files) and the bound, both put back when it ends.
class HeldPagesTest : public MemoryRegistryTest {
protected:
    void SetUp() override {
        MemoryRegistryTest::SetUp();
        std::filesystem::create_directories(m_dir.path() / "db");
        std::filesystem::create_directories(Temporary());
        sqlite3_temp_directory = sqlite3_mprintf("%s", Temporary().c_str());
        ZRDBMemory::SetPagesHeld(kHeld);
    }
    void TearDown() override {
        ZRDBMemory::SetPagesHeld(0);
        sqlite3_free(sqlite3_temp_directory);
        sqlite3_temp_directory = nullptr;
        MemoryRegistryTest::TearDown();
    }
    std::string Temporary() const { return (m_dir.path() / "tmp").string(); }
    // Files of the temporary folder this process holds open, all of them deleted.
    int OpenTemporaryFiles(bool& allDeleted) const {
        int open = 0;
        allDeleted = true;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (ec || target.rfind(Temporary() + "/", 0) != 0) continue;
            ++open;
            allDeleted = allDeleted && target.size() > 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0;
        }
        return open;
    }
    static constexpr size_t kHeld = size_t(256) << 10;
    // 2000 rows of 4000 digits each (8 MB), the row's number among them.
    static constexpr const char* kFill =
        "CREATE TABLE big (v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO big SELECT printf('%04000d', i) FROM n;";
    static constexpr const char* kSum = "SELECT count(*) || ' ' || sum(CAST(v AS INTEGER)) FROM big;";
    static constexpr const char* kFull = "2000 2001000";
};

// Past its bound a database's pages lie in an unnamed file of SQLite's temporary folder, deleted
// as it was made, and its cache holds no more than the bound, whatever the page size it loaded
// (the bound is in bytes); rows written there and changes rolled back over spilled pages read
// back as they were, and a copy's database file changes only when it is saved.
TEST_F(HeldPagesTest, PagesPastTheBoundLieInADeletedTemporaryFile) {
    struct Case {
        const char* name;
        int filePageSize;  // 0: no file; -1: a private database
    } cases[] = {{"new copy", 0}, {"copy of a file of 4 KB pages", 4096}, {"private", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = DbFile(std::string("held") + std::to_string(c.filePageSize + 1));
        if (c.filePageSize > 0) {
            sqlite3* disk = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &disk), SQLITE_OK);
            ZRDBUtils::Exec(disk, "PRAGMA page_size = " + std::to_string(c.filePageSize) + "; CREATE TABLE kept (v);");
            sqlite3_close(disk);
        }
        const std::string before = c.filePageSize > 0 ? travine::test::ReadFile(file) : "";
        std::unique_ptr<ZRDBMemory> own;
        ZRDBMemory* db = nullptr;
        if (c.filePageSize < 0)
            db = (own = std::make_unique<ZRDBMemory>(ZRDBMemory::Unbound{})).get();
        else
            db = ZRDBMemoryRegistry::Instance().Acquire(file);
        EXPECT_EQ(db->PagesHeldHere(), kHeld);
        ASSERT_EQ(ZRDBUtils::Exec(db->db, kFill), SQLITE_OK);
        ASSERT_EQ(ZRDBUtils::Exec(db->db, "BEGIN; DELETE FROM big WHERE rowid % 2 = 0; UPDATE big SET v = '7';"
                                          "CREATE TABLE gone (v); ROLLBACK;"),
                  SQLITE_OK);
        std::string sum, pages, pageSize;
        ZRDBUtils::QueryScalar(db->db, kSum, sum);
        EXPECT_EQ(sum, kFull);
        EXPECT_FALSE(ZRDBUtils::TableExists(db->db, "gone"));
        ZRDBUtils::QueryScalar(db->db, "PRAGMA page_count;", pages);
        ZRDBUtils::QueryScalar(db->db, "PRAGMA page_size;", pageSize);
        EXPECT_GE(std::stoll(pages) * std::stoll(pageSize), 8000000);
        int cached = 0, highest = 0;
        ASSERT_EQ(sqlite3_db_status(db->db, SQLITE_DBSTATUS_CACHE_USED, &cached, &highest, 0), SQLITE_OK);
        EXPECT_LE(size_t(cached), kHeld + kHeld / 4);
        bool deleted = false;
        EXPECT_GE(OpenTemporaryFiles(deleted), 1);
        EXPECT_TRUE(deleted);
        EXPECT_TRUE(std::filesystem::is_empty(Temporary()));
        if (c.filePageSize < 0) continue;
        if (c.filePageSize > 0)
            EXPECT_EQ(travine::test::ReadFile(file), before);
        else
            EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(ZRDBMemoryRegistry::Instance().Save(file, nullptr));
        ZRDBMemoryRegistry::Instance().Release(file);
        EXPECT_EQ(FileScalar(file, kSum), kFull);
    }
    bool deleted = false;
    EXPECT_EQ(OpenTemporaryFiles(deleted), 0);
}

// A private database put back to the state it was kept in loses every table made since, and has
// the tables and rows it held then, its pages too (also those past the bound, in its temporary
// file); a statement of its connection still reading refuses it, and the database stays as it
// is; a file's copy keeps no such state.
TEST_F(HeldPagesTest, APrivateDatabaseGoesBackToTheStateItWasKeptIn) {
    for (const size_t held : {size_t(0), kHeld}) {
        SCOPED_TRACE(held ? "past the bound" : "in memory");
        ZRDBMemory::SetPagesHeld(held);
        ZRDBMemory memory{ZRDBMemory::Unbound{}};
        sqlite3* db = memory.db;
        auto scalar = [&](const std::string& sql) {
            std::string out;
            return ZRDBUtils::QueryScalar(db, sql, out) == 0 ? out : "<failed>";
        };
        const std::string schema = "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master ORDER BY name);";
        EXPECT_FALSE(memory.ReturnToBlank());
        ASSERT_EQ(ZRDBUtils::Exec(db, "CREATE TABLE Source (id INTEGER PRIMARY KEY AUTOINCREMENT, v);"
                                      "INSERT INTO Source (v) VALUES ('a'), ('b');"),
                  SQLITE_OK);
        const std::string pages = scalar("PRAGMA page_count;"), version = scalar("PRAGMA schema_version;");
        ASSERT_TRUE(memory.KeepBlank());
        ASSERT_EQ(ZRDBUtils::Exec(db, kFill), SQLITE_OK);
        ASSERT_EQ(ZRDBUtils::Exec(db, "DELETE FROM Source; INSERT INTO Source (v) VALUES ('c');"
                                      "CREATE TABLE org_Cut (id INTEGER PRIMARY KEY AUTOINCREMENT, g);"
                                      "CREATE INDEX org_Cut_g ON org_Cut (g); INSERT INTO org_Cut (g) VALUES (1);"),
                  SQLITE_OK);
        EXPECT_EQ(scalar(kSum), kFull);

        sqlite3_stmt* reading = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM big;", -1, &reading, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);
        EXPECT_FALSE(memory.ReturnToBlank());
        sqlite3_finalize(reading);
        EXPECT_EQ(scalar(schema), "Source big org_Cut org_Cut_g sqlite_sequence");
        EXPECT_EQ(scalar(kSum), kFull);

        ASSERT_TRUE(memory.ReturnToBlank());
        EXPECT_EQ(scalar(schema), "Source sqlite_sequence");
        EXPECT_EQ(scalar("SELECT group_concat(id || v, ' ') FROM Source;"), "1a 2b");
        EXPECT_EQ(scalar("SELECT seq FROM sqlite_sequence WHERE name = 'Source';"), "2");
        EXPECT_EQ(scalar("PRAGMA page_count;"), pages);
        EXPECT_GT(std::stoll(scalar("PRAGMA schema_version;")), std::stoll(version));
        // Tables of the same names are made again, as on a new database.
        ASSERT_EQ(ZRDBUtils::Exec(db, "CREATE TABLE org_Cut (id INTEGER PRIMARY KEY AUTOINCREMENT, g);"
                                      "INSERT INTO org_Cut (g) VALUES (2);"),
                  SQLITE_OK);
        EXPECT_EQ(scalar("SELECT id || ' ' || g FROM org_Cut;"), "1 2");
        EXPECT_TRUE(memory.ReturnToBlank());
        EXPECT_EQ(scalar(schema), "Source sqlite_sequence");
    }
    ZRDBMemory::SetPagesHeld(0);
    const std::string file = DbFile("blank");
    ZRDBMemory* copy = ZRDBMemoryRegistry::Instance().Acquire(file);
    ASSERT_EQ(ZRDBUtils::Exec(copy->db, "CREATE TABLE kept (v);"), SQLITE_OK);
    EXPECT_FALSE(copy->KeepBlank());
    EXPECT_FALSE(copy->ReturnToBlank());
    EXPECT_TRUE(ZRDBUtils::TableExists(copy->db, "kept"));
    ZRDBMemoryRegistry::Instance().Release(file);
}

// A temporary folder without room (here: a file size limit) fails the write that needed it, which
// is counted as short of room in the folder SQLite writes to; the rows written before stay, and
// the database takes the rows once there is room again.
TEST_F(HeldPagesTest, AFullTemporaryFolderFailsTheWriteThatNeededIt) {
    ZRDBMemory db{ZRDBMemory::Unbound{}};
    ASSERT_EQ(ZRDBUtils::Exec(db.db, "CREATE TABLE few (v); INSERT INTO few VALUES (1), (2);"), SQLITE_OK);
    EXPECT_EQ(ZRDBMemory::TemporaryFolder(), Temporary());
    const uint64_t shortBefore = ZRDBMemory::WritesShortOfRoom();
    {
        travine::test::ScopedFileSizeLimit full(size_t(1) << 20);
        testing::internal::CaptureStderr();
        EXPECT_NE(ZRDBUtils::Exec(db.db, std::string("BEGIN; ") + kFill + " COMMIT;"), SQLITE_OK);
        testing::internal::GetCapturedStderr();
        ZRDBUtils::Exec(db.db, "ROLLBACK;");  // when SQLite did not roll it back itself
    }
    EXPECT_GT(ZRDBMemory::WritesShortOfRoom(), shortBefore);
    std::string few;
    ZRDBUtils::QueryScalar(db.db, "SELECT count(*) FROM few;", few);
    EXPECT_EQ(few, "2");
    EXPECT_FALSE(ZRDBUtils::TableExists(db.db, "big"));
    const uint64_t shortAfter = ZRDBMemory::WritesShortOfRoom();
    ASSERT_EQ(ZRDBUtils::Exec(db.db, kFill), SQLITE_OK);
    EXPECT_EQ(ZRDBMemory::WritesShortOfRoom(), shortAfter);
    std::string big;
    ZRDBUtils::QueryScalar(db.db, kSum, big);
    EXPECT_EQ(big, kFull);
}

// A private database holds only the tables its conversions make, plain ones: no SpatiaLite
// metadata (whose schema SQLite parses again after every ALTER TABLE), yet SpatiaLite's
// functions; a reset drops a result with its companions whole, so that the name can be made
// again with ids from 1, and leaves the other tables as they are.
TEST(FieldDatabaseTables, ArePlainAndDropWhole) {
    ZRDBMemory memory{ZRDBMemory::Unbound{}};
    sqlite3* db = memory.db;
    auto schema = [&] {
        std::string names;
        ZRDBUtils::QueryScalar(db, "SELECT ifnull(group_concat(type || ' ' || name, ', '), '') FROM (SELECT type, name FROM sqlite_master ORDER BY name);", names);
        return names;
    };
    EXPECT_EQ(schema(), "");
    std::string text;
    ASSERT_EQ(ZRDBUtils::QueryScalar(db, "SELECT ST_AsText(ST_Envelope(GeomFromText('LINESTRING(1 2, 5 7)', 3857)));", text), 0);
    EXPECT_EQ(text, "POLYGON((1 2, 5 2, 5 7, 1 7, 1 2))");

    ZRDBLib lib(memory, "Field", "Source");
    ASSERT_EQ(lib.ResetTablesOf("Cut_R0C1"), 0);
    ASSERT_EQ(ZRDBUtils::Exec(db, "CREATE TABLE org_Cut_R0C1 (id INTEGER);"), SQLITE_OK);
    EXPECT_EQ(schema(), "table Cut_R0C1, table Source, table org_Cut_R0C1, table sqlite_sequence");
    std::string columns;
    ZRDBUtils::QueryScalar(db, "SELECT group_concat(name || ' ' || type, ',') FROM pragma_table_info('Cut_R0C1');", columns);
    EXPECT_EQ(columns, "id INTEGER,type TEXT,dose REAL,centerX INTEGER,centerY INTEGER,radius1 INTEGER,radius2 INTEGER,"
                       "angle1 REAL,angle2 REAL,orgID INTEGER,groupID INTEGER,extra TEXT,geometry BLOB");
    auto add = [&] {
        EXPECT_EQ(ZRDBUtils::Exec(db, "INSERT INTO Cut_R0C1 (type, geometry) VALUES ('Polygon', GeomFromText('POLYGON((1 2, 5 2, 5 7, 1 2))', 3857));"),
                  SQLITE_OK);
        std::string row;
        ZRDBUtils::QueryScalar(db, "SELECT max(id) || ' ' || ST_AsText(geometry) FROM Cut_R0C1;", row);
        return row;
    };
    EXPECT_EQ(add(), "1 POLYGON((1 2, 5 2, 5 7, 1 2))");
    EXPECT_EQ(add().substr(0, 2), "2 ");

    ASSERT_EQ(lib.ResetTablesOf("Cut_R0C1"), 0);
    EXPECT_EQ(schema(), "table Cut_R0C1, table Source, table sqlite_sequence");
    EXPECT_EQ(add(), "1 POLYGON((1 2, 5 2, 5 7, 1 2))");  // ids start again at 1
    EXPECT_EQ(lib.DropTablesOf("Cut_R0C1"), 0);
    EXPECT_EQ(schema(), "table Source, table sqlite_sequence");
}

// The readout takes the cut's pieces from their blobs: for each polygon it accepts, the outer
// ring and box must be what SpatiaLite's text of the polygon and of its envelope's corners give,
// read back as the other rows are; the rest (fractions that the text rounds across a whole
// number, numbers too long for it, other kinds) it must leave to the text.
TEST(FieldDatabaseTables, WholePolygonBlobsReadAsTheirTexts) {
    ZRDBMemory memory{ZRDBMemory::Unbound{}};
    sqlite3* db = memory.db;
    struct Case {
        const char* wkt;
        bool whole;
    } cases[] = {
        {"POLYGON((0 0, 10 0, 10 5, 0 0))", true},
        {"POLYGON((-7 -3, 20 -3, 20 40, -7 40, -7 -3), (0 0, 5 0, 5 5, 0 0))", true},
        {"POLYGON((999999999999999 2, 999999999999990 9, 999999999999980 2, 999999999999999 2))", true},
        {"POLYGON((0 0, 2.9999999999999996 0, 3 4, 0 0))", false},
        {"POLYGON((0 0, 1000000000000000 0, 5 4, 0 0))", false},
        {"POLYGON((0 0, 10 0, 10 5, 0 0), (20 20, 30 20, 30 30, 20 20))", false},
        {"MULTIPOLYGON(((0 0, 10 0, 10 5, 0 0)))", false},
        {"LINESTRING(0 0, 10 5)", false},
        {"POINT(3 4)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wkt);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT g, ST_AsText(g), ST_MinX(ST_Envelope(g)), ST_MinY(ST_Envelope(g)), "
                                     "ST_MaxX(ST_Envelope(g)), ST_MaxY(ST_Envelope(g)) FROM (SELECT GeomFromText(?, 3857) AS g);",
                                     -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, c.wkt, -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
        const std::string blob(static_cast<const char*>(sqlite3_column_blob(stmt, 0)), static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
        ZRPath64 outer;
        int64_t box[4] = {0, 0, 0, 0};
        EXPECT_EQ(ReadBlobWholePolygon(blob, outer, box), c.whole);
        if (c.whole) {
            EXPECT_EQ(outer, ParsePolygonWktOuterRing(text(1)));
            for (int i = 0; i < 4; ++i) {
                double v = 0;
                size_t at = 0;
                ASSERT_TRUE(ReadDoublePrefix(text(2 + i), at, v));
                EXPECT_EQ(box[i], TruncToInt64(v)) << i;
            }
        }
        sqlite3_finalize(stmt);
    }
    ZRPath64 outer;
    int64_t box[4];
    EXPECT_FALSE(ReadBlobWholePolygon("", outer, box));
    EXPECT_FALSE(ReadBlobWholePolygon(std::string(60, '\0'), outer, box));
}

class LayerDatabaseTest : public DbFixture {};

TEST_F(LayerDatabaseTest, ResetDropsAllCompanionTablesAndKeepsMetadataConsistent) {
    ZRDBLib lib("L1", "Layer1");
    const char* prefixes[] = {"org_", "intersections_", "independent_", "mergegroups_", "mergedshapes_",
                              "mainfieldshapes_", "subfieldshapes_", "reversefieldshapes_", "MultiTMP_"};
    for (int round = 0; round < 3; ++round) {
        for (const char* p : prefixes) lib.Exec(std::string("CREATE TABLE ") + p + "Layer1 (id INTEGER, geometry BLOB);");
        ZRDBUtils::CreateShapeTable(lib.GetDb(), "Cut_L1");
        uint64_t id = 0;
        ZRPoint pt({1, 1}, 1.0);
        ASSERT_EQ(lib.InsertPoint(&pt, id), 0);
        EXPECT_EQ(lib.ResetTables(), 0);
        EXPECT_TRUE(ZRDBUtils::TableExists(lib.GetDb(), "Layer1"));
        for (const char* p : prefixes) EXPECT_FALSE(ZRDBUtils::TableExists(lib.GetDb(), std::string(p) + "Layer1")) << p;
        std::string count;
        lib.QueryScalar("SELECT count(*) FROM geometry_columns WHERE f_table_name = 'layer1';", count);
        EXPECT_EQ(count, "1");
        ASSERT_EQ(lib.InsertPoint(&pt, id), 0);
        EXPECT_EQ(id, 1u);  // ids start again at 1
        EXPECT_EQ(lib.ResetTablesOf("Cut_L1"), 0);
    }
    EXPECT_TRUE(ZRDBUtils::TableExists(lib.GetDb(), "Layer1"));
}

// Resetting a result that is already there (a conversion run again under the same name) frees
// its tables without first copying their pages into the in-memory rollback journal.
TEST_F(LayerDatabaseTest, ResetOfAFilledResultDoesNotCopyItsPages) {
    // SQLite's memory figures, which the library turns off, are on for this test, which starts
    // and ends with no connection open (the steps' pool keeps its own open until told).
    struct MemoryStatistics {
        MemoryStatistics() { Restart(true); }
        ~MemoryStatistics() { Restart(false); }
        static void Restart(bool on) {
            SpatialWorkers::Shared().CloseFree();
            sqlite3_shutdown();
            sqlite3_config(SQLITE_CONFIG_MEMSTATUS, on ? 1 : 0);
            sqlite3_initialize();
        }
    } statistics;
    ZRDBLib lib("L2", "Layer2");
    ASSERT_EQ(lib.Exec("CREATE TABLE org_Cut_L2 AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                       "WHERE i < 40000) SELECT i AS id, randomblob(500) AS geometry FROM n;"),
              SQLITE_OK);
    const sqlite3_int64 tableBytes = 40000 * 500;
    sqlite3_int64 before = 0, used = 0, peak = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &peak, 1);
    EXPECT_EQ(lib.ResetTablesOf("Cut_L2"), 0);
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &peak, 0);
    EXPECT_FALSE(ZRDBUtils::TableExists(lib.GetDb(), "org_Cut_L2"));
    EXPECT_GT(before, tableBytes);  // the figures are kept
    EXPECT_LT(peak - before, tableBytes / 4);
}

// A scan that hands each row's values to the caller inside SQLite: every kind of value as
// stored, rows in id order; a row refused or an exception thrown ends the scan there, the
// exception arriving once the statement is gone, and the connection goes on working; a view of
// the file cannot call the function.
TEST(RowSinkTest, ScanValuesGivesEveryRowAsStoredAndEndsCleanly) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, v);"
                           "INSERT INTO t VALUES (7, NULL), (3, -4), (5, 2.5), (9, ''), (12, x'0001'), (10, 'a');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::vector<std::string> seen;
    auto take = [&](int count, sqlite3_value** v) {
        EXPECT_EQ(count, 2);
        const int type = sqlite3_value_type(v[1]);
        const char* text = reinterpret_cast<const char*>(sqlite3_value_text(v[1]));
        seen.push_back(std::to_string(sqlite3_value_int64(v[0])) + ":" + std::to_string(type) + ":" +
                       (type == SQLITE_BLOB ? std::to_string(sqlite3_value_bytes(v[1])) : text ? text : "null"));
        return true;
    };
    ASSERT_TRUE(ZRDBStepSql::ScanValues(db, "id, v", "t WHERE id > 4", take));
    EXPECT_EQ(seen, (std::vector<std::string>{"5:2:2.5", "7:5:null", "9:3:", "10:3:a", "12:4:2"}));

    int taken = 0;
    EXPECT_FALSE(ZRDBStepSql::ScanValues(db, "id", "t", [&](int, sqlite3_value**) { return ++taken < 2; }));
    EXPECT_EQ(taken, 2);
    taken = 0;
    EXPECT_THROW(ZRDBStepSql::ScanValues(db, "id", "t",
                                         [&](int, sqlite3_value**) -> bool {
                                             if (++taken == 3) throw std::bad_alloc();
                                             return true;
                                         }),
                 std::bad_alloc);
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(sqlite3_next_stmt(db, nullptr), nullptr);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES (13, 1);", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(ZRDBStepSql::ScanValues(db, "id", "t", [&](int, sqlite3_value**) { return true; }));

    ASSERT_EQ(sqlite3_exec(db, "CREATE VIEW w AS SELECT zr_row_sink(NULL, id) FROM t;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "SELECT * FROM w;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Rows gathered into multi-row inserts: full runs go as they fill, the odd last run on Flush;
// every kind of value arrives as given (an empty text stays a text) and the rows of a run take
// consecutive ids after those already in the table. A run that fails leaves none of its rows.
TEST_F(LayerDatabaseTest, RowRunsKeepValuesOrderAndIds) {
    // Short runs bind their values; long ones are read through the connection's row-run function.
    struct Case {
        size_t runLength;
        std::vector<std::pair<int64_t, size_t>> flushed;  // last id and rows of each written run
    };
    for (const Case& c : {Case{4, {{9, 4}, {13, 4}, {15, 2}}}, Case{16, {{15, 10}}}}) {
        SCOPED_TRACE(c.runLength);
        const std::string name = "R" + std::to_string(c.runLength);
        ZRDBLib lib(name, "Layer1");
        ASSERT_EQ(lib.Exec("CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, a, b TEXT NOT NULL);"
                           "INSERT INTO runs (id, a, b) VALUES (5, NULL, 'old');"
                           "CREATE TABLE others (x);"),
                  SQLITE_OK);
        RowRunInsert runs(lib, "INSERT INTO runs (a, b) VALUES ", 2, c.runLength);
        std::vector<std::pair<int64_t, size_t>> flushed;
        auto flush = [&] {
            int64_t last = 0;
            size_t rows = 0;
            ASSERT_EQ(runs.Flush(last, rows), SQLITE_OK);
            flushed.emplace_back(last, rows);
        };
        for (int k = 0; k < 10; ++k) {
            {
                std::string text = k % 5 == 3 ? "" : "t" + std::to_string(k);  // gone before the run is written
                switch (k % 5) {
                case 0: runs.Null(); break;
                case 1: runs.Int(-k); break;
                case 2: runs.Real(k + 0.5); break;
                case 3: runs.Text(text); break;
                case 4: runs.Blob(std::string("\0\1", 2)); break;
                }
                runs.Value(ZRSqlValue::Of(text.empty() ? std::string("empty") : text));
            }
            if (runs.Full()) flush();
        }
        EXPECT_EQ(runs.Pending(), 10 % c.runLength);
        // Another insert on the same connection, written in between, leaves this one working.
        {
            RowRunInsert others(lib, "INSERT INTO others (x) VALUES ", 1, 16);
            for (int k = 0; k < 9; ++k) others.Int(k);
            int64_t last = 0;
            size_t rows = 0;
            ASSERT_EQ(others.Flush(last, rows), SQLITE_OK);
            EXPECT_EQ(rows, 9u);
        }
        flush();
        EXPECT_EQ(flushed, c.flushed);
        ZRRowList rows;
        ASSERT_EQ(lib.QueryRows("SELECT id, typeof(a), quote(a), b FROM runs WHERE id > 5 ORDER BY id;", 4, rows), 0);
        ASSERT_EQ(rows.size(), 10u);
        const char* kinds[] = {"null", "integer", "real", "text", "blob"};
        for (int k = 0; k < 10; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(rows[k][0], std::to_string(6 + k));
            EXPECT_EQ(rows[k][1], kinds[k % 5]);
            EXPECT_EQ(rows[k][3], k % 5 == 3 ? "empty" : "t" + std::to_string(k));
        }
        EXPECT_EQ(rows[4][2], "X'0001'");
        EXPECT_EQ(rows[8][2], "''");
        EXPECT_EQ(rows[1][2], "-1");
        EXPECT_EQ(rows[2][2], "2.5");

        // A row that breaks the table's rule: the rows before it are written as single inserts
        // would have left them, the rest of the run is dropped and the next run goes in.
        for (int k = 0; k < 12; ++k) {
            runs.Int(k);
            if (k == 9) runs.Null();
            else runs.Text(k < 9 ? "before" : "dropped");
        }
        int64_t last = 0;
        size_t count = 0;
        EXPECT_NE(runs.Flush(last, count), SQLITE_OK);
        EXPECT_EQ(count, 9u);
        EXPECT_EQ(last, 24);
        EXPECT_EQ(runs.Pending(), 0u);
        runs.Int(3);
        runs.Text("after");
        flush();
        std::string texts;
        ASSERT_EQ(lib.QueryScalar("SELECT count(*) || ',' || group_concat(DISTINCT b) FROM runs WHERE id > 15;", texts), 0);
        EXPECT_EQ(texts, "10,before,after");
    }
}

TEST(PolygonImport, WkbEncodingAndSwitch) {
    std::string wkb;
    ASSERT_TRUE(WktToWkb("POLYGON((0 0, 1 0, 1 1, 0 0))", wkb));
    ASSERT_EQ(wkb.size(), 77u);
    EXPECT_EQ(wkb.substr(0, 13), std::string("\x01\x03\0\0\0\x01\0\0\0\x04\0\0\0", 13));
    ASSERT_TRUE(WktToWkb(" multipolygon ( ((0 0, 1 0, 1 1, 0 0)), ((5 5, 6 5, 6 6, 5 5)) ) ", wkb));
    EXPECT_EQ(wkb.substr(0, 9), std::string("\x01\x06\0\0\0\x02\0\0\0", 9));
    EXPECT_TRUE(WktToWkb("polygon ((0 0, 1 0, 1 1, 0 0))", wkb));
    EXPECT_FALSE(WktToWkb("POLYGON((0 0, 1 0, 0 0))", wkb));
    EXPECT_FALSE(WktToWkb("POLYGON((0 0, 1 0, 1 1, 0 0)) x", wkb));
    EXPECT_FALSE(WktToWkb("POINT(1 1)", wkb));

    const std::pair<const char*, bool> cases[] = {{"OFF", false}, {"No", false}, {"0", false}, {"false", false},
                                                  {" off", true}, {"disabled", true}, {"", true}};
    for (auto [value, on] : cases) {
        setenv("ZRGEOMSEG_DB_INSERT_POLYGON_DIRECT_WKB", value, 1);
        EXPECT_EQ(DirectWkbEnabled(), on) << value;
    }
    unsetenv("ZRGEOMSEG_DB_INSERT_POLYGON_DIRECT_WKB");
    EXPECT_TRUE(DirectWkbEnabled());
}

TEST(GeometryHelpers, RectangleTextsAndCurvedOutlines) {
    EXPECT_EQ(RectToPolygonText({0, 0, 1000000, 1000000}),
              "POLYGON((0 0, 1000000 0, 1000000 1000000, 0 1000000, 0 0))");
    EXPECT_EQ(RectToGeomText({0, 0, 10, 10}), "GeomFromText('POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))')");
    EXPECT_TRUE(CurvedShapeOutlineText("circle", "0", "0", "10", "", "", "").empty());
    EXPECT_TRUE(CurvedShapeOutlineText("Polygon", "0", "0", "10", "", "", "").empty());
    EXPECT_EQ(CurvedShapeOutlineText("Circle", "0", "0", "5000", "", "", ""),
              "POLYGON((-5000 0, -2500 -4330, 2499 -4330, 5000 0, 2500 4330, -2499 4330, -5000 0))");
}

}  // namespace

namespace {

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Runs in a child process with profiling switched on (the switch is read once per process).
TEST_F(MemoryRegistryTest, StorageMetricsChild) {
    const char* file = std::getenv("GEOMSEG_METRICS_CHILD");
    if (!file) GTEST_SKIP() << "runs as a child process";
    ASSERT_TRUE(BaselineProfiler::IsEnabled());
    ZRDBLib lib("Metrics", "T");
    lib.ResetTables();
    // The library's profiling lines go to stdout; so do this test's failures, which the parent
    // shows only when they reach it, so the captured text is passed on when something failed.
    testing::internal::CaptureStdout();
    struct PassOnFailures {
        ~PassOnFailures() {
            std::string out = testing::internal::GetCapturedStdout();
            if (testing::Test::HasFailure()) std::cerr << out;
        }
    } passOn;
    uint64_t id = 0;
    ASSERT_EQ(lib.InsertPolygonDirect("POLYGON((0 0, 1 0, 1 1, 0 0))", 1, "", id), 0);
    const auto firstRecord = std::chrono::steady_clock::now();
    std::string text = travine::test::ReadFile(file);
    EXPECT_EQ(Count(text, "stage=import.db.insert_polygon_direct scope=") + Count(text, "stage=import.db.insert_polygon_direct "), 1u);
    EXPECT_EQ(Count(text, "stage=import.db.insert_polygon_direct.total "), 1u);
    EXPECT_NE(text.find("scope=\"db\" item=\"insert_polygon_direct\" count=1 success_count=1"), std::string::npos);
    EXPECT_NE(text.find("geometry_storage=wkb"), std::string::npos);
    for (int i = 0; i < 998; ++i) lib.InsertPolygonDirect("POLYGON((0 0, 1 0, 1 1, 0 0))", 1, "", id);
    ASSERT_TRUE(lib.SaveMemoryDb());
    text = travine::test::ReadFile(file);
    EXPECT_EQ(Count(text, "metric_flush=true"), 2u);
    EXPECT_EQ(Count(text, "stage=import.db.save "), 1u);
    ASSERT_TRUE(lib.SaveMemoryDb());  // nothing new: no flush records
    text = travine::test::ReadFile(file);
    EXPECT_EQ(Count(text, "metric_flush=true"), 2u);
    lib.InsertPolygonDirect("POLYGON((0 0, 1 0, 1 1, 0 0))", 1, "", id);
    const std::string before = travine::test::ReadFile(file);
    lib.InsertPolygonDirect("POLYGON((0 0, 1 0, 1 1, 0 0))", 1, "", id);  // 1000 calls after the first record
    text = travine::test::ReadFile(file);
    // A record is also due 2 s after the last one, which a slow (sanitized) build reaches before
    // the thousandth call; the count rule is checked only when the calls came faster than that.
    if (std::chrono::steady_clock::now() - firstRecord < std::chrono::milliseconds(1900)) {
        EXPECT_EQ(before.find("count=1000 success_count=1000"), std::string::npos);
        EXPECT_NE(text.find("count=1001 success_count=1001"), std::string::npos);
    }
}

TEST_F(MemoryRegistryTest, StorageMetricsAreRecordedWhenProfiling) {
    if (std::getenv("GEOMSEG_METRICS_CHILD")) GTEST_SKIP();
    std::string file = (m_dir.path() / "metrics.log").string();
    setenv("GEOMSEG_METRICS_CHILD", file.c_str(), 1);
    setenv("ZRGEOMSEG_BASELINE_LOG", "on", 1);
    setenv("ZRGEOMSEG_BASELINE_LOG_FILE", file.c_str(), 1);
    std::string output;
    int rc = travine::test::RunProgram("/proc/self/exe", {"--gtest_filter=MemoryRegistryTest.StorageMetricsChild"}, &output);
    unsetenv("GEOMSEG_METRICS_CHILD");
    unsetenv("ZRGEOMSEG_BASELINE_LOG");
    unsetenv("ZRGEOMSEG_BASELINE_LOG_FILE");
    EXPECT_EQ(rc, 0) << output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos);
}

}  // namespace
