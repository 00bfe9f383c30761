// Outlines of the curved shapes: exact vertex lists where the rule is plain, and geometric
// properties (closed, simple, near the curve, extremes kept) for arcs and sectors.
#include <gtest/gtest.h>

#include <cmath>

#include "GeomSegCommon.h"
#include "GeosOracle.h"
#include "ZRShapes.h"
#include "db/GeometryText.h"

namespace {

struct CutStep {
    uint64_t saved = ZRGeomSegSettings::GetCutStep();
    explicit CutStep(uint64_t v) { ZRGeomSegSettings::SetCutStep(v); }
    ~CutStep() { ZRGeomSegSettings::SetCutStep(saved); }
};

ZRPath64 Outline(const ZRShapeInterface& s) {
    ZRPath64 pts;
    s.GetPoints(pts);
    return pts;
}

TEST(CurveOutlines, CircleEllipseAndRingExactVertices) {
    CutStep step(1000);
    ZRPath64 circle = Outline(ZRCircle({0, 0}, 5000.0, 1.0));
    ZRPath64 expectedCircle{{-5000, 0}, {-2500, -4330}, {2499, -4330}, {5000, 0},
                            {2500, 4330}, {-2499, 4330}, {-5000, 0}};
    EXPECT_EQ(circle, expectedCircle);

    ZRPath64 ellipse = Outline(ZREllipse({0, 0}, 5000, 5000, 0, 1.0));
    EXPECT_NE(std::find(ellipse.begin(), ellipse.end(), ZRPoint64(2500, -4330)), ellipse.end());

    ZRPath64 ring = Outline(ZRRing({0, 0}, 3000, 5000, 1.0));
    ZRPath64 expectedRing{{-5000, 0}, {-2500, -4330}, {2500, -4330}, {5000, 0},  {5000, 0},   {2500, 4330},
                          {-2499, 4330}, {-5000, 0},  {-3000, 0},   {-1499, 2598}, {1500, 2598}, {3000, 0},
                          {3000, 0},   {1500, -2598}, {-1500, -2598}, {-3000, 0}, {-5000, 0}};
    EXPECT_EQ(ring, expectedRing);
}

TEST(CurveOutlines, ZeroCutStepKeepsTheSamplesOnly) {
    CutStep step(0);
    ZRPath64 circle = Outline(ZRCircle({0, 0}, 5000.0, 1.0));
    EXPECT_EQ(circle.size(), 5u);  // 4 samples and the closing point
    EXPECT_EQ(circle.front(), circle.back());
    ZRPath64 ring = Outline(ZRRing({0, 0}, 3000, 5000, 1.0));
    EXPECT_EQ(ring.size(), 13u);  // 2 x 4 samples, 2 duplicates, 2 bridge points, closing point
}

TEST(CurveOutlines, TinyCircleKeepsAnArea) {
    CutStep step(1000);
    for (double r : {100.0, 400.0, 500.0}) {
        ZRPath64 pts = Outline(ZRCircle({10000, -20000}, r, 1.0));
        double area = geos_oracle::Area(MakePolygonWkt(pts));
        EXPECT_GT(area, 0.5 * r * r) << "radius " << r;  // a true circle has 3.14 r^2
        EXPECT_TRUE(geos_oracle::IsValid(MakePolygonWkt(pts))) << MakePolygonWkt(pts);
    }
}

TEST(CurveOutlines, TallEllipseReachesItsTop) {
    CutStep step(1000);
    ZRPath64 pts = Outline(ZREllipse({0, 0}, 2000, 60000, 0, 1.0));
    int64_t top = INT64_MIN, bottom = INT64_MAX;
    for (auto& p : pts) {
        top = std::max(top, p.y);
        bottom = std::min(bottom, p.y);
    }
    EXPECT_GE(top, 60000 - 1000);
    EXPECT_LE(bottom, -60000 + 1000);
    std::string wkt = MakePolygonWkt(pts);
    EXPECT_TRUE(geos_oracle::IsValid(wkt)) << wkt;
    EXPECT_NEAR(geos_oracle::Area(wkt), PI * 2000 * 60000, 0.05 * PI * 2000 * 60000);
}

struct ArcCase {
    const char* name;
    bool sector;
    double r1, r2;  // sector: r2 is the radius
    double a1, a2;
};

double PolarAngle(const ZRPoint64& p) { return std::atan2(static_cast<double>(p.y), static_cast<double>(p.x)); }

// Distance from the arc's boundary, for a vertex of its outline about (0, 0).
bool NearBoundary(const ArcCase& c, const ZRPoint64& p, double h) {
    double d = std::hypot(static_cast<double>(p.x), static_cast<double>(p.y));
    if (c.sector && d <= 2.0) return true;  // the center
    double tol = h / std::max(c.r1 > 0 ? c.r1 : c.r2, 1.0) + 1e-9;
    bool inArc = AngleInArc(PolarAngle(p), c.a1 - tol, c.a2 + tol);
    bool onCurve = std::fabs(d - c.r2) <= h || (!c.sector && std::fabs(d - c.r1) <= h);
    auto nearAngle = [&](double a) {
        double diff = std::remainder(PolarAngle(p) - a, 2 * PI);
        return std::fabs(diff) * d <= h;
    };
    bool onEnd = (nearAngle(c.a1) || nearAngle(c.a2)) && d <= c.r2 + h && d >= (c.sector ? 0.0 : c.r1 - h);
    return inArc && (onCurve || onEnd);
}

TEST(CurveOutlines, ArcsAndSectorsAreClosedSimpleAndKeepTheirExtremes) {
    const double h = 1000;
    CutStep step(1000);
    const ArcCase cases[] = {
        {"quarter sector", true, 0, 5000, 0, PI / 2},
        {"sector to 80 degrees", true, 0, 5000, 0, 80 * PI / 180},
        {"sector to 100 degrees", true, 0, 5000, 0, 100 * PI / 180},
        {"large sector past angle 0", true, 0, 50000, 5.0, 1.0 + 2 * PI},
        {"sector with negative start", true, 0, 30000, -1.0, 1.0},
        {"quarter ring arc", false, 3000, 5000, 0, PI / 2},
        {"ring arc past angle 0", false, 20000, 60000, 5.5, 0.5 + 2 * PI},
        {"ring arc above two pi", false, 10000, 40000, 7.0, 8.5},
    };
    for (const ArcCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZRPath64 pts = c.sector ? Outline(ZRSector({0, 0}, c.r2, c.a1, c.a2, 1.0))
                                : Outline(ZRRingArc({0, 0}, c.r1, c.r2, c.a1, c.a2, 1.0));
        ASSERT_GE(pts.size(), 4u);
        EXPECT_EQ(pts.front(), pts.back());
        std::string wkt = MakePolygonWkt(pts);
        EXPECT_TRUE(geos_oracle::IsValid(wkt)) << wkt;
        for (const auto& p : pts) EXPECT_TRUE(NearBoundary(c, p, h)) << p.x << " " << p.y;

        // Extremes of the true figure, from a dense sampling of its arcs (and the center).
        double minX = c.sector ? 0 : 1e18, maxX = c.sector ? 0 : -1e18, minY = minX, maxY = maxX;
        for (int i = 0; i <= 20000; ++i) {
            double t = c.a1 + (c.a2 - c.a1) * i / 20000.0;
            for (double r : {c.r1, c.r2}) {
                if (c.sector && r == c.r1) continue;
                minX = std::min(minX, r * std::cos(t)); maxX = std::max(maxX, r * std::cos(t));
                minY = std::min(minY, r * std::sin(t)); maxY = std::max(maxY, r * std::sin(t));
            }
        }
        int64_t oMinX = INT64_MAX, oMaxX = INT64_MIN, oMinY = INT64_MAX, oMaxY = INT64_MIN;
        for (const auto& p : pts) {
            oMinX = std::min(oMinX, p.x); oMaxX = std::max(oMaxX, p.x);
            oMinY = std::min(oMinY, p.y); oMaxY = std::max(oMaxY, p.y);
        }
        EXPECT_LE(static_cast<double>(oMinX), minX + h);
        EXPECT_GE(static_cast<double>(oMaxX), maxX - h);
        EXPECT_LE(static_cast<double>(oMinY), minY + h);
        EXPECT_GE(static_cast<double>(oMaxY), maxY - h);

        // The outline's area is the figure's area within the chord error.
        double span = c.a2 - c.a1;
        double trueArea = 0.5 * span * (c.r2 * c.r2 - c.r1 * c.r1);
        double perimeter = span * (c.r1 + c.r2) + 2 * (c.r2 - c.r1);
        EXPECT_NEAR(geos_oracle::Area(wkt), trueArea, perimeter * h);
    }
}

TEST(CurveOutlines, AngleInArcHandlesArcsPassingZero) {
    EXPECT_TRUE(AngleInArc(0.1, 5.0, 1.0 + 2 * PI));
    EXPECT_TRUE(AngleInArc(5.5, 5.0, 1.0 + 2 * PI));
    EXPECT_FALSE(AngleInArc(3.0, 5.0, 1.0 + 2 * PI));
    EXPECT_TRUE(AngleInArc(PI / 2, 0, PI / 2));
}

}  // namespace
