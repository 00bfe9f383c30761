#pragma once
// CStageControlMgr: the kernel's single entry point to the stage. Init reads the stage
// switches, creates the driver that [Workstage] Type selects (1 PPX50, 2 KDT105, 3 ACSPL,
// 4 RPC) and opens it; the manager offers the moves of the panel, the exposure and the mark
// scans, stop, homing, reset, the coordinate refresh and the beam-position compensation (LBC)
// commands, and holds the user interface's stage listener.
//
// The driver, once created, is never replaced. With a Type outside 1 to 4 there is no driver:
// the manager then keeps a driverless state cache, so GetStageControlInfoCache never returns
// null, and every move returns false.

#include "stage/StageControlBase.h"
#include "stage/StageControlInfoCache.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Travine {

class CPGNetwork;
class CSystemConfig;
class LBCControl;

// The listener through which the stage reports to the user interface. Calls come on kernel
// threads; an implementation forwards them to its own thread.
class ITravineStageControlUIEvent {
public:
    virtual ~ITravineStageControlUIEvent() = default;
    // A short message for the operator ("工件台未打开" and the like).
    virtual void StageControlTipsEvent(const std::string& text) { (void)text; }
    // The moving flags changed.
    virtual void StageControlMoveStateEvent(bool xMoving, bool yMoving) { (void)xMoving, (void)yMoving; }
    // A command or reply for the command log (" SEND:..." or " RECV:...").
    virtual void StageControlCommandEvent(const std::string& text) { (void)text; }
    // The current position changed.
    virtual void StageControlUpdateCoordinateInfoEvent() {}
    // The LBC origin of the LBC setting block changed.
    virtual void StageControlUpdateLBCOriginParamEvent() {}
};

class CStageControlMgr {
public:
    static constexpr uint32_t DEFAULT_SIMULATED_STEP_MS = 500;

    // Builds the driver of a type over the manager's settings and compensation loop; null for
    // a type it does not know.
    using DriverFactory = std::function<std::unique_ptr<StageControlBase>(int type, CSystemConfig*, IStageLbcLoop*)>;

    // The process-wide manager over the process-wide settings, link and loop.
    static CStageControlMgr* GetInstance();

    // A manager over the given settings and link with a compensation loop of its own (tests);
    // both must outlive it.
    CStageControlMgr(CSystemConfig* config, CPGNetwork* link);
    virtual ~CStageControlMgr();
    CStageControlMgr(const CStageControlMgr&) = delete;
    CStageControlMgr& operator=(const CStageControlMgr&) = delete;

    // Replaces the drivers built by type (tests); call before the driver is created.
    void SetDriverFactory(DriverFactory factory);
    // The wait of a simulated field step.
    void SetSimulatedStepTime(uint32_t ms) { m_uiSimulatedStepMs = ms; }

    // Init runs the compensation loop again for a cache made by an earlier start; UnInit ends
    // the loop (joined) before anything else. UnInit drops the queued commands, closes the
    // driver and returns once the command running on the command thread has ended and the
    // thread with it (with a driver or without one); false without a driver.
    bool Init();
    bool UnInit();

    StageControlBase* CreateStageControl();
    CStageControlInfoCache* GetStageControlInfoCache();
    // The cache if one exists, without creating a driver (the compensation loop's threads).
    CStageControlInfoCache* GetExistingInfoCache() const { return m_pCache.load(); }
    int GetStageControlType();
    // The driver's controller link is down: the cache holds the last values read.
    bool IsLinkDown();
    // The driver's controller has answered nothing for its silence limit (StageControlBase).
    bool IsNotAnswering();
    // [Workstage] OpenWorkstageModel as the last Init read it.
    bool IsWorkstageOpen() const { return m_bOpenWorkstageModel.load(); }
    void SetStageControlUIEvent(std::shared_ptr<ITravineStageControlUIEvent> listener);
    // A message for the operator through the stage listener (StageControlTipsEvent), if one is set.
    void TipOperator(const std::string& text);
    LBCControl* GetLBCControl() { return Lbc(); }

    bool StageControlMoveByCustomUI(double x, double y);
    bool StageControlMoveByDestinationUI();
    bool StageControlMoveByStepUI();
    // One field step in U and V (the exposure worker, the mark scans).
    bool StageControlMoveDeltaUV(double du, double dv);
    // The exposure's field step: StageControlMoveDeltaUV, with a move that waits on its
    // controller given up as soon as the field-step give-up holds (the exposure's stop).
    bool FieldStep(double du, double dv);
    // What gives a field step's wait up; the kernel's manager asks the kernel's exposure
    // whether its stop was asked. Set before the exposure runs.
    void SetFieldStepGiveUp(std::function<bool()> giveUp) { m_fieldStepGiveUp = std::move(giveUp); }
    bool Stop();
    bool GoHome();
    bool GoHomeAbort();
    bool setStageReset();
    void UpdateCoordinateInfo();
    void UpdateLBCOriginParam();

    // The stage's command thread: the user interface's moves, homing and reset run there, never
    // on the GUI thread (a silent controller holds each of them up to its time-outs). Runs task
    // there after those already queued; false, with nothing run, while 16 wait, or once the
    // manager is being destroyed. Tasks run in order, one at a time.
    bool PostCommand(std::function<void()> task);
    // Drops the queued commands that have not begun (a stop goes before them); their tasks do
    // not run. The number dropped.
    size_t DropQueuedCommands();
    static constexpr size_t MAX_QUEUED_COMMANDS = 16;

    bool GetLbcStatus();
    bool LbcReset();
    bool LbcGetAdjustParam();
    int LbcGetOrigin();
    bool LbcApplyParam(double rotU, double gainA, double rotV, double gainB);
    bool SetLbcOpen(bool on);

private:
    std::function<bool()> m_fieldStepGiveUp;
    // The process-wide manager: its loop is LBCControl::GetInstance.
    explicit CStageControlMgr(CSystemConfig* config);

    LBCControl* Lbc();
    StageControlBase* Driver();
    std::shared_ptr<ITravineStageControlUIEvent> Listener() const;
    std::unique_ptr<StageControlBase> MakeDriver(int type);

    CSystemConfig* m_pConfig;
    std::unique_ptr<LBCControl> m_ownedLbc;  // null for the process-wide manager

    std::mutex m_createMutex;
    DriverFactory m_factory;
    std::unique_ptr<StageControlBase> m_pStageControl;
    std::unique_ptr<CStageControlInfoCache> m_pSpareCache;
    std::atomic<StageControlBase*> m_pDriver{nullptr};
    std::atomic<CStageControlInfoCache*> m_pCache{nullptr};

    mutable std::mutex m_listenerMutex;
    std::shared_ptr<ITravineStageControlUIEvent> m_pUIEvent;

    std::atomic<bool> m_bOpenWorkstageModel{false};
    std::atomic<bool> m_bOpenNetworkModel{false};
    std::atomic<bool> m_bRpcConnection{false};  // this manager opened the "TravineServer" connection
    std::atomic<uint32_t> m_uiSimulatedStepMs{DEFAULT_SIMULATED_STEP_MS};

    // The command thread, started by the first PostCommand.
    void CommandLoop();
    void StopCommandThread();
    // Drops the queued commands, waits for the running one and ends the thread; commands may
    // be posted again afterwards. Does nothing on the command thread itself.
    void FinishCommandThread();
    std::mutex m_commandMutex;
    std::condition_variable m_commandCond;
    std::deque<std::function<void()>> m_commands;
    bool m_bCommandsEnd = false;
    std::thread m_commandThread;
};

}  // namespace Travine
