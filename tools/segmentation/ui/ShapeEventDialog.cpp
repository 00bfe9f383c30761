/*
 * Translates Qt input events into writes to the ShapeViewState behind m_state. A press stores the
 * start point, moves only advance currentPoint, and the release turns the distance between them
 * into a pan, a selection or a new view, so the transform stays put during a drag. Wheel events
 * change the transform at once. The remaining methods flip switches or move the view, and the
 * work-area ones also write to the project index.
 */
#include "ShapeEventDialog.h"

#include <QDebug>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>

#include "DBIndexManager.h"
#include "ShapeViewState.h"

namespace {
int WidthOf(QWidget* w) { return w ? w->width() : 0; }
int HeightOf(QWidget* w) { return w ? w->height() : 0; }
}  // namespace

bool ShapeEventDialog::eventFilter(QObject* watched, QEvent* event) {
    // Only this entry point tests m_state; the methods below dereference it, so direct calls need
    // a non-null state.
    if (!m_state || !event) return false;
    ShapeViewState& s = *m_state;
    QWidget* widget = qobject_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::RightButton) s.rightDown = true;
        else if (me->button() == Qt::LeftButton) s.leftDown = true;
        else return false;
        // Both points start equal, so a click without a move has dx = dy = 0. A second button
        // pressed during a drag restarts it from here.
        s.pressPoint = s.currentPoint = me->position().toPoint();
        s.pressed = true;
        return true;
    }
    case QEvent::MouseMove:
        if (!s.pressed && !s.showMousePoint) return false;
        s.currentPoint = static_cast<QMouseEvent*>(event)->position().toPoint();
        return true;
    case QEvent::MouseButtonRelease:
        return handleRelease(widget, static_cast<QMouseEvent*>(event));
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (static_cast<QKeyEvent*>(event)->key() != Qt::Key_Control) return false;
        // isMagnifierActive reads this when the left button is released, so Ctrl at that moment,
        // not at the press, picks the mode.
        s.ctrlDown = event->type() == QEvent::KeyPress;
        return true;
    case QEvent::Wheel:
        return handleWheel(widget, static_cast<QWheelEvent*>(event));
    default:
        return false;
    }
}

bool ShapeEventDialog::handleRelease(QWidget* widget, QMouseEvent* event) {
    ShapeViewState& s = *m_state;
    const Qt::MouseButton button = event->button();
    if (button != Qt::LeftButton && button != Qt::RightButton) return false;
    if (!s.pressed) {
        // The release of a button whose drag already ended (another button's release ended
        // it): its flag goes, so no stale box or pan line stays drawn.
        const bool wasDown = button == Qt::LeftButton ? s.leftDown : s.rightDown;
        (button == Qt::LeftButton ? s.leftDown : s.rightDown) = false;
        // The event is reported as unused, so the repaint is asked for here; the gate answers
        // false when one is already pending.
        if (wasDown && s.repaintGate.request() && widget) widget->update();
        return false;
    }
    const int W = WidthOf(widget), H = HeightOf(widget);
    const int dx = s.currentPoint.x() - s.pressPoint.x();
    const int dy = s.currentPoint.y() - s.pressPoint.y();
    qDebug() << "X偏移:" << dx << "像素, Y偏移:" << dy << "像素";
    // Cleared first so that each branch ends the drag and the other button's later release takes
    // the path above.
    s.pressed = false;

    if (button == Qt::RightButton) {
        s.rightDown = false;
        // Dragging 100 px right on a widget 1000 px wide with width 100000000 gives NDC 0.2 and
        // lowers left by 10000000, so the shapes follow the pointer. Y has the opposite sign
        // because pixel y grows downward.
        if (dx != 0) s.transform.panX(-s.transform.ndcLengthToWorldX(pixelsToNdc(dx, W)));
        if (dy != 0) s.transform.panY(s.transform.ndcLengthToWorldY(pixelsToNdc(dy, H)));
        return dx != 0 || dy != 0;
    }
    if (s.isMagnifierActive()) return zoomToBox(widget);
    s.leftDown = false;
    const WorldRect rect = s.transform.rectFromPixels(s.pressPoint, s.currentPoint, W, H);
    // The drag direction picks the rule; a purely vertical drag has dx = 0 and keeps the
    // selection.
    if (dx > 0) s.selectContained(rect);
    else if (dx < 0) s.selectIntersecting(rect);
    return true;
}

bool ShapeEventDialog::zoomToBox(QWidget* widget) {
    ShapeViewState& s = *m_state;
    s.leftDown = false;
    const int W = WidthOf(widget), H = HeightOf(widget);
    if (s.currentPoint == s.pressPoint || W <= 0 || H <= 0) return true;
    const double x1 = pixelToNdcX(std::min(s.pressPoint.x(), s.currentPoint.x()), W);
    const double x2 = pixelToNdcX(std::max(s.pressPoint.x(), s.currentPoint.x()), W);
    const double yTop = pixelToNdcY(std::min(s.pressPoint.y(), s.currentPoint.y()), H);
    const double yBottom = pixelToNdcY(std::max(s.pressPoint.y(), s.currentPoint.y()), H);
    ShapeViewTransform& t = s.transform;
    // All three values are computed before t is written, because the conversions read left, bottom
    // and width.
    const int64_t newLeft = std::min(t.toWorldX(x2), t.toWorldX(x1));
    const int64_t newBottom = std::min(t.toWorldY(yBottom), t.toWorldY(yTop));
    const int64_t newWidth = t.ndcLengthToWorldX(x2 - x1);
    t.left = newLeft;
    t.bottom = newBottom;
    // Raised to 0 before the unsigned cast, as a negative would wrap to a huge width. A box from
    // 250 to 500 px of 1000 takes a quarter of the old width.
    t.width = std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(newWidth, 0)), ShapeViewTransform::kMinExtent);
    t.fitHeightToAspect(W, H);
    return true;
}

std::pair<int64_t, int64_t> ShapeEventDialog::wheelAnchor(QWidget* widget, QWheelEvent* event) const {
    const ShapeViewTransform& t = m_state->transform;
    const int x = static_cast<int>(event->position().x());
    const int y = static_cast<int>(event->position().y());
    return {t.toWorldX(pixelToNdcX(x, WidthOf(widget))), t.toWorldY(pixelToNdcY(y, HeightOf(widget)))};
}

bool ShapeEventDialog::handleWheel(QWidget* widget, QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    if (delta.x() == 0 && delta.y() == 0) return false;
    ShapeViewTransform& t = m_state->transform;
    // One notch of an ordinary wheel is 120 units, so n is 1 per notch and negative downward.
    const double n = delta.y() / 120.0;
    if (delta.y() > 0) {
        qDebug() << "Wheel scrolled up, angle delta:" << delta.y();
        // With 4 major divisions the limit is 4000: at width 10000 one notch passes, three in one
        // event (3333) do not.
        if (static_cast<double>(t.width) / n < static_cast<double>(t.majorDivisions) * 1000.0) return false;
        const auto [ax, ay] = wheelAnchor(widget, event);
        t.zoomIn(n, ax, ay);
        return true;
    }
    if (delta.y() < 0) {
        qDebug() << "Wheel scrolled down, angle delta:" << delta.y();
        const auto [ax, ay] = wheelAnchor(widget, event);
        t.zoomOut(n, ax, ay);
        return true;
    }
    return false;
}

// The jumps and switches up to toggleTime change memory only and request no repaint.
void ShapeEventDialog::jumpToOrigin() { m_state->jumpToOrigin(); }
void ShapeEventDialog::jumpToWorkArea() { m_state->jumpToWorkArea(); }
void ShapeEventDialog::toggleSelectMode() { m_state->selectMode = !m_state->selectMode; }
void ShapeEventDialog::toggleCoord() { m_state->showCoord = !m_state->showCoord; }
void ShapeEventDialog::toggleGrid() { m_state->showGrid = !m_state->showGrid; }
void ShapeEventDialog::toggleId() { m_state->showId = !m_state->showId; }
void ShapeEventDialog::toggleLegend() { m_state->showLegend = !m_state->showLegend; }
void ShapeEventDialog::toggleMousePoint() { m_state->showMousePoint = !m_state->showMousePoint; }
void ShapeEventDialog::toggleTime() { m_state->showTime = !m_state->showTime; }

void ShapeEventDialog::toggleWorkArea() { setUseWorkArea(!m_state->useWorkArea); }

void ShapeEventDialog::setUseWorkArea(bool value) {
    ShapeViewState& s = *m_state;
    s.useWorkArea = value;
    DBIndexManager::Instance().UpdateFields(s.databaseName, s.baseName, s.projectType(), "useWorkArea", value ? 1 : 0);
}

void ShapeEventDialog::setMinBoundAsWorkArea() {
    ShapeViewState& s = *m_state;
    s.setWorkAreaToBounds();
    // Without a source the bounds call changes nothing and the present work area is saved. The
    // four values are all int64_t, so a swapped order would still compile.
    DBIndexManager::Instance().SaveWorkArea(s.databaseName, s.baseName, s.projectType(), s.MainFieldHeight,
                                            s.MainFieldWidth, s.MainFieldStartX, s.MainFieldStartY);
}
