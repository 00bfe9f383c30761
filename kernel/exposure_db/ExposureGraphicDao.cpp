/*
 * Stores and reads the shape records of converted layers, through one object for the live table
 * and another for its staged copy. Both run the same methods and differ only in m_table, the table
 * name handed to the shared ExposureDaoDetail templates that do the database work. GetBinding ties
 * the row's members to columns for those templates. The live object makes its table while it is
 * constructed; on the staged object CreateTable has to come before the first insert, unless that
 * table is already there.
 */
#include "exposure_db/ExposureGraphicDao.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureTableSet.h"

namespace Travine {

const Orm::Binding<ExposureGraphicTable>& ExposureGraphicTable::GetBinding()
{
    using T = ExposureGraphicTable;
    // Built once, on the first call, and shared by both objects, so the live and the staged table
    // get the same columns. The index leads with subId and then id to suit the paged read, which
    // fixes subId and takes a range of id in id order.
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
    static ExposureGraphicDao instance(kTableName);
    return &instance;
}

ExposureGraphicDao* ExposureGraphicDao::GetStaged()
{
    // m_table keeps only the pointer, so this string has to live as long as the object. Declared
    // before instance, it is constructed first and, since statics are destroyed in reverse order,
    // destroyed last.
    static const std::string table = std::string(kTableName) + kStagedSuffix;
    static ExposureGraphicDao instance(table.c_str());
    return &instance;
}

// The test below compares addresses, not text: GetInstance passes kTableName itself, GetStaged the
// buffer of its own string, so only the live object makes its table here.
ExposureGraphicDao::ExposureGraphicDao(const char* table) : m_table(table)
{
    // Both statements are IF NOT EXISTS: an existing table keeps its rows and, when it was made
    // without the (subId, id) index, gets it now.
    if (m_table == kTableName)
        CreateTable();
}

bool ExposureGraphicDao::CreateTable()
{
    return ExposureDaoDetail::CreateTable<ExposureGraphicTable>(m_table);
}

bool ExposureGraphicDao::DropTable()
{
    return ExposureDaoDetail::DropTable(m_table);
}

bool ExposureGraphicDao::Insert(ExposureGraphicTable& row)
{
    return ExposureDaoDetail::InsertInOwnTransaction(m_table, row);
}

bool ExposureGraphicDao::InsertBatch(ExposureGraphicTable* rows, size_t count)
{
    return ExposureDaoDetail::InsertRowsInOneTransaction(m_table, rows, count);
}

bool ExposureGraphicDao::InsertColumns(const std::vector<std::string>& names, size_t count,
                                       const std::function<void(size_t, int64_t*)>& fill,
                                       const std::vector<std::pair<std::string, int64_t>>& same)
{
    return ExposureDaoDetail::Table<ExposureGraphicTable>(m_table)->InsertIntegerRows(m_table, names, count, fill, same);
}

std::vector<ExposureGraphicTable> ExposureGraphicDao::SelectBySubField(uint64_t subId)
{
    return ExposureDaoDetail::SelectInIdOrder<ExposureGraphicTable>(m_table, Orm::Col("subId") == subId);
}

std::vector<ExposureGraphicTable> ExposureGraphicDao::SelectBySubFieldPage(uint64_t subId, uint64_t afterId,
                                                                          int64_t limit)
{
    // Returns before a query is built, so a zero or negative limit never reaches the database.
    if (limit <= 0)
        return {};
    // Continues from the last id instead of counting an offset. With ids 3, 7 and 9 in the sub
    // field and a limit of 2, afterId 0 gives 3 and 7, afterId 7 gives 9, and afterId 9 gives an
    // empty page.
    auto rows = ExposureDaoDetail::Table<ExposureGraphicTable>(m_table)->Select(
        m_table, ExposureGraphicTable::GetBinding(), Orm::Col("subId") == subId && Orm::Col("id") > afterId,
        "\"id\"", limit);
    return rows ? std::move(*rows) : std::vector<ExposureGraphicTable>();
}

std::vector<ExposureGraphicTable> ExposureGraphicDao::SelectByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::SelectInIdOrder<ExposureGraphicTable>(m_table, Orm::Col("layerId") == layerId);
}

int64_t ExposureGraphicDao::CountByLayer(uint64_t layerId)
{
    return ExposureDaoDetail::CountWhere<ExposureGraphicTable>(m_table, Orm::Col("layerId") == layerId);
}

}  // namespace Travine
