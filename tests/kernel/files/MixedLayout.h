#pragma once
// Layers as operators' layouts hold them, for the conversion's tests and benchmark, written as
// GDSII (nanometre database units) so that another tool can read the same file. Shapes of 0.5 to
// 8 um at random places (fixed seed) over a square; the mixed layer takes, one after another, a
// 64-vertex star, a rectangle turned by any angle, a path with width (3 to 5 points, flush ends)
// and a 128-gon circle.

#include "GdsTestBuilder.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace layouttest {

enum class LayerKind { Rectangles, Mixed };

// Appends count shapes of the kind on the layer to the structure b is writing; the shapes' centres
// lie in [margin, side - margin] on both axes (nanometres), moved by (x, y).
inline void AddShapes(gdstest::GdsBuilder& b, int layer, LayerKind kind, size_t count, int32_t side, uint32_t seed,
                      int32_t x0 = 0, int32_t y0 = 0)
{
    std::mt19937 random(seed);
    const int32_t margin = 10000;
    std::uniform_int_distribution<int32_t> placeX(x0 + margin, x0 + side - margin), placeY(y0 + margin, y0 + side - margin);
    std::uniform_int_distribution<int32_t> size(500, 8000);
    std::uniform_real_distribution<double> turn(0.0, 2.0 * M_PI);
    std::uniform_int_distribution<int> points(3, 5);
    auto ring = [](std::vector<int32_t>& xy) {
        xy.push_back(xy[0]);
        xy.push_back(xy[1]);
    };
    for (size_t k = 0; k < count; ++k) {
        const int32_t cx = placeX(random), cy = placeY(random), s = size(random);
        std::vector<int32_t> xy;
        const int shape = kind == LayerKind::Rectangles ? 1 : int(k % 4);
        if (shape == 0) {  // star: 32 points, inner radius 0.4 of the outer
            const double start = turn(random);
            for (int v = 0; v < 64; ++v) {
                const double r = (v % 2 == 0 ? 0.5 : 0.2) * s, a = start + v * M_PI / 32.0;
                xy.push_back(cx + int32_t(std::lround(r * std::cos(a))));
                xy.push_back(cy + int32_t(std::lround(r * std::sin(a))));
            }
            ring(xy);
            b.Boundary(layer, xy);
        } else if (shape == 1) {  // rectangle, turned (upright on a rectangle layer)
            const int32_t h = std::max<int32_t>(500, s / 2 + s % 3000);
            if (kind == LayerKind::Rectangles) {
                xy = {cx, cy, cx + s, cy, cx + s, cy + h, cx, cy + h};
            } else {
                const double a = turn(random), c = std::cos(a), n = std::sin(a);
                const double corners[4][2] = {{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}};
                for (const auto& p : corners) {
                    const double x = p[0] * s, y = p[1] * h;
                    xy.push_back(cx + int32_t(std::lround(x * c - y * n)));
                    xy.push_back(cy + int32_t(std::lround(x * n + y * c)));
                }
            }
            ring(xy);
            b.Boundary(layer, xy);
        } else if (shape == 2) {  // path: 3 to 5 points, flush ends
            const int n = points(random);
            int32_t x = cx, y = cy;
            for (int v = 0; v < n; ++v) {
                xy.push_back(x);
                xy.push_back(y);
                const double a = turn(random);
                x += int32_t(std::lround(0.4 * s * std::cos(a)));
                y += int32_t(std::lround(0.4 * s * std::sin(a)));
            }
            b.Path(layer, std::max<int32_t>(200, s / 10), 0, xy);
        } else {  // circle: 128-gon
            for (int v = 0; v < 128; ++v) {
                const double a = v * M_PI / 64.0;
                xy.push_back(cx + int32_t(std::lround(0.5 * s * std::cos(a))));
                xy.push_back(cy + int32_t(std::lround(0.5 * s * std::sin(a))));
            }
            ring(xy);
            b.Boundary(layer, xy);
        }
    }
}

// A GDSII file with one structure, TOP, holding the layer.
inline std::string LayerFile(int layer, LayerKind kind, size_t count, int32_t side, uint32_t seed)
{
    gdstest::GdsBuilder b;
    b.Head().Struct("TOP");
    AddShapes(b, layer, kind, count, side, seed);
    b.EndStr().EndLib();
    return b.bytes;
}

}  // namespace layouttest
