#pragma once
// The trapezoid cut of step 13: one source piece (a polygon with its holes, a line, a point) cut
// into the pieces the exposure records carry, triangles and quadrilaterals with two sides parallel
// to the x axis, each as a geometry blob with its type and box, in the order they are written.
// Works on its own data only, so that several source pieces can be cut at once. Internal to the
// segmentation database.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../PathTypes.h"

// One result row of the cutting: where its geometry blob lies in the blobs of its source row,
// its type and its box.
struct CutPiece {
    size_t at, size;
    const char* type;
    double box[4];  // xmin, xmax, ymin, ymax
};

struct TrapezoidCut {
    // The pieces' blobs one after the other in one buffer: a source row's pieces cost a few
    // allocations instead of one each, on the worker that makes them and on the thread that
    // frees them once they are written.
    std::string blobs;
    std::vector<CutPiece> out;
    // Pieces without area, left out, and their area.
    uint64_t droppedPieces = 0;
    double droppedArea = 0.0;

    std::string_view Blob(const CutPiece& piece) const { return std::string_view(blobs).substr(piece.at, piece.size); }

    // A polygon as outer ring and holes, each ring closed. 0, or the clipper's failures counted
    // on the thread (TakeClipFailures).
    int32_t Cut(const ZRPaths64& rings);
    // A POLYGON as one of SpatiaLite's geometry blobs (an empty one cuts to nothing);
    // ZRErrCutInsert when it cannot be read.
    int32_t BlobPolygon(const std::string& blob);
    // Any geometry as WKT text: points and lines as they are, polygons cut; ZRErrCutInsert for
    // text that cannot be read or another geometry type.
    int32_t Shape(const std::string& text);
};
