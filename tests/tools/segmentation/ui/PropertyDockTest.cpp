// The property dock over real views: a three-layer original project (layers 3, 1, 200 in
// states 0, 1, 0) and a cut project in a temporary program folder, each opened as the database
// manager opens it, registered in a ShapeViewRegistry and shown beside a PropertyToolBox in
// the GL test host. Edits go through the dock's models and editors; their effect is checked in
// the view's next picture, in the project index and in the shape tables.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDataStream>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

#include "BasePropertyModel.h"
#include "ColorDelegate.h"
#include "LayerModel.h"
#include "Multilayers.h"
#include "PromptService.h"
#include "PropertyToolBox.h"
#include "SegToolFixture.h"
#include "SegUiTestApp.h"
#include "SegUiViewFixture.h"
#include "SelectedProperty.h"
#include "ShapeDrawDialog.h"
#include "ShapeViewRegistry.h"
#include "ZRShapes.h"

namespace {

// World units per view pixel under the transform that Open sets, so a length of 60 * K covers 60
// pixels.
constexpr int64_t K = kSegUiPixel;

// Compares each channel on its own, bounds included, and ignores alpha. The wide default tolerance
// suits rendered pictures; the cell drawing checks pass a tighter one.
bool Near(QColor c, int r, int g, int b, int tol = 40) {
    return std::abs(c.red() - r) <= tol && std::abs(c.green() - g) <= tol && std::abs(c.blue() - b) <= tol;
}
// World y grows upward and pixel rows grow downward in a picture 300 pixels high: a centre at 90 *
// K lands on row 300 - 90 = 210.
int PixelRow(int64_t worldY) { return 300 - static_cast<int>(worldY / K); }
// Centres of the three squares (layer 1, 3, 200), in view pixels.
const QPoint kL1(90, PixelRow(90 * K)), kL3(190, PixelRow(90 * K)), kL200(290, PixelRow(90 * K));

// Fixture that builds both projects on disk, then a dock with no view. The registry and the dock
// work on raw view pointers, while m_views owns the views; tests reach the dock's models through
// Layers() and Options().
class PropertyDockTest : public SegToolFixture {
protected:
    // Order matters: the base fixture first, then the application object that widgets need, then
    // the shape files, the index scan and the dock. A failed ASSERT here leaves SetUp early, and
    // gtest then skips the test body but still runs TearDown, so m_dock may be null there.
    void SetUp() override {
        SegToolFixture::SetUp();
        EnsureSegUiGlApp("segtool-ui-propdock-tests");
        RegisterPropertyTypes();
        FailOnUnansweredPrompts();
        const auto square = AddSquare;
        {
            // The inner scope destroys these shape objects before the index scans the folder.
            ZRGeomSegShapes l1("db1", "Orig_Layer_1");
            ASSERT_GT(square(l1, 60, 60, 120, 120), 0);
            ASSERT_TRUE(l1.SaveMemoryDb());
            // Small fillers up in the corner give the boxed squares the ids 12 and 5.
            ZRGeomSegShapes l3("db1", "Orig_Layer_3");
            for (int i = 0; i < 11; ++i) square(l3, 380, 280, 382, 282);
            // The eleven fillers take ids 1 to 11, so this square becomes 12; four fillers make
            // the layer 200 square 5 in the same way. The selection test asserts both numbers
            // because it matches them in the list texts.
            m_id3 = square(l3, 160, 60, 220, 120);
            ASSERT_TRUE(l3.SaveMemoryDb());
            ZRGeomSegShapes l200("db1", "Orig_Layer_200");
            for (int i = 0; i < 4; ++i) square(l200, 380, 280, 382, 282);
            m_id200 = square(l200, 260, 60, 320, 120);
            ASSERT_TRUE(l200.SaveMemoryDb());
            ZRGeomSegShapes cut("db1", "Cut");
            ASSERT_GT(square(cut, 10, 10, 20, 20), 0);
            ASSERT_TRUE(cut.SaveMemoryDb());
        }
        DBIndexManager& index = DBIndexManager::Instance();
        index.ScanDbFolder();
        // This pointer leads into m_rows and dies with the next call of Row, so everything needed
        // from it is read before the index is asked again.
        const DBIndexEntry* row = Row("Orig");
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(row->desc.mType, MultilayersTypeOrg);
        // The project's own layer order 3, 1, 200, layer 1 locked.
        MultilayersDesc desc;
        // A new description is built instead of changing the scanned one because the order of the
        // AddLayer calls gives the row order the tests expect. Names and tables still come from
        // the scan.
        desc.mType = MultilayersTypeOrg;
        for (uint8_t l : {uint8_t(3), uint8_t(1), uint8_t(200)}) {
            std::string name, table;
            ASSERT_TRUE(row->desc.GetLayerTable(l, name, table));
            desc.AddLayer(l, name, table);
        }
        // Channels run from 0 to 1 here, while the models speak QColor with 0 to 255.
        desc.SetLayerColor(1, {1, 0, 0});
        desc.SetLayerColor(3, {0, 1, 0});
        desc.SetLayerColor(200, {0, 0, 1});
        // State 0 sets both marks in the layer table, state 1 only the first, and state 2 neither.
        // Layers 3 and 200 are left in state 0.
        desc.SetLayerState(1, 1);
        index.UpdateDesc("db1", "Orig", desc);
        // Copied from a fresh load, so the entry carries what the index returns after UpdateDesc,
        // not the local description.
        m_orig = *Row("Orig");
        ASSERT_EQ(m_orig.desc.GetLayerState(1), 1);
        ASSERT_NE(Row("Cut"), nullptr);
        m_cut = *Row("Cut");
        ASSERT_NE(m_cut.desc.mType, MultilayersTypeOrg);

        m_dock = std::make_unique<PropertyToolBox>(&m_registry);
        m_dock->show();
    }
    // The dock goes first, while the views it displays still exist. The prompt service is shared
    // by the whole process, so its hook and record are cleared here or they would reach the next
    // test.
    void TearDown() override {
        m_dock.reset();
        m_views.clear();
        PromptService::instance().setUnansweredHook({});
        PromptService::instance().clearRecord();
        SegToolFixture::TearDown();
    }

    // Loads the index afresh on each call, so a test sees what an edit left there. Returns null
    // when no entry fits; otherwise the pointer holds only until the next call, which clears
    // m_rows.
    const DBIndexEntry* Row(const std::string& baseName) {
        m_rows.clear();
        DBIndexManager::Instance().LoadAll(m_rows);
        for (const DBIndexEntry& e : m_rows)
            if (e.baseName == baseName && e.Name == "db1") return &e;
        return nullptr;
    }
    // Opens a view as the main window does and registers it; the dock is refreshed.
    ShapeDrawDialog* Open(const DBIndexEntry& entry, bool registerIt = true) {
        Multilayers prepared(entry.desc);
        auto view = std::make_unique<ShapeDrawDialog>(entry, prepared, "db1", entry.baseName);
        // Loads on a pool thread and blocks until done; the wait is what allows the lambda to
        // capture the local view by reference.
        QtConcurrent::run(QThreadPool::globalInstance(), [&] { view->loadShapes(nullptr); }).waitForFinished();
        // Pins the visible world to 400 * K by 300 * K with its origin at 0, 0. The pixel
        // constants and the drag coordinates hold only under this transform.
        view->viewState()->transform = ShapeViewTransform(400 * K, 300 * K, 0, 0);
        // Grid, coordinates and legend are switched off so that they cannot paint over the sampled
        // pixels.
        view->viewState()->showGrid = view->viewState()->showCoord = view->viewState()->showLegend = false;
        view->show();
        // EXPECT and not ASSERT, since gtest's fatal macros work only in functions returning void.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // Adding a view makes it current, so this must precede the refresh for the dock to show
        // it.
        if (registerIt) m_registry.addView(view.get());
        m_dock->refreshAll();
        // The vector may reallocate, but the dialog itself stays where it is, so the returned
        // pointer holds until TearDown.
        m_views.push_back(std::move(view));
        return m_views.back().get();
    }
    LayerModel* Layers() { return m_dock->layerModel(); }
    BasePropertyModel* Options() { return m_dock->baseModel(); }
    int LayerRow(const QString& name) {
        for (int r = 0; r < Layers()->rowCount(); ++r)
            if (Layers()->index(r, 0).data().toString() == name) return r;
        return -1;
    }
    QStringList LayerNames() {
        QStringList names;
        for (int r = 0; r < Layers()->rowCount(); ++r) names << Layers()->index(r, 0).data().toString();
        return names;
    }

    // Declared before the dock, which keeps its address, so that it is destroyed after it.
    ShapeViewRegistry m_registry;
    std::unique_ptr<PropertyToolBox> m_dock;
    std::vector<std::unique_ptr<ShapeDrawDialog>> m_views;
    // Copies taken at the end of the set-up; later edits change the index but not these.
    DBIndexEntry m_orig, m_cut;
    // Storage behind the pointers that Row returns.
    std::vector<DBIndexEntry> m_rows;
    int64_t m_id3 = 0, m_id200 = 0;
};

TEST_F(PropertyDockTest, DockFormAndEmptyStateBeforeAnyView) {
    const auto& ui = m_dock->ui();
    EXPECT_EQ(m_dock->objectName(), "PropertyToolBox");
    EXPECT_EQ(m_dock->windowTitle(), "属性栏");
    EXPECT_EQ(ui.tabWidget->currentWidget(), ui.tab);
    EXPECT_EQ(ui.tabWidget->tabText(0), "图形属性");
    EXPECT_EQ(ui.tabWidget->tabText(1), "图层属性");
    EXPECT_EQ(ui.tabWidget->tabText(2), "选中图形属性");
    EXPECT_EQ(Options()->rowCount(), 0);
    EXPECT_TRUE(ui.label_base->isVisible() || !ui.shapeTab->isVisible());
    // isHidden reads the widget's own flag, so it also answers for a widget on a page that is not
    // in front, where isVisible would be false.
    EXPECT_FALSE(ui.label_base->isHidden());
    EXPECT_FALSE(ui.label->isHidden());
    EXPECT_TRUE(ui.layerProperty->isHidden());
    EXPECT_EQ(m_dock->selectedProperty()->parentWidget(), ui.tab);
    EXPECT_EQ(m_dock->selectedProperty()->findChild<QLabel*>("label")->text(), "选中图形");
}

// Each sequence runs over views A (original), B (cut) and A2 (a second view of A's project).
TEST_F(PropertyDockTest, RegistrySequencesKeepTheRightViewCurrent) {
    // Opened without registration, because each sequence below registers the same three views in a
    // registry of its own.
    ShapeDrawDialog* a = Open(m_orig, false);
    ShapeDrawDialog* b = Open(m_cut, false);
    ShapeDrawDialog* a2 = Open(m_orig, false);
    const QString ta = a->title(), tb = b->title();
    // The steps are checked by title, so A and B must have different ones, and B's has to be the
    // smaller.
    ASSERT_LT(QString::compare(tb, ta), 0) << "db1:Cut sorts before db1:Orig";
    // One action ('+' add, '-' remove, 'a' activate) and the title that must be current after it.
    // The result is looked at only for 'a'.
    struct Step { char op; ShapeDrawDialog* view; QString current; bool result = true; };
    const std::vector<std::vector<Step>> sequences = {
        // add A, add B, activate A, remove B: A stays current
        {{'+', a, ta}, {'+', b, tb}, {'a', a, ta}, {'-', b, ta}},
        // removing a view while the previous one is registered makes that one current
        {{'+', a, ta}, {'+', b, tb}, {'-', a, tb}},
        {{'+', b, tb}, {'+', a, ta}, {'-', a, tb}},
        // no previous left: the smallest remaining title
        {{'+', a, ta}, {'+', b, tb}, {'-', b, ta}, {'-', a, ""}},
        // activating the current view answers false
        {{'+', a, ta}, {'a', a, ta, false}, {'+', b, tb}, {'a', a, ta, true}, {'a', a, ta, false}},
        // a second view of A shares the title; closing it keeps the first registered
        {{'+', a, ta}, {'+', a2, ta}, {'-', a2, ta}},
    };
    // Every sequence starts from an empty registry. In the fifth, A is current after its own add,
    // so activating it answers false; adding B makes B current, so the next activation of A
    // answers true and a repeat answers false again.
    for (size_t i = 0; i < sequences.size(); ++i) {
        ShapeViewRegistry reg;
        for (size_t j = 0; j < sequences[i].size(); ++j) {
            const Step& s = sequences[i][j];
            if (s.op == '+') reg.addView(s.view);
            if (s.op == '-') reg.removeView(s.view);
            if (s.op == 'a') { EXPECT_EQ(reg.activateView(s.view), s.result) << i << "/" << j; }
            EXPECT_EQ(reg.currentTitle(), s.current) << i << "/" << j;
        }
    }
    // While the shared title is current, the registry acts on the first view.
    ShapeViewRegistry reg;
    reg.addView(a);
    reg.addView(a2);
    reg.removeView(a2);
    // A and A2 have the same title, so only comparing pointers shows which of the two the registry
    // holds.
    EXPECT_EQ(reg.currentView(), a);
    EXPECT_EQ(reg.currentViewState(), a->viewState());
    reg.removeView(a);
    EXPECT_EQ(reg.currentViewState(), nullptr);
    EXPECT_FALSE(reg.isCurrentOriginal());
}

// Follows layer 200 through hide and show and checks the model, the picture and the index after
// each step. Column 1 shows the layer, column 2 is the mark that layer 1 lacks in state 1, and the
// index state follows from both.
TEST_F(PropertyDockTest, LayerMarksReachTheViewAndTheIndex) {
    ShapeDrawDialog* view = Open(m_orig);
    ASSERT_TRUE(m_dock->ui().label->isHidden());
    ASSERT_FALSE(m_dock->ui().layerProperty->isHidden());
    ASSERT_EQ(LayerNames(), QStringList({"Layer_3", "Layer_1", "Layer_200"}));
    auto mark = [&](int row, int col) { return Layers()->index(row, col).data(Qt::CheckStateRole).toInt(); };
    EXPECT_EQ(mark(1, 1), Qt::Checked);
    EXPECT_EQ(mark(1, 2), Qt::Unchecked);
    EXPECT_EQ(mark(0, 2), Qt::Checked);
    EXPECT_EQ(mark(2, 2), Qt::Checked);
    EXPECT_TRUE(Near(view->grabFramebuffer().pixelColor(kL200), 0, 0, 255));

    const int r200 = 2;
    // Hiding takes the second mark away as well and makes its cell grey and uncheckable, so the
    // state goes from 0 to 2.
    ASSERT_TRUE(Layers()->setData(Layers()->index(r200, 1), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(mark(r200, 2), Qt::Unchecked);
    EXPECT_FALSE(Layers()->flags(Layers()->index(r200, 2)) & Qt::ItemIsUserCheckable);
    EXPECT_EQ(Layers()->index(r200, 2).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::gray));
    // An unmarkable cell ignores a mark.
    Layers()->setData(Layers()->index(r200, 2), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(mark(r200, 2), Qt::Unchecked);
    // With the blue square gone, the white background shows at its centre.
    EXPECT_TRUE(Near(view->grabFramebuffer().pixelColor(kL200), 255, 255, 255));
    EXPECT_EQ(Row("Orig")->desc.GetLayerState(200), 2);

    // Showing the layer again does not bring back the second mark: the state ends at 1, not at the
    // 0 it began with. The cell can be checked again, though.
    ASSERT_TRUE(Layers()->setData(Layers()->index(r200, 1), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(mark(r200, 2), Qt::Unchecked);
    EXPECT_TRUE(Layers()->flags(Layers()->index(r200, 2)) & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(Near(view->grabFramebuffer().pixelColor(kL200), 0, 0, 255));
    EXPECT_EQ(Row("Orig")->desc.GetLayerState(200), 1);

    // A row whose name is not a layer's reaches nothing.
    m_registry.applyLayer(Layer{"Layer_x3", false, false, Qt::black});
    // 300 does not fit the 8-bit layer number and would wrap to 44. The other two names fail on a
    // non-digit before the 3 and on the prefix.
    m_registry.applyLayer(Layer{"Layer_300", false, false, Qt::black});
    m_registry.applyLayer(Layer{"Foo_3", false, false, Qt::black});
    // The rows above carry false flags and black, so one wrongly taken for layer 3 would change
    // this pixel or the state.
    EXPECT_TRUE(Near(view->grabFramebuffer().pixelColor(kL3), 0, 255, 0));
    EXPECT_EQ(Row("Orig")->desc.GetLayerState(3), 0);
}

TEST_F(PropertyDockTest, ColourEditorWritesOnlyWhenAccepted) {
    ShapeDrawDialog* view = Open(m_orig);
    m_dock->resize(700, 400);  // all four columns in sight
    // The table's page must be in front for the cell to be laid out and drawn.
    m_dock->ui().tabWidget->setCurrentWidget(m_dock->ui().tab_2);
    QTableView* table = m_dock->ui().layerProperty;
    const QModelIndex cell = Layers()->index(2, 3);
    // Opens the cell's editor and finds it as a child of the table. A missing dialog is recorded
    // and returned as null, so callers assert before using it.
    auto openEditor = [&]() -> QColorDialog* {
        table->edit(cell);
        QColorDialog* dialog = table->findChild<QColorDialog*>();
        EXPECT_NE(dialog, nullptr);
        if (dialog) { EXPECT_TRUE(dialog->testOption(QColorDialog::ShowAlphaChannel)); }
        return dialog;
    };
    // Cancel and the close button leave the colour.
    for (bool closeButton : {false, true}) {
        QColorDialog* dialog = openEditor();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->currentColor(), QColor(0, 0, 255));
        // A different colour is chosen first; otherwise a cancelled dialog that still wrote its
        // colour would go unnoticed.
        dialog->setCurrentColor(QColor(10, 200, 30));
        if (closeButton) dialog->close();
        else dialog->reject();
        QApplication::processEvents();
        EXPECT_EQ(Layers()->index(2, 3).data(Qt::EditRole).value<QColor>(), QColor(0, 0, 255));
        // Waits until the old editor is really gone, or the next findChild could return it instead
        // of the new one.
        QTRY_VERIFY(table->findChild<QColorDialog*>() == nullptr);
    }
    EXPECT_EQ(Row("Orig")->desc.GetLayerColor(200), (LayerColor{0, 0, 1}));

    QColorDialog* dialog = openEditor();
    ASSERT_NE(dialog, nullptr);
    // Channels of 0 and 255 become exactly 0 and 1, so the stored colour can be compared without
    // rounding.
    dialog->setCurrentColor(QColor(255, 0, 255));
    dialog->accept();
    QApplication::processEvents();
    EXPECT_EQ(Layers()->index(2, 3).data(Qt::EditRole).value<QColor>(), QColor(255, 0, 255));
    EXPECT_TRUE(Near(view->grabFramebuffer().pixelColor(kL200), 255, 0, 255));
    EXPECT_EQ(Row("Orig")->desc.GetLayerColor(200), (LayerColor{1, 0, 1}));

    // The cell: a filled rectangle inset 4 px with a black outline.
    QTRY_VERIFY(table->findChild<QColorDialog*>() == nullptr);
    const QRect rect = table->visualRect(cell);
    // visualRect answers in viewport coordinates, but the grabbed picture includes the headers and
    // the frame, so the rectangle has to be shifted by the viewport's origin.
    const QPoint origin = table->viewport()->mapTo(table, QPoint(0, 0));
    QImage img = table->grab().toImage();
    const QRect inner = rect.adjusted(4, 4, -4, -4).translated(origin);
    EXPECT_TRUE(Near(img.pixelColor(inner.center()), 255, 0, 255, 10));
    EXPECT_TRUE(Near(img.pixelColor(inner.left(), inner.center().y()), 0, 0, 0, 10));
    EXPECT_TRUE(Near(img.pixelColor(inner.center().x(), inner.top()), 0, 0, 0, 10));
    // Two pixels outside the outline lie within the 4 px margin, which must show neither the fill
    // nor the outline.
    EXPECT_FALSE(Near(img.pixelColor(inner.left() - 2, inner.center().y()), 255, 0, 255, 30));
    EXPECT_FALSE(Near(img.pixelColor(inner.left() - 2, inner.center().y()), 0, 0, 0, 30));
}

TEST_F(PropertyDockTest, DragAndDropMovesOneRow) {
    LayerModel model;
    // Rebuilds the rows P, Q, R before each drop, so the cases do not depend on each other. A
    // parentRow of -1 stands for an invalid parent, which is a drop outside the rows.
    auto drop = [&](int source, int row, int parentRow) {
        model.clear();
        for (const char* n : {"P", "Q", "R"}) model.appendLayer(n, Qt::red, true, true);
        // Two cells of the same row are passed, as when a whole row is dragged, and must still
        // move just one row. The caller owns the returned object.
        std::unique_ptr<QMimeData> mime(model.mimeData({model.index(source, 0), model.index(source, 3)}));
        const QModelIndex parent = parentRow < 0 ? QModelIndex() : model.index(parentRow, 0);
        const bool moved = model.dropMimeData(mime.get(), Qt::MoveAction, row, 0, parent);
        QString order;
        for (const Layer& l : model.layers()) order += l.name;
        return std::make_pair(moved, order);
    };
    // A drop onto a row puts the source directly before it: P onto R gives Q, P, R, while Q onto R
    // changes nothing because Q is already there. Without a parent, a row of -1 or past the end
    // means the end, which is no move for R.
    struct Case { int source, row, parentRow; bool moved; const char* order; };
    const Case cases[] = {
        {0, -1, 2, true, "QPR"},    // P onto R
        {0, -1, -1, true, "QRP"},   // P below the last row
        {2, -1, 0, true, "RPQ"},    // R onto P
        {1, -1, 2, false, "PQR"},   // Q onto R: stays
        {2, 7, -1, false, "PQR"},   // the last row past the end: no move
        {0, 9, -1, true, "QRP"},    // a target beyond the rows: to the end
    };
    for (const Case& c : cases) {
        auto [moved, order] = drop(c.source, c.row, c.parentRow);
        EXPECT_EQ(moved, c.moved) << c.source << "->" << c.row << "/" << c.parentRow;
        EXPECT_EQ(order, c.order) << c.source << "->" << c.row << "/" << c.parentRow;
    }
    // Nothing dragged gives a null pointer, not an empty object.
    EXPECT_EQ(model.mimeData({}), nullptr);
    // Foreign data and a source row that is not there are refused.
    QMimeData foreign;
    foreign.setText("0");
    EXPECT_FALSE(model.dropMimeData(&foreign, Qt::MoveAction, 0, 0, {}));
    // With three rows, 3 is the first index past the end and -1 lies just before the start. The
    // payload is the source row streamed as a qint32.
    for (qint32 bad : {3, -1}) {
        QByteArray bytes;
        QDataStream(&bytes, QIODevice::WriteOnly) << bad;
        QMimeData mime;
        mime.setData(LayerModel::kMimeType, bytes);
        EXPECT_FALSE(model.dropMimeData(&mime, Qt::MoveAction, 0, 0, {})) << bad;
    }
    QMimeData empty;
    empty.setData(LayerModel::kMimeType, QByteArray());
    EXPECT_FALSE(model.dropMimeData(&empty, Qt::MoveAction, 0, 0, {}));
    QString order;
    for (const Layer& l : model.layers()) order += l.name;
    EXPECT_EQ(order, "QRP");  // as the last case left it
}

TEST_F(PropertyDockTest, ACutProjectShowsNoLayerTable) {
    // The original project comes first, so there are three layer rows that the cut project has to
    // clear.
    Open(m_orig);
    ASSERT_EQ(Layers()->rowCount(), 3);
    Open(m_cut);
    EXPECT_EQ(Layers()->rowCount(), 0);
    EXPECT_TRUE(m_dock->ui().layerProperty->isHidden());
    EXPECT_FALSE(m_dock->ui().label->isHidden());
    EXPECT_EQ(m_dock->ui().label->text(), "当前无图层属性");
    EXPECT_EQ(Options()->rowCount(), 12);
}

// Row 11 switches the work area, which adds rows 12 to 15 to the twelve always there. Each
// accepted edit is followed to the view state or the index entry, and refused ones must leave both
// alone.
TEST_F(PropertyDockTest, OptionRowsReachTheViewAndTheIndex) {
    ShapeDrawDialog* view = Open(m_orig);
    ASSERT_EQ(Options()->rowCount(), 12);
    EXPECT_TRUE(m_dock->ui().label_base->isHidden());
    QSignalSpy sent(Options(), &BasePropertyModel::BasePropertyDataChanged);
    for (int row = 7; row <= 10; ++row) EXPECT_FALSE(Options()->flags(Options()->index(row, 1)) & Qt::ItemIsEditable) << row;
    // Besides the missing edit flag, setData itself refuses a read-only row, so code that bypasses
    // the view cannot write it either.
    EXPECT_FALSE(Options()->setData(Options()->index(8, 1), 5, Qt::EditRole));

    ASSERT_TRUE(Options()->setData(Options()->index(11, 1), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(Options()->rowCount(), 16);
    // Switching the work area on sends one signal, although four rows appear with it.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0][0].value<BasePropertyData>().useWorkArea);
    EXPECT_TRUE(view->viewState()->useWorkArea);
    EXPECT_TRUE(Row("Orig")->useWorkArea);

    // Typed into the row's editor as a user does.
    QTableView* table = m_dock->ui().property;
    m_dock->ui().tabWidget->setCurrentWidget(m_dock->ui().shapeTab);
    table->edit(Options()->index(13, 1));
    auto* edit = table->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    // Selects the old value so that the typed digits replace it instead of joining it.
    edit->selectAll();
    QTest::keyClicks(edit, "5000");
    QTest::keyClick(edit, Qt::Key_Return);
    QApplication::processEvents();  // the delegate commits queued
    EXPECT_EQ(Options()->basePropertyData().MainFieldWidth, 5000);
    EXPECT_EQ(view->viewState()->MainFieldWidth, 5000);
    EXPECT_EQ(Row("Orig")->MainFieldWidth, 5000);

    // Bad values: refused, nothing sent or stored.
    const int before = sent.size();
    struct Bad { int row; QVariant value; };
    // Rows 12 and 13 need a whole number above zero. Row 14 also takes negative ones, but not the
    // exponent form, and a null or empty value is refused rather than read as 0.
    const Bad bad[] = {{13, "abc"}, {13, "12.5"}, {13, "0"}, {12, -3}, {14, "1e3"}, {15, QVariant()}, {13, ""}};
    for (const Bad& b : bad) EXPECT_FALSE(Options()->setData(Options()->index(b.row, 1), b.value, Qt::EditRole)) << b.row;
    EXPECT_EQ(sent.size(), before);
    EXPECT_EQ(view->viewState()->MainFieldWidth, 5000);
    EXPECT_EQ(Row("Orig")->MainFieldWidth, 5000);
    // The editor does not take what the model would refuse.
    table->edit(Options()->index(12, 1));
    edit = table->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    // setText is not held back by a validator, so hasAcceptableInput has to be asked. Escape then
    // closes the editor without a commit.
    edit->setText("0");
    EXPECT_FALSE(edit->hasAcceptableInput());
    edit->setText("-7");
    EXPECT_FALSE(edit->hasAcceptableInput());
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_TRUE(Options()->setData(Options()->index(14, 1), "-7", Qt::EditRole));
    EXPECT_EQ(view->viewState()->MainFieldStartX, -7);

    // A check state other than 2 stores false.
    ASSERT_TRUE(view->viewState()->showLegend == false);
    ASSERT_TRUE(Options()->setData(Options()->index(2, 1), Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(view->viewState()->showLegend);
    // 1 is Qt::PartiallyChecked. The call succeeds but stores false, which is visible only because
    // the legend was switched on just before.
    ASSERT_TRUE(Options()->setData(Options()->index(2, 1), 1, Qt::CheckStateRole));
    EXPECT_FALSE(view->viewState()->showLegend);
    EXPECT_FALSE(Options()->setData(Options()->index(8, 1), Qt::Checked, Qt::CheckStateRole));

    ASSERT_TRUE(Options()->setData(Options()->index(11, 1), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(Options()->rowCount(), 12);
    EXPECT_FALSE(Row("Orig")->useWorkArea);
}

TEST_F(PropertyDockTest, SelectedShapesListAndDoseEdit) {
    ShapeDrawDialog* view = Open(m_orig);
    ASSERT_EQ(m_id3, 12);
    ASSERT_EQ(m_id200, 5);
    // A box drag from upper left to lower right over the layer 3 and layer 200 squares.
    QWindow* win = view->windowHandle();
    // In view pixels the box spans x 150 to 330 and y 170 to 250. The two squares cover x 160 to
    // 220 and 260 to 320, both on rows 180 to 240, so they lie fully inside; layer 1 ends at x 120
    // and the fillers start at 380.
    QTest::mousePress(win, Qt::LeftButton, Qt::NoModifier, {150, 170});
    QTest::mouseMove(win, {240, 210});
    QTest::mouseRelease(win, Qt::LeftButton, Qt::NoModifier, {330, 250});
    ASSERT_EQ(view->viewState()->selectionCopy().size(), 2u);
    m_dock->refreshSelection();

    SelectedProperty* panel = m_dock->selectedProperty();
    SelectedPropertyModel* model = panel->model();
    QComboBox* list = panel->selectedList();
    ASSERT_EQ(list->count(), 2);
    // Layer 200 comes first even though 3 is the smaller number; the switch to index 1 further
    // down relies on this order.
    EXPECT_EQ(list->itemText(0), "Layer_200_ID_5");
    EXPECT_EQ(list->itemText(1), "Layer_3_ID_12");
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->index(0, 1).data().toInt(), 200);
    EXPECT_EQ(model->index(1, 1).data().toLongLong(), 5);
    EXPECT_EQ(model->index(2, 1).data().toString(), "Polygon");
    EXPECT_DOUBLE_EQ(model->index(3, 1).data().toDouble(), 1.0);

    // Only the dose cell edits; the others accept without change.
    EXPECT_TRUE(model->setData(model->index(2, 1), "Circle", Qt::EditRole));
    EXPECT_EQ(model->index(2, 1).data().toString(), "Polygon");
    EXPECT_FALSE(model->flags(model->index(1, 1)) & Qt::ItemIsEditable);
    // The texts "nan" and "inf" convert to a double without error, so they are refused only if the
    // model also asks for a finite number.
    for (const QVariant& bad : {QVariant("abc"), QVariant("nan"), QVariant("inf"), QVariant(std::nan("")), QVariant()})
        EXPECT_FALSE(model->setData(model->index(3, 1), bad, Qt::EditRole)) << bad.toString().toStdString();

    QTableView* table = panel->tableView();
    table->edit(model->index(3, 1));
    auto* edit = table->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->setText("1,5");
    EXPECT_FALSE(edit->hasAcceptableInput());
    edit->setText("1.5");
    QTest::keyClick(edit, Qt::Key_Return);
    QApplication::processEvents();  // the delegate commits queued
    EXPECT_DOUBLE_EQ(model->index(3, 1).data().toDouble(), 1.5);
    {
        // A second set of layers is loaded from the tables, so the new dose is proven to be stored
        // and not just held by the open view.
        Multilayers reopened(m_orig.desc);
        reopened.ReloadLayers();
        // The key holds the layer as a signed 8-bit number, so 200 has to be cast and becomes 200
        // - 256 = -56. The returned shape belongs to the caller.
        std::unique_ptr<ZRShapeInterface> shape(reopened.GetShapeById(ShapeKey{static_cast<int8_t>(200), 5}));
        ASSERT_TRUE(shape);
        EXPECT_DOUBLE_EQ(shape->GetDose(), 1.5);
        // Both shapes are selected, but the edit may change only the one chosen in the list.
        std::unique_ptr<ZRShapeInterface> other(reopened.GetShapeById(ShapeKey{3, 12}));
        ASSERT_TRUE(other);
        EXPECT_DOUBLE_EQ(other->GetDose(), 1.0);
    }
    list->setCurrentIndex(1);
    EXPECT_EQ(model->index(0, 1).data().toInt(), 3);
    EXPECT_EQ(model->index(1, 1).data().toLongLong(), 12);

    // An empty selection empties both.
    view->viewState()->selectContained(WorldRect{0, 0, 1, 1});
    m_dock->refreshSelection();
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(model->rowCount(), 0);

    // The last view gone: labels back, no source kept.
    view->viewState()->selectContained(WorldRect{0, 0, 400 * K, 300 * K});
    m_dock->refreshSelection();
    // Makes sure the list is filled again, or the checks for emptiness below would prove nothing.
    ASSERT_GT(list->count(), 0);
    m_registry.removeView(view);
    m_dock->refreshAll();
    EXPECT_FALSE(m_dock->ui().label_base->isHidden());
    EXPECT_FALSE(m_dock->ui().label->isHidden());
    // Panel and model must both let go of the view's data, since a pointer kept here would dangle
    // once the view is destroyed.
    EXPECT_EQ(panel->source(), nullptr);
    EXPECT_EQ(model->source(), nullptr);
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(list->count(), 0);
}

// Needs no fixture. Codes 0 to 7 have names; 8 and -1 test the values next to that range on either
// side.
TEST(SelectedShapeTypeName, Codes) {
    const std::pair<int, const char*> cases[] = {{0, "Point"},  {1, "PolygonLine"}, {2, "Polygon"}, {3, "Circle"},
                                                 {4, "Ellipse"}, {5, "Ring"},        {6, "RingArc"}, {7, "Sector"},
                                                 {8, "Invalid"}, {-1, "Invalid"},    {99, "Invalid"}};
    for (auto [code, text] : cases) EXPECT_EQ(selectedShapeTypeName(code), text) << code;
}

}  // namespace
