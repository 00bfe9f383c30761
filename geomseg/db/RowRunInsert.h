#pragma once
// Rows of one insert gathered and written a run at a time through one multi-row statement,
// INSERT ... VALUES (...), (...), ...: SQLite then pays the statement's start and end (its
// cursors, the AUTOINCREMENT counter, the record buffer) once per run instead of once per row,
// and the table's cursor stays at its end between the rows of a run. A run of more than a few
// rows is read by INSERT ... SELECT from a table-valued function the class registers on the
// connection ("zr_row_run"), which hands SQLite the values without binding each of them. Internal
// to the segmentation database.
//
// The values are copied in as they are given, so the caller's buffers may go as soon as a value
// is added. Nothing is written until Flush (or a full run), so a caller that needs each row's id
// takes it from Flush: the rows of one run get consecutive row ids in the order added, as SQLite
// hands them out when the statement gives none (for a table without AUTOINCREMENT only while its
// largest id is below the 64-bit maximum; with AUTOINCREMENT the insert fails there instead).

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ZRDBLib.h"

class RowRunInsert {
public:
    // head: the statement up to its values, "INSERT INTO t (a, b) VALUES "; columns: the values
    // per row; runLength: the rows per statement (at least 1).
    RowRunInsert(ZRDBLib& lib, std::string head, int columns, size_t runLength);
    ~RowRunInsert();
    RowRunInsert(const RowRunInsert&) = delete;
    RowRunInsert& operator=(const RowRunInsert&) = delete;

    // The next value of the row being added, in column order.
    void Null();
    void Int(int64_t v);
    void Real(double v);
    void Text(std::string_view v);
    void Blob(std::string_view v);
    void Value(const ZRSqlValue& v);

    // Rows complete and not yet written.
    size_t Pending() const { return m_cells.size() / static_cast<size_t>(m_columns); }
    // True when a whole run is pending.
    bool Full() const { return Pending() >= m_runLength; }
    // Writes the pending rows as one statement, under the copy's statement lock. lastId: the row
    // id of the last of them (the first is lastId - rows + 1); rows: how many were written.
    // SQLITE_OK, or the code of the failed prepare or step: the rows before the failing one are
    // then written (rows and lastId tell them) and the rest are dropped.
    int Flush(int64_t& lastId, size_t& rows);

    struct Cell {
        ZRSqlValue::Kind kind;
        int64_t i;
        double d;
        size_t at, size;  // text or blob bytes in m_bytes
    };
    // Rows gathered, handed from the thread that gathers them to one that writes them.
    struct Rows {
        std::vector<Cell> cells;
        std::string bytes;
    };
    // Moves the pending rows into `out`, whose buffers (emptied) take their place, so that
    // another thread can write them with FlushRows while more rows are gathered here.
    void TakePending(Rows& out);
    // As Flush, for rows taken with TakePending (the statements are this object's: one thread
    // flushes at a time). `pending` is emptied.
    int FlushRows(Rows& pending, int64_t& lastId, size_t& rows);

    // A run as the statement reads it (see RowRunInsert.cpp).
    struct Run {
        const Cell* cells;
        const char* bytes;
        size_t rows;
        int columns;
        // Sets the value of one column of one row as the result of ctx.
        void Result(sqlite3_context* ctx, size_t row, int column) const;
    };

private:
    void Bytes(ZRSqlValue::Kind kind, std::string_view v);
    sqlite3_stmt* Statement(size_t rows);
    // Writes `count` rows of `columns` cells from `cells` as one statement; caller holds the lock.
    int Write(const Cell* cells, const char* bytes, size_t count);
    int FlushCells(std::vector<Cell>& cells, std::string& bytes, int64_t& lastId, size_t& rows);

    ZRDBLib& m_lib;
    std::string m_head;
    int m_columns;
    size_t m_runLength;
    std::vector<Cell> m_cells;
    std::string m_bytes;
    std::map<size_t, sqlite3_stmt*> m_statements;  // by rows per statement
    // The statement that reads every run from the connection's row-run function, when the head
    // allows it; otherwise the runs bind their values into m_statements.
    enum class Select { Unknown, Yes, No } m_select = Select::Unknown;
    sqlite3_stmt* m_selectStmt = nullptr;
};
