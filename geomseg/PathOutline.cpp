#include "PathOutline.h"

#include <algorithm>
#include <cmath>
#include <polyclipping/clipper.hpp>

#include "ClipperPaths.h"

namespace {

// Beyond 2^53 the offset's double arithmetic no longer gives whole units, and the converter
// refuses such coordinates anyway.
constexpr double kCoordinateLimit = 9007199254740992.0;

using zrclipper::ToClipper;

ZRPath64 ClosedRing(const ClipperLib::Path& path) { return zrclipper::FromClipper(path, true); }

// Each outer ring of the tree with its holes; the islands inside holes as polygons of their own.
void CollectPolygons(const ClipperLib::PolyNode& node, std::vector<ZRPaths64>& polygons) {
    for (const ClipperLib::PolyNode* child : node.Childs) {
        if (child->IsHole()) continue;
        ZRPaths64 polygon{ClosedRing(child->Contour)};
        for (const ClipperLib::PolyNode* hole : child->Childs) {
            polygon.push_back(ClosedRing(hole->Contour));
            CollectPolygons(*hole, polygons);
        }
        if (polygon[0].size() >= 4) polygons.push_back(std::move(polygon));
    }
}

// The point d away from `from` on the ray from `toward` through `from` (d < 0: toward it, at
// most to it).
ZRPoint64 Extended(const ZRPoint64& from, const ZRPoint64& toward, int64_t d) {
    const double dx = static_cast<double>(from.x - toward.x), dy = static_cast<double>(from.y - toward.y);
    const double length = std::hypot(dx, dy);
    if (!(length > 0.0) || d == 0) return from;
    const double t = std::max(static_cast<double>(d), -length) / length;
    return ZRPoint64(from.x + std::llround(dx * t), from.y + std::llround(dy * t));
}

bool Refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

void SplitPolygon(const ZRPaths64& polygon, int depth, ZRPaths64& out) {
    if (polygon.empty()) return;
    if (polygon.size() == 1 || depth > 64) {
        out.push_back(polygon[0]);
        return;
    }
    int64_t minX = INT64_MAX, maxX = INT64_MIN, minY = INT64_MAX, maxY = INT64_MIN;
    for (const auto& p : polygon[0]) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    int64_t hx0 = INT64_MAX, hx1 = INT64_MIN;
    for (const auto& p : polygon[1]) {
        hx0 = std::min(hx0, p.x);
        hx1 = std::max(hx1, p.x);
    }
    const int64_t cut = hx0 + (hx1 - hx0) / 2;
    for (const auto& [x0, x1] : {std::pair<int64_t, int64_t>{minX, cut}, {cut, maxX}}) {
        if (x1 <= x0) continue;
        ClipperLib::Clipper clipper;
        ClipperLib::PolyTree tree;
        try {
            for (const ZRPath64& ring : polygon) clipper.AddPath(ToClipper(ring), ClipperLib::ptSubject, true);
            clipper.AddPath(ClipperLib::Path{{x0, minY}, {x1, minY}, {x1, maxY}, {x0, maxY}}, ClipperLib::ptClip, true);
            if (!clipper.Execute(ClipperLib::ctIntersection, tree, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd))
                continue;
        } catch (const ClipperLib::clipperException&) {
            continue;
        }
        std::vector<ZRPaths64> parts;
        CollectPolygons(tree, parts);
        for (const ZRPaths64& part : parts) SplitPolygon(part, depth + 1, out);
    }
}

}  // namespace

ZRPaths64 SplitAtHoles(const std::vector<ZRPaths64>& polygons) {
    ZRPaths64 out;
    for (const ZRPaths64& polygon : polygons) SplitPolygon(polygon, 0, out);
    return out;
}

bool BuildPathOutline(const ZRPath64& points, const ZRPathStyle& style, ZRPaths64& rings, std::string* why) {
    rings.clear();
    if (points.empty()) return Refuse(why, "the path has no point");
    const double width = std::fabs(static_cast<double>(style.width));
    const double reach = width + std::fabs(static_cast<double>(style.beginExtension)) +
                         std::fabs(static_cast<double>(style.endExtension));
    for (const auto& p : points)
        if (!(std::fabs(static_cast<double>(p.x)) + reach <= kCoordinateLimit &&
              std::fabs(static_cast<double>(p.y)) + reach <= kCoordinateLimit))
            return Refuse(why, "coordinates or width out of range");
    if (width == 0.0) return true;

    ZRPath64 path;
    path.reserve(points.size());
    for (const auto& p : points)
        if (path.empty() || path.back() != p) path.push_back(p);
    if (style.closed && path.size() > 1 && path.back() == path.front()) path.pop_back();
    const bool single = path.size() == 1;
    const int32_t type = style.pathType == 1 || style.pathType == 2 || style.pathType == 4 ? style.pathType : 0;
    if (single && (type == 0 || type == 4)) return true;
    if (type == 4 && !style.closed && !single) {
        path.front() = Extended(path.front(), path[1], style.beginExtension);
        path.back() = Extended(path.back(), path[path.size() - 2], style.endExtension);
        path.erase(std::unique(path.begin(), path.end()), path.end());
        if (path.size() == 1) return true;  // shortened to nothing
    }
    if (style.closed && path.size() < 3 && !single) {
        // Two points outlined as a closed line cover what the line between them covers.
        return BuildPathOutline(path, ZRPathStyle{style.width, 0, 0, 0, false, style.arcTolerance}, rings, why);
    }

    // Corners are mitred whatever the ends, round ones included, as GDSII readers draw them
    // (KLayout among them): a round join lost 0.215 r^2 at every right-angled bend.
    // (The clipper draws a lone point by the join: a round path's is a disc.)
    const ClipperLib::JoinType join = type == 1 && single ? ClipperLib::jtRound : ClipperLib::jtMiter;
    ClipperLib::EndType end = ClipperLib::etOpenButt;
    if (style.closed)
        end = ClipperLib::etClosedLine;
    else if (type == 1)
        end = ClipperLib::etOpenRound;
    else if (type == 2)
        end = ClipperLib::etOpenSquare;
    ClipperLib::PolyTree tree;
    try {
        ClipperLib::ClipperOffset offset(2.0, style.arcTolerance > 0 ? style.arcTolerance : 1.0);
        offset.AddPath(ToClipper(path), join, end);
        offset.Execute(tree, width / 2.0);
    } catch (const ClipperLib::clipperException&) {
        return Refuse(why, "the clipper refused the path");
    }
    std::vector<ZRPaths64> polygons;
    CollectPolygons(tree, polygons);
    rings = SplitAtHoles(polygons);
    return true;
}
