/*
 * Sets the drawing area's name, size limits and title, and leaves painting empty, so nothing is
 * drawn.
 */
#include "LineScanDrawWidget.h"

LineScanDrawWidget::LineScanDrawWidget(QWidget* parent) : QWidget(parent) {
    if (objectName().isEmpty()) setObjectName(QStringLiteral("LineScanDrawWidget"));
    resize(410, 320);
    setMinimumSize(256, 256);
    setWindowTitle(QStringLiteral("LineScanDrawWidget"));
}

void LineScanDrawWidget::paintEvent(QPaintEvent*) {}
