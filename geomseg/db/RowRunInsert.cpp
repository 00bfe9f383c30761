#include "RowRunInsert.h"

#include <algorithm>
#include <mutex>
#include <utility>

RowRunInsert::RowRunInsert(ZRDBLib& lib, std::string head, int columns, size_t runLength)
    : m_lib(lib), m_head(std::move(head)), m_columns(std::max(1, columns)), m_runLength(std::max<size_t>(1, runLength)) {
    m_cells.reserve(m_runLength * static_cast<size_t>(m_columns));
}

RowRunInsert::~RowRunInsert() {
    std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
    for (auto& [rows, stmt] : m_statements) sqlite3_finalize(stmt);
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

int RowRunInsert::Write(size_t first, size_t count) {
    sqlite3* db = m_lib.GetDb();
    sqlite3_stmt* stmt = Statement(count);
    if (!stmt) return sqlite3_errcode(db) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db);
    int rc = SQLITE_OK;
    // The bytes stay where they are until the step is done, so they are bound in place.
    const size_t cells = count * static_cast<size_t>(m_columns);
    const size_t base = first * static_cast<size_t>(m_columns);
    for (size_t k = 0; rc == SQLITE_OK && k < cells; ++k) {
        const Cell& c = m_cells[base + k];
        const int at = static_cast<int>(k + 1);
        switch (c.kind) {
        case ZRSqlValue::Null: rc = sqlite3_bind_null(stmt, at); break;
        case ZRSqlValue::Int: rc = sqlite3_bind_int64(stmt, at, c.i); break;
        case ZRSqlValue::Real: rc = sqlite3_bind_double(stmt, at, c.d); break;
        case ZRSqlValue::Text:
            rc = sqlite3_bind_text(stmt, at, m_bytes.data() + c.at, static_cast<int>(c.size), SQLITE_STATIC);
            break;
        case ZRSqlValue::Blob:
            rc = sqlite3_bind_blob(stmt, at, m_bytes.data() + c.at, static_cast<int>(c.size), SQLITE_STATIC);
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

int RowRunInsert::Flush(int64_t& lastId, size_t& rows) {
    const size_t pending = Pending();
    rows = 0;
    lastId = 0;
    if (pending == 0) return SQLITE_OK;
    std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
    int rc = Write(0, pending);
    if (rc == SQLITE_OK) {
        rows = pending;
    } else if (pending > 1) {
        // The run as a whole failed, so none of it is in the table: the rows before the one
        // that fails are written one by one, as single inserts would have left them.
        for (rc = SQLITE_OK; rc == SQLITE_OK && rows < pending; ++rows) rc = Write(rows, 1);
        if (rc != SQLITE_OK) --rows;
    }
    if (rows > 0) lastId = sqlite3_last_insert_rowid(m_lib.GetDb());
    m_cells.clear();
    m_bytes.clear();
    return rc;
}
