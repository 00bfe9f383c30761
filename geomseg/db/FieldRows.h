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

// One statement prepared on first use and kept for a whole step, for the one-row queries below;
// used under the copy's statement lock.
class KeptStatement {
public:
    KeptStatement(ZRDBLib& lib, const char* sql) : m_lib(lib), m_sql(sql) {}
    ~KeptStatement();
    KeptStatement(const KeptStatement&) = delete;
    KeptStatement& operator=(const KeptStatement&) = delete;

    ZRDBLib& Lib() { return m_lib; }
    // The statement, prepared on first use, with value bound to ?1; stepped once: SQLITE_ROW, or
    // the code of the failed prepare, bind or step. Reset() readies it for the next value.
    int Step(const ZRSqlValue& value);
    sqlite3_stmt* Get() { return m_stmt; }
    void Reset();

private:
    ZRDBLib& m_lib;
    const char* m_sql;
    sqlite3_stmt* m_stmt = nullptr;
};

// Geometry texts made into SpatiaLite geometries (SRID 3857) by one prepared statement kept for a
// whole step: the blob is what an insert of GeomFromText(text, 3857) stores, so that pieces given
// as text can join the rows written as blobs.
class GeometryFromText {
public:
    explicit GeometryFromText(ZRDBLib& lib) : m_query(lib, "SELECT GeomFromText(?1, 3857);") {}

    // value: the geometry as a blob, or NULL when the text gives none. SQLITE_OK, or the code of
    // the failed prepare or step.
    int Convert(const std::string& text, ZRSqlValue& value);

private:
    KeptStatement m_query;
};

// Whether a value holds one of SpatiaLite's geometry blobs of a plain two-dimensional POLYGON, by
// the blob's class bytes (the test of PlainPolygonBlobSql, made on a value read).
bool IsPlainPolygonBlob(const ZRSqlValue& value);

// The forms in which the sub-field cutting reads a geometry that is not a plain polygon, worked out
// by one prepared statement kept for a whole step: a MULTIPOLYGON as well-known binary (wkb), any
// other geometry as text; both empty when the value holds no geometry.
class GeometryForms {
public:
    explicit GeometryForms(ZRDBLib& lib)
        : m_query(lib,
                  "SELECT CASE WHEN GeometryType(?1) = 'MULTIPOLYGON' THEN NULL ELSE ST_AsText(?1) END, "
                  "CASE WHEN GeometryType(?1) = 'MULTIPOLYGON' THEN ST_AsBinary(?1) END;") {}

    // SQLITE_OK, or the code of the failed prepare or step.
    int Read(const ZRSqlValue& geometry, std::string& text, std::string& wkb);

private:
    KeptStatement m_query;
};
