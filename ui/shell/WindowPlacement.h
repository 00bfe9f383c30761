#pragma once
// Keeps the program's windows where the operator can see them. A top-level window (dialog,
// panel, progress window) opens centred over the window it belongs to, or over the main window,
// and is always kept inside the available area of its screen; an MDI sub-window is kept inside
// the visible part of its work area. A window larger than the space is shrunk when its size may
// change, and otherwise placed at the space's top-left corner, so its title bar and its top-left
// part stay reachable: nothing is ever placed off the screen.

#include <QObject>
#include <QRect>
#include <QSize>

class QMdiSubWindow;
class QWidget;

namespace WindowPlacement {

// The rectangle `window` takes inside `space`: shrunk to `space` but never below `minimum`,
// then moved the least distance that brings it inside; what still does not fit hangs over the
// right and bottom edges. All in the same coordinates (pixels).
QRect FitInto(const QRect& window, const QRect& space, const QSize& minimum);

// The available area (without panels and task bars) of the screen that shows `widget`, or of the
// primary screen.
QRect AvailableScreenArea(const QWidget* widget);

// Moves, and when it may, shrinks a top-level window so that its frame lies on its screen's
// available area. The frame's title bar and borders count (as the main window's frame shows
// them, before the window has its own).
void FitOnScreen(QWidget* window);

// Centres a top-level window over `anchor`'s window (or the program's main window when none is
// given), then fits it on the screen.
void CentreOver(QWidget* window, const QWidget* anchor);

// Keeps an MDI sub-window inside the visible part of its area's viewport.
void FitInArea(QMdiSubWindow* window);

// Installed on the application: every top-level window of the program is centred when it first
// shows without a position of its own, and fitted on the screen whenever it shows and again once
// its window manager has framed it; every MDI sub-window is fitted into its area when it shows.
class Placer : public QObject {
public:
    explicit Placer(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace WindowPlacement
