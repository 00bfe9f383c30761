/*
 * Reads and writes the settings rows of t_config, one text value per address. The first
 * GetInstance call constructs the object, which creates the table before any statement can run.
 * Each operation then gets a table handle and issues a single statement: the inserting calls build
 * a whole row with MakeRow, while reading and updating pick the row with AddressIs.
 */
#include "exposure_db/ConfigDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {
namespace {

// All three parts must match, the same three columns that the unique key covers, so the condition
// selects one row at most.
Orm::Expr AddressIs(const std::string& domain, const std::string& module, const std::string& key)
{
    return Orm::Col("domain") == domain && Orm::Col("module") == module && Orm::Col("key") == key;
}

CConfigTable MakeRow(std::string domain, std::string module, std::string key, std::string value)
{
    CConfigTable row;
    row.domain = std::move(domain);
    row.module = std::move(module);
    row.key = std::move(key);
    row.value = std::move(value);
    // Both times are stamped although the address may already exist; SetValue keeps the stored
    // createTime by leaving it out of its update list.
    ExposureDaoDetail::StampBoth(row);
    row.isAutoIncrement = true;
    return row;
}

}  // namespace

const Orm::Binding<CConfigTable>& CConfigTable::GetBinding()
{
    using T = CConfigTable;
    // The unique key must cover the same columns that SetValue passes as its conflict columns;
    // change them together.
    static const Orm::Binding<T> binding = Orm::Binding<T>()
                                               .AutoIncrementKey("id", &T::id)
                                               .Column("domain", &T::domain)
                                               .Column("module", &T::module)
                                               .Column("key", &T::key)
                                               .Column("value", &T::value)
                                               .Column("createTime", &T::createTime)
                                               .Column("updateTime", &T::updateTime)
                                               .Unique(CConfigDao::kUniqueKeyName, {"domain", "module", "key"})
                                               .AddIndex(CConfigDao::kIndexName, {"domain", "module"});
    return binding;
}

CConfigDao* CConfigDao::GetInstance()
{
    static CConfigDao instance;
    return &instance;
}

CConfigDao::CConfigDao()
{
    ExposureDaoDetail::CreateTable<CConfigTable>(kTableName);
}

std::string CConfigDao::GetValue(std::string domain, std::string module, std::string key)
{
    auto db = ExposureDaoDetail::Table<CConfigTable>(kTableName);
    const auto value = db->SelectValue(kTableName, "\"value\"", AddressIs(domain, module, key));
    // A missing row, a failed read and a stored empty text all come back as the same empty string.
    return value ? Orm::ToText(*value) : std::string();
}

bool CConfigDao::SetValue(std::string domain, std::string module, std::string key, std::string value)
{
    // One upsert instead of a select followed by an insert: two writers of a new address can
    // no longer both miss the row and have the second insert fail on "unique_key".
    const CConfigTable row = MakeRow(std::move(domain), std::move(module), std::move(key), std::move(value));
    auto db = ExposureDaoDetail::Table<CConfigTable>(kTableName);
    // The first list decides when a row counts as existing, the second what is then overwritten.
    // Writing "5" over a row with id 7 and value "3" leaves id 7 and its createTime and changes
    // only value and updateTime.
    return db->InsertOrUpdate(kTableName, CConfigTable::GetBinding(), row, {"domain", "module", "key"},
                              {"value", "updateTime"});
}

bool CConfigDao::InsertValue(std::string domain, std::string module, std::string key, std::string value)
{
    CConfigTable row = MakeRow(std::move(domain), std::move(module), std::move(key), std::move(value));
    auto db = ExposureDaoDetail::Table<CConfigTable>(kTableName);
    return db->InsertRows(kTableName, CConfigTable::GetBinding(), &row, 1);
}

bool CConfigDao::UpdateValue(std::string domain, std::string module, std::string key, std::string value)
{
    auto db = ExposureDaoDetail::Table<CConfigTable>(kTableName);
    // No row is built here, so updateTime has to be set by hand. Only value is moved from, so the
    // address strings are intact whichever argument is evaluated first.
    return db->UpdateValues(
        kTableName, {{"value", Orm::Value(std::move(value))}, {"updateTime", Orm::MakeValue(NowMs())}},
        AddressIs(domain, module, key));
}

}  // namespace Travine
