#pragma once
// Small SQL and number helpers shared by the conversion steps (ZRDBLibSteps*.cpp). Internal to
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

// Whole-text-prefix integer parse, independent of the locale; false when no digit was read.
inline bool ToInt64(const std::string& text, int64_t& out) {
    const char* f = text.data();
    const char* l = f + text.size();
    auto [p, ec] = std::from_chars(f, l, out);
    return ec == std::errc() && p != f;
}

// An id column's text as a bound value, NULL when it holds no number.
inline ZRSqlValue IdOrNull(const std::string& text) {
    int64_t v;
    return ToInt64(text, v) ? ZRSqlValue::Of(v) : ZRSqlValue{};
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
    int rc = sqlite3_prepare_v2(lib.db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc == SQLITE_OK) rc = BindValues(stmt, params);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    return rc;
}

}  // namespace ZRDBStepSql
