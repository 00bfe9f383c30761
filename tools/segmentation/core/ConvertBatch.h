#pragma once
// One cut: its jobs run side by side on the batch's own pool, each converting its layer (and
// main field) on a private field database of its worker thread (ZRFieldDatabase), so the jobs
// share no connection and no schema; a job reads its result's rows and classifies its figures
// for the export on its own thread. The thread that called Run puts the results in place as the
// jobs end, small ones while other jobs still copy their source rows: within one transaction on the library's in-memory copy of the file it replaces
// each converted job's result table (emptied when the old one has the form a cut makes now,
// else dropped and made anew with its columns; its rows added in bulk), then writes the export
// a job at a time in the export's order, commits and writes the database to its file once.
// Until the commit neither the copy's committed tables nor the file change, so a cut that is
// cancelled, interrupted or whose commit or save fails leaves the previous cut and export whole
// (a failed save puts the in-memory copy back to the file). A failed job's old result table
// stays as it was, its spatial index and triggers too. Run throws nothing and returns what
// happened to each job.
//
// Progress is one figure over every job of the cut, the mean of the jobs': kConvertShare of it
// while a job converts, the rest as its rows are gathered, its figures classified, put in place
// and exported (reported every few thousand rows, ConverterCallBack::After), 100 at the end.
//
// The open transaction spans the jobs: while Run runs, nothing else may write the in-memory copy
// back to its file (the panel's cut dialog is modal for that reason).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConvertJob.h"
#include "ExposureExport.h"
#include "ThreadPool.h"
#include "ZRGeomSegPaint.h"
#include "db/FigureEstimate.h"
#include "db/MemoryReserve.h"

class ConvertBatch;
class ZRSourceRows;

class ConverterCallBack : public ProgressCallback {
public:
    explicit ConverterCallBack(ConvertBatch* owner) : batch(owner) {}
    void OnProgress(int32_t step, double value) override;
    // Sets the share (0 to 1) of the work after the conversion done: its rows gathered and
    // classified, put in place and exported.
    void After(double share);
    std::atomic<double> percent{0.0};  // the converter's
    std::atomic<double> after{0.0};
    ConvertBatch* batch;
};

struct JobResult {
    ConvertJob job;
    // 0 converted; 5 the source did not open; the converter's code; 1 an exception (message);
    // 3 refused before converting (message gives the reason); 2 cancelled.
    int32_t code = 0;
    bool refused = false;
    std::string message;
};

// What a cut would make, estimated before it starts from the outlines of its layers' shapes
// (FigureEstimate, per job's main field).
struct CutEstimate {
    uint64_t shapes = 0;   // of the cut's layers
    uint64_t outside = 0;  // of them reaching outside their layer's cut region, in part or whole
    uint64_t inside = 0;   // of them with a part inside a main field of their layer's jobs
    double figures = 0;
    double memory = 0, disk = 0;  // bytes the cut needs while it runs and in the db folder
    bool complete = true;         // every layer's shapes were read
};

struct BatchResult {
    std::vector<JobResult> jobs;  // in the given order
    // The shapes that reach outside the cut region, whose parts there are not cut.
    uint64_t shapesOutside = 0;
    // Why the cut was not begun (it would not fit the memory or the disk there is), or why it
    // was stopped while it ran (the memory or the db folder's disk was running out: the room it
    // watches, see Run), said with the figures; the previous cut stays. Empty otherwise.
    std::string refusal;
    ExportResult exported;
    // Why the converted jobs' results and the export were not put in place (the old ones stay);
    // empty when they were, when no job was converted, or when the cut was cancelled.
    std::string commitError;
    // Cancel came before the results were committed: nothing of the cut was put in place.
    bool cancelled = false;
    // No shape of the cut's layers lies inside its region (emptyQuestion was asked).
    bool emptyRegion = false;
    // The tables of an earlier cut of the cut's layers under other names than its results
    // (another count of main fields) that the cut removed, in name order.
    std::vector<std::string> replaced;
};

class ConvertBatch {
public:
    static constexpr int32_t kCancelled = 2;
    // The share of a job's progress its conversion makes (measured: about half of a cut's time
    // goes after it, in gathering, classifying, placing and exporting its rows).
    static constexpr double kConvertShare = 0.55;

    // workers 0: one per hardware thread.
    ConvertBatch(const std::vector<ConvertJob>& jobs, ProgressCallbackPercents* progress, const std::string& databaseName,
                 size_t workers = 0);
    ~ConvertBatch();
    ConvertBatch(const ConvertBatch&) = delete;
    ConvertBatch& operator=(const ConvertBatch&) = delete;

    // Converts every job that is not refused, puts the converted ones in place with their
    // export, reports 100. While the jobs run it watches the memory the process can still have
    // (AvailableMemory: the smaller of MemAvailable and the address-space limit's room) and the
    // db folder's free disk against the file the save will write, and stops the cut before
    // either runs out ("切割需要的内存超过当前可用 X GB，未切割", X the memory there was at the
    // start; "切割需要的磁盘空间超过当前可用 X GB，未切割"): BatchResult::refusal, the previous
    // cut byte for byte.
    BatchResult Run();
    // From any thread, at any time (also before Run, or again): the jobs stop at their next
    // step, none starts, and unless the results are already committed the previous cut and
    // export stay as they were (BatchResult::cancelled). True when this call cancelled the cut,
    // false when it was cancelled before or its results were already committed.
    bool Cancel();

    // The estimate of a cut of these jobs of a database (CutEstimate): figures, and the memory
    // and disk they take (kMemoryPerFigure, kDiskPerFigure, and a new copy of the file, which a
    // save writes beside the old one).
    static CutEstimate Estimate(const std::vector<ConvertJob>& jobs, const std::string& databaseName);
    // Why a cut of that estimate cannot be begun with the memory (AvailableMemory) and the db
    // folder's disk there is: "切割需要约 X GB 内存，当前可用 Y GB，未切割" (or 磁盘空间); empty
    // when it fits.
    static std::string RoomRefusal(const CutEstimate& estimate);
    // FigureEstimate's: memory while the cut runs and file per figure.
    static constexpr double kMemoryPerFigure = FigureEstimate::kMemoryPerFigure;
    static constexpr double kDiskPerFigure = FigureEstimate::kDiskPerFigure;

    // Asked on Run's thread before any job starts when shapes reach outside the cut region,
    // with their count: false stops the cut there (BatchResult::cancelled; nothing changes).
    std::function<bool(uint64_t outside)> outsideQuestion;

    // Asked on Run's thread before any job starts when no shape of the cut's layers lies inside
    // its region ("切割区域内没有图形"): only true goes on (and replaces the previous cut with an
    // empty one); unset or false stops the cut there (BatchResult::cancelled, emptyRegion).
    std::function<bool()> emptyQuestion;

    // Memory left untouched while the cut runs (a quarter of the room at the start where that is
    // less), disk room kept beside the file the save writes, and how often the watch looks.
    static constexpr double kMemoryHeadroom = 384.0 * 1024 * 1024;
    static constexpr double kDiskHeadroom = 4.0 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kLookEvery{20};
    static std::string MemoryStopText(double available);
    static std::string DiskStopText(double free);

    // Test-only: called with the estimate before it is checked against the room there is.
    std::function<void(CutEstimate&)> estimateHookForTesting;

    // A new job callback (one per started job), owned by the batch until Run ends.
    ConverterCallBack* RegisterCallback();

    // Test-only: called on the job's thread after each converter step, before the merged report
    // (at the first, the job still holds the source rows it read against tables being dropped).
    std::function<void(const ConvertJob&, int32_t step)> stepHookForTesting;
    // Test-only: called on Run's thread after each result is put in place, with the job.
    std::function<void(const ConvertJob&)> placedHookForTesting;

private:
    friend class ConverterCallBack;
    struct Output;
    // While it lives: the memory reserve armed for the cut (MemoryReserve::Task) and a thread
    // that looks at the room every kLookEvery and stops the cut (StopFor) when it runs short.
    class RoomWatch {
    public:
        explicit RoomWatch(ConvertBatch& batch);
        ~RoomWatch();
        RoomWatch(const RoomWatch&) = delete;
        RoomWatch& operator=(const RoomWatch&) = delete;
        void Stop();  // joins the thread; again: nothing

    private:
        ConvertBatch& batch;
        std::optional<MemoryReserve::Task> task;
        double fileBytes = 0;
        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;
        std::thread thread;
    };
    // Stops the cut for that reason unless its results are committed or it was stopped before:
    // as Cancel, and the reason is the result's refusal.
    bool StopFor(const std::string& reason);
    bool StopForLocked(const std::string& reason);  // with cancelMutex held
    void StopForMemory();
    std::string StopReason();
    int32_t RunJob(const ConvertJob& job, Output& out, std::string& message);
    void Merge();
    // Puts the results in place as the jobs end, while the others run, and commits (see above);
    // drops nothing the jobs did not write.
    void PlaceAndCommit(const std::vector<size_t>& order, std::vector<std::future<void>>& futures, BatchResult& out);

    std::string databaseName;
    ProgressCallbackPercents* progress;
    std::vector<ConvertJob> jobs;
    double lastReported = 0.0;
    std::mutex callbackMutex;
    std::vector<std::unique_ptr<ConverterCallBack>> callbacks;
    size_t accepted = 0;                  // jobs converted, for the progress mean
    uint32_t threadsPerJob = 1;           // each job's steps' worker threads, set before the jobs start
    std::vector<std::unique_ptr<Output>> outputs;
    std::map<std::string, std::unique_ptr<ZRGeomSegShapes>> sources;  // by layer table, while Run runs
    // The rows of the layers cut in several main fields, read once before the jobs start: their
    // jobs take their fields' rows from them instead of through the shared connection (by layer
    // table; read-only while the jobs run).
    std::map<std::string, std::unique_ptr<ZRSourceRows>> sourceRows;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool setUp = false;     // the results' transaction is open (guarded by doneMutex)
    bool rowsRead = false;  // sourceRows is complete (guarded by doneMutex)
    std::atomic<bool> cancelled{false};
    double memoryAtStart = 0;              // AvailableMemory when the jobs start
    std::atomic<uint64_t> figuresMade{0};  // rows of the results gathered so far
    std::mutex stopMutex;
    std::string stopReason;  // guarded by stopMutex
    std::atomic<bool> committed{false};
    std::mutex cancelMutex;  // orders Cancel against the commit
    // A job copies its source rows from the shared connection a page at a time, its statement
    // open in between, and SQLite refuses to drop a table while any statement of the connection
    // is: jobs hold it shared until their rows are copied; old results are dropped, and large
    // results put in place (a copy waits for each between two pages), under it alone.
    std::shared_mutex sourceReads;
    ThreadPool pool;  // last: stopped and joined first
};
