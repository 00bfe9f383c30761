#pragma once
// Table-access object of t_exposure_layer. One object per process; it holds no data and every
// call works on CDBManager's database object. Failures return false or an empty vector and are
// written to the kernel log by CDBManager's trace; nothing throws.

#include "exposure_db/ExposureLayerTable.h"

#include <vector>

namespace Travine {

class ExposureLayerDao {
public:
    static constexpr const char* kTableName = "t_exposure_layer";

    // Created on the first call, which creates the table when the database has none.
    static ExposureLayerDao* GetInstance();
    // The same operations on the staged copy of the table (kTableName + kStagedSuffix) that a
    // conversion fills before it puts the staged tables in place (ExposureTableSet.h). Its
    // table is not made on the first call.
    static ExposureLayerDao* GetStaged();

    bool CreateTable();
    bool DropTable();
    // Stamps createTime and updateTime and inserts the row in a transaction of its own; the
    // new id is then in the row's lastInsertedRowID cell (the id member is left as it was).
    bool Insert(ExposureLayerTable& row);
    // Stamps updateTime and writes every column into the row with the same id. An id that is
    // not in the table changes nothing and is still success.
    bool Update(ExposureLayerTable& row);
    // Every layer row in order of insertion.
    std::vector<ExposureLayerTable> SelectAll();

    ExposureLayerDao(const ExposureLayerDao&) = delete;
    ExposureLayerDao& operator=(const ExposureLayerDao&) = delete;

private:
    explicit ExposureLayerDao(const char* table);
    const char* m_table;
};

}  // namespace Travine
