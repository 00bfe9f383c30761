#include "jobs/RectWidget.h"

#include "jobs/DAddRect.h"

#include "PromptService.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPalette>

#include <climits>
#include <cmath>

namespace {

// A coordinate in whole pixels: truncated, clamped to the int range, NaN as 0.
int Pixel(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

// Connects signal to the owner's slot of the given signature when the owner has one.
void ConnectToOwner(RectWidget* rect, QWidget* owner, QMetaMethod signal, const char* slotSignature) {
    if (!owner) return;
    const QMetaObject* meta = owner->metaObject();
    const int index = meta->indexOfSlot(QMetaObject::normalizedSignature(slotSignature).constData());
    if (index < 0) return;
    QObject::connect(rect, signal, owner, meta->method(index));
}

}  // namespace

RectWidget::RectWidget(QWidget* parent, double width, double height, int id)
    : QWidget(parent), m_pOwner(parent), m_iId(id) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setMouseTracking(true);

    QPalette palette = this->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(245, 0, 0, 255), Qt::SolidPattern));
    setPalette(palette);
    setAutoFillBackground(true);
    setWindowOpacity(0.8);

    setFixedSize(Pixel(width), Pixel(height));
    setCursor(Qt::OpenHandCursor);
    setAttribute(Qt::WA_DeleteOnClose);

    m_dbWidth = width;
    m_dbHeight = height;

    ConnectToOwner(this, parent, QMetaMethod::fromSignal(&RectWidget::snd_zoomin), "zoomin(RectWidget*)");
    ConnectToOwner(this, parent, QMetaMethod::fromSignal(&RectWidget::snd_remove), "removerect(RectWidget*)");
}

QPoint RectWidget::ownerToScreen(const QPoint& point) const {
    return m_pOwner ? m_pOwner->mapToGlobal(point) : point;
}

QPoint RectWidget::screenToOwner(const QPoint& point) const {
    return m_pOwner ? m_pOwner->mapFromGlobal(point) : point;
}

void RectWidget::moveToPos(double x, double y) {
    move(ownerToScreen(QPoint(Pixel(x), Pixel(y))));
    m_dbX = x;
    m_dbY = y;
}

Travine::STRUCT_TASK_MARK RectWidget::markRect() const {
    return IdealMark{m_layoutParam.U, m_layoutParam.V, m_layoutParam.markWidth, m_layoutParam.markHeight}.toTaskMark();
}

void RectWidget::setLayoutParam(const CoverIdealMarkLayoutParam& layout) { m_layoutParam.assignGeometry(layout); }

void RectWidget::zoominfunc() { emit snd_zoomin(this); }

void RectWidget::removefunc() { emit snd_remove(this); }

void RectWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_bDragging = true;
    m_pressPos = event->position().toPoint();
    setCursor(Qt::ClosedHandCursor);
    event->accept();
}

void RectWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!m_bDragging) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // The grab point stays under the mouse: the window follows the mouse's travel.
    move(pos() + (event->position().toPoint() - m_pressPos));
    event->accept();
}

void RectWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_bDragging = false;
    setCursor(Qt::OpenHandCursor);
    event->accept();
}

void RectWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    event->accept();
    DAddRect dialog;
    const QPoint at = screenToOwner(pos());
    dialog.setPosition(at.x(), at.y());
    dialog.setSize(width(), height());

    QPointer<RectWidget> self(this);
    PromptService::instance().execDialog(&dialog);
    if (!self || !dialog.m_bConfirmed) return;  // gone with its owner, or cancelled

    // Confirmed values passed the dialog's check: all within 0 to 512.
    const int x = static_cast<int>(dialog.editX());
    const int y = static_cast<int>(dialog.editY());
    setFixedSize(static_cast<int>(dialog.editWidth()), static_cast<int>(dialog.editHeight()));
    move(ownerToScreen(QPoint(x, y)));
    m_dbX = x;
    m_dbY = y;
}

void RectWidget::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // The menu belongs to this call, not to the rectangle, so it survives the rectangle's
    // destruction while it runs; its entries are tied to the rectangle and reach nobody then.
    QMenu menu;
    menu.addAction(QStringLiteral("删除"), this, &RectWidget::removefunc);
    menu.addAction(QStringLiteral("进入区域"), this, &RectWidget::zoominfunc);
    PromptService::instance().execMenu(&menu, event->globalPos());
}
