/*
 * Keeps one row per inserted layer conversion result, with its geometry and statistics, in a live
 * table or in a staged copy of it. Each of the two process-wide objects holds just a table name
 * and passes it, with the row or condition, to the shared ExposureDaoDetail templates. The live
 * object makes its table during construction, while the staged one relies on a call of CreateTable
 * before rows go in.
 */
#include "exposure_db/ExposureLayerDao.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureTableSet.h"

namespace Travine {

const Orm::Binding<ExposureLayerTable>& ExposureLayerTable::GetBinding()
{
    using T = ExposureLayerTable;
    // failedJobs is the one column with a constraint text of its own: a statement that leaves the
    // column out stores 0, and NULL is refused, so a reader can take 0 as its neutral value.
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
                                               .Column("failedJobs", &T::failedJobs, "NOT NULL DEFAULT 0")
                                               .Column("createTime", &T::createTime)
                                               .Column("updateTime", &T::updateTime);
    return binding;
}

ExposureLayerDao* ExposureLayerDao::GetInstance()
{
    static ExposureLayerDao instance(kTableName);
    return &instance;
}

ExposureLayerDao* ExposureLayerDao::GetStaged()
{
    static const std::string table = std::string(kTableName) + kStagedSuffix;
    static ExposureLayerDao instance(table.c_str());
    return &instance;
}

ExposureLayerDao::ExposureLayerDao(const char* table) : m_table(table)
{
    if (m_table == kTableName)
        ExposureDaoDetail::CreateTable<ExposureLayerTable>(kTableName);
}

bool ExposureLayerDao::CreateTable()
{
    return ExposureDaoDetail::CreateTable<ExposureLayerTable>(m_table);
}

// The constructor runs once per process, so a later GetInstance does not bring a dropped table
// back; CreateTable has to be called before the table is used again.
bool ExposureLayerDao::DropTable()
{
    return ExposureDaoDetail::DropTable(m_table);
}

bool ExposureLayerDao::Insert(ExposureLayerTable& row)
{
    return ExposureDaoDetail::InsertInOwnTransaction(m_table, row);
}

// The row is found by its id member, which Insert does not set: copy the new id from the cell into
// id first, or the update matches nothing and still reports success. Load the full row before
// changing it, since members left at their defaults are written too.
bool ExposureLayerDao::Update(ExposureLayerTable& row)
{
    return ExposureDaoDetail::UpdateById(m_table, row);
}

std::vector<ExposureLayerTable> ExposureLayerDao::SelectAll()
{
    return ExposureDaoDetail::SelectInIdOrder<ExposureLayerTable>(m_table, {});
}

}  // namespace Travine
