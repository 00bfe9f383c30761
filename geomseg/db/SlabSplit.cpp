#include "SlabSplit.h"

#include <algorithm>

#include "ZRDBStepSql.h"

namespace {

// The coordinate along the cut axis, and across it.
int64_t Along(const ZRPoint64& p, bool alongX) { return alongX ? p.x : p.y; }
int64_t Across(const ZRPoint64& p, bool alongX) { return alongX ? p.y : p.x; }
ZRPoint64 Make(int64_t along, int64_t across, bool alongX) {
    return alongX ? ZRPoint64(along, across) : ZRPoint64(across, along);
}

// Where the edge p-q crosses the line at `line` (strictly between their coordinates), rounded to
// the nearest unit (halves upward). Worked out from the end nearer the origin, so that both
// slabs that share the line get the same point.
ZRPoint64 Crossing(ZRPoint64 p, ZRPoint64 q, int64_t line, bool alongX) {
    if (Along(p, alongX) > Along(q, alongX)) std::swap(p, q);
    const __int128 den = static_cast<__int128>(Along(q, alongX)) - Along(p, alongX);
    const __int128 num = (static_cast<__int128>(line) - Along(p, alongX)) *
                         (static_cast<__int128>(Across(q, alongX)) - Across(p, alongX));
    // floor((2 num + den) / (2 den)), den > 0
    const __int128 n2 = 2 * num + den, d2 = 2 * den;
    __int128 step = n2 / d2;
    if (n2 % d2 != 0 && n2 < 0) --step;
    return Make(line, Across(p, alongX) + static_cast<int64_t>(step), alongX);
}

// One half-plane of Sutherland-Hodgman: keeps what lies at or beyond `line` (keepAbove) or at or
// below it. The ring comes without its closing point and goes back so.
ZRPath64 ClipHalf(const ZRPath64& ring, bool alongX, int64_t line, bool keepAbove) {
    ZRPath64 out;
    const size_t n = ring.size();
    if (n == 0) return out;
    out.reserve(n + 4);
    auto inside = [&](const ZRPoint64& p) { return keepAbove ? Along(p, alongX) >= line : Along(p, alongX) <= line; };
    const ZRPoint64* prev = &ring[n - 1];
    bool prevIn = inside(*prev);
    for (size_t i = 0; i < n; ++i) {
        const ZRPoint64& cur = ring[i];
        const bool curIn = inside(cur);
        if (curIn != prevIn) {
            // One end strictly beyond the line, the other at or within it: a crossing point
            // only when neither lies on it.
            if (Along(*prev, alongX) != line && Along(cur, alongX) != line)
                out.push_back(Crossing(*prev, cur, line, alongX));
        }
        if (curIn) out.push_back(cur);
        prev = &cur;
        prevIn = curIn;
    }
    return out;
}

__int128 Area2(const ZRPath64& open) {
    __int128 a = 0;
    for (size_t i = 0, n = open.size(); i < n; ++i) {
        const ZRPoint64& p = open[i];
        const ZRPoint64& q = open[(i + 1) % n];
        a += static_cast<__int128>(p.x) * q.y - static_cast<__int128>(q.x) * p.y;
    }
    return a;
}

}  // namespace

ZRPath64 ClipRingToBand(const ZRPath64& ring, bool alongX, int64_t lo, int64_t hi) {
    ZRPath64 open(ring);
    if (open.size() > 1 && open.back() == open.front()) open.pop_back();
    open = ClipHalf(ClipHalf(open, alongX, lo, true), alongX, hi, false);
    // Repeated points where a vertex lies on the border.
    open.erase(std::unique(open.begin(), open.end()), open.end());
    while (open.size() > 1 && open.back() == open.front()) open.pop_back();
    if (open.size() < 3 || Area2(open) == 0) return {};
    open.push_back(open.front());
    return open;
}

std::vector<ZRPaths64> SplitRingsIntoSlabs(const ZRPaths64& rings, bool alongX, int64_t origin, int64_t size,
                                           int64_t first, int64_t last, int64_t margin) {
    std::vector<ZRPaths64> slabs(last >= first ? static_cast<size_t>(last - first + 1) : 0);
    for (const ZRPath64& ring : rings) {
        if (ring.empty()) continue;
        int64_t lo = Along(ring[0], alongX), hi = lo;
        for (const ZRPoint64& p : ring) {
            lo = std::min(lo, Along(p, alongX));
            hi = std::max(hi, Along(p, alongX));
        }
        // The slabs the ring reaches into: a maximum on a slab border does not open the slab
        // beyond it.
        int64_t k0 = ZRDBStepSql::FloorDiv(lo - origin, size), k1 = ZRDBStepSql::FloorDiv(hi - origin, size);
        if (hi > lo && (hi - origin) % size == 0) --k1;
        k0 = std::max(k0, first);
        k1 = std::min(k1, last);
        for (int64_t k = k0; k <= k1; ++k) {
            ZRPaths64& slab = slabs[static_cast<size_t>(k - first)];
            const int64_t a = origin + k * size - margin, b = origin + (k + 1) * size + margin;
            if (lo >= a && hi <= b) {
                slab.push_back(ring);
                if (slab.back().front() != slab.back().back()) slab.back().push_back(slab.back().front());
                continue;
            }
            ZRPath64 part = ClipRingToBand(ring, alongX, a, b);
            if (!part.empty()) slab.push_back(std::move(part));
        }
    }
    return slabs;
}
