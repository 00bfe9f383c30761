/*
 * Paints the shapes of a cell, and the cells its references lead to, into a buffer surface. The
 * cell painters walk an entity list and hand the entries to DrawEntity, which picks a painter by
 * type; references go to CInstanceDraw, and a cell may be reduced to its box instead. A shape
 * painter maps world coordinates to pixels, sets up pen and brush from the layer table, then
 * either queues the figure in CPaintBatch or flushes the batch and calls the surface directly.
 * Round shapes far larger than the window are first cut down to polygons around it. A per-thread
 * list of the cells being drawn stops reference cycles, so a cell must be checked before it is put
 * on that list.
 */
#include "editor/EntityDrawFactory.h"

#include "Common/Log/KernelLog.h"
#include "editor/InstanceDraw.h"
#include "editor/PaintBatch.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityMath.h"
#include "foundation/StackRoom.h"
#include "foundation/SystemConfig.h"

#include <QPointF>
#include <QRect>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <numbers>
#include <vector>

namespace Travine {

using platform::SurfaceBrush;
using platform::SurfacePen;

namespace {

constexpr double kRadToDeg = 180.0 / std::numbers::pi;
// Bound on pen widths in pixels, so that a huge line width or a tiny scale still gives a finite
// float.
constexpr double kMaxPenWidth = 1e7;

// Cells being drawn on this thread, outermost first: a reference back to one of them would
// never end.
thread_local std::vector<uint32_t> t_cellsOnPath;
// Whether the drawing under way said that it ran short of stack.
thread_local bool t_tooDeepSaid = false;

// Pen and brushes of one entity, set up the same way by every painter.
struct LayerPaint {
    SurfacePen layerPen;
    // Kept beside the brush because wide lines are stroked in the fill colour, through
    // WorldWidthPen. This value (opaque green) stands when there is no layer table.
    uint32_t fillArgb = 0xff008000;
    SurfaceBrush fillBrush;
    double layerWidth = 1.0;
};

// Without a layer table the result is a black pen one pixel wide and a solid brush in the default
// fill colour.
LayerPaint SetUpPaint(const CLayerTable* layers, const STRUCT_ENTITY& entity, int32_t drawState)
{
    LayerPaint paint;
    uint32_t penArgb = 0xff000000;
    double penWidth = 1.0;
    int32_t fillType = 0, fillStyle = 0, fillAlfa = 255;
    if (layers != nullptr) {
        // IsPick overrides the state the caller passed, so layerPen of a picked entity is already
        // the picked pen. The painters that stroke a second time for picked entities rely on this.
        layers->GetLayerPen(entity.LayerID, entity.IsPick ? DRAW_STATE_PICKED : drawState, penArgb, penWidth);
        layers->GetLayerFill(entity.LayerID, fillType, fillStyle, paint.fillArgb, fillAlfa);
    }
    paint.layerWidth = penWidth;
    paint.layerPen = {penArgb, static_cast<float>(std::clamp(penWidth, 0.0, kMaxPenWidth)), 0};
    if (fillType != 0) {
        const uint32_t background = CSystemConfig::GetInstance()->GetDisplaySetting()->BackgroundColor;
        // The gaps of a hatch take the display background's colour with the layer's own alpha. An
        // alpha of 128 over a background of 0xff202020 gives 0x80202020; the mask keeps an alpha
        // out of range from spilling into other bits.
        const uint32_t hatchBack = ((static_cast<uint32_t>(fillAlfa) & 0xffu) << 24) | (background & 0x00ffffffu);
        paint.fillBrush = SurfaceBrush::Hatch(fillStyle, paint.fillArgb, hatchBack);
    } else {
        paint.fillBrush = SurfaceBrush::Solid(paint.fillArgb);
    }
    return paint;
}

// A pen of the fill colour at a width given in world units.
SurfacePen WorldWidthPen(uint32_t argb, double worldWidth, double scale)
{
    double width = worldWidth / scale;
    if (!std::isfinite(width) || width < 0.0)
        width = 0.0;
    return {argb, static_cast<float>(std::min(width, kMaxPenWidth)), 0};
}

bool IsHidden(const CLayerTable* layers, const STRUCT_ENTITY& entity)
{
    // A null layer table hides nothing, and in FillEnabled it leaves fills on.
    return layers != nullptr && layers->IsLayerHidden(entity.LayerID);
}

bool FillEnabled(const CLayerTable* layers)
{
    return layers == nullptr || layers->IsFillEnabled();
}

// World point to device pixel; false for a point that has none (not finite).
bool ToScreen(const CCoordinateTrans* trans, DrawSurface* dc, const SurfaceRect& rect, double wx, double wy, int& x,
              int& y)
{
    // On false the callers leave x and y unread and drop the whole figure, so one bad coordinate
    // does not draw a shape with a stray corner.
    return trans->TransWcToSc(dc, rect, wx, wy, x, y);
}

// A polygon of more corners than this that falls within kTinyPolygonPixels across and down is
// drawn as its box.
constexpr size_t kTinyPolygonCorners = 16;
// Compared with the distance between the extreme pixels, so a polygon whose corners span columns
// 10 to 13 is 3 across and still counts as tiny.
constexpr int kTinyPolygonPixels = 3;

// The box between two converted corners, as the surface takes it.
QRect ScreenBox(int x1, int y1, int x2, int y2)
{
    // The corners may come in either order, as they do with a negative radius. Width and height
    // are distances between the corners, not counts of pixels: x from 10 to 30 gives a width of
    // 20.
    return QRect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1));
}

// ---- outlines far larger than the window ----

// A round outline whose radius passes this many window sides is clipped before the surface
// draws it: Qt flattens the whole outline first, which for a radius of millions of pixels takes
// tens of milliseconds per shape.
constexpr double kClipRadiusInWindows = 4.0;
// Greatest distance, in pixels, between the drawn and the true outline where it can be seen.
constexpr double kClipError = 0.1;

bool IsFarLargerThanWindow(double rx, double ry, const SurfaceRect& rect)
{
    // The longer window side counts, and at least 1, so an empty window does not bring the limit
    // to zero. In a window of 800 x 600 the limit is 4 x 800 = 3200 pixels of radius.
    const double side = std::max({rect.right - rect.left, rect.bottom - rect.top, 1});
    return std::max(rx, ry) > kClipRadiusInWindows * side;
}

// The window grown by a margin that keeps the clip's own edges out of sight under any pen.
QRectF ClipBox(const SurfaceRect& rect, double penWidth)
{
    // A pen of width 2 gives a margin of 6 pixels. A stroke along the box's edge reaches 1 pixel
    // inwards, so it stays 5 pixels away from the window.
    const double m = 4.0 + std::max(penWidth, 0.0);
    return QRectF(QPointF(rect.left - m, rect.top - m), QPointF(rect.right + m, rect.bottom + m));
}

// Sutherland-Hodgman: the polygon clipped to the box.
std::vector<QPointF> ClipToBox(std::vector<QPointF> polygon, const QRectF& box)
{
    // One pass cuts the polygon by one side of the box and replaces it with the result, so the
    // next pass works on what is left. The modulo joins the last corner to the first, so callers
    // pass open lists. An emptied polygon stays empty through the later passes. A concave polygon
    // can come out with edges running along the side of the box, which lies outside the window.
    auto clipEdge = [&](auto inside, auto cross) {
        std::vector<QPointF> out;
        out.reserve(polygon.size() + 4);
        for (size_t i = 0; i < polygon.size(); ++i) {
            const QPointF& a = polygon[i];
            const QPointF& b = polygon[(i + 1) % polygon.size()];
            const bool ina = inside(a), inb = inside(b);
            if (ina)
                out.push_back(a);
            // The crossing is computed just where the edge's ends lie on different sides of the
            // line. Their coordinates then differ, so the divisions in atX and atY have no zero
            // denominator.
            if (ina != inb)
                out.push_back(cross(a, b));
        }
        polygon.swap(out);
    };
    auto atX = [](double x) {
        return [x](const QPointF& a, const QPointF& b) {
            // The share of the way from a to b at which the edge meets the line: from x = 0 to x =
            // 10 with the line at 4, t is 0.4. The new point takes x as given instead of
            // interpolating it, so rounding cannot put it off the line.
            const double t = (x - a.x()) / (b.x() - a.x());
            return QPointF(x, a.y() + t * (b.y() - a.y()));
        };
    };
    auto atY = [](double y) {
        return [y](const QPointF& a, const QPointF& b) {
            const double t = (y - a.y()) / (b.y() - a.y());
            return QPointF(a.x() + t * (b.x() - a.x()), y);
        };
    };
    const double l = box.left(), r = box.right(), t = box.top(), b = box.bottom();
    clipEdge([&](const QPointF& p) { return p.x() >= l; }, atX(l));
    clipEdge([&](const QPointF& p) { return p.x() <= r; }, atX(r));
    clipEdge([&](const QPointF& p) { return p.y() >= t; }, atY(t));
    clipEdge([&](const QPointF& p) { return p.y() <= b; }, atY(b));
    return polygon;
}

// An ellipse on the screen: its centre, half axes (pixels) and the angle its first axis is
// turned by (radians, counter-clockwise as the world turns, the screen's y pointing down).
struct ScreenEllipse {
    double cx = 0, cy = 0, a = 0, b = 0, angle = 0;

    // The outline point of parameter t (the angle on the circle the ellipse is drawn from).
    QPointF At(double t) const
    {
        const double c = std::cos(angle), s = std::sin(angle);
        // The point is built in the ellipse's own axes, turned by the angle, then flipped, since
        // the screen's y points down. With a = 10, b = 5 and no angle, t of a quarter turn gives
        // (cx, cy - 5), the topmost point.
        const double u = a * std::cos(t), v = b * std::sin(t);
        return QPointF(cx + u * c - v * s, cy - u * s - v * c);
    }
    // The point where the outline is the unit circle.
    QPointF ToUnit(const QPointF& p) const
    {
        const double c = std::cos(angle), s = std::sin(angle);
        // Undoes At in reverse: flip y, turn back by the angle, divide by the half axes. A result
        // of length 1 or less is inside the ellipse, and its atan2 is the outline parameter in
        // that direction. With a = 100 and no angle, a point 50 pixels right of the centre becomes
        // (0.5, 0). The tiny lower bound keeps a flat ellipse from dividing by zero.
        const double dx = p.x() - cx, dy = cy - p.y();
        return QPointF((dx * c + dy * s) / std::max(a, 1e-9), (dy * c - dx * s) / std::max(b, 1e-9));
    }
};

// The box's corners where the ellipse's outline is the unit circle.
std::array<QPointF, 4> UnitCorners(const ScreenEllipse& e, const QRectF& box)
{
    // The corners go round the box in order, so neighbours in the array are its edges;
    // OutlineWedge depends on that. The mapping keeps straight lines straight, so the box stays a
    // convex four-sided figure whose corners and edges can stand for the whole.
    return {e.ToUnit(box.topLeft()), e.ToUnit(box.topRight()), e.ToUnit(box.bottomRight()),
            e.ToUnit(box.bottomLeft())};
}

double DistanceToSegment(const QPointF& a, const QPointF& b)
{
    // Distance from the origin, the ellipse's centre in unit space, to the segment from a to b.
    // For a = (1, -1) and b = (1, 1), t is 2 / 4 = 0.5, the nearest point is (1, 0) and the
    // distance 1. The clamp keeps that point between the ends, and a segment of no length is
    // measured at a.
    const QPointF d = b - a;
    const double length2 = QPointF::dotProduct(d, d);
    const double t = length2 > 0.0 ? std::clamp(-QPointF::dotProduct(a, d) / length2, 0.0, 1.0) : 0.0;
    const QPointF p = a + t * d;
    return std::hypot(p.x(), p.y());
}

// The parameters of the outline that can pass through the box: a wedge [lo, hi] from the
// centre of less than half a turn (the box is convex and, seen from outside it, lies in
// one), all of them (all) when the centre lies in the box, or none when the box lies wholly
// outside the ellipse.
struct OutlineWedge {
    // With none or all set, lo and hi keep their zeros and mean nothing. Otherwise they are
    // radians with lo <= hi, not reduced to one turn, so hi may exceed pi.
    bool none = false, all = false;
    double lo = 0, hi = 0;

    OutlineWedge(const ScreenEllipse& e, const QRectF& box)
    {
        const std::array<QPointF, 4> c = UnitCorners(e, box);
        // This test must come first: the edge distances below tell that the box misses the ellipse
        // just when the centre is known to lie outside the box.
        if (box.contains(QPointF(e.cx, e.cy))) {
            all = true;
            return;
        }
        // In unit space the outline has radius 1, so a box whose nearest edge is farther from the
        // centre than that does not touch the ellipse.
        double nearest = 1e300;
        for (size_t i = 0; i < 4; ++i)
            nearest = std::min(nearest, DistanceToSegment(c[i], c[(i + 1) % 4]));
        if (nearest > 1.0) {
            none = true;
            return;
        }
        // Angles are measured from the first corner, because raw atan2 values jump at half a turn.
        // Corners at 170 and -170 degrees differ by 20 after std::remainder, so the wedge runs
        // from 170 to 190 degrees instead of spanning 340. This holds because the wedge is
        // narrower than half a turn.
        const double first = std::atan2(c[0].y(), c[0].x());
        for (const QPointF& p : c) {
            const double a = std::remainder(std::atan2(p.y(), p.x()) - first, 2.0 * std::numbers::pi);
            lo = std::min(lo, a);
            hi = std::max(hi, a);
        }
        lo += first;
        hi += first;
    }
    bool Holds(double t) const
    {
        // Covers both cases at once: when none is set, all is false, so the answer is false.
        if (none || all)
            return all;
        // Brings t to the first turn after lo, so parameters from other turns compare correctly.
        // For a wedge of 170 to 190 degrees, t = -175 is 345 degrees before lo, which becomes 15
        // after it; 15 <= 20, so it is held.
        const double d = t - lo - 2.0 * std::numbers::pi * std::floor((t - lo) / (2.0 * std::numbers::pi));
        return d <= hi - lo;
    }
};

// Points of the ellipse's outline from parameter t0 to t1 (t1 - t0 at most a turn), the point
// at t1 left out when closed: within kClipError pixels of the outline where it can pass
// through the box, elsewhere in chords of at most an eighth of a turn, which stay outside the
// box (each lies in a wedge from the centre that the box's wedge does not meet).
std::vector<QPointF> SampleOutline(const ScreenEllipse& e, double t0, double t1, const QRectF& box, bool closed)
{
    const double twoPi = 2.0 * std::numbers::pi;
    const OutlineWedge wedge(e, box);
    // The range is cut where it enters and leaves the box's wedge, so that a piece lies wholly
    // inside or wholly outside it. When the wedge is none or all there is a single piece.
    std::vector<double> cuts{t0, t1};
    if (!wedge.none && !wedge.all) {
        // The wedge recurs once a turn, and the loop starts with the last copy that ends at or
        // before t0. For a wedge of 170 to 190 degrees and a range of 0 to 360, k starts at -1,
        // whose edges fall before t0 and are skipped; k = 0 adds 170 and 190, and k = 1 ends the
        // loop.
        for (double k = std::floor((t0 - wedge.hi) / twoPi); wedge.lo + k * twoPi < t1; k += 1.0)
            for (double edge : {wedge.lo + k * twoPi, wedge.hi + k * twoPi})
                if (edge > t0 && edge < t1)
                    cuts.push_back(edge);
        std::sort(cuts.begin(), cuts.end());
    }
    // A chord over an angle s on radius r strays from the arc by about r * s * s / 8, here solved
    // for s at kClipError. A radius of 80000 pixels gives a step of about 0.0032, or some 1990
    // points for a full turn.
    const double step = std::sqrt(8.0 * kClipError / std::max({e.a, e.b, 1.0}));
    // Bounds the memory when the whole outline has to be fine. A sector of radius 10^9 pixels with
    // its centre in the box would need about 222000 points for a full turn; it gets 20000, and its
    // chords stray farther than kClipError.
    double fineLeft = 20000.0;  // points of the fine parts, all pieces together
    std::vector<QPointF> points;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const double a = cuts[i], b = cuts[i + 1];
        // The cuts lie on the wedge's edges, so the middle of a piece speaks for all of it.
        const bool fine = wedge.Holds((a + b) / 2.0);
        double n = std::ceil((b - a) / (fine ? step : std::numbers::pi / 4.0));
        if (fine) {
            // Once the budget is used up, a further fine piece still gets one point, so the
            // outline keeps its order and its ends.
            n = std::clamp(n, 1.0, std::max(fineLeft, 1.0));
            fineLeft -= n;
        }
        n = std::max(n, 1.0);
        // A piece gives its start but not its end, which is the start of the next piece; otherwise
        // the point at a cut would appear twice. The end of the last piece is added after the loop
        // for an open arc. A closed outline leaves it out, since ClipToBox joins the last point to
        // the first.
        for (double k = 0; k < n; k += 1.0)
            points.push_back(e.At(a + (b - a) * k / n));
    }
    if (!closed)
        points.push_back(e.At(t1));
    return points;
}

// What of the ellipse lies in the box, as a polygon of sub-pixel error where its outline
// crosses the box. Empty when the ellipse misses the box or holds all of it (covers tells which).
std::vector<QPointF> ClipEllipse(const ScreenEllipse& e, const QRectF& box, bool& covers)
{
    const std::array<QPointF, 4> c = UnitCorners(e, box);
    // Both the ellipse and the box are convex, so four corners inside the outline put the whole
    // box inside. The caller must read covers before taking an empty result to mean that nothing
    // is visible.
    covers = std::all_of(c.begin(), c.end(), [](const QPointF& p) { return QPointF::dotProduct(p, p) <= 1.0; });
    if (covers)
        return {};
    return ClipToBox(SampleOutline(e, 0.0, 2.0 * std::numbers::pi, box, true), box);
}

// What of the sector of the ellipse from parameter start over sweep (0 to a turn, counter-
// clockwise) lies in the box, as ClipEllipse gives it.
std::vector<QPointF> ClipSector(const ScreenEllipse& e, double start, double sweep, const QRectF& box, bool& covers)
{
    const std::array<QPointF, 4> c = UnitCorners(e, box);
    const OutlineWedge wedge(e, box);
    const double twoPi = 2.0 * std::numbers::pi;
    // How far counter-clockwise from the sector's start the box's wedge begins. With a sector of 0
    // to 90 degrees, a wedge of 30 to 40 gives 30 + 10 <= 90 and may be covered; a wedge of 80 to
    // 100 gives 80 + 20 = 100 and sticks out, so it has to be clipped.
    const double into = wedge.lo - start - twoPi * std::floor((wedge.lo - start) / twoPi);  // 0 to a turn
    covers = !wedge.all && !wedge.none && into + (wedge.hi - wedge.lo) <= sweep &&
             std::all_of(c.begin(), c.end(), [](const QPointF& p) { return QPointF::dotProduct(p, p) <= 1.0; });
    if (covers)
        return {};
    // Starting with the centre gives the sector its two straight sides: one from the centre to the
    // arc's start, the other when ClipToBox joins the arc's end back to the centre.
    std::vector<QPointF> polygon{QPointF(e.cx, e.cy)};
    const std::vector<QPointF> arc = SampleOutline(e, start, start + sweep, box, false);
    polygon.insert(polygon.end(), arc.begin(), arc.end());
    return ClipToBox(std::move(polygon), box);
}

// The box as a polygon.
std::vector<QPointF> BoxPolygon(const QRectF& box)
{
    return {box.topLeft(), box.topRight(), box.bottomRight(), box.bottomLeft()};
}

// Rotates the surface by the world angle (counter-clockwise, y up) about a device point.
void RotateAbout(DrawSurface* surface, int cx, int cy, double angle)
{
    // World angles run counter-clockwise and the surface's the other way, hence 360 minus the
    // angle: pi / 6 becomes 330 degrees. Callers flush the batch before this and reset the
    // transform after drawing, or later figures would be turned as well.
    surface->TranslateTransform(cx, cy);
    surface->RotateTransform(360.0 - angle * kRadToDeg);
    surface->TranslateTransform(-cx, -cy);
}

bool Usable(DrawSurface* dc, DrawSurface* buffer, const CCoordinateTrans* trans, const void* entity)
{
    return dc != nullptr && buffer != nullptr && trans != nullptr && entity != nullptr;
}

// The surface for calls that the batch does not hold: what it holds is drawn first.
DrawSurface* Direct(DrawSurface* surface)
{
    // Queued figures came earlier in painting order. Without the flush they would be drawn later,
    // over what the caller is about to paint directly.
    CPaintBatch::Flush();
    return surface;
}

// A figure of screen points, filled unless preview or fills are off, then outlined.
void FillAndOutline(DrawSurface* surface, const LayerPaint& paint, bool fill, bool outline, std::vector<QPointF> points)
{
    // The fill is queued first so that the outline lies on top of it. It gets a copy of the points
    // when an outline follows and the points themselves when it does not. With both flags off
    // nothing is queued.
    if (fill && outline)
        CPaintBatch::Fill(surface, paint.fillBrush, PaintFigure::Polygon(points));
    else if (fill)
        CPaintBatch::Fill(surface, paint.fillBrush, PaintFigure::Polygon(std::move(points)));
    if (outline)
        CPaintBatch::Stroke(surface, paint.layerPen, PaintFigure::Polygon(std::move(points)));
}

// Keeps a cell on t_cellsOnPath for as long as it is being drawn, early returns included. Guards
// must end in the reverse order of their creation, as locals do, since the destructor removes
// whatever is last. Handle 0 is not recorded, in keeping with IsCellOnDrawPath, which answers
// false for it.
class PathGuard {
public:
    explicit PathGuard(uint32_t handle) : m_active(handle != 0)
    {
        if (m_active)
            t_cellsOnPath.push_back(handle);
    }
    ~PathGuard()
    {
        if (m_active)
            t_cellsOnPath.pop_back();
    }
    // A copy would take a second entry off the path when it is destroyed.
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    bool m_active;
};

}  // namespace

bool IsCellOnDrawPath(uint32_t cellHandle)
{
    // With cell 5 referring to 7 and 7 back to 5, the path holds 5 and 7 when 5 comes up again, so
    // it is found here. The path is per thread, so drawing the same cell on another thread does
    // not count as a cycle.
    return cellHandle != 0 && std::find(t_cellsOnPath.begin(), t_cellsOnPath.end(), cellHandle) != t_cellsOnPath.end();
}

void CEntityDrawFactory::DrawEntity(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                    const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                                    STRUCT_ENTITY* apEntity, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (apEntity == nullptr || apBufferGraph == nullptr) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CEntityDrawFactory::DrawEntity apEntity == nullptr || apBufferGraph == nullptr!");
        return;
    }
    // Each shape painted is one drawing call of the pass's budget; references spend theirs in
    // what they draw.
    if (apEntity->EntityType != ENTITY_INSTANCE && !CInstanceBoxScope::TakeDrawCall())
        return;
    // The casts trust EntityType to name the struct that was really allocated. A new type needs a
    // case here and, as DrawEntityByMatrix tests a range of types, a place in that range too.
    switch (apEntity->EntityType) {
    case ENTITY_POINT:
        DrawPoint(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_POINT2D*>(apEntity), drawState);
        break;
    case ENTITY_LINE:
        DrawLine(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_LINE*>(apEntity), drawState);
        break;
    case ENTITY_RECTANGLE:
        DrawRectangle(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_RECTANGLE*>(apEntity), drawState);
        break;
    case ENTITY_POLYGON_LINE:
        DrawPolygonLine(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_POLYGON_LINE*>(apEntity), drawState);
        break;
    case ENTITY_POLYGON_REGION:
        DrawPolygonRegion(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_POLYGON_REGION*>(apEntity),
                          drawState);
        break;
    case ENTITY_ELLIPSE:
        DrawEllipse(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_ELLIPSE*>(apEntity), drawState);
        break;
    case ENTITY_CIRCLE:
        DrawCircle(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_CIRCLE*>(apEntity), drawState);
        break;
    case ENTITY_TORUS:
        DrawTorus(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_TORUS*>(apEntity), drawState);
        break;
    case ENTITY_ARC:
        DrawArc(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_ARC*>(apEntity), drawState);
        break;
    case ENTITY_TORUS_ARC:
        DrawTorusArc(dc, rect, apBufferGraph, trans, layers, static_cast<STRUCT_TORUS_ARC*>(apEntity), drawState);
        break;
    case ENTITY_INSTANCE:
        CInstanceDraw::Draw(dc, rect, apBufferGraph, trans, layers, dataMgr, static_cast<STRUCT_INSTANCE*>(apEntity),
                            drawState);
        break;
    default:
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CEntityDrawFactory::DrawEntity Unknown EntityType! EntityType:%u",
                                         static_cast<unsigned>(apEntity->EntityType));
        break;
    }
}

void CEntityDrawFactory::DrawEntityByMatrix(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                            const CCoordinateTrans* trans, const CLayerTable* layers,
                                            CEntityDataMgr* dataMgr, STRUCT_ENTITY* apEntity, const CMatrix3& matrix,
                                            int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (apEntity == nullptr || apBufferGraph == nullptr) {
        CKernelLog::GetInstance()->Write(
            LOG_ERROR, "CEntityDrawFactory::DrawEntityByMatrix apEntity == nullptr || apBufferGraph == nullptr!");
        return;
    }
    // References go to CInstanceDraw with the matrix; shapes are transformed here and then drawn
    // as usual. The type is checked before the transformation, so an unknown entity is logged and
    // left unchanged.
    const int32_t type = apEntity->EntityType;
    if (type == ENTITY_INSTANCE) {
        CInstanceDraw::DrawByMatrix(dc, rect, apBufferGraph, trans, layers, dataMgr,
                                    static_cast<STRUCT_INSTANCE*>(apEntity), matrix, drawState);
        return;
    }
    if (type < ENTITY_POINT || type > ENTITY_TORUS_ARC) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CEntityDrawFactory::DrawEntityByMatrix Unknown EntityType! EntityType:%u",
                                         static_cast<unsigned>(type));
        return;
    }
    // This changes the caller's entity and nothing puts it back. Pass a copy that can be spared:
    // drawing the same entity twice would apply the matrix twice.
    CEntityMath::TransByMatrix(matrix, apEntity);
    DrawEntity(dc, rect, apBufferGraph, trans, layers, dataMgr, apEntity, drawState);
}

namespace {

// Whether a cell may be drawn on this thread now: not while it is drawn further up (a
// reference cycle, logged) nor past the stack's room (logged once per walk).
bool MayDrawCell(uint32_t handle)
{
    // Callers must ask this before creating their PathGuard; afterwards the cell would find itself
    // on the path and be refused as a cycle.
    if (IsCellOnDrawPath(handle)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CEntityDrawFactory::DrawCell Reference Cycle! CellHandle:%u", handle);
        return false;
    }
    // An empty path means that an outermost cell is starting, so the depth message may be logged
    // once more.
    if (t_cellsOnPath.empty())
        t_tooDeepSaid = false;
    // A hierarchy deeper than the stack holds is drawn down to where the stack allows.
    if (!HasStackRoom()) {
        if (!t_tooDeepSaid) {
            t_tooDeepSaid = true;
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CEntityDrawFactory::DrawCell Hierarchy Too Deep! CellHandle:%u",
                                             handle);
        }
        return false;
    }
    return true;
}

}  // namespace

void CEntityDrawFactory::DrawCell(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                  const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                                  STRUCT_CELL* cell, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (cell == nullptr || apBufferGraph == nullptr || dc == nullptr || !MayDrawCell(cell->Handle))
        return;
    PathGuard guard(cell->Handle);
    // The box replaces the whole list, so a cell drawn this way does not descend into its
    // references.
    if (DrawsCellAsBox(*cell, cell->EntityList.size())) {
        DrawCellBox(dc, rect, apBufferGraph, trans, layers, *cell, CEntityMath::GetBox(dataMgr, cell), drawState);
        return;
    }
    for (const auto& entity : cell->EntityList)
        DrawEntity(dc, rect, apBufferGraph, trans, layers, dataMgr, entity.get(), drawState);
}

// Works in two steps. The cell's shapes are painted where they are stored, inside the ReadCell
// callback, while its references are copied and drawn after the callback has returned, because
// drawing them reads further cells through the data manager. False means a null argument or a cell
// that was not found.
bool CEntityDrawFactory::DrawStoredCell(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                        const CCoordinateTrans* trans, const CLayerTable* layers,
                                        CEntityDataMgr* dataMgr, uint32_t cellHandle, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (dataMgr == nullptr || apBufferGraph == nullptr || dc == nullptr)
        return false;
    // A refused cell counts as dealt with, so a cycle or too deep a hierarchy is not reported to
    // the caller as a missing cell.
    if (!MayDrawCell(cellHandle))
        return true;
    PathGuard guard(cellHandle);
    std::unique_ptr<STRUCT_CELL> head;
    std::vector<std::unique_ptr<STRUCT_ENTITY>> references;
    const bool found = dataMgr->ReadCell(cellHandle, [&](const STRUCT_CELL& cell) {
        if (DrawsCellAsBox(cell, cell.EntityList.size())) {
            // Copies just the cell's head, as measuring the box may have to read other cells and
            // so waits until the callback is over.
            head = CloneCellHead(cell);
            return;
        }
        // Shape painters only read the shape; nothing they do calls the data manager.
        for (const auto& entity : cell.EntityList) {
            if (!entity)
                continue;
            // The data manager is passed as null for shapes, since just references need it. The
            // const_cast is there for DrawEntity's signature; the shape painters take their shape
            // as const.
            if (entity->EntityType == ENTITY_INSTANCE)
                references.push_back(CloneEntity(entity.get()));
            else
                DrawEntity(dc, rect, apBufferGraph, trans, layers, nullptr, const_cast<STRUCT_ENTITY*>(entity.get()),
                           drawState);
        }
    });
    if (!found)
        return false;
    if (head) {
        EntityBox box;
        size_t count = 0;
        // The cell is read a second time here. If it has gone since the first read, no box is
        // drawn and the result is still true.
        if (MeasureStoredCell(dataMgr, cellHandle, box, count))
            DrawCellBox(dc, rect, apBufferGraph, trans, layers, *head, box, drawState);
        return true;
    }
    // References are painted after all the cell's own shapes, so they lie on top of them wherever
    // they stood in the list.
    for (const auto& reference : references)
        DrawEntity(dc, rect, apBufferGraph, trans, layers, dataMgr, reference.get(), drawState);
    return true;
}

bool CEntityDrawFactory::MeasureStoredCell(CEntityDataMgr* dataMgr, uint32_t cellHandle, EntityBox& box, size_t& count)
{
    std::vector<std::unique_ptr<STRUCT_ENTITY>> references;
    // Set before the read, so that a missing cell leaves an empty box and a count of 0 next to the
    // false result.
    box = EntityBox::Empty();
    count = 0;
    const bool found = dataMgr != nullptr && dataMgr->ReadCell(cellHandle, [&](const STRUCT_CELL& cell) {
        // Counts all entries of the list, references and null ones included, though null entries
        // add nothing to the box.
        count = cell.EntityList.size();
        for (const auto& entity : cell.EntityList) {
            if (entity && entity->EntityType == ENTITY_INSTANCE)
                references.push_back(CloneEntity(entity.get()));
            else if (entity)
                box.Merge(CEntityMath::GetBox(nullptr, entity.get()));
        }
    });
    if (!found)
        return false;
    // Boxes of references need the data manager to reach the cells they name, so they are merged
    // after the callback has returned, as in DrawStoredCell.
    for (const auto& reference : references)
        box.Merge(CEntityMath::GetBox(dataMgr, reference.get()));
    // A cell without entries, or one whose entries leave the box inverted, gets the zero box, so
    // callers do not have to deal with minimums above maximums.
    if (count == 0 || box.IsInverted())
        box = EntityBox::Zero();
    return true;
}

// Draws one array position of a reference. The cell's entities are copied one at a time, moved to
// that column and row and drawn, so the cell stays unchanged and at most one copy is alive at this
// level. placedBox must already be the box at that position, as it is drawn without further
// placing.
void CEntityDrawFactory::DrawPlacedCell(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                        const CCoordinateTrans* trans, const CLayerTable* layers,
                                        CEntityDataMgr* dataMgr, const STRUCT_CELL& cell,
                                        const STRUCT_INSTANCE& instance, int32_t column, int32_t row,
                                        const EntityBox& placedBox, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (apBufferGraph == nullptr || dc == nullptr || !MayDrawCell(cell.Handle))
        return;
    PathGuard guard(cell.Handle);
    if (DrawsCellAsBox(cell, cell.EntityList.size())) {
        DrawCellBox(dc, rect, apBufferGraph, trans, layers, cell, placedBox, drawState);
        return;
    }
    for (const auto& entity : cell.EntityList) {
        auto placed = entity ? CloneEntity(entity.get()) : nullptr;
        if (!placed)
            continue;
        CInstanceMath::PlaceEntity(instance, column, row, placed.get());
        DrawEntity(dc, rect, apBufferGraph, trans, layers, dataMgr, placed.get(), drawState);
    }
}

bool CEntityDrawFactory::DrawsCellAsBox(const STRUCT_CELL& cell, size_t entityCount)
{
    // ShowFlag 1 asks for the contents, other values for the box. The threshold itself counts as
    // too many: a cell with exactly kCellBoxDrawThreshold entries is drawn as its box.
    return cell.ShowFlag != 1 || entityCount >= kCellBoxDrawThreshold;
}

void CEntityDrawFactory::DrawCellBox(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                     const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_CELL& cell,
                                     const EntityBox& box, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    // The call is charged here and the frame goes straight to DrawRectangle; going through
    // DrawEntity would charge the box twice.
    if (!CInstanceBoxScope::TakeDrawCall())
        return;
    STRUCT_RECTANGLE frame(STRUCT_POINT2D(box.MinX, box.MaxY), STRUCT_POINT2D(box.MaxX, box.MinY), cell.LayerID);
    // A cell boxed because of its ShowFlag is filled. One boxed just for its number of entries has
    // ShowFlag 1 and shows as an empty frame.
    frame.IsFill = cell.ShowFlag != 1;
    DrawRectangle(dc, rect, apBufferGraph, trans, layers, &frame, drawState);
}

void CEntityDrawFactory::DrawPoint(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                   const CCoordinateTrans* trans, const CLayerTable* layers,
                                   const STRUCT_POINT2D* point, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, point))
        return;
    const LayerPaint paint = SetUpPaint(layers, *point, drawState);
    const double s = trans->GetScale();
    // Half the dot's size in world units. Up to scale 1 it is fixed, so the dot grows on zooming
    // in: 5 pixels across at scale 1, 50 at 0.1. Above 1 it grows with the square root, so the dot
    // shrinks slowly on zooming out: at scale 4, h is 5 units, or 2.5 pixels across. The two
    // formulas agree at scale 1, so the size does not jump.
    const double h = s <= 1.0 ? 2.5 : 2.5 * std::sqrt(s);
    int x1, y1, x2, y2;
    if (!ToScreen(trans, dc, rect, point->X - h, point->Y + h, x1, y1) ||
        !ToScreen(trans, dc, rect, point->X + h, point->Y - h, x2, y2))
        return;
    const int w = std::abs(x2 - x1), hgt = std::abs(y2 - y1);
    if (drawState != DRAW_STATE_PREVIEW)
        CPaintBatch::Fill(apBufferGraph, paint.fillBrush, PaintFigure::Ellipse(x1, y1, w, hgt));
    CPaintBatch::Stroke(apBufferGraph, paint.layerPen, PaintFigure::Ellipse(x1, y1, w, hgt));
}

void CEntityDrawFactory::DrawLine(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                  const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_LINE* line,
                                  int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, line) || IsHidden(layers, *line))
        return;
    const LayerPaint paint = SetUpPaint(layers, *line, drawState);
    int x1, y1, x2, y2;
    if (!ToScreen(trans, dc, rect, line->StartPoint.X, line->StartPoint.Y, x1, y1) ||
        !ToScreen(trans, dc, rect, line->EndPoint.X, line->EndPoint.Y, x2, y2))
        return;
    // A preview shows the layer's pen; otherwise the line has its true width in the fill colour.
    const SurfacePen main = drawState == DRAW_STATE_PREVIEW ? paint.layerPen
                                                            : WorldWidthPen(paint.fillArgb, line->LineWidth, trans->GetScale());
    Direct(apBufferGraph)->DrawLine(main, x1, y1, x2, y2);
    // The picked pen goes over the wide line, so a selected line shows its highlight and its
    // width. No second flush is needed, as nothing was queued since Direct.
    if (line->IsPick)
        apBufferGraph->DrawLine(paint.layerPen, x1, y1, x2, y2);
}

void CEntityDrawFactory::DrawRectangle(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                       const CCoordinateTrans* trans, const CLayerTable* layers,
                                       const STRUCT_RECTANGLE* rectangle, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, rectangle) || IsHidden(layers, *rectangle))
        return;
    const LayerPaint paint = SetUpPaint(layers, *rectangle, drawState);
    const STRUCT_POINT2D& c = rectangle->CenterPoint;
    int x1, y1, x2, y2, cx, cy;
    if (!ToScreen(trans, dc, rect, c.X - rectangle->Width / 2, c.Y + rectangle->Height / 2, x1, y1) ||
        !ToScreen(trans, dc, rect, c.X + rectangle->Width / 2, c.Y - rectangle->Height / 2, x2, y2) ||
        !ToScreen(trans, dc, rect, c.X, c.Y, cx, cy))
        return;
    const int w = std::abs(x2 - x1), h = std::abs(y2 - y1);
    // An angle that is not finite is taken as no rotation, so the rectangle still shows.
    const bool rotated = rectangle->Angle != 0.0 && std::isfinite(rectangle->Angle);
    // Figures already queued were meant for the unturned surface, so Direct draws them before the
    // transform changes. There must be no return between here and ResetWorldTransform.
    if (rotated)
        RotateAbout(Direct(apBufferGraph), cx, cy, rectangle->Angle);
    const PaintFigure figure = PaintFigure::Rectangle(x1, y1, w, h);
    // A filled rectangle is outlined with the layer pen, and a preview shows just that outline. An
    // unfilled one may have a wide outline in the fill colour, over which the picked pen is drawn.
    if (rectangle->IsFill) {
        if (drawState != DRAW_STATE_PREVIEW)
            CPaintBatch::Fill(apBufferGraph, paint.fillBrush, figure);
        CPaintBatch::Stroke(apBufferGraph, paint.layerPen, figure);
    } else {
        const SurfacePen outline = rectangle->IsWideLine
                                       ? WorldWidthPen(paint.fillArgb, rectangle->LineWidth, trans->GetScale())
                                       : paint.layerPen;
        CPaintBatch::Stroke(apBufferGraph, outline, figure);
        if (rectangle->IsPick)
            CPaintBatch::Stroke(apBufferGraph, paint.layerPen, figure);
    }
    if (rotated)
        apBufferGraph->ResetWorldTransform();
}

namespace {

// The first corner that is not finite drops the whole figure; out then holds the corners converted
// so far and must not be drawn.
bool ToScreenPoints(const CCoordinateTrans* trans, DrawSurface* dc, const SurfaceRect& rect,
                    const std::vector<STRUCT_POINT2D>& points, std::vector<QPointF>& out)
{
    if (dc == nullptr)
        return false;
    // One map for the whole figure: a call per corner was most of a repaint of many-corner shapes.
    const CCoordinateTrans::PixelMap map = trans->GetPixelMap(rect);
    out.reserve(points.size());
    for (const STRUCT_POINT2D& p : points) {
        if (!std::isfinite(p.X) || !std::isfinite(p.Y))
            return false;
        out.emplace_back(map.X(p.X), map.Y(p.Y));
    }
    return true;
}

// As ToScreenPoints, leaving out each corner on the pixel of the one before, and the box of the
// pixels (x, y, and the width and height between the extremes).
bool ToScreenOutline(const CCoordinateTrans* trans, DrawSurface* dc, const SurfaceRect& rect,
                     const std::vector<STRUCT_POINT2D>& points, std::vector<QPointF>& out, QRect& box)
{
    if (dc == nullptr || points.empty())
        return false;
    const CCoordinateTrans::PixelMap map = trans->GetPixelMap(rect);
    out.reserve(points.size());
    // The extremes start inside out, and the first corner overwrites them. It is kept in any case,
    // so the box is valid whenever the result is true.
    int minX = INT_MAX, minY = INT_MAX, maxX = INT_MIN, maxY = INT_MIN;
    int lastX = 0, lastY = 0;
    for (const STRUCT_POINT2D& p : points) {
        if (!std::isfinite(p.X) || !std::isfinite(p.Y))
            return false;
        const int x = map.X(p.X), y = map.Y(p.Y);
        // The test for an empty list matters: lastX and lastY start at 0, and without it a first
        // corner on pixel (0, 0) would be dropped. Corners are compared just with the one before,
        // so the pixels (5,5), (5,5), (6,5), (5,5) keep three points.
        if (!out.empty() && x == lastX && y == lastY)
            continue;
        out.emplace_back(x, y);
        lastX = x;
        lastY = y;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    // Distances between the extremes, so a polygon that falls on a single pixel has a width and
    // height of 0.
    box = QRect(minX, minY, maxX - minX, maxY - minY);
    return true;
}

// A round figure's part in the window, from its clip, filled and outlined as the figure would
// be (covers: the window lies wholly inside it, so it is one filled box and shows no outline).
void DrawClipped(DrawSurface* surface, const LayerPaint& paint, bool fill, std::vector<QPointF> part, bool covers,
                 const QRectF& clip)
{
    // When the window lies inside the figure, the box around the window stands in for it and its
    // outline is not drawn. A preview has no fill either, so it shows nothing then.
    if (covers)
        part = BoxPolygon(clip);
    // Fewer than three points enclose no area, which is also how a figure that misses the window
    // arrives here.
    if (part.size() >= 3)
        FillAndOutline(surface, paint, fill, !covers, std::move(part));
}

}  // namespace

void CEntityDrawFactory::DrawPolygonLine(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                         const CCoordinateTrans* trans, const CLayerTable* layers,
                                         const STRUCT_POLYGON_LINE* polyline, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, polyline) || IsHidden(layers, *polyline) || polyline->PointArray.size() < 2)
        return;
    const LayerPaint paint = SetUpPaint(layers, *polyline, drawState);
    std::vector<QPointF> points;
    if (!ToScreenPoints(trans, dc, rect, polyline->PointArray, points))
        return;
    // The surface takes the number of points as an int, so a longer list is cut off instead of
    // wrapping to a negative count.
    const int count = static_cast<int>(std::min<size_t>(points.size(), INT32_MAX));
    Direct(apBufferGraph)->DrawLines(WorldWidthPen(paint.fillArgb, polyline->LineWidth, trans->GetScale()), points.data(), count);
    if (polyline->IsPick)
        apBufferGraph->DrawLines(paint.layerPen, points.data(), count);
}

void CEntityDrawFactory::DrawPolygonRegion(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                           const CCoordinateTrans* trans, const CLayerTable* layers,
                                           const STRUCT_POLYGON_REGION* polygon, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, polygon) || IsHidden(layers, *polygon) || polygon->PointArray.size() < 2)
        return;
    const LayerPaint paint = SetUpPaint(layers, *polygon, drawState);
    const bool fill = drawState != DRAW_STATE_PREVIEW && FillEnabled(layers);
    // Corners that fall on the pixel of the one before add nothing to the outline or the fill; a
    // polygon of many corners seen small (4 x 10^4 ellipses of 200 corners on one screen) has
    // most of its corners so. One that falls within a few pixels shows as its box.
    std::vector<QPointF> points;
    QRect box;
    if (!ToScreenOutline(trans, dc, rect, polygon->PointArray, points, box))
        return;
    // The stored corners are counted, not the reduced ones: 200 corners that collapse to a few
    // pixels still take the short way. Polygons of up to 16 corners keep their shape however small
    // they are.
    if (polygon->PointArray.size() > kTinyPolygonCorners) {
        if (box.width() <= kTinyPolygonPixels && box.height() <= kTinyPolygonPixels) {
            const PaintFigure figure = PaintFigure::Rectangle(box.x(), box.y(), box.width(), box.height());
            if (fill)
                CPaintBatch::Fill(apBufferGraph, paint.fillBrush, figure);
            CPaintBatch::Stroke(apBufferGraph, paint.layerPen, figure);
            return;
        }
    }
    if (points.size() > INT32_MAX)
        points.resize(INT32_MAX);
    FillAndOutline(apBufferGraph, paint, fill, true, std::move(points));
}

void CEntityDrawFactory::DrawEllipse(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                     const CCoordinateTrans* trans, const CLayerTable* layers,
                                     const STRUCT_ELLIPSE* ellipse, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, ellipse) || IsHidden(layers, *ellipse))
        return;
    const LayerPaint paint = SetUpPaint(layers, *ellipse, drawState);
    const STRUCT_POINT2D& c = ellipse->CenterPoint;
    int x1, y1, x2, y2, cx, cy;
    if (!ToScreen(trans, dc, rect, c.X - ellipse->Radius1, c.Y + ellipse->Radius2, x1, y1) ||
        !ToScreen(trans, dc, rect, c.X + ellipse->Radius1, c.Y - ellipse->Radius2, x2, y2) ||
        !ToScreen(trans, dc, rect, c.X, c.Y, cx, cy))
        return;
    const QRect box = ScreenBox(x1, y1, x2, y2);
    const bool rotated = ellipse->Angle != 0.0 && std::isfinite(ellipse->Angle);
    const bool fill = drawState != DRAW_STATE_PREVIEW && FillEnabled(layers);
    // The clipped part is already in turned screen coordinates, so this branch must come before
    // the surface is rotated.
    if (IsFarLargerThanWindow(box.width() / 2.0, box.height() / 2.0, rect)) {
        // Where the surface draws it: the box's centre turned about the centre point.
        const double angle = rotated ? ellipse->Angle : 0.0;
        // Rounding to pixels can put the box's centre beside the converted centre point, and a
        // rotated surface would carry that offset round. With x1 = 10, x2 = 21 and cx = 16, dx is
        // -0.5; a quarter turn with dy = 0 moves the centre to (cx, cy + 0.5). Leaving this out
        // would make the ellipse shift when zooming past the limit.
        const double dx = x1 + (x2 - x1) / 2.0 - cx, dy = y1 + (y2 - y1) / 2.0 - cy;
        const double co = std::cos(angle), si = std::sin(angle);
        const ScreenEllipse e{cx + dx * co + dy * si, cy - dx * si + dy * co, box.width() / 2.0, box.height() / 2.0,
                              angle};
        bool covers = false;
        const QRectF clip = ClipBox(rect, paint.layerPen.width);
        std::vector<QPointF> part = ClipEllipse(e, clip, covers);
        DrawClipped(apBufferGraph, paint, fill, std::move(part), covers, clip);
        return;
    }
    if (rotated)
        RotateAbout(Direct(apBufferGraph), cx, cy, ellipse->Angle);
    const PaintFigure figure = PaintFigure::Ellipse(box.x(), box.y(), box.width(), box.height());
    if (fill)
        CPaintBatch::Fill(apBufferGraph, paint.fillBrush, figure);
    CPaintBatch::Stroke(apBufferGraph, paint.layerPen, figure);
    if (rotated)
        apBufferGraph->ResetWorldTransform();
}

void CEntityDrawFactory::DrawCircle(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                    const CCoordinateTrans* trans, const CLayerTable* layers,
                                    const STRUCT_CIRCLE* circle, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, circle) || IsHidden(layers, *circle))
        return;
    const LayerPaint paint = SetUpPaint(layers, *circle, drawState);
    const STRUCT_POINT2D& c = circle->CenterPoint;
    int x1, y1, x2, y2;
    if (!ToScreen(trans, dc, rect, c.X - circle->Radius, c.Y + circle->Radius, x1, y1) ||
        !ToScreen(trans, dc, rect, c.X + circle->Radius, c.Y - circle->Radius, x2, y2))
        return;
    const QRect box = ScreenBox(x1, y1, x2, y2);
    const bool fill = drawState != DRAW_STATE_PREVIEW && FillEnabled(layers);
    if (IsFarLargerThanWindow(box.width() / 2.0, box.height() / 2.0, rect)) {
        bool covers = false;
        const QRectF clip = ClipBox(rect, paint.layerPen.width);
        // The centre and half axes come from the same rounded box that the surface would get, so
        // the circle does not move when zooming switches between the two ways of drawing.
        const ScreenEllipse e{x1 + (x2 - x1) / 2.0, y1 + (y2 - y1) / 2.0, box.width() / 2.0, box.height() / 2.0};
        std::vector<QPointF> part = ClipEllipse(e, clip, covers);
        DrawClipped(apBufferGraph, paint, fill, std::move(part), covers, clip);
        return;
    }
    const PaintFigure figure = PaintFigure::Ellipse(box.x(), box.y(), box.width(), box.height());
    if (fill)
        CPaintBatch::Fill(apBufferGraph, paint.fillBrush, figure);
    CPaintBatch::Stroke(apBufferGraph, paint.layerPen, figure);
}

void CEntityDrawFactory::DrawTorus(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                   const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_TORUS* torus,
                                   int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, torus) || IsHidden(layers, *torus))
        return;
    const LayerPaint paint = SetUpPaint(layers, *torus, drawState);
    const STRUCT_POINT2D& c = torus->CenterPoint;
    QRect boxes[2];
    // Index 0 is the inside circle and 1 the outside one, in boxes and in the clipped parts alike.
    const double radii[2] = {torus->InsideRadius, torus->OutsideRadius};
    for (int i = 0; i < 2; ++i) {
        int x1, y1, x2, y2;
        if (!ToScreen(trans, dc, rect, c.X - radii[i], c.Y + radii[i], x1, y1) ||
            !ToScreen(trans, dc, rect, c.X + radii[i], c.Y - radii[i], x2, y2))
            return;
        boxes[i] = ScreenBox(x1, y1, x2, y2);
    }
    DrawSurface* surface = Direct(apBufferGraph);
    const bool fill = drawState != DRAW_STATE_PREVIEW && FillEnabled(layers);
    // Either circle being too large is enough, since both outlines go to the surface in one path.
    if (IsFarLargerThanWindow(boxes[1].width() / 2.0, boxes[1].height() / 2.0, rect) ||
        IsFarLargerThanWindow(boxes[0].width() / 2.0, boxes[0].height() / 2.0, rect)) {
        const QRectF clip = ClipBox(rect, paint.layerPen.width);
        std::vector<QPointF> parts[2];
        bool covers[2] = {false, false};
        for (int i = 0; i < 2; ++i) {
            // As a QRectF the box keeps a centre between two pixels; QRect::center gives whole
            // pixels and takes the right edge as left + width - 1.
            const QRectF b(boxes[i]);
            const ScreenEllipse e{b.center().x(), b.center().y(), b.width() / 2.0, b.height() / 2.0};
            parts[i] = ClipEllipse(e, clip, covers[i]);
        }
        // The ring between the two outlines: either may hold the whole window.
        const int outer = boxes[1].width() >= boxes[0].width() ? 1 : 0, inner = 1 - outer;
        // The window lies wholly within the hole, so there is nothing of the ring to draw.
        if (covers[inner])
            return;
        // When the outer circle holds the whole window, the clip box takes its place for the fill,
        // and its outline is skipped below because its edge is out of view.
        const std::vector<QPointF> outside = covers[outer] ? BoxPolygon(clip) : parts[outer];
        if (outside.size() < 3)
            return;
        const std::vector<QPointF>& hole = parts[inner];
        if (fill)
            surface->FillTwoPolygonPath(paint.fillBrush, outside.data(), static_cast<int>(outside.size()), hole.data(),
                                        static_cast<int>(hole.size()));
        if (!covers[outer])
            surface->DrawPolygon(paint.layerPen, outside.data(), static_cast<int>(outside.size()));
        if (hole.size() >= 3)
            surface->DrawPolygon(paint.layerPen, hole.data(), static_cast<int>(hole.size()));
        return;
    }
    if (fill)
        surface->FillTwoEllipsePath(paint.fillBrush, boxes[0], boxes[1]);
    surface->DrawTwoEllipsePath(paint.layerPen, boxes[0], boxes[1]);
}

void CEntityDrawFactory::DrawArc(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                 const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_ARC* arc,
                                 int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, arc) || IsHidden(layers, *arc))
        return;
    const LayerPaint paint = SetUpPaint(layers, *arc, drawState);
    const STRUCT_POINT2D& c = arc->CenterPoint;
    int x1, y1, x2, y2;
    if (!ToScreen(trans, dc, rect, c.X - arc->Radius, c.Y + arc->Radius, x1, y1) ||
        !ToScreen(trans, dc, rect, c.X + arc->Radius, c.Y - arc->Radius, x2, y2))
        return;
    const QRect box = ScreenBox(x1, y1, x2, y2);
    // Arcs run counter-clockwise, so an end at or before the start belongs to the next turn: from
    // 270 to 90 degrees becomes 270 to 450, a sweep of 180. Equal angles give a full turn.
    double end = arc->EndAngle;
    if (end <= arc->StartAngle)
        end += 2.0 * std::numbers::pi;
    const bool fill = drawState != DRAW_STATE_PREVIEW && FillEnabled(layers);
    if (IsFarLargerThanWindow(box.width() / 2.0, box.height() / 2.0, rect) && std::isfinite(end - arc->StartAngle)) {
        bool covers = false;
        const QRectF clip = ClipBox(rect, paint.layerPen.width);
        const ScreenEllipse e{x1 + (x2 - x1) / 2.0, y1 + (y2 - y1) / 2.0, box.width() / 2.0, box.height() / 2.0};
        // SampleOutline and ClipSector expect at most one turn, which stored angles may exceed.
        const double sweep = std::min(end - arc->StartAngle, 2.0 * std::numbers::pi);
        std::vector<QPointF> part = ClipSector(e, arc->StartAngle, sweep, clip, covers);
        DrawClipped(apBufferGraph, paint, fill, std::move(part), covers, clip);
        return;
    }
    // The surface measures angles clockwise, so the start is mirrored and the sweep negative: an
    // arc from 30 to 90 degrees becomes start 330, sweep -60.
    const float start = static_cast<float>(360.0 - arc->StartAngle * kRadToDeg);
    const float sweep = static_cast<float>(-(end - arc->StartAngle) * kRadToDeg);
    DrawSurface* surface = Direct(apBufferGraph);
    if (fill)
        surface->FillPie(paint.fillBrush, box.x(), box.y(), box.width(), box.height(), start, sweep);
    surface->DrawPie(paint.layerPen, box.x(), box.y(), box.width(), box.height(), start, sweep);
}

void CEntityDrawFactory::DrawTorusArc(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                      const CCoordinateTrans* trans, const CLayerTable* layers,
                                      const STRUCT_TORUS_ARC* arc, int32_t drawState)
{
    const CPaintBatch::Scope batch;
    if (!Usable(dc, apBufferGraph, trans, arc) || IsHidden(layers, *arc))
        return;
    const LayerPaint paint = SetUpPaint(layers, *arc, drawState);
    double sweep = arc->EndAngle - arc->StartAngle;
    // Written as a negation so that a NaN sweep comes in here too; the test below then rejects it.
    // Equal angles give the full ring.
    if (!(sweep > 0.0))
        sweep += 2.0 * std::numbers::pi;
    if (!std::isfinite(sweep) || !std::isfinite(arc->OutsideRadius) || !std::isfinite(arc->InsideRadius))
        return;
    const bool fill = drawState != DRAW_STATE_PREVIEW && FillEnabled(layers);
    const STRUCT_POINT2D& c = arc->CenterPoint;
    // Enough steps that a chord stays within about two pixels of the outer arc.
    const double outerPixels = std::fabs(arc->OutsideRadius) / trans->GetScale();
    // The clipped way works with absolute radii, so a negative radius has to go the stepped way
    // below, where its sign takes part in placing the points.
    if (IsFarLargerThanWindow(outerPixels, outerPixels, rect) && arc->OutsideRadius >= 0.0 && arc->InsideRadius >= 0.0) {
        // Both arcs as the circles they lie on, seen from the window, then clipped to it.
        int cx, cy;
        if (!ToScreen(trans, dc, rect, c.X, c.Y, cx, cy))
            return;
        const QRectF clip = ClipBox(rect, paint.layerPen.width);
        const double s = trans->GetScale();
        const ScreenEllipse outer{double(cx), double(cy), std::fabs(arc->OutsideRadius) / s,
                                  std::fabs(arc->OutsideRadius) / s};
        const ScreenEllipse inner{double(cx), double(cy), std::fabs(arc->InsideRadius) / s,
                                  std::fabs(arc->InsideRadius) / s};
        sweep = std::min(sweep, 2.0 * std::numbers::pi);
        std::vector<QPointF> ring = SampleOutline(outer, arc->StartAngle, arc->StartAngle + sweep, clip, false);
        std::vector<QPointF> back = SampleOutline(inner, arc->StartAngle, arc->StartAngle + sweep, clip, false);
        // Outer arc forwards, inner arc backwards: joined end to start they go once round the
        // ring's edge. Appending the inner arc forwards would make the two joining sides cross.
        ring.insert(ring.end(), back.rbegin(), back.rend());
        // covers is false even when the window lies wholly within the ring. The polygon is then
        // the clip box, outlined too, but ClipBox's margin keeps that outline out of sight.
        DrawClipped(apBufferGraph, paint, fill, ClipToBox(std::move(ring), clip), false, clip);
        return;
    }
    // The number of steps grows with the square root of the radius, since a chord's error grows
    // with the radius and the square of the step. Half a turn at 400 pixels gives 62.8, so 63
    // steps and an error of about 0.12 pixel. At least 8 steps keep small rings round, and at most
    // 2000 bound the work.
    const int steps = static_cast<int>(std::clamp(std::ceil(sweep * std::sqrt(std::max(outerPixels, 1.0))), 8.0, 2000.0));
    std::vector<QPointF> outline;
    outline.reserve(2 * (steps + 1));
    auto add = [&](double radius, double angle) {
        int x, y;
        if (!ToScreen(trans, dc, rect, c.X + radius * std::cos(angle), c.Y + radius * std::sin(angle), x, y))
            return false;
        outline.emplace_back(x, y);
        return true;
    };
    // Both loops include their last step, so each arc gives steps + 1 points, as reserved above.
    // The second runs backwards to close the ring without crossing sides, and a point that cannot
    // be converted drops the whole figure.
    for (int i = 0; i <= steps; ++i)
        if (!add(arc->OutsideRadius, arc->StartAngle + sweep * i / steps))
            return;
    for (int i = steps; i >= 0; --i)
        if (!add(arc->InsideRadius, arc->StartAngle + sweep * i / steps))
            return;
    FillAndOutline(apBufferGraph, paint, fill, true, std::move(outline));
}

}  // namespace Travine
