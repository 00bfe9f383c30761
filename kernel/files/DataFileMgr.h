#pragma once
// CDataFileMgr: the kernel's single worker for layout files. The facades register a file
// (AddDataFile), post its task (PostTask); one worker thread takes the tasks in posting order,
// runs the handler chosen by kind and extension, releases the task's paths and answers the
// listener exactly once per task it takes. The registry keeps one file from being read and
// written at the same time.

#include "files/DataFileTask.h"
#include "files/ImportWorkers.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

// Implemented by the user interface; called on the worker thread (the receiver forwards to
// its own thread).
class ITravineDataFileEvent {
public:
    virtual ~ITravineDataFileEvent() = default;
    virtual void LoadTRV(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& cellName,
                         bool isSuccess) = 0;
    virtual void SaveTRV(uint32_t entityOperationObjectId, bool isSuccess) = 0;
    virtual void LoadCif(uint32_t entityOperationObjectId, bool isSuccess) = 0;
    virtual void LoadGDS(uint32_t entityOperationObjectId, bool isSuccess) = 0;
    virtual void EDF2CIF(bool isSuccess) = 0;
    virtual void EDF2GDS(bool isSuccess) = 0;
    virtual void ImportResult(bool isSuccess) = 0;
    virtual void BMPFileImportResult(uint32_t entityOperationObjectId, uint32_t cellHandle, bool isSuccess) = 0;
};

class CDataFileMgr {
public:
    // The process-wide manager, created on first use (thread-safe), never destroyed.
    static CDataFileMgr* GetInstance();

    CDataFileMgr(const CDataFileMgr&) = delete;
    CDataFileMgr& operator=(const CDataFileMgr&) = delete;

    // Starts the worker. True (also when it runs already).
    bool Init();
    // Stops the worker: the task it runs finishes, then the save tasks (kind 2) still queued run
    // in order; every other queued task is dropped unanswered. The registry is emptied and the
    // listener forgotten.
    void UnInit();
    void SetListener(std::shared_ptr<ITravineDataFileEvent> listener);
    // True from the moment UnInit asks the worker to stop until the worker is started again.
    bool IsStopping();

    // Registry (any thread). Paths are compared byte by byte.
    bool IsFileOpen(const std::string& path) const;
    // False, logged, when the path is registered already.
    bool AddDataFile(const std::string& path);
    // Releases one path; false, logged, when it is not registered.
    bool DeleteDataFile(const std::string& path);
    // Releases the paths in order; the first one not registered stops the call (false, logged);
    // the ones before it stay released.
    bool DeleteDataFile(const std::vector<std::string>& paths);

    // Appends a copy of the task to the queue and wakes the worker.
    void PostTask(const DataFileTask& task);

    // What the last CIF or GDSII read into the document merged of its layers; set before the
    // listener hears of the load, forgotten once taken (and when more than 64 documents wait).
    ImportLayerMerges TakeLoadLayerMerges(uint32_t entityOperationObjectId);
    // The source of each layer id of the layout last imported into the document ("GDS 49/0",
    // "CIF CPG"; ImportLayerMerges::Sources), kept while the program runs; empty for none.
    std::map<int, std::string> GetLayerSources(uint32_t entityOperationObjectId) const;
    // What the last project read into the document had to say although it opened (short texts
    // for the user, UTF-8: cells read as empty because their shape list was missing); set before
    // the listener hears of the load, forgotten once taken.
    std::vector<std::string> TakeLoadWarnings(uint32_t entityOperationObjectId);
    // Why the last read of the document failed, for the user (UTF-8, naming the line, record or
    // name at fault: "结构名重复：TOP"); set before the listener hears of the failure, forgotten
    // once taken. Empty when only the log says why.
    std::string TakeFailure(uint32_t entityOperationObjectId);
    // The same for the last import into the design database.
    std::string TakeImportFailure();
    // Why the last EDF to CIF or GDSII export could not write its file, for the user
    // ("磁盘空间不足"); set before the listener hears of the failure, forgotten once taken.
    // Empty when it succeeded or only the log says why.
    std::string TakeExportFailure();

    // Tests: called on the worker between copying a document's cells and writing them to a
    // project file (empty: none).
    static void SetWriteHookForTesting(std::function<void()> hook);
    // Tests: called on the worker when a CIF or GDSII read or import has passed its memory
    // estimate, before it reads (empty: none).
    static void SetReadHookForTesting(std::function<void()> hook);

    // Why the last save of the document as a project file failed, for the user (short UTF-8
    // text: "磁盘空间不足" for a full disk or a file size limit); set before the listener hears
    // of the failure, forgotten once taken or when the next save of the document succeeds.
    // Empty when no reason is known.
    std::string TakeSaveFailure(uint32_t entityOperationObjectId);
    void KeepSaveFailure(uint32_t entityOperationObjectId, std::string reason);

    // The extension of the path's file-name part, dot included, in lower case ("" for none).
    static std::string GetLowerExtension(const std::string& path);

private:
    CDataFileMgr() = default;

    void TaskFunc();
    void RunTask(const DataFileTask& task);
    std::shared_ptr<ITravineDataFileEvent> Listener() const;

    void ReadTRVFile(const DataFileTask& task);
    void ReadCIFFile(const DataFileTask& task);
    void ReadGDSFile(const DataFileTask& task);
    void WriteTRVFile(const DataFileTask& task);
    void ImportTRV(const DataFileTask& task);
    void ImportCIF(const DataFileTask& task);
    void ImportGDS(const DataFileTask& task);
    void ImportBMP(const DataFileTask& task);
    void EDF2CIF(const DataFileTask& task);
    void EDF2GDS(const DataFileTask& task);
    // Kind 1 to 5 with an extension no handler takes: logged, released, answered with false.
    void UnknownFile(const DataFileTask& task, const char* what);
    void KeepLoadLayerMerges(uint32_t entityOperationObjectId, ImportLayerMerges merges);
    void KeepLoadWarnings(uint32_t entityOperationObjectId, std::vector<std::string> warnings);
    void KeepFailure(uint32_t entityOperationObjectId, const std::string& failure);
    void KeepImportFailure(const std::string& failure);
    void KeepExportFailure(const std::string& failure);

    mutable std::mutex m_runMutex;  // guards m_bRunning, m_worker and the listener
    bool m_bRunning = false;
    std::shared_ptr<ITravineDataFileEvent> m_listener;

    mutable std::shared_mutex m_registryLock;
    std::set<std::string> m_files;

    mutable std::mutex m_mergesMutex;
    std::map<uint32_t, ImportLayerMerges> m_loadMerges;
    std::map<uint32_t, std::map<int, std::string>> m_layerSources;
    std::map<uint32_t, std::vector<std::string>> m_loadWarnings;  // also under m_mergesMutex
    std::map<uint32_t, std::string> m_failures;                     // also under m_mergesMutex
    std::string m_strImportFailure;                                 // also under m_mergesMutex
    std::string m_strExportFailure;                                 // also under m_mergesMutex
    std::map<uint32_t, std::string> m_saveFailures;               // also under m_mergesMutex

    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<DataFileTask> m_tasks;
    bool m_bStop = false;
    std::thread m_worker;
};

}  // namespace Travine
