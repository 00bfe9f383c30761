#pragma once
// Reading the rows of a step's query straight from the statement, without turning each value
// into text: ScanRows hands every row's statement to the caller, which reads the columns it needs
// with sqlite3_column_*; ScanValues (RowSink.h) on a library hands over each row's values within
// one step, under the statement lock for the whole scan. Internal to the segmentation database.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "RowSink.h"
#include "ZRDBLib.h"
#include "ZRDBUtils.h"

namespace ZRDBStepSql {

// Runs sql (no parameters) to its end and calls row(stmt) for every row, in the order SQLite
// gives them. The copy's statement lock is held a page of rows at a time, so that other
// statements may run between the pages. 0, ZRErrPrepare, or ZRErrStepRows when a step fails
// (the rows before it have been handed on).
template <typename Row>
int32_t ScanRows(ZRDBLib& lib, const std::string& sql, Row row) {
    constexpr int kPage = 4096;
    sqlite3_stmt* stmt = nullptr;
    for (;;) {
        std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
        if (!stmt && sqlite3_prepare_v2(lib.GetDb(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return ZRErrPrepare;
        }
        for (int k = 0; k < kPage; ++k) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                row(stmt);
                continue;
            }
            sqlite3_finalize(stmt);
            return rc == SQLITE_DONE ? 0 : ZRErrStepRows;
        }
    }
}

// ScanValues on the library's connection, holding its statement lock for the whole scan.
inline bool ScanValues(ZRDBLib& lib, const std::string& columns, const std::string& from,
                       const std::function<bool(int count, sqlite3_value** values)>& take) {
    std::lock_guard<std::recursive_mutex> lock(lib.StatementLock());
    return ScanValues(lib.GetDb(), columns, from, take);
}

}  // namespace ZRDBStepSql
