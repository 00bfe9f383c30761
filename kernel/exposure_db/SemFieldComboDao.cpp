/*
 * Stores the SEM field combinations and keeps track of which one is in use. Plain inserts,
 * updates, reads and deletes run as single operations, while moving the mark takes several
 * statements and so runs in a transaction around MoveMark. That helper reports a missing target as
 * failure, and the rollback this causes is what protects the old mark.
 */
#include "exposure_db/SemFieldComboDao.h"

#include "exposure_db/ExposureDaoHelpers.h"

namespace Travine {

const Orm::Binding<CSemFieldComboTable>& CSemFieldComboTable::GetBinding()
{
    using T = CSemFieldComboTable;
    static const Orm::Binding<T> binding =
        Orm::Binding<T>()
            .AutoIncrementKey("id", &T::id)
            .Column("m_iMagnification", &T::m_iMagnification, "NOT NULL")
            .Column("m_iMainWriteFieldSize", &T::m_iMainWriteFieldSize, "NOT NULL")
            .Column("m_iSubWriteFieldSize", &T::m_iSubWriteFieldSize, "NOT NULL")
            .Column("m_iIsCurrent", &T::m_iIsCurrent, "DEFAULT 0")
            .Column("createTime", &T::createTime)
            .Column("updateTime", &T::updateTime)
            .Unique(CSemFieldComboDao::kUniqueName, {"m_iMagnification", "m_iMainWriteFieldSize", "m_iSubWriteFieldSize"});
    return binding;
}

CSemFieldComboDao::CSemFieldComboDao()
{
    ExposureDaoDetail::CreateTable<CSemFieldComboTable>(kTableName);
}

bool CSemFieldComboDao::Exists(uint32_t magnification, uint32_t mainSize, uint32_t subSize, int64_t excludeId)
{
    Orm::Expr where = Orm::Col("m_iMagnification") == magnification &&
                      Orm::Col("m_iMainWriteFieldSize") == mainSize && Orm::Col("m_iSubWriteFieldSize") == subSize;
    // Lets a row be checked against the others while it is edited: if row 5 alone holds the three
    // numbers, excludeId 5 gives false and excludeId -1, the id of a new row, gives true.
    if (excludeId > 0)
        where = where && Orm::Col("id") != excludeId;
    auto db = ExposureDaoDetail::Table<CSemFieldComboTable>(kTableName);
    const auto count = db->SelectValue(kTableName, "count(*)", where);
    return count && Orm::ToInt64(*count) > 0;
}

bool CSemFieldComboDao::Insert(CSemFieldComboTable& row)
{
    const int64_t now = NowMs();
    row.createTime = now;
    row.updateTime = now;
    // Set before the copy below is taken, because the copy is what gets inserted; the flag leaves
    // the id to the database.
    row.isAutoIncrement = true;
    CSemFieldComboTable copy = row;
    auto db = ExposureDaoDetail::Table<CSemFieldComboTable>(kTableName);
    return db->InsertRows(kTableName, CSemFieldComboTable::GetBinding(), &copy, 1);
}

bool CSemFieldComboDao::DeleteById(int64_t id)
{
    auto db = ExposureDaoDetail::Table<CSemFieldComboTable>(kTableName);
    return db->Delete(kTableName, Orm::Col("id") == id);
}

std::vector<CSemFieldComboTable> CSemFieldComboDao::SelectAll()
{
    return ExposureDaoDetail::SelectInIdOrder<CSemFieldComboTable>(kTableName, {});
}

bool CSemFieldComboDao::Update(const CSemFieldComboTable& row)
{
    // The caller's row is const, so the new time goes into a copy and the caller keeps its old
    // updateTime. createTime is left out of the column list and so stays as stored. The mark is
    // written for this row alone; marks of other rows are not cleared here.
    CSemFieldComboTable stamped = row;
    stamped.updateTime = NowMs();
    auto db = ExposureDaoDetail::Table<CSemFieldComboTable>(kTableName);
    return db->UpdateRow(
        kTableName, CSemFieldComboTable::GetBinding(), stamped,
        {"m_iMagnification", "m_iMainWriteFieldSize", "m_iSubWriteFieldSize", "m_iIsCurrent", "updateTime"},
        Orm::Col("id") == row.id);
}

namespace {

// Clears every mark and marks markId, all stamped with t; false when markId has no row, so that
// the caller's transaction rolls back and the mark stays where it was.
bool MoveMark(Orm::Database& db, int64_t markId, int64_t t)
{
    // Ids given by the database start at 1, so this condition takes in the whole table, and rows
    // that were not marked get the new updateTime too.
    if (!db.UpdateValues(CSemFieldComboDao::kTableName,
                         {{"m_iIsCurrent", Orm::MakeValue(0)}, {"updateTime", Orm::MakeValue(t)}},
                         Orm::Col("id") > 0))
        return false;
    int64_t changed = 0;
    if (!db.UpdateValues(CSemFieldComboDao::kTableName,
                         {{"m_iIsCurrent", Orm::MakeValue(1)}, {"updateTime", Orm::MakeValue(t)}},
                         Orm::Col("id") == markId, &changed))
        return false;
    // The count is of rows matched, so it is 1 for an existing id even if that row held the mark
    // before, and 0 for an unknown one.
    return changed == 1;
}

}  // namespace

bool CSemFieldComboDao::SetCurrent(int64_t id)
{
    const int64_t t = NowMs();
    auto db = ExposureDaoDetail::Table<CSemFieldComboTable>(kTableName);
    return db->RunTransaction([&] { return MoveMark(*db, id, t); });
}

bool CSemFieldComboDao::DeleteAndSetCurrent(int64_t deleteId, int64_t markId)
{
    const int64_t t = NowMs();
    auto db = ExposureDaoDetail::Table<CSemFieldComboTable>(kTableName);
    // The delete comes first, so equal ids fail: with deleteId 4 and markId 4, MoveMark finds no
    // row 4 and the rollback brings it back. A deleteId without a row does not stop the mark from
    // moving.
    return db->RunTransaction([&] {
        if (!db->Delete(kTableName, Orm::Col("id") == deleteId))
            return false;
        return MoveMark(*db, markId, t);
    });
}

}  // namespace Travine
