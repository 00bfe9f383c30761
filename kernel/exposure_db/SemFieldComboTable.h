#pragma once
// One row of t_sem_field_combo: a combination of SEM magnification, main and sub write-field
// size, and whether it is the one in use. Each combination occurs once
// ("unique_sem_field_combo").

#include "exposure_db/orm/OrmRow.h"

#include <cstdint>

namespace Travine {

struct CSemFieldComboTable : Orm::RowBase {
    int64_t id = -1;  // assigned by the database on insert
    uint32_t m_iMagnification = 0;
    uint32_t m_iMainWriteFieldSize = 0;
    uint32_t m_iSubWriteFieldSize = 0;
    int32_t m_iIsCurrent = 0;  // 1 for the combination in use
    int64_t createTime = 0;
    int64_t updateTime = 0;

    static const Orm::Binding<CSemFieldComboTable>& GetBinding();
};

}  // namespace Travine
