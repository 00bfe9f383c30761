#include "PathClipping.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>
#include <polyclipping/clipper.hpp>

#include "../ClipperPaths.h"

namespace {

using zrclipper::FromClipper;
using zrclipper::ToClipper;

ZRPaths64 FromClipper(const ClipperLib::Paths& paths) {
    ZRPaths64 out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(FromClipper(p));
    return out;
}

thread_local int clipFailures = 0;

// One clipper per thread, emptied after each use: the cutting steps clip hundreds of thousands of
// small pieces, and a new clipper for each would allocate and free its lists every time.
struct ThreadClipper {
    ClipperLib::Clipper clipper;
    ClipperLib::Path path;  // a path being handed to the clipper
    ThreadClipper() { clipper.PreserveCollinear(true); }  // as Clipper2 does by default
    void Add(const ZRPath64& p, ClipperLib::PolyType type, bool closed) {
        path.clear();
        path.reserve(p.size());
        for (const auto& q : p) path.emplace_back(q.x, q.y);
        clipper.AddPath(path, type, closed);
    }
};

// Runs one intersection of the subjects into a PolyTree; false (and counted) when the clipper
// refuses or fails.
bool IntersectChecked(const ZRPath64& clip, const std::vector<const ZRPath64*>& subjects, bool open,
                      ClipperLib::PolyTree& tree) {
    thread_local ThreadClipper own;
    ClipperLib::Clipper& clipper = own.clipper;
    clipper.Clear();
    bool done = false;
    try {
        for (const ZRPath64* subject : subjects) own.Add(*subject, ClipperLib::ptSubject, !open);
        own.Add(clip, ClipperLib::ptClip, true);
        done = clipper.Execute(ClipperLib::ctIntersection, tree, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
    } catch (const ClipperLib::clipperException&) {
        done = false;
    }
    clipper.Clear();
    return done;
}

bool Intersect(const ZRPath64& clip, const std::vector<const ZRPath64*>& subjects, bool open, ClipperLib::PolyTree& tree) {
    if (IntersectChecked(clip, subjects, open, tree)) return true;
    ++clipFailures;
    return false;
}

// The subjects whose bounds meet those of the clip path, into `meeting`. A subject lying wholly
// beside the clip adds nothing to an even-odd intersection, nor has a line any piece inside it:
// cutting a large polygon with many holes into strips would otherwise hand the clipper every
// hole at every cut, and halving a piece clip each of its parts against both halves.
// Subjects beyond the clipper's range, or all of them with such a clip, are always handed to it,
// so that its refusal is counted.
void Meeting(const ZRPath64& clip, const ZRPath64* subjects, size_t count, std::vector<const ZRPath64*>& meeting) {
    constexpr int64_t kRange = 0x3FFFFFFFFFFFFFFF;  // the clipper's largest coordinate
    meeting.clear();
    int64_t cx0, cy0, cx1, cy1;
    const bool bounded = PathBounds(clip, cx0, cy0, cx1, cy1) && cx0 >= -kRange && cy0 >= -kRange && cx1 <= kRange &&
                         cy1 <= kRange;
    for (size_t k = 0; k < count; ++k) {
        int64_t x0, y0, x1, y1;
        if (!bounded || !PathBounds(subjects[k], x0, y0, x1, y1) || x0 < -kRange || y0 < -kRange || x1 > kRange ||
            y1 > kRange || (x0 <= cx1 && cx0 <= x1 && y0 <= cy1 && cy0 <= y1))
            meeting.push_back(&subjects[k]);
    }
}

// The intersection of the subjects that meet the clip (see Meeting); an empty tree without the
// clipper when none does.
bool IntersectMeeting(const ZRPath64& clip, const ZRPath64* subjects, size_t count, bool open, ClipperLib::PolyTree& tree) {
    thread_local std::vector<const ZRPath64*> meeting;
    Meeting(clip, subjects, count, meeting);
    if (meeting.empty()) {
        tree.Clear();
        return true;
    }
    return Intersect(clip, meeting, open, tree);
}

ZRPaths64 Solve(const ZRPath64& clip, const ZRPath64* subjects, size_t count, bool open) {
    ClipperLib::PolyTree tree;
    if (!IntersectMeeting(clip, subjects, count, open, tree)) return {};
    ClipperLib::Paths paths;
    if (open) ClipperLib::OpenPathsFromPolyTree(tree, paths);
    else ClipperLib::ClosedPathsFromPolyTree(tree, paths);
    return FromClipper(paths);
}

void CollectPolygons(const ClipperLib::PolyNode& node, std::vector<ZRPaths64>& out) {
    for (const ClipperLib::PolyNode* child : node.Childs) {
        if (child->IsOpen()) continue;
        // child is an outer ring; its children are holes, whose children are outers again
        ZRPaths64 polygon;
        polygon.push_back(FromClipper(child->Contour));
        for (const ClipperLib::PolyNode* hole : child->Childs) {
            polygon.push_back(FromClipper(hole->Contour));
            CollectPolygons(*hole, out);
        }
        PathsClose(polygon);
        out.push_back(std::move(polygon));
    }
}

int64_t Cross(const ZRPoint64& a, const ZRPoint64& b, const ZRPoint64& c) {
    // (b - a) x (c - b)
    return (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
}

}  // namespace

int TakeClipFailures() {
    int n = clipFailures;
    clipFailures = 0;
    return n;
}

ZRPaths64 IntersectPath(const ZRPath64& clip, const ZRPath64& subject, bool open) {
    return Solve(clip, &subject, 1, open);
}

ZRPaths64 IntersectPaths(const ZRPath64& clip, const ZRPaths64& subjects, bool open) {
    ZRPaths64 out = Solve(clip, subjects.data(), subjects.size(), open);
    if (!open) PathsClose(out);
    return out;
}

std::vector<ZRPaths64> IntersectPolygons(const ZRPath64& clip, const ZRPaths64& subjects) {
    std::vector<ZRPaths64> out;
    ClipperLib::PolyTree tree;
    if (!IntersectMeeting(clip, subjects.data(), subjects.size(), false, tree)) return out;
    CollectPolygons(tree, out);
    return out;
}

namespace {

std::atomic<bool> bandWithoutClipper{true};

// The clipper's rounding of a coordinate worked out in doubles.
inline int64_t ClipperRound(double v) { return v < 0 ? static_cast<int64_t>(v - 0.5) : static_cast<int64_t>(v + 0.5); }

// Where the edge a-b meets the line at height y, as the clipper works it out: from the edge's end
// of larger y along its slope dx/dy, rounded; the other end itself when it lies on the line.
inline int64_t CrossingX(const ZRPoint64& a, const ZRPoint64& b, int64_t y) {
    const ZRPoint64& bot = a.y >= b.y ? a : b;
    const ZRPoint64& top = a.y >= b.y ? b : a;
    if (y == top.y) return top.x;
    const double dx = static_cast<double>(top.x - bot.x) / static_cast<double>(top.y - bot.y);
    const double along = dx * static_cast<double>(y - bot.y);
    return bot.x + ClipperRound(along);
}

inline __int128 Turn(const ZRPoint64& a, const ZRPoint64& b, const ZRPoint64& c) {
    return static_cast<__int128>(b.x - a.x) * (c.y - b.y) - static_cast<__int128>(b.y - a.y) * (c.x - b.x);
}

// Whether the ring (not closed, no repeated neighbours) goes up once and down once in y, without
// turning back on itself (a vertex straight on lies between its neighbours).
bool MonotoneInY(const ZRPath64& v) {
    const size_t n = v.size();
    if (n < 3) return false;
    int changes = 0, lastDy = 0, firstDy = 0;
    for (size_t i = 0; i < n; ++i) {
        const ZRPoint64& a = v[i];
        const ZRPoint64& b = v[(i + 1) % n];
        const ZRPoint64& c = v[(i + 2) % n];
        if (Turn(a, b, c) == 0 &&
            static_cast<__int128>(b.x - a.x) * (c.x - b.x) + static_cast<__int128>(b.y - a.y) * (c.y - b.y) <= 0)
            return false;
        const int dy = b.y > a.y ? 1 : b.y < a.y ? -1 : 0;
        if (dy != 0) {
            if (firstDy == 0) firstDy = dy;
            if (lastDy != 0 && dy != lastDy) ++changes;
            lastDy = dy;
        }
    }
    if (firstDy != lastDy) ++changes;  // from the last edge that moves in y to the first
    return changes == 2;
}

// The subject without repeated neighbours and its closing point, into v, when every vertex lies
// within the band's sides and the clipper's range and the ring is monotone in y: the first test
// of MonotoneBand, made before the heights of the sweep are gathered, so that a subject that is
// not monotone (a star's notches) costs no more than this before it goes to the clipper.
bool MonotoneWithin(const ZRPath64& ring, int64_t minX, int64_t maxX, ZRPath64& v) {
    constexpr int64_t kRange = 0x3FFFFFFFFFFFFFFF;  // the clipper's largest coordinate
    v.clear();
    if (minX < -kRange || maxX > kRange) return false;
    for (size_t k = 0; k < ring.size(); ++k) {
        const ZRPoint64& p = ring[k];
        if (p.x < minX || p.x > maxX || p.y < -kRange || p.y > kRange) return false;
        if (v.empty() || p != v.back()) v.push_back(p);
    }
    while (v.size() > 1 && v.back() == v.front()) v.pop_back();
    return MonotoneInY(v);
}

// Whether the two sides of a ring that is monotone in y stay at least two units apart at every
// height of the sweep (sorted `heights`) strictly between its lowest and its highest point. The
// clipper places each edge at its rounded position at those heights: sides closer than that may
// round onto one point (or past each other) there, and the clipper's ring then differs.
bool SidesApart(const ZRPath64& v, const std::vector<int64_t>& heights) {
    const size_t n = v.size();
    size_t top = 0, bottom = 0;
    for (size_t i = 1; i < n; ++i) {
        if (v[i].y > v[top].y) top = i;
        if (v[i].y < v[bottom].y) bottom = i;
    }
    const auto first = std::upper_bound(heights.begin(), heights.end(), v[bottom].y);
    const auto last = std::lower_bound(heights.begin(), heights.end(), v[top].y);
    if (first >= last) return true;
    const size_t m = static_cast<size_t>(last - first);
    // per height (from the highest down) the x extent of either side there
    thread_local std::vector<double> side[2][2];
    for (int c = 0; c < 2; ++c) {
        side[c][0].assign(m, HUGE_VAL);
        side[c][1].assign(m, -HUGE_VAL);
        size_t k = m;  // heights[first + k - 1] is the next one down
        for (size_t i = top; i != bottom;) {
            const size_t j = c == 0 ? (i + 1) % n : (i + n - 1) % n;
            const ZRPoint64& a = v[i];
            const ZRPoint64& b = v[j];
            if (b.y > a.y) return false;
            // the heights within [b.y, a.y]; one at a vertex is met by both its edges
            while (k > 0 && first[static_cast<std::ptrdiff_t>(k - 1)] > a.y) --k;
            for (size_t h = k; h > 0 && first[static_cast<std::ptrdiff_t>(h - 1)] >= b.y; --h) {
                const int64_t y = first[static_cast<std::ptrdiff_t>(h - 1)];
                double x0, x1;
                if (a.y == b.y) {
                    x0 = static_cast<double>(std::min(a.x, b.x));
                    x1 = static_cast<double>(std::max(a.x, b.x));
                } else {
                    x0 = x1 = static_cast<double>(a.x) + static_cast<double>(b.x - a.x) * static_cast<double>(y - a.y) /
                                                             static_cast<double>(b.y - a.y);
                }
                side[c][0][h - 1] = std::min(side[c][0][h - 1], x0);
                side[c][1][h - 1] = std::max(side[c][1][h - 1], x1);
            }
            i = j;
        }
    }
    int sign = 0;
    for (size_t h = 0; h < m; ++h) {
        const double ab = side[1][0][h] - side[0][1][h], ba = side[0][0][h] - side[1][1][h];
        const int s = ab >= 2.0 ? 1 : ba >= 2.0 ? -1 : 0;
        if (s == 0 || (sign != 0 && s != sign)) return false;
        sign = s;
    }
    return true;
}

// The clip of a ring that is monotone in y to lo <= y <= hi (one part), as the clipper gives it:
// the same vertices (crossings rounded as the clipper rounds them), counter-clockwise (positive
// area), ending at the lowest vertex, the rightmost of several, where the clipper's sweep from
// the upper line down closes the part. False when the ring is not one the clipper is known to
// give back so (the caller then asks the clipper); `heights` are those of the clipper's sweep
// (every subject's vertices and the band's lines), sorted. u: the subject as MonotoneWithin
// gives it.
bool MonotoneBand(const ZRPath64& u, int64_t minX, int64_t lo, int64_t maxX, int64_t hi, const std::vector<int64_t>& heights,
                ZRPath64& out) {
    thread_local ZRPath64 v, w;
    // An edge that ends on a side of the clip: at a height of the sweep (a vertex of any
    // subject, a band line) close to that end, its rounded position may fall on the side, and the clipper then
    // gives a point of the side there instead of the edge's end. It rounds onto the side only
    // within half a unit across, so within (half a unit) * up / across of the end's height.
    for (size_t i = 0; i < u.size(); ++i) {
        const ZRPoint64& a = u[i];
        const ZRPoint64& b = u[(i + 1) % u.size()];
        if (a.x == b.x || a.y == b.y) continue;
        for (const ZRPoint64* end : {&a, &b}) {
            if (end->x != minX && end->x != maxX) continue;
            const double reach = 0.5 * std::fabs(static_cast<double>(b.y - a.y)) / std::fabs(static_cast<double>(b.x - a.x)) + 1;
            const int64_t ylo = std::min(a.y, b.y), yhi = std::max(a.y, b.y);
            // a height of the sweep strictly inside the edge and within reach of the end
            const auto at = std::upper_bound(heights.begin(), heights.end(),
                                             std::max<double>(static_cast<double>(ylo), static_cast<double>(end->y) - reach),
                                             [](double y, int64_t h) { return y < static_cast<double>(h); });
            for (auto h = at; h != heights.end() && static_cast<double>(*h) <= static_cast<double>(end->y) + reach; ++h)
                if (*h > ylo && *h < yhi) return false;
        }
    }
    if (!SidesApart(u, heights)) return false;
    // Each edge cut to the band on its own, every crossing worked out from the edge as it was
    // (as the clipper does), not from an edge cut at the other line before.
    w.clear();
    const size_t n = u.size();
    for (size_t i = 0; i < n; ++i) {
        const ZRPoint64& p = u[(i + n - 1) % n];
        const ZRPoint64& q = u[i];
        const bool pin = p.y >= lo && p.y <= hi, qin = q.y >= lo && q.y <= hi;
        if (pin && qin) {
            w.push_back(q);
            continue;
        }
        if (!pin) {  // entering (or passing) through the line on p's side
            const int64_t y = p.y < lo ? lo : hi;
            if ((p.y < lo && q.y < lo) || (p.y > hi && q.y > hi)) continue;
            w.emplace_back(CrossingX(p, q, y), y);
        }
        if (qin) w.push_back(q);
        else w.emplace_back(CrossingX(p, q, q.y < lo ? lo : hi), q.y < lo ? lo : hi);
    }
    v.clear();
    for (const ZRPoint64& p : w)
        if (v.empty() || p != v.back()) v.push_back(p);
    while (v.size() > 1 && v.back() == v.front()) v.pop_back();
    if (v.size() < 3) return false;
    if (!MonotoneInY(v)) return false;
    // A vertex straight on between neighbours along the clip's border (a band line or a side):
    // the clipper drops it where the ring's edge runs on the border.
    for (size_t i = 0; i < v.size(); ++i) {
        const ZRPoint64& a = v[(i + v.size() - 1) % v.size()];
        const ZRPoint64& b = v[i];
        const ZRPoint64& c = v[(i + 1) % v.size()];
        if ((a.y == b.y && b.y == c.y && (b.y == lo || b.y == hi)) || (a.x == b.x && b.x == c.x && (b.x == minX || b.x == maxX)))
            return false;
    }
    __int128 area = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const ZRPoint64& a = v[i];
        const ZRPoint64& b = v[(i + 1) % v.size()];
        area += static_cast<__int128>(a.x) * b.y - static_cast<__int128>(b.x) * a.y;
    }
    if (area == 0) return false;
    if (area < 0) std::reverse(v.begin(), v.end());
    size_t start = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i].y < v[start].y || (v[i].y == v[start].y && v[i].x > v[start].x)) start = i;
    start = (start + 1) % v.size();
    out.assign(v.begin() + static_cast<std::ptrdiff_t>(start), v.end());
    out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(start));
    out.push_back(out.front());
    return true;
}


// One part of a band clip worked out piece by piece.
struct BandPiece {
    bool top;       // it reaches the band's upper line
    int64_t key;    // top: where it starts on that line; else: its highest point
    ZRPath64 ring;  // closed
};

void SetKey(BandPiece& piece, int64_t hi) {
    piece.top = false;
    piece.key = INT64_MIN;
    for (const ZRPoint64& p : piece.ring) piece.key = std::max(piece.key, p.y);
    if (piece.key != hi) return;
    piece.top = true;
    piece.key = INT64_MAX;
    for (const ZRPoint64& p : piece.ring)
        if (p.y == hi) piece.key = std::min(piece.key, p.x);
}

// Where a subject lies across at each height of the sweep within the band and within its own
// bounds: the least and the largest x of its edges and vertices there.
struct BandExtent {
    size_t subject, first;  // first: index of its lowest height
    std::vector<double> x0, x1;
};
thread_local std::vector<BandExtent> extents;

const BandExtent& Extent(const ZRPath64& ring, size_t subject, int64_t y0, int64_t y1, int64_t lo, int64_t hi,
                         const std::vector<int64_t>& heights) {
    for (const BandExtent& e : extents)
        if (e.subject == subject) return e;
    const auto index = [&](int64_t y) { return static_cast<size_t>(std::lower_bound(heights.begin(), heights.end(), y) - heights.begin()); };
    BandExtent e;
    e.subject = subject;
    e.first = index(std::max(y0, lo));
    const size_t last = index(std::min(y1, hi));  // y0 <= hi and y1 >= lo: both are heights
    e.x0.assign(last + 1 - e.first, HUGE_VAL);
    e.x1.assign(last + 1 - e.first, -HUGE_VAL);
    const size_t n = ring.size() - (ring.size() > 1 && ring.back() == ring.front() ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        const ZRPoint64& a = ring[i];
        const ZRPoint64& b = ring[(i + 1) % n];
        const int64_t ya = std::min(a.y, b.y), yb = std::max(a.y, b.y);
        for (size_t h = index(std::max(ya, lo)); h <= last && heights[h] <= yb; ++h) {
            const int64_t y = heights[h];
            double xa, xb;
            if (a.y == b.y) {
                xa = double(std::min(a.x, b.x));
                xb = double(std::max(a.x, b.x));
            } else {
                xa = xb = y == a.y ? double(a.x)
                        : y == b.y ? double(b.x)
                                   : double(a.x) + double(b.x - a.x) * double(y - a.y) / double(b.y - a.y);
            }
            e.x0[h - e.first] = std::min(e.x0[h - e.first], xa);
            e.x1[h - e.first] = std::max(e.x1[h - e.first], xb);
        }
    }
    extents.push_back(std::move(e));
    return extents.back();
}

// Whether two subjects lie side by side at every height of the sweep where both are, at least
// two units apart and the same one on the left: the clipper's rounded edges of the one then
// never meet those of the other at those heights, and between two neighbouring heights they
// stay apart too (a subject's right end between them lies left of the straight line between its
// ends at the two heights, the other's left end right of its own line).
bool ExtentsApart(const BandExtent& a, const BandExtent& b) {
    const size_t from = std::max(a.first, b.first), to = std::min(a.first + a.x0.size(), b.first + b.x0.size());
    int side = 0;
    for (size_t h = from; h < to; ++h) {
        const double ax0 = a.x0[h - a.first], ax1 = a.x1[h - a.first], bx0 = b.x0[h - b.first], bx1 = b.x1[h - b.first];
        if (ax0 > ax1 || bx0 > bx1) return false;  // no edge at a height inside the bounds
        const int s = ax1 + 2.0 <= bx0 ? 1 : bx1 + 2.0 <= ax0 ? -1 : 0;
        if (s == 0 || (side != 0 && s != side)) return false;
        side = s;
    }
    return true;
}

// The band clip of rings that are each monotone in y and lie apart from one another (their
// bounds at least two units apart across or one unit apart up, or else ExtentsApart, so that no
// edge of one meets, or rounds onto, an edge of another in the clipper's sweep): each ring then
// gives its one part as alone (MonotoneBand), and the clipper orders the parts as its sweep
// from the upper line down opens them: first those that reach the upper line, from left to
// right, then the others from the highest down. False when the subjects are not such or when two
// parts would open at one place.
bool ApartBand(const ZRPaths64& subjects, int64_t minX, int64_t lo, int64_t maxX, int64_t hi, std::vector<ZRPaths64>& out) {
    struct Box {
        int64_t x0, y0, x1, y1;
        const ZRPath64* ring;
    };
    thread_local std::vector<Box> boxes;
    thread_local std::vector<int64_t> heights;
    thread_local std::vector<BandPiece> pieces;
    thread_local std::vector<BandPiece*> order;
    thread_local std::vector<std::pair<size_t, size_t>> near;
    thread_local std::vector<ZRPath64> rings;  // the band subjects as MonotoneWithin gives them
    // Pairs of subjects whose bounds come near: beyond a few, one clip of them all costs less
    // than the comparisons.
    constexpr size_t kMostNear = 8;
    boxes.clear();
    near.clear();
    extents.clear();
    heights.assign({lo, hi});
    size_t banded = 0;  // subjects that reach into the band
    for (const ZRPath64& subject : subjects) {
        Box box{0, 0, 0, 0, &subject};
        if (!PathBounds(subject, box.x0, box.y0, box.x1, box.y1)) continue;
        // beside the clip: the clipper is not handed it (Meeting)
        if (box.x0 > maxX || box.x1 < minX || box.y0 > hi || box.y1 < lo) continue;
        for (size_t o = 0; o < boxes.size(); ++o) {
            const Box& other = boxes[o];
            if (!(other.x1 + 2 <= box.x0 || box.x1 + 2 <= other.x0 || other.y1 < box.y0 || box.y1 < other.y0)) {
                if (near.size() >= kMostNear) return false;
                near.emplace_back(o, boxes.size());
            }
        }
        if (box.y1 > lo && box.y0 < hi) {  // else it touches the band at most: no part
            if (rings.size() <= banded) rings.resize(banded + 1);
            // A ring that is not monotone in y goes to the clipper with the others: cut by the
            // clipper alone, its parts may start elsewhere than in the clip of them all.
            if (!MonotoneWithin(subject, minX, maxX, rings[banded])) return false;
            ++banded;
        }
        boxes.push_back(box);
        for (const ZRPoint64& p : subject) heights.push_back(p.y);
    }
    std::sort(heights.begin(), heights.end());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    if (pieces.size() < banded) pieces.resize(banded);
    for (size_t k = 0; k < banded; ++k) {
        if (!MonotoneBand(rings[k], minX, lo, maxX, hi, heights, pieces[k].ring)) return false;
        SetKey(pieces[k], hi);
    }
    const size_t count = banded;
    if (!near.empty()) {
        extents.reserve(boxes.size());  // no move while the references below are held
        for (auto [a, b] : near) {
            const BandExtent& ea = Extent(*boxes[a].ring, a, boxes[a].y0, boxes[a].y1, lo, hi, heights);
            const BandExtent& eb = Extent(*boxes[b].ring, b, boxes[b].y0, boxes[b].y1, lo, hi, heights);
            if (!ExtentsApart(ea, eb)) return false;
        }
    }
    order.clear();
    for (size_t k = 0; k < count; ++k) order.push_back(&pieces[k]);
    std::sort(order.begin(), order.end(), [](const BandPiece* p, const BandPiece* q) {
        if (p->top != q->top) return p->top;
        return p->top ? p->key < q->key : p->key > q->key;
    });
    for (size_t k = 1; k < order.size(); ++k)
        if (order[k]->top == order[k - 1]->top && order[k]->key == order[k - 1]->key) return false;
    out.clear();
    out.reserve(order.size());
    for (BandPiece* piece : order) out.push_back(ZRPaths64{std::move(piece->ring)});
    return true;
}

}  // namespace

void SetBandClipWithoutClipper(bool allowed) { bandWithoutClipper = allowed; }

std::vector<ZRPaths64> IntersectBand(const ZRPaths64& subjects, int64_t minX, int64_t lo, int64_t maxX, int64_t hi) {
    // Beyond some dozens of subjects the checks of their distances cost more than they save.
    constexpr size_t kMostApart = 64;
    if (subjects.size() <= kMostApart && bandWithoutClipper.load(std::memory_order_relaxed)) {
        std::vector<ZRPaths64> out;
        if (ApartBand(subjects, minX, lo, maxX, hi, out)) return out;
    }
    return IntersectPolygons({{minX, lo}, {minX, hi}, {maxX, hi}, {maxX, lo}, {minX, lo}}, subjects);
}

void PathsClose(ZRPaths64& paths) {
    for (auto& p : paths)
        if (!p.empty() && p.back() != p.front()) p.push_back(p.front());
}

ZRPaths64 SplitAtRepeatedVertex(const ZRPath64& ring) {
    ZRPath64 v = ring;
    if (!v.empty() && v.back() == v.front()) v.pop_back();
    const size_t n = v.size();
    if (n >= 2) {
        for (size_t j = 0; j < n; ++j)
            for (size_t k = j + 1; k < n; ++k) {
                if (v[j] != v[k]) continue;
                ZRPath64 a(v.begin() + static_cast<long>(j), v.begin() + static_cast<long>(k));
                ZRPath64 b(v.begin() + static_cast<long>(k), v.end());
                b.insert(b.end(), v.begin(), v.begin() + static_cast<long>(j));
                ZRPaths64 out = SplitAtRepeatedVertex(a);
                ZRPaths64 rest = SplitAtRepeatedVertex(b);
                out.insert(out.end(), rest.begin(), rest.end());
                return out;
            }
        v.push_back(v[0]);
    }
    return ZRPaths64{v};
}

ZRPaths64 SplitAtRepeatedVertices(const ZRPaths64& paths) {
    ZRPaths64 out;
    for (const auto& p : paths) {
        ZRPaths64 parts = SplitAtRepeatedVertex(p);
        out.insert(out.end(), parts.begin(), parts.end());
    }
    return out;
}

ZRPaths64 RemoveCollinearVertices(const ZRPaths64& paths) {
    ZRPaths64 out;
    for (const auto& path : paths) {
        if (path.size() <= 3) {
            out.push_back(path);
            continue;
        }
        ZRPath64 q = path;
        if (q.back() == q.front()) q.pop_back();
        const size_t m = q.size();
        ZRPath64 kept;
        for (size_t i = 0; i < m; ++i) {
            const ZRPoint64& prev = q[(i + m - 1) % m];
            const ZRPoint64& next = q[(i + 1) % m];
            bool stays = std::fabs(static_cast<double>(Cross(prev, q[i], next))) > 1e-10;
            if (stays) kept.push_back(q[i]);
            else if (i == 0) std::printf("第一个点去除");
            else if (i == m - 1) std::printf("最后一个点去除");
        }
        if (!kept.empty() && kept.back() != kept.front()) kept.push_back(kept.front());
        out.push_back(std::move(kept));
    }
    return out;
}

ZRPaths64 SimplifyPieces(const ZRPaths64& paths) { return RemoveCollinearVertices(SplitAtRepeatedVertices(paths)); }

ZRPaths64 ConcatPaths(const ZRPaths64& first, const ZRPaths64& second) {
    ZRPaths64 out = first;
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

bool PathBounds(const ZRPath64& path, int64_t& minX, int64_t& minY, int64_t& maxX, int64_t& maxY) {
    if (path.empty()) return false;
    minX = maxX = path.front().x;
    minY = maxY = path.front().y;
    for (const auto& p : path) {
        minX = std::min(minX, p.x); maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y); maxY = std::max(maxY, p.y);
    }
    return true;
}

bool PathsBounds(const ZRPaths64& paths, int64_t& minX, int64_t& minY, int64_t& maxX, int64_t& maxY) {
    bool any = false;
    for (const auto& path : paths) {
        int64_t x0, y0, x1, y1;
        if (!PathBounds(path, x0, y0, x1, y1)) continue;
        if (!any) {
            minX = x0; minY = y0; maxX = x1; maxY = y1;
            any = true;
            continue;
        }
        minX = std::min(minX, x0); maxX = std::max(maxX, x1);
        minY = std::min(minY, y0); maxY = std::max(maxY, y1);
    }
    return any;
}

ZRPaths64 UnionEvenOdd(const ZRPath64& subject) {
    try {
        ClipperLib::Clipper clipper;
        clipper.PreserveCollinear(true);
        clipper.AddPath(ToClipper(subject), ClipperLib::ptSubject, true);
        ClipperLib::Paths solution;
        if (!clipper.Execute(ClipperLib::ctUnion, solution, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd)) return {};
        return FromClipper(solution);
    } catch (const ClipperLib::clipperException&) {
        return {};
    }
}
