#include "files/PixelPolygons.h"

#include <algorithm>
#include <numeric>

namespace Travine {

namespace {

struct Run {
    int row;
    int c0;  // first set column
    int c1;  // one past the last
};

struct Vertex {
    int x;  // column line
    int y;  // row line, growing downwards
};

// Directions, each the next one turned clockwise on screen: right, down, left, up.
constexpr int kDx[4] = {1, 0, -1, 0};
constexpr int kDy[4] = {0, 1, 0, -1};
constexpr int kUp = 3;
// The pixel ahead on the right and the one ahead on the left of a vertex walked through in a
// direction, as (column, row) offsets from the vertex.
constexpr int kAheadRightDc[4] = {0, -1, -1, 0};
constexpr int kAheadRightDr[4] = {0, 0, -1, -1};
constexpr int kAheadLeftDc[4] = {0, 0, -1, -1};
constexpr int kAheadLeftDr[4] = {-1, 0, 0, -1};

class Tracer {
public:
    Tracer(const std::vector<double>& xs, const std::vector<double>& ys, double scaling, size_t maxPoints,
           gdstk::Tag tag, std::vector<gdstk::Polygon>& out)
        : m_xs(xs), m_ys(ys), m_scaling(scaling), m_maxPoints(maxPoints), m_tag(tag), m_out(out)
    {
    }

    // Outlines grid's set pixels; grid's pixel (0, 0) is pixel (top, left) of the picture.
    void Outline(const PixelGrid& grid, int top, int left);

private:
    // Fills the half of a group's box on one side of a cut with the group's pixels and outlines it.
    void OutlineHalf(const std::vector<Run>& runs, const uint32_t* groupRuns, size_t count, int r0, int r1, int c0,
                     int c1, int top, int left);

    const std::vector<double>& m_xs;
    const std::vector<double>& m_ys;
    double m_scaling;
    size_t m_maxPoints;
    gdstk::Tag m_tag;
    std::vector<gdstk::Polygon>& m_out;
};

uint32_t Find(std::vector<uint32_t>& parent, uint32_t i)
{
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

// Starts of the groups of items by key (keys below count), items of one key kept in order.
void GroupBy(const std::vector<uint32_t>& key, uint32_t count, std::vector<size_t>& start, std::vector<uint32_t>& items)
{
    start.assign(static_cast<size_t>(count) + 1, 0);
    for (uint32_t k : key)
        ++start[k + 1];
    std::partial_sum(start.begin(), start.end(), start.begin());
    items.resize(key.size());
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (uint32_t i = 0; i < key.size(); ++i)
        items[next[key[i]]++] = i;
}

void Tracer::Outline(const PixelGrid& grid, int top, int left)
{
    // Runs of set pixels, row by row.
    std::vector<Run> runs;
    std::vector<size_t> rowStart(static_cast<size_t>(grid.rows) + 1);
    for (int r = 0; r < grid.rows; ++r) {
        rowStart[r] = runs.size();
        int c = 0;
        while (c < grid.columns) {
            if (!grid.IsSet(r, c)) {
                ++c;
                continue;
            }
            const int start = c;
            while (c < grid.columns && grid.IsSet(r, c))
                ++c;
            runs.push_back({r, start, c});
        }
    }
    rowStart[grid.rows] = runs.size();
    if (runs.empty())
        return;

    // Groups: runs of neighbouring rows that share at least one column belong together.
    std::vector<uint32_t> parent(runs.size());
    std::iota(parent.begin(), parent.end(), 0u);
    for (int r = 1; r < grid.rows; ++r) {
        size_t i = rowStart[r - 1], j = rowStart[r];
        while (i < rowStart[r] && j < rowStart[r + 1]) {
            const Run& a = runs[i];
            const Run& b = runs[j];
            if (a.c0 < b.c1 && b.c0 < a.c1) {
                const uint32_t ra = Find(parent, static_cast<uint32_t>(i)), rb = Find(parent, static_cast<uint32_t>(j));
                if (ra != rb)
                    parent[std::max(ra, rb)] = std::min(ra, rb);
            }
            if (a.c1 < b.c1)
                ++i;
            else
                ++j;
        }
    }
    // Groups numbered in the order of their first run; the root is a group's first run.
    std::vector<uint32_t> group(runs.size());
    uint32_t groupCount = 0;
    for (uint32_t i = 0; i < runs.size(); ++i) {
        const uint32_t root = Find(parent, i);
        group[i] = root == i ? groupCount++ : group[root];
    }

    // Contours: walk each outline with the set pixels on the right (on screen), starting at the
    // left end of a run not yet passed. At a corner where only two diagonal pixels are set the
    // walk keeps to the pixel it follows, so groups touching at a corner stay apart. Going up
    // along a column line passes the left end of a run; every outline does so at least once.
    // A group's first run lies on its outer contour, so a group's first contour is its outer one.
    std::vector<uint8_t> passed(runs.size(), 0);
    std::vector<Vertex> points;
    std::vector<size_t> contourStart;
    std::vector<uint32_t> contourGroup;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (passed[i])
            continue;
        contourStart.push_back(points.size());
        contourGroup.push_back(group[i]);
        const int sx = runs[i].c0, sy = runs[i].row + 1;
        int x = sx, y = sy, d = kUp;
        do {
            x += kDx[d];
            y += kDy[d];
            if (d == kUp) {
                const auto first = runs.begin() + static_cast<std::ptrdiff_t>(rowStart[y]);
                const auto last = runs.begin() + static_cast<std::ptrdiff_t>(rowStart[y + 1]);
                const auto it = std::lower_bound(first, last, x, [](const Run& run, int c) { return run.c0 < c; });
                passed[static_cast<size_t>(it - runs.begin())] = 1;
            }
            int next = d;
            if (!grid.IsSet(y + kAheadRightDr[d], x + kAheadRightDc[d]))
                next = (d + 1) & 3;
            else if (grid.IsSet(y + kAheadLeftDr[d], x + kAheadLeftDc[d]))
                next = (d + 3) & 3;
            if (next != d)
                points.push_back({x, y});
            d = next;
        } while (x != sx || y != sy || d != kUp);
    }
    contourStart.push_back(points.size());

    std::vector<size_t> groupContourStart, groupRunStart;
    std::vector<uint32_t> groupContours, groupRuns;
    GroupBy(contourGroup, groupCount, groupContourStart, groupContours);
    GroupBy(group, groupCount, groupRunStart, groupRuns);

    auto polygonOf = [&](uint32_t contour) {
        gdstk::Polygon polygon;
        polygon.tag = m_tag;
        polygon.point_array.reserve(contourStart[contour + 1] - contourStart[contour]);
        // Backwards: the walk goes round outers clockwise, with the set pixels on its right.
        for (size_t k = contourStart[contour + 1]; k-- > contourStart[contour];) {
            const gdstk::Vec2 p{m_xs[static_cast<size_t>(left + points[k].x)], m_ys[static_cast<size_t>(top + points[k].y)]};
            if (polygon.point_array.empty() || !(polygon.point_array.back() == p))
                polygon.point_array.push_back(p);
        }
        while (polygon.point_array.size() > 1 && polygon.point_array.back() == polygon.point_array.front())
            polygon.point_array.pop_back();
        return polygon;
    };

    for (uint32_t g = 0; g < groupCount; ++g) {
        const size_t firstContour = groupContourStart[g], lastContour = groupContourStart[g + 1];
        // Pixels narrower than the grid step can leave an outline without area: it is dropped.
        gdstk::Polygon outer = polygonOf(groupContours[firstContour]);
        if (outer.point_array.size() < 3 || outer.area() == 0)
            continue;
        std::vector<gdstk::Polygon> holes;
        for (size_t k = firstContour + 1; k < lastContour; ++k) {
            gdstk::Polygon hole = polygonOf(groupContours[k]);
            if (hole.point_array.size() >= 3 && hole.area() != 0)
                holes.push_back(std::move(hole));
        }
        gdstk::Polygon polygon = holes.empty() ? std::move(outer) : gdstk::link_holes(outer, holes, m_scaling);
        if (polygon.point_array.size() <= m_maxPoints) {
            m_out.push_back(std::move(polygon));
            continue;
        }
        // Too many points for one polygon: outline each half of the group's box on its own.
        const uint32_t* own = groupRuns.data() + groupRunStart[g];
        const size_t count = groupRunStart[g + 1] - groupRunStart[g];
        int r0 = runs[own[0]].row, r1 = runs[own[count - 1]].row + 1, c0 = grid.columns, c1 = 0;
        for (size_t k = 0; k < count; ++k) {
            c0 = std::min(c0, runs[own[k]].c0);
            c1 = std::max(c1, runs[own[k]].c1);
        }
        if (c1 - c0 >= r1 - r0) {
            const int mid = c0 + (c1 - c0) / 2;
            OutlineHalf(runs, own, count, r0, r1, c0, mid, top, left);
            OutlineHalf(runs, own, count, r0, r1, mid, c1, top, left);
        } else {
            const int mid = r0 + (r1 - r0) / 2;
            OutlineHalf(runs, own, count, r0, mid, c0, c1, top, left);
            OutlineHalf(runs, own, count, mid, r1, c0, c1, top, left);
        }
    }
}

void Tracer::OutlineHalf(const std::vector<Run>& runs, const uint32_t* groupRuns, size_t count, int r0, int r1,
                         int c0, int c1, int top, int left)
{
    const size_t width = static_cast<size_t>(c1 - c0);
    std::vector<uint8_t> mask(width * static_cast<size_t>(r1 - r0), 0);
    for (size_t k = 0; k < count; ++k) {
        const Run& run = runs[groupRuns[k]];
        const int from = std::max(run.c0, c0), to = std::min(run.c1, c1);
        if (run.row < r0 || run.row >= r1 || from >= to)
            continue;
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(run.row - r0) * width + (from - c0)),
                    to - from, uint8_t{1});
    }
    const PixelGrid half{mask.data(), width, 1, r1 - r0, c1 - c0, 1};
    Outline(half, top + r0, left + c0);
}

}  // namespace

std::vector<gdstk::Polygon> PixelPolygons(const PixelGrid& grid, const std::vector<double>& xs,
                                          const std::vector<double>& ys, double scaling, size_t maxPoints,
                                          gdstk::Tag tag)
{
    std::vector<gdstk::Polygon> out;
    if (grid.rows <= 0 || grid.columns <= 0 || xs.size() < static_cast<size_t>(grid.columns) + 1 ||
        ys.size() < static_cast<size_t>(grid.rows) + 1)
        return out;
    // A single pixel's outline has four points: anything smaller could never be met.
    Tracer(xs, ys, scaling, std::max<size_t>(maxPoints, 4), tag, out).Outline(grid, 0, 0);
    return out;
}

}  // namespace Travine
