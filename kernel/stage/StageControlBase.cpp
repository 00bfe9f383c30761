#include "stage/StageControlBase.h"

#include "Common/Log/KernelLog.h"
#include "exposure/MarkFieldMgr.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"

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
    CKernelLog* log = CKernelLog::GetInstance();
    if (!std::isfinite(x) || !std::isfinite(y)) {
        Tip(kTipBorder);
        log->Write(LOG_ERROR, "CStageControlMgr::MoveStageControl IsDestXYCrossTheBorder %s!    dbX:%.6lf, dbY:%.6lf ",
                   kTipBorder, x, y);
        return false;
    }
    // The busy test and setting the flags are one critical section: two callers cannot both
    // start. Every path below that ends without doMove clears the flags again.
    if (!m_stageInfo.TryBeginMove()) {
        Tip(kTipMoving);
        log->Write(LOG_ERROR, "CStageControlMgr::MoveStageControl is Moving!! Exit MoveFunction %s!", kTipMoving);
        return false;
    }
    const STRUCT_STAGE_STATE_INFO state = m_stageInfo.GetStageStateInfo();
    const STRUCT_STAGE_LBC_SETTING lbcSetting = m_stageInfo.GetLBCSettingInfo();
    const LBCConfig* lbc = m_pConfig->GetLBCSetting();
    // A step taken in one coordinate system, turned into the other's axes.
    auto along = [lbc](double baseX, double baseY, double dX, double dY, double& outX, double& outY) {
        if (lbc->XAxisMoveReverse)
            dX = -dX;
        if (lbc->YAxisMoveReverse)
            dY = -dY;
        if (lbc->XYAxisExchange) {
            outX = baseX + dY;
            outY = baseY + dX;
        } else {
            outX = baseX + dX;
            outY = baseY + dY;
        }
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
    const int64_t last = m_llLastAnswer.load();
    if (IsLinkDown() || !IsOpen())
        return false;
    if (m_bCallUnanswered.load())
        return true;
    if (last == 0)
        return false;
    const auto since = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(last);
    return since >= std::chrono::milliseconds(m_uiSilenceLimitMs.load());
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
