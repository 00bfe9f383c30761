/*
 * Keeps the design library's in-memory cache, its index file and one listener in step. A changing
 * call runs the cache operation, which hands back the affected record, then saves or schedules a
 * save, then notifies the listener with no cache lock held. Entry changes and imports save on the
 * calling thread; cell and count changes only raise a flag that a saver thread turns into a write.
 * Init has to succeed before anything is written, and UnInit ends the saver before the final save.
 */
#include "files/DataBaseMgr.h"

#include "Common/Log/KernelLog.h"
#include "files/DataBaseFile.h"
#include "files/TRVDataFile.h"
#include "foundation/FileHelpers.h"

#include <chrono>
#include <exception>
#include <filesystem>

namespace Travine {

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Expects the extension with its dot: ".trv" and ".TRV" pass, "trv" and ".trvx" fail on length.
// Lower-casing is limited to A-Z, so the result does not depend on the locale.
bool IsTrvExtension(const std::string& extension)
{
    if (extension.size() != 4 || extension[0] != '.')
        return false;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    return lower(extension[1]) == 't' && lower(extension[2]) == 'r' && lower(extension[3]) == 'v';
}

// The key under which a new entry for path is kept: the DataBase folder and the path's file
// name; empty when path is not a "<name>.trv" directly in that folder.
std::string NewEntryPath(const std::string& path)
{
    // Only the file name is taken from the caller's path and the folder is put in front again
    // below, so a relative and an absolute spelling of one file lead to the same key.
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string stem = GetFileStem(path);
    // The backslash test matters where a backslash is not a path separator and filename() leaves
    // it inside the name. The ".." test also turns down names such as "a..trv".
    if (stem.empty() || name.find("..") != std::string::npos || name.find('\\') != std::string::npos ||
        !IsTrvExtension(GetFileExtension(path)) || !CDataBaseFile::IsInDataBaseFolder(path))
        return std::string();
    return CDataBaseFile::GetDataBaseFolder() + name;
}

}  // namespace

CDataBaseMgr* CDataBaseMgr::GetInstance()
{
    // Creation and registration sit in one static initializer, so they run once, and a second
    // thread calling at the same time waits until the sink is registered.
    static CDataBaseMgr* const instance = [] {
        auto* manager = new CDataBaseMgr();
        // The manager lives to the end of the process, so the editor holds it without owning it.
        SetEntityStatisticsSink(std::shared_ptr<IEntityStatisticsSink>(manager, [](IEntityStatisticsSink*) {}));
        return manager;
    }();
    return instance;
}

bool CDataBaseMgr::Init()
{
    // A failed read can leave some entries behind; collecting them in a local map keeps such a
    // partial index out of the cache.
    DataBaseMasterStructMap entries;
    if (!CDataBaseFile().ReadDataBaseFile(entries)) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::Init ReadDataBaseFile Failed!");
        // Also blocks saving when an earlier Init had succeeded, so a file that no longer reads is
        // not replaced by the cache's contents.
        m_bIndexRead = false;
        return false;
    }
    m_cache.SetAllMasterStructs(entries);
    // Set after the cache is filled. The other way round, a save on another thread could write the
    // still unfilled cache over the index.
    m_bIndexRead = true;
    StartSaver();
    return true;
}

// Destroying a std::thread that is still joinable terminates the process, so the saver is joined
// first.
CDataBaseMgr::~CDataBaseMgr() { StopSaver(); }

void CDataBaseMgr::UnInit()
{
    // The saver goes first and drops any save it was still gathering; the unconditional save below
    // covers those changes.
    StopSaver();
    if (!m_bIndexRead) {
        Log()->Write(LOG_WARN, "CDataBaseMgr::UnInit DataBaseInfo Was Not Read! File Left Unchanged! FilePath:%s",
                     CDataBaseFile::GetDataBaseInfoPath().c_str());
        return;
    }
    if (!SaveIndexNow())
        Log()->Write(LOG_ERROR, "CDataBaseMgr::UnInit WriteDataBaseFile Failed!");
}

// Three outcomes: true when written; false with a reason when the write failed; false with
// *failure untouched when no index was read. Generate relies on the difference between the last
// two.
bool CDataBaseMgr::SaveIndexNow(std::string* failure)
{
    if (!m_bIndexRead)
        return false;
    {
        std::lock_guard lock(m_saverMutex);
        // Cleared before the cache is copied. A change arriving during the write raises the flag
        // again and gets another save; clearing afterwards would wipe out the flag of a change the
        // copy had missed.
        m_bChanged = false;  // this save takes every change made so far
    }
    std::lock_guard lock(m_writeMutex);
    std::string why;
    if (CDataBaseFile().WriteDataBaseFile(m_cache.GetAllMasterStructs(), &why)) {
        m_bSaveFailed = false;
        return true;
    }
    Log()->Write(LOG_ERROR, "CDataBaseMgr::SaveIndex Failed! FilePath:%s, Reason:%s",
                 CDataBaseFile::GetDataBaseInfoPath().c_str(), why.c_str());
    // Returns before m_bSaveFailed is touched, so a failure handed to the caller does not use up
    // the listener's one message.
    if (failure) {
        *failure = why;
        return false;
    }
    // Three failed saves in a row reach the listener once. After a successful save resets the
    // flag, the next failure is told again.
    if (!m_bSaveFailed) {
        m_bSaveFailed = true;
        std::lock_guard listenerLock(m_listenerMutex);
        if (const auto listener = m_listener)
            listener->DataBaseIndexSaveFailed(why);
    }
    return false;
}

// True also when nothing was waiting. The block ends before the save because SaveIndexNow locks
// m_saverMutex itself and that mutex is not recursive.
bool CDataBaseMgr::FlushIndex()
{
    {
        std::lock_guard lock(m_saverMutex);
        if (!m_bChanged)
            return true;
    }
    return SaveIndexNow();
}

// Costs the caller a flag and a wake-up, no file access. With no index read the flag stays down,
// since a save would be refused.
void CDataBaseMgr::IndexChanged()
{
    if (!m_bIndexRead)
        return;
    {
        std::lock_guard lock(m_saverMutex);
        m_bChanged = true;
    }
    m_saverCond.notify_all();
}

void CDataBaseMgr::StartSaver()
{
    std::lock_guard lock(m_saverMutex);
    // A repeated Init keeps the running saver; assigning to a joinable std::thread would terminate
    // the process. After StopSaver has joined it, a new Init starts a fresh one.
    if (m_saver.joinable())
        return;
    m_bStopSaver = false;
    try {
        m_saver = std::thread([this] { SaverLoop(); });
    } catch (const std::exception& e) {
        // Without the saver the counts are saved with the next entry change and at shut-down.
        Log()->Write(LOG_ERROR, "CDataBaseMgr::Init Start Saver Failed! %s", e.what());
    }
}

// Can be called repeatedly and without a running saver. The flag is set under the mutex so that a
// saver about to wait cannot miss it, and the join happens outside, because the saver needs that
// mutex to wake and leave.
void CDataBaseMgr::StopSaver()
{
    {
        std::lock_guard lock(m_saverMutex);
        m_bStopSaver = true;
    }
    m_saverCond.notify_all();
    // The saver itself calls the listener on a failed save, so a stop could come from its own
    // thread, and a thread cannot join itself.
    if (m_saver.joinable() && m_saver.get_id() != std::this_thread::get_id())
        m_saver.join();
}

void CDataBaseMgr::SaverLoop()
{
    // Changes that come close together (a drawing session, a paste) are saved as one.
    constexpr auto kGather = std::chrono::milliseconds(200);
    std::unique_lock lock(m_saverMutex);
    for (;;) {
        m_saverCond.wait(lock, [&] { return m_bStopSaver || m_bChanged; });
        if (m_bStopSaver)
            return;
        // The predicate ignores m_bChanged, so further changes neither shorten nor extend the
        // pause. Changes at 0, 50 and 150 ms share the save at about 200 ms; one at 210 ms, during
        // the write, starts another round. A stop ends the pause early.
        m_saverCond.wait_for(lock, kGather, [&] { return m_bStopSaver; });
        if (m_bStopSaver)
            return;
        // SaveIndexNow takes this mutex itself, and callers of IndexChanged must not wait for the
        // disk.
        lock.unlock();
        SaveIndexNow();
        lock.lock();
    }
}

int CDataBaseMgr::CreateMasterStruct(const std::string& path)
{
    const std::string entryPath = NewEntryPath(path);
    if (entryPath.empty()) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::CreateMasterStruct Path Is Not In The DataBase Folder! FilePath:%s",
                     path.c_str());
        return 0;
    }
    DataBaseMasterStructRecord entry;
    if (!m_cache.CreateMasterStruct(entryPath, entry)) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::CreateMasterStruct Failed! FilePath:%s", path.c_str());
        return 0;
    }
    // The result is not checked: the cache already holds the entry, so the call still returns 1,
    // and a failed write is reported through the listener's save-failed event.
    SaveIndexNow();
    NotifyItem(entry);
    return 1;
}

// The path goes to the cache as given, without NewEntryPath's checks, so entries outside the
// DataBase folder, which reading the index keeps, can be removed too.
int CDataBaseMgr::DeleteMasterStruct(const std::string& path)
{
    DataBaseMasterStructRecord entry;
    if (!m_cache.DeleteMasterStruct(path, entry)) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::DeleteMasterStruct Failed! FilePath:%s", path.c_str());
        return 0;
    }
    SaveIndexNow();
    NotifyItem(entry);
    return 1;
}

int CDataBaseMgr::RenameMasterStruct(const std::string& path, const std::string& newName)
{
    // An entry without a name would make the whole index unreadable at the next start.
    if (newName.empty()) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::RenameMasterStruct New Name Is Empty! FilePath:%s", path.c_str());
        return 0;
    }
    DataBaseMasterStructRecord entry;
    if (!m_cache.RenameMasterStruct(path, newName, entry)) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::RenameMasterStruct Failed! FilePath:%s", path.c_str());
        return 0;
    }
    SaveIndexNow();
    NotifyItem(entry);
    return 1;
}

// Leaves the write to the saver, so an edit in the drawing does not wait for the file. The same
// holds for the other cell and count changes below.
bool CDataBaseMgr::CreateChildStruct(uint32_t entityOperationObjectId, const STRUCT_CELL* cell)
{
    DataBaseMasterStructRecord entry;
    if (!m_cache.CreateChildStruct(entityOperationObjectId, cell, entry)) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::CreateChildStruct Failed! EntityOperationObjectID:%u",
                     entityOperationObjectId);
        return false;
    }
    IndexChanged();
    NotifyItem(entry);
    return true;
}

bool CDataBaseMgr::DeleteChildStruct(uint32_t entityOperationObjectId, uint32_t cellHandle)
{
    DataBaseMasterStructRecord entry;
    if (!m_cache.DeleteChildStruct(entityOperationObjectId, cellHandle, entry)) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::DeleteChildStruct Failed! EntityOperationObjectID:%u, CellHandle:%u",
                     entityOperationObjectId, cellHandle);
        return false;
    }
    IndexChanged();
    NotifyItem(entry);
    return true;
}

bool CDataBaseMgr::RenameChildStruct(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                     const std::string& newName)
{
    DataBaseMasterStructRecord entry;
    if (!m_cache.RenameChildStruct(entityOperationObjectId, cellHandle, newName, entry)) {
        Log()->Write(LOG_ERROR,
                     "CDataBaseMgr::RenameChildStruct Failed! EntityOperationObjectID:%u, CellHandle:%u, NewChildName:%s",
                     entityOperationObjectId, cellHandle, newName.c_str());
        return false;
    }
    IndexChanged();
    NotifyItem(entry);
    return true;
}

void CDataBaseMgr::AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                       const STRUCT_ENTITY* entity)
{
    // Editing an ordinary document also arrives here; asking first keeps that from being logged as
    // a failure.
    if (!m_cache.HasMasterStruct(entityOperationObjectId))
        return;
    DataBaseMasterStructRecord entry;
    if (!m_cache.AddEntityStatistics(entityOperationObjectId, cellHandle, entity, entry)) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::AddEntityStatistics Failed! EntityOperationObjectID:%u, CellHandle:%u",
                     entityOperationObjectId, cellHandle);
        return;
    }
    IndexChanged();
    NotifyItem(entry);
}

void CDataBaseMgr::DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                          const STRUCT_ENTITY* entity)
{
    if (!m_cache.HasMasterStruct(entityOperationObjectId))
        return;
    DataBaseMasterStructRecord entry;
    if (!m_cache.DeleteEntityStatistics(entityOperationObjectId, cellHandle, entity, entry)) {
        Log()->Write(LOG_ERROR,
                     "CDataBaseMgr::DeleteEntityStatistics Failed! EntityOperationObjectID:%u, CellHandle:%u",
                     entityOperationObjectId, cellHandle);
        return;
    }
    IndexChanged();
    NotifyItem(entry);
}

void CDataBaseMgr::AddEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                       const STRUCT_ENTITY& entity)
{
    // Taking the address selects the pointer overload above, so both forms share one path and this
    // one cannot pass null.
    AddEntityStatistics(entityOperationObjectId, cellHandle, &entity);
}

void CDataBaseMgr::DeleteEntityStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                          const STRUCT_ENTITY& entity)
{
    DeleteEntityStatistics(entityOperationObjectId, cellHandle, &entity);
}

bool CDataBaseMgr::IsCountedDocument(uint32_t entityOperationObjectId)
{
    return m_cache.HasMasterStruct(entityOperationObjectId);
}

void CDataBaseMgr::AddEntityListStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                           const std::vector<const STRUCT_ENTITY*>& entities)
{
    // An empty list stops here, so it causes neither a save nor a notification.
    if (entities.empty() || !m_cache.HasMasterStruct(entityOperationObjectId))
        return;
    DataBaseMasterStructRecord entry;
    if (!m_cache.AddEntityListStatistics(entityOperationObjectId, cellHandle, entities, entry)) {
        Log()->Write(LOG_ERROR,
                     "CDataBaseMgr::AddEntityListStatistics Failed! EntityOperationObjectID:%u, CellHandle:%u, Count:%zu",
                     entityOperationObjectId, cellHandle, entities.size());
        return;
    }
    // One flag and one notification for the whole list: pasting 500 shapes calls the listener
    // once, not 500 times.
    IndexChanged();
    NotifyItem(entry);
}

void CDataBaseMgr::AddGroupStatistics(uint32_t entityOperationObjectId, uint32_t cellHandle,
                                      const STRUCT_ENTITY& reference, const STRUCT_CELL& group)
{
    if (!m_cache.HasMasterStruct(entityOperationObjectId))
        return;
    DataBaseMasterStructRecord entry;
    if (!m_cache.AddGroupStatistics(entityOperationObjectId, cellHandle, reference, group, entry)) {
        Log()->Write(LOG_ERROR,
                     "CDataBaseMgr::AddGroupStatistics Failed! EntityOperationObjectID:%u, CellHandle:%u, "
                     "GroupCellHandle:%u",
                     entityOperationObjectId, cellHandle, group.Handle);
        return;
    }
    IndexChanged();
    NotifyItem(entry);
}

// Both public forms only borrow the cells as const pointers for the length of the call, then share
// Generate.
bool CDataBaseMgr::GenerateStatisticsInfo(const std::string& sourcePath,
                                          const std::vector<std::unique_ptr<STRUCT_CELL>>& cells, std::string* failure)
{
    std::vector<const STRUCT_CELL*> pointers;
    pointers.reserve(cells.size());
    for (const auto& cell : cells)
        pointers.push_back(cell.get());
    return Generate(sourcePath, pointers, failure);
}

bool CDataBaseMgr::GenerateStatisticsInfo(const std::string& sourcePath, const std::vector<STRUCT_CELL*>& cells,
                                          std::string* failure)
{
    return Generate(sourcePath, std::vector<const STRUCT_CELL*>(cells.begin(), cells.end()), failure);
}

// Builds the complete entry locally, adds it to the cache in one step, saves, and only then
// notifies. *failure is filled only when the save fails; an empty stem or a refused add returns
// false and leaves it alone.
bool CDataBaseMgr::Generate(const std::string& sourcePath, const std::vector<const STRUCT_CELL*>& cells,
                            std::string* failure)
{
    DataBaseMasterStructRecord entry;
    entry.MasterName = GetFileStem(sourcePath);
    if (entry.MasterName.empty()) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::GenerateStatisticsInfo File Stem Is Empty! FilePath:%s",
                     sourcePath.c_str());
        return false;
    }
    entry.EntityFilePath = CTRVDataFile::GetDataBaseFilePath(sourcePath);
    for (const STRUCT_CELL* cell : cells) {
        if (!cell)
            continue;
        DataBaseChildStructRecord child;
        child.CellHandle = cell->Handle;
        child.ChildName = cell->CellName;
        for (const auto& entity : cell->EntityList) {
            if (!entity)
                continue;
            DataBaseImportedItem imported = ClassifyImportedEntity(*entity);
            // Count is a pointer to member naming one counter, or null for an entity that is
            // listed but not counted. The same counter rises in the cell and in the entry: cells
            // with 3 and 2 rectangles give an entry count of 5.
            if (imported.Count) {
                RaiseCount(child.Statistics.*imported.Count);
                RaiseCount(entry.Statistics.*imported.Count);
            }
            child.ChildItemList[entity->Handle] = std::move(imported.Item);
        }
        // Children are keyed by cell handle, so a later cell with the same handle replaces the
        // earlier child, as a repeated entity handle replaces its item above.
        entry.ChildList[cell->Handle] = std::move(child);
    }
    DataBaseMasterStructRecord added;
    if (!m_cache.AddMasterStructInfo(entry, added)) {
        Log()->Write(LOG_ERROR, "CDataBaseMgr::GenerateStatisticsInfo AddMasterStructInfo Failed!");
        return false;
    }
    // An import is done once the index holds it: one that cannot be saved is taken back, so
    // that the library shown is the one the next start reads.
    std::string why;
    // An empty reason means no index was read, so there is no file to agree with: the entry stays
    // in the cache and the import counts as done. Taking an entry back needs no second save,
    // because a failed write leaves the old file in place.
    if (!SaveIndexNow(&why) && !why.empty()) {
        DataBaseMasterStructRecord removed;
        m_cache.DeleteMasterStruct(added.EntityFilePath, removed);
        Log()->Write(LOG_ERROR, "CDataBaseMgr::GenerateStatisticsInfo Index Not Saved! Entry Removed! FilePath:%s",
                     added.EntityFilePath.c_str());
        if (failure)
            *failure = "设计库索引保存失败：" + why;
        return false;
    }
    NotifyAll();
    return true;
}

void CDataBaseMgr::SetUIEventReceiver(std::shared_ptr<ITravineDataBaseUIEvent> listener)
{
    // Waits for a call in progress on another thread to finish; from inside a listener's own call
    // the recursive mutex lets it through.
    std::lock_guard lock(m_listenerMutex);
    m_listener = std::move(listener);
}

void CDataBaseMgr::NotifyItem(const DataBaseMasterStructRecord& entry)
{
    // Held for the whole callback, so a slow listener delays other threads that notify or replace
    // it.
    std::lock_guard lock(m_listenerMutex);
    // The copy keeps a listener alive that replaces itself from inside the call.
    if (const auto listener = m_listener)
        listener->DataBaseItemUpdateEvent(entry);
}

void CDataBaseMgr::NotifyAll()
{
    std::lock_guard lock(m_listenerMutex);
    if (const auto listener = m_listener)
        listener->DataBaseUIUpdateEvent();
}

}  // namespace Travine
