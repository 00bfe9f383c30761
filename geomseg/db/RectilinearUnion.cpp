#include "RectilinearUnion.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace {

// An edge at a fixed coordinate c from lo to hi along the other axis, and how much it changes the
// number of members covering a point crossed over it towards greater c.
struct Edge {
    int64_t c, lo, hi;
    int delta;
};

// A piece of the boundary found by a sweep, in the sweep's own axes: at c from lo to hi, with the
// united area on the side of smaller c (below) or of greater c.
struct Piece {
    int64_t c, lo, hi;
    bool areaBelow;
};

// Counts over the elementary intervals between sorted coordinates (a segment tree): add over a
// range, and the runs of a range counted no more than a bound. An addition over a node's whole
// range stays at the node; its least and greatest counts include it, not those of its ancestors.
class Coverage {
public:
    explicit Coverage(size_t n) : m_n(n) {
        size_t size = 1;
        while (size < n) size *= 2;
        m_nodes.assign(2 * size + 2, Node{});
    }
    void Add(size_t from, size_t to, int delta) {  // intervals [from, to)
        if (from < to) Add(1, 0, m_n, from, to, delta);
    }
    // Calls run(a, b) for each longest run [a, b) within [from, to) counted at most bound, in
    // order; false when a count there is below bound.
    template <typename Run>
    bool AtMost(size_t from, size_t to, int bound, Run&& run) {
        size_t open = SIZE_MAX, last = 0;
        auto piece = [&](size_t a, size_t b) {
            if (open != SIZE_MAX && last == a) {
                last = b;
                return;
            }
            if (open != SIZE_MAX) run(open, last);
            open = a;
            last = b;
        };
        bool below = false;
        if (from < to) AtMost(1, 0, m_n, from, to, bound, 0, piece, below);
        if (open != SIZE_MAX) run(open, last);
        return !below;
    }

private:
    struct Node {
        int min = 0, max = 0, add = 0;
    };
    void Add(size_t node, size_t lo, size_t hi, size_t from, size_t to, int delta) {
        Node& n = m_nodes[node];
        if (from <= lo && hi <= to) {
            n.min += delta;
            n.max += delta;
            n.add += delta;
            return;
        }
        const size_t mid = lo + (hi - lo) / 2;
        if (from < mid) Add(2 * node, lo, mid, from, to, delta);
        if (mid < to) Add(2 * node + 1, mid, hi, from, to, delta);
        const Node &l = m_nodes[2 * node], &r = m_nodes[2 * node + 1];
        n.min = std::min(l.min, r.min) + n.add;
        n.max = std::max(l.max, r.max) + n.add;
    }
    // above: what the node's ancestors add.
    template <typename Run>
    void AtMost(size_t node, size_t lo, size_t hi, size_t from, size_t to, int bound, int above, Run& run, bool& below) {
        const Node& n = m_nodes[node];
        if (n.min + above > bound) return;
        if (from <= lo && hi <= to && n.max + above <= bound) {
            below = below || n.min + above < bound;
            run(lo, hi);
            return;
        }
        const size_t mid = lo + (hi - lo) / 2;
        if (from < mid) AtMost(2 * node, lo, mid, from, to, bound, above + n.add, run, below);
        if (mid < to) AtMost(2 * node + 1, mid, hi, from, to, bound, above + n.add, run, below);
    }
    size_t m_n;
    std::vector<Node> m_nodes;
};

// One sweep over increasing c: the boundary pieces on the lines of `lines`, each cut at the
// member vertices on it. vertices: (c, along) of every member vertex, sorted; along: their
// coordinates along the lines, sorted, each once. A line meets the
// edges across it only where the boundary turns (where such an edge crosses a piece of
// boundary, its member covers the same side of it on both sides of the line), so the pieces
// end there without looking for those edges. False when a point is covered less than zero
// times.
bool Sweep(std::vector<Edge> lines, const std::vector<std::pair<int64_t, int64_t>>& vertices, const std::vector<int64_t>& along,
           std::vector<Piece>& out) {
    std::sort(lines.begin(), lines.end(), [](const Edge& a, const Edge& b) { return a.c != b.c ? a.c < b.c : a.lo < b.lo; });
    // Where each edge's ends lie among the coordinates, found by one merge of the sorted ends.
    std::vector<std::pair<int64_t, size_t>> endsOf;  // (coordinate, 2 * edge + 0 for lo, 1 for hi)
    endsOf.reserve(2 * lines.size());
    for (size_t k = 0; k < lines.size(); ++k) {
        endsOf.emplace_back(lines[k].lo, 2 * k);
        endsOf.emplace_back(lines[k].hi, 2 * k + 1);
    }
    std::sort(endsOf.begin(), endsOf.end());
    std::vector<size_t> at(2 * lines.size());
    for (size_t k = 0, a = 0; k < endsOf.size(); ++k) {
        while (along[a] < endsOf[k].first) ++a;
        at[endsOf[k].second] = a;
    }
    Coverage coverage(along.empty() ? 0 : along.size() - 1);
    std::vector<std::pair<int64_t, size_t>> ends;  // a run's edge ends and where they lie
    std::vector<int> step;
    auto onLine = vertices.begin();
    for (size_t first = 0; first < lines.size();) {
        const int64_t c = lines[first].c;
        size_t end = first;
        while (end < lines.size() && lines[end].c == c) ++end;
        while (onLine != vertices.end() && onLine->first < c) ++onLine;
        // A piece of boundary from a to b on this line, cut at the vertices on it; the pieces
        // of a line come in order along it.
        auto cursor = onLine;
        auto emit = [&](int64_t a, int64_t b, bool areaBelow) {
            while (cursor != vertices.end() && cursor->first == c && cursor->second <= a) ++cursor;
            for (; cursor != vertices.end() && cursor->first == c && cursor->second < b; ++cursor) {
                out.push_back({c, a, cursor->second, areaBelow});
                a = cursor->second;
            }
            out.push_back({c, a, b, areaBelow});
        };
        // Runs of overlapping or touching edges on this line; within a run, the stretches
        // between the edges' ends, each changing the count by the same amount.
        for (size_t run = first; run < end;) {
            int64_t hi = lines[run].hi;
            size_t runEnd = run + 1;
            while (runEnd < end && lines[runEnd].lo <= hi) hi = std::max(hi, lines[runEnd++].hi);
            ends.clear();
            for (size_t k = run; k < runEnd; ++k) {
                ends.emplace_back(lines[k].lo, at[2 * k]);
                ends.emplace_back(lines[k].hi, at[2 * k + 1]);
            }
            if (runEnd - run > 1) {
                std::sort(ends.begin(), ends.end());
                ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
            }
            step.assign(ends.size(), 0);
            for (size_t k = run; k < runEnd; ++k) {
                const Edge& e = lines[k];
                auto place = [&](int64_t v) {
                    return static_cast<size_t>(
                        std::lower_bound(ends.begin(), ends.end(), std::make_pair(v, size_t{0})) - ends.begin());
                };
                step[place(e.lo)] += e.delta;
                step[place(e.hi)] -= e.delta;
            }
            int change = 0;
            for (size_t k = 0; k + 1 < ends.size(); ++k) {
                change += step[k];
                if (change == 0) continue;
                const size_t from = ends[k].second, to = ends[k + 1].second;
                // Entering (change > 0): boundary where nothing covered the point before.
                // Leaving: where nothing covers it after, the count before being -change.
                const int bound = change > 0 ? 0 : -change;
                if (!coverage.AtMost(from, to, bound, [&](size_t a, size_t b) { emit(along[a], along[b], change < 0); }))
                    return false;
            }
            run = runEnd;
        }
        for (size_t k = first; k < end; ++k) coverage.Add(at[2 * k], at[2 * k + 1], lines[k].delta);
        first = end;
    }
    return true;
}

enum Direction { East, North, West, South };

struct Segment {
    ZRPoint64 from, to;
    Direction dir;
};

struct PointHash {
    size_t operator()(const ZRPoint64& p) const {
        return std::hash<int64_t>()(p.x) ^ (std::hash<int64_t>()(p.y) * 0x9E3779B97F4A7C15ull);
    }
};

bool Before(const ZRPoint64& a, const ZRPoint64& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }

// How sharply leaving in `out` turns from arriving in `in`: 0 right, 1 straight, 2 left, 3 back.
int Turn(Direction in, Direction out) { return (static_cast<int>(out) - static_cast<int>(in) + 5) % 4; }

// Twice the signed area, in 128 bits: coordinates of a large layout in picometres overflow 64.
__int128 WideArea2(const ZRPath64& ring) {
    __int128 a = 0;
    for (size_t k = 0; k + 1 < ring.size(); ++k)
        a += static_cast<__int128>(ring[k].x) * ring[k + 1].y - static_cast<__int128>(ring[k + 1].x) * ring[k].y;
    return a;
}

}  // namespace

bool UniteRectilinear(const std::vector<ZRPaths64>& members, std::vector<ZRPaths64>& out) {
    out.clear();
    std::vector<Edge> vertical, horizontal;  // vertical: at x along y; horizontal: at y along x
    std::vector<std::pair<int64_t, int64_t>> byX, byY;  // every vertex as (x, y) and as (y, x)
    for (const ZRPaths64& polygon : members) {
        for (size_t r = 0; r < polygon.size(); ++r) {
            ZRPath64 ring = polygon[r];
            if (ring.empty()) continue;
            if (ring.front() != ring.back()) ring.push_back(ring.front());
            const __int128 area = WideArea2(ring);
            // A ring without area, as one that turns back on itself (GEOS's overlay nodes the
            // members' edges where they cross such a ring, or refuses it), is left to GEOS.
            if (area == 0) return false;
            // Counted as if the outer ring ran counter-clockwise and the holes clockwise.
            const int sign = (r == 0 ? 1 : -1) * (area < 0 ? -1 : 1);
            int first = -1, last = -1;  // directions of the ring's first and last edges
            for (size_t k = 0; k + 1 < ring.size(); ++k) {
                const ZRPoint64 a = ring[k], b = ring[k + 1];
                byX.emplace_back(a.x, a.y);
                byY.emplace_back(a.y, a.x);
                if (a == b) continue;
                if (a.x != b.x && a.y != b.y) return false;
                const int direction = a.y == b.y ? (b.x > a.x ? East : West) : (b.y > a.y ? North : South);
                if (last >= 0 && direction == (last + 2) % 4) return false;
                last = direction;
                if (first < 0) first = direction;
                if (a.x == b.x) vertical.push_back({a.x, std::min(a.y, b.y), std::max(a.y, b.y), b.y > a.y ? -sign : sign});
                else horizontal.push_back({a.y, std::min(a.x, b.x), std::max(a.x, b.x), b.x > a.x ? sign : -sign});
            }
            if (first >= 0 && first == (last + 2) % 4) return false;
        }
    }
    std::sort(byX.begin(), byX.end());
    byX.erase(std::unique(byX.begin(), byX.end()), byX.end());
    std::sort(byY.begin(), byY.end());
    byY.erase(std::unique(byY.begin(), byY.end()), byY.end());
    // The coordinates of the vertices along each axis, sorted, each once.
    auto firsts = [](const std::vector<std::pair<int64_t, int64_t>>& sorted) {
        std::vector<int64_t> v;
        for (const auto& p : sorted)
            if (v.empty() || v.back() != p.first) v.push_back(p.first);
        return v;
    };
    std::vector<Piece> up, across;
    if (!Sweep(vertical, byX, firsts(byY), up) || !Sweep(horizontal, byY, firsts(byX), across)) return false;
    // Each piece directed with the area on its right.
    std::vector<Segment> segments;
    segments.reserve(up.size() + across.size());
    for (const Piece& p : up) {
        if (p.areaBelow) segments.push_back({{p.c, p.hi}, {p.c, p.lo}, South});
        else segments.push_back({{p.c, p.lo}, {p.c, p.hi}, North});
    }
    for (const Piece& p : across) {
        if (p.areaBelow) segments.push_back({{p.lo, p.c}, {p.hi, p.c}, East});
        else segments.push_back({{p.hi, p.c}, {p.lo, p.c}, West});
    }
    std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
        return Before(a.from, b.from) || (a.from == b.from && a.dir < b.dir);
    });
    // Rings: from each segment not yet taken, on along the boundary, taking the sharpest turn
    // to the right where the boundary meets itself.
    std::vector<char> taken(segments.size(), 0);
    std::vector<ZRPath64> rings;
    for (size_t start = 0; start < segments.size(); ++start) {
        if (taken[start]) continue;
        ZRPath64 ring;
        size_t at = start;
        for (;;) {
            taken[at] = 1;
            ring.push_back(segments[at].from);
            const ZRPoint64 to = segments[at].to;
            auto first = std::lower_bound(segments.begin(), segments.end(), to,
                                          [](const Segment& s, const ZRPoint64& p) { return Before(s.from, p); });
            size_t next = segments.size();
            int best = 4;
            for (auto s = first; s != segments.end() && s->from == to; ++s) {
                const int turn = Turn(segments[at].dir, s->dir);
                if (turn < best) {
                    best = turn;
                    next = static_cast<size_t>(s - segments.begin());
                }
            }
            if (next == start) break;
            if (next == segments.size() || taken[next] || best == 3) return false;
            at = next;
        }
        // Where the ring touches itself it is split into the rings on either side of the
        // point, as GEOS gives them: a polygon and its hole, or two polygons.
        std::vector<ZRPoint64> open;
        std::unordered_map<ZRPoint64, size_t, PointHash> openAt;
        for (const ZRPoint64& p : ring) {
            const auto seen = openAt.find(p);
            if (seen == openAt.end()) {
                openAt.emplace(p, open.size());
                open.push_back(p);
                continue;
            }
            ZRPath64 part(open.begin() + static_cast<std::ptrdiff_t>(seen->second), open.end());
            part.push_back(p);
            for (size_t k = seen->second + 1; k < open.size(); ++k) openAt.erase(open[k]);
            open.resize(seen->second + 1);
            rings.push_back(std::move(part));
        }
        open.push_back(open.front());
        rings.push_back(std::move(open));
    }
    // Outer rings (clockwise) and holes; each hole goes with the ring of the boundary met first
    // below the middle of the start of its lowest side, which bounds the same polygon.
    std::vector<size_t> owner(rings.size());
    std::iota(owner.begin(), owner.end(), 0);
    auto root = [&](size_t r) {
        while (owner[r] != r) r = owner[r] = owner[owner[r]];
        return r;
    };
    struct Query {
        int64_t y, x2;  // y of the side, and twice x just right of the side's left end
        size_t ring;
    };
    struct Side {
        int64_t y, x0, x1;  // a horizontal side of a ring
        size_t ring;
    };
    std::vector<Query> queries;
    std::vector<Side> sides;
    std::vector<char> shell(rings.size(), 0);
    for (size_t r = 0; r < rings.size(); ++r) {
        const ZRPath64& ring = rings[r];
        shell[r] = WideArea2(ring) < 0;
        bool found = false;
        Query q{0, 0, r};
        for (size_t k = 0; k + 1 < ring.size(); ++k) {
            const ZRPoint64 a = ring[k], b = ring[k + 1];
            if (a.y != b.y) continue;
            sides.push_back({a.y, std::min(a.x, b.x), std::max(a.x, b.x), r});
            if (!shell[r] && (!found || a.y < q.y)) {
                q.y = a.y;
                q.x2 = 2 * std::min(a.x, b.x) + 1;
                found = true;
            }
        }
        if (!shell[r] && found) queries.push_back(q);
    }
    std::sort(sides.begin(), sides.end(), [](const Side& a, const Side& b) { return a.y < b.y; });
    std::sort(queries.begin(), queries.end(), [](const Query& a, const Query& b) { return a.y < b.y; });
    // For every x (doubled), the ring of the highest side painted so far: [from, to) -> ring.
    std::map<int64_t, std::pair<int64_t, size_t>> painted;
    auto split = [&](int64_t at) {
        auto it = painted.upper_bound(at);
        if (it == painted.begin()) return;
        --it;
        if (it->first < at && it->second.first > at) {
            painted.emplace(at, it->second);
            it->second.first = at;
        }
    };
    size_t nextSide = 0;
    for (const Query& q : queries) {
        for (; nextSide < sides.size() && sides[nextSide].y < q.y; ++nextSide) {
            const Side& s = sides[nextSide];
            const int64_t from = 2 * s.x0, to = 2 * s.x1;
            split(from);
            split(to);
            painted.erase(painted.lower_bound(from), painted.lower_bound(to));
            painted.emplace(from, std::make_pair(to, s.ring));
        }
        auto it = painted.upper_bound(q.x2);
        if (it == painted.begin()) return false;
        --it;
        if (it->second.first <= q.x2) return false;  // a hole with nothing below it
        owner[root(q.ring)] = root(it->second.second);
    }
    std::map<size_t, size_t> polygonOf;  // outer ring -> index in out
    for (size_t r = 0; r < rings.size(); ++r) {
        if (!shell[r]) continue;
        if (root(r) != r) {
            out.clear();
            return false;  // two outer rings bound one area
        }
        polygonOf[r] = out.size();
        out.push_back({rings[r]});
    }
    for (size_t r = 0; r < rings.size(); ++r) {
        if (shell[r]) continue;
        const auto p = polygonOf.find(root(r));
        if (p == polygonOf.end()) {
            out.clear();
            return false;
        }
        out[p->second].push_back(rings[r]);
    }
    return !out.empty();
}
