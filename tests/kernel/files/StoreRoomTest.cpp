// Storing a layout for conversion against the room it needs: SQLite's temporary folder on a small
// tmpfs (root only, in a process and mount namespace of its own; skipped with a message where
// the mount is refused), db/ under a file-size limit, and the operator's cancel. A layout that
// cannot fit is refused before anything is written; one that runs out of room on the way, or is
// cancelled, has closed and removed every temporary file before it tells its failure, so that a
// project can be saved into the same folder at once.

#include "EdfConversionFixture.h"
#include "FilesTestHelpers.h"

#include "files/EntityData2GeomSegShapes.h"
#include "files/TRVDataFile.h"
#include "geomseg/db/ZRDBMemory.h"
#include "memavail/AvailableMemory.h"
#include "support/ChildReport.h"
#include "support/FullDisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace Travine;
using namespace edftest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnProcessVar = "TRAVINE_STORE_ROOM_CASE";
constexpr const char* kFolderVar = "TRAVINE_STORE_ROOM_FOLDER";

using Cells = std::vector<std::unique_ptr<STRUCT_CELL>>;

// TOP (handle 1) holding one array of columns x rows of DOT (handle 2), one rectangle on layer 1.
Cells OneArray(int32_t columns, int32_t rows)
{
    Cells cells;
    auto top = Cell(1, "TOP");
    auto ref = Ref(2);
    ref->ColumnCount = columns;
    ref->RowCount = rows;
    ref->IntervalX = 100;
    ref->IntervalY = 100;
    top->EntityList.push_back(std::move(ref));
    auto dot = Cell(2, "DOT");
    dot->EntityList.push_back(Rect(1, 0, 0, 20, 10));
    cells.push_back(std::move(top));
    cells.push_back(std::move(dot));
    return cells;
}

bool SaveProject(const fs::path& path)
{
    std::vector<STRUCT_CELL> cells(1);
    cells[0].Handle = 1;
    cells[0].CellName = "P";
    cells[0].EntityList.push_back(Rect(1, 0, 0, 10, 10));
    return CTRVDataFile().SaveTRVFile(path.string(), cells, {}, BuildDefaultLayerList());
}

std::string Shown(const std::string& output) { return output; }

class StoreRoomTest : public EdfConversionFixture {
protected:
    // In a case's own process, the temporary folder becomes a 300 MB tmpfs before any thread
    // starts: a mount namespace is a thread's, and threads take the one of the thread that made
    // them (the converter's worker is started by the fixture).
    void SetUp() override
    {
        if (const char* folder = std::getenv(kFolderVar); folder && std::getenv(kOwnProcessVar))
            mounted = MountTmpfs(folder, "300m");
        EdfConversionFixture::SetUp();
    }
    bool mounted = false;

    // The case's temporary folder: the parent's choice in the case's own process.
    static fs::path Folder(const std::string& name)
    {
        if (const char* chosen = std::getenv(kFolderVar))
            return chosen;
        return fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    }

    // In the parent: runs the case in a process of its own whose SQLite temporary folder is
    // folder (true then: the parent's case is done). In that process: false.
    bool RanInOwnProcess(const fs::path& folder)
    {
        if (std::getenv(kOwnProcessVar))
            return false;
        fs::create_directories(folder);
        ::setenv("SQLITE_TMPDIR", folder.c_str(), 1);
        ::setenv(kFolderVar, folder.c_str(), 1);
        travine::test::RanInOwnProcess(kOwnProcessVar, Shown);
        ::unsetenv(kFolderVar);
        ::unsetenv("SQLITE_TMPDIR");
        return true;
    }

    // The temporary folder as a tmpfs of that size in a mount namespace of this process; false,
    // with a message, where that is refused.
    static bool MountTmpfs(const fs::path& folder, const char* size)
    {
        const std::string options = std::string("size=") + size + ",mode=0755";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            std::printf("[ SKIPPED  ] no tmpfs here: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }

    // The listener of the fixture, which first notes what the folder uses when it is told.
    void MeasureWhenTold(const std::string& folder)
    {
        converter->SetListener([this, folder](bool ok) {
            usedWhenTold = filestest::UsedDiskBytes(folder);
            openWhenTold = filestest::OpenFileBytesIn(folder);
            std::lock_guard<std::mutex> lock(resultMutex);
            results.push_back(ok);
            resultCond.notify_all();
        });
    }

    void OnMessage(std::function<void(const HostMsg&)> hook)
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.onMessage = std::move(hook);
    }

    std::atomic<double> usedWhenTold{-1};
    std::atomic<double> openWhenTold{-1};
};

}  // namespace

// One array of 4 x 10^6 shapes (0.86 GB at 215 B a shape) against a 300 MB temporary folder:
// refused before anything is written, both figures and the folder named; the last store's sets
// stay; a project then saves into that folder.
TEST_F(StoreRoomTest, AnArrayThatCannotFitIsRefusedBeforeAnythingIsWritten)
{
    const fs::path tmp = Folder("travine-store-room");
    if (RanInOwnProcess(tmp)) {
        fs::remove_all(tmp);
        return;
    }
    if (!mounted)
        return;
    ASSERT_EQ(ZRDBMemory::TemporaryFolder(), tmp.string());
    AddDocument(1, OneArray(100, 100));
    ASSERT_TRUE(Convert(1, 1));
    ASSERT_NE(Layer(1), nullptr);

    AddDocument(2, OneArray(2000, 2000));
    const double usedBefore = filestest::UsedDiskBytes(tmp.string());
    EXPECT_FALSE(Convert(2, 1));
    EXPECT_EQ(converter->GetLastTaskCounts().Summary(),
              "磁盘空间不足（临时文件夹 " + tmp.string() + "）：单元 TOP 展开后有 4000000 个图形，至少需要 0.86 GB，可用 " +
                  platform::GigabytesText(platform::FreeDiskBytes(tmp.string())) + " GB");
    EXPECT_EQ(converter->GetLastTaskCounts().Added, 0u);
    EXPECT_EQ(filestest::UsedDiskBytes(tmp.string()), usedBefore);
    ASSERT_NE(Layer(1), nullptr);
    EXPECT_EQ(ReadRows(*Layer(1)).size(), 10000u);
    EXPECT_TRUE(SaveProject(tmp / "saved.trv"));
}

// The folder fills under a store that fitted when it began (another writer takes the room at 2 %):
// the store stops, and has given every byte back when it tells its failure, which names the folder;
// a project then saves into that folder.
TEST_F(StoreRoomTest, AStoreThatRunsOutOfRoomOnTheWayGivesItsSpaceBackBeforeItTells)
{
    const fs::path tmp = Folder("travine-store-full");
    if (RanInOwnProcess(tmp)) {
        fs::remove_all(tmp);
        return;
    }
    if (!mounted)
        return;
    const fs::path filler = tmp / "filler";
    std::atomic<bool> filled{false};
    OnMessage([&](const HostMsg& m) {
        if (m.flag != "CUR" || m.percent < 2 || filled.exchange(true))
            return;
        struct statvfs st;
        ASSERT_EQ(::statvfs(tmp.c_str(), &st), 0);
        const off_t room = off_t(st.f_bavail) * off_t(st.f_frsize);
        const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::posix_fallocate(fd, 0, room - (256 << 10)), 0);
        ::close(fd);
    });
    MeasureWhenTold(tmp.string());
    AddDocument(1, OneArray(1000, 1000));  // 0.22 GB: fits 300 MB
    EXPECT_FALSE(Convert(1, 1));
    OnMessage({});
    ASSERT_TRUE(filled);
    const GeomSegTaskCounts counts = converter->GetLastTaskCounts();
    EXPECT_EQ(counts.Summary(), "磁盘空间不足（临时文件夹 " + tmp.string() + "）");
    EXPECT_LT(counts.Added, 1000000u);
    EXPECT_TRUE(converter->GetGeomSegShapesMap().empty());
    // Nothing of the store is left when it tells: only the filler's bytes are in use.
    EXPECT_EQ(openWhenTold.load(), 0.0);
    EXPECT_LT(usedWhenTold.load() - double(fs::file_size(filler)), double(1 << 20));
    fs::remove(filler);
    EXPECT_TRUE(SaveProject(tmp / "saved.trv"));
}

// The operator's cancel during a long store (an array of 4 x 10^6 shapes, whose progress window
// is opened by its placed-shape count though its top cell holds one entity): the store stops at
// once, stores no set and has closed its temporary file when it tells.
TEST_F(StoreRoomTest, ACancelledStoreStopsAndGivesItsSpaceBack)
{
    std::atomic<bool> cancelled{false};
    OnMessage([&](const HostMsg& m) {
        if (m.flag == "CUR" && m.percent >= 1 && !cancelled.exchange(true))
            converter->CancelTask();
    });
    const std::string tmp = ZRDBMemory::TemporaryFolder();
    MeasureWhenTold(tmp);
    AddDocument(1, OneArray(2000, 2000));
    EXPECT_FALSE(Convert(1, 1));
    OnMessage({});
    ASSERT_TRUE(cancelled);
    const GeomSegTaskCounts counts = converter->GetLastTaskCounts();
    EXPECT_EQ(counts.Summary(), "已取消");
    EXPECT_LT(counts.Added, 400000u);
    EXPECT_TRUE(converter->GetGeomSegShapesMap().empty());
    EXPECT_EQ(openWhenTold.load(), 0.0);
    EXPECT_TRUE(env.LogHas("CEntityData2GeomSegShapes::GenerateEDFLayerTempInfo Cancelled! CellHandle:1"));
    const std::vector<HostMsg> shown = host.Messages();
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0].progress, "图形正在入库...");
    EXPECT_EQ(shown[1].flag, "CUR");
    EXPECT_EQ(shown[1].maximum, 4000000);
    EXPECT_EQ(shown[2].percent, 1);

    // A cancel with no store running reaches no later store.
    converter->CancelTask();
    AddDocument(2, OneArray(10, 10));
    EXPECT_TRUE(Convert(2, 1));
}

// db/ out of room when the layer database is saved (a file-size limit: the estimate found room):
// the failure names the file, the cell, the layer and why; nothing of the store is kept.
TEST_F(StoreRoomTest, AFullShapeDatabaseFolderNamesTheReason)
{
    AddDocument(1, OneArray(100, 200));  // some 4 MB of database
    {
        travine::test::ScopedFileSizeLimit limit(512 << 10);
        EXPECT_FALSE(Convert(1, 1));
    }
    EXPECT_EQ(converter->GetLastTaskCounts().Summary(), "图形数据库 db/GeomTOP.db 保存失败（单元 TOP，图层 1）：磁盘空间不足");
    EXPECT_TRUE(env.LogHas("Save Failed! File:db/GeomTOP.db, CellName:TOP, LayerID:1, SQLiteCode:"));
    EXPECT_TRUE(converter->GetGeomSegShapesMap().empty());
    EXPECT_FALSE(fs::exists(env.dir() / "db" / "GeomTOP.db"));
    EXPECT_TRUE(Convert(1, 1));
}
