#include "ScanFieldAdjustPanel.h"

ScanFieldAdjustPanel::ScanFieldAdjustPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ScanFieldAdjustPanel"));
    resize(360, 260);
}

