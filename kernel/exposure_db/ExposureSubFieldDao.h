#pragma once
// Table-access object of t_exposure_subfield (see ExposureLayerDao for the common contract).

#include "exposure_db/ExposureSubFieldTable.h"

#include <cstdint>
#include <vector>

namespace Travine {

class ExposureSubFieldDao {
public:
    static constexpr const char* kTableName = "t_exposure_subfield";

    static ExposureSubFieldDao* GetInstance();
    // The same operations on the staged copy of the table (kTableName + kStagedSuffix) that a
    // conversion fills before it puts the staged tables in place (ExposureTableSet.h). Its
    // table is not made on the first call.
    static ExposureSubFieldDao* GetStaged();

    bool CreateTable();
    bool DropTable();
    bool Insert(ExposureSubFieldTable& row);
    // Stamps and inserts the rows in one transaction: all of them or, on failure, none. Each
    // row's cell holds its new id afterwards; ids follow the order of the rows.
    bool InsertBatch(std::vector<ExposureSubFieldTable>& rows);
    bool Update(ExposureSubFieldTable& row);
    // Number of sub fields of the layer; 0 on failure.
    int64_t CountByLayer(uint64_t layerId);
    // The sub fields of one main field of the layer, in serpentine order (as
    // ExposureMainFieldDao::GetMainFields).
    std::vector<ExposureSubFieldTable> SelectByMainField(uint64_t layerId, uint64_t mainId);

    ExposureSubFieldDao(const ExposureSubFieldDao&) = delete;
    ExposureSubFieldDao& operator=(const ExposureSubFieldDao&) = delete;

private:
    explicit ExposureSubFieldDao(const char* table);
    const char* m_table;
};

}  // namespace Travine
