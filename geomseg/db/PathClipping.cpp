#include "PathClipping.h"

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
