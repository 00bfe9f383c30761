/*
 * Reduces a shape set to boxes: the whole set's extent, or mark candidates made by boxing each
 * shape, merging the boxes and turning them into centre and size.
 */
#include "files/ShapeSetBoxes.h"

#include "geomseg/ZRGeomSegShapes.h"

#include <algorithm>

namespace Travine {

EdfBox LayerExtentBox(ZRGeomSegShapes& shapes)
{
    ZRExtent extent;
    shapes.GetExtent(extent);
    EdfBox box;
    // The cast comes before the division, so fractions survive: 1500 becomes 1.5.
    box.minX = static_cast<double>(extent.minX) / 1000.0;
    box.minY = static_cast<double>(extent.minY) / 1000.0;
    box.maxX = static_cast<double>(extent.maxX) / 1000.0;
    box.maxY = static_cast<double>(extent.maxY) / 1000.0;
    return box;
}

std::vector<EDFIdealMark> ShapeBoxesForMarks(ZRGeomSegShapes& shapes)
{
    std::vector<EdfBox> boxes;
    for (ZRShapeInterface* shape = shapes.FirstShape(); shape && shape->GetType() != ZRShapeInvalid;
         shape = shapes.NextShape()) {
        ZRPath64 points;
        shape->GetPoints(points);
        if (points.empty())
            continue;
        // Starts from the first point, so no artificial bounds are needed: (2, 5) and (8, 1) give
        // the box 2, 1, 8, 5. Shapes without points were skipped above.
        EdfBox box{static_cast<double>(points[0].x), static_cast<double>(points[0].y),
                   static_cast<double>(points[0].x), static_cast<double>(points[0].y)};
        for (const auto& p : points) {
            box.minX = std::min(box.minX, static_cast<double>(p.x));
            box.minY = std::min(box.minY, static_cast<double>(p.y));
            box.maxX = std::max(box.maxX, static_cast<double>(p.x));
            box.maxY = std::max(box.maxY, static_cast<double>(p.y));
        }
        boxes.push_back(box);
    }
    return BoxesToCentreSize(MergeOverlappingBoxes(std::move(boxes)));
}

}  // namespace Travine
