#pragma once
// MainStatusBar: the main window's status line with four labels: the notice (start-up status,
// stage notices, "网络断开"), the cursor position, the operation tip and the unit ("微米").
// The setters replace label texts and nothing else; call them on the GUI thread.

#include <QStatusBar>

class QLabel;

class MainStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit MainStatusBar(QWidget* parent = nullptr);

    void setNotice(QString text);
    void setCursorPos(QString text);
    void setNoticeAndTip(QString notice, QString tip);

    QLabel* noticeLab = nullptr;
    QLabel* posLab = nullptr;
    QLabel* contentLab = nullptr;
    QLabel* unitLab = nullptr;

private:
    void setupUi();
};
