#pragma once
// The dock that carries an opened shape view in ZRGeomSeg's main window: a plain dock that
// tells its owner when the user closes it.

#include <QDockWidget>

class DockWithClose : public QDockWidget {
    Q_OBJECT
public:
    using QDockWidget::QDockWidget;

signals:
    void dockClosed();

protected:
    void closeEvent(QCloseEvent* event) override;
};
