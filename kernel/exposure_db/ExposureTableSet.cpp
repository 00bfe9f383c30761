/*
 * Creates, swaps in and discards the second set of exposure tables that a conversion fills. The
 * calls go in order: begin makes the set empty, the staged table-access objects take the rows,
 * then the swap or the discard ends it. The remaining functions clear a set left in the database
 * file, write failure counts into layer rows in use and read the disk-full counter.
 */
#include "exposure_db/ExposureTableSet.h"

#include "exposure_db/ExposureDaoHelpers.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"

#include <filesystem>

namespace Travine {

namespace {

// The swap and the leftover cleanup walk this list. A table added here also needs its own branch
// in Complete, which takes a name it does not know for the sub-field table.
const char* const kTables[] = {ExposureLayerDao::kTableName, ExposureMainFieldDao::kTableName,
                               ExposureSubFieldDao::kTableName, ExposureGraphicDao::kTableName};

std::string Staged(const char* table)
{
    return std::string(table) + kStagedSuffix;
}

// The renamed table as its binding makes it: the table is there, its indexes are added.
bool Complete(Orm::Database& db, const char* table)
{
    const std::string name = table;
    if (name == ExposureGraphicDao::kTableName)
        return db.CreateTable(name, ExposureGraphicTable::GetBinding());
    if (name == ExposureLayerDao::kTableName)
        return db.CreateTable(name, ExposureLayerTable::GetBinding());
    if (name == ExposureMainFieldDao::kTableName)
        return db.CreateTable(name, ExposureMainFieldTable::GetBinding());
    return db.CreateTable(name, ExposureSubFieldTable::GetBinding());
}

}  // namespace

bool BeginStagedExposureTables()
{
    // Needed first because the create-table SQL says IF NOT EXISTS: a leftover table would be kept
    // with its old rows.
    DiscardStagedExposureTables();
    return ExposureLayerDao::GetStaged()->CreateTable() && ExposureMainFieldDao::GetStaged()->CreateTable() &&
           ExposureSubFieldDao::GetStaged()->CreateTable() && ExposureGraphicDao::GetStaged()->CreateTable();
}

bool PutStagedExposureTablesInPlace()
{
    auto db = ExposureDaoDetail::Handle();
    return db->RunTransaction([&] {
        // The drops come first because a rename needs its target name free; returning false rolls
        // them back.
        for (const char* table : kTables)
            if (!db->DropTable(table))
                return false;
        for (const char* table : kTables)
            if (!db->RenameTable(Staged(table), table) || !Complete(*db, table))
                return false;
        return true;
    });
}

void DiscardStagedExposureTables()
{
    ExposureGraphicDao::GetStaged()->DropTable();
    ExposureSubFieldDao::GetStaged()->DropTable();
    ExposureMainFieldDao::GetStaged()->DropTable();
    ExposureLayerDao::GetStaged()->DropTable();
}

int DiscardLeftoverStagedExposureTables()
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(CDBManager::GetDatabasePath(), ec))
        return 0;
    auto db = ExposureDaoDetail::Handle();
    int dropped = 0;
    // DropTable also succeeds for a table that is not there, so TableExists is asked first: with
    // two leftovers the result is 2, not 4.
    for (const char* table : kTables)
        if (db->TableExists(Staged(table)) && db->DropTable(Staged(table)))
            ++dropped;
    return dropped;
}

bool MarkExposureLayersConverted(const std::vector<std::string>& layerNames, uint64_t failedJobs)
{
    auto db = ExposureDaoDetail::Table<ExposureLayerTable>(ExposureLayerDao::kTableName);
    // A name without a row changes nothing and still counts as success; a failed statement undoes
    // the updates before it.
    return db->RunTransaction([&] {
        for (const std::string& name : layerNames)
            if (!db->UpdateValues(ExposureLayerDao::kTableName, {{"failedJobs", Orm::Value(static_cast<int64_t>(failedJobs))}},
                                  Orm::Col("layerName") == name))
                return false;
        return true;
    });
}

uint64_t ExposureDatabaseFullErrors()
{
    return ExposureDaoDetail::Handle()->FullErrors();
}

}  // namespace Travine
