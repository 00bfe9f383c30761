// Clipping and clean-up of integer paths.
#include <gtest/gtest.h>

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
