#pragma once
// The stage manager and its cache live for the whole process, while each case of a UI test
// starts its own kernel and Galil peer. These put the cache back to what a fresh process has,
// so a case run after others in one process finds its stage as it would alone.

#include "foundation/SystemConfig.h"
#include "stage/StageControlInfoCache.h"
#include "stage/StageControlMgr.h"

namespace travine::test {

// After the case's kernel has shut down: its targets, moving flags, run state and LBC block go.
inline void ForgetStageOfTheCase()
{
    Travine::CStageControlInfoCache* cache = Travine::CStageControlMgr::GetInstance()->GetStageControlInfoCache();
    cache->SetTarGXY(Travine::STAGE_TARGET_UNSET, Travine::STAGE_TARGET_UNSET);
    cache->SetTarLXY(Travine::STAGE_TARGET_UNSET, Travine::STAGE_TARGET_UNSET);
    cache->ClearMovingFlags();
    cache->SetRunState(0);
    cache->SetLBCSettingInfo(Travine::STRUCT_STAGE_LBC_SETTING{});
}

// After the case's kernel has started: the LBC switch as the settings just read have it, as a
// cache made by this start-up would take it.
inline void TakeLbcSwitchFromTheSettings()
{
    Travine::CStageControlInfoCache* cache = Travine::CStageControlMgr::GetInstance()->GetStageControlInfoCache();
    Travine::STRUCT_STAGE_LBC_SETTING lbc = cache->GetLBCSettingInfo();
    lbc.m_bLBCEnable = Travine::CSystemConfig::GetInstance()->GetLBCSetting()->LBCEnable;
    cache->SetLBCSettingInfo(lbc);
}

}  // namespace travine::test
