#pragma once
// Table-access object of t_exposure_mainfield (see ExposureLayerDao for the common contract).

#include "exposure_db/ExposureMainFieldTable.h"

#include <cstdint>
#include <vector>

namespace Travine {

class ExposureMainFieldDao {
public:
    static constexpr const char* kTableName = "t_exposure_mainfield";

    static ExposureMainFieldDao* GetInstance();
    // The same operations on the staged copy of the table (kTableName + kStagedSuffix) that a
    // conversion fills before it puts the staged tables in place (ExposureTableSet.h). Its
    // table is not made on the first call.
    static ExposureMainFieldDao* GetStaged();

    bool CreateTable();
    bool DropTable();
    bool Insert(ExposureMainFieldTable& row);
    bool Update(ExposureMainFieldTable& row);
    // Number of main fields of the layer; 0 on failure.
    int64_t CountByLayer(uint64_t layerId);
    // The layer's main fields in order of insertion.
    std::vector<ExposureMainFieldTable> SelectByLayer(uint64_t layerId);
    // The layer's main fields in serpentine order: row 0 by ascending column, row 1 by
    // descending column, row 2 ascending again, and so on. Fields with equal row and column
    // come in no defined order.
    std::vector<ExposureMainFieldTable> GetMainFields(uint64_t layerId);

    ExposureMainFieldDao(const ExposureMainFieldDao&) = delete;
    ExposureMainFieldDao& operator=(const ExposureMainFieldDao&) = delete;

private:
    explicit ExposureMainFieldDao(const char* table);
    const char* m_table;
};

}  // namespace Travine
