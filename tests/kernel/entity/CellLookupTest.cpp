// Finding cells by handle through every change to the data manager's list, and the one-walk
// search for reference cycles over a whole cell list.

#include "entity/CellReferenceCycle.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Travine;

namespace {

// Adds one STRUCT_INSTANCE per target, in the given order and with repeats kept, so {2, 3, 3}
// gives three entities. A target is only a handle and need not belong to a cell, which lets the
// cases below refer to 77 or 0. The casts in the chain test rely on these cells holding nothing
// but instances.
std::unique_ptr<STRUCT_CELL> MakeCell(uint32_t handle, const std::string& name, const std::vector<uint32_t>& targets = {})
{
    auto cell = std::make_unique<STRUCT_CELL>();
    cell->Handle = handle;
    cell->CellName = name;
    for (uint32_t target : targets) {
        auto reference = std::make_unique<STRUCT_INSTANCE>();
        reference->CellHandle = target;
        cell->EntityList.push_back(std::move(reference));
    }
    return cell;
}

// The name of the cell the manager finds by handle, "-" when none.
std::string NameOf(const CEntityDataMgr& mgr, uint32_t handle)
{
    // A missing cell becomes an ordinary string, so one EXPECT_EQ covers both outcomes; this works
    // as long as no test names a cell "-".
    std::string name = "-";
    if (const auto cell = mgr.CopyCellWithoutHistory(handle))
        name = cell->CellName;
    return name;
}

// What a walk of the list says about every cell: the lookups must agree with it.
void ExpectLookupsMatchTheList(const CEntityDataMgr& mgr)
{
    // The handles in the list must be unique here: with a shared handle the lookup yields the
    // first cell, and the comparison for the second would fail. A failed ASSERT leaves only this
    // helper, not the test that called it.
    std::vector<STRUCT_CELL> cells;
    mgr.GetAllCellCopy(cells);
    for (const STRUCT_CELL& cell : cells) {
        const auto found = mgr.GetCellByHandle(cell.Handle);
        ASSERT_TRUE(found) << cell.Handle;
        EXPECT_EQ(found->CellName, cell.CellName);
        EXPECT_EQ(found->EntityList.size(), cell.EntityList.size()) << cell.CellName;
        EXPECT_EQ(found->UndoList, cell.UndoList) << cell.CellName;
    }
}

}  // namespace

TEST(CellLookup, FollowsEveryChangeToTheList)
{
    CEntityDataMgr mgr;
    uint32_t a = 0, b = 0, c = 0;
    std::string name;
    ASSERT_TRUE(mgr.CreateCell(a, name));
    ASSERT_TRUE(mgr.CreateCell(b, name));
    ASSERT_TRUE(mgr.CreateCell(c, name));
    EXPECT_EQ(NameOf(mgr, b), "Cell2");

    // Removing the middle cell moves the one behind it forward, so c must still be found although
    // its position in the list has changed.
    ASSERT_TRUE(mgr.DeleteCell(b));
    EXPECT_EQ(NameOf(mgr, b), "-");
    EXPECT_EQ(NameOf(mgr, c), "Cell3");
    ExpectLookupsMatchTheList(mgr);

    ASSERT_TRUE(mgr.RenameCell(c, "Renamed"));
    EXPECT_EQ(NameOf(mgr, c), "Renamed");

    // A group is a new cell; undo and redo put a cell rebuilt from its text in the old one's place.
    auto point = std::make_unique<STRUCT_POINT2D>(1.0, 2.0);
    point->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    // Kept in a variable because point is empty once it has been moved into the cell.
    const uint32_t pointHandle = point->Handle;
    ASSERT_TRUE(mgr.AddEntityToCell(a, std::move(point)));
    // Saves the state holding the bare point, which is what the undo below has to bring back.
    ASSERT_TRUE(mgr.SaveCellInfo(a));
    ASSERT_EQ(mgr.CreateGroup(a, {pointHandle}), 1);
    const auto withGroup = mgr.GetCellByHandle(a);
    ASSERT_EQ(withGroup->EntityList.size(), 1u);
    // The cast needs the single entity to be the group's instance; its CellHandle leads to the
    // newly made cell.
    const uint32_t group = static_cast<const STRUCT_INSTANCE&>(*withGroup->EntityList[0]).CellHandle;
    EXPECT_EQ(NameOf(mgr, group), "Group1");
    ASSERT_EQ(mgr.CellUndo(a), 1);
    ExpectLookupsMatchTheList(mgr);
    // The cell holds one entity both before and after grouping, so the count alone can't tell the
    // states apart; the entity type does.
    EXPECT_EQ(mgr.GetCellByHandle(a)->EntityList.size(), 1u);
    EXPECT_EQ(mgr.GetCellByHandle(a)->EntityList[0]->EntityType, ENTITY_POINT);
    ASSERT_EQ(mgr.CellRedo(a), 1);
    ExpectLookupsMatchTheList(mgr);
    EXPECT_EQ(mgr.GetCellByHandle(a)->EntityList[0]->EntityType, ENTITY_INSTANCE);

    // An edit may give the stored cell another handle.
    const uint32_t moved = CEntityHandleCounter::GetInstance()->NextHandle();
    // The handle changes inside the callback, so afterwards the old handle must find nothing and
    // the new one must find the same cell.
    ASSERT_TRUE(mgr.EditCell(c, [&](STRUCT_CELL& cell) { cell.Handle = moved; }));
    EXPECT_EQ(NameOf(mgr, c), "-");
    EXPECT_EQ(NameOf(mgr, moved), "Renamed");

    mgr.ClearAllCell();
    EXPECT_EQ(NameOf(mgr, a), "-");
    EXPECT_EQ(NameOf(mgr, group), "-");
}

TEST(CellLookup, ASharedHandleFindsTheFirstCellOfTheList)
{
    CEntityDataMgr mgr;
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    // A cell with another handle stands in front, so the first match is not simply the head of the
    // list.
    cells.push_back(MakeCell(7001, "other"));
    cells.push_back(MakeCell(7002, "first"));
    cells.push_back(MakeCell(7002, "second"));
    ASSERT_TRUE(mgr.SetCellList(std::move(cells)));
    EXPECT_EQ(NameOf(mgr, 7002), "first");
    // Deleting by a shared handle takes away one cell only, and the lookup then falls to the next
    // one that has it.
    ASSERT_TRUE(mgr.DeleteCell(7002));
    EXPECT_EQ(NameOf(mgr, 7002), "second");
    EXPECT_EQ(NameOf(mgr, 7001), "other");
}

TEST(CellReferenceCycle, FindsTheSmallestReferenceOnACycle)
{
    using Graph = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;  // handle, targets
    struct Case {
        const char* name;
        Graph graph;
        // Handles of the holder and target of the smallest reference lying on a cycle, compared by
        // holder first; nullopt when there is no cycle.
        std::optional<std::pair<uint32_t, uint32_t>> expected;
    };
    // Smallest goes by handle, not by list position: with the cells listed as 5, 9, 4, the loop's
    // references are (9, 4) and (4, 9), and (4, 9) is expected. In the last case 4 -> 2 reaches a
    // cell that leads nowhere, while 3 -> 4 -> 5 -> 3 is the cycle, giving (3, 4).
    const std::vector<Case> cases = {
        {"no references", {{1, {}}, {2, {}}}, std::nullopt},
        {"a tree with shared leaves", {{1, {2, 3, 3}}, {2, {4}}, {3, {4}}, {4, {}}}, std::nullopt},
        {"a cell placing itself", {{1, {2}}, {2, {2}}}, std::pair(2u, 2u)},
        {"two cells in a loop under a top", {{1, {2}}, {2, {3}}, {3, {2}}}, std::pair(2u, 3u)},
        {"the loop closed by the first cell", {{5, {}}, {9, {4}}, {4, {9}}}, std::pair(4u, 9u)},
        {"two loops: the smaller pair", {{1, {8}}, {8, {1}}, {3, {6}}, {6, {3}}}, std::pair(1u, 8u)},
        {"references to no cell and to handle 0", {{1, {77, 0}}, {2, {1}}}, std::nullopt},
        {"a cycle below a reference to a finished part", {{1, {2, 3}}, {2, {}}, {3, {4}}, {4, {2, 5}}, {5, {3}}},
         std::pair(3u, 4u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        for (const auto& [handle, targets] : c.graph)
            cells.push_back(MakeCell(handle, "C" + std::to_string(handle), targets));
        const auto found = FindReferenceCycle(cells);
        // Has to stop the case on a mismatch, since expected is dereferenced below whenever found
        // is set.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->Holder->Handle, c.expected->first);
            EXPECT_EQ(found->Target->Handle, c.expected->second);
        }
    }
}

TEST(CellReferenceCycle, LongChainsAreWalkedWithoutRecursion)
{
    // Deep enough that one stack frame per level would overflow a worker's stack.
    constexpr uint32_t kDepth = 300000;
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        // Each cell refers to the next; the last one refers to nothing, or back to cell 1 when
        // closed.
        for (uint32_t i = 1; i <= kDepth; ++i) {
            std::vector<uint32_t> targets;
            if (i < kDepth)
                targets.push_back(i + 1);
            else if (closed)
                targets.push_back(1);
            cells.push_back(MakeCell(i, "C", targets));
        }
        const auto found = FindReferenceCycle(cells);
        ASSERT_EQ(found.has_value(), closed);
        if (found) {
            // Every reference is on the closed loop, so the smallest is the one from cell 1 to
            // cell 2.
            EXPECT_EQ(found->Holder->Handle, 1u);
            EXPECT_EQ(found->Target->Handle, 2u);
        }
    }
}

TEST(CellReferenceCycle, TheLongestChainCountsItsCells)
{
    using Graph = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;  // handle, targets
    struct Case {
        const char* name;
        Graph graph;
        size_t expected;
    };
    // Lengths count cells, not references: one reference gives 2, yet none gives 0 rather than 1.
    // With two branches, 1 -> 2 -> 3 -> 4 counts 4 and beats 1 -> 5 -> 4 with 3.
    const std::vector<Case> cases = {
        {"no references", {{1, {}}, {2, {}}}, 0},
        {"one reference", {{1, {2}}, {2, {}}}, 2},
        {"a tree with shared leaves", {{1, {2, 3, 3}}, {2, {4}}, {3, {4}}, {4, {}}}, 3},
        {"the longer of two branches", {{1, {2, 5}}, {2, {3}}, {3, {4}}, {4, {}}, {5, {4}}}, 4},
        {"two tops, the second deeper", {{1, {2}}, {2, {}}, {7, {8}}, {8, {9}}, {9, {2}}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        for (const auto& [handle, targets] : c.graph)
            cells.push_back(MakeCell(handle, "C" + std::to_string(handle), targets));
        std::vector<CellReference> references;
        // Turns target handles into pairs of cell pointers. A repeated target yields a repeated
        // pair, which must not lengthen the chain. The pointers are borrowed from cells, which has
        // to outlive references.
        for (const auto& cell : cells) {
            for (const auto& entity : cell->EntityList) {
                const uint32_t target = static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle;
                for (const auto& other : cells)
                    if (other->Handle == target)
                        references.push_back({cell.get(), other.get()});
            }
        }
        EXPECT_EQ(LongestReferenceChain(references), c.expected);
    }
    // Without recursion, however long.
    std::vector<std::unique_ptr<STRUCT_CELL>> chain;
    // The cells stay without entities because the links are passed separately in references.
    for (uint32_t i = 1; i <= 300000; ++i)
        chain.push_back(MakeCell(i, "C", {}));
    std::vector<CellReference> references;
    // Writing i + 1 < size avoids the wrap-around that size - 1 would have on an empty list. The
    // 299999 references join 300000 cells.
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        references.push_back({chain[i].get(), chain[i + 1].get()});
    EXPECT_EQ(LongestReferenceChain(references), 300000u);
}
