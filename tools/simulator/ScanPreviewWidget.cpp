/*
 * Paints a square picture with vector overlays on top of it. Each setter only stores its value and
 * calls update(), so nothing is drawn until Qt calls paintEvent, which works from the members
 * alone. Later layers cover earlier ones: image or placeholder text, main outline, sub outline,
 * scan band, then the markers. An empty point list or an unset marker flag hides its layer.
 */
#include "ScanPreviewWidget.h"

#include <QPainter>

#include <algorithm>

namespace mockrig {

ScanPreviewWidget::ScanPreviewWidget(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(320, 320);
}

void ScanPreviewWidget::setPreviewImage(const QImage& image)
{
    m_image = image.isNull() ? QImage() : image.convertToFormat(QImage::Format_Grayscale8);
    update();
}

void ScanPreviewWidget::setScanRegion(const QList<QPointF>& region)
{
    m_region = region.size() > 2 ? region : QList<QPointF>();
    m_progress = 0;
    update();
}

void ScanPreviewWidget::setScanProgress(double progress)
{
    m_progress = std::clamp(progress, 0.0, 1.0);
    update();
}

void ScanPreviewWidget::setMainFieldOutline(const QList<QPointF>& outline)
{
    m_mainOutline = outline.size() > 2 ? outline : QList<QPointF>();
    update();
}

void ScanPreviewWidget::setSubFieldOutline(const QList<QPointF>& outline)
{
    m_subOutline = outline.size() > 2 ? outline : QList<QPointF>();
    update();
}

void ScanPreviewWidget::setMainBeamMarker(QPointF normalised)
{
    m_mainMarker = normalised;
    m_mainMarkerShown = true;
    update();
}

void ScanPreviewWidget::setSubBeamMarker(QPointF normalised)
{
    m_subMarker = normalised;
    m_subMarkerShown = true;
    update();
}

void ScanPreviewWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(250, 250, 248));
    const QRect shrunk = rect().adjusted(8, 8, -8, -8);
    // The margin takes 16 pixels off each dimension, so a tiny widget would give a negative side;
    // 0 makes the square empty and painting stops after the background.
    const int side = std::max(std::min(shrunk.width(), shrunk.height()), 0);
    // The spare length is split evenly. A 400x300 widget shrinks to 384x284, so side is 284 and
    // the square starts at left 8 + 50 = 58, top 8.
    const QRect square(shrunk.left() + (shrunk.width() - side) / 2, shrunk.top() + (shrunk.height() - side) / 2,
                       side, side);
    if (square.isEmpty())
        return;
    if (m_image.isNull()) {
        painter.setPen(QColor(120, 120, 120));
        painter.drawText(square, Qt::AlignCenter, QStringLiteral("Scan preview"));
    } else {
        painter.drawImage(QRectF(square), m_image);
    }

    const QRectF sq(square);
    auto map = [&](QPointF p) { return QPointF(sq.left() + sq.width() * p.x(), sq.top() + sq.height() * p.y()); };
    auto drawPolygon = [&](const QList<QPointF>& points, QColor pen, const QBrush& fill) {
        QPolygonF polygon;
        for (QPointF p : points)
            polygon << map(p);
        painter.save();
        // Points outside 0..1 map beyond the square, and the clip keeps them off the margin.
        // save() and restore() keep clip, pen and brush from leaking into the next layer.
        painter.setClipRect(sq);
        QPen outline(pen, 0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        outline.setCosmetic(true);
        painter.setPen(outline);
        painter.setBrush(fill);
        painter.drawPolygon(polygon, Qt::OddEvenFill);
        painter.restore();
    };
    if (!m_mainOutline.isEmpty())
        drawPolygon(m_mainOutline, QColor(30, 120, 255, 96), QColor(0, 90, 255, 18));
    if (!m_subOutline.isEmpty())
        drawPolygon(m_subOutline, QColor(220, 30, 30, 110), QColor(255, 0, 0, 18));
    if (!m_region.isEmpty()) {
        QList<QPointF> band = m_region;
        // The band needs four corners in order round the region. Its start edge p0-p1 stays put
        // while the opposite edge slides from p1 to p2 and from p0 to p3; on a unit square
        // starting at y 0, progress 0.25 ends the band at y 0.25. A three-point region is filled
        // whole whatever the progress.
        if (m_region.size() > 3) {
            const double t = std::clamp(m_progress, 0.0, 1.0);
            const QPointF p0 = m_region[0], p1 = m_region[1], p2 = m_region[2], p3 = m_region[3];
            band = {p0, p1, p1 + (p2 - p1) * t, p0 + (p3 - p0) * t};
        }
        drawPolygon(band, QColor(0, 160, 80, 96), QColor(0, 190, 90, 34));
        drawPolygon(m_region, QColor(0, 150, 70, 130), Qt::NoBrush);
    }

    auto drawCross = [&](QPointF c, double reach) {
        painter.drawLine(c - QPointF(reach, 0), c + QPointF(reach, 0));
        painter.drawLine(c - QPointF(0, reach), c + QPointF(0, reach));
    };
    // No method clears a marker flag, so a marker stays visible once it has been set.
    if (m_mainMarkerShown) {
        painter.save();
        painter.setClipRect(sq);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(QColor(0, 90, 255), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(QColor(0, 90, 255, 90));
        const QPointF c = map(m_mainMarker);
        painter.drawEllipse(c, 5.0, 5.0);
        drawCross(c, 7);
        painter.restore();
    }
    if (m_subMarkerShown) {
        painter.save();
        painter.setClipRect(sq);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(QColor(255, 170, 0), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        drawCross(map(m_subMarker), 6);
        painter.restore();
    }
}

}  // namespace mockrig
