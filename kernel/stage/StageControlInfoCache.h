#pragma once
// CStageControlInfoCache: everything the kernel knows about the stage at a given moment - the
// current and target positions of both position sources (the controller "G" and the
// beam-position compensation "L"), the moving flags, the LBC settings of the stage panel, the
// panel's destination and step parameters, the speed profiles, the named custom positions and
// the range limits. One per driver; the manager hands it out.
//
// One mutex guards everything; every getter returns a copy and every setter is one critical
// section. While holding it the position setters read the coordinate correction (its own mutex)
// and, with [Workstage] SavePositionEnable on, insert a t_stage_point row; so this mutex is
// always taken before those, never after. A target is unset while it holds -99.99.
//
// The cache reaches the compensation loop only through IStageLbcLoop, which LBCControl
// implements.

#include "Common/Log/LogRepeatLimit.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Travine {

class CSystemConfig;
struct LBCConfig;

constexpr double STAGE_TARGET_UNSET = -99.99;

// What the cache and the driver base need of the compensation loop.
class IStageLbcLoop {
public:
    virtual ~IStageLbcLoop() = default;
    // Registers for the replies and starts the polling thread (nothing when it runs already).
    virtual bool Start() = 0;
    // Sends the compensation switch frame.
    virtual bool SetLbcOpen(bool on) = 0;
    // Asks the pattern generator for one LBC position.
    virtual bool QueryLbcPosition() = 0;
    // Makes (x, y) the LBC target and sends it; false when nothing was sent.
    virtual bool SendLBCParam(double x, double y) = 0;
    // Whether the loop can convert positions (TL above 0 and finite).
    virtual bool HasValidScale() const = 0;
};

struct STRUCT_STAGE_STATE_INFO {
    bool m_bLBCPositionMode = false;
    double m_dbCurU = 0.0;
    double m_dbCurV = 0.0;
    double m_dbCurX = 0.0;
    double m_dbCurY = 0.0;
    double m_dbCurLX = 0.0;
    double m_dbCurLY = 0.0;
    double m_dbCurGX = 0.0;
    double m_dbCurGY = 0.0;
    double m_dbTarGX = STAGE_TARGET_UNSET;
    double m_dbTarGY = STAGE_TARGET_UNSET;
    double m_dbTarGU = STAGE_TARGET_UNSET;
    double m_dbTarGV = STAGE_TARGET_UNSET;
    double m_dbTarLX = STAGE_TARGET_UNSET;
    double m_dbTarLY = STAGE_TARGET_UNSET;
    double m_dbTarLU = STAGE_TARGET_UNSET;
    double m_dbTarLV = STAGE_TARGET_UNSET;
};

// Where a move of one position source (the LBC one when lbc, else the controller's) starts:
// its target, or its current position while that target is unset.
void MoveStartOf(const STRUCT_STAGE_STATE_INFO& state, bool lbc, double& x, double& y);

// A step (dX, dY) of one position source as the other source's axes take it: X and Y negated
// by [LBC] XAxisMoveReverse and YAxisMoveReverse, then exchanged by XYAxisExchange.
void StepAlong(const LBCConfig& lbc, double dX, double dY, double& outX, double& outY);
// The step that StepAlong turns into (dX, dY).
void StepAlongInverse(const LBCConfig& lbc, double dX, double dY, double& outX, double& outY);

// Destination move of the stage panel: U/V or X/Y, absolute or an offset from the target.
struct STRUCT_STAGE_DESTINATION_UI_PARAM {
    bool m_bIsUV = true;
    bool m_bIsRelativePosition = false;
    double m_dbXU = 0.0;
    double m_dbYV = 0.0;
};

// Step of the stage panel: 1 +V/Y, 2 -V/Y, 3 -U/X, 4 +U/X, anything else no step.
struct STRUCT_STAGE_STEP_UI_PARAM {
    uint16_t m_usStepDirection = 0;
    bool m_bIsUV = true;
    double m_dbStepXU = 0.2;
    double m_dbStepYV = 0.2;
};

struct STRUCT_STAGE_LBC_SETTING {
    bool m_bLBCPositionMode = false;
    bool m_bLBCEnable = false;
    bool m_bSkipMove = false;
    bool m_bReserved = false;  // carried, not interpreted
    double m_dbLBCOriginU = 0.0;
    double m_dbLBCOriginV = 0.0;
    double m_dbLBCA = 0.0;
    double m_dbLBCB = 0.0;
    double m_dbLBCRotU = 0.0;
    double m_dbLBCRotV = 0.0;
    bool m_bGainUReverse = false;
    bool m_bGainVReverse = false;
    bool m_bRotateUReverse = false;
    bool m_bRotateVReverse = false;
    double m_dbStableTime = 0.5;  // seconds a driver waits after a move before reporting it
};

// Three-band motion profile of one axis (distances in micrometres).
struct STRUCT_STAGE_SPEED_PARAM {
    uint32_t m_uiRange1 = 500;
    uint32_t m_uiRange3 = 1000;
    uint32_t m_uiSpeed1 = 20;
    uint32_t m_uiSpeed2 = 40;
    uint32_t m_uiSpeed3 = 100;
    uint32_t m_uiDS1 = 5;
    uint32_t m_uiDS2 = 10;
    uint32_t m_uiDS3 = 50;
    uint32_t m_uiDB1 = 10;
    uint32_t m_uiDB2 = 20;
    uint32_t m_uiDB3 = 100;
    uint32_t m_uiReserved1 = 0;
    uint32_t m_uiReserved2 = 0;
};

struct STRUCT_STAGE_MOVE_FLAGS {
    bool m_bXMoving = false;
    bool m_bYMoving = false;
    bool m_bXInPosition = false;
    bool m_bYInPosition = false;
    bool m_bXStateBit3 = false;
    bool m_bYStateBit3 = false;
    bool m_bXFault = false;
    bool m_bYFault = false;
};

struct StagePosition {
    std::string m_strPositionName;
    double m_dbX = 0.0;
    double m_dbY = 0.0;
};

class CStageControlInfoCache {
public:
    static constexpr uint32_t DEFAULT_ARRIVAL_PAUSE_MS = 100;

    // Starts the loop (Start, then SetLbcOpen with [LBC] LBCEnable) and loads the speed
    // profiles. config must outlive the cache; lbc may be null (nothing is sent then).
    CStageControlInfoCache(CSystemConfig* config, IStageLbcLoop* lbc);
    CStageControlInfoCache(const CStageControlInfoCache&) = delete;
    CStageControlInfoCache& operator=(const CStageControlInfoCache&) = delete;

    // Pause of IsStageControlStop after a positive test.
    void SetArrivalPause(uint32_t ms) { m_uiArrivalPauseMs = ms; }

    STRUCT_STAGE_STATE_INFO GetStageStateInfo() const;
    STRUCT_STAGE_LBC_SETTING GetLBCSettingInfo() const;
    STRUCT_STAGE_DESTINATION_UI_PARAM GetStageDestination() const;
    STRUCT_STAGE_STEP_UI_PARAM GetStageStepParam() const;
    STRUCT_STAGE_SPEED_PARAM GetStageSpeedX() const;
    STRUCT_STAGE_SPEED_PARAM GetStageSpeedY() const;
    STRUCT_STAGE_MOVE_FLAGS GetMoveFlags() const;
    bool GetStageBusyFlag() const;
    // The first four bytes of the LBC setting block as one little-endian word: position mode,
    // enable, skip-move, reserved.
    int32_t GetStageStatusFlag() const;
    int16_t GetRunState() const;
    double GetPosMaxLimit() const;
    double GetPosMinLimit() const;

    void SetLBCSettingInfo(const STRUCT_STAGE_LBC_SETTING& setting);
    void SetStageDestination(const STRUCT_STAGE_DESTINATION_UI_PARAM& param);
    void SetStageStepParam(const STRUCT_STAGE_STEP_UI_PARAM& param);
    void SetStageSpeedX(const STRUCT_STAGE_SPEED_PARAM& param);
    void SetStageSpeedY(const STRUCT_STAGE_SPEED_PARAM& param);
    void SetStageBusyFlag(bool busy);
    void SetRangeLimits(double maxLimit, double minLimit);
    void SetRunState(int16_t state);
    // Writes the position mode of both the LBC block and the state block.
    void SetPositionMode(bool lbc);
    // Clears the skip-move byte of the LBC block.
    void ClearSkipMove();

    // The moving flags; every change that leaves both clear after one was set marks the stage
    // at rest (see IsPositionReadSinceRest).
    void SetMovingFlags();
    void ClearMovingFlags();
    // Sets both moving flags when neither is set, in one critical section; false when the
    // stage is moving already.
    bool TryBeginMove();
    void SetXMovingFlag(bool on);
    void SetYMovingFlag(bool on);
    void SetXInPositionFlag(bool on);
    void SetYInPositionFlag(bool on);
    void SetXStateBit3Flag(bool on);
    void SetYStateBit3Flag(bool on);
    void SetXFaultFlag(bool on);
    void SetYFaultFlag(bool on);
    bool IsMoving() const;

    // Requests to the controller in the order they go out: a driver stamps each position or
    // motion-state request with a ticket as it sends it, and hands the ticket of the request
    // that a position answers to the setter below. 0 means "read just now" and takes a new one.
    uint64_t TakeRequestTicket();
    // Position setters; each recomputes the current U and V (and may log a t_stage_point row).
    // A controller position that is not a finite number, or lies outside the range limits by
    // more than a tenth of the range, is refused with a log line (false) and changes nothing.
    bool SetCurGX(double x, uint64_t ticket = 0);
    bool SetCurGY(double y, uint64_t ticket = 0);
    bool SetCurGXY(double x, double y, uint64_t ticket = 0);
    // The position of a simulated step (the stage switched off): taken as it is.
    void SetSimulatedGXY(double x, double y);
    // True when the controller position held (both axes) was asked for after the stage was last
    // marked at rest: only then does it tell where a stage that ended its move stands. A poll
    // answered late still shows where the stage was during the move.
    bool IsPositionReadSinceRest() const;
    // The ticket of the request behind the controller position held (the older of both axes).
    uint64_t GetPositionTicket() const;
    // A move ended, or may have ended, without reaching its target (a stop, a failed or given-up
    // step, a lost or reopened link, a new controller): the targets no longer tell where the
    // stage stands. Positions asked for until now no longer count as read since the rest, and
    // the first controller position asked for once the stage stands becomes the target of both
    // sources, so the next step starts from where the stage stands. why goes to the log.
    void TargetNotReached(const char* why);
    // A target not reached waits for that position: until it came, no move may start from it.
    bool IsTargetPending() const;
    // A move waits for that position with its moving flags set: they do not keep it from
    // settling the target meanwhile.
    void SetAwaitingPlace(bool on);
    void SetCurLXY(double x, double y);
    void SetTarGXY(double x, double y);
    void SetTarLXY(double x, double y);
    void SetTargetXY(double x, double y);
    void ResetTarG();
    void ResetTarL();
    double GetTargetX() const;
    double GetTargetY() const;
    // Where a relative move starts: the present target, or the current position of the active
    // source while that target is unset (no move and no position report since the start).
    void GetMoveStartXY(double& x, double& y) const;
    void UpdateCurUV();

    // True when the controller target lies outside the range limits (a limit itself is
    // inside); a target that is not a number is outside.
    bool IsDestXYCrossTheBorder() const;
    // The arrival test: controller target minus position strictly inside (MinFT, MaxFT) on
    // both axes. When true, asks the loop for one LBC position and pauses (after releasing the
    // mutex).
    bool IsStageControlStop();

    uint32_t GetSpeedX(double x) const;
    uint32_t GetSpeedY(double y) const;
    // The speed (um/s) a move of distanceUm micrometres on an axis with profile p gets: the
    // band its distance falls in, as GetSpeedX and GetSpeedY choose it.
    static uint32_t SpeedForDistance(const STRUCT_STAGE_SPEED_PARAM& p, double distanceUm);
    uint32_t GetDSX(double x) const;
    uint32_t GetDSY(double y) const;
    uint32_t GetDBX(double x) const;
    uint32_t GetDBY(double y) const;

    void LoadStageSpeed();
    bool SaveStageSpeedX();
    bool SaveStageSpeedY();

    std::vector<StagePosition> GetCustomPositionList();
    bool AddCustomPosition(const std::vector<StagePosition>& positions);
    bool SaveCustomPosition();
    bool DeleteCustomPosition(const std::string& name);

private:
    // The following run with m_mutex held.
    void UpdateCurUVLocked();
    // Marks the rest when the flags went from moving to both clear.
    void NoteFlagsLocked(bool wasMoving);
    void StampPositionLocked(int axis, uint64_t ticket);
    // Whether a controller position may be taken (see SetCurGX); logs the refusal.
    bool PlausibleLocked(double v, const char* axis);
    void SetPositionGXY(double x, double y, uint64_t ticket);  // without the mutex held
    void SetTarGLocked(double x, double y);
    void SetTarLLocked(double x, double y);
    // The targets set to the controller position held once it was asked for at rest after a
    // target not reached (see TargetNotReached).
    void SettleTargetLocked();
    static uint32_t Band(const STRUCT_STAGE_SPEED_PARAM& p, int32_t d, uint32_t v1, uint32_t v2, uint32_t v3);
    static int32_t Distance(double target, double current);
    bool SaveStageSpeed(const STRUCT_STAGE_SPEED_PARAM& p, uint8_t axis, int64_t id);

    CSystemConfig* m_pConfig;
    IStageLbcLoop* m_pLbc;
    std::atomic<uint32_t> m_uiArrivalPauseMs{DEFAULT_ARRIVAL_PAUSE_MS};

    mutable std::mutex m_mutex;
    STRUCT_STAGE_STATE_INFO m_state;
    STRUCT_STAGE_LBC_SETTING m_lbc;
    STRUCT_STAGE_DESTINATION_UI_PARAM m_destination;
    STRUCT_STAGE_STEP_UI_PARAM m_step;
    STRUCT_STAGE_SPEED_PARAM m_speedX;
    STRUCT_STAGE_SPEED_PARAM m_speedY;
    STRUCT_STAGE_MOVE_FLAGS m_flags;
    std::vector<StagePosition> m_customPositions;
    double m_dbPosMaxLimit = 0.0;
    double m_dbPosMinLimit = 0.0;
    bool m_bStageBusy = true;
    int16_t m_sRunState = 0;
    CLogRepeatLimit m_refusedLines;      // refused positions of a damaged stream, now and then
    uint64_t m_ullTickets = 0;           // tickets handed out so far
    uint64_t m_ullRestTicket = 0;        // tickets handed out when the stage was last marked at rest
    uint64_t m_ullPositionTicket[2] = {0, 0};  // behind the controller position of X and Y
    bool m_bTargetPending = false;       // TargetNotReached, no position read at rest since
    bool m_bAwaitingPlace = false;       // SetAwaitingPlace
};

}  // namespace Travine
