#pragma once
// Integer path operations of the cutting steps: intersection with one clip path (Clipper 1 behind
// Clipper2-like types, even-odd fill, collinear vertices kept), closing, splitting rings that
// touch themselves at a vertex, removing collinear vertices. A clipper failure (coordinates out of
// its range) gives an empty list and is counted per thread; callers that must not lose a shape
// check TakeClipFailures after their clipping.

#include "../PathTypes.h"

// Closed subject: the closed solution, paths unclosed. Open subject: the pieces of the line
// inside the clip path.
ZRPaths64 IntersectPath(const ZRPath64& clip, const ZRPath64& subject, bool open);
// As IntersectPath with several subjects; closed results are closed with PathsClose.
ZRPaths64 IntersectPaths(const ZRPath64& clip, const ZRPaths64& subjects, bool open);
// Intersection of closed subjects as polygons: each entry is an outer ring followed by its
// holes, every ring closed. Keeps holes apart from the filled rings they belong to.
std::vector<ZRPaths64> IntersectPolygons(const ZRPath64& clip, const ZRPaths64& subjects);
// Failed intersections on the calling thread since the previous call; resets the count.
int TakeClipFailures();
// Even-odd union of one closed subject: outer rings counter-clockwise, holes clockwise.
ZRPaths64 UnionEvenOdd(const ZRPath64& subject);
void PathsClose(ZRPaths64& paths);
ZRPaths64 SplitAtRepeatedVertex(const ZRPath64& ring);
ZRPaths64 SplitAtRepeatedVertices(const ZRPaths64& paths);
ZRPaths64 RemoveCollinearVertices(const ZRPaths64& paths);
ZRPaths64 SimplifyPieces(const ZRPaths64& paths);
ZRPaths64 ConcatPaths(const ZRPaths64& first, const ZRPaths64& second);
// Bounds of a path list (min/max x and y); false when it holds no point.
bool PathsBounds(const ZRPaths64& paths, int64_t& minX, int64_t& minY, int64_t& maxX, int64_t& maxY);
// The same for one path.
bool PathBounds(const ZRPath64& path, int64_t& minX, int64_t& minY, int64_t& maxX, int64_t& maxY);
// IntersectPolygons(Rect(minX, lo, maxX, hi), subjects) for a horizontal band (the rectangle as
// the trapezoid cut builds it), the same polygons in the same order with the same vertices,
// starts and directions. Rings that are each monotone in y and lie apart from one another are
// cut without the clipper, each on its own, and ordered as the clipper's sweep orders them.
// Everything else, and every case where the clipper's rounding might tell, goes to the clipper.
std::vector<ZRPaths64> IntersectBand(const ZRPaths64& subjects, int64_t minX, int64_t lo, int64_t maxX, int64_t hi);
// false: IntersectBand hands everything to the clipper (for tests that compare both ways).
void SetBandClipWithoutClipper(bool allowed);
