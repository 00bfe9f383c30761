/*
 * Appends stage position records to their table through one shared object, whose construction
 * creates the table. Each insert stamps the caller's row and writes it as a new record; nothing
 * here reads, changes or removes earlier ones.
 */
#include "exposure_db/StagePointDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {

const Orm::Binding<CStagePointTable>& CStagePointTable::GetBinding()
{
    using T = CStagePointTable;
    // Built once, on the first call, and shared afterwards. The dif columns are stored as the
    // caller filled them; nothing here derives them from the cur and tar values.
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .AutoIncrementKey("id", &T::id)
                                               .Column("time", &T::time)
                                               .Column("curGX", &T::curGX)
                                               .Column("curGY", &T::curGY)
                                               .Column("tarGX", &T::tarGX)
                                               .Column("tarGY", &T::tarGY)
                                               .Column("difGX", &T::difGX)
                                               .Column("difGY", &T::difGY)
                                               .Column("curLX", &T::curLX)
                                               .Column("curLY", &T::curLY)
                                               .Column("tarLX", &T::tarLX)
                                               .Column("tarLY", &T::tarLY)
                                               .Column("difLX", &T::difLX)
                                               .Column("difLY", &T::difLY)
                                               .Column("createTime", &T::createTime)
                                               .Column("updateTime", &T::updateTime);
    return binding;
}

CStagePointDao* CStagePointDao::GetInstance()
{
    // Initialisation of a local static is thread-safe, so the constructor runs once even when two
    // threads make the first call together.
    static CStagePointDao instance;
    return &instance;
}

CStagePointDao::CStagePointDao()
{
    ExposureDaoDetail::CreateTable<CStagePointTable>(kTableName);
}

bool CStagePointDao::Insert(CStagePointTable& row)
{
    // Stamp and flag must come before the copy, since the copy is what is inserted.
    ExposureDaoDetail::StampBoth(row);
    row.isAutoIncrement = true;
    CStagePointTable copy = row;
    auto db = ExposureDaoDetail::Table<CStagePointTable>(kTableName);
    return db->InsertRows(kTableName, CStagePointTable::GetBinding(), &copy, 1);
}

}  // namespace Travine
