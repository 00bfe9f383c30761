/*
 * Turns mouse events on a drawing surface into new entities. Shapes with a fixed number of clicks
 * share the event handling of CStepShapeCommand: a left click raises m_iStep, TakePoint stores and
 * checks the point, and after the last one Build makes the entity that is passed to Commit. Mouse
 * moves between clicks go to MovePreview, which draws the unfinished shape and appends its
 * measurements as live text. The polyline and the polygon gather vertices in m_PointArray instead
 * and are finished by a right click, while a point is committed by its single click. A point that
 * fails its check goes through Refuse, and the same point is asked for again.
 */
#include "editor/DrawCommands.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityDrawFactory.h"
#include "entity/EntityLimits.h"
#include "entity/EntityMath.h"

#include <fmt/format.h>

#include <cmath>

namespace Travine {
namespace {

// Used only for the lengths and areas in the live text; no stored entity depends on it.
constexpr double kPi = 3.141592653589793;
// Angles are kept in radians, and this factor is applied only where one is written into the live
// text.
constexpr double kDeg = CCommand::kRadiansToDegrees;

}  // namespace

// ---- point ----

CCreatePoint::CCreatePoint(CLayerTable* layers, CEntityDataMgr* dataMgr) : CCommand(layers, dataMgr)
{
    m_iCommandType = 2;
    m_strPrompt = "[绘制点命令: 请输入点]";
}

std::unique_ptr<CCommand> CCreatePoint::Clone() const
{
    return std::make_unique<CCreatePoint>(m_pLayerTable, m_pEntityDataMgr);
}

bool CCreatePoint::LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D& point,
                               CSelection*, CCoordinateTrans*, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    m_strError.clear();
    // One click is a whole point, so no steps are counted. The new entity is built from X and Y
    // alone; nothing else the cursor point may carry is passed on.
    return Commit(dc, rect, display, std::make_unique<STRUCT_POINT2D>(point.X, point.Y),
                  "CCreatePoint::LButtonDown", "将点加入图块列表时出错!");
}

bool CCreatePoint::RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                               CEntityDisplay* display)
{
    const bool result = CCommand::RButtonDown(dc, rect, key, point, display);
    // When the base returns false, m_strError keeps whatever the base left in it.
    if (result)
        m_strError.clear();
    return result;
}

bool CCreatePoint::MouseMove(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D&, CSelection*,
                             CCoordinateTrans*, CEntityDisplay*)
{
    if (dc == nullptr)
        return false;
    m_strError.clear();
    return true;
}

// ---- two- and three-click shapes ----

bool CStepShapeCommand::LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                                    CSelection*, CCoordinateTrans*, CEntityDisplay* display)
{
    // Tested before the step is raised, so that a call without a surface does not count as a
    // click.
    if (dc == nullptr)
        return false;
    m_strError.clear();
    ++m_iStep;
    // The step is already raised here, so the first click arrives as 1. The shapes store the point
    // before judging it; a refused point is simply overwritten by the next try.
    const std::string refusal = TakePoint(m_iStep, key, point);
    if (!refusal.empty()) {
        // Refuse takes the rejected click back off m_iStep, so the prompt has to be read after it.
        // For a line, the second click raises the step to 2, a zero length is refused, the step
        // returns to 1 and the end point is asked for again.
        const bool result = Refuse(dc, rect, display, LogName(), refusal);
        m_strPrompt = PromptOf(m_iStep);
        return result;
    }
    bool result = true;
    // Earlier clicks only store their point. A rectangle has a StepCount of 2: click one gives
    // step 1 and nothing is built, click two gives step 2 and the result of Build is committed.
    if (m_iStep >= StepCount())
        result = Commit(dc, rect, display, Build(), LogName(), AddFailure());
    // Read last, so that the prompt follows the step as Commit leaves it.
    m_strPrompt = PromptOf(m_iStep);
    return result;
}

bool CStepShapeCommand::RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                                    CEntityDisplay* display)
{
    // If the base declines the right click, prompt and error stay as they are. Otherwise the
    // prompt goes back to the first point, whatever step the shape had reached.
    if (!CCommand::RButtonDown(dc, rect, key, point, display))
        return false;
    m_strPrompt = PromptOf(0);
    m_strError.clear();
    return true;
}

bool CStepShapeCommand::MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                                  CSelection*, CCoordinateTrans*, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    m_strError.clear();
    // Start from the plain prompt on each move, before MovePreview appends its live text.
    m_strPrompt = PromptOf(m_iStep);
    // At step 0 there is no point to anchor a preview to. The overrides of MovePreview rely on
    // this range: they are entered with step 1, or with 2 for the three-click shapes.
    if (m_iStep >= 1 && m_iStep < StepCount())
        MovePreview(dc, rect, display, key, point);
    return true;
}

// Line

CCreateLine::CCreateLine(CLayerTable* layers, CEntityDataMgr* dataMgr) : CStepShapeCommand(layers, dataMgr)
{
    // Only the command code is set; the prompt depends on the step and is filled in from PromptOf
    // by the first mouse event.
    m_iCommandType = 3;
}

std::unique_ptr<CCommand> CCreateLine::Clone() const
{
    // The points are carried over but not the step, prompt or error; for those the copy has what
    // its own constructor gives it.
    auto copy = std::make_unique<CCreateLine>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_StartPoint = m_StartPoint;
    copy->m_EndPoint = m_EndPoint;
    return copy;
}

const char* CCreateLine::PromptOf(int step) const
{
    // Any step other than 1 asks for the start point, which also covers the value 2 reached by the
    // closing click.
    return step == 1 ? "[绘制直线命令: 请输入直线的末端点]" : "[绘制直线命令: 请输入直线的首端点]";
}

std::string CCreateLine::TakePoint(int step, int16_t key, const STRUCT_POINT2D& point)
{
    if (step == 1) {
        // Both ends are set, so no end point of an earlier line survives into this one.
        m_StartPoint = m_EndPoint = point;
        return {};
    }
    // MovePreview applies the same Shift constraint, so the line that is stored matches the one
    // last shown under the cursor.
    m_EndPoint = IsShiftHeld(key) ? ConstrainOrthogonal(m_StartPoint, point) : point;
    // A tolerance instead of a test for zero: ends closer than 1e-6 would give a line with no
    // usable direction.
    if (Distance(m_StartPoint, m_EndPoint) < 1e-6)
        return "直线长度不能为零!重新输入末端点!";
    return {};
}

std::unique_ptr<STRUCT_ENTITY> CCreateLine::Build() const
{
    return std::make_unique<STRUCT_LINE>(m_StartPoint, m_EndPoint, DefaultLineWidth());
}

void CCreateLine::MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                              const STRUCT_POINT2D& point)
{
    // The constrained end stays local; m_EndPoint changes only on a click.
    const STRUCT_POINT2D end = IsShiftHeld(key) ? ConstrainOrthogonal(m_StartPoint, point) : point;
    STRUCT_LINE line(m_StartPoint, end, DefaultLineWidth());
    Preview(dc, rect, display, line);
    const double length = Distance(m_StartPoint, end);
    AppendLive(fmt::format("[L={:.0f}, W={:.0f}, A={:.0f}, Angle={:.0f}]", length, line.LineWidth,
                           length * line.LineWidth, Direction(m_StartPoint, end) * kDeg));
}

// Rectangle

CCreateRectangle::CCreateRectangle(CLayerTable* layers, CEntityDataMgr* dataMgr) : CStepShapeCommand(layers, dataMgr)
{
    m_iCommandType = 4;
}

std::unique_ptr<CCommand> CCreateRectangle::Clone() const
{
    auto copy = std::make_unique<CCreateRectangle>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_FirstPoint = m_FirstPoint;
    copy->m_SecondPoint = m_SecondPoint;
    return copy;
}

const char* CCreateRectangle::PromptOf(int step) const
{
    return step == 1 ? "[绘制矩形命令: 请输入矩形的右下角点]" : "[绘制矩形命令: 请输入矩形的左上角点]";
}

std::string CCreateRectangle::TakePoint(int step, int16_t, const STRUCT_POINT2D& point)
{
    if (step == 1) {
        m_FirstPoint = m_SecondPoint = point;
        return {};
    }
    m_SecondPoint = point;
    // Each side is tested by itself and either corner order is accepted: (0,0) to (200,9) is
    // refused for its height of 9, while a side of exactly 10 passes.
    if (std::fabs(m_FirstPoint.X - m_SecondPoint.X) < 10 || std::fabs(m_FirstPoint.Y - m_SecondPoint.Y) < 10)
        return kSideTooShortMessage;
    return {};
}

std::unique_ptr<STRUCT_ENTITY> CCreateRectangle::Build() const
{
    auto rect = std::make_unique<STRUCT_RECTANGLE>(m_FirstPoint, m_SecondPoint);
    // These flags are set only on the rectangle to be stored; the preview keeps what its
    // constructor gives.
    rect->IsWideLine = true;
    rect->IsFill = true;
    return rect;
}

void CCreateRectangle::MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t,
                                   const STRUCT_POINT2D& point)
{
    STRUCT_RECTANGLE preview(m_FirstPoint, point);
    Preview(dc, rect, display, preview);
    const double w = std::fabs(m_FirstPoint.X - point.X), h = std::fabs(m_FirstPoint.Y - point.Y);
    // L is the perimeter. Corners (0,0) and (200,100) show Center=(100,50), W=200, H=100, L=600
    // and A=20000.
    AppendLive(fmt::format("[Center=({:.0f},{:.0f}), W={:.0f}, H={:.0f}, L={:.0f}, A={:.0f}]",
                           (m_FirstPoint.X + point.X) / 2, (m_FirstPoint.Y + point.Y) / 2, w, h, 2 * (w + h), w * h));
}

// Ellipse

CCreateEllipse::CCreateEllipse(CLayerTable* layers, CEntityDataMgr* dataMgr) : CStepShapeCommand(layers, dataMgr)
{
    m_iCommandType = 7;
}

std::unique_ptr<CCommand> CCreateEllipse::Clone() const
{
    auto copy = std::make_unique<CCreateEllipse>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_CenterPoint = m_CenterPoint;
    copy->m_AxisPoint = m_AxisPoint;
    copy->m_SecondAxisPoint = m_SecondAxisPoint;
    return copy;
}

const char* CCreateEllipse::GetPromptByStep(int step) const
{
    switch (step) {
    case 1: return "[绘制椭圆命令: 请输入椭圆长轴端点]";
    case 2: return "[绘制椭圆命令: 请输入椭圆短轴端点]";
    default: return "[绘制椭圆命令: 请输入椭圆中心点]";
    }
}

STRUCT_ELLIPSE CCreateEllipse::Make(const STRUCT_POINT2D& third) const
{
    // The first radius is the length from centre to axis point. The second is the distance of the
    // third point from that axis, not from the centre: with the axis from (0,0) to (100,0), a
    // click at (30,40) gives 40, not 50. The rotation is the direction of the axis.
    const STRUCT_LINE axis(m_CenterPoint, m_AxisPoint, 1.0);
    return STRUCT_ELLIPSE(m_CenterPoint, Distance(m_CenterPoint, m_AxisPoint), CLineMath::DistanceToPoint(axis, third),
                          Direction(m_CenterPoint, m_AxisPoint));
}

std::string CCreateEllipse::TakePoint(int step, int16_t key, const STRUCT_POINT2D& point)
{
    if (step == 1) {
        m_CenterPoint = point;
        return {};
    }
    if (step == 2) {
        // Shift constrains only the axis point. The third point needs no constraint, because only
        // its distance from the axis counts.
        m_AxisPoint = IsShiftHeld(key) ? ConstrainOrthogonal(m_CenterPoint, point) : point;
        return {};
    }
    m_SecondAxisPoint = point;
    // The check runs on the finished ellipse, so the radii tested are the ones Build will produce.
    // Exactly 10 passes.
    const STRUCT_ELLIPSE e = Make(point);
    if (e.Radius1 < 10 || e.Radius2 < 10)
        return "椭圆的长轴或者短轴小于10nm,请重新输入!";
    return {};
}

std::unique_ptr<STRUCT_ENTITY> CCreateEllipse::Build() const
{
    return std::make_unique<STRUCT_ELLIPSE>(Make(m_SecondAxisPoint));
}

void CCreateEllipse::MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                                 const STRUCT_POINT2D& point)
{
    // One layout serves both steps. As it is a run-time string, fmt cannot check it while
    // compiling: a change here must be matched in both calls below, or fmt::format throws.
    const char* format = "[a={:.0f}, b={:.0f}, Angle={:.0f}, L={:.0f}, A={:.0f}]";
    // With only the centre known, a plain line stands in for the ellipse; the second radius and
    // the area are shown as 0.
    if (m_iStep == 1) {
        const STRUCT_POINT2D end = IsShiftHeld(key) ? ConstrainOrthogonal(m_CenterPoint, point) : point;
        STRUCT_LINE line(m_CenterPoint, end, 1.0);
        Preview(dc, rect, display, line);
        const double d = Distance(m_CenterPoint, end);
        AppendLive(fmt::format(fmt::runtime(format), d, 0.0, Direction(m_CenterPoint, end) * kDeg, 2 * d, 0.0));
        return;
    }
    STRUCT_ELLIPSE e = Make(point);
    Preview(dc, rect, display, e);
    // Nothing makes the first axis the longer one, so the radii are sorted for the perimeter,
    // which is an approximation: radii 100 and 40 give 4*60 + 2*pi*40, about 491. With equal radii
    // it becomes the circumference of a circle.
    const double big = std::max(e.Radius1, e.Radius2), small = std::min(e.Radius1, e.Radius2);
    AppendLive(fmt::format(fmt::runtime(format), e.Radius1, e.Radius2, e.Angle * kDeg,
                           4 * (big - small) + 2 * kPi * small, kPi * e.Radius1 * e.Radius2));
}

// Circle

CCreateCircle::CCreateCircle(CLayerTable* layers, CEntityDataMgr* dataMgr) : CStepShapeCommand(layers, dataMgr)
{
    m_iCommandType = 8;
}

std::unique_ptr<CCommand> CCreateCircle::Clone() const
{
    auto copy = std::make_unique<CCreateCircle>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_CenterPoint = m_CenterPoint;
    copy->m_RimPoint = m_RimPoint;
    return copy;
}

const char* CCreateCircle::PromptOf(int step) const
{
    return step == 1 ? "[绘制圆命令: 请输入圆周上的任意点]" : "[绘制圆命令: 请输入圆的中心点]";
}

std::string CCreateCircle::TakePoint(int step, int16_t, const STRUCT_POINT2D& point)
{
    if (step == 1) {
        m_CenterPoint = point;
        return {};
    }
    m_RimPoint = point;
    // The rim point matters only through its distance from the centre; a radius of exactly 10
    // passes.
    if (Distance(m_CenterPoint, m_RimPoint) < 10)
        return "圆半径小于10nm,请重新输入!";
    return {};
}

std::unique_ptr<STRUCT_ENTITY> CCreateCircle::Build() const
{
    return std::make_unique<STRUCT_CIRCLE>(m_CenterPoint, Distance(m_CenterPoint, m_RimPoint));
}

void CCreateCircle::MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t,
                                const STRUCT_POINT2D& point)
{
    // The radius comes from the same distance as in Build, so the preview shows the circle a click
    // here would make.
    const double r = Distance(m_CenterPoint, point);
    STRUCT_CIRCLE circle(m_CenterPoint, r);
    Preview(dc, rect, display, circle);
    AppendLive(fmt::format("[R={:.0f}, L={:.0f}, A={:.0f}]", r, 2 * kPi * r, kPi * r * r));
}

// Ring

CCreateTorus::CCreateTorus(CLayerTable* layers, CEntityDataMgr* dataMgr) : CStepShapeCommand(layers, dataMgr)
{
    m_iCommandType = 9;
}

std::unique_ptr<CCommand> CCreateTorus::Clone() const
{
    auto copy = std::make_unique<CCreateTorus>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_CenterPoint = m_CenterPoint;
    copy->m_OuterPoint = m_OuterPoint;
    copy->m_InnerPoint = m_InnerPoint;
    return copy;
}

const char* CCreateTorus::GetPromptByStep(int step) const
{
    switch (step) {
    case 1: return "[绘制圆环命令: 请输入圆环外环上一点]";
    case 2: return "[绘制圆环命令: 请输入圆环内环上一点]";
    default: return "[绘制圆环命令: 请输入圆环的中心点]";
    }
}

std::string CCreateTorus::TakePoint(int step, int16_t, const STRUCT_POINT2D& point)
{
    if (step == 1) {
        m_CenterPoint = point;
        return {};
    }
    if (step == 2) {
        m_OuterPoint = point;
        // Tested already at this click, so a radius that is too small is corrected before the
        // third point is asked for.
        if (Distance(m_CenterPoint, m_OuterPoint) < 10)
            return "圆环内外半径不能小于10nm,请重新输入!";
        return {};
    }
    m_InnerPoint = point;
    const double d1 = Distance(m_CenterPoint, m_OuterPoint), d2 = Distance(m_CenterPoint, m_InnerPoint);
    // The two rim clicks may come in either order. Distances of 50 and then 80 are taken as outer
    // 80 and inner 50.
    const double big = d1 >= d2 ? d1 : d2, small = d1 >= d2 ? d2 : d1;
    if (big < 10 || small < 10)
        return "圆环内外半径不能小于10nm,请重新输入!";
    // The ring itself must be at least 10 wide: radii 80 and 71 are refused, 80 and 70 pass.
    if (big - small < 10)
        return "圆环外半径必须大于内半径10nm以上,请重新输入!";
    return {};
}

std::unique_ptr<STRUCT_ENTITY> CCreateTorus::Build() const
{
    const double d1 = Distance(m_CenterPoint, m_OuterPoint), d2 = Distance(m_CenterPoint, m_InnerPoint);
    // Sorted again here, because TakePoint keeps the clicked points and not the radii it worked
    // out.
    return std::make_unique<STRUCT_TORUS>(m_CenterPoint, std::max(d1, d2), std::min(d1, d2));
}

void CCreateTorus::MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t,
                               const STRUCT_POINT2D& point)
{
    const char* format = "[R={:.0f}, r={:.0f}, L={:.0f}, A={:.0f}]";
    // Until the second rim point is known the ring is previewed as a full circle, with the inner
    // radius shown as 0.
    if (m_iStep == 1) {
        const double r = Distance(m_CenterPoint, point);
        STRUCT_CIRCLE circle(m_CenterPoint, r);
        Preview(dc, rect, display, circle);
        AppendLive(fmt::format(fmt::runtime(format), r, 0.0, 2 * kPi * r, kPi * r * r));
        return;
    }
    const double d1 = Distance(m_CenterPoint, m_OuterPoint), d2 = Distance(m_CenterPoint, point);
    // The sorting follows the cursor: once it moves outside the first rim point, that point
    // becomes the inner radius.
    const double big = d1 >= d2 ? d1 : d2, small = d1 >= d2 ? d2 : d1;
    STRUCT_TORUS ring(m_CenterPoint, big, small);
    Preview(dc, rect, display, ring);
    AppendLive(fmt::format(fmt::runtime(format), big, small, 2 * kPi * (big - small), kPi * (big * big - small * small)));
}

// Sector

CCreateArc::CCreateArc(CLayerTable* layers, CEntityDataMgr* dataMgr) : CStepShapeCommand(layers, dataMgr)
{
    m_iCommandType = 10;
}

std::unique_ptr<CCommand> CCreateArc::Clone() const
{
    auto copy = std::make_unique<CCreateArc>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_CenterPoint = m_CenterPoint;
    copy->m_StartPoint = m_StartPoint;
    copy->m_EndPoint = m_EndPoint;
    return copy;
}

const char* CCreateArc::GetPromptByStep(int step) const
{
    switch (step) {
    case 1: return "[绘制扇形命令: 请输入扇形的起点]";
    case 2: return "[绘制扇形命令: 请输入扇形的终点]";
    default: return "[绘制扇形命令: 请输入扇形的中心点]";
    }
}

std::string CCreateArc::TakePoint(int step, int16_t key, const STRUCT_POINT2D& point)
{
    if (step == 1) {
        m_CenterPoint = point;
        return {};
    }
    // Shift constrains both the start and the end point against the centre; the centre itself is
    // taken as clicked.
    const STRUCT_POINT2D p = IsShiftHeld(key) ? ConstrainOrthogonal(m_CenterPoint, point) : point;
    if (step == 2) {
        m_StartPoint = p;
        if (Distance(m_CenterPoint, m_StartPoint) < 10)
            return "扇形半径小于10nm,请重新输入!";
        return {};
    }
    m_EndPoint = p;
    // Only the direction of the end point counts. With the centre at (0,0) and the start at
    // (10,0), an end at (50,0) lies in the same direction and is refused. The comparison is exact,
    // without a tolerance.
    if (Direction(m_CenterPoint, m_StartPoint) == Direction(m_CenterPoint, m_EndPoint))
        return "扇形角度为零,请重新输入!";
    return {};
}

std::unique_ptr<STRUCT_ENTITY> CCreateArc::Build() const
{
    // The start point gives both the radius and the start angle, the end point just the end angle,
    // so the last click need not lie on the rim.
    return std::make_unique<STRUCT_ARC>(m_CenterPoint, Distance(m_CenterPoint, m_StartPoint),
                                        Direction(m_CenterPoint, m_StartPoint), Direction(m_CenterPoint, m_EndPoint));
}

void CCreateArc::MovePreview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, int16_t key,
                             const STRUCT_POINT2D& point)
{
    const char* format = "[R={:.0f}, SA={:.0f}, SweepA={:.0f}, L={:.0f}, A={:.0f}]";
    const STRUCT_POINT2D p = IsShiftHeld(key) ? ConstrainOrthogonal(m_CenterPoint, point) : point;
    // With only the centre known, the radius under the cursor is drawn as a line and the sweep is
    // shown as 0.
    if (m_iStep == 1) {
        STRUCT_LINE line(m_CenterPoint, p, 1.0);
        Preview(dc, rect, display, line);
        const double d = Distance(m_CenterPoint, p);
        AppendLive(fmt::format(fmt::runtime(format), d, Direction(m_CenterPoint, p) * kDeg, 0.0, 2 * d, 0.0));
        return;
    }
    const double r = Distance(m_CenterPoint, m_StartPoint);
    STRUCT_ARC arc(m_CenterPoint, r, Direction(m_CenterPoint, m_StartPoint), Direction(m_CenterPoint, p));
    Preview(dc, rect, display, arc);
    const double sweep = CArcMath::GetSweepAngle(arc);
    // L is the outline, two radii plus the arc, and the sweep must still be in radians here. A
    // radius of 100 and a quarter turn give L = 200 + 157 = 357 and A = 7854.
    AppendLive(fmt::format(fmt::runtime(format), r, arc.StartAngle * kDeg, sweep * kDeg, 2 * r + r * sweep,
                           r * r * sweep / 2));
}

// ---- polyline and polygon ----

CCreatePolygonLine::CCreatePolygonLine(CLayerTable* layers, CEntityDataMgr* dataMgr) : CCommand(layers, dataMgr)
{
    m_iCommandType = 5;
}

std::unique_ptr<CCommand> CCreatePolygonLine::Clone() const
{
    auto copy = std::make_unique<CCreatePolygonLine>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_PointArray = m_PointArray;
    return copy;
}

const char* CCreatePolygonLine::PromptOf(int step) const
{
    return step == 1 ? "[绘制折线命令: 请输入折线的下一点]" : "[绘制折线命令: 请输入折线的起点]";
}

std::unique_ptr<STRUCT_ENTITY> CCreatePolygonLine::Build() const
{
    return std::make_unique<STRUCT_POLYGON_LINE>(m_PointArray, DefaultLineWidth());
}

std::unique_ptr<STRUCT_ENTITY> CCreatePolygonLine::MakePreview(const std::vector<STRUCT_POINT2D>& points) const
{
    // MouseMove casts the result to a polygon region whenever IsRegion() is true, so this choice
    // has to stay in step with that cast.
    if (IsRegion())
        return std::make_unique<STRUCT_POLYGON_REGION>(points);
    return std::make_unique<STRUCT_POLYGON_LINE>(points, 1.0);
}

void CCreatePolygonLine::Reset(DrawSurface* dc, const SurfaceRect&, CEntityDisplay*)
{
    // Without a surface nothing is reset, the gathered vertices included.
    if (dc == nullptr)
        return;
    m_iStep = 0;
    m_strError.clear();
    m_strPrompt.clear();
    m_PointArray.clear();
}

bool CCreatePolygonLine::LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                                     CSelection*, CCoordinateTrans*, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    m_strError.clear();
    const std::string logName = std::string(ClassName()) + "::LButtonDown";
    // The first vertex replaces whatever the array still holds, such as points brought over by
    // Clone. Shift has no effect on it, as there is no previous vertex to constrain against.
    if (m_iStep == 0 || m_PointArray.empty()) {
        m_PointArray.assign(1, point);
        m_iStep = 1;
        m_strPrompt = PromptOf(1);
        return true;
    }
    const STRUCT_POINT2D p = IsShiftHeld(key) ? ConstrainOrthogonal(m_PointArray.back(), point) : point;
    m_strPrompt = PromptOf(1);
    // A refused vertex keeps the shape where it was: the step stays 1.
    if (p.X == m_PointArray.back().X && p.Y == m_PointArray.back().Y) {
        // Raised to 2 because Refuse takes one step back. MouseMove previews only at step 1, so a
        // step left at another value would stop the preview.
        ++m_iStep;
        return Refuse(dc, rect, display, logName.c_str(), "当前点与前一点重合!请重新输入!");
    }
    // Tested before adding: with 99 vertices the next one is accepted, with 100 it is refused. The
    // vertices already taken remain, and a right click can still finish the shape.
    if (m_PointArray.size() >= kMaxVertices) {
        ++m_iStep;
        return Refuse(dc, rect, display, logName.c_str(), "数据点数目超过最大值100!");
    }
    m_PointArray.push_back(p);
    // Without a display the vertex is still taken; only the drawing is skipped.
    if (display != nullptr) {
        Rebuild(dc, rect, display);
        // A temporary entity made from the accepted vertices, without the cursor position; it is
        // freed at the end of this block.
        auto preview = MakePreview(m_PointArray);
        preview->LayerID = 0;
        CEntityDrawFactory::DrawEntity(dc, rect, dc, display->GetCoordinateTrans(), m_pLayerTable, m_pEntityDataMgr,
                                       preview.get(), DRAW_STATE_PREVIEW);
    }
    return true;
}

bool CCreatePolygonLine::RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D&,
                                     CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    m_strError.clear();
    // A right click with no shape begun has nothing to finish and counts as handled.
    if (m_iStep == 0)
        return true;
    bool result = false;
    const std::string logName = std::string(ClassName()) + "::RButtonDown";
    // Build reads m_PointArray, so it has to run before the array is cleared below.
    if (m_PointArray.size() >= MinVertices()) {
        result = Commit(dc, rect, display, Build(), logName.c_str(), AddFailure());
    } else {
        // Too few vertices: nothing is committed, the surface is redrawn from the display buffer,
        // and the reason is both kept in m_strError and logged.
        if (display != nullptr)
            display->DrawDisplayBuffer(dc, rect);
        m_strError = TooFewMessage();
        CKernelLog::GetInstance()->WriteText(LOG_ERROR, logName + " " + m_strError);
    }
    // The vertices are dropped whether or not the shape was stored, so the next left click begins
    // a new one.
    m_PointArray.clear();
    m_iStep = 0;
    m_strPrompt = PromptOf(0);
    return result;
}

bool CCreatePolygonLine::MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                                   CSelection*, CCoordinateTrans*, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    m_strError.clear();
    m_strPrompt = PromptOf(m_iStep);
    if (m_iStep != 1 || m_PointArray.empty())
        return true;
    const STRUCT_POINT2D p = IsShiftHeld(key) ? ConstrainOrthogonal(m_PointArray.back(), point) : point;
    // The cursor position is added to a copy; m_PointArray grows only on a click.
    std::vector<STRUCT_POINT2D> points = m_PointArray;
    points.push_back(p);
    auto preview = MakePreview(points);
    Preview(dc, rect, display, *preview);
    const double length = CPolygonLineMath::GetLength(points);
    // The cast holds because MakePreview returns a STRUCT_POLYGON_REGION exactly when IsRegion()
    // is true.
    const double area = IsRegion() ? CPolygonRegionMath::GetArea(static_cast<STRUCT_POLYGON_REGION&>(*preview)) : length;
    // Vertices includes the cursor position: after three clicks it shows 4.
    AppendLive(fmt::format("[LastAngle={:.0f}, L={:.0f}, A={:.0f}, Vertices={}]",
                           Direction(m_PointArray.back(), p) * kDeg, length, area, points.size()));
    return true;
}

CCreatePolygonRegion::CCreatePolygonRegion(CLayerTable* layers, CEntityDataMgr* dataMgr)
    : CCreatePolygonLine(layers, dataMgr)
{
    // The base constructor has already stored code 5; this replaces it.
    m_iCommandType = 6;
}

std::unique_ptr<CCommand> CCreatePolygonRegion::Clone() const
{
    // Overridden so that the copy is a polygon command; the inherited version would return a
    // polyline.
    auto copy = std::make_unique<CCreatePolygonRegion>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_PointArray = m_PointArray;
    return copy;
}

const char* CCreatePolygonRegion::PromptOf(int step) const
{
    return step == 1 ? "[绘制多边形命令: 请输入多边形的下一顶点]" : "[绘制多边形命令: 请输入多边形的顶点]";
}

std::unique_ptr<STRUCT_ENTITY> CCreatePolygonRegion::Build() const
{
    return std::make_unique<STRUCT_POLYGON_REGION>(m_PointArray);
}

}  // namespace Travine
