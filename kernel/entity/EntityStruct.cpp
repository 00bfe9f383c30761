/*
 * Builds layout records, grows their extents boxes and makes deep copies of them. The constructors
 * here stamp EntityType, and CloneEntity later switches on that code to pick the concrete type to
 * copy. Cell copying and CloneEntity call each other: a cell's entities are cloned one by one, and
 * a cell among them goes through the cell copy constructor again. Copies keep the source's Handle
 * and LayerID, so a caller that needs a distinct record has to change these itself.
 */
#include "entity/EntityStruct.h"

#include "Common/Log/KernelLog.h"

#include <algorithm>
#include <cmath>

namespace Travine {

// Empty() is the neutral start because its minima and maxima lose to ordinary coordinates. The
// all-zero box is not neutral: merging it with {5, 5, 9, 9} gives {0, 0, 9, 9}, pulling the origin
// in.
void EntityBox::Merge(const EntityBox& other)
{
    MinX = std::min(MinX, other.MinX);
    MinY = std::min(MinY, other.MinY);
    MaxX = std::max(MaxX, other.MaxX);
    MaxY = std::max(MaxY, other.MaxY);
}

// Both minima and maxima are updated for every point, so the first point added to Empty(), say (3,
// 4), leaves {3, 4, 3, 4}.
void EntityBox::Add(double x, double y)
{
    MinX = std::min(MinX, x);
    MinY = std::min(MinY, y);
    MaxX = std::max(MaxX, x);
    MaxY = std::max(MaxY, y);
}

STRUCT_POINT2D::STRUCT_POINT2D(double x, double y, int32_t layerId) : X(x), Y(y)
{
    // EntityType and LayerID belong to the base struct, so they are assigned in the body; a
    // derived initializer list cannot name them.
    EntityType = ENTITY_POINT;
    LayerID = layerId;
}

STRUCT_POINT2D& STRUCT_POINT2D::operator+=(const STRUCT_POINT2D& other)
{
    X += other.X;
    Y += other.Y;
    return *this;
}

STRUCT_POINT2D& STRUCT_POINT2D::operator-=(const STRUCT_POINT2D& other)
{
    X -= other.X;
    Y -= other.Y;
    return *this;
}

// Uses std::hypot so that squaring large differences does not overflow on the way.
double STRUCT_POINT2D::Distance(const STRUCT_POINT2D& other) const
{
    return std::hypot(X - other.X, Y - other.Y);
}

// Only X and Y are taken from the given points. Their handle, layer and pick state are dropped,
// and the nested points stay on layer 0 whatever layerId says.
STRUCT_LINE::STRUCT_LINE(const STRUCT_POINT2D& start, const STRUCT_POINT2D& end, double lineWidth,
                         int32_t layerId)
    : StartPoint(start.X, start.Y), EndPoint(end.X, end.Y), LineWidth(lineWidth)
{
    EntityType = ENTITY_LINE;
    LayerID = layerId;
}

// Corners (10, 40) and (30, 10) give centre (20, 25), width 20 and height 30. The absolute
// differences make the corner order irrelevant, and Angle keeps its default of 0.
STRUCT_RECTANGLE::STRUCT_RECTANGLE(const STRUCT_POINT2D& corner1, const STRUCT_POINT2D& corner2,
                                   int32_t layerId)
    : CenterPoint((corner1.X + corner2.X) * 0.5, (corner1.Y + corner2.Y) * 0.5),
      Width(std::fabs(corner1.X - corner2.X)),
      Height(std::fabs(corner1.Y - corner2.Y))
{
    EntityType = ENTITY_RECTANGLE;
    LayerID = layerId;
}

// Unlike the centre and end points of other shapes, the points are copied as whole records, with
// all their base fields.
STRUCT_POLYGON_LINE::STRUCT_POLYGON_LINE(const std::vector<STRUCT_POINT2D>& points, double lineWidth,
                                         int32_t layerId)
    : PointArray(points), LineWidth(lineWidth)
{
    EntityType = ENTITY_POLYGON_LINE;
    LayerID = layerId;
}

STRUCT_POLYGON_REGION::STRUCT_POLYGON_REGION(const std::vector<STRUCT_POINT2D>& points, int32_t layerId)
    : PointArray(points)
{
    EntityType = ENTITY_POLYGON_REGION;
    LayerID = layerId;
}

STRUCT_ELLIPSE::STRUCT_ELLIPSE(const STRUCT_POINT2D& center, double radius1, double radius2, double angle,
                               int32_t layerId)
    : CenterPoint(center.X, center.Y), Radius1(radius1), Radius2(radius2), Angle(angle)
{
    EntityType = ENTITY_ELLIPSE;
    LayerID = layerId;
}

STRUCT_CIRCLE::STRUCT_CIRCLE(const STRUCT_POINT2D& center, double radius, int32_t layerId)
    : CenterPoint(center.X, center.Y), Radius(radius)
{
    EntityType = ENTITY_CIRCLE;
    LayerID = layerId;
}

STRUCT_TORUS::STRUCT_TORUS(const STRUCT_POINT2D& center, double outsideRadius, double insideRadius,
                           int32_t layerId)
    : CenterPoint(center.X, center.Y), InsideRadius(insideRadius), OutsideRadius(outsideRadius)
{
    EntityType = ENTITY_TORUS;
    LayerID = layerId;
}

STRUCT_ARC::STRUCT_ARC(const STRUCT_POINT2D& center, double radius, double startAngle, double endAngle,
                       int32_t layerId)
    : CenterPoint(center.X, center.Y), Radius(radius), StartAngle(startAngle), EndAngle(endAngle)
{
    EntityType = ENTITY_ARC;
    LayerID = layerId;
}

namespace {

// The cell's own fields after its name: neither entities nor history.
void CopyCellFields(const STRUCT_CELL& from, STRUCT_CELL& to)
{
    to.IsGroup = from.IsGroup;
    to.ShowFlag = from.ShowFlag;
    to.CellBox = from.CellBox;
    to.InstanceCount = from.InstanceCount;
}

// Copies the cell's fields and a deep copy of its entities, but not its history.
void CopyCellContent(const STRUCT_CELL& from, STRUCT_CELL& to)
{
    to.EntityList.reserve(from.EntityList.size());
    for (const auto& entity : from.EntityList) {
        auto copy = CloneEntity(entity.get());
        if (!copy) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "STRUCT_CELL Copy Constructor Error! EntityType:%u",
                                             entity ? static_cast<unsigned>(entity->EntityType) : 0u);
            // Stops instead of skipping, so the copy holds an unbroken prefix of the source and
            // the kept entities retain their positions. If the third of five entities fails, the
            // copy has two; the cell's own fields are still copied below.
            break;
        }
        to.EntityList.push_back(std::move(copy));
    }
    CopyCellFields(from, to);
}

}  // namespace

// The base part and name are set in the initializer list, the entities and remaining fields by the
// helper, and the history is added last because the helper leaves it out.
STRUCT_CELL::STRUCT_CELL(const STRUCT_CELL& other) : STRUCT_ENTITY(other), CellName(other.CellName)
{
    CopyCellContent(other, *this);
    UndoList = other.UndoList;
    RedoList = other.RedoList;
}

std::unique_ptr<STRUCT_CELL> CloneCellHead(const STRUCT_CELL& cell)
{
    auto copy = std::make_unique<STRUCT_CELL>();
    // Assigns through base references so that only the STRUCT_ENTITY part is copied. A plain cell
    // assignment would deep-copy the entities and history too.
    static_cast<STRUCT_ENTITY&>(*copy) = static_cast<const STRUCT_ENTITY&>(cell);
    copy->CellName = cell.CellName;
    CopyCellFields(cell, *copy);
    return copy;
}

// The head copy starts with an empty EntityList, as CopyCellContent requires. Only this cell's
// history is left out: a cell inside EntityList is cloned by its copy constructor and keeps its
// texts.
std::unique_ptr<STRUCT_CELL> CloneCellWithoutHistory(const STRUCT_CELL& cell)
{
    auto copy = CloneCellHead(cell);
    CopyCellContent(cell, *copy);
    return copy;
}

STRUCT_CELL& STRUCT_CELL::operator=(const STRUCT_CELL& other)
{
    if (this != &other) {
        // The full copy is made before anything in this cell changes, so an exception while
        // copying leaves the cell as it was. The move then releases the old entities.
        STRUCT_CELL copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Sorts each axis separately, so (5, 1) and (2, 7) give {2, 1, 5, 7}.
EntityBox MakeBoxFromTwoPoints(const STRUCT_POINT2D& a, const STRUCT_POINT2D& b)
{
    return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

// Takes the values as they come, without sorting; swapped arguments produce an inverted box.
EntityBox MakeBoxFromValues(double minX, double minY, double maxX, double maxY)
{
    return {minX, minY, maxX, maxY};
}

namespace {

template <typename Record>
std::unique_ptr<STRUCT_ENTITY> CloneAs(const STRUCT_ENTITY* entity)
{
    // The kind code decides, but only a record of that actual type may be copied as one.
    const auto* typed = dynamic_cast<const Record*>(entity);
    // A mismatch between code and type ends as null, the same result as an unknown code, so
    // callers need one check only.
    if (!typed)
        return nullptr;
    return std::make_unique<Record>(*typed);
}

}  // namespace

std::unique_ptr<STRUCT_ENTITY> CloneEntity(const STRUCT_ENTITY* entity)
{
    if (!entity)
        return nullptr;
    switch (entity->EntityType) {
    case ENTITY_POINT: return CloneAs<STRUCT_POINT2D>(entity);
    case ENTITY_LINE: return CloneAs<STRUCT_LINE>(entity);
    case ENTITY_RECTANGLE: return CloneAs<STRUCT_RECTANGLE>(entity);
    case ENTITY_POLYGON_LINE: return CloneAs<STRUCT_POLYGON_LINE>(entity);
    case ENTITY_POLYGON_REGION: return CloneAs<STRUCT_POLYGON_REGION>(entity);
    case ENTITY_ELLIPSE: return CloneAs<STRUCT_ELLIPSE>(entity);
    case ENTITY_CIRCLE: return CloneAs<STRUCT_CIRCLE>(entity);
    case ENTITY_TORUS: return CloneAs<STRUCT_TORUS>(entity);
    case ENTITY_ARC: return CloneAs<STRUCT_ARC>(entity);
    case ENTITY_TORUS_ARC: return CloneAs<STRUCT_TORUS_ARC>(entity);
    case ENTITY_INSTANCE: return CloneAs<STRUCT_INSTANCE>(entity);
    // Copies the undo and redo texts as well, since this runs the cell's copy constructor.
    case ENTITY_CELL: return CloneAs<STRUCT_CELL>(entity);
    default: return nullptr;
    }
}

}  // namespace Travine
