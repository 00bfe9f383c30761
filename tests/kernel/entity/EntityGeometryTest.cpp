/*
 * Checks the geometry of single entities and of cells against numbers worked out by hand: bounding
 * boxes, pick boxes, hit tests, the type filter, lengths and areas, and outline points. Most tests
 * build a few shapes, list them in a table with the expected result, and run one loop over it,
 * with a text or the input values naming the failing row. The CEntityMath calls that take a
 * leading argument get null there, so no test needs a manager. The outline tests pass one vector
 * to call after call without clearing it, so their size checks also require every call to replace
 * the old points.
 */
#include "EntityTestSupport.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace Travine;

namespace {
constexpr double kPi = std::numbers::pi;

// Compares side by side with EXPECT, so one run reports every side that is off. The tolerance
// absorbs the rounding that sine and cosine bring into rotated shapes.
void ExpectBoxNear(const EntityBox& box, const EntityBox& expected, double tol, const std::string& what = {})
{
    EXPECT_NEAR(box.MinX, expected.MinX, tol) << what;
    EXPECT_NEAR(box.MinY, expected.MinY, tol) << what;
    EXPECT_NEAR(box.MaxX, expected.MaxX, tol) << what;
    EXPECT_NEAR(box.MaxY, expected.MaxY, tol) << what;
}

// A 10 by 10 square with its corners counter-clockwise. The first corner is not repeated at the
// end; the edge from (0, 10) back to (0, 0) is implied, and the area of 100 depends on it.
STRUCT_POLYGON_REGION Square()
{
    return STRUCT_POLYGON_REGION(
        {STRUCT_POINT2D(0, 0), STRUCT_POINT2D(10, 0), STRUCT_POINT2D(10, 10), STRUCT_POINT2D(0, 10)});
}
}  // namespace

TEST(EntityGeometry, BoxesByKind)
{
    STRUCT_LINE line(STRUCT_POINT2D(10, 5), STRUCT_POINT2D(-2, 8), 100.0);
    STRUCT_RECTANGLE rect;
    rect.CenterPoint = STRUCT_POINT2D(0, 0);
    rect.Width = 20;
    rect.Height = 30;
    // A quarter turn swaps the sides: 20 wide by 30 high becomes 30 by 20, so the box reaches 15
    // in x and 10 in y.
    rect.Angle = kPi / 2;
    STRUCT_ELLIPSE ellipse;
    STRUCT_CIRCLE circle(STRUCT_POINT2D(5, 5), 10);
    STRUCT_TORUS torus(STRUCT_POINT2D(1, 1), 20, 50);  // radii given swapped: the larger counts
    STRUCT_TORUS_ARC torusArc;
    STRUCT_ARC arc(STRUCT_POINT2D(0, 0), 100, 0, kPi / 2);
    STRUCT_POLYGON_LINE emptyPolyline;
    STRUCT_ENTITY unknown;
    // One above the kinds 1 to 11, so no geometry rule applies to it.
    unknown.EntityType = 12;

    // The table holds pointers, not copies: the entities must outlive it, and a change to one
    // before the loop changes its case. That is why the ellipse is turned only after the loop.
    struct Case { const STRUCT_ENTITY* entity; EntityBox expected; const char* what; };
    const Case cases[] = {
        {&line, {-2, 5, 10, 8}, "a line's box leaves out its width"},
        {&rect, {-15, -10, 15, 10}, "rotated rectangle"},
        {&ellipse, {-100, -80, 100, 80}, "unrotated ellipse"},
        {&circle, {-5, -5, 15, 15}, "circle"},
        {&torus, {-49, -49, 51, 51}, "ring"},
        {&torusArc, {-50, -50, 50, 50}, "ring sector: the whole ring"},
        {&arc, {0, 0, 100, 100}, "sector: its outline with the centre"},
        {&emptyPolyline, EntityBox::Empty(), "polyline without points"},
        {&unknown, EntityBox::Zero(), "unknown kind"},
    };
    for (const auto& c : cases)
        ExpectBoxNear(CEntityMath::GetBox(nullptr, c.entity), c.expected, 1e-9, c.what);

    ellipse.Angle = kPi / 2;
    ExpectBoxNear(CEntityMath::GetBox(nullptr, &ellipse), {-80, -100, 80, 100}, 1e-9, "rotated ellipse");
}

TEST(EntityGeometry, PickBoxTests)
{
    const EntityBox pick{0, 0, 100, 100};
    const STRUCT_POINT2D onEdge(0, 50);
    EXPECT_TRUE(CEntityMath::IsInBox(nullptr, pick, &onEdge));  // points: bounds included
    // Both ends lie on corners of the pick box and the line still passes, so lines include the
    // bounds as points do. Its width of 5 would stick out of the box and is not counted.
    const STRUCT_LINE line(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(100, 100), 5);
    EXPECT_TRUE(CEntityMath::IsInBox(nullptr, pick, &line));
    // The circle's box is exactly 0 to 100, equal to the pick box, and is refused; with radius 49
    // it is 1 to 99 and passes.
    const STRUCT_CIRCLE touching(STRUCT_POINT2D(50, 50), 50);
    EXPECT_FALSE(CEntityMath::IsInBox(nullptr, pick, &touching));  // other kinds: strictly inside
    const STRUCT_CIRCLE inside(STRUCT_POINT2D(50, 50), 49);
    EXPECT_TRUE(CEntityMath::IsInBox(nullptr, pick, &inside));
    STRUCT_ENTITY unknown;
    EXPECT_FALSE(CEntityMath::IsInBox(nullptr, EntityBox{-1e9, -1e9, 1e9, 1e9}, &unknown));
}

TEST(EntityGeometry, HitTestsFollowEachKindsRule)
{
    const STRUCT_POINT2D origin(0, 0);
    STRUCT_LINE line(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(1000, 0), 100.0);
    STRUCT_RECTANGLE diamond;
    diamond.Width = 100;
    diamond.Height = 100;
    diamond.Angle = kPi / 4;
    // Half the diagonal of the turned square, about 70.71, which is how far its box reaches on
    // each axis. Grown by the aperture of 8 the box ends near 78.71, so half + 7 hits, even at the
    // box corner far outside the diamond, and half + 9 misses.
    const double half = 50 * std::sqrt(2.0);
    const STRUCT_TORUS ring(STRUCT_POINT2D(0, 0), 50, 20);
    // Starts at 270 degrees and ends at 90, so the sweep passes through direction 0 and a plain
    // start <= angle <= end test would fail.
    STRUCT_ARC wrapping(STRUCT_POINT2D(0, 0), 100, 3 * kPi / 2, kPi / 2);
    STRUCT_TORUS_ARC torusArc;  // 0 to pi/4, radii 20 and 50
    STRUCT_ELLIPSE ellipse;     // 100 by 80
    ellipse.Angle = kPi / 2;
    const STRUCT_CIRCLE circle(STRUCT_POINT2D(0, 0), 10);
    STRUCT_POLYGON_LINE polyline({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(100, 0), STRUCT_POINT2D(100, 100)}, 10);
    const auto square = Square();

    // For a point the tolerance is the larger of 2.5 and three pixels, whatever the aperture: at
    // pixel 0.1 the limit is 2.5 and 2.6 misses, at pixel 1.0 it is 3 and 2.9 hits. The aperture
    // widens a ring on both sides: with inner radius 20 and aperture 8 the hole shrinks to 12, so
    // distance 15 hits and 10 misses. The square rows use aperture 0 to show that its edges
    // themselves count as hits.
    struct Case {
        const STRUCT_ENTITY* entity; double x, y, aperture, pixel; bool hit; const char* what;
    };
    const Case cases[] = {
        {&origin, 2, 0, 8, 0.1, true, "point within 2.5"},
        {&origin, 2.6, 0, 8, 0.1, false, "point beyond 2.5"},
        {&origin, 2.9, 0, 8, 1.0, true, "three pixels"},
        {&line, 500, 49.9, 8, 1.0, true, "line within half its width"},
        {&line, 500, 50, 8, 1.0, false, "half the width is a strict bound"},
        {&line, 1040, 0, 8, 1.0, true, "the grown box reaches past the end"},
        {&diamond, half + 7, half + 7, 8, 1, true, "rotated rectangle: grown box corner"},
        {&diamond, half + 9, 0, 8, 1, false, "outside the grown box"},
        {&ring, 15, 0, 8, 1, true, "ring d=15"},
        {&ring, 10, 0, 8, 1, false, "ring d=10"},
        {&ring, 0, 0, 8, 1, false, "ring centre"},
        {&wrapping, 50, 0, 8, 1, true, "wrapping sector holds direction 0"},
        {&wrapping, -50, 0, 8, 1, false, "wrapping sector misses direction pi"},
        {&wrapping, 0, 107, 8, 1, true, "sector radius grown by the aperture"},
        {&torusArc, 30, 10, 8, 1, true, "ring sector inside"},
        {&torusArc, 10, 30, 8, 1, false, "ring sector outside the sweep"},
        {&ellipse, 0, 99, 8, 1, true, "rotated ellipse along its first axis"},
        {&ellipse, 99, 0, 8, 1, false, "rotated ellipse across"},
        {&circle, 17.9, 0, 8, 1, true, "circle grown by aperture"},
        {&circle, 18, 0, 8, 1, false, "circle strict bound"},
        {&polyline, 100, 50, 8, 1, true, "polyline second segment"},
        {&polyline, 50, 50, 8, 1, false, "polyline inside its corner"},
        {&square, 5, 5, 0, 1, true, "square inside"},
        {&square, 10, 5, 0, 1, true, "square on edge"},
        {&square, 5, 10, 0, 1, true, "square on top edge"},
        {&square, 15, 5, 0, 1, false, "square outside"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CEntityMath::HitTest(nullptr, STRUCT_POINT2D(c.x, c.y), c.aperture, c.pixel, c.entity), c.hit)
            << c.what;
}

TEST(EntityGeometry, PickFilterPassesWhenMaskCoversTheCode)
{
    const STRUCT_POINT2D point;
    const STRUCT_LINE line;
    const STRUCT_RECTANGLE rect;
    const STRUCT_TORUS ring;
    const STRUCT_CELL cell;
    const STRUCT_INSTANCE instance;
    STRUCT_ENTITY unknown;
    unknown.EntityType = 12;
    // An entity passes when its code has no bit outside the mask. The line passes mask 3 but not
    // 1, so its code holds the bit worth 2; 13 is binary 1101 and lacks that bit, so the line
    // fails there too. An instance passes mask 0, so its code has no bits at all. Mask -1 has
    // every bit set, so the unknown kind is refused for its type and not for its bits.
    struct Case { int32_t mask; const STRUCT_ENTITY* entity; bool passes; };
    const Case cases[] = {
        {1, &point, true}, {1, &line, false}, {3, &rect, true}, {3, &point, true}, {3, &line, true},
        {13, &point, true}, {13, &ring, true}, {13, &cell, true}, {13, &line, false},
        {0, &point, false}, {0, &instance, true}, {-1, &cell, true}, {-1, &unknown, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CEntityMath::IsTypeInFilter(c.mask, c.entity), c.passes)
            << "mask " << c.mask << " kind " << c.entity->EntityType;
}

TEST(EntityGeometry, Measures)
{
    const STRUCT_LINE line(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(3, 4), 10);
    STRUCT_RECTANGLE rect;
    // Segments of 5 and 4 give length 9, and the width of 2 makes the area 18. The path is left
    // open: the way back to the start is not counted.
    const STRUCT_POLYGON_LINE polyline({STRUCT_POINT2D(0, 0), STRUCT_POINT2D(3, 4), STRUCT_POINT2D(3, 0)}, 2);
    const STRUCT_ELLIPSE ellipse(STRUCT_POINT2D(0, 0), 80, 100, 0);
    const STRUCT_TORUS torus(STRUCT_POINT2D(0, 0), 20, 50);  // outside below inside: abs
    const STRUCT_ARC arc(STRUCT_POINT2D(0, 0), 10, kPi / 2, 0);

    EXPECT_DOUBLE_EQ(CLineMath::GetLength(line), 5);
    EXPECT_DOUBLE_EQ(CLineMath::GetArea(line), 50);
    EXPECT_DOUBLE_EQ(CRectangleMath::GetLength(rect), 100);
    EXPECT_DOUBLE_EQ(CRectangleMath::GetArea(rect), 600);
    EXPECT_DOUBLE_EQ(CPolygonLineMath::GetLength(polyline), 9);
    EXPECT_DOUBLE_EQ(CPolygonLineMath::GetArea(polyline), 18);
    EXPECT_DOUBLE_EQ(CPolygonLineMath::GetLength(std::vector<STRUCT_POINT2D>{STRUCT_POINT2D(1, 1)}), 0);
    EXPECT_DOUBLE_EQ(CPolygonRegionMath::GetArea(Square()), 100);
    EXPECT_DOUBLE_EQ(CPolygonRegionMath::GetArea(STRUCT_POLYGON_REGION()), 0);
    // The ellipse length is an approximation: 2 pi times the shorter radius plus 4 times the
    // difference of the radii. The shorter radius is given first here, so the formula must sort
    // them.
    EXPECT_DOUBLE_EQ(CEllipseMath::GetLength(ellipse), 20 * 4 + 80 * 2 * kPi);
    EXPECT_DOUBLE_EQ(CEllipseMath::GetArea(ellipse), 8000 * kPi);
    EXPECT_DOUBLE_EQ(CCircleMath::GetLength(STRUCT_CIRCLE()), 20 * kPi);
    // A ring's length is 2 pi times the difference of its radii, 2 * 30 * pi, and not the sum of
    // both circumferences. Its area is (2500 - 400) * pi.
    EXPECT_DOUBLE_EQ(CTorusMath::GetLength(torus), 60 * kPi);
    EXPECT_DOUBLE_EQ(CTorusMath::GetArea(torus), 2100 * kPi);
    // From 90 degrees round to 0 the sweep is 270 degrees. The length counts both straight edges,
    // 2 * 10, plus the arc, 10 * 3 pi / 2; the area is half of 100 * 3 pi / 2.
    EXPECT_DOUBLE_EQ(CArcMath::GetSweepAngle(arc), 3 * kPi / 2);
    EXPECT_DOUBLE_EQ(CArcMath::GetLength(arc), 20 + 15 * kPi);
    EXPECT_DOUBLE_EQ(CArcMath::GetArea(arc), 75 * kPi);
    // Equal start and end angles mean a full turn, not an empty sector.
    EXPECT_DOUBLE_EQ(CArcMath::GetSweepAngle(STRUCT_ARC(STRUCT_POINT2D(), 5, 1, 1)), 2 * kPi);
    EXPECT_DOUBLE_EQ(CArcMath::GetSweepAngle(STRUCT_ARC(STRUCT_POINT2D(), 5, 3 * kPi / 2, kPi / 2)), kPi);
}

TEST(EntityGeometry, OutlinesFollowTheStepRules)
{
    std::vector<STRUCT_POINT2D> points;
    CArcMath::GetPolygonPoints(STRUCT_ARC(STRUCT_POINT2D(0, 0), 100, 0, kPi / 2), points);
    // The quarter turn is cut into three equal steps of 30 degrees, and the centre comes last to
    // close the sector.
    const double sector[][2] = {{100, 0}, {86.6025403784, 50}, {50, 86.6025403784}, {0, 100}, {0, 0}};
    ASSERT_EQ(points.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(points[i].X, sector[i][0], 1e-9) << i;
        EXPECT_NEAR(points[i].Y, sector[i][1], 1e-9) << i;
    }

    // Radius 5 (no step) and a sweep that would need more than 2999 steps: start, end, centre.
    for (double radius : {5.0, 10.00001}) {
        CArcMath::GetPolygonPoints(STRUCT_ARC(STRUCT_POINT2D(1, 1), radius, 0.5, 0.5), points);
        ASSERT_EQ(points.size(), 3u) << radius;
        EXPECT_EQ(points[2].X, 1.0);
    }

    CEllipseMath::GetPolygonPoints(STRUCT_ELLIPSE(), points);
    ASSERT_EQ(points.size(), 12u);
    // The first quarter has its points at cosines 1, 0.8 and 0.28: 100 * 0.8 and 80 * 0.6 give
    // (80, 48). The next equal step would pass 90 degrees, so the following quarter starts exactly
    // on the axis end. Three points per quarter make 12, with axis ends at indices 0, 3, 6 and 9.
    const double ellipse[][2] = {{100, 0}, {80, 48}, {28, 76.8}, {0, 80}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(points[i].X, ellipse[i][0], 1e-9) << i;
        EXPECT_NEAR(points[i].Y, ellipse[i][1], 1e-9) << i;
    }
    EXPECT_NEAR(points[6].X, -100, 1e-9);
    EXPECT_NEAR(points[9].Y, -80, 1e-9);

    // The ring is a single path: it crosses to the inner circle, goes round it, crosses back and
    // goes round the outer one, ending at x = 200 where it began. The two circles run in opposite
    // directions, so the path encloses only the band between them.
    CTorusMath::GetPolygonPoints(STRUCT_TORUS(STRUCT_POINT2D(0, 0), 200, 100), points);
    ASSERT_EQ(points.size(), 34u);
    EXPECT_EQ(points[0].X, 200.0);  // out along +x from the outer circle
    EXPECT_EQ(points[1].X, 100.0);
    EXPECT_EQ(points[2].X, 100.0);
    EXPECT_LT(points[3].Y, 0.0);    // the inner circle runs clockwise
    EXPECT_EQ(points[14].X, 100.0);
    EXPECT_EQ(points[16].X, 200.0);
    EXPECT_GT(points[18].Y, 0.0);   // the outer circle counter-clockwise
    EXPECT_EQ(points[33].X, 200.0);

    // For large radii the count stays at 12 points per quarter, however big the circle gets.
    for (double radius : {2000.0, 5e4, 1e9}) {
        CTorusMath::GetCirclePoints(0, 0, radius, points);
        EXPECT_EQ(points.size(), 48u) << radius;
    }
}

TEST(EntityGeometry, BadShapesGiveBoundedDefinedOutlines)
{
    std::vector<STRUCT_POINT2D> points;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // Ring radii at or below 10 nm: one point per quadrant, never an unbounded list.
    for (double radius : {10.0, 3.0, 0.0, -4.0, nan}) {
        CTorusMath::GetCirclePoints(0, 0, radius, points);
        EXPECT_EQ(points.size(), 4u) << radius;
    }
    // A radius just above 10 nm has a tiny step; the count is capped.
    CTorusMath::GetCirclePoints(0, 0, 10.0 + 1e-12, points);
    EXPECT_LE(points.size(), 4u * kMaxRingQuadrantPoints);

    // A ring whose inner radius is 0 is a disc: no stray points at the origin.
    CTorusMath::GetPolygonPoints(STRUCT_TORUS(STRUCT_POINT2D(1000, 1000), 50, 0), points);
    // The disc spans x from 950 to 1050, so a point left at the origin would fail here.
    for (const auto& p : points)
        EXPECT_GT(p.X, 900.0);

    // Ellipses: tiny, flat, huge and flat, and not finite.
    struct Case { double r1, r2; size_t maxPoints; };
    // Together with the lower bound of 4 in the loop, a maximum of 4 means exactly one point per
    // quarter. The negative radius must stay within the 12 points that the 100 by 80 ellipse has.
    const Case cases[] = {
        {5, 3, 4}, {0, 0, 4}, {1e6, 1e-3, 4u * kMaxEllipseQuadrantPoints},
        {1e12, 1, 4u * kMaxEllipseQuadrantPoints}, {1, 1e12, 4u * kMaxEllipseQuadrantPoints},
        {-100, 80, 12},
    };
    for (const auto& c : cases) {
        CEllipseMath::GetPolygonPoints(STRUCT_ELLIPSE(STRUCT_POINT2D(0, 0), c.r1, c.r2, 0.3), points);
        EXPECT_GE(points.size(), 4u) << c.r1 << " " << c.r2;
        EXPECT_LE(points.size(), c.maxPoints) << c.r1 << " " << c.r2;
        for (const auto& p : points) {
            // ASSERT ends the test at the first bad point. The distance check needs no knowledge
            // of the rotation: the centre is the origin, and no point of an ellipse is farther
            // from it than the longer radius. The small factor allows for rounding.
            ASSERT_TRUE(std::isfinite(p.X) && std::isfinite(p.Y)) << c.r1 << " " << c.r2;
            EXPECT_LE(std::hypot(p.X, p.Y), std::max(std::fabs(c.r1), std::fabs(c.r2)) * (1 + 1e-12));
        }
    }
    // A centre or radius that is not finite gives an ellipse no outline at all. A sector reacts
    // differently: a bad angle must only keep the count bounded, and a bad radius leaves start,
    // end and centre.
    for (double bad : {nan, inf}) {
        CEllipseMath::GetPolygonPoints(STRUCT_ELLIPSE(STRUCT_POINT2D(bad, 0), 100, 80, 0.1), points);
        EXPECT_TRUE(points.empty());
        CEllipseMath::GetPolygonPoints(STRUCT_ELLIPSE(STRUCT_POINT2D(0, 0), bad, 80, 0.1), points);
        EXPECT_TRUE(points.empty());
        CArcMath::GetPolygonPoints(STRUCT_ARC(STRUCT_POINT2D(0, 0), 100, bad, 1), points);
        EXPECT_LE(points.size(), 3002u);
        CArcMath::GetPolygonPoints(STRUCT_ARC(STRUCT_POINT2D(0, 0), bad, 0, 1), points);
        EXPECT_EQ(points.size(), 3u);
    }
    // A huge flat ellipse still closes its quarter turns at the axis ends.
    CEllipseMath::GetPolygonPoints(STRUCT_ELLIPSE(STRUCT_POINT2D(0, 0), 1e12, 1, 0), points);
    // With n points per quarter, index n is the end of the short axis and 2n the far end of the
    // long one. The last point before the short axis must sit at (n - 1) / n of a quarter turn, so
    // the steps are spread evenly and no wide gap is left at the end.
    const size_t n = points.size() / 4;
    EXPECT_DOUBLE_EQ(points[n].Y, 1.0);
    EXPECT_DOUBLE_EQ(points[2 * n].X, -1e12);
    EXPECT_NEAR(points[n - 1].X, 1e12 * std::cos(std::numbers::pi / 2 * (n - 1) / n), 1.0);
}

TEST(EntityGeometry, CellBoxMergesItsEntitiesAndAnEmptyCellIsNeverHit)
{
    STRUCT_CELL empty;
    EXPECT_EQ(CEntityMath::GetBox(nullptr, &empty), EntityBox::Zero());
    // The zero box grown by the aperture would contain this point, so an empty cell needs its own
    // refusal.
    EXPECT_FALSE(CEntityMath::HitTest(nullptr, STRUCT_POINT2D(0, 0), 8, 1, &empty));

    STRUCT_CELL cell;
    auto missing = std::make_unique<STRUCT_INSTANCE>();
    missing->CellHandle = 999;  // names no cell: the zero box, merged like any other
    cell.EntityList.push_back(std::move(missing));
    cell.EntityList.push_back(std::make_unique<STRUCT_POINT2D>(10, 10));
    // The point alone would give a box from (10, 10) to (10, 10); the zero box of the missing
    // reference pulls the minimum down to the origin.
    EXPECT_EQ(CEntityMath::GetBox(nullptr, &cell), (EntityBox{0, 0, 10, 10}));
    EXPECT_TRUE(CEntityMath::HitTest(nullptr, STRUCT_POINT2D(10, 11), 8, 1, &cell));
    EXPECT_TRUE(CEntityMath::IsInBox(nullptr, EntityBox{-1, -1, 11, 11}, &cell));
    // The cell's box starts at 0, on the bound of the pick box, and the strict rule refuses it;
    // the pick box starting at -1 above leaves room.
    EXPECT_FALSE(CEntityMath::IsInBox(nullptr, EntityBox{0, 0, 11, 11}, &cell));
}
