#include "FigureEstimate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <sqlite3.h>

#include "../GeomSegCommon.h"
#include "../ZRShapes.h"
#include "GeometryBlob.h"
#include "GeometryText.h"
#include "ZRDBLib.h"

namespace {

int64_t FloorOf(int64_t a, int64_t b) {
    int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}
int64_t CeilOf(int64_t a, int64_t b) { return -FloorOf(-a, b); }

// The cell a coordinate lies in; one exactly on a grid line is taken on the side `toward` points
// to (below zero: the cell before the line), the side of the shape's inside.
int64_t CellOf(int64_t v, int64_t origin, int64_t size, double toward) {
    const int64_t c = FloorOf(v - origin, size);
    return (v - origin == c * size && toward < 0) ? c - 1 : c;
}

// Twice the signed area of a ring (positive counter-clockwise).
double Area2(const ZRPath64& p) {
    double a = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const ZRPoint64& u = p[i];
        const ZRPoint64& v = p[(i + 1) % p.size()];
        a += static_cast<double>(u.x) * static_cast<double>(v.y) -
             static_cast<double>(v.x) * static_cast<double>(u.y);
    }
    return a;
}

// The part of the segment from (x, y) along (dx, dy) that lies within the box, as the segment's
// parameters t0 to t1 (Liang-Barsky); false when none does.
bool ClipSegment(double x, double y, double dx, double dy, double x0, double y0,
                 double x1, double y1, double& t0, double& t1) {
    t0 = 0;
    t1 = 1;
    bool meets = true;
    auto clip = [&](double p, double q) {
        if (p == 0) {
            if (q < 0) meets = false;
            return;
        }
        const double t = q / p;
        if (p < 0) t0 = std::max(t0, t);
        else t1 = std::min(t1, t);
    };
    clip(-dx, x - x0);
    clip(dx, x1 - x);
    clip(-dy, y - y0);
    clip(dy, y1 - y);
    return meets && t0 <= t1;
}

// Past this many outline events (or crossings) one shape is counted from its outline's length
// and its area instead: the sub fields it meets would take more memory than the count is worth.
constexpr size_t kExactLimit = size_t{1} << 22;

}  // namespace

bool FigureShape::Bounds(int64_t box[4]) const {
    bool any = false;
    auto add = [&](const ZRPoint64& p) {
        if (!any) {
            box[0] = box[2] = p.x;
            box[1] = box[3] = p.y;
            any = true;
            return;
        }
        box[0] = std::min(box[0], p.x);
        box[1] = std::min(box[1], p.y);
        box[2] = std::max(box[2], p.x);
        box[3] = std::max(box[3], p.y);
    };
    for (const ZRPaths64& polygon : polygons)
        if (!polygon.empty())
            for (const ZRPoint64& p : polygon.front()) add(p);
    for (const ZRPath64& line : lines)
        for (const ZRPoint64& p : line) add(p);
    for (const ZRPoint64& p : points) add(p);
    return any;
}

FigureEstimate::FigureEstimate(const ZRGeomSegConvertOptions& o)
    : m_originX(o.mainFieldOriginX),
      m_originY(o.mainFieldOriginY),
      m_subW(std::max<int64_t>(1, std::llabs(o.subFieldSizeX))),
      m_subH(std::max<int64_t>(1, std::llabs(o.subFieldSizeY))),
      m_reverse(o.isReverseTone) {
    m_fieldX0 = std::min(o.mainFieldOriginX, o.mainFieldOriginX + o.mainFieldSizeX);
    m_fieldX1 = std::max(o.mainFieldOriginX, o.mainFieldOriginX + o.mainFieldSizeX);
    m_fieldY0 = std::min(o.mainFieldOriginY, o.mainFieldOriginY + o.mainFieldSizeY);
    m_fieldY1 = std::max(o.mainFieldOriginY, o.mainFieldOriginY + o.mainFieldSizeY);
    m_cellX0 = FloorOf(m_fieldX0 - m_originX, m_subW);
    m_cellX1 = CellOf(m_fieldX1, m_originX, m_subW, -1);
    m_cellY0 = FloorOf(m_fieldY0 - m_originY, m_subH);
    m_cellY1 = CellOf(m_fieldY1, m_originY, m_subH, -1);
}

bool FigureEstimate::Meets(const FigureShape& shape) const {
    int64_t b[4];
    if (!shape.Bounds(b)) return false;
    return b[0] <= m_fieldX1 && b[2] >= m_fieldX0 && b[1] <= m_fieldY1 && b[3] >= m_fieldY0;
}

void FigureEstimate::Extend(int64_t minX, int64_t minY, int64_t maxX, int64_t maxY) {
    minX = std::max(minX, m_fieldX0);
    minY = std::max(minY, m_fieldY0);
    maxX = std::min(maxX, m_fieldX1);
    maxY = std::min(maxY, m_fieldY1);
    if (minX > maxX || minY > maxY) return;
    if (!m_hasExtent) {
        m_extent[0] = minX;
        m_extent[1] = minY;
        m_extent[2] = maxX;
        m_extent[3] = maxY;
        m_hasExtent = true;
        return;
    }
    m_extent[0] = std::min(m_extent[0], minX);
    m_extent[1] = std::min(m_extent[1], minY);
    m_extent[2] = std::max(m_extent[2], maxX);
    m_extent[3] = std::max(m_extent[3], maxY);
}

void FigureEstimate::Add(const FigureShape& shape) {
    for (const ZRPaths64& polygon : shape.polygons) {
        std::vector<Ring> rings;
        for (size_t r = 0; r < polygon.size(); ++r)
            if (polygon[r].size() >= 3) rings.push_back({&polygon[r], r > 0});
        if (!rings.empty() && !rings.front().hole) AddRings(rings, shape.circle);
    }
    for (const ZRPath64& line : shape.lines) AddLine(line);
    for (const ZRPoint64& p : shape.points)
        if (p.x >= m_fieldX0 && p.x <= m_fieldX1 && p.y >= m_fieldY0 && p.y <= m_fieldY1) {
            Extend(p.x, p.y, p.x, p.y);
            if (!m_reverse) m_figures += 1;  // reverse tone writes only what the areas leave
        }
}

void FigureEstimate::Add(const ZRShapeInterface& shape) {
    FigureShape s;
    switch (shape.GetType()) {
    case ZRShapePoint: {
        ZRPath64 p;
        shape.GetPoints(p);
        if (!p.empty()) s.points.push_back(p.front());
        break;
    }
    case ZRShapePolygonLine: {
        ZRPath64 p;
        shape.GetPoints(p);
        s.lines.push_back(std::move(p));
        break;
    }
    case ZRShapeInvalid: return;
    default: {
        std::vector<ShapeContour> contours;
        shape.GetContours(contours);
        // Each outer ring with the holes that follow it.
        for (ShapeContour& c : contours) {
            if (!c.isHole || s.polygons.empty()) s.polygons.emplace_back();
            s.polygons.back().push_back(std::move(c.points));
        }
        s.circle = shape.GetType() == ZRShapeCircle || shape.GetType() == ZRShapeRing;
        break;
    }
    }
    Add(s);
}

void FigureEstimate::AddLine(const ZRPath64& line) {
    // A segment gives one figure per sub field it crosses inside the main field.
    for (size_t k = 0; k + 1 < line.size(); ++k) {
        double x0 = line[k].x, y0 = line[k].y, x1 = line[k + 1].x, y1 = line[k + 1].y;
        const double dx = x1 - x0, dy = y1 - y0;
        double t0, t1;
        if (!ClipSegment(x0, y0, dx, dy, m_fieldX0, m_fieldY0, m_fieldX1, m_fieldY1, t0, t1)) continue;
        const double ax = x0 + t0 * dx, ay = y0 + t0 * dy, bx = x0 + t1 * dx, by = y0 + t1 * dy;
        Extend(static_cast<int64_t>(std::floor(std::min(ax, bx))), static_cast<int64_t>(std::floor(std::min(ay, by))),
               static_cast<int64_t>(std::ceil(std::max(ax, bx))), static_cast<int64_t>(std::ceil(std::max(ay, by))));
        if (m_reverse) continue;
        auto lines = [](double a, double b, int64_t origin, int64_t size) {
            const double lo = std::floor((std::min(a, b) - origin) / size), hi = std::ceil((std::max(a, b) - origin) / size);
            return std::max<double>(0, hi - lo - 1);
        };
        m_figures += 1 + static_cast<double>(lines(ax, bx, m_originX, m_subW) + lines(ay, by, m_originY, m_subH));
    }
}

void FigureEstimate::AddRings(const std::vector<Ring>& rings, bool circle) {
    int64_t minX = rings.front().points->front().x, maxX = minX, minY = rings.front().points->front().y, maxY = minY;
    for (const ZRPoint64& p : *rings.front().points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    if (maxX <= m_fieldX0 || minX >= m_fieldX1 || maxY <= m_fieldY0 || minY >= m_fieldY1 || minX == maxX || minY == maxY)
        return;  // nothing of it inside: the clip to the main field leaves no area
    Extend(minX, minY, maxX, maxY);
    if (circle) {
        // Inside one sub field: kept as one circle record, with or without reverse tone.
        const int64_t c = FloorOf(minX - m_originX, m_subW), r = FloorOf(minY - m_originY, m_subH);
        if (maxX <= m_originX + (c + 1) * m_subW && maxY <= m_originY + (r + 1) * m_subH && c >= m_cellX0 &&
            c <= m_cellX1 && r >= m_cellY0 && r <= m_cellY1 && minX >= m_fieldX0 && maxX <= m_fieldX1 &&
            minY >= m_fieldY0 && maxY <= m_fieldY1) {
            m_figures += 1;
            if (!m_reverse) return;
            circle = false;  // and the reverse tone leaves its place out
        }
    }
    // The sub fields of the shape's box inside the main field.
    const int64_t i0 = std::max(m_cellX0, FloorOf(minX - m_originX, m_subW));
    const int64_t i1 = std::min(m_cellX1, CellOf(maxX, m_originX, m_subW, -1));
    const int64_t j0 = std::max(m_cellY0, FloorOf(minY - m_originY, m_subH));
    const int64_t j1 = std::min(m_cellY1, CellOf(maxY, m_originY, m_subH, -1));
    if (i0 > i1 || j0 > j1) return;
    const uint64_t nx = static_cast<uint64_t>(i1 - i0 + 1);
    // The box's sub fields' outer lines.
    const int64_t bx0 = m_originX + i0 * m_subW, bx1 = m_originX + (i1 + 1) * m_subW;
    const int64_t by0 = m_originY + j0 * m_subH, by1 = m_originY + (j1 + 1) * m_subH;
    // The work an exact count takes: a shape far larger than its sub fields is counted from the
    // length of its outline and its area.
    double work = 0, area2 = 0, outlineCells = 0;
    for (const Ring& ring : rings) {
        const ZRPath64& p = *ring.points;
        area2 += std::fabs(Area2(p)) * (ring.hole ? -1 : 1);
        for (size_t k = 0; k < p.size(); ++k) {
            const ZRPoint64& a = p[k];
            const ZRPoint64& b = p[(k + 1) % p.size()];
            const double across = std::fabs(static_cast<double>(b.x) - a.x) / m_subW,
                              up = std::fabs(static_cast<double>(b.y) - a.y) / m_subH;
            work += 1 + 2 * across + 3 * up;
            outlineCells += 1 + across + up;
        }
    }
    const double cellArea = static_cast<double>(m_subW) * static_cast<double>(m_subH);
    if (work > static_cast<double>(kExactLimit)) {
        const double boxCells = static_cast<double>(nx) * static_cast<double>(j1 - j0 + 1);
        const double inside = std::min(boxCells, static_cast<double>(std::max<double>(0, area2 / 2)) / cellArea);
        const double outline = static_cast<double>(outlineCells);
        if (!m_reverse) {
            m_figures += inside + outline;
        } else {
            // Its outline's sub fields taken as sub fields of their own, one and a half figures each.
            m_covered += std::max(0.0, inside - outline / 2);
            m_reverseExtra += outline * 1.5;
        }
        return;
    }

    // Outline events: per sub field the heights the shape's piece there has corners at (its
    // corners, and where its sides cross the sub field's sides, a crossing of its bottom or top
    // giving that line), and whether the outline passes through the sub field's inside there
    // (a side along a grid line only bounds the sub fields beside it).
    std::vector<Event>& events = m_events;
    // Where the sides cross the middle line of each row of sub fields (for the sub fields inside)
    // and the grid lines between the rows (for the pieces that reach a sub field's bottom or top).
    std::vector<std::pair<int64_t, double>>& middles = m_middles;
    std::vector<std::pair<int64_t, double>>& lines = m_lines;
    events.clear();
    middles.clear();
    lines.clear();
    auto event = [&](int64_t i, int64_t j, int64_t y, bool passes) {
        if (i < i0 || i > i1 || j < j0 || j > j1) return;
        events.push_back({static_cast<uint64_t>(j - j0) * nx + static_cast<uint64_t>(i - i0), y, passes});
    };
    auto onLineX = [&](int64_t x) { return (x - m_originX) % m_subW == 0; };
    auto onLineY = [&](int64_t y) { return (y - m_originY) % m_subH == 0; };
    for (const Ring& ring : rings) {
        const ZRPath64& p = *ring.points;
        size_t n = p.size();
        if (n > 1 && p.front() == p.back()) --n;
        if (n < 3) continue;
        // The inside lies left of each side of a counter-clockwise outer ring or a clockwise hole.
        const double side = ((Area2(p) > 0) != ring.hole) ? 1.0 : -1.0;
        auto normal = [&](size_t k, double& nxv, double& nyv) {
            const ZRPoint64& a = p[k];
            const ZRPoint64& b = p[(k + 1) % n];
            const double dx = static_cast<double>(b.x - a.x), dy = static_cast<double>(b.y - a.y);
            nxv = -dy * side;
            nyv = dx * side;
        };
        // A side that lies on a grid line.
        auto alongGrid = [&](size_t k) {
            const ZRPoint64& a = p[k];
            const ZRPoint64& b = p[(k + 1) % n];
            return (a.x == b.x && onLineX(a.x)) || (a.y == b.y && onLineY(a.y));
        };
        for (size_t k = 0; k < n; ++k) {
            const ZRPoint64& a = p[k];
            const ZRPoint64& b = p[(k + 1) % n];
            double nx0, ny0, nx1, ny1;
            normal(k, nx1, ny1);
            normal((k + n - 1) % n, nx0, ny0);
            // The corner, on the inside's side of the grid lines it stands on.
            event(CellOf(a.x, m_originX, m_subW, nx0 + nx1), CellOf(a.y, m_originY, m_subH, ny0 + ny1), a.y,
                  !(alongGrid(k) && alongGrid((k + n - 1) % n)));
            const double ax = static_cast<double>(a.x), ay = static_cast<double>(a.y);
            const double dx = static_cast<double>(b.x) - ax, dy = static_cast<double>(b.y) - ay;
            const int64_t xlo = std::min(a.x, b.x), xhi = std::max(a.x, b.x);
            const int64_t ylo = std::min(a.y, b.y), yhi = std::max(a.y, b.y);
            // Within the box's sub fields at all: else only its crossings of the rows count.
            const bool meets = xhi >= bx0 && xlo <= bx1 && yhi >= by0 && ylo <= by1;
            if (meets && dx != 0) {
                // Vertical grid lines strictly between the side's ends.
                const int64_t k0 = std::max(i0, FloorOf(xlo - m_originX, m_subW) + 1);
                const int64_t k1 = std::min(i1 + 1, CeilOf(xhi - m_originX, m_subW) - 1);
                for (int64_t line = k0; line <= k1; ++line) {
                    const int64_t x = m_originX + line * m_subW;
                    const int64_t y = std::llround(ay + (static_cast<double>(x) - ax) * dy / dx);
                    if (y < by0 || y > by1) continue;
                    if (!onLineY(y)) {
                        const int64_t j = FloorOf(y - m_originY, m_subH);
                        event(line - 1, j, y, true);
                        event(line, j, y, true);
                    } else if (dy == 0) {
                        // Along a grid line: the sub field on the inside reaches it.
                        event(line - 1, CellOf(y, m_originY, m_subH, ny1), y, false);
                        event(line, CellOf(y, m_originY, m_subH, ny1), y, false);
                    } else {
                        // Through a corner of the grid: into the two sub fields on its way.
                        const int64_t m = FloorOf(y - m_originY, m_subH);
                        const bool rising = (dx > 0) == (dy > 0);
                        event(line - 1, rising ? m - 1 : m, y, true);
                        event(line, rising ? m : m - 1, y, true);
                    }
                }
            }
            if (meets && dy != 0) {
                // Horizontal grid lines strictly between the side's ends.
                const int64_t k0 = std::max(j0, FloorOf(ylo - m_originY, m_subH) + 1);
                const int64_t k1 = std::min(j1 + 1, CeilOf(yhi - m_originY, m_subH) - 1);
                for (int64_t line = k0; line <= k1; ++line) {
                    const int64_t y = m_originY + line * m_subH;
                    const int64_t x = std::llround(ax + (static_cast<double>(y) - ay) * dx / dy);
                    if (x < bx0 || x > bx1) continue;
                    if (!onLineX(x)) {
                        const int64_t i = FloorOf(x - m_originX, m_subW);
                        event(i, line - 1, y, true);
                        event(i, line, y, true);
                    } else if (dx == 0) {
                        event(CellOf(x, m_originX, m_subW, nx1), line - 1, y, false);
                        event(CellOf(x, m_originX, m_subW, nx1), line, y, false);
                    }
                    // (a corner of the grid crossed aslant was counted with the vertical lines)
                }
            }
            if (dy != 0) {
                // The rows whose middle line, and the grid lines, the side crosses (half open:
                // the lower end counts), compared at twice the scale so that a middle is whole.
                const int64_t r0 = std::max(j0, FloorOf(ylo - m_originY, m_subH) - 1);
                const int64_t r1 = std::min(j1 + 1, FloorOf(yhi - m_originY, m_subH) + 1);
                for (int64_t r = r0; r <= r1; ++r) {
                    const __int128 mid2 = __int128{2} * m_originY + __int128{2 * r + 1} * m_subH;
                    if (r <= j1 && __int128{2} * ylo <= mid2 && mid2 < __int128{2} * yhi)
                        middles.emplace_back(r, ax + (static_cast<double>(mid2) / 2 - ay) * dx / dy);
                    const int64_t y = m_originY + r * m_subH;
                    if (ylo <= y && y < yhi) lines.emplace_back(r, ax + (static_cast<double>(y) - ay) * dx / dy);
                }
            }
        }
    }
    std::sort(middles.begin(), middles.end());
    std::sort(lines.begin(), lines.end());
    // Sub fields whose middle lies inside the shape, row by row (even-odd over all rings; a
    // middle on a side counts on the side's right, as insideAt tells it).
    double inside = 0;
    for (size_t a = 0; a < middles.size();) {
        size_t b = a;
        while (b < middles.size() && middles[b].first == middles[a].first) ++b;
        for (size_t k = a; k + 1 < b; k += 2) {
            const double lo = std::ceil((middles[k].second - static_cast<double>(m_originX)) / static_cast<double>(m_subW) - 0.5);
            const double hi = std::ceil((middles[k + 1].second - static_cast<double>(m_originX)) / static_cast<double>(m_subW) - 0.5) - 1;
            const double from = std::max<double>(lo, static_cast<double>(i0)), to = std::min<double>(hi, static_cast<double>(i1));
            if (to >= from) inside += static_cast<double>(to - from + 1);
        }
        a = b;
    }
    // Whether a point of a row's middle line (or of a grid line), a little right of x, is inside.
    auto insideAt = [](const std::vector<std::pair<int64_t, double>>& list, int64_t row, double x) {
        const auto from = std::lower_bound(list.begin(), list.end(), std::make_pair(row, -HUGE_VAL));
        const auto at = std::upper_bound(from, list.end(), std::make_pair(row, x));
        return ((at - from) & 1) != 0;
    };
    // Whether the shape holds some of a grid line between two grid points.
    auto holdsSpan = [&](int64_t row, double x0, double x1) {
        if (insideAt(lines, row, x0)) return true;
        const auto at = std::upper_bound(lines.begin(), lines.end(), std::make_pair(row, x0));
        return at != lines.end() && at->first == row && at->second < x1;
    };
    std::sort(events.begin(), events.end(), [](const Event& u, const Event& v) {
        return u.cell != v.cell ? u.cell < v.cell : u.y < v.y;
    });
    const uint64_t fieldColumns = static_cast<uint64_t>(m_cellX1 - m_cellX0 + 1);
    double own = 0;
    for (size_t a = 0; a < events.size();) {
        size_t b = a, heights = 0;
        bool passes = false;
        for (; b < events.size() && events[b].cell == events[a].cell; ++b) {
            if (b == a || events[b].y != events[b - 1].y) ++heights;
            passes = passes || events[b].passes;
        }
        const int64_t i = i0 + static_cast<int64_t>(events[a].cell % nx), j = j0 + static_cast<int64_t>(events[a].cell / nx);
        const int64_t bottom = m_originY + j * m_subH, top = bottom + m_subH;
        const int64_t lowest = events[a].y, highest = events[b - 1].y;
        a = b;
        if (!passes) continue;  // whole or empty: told by its middle
        // The piece's bottom and top are the sub field's where it reaches them.
        const double x0 = static_cast<double>(m_originX) + static_cast<double>(i) * m_subW, x1 = x0 + m_subW;
        if (lowest != bottom && holdsSpan(j, x0, x1)) ++heights;
        if (highest != top && holdsSpan(j + 1, x0, x1)) ++heights;
        // A strip between each two heights of the piece, at least one.
        const double figures = std::max<double>(1, static_cast<double>(heights) - 1);
        const double mx = x0 + m_subW / 2.0;
        if (insideAt(middles, j, mx)) inside -= 1;
        own += figures;
        if (m_reverse)
            m_outlineCells.emplace_back(static_cast<uint64_t>(j - m_cellY0) * fieldColumns + static_cast<uint64_t>(i - m_cellX0),
                                        figures == 1 ? 1.0 : 1.5 * figures + 1);
    }
    inside = std::max(0.0, inside);
    if (!m_reverse) m_figures += own + inside;
    else m_covered += inside;
}

double FigureEstimate::Figures() const {
    if (!m_reverse) return m_figures;
    double total = m_figures;  // the circle records
    if (!m_hasExtent) return total;
    // The sub fields over the extent, as the reverse-tone step walks them.
    auto cells = [](int64_t lo, int64_t hi, int64_t origin, int64_t size) {
        int64_t c0 = FloorOf(lo - origin, size), c1 = FloorOf(hi - origin, size);
        if ((hi - origin) % size == 0 && hi > lo) --c1;
        return static_cast<double>(c1 - c0 + 1);
    };
    double reverse = cells(m_extent[0], m_extent[2], m_originX, m_subW) * cells(m_extent[1], m_extent[3], m_originY, m_subH);
    std::sort(m_outlineCells.begin(), m_outlineCells.end());
    double passed = 0, left = 0;
    for (size_t a = 0; a < m_outlineCells.size(); ++a) {
        if (a == 0 || m_outlineCells[a].first != m_outlineCells[a - 1].first) ++passed;
        left += m_outlineCells[a].second;
    }
    reverse = std::max(0.0, reverse - m_covered - passed) + left + m_reverseExtra;
    return total + reverse;
}

bool ForEachFigureShape(ZRDBLib& lib, const std::function<bool(const FigureShape&)>& each) {
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3* db = lib.GetDb();
    const std::string& table = lib.GetTableName();
    // A plain polygon is read from its blob; any other geometry (a point, a line, several
    // polygons) from its well-known binary or its text.
    const std::string plain = PlainPolygonBlobSql("geometry");
    const std::string sql = "SELECT type IN ('Circle', 'Ring'), geometry, CASE WHEN " + plain +
                            " THEN NULL ELSE ST_AsBinary(geometry) END, CASE WHEN " + plain +
                            " THEN NULL ELSE ST_AsText(geometry) END FROM " + QuoteIdent(table) + " ORDER BY id;";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ZRLOG(3, "ForEachFigureShape: the shapes of " + table + " cannot be read: " + sqlite3_errmsg(db));
        sqlite3_finalize(st);
        return false;
    }
    int rc;
    FigureShape shape;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        shape.polygons.clear();
        shape.lines.clear();
        shape.points.clear();
        shape.circle = sqlite3_column_int(st, 0) != 0;
        auto column = [&](int c) {
            return std::string(static_cast<const char*>(sqlite3_column_blob(st, c)),
                               static_cast<size_t>(sqlite3_column_bytes(st, c)));
        };
        if (sqlite3_column_type(st, 1) != SQLITE_BLOB) continue;
        if (sqlite3_column_type(st, 2) == SQLITE_NULL) {
            ZRPaths64 rings;
            if (ReadBlobPolygon(column(1), rings) && !rings.empty()) shape.polygons.push_back(std::move(rings));
        } else if (!ReadWkbPolygons(column(2), shape.polygons)) {
            shape.polygons.clear();
            const std::string text = sqlite3_column_type(st, 3) == SQLITE_TEXT
                                         ? reinterpret_cast<const char*>(sqlite3_column_text(st, 3))
                                         : std::string();
            try {
                switch (GetWktGeometryType(text)) {
                case WktGeometryType::Point: shape.points.push_back(ParsePointWkt(text)); break;
                case WktGeometryType::MultiPoint:
                    shape.points = ParseWktPointList(text.substr(std::min(text.size(), text.find('(') + 1)));
                    break;
                case WktGeometryType::LineString: shape.lines.push_back(ParseLineStringWkt(text)); break;
                case WktGeometryType::MultiLineString: shape.lines = ParseWktSegments(text); break;
                default: shape.polygons = ParseWktPolygonsAndLines(text, shape.lines); break;
                }
            } catch (const std::exception&) {
                continue;  // the cut names a geometry it cannot read
            }
        }
        if (!each(shape)) {
            rc = SQLITE_DONE;
            break;
        }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) ZRLOG(3, "ForEachFigureShape: the shapes of " + table + " could not be read to their end: " +
                                      sqlite3_errmsg(db));
    return rc == SQLITE_DONE;
}
