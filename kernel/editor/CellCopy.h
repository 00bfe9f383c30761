#pragma once
// Copies of stored cells for drawing and measuring: every entity, no undo or redo texts (a
// cell's history can be hundreds of times larger than its entities).

#include "entity/EntityDataMgr.h"

#include <memory>

namespace Travine {

// A deep copy of the cell without its history, owned by the caller; null (logged by the data
// manager) for handle 0, an unknown cell or no manager.
std::unique_ptr<STRUCT_CELL> CopyCellWithoutHistory(const CEntityDataMgr* dataMgr, uint32_t cellHandle);
// The same of a cell already in hand.
std::unique_ptr<STRUCT_CELL> CopyCellWithoutHistory(const STRUCT_CELL& cell);

}  // namespace Travine
