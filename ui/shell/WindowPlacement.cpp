#include "WindowPlacement.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMainWindow>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace WindowPlacement {

namespace {

// The program's main window: the one main window that is visible, else any.
QWidget* MainWindow() {
    QWidget* any = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!qobject_cast<QMainWindow*>(w)) continue;
        if (w->isVisible()) return w;
        if (!any) any = w;
    }
    return any;
}

// Title bar and borders around a window's client area. A window that was never shown has no
// frame yet; the main window's frame is the best guess of the one it will get.
QMargins FrameMargins(const QWidget* window) {
    const QWidget* framed = window->isVisible() ? window : MainWindow();
    if (!framed || !framed->isVisible()) return {};
    const QRect frame = framed->frameGeometry();
    const QRect client = framed->geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// Windows that place themselves or are no windows of their own.
bool IsPlacedWindow(const QWidget* w) {
    if (!w->isWindow()) return false;
    switch (w->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool:
        break;
    default:
        return false;
    }
    return !(w->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized));
}

}  // namespace

QRect FitInto(const QRect& window, const QRect& space, const QSize& minimum) {
    QRect r = window;
    if (space.isEmpty()) return r;
    r.setWidth(std::max(std::min(r.width(), space.width()), minimum.width()));
    r.setHeight(std::max(std::min(r.height(), space.height()), minimum.height()));
    // Right and bottom first, then left and top: a window that still does not fit keeps its
    // top-left corner (and so its title bar) on the space.
    if (r.right() > space.right()) r.moveRight(space.right());
    if (r.bottom() > space.bottom()) r.moveBottom(space.bottom());
    if (r.left() < space.left()) r.moveLeft(space.left());
    if (r.top() < space.top()) r.moveTop(space.top());
    return r;
}

QRect AvailableScreenArea(const QWidget* widget) {
    QScreen* screen = widget ? widget->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void FitOnScreen(QWidget* window) {
    if (!window) return;
    const QRect space = AvailableScreenArea(window).marginsRemoved(FrameMargins(window));
    const QSize minimum = window->minimumSize().expandedTo(window->minimumSizeHint());
    const QRect fitted = FitInto(window->geometry(), space, minimum);
    if (fitted != window->geometry()) window->setGeometry(fitted);
}

void CentreOver(QWidget* window, const QWidget* anchor) {
    if (!window) return;
    const QWidget* over = anchor ? anchor->window() : MainWindow();
    QRect r = window->geometry();
    if (over && over != window && over->isVisible())
        r.moveCenter(over->geometry().center());
    else
        r.moveCenter(AvailableScreenArea(window).center());
    window->setGeometry(r);
    FitOnScreen(window);
}

void FitInArea(QMdiSubWindow* window) {
    QMdiArea* area = window ? window->mdiArea() : nullptr;
    if (!area || window->isMaximized() || window->isMinimized()) return;
    const QRect space = area->viewport()->rect();
    // Before the main window is laid out the area has no size to fit into.
    if (space.width() < 2 || space.height() < 2) return;
    const QRect fitted = FitInto(window->geometry(), space, window->minimumSize());
    if (fitted != window->geometry()) window->setGeometry(fitted);
}

Placer::Placer(QObject* parent) : QObject(parent) {}

namespace {

// The frame guessed at the show (the main window's; a maximised one has no borders) may be
// smaller than the one the window gets, which comes with no event of its own: the window is
// looked at every 50 ms until its frame is known, and fitted again then. A window manager on a
// busy machine can take seconds to frame a window, so the looks go on for a minute (or until
// the window hides).
void RefitOnceFramed(QWidget* window) {
    constexpr int kLooks = 1200;
    constexpr int kEveryMs = 50;
    auto looks = std::make_shared<int>(0);
    auto* timer = new QTimer(window);
    timer->setInterval(kEveryMs);
    QObject::connect(timer, &QTimer::timeout, window, [window, timer, looks] {
        const bool framed = window->frameGeometry() != window->geometry();
        if (framed && window->isVisible() && IsPlacedWindow(window)) FitOnScreen(window);
        if (framed || ++*looks >= kLooks || !window->isVisible()) timer->deleteLater();
    });
    timer->start();
}

}  // namespace

bool Placer::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (auto* sub = qobject_cast<QMdiSubWindow*>(widget)) {
        FitInArea(sub);
    } else if (IsPlacedWindow(widget) && widget != MainWindow()) {
        if (widget->frameGeometry() == widget->geometry()) RefitOnceFramed(widget);
        // Dialogs centre themselves over their parent before they show.
        if (!widget->testAttribute(Qt::WA_Moved) && !qobject_cast<QDialog*>(widget))
            CentreOver(widget, widget->parentWidget());
        else
            FitOnScreen(widget);
    }
    return false;
}

}  // namespace WindowPlacement
