// Outlines of the curved shapes: exact vertex lists where the rule is plain, and geometric
// properties (closed, simple, near the curve, extremes kept) for arcs and sectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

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

TEST(CurveOutlines, RotatedEllipseKeepsItsArea) {
    CutStep step(1000);
    for (double angle : {0.3, 0.7853981633974483, 1.2, 2.5, -0.4}) {
        ZRPath64 pts = Outline(ZREllipse({1000000, 1000000}, 10000, 20000, angle, 1.0));
        std::string wkt = MakePolygonWkt(pts);
        EXPECT_TRUE(geos_oracle::IsValid(wkt)) << angle;
        // Chords within one cut step of a curve this small cut off a few per cent, no more.
        EXPECT_NEAR(geos_oracle::Area(wkt), PI * 10000 * 20000, 0.08 * PI * 10000 * 20000) << angle;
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
        {"sector about the top", true, 0, 5000, PI / 4, 3 * PI / 4},
        {"ring arc about angle pi", false, 17019, 22532, 2.976, 4.666},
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

// ---------------------------------------------------------------------------------------------
// Property: for randomised curves, the outline is a valid polygon, its boundary lies within one
// cut step of the true boundary (Hausdorff distance, both ways), and its area is the figure's.

enum class CurveKind { Ellipse, Sector, RingArc, Ring };

struct RandomCurve {
    CurveKind kind;
    ZRPoint64 center;
    double r1, r2, angle, a1, a2;  // sector: r2 is the radius; ellipse: r1, r2 and angle
};

std::string Describe(const RandomCurve& c) {
    std::ostringstream os;
    os.precision(17);
    os << "kind " << static_cast<int>(c.kind) << " center " << c.center.x << "," << c.center.y << " r1 " << c.r1
       << " r2 " << c.r2 << " angle " << c.angle << " a1 " << c.a1 << " a2 " << c.a2;
    return os.str();
}

// Coordinates to a hundredth of a unit, written as integers and a scale (fast to format).
std::string Loop(const std::vector<std::pair<double, double>>& pts) {
    std::string out = "(";
    char buf[64];
    for (size_t i = 0; i <= pts.size(); ++i) {
        const auto& p = pts[i % pts.size()];
        long long x = std::llround(p.first * 100), y = std::llround(p.second * 100);
        auto part = [&](long long v) {
            int n = std::snprintf(buf, sizeof buf, "%s%lld.%02lld", v < 0 ? "-" : "", std::llabs(v) / 100, std::llabs(v) % 100);
            out.append(buf, static_cast<size_t>(n));
        };
        if (i) out += ", ";
        part(x);
        out += ' ';
        part(y);
    }
    return out + ")";
}

std::string Ring(const ZRPath64& pts) {
    std::ostringstream os;
    os << "(";
    for (size_t i = 0; i < pts.size(); ++i) os << (i ? ", " : "") << pts[i].x << " " << pts[i].y;
    os << ")";
    return os.str();
}

// The true figure as a finely sampled polygon (and its area, exactly).
std::string TruePolygon(const RandomCurve& c, double& area) {
    const int n = 720;
    const double cx = static_cast<double>(c.center.x), cy = static_cast<double>(c.center.y);
    std::vector<std::pair<double, double>> outer, inner;
    auto arc = [&](double r, double from, double to, std::vector<std::pair<double, double>>& out) {
        for (int i = 0; i <= n; ++i) {
            double t = from + (to - from) * i / n;
            out.emplace_back(cx + r * std::cos(t), cy + r * std::sin(t));
        }
    };
    switch (c.kind) {
    case CurveKind::Ellipse:
        for (int i = 0; i < n; ++i) {
            double t = 2 * PI * i / n, ex = c.r1 * std::cos(t), ey = c.r2 * std::sin(t);
            outer.emplace_back(cx + ex * std::cos(c.angle) - ey * std::sin(c.angle),
                               cy + ex * std::sin(c.angle) + ey * std::cos(c.angle));
        }
        area = PI * c.r1 * c.r2;
        return "POLYGON(" + Loop(outer) + ")";
    case CurveKind::Sector:
        arc(c.r2, c.a1, c.a2, outer);
        outer.emplace_back(cx, cy);
        area = 0.5 * (c.a2 - c.a1) * c.r2 * c.r2;
        return "POLYGON(" + Loop(outer) + ")";
    case CurveKind::RingArc:
        arc(c.r2, c.a1, c.a2, outer);
        arc(c.r1, c.a2, c.a1, inner);
        outer.insert(outer.end(), inner.begin(), inner.end());
        area = 0.5 * (c.a2 - c.a1) * (c.r2 * c.r2 - c.r1 * c.r1);
        return "POLYGON(" + Loop(outer) + ")";
    case CurveKind::Ring:
        arc(c.r2, 0, 2 * PI, outer);
        outer.pop_back();
        arc(c.r1, 2 * PI, 0, inner);
        inner.pop_back();
        area = PI * (c.r2 * c.r2 - c.r1 * c.r1);
        return "POLYGON(" + Loop(outer) + ", " + Loop(inner) + ")";
    }
    return {};
}

// The outline as a polygon; a ring's single list (outer loop, bridge, inner loop) becomes a
// polygon with a hole, so that the bridge is not taken for a boundary.
std::string OutlinePolygon(const RandomCurve& c, const ZRPath64& pts) {
    if (c.kind != CurveKind::Ring) return "POLYGON(" + Ring(pts) + ")";
    // Outer and inner points by their distance from the center, each loop in list order.
    const double middle = (c.r1 + c.r2) * 0.5;
    ZRPath64 outer, inner;
    for (const ZRPoint64& p : pts) {
        ZRPath64& loop = std::hypot(static_cast<double>(p.x - c.center.x), static_cast<double>(p.y - c.center.y)) > middle
                             ? outer
                             : inner;
        if (loop.empty() || loop.back() != p) loop.push_back(p);
    }
    for (ZRPath64* loop : {&outer, &inner})
        if (!loop->empty() && loop->back() != loop->front()) loop->push_back(loop->front());
    return "POLYGON(" + Ring(outer) + ", " + Ring(inner) + ")";
}

std::string BoundaryOf(const std::string& polygonWkt) {
    // POLYGON((a), (b)) -> MULTILINESTRING((a), (b))
    return "MULTILINESTRING" + polygonWkt.substr(std::string("POLYGON").size());
}

TEST(CurveOutlines, RandomCurvesStayWithinOneCutStepOfTheTrueCurve) {
    const double h = 1000;
    CutStep step(1000);
    std::mt19937_64 rng(20260117);
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    int failures = 0;
    for (int i = 0; i < 2400 && failures < 5; ++i) {
        RandomCurve c{static_cast<CurveKind>(i % 4),
                      ZRPoint64(static_cast<int64_t>(uni(-2e6, 2e6)), static_cast<int64_t>(uni(-2e6, 2e6))),
                      0, 0, 0, 0, 0};
        c.r1 = uni(2000, 40000);
        c.r2 = uni(2000, 40000);
        if (c.kind == CurveKind::Ellipse) c.r2 = std::clamp(c.r1 * uni(0.1, 10.0), 1500.0, 40000.0);
        if (c.kind == CurveKind::Ring || c.kind == CurveKind::RingArc) {
            if (c.r1 > c.r2) std::swap(c.r1, c.r2);
            c.r2 = std::max(c.r2, c.r1 + 2 * h);
        }
        c.angle = uni(-2 * PI, 2 * PI);
        // Starts below 0, inside [0, 2pi) and above it; spans up to just under a full turn.
        c.a1 = uni(-2 * PI, 4 * PI);
        c.a2 = c.a1 + uni(0.05, 2 * PI - 0.05);

        ZRPath64 pts;
        switch (c.kind) {
        case CurveKind::Ellipse: pts = Outline(ZREllipse(c.center, c.r1, c.r2, c.angle, 1.0)); break;
        case CurveKind::Sector: pts = Outline(ZRSector(c.center, c.r2, c.a1, c.a2, 1.0)); break;
        case CurveKind::RingArc: pts = Outline(ZRRingArc(c.center, c.r1, c.r2, c.a1, c.a2, 1.0)); break;
        case CurveKind::Ring: pts = Outline(ZRRing(c.center, c.r1, c.r2, 1.0)); break;
        }
        double trueArea = 0;
        const std::string truth = TruePolygon(c, trueArea);
        const std::string outline = OutlinePolygon(c, pts);
        const bool valid = geos_oracle::IsValid(outline);
        const double distance = geos_oracle::Hausdorff(BoundaryOf(outline), BoundaryOf(truth), 1.0);
        const double area = geos_oracle::Area(outline);
        // Within one cut step everywhere, so the area differs by less than the perimeter times h;
        // in practice the chords cut off far less. The sampled truth is off by under a unit.
        const double perimeter = 2 * PI * std::max(c.r1, c.r2) + 2 * c.r2;
        const bool ok = valid && distance >= 0 && distance <= h + 3 && std::fabs(area - trueArea) <= 0.5 * perimeter * h;
        if (!ok) {
            ++failures;
            ADD_FAILURE() << Describe(c) << " valid " << valid << " hausdorff " << distance << " area " << area
                          << " true area " << trueArea << "\n" << outline.substr(0, 2000);
        }
    }
}

TEST(CurveOutlines, AngleInArcHandlesArcsPassingZero) {
    EXPECT_TRUE(AngleInArc(0.1, 5.0, 1.0 + 2 * PI));
    EXPECT_TRUE(AngleInArc(5.5, 5.0, 1.0 + 2 * PI));
    EXPECT_FALSE(AngleInArc(3.0, 5.0, 1.0 + 2 * PI));
    EXPECT_TRUE(AngleInArc(PI / 2, 0, PI / 2));
}

}  // namespace
