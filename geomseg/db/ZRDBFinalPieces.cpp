#include "ZRDBFinalPieces.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <system_error>

#include "PackedSpatialIndex.h"
#include "RowRunInsert.h"
#include "ZRDBStepSql.h"

using namespace ZRDBStepSql;

ZRSqlValue SubFieldNumber(double corner, int64_t origin, int64_t size) {
    if (size == 0) return {};
    const double q = (corner - static_cast<double>(origin)) / static_cast<double>(size);
    if (std::isnan(q)) return {};
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    if (q <= static_cast<double>(lowest)) return ZRSqlValue::Of(lowest);
    if (q >= static_cast<double>(highest)) return ZRSqlValue::Of(highest);
    return ZRSqlValue::Of(static_cast<int64_t>(q));
}

void ZRDBLib::SetFinalRows(const std::string& table, int64_t lastId) {
    std::lock_guard<std::mutex> lock(optionsMutex);
    finalRows[table] = lastId;
}

bool ZRDBLib::GetFinalRows(const std::string& table, int64_t& lastId) const {
    std::lock_guard<std::mutex> lock(optionsMutex);
    auto it = finalRows.find(table);
    if (it == finalRows.end()) return false;
    lastId = it->second;
    return true;
}

void ZRDBLib::ForgetFinalRows(const std::string& table) {
    std::lock_guard<std::mutex> lock(optionsMutex);
    finalRows.erase(table);
}

ZRFinalPieceWriter::ZRFinalPieceWriter(ZRDBLib& lib, const std::string& t, const ZRConvertContext& ctx)
    : m_lib(lib), m_table(t), m_options(ctx.options) {}

ZRFinalPieceWriter::~ZRFinalPieceWriter() {
    // The loader and the writing thread take the statement lock: they are joined before the
    // lock is taken here.
    StopWriting();
    JoinLoader();
    std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
    m_insert.reset();
    sqlite3_finalize(m_source);
}

namespace {

// Pieces per insert statement: enough that a statement's own cost is spread thin, few enough
// that the values gathered stay small.
constexpr size_t kRunLength = 1024;
// Runs gathered and not yet written when writing beside: enough that the writing thread always
// has the next one, few enough that they stay small.
constexpr size_t kRunsAhead = 8;

// A statement prepared on the shared connection, or null.
sqlite3_stmt* Prepare(ZRDBLib& lib, const std::string& sql) {
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(lib.GetDb(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

bool ZRFinalPieceWriter::Begin(const std::string& source, bool loadBeside) {
    m_lib.ForgetFinalRows(m_table);
    const std::string r = QuoteIdent(m_table);
    // Rows that were there before the step, and columns that are there already, are left to
    // steps 15 and 16 as they stand.
    std::string rows;
    if (m_lib.QueryScalar("SELECT count(*) FROM (SELECT 1 FROM " + r + " LIMIT 1);", rows) != 0 || rows != "0")
        return false;
    ZRRowList columns;
    if (m_lib.QueryRows("PRAGMA table_info(" + r + ");", 2, columns) != 0) return false;
    bool dose = false, extra = false;
    for (const ZRRow& column : columns) {
        const std::string name = Lower(column[1]);
        if (name == "xnum" || name == "ynum") return false;
        dose = dose || name == "dose";
        extra = extra || name == "extra";
    }
    if (!dose || !extra) return false;
    m_source = Prepare(m_lib, "SELECT dose, extra FROM " + Tbl("org_", m_table) + " WHERE id = ?1;");
    if (!m_source) return false;
    std::string merged;
    if (m_lib.QueryScalar("SELECT count(*) FROM (SELECT 1 FROM " + source + " WHERE groupID IS NOT NULL LIMIT 1);",
                          merged) != 0)
        return false;
    // The members' query is checked here; reading and indexing them, a good part of the step
    // when groups are large, goes on beside the cutting.
    const bool load = merged != "0" && loadBeside;
    if (merged != "0" && m_merged.Load(m_lib, m_table, loadBeside) != 0) return false;
    // The columns as step 16 adds them.
    for (const char* column : {"xNum", "yNum"})
        if (m_lib.Exec("ALTER TABLE " + r + " add column " + column + " integer;") != SQLITE_OK) return false;
    m_insert = std::make_unique<RowRunInsert>(
        m_lib, "insert into " + r + " (orgID, groupID, geometry, type, dose, extra, xNum, yNum) VALUES ", 8, kRunLength);
    m_active = true;
    if (load) {
        m_membersState.store(kMembersLoading, std::memory_order_release);
        m_loader = std::thread([this] {
            {
                std::unique_lock<std::mutex> guard(m_membersLock);
                m_membersDone.wait(guard, [&] { return m_startLoading || m_stopLoading; });
                if (!m_startLoading) {
                    m_membersState.store(kMembersFailed, std::memory_order_release);
                    m_membersDone.notify_all();
                    return;
                }
            }
            int state = kMembersFailed;
            try {
                if (m_merged.Load(m_lib, m_table) == 0) state = kMembersLoaded;
            } catch (const std::exception& e) {
                ZRLOG(3, std::string("TrapezoidalCutting: merge group members: ") + e.what());
            }
            if (state != kMembersLoaded) ZRLOG(3, "TrapezoidalCutting: the members of the merge groups could not be read");
            {
                std::lock_guard<std::mutex> guard(m_membersLock);
                m_membersState.store(state, std::memory_order_release);
            }
            m_membersDone.notify_all();
        });
    }
    return m_active;
}

void ZRFinalPieceWriter::StartLoading() {
    {
        std::lock_guard<std::mutex> guard(m_membersLock);
        m_startLoading = true;
    }
    m_membersDone.notify_all();
}

bool ZRFinalPieceWriter::WaitForMembers() const {
    if (MembersReady()) return true;
    std::unique_lock<std::mutex> guard(m_membersLock);
    m_membersDone.wait(guard, [&] { return m_membersState.load(std::memory_order_acquire) != kMembersLoading; });
    return m_membersState.load(std::memory_order_acquire) == kMembersLoaded;
}

namespace {
// Ends a thread of the writer: sets its stop flag under its lock, wakes it and waits for it.
void StopAndJoin(std::thread& thread, std::mutex& lock, bool& stop, std::condition_variable& wake) {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    wake.notify_all();
    thread.join();
}
}  // namespace

void ZRFinalPieceWriter::JoinLoader() { StopAndJoin(m_loader, m_membersLock, m_stopLoading, m_membersDone); }

void ZRFinalPieceWriter::SourceValues(const ZRSqlValue& orgID) {
    if (m_haveSource && orgID.i == m_sourceId) return;
    m_haveSource = true;
    m_sourceId = orgID.i;
    m_sourceDose = m_sourceExtra = ZRSqlValue{};
    sqlite3_bind_int64(m_source, 1, orgID.i);
    if (sqlite3_step(m_source) == SQLITE_ROW) {
        m_sourceDose = ColumnValue(m_source, 0);
        m_sourceExtra = ColumnValue(m_source, 1);
    }
    sqlite3_reset(m_source);
}

int32_t ZRFinalPieceWriter::Insert(const ZRSqlValue& orgID, const ZRSqlValue& groupID, std::string_view blob,
                                   const char* type, const double* box, const std::string_view* extra) {
    std::unique_lock<std::recursive_mutex> lock(m_lib.StatementLock(), std::defer_lock);
    if (m_beside) {
        if (m_failed.load(std::memory_order_acquire)) return ZRErrCutInsert;
    } else {
        lock.lock();
    }
    // As step 15 has it: the source row's values, overridden by the merge group's for a piece of
    // a merged shape; in reverse tone a piece left without a dose takes 1.0.
    static const ZRSqlValue none;
    const ZRSqlValue* dose = &none;
    const ZRSqlValue* sourceExtra = &none;
    std::string mergedExtra;
    std::string_view merged;
    const std::string_view* pieceExtra = nullptr;
    // A merged piece reaches this only after its row's Extras waited for the members; waiting
    // here, under the statement lock the loader needs, could never end.
    if (groupID.kind == ZRSqlValue::Int && !MembersReady()) return ZRErrCutInsert;
    if (groupID.kind == ZRSqlValue::Int && m_merged.HasGroup(groupID.i)) {
        dose = &m_merged.Dose(groupID.i);
        if (!extra) {
            m_merged.AppendExtra(groupID.i, blob, mergedExtra);
            merged = mergedExtra;
        }
        pieceExtra = extra ? extra : &merged;
    } else if (orgID.kind == ZRSqlValue::Int && m_beside) {
        auto it = m_sourceRows.find(orgID.i);
        if (it != m_sourceRows.end()) {
            dose = &it->second.first;
            sourceExtra = &it->second.second;
        }
    } else if (orgID.kind == ZRSqlValue::Int) {
        SourceValues(orgID);
        dose = &m_sourceDose;
        sourceExtra = &m_sourceExtra;
    }
    static const ZRSqlValue defaultDose = ZRSqlValue::Of(1.0);
    if (m_options.isReverseTone && dose->kind == ZRSqlValue::Null) dose = &defaultDose;
    RowRunInsert& row = *m_insert;
    row.Value(orgID);
    row.Value(groupID);
    row.Blob(blob);
    row.Text(type);
    row.Value(*dose);
    if (pieceExtra) row.Text(*pieceExtra);
    else row.Value(*sourceExtra);
    row.Value(SubFieldNumber(box[0], m_options.mainFieldOriginX, m_options.subFieldSizeX));
    row.Value(SubFieldNumber(box[2], m_options.mainFieldOriginY, m_options.subFieldSizeY));
    if (m_index) m_boxes.insert(m_boxes.end(), box, box + 4);
    if (m_beside) return row.Full() ? HandOff() : 0;
    return !m_runs || row.Full() ? Flush() : 0;
}

void ZRFinalPieceWriter::WriteInRuns(PackedSpatialIndex* index, bool beside) {
    m_runs = true;
    m_index = index;
    if (!beside || !m_active || m_beside) return;
    // The source rows' doses and extra texts, looked up by Insert without the statement lock.
    sqlite3_stmt* all = Prepare(m_lib, "SELECT id, dose, extra FROM " + Tbl("org_", m_table) + ";");
    if (!all) return;
    bool ok = true;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        int rc;
        while ((rc = sqlite3_step(all)) == SQLITE_ROW)
            if (sqlite3_column_type(all, 0) == SQLITE_INTEGER)
                m_sourceRows.emplace(sqlite3_column_int64(all, 0), std::make_pair(ColumnValue(all, 1), ColumnValue(all, 2)));
        ok = rc == SQLITE_DONE;
        sqlite3_finalize(all);
    }
    if (!ok) {
        m_sourceRows.clear();
        return;
    }
    try {
        m_writer = std::thread([this] { WriteRuns(); });
        m_beside = true;
    } catch (const std::system_error&) {
        m_sourceRows.clear();
    }
}

int32_t ZRFinalPieceWriter::Written(int rc, int64_t last, size_t rows, const std::vector<double>& boxes) {
    // After a failure the rows before the failing one are in the table: they are indexed too.
    if (rows > 0) {
        m_lastId = std::max(m_lastId, last);
        if (m_index)
            for (size_t k = 0; k < rows; ++k)
                m_index->Add(last - static_cast<int64_t>(rows - 1 - k), boxes.data() + 4 * k);
    }
    return rc == SQLITE_OK ? 0 : ZRErrCutInsert;
}

int32_t ZRFinalPieceWriter::HandOff() {
    std::unique_ptr<Run> run;
    {
        std::unique_lock<std::mutex> guard(m_runsLock);
        m_runsChanged.wait(guard, [&] { return m_queue.size() < kRunsAhead || m_writeFailed != 0; });
        if (m_writeFailed != 0) {
            RowRunInsert::Rows dropped;
            m_insert->TakePending(dropped);
            m_boxes.clear();
            return ZRErrCutInsert;
        }
        if (!m_spare.empty()) {
            run = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    if (!run) run = std::make_unique<Run>();
    m_insert->TakePending(run->rows);
    run->boxes.clear();
    run->boxes.swap(m_boxes);
    {
        std::lock_guard<std::mutex> guard(m_runsLock);
        m_queue.push_back(std::move(run));
    }
    m_runsChanged.notify_all();
    return 0;
}

void ZRFinalPieceWriter::WriteRuns() {
    std::unique_lock<std::mutex> guard(m_runsLock);
    for (;;) {
        m_runsChanged.wait(guard, [&] { return m_stopWriting || !m_queue.empty(); });
        if (m_stopWriting) return;
        std::unique_ptr<Run> run = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        // After a failure the runs behind it are dropped, as the pieces behind a failed one are.
        const bool write = m_writeFailed == 0;
        guard.unlock();
        int32_t code = 0;
        if (write) {
            std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
            int64_t last = 0;
            size_t rows = 0;
            const int rc = m_insert->FlushRows(run->rows, last, rows);
            code = Written(rc, last, rows, run->boxes);
        }
        run->rows.cells.clear();
        run->rows.bytes.clear();
        run->boxes.clear();
        guard.lock();
        m_writing = false;
        if (code != 0 && m_writeFailed == 0) {
            m_writeFailed = code;
            m_failed.store(true, std::memory_order_release);
        }
        m_spare.push_back(std::move(run));
        m_runsChanged.notify_all();
    }
}

void ZRFinalPieceWriter::StopWriting() { StopAndJoin(m_writer, m_runsLock, m_stopWriting, m_runsChanged); }

int32_t ZRFinalPieceWriter::Flush() {
    if (!m_insert) return 0;
    if (m_beside) {
        int32_t code = m_insert->Pending() > 0 ? HandOff() : 0;
        std::unique_lock<std::mutex> guard(m_runsLock);
        m_runsChanged.wait(guard, [&] { return (m_queue.empty() && !m_writing) || m_stopWriting; });
        return m_writeFailed != 0 ? m_writeFailed : code;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
    int64_t last = 0;
    size_t rows = 0;
    const int rc = m_insert->Flush(last, rows);
    const int32_t code = Written(rc, last, rows, m_boxes);
    m_boxes.clear();
    return code;
}

void ZRFinalPieceWriter::Done() {
    if (m_active) m_lib.SetFinalRows(m_table, m_lastId);
}
