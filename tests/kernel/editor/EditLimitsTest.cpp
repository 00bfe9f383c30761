// The limits every edit keeps, kept by the edits that are no drawing: an undo or redo that would
// carry a cell placing the edited one beyond the layout, an array copy or ungrouping that would
// need more handles than the counter has left, and a scale that would leave a shape a side
// shorter than a drawn one may have, are refused with the words the other edits use and leave
// the document, its history and the handle counter as they were.
#include "EditorTestSupport.h"

#include "editor/CommandMgr.h"
#include "editor/EntityDisplay.h"
#include "editor/Selection.h"
#include "editor/TransformCommands.h"
#include "entity/EntityLimits.h"
#include "entity/WorkAreaInfo.h"

using namespace Travine;
using namespace travine::test;

namespace {

class EditLimitsTest : public DrawingFixture {
protected:
    void SetUp() override
    {
        DrawingFixture::SetUp();
        Resize(800, 600);
    }

    // A square of the side (nanometres) about the origin.
    static STRUCT_RECTANGLE Square(double side)
    {
        return STRUCT_RECTANGLE(STRUCT_POINT2D(-side / 2, side / 2), STRUCT_POINT2D(side / 2, -side / 2));
    }
    // The first shape of the cell becomes a square of the side, as one step.
    void ResizeSquare(uint32_t cell, double side)
    {
        auto shape = data.GetEntityFromCell(cell, FirstHandle(cell));
        auto& square = dynamic_cast<STRUCT_RECTANGLE&>(*shape);
        square.Width = square.Height = side;
        ASSERT_TRUE(data.SetEntityAttribute(cell, square, 1, true));
    }
    uint32_t FirstHandle(uint32_t cell)
    {
        uint32_t handle = 0;
        data.ReadCell(cell, [&](const STRUCT_CELL& c) { handle = c.EntityList.front()->Handle; });
        return handle;
    }
    double Width(uint32_t cell)
    {
        return static_cast<STRUCT_RECTANGLE&>(*data.GetEntityFromCell(cell, FirstHandle(cell))).Width;
    }
    // A reference in holder placing cell at the scale, as one step; its handle.
    uint32_t Place(uint32_t holder, uint32_t cell, double scale)
    {
        STRUCT_INSTANCE reference;
        reference.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        reference.CellHandle = cell;
        reference.InstanceName = data.CopyCellWithoutHistory(cell)->CellName;
        reference.Scale = scale;
        EXPECT_TRUE(data.CreateInstance(holder, reference, true));
        return reference.Handle;
    }
    // Undo (405) or redo (406) in the cell as the menu gives it; the message shown.
    std::string Step(uint32_t cell, uint32_t code)
    {
        display.SetCellHandle(cell);
        std::string message;
        manager.SetCommand(surface.get(), rect, code, &selection, &trans, &display, &message);
        return message;
    }

    CWorkAreaInfo workAreas;
    CSelection selection;
    CEntityDisplay display{11, &trans, &workAreas, &layers, &data};
    CCommandMgr manager{&layers, &data};
};

// Moves the handle counter up for a test and back down after it (nothing else draws meanwhile).
class CounterNearTheLimit {
public:
    explicit CounterNearTheLimit(uint32_t free) : m_before(Counter()->GetHandle())
    {
        Counter()->SetHandle(CEntityHandleCounter::kMaxHandle - free);
    }
    ~CounterNearTheLimit()
    {
        const uint32_t now = Counter()->GetHandle();
        if (now > m_before)
            Counter()->ReturnHandles(m_before + 1, now - m_before);
    }
    static CEntityHandleCounter* Counter() { return CEntityHandleCounter::GetInstance(); }

private:
    uint32_t m_before;
};

}  // namespace

// A 1 mm square made 1 um, then placed at scale 10^4 by another cell: one undo in the placed cell
// would make the placing cell reach 10^10 nm, beyond the 2.147 m layout. It used to go through
// in silence, and the project saved so refused every later move of the reference.
TEST_F(EditLimitsTest, UndoAndRedoThatWouldCarryAPlacingCellBeyondTheLayoutAreRefused)
{
    auto history = [&](uint32_t cell) {
        const auto copy = data.GetCellByHandle(cell);
        return std::make_pair(copy->UndoList, copy->RedoList);
    };
    const uint32_t sub = NewCell();
    const uint32_t top = NewCell();
    Add(sub, Square(1e6));
    ASSERT_TRUE(data.SaveCellInfo(sub));
    ResizeSquare(sub, 1000);
    Place(top, sub, 1e4);

    auto before = history(sub);
    EXPECT_EQ(Step(sub, 405), kBeyondLayoutMessage);
    EXPECT_EQ(Width(sub), 1000.0);
    EXPECT_EQ(history(sub), before);
    EXPECT_TRUE(data.FindCellsBeyondLayout().empty());
    EXPECT_TRUE(log.Has("CEntityDataMgr::CellUndo Beyond Layout! CellHandle:" + std::to_string(sub) +
                        ", PlacingCellHandle:" + std::to_string(top)));

    // The same for a redo: 1 um grown to 1 mm and undone, then placed at 10^4.
    const uint32_t sub2 = NewCell();
    const uint32_t top2 = NewCell();
    Add(sub2, Square(1000));
    ASSERT_TRUE(data.SaveCellInfo(sub2));
    ResizeSquare(sub2, 1e6);
    EXPECT_EQ(Step(sub2, 405), "");
    EXPECT_EQ(Width(sub2), 1000.0);
    Place(top2, sub2, 1e4);
    before = history(sub2);
    EXPECT_EQ(Step(sub2, 406), kBeyondLayoutMessage);
    EXPECT_EQ(Width(sub2), 1000.0);
    EXPECT_EQ(history(sub2), before);

    // And for the placing cell itself: its undo would place the cell, grown since, at 10^4.
    const uint32_t sub3 = NewCell();
    const uint32_t top3 = NewCell();
    Add(sub3, Square(1000));
    ASSERT_TRUE(data.SaveCellInfo(sub3));
    const uint32_t reference = Place(top3, sub3, 1e4);
    auto placed = data.GetEntityFromCell(top3, reference);
    static_cast<STRUCT_INSTANCE&>(*placed).Scale = 1.0;
    ASSERT_TRUE(data.SetEntityAttribute(top3, *placed, 1, true));
    ResizeSquare(sub3, 1e6);
    before = history(top3);
    EXPECT_EQ(Step(top3, 405), kBeyondLayoutMessage);
    EXPECT_EQ(static_cast<STRUCT_INSTANCE&>(*data.GetEntityFromCell(top3, reference)).Scale, 1.0);
    EXPECT_EQ(history(top3), before);
    EXPECT_TRUE(data.FindCellsBeyondLayout().empty());

    // Within the layout the steps go through.
    EXPECT_EQ(Step(top, 405), "");  // the reference goes
    EXPECT_EQ(Step(sub, 405), "");
    EXPECT_EQ(Width(sub), 1e6);
}

// With 110 handles left, an array copy of 120 copies is refused "实体句柄已用尽" and takes none:
// it used to take one per copy before it failed, leaving no handle for any cell or shape in any
// document until a restart. One of 109 copies still goes in, and an ungrouping that needs more
// handles than are left is refused the same way.
TEST_F(EditLimitsTest, ARequestForMoreHandlesThanAreLeftIsRefusedAndTakesNone)
{
    const uint32_t cell = NewCell();
    const uint32_t sub = NewCell();
    display.SetCellHandle(cell);
    const uint32_t dot = Add(cell, STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 50, 0));
    Add(sub, Square(100));
    Add(sub, STRUCT_CIRCLE(STRUCT_POINT2D(500, 0), 50, 0));
    STRUCT_INSTANCE array;
    array.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    array.CellHandle = sub;
    array.InstanceName = data.CopyCellWithoutHistory(sub)->CellName;
    array.ColumnCount = 3;
    array.RowCount = 4;
    array.IntervalX = array.IntervalY = 2000;
    ASSERT_TRUE(data.CreateInstance(cell, array, true));
    const auto snapshot = [&] { return data.GetCellByHandle(cell)->UndoList; };

    CounterNearTheLimit near(110);
    const uint32_t before = CounterNearTheLimit::Counter()->GetHandle();
    const auto history = snapshot();
    auto copy = [&](uint32_t rows, uint32_t columns, std::string& error) {
        selection.ResetHandleList();
        selection.AddToSelection(dot);
        MatrixCopyParam param;
        param.RowCount = rows;
        param.ColumnCount = columns;
        param.RowSpace = param.ColumnSpace = 1;
        return selection.MatrixCopy(&data, &display, param, error);
    };
    std::string error;
    EXPECT_FALSE(copy(11, 11, error));
    EXPECT_EQ(error, CEntityHandleCounter::kExhaustedText);
    EXPECT_EQ(CounterNearTheLimit::Counter()->GetHandle(), before);
    EXPECT_EQ(snapshot(), history);
    EXPECT_EQ(data.CopyCellWithoutHistory(cell)->EntityList.size(), 2u);

    error.clear();
    EXPECT_TRUE(copy(10, 11, error)) << error;
    EXPECT_EQ(CounterNearTheLimit::Counter()->GetHandle(), before + 109);
    EXPECT_EQ(data.CopyCellWithoutHistory(cell)->EntityList.size(), 111u);

    // 24 copies, of which the first element's two keep their members' handles: 22 needed, 1 left.
    selection.ResetHandleList();
    selection.AddToSelection(array.Handle);
    const auto ungroup = snapshot();
    EXPECT_FALSE(selection.UnGroup(&data, &display, error));
    EXPECT_EQ(error, CEntityHandleCounter::kExhaustedText);
    EXPECT_EQ(CounterNearTheLimit::Counter()->GetHandle(), before + 109);
    EXPECT_EQ(snapshot(), ungroup);
    EXPECT_EQ(data.CopyCellWithoutHistory(cell)->EntityList.size(), 111u);
    // The last handle is still there for a cell.
    uint32_t last = 0;
    std::string name;
    EXPECT_TRUE(data.CreateCell(last, name));
    EXPECT_EQ(last, CEntityHandleCounter::kMaxHandle);
}

// A scale that would leave a side of a selected shape below 10 nm, or no area, is refused with
// the drawing command's words and the target is clicked again: a factor of 1e-5 used to leave a
// rectangle of 0.01 nm.
TEST_F(EditLimitsTest, AScaleThatWouldLeaveASideBelowTenNanometresIsRefused)
{
    const uint32_t cell = NewCell();
    display.SetCellHandle(cell);
    const uint32_t square = Add(cell, Square(1000));
    const uint32_t circle = Add(cell, STRUCT_CIRCLE(STRUCT_POINT2D(0, 0), 400, 0));
    const double halfDiagonal = std::hypot(1000.0, 1000.0) / 2;
    const auto history = data.GetCellByHandle(cell)->UndoList;
    struct Case {
        std::vector<uint32_t> selected;
        double factor;
        bool refused;
    };
    const Case cases[] = {
        {{square}, 1e-5, true},   // 0.01 nm
        {{square}, 0.009, true},  // 9 nm
        {{square, circle}, 0.02, true},  // 20 nm sides, a radius of 8 nm
        {{square}, 0.02, false},  // 20 nm
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        selection.ResetHandleList();
        for (uint32_t h : c.selected)
            selection.AddToSelection(h);
        CTransScale scale(&layers, &data);
        const STRUCT_POINT2D base(0, 0);
        ASSERT_TRUE(scale.LButtonDown(surface.get(), rect, 0, base, &selection, &trans, &display));
        const double drag = c.factor * std::max(1.0, halfDiagonal);
        EXPECT_EQ(scale.LButtonDown(surface.get(), rect, 0, STRUCT_POINT2D(drag, 0), &selection, &trans, &display),
                  !c.refused);
        if (c.refused) {
            EXPECT_EQ(scale.GetErrorText(), kSideTooShortMessage);
            EXPECT_EQ(Width(cell), 1000.0);
            EXPECT_EQ(data.GetCellByHandle(cell)->UndoList, history);
            // The base point stays: the next click is the target again.
            EXPECT_EQ(scale.GetPromptText(), "[缩放命令: 请选择目标点]");
        } else {
            EXPECT_EQ(scale.GetErrorText(), "");
            EXPECT_NEAR(Width(cell), 20.0, 1e-9);
        }
    }
}
