// The data-file worker on a temporary program folder (DataBase/, Dest/Bmp): every kind and
// extension reaching its handler and answering once, documents filled and saved, imports into
// the design database and into a cell, the registry, ordering, and UnInit.

#include "FilesTestHelpers.h"
#include "RecordingDataFileListener.h"
#include "support/TestSupport.h"
#include "support/FullDisk.h"
#include "support/WaitUntil.h"

#include "editor/EntityOperationMgr.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"
#include "entity/EntityLimits.h"
#include "files/BmpImage.h"
#include "files/ConversionUtils.h"
#include "files/DataBaseMgr.h"
#include "files/DataFileMgr.h"
#include "files/EdfFormat.h"
#include "files/TRVDataFile.h"
#include "foundation/FileHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

using filestest::Bmp;
using filestest::PutFile;
using filestest::RecordingListener;

class DataFileMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(env.dir() / "DataBase");
        fs::create_directories(env.dir() / "Dest" / "Bmp");
        ASSERT_TRUE(mgr->Init());
        mgr->SetListener(listener);
    }
    void TearDown() override
    {
        mgr->UnInit();
        for (uint32_t id : documents)
            docs->DestroyEntityOperationObject(id);
    }

    uint32_t NewDocument()
    {
        const uint32_t id = docs->CreateEntityOperationObject();
        documents.push_back(id);
        return id;
    }
    std::shared_ptr<CEntityOperation> Doc(uint32_t id) { return docs->GetEntityOperationObject(id); }

    // Registers and posts a task (as the facades do).
    void Post(uint16_t kind, const std::string& path, uint32_t doc = 0, uint32_t cell = 0, bool dataBase = false)
    {
        DataFileTask task;
        task.TaskType = kind;
        task.EntityOperationObjectID = doc;
        task.CellHandle = cell;
        task.FilePath = path;
        task.IsDataBase = dataBase;
        if (!(kind == DATA_FILE_TASK_WRITE && dataBase)) {
            EXPECT_TRUE(mgr->AddDataFile(path));
        }
        mgr->PostTask(task);
    }

    // A project file of two cells ("Top" with a rectangle, "Sub") with one work area.
    std::string WriteProject(const std::string& name, uint32_t& topHandle)
    {
        std::vector<STRUCT_CELL> cells(2);
        cells[0].CellName = "Top";
        cells[0].Handle = topHandle = CEntityHandleCounter::GetInstance()->NextHandle();
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(10, 20), 3);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        cells[0].EntityList.push_back(std::move(rect));
        cells[1].CellName = "Sub";
        cells[1].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        WorkAreaMap areas;
        areas[1] = {true, -5, -5, 5, 5};
        const std::string path = (env.dir() / name).string();
        CTRVDataFile project;
        EXPECT_TRUE(project.SaveTRVFile(path, cells, areas, BuildDefaultLayerList()));
        return path;
    }

    std::string WriteGds(const std::string& name)
    {
        CBmpImage image;
        const std::string bmp = (env.dir() / (name + ".src.bmp")).string();
        PutFile(bmp, Bmp({"#.", ".#"}));
        EXPECT_EQ(ReadBmpFile(bmp, image, 0), 0);
        const std::string path = (env.dir() / name).string();
        EXPECT_TRUE(image.WriteGDS(path, "G", 0, 2, 2, 2, 1, 0));
        return path;
    }

    // Imports the picture into the cell (layer, dose and size as given, at (u, 50) um) and
    // returns the listener's line for it.
    std::string ImportBitmap(uint32_t doc, uint32_t cell, const std::string& path, double u, double width,
                             int layer, double dose)
    {
        DataFileTask t;
        t.TaskType = DATA_FILE_TASK_IMPORT;
        t.EntityOperationObjectID = doc;
        t.CellHandle = cell;
        t.FilePath = path;
        t.uPos = u;
        t.vPos = 50;
        t.width = width;
        t.height = 3;
        t.dose = dose;
        t.layer = layer;
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(listener->mutex);
            before = listener->events.size();
        }
        EXPECT_TRUE(mgr->AddDataFile(path));
        mgr->PostTask(t);
        const auto events = listener->WaitFor(before + 1);
        return events.size() > before ? events.back() : std::string();
    }

    std::string WriteCif(const std::string& name)
    {
        const std::string path = (env.dir() / name).string();
        PutFile(path, "DS 1 2 40;\n9 TOPC;\nL L1;\nB 100 100 50 50;\nDF;\nE\n");
        return path;
    }

    filestest::FilesEnvironment env;
    CDataFileMgr* mgr = CDataFileMgr::GetInstance();
    CEntityOperationMgr* docs = CEntityOperationMgr::GetInstance();
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::vector<uint32_t> documents;
};

}  // namespace

TEST_F(DataFileMgrTest, ReadsFillDocumentsAndAnswerOnce)
{
    uint32_t top = 0;
    const std::string trv = WriteProject("proj.trv", top);
    const std::string upper = (env.dir() / "PROJ2.TRV").string();
    fs::copy_file(trv, upper);
    const std::string gds = WriteGds("pic.gds");
    const std::string cif = WriteCif("lay.cif");
    const uint32_t a = NewDocument(), b = NewDocument(), c = NewDocument(), d = NewDocument(), e = NewDocument();

    Post(DATA_FILE_TASK_READ, trv, a, top, true);   // a design-database entry, opened at its cell
    Post(DATA_FILE_TASK_READ, upper, b, 999999);    // .TRV is a project file; unknown cell: empty name
    Post(DATA_FILE_TASK_READ, gds, c);
    Post(DATA_FILE_TASK_READ, cif, d);
    Post(DATA_FILE_TASK_READ, (env.dir() / "x.gdsii").string(), e);
    const auto events = listener->WaitFor(5);
    const std::vector<std::string> expected = {
        "LoadTRV " + std::to_string(a) + " " + std::to_string(top) + " [Top] 1",
        "LoadTRV " + std::to_string(b) + " 999999 [] 1",
        "LoadGDS " + std::to_string(c) + " 1",
        "LoadCif " + std::to_string(d) + " 1",
        "LoadTRV " + std::to_string(e) + " 0 [] 0",
    };
    EXPECT_EQ(events, expected);
    for (const std::string& p : {trv, upper, gds, cif})
        EXPECT_FALSE(mgr->IsFileOpen(p)) << p;
    EXPECT_TRUE(env.LogHas("CDataFileMgr::TaskFunc(Read) Unknown File! FilePath:"));

    // The project's cells, work areas and layers, each cell's undo history at its loaded state.
    auto doc = Doc(a);
    std::vector<STRUCT_CELL> cells;
    doc->GetEntityDataMgr()->GetAllCellCopy(cells);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0].CellName, "Top");
    EXPECT_EQ(cells[0].EntityList.size(), 1u);
    EXPECT_EQ(cells[0].UndoList.size(), 1u);
    EXPECT_FALSE(doc->GetEntityDataMgr()->IsCellCanUndo(top));
    EXPECT_EQ(doc->GetWorkAreaInfo()->GetAllWorkAreaParam().size(), 1u);
    EXPECT_EQ(doc->GetLayerTable()->GetAllLayer().size(), BuildDefaultLayerList().size());
    EXPECT_TRUE(CDataBaseMgr::GetInstance()->GetCache().HasMasterStruct(a));
    EXPECT_FALSE(CDataBaseMgr::GetInstance()->GetCache().HasMasterStruct(b));
    CDataBaseMgr::GetInstance()->GetCache().RemoveMasterStruct(a);

    std::vector<STRUCT_CELL> gdsCells, cifCells;
    Doc(c)->GetEntityDataMgr()->GetAllCellCopy(gdsCells);
    Doc(d)->GetEntityDataMgr()->GetAllCellCopy(cifCells);
    ASSERT_EQ(gdsCells.size(), 1u);
    EXPECT_EQ(gdsCells[0].EntityList.size(), 2u);  // two diagonal pixels: two rectangles
    ASSERT_FALSE(cifCells.empty());
}

// References find their cell by handle: a project file that holds a cell handle twice is
// refused, and the document keeps what it had and is told why. One that holds a name twice (older
// versions saved such files from imports) opens with the later cell renamed and says so; saving
// it gives a project that opens again without a word.
TEST_F(DataFileMgrTest, ProjectWithACellHandleTwiceIsRefusedAndANameTwiceIsRenamed)
{
    uint32_t top = 0;
    const std::string original = WriteProject("twice.trv", top);
    std::string text;
    {
        std::ifstream in(original, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto damaged = [&](const std::string& from, const std::string& to) {
        std::string copy = text;
        const size_t at = copy.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        copy.replace(at, from.size(), to);
        const std::string path = (env.dir() / "damaged.trv").string();
        PutFile(path, copy);
        return path;
    };
    const uint32_t doc = NewDocument();
    uint32_t kept = 0;
    std::string keptName;
    ASSERT_TRUE(Doc(doc)->GetEntityDataMgr()->CreateCell(kept, keptName));
    Post(DATA_FILE_TASK_READ,
         damaged(R"("Handle":)" + std::to_string(top + 2), R"("Handle":)" + std::to_string(top)), doc, top);
    std::vector<std::string> expected = {"LoadTRV " + std::to_string(doc) + " " + std::to_string(top) + " [] 0"};
    EXPECT_EQ(listener->WaitFor(1), expected);
    EXPECT_TRUE(env.LogHas("CCellRead::ReadAllCell Duplicate CellHandle! CellHandle:" + std::to_string(top)));
    EXPECT_EQ(mgr->TakeFailure(doc), "单元句柄重复：" + std::to_string(top));
    std::vector<std::pair<std::string, uint32_t>> info;
    Doc(doc)->GetEntityDataMgr()->GetAllCellInfo(info);
    EXPECT_EQ(info, (std::vector<std::pair<std::string, uint32_t>>{{keptName, kept}}));

    const uint32_t renamed = NewDocument();
    const std::string path = damaged(R"("CellName":"Sub")", R"("CellName":"Top")");
    Post(DATA_FILE_TASK_READ, path, renamed, top);
    expected.push_back("LoadTRV " + std::to_string(renamed) + " " + std::to_string(top) + " [Top] 1");
    EXPECT_EQ(listener->WaitFor(2), expected);
    EXPECT_EQ(mgr->TakeLoadWarnings(renamed), std::vector<std::string>{"单元重名，已改名：Top → Top_2"});
    info.clear();
    Doc(renamed)->GetEntityDataMgr()->GetAllCellInfo(info);
    EXPECT_EQ(info, (std::vector<std::pair<std::string, uint32_t>>{{"Top", top}, {"Top_2", top + 2}}));
    Post(DATA_FILE_TASK_WRITE, path, renamed);
    expected.push_back("SaveTRV " + std::to_string(renamed) + " 1");
    EXPECT_EQ(listener->WaitFor(3), expected);
    const uint32_t again = NewDocument();
    Post(DATA_FILE_TASK_READ, path, again, top);
    expected.push_back("LoadTRV " + std::to_string(again) + " " + std::to_string(top) + " [Top] 1");
    EXPECT_EQ(listener->WaitFor(4), expected);
    EXPECT_TRUE(mgr->TakeLoadWarnings(again).empty());
}

// A document that holds a name twice (however it came to) is not saved as a project that would
// not open: the save fails, says why, and the old file stays.
TEST_F(DataFileMgrTest, ADocumentWithANameTwiceIsNotSaved)
{
    uint32_t top = 0;
    const std::string path = WriteProject("kept.trv", top);
    const std::string before = travine::test::ReadFile(path);
    const uint32_t doc = NewDocument();
    Post(DATA_FILE_TASK_READ, path, doc, top);
    listener->WaitFor(1);
    ASSERT_TRUE(Doc(doc)->GetEntityDataMgr()->EditCell(top + 2, [](STRUCT_CELL& cell) { cell.CellName = "Top"; }));
    Post(DATA_FILE_TASK_WRITE, path, doc);
    EXPECT_EQ(listener->WaitFor(2).back(), "SaveTRV " + std::to_string(doc) + " 0");
    EXPECT_EQ(mgr->TakeSaveFailure(doc), "单元名重复：Top");
    EXPECT_TRUE(env.LogHas("CTRVDataFile::SaveTRVFile Cells Cannot Be Saved!"));
    EXPECT_EQ(travine::test::ReadFile(path), before);
}

// One changed byte ("EntityList" -> "EntityLisT") used to empty a cell without a word, and the
// next save wrote the project without its shapes: the cell is read empty, and the user is told.
TEST_F(DataFileMgrTest, ProjectWithACellMissingItsShapeListOpensAndSaysSo)
{
    uint32_t top = 0;
    const std::string original = WriteProject("lost.trv", top);
    std::ifstream in(original, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("\"EntityList\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 12, "\"EntityLisT\"");
    const std::string path = (env.dir() / "damaged.trv").string();
    PutFile(path, text);
    const uint32_t doc = NewDocument();
    Post(DATA_FILE_TASK_READ, path, doc, top);
    EXPECT_EQ(listener->WaitFor(1),
              std::vector<std::string>{"LoadTRV " + std::to_string(doc) + " " + std::to_string(top) + " [Top] 1"});
    EXPECT_TRUE(Doc(doc)->GetEntityDataMgr()->GetCellByHandle(top)->EntityList.empty());
    EXPECT_TRUE(env.LogHas("CCellRead::ReadSingleCell Not Find 'EntityList'! CellHandle:" + std::to_string(top) +
                           ", CellName:Top"));
    EXPECT_EQ(mgr->TakeLoadWarnings(doc), std::vector<std::string>{"1个单元缺少图形列表，已按空单元读入：Top"});
    EXPECT_TRUE(mgr->TakeLoadWarnings(doc).empty());  // said once

    // A whole file has nothing to say.
    const uint32_t whole = NewDocument();
    Post(DATA_FILE_TASK_READ, original, whole, top);
    listener->WaitFor(2);
    EXPECT_TRUE(mgr->TakeLoadWarnings(whole).empty());
}

// Projects written before such shapes were refused still open: a polygon of two points is left
// out and counted, a cell whose reference places its shapes beyond the layout is named.
TEST_F(DataFileMgrTest, OlderProjectsWithShortOrFarShapesOpenWithWarnings)
{
    std::vector<STRUCT_CELL> cells(2);
    cells[0].CellName = "Top";
    cells[0].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    cells[1].CellName = "Leaf";
    cells[1].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    auto add = [](STRUCT_CELL& cell, std::unique_ptr<STRUCT_ENTITY> e) {
        e->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        cell.EntityList.push_back(std::move(e));
    };
    add(cells[1], std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1e4, 1e4), 1));
    add(cells[1], std::make_unique<STRUCT_POLYGON_REGION>(std::vector<STRUCT_POINT2D>{{0, 0}, {5, 5}}, 1));
    auto far = std::make_unique<STRUCT_INSTANCE>();
    far->CellHandle = cells[1].Handle;
    far->InstanceName = "Leaf";
    far->Scale = 1e6;
    add(cells[0], std::move(far));
    const std::string path = (env.dir() / "old.trv").string();
    ASSERT_TRUE(CTRVDataFile().SaveTRVFile(path, cells, {}, BuildDefaultLayerList()));
    const uint32_t doc = NewDocument();
    Post(DATA_FILE_TASK_READ, path, doc, cells[0].Handle);
    EXPECT_EQ(listener->WaitFor(1), std::vector<std::string>{"LoadTRV " + std::to_string(doc) + " " +
                                                             std::to_string(cells[0].Handle) + " [Top] 1"});
    EXPECT_EQ(mgr->TakeLoadWarnings(doc),
              (std::vector<std::string>{"单元 Top 的图形超出版图范围", "1 个少于3个点的图形未读入"}));
    EXPECT_EQ(Doc(doc)->GetEntityDataMgr()->GetCellByHandle(cells[1].Handle)->EntityList.size(), 1u);
    EXPECT_TRUE(env.LogHas("CCellRead::ReadInfo Too Few Points!"));
}

TEST_F(DataFileMgrTest, MissingDocumentsAndUnknownKinds)
{
    uint32_t top = 0;
    const std::string trv = WriteProject("gone.trv", top);
    const uint32_t gone = NewDocument();
    docs->DestroyEntityOperationObject(gone);
    const std::string save = (env.dir() / "save.trv").string();
    const std::string edf = (env.dir() / "x.edf").string();
    Post(DATA_FILE_TASK_READ, trv, gone, top);                  // read still answers with the file's result
    Post(DATA_FILE_TASK_WRITE, save, gone);                     // save of a missing document: false
    Post(DATA_FILE_TASK_WRITE, (env.dir() / "a.cif").string(), gone);
    Post(DATA_FILE_TASK_EDF2CIF, (env.dir() / "a.txt").string());
    Post(DATA_FILE_TASK_IMPORT, (env.dir() / "a.png").string());
    Post(DATA_FILE_TASK_IMPORT, (env.dir() / "b.png").string(), 7, 8);
    DataFileTask list;
    list.TaskType = DATA_FILE_TASK_EDF2GDS;
    list.FilePaths = {edf, (env.dir() / "b.txt").string()};
    for (const auto& p : list.FilePaths)
        ASSERT_TRUE(mgr->AddDataFile(p));
    mgr->PostTask(list);
    Post(99, (env.dir() / "odd.trv").string());
    Post(DATA_FILE_TASK_EDF2CIF, edf + "2");  // a marker: every task before it has ended
    const auto events = listener->WaitFor(8);
    const std::string g = std::to_string(gone);
    const std::vector<std::string> expected = {
        "LoadTRV " + g + " " + std::to_string(top) + " [Top] 1",
        "SaveTRV " + g + " 0",
        "SaveTRV " + g + " 0",
        "EDF2CIF 0",
        "ImportResult 0",
        "BMP 7 8 0",
        "EDF2GDS 0",
        "EDF2CIF 0",
    };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(env.LogHas("CDataFileMgr::ReadTRVFile Not Find EntityOperation! EntityOperationID:" + g));
    EXPECT_TRUE(env.LogHas("CDataFileMgr::TaskFunc Unknown TaskType! TaskType:99"));
    EXPECT_FALSE(fs::exists(save));
    for (const std::string& p : {trv, save, edf, (env.dir() / "odd.trv").string()})
        EXPECT_FALSE(mgr->IsFileOpen(p)) << p;
}

TEST_F(DataFileMgrTest, SavesAndDataBaseClose)
{
    uint32_t top = 0;
    const std::string source = WriteProject("src.trv", top);
    const uint32_t doc = NewDocument(), empty = NewDocument(), closing = NewDocument(), outside = NewDocument();
    const std::string entry = (env.dir() / "DataBase" / "entry.trv").string();
    fs::copy_file(source, entry);
    Post(DATA_FILE_TASK_READ, source, doc);
    Post(DATA_FILE_TASK_READ, entry, closing, 0, true);
    const std::string source2 = (env.dir() / "src2.trv").string();
    fs::copy_file(source, source2);
    Post(DATA_FILE_TASK_READ, source2, outside);
    listener->WaitFor(3);

    const std::string saved = (env.dir() / "saved.trv").string();
    const std::string none = (env.dir() / "none.trv").string();
    const std::string away = (env.dir() / "away.trv").string();
    Doc(closing)->SetSavePending(true);
    Doc(outside)->SetSavePending(true);
    CDataBaseMgr::GetInstance()->GetCache().RemoveMasterStruct(closing);
    Post(DATA_FILE_TASK_WRITE, saved, doc);
    Post(DATA_FILE_TASK_WRITE, none, empty);               // no cells: false, no file
    Post(DATA_FILE_TASK_WRITE, entry, closing, 0, true);   // saved, then destroyed unanswered
    Post(DATA_FILE_TASK_WRITE, away, outside, 0, true);    // outside DataBase: kept, linked, false
    Post(DATA_FILE_TASK_EDF2CIF, (env.dir() / "marker.txt").string());
    const auto events = listener->WaitFor(7);
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[3], "SaveTRV " + std::to_string(doc) + " 1");
    EXPECT_EQ(events[4], "SaveTRV " + std::to_string(empty) + " 0");
    EXPECT_EQ(events[5], "SaveTRV " + std::to_string(outside) + " 0");
    EXPECT_EQ(events[6], "EDF2CIF 0");
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(none));
    EXPECT_FALSE(fs::exists(away));
    EXPECT_EQ(Doc(closing), nullptr);
    ASSERT_NE(Doc(outside), nullptr);
    EXPECT_FALSE(Doc(outside)->IsSavePending());
    EXPECT_TRUE(CDataBaseMgr::GetInstance()->GetCache().HasMasterStruct(outside));
    CDataBaseMgr::GetInstance()->GetCache().RemoveMasterStruct(outside);

    // What was saved reads back.
    CTRVDataFile back;
    std::string name;
    ASSERT_TRUE(back.OpenTRVFile(saved, top, name));
    EXPECT_EQ(name, "Top");
    EXPECT_EQ(back.GetCellList().size(), 2u);
}

// A shape added to one cell while the save writes the copy is neither in the file nor lost to
// undo: each history restarts at the state written, the changed cell keeps its change on top
// (one undo gives the file's content) and the document stays modified.
TEST_F(DataFileMgrTest, SaveRestartsEachHistoryAtTheStateWritten)
{
    uint32_t top = 0;
    const std::string source = WriteProject("hist.trv", top);
    const uint32_t doc = NewDocument();
    Post(DATA_FILE_TASK_READ, source, doc);
    listener->WaitFor(1);
    CEntityDataMgr* data = Doc(doc)->GetEntityDataMgr();
    uint32_t sub = 0;
    {
        std::vector<std::pair<std::string, uint32_t>> info;
        data->GetAllCellInfo(info);
        ASSERT_EQ(info.size(), 2u);
        sub = info[1].second;
    }
    // Top is edited before the save (in the file), Sub during it (not in the file).
    auto shape = [] {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(4, 4), 1);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        return rect;
    };
    ASSERT_TRUE(data->AddEntityToCell(top, shape()));
    ASSERT_TRUE(data->SaveCellInfo(top));
    CDataFileMgr::SetWriteHookForTesting([&] {
        EXPECT_TRUE(data->AddEntityToCell(sub, shape()));
        EXPECT_TRUE(data->SaveCellInfo(sub));
    });
    const std::string saved = (env.dir() / "hist_saved.trv").string();
    Post(DATA_FILE_TASK_WRITE, saved, doc);
    const auto events = listener->WaitFor(2);
    CDataFileMgr::SetWriteHookForTesting({});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "SaveTRV " + std::to_string(doc) + " 1");

    EXPECT_FALSE(data->IsCellCanUndo(top));
    EXPECT_EQ(data->GetCellByHandle(top)->EntityList.size(), 2u);
    ASSERT_TRUE(data->IsCellCanUndo(sub));
    EXPECT_TRUE(data->IsModified());
    ASSERT_EQ(data->CellUndo(sub), 1);
    EXPECT_TRUE(data->GetCellByHandle(sub)->EntityList.empty());
    EXPECT_FALSE(data->IsCellCanUndo(sub));
    ASSERT_EQ(data->CellRedo(sub), 1);
    EXPECT_EQ(data->GetCellByHandle(sub)->EntityList.size(), 1u);

    CTRVDataFile back;
    std::string name;
    ASSERT_TRUE(back.OpenTRVFile(saved, top, name));
    ASSERT_EQ(back.GetCellList().size(), 2u);
    EXPECT_EQ(back.GetCellList()[0]->EntityList.size(), 2u);
    EXPECT_TRUE(back.GetCellList()[1]->EntityList.empty());
}

TEST_F(DataFileMgrTest, ImportsIntoTheDataBaseAndExports)
{
    uint32_t top = 0;
    const std::string trv = WriteProject("imp_trv.trv", top);
    const std::string gds = WriteGds("imp_gds.gds");
    const std::string cif = WriteCif("imp_cif.cif");
    const fs::path sub = env.dir() / "again";
    fs::create_directories(sub);
    const std::string twice = (sub / "imp_trv.trv").string();
    fs::copy_file(trv, twice);
    Post(DATA_FILE_TASK_IMPORT, trv);
    Post(DATA_FILE_TASK_IMPORT, gds);
    Post(DATA_FILE_TASK_IMPORT, cif);
    Post(DATA_FILE_TASK_IMPORT, twice);  // same stem: the copy exists already

    using filestest::BuildEdf, filestest::BuildTx, filestest::Record;
    const std::string records = Record(EDF_DOSE_FLAG, {100}) + Record(EDF_RECTANGLE_FLAG, {0, 0, 3, 5}) +
                                Record(EDF_TX_END_FLAG, {});
    const std::string edfBytes = BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, records)});
    const fs::path withComma = env.dir() / "a, b";
    PutFile(withComma / "one.edf", edfBytes);
    PutFile(withComma / "two.edf", edfBytes);
    PutFile(env.dir() / "three.edf", edfBytes);
    Post(DATA_FILE_TASK_EDF2CIF, (withComma / "one.edf").string());
    DataFileTask list;
    list.TaskType = DATA_FILE_TASK_EDF2GDS;
    list.FilePaths = {(withComma / "two.edf").string(), (env.dir() / "three.edf").string()};
    for (const auto& p : list.FilePaths)
        ASSERT_TRUE(mgr->AddDataFile(p));
    mgr->PostTask(list);
    const auto events = listener->WaitFor(6);
    const std::vector<std::string> expected = {"ImportResult 1", "ImportResult 1", "ImportResult 1",
                                               "ImportResult 0", "EDF2CIF 1",      "EDF2GDS 1"};
    EXPECT_EQ(events, expected);
    for (const char* stem : {"imp_trv", "imp_gds", "imp_cif"}) {
        const std::string copy = (env.dir() / "DataBase" / (std::string(stem) + ".trv")).string();
        EXPECT_TRUE(fs::exists(copy)) << stem;
        bool found = false;
        for (const auto& e : CDataBaseMgr::GetInstance()->GetCache().GetAllMasterStructs())
            found = found || e.EntityFilePath == copy;
        EXPECT_TRUE(found) << stem;
    }
    EXPECT_TRUE(fs::exists(withComma / "one.cif"));
    EXPECT_TRUE(fs::exists(withComma / "two.gds"));
    for (const auto& p : {trv, gds, cif, twice, list.FilePaths[0], list.FilePaths[1]})
        EXPECT_FALSE(mgr->IsFileOpen(p)) << p;
}

// An import whose design-database index cannot be saved has not happened: it fails naming the
// index and its reason, and neither the entry nor the project copy is kept, so the library
// after a restart is the one shown now. The first import goes through, the later ones find a
// folder where the index goes.
TEST_F(DataFileMgrTest, AnImportWhoseIndexCannotBeSavedFailsAndKeepsNothing)
{
    struct IndexListener : ITravineDataBaseUIEvent {
        void DataBaseUIUpdateEvent() override {}
        void DataBaseItemUpdateEvent(const DataBaseMasterStructRecord&) override {}
        void DataBaseIndexSaveFailed(const std::string& reason) override { told.push_back(reason); }
        std::vector<std::string> told;
    };
    CDataBaseMgr* library = CDataBaseMgr::GetInstance();
    ASSERT_TRUE(library->Init());
    const auto told = std::make_shared<IndexListener>();
    library->SetUIEventReceiver(told);
    const fs::path index = env.dir() / "DataBase" / "DataBaseInfo.json";
    Post(DATA_FILE_TASK_IMPORT, WriteCif("kept.cif"));
    ASSERT_EQ(listener->WaitFor(1), std::vector<std::string>{"ImportResult 1"});
    EXPECT_EQ(mgr->TakeImportFailure(), "");
    const std::string before = travine::test::ReadFile(index);
    fs::rename(index, env.dir() / "index.saved");
    fs::create_directories(index);

    uint32_t top = 0;
    const std::vector<std::string> sources = {WriteCif("lost.cif"), WriteGds("lost_gds.gds"), WriteProject("lost_trv.trv", top)};
    std::vector<std::string> failures;
    for (size_t i = 0; i < sources.size(); ++i) {
        Post(DATA_FILE_TASK_IMPORT, sources[i]);
        EXPECT_EQ(listener->WaitFor(i + 2).back(), "ImportResult 0") << sources[i];
        failures.push_back(mgr->TakeImportFailure());
    }
    EXPECT_EQ(failures, std::vector<std::string>(3, "设计库索引保存失败：同名文件夹已存在"));
    EXPECT_TRUE(told->told.empty());  // the import's own box says it
    std::vector<std::string> entries;
    for (const auto& e : library->GetCache().GetAllMasterStructs())
        entries.push_back(fs::path(e.EntityFilePath).filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"kept.trv"});
    for (const char* copy : {"lost.trv", "lost_gds.trv", "lost_trv.trv"})
        EXPECT_FALSE(fs::exists(env.dir() / "DataBase" / copy)) << copy;
    EXPECT_TRUE(fs::exists(env.dir() / "DataBase" / "kept.trv"));

    // Once the index can be saved again, the same import goes through.
    fs::remove(index);
    fs::rename(env.dir() / "index.saved", index);
    EXPECT_EQ(travine::test::ReadFile(index), before);
    Post(DATA_FILE_TASK_IMPORT, sources[0]);
    EXPECT_EQ(listener->WaitFor(5).back(), "ImportResult 1");
    EXPECT_NE(travine::test::ReadFile(index).find("lost.trv"), std::string::npos);
    library->SetUIEventReceiver(nullptr);
    library->UnInit();
}

TEST_F(DataFileMgrTest, BitmapIntoCell)
{
    const uint32_t id = NewDocument();
    CEntityDataMgr* data = Doc(id)->GetEntityDataMgr();
    uint32_t cell = 0;
    std::string name;
    ASSERT_TRUE(data->CreateCell(cell, name));
    ASSERT_TRUE(data->RenameCell(cell, "../up/Odd name"));
    auto existing = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1, 1), 2);
    existing->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    ASSERT_TRUE(data->AddEntityToCell(cell, std::move(existing)));
    const uint32_t highest = CEntityHandleCounter::GetInstance()->GetHandle();

    const std::string bmp = (env.dir() / "pic.bmp").string();
    PutFile(bmp, Bmp({"##..#", "#...#", "...##"}));
    auto task = [&](int layer, double width) { return ImportBitmap(id, cell, bmp, 100, width, layer, 2.5); };
    const std::string prefix = "BMP " + std::to_string(id) + " " + std::to_string(cell);
    EXPECT_EQ(task(9, 5), prefix + " 1");
    EXPECT_FALSE(mgr->IsFileOpen(bmp));
    std::vector<STRUCT_CELL> cells;
    data->GetAllCellCopy(cells);
    ASSERT_EQ(cells.size(), 1u);
    ASSERT_EQ(cells[0].EntityList.size(), 3u);  // the old rectangle and two merged shapes
    std::set<uint32_t> handles;
    for (size_t i = 1; i < cells[0].EntityList.size(); ++i) {
        const auto& e = cells[0].EntityList[i];
        EXPECT_EQ(e->LayerID, 9);
        EXPECT_DOUBLE_EQ(e->Dose, 2.5);
        EXPECT_GT(e->Handle, highest);
        handles.insert(e->Handle);
        auto* region = dynamic_cast<STRUCT_POLYGON_REGION*>(e.get());
        ASSERT_NE(region, nullptr);
        for (const auto& p : region->PointArray) {
            EXPECT_GE(p.X, 100000 - 1e-6);
            EXPECT_LE(p.X, 105000 + 1e-6);
            EXPECT_GE(p.Y, 47000 - 1e-6);
            EXPECT_LE(p.Y, 50000 + 1e-6);
        }
    }
    EXPECT_EQ(handles.size(), 2u);
    // The temporary file stayed inside Dest/Bmp and is gone.
    EXPECT_TRUE(fs::is_empty(env.dir() / "Dest" / "Bmp"));
    EXPECT_FALSE(fs::exists(env.dir() / "up"));

    // Refused parameters and a missing cell change nothing.
    EXPECT_EQ(task(64, 5), prefix + " 0");
    EXPECT_EQ(task(1, 0), prefix + " 0");
    EXPECT_EQ(task(1, std::nan("")), prefix + " 0");
    data->DeleteCell(cell);
    EXPECT_EQ(task(1, 5), prefix + " 0");
}

TEST_F(DataFileMgrTest, RegistryOrderingAndUnInit)
{
    const std::string a = (env.dir() / "a.txt").string();
    EXPECT_TRUE(mgr->AddDataFile(a));
    EXPECT_FALSE(mgr->AddDataFile(a));
    EXPECT_TRUE(env.LogHas("CDataFileMgr::AddDataFile File Is Exists! FilePath:" + a));
    EXPECT_FALSE(mgr->DeleteDataFile(std::vector<std::string>{a, a + "x"}));
    EXPECT_FALSE(mgr->IsFileOpen(a));
    EXPECT_TRUE(env.LogHas("CDataFileMgr::DeleteDataFile File Is Not Exists! FilePath:" + a + "x"));

    // Tasks posted while a task runs follow it in posting order.
    listener->onEvent = [&] {
        Post(DATA_FILE_TASK_EDF2CIF, (env.dir() / "2.txt").string());
        Post(DATA_FILE_TASK_IMPORT, (env.dir() / "3.txt").string());
        Post(DATA_FILE_TASK_EDF2GDS + 0, (env.dir() / "4.txt").string());
    };
    Post(DATA_FILE_TASK_READ, a);
    const auto events = listener->WaitFor(4);
    const std::vector<std::string> ordered = {"LoadTRV 0 0 [] 0", "EDF2CIF 0", "ImportResult 0", "EDF2GDS 0"};
    EXPECT_EQ(events, ordered);
    EXPECT_TRUE(mgr->AddDataFile(a));  // released: it can be added again
    ASSERT_TRUE(mgr->DeleteDataFile(a));

    // UnInit while a task runs: the queued save still runs, everything else is dropped.
    uint32_t top = 0;
    const std::string source = WriteProject("u.trv", top);
    const uint32_t doc = NewDocument();
    Post(DATA_FILE_TASK_READ, source, doc);
    listener->WaitFor(5);
    std::mutex gate;
    std::condition_variable gateCv;
    bool release = false;
    bool entered = false;
    listener->onEvent = [&] {
        std::unique_lock<std::mutex> lock(gate);
        entered = true;
        gateCv.notify_all();
        // Bounded: a case that fails before it opens the gate must not hold the manager's
        // thread, which its shut-down joins, for good.
        gateCv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    };
    const std::string late = (env.dir() / "late.trv").string();
    Post(DATA_FILE_TASK_EDF2CIF, (env.dir() / "block.txt").string());  // its answer waits at the gate
    Post(DATA_FILE_TASK_READ, source, doc);
    Post(DATA_FILE_TASK_WRITE, late, doc);
    Post(DATA_FILE_TASK_IMPORT, (env.dir() / "dropped.txt").string());
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(gateCv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
    }
    std::thread stopper([&] { mgr->UnInit(); });
    EXPECT_TRUE(travine::test::WaitUntilTrue([&] { return mgr->IsStopping(); }))
        << "waited for UnInit on another thread to start stopping the manager";
    {
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    gateCv.notify_all();
    stopper.join();
    std::vector<std::string> after;
    {
        std::lock_guard<std::mutex> lock(listener->mutex);
        after.assign(listener->events.begin() + 5, listener->events.end());
    }
    const std::vector<std::string> expected = {"EDF2CIF 0", "SaveTRV " + std::to_string(doc) + " 1"};
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(fs::exists(late));
    EXPECT_FALSE(mgr->IsFileOpen(source));
    ASSERT_TRUE(mgr->Init());  // TearDown stops it again
}

// A picture is one edit of its cell: one undo takes the picture away and leaves what was drawn
// before, one redo brings it back. A picture that the cell itself, or a cell placing it, would
// carry beyond the layout is refused whole, nothing changed, with the reason the other edits
// give; so is a file that is no picture.
TEST_F(DataFileMgrTest, BitmapImportIsOneStepAndRefusedBeyondTheLayoutWithItsReason)
{
    const uint32_t id = NewDocument();
    CEntityDataMgr* data = Doc(id)->GetEntityDataMgr();
    uint32_t cell = 0, above = 0;
    std::string name;
    ASSERT_TRUE(data->CreateCell(cell, name));
    auto drawn = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 10), STRUCT_POINT2D(10, 0), 2);
    drawn->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    ASSERT_TRUE(data->AddEntityToCell(cell, std::move(drawn)));
    ASSERT_TRUE(data->SaveCellInfo(cell));
    const std::string bmp = (env.dir() / "pic.bmp").string();
    PutFile(bmp, Bmp({"##..#", "#...#", "...##"}));
    const std::string text = (env.dir() / "text.bmp").string();
    PutFile(text, "no picture at all");
    auto import = [&](const std::string& path, double u) { return ImportBitmap(id, cell, path, u, 5, 4, 1.0).ends_with(" 1"); };
    auto count = [&] { return data->CopyCellWithoutHistory(cell)->EntityList.size(); };

    ASSERT_TRUE(import(bmp, 100));
    EXPECT_EQ(count(), 3u);  // the rectangle and two merged shapes
    EXPECT_TRUE(data->IsModified());
    ASSERT_EQ(data->CellUndo(cell), 1);
    EXPECT_EQ(count(), 1u);
    ASSERT_EQ(data->CellRedo(cell), 1);
    EXPECT_EQ(count(), 3u);
    ASSERT_EQ(data->CellUndo(cell), 1);

    // Placed at scale 10^4, a picture 10^5 um out lands at 10^12 nm.
    ASSERT_TRUE(data->CreateCell(above, name));
    STRUCT_INSTANCE big;
    big.Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    big.CellHandle = cell;
    big.InstanceName = data->CopyCellWithoutHistory(cell)->CellName;
    big.Scale = 1e4;
    ASSERT_TRUE(data->CreateInstance(above, big, true));
    struct Case {
        const char* name;
        std::string path;
        double u;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"placed beyond by the cell above", bmp, 1e5, kBeyondLayoutMessage},
        {"beyond the layout itself", bmp, 3e6, kBeyondLayoutMessage},
        {"no picture", text, 100, "图片文件无法读取(须为24位BMP)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = data->GetCellByHandle(cell);
        EXPECT_FALSE(import(c.path, c.u));
        EXPECT_EQ(mgr->TakeFailure(id), c.reason);
        const auto after = data->GetCellByHandle(cell);
        EXPECT_EQ(after->EntityList.size(), 1u);
        EXPECT_EQ(after->UndoList, before->UndoList);
        EXPECT_EQ(after->RedoList, before->RedoList);
        EXPECT_TRUE(data->FindCellsBeyondLayout().empty());
    }
    // Within what the cell above carries it goes in, one step.
    ASSERT_TRUE(import(bmp, 100));
    EXPECT_EQ(count(), 3u);
    ASSERT_EQ(data->CellUndo(cell), 1);
    EXPECT_EQ(count(), 1u);
}

// A picture import that fails says why, as the box shows it after "导入图片失败：": the Dest/Bmp
// folder missing, the temporary GDSII file refused by the disk (a folder standing at its name),
// and a picture too large for the handles left. It used to say only "导入图片失败!". A refused
// picture leaves the handle counter where it was.
TEST_F(DataFileMgrTest, BitmapImportFailuresNameTheirReason)
{
    const uint32_t id = NewDocument();
    CEntityDataMgr* data = Doc(id)->GetEntityDataMgr();
    uint32_t cell = 0;
    std::string name;
    ASSERT_TRUE(data->CreateCell(cell, name));
    const std::string bmp = (env.dir() / "pic.bmp").string();
    PutFile(bmp, Bmp({"##..#", "#...#", "...##"}));
    const fs::path folder = env.dest() / "Bmp";
    auto import = [&] { return ImportBitmap(id, cell, bmp, 100, 5, 4, 1.0).ends_with(" 1"); };

    fs::remove_all(folder);
    EXPECT_FALSE(import());
    const std::string missing = mgr->TakeFailure(id);
    EXPECT_EQ(missing.rfind("临时文件夹不存在：", 0), 0u) << missing;
    EXPECT_NE(missing.find("Dest/Bmp"), std::string::npos) << missing;

    fs::create_directories(folder / ("temp_" + name + "_" + std::to_string(cell) + ".gds") / "inside");
    EXPECT_FALSE(import());
    const std::string refused = mgr->TakeFailure(id);
    EXPECT_EQ(refused.rfind("临时文件写入失败：", 0), 0u) << refused;
    fs::remove_all(folder);
    fs::create_directories(folder);

    {
        const uint32_t before = CEntityHandleCounter::GetInstance()->GetHandle();
        CEntityHandleCounter::GetInstance()->SetHandle(CEntityHandleCounter::kMaxHandle - 1);
        EXPECT_FALSE(import());
        EXPECT_EQ(mgr->TakeFailure(id), CEntityHandleCounter::kExhaustedText);
        EXPECT_EQ(CEntityHandleCounter::GetInstance()->GetHandle(), CEntityHandleCounter::kMaxHandle - 1);
        CEntityHandleCounter::GetInstance()->ReturnHandles(before + 1, CEntityHandleCounter::kMaxHandle - 1 - before);
    }
    // More shapes than one edit may make: refused, the handles given back.
    data->SetEntityLimit(1);
    const uint32_t counter = CEntityHandleCounter::GetInstance()->GetHandle();
    EXPECT_FALSE(import());
    EXPECT_EQ(mgr->TakeFailure(id), "图片生成 2 个图形，超过上限 1");
    EXPECT_EQ(CEntityHandleCounter::GetInstance()->GetHandle(), counter);
    data->SetEntityLimit(CEntityDataMgr::kDefaultEntityLimit);
    EXPECT_EQ(data->CopyCellWithoutHistory(cell)->EntityList.size(), 0u);
    EXPECT_TRUE(import());
    EXPECT_EQ(data->CopyCellWithoutHistory(cell)->EntityList.size(), 2u);
}

// On a full disk (a small tmpfs mounted on Dest/Bmp in a child process; CI runs as root) the
// import says so, naming the folder, and the cell stays as it was.
TEST(BitmapImportOnAFullDisk, SaysTheDiskIsFullAndChangesNothing)
{
    filestest::FilesEnvironment env;
    const fs::path folder = env.dest() / "Bmp";
    fs::create_directories(folder);
    fs::create_directories(env.dir() / "DataBase");
    const std::string bmp = (env.dir() / "pic.bmp").string();
    // A picture whose GDSII file needs more than a page: a chessboard of 64 x 64 pixels.
    std::vector<std::string> mask(64, std::string(64, '.'));
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c)
            mask[r][c] = (r + c) % 2 ? '#' : '.';
    PutFile(bmp, Bmp(mask));
    const fs::path answer = env.dir() / "answer.txt";
    const auto outcome = travine::test::RunOnFullTmpfs(folder, 0, [&] {
        CDataFileMgr* mgr = CDataFileMgr::GetInstance();
        auto listener = std::make_shared<RecordingListener>();
        if (!mgr->Init())
            return false;
        mgr->SetListener(listener);
        const uint32_t id = CEntityOperationMgr::GetInstance()->CreateEntityOperationObject();
        CEntityDataMgr* data = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id)->GetEntityDataMgr();
        uint32_t cell = 0;
        std::string name;
        if (!data->CreateCell(cell, name))
            return false;
        DataFileTask t;
        t.TaskType = DATA_FILE_TASK_IMPORT;
        t.EntityOperationObjectID = id;
        t.CellHandle = cell;
        t.FilePath = bmp;
        t.uPos = 100;
        t.vPos = 50;
        t.width = 64;
        t.height = 64;
        t.dose = 1.0;
        t.layer = 1;
        mgr->AddDataFile(bmp);
        mgr->PostTask(t);
        const auto events = listener->WaitFor(1);
        std::ofstream(answer) << (events.empty() ? std::string("no answer") : events.back()) << "\n"
                              << mgr->TakeFailure(id) << "\n"
                              << data->CopyCellWithoutHistory(cell)->EntityList.size() << "\n";
        mgr->UnInit();
        return true;
    });
    if (outcome.kind == travine::test::ChildOutcome::Refused)
        GTEST_SKIP() << "no tmpfs here: " << outcome.detail;
    ASSERT_EQ(outcome.kind, travine::test::ChildOutcome::Succeeded) << outcome.detail;
    std::ifstream in(answer);
    std::string event, failure, count;
    std::getline(in, event);
    std::getline(in, failure);
    std::getline(in, count);
    EXPECT_TRUE(event.ends_with(" 0")) << event;
    EXPECT_EQ(failure, TemporaryFolderFullReason(GetAppDirectory() + "Dest/Bmp"));
    EXPECT_EQ(count, "0");
}
