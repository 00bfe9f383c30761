#pragma once
// Table-access object of t_stage_point, the log of stage position updates, used by the stage
// control. Failures return false and reach the kernel log through CDBManager's trace.

#include "exposure_db/StagePointTable.h"

namespace Travine {

class CStagePointDao {
public:
    static constexpr const char* kTableName = "t_stage_point";

    static CStagePointDao* GetInstance();

    // Stamps both times and adds the row with one statement; the new id lands in the row's cell.
    bool Insert(CStagePointTable& row);

    CStagePointDao(const CStagePointDao&) = delete;
    CStagePointDao& operator=(const CStagePointDao&) = delete;

private:
    CStagePointDao();
};

}  // namespace Travine
