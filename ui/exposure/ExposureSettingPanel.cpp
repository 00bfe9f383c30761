#include "ExposureSettingPanel.h"

ExposureSettingPanel::ExposureSettingPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ExposureSettingPanel"));
    resize(360, 260);
}

