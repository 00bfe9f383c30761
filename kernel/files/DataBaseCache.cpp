/*
 * Holds the library entries in one map, keyed by project-file path, and the links from document
 * ids to such a path in a second. Edits that name a document follow the link to the path, the path
 * to the entry and, where a cell is involved, its handle to the child. Drawn entities are
 * classified first, then counted in the child and the entry together, so both totals move by the
 * same step. Public operations take the mutex once, directly or through ChangeEntityStatistics.
 * The private look-ups and CountEntity take no lock and must run under the caller's.
 */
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
    // emplace leaves an existing link alone, so pointing a document at another path needs
    // RemoveMasterStruct first.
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
    // The path is copied while the lock is held, so the caller's string stays valid after the link
    // is removed.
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
    // Links store paths, not pointers, so replacing the whole map leaves nothing dangling. A link
    // whose path is absent from the new map fails in FindLinkedEntry until an entry appears there.
    m_entries = entries;
}

bool CDataBaseCache::AddMasterStructInfo(const DataBaseMasterStructRecord& entry, DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    // The key comes from the record's own EntityFilePath, which keeps key and field equal. When
    // the path is taken, emplace leaves the present entry as it was and inserted is false.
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
    // This test has to come before the subscript below, which would return an existing entry and
    // let the assignments overwrite its name.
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
    // The record is moved out before erase, because erasing ends the life of the element that the
    // iterator refers to. Links to this path are not touched, so documents holding one fail their
    // next entry look-up.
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
    // The map is keyed by path, not by name, so a rename needs no re-insertion and the links still
    // resolve.
    it->second.MasterName = newName;
    out = it->second;
    return true;
}

// Resolves in two steps, id to path in m_links and path to entry in m_entries, and logs whichever
// key was not found. The caller must hold m_mutex and use the pointer only under that same lock,
// since a later delete or SetAllMasterStructs can destroy the element.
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

std::pair<DataBaseMasterStructRecord*, DataBaseChildStructRecord*> CDataBaseCache::FindLinkedChild(
    const char* operation, uint32_t entityOperationObjectId, uint32_t cellHandle)
{
    DataBaseMasterStructRecord* entry = FindLinkedEntry(operation, entityOperationObjectId);
    // FindChild runs only when an entry was found, so a failure logs a single line. With a missing
    // child the first pointer is still set, which is why callers test the second one.
    return {entry, entry ? FindChild(operation, *entry, cellHandle) : nullptr};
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
    // This check uses no shared state and so runs before the lock is taken.
    if (!cell) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::CreateChildStruct apCell == nullptr! EntityOperationObjectID:%u",
                     entityOperationObjectId);
        return false;
    }
    std::lock_guard lock(m_mutex);
    DataBaseMasterStructRecord* entry = FindLinkedEntry("CreateChildStruct", entityOperationObjectId);
    if (!entry)
        return false;
    // Without this test the subscript below would return the child already listed, and the call
    // would rename it while reporting a creation.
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
    // The short circuit keeps a null entry from being dereferenced. FindChild serves only as a
    // test that logs its own failure; the removal itself works by key.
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
    // A plain find is used here because FindChild would write a log line on failure.
    const auto child = entry->ChildList.find(cellHandle);
    if (child == entry->ChildList.end())
        return false;
    child->second.ChildName = newName;
    out = *entry;
    return true;
}

// Common body of AddEntityStatistics and DeleteEntityStatistics: operation only labels the log
// lines and add chooses the direction. Removal needs the whole entity and not just its handle,
// because its type selects the count to lower. Each failing return comes before the first change,
// so neither the records nor out are altered on false.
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
    const auto [entry, child] = FindLinkedChild(operation, entityOperationObjectId, cellHandle);
    if (!child)
        return false;
    if (add) {
        if (!CountEntity(*entry, *child, *entity))
            return false;
    } else {
        // Count is a pointer to a member of the statistics struct, null for a type that is not
        // counted. One classification can therefore address the same counter in the child and in
        // the entry.
        DataBaseImportedItem counted = ClassifyEditedEntity(*entity);
        if (!counted.Count)
            return false;
        const auto listed = child->ChildItemList.find(entity->Handle);
        if (listed != child->ChildItemList.end()) {
            // A reference goes out of the count it was listed under: its rows and columns may
            // have changed since it was drawn.
            const uint16_t kind = listed->second.ChildItemStructType;
            // Suppose a reference was listed as single and its entity now classifies as an array.
            // kind is then DATA_BASE_STRUCT_SREF and SRefCount goes down. Going by the fresh
            // classification would lower ARefCount instead and leave SRefCount one too high.
            if (entity->EntityType == ENTITY_INSTANCE && kind == DATA_BASE_STRUCT_SREF)
                counted.Count = &STRUCT_DATA_BASE_STATISTICS_INFO::SRefCount;
            else if (entity->EntityType == ENTITY_INSTANCE && kind == DATA_BASE_STRUCT_AREF)
                counted.Count = &STRUCT_DATA_BASE_STATISTICS_INFO::ARefCount;
            // kind was copied out above, because this erase destroys the item it was read from.
            child->ChildItemList.erase(listed);
        }
        LowerCount(child->Statistics.*counted.Count);
        LowerCount(entry->Statistics.*counted.Count);
    }
    out = *entry;
    return true;
}

// Classifies before touching anything, so false means that child and entry are unchanged. The
// caller must hold the mutex and pass a child that belongs to this entry; otherwise the totals of
// the two would drift apart.
bool CDataBaseCache::CountEntity(DataBaseMasterStructRecord& entry, DataBaseChildStructRecord& child,
                                 const STRUCT_ENTITY& entity)
{
    DataBaseImportedItem counted = ClassifyEditedEntity(entity);
    if (!counted.Count)
        return false;
    RaiseCount(child.Statistics.*counted.Count);
    RaiseCount(entry.Statistics.*counted.Count);
    // The item is stored under the entity's handle, the key by which a later removal finds the
    // kind it was listed as.
    child.ChildItemList[entity.Handle] = std::move(counted.Item);
    return true;
}

bool CDataBaseCache::AddEntityListStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                             const std::vector<const STRUCT_ENTITY*>& entities,
                                             DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    const auto [entry, child] = FindLinkedChild("AddEntityListStatistics", entityOperationObjectId, cellHandle);
    if (!child)
        return false;
    // Becomes true with the first entity that counts. Of three pointers where one is null and one
    // has an uncounted type, the third alone is counted and the call succeeds.
    bool counted = false;
    for (const STRUCT_ENTITY* entity : entities)
        if (entity && CountEntity(*entry, *child, *entity))
            counted = true;
    // The entry is copied once after the loop, not once per entity as separate calls would do.
    // When nothing was counted, out keeps what the caller had in it.
    if (counted)
        out = *entry;
    return counted;
}

bool CDataBaseCache::AddGroupStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                        const STRUCT_ENTITY& reference, const STRUCT_CELL& group,
                                        DataBaseMasterStructRecord& out)
{
    std::lock_guard lock(m_mutex);
    const auto [entry, holder] = FindLinkedChild("AddGroupStatistics", entityOperationObjectId, cellHandle);
    if (!holder)
        return false;
    // The group must be new to the entry, since its child is filled from scratch below and a
    // listed one would have its members counted twice.
    if (entry->ChildList.count(group.Handle) != 0) {
        Log()->Write(LOG_ERROR, "CDataBaseCache::AddGroupStatistics ChildStruct Is Exist! FilePath:%s, CellHandle:%u",
                     entry->EntityFilePath.c_str(), group.Handle);
        return false;
    }
    // The cast gives null for an entity that is not an instance. The handle comparison then makes
    // sure that the reference counted in the holder points at this very group.
    const auto* instance = dynamic_cast<const STRUCT_INSTANCE*>(&reference);
    if (!instance || instance->CellHandle != group.Handle)
        return false;
    // Every check is done: the group goes in whole. (Inserting into the map leaves holder valid.)
    CountEntity(*entry, *holder, reference);
    DataBaseChildStructRecord& child = entry->ChildList[group.Handle];
    child.CellHandle = group.Handle;
    child.ChildName = group.CellName;
    // Members raise the new child's counts and the entry's totals, but not the holder's. With a
    // counted reference and three counted members, the entry goes up by four, the holder by one
    // and the group's child by three.
    for (const auto& member : group.EntityList)
        if (member)
            CountEntity(*entry, child, *member);
    out = *entry;
    return true;
}

bool CDataBaseCache::AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                         const STRUCT_ENTITY* entity, DataBaseMasterStructRecord& out)
{
    // No lock is taken here: ChangeEntityStatistics locks the mutex itself, and a std::mutex must
    // not be locked twice by one thread.
    return ChangeEntityStatistics("AddEntityStatistics", entityOperationObjectId, cellHandle, entity, true, out);
}

bool CDataBaseCache::DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                            const STRUCT_ENTITY* entity, DataBaseMasterStructRecord& out)
{
    return ChangeEntityStatistics("DeleteEntityStatistics", entityOperationObjectId, cellHandle, entity, false, out);
}

}  // namespace Travine
