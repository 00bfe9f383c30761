#pragma once
// One row of t_exposure_point: the stage positions logged before ("start") and after ("end")
// the stage moves to a main field during an exposure.

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>
#include <string>

namespace Travine {

struct CExposurePointTable : Orm::RowBase {
    int64_t id = 0;              // assigned by the database
    std::string fileName;        // "Layer" followed by the main field's layerId
    std::string exposureStatus;  // "start" or "end"
    uint64_t rowIndex = 0;       // the main field's rowIndex
    uint64_t colIndex = 0;
    double fieldX = 0.0;         // the main field's startX times 1e-9
    double fieldY = 0.0;
    double currentU = 0.0;
    double currentV = 0.0;
    double destU = 0.0;
    double destV = 0.0;
    double differenceU = 0.0;    // (destU - currentU) * 1000000
    double differenceV = 0.0;
    int64_t createTime = 0;
    int64_t updateTime = 0;

    static const Orm::Binding<CExposurePointTable>& GetBinding();
};

}  // namespace Travine
