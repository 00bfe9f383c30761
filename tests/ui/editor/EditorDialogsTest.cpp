// The cell reference, matrix copy, work area and BMP import dialogs as the shell opens them over
// real drawing windows: what they send is read back from the kernel's cells and work areas and
// from the drawing's pixels after the canvas's next tick.
#include "../shell/DrawCommandsFixture.h"

#include "foundation/FileHelpers.h"
#include "support/QtMessageGuard.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMdiSubWindow>
#include <QRadioButton>
#include <QSpinBox>

namespace drawtest {
namespace {

// A 32-bit BMP with an alpha channel: file header, 108-byte V4 header with bit-field masks,
// rows of half-transparent grey.
std::string Bmp32WithAlpha(int width, int height)
{
    std::string out;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    const uint32_t pixels = uint32_t(width * height * 4), offset = 14 + 108;
    out += "BM";
    put(offset + pixels, 4);
    put(0, 4);
    put(offset, 4);
    put(108, 4);
    put(uint32_t(width), 4);
    put(uint32_t(height), 4);
    put(1, 2);
    put(32, 2);
    put(3, 4);  // bit fields
    put(pixels, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    put(0x00FF0000u, 4);
    put(0x0000FF00u, 4);
    put(0x000000FFu, 4);
    put(0xFF000000u, 4);
    put(0x73524742u, 4);  // sRGB
    out.append(36 + 12, '\0');  // end points and gammas
    for (uint32_t i = 0; i < pixels / 4; ++i)
        put(0x80808080u, 4);
    return out;
}

class EditorDialogsTest : public DrawCommandsTest {
protected:
    static CTravineEntityOperationInterface* facade() { return CTravineEntityOperationInterface::GetInstance(); }

    template <typename T>
    static T* opened(CellTabWidget* canvas)
    {
        const auto found = canvas->parentWidget()->findChildren<T*>(Qt::FindDirectChildrenOnly);
        return found.size() == 1 && found[0]->isWindow() && found[0]->isVisible() ? found[0] : nullptr;
    }
    template <typename T = QLineEdit>
    static T* field(QWidget* dialog, const char* name)
    {
        auto* w = dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static void type(QWidget* dialog, const char* name, const QString& text) { field(dialog, name)->setText(text); }
    static void press(QWidget* dialog, const char* button) { field<QPushButton>(dialog, button)->click(); }
    static QStringList items(QComboBox* box)
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }
    // Runs the event loop until this canvas (not another drawing window) has had the kernel draw
    // it once more; its picture then.
    static QImage nextTick(CellTabWidget* canvas)
    {
        travine::test::QtMessageLog log;
        const QString start = QStringLiteral(":CellTabWidget:doPaint optId: %1 cellId: %2")
                                  .arg(canvas->documentId())
                                  .arg(canvas->cellHandle());
        auto painted = [&] {
            const QStringList& lines = log.lines();
            for (qsizetype i = 0; i + 1 < lines.size(); ++i)
                if (lines[i].endsWith(start) && lines[i + 1].contains(":CellTabWidget:doPaint end"))
                    return true;
            return false;
        };
        EXPECT_TRUE(QTest::qWaitFor(painted, kWaitMs));
        return canvas->grab().toImage();
    }
    static int changed(const QImage& a, const QImage& b)
    {
        int n = 0;
        for (int y = 0; y < std::min(a.height(), b.height()); ++y)
            for (int x = 0; x < std::min(a.width(), b.width()); ++x)
                n += a.pixel(x, y) != b.pixel(x, y);
        return n;
    }
    // Deletes the closed dialogs.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    std::string cellName(CellTabWidget* canvas) const
    {
        return mgr->objects().at(canvas->documentId()).m_cells.at(canvas->cellHandle()).m_strCellName.toStdString();
    }
    // A new cell of the canvas's document shown in its own drawing window, now in front.
    CellTabWidget* newCellWindow(CellTabWidget* canvas)
    {
        QString name;
        const int handle = mgr->createNewCell(canvas->documentId(), name);
        EXPECT_NE(handle, 0);
        mgr->openCellWindow(canvas->documentId(), handle);
        CellTabWidget* opened = mgr->activeCanvas();
        EXPECT_TRUE(opened && opened->cellHandle() == handle);
        if (opened) {
            opened->parentWidget()->resize(840, 660);
            // The window's first fit, on the empty cell.
            EXPECT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWaitMs));
        }
        return opened;
    }
    template <typename T>
    std::vector<const T*> ofType(const std::vector<std::unique_ptr<STRUCT_ENTITY>>& all, int type) const
    {
        std::vector<const T*> out;
        for (const auto& e : all)
            if (e->EntityType == type)
                out.push_back(static_cast<const T*>(e.get()));
        return out;
    }
    STRUCT_WORK_AREA_PARAM workArea(int document, int cell) const
    {
        STRUCT_WORK_AREA_PARAM area;
        EXPECT_TRUE(facade()->GetWorkAreaParam(uint32_t(document), uint32_t(cell), area));
        return area;
    }
};

// ---- cell reference ----

TEST_F(EditorDialogsTest, ReferenceOffersOnlyReferableCellsAndPlacesTheTypedArray)
{
    CellTabWidget* a = newDrawing();
    ASSERT_NE(a, nullptr);
    rectangle(a, {100, 100}, {200, 200});
    const uint32_t document = uint32_t(a->documentId());
    CellTabWidget* c = newCellWindow(a);
    CellTabWidget* b = newCellWindow(a);
    ASSERT_TRUE(b && c);
    // c already holds a reference to b, so b may not reference c.
    std::string json, message;
    ASSERT_TRUE(facade()->GetDefaultCellInstanceAttribute(document, uint32_t(c->cellHandle()), json, message));
    QJsonObject top = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    QJsonObject data = top["Data"].toObject();
    data["InstanceCellName"] = QString::fromStdString(cellName(b));
    top["Data"] = data;
    ASSERT_TRUE(facade()->CreateCellInstance(document, uint32_t(c->cellHandle()),
                                             QJsonDocument(top).toJson().toStdString(), message))
        << message;

    // The typed point puts the middle of a's rectangle under b's centre.
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    const QStringList clicked =
        QString::fromStdString(b->lastPressText()).remove('[').remove(']').split(',', Qt::SkipEmptyParts);
    ASSERT_EQ(clicked.size(), 2) << b->lastPressText();
    const auto shapes = entities(a);
    const auto& shape = static_cast<const STRUCT_RECTANGLE&>(*shapes.at(0));
    const double pointX = clicked[0].toDouble() - shape.CenterPoint.X / 1000;
    const double pointY = clicked[1].toDouble() - shape.CenterPoint.Y / 1000;
    const QImage before = picture(b);
    mgr->quoteChunk();
    auto* dialog = opened<CellReferenceWidget>(b);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "块引用");
    EXPECT_EQ(items(field<QComboBox>(dialog, "comboBoxBaseCell")), QStringList{QString::fromStdString(cellName(a))});
    EXPECT_EQ(items(field<QComboBox>(dialog, "comboBoxBaseShowType")),
              (QStringList{"图形和包围框", "仅图形", "仅包围框"}));
    type(dialog, "lineEditPosStartX", QString::number(pointX, 'f', 3));
    type(dialog, "lineEditPosStartY", QString::number(pointY, 'f', 3));
    type(dialog, "lineEditMatrixRow", "2");
    type(dialog, "lineEditMatrixCol", "3");
    type(dialog, "lineEditMatrixRowRange", "5");
    type(dialog, "lineEditMatrixColRange", "7");
    type(dialog, "lineEditBaseDose", "1.25");
    field<QCheckBox>(dialog, "checkBoxChangeSelect")->setChecked(true);
    QPointer<CellReferenceWidget> alive = dialog;
    press(dialog, "pushButtonOk");
    const QImage after = nextTick(b);
    settle();
    EXPECT_TRUE(alive.isNull());
    EXPECT_GT(changed(before, after), 100);  // the referenced rectangles are drawn in b's window
    EXPECT_EQ(boxes(), std::vector<std::string>{});

    const auto all = entities(b);
    const auto references = ofType<STRUCT_INSTANCE>(all, ENTITY_INSTANCE);
    ASSERT_EQ(references.size(), 1u);
    const STRUCT_INSTANCE& r = *references[0];
    EXPECT_EQ(r.InstanceName, cellName(a));
    EXPECT_EQ(r.RowCount, 2);
    EXPECT_EQ(r.ColumnCount, 3);
    EXPECT_DOUBLE_EQ(r.IntervalX, 5000.0);
    EXPECT_DOUBLE_EQ(r.IntervalY, 7000.0);
    EXPECT_NEAR(r.DesPoint.X, pointX * 1000, 1.0);
    EXPECT_NEAR(r.DesPoint.Y, pointY * 1000, 1.0);
    EXPECT_DOUBLE_EQ(r.Dose, 1.25);
    EXPECT_TRUE(r.IsMirror);   // the mirror box
    EXPECT_FALSE(r.IsPick);    // as the kernel proposed it
}

TEST_F(EditorDialogsTest, ReferenceFormSendsIndexAndNumbersAsTheKernelReadsThem)
{
    CellTabWidget* a = newDrawing();
    ASSERT_NE(a, nullptr);
    CellTabWidget* b = newCellWindow(a);
    ASSERT_NE(b, nullptr);
    mgr->quoteChunk();
    auto* dialog = opened<CellReferenceWidget>(b);
    ASSERT_NE(dialog, nullptr);
    field<QComboBox>(dialog, "comboBoxBaseShowType")->setCurrentText("仅包围框");
    type(dialog, "lineEditBaseLayer", "abc");
    type(dialog, "lineEditMatrixRow", "2x");
    type(dialog, "lineEditMatrixRowRange", "5");
    type(dialog, "lineEditMatrixColRange", "7");
    const QJsonObject data = QJsonDocument::fromJson(dialog->instanceJson()).object()["Data"].toObject();
    EXPECT_EQ(data["ShowFlag"], 2);
    EXPECT_EQ(data["LayerID"], 0);
    EXPECT_EQ(data["RowCount"], 0);
    EXPECT_EQ(data["IntervalX"], "5");
    EXPECT_EQ(data["IntervalY"], "7");

    // A value the kernel refuses: its text, the dialog open with its contents.
    type(dialog, "lineEditMatrixRow", "1");
    type(dialog, "lineEditChangeSelfZoom", "big");
    press(dialog, "pushButtonOk");
    settle();
    ASSERT_EQ(opened<CellReferenceWidget>(b), dialog);
    EXPECT_EQ(field(dialog, "lineEditChangeSelfZoom")->text(), "big");
    EXPECT_EQ(boxes(), std::vector<std::string>{"错误/解析JSON失败!"});
    EXPECT_EQ(ofType<STRUCT_INSTANCE>(entities(b), ENTITY_INSTANCE).size(), 0u);

    // Numbers beyond what a layout holds, once micrometres are nanometres: refused as such, and
    // nothing is created ("1e306" gave a reference at infinity that no save could write).
    struct Case { const char* field; const char* value; };
    for (const Case& c : {Case{"lineEditPosStartX", "1e306"}, Case{"lineEditPosStartY", "-2147484"},
                          Case{"lineEditChangeSelfZoom", "0"}, Case{"lineEditMatrixRowRange", "1e10"}}) {
        SCOPED_TRACE(c.field);
        type(dialog, "lineEditChangeSelfZoom", "1");
        type(dialog, "lineEditPosStartX", "0");
        type(dialog, "lineEditPosStartY", "0");
        type(dialog, "lineEditMatrixRowRange", "5");
        type(dialog, c.field, c.value);
        press(dialog, "pushButtonOk");
        settle();
        ASSERT_EQ(opened<CellReferenceWidget>(b), dialog);
        EXPECT_EQ(boxes().back(), "错误/参数超出范围!");
        EXPECT_EQ(ofType<STRUCT_INSTANCE>(entities(b), ENTITY_INSTANCE).size(), 0u);
    }
}

TEST_F(EditorDialogsTest, ReferenceInADocumentOfOneCellIsRefusedAtOpeningAndAtOk)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    mgr->quoteChunk();
    auto* dialog = opened<CellReferenceWidget>(canvas);
    ASSERT_NE(dialog, nullptr);
    const std::string refusal = "错误/引用操作失败!至少要有2个图块!";
    EXPECT_EQ(boxes(), std::vector<std::string>{refusal});
    EXPECT_EQ(field<QComboBox>(dialog, "comboBoxBaseCell")->count(), 0);
    EXPECT_EQ(field<QComboBox>(dialog, "comboBoxBaseShowType")->count(), 0);
    EXPECT_TRUE(field(dialog, "lineEditBaseDose")->text().isEmpty());
    press(dialog, "pushButtonOk");
    EXPECT_EQ(boxes(), (std::vector<std::string>{refusal, refusal}));
    EXPECT_EQ(opened<CellReferenceWidget>(canvas), dialog);
}

// ---- matrix copy ----

TEST_F(EditorDialogsTest, MatrixCopyMakesTheArrayWithSteppedDoses)
{
    struct Case {
        const char* operation;
        double u, v;
        std::vector<double> doses;  // (0,1), (1,0), (1,1), (2,0), (2,1)
    };
    const Case cases[] = {{"加", 0.1, 0.5, {1.1, 1.5, 1.6, 2.0, 2.1}}, {"乘", 2, 3, {2, 3, 6, 9, 18}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.operation);
        // Closing the last case's drawing asked about its edits.
        const size_t boxesBefore = boxes().size();
        CellTabWidget* canvas = newDrawing();
        ASSERT_NE(canvas, nullptr);
        rectangle(canvas, {100, 100}, {160, 140});
        // The view fitted to both shapes has room for the copies.
        rectangle(canvas, {500, 450}, {510, 460});
        mgr->showAll();
        const auto shapes = entities(canvas);
        ASSERT_EQ(shapes.size(), 2u);
        const auto& original = static_cast<const STRUCT_RECTANGLE&>(*shapes[0]);
        ASSERT_DOUBLE_EQ(original.Dose, 1.0);
        ASSERT_TRUE(view(canvas)->GetSelection()->AddToSelection(original.Handle));
        const QImage before = picture(canvas);

        mgr->matrixCopy();
        auto* dialog = opened<MatrixCopyWidget>(canvas);
        ASSERT_NE(dialog, nullptr);
        field<QSpinBox>(dialog, "spinBoxRowCount")->setValue(3);
        field<QSpinBox>(dialog, "spinBoxColCount")->setValue(2);
        field<QDoubleSpinBox>(dialog, "doubleSpinBoxRowSpace")->setValue(10);
        field<QDoubleSpinBox>(dialog, "doubleSpinBoxColSpace")->setValue(20);
        field<QDoubleSpinBox>(dialog, "doubleSpinBoxZoomU")->setValue(k.u);
        field<QDoubleSpinBox>(dialog, "doubleSpinBoxZoomV")->setValue(k.v);
        field<QComboBox>(dialog, "comboBoxOpt")->setCurrentText(QString::fromUtf8(k.operation));
        field<QRadioButton>(dialog, "rightdown")->setChecked(true);
        press(dialog, "pushButtonOk");
        const QImage after = nextTick(canvas);
        settle();
        EXPECT_EQ(opened<MatrixCopyWidget>(canvas), nullptr);
        EXPECT_GT(changed(before, after), 100);

        const auto all = entities(canvas);
        const auto rects = ofType<STRUCT_RECTANGLE>(all, ENTITY_RECTANGLE);
        ASSERT_EQ(rects.size(), 7u);
        const std::pair<int, int> places[] = {{0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
        for (size_t i = 0; i < 5; ++i) {
            const auto [row, column] = places[i];
            const STRUCT_RECTANGLE& copy = *rects[i + 2];
            EXPECT_NEAR(copy.CenterPoint.X - original.CenterPoint.X, column * 20000.0, 1e-6) << i;
            EXPECT_NEAR(copy.CenterPoint.Y - original.CenterPoint.Y, -row * 10000.0, 1e-6) << i;
            EXPECT_NEAR(copy.Dose, k.doses[i], 1e-9) << i;
            EXPECT_NE(copy.Handle, original.Handle);
        }
        EXPECT_EQ(boxes().size(), boxesBefore);
        canvas->parentWidget()->close();
        settle();
    }
}

TEST_F(EditorDialogsTest, MatrixCopyRefusalsKeepTheDialogAndResendTheSameRequest)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {160, 140});
    mgr->matrixCopy();
    auto* dialog = opened<MatrixCopyWidget>(canvas);
    ASSERT_NE(dialog, nullptr);
    // Nothing chosen: down and right; "加".
    const MatrixCopyParam request = dialog->request();
    EXPECT_EQ(request.Direction, 3);
    EXPECT_EQ(request.DoseMode, 1);
    const struct {
        const char* radio;
        int direction;
    } directions[] = {{"radioleftup", 0}, {"rightup", 1}, {"leftdown", 2}, {"rightdown", 3}};
    for (const auto& d : directions) {
        field<QRadioButton>(dialog, d.radio)->setChecked(true);
        EXPECT_EQ(dialog->request().Direction, d.direction) << d.radio;
    }

    // No selection, then 0 rows with a selection; each OK sends the form again.
    field<QSpinBox>(dialog, "spinBoxRowCount")->setValue(2);
    field<QSpinBox>(dialog, "spinBoxColCount")->setValue(2);
    press(dialog, "pushButtonOk");
    ASSERT_TRUE(view(canvas)->GetSelection()->AddToSelection(entities(canvas)[0]->Handle));
    field<QSpinBox>(dialog, "spinBoxRowCount")->setValue(0);
    press(dialog, "pushButtonOk");
    press(dialog, "pushButtonOk");
    EXPECT_EQ(boxes(), (std::vector<std::string>{"错误/请先选中图形元素!", "错误/参数错误!", "错误/参数错误!"}));
    settle();
    EXPECT_EQ(opened<MatrixCopyWidget>(canvas), dialog);
    EXPECT_EQ(field<QSpinBox>(dialog, "spinBoxColCount")->value(), 2);
    EXPECT_EQ(entities(canvas).size(), 1u);

    // One row and one column: nothing to copy, closed as a success with a repaint.
    field<QSpinBox>(dialog, "spinBoxRowCount")->setValue(1);
    field<QSpinBox>(dialog, "spinBoxColCount")->setValue(1);
    const int repaints = canvas->repaintCount();
    press(dialog, "pushButtonOk");
    settle();
    EXPECT_EQ(opened<MatrixCopyWidget>(canvas), nullptr);
    EXPECT_EQ(canvas->repaintCount(), repaints + 1);
    EXPECT_EQ(entities(canvas).size(), 1u);
    EXPECT_EQ(boxes().size(), 3u);
}

// ---- work area ----

TEST_F(EditorDialogsTest, WorkAreaIsStoredShownAndSavedWithTheProject)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    const int document = canvas->documentId(), cell = canvas->cellHandle();
    const char* edits[] = {"lineEditLeftU", "lineEditDownV", "lineEditRightU", "lineEditUpV"};
    auto shown = [&](WorkareaWidget* dialog) {
        QStringList out;
        for (const char* e : edits)
            out << field(dialog, e)->text();
        return out;
    };
    auto save = [&](const QStringList& bounds) {
        mgr->workareaChunk();
        auto* dialog = opened<WorkareaWidget>(canvas);
        EXPECT_NE(dialog, nullptr);
        if (!dialog)
            return;
        for (int i = 0; i < 4; ++i)
            type(dialog, edits[i], bounds[i]);
        press(dialog, "pushButtonSave");
        settle();
        EXPECT_EQ(opened<WorkareaWidget>(canvas), nullptr);
    };

    mgr->workareaChunk();
    auto* dialog = opened<WorkareaWidget>(canvas);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(shown(dialog), (QStringList{"0.000", "0.000", "0.000", "0.000"}));
    type(dialog, "lineEditRightU", "50");
    press(dialog, "pushButtonCancel");
    settle();
    EXPECT_EQ(opened<WorkareaWidget>(canvas), nullptr);
    EXPECT_EQ(workArea(document, cell), STRUCT_WORK_AREA_PARAM{});

    const int repaints = canvas->repaintCount();
    save({"0", "0", "1000", "500"});
    EXPECT_EQ(canvas->repaintCount(), repaints + 1);
    EXPECT_EQ(workArea(document, cell), (STRUCT_WORK_AREA_PARAM{true, 0, 0, 1000, 500}));

    // Into the project file and back from it.
    const QString path = QString::fromStdString((dir / "area.trv").string());
    ASSERT_TRUE(mgr->saveFile(1, document, path));
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(boxes().back(), "保存文件/保存文件成功");
    QSignalSpy loaded(mgr, &OperateManager::sigSuccessLoadTRV);
    // A copy of the file: the saved one is the drawing's own and opens as that drawing.
    const fs::path copy = dir / "area copy.trv";
    fs::copy_file(dir / "area.trv", copy);
    const int reopened = mgr->openFile(1, QString::fromStdString(copy.string()));
    ASSERT_NE(reopened, document);
    ASSERT_GT(reopened, 0);
    ASSERT_TRUE(loaded.wait(kWaitMs));
    const int reopenedCell = int(loaded.at(0).at(1).toULongLong());
    EXPECT_EQ(workArea(reopened, reopenedCell), (STRUCT_WORK_AREA_PARAM{true, 0, 0, 1000, 500}));
    mgr->closeEntityOperationObject(reopened);
    settle();
    QApplication::setActiveWindow(window.get());
    window->mdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(canvas->parentWidget()));

    save({"10", "-5", "10", "20"});  // equal left and right
    EXPECT_EQ(workArea(document, cell), (STRUCT_WORK_AREA_PARAM{false, 10, -5, 10, 20}));
    save({"1.23456", "-2.0004", "3", "4"});
    EXPECT_EQ(workArea(document, cell), (STRUCT_WORK_AREA_PARAM{true, 1.23456, -2.0004, 3, 4}));
    mgr->workareaChunk();
    dialog = opened<WorkareaWidget>(canvas);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(shown(dialog), (QStringList{"1.235", "-2.000", "3.000", "4.000"}));
}

TEST_F(EditorDialogsTest, WorkAreaRefusesBoundsThatAreNoNumberAndReportsARefusedSave)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    mgr->workareaChunk();
    auto* dialog = opened<WorkareaWidget>(canvas);
    ASSERT_NE(dialog, nullptr);
    QSignalSpy saved(dialog, &WorkareaWidget::sigSaved);
    for (const char* bad : {"abc", "", "inf", "nan", "1e400"}) {
        type(dialog, "lineEditLeftU", "0");
        type(dialog, "lineEditUpV", QString::fromLatin1(bad));
        press(dialog, "pushButtonSave");
        EXPECT_EQ(boxes().back(), "提示/参数不正确") << bad;
    }
    EXPECT_EQ(boxes().size(), 5u);
    settle();
    EXPECT_EQ(opened<WorkareaWidget>(canvas), dialog);
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(workArea(canvas->documentId(), canvas->cellHandle()), STRUCT_WORK_AREA_PARAM{});

    // A document the kernel does not have refuses the save.
    WorkareaWidget gone(0xFFFFu, uint32_t(canvas->cellHandle()));
    QSignalSpy goneSaved(&gone, &WorkareaWidget::sigSaved);
    gone.show();
    type(&gone, "lineEditRightU", "10");
    type(&gone, "lineEditUpV", "10");
    press(&gone, "pushButtonSave");
    EXPECT_EQ(boxes().back(), "错误/工作区域保存失败");
    EXPECT_TRUE(gone.isVisible());
    EXPECT_EQ(goneSaved.count(), 0);
}

// ---- BMP import ----

TEST_F(EditorDialogsTest, BmpImportTakesThePositionFromTheClickText)
{
    const struct {
        const char* text;
        const char* u;
        const char* v;
    } cases[] = {{"[1200.5, -300]", "1200.5", "-300"},
                 {"pos [ 7 ,8 ] um", "7", "8"},
                 {"[1200.5, -300", "", ""},
                 {"[]", "", ""},
                 {"3.5]", "3.5", "3.5"}};
    for (const auto& k : cases) {
        ImportBMPWidget dialog(0xFFFFu, 1, k.text);
        EXPECT_EQ(field(&dialog, "lineEditPosU")->text(), k.u) << k.text;
        EXPECT_EQ(field(&dialog, "lineEditPosV")->text(), k.v) << k.text;
        EXPECT_EQ(field(&dialog, "lineEditScale")->text(), "1");
        EXPECT_EQ(field(&dialog, "lineEditDosage")->text(), "1");
    }
}

TEST_F(EditorDialogsTest, BmpImportSendsTheScaledSizeAndTheKernelDrawsItOnTheLayer)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    rectangle(canvas, {100, 100}, {160, 140});
    ASSERT_TRUE(facade()->ChangeLayerID(uint32_t(canvas->documentId()), 5));
    rectangle(canvas, {300, 100}, {360, 140});
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(12, 34));

    const std::string image24 = (dir / "picture 24.bmp").string();
    filestest::PutFile(image24, filestest::MakeBmp(640, 480, [](int row, int col) {
        const bool ink = row >= 100 && row < 200 && col >= 100 && col < 300;
        return ink ? filestest::Rgb{0, 0, 0} : filestest::Rgb{255, 255, 255};
    }));
    const QString image32 = QString::fromStdString((dir / "picture 32.bmp").string());
    filestest::PutFile(image32.toStdString(), Bmp32WithAlpha(8, 8));
    ASSERT_EQ(QImage(image32).bitPlaneCount(), 32);

    mgr->importBmpFile();
    auto* dialog = opened<ImportBMPWidget>(canvas);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "导入位图");
    EXPECT_EQ(dialog->pressText(), QString::fromStdString(canvas->lastPressText()));
    auto* layers = field<QComboBox>(dialog, "comboBoxLayer");
    ASSERT_EQ(items(layers), (QStringList{"Layer0", "Layer5"}));
    EXPECT_EQ(layers->itemData(0).toInt(), 0);
    EXPECT_EQ(layers->itemData(1).toInt(), 5);
    EXPECT_EQ(layers->currentIndex(), 0);

    files = {QString::fromStdString(image24)};
    press(dialog, "pushButtonBrowse");
    const PromptRequest browse = prompts.requests().back();
    EXPECT_EQ(browse.caption, "浏览BMP文件");
    EXPECT_EQ(browse.filter, "BMP(*.bmp)");
    EXPECT_EQ(browse.folder, QDir::cleanPath(QString::fromStdString(GetAppDirectory())) + "/Dest/Bmp");
    EXPECT_EQ(field(dialog, "lineEditWidth")->text(), "640");
    EXPECT_EQ(field(dialog, "lineEditHeight")->text(), "480");

    // A 32-bit image: refused, its path kept, the sizes of the last image kept.
    files = {image32};
    press(dialog, "pushButtonBrowse");
    EXPECT_EQ(boxes(), std::vector<std::string>{"提示/目前只支持24位的BMP图"});
    EXPECT_EQ(field(dialog, "lineEditFileName")->text(), image32);
    EXPECT_EQ(field(dialog, "lineEditWidth")->text(), "640");
    // A cancelled choice changes nothing.
    files = {};
    press(dialog, "pushButtonBrowse");
    EXPECT_EQ(field(dialog, "lineEditFileName")->text(), image32);
    files = {QString::fromStdString(image24)};
    press(dialog, "pushButtonBrowse");

    type(dialog, "lineEditPosU", "10");
    type(dialog, "lineEditPosV", "20");
    type(dialog, "lineEditScale", "2");
    type(dialog, "lineEditDosage", "1.5");
    layers->setCurrentIndex(1);
    QSignalSpy sent(dialog, &ImportBMPWidget::sigImportBmp);
    press(dialog, "pushButtonOk");
    EXPECT_NE(mgr->loadingWidget(), nullptr);
    ASSERT_EQ(sent.count(), 1);
    const QList<QVariant> args = sent.at(0);
    EXPECT_EQ(args.at(0).toULongLong(), ulong(canvas->documentId()));
    EXPECT_EQ(args.at(1).toULongLong(), ulong(canvas->cellHandle()));
    EXPECT_EQ(args.at(2).toString().toStdString(), image24);
    const std::vector<double> numbers{10, 20, 320, 240, 1.5};
    for (size_t i = 0; i < numbers.size(); ++i)
        EXPECT_DOUBLE_EQ(args.at(int(i) + 3).toDouble(), numbers[i]) << i;
    EXPECT_EQ(args.at(8).toInt(), 5);
    EXPECT_EQ(args.at(9).toInt(), 0);
    settle();
    EXPECT_EQ(opened<ImportBMPWidget>(canvas), nullptr);

    // The shell queued the import; its loading widget goes when the worker answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return mgr->loadingWidget() == nullptr; }, kWaitMs));
    size_t onLayer5 = 0;
    for (const auto& e : entities(canvas))
        onLayer5 += e->LayerID == 5;
    EXPECT_GT(onLayer5, 1u);  // the rectangle drawn there and the image's shapes
    EXPECT_EQ(boxes().size(), 1u);
}

TEST_F(EditorDialogsTest, BmpImportRefusesMissingFilesAndNumbersThatAreNot)
{
    CellTabWidget* canvas = newDrawing();
    ASSERT_NE(canvas, nullptr);
    const std::string image = (dir / "small.bmp").string();
    filestest::PutFile(image, filestest::MakeBmp(4, 2, [](int, int) { return filestest::Rgb{0, 0, 0}; }));
    const std::string vanished = (dir / "vanished.bmp").string();
    filestest::PutFile(vanished, filestest::MakeBmp(4, 2, [](int, int) { return filestest::Rgb{0, 0, 0}; }));

    mgr->importBmpFile();
    auto* dialog = opened<ImportBMPWidget>(canvas);
    ASSERT_NE(dialog, nullptr);
    QSignalSpy sent(dialog, &ImportBMPWidget::sigImportBmp);
    press(dialog, "pushButtonOk");  // no file
    files = {QString::fromStdString(vanished)};
    press(dialog, "pushButtonBrowse");
    fs::remove(vanished);
    press(dialog, "pushButtonOk");
    files = {QString::fromStdString(image)};
    press(dialog, "pushButtonBrowse");
    type(dialog, "lineEditPosU", "0");
    type(dialog, "lineEditPosV", "0");
    const struct {
        const char* edit;
        const char* text;
    } bad[] = {{"lineEditScale", "0"},   {"lineEditScale", "-2"}, {"lineEditScale", "abc"},
               {"lineEditScale", "1e-320"}, {"lineEditPosU", "x"},  {"lineEditPosV", ""},
               {"lineEditDosage", "nan"}};
    for (const auto& b : bad) {
        const QString kept = field(dialog, b.edit)->text();
        type(dialog, b.edit, QString::fromLatin1(b.text));
        press(dialog, "pushButtonOk");
        type(dialog, b.edit, kept);
    }
    EXPECT_EQ(boxes(), std::vector<std::string>(2 + std::size(bad), "提示/参数不正确"));
    EXPECT_EQ(sent.count(), 0);
    settle();
    EXPECT_EQ(opened<ImportBMPWidget>(canvas), dialog);
    press(dialog, "pushButtonCancel");
    settle();
    EXPECT_EQ(opened<ImportBMPWidget>(canvas), nullptr);
    EXPECT_EQ(sent.count(), 0);
    EXPECT_EQ(mgr->loadingWidget(), nullptr);
}

}  // namespace
}  // namespace drawtest
