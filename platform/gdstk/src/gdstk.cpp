#include "gdstk/gdstk.h"

#include "gdsii/GdsRecordWriter.h"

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
// right, so a cut can only meet the outer contour or a hole joined before it. The contour is a
// linked list of points; the edges are found through an index by height, and an edge already
// cut keeps its cut points sorted, so each hole costs about one row of edges, not the whole
// contour.
std::vector<IntPoint> LinkHoles(const Path& outer, const std::vector<const Path*>& holes)
{
    struct Node {
        IntPoint p;
        size_t next;
    };
    struct Edge {
        size_t contour;
        size_t first;  // node of the edge's start point
        cInt minY, maxY;
        std::vector<std::pair<cInt, size_t>> cuts;  // y of a cut, node that starts the rest
    };
    std::vector<const Path*> contours;
    contours.push_back(&outer);
    for (const Path* h : holes)
        contours.push_back(h);
    std::vector<Node> nodes;
    std::vector<size_t> contourStart;
    std::vector<Edge> edges;
    cInt minY = outer[0].Y, maxY = outer[0].Y;
    for (size_t c = 0; c < contours.size(); ++c) {
        const Path& path = *contours[c];
        const size_t base = nodes.size();
        contourStart.push_back(base);
        for (size_t i = 0; i < path.size(); ++i) {
            nodes.push_back({path[i], base + (i + 1) % path.size()});
            const IntPoint& a = path[i];
            const IntPoint& b = path[(i + 1) % path.size()];
            minY = std::min(minY, a.Y);
            maxY = std::max(maxY, a.Y);
            if (a.Y != b.Y)
                edges.push_back({c, base + i, std::min(a.Y, b.Y), std::max(a.Y, b.Y), {}});
        }
    }
    // Edges by height: bucket k holds the edges whose y range meets [minY + k h, minY + (k + 1) h].
    const size_t bucketCount = std::max<size_t>(1, std::min<size_t>(edges.size() / 4 + 1, 1u << 20));
    const double bucketHeight = std::max(1.0, static_cast<double>(maxY - minY) / static_cast<double>(bucketCount));
    auto bucketOf = [&](cInt y) {
        return std::min(bucketCount - 1, static_cast<size_t>(static_cast<double>(y - minY) / bucketHeight));
    };
    std::vector<std::vector<size_t>> buckets(bucketCount);
    for (size_t e = 0; e < edges.size(); ++e)
        for (size_t k = bucketOf(edges[e].minY), last = bucketOf(edges[e].maxY); k <= last; ++k)
            buckets[k].push_back(e);

    auto leftmost = [](const Path& p) {
        size_t best = 0;
        for (size_t i = 1; i < p.size(); ++i)
            if (p[i].X < p[best].X || (p[i].X == p[best].X && p[i].Y < p[best].Y))
                best = i;
        return best;
    };
    std::vector<std::pair<size_t, size_t>> order;  // contour, its leftmost point
    for (size_t c = 1; c < contours.size(); ++c)
        order.emplace_back(c, leftmost(*contours[c]));
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        const IntPoint& pa = (*contours[a.first])[a.second];
        const IntPoint& pb = (*contours[b.first])[b.second];
        return pa.X != pb.X ? pa.X < pb.X : pa.Y < pb.Y;
    });
    std::vector<bool> joined(contours.size(), false);
    joined[0] = true;
    for (const auto& [c, start] : order) {
        const IntPoint h = (*contours[c])[start];
        size_t best = edges.size();
        double bestX = -std::numeric_limits<double>::infinity();
        for (size_t e : buckets[bucketOf(h.Y)]) {
            const Edge& edge = edges[e];
            if (!joined[edge.contour])
                continue;
            const IntPoint& a = (*contours[edge.contour])[edge.first - contourStart[edge.contour]];
            const Path& path = *contours[edge.contour];
            const IntPoint& b = path[(edge.first - contourStart[edge.contour] + 1) % path.size()];
            if ((a.Y > h.Y) == (b.Y > h.Y))
                continue;  // half-open, so a vertex counts once
            const double x = a.X + static_cast<double>(h.Y - a.Y) * static_cast<double>(b.X - a.X) /
                                       static_cast<double>(b.Y - a.Y);
            if (x <= static_cast<double>(h.X) && x > bestX) {
                bestX = x;
                best = e;
            }
        }
        if (best == edges.size())
            continue;  // cannot happen for a hole inside its contour; leave it out rather than cross
        Edge& edge = edges[best];
        const Path& path = *contours[edge.contour];
        const IntPoint& a = path[edge.first - contourStart[edge.contour]];
        const bool up = path[(edge.first - contourStart[edge.contour] + 1) % path.size()].Y > a.Y;
        // The piece of the edge the ray meets: it starts after the last cut passed going from a.
        size_t from = edge.first;
        auto pos = edge.cuts.begin();
        for (; pos != edge.cuts.end(); ++pos) {
            if (up ? pos->first >= h.Y : pos->first <= h.Y)
                break;
            from = pos->second;
        }
        const IntPoint cut(static_cast<cInt>(std::llround(bestX)), h.Y);
        const size_t rest = nodes[from].next;
        // from -> cut -> hole from its leftmost point round to it again -> cut -> rest
        const size_t cut1 = nodes.size();
        nodes.push_back({cut, 0});
        const size_t holeStart = contourStart[c] + start;
        const size_t holeCopy = nodes.size();
        nodes.push_back({nodes[holeStart].p, 0});
        const size_t cut2 = nodes.size();
        nodes.push_back({cut, rest});
        nodes[from].next = cut1;
        nodes[cut1].next = holeStart;
        // The hole's last point before its start now leads to the copy of the start point.
        const size_t holeSize = contours[c]->size();
        const size_t beforeStart = contourStart[c] + (start + holeSize - 1) % holeSize;
        nodes[beforeStart].next = holeCopy;
        nodes[holeCopy].next = cut2;
        edge.cuts.insert(pos, {h.Y, cut2});
        joined[c] = true;
    }
    Path linked;
    linked.reserve(nodes.size());
    size_t n = 0;
    do {
        if (linked.empty() || !(linked.back() == nodes[n].p))
            linked.push_back(nodes[n].p);
        n = nodes[n].next;
    } while (n != 0 && linked.size() <= nodes.size());
    while (linked.size() > 1 && linked.back() == linked.front())
        linked.pop_back();
    return linked;
}

Polygon FromPath(const Path& path, double scaling)
{
    Polygon polygon;
    polygon.point_array.reserve(path.size());
    for (const IntPoint& p : path)
        polygon.point_array.push_back({static_cast<double>(p.X) / scaling, static_cast<double>(p.Y) / scaling});
    return polygon;
}

void CollectTree(const ClipperLib::PolyNode& node, double scaling, std::vector<Polygon>& result)
{
    for (const ClipperLib::PolyNode* child : node.Childs) {
        // child is an outer contour; its children are holes, whose children are outers again.
        std::vector<const Path*> holes;
        for (const ClipperLib::PolyNode* hole : child->Childs)
            holes.push_back(&hole->Contour);
        result.push_back(FromPath(holes.empty() ? child->Contour : LinkHoles(child->Contour, holes), scaling));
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

Polygon link_holes(const Polygon& outer, const std::vector<Polygon>& holes, double scaling)
{
    const Path outerPath = ToPath(outer, scaling);
    std::vector<Path> holePaths;
    holePaths.reserve(holes.size());
    for (const Polygon& hole : holes)
        if (hole.point_array.size() >= 3)
            holePaths.push_back(ToPath(hole, scaling));
    std::vector<const Path*> holePointers;
    holePointers.reserve(holePaths.size());
    for (const Path& path : holePaths)
        holePointers.push_back(&path);
    Polygon linked = FromPath(holePointers.empty() || outerPath.size() < 3 ? outerPath : LinkHoles(outerPath, holePointers), scaling);
    linked.tag = outer.tag;
    return linked;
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

ErrorCode Library::write_gds(const std::string& filename, uint64_t max_points, std::string* failure) const
{
    if (failure)
        failure->clear();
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
        if (failure)
            *failure = writer.GetSaveFailure();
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
            if (failure)
                *failure = writer.GetSaveFailure();
            writer.Abandon();
            return ErrorCode::InvalidFile;
        }
    }
    if (writer.AppendEnd())
        return ErrorCode::NoError;
    if (failure)
        *failure = writer.GetSaveFailure();
    return ErrorCode::OutputFileOpenError;
}

}  // namespace gdstk
