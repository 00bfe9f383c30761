// Clipping and clean-up of integer paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "GeosOracle.h"
#include "db/GeometryText.h"
#include "db/PathClipping.h"
#include "db/SlabSplit.h"

namespace {

ZRPath64 Square(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}}; }

TEST(PathClipping, IntersectionOfClosedAndOpenSubjects) {
    ZRPath64 clip = Square(0, 0, 100, 100);
    ZRPaths64 inside = IntersectPath(clip, {{10, 10}, {20, 10}, {20, 20}, {10, 20}}, false);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].size(), 4u);  // unclosed
    ZRPaths64 closed = IntersectPaths(clip, {{{10, 10}, {20, 10}, {20, 20}, {10, 20}}}, false);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].size(), 5u);
    EXPECT_EQ(closed[0].front(), closed[0].back());

    EXPECT_TRUE(IntersectPath(clip, {{200, 200}, {300, 200}, {300, 300}}, false).empty());

    // An open line crossing the square twice: two pieces, no closed solution.
    ZRPath64 zigzag{{-50, 50}, {50, 50}, {150, 50}, {150, 80}, {50, 80}, {-50, 80}};
    ZRPaths64 pieces = IntersectPath(clip, zigzag, true);
    EXPECT_EQ(pieces.size(), 2u);

    // Collinear vertices survive, as Clipper2 keeps them.
    ZRPaths64 withMid = IntersectPath(clip, {{10, 10}, {15, 10}, {20, 10}, {20, 20}, {10, 20}}, false);
    ASSERT_EQ(withMid.size(), 1u);
    EXPECT_EQ(withMid[0].size(), 5u);
}

TEST(PathClipping, PolygonsKeepTheirHoles) {
    ZRPaths64 holed{{{0, 0}, {100, 0}, {100, 100}, {0, 100}, {0, 0}}, {{40, 40}, {60, 40}, {60, 60}, {40, 60}, {40, 40}}};
    std::vector<ZRPaths64> polys = IntersectPolygons(Square(-10, -10, 200, 200), holed);
    ASSERT_EQ(polys.size(), 1u);
    ASSERT_EQ(polys[0].size(), 2u);
    std::string wkt = MakeMultiRingPolygonWkt(polys[0]);
    EXPECT_NEAR(geos_oracle::Area(wkt), 10000 - 400, 1e-6);
    // Two separate pieces in one cell come back as two polygons, not one with a "hole".
    std::vector<ZRPaths64> split = IntersectPolygons(Square(0, 0, 100, 100),
                                                      {{{10, 10}, {30, 10}, {30, 30}, {10, 30}, {10, 10}},
                                                       {{50, 50}, {70, 50}, {70, 70}, {50, 70}, {50, 50}}});
    EXPECT_EQ(split.size(), 2u);
}

// Holes wholly beside the clip (to its right, below it, touching its edge from outside) are left
// out of the clipping; a hole inside and one across the clip's edge still cut the part, whatever
// the order of the rings.
TEST(PathClipping, RingsBesideTheClipDoNotChangeThePart) {
    const ZRPath64 outer = Square(0, 0, 100, 100);
    const ZRPath64 inside = Square(10, 10, 20, 20), high = Square(30, 70, 40, 80), across = Square(45, 40, 55, 50);
    const ZRPaths64 beside{Square(60, 10, 70, 20), Square(10, -30, 20, -20), Square(50, 70, 60, 80)};
    const ZRPath64 clip = Square(0, -10, 50, 100);
    const std::vector<ZRPaths64> expected = IntersectPolygons(clip, {outer, inside, high, across});
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(expected[0].size(), 3u);  // the holes inside; the one across the edge is a notch
    EXPECT_NEAR(geos_oracle::Area(MakeMultiRingPolygonWkt(expected[0])), 5000 - 100 - 100 - 50, 1e-6);
    EXPECT_EQ(IntersectPolygons(clip, {outer, beside[0], inside, beside[1], high, across, beside[2]}), expected);
    EXPECT_EQ(IntersectPolygons(clip, {beside[2], across, beside[0], high, inside, beside[1], outer}),
              IntersectPolygons(clip, {across, high, inside, outer}));
}

TEST(PathClipping, SplittingRingsAtRepeatedVertices) {
    // Figure eight through (10, 10).
    ZRPath64 eight{{0, 0}, {10, 10}, {20, 0}, {20, 20}, {10, 10}, {0, 20}, {0, 0}};
    ZRPaths64 parts = SplitAtRepeatedVertex(eight);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (ZRPath64{{10, 10}, {20, 0}, {20, 20}, {10, 10}}));
    EXPECT_EQ(parts[1], (ZRPath64{{10, 10}, {0, 20}, {0, 0}, {10, 10}}));
    ZRPath64 three{{0, 0}, {10, 10}, {20, 0}, {20, 5}, {10, 10}, {20, 20}, {10, 30}, {10, 10}, {0, 20}, {0, 0}};
    EXPECT_EQ(SplitAtRepeatedVertex(three).size(), 3u);
    EXPECT_EQ(SplitAtRepeatedVertex({}).size(), 1u);
}

TEST(PathClipping, CollinearVerticesAreRemoved) {
    testing::internal::CaptureStdout();
    ZRPaths64 firstOnSide = RemoveCollinearVertices({{{5, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {5, 0}}});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(firstOnSide[0], (ZRPath64{{10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}}));
    EXPECT_NE(out.find("第一个点去除"), std::string::npos);

    testing::internal::CaptureStdout();
    ZRPaths64 middle = RemoveCollinearVertices({{{0, 0}, {10, 0}, {10, 5}, {10, 10}, {0, 10}, {0, 0}}});
    EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());
    EXPECT_EQ(middle[0], (ZRPath64{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}));

    EXPECT_EQ(RemoveCollinearVertices({{{0, 0}, {1, 1}, {2, 2}}})[0].size(), 3u);
    testing::internal::CaptureStdout();
    ZRPaths64 line = RemoveCollinearVertices({{{0, 0}, {1, 1}, {2, 2}, {3, 3}}});
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(line.size(), 1u);
    EXPECT_TRUE(line[0].empty());
}

TEST(PathClipping, ARefusedClipIsCountedNotTakenForEmpty) {
    TakeClipFailures();
    const int64_t far = 4700000000000000000;
    const ZRPath64 clip{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    EXPECT_TRUE(IntersectPolygons(clip, {{{far, 0}, {far + 10, 0}, {far, 10}, {far, 0}}}).empty());
    EXPECT_EQ(TakeClipFailures(), 1);
    EXPECT_TRUE(IntersectPath(clip, {{20, 20}, {30, 20}, {30, 30}, {20, 20}}, false).empty());  // truly outside
    EXPECT_EQ(TakeClipFailures(), 0);
    // The same among rings the clip does not reach, and with the clip out of range.
    const ZRPath64 outside{{20, 20}, {30, 20}, {30, 30}, {20, 20}};
    EXPECT_TRUE(IntersectPolygons(clip, {outside, {{far, 0}, {far + 10, 0}, {far, 10}, {far, 0}}}).empty());
    EXPECT_EQ(TakeClipFailures(), 1);
    EXPECT_TRUE(IntersectPath({{far, 0}, {far + 10, 0}, {far, 10}, {far, 0}}, outside, false).empty());
    EXPECT_EQ(TakeClipFailures(), 1);
}

// Rings split into slabs 1000 wide: a slanted edge crosses a border at the same rounded point
// from either side, a ring that only reaches a border opens no slab beyond it, a ring that leaves
// a slab and comes back runs along the border in between, and a margin moves the cuts outward.
TEST(SlabSplit, RingsAreCutAtSlabBordersOnce) {
    const ZRPath64 triangle{{500, 0}, {1500, 0}, {500, 3}, {500, 0}};  // crosses x = 1000 at y = 1.5
    const ZRPath64 touching = Square(200, 200, 1000, 400);
    const ZRPath64 bay{{1100, 100}, {2500, 100}, {2500, 300}, {2100, 300}, {2100, 200}, {1900, 200}, {1900, 300},
                       {1100, 300}, {1100, 100}};  // a notch straddling x = 2000, from the top
    const std::vector<ZRPaths64> slabs = SplitRingsIntoSlabs({triangle, touching, bay}, true, 0, 1000, 0, 2);
    ASSERT_EQ(slabs.size(), 3u);
    ASSERT_EQ(slabs[0].size(), 2u);
    ASSERT_EQ(slabs[1].size(), 2u);
    ASSERT_EQ(slabs[2].size(), 1u);
    auto onBorder = [](const ZRPath64& ring, int64_t x) {
        std::vector<int64_t> ys;
        for (const ZRPoint64& p : ring)
            if (p.x == x) ys.push_back(p.y);
        std::sort(ys.begin(), ys.end());
        ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
        return ys;
    };
    EXPECT_EQ(onBorder(slabs[0][0], 1000), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(onBorder(slabs[1][0], 1000), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(slabs[0][1], touching);
    for (const ZRPaths64& slab : slabs)
        for (const ZRPath64& ring : slab) EXPECT_EQ(ring.front(), ring.back());
    // The bay's halves fill what it fills on either side of x = 2000.
    const double left = geos_oracle::Area(MakePolygonWkt(slabs[1][1])), right = geos_oracle::Area(MakePolygonWkt(slabs[2][0]));
    EXPECT_EQ(left, 900.0 * 200 - 100 * 100);
    EXPECT_EQ(right, 500.0 * 200 - 100 * 100);
    EXPECT_EQ(ClipRingToBand(touching, true, 1000, 2000), ZRPath64{});
    // Widened by 600: the triangle reaches no farther than 1500 and stays whole in slab 0; the
    // bay is cut at 1600 and 2400 instead, its edges across x = 2000 left as they were.
    const std::vector<ZRPaths64> wide = SplitRingsIntoSlabs({triangle, bay}, true, 0, 1000, 0, 2, 600);
    ASSERT_EQ(wide[0].size(), 1u);
    EXPECT_EQ(wide[0][0], triangle);
    ASSERT_EQ(wide[2].size(), 1u);
    EXPECT_EQ(onBorder(wide[2][0], 1400), (std::vector<int64_t>{100, 300}));
    EXPECT_EQ(geos_oracle::Area(MakePolygonWkt(wide[2][0])), 1100.0 * 200 - 200 * 100);
}

}  // namespace

namespace {

struct BandRandom {
    std::mt19937_64 bits;
    explicit BandRandom(uint64_t seed) : bits(seed) {}
    int64_t Int(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(bits() % static_cast<uint64_t>(hi - lo + 1)); }
    double Real(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(bits() >> 11) / 9007199254740992.0; }
};

// Rings of every sort the cut meets: regular polygons of few and many corners, small enough
// that rounding makes straight runs, turned rectangles, hulls of random points, star-shaped rings
// with points and notches, corners added on straight sides, either direction, any start, far
// from the origin.
ZRPath64 SomeRing(BandRandom& random) {
    ZRPath64 ring;
    const int64_t offset = random.Int(0, 3) == 0 ? random.Int(-(int64_t(1) << 45), int64_t(1) << 45) : random.Int(-1000, 1000);
    const int64_t cx = offset + random.Int(-50, 50), cy = offset / 3 + random.Int(-50, 50);
    const double r = std::pow(10.0, random.Real(0.3, 7));
    switch (random.Int(0, 5)) {
    case 4:
    case 5: {  // star-shaped: any radius at every corner, a star's points and notches at times
        const int corners = static_cast<int>(random.Int(5, 64));
        const double start = random.Real(0, 7), inner = random.Real(0.2, 1);
        for (int v = 0; v < corners; ++v) {
            const double q = r * (random.Int(0, 1) ? (v % 2 == 0 ? 1.0 : inner) : random.Real(0.3, 1));
            ring.emplace_back(cx + std::llround(q * std::cos(start + v * 2 * M_PI / corners)),
                              cy + std::llround(q * std::sin(start + v * 2 * M_PI / corners)));
        }
        ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
        break;
    }
    case 0: {
        const int corners = static_cast<int>(random.Int(0, 1) ? 128 : random.Int(3, 12));
        const double start = random.Int(0, 1) ? 0.0 : random.Real(0, 7);
        for (int v = 0; v < corners; ++v)
            ring.emplace_back(cx + std::llround(r * std::cos(start + v * 2 * M_PI / corners)),
                              cy + std::llround(r * std::sin(start + v * 2 * M_PI / corners)));
        break;
    }
    case 1: {
        const double a = random.Int(0, 3) == 0 ? random.Int(0, 3) * M_PI / 2 : random.Real(0, 7), h = r * random.Real(0.01, 1);
        for (const auto& p : {std::pair{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}})
            ring.emplace_back(cx + std::llround(p.first * r * std::cos(a) - p.second * h * std::sin(a)),
                              cy + std::llround(p.first * r * std::sin(a) + p.second * h * std::cos(a)));
        break;
    }
    default: {  // hull of random points (monotone chain)
        std::vector<ZRPoint64> pts;
        const int64_t s = std::llround(r);
        for (int64_t n = random.Int(3, 40), k = 0; k < n; ++k) pts.emplace_back(cx + random.Int(-s, s), cy + random.Int(-s, s));
        std::sort(pts.begin(), pts.end(), [](const ZRPoint64& a, const ZRPoint64& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
        pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
        auto turn = [](const ZRPoint64& o, const ZRPoint64& a, const ZRPoint64& b) {
            return static_cast<__int128>(a.x - o.x) * (b.y - o.y) - static_cast<__int128>(a.y - o.y) * (b.x - o.x);
        };
        for (int pass = 0; pass < 2; ++pass) {
            const size_t base = ring.size();
            for (size_t k = 0; k < pts.size(); ++k) {
                const ZRPoint64& p = pass == 0 ? pts[k] : pts[pts.size() - 1 - k];
                while (ring.size() >= base + 2 && turn(ring[ring.size() - 2], ring.back(), p) <= 0) ring.pop_back();
                ring.push_back(p);
            }
            ring.pop_back();
        }
        break;
    }
    }
    if (random.Int(0, 3) == 0 && ring.size() >= 3) {  // a corner on a straight side
        const size_t k = static_cast<size_t>(random.Int(0, static_cast<int64_t>(ring.size()) - 1));
        const ZRPoint64 a = ring[k], b = ring[(k + 1) % ring.size()];
        if ((a.x + b.x) % 2 == 0 && (a.y + b.y) % 2 == 0) ring.insert(ring.begin() + static_cast<long>(k) + 1, ZRPoint64((a.x + b.x) / 2, (a.y + b.y) / 2));
    }
    if (ring.empty()) return ring;
    std::rotate(ring.begin(), ring.begin() + static_cast<long>(random.Int(0, static_cast<int64_t>(ring.size()) - 1)), ring.end());
    if (random.Int(0, 1)) std::reverse(ring.begin(), ring.end());
    ring.push_back(ring.front());
    return ring;
}

std::string Text(const ZRPaths64& rings) {
    std::string text;
    for (const auto& r : rings) {
        text += " (";
        for (const auto& p : r) text += " " + std::to_string(p.x) + "," + std::to_string(p.y);
        text += ")";
    }
    return text;
}

// Compares the band clip with and without the clipper; false (with the first few cases
// reported) when they differ.
bool SameBandClip(const ZRPaths64& rings, int64_t left, int64_t lo, int64_t right, int64_t hi, size_t& mismatched) {
    SetBandClipWithoutClipper(false);
    const std::vector<ZRPaths64> expected = IntersectBand(rings, left, lo, right, hi);
    SetBandClipWithoutClipper(true);
    const std::vector<ZRPaths64> got = IntersectBand(rings, left, lo, right, hi);
    if (got == expected) return true;
    if (++mismatched <= 5) {
        std::string text = "rings" + Text(rings) + " band " + std::to_string(lo) + ".." + std::to_string(hi) + "\n clipper";
        for (const auto& poly : expected) text += Text(poly);
        text += "\n ours   ";
        for (const auto& poly : got) text += Text(poly);
        ADD_FAILURE() << text;
    }
    return false;
}

// A band between two vertex heights of the rings (as the cut takes them), or anywhere.
std::pair<int64_t, int64_t> SomeBand(BandRandom& random, const ZRPaths64& rings) {
    int64_t x0, y0, x1, y1;
    PathsBounds(rings, x0, y0, x1, y1);
    std::vector<int64_t> ys;
    for (const auto& r : rings)
        for (const auto& p : r) ys.push_back(p.y);
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    int64_t lo, hi;
    if (random.Int(0, 2) > 0) {
        lo = ys[static_cast<size_t>(random.Int(0, static_cast<int64_t>(ys.size()) - 1))];
        hi = ys[static_cast<size_t>(random.Int(0, static_cast<int64_t>(ys.size()) - 1))];
    } else {
        lo = random.Int(y0 - 5, y1 + 5);
        hi = random.Int(y0 - 5, y1 + 5);
    }
    if (lo > hi) std::swap(lo, hi);
    return {lo, hi};
}

}  // namespace

// The band clip worked out without the clipper gives exactly the clipper's rings (vertices,
// start, direction, order) for rings of all sorts, alone or several apart from or near one
// another, cut at their own vertex heights and elsewhere.
TEST(PathClipping, BandClipIsTheClippers) {
    BandRandom random(20261225);
    size_t compared = 0, mismatched = 0;
    for (int k = 0; k < 25000; ++k) {
        ZRPaths64 rings;
        const int64_t many = k % 3 == 0 ? 1 : random.Int(2, 12);
        for (int64_t r = 0; r < many; ++r) {
            ZRPath64 ring = SomeRing(random);
            if (ring.size() < 4) continue;
            if (many > 1) {  // moved to a cell of its own, or next to or over a neighbour
                int64_t x0, y0, x1, y1;
                PathBounds(ring, x0, y0, x1, y1);
                const int64_t cell = std::max<int64_t>(x1 - x0, y1 - y0) + random.Int(-3, 3) * random.Int(0, 1);
                const int64_t dx = r % 4 * cell - x0 + random.Int(0, 2), dy = r / 4 * cell - y0 + random.Int(0, 2);
                for (auto& p : ring) p = ZRPoint64(p.x + dx, p.y + dy);
            }
            rings.push_back(ring);
        }
        if (rings.empty()) continue;
        int64_t x0, y0, x1, y1;
        PathsBounds(rings, x0, y0, x1, y1);
        for (int band = 0; band < 4; ++band) {
            const auto [lo, hi] = SomeBand(random, rings);
            if (lo == hi) continue;
            const int64_t left = x0 - random.Int(0, 1) * random.Int(0, 100), right = x1 + random.Int(0, 1) * random.Int(0, 100);
            ++compared;
            SameBandClip(rings, left, lo, right, hi, mismatched);
        }
    }
    SetBandClipWithoutClipper(true);
    EXPECT_EQ(mismatched, 0u) << "of " << compared;
}
