#pragma once
// The rows of one converted main field written together: a conversion job gathers its
// main-field row, its sub-field rows and their shape rows, and writes them into the staged
// tables (ExposureTableSet.h) in one transaction once the field is cut, so that the jobs of a
// conversion take the database's one connection once each instead of once per row.

#include "exposure_db/ExposureGraphicTable.h"
#include "exposure_db/ExposureMainFieldTable.h"
#include "exposure_db/ExposureSubFieldTable.h"

#include <vector>

namespace Travine {

// One sub field of a main field and the shape rows it holds, in sending order.
struct ExposureSubFieldRows {
    ExposureSubFieldTable Row;
    std::vector<ExposureGraphicTable> Shapes;
};

// Inserts the main-field row, then each sub-field row with the main field's id, then every shape
// row with the ids of its main and sub field, into the staged tables, in one transaction: all of
// them or, on failure, none. The ids are set in the rows passed in.
bool InsertStagedMainField(ExposureMainFieldTable& main, std::vector<ExposureSubFieldRows>& subs);

}  // namespace Travine
