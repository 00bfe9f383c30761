#include "gdstk/gdstk.h"

#include "files/GdsRecordWriter.h"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace gdstk {

namespace {

using ClipperLib::cInt;
using ClipperLib::IntPoint;
using ClipperLib::Path;
using ClipperLib::Paths;

// The record writer's limit: one XY record holds 8191 points, the closing one included.
constexpr uint64_t kMaxFilePoints = 8190;

Path ToPath(const Polygon& polygon, double scaling)
{
    Path path;
    path.reserve(polygon.point_array.size());
    for (const Vec2& p : polygon.point_array)
        path.emplace_back(static_cast<cInt>(std::llround(p.x * scaling)), static_cast<cInt>(std::llround(p.y * scaling)));
    return path;
}

// Joins each hole into the outer contour by a zero-width cut running left from the hole's
// leftmost point to the nearest edge already in the contour. Holes are taken from left to
// right, so a cut can only meet the outer contour or a hole joined before it.
std::vector<IntPoint> LinkHoles(Path outer, std::vector<const Path*> holes)
{
    auto leftmost = [](const Path& p) {
        size_t best = 0;
        for (size_t i = 1; i < p.size(); ++i)
            if (p[i].X < p[best].X || (p[i].X == p[best].X && p[i].Y < p[best].Y))
                best = i;
        return best;
    };
    std::vector<std::pair<size_t, const Path*>> order;
    order.reserve(holes.size());
    for (const Path* h : holes)
        order.emplace_back(leftmost(*h), h);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const IntPoint& pa = (*a.second)[a.first];
        const IntPoint& pb = (*b.second)[b.first];
        return pa.X != pb.X ? pa.X < pb.X : pa.Y < pb.Y;
    });
    for (const auto& [start, hole] : order) {
        const IntPoint h = (*hole)[start];
        // Nearest crossing of the ray y = h.Y, x < h.X with an edge of the contour.
        size_t bestEdge = outer.size();
        double bestX = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < outer.size(); ++i) {
            const IntPoint& a = outer[i];
            const IntPoint& b = outer[(i + 1) % outer.size()];
            if ((a.Y > h.Y) == (b.Y > h.Y))
                continue;  // does not cross the line (half-open, so a vertex counts once)
            const double x = a.X + static_cast<double>(h.Y - a.Y) * static_cast<double>(b.X - a.X) /
                                       static_cast<double>(b.Y - a.Y);
            if (x <= static_cast<double>(h.X) && x > bestX) {
                bestX = x;
                bestEdge = i;
            }
        }
        if (bestEdge == outer.size())
            continue;  // cannot happen for a hole inside its contour; leave it out rather than cross
        const IntPoint cut(static_cast<cInt>(std::llround(bestX)), h.Y);
        Path linked;
        linked.reserve(outer.size() + hole->size() + 3);
        linked.insert(linked.end(), outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(bestEdge) + 1);
        if (!(linked.back() == cut))
            linked.push_back(cut);
        for (size_t k = 0; k <= hole->size(); ++k)
            linked.push_back((*hole)[(start + k) % hole->size()]);
        linked.push_back(cut);
        const IntPoint& next = outer[(bestEdge + 1) % outer.size()];
        if (next == cut && bestEdge + 1 < outer.size())
            ++bestEdge;  // the cut point is the edge's end: do not repeat it
        linked.insert(linked.end(), outer.begin() + static_cast<std::ptrdiff_t>(bestEdge) + 1, outer.end());
        outer = std::move(linked);
    }
    return outer;
}

void CollectTree(const ClipperLib::PolyNode& node, double scaling, std::vector<Polygon>& result)
{
    for (const ClipperLib::PolyNode* child : node.Childs) {
        // child is an outer contour; its children are holes, whose children are outers again.
        std::vector<const Path*> holes;
        for (const ClipperLib::PolyNode* hole : child->Childs)
            holes.push_back(&hole->Contour);
        const Path linked = holes.empty() ? child->Contour : LinkHoles(child->Contour, holes);
        Polygon polygon;
        polygon.point_array.reserve(linked.size());
        for (const IntPoint& p : linked)
            polygon.point_array.push_back({static_cast<double>(p.X) / scaling, static_cast<double>(p.Y) / scaling});
        result.push_back(std::move(polygon));
        for (const ClipperLib::PolyNode* hole : child->Childs)
            CollectTree(*hole, scaling, result);
    }
}

bool ToDbUnits(double value, double factor, int32_t& out)
{
    const double scaled = std::round(value * factor);
    if (!std::isfinite(scaled) || scaled < std::numeric_limits<int32_t>::min() ||
        scaled > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(scaled);
    return true;
}

// Cuts polygon at the middle of its longer side until every piece has at most maxPoints
// points. False when a piece cannot be made smaller.
bool Fracture(const Polygon& polygon, uint64_t maxPoints, std::vector<Polygon>& out, int depth = 0)
{
    if (polygon.point_array.size() <= maxPoints) {
        out.push_back(polygon);
        return true;
    }
    if (depth > 60)
        return false;
    double minX = polygon.point_array[0].x, maxX = minX, minY = polygon.point_array[0].y, maxY = minY;
    for (const Vec2& p : polygon.point_array) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    // Clipper works on integers: scale so that the larger side spans about 2^40 steps.
    const double span = std::max(maxX - minX, maxY - minY);
    if (!(span > 0))
        return false;
    const double scaling = std::ldexp(1.0, 40) / span;
    Polygon halves[2];
    if (maxX - minX >= maxY - minY) {
        const double mid = (minX + maxX) / 2;
        halves[0] = rectangle({minX - 1, minY - 1}, {mid, maxY + 1});
        halves[1] = rectangle({mid, minY - 1}, {maxX + 1, maxY + 1});
    } else {
        const double mid = (minY + maxY) / 2;
        halves[0] = rectangle({minX - 1, minY - 1}, {maxX + 1, mid});
        halves[1] = rectangle({minX - 1, mid}, {maxX + 1, maxY + 1});
    }
    for (const Polygon& half : halves) {
        std::vector<Polygon> pieces;
        // Scale relative to the box's corner so the integers stay in Clipper's range.
        Polygon shifted = polygon;
        Polygon shiftedHalf = half;
        for (Vec2& p : shifted.point_array)
            p = {p.x - minX, p.y - minY};
        for (Vec2& p : shiftedHalf.point_array)
            p = {p.x - minX, p.y - minY};
        boolean({shifted}, {shiftedHalf}, Operation::And, scaling, pieces);
        for (Polygon& piece : pieces) {
            for (Vec2& p : piece.point_array)
                p = {p.x + minX, p.y + minY};
            piece.tag = polygon.tag;
            if (piece.point_array.size() >= polygon.point_array.size())
                return false;
            if (!Fracture(piece, maxPoints, out, depth + 1))
                return false;
        }
    }
    return true;
}

}  // namespace

double Polygon::area() const
{
    double twice = 0;
    const size_t n = point_array.size();
    for (size_t i = 0; i < n; ++i) {
        const Vec2& a = point_array[i];
        const Vec2& b = point_array[(i + 1) % n];
        twice += a.x * b.y - b.x * a.y;
    }
    return twice / 2;
}

Polygon rectangle(Vec2 corner1, Vec2 corner2, Tag tag)
{
    Polygon p;
    p.tag = tag;
    p.point_array = {corner1, {corner2.x, corner1.y}, corner2, {corner1.x, corner2.y}};
    return p;
}

ErrorCode boolean(const std::vector<Polygon>& polys1, const std::vector<Polygon>& polys2, Operation operation,
                  double scaling, std::vector<Polygon>& result)
{
    ClipperLib::Clipper clipper;
    for (const Polygon& p : polys1)
        if (p.point_array.size() >= 3)
            clipper.AddPath(ToPath(p, scaling), ClipperLib::ptSubject, true);
    for (const Polygon& p : polys2)
        if (p.point_array.size() >= 3)
            clipper.AddPath(ToPath(p, scaling), ClipperLib::ptClip, true);
    ClipperLib::ClipType type = ClipperLib::ctUnion;
    switch (operation) {
    case Operation::Or: type = ClipperLib::ctUnion; break;
    case Operation::And: type = ClipperLib::ctIntersection; break;
    case Operation::Xor: type = ClipperLib::ctXor; break;
    case Operation::Not: type = ClipperLib::ctDifference; break;
    }
    ClipperLib::PolyTree tree;
    clipper.Execute(type, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    CollectTree(tree, scaling, result);
    return ErrorCode::NoError;
}

ErrorCode Library::write_gds(const std::string& filename, uint64_t max_points) const
{
    if (max_points == 0 || max_points > kMaxFilePoints)
        max_points = kMaxFilePoints;
    if (!(unit > 0) || !(precision > 0))
        return ErrorCode::InvalidFile;
    const double factor = unit / precision;

    Travine::GdsRecordWriter writer;
    writer.SetLibraryName(name);
    writer.SetUnits(precision / unit, precision);
    writer.SetStampAtOpen(true);
    if (!writer.Open(filename)) {
        writer.Abandon();
        return ErrorCode::OutputFileOpenError;
    }
    for (const Cell& cell : cell_array) {
        Travine::GdsStructure structure;
        structure.Name = cell.name;
        for (const Polygon& polygon : cell.polygon_array) {
            if (polygon.point_array.size() < 3)
                continue;
            std::vector<Polygon> pieces;
            if (!Fracture(polygon, max_points, pieces)) {
                writer.Abandon();
                return ErrorCode::InvalidFile;
            }
            for (const Polygon& piece : pieces) {
                Travine::GdsBoundary b;
                b.Layer = static_cast<int32_t>(polygon.tag.layer);
                b.DataType = static_cast<int32_t>(polygon.tag.type);
                b.X.resize(piece.point_array.size() + 1);
                b.Y.resize(piece.point_array.size() + 1);
                for (size_t i = 0; i < piece.point_array.size(); ++i)
                    if (!ToDbUnits(piece.point_array[i].x, factor, b.X[i]) ||
                        !ToDbUnits(piece.point_array[i].y, factor, b.Y[i])) {
                        writer.Abandon();
                        return ErrorCode::InvalidFile;
                    }
                b.X.back() = b.X.front();
                b.Y.back() = b.Y.front();
                structure.Boundaries.push_back(std::move(b));
            }
        }
        writer.AppendBody({structure}, true, true);
        if (!writer.IsGood()) {
            writer.Abandon();
            return ErrorCode::InvalidFile;
        }
    }
    return writer.AppendEnd() ? ErrorCode::NoError : ErrorCode::OutputFileOpenError;
}

}  // namespace gdstk
