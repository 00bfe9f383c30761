// Outlines of the curved shapes: samples on the curve, refined in passes so that neighbouring
// vertex heights are equal or at least one cut step apart, then put in outline order.

#include <algorithm>
#include <cmath>

#include "GeomSegCommon.h"
#include "ZRShapes.h"

namespace {

constexpr double kEps = 1e-31;
constexpr int kPassLimit = 64;

enum class Kind { Circle, Ellipse, Ring, RingArc, Sector };

struct Curve {
    Kind kind;
    ZRPoint64 center;
    double r = 0;   // circle, sector
    double r1 = 0;  // ellipse, ring, ring arc
    double r2 = 0;
    double angle = 0;  // ellipse rotation
    double a1 = 0, a2 = 0;
    bool IsArc() const { return kind == Kind::RingArc || kind == Kind::Sector; }
};

double TwoPi() { return PI * 2.0; }

double Diff(int64_t a, int64_t b) { return static_cast<double>(a - b); }

ZRPoint64 CirclePoint(const Curve& c, double radius, double a) {
    return ZRPoint64(static_cast<int64_t>(std::cos(a) * radius + static_cast<double>(c.center.x)),
                     static_cast<int64_t>(std::sin(a) * radius + static_cast<double>(c.center.y)));
}

ZRPoint64 EllipsePoint(const Curve& c, double t) {
    double ex = std::cos(t) * c.r1;
    double ey = std::sin(t) * c.r2;
    double x = ex, y = ey;
    if (c.angle != 0.0) {
        x = ex * std::cos(c.angle) - ey * std::sin(c.angle);
        y = ex * std::sin(c.angle) + ey * std::cos(c.angle);
    }
    return ZRPoint64(static_cast<int64_t>(static_cast<double>(c.center.x) + x),
                     static_cast<int64_t>(static_cast<double>(c.center.y) + y));
}

// Direction from the point to the center, in [0, 2pi).
double DirectionKey(const Curve& c, const ZRPoint64& p) {
    double k = std::atan2(Diff(c.center.y, p.y), Diff(c.center.x, p.x));
    if (k < 0) k += TwoPi();
    return k;
}

// Polar angle of the point about the center, in [0, 2pi).
double PolarKey(const Curve& c, const ZRPoint64& p) {
    double k = std::atan2(Diff(p.y, c.center.y), Diff(p.x, c.center.x));
    while (k < 0) k += TwoPi();
    while (k >= TwoPi()) k -= TwoPi();
    return k;
}

// Angle along an arc measured from its start, so that arcs passing angle 0 stay in one piece.
// Points a little before the start (truncation) sort first, not last.
double ArcKey(const Curve& c, const ZRPoint64& p) {
    double span = c.a2 - c.a1;
    double k = PolarKey(c, p) - c.a1;
    k = std::fmod(k, TwoPi());
    if (k < 0) k += TwoPi();
    if (span < TwoPi() && k > span + (TwoPi() - span) * 0.5) k -= TwoPi();
    return k;
}

double Normalise(double a) {
    while (a < 0) a += TwoPi();
    while (a >= TwoPi()) a -= TwoPi();
    return a;
}

// Crossings of the horizontal line y with the circle kinds (radius r) or the ellipse.
int Crossings(const Curve& c, double radius, double y, double& xL, double& xR) {
    if (c.kind == Kind::Ellipse) {
        return EllipseLineCrossings(y, static_cast<double>(c.center.x), static_cast<double>(c.center.y), c.r1, c.r2,
                                    c.angle, xL, xR);
    }
    double dy = y - static_cast<double>(c.center.y);
    double d = radius * radius - dy * dy;
    if (d < -kEps || std::fabs(d) <= kEps) return 0;
    double s = std::sqrt(d);
    xL = static_cast<double>(c.center.x) - s;
    xR = static_cast<double>(c.center.x) + s;
    return 2;
}

double ThetaOf(const Curve& c, const ZRPoint64& p) {
    switch (c.kind) {
    case Kind::Circle:
    case Kind::Ring:
        return std::atan2(Diff(p.y, c.center.y), Diff(p.x, c.center.x));
    case Kind::Ellipse: {
        double dx = Diff(p.x, c.center.x), dy = Diff(p.y, c.center.y);
        double ca = std::cos(c.angle), sa = std::sin(c.angle);
        return std::atan2((dy * ca - dx * sa) / c.r2, (dx * ca + dy * sa) / c.r1);
    }
    default:
        return PolarKey(c, p);
    }
}

void OrderOutline(const Curve& c, ZRPath64& list) {
    auto sortBy = [](ZRPath64& pts, auto key, bool ascending) {
        std::vector<std::pair<double, ZRPoint64>> keyed;
        keyed.reserve(pts.size());
        for (const auto& p : pts) keyed.emplace_back(key(p), p);
        std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
            return ascending ? a.first < b.first : a.first > b.first;
        });
        for (size_t i = 0; i < pts.size(); ++i) pts[i] = keyed[i].second;
    };
    switch (c.kind) {
    case Kind::Circle:
    case Kind::Ellipse:
        sortBy(list, [&](const ZRPoint64& p) { return DirectionKey(c, p); }, true);
        return;
    case Kind::Ring:
    case Kind::RingArc: {
        double middle = (c.r1 + c.r2) * 0.5;
        ZRPath64 outer, inner;
        for (const auto& p : list) {
            if (std::hypot(Diff(p.x, c.center.x), Diff(p.y, c.center.y)) > middle) outer.push_back(p);
            else inner.push_back(p);
        }
        list.clear();
        if (c.kind == Kind::Ring) {
            sortBy(outer, [&](const ZRPoint64& p) { return DirectionKey(c, p); }, true);
            sortBy(inner, [&](const ZRPoint64& p) { return DirectionKey(c, p); }, false);
            list = outer;
            if (!outer.empty()) list.push_back(outer.front());
            if (!inner.empty()) list.push_back(inner.back());
            list.insert(list.end(), inner.begin(), inner.end());
        } else {
            sortBy(outer, [&](const ZRPoint64& p) { return ArcKey(c, p); }, true);
            sortBy(inner, [&](const ZRPoint64& p) { return ArcKey(c, p); }, false);
            list = outer;
            list.insert(list.end(), inner.begin(), inner.end());
        }
        return;
    }
    case Kind::Sector: {
        if (list.empty()) return;
        ZRPath64 rest;
        for (const auto& p : list)
            if (p != c.center) rest.push_back(p);
        sortBy(rest, [&](const ZRPoint64& p) { return ArcKey(c, p); }, true);
        rest.push_back(c.center);
        list = rest;
        return;
    }
    }
}

void Refine(const Curve& c, ZRPath64& list, int pass, int limit) {
    if (pass > limit) return;
    const double h = static_cast<double>(ZRGeomSegSettings::GetCutStep());
    ZRPath64 sorted = list;
    std::stable_sort(sorted.begin(), sorted.end(), [](const ZRPoint64& a, const ZRPoint64& b) { return a.y < b.y; });
    ZRPath64 out;
    out.reserve(sorted.size() + 8);
    bool changed = false;
    const bool sector = c.kind == Kind::Sector;
    // The corners of an arc figure (its ends on each radius, and a sector's center) are never
    // given up: a thin figure would otherwise lose its ends and with them its area.
    ZRPath64 corners;
    if (c.kind == Kind::Sector) corners = {CirclePoint(c, c.r, c.a1), CirclePoint(c, c.r, c.a2), c.center};
    if (c.kind == Kind::RingArc)
        corners = {CirclePoint(c, c.r2, c.a1), CirclePoint(c, c.r2, c.a2), CirclePoint(c, c.r1, c.a1),
                   CirclePoint(c, c.r1, c.a2)};
    for (const ZRPoint64& p : sorted) {
        if (std::find(corners.begin(), corners.end(), p) != corners.end()) { out.push_back(p); continue; }
        if (out.empty()) { out.push_back(p); continue; }
        const ZRPoint64 last = out.back();
        if (sector && last == c.center) { out.push_back(p); continue; }
        double dy = std::fabs(Diff(p.y, last.y));
        if (dy >= h || static_cast<int64_t>(dy) == 0) { out.push_back(p); continue; }

        // 0 < dy < h: p gives way to curve points at last's height and one cut step higher.
        if (c.IsArc() && !AngleInArc(PolarKey(c, last), c.a1, c.a2)) { changed = true; continue; }
        double radius = c.r;
        if (c.kind == Kind::Ring || c.kind == Kind::RingArc) {
            double d = std::hypot(Diff(last.x, c.center.x), Diff(last.y, c.center.y));
            radius = std::fabs(d - c.r1) > std::fabs(d - c.r2) ? c.r2 : c.r1;
        }
        double xL = 0, xR = 0;
        const double y = static_cast<double>(last.y);
        int n = Crossings(c, radius, y, xL, xR);
        if (c.kind == Kind::Ellipse && n != 2) { changed = true; continue; }
        if (n == 2) {
            if (c.IsArc()) {
                ZRPoint64 L(static_cast<int64_t>(xL), last.y), R(static_cast<int64_t>(xR), last.y);
                if (AngleInArc(PolarKey(c, L), c.a1, c.a2)) out.push_back(L);
                if (AngleInArc(PolarKey(c, R), c.a1, c.a2)) out.push_back(R);
            } else if (std::fabs(xL - static_cast<double>(last.x)) < kEps) {
                out.push_back(ZRPoint64(static_cast<int64_t>(xR), last.y));
            } else {
                out.push_back(ZRPoint64(static_cast<int64_t>(xL), last.y));
            }
        }
        const double y2 = static_cast<double>(last.y) + h;
        if (Crossings(c, radius, y2, xL, xR) < 2) {
            // The next cut height lies above the curve: p is near the top, so keep the top
            // (when the arc holds it) and p itself rather than lose the curve's extreme.
            if (c.kind != Kind::Ellipse) {
                ZRPoint64 top = CirclePoint(c, radius, PI / 2.0);
                if ((!c.IsArc() || AngleInArc(PI / 2.0, c.a1, c.a2)) && top != p && top.y > last.y) out.push_back(top);
            }
            out.push_back(p);
            continue;
        }
        changed = true;
        ZRPoint64 A(static_cast<int64_t>(xL), static_cast<int64_t>(y2));
        ZRPoint64 B(static_cast<int64_t>(xR), static_cast<int64_t>(y2));
        double th0 = ThetaOf(c, last);
        double thA = ThetaOf(c, A), thB = ThetaOf(c, B);
        // Angular distance along the curve: differences across angle 0 (atan2's jump from pi to
        // -pi, or 2pi to 0 for the polar key) are wrapped so that the nearer point wins.
        const double dA = std::fabs(std::remainder(thA - th0, TwoPi()));
        const double dB = std::fabs(std::remainder(thB - th0, TwoPi()));
        ZRPoint64 N;
        if (c.IsArc()) {
            bool inA = AngleInArc(thA, c.a1, c.a2), inB = AngleInArc(thB, c.a1, c.a2);
            if (!inA && !inB) continue;
            if (inA && inB) N = dA > dB ? B : A;
            else N = inB ? B : A;
        } else {
            N = dA > dB ? B : A;
        }
        // Mean angle along the shorter way between the two points.
        double m = th0 + std::remainder(ThetaOf(c, N) - th0, TwoPi()) * 0.5;
        ZRPoint64 M = c.kind == Kind::Ellipse ? EllipsePoint(c, m) : CirclePoint(c, radius, m);
        double ux = Diff(N.x, last.x), uy = Diff(N.y, last.y);
        double l2 = ux * ux + uy * uy;
        double dist;
        if (l2 < kEps) {
            dist = std::hypot(Diff(M.x, last.x), Diff(M.y, last.y));
        } else {
            double u = (ux * Diff(M.x, last.x) + uy * Diff(M.y, last.y)) / l2;
            double qx, qy;
            if (u < 0) { qx = static_cast<double>(last.x); qy = static_cast<double>(last.y); }
            else if (u > 1) { qx = static_cast<double>(N.x); qy = static_cast<double>(N.y); }
            else { qx = static_cast<double>(last.x) + u * ux; qy = static_cast<double>(last.y) + u * uy; }
            double mx = static_cast<double>(M.x) - qx, my = static_cast<double>(M.y) - qy;
            dist = std::sqrt(mx * mx + my * my);
        }
        if (dist > h) out.push_back(N);
    }
    list = out;
    if (changed) Refine(c, list, pass + 1, limit);
    OrderOutline(c, list);
}

// Samples of an arc strictly between a1 and a2, for every turn the arc spans.
void ArcSamples(const Curve& c, double radius, int n, bool reverse, ZRPath64& out) {
    const double twoPi = TwoPi();
    long kmin = static_cast<long>(std::floor(c.a1 / twoPi));
    long kmax = static_cast<long>(std::floor(c.a2 / twoPi));
    if (!reverse) {
        for (long k = kmin; k <= kmax; ++k)
            for (int i = 0; i < n; ++i) {
                double t = (twoPi * i) / n + (k == 0 ? 0.0 : twoPi * static_cast<double>(k));
                if (c.a1 < t && t < c.a2) out.push_back(CirclePoint(c, radius, t));
            }
    } else {
        for (long k = kmax; k >= kmin; --k)
            for (int i = n - 1; i >= 0; --i) {
                double t = (twoPi * i) / n + (k == 0 ? 0.0 : twoPi * static_cast<double>(k));
                if (c.a1 < t && t < c.a2) out.push_back(CirclePoint(c, radius, t));
            }
    }
}

// Which boundary curve of the figure an outline vertex lies on.
enum class Side { Outer, Inner, Center };

Side SideOf(const Curve& c, const ZRPoint64& p) {
    if (c.kind == Kind::Sector && p == c.center) return Side::Center;
    if (c.kind == Kind::Ring || c.kind == Kind::RingArc) {
        double middle = (c.r1 + c.r2) * 0.5;
        return std::hypot(Diff(p.x, c.center.x), Diff(p.y, c.center.y)) > middle ? Side::Outer : Side::Inner;
    }
    return Side::Outer;
}

// Curve parameter of a vertex: the ellipse's parameter, else the polar angle, for arcs measured
// continuously from angle1.
double ParamOf(const Curve& c, const ZRPoint64& p) {
    if (c.kind == Kind::Ellipse) return ThetaOf(c, p);
    if (c.IsArc()) return c.a1 + ArcKey(c, p);
    return std::atan2(Diff(p.y, c.center.y), Diff(p.x, c.center.x));
}

struct Exact {
    double x, y;
};

Exact CurveAt(const Curve& c, Side side, double t) {
    const double cx = static_cast<double>(c.center.x), cy = static_cast<double>(c.center.y);
    if (c.kind == Kind::Ellipse) {
        double ex = std::cos(t) * c.r1, ey = std::sin(t) * c.r2;
        double ca = std::cos(c.angle), sa = std::sin(c.angle);
        return {cx + ex * ca - ey * sa, cy + ex * sa + ey * ca};
    }
    double r = (c.kind == Kind::Circle || c.kind == Kind::Sector) ? c.r : (side == Side::Outer ? c.r2 : c.r1);
    return {cx + std::cos(t) * r, cy + std::sin(t) * r};
}

double SegmentDistance(const Exact& m, const ZRPoint64& a, const ZRPoint64& b) {
    const double ax = static_cast<double>(a.x), ay = static_cast<double>(a.y);
    const double ux = Diff(b.x, a.x), uy = Diff(b.y, a.y);
    const double l2 = ux * ux + uy * uy;
    double u = l2 > 0 ? ((m.x - ax) * ux + (m.y - ay) * uy) / l2 : 0.0;
    u = std::clamp(u, 0.0, 1.0);
    return std::hypot(m.x - (ax + u * ux), m.y - (ay + u * uy));
}

// Appends to out the curve vertices needed between a and b (parameters ta, tb) so that every
// chord stays within the tolerance of the curve; neither a nor b is appended.
void FillChord(const Curve& c, Side side, const ZRPoint64& a, double ta, const ZRPoint64& b, double tb, double tol,
               int depth, ZRPath64& out) {
    constexpr int kSamples = 8;
    double worst = 0;
    for (int i = 1; i < kSamples; ++i)
        worst = std::max(worst, SegmentDistance(CurveAt(c, side, ta + (tb - ta) * i / kSamples), a, b));
    if (worst <= tol || depth > 24) return;
    const double tm = (ta + tb) * 0.5;
    const Exact e = CurveAt(c, side, tm);
    const ZRPoint64 m(static_cast<int64_t>(e.x), static_cast<int64_t>(e.y));
    FillChord(c, side, a, ta, m, tm, tol, depth + 1, out);
    if (m != a && m != b) out.push_back(m);
    FillChord(c, side, m, tm, b, tb, tol, depth + 1, out);
}

// Completes an ordered outline: wherever the chord between two neighbouring vertices of the same
// curve strays from the curve by more than the tolerance (a dropped top, a lost side), curve
// vertices are put in between. The height rule of the refinement gives way to the outline's
// accuracy there.
void FillOutline(const Curve& c, ZRPath64& list, double tol) {
    if (list.size() < 2) return;
    const bool closedCurve = c.kind == Kind::Circle || c.kind == Kind::Ellipse || c.kind == Kind::Ring;
    ZRPath64 out;
    out.reserve(list.size() * 2);
    const size_t n = list.size();
    // The closing chord (last back to first) of a full curve is filled as well.
    const size_t pairs = (c.kind == Kind::Circle || c.kind == Kind::Ellipse) ? n : n - 1;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(list[i]);
        if (i >= pairs) continue;
        const ZRPoint64& a = list[i];
        const ZRPoint64& b = list[(i + 1) % n];
        if (a == b) continue;
        const Side sa = SideOf(c, a), sb = SideOf(c, b);
        if (sa != sb || sa == Side::Center) continue;
        double ta = ParamOf(c, a), tb = ParamOf(c, b);
        // Outer curves run counter-clockwise, the inner curves of rings and ring arcs clockwise.
        const bool forward = sa == Side::Outer;
        if (closedCurve) {
            double d = std::remainder(tb - ta, TwoPi());
            if (forward && d < 0) d += TwoPi();
            if (!forward && d > 0) d -= TwoPi();
            tb = ta + d;
        } else if (forward ? tb < ta : tb > ta) {
            continue;  // not neighbours along the arc (the ends of the figure)
        }
        FillChord(c, sa, a, ta, b, tb, tol, 0, out);
    }
    list.swap(out);
}

void BuildOutline(const Curve& c, ZRPath64& points) {
    const double twoPi = TwoPi();
    switch (c.kind) {
    case Kind::Circle: {
        int n = OutlinePointCount(c.r);
        double step = twoPi / n;
        for (int i = 0; i < n; ++i) points.push_back(CirclePoint(c, c.r, i * step));
        break;
    }
    case Kind::Ellipse: {
        // Sampled by the larger radius so that a tall ellipse keeps its top within a cut step.
        int n = OutlinePointCount(std::max(c.r1, c.r2));
        double t0 = std::atan2(c.r2 * (-std::sin(c.angle)), c.r1 * std::cos(c.angle));
        for (int i = 0; i < n; ++i) points.push_back(EllipsePoint(c, (twoPi * i) / n + t0));
        break;
    }
    case Kind::Ring: {
        int n = OutlinePointCount(c.r2);
        for (int i = 0; i < n; ++i) points.push_back(CirclePoint(c, c.r2, (twoPi * i) / n));
        points.push_back(CirclePoint(c, c.r2, 0.0));
        for (int k = n; k >= 0; --k) points.push_back(CirclePoint(c, c.r1, (twoPi * k) / n));
        break;
    }
    case Kind::RingArc: {
        int n = OutlinePointCount(c.r2);
        points.push_back(CirclePoint(c, c.r2, c.a1));
        ArcSamples(c, c.r2, n, false, points);
        points.push_back(CirclePoint(c, c.r2, c.a2));
        points.push_back(CirclePoint(c, c.r1, c.a2));
        ArcSamples(c, c.r1, n, true, points);
        points.push_back(CirclePoint(c, c.r1, c.a1));
        break;
    }
    case Kind::Sector: {
        int n = OutlinePointCount(c.r);
        points.push_back(CirclePoint(c, c.r, c.a1));
        ArcSamples(c, c.r, n, false, points);
        points.push_back(CirclePoint(c, c.r, c.a2));
        points.push_back(c.center);
        break;
    }
    }
    Refine(c, points, 0, kPassLimit);
    const double h = static_cast<double>(ZRGeomSegSettings::GetCutStep());
    // Truncation to whole units moves a vertex by up to 1.5 units: the chords aim 2 units inside.
    if (h > 4) FillOutline(c, points, h - 2.0);
    if (c.kind == Kind::Circle || c.kind == Kind::Ellipse) {
        ClosePath(points);
    } else if (!points.empty()) {
        points.push_back(points.front());
    }
}

}  // namespace

bool AngleInArc(double a, double start, double end) {
    a = Normalise(a);
    start = Normalise(start);
    end = Normalise(end);
    if (end >= start) return start <= a && a <= end;
    return a >= start || a <= end;
}

int EllipseLineCrossings(double y, double cx, double cy, double radius1, double radius2, double angle, double& x1,
                         double& x2) {
    double c = std::cos(angle), s = std::sin(angle);
    double Y = y - cy;
    double a = 1.0 / (radius1 * radius1), b = 1.0 / (radius2 * radius2);
    double qa = c * c * a + s * s * b;
    double qb = 2 * c * s * Y * (a - b) - 2 * cx * qa;
    double qc = (c * c * b + s * s * a) * Y * Y + cx * cx * qa - 2 * cx * c * s * Y * (a - b) - 1;
    double disc = qb * qb - qc * (4 * qa);
    if (disc < -kEps) return 0;
    if (std::fabs(disc) <= kEps) {
        x1 = x2 = -qb / (2 * qa);
        return 1;
    }
    double r = std::sqrt(disc);
    x1 = (-qb - r) / (2 * qa);
    x2 = (r - qb) / (2 * qa);
    if (x1 > x2) std::swap(x1, x2);
    return 2;
}

void ZRPoint::GetPoints(ZRPath64& points) const {
    points.clear();
    points.push_back(point);
}

bool ZRShapeInterface::IsClosed() const {
    if (GetType() == ZRShapeInvalid) return false;
    ZRPath64 pts;
    GetPoints(pts);
    return pts.size() >= 3 && pts.front() == pts.back();
}

ZRInvalid* ZRInvalid::Instance() {
    static ZRInvalid* instance = new ZRInvalid();  // never deleted: pointers to it outlive everything
    return instance;
}

void ZRCircle::GetPoints(ZRPath64& points) const {
    Curve c{Kind::Circle, center, radius};
    BuildOutline(c, points);
}
void ZRCircle::RefineOutline(ZRPath64& list, int pass, int limit) const {
    Curve c{Kind::Circle, center, radius};
    Refine(c, list, pass, limit);
}

void ZREllipse::GetPoints(ZRPath64& points) const {
    Curve c{Kind::Ellipse, center, 0, radius1, radius2, angle};
    BuildOutline(c, points);
}
void ZREllipse::RefineOutline(ZRPath64& list, int pass, int limit) const {
    Curve c{Kind::Ellipse, center, 0, radius1, radius2, angle};
    Refine(c, list, pass, limit);
}

void ZRRing::GetPoints(ZRPath64& points) const {
    Curve c{Kind::Ring, center, 0, radius1, radius2};
    BuildOutline(c, points);
}
void ZRRing::RefineOutline(ZRPath64& list, int pass, int limit) const {
    Curve c{Kind::Ring, center, 0, radius1, radius2};
    Refine(c, list, pass, limit);
}

void ZRRingArc::GetPoints(ZRPath64& points) const {
    Curve c{Kind::RingArc, center, 0, radius1, radius2, 0, angle1, angle2};
    BuildOutline(c, points);
}
void ZRRingArc::RefineOutline(ZRPath64& list, int pass, int limit) const {
    Curve c{Kind::RingArc, center, 0, radius1, radius2, 0, angle1, angle2};
    Refine(c, list, pass, limit);
}

void ZRSector::GetPoints(ZRPath64& points) const {
    Curve c{Kind::Sector, center, radius, 0, 0, 0, angle1, angle2};
    BuildOutline(c, points);
}
void ZRSector::RefineOutline(ZRPath64& list, int pass, int limit) const {
    Curve c{Kind::Sector, center, radius, 0, 0, 0, angle1, angle2};
    Refine(c, list, pass, limit);
}
