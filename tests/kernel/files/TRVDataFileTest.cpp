// Project files on disk in a temporary program folder: round trip, golden bytes, the reading
// rules, the handle counter, the design-database copy path and the refusals.

#include "FilesTestHelpers.h"
#include "kernel/entity/EntityFixtures.h"

#include "entity/EntityHandleCounter.h"
#include "files/TRVDataFile.h"
#include "savefile/OutputFile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <tuple>
#include <sstream>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

// Runs CTRVDataFile against real files: most cases save cells or write JSON text by hand, read it
// back through a fresh object, and compare cells, work areas, layers, handles, warnings or log
// lines. The project files go into the folder owned by the environment member, so cases do not
// meet each other's files. The entity handle counter is different: it is a singleton whose value
// lasts from case to case, so the cases that check it take its current value first instead of
// assuming a number. The cases on leftover temporaries fork children to get the process ids of
// writers that have ended, been killed or are still alive.
class TRVDataFileTest : public ::testing::Test {
protected:
    // SaveDataBaseFile puts its copy into DataBase under this folder, so the subfolder is made
    // before the body of a case runs.
    void SetUp() override { fs::create_directories(env.dir() / "DataBase"); }

    // Writes the text in binary, so the bytes on disk are those given, and truncates an earlier
    // file of that name, which lets loops reuse one name. The unnamed stream closes at the end of
    // its statement, so the file is complete when the path is returned.
    std::string Write(const std::string& name, const std::string& text) const
    {
        const fs::path path = env.dir() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    filestest::FilesEnvironment env;
};

// Two cells, the second with fixed handles (cell 101 named Pad, its circle 102), so a caller can
// ask for cell 101 and know which name must come back.
std::vector<STRUCT_CELL> EveryKindProject()
{
    std::vector<STRUCT_CELL> cells;
    cells.push_back(*travine::test::MakeEveryKindCell());
    STRUCT_CELL pad;
    pad.Handle = 101;
    pad.CellName = "Pad";
    pad.EntityList.push_back(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(1, 1), 4.0, 2));
    pad.EntityList.back()->Handle = 102;
    cells.push_back(std::move(pad));
    return cells;
}

// Sets three members only; the rest keep the defaults of the struct, and a case that needs other
// values sets them itself.
STRUCT_LAYER_INFO Layer(std::string name, int32_t id, double lineWidth)
{
    STRUCT_LAYER_INFO layer;
    layer.LayerName = std::move(name);
    layer.LayerID = id;
    layer.LineWidth = lineWidth;
    return layer;
}

}  // namespace

TEST_F(TRVDataFileTest, ProjectWithEveryKindSavesAndOpensBackEqual)
{
    const std::vector<STRUCT_CELL> cells = EveryKindProject();
    WorkAreaMap areas;
    // The values range from 3e-3 to 1e12 and are later compared with ==, so the text must carry
    // enough digits to give back the same doubles, not merely close ones.
    areas[101] = {true, -1.5, -2.0, 3e-3, 1e12};
    areas[100] = {false, 0.0, 0.0, 0.0, 0.0};
    // Two layers share the name Gate and the ID 7 but differ in width: the list must keep both, in
    // order, and not treat either value as a key.
    std::vector<STRUCT_LAYER_INFO> layers = {Layer("Layer0", 0, 1.0), Layer("Gate", 7, 0.125), Layer("Gate", 7, 3.0)};
    layers[1].FillAlfa = -5;
    layers[1].IsShow = false;
    // 0x80FFFFFF is above the largest signed 32-bit value, so the colour survives only if it is
    // written and read as unsigned.
    layers[1].LineColor = 0x80FFFFFF;
    const std::string path = (env.dir() / "every.trv").string();

    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, areas, layers));

    CTRVDataFile file;
    std::string name = "unchanged";
    // The name is an output: it takes the name of the cell whose handle is passed, so 101 turns
    // "unchanged" into "Pad".
    ASSERT_TRUE(file.OpenTRVFile(path, 101, name));
    EXPECT_EQ(name, "Pad");
    ASSERT_EQ(file.GetCellList().size(), cells.size());
    for (size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(travine::test::SnapshotOf(*file.GetCellList()[i]), travine::test::SnapshotOf(cells[i])) << i;
    EXPECT_EQ(file.GetWorkAreaMap(), areas);
    EXPECT_EQ(file.GetLayerList(), layers);

    // An unknown cell handle leaves the name alone; Clear empties everything.
    std::string other = "kept";
    CTRVDataFile second;
    ASSERT_TRUE(second.OpenTRVFile(path, 999, other));
    EXPECT_EQ(other, "kept");
    // TakeCellList hands the cells to the caller and leaves the object's own list empty. Clear is
    // tried on the first object, which still holds all three lists.
    auto taken = second.TakeCellList();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_TRUE(second.GetCellList().empty());
    file.Clear();
    EXPECT_TRUE(file.GetCellList().empty());
    EXPECT_TRUE(file.GetWorkAreaMap().empty());
    EXPECT_TRUE(file.GetLayerList().empty());
}

// The whole file is compared, so a change in member order, number format, spacing or escaping
// fails here even when the project would still read back equal. Such a change needs a new fixture
// file.
TEST_F(TRVDataFileTest, SmallProjectMatchesGoldenFileByteForByte)
{
    std::vector<STRUCT_CELL> cells(1);
    cells[0].Handle = 1;
    cells[0].CellName = "Top";
    auto rect = std::make_unique<STRUCT_RECTANGLE>();
    rect->Handle = 2;
    rect->LayerID = 1;
    rect->Dose = 1.5;
    // 10 and -20.25 are exact in binary, as are the other numbers of this project, so the expected
    // text does not depend on how a rounded decimal is printed.
    rect->CenterPoint = STRUCT_POINT2D(10, -20.25);
    rect->Width = 100;
    rect->Height = 50;
    cells[0].EntityList.push_back(std::move(rect));
    WorkAreaMap areas;
    // Area 7 is added before area 1, so the fixture also settles the order in which the areas are
    // written.
    areas[7] = {};
    areas[1] = {true, -50.0, 0.0, 125.5, 100.0};
    STRUCT_LAYER_INFO first = Layer("Layer0", 0, 1.0);
    first.FillAlfa = 128;
    // The quotes inside the name must be escaped in the JSON text.
    STRUCT_LAYER_INFO second = Layer("Metal\"1\"", 5, 2.5);
    second.LineColor = 0xFFFF0000;
    second.FillColor = 0xFF00FF00;
    second.FillType = 1;
    second.FillStyle = 7;
    second.IsPickFiltted = true;
    second.IsShow = false;
    const std::string path = (env.dir() / "small.trv").string();

    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, areas, {first, second}));

    EXPECT_EQ(travine::test::ReadFile(path), travine::test::ReadFile(FILES_FIXTURES "/small_project.trv"));
}

// The reading rules: each case is one project text and what the read gives.
TEST_F(TRVDataFileTest, ReadingRules)
{
    // A valid cell, so that the texts built with it fail for the list they lack and not for their
    // cells.
    const std::string cell = R"({"EntityType":13,"Handle":3,"CellName":"A","EntityList":[]})";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* logLine;  // expected in the log when not null
        std::function<void(const CTRVDataFile&)> check;
    };
    // The log line shows which reader stopped. A root that is an array has no members, so it
    // already fails at CellList. The three lists must be present but may be empty, as the case
    // with empty arrays shows.
    const std::vector<Case> cases = {
        {"no WorkAreaList", R"({"CellList":[)" + cell + R"(],"LayerList":[]})", false,
         "CTRVDataFile::LoadTRVMark ReadWorkArea Failed!", nullptr},
        {"no LayerList", R"({"CellList":[)" + cell + R"(],"WorkAreaList":[]})", false,
         "CTRVDataFile::LoadTRVMark ReadLayerInfo Failed!", nullptr},
        {"WorkAreaList not an array", R"({"CellList":[],"WorkAreaList":{},"LayerList":[]})", false,
         "CWorkAreaRead::ReadWorkArea Not Find 'WorkAreaList'!", nullptr},
        {"root not an object", "[1,2]", false, "CCellRead::ReadAllCell Not Find 'CellList'!", nullptr},
        {"empty arrays", R"({"CellList":[],"WorkAreaList":[],"LayerList":[]})", true, nullptr,
         [](const CTRVDataFile& f) {
             EXPECT_TRUE(f.GetCellList().empty());
             EXPECT_TRUE(f.GetWorkAreaMap().empty());
             EXPECT_TRUE(f.GetLayerList().empty());
         }},
        {"byte-order mark", "\xEF\xBB\xBF{\"CellList\":[],\"WorkAreaList\":[],\"LayerList\":[]}", false,
         "CTRVDataFile::LoadTRVMark JSON Parse Failed!", nullptr},
        {"trailing comma", R"({"CellList":[],"WorkAreaList":[],"LayerList":[],})", false,
         "CTRVDataFile::LoadTRVMark JSON Parse Failed!", nullptr},
        {"layer member types",
         R"({"CellList":[],"WorkAreaList":[],"LayerList":[{"LineWidth":2,"LayerID":-1,"FillAlfa":128,"LineColor":-1},)"
         R"({"LineWidth":2.0,"LayerID":9,"FillAlfa":-3,"FillType":1.0,"IsShow":0,"LayerName":7},3,"x"]})",
         true, nullptr,
         [](const CTRVDataFile& f) {
             // The array has four elements, but 3 and "x" are no objects and are skipped, leaving
             // two layers. A member of the wrong JSON type keeps its default: LineWidth 2 is an
             // integer where a double is wanted, so it stays 1.0, and -1 is no unsigned number, so
             // LayerID stays 0 and LineColor 0xFF000000.
             ASSERT_EQ(f.GetLayerList().size(), 2u);
             const auto& a = f.GetLayerList()[0];
             EXPECT_EQ(a.LineWidth, 1.0);
             EXPECT_EQ(a.LayerID, 0);
             EXPECT_EQ(a.FillAlfa, 128);
             EXPECT_EQ(a.LineColor, 0xFF000000u);
             // Here LineWidth 2.0 is a double and is taken. FillType 1.0 is not an integer, IsShow
             // 0 is not a boolean and LayerName 7 is not a string, so these three keep their
             // defaults, while FillAlfa accepts the negative -3.
             const auto& b = f.GetLayerList()[1];
             EXPECT_EQ(b.LineWidth, 2.0);
             EXPECT_EQ(b.LayerID, 9);
             EXPECT_EQ(b.FillAlfa, -3);
             EXPECT_EQ(b.FillType, 0);
             EXPECT_TRUE(b.IsShow);
             EXPECT_EQ(b.LayerName, "New Layer");
         }},
        {"work-area member types and a repeated CellHandle",
         R"({"CellList":[],"WorkAreaList":[{"CellHandle":5,"IsExist":true,"BoundariesLeft":100,"BoundariesTop":100.0},)"
         R"("skip",{"CellHandle":5,"IsExist":1,"BoundariesLeft":1e2,"BoundariesRight":-2.5},{"CellHandle":-4,"IsExist":true}],"LayerList":[]})",
         true, nullptr,
         [](const CTRVDataFile& f) {
             // Handle 5 occurs twice and the later entry replaces the earlier one whole, without
             // merging: BoundariesTop is 0.0, not the 100.0 of the first. In the later entry 1e2
             // counts as a double and gives 100.0, while IsExist 1 is no boolean and gives false.
             const WorkAreaMap areas = f.GetWorkAreaMap();
             ASSERT_EQ(areas.size(), 2u);
             const STRUCT_WORK_AREA_PARAM second{false, 100.0, 0.0, -2.5, 0.0};
             EXPECT_EQ(areas.at(5), second);
             // CellHandle -4 is not unsigned and is read as 0, so the entry is kept under key 0
             // instead of being dropped.
             const STRUCT_WORK_AREA_PARAM zero{true, 0.0, 0.0, 0.0, 0.0};
             EXPECT_EQ(areas.at(0), zero);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("rules.trv", c.text);
        CTRVDataFile file;
        EXPECT_EQ(file.LoadTRVMark(path), c.ok);
        if (c.logLine) {
            EXPECT_TRUE(env.LogHas(c.logLine));
        }
        // An empty std::function tests false, so a case without a check is passed over. An ASSERT
        // inside a check returns from that lambda only, and the loop goes on with the next case.
        if (c.check) {
            c.check(file);
        }
    }
}

TEST_F(TRVDataFileTest, OpeningMovesTheHandleCounterOnlyUpAndLoadingLeavesItAlone)
{
    CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
    // Starting 1000 above the present value puts the counter over whatever earlier cases reached,
    // so the handles 3 and 4 of the lower project are surely below it.
    const uint32_t start = counter->GetHandle() + 1000;
    counter->SetHandle(start);
    // Saves a project of one cell with one point under the given handles. The entity handle is
    // part of the file name, so the two projects do not overwrite each other.
    auto project = [&](uint32_t cellHandle, uint32_t entityHandle) {
        std::vector<STRUCT_CELL> cells(1);
        cells[0].Handle = cellHandle;
        cells[0].EntityList.push_back(std::make_unique<STRUCT_POINT2D>(1, 2));
        cells[0].EntityList.back()->Handle = entityHandle;
        const std::string path = (env.dir() / ("h" + std::to_string(entityHandle) + ".trv")).string();
        EXPECT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, {}, {}));
        return path;
    };
    const std::string higher = project(start + 5, start + 50);
    const std::string lower = project(3, 4);
    std::string name;

    // Loading comes before opening because opening the same file moves the counter. LoadTRVMark
    // leaves it at start; OpenTRVFile lifts it to the highest handle in the file, start + 50 and
    // not the cell's start + 5; the lower project then leaves it there.
    ASSERT_TRUE(CTRVDataFile().LoadTRVMark(higher));
    EXPECT_EQ(counter->GetHandle(), start);
    ASSERT_TRUE(CTRVDataFile().OpenTRVFile(higher, 0, name));
    EXPECT_EQ(counter->GetHandle(), start + 50);
    ASSERT_TRUE(CTRVDataFile().OpenTRVFile(lower, 0, name));
    EXPECT_EQ(counter->GetHandle(), start + 50);
}

TEST_F(TRVDataFileTest, AProjectHoldingAHandleBeyondTheRangeIsRefusedAndLeavesTheCounter)
{
    CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
    const uint32_t before = counter->GetHandle();
    auto project = [](uint32_t cellHandle, uint32_t entityHandle) {
        return R"({"CellList":[{"EntityType":13,"Handle":)" + std::to_string(cellHandle) +
               R"(,"CellName":"A","EntityList":[{"EntityType":1,"Handle":)" + std::to_string(entityHandle) +
               R"(,"X":1.0,"Y":2.0}]}],"WorkAreaList":[],"LayerList":[]})";
    };
    // The limit is 2147483647. The pairs put an entity at the largest 32-bit value, then a cell
    // and an entity just one past the limit, so both kinds of handle and the exact edge are tried.
    for (const auto& [cellHandle, entityHandle] :
         {std::pair<uint32_t, uint32_t>{1, 4294967295u}, {2147483648u, 2}, {1, 2147483648u}}) {
        SCOPED_TRACE(std::to_string(cellHandle) + "/" + std::to_string(entityHandle));
        CTRVDataFile file;
        std::string name;
        EXPECT_FALSE(file.OpenTRVFile(Write("big.trv", project(cellHandle, entityHandle)), 0, name));
        EXPECT_TRUE(file.GetCellList().empty());
        // One handle of each pair is within range, so the larger is the one that must be named:
        // for 2147483648 and 2 the message ends in 2147483648.
        EXPECT_EQ(file.GetFailure(), "句柄超出范围：" + std::to_string(std::max(cellHandle, entityHandle)));
        EXPECT_EQ(counter->GetHandle(), before);
    }
    EXPECT_TRUE(env.LogHas("CCellRead::ReadAllCell Handle Out Of Range! Handle:4294967295, Limit:2147483647"));
    // The last handle a project may hold still opens.
    CTRVDataFile file;
    std::string name;
    EXPECT_TRUE(file.LoadTRVMark(Write("top.trv", project(1, 2147483647u))));
}

// A project whose handles leave fewer than a million free below the limit takes new handles as it
// opens, each reference following its cell, and says so: opened as it was, it left no handle for
// a new cell or shape in any document.
TEST_F(TRVDataFileTest, AProjectWhoseHandlesLeaveTooFewFreeIsRenumberedWithItsReferences)
{
    CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
    const uint32_t before = counter->GetHandle();
    // B holds the last allowed handle, so none is free above it. The instance in A points to B,
    // which comes later in the text, so its reference can be right only if B's new handle is known
    // when the instance is updated.
    const std::string text =
        R"({"CellList":[{"EntityType":13,"Handle":2147483000,"CellName":"A","EntityList":[)"
        R"({"EntityType":11,"Handle":2147483001,"InstanceName":"B","CellHandle":2147483647,"ColumnCount":1,"RowCount":1}]},)"
        R"({"EntityType":13,"Handle":2147483647,"CellName":"B","EntityList":[)"
        R"({"EntityType":1,"Handle":2147483600,"X":1.0,"Y":2.0}]}],"WorkAreaList":[],"LayerList":[]})";
    // Both ways of reading must renumber, though loading otherwise leaves the counter alone.
    for (const bool mark : {false, true}) {
        SCOPED_TRACE(mark ? "mark" : "project");
        CTRVDataFile file;
        std::string name;
        ASSERT_TRUE(mark ? file.LoadTRVMark(Write("top.trv", text)) : file.OpenTRVFile(Write("top.trv", text), 0, name));
        ASSERT_EQ(file.GetCellList().size(), 2u);
        const STRUCT_CELL& a = *file.GetCellList()[0];
        const STRUCT_CELL& b = *file.GetCellList()[1];
        EXPECT_EQ(a.CellName, "A");
        // Lying above the old counter value and not above the present one shows that the new
        // handles were drawn from the shared counter, which moved on as they were given out.
        for (uint32_t handle : {a.Handle, a.EntityList[0]->Handle, b.Handle, b.EntityList[0]->Handle}) {
            EXPECT_GT(handle, before);
            EXPECT_LE(handle, counter->GetHandle());
        }
        EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*a.EntityList[0]).CellHandle, b.Handle);
        // After what the shapes lack (a file written by hand).
        ASSERT_FALSE(file.GetReadWarnings().empty());
        EXPECT_EQ(file.GetReadWarnings().back(), CTRVDataFile::kRenumberedText);
    }
    // Cells and shapes can still be made.
    CEntityDataMgr data;
    uint32_t cell = 0;
    std::string name;
    EXPECT_TRUE(data.CreateCell(cell, name));
    // The handles in the file must not have raised the counter to their own height: more than
    // kMinFreeHandles have to remain below the limit after the read.
    EXPECT_LT(counter->GetHandle(), CEntityHandleCounter::kMaxHandle - CTRVDataFile::kMinFreeHandles);
}

// A project reopens at the cell it was saved from, whatever the order of its cells; one saved
// without a record of it (an older file) opens at its top cell, the one no other cell places
// and, of several, the one placing the most shapes. The record is a fourth member after the
// three a reader always knew, so the text before it is what it was.
TEST_F(TRVDataFileTest, AProjectReopensAtTheCellItWasSavedFromAndAnOlderOneAtItsTopCell)
{
    // Cells by name, each with its own rectangles and the cells it places (by name).
    struct Layout {
        const char* name;
        std::vector<std::tuple<std::string, int, std::vector<std::string>>> cells;
        const char* top;
    };
    // In the first two layouts TOP is the only cell that no other places. In the third, T1 and T2
    // are both unplaced: T1 shows the single rectangle of L, T2 its own five and that of L, so 6
    // against 1 makes T2 the top cell.
    const std::vector<Layout> layouts = {
        {"leaf first, as KLayout writes", {{"A", 1, {}}, {"B", 2, {}}, {"TOP", 0, {"A", "B", "B"}}}, "TOP"},
        {"top first", {{"TOP", 1, {"A"}}, {"A", 3, {}}}, "TOP"},
        {"two tops, the larger second", {{"L", 1, {}}, {"T1", 0, {"L"}}, {"T2", 5, {"L"}}}, "T2"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<STRUCT_CELL> cells(layout.cells.size());
        std::map<std::string, uint32_t> handles;
        // One running number serves cells, rectangles and references, so no handle occurs twice in
        // the file.
        uint32_t next = 500;
        // All cells get their handles before any reference is made, because a layout may name a
        // cell that comes later: with TOP first, looking up A in a single pass would throw.
        for (size_t i = 0; i < cells.size(); ++i) {
            cells[i].CellName = std::get<0>(layout.cells[i]);
            cells[i].Handle = next++;
            handles[cells[i].CellName] = cells[i].Handle;
        }
        for (size_t i = 0; i < cells.size(); ++i) {
            const auto& [name, rectangles, placed] = layout.cells[i];
            for (int k = 0; k < rectangles; ++k) {
                cells[i].EntityList.push_back(
                    std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(k, 0), STRUCT_POINT2D(k + 1, 1), 1));
                cells[i].EntityList.back()->Handle = next++;
            }
            for (const std::string& child : placed) {
                auto reference = std::make_unique<STRUCT_INSTANCE>();
                reference->Handle = next++;
                reference->CellHandle = handles.at(child);
                reference->InstanceName = child;
                cells[i].EntityList.push_back(std::move(reference));
            }
        }
        const std::string path = (env.dir() / "layout.trv").string();
        // Opens the saved file with cell handle 0 and returns the name of the cell that
        // GetOpenCell points to. The result "(none)" means that the handle matches no cell of the
        // file, which then shows as a failed comparison. The raw text of the file is returned as
        // well when a string is passed.
        auto reopenedAt = [&path](std::string* text = nullptr) {
            CTRVDataFile back;
            std::string name;
            EXPECT_TRUE(back.OpenTRVFile(path, 0, name));
            if (text) {
                std::ifstream in(path, std::ios::binary);
                text->assign(std::istreambuf_iterator<char>(in), {});
            }
            for (const auto& cell : back.GetCellList())
                if (cell->Handle == back.GetOpenCell())
                    return cell->CellName;
            return std::string("(none)");
        };
        std::string older;
        // Saved without a cell to reopen at, the text has no OpenCell member and so serves as the
        // older kind of file.
        ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, {}, BuildDefaultLayerList()));
        EXPECT_EQ(reopenedAt(&older), layout.top);
        EXPECT_EQ(older.find("OpenCell"), std::string::npos);
        for (const STRUCT_CELL& cell : cells) {
            std::string text;
            ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, {}, BuildDefaultLayerList(), cell.Handle));
            EXPECT_EQ(reopenedAt(&text), cell.CellName);
            // The text must be the older one with its closing brace replaced by the new member:
            // for handle 500 it ends in ,"OpenCell":500}. Anything else that changed in front of
            // it would fail here.
            EXPECT_EQ(text, older.substr(0, older.size() - 1) + ",\"OpenCell\":" + std::to_string(cell.Handle) + "}");
        }
        // A record naming no cell of the file is not kept: the top cell again.
        ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, {}, BuildDefaultLayerList(), 99999));
        EXPECT_EQ(reopenedAt(), layout.top);
    }

    // A recorded cell follows its cell when the read renumbers the handles; a record of the
    // wrong type is ignored.
    const std::string near =
        R"({"CellList":[{"EntityType":13,"Handle":2147483000,"CellName":"A","EntityList":[]},)"
        R"({"EntityType":13,"Handle":2147483647,"CellName":"B","EntityList":[]}],"WorkAreaList":[],"LayerList":[],)";
    // The first record holds B's handle as the file has it, so it must be translated along with
    // the cells. The second is a string and is ignored; A and B are then both unplaced and without
    // shapes, and the first in the file is opened.
    for (const auto& [record, expected] : {std::pair<std::string, std::string>{"2147483647", "B"}, {"\"B\"", "A"}}) {
        CTRVDataFile file;
        std::string name;
        ASSERT_TRUE(file.OpenTRVFile(Write("near.trv", near + "\"OpenCell\":" + record + "}"), 0, name));
        ASSERT_EQ(file.GetReadWarnings(), std::vector<std::string>{CTRVDataFile::kRenumberedText});
        std::string opened;
        for (const auto& cell : file.GetCellList())
            if (cell->Handle == file.GetOpenCell())
                opened = cell->CellName;
        EXPECT_EQ(opened, expected) << record;
    }
}

// Values the layout cannot show, and shapes without area, open as the file holds them (a layer
// number that is no such number as 0, a count beyond its bound as 1) with one warning per cell
// and kind naming the cell and the value: they used to change or stay in silence.
TEST_F(TRVDataFileTest, ValuesOutOfRangeAndShapesWithoutAreaOpenWithWarnings)
{
    std::vector<STRUCT_CELL> cells(2);
    cells[0].Handle = 11;
    cells[0].CellName = "TOP";
    cells[1].Handle = 12;
    cells[1].CellName = "SUB";
    // Puts each shape into TOP in the order of the calls, which fixes the positions, counted from
    // 1, that the warnings name. SUB stays empty and serves as the target of the reference.
    auto add = [&](std::unique_ptr<STRUCT_ENTITY> e, uint32_t handle) {
        e->Handle = handle;
        cells[0].EntityList.push_back(std::move(e));
    };
    add(std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0), 64), 13);
    // Layer 62 and, further down, column count 7 are placeholders: each occurs once in the saved
    // text, so the replacement below hits the member it is meant for.
    add(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(0, 0), 5, 62), 14);
    add(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(0, 0), 0, 1), 15);
    add(std::make_unique<STRUCT_POLYGON_REGION>(std::vector<STRUCT_POINT2D>{{0, 0}, {5, 5}, {10, 10}}, 1), 16);
    add(std::make_unique<STRUCT_TORUS>(STRUCT_POINT2D(0, 0), 5, 8, 1), 17);
    auto reference = std::make_unique<STRUCT_INSTANCE>();
    reference->CellHandle = 12;
    reference->InstanceName = "SUB";
    reference->ColumnCount = 7;
    add(std::move(reference), 18);
    const std::string saved = (env.dir() / "values.trv").string();
    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(saved, cells, {}, {}));
    std::string text = travine::test::ReadFile(saved);
    // The two values are put in by editing the text, so the reader meets them whatever the save
    // would do with such numbers. The assertion on the position stops the case if the save ever
    // writes these members in another form.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"LayerID\":62", "\"LayerID\":-1"},
                                   {"\"ColumnCount\":7", "\"ColumnCount\":100001"}}) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    CTRVDataFile file;
    std::string name;
    ASSERT_TRUE(file.OpenTRVFile(Write("hand.trv", text), 0, name));
    EXPECT_EQ(file.GetReadWarnings(),
              (std::vector<std::string>{"单元 TOP：LayerID 超出范围(0-63)：第 1 个图形（矩形）为 64",
                                        "单元 TOP：LayerID 无效，已读作 0：第 2 个图形（圆）为 -1",
                                        "单元 TOP：Radius 超出范围(应大于0)：第 3 个图形（圆）为 0",
                                        "单元 TOP：图形无面积（共 2 处）",
                                        "单元 TOP：列数 100001 超出范围，已读作 1"}));
    const STRUCT_CELL& top = *file.GetCellList()[0];
    // No shape is dropped for a bad value. Layer 64, one past the range, stays as it is, while -1
    // becomes 0 and the column count 100001 becomes 1.
    ASSERT_EQ(top.EntityList.size(), 6u);
    EXPECT_EQ(top.EntityList[0]->LayerID, 64);
    EXPECT_EQ(top.EntityList[1]->LayerID, 0);
    EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*top.EntityList[5]).ColumnCount, 1);
}

TEST_F(TRVDataFileTest, ImportsOfOneStemFromTwoFoldersTargetOneDataBaseCopy)
{
    auto cells = std::vector<std::unique_ptr<STRUCT_CELL>>();
    // SaveDataBaseFile takes cells held by pointers, so each cell of the project is moved into one
    // of its own.
    for (STRUCT_CELL& cell : EveryKindProject())
        cells.push_back(std::make_unique<STRUCT_CELL>(std::move(cell)));
    // The folders a and b are not created here: the source path only supplies the stem. Folder and
    // extension drop out, so both paths lead to DataBase/chip.trv.
    const std::string gds = (env.dir() / "a" / "chip.gds").string();
    const std::string cif = (env.dir() / "b" / "chip.CIF").string();
    const std::string target = (env.dir() / "DataBase" / "chip.trv").string();
    EXPECT_EQ(fs::path(CTRVDataFile::GetDataBaseFilePath(gds)), fs::path(target));
    EXPECT_EQ(CTRVDataFile::GetDataBaseFilePath(gds), CTRVDataFile::GetDataBaseFilePath(cif));

    ASSERT_TRUE(CTRVDataFile().SaveDataBaseFile(gds, cells, {}, {Layer("L", 1, 1.0)}));
    // The second save replaces the first copy whole, so the read finds one layer, Second, and not
    // the two together.
    ASSERT_TRUE(CTRVDataFile().SaveDataBaseFile(cif, cells, {}, {Layer("Second", 2, 1.0)}));
    CTRVDataFile back;
    ASSERT_TRUE(back.LoadTRVMark(target));
    ASSERT_EQ(back.GetLayerList().size(), 1u);
    EXPECT_EQ(back.GetLayerList()[0].LayerName, "Second");
    EXPECT_EQ(travine::test::SnapshotOf(*back.GetCellList()[0]), travine::test::SnapshotOf(*cells[0]));
}

TEST_F(TRVDataFileTest, FailedSavesNameTheCauseAndLeaveTheOldFile)
{
    const std::string path = (env.dir() / "keep.trv").string();
    const std::vector<STRUCT_CELL> cells = EveryKindProject();
    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, {}, {Layer("L", 0, 1.0)}));
    const std::string before = travine::test::ReadFile(path);

    WorkAreaMap badArea;
    // JSON has no form for NaN or infinity, so a value of that kind must stop the save. Handle 42
    // lets the log check prove that the area at fault is named.
    badArea[42] = {true, 0.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0};
    EXPECT_FALSE(CTRVDataFile().SaveTRVFile(path, cells, badArea, {}));
    EXPECT_TRUE(env.LogHas("CWorkAreaWrite::WriteWorkArea Boundary Is Not Finite! CellHandle:42"));
    EXPECT_TRUE(env.LogHas("CTRVDataFile::SaveTRVFile WriteWorkArea Failed! FilePath:" + path));

    EXPECT_FALSE(CTRVDataFile().SaveTRVFile(path, cells, {}, {Layer("Wide", 9, INFINITY)}));
    EXPECT_TRUE(env.LogHas("CLayerWrite::WriteLayerInfo LineWidth Is Not Finite! LayerName:Wide, LayerID:9"));

    EXPECT_FALSE(CTRVDataFile().SaveTRVFile(path, {}, {}, {}));
    EXPECT_TRUE(env.LogHas("CCellWrite::WriteAllCell CellInfoArray Is Empty!"));
    EXPECT_TRUE(env.LogHas("CTRVDataFile::SaveTRVFile WriteAllCell Failed!"));

    // A folder where the file must go: the rename fails after the text was written.
    fs::create_directories(env.dir() / "folder.trv" / "inside");
    EXPECT_FALSE(CTRVDataFile().SaveTRVFile((env.dir() / "folder.trv").string(), cells, {}, {}));
    EXPECT_TRUE(env.LogHas("CTRVDataFile::SaveTRVFile Write File Failed!"));

    // A regular file where the folder must be: nothing can be created.
    std::ofstream(env.dir() / "blocked") << "file";
    const std::string unwritable = (env.dir() / "blocked" / "x.trv").string();
    EXPECT_FALSE(CTRVDataFile().SaveTRVFile(unwritable, cells, {}, {}));
    EXPECT_TRUE(env.LogHas("CTRVDataFile::SaveTRVFile Open File Failed! FilePath:" + unwritable));

    // Checked after all the failures above, so none of them may have touched the project saved at
    // the start.
    EXPECT_EQ(travine::test::ReadFile(path), before);
    // Searching backwards from position 0 can match only at the start of a name, so npos means
    // that no entry begins with .keep.trv, the form a temporary of this project would have.
    for (const auto& entry : fs::directory_iterator(env.dir()))
        EXPECT_EQ(entry.path().filename().string().rfind(".keep.trv", 0), std::string::npos) << entry.path();
}

// A save killed mid-way leaves ".<name>.tmp-<pid>-<suffix>" beside the project. Opening the
// project removes those whose writer has ended; those of a writer still running (this process, a
// child held alive), the other files' and an earlier version's unmarked one stay.
TEST_F(TRVDataFileTest, OpeningRemovesTheSaveTemporariesOfWritersThatAreGoneWhateverTheirFile)
{
    const std::string path = (env.dir() / "plan.trv").string();
    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, EveryKindProject(), {}, {Layer("L", 0, 1.0)}));
    // The child ends at once and is waited for. Without the wait it would remain as a zombie,
    // whose process id still counts as existing.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // The destructor kills and reaps the child also when a failed assertion leaves the test early.
    // In the child itself pid is 0, so the destructor would do nothing there.
    struct HeldChild {
        pid_t pid = ::fork();
        ~HeldChild()
        {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } alive;
    ASSERT_GE(alive.pid, 0);
    if (alive.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        // pause returns after a handled signal, so the loop keeps the child from running on into
        // the rest of the test.
        for (;;)
            ::pause();
    }
    const std::string dead = std::to_string(gone);
    // Only the process id in the name decides, not the project it belongs to: the dead writer's
    // file for other.trv goes as well, while a name without an id stays.
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {".plan.trv.tmp-" + dead + "-k3x9q0ab", true},
        {".plan.trv.tmp-" + std::to_string(alive.pid) + "-k3x9q0ab", false},
        {".plan.trv.tmp-" + std::to_string(::getpid()) + "-k3x9q0ab", false},
        {".other.trv.tmp-" + dead + "-k3x9q0ab", true},
        {".plan.trv.tmp-k3x9q0ab", false},
    };
    // These files are made after the project is saved, because a save clears the temporaries of
    // ended writers in its folder too and would leave nothing for the open to remove.
    for (const auto& c : cases)
        std::ofstream(env.dir() / c.name, std::ios::binary) << std::string(4096, 'x');

    std::string name;
    ASSERT_TRUE(CTRVDataFile().OpenTRVFile(path, 0, name));
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(env.dir() / c.name), !c.removed) << c.name;
    EXPECT_EQ(::kill(alive.pid, 0), 0);  // still running, so its file counted as a live writer's
}

// A writer killed during a save leaves its temporary file; the next save of any project in that
// folder clears it, so a listing shows the projects alone. It used to stay until that same file
// was saved or opened again.
TEST_F(TRVDataFileTest, ATemporaryAKilledSaveLeftGoesWithTheNextSaveInItsFolder)
{
    const std::string killed = (env.dir() / "kill.trv").string();
    // The folder was saved into before: a save clears it at its own first touch, not once.
    ASSERT_TRUE(CTRVDataFile().SaveTRVFile((env.dir() / "first.trv").string(), EveryKindProject(), {}, {}));
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Killed with its file half written.
        COutputFile output;
        // The child leaves through _exit or a signal, so neither the fixture's destructor nor the
        // test framework's end of run happens twice. SIGKILL cannot be caught, so the output
        // object gets no chance to remove its file.
        if (!output.Open(killed))
            ::_exit(1);
        const std::string half(1 << 20, '{');
        output.Write(half.data(), half.size());
        ::raise(SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    // Exit codes 1 and 2 would mean that the file could not be opened or that the signal did not
    // end the child; only death by SIGKILL gives the state this case needs.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Directory order is unspecified, so the names are sorted. Taking regular files only leaves
    // out the DataBase folder made in SetUp.
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(env.dir()))
            if (entry.is_regular_file())
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> left = listing();
    // first.trv and the temporary file are left; kill.trv itself does not exist, as its save did
    // not finish. A dot sorts before letters, so the temporary comes first.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".kill.trv.tmp-" + std::to_string(writer) + "-")) << left[0];

    ASSERT_TRUE(CTRVDataFile().SaveTRVFile((env.dir() / "other.trv").string(), EveryKindProject(), {}, {}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"first.trv", "other.trv"}));
}

TEST_F(TRVDataFileTest, OnlyRegularFilesAreRead)
{
    const fs::path fifo = env.dir() / "pipe.trv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(env.dir() / "folder.trv");
    // A FIFO without a writer would block a plain open for reading, and /dev/null would read as an
    // empty file, so the refusal has to rest on the kind of file and not on its content.
    for (const fs::path& path : {fifo, env.dir() / "folder.trv", fs::path("/dev/null"), env.dir() / "missing.trv"}) {
        SCOPED_TRACE(path.string());
        std::string name;
        EXPECT_FALSE(CTRVDataFile().OpenTRVFile(path.string(), 0, name));
        EXPECT_TRUE(env.LogHas("CTRVDataFile::OpenTRVFile Open File Failed! FilePath:" + path.string()));
    }
}

TEST(ReadFileToString, AppendsFromTheStreamPositionToTheEnd)
{
    std::string bytes(200000, 'x');
    bytes[0] = 'a';
    // A zero byte in the middle must not end the text. The read starts after the first byte and
    // keeps what the string already held, so the result has 3 + 199999 = 200002 bytes.
    bytes[150000] = '\0';
    std::istringstream in(bytes);
    in.seekg(1);
    std::string text = "pre";
    ReadFileToString(in, text);
    EXPECT_EQ(text, "pre" + bytes.substr(1));
}
