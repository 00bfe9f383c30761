#pragma once
// StageControlBase: the abstract XY-stage driver. The manager owns exactly one, chosen by
// [Workstage] Type, and reaches the stage only through it. Each driver implements the transport
// callbacks (IUSBEvent), open/close, homing, reset, stop (check) and the absolute move (doMove);
// the base holds every decision that does not depend on the controller: the guarded Move, the
// stop, the panel destinations, the end-of-move report and the coordinate refresh.
//
// Positions are stage coordinates in millimetres. Listener calls come on the caller's or the
// driver's threads. All shared state lives in m_stageInfo.

#include "foundation/SystemConfig.h"
#include "stage/StageControlInfoCache.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Travine {

class CSystemConfig;
class ITravineStageControlUIEvent;

// The listener through which a transport reports to its owner.
class IUSBEvent {
public:
    virtual ~IUSBEvent() = default;
    // A complete reply to the command arrived and is to be interpreted.
    virtual void USBDataEvent(const std::string& command, const std::string& reply) { (void)command, (void)reply; }
    // The transport is about to write the command.
    virtual void USBSendEvent(const std::string& command) { (void)command; }
    // The transport wrote the command to the line (before any wait for its reply).
    virtual void USBWrittenEvent(const std::string& command) { (void)command; }
    // The transport received the reply to the command (logging, releasing a pending entry).
    virtual void USBRecvEvent(const std::string& command, const std::string& reply) { (void)command, (void)reply; }
    // The reply to a command whose exchange had failed for want of a reply (USBErrorEvent) came
    // after all: the controller's own answer to that command, late.
    virtual void USBLateEvent(const std::string& command, const std::string& reply) { (void)command, (void)reply; }
    // The exchange of the command failed: the write failed or no reply came in time.
    virtual void USBErrorEvent(const std::string& command, const std::string& reason)
    {
        (void)command, (void)reason;
    }
};

class StageControlBase : public IUSBEvent {
public:
    static constexpr uint32_t DEFAULT_NOTIFY_DELAY_MS = 1000;

    // config must outlive the driver; lbc (the compensation loop) may be null.
    StageControlBase(CSystemConfig* config, IStageLbcLoop* lbc);
    ~StageControlBase() override = default;
    StageControlBase(const StageControlBase&) = delete;
    StageControlBase& operator=(const StageControlBase&) = delete;

    virtual bool Open() = 0;
    virtual bool Close() = 0;
    virtual bool IsOpen() = 0;
    virtual bool GoHome() = 0;
    virtual bool GoHomeAbort() = 0;
    virtual bool setStageReset() = 0;
    // Stops all axes now, ahead of anything queued; true when the stop went out. Never waits
    // on the controller: the driver reports the controller's answer through StopAcknowledged
    // or StopFailed.
    virtual bool check() = 0;
    // Starts an absolute move of both axes; true when the command was handed to the transport.
    virtual bool doMove(double x, double y) = 0;
    // True while the driver is set to use its controller link and the link is down: what the
    // cache shows is then the last value read, not the stage's. False for drivers that do not
    // watch their link.
    virtual bool IsLinkDown() { return false; }
    // True while the driver is open with its link up and its controller owes a reply past its
    // time-out, or has answered nothing since two poll periods (a second at least, the silence
    // limit at most) after its last answer or the open, never answered included: what the cache
    // shows is then the last value read. The manager sets the silence limit from [Workstage]
    // StageSilenceTime when it makes the driver.
    bool IsNotAnswering();
    // The period the driver reads its controller's state at while the stage stands (ms).
    virtual uint32_t PollPeriodMs() { return 1000; }
    void SetSilenceLimit(uint32_t ms) { m_uiSilenceLimitMs = ms; }
    // Asked while a move waits on its controller: true gives the wait up (the field step's
    // stop, the shut-down). Null for none. Any thread.
    void SetMoveGiveUp(std::function<bool()> giveUp);
    uint32_t GetSilenceLimit() const { return m_uiSilenceLimitMs.load(); }
    static constexpr uint32_t DEFAULT_SILENCE_LIMIT_MS = MachineWaitConfig{}.StageSilenceTime;

    // The guarded absolute move; every move of the system goes through it.
    bool Move(double x, double y);
    // Move to where destination says, asked once the move has begun and the stage's place is
    // known: a step from the target of a move that ended off it starts where the stage stands.
    bool MoveTo(const std::function<void(double&, double&)>& destination);
    // Stops the stage if it is moving; true when the stop was sent. The stage counts as stopped
    // only once the controller acknowledged it (StopAcknowledged).
    bool StopStageControl();
    // The controller acknowledged the stop, or showed it carried out (both axes at rest in a
    // poll asked after it): flags and run state cleared, (false, false) to the listener. This
    // also ends a stop reported failed, whose acknowledgement came late. Any thread; nothing
    // when no stop is outstanding or unconfirmed.
    void StopAcknowledged();
    // The stop was not acknowledged (no answer in time, refused, link gone): the tip
    // "工件台停止失败" and a log line with the reason; the stage stays marked moving, since it
    // is not known to stand, and the stop stays unconfirmed until StopAcknowledged. A stop that
    // never reached the line (notSent) while the link is down says "工件台连接断开，停止未发出"
    // instead. Any thread; nothing when no stop is outstanding.
    void StopFailed(const std::string& reason, bool notSent = false);
    // A stop was reported failed and nothing has shown it carried out since.
    bool IsStopUnconfirmed() const { return m_bStopUnconfirmed.load(); }
    // The destination of a panel destination move (does not move).
    void StageControlMoveByDestinationUI(double& x, double& y);
    // The destination of a panel step (does not move).
    void calPosByStepUI(double& x, double& y);
    // Ends a move after the stage has settled: clears the flags, waits, then reports.
    void NotifyMoveFinished();
    // Recomputes the current U and V from the current X and Y.
    void UpdateCoordinateInfo();

    void SetUIEvent(std::shared_ptr<ITravineStageControlUIEvent> listener);
    std::shared_ptr<ITravineStageControlUIEvent> GetUIEvent() const;
    int GetStageType() const { return m_iStageType; }
    // The wait of NotifyMoveFinished.
    void SetNotifyDelay(uint32_t ms) { m_uiNotifyDelayMs = ms; }

    CStageControlInfoCache m_stageInfo;

protected:
    // Move, its moving flags set: waits, within two poll periods and a second, for the position
    // that settles a target not reached; returns early once the link is down or the move is
    // given up.
    void AwaitStandingPlace();
    // Listener helpers; each does nothing without a listener.
    void Tip(const std::string& text);
    void ReportMoveState(bool xMoving, bool yMoving);
    void ReportCommand(const std::string& text);
    void ReportCoordinateChanged();
    // The end of a move as every driver reports it: flags and run state cleared, (false,
    // false) to the listener, the mark-field manager told.
    void ReportMoveEnded();
    // The controller answered (any reply), or the link was just opened.
    void NoteAnswer();
    // A call got no answer in time: the controller counts as not answering (IsNotAnswering)
    // until it answers again.
    void NoteNoAnswer() { m_bCallUnanswered = true; }
    // The link was opened: the silence of a controller that never answers is counted from here.
    void NoteOpened();
    // Worker: tells the operator ("工件台无应答") and the log once when the controller falls
    // silent, and the log when it answers again.
    void WatchAnswering();
    // The give-up of SetMoveGiveUp says to give the move's wait up.
    bool MoveGivenUp();
    // The driver's own count of its commands or reads stood at seq when a stop's command went
    // out: polls numbered above it were asked after the stop.
    void NoteStopSent(uint64_t seq) { m_ullStopSeq = seq; }
    // A poll numbered seq found both axes at rest. Asked after the last stop went out, it shows
    // that stop carried out: a stop reported failed ends here as acknowledged. Any thread.
    void NoteAtRest(uint64_t seq);
    // check could not hand the stop to its transport: the tip "工件台连接断开，停止未发出" while
    // the link is down (IsLinkDown), else "工件台未打开", and a log line naming the caller.
    void StopNotSent(const char* caller);

    CSystemConfig* m_pConfig;
    IStageLbcLoop* m_pLbc;
    int m_iStageType = 0;
    // A stop was sent and its answer has not been reported yet.
    std::atomic<bool> m_bStopOutstanding{false};
    // A stop was reported failed; a late acknowledgement or polls at rest still end it.
    std::atomic<bool> m_bStopUnconfirmed{false};
    std::atomic<uint64_t> m_ullStopSeq{UINT64_MAX};  // NoteStopSent; none yet
    std::atomic<int64_t> m_llLastAnswer{0};  // steady-clock ticks; 0 before the first
    std::atomic<int64_t> m_llOpenedAt{0};    // steady-clock ticks of the last NoteOpened
    std::atomic<bool> m_bSilenceTold{false};  // WatchAnswering
    std::atomic<uint32_t> m_uiSilenceLimitMs{DEFAULT_SILENCE_LIMIT_MS};
    std::atomic<uint32_t> m_uiNotifyDelayMs{DEFAULT_NOTIFY_DELAY_MS};
    std::atomic<bool> m_bCallUnanswered{false};

private:
    std::mutex m_giveUpMutex;
    std::shared_ptr<std::function<bool()>> m_moveGiveUp;
    mutable std::mutex m_listenerMutex;
    std::shared_ptr<ITravineStageControlUIEvent> m_pUIEvent;
};

// Tells the registered mark-field manager that a stage move ended (nothing when none is).
void NotifyStageMoveFinished();

}  // namespace Travine
