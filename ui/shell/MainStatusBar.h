#pragma once
// MainStatusBar: the main window's status line with four labels: the notice (start-up status,
// stage notices, "网络断开"), the cursor position, the operation tip and the unit ("微米").
// The setters replace label texts and nothing else; call them on the GUI thread.
//
// The line takes whatever width its window has, down to a small screen's: the notice, position
// and tip share it (5 : 2 : 5) and shrink with it; a text longer than its label is shown cut
// with "…" and in full as the label's tool tip.

#include <QLabel>
#include <QStatusBar>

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

// A one-line label that may be narrower than its text: it paints the text cut with "…" at
// the right and keeps the whole text (text()) and its tool tip.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as painted at the label's present width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* e) override;
};
