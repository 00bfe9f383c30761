#pragma once
// The main window of ZRGeomSeg: the menu "文件", the database manager and the property editor
// in two tabbed docks on the right, and one DockWithClose on the left per opened shape view.
// The window owns the open-view registry that the property editor reads; closing a view's dock
// unregisters the view and deletes dock and view. While the database manager runs a task the
// window ignores a close: the task reports to the panel and may fill a view it owns.

#include <QMainWindow>

#include <vector>

#include "ShapeDrawDialog.h"
#include "ShapeViewRegistry.h"

class DockWithClose;
class PropertyToolBox;
class QAction;
class QDockWidget;
class ShapesManagerUI;

class MainWinView : public QMainWindow {
    Q_OBJECT
public:
    // 1354 x 1099, or less where the screen's free area less kFrameAllowance is smaller.
    explicit MainWinView(QWidget* parent = nullptr);
    // What a window manager's frame and title bar take at most.
    static constexpr QSize kFrameAllowance{16, 48};
    // Deletes the view docks first, with their views disconnected, while the registry exists.
    ~MainWinView() override;

    ShapeViewRegistry* registry() { return &viewRegistry; }
    ShapesManagerUI* dbManager() const { return manager; }
    PropertyToolBox* toolBox() const { return properties; }
    QDockWidget* dbDock() const { return managerDock; }
    QDockWidget* toolBoxDock() const { return propertyDock; }
    QAction* openDbManagerAction() const { return openDbAction; }
    QAction* openToolBoxAction() const { return openToolAction; }
    QAction* exitAction() const { return quitAction; }
    // The docks of the open views, in the order they were opened.
    std::vector<DockWithClose*> viewDocks() const;

public slots:
    void DrawDailogUICreated(ShapeDrawDialog* view);
    void DrawDailogUIOperated(ShapeDrawDialog* view, DrawDailogUIOperatedEventType type);
    void initDBManager();
    void initToolBox();
    void showDBManager();
    void showToolBox();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Puts a panel in a new dock on the right and ties the dock's visibility to the menu action.
    QDockWidget* dockPanel(QWidget* panel, const QString& title, QAction* action);
    void closeViewDock(DockWithClose* dock, ShapeDrawDialog* view);

    ShapeViewRegistry viewRegistry;
    ShapesManagerUI* manager = nullptr;
    PropertyToolBox* properties = nullptr;
    QDockWidget* managerDock = nullptr;
    QDockWidget* propertyDock = nullptr;
    QAction* openDbAction = nullptr;
    QAction* openToolAction = nullptr;
    QAction* quitAction = nullptr;
    struct ViewDock {
        DockWithClose* dock;
        ShapeDrawDialog* view;
    };
    std::vector<ViewDock> views;
};
