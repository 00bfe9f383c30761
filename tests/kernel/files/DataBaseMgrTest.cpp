// The design database on a temporary program folder with DataBase/: entries, the children and
// counts of linked documents, imports, the index across runs, the listener and the editor's
// statistics calls.

#include "FilesTestHelpers.h"

#include "editor/CoordinateTrans.h"
#include "editor/CopyBoardAcrossCell.h"
#include "editor/EditorServices.h"
#include "editor/EntityDisplay.h"
#include "editor/Selection.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"
#include "files/DataBaseFile.h"
#include "files/DataBaseMgr.h"

#include "support/TestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

// Records what the manager reports, in order. Failed saves go into a list of their own, so they do
// not disturb the event counts the tests compare.
struct RecordingListener : ITravineDataBaseUIEvent {
    void DataBaseUIUpdateEvent() override
    {
        events.push_back("update");
        // Called after the event is recorded, so a callback can tell from events.size() which
        // event it is in.
        if (onEvent)
            onEvent();
    }
    void DataBaseItemUpdateEvent(const DataBaseMasterStructRecord& entry) override
    {
        events.push_back("item");
        // Keeps a copy, so a test can look at the entry as it was when reported, even after later
        // changes.
        items.push_back(entry);
        if (onEvent)
            onEvent();
    }
    void DataBaseIndexSaveFailed(const std::string& reason) override { saveFailures.push_back(reason); }
    std::vector<std::string> events;
    std::vector<DataBaseMasterStructRecord> items;
    std::vector<std::string> saveFailures;
    std::function<void()> onEvent;
};

// Gives each test a manager of its own with a recording listener. env is declared first and so
// destroyed last, after the manager that writes into its folder.
class DataBaseMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(env.dir() / "DataBase");
        manager.SetUIEventReceiver(listener);
    }

    std::string EntryPath(const std::string& stem) const { return CDataBaseFile::GetEntryPath(stem); }
    // The entry at path, or an empty record.
    DataBaseMasterStructRecord Entry(const std::string& path)
    {
        for (auto& entry : manager.GetCache().GetAllMasterStructs())
            if (entry.EntityFilePath == path)
                return entry;
        return {};
    }
    // A library document 7 showing an empty entry "lib" with one cell of handle 50.
    std::string LinkedDocument()
    {
        // The order matters: the link needs the entry's path, and CreateChildStruct finds the
        // entry through the link. Two item events are reported by the end, one for the entry and
        // one for the cell.
        const std::string path = EntryPath("lib");
        EXPECT_EQ(manager.CreateMasterStruct(path), 1);
        manager.GetCache().SetMasterStructInfo(7, path);
        STRUCT_CELL cell;
        cell.Handle = 50;
        cell.CellName = "Top";
        EXPECT_TRUE(manager.CreateChildStruct(7, &cell));
        return path;
    }

    filestest::FilesEnvironment env;
    CDataBaseMgr manager;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

// Builds a default entity for type numbers 1 to 11 and a cell for any other number, so 13 gives a
// cell.
std::unique_ptr<STRUCT_ENTITY> Entity(int32_t type, uint32_t handle)
{
    std::unique_ptr<STRUCT_ENTITY> entity;
    switch (type) {
    case 1: entity = std::make_unique<STRUCT_POINT2D>(); break;
    case 2: entity = std::make_unique<STRUCT_LINE>(); break;
    case 3: entity = std::make_unique<STRUCT_RECTANGLE>(); break;
    case 4: entity = std::make_unique<STRUCT_POLYGON_LINE>(); break;
    case 5: entity = std::make_unique<STRUCT_POLYGON_REGION>(); break;
    case 6: entity = std::make_unique<STRUCT_ELLIPSE>(); break;
    case 7: entity = std::make_unique<STRUCT_CIRCLE>(); break;
    case 8: entity = std::make_unique<STRUCT_TORUS>(); break;
    case 9: entity = std::make_unique<STRUCT_ARC>(); break;
    case 10: entity = std::make_unique<STRUCT_TORUS_ARC>(); break;
    case 11: entity = std::make_unique<STRUCT_INSTANCE>(); break;
    default: entity = std::make_unique<STRUCT_CELL>(); break;
    }
    entity->Handle = handle;
    return entity;
}

// Sets what the database lists for a reference: the name, and the rows and columns that decide its
// kind. CellHandle keeps its default, so a test that needs the target cell must set it.
std::unique_ptr<STRUCT_INSTANCE> Reference(const std::string& name, int32_t rows, int32_t columns, uint32_t handle)
{
    auto instance = std::make_unique<STRUCT_INSTANCE>();
    instance->InstanceName = name;
    instance->RowCount = rows;
    instance->ColumnCount = columns;
    instance->Handle = handle;
    return instance;
}

}  // namespace

TEST_F(DataBaseMgrTest, EntriesAreCreatedRenamedAndDeletedWithOneEventEach)
{
    const std::string path = EntryPath("chip");
    // These calls return 1 for success and 0 for failure.
    ASSERT_EQ(manager.CreateMasterStruct(path), 1);
    ASSERT_EQ(listener->items.size(), 1u);
    // The first name is the file's stem; later renames change only this name.
    EXPECT_EQ(listener->items[0].MasterName, "chip");
    EXPECT_EQ(listener->items[0].EntityFilePath, path);

    // A second create of the listed path fails and leaves the entry as it was.
    ASSERT_EQ(manager.RenameMasterStruct(path, "Chip A"), 1);
    // The entry was renamed first, so a create that overwrote it would show by bringing the name
    // back to "chip".
    EXPECT_EQ(manager.CreateMasterStruct(path), 0);
    EXPECT_TRUE(env.LogHas("CDataBaseCache::CreateMasterStruct MasterStruct Is Exist! FilePath:" + path));
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::CreateMasterStruct Failed! FilePath:" + path));
    EXPECT_EQ(Entry(path).MasterName, "Chip A");

    // Renaming keeps the path; the old path still names the entry.
    EXPECT_EQ(manager.RenameMasterStruct(EntryPath("Chip A"), "x"), 0);
    EXPECT_EQ(manager.RenameMasterStruct(path, ""), 0);
    EXPECT_EQ(Entry(path).MasterName, "Chip A");
    ASSERT_EQ(manager.DeleteMasterStruct(path), 1);
    EXPECT_EQ(listener->items.back().MasterName, "Chip A");  // the entry just before its removal
    EXPECT_TRUE(manager.GetCache().GetAllMasterStructs().empty());
    EXPECT_EQ(manager.DeleteMasterStruct(path), 0);
    EXPECT_TRUE(env.LogHas("CDataBaseCache::DeleteMasterStruct MasterStruct Is Not Exist! FilePath:" + path));
    // One event each for the create, the rename and the delete; the refused calls added none.
    EXPECT_EQ(listener->events, (std::vector<std::string>{"item", "item", "item"}));
}

TEST_F(DataBaseMgrTest, NewEntriesMustLieDirectlyInTheDataBaseFolder)
{
    const std::string folder = CDataBaseFile::GetDataBaseFolder();
    fs::create_directories(env.dir() / "elsewhere");
    fs::create_directories(env.dir() / "DataBase" / "sub");
    // A link to a folder lies inside DataBase by its text but leads out of it, so the path has to
    // be resolved before it is judged.
    fs::create_symlink(env.dir() / "elsewhere", env.dir() / "DataBase" / "link");
    std::ofstream(env.dir() / "elsewhere" / "x.trv") << "{}";
    fs::create_symlink(env.dir() / "elsewhere" / "x.trv", env.dir() / "DataBase" / "escape.trv");
    // The target of this link does not exist, so a check that resolves only existing files would
    // miss it.
    fs::create_symlink(env.dir() / "elsewhere" / "none.trv", env.dir() / "DataBase" / "dangling.trv");
    struct Case {
        std::string path;
        int result;
    };
    // The second path is accepted because the doubled slash and the "." drop out and the
    // extension's case does not matter. A name with ".." in it is refused even where it climbs
    // nowhere, as in "a..b.trv".
    const std::vector<Case> cases = {
        {folder + "ok.trv", 1},
        {env.dir().string() + "//DataBase/./Upper.TRV", 1},
        {(env.dir() / "elsewhere" / "x.trv").string(), 0},
        {folder + "../x.trv", 0},
        {folder + "sub/x.trv", 0},
        {folder + "link/x.trv", 0},
        {folder + "escape.trv", 0},
        {folder + "dangling.trv", 0},
        {folder + "a..b.trv", 0},
        {folder + "a\\b.trv", 0},
        {folder + "x.txt", 0},
        {folder + ".trv", 0},
        {folder, 0},
        {"ok.trv", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(manager.CreateMasterStruct(c.path), c.result);
    }
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::CreateMasterStruct Path Is Not In The DataBase Folder! FilePath:" + folder +
                           "../x.trv"));
    // Entries are kept under one spelling of their path.
    std::vector<std::string> paths;
    for (const auto& entry : manager.GetCache().GetAllMasterStructs())
        paths.push_back(entry.EntityFilePath);
    // Listed by path, not by creation: "Upper.TRV" comes first because capital letters sort before
    // small ones in byte order. The doubled slash and the "." are gone from the stored path.
    EXPECT_EQ(paths, (std::vector<std::string>{folder + "Upper.TRV", folder + "ok.trv"}));
}

TEST_F(DataBaseMgrTest, ChildrenAndCountsOfALinkedDocumentFollowItsEdits)
{
    const std::string path = LinkedDocument();
    DataBaseMasterStructRecord entry = Entry(path);
    ASSERT_EQ(entry.ChildList.size(), 1u);
    EXPECT_EQ(entry.ChildList.at(50).ChildName, "Top");
    // A new child starts with zero counts, so the sums below come from the added entities alone.
    EXPECT_EQ(entry.ChildList.at(50).Statistics, STRUCT_DATA_BASE_STATISTICS_INFO{});

    // Types 1 to 9 each raise their count in the child and the entry and list a shape item.
    for (int32_t type = 1; type <= 9; ++type)
        manager.AddEntityStatistics(7, 50, Entity(type, 100 + type).get());
    // From types 1 to 9: one point, two lines (line and polygon line), one rectangle, one region,
    // and four circles (ellipse, circle, torus, arc).
    const STRUCT_DATA_BASE_STATISTICS_INFO drawn{1, 2, 1, 1, 4, 0, 0};
    entry = Entry(path);
    EXPECT_EQ(entry.Statistics, drawn);
    EXPECT_EQ(entry.ChildList.at(50).Statistics, drawn);
    ASSERT_EQ(entry.ChildList.at(50).ChildItemList.size(), 9u);
    // Handles are 100 + type, so 107 is the circle. Shapes are listed without a name.
    const DataBaseChildItemRecord circle{DATA_BASE_STRUCT_SHAPE, 107, ""};
    EXPECT_EQ(entry.ChildList.at(50).ChildItemList.at(107), circle);

    // A torus arc, a cell or a record typed as an instance that is none is refused live;
    // nothing changes.
    for (int32_t type : {10, 13})
        manager.AddEntityStatistics(7, 50, Entity(type, 200 + type).get());
    // Its type number says instance but the object is a plain entity. A cast that relied on the
    // number would read members that are not there.
    STRUCT_ENTITY notAnInstance;
    notAnInstance.EntityType = ENTITY_INSTANCE;
    notAnInstance.Handle = 211;
    manager.AddEntityStatistics(7, 50, &notAnInstance);
    for (int32_t type : {10, 13})
        manager.AddEntityStatistics(7, 50, Entity(type, 200 + type).get());
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::AddEntityStatistics Failed! EntityOperationObjectID:7, CellHandle:50"));
    EXPECT_EQ(Entry(path).Statistics, drawn);
    EXPECT_EQ(Entry(path).ChildList.at(50).ChildItemList.size(), 9u);

    // Removing lowers the counts, also for an entity whose item is not listed; 0 stays 0.
    manager.DeleteEntityStatistics(7, 50, Entity(7, 107).get());
    // This point is not listed, yet it lowers the point count from 1 to 0. The next call finds the
    // count at 0, where it stays instead of wrapping to 65535, and still removes item 101.
    manager.DeleteEntityStatistics(7, 50, Entity(1, 999).get());
    manager.DeleteEntityStatistics(7, 50, Entity(1, 101).get());
    entry = Entry(path);
    const STRUCT_DATA_BASE_STATISTICS_INFO removed{0, 2, 1, 1, 3, 0, 0};
    EXPECT_EQ(entry.Statistics, removed);
    EXPECT_EQ(entry.ChildList.at(50).Statistics, removed);
    EXPECT_EQ(entry.ChildList.at(50).ChildItemList.count(107), 0u);
    // Nine items less 107 and 101; the unlisted 999 took none away.
    EXPECT_EQ(entry.ChildList.at(50).ChildItemList.size(), 7u);

    // Cells: a second child with a known handle fails; rename; delete keeps the entry's totals.
    STRUCT_CELL again;
    // The handle identifies a child, so a second cell with handle 50 is refused even though its
    // name differs.
    again.Handle = 50;
    EXPECT_FALSE(manager.CreateChildStruct(7, &again));
    EXPECT_FALSE(manager.CreateChildStruct(7, nullptr));
    EXPECT_TRUE(env.LogHas("CDataBaseCache::CreateChildStruct apCell == nullptr! EntityOperationObjectID:7"));
    EXPECT_TRUE(manager.RenameChildStruct(7, 50, "Renamed"));
    EXPECT_EQ(Entry(path).ChildList.at(50).ChildName, "Renamed");
    EXPECT_FALSE(manager.RenameChildStruct(7, 51, "x"));
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::RenameChildStruct Failed! EntityOperationObjectID:7, CellHandle:51, NewChildName:x"));
    EXPECT_TRUE(manager.DeleteChildStruct(7, 50));
    EXPECT_TRUE(Entry(path).ChildList.empty());
    EXPECT_EQ(Entry(path).Statistics, removed);
    EXPECT_FALSE(manager.DeleteChildStruct(7, 50));
    EXPECT_TRUE(env.LogHas("CDataBaseCache::DeleteChildStruct ChildStruct Is Not Exist! FilePath:" + path +
                           ", CellHandle:50"));
    // The document is still linked but the cell is gone, so this fails at the child and is logged,
    // unlike a call for an unlinked document.
    manager.AddEntityStatistics(7, 50, Entity(1, 1).get());
    EXPECT_TRUE(env.LogHas("CDataBaseCache::AddEntityStatistics ChildStruct Is Not Exist!"));

    // Every successful change reported its entry; failures reported nothing.
    EXPECT_EQ(listener->items.size(), 1u + 1u + 9u + 3u + 1u + 1u);
    // A removed child is reported with the entry as it is afterwards, while deleting a whole entry
    // reports it as it was before.
    EXPECT_EQ(listener->items.back().ChildList.size(), 0u);
}

TEST_F(DataBaseMgrTest, ReferencesDrawnIntoALinkedCellAreListedAndCountedByKind)
{
    const std::string path = LinkedDocument();
    struct Case {
        std::string cell;
        int32_t rows, columns;
        uint32_t handle;
        DataBaseChildItemRecord item;
        STRUCT_DATA_BASE_STATISTICS_INFO counts;  // after this reference
    };
    // One row and one column make a single reference (SREF), anything larger an array (AREF), even
    // 1 by 4. The item's name is the cell's name and the kind, with rows before columns for an
    // array.
    const Case cases[] = {
        {"B", 1, 1, 301, {DATA_BASE_STRUCT_SREF, 301, "BSREF"}, {0, 0, 0, 0, 0, 1, 0}},
        {"C", 2, 3, 302, {DATA_BASE_STRUCT_AREF, 302, "CAREF(2*3)"}, {0, 0, 0, 0, 0, 1, 1}},
        {"B", 1, 4, 303, {DATA_BASE_STRUCT_AREF, 303, "BAREF(1*4)"}, {0, 0, 0, 0, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        // Taken before each call, to show that one added reference gives exactly one event.
        const size_t events = listener->items.size();
        manager.AddEntityStatistics(7, 50, Reference(c.cell, c.rows, c.columns, c.handle).get());
        ASSERT_EQ(listener->items.size(), events + 1) << c.item.ChildItemName;
        const DataBaseChildStructRecord& child = listener->items.back().ChildList.at(50);
        EXPECT_EQ(child.ChildItemList.at(c.handle), c.item);
        EXPECT_EQ(child.Statistics, c.counts) << c.item.ChildItemName;
        EXPECT_EQ(listener->items.back().Statistics, c.counts) << c.item.ChildItemName;
    }

    // Taken out, each is uncounted under the kind it was listed as, even when its rows and
    // columns changed since; its item goes.
    manager.DeleteEntityStatistics(7, 50, Reference("B", 3, 3, 301).get());
    manager.DeleteEntityStatistics(7, 50, Reference("C", 1, 1, 302).get());
    DataBaseMasterStructRecord entry = Entry(path);
    // 301 was listed as a single reference and 302 as an array, so SRef goes from 1 to 0 and ARef
    // from 2 to 1. Going by their present size would have lowered the wrong counts.
    EXPECT_EQ(entry.Statistics, (STRUCT_DATA_BASE_STATISTICS_INFO{0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(entry.ChildList.at(50).Statistics, entry.Statistics);
    ASSERT_EQ(entry.ChildList.at(50).ChildItemList.size(), 1u);
    EXPECT_EQ(entry.ChildList.at(50).ChildItemList.count(303), 1u);
    // One not listed goes out of the count of its present kind.
    manager.DeleteEntityStatistics(7, 50, Reference("B", 2, 2, 999).get());
    // With no listed kind to go by, 2 by 2 makes it an array, which takes ARef from 1 to 0.
    EXPECT_EQ(Entry(path).Statistics, STRUCT_DATA_BASE_STATISTICS_INFO{});
}

TEST_F(DataBaseMgrTest, DocumentsWithoutALinkNeverReachTheDatabase)
{
    const std::string path = LinkedDocument();
    // The whole log is compared, because adding or deleting counts for an unlinked document must
    // stay silent: neither a line nor an event.
    const std::string logBefore = env.LogText();
    const size_t eventsBefore = listener->events.size();
    manager.AddEntityStatistics(8, 50, Entity(1, 1).get());
    manager.DeleteEntityStatistics(8, 50, Entity(1, 1).get());
    EXPECT_EQ(env.LogText(), logBefore);
    EXPECT_EQ(listener->events.size(), eventsBefore);

    // Changing cells is stricter than counting: without a link it fails and is logged.
    EXPECT_FALSE(manager.DeleteChildStruct(8, 50));
    EXPECT_TRUE(env.LogHas("CDataBaseCache::DeleteChildStruct MasterStruct Is Not Exist! EntityOperationObjectID:8"));

    // The first link stays; a link to a deleted entry fails at the second look-up.
    manager.GetCache().SetMasterStructInfo(7, EntryPath("other"));
    // Linking document 7 a second time changed nothing.
    EXPECT_EQ(manager.GetCache().GetMasterStructName(7), path);
    ASSERT_EQ(manager.DeleteMasterStruct(path), 1);
    // Deleting the entry leaves the link in place. The link holds only a path, so the next count
    // change finds document 7 linked and then fails to find its entry.
    EXPECT_TRUE(manager.GetCache().HasMasterStruct(7));
    manager.AddEntityStatistics(7, 50, Entity(1, 1).get());
    EXPECT_TRUE(env.LogHas("CDataBaseCache::AddEntityStatistics MasterStruct Is Not Exist! FilePath:" + path));
    // With the link removed the document counts as unlinked again and has an empty name.
    manager.GetCache().RemoveMasterStruct(7);
    EXPECT_FALSE(manager.GetCache().HasMasterStruct(7));
    EXPECT_EQ(manager.GetCache().GetMasterStructName(7), "");
}

// The editor's array copies and pastes in a library document, on a real document: each
// reaches the database as one change, and afterwards the entry lists exactly what an import of
// the document's cells would list.
TEST_F(DataBaseMgrTest, ArrayCopiesAndPastesOfALibraryDocumentAreListedAsAnImportWouldBe)
{
    // The editor reports through this process-wide sink. The empty deleter makes the pointer
    // non-owning, since the manager belongs to the fixture, and the sink is taken away again below
    // while the manager still lives.
    SetEntityStatisticsSink(std::shared_ptr<IEntityStatisticsSink>(&manager, [](IEntityStatisticsSink*) {}));
    CEntityDataMgr data;
    CLayerTable layers;
    CWorkAreaInfo workAreas;
    CCoordinateTrans trans;
    // The display carries document number 7, the same as the link set below; that number is how
    // the editor's changes find the entry.
    CEntityDisplay display(7, &trans, &workAreas, &layers, &data);
    CSelection selection;
    uint32_t top = 0, pad = 0;
    std::string name;
    ASSERT_TRUE(data.CreateCell(top, name));
    ASSERT_TRUE(data.CreateCell(pad, name));
    // Sets the cell that the copies and pastes go into.
    display.SetCellHandle(top);
    const std::string path = EntryPath("lib");
    ASSERT_EQ(manager.CreateMasterStruct(path), 1);
    manager.GetCache().SetMasterStructInfo(7, path);
    // The cells existed before the link, so the database has to be told of each before anything
    // can be counted in it.
    data.ForEachCell([&](const STRUCT_CELL& cell) { EXPECT_TRUE(manager.CreateChildStruct(7, &cell)); });
    // Drawn: a rectangle and a reference to pad, each counted as the drawing commands do.
    auto draw = [&](std::unique_ptr<STRUCT_ENTITY> entity) {
        entity->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        const uint32_t handle = entity->Handle;
        // The document takes ownership of the entity in the next call, so a copy is made first for
        // counting.
        auto counted = CloneEntity(entity.get());
        EXPECT_TRUE(data.AddEntityToCell(top, std::move(entity)));
        AddEntityStatistics(7, top, *counted);
        return handle;
    };
    const uint32_t rectangle =
        draw(std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1000, 1000), 1));
    // Rows and columns keep their defaults, and the reference counts as a single one. The name
    // holds pad's name here, because pad was created last.
    auto reference = std::make_unique<STRUCT_INSTANCE>();
    reference->CellHandle = pad;
    reference->InstanceName = name;
    const uint32_t referenceHandle = draw(std::move(reference));

    struct Step {
        const char* what;
        std::function<void()> run;
    };
    // The steps build on each other: the grouped paste makes no copy of its own and works with
    // what the paste before it left. Their order therefore belongs to the expected counts.
    const Step steps[] = {
        {"array copy",
         [&] {
             selection.AddToSelection(rectangle);
             MatrixCopyParam param;
             // 3 by 4 gives 12 places, one of them taken by the original, so 11 rectangles are
             // added.
             param.RowCount = 3, param.ColumnCount = 4, param.RowSpace = 2.0, param.ColumnSpace = 2.0;
             std::string error;
             EXPECT_TRUE(selection.MatrixCopy(&data, &display, param, error));
             // Clears the selection, so the next step copies just the two entities it adds.
             selection.ResetHandleList();
         }},
        {"paste",
         [&] {
             selection.AddToSelection(rectangle);
             selection.AddToSelection(referenceHandle);
             CopyBoardAcrossCell::GetInstance()->Copy(&selection, &data, &display);
             selection.PasteSelection(&data, &display);
         }},
        {"grouped paste", [&] { selection.PasteAndGroup(&data, &display); }},
    };
    for (const Step& step : steps) {
        const size_t before = listener->items.size();
        step.run();
        // One event for a whole step, however many entities it added; the array copy alone adds
        // 11.
        EXPECT_EQ(listener->items.size(), before + 1) << step.what;
    }
    // Ends the editor's reports to this manager before the comparison.
    SetEntityStatisticsSink(nullptr);

    // The oracle: the same cells imported into a library of their own.
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    // Copies are imported, so the document keeps its own cells.
    data.ForEachCell([&](const STRUCT_CELL& cell) { cells.push_back(std::make_unique<STRUCT_CELL>(cell)); });
    ASSERT_EQ(cells.size(), 3u);  // top, pad and the group of the grouped paste
    CDataBaseMgr imported;
    // A separate manager has its own cache, so importing the stem "lib" does not collide with the
    // entry already in the first one.
    ASSERT_TRUE(imported.GenerateStatisticsInfo(EntryPath("lib"), cells));
    const DataBaseMasterStructRecord expected = imported.GetCache().GetAllMasterStructs().at(0);
    const DataBaseMasterStructRecord edited = Entry(path);
    EXPECT_EQ(edited.Statistics, expected.Statistics);
    // Rectangles: 1 drawn, 11 from the array, 1 pasted and 1 in the group, 14 in all. Single
    // references: 1 drawn, 1 pasted, 1 in the group and 1 to the group itself.
    EXPECT_EQ(edited.Statistics, (STRUCT_DATA_BASE_STATISTICS_INFO{0, 0, 1 + 11 + 1 + 1, 0, 0, 1 + 1 + 1 + 1, 0}));
    ASSERT_EQ(edited.ChildList.size(), expected.ChildList.size());
    // The number of children was compared above, so finding each expected handle also rules out
    // extra ones.
    for (const auto& [handle, child] : expected.ChildList) {
        ASSERT_EQ(edited.ChildList.count(handle), 1u) << child.ChildName;
        const DataBaseChildStructRecord& listed = edited.ChildList.at(handle);
        EXPECT_EQ(listed.ChildName, child.ChildName);
        EXPECT_EQ(listed.Statistics, child.Statistics) << child.ChildName;
        EXPECT_EQ(listed.ChildItemList, child.ChildItemList) << child.ChildName;
    }
}

TEST_F(DataBaseMgrTest, ListAndGroupCountsLeaveOutWhatDoesNotCountOrChangeNothing)
{
    const std::string path = LinkedDocument();
    const size_t events = listener->items.size();
    auto point = Entity(1, 101), arc = Entity(10, 102), circle = Entity(7, 103);
    // A torus arc is not counted live. With nothing else in the list the call fails and reports
    // nothing.
    manager.AddEntityListStatistics(7, 50, {arc.get()});
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::AddEntityListStatistics Failed! EntityOperationObjectID:7, CellHandle:50"));
    EXPECT_EQ(listener->items.size(), events);
    // Here the arc is left out, and the point and the circle are counted together in one event.
    manager.AddEntityListStatistics(7, 50, {point.get(), arc.get(), circle.get()});
    ASSERT_EQ(listener->items.size(), events + 1);
    const STRUCT_DATA_BASE_STATISTICS_INFO counted{1, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(Entry(path).Statistics, counted);
    EXPECT_EQ(Entry(path).ChildList.at(50).ChildItemList.size(), 2u);

    // A group whose cell is listed already, or with a reference that is none to it, changes
    // nothing.
    STRUCT_CELL group;
    // Handle 50 is already a child of the entry, so a group under it would clash.
    group.Handle = 50;
    group.EntityList.push_back(Entity(3, 104));
    const auto reference = Reference("G", 1, 1, 105);
    reference->CellHandle = 60;
    manager.AddGroupStatistics(7, 50, *reference, group);
    // Now the handle is free, but the next call passes a rectangle where the reference to the
    // group belongs.
    group.Handle = 60;
    manager.AddGroupStatistics(7, 50, *Entity(3, 106), group);
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::AddGroupStatistics Failed! EntityOperationObjectID:7, CellHandle:50, "
                           "GroupCellHandle:50"));
    // A refused group is refused as a whole: neither its rectangle nor its reference has been
    // counted.
    EXPECT_EQ(Entry(path).Statistics, counted);
    EXPECT_EQ(Entry(path).ChildList.size(), 1u);
    EXPECT_EQ(listener->items.size(), events + 1);
    // Reference 105 points to cell 60, as it must. It is counted in cell 50, and the group becomes
    // a new child with its own rectangle, all in one event.
    manager.AddGroupStatistics(7, 50, *reference, group);
    EXPECT_EQ(listener->items.size(), events + 2);
    EXPECT_EQ(Entry(path).Statistics, (STRUCT_DATA_BASE_STATISTICS_INFO{1, 0, 1, 0, 1, 1, 0}));
    EXPECT_EQ(Entry(path).ChildList.at(60).ChildItemList.size(), 1u);
}

TEST_F(DataBaseMgrTest, ImportBuildsTheWholeEntryAndASecondImportOfTheStemFails)
{
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    cells.push_back(std::make_unique<STRUCT_CELL>());
    cells[0]->Handle = 1;
    cells[0]->CellName = "Top";
    // Handles run from 11 to 20, so the torus arc, type 10, has handle 20.
    for (int32_t type = 1; type <= 10; ++type)
        cells[0]->EntityList.push_back(Entity(type, 10 + type));
    cells[0]->EntityList.push_back(Reference("A", 3, 4, 30));
    cells[0]->EntityList.push_back(Reference("B", 1, 1, 31));
    cells[0]->EntityList.push_back(Reference("B", 2, 1, 32));
    cells[0]->EntityList.push_back(Entity(13, 33));
    cells.push_back(std::make_unique<STRUCT_CELL>());
    cells[1]->Handle = 2;
    cells[1]->CellName = "A";
    cells[1]->EntityList.push_back(Entity(7, 40));

    ASSERT_TRUE(manager.GenerateStatisticsInfo((env.dir() / "in" / "chip.gds").string(), cells));
    // An import reports one general update, not an item event for each cell.
    EXPECT_EQ(listener->events, (std::vector<std::string>{"update"}));
    const std::string path = EntryPath("chip");
    const DataBaseMasterStructRecord entry = Entry(path);
    EXPECT_EQ(entry.MasterName, "chip");
    // The entry's totals are the sums over its cells: 5 circles in Top and 1 in A make 6.
    EXPECT_EQ(entry.Statistics, (STRUCT_DATA_BASE_STATISTICS_INFO{1, 2, 1, 1, 6, 1, 2}));
    const auto& top = entry.ChildList.at(1);
    EXPECT_EQ(top.ChildName, "Top");
    // Top's five circles are the ellipse, circle, torus and arc, and also the torus arc, which an
    // import counts though live editing refuses it. The arrays are 3 by 4 and 2 by 1. The nested
    // cell is listed as other and raises no count.
    EXPECT_EQ(top.Statistics, (STRUCT_DATA_BASE_STATISTICS_INFO{1, 2, 1, 1, 5, 1, 2}));
    EXPECT_EQ(top.ChildItemList.at(30), (DataBaseChildItemRecord{DATA_BASE_STRUCT_AREF, 30, "AAREF(3*4)"}));
    EXPECT_EQ(top.ChildItemList.at(31), (DataBaseChildItemRecord{DATA_BASE_STRUCT_SREF, 31, "BSREF"}));
    EXPECT_EQ(top.ChildItemList.at(32), (DataBaseChildItemRecord{DATA_BASE_STRUCT_AREF, 32, "BAREF(2*1)"}));
    EXPECT_EQ(top.ChildItemList.at(20), (DataBaseChildItemRecord{DATA_BASE_STRUCT_SHAPE, 20, ""}));  // torus arc
    EXPECT_EQ(top.ChildItemList.at(33), (DataBaseChildItemRecord{DATA_BASE_STRUCT_OTHER, 33, ""}));
    EXPECT_EQ(entry.ChildList.at(2).Statistics.CircleCount, 1);

    // The same stem from another folder and format fails and changes nothing.
    std::vector<STRUCT_CELL*> other = {cells[1].get()};
    // The entry's path is built from the source's stem alone, so chip.cif in another folder meets
    // the entry of chip.gds. The cells differ, so an overwrite would show in the comparison below.
    EXPECT_FALSE(manager.GenerateStatisticsInfo((env.dir() / "else" / "chip.cif").string(), other));
    EXPECT_TRUE(env.LogHas("CDataBaseCache::AddMasterStructInfo MasterStruct Is Exist! FilePath:" + path));
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::GenerateStatisticsInfo AddMasterStructInfo Failed!"));
    EXPECT_EQ(Entry(path), entry);
    EXPECT_EQ(listener->events.size(), 1u);
}

TEST_F(DataBaseMgrTest, IndexPersistsAcrossRunsAndAnUnreadableIndexIsNeverOverwritten)
{
    const fs::path index = env.dir() / "DataBase" / "DataBaseInfo.json";
    ASSERT_TRUE(manager.Init());
    // UnInit writes the index even when there is nothing to list.
    manager.UnInit();
    EXPECT_EQ(travine::test::ReadFile(index), R"({"MasterList":[]})");

    ASSERT_EQ(manager.CreateMasterStruct(EntryPath("kept")), 1);
    manager.UnInit();
    CDataBaseMgr next;
    ASSERT_TRUE(next.Init());
    ASSERT_EQ(next.GetCache().GetAllMasterStructs().size(), 1u);
    EXPECT_EQ(next.GetCache().GetAllMasterStructs()[0].EntityFilePath, EntryPath("kept"));

    // Counts stored at the limits stay there.
    DataBaseMasterStructRecord full = next.GetCache().GetAllMasterStructs()[0];
    // 65535 is the top of a 16-bit count; one more would wrap to 0 if the count did not stop
    // there.
    full.Statistics.PointCount = 65535;
    full.ChildList[50].CellHandle = 50;
    full.ChildList[50].Statistics.PointCount = 65535;
    // Written past the manager, so it has to run Init again to take in the new counts.
    ASSERT_TRUE(CDataBaseFile().WriteDataBaseFile({full}));
    ASSERT_TRUE(next.Init());
    next.GetCache().SetMasterStructInfo(3, full.EntityFilePath);
    next.AddEntityStatistics(3, 50, Entity(1, 1).get());
    EXPECT_EQ(next.GetCache().GetAllMasterStructs()[0].Statistics.PointCount, 65535);
    EXPECT_EQ(next.GetCache().GetAllMasterStructs()[0].ChildList.at(50).Statistics.PointCount, 65535);

    // A corrupt index fails Init and is left as it was by UnInit.
    const std::string corrupt = R"({"MasterList":[{"MasterName":"x"}]})";
    // Valid JSON, but the entry has no EntityFilePath, so the reader rejects the index.
    std::ofstream(index, std::ios::binary) << corrupt;
    CDataBaseMgr broken;
    EXPECT_FALSE(broken.Init());
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::Init ReadDataBaseFile Failed!"));
    EXPECT_TRUE(broken.GetCache().GetAllMasterStructs().empty());
    // After the failed Init the cache is empty. Saving it now would replace a file that could
    // still be repaired by hand.
    broken.UnInit();
    EXPECT_EQ(travine::test::ReadFile(index), corrupt);
}

TEST_F(DataBaseMgrTest, ListenerMayCallBackIntoTheDatabaseFromItsEvent)
{
    size_t seen = 0;
    listener->onEvent = [&] {
        // Runs inside the manager's own call, so it would deadlock if the manager reported while
        // holding a non-recursive lock on its cache.
        seen = manager.GetCache().GetAllMasterStructs().size();
        manager.GetCache().SetMasterStructInfo(9, EntryPath("a"));
        // Only the first event creates the cell. The nested change raises a second event, and
        // creating handle 1 again from there would fail.
        if (listener->events.size() == 1) {
            STRUCT_CELL cell;
            cell.Handle = 1;
            EXPECT_TRUE(manager.CreateChildStruct(9, &cell));  // a nested change and event
        }
    };
    ASSERT_EQ(manager.CreateMasterStruct(EntryPath("a")), 1);
    EXPECT_EQ(seen, 1u);
    // One event for the entry and one for the cell created within it.
    EXPECT_EQ(listener->events.size(), 2u);
    EXPECT_EQ(Entry(EntryPath("a")).ChildList.size(), 1u);

    // A listener that removes itself from its own call is not called again.
    listener->onEvent = [&] { manager.SetUIEventReceiver(nullptr); };
    std::weak_ptr<RecordingListener> weak = listener;
    // The manager now holds the last reference. When the callback clears the receiver, the manager
    // must still keep the listener alive until the call has returned; only then may it expire.
    listener.reset();
    ASSERT_EQ(manager.CreateMasterStruct(EntryPath("b")), 1);
    EXPECT_TRUE(weak.expired());
    // Changes go through without a listener too.
    EXPECT_EQ(manager.CreateMasterStruct(EntryPath("c")), 1);
}

// The process-wide manager is the editor's statistics sink; imports on one thread and the
// editor's calls on another (run under ThreadSanitizer too).
TEST_F(DataBaseMgrTest, EditorStatisticsReachTheProcessWideManagerWhileImportsRun)
{
    // This manager outlives the test, so the entries and the link made here are removed at the
    // end.
    CDataBaseMgr* global = CDataBaseMgr::GetInstance();
    const std::string path = EntryPath("shared");
    ASSERT_EQ(global->CreateMasterStruct(path), 1);
    global->GetCache().SetMasterStructInfo(77, path);
    STRUCT_CELL cell;
    cell.Handle = 5;
    ASSERT_TRUE(global->CreateChildStruct(77, &cell));
    auto recorder = std::make_shared<RecordingListener>();
    std::atomic<int> events{0};
    recorder->onEvent = [&] { ++events; };
    global->SetUIEventReceiver(recorder);

    std::vector<std::unique_ptr<STRUCT_CELL>> imported;
    imported.push_back(std::make_unique<STRUCT_CELL>());
    imported[0]->EntityList.push_back(Entity(3, 1));
    std::thread importer([&] {
        // Each import has its own stem; a repeated one would be refused and raise no event.
        for (int i = 0; i < 200; ++i)
            global->GenerateStatisticsInfo("/in/import" + std::to_string(i) + ".gds", imported);
    });
    const STRUCT_POINT2D point;
    for (int i = 0; i < 200; ++i) {
        AddEntityStatistics(77, 5, point);
        // Each delete follows an add in the same round, so none meets a count of 0 and the final
        // number does not depend on how the threads interleave.
        if (i % 2)
            DeleteEntityStatistics(77, 5, point);
    }
    importer.join();
    global->SetUIEventReceiver(nullptr);

    // 200 imports, 200 adds and 100 deletes, each with one event.
    EXPECT_EQ(events.load(), 200 + 200 + 100);
    DataBaseMasterStructRecord entry;
    for (auto& e : global->GetCache().GetAllMasterStructs()) {
        // The other entries come from the imports; they are deleted so that the shared manager
        // ends up empty.
        if (e.EntityFilePath == path)
            entry = e;
        else
            global->DeleteMasterStruct(e.EntityFilePath);
    }
    // 200 adds less 100 deletes. The point has the same handle each time, and each add counts all
    // the same.
    EXPECT_EQ(entry.Statistics.PointCount, 100);
    global->GetCache().RemoveMasterStruct(77);
    global->DeleteMasterStruct(path);
    EXPECT_TRUE(global->GetCache().GetAllMasterStructs().empty());
}

// The index is saved after every change, not only at shut-down: a process killed with SIGKILL
// after an import, a delete, a rename and a count change leaves an index that lists all of them.
TEST_F(DataBaseMgrTest, AKilledProcessLeavesAnIndexOfEverythingItReported)
{
    const fs::path index = env.dir() / "DataBase" / "DataBaseInfo.json";
    // The child writes one byte here when its changes are done, so the parent does not have to
    // guess how long they take.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        CDataBaseMgr killed;
        // Results are gathered in a flag because test failures recorded in the child process would
        // not reach the parent.
        bool ok = killed.Init();
        STRUCT_CELL cell;
        cell.Handle = 50;
        cell.CellName = "Top";
        cell.EntityList.push_back(Entity(5, 51));
        const std::vector<STRUCT_CELL*> cells{&cell};
        ok = ok && killed.GenerateStatisticsInfo((env.dir() / "chip.gds").string(), cells);
        // An entry created and deleted again must not turn up in the saved index.
        ok = ok && killed.CreateMasterStruct(EntryPath("gone")) == 1 && killed.DeleteMasterStruct(EntryPath("gone")) == 1;
        ok = ok && killed.RenameMasterStruct(EntryPath("chip"), "renamed") == 1;
        killed.GetCache().SetMasterStructInfo(7, EntryPath("chip"));
        killed.AddEntityStatistics(7, 50, Entity(3, 52).get());  // saved within a second
        // Sent before the count change need have reached the file. The child then waits without
        // running a destructor or UnInit, so what is in the file cannot come from a shut-down.
        const char byte = ok ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // The count reaches the file without a shut-down (the saver's own time is under a second).
    const bool counted = travine::test::WaitUntilTrue(
        [&] { return travine::test::ReadFile(index).find("\"RectangleCount\":1") != std::string::npos; });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked after the child has been killed and reaped, so a failed step does not leave it
    // waiting.
    ASSERT_EQ(byte, 1);
    EXPECT_TRUE(counted) << travine::test::ReadFile(index);
    // The fixture's manager has read nothing so far, so all it lists comes from the file the
    // killed process left.
    ASSERT_TRUE(manager.Init());
    const auto entries = manager.GetCache().GetAllMasterStructs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].EntityFilePath, EntryPath("chip"));
    EXPECT_EQ(entries[0].MasterName, "renamed");
    // The region comes from the import, the rectangle below from the count change that is saved
    // later.
    EXPECT_EQ(entries[0].Statistics.PolygonRegionCount, 1);
    EXPECT_EQ(entries[0].Statistics.RectangleCount, 1);
}

// A save that fails is said once, with its reason, and tried again with the next change.
TEST_F(DataBaseMgrTest, AFailedIndexSaveIsToldOnceWithItsReason)
{
    const fs::path index = env.dir() / "DataBase" / "DataBaseInfo.json";
    ASSERT_TRUE(manager.Init());
    fs::create_directories(index);  // a folder where the index file goes
    // The change itself succeeds although the index cannot be saved.
    EXPECT_EQ(manager.CreateMasterStruct(EntryPath("a")), 1);
    EXPECT_EQ(manager.CreateMasterStruct(EntryPath("b")), 1);
    // Two saves failed but one message was sent. The text says that a folder of the same name
    // already exists.
    EXPECT_EQ(listener->saveFailures, std::vector<std::string>{"同名文件夹已存在"});
    EXPECT_TRUE(env.LogHas("CDataBaseMgr::SaveIndex Failed!"));
    // With the way clear, the next change saves the index again.
    fs::remove(index);
    EXPECT_EQ(manager.RenameMasterStruct(EntryPath("a"), "first"), 1);
    EXPECT_NE(travine::test::ReadFile(index).find("first"), std::string::npos);
    fs::remove(index);
    fs::create_directories(index);
    EXPECT_EQ(manager.DeleteMasterStruct(EntryPath("b")), 1);
    // The save that worked in between ended the silence, so a new failure is reported again.
    EXPECT_EQ(listener->saveFailures.size(), 2u);
    fs::remove(index);
}
