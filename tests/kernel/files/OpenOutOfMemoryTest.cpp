// Opening a layout with too little memory, in child processes under an address-space limit (as
// ulimit -v limits the program), with another document open and edited: the open fails with
// "内存不足" at whatever step ran short, or is refused before reading when the file cannot fit,
// and the other document stays whole, the opened one empty, the file released.

#include "FilesTestHelpers.h"
#include "MixedLayout.h"
#include "RecordingDataFileListener.h"
#include "support/FullDisk.h"
#include "support/ChildReport.h"

#include "editor/EntityOperationMgr.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "files/DataFileMgr.h"
#include "files/ImportWorkers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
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
bool OpenHere(const fs::path& path, uint64_t room, bool limitFirst, const filestest::FilesEnvironment& env, int fd)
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
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &none);
    CDataFileMgr::SetReadHookForTesting({});

    std::string text = events.empty() ? "no answer" : events.front();
    text += " | " + files->TakeFailure(second);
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
