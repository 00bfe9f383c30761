#pragma once
// Entity records of the layout: one plain struct per shape kind, per cell reference and per cell.
// Units: coordinates, lengths, radii, widths and intervals in nanometres; angles in radians
// (counter-clockwise, y up); Dose and Scale are plain factors. Behaviour lives elsewhere
// (geometry in EntityMath.h, storage in EntityDataMgr.h, texts in the JSON readers and writers).

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

// Kind codes carried in STRUCT_ENTITY::EntityType. 0 and 12 belong to no kind.
enum EntityTypeCode : int32_t {
    ENTITY_NONE = 0,
    ENTITY_POINT = 1,
    ENTITY_LINE = 2,
    ENTITY_RECTANGLE = 3,
    ENTITY_POLYGON_LINE = 4,
    ENTITY_POLYGON_REGION = 5,
    ENTITY_ELLIPSE = 6,
    ENTITY_CIRCLE = 7,
    ENTITY_TORUS = 8,
    ENTITY_ARC = 9,
    ENTITY_TORUS_ARC = 10,
    ENTITY_INSTANCE = 11,
    ENTITY_CELL = 13,
};

// Extents box in nanometres: minimum x, minimum y, maximum x, maximum y.
// Empty() starts every merge (a box built from nothing stays inverted); the all-zero box means
// "no extent" (unknown kinds, cells and references without content).
struct EntityBox {
    double MinX = 0.0;
    double MinY = 0.0;
    double MaxX = 0.0;
    double MaxY = 0.0;

    static EntityBox Empty() { return {1e15, 1e15, -1e15, -1e15}; }
    static EntityBox Zero() { return {0.0, 0.0, 0.0, 0.0}; }
    bool IsInverted() const { return MinX > MaxX || MinY > MaxY; }
    // Takes the smaller minima and the larger maxima of the two boxes.
    void Merge(const EntityBox& other);
    // Widens the box to hold the point.
    void Add(double x, double y);
    bool operator==(const EntityBox&) const = default;
};

// What every record has. The destructor is the only virtual operation, so any record can be
// destroyed through a STRUCT_ENTITY pointer.
struct STRUCT_ENTITY {
    int32_t EntityType = ENTITY_NONE;
    uint32_t Handle = 0;          // 0 means none; issued by CEntityHandleCounter
    int32_t LayerID = 0;          // 0 to 63
    std::string LayerName;        // carried in attribute texts only
    double Dose = 1.0;
    bool IsInstance = false;      // user- or GDSII-made reference; not stored in project files
    bool IsPick = false;          // selected

    STRUCT_ENTITY() = default;
    STRUCT_ENTITY(const STRUCT_ENTITY&) = default;
    STRUCT_ENTITY& operator=(const STRUCT_ENTITY&) = default;
    virtual ~STRUCT_ENTITY() = default;
};

struct STRUCT_POINT2D : STRUCT_ENTITY {
    double X = 0.0;
    double Y = 0.0;

    STRUCT_POINT2D() { EntityType = ENTITY_POINT; }
    STRUCT_POINT2D(double x, double y, int32_t layerId = 0);
    STRUCT_POINT2D(const STRUCT_POINT2D&) = default;
    STRUCT_POINT2D& operator=(const STRUCT_POINT2D&) = default;

    // Add or subtract the other point's X and Y; the other fields stay.
    STRUCT_POINT2D& operator+=(const STRUCT_POINT2D& other);
    STRUCT_POINT2D& operator-=(const STRUCT_POINT2D& other);
    // Euclidean distance of the two points.
    double Distance(const STRUCT_POINT2D& other) const;
};

struct STRUCT_LINE : STRUCT_ENTITY {
    STRUCT_POINT2D StartPoint;
    STRUCT_POINT2D EndPoint;
    double LineWidth = 1.0;
    int32_t LineType = 0;

    STRUCT_LINE() { EntityType = ENTITY_LINE; }
    STRUCT_LINE(const STRUCT_POINT2D& start, const STRUCT_POINT2D& end, double lineWidth,
                int32_t layerId = 0);
    STRUCT_LINE(const STRUCT_LINE&) = default;
    STRUCT_LINE& operator=(const STRUCT_LINE&) = default;
};

struct STRUCT_RECTANGLE : STRUCT_ENTITY {
    STRUCT_POINT2D CenterPoint;
    double Width = 20.0;
    double Height = 30.0;
    double Angle = 0.0;           // rotation about CenterPoint
    bool IsWideLine = false;      // outline drawn at LineWidth; never stored in a file or text
    bool IsFill = true;
    double LineWidth = 1.0;
    int32_t LineType = 0;

    STRUCT_RECTANGLE() { EntityType = ENTITY_RECTANGLE; }
    // From two opposite corners given in any order.
    STRUCT_RECTANGLE(const STRUCT_POINT2D& corner1, const STRUCT_POINT2D& corner2, int32_t layerId = 0);
    STRUCT_RECTANGLE(const STRUCT_RECTANGLE&) = default;
    STRUCT_RECTANGLE& operator=(const STRUCT_RECTANGLE&) = default;
};

struct STRUCT_POLYGON_LINE : STRUCT_ENTITY {
    std::vector<STRUCT_POINT2D> PointArray;
    double LineWidth = 1.0;       // the magnitude, also when IsAbsoluteWidth
    int32_t LineType = 0;
    // The width stays as it is when a reference places the line (a GDSII path of negative
    // WIDTH); otherwise the reference's magnification scales it.
    bool IsAbsoluteWidth = false;
    // LineType 4 (a GDSII path's custom ends): how far the line goes on past its first and its
    // last point (BGNEXTN, ENDEXTN); negative, it stops that far short. Scaled like the width.
    double BeginExtension = 0.0;
    double EndExtension = 0.0;

    STRUCT_POLYGON_LINE() { EntityType = ENTITY_POLYGON_LINE; }
    STRUCT_POLYGON_LINE(const std::vector<STRUCT_POINT2D>& points, double lineWidth, int32_t layerId = 0);
    STRUCT_POLYGON_LINE(const STRUCT_POLYGON_LINE&) = default;
    STRUCT_POLYGON_LINE& operator=(const STRUCT_POLYGON_LINE&) = default;
};

struct STRUCT_POLYGON_REGION : STRUCT_ENTITY {
    std::vector<STRUCT_POINT2D> PointArray;

    STRUCT_POLYGON_REGION() { EntityType = ENTITY_POLYGON_REGION; }
    explicit STRUCT_POLYGON_REGION(const std::vector<STRUCT_POINT2D>& points, int32_t layerId = 0);
    STRUCT_POLYGON_REGION(const STRUCT_POLYGON_REGION&) = default;
    STRUCT_POLYGON_REGION& operator=(const STRUCT_POLYGON_REGION&) = default;
};

struct STRUCT_ELLIPSE : STRUCT_ENTITY {
    STRUCT_POINT2D CenterPoint;
    double Radius1 = 100.0;       // semi-axis along the ellipse's own x before rotation
    double Radius2 = 80.0;        // semi-axis along its own y
    double Angle = 0.0;

    STRUCT_ELLIPSE() { EntityType = ENTITY_ELLIPSE; }
    STRUCT_ELLIPSE(const STRUCT_POINT2D& center, double radius1, double radius2, double angle,
                   int32_t layerId = 0);
    STRUCT_ELLIPSE(const STRUCT_ELLIPSE&) = default;
    STRUCT_ELLIPSE& operator=(const STRUCT_ELLIPSE&) = default;
};

struct STRUCT_CIRCLE : STRUCT_ENTITY {
    STRUCT_POINT2D CenterPoint;
    double Radius = 10.0;

    STRUCT_CIRCLE() { EntityType = ENTITY_CIRCLE; }
    STRUCT_CIRCLE(const STRUCT_POINT2D& center, double radius, int32_t layerId = 0);
    STRUCT_CIRCLE(const STRUCT_CIRCLE&) = default;
    STRUCT_CIRCLE& operator=(const STRUCT_CIRCLE&) = default;
};

struct STRUCT_TORUS : STRUCT_ENTITY {
    STRUCT_POINT2D CenterPoint;
    double InsideRadius = 20.0;
    double OutsideRadius = 50.0;

    STRUCT_TORUS() { EntityType = ENTITY_TORUS; }
    // Note the order: the outside radius comes first.
    STRUCT_TORUS(const STRUCT_POINT2D& center, double outsideRadius, double insideRadius, int32_t layerId = 0);
    STRUCT_TORUS(const STRUCT_TORUS&) = default;
    STRUCT_TORUS& operator=(const STRUCT_TORUS&) = default;
};

struct STRUCT_ARC : STRUCT_ENTITY {
    STRUCT_POINT2D CenterPoint;
    double Radius = 10.0;
    double StartAngle = 0.0;
    double EndAngle = 1.5707963267948966;

    STRUCT_ARC() { EntityType = ENTITY_ARC; }
    STRUCT_ARC(const STRUCT_POINT2D& center, double radius, double startAngle, double endAngle,
               int32_t layerId = 0);
    STRUCT_ARC(const STRUCT_ARC&) = default;
    STRUCT_ARC& operator=(const STRUCT_ARC&) = default;
};

struct STRUCT_TORUS_ARC : STRUCT_ENTITY {
    STRUCT_POINT2D CenterPoint;
    double InsideRadius = 20.0;
    double OutsideRadius = 50.0;
    double StartAngle = 0.0;
    double EndAngle = 0.7853981633974483;

    STRUCT_TORUS_ARC() { EntityType = ENTITY_TORUS_ARC; }
    STRUCT_TORUS_ARC(const STRUCT_TORUS_ARC&) = default;
    STRUCT_TORUS_ARC& operator=(const STRUCT_TORUS_ARC&) = default;
};

// Places the cell whose Handle is CellHandle (named InstanceName): element (i, j) is the cell's
// content mirrored about its x axis when IsMirror, scaled by Scale, rotated by Angle about the
// cell origin and moved to DesPoint + i*IntervalX along unit(DirCol) + j*IntervalY along
// unit(DirRow).
struct STRUCT_INSTANCE : STRUCT_ENTITY {
    std::string InstanceName;
    uint32_t CellHandle = 0;
    bool IsMirror = false;
    double Angle = 0.0;
    double Scale = 1.0;
    STRUCT_POINT2D DesPoint;
    STRUCT_POINT2D DirCol{1.0, 0.0};
    STRUCT_POINT2D DirRow{0.0, 1.0};
    int32_t ColumnCount = 1;
    int32_t RowCount = 1;
    double IntervalX = 1.0;
    double IntervalY = 1.0;
    EntityBox ElementBox;         // box of element (0, 0) as the last box computation left it
    int32_t ShowFlag = 0;         // 0 shapes and box, 1 shapes only, 2 box only

    STRUCT_INSTANCE() { EntityType = ENTITY_INSTANCE; }
    STRUCT_INSTANCE(const STRUCT_INSTANCE&) = default;
    STRUCT_INSTANCE& operator=(const STRUCT_INSTANCE&) = default;
};

// A cell owns its entities (in insertion order: an entity's 1-based position is its "Order")
// and the snapshot texts of its own history, newest first. Copying a cell is deep.
struct STRUCT_CELL : STRUCT_ENTITY {
    std::string CellName;
    std::vector<std::unique_ptr<STRUCT_ENTITY>> EntityList;
    bool IsGroup = false;
    int32_t ShowFlag = 1;
    EntityBox CellBox;
    int32_t InstanceCount = 0;
    std::deque<std::string> UndoList;
    std::deque<std::string> RedoList;

    STRUCT_CELL() { EntityType = ENTITY_CELL; }
    STRUCT_CELL(const STRUCT_CELL& other);
    STRUCT_CELL& operator=(const STRUCT_CELL& other);
    STRUCT_CELL(STRUCT_CELL&&) noexcept = default;
    STRUCT_CELL& operator=(STRUCT_CELL&&) noexcept = default;
    ~STRUCT_CELL() override = default;
};

// Boxes from points and from values (minimum x, minimum y, maximum x, maximum y).
EntityBox MakeBoxFromTwoPoints(const STRUCT_POINT2D& a, const STRUCT_POINT2D& b);
EntityBox MakeBoxFromValues(double minX, double minY, double maxX, double maxY);

// A new record of the same kind (chosen by EntityType, 1 to 11 and 13), made with the kind's
// copy constructor; null for any other EntityType, for null, and for a record whose EntityType
// does not match its actual type. A cell copy is deep. The caller owns the result.
std::unique_ptr<STRUCT_ENTITY> CloneEntity(const STRUCT_ENTITY* entity);
inline std::unique_ptr<STRUCT_ENTITY> CloneEntity(const STRUCT_ENTITY& entity) { return CloneEntity(&entity); }

// A deep copy of the cell (fields and entities) without its undo and redo texts, for copies
// that are drawn, measured or placed rather than edited.
std::unique_ptr<STRUCT_CELL> CloneCellWithoutHistory(const STRUCT_CELL& cell);
// The cell's own fields only: no entities and no history.
std::unique_ptr<STRUCT_CELL> CloneCellHead(const STRUCT_CELL& cell);

}  // namespace Travine
