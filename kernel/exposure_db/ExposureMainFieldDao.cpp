/*
 * Stores the main fields of converted layers and hands them back either in insertion order or in
 * the serpentine order of the grid. The live and the staged object share all methods and differ in
 * the table name they pass to the ExposureDaoDetail templates. Only the live one makes its table
 * on construction, so a staged run starts with CreateTable.
 */
#include "exposure_db/ExposureMainFieldDao.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureTableSet.h"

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
    static ExposureMainFieldDao instance(kTableName);
    return &instance;
}

ExposureMainFieldDao* ExposureMainFieldDao::GetStaged()
{
    // Static because the object stores the bare pointer from c_str(); a local string would leave
    // m_table dangling once this function returns.
    static const std::string table = std::string(kTableName) + kStagedSuffix;
    static ExposureMainFieldDao instance(table.c_str());
    return &instance;
}

ExposureMainFieldDao::ExposureMainFieldDao(const char* table) : m_table(table)
{
    // An address comparison: it holds for the pointer GetInstance passes and fails for the staged
    // name, which lives in a separate buffer.
    if (m_table == kTableName)
        ExposureDaoDetail::CreateTable<ExposureMainFieldTable>(kTableName);
}

bool ExposureMainFieldDao::CreateTable()
{
    return ExposureDaoDetail::CreateTable<ExposureMainFieldTable>(m_table);
}

bool ExposureMainFieldDao::DropTable()
{
    return ExposureDaoDetail::DropTable(m_table);
}

bool ExposureMainFieldDao::Insert(ExposureMainFieldTable& row)
{
    return ExposureDaoDetail::InsertInOwnTransaction(m_table, row);
}

bool ExposureMainFieldDao::Update(ExposureMainFieldTable& row)
{
    return ExposureDaoDetail::UpdateById(m_table, row);
}

int64_t ExposureMainFieldDao::CountByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::CountWhere<ExposureMainFieldTable>(m_table, Orm::Col("layerId") == layerId);
}

std::vector<ExposureMainFieldTable> ExposureMainFieldDao::SelectByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::SelectInIdOrder<ExposureMainFieldTable>(m_table, Orm::Col("layerId") == layerId);
}

std::vector<ExposureMainFieldTable> ExposureMainFieldDao::GetMainFields(uint64_t layerId)
{
    auto rows = SelectByLayer(layerId);
    // The rows arrive in id order and are rearranged in memory. A grid of two rows and three
    // columns comes out as (0,0), (0,1), (0,2), (1,2), (1,1), (1,0), written as (row, column), so
    // each field in a full grid is next to the one before it and the stage makes no long return
    // move between rows.
    ExposureDaoDetail::SortSerpentine(rows);
    return rows;
}

}  // namespace Travine
