#pragma once
// The union of polygons whose edges all run parallel to the axes (a merge group of rectangles, as
// most layouts' layers are), formed by two sweeps instead of GEOS's overlay, with the rings GEOS's
// union gives such polygons: every corner of the united area and every vertex of the members
// that lies on its boundary (GEOS nodes the members' edges at each other's vertices and keeps
// every node of the boundary, whatever order the members are united in), outer rings clockwise,
// holes counter-clockwise, rings closed, each ring as small as it can be (an area whose boundary
// touches itself at a point gives two rings there: two polygons, or a polygon and its hole). The
// order of the polygons, of a polygon's holes and the first vertex of each ring are this code's
// own; GEOS's depend on the order of its work.

#include <vector>

#include "../PathTypes.h"

// members: polygons as outer ring then holes (closed or not, either way round), each valid.
// out: the union's polygons, outer ring then holes. False, with out empty, when an edge is
// neither horizontal nor vertical, a ring has no area or turns back on itself, a member covers
// some point less than no times (a hole outside its outer ring, a ring crossing itself): such
// members are left to GEOS; or when nothing is left.
bool UniteRectilinear(const std::vector<ZRPaths64>& members, std::vector<ZRPaths64>& out);
