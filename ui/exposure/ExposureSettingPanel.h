#pragma once
// ExposureSettingPanel: the exposure panel.

#include <QWidget>

class ExposureSettingPanel : public QWidget {
    Q_OBJECT
public:
    explicit ExposureSettingPanel(QWidget* parent = nullptr);
};
