/*
 * Turns exposed shapes into the figures of one view, paints them and exports them as PNG or CSV.
 * addShape queues a converted figure and asks for a repaint; render, reached from paintEvent and
 * exportPng, then has keptPicture draw just the figures it does not hold yet. Both sides share the
 * figure numbers: m_figures[i] has number m_firstNumber + i, so a removal at the front must raise
 * m_firstNumber with it. The mode settles which coordinates viewFigure copies and which overlays
 * render adds.
 */
#include "TrajectoryWidget.h"

#include "SaveFile.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <charconv>

namespace mockrig {
namespace {

// printf's %g with precision 6, independent of the process locale.
void appendG(QByteArray& out, double v)
{
    // Six significant digits with sign, point and exponent fit easily into 64 characters, so the
    // error code is not looked at. to_chars writes no terminating zero, hence the length from
    // result.ptr. 1234567 becomes 1.23457e+06.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6);
    out.append(text, qsizetype(result.ptr - text));
}

// Width 0 gives a cosmetic pen, one device pixel wide under any scaling; another width scales with
// the painter.
QPen cosmeticPen(const QColor& colour, qreal width = 0)
{
    QPen pen(colour, width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    pen.setCosmetic(width == 0);
    return pen;
}

// These words go into the coord_space column of the CSV, so changing one changes the file format.
// Field takes the default branch.
const char* spaceName(TrajectoryFigure::Space space)
{
    switch (space) {
    case TrajectoryFigure::Mosaic:
        return "mosaic_um";
    case TrajectoryFigure::Global:
        return "global_mm";
    default:
        return "field_um";
    }
}

// Copies just the coordinates this view needs, so a kept figure does not hold the other view's
// points as well.
TrajectoryFigure viewFigure(const ExposureShape& shape, bool global)
{
    TrajectoryFigure f;
    f.kind = shape.kind;
    f.dose = shape.dose;
    if (!global) {
        f.points = shape.fieldPoints;
        f.rect = shape.fieldRect;
        f.inner = shape.innerFieldRect;
        return f;
    }
    // Points and rectangle fall back to global coordinates independently of each other. Each
    // records its own space, because one figure can have mosaic points and a global rectangle, and
    // exportCsv names the space row by row.
    const bool mosaicPoints = !shape.mosaicPoints.isEmpty();
    f.pointSpace = mosaicPoints ? TrajectoryFigure::Mosaic : TrajectoryFigure::Global;
    f.points = mosaicPoints ? shape.mosaicPoints : shape.globalPoints;
    const bool mosaicRect = shape.mosaicRect.isValid();
    f.rectSpace = mosaicRect ? TrajectoryFigure::Mosaic : TrajectoryFigure::Global;
    f.rect = mosaicRect ? shape.mosaicRect : shape.globalRect;
    f.inner = shape.innerMosaicRect.isValid() ? shape.innerMosaicRect : shape.innerGlobalRect;
    return f;
}

}  // namespace

TrajectoryWidget::TrajectoryWidget(int mode, QWidget* parent) : QWidget(parent), m_mode(mode)
{
    setMinimumSize(320, 320);
    setAutoFillBackground(true);
}

void TrajectoryWidget::setFigureLimit(qsizetype limit)
{
    // With at least 1, the figure addShape has just pushed is never the one it drops.
    m_figureLimit = std::max<qsizetype>(limit, 1);
    // Five figures from number 0 with a limit of 3 leave numbers 2, 3 and 4, and m_firstNumber
    // becomes 2.
    while (qsizetype(m_figures.size()) > m_figureLimit) {
        m_figures.pop_front();
        ++m_firstNumber;
    }
}

void TrajectoryWidget::addShape(const ExposureShape& shape)
{
    m_figures.push_back(viewFigure(shape, m_mode == 0));
    // One removal is enough: setFigureLimit has already trimmed the deque to the limit, so a push
    // exceeds it by one at most.
    if (qsizetype(m_figures.size()) > m_figureLimit) {
        m_figures.pop_front();
        ++m_firstNumber;
    }
    update();
}

void TrajectoryWidget::clearShapes()
{
    m_figures.clear();
    m_figures.shrink_to_fit();
    m_firstNumber = 0;
    // Must go back together with m_firstNumber: left at 50, it would make keptPicture take the
    // next 50 figures for drawn ones. The picture is wiped here because an unchanged size and
    // extent give keptPicture no cause to start a new one.
    m_drawnUpTo = 0;
    if (!m_picture.isNull())
        m_picture.fill(Qt::transparent);
    update();
}

void TrajectoryWidget::setExtent(double width, double height)
{
    // The lower bound keeps drawFigure from dividing by zero. The picture needs no reset here, as
    // keptPicture compares the extent at the next paint.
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

// Leaves a margin of 8 and centres the largest square in the rest. An area of 400 x 320 shrinks to
// 384 x 304, so the side is 304 and the corner lies at (48, 8). An area too small for the margins
// gives side 0, not a negative one.
QRect TrajectoryWidget::drawingSquare(const QRect& area) const
{
    const QRect shrunk = area.adjusted(8, 8, -8, -8);
    const int side = std::max(std::min(shrunk.width(), shrunk.height()), 0);
    return {shrunk.left() + (shrunk.width() - side) / 2, shrunk.top() + (shrunk.height() - side) / 2, side, side};
}

void TrajectoryWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    render(painter);
}

const QImage& TrajectoryWidget::keptPicture() const
{
    // The picture is sized in device pixels (320 at ratio 1.5 gives 480) but carries the ratio, so
    // figures are drawn on it in the widget's logical coordinates.
    const qreal ratio = devicePixelRatioF();
    const QSize size(int(std::lround(width() * ratio)), int(std::lround(height() * ratio)));
    // Each of these values decides where a figure lands on the picture, so old pixels cannot be
    // mixed with new ones after a change.
    if (m_picture.size() != size || m_picture.devicePixelRatio() != ratio || m_pictureExtent[0] != m_extentWidth ||
        m_pictureExtent[1] != m_extentHeight) {
        m_picture = QImage(size, QImage::Format_ARGB32_Premultiplied);
        m_picture.setDevicePixelRatio(ratio);
        m_picture.fill(Qt::transparent);
        m_pictureExtent[0] = m_extentWidth;
        m_pictureExtent[1] = m_extentHeight;
        m_drawnUpTo = m_firstNumber;
        ++m_wholeRedraws;
    }
    // Figures dropped before they were painted are not drawn any more.
    const qint64 from = std::max(m_drawnUpTo, m_firstNumber);
    // With m_firstNumber 10, m_drawnUpTo 12 and five figures kept, numbers 12 to 14 are drawn from
    // indexes 2 to 4, and m_drawnUpTo becomes 15.
    const qint64 end = m_firstNumber + qint64(m_figures.size());
    // A widget without area has a null picture, which cannot be painted on. Its figures still
    // count as drawn below; they appear later because a null picture's size differs from any real
    // one and forces a whole redraw.
    if (from < end && !m_picture.isNull()) {
        QPainter painter(&m_picture);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(Qt::white, 1.4, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.setBrush(Qt::white);
        const QRectF square(drawingSquare(rect()));
        for (qint64 n = from; n < end; ++n)
            drawFigure(painter, square, m_figures[size_t(n - m_firstNumber)]);
    }
    m_drawnUpTo = end;
    return m_picture;
}

void TrajectoryWidget::drawFigure(QPainter& painter, const QRectF& square, const TrajectoryFigure& figure) const
{
    auto mapPoint = [&](QPointF p) {
        // Figure y runs upwards, so it is measured from the bottom edge. In a square of side 304
        // at (8, 8) with extent 100 x 100, the point (50, 25) lands at (160, 236).
        return QPointF(square.left() + square.width() * p.x() / m_extentWidth,
                       square.bottom() - square.height() * p.y() / m_extentHeight);
    };
    // Flipping y puts the mapped top below the mapped bottom; normalized() undoes the negative
    // height.
    auto mapRect = [&](const QRectF& r) { return QRectF(mapPoint(r.topLeft()), mapPoint(r.bottomRight())).normalized(); };
    const QList<QPointF>& points = figure.points;
    if (!points.isEmpty()) {
        if (figure.kind == Dot) {
            painter.drawEllipse(mapPoint(points.first()), 3.0, 3.0);
        } else if (points.size() == 2) {
            painter.drawLine(mapPoint(points[0]), mapPoint(points[1]));
        } else {
            QPolygonF polygon;
            polygon.reserve(points.size());
            for (QPointF p : points)
                polygon << mapPoint(p);
            painter.drawPolygon(polygon, Qt::OddEvenFill);
        }
    }
    // Points and rectangle are not alternatives: a figure with both has its points drawn above and
    // its rectangle below.
    if (!figure.rect.isValid())
        return;
    const QRectF k = mapRect(figure.rect);
    if (figure.kind == CircleArc) {
        // With odd-even filling, an inner ellipse lying inside the outer one stays open and leaves
        // a ring. Without a valid inner rectangle the ellipse is solid.
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        path.addEllipse(k);
        if (figure.inner.isValid())
            path.addEllipse(mapRect(figure.inner));
        painter.drawPath(path);
    } else if (figure.kind == Ellipse) {
        painter.drawEllipse(k);
    } else {
        painter.drawRect(k);
    }
}

void TrajectoryWidget::render(QPainter& painter) const
{
    painter.fillRect(rect(), Qt::black);
    const QRectF square(drawingSquare(rect()));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(square, Qt::black);
    painter.setPen(cosmeticPen(QColor(120, 120, 120, 120)));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(square);

    // Normalised y runs downwards from the top edge, unlike the y of drawFigure: 0.25 is a quarter
    // of the way down.
    auto mapNormalised = [&](QPointF p) {
        return QPointF(square.left() + square.width() * p.x(), square.top() + square.height() * p.y());
    };
    const bool global = m_mode == 0;
    auto drawOutline = [&](const QList<QPointF>& outline, QColor pen, QColor fill) {
        if (outline.size() < 3)
            return;
        QPolygonF polygon;
        for (QPointF p : outline)
            polygon << mapNormalised(p);
        // Saved and restored so that the clip ends with the outline and does not cut the kept
        // picture drawn later.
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

    // The picture is transparent where no figure lies, so frame and outlines show through; markers
    // come after it to stay visible.
    painter.drawImage(QPointF(0, 0), keptPicture());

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
    // Unlike the main marker, this one is shown in both views.
    if (m_subMarkerShown) {
        painter.save();
        painter.setClipRect(square);
        painter.setPen(QPen(QColor(255, 170, 0), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        drawCross(mapNormalised(m_subMarker), 6);
        painter.restore();
    }
}

bool TrajectoryWidget::exportPng(const QString& path, QString* reason) const
{
    // Same size and ratio as keptPicture uses, so an export reuses the kept picture and does not
    // force a whole redraw.
    const qreal ratio = devicePixelRatioF();
    QImage image(int(std::lround(width() * ratio)), int(std::lround(height() * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        if (reason)
            *reason = QStringLiteral("no picture of %1 x %2").arg(width()).arg(height());
        return false;
    }
    image.setDevicePixelRatio(ratio);
    {
        // The inner block ends the painter before the image is encoded.
        QPainter painter(&image);
        render(painter);
    }
    // Encoding goes to memory first, so a failure there returns before the file at path is
    // touched.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        if (reason)
            *reason = QStringLiteral("PNG encoding failed");
        return false;
    }
    return saveWholeFile(path, bytes, reason);
}

bool TrajectoryWidget::exportCsv(const QString& path, QString* reason) const
{
    QByteArray out("index,type,coord_space,x,y,width,height,dose\n");
    for (size_t i = 0; i < m_figures.size(); ++i) {
        const TrajectoryFigure& f = m_figures[i];
        // Numbers go on across dropped figures: after 100 drops the first row has index 100. A
        // figure with neither points nor a valid rectangle writes no row, so indexes can have
        // gaps.
        QByteArray lead = QByteArray::number(m_firstNumber + qint64(i));
        lead += ',';
        lead += exposureShapeKindName(f.kind).toLatin1();
        lead += ',';
        QByteArray dose;
        appendG(dose, f.dose);
        for (QPointF p : f.points) {
            out += lead;
            out += spaceName(f.pointSpace);
            out += ',';
            appendG(out, p.x());
            out += ',';
            appendG(out, p.y());
            // Ends y and leaves width and height empty, which keeps dose in the eighth column for
            // points as for rectangles.
            out += ",,,";
            out += dose;
            out += '\n';
        }
        if (!f.rect.isValid())
            continue;
        out += lead;
        out += spaceName(f.rectSpace);
        for (double v : {f.rect.x(), f.rect.y(), f.rect.width(), f.rect.height()}) {
            out += ',';
            appendG(out, v);
        }
        out += ',';
        out += dose;
        out += '\n';
    }
    return saveWholeFile(path, out, reason);
}

}  // namespace mockrig
