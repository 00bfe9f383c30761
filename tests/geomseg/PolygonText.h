#pragma once
// Polygons as texts that are equal for the same polygons with the same rings, vertex for vertex
// and in the same direction, whatever their order, the order of their holes and the vertex each
// ring begins at: for comparing unions, whose order and first vertices are free.
#include <algorithm>
#include <string>
#include <vector>

#include "PathTypes.h"

namespace polygon_text {

// A ring without its closing vertex, begun at its least vertex, as text.
inline std::string Ring(ZRPath64 ring) {
    if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
    std::rotate(ring.begin(),
                std::min_element(ring.begin(), ring.end(),
                                 [](const ZRPoint64& a, const ZRPoint64& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }),
                ring.end());
    std::string s;
    for (const ZRPoint64& p : ring) s += std::to_string(p.x) + " " + std::to_string(p.y) + ",";
    return s;
}

// Each polygon (outer ring, then holes) as its outer ring's text and its holes' texts sorted;
// the polygons sorted.
inline std::vector<std::string> Polygons(const std::vector<ZRPaths64>& polygons) {
    std::vector<std::string> out;
    for (const ZRPaths64& p : polygons) {
        std::vector<std::string> holes;
        for (size_t h = 1; h < p.size(); ++h) holes.push_back(Ring(p[h]));
        std::sort(holes.begin(), holes.end());
        std::string s = p.empty() ? std::string() : "outer " + Ring(p[0]);
        for (const std::string& h : holes) s += " hole " + h;
        out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace polygon_text
