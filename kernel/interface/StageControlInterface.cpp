/*
 * Gives the stage panels access to the stage manager and its info cache. Commands that move or
 * stop the stage go to the manager, while destinations, steps, speeds, custom positions and state
 * are read and written in the cache. Moves started by the operator first pass a check that refuses
 * them during an exposure; abort, reset and stop skip it. LBC requests pass a second check, on the
 * configuration switch, and report success without reaching the manager while it is off.
 */
#include "interface/StageControlInterface.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ExposureControl.h"
#include "foundation/SystemConfig.h"

namespace Travine {
namespace {

CStageControlMgr* Mgr()
{
    return CStageControlMgr::GetInstance();
}

CStageControlInfoCache* Cache()
{
    return Mgr()->GetStageControlInfoCache();
}

// The panel's LBC actions reach the manager only while [LBC] LBCEnable is on; the manager
// itself also needs the network switch.
bool LbcSwitchedOn()
{
    return CSystemConfig::GetInstance()->GetLBCSetting()->LBCEnable;
}

// An operator's move while an exposure runs: refused, saying why.
bool RefusedWhileExposing(const char* caller)
{
    if (!CTravineStageControlInterface::GetInstance()->IsExposing())
        return false;
    // The caller's name goes only into the log; the operator gets the same tip for every refused
    // move.
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CTravineStageControlInterface::%s Refused, An Exposure Runs!", caller);
    Mgr()->TipOperator(CTravineStageControlInterface::TIP_MOVE_REFUSED_EXPOSING);
    return true;
}

// Shared body of the record getters. The getter is passed as a callable so that it runs only when
// there is a record to fill; a null out returns null without touching the cache.
template <typename T, typename Get>
T* Fill(T* out, Get get)
{
    if (out)
        *out = get();
    return out;
}

}  // namespace

CTravineStageControlInterface* CTravineStageControlInterface::GetInstance()
{
    static CTravineStageControlInterface instance;
    return &instance;
}

bool CTravineStageControlInterface::IsExposing()
{
    return CExposureControl::GetInstance()->IsExposureRunning();
}

bool CTravineStageControlInterface::FindHome()
{
    // The check must stay on the left of &&: when it refuses, GoHome is never called. False
    // therefore means either refused or failed, and only a refusal raises the tip here.
    return !RefusedWhileExposing("FindHome") && Mgr()->GoHome();
}

bool CTravineStageControlInterface::FindHomeAbort()
{
    // Not tied to the exposure check, so a homing run can be aborted at any time.
    return Mgr()->GoHomeAbort();
}

bool CTravineStageControlInterface::SetStageReset()
{
    return Mgr()->setStageReset();
}

bool CTravineStageControlInterface::StopStageControl()
{
    // The queue is emptied before the stop, since a command still waiting could otherwise start a
    // new move after the stage has been halted.
    Mgr()->DropQueuedCommands();
    return Mgr()->Stop();
}

bool CTravineStageControlInterface::RunOnStageThread(std::function<bool()> call, std::function<void(bool)> done)
{
    // Both callables are moved into the lambda because it may run after this method has returned.
    // The value returned here is PostCommand's answer, not the result of call, which reaches the
    // caller only through done. As done runs right after call on the same thread, a handler that
    // updates the GUI must pass the work on to the GUI thread. A command that never runs never
    // reaches done.
    return Mgr()->PostCommand([call = std::move(call), done = std::move(done)] {
        const bool result = call();
        if (done)
            done(result);
    });
}

bool CTravineStageControlInterface::StageControlMoveByCustomUI(double x, double y)
{
    return !RefusedWhileExposing("StageControlMoveByCustomUI") && Mgr()->StageControlMoveByCustomUI(x, y);
}

bool CTravineStageControlInterface::StageControlMoveByDestinationUI()
{
    return !RefusedWhileExposing("StageControlMoveByDestinationUI") && Mgr()->StageControlMoveByDestinationUI();
}

bool CTravineStageControlInterface::StageControlMoveByStepUI()
{
    return !RefusedWhileExposing("StageControlMoveByStepUI") && Mgr()->StageControlMoveByStepUI();
}

void CTravineStageControlInterface::SetStageDestination(const STRUCT_STAGE_DESTINATION_UI_PARAM& destination)
{
    Cache()->SetStageDestination(destination);
}

STRUCT_STAGE_DESTINATION_UI_PARAM* CTravineStageControlInterface::GetStageDestination(
    STRUCT_STAGE_DESTINATION_UI_PARAM* out)
{
    return Fill(out, [] { return Cache()->GetStageDestination(); });
}

void CTravineStageControlInterface::SetStageStepParam(const STRUCT_STAGE_STEP_UI_PARAM& step)
{
    Cache()->SetStageStepParam(step);
}

STRUCT_STAGE_STEP_UI_PARAM* CTravineStageControlInterface::GetStageStepParam(STRUCT_STAGE_STEP_UI_PARAM* out)
{
    return Fill(out, [] { return Cache()->GetStageStepParam(); });
}

bool CTravineStageControlInterface::SetStageSpeedX(const STRUCT_STAGE_SPEED_PARAM& speed)
{
    // Changes the cached speed only; keeping it is a separate step through SaveStageSpeedX. The
    // constant true carries no information about the value given.
    Cache()->SetStageSpeedX(speed);
    return true;
}

bool CTravineStageControlInterface::SetStageSpeedY(const STRUCT_STAGE_SPEED_PARAM& speed)
{
    Cache()->SetStageSpeedY(speed);
    return true;
}

STRUCT_STAGE_SPEED_PARAM* CTravineStageControlInterface::GetStageSpeedX(STRUCT_STAGE_SPEED_PARAM* out)
{
    return Fill(out, [] { return Cache()->GetStageSpeedX(); });
}

STRUCT_STAGE_SPEED_PARAM* CTravineStageControlInterface::GetStageSpeedY(STRUCT_STAGE_SPEED_PARAM* out)
{
    return Fill(out, [] { return Cache()->GetStageSpeedY(); });
}

bool CTravineStageControlInterface::SaveStageSpeedX()
{
    return Cache()->SaveStageSpeedX();
}

bool CTravineStageControlInterface::SaveStageSpeedY()
{
    return Cache()->SaveStageSpeedY();
}

int CTravineStageControlInterface::SetStageReverseParam(const STRUCT_STAGE_LBC_SETTING& setting)
{
    Cache()->SetLBCSettingInfo(setting);
    // Constant result: 1 means the setting was handed to the cache.
    return 1;
}

STRUCT_STAGE_LBC_SETTING* CTravineStageControlInterface::GetStageReverseParam(STRUCT_STAGE_LBC_SETTING* out)
{
    return Fill(out, [] { return Cache()->GetLBCSettingInfo(); });
}

void CTravineStageControlInterface::SetPositionMode(bool lbc)
{
    Cache()->SetPositionMode(lbc);
}

bool CTravineStageControlInterface::AddCustomPosition(const std::vector<StagePosition>& positions)
{
    return Cache()->AddCustomPosition(positions);
}

std::vector<StagePosition> CTravineStageControlInterface::GetCustomPositionList()
{
    return Cache()->GetCustomPositionList();
}

bool CTravineStageControlInterface::DeleteCustomPosition(const std::string& name)
{
    return Cache()->DeleteCustomPosition(name);
}

uint16_t CTravineStageControlInterface::SaveCustomPosition()
{
    return Cache()->SaveCustomPosition() ? 1 : 0;
}

STRUCT_STAGE_STATE_INFO* CTravineStageControlInterface::GetCurrentStagePosition(STRUCT_STAGE_STATE_INFO* out)
{
    return Fill(out, [] { return Cache()->GetStageStateInfo(); });
}

int32_t CTravineStageControlInterface::GetStageStatusFlag()
{
    return Cache()->GetStageStatusFlag();
}

bool CTravineStageControlInterface::IsStageMoving()
{
    CStageControlInfoCache* cache = Cache();
    // Either sign is enough: with IsMoving false and a run state of 2 the stage still counts as
    // moving, and only false together with 0 counts as idle.
    return cache->IsMoving() || cache->GetRunState() != 0;
}

int CTravineStageControlInterface::GetStageControlType()
{
    return Mgr()->GetStageControlType();
}

bool CTravineStageControlInterface::IsStageNotAnswering()
{
    return Mgr()->IsNotAnswering();
}

bool CTravineStageControlInterface::IsStageLinkDown()
{
    return Mgr()->IsLinkDown();
}

void CTravineStageControlInterface::SetTravineStageControlUIEvent(std::shared_ptr<ITravineStageControlUIEvent> listener)
{
    Mgr()->SetStageControlUIEvent(std::move(listener));
}

bool CTravineStageControlInterface::SetLbcOpen(int on)
{
    // With the switch off the left side is true and the manager is not called, so panels see
    // success instead of an error. With it on, any nonzero value opens: 5 is passed as true, 0 as
    // false.
    return !LbcSwitchedOn() || Mgr()->SetLbcOpen(on != 0);
}

bool CTravineStageControlInterface::LbcApplyParam(double rotU, double gainU, double rotV, double gainV)
{
    return !LbcSwitchedOn() || Mgr()->LbcApplyParam(rotU, gainU, rotV, gainV);
}

bool CTravineStageControlInterface::LbcReset()
{
    // Unlike the other LBC requests, a reset has work to do with the switch off: the cached values
    // are still reset, and only the manager's part is left out.
    if (!LbcSwitchedOn()) {
        Cache()->ResetTarL();
        return true;
    }
    return Mgr()->LbcReset();
}

bool CTravineStageControlInterface::LbcGetAdjustParam()
{
    return !LbcSwitchedOn() || Mgr()->LbcGetAdjustParam();
}

bool CTravineStageControlInterface::LbcGetOrigin()
{
    // The manager's result is a number here; nonzero becomes true.
    return !LbcSwitchedOn() || Mgr()->LbcGetOrigin() != 0;
}

bool CTravineStageControlInterface::GetLbcStatus()
{
    // True can also mean that the switch is off, so it does not by itself show that LBC is
    // working.
    return !LbcSwitchedOn() || Mgr()->GetLbcStatus();
}

}  // namespace Travine
