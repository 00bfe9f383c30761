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

#include <cstdint>
#include <memory>
#include <string>

#include "ZRDBLib.h"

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

private:
    std::unique_ptr<ZRDBMemory> m_memory;
    std::unique_ptr<ZRDBLib> m_lib;  // on the copy of the source table
    std::string m_lastResult;        // sanitised
};
