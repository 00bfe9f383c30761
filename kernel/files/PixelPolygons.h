#pragma once
// The set pixels of a bitmap as polygons, traced straight from the rows' runs: each group of set
// pixels joined through their sides (pixels touching only at a corner stay apart) becomes one
// polygon, its holes linked in by zero-width cuts; a group whose polygon would have more than
// maxPoints points is cut in half, at the middle of its longer side, until each piece fits. The
// work grows with the pixels and the length of their outlines, not with how many groups or holes
// there are.

#include <gdstk/gdstk.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Travine {

// Pixel (row, column) is set when data[row * rowStride + column * pixelStride] == setValue.
// Row 0 is the top row.
struct PixelGrid {
    const uint8_t* data = nullptr;
    size_t rowStride = 0;
    size_t pixelStride = 1;
    int rows = 0;
    int columns = 0;
    uint8_t setValue = 1;

    bool IsSet(int row, int column) const
    {
        return row >= 0 && row < rows && column >= 0 && column < columns &&
               data[static_cast<size_t>(row) * rowStride + static_cast<size_t>(column) * pixelStride] == setValue;
    }
};

// The polygons of grid's set pixels. Pixel (r, c) covers xs[c] .. xs[c + 1] and ys[r + 1] .. ys[r]
// (xs has columns + 1 entries, ys rows + 1, both on the grid of 1/scaling of a unit; ys going
// down). Outer contours turn counter-clockwise when xs rises and ys falls. Polygons carry tag.
std::vector<gdstk::Polygon> PixelPolygons(const PixelGrid& grid, const std::vector<double>& xs,
                                          const std::vector<double>& ys, double scaling, size_t maxPoints,
                                          gdstk::Tag tag = {});

}  // namespace Travine
