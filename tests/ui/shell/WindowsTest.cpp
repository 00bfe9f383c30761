// The main window's windows as an operator meets them, on the started kernel with mockrig's
// peers: drawing windows open large enough to draw in, maximise, restore and tile; closing a
// dialog leaves the drawing's menus, toolbars and work area where they were; windows and panels
// open on the screen and tool windows inside the work area. Runs offscreen, and under a real X
// server with a window manager (tests/ui/shell/RunUnderWindowManager.sh).
#include "DrawCommandsFixture.h"

#include "calibration/CalibrateFieldPanel.h"
#include "exposure/ExposureProgressWidget.h"
#include "exposure/LogPanel.h"
#include "calibration/MarkAutoScanSettingPanel.h"
#include "jobs/SelectTranformLayerPanel.h"
#include "jobs/TrvTaskEditInfoPanel.h"
#include "jobs/TrvTaskExecProgress.h"
#include "jobs/TrvTaskManagement.h"
#include "shell/TRVTaskHandle.h"
#include "shell/MainStatusBar.h"
#include "shell/ToolBars.h"
#include "shell/WindowPlacement.h"
#include "support/EventDrain.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QToolBar>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace drawtest;

// Generous: a loaded machine may take seconds to map, frame and activate a window.
constexpr int kWindowWaitMs = 30000;

class WindowsTest : public DrawCommandsTest {
protected:
    void SetUp() override
    {
        // The program's own font, as its entry sets it.
        m_font = QApplication::font();
        QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei UI"), 10, -1, false));
        DrawCommandsTest::SetUp();
        if (HasFatalFailure())
            return;
        window->showMaximized();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kWindowWaitMs));
        const QRect screen = window->screen()->availableGeometry();
        // A window manager maximises a moment after the window maps; a window wider than the
        // screen never fits. Under load the request can reach the manager before it has taken
        // the freshly shown window in: it is asked again. (The manager may then still frame the
        // screen-sized window as a normal one, its border past the screen's edge: the window
        // itself is what must fit.)
        auto maximisedOnScreen = [&] {
            return window->frameGeometry().width() >= screen.width() * 9 / 10 && screen.contains(window->geometry());
        };
        for (int attempt = 0; attempt < 3 && !QTest::qWaitFor(maximisedOnScreen, kWindowWaitMs / 3); ++attempt) {
            window->showNormal();
            QTest::qWait(0);
            window->showMaximized();
        }
        ASSERT_TRUE(maximisedOnScreen())
            << "the main window was not maximised onto the screen: " << window->frameGeometry().width() << "x"
            << window->frameGeometry().height() << " on " << screen.width() << "x" << screen.height();
        activateMain();
    }

    void TearDown() override
    {
        DrawCommandsTest::TearDown();
        QApplication::setFont(m_font);
    }

    void activateMain() const
    {
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), kWindowWaitMs)) << "the main window never became active";
    }

    QRect area() const { return window->mdiArea()->viewport()->rect(); }

    MyMdiWindow* activeDrawing() const
    {
        CellTabWidget* canvas = mgr->activeCanvas();
        return canvas ? qobject_cast<MyMdiWindow*>(canvas->parentWidget()) : nullptr;
    }

    MyMdiWindow* openDrawing()
    {
        window->newFile();
        MyMdiWindow* w = activeDrawing();
        EXPECT_NE(w, nullptr) << "no drawing window in front after 新建";
        if (w) {
            EXPECT_TRUE(QTest::qWaitFor([] { return CellTabWidget::pendingFits() == 0; }, kWindowWaitMs));
        }
        return w;
    }

    // What the operator sees of the frame: the menus and toolbars shown, the menus' entries
    // shown, and where the work area is.
    std::string frame() const
    {
        std::string s;
        for (QAction* a : window->menuBar()->actions()) {
            s += a->text().toStdString() + (a->isVisible() ? "+" : "-");
            if (a->menu())
                for (QAction* e : a->menu()->actions())
                    s += e->isVisible() ? '1' : '0';
            s += ' ';
        }
        for (QToolBar* b : window->findChildren<QToolBar*>())
            s += std::string(b->metaObject()->className()) + (b->isVisible() ? "+ " : "- ");
        const QRect areaOnWindow(window->mdiArea()->mapTo(window.get(), QPoint(0, 0)), window->mdiArea()->size());
        s += QStringLiteral("area %1,%2 %3x%4")
                 .arg(areaOnWindow.x())
                 .arg(areaOnWindow.y())
                 .arg(areaOnWindow.width())
                 .arg(areaOnWindow.height())
                 .toStdString();
        return s;
    }

    // Shows a top-level window as the user meets it (mapped and active), then closes it the way
    // its close button does; the main window takes the focus back as the window manager gives it.
    void meetAndClose(QWidget* dialog)
    {
        QPointer<QWidget> guard(dialog);
        dialog->show();
        dialog->activateWindow();
        QApplication::setActiveWindow(dialog);
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog, kWindowWaitMs)) << "the dialog never became active";
        dialog->close();
        activateMain();
        EXPECT_TRUE(travine::test::DrainPostedEvents()) << "the events queued by the close were not handled";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The newest visible top-level window of the class, or null.
    template <typename W>
    W* shown() const
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* typed = qobject_cast<W*>(w); typed && typed->isVisible())
                return typed;
        return nullptr;
    }

    // The frame (title bar and borders) of a top-level window lies on its screen's available
    // area.
    static void expectOnScreen(const QWidget* w)
    {
        const QRect screen = w->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(w->geometry()))
            << w->metaObject()->className() << " at " << w->geometry().x() << "," << w->geometry().y() << " "
            << w->geometry().width() << "x" << w->geometry().height() << " off the screen " << screen.width() << "x"
            << screen.height();
    }

    // The controls of a top-level window that cannot be brought into view: each is scrolled into
    // view by the scroll areas around it, then a click at its centre must reach it, and a control
    // no larger than the window's visible part must lie wholly inside it.
    static std::vector<std::string> unreachableControls(QWidget* w)
    {
        std::vector<std::string> out;
        for (QWidget* c : w->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QAbstractButton*>(c) || qobject_cast<QAbstractSpinBox*>(c) ||
                                 qobject_cast<QComboBox*>(c) || qobject_cast<QAbstractItemView*>(c) ||
                                 (qobject_cast<QLineEdit*>(c) && !qobject_cast<QAbstractSpinBox*>(c->parentWidget()) &&
                                  !qobject_cast<QComboBox*>(c->parentWidget()));
            if (!control || !c->isVisibleTo(w))
                continue;
            bool inside = false;  // a part of a scroll bar, a tab bar or a view (its headers)
            for (QWidget* p = c->parentWidget(); p && p != w; p = p->parentWidget())
                inside = inside || qobject_cast<QScrollBar*>(p) || qobject_cast<QTabBar*>(p) ||
                         qobject_cast<QAbstractItemView*>(p);
            if (inside)
                continue;
            for (QWidget* p = c->parentWidget(); p && p != w; p = p->parentWidget())
                if (auto* scroll = qobject_cast<QScrollArea*>(p))
                    scroll->ensureWidgetVisible(c, 0, 0);
            QCoreApplication::processEvents();
            const QRect onWindow(c->mapTo(w, QPoint(0, 0)), c->size());
            QWidget* hit = w->childAt(onWindow.center());
            const bool reached = hit && (hit == c || c->isAncestorOf(hit));
            const bool whole = onWindow.width() > w->width() || onWindow.height() > w->height() ||
                               w->rect().contains(onWindow);
            if (!reached || !whole)
                out.push_back((c->objectName().isEmpty() ? std::string(c->metaObject()->className())
                                                         : c->objectName().toStdString()) +
                              " at " + std::to_string(onWindow.x()) + "," +
                              std::to_string(onWindow.y()) + " of " + std::to_string(w->width()) + "x" +
                              std::to_string(w->height()));
        }
        return out;
    }

    // A click as the operator gives it: at the widget's centre on its window, where the window
    // finds what is there.
    static void clickOnWindow(QWidget* target)
    {
        QWidget* top = target->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          target->mapTo(top, target->rect().center()));
        QCoreApplication::processEvents();
    }

    QFont m_font;
};

TEST_F(WindowsTest, DrawingWindowsOpenLargeMaximiseRestoreAndTile)
{
    MyMdiWindow* first = openDrawing();
    ASSERT_NE(first, nullptr);
    const QRect work = area();
    // At least half the work area, inside it, and resizable.
    EXPECT_GE(first->width(), work.width() / 2);
    EXPECT_GE(first->height(), work.height() / 2);
    EXPECT_TRUE(work.contains(first->geometry()));
    EXPECT_LT(first->minimumWidth(), first->maximumWidth());
    EXPECT_LT(first->minimumHeight(), first->maximumHeight());

    const QRect normal = first->geometry();
    first->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->geometry() == area(); }, kWindowWaitMs))
        << "maximised to " << first->width() << "x" << first->height();
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(first->widget()->visibleRegion().isEmpty());
    first->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->geometry() == normal; }, kWindowWaitMs))
        << "restored to " << first->width() << "x" << first->height();
    // A second maximise works as the first.
    first->showMaximized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->geometry() == area(); }, kWindowWaitMs));
    first->showNormal();
    // Still resizable by its corner.
    first->resize(normal.width() - 40, normal.height() - 30);
    EXPECT_EQ(first->size(), QSize(normal.width() - 40, normal.height() - 30));

    MyMdiWindow* second = openDrawing();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first);
    FuncModuleMgr::instance()->tileWindow();
    QCoreApplication::processEvents();
    // Side by side over the whole area; the tool windows keep their title strips.
    for (MyMdiWindow* w : {first, second}) {
        EXPECT_TRUE(work.contains(w->geometry()));
        EXPECT_GE(w->width(), work.width() / 2 - 1);
        EXPECT_EQ(w->height(), work.height());
        EXPECT_FALSE(w->isMaximized());
    }
    EXPECT_FALSE(first->geometry().intersects(second->geometry()));
    EXPECT_EQ(window->toolWindow(0)->size(), QSize(200, 30));
}

TEST_F(WindowsTest, ClosingADialogLeavesTheDrawingsMenusToolbarsAndWorkArea)
{
    ASSERT_NE(openDrawing(), nullptr);
    QCoreApplication::processEvents();
    const std::string before = frame();
    ASSERT_NE(before.find("ToolBarDraw+"), std::string::npos) << before;

    // The answering function shows each prompt as a real window before it answers.
    onPrompt = [this](const PromptRequest& r) -> std::optional<PromptAnswer> {
        if (r.kind == PromptKind::Message) {
            QMessageBox box(r.icon, r.title, r.text, QMessageBox::Ok, window.get());
            meetAndClose(&box);
            return PromptAnswer::Button(QMessageBox::Ok);
        }
        if (r.kind == PromptKind::SaveFile) {
            QFileDialog dialog(window.get(), r.caption);
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            meetAndClose(&dialog);
            return PromptAnswer::Files({});
        }
        return std::nullopt;
    };
    const std::vector<std::pair<const char*, std::function<void()>>> dialogs = {
        {"layer manager",
         [&] {
             mgr->manageLayer();
             ASSERT_NE(shown<LayerManagerPanel>(), nullptr);
             meetAndClose(shown<LayerManagerPanel>());
         }},
        {"cell manager",
         [&] {
             mgr->manageChunk();
             ASSERT_NE(shown<ChunkManagerWidget>(), nullptr);
             meetAndClose(shown<ChunkManagerWidget>());
         }},
        {"property panel",
         [&] {
             auto* panel = PropertyPanelBase::create(ENTITY_RECTANGLE);
             ASSERT_NE(panel, nullptr);
             panel->setWindowModality(Qt::ApplicationModal);
             panel->setAttribute(Qt::WA_DeleteOnClose);
             meetAndClose(panel);
         }},
        {"message box", [&] { mgr->syncImage(); }},
        {"save dialog", [&] { window->saveFile(); }},
        {"conversion rule panel",
         [&] {
             mgr->slotsigGraphic2DatabaseResultEvent(true);
             ASSERT_NE(shown<SelectTranformLayerPanel>(), nullptr);
             meetAndClose(shown<SelectTranformLayerPanel>());
         }},
    };
    for (const auto& [name, open] : dialogs) {
        SCOPED_TRACE(name);
        open();
        QCoreApplication::processEvents();
        EXPECT_EQ(frame(), before);
        EXPECT_NE(activeDrawing(), nullptr);
    }
}

TEST_F(WindowsTest, WindowsAndPanelsOpenOnTheScreenAndInsideTheWorkArea)
{
    // The log window has its title and is one of the area's windows, stacked like the others.
    MyMdiWindow* log = window->toolWindow(8);
    EXPECT_EQ(log->windowTitle(), "调试窗口");
    EXPECT_TRUE(window->mdiArea()->subWindowList().contains(log));
    MyMdiWindow* stage = window->toolWindow(3);
    window->mdiArea()->setActiveSubWindow(log);
    window->mdiArea()->setActiveSubWindow(stage);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->mdiArea()->subWindowList(QMdiArea::StackingOrder).last(), stage);

    // Every tool window expands inside the work area, whatever its place and size.
    for (int i = 0; i < TravineMain::kToolWindowCount; ++i) {
        MyMdiWindow* tool = window->toolWindow(i);
        SCOPED_TRACE(tool->m_strFuncModule.toStdString());
        tool->showMaximized();
        QCoreApplication::processEvents();
        const QRect work = area();
        EXPECT_GE(tool->x(), 0);
        EXPECT_GE(tool->y(), 0);
        // A panel larger than the area hangs over its right and bottom edges only.
        if (tool->width() <= work.width()) {
            EXPECT_LE(tool->geometry().right(), work.right());
        }
        if (tool->height() <= work.height()) {
            EXPECT_LE(tool->geometry().bottom(), work.bottom());
        }
        tool->close();
        EXPECT_EQ(tool->geometry(), QRect(50, 30 + 40 * i, 200, 30));
    }

    // The exposure progress window opens over the main window, not at the screen's corner.
    auto* progress = new ExposureProgressWidget(false, nullptr);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setWindowFlags(progress->windowFlags() | Qt::WindowStaysOnTopHint);
    progress->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(progress, kWindowWaitMs));
    expectOnScreen(progress);
    const QPoint centre = window->geometry().center();
    EXPECT_LE(std::abs(progress->geometry().center().x() - centre.x()), 2);
    EXPECT_LE(std::abs(progress->geometry().center().y() - centre.y()), 2);
    progress->close();

    // The program's largest windows open whole on the screen, also on a small one: the task
    // list, its editor, the run progress window and the mark-recognition settings.
    const std::vector<std::pair<const char*, std::function<QWidget*()>>> large = {
        {"task list", [&] { return new TrvTaskManagement(window.get()); }},
        {"task editor", [&] { return new TrvTaskEditInfoPanel(window.get()); }},
        {"task run progress", [&] { return new TrvTaskExecProgress(window.get(), TRVTaskHandle::instance()); }},
        {"mark recognition settings", [&] { return new MarkAutoScanSettingPanel(window.get()); }},
    };
    for (const auto& [name, make] : large) {
        SCOPED_TRACE(name);
        QWidget* w = make();
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->setWindowFlags(w->windowFlags() | Qt::Dialog);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w, kWindowWaitMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->screen()->availableGeometry().contains(w->frameGeometry()); },
                                    kWindowWaitMs))
            << w->frameGeometry().width() << "x" << w->frameGeometry().height();
        EXPECT_EQ(unreachableControls(w), std::vector<std::string>{});
        w->close();
    }

    // A panel larger than the screen is clipped into view: its top-left corner (and title bar)
    // stays on the screen.
    const QRect screen = window->screen()->availableGeometry();
    auto* big = new QWidget(nullptr, Qt::Window);
    big->setAttribute(Qt::WA_DeleteOnClose);
    big->setFixedSize(screen.width() + 300, screen.height() + 200);
    big->move(screen.right() - 100, screen.bottom() - 50);
    big->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(big, kWindowWaitMs));
    EXPECT_GE(big->geometry().left(), screen.left());
    EXPECT_GE(big->geometry().top(), screen.top());
    big->close();
}

// The mark-recognition settings are larger than a small screen: the panel shows what fits and
// scrolls to the rest, so its right column and its bottom row are clicked as on a large screen,
// where the panel shows its whole form without scroll bars.
TEST_F(WindowsTest, MarkRecognitionSettingsAreUsableOnASmallScreen)
{
    QPointer<MarkAutoScanSettingPanel> panel = new MarkAutoScanSettingPanel(window.get());
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowFlags(panel->windowFlags() | Qt::Dialog);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel, kWindowWaitMs));
    const QRect screen = panel->screen()->availableGeometry();
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen.contains(panel->frameGeometry()); }, kWindowWaitMs));
    auto* scroll = panel->findChild<QScrollArea*>();
    auto bringIntoView = [&](QWidget* control) {
        if (scroll)
            scroll->ensureWidgetVisible(control, 0, 0);
        QCoreApplication::processEvents();
    };
    if (screen.width() >= 1300 && screen.height() >= 850) {
        EXPECT_EQ(panel->size(), QSize(1248, 777));
        for (QScrollBar* bar : panel->findChildren<QScrollBar*>())
            EXPECT_FALSE(bar->isVisible());
    }

    auto* list = panel->findChild<QListWidget*>("listWidget");
    auto* templates = panel->findChild<QCheckBox*>("checkBoxTemplateResult");
    ASSERT_TRUE(list && templates);
    const int settings = list->count();
    for (const char* name : {"btnNewSetting", "checkBoxTemplateResult"}) {
        auto* control = panel->findChild<QAbstractButton*>(name);
        ASSERT_NE(control, nullptr) << name;
        bringIntoView(control);
        clickOnWindow(control);
    }
    EXPECT_EQ(list->count(), settings + 1) << "新配置 was not reached";
    EXPECT_TRUE(templates->isChecked()) << "模板结果 was not reached";

    auto* cancel = panel->findChild<QPushButton*>("btnCancel");
    ASSERT_NE(cancel, nullptr);
    bringIntoView(cancel);
    clickOnWindow(cancel);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel || !panel->isVisible(); }, kWindowWaitMs)) << "取消 was not reached";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The main window, its status line and a maximised drawing's buttons fit the screen, also a
// small one (1024 x 768 under the window manager).
TEST_F(WindowsTest, MainWindowStatusLineAndMaximisedDrawingFitTheScreen)
{
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_LE(window->minimumSizeHint().width(), 1024);
    EXPECT_LE(window->minimumSizeHint().height(), 768 - 40);
    EXPECT_TRUE(screen.contains(window->geometry()))
        << window->geometry().width() << "x" << window->geometry().height() << " on " << screen.width() << "x"
        << screen.height();
    MainStatusBar* bar = window->mainStatusBar();
    bar->setNoticeAndTip(QString("工件台未到达目标位置 ").repeated(10), "[Center=(12.345,67.890)]");
    QCoreApplication::processEvents();
    auto labelsInside = [&] {
        for (QLabel* l : {bar->noticeLab, bar->posLab, bar->contentLab, bar->unitLab})
            if (!l->isVisible() || !window->rect().contains(QRect(l->mapTo(window.get(), QPoint(0, 0)), l->size())))
                return false;
        return true;
    };
    // The layout follows the window manager's last resize a moment later.
    EXPECT_TRUE(QTest::qWaitFor(labelsInside, kWindowWaitMs));

    MyMdiWindow* drawing = openDrawing();
    ASSERT_NE(drawing, nullptr);
    drawing->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return drawing->geometry() == area(); }, kWindowWaitMs));
    QCoreApplication::processEvents();
    // Restore and close: in the menu bar's corner, or on the drawing's own title bar.
    std::vector<QWidget*> controls;
    for (QWidget* corner : {window->menuBar()->cornerWidget(Qt::TopRightCorner),
                            window->menuBar()->cornerWidget(Qt::TopLeftCorner)})
        if (corner && corner->isVisible())
            controls.push_back(corner);
    if (controls.empty())
        controls.push_back(drawing);
    for (QWidget* c : controls) {
        const QRect onScreen(c->mapToGlobal(QPoint(0, 0)), c->size());
        EXPECT_TRUE(screen.contains(onScreen)) << c->metaObject()->className() << " at " << onScreen.x() << ","
                                               << onScreen.y() << " " << onScreen.width() << "x" << onScreen.height();
        EXPECT_FALSE(c->visibleRegion().isEmpty());
    }
    drawing->showNormal();
}

// Switching between a drawing and the other windows never moves the work area: the drawing
// toolbars keep their places, greyed.
TEST_F(WindowsTest, TheWorkAreaStaysWhereItIsWhenTheActiveWindowChanges)
{
    MyMdiWindow* drawing = openDrawing();
    ASSERT_NE(drawing, nullptr);
    auto areaOnScreen = [&] {
        QCoreApplication::processEvents();
        return QRect(window->mdiArea()->mapToGlobal(QPoint(0, 0)), window->mdiArea()->size());
    };
    window->mdiArea()->setActiveSubWindow(drawing);
    const QRect withDrawing = areaOnScreen();
    auto* drawBar = window->findChild<ToolBarDraw*>();
    ASSERT_NE(drawBar, nullptr);
    EXPECT_TRUE(drawBar->isEnabled());
    for (int i = 0; i < TravineMain::kToolWindowCount; ++i) {
        MyMdiWindow* tool = window->toolWindow(i);
        SCOPED_TRACE(tool->m_strFuncModule.toStdString());
        window->mdiArea()->setActiveSubWindow(tool);
        EXPECT_EQ(areaOnScreen(), withDrawing);
        EXPECT_TRUE(drawBar->isVisible());
        EXPECT_FALSE(drawBar->isEnabled());
        window->mdiArea()->setActiveSubWindow(drawing);
        EXPECT_EQ(areaOnScreen(), withDrawing);
        EXPECT_TRUE(drawBar->isEnabled());
    }
}

// 层叠 and 平铺 leave every drawing at least a quarter of the work area's width and height,
// inside the area, however many there are.
TEST_F(WindowsTest, CascadeAndTileKeepEachDrawingAQuarterOfTheArea)
{
    std::vector<MyMdiWindow*> drawings;
    auto expectQuarters = [&](const char* how) {
        SCOPED_TRACE(how);
        const QRect work = area();
        for (MyMdiWindow* w : drawings) {
            EXPECT_FALSE(w->isMaximized());
            EXPECT_GE(w->width(), work.width() / 4 - 1) << w->width() << " of " << work.width();
            EXPECT_GE(w->height(), work.height() / 4 - 1) << w->height() << " of " << work.height();
            EXPECT_TRUE(work.contains(w->geometry()));
        }
    };
    for (const int count : {3, 7, 18}) {
        SCOPED_TRACE(count);
        while (int(drawings.size()) < count) {
            MyMdiWindow* w = openDrawing();
            ASSERT_NE(w, nullptr);
            drawings.push_back(w);
        }
        drawings.front()->showMaximized();
        FuncModuleMgr::instance()->stackWindow();
        QCoreApplication::processEvents();
        expectQuarters("层叠");
        // The cascade shows every title bar it can: the first windows start at different places.
        EXPECT_NE(drawings[0]->pos(), drawings[1]->pos());
        FuncModuleMgr::instance()->tileWindow();
        QCoreApplication::processEvents();
        expectQuarters("平铺");
    }
    // The tool windows keep their title strips.
    EXPECT_EQ(window->toolWindow(0)->size(), QSize(200, 30));
}

TEST_F(WindowsTest, CalibrationScanButtonsShowTheirFullText)
{
    FuncModuleMgr::instance()->slotCalibrateMainField();
    auto* panel = window->findChild<CalibrateFieldPanel*>();
    ASSERT_NE(panel, nullptr);
    QCoreApplication::processEvents();
    // A window wider than the work area (the offscreen screen is 800 pixels wide) hangs over its
    // right edge, where its buttons cannot be seen.
    const bool fits = panel->parentWidget()->width() <= area().width();
    for (const char* name : {"btn_scan_sigle", "btn_scan_cyclic", "btn_scan_stop"}) {
        SCOPED_TRACE(name);
        auto* button = panel->findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr);
        const int text = button->fontMetrics().horizontalAdvance(button->text());
        EXPECT_GE(button->width(), text + 8) << button->text().toStdString();
        EXPECT_GE(button->height(), button->fontMetrics().height() + 4);
        if (fits) {
            EXPECT_FALSE(button->visibleRegion().isEmpty());
        }
        // The whole button is inside the panel's visible part.
        const QRect onPanel(button->mapTo(panel, QPoint(0, 0)), button->size());
        EXPECT_TRUE(panel->rect().contains(onPanel));
    }
    // The calibration window itself lies inside the work area.
    auto* sub = qobject_cast<QMdiSubWindow*>(panel->parentWidget());
    ASSERT_NE(sub, nullptr);
    EXPECT_GE(sub->x(), 0);
    EXPECT_GE(sub->y(), 0);
    mgr->closeAll();
    sub->close();
}

TEST(WindowFit, WindowsShrinkWhenTheyMayAndKeepTheirCornerOnTheSpace)
{
    const QRect space(0, 0, 1024, 700);
    struct Case {
        const char* name;
        QRect window;
        QSize minimum;
        QRect fitted;
    };
    const Case cases[] = {
        {"inside stays", {100, 100, 300, 200}, {0, 0}, {100, 100, 300, 200}},
        {"over the right edge moves left", {900, 100, 300, 200}, {0, 0}, {724, 100, 300, 200}},
        {"over the bottom moves up", {100, 650, 300, 200}, {0, 0}, {100, 500, 300, 200}},
        {"above and left moves in", {-50, -20, 300, 200}, {0, 0}, {0, 0, 300, 200}},
        {"too large shrinks", {10, 10, 1500, 900}, {0, 0}, {0, 0, 1024, 700}},
        {"too large and fixed keeps its corner", {500, 400, 1500, 900}, {1500, 900}, {0, 0, 1500, 900}},
        {"wide and fixed, tall fits", {200, 600, 1200, 300}, {1200, 300}, {0, 400, 1200, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WindowPlacement::FitInto(c.window, space, c.minimum), c.fitted);
    }
}

}  // namespace
