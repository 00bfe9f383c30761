#pragma once
// RectWidget: a mask rectangle, a small translucent red window floating over a field image's
// drawing widget (its owner and parent). The owner creates, lists, places and removes the
// rectangles; the operator drags one with the left button, edits its position and size in
// DAddRect by a double click, and removes it ("删除") or zooms into it ("进入区域") from its
// context menu.
//
// The rectangle is a top-level tool window: every placement maps the owner's pixel coordinates
// to the screen. posX/posY keep the position last set by moveToPos or the dialog (a drag does
// not change them, so the owner's next repaint puts the rectangle back); rectWidth/rectHeight
// keep the size given at construction (a size edited in the dialog resizes only the window).
//
// The owner is held through a guarded pointer. snd_zoomin and snd_remove are connected to the
// owner's slots zoomin(RectWidget*) and removerect(RectWidget*) when its meta-object has them;
// otherwise they reach nobody. The dialog and the menu run through the prompt service and may
// outlive the rectangle (the owner may be destroyed while they are open): nothing of the
// rectangle is used after that.

#include "shell/IdealMark.h"

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

class RectWidget : public QWidget {
    Q_OBJECT
public:
    RectWidget(QWidget* parent, double width, double height, int id);

    // Places the rectangle at the owner's point (x, y) (truncated to whole pixels) and stores it.
    void moveToPos(double x, double y);

    double posX() const { return m_dbX; }
    double posY() const { return m_dbY; }
    double rectWidth() const { return m_dbWidth; }
    double rectHeight() const { return m_dbHeight; }

    // The mark record of the layout the rectangle was made from.
    Travine::STRUCT_TASK_MARK markRect() const;
    // Takes every field of the layout but its name.
    void setLayoutParam(const CoverIdealMarkLayoutParam& layout);
    const CoverIdealMarkLayoutParam& layoutParam() const { return m_layoutParam; }

    int id() const { return m_iId; }
    const QString& name() const { return m_strName; }
    void setName(const QString& name) { m_strName = name; }
    QWidget* owner() const { return m_pOwner; }

signals:
    void snd_zoomin(RectWidget* widget);
    void snd_remove(RectWidget* widget);

public slots:
    void zoominfunc();
    void removefunc();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The owner's point on the screen (the point itself without an owner).
    QPoint ownerToScreen(const QPoint& point) const;
    QPoint screenToOwner(const QPoint& point) const;

    QPoint m_pressPos;  // where, in the rectangle, the left button grabbed it
    bool m_bDragging = false;
    QPointer<QWidget> m_pOwner;
    int m_iId = 0;
    QString m_strName;
    CoverIdealMarkLayoutParam m_layoutParam;
    double m_dbX = 0.0;
    double m_dbY = 0.0;
    double m_dbWidth = 0.0;
    double m_dbHeight = 0.0;
};
