#pragma once
// Table-access object of t_stage_speed, the stage's speed settings per axis, used by the stage
// control. Failures return false or an empty result and reach the kernel log through
// CDBManager's trace.

#include "exposure_db/StageSpeedTable.h"

#include <cstdint>
#include <optional>

namespace Travine {

class CStageSpeedDao {
public:
    static constexpr const char* kTableName = "t_stage_speed";

    // Created on the first call; its construction runs the create-table (an existing table
    // keeps its rows).
    static CStageSpeedDao* GetInstance();

    // Stamps both times on the caller's row, then writes it with one insert-or-replace
    // statement: a row with the same m_ucAxis is replaced whole (createTime included).
    bool Insert(CStageSpeedTable& row);
    // The row of the axis (88 'X', 89 'Y'); empty when there is none or the read fails.
    std::optional<CStageSpeedTable> SelectByAxis(uint8_t axis);

    CStageSpeedDao(const CStageSpeedDao&) = delete;
    CStageSpeedDao& operator=(const CStageSpeedDao&) = delete;

private:
    CStageSpeedDao();
};

}  // namespace Travine
