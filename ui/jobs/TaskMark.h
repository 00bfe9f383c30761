#pragma once
// STRUCT_TASK_MARK: one overlay mark of a batch task, the element of the task's mark list. The
// ideal-mark store hands its marks out in this form; the task file stores the fields under
// "markUInNm", "markVInNm", "markWidth", "markHeight" and "markid" (the id as decimal text).

#include <cstdint>

namespace Travine {

struct STRUCT_TASK_MARK {
    double markUInNm = 0.0;  // position U, nanometres
    double markVInNm = 0.0;  // position V, nanometres
    double markWidth = 0.0;  // nanometres
    double markHeight = 0.0; // nanometres
    int32_t markid = 0;      // 0 for marks taken from the ideal marks
    bool operator==(const STRUCT_TASK_MARK&) const = default;
};

}  // namespace Travine
