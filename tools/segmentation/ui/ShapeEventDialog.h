#pragma once
// Turns a shape view's mouse, key and wheel events into changes of its ShapeViewState: the
// right button pans, the left button drags a box that selects shapes or becomes the new view
// (magnifier), Ctrl swaps the two left-button modes while held, the wheel zooms around the
// pointer. Also the small state operations behind the view's slots, two of which store the
// work area in the project index. A plain class: the view's event filter forwards here.

#include <cstdint>
#include <utility>

class QEvent;
class QMouseEvent;
class QObject;
class QWheelEvent;
class QWidget;
class ShapeViewState;

class ShapeEventDialog {
public:
    explicit ShapeEventDialog(ShapeViewState* state) : m_state(state) {}

    // true when the event was used (the view then repaints).
    virtual bool eventFilter(QObject* watched, QEvent* event);
    virtual bool handleWheel(QWidget* widget, QWheelEvent* event);
    virtual ~ShapeEventDialog() = default;

    bool handleRelease(QWidget* widget, QMouseEvent* event);
    // The dragged box becomes the view (its lower-left corner and width; the height follows
    // the widget's aspect). Boxes narrower than 1000 pm give width 1000.
    bool zoomToBox(QWidget* widget);
    // The world point under the wheel event's position.
    std::pair<int64_t, int64_t> wheelAnchor(QWidget* widget, QWheelEvent* event) const;

    void jumpToOrigin();
    void jumpToWorkArea();
    void toggleSelectMode();
    void toggleCoord();
    void toggleGrid();
    void toggleId();
    void toggleLegend();
    void toggleMousePoint();
    void toggleTime();
    // These change the state and then store it in the project's index row.
    void toggleWorkArea();
    void setUseWorkArea(bool value);
    void setMinBoundAsWorkArea();

    ShapeViewState* viewState() const { return m_state; }

protected:
    ShapeViewState* m_state;
};
