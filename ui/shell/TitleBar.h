#pragma once
// TitleBar: a title bar for frameless windows: icon, title and minimise / maximise / close
// buttons acting on the top-level window that holds the bar. A press starts a system move of
// that window; a double click toggles maximised. The window installs the bar as its event
// filter so the bar follows its title, icon and size (those events are taken by the filter).

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;

class TitleBar : public QWidget {
    Q_OBJECT
public:
    explicit TitleBar(QWidget* parent = nullptr);

    QWidget* horizontalWidget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QPushButton* closeBtn = nullptr;
    QPushButton* maxBtn = nullptr;
    QPushButton* minBtn = nullptr;
    QLabel* iconLabel() const { return m_pIconLabel; }
    QLabel* titleLabel() const { return m_pTitleLabel; }

public slots:
    void onClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    void setupUi();
    void updateMaximize();
    // The top-level window holding the bar, or null when it is not a top-level window.
    QWidget* topWindow() const;

    QLabel* m_pIconLabel = nullptr;
    QLabel* m_pTitleLabel = nullptr;
};
