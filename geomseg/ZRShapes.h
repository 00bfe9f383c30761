#pragma once
// The segmentation shapes: point, polyline, polygon, circle, ellipse, ring, ring arc, sector,
// and the end marker ZRInvalid. Coordinates and radii are in the caller's length unit; angles in
// radians. Constructors validate nothing: ZRGeomSegShapes checks arguments first.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PathTypes.h"

// One ring of a shape's filled outline: closed (last vertex repeats the first).
struct ShapeContour {
    ZRPath64 points;
    bool isHole = false;
};

enum ZRShapeType : int32_t {
    ZRShapePoint = 0,
    ZRShapePolygonLine = 1,
    ZRShapePolygon = 2,
    ZRShapeCircle = 3,
    ZRShapeEllipse = 4,
    ZRShapeRing = 5,
    ZRShapeRingArc = 6,
    ZRShapeSector = 7,
    ZRShapeInvalid = 8,
};

class ZRShapeInterface {
public:
    virtual int32_t GetType() const = 0;
    // Fills the caller's (empty) list: the point, the vertices, or the curve outline.
    virtual void GetPoints(ZRPath64& points) const = 0;
    virtual ~ZRShapeInterface() = default;

    int64_t GetId() const { return id; }
    void SetId(int64_t value) { id = value; }
    double GetDose() const { return dose; }
    void SetDose(const double& value) { dose = value; }
    std::string GetExtra() const { return extra; }
    void SetExtra(const std::string& text) {
        if (&text != &extra) extra = text;
    }
    // Bounding box of the stored geometry (set when a shape is read back from a row).
    void SetBounds(int64_t minx, int64_t miny, int64_t maxx, int64_t maxy) {
        minX = minx; minY = miny; maxX = maxx; maxY = maxy;
    }
    void GetBounds(int64_t& minx, int64_t& miny, int64_t& maxx, int64_t& maxy) const {
        minx = minX; miny = minY; maxx = maxX; maxy = maxY;
    }
    // Layer number a caller may attach (the tool's multi-layer painting); 255 when made.
    uint8_t GetLayer() const { return layer; }
    void SetLayer(uint8_t value) { layer = value; }
    // True when the vertex list has at least 3 points and its last equals its first.
    bool IsClosed() const;
    // Appends the rings of the even-odd union of the outline (holes marked); nothing for the
    // end marker or fewer than 3 vertices.
    void GetContours(std::vector<ShapeContour>& out) const;

    int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    double dose = 0.0;
    int64_t id = 0;
    std::string extra;
    uint8_t layer = 255;
};

class ZRPointInterface : public ZRShapeInterface {};
class ZRPolygonLineInterface : public ZRShapeInterface {};
class ZRPolygonInterface : public ZRShapeInterface {};
class ZRCircleInterface : public ZRShapeInterface {};
class ZREllipseInterface : public ZRShapeInterface {};
class ZRRingInterface : public ZRShapeInterface {};
class ZRRingArcInterface : public ZRShapeInterface {};
class ZRSectorInterface : public ZRShapeInterface {};

class ZRPoint : public ZRPointInterface {
public:
    ZRPoint(const ZRPoint64& p, const double& d) : point(p) { SetDose(d); }
    int32_t GetType() const override { return ZRShapePoint; }
    void GetPoints(ZRPath64& points) const override;
    ZRPoint64 point;
};

class ZRPolygonLine : public ZRPolygonLineInterface {
public:
    ZRPolygonLine(const ZRPath64& v, const double& d) : vertices(v) { SetDose(d); }
    int32_t GetType() const override { return ZRShapePolygonLine; }
    void GetPoints(ZRPath64& points) const override {
        if (&points != &vertices) points = vertices;
    }
    ZRPath64 vertices;
};

class ZRPolygon : public ZRPolygonInterface {
public:
    ZRPolygon(const ZRPath64& v, const double& d) : vertices(v) { SetDose(d); }
    ZRPolygon(ZRPath64&& v, const double& d) : vertices(std::move(v)) { SetDose(d); }
    int32_t GetType() const override { return ZRShapePolygon; }
    void GetPoints(ZRPath64& points) const override {
        if (&points != &vertices) points = vertices;
    }
    ZRPath64 vertices;
};

// Curve outlines (GetPoints of the five curved kinds) follow the cut step: see ZRCurveOutlines.
class ZRCircle : public ZRCircleInterface {
public:
    ZRCircle(const ZRPoint64& c, const double& r, const double& d) : radius(r), center(c) { SetDose(d); }
    int32_t GetType() const override { return ZRShapeCircle; }
    void GetPoints(ZRPath64& points) const override;
    virtual void GetCenter(ZRPoint64& c) const { c = center; }
    // The radius truncated toward zero.
    virtual uint64_t GetRadius() const { return static_cast<uint64_t>(radius); }
    virtual uint64_t GetRadius1() const { return static_cast<uint64_t>(radius); }
    void RefineOutline(ZRPath64& list, int pass, int limit) const;
    double radius;
    ZRPoint64 center;
};

class ZREllipse : public ZREllipseInterface {
public:
    ZREllipse(const ZRPoint64& c, double r1, double r2, double a, const double& d)
        : center(c), radius1(r1), radius2(r2), angle(a) { SetDose(d); }
    int32_t GetType() const override { return ZRShapeEllipse; }
    void GetPoints(ZRPath64& points) const override;
    virtual void GetCenter(ZRPoint64& c) const { c = center; }
    virtual uint64_t GetRadius1() const { return static_cast<uint64_t>(radius1); }
    virtual uint64_t GetRadius2() const { return static_cast<uint64_t>(radius2); }
    virtual double GetAngle() const { return angle; }
    void RefineOutline(ZRPath64& list, int pass, int limit) const;
    ZRPoint64 center;
    double radius1, radius2, angle;
};

class ZRRing : public ZRRingInterface {
public:
    ZRRing(const ZRPoint64& c, double r1, double r2, const double& d) : center(c), radius1(r1), radius2(r2) { SetDose(d); }
    int32_t GetType() const override { return ZRShapeRing; }
    void GetPoints(ZRPath64& points) const override;
    virtual void GetCenter(ZRPoint64& c) const { c = center; }
    virtual uint64_t GetRadius1() const { return static_cast<uint64_t>(radius1); }
    virtual uint64_t GetRadius2() const { return static_cast<uint64_t>(radius2); }
    void RefineOutline(ZRPath64& list, int pass, int limit) const;
    ZRPoint64 center;
    double radius1, radius2;
};

class ZRRingArc : public ZRRingArcInterface {
public:
    ZRRingArc(const ZRPoint64& c, double r1, double r2, double a1, double a2, const double& d)
        : center(c), radius1(r1), radius2(r2), angle1(a1), angle2(a2) { SetDose(d); }
    int32_t GetType() const override { return ZRShapeRingArc; }
    void GetPoints(ZRPath64& points) const override;
    virtual void GetCenter(ZRPoint64& c) const { c = center; }
    virtual uint64_t GetRadius1() const { return static_cast<uint64_t>(radius1); }
    virtual uint64_t GetRadius2() const { return static_cast<uint64_t>(radius2); }
    virtual double GetAngle1() const { return angle1; }
    virtual double GetAngle2() const { return angle2; }
    void RefineOutline(ZRPath64& list, int pass, int limit) const;
    ZRPoint64 center;
    double radius1, radius2, angle1, angle2;
};

class ZRSector : public ZRSectorInterface {
public:
    ZRSector(const ZRPoint64& c, double r, double a1, double a2, const double& d)
        : center(c), radius(r), angle1(a1), angle2(a2) { SetDose(d); }
    int32_t GetType() const override { return ZRShapeSector; }
    void GetPoints(ZRPath64& points) const override;
    virtual void GetCenter(ZRPoint64& c) const { c = center; }
    virtual uint64_t GetRadius1() const { return static_cast<uint64_t>(radius); }
    virtual double GetAngle1() const { return angle1; }
    virtual double GetAngle2() const { return angle2; }
    void RefineOutline(ZRPath64& list, int pass, int limit) const;
    ZRPoint64 center;
    double radius, angle1, angle2;
};

// The end marker: type 8, no geometry. One static instance, never deleted.
class ZRInvalid : public ZRShapeInterface {
public:
    int32_t GetType() const override { return ZRShapeInvalid; }
    void GetPoints(ZRPath64& points) const override { points.clear(); }
    static ZRInvalid* Instance();
};

// Orientation of a ring in a y-up frame: 1 counter-clockwise, 0 clockwise, 2 fewer than 3
// vertices or no area.
int PathOrientation(const ZRPath64& vertices);

// Helpers of the outline computation, exposed for tests.
bool AngleInArc(double a, double start, double end);
// Crossings of the horizontal line at y with a rotated ellipse: count 0, 1 or 2, x1 <= x2.
int EllipseLineCrossings(double y, double cx, double cy, double radius1, double radius2, double angle,
                         double& x1, double& x2);
