#include "ConvertBatch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "Converter/ZRGeomSegConverter.h"
#include "DBIndexManager.h"
#include "Room.h"
#include "db/PackedSpatialIndex.h"
#include "db/FigureEstimate.h"
#include "db/MemoryReserve.h"
#include "db/RowRunInsert.h"
#include "db/ZRFieldDatabase.h"

namespace {

// The columns of a result table, in the order both forms of the table hold them.
constexpr const char* kResultColumns =
    "id, type, dose, centerX, centerY, radius1, radius2, angle1, angle2, orgID, groupID, extra, geometry, xNum, yNum";
constexpr int kResultColumnCount = 15;
constexpr const char* kResultExtraColumns = ",xNum integer,yNum integer";
constexpr int kGeometryColumn = 12;  // in kResultColumns
// A result of at most this many rows is put in place, and a job's export of at most this many
// figures written, while other jobs copy their source rows from the same connection (each copy
// waits for it between two pages); a larger one waits until no job copies, so that it does not
// hold every copy up.
constexpr int64_t kRowsBesideSourceReads = 4096;
// Tables made for results that stay in the schema table until they are set aside together.
constexpr size_t kShownMadeTables = 64;
// The memory the rows of the layers read once for all their main fields may take in all (a
// layer of 10^6 rectangles takes about 250 MB); a layer whose rows do not fit is read by each of
// its jobs, through the one connection.
constexpr size_t kSourceRowsBytes = size_t{512} << 20;
// A job's progress after its conversion is told every this many rows.
constexpr int64_t kTickRows = 4096;

// What SpatiaLite's set-up of a result table writes (ZRDBUtils::CreateShapeTableWith: the
// table, its geometry column's registration, its spatial index and triggers), read once from a
// table it set up on a database of its own. A cut writes it for each result as plain statements
// (the table, the index's tables with their empty root, the rows, the index entries packed) and
// then enters the registration of all results, and the schema rows that need no storage, the
// index's own row and the triggers, at once, with one reading of the schema after them. Each
// schema statement makes SQLite look through the whole schema, which grows with the fields cut:
// SpatiaLite's own set-up makes many of them per result, and a cut of 400 main fields spent most
// of its time there. The tables made for the results leave the schema table as they are made
// (64 at a time) and come back with the index and trigger rows: a table made still has SQLite
// look through the schema table for its entry, which then holds little more than before the cut.
// Old results go the same way: the triggers and index rows of all of them leave the schema at
// once before the first result is put in place, then each result's old tables are emptied (when
// they have the form a cut makes now) or dropped.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A JSON array of sanitised names (nothing in them needs quoting in JSON).
std::string JsonNames(const std::vector<std::string>& names, bool lower) {
    std::string out = "[";
    for (const std::string& n : names) out += (out.size() > 1 ? ",\"" : "\"") + (lower ? Lower(n) : n) + "\"";
    return out + "]";
}

struct ResultTableSql {
    static constexpr const char* kName = "ZrTplTab";  // its lower-case form is also replaced
    std::string table, index;
    std::vector<std::string> indexTables;  // the index's node, parent and row id tables
    std::vector<std::string> indexTableNames;
    int64_t rootBytes = 0;                 // of the index's empty root node, on pages of any size
    std::vector<std::string> triggers;
    std::vector<std::string> registration;  // inserts into SpatiaLite's metadata tables
    // The same inserts for every table named by its lower-case name in the JSON array ?1, or
    // empty when the name stands anywhere else in them than as f_table_name.
    std::vector<std::string> registrationOfAll;
    std::vector<std::string> metadataTables;
    bool ok = false;

    static const ResultTableSql& Get() {
        static const ResultTableSql sql = Read();
        return sql;
    }
    // A statement of the template for a table of that (sanitised) name.
    static std::string For(std::string text, const std::string& name) {
        auto replace = [&](const std::string& from, const std::string& to) {
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        replace(kName, name);
        replace(Lower(kName), Lower(name));
        return text;
    }

private:
    static ResultTableSql Read() {
        ResultTableSql out;
        sqlite3* db = nullptr;
        void* cache = nullptr;
        const std::string lowerName = Lower(kName);
        if (sqlite3_open(":memory:", &db) == SQLITE_OK && ZRDBUtils::LoadSpatialite(db, cache) == 0 &&
            ZRDBUtils::CreateShapeTableWith(db, kName, kResultExtraColumns) == 0) {
            ZRRowList rows;
            out.ok = ZRDBUtils::QueryRows(db,
                                          std::string("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND "
                                                      "instr(lower(sql), '") +
                                              lowerName + "') > 0 ORDER BY rowid;",
                                          3, rows) == 0;
            const std::string index = std::string("idx_") + kName + "_geometry";
            bool all = true;  // registrationOfAll holds
            for (const ZRRow& r : rows) {
                if (r[1] == kName) out.table = r[2];
                else if (r[1] == index) out.index = r[2];
                else if (r[0] == "trigger") out.triggers.push_back(r[2]);
                else if (r[1].rfind(index + "_", 0) == 0) {
                    out.indexTables.push_back(r[2]);
                    out.indexTableNames.push_back(r[1]);
                }
            }
            std::string root;
            out.ok = out.ok && ZRDBUtils::QueryScalar(db, "SELECT length(data) FROM " + QuoteIdent(index + "_node") +
                                                              " WHERE nodeno = 1;", root) == 0;
            out.rootBytes = std::atoll(root.c_str());
            for (const char* metadata : {"geometry_columns", "geometry_columns_statistics", "geometry_columns_field_infos",
                                         "geometry_columns_time", "geometry_columns_auth"}) {
                ZRRowList columns;
                if (!ZRDBUtils::TableExists(db, metadata)) continue;
                out.metadataTables.push_back(metadata);
                if (ZRDBUtils::QueryRows(db, std::string("SELECT name FROM pragma_table_info('") + metadata + "');", 1,
                                         columns) != 0) {
                    out.ok = false;
                    continue;
                }
                std::string names, values;
                for (const ZRRow& c : columns) {
                    names += (names.empty() ? "" : ", ") + QuoteIdent(c[0]);
                    values += std::string(values.empty() ? "" : " || ', ' || ") + "quote(" + QuoteIdent(c[0]) + ")";
                }
                ZRTextList inserts;
                if (ZRDBUtils::QueryColumn(db, "SELECT " + values + " FROM " + metadata + " WHERE f_table_name = '" +
                                                   lowerName + "';",
                                           inserts) != 0) {
                    out.ok = false;
                    continue;
                }
                for (const std::string& v : inserts) {
                    out.registration.push_back(std::string("INSERT INTO ") + metadata + " (" + names + ") VALUES (" + v + ");");
                    std::string each = v;
                    const std::string quoted = "'" + lowerName + "'";
                    for (size_t at = each.find(quoted); at != std::string::npos; at = each.find(quoted, at + 5))
                        each.replace(at, quoted.size(), "value");
                    out.registrationOfAll.push_back(std::string("INSERT INTO ") + metadata + " (" + names + ") SELECT " + each +
                                                    " FROM json_each(?1);");
                    if (Lower(each).find(lowerName) != std::string::npos) all = false;
                }
            }
            if (!all) out.registrationOfAll.clear();
            out.ok = out.ok && !out.table.empty() && !out.index.empty() && out.indexTables.size() == 3 && out.rootBytes > 0 &&
                     !out.registration.empty();
        }
        if (!out.ok) ZRLOG(3, "cut: the set-up of a result table could not be read from SpatiaLite");
        sqlite3_close(db);
        ZRDBUtils::ReleaseSpatialite(cache);
        return out;
    }
};

struct Cancelled {};

// Passes a converter's reports to the job's callback and to the test hook; a cancelled batch
// ends the conversion at its next step.
// The first report comes after the conversion's first step, when the source rows are copied:
// the hold on the source ends there, after the test hook.
class JobObserver : public ProgressCallback {
public:
    JobObserver(ConverterCallBack& cb, const ConvertJob& job, const std::function<void(const ConvertJob&, int32_t)>& hook,
                const std::atomic<bool>& cancelled, std::shared_lock<std::shared_mutex>& sourceHold)
        : m_cb(cb), m_job(job), m_hook(hook), m_cancelled(cancelled), m_sourceHold(sourceHold) {}
    void OnProgress(int32_t step, double percent) override {
        if (m_cancelled.load()) throw Cancelled{};
        if (m_hook) m_hook(m_job, step);  // at the first report still holding the source
        if (m_sourceHold.owns_lock()) m_sourceHold.unlock();
        m_cb.OnProgress(step, percent);
    }

private:
    ConverterCallBack& m_cb;
    const ConvertJob& m_job;
    const std::function<void(const ConvertJob&, int32_t)>& m_hook;
    const std::atomic<bool>& m_cancelled;
    std::shared_lock<std::shared_mutex>& m_sourceHold;
};

// Tells the source sets, at the end of a write of the cut on their connection, that it left
// their layer tables alone: each keeps the reach of its curved shapes, which a write to the
// connection has them read again (a scan of the whole layer) when the next job reads its rows.
class ReachKept {
public:
    explicit ReachKept(const std::map<std::string, std::unique_ptr<ZRGeomSegShapes>>& sources) : m_sources(sources) {}
    ~ReachKept() {
        for (const auto& [table, set] : m_sources)
            if (ZRDBLib* lib = set ? set->GetDBLib() : nullptr) lib->KeepCurvedReach();
    }
    ReachKept(const ReachKept&) = delete;
    ReachKept& operator=(const ReachKept&) = delete;

private:
    const std::map<std::string, std::unique_ptr<ZRGeomSegShapes>>& m_sources;
};

// Holds one reference to the library's in-memory copy of a database (none for an empty name
// or a file that cannot be loaded; the jobs then report that themselves). When the copy is made
// now, the layers to read once are read from the file meanwhile, as the copy is made from it,
// on a thread of their own (up to budget bytes in all): reading them from the copy afterwards
// held up every job for 1.2 s of a cut of 10^6 rectangles, one thread busy.
class MemoryCopyHold {
public:
    // tables: the jobs' name of each layer and its sanitised table name.
    MemoryCopyHold(const std::string& name, const std::vector<std::pair<std::string, std::string>>& tables = {},
                   size_t budget = 0) {
        if (name.empty()) return;
        const std::string path = ZRDBLib::MakeDbPath("db", SanitizeName(name) + ".db");
        auto alongside = [&](sqlite3* file) {
            size_t left = budget;
            for (const auto& [key, table] : tables) {
                try {
                    auto rows = std::make_unique<ZRSourceRows>();
                    if (!rows->Read(file, table, left)) continue;
                    left -= rows->Bytes();
                    m_rows[key] = std::move(rows);
                } catch (...) {
                    // Out of memory, say: the layer is read from the copy or by its jobs.
                }
            }
        };
        try {
            bool ran = false;
            ZRDBMemoryRegistry::Instance().AcquireReading(
                path, tables.empty() ? std::function<void(sqlite3*)>() : std::function<void(sqlite3*)>(alongside), ran);
            m_path = path;
            if (!ran) m_rows.clear();  // not what the copy holds
        } catch (...) {
            m_rows.clear();
        }
    }
    ~MemoryCopyHold() {
        if (!m_path.empty()) ZRDBMemoryRegistry::Instance().Release(m_path);
    }
    MemoryCopyHold(const MemoryCopyHold&) = delete;
    MemoryCopyHold& operator=(const MemoryCopyHold&) = delete;
    // The rows read from the file, by the jobs' name of their layer.
    std::map<std::string, std::unique_ptr<ZRSourceRows>> TakeRows() { return std::move(m_rows); }

private:
    std::string m_path;
    std::map<std::string, std::unique_ptr<ZRSourceRows>> m_rows;
};

// The field database of the worker thread the job runs on: made at its first job, kept for
// the next ones, dropped after a job that failed on it.
std::unique_ptr<ZRFieldDatabase>& ThreadField() {
    thread_local std::unique_ptr<ZRFieldDatabase> field;
    return field;
}

std::string ResultInsertHead(const std::string& table) {
    return "INSERT INTO " + QuoteIdent(table) + " (" + kResultColumns + ") VALUES ";
}

// Every row of a result table, in id order, gathered for an insert into another database, and
// the spatial-index box of each (boxes stays incomplete, false, when a geometry is one
// PackedSpatialIndex does not take).
// tick: told the share of the rows gathered every few thousand rows.
bool GatherRows(ZRDBLib& lib, const std::string& table, RowRunInsert::Rows& rows, int64_t& count,
                std::vector<std::pair<int64_t, std::array<double, 4>>>& boxes, bool& boxesComplete,
                const std::function<void(double)>& tick) {
    RowRunInsert gather(lib, ResultInsertHead(table), kResultColumnCount, 64);  // written by the caller, never here
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3* db = lib.GetDb();
    // The ids a cut writes run from 1 without gaps: the largest is the count, read from the index.
    std::string largest;
    ZRDBUtils::QueryScalar(db, "SELECT max(id) FROM " + QuoteIdent(table) + ";", largest);
    const double total = static_cast<double>(std::max<int64_t>(1, std::atoll(largest.c_str())));
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT ") + kResultColumns + " FROM " + QuoteIdent(table) + " ORDER BY id;";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ZRLOG(3, "cut: result " + table + " cannot be read: " + sqlite3_errmsg(db));
        sqlite3_finalize(st);
        return false;
    }
    int rc;
    count = 0;
    boxes.clear();
    boxesComplete = true;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (boxesComplete) {
            std::array<double, 4> box{};
            const void* blob = sqlite3_column_blob(st, kGeometryColumn);
            const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(st, kGeometryColumn));
            boxesComplete = sqlite3_column_type(st, 0) == SQLITE_INTEGER &&
                            sqlite3_column_type(st, kGeometryColumn) == SQLITE_BLOB &&
                            PackedSpatialIndex::AlignedBox(std::string(static_cast<const char*>(blob), bytes), box.data());
            if (boxesComplete) boxes.emplace_back(sqlite3_column_int64(st, 0), box);
        }
        for (int i = 0; i < kResultColumnCount; ++i) {
            switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER: gather.Int(sqlite3_column_int64(st, i)); break;
            case SQLITE_FLOAT: gather.Real(sqlite3_column_double(st, i)); break;
            case SQLITE_TEXT:
                gather.Text({reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                             static_cast<size_t>(sqlite3_column_bytes(st, i))});
                break;
            case SQLITE_BLOB:
                gather.Blob({static_cast<const char*>(sqlite3_column_blob(st, i)),
                             static_cast<size_t>(sqlite3_column_bytes(st, i))});
                break;
            default: gather.Null(); break;
            }
        }
        if (++count % kTickRows == 0 && tick) tick(std::min(1.0, static_cast<double>(count) / total));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        ZRLOG(3, "cut: result " + table + " could not be read to its end: " + sqlite3_errmsg(db));
        return false;
    }
    gather.TakePending(rows);
    return true;
}

}  // namespace

// What a finished job hands to the thread that puts the results in place.
struct ConvertBatch::Output {
    bool done = false;      // the job ended (guarded by doneMutex)
    bool converted = false;  // with a result to put in place
    bool placed = false;
    bool exported = false;
    RowRunInsert::Rows rows;
    int64_t rowCount = 0;
    std::vector<std::pair<int64_t, std::array<double, 4>>> boxes;  // the spatial index's entries
    bool boxesComplete = false;
    JobFigures figures;
    ConverterCallBack* callback = nullptr;  // the job's, once it started
};

namespace {
// Where a job's work after its conversion stands (ConverterCallBack::After) once its rows are
// gathered, its figures classified and its result put in place; the export makes the rest.
constexpr double kGathered = 0.4, kClassified = 0.7, kPlaced = 0.85;
}  // namespace

void ConverterCallBack::OnProgress(int32_t, double value) {
    percent.store(value);
    batch->Merge();
}

void ConverterCallBack::After(double share) {
    after.store(std::clamp(share, 0.0, 1.0));
    batch->Merge();
}

ConvertBatch::ConvertBatch(const std::vector<ConvertJob>& list, ProgressCallbackPercents* receiver,
                           const std::string& name, size_t workers)
    : databaseName(name), progress(receiver), jobs(list), pool(workers) {}

ConvertBatch::~ConvertBatch() {
    // Jobs still queued end at once.
    cancelled = true;
}

bool ConvertBatch::Cancel() {
    std::lock_guard<std::mutex> lock(cancelMutex);
    if (committed.load() || cancelled.exchange(true)) return false;
    doneChanged.notify_all();
    return true;
}

void ConvertBatch::Merge() {
    std::lock_guard<std::mutex> lock(callbackMutex);
    // Over every job of the cut, started or not: the mean over the jobs started so far stood at
    // 90 from the first job's end while the others waited their turn.
    const double total = static_cast<double>(std::max<size_t>(accepted, callbacks.size()));
    if (total == 0) return;
    double sum = 0.0;
    for (const auto& cb : callbacks) sum += cb->percent.load() * kConvertShare + cb->after.load() * (1 - kConvertShare) * 100;
    // 100 only once the file is written (Run's last report): the commit and the save follow the
    // last result's export.
    const double mean = std::min(99.99, sum / total);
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

int32_t ConvertBatch::RunJob(const ConvertJob& job, Output& out, std::string& message) {
    ConverterCallBack* cb = RegisterCallback();
    out.callback = cb;
    if (cancelled.load()) {
        message = "cancelled";
        return kCancelled;
    }
    std::unique_ptr<ZRFieldDatabase>& field = ThreadField();
    if (!field || field->State() != 0) field = std::make_unique<ZRFieldDatabase>();
    if (field->State() != 0) {
        field.reset();
        message = "no private database could be made for " + job.resultTable;
        return ZRErrDatabase;
    }
    // A job whose layer's rows were read for all its jobs starts with them, while the results'
    // transaction is set up. Any other reads its rows through the shared connection once that
    // transaction is open: its set-up waits for no job reading them, and a job that came first
    // would hold it up until its rows were copied.
    const ZRSourceRows* rows = nullptr;
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        doneChanged.wait(lock, [&] {
            if (rowsRead) {
                const auto kept = sourceRows.find(job.sourceTable);
                rows = kept != sourceRows.end() ? kept->second.get() : nullptr;
            }
            return rows || setUp || cancelled.load();
        });
    }
    // A job reading its rows through the shared connection holds it shared until they are read.
    std::shared_lock<std::shared_mutex> sourceHold(sourceReads, std::defer_lock);
    if (!rows) sourceHold.lock();
    struct UseRows {
        std::unique_ptr<ZRFieldDatabase>& field;  // reset when the job fails
        UseRows(std::unique_ptr<ZRFieldDatabase>& f, const ZRSourceRows* r) : field(f) { field->UseSourceRows(r); }
        ~UseRows() {
            if (field) field->UseSourceRows(nullptr);
        }
    } useRows(field, rows);
    ZRGeomSegConverter converter;
    JobObserver observer(*cb, job, stepHookForTesting, cancelled, sourceHold);
    converter.SetObserver(&observer);
    converter.SetOptions(job.options);
    converter.SetWorkerThreads(threadsPerJob);
    ZRGeomSegShapes& source = *sources.at(job.sourceTable);
    if (source.GetState() != 0) {
        message = "source " + databaseName + "/" + job.sourceTable + " did not open";
        return ZRErrDatabase;
    }
    int32_t code = ZRErrDatabase;
    try {
        std::unique_ptr<ZRGeomSegShapes> result(converter.Convert(&source, job.resultTable, *field));
        if (sourceHold.owns_lock()) sourceHold.unlock();
        code = result ? result->lastError : ZRErrDatabase;
        if (code == 0 && (!result->GetDBLib() ||
                          !GatherRows(*result->GetDBLib(), SanitizeName(job.resultTable), out.rows, out.rowCount, out.boxes,
                                      out.boxesComplete, [cb](double share) { cb->After(kGathered * share); })))
            code = ZRErrDatabase;
        if (code == 0) {
            CollectFigures(*result, job, out.figures, [cb](double share) {
                cb->After(kGathered + (kClassified - kGathered) * share);
            });
            figuresMade += static_cast<uint64_t>(out.rowCount);
        }
    } catch (...) {
        // What was cut on the database may be left half: the next job gets a new one.
        field.reset();
        throw;
    }
    if (code != 0) {
        field.reset();
        message = "conversion of " + job.sourceTable + " into " + job.resultTable + " failed";
    }
    return code;
}

std::string ConvertBatch::MemoryStopText(double available) {
    // An allocation that failed where the system tells no figure.
    if (!std::isfinite(available)) return "切割需要的内存超过当前可用内存，未切割";
    return "切割需要的内存超过当前可用 " + Gigabytes(available) + " GB，未切割";
}

std::string ConvertBatch::DiskStopText(double free) {
    return "切割需要的磁盘空间超过当前可用 " + Gigabytes(free) + " GB，未切割";
}

bool ConvertBatch::StopFor(const std::string& reason) {
    std::lock_guard<std::mutex> lock(cancelMutex);
    return StopForLocked(reason);
}

bool ConvertBatch::StopForLocked(const std::string& reason) {
    if (committed.load()) return false;
    {
        std::lock_guard<std::mutex> stopLock(stopMutex);
        if (!stopReason.empty()) return false;
        stopReason = reason;
        cancelled = true;
    }
    ZRLOG(3, "cut of " + databaseName + ": " + reason + "; stopping");
    { std::lock_guard<std::mutex> wake(doneMutex); }  // a waiter between its look and its wait hears it
    doneChanged.notify_all();
    return true;
}

void ConvertBatch::StopForMemory() { StopFor(MemoryStopText(memoryAtStart)); }

std::string ConvertBatch::StopReason() {
    std::lock_guard<std::mutex> lock(stopMutex);
    return stopReason;
}

ConvertBatch::RoomWatch::RoomWatch(ConvertBatch& b) : batch(b) {
    MemoryReserve::Arm();
    task.emplace();
    batch.memoryAtStart = AvailableMemory();
    std::error_code ec;
    const auto file = std::filesystem::file_size(MakeProgramPath("db", SanitizeName(batch.databaseName) + ".db"), ec);
    fileBytes = ec ? 0.0 : static_cast<double>(file);
    // Left untouched: room for the steps between two looks and for putting the cut back. A
    // quarter of a small room, so that a cut that fits in it is not stopped at once.
    const double headroom = std::min(kMemoryHeadroom, batch.memoryAtStart / 4);
    thread = std::thread([this, headroom] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            lock.unlock();
            const double memory = AvailableMemory();
            if (memory < headroom || MemoryReserve::Short()) batch.StopForMemory();
            // The figures placed so far go into the file the save writes: the folder must hold
            // it beside the old one.
            const double free = FreeDbFolderDisk();
            const double need = fileBytes + static_cast<double>(batch.figuresMade.load()) * kDiskPerFigure;
            if (need + kDiskHeadroom > free) batch.StopFor(DiskStopText(free));
            lock.lock();
            changed.wait_for(lock, kLookEvery, [this] { return stop; });
        }
    });
}

void ConvertBatch::RoomWatch::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop) return;
        stop = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
    // The reserve drawn on by this cut is taken again once its memory is freed.
    task.reset();
    MemoryReserve::Arm();
}

ConvertBatch::RoomWatch::~RoomWatch() { Stop(); }

CutEstimate ConvertBatch::Estimate(const std::vector<ConvertJob>& list, const std::string& name) {
    CutEstimate e;
    // Per layer its jobs' main fields, each with the estimate of its figures, and the region
    // they cover together.
    struct Field {
        int64_t box[4];
        FigureEstimate figures;
    };
    struct Layer {
        int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
        std::vector<Field> fields;
    };
    std::map<std::string, Layer> layers;
    for (const ConvertJob& job : list) {
        const ZRGeomSegConvertOptions& o = job.options;
        const int64_t x0 = std::min(o.fieldOriginX, o.fieldOriginX + o.mainFieldWidth),
                      x1 = std::max(o.fieldOriginX, o.fieldOriginX + o.mainFieldWidth);
        const int64_t y0 = std::min(o.fieldOriginY, o.fieldOriginY + o.mainFieldHeight),
                      y1 = std::max(o.fieldOriginY, o.fieldOriginY + o.mainFieldHeight);
        const auto [at, first] = layers.try_emplace(job.sourceTable);
        Layer& l = at->second;
        if (first) {
            l.minX = x0, l.minY = y0, l.maxX = x1, l.maxY = y1;
        } else {
            l.minX = std::min(l.minX, x0), l.minY = std::min(l.minY, y0);
            l.maxX = std::max(l.maxX, x1), l.maxY = std::max(l.maxY, y1);
        }
        l.fields.push_back({{x0, y0, x1, y1}, FigureEstimate(o)});
    }
    for (auto& [table, l] : layers) {
        ZRGeomSegShapes set(name, table);
        ZRDBLib* lib = set.GetState() == 0 ? set.GetDBLib() : nullptr;
        const bool read = lib && ForEachFigureShape(*lib, [&](const FigureShape& shape) {
            int64_t b[4];
            if (!shape.Bounds(b)) return true;
            ++e.shapes;
            if (b[0] < l.minX || b[1] < l.minY || b[2] > l.maxX || b[3] > l.maxY) ++e.outside;
            bool inside = false;
            for (Field& f : l.fields) {
                if (b[0] > f.box[2] || b[2] < f.box[0] || b[1] > f.box[3] || b[3] < f.box[1]) continue;
                if (!inside && f.figures.Meets(shape)) inside = true;
                f.figures.Add(shape);
            }
            if (inside) ++e.inside;
            return true;
        });
        e.complete = e.complete && read;
        for (const Field& f : l.fields) e.figures += f.figures.Figures();
    }
    std::error_code ec;
    const auto file = std::filesystem::file_size(MakeProgramPath("db", SanitizeName(name) + ".db"), ec);
    e.memory = e.figures * kMemoryPerFigure;
    e.disk = e.figures * kDiskPerFigure + (ec ? 0.0 : static_cast<double>(file));
    return e;
}

std::string ConvertBatch::RoomRefusal(const CutEstimate& e) {
    const double memory = AvailableMemory(), disk = FreeDbFolderDisk();
    std::string text;
    if (e.memory > memory)
        text = "切割需要约 " + Gigabytes(e.memory) + " GB 内存，当前可用 " + Gigabytes(memory) + " GB，未切割";
    else if (e.disk > disk)
        text = "切割需要约 " + Gigabytes(e.disk) + " GB 磁盘空间，当前可用 " + Gigabytes(disk) + " GB，未切割";
    return text;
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
    // Keeps the library's in-memory copy of the file alive from the first job to the save, so
    // that it is loaded from the file once.
    // The layers cut in several main fields are read once for all their jobs.
    std::vector<std::pair<std::string, std::string>> readOnce;
    {
        std::map<std::string, size_t> jobsOf;
        for (const ConvertJob& job : jobs) ++jobsOf[job.sourceTable];
        for (const auto& [table, count] : jobsOf)
            if (count >= 2) readOnce.emplace_back(table, SanitizeName(table));
    }
    MemoryCopyHold keep(jobs.empty() ? std::string() : databaseName, readOnce, kSourceRowsBytes);
    sourceRows = keep.TakeRows();
    out.jobs.resize(jobs.size());
    outputs.clear();
    for (size_t i = 0; i < jobs.size(); ++i) outputs.push_back(std::make_unique<Output>());
    std::vector<size_t> acceptedJobs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        JobResult& r = out.jobs[i];
        r.job = jobs[i];
        r.job.databaseName = databaseName;  // the file the job is cut in
        const int64_t layer = jobs[i].options.layerId;
        if (layer < 0 || layer > 254) {
            r.code = ZRErrInvalidArgument;
            r.refused = true;
            r.message = "layer " + std::to_string(layer) + " is outside 0 to 254: not cut";
        } else {
            for (size_t a : acceptedJobs)
                if (!(jobs[a] < jobs[i]) && !(jobs[i] < jobs[a])) {
                    r.code = ZRErrInvalidArgument;
                    r.refused = true;
                    r.message = "same base, layer, row and column as an earlier job (" + jobs[a].resultTable + "): not cut";
                    break;
                }
        }
        if (r.refused) {
            ZRLOG(2, "job " + jobs[i].sourceTable + ": " + r.message);
            continue;
        }
        acceptedJobs.push_back(i);
    }
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        accepted = acceptedJobs.size();
    }
    // Jobs run side by side, one per worker: the steps of a job use the processors the others
    // leave. Counted once: the count is read from a file of the system each time.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t side = std::max<size_t>(1, std::min(accepted, pool.WorkerCount()));
    threadsPerJob = static_cast<uint32_t>(std::max<size_t>(1, hardware / side));
    // One source set per layer table, shared by the jobs that cut it: a set reads its table's
    // curved shapes once for all of them (a scan of the layer each job made again).
    for (size_t i : acceptedJobs)
        if (!sources.count(jobs[i].sourceTable))
            sources[jobs[i].sourceTable] = std::make_unique<ZRGeomSegShapes>(databaseName, jobs[i].sourceTable);
    // A cut that would not fit is not begun, and one that leaves shapes out of its region only
    // when the operator agrees: before any job starts, the previous cut untouched.
    if (!acceptedJobs.empty()) {
        std::vector<ConvertJob> cut;
        for (size_t i : acceptedJobs) cut.push_back(jobs[i]);
        CutEstimate estimate = Estimate(cut, databaseName);
        if (estimateHookForTesting) estimateHookForTesting(estimate);
        out.shapesOutside = estimate.outside;
        out.refusal = RoomRefusal(estimate);
        const bool refused = !out.refusal.empty();
        if (refused) ZRLOG(3, "cut of " + databaseName + " refused: " + out.refusal);
        // A region that holds no shape would replace the previous cut with an empty one: only
        // when the operator says so.
        out.emptyRegion = estimate.complete && estimate.inside == 0;
        if (!refused && out.emptyRegion) {
            if (!emptyQuestion || !emptyQuestion()) Cancel();
        } else if (!refused && estimate.outside > 0 && outsideQuestion && !outsideQuestion(estimate.outside)) {
            Cancel();
        }
        if (refused || cancelled.load()) {
            for (size_t i : acceptedJobs) {
                out.jobs[i].code = refused ? 3 : kCancelled;
                out.jobs[i].refused = refused;
                out.jobs[i].message = refused ? out.refusal : "cancelled";
            }
            out.cancelled = !refused;
            out.exported.code = refused ? ZRErrInvalidArgument : kCancelled;
            sources.clear();
            sourceRows.clear();
            if (progress) progress->OnProgress(100.0);
            return out;
        }
    }
    // From here on the cut watches the memory and the db folder's disk it still has.
    RoomWatch watch(*this);
    std::vector<std::future<void>> futures(jobs.size());
    // The export's order: base name, layer, row, column.
    std::vector<size_t> order = acceptedJobs;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return jobs[a] < jobs[b]; });
    // The jobs start in that order, so that the export follows the results as they are put in
    // place: the cut dialog gives the main fields column by column, the export takes them row by
    // row, and most of it waited for the last job.
    for (size_t i : order) {
        futures[i] = pool.Enqueue([this, i, &out] {
            JobResult& r = out.jobs[i];
            Output& o = *outputs[i];
            try {
                r.code = RunJob(r.job, o, r.message);
            } catch (const Cancelled&) {
                r.code = kCancelled;
                r.message = "cancelled";
            } catch (const std::exception& e) {
                r.code = ZRErrConverter;
                r.message = e.what();
                if (MemoryReserve::IsOutOfMemory(e)) StopForMemory();
            } catch (...) {
                r.code = ZRErrConverter;
                r.message = "unknown exception";
            }
            // A job that failed while memory ran short failed for want of it: so does the cut.
            if (r.code != 0 && MemoryReserve::Short()) StopForMemory();
            if (r.code != 0 && r.code != kCancelled) ZRLOG(3, "job " + r.job.sourceTable + ": " + r.message);
            std::lock_guard<std::mutex> lock(doneMutex);
            o.converted = r.code == 0;
            o.done = true;
            doneChanged.notify_all();
        });
    }
    try {
        PlaceAndCommit(order, futures, out);
    } catch (const std::exception& e) {
        // Out of memory while rows were put in place, say: nothing of the cut stays.
        if (MemoryReserve::IsOutOfMemory(e)) StopForMemory();
        cancelled = true;
        for (std::future<void>& f : futures)
            if (f.valid()) f.wait();
        if (!committed.load() && !jobs.empty()) {
            ZRGeomSegShapes holder(databaseName, jobs.front().sourceTable);
            if (ZRDBLib* lib = holder.GetDBLib()) {
                std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
                if (!sqlite3_get_autocommit(lib->GetDb())) sqlite3_exec(lib->GetDb(), "ROLLBACK;", nullptr, nullptr, nullptr);
            }
            out.commitError = std::string("the results could not be put in place: ") + e.what();
            out.exported = ExportResult{};
            out.exported.code = ZRErrConverter;
        }
        ZRLOG(3, "ConvertBatch: " + databaseName + ": " + e.what());
    }
    for (std::future<void>& f : futures)
        if (f.valid()) f.wait();
    watch.Stop();
    // A cut stopped for want of memory or disk says so with the figures; nothing of it stays.
    if (const std::string stop = StopReason(); !stop.empty() && !committed.load()) {
        ZRLOG(3, "cut of " + databaseName + " stopped: " + stop + "; the previous cut stays");
        out.refusal = stop;
        out.cancelled = false;
        out.commitError.clear();
        out.exported = ExportResult{};
        out.exported.code = ZRErrInvalidArgument;
        for (size_t i : acceptedJobs)
            if (out.jobs[i].code == 0 || out.jobs[i].code == kCancelled) {
                out.jobs[i].code = 3;
                out.jobs[i].message = stop;
            }
    }
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callbacks.clear();
    }
    outputs.clear();
    sourceRows.clear();
    sources.clear();
    if (progress) progress->OnProgress(100.0);
    return out;
}

void ConvertBatch::PlaceAndCommit(const std::vector<size_t>& order, std::vector<std::future<void>>& futures,
                                  BatchResult& out) {
    // The jobs go on to their source rows once the set-up below is done, or when this ends.
    struct SetUpDone {
        ConvertBatch& batch;
        void operator()() {
            {
                std::lock_guard<std::mutex> lock(batch.doneMutex);
                batch.setUp = true;
            }
            batch.doneChanged.notify_all();
        }
        ~SetUpDone() { (*this)(); }
    } setUpDone{*this};
    auto waitAll = [&] {
        setUpDone();
        for (std::future<void>& f : futures)
            if (f.valid()) f.wait();
    };
    if (jobs.empty()) {
        out.exported.code = ZRErrInvalidArgument;
        return;
    }
    // The library's in-memory copy of the file, through a table every job reads.
    ZRGeomSegShapes holder(databaseName, jobs.front().sourceTable);
    ZRDBLib* lib = holder.GetDBLib();
    if (order.empty() || !lib) {
        waitAll();
        out.exported.code = ZRErrInvalidArgument;  // nothing to export: the previous export stays
        return;
    }
    sqlite3* db = lib->GetDb();
    std::string error;
    std::set<std::string> tablesBefore;  // the tables of the file when the results began to be put in place
    std::map<std::string, std::string> sqlBefore;  // their statements
    std::set<std::string> indexedBefore;           // those with an index of their own
    // Every name X such that a table "<step>_X" was in the file then: the tables a result X has
    // beside its own, looked up once per result instead of going through every table.
    std::set<std::string> companionsBefore;
    // The rows of each layer cut in several main fields that were not read with the file (whose
    // copy was made before) are read once, before anything else, and its jobs start with them
    // while the rest is set up.
    {
        std::map<std::string, size_t> jobsOf;
        for (size_t i : order) ++jobsOf[out.jobs[i].job.sourceTable];
        std::unique_lock<std::shared_mutex> alone(sourceReads);
        size_t budget = kSourceRowsBytes;
        for (const auto& [table, rows] : sourceRows) budget -= std::min(budget, rows->Bytes());
        for (const auto& [table, count] : jobsOf) {
            const auto set = sources.find(table);
            ZRDBLib* source = set != sources.end() && set->second ? set->second->GetDBLib() : nullptr;
            if (count < 2 || !source || sourceRows.count(table)) continue;
            auto rows = std::make_unique<ZRSourceRows>();
            if (!rows->Read(*source, budget)) continue;
            budget -= rows->Bytes();
            sourceRows[table] = std::move(rows);
        }
    }
    {
        std::lock_guard<std::mutex> lock(doneMutex);
        rowsRead = true;
    }
    doneChanged.notify_all();
    ExposureExporter exporter([&] {
        std::vector<ConvertJob> list;
        for (size_t i : order) list.push_back(out.jobs[i].job);
        return list;
    }());
    {
        std::unique_lock<std::shared_mutex> alone(sourceReads);
        std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
        ReachKept kept(sources);
        if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK)
            error = std::string("the transaction did not begin: ") + sqlite3_errmsg(db);
        else if (exporter.Begin(*lib) != 0)
            error = "the export tables could not be made";
        ZRRowList tables;
        ZRTextList indexed;
        if (error.empty() &&
            ZRDBUtils::QueryRows(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table';", 2, tables) == 0 &&
            ZRDBUtils::QueryColumn(db, "SELECT tbl_name FROM sqlite_master WHERE type = 'index';", indexed) == 0) {
            for (ZRRow& t : tables) {
                for (size_t at = t[0].find('_', 1); at != std::string::npos && at + 1 < t[0].size();
                     at = t[0].find('_', at + 1))
                    companionsBefore.insert(t[0].substr(at + 1));
                tablesBefore.insert(t[0]);
                sqlBefore[t[0]] = std::move(t[1]);
            }
            indexedBefore.insert(indexed.begin(), indexed.end());
        }
    }
    // The tables a result's name has in the file: the result itself, and companions left by
    // older cuts ("<step>_<result>").
    auto inTheWay = [&](const std::string& table, bool& companions) {
        companions = companionsBefore.count(table) > 0;
        return companions || tablesBefore.count(table) > 0;
    };
    const ResultTableSql& sql = ResultTableSql::Get();
    auto exec = [&](const std::string& statement, const std::vector<std::string>& texts = {}) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr);
        for (size_t k = 0; rc == SQLITE_OK && k < texts.size(); ++k)
            rc = sqlite3_bind_text(st, static_cast<int>(k + 1), texts[k].c_str(), -1, SQLITE_TRANSIENT);
        if (rc == SQLITE_OK)
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            }
        sqlite3_finalize(st);
        return rc == SQLITE_DONE;
    };
    // The schema rows needing no storage are written straight into the schema, then SQLite is
    // told to read it again (the schema's version moves on).
    auto editSchema = [&](const std::function<bool()>& edit) {
        std::string version;
        bool ok = exec("PRAGMA writable_schema = ON;");
        ok = ok && edit();
        ok = exec("PRAGMA writable_schema = OFF;") && ok;
        ok = ok && ZRDBUtils::QueryScalar(db, "PRAGMA schema_version;", version) == 0;
        ok = ok && exec("PRAGMA schema_version = " + std::to_string(std::atoll(version.c_str()) + 1) + ";");
        // Read back at once: a schema SQLite does not take fails here, within the transaction.
        return ok && exec("SELECT count(*) FROM sqlite_master;");
    };
    // Whether an old result's table and its index's tables are those a cut makes now, under
    // their names, without indexes of their own: they are emptied and filled again instead of
    // being dropped and made anew (each statement that makes or drops a table makes SQLite look
    // through the whole schema, which holds every result of the file).
    auto reusable = [&](const std::string& table) {
        auto same = [&](const std::string& name, const std::string& text) {
            const auto it = sqlBefore.find(name);
            return it != sqlBefore.end() && it->second == text && !indexedBefore.count(name);
        };
        bool ok = sql.indexTables.size() == sql.indexTableNames.size() && same(table, ResultTableSql::For(sql.table, table));
        for (size_t k = 0; ok && k < sql.indexTables.size(); ++k)
            ok = same(ResultTableSql::For(sql.indexTableNames[k], table), ResultTableSql::For(sql.indexTables[k], table));
        return ok;
    };
    std::set<std::string> emptied;   // old result tables emptied for their new rows
    std::set<std::string> replaced;  // old result tables dropped or emptied
    // The schema rows of the old results that need no storage, their spatial index's and their
    // triggers', are set aside once before the first result is put in place, with one reading of
    // the schema; those of results whose job failed go back at the end with the new results'.
    // Without them an old result's tables are dropped, or emptied, at once.
    struct SchemaRow {
        std::string type, name, owner, text;
        int64_t rootpage = 0;
    };
    std::map<std::string, std::vector<SchemaRow>> setAside;  // by result table
    // The schema rows of the tables made for the results, taken out of the schema table as they
    // are made and entered again with the results' index and triggers: each table made has
    // SQLite look through the whole schema table for its entry, which would grow with every
    // result placed (4 tables each; the schema SQLite holds in memory keeps them meanwhile).
    // Only in a file without auto-vacuum, where no statement moves a table's root page.
    std::vector<SchemaRow> hidden;
    std::vector<std::string> madeShown;  // tables made and still in the schema table
    std::string autoVacuum;
    ZRDBUtils::QueryScalar(db, "PRAGMA auto_vacuum;", autoVacuum);
    const bool mayHide = autoVacuum == "0";
    auto hideMade = [&]() {
        sqlite3_stmt* st = nullptr;
        int on = 0;
        if (sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, &on) != SQLITE_OK || on != 1) return false;
        int rc = sqlite3_prepare_v2(db,
                                    "DELETE FROM sqlite_master WHERE type = 'table' AND name IN (SELECT value FROM "
                                    "json_each(?1)) RETURNING type, name, tbl_name, rootpage, sql;",
                                    -1, &st, nullptr);
        const std::string names = JsonNames(madeShown, false);
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, 1, names.c_str(), -1, SQLITE_TRANSIENT);
        auto text = [&](int column) {
            const unsigned char* v = sqlite3_column_text(st, column);
            return v ? std::string(reinterpret_cast<const char*>(v)) : std::string();
        };
        size_t taken = 0;
        while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            hidden.push_back(SchemaRow{text(0), text(1), text(2), text(4), sqlite3_column_int64(st, 3)});
            ++taken;
            rc = SQLITE_OK;
        }
        sqlite3_finalize(st);
        sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 0, &on);
        const bool ok = rc == SQLITE_DONE && taken == madeShown.size();
        madeShown.clear();
        return ok;
    };
    auto setAsideOld = [&](const std::vector<std::string>& tables) {
        std::vector<std::string> plain, indexNames;
        for (const std::string& table : tables) {
            bool companions = false;
            if (!inTheWay(table, companions) || companions) continue;
            plain.push_back(table);
            indexNames.push_back("idx_" + table + "_geometry");
        }
        if (plain.empty()) return true;
        const std::string names = JsonNames(plain, false), indexes = JsonNames(indexNames, false);
        const std::string where =
            " FROM sqlite_master WHERE (type = 'trigger' AND tbl_name IN (SELECT value FROM json_each(?1))) OR (type = "
            "'table' AND rootpage = 0 AND name IN (SELECT value FROM json_each(?2)));";
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, ("SELECT type, name, tbl_name, sql" + where).c_str(), -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(st, 1, names.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, indexes.c_str(), -1, SQLITE_TRANSIENT);
        }
        auto text = [&](int column) {
            const unsigned char* v = sqlite3_column_text(st, column);
            return v ? std::string(reinterpret_cast<const char*>(v)) : std::string();
        };
        while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            SchemaRow row{text(0), text(1), text(2), text(3)};
            // A trigger belongs to its table, the index idx_<table>_geometry to its table.
            const std::string table = row.type == "trigger" ? row.owner : row.name.substr(4, row.name.size() - 13);
            setAside[table].push_back(std::move(row));
        }
        rc = rc == SQLITE_OK ? sqlite3_errcode(db) : rc;
        sqlite3_finalize(st);
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) return false;
        return editSchema([&] { return exec("DELETE" + where, {names, indexes}); });
    };
    // Drops old result tables as SpatiaLite's DropTable does (their registration, spatial index,
    // triggers and id counter); those with companion tables of older cuts through the library.
    // Tables of the form a cut makes now are emptied instead.
    auto dropResults = [&](const std::vector<std::string>& tables, bool reuse = true) {
        std::vector<std::string> plain;
        for (const std::string& table : tables) {
            bool companions = false;
            if (!inTheWay(table, companions)) continue;
            if (companions) {
                if (lib->DropTablesOf(table) != 0) return false;
                continue;
            }
            plain.push_back(table);
        }
        if (plain.empty()) return true;
        // Their registration and id counters, each table's rows at once.
        const std::string lower = JsonNames(plain, true), names = JsonNames(plain, false);
        for (auto it = sql.metadataTables.rbegin(); it != sql.metadataTables.rend(); ++it)
            if (tablesBefore.count(*it) &&
                !exec("DELETE FROM " + *it + " WHERE f_table_name IN (SELECT value FROM json_each(?1));", {lower}))
                return false;
        if (tablesBefore.count("sqlite_sequence") &&
            !exec("DELETE FROM sqlite_sequence WHERE name IN (SELECT value FROM json_each(?1));", {names}))
            return false;
        for (const std::string& table : plain) {
            replaced.insert(table);
            if (reuse && reusable(table)) {
                if (!exec("DELETE FROM " + QuoteIdent(table) + ";")) return false;
                for (const std::string& part : sql.indexTableNames)
                    if (!exec("DELETE FROM " + QuoteIdent(ResultTableSql::For(part, table)) + ";")) return false;
                emptied.insert(table);
                continue;
            }
            const std::string index = "idx_" + table + "_geometry";
            for (const char* part : {"_node", "_parent", "_rowid"})
                if (tablesBefore.count(index + part) && !exec("DROP TABLE " + QuoteIdent(index + part) + ";")) return false;
            if (!exec("DROP TABLE " + QuoteIdent(table) + ";")) return false;
        }
        return true;
    };
    // Whether dropResults drops a table for one of them (an old result of another form, or one
    // with companion tables), which SQLite refuses while a job's statement reads its source.
    auto dropsTables = [&](const std::vector<std::string>& tables) {
        for (const std::string& table : tables) {
            bool companions = false;
            if (inTheWay(table, companions) && (companions || !reusable(table))) return true;
        }
        return false;
    };
    // The index's and the triggers' schema rows of the results placed, and those set aside of
    // the old results that stay.
    auto enterSchemaRows = [&](const std::vector<std::string>& tables) {
        bool restore = false;
        for (const auto& [table, rows] : setAside) restore = restore || !replaced.count(table);
        return (tables.empty() && !restore && hidden.empty()) || editSchema([&] {
                   sqlite3_stmt* st = nullptr;
                   // Each reading of the schema has SQLite mark a spatial index's shadow tables
                   // by going through every table it has read before the index: the indexes'
                   // rows go ahead of every other row of the schema table (row ids below its
                   // lowest), where that finds none, and each shadow table read after its index
                   // is marked by a look-up of its own. The marks are the same; the pass over
                   // every table per index, square in the results, is gone.
                   std::string lowest;
                   if (ZRDBUtils::QueryScalar(db, "SELECT ifnull(min(rowid), 1) FROM sqlite_master;", lowest) != 0 ||
                       sqlite3_prepare_v2(db,
                                          "INSERT INTO sqlite_master (rowid, type, name, tbl_name, rootpage, sql) "
                                          "VALUES (?, ?, ?, ?, ?, ?);",
                                          -1, &st, nullptr) != SQLITE_OK)
                       return false;
                   int64_t indexRowid = std::min<int64_t>(std::atoll(lowest.c_str()), 1) - static_cast<int64_t>(tables.size());
                   auto row = [&](const char* type, const std::string& name, const std::string& owner, const std::string& text,
                                  int64_t rootpage = 0, int64_t rowid = 0) {
                       sqlite3_reset(st);
                       if (rowid < 0)
                           sqlite3_bind_int64(st, 1, rowid);
                       else
                           sqlite3_bind_null(st, 1);
                       sqlite3_bind_text(st, 2, type, -1, SQLITE_STATIC);
                       sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
                       sqlite3_bind_text(st, 4, owner.c_str(), -1, SQLITE_TRANSIENT);
                       sqlite3_bind_int64(st, 5, rootpage);
                       sqlite3_bind_text(st, 6, text.c_str(), -1, SQLITE_TRANSIENT);
                       return sqlite3_step(st) == SQLITE_DONE;
                   };
                   bool ok = true;
                   // The tables first: the triggers are read after what they name.
                   for (const SchemaRow& r : hidden) ok = ok && row(r.type.c_str(), r.name, r.owner, r.text, r.rootpage);
                   hidden.clear();
                   for (const std::string& table : tables) {
                       const std::string index = "idx_" + table + "_geometry";
                       ok = ok && row("table", index, index, ResultTableSql::For(sql.index, table), 0, indexRowid++);
                       for (const std::string& trigger : sql.triggers) {
                           // The trigger's name is the first quoted name of its statement.
                           const std::string text = ResultTableSql::For(trigger, table);
                           const size_t open = text.find('"'), close = open == std::string::npos ? open : text.find('"', open + 1);
                           ok = ok && close != std::string::npos &&
                                row("trigger", text.substr(open + 1, close - open - 1), table, text);
                       }
                   }
                   for (const auto& [table, rows] : setAside)
                       if (!replaced.count(table))
                           for (const SchemaRow& r : rows) ok = ok && row(r.type.c_str(), r.name, r.owner, r.text);
                   sqlite3_finalize(st);
                   return ok;
               });
    };
    // The page size of the file, for the index's root node (an R*Tree's nodes fit a page).
    std::string pageSize;
    ZRDBUtils::QueryScalar(db, "PRAGMA page_size;", pageSize);
    const int64_t rootBytes = std::min<int64_t>(sql.rootBytes, std::atoll(pageSize.c_str()) - 64);
    std::vector<std::string> alignLater;  // results with a geometry whose box only SpatiaLite gives
    std::vector<std::string> withRows;    // results placed with rows
    // The registration of the results placed, and the time stamp of those with rows.
    auto registerResults = [&](const std::vector<std::string>& tables) {
        if (tables.empty()) return true;
        bool ok = true;
        if (!sql.registrationOfAll.empty()) {
            const std::string lower = JsonNames(tables, true);
            for (const std::string& insert : sql.registrationOfAll) ok = ok && exec(insert, {lower});
        } else {
            for (const std::string& table : tables)
                for (const std::string& insert : sql.registration) ok = ok && exec(ResultTableSql::For(insert, table));
        }
        if (ok && !withRows.empty() && tablesBefore.count("geometry_columns_time"))
            ok = exec("UPDATE geometry_columns_time SET last_insert = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE "
                      "f_table_name IN (SELECT value FROM json_each(?1)) AND f_geometry_column = 'geometry';",
                      {JsonNames(withRows, true)});
        return ok;
    };
    // Writes a job's result table and its rows (the old one is gone); the error, or empty.
    auto place = [&](size_t i) -> std::string {
        Output& o = *outputs[i];
        const ConvertJob& job = out.jobs[i].job;
        const std::string table = SanitizeName(job.resultTable);
        std::unique_lock<std::shared_mutex> alone(sourceReads, std::defer_lock);
        if (o.rowCount > kRowsBesideSourceReads) alone.lock();
        std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
        ReachKept kept(sources);
        const std::string failed = "the result table " + table + " could not be replaced: ";
        const std::string index = "idx_" + table + "_geometry";
        bool made = true;
        if (!emptied.count(table)) {
            made = exec(ResultTableSql::For(sql.table, table) + ";");
            for (const std::string& part : sql.indexTables) made = made && exec(ResultTableSql::For(part, table) + ";");
            if (made && mayHide) {
                madeShown.push_back(table);
                for (const std::string& part : sql.indexTableNames) madeShown.push_back(ResultTableSql::For(part, table));
                if (madeShown.size() >= kShownMadeTables && !hideMade())
                    return failed + "its tables could not be set aside from the schema: " + sqlite3_errmsg(db);
            }
        }
        made = made && exec("INSERT INTO " + QuoteIdent(index + "_node") + " VALUES (1, zeroblob(" +
                            std::to_string(rootBytes) + "));");
        if (!made) return failed + sqlite3_errmsg(db);
        // The rows and index entries go in through the file's connection.
        int64_t lastId = 0;
        size_t written = 0;
        int rc = SQLITE_OK;
        {
            RowRunInsert insert(*lib, ResultInsertHead(table), kResultColumnCount, 1);
            rc = insert.FlushRows(o.rows, lastId, written);
        }
        if (rc != SQLITE_OK || static_cast<int64_t>(written) != o.rowCount)
            return failed + (rc != SQLITE_OK ? sqlite3_errmsg(db) : "its rows could not be written");
        // The index entries the triggers would have made, packed; the registration and the time
        // stamp of the rows' insert follow at the end, for every result at once.
        bool indexed = true;
        if (o.rowCount > 0) {
            if (o.boxesComplete) {
                // One field's entries are sorted here on this thread: threads started for them
                // each wait for the process's memory map, which the jobs still running keep busy.
                ZRGeomSegSettings::ThreadWorkers alone(1);
                PackedSpatialIndex packed;
                for (const auto& [id, box] : o.boxes) packed.Add(id, box.data());
                indexed = packed.Write(*lib, index);
            } else {
                alignLater.push_back(table);  // by SpatiaLite, once the index is in the schema
            }
            withRows.push_back(table);
        }
        if (!indexed) return failed + "its spatial index could not be written: " + sqlite3_errmsg(db);
        o.rows = RowRunInsert::Rows{};
        o.boxes = {};
        return {};
    };
    std::map<std::pair<std::string, int64_t>, std::vector<std::string>> earlier;  // by base and layer
    std::vector<std::string> replacedEarlier;  // those dropped
    {
        std::vector<std::string> old;
        for (size_t i : order) old.push_back(SanitizeName(out.jobs[i].job.resultTable));
        // The results of an earlier cut of these layers under other names (in another count of
        // main fields): this cut replaces them. Set aside with the old results, they are dropped
        // at the end where every job of their layer converted, and stay where one did not.
        const std::set<std::string> names(old.begin(), old.end());
        std::set<std::pair<std::string, int64_t>> layers;
        for (size_t i : order) layers.emplace(out.jobs[i].job.baseName, out.jobs[i].job.options.layerId);
        for (const std::string& table : tablesBefore) {
            if (names.count(table)) continue;
            for (const auto& layer : layers)
                if (ConvertJob::IsResultTableOf(table, layer.first, layer.second)) {
                    earlier[layer].push_back(table);
                    old.push_back(table);
                    break;
                }
        }
        std::unique_lock<std::shared_mutex> alone(sourceReads);
        std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
        ReachKept kept(sources);
        if (error.empty() && !sql.ok)
            error = "the result tables could not be made: SpatiaLite's set-up of them could not be read";
        else if (error.empty() && !setAsideOld(old))
            error = std::string("the old result tables could not be dropped: ") + sqlite3_errmsg(db);
    }
    setUpDone();
    size_t nextExport = 0;  // in order
    // The results are put in place as the jobs end, those that ended meanwhile together, while
    // the others run; the index's and the triggers' schema rows of all of them are entered at
    // the end, with one reading of the schema.
    std::vector<std::string> placed;
    for (;;) {
        std::vector<size_t> ready;
        bool allDone = true;
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            doneChanged.wait(lock, [&] {
                if (cancelled.load() || !error.empty()) return true;
                bool all = true, waiting = false;
                for (size_t i : order) {
                    const Output& o = *outputs[i];
                    if (!o.done) all = false;
                    else if (!o.placed) waiting = true;
                }
                return all || waiting;
            });
            for (size_t i : order) {
                if (!outputs[i]->done) allDone = false;
                else if (!outputs[i]->placed) ready.push_back(i);
            }
        }
        if (cancelled.load() || !error.empty()) break;
        {
            std::vector<std::string> old;
            for (size_t i : ready)
                if (outputs[i]->converted) old.push_back(SanitizeName(out.jobs[i].job.resultTable));
            std::unique_lock<std::shared_mutex> alone(sourceReads, std::defer_lock);
            if (dropsTables(old)) alone.lock();
            std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
            ReachKept kept(sources);
            if (error.empty() && !dropResults(old))
                error = std::string("the old result tables could not be dropped: ") + sqlite3_errmsg(db);
        }
        for (size_t i : ready) {
            if (!error.empty()) break;
            Output& o = *outputs[i];
            if (o.converted) {
                error = place(i);
                if (!error.empty()) break;
                placed.push_back(SanitizeName(out.jobs[i].job.resultTable));
                if (placedHookForTesting) placedHookForTesting(out.jobs[i].job);
            }
            o.placed = true;
            if (o.callback) {
                if (!o.converted) o.callback->percent.store(100.0);  // a failed job has no more to do
                o.callback->After(o.converted ? kPlaced : 1.0);
            }
        }
        if (error.empty() && allDone) {
            std::unique_lock<std::shared_mutex> alone(sourceReads);
            std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
            ReachKept kept(sources);
            // This block runs again while the export catches up: the earlier cut's tables go once.
            std::vector<std::string> drop;
            for (const auto& [layer, tables] : earlier) {
                bool converted = true;
                for (size_t i : order)
                    if (out.jobs[i].job.baseName == layer.first && out.jobs[i].job.options.layerId == layer.second)
                        converted = converted && outputs[i]->converted;
                if (converted) drop.insert(drop.end(), tables.begin(), tables.end());
            }
            earlier.clear();
            std::sort(drop.begin(), drop.end());
            replacedEarlier.insert(replacedEarlier.end(), drop.begin(), drop.end());
            if (!dropResults(drop, false))
                error = std::string("the tables of the layers' earlier cut could not be dropped: ") + sqlite3_errmsg(db);
            else if (!registerResults(placed))
                error = std::string("the geometry columns of the results could not be registered: ") + sqlite3_errmsg(db);
            else if (!enterSchemaRows(placed))
                error = std::string("the spatial indexes and triggers of the results could not be entered: ") + sqlite3_errmsg(db);
            for (const std::string& table : alignLater)
                if (error.empty() && !exec("SELECT RTreeAlign('idx_" + table + "_geometry', id, geometry) FROM " +
                                           QuoteIdent(table) + " ORDER BY id;"))
                    error = "the spatial index of " + table + " could not be written: " + sqlite3_errmsg(db);
            placed.clear();
            alignLater.clear();
            withRows.clear();
            setAside.clear();
        }
        // The export follows in its order as far as the jobs are put in place; a failed job's
        // result is left out of it.
        while (error.empty() && nextExport < order.size() && outputs[order[nextExport]]->placed) {
            Output& o = *outputs[order[nextExport]];
            std::unique_lock<std::shared_mutex> alone(sourceReads, std::defer_lock);
            if (o.figures.Count() > static_cast<size_t>(kRowsBesideSourceReads)) alone.lock();
            std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
            ReachKept kept(sources);
            auto exported = [&o](double share) {
                if (o.callback) o.callback->After(kPlaced + (1 - kPlaced) * share);
            };
            if (o.converted && exporter.Add(out.jobs[order[nextExport]].job, o.figures, out.exported, exported) != 0)
                error = "the export failed with code " + std::to_string(ZRErrInsert);
            o.figures = JobFigures{};
            ++nextExport;
            exported(1);
        }
        if (!error.empty() || (allDone && ready.empty() && nextExport == order.size())) break;
    }
    // A cancelled cut or a failed step stops the jobs still running: their results go nowhere.
    if (!error.empty()) cancelled = true;
    waitAll();
    bool anyConverted = false;
    for (size_t i : order) anyConverted = anyConverted || outputs[i]->converted;
    auto clearCounts = [&] {
        out.exported.rowsWritten = out.exported.figuresWritten = 0;
        out.exported.figuresPerLayer.clear();
        out.exported.piecesWithoutArea = 0;
        out.exported.figuresLeftOut = 0;
        out.exported.leftOut.clear();
    };
    {
        std::lock_guard<std::mutex> cancelLock(cancelMutex);
        std::lock_guard<std::recursive_mutex> lock(lib->StatementLock());
        bool keep = error.empty() && !cancelled.load() && anyConverted;
        // The save writes the whole database beside the old file: a folder without room for it
        // keeps the previous cut, said with the figures.
        if (keep) {
            std::string pages, pageBytes;
            ZRDBUtils::QueryScalar(db, "PRAGMA page_count;", pages);
            ZRDBUtils::QueryScalar(db, "PRAGMA page_size;", pageBytes);
            const double need = static_cast<double>(std::atoll(pages.c_str())) * static_cast<double>(std::atoll(pageBytes.c_str()));
            const double free = FreeDbFolderDisk();
            if (need + kDiskHeadroom > free) {
                StopForLocked(DiskStopText(free));
                keep = false;
            }
        }
        if (keep && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK)
            error = std::string("the commit failed: ") + sqlite3_errmsg(db);
        if (!keep || !error.empty()) {
            if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            clearCounts();
            if (!error.empty()) {
                ZRLOG(3, "ConvertBatch: " + databaseName + ": " + error + "; the previous cut stays");
                out.commitError = error;
                out.exported.code = ZRErrInsert;
            } else if (cancelled.load()) {
                ZRLOG(2, "ConvertBatch: " + databaseName + ": cancelled; the previous cut stays");
                out.cancelled = true;
                out.exported.code = kCancelled;
            } else {
                out.exported.code = ZRErrInvalidArgument;  // nothing converted: the previous export stays
            }
            return;
        }
        committed = true;
    }
    if (!lib->SaveMemoryDb()) {
        // The file keeps the previous cut: so does every holder of the in-memory copy.
        out.commitError = "the database could not be written to its file";
        out.exported.code = ZRErrSave;
        clearCounts();
        if (!lib->RestoreMemoryDb())
            ZRLOG(3, "ConvertBatch: the in-memory copy of " + databaseName + " could not be put back");
        return;
    }
    // The earlier cut's tables are gone from the file: so are their rows in the project index.
    out.replaced = replacedEarlier;
    if (!replacedEarlier.empty()) {
        ZRLOG(1, "ConvertBatch: " + databaseName + ": " + std::to_string(replacedEarlier.size()) +
                     " tables of the layers' earlier cut in other main fields removed");
        DBIndexManager::Instance().RemoveSingleEntries(databaseName, replacedEarlier);
    }
}
