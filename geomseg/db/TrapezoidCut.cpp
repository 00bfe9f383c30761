#include "TrapezoidCut.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

#include "../GeomSegCommon.h"
#include "GeometryBlob.h"
#include "GeometryText.h"
#include "PathClipping.h"
#include "ZRDBLib.h"

namespace {

double Area2(const ZRPath64& p) {
    double a = 0;
    for (size_t i = 0; i + 1 < p.size(); ++i)
        a += static_cast<double>(p[i].x) * static_cast<double>(p[i + 1].y) -
             static_cast<double>(p[i + 1].x) * static_cast<double>(p[i].y);
    return a;
}

bool IsDegenerate(const ZRPath64& p) {
    if (p.size() < 3) return true;
    // Only pieces without area are dropped; thin pieces are exposed like any other.
    for (size_t j = 2; j < p.size(); ++j) {
        __int128 l = static_cast<__int128>(p[1].x - p[0].x) * (p[j].y - p[1].y);
        __int128 r = static_cast<__int128>(p[1].y - p[0].y) * (p[j].x - p[1].x);
        if (l != r) return false;
    }
    return true;
}

bool IsTriangle(const ZRPath64& p) {
    if (!(p.size() == 3 || (p.size() == 4 && p[3] == p[0]))) return false;
    return (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x) != 0;
}

double Cross(const ZRPoint64& u, const ZRPoint64& v) {
    return static_cast<double>(u.x * v.y - u.y * v.x);
}
ZRPoint64 Sub(const ZRPoint64& a, const ZRPoint64& b) { return ZRPoint64(a.x - b.x, a.y - b.y); }

bool IsQuadrilateral(const ZRPath64& p) {
    if (!(p.size() == 4 || (p.size() == 5 && p[4] == p[0]))) return false;
    return Cross(Sub(p[2], p[0]), Sub(p[1], p[0])) * Cross(Sub(p[2], p[0]), Sub(p[3], p[0])) < 0 &&
           Cross(Sub(p[3], p[1]), Sub(p[2], p[1])) * Cross(Sub(p[3], p[1]), Sub(p[0], p[1])) < 0;
}

std::vector<int64_t> Distinct(const ZRPaths64& paths, bool ys) {
    std::vector<int64_t> v;
    size_t points = 0;
    for (const auto& p : paths) points += p.size();
    v.reserve(points);
    for (const auto& p : paths)
        for (const auto& q : p) v.push_back(ys ? q.y : q.x);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The same for one path, without copying it into a list.
std::vector<int64_t> Distinct(const ZRPath64& path, bool ys) {
    std::vector<int64_t> v;
    v.reserve(path.size());
    for (const auto& q : path) v.push_back(ys ? q.y : q.x);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}


ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}}; }

// A closed ring without the vertices that lie on the straight line through their neighbours,
// compared exactly; closed again.
ZRPath64 WithoutStraightVertices(const ZRPath64& ring) {
    ZRPath64 q(ring);
    if (q.size() > 1 && q.back() == q.front()) q.pop_back();
    for (bool removed = true; removed;) {
        removed = false;
        for (size_t i = 0; q.size() > 3 && i < q.size(); ++i) {
            const ZRPoint64& a = q[(i + q.size() - 1) % q.size()];
            const ZRPoint64& b = q[i];
            const ZRPoint64& c = q[(i + 1) % q.size()];
            if (static_cast<__int128>(b.x - a.x) * (c.y - b.y) == static_cast<__int128>(b.y - a.y) * (c.x - b.x)) {
                q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
                removed = true;
            }
        }
    }
    if (!q.empty()) q.push_back(q.front());
    return q;
}

void Close(ZRPath64& p) {
    if (!p.empty() && p.back() != p.front()) p.push_back(p.front());
}
// The cutting of one source piece into the results of a TrapezoidCut.
struct Cutter {
    TrapezoidCut& to;

    // kind: 'P' polygon, 'L' line, '.' point.
    void Add(const ZRPath64& pts, char kind) {
        std::string& blobs = to.blobs;
        const size_t at = blobs.size();
        if (kind == 'P') AppendPolygonBlob(blobs, pts);
        else blobs += kind == '.' ? PointBlob(pts.front()) : LineBlob(pts);
        CutPiece piece{at, blobs.size() - at, kind == 'P' ? "Polygon" : kind == '.' ? "Point" : "PolygonLine", {0, 0, 0, 0}};
        int64_t minX = pts.front().x, maxX = minX, minY = pts.front().y, maxY = minY;
        for (const auto& p : pts) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        piece.box[0] = static_cast<double>(minX);
        piece.box[1] = static_cast<double>(maxX);
        piece.box[2] = static_cast<double>(minY);
        piece.box[3] = static_cast<double>(maxY);
        to.out.push_back(piece);
    }

    int32_t Write(const ZRPath64& piece) {
        Add(piece, 'P');
        return 0;
    }

    void Drop(const ZRPath64& piece) {
        to.droppedPieces++;
        to.droppedArea += std::fabs(Area2(piece)) / 2.0;
    }

    // Fan of a convex piece that is neither triangle nor quadrilateral.
    int32_t WriteFan(ZRPath64 piece) {
        if (piece.size() > 1 && piece.back() == piece.front()) piece.pop_back();
        for (size_t k = 1; k + 1 < piece.size(); ++k) {
            ZRPath64 tri{piece[0], piece[k], piece[k + 1], piece[0]};
            if (IsDegenerate(tri)) continue;
            int32_t rc = Write(tri);
            if (rc != 0) return rc;
        }
        return 0;
    }

    int32_t Cells(const ZRPath64& slice) {
        std::vector<int64_t> xs = Distinct(slice, false), ys = Distinct(slice, true);
        ZRPaths64 cells;
        for (size_t a = 1; a < xs.size(); ++a)
            for (size_t b = 1; b < ys.size(); ++b)
                for (auto& p : IntersectPath(Rect(xs[a - 1], ys[b - 1], xs[a], ys[b]), slice, false)) cells.push_back(p);
        for (ZRPath64 part : SimplifyPieces(cells)) {
            Close(part);
            if (IsDegenerate(part)) {
                Drop(part);
                continue;
            }
            int32_t rc;
            if (IsTriangle(part) || IsQuadrilateral(part)) {
                rc = Write(part);
            } else {
                ZRLOG(3, "!IsTriangle(solution) && !IsQuadrilateral(solution)");
                rc = WriteFan(part);
            }
            if (rc != 0) return rc;
        }
        return 0;
    }

    int32_t Slices(const ZRPath64& piece) {
        std::vector<int64_t> xs = Distinct(piece, false);
        int64_t minY = INT64_MAX, maxY = INT64_MIN;
        for (const auto& q : piece) {
            minY = std::min(minY, q.y);
            maxY = std::max(maxY, q.y);
        }
        if (xs.size() < 2) return 0;
        // A piece of few corners is clipped whole for every slice; a larger one is halved first.
        constexpr size_t kHalvedAbove = 48;
        if (xs.size() <= kHalvedAbove) return SliceRange({piece}, xs, 0, xs.size() - 1, minY, maxY, false);
        return SliceRange({piece}, xs, 0, xs.size() - 1, minY, maxY, true);
    }

    // The slices between xs[lo] and xs[hi] of the parts of a piece. Halved: cut at a middle line
    // until one slice is left, so that a piece with many corners is not clipped whole once per
    // slice.
    int32_t SliceRange(const ZRPaths64& parts, const std::vector<int64_t>& xs, size_t lo, size_t hi, int64_t minY,
                       int64_t maxY, bool halved) {
        if (hi <= lo) return 0;
        if (!halved && hi - lo > 1) {
            for (size_t a = lo; a < hi; ++a) {
                int32_t rc = SliceRange(parts, xs, a, a + 1, minY, maxY, false);
                if (rc != 0) return rc;
            }
            return 0;
        }
        if (hi - lo == 1) {
            for (const ZRPath64& part : parts)
                for (ZRPath64 slice : IntersectPath(Rect(xs[lo], minY, xs[hi], maxY), part, false)) {
                    Close(slice);
                    if (IsDegenerate(slice)) {
                        Drop(slice);
                        continue;
                    }
                    int32_t rc = (IsTriangle(slice) || IsQuadrilateral(slice)) ? Write(slice) : Cells(slice);
                    if (rc != 0) return rc;
                }
            return 0;
        }
        const size_t mid = lo + (hi - lo) / 2;
        for (auto [a, b] : {std::pair<size_t, size_t>{lo, mid}, {mid, hi}}) {
            ZRPaths64 half;
            for (const ZRPath64& part : parts)
                for (ZRPath64& ring : IntersectPath(Rect(xs[a], minY, xs[b], maxY), part, false)) half.push_back(std::move(ring));
            if (half.empty()) continue;
            int32_t rc = SliceRange(half, xs, a, b, minY, maxY, true);
            if (rc != 0) return rc;
        }
        return 0;
    }

    int32_t Piece(ZRPath64 piece) {
        Close(piece);
        if (piece.size() < 2) return 0;
        if (IsDegenerate(piece)) {
            Drop(piece);
            return 0;
        }
        if (IsTriangle(piece) || IsQuadrilateral(piece)) return Write(piece);
        // The clipper keeps vertices on straight sides (a corner of the source on a cut line).
        ZRPath64 lean = WithoutStraightVertices(piece);
        if (IsTriangle(lean) || IsQuadrilateral(lean)) return Write(lean);
        return Slices(piece);
    }

    // A strip piece with holes is cut by vertical lines through the middle of every hole, so
    // that no hole is left in any part: a hole is never written as a filled piece nor covered by
    // its outer piece. The lines are applied by halving, each clip working on a part about its
    // own size. A part that still holds a hole (one too narrow for its middle line) is split
    // through its first hole.
    int32_t Polygon(const ZRPaths64& poly, int depth = 0) {
        if (poly.empty()) return 0;
        if (poly.size() == 1 || depth > 64) return Piece(poly[0]);
        int64_t minX, minY, maxX, maxY;
        PathBounds(poly[0], minX, minY, maxX, maxY);
        std::vector<int64_t> lines;
        for (size_t h = 1; h < poly.size(); ++h) {
            int64_t hx0, hy0, hx1, hy1;
            if (!PathBounds(poly[h], hx0, hy0, hx1, hy1)) continue;
            const int64_t cut = hx0 + (hx1 - hx0) / 2;
            if (cut > minX && cut < maxX) lines.push_back(cut);
        }
        std::sort(lines.begin(), lines.end());
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
        if (lines.empty()) return SplitAtFirstHole(poly, depth);
        lines.insert(lines.begin(), minX);
        lines.push_back(maxX);
        ZRPaths64 rings(poly.begin(), poly.end());
        return Slabs(rings, lines, 0, lines.size() - 1, minY, maxY, depth);
    }

    int32_t Slabs(const ZRPaths64& rings, const std::vector<int64_t>& lines, size_t lo, size_t hi, int64_t minY,
                  int64_t maxY, int depth) {
        if (hi <= lo) return 0;
        if (hi - lo == 1) {
            for (const ZRPaths64& part : IntersectPolygons(Rect(lines[lo], minY, lines[hi], maxY), rings)) {
                int32_t rc = part.size() == 1 ? Piece(part[0]) : SplitAtFirstHole(part, depth + 1);
                if (rc != 0) return rc;
            }
            return 0;
        }
        const size_t mid = lo + (hi - lo) / 2;
        for (auto [a, b] : {std::pair<size_t, size_t>{lo, mid}, {mid, hi}}) {
            ZRPaths64 part;
            for (ZRPaths64& poly : IntersectPolygons(Rect(lines[a], minY, lines[b], maxY), rings))
                for (ZRPath64& ring : poly) part.push_back(std::move(ring));
            if (part.empty()) continue;
            int32_t rc = Slabs(part, lines, a, b, minY, maxY, depth);
            if (rc != 0) return rc;
        }
        return 0;
    }

    int32_t SplitAtFirstHole(const ZRPaths64& poly, int depth) {
        if (poly.size() == 1 || depth > 64) return Piece(poly[0]);
        int64_t minX, minY, maxX, maxY, hx0, hy0, hx1, hy1;
        PathBounds(poly[0], minX, minY, maxX, maxY);
        PathBounds(poly[1], hx0, hy0, hx1, hy1);
        int64_t cut = hx0 + (hx1 - hx0) / 2;
        for (const auto& half : {Rect(minX, minY, cut, maxY), Rect(cut, minY, maxX, maxY)})
            for (const ZRPaths64& part : IntersectPolygons(half, poly)) {
                int32_t rc = Polygon(part, depth + 1);
                if (rc != 0) return rc;
            }
        return 0;
    }

    // A cut line at every vertex height: a strip then holds no vertex strictly between its
    // lines, so each of its pieces is a trapezoid with two sides parallel to the x axis or a
    // triangle with one such side, which the exposure records carry. Thinning the lines
    // (leaving out a height close above the one below, folding a strip lower than the cut step
    // into its neighbour) left pieces with a vertex inside their strip: quadrilaterals without
    // parallel sides and triangles without an axis side, which no record expresses, so they
    // were lost to the exposure.
    int32_t Cut(const ZRPaths64& rings) {
        int64_t minX, minY, maxX, maxY;
        if (!PathsBounds(rings, minX, minY, maxX, maxY)) return 0;
        const std::vector<int64_t> lines = Distinct(rings, true);
        return Strips(rings, lines, 0, lines.size() - 1, minX, maxX);
    }

    // The strips between lines[lo] and lines[hi]: the piece is halved at a middle line until one
    // strip is left, so that every clip works on a part of the piece about its own size instead
    // of the whole piece once per strip.
    int32_t Strips(const ZRPaths64& rings, const std::vector<int64_t>& lines, size_t lo, size_t hi, int64_t minX,
                   int64_t maxX) {
        if (hi <= lo) return 0;
        if (hi - lo == 1) {
            for (const ZRPaths64& poly : IntersectBand(rings, minX, lines[lo], maxX, lines[hi])) {
                int32_t rc = Polygon(poly);
                if (rc != 0) return rc;
            }
            return 0;
        }
        const size_t mid = lo + (hi - lo) / 2;
        for (auto [a, b] : {std::pair<size_t, size_t>{lo, mid}, {mid, hi}}) {
            std::vector<ZRPaths64> polys = IntersectBand(rings, minX, lines[a], maxX, lines[b]);
            int32_t rc;
            if (b - a == 1 && IsSettledStrip(polys, minX, lines[a], maxX, lines[b])) {
                rc = Polygon(polys[0]);
            } else {
                ZRPaths64 part;
                for (ZRPaths64& poly : polys)
                    for (ZRPath64& ring : poly) part.push_back(std::move(ring));
                if (part.empty()) continue;
                rc = Strips(part, lines, a, b, minX, maxX);
            }
            if (rc != 0) return rc;
        }
        return 0;
    }

    // Whether the clip of a part to one strip is already what clipping it again to that strip
    // gives, so that the strip need not be clipped again: a single ring without holes with at
    // most two corners on each side of the strip's rectangle. The clipper gives such a ring back
    // as it came; with more corners on a side (points it keeps on a straight edge) it may begin
    // the ring at another corner or drop one.
    static bool IsSettledStrip(const std::vector<ZRPaths64>& polys, int64_t minX, int64_t low, int64_t maxX, int64_t high) {
        if (polys.size() != 1 || polys[0].size() != 1) return false;
        const ZRPath64& ring = polys[0][0];
        if (ring.size() < 2 || ring.front() != ring.back()) return false;
        int bottom = 0, top = 0, left = 0, right = 0;
        for (size_t k = 0; k + 1 < ring.size(); ++k) {
            bottom += ring[k].y == low;
            top += ring[k].y == high;
            left += ring[k].x == minX;
            right += ring[k].x == maxX;
        }
        return bottom <= 2 && top <= 2 && left <= 2 && right <= 2;
    }

    // A POLYGON as one of SpatiaLite's geometry blobs (an empty one cuts to nothing).
    int32_t BlobPolygon(const std::string& blob) {
        ZRPaths64 rings;
        if (!ReadBlobPolygon(blob, rings)) {
            ZRLOG(3, "TrapezoidalCutting: unreadable polygon");
            return ZRErrCutInsert;
        }
        return Cut(rings);
    }

    int32_t Shape(const std::string& text) {
        try {
            switch (GetWktGeometryType(text)) {
            case WktGeometryType::Point:
                Add({ParsePointWkt(text)}, '.');
                return 0;
            case WktGeometryType::MultiPoint:
                for (const ZRPoint64& p : ParseWktPointList(text.substr(std::min(text.size(), text.find('(') + 1))))
                    Add({p}, '.');
                return 0;
            case WktGeometryType::LineString:
            case WktGeometryType::MultiLineString: {
                ZRPaths64 segs = GetWktGeometryType(text) == WktGeometryType::LineString
                                     ? SplitPathIntoSegments(ParseLineStringWkt(text))
                                     : ParseWktSegments(text);
                for (const auto& seg : segs)
                    if (!seg.empty()) Add(seg, 'L');
                return 0;
            }
            case WktGeometryType::Polygon:
                return Cut(ParsePolygonWktRings(text));
            default:
                return ZRErrCutInsert;
            }
        } catch (const std::exception& e) {
            ZRLOG(3, std::string("TrapezoidalCutting: unreadable geometry: ") + e.what());
            return ZRErrCutInsert;
        }
    }
};

}  // namespace

int32_t TrapezoidCut::Cut(const ZRPaths64& rings) { return Cutter{*this}.Cut(rings); }
int32_t TrapezoidCut::BlobPolygon(const std::string& blob) { return Cutter{*this}.BlobPolygon(blob); }
int32_t TrapezoidCut::Shape(const std::string& text) { return Cutter{*this}.Shape(text); }
