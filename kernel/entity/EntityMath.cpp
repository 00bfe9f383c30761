/*
 * Does the plane geometry of the layout's shapes: boxes, window selection, picking,
 * transformation, length, area and outlines. CEntityMath is the entry for a record of unknown
 * kind; it switches on EntityType and casts to the class that does the work, handing references
 * and cells to CInstanceMath and CCellMath together with the data manager. Transforming a shape
 * that is not a plain list of points means mapping a few of its marked points and reading radii
 * and angles back from them. Curved shapes are turned into polygons, which also supply the boxes
 * of sectors and turned ellipses. Angles are in radians, and nothing is kept between calls.
 */
#include "entity/EntityMath.h"

#include "Common/Log/KernelLog.h"
#include "entity/CellInstanceMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Travine {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kHalfPi = std::numbers::pi / 2.0;

// A code made of several bits passes only when the mask holds each of them.
bool PassesFilter(int32_t mask, int32_t code)
{
    return (mask & code) == code;
}

double AngleOf(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to)
{
    return GeomVector2D::FromPoints(from, to).Angle();
}

// Angle 0 lies on the positive X side and angles grow counterclockwise.
STRUCT_POINT2D PointOnCircle(const STRUCT_POINT2D& center, double radius, double angle)
{
    return STRUCT_POINT2D(center.X + radius * std::cos(angle), center.Y + radius * std::sin(angle));
}

// acos with its argument held to [-1, 1]: a sagitta beyond the diameter means the largest step.
double ClampedAcos(double value)
{
    if (value <= -1.0)
        return kPi;
    if (value >= 1.0)
        return 0.0;
    // A NaN passes both tests above and comes out as NaN; QuadrantCount and the ellipse loop catch
    // it with their negated comparisons.
    return std::acos(value);
}

// Number of whole steps in a quarter turn plus one, held to [1, cap]; undefined steps give 1.
int QuadrantCount(double step, int cap)
{
    if (!(step > 0.0) || !std::isfinite(step))
        return 1;
    // Dividing by a negative and truncating toward zero rounds the count down: for a step of 0.4,
    // -1.5708 / 0.4 = -3.93 truncates to -3, and 1 + 3 gives 4.
    const double count = 1.0 - std::trunc(-kHalfPi / step);
    if (!(count >= 1.0))
        return 1;
    // The cap is applied while the count is still a double, because converting a value too large
    // for int is undefined.
    if (count > cap)
        return cap;
    return static_cast<int>(count);
}

bool IsFinitePoint(const STRUCT_POINT2D& point)
{
    return std::isfinite(point.X) && std::isfinite(point.Y);
}

STRUCT_POINT2D Rotated(const STRUCT_POINT2D& point, const STRUCT_POINT2D& center, double angle)
{
    CMatrix3 rotation;
    rotation.Rotation(center, angle);
    // MapPoint returns the moved point, while TransformPoint, used by the TransByMatrix methods,
    // changes its argument in place.
    return rotation.MapPoint(point);
}

}  // namespace

// Points on the edge count as inside, unlike in IsBoxInsideBox. A NaN coordinate is outside.
bool IsPointInBox(const STRUCT_POINT2D& point, const EntityBox& box)
{
    return box.MinX <= point.X && point.X <= box.MaxX && box.MinY <= point.Y && point.Y <= box.MaxY;
}

// Strict on each side: a box that touches the outer edge is not inside. Shapes selected through
// their box must therefore lie clear of the window's edge, whereas points and lines may lie on it.
bool IsBoxInsideBox(const EntityBox& inner, const EntityBox& outer)
{
    return inner.MinX > outer.MinX && inner.MinY > outer.MinY && outer.MaxX > inner.MaxX && outer.MaxY > inner.MaxY;
}

// A negative m shrinks the box and can invert it.
EntityBox GrowBox(const EntityBox& box, double m)
{
    return {box.MinX - m, box.MinY - m, box.MaxX + m, box.MaxY + m};
}

// ---- point ----

EntityBox CPointMath::GetBox(const STRUCT_POINT2D& point)
{
    return {point.X, point.Y, point.X, point.Y};
}

bool CPointMath::IsInBox(const EntityBox& pickBox, const STRUCT_POINT2D& point)
{
    return IsPointInBox(point, pickBox);
}

bool CPointMath::IsTypeInFilter(int32_t mask, const STRUCT_POINT2D&)
{
    return PassesFilter(mask, ENTITY_POINT);
}

bool CPointMath::HitTest(const STRUCT_POINT2D& pick, double, double pixelSize, const STRUCT_POINT2D& point)
{
    // The reach is three pixels on screen but at least 2.5 units, so a point stays pickable when
    // zoomed far in: a pixel of 0.5 gives max(1.5, 2.5) = 2.5, a pixel of 10 gives 30. The
    // aperture is not used.
    return pick.Distance(point) < std::max(3.0 * pixelSize, 2.5);
}

void CPointMath::TransByMatrix(const CMatrix3& matrix, STRUCT_POINT2D& point)
{
    matrix.TransformPoint(point.X, point.Y);
}

// ---- line ----

EntityBox CLineMath::GetBox(const STRUCT_LINE& line)
{
    // Covers the centre line only; ShapeExtent adds half the width where the drawn extent matters.
    return MakeBoxFromTwoPoints(line.StartPoint, line.EndPoint);
}

// Two ends inside are enough, because a box is convex and the segment between them cannot leave
// it. The line's width does not count.
bool CLineMath::IsInBox(const EntityBox& pickBox, const STRUCT_LINE& line)
{
    return IsPointInBox(line.StartPoint, pickBox) && IsPointInBox(line.EndPoint, pickBox);
}

bool CLineMath::IsTypeInFilter(int32_t mask, const STRUCT_LINE&)
{
    return PassesFilter(mask, ENTITY_LINE);
}

bool CLineMath::HitTest(const STRUCT_POINT2D& pick, double, double pixelSize, const STRUCT_LINE& line)
{
    // A wide line is hit anywhere on its drawn width, a thin one within three pixels: width 100 at
    // a pixel of 10 gives max(30, 50) = 50.
    const double t = std::max(3.0 * pixelSize, 0.5 * line.LineWidth);
    // Turns down distant picks before the distance is computed. The box must be grown first, as
    // that of a horizontal or vertical line has no thickness.
    if (!IsPointInBox(pick, GrowBox(GetBox(line), t)))
        return false;
    return DistanceToPoint(line, pick) < std::fabs(t);
}

// Only the ends move. LineWidth keeps its value under any matrix, a scaling included.
void CLineMath::TransByMatrix(const CMatrix3& matrix, STRUCT_LINE& line)
{
    matrix.TransformPoint(line.StartPoint);
    matrix.TransformPoint(line.EndPoint);
}

double CLineMath::DistanceToPoint(const STRUCT_LINE& line, const STRUCT_POINT2D& point)
{
    return PointToLineDistance(line.StartPoint.X, line.StartPoint.Y, line.EndPoint.X, line.EndPoint.Y, point.X,
                               point.Y);
}

// A point lies on the segment when its distances to both ends add up to the segment's length. Off
// the segment the sum is larger, so the tolerance of 1e-6 applies to the detour and not to the
// distance from the line.
bool CLineMath::IsPointOnSegment(const STRUCT_POINT2D& point, const STRUCT_LINE& line)
{
    return std::fabs(point.Distance(line.StartPoint) + point.Distance(line.EndPoint) -
                     line.StartPoint.Distance(line.EndPoint)) < 1e-6;
}

bool CLineMath::IsSegmentIntersect(const STRUCT_LINE& a, const STRUCT_LINE& b)
{
    const STRUCT_POINT2D& p1 = a.StartPoint;
    const STRUCT_POINT2D& p2 = a.EndPoint;
    const STRUCT_POINT2D& q1 = b.StartPoint;
    const STRUCT_POINT2D& q2 = b.EndPoint;
    // Needed for correctness, not just speed: for two separate segments on one line the cross
    // products below are all 0, and only their boxes tell that they do not meet.
    if (std::max(p1.X, p2.X) < std::min(q1.X, q2.X) || std::max(q1.X, q2.X) < std::min(p1.X, p2.X) ||
        std::max(p1.Y, p2.Y) < std::min(q1.Y, q2.Y) || std::max(q1.Y, q2.Y) < std::min(p1.Y, p2.Y))
        return false;
    const GeomVector2D p = GeomVector2D::FromPoints(p1, p2);
    const GeomVector2D q = GeomVector2D::FromPoints(q1, q2);
    // A product of 0 or less means the ends of b lie on different sides of a, or on its line; d2
    // asks the same with the roles exchanged. For (0, 0)-(10, 10) and (0, 10)-(10, 0) both
    // products are 100 * -100, so they cross. Touching counts as crossing.
    const double d1 = GeomVector2D::Cross(p, GeomVector2D::FromPoints(p1, q1)) *
                      GeomVector2D::Cross(p, GeomVector2D::FromPoints(p1, q2));
    const double d2 = GeomVector2D::Cross(q, GeomVector2D::FromPoints(q1, p1)) *
                      GeomVector2D::Cross(q, GeomVector2D::FromPoints(q1, p2));
    return d1 <= 0.0 && d2 <= 0.0;
}

double CLineMath::GetLength(const STRUCT_LINE& line)
{
    return line.StartPoint.Distance(line.EndPoint);
}

double CLineMath::GetArea(const STRUCT_LINE& line)
{
    return GetLength(line) * line.LineWidth;
}

// ---- rectangle ----

void CRectangleMath::GetCornerPoints(const STRUCT_RECTANGLE& rect, std::vector<STRUCT_POINT2D>& points)
{
    const double cx = rect.CenterPoint.X;
    const double cy = rect.CenterPoint.Y;
    const double hw = rect.Width * 0.5;
    const double hh = rect.Height * 0.5;
    // The order matters to TransByMatrix: corners 0 and 1 span the width, 1 and 2 the height, and
    // 0 and 2 are opposite. Before the turn they start at the smallest X and Y and, for positive
    // sizes, run counterclockwise.
    STRUCT_POINT2D corners[4] = {{cx - hw, cy - hh}, {cx + hw, cy - hh}, {cx + hw, cy + hh}, {cx - hw, cy + hh}};
    // A rectangle that is practically upright skips the rotation and keeps corners free of
    // rounding.
    if (std::fabs(rect.Angle) > 1e-6) {
        CMatrix3 rotation;
        rotation.Rotation(rect.CenterPoint, rect.Angle);
        for (auto& corner : corners)
            rotation.TransformPoint(corner);
    }
    // Appends without clearing, so a caller that wants just these four corners must pass an empty
    // vector.
    points.insert(points.end(), std::begin(corners), std::end(corners));
}

EntityBox CRectangleMath::GetBox(const STRUCT_RECTANGLE& rect)
{
    std::vector<STRUCT_POINT2D> corners;
    GetCornerPoints(rect, corners);
    if (corners.empty()) {
        CKernelLog::GetInstance()->Write(LOG_WARN, "CRectangleMath::GetBox PointArray Is Empty!");
        return EntityBox::Empty();
    }
    // The upright box around the turned corners: a rectangle 100 wide and 20 high, turned by 90
    // degrees, gets a box 20 wide and 100 high.
    EntityBox box = EntityBox::Empty();
    for (const auto& corner : corners)
        box.Add(corner.X, corner.Y);
    return box;
}

bool CRectangleMath::IsInBox(const EntityBox& pickBox, const STRUCT_RECTANGLE& rect)
{
    return IsBoxInsideBox(GetBox(rect), pickBox);
}

bool CRectangleMath::IsTypeInFilter(int32_t mask, const STRUCT_RECTANGLE&)
{
    return PassesFilter(mask, ENTITY_RECTANGLE);
}

// The inside counts as a hit as well as the edge. The test uses the upright box grown by the
// aperture.
bool CRectangleMath::HitTest(const STRUCT_POINT2D& pick, double aperture, double, const STRUCT_RECTANGLE& rect)
{
    return IsPointInBox(pick, GrowBox(GetBox(rect), aperture));
}

// Maps the corners and reads the fields back from them, so the image must still be a rectangle, as
// it is after moves, turns, mirrors and even scalings; these fields cannot hold a sheared one. A
// 10 by 4 rectangle at angle 0 turned by 90 degrees keeps 10 and 4 and gets the angle pi / 2.
void CRectangleMath::TransByMatrix(const CMatrix3& matrix, STRUCT_RECTANGLE& rect)
{
    std::vector<STRUCT_POINT2D> corners;
    GetCornerPoints(rect, corners);
    if (corners.size() < 4) {
        CKernelLog::GetInstance()->Write(LOG_WARN, "CRectangleMath::TransByMatrix PointArray Is Empty!");
        return;
    }
    for (auto& corner : corners)
        matrix.TransformPoint(corner);
    rect.Angle = AngleOf(corners[0], corners[1]);
    // The centre is the middle of the diagonal between corners 0 and 2.
    rect.CenterPoint.X = (corners[0].X + corners[2].X) * 0.5;
    rect.CenterPoint.Y = (corners[0].Y + corners[2].Y) * 0.5;
    // Distances cannot be negative, so the sizes come out as magnitudes even when the record held
    // negative ones.
    rect.Width = corners[1].Distance(corners[0]);
    rect.Height = corners[2].Distance(corners[1]);
}

double CRectangleMath::GetLength(const STRUCT_RECTANGLE& rect)
{
    return (rect.Width + rect.Height) * 2.0;
}

double CRectangleMath::GetArea(const STRUCT_RECTANGLE& rect)
{
    return rect.Width * rect.Height;
}

// ---- polyline ----

EntityBox CPolygonLineMath::GetBox(const std::vector<STRUCT_POINT2D>& points)
{
    // Starts from the empty box, so a list without points returns it unchanged; ShapeExtent and
    // IsWithinLayout test for that with IsInverted.
    EntityBox box = EntityBox::Empty();
    for (const auto& point : points)
        box.Add(point.X, point.Y);
    return box;
}

bool CPolygonLineMath::IsInBox(const EntityBox& pickBox, const STRUCT_POLYGON_LINE& polyline)
{
    return IsBoxInsideBox(GetBox(polyline), pickBox);
}

bool CPolygonLineMath::IsTypeInFilter(int32_t mask, const STRUCT_POLYGON_LINE&)
{
    return PassesFilter(mask, ENTITY_POLYGON_LINE);
}

bool CPolygonLineMath::HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize,
                               const STRUCT_POLYGON_LINE& polyline)
{
    // Tests each stretch as a line of the polyline's width, so the pick rules are those of
    // CLineMath. With fewer than two points there is no stretch and nothing is hit.
    for (size_t i = 1; i < polyline.PointArray.size(); ++i) {
        const STRUCT_LINE segment(polyline.PointArray[i - 1], polyline.PointArray[i], polyline.LineWidth);
        if (CLineMath::HitTest(pick, aperture, pixelSize, segment))
            return true;
    }
    return false;
}

// Moves the points only; width and extensions stay as they are, just as a line keeps its width.
void CPolygonLineMath::TransByMatrix(const CMatrix3& matrix, STRUCT_POLYGON_LINE& polyline)
{
    for (auto& point : polyline.PointArray)
        matrix.TransformPoint(point);
}

// Measures the open path: the stretch from the last point back to the first is not included.
double CPolygonLineMath::GetLength(const std::vector<STRUCT_POINT2D>& points)
{
    double length = 0.0;
    for (size_t i = 1; i < points.size(); ++i)
        length += points[i - 1].Distance(points[i]);
    return length;
}

// Length times width, so the overlap at bends is counted twice and the extensions are left out.
double CPolygonLineMath::GetArea(const STRUCT_POLYGON_LINE& polyline)
{
    return GetLength(polyline) * polyline.LineWidth;
}

// ---- polygon ----

bool CPolygonRegionMath::IsInBox(const EntityBox& pickBox, const STRUCT_POLYGON_REGION& polygon)
{
    return IsBoxInsideBox(GetBox(polygon), pickBox);
}

bool CPolygonRegionMath::IsTypeInFilter(int32_t mask, const STRUCT_POLYGON_REGION&)
{
    return PassesFilter(mask, ENTITY_POLYGON_REGION);
}

// Sends a ray from the pick toward negative X and counts the edges it crosses; an odd count means
// inside. For the square from (0, 0) to (10, 10), the pick (5, 5) crosses only the left edge,
// while (15, 5) crosses both upright edges and is outside.
bool CPolygonRegionMath::IsPointInPolygon(const STRUCT_POINT2D& pick, const std::vector<STRUCT_POINT2D>& points)
{
    const size_t n = points.size();
    if (n == 0)
        return false;
    const STRUCT_LINE ray(pick, STRUCT_POINT2D(-1e15, pick.Y), 1.0);
    int crossings = 0;
    for (size_t j = 0; j < n; ++j) {
        const STRUCT_POINT2D& a = points[j];
        // The modulo joins the last point to the first, so the list need not repeat its first
        // point.
        const STRUCT_POINT2D& b = points[(j + 1) % n];
        const STRUCT_LINE edge(a, b, 1.0);
        // Settled before any counting: a pick on the outline is inside, whatever the crossings
        // say.
        if (CLineMath::IsPointOnSegment(pick, edge))
            return true;
        // A horizontal edge runs along the ray and has no single crossing; the edges next to it
        // account for the passage.
        if (std::fabs(a.Y - b.Y) < 1e-5)
            continue;
        // A corner on the ray belongs to two edges and counts only for those of which it is the
        // upper end. Where the outline passes on through the ray that is one crossing; at a peak
        // it is two and at a valley none, which leaves the parity as it was.
        if (CLineMath::IsPointOnSegment(a, ray)) {
            if (a.Y > b.Y)
                ++crossings;
        } else if (CLineMath::IsPointOnSegment(b, ray)) {
            if (b.Y > a.Y)
                ++crossings;
        } else if (CLineMath::IsSegmentIntersect(edge, ray)) {
            ++crossings;
        }
    }
    return (crossings % 2) == 1;
}

bool CPolygonRegionMath::HitTest(const STRUCT_POINT2D& pick, double aperture, double,
                                 const STRUCT_POLYGON_REGION& polygon)
{
    // Spares distant picks the walk over the edges.
    if (!IsPointInBox(pick, GrowBox(GetBox(polygon), aperture)))
        return false;
    return IsPointInPolygon(pick, polygon.PointArray);
}

void CPolygonRegionMath::TransByMatrix(const CMatrix3& matrix, STRUCT_POLYGON_REGION& polygon)
{
    for (auto& point : polygon.PointArray)
        matrix.TransformPoint(point);
}

double CPolygonRegionMath::GetArea(const STRUCT_POLYGON_REGION& polygon)
{
    const auto& p = polygon.PointArray;
    if (p.empty())
        return 0.0;
    // Adds the cross products of the triangles fanned out from the first point, each twice a
    // signed area. The parts of a concave polygon that lie outside cancel through their signs, and
    // the final fabs makes the winding irrelevant. One or two points give 0.
    double sum = 0.0;
    for (size_t i = 1; i + 1 < p.size(); ++i)
        sum += GeomVector2D::Cross(GeomVector2D::FromPoints(p[0], p[i]), GeomVector2D::FromPoints(p[0], p[i + 1]));
    return std::fabs(sum) * 0.5;
}

// ---- ellipse ----

STRUCT_POINT2D CEllipseMath::GetFirstAxisPoint(const STRUCT_ELLIPSE& ellipse)
{
    // The end of the Radius1 axis, which defines the ellipse's own frame for the outline and the
    // hit test.
    return Rotated(STRUCT_POINT2D(ellipse.CenterPoint.X + ellipse.Radius1, ellipse.CenterPoint.Y), ellipse.CenterPoint,
                   ellipse.Angle);
}

// Lies a quarter turn ahead of the first axis point. TransByMatrix measures Radius2 from its
// image.
STRUCT_POINT2D CEllipseMath::GetSecondAxisPoint(const STRUCT_ELLIPSE& ellipse)
{
    return PointOnCircle(ellipse.CenterPoint, ellipse.Radius2, ellipse.Angle + kHalfPi);
}

void CEllipseMath::GetPolygonPoints(const STRUCT_ELLIPSE& ellipse, std::vector<STRUCT_POINT2D>& points)
{
    // Builds one quarter in the ellipse's own axes, mirrors it into the other three and finally
    // moves the points into place. The result has 4n points and does not repeat the first; it is
    // empty when a field is not finite.
    points.clear();
    const double r1 = ellipse.Radius1;
    const double r2 = ellipse.Radius2;
    if (!std::isfinite(r1) || !std::isfinite(r2) || !std::isfinite(ellipse.Angle) ||
        !IsFinitePoint(ellipse.CenterPoint))
        return;
    // The step formulas take the magnitudes; for positive radii this is the plain formula.
    const double a = std::max(std::fabs(r1), std::fabs(r2));
    const double b = std::min(std::fabs(r1), std::fabs(r2));

    int n = 1;
    // The step is the angle whose cosine is 1 - h / a, with h the larger of 20 and a hundredth of
    // the small radius. For a circle of radius 1000 that is acos(0.98) = 0.2003, of which 7.8 fit
    // into a quarter turn, so n is 8. With both radii 0, n stays 1 and the points coincide.
    if (a > 0.0)
        n = QuadrantCount(ClampedAcos(1.0 - std::max(20.0, b / 100.0) / a), kMaxEllipseQuadrantPoints);
    const double a2 = a * a;
    const double a4 = a2 * a2;
    const double b2 = b * b;
    // When the estimate was capped, the per-step formula would stop long before the quarter
    // turn; a fixed step keeps the outline whole.
    const bool capped = n == kMaxEllipseQuadrantPoints;

    std::vector<STRUCT_POINT2D> quarter;
    quarter.reserve(static_cast<size_t>(n) + 1);
    quarter.emplace_back(r1, 0.0);
    if (n > 1) {
        double theta = 0.0;
        // The X of the last point made, from which the next step is derived.
        double g = r1;
        for (int i = 1; i < n; ++i) {
            if (capped) {
                theta = kHalfPi * i / n;
            } else {
                // When Radius1 is the larger radius, rho is the radius of curvature at the last
                // point: b * b / a at the end of the long axis, growing to a * a / b at the end of
                // the short one. Flat stretches thus get longer steps once rho / 100 exceeds 20.
                const double rho = std::pow(a4 - a2 * g * g + b2 * g * g, 1.5) / (a4 * b);
                theta += ClampedAcos(1.0 - std::max(20.0, rho / 100.0) / a);
                // The steps have passed the quarter turn, or theta is NaN. n drops to the number
                // of points really made, and the index arithmetic below depends on that.
                if (!(theta <= kHalfPi)) {
                    n = i;
                    break;
                }
            }
            quarter.emplace_back(r1 * std::cos(theta), r2 * std::sin(theta));
            g = r1 * std::cos(theta);
        }
    }
    quarter.resize(static_cast<size_t>(n));

    // Each quarter is mirrored from the one before it, so the loops must run in this order. With n
    // = 2, point 3 takes point 1 with X negated, point 5 takes point 3 with Y negated, and point 7
    // takes point 5 with X negated. The four axis ends are written directly, and with n = 1 they
    // are the whole outline.
    points.resize(4 * static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        points[k] = quarter[k];
    points[n] = STRUCT_POINT2D(0.0, r2);
    for (int k = n + 1; k <= 2 * n - 1; ++k)
        points[k] = STRUCT_POINT2D(-points[2 * n - k].X, points[2 * n - k].Y);
    points[2 * n] = STRUCT_POINT2D(-r1, 0.0);
    for (int k = 2 * n + 1; k <= 3 * n - 1; ++k)
        points[k] = STRUCT_POINT2D(points[4 * n - k].X, -points[4 * n - k].Y);
    points[3 * n] = STRUCT_POINT2D(0.0, -r2);
    for (int k = 3 * n + 1; k <= 4 * n - 1; ++k)
        points[k] = STRUCT_POINT2D(-points[6 * n - k].X, points[6 * n - k].Y);

    // Up to here the points lie about the origin with Radius1 along X; the frame turns and shifts
    // them to the real ellipse.
    CMatrix3 frame;
    frame.FrameToWorld(ellipse.CenterPoint, GetFirstAxisPoint(ellipse));
    for (auto& point : points)
        frame.TransformPoint(point);
}

EntityBox CEllipseMath::GetBox(const STRUCT_ELLIPSE& ellipse)
{
    const double cx = ellipse.CenterPoint.X;
    const double cy = ellipse.CenterPoint.Y;
    // An upright ellipse has an exact box. A turned one is boxed by its outline polygon, whose
    // corners lie on the curve, so that box can fall slightly short of it.
    if (std::fabs(ellipse.Angle) < 1e-6)
        return {cx - ellipse.Radius1, cy - ellipse.Radius2, cx + ellipse.Radius1, cy + ellipse.Radius2};
    std::vector<STRUCT_POINT2D> outline;
    GetPolygonPoints(ellipse, outline);
    return CPolygonLineMath::GetBox(outline);
}

bool CEllipseMath::IsInBox(const EntityBox& pickBox, const STRUCT_ELLIPSE& ellipse)
{
    return IsBoxInsideBox(GetBox(ellipse), pickBox);
}

bool CEllipseMath::IsTypeInFilter(int32_t mask, const STRUCT_ELLIPSE&)
{
    return PassesFilter(mask, ENTITY_ELLIPSE);
}

bool CEllipseMath::HitTest(const STRUCT_POINT2D& pick, double aperture, double, const STRUCT_ELLIPSE& ellipse)
{
    if (!IsPointInBox(pick, GrowBox(GetBox(ellipse), aperture)))
        return false;
    CMatrix3 toFrame;
    // In the ellipse's own frame the test is the plain equation. With radii 100 and 50, (60, 30)
    // gives 0.36 + 0.36 = 0.72 and is a hit, (60, 45) gives 0.36 + 0.81 = 1.17 and is not.
    toFrame.WorldToFrame(ellipse.CenterPoint, GetFirstAxisPoint(ellipse));
    double u = 0.0;
    double v = 0.0;
    toFrame.MapPoint(pick.X, pick.Y, u, v);
    return u * u / ellipse.Radius1 / ellipse.Radius1 + v * v / ellipse.Radius2 / ellipse.Radius2 <= 1.0;
}

void CEllipseMath::TransByMatrix(const CMatrix3& matrix, STRUCT_ELLIPSE& ellipse)
{
    // The three images are taken before any field is written, since the axis points are computed
    // from those fields. The axes must stay at right angles, as they do under moves, turns,
    // mirrors and even scalings. A mirror needs no special care because an ellipse is symmetric
    // about its axes.
    const STRUCT_POINT2D p1 = matrix.MapPoint(GetFirstAxisPoint(ellipse));
    const STRUCT_POINT2D p2 = matrix.MapPoint(GetSecondAxisPoint(ellipse));
    const STRUCT_POINT2D c = matrix.MapPoint(ellipse.CenterPoint);
    ellipse.Angle = AngleOf(c, p1);
    ellipse.Radius1 = p1.Distance(c);
    ellipse.Radius2 = p2.Distance(c);
    ellipse.CenterPoint.X = c.X;
    ellipse.CenterPoint.Y = c.Y;
}

double CEllipseMath::GetLength(const STRUCT_ELLIPSE& ellipse)
{
    const double a = std::max(ellipse.Radius1, ellipse.Radius2);
    const double b = std::min(ellipse.Radius1, ellipse.Radius2);
    // An approximation: the circumference of the smaller circle plus four times the difference of
    // the radii. Radii 100 and 50 give 200 + 314.16 = 514.16. It is exact for equal radii and, at
    // 4a, for an ellipse flattened to a line.
    return (a - b) * 4.0 + b * 2.0 * kPi;
}

double CEllipseMath::GetArea(const STRUCT_ELLIPSE& ellipse)
{
    return ellipse.Radius1 * kPi * ellipse.Radius2;
}

// ---- circle ----

EntityBox CCircleMath::GetBox(const STRUCT_CIRCLE& circle)
{
    const double cx = circle.CenterPoint.X;
    const double cy = circle.CenterPoint.Y;
    return {cx - circle.Radius, cy - circle.Radius, cx + circle.Radius, cy + circle.Radius};
}

bool CCircleMath::IsInBox(const EntityBox& pickBox, const STRUCT_CIRCLE& circle)
{
    return IsBoxInsideBox(GetBox(circle), pickBox);
}

bool CCircleMath::IsTypeInFilter(int32_t mask, const STRUCT_CIRCLE&)
{
    return PassesFilter(mask, ENTITY_CIRCLE);
}

bool CCircleMath::HitTest(const STRUCT_POINT2D& pick, double aperture, double, const STRUCT_CIRCLE& circle)
{
    if (!IsPointInBox(pick, GrowBox(GetBox(circle), aperture)))
        return false;
    // The aperture widens the rim: with radius 100 and aperture 5, a pick 104 from the centre hits
    // and one at 105 does not.
    return pick.Distance(circle.CenterPoint) < aperture + circle.Radius;
}

void CCircleMath::TransByMatrix(const CMatrix3& matrix, STRUCT_CIRCLE& circle)
{
    // The image of one rim point gives the new radius, which is right only when the matrix scales
    // both axes alike. As a distance, the new radius cannot be negative.
    const STRUCT_POINT2D p =
        matrix.MapPoint(STRUCT_POINT2D(circle.CenterPoint.X + circle.Radius, circle.CenterPoint.Y));
    const STRUCT_POINT2D c = matrix.MapPoint(circle.CenterPoint);
    circle.Radius = p.Distance(c);
    circle.CenterPoint.X = c.X;
    circle.CenterPoint.Y = c.Y;
}

double CCircleMath::GetLength(const STRUCT_CIRCLE& circle)
{
    return circle.Radius * 2.0 * kPi;
}

double CCircleMath::GetArea(const STRUCT_CIRCLE& circle)
{
    return circle.Radius * kPi * circle.Radius;
}

// ---- ring ----

EntityBox CTorusMath::GetBox(const STRUCT_TORUS& torus)
{
    // Taking the larger radius keeps the box right even when inner and outer are exchanged.
    const double r = std::max(torus.InsideRadius, torus.OutsideRadius);
    const double cx = torus.CenterPoint.X;
    const double cy = torus.CenterPoint.Y;
    return {cx - r, cy - r, cx + r, cy + r};
}

bool CTorusMath::IsInBox(const EntityBox& pickBox, const STRUCT_TORUS& torus)
{
    return IsBoxInsideBox(GetBox(torus), pickBox);
}

bool CTorusMath::IsTypeInFilter(int32_t mask, const STRUCT_TORUS&)
{
    return PassesFilter(mask, ENTITY_TORUS);
}

bool CTorusMath::HitTest(const STRUCT_POINT2D& pick, double aperture, double, const STRUCT_TORUS& torus)
{
    // The aperture widens the band on both sides: radii 40 and 60 with aperture 5 accept distances
    // between 35 and 65. The hole itself is not a hit, except where the aperture reaches into it.
    const double d = pick.Distance(torus.CenterPoint);
    const double small = std::min(torus.InsideRadius, torus.OutsideRadius);
    const double large = std::max(torus.InsideRadius, torus.OutsideRadius);
    return small - aperture < d && d < large + aperture;
}

void CTorusMath::TransByMatrix(const CMatrix3& matrix, STRUCT_TORUS& torus)
{
    // A reference to the field, not a copy, so the three points must be mapped before CenterPoint
    // is overwritten.
    const STRUCT_POINT2D& c0 = torus.CenterPoint;
    const STRUCT_POINT2D pi = matrix.MapPoint(STRUCT_POINT2D(c0.X + torus.InsideRadius, c0.Y));
    const STRUCT_POINT2D po = matrix.MapPoint(STRUCT_POINT2D(c0.X + torus.OutsideRadius, c0.Y));
    const STRUCT_POINT2D c = matrix.MapPoint(c0);
    torus.InsideRadius = pi.Distance(c);
    torus.OutsideRadius = po.Distance(c);
    torus.CenterPoint.X = c.X;
    torus.CenterPoint.Y = c.Y;
}

void CTorusMath::GetCirclePoints(double cx, double cy, double r, std::vector<STRUCT_POINT2D>& q)
{
    q.clear();
    // A radius of 10 or less keeps one step per quarter, four points in all; below it the root
    // further down would be taken of a negative number, as h is at least 20.
    int f = 1;
    if (std::isfinite(r) && r > 10.0) {
        // For a chord that stands off its arc by h, the half chord is sqrt((2r - h) * h), and the
        // arcsine turns it into the step angle. Radius 1000 gives h = 20, a step of 0.2003 and f =
        // 8, so 32 points. Above 2000, h grows with the radius and f settles at 12.
        const double h = std::max(20.0, r / 100.0);
        f = QuadrantCount(std::asin(std::sqrt((2.0 * r - h) * h) / r), kMaxRingQuadrantPoints);
    }
    const STRUCT_POINT2D center(cx, cy);
    q.resize(4 * static_cast<size_t>(f));
    q[0] = STRUCT_POINT2D(cx + r, cy);
    // The quarter is divided evenly into f steps, none longer than the angle found above unless
    // the cap cut f down.
    const double step = kHalfPi / f;
    CMatrix3 rotation;
    rotation.Rotation(center, step);
    // Each point is turned from the one before it, so rounding adds up over one quarter at most;
    // the axis points are set directly and the other quarters are mirrored.
    for (int k = 1; k <= f - 1; ++k)
        q[k] = rotation.MapPoint(q[k - 1]);
    q[f] = STRUCT_POINT2D(cx, cy + r);
    // The same mirroring order as for the ellipse, here about the centre: 2 * cx - X reflects a
    // point left to right. Each loop reads the quarter written before it.
    for (int k = f + 1; k <= 2 * f - 1; ++k)
        q[k] = STRUCT_POINT2D(2.0 * cx - q[2 * f - k].X, q[2 * f - k].Y);
    q[2 * f] = STRUCT_POINT2D(cx - r, cy);
    for (int k = 2 * f + 1; k <= 3 * f - 1; ++k)
        q[k] = STRUCT_POINT2D(q[4 * f - k].X, 2.0 * cy - q[4 * f - k].Y);
    q[3 * f] = STRUCT_POINT2D(cx, cy - r);
    for (int k = 3 * f + 1; k <= 4 * f - 1; ++k)
        q[k] = STRUCT_POINT2D(2.0 * cx - q[6 * f - k].X, q[6 * f - k].Y);
}

// Writes the ring as one closed outline: from the outer circle's first point across to the inner
// circle, once around it, back across and once around the outer circle. The crossing is walked in
// both directions and so encloses no area.
void CTorusMath::GetPolygonPoints(const STRUCT_TORUS& torus, std::vector<STRUCT_POINT2D>& points)
{
    points.clear();
    std::vector<STRUCT_POINT2D> inner;
    std::vector<STRUCT_POINT2D> outer;
    const double cx = torus.CenterPoint.X;
    const double cy = torus.CenterPoint.Y;
    GetCirclePoints(cx, cy, torus.InsideRadius, inner);
    GetCirclePoints(cx, cy, torus.OutsideRadius, outer);
    const size_t ni = inner.size();
    const size_t no = outer.size();

    // Exactly the number written: each circle without its first point makes ni + no - 2, and the
    // repeated first points at the crossings and the close make 8.
    points.reserve(ni + no + 6);
    points.push_back(outer[0]);
    points.push_back(inner[0]);
    points.push_back(inner[0]);
    // The inner circle runs clockwise. A degenerate circle (all its points on one height) has
    // all points equal and is written in list order.
    if (inner[1].Y > inner[0].Y) {
        // Stopping at 1 keeps the unsigned index from wrapping below 0; point 0 is written on its
        // own before and after the loop.
        for (size_t k = ni - 1; k >= 1; --k)
            points.push_back(inner[k]);
    } else {
        for (size_t k = 1; k < ni; ++k)
            points.push_back(inner[k]);
    }
    points.push_back(inner[0]);
    points.push_back(inner[0]);
    points.push_back(outer[0]);
    points.push_back(outer[0]);
    // With a positive outer radius the second point lies higher, so the list is copied in order
    // and runs counterclockwise, against the inner circle.
    if (outer[1].Y < outer[0].Y) {
        for (size_t k = no - 1; k >= 1; --k)
            points.push_back(outer[k]);
    } else {
        for (size_t k = 1; k < no; ++k)
            points.push_back(outer[k]);
    }
    points.push_back(outer[0]);
}

double CTorusMath::GetLength(const STRUCT_TORUS& torus)
{
    return std::fabs((torus.OutsideRadius - torus.InsideRadius) * 2.0 * kPi);
}

double CTorusMath::GetArea(const STRUCT_TORUS& torus)
{
    // The fabs makes exchanged radii give the same area: 60 and 40 give (3600 - 1600) * pi =
    // 6283.2 either way.
    return std::fabs((torus.OutsideRadius * torus.OutsideRadius - torus.InsideRadius * torus.InsideRadius) * kPi);
}

// ---- sector ----

STRUCT_POINT2D CArcMath::GetStartPoint(const STRUCT_ARC& arc)
{
    return PointOnCircle(arc.CenterPoint, arc.Radius, arc.StartAngle);
}

STRUCT_POINT2D CArcMath::GetEndPoint(const STRUCT_ARC& arc)
{
    return PointOnCircle(arc.CenterPoint, arc.Radius, arc.EndAngle);
}

double CArcMath::GetSweepAngle(const STRUCT_ARC& arc)
{
    // A sector runs counterclockwise from start to end; an end not above the start lies in the
    // next turn. From 3 pi / 2 to pi / 2 the sweep is pi, and equal angles mean a full circle.
    const double end = arc.EndAngle > arc.StartAngle ? arc.EndAngle : arc.EndAngle + 2.0 * kPi;
    return end - arc.StartAngle;
}

bool CArcMath::IsAngleInSweep(const STRUCT_POINT2D& point, const STRUCT_ARC& arc)
{
    const double a = AngleOf(arc.CenterPoint, point);
    if (arc.EndAngle > arc.StartAngle)
        return arc.StartAngle <= a && a <= arc.EndAngle;
    // The sweep passes through angle 0 and is tested as two pieces. From 3 pi / 2 to pi / 2, the
    // angle pi / 4 falls in the first, 7 pi / 4 in the second, and pi in neither. The stored
    // angles and the measured one must all lie between 0 and 2 pi for this to work.
    return (0.0 <= a && a <= arc.EndAngle) || (arc.StartAngle <= a && a <= 2.0 * kPi);
}

void CArcMath::GetPolygonPoints(const STRUCT_ARC& arc, std::vector<STRUCT_POINT2D>& points)
{
    points.clear();
    const double r = arc.Radius;
    const double s = GetSweepAngle(arc);
    const double h = std::max(20.0, r / 100.0);
    // The same chord rule as in CTorusMath::GetCirclePoints. Below a radius of 10 this becomes NaN
    // and at exactly 10 it is 0; the range test on g catches both.
    const double alpha = std::asin(std::sqrt((2.0 * r - h) * h) / r);
    // A quarter sweep at radius 1000 gives 1.5708 / 0.2003 = 7.8, so 8 steps and 10 points with
    // the centre.
    const double g = std::trunc(s / alpha) + 1.0;
    const STRUCT_POINT2D start = GetStartPoint(arc);
    const STRUCT_POINT2D end = GetEndPoint(arc);
    const STRUCT_POINT2D center(arc.CenterPoint.X, arc.CenterPoint.Y);
    // Written so that a NaN also lands here. Small sectors, and those that would need more than
    // 3000 steps, are drawn as the triangle of start, end and centre.
    if (!(g >= 2.0 && g <= 3000.0)) {
        points = {start, end, center};
        return;
    }
    const int steps = static_cast<int>(g);
    points.reserve(static_cast<size_t>(steps) + 2);
    points.push_back(start);
    CMatrix3 rotation;
    rotation.Rotation(center, s / steps);
    for (int k = 1; k <= steps - 1; ++k)
        points.push_back(rotation.MapPoint(points.back()));
    // The end is computed from its own angle, so the rounding of the repeated turns does not reach
    // it. The centre comes last and closes the sector like a slice of pie.
    points.push_back(end);
    points.push_back(center);
}

EntityBox CArcMath::GetBox(const STRUCT_ARC& arc)
{
    // Boxing the outline takes in the centre as well as the curve; as its corners lie on the arc,
    // the box can fall slightly short of it.
    std::vector<STRUCT_POINT2D> outline;
    GetPolygonPoints(arc, outline);
    return CPolygonLineMath::GetBox(outline);
}

bool CArcMath::IsInBox(const EntityBox& pickBox, const STRUCT_ARC& arc)
{
    return IsBoxInsideBox(GetBox(arc), pickBox);
}

bool CArcMath::IsTypeInFilter(int32_t mask, const STRUCT_ARC&)
{
    return PassesFilter(mask, ENTITY_ARC);
}

bool CArcMath::HitTest(const STRUCT_POINT2D& pick, double aperture, double, const STRUCT_ARC& arc)
{
    // Covers the whole slice from the centre outward. The aperture lengthens the radius but does
    // not widen the sweep.
    return IsAngleInSweep(pick, arc) && pick.Distance(arc.CenterPoint) < aperture + arc.Radius;
}

void CArcMath::TransByMatrix(const CMatrix3& matrix, STRUCT_ARC& arc)
{
    // All three images are needed before any field changes, because start and end are derived from
    // the centre, radius and angles.
    const STRUCT_POINT2D c = matrix.MapPoint(arc.CenterPoint);
    const STRUCT_POINT2D s = matrix.MapPoint(GetStartPoint(arc));
    const STRUCT_POINT2D e = matrix.MapPoint(GetEndPoint(arc));
    arc.Radius = s.Distance(c);
    // A negative determinant means the matrix mirrors, which reverses the direction of the sweep.
    // Start and end are exchanged to keep it counterclockwise: the sector 0 to pi / 2 mirrored
    // left to right becomes pi / 2 to pi, not pi to pi / 2, which would cover the other three
    // quarters.
    if (matrix.Determinant() < 0.0) {
        arc.StartAngle = AngleOf(c, e);
        arc.EndAngle = AngleOf(c, s);
    } else {
        arc.StartAngle = AngleOf(c, s);
        arc.EndAngle = AngleOf(c, e);
    }
    arc.CenterPoint.X = c.X;
    arc.CenterPoint.Y = c.Y;
}

// A reflection always reverses the sweep, so the ends are exchanged without asking for the
// determinant. The radius is left alone, which spares it the rounding of being measured again.
void CArcMath::Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_ARC& arc)
{
    CMatrix3 reflection;
    reflection.Reflection(p1, p2);
    const STRUCT_POINT2D c = reflection.MapPoint(arc.CenterPoint);
    const STRUCT_POINT2D s = reflection.MapPoint(GetStartPoint(arc));
    const STRUCT_POINT2D e = reflection.MapPoint(GetEndPoint(arc));
    arc.StartAngle = AngleOf(c, e);
    arc.EndAngle = AngleOf(c, s);
    arc.CenterPoint.X = c.X;
    arc.CenterPoint.Y = c.Y;
}

double CArcMath::GetLength(const STRUCT_ARC& arc)
{
    // The outline of the slice: two straight sides and the arc. A radius of 100 over a quarter
    // turn gives 200 + 157.08 = 357.08.
    return arc.Radius * 2.0 + arc.Radius * GetSweepAngle(arc);
}

double CArcMath::GetArea(const STRUCT_ARC& arc)
{
    return arc.Radius * 0.5 * arc.Radius * GetSweepAngle(arc);
}

// ---- ring sector ----

namespace {
// Lets a ring sector use the sector's angle test. The radius passed has no influence on that test,
// which looks only at the centre and the two angles.
STRUCT_ARC SweepOf(const STRUCT_TORUS_ARC& arc, double radius)
{
    return STRUCT_ARC(arc.CenterPoint, radius, arc.StartAngle, arc.EndAngle);
}
}  // namespace

STRUCT_POINT2D CTorusArcMath::GetInnerStartPoint(const STRUCT_TORUS_ARC& arc)
{
    return PointOnCircle(arc.CenterPoint, arc.InsideRadius, arc.StartAngle);
}

STRUCT_POINT2D CTorusArcMath::GetInnerEndPoint(const STRUCT_TORUS_ARC& arc)
{
    return PointOnCircle(arc.CenterPoint, arc.InsideRadius, arc.EndAngle);
}

EntityBox CTorusArcMath::GetBox(const STRUCT_TORUS_ARC& arc)
{
    // The box of the full circle, whatever the sweep. IsInBox uses it too, so the window must
    // enclose that whole circle.
    const double r = std::max(arc.InsideRadius, arc.OutsideRadius);
    const double cx = arc.CenterPoint.X;
    const double cy = arc.CenterPoint.Y;
    return {cx - r, cy - r, cx + r, cy + r};
}

bool CTorusArcMath::IsInBox(const EntityBox& pickBox, const STRUCT_TORUS_ARC& arc)
{
    return IsBoxInsideBox(GetBox(arc), pickBox);
}

bool CTorusArcMath::IsTypeInFilter(int32_t mask, const STRUCT_TORUS_ARC&)
{
    return PassesFilter(mask, ENTITY_TORUS_ARC);
}

bool CTorusArcMath::HitTest(const STRUCT_POINT2D& pick, double aperture, double, const STRUCT_TORUS_ARC& arc)
{
    const double d = pick.Distance(arc.CenterPoint);
    const double small = std::min(arc.InsideRadius, arc.OutsideRadius);
    const double large = std::max(arc.InsideRadius, arc.OutsideRadius);
    // Distance and direction must both fit: the aperture widens the band inward and outward but
    // leaves the two straight ends where they are.
    return small - aperture < d && d < large + aperture && CArcMath::IsAngleInSweep(pick, SweepOf(arc, large));
}

// Works like CArcMath::TransByMatrix: the points are mapped before any field is written, and a
// mirroring matrix exchanges the ends. The new angles are read from the inner circle's points, the
// outer circle supplies only its radius.
void TransTorusArcByMatrix(const CMatrix3& matrix, STRUCT_TORUS_ARC& arc)
{
    const STRUCT_POINT2D pis = matrix.MapPoint(PointOnCircle(arc.CenterPoint, arc.InsideRadius, arc.StartAngle));
    const STRUCT_POINT2D pie = matrix.MapPoint(PointOnCircle(arc.CenterPoint, arc.InsideRadius, arc.EndAngle));
    const STRUCT_POINT2D pos = matrix.MapPoint(PointOnCircle(arc.CenterPoint, arc.OutsideRadius, arc.StartAngle));
    const STRUCT_POINT2D c = matrix.MapPoint(arc.CenterPoint);
    arc.InsideRadius = pis.Distance(c);
    arc.OutsideRadius = pos.Distance(c);
    if (matrix.Determinant() < 0.0) {
        arc.StartAngle = AngleOf(c, pie);
        arc.EndAngle = AngleOf(c, pis);
    } else {
        arc.StartAngle = AngleOf(c, pis);
        arc.EndAngle = AngleOf(c, pie);
    }
    arc.CenterPoint.X = c.X;
    arc.CenterPoint.Y = c.Y;
}

void CTorusArcMath::TransByMatrix(const CMatrix3& matrix, STRUCT_TORUS_ARC& arc)
{
    TransTorusArcByMatrix(matrix, arc);
}

// Exchanges the ends as CArcMath::Mirror does and leaves both radii as they were, since a
// reflection does not change lengths.
void CTorusArcMath::Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_TORUS_ARC& arc)
{
    CMatrix3 reflection;
    reflection.Reflection(p1, p2);
    const STRUCT_POINT2D c = reflection.MapPoint(arc.CenterPoint);
    const STRUCT_POINT2D ps = reflection.MapPoint(GetInnerStartPoint(arc));
    const STRUCT_POINT2D pe = reflection.MapPoint(GetInnerEndPoint(arc));
    arc.StartAngle = AngleOf(c, pe);
    arc.EndAngle = AngleOf(c, ps);
    arc.CenterPoint.X = c.X;
    arc.CenterPoint.Y = c.Y;
}

// ---- dispatchers ----

EntityBox CEntityMath::GetBox(CEntityDataMgr* dataMgr, const STRUCT_ENTITY* entity)
{
    // Null and unknown kinds give the zero box, not the inverted empty one, so IsInverted is no
    // way to recognise them. The casts in this and the following dispatchers trust EntityType to
    // name the record's real class.
    if (!entity)
        return EntityBox::Zero();
    switch (entity->EntityType) {
    case ENTITY_POINT: return CPointMath::GetBox(static_cast<const STRUCT_POINT2D&>(*entity));
    case ENTITY_LINE: return CLineMath::GetBox(static_cast<const STRUCT_LINE&>(*entity));
    case ENTITY_RECTANGLE: return CRectangleMath::GetBox(static_cast<const STRUCT_RECTANGLE&>(*entity));
    case ENTITY_POLYGON_LINE: return CPolygonLineMath::GetBox(static_cast<const STRUCT_POLYGON_LINE&>(*entity));
    case ENTITY_POLYGON_REGION:
        return CPolygonRegionMath::GetBox(static_cast<const STRUCT_POLYGON_REGION&>(*entity));
    case ENTITY_ELLIPSE: return CEllipseMath::GetBox(static_cast<const STRUCT_ELLIPSE&>(*entity));
    case ENTITY_CIRCLE: return CCircleMath::GetBox(static_cast<const STRUCT_CIRCLE&>(*entity));
    case ENTITY_TORUS: return CTorusMath::GetBox(static_cast<const STRUCT_TORUS&>(*entity));
    case ENTITY_ARC: return CArcMath::GetBox(static_cast<const STRUCT_ARC&>(*entity));
    case ENTITY_TORUS_ARC: return CTorusArcMath::GetBox(static_cast<const STRUCT_TORUS_ARC&>(*entity));
    case ENTITY_INSTANCE: {
        // The box refreshes the reference's cached element box; it is the one field a box
        // computation writes.
        auto& instance = const_cast<STRUCT_INSTANCE&>(static_cast<const STRUCT_INSTANCE&>(*entity));
        // Because of that write, taking the box of a reference is not a pure read, although the
        // entity is passed as const; two threads must not do it for the same record at once.
        return CInstanceMath::GetBox(dataMgr, instance);
    }
    case ENTITY_CELL: return CCellMath::GetBox(dataMgr, static_cast<const STRUCT_CELL&>(*entity));
    default: return EntityBox::Zero();
    }
}

bool CEntityMath::IsInBox(CEntityDataMgr* dataMgr, const EntityBox& pickBox, const STRUCT_ENTITY* entity)
{
    // Null and unknown kinds are never selected by a window. The rules differ by kind: points and
    // lines may touch its edge, shapes compared by their box may not.
    if (!entity)
        return false;
    switch (entity->EntityType) {
    case ENTITY_POINT: return CPointMath::IsInBox(pickBox, static_cast<const STRUCT_POINT2D&>(*entity));
    case ENTITY_LINE: return CLineMath::IsInBox(pickBox, static_cast<const STRUCT_LINE&>(*entity));
    case ENTITY_RECTANGLE: return CRectangleMath::IsInBox(pickBox, static_cast<const STRUCT_RECTANGLE&>(*entity));
    case ENTITY_POLYGON_LINE:
        return CPolygonLineMath::IsInBox(pickBox, static_cast<const STRUCT_POLYGON_LINE&>(*entity));
    case ENTITY_POLYGON_REGION:
        return CPolygonRegionMath::IsInBox(pickBox, static_cast<const STRUCT_POLYGON_REGION&>(*entity));
    case ENTITY_ELLIPSE: return CEllipseMath::IsInBox(pickBox, static_cast<const STRUCT_ELLIPSE&>(*entity));
    case ENTITY_CIRCLE: return CCircleMath::IsInBox(pickBox, static_cast<const STRUCT_CIRCLE&>(*entity));
    case ENTITY_TORUS: return CTorusMath::IsInBox(pickBox, static_cast<const STRUCT_TORUS&>(*entity));
    case ENTITY_ARC: return CArcMath::IsInBox(pickBox, static_cast<const STRUCT_ARC&>(*entity));
    case ENTITY_TORUS_ARC: return CTorusArcMath::IsInBox(pickBox, static_cast<const STRUCT_TORUS_ARC&>(*entity));
    case ENTITY_INSTANCE:
        return CInstanceMath::IsInBox(
            dataMgr, pickBox, const_cast<STRUCT_INSTANCE&>(static_cast<const STRUCT_INSTANCE&>(*entity)));
    case ENTITY_CELL: return CCellMath::IsInBox(dataMgr, pickBox, static_cast<const STRUCT_CELL&>(*entity));
    default: return false;
    }
}

bool CEntityMath::IsTypeInFilter(int32_t mask, const STRUCT_ENTITY* entity)
{
    if (!entity)
        return false;
    switch (entity->EntityType) {
    // References pass whatever the mask says, so a filter on shape kinds does not hide them.
    case ENTITY_INSTANCE: return true;
    case ENTITY_POINT:
    case ENTITY_LINE:
    case ENTITY_RECTANGLE:
    case ENTITY_POLYGON_LINE:
    case ENTITY_POLYGON_REGION:
    case ENTITY_ELLIPSE:
    case ENTITY_CIRCLE:
    case ENTITY_TORUS:
    case ENTITY_ARC:
    case ENTITY_TORUS_ARC:
    case ENTITY_CELL: return PassesFilter(mask, entity->EntityType);
    default: return false;
    }
}

bool CEntityMath::HitTest(CEntityDataMgr* dataMgr, const STRUCT_POINT2D& pick, double aperture, double pixelSize,
                          const STRUCT_ENTITY* entity)
{
    // Both tolerances are handed on and each kind uses what suits it: points and lines work from
    // the pixel size, areas from the aperture. References receive the aperture only.
    if (!entity)
        return false;
    switch (entity->EntityType) {
    case ENTITY_POINT:
        return CPointMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_POINT2D&>(*entity));
    case ENTITY_LINE: return CLineMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_LINE&>(*entity));
    case ENTITY_RECTANGLE:
        return CRectangleMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_RECTANGLE&>(*entity));
    case ENTITY_POLYGON_LINE:
        return CPolygonLineMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_POLYGON_LINE&>(*entity));
    case ENTITY_POLYGON_REGION:
        return CPolygonRegionMath::HitTest(pick, aperture, pixelSize,
                                           static_cast<const STRUCT_POLYGON_REGION&>(*entity));
    case ENTITY_ELLIPSE:
        return CEllipseMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_ELLIPSE&>(*entity));
    case ENTITY_CIRCLE:
        return CCircleMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_CIRCLE&>(*entity));
    case ENTITY_TORUS: return CTorusMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_TORUS&>(*entity));
    case ENTITY_ARC: return CArcMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_ARC&>(*entity));
    case ENTITY_TORUS_ARC:
        return CTorusArcMath::HitTest(pick, aperture, pixelSize, static_cast<const STRUCT_TORUS_ARC&>(*entity));
    case ENTITY_INSTANCE:
        return CInstanceMath::HitTest(dataMgr, pick, aperture,
                                      const_cast<STRUCT_INSTANCE&>(static_cast<const STRUCT_INSTANCE&>(*entity)));
    case ENTITY_CELL:
        return CCellMath::HitTest(dataMgr, pick, aperture, pixelSize, static_cast<const STRUCT_CELL&>(*entity));
    default: return false;
    }
}

void CEntityMath::TransByMatrix(const CMatrix3& matrix, STRUCT_ENTITY* entity)
{
    // Null and unknown kinds are left unchanged without any report, so a caller cannot tell from
    // here that nothing happened.
    if (!entity)
        return;
    switch (entity->EntityType) {
    case ENTITY_POINT: CPointMath::TransByMatrix(matrix, static_cast<STRUCT_POINT2D&>(*entity)); break;
    case ENTITY_LINE: CLineMath::TransByMatrix(matrix, static_cast<STRUCT_LINE&>(*entity)); break;
    case ENTITY_RECTANGLE: CRectangleMath::TransByMatrix(matrix, static_cast<STRUCT_RECTANGLE&>(*entity)); break;
    case ENTITY_POLYGON_LINE:
        CPolygonLineMath::TransByMatrix(matrix, static_cast<STRUCT_POLYGON_LINE&>(*entity));
        break;
    case ENTITY_POLYGON_REGION:
        CPolygonRegionMath::TransByMatrix(matrix, static_cast<STRUCT_POLYGON_REGION&>(*entity));
        break;
    case ENTITY_ELLIPSE: CEllipseMath::TransByMatrix(matrix, static_cast<STRUCT_ELLIPSE&>(*entity)); break;
    case ENTITY_CIRCLE: CCircleMath::TransByMatrix(matrix, static_cast<STRUCT_CIRCLE&>(*entity)); break;
    case ENTITY_TORUS: CTorusMath::TransByMatrix(matrix, static_cast<STRUCT_TORUS&>(*entity)); break;
    case ENTITY_ARC: CArcMath::TransByMatrix(matrix, static_cast<STRUCT_ARC&>(*entity)); break;
    case ENTITY_TORUS_ARC: CTorusArcMath::TransByMatrix(matrix, static_cast<STRUCT_TORUS_ARC&>(*entity)); break;
    case ENTITY_INSTANCE: CInstanceMath::TransByMatrix(matrix, static_cast<STRUCT_INSTANCE&>(*entity)); break;
    case ENTITY_CELL: CCellMath::TransByMatrix(matrix, static_cast<STRUCT_CELL&>(*entity)); break;
    default: break;
    }
}

void CEntityMath::Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_ENTITY* entity)
{
    if (!entity)
        return;
    // These four kinds have a Mirror of their own. The remaining shapes are lists of points or
    // symmetric figures, for which mapping with a reflection matrix is enough.
    switch (entity->EntityType) {
    case ENTITY_ARC: CArcMath::Mirror(p1, p2, static_cast<STRUCT_ARC&>(*entity)); return;
    case ENTITY_TORUS_ARC: CTorusArcMath::Mirror(p1, p2, static_cast<STRUCT_TORUS_ARC&>(*entity)); return;
    case ENTITY_INSTANCE: CInstanceMath::Mirror(p1, p2, static_cast<STRUCT_INSTANCE&>(*entity)); return;
    case ENTITY_CELL: CCellMath::Mirror(p1, p2, static_cast<STRUCT_CELL&>(*entity)); return;
    default: break;
    }
    CMatrix3 reflection;
    reflection.Reflection(p1, p2);
    TransByMatrix(reflection, entity);
}

void CEntityMath::Move(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to, STRUCT_ENTITY* entity)
{
    if (!entity)
        return;
    switch (entity->EntityType) {
    case ENTITY_INSTANCE:
        CInstanceMath::MoveBy(to.X - from.X, to.Y - from.Y, static_cast<STRUCT_INSTANCE&>(*entity));
        return;
    case ENTITY_CELL: CCellMath::Move(from, to, static_cast<STRUCT_CELL&>(*entity)); return;
    default: break;
    }
    // Goes through the general matrix path, so a rectangle or circle has its size and angle
    // measured afresh from mapped points. MoveBy gives the same shift without that.
    CMatrix3 translation;
    translation.Translation(to.X - from.X, to.Y - from.Y);
    TransByMatrix(translation, entity);
}

void CEntityMath::MoveBy(double dx, double dy, STRUCT_ENTITY* entity)
{
    if (!entity)
        return;
    // Adding the offset to the stored positions leaves radii, sizes and angles exactly as they
    // were, so many small moves do not make a shape drift in size.
    auto shift = [dx, dy](STRUCT_POINT2D& point) {
        point.X += dx;
        point.Y += dy;
    };
    switch (entity->EntityType) {
    case ENTITY_POINT: shift(static_cast<STRUCT_POINT2D&>(*entity)); break;
    case ENTITY_LINE:
        shift(static_cast<STRUCT_LINE&>(*entity).StartPoint);
        shift(static_cast<STRUCT_LINE&>(*entity).EndPoint);
        break;
    case ENTITY_RECTANGLE: shift(static_cast<STRUCT_RECTANGLE&>(*entity).CenterPoint); break;
    case ENTITY_POLYGON_LINE:
        for (auto& point : static_cast<STRUCT_POLYGON_LINE&>(*entity).PointArray)
            shift(point);
        break;
    case ENTITY_POLYGON_REGION:
        for (auto& point : static_cast<STRUCT_POLYGON_REGION&>(*entity).PointArray)
            shift(point);
        break;
    case ENTITY_ELLIPSE: shift(static_cast<STRUCT_ELLIPSE&>(*entity).CenterPoint); break;
    case ENTITY_CIRCLE: shift(static_cast<STRUCT_CIRCLE&>(*entity).CenterPoint); break;
    case ENTITY_TORUS: shift(static_cast<STRUCT_TORUS&>(*entity).CenterPoint); break;
    case ENTITY_ARC: shift(static_cast<STRUCT_ARC&>(*entity).CenterPoint); break;
    case ENTITY_TORUS_ARC: shift(static_cast<STRUCT_TORUS_ARC&>(*entity).CenterPoint); break;
    case ENTITY_INSTANCE: CInstanceMath::MoveBy(dx, dy, static_cast<STRUCT_INSTANCE&>(*entity)); break;
    default: break;
    }
}

void CEntityMath::Rotate(const STRUCT_POINT2D& center, double angle, STRUCT_ENTITY* entity)
{
    if (!entity)
        return;
    // References and cells turn by rules of their own; the other kinds take the matrix path, which
    // measures their angles again after the turn.
    switch (entity->EntityType) {
    case ENTITY_INSTANCE: CInstanceMath::Rotate(center, angle, static_cast<STRUCT_INSTANCE&>(*entity)); return;
    case ENTITY_CELL: CCellMath::Rotate(center, angle, static_cast<STRUCT_CELL&>(*entity)); return;
    default: break;
    }
    CMatrix3 rotation;
    rotation.Rotation(center, angle);
    TransByMatrix(rotation, entity);
}

void CEntityMath::Scale(const STRUCT_POINT2D& center, double factor, STRUCT_ENTITY* entity)
{
    if (!entity)
        return;
    switch (entity->EntityType) {
    case ENTITY_INSTANCE: CInstanceMath::Scale(center, factor, static_cast<STRUCT_INSTANCE&>(*entity)); return;
    case ENTITY_CELL: CCellMath::Scale(center, factor, static_cast<STRUCT_CELL&>(*entity)); return;
    default: break;
    }
    CMatrix3 scaling;
    // One factor for both axes, which the circle, ellipse and rectangle rebuilds depend on. A
    // negative factor gives a positive determinant, a half turn and not a mirror, so sectors
    // rightly keep the order of their ends.
    scaling.Scaling(center, factor, factor);
    TransByMatrix(scaling, entity);
}

}  // namespace Travine
