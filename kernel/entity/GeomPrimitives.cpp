/*
 * Provides plane vector helpers, 3x3 affine matrices and a point-to-line distance. Points are
 * treated as row vectors, so a matrix keeps its translation in the third row and the mapping
 * methods never read the third column. Each matrix builder starts from SetIdentity and replaces
 * whatever the matrix held before; builders do not accumulate. The two frame builders take their
 * direction from GeomVector2D::Angle, and so inherit its result of 0 for coincident points.
 */
#include "entity/GeomPrimitives.h"

#include <cmath>
#include <numbers>

namespace Travine {

namespace {
// Vectors shorter than this count as having no length and no direction.
constexpr double kTinyLength = 1e-6;
}

GeomVector2D GeomVector2D::FromPoints(double startX, double startY, double endX, double endY)
{
    return {endX - startX, endY - startY};
}

GeomVector2D GeomVector2D::FromPoints(const STRUCT_POINT2D& start, const STRUCT_POINT2D& end)
{
    return {end.X - start.X, end.Y - start.Y};
}

double GeomVector2D::Length() const
{
    const double length = std::sqrt(m_dbX * m_dbX + m_dbY * m_dbY);
    return length < kTinyLength ? 0.0 : length;
}

// atan2 gives negative angles for the lower half plane; a full turn is added there, so (0, -1)
// yields 3*pi/2 instead of -pi/2.
double GeomVector2D::Angle() const
{
    if (Length() < kTinyLength)
        return 0.0;
    double angle = std::atan2(m_dbY, m_dbX);
    if (angle < 0.0)
        angle += 2.0 * std::numbers::pi;
    return angle;
}

bool GeomVector2D::Normalize()
{
    const double length = Length();
    // Length() returns exactly 0 for tiny vectors, so this also guards the divisions. On false the
    // vector is unchanged.
    if (length < kTinyLength)
        return false;
    m_dbX /= length;
    m_dbY /= length;
    return true;
}

// Positive when b lies counter-clockwise from a: (1, 0) and (0, 1) give 1. Parallel vectors give
// 0.
double GeomVector2D::Cross(const GeomVector2D& a, const GeomVector2D& b)
{
    return a.m_dbX * b.m_dbY - a.m_dbY * b.m_dbX;
}

void CMatrix3::SetIdentity()
{
    for (auto& row : m)
        for (double& value : row)
            value = 0.0;
    m[0][0] = m[1][1] = m[2][2] = 1.0;
}

void CMatrix3::Translation(double dx, double dy)
{
    SetIdentity();
    m[2][0] = dx;
    m[2][1] = dy;
}

void CMatrix3::Rotation(double cx, double cy, double theta)
{
    SetIdentity();
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    m[0][0] = c;
    m[0][1] = s;
    m[1][0] = -s;
    m[1][1] = c;
    // The translation is the centre minus its rotated image, which keeps the centre fixed. For
    // centre (10, 0) and a quarter turn it is (10, -10).
    m[2][0] = cx - (cx * c - cy * s);
    m[2][1] = cy - (cx * s + cy * c);
}

void CMatrix3::Scaling(double cx, double cy, double sx, double sy)
{
    SetIdentity();
    m[0][0] = sx;
    m[1][1] = sy;
    // Keeps (cx, cy) in place: with cx = 10 and sx = 2 the offset is -10, so x = 10 stays and x =
    // 12 goes to 14.
    m[2][0] = (1.0 - sx) * cx;
    m[2][1] = (1.0 - sy) * cy;
}

void CMatrix3::Reflection(double x1, double y1, double x2, double y2)
{
    SetIdentity();
    const double dx = x2 - x1;
    const double dy = y2 - y1;
    const double length2 = dx * dx + dy * dy;
    // Compares a squared length, so points closer than 0.001 define no axis. The result is then a
    // half turn about the first point.
    if (length2 < 1e-6) {
        m[0][0] = m[1][1] = -1.0;
        m[2][0] = 2.0 * x1;
        m[2][1] = 2.0 * y1;
        return;
    }
    // Carries the line's offset from the origin. For (5, 0) to (5, 1) it is 5, giving x' = 10 - x.
    const double c = x1 * y2 - y1 * x2;
    m[0][0] = (dx * dx - dy * dy) / length2;
    m[0][1] = m[1][0] = 2.0 * dx * dy / length2;
    m[1][1] = (dy * dy - dx * dx) / length2;
    m[2][0] = 2.0 * dy * c / length2;
    m[2][1] = -2.0 * dx * c / length2;
}

// The frame's x axis runs from origin towards target, so frame point (d, 0) lands d along that
// direction.
void CMatrix3::FrameToWorld(const STRUCT_POINT2D& origin, const STRUCT_POINT2D& target)
{
    SetIdentity();
    const double phi = GeomVector2D::FromPoints(origin, target).Angle();
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    m[0][0] = c;
    m[0][1] = s;
    m[1][0] = -s;
    m[1][1] = c;
    m[2][0] = origin.X;
    m[2][1] = origin.Y;
}

// Inverse of FrameToWorld for the same points: the rotation is transposed, origin maps to (0, 0)
// and target to (distance, 0).
void CMatrix3::WorldToFrame(const STRUCT_POINT2D& origin, const STRUCT_POINT2D& target)
{
    SetIdentity();
    const double phi = GeomVector2D::FromPoints(origin, target).Angle();
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    m[0][0] = c;
    m[0][1] = -s;
    m[1][0] = s;
    m[1][1] = c;
    m[2][0] = -(origin.X * c + origin.Y * s);
    m[2][1] = origin.X * s - origin.Y * c;
}

void CMatrix3::TransformPoint(double& x, double& y) const
{
    // Both results are computed before x is overwritten, because the new y needs the old x.
    const double nx = x * m[0][0] + y * m[1][0] + m[2][0];
    const double ny = x * m[0][1] + y * m[1][1] + m[2][1];
    x = nx;
    y = ny;
}

void CMatrix3::MapPoint(double x, double y, double& outX, double& outY) const
{
    outX = x * m[0][0] + y * m[1][0] + m[2][0];
    outY = x * m[0][1] + y * m[1][1] + m[2][1];
}

// Starts from a copy, so layer, handle and the other fields survive the mapping.
STRUCT_POINT2D CMatrix3::MapPoint(const STRUCT_POINT2D& point) const
{
    STRUCT_POINT2D result(point);
    TransformPoint(result.X, result.Y);
    return result;
}

// Measures to the infinite line, not the segment: for (0, 0) to (10, 0), points (3, 4) and (20, 4)
// are both 4 away.
double PointToLineDistance(double x1, double y1, double x2, double y2, double px, double py)
{
    const double ex = x1 - x2;
    const double ey = y2 - y1;
    // Identical end points would make the divisor zero, so the distance to that single point is
    // returned.
    if (ex == 0.0 && ey == 0.0)
        return std::hypot(px - x1, py - y1);
    return std::fabs(ey * px + ex * py + (y1 * x2 - x1 * y2)) / std::sqrt(ex * ex + ey * ey);
}

}  // namespace Travine
