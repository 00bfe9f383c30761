#include "ConvertBatch.h"

#include <cmath>

#include "Converter/ZRGeomSegConverter.h"
#include "DBIndexManager.h"

namespace {

// Passes a converter's reports to the job's callback and to the test hook.
class JobObserver : public ProgressCallback {
public:
    JobObserver(ConverterCallBack& cb, const ConvertJob& job, const std::function<void(const ConvertJob&, int32_t)>& hook)
        : m_cb(cb), m_job(job), m_hook(hook) {}
    void OnProgress(int32_t step, double percent) override {
        if (m_hook) m_hook(m_job, step);
        m_cb.OnProgress(step, percent);
    }

private:
    ConverterCallBack& m_cb;
    const ConvertJob& m_job;
    const std::function<void(const ConvertJob&, int32_t)>& m_hook;
};
// Holds one reference to the library's in-memory copy of a database (none for an empty name
// or a file that cannot be loaded; the jobs then report that themselves).
class MemoryCopyHold {
public:
    explicit MemoryCopyHold(const std::string& name) {
        if (name.empty()) return;
        const std::string path = ZRDBLib::MakeDbPath("db", SanitizeName(name) + ".db");
        try {
            ZRDBMemoryRegistry::Instance().Acquire(path);
            m_path = path;
        } catch (...) {
        }
    }
    ~MemoryCopyHold() {
        if (!m_path.empty()) ZRDBMemoryRegistry::Instance().Release(m_path);
    }
    MemoryCopyHold(const MemoryCopyHold&) = delete;
    MemoryCopyHold& operator=(const MemoryCopyHold&) = delete;

private:
    std::string m_path;
};
}  // namespace

void ConverterCallBack::OnProgress(int32_t, double value) {
    percent.store(value);
    batch->Merge();
}

ConvertBatch::ConvertBatch(const std::vector<ConvertJob>& list, ProgressCallbackPercents* receiver,
                           const std::string& name, size_t workers)
    : databaseName(name), progress(receiver), jobs(list), pool(workers) {}

ConvertBatch::~ConvertBatch() = default;

void ConvertBatch::Merge() {
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (callbacks.empty()) return;
    double sum = 0.0;
    for (const auto& cb : callbacks) sum += cb->percent.load();
    const double mean = sum / static_cast<double>(callbacks.size()) * 0.9;
    if (progress && (mean - lastReported >= 0.01 || std::isnan(mean))) {
        lastReported = mean;
        progress->OnProgress(mean);
    }
}

ConverterCallBack* ConvertBatch::RegisterCallback() {
    std::lock_guard<std::mutex> lock(callbackMutex);
    callbacks.push_back(std::make_unique<ConverterCallBack>(this));
    return callbacks.back().get();
}

int32_t ConvertBatch::RunJob(const ConvertJob& job, std::string& message) {
    ZRGeomSegConverter converter;
    ConverterCallBack* cb = RegisterCallback();
    JobObserver observer(*cb, job, stepHookForTesting);
    converter.SetObserver(&observer);
    converter.SetOptions(job.options);
    // The batch writes the file once, when every result is in place.
    converter.SetSavesDatabase(false);
    ZRGeomSegShapes source(databaseName, job.sourceTable);
    if (source.GetState() != 0) {
        message = "source " + databaseName + "/" + job.sourceTable + " did not open";
        return ZRErrDatabase;
    }
    std::unique_ptr<ZRGeomSegShapes> result(converter.Convert(&source, ConvertJob::TemporaryTableName(job.resultTable)));
    const int32_t code = result ? result->lastError : ZRErrDatabase;
    if (code != 0) message = "conversion of " + job.sourceTable + " into " + job.resultTable + " failed";
    return code;
}

BatchResult ConvertBatch::Run() {
    BatchResult out;
    // A missing file would be created empty by the first job, and a file of another kind taken
    // for a database and written over: neither is touched, every job is refused.
    if (const std::string problem = jobs.empty() ? "" : DBIndexManager::DatabaseFileProblem(databaseName);
        !problem.empty()) {
        ZRLOG(3, "cut of " + databaseName + " refused: " + problem);
        for (const ConvertJob& job : jobs) {
            JobResult r;
            r.job = job;
            r.code = ZRErrDatabase;
            r.refused = true;
            r.message = problem;
            out.jobs.push_back(r);
        }
        out.exported.code = ZRErrInvalidArgument;  // nothing to export, as for a batch without jobs
        if (progress) progress->OnProgress(100.0);
        return out;
    }
    // Keeps the library's in-memory copy of the file alive from the first job to the export, so
    // that it is loaded from the file once, not again for each job and for the export.
    MemoryCopyHold keep(jobs.empty() ? std::string() : databaseName);
    out.jobs.resize(jobs.size());
    std::vector<std::future<void>> futures(jobs.size());
    std::vector<ConvertJob> accepted;
    for (size_t i = 0; i < jobs.size(); ++i) {
        JobResult& r = out.jobs[i];
        r.job = jobs[i];
        const int64_t layer = jobs[i].options.layerId;
        if (layer < 0 || layer > 254) {
            r.code = ZRErrInvalidArgument;
            r.refused = true;
            r.message = "layer " + std::to_string(layer) + " is outside 0 to 254: not cut";
        } else {
            for (const ConvertJob& a : accepted)
                if (!(a < jobs[i]) && !(jobs[i] < a)) {
                    r.code = ZRErrInvalidArgument;
                    r.refused = true;
                    r.message = "same base, layer, row and column as an earlier job (" + a.resultTable + "): not cut";
                    break;
                }
        }
        if (r.refused) {
            ZRLOG(2, "job " + jobs[i].sourceTable + ": " + r.message);
            continue;
        }
        accepted.push_back(jobs[i]);
        futures[i] = pool.Enqueue([this, &r] { r.code = RunJob(r.job, r.message); });
    }
    for (size_t i = 0; i < futures.size(); ++i) {
        if (!futures[i].valid()) continue;
        try {
            futures[i].get();
        } catch (const std::exception& e) {
            out.jobs[i].code = ZRErrConverter;
            out.jobs[i].message = e.what();
        } catch (...) {
            out.jobs[i].code = ZRErrConverter;
            out.jobs[i].message = "unknown exception";
        }
        if (out.jobs[i].code != 0) ZRLOG(3, "job " + out.jobs[i].job.sourceTable + ": " + out.jobs[i].message);
    }
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callbacks.clear();
    }
    // A failed job's result table is left out of the export.
    std::vector<ConvertJob> converted;
    for (const JobResult& r : out.jobs)
        if (r.code == 0) {
            converted.push_back(r.job);
            converted.back().databaseName = databaseName;  // the file the job was cut in
        }
    try {
        Commit(converted, out);
    } catch (const std::exception& e) {
        ZRLOG(3, std::string("ConvertBatch::Run: export failed: ") + e.what());
        out.exported.code = ZRErrConverter;
    }
    if (progress) progress->OnProgress(100.0);
    return out;
}

namespace {

bool Exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

bool TableExists(sqlite3* db, const std::string& name) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = ?;", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

// Renames a shape table with its geometry column's registration, spatial index and triggers,
// inside the caller's transaction; false when a step fails. SQLite renames the table and the
// index (with their shadow tables) and the names they give each other in trigger bodies;
// SpatiaLite's registry rows, and the triggers' own names and the table names they hold as
// text, are changed here. (SpatiaLite's RenameTable builds the spatial index again from every
// row instead: seconds for each 10^5 pieces of a cut.)
bool RenameShapeTable(sqlite3* db, const std::string& from, const std::string& to) {
    if (!Exec(db, "ALTER TABLE " + QuoteIdent(from) + " RENAME TO " + QuoteIdent(to) + ";")) return false;
    const std::string index = "idx_" + from + "_geometry";
    if (TableExists(db, index) &&
        !Exec(db, "ALTER TABLE " + QuoteIdent(index) + " RENAME TO " + QuoteIdent("idx_" + to + "_geometry") + ";"))
        return false;
    for (const char* registry : {"geometry_columns", "geometry_columns_auth", "geometry_columns_statistics",
                                 "geometry_columns_field_infos", "geometry_columns_time"}) {
        if (!TableExists(db, registry)) continue;
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("UPDATE ") + registry + " SET f_table_name = lower(?) WHERE lower(f_table_name) = lower(?);";
        bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_text(st, 1, to.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, from.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
        if (!ok) return false;
    }
    std::vector<std::pair<std::string, std::string>> triggers;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?;", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, to.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW)
            triggers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                  reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    for (auto& [name, sql] : triggers) {
        // Names are [A-Za-z0-9_]: the old name appears in the text only as this table's name.
        for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size()))
            sql.replace(at, from.size(), to);
        if (!Exec(db, "DROP TRIGGER " + QuoteIdent(name) + ";") || !Exec(db, sql + ";")) return false;
    }
    return true;
}

}  // namespace

void ConvertBatch::Commit(const std::vector<ConvertJob>& converted, BatchResult& out) {
    if (jobs.empty()) {
        out.exported.code = ZRErrInvalidArgument;
        return;
    }
    // The library's in-memory copy of the file, through a table every job read.
    ZRGeomSegShapes holder(databaseName, jobs.front().sourceTable);
    ZRDBLib* lib = holder.GetDBLib();
    auto dropTemporaries = [&] {
        if (!lib) return;
        for (const ConvertJob& job : jobs)
            if (lib->DropTablesOf(ConvertJob::TemporaryTableName(job.resultTable)) != 0)
                ZRLOG(2, "ConvertBatch::Commit: the temporary tables of " + job.resultTable + " stay until the next start");
    };
    if (converted.empty() || !lib) {
        dropTemporaries();
        out.exported.code = ZRErrInvalidArgument;  // nothing to export: the previous export stays
        return;
    }
    // What failed is said once; the export's figures are counted only where the file holds them.
    auto failed = [&](int32_t code, const std::string& error) {
        out.commitError = error;
        if (out.exported.code == 0) out.exported.code = code;
        out.exported.rowsWritten = out.exported.figuresWritten = 0;
        out.exported.figuresPerLayer.clear();
        out.exported.piecesWithoutArea = 0;
    };
    bool committed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
        sqlite3* db = lib->GetDb();
        std::string error;
        if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) error = sqlite3_errmsg(db);
        for (const ConvertJob& job : converted) {
            if (!error.empty()) break;
            const std::string table = SanitizeName(job.resultTable);
            if (lib->DropTablesOf(table) != 0 || !RenameShapeTable(db, ConvertJob::TemporaryTableName(table), table))
                error = "the result table " + table + " could not be replaced: " + sqlite3_errmsg(db);
        }
        if (error.empty()) {
            out.exported = ExposureExporter(converted).WriteInto(*lib);
            if (out.exported.code != 0) error = "the export failed with code " + std::to_string(out.exported.code);
        }
        if (error.empty() && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK)
            error = std::string("the commit failed: ") + sqlite3_errmsg(db);
        if (!error.empty()) {
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            ZRLOG(3, "ConvertBatch::Commit: " + databaseName + ": " + error + "; the previous cut stays");
            failed(ZRErrInsert, error);
        }
        committed = error.empty();
    }
    dropTemporaries();
    if (!committed) return;
    if (!lib->SaveMemoryDb()) {
        // The file keeps the previous cut: so does every holder of the in-memory copy.
        failed(ZRErrSave, "the database could not be written to its file");
        if (!lib->RestoreMemoryDb())
            ZRLOG(3, "ConvertBatch::Commit: the in-memory copy of " + databaseName + " could not be put back");
    }
}
