/*
 * Stores the sub fields into which main fields are divided and returns those of one main field in
 * serpentine order. A live and a staged object run the same code on different table names, with
 * ExposureDaoDetail doing the database work. Sub-field rows carry the id of their main-field row,
 * so main fields have to be inserted first and their new ids copied into mainId.
 */
#include "exposure_db/ExposureSubFieldDao.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureTableSet.h"

namespace Travine {

const Orm::Binding<ExposureSubFieldTable>& ExposureSubFieldTable::GetBinding()
{
    using T = ExposureSubFieldTable;
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .AutoIncrementKey("id", &T::id)
                                               .Column("layerId", &T::layerId)
                                               .Column("mainId", &T::mainId)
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

ExposureSubFieldDao* ExposureSubFieldDao::GetInstance()
{
    static ExposureSubFieldDao instance(kTableName);
    return &instance;
}

ExposureSubFieldDao* ExposureSubFieldDao::GetStaged()
{
    // Owns the characters m_table points to; it is constructed before instance and, as a static,
    // outlives it.
    static const std::string table = std::string(kTableName) + kStagedSuffix;
    static ExposureSubFieldDao instance(table.c_str());
    return &instance;
}

ExposureSubFieldDao::ExposureSubFieldDao(const char* table) : m_table(table)
{
    if (m_table == kTableName)
        ExposureDaoDetail::CreateTable<ExposureSubFieldTable>(kTableName);
}

bool ExposureSubFieldDao::CreateTable()
{
    return ExposureDaoDetail::CreateTable<ExposureSubFieldTable>(m_table);
}

bool ExposureSubFieldDao::DropTable()
{
    return ExposureDaoDetail::DropTable(m_table);
}

bool ExposureSubFieldDao::Insert(ExposureSubFieldTable& row)
{
    return ExposureDaoDetail::InsertInOwnTransaction(m_table, row);
}

bool ExposureSubFieldDao::InsertBatch(std::vector<ExposureSubFieldTable>& rows)
{
    // For an empty vector the count is 0 and data() may be null, so the count alone tells how many
    // rows may be touched.
    return ExposureDaoDetail::InsertRowsInOneTransaction(m_table, rows.data(), rows.size());
}

bool ExposureSubFieldDao::Update(ExposureSubFieldTable& row)
{
    return ExposureDaoDetail::UpdateById(m_table, row);
}

int64_t ExposureSubFieldDao::CountByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::CountWhere<ExposureSubFieldTable>(m_table, Orm::Col("layerId") == layerId);
}

std::vector<ExposureSubFieldTable> ExposureSubFieldDao::SelectByMainField(uint64_t layerId, uint64_t mainId)
{
    // The two conditions use different kinds of number: layerId is the layout layer number, mainId
    // the database id of a main-field row. A row has to match both, so a mainId paired with the
    // wrong layer gives an empty result.
    auto rows = ExposureDaoDetail::SelectInIdOrder<ExposureSubFieldTable>(
        m_table, Orm::Col("layerId") == layerId && Orm::Col("mainId") == mainId);
    // The select returns id order, which is the order of insertion, so the sort is what makes the
    // result independent of how the sub fields were inserted.
    ExposureDaoDetail::SortSerpentine(rows);
    return rows;
}

}  // namespace Travine
