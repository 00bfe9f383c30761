#include "editor/PaintBatch.h"

#include <QRectF>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Travine {

using platform::DrawSurface;
using platform::SurfaceBrush;
using platform::SurfacePen;

namespace {

std::atomic<bool> g_enabled{true};

// Outlines held between two repeats of one fill; a longer cycle is drawn as it comes.
constexpr size_t kMaxHeldOutlines = 16;

bool SameBrush(const SurfaceBrush& a, const SurfaceBrush& b)
{
    return a.kind == b.kind && a.foreground == b.foreground && a.background == b.background &&
           (a.kind == SurfaceBrush::Kind::Solid || a.hatchStyle == b.hatchStyle);
}

bool SamePen(const SurfacePen& a, const SurfacePen& b)
{
    return a.argb == b.argb && a.width == b.width && a.dashStyle == b.dashStyle;
}

struct Outline {
    SurfacePen pen;
    PaintFigure figure;
    bool operator==(const Outline& o) const { return SamePen(pen, o.pen) && figure == o.figure; }
};

QRectF Bounds(const PaintFigure& figure)
{
    if (figure.kind != PaintFigure::Kind::Polygon)
        return QRectF(figure.box.x(), figure.box.y(), figure.box.width(), figure.box.height());
    if (figure.points.empty())
        return QRectF();
    double l = figure.points.front().x(), r = l, t = figure.points.front().y(), b = t;
    for (const QPointF& p : figure.points) {
        l = std::min(l, p.x());
        r = std::max(r, p.x());
        t = std::min(t, p.y());
        b = std::max(b, p.y());
    }
    return QRectF(QPointF(l, t), QPointF(r, b));
}

// Whether the figure, grown by margin pixels on every side, leaves the surface untouched.
bool MissesSurface(const PaintFigure& figure, double margin, const DrawSurface& surface)
{
    const QRectF b = Bounds(figure).adjusted(-margin, -margin, margin, margin);
    return b.right() < 0 || b.bottom() < 0 || b.left() > surface.Width() || b.top() > surface.Height();
}

// Whether an outline drawn with a pen of the width lies wholly around the surface, the surface
// inside the figure clear of the pen.
bool OutlineSurroundsSurface(const PaintFigure& figure, double penWidth, const DrawSurface& surface)
{
    const double m = penWidth / 2.0 + 2.0;
    const QRectF inner = QRectF(figure.box.x(), figure.box.y(), figure.box.width(), figure.box.height())
                             .adjusted(m, m, -m, -m);
    const QPointF corners[4] = {{0.0, 0.0}, {double(surface.Width()), 0.0}, {0.0, double(surface.Height())},
                                {double(surface.Width()), double(surface.Height())}};
    switch (figure.kind) {
    case PaintFigure::Kind::Rectangle:
        return inner.isValid() && std::all_of(std::begin(corners), std::end(corners),
                                              [&](const QPointF& c) { return inner.contains(c); });
    case PaintFigure::Kind::Ellipse: {
        if (!inner.isValid())
            return false;
        const QPointF centre = inner.center();
        const double rx = inner.width() / 2.0, ry = inner.height() / 2.0;
        return std::all_of(std::begin(corners), std::end(corners), [&](const QPointF& c) {
            const double u = (c.x() - centre.x()) / rx, v = (c.y() - centre.y()) / ry;
            return u * u + v * v <= 1.0;
        });
    }
    case PaintFigure::Kind::Polygon: break;
    }
    return false;
}

// The colour of n fills of argb, one over the other, as one fill.
uint32_t Repeated(uint32_t argb, int n)
{
    const double alpha = static_cast<double>(argb >> 24) / 255.0;
    const double together = 1.0 - std::pow(1.0 - alpha, n);
    const auto a = static_cast<uint32_t>(std::clamp(std::lround(together * 255.0), 0L, 255L));
    return (a << 24) | (argb & 0x00ffffffu);
}

void DrawFill(DrawSurface* surface, const SurfaceBrush& brush, const PaintFigure& figure)
{
    const QRect& b = figure.box;
    switch (figure.kind) {
    case PaintFigure::Kind::Rectangle: surface->FillRectangle(brush, b.x(), b.y(), b.width(), b.height()); break;
    case PaintFigure::Kind::Ellipse: surface->FillEllipse(brush, b.x(), b.y(), b.width(), b.height()); break;
    case PaintFigure::Kind::Polygon:
        surface->FillPolygon(brush, figure.points.data(), static_cast<int>(figure.points.size()));
        break;
    }
}

void DrawOutline(DrawSurface* surface, const Outline& outline)
{
    const QRect& b = outline.figure.box;
    switch (outline.figure.kind) {
    case PaintFigure::Kind::Rectangle: surface->DrawRectangle(outline.pen, b.x(), b.y(), b.width(), b.height()); break;
    case PaintFigure::Kind::Ellipse: surface->DrawEllipse(outline.pen, b.x(), b.y(), b.width(), b.height()); break;
    case PaintFigure::Kind::Polygon:
        surface->DrawPolygon(outline.pen, outline.figure.points.data(), static_cast<int>(outline.figure.points.size()));
        break;
    }
}

// What is held: one fill drawn `fills` times, each time followed by the same outlines. While
// fills is 1 the outlines after it are being learnt; from the second fill on, `seen` of them
// have come again since the last fill.
struct Held {
    DrawSurface* surface = nullptr;
    SurfaceBrush brush;
    PaintFigure figure;
    std::vector<Outline> outlines;
    int fills = 0;
    size_t seen = 0;
    int depth = 0;

    void DrawFills(int n) const
    {
        if (n <= 0)
            return;
        SurfaceBrush together = brush;
        together.foreground = Repeated(brush.foreground, n);
        if (brush.kind == SurfaceBrush::Kind::Hatch)
            together.background = Repeated(brush.background, n);
        DrawFill(surface, together, figure);
    }

    void Flush()
    {
        if (fills == 0)
            return;
        // The last round may have stopped part-way through its outlines: the outlines it has
        // not drawn again lie under its fill.
        const bool whole = fills == 1 || seen == outlines.size();
        DrawFills(whole ? fills : fills - 1);
        for (const Outline& o : outlines)
            DrawOutline(surface, o);
        if (!whole) {
            DrawFills(1);
            for (size_t i = 0; i < seen; ++i)
                DrawOutline(surface, outlines[i]);
        }
        fills = 0;
        seen = 0;
        outlines.clear();
        surface = nullptr;
    }
};

thread_local Held t_held;

// Whether calls on this surface may be held: no smoothing (an antialiased edge pixel takes a
// part of each fill) and no world transform (figures compare in device pixels).
bool MayHold(const DrawSurface* surface)
{
    return g_enabled.load(std::memory_order_relaxed) && surface->IsValid() && !surface->IsSmoothing() &&
           surface->WorldTransform().isIdentity();
}

}  // namespace

void CPaintBatch::Fill(DrawSurface* surface, const SurfaceBrush& brush, PaintFigure figure)
{
    if (surface == nullptr)
        return;
    Held& held = t_held;
    if (!MayHold(surface)) {
        held.Flush();
        DrawFill(surface, brush, figure);
        return;
    }
    if (MissesSurface(figure, 1.0, *surface))
        return;
    if (held.fills > 0 && held.surface == surface && SameBrush(held.brush, brush) && held.figure == figure &&
        (held.fills == 1 || held.seen == held.outlines.size())) {
        ++held.fills;
        held.seen = 0;
        return;
    }
    held.Flush();
    held.surface = surface;
    held.brush = brush;
    held.figure = std::move(figure);
    held.fills = 1;
}

void CPaintBatch::Stroke(DrawSurface* surface, const SurfacePen& pen, PaintFigure figure)
{
    if (surface == nullptr)
        return;
    Held& held = t_held;
    const bool opaque = (pen.argb >> 24) == 0xffu;
    if (!MayHold(surface) || !opaque) {
        held.Flush();
        DrawOutline(surface, {pen, std::move(figure)});
        return;
    }
    const double width = std::max(1.0, static_cast<double>(pen.width));
    if (MissesSurface(figure, width / 2.0 + 2.0, *surface) || OutlineSurroundsSurface(figure, width, *surface))
        return;
    Outline outline{pen, std::move(figure)};
    if (held.fills > 0 && held.surface == surface) {
        if (held.fills == 1 && held.outlines.size() < kMaxHeldOutlines) {
            held.outlines.push_back(std::move(outline));
            return;
        }
        if (held.fills > 1 && held.seen < held.outlines.size() && held.outlines[held.seen] == outline) {
            ++held.seen;
            return;
        }
    }
    held.Flush();
    DrawOutline(surface, outline);
}

void CPaintBatch::Flush()
{
    t_held.Flush();
}

void CPaintBatch::SetEnabled(bool on)
{
    g_enabled.store(on);
}

CPaintBatch::Scope::Scope()
{
    ++t_held.depth;
}

CPaintBatch::Scope::~Scope()
{
    if (--t_held.depth == 0)
        t_held.Flush();
}

}  // namespace Travine
