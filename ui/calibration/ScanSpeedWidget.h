#pragma once
// ScanSpeedWidget: the scan-speed dialog; the function-module manager shows it
// application-modal.

#include <QWidget>

class ScanSpeedWidget : public QWidget {
    Q_OBJECT
public:
    explicit ScanSpeedWidget(QWidget* parent = nullptr);
};
