#pragma once
// The painters' fills and outlines, held back so that repeats cost one drawing call. A fill
// repeated over the same figure with the same brush is drawn once, with the alpha the repeats
// make together (n fills of alpha a leave 1 - (1 - a)^n of their colour over what lay below),
// and the opaque outlines drawn between the repeats, each time the same ones in the same order,
// are drawn once after it. Hundreds of translucent shapes that each cover the window (an array
// of large circles seen close up) or that fall on the same pixels (the same array seen from
// far) then cost one fill instead of one each.
//
// What is held is drawn before anything else reaches the surface: every painter opens a Scope,
// the end of the outermost one draws what is held, and a painter that draws by other calls
// (lines, rings, pies, text, turned figures) calls Flush first. A fill or outline that leaves
// no pixel on the surface is dropped. Only opaque outlines on a surface without smoothing or
// world transform are held; anything else is drawn at once. One batch per thread; coordinates
// are device pixels as the surface takes them.

#include "DrawSurface.h"

#include <QPointF>
#include <QRect>

#include <vector>

namespace Travine {

// A figure as the surface draws it: a rectangle or ellipse in its box (x, y, width, height),
// or a polygon through its points.
struct PaintFigure {
    enum class Kind { Rectangle, Ellipse, Polygon };
    Kind kind = Kind::Rectangle;
    QRect box;
    std::vector<QPointF> points;

    static PaintFigure Rectangle(int x, int y, int width, int height) { return {Kind::Rectangle, QRect(x, y, width, height), {}}; }
    static PaintFigure Ellipse(int x, int y, int width, int height) { return {Kind::Ellipse, QRect(x, y, width, height), {}}; }
    static PaintFigure Polygon(std::vector<QPointF> points) { return {Kind::Polygon, QRect(), std::move(points)}; }
    bool operator==(const PaintFigure& other) const = default;
};

class CPaintBatch {
public:
    // Fills the figure (polygons with the alternate rule), or holds the fill back.
    static void Fill(platform::DrawSurface* surface, const platform::SurfaceBrush& brush, PaintFigure figure);
    // Draws the figure's outline, or holds it back.
    static void Stroke(platform::DrawSurface* surface, const platform::SurfacePen& pen, PaintFigure figure);
    // Draws what is held, in order.
    static void Flush();
    // Off: every fill and outline is drawn when asked, as the picture is compared with (the
    // pixels stay the same within the rounding of 8-bit blending). Process-wide; on at start.
    static void SetEnabled(bool on);

    // Painters open one on entry; the outermost one's end draws what is held.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

}  // namespace Travine
