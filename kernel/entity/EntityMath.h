#pragma once
// Geometry of single entities, kind by kind: extents boxes, pick-box and pick-filter tests, hit
// tests, measures, outline point lists, and the six in-place transforms (mirror, move, move by,
// rotate, scale, transform by matrix). CEntityMath dispatches on EntityType. Cells (13) and cell
// references (11) are answered by CellInstanceMath.h; their boxes need the data manager, which
// is why the dispatchers take one (it may be null where no reference can occur).
//
// All values in nanometres and radians. Pick inputs: the aperture is a distance in world
// nanometres (used by rectangles, polygons, ellipses, circles, rings, sectors, ring sectors,
// references and cells); the pixel size is world nanometres per screen pixel (used by points,
// lines and polylines: three pixels); the filter mask passes a kind when (mask AND code) = code.
// No operation keeps state or takes a lock; the caller guards the records.

#include "entity/EntityStruct.h"
#include "entity/GeomPrimitives.h"

#include <vector>

namespace Travine {

class CEntityDataMgr;

// min x <= x <= max x and min y <= y <= max y.
bool IsPointInBox(const STRUCT_POINT2D& point, const EntityBox& box);
// Strictly inside on all four sides.
bool IsBoxInsideBox(const EntityBox& inner, const EntityBox& outer);
// The box with m added to both maxima and taken from both minima.
EntityBox GrowBox(const EntityBox& box, double m);

// Longest outline the ellipse step formula may produce per quadrant; larger (very flat) ellipses
// get this many points per quadrant with a larger step.
constexpr int kMaxEllipseQuadrantPoints = 4096;
// Longest ring circle quadrant; only radii just above 10 nm come near it.
constexpr int kMaxRingQuadrantPoints = 1024;

class CEntityMath;

// The transforms that every kind class offers for its own kind: they build the matrix of the
// operation and apply the kind's transform by matrix (through CEntityMath).
template <typename Record>
class CKindTransforms {
public:
    static void Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, Record& entity);
    static void Move(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to, Record& entity);
    static void MoveBy(double dx, double dy, Record& entity);
    static void Rotate(const STRUCT_POINT2D& center, double angle, Record& entity);
    static void Scale(const STRUCT_POINT2D& center, double factor, Record& entity);
};

class CPointMath : public CKindTransforms<STRUCT_POINT2D> {
public:
    static EntityBox GetBox(const STRUCT_POINT2D& point);
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_POINT2D& point);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_POINT2D& point);
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_POINT2D& point);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_POINT2D& point);
};

class CLineMath : public CKindTransforms<STRUCT_LINE> {
public:
    static EntityBox GetBox(const STRUCT_LINE& line);
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_LINE& line);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_LINE& line);
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_LINE& line);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_LINE& line);

    // Distance of the point from the infinite line through the two end points.
    static double DistanceToPoint(const STRUCT_LINE& line, const STRUCT_POINT2D& point);
    // |d(point, start) + d(point, end) - d(start, end)| < 1e-6.
    static bool IsPointOnSegment(const STRUCT_POINT2D& point, const STRUCT_LINE& line);
    // True when the segments touch or cross.
    static bool IsSegmentIntersect(const STRUCT_LINE& a, const STRUCT_LINE& b);
    static double GetLength(const STRUCT_LINE& line);
    // Length times LineWidth.
    static double GetArea(const STRUCT_LINE& line);
};

class CRectangleMath : public CKindTransforms<STRUCT_RECTANGLE> {
public:
    static EntityBox GetBox(const STRUCT_RECTANGLE& rect);
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_RECTANGLE& rect);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_RECTANGLE& rect);
    // Hit anywhere in the axis-parallel box grown by the aperture, corners included.
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_RECTANGLE& rect);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_RECTANGLE& rect);

    // Appends the four corners, counter-clockwise from the lower left of the unrotated
    // rectangle, rotated about the centre by Angle when |Angle| > 1e-6.
    static void GetCornerPoints(const STRUCT_RECTANGLE& rect, std::vector<STRUCT_POINT2D>& points);
    static void GetPoints(const STRUCT_RECTANGLE& rect, std::vector<STRUCT_POINT2D>& points) { GetCornerPoints(rect, points); }
    static double GetLength(const STRUCT_RECTANGLE& rect);
    static double GetArea(const STRUCT_RECTANGLE& rect);
};

// Polylines and polygons share their box and inside-box test (on PointArray).
class CPolygonLineMath : public CKindTransforms<STRUCT_POLYGON_LINE> {
public:
    static EntityBox GetBox(const std::vector<STRUCT_POINT2D>& points);
    static EntityBox GetBox(const STRUCT_POLYGON_LINE& polyline) { return GetBox(polyline.PointArray); }
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_POLYGON_LINE& polyline);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_POLYGON_LINE& polyline);
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_POLYGON_LINE& polyline);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_POLYGON_LINE& polyline);

    // Sum of the consecutive distances (no closing edge); 0 for fewer than two points.
    static double GetLength(const std::vector<STRUCT_POINT2D>& points);
    static double GetLength(const STRUCT_POLYGON_LINE& polyline) { return GetLength(polyline.PointArray); }
    static double GetArea(const STRUCT_POLYGON_LINE& polyline);
};

class CPolygonRegionMath : public CKindTransforms<STRUCT_POLYGON_REGION> {
public:
    static EntityBox GetBox(const STRUCT_POLYGON_REGION& polygon) { return CPolygonLineMath::GetBox(polygon.PointArray); }
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_POLYGON_REGION& polygon);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_POLYGON_REGION& polygon);
    // Grown box first, then a crossing count along a ray to the left; a point on an edge hits.
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_POLYGON_REGION& polygon);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_POLYGON_REGION& polygon);
    static bool IsPointInPolygon(const STRUCT_POINT2D& pick, const std::vector<STRUCT_POINT2D>& points);
    static double GetArea(const STRUCT_POLYGON_REGION& polygon);
};

class CEllipseMath : public CKindTransforms<STRUCT_ELLIPSE> {
public:
    static EntityBox GetBox(const STRUCT_ELLIPSE& ellipse);
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_ELLIPSE& ellipse);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_ELLIPSE& ellipse);
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_ELLIPSE& ellipse);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_ELLIPSE& ellipse);

    static STRUCT_POINT2D GetFirstAxisPoint(const STRUCT_ELLIPSE& ellipse);
    static STRUCT_POINT2D GetSecondAxisPoint(const STRUCT_ELLIPSE& ellipse);
    // Replaces points with the outline: 4n points counter-clockwise from the end of the first
    // axis, not closed, each step's sagitta max(20 nm, 1 % of the local radius of curvature);
    // at most 4 * kMaxEllipseQuadrantPoints points. Non-finite values give an empty list.
    static void GetPolygonPoints(const STRUCT_ELLIPSE& ellipse, std::vector<STRUCT_POINT2D>& points);
    static double GetLength(const STRUCT_ELLIPSE& ellipse);
    static double GetArea(const STRUCT_ELLIPSE& ellipse);
};

class CCircleMath : public CKindTransforms<STRUCT_CIRCLE> {
public:
    static EntityBox GetBox(const STRUCT_CIRCLE& circle);
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_CIRCLE& circle);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_CIRCLE& circle);
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_CIRCLE& circle);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_CIRCLE& circle);
    static double GetLength(const STRUCT_CIRCLE& circle);
    static double GetArea(const STRUCT_CIRCLE& circle);
};

class CTorusMath : public CKindTransforms<STRUCT_TORUS> {
public:
    static EntityBox GetBox(const STRUCT_TORUS& torus);
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_TORUS& torus);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_TORUS& torus);
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_TORUS& torus);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_TORUS& torus);

    // Replaces points with the ring as one polygon: out along the +x bridge from the outer to
    // the inner circle, clockwise around the inner circle, back along the bridge, and
    // counter-clockwise around the outer circle, ending where it began (ni + no + 6 points).
    // Radii of 10 nm or less get one point per quadrant.
    static void GetPolygonPoints(const STRUCT_TORUS& torus, std::vector<STRUCT_POINT2D>& points);
    static void GetOutline(const STRUCT_TORUS& torus, std::vector<STRUCT_POINT2D>& points) { GetPolygonPoints(torus, points); }
    // The 4f points of one circle of radius r about (cx, cy), counter-clockwise from (cx + r, cy).
    static void GetCirclePoints(double cx, double cy, double r, std::vector<STRUCT_POINT2D>& points);
    static double GetLength(const STRUCT_TORUS& torus);
    static double GetArea(const STRUCT_TORUS& torus);
};

class CArcMath : public CKindTransforms<STRUCT_ARC> {
public:
    static EntityBox GetBox(const STRUCT_ARC& arc);
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_ARC& arc);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_ARC& arc);
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_ARC& arc);
    // A matrix that reverses orientation swaps the start and end angles, so the sector stays
    // the image of itself.
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_ARC& arc);
    static void Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_ARC& arc);

    static STRUCT_POINT2D GetStartPoint(const STRUCT_ARC& arc);
    static STRUCT_POINT2D GetEndPoint(const STRUCT_ARC& arc);
    // True when the direction of the point from the centre lies in the sweep.
    static bool IsAngleInSweep(const STRUCT_POINT2D& point, const STRUCT_ARC& arc);
    // Replaces points with the outline closed through the centre: start, intermediate points,
    // end, centre (at most 3002 points; three when the step is undefined or too fine).
    static void GetPolygonPoints(const STRUCT_ARC& arc, std::vector<STRUCT_POINT2D>& points);
    static double GetSweepAngle(const STRUCT_ARC& arc);
    static double GetLength(const STRUCT_ARC& arc);
    static double GetArea(const STRUCT_ARC& arc);
};

class CTorusArcMath : public CKindTransforms<STRUCT_TORUS_ARC> {
public:
    static EntityBox GetBox(const STRUCT_TORUS_ARC& arc);
    static bool IsInBox(const EntityBox& pickBox, const STRUCT_TORUS_ARC& arc);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_TORUS_ARC& arc);
    static bool HitTest(const STRUCT_POINT2D& pick, double aperture, double pixelSize, const STRUCT_TORUS_ARC& arc);
    // TransTorusArcByMatrix; a matrix that reverses orientation swaps the angles.
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_TORUS_ARC& arc);
    static void Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_TORUS_ARC& arc);

    static STRUCT_POINT2D GetInnerStartPoint(const STRUCT_TORUS_ARC& arc);
    static STRUCT_POINT2D GetInnerEndPoint(const STRUCT_TORUS_ARC& arc);
};

void TransTorusArcByMatrix(const CMatrix3& matrix, STRUCT_TORUS_ARC& arc);

class CEntityMath {
public:
    // The zero box for an EntityType outside the kinds.
    static EntityBox GetBox(CEntityDataMgr* dataMgr, const STRUCT_ENTITY* entity);
    static bool IsInBox(CEntityDataMgr* dataMgr, const EntityBox& pickBox, const STRUCT_ENTITY* entity);
    static bool IsTypeInFilter(int32_t mask, const STRUCT_ENTITY* entity);
    static bool HitTest(CEntityDataMgr* dataMgr, const STRUCT_POINT2D& pick, double aperture, double pixelSize,
                        const STRUCT_ENTITY* entity);

    // In-place transforms; an EntityType outside the kinds is left unchanged.
    static void Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_ENTITY* entity);
    static void Move(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to, STRUCT_ENTITY* entity);
    // Adds (dx, dy) to the points of kinds 1 to 11; cells are left unchanged.
    static void MoveBy(double dx, double dy, STRUCT_ENTITY* entity);
    static void Rotate(const STRUCT_POINT2D& center, double angle, STRUCT_ENTITY* entity);
    static void Scale(const STRUCT_POINT2D& center, double factor, STRUCT_ENTITY* entity);
    static void TransByMatrix(const CMatrix3& matrix, STRUCT_ENTITY* entity);
};

template <typename Record>
void CKindTransforms<Record>::Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, Record& entity)
{
    CEntityMath::Mirror(p1, p2, &entity);
}

template <typename Record>
void CKindTransforms<Record>::Move(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to, Record& entity)
{
    CEntityMath::Move(from, to, &entity);
}

template <typename Record>
void CKindTransforms<Record>::MoveBy(double dx, double dy, Record& entity)
{
    CEntityMath::MoveBy(dx, dy, &entity);
}

template <typename Record>
void CKindTransforms<Record>::Rotate(const STRUCT_POINT2D& center, double angle, Record& entity)
{
    CEntityMath::Rotate(center, angle, &entity);
}

template <typename Record>
void CKindTransforms<Record>::Scale(const STRUCT_POINT2D& center, double factor, Record& entity)
{
    CEntityMath::Scale(center, factor, &entity);
}

}  // namespace Travine
