#pragma once
// One row of t_exposure_mainfield: a main field (an area the stage moves to) of a converted
// layer. Lengths in the layer row's dataUnit; times in milliseconds since 1970 (UTC).

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>

namespace Travine {

struct ExposureMainFieldTable : Orm::RowBase {
    uint64_t id = 0;        // assigned by the database; the sub fields' and shapes' mainId
    uint64_t layerId = 0;   // the layout layer number (not the layer row's id)
    uint64_t rowIndex = 0;  // row in the layer's grid, from 0
    uint64_t colIndex = 0;  // column in the layer's grid, from 0
    int64_t startX = 0;     // start corner in layout coordinates
    int64_t startY = 0;
    uint64_t sizeX = 0;
    uint64_t sizeY = 0;
    uint64_t graphicNum = 0;
    uint64_t createTime = 0;
    uint64_t updateTime = 0;

    static const Orm::Binding<ExposureMainFieldTable>& GetBinding();
};

}  // namespace Travine
