#pragma once
// One row of t_exposure_graphic: one shape record of a converted layer, as the exposure worker
// sends it to the pattern generator. A row starts with every column 0; the columns a shape type
// does not use stay 0. Coordinates are whole numbers in the layer's dataUnit, measured from the
// sub field's start and limited to its extent.

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>

namespace Travine {

// Pattern-generator sub-command codes stored in ExposureGraphicTable::type, with the columns
// each fills.
enum ExposureGraphicType : uint64_t {
    EXPOSURE_GRAPHIC_LINE = 0xA011,         // X1, Y1, X2, Y2: the end points
    EXPOSURE_GRAPHIC_CIRCLE = 0xA012,       // X, Y: centre; outsideRadius
    EXPOSURE_GRAPHIC_RING = 0xA013,         // X, Y: centre; insideRadius, outsideRadius
    EXPOSURE_GRAPHIC_RECTANGLE = 0xA014,    // X1, Y1: start corner; X2: width; Y2: height
    EXPOSURE_GRAPHIC_X_TRAPEZOID = 0xA015,  // X, Y, X1, Y1, X2, Y2
    EXPOSURE_GRAPHIC_Y_TRAPEZOID = 0xA016,  // X, Y, X1, Y1, X2, Y2
    EXPOSURE_GRAPHIC_DOT = 0xA018,          // X, Y
};

struct ExposureGraphicTable : Orm::RowBase {
    uint64_t id = 0;       // assigned by the database; the order of sending
    uint64_t layerId = 0;  // the layout layer number
    uint64_t mainId = 0;   // id of the main-field row
    uint64_t mainRow = 0;  // rowIndex of that main field
    uint64_t mainCol = 0;  // colIndex of that main field
    uint64_t subId = 0;    // id of the sub-field row
    uint64_t subRow = 0;   // rowIndex of that sub field
    uint64_t subCol = 0;   // colIndex of that sub field
    uint64_t type = 0;     // ExposureGraphicType
    uint64_t dose = 0;     // the EDF record's dose: whole, 16 bits, widened with its sign
    uint32_t X = 0;
    uint32_t Y = 0;
    uint32_t insideRadius = 0;
    uint32_t outsideRadius = 0;
    uint32_t X1 = 0;
    uint32_t Y1 = 0;
    uint32_t X2 = 0;
    uint32_t Y2 = 0;
    uint64_t createTime = 0;  // ms since 1970 (UTC); rows are never updated
    uint64_t updateTime = 0;

    static const Orm::Binding<ExposureGraphicTable>& GetBinding();
};

}  // namespace Travine
