#include "editor/EntityDrawFactory.h"

#include "Common/Log/KernelLog.h"
#include "editor/InstanceDraw.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityMath.h"
#include "foundation/StackRoom.h"
#include "foundation/SystemConfig.h"

#include <QPointF>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace Travine {

using platform::SurfaceBrush;
using platform::SurfacePen;

namespace {

constexpr double kRadToDeg = 180.0 / std::numbers::pi;
constexpr double kMaxPenWidth = 1e7;

// Cells being drawn on this thread, outermost first: a reference back to one of them would
// never end.
thread_local std::vector<uint32_t> t_cellsOnPath;
// Whether the drawing under way said that it ran short of stack.
thread_local bool t_tooDeepSaid = false;

// Pen and brushes of one entity, set up the same way by every painter.
struct LayerPaint {
    SurfacePen layerPen;
    uint32_t fillArgb = 0xff008000;
    SurfaceBrush fillBrush;
    double layerWidth = 1.0;
};

LayerPaint SetUpPaint(const CLayerTable* layers, const STRUCT_ENTITY& entity, int32_t drawState)
{
    LayerPaint paint;
    uint32_t penArgb = 0xff000000;
    double penWidth = 1.0;
    int32_t fillType = 0, fillStyle = 0, fillAlfa = 255;
    if (layers != nullptr) {
        layers->GetLayerPen(entity.LayerID, entity.IsPick ? DRAW_STATE_PICKED : drawState, penArgb, penWidth);
        layers->GetLayerFill(entity.LayerID, fillType, fillStyle, paint.fillArgb, fillAlfa);
    }
    paint.layerWidth = penWidth;
    paint.layerPen = {penArgb, static_cast<float>(std::clamp(penWidth, 0.0, kMaxPenWidth)), 0};
    if (fillType != 0) {
        const uint32_t background = CSystemConfig::GetInstance()->GetDisplaySetting()->BackgroundColor;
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
    return trans->TransWcToSc(dc, rect, wx, wy, x, y);
}

// The box between two converted corners, as the surface takes it.
QRect ScreenBox(int x1, int y1, int x2, int y2)
{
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
    const double side = std::max({rect.right - rect.left, rect.bottom - rect.top, 1});
    return std::max(rx, ry) > kClipRadiusInWindows * side;
}

// The window grown by a margin that keeps the clip's own edges out of sight under any pen.
QRectF ClipBox(const SurfaceRect& rect, double penWidth)
{
    const double m = 4.0 + std::max(penWidth, 0.0);
    return QRectF(QPointF(rect.left - m, rect.top - m), QPointF(rect.right + m, rect.bottom + m));
}

// Sutherland-Hodgman: the polygon clipped to the box.
std::vector<QPointF> ClipToBox(std::vector<QPointF> polygon, const QRectF& box)
{
    auto clipEdge = [&](auto inside, auto cross) {
        std::vector<QPointF> out;
        out.reserve(polygon.size() + 4);
        for (size_t i = 0; i < polygon.size(); ++i) {
            const QPointF& a = polygon[i];
            const QPointF& b = polygon[(i + 1) % polygon.size()];
            const bool ina = inside(a), inb = inside(b);
            if (ina)
                out.push_back(a);
            if (ina != inb)
                out.push_back(cross(a, b));
        }
        polygon.swap(out);
    };
    auto atX = [](double x) {
        return [x](const QPointF& a, const QPointF& b) {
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

// What of an axis-aligned ellipse (screen pixels: centre, radii) lies in the box, as a polygon
// of sub-pixel error where its outline crosses the box. Empty when the ellipse misses the box
// or holds all of it (covers tells which).
std::vector<QPointF> ClipEllipse(double cx, double cy, double rx, double ry, const QRectF& box, bool& covers)
{
    covers = false;
    const QPointF corners[4] = {box.topLeft(), box.topRight(), box.bottomRight(), box.bottomLeft()};
    auto inside = [&](const QPointF& p) {
        const double u = (p.x() - cx) / rx, v = (p.y() - cy) / ry;
        return u * u + v * v <= 1.0;
    };
    if (std::all_of(std::begin(corners), std::end(corners), inside)) {
        covers = true;
        return {};
    }
    const double step = std::sqrt(8.0 * kClipError / std::max(rx, ry));
    std::vector<double> angles;
    const double twoPi = 2.0 * std::numbers::pi;
    if (box.contains(QPointF(cx, cy))) {
        const int n = static_cast<int>(std::min(std::ceil(twoPi / step), 20000.0));
        for (int k = 0; k < n; ++k)
            angles.push_back(twoPi * k / n);
    } else {
        // The box lies in a wedge from the centre (less than half a turn): the outline is
        // sampled finely inside it and in quarter turns outside, whose chords stay outside.
        double lo = 0, hi = 0;
        const double first = std::atan2((corners[0].y() - cy) / ry, (corners[0].x() - cx) / rx);
        for (const QPointF& c : corners) {
            double a = std::atan2((c.y() - cy) / ry, (c.x() - cx) / rx) - first;
            a = std::remainder(a, twoPi);
            lo = std::min(lo, a);
            hi = std::max(hi, a);
        }
        lo += first;
        hi += first;
        const int fine = static_cast<int>(std::min(std::ceil((hi - lo) / step), 20000.0));
        for (int k = 0; k <= fine; ++k)
            angles.push_back(lo + (hi - lo) * k / std::max(fine, 1));
        const double rest = twoPi - (hi - lo);
        const int coarse = std::max(4, static_cast<int>(std::ceil(rest / (std::numbers::pi / 4))));
        for (int k = 1; k < coarse; ++k)
            angles.push_back(hi + rest * k / coarse);
    }
    std::vector<QPointF> outline;
    outline.reserve(angles.size());
    for (double a : angles)
        outline.emplace_back(cx + rx * std::cos(a), cy + ry * std::sin(a));
    return ClipToBox(std::move(outline), box);
}

// The box as a polygon.
std::vector<QPointF> BoxPolygon(const QRectF& box)
{
    return {box.topLeft(), box.topRight(), box.bottomRight(), box.bottomLeft()};
}

// Rotates the surface by the world angle (counter-clockwise, y up) about a device point.
void RotateAbout(DrawSurface* surface, int cx, int cy, double angle)
{
    surface->TranslateTransform(cx, cy);
    surface->RotateTransform(360.0 - angle * kRadToDeg);
    surface->TranslateTransform(-cx, -cy);
}

bool Usable(DrawSurface* dc, DrawSurface* buffer, const CCoordinateTrans* trans, const void* entity)
{
    return dc != nullptr && buffer != nullptr && trans != nullptr && entity != nullptr;
}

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
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    bool m_active;
};

}  // namespace

bool IsCellOnDrawPath(uint32_t cellHandle)
{
    return cellHandle != 0 && std::find(t_cellsOnPath.begin(), t_cellsOnPath.end(), cellHandle) != t_cellsOnPath.end();
}

void CEntityDrawFactory::DrawEntity(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                    const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                                    STRUCT_ENTITY* apEntity, int32_t drawState)
{
    if (apEntity == nullptr || apBufferGraph == nullptr) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CEntityDrawFactory::DrawEntity apEntity == nullptr || apBufferGraph == nullptr!");
        return;
    }
    // Each shape painted is one drawing call of the pass's budget; references spend theirs in
    // what they draw.
    if (apEntity->EntityType != ENTITY_INSTANCE && !CInstanceBoxScope::TakeDrawCall())
        return;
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
    if (apEntity == nullptr || apBufferGraph == nullptr) {
        CKernelLog::GetInstance()->Write(
            LOG_ERROR, "CEntityDrawFactory::DrawEntityByMatrix apEntity == nullptr || apBufferGraph == nullptr!");
        return;
    }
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
    CEntityMath::TransByMatrix(matrix, apEntity);
    DrawEntity(dc, rect, apBufferGraph, trans, layers, dataMgr, apEntity, drawState);
}

namespace {

// Whether a cell may be drawn on this thread now: not while it is drawn further up (a
// reference cycle, logged) nor past the stack's room (logged once per walk).
bool MayDrawCell(uint32_t handle)
{
    if (IsCellOnDrawPath(handle)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CEntityDrawFactory::DrawCell Reference Cycle! CellHandle:%u", handle);
        return false;
    }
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
    if (cell == nullptr || apBufferGraph == nullptr || dc == nullptr || !MayDrawCell(cell->Handle))
        return;
    PathGuard guard(cell->Handle);
    if (DrawsCellAsBox(*cell, cell->EntityList.size())) {
        DrawCellBox(dc, rect, apBufferGraph, trans, layers, *cell, CEntityMath::GetBox(dataMgr, cell), drawState);
        return;
    }
    for (const auto& entity : cell->EntityList)
        DrawEntity(dc, rect, apBufferGraph, trans, layers, dataMgr, entity.get(), drawState);
}

void CEntityDrawFactory::DrawPlacedCell(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                        const CCoordinateTrans* trans, const CLayerTable* layers,
                                        CEntityDataMgr* dataMgr, const STRUCT_CELL& cell,
                                        const STRUCT_INSTANCE& instance, int32_t column, int32_t row,
                                        const EntityBox& placedBox, int32_t drawState)
{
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
    return cell.ShowFlag != 1 || entityCount >= kCellBoxDrawThreshold;
}

void CEntityDrawFactory::DrawCellBox(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                     const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_CELL& cell,
                                     const EntityBox& box, int32_t drawState)
{
    if (!CInstanceBoxScope::TakeDrawCall())
        return;
    STRUCT_RECTANGLE frame(STRUCT_POINT2D(box.MinX, box.MaxY), STRUCT_POINT2D(box.MaxX, box.MinY), cell.LayerID);
    frame.IsFill = cell.ShowFlag != 1;
    DrawRectangle(dc, rect, apBufferGraph, trans, layers, &frame, drawState);
}

void CEntityDrawFactory::DrawPoint(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                   const CCoordinateTrans* trans, const CLayerTable* layers,
                                   const STRUCT_POINT2D* point, int32_t drawState)
{
    if (!Usable(dc, apBufferGraph, trans, point))
        return;
    const LayerPaint paint = SetUpPaint(layers, *point, drawState);
    const double s = trans->GetScale();
    const double h = s <= 1.0 ? 2.5 : 2.5 * std::sqrt(s);
    int x1, y1, x2, y2;
    if (!ToScreen(trans, dc, rect, point->X - h, point->Y + h, x1, y1) ||
        !ToScreen(trans, dc, rect, point->X + h, point->Y - h, x2, y2))
        return;
    const int w = std::abs(x2 - x1), hgt = std::abs(y2 - y1);
    if (drawState != DRAW_STATE_PREVIEW)
        apBufferGraph->FillEllipse(paint.fillBrush, x1, y1, w, hgt);
    apBufferGraph->DrawEllipse(paint.layerPen, x1, y1, w, hgt);
}

void CEntityDrawFactory::DrawLine(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                  const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_LINE* line,
                                  int32_t drawState)
{
    if (!Usable(dc, apBufferGraph, trans, line) || IsHidden(layers, *line))
        return;
    const LayerPaint paint = SetUpPaint(layers, *line, drawState);
    int x1, y1, x2, y2;
    if (!ToScreen(trans, dc, rect, line->StartPoint.X, line->StartPoint.Y, x1, y1) ||
        !ToScreen(trans, dc, rect, line->EndPoint.X, line->EndPoint.Y, x2, y2))
        return;
    const SurfacePen main = drawState == DRAW_STATE_PREVIEW ? paint.layerPen
                                                            : WorldWidthPen(paint.fillArgb, line->LineWidth, trans->GetScale());
    apBufferGraph->DrawLine(main, x1, y1, x2, y2);
    if (line->IsPick)
        apBufferGraph->DrawLine(paint.layerPen, x1, y1, x2, y2);
}

void CEntityDrawFactory::DrawRectangle(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                       const CCoordinateTrans* trans, const CLayerTable* layers,
                                       const STRUCT_RECTANGLE* rectangle, int32_t drawState)
{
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
    const bool rotated = rectangle->Angle != 0.0 && std::isfinite(rectangle->Angle);
    if (rotated)
        RotateAbout(apBufferGraph, cx, cy, rectangle->Angle);
    if (rectangle->IsFill) {
        if (drawState != DRAW_STATE_PREVIEW)
            apBufferGraph->FillRectangle(paint.fillBrush, x1, y1, w, h);
        apBufferGraph->DrawRectangle(paint.layerPen, x1, y1, w, h);
    } else {
        const SurfacePen outline = rectangle->IsWideLine
                                       ? WorldWidthPen(paint.fillArgb, rectangle->LineWidth, trans->GetScale())
                                       : paint.layerPen;
        apBufferGraph->DrawRectangle(outline, x1, y1, w, h);
        if (rectangle->IsPick)
            apBufferGraph->DrawRectangle(paint.layerPen, x1, y1, w, h);
    }
    if (rotated)
        apBufferGraph->ResetWorldTransform();
}

namespace {

bool ToScreenPoints(const CCoordinateTrans* trans, DrawSurface* dc, const SurfaceRect& rect,
                    const std::vector<STRUCT_POINT2D>& points, std::vector<QPointF>& out)
{
    out.reserve(points.size());
    for (const STRUCT_POINT2D& p : points) {
        int x, y;
        if (!ToScreen(trans, dc, rect, p.X, p.Y, x, y))
            return false;
        out.emplace_back(x, y);
    }
    return true;
}

}  // namespace

void CEntityDrawFactory::DrawPolygonLine(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                         const CCoordinateTrans* trans, const CLayerTable* layers,
                                         const STRUCT_POLYGON_LINE* polyline, int32_t drawState)
{
    if (!Usable(dc, apBufferGraph, trans, polyline) || IsHidden(layers, *polyline) || polyline->PointArray.size() < 2)
        return;
    const LayerPaint paint = SetUpPaint(layers, *polyline, drawState);
    std::vector<QPointF> points;
    if (!ToScreenPoints(trans, dc, rect, polyline->PointArray, points))
        return;
    const int count = static_cast<int>(std::min<size_t>(points.size(), INT32_MAX));
    apBufferGraph->DrawLines(WorldWidthPen(paint.fillArgb, polyline->LineWidth, trans->GetScale()), points.data(), count);
    if (polyline->IsPick)
        apBufferGraph->DrawLines(paint.layerPen, points.data(), count);
}

void CEntityDrawFactory::DrawPolygonRegion(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                           const CCoordinateTrans* trans, const CLayerTable* layers,
                                           const STRUCT_POLYGON_REGION* polygon, int32_t drawState)
{
    if (!Usable(dc, apBufferGraph, trans, polygon) || IsHidden(layers, *polygon) || polygon->PointArray.size() < 2)
        return;
    const LayerPaint paint = SetUpPaint(layers, *polygon, drawState);
    std::vector<QPointF> points;
    if (!ToScreenPoints(trans, dc, rect, polygon->PointArray, points))
        return;
    const int count = static_cast<int>(std::min<size_t>(points.size(), INT32_MAX));
    if (drawState != DRAW_STATE_PREVIEW && FillEnabled(layers))
        apBufferGraph->FillPolygon(paint.fillBrush, points.data(), count);
    apBufferGraph->DrawPolygon(paint.layerPen, points.data(), count);
}

void CEntityDrawFactory::DrawEllipse(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                     const CCoordinateTrans* trans, const CLayerTable* layers,
                                     const STRUCT_ELLIPSE* ellipse, int32_t drawState)
{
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
    if (!rotated && IsFarLargerThanWindow(box.width() / 2.0, box.height() / 2.0, rect)) {
        bool covers = false;
        const QRectF clip = ClipBox(rect, paint.layerPen.width);
        const std::vector<QPointF> part =
            ClipEllipse(cx, cy, box.width() / 2.0, box.height() / 2.0, clip, covers);
        const std::vector<QPointF> shown = covers ? BoxPolygon(clip) : part;
        if (shown.size() >= 3) {
            if (drawState != DRAW_STATE_PREVIEW && FillEnabled(layers))
                apBufferGraph->FillPolygon(paint.fillBrush, shown.data(), static_cast<int>(shown.size()));
            if (!covers)
                apBufferGraph->DrawPolygon(paint.layerPen, shown.data(), static_cast<int>(shown.size()));
        }
        return;
    }
    if (rotated)
        RotateAbout(apBufferGraph, cx, cy, ellipse->Angle);
    if (drawState != DRAW_STATE_PREVIEW && FillEnabled(layers))
        apBufferGraph->FillEllipse(paint.fillBrush, box.x(), box.y(), box.width(), box.height());
    apBufferGraph->DrawEllipse(paint.layerPen, box.x(), box.y(), box.width(), box.height());
    if (rotated)
        apBufferGraph->ResetWorldTransform();
}

void CEntityDrawFactory::DrawCircle(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                    const CCoordinateTrans* trans, const CLayerTable* layers,
                                    const STRUCT_CIRCLE* circle, int32_t drawState)
{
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
        const std::vector<QPointF> part = ClipEllipse(x1 + (x2 - x1) / 2.0, y1 + (y2 - y1) / 2.0, box.width() / 2.0,
                                                      box.height() / 2.0, clip, covers);
        const std::vector<QPointF> shown = covers ? BoxPolygon(clip) : part;
        if (shown.size() >= 3) {
            if (fill)
                apBufferGraph->FillPolygon(paint.fillBrush, shown.data(), static_cast<int>(shown.size()));
            if (!covers)
                apBufferGraph->DrawPolygon(paint.layerPen, shown.data(), static_cast<int>(shown.size()));
        }
        return;
    }
    if (fill)
        apBufferGraph->FillEllipse(paint.fillBrush, box.x(), box.y(), box.width(), box.height());
    apBufferGraph->DrawEllipse(paint.layerPen, box.x(), box.y(), box.width(), box.height());
}

void CEntityDrawFactory::DrawTorus(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                   const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_TORUS* torus,
                                   int32_t drawState)
{
    if (!Usable(dc, apBufferGraph, trans, torus) || IsHidden(layers, *torus))
        return;
    const LayerPaint paint = SetUpPaint(layers, *torus, drawState);
    const STRUCT_POINT2D& c = torus->CenterPoint;
    QRect boxes[2];
    const double radii[2] = {torus->InsideRadius, torus->OutsideRadius};
    for (int i = 0; i < 2; ++i) {
        int x1, y1, x2, y2;
        if (!ToScreen(trans, dc, rect, c.X - radii[i], c.Y + radii[i], x1, y1) ||
            !ToScreen(trans, dc, rect, c.X + radii[i], c.Y - radii[i], x2, y2))
            return;
        boxes[i] = ScreenBox(x1, y1, x2, y2);
    }
    const bool fill = drawState != DRAW_STATE_PREVIEW && FillEnabled(layers);
    if (IsFarLargerThanWindow(boxes[1].width() / 2.0, boxes[1].height() / 2.0, rect) ||
        IsFarLargerThanWindow(boxes[0].width() / 2.0, boxes[0].height() / 2.0, rect)) {
        const QRectF clip = ClipBox(rect, paint.layerPen.width);
        std::vector<QPointF> parts[2];
        bool covers[2] = {false, false};
        for (int i = 0; i < 2; ++i) {
            const QRectF b(boxes[i]);
            parts[i] = ClipEllipse(b.center().x(), b.center().y(), b.width() / 2.0, b.height() / 2.0, clip, covers[i]);
        }
        // The ring between the two outlines: either may hold the whole window.
        const int outer = boxes[1].width() >= boxes[0].width() ? 1 : 0, inner = 1 - outer;
        if (covers[inner])
            return;
        const std::vector<QPointF> outside = covers[outer] ? BoxPolygon(clip) : parts[outer];
        if (outside.size() < 3)
            return;
        const std::vector<QPointF>& hole = parts[inner];
        if (fill)
            apBufferGraph->FillTwoPolygonPath(paint.fillBrush, outside.data(), static_cast<int>(outside.size()),
                                              hole.data(), static_cast<int>(hole.size()));
        if (!covers[outer])
            apBufferGraph->DrawPolygon(paint.layerPen, outside.data(), static_cast<int>(outside.size()));
        if (hole.size() >= 3)
            apBufferGraph->DrawPolygon(paint.layerPen, hole.data(), static_cast<int>(hole.size()));
        return;
    }
    if (fill)
        apBufferGraph->FillTwoEllipsePath(paint.fillBrush, boxes[0], boxes[1]);
    apBufferGraph->DrawTwoEllipsePath(paint.layerPen, boxes[0], boxes[1]);
}

void CEntityDrawFactory::DrawArc(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                 const CCoordinateTrans* trans, const CLayerTable* layers, const STRUCT_ARC* arc,
                                 int32_t drawState)
{
    if (!Usable(dc, apBufferGraph, trans, arc) || IsHidden(layers, *arc))
        return;
    const LayerPaint paint = SetUpPaint(layers, *arc, drawState);
    const STRUCT_POINT2D& c = arc->CenterPoint;
    int x1, y1, x2, y2;
    if (!ToScreen(trans, dc, rect, c.X - arc->Radius, c.Y + arc->Radius, x1, y1) ||
        !ToScreen(trans, dc, rect, c.X + arc->Radius, c.Y - arc->Radius, x2, y2))
        return;
    const QRect box = ScreenBox(x1, y1, x2, y2);
    double end = arc->EndAngle;
    if (end <= arc->StartAngle)
        end += 2.0 * std::numbers::pi;
    const float start = static_cast<float>(360.0 - arc->StartAngle * kRadToDeg);
    const float sweep = static_cast<float>(-(end - arc->StartAngle) * kRadToDeg);
    if (drawState != DRAW_STATE_PREVIEW && FillEnabled(layers))
        apBufferGraph->FillPie(paint.fillBrush, box.x(), box.y(), box.width(), box.height(), start, sweep);
    apBufferGraph->DrawPie(paint.layerPen, box.x(), box.y(), box.width(), box.height(), start, sweep);
}

void CEntityDrawFactory::DrawTorusArc(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                      const CCoordinateTrans* trans, const CLayerTable* layers,
                                      const STRUCT_TORUS_ARC* arc, int32_t drawState)
{
    if (!Usable(dc, apBufferGraph, trans, arc) || IsHidden(layers, *arc))
        return;
    const LayerPaint paint = SetUpPaint(layers, *arc, drawState);
    double sweep = arc->EndAngle - arc->StartAngle;
    if (!(sweep > 0.0))
        sweep += 2.0 * std::numbers::pi;
    if (!std::isfinite(sweep) || !std::isfinite(arc->OutsideRadius) || !std::isfinite(arc->InsideRadius))
        return;
    // Enough steps that a chord stays within about two pixels of the outer arc.
    const double outerPixels = std::fabs(arc->OutsideRadius) / trans->GetScale();
    const int steps = static_cast<int>(std::clamp(std::ceil(sweep * std::sqrt(std::max(outerPixels, 1.0))), 8.0, 2000.0));
    std::vector<QPointF> outline;
    outline.reserve(2 * (steps + 1));
    const STRUCT_POINT2D& c = arc->CenterPoint;
    auto add = [&](double radius, double angle) {
        int x, y;
        if (!ToScreen(trans, dc, rect, c.X + radius * std::cos(angle), c.Y + radius * std::sin(angle), x, y))
            return false;
        outline.emplace_back(x, y);
        return true;
    };
    for (int i = 0; i <= steps; ++i)
        if (!add(arc->OutsideRadius, arc->StartAngle + sweep * i / steps))
            return;
    for (int i = steps; i >= 0; --i)
        if (!add(arc->InsideRadius, arc->StartAngle + sweep * i / steps))
            return;
    const int count = static_cast<int>(outline.size());
    if (drawState != DRAW_STATE_PREVIEW && FillEnabled(layers))
        apBufferGraph->FillPolygon(paint.fillBrush, outline.data(), count);
    apBufferGraph->DrawPolygon(paint.layerPen, outline.data(), count);
}

}  // namespace Travine
