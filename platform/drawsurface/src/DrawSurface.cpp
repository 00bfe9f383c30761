/*
 * Paints on a QImage through one QPainter that stays open from construction to destruction. The
 * shape calls check their arguments, then ask Ready whether there is an image to paint on, and
 * only then select a pen or brush and draw, so a refused call touches no pixel. World transform,
 * raster op and smoothing persist in the painter between calls, while pen, brush and font are set
 * again by the calls that use them. The device-context calls keep their pen, position, text colour
 * and font in members, which LineTo and TextOut apply when they draw.
 */
#include "DrawSurface.h"

#include "savefile/OutputFile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <QBrush>
#include <QBuffer>
#include <QFont>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QVector>

namespace platform {
namespace {

// fromRgba keeps the alpha byte; the QColor constructor taking a QRgb would ignore it and make the
// colour opaque.
QColor ToColor(uint32_t argb)
{
    return QColor::fromRgba(static_cast<QRgb>(argb));
}

// Hatch brushes are built once per (style, foreground, background) and shared, so painting many
// hatched shapes costs no more than painting solid ones.
const QBrush& HatchBrush(int style, uint32_t fore, uint32_t back)
{
    static std::mutex mutex;
    static std::map<std::tuple<int, uint32_t, uint32_t>, QBrush> cache;
    std::lock_guard lock(mutex);
    auto key = std::make_tuple(style, fore, back);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    if (cache.size() > 4096)
        cache.clear();
    uint8_t rows[8] = {};
    GetHatchPattern(style, rows);
    QImage tile(8, 8, QImage::Format_ARGB32_Premultiplied);
    // The tile's format stores premultiplied pixels, and these are written to it raw, so the
    // conversion has to happen here.
    const QRgb f = qPremultiply(static_cast<QRgb>(fore));
    const QRgb b = qPremultiply(static_cast<QRgb>(back));
    for (int y = 0; y < 8; ++y) {
        auto* line = reinterpret_cast<QRgb*>(tile.scanLine(y));
        // Bit 7 is column 0: a row byte of 0x81 sets columns 0 and 7 to the foreground and the six
        // between them to the background.
        for (int x = 0; x < 8; ++x)
            line[x] = (rows[y] & (0x80 >> x)) ? f : b;
    }
    return cache.emplace(key, QBrush(tile)).first->second;
}

// Zero sizes pass; NaN and infinity fail the finite tests.
bool IsSaneRectSize(double width, double height)
{
    return std::isfinite(width) && std::isfinite(height) && width >= 0 && height >= 0;
}

// The match is exact and case-sensitive, so "image/PNG" gives null, which Save reports as
// SurfaceUnknownImageFormat.
const char* FormatOfMime(const std::string& mime)
{
    if (mime == "image/png")
        return "PNG";
    if (mime == "image/bmp")
        return "BMP";
    if (mime == "image/jpeg")
        return "JPEG";
    return nullptr;
}

}  // namespace

DrawSurface::DrawSurface(int width, int height)
{
    if (width < 0 || height < 0 || width > kMaxBitmapSide || height > kMaxBitmapSide) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    QImage image = CreateBitmap(width, height);
    // CreateBitmap also returns a null image when a side is 0, which is a legal size here, so null
    // counts as a failed allocation only when both sides are positive.
    if (image.isNull() && width > 0 && height > 0) {
        Fail(SurfaceOutOfMemory);
        return;
    }
    m_owned = std::make_unique<QImage>(std::move(image));
    m_image = m_owned.get();
    m_painter = std::make_unique<QPainter>();
    // With a side of 0 the painter object exists but is never begun. IsValid is then true while
    // Ready returns false without storing a status, so drawing on an empty surface quietly does
    // nothing.
    if (!m_image->isNull())
        m_painter->begin(m_image);
}

DrawSurface::DrawSurface(QImage* target)
{
    // A null QImage reports Format_Invalid, so the format test turns it away too.
    if (target == nullptr || target->format() != QImage::Format_ARGB32_Premultiplied) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    m_image = target;
    m_painter = std::make_unique<QPainter>();
    if (!m_image->isNull())
        m_painter->begin(m_image);
}

// The painter has to finish while its image still exists. For an owned image the member order
// helps as well: m_painter is declared after m_owned and so is destroyed first.
DrawSurface::~DrawSurface()
{
    if (m_painter && m_painter->isActive())
        m_painter->end();
}

int DrawSurface::Width() const
{
    return m_image ? m_image->width() : 0;
}

int DrawSurface::Height() const
{
    return m_image ? m_image->height() : 0;
}

const QImage& DrawSurface::Image() const
{
    static const QImage empty;
    return m_image ? *m_image : empty;
}

// copy() duplicates the pixels at once, where returning *m_image by value would only share them.
QImage DrawSurface::Snapshot() const
{
    return m_image ? m_image->copy() : QImage();
}

// Callers that get false must not use m_painter, which may be null. An invalid surface stores
// SurfaceWrongState here; an empty image leaves the status alone.
bool DrawSurface::Ready() const
{
    if (!IsValid()) {
        Fail(SurfaceWrongState);
        return false;
    }
    // An empty image has no painter to draw with; there is nothing to draw on either.
    return m_painter->isActive();
}

void DrawSurface::SetSmoothing(bool on)
{
    // Stored as well as passed to the painter, because the text calls read it to choose the font
    // strategy.
    m_smoothing = on;
    if (Ready())
        m_painter->setRenderHint(QPainter::Antialiasing, on);
}

void DrawSurface::SetHighQualityInterpolation(bool on)
{
    if (Ready())
        m_painter->setRenderHint(QPainter::SmoothPixmapTransform, on);
}

void DrawSurface::SetRasterOp(RasterOp op)
{
    if (Ready())
        m_painter->setCompositionMode(op == RasterOp::Xor ? QPainter::RasterOp_SourceXorDestination
                                                          : QPainter::CompositionMode_SourceOver);
}

void DrawSurface::SetWorldTransform(const QTransform& transform)
{
    // ApplyBrush inverts this matrix to hold hatches in place, so a matrix without an inverse,
    // such as a scale by 0, is refused.
    if (!transform.isInvertible()) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    if (Ready())
        m_painter->setWorldTransform(transform);
}

QTransform DrawSurface::WorldTransform() const
{
    return (m_painter && m_painter->isActive()) ? m_painter->worldTransform() : QTransform();
}

void DrawSurface::ResetWorldTransform()
{
    if (Ready())
        m_painter->resetTransform();
}

void DrawSurface::TranslateTransform(double dx, double dy)
{
    if (!std::isfinite(dx) || !std::isfinite(dy)) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    if (Ready())
        m_painter->translate(dx, dy);
}

void DrawSurface::RotateTransform(double degrees)
{
    if (!std::isfinite(degrees)) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    // New steps act in local coordinates, before the transform already set. After a translation by
    // (10, 0), a rotation of 90 takes the point (1, 0) to (0, 1) and then to (10, 1).
    if (Ready())
        m_painter->rotate(degrees);
}

void DrawSurface::ApplyPen(const SurfacePen& pen, bool keepEndPixel)
{
    QPen qpen(ToColor(pen.argb));
    const bool hairline = !(pen.width > 1.0f);  // NaN widths draw hairlines too
    // Width 0 makes a cosmetic pen, which stays one device pixel wide under any world transform;
    // wider pens scale with it.
    qpen.setWidthF(hairline ? 0.0 : pen.width);
    qpen.setJoinStyle(Qt::MiterJoin);
    // A hairline with a square cap covers its end pixel; a flat cap leaves it out.
    qpen.setCapStyle(hairline && keepEndPixel ? Qt::SquareCap : Qt::FlatCap);
    switch (pen.dashStyle) {
    case 1: qpen.setDashPattern({3, 1}); break;
    case 2: qpen.setDashPattern({1, 1}); break;
    case 3: qpen.setDashPattern({3, 1, 1, 1}); break;
    case 4: qpen.setDashPattern({3, 1, 1, 1, 1, 1}); break;
    default: break;
    }
    m_painter->setPen(qpen);
    // The polygon, rectangle, ellipse and path calls of QPainter also fill with the current brush,
    // so one left over from an earlier fill would flood the outline.
    m_painter->setBrush(Qt::NoBrush);
}

void DrawSurface::ApplyBrush(const SurfaceBrush& brush)
{
    // Without a pen, a rectangle of width 10 at x 0 fills columns 0 to 9; an outline would spill
    // past them.
    m_painter->setPen(Qt::NoPen);
    if (brush.kind == SurfaceBrush::Kind::Solid) {
        m_painter->setBrush(QBrush(ToColor(brush.foreground)));
        return;
    }
    const QTransform& world = m_painter->worldTransform();
    if (world.isIdentity()) {
        m_painter->setBrush(HatchBrush(brush.hatchStyle, brush.foreground, brush.background));
        return;
    }
    // Keep the pattern on the surface's pixel grid under any world transform.
    QBrush aligned = HatchBrush(brush.hatchStyle, brush.foreground, brush.background);
    // The painter applies the world transform to the brush as well, so the inverse cancels it:
    // under a shift of 3 the tile is moved by -3 and lands back on the grid. It is set on a copy
    // because the cached brush is shared.
    aligned.setTransform(world.inverted());
    m_painter->setBrush(aligned);
}

// hatchStyle is ignored for a solid brush, so any value there is accepted.
static bool BrushOk(const SurfaceBrush& brush)
{
    return brush.kind == SurfaceBrush::Kind::Solid || (brush.hatchStyle >= 0 && brush.hatchStyle < kHatchStyleCount);
}

// Arguments are judged before the surface, so a bad call on an empty image still stores
// SurfaceInvalidParameter. After true, the pen is selected and the caller draws straight away.
bool DrawSurface::BeginPen(const SurfacePen& pen, bool argumentsOk, bool keepEndPixel)
{
    if (!argumentsOk) {
        Fail(SurfaceInvalidParameter);
        return false;
    }
    if (!Ready())
        return false;
    ApplyPen(pen, keepEndPixel);
    return true;
}

bool DrawSurface::BeginBrush(const SurfaceBrush& brush, bool argumentsOk)
{
    if (!argumentsOk || !BrushOk(brush)) {
        Fail(SurfaceInvalidParameter);
        return false;
    }
    if (!Ready())
        return false;
    ApplyBrush(brush);
    return true;
}

// Checks every coordinate before anything is drawn, so a NaN or infinity in the last point refuses
// the whole figure. The null and count tests come first, as the loop reads count points.
bool DrawSurface::CheckPoints(const QPointF* points, int count, int minimum) const
{
    if (points == nullptr || count < minimum) {
        Fail(SurfaceInvalidParameter);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(points[i].x()) || !std::isfinite(points[i].y())) {
            Fail(SurfaceInvalidParameter);
            return false;
        }
    }
    return true;
}

void DrawSurface::Clear(uint32_t argb)
{
    if (!Ready())
        return;
    // Source mode overwrites pixels, alpha included; under SourceOver, clearing to a transparent
    // colour would change nothing. The transform is reset so that the rectangle covers the whole
    // image, and restore brings back the caller's transform and raster op.
    m_painter->save();
    m_painter->resetTransform();
    m_painter->setCompositionMode(QPainter::CompositionMode_Source);
    m_painter->fillRect(m_image->rect(), ToColor(argb));
    m_painter->restore();
}

void DrawSurface::DrawLine(const SurfacePen& pen, float x1, float y1, float x2, float y2)
{
    const QPointF pts[2] = {{x1, y1}, {x2, y2}};
    if (!CheckPoints(pts, 2, 2) || !Ready())
        return;
    ApplyPen(pen, true);
    m_painter->drawLine(pts[0], pts[1]);
}

void DrawSurface::DrawLines(const SurfacePen& pen, const QPointF* points, int count)
{
    if (!CheckPoints(points, count, 2) || !Ready())
        return;
    ApplyPen(pen, true);
    m_painter->drawPolyline(points, count);
}

void DrawSurface::DrawPolygon(const SurfacePen& pen, const QPointF* points, int count)
{
    if (!CheckPoints(points, count, 2) || !Ready())
        return;
    // The outline closes on its first point, so there is no open end whose pixel would need
    // keeping.
    ApplyPen(pen, false);
    m_painter->drawPolygon(points, count, Qt::OddEvenFill);
}

void DrawSurface::FillPolygon(const SurfaceBrush& brush, const QPointF* points, int count)
{
    if (!BrushOk(brush)) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    if (!CheckPoints(points, count, 2) || !Ready())
        return;
    ApplyBrush(brush);
    m_painter->drawPolygon(points, count, Qt::OddEvenFill);
}

void DrawSurface::DrawRectangle(const SurfacePen& pen, int x, int y, int width, int height)
{
    // With a hairline at x 0 and width 10 the right edge falls on column 10, one beyond the last
    // column that FillRectangle covers for the same numbers.
    if (BeginPen(pen, width >= 0 && height >= 0, false))
        m_painter->drawRect(QRectF(x, y, width, height));
}

void DrawSurface::FillRectangle(const SurfaceBrush& brush, int x, int y, int width, int height)
{
    if (BeginBrush(brush, width >= 0 && height >= 0))
        m_painter->drawRect(QRectF(x, y, width, height));
}

void DrawSurface::FillRectangles(const SurfaceBrush& brush, const QRect* rects, int count)
{
    if (!BrushOk(brush) || rects == nullptr || count < 0) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    // The whole batch is checked before the first rectangle is painted, so one bad entry cannot
    // leave a half-drawn grid.
    for (int i = 0; i < count; ++i) {
        if (rects[i].width() < 0 || rects[i].height() < 0) {
            Fail(SurfaceInvalidParameter);
            return;
        }
    }
    // Ready is asked first, so an invalid surface is reported even for a count of 0.
    if (!Ready() || count == 0)
        return;
    ApplyBrush(brush);
    m_painter->drawRects(rects, count);
}

void DrawSurface::DrawEllipse(const SurfacePen& pen, int x, int y, int width, int height)
{
    if (BeginPen(pen, width >= 0 && height >= 0, false))
        m_painter->drawEllipse(QRectF(x, y, width, height));
}

void DrawSurface::FillEllipse(const SurfaceBrush& brush, int x, int y, int width, int height)
{
    if (BeginBrush(brush, width >= 0 && height >= 0))
        m_painter->drawEllipse(QRectF(x, y, width, height));
}

namespace {

// Liang-Barsky: the part of the segment inside the rectangle; false when none.
bool ClipLine(const QLineF& line, const QRectF& rect, QLineF& out)
{
    // t runs from 0 at p1 to 1 at p2, and each edge narrows the range. For (-10, 5) to (30, 5) in
    // a box 20 wide and 10 high at the origin, the left edge raises t0 to 10/40 = 0.25 and the
    // right edge lowers t1 to 30/40 = 0.75, giving (0, 5) to (20, 5). A zero p means the line is
    // parallel to that edge, so only its side matters.
    double t0 = 0.0, t1 = 1.0;
    const double dx = line.dx(), dy = line.dy();
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {line.x1() - rect.left(), rect.right() - line.x1(), line.y1() - rect.top(),
                         rect.bottom() - line.y1()};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0.0) {
            if (q[i] < 0.0)
                return false;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0.0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
    }
    if (t0 > t1)
        return false;
    out = QLineF(line.pointAt(t0), line.pointAt(t1));
    return true;
}

// Clockwise screen degrees to Qt's counter-clockwise sixteenths of a degree.
bool PieAngles(float startDeg, float sweepDeg, int& start16, int& span16)
{
    if (!std::isfinite(startDeg) || !std::isfinite(sweepDeg))
        return false;
    // The start wraps but the sweep is clamped, since wrapping would turn a full 360 into 0. A
    // start of 450 with a sweep of 45 becomes 90 and 45, hence -1440 and -720. Both limits also
    // keep the rounded values within int.
    const double start = std::fmod(static_cast<double>(startDeg), 360.0);
    const double sweep = std::clamp(static_cast<double>(sweepDeg), -360.0, 360.0);
    start16 = static_cast<int>(std::lround(-start * 16.0));
    span16 = static_cast<int>(std::lround(-sweep * 16.0));
    return true;
}

}  // namespace

void DrawSurface::DrawPie(const SurfacePen& pen, float x, float y, float width, float height, float startDeg,
                          float sweepDeg)
{
    int start16 = 0, span16 = 0;
    const bool ok = IsSaneRectSize(width, height) && std::isfinite(x) && std::isfinite(y) &&
                    PieAngles(startDeg, sweepDeg, start16, span16);
    if (BeginPen(pen, ok, false))
        m_painter->drawPie(QRectF(x, y, width, height), start16, span16);
}

void DrawSurface::FillPie(const SurfaceBrush& brush, float x, float y, float width, float height, float startDeg,
                          float sweepDeg)
{
    int start16 = 0, span16 = 0;
    const bool ok = IsSaneRectSize(width, height) && std::isfinite(x) && std::isfinite(y) &&
                    PieAngles(startDeg, sweepDeg, start16, span16);
    if (BeginBrush(brush, ok))
        m_painter->drawPie(QRectF(x, y, width, height), start16, span16);
}

// A point inside both ellipses is enclosed twice, an even count, and stays unfilled; a point
// inside just one is filled. Which box is passed first makes no difference.
static QPainterPath TwoEllipsePath(const QRect& first, const QRect& second)
{
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    path.addEllipse(QRectF(first));
    path.addEllipse(QRectF(second));
    return path;
}

static bool AreSaneBoxes(const QRect& first, const QRect& second)
{
    return first.width() >= 0 && first.height() >= 0 && second.width() >= 0 && second.height() >= 0;
}

void DrawSurface::DrawTwoEllipsePath(const SurfacePen& pen, const QRect& first, const QRect& second)
{
    if (BeginPen(pen, AreSaneBoxes(first, second), false))
        m_painter->drawPath(TwoEllipsePath(first, second));
}

void DrawSurface::FillTwoEllipsePath(const SurfaceBrush& brush, const QRect& first, const QRect& second)
{
    if (BeginBrush(brush, AreSaneBoxes(first, second)))
        m_painter->drawPath(TwoEllipsePath(first, second));
}

void DrawSurface::FillTwoPolygonPath(const SurfaceBrush& brush, const QPointF* a, int countA, const QPointF* b,
                                     int countB)
{
    if (!BrushOk(brush)) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    if (!CheckPoints(a, countA, 2) || !CheckPoints(b, countB, 2) || !Ready())
        return;
    QPainterPath path;
    path.setFillRule(Qt::OddEvenFill);
    // Each outline becomes its own closed subpath, so no edge joins the two and the even-odd count
    // can leave the overlap empty.
    path.addPolygon(QPolygonF(QVector<QPointF>(a, a + countA)));
    path.closeSubpath();
    path.addPolygon(QPolygonF(QVector<QPointF>(b, b + countB)));
    path.closeSubpath();
    ApplyBrush(brush);
    m_painter->drawPath(path);
}

// A plain QCoreApplication is not enough: the cast gives null for it, just as it does when no
// application object exists.
static bool HaveTextEngine()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

bool DrawSurface::DrawString(std::u16string_view text, const std::string& family, float points,
                             const SurfaceBrush& brush, float x, float y, float width, float height)
{
    if (!(points > 0.0f) || !std::isfinite(points) || !std::isfinite(x) || !std::isfinite(y) ||
        !IsSaneRectSize(width, height) || brush.kind != SurfaceBrush::Kind::Solid) {
        Fail(SurfaceInvalidParameter);
        return false;
    }
    if (!HaveTextEngine()) {
        Fail(SurfaceWrongState);
        return false;
    }
    if (!Ready())
        return false;
    QFont font(QString::fromStdString(family));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    // The painter's Antialiasing hint covers shapes but not glyphs, so unsmoothed text has to be
    // asked for through the font.
    if (!m_smoothing)
        font.setStyleStrategy(QFont::NoAntialias);
    m_painter->setFont(font);
    m_painter->setPen(ToColor(brush.foreground));
    m_painter->setBrush(Qt::NoBrush);
    const QString qtext = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    // Both sides must be positive to get a box, which wraps at words and clips; save and restore
    // keep that clip from affecting later calls. Otherwise a huge layout box leaves the text
    // unwrapped and unclipped.
    if (width > 0.0f && height > 0.0f) {
        m_painter->save();
        m_painter->setClipRect(QRectF(x, y, width, height), Qt::IntersectClip);
        m_painter->drawText(QRectF(x, y, width, height), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, qtext);
        m_painter->restore();
    } else {
        m_painter->drawText(QRectF(x, y, 1e6, 1e6), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, qtext);
    }
    return true;
}

void DrawSurface::DrawImage(const QImage& image, int x, int y, int width, int height)
{
    if (image.isNull() || image.width() > kMaxBitmapSide || image.height() > kMaxBitmapSide || width < 0 ||
        height < 0) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    if (!Ready())
        return;
    m_painter->drawImage(QRectF(x, y, width, height), image);
}

void DrawSurface::SetPixel(int x, int y, uint32_t argb)
{
    if (!Ready())
        return;
    if (x < 0 || y < 0 || x >= m_image->width() || y >= m_image->height()) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    // Written straight to the scan line, so the raster op is bypassed too. The stored form is
    // premultiplied: 0x80ff0000 is kept as 0x80800000.
    reinterpret_cast<QRgb*>(m_image->scanLine(y))[x] = qPremultiply(static_cast<QRgb>(argb));
}

uint32_t DrawSurface::Pixel(int x, int y) const
{
    if (!m_image || x < 0 || y < 0 || x >= m_image->width() || y >= m_image->height())
        return 0;
    // Low alpha loses colour detail on the way back; a pixel set with alpha 0 reads as 0 whatever
    // its colour was.
    return qUnpremultiply(reinterpret_cast<const QRgb*>(m_image->constScanLine(y))[x]);
}

SurfacePen DrawSurface::SelectPen(const SurfacePen& pen)
{
    // Nothing reaches the painter here; LineTo reads the member when it draws. Passing the
    // returned pen back in restores the earlier selection.
    SurfacePen old = m_selectedPen;
    m_selectedPen = pen;
    return old;
}

void DrawSurface::MoveTo(int x, int y)
{
    m_current = QPoint(x, y);
}

void DrawSurface::LineTo(int x, int y)
{
    const QPoint from = m_current;
    const QPoint to(x, y);
    // The position moves even when nothing can be drawn, so a chain of LineTo calls keeps its
    // geometry.
    m_current = to;
    if (!Ready() || to == from)
        return;
    if (m_selectedPen.width > 1.0f) {
        ApplyPen(m_selectedPen, false);
        m_painter->drawLine(from, to);
        return;
    }
    // Hairlines step from the start pixel toward the end pixel and stop before it, whichever
    // way the line runs, so consecutive segments share no pixel. Device-context lines ignore
    // the world transform.
    static const std::vector<bool> kSolid{true};
    static const std::vector<bool> kDash{true, true, true, false};
    static const std::vector<bool> kDot{true, false};
    static const std::vector<bool> kDashDot{true, true, true, false, true, false};
    static const std::vector<bool> kDashDotDot{true, true, true, false, true, false, true, false};
    const std::vector<bool>* pattern = &kSolid;
    switch (m_selectedPen.dashStyle) {
    case 1: pattern = &kDash; break;
    case 2: pattern = &kDot; break;
    case 3: pattern = &kDashDot; break;
    case 4: pattern = &kDashDotDot; break;
    default: break;
    }
    QPoint start = from;
    QPoint end = to;
    bool keepEnd = false;
    // Widened to 64 bits before subtracting, as two int coordinates can lie further apart than an
    // int holds. For a 100 by 50 image the limit is 4 * 150 + 64 = 664 steps; longer lines are
    // clipped first.
    const int64_t span = std::max(std::llabs(int64_t(to.x()) - from.x()), std::llabs(int64_t(to.y()) - from.y()));
    if (span > 4 * (int64_t(m_image->width()) + m_image->height()) + 64) {
        // A line reaching far outside the image is cut to a margin around it first, so the
        // walk stays as long as the image is wide.
        QLineF clipped;
        if (!ClipLine(QLineF(from, to), QRectF(m_image->rect()).adjusted(-4, -4, 4, 4), clipped))
            return;
        start = clipped.p1().toPoint();
        end = clipped.p2().toPoint();
        // A clipped end is an inner pixel of the full line and has to be drawn; the line's true
        // end is still left out.
        keepEnd = end != to;
    }
    const int64_t dx = std::llabs(static_cast<int64_t>(end.x()) - start.x());
    const int64_t dy = -std::llabs(static_cast<int64_t>(end.y()) - start.y());
    const int sx = start.x() < end.x() ? 1 : -1;
    const int sy = start.y() < end.y() ? 1 : -1;
    // Only the part that can land on the image is collected.
    const QRect bounds = m_image->rect().adjusted(-1, -1, 1, 1);
    std::vector<QPoint> points;
    // Bresenham's walk with dy held negative. From (0, 0) to (3, 1), dx is 3, dy is -1 and err
    // starts at 2; the three steps plot (0, 0), (1, 0) and (2, 1), and the walk stops on (3, 1)
    // without plotting it.
    int64_t err = dx + dy;
    int64_t px = start.x(), py = start.y();
    const int64_t steps = std::max(dx, -dy) + (keepEnd ? 1 : 0);
    for (int64_t i = 0; i < steps; ++i) {
        // The index counts steps rather than plotted points, so pixels that fall outside the image
        // still use up their share of the dash pattern.
        if ((*pattern)[static_cast<size_t>(i) % pattern->size()] && bounds.contains(int(px), int(py)))
            points.emplace_back(int(px), int(py));
        // Taken once, before err changes: both tests must see the same value for a diagonal step
        // to come out right.
        const int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            px += sx;
        }
        if (e2 <= dx) {
            err += dx;
            py += sy;
        }
    }
    if (points.empty())
        return;
    // The points are device pixels already, so transform and smoothing are switched off for this
    // call. The raster op stays in force, and as each pixel is listed once, Xor flips it once.
    m_painter->save();
    m_painter->resetTransform();
    m_painter->setRenderHint(QPainter::Antialiasing, false);
    QPen pen(ToColor(m_selectedPen.argb));
    pen.setWidth(0);
    m_painter->setPen(pen);
    m_painter->drawPoints(points.data(), static_cast<int>(points.size()));
    m_painter->restore();
}

void DrawSurface::SetTextColor(uint32_t argb)
{
    m_textColor = argb;
}

void DrawSurface::SetBackgroundTransparent(bool transparent)
{
    m_transparentText = transparent;
}

void DrawSurface::SetFont(const std::string& family, float points)
{
    // A refused size leaves both the earlier family and the earlier size in place.
    if (!(points > 0.0f) || !std::isfinite(points)) {
        Fail(SurfaceInvalidParameter);
        return;
    }
    m_fontFamily = family;
    m_fontPoints = points;
}

void DrawSurface::TextOut(int x, int y, std::u16string_view text)
{
    if (!HaveTextEngine()) {
        Fail(SurfaceWrongState);
        return;
    }
    if (!Ready())
        return;
    QFont font(QString::fromStdString(m_fontFamily));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(m_fontPoints);
    if (!m_smoothing)
        font.setStyleStrategy(QFont::NoAntialias);
    // Must precede boundingRect, which measures with the painter's current font.
    m_painter->setFont(font);
    const QString qtext = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    // The white box is painted before the glyphs, which it would otherwise cover.
    if (!m_transparentText) {
        const QRectF box = m_painter->boundingRect(QRectF(x, y, 1e6, 1e6), Qt::AlignLeft | Qt::AlignTop, qtext);
        m_painter->fillRect(box, Qt::white);
    }
    m_painter->setPen(ToColor(m_textColor));
    m_painter->drawText(QRectF(x, y, 1e6, 1e6), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, qtext);
}

bool DrawSurface::Save(const std::string& utf8Path, const std::string& mimeType) const
{
    const char* format = FormatOfMime(mimeType);
    // Two separate tests: whether the MIME name is known here, and whether the running Qt has a
    // writer for it, which depends on its image plugins.
    if (format == nullptr || !HasEncoder(mimeType)) {
        Fail(SurfaceUnknownImageFormat);
        return false;
    }
    if (!m_image || m_image->isNull()) {
        Fail(SurfaceWrongState);
        return false;
    }
    // Encoded first, then saved through the save helper (QSaveFile::commit reports a failed
    // final flush as success).
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    Travine::COutputFile file;
    // Opened before the image is encoded, so a path that cannot be opened fails without that work.
    if (!file.Open(utf8Path)) {
        Fail(SurfaceAccessDenied);
        return false;
    }
    // The chain stops at its first failure, so Commit is reached only once encoding and writing
    // have both succeeded. A failure at any of the three steps ends in Discard.
    if (!m_image->save(&buffer, format) || !file.Write(bytes.constData(), size_t(bytes.size())) || !file.Commit()) {
        file.Discard();
        Fail(SurfaceGenericError);
        return false;
    }
    return true;
}

bool DrawSurface::HasEncoder(const std::string& mimeType)
{
    const char* format = FormatOfMime(mimeType);
    if (format == nullptr)
        return false;
    // Qt lists its formats in lower case, so "PNG" has to be lowered before the lookup.
    return QImageWriter::supportedImageFormats().contains(QByteArray(format).toLower());
}

QImage DrawSurface::CreateBitmap(int width, int height)
{
    if (width < 0 || height < 0 || width > kMaxBitmapSide || height > kMaxBitmapSide)
        return QImage();
    if (width == 0 || height == 0)
        return QImage();
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so without this fill a surface would start with
    // random contents.
    if (!image.isNull())
        image.fill(Qt::transparent);
    return image;
}

QImage DrawSurface::FlattenOver(const QImage& image, uint32_t backgroundArgb)
{
    if (image.isNull() || image.width() > kMaxBitmapSide || image.height() > kMaxBitmapSide)
        return QImage();
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    if (out.isNull())
        return out;
    // The image is blended over this fill, so with an opaque background the result is opaque:
    // 0x80ff0000 over white gives 0xffff7f7f.
    out.fill(ToColor(backgroundArgb));
    QPainter painter(&out);
    painter.drawImage(0, 0, image);
    return out;
}

}  // namespace platform
