#pragma once
// Integer point and path types of the segmentation library, shaped like Clipper2's
// Point64 / Path64 / Paths64. Coordinates are in the caller's length unit.

#include <cstdint>
#include <vector>

namespace ZRClipper {
struct Point64 {
    int64_t x = 0;
    int64_t y = 0;
    Point64() = default;
    constexpr Point64(int64_t px, int64_t py) : x(px), y(py) {}
    friend bool operator==(const Point64& a, const Point64& b) { return a.x == b.x && a.y == b.y; }
    friend bool operator!=(const Point64& a, const Point64& b) { return !(a == b); }
};
using Path64 = std::vector<Point64>;
using Paths64 = std::vector<Path64>;
}  // namespace ZRClipper

using ZRPoint64 = ZRClipper::Point64;
using ZRPath64 = ZRClipper::Path64;
using ZRPaths64 = ZRClipper::Paths64;
