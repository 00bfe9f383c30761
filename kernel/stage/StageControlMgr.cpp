/*
 * Makes the one stage driver the settings ask for, passes moves from the panel and the exposure
 * worker on to it, and runs posted commands one at a time on a thread of their own. The position
 * cache lives inside the driver; when no driver can be made a spare cache takes its place.
 * Relative steps start from the target held in the cache and go through the driver's MoveTo, or
 * are written straight into the cache when they are simulated. Init reads its switches from the
 * settings, so those must be loaded first. UnInit keeps driver and cache, so a later Init starts
 * again with both.
 */
#include "stage/StageControlMgr.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ExposureControl.h"
#include "exposure/ExposureStage.h"
#include "exposure/PGNetwork.h"
#include "foundation/SystemConfig.h"
#include "stage/ACSPLStageControl.h"
#include "stage/KDT105StageControl.h"
#include "stage/LBCControl.h"
#include "stage/PPX50StageControl.h"
#include "stage/RPCStageControl.h"
#include "stage/RpcConnection.h"
#include "foundation/FileHelpers.h"
#include "stage/StageControlUtils.h"

#include <algorithm>
#include <cmath>

namespace Travine {
namespace {

// The stage as the exposure worker sees it: the manager's field step and its cache's tests.
class CStageForExposure final : public CExposureStage {
public:
    explicit CStageForExposure(CStageControlMgr* mgr) : m_pMgr(mgr) {}
    // Goes through FieldStep rather than the plain step, so that a stop of the exposure can end
    // the wait.
    bool StageControlMoveDeltaUV(double du, double dv) override { return m_pMgr->FieldStep(du, dv); }
    bool IsMoving() override { return m_pMgr->GetStageControlInfoCache()->IsMoving(); }
    bool IsStageControlStop() override { return m_pMgr->GetStageControlInfoCache()->IsStageControlStop(); }
    // A stage switched off stands where its simulated steps put it.
    bool IsPositionReadSinceRest() override
    {
        return !m_pMgr->IsWorkstageOpen() || m_pMgr->GetStageControlInfoCache()->IsPositionReadSinceRest();
    }
    // A stage switched off loses no link in a field step: its steps are simulated.
    bool IsLinkDown() override { return m_pMgr->IsWorkstageOpen() && m_pMgr->IsLinkDown(); }
    bool IsNotAnswering() override { return m_pMgr->IsWorkstageOpen() && m_pMgr->IsNotAnswering(); }
    // Gives the speed in millimetres per second of the slower axis that takes part in the step,
    // since that axis decides how long the step lasts.
    double StepSpeed(double du, double dv) override
    {
        // The profiles hold micrometres per second, chosen by the distance of each axis.
        CStageControlInfoCache* cache = m_pMgr->GetStageControlInfoCache();
        double x = 0.0, y = 0.0;
        cache->GetMoveStartXY(x, y);
        // The cache takes destinations, not distances, so the step is added to the place where the
        // move would start.
        const double sx = cache->GetSpeedX(x + du), sy = cache->GetSpeedY(y + dv);
        // An axis without a step is left out: with 20 um/s on X and 100 on Y, a step on both gives
        // 20 (0.02 returned), a step on Y alone gives 100. Two zero steps end up with the Y speed.
        const double slowest = du != 0.0 && dv != 0.0 ? std::min(sx, sy) : du != 0.0 ? sx : sy;
        return slowest / 1000.0;
    }
    void AbandonMove() override
    {
        m_pMgr->Stop();
        CStageControlInfoCache* cache = m_pMgr->GetStageControlInfoCache();
        // The target is marked as not reached before the flags clear. Once IsMoving turns false
        // another move could begin, and it must find the target pending instead of starting from a
        // place the stage never got to.
        cache->TargetNotReached("field step given up");
        cache->ClearMovingFlags();
        cache->SetRunState(0);
    }
    void StopMove() override { m_pMgr->Stop(); }
    // Unlike AbandonMove this sends no stop and leaves the moving flags and the run state alone;
    // only the target loses its standing.
    void TargetMissed() override { m_pMgr->GetStageControlInfoCache()->TargetNotReached("stood off target"); }
    void SetStageBusyFlag(bool busy) override { m_pMgr->GetStageControlInfoCache()->SetStageBusyFlag(busy); }
    int16_t GetRunState() override { return m_pMgr->GetStageControlInfoCache()->GetRunState(); }
    ExposureStagePosition GetStagePosition() override
    {
        // One copy, taken under the cache's mutex, so position, mode and targets belong to the
        // same moment.
        const STRUCT_STAGE_STATE_INFO s = m_pMgr->GetStageControlInfoCache()->GetStageStateInfo();
        ExposureStagePosition p;
        p.CurrentU = s.m_dbCurU;
        p.CurrentV = s.m_dbCurV;
        // The source that is in charge supplies the destination. While its target is unset, this
        // hands on -99.99 and not a real place.
        p.DestU = s.m_bLBCPositionMode ? s.m_dbTarLU : s.m_dbTarGU;
        p.DestV = s.m_bLBCPositionMode ? s.m_dbTarLV : s.m_dbTarGV;
        return p;
    }
    CStageControlMgr* Manager() const { return m_pMgr; }

private:
    CStageControlMgr* m_pMgr;
};

// The newest manager serves the exposure worker; a manager going away withdraws only itself.
void RegisterForExposure(CStageControlMgr* mgr)
{
    CExposureStage::SetInstance(std::make_shared<CStageForExposure>(mgr));
}

// A stage of another type fails the cast and one made by a newer manager holds another pointer, so
// both stay registered.
void WithdrawFromExposure(CStageControlMgr* mgr)
{
    auto current = std::dynamic_pointer_cast<CStageForExposure>(CExposureStage::GetInstance());
    if (current && current->Manager() == mgr)
        CExposureStage::SetInstance(nullptr);
}

}  // namespace

CStageControlMgr* CStageControlMgr::GetInstance()
{
    // The lambda runs once, even with several first callers, and the give-up test is in place
    // before anyone gets the pointer.
    static CStageControlMgr* instance = [] {
        static CStageControlMgr mgr(CSystemConfig::GetInstance());
        // The kernel's exposure steps the kernel's stage: its stop gives a step's wait up.
        mgr.SetFieldStepGiveUp([] { return CExposureControl::GetInstance()->GetExposureControlInfo().IsStopExposure(); });
        return &mgr;
    }();
    return instance;
}

CStageControlMgr::CStageControlMgr(CSystemConfig* config) : m_pConfig(config)
{
    RegisterForExposure(this);
}

// With a link of its own the manager also owns its compensation loop. Lbc() then returns that loop
// instead of the shared one, and the destructor has to stop it.
CStageControlMgr::CStageControlMgr(CSystemConfig* config, CPGNetwork* link)
    : m_pConfig(config), m_ownedLbc(std::make_unique<LBCControl>(config, link, this))
{
    RegisterForExposure(this);
}

// The thread starts with the first accepted command. The limit counts waiting commands only, as
// the running one has already left the queue. A command must not let an exception out, because
// that would end the process.
bool CStageControlMgr::PostCommand(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_commandMutex);
    if (m_bCommandsEnd || m_commands.size() >= MAX_QUEUED_COMMANDS) {
        CKernelLog::GetInstance()->Write(LOG_WARN, "CStageControlMgr::PostCommand refused: %u commands wait",
                                         unsigned(m_commands.size()));
        return false;
    }
    if (!m_commandThread.joinable())
        m_commandThread = std::thread([this] { CommandLoop(); });
    m_commands.push_back(std::move(task));
    m_commandCond.notify_all();
    return true;
}

size_t CStageControlMgr::DropQueuedCommands()
{
    // Declared outside the lock so that the dropped commands are destroyed after the mutex is
    // released; something they captured may call back into the queue as it goes.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        dropped.swap(m_commands);
    }
    if (!dropped.empty())
        CKernelLog::GetInstance()->Write(LOG_INFO, "CStageControlMgr::DropQueuedCommands %u commands dropped",
                                         unsigned(dropped.size()));
    return dropped.size();
}

void CStageControlMgr::CommandLoop()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_commandMutex);
            m_commandCond.wait(lock, [this] { return m_bCommandsEnd || !m_commands.empty(); });
            if (m_commands.empty())
                return;  // ending, nothing left
            task = std::move(m_commands.front());
            m_commands.pop_front();
        }
        // Runs without the mutex, so a long move does not block PostCommand and a command may post
        // or drop others itself.
        task();
    }
}

// Waits for the command that is running but discards those behind it. Must not be called on the
// command thread, which cannot join itself. With the end flag set, PostCommand refuses, so no new
// thread appears during the join.
void CStageControlMgr::StopCommandThread()
{
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_bCommandsEnd = true;
        m_commands.clear();
    }
    m_commandCond.notify_all();
    if (m_commandThread.joinable())
        m_commandThread.join();
}

CStageControlMgr::~CStageControlMgr()
{
    // Commands use the driver and the cache, so their thread ends before either is taken down. The
    // exposure's adapter goes next because it holds a bare pointer to this manager.
    StopCommandThread();
    WithdrawFromExposure(this);
    // The loop's thread reads the cache: it ends before the driver goes.
    if (m_ownedLbc)
        m_ownedLbc->Stop();
    if (auto* driver = m_pDriver.load())
        driver->Close();
    // The shared pointers are cleared before the objects behind them are destroyed, so a later
    // load finds null.
    m_pCache = nullptr;
    m_pDriver = nullptr;
    m_pStageControl.reset();
    m_pSpareCache.reset();
}

LBCControl* CStageControlMgr::Lbc()
{
    return m_ownedLbc ? m_ownedLbc.get() : &LBCControl::GetInstance();
}

// Counts only until a driver exists, because CreateStageControl keeps the one it has. A factory
// set here takes precedence over the configured Type.
void CStageControlMgr::SetDriverFactory(DriverFactory factory)
{
    std::lock_guard<std::mutex> lock(m_createMutex);
    m_factory = std::move(factory);
}

// Called with m_createMutex held. An unknown type gives null: Init then fails, and
// GetStageControlInfoCache falls back to the spare cache.
std::unique_ptr<StageControlBase> CStageControlMgr::MakeDriver(int type)
{
    if (m_factory)
        return m_factory(type, m_pConfig, Lbc());
    switch (type) {
    case 1:
        return std::make_unique<CPPX50StageControl>(m_pConfig, Lbc());
    case 2:
        return std::make_unique<KDT105StageControl>(m_pConfig, Lbc());
    case 3:
        return std::make_unique<ACSPLStageControl>(m_pConfig, Lbc());
    case 4:
        return std::make_unique<RPCStageControl>(m_pConfig, Lbc());
    default:
        return nullptr;
    }
}

bool CStageControlMgr::Init()
{
    // A cache made by an earlier start stays; its compensation loop, ended at UnInit, runs again
    // over the settings just read. A new cache starts the loop itself.
    if (m_pCache.load())
        Lbc()->Start();
    m_bOpenWorkstageModel = m_pConfig->GetBaseSetting()->OpenWorkstageModel;
    m_bOpenNetworkModel = m_pConfig->GetBaseSetting()->OpenNetworkModel;
    // A stage switched off counts as started. Its steps are simulated, and the driver is made by
    // the first call that needs it.
    if (!m_bOpenWorkstageModel)
        return true;
    // After an earlier start this returns the same driver, so Type matters only when the driver is
    // first made.
    StageControlBase* driver = CreateStageControl();
    if (!driver) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CStageControlMgr::Init no stage driver for [Workstage] Type %d!",
                                         int(m_pConfig->GetBaseSetting()->Type));
        return false;
    }
    if (driver->GetStageType() == 4) {
        // Without the connection the driver acts as for an unreachable server.
        m_bRpcConnection = OpenTravineServerConnection(GetAppDirectory());
    }
    return driver->Open();
}

bool CStageControlMgr::UnInit()
{
    DropQueuedCommands();  // nothing queued for the stage runs after the close
    // The loop reads the settings, which the next start reads anew.
    if (m_pCache.load())
        Lbc()->Halt();
    StageControlBase* driver = Driver();
    if (!driver) {
        // Without a driver too, nothing posted before the close runs after it.
        FinishCommandThread();
        return false;
    }
    const bool closed = driver->Close();
    // The exchange lets only one caller close the connection, and only if Init opened it.
    if (m_bRpcConnection.exchange(false)) {
        // Its pending calls end at once, so the driver's tasks end too.
        CloseTravineServerConnection();
    }
    if (auto* rpc = dynamic_cast<RPCStageControl*>(driver))
        rpc->WaitForTasks();
    // A command running on the stage thread (a move queued by a window just before the close)
    // ends against the closed driver before the kernel's other parts go; otherwise it would
    // finish during the process's exit, after the objects it reports to were destroyed.
    FinishCommandThread();
    return closed;
}

void CStageControlMgr::FinishCommandThread()
{
    // Reached when a command itself triggers the close: joining would make the thread wait for
    // itself, so it is left running.
    if (m_commandThread.joinable() && m_commandThread.get_id() == std::this_thread::get_id())
        return;
    StopCommandThread();
    // A later start posts commands again (PostCommand starts a new thread).
    std::lock_guard<std::mutex> lock(m_commandMutex);
    // The flag is reset only after the join; earlier, the old thread could miss the end and wait
    // on for commands.
    m_bCommandsEnd = false;
}

// Never creates a driver, so null means none has been made yet.
StageControlBase* CStageControlMgr::Driver()
{
    return m_pDriver.load();
}

// The first test avoids the mutex once the driver exists. The second, under the mutex, catches a
// driver made by another thread in between, so two are never built.
StageControlBase* CStageControlMgr::CreateStageControl()
{
    if (StageControlBase* driver = m_pDriver.load())
        return driver;
    std::lock_guard<std::mutex> lock(m_createMutex);
    if (m_pStageControl)
        return m_pStageControl.get();
    m_pStageControl = MakeDriver(m_pConfig->GetBaseSetting()->Type);
    if (!m_pStageControl)
        return nullptr;
    m_pStageControl->SetSilenceLimit(m_pConfig->GetMachineWaitSetting()->StageSilenceTime);
    m_pStageControl->SetUIEvent(Listener());
    m_pCache = &m_pStageControl->m_stageInfo;
    // Published last: other threads load this pointer without the mutex and must find the silence
    // limit and the listener already set.
    m_pDriver = m_pStageControl.get();
    return m_pStageControl.get();
}

// The spare cache is kept until the manager goes, so a pointer handed out earlier stays valid even
// if a driver is made later.
CStageControlInfoCache* CStageControlMgr::GetStageControlInfoCache()
{
    if (StageControlBase* driver = CreateStageControl())
        return &driver->m_stageInfo;
    std::lock_guard<std::mutex> lock(m_createMutex);
    if (m_pStageControl)
        return &m_pStageControl->m_stageInfo;
    if (!m_pSpareCache) {
        // Constructing a cache also starts the compensation loop, so it is made once and under the
        // mutex.
        m_pSpareCache = std::make_unique<CStageControlInfoCache>(m_pConfig, Lbc());
        m_pCache = m_pSpareCache.get();
    }
    return m_pSpareCache.get();
}

int CStageControlMgr::GetStageControlType()
{
    StageControlBase* driver = Driver();
    return driver ? driver->GetStageType() : 0;
}

bool CStageControlMgr::IsNotAnswering()
{
    StageControlBase* driver = Driver();
    return m_bOpenWorkstageModel.load() && driver && driver->IsNotAnswering();
}

bool CStageControlMgr::IsLinkDown()
{
    StageControlBase* driver = Driver();
    return driver && driver->IsLinkDown();
}

// The listener is stored and its mutex released before the driver is asked for, because creating a
// driver reads the listener under that same mutex and would otherwise lock up. A driver that
// already exists gets the new listener through SetUIEvent.
void CStageControlMgr::SetStageControlUIEvent(std::shared_ptr<ITravineStageControlUIEvent> listener)
{
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        m_pUIEvent = listener;
    }
    if (StageControlBase* driver = CreateStageControl())
        driver->SetUIEvent(std::move(listener));
}

void CStageControlMgr::TipOperator(const std::string& text)
{
    if (auto listener = Listener())
        listener->StageControlTipsEvent(text);
}

// Returns a counted copy: the listener stays alive during a callback even if it is replaced
// meanwhile, and callbacks run without the mutex.
std::shared_ptr<ITravineStageControlUIEvent> CStageControlMgr::Listener() const
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    return m_pUIEvent;
}

bool CStageControlMgr::StageControlMoveByCustomUI(double x, double y)
{
    StageControlBase* driver = CreateStageControl();
    if (!driver)
        return false;
    CKernelLog::GetInstance()->Write(LOG_INFO, "CStageControlMgr::StageControlMoveByCustomUI Destination[X:%f, Y:%f]!",
                                     x, y);
    return driver->Move(x, y);
}

bool CStageControlMgr::StageControlMoveByDestinationUI()
{
    StageControlBase* driver = CreateStageControl();
    if (!driver)
        return false;
    // MoveTo gets a function instead of a point, so the destination is worked out when the driver
    // calls it and not when the button was pressed.
    return driver->MoveTo([driver](double& x, double& y) { driver->StageControlMoveByDestinationUI(x, y); });
}

bool CStageControlMgr::StageControlMoveByStepUI()
{
    StageControlBase* driver = CreateStageControl();
    if (!driver)
        return false;
    return driver->MoveTo([driver](double& x, double& y) { driver->calPosByStepUI(x, y); });
}

// Hangs the give-up test on the driver for this one step and takes it off afterwards, so that
// later panel moves do not end with the exposure. Without a driver or a test it is a plain step.
bool CStageControlMgr::FieldStep(double du, double dv)
{
    StageControlBase* driver = CreateStageControl();
    if (!driver || !m_fieldStepGiveUp)
        return StageControlMoveDeltaUV(du, dv);
    driver->SetMoveGiveUp(m_fieldStepGiveUp);
    const bool moved = StageControlMoveDeltaUV(du, dv);
    driver->SetMoveGiveUp(nullptr);
    return moved;
}

bool CStageControlMgr::StageControlMoveDeltaUV(double du, double dv)
{
    CKernelLog* log = CKernelLog::GetInstance();
    StageControlBase* driver = CreateStageControl();
    if (!driver)
        return false;
    // A step that is not finite would pass through the matrix into the target, and later relative
    // steps would build on it.
    if (!std::isfinite(du) || !std::isfinite(dv)) {
        if (auto listener = Listener())
            listener->StageControlTipsEvent("工件台目标值越界");
        log->Write(LOG_ERROR, "CStageControlMgr::StageControlMoveDeltaUV refused: step [deltaU:%f, deltaV:%f]!", du,
                   dv);
        return false;
    }
    double dx = 0.0, dy = 0.0;
    CurrentAdjustMatrix().DeltaUV2DeltaXY(du, dv, dx, dy);
    log->Write(LOG_INFO,
               "CStageControlMgr::StageControlMoveDeltaUV Destination[deltaU:%f, deltaV:%f] "
               "Destination[deltaX:%f, deltaY:%f]!",
               du, dv, dx, dy);
    CStageControlInfoCache& cache = driver->m_stageInfo;
    // Reads the start when it is called, so steps add up from the target: at target X 10 a dx of
    // 0.5 gives 10.5, and the next one 11. Using the target and not the measured position keeps
    // small arrival errors from adding up.
    const auto stepped = [&cache, dx, dy](double& x, double& y) {
        cache.GetMoveStartXY(x, y);
        x += dx;
        y += dy;
    };
    // A zero step needs no motion and takes the simulated path even with the stage on. A real step
    // on a closed driver fails instead of being simulated, so the caller does not carry on as if
    // the stage had moved.
    if (m_pConfig->GetBaseSetting()->OpenWorkstageModel && (du != 0.0 || dv != 0.0))
        return driver->IsOpen() ? driver->MoveTo(stepped) : false;
    double x = 0.0, y = 0.0;
    stepped(x, y);
    // Stage switched off, or a zero step: the move is simulated.
    StagePauseMs(m_uiSimulatedStepMs.load());
    cache.SetTargetXY(x, y);
    // The flags clear before the position goes in, so the position is not older than the rest they
    // mark. The listeners hear of the move last, when target, flags and position agree.
    cache.ClearMovingFlags();
    cache.SetSimulatedGXY(x, y);
    NotifyStageMoveFinished();
    return true;
}

// Goes to the driver on the caller's thread, not through the command queue, so it need not wait
// behind a running move. Commands still queued stay there until DropQueuedCommands.
bool CStageControlMgr::Stop()
{
    StageControlBase* driver = CreateStageControl();
    return driver ? driver->StopStageControl() : false;
}

bool CStageControlMgr::GoHome()
{
    StageControlBase* driver = CreateStageControl();
    return driver ? driver->GoHome() : false;
}

bool CStageControlMgr::GoHomeAbort()
{
    StageControlBase* driver = CreateStageControl();
    return driver ? driver->GoHomeAbort() : false;
}

bool CStageControlMgr::setStageReset()
{
    StageControlBase* driver = CreateStageControl();
    if (!driver) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CStageControlMgr::setStageReset failed：stageControl_ is null !");
        return false;
    }
    return driver->setStageReset();
}

void CStageControlMgr::UpdateCoordinateInfo()
{
    // Reached from the link's dispatch thread: never creates the driver.
    StageControlBase* driver = Driver();
    if (!driver)
        return;
    // The driver updates first, so a listener that reads the cache in its callback finds the new
    // values.
    driver->UpdateCoordinateInfo();
    if (auto listener = Listener())
        listener->StageControlUpdateCoordinateInfoEvent();
}

void CStageControlMgr::UpdateLBCOriginParam()
{
    if (auto listener = Listener())
        listener->StageControlUpdateLBCOriginParamEvent();
}

// With the network model off there is no pattern generator to ask, so this reports success without
// touching the loop.
bool CStageControlMgr::GetLbcStatus()
{
    return m_bOpenNetworkModel ? Lbc()->QueryLbcStatus() : true;
}

bool CStageControlMgr::LbcReset()
{
    // The old compensation target is dropped even with the network off, so the next relative move
    // in position mode starts from the current position.
    GetStageControlInfoCache()->ResetTarL();
    return m_bOpenNetworkModel ? Lbc()->LbcReset() : true;
}

bool CStageControlMgr::LbcGetAdjustParam()
{
    return m_bOpenNetworkModel ? Lbc()->GetAdjustParamFromMarks() : true;
}

int CStageControlMgr::LbcGetOrigin()
{
    return m_bOpenNetworkModel ? Lbc()->GetOriginFromMarks() : 1;
}

// Rotations and gains alternate and are all doubles, so a swapped pair would compile unnoticed;
// keep the order the loop expects.
bool CStageControlMgr::LbcApplyParam(double rotU, double gainA, double rotV, double gainB)
{
    return m_bOpenNetworkModel ? Lbc()->ApplyLbcParam(rotU, gainA, rotV, gainB) : true;
}

bool CStageControlMgr::SetLbcOpen(bool on)
{
    return m_bOpenNetworkModel ? Lbc()->SetLbcOpen(on) : true;
}

}  // namespace Travine
