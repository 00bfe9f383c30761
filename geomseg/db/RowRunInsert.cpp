#include "RowRunInsert.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

// The pending rows reach SQLite through an eponymous table-valued function on the connection,
// "zr_row_run"(pointer): the run is one bound pointer and the values are handed over as the
// statement reads them, with none of the per-value binding (a lock, and a value released and
// set, for every one of them).
namespace {

constexpr const char* kRunModule = "zr_row_run";
constexpr const char* kRunPointer = "RowRunInsert::Run";
constexpr int kRunMaxColumns = 32;  // the widest insert read through the function
constexpr size_t kRunSelectFrom = 8;

struct RunTable {
    sqlite3_vtab base;
};
struct RunCursor {
    sqlite3_vtab_cursor base;
    const RowRunInsert::Run* run = nullptr;
    size_t row = 0;
};

int RunConnect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
    std::string schema = "CREATE TABLE x(";
    for (int c = 0; c < kRunMaxColumns; ++c) schema += "c" + std::to_string(c) + ", ";
    schema += "run HIDDEN)";
    const int rc = sqlite3_declare_vtab(db, schema.c_str());
    if (rc != SQLITE_OK) return rc;
    auto* table = static_cast<RunTable*>(sqlite3_malloc(sizeof(RunTable)));
    if (!table) return SQLITE_NOMEM;
    *table = RunTable{};
    *out = &table->base;
    return SQLITE_OK;
}

int RunDisconnect(sqlite3_vtab* table) {
    sqlite3_free(table);
    return SQLITE_OK;
}

// Only a read given the run is possible.
int RunBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        if (c.iColumn == kRunMaxColumns && c.op == SQLITE_INDEX_CONSTRAINT_EQ && c.usable) {
            info->aConstraintUsage[i].argvIndex = 1;
            info->aConstraintUsage[i].omit = 1;
            info->estimatedCost = 1;
            info->estimatedRows = 64;
            return SQLITE_OK;
        }
    }
    return SQLITE_CONSTRAINT;
}

int RunOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    auto* cursor = new (std::nothrow) RunCursor();
    if (!cursor) return SQLITE_NOMEM;
    *out = &cursor->base;
    return SQLITE_OK;
}

int RunClose(sqlite3_vtab_cursor* cursor) {
    delete reinterpret_cast<RunCursor*>(cursor);
    return SQLITE_OK;
}

int RunFilter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
    auto* cursor = reinterpret_cast<RunCursor*>(base);
    cursor->run = argc > 0 ? static_cast<const RowRunInsert::Run*>(sqlite3_value_pointer(argv[0], kRunPointer)) : nullptr;
    cursor->row = 0;
    return SQLITE_OK;
}

int RunNext(sqlite3_vtab_cursor* base) {
    ++reinterpret_cast<RunCursor*>(base)->row;
    return SQLITE_OK;
}

int RunEof(sqlite3_vtab_cursor* base) {
    const auto* cursor = reinterpret_cast<RunCursor*>(base);
    return !cursor->run || cursor->row >= cursor->run->rows;
}

int RunColumn(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
    const auto* cursor = reinterpret_cast<RunCursor*>(base);
    const RowRunInsert::Run& run = *cursor->run;
    if (column >= run.columns) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    run.Result(ctx, cursor->row, column);
    return SQLITE_OK;
}

int RunRowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
    *rowid = static_cast<sqlite3_int64>(reinterpret_cast<RunCursor*>(base)->row);
    return SQLITE_OK;
}

sqlite3_module MakeRunModule() {
    sqlite3_module m{};
    m.iVersion = 0;
    m.xCreate = nullptr;  // eponymous only
    m.xConnect = RunConnect;
    m.xBestIndex = RunBestIndex;
    m.xDisconnect = RunDisconnect;
    m.xOpen = RunOpen;
    m.xClose = RunClose;
    m.xFilter = RunFilter;
    m.xNext = RunNext;
    m.xEof = RunEof;
    m.xColumn = RunColumn;
    m.xRowid = RunRowid;
    return m;
}
const sqlite3_module kRunModuleMethods = MakeRunModule();

// Registers the function on the connection unless it is there already (registering it again
// would drop the table that statements prepared before use).
bool EnsureRunModule(sqlite3* db) {
    sqlite3_stmt* probe = nullptr;
    const std::string sql = std::string("SELECT 1 FROM ") + kRunModule + "(NULL);";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &probe, nullptr) == SQLITE_OK) {
        sqlite3_finalize(probe);
        return true;
    }
    sqlite3_finalize(probe);
    return sqlite3_create_module(db, kRunModule, &kRunModuleMethods, nullptr) == SQLITE_OK;
}

// "INSERT INTO t (a, b) VALUES " as "INSERT INTO t (a, b) SELECT c0, c1 FROM zr_row_run(?1);", or
// empty when the head does not end in VALUES.
std::string SelectForm(const std::string& head, int columns) {
    size_t end = head.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(head[end - 1]))) --end;
    if (end < 6) return {};
    std::string word = head.substr(end - 6, 6);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (word != "VALUES" || (end > 6 && !std::isspace(static_cast<unsigned char>(head[end - 7])))) return {};
    std::string sql = head.substr(0, end - 6) + "SELECT ";
    for (int c = 0; c < columns; ++c) sql += (c ? ", c" : "c") + std::to_string(c);
    return sql + " FROM " + kRunModule + "(?1);";
}

}  // namespace

void RowRunInsert::Run::Result(sqlite3_context* ctx, size_t row, int column) const {
    const Cell& c = cells[row * static_cast<size_t>(columns) + static_cast<size_t>(column)];
    switch (c.kind) {
    case ZRSqlValue::Null: sqlite3_result_null(ctx); break;
    case ZRSqlValue::Int: sqlite3_result_int64(ctx, c.i); break;
    case ZRSqlValue::Real: sqlite3_result_double(ctx, c.d); break;
    case ZRSqlValue::Text: sqlite3_result_text(ctx, bytes + c.at, static_cast<int>(c.size), SQLITE_STATIC); break;
    case ZRSqlValue::Blob: sqlite3_result_blob(ctx, bytes + c.at, static_cast<int>(c.size), SQLITE_STATIC); break;
    }
}

RowRunInsert::RowRunInsert(ZRDBLib& lib, std::string head, int columns, size_t runLength)
    : m_lib(lib), m_head(std::move(head)), m_columns(std::max(1, columns)), m_runLength(std::max<size_t>(1, runLength)) {
    m_cells.reserve(m_runLength * static_cast<size_t>(m_columns));
}

RowRunInsert::~RowRunInsert() {
    std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
    for (auto& [rows, stmt] : m_statements) sqlite3_finalize(stmt);
    sqlite3_finalize(m_selectStmt);
}

void RowRunInsert::Null() { m_cells.push_back(Cell{ZRSqlValue::Null, 0, 0, 0, 0}); }
void RowRunInsert::Int(int64_t v) { m_cells.push_back(Cell{ZRSqlValue::Int, v, 0, 0, 0}); }
void RowRunInsert::Real(double v) { m_cells.push_back(Cell{ZRSqlValue::Real, 0, v, 0, 0}); }
void RowRunInsert::Text(std::string_view v) { Bytes(ZRSqlValue::Text, v); }
void RowRunInsert::Blob(std::string_view v) { Bytes(ZRSqlValue::Blob, v); }

void RowRunInsert::Bytes(ZRSqlValue::Kind kind, std::string_view v) {
    m_cells.push_back(Cell{kind, 0, 0, m_bytes.size(), v.size()});
    m_bytes.append(v);
}

void RowRunInsert::Value(const ZRSqlValue& v) {
    switch (v.kind) {
    case ZRSqlValue::Null: Null(); break;
    case ZRSqlValue::Int: Int(v.i); break;
    case ZRSqlValue::Real: Real(v.d); break;
    case ZRSqlValue::Text: Text(v.s); break;
    case ZRSqlValue::Blob: Blob(v.s); break;
    }
}

sqlite3_stmt* RowRunInsert::Statement(size_t rows) {
    auto it = m_statements.find(rows);
    if (it != m_statements.end()) return it->second;
    std::string row = "(";
    for (int c = 0; c < m_columns; ++c) row += c == 0 ? "?" : ", ?";
    row += ")";
    std::string sql = m_head;
    sql.reserve(m_head.size() + rows * (row.size() + 2) + 1);
    for (size_t r = 0; r < rows; ++r) {
        if (r) sql += ", ";
        sql += row;
    }
    sql += ";";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_lib.GetDb(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    // Only the full run and the odd last one are kept.
    if (rows != m_runLength) {
        for (auto odd = m_statements.begin(); odd != m_statements.end();) {
            if (odd->first != m_runLength) {
                sqlite3_finalize(odd->second);
                odd = m_statements.erase(odd);
            } else {
                ++odd;
            }
        }
    }
    m_statements.emplace(rows, stmt);
    return stmt;
}

int RowRunInsert::Write(const Cell* cells, const char* bytes, size_t count) {
    sqlite3* db = m_lib.GetDb();
    // A run of a few rows is cheaper bound: reading through the function costs a little more
    // per statement and less per value.
    if (count >= kRunSelectFrom && m_select == Select::Unknown) {
        const std::string sql = m_columns <= kRunMaxColumns ? SelectForm(m_head, m_columns) : std::string();
        m_select = Select::No;
        // Prepared at once where the function is registered already (every run but a
        // connection's first), else again once it is: asking first cost a statement of its own.
        auto prepare = [&] {
            sqlite3_finalize(m_selectStmt);
            m_selectStmt = nullptr;
            return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_selectStmt, nullptr) == SQLITE_OK;
        };
        if (!sql.empty() && (prepare() || (EnsureRunModule(db) && prepare())))
            m_select = Select::Yes;
        else {
            sqlite3_finalize(m_selectStmt);
            m_selectStmt = nullptr;
        }
    }
    if (count >= kRunSelectFrom && m_select == Select::Yes) {
        Run run{cells, bytes, count, m_columns};
        int rc = sqlite3_bind_pointer(m_selectStmt, 1, &run, kRunPointer, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(m_selectStmt);
            rc = rc == SQLITE_DONE ? SQLITE_OK : (rc == SQLITE_ROW ? SQLITE_ERROR : rc);
            if (rc == SQLITE_OK && static_cast<size_t>(sqlite3_changes64(db)) != count) rc = SQLITE_ERROR;
        }
        sqlite3_reset(m_selectStmt);
        // The run is gone after this: the statement must not keep pointing at it.
        sqlite3_bind_null(m_selectStmt, 1);
        return rc;
    }
    sqlite3_stmt* stmt = Statement(count);
    if (!stmt) return sqlite3_errcode(db) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db);
    int rc = SQLITE_OK;
    // The bytes stay where they are until the step is done, so they are bound in place.
    const size_t values = count * static_cast<size_t>(m_columns);
    for (size_t k = 0; rc == SQLITE_OK && k < values; ++k) {
        const Cell& c = cells[k];
        const int at = static_cast<int>(k + 1);
        switch (c.kind) {
        case ZRSqlValue::Null: rc = sqlite3_bind_null(stmt, at); break;
        case ZRSqlValue::Int: rc = sqlite3_bind_int64(stmt, at, c.i); break;
        case ZRSqlValue::Real: rc = sqlite3_bind_double(stmt, at, c.d); break;
        case ZRSqlValue::Text:
            rc = sqlite3_bind_text(stmt, at, bytes + c.at, static_cast<int>(c.size), SQLITE_STATIC);
            break;
        case ZRSqlValue::Blob:
            rc = sqlite3_bind_blob(stmt, at, bytes + c.at, static_cast<int>(c.size), SQLITE_STATIC);
            break;
        }
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        rc = rc == SQLITE_DONE ? SQLITE_OK : (rc == SQLITE_ROW ? SQLITE_ERROR : rc);
        if (rc == SQLITE_OK && static_cast<size_t>(sqlite3_changes64(db)) != count) rc = SQLITE_ERROR;
    }
    // Every run binds all of its statement's values, so the old ones need not be cleared.
    sqlite3_reset(stmt);
    return rc;
}

int RowRunInsert::Flush(int64_t& lastId, size_t& rows) { return FlushCells(m_cells, m_bytes, lastId, rows); }

void RowRunInsert::TakePending(Rows& out) {
    out.cells.clear();
    out.bytes.clear();
    std::swap(out.cells, m_cells);
    std::swap(out.bytes, m_bytes);
}

int RowRunInsert::FlushRows(Rows& pending, int64_t& lastId, size_t& rows) {
    return FlushCells(pending.cells, pending.bytes, lastId, rows);
}

int RowRunInsert::FlushCells(std::vector<Cell>& cells, std::string& bytes, int64_t& lastId, size_t& rows) {
    const size_t columns = static_cast<size_t>(m_columns);
    const size_t pending = cells.size() / columns;
    rows = 0;
    lastId = 0;
    if (pending == 0) return SQLITE_OK;
    std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
    int rc = Write(cells.data(), bytes.data(), pending);
    if (rc == SQLITE_OK) {
        rows = pending;
    } else if (pending > 1) {
        // The run as a whole failed, so none of it is in the table: the rows before the one
        // that fails are written one by one, as single inserts would have left them.
        for (rc = SQLITE_OK; rc == SQLITE_OK && rows < pending; ++rows)
            rc = Write(cells.data() + rows * columns, bytes.data(), 1);
        if (rc != SQLITE_OK) --rows;
    }
    if (rows > 0) lastId = sqlite3_last_insert_rowid(m_lib.GetDb());
    cells.clear();
    bytes.clear();
    return rc;
}
