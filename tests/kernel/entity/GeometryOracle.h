#pragma once
// Boost.Geometry as an independent oracle for the entity geometry tests.

#include "entity/EntityStruct.h"

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>

#include <cmath>
#include <functional>
#include <vector>

namespace travine::test {

namespace bg = boost::geometry;
using BPoint = bg::model::d2::point_xy<double>;
using BPolygon = bg::model::polygon<BPoint>;
using BLine = bg::model::linestring<BPoint>;
using BBox = bg::model::box<BPoint>;

inline BPolygon ToPolygon(const std::vector<Travine::STRUCT_POINT2D>& points)
{
    BPolygon polygon;
    for (const auto& p : points)
        bg::append(polygon.outer(), BPoint(p.X, p.Y));
    bg::correct(polygon);
    return polygon;
}

inline BLine ToClosedLine(const std::vector<Travine::STRUCT_POINT2D>& points)
{
    BLine line;
    for (const auto& p : points)
        bg::append(line, BPoint(p.X, p.Y));
    if (!points.empty())
        bg::append(line, BPoint(points.front().X, points.front().Y));
    return line;
}

// A dense sampling of a parametric closed curve, counter-clockwise.
inline std::vector<Travine::STRUCT_POINT2D> Sample(const std::function<Travine::STRUCT_POINT2D(double)>& curve,
                                                   double t0, double t1, int count)
{
    std::vector<Travine::STRUCT_POINT2D> points;
    points.reserve(count + 1);
    for (int i = 0; i <= count; ++i)
        points.push_back(curve(t0 + (t1 - t0) * i / count));
    return points;
}

// Largest distance of a vertex of one outline from the boundary of the other, both ways: two
// outlines of one shape stay within the larger of their sagittas.
inline double ShapeDistance(const std::vector<Travine::STRUCT_POINT2D>& a, const std::vector<Travine::STRUCT_POINT2D>& b)
{
    const BLine lineA = ToClosedLine(a);
    const BLine lineB = ToClosedLine(b);
    double worst = 0.0;
    for (const auto& p : a)
        worst = std::max(worst, static_cast<double>(bg::distance(BPoint(p.X, p.Y), lineB)));
    for (const auto& p : b)
        worst = std::max(worst, static_cast<double>(bg::distance(BPoint(p.X, p.Y), lineA)));
    return worst;
}

}  // namespace travine::test
