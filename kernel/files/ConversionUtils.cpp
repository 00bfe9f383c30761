/*
 * Small helpers for conversions: text trimming, rounding into int, comparisons with a tolerance,
 * merging of boxes and tests on the shape of four-cornered polygons. They keep no state between
 * calls; TrimSpaces and SortPolygonVertices change their argument in place, the others return a
 * result. The shape tests take corners in order around the outline, because they compare
 * consecutive edges.
 */
#include "files/ConversionUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace Travine {

namespace {
constexpr double kParamTolerance = 1e-4;
// Used through Near, by the horizontal and vertical edge tests; IsRectangle compares exactly.
constexpr double kCoordTolerance = 1e-9;
constexpr double kBoxMargin = 10.0;
}  // namespace

std::string TemporaryFolderFullReason(const std::string& folder)
{
    return "磁盘空间不足（临时文件夹 " + folder + "）";
}

void TrimSpaces(std::string& text)
{
    // Only the space character counts: tabs and line breaks stay.
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(' ');
    text = text.substr(first, last - first + 1);
}

int RoundHalfUp(double value)
{
    double r = std::trunc(value + 0.5);
    // Converting a double outside int's range is undefined, hence the clamps. The negated test
    // also catches NaN, which fails every comparison and so gives INT_MIN.
    if (!(r >= static_cast<double>(INT_MIN)))
        return INT_MIN;
    if (r > static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(r);
}

bool IsGreaterBeyondTolerance(double a, double b)
{
    return a > b && std::fabs(a - b) > kParamTolerance;
}

bool IsNotLessWithinTolerance(double a, double b)
{
    return a > b || std::fabs(a - b) <= kParamTolerance;
}

bool IsNotGreaterWithinTolerance(double a, double b)
{
    return a < b || std::fabs(a - b) <= kParamTolerance;
}

std::vector<EdfBox> MergeOverlappingBoxes(std::vector<EdfBox> input)
{
    // A box that grows may reach one already passed over, so passes repeat until none merges. With
    // equal y ranges and x ranges 0-10, 30-40 and 18-22, the first pass joins the third to the
    // first (0-22); the second finds 30 within 22 + 10 and gives 0-40; the third changes nothing
    // and returns.
    for (;;) {
        std::vector<EdfBox> out;
        for (const EdfBox& b : input) {
            bool merged = false;
            for (EdfBox& o : out) {
                bool apart = o.minX > b.maxX + kBoxMargin || b.minX > o.maxX + kBoxMargin ||
                             o.minY > b.maxY + kBoxMargin || b.minY > o.maxY + kBoxMargin;
                if (!apart) {
                    o.minX = std::min(o.minX, b.minX);
                    o.minY = std::min(o.minY, b.minY);
                    o.maxX = std::max(o.maxX, b.maxX);
                    o.maxY = std::max(o.maxY, b.maxY);
                    merged = true;
                    break;
                }
            }
            if (!merged)
                out.push_back(b);
        }
        if (out.size() == input.size())
            return out;
        input = std::move(out);
    }
}

std::vector<EDFIdealMark> BoxesToCentreSize(const std::vector<EdfBox>& boxes)
{
    std::vector<EDFIdealMark> marks;
    marks.reserve(boxes.size());
    for (const EdfBox& b : boxes) {
        EDFIdealMark m;
        m.CenterX = (b.minX + b.maxX) * 0.5;
        m.CenterY = (b.minY + b.maxY) * 0.5;
        m.Width = b.maxX - b.minX;
        m.Height = b.maxY - b.minY;
        marks.push_back(m);
    }
    return marks;
}

// Of points at the same angle the nearer comes first. Coordinates are subtracted before the
// conversion to double, so small offsets between large values survive.
bool PolarAngleLess(const EdfPoint64& pivot, const EdfPoint64& a, const EdfPoint64& b)
{
    const double ax = static_cast<double>(a.x - pivot.x);
    const double ay = static_cast<double>(a.y - pivot.y);
    const double bx = static_cast<double>(b.x - pivot.x);
    const double by = static_cast<double>(b.y - pivot.y);
    const double angleA = std::atan2(ay, ax);
    const double angleB = std::atan2(by, bx);
    if (angleA != angleB)
        return angleA < angleB;
    return ax * ax + ay * ay < bx * bx + by * by;
}

// Expects a closed ring: the last point is dropped unchecked as the repeat of the first. The pivot
// is the lowest point, leftmost on a tie, so the other angles lie from 0 to below pi and never
// wrap. On false the list has already been shortened.
bool SortPolygonVertices(std::vector<EdfPoint64>& points)
{
    if (!points.empty())
        points.pop_back();
    if (points.size() < 3)
        return false;
    auto pivotIt = std::min_element(points.begin(), points.end(), [](const EdfPoint64& a, const EdfPoint64& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    const EdfPoint64 pivot = *pivotIt;
    std::rotate(points.begin(), pivotIt, pivotIt + 1);
    // The pieces of a cut have three or four corners: each point's angle and distance are worked
    // out once (as PolarAngleLess does) and the points put in order by insertion, which keeps
    // equal ones in their order as a stable sort does. stable_sort took a buffer from the heap
    // and two arc tangents per comparison, for every shape of a conversion.
    constexpr size_t kInserted = 8;
    if (points.size() - 1 > kInserted) {
        std::stable_sort(points.begin() + 1, points.end(),
                         [&](const EdfPoint64& a, const EdfPoint64& b) { return PolarAngleLess(pivot, a, b); });
        return true;
    }
    struct Key {
        double angle;
        double distance;
        EdfPoint64 point;
    };
    Key keys[kInserted];
    const size_t n = points.size() - 1;
    for (size_t k = 0; k < n; ++k) {
        const EdfPoint64& p = points[k + 1];
        const double dx = static_cast<double>(p.x - pivot.x);
        const double dy = static_cast<double>(p.y - pivot.y);
        Key key{std::atan2(dy, dx), dx * dx + dy * dy, p};
        size_t at = k;
        // The strict comparison stops at an equal key, which keeps equal points in order. For the
        // square (10,10), (0,10), (0,0), (10,0) the pivot is (0,0) and the rest end as (10,0),
        // (10,10), (0,10).
        for (; at > 0 && (key.angle != keys[at - 1].angle ? key.angle < keys[at - 1].angle
                                                          : key.distance < keys[at - 1].distance);
             --at)
            keys[at] = keys[at - 1];
        keys[at] = key;
    }
    for (size_t k = 0; k < n; ++k)
        points[k + 1] = keys[k].point;
    return true;
}

namespace {

double Dot(double ax, double ay, double bx, double by)
{
    return ax * bx + ay * by;
}

bool Near(double a, double b)
{
    return std::fabs(a - b) <= kCoordTolerance;
}

}  // namespace

// Four right angles and equal opposite sides, at any rotation: (0,0), (3,4), (-1,7), (-4,3)
// passes, with dot products 0 and squared sides 25.
bool IsRectangle(const EdfPointD& p0, const EdfPointD& p1, const EdfPointD& p2, const EdfPointD& p3)
{
    const double d10x = p1.x - p0.x, d10y = p1.y - p0.y;
    const double d21x = p2.x - p1.x, d21y = p2.y - p1.y;
    const double d32x = p3.x - p2.x, d32y = p3.y - p2.y;
    const double d03x = p0.x - p3.x, d03y = p0.y - p3.y;
    return Dot(d21x, d21y, d10x, d10y) == 0 && Dot(d32x, d32y, d21x, d21y) == 0 &&
           Dot(d03x, d03y, d32x, d32y) == 0 && Dot(d03x, d03y, d10x, d10y) == 0 &&
           Dot(d10x, d10y, d10x, d10y) == Dot(d32x, d32y, d32x, d32y) &&
           Dot(d21x, d21y, d21x, d21y) == Dot(d03x, d03y, d03x, d03y);
}

// The two edges must be opposite ones, either pair; rectangles with level sides pass too.
bool HasHorizontalPair(const EdfPointD& p0, const EdfPointD& p1, const EdfPointD& p2, const EdfPointD& p3)
{
    return (Near(p1.y, p0.y) && Near(p3.y, p2.y)) || (Near(p2.y, p1.y) && Near(p0.y, p3.y));
}

bool IsVerticalTrapezoid(const EdfPointD& p0, const EdfPointD& p1, const EdfPointD& p2, const EdfPointD& p3)
{
    // The cross product is zero when the other two edges are parallel, which rules out
    // parallelograms. (0,0), (0,10), (5,8), (5,2) gives -20 and passes; (0,0), (0,4), (5,6), (5,2)
    // gives 0.
    if (Near(p1.x, p0.x) && Near(p3.x, p2.x) && (p1.y - p0.y) != (p3.y - p2.y) &&
        (p0.y - p3.y) * (p2.x - p1.x) - (p2.y - p1.y) * (p0.x - p3.x) != 0)
        return true;
    // The same test for corners that start one place further round, where p1-p2 and p3-p0 are the
    // vertical edges.
    if (Near(p2.x, p1.x) && Near(p0.x, p3.x) && (p2.y - p1.y) != (p0.y - p3.y) &&
        (p3.y - p2.y) * (p1.x - p0.x) - (p1.y - p0.y) * (p3.x - p2.x) != 0)
        return true;
    return false;
}

}  // namespace Travine
