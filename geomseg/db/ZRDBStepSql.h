#pragma once
// Small SQL and number helpers shared by the conversion steps (ZRDBSourceFieldSteps.cpp,
// ZRDBToneCutCloseSteps.cpp) and the tool's region queries (ZRDBLibTool.cpp). Internal to
// the segmentation database; not part of the library's interface.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <system_error>
#include <thread>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "RowRunInsert.h"
#include "ZRDBLib.h"
#include "ZRDBUtils.h"

template <typename Job>
class OrderedPipeline;

namespace ZRDBStepSql {

// The quoted name of a step table: prefix + layer table name.
inline std::string Tbl(const char* prefix, const std::string& t) { return QuoteIdent(prefix + t); }

// The curved shapes of a layer table with the bounds of the reach of their largest radius
// around the centre, as SQL works them out (id, min x, max x, min y, max y, in id order), and
// whether such bounds reach a field, compared as SQL compares them (NULL reaches nothing): the
// source rows a main field's conversion reads are those whose index box meets the field and
// the curved shapes whose reach does (ZRDBLib::FieldSourceFilter; ZRSourceRows, which picks
// them from rows read once).
std::string CurvedReachQuery(const std::string& table);
bool CurvedReachMeets(const ZRSqlValue& minX, const ZRSqlValue& maxX, const ZRSqlValue& minY, const ZRSqlValue& maxY,
                      const ZRExtent& field);
// False for a type value that CurvedReachQuery's condition on the type cannot match: a table
// without one of those is read for its reach no further.
bool MayBeCurvedType(sqlite3_value* type);

// An id column's text as a bound value, NULL when it holds no number.
inline ZRSqlValue IdOrNull(const std::string& text) {
    int64_t v;
    return ParseInt64(text, v) ? ZRSqlValue::Of(v) : ZRSqlValue{};
}

// A value as SQLite gives it as text: NULL as "", integers in decimal, real numbers to 15
// significant digits, texts and blobs as their bytes.
inline std::string SqlText(const ZRSqlValue& v) {
    switch (v.kind) {
    case ZRSqlValue::Null: return {};
    case ZRSqlValue::Int: return std::to_string(v.i);
    case ZRSqlValue::Real: {
        char buf[64];
        sqlite3_snprintf(sizeof buf, buf, "%!.15g", v.d);
        return buf;
    }
    default: return v.s;
    }
}

// An id value as a bound value: the integer it holds (or its text reads as), else NULL.
inline ZRSqlValue IdOrNull(const ZRSqlValue& v) { return v.kind == ZRSqlValue::Int ? v : IdOrNull(SqlText(v)); }

// Floor division, so that cells left of or below the origin are numbered correctly too.
inline int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Runs one statement with bound values under the copy's statement lock; SQLITE_OK on success.
inline int ExecBound(ZRDBLib& lib, const std::string& sql, const std::vector<ZRSqlValue>& params) {
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(lib.GetDb(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc == SQLITE_OK) rc = BindValues(stmt, params);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return rc;
}

// Rows of a query with bound values, every column as text (NULL as ""), under the copy's
// statement lock. 0, ZRErrPrepare, or ZRErrStepRows when a step fails.
inline int32_t QueryBound(ZRDBLib& lib, const std::string& sql, const std::vector<ZRSqlValue>& params, int n,
                          ZRRowList& rows) {
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(lib.GetDb(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return ZRErrPrepare;
    }
    BindValues(stmt, params);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ZRRow row;
        for (int i = 0; i < n; ++i) {
            const unsigned char* t = sqlite3_column_text(stmt, i);
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? 0 : ZRErrStepRows;
}

// The rows of one query read a page at a time from one statement that stays open between the
// pages, so that a costly condition (a spatial-index subquery) is worked out once for the whole
// read rather than once per page. Columns are read as text, or as their bytes for blobs. Each
// page is read under the copy's statement lock; other statements may run between pages.
class RowCursor {
public:
    RowCursor(ZRDBLib& lib, std::string sql, std::vector<ZRSqlValue> params, int columns)
        : m_lib(lib), m_sql(std::move(sql)), m_params(std::move(params)), m_columns(columns) {}
    ~RowCursor() {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        sqlite3_finalize(m_stmt);
    }
    RowCursor(const RowCursor&) = delete;
    RowCursor& operator=(const RowCursor&) = delete;

    // Up to `count` more rows appended to rows (fewer only at the end): 0, ZRErrPrepare, or
    // ZRErrStepRows when a step fails.
    int32_t Next(size_t count, ZRRowList& rows) {
        return Read(count, rows, [this] {
            ZRRow row;
            row.reserve(static_cast<size_t>(m_columns));
            for (int i = 0; i < m_columns; ++i) {
                const void* v = sqlite3_column_type(m_stmt, i) == SQLITE_BLOB ? sqlite3_column_blob(m_stmt, i)
                                                                              : sqlite3_column_text(m_stmt, i);
                row.emplace_back(v ? std::string(static_cast<const char*>(v),
                                                 static_cast<size_t>(sqlite3_column_bytes(m_stmt, i)))
                                   : std::string());
            }
            return row;
        });
    }

    // As Next, with every column as the value it holds: numbers as numbers, texts and blobs as
    // their bytes, NULL as NULL.
    int32_t NextValues(size_t count, std::vector<std::vector<ZRSqlValue>>& rows) {
        return Read(count, rows, [this] {
            std::vector<ZRSqlValue> row(static_cast<size_t>(m_columns));
            for (int i = 0; i < m_columns; ++i) {
                ZRSqlValue& v = row[static_cast<size_t>(i)];
                switch (sqlite3_column_type(m_stmt, i)) {
                case SQLITE_INTEGER:
                    v.kind = ZRSqlValue::Int;
                    v.i = sqlite3_column_int64(m_stmt, i);
                    break;
                case SQLITE_FLOAT:
                    v.kind = ZRSqlValue::Real;
                    v.d = sqlite3_column_double(m_stmt, i);
                    break;
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    const bool blob = sqlite3_column_type(m_stmt, i) == SQLITE_BLOB;
                    const void* bytes = blob ? sqlite3_column_blob(m_stmt, i) : sqlite3_column_text(m_stmt, i);
                    v.kind = blob ? ZRSqlValue::Blob : ZRSqlValue::Text;
                    if (bytes)
                        v.s.assign(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(m_stmt, i)));
                    break;
                }
                default: break;
                }
            }
            return row;
        });
    }

private:
    // Up to `count` more rows, each made by make() from the statement's current row.
    template <typename Row, typename Make>
    int32_t Read(size_t count, std::vector<Row>& rows, Make make) {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        if (m_done) return 0;
        if (!Start()) return ZRErrPrepare;
        for (size_t k = 0; k < count; ++k) {
            const int rc = sqlite3_step(m_stmt);
            if (rc != SQLITE_ROW) {
                m_done = true;
                return rc == SQLITE_DONE ? 0 : ZRErrStepRows;
            }
            rows.push_back(make());
        }
        return 0;
    }

    // Prepares and binds the statement on first use; false (and done) when it does not prepare.
    bool Start() {
        if (m_stmt) return true;
        if (sqlite3_prepare_v2(m_lib.GetDb(), m_sql.c_str(), static_cast<int>(m_sql.size()), &m_stmt, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
            m_done = true;
            return false;
        }
        BindValues(m_stmt, m_params);
        return true;
    }

    ZRDBLib& m_lib;
    std::string m_sql;
    std::vector<ZRSqlValue> m_params;
    int m_columns;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_done = false;
};

// One statement prepared on first use and run again and again with new values.
class PreparedStatement {
public:
    PreparedStatement(ZRDBLib& lib, std::string sql) : m_lib(lib), m_sql(std::move(sql)) {}
    ~PreparedStatement() {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        sqlite3_finalize(m_stmt);
    }
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;

    // SQLITE_OK when the statement ran to its end.
    int Run(const std::vector<ZRSqlValue>& params) {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        if (!m_stmt) {
            int rc = sqlite3_prepare_v2(m_lib.GetDb(), m_sql.c_str(), static_cast<int>(m_sql.size()), &m_stmt, nullptr);
            if (rc != SQLITE_OK) {
                sqlite3_finalize(m_stmt);
                m_stmt = nullptr;
                return rc;
            }
        }
        int rc = BindValues(m_stmt, params);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(m_stmt);
            if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
        }
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        return rc;
    }

private:
    ZRDBLib& m_lib;
    std::string m_sql;
    sqlite3_stmt* m_stmt = nullptr;
};

// The insert of one piece into a step table (orgID, groupID, geometry as a SpatiaLite blob
// (GeometryBlob.h) and, for the result table, type), through the multi-row insert of
// RowRunInsert.h, prepared once and reused for a whole step. With a run length of 1 every row is
// written as it is given, so that the caller may take its id from last_insert_rowid(); with a
// longer run the rows are written a run at a time and by Flush, which the caller must call before
// it reads the table or ends. Returns 0 or the code given at construction; a run that fails is
// not written at all.
class PieceInsert {
public:
    PieceInsert(ZRDBLib& lib, const std::string& quotedTable, bool withType, int32_t failCode, size_t runLength = 1)
        : m_rows(lib,
                 "insert into " + quotedTable + (withType ? " (orgID, groupID, geometry, type) VALUES "
                                                          : " (orgID, groupID, geometry) VALUES "),
                 withType ? 4 : 3, runLength),
          m_withType(withType),
          m_failCode(failCode) {}

    int32_t RunBlob(const ZRSqlValue& orgID, const ZRSqlValue& groupID, const std::string& blob,
                    const char* type = nullptr) {
        m_rows.Value(orgID);
        m_rows.Value(groupID);
        m_rows.Blob(blob);
        if (m_withType) m_rows.Text(type ? type : "");
        return m_rows.Full() ? Flush() : 0;
    }
    // Writes the rows given and not yet written.
    int32_t Flush() {
        int64_t lastId = 0;
        size_t rows = 0;
        return m_rows.Flush(lastId, rows) == SQLITE_OK ? 0 : m_failCode;
    }

private:
    RowRunInsert m_rows;
    bool m_withType;
    int32_t m_failCode;
};

// A batch of writes of one step as one transaction: the statement lock is held for the whole
// batch, so that no statement of another conversion on the same copy falls between its start and
// its end. Nests inside a transaction already open. Wrote() counts the writes and, every few
// thousand, ends the transaction and lets other statements in before the next one begins.
class WriteBatch {
public:
    explicit WriteBatch(ZRDBLib& lib) : m_lib(lib), m_lock(lib.StatementLock()) { Begin(); }
    // open false: no transaction and no lock, for writes that take the lock themselves
    // elsewhere (Wrote does nothing).
    WriteBatch(ZRDBLib& lib, bool open) : m_lib(lib), m_lock(lib.StatementLock(), std::defer_lock), m_active(open) {
        if (!open) return;
        m_lock.lock();
        Begin();
    }
    ~WriteBatch() { End(); }
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    void Wrote() {
        if (!m_active || ++m_writes % 4096 != 0) return;
        End();
        m_lock.unlock();
        m_lock.lock();
        Begin();
    }

private:
    void Begin() { m_open = m_lib.Exec("SAVEPOINT step_write_batch;") == SQLITE_OK; }
    void End() {
        if (m_open) m_lib.Exec("RELEASE step_write_batch;");
        m_open = false;
    }

    ZRDBLib& m_lib;
    std::unique_lock<std::recursive_mutex> m_lock;
    bool m_active = true;
    bool m_open = false;
    uint64_t m_writes = 0;
};

// The triggers of a result table (spatial index, type checks, change times) set aside while a
// step writes many rows: they build and run statements for every row. Restore puts them back
// exactly as they were; the destructor does so if the step has not.
class TriggersAside {
public:
    // table: the sanitised table name.
    TriggersAside(ZRDBLib& lib, const std::string& table) : m_lib(lib) {
        ZRRowList triggers;
        if (lib.QueryRows("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = " + QuoteText(table) +
                              ";",
                          2, triggers) != 0) {
            m_ok = false;
            return;
        }
        for (const ZRRow& trigger : triggers) {
            if (lib.Exec("DROP TRIGGER " + QuoteIdent(trigger[0]) + ";") != SQLITE_OK) {
                m_ok = false;
                return;
            }
            m_dropped.push_back(trigger[1]);
        }
    }
    ~TriggersAside() { Restore(); }
    TriggersAside(const TriggersAside&) = delete;
    TriggersAside& operator=(const TriggersAside&) = delete;

    bool Ok() const { return m_ok; }
    // True when every trigger set aside is back.
    bool Restore() {
        bool ok = true;
        for (const std::string& sql : m_dropped)
            if (m_lib.Exec(sql + ";") != SQLITE_OK) ok = false;
        m_dropped.clear();
        return ok;
    }

private:
    static std::string QuoteText(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }

    ZRDBLib& m_lib;
    std::vector<std::string> m_dropped;
    bool m_ok = true;
};

// Runs f(0) .. f(n - 1) on up to `workers` threads (the caller's among them), started with a
// stack of stackBytes when that is not 0. Each index runs once; the order in which they run is not fixed, so f must keep to its own index's data. An
// exception thrown by f stops the remaining indices and is thrown again to the caller.
// Starts a thread running fn into pool; false when no thread could be started (the system or
// the address space has no room for another), the pool unchanged.
template <typename Fn>
bool StartThread(std::vector<std::thread>& pool, Fn&& fn) {
    try {
        pool.emplace_back(std::forward<Fn>(fn));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

template <typename F>
void ParallelFor(size_t n, unsigned workers, F f, size_t stackBytes = 0) {
    const size_t threads = std::min<size_t>(workers, n);
    if (threads <= 1) {
        for (size_t i = 0; i < n; ++i) f(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&] {
        try {
            for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureLock);
            if (!failure) failure = std::current_exception();
            next.store(n);
        }
    };
    if (stackBytes == 0) {
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        for (size_t w = 1; w < threads && StartThread(pool, run); ++w) {
        }
        run();
        for (auto& th : pool) th.join();
    } else {
        // Threads of a stack of their own size: those of the default one take 8 MiB of address
        // space each, which work of little depth started on many threads does not need.
        using Run = decltype(run);
        std::vector<pthread_t> pool;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setstacksize(&attr, stackBytes);
            for (size_t w = 1; w < threads; ++w) {
                pthread_t id;
                if (pthread_create(&id, &attr, +[](void* r) -> void* {
                        (*static_cast<Run*>(r))();
                        return nullptr;
                    }, &run) != 0)
                    break;
                pool.push_back(id);
            }
            pthread_attr_destroy(&attr);
        }
        run();
        for (pthread_t id : pool) pthread_join(id, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

// Runs produce(0) .. produce(n - 1) on up to `workers` threads and, on the calling thread,
// consume(i) in index order as soon as produce(i) has finished, so that the caller writes what
// the workers have made while they go on. consume returns 0 to go on; its first other value
// stops the run and is returned. An exception thrown by produce stops the run and is thrown again
// to the caller, after the indices before it have been consumed, once every thread has ended.
// The indices are the jobs of an OrderedPipeline (included at the end of this header).
template <typename Produce, typename Consume>
int32_t OrderedParallel(size_t n, unsigned workers, Produce produce, Consume consume) {
    if (workers <= 1 || n <= 1) {
        for (size_t i = 0; i < n; ++i) {
            produce(i);
            int32_t rc = consume(i);
            if (rc != 0) return rc;
        }
        return 0;
    }
    // Depends on Produce only so that the pipeline's class is looked up where this is used.
    using Index = std::conditional_t<true, size_t, Produce>;
    OrderedPipeline<Index> pipeline(static_cast<unsigned>(std::min<size_t>(workers, n)), [&produce](Index& i) { produce(i); });
    std::vector<Index> indices(n);
    for (size_t i = 0; i < n; ++i) indices[i] = i;
    pipeline.Feed(indices);
    for (size_t i = 0; i < n; ++i) {
        const int32_t rc = consume(*pipeline.Front());
        pipeline.Pop();
        // The pipeline's end stops the jobs not yet begun and waits for the others.
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace ZRDBStepSql

// OrderedParallel runs on it; it includes this header in turn.
#include "OrderedPipeline.h"
