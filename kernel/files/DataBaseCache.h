#pragma once
// The design database's index in memory: the library entries by project-file path (byte-wise
// order) and the links from open documents (EntityOperationObjectID) to the entry each shows.
// One mutex guards both maps and is held for the whole of every operation; nothing is called
// out while it is held. Records leave as copies.
//
// The changing operations return false after their own error line and change nothing; on true
// they fill out with a copy of the changed entry (for a deleted entry, the entry before its
// removal). Only CDataBaseMgr calls them; it reports the change to its listener afterwards.

#include "entity/EntityStruct.h"
#include "files/DataBaseRecords.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Travine {

class CDataBaseCache {
public:
    // Links the document to the entry at path unless the document is linked already (the first
    // link stays). The entry itself is not looked up.
    void SetMasterStructInfo(uint32_t entityOperationObjectId, const std::string& path);
    // True when the document is linked (whether or not its entry still exists).
    bool HasMasterStruct(uint32_t entityOperationObjectId) const;
    // The linked path, or "".
    std::string GetMasterStructName(uint32_t entityOperationObjectId) const;
    // Drops the document's link if there is one.
    void RemoveMasterStruct(uint32_t entityOperationObjectId);
    // Copies of all entries in path order.
    std::vector<DataBaseMasterStructRecord> GetAllMasterStructs() const;
    // Replaces all entries by a copy of entries; links stay.
    void SetAllMasterStructs(const DataBaseMasterStructMap& entries);

    // Inserts a whole entry under its EntityFilePath; false when one exists there.
    bool AddMasterStructInfo(const DataBaseMasterStructRecord& entry, DataBaseMasterStructRecord& out);
    // A new empty entry named after the path's file stem; false when the path is listed.
    bool CreateMasterStruct(const std::string& path, DataBaseMasterStructRecord& out);
    bool DeleteMasterStruct(const std::string& path, DataBaseMasterStructRecord& out);
    // Replaces the entry's name; its path, children and counts stay.
    bool RenameMasterStruct(const std::string& path, const std::string& newName, DataBaseMasterStructRecord& out);

    // A child with the cell's handle and name, no items and zero counts in the document's
    // entry; false for a null cell, an unlinked document, a missing entry or an existing child.
    bool CreateChildStruct(uint32_t entityOperationObjectId, const STRUCT_CELL* cell, DataBaseMasterStructRecord& out);
    // Removes the child; the entry's totals stay as they were.
    bool DeleteChildStruct(uint32_t entityOperationObjectId, uint32_t cellHandle, DataBaseMasterStructRecord& out);
    // A missing child fails without a line of its own.
    bool RenameChildStruct(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& newName,
                           DataBaseMasterStructRecord& out);
    // Counts an entity drawn into a cell in the child and the entry and lists it under its
    // handle: types 1 to 9 as shape items, a reference (11) as a single or array reference named
    // after the referenced cell; any other type fails without a line of its own.
    bool AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY* entity,
                             DataBaseMasterStructRecord& out);
    // Uncounts an entity taken out of a cell and unlists its item; the counts go down also
    // when no item was listed. A listed reference is uncounted under the kind it was listed as.
    bool DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY* entity,
                                DataBaseMasterStructRecord& out);

    // Counts many entities added to one cell (an array copy, a paste) as AddEntityStatistics
    // counts each, in one critical section; entities of types that are not counted are left
    // out. False, changing nothing, when a look-up fails or no entity is counted.
    bool AddEntityListStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                 const std::vector<const STRUCT_ENTITY*>& entities, DataBaseMasterStructRecord& out);
    // A group cell made in the document: lists it as a new child with its entities counted and
    // counts its reference in the cell that holds it, in one critical section. False, changing
    // nothing, when a look-up fails, the group is listed already or reference is no reference to it.
    bool AddGroupStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY& reference,
                            const STRUCT_CELL& group, DataBaseMasterStructRecord& out);

private:
    // Counts the entity in the child and in the entry and lists its item; false (nothing
    // changed) for a type that is not counted.
    static bool CountEntity(DataBaseMasterStructRecord& entry, DataBaseChildStructRecord& child,
                            const STRUCT_ENTITY& entity);
    // Look-ups under the held mutex; each logs its line (prefixed with operation) when it fails.
    DataBaseMasterStructRecord* FindLinkedEntry(const char* operation, uint32_t entityOperationObjectId);
    DataBaseChildStructRecord* FindChild(const char* operation, DataBaseMasterStructRecord& entry,
                                         uint32_t cellHandle);
    // Both look-ups; the child is null when either fails.
    std::pair<DataBaseMasterStructRecord*, DataBaseChildStructRecord*> FindLinkedChild(
        const char* operation, uint32_t entityOperationObjectId, uint32_t cellHandle);
    bool ChangeEntityStatistics(const char* operation, uint32_t entityOperationObjectId, uint32_t cellHandle,
                                const STRUCT_ENTITY* entity, bool add, DataBaseMasterStructRecord& out);

    mutable std::mutex m_mutex;
    DataBaseMasterStructMap m_entries;
    std::map<uint32_t, std::string> m_links;
};

}  // namespace Travine
