/*
 * Writes the facades' miss lines to the kernel log at error level; nothing is returned, so the
 * caller still has to choose its own answer.
 */
#include "interface/FacadeMiss.h"

#include "Common/Log/KernelLog.h"

namespace Travine {

void LogEntityOperationMiss(const char* operation, uint32_t entityOperationObjectId)
{
    CKernelLog::GetInstance()->Write(LOG_ERROR, "%s pEntityOperation == nullptr! EntityOperationObjectID:%u",
                                     operation, entityOperationObjectId);
}

void LogCellViewMiss(const char* operation, uint32_t entityOperationObjectId, uint32_t cellHandle)
{
    // Operation "X::CellGroup" with document 3 and view 7 gives "X::CellGroup pCellView ==
    // nullptr! EntityOperationObjectID:3, CellHandle:7".
    CKernelLog::GetInstance()->Write(LOG_ERROR,
                                     "%s pCellView == nullptr! EntityOperationObjectID:%u, CellHandle:%u",
                                     operation, entityOperationObjectId, cellHandle);
}

void LogWriteFieldImageMiss(const char* operation)
{
    CKernelLog::GetInstance()->Write(LOG_ERROR, "%s pWriteFieldImage Is nullptr!", operation);
}

}  // namespace Travine
