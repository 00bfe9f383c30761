#pragma once
// FocusParamSetPanel: a form of six lens values (condenser, objective, stigmator X and Y, main
// scan X and Y), each 0 to 99999 with its own "发送" button. It carries no behaviour yet: the
// buttons are connected to nothing and no window opens the panel; the dynamic focus and
// stigmator that scans use are set in the calibration window.

#include <QWidget>

class FocusParamSetPanel : public QWidget {
    Q_OBJECT
public:
    explicit FocusParamSetPanel(QWidget* parent = nullptr);
};
