/*
 * Works out how many rows a field-limited read of a layer table will return, and runs one-row
 * geometry queries for the copy step. The count also simplifies the read: a filter that would
 * exclude nothing is emptied together with its parameters. The geometry converters share one
 * pattern: take the statement lock, step a kept statement, copy its columns out, then reset it.
 * That order matters, because SQLite's column memory is valid only until the reset.
 */
#include "FieldRows.h"

#include <algorithm>

#include "ZRDBStepSql.h"

using namespace ZRDBStepSql;

namespace {

// A return of 0 does not by itself mean a usable count: count stays -1 unless exactly one row came
// back and its text parsed.
int32_t Count(ZRDBLib& lib, const std::string& sql, const std::vector<ZRSqlValue>& params, int64_t& count) {
    ZRRowList rows;
    count = -1;
    const int32_t rc = QueryBound(lib, sql, params, 1, rows);
    if (rc == 0 && rows.size() == 1 && !ParseInt64(rows[0][0], count)) count = -1;
    return rc;
}

}  // namespace

int32_t FieldRowCount(ZRDBLib& lib, const std::string& table, const ZRExtent& field, std::string& filter,
                      std::vector<ZRSqlValue>& params, int64_t& count) {
    int64_t all = 0;
    if (const int32_t rc = Count(lib, "select count(*) FROM " + QuoteIdent(table) + " where id > -1;", {}, all); rc != 0)
        return rc;
    if (filter.empty()) {
        count = std::max<int64_t>(all, 0);
        return 0;
    }
    // The index alone answers whether every row meets the field: as many index entries as rows,
    // each meeting the field. Counting the filtered rows instead looks each row up in the index's
    // answer.
    const std::string index = QuoteIdent("idx_" + table + "_geometry");
    int64_t entries = -1, meeting = -1;
    // Both equalities are needed: with 10 rows, 12 index entries and 10 of them meeting the field,
    // the second test alone would pass. A failed index query is not reported; the filtered count
    // below decides instead.
    if (Count(lib, "SELECT count(*) FROM " + index + ";", {}, entries) == 0 && entries == all &&
        Count(lib, "SELECT count(*) FROM " + index + " WHERE xmin <= ?3 AND xmax >= ?1 AND ymin <= ?4 AND ymax >= ?2;",
              {ZRSqlValue::Of(field.minX), ZRSqlValue::Of(field.minY), ZRSqlValue::Of(field.maxX),
               ZRSqlValue::Of(field.maxY)},
              meeting) == 0 &&
        meeting == all) {
        count = all;
        filter.clear();
        params.clear();
        return 0;
    }
    // The filter is appended directly to the where clause, so it must bring its own leading space
    // and AND.
    if (const int32_t rc = Count(lib, "select count(*) FROM " + QuoteIdent(table) + " where id > -1" + filter + ";",
                                 params, count);
        rc != 0)
        return rc;
    count = std::max<int64_t>(count, 0);
    if (count == all) {
        filter.clear();
        params.clear();
    }
    return 0;
}

KeptStatement::~KeptStatement() {
    std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
    sqlite3_finalize(m_stmt);
}

// Call Reset() after each step that returned a row, since SQLite refuses to bind to a statement
// still in progress. A failed prepare leaves m_stmt null, so the next call prepares again.
int KeptStatement::Step(const ZRSqlValue& value) {
    if (!m_stmt) {
        const int rc = sqlite3_prepare_v2(m_lib.GetDb(), m_sql, -1, &m_stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
            return rc;
        }
    }
    const int rc = BindValues(m_stmt, {value});
    return rc == SQLITE_OK ? sqlite3_step(m_stmt) : rc;
}

void KeptStatement::Reset() {
    if (!m_stmt) return;
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

namespace {
// Column c of a statement's row as its bytes (empty for NULL).
std::string ColumnBytes(sqlite3_stmt* stmt, int c) {
    const bool blob = sqlite3_column_type(stmt, c) == SQLITE_BLOB;
    // Fetch the pointer before asking for the size: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then gives the converted length.
    const void* bytes = blob ? sqlite3_column_blob(stmt, c) : sqlite3_column_text(stmt, c);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt, c)))
                 : std::string();
}
}  // namespace

int GeometryFromText::Convert(const std::string& text, ZRSqlValue& value) {
    std::lock_guard<std::recursive_mutex> lock(m_query.Lib().StatementLock());
    value = ZRSqlValue{};
    int rc = m_query.Step(ZRSqlValue::Of(text));
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(m_query.Get(), 0) == SQLITE_BLOB) value = ZRSqlValue::OfBlob(ColumnBytes(m_query.Get(), 0));
        rc = SQLITE_OK;
    }
    m_query.Reset();
    return rc;
}

bool IsPlainPolygonBlob(const ZRSqlValue& value) {
    // The class follows the start byte, the byte order, the SRID, the box and the box's end mark.
    static const char little[4] = {3, 0, 0, 0}, big[4] = {0, 0, 0, 3};
    // The class starts at byte 39: 1 start + 1 byte order + 4 SRID + 32 box (four doubles) + 1 end
    // mark. Its 4 bytes make 43 the shortest length that can be compared.
    return value.kind == ZRSqlValue::Blob && value.s.size() >= 43 &&
           (value.s.compare(39, 4, little, 4) == 0 || value.s.compare(39, 4, big, 4) == 0);
}

int GeometryForms::Read(const ZRSqlValue& geometry, std::string& text, std::string& wkb) {
    std::lock_guard<std::recursive_mutex> lock(m_query.Lib().StatementLock());
    int rc = m_query.Step(geometry);
    if (rc == SQLITE_ROW) {
        text = ColumnBytes(m_query.Get(), 0);
        wkb = ColumnBytes(m_query.Get(), 1);
        rc = SQLITE_OK;
    } else {
        // Clears the caller's strings so that a failed step cannot leave the previous geometry's
        // forms in them.
        text.clear();
        wkb.clear();
    }
    m_query.Reset();
    return rc;
}
