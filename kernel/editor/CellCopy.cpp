/*
 * Builds a detached copy of a cell without its undo and redo data. The common entity part and the
 * cell's own fields are assigned one by one and the entities are cloned, so the copy can be used
 * after the source cell has changed.
 */
#include "editor/CellCopy.h"

#include "Common/Log/KernelLog.h"

namespace Travine {

std::unique_ptr<STRUCT_CELL> CopyCellWithoutHistory(const STRUCT_CELL& cell)
{
    auto copy = std::make_unique<STRUCT_CELL>();
    // Assigns the STRUCT_ENTITY base alone; the cell's own fields follow by name, so a new field
    // is missing from copies until it is added here.
    static_cast<STRUCT_ENTITY&>(*copy) = static_cast<const STRUCT_ENTITY&>(cell);
    copy->CellName = cell.CellName;
    copy->IsGroup = cell.IsGroup;
    copy->ShowFlag = cell.ShowFlag;
    copy->CellBox = cell.CellBox;
    copy->InstanceCount = cell.InstanceCount;
    copy->EntityList.reserve(cell.EntityList.size());
    for (const auto& entity : cell.EntityList) {
        auto entityCopy = CloneEntity(entity.get());
        if (!entityCopy) {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "CopyCellWithoutHistory Unknown EntityType! EntityType:%u",
                                             entity ? static_cast<unsigned>(entity->EntityType) : 0u);
            // An entity that cannot be cloned is left out, so the copy may hold fewer entities
            // than the source.
            continue;
        }
        copy->EntityList.push_back(std::move(entityCopy));
    }
    return copy;
}

std::unique_ptr<STRUCT_CELL> CopyCellWithoutHistory(const CEntityDataMgr* dataMgr, uint32_t cellHandle)
{
    if (dataMgr == nullptr)
        return nullptr;
    // SWITCH: once CEntityDataMgr offers its own history-free cell copy, call it here instead.
    std::unique_ptr<STRUCT_CELL> copy;
    if (!dataMgr->ReadCell(cellHandle, [&](const STRUCT_CELL& cell) { copy = CopyCellWithoutHistory(cell); }))
        return nullptr;
    return copy;
}

}  // namespace Travine
