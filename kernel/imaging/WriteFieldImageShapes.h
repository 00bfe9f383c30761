#pragma once
// Colours and shapes of the write-field image's pictures, shared by the paints and the mouse
// operations. A line-to leaves out its end point, so XOR strokes drawn twice cancel exactly.

#include <DrawSurface.h>

#include <cstdint>
#include <string>

namespace Travine::drawshapes {

using platform::DrawSurface;

inline constexpr uint32_t kLightGrey = 0xFFC6C3C6;
inline constexpr uint32_t kBlack = 0xFF000000;
inline constexpr uint32_t kCentreCross = 0xFFFF1414;
inline constexpr uint32_t kFrameEnd = 0xFFFFFF00;
inline constexpr uint32_t kCrosshair = 0xFF00FFFF;

// The mark frame's colour by the mark's Attribute.
inline uint32_t MarkFrameColour(const std::string& attribute)
{
    if (attribute == "MN")
        return 0xFF0000FF;
    if (attribute == "MS")
        return 0xFFDC9932;
    if (attribute == "MS*")
        return 0xFF01BE01;
    return 0xFFFF0000;
}

inline void Stroke(DrawSurface* dc, int x1, int y1, int x2, int y2)
{
    dc->MoveTo(x1, y1);
    dc->LineTo(x2, y2);
}

// A rectangle with a cross through its centre.
inline void DrawMarkBox(DrawSurface* dc, int x, int y, int w, int h)
{
    const int e = x - w / 2, f = y - h / 2, c = x + w / 2, g = y + h / 2;
    Stroke(dc, e, f, c, f);
    Stroke(dc, e, y, c, y);
    Stroke(dc, e, g, c + 1, g);
    Stroke(dc, e, f, e, g);
    Stroke(dc, x, f, x, g);
    Stroke(dc, c, f, c, g);
}

// A long cross with two small squares round its centre.
inline void DrawIdealMarker(DrawSurface* dc, int x, int y)
{
    Stroke(dc, x - 15, y, x + 16, y);
    Stroke(dc, x, y - 15, x, y + 16);
    for (int k = 3; k <= 4; ++k) {
        Stroke(dc, x - k, y - k, x + k, y - k);
        Stroke(dc, x - k, y + k, x + k + 1, y + k);
        Stroke(dc, x - k, y - k, x - k, y + k);
        Stroke(dc, x + k, y - k, x + k, y + k);
    }
}

// Open square of half width a with arms b leading outward from its corners.
inline void DrawOpenCross(DrawSurface* dc, int x, int y, int a, int b)
{
    Stroke(dc, x - a - b, y - a, x - a, y - a);
    Stroke(dc, x + a, y - a, x + a + b, y - a);
    Stroke(dc, x - a - b, y + a, x - a, y + a);
    Stroke(dc, x + a, y + a, x + a + b, y + a);
    Stroke(dc, x - a, y - a - b, x - a, y - a);
    Stroke(dc, x - a, y + a, x - a, y + a + b);
    Stroke(dc, x + a, y - a - b, x + a, y - a);
    Stroke(dc, x + a, y + a, x + a, y + a + b);
}


inline constexpr uint32_t kFlash = 0xFFFFFFFF;
inline constexpr uint32_t kMovedMarker = 0xFFFFFF00;
inline constexpr uint32_t kTempRect = 0xFF7F7F7F;
inline constexpr uint32_t kTipYellow = 0xFFFFFF00;
inline constexpr uint32_t kTipRed = 0xFFFF0000;
inline constexpr uint32_t kTipBlue = 0xFF0000FF;

}  // namespace Travine::drawshapes
