// Selection and clipboard on two real documents (data manager, layer table, work areas, view).
#include "EditorTestSupport.h"
#include "kernel/entity/EntityFixtures.h"

#include "editor/CopyBoardAcrossCell.h"
#include "editor/DrawCommands.h"
#include "editor/EntityDisplay.h"
#include "entity/CellListJson.h"
#include "entity/EntityAttributeJson.h"
#include "entity/EntityLimits.h"
#include "entity/EntityMath.h"

#include <functional>
#include <numbers>

using namespace Travine;
using namespace travine::test;

namespace {

// Records the statistics calls.
class RecordingSink : public IEntityStatisticsSink {
public:
    // Only the ids and the handle are stored, not the entity, so a recorded call stays valid after
    // the entity has been deleted from its cell.
    void AddEntityStatistics(uint32_t doc, uint32_t cell, const STRUCT_ENTITY& e) override
    {
        // The word "add" is also what the list and group calls write, so calls alone does not show
        // which way an entity was reported; reports does.
        calls.push_back({"add", doc, cell, e.Handle});
    }
    void DeleteEntityStatistics(uint32_t doc, uint32_t cell, const STRUCT_ENTITY& e) override
    {
        calls.push_back({"delete", doc, cell, e.Handle});
    }
    // True for every id, so no document that asks this sink is left out of the counting, whether
    // it is 101, 102 or one a test makes itself.
    bool IsCountedDocument(uint32_t) override { return true; }
    // One entry per entity, as the single calls; reports counts the calls.
    void AddEntityListStatistics(uint32_t doc, uint32_t cell, const std::vector<const STRUCT_ENTITY*>& list) override
    {
        // Counted once per list, whatever its length. A batch of six entities gives reports 1 and
        // six entries, while six single calls would give the same entries and reports 0.
        ++reports;
        for (const STRUCT_ENTITY* e : list)
            calls.push_back({"add", doc, cell, e->Handle});
    }
    void AddGroupStatistics(uint32_t doc, uint32_t cell, const STRUCT_ENTITY& reference,
                            const STRUCT_CELL& group) override
    {
        // The reference is entered first, under the cell that holds it. The members follow under
        // the group's own handle, so the two levels can be told apart by the cell column.
        ++reports;
        calls.push_back({"group", doc, cell, reference.Handle});
        for (const auto& e : group.EntityList)
            calls.push_back({"add", doc, group.Handle, e->Handle});
    }
    // Single add and delete calls leave this alone, so a test need not reset it after a cut before
    // it checks the report of a paste.
    int reports = 0;
    struct Call {
        std::string what;
        uint32_t doc, cell, handle;
        // Lets a test compare the whole vector at once, which checks the number of the calls and
        // their order as well as their content.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

// One open document with a view of one cell.
struct Document {
    // The display keeps company with pointers to this object's own members, so a Document is used
    // where it was built and is not moved. CreateCell writes the new cell's handle into cell,
    // which the display needs before anything is drawn.
    explicit Document(uint32_t id) : display(id, &trans, &workAreas, &layers, &data)
    {
        std::string name;
        data.CreateCell(cell, name);
        display.SetCellHandle(cell);
    }
    // Stores a clone under a fresh handle and returns that handle. The record passed in keeps its
    // own state, so a test can change it and add it again. Tests that undo back to what was added
    // call SaveCellInfo after their adds.
    uint32_t Add(const STRUCT_ENTITY& record)
    {
        auto copy = CloneEntity(record);
        copy->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        // Read before the move: once copy has been handed to the cell the pointer is empty.
        const uint32_t handle = copy->Handle;
        EXPECT_TRUE(data.AddEntityToCell(cell, std::move(copy)));
        return handle;
    }
    // Clones the entities inside the read callback, so the result stays usable while the cell is
    // edited, cut or undone. The order is that of the cell's list, which the tests rely on when
    // they index originals first and added entities after them.
    std::vector<std::unique_ptr<STRUCT_ENTITY>> Entities()
    {
        std::vector<std::unique_ptr<STRUCT_ENTITY>> out;
        data.ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                out.push_back(CloneEntity(e.get()));
        });
        return out;
    }
    // The caller owns the result. A reference taken from a temporary, as in *a.Get(h), lasts only
    // to the end of that expression; changes to the stored entity go through EditEntity.
    std::unique_ptr<STRUCT_ENTITY> Get(uint32_t handle) { return data.GetEntityFromCell(cell, handle); }

    // The order of the members matters: display is declared after the four objects it is given
    // pointers to, so it is built after them and destroyed before them.
    CEntityDataMgr data;
    CLayerTable layers;
    CWorkAreaInfo workAreas;
    CCoordinateTrans trans;
    CEntityDisplay display;
    CSelection selection;
    uint32_t cell = 0;
};

// Holds two documents in one process, so a test can copy within one or from one to the other. They
// share the clipboard and the statistics sink, which are global and are therefore set anew for
// each test.
class SelectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureGuiApp(); }
    void SetUp() override
    {
        // The documents are members and exist before SetUp runs, so the creation of their cells
        // cannot reach this sink.
        SetEntityStatisticsSink(sink);
        CopyBoardAcrossCell::GetInstance()->Clear();
    }
    // Runs before the fixture's members are destroyed, so the sink is detached while both
    // documents still exist.
    void TearDown() override { SetEntityStatisticsSink(nullptr); }

    // Three shapes: circle (100, 100), rectangle centre (1000, 0), line (0, 0)-(500, 500).
    std::vector<uint32_t> AddThree(Document& doc)
    {
        // A braced list is evaluated from left to right, so the order of the handles is the order
        // in the cell: index 0 the circle, 1 the rectangle, 2 the line.
        return {doc.Add(STRUCT_CIRCLE(STRUCT_POINT2D(100, 100), 50, 0)),
                doc.Add(STRUCT_RECTANGLE(STRUCT_POINT2D(900, 100), STRUCT_POINT2D(1100, -100), 1)),
                doc.Add(STRUCT_LINE(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(500, 500), 10, 2))};
    }

    // Declared first, so it is built before the documents.
    LogCapture log;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    Document a{101};
    Document b{102};
};

// The handle 5 belongs to no entity added here. AddToSelection is given a bare handle and no
// document, so it can refuse a duplicate but not a missing entity; that shows only when an action
// looks the handle up.
TEST_F(SelectionTest, AddingTwiceIsRefused)
{
    EXPECT_TRUE(a.selection.AddToSelection(5));
    EXPECT_FALSE(a.selection.AddToSelection(5));
    EXPECT_EQ(a.selection.GetHandleList().size(), 1u);
    EXPECT_EQ(log.Count("CSelection::AddToSelection EntityHandle Is In Selection! EntityHandle:5"), 1u);
}

TEST_F(SelectionTest, CopyThreePasteTwiceLandsOnOnePlace)
{
    const auto handles = AddThree(a);
    for (uint32_t h : handles)
        a.selection.AddToSelection(h);
    CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
    // Holds because SetUp has emptied the clipboard, which otherwise would carry over from an
    // earlier test.
    EXPECT_FALSE(board->HasContent());
    board->Copy(&a.selection, &a.data, &a.display);
    // Copying empties the selection, yet the two pastes below still work, since they draw on the
    // clipboard and not on what is selected.
    EXPECT_TRUE(a.selection.IsSelectionEmpty());
    EXPECT_TRUE(board->HasContent());
    board->Paste(&a.selection, &a.data, &a.display);
    board->Paste(&a.selection, &a.data, &a.display);
    EXPECT_TRUE(board->HasContent());
    auto all = a.Entities();
    // Stops the test here if the count is wrong, because the loop indexes up to 3 + 1 * 3 + 2 = 8.
    ASSERT_EQ(all.size(), 9u);
    for (int paste = 0; paste < 2; ++paste) {
        for (int i = 0; i < 3; ++i) {
            const STRUCT_ENTITY& source = *all[static_cast<size_t>(i)];
            const STRUCT_ENTITY& pasted = *all[static_cast<size_t>(3 + paste * 3 + i)];
            EXPECT_EQ(pasted.EntityType, source.EntityType);
            EXPECT_NE(pasted.Handle, source.Handle);
            const EntityBox s = CEntityMath::GetBox(&a.data, &source), p = CEntityMath::GetBox(&a.data, &pasted);
            // The shift is taken from the source both times and does not add up from paste to
            // paste. The circle's left edge at 50 lands at -5950 twice. It grows with the number
            // of records: 6000 for three here, 10000 for five in the test between documents.
            EXPECT_DOUBLE_EQ(p.MinX, s.MinX - 6000);
            EXPECT_DOUBLE_EQ(p.MinY, s.MinY - 6000);
        }
    }
    // Each paste is one undo step.
    EXPECT_EQ(a.data.CellUndo(a.cell), 1);
    // Of nine entities the three of the second paste are gone and those of the first remain.
    EXPECT_EQ(a.Entities().size(), 6u);
}

TEST_F(SelectionTest, CutRemovesIntoTheCopyListWithOneSnapshot)
{
    const auto handles = AddThree(a);
    a.data.SaveCellInfo(a.cell);
    // Marks the circle and the line as picked, so the test can see that the cut clears the mark in
    // the copies it keeps.
    a.data.EditCell(a.cell, [](STRUCT_CELL& c) { c.EntityList[0]->IsPick = c.EntityList[2]->IsPick = true; });
    // The line is selected before the circle, the reverse of their order in the cell, so the
    // checks below can tell selection order from cell order.
    a.selection.AddToSelection(handles[2]);
    a.selection.AddToSelection(handles[0]);
    CopyBoardAcrossCell::GetInstance()->Cut(&a.selection, &a.data, &a.display);
    auto left = a.Entities();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->Handle, handles[1]);
    EXPECT_TRUE(a.selection.IsSelectionEmpty());
    const auto& copies = a.selection.GetCopyList();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0]->Handle, handles[2]);  // list order
    EXPECT_FALSE(copies[0]->IsPick);
    EXPECT_FALSE(copies[1]->IsPick);
    // Each removed entity is reported by a single call, in the order of the selection.
    EXPECT_EQ(sink->calls, (std::vector<RecordingSink::Call>{{"delete", 101, a.cell, handles[2]},
                                                              {"delete", 101, a.cell, handles[0]}}));
    // One undo brings back both entities, so the cut has to record its result once and not after
    // each removal.
    EXPECT_EQ(a.data.CellUndo(a.cell), 1);
    EXPECT_EQ(a.Entities().size(), 3u);
}

// What a cut took out of the statistics counts again where it is pasted, under its new handle.
TEST_F(SelectionTest, PastedEntitiesAreCountedInTheirCell)
{
    const auto handles = AddThree(a);
    a.selection.AddToSelection(handles[0]);
    a.selection.AddToSelection(handles[2]);
    CopyBoardAcrossCell::GetInstance()->Cut(&a.selection, &a.data, &a.display);
    // Drops the two deletes recorded by the cut, so that only the calls of the paste are compared.
    sink->calls.clear();
    // Called on the selection itself, without the clipboard: the cut has left its copies in the
    // selection's copy list, and that is what is pasted.
    a.selection.PasteSelection(&a.data, &a.display);
    const auto all = a.Entities();
    // The rectangle that was not cut comes first, then the two pasted entities at 1 and 2.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(sink->calls, (std::vector<RecordingSink::Call>{{"add", 101, a.cell, all[1]->Handle},
                                                              {"add", 101, a.cell, all[2]->Handle}}));
    // The entries came through one list report and not through two single calls, which would have
    // left this at 0.
    EXPECT_EQ(sink->reports, 1);
}

// An array copy is one action: the entity limit counts the copies of every selected entity,
// a refusal (over the limit, or a selected entity missing) is checked before any copy and leaves
// the cell as it was, and what an accepted copy adds is counted in one report.
TEST_F(SelectionTest, ArrayCopyIsOneActionCheckedAndCountedAsAWhole)
{
    const auto handles = AddThree(a);
    for (uint32_t handle : handles)
        a.selection.AddToSelection(handle);
    a.data.SetEntityLimit(10);
    MatrixCopyParam param;
    param.RowCount = 3, param.ColumnCount = 3;
    std::string error;
    // The length of the history before any array copy. Both refusals must leave it as it is, and
    // the accepted copy must add exactly one to it.
    const auto history = a.data.GetCellByHandle(a.cell)->UndoList.size();
    EXPECT_FALSE(a.selection.MatrixCopy(&a.data, &a.display, param, error));  // 3 x 3 x 3 = 27 > 10
    EXPECT_EQ(error, "矩阵复制失败");
    EXPECT_TRUE(log.Has("CEntityDataMgr::MatrixCopy Count Out Of Range! RowCount:3, ColumnCount:3, Limit:10"));
    EXPECT_EQ(a.Entities().size(), 3u);
    EXPECT_EQ(a.data.GetCellByHandle(a.cell)->UndoList.size(), history);

    // The limit goes back to its default first, so that the missing handle added next is the only
    // reason left for a refusal.
    a.data.SetEntityLimit(CEntityDataMgr::kDefaultEntityLimit);
    a.selection.AddToSelection(999999);
    param.RowCount = 2, param.ColumnCount = 2;
    error.clear();
    EXPECT_FALSE(a.selection.MatrixCopy(&a.data, &a.display, param, error));
    EXPECT_EQ(error, "矩阵复制失败");
    // Three valid entities are selected ahead of the missing one. A copy made while the handles
    // were being checked would show here as a larger count.
    EXPECT_EQ(a.Entities().size(), 3u);
    // Still empty although AddThree has added entities: adding straight to the data manager is not
    // reported here. What the sink sees in these tests comes from the actions of the selection.
    EXPECT_TRUE(sink->calls.empty());

    a.selection.ResetHandleList();
    a.selection.AddToSelection(handles[0]);
    a.selection.AddToSelection(handles[1]);
    ASSERT_TRUE(a.selection.MatrixCopy(&a.data, &a.display, param, error));
    const auto all = a.Entities();
    // A 2 x 2 array counts the original as one of its four places, so each selected entity gains
    // three copies. The sum is three originals, three copies of the circle and three of the
    // rectangle.
    ASSERT_EQ(all.size(), 3u + 3u + 3u);
    std::vector<RecordingSink::Call> expected;
    for (size_t i = 3; i < all.size(); ++i)
        expected.push_back({"add", 101, a.cell, all[i]->Handle});
    EXPECT_EQ(sink->calls, expected);
    EXPECT_EQ(sink->reports, 1);
    EXPECT_EQ(a.data.GetCellByHandle(a.cell)->UndoList.size(), history + 1);  // one snapshot
}

// Takes the deletion through nothing selected, a missing handle between two valid ones, and a
// clean run. The surface and its rectangle are passed in because a deletion that succeeds also
// redraws the view.
TEST_F(SelectionTest, DeleteRebuildsTheViewAndStopsAtAMissingEntity)
{
    DrawSurface window(200, 200);
    const SurfaceRect rect{0, 0, 200, 200};
    EXPECT_FALSE(a.selection.DeleteFromSelection(&window, rect, &a.data, &a.display));
    EXPECT_EQ(log.Count("CSelection::DeleteFromSelection Selection Is Empty! CellHandle:" + std::to_string(a.cell)), 1u);
    EXPECT_EQ(a.display.GetBuffer(), nullptr);  // nothing redrawn

    const auto handles = AddThree(a);
    a.data.SaveCellInfo(a.cell);
    a.selection.AddToSelection(handles[0]);
    // Far above the handles given out here, and placed in the middle, so that there is one entity
    // before it to delete and one after it to leave alone.
    a.selection.AddToSelection(4000000003u);
    a.selection.AddToSelection(handles[1]);
    EXPECT_FALSE(a.selection.DeleteFromSelection(&window, rect, &a.data, &a.display));
    EXPECT_EQ(log.Count("CSelection::DeleteFromSelection Failed! CellHandle:" + std::to_string(a.cell) +
                        ", EntityHandle:4000000003"),
              1u);
    EXPECT_EQ(a.Entities().size(), 2u);  // the first one went, the rest stayed
    // A failed deletion leaves the selection as it was, including the handle of the circle that is
    // already gone. The test therefore resets the list before it selects again.
    EXPECT_EQ(a.selection.GetHandleList().size(), 3u);
    EXPECT_EQ(a.data.CellUndo(a.cell), 1);  // what was removed can be brought back
    EXPECT_EQ(a.Entities().size(), 3u);

    a.selection.ResetHandleList();
    a.selection.AddToSelection(handles[1]);
    a.selection.AddToSelection(handles[2]);
    // The failed attempt had deleted the circle before it stopped, so its calls are dropped before
    // the two of this run are counted.
    sink->calls.clear();
    EXPECT_TRUE(a.selection.DeleteFromSelection(&window, rect, &a.data, &a.display));
    EXPECT_EQ(a.Entities().size(), 1u);
    EXPECT_TRUE(a.selection.IsSelectionEmpty());
    // The deletion that succeeded has drawn, so the display now has a buffer.
    EXPECT_NE(a.display.GetBuffer(), nullptr);
    EXPECT_EQ(sink->calls.size(), 2u);
}

TEST_F(SelectionTest, BoxesTransformsAndCopiesOfTheSelection)
{
    const uint32_t p1 = a.Add(STRUCT_POINT2D(-5000, -5000, 0));
    const uint32_t p2 = a.Add(STRUCT_POINT2D(7000, 9000, 0));
    a.selection.AddToSelection(p1);
    a.selection.AddToSelection(p2);
    // Points add nothing to the box. Although the two lie far apart, the result is the zero box
    // and not one that spans them.
    EXPECT_EQ(a.selection.GetBox(&a.data, &a.display), EntityBox::Zero());  // points only

    const auto handles = AddThree(a);
    // Records the state with all five entities, so that the undo after the move has it to return
    // to.
    a.data.SaveCellInfo(a.cell);
    a.selection.ResetHandleList();
    a.selection.AddToSelection(handles[0]);
    a.selection.AddToSelection(handles[1]);
    // The union of the circle's box, 50 to 150 both ways, and the rectangle's, 900 to 1100 by -100
    // to 100. The values are given as least X, least Y, greatest X, greatest Y.
    EXPECT_EQ(a.selection.GetBox(&a.data, &a.display), MakeBoxFromValues(50, -100, 1100, 150));

    // The shift is the second point less the first, here (10, 20), so the circle's centre goes
    // from 100 to 110 in X.
    a.selection.Move(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(10, 20), &a.data, &a.display);
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*a.Get(handles[0])).CenterPoint.X, 110);
    EXPECT_EQ(a.data.CellUndo(a.cell), 1);
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*a.Get(handles[0])).CenterPoint.X, 100);

    // Copy-and-move: sources stay and stay selected; copies are new and marked like their source.
    a.data.EditEntity(a.cell, handles[0], [](STRUCT_ENTITY& e) { e.IsPick = true; });
    a.selection.CopyAndMove(a.cell, STRUCT_POINT2D(0, 0), STRUCT_POINT2D(0, 1000), &a.data, &a.display);
    auto all = a.Entities();
    // Five entities and two copies. The two points come first, then the circle, rectangle and line
    // at 2 to 4, so the copies of the circle and the rectangle are at 5 and 6.
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(a.selection.GetHandleList(), (std::vector<uint32_t>{handles[0], handles[1]}));
    EXPECT_TRUE(all[5]->IsPick);
    EXPECT_EQ(static_cast<STRUCT_CIRCLE&>(*all[5]).CenterPoint.Y, 1100);
    EXPECT_NE(all[5]->Handle, handles[0]);
    // The rectangle was selected but not marked as picked, and its copy is not marked either: the
    // mark follows the source entity and not its place in the selection.
    EXPECT_FALSE(all[6]->IsPick);

    // Half a turn about the origin takes (100, 100) to (-100, -100). The check has a tolerance
    // because pi, and so its sine, is not exact in floating point.
    a.selection.Rotate(STRUCT_POINT2D(0, 0), std::numbers::pi, &a.data, &a.display);
    EXPECT_NEAR(static_cast<STRUCT_CIRCLE&>(*a.Get(handles[0])).CenterPoint.X, -100, 1e-9);

    // A missing handle is logged and the others are still moved.
    a.selection.AddToSelection(4000000004u);
    a.selection.Scale(STRUCT_POINT2D(0, 0), 2, &a.data, &a.display);
    EXPECT_EQ(log.Count("CSelection::Scale Not Find Entity! CellHandle:" + std::to_string(a.cell) +
                        ", EntityHandle:4000000004"),
              1u);
    // The circle comes before the missing handle and is still scaled, from radius 50 to 100.
    // Unlike a deletion, a transform passes over what it cannot find.
    EXPECT_NEAR(static_cast<STRUCT_CIRCLE&>(*a.Get(handles[0])).Radius, 100, 1e-9);

    // Besides emptying the list, this call takes off the pick mark that was set on the circle
    // above.
    a.selection.ClearSelection(true, &a.data, &a.display);
    EXPECT_FALSE(a.Get(handles[0])->IsPick);
    EXPECT_TRUE(a.selection.IsSelectionEmpty());
}

// Each action is called with an empty selection and must return false, fill in a text for the user
// and log one line. The array of no rows shows the order of the checks: the selection is empty
// there too, yet the parameter error is the one given.
TEST_F(SelectionTest, EditActionRefusals)
{
    struct Case {
        const char* name;
        std::function<bool(std::string&)> call;
        const char* error;
        const char* line;
    } cases[] = {
        {"array of no rows", [&](std::string& e) { MatrixCopyParam p; p.RowCount = 0; return a.selection.MatrixCopy(&a.data, &a.display, p, e); },
         "参数错误!", "CSelection::MatrixCopy Param Error!"},
        {"array of nothing", [&](std::string& e) { return a.selection.MatrixCopy(&a.data, &a.display, MatrixCopyParam{}, e); },
         "请先选中图形元素!", "CSelection::MatrixCopy Selection Is Empty!"},
        {"group nothing", [&](std::string& e) { return a.selection.Group(&a.data, &a.display, e); },
         "请先选中图形元素!", "CSelection::Group Selection Is Empty!"},
        {"ungroup nothing", [&](std::string& e) { return a.selection.UnGroup(&a.data, &a.display, e); },
         "请先选中图形元素!", "CSelection::UnGroup Selection Is Empty!"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(c.call(error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // The log is shared by the whole loop. A count of 1 works because each case has a line of
        // its own, so no case adds to the line of another.
        EXPECT_EQ(log.Count(c.line), 1u) << c.name;
    }
}

// A reference given other rows and columns is listed anew: out as it was listed, in as it is now.
TEST_F(SelectionTest, EditedReferenceIsListedAnew)
{
    std::string name;
    uint32_t pad = 0;
    ASSERT_TRUE(a.data.CreateCell(pad, name));
    STRUCT_INSTANCE reference;
    reference.CellHandle = pad;
    const uint32_t handle = a.Add(reference);
    // What is edited from here on is a copy outside the document. The stored reference keeps its
    // old rows and columns until the text is set.
    auto stored = a.data.GetEntityFromCell(a.cell, handle);
    ASSERT_TRUE(stored);
    STRUCT_INSTANCE edited = static_cast<const STRUCT_INSTANCE&>(*stored);
    edited.RowCount = 2;
    edited.ColumnCount = 3;
    std::string json;
    // Packs the edited record as if its rows and columns had been typed. The text carries the
    // entity's place in the cell, which is looked up from its handle.
    CEntityAttributeToJson::PackInstanceAttribute(&a.data, edited, a.data.GetEntityOrderInCell(a.cell, handle), false,
                                                  a.cell, json);
    sink->calls.clear();
    // Nothing is selected in this test, so the entity to change is found from the text, which was
    // packed with its order and its cell.
    ASSERT_TRUE(a.selection.SetEntityAttribute(ENTITY_INSTANCE, json, &a.data, &a.display));
    EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*a.data.GetEntityFromCell(a.cell, handle)).RowCount, 2);
    // Both calls carry the same handle: the edit replaces the reference's content but keeps its
    // identity, so selections and other users of the handle still find it.
    EXPECT_EQ(sink->calls, (std::vector<RecordingSink::Call>{{"delete", 101, a.cell, handle}, {"add", 101, a.cell, handle}}));
}

TEST_F(SelectionTest, AttributeTextsOfTheFirstSelectedEntity)
{
    std::string json = "untouched";
    // With nothing selected the call returns 14 and does not write to the string, which is why it
    // starts with a text that can be recognised.
    EXPECT_EQ(a.selection.GetEntityAttribute(&a.data, &a.display, json), 14u);
    EXPECT_EQ(json, "untouched");
    const auto handles = AddThree(a);
    a.selection.AddToSelection(handles[1]);
    a.selection.AddToSelection(handles[0]);
    // The rectangle was selected first though the circle comes first in the cell, so "first" goes
    // by the selection. The number returned is the type, and it is what SetEntityAttribute takes
    // with the text.
    EXPECT_EQ(a.selection.GetEntityAttribute(&a.data, &a.display, json), 3u);
    EXPECT_NE(json.find("\"Data\""), std::string::npos);

    // Setting the text back works; a ring sector's text always fails.
    EXPECT_TRUE(a.selection.SetEntityAttribute(3, json, &a.data, &a.display));
    EXPECT_FALSE(a.selection.SetEntityAttribute(10, json, &a.data, &a.display));
    // Counted before the next call, so only the refusal of type 10 can be in the count; the
    // setting of type 3 before it must have logged nothing here.
    EXPECT_EQ(log.Count("CSelection::SetEntityAttribute Failed! CellHandle:" + std::to_string(a.cell) + ", JSON:"), 1u);
    EXPECT_FALSE(a.selection.SetEntityAttribute(3, "not json", &a.data, &a.display));
}

// A cell handle has meaning only in its own document, so a paste into another one has to find the
// referenced cell by name. LEAF exists in both and is found; ONLY_IN_A exists in the source alone
// and its reference is dropped.
TEST_F(SelectionTest, CopyInOneDocumentPasteIntoTheOther)
{
    // Both documents have a cell named like the referenced one; only b's copy is retargeted.
    uint32_t leafA = 0, leafB = 0, lonely = 0;
    std::string name;
    // CreateCell makes up a name and returns it. The cells are renamed at once, so that the test
    // decides which names match between the documents.
    a.data.CreateCell(leafA, name);
    a.data.RenameCell(leafA, "LEAF");
    a.data.CreateCell(lonely, name);
    a.data.RenameCell(lonely, "ONLY_IN_A");
    b.data.CreateCell(leafB, name);
    b.data.RenameCell(leafB, "LEAF");
    const auto handles = AddThree(a);
    STRUCT_INSTANCE ref;
    ref.CellHandle = leafA;
    ref.InstanceName = "LEAF";
    STRUCT_INSTANCE orphan;
    orphan.CellHandle = lonely;
    orphan.InstanceName = "ONLY_IN_A";
    const uint32_t refHandle = a.Add(ref);
    const uint32_t orphanHandle = a.Add(orphan);
    for (uint32_t h : handles)
        a.selection.AddToSelection(h);
    a.selection.AddToSelection(refHandle);
    a.selection.AddToSelection(orphanHandle);
    CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
    board->Copy(&a.selection, &a.data, &a.display);
    board->Paste(&b.selection, &b.data, &b.display);
    auto pasted = b.Entities();
    ASSERT_EQ(pasted.size(), 4u);  // the reference to a cell b lacks is left out
    const EntityBox s = CEntityMath::GetBox(&a.data, a.Get(handles[1]).get());
    const EntityBox p = CEntityMath::GetBox(&b.data, pasted[1].get());
    // The dropped reference still counts towards the shift: it is worked out from the five records
    // copied, though only four arrive.
    EXPECT_DOUBLE_EQ(p.MinX, s.MinX - 10000);  // five records: (-10000, -10000)
    // The reference was selected after the three shapes, so it is the fourth entity pasted. Its
    // handle now names b's own LEAF.
    EXPECT_EQ(static_cast<STRUCT_INSTANCE&>(*pasted[3]).CellHandle, leafB);
    EXPECT_EQ(log.Count("CSelection::PasteSelection Not Find Referenced Cell! CellHandle:" + std::to_string(b.cell) +
                        ", InstanceName:ONLY_IN_A"),
              1u);
    // In the document it came from, a reference keeps its cell.
    board->Paste(&a.selection, &a.data, &a.display);
    // The orphan was selected last, so its copy is the last entity here. It was left out in b but
    // is still on the clipboard, and the same record can be pasted where its cell exists.
    auto back = a.Entities();
    EXPECT_EQ(static_cast<STRUCT_INSTANCE&>(*back[back.size() - 1]).CellHandle, lonely);
}

TEST_F(SelectionTest, ToCopyBoardTakesTheFirstCellOnTheGivenLayer)
{
    // These cells are built by hand and belong to no document; ToCopyBoard reads its records
    // straight from the cells it is given.
    STRUCT_CELL first, second;
    first.EntityList.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(0, 0), 5, 1));
    first.EntityList.push_back(std::make_unique<STRUCT_POINT2D>(1, 1, 2));
    // Marked so that the test can see the mark cleared in the record on the clipboard.
    first.EntityList[0]->IsPick = true;
    second.EntityList.push_back(std::make_unique<STRUCT_LINE>());
    CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
    board->ToCopyBoard({&first, &second}, 7);
    // Two records are those of the first cell; the line in the second is not taken. The layer
    // given replaces their own layers 1 and 2.
    ASSERT_EQ(board->GetRecords().size(), 2u);
    EXPECT_EQ(board->GetRecords()[0]->LayerID, 7);
    EXPECT_EQ(board->GetRecords()[1]->LayerID, 7);
    EXPECT_FALSE(board->GetRecords()[0]->IsPick);
    // The records get new handles, one after the other, instead of the unset ones of the cells
    // built above.
    EXPECT_EQ(board->GetRecords()[1]->Handle, board->GetRecords()[0]->Handle + 1);
    EXPECT_EQ(log.Count("++CopyBoardAcrossCell::ToCopyBoard handle "), 2u);

    // An empty list of cells is not ignored: it replaces the two records with nothing.
    board->ToCopyBoard({}, 7);
    EXPECT_FALSE(board->HasContent());
    EXPECT_EQ(log.Count("+++++++++++++++++++++++++CopyBoardAcrossCell::ToCopyBoard 0"), 2u);
}

// The selection keeps its own list of copies beside the clipboard. Copy with nothing selected
// falls back on that list, and Paste overwrites it with what the clipboard holds.
TEST_F(SelectionTest, CopyWithNothingSelectedRefillsFromTheLastCopies)
{
    const auto handles = AddThree(a);
    a.selection.AddToSelection(handles[0]);
    CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
    board->Copy(&a.selection, &a.data, &a.display);
    // Empties the clipboard only. The copy list in the selection stays, and the next Copy can
    // refill the clipboard from it.
    board->Clear();
    board->Copy(&a.selection, &a.data, &a.display);  // nothing selected now
    ASSERT_EQ(board->GetRecords().size(), 1u);
    // On the clipboard a record still has the handle of its source. New handles are given when it
    // is pasted, so one record can be pasted many times.
    EXPECT_EQ(board->GetRecords()[0]->Handle, handles[0]);
    board->Clear();
    // The selection still had the copy of the circle. The empty clipboard replaces it, so the
    // earlier copy is not pasted by mistake.
    board->Paste(&a.selection, &a.data, &a.display);  // empty clipboard: empty copy list, nothing added
    EXPECT_TRUE(a.selection.GetCopyList().empty());
    EXPECT_EQ(a.Entities().size(), 3u);
}

}  // namespace

// Within a document a pasted reference finds its cell by handle and takes the cell's current
// name; a reference whose cell is gone is left out and the paste says so.
TEST_F(SelectionTest, PasteNeverReferencesAMissingCellOrAStaleName)
{
    uint32_t pad = 0, via = 0;
    std::string name;
    ASSERT_TRUE(a.data.CreateCell(pad, name));
    ASSERT_TRUE(a.data.RenameCell(pad, "PAD"));
    ASSERT_TRUE(a.data.CreateCell(via, name));
    STRUCT_INSTANCE toPad;
    toPad.CellHandle = pad;
    STRUCT_INSTANCE toVia;
    toVia.CellHandle = via;
    // References first and the point last, so the pasted entities follow in that order at 3, 4 and
    // 5.
    a.selection.AddToSelection(a.Add(toPad));
    a.selection.AddToSelection(a.Add(toVia));
    a.selection.AddToSelection(a.Add(STRUCT_POINT2D(1, 1)));
    CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
    board->Copy(&a.selection, &a.data, &a.display);

    // Renamed after the copy, so the record on the clipboard holds the old name PAD while its
    // handle still leads to the cell.
    ASSERT_TRUE(a.data.RenameCell(pad, "PAD2"));
    // Filled beforehand, so the test can tell a paste that clears the message from one that leaves
    // it alone.
    std::string message = "stale";
    board->Paste(&a.selection, &a.data, &a.display, &message);
    EXPECT_EQ(message, "");
    auto entities = a.Entities();
    ASSERT_EQ(entities.size(), 6u);
    EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*entities[3]).InstanceName, "PAD2");
    EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*entities[3]).CellHandle, pad);

    // Deleting a cell also removes the references that place it. Of the six entities two points
    // remain, and the paste below adds one more point while its two references are dropped.
    ASSERT_TRUE(a.data.DeleteCell(pad));
    ASSERT_TRUE(a.data.DeleteCell(via));
    board->Paste(&a.selection, &a.data, &a.display, &message);
    EXPECT_EQ(message, "2 个引用的单元不存在，未粘贴");
    entities = a.Entities();
    ASSERT_EQ(entities.size(), 3u);  // the points; every reference went with its cell
    for (const auto& e : entities)
        EXPECT_EQ(e->EntityType, ENTITY_POINT);
    // The record still says PAD, not PAD2: the first paste put the current name into the entity it
    // added and left the record on the clipboard as it was copied.
    EXPECT_TRUE(log.Has("CSelection::PasteSelection Not Find Referenced Cell! CellHandle:" + std::to_string(a.cell) +
                        ", InstanceName:PAD, InstanceCellHandle:" + std::to_string(pad)));
    // What is in the cell now undoes and redoes as it is: no reference vanishes on the way.
    ASSERT_EQ(a.data.CellUndo(a.cell), 1);
    // The undo and redo together must end where they began, with the three points.
    ASSERT_EQ(a.data.CellRedo(a.cell), 1);
    EXPECT_EQ(a.Entities().size(), 3u);
}

// Imports name their references "instance" + the cell's name: between documents such a reference
// finds the cell of that name, and keeps its form.
TEST_F(SelectionTest, ImportedReferencesPasteIntoAnotherDocumentHoldingTheirCell)
{
    // The handles cellA and target belong to different documents, so the check against target
    // shows that the handle was changed to b's cell and not simply carried over.
    uint32_t cellA = 0, target = 0, missingTarget = 0;
    std::string name;
    ASSERT_TRUE(a.data.CreateCell(cellA, name));
    ASSERT_TRUE(a.data.RenameCell(cellA, "CELL_A"));
    ASSERT_TRUE(b.data.CreateCell(target, name));
    ASSERT_TRUE(b.data.RenameCell(target, "CELL_A"));
    STRUCT_INSTANCE imported;
    imported.CellHandle = cellA;
    imported.InstanceName = "instanceCELL_A";
    a.selection.AddToSelection(a.Add(imported));
    CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
    board->Copy(&a.selection, &a.data, &a.display);

    std::string message = "stale";
    board->Paste(&b.selection, &b.data, &b.display, &message);
    EXPECT_EQ(message, "");
    auto pasted = b.Entities();
    ASSERT_EQ(pasted.size(), 1u);
    // Only the handle is changed. The cell was matched by the part of the name after the prefix,
    // but the prefixed name itself is kept.
    EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*pasted[0]).CellHandle, target);
    EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*pasted[0]).InstanceName, "instanceCELL_A");

    // A third document without the cell: nothing pasted, and said.
    Document c{103};
    // Gives the third document another cell besides its own, under a made-up name, so the search
    // by name has cells to look through and must still find none.
    ASSERT_TRUE(c.data.CreateCell(missingTarget, name));
    board->Paste(&c.selection, &c.data, &c.display, &message);
    EXPECT_EQ(message, "1 个引用的单元不存在，未粘贴");
    EXPECT_TRUE(c.Entities().empty());
}

// A typed value beyond what the layout holds (once micrometres are nanometres) is refused and
// changes nothing: "1e306" as a reference's position made every later save fail.
TEST_F(SelectionTest, AttributeTextsWithValuesBeyondTheLayoutAreRefused)
{
    uint32_t pad = 0;
    std::string name;
    ASSERT_TRUE(a.data.CreateCell(pad, name));
    STRUCT_INSTANCE reference;
    reference.CellHandle = pad;
    const uint32_t referenceHandle = a.Add(reference);
    const uint32_t circleHandle = a.Add(STRUCT_CIRCLE(STRUCT_POINT2D(100, 100), 50, 0));
    ASSERT_TRUE(a.data.SaveCellInfo(a.cell));
    // The whole cell as one text, so a change in any field that it holds shows, not only in the
    // field being typed.
    const std::string before = SnapshotOf(*a.data.GetCellByHandle(a.cell));
    const size_t history = a.data.GetCellByHandle(a.cell)->UndoList.size();

    // Selects the entity and returns its own text. The selection is left in place for the
    // SetEntityAttribute call that follows.
    auto textOf = [&](uint32_t handle) {
        a.selection.ResetHandleList();
        a.selection.AddToSelection(handle);
        std::string json;
        a.selection.GetEntityAttribute(&a.data, &a.display, json);
        return json;
    };
    // Swaps the value of one member inside the text. The search string is the key with a quote
    // before it and three signs after it, so the value starts key length + 4 after the match: 9
    // further on for Scale. It ends at the next quote.
    auto replaced = [](std::string json, const std::string& key, const std::string& value) {
        const size_t at = json.find("\"" + key + "\":\"");
        EXPECT_NE(at, std::string::npos) << key;
        const size_t start = at + key.size() + 4;
        return json.replace(start, json.find('"', start) - start, value);
    };
    struct Case { uint32_t type; uint32_t handle; const char* key; const char* value; };
    const Case cases[] = {
        {ENTITY_INSTANCE, referenceHandle, "DesPointX", "1e306"},
        {ENTITY_INSTANCE, referenceHandle, "DesPointY", "-2147484"},  // micrometres: just beyond
        {ENTITY_INSTANCE, referenceHandle, "Scale", "0"},
        {ENTITY_INSTANCE, referenceHandle, "DirColX", "0"},
        {ENTITY_CIRCLE, circleHandle, "CenterPointX", "1.0e306"},
        {ENTITY_CIRCLE, circleHandle, "Radius", "3,000,000.000"},
    };
    // Micrometres typed become nanometres stored, held to a signed 32-bit range. -2147484 gives
    // -2147484000, below the least value -2147483648, and is refused; -2147483 gives -2147483000
    // and is taken at the end. A radius of 3,000,000 gives 3000000000, above 2147483647.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        std::string json = replaced(textOf(c.handle), c.key, c.value);
        // Both parts are set to 0, so that the direction has no length whatever Y was before.
        if (std::string(c.key) == "DirColX")
            json = replaced(json, "DirColY", "0");
        EXPECT_FALSE(a.selection.SetEntityAttribute(c.type, json, &a.data, &a.display));
        EXPECT_TRUE(log.Has("Value Out Of Range!"));
        EXPECT_EQ(SnapshotOf(*a.data.GetCellByHandle(a.cell)), before);
        EXPECT_EQ(a.data.GetCellByHandle(a.cell)->UndoList.size(), history);
        // A refused edit of the reference must not touch the count kept in the cell that it places
        // either.
        EXPECT_EQ(a.data.GetCellByHandle(pad)->InstanceCount, 0);
    }
    // A value at the edge of the range is taken, and snapshotted with it.
    EXPECT_TRUE(a.selection.SetEntityAttribute(ENTITY_INSTANCE, replaced(textOf(referenceHandle), "DesPointX", "-2147483"),
                                               &a.data, &a.display));
    EXPECT_EQ(a.data.GetCellByHandle(a.cell)->UndoList.size(), history + 1);
}

// A transform that would carry one selected entity beyond what the layout holds changes none.
TEST_F(SelectionTest, ATransformBeyondTheLayoutChangesNothing)
{
    a.selection.AddToSelection(a.Add(STRUCT_CIRCLE(STRUCT_POINT2D(10, 0), 5, 0)));
    a.selection.AddToSelection(a.Add(STRUCT_CIRCLE(STRUCT_POINT2D(2e4, 0), 5, 0)));
    const std::string before = SnapshotOf(*a.data.GetCellByHandle(a.cell));
    // The first circle alone would fit, as 10 * 2e5 is 2e6. The second would land at 2e4 * 2e5 =
    // 4e9, so neither may change; checking and changing one entity at a time would leave the first
    // one scaled.
    a.selection.Scale(STRUCT_POINT2D(0, 0), 2e5, &a.data, &a.display);
    EXPECT_EQ(SnapshotOf(*a.data.GetCellByHandle(a.cell)), before);
    EXPECT_TRUE(log.Has("CSelection::Scale Value Out Of Range! CellHandle:" + std::to_string(a.cell)));
    // The same selection is used again with a factor that fits: the refusal has left both the
    // entities and the selection ready for another try.
    a.selection.Scale(STRUCT_POINT2D(0, 0), 2, &a.data, &a.display);
    EXPECT_EQ(static_cast<const STRUCT_CIRCLE&>(*a.Entities()[1]).CenterPoint.X, 4e4);
}

// A cell that another places 2x10^9 nm to the right: what is added in it 2x10^8 nm from its
// origin fits there but not where the other places it. A shape drawn by a drawing command and an
// array copy are refused, nothing changed, as pastes and transforms are; within the layout they,
// and an ungrouping, go through.
TEST_F(SelectionTest, AddsThatACellAbovePlacesBeyondTheLayoutChangeNothing)
{
    uint32_t above = 0, group = 0;
    std::string name;
    ASSERT_TRUE(a.data.CreateCell(above, name));
    // Built by hand instead of with Document::Add, which adds only to the document's own cell. The
    // handle therefore has to be set here as well.
    auto shifted = std::make_unique<STRUCT_INSTANCE>();
    shifted->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    shifted->CellHandle = a.cell;
    // The greatest coordinate is 2147483647, so about 1.47e8 nm is left for what lies in a.cell. A
    // shape at 2e8 would be at 2.2e9 in the cell above and is refused; one at 1e8 is at 2.1e9 and
    // fits.
    shifted->DesPoint = STRUCT_POINT2D(2e9, 0);
    ASSERT_TRUE(a.data.AddEntityToCell(above, std::move(shifted)));
    ASSERT_TRUE(a.data.CreateCell(group, name));
    auto member = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(0, 0), 50, 0);
    member->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    ASSERT_TRUE(a.data.AddEntityToCell(group, std::move(member)));
    const uint32_t dot = a.Add(STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 5, 0));
    STRUCT_INSTANCE placed;
    placed.CellHandle = group;
    // At this point name holds the name of group, the cell created last.
    placed.InstanceName = name;
    placed.DesPoint = STRUCT_POINT2D(1e8, 0);
    const uint32_t reference = a.Add(placed);

    DrawSurface window(800, 600);
    const SurfaceRect rect{0, 0, 800, 600};
    // A rectangle drawn from (x, 0) to (x + 100, 100); its error text.
    auto draw = [&](double x, std::string& error) {
        CCreateRectangle command(&a.layers, &a.data);
        // The first click only sets one corner. The rectangle is completed, checked and added at
        // the second click, so only that result is returned.
        command.LButtonDown(&window, rect, 0, STRUCT_POINT2D(x, 100), &a.selection, &a.trans, &a.display);
        const bool done =
            command.LButtonDown(&window, rect, 0, STRUCT_POINT2D(x + 100, 0), &a.selection, &a.trans, &a.display);
        error = command.GetErrorText();
        return done;
    };
    // Three columns of the dot, the space (um) apart, to the right.
    auto copy = [&](double space, std::string& error) {
        a.selection.ResetHandleList();
        a.selection.AddToSelection(dot);
        MatrixCopyParam param;
        param.ColumnCount = 3;
        // Micrometres here, nanometres in the cell. A space of 1e5 puts the third column at 2e8
        // nm, which is 2.2e9 in the cell above; a space of 4e4 puts it at 8e7 nm, which is 2.08e9
        // there and fits.
        param.ColumnSpace = space;
        param.Direction = 1;
        return a.selection.MatrixCopy(&a.data, &a.display, param, error);
    };
    struct Case {
        const char* name;
        std::function<bool(std::string&)> beyond;
        const char* error;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"rectangle drawn", [&](std::string& e) { return draw(2e8, e); }, kBeyondLayoutMessage,
         "CCreateRectangle::LButtonDown Beyond Layout! CellHandle:"},
        {"array copy", [&](std::string& e) { return copy(1e5, e); }, kBeyondLayoutMessage,
         "CEntityDataMgr::MatrixCopy Beyond Layout! CellHandle:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = SnapshotOf(*a.data.GetCellByHandle(a.cell));
        const bool undo = a.data.IsCellCanUndo(a.cell);
        std::string error;
        EXPECT_FALSE(c.beyond(error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(SnapshotOf(*a.data.GetCellByHandle(a.cell)), before);
        EXPECT_EQ(a.data.IsCellCanUndo(a.cell), undo);
        // The refusal names both cells: the one being edited and the one whose placement goes
        // beyond the layout.
        EXPECT_TRUE(log.Has(std::string(c.logged) + std::to_string(a.cell)) &&
                    log.Has("PlacingCellHandle:" + std::to_string(above)));
        EXPECT_TRUE(a.data.FindCellsBeyondLayout().empty());
    }
    // Closer to the origin each goes through.
    std::string error;
    // Two entities so far, the dot and the reference. The refused attempts above have added
    // nothing to them.
    const size_t count = a.Entities().size();
    EXPECT_TRUE(draw(1e8, error)) << error;
    EXPECT_TRUE(copy(4e4, error)) << error;
    a.selection.ResetHandleList();
    a.selection.AddToSelection(reference);
    EXPECT_TRUE(a.selection.UnGroup(&a.data, &a.display, error)) << error;
    EXPECT_EQ(a.Entities().size(), count + 1 + 2);  // the rectangle, two copies; the member for its reference
    EXPECT_TRUE(a.data.FindCellsBeyondLayout().empty());
}

// Every field of a record within range, yet what it covers or places beyond: a 2x10^9 nm wide
// rectangle moved by 2x10^9 nm, a reference scaled so that its cell lands at 10^10 nm, an array
// whose last column lies beyond. Each transform is refused whole and the command says why.
TEST_F(SelectionTest, TransformsThatWouldPlaceBeyondTheLayoutChangeNothing)
{
    // The stored position alone does not show the trouble. After a move by 2e9 the centre is at
    // 2e9, within range, but the right edge is at 3e9.
    const uint32_t wide = a.Add(STRUCT_RECTANGLE(STRUCT_POINT2D(-1e9, 0), STRUCT_POINT2D(1e9, 10), 0));
    uint32_t small = 0;
    std::string name;
    ASSERT_TRUE(a.data.CreateCell(small, name));
    auto square = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1e4, 1e4), 0);
    square->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    ASSERT_TRUE(a.data.AddEntityToCell(small, std::move(square)));
    STRUCT_INSTANCE reference;
    reference.InstanceName = name;
    reference.CellHandle = small;
    // The columns start at 0, 7e8 and 1.4e9. Half a turn about (-1e9, 0) takes x to -2e9 - x, so
    // the first lands at -2e9, within range, and the last at -3.4e9.
    reference.ColumnCount = 3;
    reference.IntervalX = 7e8;
    const uint32_t placed = a.Add(reference);
    // The same record serves for both references, since Add stores a clone and the array added
    // before is not affected.
    reference.ColumnCount = 1;
    reference.IntervalX = 0;
    const uint32_t single = a.Add(reference);
    struct Case {
        const char* name;
        uint32_t handle;
        std::function<bool(CSelection&)> transform;
    };
    // In the scale case the square's far corner goes from 1e4 to 1e4 * 1e6 = 1e10. The mirror
    // about x = 6e8 takes x to 1.2e9 - x: the centre goes to 1.2e9, which fits, but the left edge
    // at -1e9 goes to 2.2e9.
    const std::vector<Case> cases = {
        {"move of a wide rectangle", wide,
         [&](CSelection& s) { return s.Move({0, 0}, {2e9, 0}, &a.data, &a.display); }},
        {"copy and move of it", wide,
         [&](CSelection& s) { return s.CopyAndMove(a.cell, {0, 0}, {2e9, 0}, &a.data, &a.display); }},
        {"scale of a reference", single,
         [&](CSelection& s) { return s.Scale({0, 0}, 1e6, &a.data, &a.display); }},
        {"rotation of an array", placed,
         [&](CSelection& s) { return s.Rotate({-1e9, 0}, std::numbers::pi, &a.data, &a.display); }},
        {"mirror of a wide rectangle", wide,
         [&](CSelection& s) { return s.Mirror({6e8, 0}, {6e8, 1}, &a.data, &a.display); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.selection.ResetHandleList();
        a.selection.AddToSelection(c.handle);
        const std::string before = SnapshotOf(*a.data.GetCellByHandle(a.cell));
        const bool undo = a.data.IsCellCanUndo(a.cell);
        EXPECT_FALSE(c.transform(a.selection));
        EXPECT_EQ(SnapshotOf(*a.data.GetCellByHandle(a.cell)), before);
        // Whether an undo is possible must stay the same too, which shows that a refused transform
        // leaves no step behind.
        EXPECT_EQ(a.data.IsCellCanUndo(a.cell), undo);
        EXPECT_TRUE(log.Has("Value Out Of Range! CellHandle:" + std::to_string(a.cell) +
                            ", EntityHandle:" + std::to_string(c.handle) + ", Field:Extent"));
    }
    // A change inside a cell moves what every cell placing it places: the cell above places
    // this one 10^8 nm to the right, so a shape moved to 2.1x10^9 nm here lies beyond there.
    uint32_t above = 0;
    ASSERT_TRUE(a.data.CreateCell(above, name));
    auto shifted = std::make_unique<STRUCT_INSTANCE>();
    shifted->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    shifted->CellHandle = a.cell;
    shifted->DesPoint = STRUCT_POINT2D(1e8, 0);
    ASSERT_TRUE(a.data.AddEntityToCell(above, std::move(shifted)));
    const uint32_t dot = a.Add(STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 5, 0));
    a.selection.ResetHandleList();
    a.selection.AddToSelection(dot);
    const std::string inside = SnapshotOf(*a.data.GetCellByHandle(a.cell));
    // In its own cell the dot would fit, at 2.1e9 and 5 more. Only the cell above, which adds 1e8,
    // carries it to 2.2e9, so the check has to follow the cells that place this one.
    EXPECT_FALSE(a.selection.Move({0, 0}, {2.1e9, 0}, &a.data, &a.display));
    EXPECT_EQ(SnapshotOf(*a.data.GetCellByHandle(a.cell)), inside);
    EXPECT_TRUE(IsWithinLayout(a.data.GetCellExtent(above)));
    // Here the number logged as the entity is the handle of the placing cell, since no single
    // entity of the edited cell is out of range.
    EXPECT_TRUE(log.Has("CSelection::Move Value Out Of Range! CellHandle:" + std::to_string(a.cell) +
                        ", EntityHandle:" + std::to_string(above) + ", Field:Extent"));
    // The dot ends at 1.9e9, which is 2.0e9 in the cell above. The copy tried below starts from
    // there, and 2e8 more makes 2.2e9.
    EXPECT_TRUE(a.selection.Move({0, 0}, {1.9e9, 0}, &a.data, &a.display));
    // A paste there, or a copy moved there, is taken back whole.
    const size_t count = a.Entities().size();
    a.selection.ResetHandleList();
    a.selection.AddToSelection(dot);
    EXPECT_FALSE(a.selection.CopyAndMove(a.cell, {0, 0}, {2e8, 0}, &a.data, &a.display));
    EXPECT_EQ(a.Entities().size(), count);
    EntityRecordList farDot;
    farDot.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(2.13e9, 0), 5, 0));
    // Puts the record into the selection's copy list directly, so the paste is tested without the
    // clipboard. At 2.13e9 it fits in this cell, but not with the 1e8 added above.
    a.selection.TakeCopiesFrom(farDot, 0);
    std::string message;
    a.selection.PasteSelection(&a.data, &a.display, &message);
    EXPECT_EQ(message, kBeyondLayoutMessage);
    EXPECT_EQ(a.Entities().size(), count);

    // Within the layout the same kinds of change go through.
    a.selection.ResetHandleList();
    a.selection.AddToSelection(wide);
    EXPECT_TRUE(a.selection.Move({0, 0}, {1e8, 0}, &a.data, &a.display));
    a.selection.ResetHandleList();
    a.selection.AddToSelection(placed);
    // Mirrored about the Y axis the array reaches to about -1.4e9, still within range when the
    // cell above shifts it by 1e8.
    EXPECT_TRUE(a.selection.Mirror({0, 0}, {0, 1}, &a.data, &a.display));
}

// Actions that change nothing are no edits: each leaves the cell, its history (the redo of an
// earlier undo included) and the document's modified state as they were, so the ten steps of
// the history keep the real edits.
TEST_F(SelectionTest, EmptyActionsLeaveNoStepAndDoNotModify)
{
    uint32_t placed = 0;
    std::string name;
    ASSERT_TRUE(a.data.CreateCell(placed, name));
    auto dot = std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(0, 0), 1000, 0);
    dot->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    ASSERT_TRUE(a.data.AddEntityToCell(placed, std::move(dot)));
    const uint32_t circle = a.Add(STRUCT_CIRCLE(STRUCT_POINT2D(1000, 2000), 500, 1));
    const uint32_t rectangle = a.Add(STRUCT_RECTANGLE(STRUCT_POINT2D(0, 3000), STRUCT_POINT2D(4000, 1000), 1));
    STRUCT_INSTANCE turned;
    turned.CellHandle = placed;
    turned.InstanceName = name;
    turned.DesPoint = STRUCT_POINT2D(7000, 3000);
    turned.Angle = 0.5;
    // The direction is given to match the angle, so the turned reference is consistent before any
    // action touches it.
    turned.DirCol = STRUCT_POINT2D(std::cos(0.5), std::sin(0.5));
    const uint32_t reference = a.Add(turned);
    STRUCT_INSTANCE straight;
    straight.CellHandle = placed;
    straight.InstanceName = name;
    straight.DesPoint = STRUCT_POINT2D(-7000, 3000);
    straight.ColumnCount = 3;
    straight.IntervalX = 2000;
    const uint32_t array = a.Add(straight);
    // Records the cell as built, so the undo of the move below returns to all four entities.
    ASSERT_TRUE(a.data.SaveCellInfo(a.cell));
    // One real edit undone: its redo must survive every empty action.
    a.selection.AddToSelection(circle);
    // This move and its undo leave one step in the redo list. Recording an empty action as an edit
    // would put that step at risk, so it shows whether the history was touched.
    ASSERT_TRUE(a.selection.Move(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1000, 0), &a.data, &a.display));
    ASSERT_EQ(a.data.CellUndo(a.cell), 1);
    // Building the document and undoing the move may have marked it modified. The mark is cleared
    // here so that one set by an action under test can be seen.
    a.data.SetUnmodified();

    auto select = [&](std::vector<uint32_t> handles) {
        a.selection.ResetHandleList();
        for (uint32_t h : handles)
            a.selection.AddToSelection(h);
    };
    // Reads the entity's text and sets it back unchanged, as when a user confirms the values
    // without typing. The type returned by the first call is passed to the second.
    auto sameText = [&](uint32_t handle) {
        select({handle});
        std::string json;
        const uint32_t type = a.selection.GetEntityAttribute(&a.data, &a.display, json);
        return a.selection.SetEntityAttribute(type, json, &a.data, &a.display);
    };
    const std::vector<uint32_t> all = {circle, rectangle, reference, array};
    struct Case {
        const char* name;
        std::function<bool()> action;
    };
    // The rotation and the scale use a centre far from the shapes, so moving the coordinates there
    // and back could round them, and the snapshot would show it. The merge names layers 1 and 2,
    // while the circle and the rectangle are on layer 1 already.
    const std::vector<Case> cases = {
        {"move with both clicks on one point",
         [&] { select(all); return a.selection.Move({250, 250}, {250, 250}, &a.data, &a.display); }},
        {"rotation by 0", [&] { select(all); return a.selection.Rotate({3e5, -7e5}, 0.0, &a.data, &a.display); }},
        {"scale by 1", [&] { select(all); return a.selection.Scale({3e5, -7e5}, 1.0, &a.data, &a.display); }},
        {"1 x 1 array copy",
         [&] {
             select(all);
             std::string error;
             return a.selection.MatrixCopy(&a.data, &a.display, MatrixCopyParam{}, error);
         }},
        {"merge onto the layer held", [&] { return a.data.MergeLayer(a.cell, {1, 2}, 1); }},
        {"delete of a layer nothing is on", [&] { return a.data.DeleteAllEntityByLayerID(a.cell, 5); }},
        {"circle's own text", [&] { return sameText(circle); }},
        {"rectangle's own text", [&] { return sameText(rectangle); }},
        {"array's own text", [&] { return sameText(array); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = a.data.GetCellByHandle(a.cell);
        // Doing nothing counts as success: the action returns true and is not reported as a
        // refusal.
        EXPECT_TRUE(c.action());
        const auto after = a.data.GetCellByHandle(a.cell);
        EXPECT_EQ(SnapshotOf(*after), SnapshotOf(*before));
        EXPECT_EQ(after->UndoList, before->UndoList);
        // The undone move is still there to be redone after every action.
        EXPECT_EQ(after->RedoList.size(), 1u);
        EXPECT_FALSE(a.data.IsModified());
    }
    // A real edit after them is one step, and the undo gives the cell before it.
    const std::string before = SnapshotOf(*a.data.GetCellByHandle(a.cell));
    select({rectangle});
    // The counterpart to the cases above: an angle other than 0 marks the document as modified and
    // adds one step, which the undo takes back.
    ASSERT_TRUE(a.selection.Rotate({0, 0}, 0.25, &a.data, &a.display));
    EXPECT_TRUE(a.data.IsModified());
    ASSERT_EQ(a.data.CellUndo(a.cell), 1);
    EXPECT_EQ(SnapshotOf(*a.data.GetCellByHandle(a.cell)), before);
}

// Shapes that cover no area are refused where they are drawn or typed, nothing changed: a polygon
// of three points on one line, a circle of radius 0, a rectangle of width 0, a ring whose inner
// radius is not below its outer one.
TEST_F(SelectionTest, ShapesWithoutAreaAreRefusedWhereDrawnOrTyped)
{
    DrawSurface window(800, 600);
    const SurfaceRect rect{0, 0, 800, 600};
    // The left clicks collect the points and the right click closes the polygon, so the area can
    // be judged only at that last step.
    CCreatePolygonRegion polygon(&a.layers, &a.data);
    for (const auto& p : {STRUCT_POINT2D(0, 0), STRUCT_POINT2D(500, 500), STRUCT_POINT2D(1000, 1000)})
        polygon.LButtonDown(&window, rect, 0, p, &a.selection, &a.trans, &a.display);
    EXPECT_FALSE(polygon.RButtonDown(&window, rect, 0, STRUCT_POINT2D(1000, 1000), &a.display));
    EXPECT_EQ(polygon.GetErrorText(), kNoAreaMessage);
    EXPECT_TRUE(a.Entities().empty());

    const uint32_t circle = a.Add(STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 500, 0));
    const uint32_t box = a.Add(STRUCT_RECTANGLE(STRUCT_POINT2D(0, 1000), STRUCT_POINT2D(2000, 0), 0));
    // An outer radius of 800 nm and an inner one of 300 nm. The texts below are in micrometres, so
    // 0.900 is 900 nm.
    const uint32_t ring = a.Add(STRUCT_TORUS(STRUCT_POINT2D(0, 0), 800, 300, 0));
    const uint32_t region =
        a.Add(STRUCT_POLYGON_REGION({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1000, 0), STRUCT_POINT2D(0, 1000)}, 0));
    ASSERT_TRUE(a.data.SaveCellInfo(a.cell));
    // The entity's own text with one member typed over.
    auto typed = [&](uint32_t handle, const char* key, const char* value) {
        a.selection.ResetHandleList();
        a.selection.AddToSelection(handle);
        std::string json;
        const uint32_t type = a.selection.GetEntityAttribute(&a.data, &a.display, json);
        JsonDocument text;
        text.Parse(json.c_str());
        JsonValue& data = text["Data"];
        // The points are an array and not a string, so they are built here and value is not used;
        // the polygon's case passes a null pointer for it.
        if (std::string(key) == "PointArray") {
            JsonValue points(rapidjson::kArrayType);
            for (const char* x : {"0.000", "1.000", "2.000"}) {
                JsonValue point(rapidjson::kObjectType);
                // The same text serves for X and Y, which puts the points at (0, 0), (1, 1) and
                // (2, 2), on one line.
                point.AddMember("X", JsonValue(x, text.GetAllocator()), text.GetAllocator());
                point.AddMember("Y", JsonValue(x, text.GetAllocator()), text.GetAllocator());
                points.PushBack(point, text.GetAllocator());
            }
            // In rapidjson this assignment moves the array into the document and leaves points
            // empty, so it is not used again.
            data[key] = points;
        } else {
            data[key].SetString(value, text.GetAllocator());
        }
        JsonBuffer buffer;
        JsonWriter writer(buffer);
        text.Accept(writer);
        return a.selection.SetEntityAttribute(type, std::string(buffer.GetString(), buffer.GetSize()), &a.data,
                                              &a.display);
    };
    struct Case {
        const char* name;
        uint32_t handle;
        const char* key;
        const char* value;
    };
    // The box starts at X 0, so a right side at 0.000 leaves no width. For the ring with outer
    // radius 800 nm, an inner one of 900 or 800 is refused; the 700 typed at the end is below it
    // and goes through.
    for (const Case& c : {Case{"circle of radius 0", circle, "Radius", "0.000"},
                          Case{"rectangle of width 0", box, "RigthBottomX", "0.000"},
                          Case{"ring of inner radius above the outer", ring, "InsideRadius", "0.900"},
                          Case{"ring of equal radii", ring, "InsideRadius", "0.800"},
                          Case{"polygon of points on one line", region, "PointArray", nullptr}}) {
        SCOPED_TRACE(c.name);
        const auto before = a.data.GetCellByHandle(a.cell);
        EXPECT_FALSE(typed(c.handle, c.key, c.value));
        const auto after = a.data.GetCellByHandle(a.cell);
        EXPECT_EQ(SnapshotOf(*after), SnapshotOf(*before));
        // The lists themselves are compared and not only their lengths, so a step that replaced
        // another would show as well.
        EXPECT_EQ(after->UndoList, before->UndoList);
    }
    // A text with area goes through.
    EXPECT_TRUE(typed(ring, "InsideRadius", "0.700"));
}
