// The entity model stays whole through ungrouping, references by name, undo and redo, and memory
// running out: handles stay unique in a cell, no reference points at a missing cell, and a
// refused edit leaves the cell as its history says.
#include "EntityFixtures.h"
#include "EntityTestSupport.h"
#include "entity/CellListJson.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "support/OwnProcess.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using namespace Travine;
using namespace travine::test;

namespace {

std::vector<uint32_t> Handles(const CEntityDataMgr& mgr, uint32_t cell)
{
    std::vector<uint32_t> handles;
    mgr.ReadCell(cell, [&](const STRUCT_CELL& c) {
        for (const auto& e : c.EntityList)
            handles.push_back(e->Handle);
    });
    return handles;
}

size_t Count(const CEntityDataMgr& mgr, uint32_t cell)
{
    return Handles(mgr, cell).size();
}

}  // namespace

// Dissolving two references to one cell gave both copies of a member the member's handle; a
// group's members still come back with their own handles.
TEST(EntityHistory, UngroupingGivesEveryCopyAHandleNewToTheCell)
{
    CEntityDataMgr mgr;
    const uint32_t top = NewCell(mgr);
    const uint32_t pad = NewCell(mgr);
    const uint32_t member = Add(mgr, pad, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0), 0));
    STRUCT_INSTANCE left;
    left.CellHandle = pad;
    STRUCT_INSTANCE right = left;
    right.DesPoint = STRUCT_POINT2D(100, 0);
    right.ColumnCount = 2;
    right.IntervalX = 50;
    const uint32_t r1 = Add(mgr, top, left);
    const uint32_t r2 = Add(mgr, top, right);
    ASSERT_TRUE(mgr.DestroyGroup(top, {r1, r2}));
    const auto handles = Handles(mgr, top);
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_EQ(std::set<uint32_t>(handles.begin(), handles.end()).size(), 3u) << "a handle is held twice";
    EXPECT_EQ(handles[0], member);  // the first copy keeps the member's handle

    const uint32_t grouped = Add(mgr, top, STRUCT_POINT2D(5, 5));
    ASSERT_EQ(mgr.CreateGroup(top, {grouped}), 1);
    const uint32_t reference = Handles(mgr, top).back();
    ASSERT_TRUE(mgr.DestroyGroup(top, {reference}));
    EXPECT_EQ(Handles(mgr, top).back(), grouped);
}

// A reference by name must name another cell: its own name, or a name of no cell, stored a
// reference to nothing (handle 0, or the record's own handle).
TEST(EntityHistory, CreateInstanceRefusesANameOfNoOtherCell)
{
    LogCapture log;
    CEntityDataMgr mgr;
    std::string topName;
    std::string padName;
    const uint32_t top = NewCell(mgr, &topName);
    const uint32_t pad = NewCell(mgr, &padName);
    struct Case {
        const char* name;
        std::string instanceName;
        uint32_t recordHandle;
        bool accepted;
    } cases[] = {
        {"own name", topName, 0, false},
        {"no cell's name", "Nowhere", pad, false},
        {"another cell", padName, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STRUCT_INSTANCE instance;
        instance.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        instance.InstanceName = c.instanceName;
        instance.CellHandle = c.recordHandle;
        const size_t before = Count(mgr, top);
        EXPECT_EQ(mgr.CreateInstance(top, instance), c.accepted);
        EXPECT_EQ(Count(mgr, top), before + (c.accepted ? 1 : 0));
    }
    EXPECT_EQ(log.Count("CEntityDataMgr::CreateInstance Not Find InstanceCell! CellHandle:" + std::to_string(top) +
                        ", InstanceName:"),
              2u);
    EXPECT_EQ(mgr.GetCellByHandle(pad)->InstanceCount, 1);
}

// A snapshot taken before a cell was deleted still holds references to it; undo and redo drop
// them with a log line instead of showing a reference to nothing.
TEST(EntityHistory, UndoDropsReferencesToCellsDeletedSince)
{
    LogCapture log;
    CEntityDataMgr mgr;
    const uint32_t top = NewCell(mgr);
    std::string padName;
    const uint32_t pad = NewCell(mgr, &padName);
    const uint32_t kept = Add(mgr, top, STRUCT_POINT2D(1, 1));
    ASSERT_TRUE(mgr.SaveCellInfo(top));
    STRUCT_INSTANCE instance;
    instance.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    instance.InstanceName = padName;
    ASSERT_TRUE(mgr.CreateInstance(top, instance));
    ASSERT_TRUE(mgr.SaveCellInfo(top));
    const uint32_t later = Add(mgr, top, STRUCT_POINT2D(2, 2));
    ASSERT_TRUE(mgr.SaveCellInfo(top));
    ASSERT_TRUE(mgr.DeleteCell(pad));  // takes the reference out of top, with a snapshot

    ASSERT_EQ(mgr.CellUndo(top), 1);  // back to the state with the reference
    ASSERT_EQ(mgr.CellUndo(top), 1);  // and the one before the second point
    EXPECT_EQ(Handles(mgr, top), (std::vector<uint32_t>{kept}));
    EXPECT_TRUE(log.Has("CEntityDataMgr::CellUndo Not Find InstanceCell! CellHandle:" + std::to_string(top) +
                        ", EntityHandle:" + std::to_string(instance.Handle) +
                        ", InstanceCellHandle:" + std::to_string(pad)));
    // What an undo showed became that step's text: the redo shows it again, without the reference.
    ASSERT_EQ(mgr.CellRedo(top), 1);
    EXPECT_EQ(Handles(mgr, top), (std::vector<uint32_t>{kept, later}));
}

// Undo and redo hand the history texts on to the rebuilt cell; copying them made one undo of a
// large cell cost as much as all its snapshots. The stored texts keep their buffers.
TEST(EntityHistory, UndoAndRedoMoveTheHistoryTexts)
{
    CEntityDataMgr mgr;
    const uint32_t cell = NewCell(mgr);
    for (int i = 0; i < 4; ++i) {
        Add(mgr, cell, STRUCT_POINT2D(i, i));
        ASSERT_TRUE(mgr.SaveCellInfo(cell));
    }
    auto buffers = [&] {
        std::vector<const char*> texts;
        mgr.ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& t : c.UndoList)
                texts.push_back(t.data());
            for (const auto& t : c.RedoList)
                texts.push_back(t.data());
        });
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    const auto before = buffers();
    ASSERT_EQ(before.size(), 5u);
    ASSERT_EQ(mgr.CellUndo(cell), 1);
    ASSERT_EQ(mgr.CellUndo(cell), 1);
    EXPECT_EQ(buffers(), before);
    ASSERT_EQ(mgr.CellRedo(cell), 1);
    EXPECT_EQ(buffers(), before);
    EXPECT_EQ(Count(mgr, cell), 3u);
}

// A cell read from GDSII or CIF starts with no history. Its first edit takes the snapshot of
// the state before it, so that edit can be undone; a cell never edited (only picked) keeps no
// text.
TEST(EntityHistory, FirstEditOfAnImportedCellCanBeUndone)
{
    CEntityDataMgr mgr;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    for (const char* name : {"Edited", "Untouched"}) {
        auto cell = std::make_unique<STRUCT_CELL>();
        cell->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        cell->CellName = name;
        auto point = std::make_unique<STRUCT_POINT2D>(1.0, 1.0, 0);
        point->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        cell->EntityList.push_back(std::move(point));
        cells.push_back(std::move(cell));
    }
    const uint32_t edited = cells[0]->Handle;
    const uint32_t untouched = cells[1]->Handle;
    ASSERT_TRUE(mgr.SetCellList(std::move(cells)));
    EXPECT_FALSE(mgr.IsCellCanUndo(edited));

    const uint32_t first = Add(mgr, edited, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0), 0));
    ASSERT_TRUE(mgr.SaveCellInfo(edited));
    EXPECT_TRUE(mgr.IsCellCanUndo(edited));
    const uint32_t second = Add(mgr, edited, STRUCT_POINT2D(7, 7));
    ASSERT_TRUE(mgr.SaveCellInfo(edited));
    const uint32_t original = Handles(mgr, edited).front();
    ASSERT_EQ(mgr.CellUndo(edited), 1);
    EXPECT_EQ(Handles(mgr, edited), (std::vector<uint32_t>{original, first}));
    ASSERT_EQ(mgr.CellUndo(edited), 1);
    EXPECT_EQ(Handles(mgr, edited), (std::vector<uint32_t>{original}));
    EXPECT_FALSE(mgr.IsCellCanUndo(edited));
    ASSERT_EQ(mgr.CellRedo(edited), 1);
    ASSERT_EQ(mgr.CellRedo(edited), 1);
    EXPECT_EQ(Handles(mgr, edited), (std::vector<uint32_t>{original, first, second}));

    // A pick only marks: it costs no snapshot either.
    ASSERT_TRUE(mgr.MarkCell(untouched, [](STRUCT_CELL& c) { c.EntityList.front()->IsPick = true; }));
    mgr.ReadCell(untouched, [](const STRUCT_CELL& c) { EXPECT_TRUE(c.UndoList.empty()); });
}

namespace {

size_t AddressSpaceBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            std::istringstream fields(line.substr(7));
            size_t kilobytes = 0;
            fields >> kilobytes;
            return kilobytes * 1024;
        }
    }
    return 0;
}

// Runs body in a child process whose address space may grow by extra bytes; the child's exit
// code (91: an exception left body), or 128 + the signal that ended it.
int RunWithMemoryLimit(size_t extra, const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const size_t bytes = AddressSpaceBytes() + extra;
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(90);
        // An exception must end the child here, not run on through the test program's own.
        try {
            _exit(body());
        } catch (...) {
            _exit(91);
        }
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

// An array copy, its undo and its redo with little memory left: each step either happens or is
// refused (logged) with the cell as it was; the process never ends with std::bad_alloc.
//
// The limits are counted from the address space the process has when the case starts, so the
// case runs in a fresh copy of this program: after other cases the heap holds freed memory that
// the children inherit and fill without growing, and no limit would bite.
TEST(EntityHistory, ArrayCopyUndoAndRedoSurviveMemoryRunningOut)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
    constexpr const char* kFreshRun = "TRAVINE_ENTITY_MEMORY_CASE";
    if (std::getenv(kFreshRun) == nullptr) {
        setenv(kFreshRun, "1", 1);
        std::string output;
        const int code = RunCurrentCaseInNewProcess(&output, 600000);
        unsetenv(kFreshRun);
        EXPECT_EQ(code, 0) << "the case in a fresh process (-1: it did not end within 10 minutes):\n" << output;
        return;
    }
    LogCapture log;
    constexpr uint32_t kSide = 300;
    constexpr size_t kCopies = size_t(kSide) * kSide;
    // The body's exit codes: 0 every step consistent; others name the step that was not.
    auto scenario = [] {
        CEntityDataMgr mgr;
        uint32_t cell = 0;
        std::string name;
        if (!mgr.CreateCell(cell, name))
            return 10;
        const uint32_t source = Add(mgr, cell, STRUCT_RECTANGLE(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0), 1));
        if (!mgr.SaveCellInfo(cell))
            return 11;
        MatrixCopyParam param;
        param.RowCount = kSide;
        param.ColumnCount = kSide;
        param.ColumnSpace = param.RowSpace = 0.02;
        const bool copied = mgr.MatrixCopy(cell, source, param);
        if (Count(mgr, cell) != (copied ? kCopies : 1))
            return 20;
        if (!copied)
            return 0;
        const int undone = mgr.CellUndo(cell);
        if (Count(mgr, cell) != (undone ? 1 : kCopies))
            return 30;
        if (!undone)
            return 0;
        const int redone = mgr.CellRedo(cell);
        if (Count(mgr, cell) != (redone ? kCopies : 1))
            return 40;
        if (mgr.IsCellCanRedo(cell) == (redone == 1))
            return 41;
        return 0;
    };
    // Limits that, on the machine this was written on, ran out in the copies, in the snapshot
    // after them, in the redo, and nowhere; wherever they run out elsewhere, every step must
    // still hold.
    for (size_t megabytes : {8, 24, 64, 400}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        EXPECT_EQ(RunWithMemoryLimit(megabytes << 20, scenario), 0);
    }
    EXPECT_TRUE(log.Has("Out Of Memory!")) << "no limit was tight enough to matter";
}
