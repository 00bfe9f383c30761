/*
 * Compares areas, hit tests and bounding boxes of the entity shapes with what Boost.Geometry
 * computes for the same shapes. Straight shapes are handed to the oracle as their own vertices,
 * curved ones as dense samplings built by the local curve helpers, and the tolerances leave room
 * for the sampling error. Random polygons come from fixed seeds, so a failing round can be
 * repeated.
 */
#include "GeometryOracle.h"
#include "entity/EntityMath.h"

#include <gtest/gtest.h>

#include <numbers>
#include <random>

using namespace Travine;
using namespace travine::test;

namespace {
constexpr double kPi = std::numbers::pi;
// Steps per sampled curve. A polygon of n points inscribed in a circle loses about (2 pi / n)^2 /
// 6 of the area, here 1.6e-8, far below the relative tolerance of 1e-6 in the area tests.
constexpr int kDense = 20000;

// Each vertex gets its own angular slot and moves by less than 0.9 of it, so the angles keep
// rising and the outline does not cross itself, however much the radii differ. Both area and
// point-in-polygon need such a simple outline for one clear answer.
std::vector<STRUCT_POINT2D> RandomStarPolygon(std::mt19937& rng, int vertices)
{
    std::uniform_real_distribution<double> radius(100.0, 5000.0);
    std::uniform_real_distribution<double> jitter(0.0, 0.9);
    std::uniform_real_distribution<double> centre(-1e5, 1e5);
    const double cx = centre(rng);
    const double cy = centre(rng);
    std::vector<STRUCT_POINT2D> points;
    for (int i = 0; i < vertices; ++i) {
        const double angle = (i + jitter(rng)) * 2 * kPi / vertices;
        const double r = radius(rng);
        points.emplace_back(cx + r * std::cos(angle), cy + r * std::sin(angle));
    }
    return points;
}

// The points form an open line, not a polygon, so a single point works too. The missing closing
// edge cannot matter, as it reaches no further than its two ends.
EntityBox Envelope(const std::vector<STRUCT_POINT2D>& points)
{
    BLine line;
    for (const auto& p : points)
        bg::append(line, BPoint(p.X, p.Y));
    BBox box;
    bg::envelope(line, box);
    return {box.min_corner().x(), box.min_corner().y(), box.max_corner().x(), box.max_corner().y()};
}

// A tolerance of 0 asks for exact equality.
void ExpectBoxNear(const EntityBox& box, const EntityBox& expected, double tol, const std::string& what)
{
    EXPECT_NEAR(box.MinX, expected.MinX, tol) << what;
    EXPECT_NEAR(box.MinY, expected.MinY, tol) << what;
    EXPECT_NEAR(box.MaxX, expected.MaxX, tol) << what;
    EXPECT_NEAR(box.MaxY, expected.MaxY, tol) << what;
}

// The point is taken on the unrotated ellipse first, then turned by Angle and moved to the centre,
// so Radius1 lies along the direction of Angle. With equal radii the same helper gives the circles
// and the rings' edges.
std::vector<STRUCT_POINT2D> EllipseCurve(const STRUCT_ELLIPSE& e, int count)
{
    return Sample(
        [&](double t) {
            const double x = e.Radius1 * std::cos(t);
            const double y = e.Radius2 * std::sin(t);
            return STRUCT_POINT2D(e.CenterPoint.X + x * std::cos(e.Angle) - y * std::sin(e.Angle),
                                  e.CenterPoint.Y + x * std::sin(e.Angle) + y * std::cos(e.Angle));
        },
        0, 2 * kPi, count);
}

std::vector<STRUCT_POINT2D> SectorCurve(const STRUCT_ARC& arc, int count)
{
    auto points = Sample(
        [&](double t) {
            return STRUCT_POINT2D(arc.CenterPoint.X + arc.Radius * std::cos(t),
                                  arc.CenterPoint.Y + arc.Radius * std::sin(t));
        },
        arc.StartAngle, arc.StartAngle + CArcMath::GetSweepAngle(arc), count);
    points.push_back(arc.CenterPoint);
    return points;
}
}  // namespace

TEST(GeometryOracle, PolygonAreaAndPointInPolygon)
{
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<double> offset(-6000.0, 6000.0);
    for (int round = 0; round < 50; ++round) {
        // The rounds run through 3 to 19 vertices.
        const STRUCT_POLYGON_REGION polygon(RandomStarPolygon(rng, 3 + round % 17));
        const BPolygon oracle = ToPolygon(polygon.PointArray);
        EXPECT_NEAR(CPolygonRegionMath::GetArea(polygon), bg::area(oracle), 1e-6 * bg::area(oracle)) << round;

        // This is the first vertex, not the centre. Picks up to 6000 away on each axis, around a
        // polygon whose radii reach 5000, fall both inside and outside.
        const STRUCT_POINT2D& c = polygon.PointArray.front();
        for (int k = 0; k < 40; ++k) {
            const STRUCT_POINT2D pick(c.X + offset(rng), c.Y + offset(rng));
            // covered_by counts the boundary as inside, where within would not; HitTest follows
            // the same rule.
            EXPECT_EQ(CPolygonRegionMath::HitTest(pick, 0.0, 1.0, polygon),
                      bg::covered_by(BPoint(pick.X, pick.Y), oracle))
                << round << " " << pick.X << "," << pick.Y;
        }
        // Vertices lie on the boundary: both count them as inside.
        for (const auto& vertex : polygon.PointArray)
            EXPECT_TRUE(CPolygonRegionMath::HitTest(vertex, 0.0, 1.0, polygon));
    }
}

TEST(GeometryOracle, AreasOfCurvedShapes)
{
    const STRUCT_CIRCLE circle(STRUCT_POINT2D(100, -50), 1234.5);
    EXPECT_NEAR(CCircleMath::GetArea(circle),
                bg::area(ToPolygon(EllipseCurve(STRUCT_ELLIPSE(circle.CenterPoint, 1234.5, 1234.5, 0), kDense))),
                1e-6 * CCircleMath::GetArea(circle));

    const STRUCT_ELLIPSE ellipse(STRUCT_POINT2D(7, 9), 3000, 1200, 0.6);
    EXPECT_NEAR(CEllipseMath::GetArea(ellipse), bg::area(ToPolygon(EllipseCurve(ellipse, kDense))),
                1e-6 * CEllipseMath::GetArea(ellipse));

    const STRUCT_TORUS torus(STRUCT_POINT2D(0, 0), 5000, 2000);
    BPolygon ring = ToPolygon(EllipseCurve(STRUCT_ELLIPSE(torus.CenterPoint, 5000, 5000, 0), kDense));
    auto hole = EllipseCurve(STRUCT_ELLIPSE(torus.CenterPoint, 2000, 2000, 0), kDense);
    // A Boost polygon starts without inner rings, so one has to exist before points can be
    // appended to it.
    ring.inners().resize(1);
    for (auto it = hole.rbegin(); it != hole.rend(); ++it)
        bg::append(ring.inners()[0], BPoint(it->X, it->Y));
    // ToPolygon corrected the outline before the hole was there. The second call gives the hole
    // the opposite orientation to the outer ring, which is what makes its area count as negative.
    bg::correct(ring);
    EXPECT_NEAR(CTorusMath::GetArea(torus), bg::area(ring), 1e-6 * bg::area(ring));

    for (const auto& arc : {STRUCT_ARC(STRUCT_POINT2D(3, 4), 800, 0.3, 2.2), STRUCT_ARC(STRUCT_POINT2D(0, 0), 800, 5.0, 1.0)})
        EXPECT_NEAR(CArcMath::GetArea(arc), bg::area(ToPolygon(SectorCurve(arc, kDense))), 1e-6 * CArcMath::GetArea(arc));

    STRUCT_RECTANGLE rect;
    rect.CenterPoint = STRUCT_POINT2D(-40, 60);
    rect.Width = 333;
    rect.Height = 71;
    rect.Angle = 1.1;
    BPolygon unrotated;
    // Half of the width 333 and of the height 71, around the origin. The centre is left out
    // because moving a shape does not change its area.
    for (auto [x, y] : {std::pair{-166.5, -35.5}, {166.5, -35.5}, {166.5, 35.5}, {-166.5, 35.5}})
        bg::append(unrotated.outer(), BPoint(x, y));
    bg::correct(unrotated);
    BPolygon rotated;
    // Boost's rotate_transformer turns clockwise for a positive angle, so the sign is reversed to
    // match the entity's counter-clockwise Angle.
    bg::transform(unrotated, rotated, bg::strategy::transform::rotate_transformer<bg::radian, double, 2, 2>(-1.1));
    EXPECT_NEAR(CRectangleMath::GetArea(rect), bg::area(rotated), 1e-9);
    std::vector<STRUCT_POINT2D> corners;
    CRectangleMath::GetCornerPoints(rect, corners);
    // The corners may come in either direction, as ToPolygon corrects the orientation. The
    // tolerance is wider than for GetArea because this area is computed back from rotated
    // coordinates.
    EXPECT_NEAR(bg::area(ToPolygon(corners)), bg::area(rotated), 1e-6);
}

TEST(GeometryOracle, BoxesOfStraightAndUnrotatedShapes)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        const auto points = RandomStarPolygon(rng, 5 + round);
        const STRUCT_POLYGON_LINE polyline(points, 3.0);
        const STRUCT_POLYGON_REGION polygon(points);
        // Tolerance 0: the box must hold the very minimum and maximum of the vertices. The 3.0
        // given to the polyline does not widen its box.
        ExpectBoxNear(CEntityMath::GetBox(nullptr, &polyline), Envelope(points), 0, "polyline");
        ExpectBoxNear(CEntityMath::GetBox(nullptr, &polygon), Envelope(points), 0, "polygon");
        ExpectBoxNear(CEntityMath::GetBox(nullptr, &points[0]), Envelope({points[0]}), 0, "point");
    }

    STRUCT_RECTANGLE rect;
    rect.CenterPoint = STRUCT_POINT2D(500, 500);
    rect.Width = 300;
    rect.Height = 100;
    rect.Angle = 0.4;
    BPolygon unrotated;
    for (auto [x, y] : {std::pair{-150.0, -50.0}, {150.0, -50.0}, {150.0, 50.0}, {-150.0, 50.0}})
        bg::append(unrotated.outer(), BPoint(x, y));
    BPolygon rotated;
    // The rectangle is turned about the origin, where rotate_transformer works, and the centre of
    // 500 is added to the envelope afterwards.
    bg::transform(unrotated, rotated, bg::strategy::transform::rotate_transformer<bg::radian, double, 2, 2>(-0.4));
    BBox envelope;
    bg::envelope(rotated, envelope);
    ExpectBoxNear(CEntityMath::GetBox(nullptr, &rect),
                  {envelope.min_corner().x() + 500, envelope.min_corner().y() + 500,
                   envelope.max_corner().x() + 500, envelope.max_corner().y() + 500},
                  1e-9, "rectangle");

    const STRUCT_CIRCLE circle(STRUCT_POINT2D(-20, 30), 777);
    // With 80000 steps a chord stays within 777 * (1 - cos(pi / 80000)), about 6e-7, of the
    // circle, so the tolerance of 1e-3 easily covers the sampling.
    ExpectBoxNear(CEntityMath::GetBox(nullptr, &circle),
                  Envelope(EllipseCurve(STRUCT_ELLIPSE(circle.CenterPoint, 777, 777, 0), 4 * kDense)), 1e-3, "circle");
    const STRUCT_TORUS torus(STRUCT_POINT2D(5, 5), 900, 300);
    // The box depends on the outer radius alone; the hole of 300 plays no part.
    ExpectBoxNear(CEntityMath::GetBox(nullptr, &torus),
                  Envelope(EllipseCurve(STRUCT_ELLIPSE(torus.CenterPoint, 900, 900, 0), 4 * kDense)), 1e-3, "ring");
    const STRUCT_ELLIPSE ellipse(STRUCT_POINT2D(1, 2), 400, 900, 0);
    ExpectBoxNear(CEntityMath::GetBox(nullptr, &ellipse), Envelope(EllipseCurve(ellipse, 4 * kDense)), 1e-3, "ellipse");
}

// Rotated ellipses and sectors take their boxes from their outlines: inside the true box and
// short of it by no more than the outline's sagitta.
TEST(GeometryOracle, OutlineBoxesLieWithinTheirSagitta)
{
    const STRUCT_ELLIPSE ellipses[] = {
        STRUCT_ELLIPSE(STRUCT_POINT2D(0, 0), 100, 80, 0.3), STRUCT_ELLIPSE(STRUCT_POINT2D(50, -70), 5000, 3000, 1.0),
        STRUCT_ELLIPSE(STRUCT_POINT2D(0, 0), 2e5, 1.5e5, 2.5), STRUCT_ELLIPSE(STRUCT_POINT2D(0, 0), 300, 4000, 4.0)};
    for (const auto& e : ellipses) {
        const double a = std::max(e.Radius1, e.Radius2);
        const double b = std::min(e.Radius1, e.Radius2);
        // a * a / b is the largest radius of curvature, found at the ends of the short axis. The
        // allowance is a hundredth of it, but at least 20: radii 5000 and 3000 give 8333 / 100 =
        // 83.3, while 100 and 80 give 1.25 and so fall back to 20.
        const double sagitta = std::max(20.0, a * a / b / 100.0);
        const EntityBox truth = Envelope(EllipseCurve(e, 8 * kDense));
        const EntityBox box = CEntityMath::GetBox(nullptr, &e);
        const std::string what = std::to_string(e.Radius1) + " " + std::to_string(e.Radius2);
        // Points of the outline lie on the curve, so its box may fall short of the true one but
        // not reach beyond it, apart from rounding.
        EXPECT_GE(box.MinX, truth.MinX - 1e-6) << what;
        EXPECT_LE(box.MaxX, truth.MaxX + 1e-6) << what;
        ExpectBoxNear(box, truth, sagitta, what);
    }
    const STRUCT_ARC arcs[] = {STRUCT_ARC(STRUCT_POINT2D(0, 0), 100, 0.2, 1.4), STRUCT_ARC(STRUCT_POINT2D(9, 9), 5000, 5.5, 0.7),
                               STRUCT_ARC(STRUCT_POINT2D(0, 0), 1e6, 1.0, 1.0)};
    for (const auto& arc : arcs) {
        // The same rule with the arc's single radius: 20 for radius 100, 50 for 5000 and 10000 for
        // 1e6.
        const double sagitta = std::max(20.0, arc.Radius / 100.0);
        const EntityBox truth = Envelope(SectorCurve(arc, 8 * kDense));
        ExpectBoxNear(CEntityMath::GetBox(nullptr, &arc), truth, sagitta, std::to_string(arc.Radius));
    }
}
