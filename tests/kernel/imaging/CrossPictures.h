#pragma once
// Generated pictures of cross-shaped marks for the mark-search tests and benchmark.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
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

}  // namespace imagingtest
