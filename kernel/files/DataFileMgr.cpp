/*
 * Carries out file work on one worker thread: opening, saving, importing and converting layouts.
 * PostTask queues a task, TaskFunc takes it, and RunTask picks a handler by task type and
 * lower-case extension. A handler usually keeps its failure text or warnings for the Take
 * functions, drops the path from the registry of open files and then calls the listener, which can
 * therefore fetch the reason inside the callback. Separate mutexes guard the run state, the queue,
 * the registry and the kept results. Init starts the worker, and UnInit lets queued saves finish
 * before joining it.
 */
#include "files/DataFileMgr.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityOperationMgr.h"
#include "entity/EntityDataMgr.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"
#include "entity/LayerTable.h"
#include "entity/WorkAreaInfo.h"
#include "files/BmpImage.h"
#include "files/CIFDataFile.h"
#include "files/DataBaseMgr.h"
#include "files/EDF2CIF.h"
#include "files/EDF2GdsII.h"
#include "files/ImportWorkers.h"
#include "files/ConversionUtils.h"
#include "files/GDSDataFile.h"
#include "files/Statistics.h"
#include "files/TRVDataFile.h"
#include "foundation/FileHelpers.h"
#include "memavail/AvailableMemory.h"
#include "savefile/OutputFile.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <new>

namespace Travine {

namespace {

constexpr uint16_t kInfo = 1;
constexpr uint16_t kWarn = 2;
constexpr uint16_t kError = 3;

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// What a test runs at one step of the tasks (before a read, before a write); nothing in the
// program. Set from the test's thread, run on the task thread.
class TestHook {
public:
    void Set(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    // Hands out a copy, so the hook runs with the mutex released. A hook that blocks for a while
    // does not hold up Set, and it may even replace itself.
    std::function<void()> Get() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_hook;
    }

private:
    mutable std::mutex m_mutex;
    std::function<void()> m_hook;
};

TestHook g_readHook, g_writeHook;

// Whether the design database already has an entry whose project copy is importPath's.
bool HasDataBaseCopy(const std::string& importPath)
{
    // Entries are matched by the derived path of the project copy, which is their identity, and
    // not by MasterName, which changes when the user renames an entry.
    const std::string copy = CTRVDataFile::GetDataBaseFilePath(importPath);
    for (const DataBaseMasterStructRecord& entry : CDataBaseMgr::GetInstance()->GetCache().GetAllMasterStructs())
        if (entry.EntityFilePath == copy)
            return true;
    return false;
}

// Lists an import's project copy, just saved, in the design database. When that fails (the
// index could not be saved with it, or the entry exists) the copy is removed again: nothing of
// the import is kept. failure gets what the user is told, empty when there is no reason to give.
template <class Cells>
bool ListDataBaseCopy(const std::string& importPath, const Cells& cells, std::string& failure)
{
    if (CDataBaseMgr::GetInstance()->GenerateStatisticsInfo(importPath, cells, &failure))
        return true;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing; the import is reported as
    // failed either way.
    std::filesystem::remove(CTRVDataFile::GetDataBaseFilePath(importPath), ec);
    return false;
}

// Whether path names a file directly inside the program's DataBase folder.
bool IsInDataBaseFolder(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // weakly_canonical resolves links and ".." and accepts a file that does not exist yet, as on a
    // first save. A path such as DataBase/../x.trv thus ends up with the program folder as its
    // parent and is rejected, and so is a file in a subfolder of DataBase.
    const fs::path folder = fs::weakly_canonical(fs::path(GetAppDirectory()) / "DataBase", ec);
    if (ec)
        return false;
    const fs::path file = fs::weakly_canonical(fs::path(path), ec);
    if (ec)
        return false;
    return file.parent_path() == folder && file.has_filename();
}

std::string SanitizedName(const std::string& name)
{
    std::string out = name;
    // Works byte by byte: "A-1" becomes "A_1", and a character of three UTF-8 bytes becomes three
    // underscores. The cast is needed because isalnum is undefined for negative values, and the
    // 0x80 test drops bytes that some locales count as letters. Different names can give the same
    // result, so callers need something more to tell files apart.
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
            c = '_';
    return out;
}

}  // namespace

CDataFileMgr* CDataFileMgr::GetInstance()
{
    // Held by pointer, so program exit does not run a destructor for it; the worker is ended by
    // UnInit instead.
    static CDataFileMgr* instance = new CDataFileMgr();
    return instance;
}

bool CDataFileMgr::Init()
{
    // Held for the whole start, so two callers cannot both create a worker. The second one finds
    // m_bRunning set and returns true.
    std::lock_guard<std::mutex> run(m_runMutex);
    if (m_bRunning)
        return true;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Cleared before the thread exists: a flag left over from an earlier UnInit would make the
        // new worker leave at its first wait.
        m_bStop = false;
    }
    m_worker = std::thread([this] { TaskFunc(); });
    m_bRunning = true;
    return true;
}

void CDataFileMgr::UnInit()
{
    // The thread is moved into this local and joined with m_runMutex released. The worker takes
    // that mutex in Listener() while it finishes a task, so joining with it held would deadlock.
    std::thread worker;
    {
        std::lock_guard<std::mutex> run(m_runMutex);
        if (m_bRunning) {
            {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                // Set under the queue mutex, so the change cannot fall between the worker's test
                // of the condition and its going to sleep, where the notification would be lost.
                m_bStop = true;
            }
            m_queueCv.notify_all();
            worker = std::move(m_worker);
        }
    }
    if (worker.joinable())
        worker.join();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // What is still queued once the worker has gone is dropped unrun, and the registry is
        // emptied with it, so a later Init starts with neither.
        m_tasks.clear();
    }
    {
        std::unique_lock<std::shared_mutex> lock(m_registryLock);
        m_files.clear();
    }
    std::lock_guard<std::mutex> run(m_runMutex);
    // Falls only after the join, so no second worker can start while the first is still writing
    // its last saves. The listener is let go just as late, because those saves report to it.
    m_bRunning = false;
    m_listener.reset();
}

void CDataFileMgr::SetListener(std::shared_ptr<ITravineDataFileEvent> listener)
{
    std::lock_guard<std::mutex> run(m_runMutex);
    m_listener = std::move(listener);
}

bool CDataFileMgr::IsStopping()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_bStop;
}

// Returns a shared pointer by value, so the callback runs without m_runMutex and the listener
// stays alive through the call even if SetListener replaces it meanwhile.
std::shared_ptr<ITravineDataFileEvent> CDataFileMgr::Listener() const
{
    std::lock_guard<std::mutex> run(m_runMutex);
    return m_listener;
}

// The answer can be out of date once the lock is released. To claim a path, use AddDataFile, which
// tests and inserts in one step.
bool CDataFileMgr::IsFileOpen(const std::string& path) const
{
    std::shared_lock<std::shared_mutex> lock(m_registryLock);
    return m_files.count(path) != 0;
}

bool CDataFileMgr::AddDataFile(const std::string& path)
{
    // The exclusive lock covers test and insertion together, so of two callers with the same path
    // exactly one gets true.
    std::unique_lock<std::shared_mutex> lock(m_registryLock);
    if (!m_files.insert(path).second) {
        Log()->Write(kError, "CDataFileMgr::AddDataFile File Is Exists! FilePath:%s", path.c_str());
        return false;
    }
    return true;
}

bool CDataFileMgr::DeleteDataFile(const std::string& path)
{
    return DeleteDataFile(std::vector<std::string>{path});
}

bool CDataFileMgr::DeleteDataFile(const std::vector<std::string>& paths)
{
    std::unique_lock<std::shared_mutex> lock(m_registryLock);
    // Paths are taken out in order and the walk ends at the first one not registered. With a, b
    // and c listed and b absent, a is out, c remains and the result is false.
    for (const std::string& path : paths) {
        if (m_files.erase(path) == 0) {
            Log()->Write(kError, "CDataFileMgr::DeleteDataFile File Is Not Exists! FilePath:%s", path.c_str());
            return false;
        }
    }
    return true;
}

void CDataFileMgr::PostTask(const DataFileTask& task)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_tasks.push_back(task);
    }
    // Sent after the mutex is released, so the woken worker does not run straight into a lock
    // still held. One notification is enough, as a single worker waits.
    m_queueCv.notify_one();
}

std::string CDataFileMgr::GetLowerExtension(const std::string& path)
{
    std::string ext = GetFileExtension(path);
    // Lets "CHIP.GDS" match the ".gds" tests in RunTask. The lambda takes an unsigned char because
    // tolower is undefined for negative char values other than EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// Runs tasks one at a time in the order they were posted. The queue is locked just while a task is
// taken, so PostTask does not wait for a long read or save to end.
void CDataFileMgr::TaskFunc()
{
    Log()->Write(kInfo, "CDataFileMgr::TaskFunc Start!");
    for (;;) {
        DataFileTask task;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            // The condition is tested under the lock before sleeping and after each wake-up, so a
            // task posted earlier is seen at once and a spurious wake-up does no harm.
            m_queueCv.wait(lock, [this] { return m_bStop || !m_tasks.empty(); });
            if (m_bStop) {
                // Saves already asked for still run: quitting right after a save loses nothing.
                auto it = std::find_if(m_tasks.begin(), m_tasks.end(),
                                       [](const DataFileTask& t) { return t.TaskType == DATA_FILE_TASK_WRITE; });
                if (it == m_tasks.end()) {
                    m_tasks.clear();
                    break;
                }
                task = std::move(*it);
                // Removes the save and everything queued ahead of it. With read, save A, import,
                // save B in the queue at the stop, A runs, then B, and the read and the import are
                // dropped.
                m_tasks.erase(m_tasks.begin(), it + 1);
            } else {
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
        }
        RunTask(task);
    }
    Log()->Write(kInfo, "CDataFileMgr::TaskFunc End!");
}

void CDataFileMgr::RunTask(const DataFileTask& task)
{
    const std::string ext = GetLowerExtension(task.FilePath);
    switch (task.TaskType) {
    case DATA_FILE_TASK_READ:
        if (ext == ".trv")
            ReadTRVFile(task);
        else if (ext == ".cif")
            ReadCIFFile(task);
        else if (ext == ".gds")
            ReadGDSFile(task);
        else
            UnknownFile(task, "CDataFileMgr::TaskFunc(Read) Unknown File! FilePath:%s");
        break;
    case DATA_FILE_TASK_WRITE:
        if (ext == ".trv")
            WriteTRVFile(task);
        else
            UnknownFile(task, "CDataFileMgr::TaskFunc(Write) Unknown File! FilePath:%s");
        break;
    case DATA_FILE_TASK_EDF2CIF:
        if (ext == ".edf")
            EDF2CIF(task);
        else
            UnknownFile(task, "CDataFileMgr::TaskFunc(Trans) Unknown File! FilePath:%s");
        break;
    case DATA_FILE_TASK_IMPORT:
        if (ext == ".trv")
            ImportTRV(task);
        else if (ext == ".cif")
            ImportCIF(task);
        else if (ext == ".gds")
            ImportGDS(task);
        else if (ext == ".bmp")
            ImportBMP(task);
        else
            UnknownFile(task, "CDataFileMgr::TaskFunc(Import) Unknown File! FilePath:%s");
        break;
    case DATA_FILE_TASK_EDF2GDS: {
        // This task type carries its files in FilePaths, so the extension worked out above plays
        // no part. One file of another kind refuses the whole list. The empty test is needed
        // because all_of is true for an empty range.
        const bool allEdf = !task.FilePaths.empty() &&
                            std::all_of(task.FilePaths.begin(), task.FilePaths.end(),
                                        [](const std::string& p) { return GetLowerExtension(p) == ".edf"; });
        if (allEdf)
            EDF2GDS(task);
        else
            UnknownFile(task, "CDataFileMgr::TaskFunc(Trans) Unknown File! FilePath:%s");
        break;
    }
    default:
        // No callback belongs to an unknown type, so the listener is not called; the path is still
        // freed so that it can be opened again.
        Log()->Write(kWarn, "CDataFileMgr::TaskFunc Unknown TaskType! TaskType:%u, FilePath:%s",
                     static_cast<unsigned>(task.TaskType), task.FilePath.c_str());
        if (!task.FilePath.empty())
            DeleteDataFile(task.FilePath);
        break;
    }
}

// Ends a refused task the way a failed one ends: the path leaves the registry and the listener
// gets the callback of that task type with false, so whoever asked is not left waiting.
void CDataFileMgr::UnknownFile(const DataFileTask& task, const char* what)
{
    const bool list = task.TaskType == DATA_FILE_TASK_EDF2GDS;
    std::string shown = task.FilePath;
    if (list) {
        shown.clear();
        // Joins the list for the log as "a.edf | b.txt".
        for (const std::string& p : task.FilePaths)
            shown += (shown.empty() ? "" : " | ") + p;
    }
    // what is one of the fixed lines above, each with a single %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Log()->Write(kError, what, shown.c_str());
#pragma GCC diagnostic pop
    // A save into the design database leaves the registry alone, here as in WriteTRVFile, so its
    // path is not taken out. Each other task type gives back what it holds.
    if (list) {
        DeleteDataFile(task.FilePaths);
        if (!task.FilePath.empty())
            DeleteDataFile(task.FilePath);
    } else if (!(task.TaskType == DATA_FILE_TASK_WRITE && task.IsDataBase))
        DeleteDataFile(task.FilePath);
    const auto listener = Listener();
    if (!listener)
        return;
    switch (task.TaskType) {
    case DATA_FILE_TASK_READ: listener->LoadTRV(task.EntityOperationObjectID, task.CellHandle, "", false); break;
    case DATA_FILE_TASK_WRITE:
        // Kept before the callback, so the listener can take the reason from inside SaveTRV.
        KeepSaveFailure(task.EntityOperationObjectID, "不是trv文件");
        listener->SaveTRV(task.EntityOperationObjectID, false);
        break;
    case DATA_FILE_TASK_EDF2CIF:
        KeepExportFailure(std::string());
        listener->EDF2CIF(false);
        break;
    case DATA_FILE_TASK_IMPORT:
        // A picture import names the document it goes into, while an import into the design
        // database has document id 0. That id decides which callback reports the result.
        if (task.EntityOperationObjectID != 0)
            listener->BMPFileImportResult(task.EntityOperationObjectID, task.CellHandle, false);
        else
            listener->ImportResult(false);
        break;
    case DATA_FILE_TASK_EDF2GDS:
        KeepExportFailure(std::string());
        listener->EDF2GDS(false);
        break;
    default: break;
    }
}

// Reads the project on its own first and moves its cells, work areas and layers into the document
// once the whole file has been read, so a failed read does not touch the document. What the user
// should know about a file that did open is gathered afterwards as warnings.
void CDataFileMgr::ReadTRVFile(const DataFileTask& task)
{
    CTRVDataFile project;
    std::string name;
    const bool ok = project.OpenTRVFile(task.FilePath, task.CellHandle, name);
    // A plain open tells the cell the project opens at, the one it was saved from.
    uint32_t cellHandle = task.CellHandle;
    // The name is looked up here because TakeCellList below hands the cells away. A caller that
    // asked for a cell, or opened a library entry, gets back the handle it passed.
    if (ok && cellHandle == 0 && !task.IsDataBase && project.GetOpenCell() != 0) {
        cellHandle = project.GetOpenCell();
        for (const auto& cell : project.GetCellList())
            if (cell->Handle == cellHandle)
                name = cell->CellName;
    }
    std::vector<std::string> beyondLayout;
    if (ok) {
        const auto document = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(task.EntityOperationObjectID);
        if (document) {
            CStatistics timer;
            timer.Start();
            // Done while the project still owns the cells, before SetCellList makes them visible
            // in the document. A failure ends this loop but not the open: the cells are handed
            // over all the same.
            for (const auto& cell : project.GetCellList()) {
                if (!CEntityDataMgr::GenerateUndoList(cell.get())) {
                    Log()->Write(kError, "CDataFileMgr::GenerateUndoList GenerateUndoList Failed! Handle:%u",
                                 cell->Handle);
                    break;
                }
            }
            timer.FunctionFinish("CDataFileMgr::GenerateUndoList");
            const WorkAreaMap areas = project.GetWorkAreaMap();
            const std::vector<STRUCT_LAYER_INFO> layers = project.GetLayerList();
            document->GetEntityDataMgr()->SetCellList(project.TakeCellList());
            // Opened as they are, but said: a project written before placed geometry was
            // checked may hold shapes no exposure or GDSII file can carry.
            beyondLayout = document->GetEntityDataMgr()->FindCellsBeyondLayout();
            document->GetWorkAreaInfo()->SetAllWorkAreaParam(areas);
            document->GetLayerTable()->SetAllLayer(layers);
            // Comes after the cells, work areas and layers are in place, so that the freshly
            // filled document counts as unmodified.
            document->GetEntityDataMgr()->SetUnmodified();
            // Links the document to its library entry by path. WriteTRVFile sets the same link
            // again when a save into the library fails.
            if (task.IsDataBase)
                CDataBaseMgr::GetInstance()->GetCache().SetMasterStructInfo(task.EntityOperationObjectID, task.FilePath);
        } else {
            Log()->Write(kError, "CDataFileMgr::ReadTRVFile Not Find EntityOperation! EntityOperationID:%u FilePath:%s",
                         task.EntityOperationObjectID, task.FilePath.c_str());
        }
    }
    std::vector<std::string> warnings;
    if (ok && !project.GetCellsWithoutList().empty()) {
        // Said to the user as well as logged: the next save would write those cells empty.
        std::string names;
        for (const std::string& cell : project.GetCellsWithoutList())
            names += (names.empty() ? "" : "、") + cell;
        warnings.push_back(std::to_string(project.GetCellsWithoutList().size()) + "个单元缺少图形列表，已按空单元读入：" +
                           names);
    }
    for (const auto& [oldName, newName] : project.GetRenamedCells())
        warnings.push_back("单元重名，已改名：" + oldName + " → " + newName);
    if (!beyondLayout.empty()) {
        std::string names;
        for (const std::string& cell : beyondLayout)
            names += (names.empty() ? "" : "、") + cell;
        warnings.push_back("单元 " + names + " 的图形超出版图范围");
    }
    if (ok && project.GetShortShapeCount() > 0)
        warnings.push_back(std::to_string(project.GetShortShapeCount()) + " 个少于3个点的图形未读入");
    if (ok)
        warnings.insert(warnings.end(), project.GetReadWarnings().begin(), project.GetReadWarnings().end());
    // Passed on even when empty, which removes warnings an earlier open of the same document left
    // untaken. The failure text in the next call works the same way.
    KeepLoadWarnings(task.EntityOperationObjectID, std::move(warnings));
    KeepFailure(task.EntityOperationObjectID, ok ? std::string() : project.GetFailure());
    // Cleared only now, because the warnings and the failure text above are read from the project.
    project.Clear();
    DeleteDataFile(task.FilePath);
    if (const auto listener = Listener())
        listener->LoadTRV(task.EntityOperationObjectID, ok ? cellHandle : task.CellHandle, name, ok);
}

void CDataFileMgr::SetReadHookForTesting(std::function<void()> hook)
{
    g_readHook.Set(std::move(hook));
}

namespace {

// The readers' workers could not start (their stacks take address space, the one thing thread
// creation runs short of here): the read ends as out of memory, before it began.
[[noreturn]] void ShortOfRoomToStart(ImportMemoryStep& step)
{
    // Set before the throw, because GuardedLayoutRead shares this variable and names it in the log
    // when no worker noted a step of its own.
    step = ImportMemoryStep::Start;
    throw std::bad_alloc();
}

// A read that failed without saying why: a file that could not be mapped for want of address
// space ends as out of memory.
void NoRoomToMap(const std::string& path, ImportMemoryStep& step)
{
    std::error_code ec;
    const uintmax_t bytes = std::filesystem::file_size(path, ec);
    // A 3 GB file with 2 GB available ends as out of memory; with 4 GB available the failure stays
    // without a reason. When the size cannot be read, as for a missing file, nothing is concluded
    // from it.
    if (!ec && double(bytes) > platform::AvailableMemoryBytes())
        ShortOfRoomToStart(step);
}

// A CIF or GDSII read (into a document or into the design database): refused before reading when
// the file cannot fit in the memory this process can still have, and ended as failed with
// "内存不足" when memory runs out at any step, with nothing of it kept: the cells read are
// destroyed, the workers stopped, and undo() puts back what the steps changed (the document
// emptied again). The other documents are not touched. where names the log lines ("CDataFileMgr::
// ReadGDSFile"), verb the refusal ("打开" or "导入").
template <typename Reader, typename Steps, typename Undo>
bool GuardedLayoutRead(const std::string& path, const char* where, const char* verb, Reader& reader,
                       std::string& failure, Steps steps, Undo undo)
{
    constexpr bool gds = std::is_same_v<Reader, CGDSDataFile>;
    failure = ImportMemoryRefusal(path, gds, verb);
    // Returns before the reader has been started, so there is nothing to stop or undo.
    if (!failure.empty()) {
        Log()->Write(kError, "%s Not Enough Memory! FilePath:%s, %s", where, path.c_str(), failure.c_str());
        return false;
    }
    if (const auto hook = g_readHook.Get())
        hook();
    TakeOutOfMemoryStep();  // an earlier read's
    // The steps move this on as they go, so after a throw it still names the stage that ran out.
    ImportMemoryStep step = ImportMemoryStep::Document;
    bool ok = false, threw = false;
    try {
        ok = steps(step);
    } catch (const std::bad_alloc&) {
        // Only noted here. The cleanup runs after the handler, when the locals of the steps are
        // already destroyed and their memory is back. Exceptions other than bad_alloc are not
        // caught and pass to the caller.
        threw = true;
    }
    // On a normal return the steps have stopped the reader themselves. A throw skips that part, so
    // it is made up for here before undo() puts the document back.
    if (threw) {
        reader.ClearCache();
        reader.UnInit();
        undo();
    }
    // A worker that ran short noted where; the read then failed without throwing.
    const ImportMemoryStep noted = TakeOutOfMemoryStep();
    // A read that succeeded counts as such even if a worker noted a step. A failure without a note
    // returns false and leaves the reader's own reason in failure. A throw, or a failure with a
    // note, goes on to be reported as out of memory.
    if (!threw && (ok || noted == ImportMemoryStep::None))
        return ok;
    failure = kOutOfMemoryReason;
    // A worker's note is preferred to step, since it comes from the place that ran short, while
    // step tells just the stage this thread had reached.
    Log()->Write(kError, "%s Out Of Memory! FilePath:%s, Step:%s", where, path.c_str(),
                 ImportMemoryStepName(noted != ImportMemoryStep::None ? noted : step));
    return false;
}

// The shared steps of the CIF and GDSII reads into a document.
template <typename Reader, typename OpenFn>
bool ReadIntoDocument(const DataFileTask& task, Reader& reader, OpenFn open, const char* where, std::string& failure)
{
    // Declared outside the steps so that the undo step can see it. While it is null, no document
    // has been reached and there is nothing to empty.
    std::shared_ptr<CEntityOperation> document;
    const bool ok = GuardedLayoutRead(
        task.FilePath, where, "打开", reader, failure,
        [&](ImportMemoryStep& step) {
            if (!reader.Init()) {
                Log()->Write(kError, "%s %sDataFile Init Failed! EntityOperationID:%u FilePath:%s", where,
                             std::is_same_v<Reader, CGDSDataFile> ? "GDS" : "CIF", task.EntityOperationObjectID,
                             task.FilePath.c_str());
                ShortOfRoomToStart(step);
            }
            step = ImportMemoryStep::Read;
            const bool opened = open(reader, task.FilePath);
            if (!opened)
                failure = reader.GetFailure();
            // Only a failure without a text is tested for lack of room; a reason given by the
            // reader stands. The call may throw, which skips the rest of the steps and leads into
            // the cleanup of GuardedLayoutRead.
            if (!opened && failure.empty())
                NoRoomToMap(task.FilePath, step);
            step = ImportMemoryStep::Document;
            if (opened) {
                // Looked up after the read, not before, because the document may have been closed
                // while a large file was being read. The cells are dropped in that case.
                document = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(task.EntityOperationObjectID);
                if (document) {
                    // The cells move from the reader into this vector and on into the document, so
                    // they are not copied and have one owner at each moment.
                    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
                    reader.GetCellList(cells);
                    document->GetEntityDataMgr()->SetCellList(std::move(cells));
                    document->GetEntityDataMgr()->SetUnmodified();
                } else {
                    reader.ClearCache();
                    Log()->Write(kError, "%s Not Find EntityOperation! EntityOperationID:%u FilePath:%s", where,
                                 task.EntityOperationObjectID, task.FilePath.c_str());
                }
            }
            reader.UnInit();
            return opened;
        },
        [&] {
            // The facade emptied the document before the read: it is left empty again.
            if (document)
                document->GetEntityDataMgr()->SetCellList({});
        });
    return ok;
}

}  // namespace

void CDataFileMgr::KeepLoadLayerMerges(uint32_t entityOperationObjectId, ImportLayerMerges merges)
{
    // m_mergesMutex guards the kept warnings and failure texts as well as the layer merges. They
    // are stored on the task thread and may be taken from another one.
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    // Erased before the test for an empty value, so a load without merges also removes those of an
    // earlier load of the same document.
    m_loadMerges.erase(entityOperationObjectId);
    if (!merges.Any())
        return;
    // Bounds what piles up when results are not taken: with 64 documents kept, the first entry
    // makes room for the new one.
    if (m_loadMerges.size() >= 64)
        m_loadMerges.erase(m_loadMerges.begin());
    m_loadMerges.emplace(entityOperationObjectId, std::move(merges));
}

void CDataFileMgr::KeepLoadWarnings(uint32_t entityOperationObjectId, std::vector<std::string> warnings)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    m_loadWarnings.erase(entityOperationObjectId);
    if (warnings.empty())
        return;
    if (m_loadWarnings.size() >= 64)
        m_loadWarnings.erase(m_loadWarnings.begin());
    m_loadWarnings.emplace(entityOperationObjectId, std::move(warnings));
}

namespace {

// What is kept for a document until taken: the last value per document, none for an empty one,
// at most 64 documents (the oldest id goes first).
template <typename Map>
void KeepForDocument(Map& map, uint32_t id, typename Map::mapped_type value)
{
    map.erase(id);
    if (value.empty())
        return;
    if (map.size() >= 64)
        map.erase(map.begin());
    map.emplace(id, std::move(value));
}

// Taking removes the value, so a second call gives an empty one, as does an id with nothing kept.
// Neither this nor KeepForDocument locks; the caller must hold m_mergesMutex.
template <typename Map>
typename Map::mapped_type TakeForDocument(Map& map, uint32_t id)
{
    auto it = map.find(id);
    if (it == map.end())
        return {};
    typename Map::mapped_type value = std::move(it->second);
    map.erase(it);
    return value;
}

}  // namespace

// Called with an empty text after a success, which clears the reason of an earlier failure of the
// same document.
void CDataFileMgr::KeepFailure(uint32_t entityOperationObjectId, const std::string& failure)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    KeepForDocument(m_failures, entityOperationObjectId, failure);
}

std::string CDataFileMgr::TakeFailure(uint32_t entityOperationObjectId)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    return TakeForDocument(m_failures, entityOperationObjectId);
}

// Imports into the design database belong to no document, so there is one slot for them and each
// import overwrites the text of the one before.
void CDataFileMgr::KeepImportFailure(const std::string& failure)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    m_strImportFailure = failure;
}

std::string CDataFileMgr::TakeImportFailure()
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    // exchange leaves the slot definitely empty, which a plain move from a string does not
    // promise, so a reason is reported once.
    return std::exchange(m_strImportFailure, std::string());
}

// One slot serves both conversions, to CIF and to GDSII; the later one replaces the text of the
// earlier.
void CDataFileMgr::KeepExportFailure(const std::string& failure)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    m_strExportFailure = failure;
}

std::string CDataFileMgr::TakeExportFailure()
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    return std::exchange(m_strExportFailure, std::string());
}

// Kept apart from m_failures, so a failed save and a failed load of the same document do not
// overwrite each other's reason.
void CDataFileMgr::KeepSaveFailure(uint32_t entityOperationObjectId, std::string reason)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    KeepForDocument(m_saveFailures, entityOperationObjectId, std::move(reason));
}

std::string CDataFileMgr::TakeSaveFailure(uint32_t entityOperationObjectId)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    return TakeForDocument(m_saveFailures, entityOperationObjectId);
}

std::vector<std::string> CDataFileMgr::TakeLoadWarnings(uint32_t entityOperationObjectId)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    auto it = m_loadWarnings.find(entityOperationObjectId);
    if (it == m_loadWarnings.end())
        return {};
    // Moved out before the erase, which destroys the map's own element.
    std::vector<std::string> warnings = std::move(it->second);
    m_loadWarnings.erase(it);
    return warnings;
}

ImportLayerMerges CDataFileMgr::TakeLoadLayerMerges(uint32_t entityOperationObjectId)
{
    std::lock_guard<std::mutex> lock(m_mergesMutex);
    auto it = m_loadMerges.find(entityOperationObjectId);
    if (it == m_loadMerges.end())
        return {};
    ImportLayerMerges merges = std::move(it->second);
    m_loadMerges.erase(it);
    return merges;
}

void CDataFileMgr::ReadCIFFile(const DataFileTask& task)
{
    CCIFDataFile reader;
    std::string failure;
    const bool ok = ReadIntoDocument(
        task, reader, [](CCIFDataFile& r, const std::string& p) { return r.OpenCIFFile(p); },
        "CDataFileMgr::ReadCIFFile", failure);
    // Read after the reader has been stopped, so its UnInit has to leave the merges in place. A
    // failed read stores empty merges, which clears older ones.
    KeepLoadLayerMerges(task.EntityOperationObjectID, ok ? reader.GetLayerMerges() : ImportLayerMerges{});
    KeepFailure(task.EntityOperationObjectID, ok ? std::string() : failure);
    // Freed before the callback, so a listener that opens the same path again from inside LoadCif
    // does not find it still registered.
    DeleteDataFile(task.FilePath);
    if (const auto listener = Listener())
        listener->LoadCif(task.EntityOperationObjectID, ok);
}

void CDataFileMgr::ReadGDSFile(const DataFileTask& task)
{
    CStatistics timer;
    timer.Start();
    CGDSDataFile reader;
    std::string failure;
    const bool ok = ReadIntoDocument(
        task, reader, [](CGDSDataFile& r, const std::string& p) { return r.OpenGDSFile(p); },
        "CDataFileMgr::ReadGDSFile", failure);
    KeepLoadLayerMerges(task.EntityOperationObjectID, ok ? reader.GetLayerMerges() : ImportLayerMerges{});
    KeepFailure(task.EntityOperationObjectID, ok ? std::string() : failure);
    DeleteDataFile(task.FilePath);
    if (const auto listener = Listener())
        listener->LoadGDS(task.EntityOperationObjectID, ok);
    // Measured after the callback, so the logged time includes what the listener does in LoadGDS.
    timer.FunctionFinish("CDataFileMgr::ReadGDSFile");
}

void CDataFileMgr::SetWriteHookForTesting(std::function<void()> hook)
{
    g_writeHook.Set(std::move(hook));
}

// Writes from a copy of the cells, so editing can go on meanwhile. The two kinds of save end
// differently: a plain one frees its path and reports either result, while one into the design
// database closes its document on success and calls the listener only on failure.
void CDataFileMgr::WriteTRVFile(const DataFileTask& task)
{
    bool ok = false;
    std::string reason;
    const auto document = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(task.EntityOperationObjectID);
    if (!document) {
        Log()->Write(kError, "CDataFileMgr::WriteTRVFile Not Find EntityOperation! EntityOperationID:%u FilePath:%s",
                     task.EntityOperationObjectID, task.FilePath.c_str());
        reason = "文档已关闭";
    } else {
        // The cells without their history: a snapshot text per edit can weigh many times the cell.
        std::vector<STRUCT_CELL> cells;
        // Changes made while the copy is written are not in the file: what it holds is the
        // state counted before the copy.
        const uint64_t changes = document->GetEntityDataMgr()->GetChangeCount();
        document->GetEntityDataMgr()->CopyAllCellsWithoutHistory(cells);
        // Stops before the file is opened, so an existing project is not replaced by one without
        // cells.
        if (cells.empty()) {
            Log()->Write(kError, "CDataFileMgr::WriteTRVFile Not Find CellHandle! EntityOperationID:%u FilePath:%s",
                         task.EntityOperationObjectID, task.FilePath.c_str());
            reason = "文档中没有图块";
        } else if (task.IsDataBase && !IsInDataBaseFolder(task.FilePath)) {
            Log()->Write(kError, "CDataFileMgr::WriteTRVFile Outside DataBase! EntityOperationID:%u FilePath:%s",
                         task.EntityOperationObjectID, task.FilePath.c_str());
            reason = "文件不在DataBase文件夹中";
        } else {
            const WorkAreaMap areas = document->GetWorkAreaInfo()->GetAllWorkAreaParam();
            const std::vector<STRUCT_LAYER_INFO> layers = document->GetLayerTable()->GetAllLayer();
            // Runs between the copy and the write, the moment at which an edit reaches the
            // document but not the file.
            if (const auto hook = g_writeHook.Get())
                hook();
            CTRVDataFile project;
            ok = project.SaveTRVFile(task.FilePath, cells, areas, layers, task.CellHandle);
            if (!ok)
                reason = SaveFailureReason(project.GetSaveErrorCode(), project.GetSaveError());
            if (ok && !task.IsCopy) {
                // Each history restarts at what the file holds; an edit made meanwhile stays on
                // top. A copy written elsewhere leaves the document's history as it is.
                for (const STRUCT_CELL& cell : cells)
                    document->GetEntityDataMgr()->RestartHistoryAt(cell.Handle, cell, changes);
                // Left out for a save into the design database, since its document is destroyed
                // below once the file is written.
                if (!task.IsDataBase)
                    document->GetEntityDataMgr()->SetUnmodified(changes);
            }
        }
    }
    KeepSaveFailure(task.EntityOperationObjectID, ok ? std::string() : reason);
    if (!task.IsDataBase) {
        DeleteDataFile(task.FilePath);
        if (const auto listener = Listener())
            listener->SaveTRV(task.EntityOperationObjectID, ok);
        return;
    }
    Log()->Write(kInfo, "CDataFileMgr::WriteTRVFile Over! EntityOperationID:%u FilePath:%s",
                 task.EntityOperationObjectID, task.FilePath.c_str());
    // ok can be true only when a document was found, so the pointer needs no test here. The shared
    // pointer keeps the object alive until the return, even after the manager has let it go.
    if (ok) {
        document->SetSavePending(false);
        CEntityOperationMgr::GetInstance()->DestroyEntityOperationObject(task.EntityOperationObjectID);
        return;
    }
    // The edits were not saved: keep the document open and linked, and say so.
    if (document) {
        CDataBaseMgr::GetInstance()->GetCache().SetMasterStructInfo(task.EntityOperationObjectID, task.FilePath);
        document->SetSavePending(false);
    }
    if (const auto listener = Listener())
        listener->SaveTRV(task.EntityOperationObjectID, false);
}

void CDataFileMgr::ImportTRV(const DataFileTask& task)
{
    // The steps form a chain in which each runs only if those before it succeeded: open the
    // project, check that no entry has this copy yet, save the copy, list it. Checking first keeps
    // an existing entry's file from being overwritten, and saving before listing lets
    // ListDataBaseCopy remove the copy when the index refuses it.
    CTRVDataFile project;
    std::string name;
    bool ok = project.OpenTRVFile(task.FilePath, task.CellHandle, name);
    // Replaces the text of an earlier import right away; a later step that fails overwrites it
    // with its own reason.
    KeepImportFailure(project.GetFailure());
    if (!ok) {
        Log()->Write(kError, "CDataFileMgr::ImportTRV OpenTRVFile Failed! FilePath:%s", task.FilePath.c_str());
    } else if (HasDataBaseCopy(task.FilePath) ||
               !project.SaveDataBaseFile(task.FilePath, project.GetCellList(), project.GetWorkAreaMap(),
                                         project.GetLayerList())) {
        ok = false;
        KeepImportFailure(SaveFailureReason(project.GetSaveErrorCode(), project.GetSaveError()));
        Log()->Write(kError, "CDataFileMgr::ImportTRV SaveDataBaseFile Failed! FilePath:%s", task.FilePath.c_str());
    } else if (std::string failure; !ListDataBaseCopy(task.FilePath, project.GetCellList(), failure)) {
        ok = false;
        KeepImportFailure(failure);
        Log()->Write(kError, "CDataFileMgr::ImportTRV GenerateStatisticsInfo Failed! FilePath:%s",
                     task.FilePath.c_str());
    } else {
        Log()->Write(kInfo, "CDataFileMgr::ImportTRV Success! FilePath:%s", task.FilePath.c_str());
    }
    DeleteDataFile(task.FilePath);
    project.Clear();
    if (const auto listener = Listener())
        listener->ImportResult(ok);
}

namespace {

// The shared steps of the CIF and GDSII imports into the design database. what is "CIF" or
// "GDS", naming the log lines.
template <typename Reader, typename OpenFn>
bool ImportIntoDataBase(const std::string& path, Reader& reader, OpenFn open, const char* what, std::string& failure)
{
    // Kept in a string of this function because GuardedLayoutRead and the steps use its characters
    // through c_str() until the call returns.
    const std::string where = std::string("CDataFileMgr::Import") + what;
    return GuardedLayoutRead(
        path, where.c_str(), "导入", reader, failure,
        [&](ImportMemoryStep& step) {
            if (!reader.Init()) {
                Log()->Write(kError, "%s %sDataFile Init Failed! FilePath:%s", where.c_str(), what, path.c_str());
                ShortOfRoomToStart(step);
            }
            step = ImportMemoryStep::Read;
            bool ok = open(reader, path);
            step = ImportMemoryStep::Document;
            // Owned inside the steps, so running out of memory destroys the cells as the exception
            // leaves. No document is involved, which is why the undo step at the end is empty.
            std::vector<std::unique_ptr<STRUCT_CELL>> cells;
            if (!ok) {
                failure = reader.GetFailure();
                if (failure.empty())
                    NoRoomToMap(path, step);
                Log()->Write(kError, "%s Open%sFile Failed! FilePath:%s", where.c_str(), what, path.c_str());
            } else {
                reader.GetCellList(cells);
                CTRVDataFile project;
                // The check comes first, so an existing copy is not overwritten. Unlike a project
                // import, which passes on its own work areas and layers, this one stores an empty
                // work-area map and the default layer list.
                if (HasDataBaseCopy(path) ||
                    !project.SaveDataBaseFile(path, cells, WorkAreaMap{}, BuildDefaultLayerList())) {
                    ok = false;
                    failure = SaveFailureReason(project.GetSaveErrorCode(), project.GetSaveError());
                    Log()->Write(kError, "%s SaveDataBaseFile Failed! FilePath:%s", where.c_str(), path.c_str());
                } else if (!ListDataBaseCopy(path, cells, failure)) {
                    ok = false;
                    Log()->Write(kError, "%s GenerateStatisticsInfo Failed! FilePath:%s", where.c_str(), path.c_str());
                } else {
                    Log()->Write(kInfo, "%s Success! FilePath:%s", where.c_str(), path.c_str());
                }
            }
            // Reached after success and failure alike. Only a throw skips it, and then
            // GuardedLayoutRead does the same cleanup.
            reader.UnInit();
            reader.ClearCache();
            return ok;
        },
        [] {});
}

}  // namespace

void CDataFileMgr::ImportCIF(const DataFileTask& task)
{
    CCIFDataFile reader;
    std::string failure;
    const bool ok = ImportIntoDataBase(
        task.FilePath, reader, [](CCIFDataFile& r, const std::string& p) { return r.OpenCIFFile(p); }, "CIF",
        failure);
    // Goes to the single import slot, as the result belongs to no document; a picture import keeps
    // its reason by document id instead.
    KeepImportFailure(failure);
    DeleteDataFile(task.FilePath);
    if (const auto listener = Listener())
        listener->ImportResult(ok);
}

void CDataFileMgr::ImportGDS(const DataFileTask& task)
{
    // Declared out here and passed by reference, because GuardedLayoutRead has to reach the reader
    // after a throw to clear and stop it.
    CGDSDataFile reader;
    std::string failure;
    const bool ok = ImportIntoDataBase(
        task.FilePath, reader, [](CGDSDataFile& r, const std::string& p) { return r.OpenGDSFile(p); }, "GDS",
        failure);
    KeepImportFailure(failure);
    DeleteDataFile(task.FilePath);
    if (const auto listener = Listener())
        listener->ImportResult(ok);
}

// Turns a picture into shapes by way of a temporary GDSII file: the BMP is read, written out as
// GDSII, read back with the ordinary reader, and the shapes are cloned into the target cell as one
// edit. Everything that can be checked beforehand is checked before that file is written.
void CDataFileMgr::ImportBMP(const DataFileTask& task)
{
    // Each way out goes through this lambda, so the path is freed and the listener told exactly
    // once. A reason must be kept before it is called.
    const auto finish = [&](bool ok) {
        DeleteDataFile(task.FilePath);
        if (const auto listener = Listener())
            listener->BMPFileImportResult(task.EntityOperationObjectID, task.CellHandle, ok);
    };
    // Layers 0 to 63 pass, and zero or negative sizes do not. The finite tests keep NaN and
    // infinity out of the coordinate arithmetic further down.
    if (task.layer < 0 || task.layer > 63 || !std::isfinite(task.width) || !std::isfinite(task.height) ||
        !(task.width > 0) || !(task.height > 0) || !std::isfinite(task.uPos) || !std::isfinite(task.vPos)) {
        Log()->Write(kError, "CDataFileMgr::ImportBMP Bad Parameter! Layer:%d Width:%g Height:%g FilePath:%s",
                     task.layer, task.width, task.height, task.FilePath.c_str());
        return finish(false);
    }
    CBmpImage image;
    const int read = ReadBmpFile(task.FilePath, image, task.GreyLevel);
    if (read != BMP_OK) {
        Log()->Write(kError, "CDataFileMgr::ImportBMP ReadBmpFile Failed! Result:%d FilePath:%s", read,
                     task.FilePath.c_str());
        KeepFailure(task.EntityOperationObjectID, "图片文件无法读取(须为24位BMP)");
        return finish(false);
    }
    const std::string folder = GetAppDirectory() + "Dest/Bmp";
    // The folder is expected to exist and is not created here.
    if (!IsPathExists(folder)) {
        Log()->Write(kError, "CDataFileMgr::ImportBMP Folder Not Exists! Folder:%s", folder.c_str());
        KeepFailure(task.EntityOperationObjectID, "临时文件夹不存在：" + folder);
        return finish(false);
    }
    const auto document = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(task.EntityOperationObjectID);
    if (!document) {
        Log()->Write(kError, "CDataFileMgr::ImportBMP Not Find EntityOperation! EntityOperationID:%u FilePath:%s",
                     task.EntityOperationObjectID, task.FilePath.c_str());
        KeepFailure(task.EntityOperationObjectID, "找不到文档");
        return finish(false);
    }
    // A plain pointer into the document. The shared pointer above is held to the end of the
    // function, so closing the document meanwhile does not leave it dangling.
    CEntityDataMgr* data = document->GetEntityDataMgr();
    std::string cellName;
    // Handle 0 names no cell. The name is copied inside the callback, so no reference to the cell
    // is held after ReadCell returns.
    if (task.CellHandle == 0 ||
        !data->ReadCell(task.CellHandle, [&](const STRUCT_CELL& cell) { cellName = cell.CellName; })) {
        Log()->Write(kError, "CDataFileMgr::ImportBMP Not Find Cell! CellHandle:%u FilePath:%s", task.CellHandle,
                     task.FilePath.c_str());
        KeepFailure(task.EntityOperationObjectID, "找不到单元");
        return finish(false);
    }
    // Only [A-Za-z0-9_] from the cell name: the file stays inside the folder whatever the name.
    const std::string temp =
        folder + "/temp_" + SanitizedName(cellName) + "_" + std::to_string(task.CellHandle) + ".gds";
    // The picture covers (u, v - height) to (u + width, v) in um.
    const EntityBox picture{task.uPos * 1000.0, (task.vPos - task.height) * 1000.0,
                            (task.uPos + task.width) * 1000.0, task.vPos * 1000.0};
    // With u 10, v 20, width 5 and height 4 the box runs from (10000, 16000) to (15000, 20000).
    // Testing it here refuses a misplaced picture before any file is written; the edit itself is
    // tested again when the shapes are added.
    if (!IsWithinLayout(picture)) {
        Log()->Write(kError, "CDataFileMgr::ImportBMP Beyond Layout! FilePath:%s", task.FilePath.c_str());
        KeepFailure(task.EntityOperationObjectID, kBeyondLayoutMessage);
        return finish(false);
    }
    std::string written;
    if (!image.WriteGDS(temp, cellName, task.uPos, task.vPos, task.width, task.height, task.layer, task.datatype,
                        &written)) {
        Log()->Write(kError, "CDataFileMgr::ImportBMP WriteGDS Failed! FilePath:%s, Reason:%s", temp.c_str(),
                     written.c_str());
        // A full disk is said as the conversions say it, any other refusal of the disk in its
        // own words.
        KeepFailure(task.EntityOperationObjectID,
                    written == SaveFailureReason(ENOSPC, "") ? TemporaryFolderFullReason(folder)
                    : written.empty() ? "临时文件写入失败（" + temp + "）"
                                      : "临时文件写入失败：" + written + "（" + temp + "）");
        std::error_code ec;
        // A failed write may leave part of a file behind.
        std::filesystem::remove(temp, ec);
        return finish(false);
    }
    // The picture is in the file now, so its pixels are released before the reader builds the
    // shapes and the two do not take up memory together.
    image.FreePixels();
    bool ok = false;
    CGDSDataFile reader;
    if (!reader.Init()) {
        Log()->Write(kError, "CDataFileMgr::ImportBMP GDSDataFile Init Failed! FilePath:%s", temp.c_str());
        KeepFailure(task.EntityOperationObjectID, "临时文件无法读取：" + temp);
    } else {
        ok = reader.OpenGDSFile(temp);
        if (ok) {
            std::vector<std::unique_ptr<STRUCT_CELL>> cells;
            reader.GetCellList(cells);
            // The shapes keep the handles the read drew for them, one block for the whole
            // picture; a refused picture hands them back, the counter where it was.
            std::vector<std::unique_ptr<STRUCT_ENTITY>> shapes;
            // Started at the opposite ends, so the first record sets both. They give the span of
            // handles this read drew, which is needed if the picture is refused.
            uint32_t lowest = UINT32_MAX, highest = 0;
            size_t records = 0;
            // Cells are counted along with their entities because both carry handles. An entity
            // that cannot be cloned adds no shape but still counts as a record, so the two numbers
            // may differ.
            for (const auto& cell : cells) {
                ++records;
                lowest = std::min(lowest, cell->Handle);
                highest = std::max(highest, cell->Handle);
                for (const auto& entity : cell->EntityList) {
                    ++records;
                    lowest = std::min(lowest, entity->Handle);
                    highest = std::max(highest, entity->Handle);
                    if (std::unique_ptr<STRUCT_ENTITY> copy = CloneEntity(entity.get())) {
                        copy->Dose = task.dose;
                        copy->LayerID = task.layer;
                        shapes.push_back(std::move(copy));
                    }
                }
            }
            // The picture is one edit of the cell, one step of its history, refused whole when
            // it or a cell placing this one would reach beyond the layout, or when it makes more
            // shapes than one edit may (what a project keeps free of handles covers that many).
            const bool tooMany = shapes.size() > data->GetEntityLimit();
            // A picture with too many shapes is not offered to the cell at all. A refused result
            // is made up in its place, so both cases go through the same failure branch below.
            const CEntityDataMgr::RecordsEdit edit =
                tooMany ? CEntityDataMgr::RecordsEdit{0, 0, 0, true}
                        : data->AddEntitiesToCell(task.CellHandle, shapes, false, true, "CDataFileMgr::ImportBMP");
            ok = edit.Ok();
            if (!ok) {
                if (tooMany)
                    Log()->Write(kError, "CDataFileMgr::ImportBMP Too Many Shapes! Count:%zu, Limit:%llu",
                                 shapes.size(), static_cast<unsigned long long>(data->GetEntityLimit()));
                KeepFailure(task.EntityOperationObjectID,
                            tooMany ? "图片生成 " + std::to_string(shapes.size()) + " 个图形，超过上限 " +
                                          std::to_string(data->GetEntityLimit())
                            : edit.PlacingCell != 0 || edit.Refused != 0 ? std::string(kBeyondLayoutMessage)
                                                                          : std::string("图片未能加入单元"));
                // Handles go back only as one unbroken block. Lowest 100, highest 104 and 5
                // records match, as 104 - 100 + 1 is 5; with 4 records someone else drew a handle
                // in between, and nothing is returned. The sum is done in 64 bits so that it
                // cannot wrap at the top of the 32-bit range.
                if (records > 0 && uint64_t(highest) - lowest + 1 == records)
                    CEntityHandleCounter::GetInstance()->ReturnHandles(lowest, static_cast<uint32_t>(records));
            } else {
                Log()->Write(kInfo, "CDataFileMgr::ImportBMP Success! FilePath:%s", task.FilePath.c_str());
            }
        } else {
            Log()->Write(kError, "CDataFileMgr::ImportBMP OpenGDSFile Failed! FilePath:%s", task.FilePath.c_str());
            // Running out of handles is passed on word for word, because the temporary file is not
            // its cause. Other reasons are given together with the path of that file.
            const std::string why = reader.GetFailure();
            KeepFailure(task.EntityOperationObjectID,
                        why == CEntityHandleCounter::kExhaustedText ? why
                                                                    : "临时文件无法读取：" + temp +
                                                                          (why.empty() ? "" : "（" + why + "）"));
        }
        // Sits in the branch where Init succeeded. It comes after the shapes were cloned, so
        // nothing added to the cell depends on the reader.
        reader.UnInit();
        reader.ClearCache();
    }
    std::error_code ec;
    // Removed whatever the outcome, and before the listener hears of it. The error_code overload
    // keeps a failed removal from throwing and from changing the result.
    std::filesystem::remove(temp, ec);
    finish(ok);
}

void CDataFileMgr::EDF2CIF(const DataFileTask& task)
{
    CEDF2CIF converter;
    const bool ok = converter.EDF2CIF(task.FilePath);
    DeleteDataFile(task.FilePath);
    // Stored whatever the outcome, so the text of an earlier conversion does not stay behind, and
    // before the callback that may ask for it.
    KeepExportFailure(converter.GetSaveFailure());
    if (const auto listener = Listener())
        listener->EDF2CIF(ok);
}

void CDataFileMgr::EDF2GDS(const DataFileTask& task)
{
    std::string reason;
    // The whole list is one conversion with one result and one reason, so the listener is called
    // once however many files it holds.
    const bool ok = EDF2GdsII::EDF2GSD(task.FilePaths, &reason);
    DeleteDataFile(task.FilePaths);
    KeepExportFailure(reason);
    if (const auto listener = Listener())
        listener->EDF2GDS(ok);
}

}  // namespace Travine
