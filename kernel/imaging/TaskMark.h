#pragma once
// TaskMark: a mark as the user interface's task records and mask rectangles hold it (the
// overlay's task mark, copied field by field): position and size in nanometres, then the mark
// number. The write-field image facade takes it to name the mark a marker move acts on.

#include <cstdint>

namespace Travine {

struct TaskMark {
    double markUInNm = 0.0;
    double markVInNm = 0.0;
    double markWidth = 0.0;
    double markHeight = 0.0;
    int32_t markid = 0;  // the mark number; 0 for marks taken from the ideal marks
};

}  // namespace Travine
