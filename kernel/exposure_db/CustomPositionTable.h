#pragma once
// One row of t_stage_custom_position: a named stage position. The name is the primary key.

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Travine {

struct CCustomPositionTable : Orm::RowBase {
    CCustomPositionTable() = default;
    // From a stage-control entry; both times are -1 until the row is saved.
    CCustomPositionTable(std::string name, double x, double y)
        : createTime(-1), updateTime(-1), m_strPositionName(std::move(name)), m_dbX(x), m_dbY(y)
    {
    }

    int64_t createTime = 0;  // ms since 1970 (UTC) of the last save of this name
    int64_t updateTime = 0;
    std::string m_strPositionName;
    double m_dbX = 0.0;
    double m_dbY = 0.0;

    static const Orm::Binding<CCustomPositionTable>& GetBinding();
};

}  // namespace Travine
