#pragma once
// The design database: the process-wide manager of the library of layouts (entries, their
// cells and entity counts), its index cache and its user-interface listener. The index is read
// from DataBaseInfo.json by Init at kernel start-up and saved after every change, so that a
// kill loses nothing the user was told: at once, before the call returns, for an import and a
// new, deleted or renamed entry; within a second, by a saver thread, for the cells and counts
// of library documents. UnInit stops the saver and saves what is left.
//
// Changing operations run the cache operation (under the cache's mutex), then, on success,
// report the changed entry to the listener after that mutex is released, on the caller's
// thread; on failure they log "CDataBaseMgr::<Operation> Failed! ..." and report nothing. A
// listener may therefore call back into the manager and its cache. The listener is stored,
// replaced and called under a mutex of its own: once SetUIEventReceiver returns, the old
// listener is no longer being called.
//
// The manager also counts the entities that the editor's drawing commands, pastes and array
// copies and the new cell references of the entity-operation facade add, the group cells that
// grouped pastes make, and the entities that cut and delete take out of cells of library
// documents (IEntityStatisticsSink); the process-wide instance registers itself with
// the editor when it is created.

#include "editor/EditorServices.h"
#include "entity/EntityStruct.h"
#include "files/DataBaseCache.h"
#include "files/DataBaseRecords.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

// Implemented by the library window. Called on the thread of the change (the GUI thread for
// edits, the data-file worker for imports); a widget forwards to its own thread.
class ITravineDataBaseUIEvent {
public:
    virtual ~ITravineDataBaseUIEvent() = default;
    // The set of entries changed as a whole (after an import): reload the list.
    virtual void DataBaseUIUpdateEvent() = 0;
    // One entry changed; entry is its state after the change (a deleted entry: just before its
    // removal). The receiver identifies the entry by EntityFilePath.
    virtual void DataBaseItemUpdateEvent(const DataBaseMasterStructRecord& entry) = 0;
    // The index could not be saved (the reason, for the user: "磁盘空间不足"); said once until a
    // save succeeds again. Called on the thread of the change or on the saver's.
    virtual void DataBaseIndexSaveFailed(const std::string& reason) { (void)reason; }
};

class CDataBaseMgr final : public IEntityStatisticsSink {
public:
    // The process-wide manager, created on first use (thread-safe), registered as the editor's
    // statistics sink, never destroyed.
    static CDataBaseMgr* GetInstance();

    // A manager of its own (tests); it is not registered with the editor.
    CDataBaseMgr() = default;
    ~CDataBaseMgr() override;  // stops the saver (without saving)
    CDataBaseMgr(const CDataBaseMgr&) = delete;
    CDataBaseMgr& operator=(const CDataBaseMgr&) = delete;

    // Reads DataBaseInfo.json; on success its entries replace the cache's. A missing file is an
    // empty library. A file that exists but cannot be read or parsed fails (logged) and leaves
    // the cache as it was.
    bool Init();
    // Stops the saver and writes all entries, in path order, to DataBaseInfo.json. When no Init
    // succeeded the file is left as it was (logged): an unread index is never overwritten.
    void UnInit();
    // Saves the index now when changes wait for the saver (tests; UnInit does it too). False
    // when the save failed.
    bool FlushIndex();

    // A new empty entry for path, which must name "<name>.trv" directly in the program's
    // DataBase folder (no separator or ".." in the name, not resolving elsewhere); the entry is
    // kept under GetEntryPath(<name>). 1 done, 0 failed (logged).
    int CreateMasterStruct(const std::string& path);
    // Removes the entry from the index; no file is touched. 1 / 0.
    int DeleteMasterStruct(const std::string& path);
    // Replaces the entry's name (not empty); its path stays. 1 / 0.
    int RenameMasterStruct(const std::string& path, const std::string& newName);

    // Cell-level changes of a document that shows a library entry.
    bool CreateChildStruct(uint32_t entityOperationObjectId, const STRUCT_CELL* cell);
    bool DeleteChildStruct(uint32_t entityOperationObjectId, uint32_t cellHandle);
    bool RenameChildStruct(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& newName);

    // An entity drawn into or taken out of a cell. Nothing happens, and nothing is logged, for a
    // document that shows no library entry. Shapes of types 1 to 9 and references (11) are
    // counted; other types, an unknown cell or a missing entry are logged.
    void AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY* entity);
    void DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY* entity);
    void AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                             const STRUCT_ENTITY& entity) override;
    void DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                const STRUCT_ENTITY& entity) override;
    // True when the document shows a library entry.
    bool IsCountedDocument(uint32_t entityOperationObjectId) override;
    // Many entities added to one cell: counted as each alone would be, reported as one change.
    // Only a failure of the whole (no entity counted) is logged.
    void AddEntityListStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                 const std::vector<const STRUCT_ENTITY*>& entities) override;
    // A group cell made in a cell of the document: listed as a new child with its entities,
    // its reference counted in cellHandle; one change.
    void AddGroupStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle, const STRUCT_ENTITY& reference,
                            const STRUCT_CELL& group) override;

    // Builds a whole entry from an imported layout's cells, kept under the path of its project
    // copy (CTRVDataFile::GetDataBaseFilePath(sourcePath)) and named after the source's file
    // stem, and reports DataBaseUIUpdateEvent. Shapes of types 1 to 10 are counted, references
    // as "<name>SREF" or arrays as "<name>AREF(<rows>*<columns>)". False (logged) when an entry
    // with that path exists already (the entry stays as it was) or the stem is empty, and when
    // the index cannot be saved with the new entry: the entry is taken out again, the index
    // stays as it was, and *failure (when given) says "设计库索引保存失败：<原因>" for the caller to
    // tell (the listener is not told of that save).
    bool GenerateStatisticsInfo(const std::string& sourcePath, const std::vector<std::unique_ptr<STRUCT_CELL>>& cells,
                                std::string* failure = nullptr);
    bool GenerateStatisticsInfo(const std::string& sourcePath, const std::vector<STRUCT_CELL*>& cells,
                                std::string* failure = nullptr);

    // Stores the listener (null removes it).
    void SetUIEventReceiver(std::shared_ptr<ITravineDataBaseUIEvent> listener);

    // The index and the document links.
    CDataBaseCache& GetCache() { return m_cache; }

private:
    bool Generate(const std::string& sourcePath, const std::vector<const STRUCT_CELL*>& cells, std::string* failure);
    void NotifyItem(const DataBaseMasterStructRecord& entry);
    void NotifyAll();
    // Writes the index as the cache holds it now; a failure is logged and told once, or, with
    // failure given, left to the caller to tell: *failure gets its reason. False without a
    // reason when no index was read (nothing is written then).
    bool SaveIndexNow(std::string* failure = nullptr);
    // A change for the saver, which writes within a second.
    void IndexChanged();
    void StartSaver();
    void StopSaver();
    void SaverLoop();

    CDataBaseCache m_cache;
    std::recursive_mutex m_listenerMutex;  // a listener may replace itself from its own call
    std::shared_ptr<ITravineDataBaseUIEvent> m_listener;
    std::atomic<bool> m_bIndexRead{false};

    std::mutex m_writeMutex;  // one save at a time; guards m_bSaveFailed
    bool m_bSaveFailed = false;
    std::mutex m_saverMutex;  // guards the four below
    std::condition_variable m_saverCond;
    bool m_bChanged = false;
    bool m_bStopSaver = false;
    std::thread m_saver;
};

}  // namespace Travine
