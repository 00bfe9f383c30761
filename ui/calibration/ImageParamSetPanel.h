#pragma once
// ImageParamSetPanel: a form of imaging parameters ("成像参数设置"): start and end in X and Y,
// pixel and line times and delays, backscan delay and resolution, each 0 to 99999, and the
// button "IMG Set". It carries no behaviour yet: the button does nothing and no window opens the
// panel; scans take their speeds and resolution from the scan speed settings.

#include <QWidget>

class ImageParamSetPanel : public QWidget {
    Q_OBJECT
public:
    explicit ImageParamSetPanel(QWidget* parent = nullptr);

private slots:
    void on_setBtn_clicked();
};
