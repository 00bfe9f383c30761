#pragma once
// One row of t_stage_speed: the three-band motion profile of one stage axis. The axis code is
// the primary key; id is an ordinary column chosen by the writer (0 for X, 1 for Y).

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>

namespace Travine {

struct CStageSpeedTable : Orm::RowBase {
    int64_t id = 0;
    uint8_t m_ucAxis = 0;      // 88 ('X') or 89 ('Y')
    uint32_t m_uiRange1 = 0;   // upper distance bound of band 1 (inclusive)
    uint32_t m_uiRange3 = 0;   // lower distance bound of band 3 (exclusive)
    uint32_t m_uiSpeed1 = 0;
    uint32_t m_uiSpeed2 = 0;
    uint32_t m_uiSpeed3 = 0;
    uint32_t m_uiDS1 = 0;
    uint32_t m_uiDS2 = 0;
    uint32_t m_uiDS3 = 0;
    uint32_t m_uiDB1 = 0;
    uint32_t m_uiDB2 = 0;
    uint32_t m_uiDB3 = 0;
    int64_t createTime = 0;
    int64_t updateTime = 0;

    static const Orm::Binding<CStageSpeedTable>& GetBinding();
};

}  // namespace Travine
