#pragma once
// Generated pictures of cross-shaped marks for the mark-search tests and benchmark, and the
// table of pictures both mark searches (the crossing search and the contour search) are tested on.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace imagingtest {

// A cross of half width w and half length l about (cx, cy) turned by deg degrees, grey 210 on
// 30, with Gaussian noise of the given sigma (0: none) drawn from seed.
inline std::vector<int32_t> Cross(int side, double cx, double cy, double w, double l, double deg = 0.0, double sigma = 0.0,
                           unsigned seed = 7, std::vector<int32_t>* onto = nullptr)
{
    const double c = std::cos(deg * M_PI / 180.0), s = std::sin(deg * M_PI / 180.0);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    std::vector<int32_t> image = onto ? *onto : std::vector<int32_t>(size_t(side) * side, -1);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double u = (x - cx) * c + (y - cy) * s, v = -(x - cx) * s + (y - cy) * c;
            const bool on = (std::fabs(u) <= w && std::fabs(v) <= l) || (std::fabs(v) <= w && std::fabs(u) <= l);
            int32_t& pixel = image[size_t(y) * side + x];
            if (!on && pixel >= 0)
                continue;  // drawn by an earlier cross
            double grey = on ? 210.0 : 30.0;
            if (sigma > 0)
                grey += noise(random);
            pixel = int32_t(std::clamp(std::lround(grey), 0L, 255L));
        }
    return image;
}

// The pictures that both mark searches (the kernel's crossing search and the contour search)
// are driven with: shaded, faint, dusty and cut crosses, and pictures of two marks. Crosses of
// half width 6 and half length 48 in pictures of 256 px, `contrast` greys above the ground.
enum class MarkExpect { At, CutByEdge, SeveralMarks };

struct MarkPicture {
    std::string family;
    std::vector<int32_t> greys;  // side x side
    MarkExpect expect = MarkExpect::At;
    double cx = 0.0, cy = 0.0;  // the cross (its first one when several)
    int needed = 0;             // of the family's pictures, at least this many found (At only)
};

constexpr int kTableSide = 256;
constexpr double kTableHalfWidth = 6.0, kTableArm = 48.0;

// The ground of a picture: flat, linear from left to right, or radial (brighter or darker in the
// middle), from base over amount greys.
enum class Shade { Flat, Linear, RadialBright, RadialDark };

inline double ShadeAt(Shade shade, double base, double amount, int side, int x, int y)
{
    const double c = (side - 1) / 2.0, rmax = std::hypot(c, c);
    const double r = std::hypot(x - c, y - c) / rmax;
    switch (shade) {
    case Shade::Linear: return base + amount * x / (side - 1);
    case Shade::RadialBright: return base + amount * (1.0 - r);
    case Shade::RadialDark: return base + amount * r;
    default: return base;
    }
}

// A cross of half width w and half length l about (cx, cy), `contrast` greys above a ground of
// the shading, with Gaussian noise (0: none). Vignette: a cos^4 fall-off instead of the shading,
// `amount` greys from the middle to the corners (30 greys there).
inline std::vector<int32_t> ShadedCross(int side, double cx, double cy, double w, double l, Shade shade, double amount,
                                        double contrast, double sigma, unsigned seed, bool vignette = false)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    std::vector<int32_t> image(size_t(side) * side);
    const double c = (side - 1) / 2.0, rmax = std::hypot(c, c);
    const double corner = std::pow(std::cos(std::atan(1.0)), 4);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double u = x - cx, v = y - cy;
            const bool on = (std::fabs(u) <= w && std::fabs(v) <= l) || (std::fabs(v) <= w && std::fabs(u) <= l);
            double ground = ShadeAt(shade, 10, amount, side, x, y);
            if (vignette) {
                const double r = std::hypot(x - c, y - c) / rmax;
                ground = 30 + amount * (std::pow(std::cos(std::atan(r)), 4) - corner) / (1 - corner);
            }
            double grey = ground + (on ? contrast : 0.0);
            if (sigma > 0)
                grey += noise(random);
            image[size_t(y) * side + x] = int32_t(std::clamp(std::lround(grey), 0L, 255L));
        }
    return image;
}

// Bright rectangles drawn over a picture before the noise: specks, pads, scratches.
struct Patch {
    int x, y, w, h;
};

inline std::vector<int32_t> ShadedCrosses(int side, Shade shade, double base, double amount, double contrast,
                                          const std::vector<std::pair<double, double>>& crosses, double sigma,
                                          unsigned seed, const std::vector<Patch>& patches = {})
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    std::vector<int32_t> image(size_t(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            bool on = false;
            for (auto [cx, cy] : crosses) {
                const double u = x - cx, v = y - cy;
                on = on || (std::fabs(u) <= kTableHalfWidth && std::fabs(v) <= kTableArm) ||
                     (std::fabs(v) <= kTableHalfWidth && std::fabs(u) <= kTableArm);
            }
            for (const Patch& p : patches)
                on = on || (x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h);
            double grey = ShadeAt(shade, base, amount, side, x, y) + (on ? contrast : 0.0);
            if (sigma > 0)
                grey += noise(random);
            image[size_t(y) * side + x] = int32_t(std::clamp(std::lround(grey), 0L, 255L));
        }
    return image;
}

inline std::vector<MarkPicture> MarkPictureTable()
{
    std::vector<MarkPicture> table;
    constexpr int side = kTableSide;
    std::mt19937 random(154);
    std::uniform_real_distribution<double> inside(kTableArm + 12, side - kTableArm - 12);
    auto family = [&](const std::string& name, int count, int needed, Shade shade, double base, double amount,
                      double contrast, double sigma, bool dust) {
        for (int i = 0; i < count; ++i) {
            const double cx = inside(random), cy = inside(random);
            std::vector<Patch> patches;
            if (dust) {
                // Specks of 5 px, a pad of 12 px and a scratch 2 px wide, away from the cross.
                const int fx = cx < side / 2 ? side - 40 : 20, fy = cy < side / 2 ? side - 40 : 20;
                patches = {{fx, fy, 5, 5}, {fx + 12, fy + 2, 5, 5}, {fx, int(cy) - 6, 12, 12},
                           {int(cx) - 30, fy + 10, 40, 2}, {fx + 14, int(cy) + 20, 2, 30}};
            }
            table.push_back({name, ShadedCrosses(side, shade, base, amount, contrast, {{cx, cy}}, sigma, 154u + i, patches),
                             MarkExpect::At, cx, cy, needed});
        }
    };
    family("linear shading 60, noise 10", 20, 18, Shade::Linear, 10, 60, 180, 10, false);
    family("linear shading 60, noise 3", 10, 9, Shade::Linear, 10, 60, 180, 3, false);
    family("radial shading 60 bright in the middle, noise 10", 20, 18, Shade::RadialBright, 10, 60, 180, 10, false);
    family("radial shading 60 dark in the middle, noise 10", 10, 9, Shade::RadialDark, 10, 60, 180, 10, false);
    family("faint, contrast 40, noise 4", 10, 9, Shade::Flat, 60, 0, 40, 4, false);
    family("dust on linear shading 30, noise 5", 10, 9, Shade::Linear, 20, 30, 180, 5, true);
    // Cut by the left and the bottom edge, on shading: refused as cut, never found.
    for (auto [cx, cy] : {std::pair{20.0, 128.0}, {4.0, 90.0}, {130.0, 240.0}, {236.0, 100.0}})
        table.push_back({"cut on linear shading 60", ShadedCrosses(side, Shade::Linear, 10, 60, 180, {{cx, cy}}, 5, 3),
                         MarkExpect::CutByEdge, cx, cy, 0});
    // Two crosses alike on either side of the middle.
    table.push_back({"two crosses on shading", ShadedCrosses(side, Shade::Linear, 10, 60, 180, {{70, 128}, {185, 128}}, 5, 4),
                     MarkExpect::SeveralMarks, 70, 128, 0});
    return table;
}

}  // namespace imagingtest
