#pragma once
// Clicks as the window system delivers them, for tests of what a modal window blocks: through
// the widget's window, where Qt applies modality (a click sent to the widget itself would pass
// any modal box). GUI thread.

#include <QEvent>
#include <QObject>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace travine::test {

// Counts the mouse presses a widget receives.
class PressCounter : public QObject {
public:
    explicit PressCounter(QWidget* widget) : QObject(widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::MouseButtonPress)
            ++presses;
        return false;
    }
    int presses = 0;
};

// A click on the widget's centre, through its window.
inline void SystemClick(QWidget* widget)
{
    QWindow* window = widget->window()->windowHandle();
    ASSERT_NE(window, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, {}, window->mapFromGlobal(widget->mapToGlobal(widget->rect().center())));
}

}  // namespace travine::test
