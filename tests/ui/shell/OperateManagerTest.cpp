// The operation manager on the started kernel under the main window, with real layout files:
// files opened into drawing windows, saves, corrupt and refused files, the bookkeeping of
// drawing windows and documents, design-library structures, bitmap imports, the network state
// reports from mockrig, the EDF conversions, the drawing's way to the segmentation database
// and its EDF, and the ideal marks. Every box is answered by the prompt handler, which also
// checks that it runs on the GUI thread.
#include <gtest/gtest.h>

#include "entity/EntityLimits.h"
#include "kernel/files/FilesTestHelpers.h"
#include "kernel/files/GdsTestBuilder.h"
#include "kernel/files/RecordingDataFileListener.h"

#include "PeerHost.h"
#include "editor/CellTabWidget.h"
#include "editor/EntityOperationMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"
#include "entity/EntityStruct.h"
#include "entity/LayerTable.h"
#include "files/BmpImage.h"
#include "files/DataBaseFile.h"
#include "files/EdfFormat.h"
#include "files/TRVDataFile.h"
#include "interface/DataBaseInterface.h"
#include "interface/DataFileInterface.h"
#include "interface/EntityOperationInterface.h"
#include "jobs/SelectTranformLayerPanel.h"
#include "shell/FuncModuleMgr.h"
#include "shell/IdealMarks.h"
#include "shell/LoadingWidget.h"
#include "shell/MainStatusBar.h"
#include "shell/MyMdiWindow.h"
#include "shell/OperateManager.h"
#include "shell/TravineMain.h"
#include "support/EventDrain.h"
#include "support/FullDisk.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMdiArea>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <filesystem>
#include <memory>
#include <thread>

namespace {

using namespace Travine;
using filestest::PutFile;
using travine::test::PromptRecorder;
using travine::test::UiHost;
namespace fs = std::filesystem;

// Upper bound in milliseconds for one wait. The waits return as soon as their condition holds, so
// a passing run does not spend this time; only a failing one does.
constexpr int kWaitMs = 20000;

// A project file of the named cells, the first with one rectangle; the handles come back.
std::vector<uint32_t> WriteProject(const fs::path& path, const std::vector<std::string>& names)
{
    // The list of names must not be empty, because the rectangle goes into cells[0]. The handles
    // come from the process-wide counter and are written into the file; tests compare them with
    // the handles the manager announces after loading, so a project must keep its cell handles
    // across a load.
    std::vector<STRUCT_CELL> cells(names.size());
    std::vector<uint32_t> handles;
    for (size_t i = 0; i < names.size(); ++i) {
        cells[i].CellName = names[i];
        cells[i].Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        handles.push_back(cells[i].Handle);
    }
    auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(10, 20), 3);
    rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    cells[0].EntityList.push_back(std::move(rect));
    fs::create_directories(path.parent_path());
    CTRVDataFile project;
    // EXPECT and not ASSERT: the fatal macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(project.SaveTRVFile(path.string(), cells, {}, BuildDefaultLayerList()));
    return handles;
}

std::vector<std::string> CellNamesOf(const std::string& path)
{
    // Reads the file with a reader of its own, apart from the manager and its open documents, so
    // the tests see what is really on disk. The names come in the reader's cell order. A file that
    // cannot be read gives an empty list, which then fails the caller's comparison.
    CTRVDataFile back;
    uint32_t handle = 0;
    std::string name;
    if (!back.OpenTRVFile(path, handle, name))
        return {};
    std::vector<std::string> names;
    for (const auto& cell : back.GetCellList())
        names.push_back(cell->CellName);
    return names;
}

// The bytes of a small EDF file with one block: a dose record, one rectangle and the end record.
// The conversion tests need it to be readable, so that their failures come from the path or the
// disk and not from the content.
std::string EdfBytes()
{
    using filestest::BuildEdf, filestest::BuildTx, filestest::Record;
    const std::string records =
        Record(EDF_DOSE_FLAG, {100}) + Record(EDF_RECTANGLE_FLAG, {0, 0, 3, 5}) + Record(EDF_TX_END_FLAG, {});
    return BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, records)});
}

// Waits for the spy to have recorded count signals; safe for signals emitted on other threads
// (which the spy records at once, possibly before a wait would start).
bool WaitCount(const QSignalSpy& spy, int count)
{
    // The count is the total since the spy was made, not the number of new signals. Callers with
    // an older spy therefore take its size before the action and wait for that size plus one. The
    // condition is checked before the event loop runs, so signals already recorded are enough.
    return QTest::qWaitFor([&] { return spy.size() >= count; }, kWaitMs);
}

// The kernel's side of the question that filed() answers for the manager. Tests check both, since
// closing a document has to remove it from the manager's objects and from the kernel.
bool KernelKnows(int document)
{
    return CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(document)) != nullptr;
}

// Each test gets its own kernel host, main window and work folder, while the manager is a
// singleton shared by the whole process. Tests set files, questionAnswer and onPrompt to steer how
// dialogs are answered, then check the recorded boxes, the drawing windows and the manager's and
// kernel's documents.
class OperateManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the application must exist before any widget, and the host must be up
        // before initCode, whose failure is reported with the kernel's log.
        travine::test::EnsureUiApplication();
        host = std::make_unique<UiHost>();
        window = std::make_unique<TravineMain>();
        ASSERT_EQ(window->initCode(), 0) << host->kernelLog();
        window->show();
        QApplication::setActiveWindow(window.get());
        mgr = OperateManager::instance();
        dir = host->folder().path() / "work";
        fs::create_directories(dir);
        // The cases are tried in order. File dialogs get the test's files; a box with both Yes and
        // No gets questionAnswer, even if it offers Discard as well; then Discard is chosen where
        // offered, so unsaved drawings do not stop a close; anything else gets Yes or, without a
        // Yes button, Ok.
        prompts.answer([this](const PromptRequest& r) {
            // Kernel results may arrive on other threads, but Qt widgets may be used only on the
            // GUI thread. Checking here covers each box of each test.
            EXPECT_EQ(QThread::currentThread(), qApp->thread()) << r.title.toStdString();
            if (onPrompt)
                onPrompt(r);
            // An empty list stands for a cancelled dialog.
            if (r.kind == PromptKind::OpenFile || r.kind == PromptKind::OpenFiles)
                return PromptAnswer::Files(files);
            if (r.buttons & QMessageBox::Yes && r.buttons & QMessageBox::No)
                return PromptAnswer::Button(questionAnswer);
            if (r.buttons & QMessageBox::Discard)
                return PromptAnswer::Button(QMessageBox::Discard);
            return PromptAnswer::Button(r.buttons & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok);
        });
    }
    void TearDown() override
    {
        // Closing the main window must empty the manager's bookkeeping. The manager outlives the
        // test, so a document left behind would show up in the next one.
        if (window)
            window->close();
        EXPECT_TRUE(mgr->objects().empty());
        window.reset();
        // deleteLater takes effect only when deferred deletes are delivered, and no event loop is
        // running here. They are sent by hand while the kernel host still exists, because the
        // widgets going away may still need it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        host.reset();
    }

    // The message boxes shown so far as "title/text".
    std::vector<std::string> boxes() const { return prompts.messageBoxes(); }
    bool waitForBoxes(size_t count)
    {
        // The count is the total for the test so far. Boxes raised by drainWorker are included, so
        // tests either remember the count beforehand or allow for the marker's box.
        return QTest::qWaitFor([&] { return boxes().size() >= count; }, kWaitMs);
    }
    std::vector<MyMdiWindow*> drawWindows() const
    {
        // The MDI area also holds tool windows, so windows are picked by class and by their module
        // name "draw".
        std::vector<MyMdiWindow*> out;
        for (QMdiSubWindow* sub : window->mdiArea()->subWindowList()) {
            auto* w = qobject_cast<MyMdiWindow*>(sub);
            if (w && w->m_strFuncModule == "draw")
                out.push_back(w);
        }
        return out;
    }
    MyMdiWindow* windowOf(int document, int cell) const
    {
        // Identifies a window by the document and cell of its canvas and not by its title, so the
        // titles can be checked separately. Null means that this cell has no drawing window, even
        // if the document contains the cell.
        for (MyMdiWindow* w : drawWindows()) {
            auto* canvas = qobject_cast<CellTabWidget*>(w->widget());
            if (canvas && canvas->documentId() == document && canvas->cellHandle() == cell)
                return w;
        }
        return nullptr;
    }
    bool filed(int document) const { return mgr->objects().count(document) > 0; }
    // Waits until every task queued before it on the data-file worker has ended.
    void drainWorker()
    {
        // The marker exists, so EDF2CIF accepts and queues it, but its content is no EDF and the
        // worker ends it with a failure box. Once that box has come, the tasks queued earlier are
        // over. Each call therefore adds one box to the list, which later counts and indexes must
        // include.
        const size_t before = boxes().size();
        const std::string marker = (dir / "marker.txt").string();
        PutFile(marker, "x");
        ASSERT_TRUE(CTravineDataFileInterface::GetInstance()->EDF2CIF(marker));
        ASSERT_TRUE(waitForBoxes(before + 1));
        ASSERT_EQ(boxes().back(), "warning/EDF转CIF文件失败!");
    }

    // Declared before the window, so that the window is destroyed first even without the explicit
    // resets in TearDown.
    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
    OperateManager* mgr = nullptr;
    fs::path dir;
    PromptRecorder prompts;
    // Called before the prompt is answered, so a test can look at the manager's state at the
    // moment the box is up.
    std::function<void(const PromptRequest&)> onPrompt;
    QStringList files;
    QMessageBox::StandardButton questionAnswer = QMessageBox::No;
};

TEST_F(OperateManagerTest, NewLayoutAndLayoutFilesOpenIntoDrawWindows)
{
    // The spy is set up before the first drawing window exists, so that this window's activation
    // is recorded.
    QSignalSpy modules(FuncModuleMgr::instance(), &FuncModuleMgr::signalFuncModuleChanged);
    mgr->newLayoutFile();
    // The new window fits itself to its cell once, a short while later: let that pass first.
    ASSERT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWaitMs));
    ASSERT_EQ(drawWindows().size(), 1u);
    const auto [newDoc, newCell] = mgr->activeDrawCell();
    ASSERT_GT(newDoc, 0);
    // The bookkeeping is read with at(), which throws for an unknown key; the ASSERT turns a
    // missing document into a plain test failure first.
    ASSERT_TRUE(filed(newDoc));
    const QString newName = mgr->objects().at(newDoc).m_cells.at(newCell).m_strCellName;
    EXPECT_FALSE(newName.isEmpty());
    EXPECT_EQ(drawWindows()[0]->windowTitle(), QStringLiteral("图形绘制-Operation%1 %2").arg(newDoc).arg(newName));
    EXPECT_EQ(mgr->activeCanvas()->mainStatusBar(), window->mainStatusBar());
    // The drawing window's activation reaches the function-module manager.
    bool drawActivated = false;
    // Other events and other modules are reported through the same signal, so the list is searched
    // for a WindowActivate that names "draw" instead of expecting it at a fixed position.
    for (const QList<QVariant>& change : modules)
        drawActivated |= change[0].value<QEvent::Type>() == QEvent::WindowActivate && change[1].toString() == "draw";
    EXPECT_TRUE(drawActivated);

    // A project of three cells: only the first the kernel lists is shown, and announced once.
    const auto handles = WriteProject(dir / "版图 三.trv", {"Top", "Mid", "Low"});
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    const int project = mgr->openFile(1, QString::fromStdString((dir / "版图 三.trv").string()));
    ASSERT_GT(project, 0);
    ASSERT_TRUE(loaded.wait(kWaitMs));
    // One more turn of the event loop, so that a second announcement already posted would be
    // counted by the next check.
    QTest::qWait(0);
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_EQ(loaded[0][0].toULongLong(), ulong(project));
    EXPECT_EQ(loaded[0][1].toULongLong(), ulong(handles[0]));
    MyMdiWindow* top = windowOf(project, int(handles[0]));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->windowTitle(), QStringLiteral("图形绘制-Operation%1 Top").arg(project));
    EXPECT_EQ(drawWindows().size(), 2u);
    // m_cells holds the cells that have a window, not the cells of the file: the project has
    // three, but only Top is shown, so the size is 1. For the same reason findDrawCell gives (-1,
    // -1) for Mid, which is in the document but has no window.
    EXPECT_EQ(mgr->objects().at(project).m_cells.size(), 1u);
    EXPECT_EQ(mgr->findDrawCell(project, int(handles[0])), std::make_pair(project, int(handles[0])));
    EXPECT_EQ(mgr->findDrawCell(project, int(handles[1])), std::make_pair(-1, -1));

    // CIF and GDSII files.
    const std::string cif = (dir / "lay.cif").string();
    PutFile(cif, "DS 1 2 40;\n9 TOPC;\nL L1;\nB 100 100 50 50;\nDF;\nE\n");
    // The GDSII file is made by the program's own writer from a two by two bitmap, so this load
    // also shows that the reader takes what the writer produces.
    CBmpImage image;
    const std::string bmp = (dir / "src.bmp").string();
    PutFile(bmp, filestest::Bmp({"#.", ".#"}));
    ASSERT_EQ(ReadBmpFile(bmp, image, 0), 0);
    const std::string gds = (dir / "pic.gds").string();
    ASSERT_TRUE(image.WriteGDS(gds, "G", 0, 2, 2, 2, 1, 0));
    // The CIF load is awaited before the GDSII file is opened. This fixes the order of the
    // announcements: loaded[1] is the CIF document and loaded[2] the GDSII one.
    const int cifDoc = mgr->openFile(2, QString::fromStdString(cif));
    ASSERT_TRUE(loaded.wait(kWaitMs));
    const int gdsDoc = mgr->openFile(3, QString::fromStdString(gds));
    ASSERT_TRUE(loaded.wait(kWaitMs));
    EXPECT_EQ(loaded[1][0].toULongLong(), ulong(cifDoc));
    EXPECT_EQ(loaded[2][0].toULongLong(), ulong(gdsDoc));
    // Four windows: the new layout, the project, the CIF file and the GDSII file.
    EXPECT_EQ(drawWindows().size(), 4u);
    EXPECT_TRUE(boxes().empty());
}

// A GDSII or CIF file opens at the cell that no other cell places, the first such cell when
// there are several, whatever the file's order; a project file at its first cell.
TEST_F(OperateManagerTest, LayoutFilesOpenAtTheirTopCell)
{
    using gdstest::GdsBuilder;
    auto square = [](GdsBuilder& b) -> GdsBuilder& { return b.Boundary(1, {0, 0, 100, 0, 100, 100, 0, 0}); };
    // The top cell is deliberately last. CELL_B is placed by CELL_A and by TOP, CELL_A is placed
    // by TOP, and nothing places TOP, so TOP must open. Taking the file's first cell would give
    // CELL_B. Both single and array references occur.
    GdsBuilder chain;  // CELL_B, CELL_A placing CELL_B, TOP placing CELL_A
    square(chain.Head().Struct("CELL_B")).EndStr();
    chain.Struct("CELL_A").SRef("CELL_B", 0, 0).EndStr();
    chain.Struct("TOP").SRef("CELL_A", 10, 10).ARef("CELL_B", 2, 2, {0, 0, 200, 0, 0, 200}).EndStr().EndLib();
    // LEAF is placed by both others, while T1 and T2 are placed by none. Two cells qualify, and T1
    // wins because it comes first in the file.
    GdsBuilder twoTops;  // LEAF, T1 and T2 each placing LEAF
    square(twoTops.Head().Struct("LEAF")).EndStr();
    twoTops.Struct("T1").SRef("LEAF", 0, 0).EndStr();
    twoTops.Struct("T2").SRef("LEAF", 5, 5).EndStr().EndLib();
    // In the CIF case, symbol 3 calls 2 and 2 calls 1, so 3 is the top. The expected name is "3"
    // and not TOPC.
    const struct {
        const char* file;
        int type;
        std::string bytes;
        const char* top;
    } cases[] = {
        {"chain.gds", 3, chain.bytes, "TOP"},
        {"two tops.gds", 3, twoTops.bytes, "T1"},
        {"chain.cif", 2, "DS 1 1 1;\n9 LEAFC;\nL L1;\nB 10 10 5 5;\nDF;\nDS 2 1 1;\n9 MIDC;\nC 1;\nDF;\n"
                         "DS 3 1 1;\n9 TOPC;\nC 2 T 10 10;\nDF;\nE\n",
         "3"},  // the reader names CIF cells by number
    };
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir / c.file).string();
        PutFile(path, c.bytes);
        const int before = loaded.size();
        const int doc = mgr->openFile(c.type, QString::fromStdString(path));
        ASSERT_TRUE(WaitCount(loaded, before + 1));
        // The signal's second argument is the handle of the cell that was opened; the first is the
        // document.
        const int cell = int(loaded.back()[1].toULongLong());
        ASSERT_TRUE(filed(doc));
        EXPECT_EQ(mgr->objects().at(doc).m_cells.at(cell).m_strCellName.toStdString(), c.top);
        ASSERT_NE(windowOf(doc, cell), nullptr);
        EXPECT_EQ(mgr->documentPath(doc).toStdString(), path);
        mgr->closeEntityOperationObject(doc);
    }
    EXPECT_TRUE(boxes().empty());
}

// A layout KLayout wrote (leaf cells first) opens at TOP; saved as a project and opened again it
// opens at TOP, not at its first cell A, and a project saved while another cell's window was in
// front reopens at that cell.
TEST_F(OperateManagerTest, AProjectReopensAtTheCellItWasSavedFrom)
{
    using gdstest::GdsBuilder;
    // A comes first and TOP last, so a project that simply reopened at its first cell would show A
    // and fail the test.
    GdsBuilder leafFirst;
    leafFirst.Head().Struct("A").Boundary(1, {0, 0, 1000, 0, 1000, 500, 0, 0}).EndStr();
    leafFirst.Struct("B").Boundary(2, {0, 0, 200, 0, 200, 200, 0, 0}).EndStr();
    leafFirst.Struct("TOP").SRef("A", 0, 0).ARef("B", 3, 2, {0, 0, 900, 0, 0, 600}).EndStr().EndLib();
    const std::string gds = (dir / "trans.gds").string();
    PutFile(gds, leafFirst.bytes);
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    // Opens a file and gives the document with the cell it opened at. The checks are EXPECT
    // because the lambda returns a value.
    auto open = [&](int type, const std::string& path) {
        const int before = loaded.size();
        const int doc = mgr->openFile(type, QString::fromStdString(path));
        EXPECT_TRUE(WaitCount(loaded, before + 1));
        const int cell = int(loaded.back()[1].toULongLong());
        EXPECT_NE(windowOf(doc, cell), nullptr);
        return std::make_pair(doc, cell);
    };
    auto nameOf = [&](int doc, int cell) { return mgr->objects().at(doc).m_cells.at(cell).m_strCellName.toStdString(); };
    // saveFile only queues the write, and its true means no more than that. The success box tells
    // that the file is complete, so it must have come before the file is read back or opened.
    auto save = [&](int doc, const std::string& path) {
        const size_t before = boxes().size();
        ASSERT_TRUE(mgr->saveFile(1, doc, QString::fromStdString(path)));
        ASSERT_TRUE(waitForBoxes(before + 1));
        EXPECT_EQ(boxes().back(), "保存文件/保存文件成功");
    };

    const auto [gdsDoc, gdsTop] = open(3, gds);
    ASSERT_EQ(nameOf(gdsDoc, gdsTop), "TOP");
    const std::string project = (dir / "t.trv").string();
    save(gdsDoc, project);
    // The save keeps the cell order A, B, TOP. Reopening at TOP therefore cannot come from the
    // order of the cells; the project has to carry the cell it was saved from.
    ASSERT_EQ(CellNamesOf(project), (std::vector<std::string>{"A", "B", "TOP"}));
    // A file that is already open is brought to the front without being read, so the document is
    // closed before a project is opened again.
    mgr->closeEntityOperationObject(gdsDoc);

    const auto [doc, cell] = open(1, project);
    EXPECT_EQ(nameOf(doc, cell), "TOP");
    EXPECT_EQ(windowOf(doc, cell)->windowTitle(), QStringLiteral("图形绘制-Operation%1 TOP").arg(doc));

    // Saved while A's window is in front: it reopens at A.
    int cellA = 0;
    std::vector<STRUCT_CELL_UI_INFO> cells;
    // The handle of A is asked from the kernel, because the manager's m_cells knows just the cells
    // with a window and A has none yet. If no cell has that name, cellA stays 0 and the check
    // after the loop stops the test.
    CTravineEntityOperationInterface::GetInstance()->GetAllCellInfo(uint32_t(doc), cells);
    for (const auto& c : cells)
        if (c.CellName == "A")
            cellA = int(c.CellHandle);
    ASSERT_GT(cellA, 0);
    mgr->openCellWindow(doc, cellA);
    ASSERT_NE(windowOf(doc, cellA), nullptr);
    window->mdiArea()->setActiveSubWindow(windowOf(doc, cellA));
    // The precondition of this half of the test: the save records the cell whose window is active,
    // so A must really be in front by now.
    ASSERT_EQ(mgr->activeDrawCell(), std::make_pair(doc, cellA));
    const std::string fromA = (dir / "from A.trv").string();
    save(doc, fromA);
    mgr->closeEntityOperationObject(doc);
    const auto [docA, openedA] = open(1, fromA);
    EXPECT_EQ(nameOf(docA, openedA), "A");
    mgr->closeEntityOperationObject(docA);
    // Two saves, two boxes: the closes in between asked nothing.
    EXPECT_EQ(boxes().size(), 2u);
}

TEST_F(OperateManagerTest, SavesProjectFilesAndRefusesWhatItCannotQueue)
{
    mgr->newLayoutFile();
    // The new window fits itself to its cell once, a short while later: let that pass first.
    ASSERT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWaitMs));
    const auto [doc, cell] = mgr->activeDrawCell();
    ASSERT_GT(doc, 0);
    const std::string path = (dir / "ausgabe ä.trv").string();
    ASSERT_TRUE(mgr->saveFile(1, doc, QString::fromStdString(path)));
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(boxes()[0], "保存文件/保存文件成功");
    const QString name = mgr->objects().at(doc).m_cells.at(cell).m_strCellName;
    // The file is read back to show that it holds exactly the one cell of the new layout, under
    // the name the manager shows.
    EXPECT_EQ(CellNamesOf(path), std::vector<std::string>{name.toStdString()});

    // A name typed without an extension: the dialog's project type gives it ".trv".
    ASSERT_TRUE(mgr->saveFile(1, doc, QString::fromStdString((dir / "ohne").string())));
    ASSERT_TRUE(waitForBoxes(2));
    EXPECT_EQ(boxes()[1], "保存文件/保存文件成功");
    EXPECT_EQ(CellNamesOf((dir / "ohne.trv").string()), std::vector<std::string>{name.toStdString()});
    EXPECT_FALSE(fs::exists(dir / "ohne"));

    // Document 0 does not exist; the identifiers given out in these tests are greater than 0.
    EXPECT_FALSE(mgr->saveFile(1, 0, QString::fromStdString((dir / "none.trv").string())));
    const std::string cifPath = (dir / "typed.cif").string();
    // The type decides and not the extension: the document is open and the path is writable, but a
    // save as type 2 is refused.
    EXPECT_FALSE(mgr->saveFile(2, doc, QString::fromStdString(cifPath)));
    // The files could be missing merely because a queued write has not run yet. Draining the
    // worker first makes their absence meaningful. Its marker is the third box after the two
    // saves, so the refusals themselves showed none.
    drainWorker();
    EXPECT_FALSE(fs::exists(cifPath));
    EXPECT_FALSE(fs::exists(dir / "none.trv"));
    EXPECT_EQ(boxes().size(), 3u);
}

TEST_F(OperateManagerTest, LoadsWithoutACellFailAndMergedLayersAreTold)
{
    // Read without a fault but holding no cell: the document goes, with the format's failure box.
    const std::string plain = (dir / "plain.cif").string();
    PutFile(plain, "(just some words)\nE\n");
    // A GDSII library with a header and an end but no structure in between: valid to read, yet
    // nothing to show.
    gdstest::GdsBuilder empty;
    const std::string noStructures = (dir / "empty.gds").string();
    PutFile(noStructures, empty.Head().EndLib().bytes);
    const struct {
        int type;
        std::string path;
        const char* box;
    } cases[] = {{2, plain, "打开cif失败/打开CIF文件失败!"}, {3, noStructures, "打开gds失败/打开gds文件失败!"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t before = boxes().size();
        const int doc = mgr->openFile(c.type, QString::fromStdString(c.path));
        // The file exists, so openFile accepts it and returns a document. That it holds no cell is
        // found while loading, which is why the failure comes later as a box and not as -1.
        ASSERT_GT(doc, 0);
        ASSERT_TRUE(waitForBoxes(before + 1));
        // The box can come before the document has been closed; one turn of the event loop lets
        // the closing finish.
        QTest::qWait(0);
        EXPECT_EQ(boxes().back(), c.box);
        EXPECT_FALSE(filed(doc));
        EXPECT_FALSE(KernelKnows(doc));
    }
    EXPECT_TRUE(drawWindows().empty());

    // The cell opens; a warning names the merges that happened, and only those.
    auto secondDatatype = [](gdstest::GdsBuilder& b) {
        // Adds an element on layer 2 with type 5, written record by record. The plain squares
        // already use layer 2 with another type, so the reader must merge the two, which the
        // warning reports as 2/5.
        b.Rec(0x2D00).Rec(0x0D02, gdstest::GdsBuilder::I16({2})).Rec(0x2E02, gdstest::GdsBuilder::I16({5}))
            .Rec(0x1003, gdstest::GdsBuilder::I32({0, 0, 10, 0, 10, 10, 0, 10, 0, 0})).Rec(0x1100);
    };
    // Layers are numbered from 0 in the order they appear, with 64 numbers to give. Layers 1 to 64
    // take 0 to 63, so 65 shares 0 and 66 shares 1. Layer 2 has number 1, hence "2/5->1" in both
    // cases with a second datatype.
    const struct {
        const char* name;
        int layers;
        bool datatype;
        const char* box;  // null: no box
    } merges[] = {
        {"66 layers and a second datatype", 66, true,
         "图层合并/文件图层超过64个：2个图层与前面的图层共用编号（65->0, 66->1）\n"
         "数据类型已合并：1个数据类型并入同一层号的图层（2/5->1）"},
        {"two layers and a second datatype", 2, true, "图层合并/数据类型已合并：1个数据类型并入同一层号的图层（2/5->1）"},
        {"two layers", 2, false, nullptr},
    };
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    for (const auto& m : merges) {
        SCOPED_TRACE(m.name);
        gdstest::GdsBuilder many;
        many.Head().Struct("MANY");
        for (int layer = 1; layer <= m.layers; ++layer)
            many.Boundary(layer, {0, 0, 100, 0, 100, 100, 0, 0});
        if (m.datatype)
            secondDatatype(many);
        const std::string layered = (dir / (std::string(m.name) + ".gds")).string();
        PutFile(layered, many.EndStr().EndLib().bytes);
        const size_t before = boxes().size();
        const int loads = loaded.size();
        const int doc = mgr->openFile(3, QString::fromStdString(layered));
        ASSERT_TRUE(WaitCount(loaded, loads + 1));
        if (m.box) {
            ASSERT_TRUE(waitForBoxes(before + 1));
            EXPECT_EQ(boxes().back(), m.box);
        } else {
            // That no box comes cannot be awaited directly. The marker is queued after the load,
            // so a merge warning would have raised the count by two instead of one.
            drainWorker();
            EXPECT_EQ(boxes().size(), before + 1);  // the marker's box only
        }
        EXPECT_TRUE(filed(doc));
        mgr->closeEntityOperationObject(doc);
    }
    EXPECT_TRUE(host->kernelLog().find("Layers Merged!") != std::string::npos);
}

TEST_F(OperateManagerTest, CorruptAndRefusedFilesEndInTheirBoxesWithTheDocumentClosed)
{
    const std::string badCif = (dir / "bad.cif").string(), badGds = (dir / "bad.gds").string();
    // The cell calls symbol 7, which is defined nowhere; the same 7 must appear in the message.
    PutFile(badCif, "DS 1 2 40;\nL L1;\nC 7;\nDF;\nE\n");
    // The explicit length is needed because the data begins with a zero byte: taken as a C string
    // it would be empty. One well-formed record is followed by rubbish, so the reader runs out of
    // file before ENDLIB.
    PutFile(badGds, std::string("\x00\x06\x00\x02\x02\x58garbage", 14));
    int current = 0;
    std::vector<bool> filedAtBox;
    // Records for each box whether the current document was still in the manager's list. This
    // works because a queued load shows its box later from the event loop, after openFile has
    // returned and current has been set.
    onPrompt = [&](const PromptRequest&) { filedAtBox.push_back(filed(current)); };

    current = mgr->openFile(2, QString::fromStdString(badCif));
    ASSERT_GT(current, 0);
    ASSERT_TRUE(waitForBoxes(1));
    QTest::qWait(0);
    EXPECT_EQ(boxes()[0], "打开cif失败/打开CIF文件失败：引用的单元不存在：7");
    EXPECT_FALSE(filed(current));
    EXPECT_FALSE(KernelKnows(current));

    current = mgr->openFile(3, QString::fromStdString(badGds));
    ASSERT_GT(current, 0);
    ASSERT_TRUE(waitForBoxes(2));
    QTest::qWait(0);
    EXPECT_EQ(boxes()[1], "打开gds失败/打开GDSII文件失败：文件在ENDLIB之前结束");
    EXPECT_FALSE(filed(current));
    EXPECT_FALSE(KernelKnows(current));
    // The CIF box comes while its document is still filed; the GDSII document is closed first.
    EXPECT_EQ(filedAtBox, (std::vector<bool>{true, false}));

    // Missing paths are refused at once: the failure box, no document left behind.
    const struct {
        int type;
        const char* box;
    } refused[] = {{1, "打开文件/打开文件失败"}, {2, "打开cif失败/打开CIF文件失败!"}, {3, "打开gds失败/打开gds文件失败!"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.type);
        const size_t before = boxes().size();
        EXPECT_EQ(mgr->openFile(c.type, QString::fromStdString((dir / "missing.file").string())), -1);
        // No waiting here: for a missing path the box is shown and answered inside openFile
        // itself, so it must already be there when -1 comes back.
        ASSERT_EQ(boxes().size(), before + 1);
        EXPECT_EQ(boxes().back(), c.box);
        EXPECT_TRUE(mgr->objects().empty());
    }
    EXPECT_TRUE(drawWindows().empty());
}

TEST_F(OperateManagerTest, ClosingTheLastDrawWindowClosesItsDocument)
{
    const auto handles = WriteProject(dir / "two.trv", {"A", "B"});
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    const int doc = mgr->openFile(1, QString::fromStdString((dir / "two.trv").string()));
    ASSERT_TRUE(loaded.wait(kWaitMs));
    // Loading opened a window for the first cell only. The second is opened by hand, so that the
    // document has two windows to lose one after the other.
    mgr->openCellWindow(doc, int(handles[1]));
    ASSERT_EQ(drawWindows().size(), 2u);
    ASSERT_EQ(mgr->objects().at(doc).m_cells.size(), 2u);

    windowOf(doc, int(handles[0]))->close();
    // Closing a window only schedules its deletion. The deferred deletes are delivered by hand,
    // and the following turn of the event loop handles what they posted, before the bookkeeping is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(0);
    EXPECT_EQ(drawWindows().size(), 1u);
    ASSERT_TRUE(filed(doc));
    EXPECT_EQ(mgr->objects().at(doc).m_cells.size(), 1u);
    EXPECT_TRUE(KernelKnows(doc));

    windowOf(doc, int(handles[1]))->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(0);
    EXPECT_TRUE(drawWindows().empty());
    EXPECT_FALSE(filed(doc));
    EXPECT_FALSE(KernelKnows(doc));

    // Deleting the last cell leaves the document open.
    mgr->newLayoutFile();
    // The new window fits itself to its cell once, a short while later: let that pass first.
    ASSERT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWaitMs));
    const auto [other, cell] = mgr->activeDrawCell();
    ASSERT_GT(other, 0);
    // Here the window disappears because its cell is deleted, not because it was closed. Unlike
    // above, losing the last window must not close the document, which stays in the manager and
    // the kernel with no cells.
    mgr->deleteCell(other, cell);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(0);
    EXPECT_TRUE(drawWindows().empty());
    EXPECT_TRUE(filed(other));
    EXPECT_TRUE(KernelKnows(other));
    std::vector<STRUCT_CELL_UI_INFO> cells;
    CTravineEntityOperationInterface::GetInstance()->GetAllCellInfo(uint32_t(other), cells);
    EXPECT_TRUE(cells.empty());
    EXPECT_TRUE(boxes().empty());
}

TEST_F(OperateManagerTest, LibraryStructuresAreSavedOnYesOnlyAndWithoutAskingAtTheEnd)
{
    CTravineDataBaseInterface* library = CTravineDataBaseInterface::GetInstance();
    CTravineEntityOperationInterface* entities = CTravineEntityOperationInterface::GetInstance();
    const std::string entry = CDataBaseFile::GetDataBaseFolder() + "lib.trv";
    ASSERT_EQ(library->CreateMasterStruct(entry), 1);
    // Writes a project with known cells over the new structure's file, so that the handle of its
    // Top cell is known and can be passed to OpenDataBase.
    const uint32_t top = WriteProject(entry, {"Top", "Sub"})[0];

    // Opens the structure as the library window does and adds a cell to it.
    auto openStructure = [&] {
        // The spy is local to the call, so a count of one means this load and not an earlier one.
        // The added cell makes a save visible: a stored structure has one cell more than before,
        // an unsaved one the same number.
        const int doc = mgr->newEntityOperationObject("lib");
        QSignalSpy loaded(mgr, &OperateManager::sigLoadTRV);
        EXPECT_TRUE(CTravineDataFileInterface::GetInstance()->OpenDataBase(uint32_t(doc), top, entry));
        EXPECT_TRUE(WaitCount(loaded, 1));
        QTest::qWait(0);
        EXPECT_NE(windowOf(doc, int(top)), nullptr);
        uint32_t cell = 0;
        std::string name;
        EXPECT_TRUE(entities->CreateCell(uint32_t(doc), cell, name));
        return doc;
    };

    // The file starts with 2 cells. Answering No leaves 2, answering Yes stores 3, and the last
    // round reopens those 3, adds one and stores 4, which is before + 2.
    const size_t before = CellNamesOf(entry).size();
    questionAnswer = QMessageBox::No;
    mgr->closeEntityOperationObject(openStructure());
    drainWorker();
    EXPECT_EQ(boxes()[0], "提示/是否要保存DataBase的lib主结构？");
    EXPECT_EQ(CellNamesOf(entry).size(), before);

    questionAnswer = QMessageBox::Yes;
    mgr->closeEntityOperationObject(openStructure());
    drainWorker();
    // Index 2 because the list so far is the first question, the marker's box from drainWorker,
    // and now the second question.
    EXPECT_EQ(boxes()[2], "提示/是否要保存DataBase的lib主结构？");
    EXPECT_EQ(CellNamesOf(entry).size(), before + 1);

    const int last = openStructure();
    const size_t asked = boxes().size();
    // closeAll saves the changed structure without a question. The one box that is added belongs
    // to the marker, while the file still gains its cell.
    mgr->closeAll();
    EXPECT_TRUE(mgr->objects().empty());
    drainWorker();
    EXPECT_EQ(boxes().size(), asked + 1);
    EXPECT_EQ(CellNamesOf(entry).size(), before + 2);
    EXPECT_FALSE(KernelKnows(last));
}

TEST_F(OperateManagerTest, BitmapImportShowsTheIndicatorUntilItsResultRepaintsTheCanvas)
{
    mgr->newLayoutFile();
    // The new window fits itself to its cell once, a short while later: let that pass first.
    ASSERT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWaitMs));
    const auto [doc, cell] = mgr->activeDrawCell();
    CellTabWidget* canvas = mgr->activeCanvas();
    ASSERT_NE(canvas, nullptr);
    const std::string bmp = (dir / "bild 1.bmp").string();
    PutFile(bmp, filestest::Bmp({"##..", "#..#"}));

    // Repaints are compared with this starting count, because the canvas has already been painted
    // while it was opened and fitted.
    const int repaints = canvas->repaintCount();
    mgr->slotImportBmp(doc, cell, QString::fromStdString(bmp), 0, 10, 4, 2, 1.5, 7, 3);
    ASSERT_NE(mgr->loadingWidget(), nullptr);
    EXPECT_TRUE(mgr->loadingWidget()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return mgr->loadingWidget() == nullptr; }, kWaitMs));
    EXPECT_EQ(canvas->repaintCount(), repaints + 1);

    // A result without indicator repaints nothing.
    std::thread([&] { mgr->BMPFileImportResult(uint32_t(doc), uint32_t(cell), true); }).join();
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(canvas->repaintCount(), repaints + 1);

    // A refused import removes the indicator at once and says so.
    mgr->slotImportBmp(doc, cell, QString::fromStdString((dir / "missing.bmp").string()), 0, 0, 1, 1, 1, 0, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(mgr->loadingWidget(), nullptr);
    EXPECT_EQ(canvas->repaintCount(), repaints + 1);
    EXPECT_EQ(boxes(), std::vector<std::string>{"warning/导入图片失败!"});

    // A picture beyond the layout is refused by the worker, which gives the reason.
    mgr->slotImportBmp(doc, cell, QString::fromStdString(bmp), 3e6, 0, 4, 2, 1.5, 7, 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mgr->loadingWidget() == nullptr; }, kWaitMs));
    ASSERT_EQ(boxes().size(), 2u);
    EXPECT_EQ(boxes()[1], std::string("warning/导入图片失败：") + kBeyondLayoutMessage);
    EXPECT_EQ(canvas->repaintCount(), repaints + 1);
}

TEST_F(OperateManagerTest, NetworkStatesFromMockrigAndFailedSwitchReports)
{
    QSignalSpy states(mgr, &OperateManager::sigNetworkStateUpdateEvent);
    // The command makes the peer send a state report, which travels through the kernel to the
    // manager's signal: state 2, switched on.
    ASSERT_TRUE(CTravineEntityOperationInterface::GetInstance()->SetGlobalCommand(602));
    ASSERT_TRUE(states.wait(kWaitMs)) << host->kernelLog();
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(states[0][0].value<ushort>(), 2);
    EXPECT_TRUE(states[0][1].toBool());
    EXPECT_TRUE(boxes().empty());

    // Failed switch reports from a kernel thread: a box each, nothing emitted.
    std::thread([&] {
        mgr->NetworkStateUpdateEvent(2, false);
        mgr->NetworkStateUpdateEvent(3, false);
    }).join();
    ASSERT_TRUE(waitForBoxes(2));
    EXPECT_EQ(boxes(), (std::vector<std::string>{"提示/束闸开关打开失败", "提示/SEM主扫/外扫切换失败"}));

    // Losing the link is told in the status bar alone: neither the number of state signals nor the
    // number of boxes may change.
    host->peers().stopPeers();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->mainStatusBar()->noticeLab->text() == "网络断开"; }, kWaitMs))
        << host->kernelLog();
    EXPECT_EQ(states.size(), 1);
    EXPECT_EQ(boxes().size(), 2u);

    // The pattern generator is back where it was: the link is opened again by itself.
    mockrig::PeerHostOptions options;
    // The new peer must listen on the same ports as the old one, since the kernel is given no new
    // address and tries to reach the one it knows.
    options.trvPort = host->trvPort();
    options.galilPort = host->galilPort();
    ASSERT_TRUE(host->peers().startPeers(options).ok);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->mainStatusBar()->noticeLab->text() == "网络已重新连接"; },
                                kWaitMs))
        << host->kernelLog();
    EXPECT_EQ(boxes().size(), 2u);
}

TEST_F(OperateManagerTest, EdfFilesConvertToCifAndGdsWithTheirBoxes)
{
    // Folder and file names mix blanks, umlauts and Chinese characters, so the conversion has to
    // cope with them both when reading and when naming its output.
    const fs::path odd = dir / "edf ä";
    const std::string one = (odd / "one.edf").string(), two = (odd / "zwei ü 二.edf").string(),
                      three = (odd / "three.edf").string();
    for (const auto& p : {one, two, three})
        PutFile(p, EdfBytes());

    files = {QString::fromStdString(one)};
    mgr->EDF2CIFFile();
    ASSERT_TRUE(waitForBoxes(1));
    // Two files in one selection still end in a single box, so the total after both conversions is
    // 2.
    files = {QString::fromStdString(two), QString::fromStdString(three)};
    mgr->EDF2GDSIIFile();
    ASSERT_TRUE(waitForBoxes(2));
    EXPECT_EQ(boxes(), (std::vector<std::string>{"info/EDF转CIF文件成功!", "info/EDF转GDS文件成功!"}));
    const QStringList made = QDir(QString::fromStdString(odd.string())).entryList({"*.cif", "*.gds"}, QDir::Files);
    EXPECT_EQ(made.filter(".cif").size(), 1) << made.join(',').toStdString();
    EXPECT_GE(made.filter(".gds").size(), 1) << made.join(',').toStdString();
    EXPECT_EQ(prompts.requests()[0].caption, "打开EDF文件");
    EXPECT_EQ(prompts.requests()[0].filter, "EDF(*.edf)");
    EXPECT_TRUE(prompts.requests()[0].folder.endsWith("/Dest"));

    // Refused paths end in the failure boxes; a cancelled dialog does nothing.
    files = {QString::fromStdString((dir / "missing.edf").string())};
    mgr->EDF2CIFFile();
    mgr->EDF2GDSIIFile();
    files = {};
    mgr->EDF2CIFFile();
    mgr->EDF2GDSIIFile();
    // The missing file gave one box for each of the two conversions, 2 + 2 = 4; the two cancelled
    // dialogs added none. No wait is needed, because the refusal comes inside the call.
    EXPECT_EQ(boxes().size(), 4u);
    EXPECT_EQ(boxes()[2], "warning/EDF转CIF文件失败!");
    EXPECT_EQ(boxes()[3], "warning/EDF转GDS文件失败!");

    // A disk too full for the exported file: the boxes say why and nothing is left beside the
    // EDF files.
    const fs::path full = dir / "full";
    const std::string a = (full / "a.edf").string(), b = (full / "b.edf").string();
    PutFile(a, EdfBytes());
    PutFile(b, EdfBytes());
    {
        // The limit on file size stands in for a full disk. The EDF files are written before it
        // applies, and both boxes are awaited inside the scope, because the worker must still be
        // under the limit while it writes.
        travine::test::ScopedFileSizeLimit limit(64);
        files = {QString::fromStdString(a)};
        mgr->EDF2CIFFile();
        ASSERT_TRUE(waitForBoxes(5));
        files = {QString::fromStdString(b)};
        mgr->EDF2GDSIIFile();
        ASSERT_TRUE(waitForBoxes(6));
    }
    EXPECT_EQ(boxes()[4], "warning/EDF转CIF文件失败：磁盘空间不足");
    EXPECT_EQ(boxes()[5], "warning/EDF转GDS文件失败：磁盘空间不足");
    // Hidden files are listed too, so a half-written temporary file with a leading dot would also
    // be found.
    EXPECT_EQ(QDir(QString::fromStdString(full.string())).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"a.edf", "b.edf"}));
}

TEST_F(OperateManagerTest, DrawingGoesToTheDatabaseThenToEdfAndGivesItsIdealMarks)
{
    mgr->newLayoutFile();
    // The new window fits itself to its cell once, a short while later: let that pass first.
    ASSERT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWaitMs));
    const auto [doc, cell] = mgr->activeDrawCell();
    ASSERT_GT(doc, 0);
    // Puts a rectangle straight into the kernel's document, without the canvas or its tools. It
    // needs a handle of its own from the counter, like any other entity.
    auto addRect = [&](int32_t layer, double x1, double y1, double x2, double y2) {
        auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(x1, y1), STRUCT_POINT2D(x2, y2), layer);
        rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
        rect->LayerID = layer;
        ASSERT_TRUE(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(doc))->GetEntityDataMgr()->AddEntityToCell(
            uint32_t(cell), std::move(rect)));
    };
    addRect(1, 0, 0, 400000, 400000);
    // Three crosses on layer 62, each made of two bars. Around x = 180000 the horizontal bar runs
    // from 177000 to 183000, which is the mark width of 6000 expected below; the six rectangles
    // must come back as three marks.
    for (auto [x, y] : {std::pair{180000.0, 180000.0}, {220000.0, 180000.0}, {180000.0, 220000.0}}) {
        addRect(62, x - 3000, y - 500, x + 3000, y + 500);
        addRect(62, x - 500, y - 3000, x + 500, y + 3000);
    }
    CTravineEntityOperationInterface* entities = CTravineEntityOperationInterface::GetInstance();
    ASSERT_TRUE(entities->SetWorkAreaParam(uint32_t(doc), uint32_t(cell), {true, 0, 0, 400, 400}));

    mgr->setConvertRule();
    SelectTranformLayerPanel* panel = nullptr;
    // setConvertRule first has the drawing stored in the database, and the panel opens when that
    // result arrives. The manager does not hand the panel out, so it is searched among the
    // top-level widgets; panel is non-null only when the search succeeded.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if ((panel = qobject_cast<SelectTranformLayerPanel*>(w)))
                    return true;
            return false;
        },
        kWaitMs))
        << host->kernelLog();
    EXPECT_EQ(panel->parentWidget(), window.get());
    EXPECT_EQ(panel->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(panel->isWindow());
    EXPECT_TRUE(panel->testAttribute(Qt::WA_DeleteOnClose));
    // The panel deletes itself on closing, so the pointer must not be used after this.
    panel->close();

    std::string layers;
    ASSERT_TRUE(entities->GetEDFLayerName(uint32_t(doc), uint32_t(cell), layers));
    // Selects the layers through the kernel's interface, in place of the choice a user would make
    // in the panel. Layer 62 has to be among them, because the marks are looked for there
    // afterwards.
    ASSERT_TRUE(entities->SetEDFSelectLayer(uint32_t(doc), uint32_t(cell),
                                            R"({"Data":{"LayerArray":[{"LayerID":1},{"LayerID":62}]}})"));
    QSignalSpy closed(mgr, &OperateManager::sigCloseExportEDFPanel);
    mgr->startConvert();
    ASSERT_TRUE(WaitCount(closed, 1)) << host->kernelLog();

    // Layers 61 to 63 are offered as candidates, but only 62 holds crosses, so it must be the one
    // chosen. With 61 alone, the later call finds nothing and returns false.
    ASSERT_TRUE(mgr->extractIdealMarks({61, 62, 63})) << host->kernelLog();
    IdealMarks* marks = IdealMarks::instance();
    EXPECT_EQ(marks->markLayerId(), 62);
    std::vector<STRUCT_TASK_MARK> all;
    marks->getMarks(all);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NEAR(all[0].markWidth, 6000, 1);
    EXPECT_TRUE(marks->workArea().IsExist);
    EXPECT_FALSE(mgr->extractIdealMarksOfCell({61}, doc, cell));

    // A transfer into the database that the user did not start (a batch run's) opens no layer
    // choice: the choice belongs to the "设置转换规则" that asked for it.
    auto layerChoices = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            n += qobject_cast<SelectTranformLayerPanel*>(w) != nullptr && w->isVisible();
        return n;
    };
    // The panel closed above is deleted by a deferred event. It is delivered now, so that the
    // counts that follow start from zero.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(layerChoices(), 0);
    QSignalSpy stored(mgr, &OperateManager::sigGraphic2DatabaseResultEvent);
    // Goes directly to the kernel and past setConvertRule, so the manager has no request noted
    // when the result arrives.
    ASSERT_TRUE(entities->SetGeomSegConvertParam(doc, cell));
    ASSERT_TRUE(WaitCount(stored, 1)) << host->kernelLog();
    QCoreApplication::processEvents();
    EXPECT_EQ(layerChoices(), 0);
    EXPECT_TRUE(boxes().empty());

    // A refused database step after the user's request ends in its box; the real result that
    // follows finds no request left.
    mgr->setConvertRule();
    // The failure is reported by hand before the real result arrives. It shows the box and uses up
    // the request, so the real result must not open a panel any more.
    mgr->Graphic2DatabaseResultEvent(false);
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(boxes(), std::vector<std::string>{"提示/图形保存到数据库失败！"});
    // Three results in total: the transfer started above, the failure reported by hand and the
    // real result of the last request.
    ASSERT_TRUE(WaitCount(stored, 3)) << host->kernelLog();
    QCoreApplication::processEvents();
    EXPECT_EQ(layerChoices(), 0);
}

TEST_F(OperateManagerTest, LibraryImportsEndInTheirBoxes)
{
    WriteProject(dir / "imp.trv", {"Top"});
    const std::string broken = (dir / "broken.trv").string();
    // Import accepts the file because it exists; the content fails later in the worker. The text
    // starts with "n", which could still begin the JSON word null, and the "o" after it breaks
    // that, hence offset 1 in the message.
    PutFile(broken, "not a project");
    ASSERT_TRUE(CTravineDataFileInterface::GetInstance()->ImportDataFile((dir / "imp.trv").string()));
    ASSERT_TRUE(waitForBoxes(1));
    ASSERT_TRUE(CTravineDataFileInterface::GetInstance()->ImportDataFile(broken));
    ASSERT_TRUE(waitForBoxes(2));
    EXPECT_EQ(boxes(), (std::vector<std::string>{"导入/导入成功", "导入/导入失败：JSON格式错误（偏移 1）"}));
}

}  // namespace

namespace {

// One document per file: opening a file that is open (or still loading), by any path to it,
// brings its window to the front and reads nothing again.
TEST_F(OperateManagerTest, AnOpenFileIsShownAgainNotReadAgain)
{
    const auto handles = WriteProject(dir / "einmal.trv", {"Top", "Mid"});
    const QString path = QString::fromStdString((dir / "einmal.trv").string());
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "einmal.trv", dir / "link.trv");
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    // Twice before the first load has ended: one document, one load, one window.
    const int doc = mgr->openFile(1, path);
    ASSERT_GT(doc, 0);
    // No event loop has run since the first call, so the load is still pending. The manager must
    // know the file from the moment it is opened, not from the end of its load.
    EXPECT_EQ(mgr->openFile(1, path), doc);
    ASSERT_TRUE(WaitCount(loaded, 1));
    // Handles what is still posted, so that a second load or window would have shown itself before
    // the counts are checked.
    ASSERT_TRUE(travine::test::DrainPostedEvents());
    EXPECT_EQ(loaded.size(), 1);
    ASSERT_EQ(drawWindows().size(), 1u);
    MyMdiWindow* shown = drawWindows()[0];

    // The spellings lead to one file, so the manager has to compare the files behind the paths and
    // not the strings. The last case asks for another type and still gets the open document: the
    // file decides, not the type.
    const struct {
        const char* name;
        int type;
        QString path;
    } again[] = {
        {"the same path", 1, path},
        {"another spelling", 1, QString::fromStdString((dir / "sub" / ".." / "einmal.trv").string())},
        {"a link to it", 1, QString::fromStdString((dir / "link.trv").string())},
        {"as another type", 3, path},
    };
    for (const auto& c : again) {
        SCOPED_TRACE(c.name);
        // Another window is put in front first; otherwise the drawing window would already be
        // active and the check after openFile would prove nothing.
        window->mdiArea()->setActiveSubWindow(window->toolWindow(0));
        ASSERT_NE(window->mdiArea()->activeSubWindow(), shown);
        EXPECT_EQ(mgr->openFile(c.type, c.path), doc);
        EXPECT_EQ(window->mdiArea()->activeSubWindow(), shown);
        ASSERT_TRUE(travine::test::DrainPostedEvents());
        EXPECT_EQ(loaded.size(), 1);
        EXPECT_EQ(mgr->objects().size(), 1u);
        EXPECT_EQ(drawWindows().size(), 1u);
    }
    // Through the main window's 打开 too.
    files = {path};
    // The main window asks for its file through a dialog, which the prompt handler answers with
    // the path set in files.
    window->openFile();
    ASSERT_TRUE(travine::test::DrainPostedEvents());
    EXPECT_EQ(mgr->objects().size(), 1u);
    EXPECT_EQ(mgr->activeDrawCell(), std::make_pair(doc, int(handles[0])));
    EXPECT_TRUE(boxes().empty());

    // Closed, the file opens anew.
    shown->close();
    // Closing the only drawing window closes the document too, but not within the call. Until it
    // has left the manager, opening the path would still find the old document.
    ASSERT_TRUE(QTest::qWaitFor([&] { return mgr->objects().empty(); }, kWaitMs));
    const int next = mgr->openFile(1, path);
    EXPECT_NE(next, doc);
    ASSERT_TRUE(WaitCount(loaded, 2));
}


TEST_F(OperateManagerTest, ASaveOntoAnotherOpenDocumentsFileIsRefused)
{
    WriteProject(dir / "offen.trv", {"Top", "Mid"});
    const QString path = QString::fromStdString((dir / "offen.trv").string());
    fs::create_symlink(dir / "offen.trv", dir / "link.trv");
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    const int open = mgr->openFile(1, path);
    ASSERT_GT(open, 0);
    ASSERT_TRUE(WaitCount(loaded, 1));
    mgr->newLayoutFile();
    ASSERT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWaitMs));
    const int other = mgr->activeDrawCell().first;
    ASSERT_GT(other, 0);
    ASSERT_NE(other, open);

    const std::vector<std::string> kept{"Top", "Mid"};
    const QString refused = QStringLiteral("保存文件失败：文件已在另一个窗口中打开");
    // The second case names no extension: ".trv" has to be added before the comparison, or the
    // clash with offen.trv would be missed. The third reaches the file through a symbolic link,
    // and the fourth takes the separate way of saveCopy.
    const struct {
        const char* name;
        QString path;
        bool copy;
    } cases[] = {
        {"its path", path, false},
        {"without the extension", QString::fromStdString((dir / "offen").string()), false},
        {"through a link", QString::fromStdString((dir / "link.trv").string()), false},
        {"as a copy", path, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.copy ? mgr->saveCopy(other, c.path) : mgr->saveFile(1, other, c.path));
        EXPECT_EQ(mgr->saveFailureText(other), refused);
        // The reason is handed out once. The first call returns it and clears it, and the next one
        // falls back to the general text, so a reason cannot be shown again for a later failure.
        EXPECT_EQ(mgr->saveFailureText(other), QStringLiteral("保存文件失败"));
    }
    // A write that was queued despite the refusal would be over after this, so unchanged cell
    // names prove that nothing was written to the open file.
    drainWorker();
    EXPECT_EQ(CellNamesOf(path.toStdString()), kept);
    EXPECT_EQ(mgr->documentOfFile(path), open);
    // The refused saves must not give the new document a path either, or it would count as the
    // owner of a file that belongs to the other one.
    EXPECT_TRUE(mgr->objects().at(other).m_strPath.isEmpty());

    // The document's own file and a free one save as before.
    const size_t before = boxes().size();
    ASSERT_TRUE(mgr->saveFile(1, open, path));
    ASSERT_TRUE(mgr->saveFile(1, other, QString::fromStdString((dir / "frei.trv").string())));
    ASSERT_TRUE(waitForBoxes(before + 2));
    EXPECT_EQ(boxes()[before], "保存文件/保存文件成功");
    EXPECT_EQ(boxes()[before + 1], "保存文件/保存文件成功");
    EXPECT_EQ(CellNamesOf(path.toStdString()), kept);
}

}  // namespace
