// ZRGeomSeg's main window and database manager panel in a temporary program folder, in the GL
// test host: the window's docks and menu, a user's road from the import of a GDSII file to the
// cut and its exposure tables, the refusals and failure reports of the panel, its progress
// estimate, the cancel of a cut and of an import, a re-import's removal of stale cuts, the
// start after a killed import (the program in a process of its own), and the docks of opened
// views. Every box, dialog and file choice is answered through the prompt service.
#include <gtest/gtest.h>

#include <QAction>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "DockWithClose.h"
#include "FittedBox.h"
#include "GdsFiles.h"
#include "GdsImportJob.h"
#include "KilledImport.h"
#include "LayerModel.h"
#include "MainWinView.h"
#include "PromptService.h"
#include "PropertyToolBox.h"
#include "SegToolFixture.h"
#include "SegToolStart.h"
#include "SegUiTestApp.h"
#include "SegUiViewFixture.h"
#include "ShapeDrawDialog.h"
#include "ShapesManagerUI.h"
#include "support/FullDisk.h"

// Failures show texts as text.
static void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Collects Qt's debug lines while alive (and passes every message on).
class DebugLines {
public:
    DebugLines() {
        lines().clear();
        previous() = qInstallMessageHandler(&DebugLines::Handle);
    }
    ~DebugLines() { qInstallMessageHandler(previous()); }
    static QStringList& lines() {
        static QStringList l;
        return l;
    }

private:
    static QtMessageHandler& previous() {
        static QtMessageHandler p = nullptr;
        return p;
    }
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtDebugMsg) lines() << text;
        if (previous()) previous()(type, context, text);
    }
};

bool Near(QColor c, QColor want, int tol = 40) {
    return std::abs(c.red() - want.red()) <= tol && std::abs(c.green() - want.green()) <= tol &&
           std::abs(c.blue() - want.blue()) <= tol;
}

QColor ColourOfLayer(int layer) {
    const LayerColor c = LayerColorForNumber(layer);
    auto byte = [](double v) { return std::clamp(static_cast<int>(v * 255.0 + 0.5), 0, 255); };
    return QColor(byte(c.red), byte(c.green), byte(c.blue));
}

// Presses a progress dialog's "取消" once it is on screen; the button is disabled at once.
void PressCancel(QProgressDialog* progress, QPushButton*& cancel) {
    cancel = progress->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), "取消");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(progress));
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_FALSE(cancel->isEnabled());
}

class SegMainWindowTest : public SegToolFixture {
protected:
    void SetUp() override {
        SegToolFixture::SetUp();
        EnsureSegUiGlApp("segtool-ui-main-tests");
        FailOnUnansweredPrompts();
        m_handler = std::make_unique<ScopedPromptHandler>([this](const PromptRequest& r) {
            if (r.kind == PromptKind::Message) {
                m_messages << r.title + "|" + r.text;
                return PromptAnswer::Button(QMessageBox::Ok);
            }
            if (r.kind == PromptKind::Dialog && m_onDialog) return m_onDialog(r.dialog);
            if (r.kind == PromptKind::OpenFile && !m_file.isNull()) {
                m_fileRequests << r.caption + "|" + r.filter;
                return m_file.isEmpty() ? PromptAnswer::Cancel() : PromptAnswer::File(m_file);
            }
            return PromptAnswer();
        });
    }
    void TearDown() override {
        m_window.reset();
        m_handler.reset();
        PromptService::instance().setUnansweredHook({});
        PromptService::instance().clearRecord();
        SegToolFixture::TearDown();
    }

    MainWinView* Window() {
        if (!m_window) {
            m_window = std::make_unique<MainWinView>();
            m_window->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        }
        return m_window.get();
    }
    ShapesManagerUI* Panel() { return Window()->dbManager(); }
    // The table's rows as "base|database|kind", sorted (of the window's panel when none is given).
    QStringList Rows(ShapesManagerUI* panel = nullptr) {
        QStandardItemModel* m = (panel ? panel : Panel())->tableModel();
        QStringList rows;
        for (int r = 0; r < m->rowCount(); ++r)
            rows << m->index(r, 0).data().toString() + "|" + m->index(r, 1).data().toString() + "|" +
                        m->index(r, 2).data().toString();
        rows.sort();
        return rows;
    }
    int RowOf(const QString& base, const QString& database) {
        QStandardItemModel* m = Panel()->tableModel();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, 0).data().toString() == base && m->index(r, 1).data().toString() == database) return r;
        ADD_FAILURE() << "no row " << base.toStdString() << " of " << database.toStdString();
        return -1;
    }
    // Selects whole rows in the given order (the first one first).
    void Select(std::initializer_list<std::pair<QString, QString>> rows) {
        QTableView* t = Panel()->table();
        t->clearSelection();
        for (const auto& [base, db] : rows)
            t->selectionModel()->select(t->model()->index(RowOf(base, db), 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    void Click(const char* button) {
        auto* b = Panel()->findChild<QPushButton*>(button);
        ASSERT_NE(b, nullptr) << button;
        ASSERT_TRUE(b->isEnabled()) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    bool WaitIdle() { return QTest::qWaitFor([&] { return !Panel()->isBusy(); }, 60000); }
    // The cut dialog's answer: the whole default main field in 100 x 100 sub-fields, confirmed.
    static PromptAnswer ConfirmCut(QDialog* dialog) { return ConfirmCutAt(dialog, 0); }
    // Another cut than the first: sub-fields of 0.5 um.
    static PromptAnswer CutAgainWithHalfMicronSubFields(QDialog* dialog) {
        for (const char* side : {"SubFieldWidth", "SubFieldHeight"})
            dialog->findChild<QDoubleSpinBox*>(side)->setValue(500000);
        QTest::mouseClick(dialog->findChild<QPushButton*>("ok"), Qt::LeftButton);
        return PromptAnswer::Result(dialog->result());
    }
    // The window over the imported chip (WriteChip), cut once as ConfirmCut sets it up.
    void ImportAndCutTheChip() {
        m_file = WriteChip("chip.gds");
        Window();
        Click("importFromImage");
        ASSERT_TRUE(WaitIdle());
        m_onDialog = ConfirmCut;
        Select({{"Orig", "chipTOP"}});
        Click("convertImage");
        ASSERT_TRUE(WaitIdle());
    }
    // The same with the main field's left edge at startX.
    static PromptAnswer ConfirmCutAt(QDialog* dialog, double startX) {
        auto set = [&](const char* name, double v) { dialog->findChild<QDoubleSpinBox*>(name)->setValue(v); };
        set("MainFieldHeight", 100000000);
        set("MainFieldWidth", 100000000);
        set("MainFieldStartX", startX);
        set("MainFieldStartY", 0);
        set("SubFieldHeight", 1000000);
        set("SubFieldWidth", 1000000);
        QTest::mouseClick(dialog->findChild<QPushButton*>("ok"), Qt::LeftButton);
        return PromptAnswer::Result(dialog->result());
    }
    // A GDSII file in the temporary folder with cell TOP: a square on layer 1 and one on layer 200.
    QString WriteChip(const std::string& name) {
        Travine::GdsStructure top;
        top.Name = "TOP";
        top.Boundaries.push_back(gdsfiles::Square(1, 10000, 10000, 30000));
        top.Boundaries.push_back(gdsfiles::Square(200, 60000, 10000, 30000));
        const std::string path = (m_dir.path() / name).string();
        EXPECT_TRUE(gdsfiles::Write(path, {top}));
        return QString::fromStdString(path);
    }
    // A layered project "Orig" in db1 with layers 1 and 3 and a single project "Cut", filed.
    void MakeProjects() {
        for (const char* table : {"Orig_Layer_1", "Orig_Layer_3", "Cut"}) {
            ZRGeomSegShapes set("db1", table);
            ASSERT_GT(AddSquare(set, 10, 10, 20, 20), 0);
            ASSERT_TRUE(set.SaveMemoryDb());
        }
        DBIndexManager::Instance().ScanDbFolder();
    }
    // Opens the projects of db1 one after the other, as the user does.
    void OpenViews(std::initializer_list<const char*> bases) {
        for (const char* base : bases) {
            Select({{base, "db1"}});
            Click("openDialog");
            ASSERT_TRUE(WaitIdle());
        }
    }
    // The view docks' titles.
    QStringList DockTitles() {
        QStringList titles;
        for (DockWithClose* d : Window()->viewDocks()) titles << d->windowTitle();
        return titles;
    }

    // A message box as the prompt service shows it to a user, shown for real: its height, the
    // screen's, whether its OK button lies on the screen, its text and its details.
    struct ShownBox {
        int height = 0, screenHeight = 0;
        bool okOnScreen = false;
        QString text, details;
    };
    static ShownBox ShowForReal(const PromptRequest& r) {
        ShownBox b;
        std::unique_ptr<QMessageBox> box = PromptService::messageBox(r);
        box->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        const QRect screen = box->screen()->availableGeometry();
        b.screenHeight = screen.height();
        b.height = box->frameGeometry().height();
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        b.okOnScreen = ok && ok->isVisible() && screen.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()));
        b.text = r.text;
        b.details = r.detailedText;
        return b;
    }
    // A long text's box fits a screen of 1000 px with its OK button on it, and says where the rest is.
    static void ExpectOnScreen(const ShownBox& b) {
        EXPECT_LE(b.height, std::min(b.screenHeight, 1000));
        EXPECT_TRUE(b.okOnScreen);
        EXPECT_LE(b.text.count('\n'), kBoxRows + 1);
        EXPECT_TRUE(b.text.endsWith("见详细信息")) << b.text.toStdString();
    }

    std::unique_ptr<MainWinView> m_window;
    std::unique_ptr<ScopedPromptHandler> m_handler;
    QStringList m_messages;
    QStringList m_fileRequests;
    QString m_file;  // the file dialog's answer; null: unanswered, empty: cancelled
    std::function<PromptAnswer(QDialog*)> m_onDialog;
};

TEST_F(SegMainWindowTest, WindowDocksAndMenu) {
    MainWinView* w = Window();
    EXPECT_EQ(w->objectName(), "MainWinView");
    EXPECT_EQ(w->windowTitle(), "ZRGeomSeg");
    // 1354 x 1099 where it fits; on this 1280 x 1024 screen within its free area, frame and all.
    const QRect screen = w->screen()->availableGeometry();
    EXPECT_EQ(w->size(), QSize(1354, 1099).boundedTo(screen.size() - MainWinView::kFrameAllowance));
    EXPECT_TRUE(screen.contains(w->frameGeometry())) << w->frameGeometry().width() << "x" << w->frameGeometry().height();
    const QList<QAction*> menus = w->menuBar()->actions();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus[0]->text(), "文件");
    QStringList entries;
    for (QAction* a : menus[0]->menu()->actions()) entries << a->text();
    EXPECT_EQ(entries, QStringList({"打开数据库管理", "打开属性栏", "退出"}));

    EXPECT_EQ(w->dbDock()->windowTitle(), "数据库管理");
    EXPECT_EQ(w->toolBoxDock()->windowTitle(), "属性编辑器");
    EXPECT_EQ(w->dockWidgetArea(w->dbDock()), Qt::RightDockWidgetArea);
    EXPECT_EQ(w->dockWidgetArea(w->toolBoxDock()), Qt::RightDockWidgetArea);
    EXPECT_EQ(w->tabifiedDockWidgets(w->dbDock()), QList<QDockWidget*>{w->toolBoxDock()});

    // The panel's form.
    ShapesManagerUI* panel = Panel();
    EXPECT_EQ(panel->findChild<QLabel*>("label")->text(), "图形列表" + QString(91, ' '));
    const std::pair<const char*, const char*> buttons[] = {
        {"reloadBtn", "扫描"}, {"openDialog", "打开"}, {"importFromImage", "导入"}, {"convertImage", "切割"}};
    for (const auto& [name, text] : buttons) EXPECT_EQ(panel->findChild<QPushButton*>(name)->text(), text) << name;
    QStringList headers;
    for (int c = 0; c < panel->tableModel()->columnCount(); ++c)
        headers << panel->tableModel()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, QStringList({"基础图形名", "所在数据库", "类型"}));

    // Closing a dock enables its entry; the entry shows the dock again and is disabled.
    const std::pair<QDockWidget*, QAction*> docks[] = {{w->dbDock(), w->openDbManagerAction()},
                                                       {w->toolBoxDock(), w->openToolBoxAction()}};
    for (const auto& [dock, action] : docks) {
        SCOPED_TRACE(dock->windowTitle().toStdString());
        EXPECT_FALSE(action->isEnabled());
        dock->close();
        EXPECT_FALSE(dock->isVisible());
        EXPECT_TRUE(action->isEnabled());
        action->trigger();
        EXPECT_TRUE(dock->isVisible());
        EXPECT_FALSE(action->isEnabled());
    }

    w->exitAction()->trigger();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join("; ").toStdString();
}

TEST_F(SegMainWindowTest, ImportOpenCutAndScan) {
    m_file = WriteChip("chip.GDS");
    MainWinView* w = Window();
    EXPECT_TRUE(Rows().isEmpty());

    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(m_fileRequests, QStringList{"打开文件|GDS 文件 (*.gds);;CIF 文件 (*.cif)"});
    EXPECT_EQ(Rows(), QStringList({"Orig|chipTOP|原始图形"}));
    EXPECT_EQ(m_messages, QStringList{"信息|导入完成：\nchipTOP：图层 1 共 1 个图形，图层 200 共 1 个图形"});
    m_messages.clear();

    // Open: the progress dialog rises to 10000, then the view is docked on the left.
    Select({{"Orig", "chipTOP"}});
    Click("openDialog");
    QProgressDialog* progress = Panel()->currentProgressDialog();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(progress->findChild<QPushButton*>(), nullptr);
    QSignalSpy values(progress->findChild<QProgressBar*>(), &QProgressBar::valueChanged);
    ASSERT_TRUE(WaitIdle());
    ASSERT_FALSE(values.isEmpty());
    EXPECT_EQ(values.last().at(0).toInt(), 10000);
    for (int i = 1; i < values.size(); ++i) EXPECT_GE(values[i].at(0).toInt(), values[i - 1].at(0).toInt());
    EXPECT_EQ(Panel()->currentProgressDialog(), nullptr);

    ASSERT_EQ(DockTitles(), QStringList{"chipTOP:Orig"});
    DockWithClose* dock = w->viewDocks()[0];
    EXPECT_EQ(w->dockWidgetArea(dock), Qt::LeftDockWidgetArea);
    EXPECT_EQ(w->registry()->currentTitle(), "chipTOP:Orig");
    LayerModel* layers = w->toolBox()->layerModel();
    ASSERT_EQ(layers->rowCount(), 2);
    EXPECT_EQ(layers->index(0, 0).data().toString(), "Layer_1");
    EXPECT_EQ(layers->index(1, 0).data().toString(), "Layer_200");

    // The picture shows both squares in their layers' colours.
    auto* view = qobject_cast<ShapeDrawDialog*>(dock->widget());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    view->grabFramebuffer();
    const QImage image = view->grabFramebuffer();
    const ShapeViewTransform& t = view->viewState()->transform;
    auto pixel = [&](int64_t x, int64_t y) {
        return QPoint(static_cast<int>((t.toNdcX(x) + 1) / 2 * image.width()),
                      static_cast<int>((1 - t.toNdcY(y)) / 2 * image.height()));
    };
    // Square centres in picometres (the file's unit is 1 nm).
    EXPECT_TRUE(Near(image.pixelColor(pixel(25000000, 25000000)), ColourOfLayer(1)));
    EXPECT_TRUE(Near(image.pixelColor(pixel(75000000, 25000000)), ColourOfLayer(200)));
    EXPECT_FALSE(Near(image.pixelColor(pixel(50000000, 25000000)), ColourOfLayer(1)));

    // Cut both layers.
    m_onDialog = ConfirmCut;
    Select({{"Orig", "chipTOP"}});
    Click("convertImage");
    EXPECT_NE(Panel()->currentProgressDialog(), nullptr);  // shown at once
    ASSERT_TRUE(WaitIdle());
    // Each 30 um square in 1 um sub-fields: 900 figures.
    EXPECT_EQ(m_messages, QStringList{"信息|转换完成！\n图层 1：900 个图形\n图层 200：900 个图形"});

    // The list shows the results when the cut ends, without 扫描.
    const QStringList cut{"Cut_OrigLLayer1|chipTOP|切割后图形", "Cut_OrigLLayer200|chipTOP|切割后图形",
                          "Orig|chipTOP|原始图形"};
    EXPECT_EQ(Rows(), cut);
    Click("reloadBtn");
    EXPECT_EQ(Rows(), cut);
    const std::string file = DbFile("chipTOP");
    EXPECT_EQ(FileScalar(file, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                               "('t_exposure_layer','t_exposure_mainfield','t_exposure_subfield','t_exposure_graphic')"),
              "4");
    EXPECT_EQ(FileScalar(file, "SELECT group_concat(layerId, ',') FROM (SELECT layerId FROM t_exposure_layer ORDER BY "
                               "layerId)"),
              "1,200");
    EXPECT_EQ(FileScalar(file, "SELECT count(DISTINCT layerId) FROM t_exposure_graphic"), "2");
}

// A region that holds neither square says so before the cut: 取消 keeps the previous cut and
// export byte for byte, 继续 writes the empty one. It asked only of the shapes outside.
TEST_F(SegMainWindowTest, ACutThatMissesEveryShapeSaysSo) {
    m_file = WriteChip("chip.gds");
    Window();
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    // The default field holds both squares; moved one field width to the right it holds none.
    QStringList asked;
    auto cutAt = [&](double startX, QMessageBox::StandardButton answer) {
        m_messages.clear();
        asked.clear();
        m_onDialog = [startX, answer, &asked](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                asked << box->text() + "|" + box->button(QMessageBox::Yes)->text() + "/" +
                             box->button(QMessageBox::Cancel)->text();
                return PromptAnswer::Result(answer);
            }
            return ConfirmCutAt(dialog, startX);
        };
        Select({{"Orig", "chipTOP"}});
        Click("convertImage");
        ASSERT_TRUE(WaitIdle());
    };
    cutAt(0, QMessageBox::Yes);
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(m_messages, QStringList{"信息|转换完成！\n图层 1：900 个图形\n图层 200：900 个图形"});
    const std::string file = DbFile("chipTOP");
    const std::string before = travine::test::ReadFile(file);

    cutAt(100000000.0, QMessageBox::Cancel);
    EXPECT_EQ(asked, QStringList{"切割区域内没有图形|继续/取消"});
    EXPECT_EQ(m_messages, QStringList{"信息|切割区域内没有图形，保留上一次的切割结果"});
    EXPECT_TRUE(travine::test::ReadFile(file) == before) << "the previous cut changed";

    cutAt(100000000.0, QMessageBox::Yes);
    EXPECT_EQ(asked, QStringList{"切割区域内没有图形|继续/取消"});
    EXPECT_EQ(m_messages, QStringList{"警告|转换未完全成功：\n导出结果为空：导出 0 个图形，0 个图形无法导出\n"
                                      "2 个图形超出切割区域，超出部分未导出"});
}

// A cut whose region leaves part of layer 1's square out (it starts at 20 um, the square at
// 10 um): before the cut the operator is told how many shapes reach outside and may stop it,
// which keeps the first cut; gone on with, the result names them. The first cut's region holds
// every shape and asks nothing.
TEST_F(SegMainWindowTest, ShapesOutsideTheCutRegionAreToldBeforeTheCut) {
    QStringList asked;
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    auto cutAt = [&](double startX) {
        m_onDialog = [&, startX](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                asked << box->windowTitle() + "|" + box->text() + "|" + box->button(QMessageBox::Yes)->text() + "/" +
                             box->button(QMessageBox::Cancel)->text();
                return PromptAnswer::Result(answer);
            }
            return ConfirmCutAt(dialog, startX);
        };
        m_messages.clear();
        Select({{"Orig", "chipTOP"}});
        Click("convertImage");
        ASSERT_TRUE(WaitIdle());
    };
    m_file = WriteChip("chip.gds");
    Window();
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    cutAt(0);
    EXPECT_TRUE(asked.isEmpty()) << asked.join("; ").toStdString();
    EXPECT_EQ(m_messages, QStringList{"信息|转换完成！\n图层 1：900 个图形\n图层 200：900 个图形"});
    const std::string file = DbFile("chipTOP");
    const std::string before = travine::test::ReadFile(file);

    cutAt(20000000);
    EXPECT_EQ(asked, QStringList{"切割|1 个图形超出切割区域，超出部分不会导出|继续/取消"});
    EXPECT_EQ(m_messages, QStringList{"信息|切割已取消，保留上一次的切割结果"});
    EXPECT_TRUE(travine::test::ReadFile(file) == before) << "the database file changed";

    answer = QMessageBox::Yes;
    cutAt(20000000);
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(m_messages, QStringList{"信息|转换完成！\n图层 1：600 个图形\n图层 200：900 个图形\n"
                                      "1 个图形超出切割区域，超出部分未导出"});
}

// A re-import and a second cut whose saves meet a full disk: the window says the file keeps what
// it held and counts no shape or figure it did not write; the file, and what is read from it
// afterwards, are as before.
TEST_F(SegMainWindowTest, SavesOnAFullDiskSayTheFileKeepsItsContent) {
    ImportAndCutTheChip();
    ASSERT_EQ(m_messages.size(), 2);
    ASSERT_TRUE(m_messages[1].startsWith("信息|转换完成！")) << m_messages[1].toStdString();
    const std::string file = DbFile("chipTOP");
    const std::string before = travine::test::ReadFile(file);

    auto leftNoSavingFile = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.path() / "db"))
            EXPECT_EQ(entry.path().filename().string().find(".saving"), std::string::npos) << entry.path();
    };

    m_messages.clear();
    {
        travine::test::ScopedFileSizeLimit full(before.size() / 2);
        Click("importFromImage");
        ASSERT_TRUE(WaitIdle());
    }
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_TRUE(m_messages[0].startsWith("警告|导入未完全成功：\n保存失败，数据库保持导入前的内容：chipTOP/Orig_Layer_1"))
        << m_messages[0].toStdString();
    EXPECT_FALSE(m_messages[0].contains("共")) << m_messages[0].toStdString();
    EXPECT_TRUE(travine::test::ReadFile(file) == before) << "the database file changed";
    leftNoSavingFile();

    m_messages.clear();
    m_onDialog = CutAgainWithHalfMicronSubFields;
    {
        travine::test::ScopedFileSizeLimit full(before.size() / 2);
        Select({{"Orig", "chipTOP"}});
        Click("convertImage");
        ASSERT_TRUE(WaitIdle());
    }
    EXPECT_EQ(m_messages, QStringList{"警告|转换未完全成功：\n切割结果未能写入，数据库保持切割前的内容："
                                      "数据库无法保存（磁盘已满或不可写）"});
    EXPECT_TRUE(travine::test::ReadFile(file) == before) << "the database file changed";
    leftNoSavingFile();
    ZRGeomSegShapes cut("chipTOP", "Cut_OrigLLayer1");
    EXPECT_EQ(cut.GetShapeCount(), 900);  // the first cut's 1 um sub-fields
}

// A cut's progress dialog asked to stop by "取消", by Escape or by its close button: the cut
// stops, the file and the index keep the first cut, and the window says so once, however often
// it is asked. The test holds the shared copy's statement lock until it has asked twice, so the
// cut cannot end first.
TEST_F(SegMainWindowTest, TheCancelButtonStopsACutAndKeepsThePreviousOne) {
    ImportAndCutTheChip();
    const std::string file = DbFile("chipTOP");
    const std::string before = travine::test::ReadFile(file);
    const QStringList rowsBefore = Rows();
    struct Way {
        const char* what;
        std::function<void(QProgressDialog*)> ask;
    };
    const Way ways[] = {
        {"取消", [](QProgressDialog* p) { QTest::mouseClick(p->findChild<QPushButton*>(), Qt::LeftButton); }},
        {"Escape", [](QProgressDialog* p) { QTest::keyClick(p, Qt::Key_Escape); }},
        {"the close button", [](QProgressDialog* p) { p->close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        m_messages.clear();
        m_onDialog = CutAgainWithHalfMicronSubFields;
        {
            ZRGeomSegShapes hold("chipTOP", "Orig_Layer_1");
            std::lock_guard<std::recursive_mutex> lock(hold.GetDBLib()->StatementLock());
            Select({{"Orig", "chipTOP"}});
            Click("convertImage");
            QProgressDialog* progress = Panel()->currentProgressDialog();
            ASSERT_NE(progress, nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(progress));
            QPushButton* cancel = progress->findChild<QPushButton*>();
            ASSERT_NE(cancel, nullptr);
            EXPECT_EQ(cancel->text(), "取消");
            way.ask(progress);
            EXPECT_FALSE(cancel->isEnabled());
            EXPECT_EQ(progress->labelText(), "正在取消，请稍候...");
            way.ask(progress);
            EXPECT_TRUE(progress->isVisible()) << "the dialog stays until the cut has ended";
        }
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(m_messages, QStringList{"信息|切割已取消，保留上一次的切割结果"});
        EXPECT_TRUE(travine::test::ReadFile(file) == before) << "the database file changed";
        EXPECT_EQ(Rows(), rowsBefore);
        ZRGeomSegShapes cut("chipTOP", "Cut_OrigLLayer1");
        EXPECT_EQ(cut.GetShapeCount(), 900);  // the first cut's 1 um sub-fields
    }
}

// The result of an import of a top cell placing 120 cells, a line per database: the box, as the prompt service
// shows it to a user, fits the screen with its OK button on it, and its details hold every line.
TEST_F(SegMainWindowTest, ALongResultScrollsInABoxThatFitsTheScreen) {
    Travine::GdsStructure top;
    top.Name = "TOP";
    std::vector<Travine::GdsStructure> cells;
    for (int i = 0; i < 120; ++i) {
        Travine::GdsStructure leaf;
        leaf.Name = "LEAF" + std::to_string(i);
        leaf.Boundaries.push_back(gdsfiles::Square(1, 0, 0, 1000));
        cells.push_back(leaf);
        Travine::GdsSRef ref;
        ref.Name = leaf.Name;
        ref.X = i * 2000;
        top.SRefs.push_back(ref);
    }
    cells.push_back(top);
    const std::string path = (m_dir.path() / "many.gds").string();
    ASSERT_TRUE(gdsfiles::Write(path, cells));
    m_file = QString::fromStdString(path);
    Window();
    ShownBox shown;
    m_handler.reset();
    m_handler = std::make_unique<ScopedPromptHandler>([&](const PromptRequest& r) {
        if (r.kind == PromptKind::OpenFile) return PromptAnswer::File(m_file);
        shown = ShowForReal(r);
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    ExpectOnScreen(shown);
    EXPECT_EQ(shown.details.count("：图层 1 共 1 个图形"), 120) << shown.details.toStdString().substr(0, 200);
}

// The start's box about an import left unfinished: a file of 120 databases, on one line, fits a
// 1000 px screen with its OK button on it, its details hold the whole line; a short one is shown
// whole.
TEST_F(SegMainWindowTest, TheStartsBoxOfALongUnfinishedImportFitsTheScreen) {
    std::string names;
    for (int i = 0; i < 120; ++i) names += (names.empty() ? "" : "、") + std::string("manyLEAF") + std::to_string(i);
    const std::string text = (m_dir.path() / "many.gds").string() + "：已写入 " + names + "；未写入 manyTOP";
    std::vector<ShownBox> shown;
    m_handler.reset();
    m_handler = std::make_unique<ScopedPromptHandler>([&](const PromptRequest& r) {
        shown.push_back(ShowForReal(r));
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    SayUnfinishedImports(Window(), {text, "short.gds：已写入 无；未写入 shortTOP"});
    ASSERT_EQ(shown.size(), 2u);
    ExpectOnScreen(shown[0]);
    EXPECT_EQ(shown[0].details, "上次导入未完成：" + QString::fromStdString(text));
    EXPECT_EQ(shown[1].text, "上次导入未完成：short.gds：已写入 无；未写入 shortTOP");
    EXPECT_TRUE(shown[1].details.isEmpty());
}

TEST_F(SegMainWindowTest, RefusalsOfOpenAndCut) {
    MakeProjects();
    // A row of an unknown project type.
    DBIndexEntry odd;
    odd.baseName = "Odd";
    odd.Name = "db1";
    odd.desc.mType = static_cast<MultilayersType>(7);
    DBIndexManager::Instance().InsertEntry(odd);
    Window();
    EXPECT_EQ(Rows(), QStringList({"Cut|db1|切割后图形", "Odd|db1|非法图形", "Orig|db1|原始图形"}));

    DebugLines debug;
    Panel()->table()->clearSelection();
    Click("openDialog");
    Click("convertImage");
    EXPECT_EQ(m_messages, QStringList({"警告|当前没有选中任何图形！", "警告|当前没有选中任何图形！"}));
    EXPECT_EQ(debug.lines().count("未选中任何行"), 2);

    struct Case {
        std::initializer_list<std::pair<QString, QString>> rows;
        QString message;
    };
    const Case cases[] = {
        {{{"Cut", "db1"}}, "警告|只有原始图形能够切割！"},
        {{{"Odd", "db1"}}, "警告|只有原始图形能够切割！"},
        {{{"Cut", "db1"}, {"Orig", "db1"}}, "警告|只有原始图形能够切割！"},  // the first row counts
        {{{"Orig", "db1"}, {"Cut", "db1"}}, "信息|切割已取消！"},
    };
    m_onDialog = [](QDialog* d) {
        QTest::mouseClick(d->findChild<QPushButton*>("cancel"), Qt::LeftButton);
        return PromptAnswer::Result(d->result());
    };
    for (const Case& c : cases) {
        m_messages.clear();
        Select(c.rows);
        Click("convertImage");
        EXPECT_EQ(m_messages, QStringList{c.message}) << c.message.toStdString();
        EXPECT_FALSE(Panel()->isBusy());
    }
    EXPECT_TRUE(Window()->viewDocks().empty());
}

// Typing into a cell changes nothing: the row still opens its project.
TEST_F(SegMainWindowTest, TheTableCannotBeTypedInto) {
    MakeProjects();
    Window();
    QTableView* t = Panel()->table();
    const QModelIndex cell = t->model()->index(RowOf("Orig", "db1"), 0);
    const QRect rect = t->visualRect(cell);
    EXPECT_FALSE(cell.flags() & Qt::ItemIsEditable);
    t->setCurrentIndex(cell);
    QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, rect.center());
    t->edit(cell);  // as every edit trigger would
    QWidget* editor = t->indexWidget(cell) ? t->indexWidget(cell) : QApplication::focusWidget();
    if (editor) {
        QTest::keyClicks(editor, "renamed");
        QTest::keyClick(editor, Qt::Key_Return);
    }
    EXPECT_EQ(cell.data().toString(), "Orig");
    Select({{"Orig", "db1"}});
    Click("openDialog");
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join("; ").toStdString();
    EXPECT_EQ(DockTitles(), QStringList{"db1:Orig"});
}

TEST_F(SegMainWindowTest, ImportOfFilesThatFail) {
    Window();
    // A file of another kind is refused before anything is read.
    m_file = QString::fromStdString(m_dir.writeFile("notes.txt", "x").string());
    Click("importFromImage");
    EXPECT_FALSE(Panel()->isBusy());
    EXPECT_EQ(m_messages, QStringList{"File Type|Selected file is not a GDS or CIF file."});

    // Damaged files: one line for the read error.
    const std::string bytes = travine::test::ReadFile(WriteChip("whole.gds").toStdString());
    const std::pair<const char*, std::string> damaged[] = {{"noise.gds", "this is not a GDSII stream at all"},
                                                           {"half.gds", bytes.substr(0, bytes.size() / 2)}};
    for (const auto& [name, content] : damaged) {
        m_messages.clear();
        m_file = QString::fromStdString(m_dir.writeFile(name, content).string());
        Click("importFromImage");
        ASSERT_TRUE(WaitIdle());
        ASSERT_EQ(m_messages.size(), 1) << name;
        EXPECT_TRUE(m_messages[0].startsWith("警告|导入未完全成功：\n")) << m_messages[0].toStdString();
        EXPECT_EQ(m_messages[0].count('\n'), 1) << m_messages[0].toStdString();
    }

    // "a" + cell "bTOP" and "ab" + cell "TOP" name the same database: the second is refused.
    Travine::GdsStructure cell;
    cell.Name = "bTOP";
    cell.Boundaries.push_back(gdsfiles::Square(1, 0, 0, 100));
    ASSERT_TRUE(gdsfiles::Write((m_dir.path() / "a.gds").string(), {cell}));
    m_messages.clear();
    m_file = QString::fromStdString((m_dir.path() / "a.gds").string());
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(m_messages, QStringList{"信息|导入完成：\nabTOP：图层 1 共 1 个图形"});
    const QStringList before = Rows();
    m_messages.clear();

    m_file = WriteChip("ab.gds");
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(m_messages.size(), 1);
    const QStringList lines = m_messages[0].split('\n');
    EXPECT_EQ(lines[0], "警告|导入未完全成功：");
    EXPECT_TRUE(lines.size() >= 2 && lines[1].startsWith("TOP: ")) << m_messages[0].toStdString();
    EXPECT_EQ(Rows(), before);
}

TEST_F(SegMainWindowTest, ProgressEstimate) {
    ShapesManagerUI* panel = Panel();
    qint64 now = 0;
    panel->setClockForTesting([&] { return now; });
    struct Case {
        qint64 elapsedMs;
        double percent;
        const char* ending;
    };
    const Case cases[] = {
        {0, 0, "速度太快还没统计到"},       {5000, 0, "几乎没有速度"},
        {10000, 50, "剩余 10 秒"},           {20000, 20, "剩余 1 分 20 秒"},
        {800000, 6.25, "剩余 3 小时 20 分"}, {3000, 100, "剩余 0 秒"},
        {1000, 1e-320, "分"},  // a rate near 0: a huge estimate, still a number
    };
    for (const Case& c : cases) {
        panel->beginProgress("x");
        now = c.elapsedMs;
        panel->progressSlot(c.percent);
        const QString label = panel->currentProgressDialog()->labelText();
        EXPECT_TRUE(label.startsWith("图形正在努力加载中：")) << label.toStdString();
        EXPECT_TRUE(label.endsWith(QString::fromUtf8(c.ending))) << label.toStdString();
    }
    panel->beginProgress("x");
    now = 1000;
    panel->progressSlot(12.5);
    QProgressDialog* dialog = panel->currentProgressDialog();
    EXPECT_EQ(dialog->value(), 1250);
    EXPECT_TRUE(dialog->labelText().startsWith("图形正在努力加载中：12.50%，")) << dialog->labelText().toStdString();
    // The last rate stands in when no time has passed.
    now = 0;
    panel->progressSlot(50);
    EXPECT_TRUE(dialog->labelText().endsWith("剩余 4 秒")) << dialog->labelText().toStdString();

    // Neither Escape nor a close hides it, and it stays at its maximum.
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    panel->progressSlot(100);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->value(), 10000);
    EXPECT_EQ(dialog->minimum(), 0);
    EXPECT_EQ(dialog->maximum(), 10000);
}

// A panel whose task waits at its first progress report until the test lets it go on.
class HeldPanel : public ShapesManagerUI {
public:
    using ShapesManagerUI::ShapesManagerUI;
    ~HeldPanel() override { gate.release(1000); }
    void OnProgress(double percent) override {
        if (!started.exchange(true)) {
            if (showFirst) ShapesManagerUI::OnProgress(percent);
            reached.release();
            gate.acquire();
            if (showFirst) return;
        }
        ShapesManagerUI::OnProgress(percent);
    }
    std::atomic<bool> started{false};
    QSemaphore reached, gate;
    bool showFirst = false;  // the first report reaches the progress dialog before the task waits
};

TEST_F(SegMainWindowTest, OneTaskAtATime) {
    MakeProjects();
    MainWinView* w = Window();
    auto* panel = new HeldPanel(w);
    QSignalSpy created(panel, &ShapesManagerUI::DrawDailogUICreated);
    QTableView* table = panel->table();
    for (int r = 0; r < table->model()->rowCount(); ++r)
        if (table->model()->index(r, 0).data().toString() == "Orig") table->selectRow(r);
    panel->on_openDialog_clicked();
    ASSERT_TRUE(panel->reached.tryAcquire(1, 30000));
    EXPECT_TRUE(panel->isBusy());
    for (const char* name : {"reloadBtn", "openDialog", "importFromImage", "convertImage"})
        EXPECT_FALSE(panel->findChild<QPushButton*>(name)->isEnabled()) << name;
    // Qt paints with the threads of its global pool and waits for them: a task holding one (the
    // only one on a single processor) froze the window, its progress and its cancel button.
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0) << "the task runs on a thread Qt paints with";
    QProgressDialog* progress = panel->currentProgressDialog();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->windowModality(), Qt::ApplicationModal);
    QTest::keyClick(progress, Qt::Key_Escape);
    EXPECT_TRUE(progress->isVisible());
    // A second start is refused, and the window stays while the task runs.
    panel->on_openDialog_clicked();
    EXPECT_EQ(panel->currentProgressDialog(), progress);
    EXPECT_FALSE(w->close());
    w->exitAction()->trigger();
    EXPECT_TRUE(w->isVisible());

    panel->gate.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isBusy(); }, 60000));
    EXPECT_EQ(created.count(), 1);
    for (const char* name : {"reloadBtn", "openDialog", "importFromImage", "convertImage"})
        EXPECT_TRUE(panel->findChild<QPushButton*>(name)->isEnabled()) << name;
    EXPECT_TRUE(w->close());
}

// Progress messages pouring in from another thread while imports and cuts end, and after they
// have ended: the process lives, and each task's dialog is gone once its task has ended. A modal
// progress dialog's setValue runs pending events, the task's end among them: a dialog given back
// there was used again by the call still running (SIGSEGV in QProgressBar::maximum).
TEST_F(SegMainWindowTest, ProgressPouringInAsATaskEndsNeverReachesItsEndedDialog) {
    m_file = WriteChip("chip.gds");
    ShapesManagerUI* panel = Panel();
    // The result's box is shown for real, as a user meets it: showing it runs pending events.
    m_handler.reset();
    m_handler = std::make_unique<ScopedPromptHandler>([&](const PromptRequest& r) {
        if (r.kind == PromptKind::OpenFile) return PromptAnswer::File(m_file);
        if (r.kind == PromptKind::Dialog) return ConfirmCut(r.dialog);
        m_messages << r.title + "|" + r.text;
        ShowForReal(r);
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    // At most 200 messages on their way: the flood goes as fast as the panel takes them.
    struct Flood {
        QSemaphore room{200};
        std::atomic<bool> stop{false}, drained{false};
        QMetaObject::Connection taken;
        std::thread thread;
        ~Flood() {
            stop = true;
            if (thread.joinable()) thread.join();
            QObject::disconnect(taken);
        }
    } flood;
    flood.taken = QObject::connect(panel, &ShapesManagerUI::progressEmit, panel, [&] { flood.room.release(); });
    flood.thread = std::thread([&] {
        for (int i = 0; !flood.stop.load(); ++i)
            if (flood.room.tryAcquire(1, 10)) panel->OnProgress((i % 10000) / 100.0);
        // Behind the flood's last message in the panel's queue.
        QMetaObject::invokeMethod(panel, [&] { flood.drained = true; }, Qt::QueuedConnection);
    });
    for (int round = 0; round < 10; ++round) {
        const bool cut = round % 2 == 1;
        SCOPED_TRACE(cut ? "cut" : "import");
        m_messages.clear();
        if (cut) Select({{"Orig", "chipTOP"}});
        Click(cut ? "convertImage" : "importFromImage");
        const QPointer<QProgressDialog> dialog = panel->currentProgressDialog();
        ASSERT_FALSE(dialog.isNull());
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(panel->currentProgressDialog(), nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 30000)) << "the ended dialog stays";
        ASSERT_EQ(m_messages.size(), 1);
        EXPECT_TRUE(m_messages[0].startsWith(cut ? "信息|转换完成！" : "信息|导入完成：")) << m_messages[0].toStdString();
    }
    // Every message sent reaches the panel, the late ones with no dialog to show them.
    flood.stop = true;
    flood.thread.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return flood.drained.load(); }, 30000));
    EXPECT_EQ(panel->currentProgressDialog(), nullptr);
    EXPECT_FALSE(panel->isBusy());
}

TEST_F(SegMainWindowTest, ViewDocks) {
    MakeProjects();
    MainWinView* w = Window();
    ASSERT_NO_FATAL_FAILURE(OpenViews({"Orig", "Cut"}));
    ASSERT_EQ(DockTitles(), QStringList({"db1:Orig", "db1:Cut"}));
    EXPECT_EQ(w->registry()->currentTitle(), "db1:Cut");
    // Both views get a usable share of the left area, not just a title strip.
    auto usable = [w] {
        for (DockWithClose* d : w->viewDocks())
            if (d->widget()->height() < w->height() / 4) return false;
        return true;
    };
    QCoreApplication::sendPostedEvents();
    w->layout()->activate();  // settled first: before it the new dock still has its own size
    EXPECT_TRUE(QTest::qWaitFor(usable, 10000)) << "both view docks at least a quarter of the window high; heights "
                                                 << w->viewDocks()[0]->widget()->height() << " and "
                                                 << w->viewDocks()[1]->widget()->height() << " of " << w->height();
    auto* orig = qobject_cast<ShapeDrawDialog*>(w->viewDocks()[0]->widget());
    auto* cut = qobject_cast<ShapeDrawDialog*>(w->viewDocks()[1]->widget());

    // Activation refreshes the property dock once; a second one from the current view refreshes nothing.
    QSignalSpy resets(w->toolBox()->layerModel(), &QAbstractItemModel::modelReset);
    emit orig->activated(orig, DialogActivated);
    EXPECT_EQ(w->registry()->currentTitle(), "db1:Orig");
    EXPECT_EQ(w->toolBox()->layerModel()->rowCount(), 2);
    const int afterFirst = resets.count();
    EXPECT_GT(afterFirst, 0);
    emit orig->activated(orig, DialogActivated);
    EXPECT_EQ(resets.count(), afterFirst);

    // Closing the current view's dock: the other view becomes current; dock and view go.
    QPointer<DockWithClose> origDock = w->viewDocks()[0];
    QPointer<ShapeDrawDialog> origView = orig;
    origDock->close();
    EXPECT_EQ(DockTitles(), QStringList{"db1:Cut"});
    EXPECT_EQ(w->registry()->currentTitle(), "db1:Cut");
    EXPECT_EQ(w->registry()->currentView(), cut);
    EXPECT_EQ(w->toolBox()->layerModel()->rowCount(), 0);  // a cut project has no layer rows
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(origDock.isNull());
    EXPECT_TRUE(origView.isNull());

    // The last one: the property dock shows its labels.
    w->viewDocks()[0]->close();
    EXPECT_TRUE(DockTitles().isEmpty());
    EXPECT_EQ(w->registry()->currentView(), nullptr);
    EXPECT_FALSE(w->toolBox()->ui().label_base->isHidden());
    EXPECT_FALSE(w->toolBox()->ui().label->isHidden());
}

TEST_F(SegMainWindowTest, WindowDestroyedWithOpenViews) {
    MakeProjects();
    MainWinView* w = Window();
    ASSERT_NO_FATAL_FAILURE(OpenViews({"Orig", "Cut"}));
    std::vector<ShapeDrawDialog*> views;
    for (DockWithClose* d : w->viewDocks()) views.push_back(qobject_cast<ShapeDrawDialog*>(d->widget()));
    ASSERT_EQ(views.size(), 2u);
    // Orig is made current; when it goes, Cut asks to become current as a focus change would.
    emit views[0]->activated(views[0], DialogActivated);
    ASSERT_EQ(w->registry()->currentTitle(), "db1:Orig");
    QSignalSpy resets(w->toolBox()->layerModel(), &QAbstractItemModel::modelReset);
    ShapeDrawDialog* cut = views[1];
    QObject::connect(views[0], &QObject::destroyed, [cut] { emit cut->activated(cut, DialogActivated); });
    m_window.reset();
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(SegMainWindowTest, DamagedOrMissingProjectFileIsRefused) {
    MakeProjects();
    Window();
    const std::string file = DbFile("db1");
    const QString path = QString::fromStdString(file);
    m_onDialog = ConfirmCut;
    // The file is damaged, then gone, after its projects were filed: neither opens nor cuts,
    // and the file is left as it was.
    for (bool missing : {false, true}) {
        SCOPED_TRACE(missing);
        if (missing)
            std::filesystem::remove(file);
        else
            std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
        const QString problem = "数据库文件 " + path + (missing ? " 不存在" : " 不是数据库文件");
        m_messages.clear();
        Select({{"Orig", "db1"}});
        Click("openDialog");
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(m_messages, QStringList{"警告|无法打开图形：\n" + problem});
        EXPECT_TRUE(DockTitles().isEmpty());

        m_messages.clear();
        Select({{"Orig", "db1"}});
        Click("convertImage");
        ASSERT_TRUE(WaitIdle());
        ASSERT_EQ(m_messages.size(), 1);
        const QStringList lines = m_messages[0].split('\n');
        EXPECT_EQ(lines[0], "警告|转换未完全成功：");
        EXPECT_EQ(lines.filter("Orig_Layer_1 -> Cut_OrigLLayer1：数据库无法打开：" + problem).size(), 1)
            << m_messages[0].toStdString();
        EXPECT_EQ(lines.filter("Orig_Layer_3 -> Cut_OrigLLayer3：数据库无法打开：" + problem).size(), 1)
            << m_messages[0].toStdString();
        EXPECT_EQ(std::filesystem::exists(file), !missing);
        if (!missing) {
            EXPECT_EQ(travine::test::ReadFile(file), std::string(4096, 'x'));
        }
    }
}

// A file where the db folder should be, a folder where the index should be, a file of random
// bytes, and a damaged page: said when the window opens and when an import is asked for, which then writes nothing.
TEST_F(SegMainWindowTest, AnIndexThatCannotTakeRowsIsReported) {
    const std::filesystem::path index = m_dir.path() / "db" / "DBIndex.db";
    const QString prefix = "警告|索引数据库无法写入：" + QString::fromStdString(index.string()) + "（";
    auto damagePage = [&] {
        DBIndexManager::Instance().ScanDbFolder();  // makes the index
        DBIndexManager::Instance().ReopenForTesting();
        std::string bytes = travine::test::ReadFile(index.string());
        ASSERT_GE(bytes.size(), 8192u);
        for (size_t i = 4096; i < 8192; ++i) bytes[i] = '\x5a';  // the second page
        std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
    };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"db not a folder", [&] { std::ofstream(m_dir.path() / "db") << "not a folder"; }},
        {"folder", [&] { std::filesystem::create_directories(index); }},
        {"random bytes", [&] {
             std::filesystem::create_directories(index.parent_path());
             std::string noise(8192, '\0');
             for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
             std::ofstream(index, std::ios::binary) << noise;
         }},
        {"damaged page", damagePage},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        m_window.reset();
        std::filesystem::remove_all(m_dir.path() / "db");
        DBIndexManager::Instance().ReopenForTesting();
        make();
        m_messages.clear();
        MainWinView* w = Window();
        EXPECT_TRUE(w->isVisible());
        ASSERT_EQ(m_messages.size(), 1);
        EXPECT_TRUE(m_messages[0].startsWith(prefix)) << m_messages[0].toStdString();

        m_messages.clear();
        m_file = WriteChip("chip.gds");
        Click("importFromImage");
        EXPECT_FALSE(Panel()->isBusy());
        ASSERT_EQ(m_messages.size(), 1);
        EXPECT_TRUE(m_messages[0].startsWith("警告|索引数据库无法写入，不能导入：")) << m_messages[0].toStdString();
        EXPECT_TRUE(m_fileRequests.isEmpty());
        EXPECT_FALSE(std::filesystem::exists(DbFile("chipTOP")));
    }
}

// A revised layout without layer 1: asked, the user keeps it, then lets it go.
TEST_F(SegMainWindowTest, AReimportSaysWhichLayersChanged) {
    auto write = [&](std::vector<int> layers) {
        Travine::GdsStructure top;
        top.Name = "TOP";
        for (int l : layers) top.Boundaries.push_back(gdsfiles::Square(l, 0, 0, 1000));
        const std::string path = (m_dir.path() / "chip.gds").string();
        EXPECT_TRUE(gdsfiles::Write(path, {top}));
        return QString::fromStdString(path);
    };
    m_file = write({1, 2});
    Window();
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    QStringList questions;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    m_handler.reset();  // before the next one: it puts back the handler it replaced
    m_handler = std::make_unique<ScopedPromptHandler>([&](const PromptRequest& r) {
        if (r.kind == PromptKind::OpenFile) return PromptAnswer::File(m_file);
        if (r.icon == QMessageBox::Question) {
            questions << r.text;
            return PromptAnswer::Button(answer);
        }
        m_messages << r.title + "|" + r.text;
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    m_messages.clear();
    m_file = write({2, 3});
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(questions, QStringList{"数据库 chipTOP 中的图层 1 不在新文件中，将被删除。\n是否保留这些图层？"});
    EXPECT_EQ(m_messages, QStringList{"信息|导入完成：\nchipTOP：图层 2 共 1 个图形，图层 3 共 1 个图形\n"
                                      "chipTOP：新增图层 3；保留图层 1（新文件中没有）"});

    answer = QMessageBox::No;
    m_messages.clear();
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(m_messages, QStringList{"信息|导入完成：\nchipTOP：图层 2 共 1 个图形，图层 3 共 1 个图形\n"
                                      "chipTOP：已删除图层 1"});
    std::vector<DBIndexEntry> rows;
    DBIndexManager::Instance().LoadAll(rows);
    for (const DBIndexEntry& e : rows)
        if (e.baseName == "Orig") {
            std::string name, table;
            EXPECT_FALSE(e.desc.GetLayerTable(1, name, table));
            EXPECT_TRUE(e.desc.GetLayerTable(3, name, table));
        }
}

// The db folder as a user finds it: every file's name, and the bytes of each but the project
// index (an open database), whose rows are compared instead.
std::map<std::string, std::string> DbFolderContent(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        out[name] = name.rfind("DBIndex.db", 0) == 0 ? std::string() : travine::test::ReadFile(entry.path().string());
    }
    return out;
}

QStringList IndexRows() {
    std::vector<DBIndexEntry> rows;
    DBIndexManager::Instance().LoadAll(rows);
    QStringList out;
    for (const DBIndexEntry& e : rows)
        out << QString::fromStdString(e.baseName + "|" + e.Name + "|" + std::to_string(e.desc.mType));
    out.sort();
    return out;
}

// "取消" pressed on an import's progress dialog as its first progress shows: of a revision of an
// imported file, of a new file, and of the revision again while a project of the file is open in
// a view (which shares its database's copy in memory with the import). The panel holds the import
// at that report until the press, so it cannot end first. The box says the databases kept their
// content; the db folder, the index and the list are as before, a cut of the open project cuts
// the shapes its file holds and leaves them as they were, and the next import goes through.
TEST_F(SegMainWindowTest, TheCancelButtonStopsAnImportAndChangesNothing) {
    // Three cells of 20 squares on layer 2, then 20 on layer 1, an import task each. Layer 2
    // first: its set, made first, holds the shared copy's transaction open until the cancelled
    // import lets go of it, after the set of layer 1.
    auto write = [&](const std::string& name, int32_t size) {
        std::vector<Travine::GdsStructure> cells;
        for (const char* cell : {"A", "B", "C"}) {
            Travine::GdsStructure c;
            c.Name = cell;
            for (int layer : {2, 1})
                for (int32_t i = 0; i < 20; ++i) c.Boundaries.push_back(gdsfiles::Square(layer, i * 2000, 0, size));
            cells.push_back(c);
        }
        const std::string path = (m_dir.path() / name).string();
        EXPECT_TRUE(gdsfiles::Write(path, cells));
        return QString::fromStdString(path);
    };
    m_file = write("chip.gds", 1000);
    MainWinView* w = Window();
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(m_messages.size(), 1);
    ASSERT_TRUE(m_messages[0].startsWith("信息|导入完成：")) << m_messages[0].toStdString();
    const std::filesystem::path db = m_dir.path() / "db";
    const std::map<std::string, std::string> before = DbFolderContent(db);
    const QStringList indexBefore = IndexRows();
    const QStringList rowsBefore = Rows();
    ASSERT_EQ(rowsBefore, QStringList({"Orig|chipA|原始图形", "Orig|chipB|原始图形", "Orig|chipC|原始图形"}));
    const std::string chipA = DbFile("chipA");
    const std::string shapesOfA = "SELECT (SELECT group_concat(hex(geometry)) FROM (SELECT geometry FROM Orig_Layer_1 ORDER BY "
                                  "id)) || (SELECT group_concat(hex(geometry)) FROM (SELECT geometry FROM Orig_Layer_2 "
                                  "ORDER BY id));";
    const std::string originalShapesOfA = FileScalar(chipA, shapesOfA);

    struct Case {
        const char* what;
        const char* file;
        bool viewOpen;
    };
    const Case cases[] = {{"a revision", "chip.gds", false}, {"a new file", "other.gds", false}, {"a revision, chipA open", "chip.gds", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.viewOpen) {
            Select({{"Orig", "chipA"}});
            Click("openDialog");
            ASSERT_TRUE(WaitIdle());
            ASSERT_EQ(DockTitles(), QStringList{"chipA:Orig"});
        }
        m_messages.clear();
        m_file = write(c.file, 1500);
        auto* panel = new HeldPanel(w);
        panel->showFirst = true;
        panel->show();
        QTest::mouseClick(panel->findChild<QPushButton*>("importFromImage"), Qt::LeftButton);
        ASSERT_TRUE(panel->reached.tryAcquire(1, 60000)) << "no progress reported";
        QProgressDialog* progress = panel->currentProgressDialog();
        ASSERT_NE(progress, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return progress->labelText().startsWith("图形正在努力加载中："); }, 30000))
            << progress->labelText().toStdString();
        EXPECT_LT(progress->value(), 10000) << "the first progress is the whole import";
        QPushButton* cancel = nullptr;
        ASSERT_NO_FATAL_FAILURE(PressCancel(progress, cancel));
        EXPECT_EQ(progress->labelText(), "正在取消，请稍候...");
        panel->gate.release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isBusy(); }, 60000));
        EXPECT_EQ(m_messages, QStringList{"信息|导入已取消，数据库保持导入前的内容"});
        EXPECT_TRUE(DbFolderContent(db) == before) << "the db folder changed";
        EXPECT_EQ(IndexRows(), indexBefore);
        EXPECT_EQ(Rows(panel), rowsBefore);
        delete panel;
    }

    // The open project is cut as its file holds it: the 1 um squares, a figure each in 1 um
    // sub-fields (the revision's 1.5 um squares would give four each).
    m_messages.clear();
    m_onDialog = ConfirmCut;
    Select({{"Orig", "chipA"}});
    Click("convertImage");
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(m_messages, QStringList{"信息|转换完成！\n图层 1：20 个图形\n图层 2：20 个图形"});
    EXPECT_TRUE(FileScalar(chipA, shapesOfA) == originalShapesOfA) << "the shapes of chipA's file changed";

    // Nothing of the cancelled imports stands in the way of the next one.
    m_messages.clear();
    m_file = QString::fromStdString((m_dir.path() / "other.gds").string());
    Click("importFromImage");
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_TRUE(m_messages[0].startsWith("信息|导入完成：\notherA：图层 1 共 20 个图形")) << m_messages[0].toStdString();
    EXPECT_EQ(Rows().filter("Orig|").size(), 6);
}

// A cut chip re-imported in a revision where layer 1 stays, layer 2 changed and layer 3 is gone:
// asked about layer 3, the user lets it go or keeps it. The box names the layers whose cuts were
// removed: the changed one and the one that went, not the one kept; the list and the export
// keep the cuts of the others.
TEST_F(SegMainWindowTest, AReimportNamesTheCutsItRemoved) {
    auto write = [&](const std::string& name, const std::map<int, int32_t>& sizes) {
        Travine::GdsStructure top;
        top.Name = "TOP";
        for (const auto& [layer, size] : sizes) top.Boundaries.push_back(gdsfiles::Square(layer, layer * 10000, 0, size));
        const std::string path = (m_dir.path() / name).string();
        EXPECT_TRUE(gdsfiles::Write(path, {top}));
        return QString::fromStdString(path);
    };
    QStringList questions;
    QMessageBox::StandardButton answer = QMessageBox::No;
    m_handler.reset();  // before the next one: it puts back the handler it replaced
    m_handler = std::make_unique<ScopedPromptHandler>([&](const PromptRequest& r) {
        if (r.kind == PromptKind::OpenFile) return PromptAnswer::File(m_file);
        if (r.kind == PromptKind::Dialog) return ConfirmCut(r.dialog);
        if (r.icon == QMessageBox::Question) {
            questions << r.text;
            return PromptAnswer::Button(answer);
        }
        m_messages << r.title + "|" + r.text;
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    Window();
    struct Case {
        const char* name;
        QMessageBox::StandardButton answer;
        QString change;    // the box's line of the layers
        QString removed;   // the layers whose cuts went
        QStringList cuts;  // the cut projects left
        std::string exported;
    };
    const Case cases[] = {
        {"drop", QMessageBox::No, "已删除图层 3", "2、3", {"Cut_OrigLLayer1"}, "1"},
        {"keep", QMessageBox::Yes, "保留图层 3（新文件中没有）", "2", {"Cut_OrigLLayer1", "Cut_OrigLLayer3"}, "1,3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString db = QString(c.name) + "TOP";
        const std::string gds = std::string(c.name) + ".gds";
        m_file = write(gds, {{1, 3000}, {2, 3000}, {3, 3000}});
        Click("importFromImage");
        ASSERT_TRUE(WaitIdle());
        Select({{"Orig", db}});
        Click("convertImage");
        ASSERT_TRUE(WaitIdle());
        Click("reloadBtn");
        QStringList cut;
        for (const char* base : {"Cut_OrigLLayer1", "Cut_OrigLLayer2", "Cut_OrigLLayer3"})
            cut << QString(base) + "|" + db + "|切割后图形";
        ASSERT_EQ(Rows().filter("|" + db + "|切割后图形"), cut) << m_messages.join("; ").toStdString();

        m_messages.clear();
        questions.clear();
        answer = c.answer;
        m_file = write(gds, {{1, 3000}, {2, 4000}});
        Click("importFromImage");
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(questions, QStringList{"数据库 " + db + " 中的图层 3 不在新文件中，将被删除。\n是否保留这些图层？"});
        EXPECT_EQ(m_messages, QStringList{"信息|导入完成：\n" + db + "：图层 1 共 1 个图形，图层 2 共 1 个图形\n" + db + "：" +
                                          c.change + "\n" + db + "：已删除过期的切割结果：图层 " + c.removed});
        QStringList left;
        for (const QString& base : c.cuts) left << base + "|" + db + "|切割后图形";
        EXPECT_EQ(Rows().filter("|" + db + "|切割后图形"), left);
        const std::string file = DbFile(db.toStdString());
        EXPECT_EQ(FileScalar(file, "SELECT group_concat(layerId, ',') FROM (SELECT layerId FROM t_exposure_layer ORDER BY "
                                   "layerId)"),
                  c.exported);
        EXPECT_EQ(FileScalar(file, "SELECT group_concat(layerId, ',') FROM (SELECT DISTINCT layerId FROM "
                                   "t_exposure_graphic ORDER BY layerId)"),
                  c.exported);
    }
}

// The program's start in a process of its own (the test's binary again, this case alone), in the
// folder SEGUI_START_FOLDER names, on the test's X server: each box it shows is printed as
// "SEGSTART|<window>|<title>|<text>|<the window's list>", then the program's event loop ends at
// its first turn, when the start has said what it says.
TEST(SegToolStartChild, PrintsWhatTheStartSays) {
    const char* folder = std::getenv("SEGUI_START_FOLDER");
    if (!folder) GTEST_SKIP() << "runs as a child process";
    SetProgramDirectoryForTesting(folder);
    qputenv("QT_QPA_PLATFORM", "xcb");
    ScopedPromptHandler handler([](const PromptRequest& r) {
        auto* window = qobject_cast<MainWinView*>(r.parent.data());
        QStringList rows;
        if (window) {
            QStandardItemModel* m = window->dbManager()->tableModel();
            for (int row = 0; row < m->rowCount(); ++row)
                rows << m->index(row, 0).data().toString() + "/" + m->index(row, 1).data().toString();
        }
        rows.sort();
        const QString where = !window ? "no window" : window->isVisible() ? "shown window" : "hidden window";
        QString text = r.text;
        text.replace('\n', "\\n");
        std::printf("SEGSTART|%s|%s|%s|%s\n", qUtf8Printable(where), qUtf8Printable(r.title), qUtf8Printable(text),
                    qUtf8Printable(rows.join(",")));
        std::fflush(stdout);
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    qAddPreRoutine([] {
        auto* turn = new QTimer(QCoreApplication::instance());
        QObject::connect(turn, &QTimer::timeout, QCoreApplication::instance(), &QCoreApplication::quit);
        turn->start(0);
    });
    static char name[] = "ZRGeomSeg";
    static char* argv[] = {name, nullptr};
    EXPECT_EQ(RunZRGeomSeg(1, argv), 0);
    SetProgramDirectoryForTesting("");
}

// An import killed after it put the first of its three databases in place (as a power loss or
// a kill would): the next start shows the main window with the written database listed and
// says over it, once, which file was left unfinished and what it wrote and did not; the start
// after it says nothing.
TEST_F(SegMainWindowTest, TheStartAfterAKilledImportSaysWhatItLeft) {
    std::vector<Travine::GdsStructure> cells;
    for (const char* name : {"A", "B", "C"}) {
        Travine::GdsStructure c;
        c.Name = name;
        c.Boundaries.push_back(gdsfiles::Square(1, 0, 0, 100));
        cells.push_back(c);
    }
    const std::string gds = (m_dir.path() / "three.gds").string();
    ASSERT_TRUE(gdsfiles::Write(gds, cells));
    const travine::test::ChildOutcome killed = importtest::ImportKilledAfterItsFirstDatabase(gds);
    ASSERT_EQ(killed.kind, travine::test::ChildOutcome::Crashed) << killed.detail;

    auto start = [&](QStringList& said) {
        said.clear();
        ::setenv("SEGUI_START_FOLDER", m_dir.path().c_str(), 1);
        std::string output;
        const int code = travine::test::RunProgram(
            "/proc/self/exe", {"--gtest_filter=SegToolStartChild.PrintsWhatTheStartSays"}, &output, 120000);
        ::unsetenv("SEGUI_START_FOLDER");
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        for (const QString& line : QString::fromStdString(output).split('\n'))
            if (line.startsWith("SEGSTART|")) said << line.mid(9);
    };
    QStringList said;
    start(said);
    EXPECT_EQ(said, QStringList{"shown window|警告|上次导入未完成：" + QString::fromStdString(gds) +
                                "：已写入 threeA；未写入 threeB、threeC|Orig/threeA"});
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path() / "db")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "threeA.db" || name.rfind("DBIndex.db", 0) == 0) << "left behind: " << name;
    }
    start(said);
    EXPECT_TRUE(said.isEmpty()) << said.join("; ").toStdString();
}

}  // namespace

namespace {

// Qt's own texts in the tool's boxes and file dialogs are Chinese, from the translation Travine
// loads: a box's details button read "Show Details...", the file dialogs "Open File", "OK".
TEST(SegToolTexts, QtsOwnTextsAreChinese) {
    EnsureSegUiApp();
    QTranslator translator;
    ASSERT_TRUE(InstallZRGeomSegTexts(*qApp, translator)) << "Qt's zh_CN translation (qt6-translations-l10n) is missing";
    auto chinese = [](const QString& text) {
        return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4e00 && c.unicode() <= 0x9fff; });
    };
    QMessageBox box(QMessageBox::Warning, "警告", "很长的结果", QMessageBox::Ok);
    box.setDetailedText("细节");
    box.show();
    QStringList english;
    for (const QAbstractButton* b : box.findChildren<QAbstractButton*>())
        if (!chinese(b->text())) english << b->text();
    QFileDialog files(nullptr, "打开文件");
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.show();
    for (const QPushButton* b : files.findChildren<QPushButton*>())
        if (b->isVisible() && !b->text().isEmpty() && !chinese(b->text())) english << b->text();
    for (const QLabel* l : files.findChildren<QLabel*>())
        if (l->isVisible() && !l->text().isEmpty() && !chinese(l->text())) english << l->text();
    EXPECT_TRUE(english.isEmpty()) << english.join(", ").toStdString();
    qApp->removeTranslator(&translator);
}

}  // namespace
