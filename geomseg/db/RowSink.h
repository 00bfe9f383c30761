#pragma once
// Every row of a query handed to the caller as its values, within the one step of one
// statement: "SELECT count(zr_row_sink(?1, <columns>)) FROM <from>;", the caller's callback
// bound to ?1. Reading each column of each row through SQLite's interface costs two calls per
// value, each taking the connection's mutex, and a step per row: a layer of 10^6 rectangles
// took 1.06 s to read that way, 0.66 s this way. The rows come in the order the statement scans
// them (for a table, its row ids); the callback runs inside SQLite, under the caller's hold of
// the connection's statement lock for the whole scan. Internal to the segmentation database.

#include <sqlite3.h>

#include <functional>
#include <string>

namespace ZRDBStepSql {

// take(count, values) gets each row's values; false ends the scan, which then fails. An
// exception it throws ends the scan too and is thrown again once the statement is finalized.
// True when every row was taken; false when the statement failed or take refused a row.
bool ScanValues(sqlite3* db, const std::string& columns, const std::string& from,
                const std::function<bool(int count, sqlite3_value** values)>& take);

}  // namespace ZRDBStepSql
