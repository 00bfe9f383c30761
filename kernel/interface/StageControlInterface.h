#pragma once
// CTravineStageControlInterface: the stage panels' and the task editor's door to the stage
// manager and its settings cache. Stateless; every operation forwards to CStageControlMgr or
// to the cache it keeps (never null, also without a driver). Without a driver the moves,
// homing and stop answer false; the LBC calls do nothing and answer true while
// [LBC] LBCEnable or [ServerInfo] OpenNetworkModel was off at start-up (LbcReset still sets the
// cached interferometer target to 0, 0).
//
// Getters taking a record fill the caller's record with a copy and return the same pointer
// (null in, null out).

#include "stage/StageControlInfoCache.h"
#include "stage/StageControlMgr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

class CTravineStageControlInterface {
public:
    static CTravineStageControlInterface* GetInstance();

    // The tip of an operator move refused while an exposure runs.
    static constexpr const char* TIP_MOVE_REFUSED_EXPOSING = "曝光进行中,工件台移动被拒绝";
    // An exposure runs (from its start until its last job has ended, a stopped one included):
    // the stage belongs to its field steps, and the operator's moves and homing below are
    // refused (false), with TIP_MOVE_REFUSED_EXPOSING to the stage listener and a log line.
    bool IsExposing();

    bool FindHome();
    bool FindHomeAbort();
    bool SetStageReset();
    // Drops the moves queued on the stage's command thread and stops the stage; never waits
    // on the controller. True when the stop was sent: whether the controller took it comes as
    // a move-state event (acknowledged) or the tip "工件台停止失败".
    bool StopStageControl();
    // Runs call on the stage's command thread (RunOnStageThread never waits for it) and hands
    // its result to done there; done must move to its own thread before touching widgets.
    // False, with nothing run, when the queue is full. For the calls that may wait on a
    // controller: moves, homing, reset.
    bool RunOnStageThread(std::function<bool()> call, std::function<void(bool)> done = nullptr);

    // Homing and the moves below are refused while an exposure runs (IsExposing).
    // Moves to a named position (stage X and Y, mm).
    bool StageControlMoveByCustomUI(double x, double y);
    // Moves to the stored destination / by the stored step.
    bool StageControlMoveByDestinationUI();
    bool StageControlMoveByStepUI();

    void SetStageDestination(const STRUCT_STAGE_DESTINATION_UI_PARAM& destination);
    STRUCT_STAGE_DESTINATION_UI_PARAM* GetStageDestination(STRUCT_STAGE_DESTINATION_UI_PARAM* out);
    void SetStageStepParam(const STRUCT_STAGE_STEP_UI_PARAM& step);
    STRUCT_STAGE_STEP_UI_PARAM* GetStageStepParam(STRUCT_STAGE_STEP_UI_PARAM* out);

    bool SetStageSpeedX(const STRUCT_STAGE_SPEED_PARAM& speed);
    bool SetStageSpeedY(const STRUCT_STAGE_SPEED_PARAM& speed);
    STRUCT_STAGE_SPEED_PARAM* GetStageSpeedX(STRUCT_STAGE_SPEED_PARAM* out);
    STRUCT_STAGE_SPEED_PARAM* GetStageSpeedY(STRUCT_STAGE_SPEED_PARAM* out);
    // Writes the axis's speed profile into the stage-speed table; the write's result.
    bool SaveStageSpeedX();
    bool SaveStageSpeedY();

    // Replaces the cache's LBC setting block (reverse, gain and rotate switches with it); 1.
    int SetStageReverseParam(const STRUCT_STAGE_LBC_SETTING& setting);
    STRUCT_STAGE_LBC_SETTING* GetStageReverseParam(STRUCT_STAGE_LBC_SETTING* out);
    // LBC (true) or linear (false) position feedback.
    void SetPositionMode(bool lbc);

    // Replaces the list of named positions; true.
    bool AddCustomPosition(const std::vector<StagePosition>& positions);
    // Reloads the list from the custom-position table and returns a copy of it.
    std::vector<StagePosition> GetCustomPositionList();
    // Removes the first position of that name and its table row; true, also for an unknown name.
    bool DeleteCustomPosition(const std::string& name);
    // Writes every named position into the table: 1 written, 0 failed.
    uint16_t SaveCustomPosition();

    STRUCT_STAGE_STATE_INFO* GetCurrentStagePosition(STRUCT_STAGE_STATE_INFO* out);
    int32_t GetStageStatusFlag();
    // A move is under way: started and not yet reported ended (moving flags or run state set).
    bool IsStageMoving();
    // 1 PPX50, 2 KDT105, 3 ACS, 4 RPC; 0 without a driver.
    int GetStageControlType();
    // The stage driver's controller link is down (it is being reopened): the position values
    // are the last ones read, and moves are refused.
    bool IsStageLinkDown();
    // The controller link is up but the controller has answered nothing for a while (its
    // silence limit): the position values are the last ones read.
    bool IsStageNotAnswering();
    void SetTravineStageControlUIEvent(std::shared_ptr<ITravineStageControlUIEvent> listener);

    bool SetLbcOpen(int on);
    bool LbcApplyParam(double rotU, double gainU, double rotV, double gainV);
    bool LbcReset();
    bool LbcGetAdjustParam();
    bool LbcGetOrigin();
    bool GetLbcStatus();
};

}  // namespace Travine
