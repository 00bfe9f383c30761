#pragma once
// The stage panel's speeds, the same for every distance band, on both axes, through the stage
// facade (kept in the settings cache, not saved). Tests that move the simulated stage over
// millimetres use it so a move takes seconds, not minutes.

#include "interface/StageControlInterface.h"

#include <cstdint>

namespace travine::test {

inline bool SetStageSpeeds(uint32_t speed)
{
    auto* stage = Travine::CTravineStageControlInterface::GetInstance();
    Travine::STRUCT_STAGE_SPEED_PARAM x, y;
    stage->GetStageSpeedX(&x);
    stage->GetStageSpeedY(&y);
    x.m_uiSpeed1 = x.m_uiSpeed2 = x.m_uiSpeed3 = speed;
    y.m_uiSpeed1 = y.m_uiSpeed2 = y.m_uiSpeed3 = speed;
    return stage->SetStageSpeedX(x) && stage->SetStageSpeedY(y);
}

}  // namespace travine::test
