#include "exposure_db/ExposureLayerDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {

const Orm::Binding<ExposureLayerTable>& ExposureLayerTable::GetBinding()
{
    using T = ExposureLayerTable;
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .AutoIncrementKey("id", &T::id)
                                               .Column("layerId", &T::layerId)
                                               .Column("layerName", &T::layerName)
                                               .Column("dataUnit", &T::dataUnit)
                                               .Column("chipSizeX", &T::chipSizeX)
                                               .Column("chipSizeY", &T::chipSizeY)
                                               .Column("mainSizeX", &T::mainSizeX)
                                               .Column("mainSizeY", &T::mainSizeY)
                                               .Column("mainBitNum", &T::mainBitNum)
                                               .Column("subSizeX", &T::subSizeX)
                                               .Column("subSizeY", &T::subSizeY)
                                               .Column("subBitNum", &T::subBitNum)
                                               .Column("mainNum", &T::mainNum)
                                               .Column("subNum", &T::subNum)
                                               .Column("graphicNum", &T::graphicNum)
                                               .Column("graphicArea", &T::graphicArea)
                                               .Column("createTime", &T::createTime)
                                               .Column("updateTime", &T::updateTime);
    return binding;
}

ExposureLayerDao* ExposureLayerDao::GetInstance()
{
    static ExposureLayerDao instance;
    return &instance;
}

ExposureLayerDao::ExposureLayerDao()
{
    ExposureDaoDetail::CreateTable<ExposureLayerTable>(kTableName);
}

bool ExposureLayerDao::CreateTable()
{
    return ExposureDaoDetail::CreateTable<ExposureLayerTable>(kTableName);
}

bool ExposureLayerDao::DropTable()
{
    return ExposureDaoDetail::DropTable(kTableName);
}

bool ExposureLayerDao::Insert(ExposureLayerTable& row)
{
    return ExposureDaoDetail::InsertInOwnTransaction(kTableName, row);
}

bool ExposureLayerDao::Update(ExposureLayerTable& row)
{
    return ExposureDaoDetail::UpdateById(kTableName, row);
}

std::vector<ExposureLayerTable> ExposureLayerDao::SelectAll()
{
    return ExposureDaoDetail::SelectInIdOrder<ExposureLayerTable>(kTableName, {});
}

}  // namespace Travine
