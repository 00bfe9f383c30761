#pragma once
// PlacedShapes: how many shapes a cell places when it is walked whole, as storing it for
// conversion walks it: its own shapes (points, lines, rectangles, polylines, polygon regions,
// ellipses, circles, tori, arcs, torus arcs) and, through every reference, ColumnCount x RowCount
// copies of what the referenced cell places, at any depth. The one count that the estimates of
// storing for conversion, of an open and of a conversion take their figures from: the bytes a
// step needs are so many bytes a placed shape, measured for that step.
//
// A reference that names no cell, has no columns or rows, or closes a cycle (a cell placed
// inside itself) places nothing, as the walk cuts it. Counts saturate at UINT64_MAX: an array
// of arrays may place more shapes than 64 bits hold. Each cell is summarised once and the walk
// keeps no recursion, so a chain of any depth and arrays of 10^9 elements are counted in time
// linear in the number of entities.

#include "entity/EntityStruct.h"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

namespace Travine {

class CEntityDataMgr;

struct PlacedShapeCount {
    uint64_t Shapes = 0;        // shapes placed (UINT64_MAX: at least that many)
    // Corners beyond a rectangle's four, summed over the polygons and polylines placed (a
    // rectangle stores as a polygon of four): what their outlines add to the bytes a shape takes.
    uint64_t ExtraCorners = 0;
    std::set<int32_t> Layers;   // the layer ids of the shapes placed
    bool Saturated() const { return Shapes == UINT64_MAX; }
};

// One cell as the count needs it: its own shapes and their corners and layers, and the cells it
// references with the number of elements each reference places.
struct CellPlacements {
    uint64_t OwnShapes = 0;
    uint64_t OwnExtraCorners = 0;  // as PlacedShapeCount::ExtraCorners
    std::set<int32_t> OwnLayers;
    std::vector<std::pair<uint32_t, uint64_t>> References;  // (CellHandle, elements), in list order
};

// Cell handle to its summary.
using CellPlacementMap = std::unordered_map<uint32_t, CellPlacements>;

// The summary of one cell (its entities only; the cells it references are not looked at).
CellPlacements SummariseCell(const STRUCT_CELL& cell);

// What the cell of that handle places; zero when the map holds no such cell.
PlacedShapeCount CountPlacedShapes(const CellPlacementMap& cells, uint32_t topHandle);

// The same over the cells of a document, read under its shared lock (no cell is copied).
PlacedShapeCount CountPlacedShapes(const CEntityDataMgr& data, uint32_t topHandle);

// The cell a layout opens at: of the cells no other cell places, the one placing the most
// shapes (the first of them in list order on a tie); the first cell when every cell is placed by
// another (cycles only); 0 for an empty list. A cell placing only itself still counts as top.
uint32_t LargestTopCell(const std::vector<const STRUCT_CELL*>& cells);

}  // namespace Travine
