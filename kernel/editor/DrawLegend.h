#pragma once
// Scale legends: an L of two red bars of one rounded length along u (right) and v (up) in the
// lower-left corner, with ticks, the letters "u" and "v" and the length's label. One kind for a
// cell view's back buffer (graphics calls), one for write-field image windows (device-context
// calls: selected pen, move-to and line-to, text-out).

#include "editor/CoordinateTrans.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Travine {

// Proposes the legend length in nanometres for a picture (surface, rectangle, logical size).
using CalculateLegendSizeFunc = std::function<double(DrawSurface*, const SurfaceRect&, uint32_t)>;

class CDrawLegend {
public:
    // False for a null surface or a view of no height (nothing drawn), else true.
    static bool DrawEntityOperationLegend(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                          const CCoordinateTrans* trans);
    // The write-field image legend; logicalWindowSize is the nanometres the picture's height
    // shows. False (logged, nothing drawn) for a null surface, an empty function or size 0.
    static bool DrawWriteFieldImageLegend(DrawSurface* dc, const SurfaceRect& rect, uint32_t logicalWindowSize,
                                          const CalculateLegendSizeFunc& calculate);
    // Rounds the length (nanometres) to the drawn length and returns its label ("500um", "35nm",
    // "3mm"). A negative or non-finite length counts as 0.
    static std::string FormatLegendLength(double& length);
};

}  // namespace Travine
