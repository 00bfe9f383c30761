#pragma once
// The area a line or path of some width covers, as polygons the shape sets and the converter
// take: the outline of a GDSII path (its path type and, for type 4, its extensions), of a
// polyline, of a single line, or of a closed outline such as a rectangle drawn as a wide line.
//
// Both programs build it the same way: Travine's conversion of a layout into shape sets and
// ZRGeomSeg's import of GDSII paths call BuildPathOutline, then add each ring of the result
// with ZRGeomSegShapes::AddPolygon. A line of width 0 covers no area; it is no call for this
// function (it stays a line, ZRGeomSegShapes::AddPolygonLine).
//
//     ZRPathStyle style;
//     style.width = 500000;                 // full width, same unit as the points (here pm)
//     style.pathType = 4;                   // GDSII PATHTYPE: 0, 1, 2 or 4
//     style.beginExtension = 100000;        // BGNEXTN (type 4 only), may be negative
//     style.endExtension = 0;               // ENDEXTN (type 4 only)
//     style.arcTolerance = 1000;            // largest gap of a round end's chords to the arc
//     ZRPaths64 rings;
//     std::string why;
//     if (!BuildPathOutline(points, style, rings, &why)) { ... refuse the path, log why ... }
//     for (const ZRPath64& ring : rings) shapes.AddPolygon(ring, dose, extra);
//
// Ends as GDSII defines them: type 0 ends flush with the end points, type 1 ends in a half
// circle of the path's half width around them, type 2 extends the path by half its width past
// them, type 4 by its own extensions (a negative extension shortens the path, at most to the
// next point). Corners are mitered, those of a round-ended path too; a corner sharper than a
// mitre of twice the half width is squared off there (Clipper's mitre limit 2). Other path types
// are taken as 0.
//
// The rings come back closed (last point equal to the first), without holes and without
// overlapping one another: a path that crosses itself is one merged area, and an area that
// encloses a hole (a path around a square, a rectangle's outline) is cut by vertical lines
// through its holes into rings that each lie beside them. Their union is the covered area; the
// sum of their areas equals its area.

#include <cstdint>
#include <string>

#include "PathTypes.h"

struct ZRPathStyle {
    int64_t width = 0;           // full width; a negative width counts as its magnitude
    int32_t pathType = 0;        // GDSII PATHTYPE
    int64_t beginExtension = 0;  // type 4: past the first point
    int64_t endExtension = 0;    // type 4: past the last point
    bool closed = false;         // the points are a closed outline (the last joins the first)
    double arcTolerance = 1000;  // round ends: largest distance of a chord from its arc
};

// The covered area of the path as rings (see above). True with no ring when the path covers no
// area (width 0, a single point of type 0 or 4, every point the same with flush ends); false,
// with the reason in why when given, for a path that cannot be outlined (no point, coordinates
// or width beyond the clipper's range).
bool BuildPathOutline(const ZRPath64& points, const ZRPathStyle& style, ZRPaths64& rings, std::string* why = nullptr);

// Cuts polygons given as outer rings followed by their holes (each entry one polygon, as the
// clipper gives them) into closed rings without holes that cover the same area and do not
// overlap: by vertical lines through the middle of each hole.
ZRPaths64 SplitAtHoles(const std::vector<ZRPaths64>& polygons);
