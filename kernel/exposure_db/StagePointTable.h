#pragma once
// One row of t_stage_point: a logged update of the stage position, with the G and L pairs'
// current and target values and their differences (target - current) * 1000000.

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>
#include <string>

namespace Travine {

struct CStagePointTable : Orm::RowBase {
    int64_t id = 0;    // assigned by the database
    std::string time;  // local time "%Y%m%d_%H%M%S"
    double curGX = 0.0;
    double curGY = 0.0;
    double tarGX = 0.0;
    double tarGY = 0.0;
    double difGX = 0.0;
    double difGY = 0.0;
    double curLX = 0.0;
    double curLY = 0.0;
    double tarLX = 0.0;
    double tarLY = 0.0;
    double difLX = 0.0;
    double difLY = 0.0;
    int64_t createTime = 0;
    int64_t updateTime = 0;

    static const Orm::Binding<CStagePointTable>& GetBinding();
};

}  // namespace Travine
