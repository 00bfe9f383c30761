#pragma once
// Small SQL and number helpers shared by the conversion steps (ZRDBSourceFieldSteps.cpp,
// ZRDBToneCutCloseSteps.cpp). Internal to
// the segmentation database; not part of the library's interface.

#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ZRDBLib.h"
#include "ZRDBUtils.h"

namespace ZRDBStepSql {

// The quoted name of a step table: prefix + layer table name.
inline std::string Tbl(const char* prefix, const std::string& t) { return QuoteIdent(prefix + t); }

// An id column's text as a bound value, NULL when it holds no number.
inline ZRSqlValue IdOrNull(const std::string& text) {
    int64_t v;
    return ParseInt64(text, v) ? ZRSqlValue::Of(v) : ZRSqlValue{};
}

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

// The insert of one piece into a step table (orgID, groupID, geometry and, for the result table,
// type), prepared once and reused for a whole step. Returns 0 or the code given at construction.
class PieceInsert {
public:
    PieceInsert(ZRDBLib& lib, const std::string& quotedTable, bool withType, int32_t failCode)
        : m_lib(lib), m_table(quotedTable), m_withType(withType), m_failCode(failCode) {}
    ~PieceInsert() {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        sqlite3_finalize(m_stmt);
    }
    PieceInsert(const PieceInsert&) = delete;
    PieceInsert& operator=(const PieceInsert&) = delete;

    int32_t Run(const ZRSqlValue& orgID, const ZRSqlValue& groupID, const std::string& wkt, const char* type = nullptr) {
        std::lock_guard<std::recursive_mutex> lock(m_lib.StatementLock());
        if (!m_stmt) {
            const std::string sql = "insert into " + m_table +
                                    (m_withType ? " (orgID, groupID, geometry, type) VALUES (?, ?, GeomFromText(?, 3857), ?);"
                                                : " (orgID, groupID, geometry) VALUES (?, ?, GeomFromText(?, 3857));");
            if (sqlite3_prepare_v2(m_lib.GetDb(), sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK) {
                sqlite3_finalize(m_stmt);
                m_stmt = nullptr;
                return m_failCode;
            }
        }
        std::vector<ZRSqlValue> values{orgID, groupID, ZRSqlValue::Of(wkt)};
        if (m_withType) values.push_back(ZRSqlValue::Of(std::string(type ? type : "")));
        bool ok = BindValues(m_stmt, values) == SQLITE_OK && sqlite3_step(m_stmt) == SQLITE_DONE;
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        return ok ? 0 : m_failCode;
    }

private:
    ZRDBLib& m_lib;
    std::string m_table;
    bool m_withType;
    int32_t m_failCode;
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace ZRDBStepSql
