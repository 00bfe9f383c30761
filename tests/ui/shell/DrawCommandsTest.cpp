// The operation manager's drawing commands and the main window's file slots on the started
// kernel: view, grid and snap commands, command states, grouping and cells, the dialogs over a
// drawing and the refusals in other windows, the property panel, and the file slots.
#include "DrawCommandsFixture.h"

#include "editor/ShapePropertyPanel.h"
#include "entity/EntityHandleCounter.h"
#include "files/TRVDataFile.h"

#include <QDoubleSpinBox>

#include <functional>

namespace {

using namespace Travine;
using drawtest::DrawCommandsTest;
using drawtest::kWaitMs;
namespace fs = std::filesystem;

TEST_F(DrawCommandsTest, ViewGridAndSnapCommandsActOnTheDrawingInFront)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    // Both grids are off while ink is counted, so the difference to the blank picture comes from
    // the rectangle alone.
    mgr->showGridPoint(false);
    mgr->showGridLine(false);
    const QImage blank = picture(canvas);
    rectangle(canvas, {300, 200}, {340, 230});
    ASSERT_EQ(entities(canvas).size(), 1u);
    const int small = inked(picture(canvas)) - inked(blank);
    EXPECT_GT(small, 0);
    mgr->showAll();
    const double fitted = view(canvas)->GetCoordinateTrans()->GetScale();
    EXPECT_GT(inked(picture(canvas)) - inked(blank), 4 * small);  // the rectangle fills the canvas
    // Each zoom step is a command followed by a click. The scale is nanometres per pixel, so
    // zooming in makes it smaller: a scale of 1.0 would become 0.854, and the step back must
    // restore it. The tolerance is relative to the fitted scale.
    mgr->scaleAdd();
    ASSERT_TRUE(click(canvas, 400, 300));
    EXPECT_NEAR(view(canvas)->GetCoordinateTrans()->GetScale(), fitted * 0.854, fitted * 1e-9);
    mgr->scaleDec();
    ASSERT_TRUE(click(canvas, 400, 300));
    EXPECT_NEAR(view(canvas)->GetCoordinateTrans()->GetScale(), fitted, fitted * 1e-9);
    mgr->showGridPoint(true);
    mgr->showGridLine(true);

    // Snapping: the fitted view is finer than the 10 nm grid, so clicks land off it only when
    // snapping is off.
    ASSERT_LT(fitted, 10.0);
    // Tests the left edge, because the centre of a snapped rectangle may lie off the grid: edges
    // at 10 and 40 give centre 25 and width 30, and 25 - 15 = 10 is on it. std::remainder measures
    // the distance to the nearest multiple, so 9.9999999 counts as on the grid just as 10.0000001
    // does.
    auto offGrid = [](const STRUCT_ENTITY& e) {
        const auto& r = static_cast<const STRUCT_RECTANGLE&>(e);
        const double left = r.CenterPoint.X - r.Width / 2;
        return std::fabs(std::remainder(left, 10.0)) > 1e-6;
    };
    // The same two pixels are used with snapping on and then off, so only the setting can explain
    // a different edge. The newest shape is the last in the cell's list.
    rectangle(canvas, {101, 103}, {157, 161});
    EXPECT_FALSE(offGrid(*entities(canvas).back()));
    mgr->attach2GridPoint(false);
    EXPECT_FALSE(CSystemConfig::GetInstance()->GetGridSetting()->AttachGridPoint);
    rectangle(canvas, {101, 103}, {157, 161});
    EXPECT_TRUE(offGrid(*entities(canvas).back()));
    // The setting sits in the shared system configuration and not in the drawing, so it is
    // switched back on before going on.
    mgr->attach2GridPoint(true);

    auto* facade = CTravineEntityOperationInterface::GetInstance();
    // The starting value is read instead of assumed: one call must flip it and a second must bring
    // it back, whatever the configuration holds.
    const bool field = facade->IsShowField(uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle()));
    mgr->showFieldGrid();
    EXPECT_NE(facade->IsShowField(uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle())), field);
    mgr->showFieldGrid();
    EXPECT_EQ(facade->IsShowField(uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle())), field);

    // Zoomed in far enough for grid points (5 px apart at least), both grids come and go in
    // the picture.
    mgr->showWindow();
    // The two clicks mark a window of 40 by 30 pixels that is enlarged to the canvas.
    ASSERT_TRUE(click(canvas, 100, 100));
    ASSERT_TRUE(click(canvas, 140, 130));
    // At 2.0 nm per pixel the 10 nm grid step is 10 / 2.0 = 5 pixels wide; a smaller scale spreads
    // the points further.
    ASSERT_LT(view(canvas)->GetCoordinateTrans()->GetScale(), 2.0);
    // The grids go off one at a time, so each changed picture belongs to one of them. With both on
    // again the picture must match this one pixel for pixel, which also requires that the view has
    // not moved.
    const QImage both = picture(canvas);
    mgr->showGridPoint(false);
    const QImage lines = picture(canvas);
    EXPECT_NE(lines, both);
    mgr->showGridLine(false);
    const QImage none = picture(canvas);
    EXPECT_NE(none, lines);
    mgr->showGridPoint(true);
    EXPECT_NE(picture(canvas), none);
    mgr->showGridLine(true);
    EXPECT_EQ(picture(canvas), both);
    EXPECT_TRUE(boxes().empty());
}

TEST_F(DrawCommandsTest, CommandStatesWithAndWithoutADrawing)
{
    STRUCT_COMMAND_STATUS status;
    // Both flags start as true, so a false result must have been written by the call and cannot be
    // a leftover default.
    status.IsChecked = status.IsEnabled = true;
    mgr->getCommandStatus(status, 405);
    EXPECT_FALSE(status.IsChecked || status.IsEnabled);
    // 404 is the paste command; it has to be disabled here so that the enabled state further down
    // can be put down to the copy board.
    mgr->getCommandStatus(status, 404);
    EXPECT_FALSE(status.IsEnabled);

    // A project file on the copy board enables pasting without a drawing.
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {300, 200}, {340, 230});
    // The copy board is loaded from a file, so the drawing must be saved first, and the success
    // box is awaited before the file is read.
    const std::string path = (dir / "板 a.trv").string();
    files = {QString::fromStdString(path)};
    window->saveFile();
    ASSERT_TRUE(waitForBoxes(1));
    ASSERT_EQ(boxes()[0], "保存文件/保存文件成功");
    ASSERT_TRUE(CTravineEntityOperationInterface::GetInstance()->LoadTRVToCopyBoard(path, 3));
    window->closeFile();
    // Gives the event loop a turn, so that the closed drawing is gone before the manager is asked
    // for its canvas.
    QTest::qWait(0);
    ASSERT_EQ(mgr->activeCanvas(), nullptr);
    mgr->getCommandStatus(status, 404);
    EXPECT_TRUE(status.IsEnabled);

    // With a drawing, the kernel's pair for its view.
    canvas = newDrawing();
    STRUCT_COMMAND_STATUS kernel;
    CTravineEntityOperationInterface::GetInstance()->GetCommandStatus(kernel, uint32_t(canvas->documentId()),
                                                                      uint32_t(canvas->cellHandle()), 4);
    // Choosing the command is what makes the kernel report it as checked.
    ASSERT_TRUE(command(canvas, 4));
    mgr->getCommandStatus(status, 4);
    CTravineEntityOperationInterface::GetInstance()->GetCommandStatus(kernel, uint32_t(canvas->documentId()),
                                                                      uint32_t(canvas->cellHandle()), 4);
    EXPECT_EQ(status.IsChecked, kernel.IsChecked);
    EXPECT_EQ(status.IsEnabled, kernel.IsEnabled);
    // The two comparisons above would also hold if both sides reported false; this line rules that
    // out.
    EXPECT_TRUE(status.IsChecked);
}

TEST_F(DrawCommandsTest, GroupingAndCellsOfTheDrawing)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {150, 150});
    rectangle(canvas, {300, 300}, {350, 350});
    auto shapes = entities(canvas);
    ASSERT_EQ(shapes.size(), 2u);
    CSelection* selection = view(canvas)->GetSelection();
    // Selection works by handle, and the clones carry the handles of the kernel's own shapes, so
    // they can be used to pick them.
    ASSERT_TRUE(selection->AddToSelection(shapes[0]->Handle));
    ASSERT_TRUE(selection->AddToSelection(shapes[1]->Handle));
    // Grouping must change the data and also redraw the canvas. How many repaints it takes is left
    // open, hence the comparison with greater-than.
    const int repaints = canvas->repaintCount();
    mgr->groupChunk();
    ASSERT_EQ(entities(canvas).size(), 1u);
    EXPECT_GT(canvas->repaintCount(), repaints);
    // The group is a new entity in place of the two shapes, so its handle is read from the cell
    // and selected before it can be separated.
    const uint32_t group = entities(canvas)[0]->Handle;
    selection->ClearAll();
    ASSERT_TRUE(selection->AddToSelection(group));
    mgr->separateChunk();
    EXPECT_EQ(entities(canvas).size(), 2u);
    EXPECT_TRUE(boxes().empty());
    // Nothing picked: the kernel refuses with its message.
    selection->ClearAll();
    mgr->groupChunk();
    ASSERT_EQ(boxes().size(), 1u);
    // rfind with position 0 is a starts-with test. The wording after the title is left open; it
    // only must not be empty.
    EXPECT_EQ(boxes()[0].rfind("提示/", 0), 0u);
    EXPECT_GT(boxes()[0].size(), std::string("提示/").size());

    // A second cell in its own window; deleting it leaves the document open.
    const int document = canvas->documentId();
    mgr->newChunk();
    CellTabWidget* second = mgr->activeCanvas();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, canvas);
    EXPECT_EQ(second->documentId(), document);
    // Becomes null when the canvas is destroyed. From then on the plain canvas pointer must not be
    // used, which is why the document id was copied earlier.
    QPointer<CellTabWidget> first = canvas;
    // deleteChunk acts on the drawing in front, so the window of the cell to be deleted is
    // activated first, here and again for the second cell.
    window->mdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(canvas->parentWidget()));
    mgr->deleteChunk();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, kWaitMs));
    window->mdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(second->parentWidget()));
    mgr->deleteChunk();
    QTest::qWait(0);
    // Asserted before at(), which would throw for an id that is gone.
    ASSERT_TRUE(mgr->objects().count(document));
    EXPECT_TRUE(mgr->objects().at(document).m_cells.empty());
    EXPECT_NE(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(document)), nullptr);
}

// Edit->Paste of a reference whose cell was deleted since the copy leaves it out and says so,
// instead of a reference to nothing that each repaint logged and undo later dropped in silence.
TEST_F(DrawCommandsTest, PasteSaysWhatItLeftOut)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {150, 150});
    CEntityDataMgr* data =
        CEntityOperationMgr::GetInstance()->GetEntityOperationObject(uint32_t(canvas->documentId()))->GetEntityDataMgr();
    uint32_t placed = 0;
    std::string name;
    // Fills in the handle and name of a new, empty cell in the same document, which the reference
    // will point to.
    ASSERT_TRUE(data->CreateCell(placed, name));
    auto reference = std::make_unique<STRUCT_INSTANCE>();
    // An entity put in by hand needs a handle of its own, since the selection finds entities by
    // handle.
    reference->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    reference->CellHandle = placed;
    // Ownership passes to the cell, so reference is empty afterwards.
    ASSERT_TRUE(data->AddEntityToCell(uint32_t(canvas->cellHandle()), std::move(reference)));
    CSelection* selection = view(canvas)->GetSelection();
    for (const auto& e : entities(canvas))
        ASSERT_TRUE(selection->AddToSelection(e->Handle));
    // 403 copies the selected rectangle and reference, and 404 pastes them while the referenced
    // cell still exists: 2 + 2 = 4 entities and no message.
    mgr->runViewCommand(403);
    mgr->runViewCommand(404);
    EXPECT_EQ(entities(canvas).size(), 4u);
    EXPECT_TRUE(boxes().empty());

    // Deleting the cell also takes its two references out of the drawing, so two of the four
    // entities remain. The copy board still holds the rectangle and the reference, and the next
    // paste can add only the rectangle.
    ASSERT_TRUE(data->DeleteCell(placed));
    mgr->runViewCommand(404);
    EXPECT_EQ(boxes(), std::vector<std::string>{"提示/1 个引用的单元不存在，未粘贴"});
    const auto after = entities(canvas);
    ASSERT_EQ(after.size(), 3u);  // two rectangles before, one pasted; no reference
    for (const auto& e : after)
        EXPECT_EQ(e->EntityType, ENTITY_RECTANGLE);
}

TEST_F(DrawCommandsTest, DialogsOpenOverTheDrawingAndOtherWindowsRefuseTheOperations)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    QWidget* drawWindow = canvas->parentWidget();
    // A real Qt mouse event, unlike click(): the canvas itself must see the press to record the
    // text that the BMP dialog takes over below.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(12, 34));

    // The argument is a null pointer that serves only to name the type and is not read. The result
    // is the dialog if exactly one of that type is a direct child of the drawing's window, is
    // itself a window and is deleted on close; otherwise it is null.
    auto opened = [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        const auto found = drawWindow->findChildren<T*>(Qt::FindDirectChildrenOnly);
        return found.size() == 1 && found[0]->isWindow() && found[0]->testAttribute(Qt::WA_DeleteOnClose)
                   ? found[0]
                   : nullptr;
    };
    mgr->manageChunk();
    ASSERT_NE(opened((ChunkManagerWidget*)nullptr), nullptr);
    mgr->manageLayer();
    ASSERT_NE(opened((LayerManagerPanel*)nullptr), nullptr);
    mgr->importBmpFile();
    ImportBMPWidget* bmp = opened((ImportBMPWidget*)nullptr);
    ASSERT_NE(bmp, nullptr);
    EXPECT_FALSE(canvas->lastPressText().empty());
    EXPECT_EQ(bmp->pressText(), QString::fromStdString(canvas->lastPressText()));
    mgr->quoteChunk();
    mgr->matrixCopy();
    mgr->workareaChunk();
    CellReferenceWidget* reference = opened((CellReferenceWidget*)nullptr);
    MatrixCopyWidget* matrix = opened((MatrixCopyWidget*)nullptr);
    WorkareaWidget* area = opened((WorkareaWidget*)nullptr);
    ASSERT_TRUE(reference && matrix && area);
    int repaints = canvas->repaintCount();
    // The signals are emitted by hand in place of pressing the dialogs' buttons. Each must cause
    // exactly one repaint, so three are expected.
    emit reference->sigCellReferenceOk();
    emit matrix->sigCellReferenceOk();
    emit area->sigSaved();
    EXPECT_EQ(canvas->repaintCount(), repaints + 3);
    // Closing only schedules the deletion, so the pointer turns null after the deferred events
    // have been sent.
    QPointer<QWidget> closing = reference;
    reference->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closing.isNull());

    mgr->openSelectMarkLayer();
    auto* markLayers = window->findChild<SelectGetMarkLayerPanel*>();
    ASSERT_NE(markLayers, nullptr);
    EXPECT_TRUE(markLayers->isWindow() && markLayers->isVisible());
    markLayers->close();
    QString arbitrary;
    // The form is modal and exists only while slotArbtraForm runs, so it is examined inside the
    // handler. The empty optional then lets the fixture end it with 0, and the stored title proves
    // that the handler met the form.
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind == PromptKind::Dialog && qobject_cast<ArbtraForm*>(r.dialog)) {
            EXPECT_EQ(r.dialog->parent(), nullptr);
            EXPECT_EQ(r.dialog->windowModality(), Qt::ApplicationModal);
            arbitrary = r.title;
        }
        return std::nullopt;
    };
    mgr->slotArbtraForm();
    EXPECT_FALSE(arbitrary.isEmpty());
    onPrompt = nullptr;

    // This panel is looked up under the main window, not under the drawing's window as the dialogs
    // above were.
    mgr->openEDFExportPanel();
    auto* edf = window->findChild<EDFExportPanel*>();
    ASSERT_NE(edf, nullptr);
    QPointer<QWidget> edfAlive = edf;
    mgr->closeExportEDFPanel();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(edfAlive.isNull());

    // A tool window in front: every named operation is refused by name, the kernel untouched.
    window->mdiArea()->setActiveSubWindow(window->toolWindow(2));
    // No canvas is in front, yet the drawing stays open behind the tool window; its shapes,
    // repaints and cells can be counted before and after.
    ASSERT_EQ(mgr->activeCanvas(), nullptr);
    const size_t shapes = entities(canvas).size();
    repaints = canvas->repaintCount();
    // std::function rather than a bare member pointer: GCC 12 builds the call through an array
    // of member pointers wrongly under UBSan.
    const struct {
        std::function<void(OperateManager*)> slot;
        const char* name;
    } cases[] = {
        {&OperateManager::newChunk, "新建图块"},      {&OperateManager::deleteChunk, "删除图块"},
        {&OperateManager::manageChunk, "管理图块"},   {&OperateManager::quoteChunk, "引用图块"},
        {&OperateManager::groupChunk, "组合图块"},    {&OperateManager::separateChunk, "分离图块"},
        {&OperateManager::matrixCopy, "矩阵复制"},    {&OperateManager::workareaChunk, "工作区域"},
        {&OperateManager::manageLayer, "管理图层"},   {&OperateManager::importBmpFile, "导入 BMP"},
        {&OperateManager::showAll, "绘图操作"},       {&OperateManager::scaleAdd, "绘图操作"},
        {&OperateManager::showFieldGrid, "绘图操作"},
    };
    // Counts the cells of the drawing's document, despite the name, so that a cell added or
    // deleted by a refused call would show.
    const size_t docs = mgr->objects().at(canvas->documentId()).m_cells.size();
    for (const auto& c : cases) {
        // Several cases share one text, so without hiding the label the warning of the case before
        // could pass for the new one.
        hideWarning();
        c.slot(mgr);
        EXPECT_EQ(warningText(), QStringLiteral("当前窗口不支持%1").arg(QString::fromUtf8(c.name))) << c.name;
    }
    hideWarning();
    EXPECT_FALSE(mgr->insertMark(QStringLiteral("x.trv"), 1));
    EXPECT_EQ(warningText(), QStringLiteral("当前窗口不支持导入到当前绘图"));
    EXPECT_EQ(entities(canvas).size(), shapes);
    EXPECT_EQ(canvas->repaintCount(), repaints);
    EXPECT_EQ(mgr->objects().at(canvas->documentId()).m_cells.size(), docs);
    EXPECT_EQ(mgr->objects().size(), 1u);
    // Only the reference dialog, opened over a drawing of one cell, spoke.
    EXPECT_EQ(boxes(), std::vector<std::string>{"错误/引用操作失败!至少要有2个图块!"});
}

TEST_F(DrawCommandsTest, PropertyPanelEditsTheSelectedRectangle)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {150, 150});
    const auto before = entities(canvas);
    // Refers to a clone held by before, so it keeps the old geometry after the panel has changed
    // the kernel's rectangle.
    const auto& rect = static_cast<const STRUCT_RECTANGLE&>(*before[0]);
    ASSERT_TRUE(view(canvas)->GetSelection()->AddToSelection(rect.Handle));
    mgr->showPropertyPanel();
    RectanglePropertyPanel* panel = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = dynamic_cast<RectanglePropertyPanel*>(w))
            panel = p;
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(panel->isVisible());
    auto* right = panel->findChild<QDoubleSpinBox*>("sEndX");
    ASSERT_NE(right, nullptr);
    // The kernel counts in nanometres and the panel in micrometres. Setting the right edge to the
    // left edge + 5.0 makes the width 5.0 * 1000 = 5000 nm, whatever it was before.
    const double leftUm = (rect.CenterPoint.X - rect.Width / 2) / 1000.0;
    right->setValue(leftUm + 5.0);
    QPointer<QWidget> alive = panel;
    // Accepting writes the new edge back and closes the panel; the deletion is deferred, so the
    // events are sent before the pointer is checked.
    panel->findChild<QPushButton*>("okBtn")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    const auto after = entities(canvas);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NEAR(static_cast<const STRUCT_RECTANGLE&>(*after[0]).Width, 5000.0, 1e-6);

    // Attribute texts that are no JSON object open no panel.
    for (const char* text : {"", "[1,2]", "\"Data\"", "{\"Data\":", "not json"})
        EXPECT_FALSE(PropertyPanelBase::parseAttributes(text).has_value()) << text;
    EXPECT_TRUE(PropertyPanelBase::parseAttributes("{\"Data\":{}}").has_value());
    // Type codes without a panel open nothing.
    EXPECT_EQ(PropertyPanelBase::create(10), nullptr);
    EXPECT_EQ(PropertyPanelBase::create(12), nullptr);
    // The created panel belongs to the caller; the temporary unique_ptr deletes it at the end of
    // the statement.
    EXPECT_NE(std::unique_ptr<PropertyPanelBase>(PropertyPanelBase::create(11)), nullptr);
}

TEST_F(DrawCommandsTest, SyncImageNeedsADrawingWithAWorkArea)
{
    // The first call runs without any drawing and the second with a new one that has no work area.
    // Each has its own message, so the order of the boxes shows which condition was met.
    mgr->syncImage();
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    mgr->syncImage();
    EXPECT_EQ(boxes(), (std::vector<std::string>{"提示/绘图窗口不存在，请确认！", "提示/绘图工作区不存在，请确认！"}));
}

TEST_F(DrawCommandsTest, FileSlotsSaveCloseAndOpenEachType)
{
    // A tool window in front: no dialog, the label names the operation.
    window->mdiArea()->setActiveSubWindow(window->toolWindow(2));
    window->saveFile();
    EXPECT_EQ(warningText(), QStringLiteral("当前窗口不支持保存文件"));
    EXPECT_TRUE(prompts.requests().empty());

    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {150, 150});
    const fs::path saved = dir / "存 档 1.trv";
    // The empty list cancels the save dialog: no file may appear and no box may report anything.
    files = {};
    window->saveFile();
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_TRUE(boxes().empty());
    files = {QString::fromStdString(saved.string())};
    window->saveFile();
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(boxes()[0], "保存文件/保存文件成功");
    EXPECT_TRUE(fs::exists(saved));
    // A copy is kept in a variable because save below refers to one of its elements.
    const auto dialogs = prompts.requests();
    // The success box is recorded as a prompt too. If it came last, the save dialog is the entry
    // before it.
    const PromptRequest& save = dialogs.back().kind == PromptKind::Message ? dialogs[dialogs.size() - 2] : dialogs.back();
    EXPECT_EQ(save.caption, "保存trv文件");
    EXPECT_EQ(save.filter, "TRV(*.trv)");

    window->closeFile();
    QTest::qWait(0);
    EXPECT_TRUE(mgr->objects().empty());

    // Each type opens through its dialog.
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    const std::string cif = (dir / "lay out.cif").string();
    // A CIF text with one named symbol holding a single box on layer L1.
    filestest::PutFile(cif, "DS 1 2 40;\n9 TOPC;\nL L1;\nB 100 100 50 50;\nDF;\nE\n");
    files = {QString::fromStdString(saved.string())};
    window->openFile();
    ASSERT_TRUE(loaded.wait(kWaitMs));
    files = {QString::fromStdString(cif)};
    window->loadCIFFile();
    ASSERT_TRUE(loaded.wait(kWaitMs));
    EXPECT_EQ(mgr->objects().size(), 2u);
    const auto requests = prompts.requests();
    std::vector<std::string> captions;
    for (const PromptRequest& r : requests)
        if (r.kind == PromptKind::OpenFile) {
            // Caption and filter are joined into one string, so that one comparison checks both
            // texts and the order of the dialogs.
            captions.push_back((r.caption + "|" + r.filter).toStdString());
            EXPECT_EQ(r.folder, ProgramDirectory() + "/Dest/");
        }
    EXPECT_EQ(captions, (std::vector<std::string>{"打开TRV文件|TRV文件 (*.trv *.TRV);;所有文件 (*.*)",
                                                  "打开CIF文件|CIF文件 (*.cif *.CIF);;所有文件 (*.*)"}));
    // The GDS input is made on the spot: a bitmap of 2 by 2 pixels is written, read back and
    // exported, and that file is then opened like the others.
    CBmpImage image;
    const std::string bmp = (dir / "src.bmp").string();
    filestest::PutFile(bmp, filestest::Bmp({"#.", ".#"}));
    ASSERT_EQ(ReadBmpFile(bmp, image, 0), 0);
    const std::string gds = (dir / "图 形.gds").string();
    ASSERT_TRUE(image.WriteGDS(gds, "G", 0, 2, 2, 2, 1, 0));
    files = {QString::fromStdString(gds)};
    window->loadGDSIIFile();
    ASSERT_TRUE(loaded.wait(kWaitMs));
    EXPECT_EQ(prompts.requests().back().caption, "打开GDS文件");
    EXPECT_EQ(mgr->objects().size(), 3u);
    // A cancelled dialog opens nothing.
    files = {};
    window->openFile();
    QTest::qWait(0);
    EXPECT_EQ(mgr->objects().size(), 3u);
    // Still only the box of the save at the start, so none of the loads raised a message.
    EXPECT_EQ(boxes().size(), 1u);

    // The save dialog opens beside the layout in front, as a project file of its name; a new
    // layout's in the Dest folder.
    auto saveStart = [&] {
        // Cancels the dialog at once, so that only its starting place is learnt and nothing is
        // written.
        files = {};
        window->saveFile();
        return prompts.requests().back().folder;
    };
    // The GDS file was loaded last and is in front. The suggestion keeps its folder and base name
    // and replaces the extension, so the original would not be overwritten.
    EXPECT_EQ(saveStart(), QString::fromStdString((dir / "图 形.trv").string()));
    newDrawing();
    EXPECT_EQ(saveStart(), ProgramDirectory() + "/Dest/");
}

// Closing a layout with edits no file holds asks first, by each way of closing, and each answer
// does what it says: nothing is lost without a "discard", a cancel keeps everything open.
TEST_F(DrawCommandsTest, UnsavedEditsAreAskedAboutBeforeTheyAreLost)
{
    enum Way { CloseFile, CloseWindow, CloseMain };
    const struct {
        const char* name;
        Way way;
        QMessageBox::StandardButton answer;
        bool chooseFile;  // the save dialog gives a file
        bool closed;      // the layout (and, closing the main window, the window) is gone
        // The file must exist afterwards and the success box must appear; in all other rows there
        // must be no file.
        bool saved;
        // The default lets rows leave this out; only the two rows with a failing save set it.
        bool unwritable = false;  // the chosen file's folder is a regular file
    } cases[] = {
        {"文件->关闭, cancel", CloseFile, QMessageBox::Cancel, true, false, false},
        {"文件->关闭, discard", CloseFile, QMessageBox::Discard, true, true, false},
        {"文件->关闭, save", CloseFile, QMessageBox::Save, true, true, true},
        {"文件->关闭, save, dialog cancelled", CloseFile, QMessageBox::Save, false, false, false},
        {"window, cancel", CloseWindow, QMessageBox::Cancel, true, false, false},
        {"window, discard", CloseWindow, QMessageBox::Discard, true, true, false},
        {"window, save", CloseWindow, QMessageBox::Save, true, true, true},
        {"window, save fails", CloseWindow, QMessageBox::Save, true, false, false, true},
        {"main window, cancel", CloseMain, QMessageBox::Cancel, true, false, false},
        {"main window, save fails", CloseMain, QMessageBox::Save, true, false, false, true},
        {"main window, save", CloseMain, QMessageBox::Save, true, true, true},
        {"main window, discard", CloseMain, QMessageBox::Discard, true, true, false},
    };
    // A path below a regular file cannot be created, so the save fails without depending on file
    // permissions.
    filestest::PutFile((dir / "blocker").string(), "a file where a folder should be");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row that closes the main window leaves it hidden but not destroyed, so the same window
        // is shown again for the next one.
        window->show();
        QApplication::setActiveWindow(window.get());
        CellTabWidget* canvas = newDrawing();
        ASSERT_NE(canvas, nullptr);
        const int doc = canvas->documentId();
        const QPointer<QMdiSubWindow> sub = qobject_cast<QMdiSubWindow*>(canvas->parentWidget());
        // Opening, zooming and repainting change nothing: closing asks no question.
        mgr->showAll();
        picture(canvas);
        EXPECT_FALSE(mgr->hasUnsavedEdits(doc));
        rectangle(canvas, {100, 100}, {150, 150});
        EXPECT_TRUE(mgr->hasUnsavedEdits(doc));

        // The counter gives each row its own file name, so a file saved by one row cannot satisfy
        // or spoil the check of another.
        const fs::path path = (c.unwritable ? dir / "blocker" : dir) / ("存 " + std::to_string(++n) + ".trv");
        std::vector<std::string> questions;
        onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
            // The question is recognised by its Discard button; the boxes that report the save
            // lack it and fall through to the fixture's answer.
            if (r.kind == PromptKind::Message && r.buttons & QMessageBox::Discard) {
                questions.push_back((r.title + "/" + r.text).toStdString());
                return PromptAnswer::Button(c.answer);
            }
            if (r.kind == PromptKind::SaveFile) {
                // The layout has no file yet, so the dialog starts in the Dest folder even though
                // the answer then names a path elsewhere.
                EXPECT_EQ(r.folder, ProgramDirectory() + "/Dest/");
                return PromptAnswer::Files(c.chooseFile ? QStringList{QString::fromStdString(path.string())}
                                                        : QStringList{});
            }
            return std::nullopt;
        };
        // The list of boxes grows over all rows, so the wait below counts from here.
        const size_t boxesBefore = boxes().size();
        // Copied before the close, because closing removes the document's entry and the name is
        // needed to check the question.
        const QString cell = mgr->objects().at(doc).m_cells.begin()->second.m_strCellName;
        switch (c.way) {
        case CloseFile: window->closeFile(); break;
        case CloseWindow: sub->close(); break;
        case CloseMain: window->close(); break;
        }
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_EQ(questions[0], "保存文件/是否保存对" + cell.toStdString() + "的修改？");
        if (c.saved || c.unwritable) {
            // The question, then the save's own box.
            ASSERT_TRUE(waitForBoxes(boxesBefore + 2));
            EXPECT_EQ(boxes().back(), c.saved ? "保存文件/保存文件成功" : "保存文件/保存文件失败：文件夹不存在");
            EXPECT_EQ(fs::exists(path), c.saved);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        if (c.closed) {
            // The close may finish after the call has returned, so it is awaited until the manager
            // has dropped the document and the window object is destroyed.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !mgr->objects().count(doc) && !sub; }, kWaitMs));
            if (c.way == CloseMain) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs));
            }
        } else {
            // A turn of the event loop lets a close that was only queued take effect before the
            // layout is checked to be still there.
            QTest::qWait(0);
            EXPECT_TRUE(mgr->objects().count(doc));
            EXPECT_TRUE(sub && sub->isVisible());
            EXPECT_TRUE(window->isVisible());
            EXPECT_TRUE(mgr->hasUnsavedEdits(doc));
            EXPECT_EQ(entities(canvas).size(), 1u);
        }
        // The handler refers to variables of this round and must not outlive it. It goes before
        // closeAll, so that a question raised there would get the fixture's Discard and not the
        // row's Cancel.
        onPrompt = nullptr;
        mgr->closeAll();
        QTest::qWait(0);
    }

    // Saved, a layout closes without a question; an edit after the save asks again.
    window->show();
    QApplication::setActiveWindow(window.get());
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {150, 150});
    files = {QString::fromStdString((dir / "gespeichert.trv").string())};
    const size_t before = boxes().size();
    window->saveFile();
    ASSERT_TRUE(waitForBoxes(before + 1));
    EXPECT_FALSE(mgr->hasUnsavedEdits(canvas->documentId()));
    // Picking marks the shape and changes nothing that is saved.
    ASSERT_TRUE(command(canvas, 102));
    // x = 100 is the rectangle's left edge and 125 the middle between 100 and 150, so the click
    // hits its outline.
    ASSERT_TRUE(click(canvas, 100, 125));
    EXPECT_FALSE(mgr->hasUnsavedEdits(canvas->documentId()));
    rectangle(canvas, {200, 100}, {250, 150});
    EXPECT_TRUE(mgr->hasUnsavedEdits(canvas->documentId()));
    int asked = 0;
    // The layout now has a file, so the question names that file instead of the cell, and Save
    // must write to it without a save dialog.
    onPrompt = [&](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.buttons & QMessageBox::Discard) {
            ++asked;
            EXPECT_EQ(r.text, "是否保存对gespeichert.trv的修改？");
            return PromptAnswer::Button(QMessageBox::Save);
        }
        EXPECT_NE(r.kind, PromptKind::SaveFile) << "a project file is saved where it is";
        return std::nullopt;
    };
    // Copied because the canvas goes away with the layout, while the wait below still needs the
    // id.
    const int doc = canvas->documentId();
    window->closeFile();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mgr->objects().count(doc); }, kWaitMs));
    EXPECT_EQ(asked, 1);
    // Both rectangles are in the file.
    CTRVDataFile back;
    uint32_t handle = 0;
    std::string name;
    ASSERT_TRUE(back.OpenTRVFile((dir / "gespeichert.trv").string(), handle, name));
    ASSERT_EQ(back.GetCellList().size(), 1u);
    EXPECT_EQ(back.GetCellList()[0]->EntityList.size(), 2u);
}

TEST_F(DrawCommandsTest, UnsupportedFileTypeIsRefused)
{
    // This refusal returns false and raises a message box, unlike the refusals over a tool window,
    // which only show the label.
    EXPECT_FALSE(window->openFileOfType(QStringLiteral("bmp")));
    EXPECT_EQ(boxes(), std::vector<std::string>{"错误/不支持此文件类型"});
}

}  // namespace
