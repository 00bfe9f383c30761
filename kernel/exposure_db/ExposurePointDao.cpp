/*
 * Appends stage positions to the exposure log table. The single object makes the table while it is
 * constructed on the first GetInstance call, so the table is requested before an Insert can run.
 * Unlike the layer and field tables, this one has no staged copy, and rows are only added here,
 * not read or changed.
 */
#include "exposure_db/ExposurePointDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {

const Orm::Binding<CExposurePointTable>& CExposurePointTable::GetBinding()
{
    using T = CExposurePointTable;
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .AutoIncrementKey("id", &T::id)
                                               .Column("fileName", &T::fileName)
                                               .Column("exposureStatus", &T::exposureStatus)
                                               .Column("rowIndex", &T::rowIndex)
                                               .Column("colIndex", &T::colIndex)
                                               .Column("fieldX", &T::fieldX)
                                               .Column("fieldY", &T::fieldY)
                                               .Column("currentU", &T::currentU)
                                               .Column("currentV", &T::currentV)
                                               .Column("destU", &T::destU)
                                               .Column("destV", &T::destV)
                                               .Column("differenceU", &T::differenceU)
                                               .Column("differenceV", &T::differenceV)
                                               .Column("createTime", &T::createTime)
                                               .Column("updateTime", &T::updateTime);
    return binding;
}

CExposurePointDao* CExposurePointDao::GetInstance()
{
    static CExposurePointDao instance;
    return &instance;
}

CExposurePointDao::CExposurePointDao()
{
    ExposureDaoDetail::CreateTable<CExposurePointTable>(kTableName);
}

bool CExposurePointDao::Insert(CExposurePointTable& row)
{
    ExposureDaoDetail::StampBoth(row);
    // Has to be set before the insert: it leaves the choice of id to the database, so whatever
    // row.id holds is not used as the key.
    row.isAutoIncrement = true;
    auto db = ExposureDaoDetail::Table<CExposurePointTable>(kTableName);
    // The row is passed as an array of one. No transaction is opened here, as a single statement
    // takes effect as a whole or not at all.
    return db->InsertRows(kTableName, CExposurePointTable::GetBinding(), &row, 1);
}

}  // namespace Travine
