// Opening a layout with too little memory, in child processes under an address-space limit (as
// ulimit -v limits the program), with another document open and edited: the open fails with
// "内存不足" at whatever step ran short, or is refused before reading when the file cannot fit,
// and the other document stays whole, the opened one empty, the file released.

#include "FilesTestHelpers.h"
#include "GdsTestBuilder.h"
#include "MixedLayout.h"
#include "RecordingDataFileListener.h"
#include "support/FullDisk.h"
#include "support/ChildReport.h"

#include "editor/CoordinateTrans.h"
#include "editor/EntityDisplay.h"
#include "editor/EntityOperationMgr.h"
#include "editor/ViewCommands.h"
#include "entity/WorkAreaInfo.h"
#include "foundation/SystemConfig.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "files/DataFileMgr.h"
#include "files/ImportWorkers.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnProcessVar = "TRAVINE_OPEN_OUT_OF_MEMORY_CASE";

// The case alone in a new process of this program (the children below fork it): true in the
// process that only started it.
bool RanInOwnProcess()
{
    return travine::test::RanInOwnProcess(kOwnProcessVar, [](const std::string& output) {
        return output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
    });
}

using travine::test::AddressSpaceBytes;
using Pipe = travine::test::ChildReport;

// A flat CIF layout of count boxes in symbol 1, called once.
std::string CifBoxes(size_t count)
{
    std::ostringstream out;
    out << "DS 1 1 1;\n9 TOP;\nL L1;\n";
    for (size_t k = 0; k < count; ++k)
        out << "B 40 20 " << (k % 1000) * 100 << " " << (k / 1000) * 100 << ";\n";
    out << "DF;\nC 1;\nE\n";
    return out.str();
}

// What a document holds, as text: cells, their entities' handles, and whether it is modified.
std::string Digest(CEntityDataMgr& data)
{
    std::vector<STRUCT_CELL> cells;
    data.CopyAllCellsWithoutHistory(cells);
    std::string text = data.IsModified() ? "modified" : "saved";
    for (const STRUCT_CELL& cell : cells) {
        text += " " + cell.CellName + ":";
        for (const auto& entity : cell.EntityList)
            text += std::to_string(entity->Handle) + ",";
    }
    return text;
}

// In this process (a child): document 1 open with an edit not saved, then path opened into
// document 2 with the address space limited to what the process maps plus room: before the
// open's memory estimate (limitFirst) or after it. Writes to fd how it ended:
//   "<answer> | <failure> | step <step> | first whole|changed | opened empty|holds N | released|registered"
// The first view of the document's first cell as the drawing window shows it: zoom all, then the
// buffer of a 1600 x 1000 view rebuilt, twice (a zoom repaints as the first view does).
// "painted", "painted short" (the buffer says 内存不足，图形未完全显示), "no buffer" (no room
// for the buffer itself) or "no cell".
std::string FirstViewHere(CEntityOperation& document)
{
    uint32_t cell = 0;
    document.GetEntityDataMgr()->ForEachCell([&](const STRUCT_CELL& c) {
        if (cell == 0)
            cell = c.Handle;
    });
    if (cell == 0)
        return "no cell";
    CCoordinateTrans trans;
    CEntityDisplay display(document.GetEntityOperationObjectID(), &trans, document.GetWorkAreaInfo(),
                           document.GetLayerTable(), document.GetEntityDataMgr());
    display.SetCellHandle(cell);
    DrawSurface window(16, 16);
    const SurfaceRect rect{0, 0, 1600, 1000};
    std::string text;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0)
            CDisplayZoomAll::ZoomAll(&window, rect, &trans, &display, document.GetEntityDataMgr());
        else
            display.UpdateDisplayBuffer(&window, rect);
        text = display.GetBuffer() == nullptr      ? "no buffer"
               : display.LastUpdateShortOfMemory() ? "painted short"
                                                   : "painted";
    }
    return text;
}

// As OpenHere, the opened document's first view (FirstViewHere) drawn after the open: under the
// open's own limit when repaintRoom is 0, else with the address space limited anew to what the
// process maps then plus repaintRoom. Adds " | view <what FirstViewHere said>" before the first
// document's state.
bool OpenHere(const fs::path& path, uint64_t room, bool limitFirst, const filestest::FilesEnvironment& env, int fd,
              bool view, uint64_t repaintRoom);

bool OpenHere(const fs::path& path, uint64_t room, bool limitFirst, const filestest::FilesEnvironment& env, int fd)
{
    return OpenHere(path, room, limitFirst, env, fd, false, 0);
}

bool OpenHere(const fs::path& path, uint64_t room, bool limitFirst, const filestest::FilesEnvironment& env, int fd,
              bool view, uint64_t repaintRoom)
{
    CDataFileMgr* files = CDataFileMgr::GetInstance();
    CEntityOperationMgr* docs = CEntityOperationMgr::GetInstance();
    auto listener = std::make_shared<filestest::RecordingListener>();
    files->Init();
    files->SetListener(listener);
    const uint32_t first = docs->CreateEntityOperationObject(), second = docs->CreateEntityOperationObject();
    CEntityDataMgr& edited = *docs->GetEntityOperationObject(first)->GetEntityDataMgr();
    {
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        auto cell = std::make_unique<STRUCT_CELL>();
        cell->CellName = "EDITED";
        cell->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        const uint32_t handle = cell->Handle;
        cells.push_back(std::move(cell));
        edited.SetCellList(std::move(cells));
        edited.SetUnmodified();
        for (int k = 0; k < 50; ++k) {
            auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(k * 10, 0), STRUCT_POINT2D(5, 5), 0);
            rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
            edited.AddEntityToCell(handle, std::move(rect));
        }
    }
    const std::string before = Digest(edited);
    auto limit = [room] {
        const rlimit bound{AddressSpaceBytes() + room, RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &bound);
    };
    if (limitFirst)
        limit();
    else
        CDataFileMgr::SetReadHookForTesting(limit);
    const size_t logBefore = env.LogText().size();
    files->AddDataFile(path.string());
    DataFileTask task;
    task.TaskType = DATA_FILE_TASK_READ;
    task.EntityOperationObjectID = second;
    task.FilePath = path.string();
    files->PostTask(task);
    const std::vector<std::string> events = listener->WaitFor(1);
    std::string viewed;
    if (view && events.size() == 1 && events.front().back() == '1') {
        if (repaintRoom > 0) {
            const rlimit bound{AddressSpaceBytes() + repaintRoom, RLIM_INFINITY};
            ::setrlimit(RLIMIT_AS, &bound);
        }
        viewed = " | view " + FirstViewHere(*docs->GetEntityOperationObject(second));
    }
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &none);
    CDataFileMgr::SetReadHookForTesting({});

    std::string text = events.empty() ? "no answer" : events.front();
    text += " | " + files->TakeFailure(second) + viewed;
    const std::string log = env.LogText();
    const size_t at = log.find("Out Of Memory! FilePath:", logBefore);
    const size_t step = at == std::string::npos ? at : log.find("Step:", at);
    text += " | step " + (step == std::string::npos ? std::string("none") : log.substr(step + 5, log.find_first_of("\r\n", step) - step - 5));
    text += Digest(edited) == before ? " | first whole" : " | first changed";
    const size_t held = docs->GetEntityOperationObject(second)->GetEntityDataMgr()->GetCellCount();
    text += held == 0 ? " | opened empty" : " | holds " + std::to_string(held);
    text += files->IsFileOpen(path.string()) ? " | registered" : " | released";
    text += "\n";
    (void)!::write(fd, text.data(), text.size());
    files->UnInit();
    docs->DestroyEntityOperationObject(first);
    docs->DestroyEntityOperationObject(second);
    return events.size() == 1 && events.front().back() == '1';
}

}  // namespace

// Address-space limits from far too little upward, set once the open has passed its estimate,
// for a GDSII and a CIF layout: each run that runs out fails the open with "内存不足", the other
// document stays whole with its edits, the opened one stays empty and the file is released; the
// limits meet the workers' start, the parse and the slot table, and a limit with room enough
// opens the file.
TEST(LayoutOpenOutOfMemory, RunningOutAtAnyStepFailsTheOpenAndKeepsTheOtherDocument)
{
    if (RanInOwnProcess())
        return;
    struct Layout {
        const char* name;
        std::string bytes;
    };
    const Layout layouts[] = {
        {"flat.gds", layouttest::LayerFile(1, layouttest::LayerKind::Rectangles, 300000, 100000000, 7)},
        {"flat.cif", CifBoxes(200000)},
    };
    std::map<std::string, int> steps;  // where the runs that failed ran short, over both files
    std::string outcomes;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        filestest::FilesEnvironment env;
        const fs::path path = env.dir() / layout.name;
        filestest::PutFile(path, layout.bytes);
        bool opened = false;
        auto run = [&](uint64_t room) {
            Pipe report;
            const auto got = travine::test::RunWithFileSizeLimit(
                [&] { return OpenHere(path, room, false, env, report.fds[1]); }, travine::test::kNoFileSizeLimit);
            const std::string told = report.Take();
            outcomes += std::to_string(room >> 10) + " KiB: " + told;
            if (got.kind == travine::test::ChildOutcome::Succeeded)
                return true;
            EXPECT_EQ(got.kind, travine::test::ChildOutcome::Failed) << got.detail << " at " << (room >> 20) << " MiB";
            EXPECT_NE(told.find(" 0 | 内存不足 | step "), std::string::npos) << told;
            EXPECT_NE(told.find(" | first whole | opened empty | released"), std::string::npos) << told;
            const size_t at = told.find("step ");
            if (at != std::string::npos)
                ++steps[told.substr(at + 5, told.find(' ', at + 5) - at - 5)];
            return false;
        };
        uint64_t failedAt = 0, room = uint64_t(2) << 20;
        for (; room < (uint64_t(2) << 30) && !opened; room = room * 5 / 4) {
            opened = run(room);
            if (!opened)
                failedAt = room;
        }
        EXPECT_TRUE(opened) << outcomes;
        // Between the last limit that failed and the first that opened: the last steps, the
        // slot table and the cells' lists, run short there.
        for (uint64_t low = failedAt, high = room * 4 / 5; opened && high - low > (uint64_t(1) << 19);) {
            const uint64_t middle = low + (high - low) / 2;
            (run(middle) ? high : low) = middle;
        }
    }
    // The workers' start and the parse at least. The slot table, the cells' lists, the CIF
    // merge and the document are met where the limits happen to fall on them: how far the
    // parse's workers overlap at their peak depends on how the machine schedules them, so on a
    // busy machine the parse can run short up to the limit that opens the file.
    EXPECT_GT(steps["start"], 0) << outcomes;
    EXPECT_GT(steps["parse"], 0) << outcomes;
    ::testing::Test::RecordProperty("steps_after_parse", steps["slots"] + steps["merge"]);
}

// The estimate before reading refuses a file that cannot fit, naming what it needs and what there
// is; nothing is read, the other document stays whole.
TEST(LayoutOpenOutOfMemory, AFileThatCannotFitIsRefusedBeforeReading)
{
    if (RanInOwnProcess())
        return;
    filestest::FilesEnvironment env;
    const fs::path path = env.dir() / "big.gds";
    filestest::PutFile(path, layouttest::LayerFile(1, layouttest::LayerKind::Mixed, 100000, 100000000, 3));
    ImportMemoryEstimate estimate;
    ASSERT_TRUE(EstimateImportMemory(path.string(), true, estimate));
    EXPECT_EQ(estimate.Elements, 100001u);  // the shapes and the structure
    EXPECT_GT(estimate.Bytes(), double(estimate.FileBytes) * 4);
    Pipe report;
    const auto got = travine::test::RunWithFileSizeLimit(
        [&] { return OpenHere(path, uint64_t(estimate.Bytes() / 2), true, env, report.fds[1]); },
        travine::test::kNoFileSizeLimit);
    const std::string told = report.Take();
    EXPECT_EQ(got.kind, travine::test::ChildOutcome::Failed) << got.detail;
    EXPECT_NE(told.find(" 0 | 打开需要约 "), std::string::npos) << told;
    EXPECT_NE(told.find(" GB 内存，当前可用 "), std::string::npos) << told;
    EXPECT_NE(told.find(" | step none | first whole | opened empty | released"), std::string::npos) << told;
}

namespace {

// A flat GDSII layout of count ellipses, each a boundary of vertices corners, in rows.
std::string GdsEllipses(size_t count, int vertices)
{
    gdstest::GdsBuilder b;
    b.Head().Struct("ELLIPSES");
    std::vector<int32_t> xy(size_t(vertices + 1) * 2);
    for (size_t k = 0; k < count; ++k) {
        const double cx = double(k % 100) * 30000.0, cy = double(k / 100) * 20000.0;
        for (int i = 0; i <= vertices; ++i) {
            const double a = 2.0 * M_PI * (i % vertices) / vertices;
            xy[size_t(i) * 2] = int32_t(std::lround(cx + 12000.0 * std::cos(a)));
            xy[size_t(i) * 2 + 1] = int32_t(std::lround(cy + 8000.0 * std::sin(a)));
        }
        b.Boundary(1, xy);
    }
    b.EndStr().EndLib();
    return b.bytes;
}

}  // namespace

// A layout of many-vertex polygons (10^4 ellipses of 400 corners) opened and drawn as the window
// first shows it, in child processes with another document open and edited: with the address
// space limited before the open, from far too little to enough, each run is refused before
// reading, or fails the open with 内存不足, or opens and draws its first view (whole, or what
// fits with 内存不足，图形未完全显示 over it); then, opened without a limit, its first view
// drawn with little room above what the process maps. No run ends the process, the other document
// stays whole in every run. The view drew from a copy of the whole cell, and a copy short of
// memory ended the program.
TEST(LayoutOpenOutOfMemory, AManyVertexLayoutOpensAndDrawsOrIsRefusedUnderEveryLimit)
{
    if (RanInOwnProcess())
        return;
    filestest::FilesEnvironment env;
    const fs::path path = env.dir() / "ellipses.gds";
    filestest::PutFile(path, GdsEllipses(10000, 400));
    ImportMemoryEstimate estimate;
    ASSERT_TRUE(EstimateImportMemory(path.string(), true, estimate));
    std::string outcomes;
    std::map<std::string, int> seen;
    auto run = [&](uint64_t room, bool limitFirst, uint64_t repaintRoom) {
        Pipe report;
        const auto got = travine::test::RunWithFileSizeLimit(
            [&] {
                int argc = 1;
                char name[] = "open_out_of_memory";
                char* argv[] = {name, nullptr};
                ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
                QGuiApplication app(argc, argv);
                return OpenHere(path, room, limitFirst, env, report.fds[1], true, repaintRoom);
            },
            travine::test::kNoFileSizeLimit);
        const std::string told = report.Take();
        outcomes += std::to_string(room >> 20) + "/" + std::to_string(repaintRoom >> 20) + " MiB: " + told;
        EXPECT_TRUE(got.kind == travine::test::ChildOutcome::Succeeded ||
                    got.kind == travine::test::ChildOutcome::Failed)
            << got.detail << " at " << (room >> 20) << " / " << (repaintRoom >> 20) << " MiB: " << told;
        EXPECT_NE(told.find(" | first whole"), std::string::npos) << told;
        for (const char* outcome : {"打开需要约 ", " 0 | 内存不足", "view painted |", "view painted short", "view no buffer"})
            if (told.find(outcome) != std::string::npos)
                ++seen[outcome];
        if (got.kind == travine::test::ChildOutcome::Succeeded) {
            EXPECT_NE(told.find(" | view "), std::string::npos) << told;
        }
    };
    // The open's limit, from a tenth of its estimate to twice it.
    for (double share : {0.1, 0.5, 0.9, 1.1, 1.5, 2.0})
        run(uint64_t(estimate.Bytes() * share), true, 0);
    // The view's room above an open that had all it wanted.
    for (uint64_t mib : {1, 4, 16, 64})
        run(uint64_t(4) << 30, true, mib << 20);
    EXPECT_GT(seen["打开需要约 "], 0) << outcomes;
    EXPECT_GT(seen["view painted |"], 0) << outcomes;
    std::printf("%s", outcomes.c_str());
}
