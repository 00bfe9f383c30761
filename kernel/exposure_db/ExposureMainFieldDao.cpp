#include "exposure_db/ExposureMainFieldDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {

const Orm::Binding<ExposureMainFieldTable>& ExposureMainFieldTable::GetBinding()
{
    using T = ExposureMainFieldTable;
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .AutoIncrementKey("id", &T::id)
                                               .Column("layerId", &T::layerId)
                                               .Column("rowIndex", &T::rowIndex)
                                               .Column("colIndex", &T::colIndex)
                                               .Column("startX", &T::startX)
                                               .Column("startY", &T::startY)
                                               .Column("sizeX", &T::sizeX)
                                               .Column("sizeY", &T::sizeY)
                                               .Column("graphicNum", &T::graphicNum)
                                               .Column("createTime", &T::createTime)
                                               .Column("updateTime", &T::updateTime);
    return binding;
}

ExposureMainFieldDao* ExposureMainFieldDao::GetInstance()
{
    static ExposureMainFieldDao instance;
    return &instance;
}

ExposureMainFieldDao::ExposureMainFieldDao()
{
    ExposureDaoDetail::CreateTable<ExposureMainFieldTable>(kTableName);
}

bool ExposureMainFieldDao::CreateTable()
{
    return ExposureDaoDetail::CreateTable<ExposureMainFieldTable>(kTableName);
}

bool ExposureMainFieldDao::DropTable()
{
    return ExposureDaoDetail::DropTable(kTableName);
}

bool ExposureMainFieldDao::Insert(ExposureMainFieldTable& row)
{
    return ExposureDaoDetail::InsertInOwnTransaction(kTableName, row);
}

bool ExposureMainFieldDao::Update(ExposureMainFieldTable& row)
{
    return ExposureDaoDetail::UpdateById(kTableName, row);
}

int64_t ExposureMainFieldDao::CountByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::CountWhere<ExposureMainFieldTable>(kTableName, Orm::Col("layerId") == layerId);
}

std::vector<ExposureMainFieldTable> ExposureMainFieldDao::SelectByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::SelectInIdOrder<ExposureMainFieldTable>(kTableName, Orm::Col("layerId") == layerId);
}

std::vector<ExposureMainFieldTable> ExposureMainFieldDao::GetMainFields(uint64_t layerId)
{
    auto rows = SelectByLayer(layerId);
    ExposureDaoDetail::SortSerpentine(rows);
    return rows;
}

}  // namespace Travine
