#pragma once
// One row of t_exposure_layer: a converted layer with its field geometry and statistics.
// Lengths are whole numbers in the unit named by dataUnit ("PM" from the conversion); times are
// milliseconds since 1970 (UTC), stamped by ExposureLayerDao.

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>
#include <string>

namespace Travine {

struct ExposureLayerTable : Orm::RowBase {
    uint64_t id = 0;          // assigned by the database
    uint64_t layerId = 0;     // layout layer number, 0 to 63
    std::string layerName;
    std::string dataUnit;
    uint64_t chipSizeX = 0;   // extent of the grid of main fields
    uint64_t chipSizeY = 0;
    uint64_t mainSizeX = 0;
    uint64_t mainSizeY = 0;
    uint64_t mainBitNum = 0;  // main-field deflection resolution in bits
    uint64_t subSizeX = 0;
    uint64_t subSizeY = 0;
    uint64_t subBitNum = 0;   // sub-field deflection resolution in bits
    uint64_t mainNum = 0;
    uint64_t subNum = 0;
    uint64_t graphicNum = 0;
    uint64_t graphicArea = 0;
    // Jobs of the latest conversion of this layer that failed: that conversion did not replace
    // these rows, which come from an earlier one, so the layer is not exposed. 0 when the rows
    // are those of the latest conversion.
    uint64_t failedJobs = 0;
    uint64_t createTime = 0;
    uint64_t updateTime = 0;

    static const Orm::Binding<ExposureLayerTable>& GetBinding();
};

}  // namespace Travine
