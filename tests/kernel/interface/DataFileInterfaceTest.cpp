// The data-file, design-database and settings facades on a temporary program folder, with the
// real data-file worker and a recording listener: files opened into documents, saved over an
// existing file, a design-library structure opened, edited and closed with its save, imports
// and EDF conversions (paths with commas, blanks and non-ASCII characters), the refusals that
// queue nothing, and every path released after its task.

#include "kernel/files/FilesTestHelpers.h"
#include "kernel/files/RecordingDataFileListener.h"

#include "editor/EntityOperationMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/LayerTable.h"
#include "files/BmpImage.h"
#include "files/DataBaseFile.h"
#include "files/EdfFormat.h"
#include "files/TRVDataFile.h"
#include "foundation/SystemConfig.h"
#include "interface/DataBaseInterface.h"
#include "interface/DataFileInterface.h"
#include "interface/EntityOperationInterface.h"
#include "interface/SystemConfigInterface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Travine;
namespace fs = std::filesystem;

namespace {

using filestest::Bmp;
using filestest::PutFile;
using filestest::RecordingListener;

// Builds the bytes of a small EDF file the worker can convert: a dose record, one rectangle and
// the end record, in a single block. Where the tests below let the worker take such a file, the
// answer is a result of 1.
std::string EdfBytes()
{
    using filestest::BuildEdf, filestest::BuildTx, filestest::Record;
    const std::string records =
        Record(EDF_DOSE_FLAG, {100}) + Record(EDF_RECTANGLE_FLAG, {0, 0, 3, 5}) + Record(EDF_TX_END_FLAG, {});
    return BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, records)});
}

// Runs the real worker between SetUp and TearDown, so an accepted call on files only queues a task
// and the outcome reaches listener later. WaitFor(n) counts events from the start of the test, not
// from the last wait, and hands back the whole list. Wait for the right number before looking at a
// document, a written file or a busy path.
class DataFileFacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folders are in place before Init starts the worker, so no task can run without them.
        fs::create_directories(env.dir() / "DataBase");
        fs::create_directories(env.dir() / "Dest" / "Bmp");
        ASSERT_TRUE(CDataFileMgr::GetInstance()->Init());
        files->SetTravineDataFileEvent(listener);
    }
    void TearDown() override
    {
        // The worker stops before the documents go, so that no task is still working on a document
        // while it is destroyed.
        CDataFileMgr::GetInstance()->UnInit();
        // The list may hold ids a test has already closed itself, as the library test does with
        // doc, so destroying an id whose document is gone has to be harmless here.
        for (uint32_t id : documents)
            CEntityOperationMgr::GetInstance()->DestroyEntityOperationObject(id);
    }

    // Creates a document through the facade and notes its id for TearDown. The managers are
    // process-wide, so a document made without this note would outlive its test.
    uint32_t NewDocument()
    {
        const uint32_t id = entities->CreateEntityOperationObject();
        documents.push_back(id);
        return id;
    }
    // Reaches past the facade to the document itself. The result is nullptr once the document is
    // destroyed; a caller that keeps the pointer also keeps the object alive, so the tests use it
    // within one expression.
    std::shared_ptr<CEntityOperation> Doc(uint32_t id)
    {
        return CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id);
    }
    std::vector<STRUCT_CELL_UI_INFO> Cells(uint32_t id)
    {
        std::vector<STRUCT_CELL_UI_INFO> cells;
        entities->GetAllCellInfo(id, cells);
        return cells;
    }
    // A path is marked when its task is accepted and freed when the task has ended. The path must
    // be given as the same string that was passed to the facade.
    bool Busy(const std::string& path) { return CDataFileMgr::GetInstance()->IsFileOpen(path); }

    // A project of two cells ("Top" with one rectangle, "Sub").
    std::string WriteProject(const fs::path& path, uint32_t& topHandle, const std::string& topName = "Top")
    {
        std::vector<STRUCT_CELL> cells(2);
        cells[0].CellName = topName;
        cells[0].Handle = topHandle = CEntityHandleCounter::GetInstance()->NextHandle();
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(10, 20), 3);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        cells[0].EntityList.push_back(std::move(rect));
        cells[1].CellName = "Sub";
        // Handles come from the process-wide counter, so the two cells and the rectangle never
        // share one, nor do two projects written in the same test.
        cells[1].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        // Callers pass folders that do not exist yet, such as the one with blanks and a comma, so
        // the parent is made before the save.
        fs::create_directories(path.parent_path());
        CTRVDataFile project;
        // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in
        // a function that returns a string.
        EXPECT_TRUE(project.SaveTRVFile(path.string(), cells, {}, BuildDefaultLayerList()));
        return path.string();
    }

    // A file the worker answers at once (unknown extension): every task before it has ended.
    void Marker(const std::string& name)
    {
        const fs::path path = env.dir() / name;
        PutFile(path, "x");
        // The call is accepted because the file exists and is free; the extension is judged later,
        // by the worker. The answer is "EDF2CIF 0", and since tasks are worked in the order they
        // were queued, that event marks the end of everything before it.
        ASSERT_TRUE(files->EDF2CIF(path.string()));
    }

    // Declared first, so it is built before the other members and destroyed after them.
    filestest::FilesEnvironment env;
    CTravineDataFileInterface* files = CTravineDataFileInterface::GetInstance();
    CTravineEntityOperationInterface* entities = CTravineEntityOperationInterface::GetInstance();
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::vector<uint32_t> documents;
};

// Queues one open per format into three documents. The events must come in the order of the calls;
// the project's event also carries the handle and name of the top cell, while the CIF and GDS
// events carry just the document and the result.
TEST_F(DataFileFacadeTest, OpensProjectCifAndGdsIntoDocuments)
{
    uint32_t top = 0;
    // Blanks, a comma and non-ASCII characters in the folder.
    const fs::path odd = env.dir() / "版图 a, b";
    const std::string trv = WriteProject(odd / "proj.trv", top);
    const std::string cif = (odd / "lay.cif").string();
    // The factor 2/40 scales the lengths: the box of 100 by 100 centred on (50, 50) runs from 0 to
    // 100, which becomes 0 to 5 CIF units, or 50 nm. The symbol is defined but not placed at top
    // level, and the document must still list a cell for it.
    PutFile(cif, "DS 1 2 40;\n9 TOPC;\nL L1;\nB 100 100 50 50;\nDF;\nE\n");
    CBmpImage image;
    const std::string bmp = (env.dir() / "src.bmp").string();
    PutFile(bmp, Bmp({"#.", ".#"}));
    // This function answers 0 for success, unlike the facade calls, which answer true.
    ASSERT_EQ(ReadBmpFile(bmp, image, 0), 0);
    const std::string gds = (odd / "pic.gds").string();
    // The GDS input is written from the bitmap just read, so the test needs no binary file of its
    // own.
    ASSERT_TRUE(image.WriteGDS(gds, "G", 0, 2, 2, 2, 1, 0));

    const uint32_t a = NewDocument(), b = NewDocument(), c = NewDocument();
    // The document is emptied before the read: an old cell disappears, its view stays filed.
    uint32_t old = 0;
    std::string oldName;
    ASSERT_TRUE(entities->CreateCell(a, old, oldName));
    ASSERT_TRUE(files->OpenTRVFile(a, trv));
    ASSERT_TRUE(files->OpenCIFFile(b, cif));
    ASSERT_TRUE(files->OpenGDSFile(c, gds));
    const auto events = listener->WaitFor(3);
    const std::vector<std::string> expected = {"LoadTRV " + std::to_string(a) + " " + std::to_string(top) + " [Top] 1",
                                               "LoadCif " + std::to_string(b) + " 1",
                                               "LoadGDS " + std::to_string(c) + " 1"};
    EXPECT_EQ(events, expected);
    const auto cells = Cells(a);
    ASSERT_EQ(cells.size(), 2u);
    // The document keeps the handles of the file: the cell read back has the very number
    // WriteProject drew, not a new one.
    EXPECT_EQ(cells[0], (STRUCT_CELL_UI_INFO{"Top", top}));
    EXPECT_NE(Doc(a)->GetCellView(old), nullptr);
    EXPECT_FALSE(Cells(b).empty());
    ASSERT_EQ(Cells(c).size(), 1u);
    // Checked directly after the last event, so the worker has to free a path before it reports
    // the result. With the two steps swapped this check would depend on timing.
    for (const std::string& path : {trv, cif, gds})
        EXPECT_FALSE(Busy(path)) << path;
}

// Writes each event down as the entry's name and its number of children, for example "lib 1", so
// that a test can compare the whole sequence. A full update would appear as "all" and break that
// comparison.
struct RecordingLibraryListener : ITravineDataBaseUIEvent {
    void DataBaseUIUpdateEvent() override { events.push_back("all"); }
    void DataBaseItemUpdateEvent(const DataBaseMasterStructRecord& entry) override
    {
        events.push_back(entry.MasterName + " " + std::to_string(entry.ChildList.size()));
    }
    std::vector<std::string> events;
};

}  // namespace

TEST_F(DataFileFacadeTest, SaveOverAnExistingFileKeepsItUntilTheNewOneIsComplete)
{
    uint32_t top = 0, oldTop = 0;
    const std::string source = WriteProject(env.dir() / "src.trv", top);
    // The file in the way holds a top cell called "Old", so opening it again tells which of the
    // two versions is on disk.
    const std::string target = WriteProject(env.dir() / "out put.trv", oldTop, "Old");
    const uint32_t doc = NewDocument(), empty = NewDocument();
    ASSERT_TRUE(files->OpenTRVFile(doc, source));
    listener->WaitFor(1);

    // A save that fails (no cells) leaves the old file as it was.
    ASSERT_TRUE(files->SaveTRVFile(empty, target));
    // The save of the empty document was accepted and queued; that it failed shows only in the
    // final 0 of its event.
    EXPECT_EQ(listener->WaitFor(2).back(), "SaveTRV " + std::to_string(empty) + " 0");
    std::string name;
    CTRVDataFile before;
    ASSERT_TRUE(before.OpenTRVFile(target, oldTop, name));
    EXPECT_EQ(name, "Old");

    ASSERT_TRUE(files->SaveTRVFile(doc, target));
    EXPECT_EQ(listener->WaitFor(3).back(), "SaveTRV " + std::to_string(doc) + " 1");
    CTRVDataFile after;
    ASSERT_TRUE(after.OpenTRVFile(target, top, name));
    EXPECT_EQ(name, "Top");
    EXPECT_FALSE(Busy(target));

    // Document id 0 is refused at once and logged twice, by the shared SaveDataFile step and by
    // SaveTRVFile itself. The path must not be left marked, or later saves to it would be refused.
    EXPECT_FALSE(files->SaveTRVFile(0, target));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::SaveDataFile EntityOperationObjectID == 0! FilePath:" + target));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::SaveTRVFile Failed! EntityOperationObjectID:0, FilePath:" +
                           target));
    EXPECT_FALSE(Busy(target));
}

// With the worker stopped the tasks stay queued and their paths busy, so every refusal can be
// seen; once it runs again exactly the accepted tasks are answered.
TEST_F(DataFileFacadeTest, BusyAndMissingFilesAreRefusedWithNothingQueued)
{
    CDataFileMgr::GetInstance()->UnInit();
    // Set again after the stop, so the tasks queued below report to this listener whatever the
    // stop did with the earlier registration.
    files->SetTravineDataFileEvent(listener);
    uint32_t top = 0;
    const std::string trv = WriteProject(env.dir() / "p.trv", top);
    const std::string saved = (env.dir() / "saved.trv").string();
    PutFile(saved, "old");
    const std::string edf = (env.dir() / "a.edf").string(), edf2 = (env.dir() / "b.edf").string(),
                      edf3 = (env.dir() / "c.edf").string();
    for (const auto& p : {edf, edf2, edf3})
        PutFile(p, EdfBytes());
    const std::string missing = (env.dir() / "missing.trv").string();
    const uint32_t a = NewDocument(), b = NewDocument();
    uint32_t keep = 0;
    std::string keepName;
    ASSERT_TRUE(entities->CreateCell(b, keep, keepName));
    const std::string ids = std::to_string(b);

    // These three accepted tasks hold trv, saved and edf until the worker runs again. The busy
    // refusals below all run into one of these paths.
    ASSERT_TRUE(files->OpenTRVFile(a, trv));
    // Document a is still empty at this moment. The save can succeed later only because the load
    // queued before it runs first, as a save without cells is answered with 0.
    ASSERT_TRUE(files->SaveTRVFile(a, saved));
    ASSERT_TRUE(files->EDF2CIF(edf));

    EXPECT_FALSE(files->OpenTRVFile(b, trv));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::OpenDataFile File Is Reading! EntityOperationObjectID:" + ids +
                           ", FilePath:" + trv));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::OpenTRVFile Failed! EntityOperationObjectID:" + ids +
                           ", FilePath:" + trv));
    EXPECT_EQ(Cells(b).size(), 1u);  // a refused open does not empty the document
    EXPECT_FALSE(files->SaveTRVFile(a, saved));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::SaveDataFile File Is Writing! EntityOperationObjectID:" +
                           std::to_string(a) + ", FilePath:" + saved));
    // The mark belongs to the path and not to the kind of task: trv is held by an open, and the
    // library import is refused because of it.
    EXPECT_FALSE(files->ImportDataBase(trv));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::ImportDataFile File Is Reading! FilePath:" + trv));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::ImportDataBase Failed! FilePath:" + trv));
    EXPECT_FALSE(files->EDF2CIF(edf));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::TransDataFile File Is Reading! FilePath:" + edf));
    EXPECT_FALSE(files->ImportBMPDataFile(a, 1, edf, 0, 0, 1, 1, 1, 0, 0, 0));

    // Lists: a missing second path, a busy second path. The paths marked before are free again;
    // the busy one stays with its own task.
    EXPECT_FALSE(files->TransDataFile(std::vector<std::string>{edf2, missing}));
    EXPECT_FALSE(files->TransDataFile(std::vector<std::string>{edf3, edf}));
    // A path named twice makes the whole list fail, and edf2 must be free afterwards although
    // nothing else holds it.
    EXPECT_FALSE(files->TransDataFile(std::vector<std::string>{edf2, edf2}));
    EXPECT_FALSE(files->TransDataFile(std::vector<std::string>{}));
    EXPECT_FALSE(Busy(edf2));
    EXPECT_FALSE(Busy(edf3));
    EXPECT_TRUE(Busy(edf));

    // Missing files and a missing document.
    EXPECT_FALSE(files->OpenGDSFile(a, missing));
    EXPECT_FALSE(files->ImportDataFile(missing));
    EXPECT_FALSE(files->EDF2CIF(missing));
    EXPECT_FALSE(Busy(missing));
    const std::string cif = (env.dir() / "x.cif").string();
    PutFile(cif, "E\n");
    // The file exists and is free, so the unknown document is the sole reason for the refusal.
    EXPECT_FALSE(files->OpenCIFFile(999999, cif));
    EXPECT_TRUE(env.LogHas("CTravineDataFileInterface::OpenDataFile pEntityOperation == nullptr! "
                           "EntityOperationObjectID:999999, FilePath:" +
                           cif));
    EXPECT_FALSE(Busy(cif));

    ASSERT_TRUE(CDataFileMgr::GetInstance()->Init());
    Marker("end.txt");
    // Three accepted tasks and the marker give four events. The marker was queued last, so a
    // refused call that had been queued after all would appear before "EDF2CIF 0" and break the
    // comparison.
    const auto events = listener->WaitFor(4);
    const std::vector<std::string> expected = {"LoadTRV " + std::to_string(a) + " " + std::to_string(top) + " [Top] 1",
                                               "SaveTRV " + std::to_string(a) + " 1", "EDF2CIF 1", "EDF2CIF 0"};
    EXPECT_EQ(events, expected);
    for (const auto& p : {trv, saved, edf})
        EXPECT_FALSE(Busy(p)) << p;
}

// Takes one library entry through its life: created, filled, opened in a document, changed, closed
// with a save, renamed and deleted. The steps build on each other, so their order matters, and the
// events gathered on the way are compared at the end.
TEST_F(DataFileFacadeTest, LibraryStructureOpenedEditedAndClosedWithItsSave)
{
    CTravineDataBaseInterface* library = CTravineDataBaseInterface::GetInstance();
    auto libraryListener = std::make_shared<RecordingLibraryListener>();
    library->SetTravineDataBaseUIEvent(libraryListener);
    const std::string entry = CDataBaseFile::GetDataBaseFolder() + "lib.trv";
    ASSERT_EQ(library->CreateMasterStruct(entry), 1);
    EXPECT_EQ(library->CreateMasterStruct(entry), 0);
    uint32_t top = 0;
    // Replaces the new entry's file with a project of two cells, so that the open has something to
    // load.
    WriteProject(entry, top);

    const uint32_t doc = NewDocument(), plain = NewDocument();
    ASSERT_TRUE(files->OpenDataBase(doc, top, entry));
    EXPECT_EQ(listener->WaitFor(1).back(), "LoadTRV " + std::to_string(doc) + " " + std::to_string(top) + " [Top] 1");
    EXPECT_TRUE(library->IsDataBaseObject(doc));
    EXPECT_FALSE(library->IsDataBaseObject(plain));

    uint32_t cell = 0;
    std::string name;
    ASSERT_TRUE(entities->CreateCell(doc, cell, name));
    ASSERT_TRUE(entities->RenameCell(doc, cell, "Added"));
    std::vector<DataBaseMasterStructRecord> structs;
    // Returns a pointer into structs, which is filled afresh on each call. Use the result at once;
    // a pointer kept across the next call may dangle.
    auto entryRecord = [&]() -> const DataBaseMasterStructRecord* {
        for (const auto& s : library->GetAllMasterStruct(structs))
            if (s.EntityFilePath == entry)
                return &s;
        return nullptr;
    };
    ASSERT_NE(entryRecord(), nullptr);
    // Just the cell made through the facade is listed. Top and Sub were written straight into the
    // file, so the library has no child record of them.
    ASSERT_EQ(entryRecord()->ChildList.size(), 1u);
    EXPECT_EQ(entryRecord()->ChildList.begin()->second.ChildName, "Added");

    // A plain document is not closed by the library's close.
    entities->DestroyEntityOperationObject(plain, true);
    EXPECT_TRUE(env.LogHas("CTravineEntityOperationInterface::DestroyEntityOperationObject Not Find "
                           "EntityOperationObjectID! EntityOperationObjectID:" +
                           std::to_string(plain)));
    EXPECT_NE(Doc(plain), nullptr);

    entities->DestroyEntityOperationObject(doc, true);
    // The document stops being a library object at once, while its save and its end are left to
    // the queue.
    EXPECT_FALSE(library->IsDataBaseObject(doc));
    // The save made by the close sends no event of its own, so the marker is the way to wait for
    // it: the second event received is already "EDF2CIF 0".
    Marker("end.txt");
    EXPECT_EQ(listener->WaitFor(2).back(), "EDF2CIF 0");
    EXPECT_EQ(Doc(doc), nullptr);
    CTRVDataFile back;
    ASSERT_TRUE(back.OpenTRVFile(entry, cell, name));
    EXPECT_EQ(name, "Added");
    // Top and Sub from the file and the cell "Added".
    EXPECT_EQ(back.GetCellList().size(), 3u);

    // Only the shown name changes. The path stays the key, so the entry is still found and deleted
    // under the old one.
    ASSERT_EQ(library->RenameMasterStruct(entry, "Renamed"), 1);
    ASSERT_NE(entryRecord(), nullptr);
    EXPECT_EQ(entryRecord()->MasterName, "Renamed");
    ASSERT_EQ(library->DeleteMasterStruct(entry), 1);
    EXPECT_EQ(library->DeleteMasterStruct(entry), 0);
    EXPECT_EQ(entryRecord(), nullptr);
    // One line for each change that took effect: creation, new cell, cell rename, entry rename,
    // deletion. The refused second creation left none.
    const std::vector<std::string> changes = {"lib 0", "lib 1", "lib 1", "Renamed 1", "Renamed 1"};
    EXPECT_EQ(libraryListener->events, changes);

    library->SetOpenedMasterStruct(plain, entry);
    EXPECT_TRUE(library->IsDataBaseObject(plain));
    // Takes the hand-made registration back, since the cache is process-wide and would otherwise
    // carry this id into later tests.
    CDataBaseMgr::GetInstance()->GetCache().RemoveMasterStruct(plain);
    library->SetTravineDataBaseUIEvent(nullptr);
}

TEST_F(DataFileFacadeTest, BitmapImportLibraryImportAndEdfConversions)
{
    const fs::path odd = env.dir() / "ausgabe ä, 1";
    const uint32_t doc = NewDocument();
    uint32_t cell = 0;
    std::string name;
    ASSERT_TRUE(entities->CreateCell(doc, cell, name));
    const std::string bmp = (odd / "bild 1.bmp").string();
    PutFile(bmp, Bmp({"##..", "#..#"}));
    uint32_t top = 0;
    const std::string trv = WriteProject(odd / "imp.trv", top);
    const std::string one = (odd / "one.edf").string(), two = (odd / "two, x.edf").string(),
                      three = (env.dir() / "三.edf").string();
    for (const auto& p : {one, two, three})
        PutFile(p, EdfBytes());

    ASSERT_TRUE(files->ImportBMPDataFile(doc, cell, bmp, 0, 10, 4, 2, 1.5, 7, 0, 0));
    ASSERT_TRUE(files->ImportDataBase(trv));
    ASSERT_TRUE(files->EDF2CIF(one));
    // Two files make one task with one event, and the output checked below is named after the
    // first of them.
    ASSERT_TRUE(files->TransDataFile(std::vector<std::string>{two, three}));
    const auto events = listener->WaitFor(4);
    const std::vector<std::string> expected = {"BMP " + std::to_string(doc) + " " + std::to_string(cell) + " 1",
                                               "ImportResult 1", "EDF2CIF 1", "EDF2GDS 1"};
    EXPECT_EQ(events, expected);

    size_t shapes = 0;
    Doc(doc)->GetEntityDataMgr()->ReadCell(cell, [&](const STRUCT_CELL& c) {
        for (const auto& e : c.EntityList) {
            ++shapes;
            EXPECT_EQ(e->LayerID, 7);
            EXPECT_DOUBLE_EQ(e->Dose, 1.5);
        }
    });
    // Without this check the loop above would also pass on a cell that received no shape.
    EXPECT_GT(shapes, 0u);
    EXPECT_TRUE(fs::exists(CTRVDataFile::GetDataBaseFilePath(trv)));
    // Removes the imported entry again; the answer 1 also shows that the import had registered it
    // and not just copied the file.
    EXPECT_EQ(CTravineDataBaseInterface::GetInstance()->DeleteMasterStruct(CTRVDataFile::GetDataBaseFilePath(trv)), 1);
    EXPECT_TRUE(fs::exists(odd / "one.cif"));
    EXPECT_TRUE(fs::exists(odd / "two, x.gds"));
    for (const auto& p : {bmp, trv, one, two, three})
        EXPECT_FALSE(Busy(p)) << p;
}

class SettingsFacadeTest : public ::testing::Test {
protected:
    void TearDown() override { base->CssFileName = savedName; }

    // Reads the style sheet under the given name. The output starts as "stale", so an empty result
    // means the call cleared it and did not merely leave it alone. The captured stderr text tells
    // a failed read from a refusal.
    std::string Style(const std::string& cssName, std::string* err = nullptr)
    {
        base->CssFileName = cssName;
        std::string style = "stale";
        ::testing::internal::CaptureStderr();
        settings->GetUIStyle(style);
        const std::string out = ::testing::internal::GetCapturedStderr();
        if (err)
            *err = out;
        return style;
    }

    filestest::FilesEnvironment env;
    CTravineSystemConfigInterface* settings = CTravineSystemConfigInterface::GetInstance();
    BaseConfig* base = CSystemConfig::GetInstance()->GetBaseSetting();
    // Has to be declared after base, because members are initialised in the order of their
    // declaration and this one reads through base.
    std::string savedName = base->CssFileName;
};

TEST_F(SettingsFacadeTest, StyleSheetIsReadLineByLine)
{
    PutFile(env.dir() / "System" / "css" / "dark.css", "QWidget {\n  color: red;\n}\nQLabel{}");
    std::string err;
    // The lines are joined without a separator while their leading blanks stay, hence "{  color"
    // with two blanks and "}QLabel" with none.
    EXPECT_EQ(Style("dark", &err), "QWidget {  color: red;}QLabel{}");
    EXPECT_EQ(err, "");
    EXPECT_EQ(Style("absent", &err), "");
    EXPECT_NE(err.find("无法打开文件"), std::string::npos);
}

TEST_F(SettingsFacadeTest, StyleNameThatLeavesTheFolderIsRefused)
{
    // Both files really exist, so a name that was let through would return their text and fail the
    // comparison with "".
    PutFile(env.dir() / "System" / "outside.css", "secret");
    PutFile(env.dir() / "System" / "css" / "sub" / "x.css", "nested");
    for (const std::string name : {"../outside", "sub/x", "sub\\x", "a..b", ".."}) {
        std::string err;
        EXPECT_EQ(Style(name, &err), "") << name;
        // An empty stderr shows that the name is turned down before any attempt to open a file,
        // since a failed open writes a message there. "a..b" has no separator and is refused for
        // its two dots.
        EXPECT_EQ(err, "") << name;
        EXPECT_TRUE(env.LogHas("CTravineSystemConfigInterface::GetUIStyle CssFileName Refused! CssFileName:" + name))
            << name;
    }
}

TEST_F(SettingsFacadeTest, SwitchesReachTheirOwnFields)
{
    GridConfig* grid = CSystemConfig::GetInstance()->GetGridSetting();
    // The settings object is process-wide, so the whole of it is copied here and put back after
    // the checks.
    const GridConfig saved = *grid;
    settings->SetAttachGridPoint(false);
    settings->SetShowGridLine(true);
    settings->SetShowGridPoint(false);
    EXPECT_FALSE(grid->AttachGridPoint);
    EXPECT_TRUE(grid->ShowGridLine);
    EXPECT_FALSE(grid->ShowGridPoint);
    // Changing just two of the three switches shows that the third keeps its value, which a call
    // writing to a neighbour's field would not allow.
    settings->SetShowGridLine(false);
    settings->SetAttachGridPoint(true);
    EXPECT_TRUE(grid->AttachGridPoint);
    EXPECT_FALSE(grid->ShowGridLine);
    EXPECT_FALSE(grid->ShowGridPoint);
    *grid = saved;

    BeamBlankerConfig* beam = CSystemConfig::GetInstance()->GetBeamBlankerSetting();
    beam->BeamBlankerSwitch = true;
    beam->SEMExtern = false;
    EXPECT_EQ(settings->GetBeamBlankerSwitch(), 1);
    EXPECT_EQ(settings->GetSEMExtern(), 0);
    beam->BeamBlankerSwitch = false;
    const int32_t savedType = base->MarkAdjustType;
    base->MarkAdjustType = 2;
    EXPECT_EQ(settings->GetMarkAdjustType(), 2);
    base->MarkAdjustType = savedType;
}
