// Whether a ring is a valid polygon as it stands: the one-pass answer for rings that turn once
// the same way must be the edge-against-edge answer for every ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "db/RingSimplicity.h"

namespace {

using RingSimplicity::IsSimpleRing;
using RingSimplicity::IsSimpleRingByEdges;

ZRPath64 Closed(ZRPath64 r) {
    r.push_back(r.front());
    return r;
}

ZRPath64 Reversed(ZRPath64 r) {
    std::reverse(r.begin(), r.end());
    return r;
}

// k points on a circle of radius rad at the given angles, rounded to the grid.
ZRPath64 OnCircle(const std::vector<double>& angles, double rad, int64_t cx = 0, int64_t cy = 0) {
    ZRPath64 r;
    for (double a : angles) r.push_back({cx + std::llround(rad * std::cos(a)), cy + std::llround(rad * std::sin(a))});
    return Closed(r);
}

std::vector<double> Regular(int k, int step = 1, double phase = 0) {
    std::vector<double> a;
    for (int i = 0; i < k; ++i) a.push_back(phase + 2 * M_PI * ((i * step) % k) / k);
    return a;
}

TEST(RingSimplicity, HandMadeRings) {
    struct Case {
        const char* name;
        ZRPath64 ring;
        bool simple;
    } cases[] = {
        {"triangle", Closed({{0, 0}, {10, 0}, {0, 10}}), true},
        {"square with a straight corner", Closed({{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}}), true},
        {"concave L", Closed({{0, 0}, {10, 0}, {10, 4}, {4, 4}, {4, 10}, {0, 10}}), true},
        {"bow tie", Closed({{0, 0}, {10, 10}, {10, 0}, {0, 10}}), false},
        {"edge folding back", Closed({{0, 0}, {10, 0}, {5, 0}, {5, 10}}), false},
        {"repeated neighbour", Closed({{0, 0}, {10, 0}, {10, 0}, {10, 10}}), false},
        {"area zero", Closed({{0, 0}, {10, 0}, {20, 0}}), false},
        {"not closed", ZRPath64{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, false},
        {"pentagram", OnCircle(Regular(5, 2), 1000), false},
        {"square run twice", Closed({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}, {0, 10}}), false},
        {"triangle wound twice without repeats",
         Closed({{0, 0}, {100, 0}, {50, 90}, {1, 2}, {99, 1}, {51, 88}}), false},
        {"128-gon", OnCircle(Regular(128), 500000), true},
        {"convex 300-gon, too long to examine", OnCircle(Regular(300), 5000000), false},
    };
    for (const Case& c : cases) {
        for (const ZRPath64& r : {c.ring, Reversed(c.ring)}) {
            EXPECT_EQ(IsSimpleRing(r), c.simple) << c.name;
            EXPECT_EQ(IsSimpleRingByEdges(r), c.simple) << c.name;
        }
    }
}

// Random convex rings (rounded to the grid, so some corners come out straight or turned back),
// rings that wind twice and more, and rings of random points in random order.
TEST(RingSimplicity, OnePassAnswerIsTheEdgeCheck) {
    std::mt19937_64 rng(20261225);
    std::uniform_real_distribution<double> unit(0, 1);
    int convexSimple = 0, windingTwice = 0, tangled = 0;
    for (int t = 0; t < 3000; ++t) {
        const int kind = t % 3;
        const int k = 3 + static_cast<int>(unit(rng) * 140);
        const double rad = kind == 0 && t % 2 ? 8 + unit(rng) * 40 : 1e3 + unit(rng) * 1e7;
        ZRPath64 r;
        if (kind == 0) {
            std::vector<double> a;
            for (int i = 0; i < k; ++i) a.push_back(unit(rng) * 2 * M_PI);
            std::sort(a.begin(), a.end());
            r = OnCircle(a, rad, std::llround(unit(rng) * 1e6), -std::llround(unit(rng) * 1e6));
        } else if (kind == 1) {
            // Star polygons {k/s} and convex rings gone round w times.
            const int w = 2 + static_cast<int>(unit(rng) * 3);
            if (t % 2) {
                const int s = 2 + static_cast<int>(unit(rng) * (k / 2 > 2 ? k / 2 - 1 : 1));
                r = OnCircle(Regular(k + 2, s, unit(rng)), rad);
            } else {
                std::vector<double> a;
                for (int i = 0; i < k; ++i) a.push_back(unit(rng) * 2 * M_PI * w);
                std::sort(a.begin(), a.end());
                r = OnCircle(a, rad * (0.9 + 0.1 * unit(rng)));
            }
        } else {
            for (int i = 0; i < std::max(3, k / 8); ++i)
                r.push_back({std::llround(unit(rng) * rad), std::llround(unit(rng) * rad)});
            r = Closed(r);
        }
        if (t % 4 == 1) r = Reversed(r);
        const bool byEdges = IsSimpleRingByEdges(r);
        ASSERT_EQ(IsSimpleRing(r), byEdges) << "case " << t << ", kind " << kind << ", " << r.size() << " points";
        convexSimple += kind == 0 && byEdges;
        windingTwice += kind == 1 && !byEdges;
        tangled += kind == 2 && !byEdges;
    }
    // The cases reach both answers of every kind they are meant to test.
    EXPECT_GT(convexSimple, 500);
    EXPECT_GT(windingTwice, 500);
    EXPECT_GT(tangled, 300);
}

}  // namespace
