#pragma once
// Plane geometry of the layout editor: GeomVector2D, the 3x3 point transform CMatrix3 and the
// point-to-line distance. World coordinates in nanometres, y up, angles in radians
// counter-clockwise. Plain values: no allocation, no shared state.

#include "entity/EntityStruct.h"

namespace Travine {

class GeomVector2D {
public:
    GeomVector2D() = default;
    GeomVector2D(double x, double y) : m_dbX(x), m_dbY(y) {}
    // The vector from start to end.
    static GeomVector2D FromPoints(double startX, double startY, double endX, double endY);
    static GeomVector2D FromPoints(const STRUCT_POINT2D& start, const STRUCT_POINT2D& end);

    void SetZero() { m_dbX = m_dbY = 0.0; }
    void Set(double x, double y) { m_dbX = x; m_dbY = y; }
    double X() const { return m_dbX; }
    double Y() const { return m_dbY; }

    // sqrt(x^2 + y^2); 0 when shorter than 1e-6.
    double Length() const;
    // Direction atan2(y, x) brought into [0, 2pi); 0 when shorter than 1e-6.
    double Angle() const;
    // Scales to unit length and returns true; false (vector unchanged) when shorter than 1e-6.
    bool Normalize();
    // a.x*b.y - a.y*b.x
    static double Cross(const GeomVector2D& a, const GeomVector2D& b);

private:
    double m_dbX = 0.0;
    double m_dbY = 0.0;
};

// A point (x, y) is the row vector (x, y, 1) times the matrix:
//   x' = x*m00 + y*m10 + m20,  y' = x*m01 + y*m11 + m21.
// Every builder first resets to the identity, then writes its entries; the third column stays
// (0, 0, 1). No products of matrices are formed: several transforms are applied in turn.
class CMatrix3 {
public:
    CMatrix3() { SetIdentity(); }

    CMatrix3& Identity() { SetIdentity(); return *this; }
    void SetIdentity();
    void Copy(const CMatrix3& other) { *this = other; }

    void Translation(double dx, double dy);
    // Rotation about (cx, cy) by theta.
    void Rotation(double cx, double cy, double theta);
    void Rotation(const STRUCT_POINT2D& center, double theta) { Rotation(center.X, center.Y, theta); }
    // Scaling about (cx, cy) by sx, sy.
    void Scaling(double cx, double cy, double sx, double sy);
    void Scaling(const STRUCT_POINT2D& center, double sx, double sy) { Scaling(center.X, center.Y, sx, sy); }
    // Reflection about the line through P1 and P2; points closer than 1e-3 (squared length
    // below 1e-6) give the point reflection through P1.
    void Reflection(double x1, double y1, double x2, double y2);
    void Reflection(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2) { Reflection(p1.X, p1.Y, p2.X, p2.Y); }
    // Frame with origin O whose x axis points from O to T: frame to world, and its inverse.
    void FrameToWorld(const STRUCT_POINT2D& origin, const STRUCT_POINT2D& target);
    void WorldToFrame(const STRUCT_POINT2D& origin, const STRUCT_POINT2D& target);

    void TransformPoint(double& x, double& y) const;
    void TransformPoint(STRUCT_POINT2D& point) const { TransformPoint(point.X, point.Y); }
    void MapPoint(double x, double y, double& outX, double& outY) const;
    STRUCT_POINT2D MapPoint(const STRUCT_POINT2D& point) const;

    // Determinant of the linear part; negative for a matrix that reverses orientation.
    double Determinant() const { return m[0][0] * m[1][1] - m[0][1] * m[1][0]; }

    double m[3][3];
};

// Distance of (px, py) from the infinite line through (x1, y1) and (x2, y2); when the two line
// points coincide exactly, the distance from (px, py) to (x1, y1).
double PointToLineDistance(double x1, double y1, double x2, double y2, double px, double py);

}  // namespace Travine
