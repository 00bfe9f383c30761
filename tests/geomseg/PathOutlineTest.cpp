// The area a wide line or path covers, as hole-free rings that do not overlap.
#include <gtest/gtest.h>

#include "GeosOracle.h"
#include "PathOutline.h"
#include "db/GeometryText.h"

#include <cmath>

namespace {

std::vector<std::string> Wkts(const ZRPaths64& rings) {
    std::vector<std::string> out;
    for (const ZRPath64& r : rings) out.push_back(MakePolygonWkt(r));
    return out;
}

double SumOfAreas(const ZRPaths64& rings) {
    double sum = 0;
    for (const std::string& w : Wkts(rings)) sum += geos_oracle::Area(w);
    return sum;
}

// Every ring closed and valid on its own, none overlapping another: the sum of their areas is
// the area of their union.
void ExpectSeparateRings(const ZRPaths64& rings) {
    for (const ZRPath64& r : rings) {
        ASSERT_GE(r.size(), 4u);
        EXPECT_EQ(r.front(), r.back());
        EXPECT_TRUE(geos_oracle::IsValid(MakePolygonWkt(r))) << MakePolygonWkt(r);
    }
    EXPECT_NEAR(SumOfAreas(rings), geos_oracle::Area(geos_oracle::UnionAll(Wkts(rings))), 1e-6 * SumOfAreas(rings) + 1);
}

std::string Box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return MakePolygonWkt({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}});
}

TEST(PathOutline, EndsAndCornersAsGdsiiDefinesThem) {
    const ZRPath64 line{{0, 0}, {1000, 0}};
    const ZRPath64 corner{{0, 0}, {1000, 0}, {1000, 1000}};
    const std::string mitred = geos_oracle::Op(Box(0, -100, 1100, 100), Box(900, -100, 1100, 1000), "union");
    struct Case {
        const char* name;
        ZRPath64 points;
        ZRPathStyle style;
        std::string expected;  // the covered area
    } cases[] = {
        {"flush", line, {200, 0}, Box(0, -100, 1000, 100)},
        {"half width", line, {200, 2}, Box(-100, -100, 1100, 100)},
        {"negative width is its magnitude", line, {-200, 2}, Box(-100, -100, 1100, 100)},
        {"extensions", line, {200, 4, 50, 300}, Box(-50, -100, 1300, 100)},
        {"negative extension shortens", line, {200, 4, -250, 0}, Box(250, -100, 1000, 100)},
        {"unknown type is flush", line, {200, 3}, Box(0, -100, 1000, 100)},
        {"mitred corner", corner, {200, 0}, mitred},
        {"vertical, repeated point", {{5, 0}, {5, 0}, {5, 800}}, {10, 0}, Box(0, 0, 10, 800)},
        {"single point, half width", {{300, 300}}, {200, 2}, Box(200, 200, 400, 400)},
        {"closed outline of a square", {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, {200, 0, 0, 0, true},
         geos_oracle::Op(Box(-100, -100, 1100, 1100), Box(100, 100, 900, 900), "difference")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZRPaths64 rings;
        std::string why;
        ASSERT_TRUE(BuildPathOutline(c.points, c.style, rings, &why)) << why;
        ASSERT_FALSE(rings.empty());
        ExpectSeparateRings(rings);
        EXPECT_NEAR(geos_oracle::SymDifferenceArea(geos_oracle::UnionAll(Wkts(rings)), c.expected), 0.0, 1.0);
    }
}

TEST(PathOutline, RoundEndsFollowTheArcWithinTheTolerance) {
    // A 1000 long path of half width 1000, ends round: a rectangle and one whole circle.
    ZRPathStyle style{2000, 1};
    style.arcTolerance = 5;
    ZRPaths64 rings;
    ASSERT_TRUE(BuildPathOutline({{0, 0}, {1000, 0}}, style, rings));
    ExpectSeparateRings(rings);
    const double exact = 1000.0 * 2000.0 + M_PI * 1000.0 * 1000.0;
    const double area = SumOfAreas(rings);
    EXPECT_LE(area, exact);
    EXPECT_GE(area, exact - 2.0 * M_PI * 1000.0 * 5.0);

    ASSERT_TRUE(BuildPathOutline({{0, 0}}, style, rings));  // a single point: a disc
    EXPECT_NEAR(SumOfAreas(rings), M_PI * 1e6, 2.0 * M_PI * 1000.0 * 5.0);
}

TEST(PathOutline, RoundEndedPathsHaveMitredCorners) {
    // 1 um wide through (0,0), (10,0), (10,10) um (nm here): the mitred L of 20 x 1 um, and at
    // each end half a disc of 0.5 um: 20.785e6 nm^2 (KLayout: 20,788,010 with its coarser arcs).
    // A round corner would lose (1 - pi/4) r^2 = 53,650 nm^2 of it.
    ZRPathStyle style{1000, 1};
    style.arcTolerance = 0.5;
    ZRPaths64 rings;
    ASSERT_TRUE(BuildPathOutline({{0, 0}, {10000, 0}, {10000, 10000}}, style, rings));
    ExpectSeparateRings(rings);
    const double exact = 20000.0 * 1000.0 + M_PI * 500.0 * 500.0;
    EXPECT_NEAR(SumOfAreas(rings), exact, 2.0 * M_PI * 500.0 * 0.5);
    EXPECT_NEAR(exact, 20.785e6, 1e3);
    // The outer corner is the mitre's: (10.5, -0.5) um is covered, exactly to the corner.
    const std::string corner = Box(10400, -500, 10500, -400);
    EXPECT_NEAR(geos_oracle::SymDifferenceArea(
                    geos_oracle::Op(geos_oracle::UnionAll(Wkts(rings)), corner, "intersection"), corner),
                0.0, 1.0);
}

TEST(PathOutline, SelfCrossingAndEnclosingPathsGiveSeparateHoleFreeRings) {
    // A figure that crosses itself and closes a hole: a square loop run past its start.
    const ZRPath64 loop{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}, {0, -300}};
    ZRPaths64 rings;
    ASSERT_TRUE(BuildPathOutline(loop, {100, 0}, rings));
    ASSERT_GE(rings.size(), 2u);
    ExpectSeparateRings(rings);
    const std::string expected =
        geos_oracle::Op(geos_oracle::Op(Box(-50, -50, 1050, 1050), Box(50, 50, 950, 950), "difference"),
                        Box(-50, -300, 50, 0), "union");
    EXPECT_NEAR(geos_oracle::SymDifferenceArea(geos_oracle::UnionAll(Wkts(rings)), expected), 0.0, 1.0);
}

TEST(PathOutline, WhatCoversNothingAndWhatIsRefused) {
    ZRPaths64 rings{{{1, 1}}};
    EXPECT_TRUE(BuildPathOutline({{0, 0}, {10, 0}}, {0, 2}, rings));  // width 0: no area
    EXPECT_TRUE(rings.empty());
    EXPECT_TRUE(BuildPathOutline({{0, 0}, {0, 0}}, {100, 0}, rings));  // one point, flush ends
    EXPECT_TRUE(rings.empty());
    EXPECT_TRUE(BuildPathOutline({{0, 0}, {10, 0}}, {100, 4, -10, 0}, rings));  // shortened to a point
    EXPECT_TRUE(rings.empty());

    std::string why;
    EXPECT_FALSE(BuildPathOutline({}, {100, 0}, rings, &why));
    EXPECT_EQ(why, "the path has no point");
    EXPECT_FALSE(BuildPathOutline({{0, 0}, {int64_t(1) << 60, 0}}, {100, 0}, rings, &why));
    EXPECT_EQ(why, "coordinates or width out of range");
    EXPECT_FALSE(BuildPathOutline({{0, 0}, {10, 0}}, {int64_t(1) << 60, 0}, rings, &why));
}

}  // namespace
