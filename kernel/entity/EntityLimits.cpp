/*
 * Judges entity records before a document stores them and answers what a shape covers, whether it
 * has area and how its reference is named. FindBeyondLayout is the widest check: it runs
 * FindInvalidField over the single fields first, then builds the covered box with ShapeExtent or
 * ReferenceExtent and hands it to IsWithinLayout. Most field checks come down to IsLayoutLength,
 * so a change there moves the limit for points, radii, widths and boxes together. The functions
 * keep no state; they switch on EntityType, and a record whose kind is not listed passes the check
 * concerned.
 */
#include "entity/EntityLimits.h"

#include "entity/CellInstanceMath.h"
#include "entity/CellListJson.h"
#include "entity/EntityMath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace Travine {

namespace {

// Shared by the four name functions below, so that building, stripping and matching a name agree.
// The comparison is case-sensitive.
constexpr std::string_view kImportPrefix = "instance";

// Tests both axes, so one NaN or infinite coordinate is enough to refuse the point.
bool IsPoint(const STRUCT_POINT2D& point)
{
    return IsLayoutLength(point.X) && IsLayoutLength(point.Y);
}

// The first bad field among (name, usable) pairs, in order.
struct FieldCheck {
    const char* name;
    bool usable;
};

// Order decides which field is reported when several are bad. The whole list is built before the
// first test, so each condition has been evaluated by then and none may rely on an earlier one
// having passed.
const char* FirstBad(std::initializer_list<FieldCheck> checks)
{
    for (const FieldCheck& check : checks) {
        if (!check.usable)
            return check.name;
    }
    return nullptr;
}

// An empty list passes: this judges values only, and HasTooFewPoints judges the count.
bool IsPointList(const std::vector<STRUCT_POINT2D>& points)
{
    for (const STRUCT_POINT2D& point : points) {
        if (!IsPoint(point))
            return false;
    }
    return true;
}

}  // namespace

// The null data manager is enough here because only references and cells pass it on;
// FindBeyondLayout sends references to ReferenceExtent instead. A line from (0, 0) to (1000, 0) of
// width 100 has the box 0, 0, 1000, 0 and the extent -50, -50, 1050, 50.
EntityBox ShapeExtent(const STRUCT_ENTITY& shape)
{
    EntityBox box = CEntityMath::GetBox(nullptr, &shape);
    double grow = 0.0;
    switch (shape.EntityType) {
    case ENTITY_LINE: grow = static_cast<const STRUCT_LINE&>(shape).LineWidth / 2.0; break;
    case ENTITY_RECTANGLE: grow = static_cast<const STRUCT_RECTANGLE&>(shape).LineWidth / 2.0; break;
    case ENTITY_POLYGON_LINE: {
        const auto& line = static_cast<const STRUCT_POLYGON_LINE&>(shape);
        // The larger extension is added on all four sides, whichever way the ends point, so the
        // box may be larger than the drawn line. The 0.0 keeps negative extensions from shrinking
        // it: width 100 with extensions 30 and -20 grows by 50 + 30 = 80.
        grow = line.LineWidth / 2.0 + std::max({0.0, line.BeginExtension, line.EndExtension});
        break;
    }
    default: break;
    }
    grow = std::fabs(grow);
    // An inverted box, as a polyline without points gives, is handed back untouched so that
    // growing cannot make it look like a real one. The negated comparison also sends a NaN growth
    // this way.
    if (box.IsInverted() || !(grow > 0.0))
        return box;
    return {box.MinX - grow, box.MinY - grow, box.MaxX + grow, box.MaxY + grow};
}

EntityBox ReferenceExtent(const STRUCT_INSTANCE& reference, const EntityBox& cellExtent)
{
    // A reference to an empty cell covers nothing; placing an inverted box would mix up its
    // corners. IsWithinLayout then accepts it.
    if (cellExtent.IsInverted())
        return cellExtent;
    return CInstanceMath::ArrayBox(reference, CInstanceMath::PlaceBox(reference, cellExtent));
}

bool IsWithinLayout(const EntityBox& box)
{
    if (box.IsInverted())
        return true;
    return IsLayoutLength(box.MinX) && IsLayoutLength(box.MinY) && IsLayoutLength(box.MaxX) &&
           IsLayoutLength(box.MaxY);
}

// A record can pass field by field and still reach too far: a circle of radius 1000 at X =
// 2147483000 has usable fields, but its box ends at 2147484000, above 2147483647, so the answer is
// "Extent". The casts rely on EntityType matching the record's real class. For a reference,
// cellExtent must hold a callable, since calling an empty std::function throws.
const char* FindBeyondLayout(const STRUCT_ENTITY& record, const std::function<EntityBox(uint32_t)>& cellExtent)
{
    // Comes before the box so that a bad value is reported under its own field name and the box is
    // worked out from finite numbers.
    if (const char* field = FindInvalidField(record))
        return field;
    EntityBox extent;
    if (record.EntityType == ENTITY_INSTANCE) {
        const auto& instance = static_cast<const STRUCT_INSTANCE&>(record);
        extent = ReferenceExtent(instance, cellExtent(instance.CellHandle));
    } else {
        extent = ShapeExtent(record);
    }
    return IsWithinLayout(extent) ? nullptr : "Extent";
}

// A NaN fails both comparisons. FindInvalidField asks only for a finite dose, so a dose of 0 or
// below passes there and is refused only here.
bool IsUsableDose(double dose)
{
    return dose > 0.0 && dose <= kMaxDose;
}

bool IsArrayCount(int64_t count)
{
    return count >= 0 && count <= kMaxArrayCount;
}

// The direction need not be of unit length: (3, 4) has length 5 and passes, (0, 0) is refused
// because it points nowhere.
bool IsArrayDirection(const STRUCT_POINT2D& direction)
{
    const double length = std::hypot(direction.X, direction.Y);
    return IsPoint(direction) && length > 0.0 && std::isfinite(length);
}

size_t MinimumPointCount(int32_t entityType)
{
    switch (entityType) {
    case ENTITY_POLYGON_REGION: return 3;
    case ENTITY_POLYGON_LINE: return 2;
    default: return 0;
    }
}

// The dynamic_cast guards against a record whose EntityType does not match its class: it is
// reported as having enough points instead of being misread.
bool HasTooFewPoints(const STRUCT_ENTITY& entity)
{
    if (entity.EntityType == ENTITY_POLYGON_REGION)
        if (const auto* e = dynamic_cast<const STRUCT_POLYGON_REGION*>(&entity))
            return e->PointArray.size() < MinimumPointCount(ENTITY_POLYGON_REGION);
    if (entity.EntityType == ENTITY_POLYGON_LINE)
        if (const auto* e = dynamic_cast<const STRUCT_POLYGON_LINE*>(&entity))
            return e->PointArray.size() < MinimumPointCount(ENTITY_POLYGON_LINE);
    return false;
}

bool HasNoArea(const STRUCT_ENTITY& entity)
{
    // Written so that a NaN counts as no area.
    switch (entity.EntityType) {
    // Both sides must be above 0, so a negative width counts as no area too, although
    // IsLayoutLength lets it through.
    case ENTITY_RECTANGLE:
        if (const auto* e = dynamic_cast<const STRUCT_RECTANGLE*>(&entity))
            return !(e->Width > 0.0 && e->Height > 0.0);
        return false;
    case ENTITY_CIRCLE:
        if (const auto* e = dynamic_cast<const STRUCT_CIRCLE*>(&entity))
            return !(e->Radius > 0.0);
        return false;
    case ENTITY_ELLIPSE:
        if (const auto* e = dynamic_cast<const STRUCT_ELLIPSE*>(&entity))
            return !(e->Radius1 > 0.0 && e->Radius2 > 0.0);
        return false;
    // An inner radius of 0 is accepted when the outer one is above 0; equal radii leave no band
    // and are refused.
    case ENTITY_TORUS:
        if (const auto* e = dynamic_cast<const STRUCT_TORUS*>(&entity))
            return !(e->InsideRadius < e->OutsideRadius && e->OutsideRadius > 0.0);
        return false;
    case ENTITY_TORUS_ARC:
        if (const auto* e = dynamic_cast<const STRUCT_TORUS_ARC*>(&entity))
            return !(e->InsideRadius < e->OutsideRadius && e->OutsideRadius > 0.0);
        return false;
    case ENTITY_POLYGON_REGION:
        if (const auto* e = dynamic_cast<const STRUCT_POLYGON_REGION*>(&entity)) {
            // Twice the signed area, about the first point (the terms stay small far out).
            const auto& p = e->PointArray;
            if (p.size() < 3)
                return true;
            // Sums the cross products of a fan of triangles from the first point. The square (0,
            // 0), (10, 0), (10, 10), (0, 10) gives 100 + 100 = 200, twice its area of 100. The
            // sign depends on the winding, hence the fabs below.
            double twice = 0.0;
            for (size_t i = 1; i + 1 < p.size(); ++i)
                twice += (p[i].X - p[0].X) * (p[i + 1].Y - p[0].Y) - (p[i + 1].X - p[0].X) * (p[i].Y - p[0].Y);
            return !(std::fabs(twice) > 0.0);
        }
        return false;
    default: return false;
    }
}

double ShortestSide(const STRUCT_ENTITY& entity)
{
    // Infinity makes any "shorter than the minimum" test false, so kinds without a side need no
    // special case at the caller.
    constexpr double none = std::numeric_limits<double>::infinity();
    switch (entity.EntityType) {
    case ENTITY_RECTANGLE:
        if (const auto* e = dynamic_cast<const STRUCT_RECTANGLE*>(&entity))
            return std::min(std::fabs(e->Width), std::fabs(e->Height));
        return none;
    case ENTITY_ELLIPSE:
        if (const auto* e = dynamic_cast<const STRUCT_ELLIPSE*>(&entity))
            return std::min(std::fabs(e->Radius1), std::fabs(e->Radius2));
        return none;
    case ENTITY_CIRCLE:
        if (const auto* e = dynamic_cast<const STRUCT_CIRCLE*>(&entity))
            return std::fabs(e->Radius);
        return none;
    case ENTITY_ARC:
        if (const auto* e = dynamic_cast<const STRUCT_ARC*>(&entity))
            return std::fabs(e->Radius);
        return none;
    // No fabs here: an inner radius at or above the outer one gives 0 or less and so falls below
    // any positive minimum. Radii 40 and 45 give min(5, 45) = 5. The outer radius takes part
    // because a negative inner radius would make the ring look wider than it is.
    case ENTITY_TORUS:
        if (const auto* e = dynamic_cast<const STRUCT_TORUS*>(&entity))
            return std::min(e->OutsideRadius - e->InsideRadius, e->OutsideRadius);
        return none;
    case ENTITY_TORUS_ARC:
        if (const auto* e = dynamic_cast<const STRUCT_TORUS_ARC*>(&entity))
            return std::min(e->OutsideRadius - e->InsideRadius, e->OutsideRadius);
        return none;
    case ENTITY_POLYGON_REGION:
        if (const auto* e = dynamic_cast<const STRUCT_POLYGON_REGION*>(&entity)) {
            // There is no first point to start the box from; 0 makes the empty polygon too short
            // for any positive minimum.
            if (e->PointArray.empty())
                return 0.0;
            // Measures the upright box, not the edges: the triangle (0, 0), (50, 0), (0, 8) gives
            // min(50, 8) = 8.
            double minX = e->PointArray[0].X, maxX = minX, minY = e->PointArray[0].Y, maxY = minY;
            for (const auto& p : e->PointArray) {
                minX = std::min(minX, p.X);
                maxX = std::max(maxX, p.X);
                minY = std::min(minY, p.Y);
                maxY = std::max(maxY, p.Y);
            }
            return std::min(maxX - minX, maxY - minY);
        }
        return none;
    default: return none;
    }
}

// Returns a view into the caller's characters, so it must not outlive them. One prefix is removed
// at most: "instanceinstanceA" becomes "instanceA".
std::string_view WithoutImportPrefix(std::string_view referenceName)
{
    if (referenceName.starts_with(kImportPrefix))
        referenceName.remove_prefix(kImportPrefix.size());
    return referenceName;
}

// Adds the prefix without looking for one already there, so that WithoutImportPrefix gives back
// exactly the cell name that went in.
std::string ImportReferenceName(std::string_view cellName)
{
    std::string name(kImportPrefix);
    name.append(cellName);
    return name;
}

// Both limits are included and negative values pass, since coordinates use this test as well as
// lengths.
bool IsLayoutLength(double nanometres)
{
    return std::isfinite(nanometres) && std::fabs(nanometres) <= kMaxLayoutNm;
}

// The result points to a string literal and stays valid. A record whose class does not match its
// EntityType gives null, as no field can be read from it.
const char* FindInvalidField(const STRUCT_ENTITY& entity)
{
    // Tested before the kind is looked at, so it also applies to kinds the switch does not list.
    if (!std::isfinite(entity.Dose))
        return "Dose";
    switch (entity.EntityType) {
    case ENTITY_POINT: {
        const auto* e = dynamic_cast<const STRUCT_POINT2D*>(&entity);
        return e ? FirstBad({{"X", IsLayoutLength(e->X)}, {"Y", IsLayoutLength(e->Y)}}) : nullptr;
    }
    case ENTITY_LINE: {
        const auto* e = dynamic_cast<const STRUCT_LINE*>(&entity);
        return e ? FirstBad({{"StartPoint", IsPoint(e->StartPoint)},
                             {"EndPoint", IsPoint(e->EndPoint)},
                             {"LineWidth", IsLayoutLength(e->LineWidth)}})
                 : nullptr;
    }
    case ENTITY_RECTANGLE: {
        const auto* e = dynamic_cast<const STRUCT_RECTANGLE*>(&entity);
        return e ? FirstBad({{"CenterPoint", IsPoint(e->CenterPoint)},
                             {"Width", IsLayoutLength(e->Width)},
                             {"Height", IsLayoutLength(e->Height)},
                             {"Angle", std::isfinite(e->Angle)},
                             {"LineWidth", IsLayoutLength(e->LineWidth)}})
                 : nullptr;
    }
    case ENTITY_POLYGON_LINE: {
        const auto* e = dynamic_cast<const STRUCT_POLYGON_LINE*>(&entity);
        return e ? FirstBad({{"PointArray", IsPointList(e->PointArray)}, {"LineWidth", IsLayoutLength(e->LineWidth)}})
                 : nullptr;
    }
    case ENTITY_POLYGON_REGION: {
        const auto* e = dynamic_cast<const STRUCT_POLYGON_REGION*>(&entity);
        return e ? FirstBad({{"PointArray", IsPointList(e->PointArray)}}) : nullptr;
    }
    case ENTITY_ELLIPSE: {
        const auto* e = dynamic_cast<const STRUCT_ELLIPSE*>(&entity);
        return e ? FirstBad({{"CenterPoint", IsPoint(e->CenterPoint)},
                             {"Radius1", IsLayoutLength(e->Radius1)},
                             {"Radius2", IsLayoutLength(e->Radius2)},
                             {"Angle", std::isfinite(e->Angle)}})
                 : nullptr;
    }
    case ENTITY_CIRCLE: {
        const auto* e = dynamic_cast<const STRUCT_CIRCLE*>(&entity);
        return e ? FirstBad({{"CenterPoint", IsPoint(e->CenterPoint)}, {"Radius", IsLayoutLength(e->Radius)}})
                 : nullptr;
    }
    case ENTITY_TORUS: {
        const auto* e = dynamic_cast<const STRUCT_TORUS*>(&entity);
        return e ? FirstBad({{"CenterPoint", IsPoint(e->CenterPoint)},
                             {"InsideRadius", IsLayoutLength(e->InsideRadius)},
                             {"OutsideRadius", IsLayoutLength(e->OutsideRadius)}})
                 : nullptr;
    }
    case ENTITY_ARC: {
        const auto* e = dynamic_cast<const STRUCT_ARC*>(&entity);
        return e ? FirstBad({{"CenterPoint", IsPoint(e->CenterPoint)},
                             {"Radius", IsLayoutLength(e->Radius)},
                             {"StartAngle", std::isfinite(e->StartAngle)},
                             {"EndAngle", std::isfinite(e->EndAngle)}})
                 : nullptr;
    }
    case ENTITY_TORUS_ARC: {
        const auto* e = dynamic_cast<const STRUCT_TORUS_ARC*>(&entity);
        return e ? FirstBad({{"CenterPoint", IsPoint(e->CenterPoint)},
                             {"InsideRadius", IsLayoutLength(e->InsideRadius)},
                             {"OutsideRadius", IsLayoutLength(e->OutsideRadius)},
                             {"StartAngle", std::isfinite(e->StartAngle)},
                             {"EndAngle", std::isfinite(e->EndAngle)}})
                 : nullptr;
    }
    // A negative scale is accepted, only 0 is not. The directions must have a length, while the
    // counts may be 0.
    case ENTITY_INSTANCE: {
        const auto* e = dynamic_cast<const STRUCT_INSTANCE*>(&entity);
        if (!e)
            return nullptr;
        // A magnification beyond the largest length would carry any 1 nm out of range.
        const bool scale = std::isfinite(e->Scale) && e->Scale != 0.0 && std::fabs(e->Scale) <= kMaxLayoutNm;
        return FirstBad({{"Angle", std::isfinite(e->Angle)},
                         {"Scale", scale},
                         {"DesPoint", IsPoint(e->DesPoint)},
                         {"DirCol", IsArrayDirection(e->DirCol)},
                         {"DirRow", IsArrayDirection(e->DirRow)},
                         {"ColumnCount", IsArrayCount(e->ColumnCount)},
                         {"RowCount", IsArrayCount(e->RowCount)},
                         {"IntervalX", IsLayoutLength(e->IntervalX)},
                         {"IntervalY", IsLayoutLength(e->IntervalY)},
                         {"ShowFlag", e->ShowFlag >= 0 && e->ShowFlag <= 2}});
    }
    default: return nullptr;
    }
}

// The size test makes sure a prefix was really there: for the cell "A", "instanceA" has 8 + 1
// characters and leaves "A". The name "instanceA" matches both the cell "A" and a cell itself
// named "instanceA".
bool ReferenceNamesCell(const std::string& referenceName, const std::string& cellName)
{
    if (referenceName == cellName)
        return true;
    const std::string_view name(referenceName);
    return name.size() == kImportPrefix.size() + cellName.size() && WithoutImportPrefix(name) == cellName;
}

std::string ReferenceNameFor(const std::string& referenceName, const std::string& knownName,
                             const std::string& cellName)
{
    // Must come before the prefix test: when the cell's own name was "instanceB" and the reference
    // carries just that, it is a plain name, and renaming to "C" gives "C", not "instanceC".
    if (referenceName == knownName)
        return cellName;
    // With knownName "A", the reference "instanceA" becomes "instanceB" for a cell now named "B".
    // What follows the prefix is not compared with knownName.
    if (std::string_view(referenceName).starts_with(kImportPrefix))
        return ImportReferenceName(cellName);
    return cellName;
}

}  // namespace Travine
