#pragma once
// One row of t_exposure_subfield: a sub field (an area inside a main field that the beam reaches
// by deflection). Offsets and sizes in the layer row's dataUnit; times in milliseconds since 1970.

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>

namespace Travine {

struct ExposureSubFieldTable : Orm::RowBase {
    uint64_t id = 0;        // assigned by the database; the shapes' subId
    uint64_t layerId = 0;   // the layout layer number
    uint64_t mainId = 0;    // id of the main-field row that holds this sub field
    uint64_t rowIndex = 0;  // row inside the main field, from 0
    uint64_t colIndex = 0;  // column inside the main field, from 0
    uint64_t startX = 0;    // offset from the main field's start
    uint64_t startY = 0;
    uint64_t sizeX = 0;     // cut at the main field's edge
    uint64_t sizeY = 0;
    uint64_t graphicNum = 0;
    uint64_t createTime = 0;
    uint64_t updateTime = 0;

    static const Orm::Binding<ExposureSubFieldTable>& GetBinding();
};

}  // namespace Travine
