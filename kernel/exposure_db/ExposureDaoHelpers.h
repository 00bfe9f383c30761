#pragma once
// The operations that the table-access objects share, on the database object of CDBManager.
// Internal to the exposure database; callers use the table-access objects.

#include "exposure_db/DBManager.h"
#include "foundation/FileHelpers.h"
#include "exposure_db/orm/OrmDatabase.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Travine::ExposureDaoDetail {

inline std::shared_ptr<Orm::Database> Handle()
{
    return CDBManager::GetInstance()->GetHandle();
}

// The tables made in a database object, by name with the object they were made in. A table
// whose making failed (the DataBase folder missing, say) is not in it, so the next operation on
// it tries again; a new database object (CDBManager::Open) makes its tables anew.
struct MadeTables {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Orm::Database>> made;
};

inline MadeTables& Made()
{
    static MadeTables tables;
    return tables;
}

// CREATE TABLE IF NOT EXISTS (and its indexes) on the current database object; remembered when
// it succeeds.
template <class Row>
bool CreateTable(const std::string& table)
{
    auto db = Handle();
    if (!db->CreateTable(table, Row::GetBinding()))
        return false;
    MadeTables& tables = Made();
    std::lock_guard<std::mutex> lock(tables.mutex);
    tables.made[table] = db;
    return true;
}

// The database object for an operation on the table: the table is made first unless it was made
// in this object already. An explicitly dropped table stays dropped until CreateTable.
template <class Row>
std::shared_ptr<Orm::Database> Table(const std::string& table)
{
    auto db = Handle();
    {
        MadeTables& tables = Made();
        std::lock_guard<std::mutex> lock(tables.mutex);
        const auto it = tables.made.find(table);
        if (it != tables.made.end() && it->second.lock() == db)
            return db;
    }
    CreateTable<Row>(table);
    return db;
}

inline bool DropTable(const std::string& table)
{
    return Handle()->DropTable(table);
}

template <class Row>
void StampBoth(Row& row)
{
    row.createTime = static_cast<decltype(row.createTime)>(NowMs());
    row.updateTime = static_cast<decltype(row.updateTime)>(NowMs());
}

// Stamps both times, sets the auto-increment flag and inserts the one row in a transaction of
// its own. On success the row's cell holds the new id; on failure it keeps what it held.
template <class Row>
bool InsertInOwnTransaction(const std::string& table, Row& row)
{
    StampBoth(row);
    row.isAutoIncrement = true;
    auto db = Table<Row>(table);
    const int64_t before = *row.lastInsertedRowID;
    const bool ok = db->RunTransaction([&] { return db->InsertRows(table, Row::GetBinding(), &row, 1); });
    if (!ok)
        *row.lastInsertedRowID = before;
    return ok;
}

// Stamps and inserts rows[0..count) with one prepared statement, all of them or none: two or more
// rows run in one transaction of InsertRows (or in the caller's), which writes the cells only
// after the commit; one row is a single statement. Each row's cell holds its new id afterwards.
template <class Row>
bool InsertRowsInOneTransaction(const std::string& table, Row* rows, size_t count)
{
    if (count == 0)
        return true;
    if (!rows)
        return false;
    for (size_t i = 0; i < count; ++i) {
        StampBoth(rows[i]);
        rows[i].isAutoIncrement = true;
    }
    return Table<Row>(table)->InsertRows(table, Row::GetBinding(), rows, count);
}

// Stamps updateTime and writes every column into the row whose id equals the row's id.
template <class Row>
bool UpdateById(const std::string& table, Row& row)
{
    row.updateTime = static_cast<decltype(row.updateTime)>(NowMs());
    return Table<Row>(table)->UpdateRow(table, Row::GetBinding(), row, {}, Orm::Col("id") == row.id);
}

// The matching rows in ascending id (the order of insertion); empty when the read fails.
template <class Row>
std::vector<Row> SelectInIdOrder(const std::string& table, const Orm::Expr& where)
{
    auto rows = Table<Row>(table)->Select(table, Row::GetBinding(), where, "\"id\"");
    return rows ? std::move(*rows) : std::vector<Row>();
}

template <class Row>
int64_t CountWhere(const std::string& table, const Orm::Expr& where)
{
    const auto value = Table<Row>(table)->SelectValue(table, "count(*)", where);
    return value ? Orm::ToInt64(*value) : 0;
}

// Serpentine order of a grid of fields: rows ascending; even rows walk their columns upwards,
// odd rows downwards.
template <class Row>
void SortSerpentine(std::vector<Row>& rows)
{
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.rowIndex != b.rowIndex)
            return a.rowIndex < b.rowIndex;
        if (a.rowIndex % 2 == 0)
            return a.colIndex < b.colIndex;
        return a.colIndex > b.colIndex;
    });
}

}  // namespace Travine::ExposureDaoDetail
