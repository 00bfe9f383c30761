#include "stage/StageControlBase.h"

#include "Common/Log/KernelLog.h"
#include "exposure/MarkFieldMgr.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace Travine {
namespace {

constexpr const char* kTipMoving = "工件台正在运行";
constexpr const char* kTipBorder = "工件台目标值越界";
constexpr const char* kTipStopped = "工件台已经停止运行";
constexpr const char* kTipStopFailed = "工件台停止失败";
constexpr const char* kTipStopNotSent = "工件台连接断开，停止未发出";
constexpr const char* kTipNotOpen = "工件台未打开";
constexpr const char* kTipPlaceUnknown = "工件台位置未知";
// Beyond two poll periods, what a move waits for the position of a stage that stood off its
// target: a reply on a loaded line.
constexpr uint64_t kPlaceSlackMs = 1000;
constexpr const char* kTipNoAnswer = "工件台无应答";
// The least silence that counts as not answering, however short the poll period: a reply on a
// loaded line.
constexpr uint64_t kMinSilenceMs = 1000;

}  // namespace

void NotifyStageMoveFinished()
{
    if (auto marks = CMarkFieldMgr::GetInstance())
        marks->StageMoveFinished();
}

StageControlBase::StageControlBase(CSystemConfig* config, IStageLbcLoop* lbc)
    : m_stageInfo(config, lbc), m_pConfig(config), m_pLbc(lbc)
{
}

void StageControlBase::SetUIEvent(std::shared_ptr<ITravineStageControlUIEvent> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_pUIEvent = std::move(listener);
}

std::shared_ptr<ITravineStageControlUIEvent> StageControlBase::GetUIEvent() const
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    return m_pUIEvent;
}

void StageControlBase::Tip(const std::string& text)
{
    if (auto listener = GetUIEvent())
        listener->StageControlTipsEvent(text);
}

void StageControlBase::ReportMoveState(bool xMoving, bool yMoving)
{
    if (auto listener = GetUIEvent())
        listener->StageControlMoveStateEvent(xMoving, yMoving);
}

void StageControlBase::ReportCommand(const std::string& text)
{
    if (auto listener = GetUIEvent())
        listener->StageControlCommandEvent(text);
}

void StageControlBase::ReportCoordinateChanged()
{
    if (auto listener = GetUIEvent())
        listener->StageControlUpdateCoordinateInfoEvent();
}

void StageControlBase::ReportMoveEnded()
{
    m_stageInfo.ClearMovingFlags();
    m_stageInfo.SetRunState(0);
    ReportMoveState(false, false);
    NotifyStageMoveFinished();
}

bool StageControlBase::Move(double x, double y)
{
    if (!std::isfinite(x) || !std::isfinite(y)) {
        Tip(kTipBorder);
        CKernelLog::GetInstance()->Write(
            LOG_ERROR, "CStageControlMgr::MoveStageControl IsDestXYCrossTheBorder %s!    dbX:%.6lf, dbY:%.6lf ",
            kTipBorder, x, y);
        return false;
    }
    return MoveTo([x, y](double& outX, double& outY) { outX = x, outY = y; });
}

bool StageControlBase::MoveTo(const std::function<void(double&, double&)>& destination)
{
    CKernelLog* log = CKernelLog::GetInstance();
    // The busy test and setting the flags are one critical section: two callers cannot both
    // start. Every path below that ends without doMove clears the flags again.
    if (!m_stageInfo.TryBeginMove()) {
        Tip(kTipMoving);
        log->Write(LOG_ERROR, "CStageControlMgr::MoveStageControl is Moving!! Exit MoveFunction %s!", kTipMoving);
        return false;
    }
    // A move that ended off its target left a target the stage is not at: the next one starts
    // from where the stage stands, the position read once it stood, which the polls bring
    // within a period or two. The move counts as under way meanwhile (callers that wait for
    // the stage see it busy); no step starts without that position.
    if (m_stageInfo.IsTargetPending())
        AwaitStandingPlace();
    if (m_stageInfo.IsTargetPending()) {
        m_stageInfo.ClearMovingFlags();
        Tip(kTipPlaceUnknown);
        log->Write(LOG_ERROR, "CStageControlMgr::MoveStageControl %s, no position read since the stage stood!",
                   kTipPlaceUnknown);
        return false;
    }
    double x = 0.0, y = 0.0;
    destination(x, y);
    if (!std::isfinite(x) || !std::isfinite(y)) {
        m_stageInfo.ClearMovingFlags();
        Tip(kTipBorder);
        log->Write(LOG_ERROR, "CStageControlMgr::MoveStageControl IsDestXYCrossTheBorder %s!    dbX:%.6lf, dbY:%.6lf ",
                   kTipBorder, x, y);
        return false;
    }
    const STRUCT_STAGE_STATE_INFO state = m_stageInfo.GetStageStateInfo();
    const STRUCT_STAGE_LBC_SETTING lbcSetting = m_stageInfo.GetLBCSettingInfo();
    const LBCConfig* lbc = m_pConfig->GetLBCSetting();
    // A step taken in one coordinate system, turned into the other's axes.
    auto along = [lbc](double baseX, double baseY, double dX, double dY, double& outX, double& outY) {
        StepAlong(*lbc, dX, dY, outX, outY);
        outX += baseX;
        outY += baseY;
    };

    // Steps are taken from where each source's move starts (its target, or where it stands
    // while no target is set).
    double fromGX = 0.0, fromGY = 0.0, fromLX = 0.0, fromLY = 0.0;
    MoveStartOf(state, false, fromGX, fromGY);
    MoveStartOf(state, true, fromLX, fromLY);
    double tarGX = x, tarGY = y;
    double tarLX = state.m_dbTarLX, tarLY = state.m_dbTarLY;
    if (lbcSetting.m_bLBCPositionMode) {
        if (!m_pLbc || !m_pLbc->HasValidScale()) {
            m_stageInfo.ClearMovingFlags();
            log->Write(LOG_ERROR,
                       "CStageControlMgr::MoveStageControl refused: the LBC position mode needs [LBC] TL above 0!");
            return false;
        }
        if (!lbcSetting.m_bSkipMove)
            along(fromGX, fromGY, x - fromLX, y - fromLY, tarGX, tarGY);
        else
            tarGX = state.m_dbTarGX, tarGY = state.m_dbTarGY;
    } else {
        along(fromLX, fromLY, x - fromGX, y - fromGY, tarLX, tarLY);
    }

    // The range is checked before anything is stored or sent, so a refused target leaves the
    // stage's targets as they were.
    const bool xInside = tarGX >= m_stageInfo.GetPosMinLimit() && tarGX <= m_stageInfo.GetPosMaxLimit();
    const bool yInside = tarGY >= m_stageInfo.GetPosMinLimit() && tarGY <= m_stageInfo.GetPosMaxLimit();
    if (!lbcSetting.m_bSkipMove || !lbcSetting.m_bLBCPositionMode) {
        if (!(xInside && yInside)) {
            m_stageInfo.ClearMovingFlags();
            Tip(kTipBorder);
            log->Write(LOG_ERROR,
                       "CStageControlMgr::MoveStageControl IsDestXYCrossTheBorder %s!    dbX:%.6lf, dbY:%.6lf ",
                       kTipBorder, x, y);
            return false;
        }
    }

    if (lbcSetting.m_bLBCPositionMode) {
        m_pLbc->SendLBCParam(x, y);
        if (lbcSetting.m_bSkipMove) {
            log->Write(LOG_INFO, "StageControlBase::Move skip by LBCSetting!");
            m_stageInfo.ClearSkipMove();
            m_stageInfo.ClearMovingFlags();
            ReportMoveState(false, false);
            NotifyStageMoveFinished();
            return true;
        }
    } else {
        m_stageInfo.SetTarLXY(tarLX, tarLY);
    }
    m_stageInfo.SetTarGXY(tarGX, tarGY);

    if (m_stageInfo.IsStageControlStop()) {
        // Already there: a move that succeeds without moving, no fault and nothing to tell.
        m_stageInfo.ClearMovingFlags();
        log->Write(LOG_INFO, "CStageControlMgr::MoveStageControl the stage stands at the target, no move! dbX:%.6lf, dbY:%.6lf",
                   x, y);
        // Reported as a finished move, as the skip path is: a mark scan waits for it.
        ReportMoveState(false, false);
        NotifyStageMoveFinished();
        return true;
    }

    ReportMoveState(true, true);
    if (!doMove(tarGX, tarGY)) {
        // Part of the move may have gone out before the failure.
        m_stageInfo.TargetNotReached("the move was not sent");
        m_stageInfo.ClearMovingFlags();
        m_stageInfo.SetRunState(0);
        ReportMoveState(false, false);
        log->Write(LOG_ERROR, "CStageControlMgr::MoveStageControl doMove failed!  dbX:%.6lf, dbY:%.6lf", tarGX, tarGY);
        return false;
    }
    return true;
}

bool StageControlBase::StopStageControl()
{
    CKernelLog* log = CKernelLog::GetInstance();
    // With the link down nothing is known to stand: the stop is tried, and its refusal says why.
    if (m_stageInfo.IsMoving() || IsLinkDown()) {
        // Before the stop goes out: the controller may take it, and the stage stand, at once.
        m_stageInfo.TargetNotReached("stop");
        m_bStopOutstanding = true;
        if (!check()) {
            m_bStopOutstanding = false;
            return false;
        }
        log->Write(LOG_INFO, "CStageControlMgr::StopStageControl stop sent!");
        return true;
    }
    Tip(kTipStopped);
    log->Write(LOG_ERROR, "CStageControlMgr::StopStageControl %s!", kTipStopped);
    return false;
}

void StageControlBase::AwaitStandingPlace()
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * uint64_t(PollPeriodMs()) + kPlaceSlackMs);
    m_stageInfo.SetAwaitingPlace(true);
    while (m_stageInfo.IsTargetPending() && !IsLinkDown() && !MoveGivenUp() && std::chrono::steady_clock::now() < deadline)
        StagePauseMs(10);
    m_stageInfo.SetAwaitingPlace(false);
}

void StageControlBase::NoteAnswer()
{
    m_llLastAnswer = std::chrono::steady_clock::now().time_since_epoch().count();
    m_bCallUnanswered = false;
}

void StageControlBase::SetMoveGiveUp(std::function<bool()> giveUp)
{
    std::lock_guard<std::mutex> lock(m_giveUpMutex);
    m_moveGiveUp = giveUp ? std::make_shared<std::function<bool()>>(std::move(giveUp)) : nullptr;
}

bool StageControlBase::MoveGivenUp()
{
    std::shared_ptr<std::function<bool()>> giveUp;
    {
        std::lock_guard<std::mutex> lock(m_giveUpMutex);
        giveUp = m_moveGiveUp;
    }
    return giveUp && (*giveUp)();
}

bool StageControlBase::IsNotAnswering()
{
    if (IsLinkDown() || !IsOpen())
        return false;
    if (m_bCallUnanswered.load())
        return true;
    const int64_t from = std::max(m_llLastAnswer.load(), m_llOpenedAt.load());
    if (from == 0)
        return false;
    const auto since = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(from);
    const uint64_t polls = std::max<uint64_t>(2 * uint64_t(PollPeriodMs()), kMinSilenceMs);
    return since >= std::chrono::milliseconds(std::min<uint64_t>(polls, m_uiSilenceLimitMs.load()));
}

void StageControlBase::NoteOpened()
{
    m_llOpenedAt = std::chrono::steady_clock::now().time_since_epoch().count();
}

void StageControlBase::WatchAnswering()
{
    const bool silent = IsNotAnswering();
    if (m_bSilenceTold.exchange(silent) == silent)
        return;
    if (silent) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "StageControlBase the controller does not answer: %s!", kTipNoAnswer);
        Tip(kTipNoAnswer);
    } else {
        CKernelLog::GetInstance()->Write(LOG_INFO, "StageControlBase the controller answers again");
    }
}

void StageControlBase::StopAcknowledged()
{
    const bool outstanding = m_bStopOutstanding.exchange(false);
    const bool unconfirmed = m_bStopUnconfirmed.exchange(false);
    if (!outstanding && !unconfirmed)
        return;
    m_stageInfo.SetRunState(0);
    m_stageInfo.ClearMovingFlags();
    ReportMoveState(false, false);
    CKernelLog::GetInstance()->Write(LOG_INFO, outstanding ? "CStageControlMgr::StopStageControl!"
                                                           : "CStageControlMgr::StopStageControl stop reported failed was carried out!");
}

void StageControlBase::StopFailed(const std::string& reason, bool notSent)
{
    if (!m_bStopOutstanding.exchange(false))
        return;
    m_bStopUnconfirmed = true;
    CKernelLog::GetInstance()->WriteItems(LOG_ERROR, "CStageControlMgr::StopStageControl not acknowledged: ", reason);
    Tip(notSent && IsLinkDown() ? kTipStopNotSent : kTipStopFailed);
}

void StageControlBase::NoteAtRest(uint64_t seq)
{
    const uint64_t stop = m_ullStopSeq.load();
    if (stop != UINT64_MAX && seq > stop && IsStopUnconfirmed())
        StopAcknowledged();
}

void StageControlBase::StopNotSent(const char* caller)
{
    // Set to use the controller, the link is down: the stop cannot reach it, and saying the
    // stage was never opened would send the operator looking in the wrong place.
    const char* tip = IsLinkDown() ? kTipStopNotSent : kTipNotOpen;
    Tip(tip);
    CKernelLog::GetInstance()->Write(LOG_ERROR, "%s %s!", caller, tip);
}

void StageControlBase::StageControlMoveByDestinationUI(double& x, double& y)
{
    const STRUCT_STAGE_DESTINATION_UI_PARAM p = m_stageInfo.GetStageDestination();
    if (p.m_bIsUV)
        CurrentAdjustMatrix().UV2XY(p.m_dbXU, p.m_dbYV, x, y);
    else
        x = p.m_dbXU, y = p.m_dbYV;
    CKernelLog* log = CKernelLog::GetInstance();
    log->Write(LOG_INFO,
               "CStageControlMgr::StageControlMoveByDestinationUI UIParam[IsUV:%u, IsRelativePosition:%u, XU:%f, "
               "YV:%f], Destination[X:%f, Y:%f]!",
               unsigned(p.m_bIsUV), unsigned(p.m_bIsRelativePosition), p.m_dbXU, p.m_dbYV, x, y);
    if (p.m_bIsRelativePosition) {
        double tx = 0.0, ty = 0.0;
        m_stageInfo.GetMoveStartXY(tx, ty);
        x += tx;
        y += ty;
        log->Write(LOG_INFO, "CStageControlMgr::StageControlMoveByDestinationUI(RelativePosition) Target[X:%f, Y:%f]!",
                   tx, ty);
    }
}

void StageControlBase::calPosByStepUI(double& x, double& y)
{
    const STRUCT_STAGE_STEP_UI_PARAM p = m_stageInfo.GetStageStepParam();
    double a = 0.0, b = 0.0;
    m_stageInfo.GetMoveStartXY(a, b);
    if (p.m_bIsUV) {
        const double sx = a, sy = b;
        CurrentStageTransform().XY2UV(sx, sy, a, b);
    }
    CKernelLog* log = CKernelLog::GetInstance();
    log->Write(LOG_INFO,
               "StageControlBase::calPosByStepUI UIParam[IsUV:%u, StepDirection:%u, XU:%f, YV:%f], "
               "Destination[X:%f, Y:%f]!",
               unsigned(p.m_bIsUV), unsigned(p.m_usStepDirection), p.m_dbStepXU, p.m_dbStepYV, a, b);
    switch (p.m_usStepDirection) {
    case 1:
        b += p.m_dbStepYV;
        break;
    case 2:
        b -= p.m_dbStepYV;
        break;
    case 3:
        a -= p.m_dbStepXU;
        break;
    case 4:
        a += p.m_dbStepXU;
        break;
    default:
        break;
    }
    if (p.m_bIsUV)
        CurrentAdjustMatrix().UV2XY(a, b, x, y);
    else
        x = a, y = b;
    log->Write(LOG_INFO, "StageControlBase::calPosByStepUI(Result) Destination[X:%f, Y:%f]!", x, y);
}

void StageControlBase::NotifyMoveFinished()
{
    m_stageInfo.ClearMovingFlags();
    m_stageInfo.SetRunState(0);
    StagePauseMs(m_uiNotifyDelayMs.load());
    ReportMoveState(false, false);
    NotifyStageMoveFinished();
}

void StageControlBase::UpdateCoordinateInfo()
{
    m_stageInfo.UpdateCurUV();
}

}  // namespace Travine
