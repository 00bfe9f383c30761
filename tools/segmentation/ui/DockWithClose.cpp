/*
 * Emits dockClosed first, then lets QDockWidget handle the close event.
 */
#include "DockWithClose.h"

#include <QCloseEvent>
#include <QDebug>

void DockWithClose::closeEvent(QCloseEvent* event) {
    qDebug() << "Dock closeEvent";
    emit dockClosed();
    QDockWidget::closeEvent(event);
}
