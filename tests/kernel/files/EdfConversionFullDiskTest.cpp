// A conversion on a full disk: run in a child process with a file size limit (and, as root, on a
// small full tmpfs), a conversion that cannot write everything fails, names how many jobs failed
// and why, and leaves the last conversion's EDF files and exposure tables as they were; with room
// enough the same conversion replaces them.
#include "FilesTestHelpers.h"
#include "GdsTestBuilder.h"

#include "EdfConversionFixture.h"
#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "files/EDFTransMgr.h"
#include "files/GDSDataFile.h"
#include "support/FullDisk.h"
#include "support/OwnProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

using namespace Travine;
namespace fs = std::filesystem;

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

// Everything a conversion of the GDSII file's TOP takes, in this process (a child: none of the
// threads it needs may have been started before the fork). The result's summary goes to fd.
bool ConvertHere(const fs::path& gds, int fd)
{
    CDBManager::GetInstance()->Open();
    edftest::RecordingHost host;
    SetEDFConversionHost(&host);
    auto* converter = CEntityData2GeomSegShapes::GetInstance();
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
    ok = ok && mgr->SetEDFSelectLayer(top, "{\"Data\":{\"LayerArray\":[" + selected + "]}}") &&
         mgr->SetEDFLayerParam(top, "{\"LayerID\":0,\"LayerBoxXMin\":\"0\",\"LayerBoxYMin\":\"0\","
                                    "\"LayerBoxXMax\":\"2000000\",\"LayerBoxYMax\":\"1000000\"}") &&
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

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    // What the child wrote (read after it ended; a summary fits the pipe's buffer).
    std::string Take()
    {
        std::string text;
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(n));
        return text;
    }
};

}  // namespace

TEST(EdfConversionFullDisk, AConversionThatCannotWriteEverythingKeepsTheLastOneAndSaysWhy)
{
    // The conversions run in forked children, which must find no thread started before them:
    // the case runs alone in a process of its own.
    if (!std::getenv(kOwnProcessVar)) {
        ::setenv(kOwnProcessVar, "1", 1);
        std::string output;
        const int rc = travine::test::RunCurrentCaseInNewProcess(&output);
        ::unsetenv(kOwnProcessVar);
        EXPECT_EQ(rc, 0) << output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
        return;
    }
    filestest::FilesEnvironment env;
    SetProgramDirectoryForTesting(env.dir().string());
    fs::create_directories(env.dir() / "DataBase");
    const fs::path older = env.dir() / "older.gds", newer = env.dir() / "newer.gds";
    std::ofstream(older, std::ios::binary) << Layout(2, true);
    std::ofstream(newer, std::ios::binary) << Layout(3000, false);
    using travine::test::ChildOutcome;
    using travine::test::RunWithFileSizeLimit;
    using travine::test::kNoFileSizeLimit;

    // The last conversion, as a failed one must leave it.
    {
        Pipe report;
        ASSERT_EQ(RunWithFileSizeLimit([&] { return ConvertHere(older, report.fds[1]); }, kNoFileSizeLimit).kind,
                  ChildOutcome::Succeeded)
            << report.Take();
    }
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
        EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
        EXPECT_NE(told.find("kept"), std::string::npos) << told;
        EXPECT_EQ(LayerRows(), oldRows);
    }
    put(old);
    SetProgramDirectoryForTesting("");
}
