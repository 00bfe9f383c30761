#pragma once
// How many rows of a layer table the copy to a main field reads, and with which condition.
// Internal to the segmentation database.

#include <cstdint>
#include <string>
#include <vector>

#include "ZRDBLib.h"

// count: the rows of `table` that can meet the field under `filter`, the read's condition on the
// table's spatial index (empty without one) with its bound values in params. When every row has
// an index box that meets the field (one field over the whole layer), the condition is dropped
// (filter and params emptied) and count is the table's row count: the read then need not work
// it out row by row. 0, or the code of the failed count.
int32_t FieldRowCount(ZRDBLib& lib, const std::string& table, const ZRExtent& field, std::string& filter,
                      std::vector<ZRSqlValue>& params, int64_t& count);

// Geometry texts made into SpatiaLite geometries (SRID 3857) by one prepared statement kept for a
// whole step: the blob is what an insert of GeomFromText(text, 3857) stores, so that pieces given
// as text can join the rows written as blobs.
class GeometryFromText {
public:
    explicit GeometryFromText(ZRDBLib& lib) : m_lib(lib) {}
    ~GeometryFromText();
    GeometryFromText(const GeometryFromText&) = delete;
    GeometryFromText& operator=(const GeometryFromText&) = delete;

    // value: the geometry as a blob, or NULL when the text gives none. SQLITE_OK, or the code of
    // the failed prepare or step.
    int Convert(const std::string& text, ZRSqlValue& value);

private:
    ZRDBLib& m_lib;
    sqlite3_stmt* m_stmt = nullptr;
};
