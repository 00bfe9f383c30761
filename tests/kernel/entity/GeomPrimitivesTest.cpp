/*
 * Checks the vector, the 3x3 matrix and the point-to-line distance against values worked out by
 * hand. The matrix cases go through ExpectMaps, which sends one point through both mapping methods
 * and compares the results. One matrix object is rebuilt again and again within a test, so a
 * builder that kept anything of the previous transform would fail the next case.
 */
#include "entity/GeomPrimitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Travine;

namespace {
constexpr double kPi = std::numbers::pi;

// MapPoint writes to separate outputs and is compared within 1e-9. TransformPoint overwrites its
// arguments and must then equal the MapPoint result exactly, so the two may not round differently.
void ExpectMaps(const CMatrix3& m, double x, double y, double ex, double ey, const char* what)
{
    double ox = 0;
    double oy = 0;
    m.MapPoint(x, y, ox, oy);
    EXPECT_NEAR(ox, ex, 1e-9) << what;
    EXPECT_NEAR(oy, ey, 1e-9) << what;
    m.TransformPoint(x, y);
    EXPECT_EQ(x, ox) << what;
    EXPECT_EQ(y, oy) << what;
}
}  // namespace

TEST(GeomVector2D, LengthAngleAndNormalizeHonourTheTinyLength)
{
    struct Case { double x, y, length, angle; };
    // Angles are expected from 0 up to 2 pi, so (0, -1) gives 3 pi / 2 and not -pi / 2. The vector
    // (3e-7, 4e-7) has a true length of 5e-7, yet both its length and its angle must come out as
    // 0.
    const Case cases[] = {
        {0, -1, 1, 3 * kPi / 2}, {-1, 0, 1, kPi}, {1e-7, 0, 0, 0}, {3e-7, 4e-7, 0, 0}, {3, 4, 5, std::atan2(4.0, 3.0)},
        {1, -1, std::sqrt(2.0), 7 * kPi / 4},
    };
    for (const auto& c : cases) {
        const GeomVector2D v(c.x, c.y);
        EXPECT_DOUBLE_EQ(v.Length(), c.length) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(v.Angle(), c.angle) << c.x << "," << c.y;
    }
    EXPECT_NEAR(GeomVector2D(0, -1).Angle(), 4.71238898038469, 1e-14);

    GeomVector2D zero(0, 0);
    // A zero vector is refused and left as it was, so no division by zero turns X into NaN.
    EXPECT_FALSE(zero.Normalize());
    EXPECT_EQ(zero.X(), 0.0);
    GeomVector2D up(0, 2);
    EXPECT_TRUE(up.Normalize());
    EXPECT_EQ(up.Y(), 1.0);
    EXPECT_EQ(GeomVector2D::Cross(GeomVector2D(1, 0), GeomVector2D(0, 1)), 1.0);
    const GeomVector2D from = GeomVector2D::FromPoints(1, 2, 4, 6);
    EXPECT_EQ(from.X(), 3.0);
    EXPECT_EQ(from.Y(), 4.0);
}

TEST(CMatrix3, BuildersMapPointsAsRowVectors)
{
    CMatrix3 m;
    ExpectMaps(m, 3, 4, 3, 4, "identity");
    m.Translation(5, -2);
    ExpectMaps(m, 1, 1, 6, -1, "translation");
    // (2, 1) lies at offset (1, 0) from the centre. A quarter turn makes that (0, 1), hence (1,
    // 2): positive angles turn counter-clockwise.
    m.Rotation(1, 1, kPi / 2);
    ExpectMaps(m, 2, 1, 1, 2, "rotation about (1,1)");
    m.Scaling(10, 0, 2, 2);
    ExpectMaps(m, 11, 0, 12, 0, "scaling about (10,0)");
    m.Reflection(0, 0, 0, 1);
    ExpectMaps(m, 3, 5, -3, 5, "reflection in the y axis");
    m.Reflection(0, 0, 1, 1);
    ExpectMaps(m, 2, 0, 0, 2, "reflection in the diagonal");
    m.Reflection(7, 3, 7.0005, 3.0005);  // points closer than 1e-3: point reflection through P1
    ExpectMaps(m, 7 + 2, 3 - 5, 7 - 2, 3 + 5, "point reflection");
    m.Reflection(1, 1, 1, 1);
    ExpectMaps(m, 3, 4, -1, -2, "coincident points");

    // The first point is the frame's origin and the second gives the direction of its x axis, here
    // straight up. The distance of 4 between them does not scale: (1, 0) lands one unit above (5,
    // 5).
    m.FrameToWorld(STRUCT_POINT2D(5, 5), STRUCT_POINT2D(5, 9));
    ExpectMaps(m, 1, 0, 5, 6, "frame to world");
    m.WorldToFrame(STRUCT_POINT2D(5, 5), STRUCT_POINT2D(5, 9));
    ExpectMaps(m, 5, 6, 1, 0, "world to frame");
    // Every builder starts from the identity: the third column never changes.
    EXPECT_EQ(m.m[0][2], 0.0);
    EXPECT_EQ(m.m[1][2], 0.0);
    EXPECT_EQ(m.m[2][2], 1.0);
}

TEST(CMatrix3, DeterminantTellsReflectionsApart)
{
    CMatrix3 m;
    m.Reflection(0, 0, 3, 1);
    EXPECT_LT(m.Determinant(), 0.0);
    m.Rotation(2, 2, 1.0);
    EXPECT_GT(m.Determinant(), 0.0);
    // Two negative factors multiply to +1: this is a half turn, not a mirror image, so the sign
    // stays positive.
    m.Scaling(0, 0, -1, -1);
    EXPECT_GT(m.Determinant(), 0.0);
}

TEST(PointToLineDistance, InfiniteLineAndCoincidentPoints)
{
    struct Case { double x1, y1, x2, y2, px, py, expected; };
    const Case cases[] = {
        {0, 0, 10, 0, 5, 3, 3},
        {2, 2, 2, 2, 5, 6, 5},           // coincident points: distance to the point
        {0, 0, 10, 0, 20, -4, 4},        // beyond the segment: the line is infinite
        {0, 0, 1, 1, 1, 0, std::sqrt(0.5)},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(PointToLineDistance(c.x1, c.y1, c.x2, c.y2, c.px, c.py), c.expected, 1e-12);
}
