#include "TrajectoryWidget.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <charconv>

namespace mockrig {
namespace {

// printf's %g with precision 6, independent of the process locale.
QString formatG(double v)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6);
    return QString::fromLatin1(text, int(result.ptr - text));
}

QPen cosmeticPen(const QColor& colour, qreal width = 0)
{
    QPen pen(colour, width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    pen.setCosmetic(width == 0);
    return pen;
}

}  // namespace

TrajectoryWidget::TrajectoryWidget(int mode, QWidget* parent) : QWidget(parent), m_mode(mode)
{
    setMinimumSize(320, 320);
    setAutoFillBackground(true);
}

void TrajectoryWidget::addShape(const ExposureShape& shape)
{
    m_shapes.append(shape);
    update();
}

void TrajectoryWidget::clearShapes()
{
    m_shapes.clear();
    update();
}

void TrajectoryWidget::setExtent(double width, double height)
{
    m_extentWidth = std::max(width, 1.0);
    m_extentHeight = std::max(height, 1.0);
    update();
}

void TrajectoryWidget::setFieldOutlines(const QList<QPointF>& mainOutline, const QList<QPointF>& subOutline)
{
    m_mainOutline = mainOutline.size() > 2 ? mainOutline : QList<QPointF>();
    m_subOutline = subOutline.size() > 2 ? subOutline : QList<QPointF>();
    update();
}

void TrajectoryWidget::setMainBeamMarker(QPointF normalised)
{
    m_mainMarker = normalised;
    m_mainMarkerShown = true;
    update();
}

void TrajectoryWidget::setSubBeamMarker(QPointF normalised)
{
    m_subMarker = normalised;
    m_subMarkerShown = true;
    update();
}

QRect TrajectoryWidget::drawingSquare(const QRect& area) const
{
    const QRect shrunk = area.adjusted(8, 8, -8, -8);
    const int side = std::max(std::min(shrunk.width(), shrunk.height()), 0);
    return {shrunk.left() + (shrunk.width() - side) / 2, shrunk.top() + (shrunk.height() - side) / 2, side, side};
}

void TrajectoryWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    drawContent(painter, drawingSquare(rect()));
}

void TrajectoryWidget::drawContent(QPainter& painter, const QRect& squareRect) const
{
    const QRectF square(squareRect);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(square, Qt::black);
    painter.setPen(cosmeticPen(QColor(120, 120, 120, 120)));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(square);

    auto mapPoint = [&](QPointF p) {
        return QPointF(square.left() + square.width() * p.x() / m_extentWidth,
                       square.bottom() - square.height() * p.y() / m_extentHeight);
    };
    auto mapNormalised = [&](QPointF p) {
        return QPointF(square.left() + square.width() * p.x(), square.top() + square.height() * p.y());
    };
    auto mapRect = [&](const QRectF& r) { return QRectF(mapPoint(r.topLeft()), mapPoint(r.bottomRight())).normalized(); };
    const bool global = m_mode == 0;

    auto drawOutline = [&](const QList<QPointF>& outline, QColor pen, QColor fill) {
        if (outline.size() < 3)
            return;
        QPolygonF polygon;
        for (QPointF p : outline)
            polygon << mapNormalised(p);
        painter.save();
        painter.setClipRect(square);
        painter.setPen(cosmeticPen(pen));
        painter.setBrush(fill);
        painter.drawPolygon(polygon, Qt::OddEvenFill);
        painter.restore();
    };
    if (global) {
        drawOutline(m_mainOutline, QColor(30, 120, 255, 96), QColor(0, 90, 255, 18));
        drawOutline(m_subOutline, QColor(220, 30, 30, 110), QColor(255, 0, 0, 18));
    }

    painter.setPen(QPen(Qt::white, 1.4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(Qt::white);
    for (const ExposureShape& shape : m_shapes) {
        const QList<QPointF>& points =
            !global ? shape.fieldPoints : (shape.mosaicPoints.isEmpty() ? shape.globalPoints : shape.mosaicPoints);
        if (!points.isEmpty()) {
            if (shape.kind == Dot) {
                painter.drawEllipse(mapPoint(points.first()), 3.0, 3.0);
            } else if (points.size() == 2) {
                painter.drawLine(mapPoint(points[0]), mapPoint(points[1]));
            } else {
                QPolygonF polygon;
                for (QPointF p : points)
                    polygon << mapPoint(p);
                painter.drawPolygon(polygon, Qt::OddEvenFill);
            }
        }
        const QRectF rect = !global ? shape.fieldRect : (shape.mosaicRect.isValid() ? shape.mosaicRect : shape.globalRect);
        if (!rect.isValid())
            continue;
        const QRectF k = mapRect(rect);
        if (shape.kind == CircleArc) {
            const QRectF inner = !global ? shape.innerFieldRect
                                         : (shape.innerMosaicRect.isValid() ? shape.innerMosaicRect : shape.innerGlobalRect);
            QPainterPath path;
            path.setFillRule(Qt::OddEvenFill);
            path.addEllipse(k);
            if (inner.isValid())
                path.addEllipse(mapRect(inner));
            painter.drawPath(path);
        } else if (shape.kind == Ellipse) {
            painter.drawEllipse(k);
        } else {
            painter.drawRect(k);
        }
    }

    auto drawCross = [&](QPointF c, double reach) {
        painter.drawLine(c - QPointF(reach, 0), c + QPointF(reach, 0));
        painter.drawLine(c - QPointF(0, reach), c + QPointF(0, reach));
    };
    if (global && m_mainMarkerShown) {
        const QColor colour(0, 90, 255);
        const QPointF c = mapNormalised(m_mainMarker);
        painter.save();
        painter.setClipRect(square);
        painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(QColor(0, 90, 255, 100));
        painter.drawEllipse(c, 5.0, 5.0);
        drawCross(c, 7);
        painter.restore();
    }
    if (m_subMarkerShown) {
        painter.save();
        painter.setClipRect(square);
        painter.setPen(QPen(QColor(255, 170, 0), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        drawCross(mapNormalised(m_subMarker), 6);
        painter.restore();
    }
}

bool TrajectoryWidget::exportPng(const QString& path) const
{
    const qreal ratio = devicePixelRatioF();
    QImage image(int(std::lround(width() * ratio)), int(std::lround(height() * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return false;
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        drawContent(painter, drawingSquare(rect()));
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (!image.save(&file, "PNG")) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool TrajectoryWidget::exportCsv(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << "index,type,coord_space,x,y,width,height,dose\n";
    const bool global = m_mode == 0;
    for (qsizetype i = 0; i < m_shapes.size(); ++i) {
        const ExposureShape& s = m_shapes[i];
        const QString type = exposureShapeKindName(s.kind);
        const QString dose = formatG(s.dose);
        QString space = QStringLiteral("field_um");
        const QList<QPointF>* points = &s.fieldPoints;
        if (global) {
            space = s.mosaicPoints.isEmpty() ? QStringLiteral("global_mm") : QStringLiteral("mosaic_um");
            points = s.mosaicPoints.isEmpty() ? &s.globalPoints : &s.mosaicPoints;
        }
        for (QPointF p : *points)
            out << i << ',' << type << ',' << space << ',' << formatG(p.x()) << ',' << formatG(p.y()) << ",,," << dose
                << '\n';
        QRectF rect = s.fieldRect;
        QString rectSpace = QStringLiteral("field_um");
        if (global) {
            const bool mosaic = s.mosaicRect.isValid();
            rect = mosaic ? s.mosaicRect : s.globalRect;
            rectSpace = mosaic ? QStringLiteral("mosaic_um") : QStringLiteral("global_mm");
        }
        if (rect.isValid())
            out << i << ',' << type << ',' << rectSpace << ',' << formatG(rect.x()) << ',' << formatG(rect.y()) << ','
                << formatG(rect.width()) << ',' << formatG(rect.height()) << ',' << dose << '\n';
    }
    out.flush();
    if (out.status() != QTextStream::Ok) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace mockrig
