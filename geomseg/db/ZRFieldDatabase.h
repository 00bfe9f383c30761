#pragma once
// A private in-memory database on which the main fields of source sets are converted one after
// another, on one thread at a time (ZRGeomSegConverter::Convert with a field database). Each
// conversion copies the rows of the source set that can meet its main field (the rows its
// first step would read) into a table of the source's name here, in id order with their ids,
// and runs every step on this database: conversions of the main fields of one source set, each
// on its own field database, share no connection, no statement lock and no schema that grows
// with the fields converted, and none of them writes a database file. The connection, its
// SpatiaLite set-up and the source table are made once and serve every conversion; when the
// next one starts, the database is put back as it stood with the source table made and empty
// (ZRDBMemory::ReturnToBlank), which takes the tables and rows of the last one with it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RowRunInsert.h"
#include "ZRDBLib.h"

// The rows of a source table read once for every main field converted from it (a cut of many
// main fields of one layer on one connection): a field database takes a field's rows from
// them, the rows its own read of the source would give (those whose spatial-index box meets the
// field and the curved shapes whose reach does, or every row of a table without an enabled
// spatial index; ids above -1, in id order, each value as stored), without the source's
// connection, whose statement lock the cut's other work holds meanwhile. Read once, then only
// read from (any threads at once). The rows are kept packed, each value a kind byte and its
// bytes, and found for a field through a grid over their boxes: a field of 10^4 of a layer's
// 10^6 rows looks at those near it, not at every row.
class ZRSourceRows {
public:
    // Reads the rows of source's table under its statement lock: false, with nothing kept, when
    // a read fails or the rows would take more than maxBytes (the fields then read the source).
    bool Read(ZRDBLib& source, size_t maxBytes);
    // The same of the sanitised table on a connection of the caller's that no other thread
    // uses meanwhile (one on the file, read while its in-memory copy is made). On a file, in a
    // read transaction that has begun to read, a table of many rows is read in parts on
    // connections of its own, which read what that transaction reads.
    bool Read(sqlite3* db, const std::string& table, size_t maxBytes);
    const std::string& Table() const { return m_table; }
    // The memory the rows take.
    size_t Bytes() const;
    // Adds the rows that can meet field to insert, in id order, writing each full run; SQLITE_OK
    // or the code of the first write that failed.
    int Write(const ZRExtent& field, RowRunInsert& insert) const;

private:
    struct Entry {
        std::array<double, 4> box{};  // the index box (min x, max x, min y, max y)
        bool boxed = false;          // the row has an index entry
        int64_t reach = -1;          // in m_reach, for a curved shape
    };
    void Clear();
    bool ReadRows(sqlite3* db, size_t maxBytes);
    // Whether row r can meet field.
    bool Meets(size_t r, const ZRExtent& field) const;
    // The grid column (x) or row (y) of a coordinate, clamped to the grid.
    size_t Cell(double v, bool y) const;
    void BuildGrid();
    std::string m_table;
    bool m_everyRow = false;
    std::vector<std::string> m_packed;  // the rows' values one after another, in parts of their ids
    std::vector<const char*> m_rowAt;   // where each row starts in them
    std::vector<Entry> m_entries;       // one per row
    std::vector<std::array<ZRSqlValue, 4>> m_reach;  // as CurvedReachQuery gives them
    // The grid: m_side x m_side cells over the boxes' bounds, the rows of cell c (in row order)
    // m_cellRows[m_cellStart[c] .. m_cellStart[c + 1]). Rows that span many cells, curved rows
    // and boxes with a number the grid cannot place are looked at for every field instead.
    size_t m_side = 0;
    double m_origin[2] = {0, 0}, m_step[2] = {1, 1};
    std::vector<uint32_t> m_cellStart, m_cellRows, m_everyField;
};

class ZRFieldDatabase {
public:
    // State() is ZRErrDatabase when the database cannot be made.
    ZRFieldDatabase();
    ~ZRFieldDatabase();
    ZRFieldDatabase(const ZRFieldDatabase&) = delete;
    ZRFieldDatabase& operator=(const ZRFieldDatabase&) = delete;

    int32_t State() const { return m_memory ? 0 : ZRErrDatabase; }

    // Readies the conversion of field into result table resultName: drops the tables of the last
    // conversion, then copies the rows of source that can meet field. The library object on the
    // copy (the source's table name), or null with the failing code in rc (ZRErrOrgTable when
    // the rows cannot be read or written). The result set of the last conversion must be gone.
    ZRDBLib* Take(ZRDBLib& source, const ZRExtent& field, const std::string& resultName, int32_t& rc);

    ZRDBMemory* Memory() { return m_memory.get(); }

    // The rows the next conversions take of a source of that table instead of reading the
    // source; null (as at first): they read it. Kept by the caller while in use.
    void UseSourceRows(const ZRSourceRows* rows) { m_sourceRows = rows; }

private:
    const ZRSourceRows* m_sourceRows = nullptr;
    std::unique_ptr<ZRDBMemory> m_memory;
    std::unique_ptr<ZRDBLib> m_lib;  // on the copy of the source table
    std::string m_lastResult;        // sanitised
};
