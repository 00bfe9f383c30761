/*
 * Builds the main window and routes events between the shape views, the view registry and the
 * property editor. The database manager announces a new view through DrawDailogUICreated, which
 * docks it, records it in views and registers it. Later signals from the view arrive in
 * DrawDailogUIOperated, which refreshes as much of the property editor as the event type calls
 * for. Closing a dock runs closeViewDock, which undoes the registration before the dock is
 * deleted. The views list and viewRegistry must therefore change together.
 */
#include "MainWinView.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDockWidget>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>

#include <algorithm>

#include "DockWithClose.h"
#include "PropertyToolBox.h"
#include "ShapesManagerUI.h"

namespace {
QString Tr(const char* text) { return QCoreApplication::translate("MainWinView", text); }
}  // namespace

MainWinView::MainWinView(QWidget* parent) : QMainWindow(parent) {
    setObjectName("MainWinView");
    // 1354 x 1099 where the screen has room; on a smaller one (1280 x 1000) the whole window,
    // its frame and title bar too, stays on it.
    QSize size(1354, 1099);
    // Each dimension is limited separately: with 1280 x 1000 available the bound is 1264 x 952,
    // and the window takes that size. Without a primary screen the full size stays.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() - kFrameAllowance);
    resize(size);
    setWindowTitle(Tr("ZRGeomSeg"));

    QMenu* file = menuBar()->addMenu(Tr("文件"));
    openDbAction = file->addAction(Tr("打开数据库管理"));
    openToolAction = file->addAction(Tr("打开属性栏"));
    quitAction = file->addAction(Tr("退出"));

    // The menu actions must exist by now, because dockPanel disables the one it is given.
    initDBManager();  // the panel scans and lists the projects here
    initToolBox();

    connect(openDbAction, &QAction::triggered, this, &MainWinView::showDBManager);
    connect(openToolAction, &QAction::triggered, this, &MainWinView::showToolBox);
    connect(quitAction, &QAction::triggered, this, &QWidget::close);

    tabifyDockWidget(propertyDock, managerDock);
}

MainWinView::~MainWinView() {
    // A view that loses or gains focus while the docks go would reach the registry and the
    // property editor; cut every view off before anything is deleted.
    for (const ViewDock& v : views) {
        disconnect(v.view, nullptr, this, nullptr);
        disconnect(v.dock, nullptr, this, nullptr);
    }
    std::vector<ViewDock> open;
    // The member list is emptied first, so viewDocks returns no dock that is being deleted.
    open.swap(views);
    // The dock is the parent of its view since setWidget, so the view goes with it.
    for (const ViewDock& v : open) delete v.dock;
}

std::vector<DockWithClose*> MainWinView::viewDocks() const {
    std::vector<DockWithClose*> docks;
    for (const ViewDock& v : views) docks.push_back(v.dock);
    return docks;
}

QDockWidget* MainWinView::dockPanel(QWidget* panel, const QString& title, QAction* action) {
    auto* dock = new QDockWidget(title, this);
    dock->setWidget(panel);
    addDockWidget(Qt::RightDockWidgetArea, dock);
    action->setEnabled(false);
    // Hiding the dock by any route, such as its close button, enables the menu action again.
    // Showing is not handled here: showDBManager and showToolBox disable the action themselves.
    connect(dock->toggleViewAction(), &QAction::toggled, action, [action](bool shown) {
        if (!shown) action->setEnabled(true);
    });
    return dock;
}

void MainWinView::initDBManager() {
    manager = new ShapesManagerUI(this);
    manager->show();
    managerDock = dockPanel(manager, Tr("数据库管理"), openDbAction);
    connect(manager, &ShapesManagerUI::DrawDailogUICreated, this, &MainWinView::DrawDailogUICreated);
}

void MainWinView::initToolBox() {
    properties = new PropertyToolBox(&viewRegistry, this);
    properties->show();
    propertyDock = dockPanel(properties, Tr("属性编辑器"), openToolAction);
}

void MainWinView::showDBManager() {
    managerDock->setVisible(true);
    openDbAction->setEnabled(false);
}

void MainWinView::showToolBox() {
    propertyDock->setVisible(true);
    openToolAction->setEnabled(false);
}

void MainWinView::DrawDailogUICreated(ShapeDrawDialog* view) {
    if (!view) return;
    auto* dock = new DockWithClose(view->title(), this);
    view->show();
    dock->setWidget(view);
    addDockWidget(Qt::LeftDockWidgetArea, dock);
    views.push_back({dock, view});
    // A dock added below others is given no height of theirs (only its title strip shows): the
    // views share the left area evenly.
    if (views.size() > 1) {
        QList<QDockWidget*> docks;
        QList<int> heights;
        // With a window height of 952 and two views each dock is asked to take 476; max keeps the
        // share positive.
        const int share = std::max(1, height() / static_cast<int>(views.size()));
        for (const ViewDock& v : views) {
            docks << v.dock;
            heights << share;
        }
        resizeDocks(docks, heights, Qt::Vertical);
    }
    // Registered before the refresh, so that the property editor already finds the new view in the
    // registry.
    viewRegistry.addView(view);
    properties->refreshAll();
    // Connected last, so activated signals emitted while the view is being shown and docked do not
    // reach this window.
    connect(view, &ShapeDrawDialog::activated, this, &MainWinView::DrawDailogUIOperated);
    connect(dock, &DockWithClose::dockClosed, this, [this, dock, view] { closeViewDock(dock, view); });
}

void MainWinView::closeViewDock(DockWithClose* dock, ShapeDrawDialog* view) {
    auto it = std::find_if(views.begin(), views.end(), [dock](const ViewDock& v) { return v.dock == dock; });
    // A dock already taken out of views is ignored, so a repeated close does not unregister or
    // delete twice.
    if (it == views.end()) return;
    views.erase(it);
    // Disconnected before the steps below, so that focus changes they cause cannot report a view
    // that is on its way out.
    disconnect(view, nullptr, this, nullptr);
    disconnect(dock, nullptr, this, nullptr);
    viewRegistry.removeView(view);
    // The editor is refreshed after the view has left the registry and while the view object still
    // exists.
    properties->refreshAll();
    removeDockWidget(dock);
    // Later: the dock is still in its close event.
    dock->deleteLater();
}

void MainWinView::DrawDailogUIOperated(ShapeDrawDialog* view, DrawDailogUIOperatedEventType type) {
    switch (type) {
        case DialogActivated:
            // The full refresh runs only when activateView returns true; the other two events
            // refresh just their own part.
            if (viewRegistry.activateView(view)) properties->refreshAll();
            break;
        case BasePropertyUpdated:
            properties->refreshBaseProperty();
            break;
        case SelectionUpdated:
            properties->refreshSelection();
            break;
        default:
            break;
    }
}

void MainWinView::closeEvent(QCloseEvent* event) {
    // The search covers all descendants, because the manager sits inside a dock and is not a
    // direct child. One busy panel is enough to keep the window open.
    for (ShapesManagerUI* panel : findChildren<ShapesManagerUI*>()) {
        if (panel->isBusy()) {
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}
