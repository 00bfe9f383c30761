#pragma once
// A polygon's rings cut into the slabs of a grid, every ring once, without building the polygon:
// the slabs of a large polygon are then clipped each on its own, so that no clip walks the whole
// polygon. Internal to the segmentation database.
//
// A ring cut to a slab keeps its part inside the closed slab; where it leaves the slab it runs
// along the slab's border to where it comes back, so several cut rings may share stretches of the
// border (edges of no width). Under the even-odd rule the cut rings fill, strictly inside the
// slab, exactly what the polygon fills; a clip of them to a box within the slab (PathClipping)
// gives the polygon's part in that box. A point where an edge crosses a slab border is rounded to
// the nearest whole unit, the same from either side of the border.

#include "../PathTypes.h"

// Slab k along x (alongX) covers origin + k * size <= x <= origin + (k + 1) * size (along y
// likewise). Returns, for k from first to last, the rings of `rings` that reach into slab k, cut
// to the slab widened by `margin` on either side: a ring within the widened slab as it is, a ring
// beyond it cut once per slab, a cut that holds no area dropped. With a margin the stretches
// along the border and the rounded crossings lie outside the slab itself, and an edge shorter
// than the margin reaches the slab's border unchanged, so a clip to the slab meets the edges as
// they were. Rings are closed (last point repeated). size > 0, margin >= 0; rings that reach
// outside [first, last] lose their parts there.
std::vector<ZRPaths64> SplitRingsIntoSlabs(const ZRPaths64& rings, bool alongX, int64_t origin, int64_t size,
                                           int64_t first, int64_t last, int64_t margin = 0);

// The part of one ring inside the closed band lo <= x <= hi (alongX) or lo <= y <= hi, closed;
// empty when the part holds no area.
ZRPath64 ClipRingToBand(const ZRPath64& ring, bool alongX, int64_t lo, int64_t hi);
