/*
 * Leaves the events it refuses unaccepted and skips the base class handler, so Qt offers them to
 * the parent and the contents stay put.
 */
#include "CustomScrollArea.h"

#include <QKeyEvent>
#include <QWheelEvent>

CustomScrollArea::CustomScrollArea(QWidget* parent) : QScrollArea(parent) {}

void CustomScrollArea::wheelEvent(QWheelEvent* event) { event->ignore(); }

void CustomScrollArea::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
    case Qt::Key_Right:
    case Qt::Key_Down:
        event->ignore();
        return;
    default:
        QScrollArea::keyPressEvent(event);
    }
}
