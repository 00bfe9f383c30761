// The trapezoid cut of the shapes a mixed layer holds. Its pieces are the exposure data: the same
// vertices, in the same order and with the same start, whatever way the cut is worked out. The
// digests in TrapezoidCutDigests.h were taken from the cut as it was before its clipping was
// made faster; TRAPEZOID_CUT_DIGESTS=FILE writes them anew.
#include <gtest/gtest.h>

#include <polyclipping/clipper.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "PathOutline.h"
#include "db/PathClipping.h"
#include "db/TrapezoidCut.h"

namespace {

// Picometres, as the conversion hands the shapes to the cut.
constexpr double kUm = 1e6;

struct Random {
    std::mt19937_64 bits;
    explicit Random(uint64_t seed) : bits(seed) {}
    // Not the standard distributions: their results may differ between libraries.
    int64_t Int(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(bits() % static_cast<uint64_t>(hi - lo + 1)); }
    double Real(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(bits() >> 11) / 9007199254740992.0; }
};

ZRPath64 Closed(ZRPath64 ring) {
    if (!ring.empty() && ring.front() != ring.back()) ring.push_back(ring.front());
    return ring;
}

ZRPath64 Regular(int64_t cx, int64_t cy, double r, int corners, double start) {
    ZRPath64 ring;
    for (int v = 0; v < corners; ++v) {
        const double a = start + v * 2.0 * M_PI / corners;
        ring.emplace_back(cx + std::llround(r * std::cos(a)), cy + std::llround(r * std::sin(a)));
    }
    return Closed(ring);
}

ZRPath64 Star(int64_t cx, int64_t cy, double r, double start) {
    ZRPath64 ring;
    for (int v = 0; v < 64; ++v) {
        const double q = (v % 2 == 0 ? 0.5 : 0.2) * r, a = start + v * M_PI / 32.0;
        ring.emplace_back(cx + std::llround(q * std::cos(a)), cy + std::llround(q * std::sin(a)));
    }
    return Closed(ring);
}

ZRPath64 Turned(int64_t cx, int64_t cy, double w, double h, double a) {
    ZRPath64 ring;
    const double c = std::cos(a), s = std::sin(a);
    for (const auto& p : {std::pair{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}}) {
        const double x = p.first * w, y = p.second * h;
        ring.emplace_back(cx + std::llround(x * c - y * s), cy + std::llround(x * s + y * c));
    }
    return Closed(ring);
}

ZRPaths64 FlushPath(Random& random, int64_t cx, int64_t cy, double size) {
    ZRPath64 points;
    int64_t x = cx, y = cy;
    for (int64_t n = random.Int(3, 5), v = 0; v < n; ++v) {
        points.emplace_back(x, y);
        const double a = random.Real(0, 2 * M_PI);
        x += std::llround(0.4 * size * std::cos(a));
        y += std::llround(0.4 * size * std::sin(a));
    }
    ZRPathStyle style;
    style.width = std::max<int64_t>(200000, std::llround(size / 10));
    ZRPaths64 rings;
    BuildPathOutline(points, style, rings);
    return rings;
}

// A rectangle with extra corners on its sides and a ring that touches itself at a vertex.
ZRPath64 WithStraightCorners(int64_t x0, int64_t y0, int64_t w, int64_t h) {
    return Closed({{x0, y0}, {x0 + w / 3, y0}, {x0 + w, y0}, {x0 + w, y0 + h / 2}, {x0 + w, y0 + h}, {x0 + w / 2, y0 + h},
                   {x0, y0 + h}, {x0, y0 + h / 4}});
}
ZRPath64 TouchingItself(int64_t x0, int64_t y0, int64_t s) {
    return Closed({{x0, y0}, {x0 + s, y0}, {x0 + s, y0 + s}, {x0 + s / 2, y0 + s}, {x0 + s / 2, y0 + s / 2},
                   {x0 + s / 4, y0 + s}, {x0 + s / 2, y0 + s}, {x0, y0 + s}});
}

ZRPath64 Reversed(ZRPath64 ring, size_t turn) {
    ring.pop_back();
    std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(turn % ring.size()), ring.end());
    std::reverse(ring.begin(), ring.end());
    return Closed(ring);
}

// The union of rings (non-zero), as polygons with their holes: overlapping shapes merged.
std::vector<ZRPaths64> Merged(const ZRPaths64& rings) {
    ClipperLib::Clipper clipper;
    clipper.PreserveCollinear(true);
    for (const ZRPath64& ring : rings) {
        ClipperLib::Path path;
        for (size_t k = 0; k + 1 < ring.size(); ++k) path.emplace_back(ring[k].x, ring[k].y);
        clipper.AddPath(path, ClipperLib::ptSubject, true);
    }
    ClipperLib::PolyTree tree;
    clipper.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    std::vector<ZRPaths64> out;
    std::vector<const ClipperLib::PolyNode*> outers(tree.Childs.begin(), tree.Childs.end());
    for (size_t k = 0; k < outers.size(); ++k) {
        ZRPaths64 polygon;
        auto ring = [](const ClipperLib::Path& p) {
            ZRPath64 r;
            for (const auto& q : p) r.emplace_back(q.X, q.Y);
            return Closed(r);
        };
        polygon.push_back(ring(outers[k]->Contour));
        for (const ClipperLib::PolyNode* hole : outers[k]->Childs) {
            polygon.push_back(ring(hole->Contour));
            outers.insert(outers.end(), hole->Childs.begin(), hole->Childs.end());
        }
        out.push_back(std::move(polygon));
    }
    return out;
}

ZRPath64 Box(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}}; }

// Case k: the polygons handed to the cut, as the mixed layer gives them after merging and the
// main- and sub-field ANDs.
std::vector<ZRPaths64> CaseInput(uint64_t k) {
    Random random(0x7a3c0000 + k);
    // Large coordinates every eighth case.
    const int64_t offset = k % 8 == 7 ? random.Int(-(int64_t(1) << 42), int64_t(1) << 42) : random.Int(0, 10000) * 1000000;
    const int64_t cx = offset + random.Int(0, 20) * 1000, cy = offset + random.Int(-20, 20) * 997;
    const double size = random.Real(0.5, 8) * kUm;
    ZRPaths64 shape;
    switch (k % 7) {
    case 0: shape = {Star(cx, cy, size, random.Real(0, 2 * M_PI))}; break;
    case 1: shape = {Turned(cx, cy, size, std::max(0.5 * kUm, size / 2), random.Real(0, 2 * M_PI))}; break;
    case 2: shape = FlushPath(random, cx, cy, size); break;
    case 3: shape = {Regular(cx, cy, size / 2, 128, 0)}; break;
    case 4: {  // with holes
        const int64_t s = std::llround(size);
        shape = {Box(cx - s, cy - s, cx + s, cy + s), Reversed(Regular(cx - s / 2, cy, s / 4.0, 128, 0), 0),
                 Reversed(Turned(cx + s / 2, cy + s / 2, s / 3.0, s / 5.0, random.Real(0, M_PI)), 1)};
        break;
    }
    case 5: shape = {TouchingItself(cx, cy, std::llround(size))}; break;
    default: shape = {WithStraightCorners(cx, cy, std::llround(size), std::llround(size / 2))}; break;
    }
    if (random.Int(0, 1) == 1) shape[0] = Reversed(shape[0], static_cast<size_t>(random.Int(0, 7)));
    std::vector<ZRPaths64> polygons{shape};
    const int64_t how = random.Int(0, 3);
    if (how == 1 || how == 3) {  // merged with a neighbour of another kind
        ZRPaths64 both = k % 7 == 4 ? ZRPaths64{shape[0]} : shape;
        both.push_back(Star(cx + std::llround(size / 3), cy - std::llround(size / 4), size, random.Real(0, 1)));
        both.push_back(Regular(cx - std::llround(size / 3), cy + std::llround(size / 5), size / 3, 128, 0));
        polygons = Merged(both);
    }
    if (how >= 2) {  // cut at a sub field's border
        const int64_t bx = cx + std::llround(random.Real(-0.4, 0.4) * size), by = cy + std::llround(random.Real(-0.4, 0.4) * size);
        const ZRPath64 cell = Box(bx, by, bx + 100 * std::llround(kUm), by + 100 * std::llround(kUm));
        std::vector<ZRPaths64> cut;
        for (const ZRPaths64& polygon : polygons)
            for (ZRPaths64& part : IntersectPolygons(cell, polygon)) cut.push_back(std::move(part));
        polygons = cut;
    }
    return polygons;
}

// The cut of a case as text digest: pieces, dropped pieces and a hash over every blob, type and box.
struct Outcome {
    size_t pieces = 0;
    uint64_t dropped = 0, hash = 1469598103934665603ull;
    int32_t code = 0;
    void Mix(const void* data, size_t size) {
        for (size_t k = 0; k < size; ++k) hash = (hash ^ static_cast<const unsigned char*>(data)[k]) * 1099511628211ull;
    }
    std::string Text() const {
        char line[96];
        std::snprintf(line, sizeof line, "%zu %llu %d %016llx", pieces, static_cast<unsigned long long>(dropped), code,
                      static_cast<unsigned long long>(hash));
        return line;
    }
};

Outcome CutCase(uint64_t k) {
    Outcome o;
    TakeClipFailures();
    for (const ZRPaths64& polygon : CaseInput(k)) {
        TrapezoidCut cut;
        o.code |= cut.Cut(polygon);
        o.code |= TakeClipFailures();
        for (const CutPiece& piece : cut.out) {
            const std::string_view blob = cut.Blob(piece);
            o.Mix(blob.data(), blob.size());
            o.Mix(piece.type, std::strlen(piece.type));
            o.Mix(piece.box, sizeof piece.box);
        }
        o.pieces += cut.out.size();
        o.dropped += cut.droppedPieces;
    }
    return o;
}

constexpr uint64_t kCases = 1400;

#include "TrapezoidCutDigests.h"

TEST(TrapezoidCut, MixedShapesCutAsBefore) {
    static_assert(sizeof kDigests / sizeof kDigests[0] == kCases);
    testing::internal::CaptureStdout();  // the collinear-vertex clean-up's messages
    std::vector<std::string> got;
    for (uint64_t k = 0; k < kCases; ++k) got.push_back(CutCase(k).Text());
    testing::internal::GetCapturedStdout();
    if (const char* file = std::getenv("TRAPEZOID_CUT_DIGESTS")) {
        FILE* f = std::fopen(file, "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "// Digests of the trapezoid cut of the cases of TrapezoidCutTest.cpp.\nconst char* const kDigests[] = {\n");
        for (const std::string& line : got) std::fprintf(f, "    \"%s\",\n", line.c_str());
        std::fprintf(f, "};\n");
        std::fclose(f);
    }
    size_t pieces = 0;
    for (uint64_t k = 0; k < kCases; ++k) {
        EXPECT_EQ(got[k], kDigests[k]) << "case " << k;
        pieces += std::strtoull(kDigests[k], nullptr, 10);
    }
    // The cases hold a good number of pieces, so that the digests guard something.
    EXPECT_GT(pieces, kCases * 20);
}

}  // namespace
