// A conversion on a full disk, on a disk whose write-back fails or out of memory: run in a child
// process with a file size limit (and, as root, on a small full tmpfs), a failing fsync or an
// address-space limit set after the layout is read, a conversion that cannot write everything or
// runs out of memory fails, names how many jobs failed and why, and leaves the last conversion's
// EDF files and exposure tables as they were; the process goes on. With room enough the same
// conversion replaces them.
#include "FilesTestHelpers.h"
#include "GdsTestBuilder.h"
#include "MixedLayout.h"

#include "EdfConversionFixture.h"
#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "files/EDFTransMgr.h"
#include "files/GDSDataFile.h"
#include "geomseg/db/ZRDBMemory.h"
#include "support/FullDisk.h"
#include "support/ChildReport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>

using namespace Travine;
namespace fs = std::filesystem;

// A disk whose write-back fails cannot be had here: while a case sets this, fsync of anything in a
// conversion's temporary folder (".<cell>.converting-<pid>") fails with EIO, as the sync of a
// file whose pages the disk refused reports it.
static bool g_failConversionSyncs = false;

extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    if (g_failConversionSyncs) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
        if (n > 0 && std::string(path, size_t(n)).find(".converting-") != std::string::npos) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}

namespace {

constexpr const char* kOwnProcessVar = "TRAVINE_EDF_FULL_DISK_CASE";

using Files = std::map<std::string, std::string>;  // path below the folder, bytes

Files FilesIn(const fs::path& folder)
{
    Files files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = fs::relative(it->path(), folder).string();
        if (name == ".travine-filler")
            continue;  // what fills a full tmpfs
        if (it->is_directory()) {
            files[name + "/"] = "";
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        files[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

void PutFiles(const fs::path& folder, const Files& files)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : files) {
        if (!name.empty() && name.back() == '/') {
            fs::create_directories(folder / name);
            continue;
        }
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
}

// The layer rows as text: name, fields, shapes.
std::vector<std::string> LayerRows()
{
    CDBManager::GetInstance()->Open();
    std::vector<std::string> rows;
    for (const auto& l : ExposureLayerDao::GetInstance()->SelectAll())
        rows.push_back(l.layerName + " mains " + std::to_string(l.mainNum) + " shapes " + std::to_string(l.graphicNum) +
                       " rows " + std::to_string(ExposureGraphicDao::GetInstance()->CountByLayer(l.layerId)));
    CDBManager::GetInstance()->Open();  // no connection stays open across the next child
    return rows;
}

// The names of the layers whose latest conversion failed (not to be exposed).
std::vector<std::string> LayersMarkedFailed()
{
    CDBManager::GetInstance()->Open();
    std::vector<std::string> names;
    for (const auto& l : ExposureLayerDao::GetInstance()->SelectAll())
        if (l.failedJobs > 0)
            names.push_back(l.layerName);
    CDBManager::GetInstance()->Open();
    return names;
}

// TOP of a GDSII file: on layer 1 `squares` 2 um squares in rows over two main fields, and
// with `second` a square on layer 2 as well.
std::string Layout(int squares, bool second)
{
    gdstest::GdsBuilder b;
    b.Head().Struct("TOP");
    for (int k = 0; k < squares; ++k) {
        const int32_t x = 10000 + (k % 300) * 5000, y = 10000 + (k / 300) * 5000;
        b.Boundary(1, {x, y, x + 2000, y, x + 2000, y + 2000, x, y + 2000, x, y});
    }
    if (second)
        b.Boundary(2, {20000, 20000, 22000, 20000, 22000, 22000, 20000, 22000, 20000, 20000});
    b.EndStr().EndLib();
    return b.bytes;
}

struct ConvertSetting {
    std::string box = "\"LayerBoxXMax\":\"2000000\",\"LayerBoxYMax\":\"1000000\"";  // nm
    std::function<void()> afterRead;  // runs once the layout is read
    std::function<void(const edftest::HostMsg&)> onMessage;  // each progress message
    // When not 0, the bytes of pages the layer databases made by the shape step, and the field
    // databases made by the jobs, keep in memory (ZRDBMemory::SetPagesHeld; the rest goes to
    // SQLite's temporary folder).
    size_t shapePagesHeld = 0;
    size_t jobPagesHeld = 0;
};

// Everything a conversion of the GDSII file's TOP takes, in this process (a child: none of the
// threads it needs may have been started before the fork). The result's summary goes to fd.
bool ConvertHere(const fs::path& gds, int fd, const ConvertSetting& setting = {})
{
    CDBManager::GetInstance()->Open();
    edftest::RecordingHost host;
    host.onMessage = setting.onMessage;
    SetEDFConversionHost(&host);
    auto* converter = CEntityData2GeomSegShapes::GetInstance();
    if (setting.shapePagesHeld > 0)
        ZRDBMemory::SetPagesHeld(setting.shapePagesHeld);
    std::mutex mutex;
    std::condition_variable cond;
    int results = 0;
    bool stored = false;
    converter->SetListener([&](bool ok) {
        std::lock_guard<std::mutex> lock(mutex);
        ++results;
        stored = ok;
        cond.notify_all();
    });
    // Read as it lies (the child may write nothing).
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    CGDSDataFile reader;
    bool ok = reader.Init() && reader.OpenGDSFile(gds.string());
    reader.GetCellList(cells);
    reader.UnInit();
    if (setting.afterRead)
        setting.afterRead();
    auto document = std::make_shared<CEntityDataMgr>();
    const uint32_t top = cells.empty() ? 0 : cells.front()->Handle;
    document->SetCellList(std::move(cells));
    converter->SetEntityDataResolver([&](uint32_t) { return document; });
    converter->Start();
    converter->PostTask(1, top);
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_for(lock, std::chrono::seconds(60), [&] { return results > 0; });
    }
    std::string summary = stored ? "" : "shapes not stored: " + converter->GetLastTaskCounts().Summary();
    CEDFTransMgr* mgr = CEDFTransMgr::GetInstance();
    std::string names;
    ok = ok && stored && mgr->GetEDFLayerName(top, 0, names);
    std::string selected;
    for (const char* id : {"0", "1"})
        if (names.find(std::string("\"LayerID\":") + id + ",") != std::string::npos)
            selected += std::string(selected.empty() ? "" : ",") + "{\"LayerID\":" + id + "}";
    if (setting.jobPagesHeld > 0)
        ZRDBMemory::SetPagesHeld(setting.jobPagesHeld);
    ok = ok && mgr->SetEDFSelectLayer(top, "{\"Data\":{\"LayerArray\":[" + selected + "]}}") &&
         mgr->SetEDFLayerParam(top, "{\"LayerID\":0,\"LayerBoxXMin\":\"0\",\"LayerBoxYMin\":\"0\"," + setting.box + "}") &&
         mgr->Init() && mgr->TRV2EDF(top, document.get());
    if (ok) {
        host.WaitOver(1);
        const EDFTransTaskResult result = mgr->GetLastTaskResult();
        ok = result.IsGood();
        summary = result.Summary();
    }
    mgr->UnInit();
    CDBManager::GetInstance()->Open();
    summary += "\n";
    (void)!::write(fd, summary.data(), summary.size());
    return ok;
}

using Pipe = travine::test::ChildReport;

}  // namespace

namespace {

// The child's output without the library's log lines ("2026-12-25 17:40:46 [INFO] ..."), which
// can run to megabytes around the few lines that say what failed; the last 20,000 characters.
std::string WithoutLogLines(const std::string& output)
{
    static const std::regex logLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[[A-Z]+\] )");
    std::istringstream in(output);
    std::string kept;
    for (std::string line; std::getline(in, line);)
        if (!std::regex_search(line, logLine))
            kept += line + "\n";
    return kept.substr(kept.size() > 20000 ? kept.size() - 20000 : 0);
}

// Runs the case alone in a new process of this program unless this is that process: the
// conversions run in forked children, which must find no thread started before them. True when
// the case ran there (its outcome is reported; the caller returns).
bool RanInOwnProcess()
{
    return travine::test::RanInOwnProcess(kOwnProcessVar, WithoutLogLines);
}

// The program folder of a case: older.gds (squares on layers 1 and 2), which ConvertOlder converts
// in a child as the last conversion, and newer.gds with the layout given.
struct LastConversion {
    explicit LastConversion(const std::string& newerLayout)
    {
        SetProgramDirectoryForTesting(env.dir().string());
        fs::create_directories(env.dir() / "DataBase");
        std::ofstream(older, std::ios::binary) << Layout(2, true);
        std::ofstream(newer, std::ios::binary) << newerLayout;
    }
    ~LastConversion() { SetProgramDirectoryForTesting(""); }
    testing::AssertionResult ConvertOlder() const
    {
        Pipe report;
        const auto got = travine::test::RunWithFileSizeLimit([&] { return ConvertHere(older, report.fds[1]); },
                                                             travine::test::kNoFileSizeLimit);
        if (got.kind == travine::test::ChildOutcome::Succeeded)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the last conversion failed: " << got.detail << " " << report.Take();
    }
    filestest::FilesEnvironment env;
    const fs::path older = env.dir() / "older.gds", newer = env.dir() / "newer.gds";
};

// The tables of the exposure database whose names end in the staged suffix.
std::vector<std::string> StagedTables(const fs::path& database)
{
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%\\_next' ESCAPE '\\';",
                               -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return names;
}

}  // namespace

TEST(EdfConversionFullDisk, AConversionThatCannotWriteEverythingKeepsTheLastOneAndSaysWhy)
{
    // The conversions run in forked children, which must find no thread started before them:
    // the case runs alone in a process of its own.
    if (RanInOwnProcess())
        return;
    LastConversion last(Layout(3000, false));
    const filestest::FilesEnvironment& env = last.env;
    const fs::path& newer = last.newer;
    using travine::test::ChildOutcome;
    using travine::test::RunWithFileSizeLimit;
    using travine::test::kNoFileSizeLimit;

    // The last conversion, as a failed one must leave it.
    ASSERT_TRUE(last.ConvertOlder());
    struct State {
        Files dest, database, shapes;
    };
    auto take = [&] { return State{FilesIn(env.dest()), FilesIn(env.dir() / "DataBase"), FilesIn(env.dir() / "db")}; };
    auto put = [&](const State& s) {
        PutFiles(env.dest(), s.dest);
        PutFiles(env.dir() / "DataBase", s.database);
        PutFiles(env.dir() / "db", s.shapes);
    };
    const State old = take();
    const std::vector<std::string> oldRows = LayerRows();
    ASSERT_EQ(oldRows.size(), 2u);
    ASSERT_TRUE(old.dest.count("TOPL1R0C0.edf"));

    // With room enough the newer layout replaces it, its stale layer's files gone.
    {
        Pipe report;
        ASSERT_EQ(RunWithFileSizeLimit([&] { return ConvertHere(newer, report.fds[1]); }, kNoFileSizeLimit).kind,
                  ChildOutcome::Succeeded)
            << report.Take();
    }
    const Files fresh = FilesIn(env.dest());
    EXPECT_FALSE(fresh.count("TOPL1R0C0.edf"));
    size_t largest = 0;
    for (const auto& [name, bytes] : fresh)
        largest = std::max(largest, bytes.size());
    ASSERT_GT(largest, 16384u);
    const std::vector<std::string> newRows = LayerRows();
    ASSERT_EQ(newRows.size(), 1u);

    for (uint64_t limit : {uint64_t(0), uint64_t(4096), uint64_t(largest / 2), uint64_t(largest - 1)}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit) + " of " + std::to_string(largest));
        put(old);
        Pipe report;
        const ChildOutcome got = RunWithFileSizeLimit([&] { return ConvertHere(newer, report.fds[1]); }, limit);
        const std::string summary = report.Take();
        EXPECT_EQ(got.kind, ChildOutcome::Failed) << got.detail << " " << summary;
        EXPECT_EQ(FilesIn(env.dest()), old.dest);  // byte for byte, nothing left beside them
        EXPECT_EQ(LayerRows(), oldRows);
        // Where the conversion itself ran, it says how many jobs failed and why.
        if (summary.find("个任务中") != std::string::npos)
            EXPECT_TRUE(summary.find("个失败") != std::string::npos && summary.find("原因：") != std::string::npos &&
                        (summary.find("File too large") != std::string::npos ||
                         summary.find("exposure database write failed") != std::string::npos ||
                         summary.find("segmentation error") != std::string::npos))
                << summary;
        else
            EXPECT_FALSE(summary.empty() || summary == "\n");
    }

    // Limited only far above what the conversion writes: it succeeds.
    put(old);
    {
        Pipe report;
        EXPECT_EQ(RunWithFileSizeLimit([&] { return ConvertHere(newer, report.fds[1]); }, uint64_t(1) << 30).kind,
                  ChildOutcome::Succeeded)
            << report.Take();
    }
    EXPECT_EQ(LayerRows(), newRows);

    // Dest on a tmpfs with less room than the newer files need (root only): the EDF writes fail
    // on a really full disk, and there too the last conversion's files stay.
    put(old);
    Pipe report;
    const ChildOutcome got = travine::test::RunOnFullTmpfs(env.dest(), largest / 2, [&] {
        const bool converted = ConvertHere(newer, report.fds[1]);
        const bool kept = FilesIn(env.dest()) == old.dest;
        const std::string line = kept ? "kept\n" : "changed\n";
        (void)!::write(report.fds[1], line.data(), line.size());
        return converted;
    });
    const std::string told = report.Take();
    if (got.kind == ChildOutcome::Refused) {
        std::printf("[ SKIPPED  ] the conversion on a small tmpfs: %s\n", got.detail.c_str());
    } else {
        EXPECT_EQ(got.kind, ChildOutcome::Failed) << got.detail << " " << told;
        // The writes fail, or the estimate refuses the conversion before it writes.
        EXPECT_TRUE(told.find("No space left on device") != std::string::npos ||
                    told.find(" GB 磁盘空间，当前可用 ") != std::string::npos)
            << told;
        EXPECT_NE(told.find("kept"), std::string::npos) << told;
        EXPECT_EQ(LayerRows(), oldRows);
    }
    put(old);
    SetProgramDirectoryForTesting("");
}

TEST(EdfConversionFullDisk, AFullExposureDatabaseFailsTheConversionNamingIt)
{
    if (RanInOwnProcess())
        return;
    LastConversion last(Layout(3000, false));
    const filestest::FilesEnvironment& env = last.env;
    const fs::path& newer = last.newer;
    using travine::test::ChildOutcome;
    ASSERT_TRUE(last.ConvertOlder());
    const Files oldDest = FilesIn(env.dest());
    const std::vector<std::string> oldRows = LayerRows();
    // The database's folder on a tmpfs with room for the staged tables but not for the rows.
    Pipe report;
    const ChildOutcome got = travine::test::RunOnFullTmpfs(env.dir() / "DataBase", 96 << 10, [&] {
        const bool converted = ConvertHere(newer, report.fds[1]);
        std::string line = FilesIn(env.dest()) == oldDest ? "files kept\n" : "files changed\n";
        line += LayerRows() == oldRows ? "rows kept\n" : "rows changed\n";
        (void)!::write(report.fds[1], line.data(), line.size());
        return converted;
    });
    const std::string told = report.Take();
    if (got.kind == ChildOutcome::Refused) {
        std::printf("[ SKIPPED  ] the conversion on a small tmpfs: %s\n", got.detail.c_str());
    } else {
        EXPECT_EQ(got.kind, ChildOutcome::Failed) << got.detail << " " << told;
        EXPECT_NE(told.find("原因：曝光数据库已满（database or disk is full）"), std::string::npos) << told;
        EXPECT_NE(told.find("files kept\nrows kept\n"), std::string::npos) << told;
    }
    SetProgramDirectoryForTesting("");
}

// SQLite's temporary folder (SQLITE_TMPDIR) on a small full tmpfs, with the layer or the field
// databases keeping few pages in memory: the shape step or the jobs that could not write their
// database there fail and say the folder is full; the last conversion stays, and once there is
// room the same process converts the layer.
TEST(EdfConversionFullDisk, AFullTemporaryFolderFailsTheStepNamingTheFolder)
{
    if (RanInOwnProcess())
        return;
    LastConversion last(Layout(3000, false));
    const filestest::FilesEnvironment& env = last.env;
    // SQLite reads the variable when it starts: before anything of this process opens a database.
    const fs::path tmp = env.dir() / "sqlite-tmp";
    fs::create_directories(tmp);
    ::setenv("SQLITE_TMPDIR", tmp.c_str(), 1);
    using travine::test::ChildOutcome;
    ASSERT_TRUE(last.ConvertOlder());
    const Files oldDest = FilesIn(env.dest());
    const std::vector<std::string> oldRows = LayerRows();
    const Files oldDatabase = FilesIn(env.dir() / "DataBase"), oldShapes = FilesIn(env.dir() / "db");
    const std::string reason = "磁盘空间不足（临时文件夹 " + tmp.string() + "）";
    auto putOld = [&] {
        PutFiles(env.dest(), oldDest);
        PutFiles(env.dir() / "DataBase", oldDatabase);
        PutFiles(env.dir() / "db", oldShapes);
    };

    struct Step {
        const char* name;
        size_t shapePagesHeld, jobPagesHeld;
        uint64_t room;     // free in the temporary folder
        std::string told;  // how the failure begins or what it holds
    };
    // The jobs' room lets the shape step through (its rollback journal spilled under 512 KiB
    // there) but not the field databases' pages (more than 2 MiB, on one processor or ten).
    const Step steps[] = {
        {"shape step", 64 << 10, 0, 64 << 10, "shapes not stored: " + reason},
        {"jobs", 0, 64 << 10, 1 << 20, "原因：" + reason + "，"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        putOld();
        ConvertSetting setting;
        setting.shapePagesHeld = step.shapePagesHeld;
        setting.jobPagesHeld = step.jobPagesHeld;
        Pipe report;
        const ChildOutcome got = travine::test::RunOnFullTmpfs(tmp, step.room, [&] {
            if (ConvertHere(last.newer, report.fds[1], setting))
                return true;
            std::string seen;
            seen += FilesIn(env.dest()) == oldDest ? "files kept\n" : "files changed\n";
            seen += LayerRows() == oldRows ? "rows kept\n" : "rows changed\n";
            seen += StagedTables(env.dir() / "DataBase" / "travine.db").empty() ? "" : "staged tables left\n";
            // Room again: the same process converts the layer.
            fs::remove(tmp / ".travine-filler");
            if (::mount("tmpfs", tmp.c_str(), "tmpfs", MS_REMOUNT, "size=1g") != 0)
                seen += std::string("no room made: ") + std::strerror(errno) + "\n";
            seen += ConvertHere(last.newer, report.fds[1], setting) ? "converted again\n" : "not converted again\n";
            (void)!::write(report.fds[1], seen.data(), seen.size());
            return false;
        });
        const std::string told = report.Take();
        if (got.kind == ChildOutcome::Refused) {
            std::printf("[ SKIPPED  ] the conversion with a full temporary folder: %s\n", got.detail.c_str());
            break;
        }
        EXPECT_EQ(got.kind, ChildOutcome::Failed) << got.detail << " " << told;
        const std::string failure = told.substr(0, told.find('\n'));
        EXPECT_NE(failure.find(step.told), std::string::npos) << told;
        EXPECT_NE(told.find("files kept\nrows kept\nconverted again\n"), std::string::npos) << told;
        EXPECT_EQ(LayerRows().size(), 1u);  // converted again
    }
    putOld();
    ::unsetenv("SQLITE_TMPDIR");
    SetProgramDirectoryForTesting("");
}

// A write-back error reported by the sync of the conversion's files fails the conversion with its
// reason; the last conversion's files and rows stay, and nothing of the failed one is left.
TEST(EdfConversionFullDisk, AWriteBackErrorWhenSyncingKeepsTheLastConversion)
{
    if (RanInOwnProcess())
        return;
    LastConversion last(Layout(3000, false));
    const filestest::FilesEnvironment& env = last.env;
    using travine::test::ChildOutcome;
    using travine::test::RunWithFileSizeLimit;
    using travine::test::kNoFileSizeLimit;
    ASSERT_TRUE(last.ConvertOlder());
    const Files oldDest = FilesIn(env.dest());
    const std::vector<std::string> oldRows = LayerRows();
    ASSERT_TRUE(oldDest.count("TOPL1R0C0.edf"));

    g_failConversionSyncs = true;
    Pipe report;
    const ChildOutcome got = RunWithFileSizeLimit([&] { return ConvertHere(last.newer, report.fds[1]); }, kNoFileSizeLimit);
    g_failConversionSyncs = false;
    const std::string told = report.Take();
    EXPECT_EQ(got.kind, ChildOutcome::Failed) << got.detail << " " << told;
    EXPECT_NE(told.find("sync "), std::string::npos) << told;
    EXPECT_NE(told.find("Input/output error"), std::string::npos) << told;
    EXPECT_EQ(FilesIn(env.dest()), oldDest);  // byte for byte, no temporary folder beside them
    EXPECT_EQ(LayerRows(), oldRows);
    EXPECT_EQ(LayersMarkedFailed().size(), 1u) << "the layer converted is not marked failed";
    EXPECT_EQ(StagedTables(env.dir() / "DataBase" / "travine.db"), std::vector<std::string>{});

    // The same conversion on a disk that writes back: it replaces the last one.
    Pipe again;
    EXPECT_EQ(RunWithFileSizeLimit([&] { return ConvertHere(last.newer, again.fds[1]); }, kNoFileSizeLimit).kind,
              ChildOutcome::Succeeded)
        << again.Take();
    EXPECT_EQ(LayerRows().size(), 1u);
    EXPECT_EQ(LayersMarkedFailed(), std::vector<std::string>{});
    SetProgramDirectoryForTesting("");
}

TEST(EdfConversionKilled, AConversionKilledHalfWayLeavesNothingAfterTheNextStart)
{
    if (RanInOwnProcess())
        return;
    LastConversion last(Layout(3000, false));
    const filestest::FilesEnvironment& env = last.env;
    const fs::path& newer = last.newer;
    using travine::test::ChildOutcome;
    using travine::test::RunWithFileSizeLimit;
    using travine::test::kNoFileSizeLimit;
    ASSERT_TRUE(last.ConvertOlder());
    const Files oldDest = FilesIn(env.dest());
    const std::vector<std::string> oldRows = LayerRows();

    // Killed once the first of its jobs has ended: its files wait in the temporary folder, its
    // rows in the staged tables.
    ConvertSetting killed;
    killed.onMessage = [](const edftest::HostMsg& msg) {
        if (msg.all && msg.maximum > 1 && msg.current >= 1)
            ::kill(::getpid(), SIGKILL);
    };
    Pipe report;
    const ChildOutcome got = RunWithFileSizeLimit([&] { return ConvertHere(newer, report.fds[1], killed); }, kNoFileSizeLimit);
    ASSERT_EQ(got.kind, ChildOutcome::Crashed) << got.detail;
    std::vector<std::string> left;
    for (const auto& [name, bytes] : FilesIn(env.dest()))
        if (name.find(".converting") != std::string::npos && name.back() == '/')
            left.push_back(name);
    ASSERT_EQ(left.size(), 1u);  // what the kill left
    ASSERT_FALSE(StagedTables(env.dir() / "DataBase" / "travine.db").empty());

    // The next start removes both; the last conversion is what the tables and files hold.
    ASSERT_EQ(RunWithFileSizeLimit(
                  [&] {
                      CDBManager::GetInstance()->Open();
                      const bool started = CEDFTransMgr::GetInstance()->Init();
                      CEDFTransMgr::GetInstance()->UnInit();
                      CDBManager::GetInstance()->Open();
                      return started;
                  },
                  kNoFileSizeLimit)
                  .kind,
              ChildOutcome::Succeeded);
    EXPECT_EQ(FilesIn(env.dest()), oldDest);
    EXPECT_EQ(StagedTables(env.dir() / "DataBase" / "travine.db"), std::vector<std::string>{});
    EXPECT_EQ(LayerRows(), oldRows);
    SetProgramDirectoryForTesting("");
}

namespace {

using travine::test::AddressSpaceBytes;

// TOP of a GDSII file: mixed shapes over 4 x 2 main fields of 1 mm, and dense times as many
// in the main field converted last (row 1, column 0), so that a limit can let the first jobs
// through and stop the last one (a job holds its field's shape rows until they are written).
std::string MixedLayout(size_t shapes, size_t dense)
{
    gdstest::GdsBuilder b;
    b.Head().Struct("TOP");
    layouttest::AddShapes(b, 1, layouttest::LayerKind::Mixed, shapes, 4000000, 1);
    layouttest::AddShapes(b, 1, layouttest::LayerKind::Mixed, shapes * dense, 1000000, 2, 0, 1000000);
    b.EndStr().EndLib();
    return b.bytes;
}

}  // namespace

TEST(EdfConversionOutOfMemory, AConversionOutOfMemoryFailsKeepsTheLastOneAndTheProcessGoesOn)
{
    if (RanInOwnProcess())
        return;
    LastConversion last(MixedLayout(800, 4));
    const filestest::FilesEnvironment& env = last.env;
    const fs::path& newer = last.newer;
    using travine::test::ChildOutcome;
    using travine::test::RunWithFileSizeLimit;
    using travine::test::kNoFileSizeLimit;
    ConvertSetting wide;
    wide.box = "\"LayerBoxXMax\":\"4000000\",\"LayerBoxYMax\":\"2000000\"";

    // A good conversion of a smaller layer, as a failed one must leave it.
    ASSERT_TRUE(last.ConvertOlder());
    const Files oldDest = FilesIn(env.dest()), oldShapes = FilesIn(env.dir() / "db");
    const Files oldDatabase = FilesIn(env.dir() / "DataBase");
    const std::vector<std::string> oldRows = LayerRows();
    ASSERT_EQ(oldRows.size(), 2u);
    auto putOld = [&] {
        PutFiles(env.dest(), oldDest);
        PutFiles(env.dir() / "DataBase", oldDatabase);
        PutFiles(env.dir() / "db", oldShapes);
    };
    {
        Pipe report;
        ASSERT_EQ(RunWithFileSizeLimit([&] { return ConvertHere(newer, report.fds[1], wide); }, kNoFileSizeLimit).kind,
                  ChildOutcome::Succeeded)
            << report.Take();
    }
    const std::vector<std::string> newRows = LayerRows();
    ASSERT_EQ(newRows.size(), 1u);

    // Address-space limits from far too little upward, set once the layout is read (as ulimit -v
    // would limit the program) on two processors (as many jobs at once on any machine). Each run
    // out of memory fails and says so, the last conversion stays, and the same process then
    // converts the layer once the limit is lifted.
    int inShapeStep = 0, inFirstJobs = 0, inLastJobs = 0, refused = 0;
    bool succeeded = false;
    std::string outcomes;  // each run's room and how it ended
    // One run with the room: true when it converted.
    auto run = [&](uint64_t room) {
        SCOPED_TRACE("address space after the read + " + std::to_string(room >> 20) + " MiB");
        putOld();
        Pipe report;
        ConvertSetting limited = wide;
        limited.afterRead = [&] {
            cpu_set_t two;
            CPU_ZERO(&two);
            CPU_SET(0, &two);
            CPU_SET(1, &two);
            ::sched_setaffinity(0, sizeof two, &two);
            const rlimit limit{AddressSpaceBytes() + room, RLIM_INFINITY};
            ::setrlimit(RLIMIT_AS, &limit);
        };
        const ChildOutcome got = RunWithFileSizeLimit(
            [&] {
                if (ConvertHere(newer, report.fds[1], limited))
                    return true;
                // What the failure left, before the process converts again, the limit lifted.
                const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
                ::setrlimit(RLIMIT_AS, &none);
                std::string seen;
                seen += FilesIn(env.dest()) == oldDest ? "files kept\n" : "files changed\n";
                seen += LayerRows() == oldRows ? "rows kept\n" : "rows changed\n";
                seen += StagedTables(env.dir() / "DataBase" / "travine.db").empty() ? "" : "staged tables left\n";
                seen += ConvertHere(newer, report.fds[1], wide) ? "converted again\n" : "not converted again\n";
                (void)!::write(report.fds[1], seen.data(), seen.size());
                return false;
            },
            kNoFileSizeLimit);
        const std::string told = report.Take();
        outcomes += std::to_string(room >> 10) + " KiB: " +
                    (got.kind == ChildOutcome::Succeeded ? std::string("converted") : told.substr(0, told.find('\n'))) + "\n";
        if (got.kind == ChildOutcome::Succeeded) {
            EXPECT_EQ(LayerRows(), newRows);
            return true;
        }
        EXPECT_EQ(got.kind, ChildOutcome::Failed) << got.detail << "\n" << told;
        if (got.kind != ChildOutcome::Failed)
            return false;
        const std::string failure = told.substr(0, told.find('\n'));
        // Short of memory, or refused by its estimate before it started.
        EXPECT_TRUE(failure.find("内存不足") != std::string::npos || failure.find("原因：转换需要约 ") == 0) << told;
        EXPECT_NE(told.find("files kept\nrows kept\nconverted again\n"), std::string::npos) << told;
        EXPECT_EQ(LayerRows(), newRows);  // converted again
        if (failure.find("shapes not stored: 内存不足") == 0)
            ++inShapeStep;
        else if (failure.find("原因：转换需要约 ") == 0)
            ++refused;
        else if (failure.find("原因：内存不足，8个任务中8个失败") == 0)
            ++inFirstJobs;
        else if (failure.find("原因：内存不足，") == 0 && failure.find("个失败") != std::string::npos)
            ++inLastJobs;
        return false;
    };
    uint64_t failedAt = 0, room = uint64_t(24) << 20;
    for (; room < (uint64_t(4) << 30) && !succeeded; room = room * 13 / 10) {
        succeeded = run(room);
        if (!succeeded)
            failedAt = room;
    }
    EXPECT_TRUE(succeeded);
    // Jobs that each need about the same room all fail or all succeed at the steps above: the
    // limits between the last that failed and the first that did not meet the last jobs alone.
    for (uint64_t low = failedAt, high = room * 10 / 13; succeeded && inLastJobs == 0 && high - low > (uint64_t(1) << 20);) {
        const uint64_t middle = low + (high - low) / 2;
        (run(middle) ? high : low) = middle;
    }
    // The limits met the shape step and the conversion: refused by its estimate, or, where the
    // estimate let it start with less than it took, run short in its jobs (the first ones or only
    // the last).
    EXPECT_GT(inShapeStep, 0);
    EXPECT_GT(refused + inFirstJobs + inLastJobs, 0) << outcomes;
    ::testing::Test::RecordProperty("conversion_runs_refused", refused);
    ::testing::Test::RecordProperty("conversion_runs_short", inFirstJobs + inLastJobs);
    putOld();
    SetProgramDirectoryForTesting("");
}
