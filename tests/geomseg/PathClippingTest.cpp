// Clipping and clean-up of integer paths.
#include <gtest/gtest.h>

#include "GeosOracle.h"
#include "db/GeometryText.h"
#include "db/PathClipping.h"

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
}

}  // namespace
