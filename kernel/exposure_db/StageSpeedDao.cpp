/*
 * Keeps one row of speed settings for each stage axis, written and read through one shared object.
 * The axis code is the primary key, which is what lets an insert overwrite the earlier settings
 * and a lookup expect at most one row.
 */
#include "exposure_db/StageSpeedDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {

const Orm::Binding<CStageSpeedTable>& CStageSpeedTable::GetBinding()
{
    using T = CStageSpeedTable;
    // No auto-increment key is declared, so id is written as the caller set it. The axis member is
    // an integer type and its column INTEGER, which stores 'X' as 88.
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .Column("id", &T::id)
                                               .Column("m_ucAxis", &T::m_ucAxis, "PRIMARY KEY")
                                               .Column("m_uiRange1", &T::m_uiRange1)
                                               .Column("m_uiRange3", &T::m_uiRange3)
                                               .Column("m_uiSpeed1", &T::m_uiSpeed1)
                                               .Column("m_uiSpeed2", &T::m_uiSpeed2)
                                               .Column("m_uiSpeed3", &T::m_uiSpeed3)
                                               .Column("m_uiDS1", &T::m_uiDS1)
                                               .Column("m_uiDS2", &T::m_uiDS2)
                                               .Column("m_uiDS3", &T::m_uiDS3)
                                               .Column("m_uiDB1", &T::m_uiDB1)
                                               .Column("m_uiDB2", &T::m_uiDB2)
                                               .Column("m_uiDB3", &T::m_uiDB3)
                                               .Column("createTime", &T::createTime)
                                               .Column("updateTime", &T::updateTime);
    return binding;
}

CStageSpeedDao* CStageSpeedDao::GetInstance()
{
    static CStageSpeedDao instance;
    return &instance;
}

CStageSpeedDao::CStageSpeedDao()
{
    ExposureDaoDetail::CreateTable<CStageSpeedTable>(kTableName);
}

bool CStageSpeedDao::Insert(CStageSpeedTable& row)
{
    ExposureDaoDetail::StampBoth(row);
    CStageSpeedTable copy = row;
    auto db = ExposureDaoDetail::Table<CStageSpeedTable>(kTableName);
    // With a plain insert, a second row for axis 88 would break the primary key and fail; Replace
    // removes the old row and leaves only the new one.
    return db->InsertRows(kTableName, CStageSpeedTable::GetBinding(), &copy, 1, Orm::Conflict::Replace);
}

std::optional<CStageSpeedTable> CStageSpeedDao::SelectByAxis(uint8_t axis)
{
    auto db = ExposureDaoDetail::Table<CStageSpeedTable>(kTableName);
    auto rows = db->Select(kTableName, CStageSpeedTable::GetBinding(), Orm::Col("m_ucAxis") == axis, {}, 1);
    // An unset result means the read failed, an empty list that the axis has no row; the caller
    // gets the same empty answer for both.
    if (!rows || rows->empty())
        return std::nullopt;
    // front() is an lvalue, so without the move the row would be copied out of a list about to be
    // destroyed.
    return std::move(rows->front());
}

}  // namespace Travine
