#pragma once
// The outline of a ring as the layout model draws it (one closed point sequence over both
// circles), for exports that write a ring as a polygon.

#include <vector>

namespace Travine {

struct RingOutlinePoint {
    double x = 0.0;
    double y = 0.0;
};

// Fills points with the outline of the ring about (cx, cy) with the inside and outside radii
// (layout units). False when no outline can be made.
bool RingOutline(double cx, double cy, double insideRadius, double outsideRadius, std::vector<RingOutlinePoint>& points);

}  // namespace Travine
