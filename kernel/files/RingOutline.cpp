/*
 * Passes the ring's centre and radii to CTorusMath::GetPolygonPoints and copies the resulting
 * points, in order, into the caller's vector.
 */
#include "files/RingOutline.h"

#include "entity/EntityMath.h"
#include "entity/EntityStruct.h"

namespace Travine {

bool RingOutline(double cx, double cy, double insideRadius, double outsideRadius, std::vector<RingOutlinePoint>& points)
{
    STRUCT_TORUS ring;
    ring.CenterPoint.X = cx;
    ring.CenterPoint.Y = cy;
    ring.InsideRadius = insideRadius;
    ring.OutsideRadius = outsideRadius;
    std::vector<STRUCT_POINT2D> outline;
    CTorusMath::GetPolygonPoints(ring, outline);
    // Points left from an earlier call are dropped; an empty result gives false.
    points.clear();
    points.reserve(outline.size());
    for (const STRUCT_POINT2D& p : outline)
        points.push_back({p.X, p.Y});
    return !points.empty();
}

}  // namespace Travine
