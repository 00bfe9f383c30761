#pragma once
// Conversions between the library's integer paths and Clipper 1's, for the code that clips or
// offsets through polyclipping.

#include <polyclipping/clipper.hpp>

#include "PathTypes.h"

namespace zrclipper {

inline ClipperLib::Path ToClipper(const ZRPath64& path) {
    ClipperLib::Path out;
    out.reserve(path.size());
    for (const auto& p : path) out.emplace_back(p.x, p.y);
    return out;
}

// closeRing: repeat the first point at the end when the path does not end on it.
inline ZRPath64 FromClipper(const ClipperLib::Path& path, bool closeRing = false) {
    ZRPath64 out;
    out.reserve(path.size() + (closeRing ? 1 : 0));
    for (const auto& p : path) out.emplace_back(p.X, p.Y);
    if (closeRing && !out.empty() && out.front() != out.back()) out.push_back(out.front());
    return out;
}

}  // namespace zrclipper
