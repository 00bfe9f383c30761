/*
 * Turns requests to open, save, import and convert design files into tasks for the data-file
 * worker. A request first passes its checks and registers its path with CDataFileMgr, which marks
 * the file as in use; only then is a task posted. A true result therefore means queued, not
 * finished: the outcome arrives later through the listener and the Take functions. A path
 * registered without a task following it has to be released again, or later requests for that file
 * would be refused.
 */
#include "interface/DataFileInterface.h"
#include "interface/InitInterface.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityOperationMgr.h"
#include "foundation/FileHelpers.h"

#include <filesystem>

namespace Travine {

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// False also when the file system cannot answer (logged): such a file cannot be read either.
bool FileExists(const char* operation, const std::string& path)
{
    // IsPathExists can throw, for example on a path the system may not query. Catching it here
    // turns the error into a refused request instead of an exception in the caller.
    try {
        return IsPathExists(path);
    } catch (const std::filesystem::filesystem_error& error) {
        Log()->Write(LOG_ERROR, "%s IsPathExists Failed! FilePath:%s Error:%s", operation, path.c_str(), error.what());
        return false;
    }
}

// The checks before a file is read: it exists and no task holds it; then it is registered.
// The lines name the document when the request has one.
// A request the data-file worker would never take (its start-up step failed) is refused, so
// the caller says so instead of waiting for a result that cannot come.
bool WorkerStarted(const char* operation, const std::string& path)
{
    if (CTravineInitInterface::IsStepStarted(TRAVINE_INIT_DATA_FILE))
        return true;
    Log()->Write(LOG_ERROR, "%s DataFileMgr Not Started! FilePath:%s", operation, path.c_str());
    return false;
}

// After true the path is registered, and the caller owes it either a posted task or a
// DeleteDataFile. After false nothing was registered by this call. The id only changes the log
// text; it is not checked here.
bool RegisterForReading(const char* operation, const std::string& path, const uint32_t* id = nullptr)
{
    // The worker is tested first, so a request that cannot run never touches the file system.
    if (!WorkerStarted(operation, path) || !FileExists(operation, path))
        return false;
    CDataFileMgr* files = CDataFileMgr::GetInstance();
    if (files->IsFileOpen(path)) {
        if (id)
            Log()->Write(LOG_WARN, "%s File Is Reading! EntityOperationObjectID:%u, FilePath:%s", operation, *id,
                         path.c_str());
        else
            Log()->Write(LOG_WARN, "%s File Is Reading! FilePath:%s", operation, path.c_str());
        return false;
    }
    // The test above and this call are separate steps, so the result counts here too: another
    // thread may have taken the path in between.
    if (!files->AddDataFile(path)) {
        if (id)
            Log()->Write(LOG_ERROR, "%s AddDataFile Failed! EntityOperationObjectID:%u, FilePath:%s", operation, *id,
                         path.c_str());
        else
            Log()->Write(LOG_ERROR, "%s AddDataFile Failed! FilePath:%s", operation, path.c_str());
        return false;
    }
    return true;
}

// Fills only the fields common to single-file tasks; the rest keep their DataFileTask defaults
// until the caller sets them, such as IsDataBase, IsCopy or the bitmap placement.
DataFileTask MakeTask(uint16_t kind, uint32_t id, uint32_t cellHandle, const std::string& path)
{
    DataFileTask task;
    task.TaskType = kind;
    task.EntityOperationObjectID = id;
    task.CellHandle = cellHandle;
    task.FilePath = path;
    return task;
}

}  // namespace

CTravineDataFileInterface* CTravineDataFileInterface::GetInstance()
{
    static CTravineDataFileInterface instance;
    return &instance;
}

bool CTravineDataFileInterface::OpenDataFile(uint32_t id, uint32_t cellHandle, const std::string& path,
                                             bool isDataBase)
{
    static constexpr const char* kName = "CTravineDataFileInterface::OpenDataFile";
    if (!RegisterForReading(kName, path, &id))
        return false;
    const auto document = CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id);
    if (!document) {
        // The path was registered just above and no task will follow, so it is released here;
        // otherwise the next attempt to open this file would be refused as already being read.
        CDataFileMgr::GetInstance()->DeleteDataFile(path);
        Log()->Write(LOG_ERROR, "%s pEntityOperation == nullptr! EntityOperationObjectID:%u, FilePath:%s", kName, id,
                     path.c_str());
        return false;
    }
    // Clearing waits until all checks have passed, so a refused open leaves the document's
    // contents alone. It also comes before PostTask, so the worker cannot load into data that is
    // then wiped.
    document->ResetDataAndViews();
    DataFileTask task = MakeTask(DATA_FILE_TASK_READ, id, cellHandle, path);
    task.IsDataBase = isDataBase;
    CDataFileMgr::GetInstance()->PostTask(task);
    return true;
}

namespace {

// Hands the result through unchanged, so it can wrap a call in a return statement. On failure it
// adds a line naming the public entry point, after the more exact line already logged further
// down.
bool Logged(bool ok, const char* operation, uint32_t id, const std::string& path)
{
    if (!ok)
        Log()->Write(LOG_ERROR, "%s Failed! EntityOperationObjectID:%u, FilePath:%s", operation, id, path.c_str());
    return ok;
}

bool Logged(bool ok, const char* operation, const std::string& path)
{
    if (!ok)
        Log()->Write(LOG_ERROR, "%s Failed! FilePath:%s", operation, path.c_str());
    return ok;
}

}  // namespace

// The task carries no file format: the TRV, CIF and GDS calls make the same request and differ
// only in the name logged on failure. Cell handle 0 is passed because no library cell is being
// opened.
bool CTravineDataFileInterface::OpenTRVFile(uint32_t id, const std::string& path)
{
    return Logged(OpenDataFile(id, 0, path, false), "CTravineDataFileInterface::OpenTRVFile", id, path);
}

bool CTravineDataFileInterface::OpenCIFFile(uint32_t id, const std::string& path)
{
    return Logged(OpenDataFile(id, 0, path, false), "CTravineDataFileInterface::OpenCIFFile", id, path);
}

bool CTravineDataFileInterface::OpenGDSFile(uint32_t id, const std::string& path)
{
    return Logged(OpenDataFile(id, 0, path, false), "CTravineDataFileInterface::OpenGDSFile", id, path);
}

bool CTravineDataFileInterface::OpenDataBase(uint32_t id, uint32_t cellHandle, const std::string& path)
{
    return Logged(OpenDataFile(id, cellHandle, path, true), "CTravineDataFileInterface::OpenDataBase", id, path);
}

bool CTravineDataFileInterface::SaveDataFile(uint32_t id, const std::string& path, uint32_t openCell)
{
    return QueueSave(id, path, false, openCell);
}

bool CTravineDataFileInterface::SaveTRVCopy(uint32_t id, const std::string& path, uint32_t openCell)
{
    return Logged(QueueSave(id, path, true, openCell), "CTravineDataFileInterface::SaveTRVCopy", id, path);
}

// Serves both plain saves and copies; the task differs only in IsCopy. Refusals past the id check
// also leave a text for the operator under the document's id, which TakeSaveFailure fetches. The
// log lines carry SaveDataFile's name in both cases.
bool CTravineDataFileInterface::QueueSave(uint32_t id, const std::string& path, bool copy, uint32_t openCell)
{
    static constexpr const char* kName = "CTravineDataFileInterface::SaveDataFile";
    // With no document id there is nothing to file a failure text under, so this refusal is only
    // logged.
    if (id == 0) {
        Log()->Write(LOG_ERROR, "%s EntityOperationObjectID == 0! FilePath:%s", kName, path.c_str());
        return false;
    }
    CDataFileMgr* files = CDataFileMgr::GetInstance();
    if (!WorkerStarted(kName, path)) {
        files->KeepSaveFailure(id, "数据模块错误");
        return false;
    }
    // An idle existing file stays where it is: the worker writes the new one beside it and
    // replaces it by rename once complete.
    if (FileExists(kName, path) && files->IsFileOpen(path)) {
        Log()->Write(LOG_WARN, "%s File Is Writing! EntityOperationObjectID:%u, FilePath:%s", kName, id, path.c_str());
        files->KeepSaveFailure(id, "文件正在读写中");
        return false;
    }
    // A path not yet on disk skips the test above, so a refusal here is the only one that can stop
    // such a save. It leaves the operator the same text.
    if (!files->AddDataFile(path)) {
        Log()->Write(LOG_ERROR, "%s AddDataFile Failed! EntityOperationObjectID:%u, FilePath:%s", kName, id,
                     path.c_str());
        files->KeepSaveFailure(id, "文件正在读写中");
        return false;
    }
    // The open cell travels in the task's CellHandle field, the one that names the cell to open in
    // a read task.
    DataFileTask task = MakeTask(DATA_FILE_TASK_WRITE, id, openCell, path);
    task.IsCopy = copy;
    files->PostTask(task);
    return true;
}

std::string CTravineDataFileInterface::TakeSaveFailure(uint32_t id)
{
    return CDataFileMgr::GetInstance()->TakeSaveFailure(id);
}

bool CTravineDataFileInterface::SaveTRVFile(uint32_t id, const std::string& path, uint32_t openCell)
{
    return Logged(SaveDataFile(id, path, openCell), "CTravineDataFileInterface::SaveTRVFile", id, path);
}

// Id and cell handle are both 0, so the task belongs to no open document. A bitmap import uses the
// same task kind but names its document and cell.
bool CTravineDataFileInterface::ImportDataFile(const std::string& path)
{
    if (!RegisterForReading("CTravineDataFileInterface::ImportDataFile", path))
        return false;
    CDataFileMgr::GetInstance()->PostTask(MakeTask(DATA_FILE_TASK_IMPORT, 0, 0, path));
    return true;
}

bool CTravineDataFileInterface::ImportDataBase(const std::string& path)
{
    return Logged(ImportDataFile(path), "CTravineDataFileInterface::ImportDataBase", path);
}

bool CTravineDataFileInterface::ImportBMPDataFile(uint32_t id, uint32_t cellHandle, const std::string& path,
                                                  double uPos, double vPos, double width, double height, double dose,
                                                  int32_t layer, int32_t datatype, int32_t greyLevel)
{
    // Registered without the id, so refusals are logged by path alone, and the document is not
    // looked up before the task is queued.
    if (!RegisterForReading("CTravineDataFileInterface::ImportBMPDataFile", path))
        return false;
    DataFileTask task = MakeTask(DATA_FILE_TASK_IMPORT, id, cellHandle, path);
    task.uPos = uPos;
    task.vPos = vPos;
    task.width = width;
    task.height = height;
    task.dose = dose;
    task.layer = layer;
    task.datatype = datatype;
    task.GreyLevel = greyLevel;
    CDataFileMgr::GetInstance()->PostTask(task);
    return true;
}

// One path gives a task of kind EDF2CIF, while the overload taking a list gives EDF2GDS, even for
// a list of one.
bool CTravineDataFileInterface::TransDataFile(const std::string& path)
{
    if (!RegisterForReading("CTravineDataFileInterface::TransDataFile", path))
        return false;
    CDataFileMgr::GetInstance()->PostTask(MakeTask(DATA_FILE_TASK_EDF2CIF, 0, 0, path));
    return true;
}

bool CTravineDataFileInterface::EDF2CIF(const std::string& path)
{
    return Logged(TransDataFile(path), "CTravineDataFileInterface::EDF2CIF", path);
}

bool CTravineDataFileInterface::TransDataFile(const std::vector<std::string>& paths)
{
    static constexpr const char* kName = "CTravineDataFileInterface::TransDataFile";
    if (paths.empty()) {
        Log()->Write(LOG_ERROR, "%s FilePath List Is Empty!", kName);
        return false;
    }
    // Holds only the paths this call registered itself. The refused path stays out, since another
    // task may be holding it and releasing it here would free a file still in use. With three
    // paths and the second refused, the first is released, the third is never looked at and no
    // task is posted.
    std::vector<std::string> registered;
    for (const std::string& path : paths) {
        if (!RegisterForReading(kName, path)) {
            // No task will release them: free the paths this list holds.
            if (!registered.empty())
                CDataFileMgr::GetInstance()->DeleteDataFile(registered);
            return false;
        }
        registered.push_back(path);
    }
    DataFileTask task;
    // The whole list becomes one task, carried in FilePaths; FilePath keeps its default.
    task.TaskType = DATA_FILE_TASK_EDF2GDS;
    task.FilePaths = paths;
    CDataFileMgr::GetInstance()->PostTask(task);
    return true;
}

std::vector<std::string> CTravineDataFileInterface::TakeLoadWarnings(uint32_t entityOperationObjectId)
{
    return CDataFileMgr::GetInstance()->TakeLoadWarnings(entityOperationObjectId);
}

std::string CTravineDataFileInterface::TakeFailure(uint32_t entityOperationObjectId)
{
    return CDataFileMgr::GetInstance()->TakeFailure(entityOperationObjectId);
}

// Takes no id, because a plain import is queued with id 0 and has no document to ask by.
std::string CTravineDataFileInterface::TakeImportFailure()
{
    return CDataFileMgr::GetInstance()->TakeImportFailure();
}

std::string CTravineDataFileInterface::TakeExportFailure()
{
    return CDataFileMgr::GetInstance()->TakeExportFailure();
}

ImportLayerMerges CTravineDataFileInterface::TakeLoadLayerMerges(uint32_t entityOperationObjectId)
{
    return CDataFileMgr::GetInstance()->TakeLoadLayerMerges(entityOperationObjectId);
}

void CTravineDataFileInterface::SetTravineDataFileEvent(std::shared_ptr<ITravineDataFileEvent> receiver)
{
    CDataFileMgr::GetInstance()->SetListener(std::move(receiver));
}

}  // namespace Travine
