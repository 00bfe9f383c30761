#pragma once
// The layouts the figure estimate is checked on, each at a size of the caller's choice, in
// picometres with 1 um sub fields: a photonic crystal of 64-vertex holes, reverse tone over two
// distant dots, one 45-degree path, one chip frame written as a keyhole polygon (its hole joined
// to the outside by a cut of no width, as KLayout writes a polygon with a hole), and a plain grid
// of rectangles. Shared by the tests and the benchmarks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ZRGeomSegConvertOptions.h"
#include "ZRGeomSegShapes.h"

namespace figure_layouts {

constexpr int64_t kUm = 1000000;

struct Layout {
    std::string name;
    ZRGeomSegConvertOptions options;  // one main field over the whole layout
};

inline ZRGeomSegConvertOptions OneField(int64_t size, bool reverse = false) {
    ZRGeomSegConvertOptions o;
    o.mainFieldOriginX = o.mainFieldOriginY = 0;
    o.mainFieldSizeX = o.mainFieldSizeY = (size + kUm - 1) / kUm * kUm;
    o.subFieldSizeX = o.subFieldSizeY = kUm;
    o.subFieldCountX = o.subFieldCountY = static_cast<int16_t>(std::min<int64_t>(30000, o.mainFieldSizeX / kUm));
    o.isReverseTone = reverse;
    return o;
}

// side x side holes of radius 100 nm at a pitch of 400 nm, each a polygon of 64 vertices.
inline Layout Crystal(ZRGeomSegShapes& set, int side) {
    const int64_t pitch = 400000, r = 100000;
    set.GetDBLib()->Exec("BEGIN;");
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b) {
            const double cx = 300000.0 + a * pitch, cy = 300000.0 + b * pitch;
            ZRPath64 ring;
            for (int k = 0; k < 64; ++k) {
                const double t = 2 * M_PI * k / 64;
                ring.push_back({std::llround(cx + r * std::cos(t)), std::llround(cy + r * std::sin(t))});
            }
            ring.push_back(ring.front());
            set.AddPolygon(ring, 1, "");
        }
    set.GetDBLib()->Exec("COMMIT;");
    return {"crystal " + std::to_string(side * side) + " holes", OneField(600000 + side * pitch)};
}

// Two dots of 200 nm, `apart` from each other on the diagonal, in reverse tone.
inline Layout TwoDots(ZRGeomSegShapes& set, int64_t apart) {
    for (int64_t at : {int64_t{500000}, 500000 + apart})
        set.AddPolygon({{at, at}, {at + 200000, at}, {at + 200000, at + 200000}, {at, at + 200000}, {at, at}}, 1, "");
    return {"reverse tone, two dots " + std::to_string(apart / kUm) + " um apart", OneField(apart + 2 * kUm, true)};
}

// One path 0.5 um wide at 45 degrees, `length` long, as the outline the store gives it.
inline Layout Diagonal(ZRGeomSegShapes& set, int64_t length) {
    const double d = static_cast<double>(length) / std::sqrt(2.0), h = 250000.0 / std::sqrt(2.0), s = 1000000.0;
    auto p = [](double x, double y) { return ZRPoint64{std::llround(x), std::llround(y)}; };
    set.AddPolygon({p(s + h, s - h), p(s + d + h, s + d - h), p(s + d - h, s + d + h), p(s - h, s + h), p(s + h, s - h)}, 1, "");
    return {"45-degree path " + std::to_string(length / kUm) + " um", OneField(static_cast<int64_t>(d + 3 * s))};
}

// A square frame `size` across and 20 um wide as one keyhole polygon.
inline Layout KeyholeFrame(ZRGeomSegShapes& set, int64_t size) {
    const int64_t o = 500000, w = 20 * kUm, s = size;
    set.AddPolygon({{o, o},
                    {o + s, o},
                    {o + s, o + s},
                    {o, o + s},
                    {o, o},
                    {o + w, o + w},
                    {o + w, o + s - w},
                    {o + s - w, o + s - w},
                    {o + s - w, o + w},
                    {o + w, o + w},
                    {o, o}},
                   1, "");
    return {"keyhole frame " + std::to_string(size / kUm) + " um", OneField(size + 2 * kUm)};
}

// side x side rectangles of 0.6 x 0.4 um at a pitch of 1.5 um (some cross a sub field's side).
inline Layout Rectangles(ZRGeomSegShapes& set, int side) {
    const int64_t pitch = 1500000;
    set.GetDBLib()->Exec("BEGIN;");
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b) {
            const int64_t x = 200000 + a * pitch, y = 300000 + b * pitch;
            set.AddPolygon({{x, y}, {x + 600000, y}, {x + 600000, y + 400000}, {x, y + 400000}, {x, y}}, 1, "");
        }
    set.GetDBLib()->Exec("COMMIT;");
    return {"grid of " + std::to_string(side * side) + " rectangles", OneField(side * pitch + kUm)};
}

// side x side circles of radius 2.5 um and rings of 1 to 2 um between them, at a pitch of 6 um.
inline Layout Curves(ZRGeomSegShapes& set, int side) {
    const int64_t pitch = 6 * kUm;
    set.GetDBLib()->Exec("BEGIN;");
    for (int a = 0; a < side; ++a)
        for (int b = 0; b < side; ++b) {
            const int64_t x = 3 * kUm + a * pitch, y = 3 * kUm + b * pitch;
            if ((a + b) % 2 == 0) set.AddCircle({x, y}, 2.5 * kUm, 1, "");
            else set.AddRing({x, y}, 1.0 * kUm, 2.0 * kUm, 1, "");
        }
    set.GetDBLib()->Exec("COMMIT;");
    return {"circles and rings " + std::to_string(side * side), OneField(side * pitch + kUm)};
}

// The layout's cut at another sub-field size (the main field rounded up to whole ones).
inline Layout AtSubField(Layout layout, int64_t sub) {
    ZRGeomSegConvertOptions& o = layout.options;
    o.subFieldSizeX = o.subFieldSizeY = sub;
    o.mainFieldSizeX = o.mainFieldSizeY = (o.mainFieldSizeX + sub - 1) / sub * sub;
    o.subFieldCountX = o.subFieldCountY = static_cast<int16_t>(std::min<int64_t>(30000, o.mainFieldSizeX / sub));
    layout.name += " at " + std::to_string(sub / 1000) + " nm sub fields";
    return layout;
}

inline Layout Reversed(Layout layout) {
    layout.options.isReverseTone = true;
    layout.name += ", reverse tone";
    return layout;
}

}  // namespace figure_layouts
