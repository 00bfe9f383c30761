/*
 * Maps the number of a conversion step to a fixed text. The argument is a plain int32_t, so a
 * number outside the enumeration is accepted and falls to the default case.
 */
#include "ZRGeomSegConvertOptions.h"

using namespace ZRConvertSteps;

const char* ConvertStepName(int32_t step) {
    switch (step) {
    case Start: return "ConvertStep::Start";
    case CreateTableInterSections: return "ConvertStep::CreateTableInterSections";
    case CreateTableIndependent: return "ConvertStep::CreateTableIndependent";
    case CreateTableMergeGroups: return "ConvertStep::CreateTableMergeGroups";
    case CreateTableMergedShapes: return "ConvertStep::CreateTableMergedShapes";
    case UpdateTableIndependent: return "ConvertStep::UpdateTableIndependent";
    case CreateTableMainFieldShapes: return "ConvertStep::CreateTableMainFieldShapes";
    case CreateTableSubFieldShapes: return "ConvertStep::CreateTableSubFieldShapes";
    case CreateFinalTable: return "ConvertStep::CreateFinalTable";
    case TrapezoidalCutting: return "ConvertStep::TrapezoidalCutting";
    case MergeSmallCircleToNewShapes: return "ConvertStep::MergeSmallCircleToNewShapes";
    case UpdateNewShapes: return "ConvertStep::UpdateNewShapes";
    case UpdateSubFiledNum: return "ConvertStep::UpdateSubFiledNum";
    case Completed: return "ConvertStep::Completed";
    // Enumerators without a case share this text with unknown numbers: 9 ends here just as 99
    // does. A newly added step needs its own case to be told apart.
    default: return "ConvertStep::Illegal";
    }
}
