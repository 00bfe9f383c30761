#pragma once
// The pairs of shapes whose bounding boxes meet: the candidates of the exact intersection test.
// Boxes are closed, so boxes that only share an edge or a corner meet.

#include <cstdint>
#include <utility>
#include <vector>

struct IdBox {
    int64_t id = 0;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// Every pair of boxes that meet, once, as (smaller id, larger id), sorted by the first id and then
// the second. Ids must be unique; boxes with a NaN bound meet nothing. Found by a sweep along x
// within horizontal bands about a few box heights high, so that the work grows with the number
// of boxes and of pairs rather than with the square of the boxes.
std::vector<std::pair<int64_t, int64_t>> MeetingBoxPairs(const std::vector<IdBox>& boxes);
