/*
 * Reduces a cell hierarchy to flat shapes per layer key and compares such shapes by area. Flatten
 * walks a cell's entities, recurses through instances using placed copies, and appends to the
 * caller's FlatShapes, so repeated calls accumulate. Polygons are held in Clipper integers scaled
 * by kClip, and Area divides by kClip squared to get back to input units. MergedArea and XorArea
 * take a union first, so overlaps count once and the way a region is split does not matter.
 */
#include "ImportTestFlatten.h"

#include "entity/CellInstanceMath.h"
#include "geomseg/PathOutline.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Travine;

namespace importtest {

// Rounds to nearest, because a rotated coordinate can land just under its integer and truncation
// would move it by a whole unit.
ClipperLib::IntPoint Pt(double x, double y)
{
    return {static_cast<ClipperLib::cInt>(std::llround(x * kClip)), static_cast<ClipperLib::cInt>(std::llround(y * kClip))};
}

void Flatten(const STRUCT_CELL& cell, const std::map<uint32_t, const STRUCT_CELL*>& cells, const LayerKey& key,
             Wires wires, FlatShapes& out)
{
    for (const auto& entity : cell.EntityList) {
        ClipperLib::Path path;
        switch (entity->EntityType) {
        case ENTITY_POLYGON_REGION:
            for (const auto& p : static_cast<const STRUCT_POLYGON_REGION&>(*entity).PointArray)
                path.push_back(Pt(p.X, p.Y));
            break;
        case ENTITY_RECTANGLE: {
            const auto& box = static_cast<const STRUCT_RECTANGLE&>(*entity);
            const double c = std::cos(box.Angle);
            const double s = std::sin(box.Angle);
            // Goes round the corners counter-clockwise, turning each about the centre by Angle in
            // radians. With Width 4, Height 2 and a quarter turn, the corner (2, 1) moves to (-1,
            // 2).
            for (const auto& [u, v] : {std::pair{-1, -1}, std::pair{1, -1}, std::pair{1, 1}, std::pair{-1, 1}}) {
                const double x = u * box.Width / 2;
                const double y = v * box.Height / 2;
                path.push_back(Pt(box.CenterPoint.X + x * c - y * s, box.CenterPoint.Y + x * s + y * c));
            }
            break;
        }
        case ENTITY_POLYGON_LINE: {
            const auto& line = static_cast<const STRUCT_POLYGON_LINE&>(*entity);
            if (wires == Wires::CentreLines) {
                // Centre lines keep their input units as doubles and go to out.paths; the continue
                // skips the polygon push after the switch.
                FlatPath flat{key(*entity), line.LineWidth, {}};
                for (const auto& p : line.PointArray)
                    flat.points.emplace_back(p.X, p.Y);
                out.paths.push_back(flat);
                continue;
            }
            if (wires == Wires::Outlines) {
                // Clipper units are picometres, the conversion's unit, with its 1 nm arc tolerance.
                ZRPath64 centre;
                for (const auto& p : line.PointArray) {
                    const ClipperLib::IntPoint q = Pt(p.X, p.Y);
                    centre.push_back({q.X, q.Y});
                }
                ZRPathStyle style;
                style.width = std::llround(line.LineWidth * kClip);
                style.pathType = line.LineType;
                style.beginExtension = std::llround(line.BeginExtension * kClip);
                style.endExtension = std::llround(line.EndExtension * kClip);
                style.arcTolerance = 1000;
                ZRPaths64 rings;
                EXPECT_TRUE(BuildPathOutline(centre, style, rings));
                // One path may yield several rings, and each is stored as its own polygon under
                // the same key.
                for (const ZRPath64& ring : rings) {
                    ClipperLib::Path polygon;
                    for (const ZRPoint64& p : ring)
                        polygon.push_back({p.x, p.y});
                    out.polygons[key(*entity)].push_back(polygon);
                }
                continue;
            }
            // The remaining mode builds a rectangle by hand and needs two distinct points, since
            // the direction is divided by the length. Along the line runs s, across it t: from
            // (0,0) to (10,0) with width 2 and type 2, the corners span (-1,-1) to (11,1).
            EXPECT_EQ(line.PointArray.size(), 2u);
            const STRUCT_POINT2D& a = line.PointArray[0];
            const STRUCT_POINT2D& b = line.PointArray[1];
            const double len = a.Distance(b);
            const double w = line.LineWidth / 2;
            const double ux = (b.X - a.X) / len;
            const double uy = (b.Y - a.Y) / len;
            const double ext = line.LineType == 2 ? w : 0.0;
            for (const auto& [s, t] : {std::pair{-ext, -w}, std::pair{len + ext, -w}, std::pair{len + ext, w}, std::pair{-ext, w}})
                path.push_back(Pt(a.X + s * ux - t * uy, a.Y + s * uy + t * ux));
            break;
        }
        case ENTITY_INSTANCE: {
            const auto& ref = static_cast<const STRUCT_INSTANCE&>(*entity);
            // at() throws for a handle missing from the map.
            const STRUCT_CELL* target = cells.at(ref.CellHandle);
            for (int c = 0; c < ref.ColumnCount; ++c)
                for (int r = 0; r < ref.RowCount; ++r) {
                    // Placement changes the cell, so it works on a copy; the target is shared by
                    // other array positions and instances. The recursion ends at cells without
                    // instances, so the hierarchy must not contain itself.
                    STRUCT_CELL placed(*target);
                    CInstanceMath::PlaceCell(ref, c, r, placed);
                    Flatten(placed, cells, key, wires, out);
                }
            continue;
        }
        default:
            ADD_FAILURE() << "unexpected entity type " << entity->EntityType;
            continue;
        }
        out.polygons[key(*entity)].push_back(path);
    }
}

double Area(const ClipperLib::Paths& paths)
{
    // Sums signed areas and drops the sign last, so holes, which Clipper orients the other way,
    // are subtracted: a 10 by 10 square with a 4 by 4 hole gives 84.
    double area = 0;
    for (const auto& p : paths)
        area += ClipperLib::Area(p);
    return std::fabs(area) / (kClip * kClip);
}

namespace {

ClipperLib::Paths Union(const ClipperLib::Paths& paths)
{
    ClipperLib::Clipper clipper;
    clipper.AddPaths(paths, ClipperLib::ptSubject, true);
    ClipperLib::Paths result;
    // Non-zero filling keeps the overlap of two shapes with the same orientation, where the
    // winding is 2; even-odd would cut it out.
    clipper.Execute(ClipperLib::ctUnion, result, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    return result;
}

}  // namespace

// Two identical squares of area 100 give 100 here, but 200 from Area.
double MergedArea(const ClipperLib::Paths& paths)
{
    return Area(Union(paths));
}

// Zero means that both sets cover the same region, even if one is a whole square and the other its
// two halves. The optional areaOfA receives the merged area of a, which gives a scale for judging
// the difference.
double XorArea(const ClipperLib::Paths& a, const ClipperLib::Paths& b, double* areaOfA)
{
    const ClipperLib::Paths ua = Union(a);
    const ClipperLib::Paths ub = Union(b);
    if (areaOfA)
        *areaOfA = Area(ua);
    ClipperLib::Clipper clipper;
    clipper.AddPaths(ua, ClipperLib::ptSubject, true);
    clipper.AddPaths(ub, ClipperLib::ptClip, true);
    ClipperLib::Paths diff;
    clipper.Execute(ClipperLib::ctXor, diff, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    return Area(diff);
}

}  // namespace importtest
