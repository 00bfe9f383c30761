#pragma once
// CEDFTransMgr: the kernel manager that turns one cell of a layout document into exposure data.
// It binds itself to the cell whose layers the entity converter last turned into shape sets,
// answers the user interface's questions about that cell's EDF layers (names, the default
// parameter proposal, ideal mark positions), takes the layer selection and the parameters, and
// queues conversion tasks.
//
// Every operation that names a cell fails at once (logged) unless the cell is the bound one.
// Cell, user and file names become parts of EDF paths, so a name holding a separator or a
// control character, or equal to "." or "..", is refused, and so is an output folder whose
// canonical path is not under <program folder>/Dest.
//
// Thread safety: the task list has its own mutex; the cache serialises its own state.

#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureLayerTable.h"
#include "files/ConversionUtils.h"
#include "files/EDFTempInfoCache.h"
#include "files/SubFieldLogic.h"
#include "files/QueueWorker.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

class CEntityDataMgr;
class CWorkAreaInfo;
class StagedFieldWriter;

// One queued conversion.
struct EDFTransTask {
    uint32_t CellHandle = 0;
    std::string CellName;      // the cell's name when queued
    std::string OutputFolder;  // empty for a plain conversion; else the folder emptied and written
    std::string NamePrefix;    // empty for a plain conversion; else "<user>/<user>_<file>/<file>"
};

// What the last conversion task did. A refused task (an exposure running, options refused, an
// output folder that cannot be made) wrote nothing and changed no table.
//
// A task that runs writes its rows into the staged tables (exposure_db/ExposureTableSet.h) and
// its EDF and statistics files into a temporary folder (CConversionFolder):
// Dest/.<cell>.converting-<pid> for a plain conversion, <folder>/.<file>.converting-<pid> for an
// export. When every job succeeded it puts the staged tables in place of the last conversion's
// in one transaction, then moves its files in and removes the cell's files it no longer writes
// (an export: every other file of its folder). Otherwise nothing of the last conversion changes, except that its rows of the layers
// this task converted get failedJobs, so that no exposure starts from them. Until the files are
// moved in, the new layer rows carry failedJobs as well.
struct EDFTransTaskResult {
    bool Refused = false;
    bool Completed = false;
    uint32_t JobsStarted = 0;
    uint32_t JobsFailed = 0;
    uint32_t FilesWritten = 0;
    uint64_t ShapesDropped = 0;
    uint64_t RowsNotInserted = 0;
    uint64_t WordsClamped = 0;
    std::string Reason;          // the first failure's cause ("write <path>: No space left on device")
    std::string FirstDroppedIn;  // the file of the first job that dropped a shape
    bool IsGood() const
    {
        return !Refused && Completed && JobsFailed == 0 && ShapesDropped == 0 && RowsNotInserted == 0 &&
               WordsClamped == 0;
    }
    // For the operator (UTF-8): what failed, how often and why; empty for a good task.
    std::string Summary() const;
};

// What a conversion will take, estimated before it starts from its grid and the shapes of the
// layers it converts: the figures of each main field as the cut makes them (geomseg's
// FigureEstimate), the jobs and their files, and the largest fields, one per processor, cut side
// by side.
struct EDFConversionEstimate {
    uint64_t MainFields = 0;  // over every layer converted
    uint64_t SubFields = 0;
    uint64_t Shapes = 0;      // of the layers converted, read before the count stopped
    double Figures = 0;       // at least, when Stopped
    double Memory = 0;        // bytes while it runs
    double Disk = 0;          // bytes it writes
    bool Stopped = false;     // the count stopped once the need passed the room there is
};

class CEDFTransMgr {
public:
    // Bytes a planned main field takes while the conversion runs (its job, its file names), the
    // memory a conversion takes whatever its size (the writer's waiting rows, the heap kept), and
    // what a figure of a field being cut takes: a job's field database keeps few pages, so less
    // than the segmentation tool's cut (FigureEstimate::kMemoryPerFigure). Measured under
    // address-space limits: 8 fields of 1.2 x 10^5 figures, most in one, convert with 154 MiB
    // and fail with 119 (estimated 0.15 GB).
    static constexpr double kBytesPerMainField = 2048, kFixedBytes = 64e6, kMemoryPerFigure = 700;
    // Bytes written per figure (its exposure-database row and EDF record) and per sub field.
    static constexpr double kDiskPerFigure = 300, kDiskPerSubField = 120;

    // The estimate of converting the selected layers of the map with the options (grid, field
    // sizes, reverse tone); the count of figures stops once the memory or the disk it needs
    // passes memoryRoom or diskRoom.
    static EDFConversionEstimate EstimateConversion(const EDFLayerTempInfoMap& map,
                                                    const ZRGeomSegConvertOptions& options, double memoryRoom,
                                                    double diskRoom);
    // "转换需要约 X GB 内存，当前可用 Y GB" (or 磁盘空间) when the estimate does not fit the room;
    // empty when it does.
    static std::string ConversionRoomRefusal(const EDFConversionEstimate& estimate, double memoryRoom,
                                             double diskRoom);

    static CEDFTransMgr* GetInstance();

    // Creates the entity converter (starting its worker), installs it as the editor's
    // conversion of cells (SetGeomSegConverter), gives it a resolver over the documents of
    // CEntityOperationMgr unless one is set already, starts the conversion worker and marks
    // the manager initialised; false when a thread cannot start.
    bool Init();
    // Stops the conversion worker after the task it carries out (a waiting worker takes the
    // first queued task first), then drops every queued task, unbinds the cache, withdraws the
    // converter from the editor (and the resolver Init installed), stops the entity converter
    // and clears the initialised flag.
    void UnInit();
    bool IsInit() const;

    // Queues a plain conversion of the bound cell into <program folder>/Dest.
    bool TRV2EDF(uint32_t cellHandle, const CEntityDataMgr* entityData);
    // Queues an export into Dest/<user>/<user>_<file>/ with <file> in front of every EDF name;
    // an empty user name queues a plain conversion. A refused export puts its reason, a short
    // text for the operator (UTF-8), into refusal when one is given.
    bool ExportEDFByUser(uint32_t cellHandle, const CEntityDataMgr* entityData, std::string userName,
                         std::string fileName, std::string* refusal = nullptr);
    // Binds the manager to the cell and answers {"Data":[{"LayerID":n,"LayerName":"Layer<n>"},...]}
    // in ascending layer id, each layer with a source in sources (its import's: "GDS 49/0")
    // also carrying it as "LayerSource" for the lists to show. False when the entity converter
    // holds no shape set.
    bool GetEDFLayerName(uint32_t cellHandle, uint32_t reserved, std::string& text,
                         const std::map<int, std::string>& sources = {});
    // The default parameter proposal for the first selected layer; the box is the cell's work
    // area (um x 1000) when it has one, else the union of every layer's extent (nm).
    bool GetEDFLayerParam(uint32_t cellHandle, const CWorkAreaInfo* workAreas, std::string& text);
    // Reads an edited parameter text and replaces the cell's record; a failed read keeps it.
    bool SetEDFLayerParam(uint32_t cellHandle, const std::string& text);
    // {"Data":{"LayerArray":[{"LayerID":n},...]}}: marks the listed layers for conversion.
    bool SetEDFSelectLayer(uint32_t cellHandle, const std::string& text);
    // Marks of the first mark layer (id above 60) among layerIds, in nanometres, centred on the
    // work area's centre (um x 1000) or on the marks' common box when that box is at most 100 um
    // wide and tall; the layer id, or -1 (marks untouched).
    int32_t IdealMarksFormEDF(uint32_t cellHandle, const CWorkAreaInfo* workAreas, std::vector<EDFIdealMark>& marks,
                              std::vector<uint32_t> layerIds);

    // The cut of each main field for the tasks that start later; empty (the default) for the
    // ZRGeomSegConverter's (CSubFieldLogic::CutSubFields).
    void SetSubFieldCutter(SubFieldCutter cut);

    // The last task's result (also logged when the task ends).
    EDFTransTaskResult GetLastTaskResult() const;

    // Reads one converted sub field into info and inserts its shape rows (see SubFieldLogic.h).
    static EdfSubFieldInfo& GetSubFieldInfo(EdfSubFieldInfo& info, ZRGeomSegShapes& result,
                                            const ZRGeomSegConvertOptions& options, const EDFSubFieldKey& key,
                                            EDFJobCounts& counts);
    // Completes every layer row of the table (the staged one during a task): field, sub-field
    // and shape counts of the same set of tables, the shapes' area, and failedJobs. False when
    // a row could not be written. sums: the shapes' area and count by layer as the jobs summed
    // them while they wrote the rows (instead of reading and counting every row again); null to
    // read the rows.
    static bool UpdateLayerStatistics(ExposureLayerDao& layers, uint64_t failedJobs = 0,
                                      const std::map<uint64_t, EDFLayerSums>* sums = nullptr);

    // The layer row as a task first inserts it: the planned grid in picometres (mainNum and
    // subNum as planned; the statistics later count the rows written).
    static ExposureLayerTable BuildLayerRow(const std::string& layerName, uint32_t layerId,
                                            const ZRGeomSegConvertOptions& options);
    // The jobs of one layer in start order: grid rows upward, columns left to right on even
    // rows and right to left on odd rows; main-field start X and Y set per job.
    static void PlanLayerJobs(EDFSubFieldJob layerJob, std::vector<EDFSubFieldJob>& jobs);
    // True once UnInit has asked the worker to stop.
    bool IsStopRequested() const { return m_worker.IsStopRequested(); }

    CEDFTempInfoCache& GetTempInfoCache() { return m_cache; }
    // A copy of the queued tasks, oldest first.
    std::vector<EDFTransTask> GetQueuedTasks() const;

    CEDFTransMgr(const CEDFTransMgr&) = delete;
    CEDFTransMgr& operator=(const CEDFTransMgr&) = delete;

private:
    CEDFTransMgr() = default;
    ~CEDFTransMgr() = default;

    bool QueueTask(const char* operation, uint32_t cellHandle, const CEntityDataMgr* entityData,
                   const std::string& userName, const std::string& fileName, std::string* refusal = nullptr);
    void TaskFunc();
    EDFTransTaskResult RunTask(const EDFTransTask& task);
    // Sets main-field start X of the job's options for its column and appends it to the jobs.
    static void StartSubFieldJob(std::vector<EDFSubFieldJob>& jobs, EDFSubFieldJob job);
    // Runs the jobs in start order on a pool of one thread per processor the process may use.
    // The area of the rows each layer's jobs wrote is summed into areas.
    static void RunJobs(const std::vector<EDFSubFieldJob>& jobs, const SubFieldCutter& cut,
                        EDFTransTaskResult& result, std::map<uint64_t, EDFLayerSums>& sums);
    // One thread of RunJobs: takes the next job until none is left; done counts the jobs ended.
    static void RunJobsOnThread(const std::vector<EDFSubFieldJob>& jobs, const SubFieldCutter& cut, uint32_t workers,
                                StagedFieldWriter& rows, std::atomic<size_t>& next, std::mutex& merge, size_t& done,
                                EDFTransTaskResult& result, std::map<uint64_t, EDFLayerSums>& sums);

    mutable std::mutex m_stateMutex;
    bool m_bInit = false;
    bool m_bDefaultResolver = false;  // Init installed the resolver over the editor's documents
    CEDFTempInfoCache m_cache;
    mutable std::mutex m_taskMutex;
    std::deque<EDFTransTask> m_tasks;

    CQueueWorker m_worker;
    mutable std::mutex m_resultMutex;
    EDFTransTaskResult m_lastResult;
    SubFieldCutter m_cutter;  // guarded by m_stateMutex
};

// A name that may stand as one part of a path: not empty, no '/', '\\' or control character,
// and neither "." nor "..".
bool IsSafePathPart(const std::string& name);

}  // namespace Travine
