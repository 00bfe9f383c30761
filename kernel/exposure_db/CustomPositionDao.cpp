/*
 * Stores named X/Y positions, one row per name. The table is created when GetInstance first
 * constructs the object; after that Save writes whole rows, replacing those whose name exists, and
 * SelectAll lists them in the order of their last write.
 */
#include "exposure_db/CustomPositionDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {

const Orm::Binding<CCustomPositionTable>& CCustomPositionTable::GetBinding()
{
    using T = CCustomPositionTable;
    // The name itself is the primary key, which is what makes Save's replace find the earlier row.
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .Column("createTime", &T::createTime, "NOT NULL")
                                               .Column("updateTime", &T::updateTime, "NOT NULL")
                                               .Column("m_strPositionName", &T::m_strPositionName, "PRIMARY KEY")
                                               .Column("m_dbX", &T::m_dbX, "DEFAULT 0.0")
                                               .Column("m_dbY", &T::m_dbY, "DEFAULT 0.0");
    return binding;
}

CCustomPositionDao* CCustomPositionDao::GetInstance()
{
    static CCustomPositionDao instance;
    return &instance;
}

CCustomPositionDao::CCustomPositionDao()
{
    ExposureDaoDetail::CreateTable<CCustomPositionTable>(kTableName);
}

bool CCustomPositionDao::Save(std::vector<CCustomPositionTable>& rows)
{
    // Stamps the caller's own rows. Since a replace rewrites the whole row, createTime also
    // restarts on every save.
    for (CCustomPositionTable& row : rows)
        ExposureDaoDetail::StampBoth(row);
    // The insert works on a copy, so the caller's rows change only by the stamps.
    std::vector<CCustomPositionTable> copy = rows;
    auto db = ExposureDaoDetail::Table<CCustomPositionTable>(kTableName);
    return db->InsertRows(kTableName, CCustomPositionTable::GetBinding(), copy.data(), copy.size(),
                          Orm::Conflict::Replace);
}

bool CCustomPositionDao::DeleteByName(const std::string& name)
{
    auto db = ExposureDaoDetail::Table<CCustomPositionTable>(kTableName);
    return db->Delete(kTableName, Orm::Col("m_strPositionName") == name);
}

std::optional<std::vector<CCustomPositionTable>> CCustomPositionDao::SelectAll()
{
    // A replaced row is written anew with a new row number, so rowid order is the order of the
    // last writes.
    auto db = ExposureDaoDetail::Table<CCustomPositionTable>(kTableName);
    // Saving A, then B, then A again lists B before A.
    return db->Select(kTableName, CCustomPositionTable::GetBinding(), {}, "rowid");
}

}  // namespace Travine
