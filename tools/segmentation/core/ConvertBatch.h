#pragma once
// One cut: its jobs run side by side on the batch's own pool, each driving one converter from a
// layer table to a temporary table (ConvertJob::TemporaryTableName of its result); their
// progress is merged into one figure (0 to 90 while converting, 100 after the export). At the
// end one transaction replaces the result tables of the converted jobs by their temporary ones
// and writes the export, and the database is written to its file once. Until then neither the
// in-memory copy's result tables nor the file change, so a cut that is interrupted, or whose
// commit or save fails, leaves the previous cut and export whole (a failed save puts the
// in-memory copy back to the file). A failed job's old result table stays as it was; its
// temporary tables are dropped. Run throws nothing and returns what happened to each job.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConvertJob.h"
#include "ExposureExport.h"
#include "ThreadPool.h"
#include "ZRGeomSegPaint.h"

class ConvertBatch;

class ConverterCallBack : public ProgressCallback {
public:
    explicit ConverterCallBack(ConvertBatch* owner) : batch(owner) {}
    void OnProgress(int32_t step, double value) override;
    std::atomic<double> percent{0.0};
    ConvertBatch* batch;
};

struct JobResult {
    ConvertJob job;
    // 0 converted; 5 the source did not open; the converter's code; 1 an exception (message);
    // 3 refused before converting (message gives the reason).
    int32_t code = 0;
    bool refused = false;
    std::string message;
};

struct BatchResult {
    std::vector<JobResult> jobs;  // in the given order
    ExportResult exported;
    // Why the converted jobs' results and the export were not put in place (the old ones stay);
    // empty when they were, or when no job was converted.
    std::string commitError;
};

class ConvertBatch {
public:
    // workers 0: one per hardware thread.
    ConvertBatch(const std::vector<ConvertJob>& jobs, ProgressCallbackPercents* progress, const std::string& databaseName,
                 size_t workers = 0);
    ~ConvertBatch();
    ConvertBatch(const ConvertBatch&) = delete;
    ConvertBatch& operator=(const ConvertBatch&) = delete;

    // Converts every job that is not refused, exports the converted ones, reports 100.
    BatchResult Run();

    // A new job callback (one per started job), owned by the batch until Run ends.
    ConverterCallBack* RegisterCallback();

    // Test-only: called on the job's thread after each converter step, before the merged report.
    std::function<void(const ConvertJob&, int32_t step)> stepHookForTesting;

private:
    friend class ConverterCallBack;
    int32_t RunJob(const ConvertJob& job, std::string& message);
    void Merge();
    // Replaces the converted jobs' result tables, writes the export and saves (see above); drops
    // every temporary table of the batch, whatever happens.
    void Commit(const std::vector<ConvertJob>& converted, BatchResult& out);

    std::string databaseName;
    ProgressCallbackPercents* progress;
    std::vector<ConvertJob> jobs;
    double lastReported = 0.0;
    std::mutex callbackMutex;
    std::vector<std::unique_ptr<ConverterCallBack>> callbacks;
    ThreadPool pool;  // last: stopped and joined first
};
