#pragma once
// Boxes taken from a segmentation shape set: the layer's extent and the mark candidates.

#include "files/ConversionUtils.h"

#include <vector>

class ZRGeomSegShapes;

namespace Travine {

// The set's extent divided by 1000: thousandths of a nanometre to nanometres.
EdfBox LayerExtentBox(ZRGeomSegShapes& shapes);

// One box per group of shapes whose outline boxes touch within 10 units, as centre and size,
// in the set's units. Walks the whole set.
std::vector<EDFIdealMark> ShapeBoxesForMarks(ZRGeomSegShapes& shapes);

}  // namespace Travine
