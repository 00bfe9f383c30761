#pragma once
// Copies of stored cells for drawing and measuring: every entity, no undo or redo texts (a
// cell's history can be hundreds of times larger than its entities).

#include "entity/EntityDataMgr.h"

#include <memory>

namespace Travine {

// The data manager's history-free copy of the cell, owned by the caller; null (logged by the
// data manager) for handle 0 or an unknown cell, and null for no manager.
inline std::unique_ptr<STRUCT_CELL> CopyCellWithoutHistory(const CEntityDataMgr* dataMgr, uint32_t cellHandle)
{
    return dataMgr ? dataMgr->CopyCellWithoutHistory(cellHandle) : nullptr;
}

}  // namespace Travine
