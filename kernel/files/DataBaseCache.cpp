#include "files/DataBaseCache.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"

namespace Travine {

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

}  // namespace

void CDataBaseCache::SetMasterStructInfo(uint32_t entityOperationObjectId, const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_links.emplace(entityOperationObjectId, path);
}

bool CDataBaseCache::HasMasterStruct(uint32_t entityOperationObjectId) const
{
    std::lock_guard lock(m_mutex);
    return m_links.count(entityOperationObjectId) != 0;
}

std::string CDataBaseCache::GetMasterStructName(uint32_t entityOperationObjectId) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_links.find(entityOperationObjectId);
    return it == m_links.end() ? std::string() : it->second;
}

void CDataBaseCache::RemoveMasterStruct(uint32_t entityOperationObjectId)
{
    std::lock_guard lock(m_mutex);
    m_links.erase(entityOperationObjectId);
}

std::vector<DataBaseMasterStructRecord> CDataBaseCache::GetAllMasterStructs() const
{
    std::lock_guard lock(m_mutex);
    std::vector<DataBaseMasterStructRecord> entries;
    entries.reserve(m_entries.size());
    for (const auto& [path, entry] : m_entries)
        entries.push_back(entry);
    return entries;
}

void CDataBaseCache::SetAllMasterStructs(const DataBaseMasterStructMap& entries)
{
    std::lock_guard lock(m_mutex);
    m_entries = entries;
}

bool CDataBaseCache::AddMasterStructInfo(const DataBaseMasterStructRecord& entry, DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    const auto [it, inserted] = m_entries.emplace(entry.EntityFilePath, entry);
    if (!inserted) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::AddMasterStructInfo MasterStruct Is Exist! FilePath:%s",
                     entry.EntityFilePath.c_str());
        return false;
    }
    out = it->second;
    return true;
}

bool CDataBaseCache::CreateMasterStruct(const std::string& path, DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    if (m_entries.count(path) != 0) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::CreateMasterStruct MasterStruct Is Exist! FilePath:%s", path.c_str());
        return false;
    }
    DataBaseMasterStructRecord& entry = m_entries[path];
    entry.MasterName = GetFileStem(path);
    entry.EntityFilePath = path;
    out = entry;
    return true;
}

bool CDataBaseCache::DeleteMasterStruct(const std::string& path, DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(path);
    if (it == m_entries.end()) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::DeleteMasterStruct MasterStruct Is Not Exist! FilePath:%s",
                     path.c_str());
        return false;
    }
    out = std::move(it->second);
    m_entries.erase(it);
    return true;
}

bool CDataBaseCache::RenameMasterStruct(const std::string& path, const std::string& newName,
                                        DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(path);
    if (it == m_entries.end()) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::RenameMasterStruct MasterStruct Is Not Exist! FilePath:%s",
                     path.c_str());
        return false;
    }
    it->second.MasterName = newName;
    out = it->second;
    return true;
}

DataBaseMasterStructRecord* CDataBaseCache::FindLinkedEntry(const char* operation, uint32_t entityOperationObjectId)
{
    const auto link = m_links.find(entityOperationObjectId);
    if (link == m_links.end()) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::%s MasterStruct Is Not Exist! EntityOperationObjectID:%u", operation,
                     entityOperationObjectId);
        return nullptr;
    }
    const auto entry = m_entries.find(link->second);
    if (entry == m_entries.end()) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::%s MasterStruct Is Not Exist! FilePath:%s", operation,
                     link->second.c_str());
        return nullptr;
    }
    return &entry->second;
}

DataBaseChildStructRecord* CDataBaseCache::FindChild(const char* operation, DataBaseMasterStructRecord& entry,
                                                     uint32_t cellHandle)
{
    const auto child = entry.ChildList.find(cellHandle);
    if (child == entry.ChildList.end()) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::%s ChildStruct Is Not Exist! FilePath:%s, CellHandle:%u", operation,
                     entry.EntityFilePath.c_str(), cellHandle);
        return nullptr;
    }
    return &child->second;
}

bool CDataBaseCache::CreateChildStruct(uint32_t entityOperationObjectId, const STRUCT_CELL* cell,
                                       DataBaseMasterStructRecord& out)
{
    if (!cell) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::CreateChildStruct apCell == nullptr! EntityOperationObjectID:%u",
                     entityOperationObjectId);
        return false;
    }
    std::lock_guard lock(m_mutex);
    DataBaseMasterStructRecord* entry = FindLinkedEntry("CreateChildStruct", entityOperationObjectId);
    if (!entry)
        return false;
    if (entry->ChildList.count(cell->Handle) != 0) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::CreateChildStruct ChildStruct Is Exist! FilePath:%s, CellHandle:%u",
                     entry->EntityFilePath.c_str(), cell->Handle);
        return false;
    }
    DataBaseChildStructRecord& child = entry->ChildList[cell->Handle];
    child.CellHandle = cell->Handle;
    child.ChildName = cell->CellName;
    out = *entry;
    return true;
}

bool CDataBaseCache::DeleteChildStruct(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                       DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    DataBaseMasterStructRecord* entry = FindLinkedEntry("DeleteChildStruct", entityOperationObjectId);
    if (!entry || !FindChild("DeleteChildStruct", *entry, cellHandle))
        return false;
    entry->ChildList.erase(cellHandle);
    out = *entry;
    return true;
}

bool CDataBaseCache::RenameChildStruct(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                       const std::string& newName, DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    DataBaseMasterStructRecord* entry = FindLinkedEntry("RenameChildStruct", entityOperationObjectId);
    if (!entry)
        return false;
    const auto child = entry->ChildList.find(cellHandle);
    if (child == entry->ChildList.end())
        return false;
    child->second.ChildName = newName;
    out = *entry;
    return true;
}

bool CDataBaseCache::ChangeEntityStatistics(const char* operation, uint32_t entityOperationObjectId,
                                            uint32_t cellHandle, const STRUCT_ENTITY* entity, bool add,
                                            DataBaseMasterStructRecord& out)
{
    if (!entity) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::%s Entity Is nullptr! EntityOperationObjectID:%u, CellHandle:%u",
                     operation, entityOperationObjectId, cellHandle);
        return false;
    }
    std::lock_guard lock(m_mutex);
    DataBaseMasterStructRecord* entry = FindLinkedEntry(operation, entityOperationObjectId);
    if (!entry)
        return false;
    DataBaseChildStructRecord* child = FindChild(operation, *entry, cellHandle);
    if (!child)
        return false;
    DataBaseImportedItem counted = ClassifyEditedEntity(*entity);
    if (!counted.Count)
        return false;
    if (add) {
        RaiseCount(child->Statistics.*counted.Count);
        RaiseCount(entry->Statistics.*counted.Count);
        child->ChildItemList[entity->Handle] = std::move(counted.Item);
    } else {
        const auto listed = child->ChildItemList.find(entity->Handle);
        if (listed != child->ChildItemList.end()) {
            // A reference goes out of the count it was listed under: its rows and columns may
            // have changed since it was drawn.
            const uint16_t kind = listed->second.ChildItemStructType;
            if (entity->EntityType == ENTITY_INSTANCE && kind == DATA_BASE_STRUCT_SREF)
                counted.Count = &STRUCT_DATA_BASE_STATISTICS_INFO::SRefCount;
            else if (entity->EntityType == ENTITY_INSTANCE && kind == DATA_BASE_STRUCT_AREF)
                counted.Count = &STRUCT_DATA_BASE_STATISTICS_INFO::ARefCount;
            child->ChildItemList.erase(listed);
        }
        LowerCount(child->Statistics.*counted.Count);
        LowerCount(entry->Statistics.*counted.Count);
    }
    out = *entry;
    return true;
}

bool CDataBaseCache::AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                         const STRUCT_ENTITY* entity, DataBaseMasterStructRecord& out)
{
    return ChangeEntityStatistics("AddEntityStatistics", entityOperationObjectId, cellHandle, entity, true, out);
}

bool CDataBaseCache::DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                            const STRUCT_ENTITY* entity, DataBaseMasterStructRecord& out)
{
    return ChangeEntityStatistics("DeleteEntityStatistics", entityOperationObjectId, cellHandle, entity, false, out);
}

}  // namespace Travine
