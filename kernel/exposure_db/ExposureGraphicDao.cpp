#include "exposure_db/ExposureGraphicDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {

const Orm::Binding<ExposureGraphicTable>& ExposureGraphicTable::GetBinding()
{
    using T = ExposureGraphicTable;
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .AutoIncrementKey("id", &T::id)
                                               .Column("layerId", &T::layerId)
                                               .Column("mainId", &T::mainId)
                                               .Column("mainRow", &T::mainRow)
                                               .Column("mainCol", &T::mainCol)
                                               .Column("subId", &T::subId)
                                               .Column("subRow", &T::subRow)
                                               .Column("subCol", &T::subCol)
                                               .Column("type", &T::type)
                                               .Column("dose", &T::dose)
                                               .Column("X", &T::X)
                                               .Column("Y", &T::Y)
                                               .Column("insideRadius", &T::insideRadius)
                                               .Column("outsideRadius", &T::outsideRadius)
                                               .Column("X1", &T::X1)
                                               .Column("Y1", &T::Y1)
                                               .Column("X2", &T::X2)
                                               .Column("Y2", &T::Y2)
                                               .Column("createTime", &T::createTime)
                                               .Column("updateTime", &T::updateTime)
                                               .AddIndex(ExposureGraphicDao::kSubFieldIndexName, {"subId", "id"});
    return binding;
}

ExposureGraphicDao* ExposureGraphicDao::GetInstance()
{
    static ExposureGraphicDao instance;
    return &instance;
}

ExposureGraphicDao::ExposureGraphicDao()
{
    // Both statements are IF NOT EXISTS: an existing table keeps its rows and, when it was made
    // without the (subId, id) index, gets it now.
    CreateTable();
}

bool ExposureGraphicDao::CreateTable()
{
    return ExposureDaoDetail::CreateTable<ExposureGraphicTable>(kTableName);
}

bool ExposureGraphicDao::DropTable()
{
    return ExposureDaoDetail::DropTable(kTableName);
}

bool ExposureGraphicDao::Insert(ExposureGraphicTable& row)
{
    return ExposureDaoDetail::InsertInOwnTransaction(kTableName, row);
}

bool ExposureGraphicDao::InsertBatch(ExposureGraphicTable* rows, size_t count)
{
    if (count == 0)
        return true;
    if (!rows)
        return false;
    for (size_t i = 0; i < count; ++i) {
        ExposureDaoDetail::StampBoth(rows[i]);
        rows[i].isAutoIncrement = true;
    }
    // Two or more rows run in one transaction of InsertRows, which writes the cells only after
    // the commit; one row is a single statement.
    auto db = ExposureDaoDetail::Table<ExposureGraphicTable>(kTableName);
    return db->InsertRows(kTableName, ExposureGraphicTable::GetBinding(), rows, count);
}

std::vector<ExposureGraphicTable> ExposureGraphicDao::SelectBySubField(uint64_t subId)
{
    return ExposureDaoDetail::SelectInIdOrder<ExposureGraphicTable>(kTableName, Orm::Col("subId") == subId);
}

std::vector<ExposureGraphicTable> ExposureGraphicDao::SelectBySubFieldPage(uint64_t subId, uint64_t afterId,
                                                                          int64_t limit)
{
    if (limit <= 0)
        return {};
    auto rows = ExposureDaoDetail::Table<ExposureGraphicTable>(kTableName)->Select(
        kTableName, ExposureGraphicTable::GetBinding(), Orm::Col("subId") == subId && Orm::Col("id") > afterId,
        "\"id\"", limit);
    return rows ? std::move(*rows) : std::vector<ExposureGraphicTable>();
}

std::vector<ExposureGraphicTable> ExposureGraphicDao::SelectByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::SelectInIdOrder<ExposureGraphicTable>(kTableName, Orm::Col("layerId") == layerId);
}

int64_t ExposureGraphicDao::CountByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::CountWhere<ExposureGraphicTable>(kTableName, Orm::Col("layerId") == layerId);
}

}  // namespace Travine
