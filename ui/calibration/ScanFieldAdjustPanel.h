#pragma once
// ScanFieldAdjustPanel: the scan-field panel.

#include <QWidget>

class ScanFieldAdjustPanel : public QWidget {
    Q_OBJECT
public:
    explicit ScanFieldAdjustPanel(QWidget* parent = nullptr);
};
