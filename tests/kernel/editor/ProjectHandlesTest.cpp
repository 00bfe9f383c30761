// Projects and marks whose shapes share a handle, carry handle 0 or none (as scripts write
// them), opened from real files and edited through the command manager as the canvas does: a
// click picks the second of two such rectangles, a move moves that one only, and a delete removes
// only it. Before the readers renumbered such handles, the move moved the first rectangle, wrote
// the first one's geometry over the second, and the delete removed both.
#include "EditorTestSupport.h"

#include "editor/CommandMgr.h"
#include "editor/CopyBoardAcrossCell.h"
#include "editor/EntityDisplay.h"
#include "editor/Selection.h"
#include "entity/WorkAreaInfo.h"
#include "files/TRVDataFile.h"

#include <filesystem>
#include <fstream>
#include <unordered_set>

using namespace Travine;
using namespace travine::test;

namespace {

// The handle member of a rectangle as each variant writes it.
std::string HandleMember(const std::string& variant, uint32_t repeated)
{
    if (variant == "repeated")
        return "\"Handle\":" + std::to_string(repeated) + ",";
    if (variant == "zero")
        return "\"Handle\":0,";
    return "";  // missing
}

std::string Rectangle(const std::string& handle, double centreX)
{
    return "{\"EntityType\":3," + handle + "\"LayerID\":0,\"Dose\":1,\"CenterPointX\":" + std::to_string(int(centreX)) +
           ",\"CenterPointY\":0,\"Width\":100,\"Height\":100,\"Angle\":0,\"IsFill\":true,\"LineWidth\":1,"
           "\"LineType\":0}";
}

class ProjectHandlesTest : public DrawingFixture {
protected:
    void SetUp() override
    {
        DrawingFixture::SetUp();
        Resize(800, 600);  // world (x, y) shows at pixel (400 + x, 300 - y)
    }

    std::string Write(const std::string& name, const std::string& text)
    {
        const std::string path = (folder.path() / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The document takes the cells as the data-file worker hands them over.
    void Take(CTRVDataFile& file, uint32_t viewed)
    {
        auto cells = file.TakeCellList();
        for (auto& cell : cells)
            ASSERT_TRUE(CEntityDataMgr::GenerateUndoList(cell.get()));
        data.SetCellList(std::move(cells));
        display.SetCellHandle(viewed);
        display.UpdateDisplayBuffer(surface.get(), rect);
    }

    bool Set(uint32_t code) { return manager.SetCommand(surface.get(), rect, code, &selection, &trans, &display); }
    void Click(int x, int y, bool up = true)
    {
        UIOperationParam down;
        down.m_sOperationType = UI_LBUTTON_DOWN;
        down.m_iPosX = x;
        down.m_iPosY = y;
        manager.UIOperation(surface.get(), rect, down, &selection, &trans, &display);
        if (!up)
            return;
        UIOperationParam release = down;
        release.m_sOperationType = UI_LBUTTON_UP;
        manager.UIOperation(surface.get(), rect, release, &selection, &trans, &display);
    }

    std::vector<std::pair<uint32_t, STRUCT_POINT2D>> Centres(uint32_t cell)
    {
        std::vector<std::pair<uint32_t, STRUCT_POINT2D>> out;
        data.ReadCell(cell, [&](const STRUCT_CELL& c) {
            for (const auto& e : c.EntityList)
                if (e->EntityType == ENTITY_RECTANGLE)
                    out.emplace_back(e->Handle, static_cast<const STRUCT_RECTANGLE&>(*e).CenterPoint);
        });
        return out;
    }

    // Click the right-hand rectangle, move it up by 100, pick it again there and delete it: the
    // left-hand one stays where it was, and is all that is left.
    void ClickMoveDelete(uint32_t cell)
    {
        auto before = Centres(cell);
        ASSERT_EQ(before.size(), 2u);
        EXPECT_NE(before[0].first, before[1].first);
        EXPECT_NE(before[0].first, 0u);
        EXPECT_NE(before[1].first, 0u);
        ASSERT_TRUE(Set(102));
        Click(600, 300);
        ASSERT_EQ(selection.GetHandleList(), std::vector<uint32_t>{before[1].first});
        ASSERT_TRUE(Set(202));
        Click(600, 300, false);
        Click(600, 200, false);
        const auto moved = Centres(cell);
        ASSERT_EQ(moved.size(), 2u);
        EXPECT_EQ(moved[0].second.X, -200.0);
        EXPECT_EQ(moved[0].second.Y, 0.0);
        EXPECT_EQ(moved[1].second.X, 200.0);
        EXPECT_EQ(moved[1].second.Y, 100.0);
        ASSERT_TRUE(Set(102));
        Click(600, 200);
        ASSERT_EQ(selection.GetHandleList(), std::vector<uint32_t>{before[1].first});
        ASSERT_TRUE(Set(407));
        const auto left = Centres(cell);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].first, before[0].first);
        EXPECT_EQ(left[0].second.X, -200.0);
        EXPECT_EQ(left[0].second.Y, 0.0);
    }

    TempDir folder{"travine-project-handles"};
    CWorkAreaInfo workAreas;
    CSelection selection;
    CEntityDisplay display{11, &trans, &workAreas, &layers, &data};
    CCommandMgr manager{&layers, &data};
};

}  // namespace

TEST_F(ProjectHandlesTest, ShapesSharingAHandleOrHavingNoneAreEditedOneByOneAfterAProjectOpens)
{
    for (const std::string variant : {"repeated", "zero", "missing"}) {
        SCOPED_TRACE(variant);
        const std::string text = "{\"CellList\":[{\"EntityType\":13,\"Handle\":1,\"CellName\":\"TOP\",\"EntityList\":[" +
                                 Rectangle(HandleMember(variant, 50), -200) + "," +
                                 Rectangle(HandleMember(variant, 50), 200) +
                                 "]}],\"WorkAreaList\":[],\"LayerList\":[]}";
        CTRVDataFile file;
        std::string name;
        ASSERT_TRUE(file.OpenTRVFile(Write("handles.trv", text), 1, name));
        const std::string renumbered = variant == "repeated" ? "1" : "2";
        EXPECT_EQ(file.GetReadWarnings(),
                  std::vector<std::string>{"单元 TOP：" + renumbered + " 个图形的句柄重复或缺失，已重新编号"});
        // Handles made afterwards lie above those the read gave.
        const uint32_t counter = CEntityHandleCounter::GetInstance()->GetHandle();
        for (const auto& e : file.GetCellList()[0]->EntityList)
            EXPECT_LE(e->Handle, counter);
        Take(file, 1);
        ClickMoveDelete(1);
        // The history holds the renumbered shapes: an undo brings the deleted one back, as moved.
        ASSERT_TRUE(Set(405));
        EXPECT_EQ(Centres(1).size(), 2u);
        EXPECT_EQ(Centres(1)[1].second.Y, 100.0);
    }
}

TEST_F(ProjectHandlesTest, AMarkWhoseCellHoldsShapesOfOneHandleIsReadAndInsertedWithEachItsOwn)
{
    for (const std::string variant : {"repeated", "zero", "missing"}) {
        SCOPED_TRACE(variant);
        const std::string text =
            "{\"CellList\":[{\"EntityType\":13,\"Handle\":7,\"CellName\":\"MARK\",\"EntityList\":["
            "{\"EntityType\":11,\"Handle\":9,\"InstanceName\":\"SUB\",\"CellHandle\":8}]},"
            "{\"EntityType\":13,\"Handle\":8,\"CellName\":\"SUB\",\"EntityList\":[" +
            Rectangle(HandleMember(variant, 9), -200) + "," + Rectangle(HandleMember(variant, 9), 200) +
            "]}],\"WorkAreaList\":[],\"LayerList\":[]}";
        const std::string path = Write("mark.trv", text);
        {
            // The mark as it is read, edited as a document of its own.
            CTRVDataFile file;
            ASSERT_TRUE(file.LoadTRVMark(path));
            Take(file, 8);
            ClickMoveDelete(8);
        }
        // And inserted into a drawing: the cell it brings holds two shapes of two handles.
        data.ClearAllCell();
        selection.ClearAll();
        const uint32_t target = NewCell();
        display.SetCellHandle(target);
        CTRVDataFile file;
        ASSERT_TRUE(file.LoadTRVMark(path));
        std::vector<STRUCT_CELL*> cells;
        for (const auto& cell : file.GetCellList())
            cells.push_back(cell.get());
        CopyBoardAcrossCell::GetInstance()->ToCopyBoard(cells, 0);
        std::string message;
        ASSERT_TRUE(manager.SetCommand(surface.get(), rect, 408, &selection, &trans, &display, &message));
        EXPECT_EQ(message, "");
        uint32_t sub = 0;
        data.ForEachCell([&](const STRUCT_CELL& c) {
            if (c.CellName == "SUB")
                sub = c.Handle;
        });
        ASSERT_NE(sub, 0u);
        display.SetCellHandle(sub);
        display.UpdateDisplayBuffer(surface.get(), rect);
        ClickMoveDelete(sub);
        CopyBoardAcrossCell::GetInstance()->Clear();
        data.ClearAllCell();
        selection.ClearAll();
    }
}
