#pragma once
// Polygon triangulation shaped like earcut's call: rings of points, the boundary first and the
// holes after; triangles come back as index triples. Built on GLU's tessellator (odd winding),
// so self-crossing rings are filled as far as the tessellator resolves them; crossing points it
// adds are appended to `points` after the input's own.

#include <array>
#include <cstdint>
#include <vector>

using TriPoint = std::array<double, 2>;

struct Triangulation {
    std::vector<TriPoint> points;   // every input point in ring order, then added crossings
    std::vector<uint32_t> indices;  // three per triangle, into points
};

Triangulation Triangulate(const std::vector<std::vector<TriPoint>>& rings);
