// The entity-operation facade on real documents: every miss with its line and message, and a
// cell view edited only through the facade (commands and mouse input, groups, layers,
// references, attributes, drawing onto an offscreen surface and into a PNG).

#include "kernel/files/EdfConversionFixture.h"
#include "kernel/files/FilesTestHelpers.h"
#include "platform/drawsurface/SurfaceTestSupport.h"

#include "DrawSurface.h"
#include "editor/CopyBoardAcrossCell.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"
#include "exposure_db/DBManager.h"
#include "files/EDFConversionHost.h"
#include "files/EDFTransMgr.h"
#include "files/TRVDataFile.h"
#include "foundation/SystemConfig.h"
#include "interface/EntityOperationInterface.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <QImage>

#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <condition_variable>
#include <functional>
#include <mutex>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWhite = 0xffffffff;
// Ids that no test creates. The expected log lines below spell the digits out, so a change here
// has to be made there too.
constexpr uint32_t kMissingDocument = 999999;
constexpr uint32_t kMissingCell = 888888;

// Counts the places where needle starts. The search goes on one character further, so overlapping
// hits count: "aa" is found twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++count;
    return count;
}

// Sets one member of the "Data" object of an attribute text.
template <typename Value>
std::string WithData(const std::string& json, const char* key, Value value)
{
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    // The text must be an object that holds "Data", since the lines below go straight into that
    // member.
    EXPECT_TRUE(doc.IsObject() && doc.HasMember("Data")) << json;
    rapidjson::Value& data = doc["Data"];
    rapidjson::Value name(key, doc.GetAllocator());
    rapidjson::Value v;
    // A C string is copied into the document's allocator, so the caller's text need not outlive
    // the call; other values are stored as integers. A string literal also arrives as const char*,
    // because the parameter is taken by value.
    if constexpr (std::is_same_v<Value, const char*>)
        v.SetString(value, doc.GetAllocator());
    else
        v.SetInt(value);
    // An existing member is overwritten, as adding it again would leave two members of the same
    // name in the object.
    if (data.HasMember(key))
        data[key] = v;
    else
        data.AddMember(name, v, doc.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return buffer.GetString();
}

// Gives each test documents and cells made through the facade, and helpers that look behind it.
// The helpers read the document directly, so a test can compare what the facade was told with what
// the document holds.
class EntityFacadeTest : public ::testing::Test {
protected:
    // Once for the suite and not for each test, as Qt allows a single application object in a
    // process.
    static void SetUpTestSuite() { travine::test::EnsureGuiApp(); }
    void TearDown() override
    {
        for (uint32_t id : documents)
            CEntityOperationMgr::GetInstance()->DestroyEntityOperationObject(id);
        // The copy board is shared by the whole process; records left on it would change the paste
        // state another test sees.
        CopyBoardAcrossCell::GetInstance()->Clear();
    }

    uint32_t NewDocument()
    {
        const uint32_t id = facade->CreateEntityOperationObject();
        documents.push_back(id);
        return id;
    }
    // Passes handle 0, for which CreateCell makes a new cell and writes its handle and name back.
    // Given the handle of an existing cell, the same call makes a view for that cell, as later
    // tests use it.
    uint32_t NewCell(uint32_t id, std::string* name = nullptr)
    {
        uint32_t cell = 0;
        std::string cellName;
        EXPECT_TRUE(facade->CreateCell(id, cell, cellName));
        if (name)
            *name = cellName;
        return cell;
    }
    // Copies the cell's entities and returns pointers to the copies. They stay valid until the
    // next call, which clears held, so take what is needed, such as a handle, before calling
    // again. Changing a copy does not change the document.
    std::vector<STRUCT_ENTITY*> Entities(uint32_t id, uint32_t cell)
    {
        held.clear();
        // The cell is lent to the callback for the length of the read, so the entities are cloned
        // there and not pointed to.
        CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id)->GetEntityDataMgr()->ReadCell(
            cell, [&](const STRUCT_CELL& c) {
                for (const auto& e : c.EntityList)
                    held.push_back(CloneEntity(e.get()));
            });
        std::vector<STRUCT_ENTITY*> out;
        for (const auto& e : held)
            out.push_back(e.get());
        return out;
    }
    // The selection belongs to the cell view, which the document keeps alive. The cell must have a
    // view: there is no check for a missing one.
    CSelection* Selection(uint32_t id, uint32_t cell)
    {
        return CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id)->GetCellView(cell)->GetSelection();
    }
    // The ids in the order in which the facade lists the layers, which the expectations below
    // compare as well.
    std::vector<uint32_t> LayerIds(uint32_t id, uint32_t cell)
    {
        std::vector<STRUCT_LAYER_UI_INFO> layers;
        EXPECT_TRUE(facade->GetAllLayerInfo(id, cell, layers));
        std::vector<uint32_t> ids;
        for (const auto& l : layers)
            ids.push_back(l.LayerID);
        return ids;
    }

    filestest::FilesEnvironment env;
    CTravineEntityOperationInterface* facade = CTravineEntityOperationInterface::GetInstance();
    std::vector<uint32_t> documents;
    // Owns the copies behind the pointers last returned by Entities.
    std::vector<std::unique_ptr<STRUCT_ENTITY>> held;
};

// One row per operation: how to call it, whether it needs a cell view, whether it fills the
// message, and what a miss returns.
struct MissCase {
    // Serves as the method name in the expected log line too, so it has to be spelled exactly as
    // the facade logs it.
    const char* name;
    bool needsView;
    bool setsMessage;
    int missResult;
    // Answers an int so that bools, counts and codes can share one table. Calls without a result
    // give 0 after the comma, and some rows add up what was written to output arguments, so that a
    // change there shows as a wrong number.
    std::function<int(uint32_t id, uint32_t cell, std::string& message)> call;
};

// Calls each operation on a document that does not exist, and those that need a view also on a
// real document with an unknown cell. A new facade operation is covered by adding a row.
TEST_F(EntityFacadeTest, MissesLogTheirLineAndSetTheMessage)
{
    CTravineEntityOperationInterface* f = facade;
    DrawSurface surface(20, 20);
    const SurfaceRect rect{0, 0, 20, 20};
    const std::vector<MissCase> cases = {
        {"CellGroup", true, true, 0, [&](uint32_t i, uint32_t c, std::string& m) { return int(f->CellGroup(i, c, m)); }},
        {"CellUnGroup", true, true, 0,
         [&](uint32_t i, uint32_t c, std::string& m) { return int(f->CellUnGroup(i, c, m)); }},
        {"MatrixCopy", true, true, 0,
         [&](uint32_t i, uint32_t c, std::string& m) { return int(f->MatrixCopy(i, c, MatrixCopyParam{}, m)); }},
        {"GetEntityAttribute", true, false, 14,
         [&](uint32_t i, uint32_t c, std::string& m) { return int(f->GetEntityAttribute(i, c, m)); }},
        {"SetEntityAttribute", true, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return int(f->SetEntityAttribute(i, c, 3, "{}")); }},
        {"SetCommand", true, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return int(f->SetCommand(i, c, &surface, rect, 4)); }},
        {"UIOperation", true, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) {
             UIOperationParam p;
             p.m_sOperationType = UI_LBUTTON_DOWN;
             return int(f->UIOperation(i, c, &surface, rect, p));
         }},
        {"UpdateDisplayBuffer", true, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return f->UpdateDisplayBuffer(i, c, &surface, rect), 0; }},
        {"DrawDisplayBuffer", true, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return f->DrawDisplayBuffer(i, c, &surface, rect), 0; }},
        {"SaveCellToFilePNG", true, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) {
             return f->SaveCellToFilePNG((env.dir() / "miss.png").string(), i, c), 0;
         }},
        {"IsShowField", true, false, 0, [&](uint32_t i, uint32_t c, std::string&) { return int(f->IsShowField(i, c)); }},
        {"SetShowField", true, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return f->SetShowField(i, c, true), 0; }},
        {"GetCommandStatus", true, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) {
             // Both flags start as true, so the expected 0 proves that a miss clears both of them.
             STRUCT_COMMAND_STATUS s{true, true};
             f->GetCommandStatus(s, i, c, 102);
             return int(s.IsChecked) + int(s.IsEnabled);
         }},
        {"ChangeLayerID", false, false, 0,
         [&](uint32_t i, uint32_t, std::string&) { return int(f->ChangeLayerID(i, 3)); }},
        {"GetCurrentLayerID", false, false, 0,
         [&](uint32_t i, uint32_t, std::string&) {
             uint32_t layer = 0;
             return int(f->GetCurrentLayerID(i, layer));
         }},
        {"CreateLayer", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) {
             STRUCT_LAYER_UI_INFO l;
             return int(f->CreateLayer(i, c, l));
         }},
        {"DeleteLayer", false, false, 0, [&](uint32_t i, uint32_t c, std::string&) { return int(f->DeleteLayer(i, c, 1)); }},
        {"MergeLayer", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return int(f->MergeLayer(i, c, {0, 1}, 1)); }},
        {"GetAllLayerInfo", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) {
             std::vector<STRUCT_LAYER_UI_INFO> l;
             // The list's size is added, so a miss that returned false but still filled the list
             // would not give 0.
             return int(f->GetAllLayerInfo(i, c, l)) + int(l.size());
         }},
        {"ShowOrHideLayer", false, false, 0,
         [&](uint32_t i, uint32_t, std::string&) { return int(f->ShowOrHideLayer(i, 1, false)); }},
        {"GetWorkAreaParam", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) {
             STRUCT_WORK_AREA_PARAM p{true, 1, 2, 3, 4};
             const bool ok = f->GetWorkAreaParam(i, c, p);
             // Three possible faults are summed: a true result, a changed parameter block, and a
             // true answer from the form without output. The expected 0 means that both forms
             // answered false and the block still holds {true, 1, 2, 3, 4}.
             return int(ok) + int(!(p == STRUCT_WORK_AREA_PARAM{true, 1, 2, 3, 4})) + int(f->GetWorkAreaParam(i, c));
         }},
        {"SetWorkAreaParam", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return int(f->SetWorkAreaParam(i, c, {true, 0, 0, 1, 1})); }},
        {"RenameCell", false, false, 0, [&](uint32_t i, uint32_t c, std::string&) { return int(f->RenameCell(i, c, "N")); }},
        {"GetAllCellInfo", false, false, 0,
         [&](uint32_t i, uint32_t, std::string&) {
             std::vector<STRUCT_CELL_UI_INFO> cells;
             f->GetAllCellInfo(i, cells);
             return int(cells.size());
         }},
        {"CreateCellInstance", false, true, 0,
         [&](uint32_t i, uint32_t c, std::string& m) { return int(f->CreateCellInstance(i, c, "{}", m)); }},
        {"GetDefaultCellInstanceAttribute", false, true, 0,
         [&](uint32_t i, uint32_t c, std::string& m) {
             std::string json;
             return int(f->GetDefaultCellInstanceAttribute(i, c, json, m));
         }},
        {"TRV2EDF", false, false, 0, [&](uint32_t i, uint32_t c, std::string&) { return int(f->TRV2EDF(i, c)); }},
        {"GetEDFLayerName", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) {
             std::string n;
             return int(f->GetEDFLayerName(i, c, n));
         }},
        {"GetEDFLayerParam", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) {
             std::string n;
             return int(f->GetEDFLayerParam(i, c, n));
         }},
        {"SetEDFLayerParam", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return int(f->SetEDFLayerParam(i, c, "{}")); }},
        {"SetEDFSelectLayer", false, false, 0,
         [&](uint32_t i, uint32_t c, std::string&) { return int(f->SetEDFSelectLayer(i, c, "{}")); }},
        {"IdealMarksFormEDF", false, false, -1,
         [&](uint32_t i, uint32_t c, std::string&) {
             std::vector<EDFIdealMark> marks;
             return f->IdealMarksFormEDF(i, c, marks, {61});
         }},
    };

    const uint32_t id = NewDocument();
    const std::string ids = std::to_string(id);
    for (const MissCase& row : cases) {
        const std::string prefix = std::string("CTravineEntityOperationInterface::") + row.name;
        // Shows whether the call wrote to the text. For GetEntityAttribute this string is the
        // attribute output, so the row also proves that a miss leaves that output alone.
        std::string message = "untouched";
        EXPECT_EQ(row.call(kMissingDocument, 1, message), row.missResult) << row.name;
        EXPECT_TRUE(env.LogHas(prefix + " pEntityOperation == nullptr! EntityOperationObjectID:999999")) << row.name;
        EXPECT_EQ(message, row.setsMessage ? "未找到图形实体操作!" : "untouched") << row.name;
        // For the other rows the table makes no statement about an unknown cell in an existing
        // document.
        if (!row.needsView)
            continue;
        message = "untouched";
        // The document exists this time, so the lookup gets one step further and the miss is
        // logged for the cell view, with both ids in the line.
        EXPECT_EQ(row.call(id, kMissingCell, message), row.missResult) << row.name;
        EXPECT_TRUE(env.LogHas(prefix + " pCellView == nullptr! EntityOperationObjectID:" + ids + ", CellHandle:888888"))
            << row.name;
        EXPECT_EQ(message, row.setsMessage ? "未找到图块视图" : "untouched") << row.name;
    }
    // Nothing of the document was changed by the misses.
    std::vector<STRUCT_CELL_UI_INFO> cells;
    facade->GetAllCellInfo(id, cells);
    EXPECT_TRUE(cells.empty());
    // Starts away from 0, so that the 0 checked below must have been written by the call.
    uint32_t layer = 99;
    ASSERT_TRUE(facade->GetCurrentLayerID(id, layer));
    EXPECT_EQ(layer, 0u);
}

// Follows one cell through a session: drawing, attributes, grouping, layers, a reference and work
// areas. Later steps use the shapes, selection and current layer left by earlier ones, so a step
// moved or removed changes the expectations after it.
TEST_F(EntityFacadeTest, CellViewEditedThroughTheFacade)
{
    const uint32_t id = NewDocument();
    std::string nameA, nameB;
    const uint32_t a = NewCell(id, &nameA);
    const uint32_t b = NewCell(id, &nameB);
    auto view = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id)->GetCellView(a);
    view->GetCoordinateTrans()->SetView(0, 0, 10);  // pixel (x, y) is world ((x - 100) * 10, (100 - y) * 10)
    // Let go at once, so that the document alone decides how long the view lives.
    view.reset();
    DrawSurface window(200, 200);
    window.Clear(kWhite);
    const SurfaceRect rect{0, 0, 200, 200};
    facade->UpdateDisplayBuffer(id, a, &window, rect);
    // Sends one press of the left button at a window pixel. Two of them make a rectangle: (50, 50)
    // and (150, 150) are the world corners (-500, 500) and (500, -500).
    auto click = [&](int x, int y) {
        UIOperationParam p;
        p.m_sOperationType = UI_LBUTTON_DOWN;
        p.m_iPosX = x;
        p.m_iPosY = y;
        return facade->UIOperation(id, a, &window, rect, p);
    };
    // Two rectangles on layer 0 by command and clicks.
    ASSERT_TRUE(facade->SetCommand(id, a, &window, rect, 4));
    EXPECT_TRUE(click(50, 50));
    EXPECT_TRUE(click(150, 150));
    // The command stays active after the first rectangle, so these two clicks start and finish the
    // second one without another SetCommand.
    EXPECT_TRUE(click(20, 20));
    EXPECT_TRUE(click(40, 40));
    ASSERT_EQ(Entities(id, a).size(), 2u);
    EXPECT_EQ(LayerIds(id, a), (std::vector<uint32_t>{0}));

    // Drawn onto the window and into a PNG: the first rectangle's left edge.
    facade->UpdateDisplayBuffer(id, a, &window, rect);
    // The window is wiped between the update and the draw, so whatever is found on it next came
    // from DrawDisplayBuffer.
    window.Clear(kWhite);
    facade->DrawDisplayBuffer(id, a, &window, rect);
    EXPECT_NE(travine::test::PixelAt(window.Image(), 50, 100), kWhite);
    // Two pixels outside both rectangles must match each other. The comparison does not assume
    // which colour the background has.
    EXPECT_EQ(travine::test::PixelAt(window.Image(), 190, 100), travine::test::PixelAt(window.Image(), 195, 60));
    const fs::path png = env.dir() / "图块 a.png";
    facade->SaveCellToFilePNG(png.string(), id, a);
    const QImage saved(QString::fromStdString(png.string()));
    ASSERT_EQ(saved.size(), QSize(200, 200));
    // The left edge and the top edge of the first rectangle, the background, and a point inside
    // the second rectangle, which spans pixels 20 to 40.
    for (const QPoint p : {QPoint(50, 100), QPoint(100, 50), QPoint(190, 100), QPoint(30, 30)})
        EXPECT_EQ(travine::test::PixelAt(saved, p.x(), p.y()), travine::test::PixelAt(window.Image(), p.x(), p.y()))
            << p.x() << "," << p.y();

    // Attributes of a selected rectangle read and written.
    const uint32_t first = Entities(id, a)[0]->Handle;
    Selection(id, a)->AddToSelection(first);
    std::string json;
    // The returned type, 3 for this rectangle, is the one that has to be handed back to
    // SetEntityAttribute with the changed text.
    ASSERT_EQ(facade->GetEntityAttribute(id, a, json), 3u);
    ASSERT_TRUE(facade->SetEntityAttribute(id, a, 3, WithData(json, "LayerID", 5)));
    EXPECT_EQ(Entities(id, a)[0]->LayerID, 5);
    // The second rectangle is still on layer 0, so both ids are listed.
    EXPECT_EQ(LayerIds(id, a), (std::vector<uint32_t>{0, 5}));

    // Group and ungroup.
    std::string message;
    // The first rectangle is still selected from the attribute step, so this completes the pair
    // for the group.
    Selection(id, a)->AddToSelection(Entities(id, a)[1]->Handle);
    ASSERT_TRUE(facade->CellGroup(id, a, message)) << message;
    // The group has taken the place of the two rectangles in the cell.
    ASSERT_EQ(Entities(id, a).size(), 1u);
    EXPECT_TRUE(Entities(id, a)[0]->IsInstance || Entities(id, a)[0]->EntityType == 11);
    Selection(id, a)->AddToSelection(Entities(id, a)[0]->Handle);
    ASSERT_TRUE(facade->CellUnGroup(id, a, message)) << message;
    EXPECT_EQ(Entities(id, a).size(), 2u);
    message.clear();
    EXPECT_FALSE(facade->CellGroup(id, a, message));  // nothing selected
    EXPECT_EQ(message, "请先选中图形元素!");

    // A layer created: the lowest free id becomes current and new shapes go there; merged;
    // deleted, which makes layer 0 current again.
    STRUCT_LAYER_UI_INFO created;
    ASSERT_TRUE(facade->CreateLayer(id, a, created));
    EXPECT_EQ(created.LayerID, 1u);
    // The colour is taken from the settings at the index of the new id, here 1.
    EXPECT_EQ(created.LayerColor, CSystemConfig::GetInstance()->GetLayerColorSetting()->LayerFillColor[1]);
    EXPECT_EQ(created.LayerName, "Layer1");
    EXPECT_TRUE(created.IsShow);
    ASSERT_TRUE(facade->SetCommand(id, a, &window, rect, 4));
    EXPECT_TRUE(click(60, 60));
    EXPECT_TRUE(click(70, 70));
    // The rectangles lie on 5 and 0, and the one just drawn on 1, which shows that the new layer
    // had become the current one.
    EXPECT_EQ(LayerIds(id, a), (std::vector<uint32_t>{0, 1, 5}));
    ASSERT_TRUE(facade->MergeLayer(id, a, {0, 5}, 1));
    EXPECT_EQ(LayerIds(id, a), (std::vector<uint32_t>{1}));
    // Layer 0 lost its shapes to layer 1 in the merge above, so there is nothing left to merge;
    // this is answered with false and a log line.
    EXPECT_FALSE(facade->MergeLayer(id, a, {0}, 1));
    EXPECT_TRUE(env.LogHas("CTravineEntityOperationInterface::MergeLayer Failed! EntityOperationObjectID:" +
                           std::to_string(id)));
    ASSERT_TRUE(facade->DeleteLayer(id, a, 1));
    // After the merge all three shapes were on layer 1, so deleting that layer empties the cell.
    EXPECT_TRUE(Entities(id, a).empty());
    uint32_t current = 99;
    ASSERT_TRUE(facade->GetCurrentLayerID(id, current));
    EXPECT_EQ(current, 0u);
    ASSERT_TRUE(facade->ChangeLayerID(id, 7));
    EXPECT_EQ(LayerIds(id, a), (std::vector<uint32_t>{7}));  // an empty cell lists the current layer
    ASSERT_TRUE(facade->ShowOrHideLayer(id, 7, false));
    EXPECT_TRUE(facade->ShowOrHideLayer(id, 1000, false));  // past the end: nothing changes
    std::vector<STRUCT_LAYER_UI_INFO> layers;
    ASSERT_TRUE(facade->GetAllLayerInfo(id, a, layers));
    // A hidden layer is still listed, with its flag off. Entry 0 is layer 7, the current layer of
    // a cell without shapes.
    EXPECT_FALSE(layers.at(0).IsShow);

    // A reference to cell b placed in cell a.
    std::string reference;
    ASSERT_TRUE(facade->GetDefaultCellInstanceAttribute(id, a, reference, message));
    // The default text serves as a template in which only the name of the target cell is replaced.
    ASSERT_TRUE(facade->CreateCellInstance(id, a, WithData(reference, "InstanceCellName", nameB.c_str()), message))
        << message;
    ASSERT_EQ(Entities(id, a).size(), 1u);
    // The text names the target and the stored reference holds its handle, so the name was looked
    // up among the document's cells.
    EXPECT_EQ(static_cast<STRUCT_INSTANCE*>(Entities(id, a)[0])->CellHandle, b);
    EXPECT_FALSE(facade->CreateCellInstance(id, a, "not json", message));
    EXPECT_EQ(message, "解析JSON失败!");

    // Work areas.
    const STRUCT_WORK_AREA_PARAM area{true, -5, -5, 5, 5};
    ASSERT_TRUE(facade->SetWorkAreaParam(id, a, area));
    STRUCT_WORK_AREA_PARAM back;
    ASSERT_TRUE(facade->GetWorkAreaParam(id, a, back));
    EXPECT_EQ(back, area);
    EXPECT_TRUE(facade->GetWorkAreaParam(id, a));
    // A work area belongs to one cell: the one set on a does not show up on b of the same
    // document.
    EXPECT_FALSE(facade->GetWorkAreaParam(id, b));
}

// With a single cell there is nothing else to refer to. Both calls refuse with the same message,
// write no attribute text and add nothing to the cell.
TEST_F(EntityFacadeTest, ReferencesNeedTwoCells)
{
    const uint32_t id = NewDocument();
    const uint32_t only = NewCell(id);
    std::string message, json = "kept";
    // The count is checked before the text is read.
    EXPECT_FALSE(facade->CreateCellInstance(id, only, "not json", message));
    EXPECT_EQ(message, "引用操作失败!至少要有2个图块!");
    EXPECT_TRUE(env.LogHas("CTravineEntityOperationInterface::CreateCellInstance Cell Count < 2! "
                           "EntityOperationObjectID:" +
                           std::to_string(id)));
    message.clear();
    EXPECT_FALSE(facade->GetDefaultCellInstanceAttribute(id, only, json, message));
    EXPECT_EQ(message, "引用操作失败!至少要有2个图块!");
    EXPECT_EQ(json, "kept");
    EXPECT_TRUE(Entities(id, only).empty());
}

TEST_F(EntityFacadeTest, CellsViewsAndDocuments)
{
    const uint32_t id = NewDocument();
    std::string name;
    const uint32_t a = NewCell(id, &name);
    const uint32_t b = NewCell(id);
    EXPECT_EQ(name, "Cell1");
    ASSERT_TRUE(facade->RenameCell(id, b, "Zweite"));

    // Without its flag DeleteCell drops only the view; the cell stays in the document.
    ASSERT_TRUE(facade->DeleteCell(id, a, false));
    std::vector<STRUCT_CELL_UI_INFO> cells;
    facade->GetAllCellInfo(id, cells);
    EXPECT_EQ(cells, (std::vector<STRUCT_CELL_UI_INFO>{{"Cell1", a}, {"Zweite", b}}));
    // The cell still exists, but the flag belongs to its view, so without one the answer is false.
    EXPECT_FALSE(facade->IsShowField(id, a));
    EXPECT_FALSE(facade->DeleteCell(id, a, true));  // its view is gone already
    EXPECT_TRUE(env.LogHas("CTravineEntityOperationInterface::DeleteCell Failed! EntityOperationObjectID:" +
                           std::to_string(id)));
    // A view made again for the existing cell, then cell and view deleted.
    uint32_t again = a;
    ASSERT_TRUE(facade->CreateCell(id, again, name));
    EXPECT_EQ(again, a);
    facade->SetShowField(id, a, true);
    EXPECT_TRUE(facade->IsShowField(id, a));
    ASSERT_TRUE(facade->DeleteCell(id, a, true));
    cells.clear();
    facade->GetAllCellInfo(id, cells);
    EXPECT_EQ(cells, (std::vector<STRUCT_CELL_UI_INFO>{{"Zweite", b}}));

    // A new document does not move the handle counter back.
    const uint32_t before = CEntityHandleCounter::GetInstance()->GetHandle();
    NewDocument();
    // Other documents keep using handles already given out; a counter set back by a new document
    // would hand the same numbers out again.
    EXPECT_GE(CEntityHandleCounter::GetInstance()->GetHandle(), before);
    EXPECT_GT(NewCell(id), before);

    // Without a document a plain close just closes.
    const uint32_t closing = facade->CreateEntityOperationObject();
    facade->DestroyEntityOperationObject(closing, false);
    EXPECT_EQ(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(closing), nullptr);

    std::pair<int32_t, int32_t> pair{0, 0};
    ASSERT_TRUE(facade->SetGeomSegConvertParam(static_cast<int32_t>(id), static_cast<int32_t>(b)));
    // The pair comes back as it was set: the document's id first, then the cell's handle.
    EXPECT_EQ(facade->GetGeomSegConvertParam(pair), std::make_pair(static_cast<int32_t>(id), static_cast<int32_t>(b)));
}

TEST_F(EntityFacadeTest, PasteStateComesFromTheCopyBoardWithoutADocument)
{
    STRUCT_COMMAND_STATUS status{true, true};
    // Document 0 and cell 0 do not exist, yet no miss is wanted here: whether a paste is possible
    // depends on the copy board alone. Both flags start as true so that the cleared state can be
    // seen.
    facade->GetCommandStatus(status, 0, 0, 404);
    EXPECT_FALSE(status.IsChecked);
    EXPECT_FALSE(status.IsEnabled);

    EXPECT_FALSE(facade->LoadTRVToCopyBoard((env.dir() / "none.trv").string(), 2));
    EXPECT_TRUE(env.LogHas("CTravineEntityOperationInterface::LoadTRVToCopyBoard failed " +
                           (env.dir() / "none.trv").string()));
    // A mark file with one cell and one rectangle, written by the same class that writes projects.
    std::vector<STRUCT_CELL> cells(1);
    cells[0].CellName = "Mark";
    cells[0].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(10, 20), 3);
    rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    cells[0].EntityList.push_back(std::move(rect));
    const std::string mark = (env.dir() / "标记 1.trv").string();
    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(mark, cells, {}, BuildDefaultLayerList()));
    ASSERT_TRUE(facade->LoadTRVToCopyBoard(mark, 2));
    ASSERT_EQ(CopyBoardAcrossCell::GetInstance()->GetRecords().size(), 1u);
    // The 2 given to the load is the layer the records get on the copy board, whatever layer the
    // file had them on.
    EXPECT_EQ(CopyBoardAcrossCell::GetInstance()->GetRecords()[0]->LayerID, 2);
    facade->GetCommandStatus(status, 0, 0, 404);
    EXPECT_FALSE(status.IsChecked);
    EXPECT_TRUE(status.IsEnabled);
}

// Collects conversion results, which may arrive on another thread, so the list is guarded by the
// mutex and a waiting test is woken for each one.
struct ConversionReceiver : ITravineEntityOperationUIEvent {
    void NetworkStateUpdateEvent(uint16_t, bool) override {}
    void Graphic2DatabaseResultEvent(bool ok) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(ok);
        cv.notify_all();
    }
    // Waits up to 30 seconds for the n-th result, counted from 1, and is true only if it came and
    // was good. A timeout and a failed conversion therefore both give false.
    bool Wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before the first sleep, so a result that arrived earlier is not
        // missed.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return results.size() >= n; });
        return results.size() >= n && results[n - 1];
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<bool> results;
};

// A cell converted through the facade: its EDF layer list produced once (and not before the
// conversion), a layer selected, and a conversion refused while an exposure runs told apart from
// one that finished.
TEST_F(EntityFacadeTest, CellConversionEdfLayersAndResult)
{
    fs::create_directories(env.dir() / "DataBase");
    // Set before the database is opened, so that the opening works in the temporary folder.
    SetProgramDirectoryForTesting(env.dir().string());
    CDBManager::GetInstance()->Open();
    // A local object that the conversion code uses through a plain pointer. It has to outlive the
    // worker, which is why the end of the test stops the worker before it clears the host.
    edftest::RecordingHost host;
    SetEDFConversionHost(&host);
    CEDFTransMgr* edf = CEDFTransMgr::GetInstance();
    ASSERT_TRUE(edf->Init());
    auto receiver = std::make_shared<ConversionReceiver>();
    facade->SetTravineEntityOperationUIEvent(receiver);

    const uint32_t id = NewDocument();
    const uint32_t cell = NewCell(id);
    const std::string missLine =
        "CEntityOperation::GetEDFLayerName Not Find CellHandle! CellHandle:" + std::to_string(cell);
    // Nothing converted yet: the list cannot be produced.
    std::string names = "kept";
    EXPECT_FALSE(facade->GetEDFLayerName(id, cell, names));
    EXPECT_EQ(names, "kept");
    EXPECT_TRUE(env.LogHas(missLine));
    // Matched exactly as the facade writes it, doubled method name and full-width colon included.
    EXPECT_TRUE(env.LogHas("CTravineEntityOperationInterface::GetEDFLayerGetEDFLayerName： GenerateEDFLayerName Failed"));
    // A list the document keeps is answered as it stands.
    const uint32_t kept = NewCell(id);
    CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id)->SetEDFLayerName(kept, "{\"Data\":[]}");
    ASSERT_TRUE(facade->GetEDFLayerName(id, kept, names));
    EXPECT_EQ(names, "{\"Data\":[]}");

    auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(20000, 20000), 4);
    rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    // The layer number reappears in the produced list as "Layer4", which ties the list to this
    // very shape.
    rect->LayerID = 4;
    ASSERT_TRUE(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id)->GetEntityDataMgr()->AddEntityToCell(
        cell, std::move(rect)));
    // Besides keeping the pair, the call here leads to a conversion of that cell, whose result the
    // receiver is waiting for.
    ASSERT_TRUE(facade->SetGeomSegConvertParam(static_cast<int32_t>(id), static_cast<int32_t>(cell)));
    ASSERT_TRUE(receiver->Wait(1));

    // Produced on the first call after the conversion, kept for the second.
    const size_t missesBefore = Occurrences(env.LogText(), missLine);
    std::string again;
    ASSERT_TRUE(facade->GetEDFLayerName(id, cell, names));
    EXPECT_NE(names.find("\"LayerName\":\"Layer4\""), std::string::npos) << names;
    ASSERT_TRUE(facade->GetEDFLayerName(id, cell, again));
    EXPECT_EQ(again, names);
    EXPECT_EQ(Occurrences(env.LogText(), missLine), missesBefore + 1);
    ASSERT_TRUE(facade->SetEDFSelectLayer(id, cell, "{\"Data\":{\"LayerArray\":[{\"LayerID\":4}]}}"));
    std::string param;
    ASSERT_TRUE(facade->GetEDFLayerParam(id, cell, param));
    EXPECT_NE(param.find("\"LayerID\":4"), std::string::npos) << param;

    host.exposureRunning = true;
    // The call is accepted even during an exposure. The refusal is decided when the task runs, so
    // it has to be read from the task's result and not from this return value.
    ASSERT_TRUE(facade->TRV2EDF(id, cell));
    ASSERT_EQ(host.WaitOver(1), 1);
    EXPECT_TRUE(facade->GetLastEDFTaskResult().Refused);
    host.exposureRunning = false;
    ASSERT_TRUE(facade->TRV2EDF(id, cell));
    // WaitOver counts the finished tasks from the start, so the second conversion is waited for
    // with 2.
    ASSERT_EQ(host.WaitOver(2), 2);
    EXPECT_TRUE(facade->GetLastEDFTaskResult().IsGood());
    EXPECT_FALSE(facade->TRV2EDF(id, cell + 1000));  // not the converted cell

    facade->SetTravineEntityOperationUIEvent(nullptr);
    // Stops the conversion worker while the host still exists; the reverse order could leave a
    // task with a cleared host.
    edf->UnInit();
    SetEDFConversionHost(nullptr);
    CDBManager::GetInstance()->Open();
    SetProgramDirectoryForTesting("");
}

// ---- mark insertion and pasting as a group ----

using Box = std::array<double, 4>;

// The boxes of every shape of the cell placed into its coordinates, references walked down to
// their shapes, each box rounded to 1/1000 nm, sorted.
void FlatBoxes(const STRUCT_CELL& cell, const std::function<const STRUCT_CELL*(uint32_t)>& find,
               std::vector<Box>& out)
{
    for (const auto& entity : cell.EntityList) {
        if (entity->EntityType != ENTITY_INSTANCE) {
            const EntityBox b = CEntityMath::GetBox(nullptr, entity.get());
            // Turning by a right angle leaves tiny errors in floating-point coordinates, such as
            // 6.9999999999 for 7. Rounding removes them, so the boxes can be compared and sorted
            // as exact numbers.
            auto r = [](double v) { return std::round(v * 1000.0) / 1000.0; };
            out.push_back({r(b.MinX), r(b.MinY), r(b.MaxX), r(b.MaxY)});
            continue;
        }
        const auto& instance = static_cast<const STRUCT_INSTANCE&>(*entity);
        const STRUCT_CELL* target = find(instance.CellHandle);
        // A fatal assertion leaves just this level of the recursion; the callers go on and the
        // test is still marked as failed.
        ASSERT_NE(target, nullptr) << instance.InstanceName;
        for (int32_t column = 0; column < instance.ColumnCount; ++column)
            for (int32_t row = 0; row < instance.RowCount; ++row) {
                // PlaceCell moves the contents in place, so each array position works on its own
                // clone and the target stays as it was for the next position.
                auto placed = CloneCellWithoutHistory(*target);
                CInstanceMath::PlaceCell(instance, column, row, *placed);
                // References inside the clone have already been moved along, so the shapes below
                // them end up in the coordinates of the outermost cell. The walk has no stop for
                // cells that refer to each other in a circle and must not be given such a set.
                FlatBoxes(*placed, find, out);
            }
    }
}

// Resolves references within the given list; one to a cell missing from it fails the test. The
// result is sorted, so two cells compare equal when they draw the same boxes, whatever the order
// or nesting of their records.
std::vector<Box> FlatBoxes(const STRUCT_CELL& top, const std::vector<STRUCT_CELL>& cells)
{
    std::vector<Box> out;
    FlatBoxes(
        top,
        [&](uint32_t handle) -> const STRUCT_CELL* {
            for (const auto& c : cells)
                if (c.Handle == handle)
                    return &c;
            return nullptr;
        },
        out);
    std::sort(out.begin(), out.end());
    return out;
}

// Gives a record a new handle and returns its ownership, so that it can be built and added in one
// expression.
template <typename Record>
std::unique_ptr<Record> WithHandle(std::unique_ptr<Record> record)
{
    record->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    return record;
}

// Mark Cell1 places Cell2 as a 3 x 2 array; Cell2 holds a 5 nm square and places Cell3 turned
// by 90 degrees; Cell3 holds a 2 x 1 nm rectangle.
std::vector<STRUCT_CELL> TwoLevelMark()
{
    std::vector<STRUCT_CELL> cells(3);
    for (size_t i = 0; i < cells.size(); ++i) {
        // The names are the ones a new document gives its own cells, so bringing this mark in is
        // bound to meet a cell called Cell2.
        cells[i].CellName = "Cell" + std::to_string(i + 1);
        cells[i].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    }
    auto array = WithHandle(std::make_unique<STRUCT_INSTANCE>());
    array->InstanceName = "Cell2";
    array->CellHandle = cells[1].Handle;
    array->DesPoint = STRUCT_POINT2D(1000, 2000);
    // Three columns by two rows make six places. Each shows the square and the turned rectangle,
    // so the mark flattens to 12 boxes.
    array->ColumnCount = 3;
    array->RowCount = 2;
    array->IntervalX = 20;
    array->IntervalY = 30;
    cells[0].EntityList.push_back(std::move(array));
    cells[1].EntityList.push_back(
        WithHandle(std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(5, 5), 1)));
    auto turned = WithHandle(std::make_unique<STRUCT_INSTANCE>());
    turned->InstanceName = "Cell3";
    turned->CellHandle = cells[2].Handle;
    turned->DesPoint = STRUCT_POINT2D(7, 0);
    turned->Angle = std::numbers::pi / 2;
    cells[1].EntityList.push_back(std::move(turned));
    cells[2].EntityList.push_back(
        WithHandle(std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(2, 1), 1)));
    return cells;
}

// Starts with a document of two cells: cell, empty, into which marks are inserted, and own, whose
// name collides with a cell of the mark but whose square is far larger. A reference resolved to
// the wrong Cell2 therefore shows at once in the boxes.
class MarkInsertionTest : public EntityFacadeTest {
protected:
    void SetUp() override
    {
        id = NewDocument();
        cell = NewCell(id);
        own = NewCell(id, &ownName);
        // The tests depend on this collision, so they stop here should the automatic names ever
        // change.
        ASSERT_EQ(ownName, "Cell2");
        ASSERT_TRUE(Data()->AddEntityToCell(
            own, WithHandle(std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(100000, 100000), 1))));
    }
    // A plain pointer into the document, which the manager keeps until TearDown.
    CEntityDataMgr* Data()
    {
        return CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id)->GetEntityDataMgr();
    }
    // A snapshot: later commands do not change it, so it has to be taken again after each step
    // that is to be checked.
    std::vector<STRUCT_CELL> Cells()
    {
        std::vector<STRUCT_CELL> cells;
        Data()->CopyAllCellsWithoutHistory(cells);
        return cells;
    }
    // The handle must be in the list, as there is no answer for a missing one. The result refers
    // into the vector passed in, so a temporary vector serves only within the same expression.
    const STRUCT_CELL& CellOf(const std::vector<STRUCT_CELL>& cells, uint32_t handle)
    {
        return *std::find_if(cells.begin(), cells.end(), [&](const STRUCT_CELL& c) { return c.Handle == handle; });
    }
    // Runs a command on the cell the marks go into. Of the codes used here, 403 copies the
    // selection, 404 pastes, 405 undoes, 406 redoes and 408 pastes as a group.
    bool Command(uint32_t code, std::string* message = nullptr)
    {
        return facade->SetCommand(id, cell, &surface, rect, code, message);
    }
    // Writes to the same path each time, so a later call replaces the earlier mark.
    std::string SaveMark(const std::vector<STRUCT_CELL>& cells)
    {
        const std::string path = (env.dir() / "mark.trv").string();
        EXPECT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, {}, BuildDefaultLayerList()));
        return path;
    }

    uint32_t id = 0, cell = 0, own = 0;
    std::string ownName;
    DrawSurface surface{200, 200};
    SurfaceRect rect{0, 0, 200, 200};
};

// The mark's own Cell2 (a 5 nm square) comes in renamed beside the document's Cell2 (a 100 um
// square), so the inserted group places what the mark places; one Ctrl+Z gives back the empty
// cell and one Ctrl+Y the group.
TEST_F(MarkInsertionTest, InsertedMarkPlacesTheMarksOwnCellsAsOneStep)
{
    const std::vector<STRUCT_CELL> mark = TwoLevelMark();
    // Worked out from the mark itself before anything is inserted, so the document is measured
    // against the mark's own geometry.
    std::vector<Box> expected = FlatBoxes(mark[0], mark);
    for (Box& b : expected)  // a paste of one record lands 2000 nm down and left
        b = {b[0] - 2000, b[1] - 2000, b[2] - 2000, b[3] - 2000};
    ASSERT_EQ(expected.size(), 12u);
    // A list with just this cell is enough to flatten it later, because it holds a square and no
    // references.
    const std::vector<STRUCT_CELL> ownBefore{CellOf(Cells(), own)};

    ASSERT_TRUE(facade->LoadTRVToCopyBoard(SaveMark(mark), 4));
    std::string message;
    ASSERT_TRUE(Command(408, &message));
    // Cell3 is free in the document and comes in under its own name, so the next free name for the
    // mark's Cell2 is Cell4.
    EXPECT_EQ(message, "标记中的单元与当前版图的单元同名，已改名导入：Cell2→Cell4");
    std::vector<STRUCT_CELL> cells = Cells();
    EXPECT_EQ(FlatBoxes(CellOf(cells, cell), cells), expected);
    // The document's own Cell2 has kept its square: the import neither replaced it nor added to
    // it.
    EXPECT_EQ(FlatBoxes(CellOf(cells, own), cells), FlatBoxes(ownBefore[0], ownBefore));
    std::vector<std::string> names;
    for (const auto& c : cells)
        names.push_back(c.CellName);
    // The mark's top cell is not brought under its own name; its content is what Group1 holds.
    // That makes three new cells beside the two that were there.
    EXPECT_EQ(names, (std::vector<std::string>{"Cell1", "Cell2", "Cell4", "Cell3", "Group1"}));
    // The layer given at the load must reach the shapes of the brought cells as well. The
    // document's own cell is left out, because it never took part in the load.
    for (const auto& c : cells)
        for (const auto& e : c.EntityList)
            if (e->EntityType != ENTITY_INSTANCE && c.Handle != own) {
                EXPECT_EQ(e->LayerID, 4) << c.CellName;
            }

    // One undo takes the mark away with the cells it brought, which nothing else places; one
    // redo brings both back.
    ASSERT_TRUE(Command(405));
    EXPECT_TRUE(Entities(id, cell).empty());
    names.clear();
    for (const auto& c : Cells())
        names.push_back(c.CellName);
    EXPECT_EQ(names, (std::vector<std::string>{"Cell1", "Cell2"}));
    ASSERT_TRUE(Command(406));
    cells = Cells();
    EXPECT_EQ(cells.size(), 5u);
    EXPECT_EQ(FlatBoxes(CellOf(cells, cell), cells), expected);

    // The clipboard is what it was before the insertion (nothing): Ctrl+V pastes no mark.
    EXPECT_FALSE(CopyBoardAcrossCell::GetInstance()->HasContent());
    // The command is accepted even with nothing to paste, so the proof lies in the unchanged
    // counts below.
    ASSERT_TRUE(Command(404, &message));
    EXPECT_EQ(Cells().size(), 5u);
    EXPECT_EQ(Entities(id, cell).size(), 1u);
}

// The same mark inserted again places the cells its first insertion brought while they hold
// what the mark holds: no copy per insertion. Inserted into a cell it would then place, a
// brought cell changed since (Cell4 holds that insertion, Cell5 gets a circle), or the mark put
// on another layer, brings new copies of the cells concerned, and only of those.
TEST_F(MarkInsertionTest, RepeatedInsertionsReuseTheBroughtCellsWhileUnchanged)
{
    const std::vector<STRUCT_CELL> mark = TwoLevelMark();
    const std::string path = SaveMark(mark);
    const std::vector<Box> expected = FlatBoxes(mark[0], mark);
    // Looks a cell up by name in a fresh snapshot and gives 0 if there is none. Names are used
    // because the handles are not known before an insertion has taken place.
    auto handleOf = [&](const std::string& name) {
        for (const auto& c : Cells())
            if (c.CellName == name)
                return c.Handle;
        return 0u;
    };
    // The cell the group of the given name places; the group places what the mark places.
    auto placedBy = [&](const std::string& group) {
        const std::vector<STRUCT_CELL> cells = Cells();
        const STRUCT_CELL& g = CellOf(cells, handleOf(group));
        EXPECT_EQ(g.EntityList.size(), 1u) << group;
        std::vector<Box> boxes = FlatBoxes(g, cells);
        for (Box& b : boxes)  // the group lies 2000 nm down and left of the mark
            b = {b[0] + 2000, b[1] + 2000, b[2] + 2000, b[3] + 2000};
        EXPECT_EQ(boxes, expected) << group;
        // The handle of the copy of Cell2 that this group refers to. Comparing these handles
        // between insertions shows whether a copy was reused or made anew.
        return g.EntityList.empty() ? 0u : static_cast<const STRUCT_INSTANCE&>(*g.EntityList[0]).CellHandle;
    };
    // A view of the brought Cell4, to insert into.
    auto intoCell4 = [&] {
        // A brought cell has no view yet, and a command needs one. Passing the existing handle
        // makes the view without making another cell.
        uint32_t handle = handleOf("Cell4");
        std::string name;
        EXPECT_TRUE(facade->CreateCell(id, handle, name));
        return handle;
    };
    auto here = [&] { return cell; };
    const char* renamed = "标记中的单元与当前版图的单元同名，已改名导入：";
    struct Case {
        const char* name;
        // A function and not a handle, because the cells concerned appear only as the earlier rows
        // are run, and one row also changes a cell here.
        std::function<uint32_t()> into;  // the cell inserted into
        int32_t layer;
        std::string message;  // what the insertion says
        size_t newCells;      // the group included
    };
    // The rows run in turn on one document and build on each other. The first brings Cell4, Cell3
    // and a group, so 3 cells; the second finds both again and adds just its group. The third and
    // fourth need a new copy of Cell2 besides the group, so 2. On layer 2 neither brought cell
    // fits, so two copies and the group give 3.
    const std::vector<Case> cases = {
        {"first", here, 4, std::string(renamed) + "Cell2→Cell4", 3},
        {"again", here, 4, "", 1},
        {"into the brought cell", intoCell4, 4, std::string(renamed) + "Cell2→Cell5", 2},
        {"brought cell changed",
         [&] {
             EXPECT_TRUE(Data()->AddEntityToCell(
                 handleOf("Cell5"), WithHandle(std::make_unique<STRUCT_CIRCLE>(STRUCT_POINT2D(0, 0), 1, 4))));
             return cell;
         },
         4, std::string(renamed) + "Cell2→Cell6", 2},
        {"other layer", here, 2, std::string(renamed) + "Cell2→Cell7、Cell3→Cell8", 3},
    };
    std::vector<uint32_t> placed;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Run before the cells are counted, so that whatever the row prepares is not taken for a
        // result of the insertion.
        const uint32_t into = c.into();
        const size_t cellsBefore = Cells().size();
        // Loaded again for each row, since an insertion does not leave the mark on the board.
        ASSERT_TRUE(facade->LoadTRVToCopyBoard(path, c.layer));
        std::string message;
        // Calls the facade directly, as the target is not the fixture's cell in every row.
        ASSERT_TRUE(facade->SetCommand(id, into, &surface, rect, 408, &message));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(Cells().size(), cellsBefore + c.newCells);
        placed.push_back(placedBy("Group" + std::to_string(i + 1)));
    }
    // The second insertion placed the cell of the first; the third and fourth placed their own new
    // copies, and the last one yet another.
    EXPECT_EQ(placed[1], placed[0]);
    EXPECT_EQ(placed[2], handleOf("Cell5"));
    EXPECT_EQ(placed[3], handleOf("Cell6"));
    EXPECT_NE(placed[4], placed[3]);
    // Cell3 was placed again by the copies of Cell2 on layer 4.
    for (const char* copy : {"Cell5", "Cell6"})
        EXPECT_EQ(static_cast<const STRUCT_INSTANCE&>(*CellOf(Cells(), handleOf(copy)).EntityList[1]).CellHandle,
                  handleOf("Cell3"))
            << copy;
}

// A plain paste as a group is one history step as well.
TEST_F(MarkInsertionTest, PasteAsGroupIsOneHistoryStep)
{
    ASSERT_TRUE(Data()->AddEntityToCell(
        cell, WithHandle(std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(10, 10), 1))));
    // Saves the state with the single rectangle, which is the one the undo below has to come back
    // to.
    ASSERT_TRUE(Data()->SaveCellInfo(cell));
    Selection(id, cell)->AddToSelection(Entities(id, cell)[0]->Handle);
    ASSERT_TRUE(Command(403));
    ASSERT_TRUE(Command(408));
    ASSERT_EQ(Entities(id, cell).size(), 2u);
    // The pasted group is appended after the rectangle it was copied from, so it is entry 1.
    EXPECT_EQ(Entities(id, cell)[1]->EntityType, ENTITY_INSTANCE);
    ASSERT_TRUE(Command(405));
    // A single undo removes the whole paste. If the group had been recorded in several steps, one
    // undo would stop halfway.
    ASSERT_EQ(Entities(id, cell).size(), 1u);
    EXPECT_EQ(Entities(id, cell)[0]->EntityType, ENTITY_RECTANGLE);
    ASSERT_TRUE(Command(406));
    ASSERT_EQ(Entities(id, cell).size(), 2u);
    EXPECT_EQ(Entities(id, cell)[1]->EntityType, ENTITY_INSTANCE);
}

// A mark file that opens but whose cells cannot be brought (one missing, a cycle, more entities
// than one action may add) leaves the document as it was and says why: the file is read, the
// insertion refuses it.
TEST_F(MarkInsertionTest, MarkWhoseCellsCannotBeBroughtInsertsNothing)
{
    struct Case {
        const char* name;
        // Changes the mark in memory before it is written, so the file itself is well formed and
        // carries the bad structure.
        std::function<void(std::vector<STRUCT_CELL>&)> spoil;
        uint64_t limit;
    };
    // Taking the last cell away leaves Cell2 with a reference to a Cell3 that is not in the file.
    // The cycle row adds a reference from Cell3 back to Cell2, which already places Cell3. The
    // last row keeps the mark whole and lowers the limit to 2 instead.
    const std::vector<Case> cases = {
        {"missing cell", [](std::vector<STRUCT_CELL>& m) { m.pop_back(); }, CEntityDataMgr::kDefaultEntityLimit},
        {"cycle",
         [](std::vector<STRUCT_CELL>& m) {
             auto back = WithHandle(std::make_unique<STRUCT_INSTANCE>());
             back->InstanceName = "Cell2";
             back->CellHandle = m[1].Handle;
             m[2].EntityList.push_back(std::move(back));
         },
         CEntityDataMgr::kDefaultEntityLimit},
        {"entity limit", [](std::vector<STRUCT_CELL>&) {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<STRUCT_CELL> mark = TwoLevelMark();
        c.spoil(mark);
        // Reading must succeed in all rows; the refusal under test belongs to the insertion that
        // follows.
        ASSERT_TRUE(facade->LoadTRVToCopyBoard(SaveMark(mark), 4));
        // Lowered after the load and put back at the end of the row, because the document is
        // shared by all the rows.
        Data()->SetEntityLimit(c.limit);
        const size_t cellsBefore = Cells().size();
        std::string message;
        // The command answers true although nothing is inserted, so a caller learns of the refusal
        // from the message.
        ASSERT_TRUE(Command(408, &message));
        EXPECT_EQ(message, "标记文件引用的单元无法导入，未插入标记");
        EXPECT_EQ(Cells().size(), cellsBefore);
        EXPECT_TRUE(Entities(id, cell).empty());
        // A refused insertion must leave no history step either, or an undo would seem possible
        // with nothing to take back.
        EXPECT_FALSE(Data()->IsCellCanUndo(cell));
        Data()->SetEntityLimit(CEntityDataMgr::kDefaultEntityLimit);
    }
}

}  // namespace
