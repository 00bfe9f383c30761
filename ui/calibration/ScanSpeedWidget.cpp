#include "ScanSpeedWidget.h"

ScanSpeedWidget::ScanSpeedWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ScanSpeedWidget"));
    setWindowTitle(tr("扫描速度"));
    resize(320, 200);
}
