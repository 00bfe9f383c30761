// Filled outlines of shapes for drawing: the even-odd union of the vertex list, each ring
// marked as outer ring or hole by its orientation.

#include "ZRShapes.h"
#include "db/PathClipping.h"

int PathOrientation(const ZRPath64& v) {
    if (v.size() < 3) return 2;
    double sum = 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
        const ZRPoint64& p = v[i == 0 ? v.size() - 1 : i - 1];
        sum += (static_cast<double>(p.y) - static_cast<double>(v[i].y)) *
               (static_cast<double>(v[i].x) + static_cast<double>(p.x));
    }
    const double half = sum * 0.5;
    if (half > 0) return 0;
    if (half < 0) return 1;
    return 2;
}

void ZRShapeInterface::GetContours(std::vector<ShapeContour>& out) const {
    if (GetType() < ZRShapePoint || GetType() > ZRShapeSector) return;
    ZRPath64 points;
    GetPoints(points);
    if (points.size() < 3) return;
    for (ZRPath64& path : UnionEvenOdd(points)) {
        const int o = PathOrientation(path);
        if (o == 2) continue;
        if (path.size() >= 3 && path.back() != path.front()) path.push_back(path.front());
        out.push_back({std::move(path), o == 0});
    }
}
