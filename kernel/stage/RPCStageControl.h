#pragma once
// RPCStageControl: the stage driver of type 4. It asks the hardware server TravineServer, over
// the ZRUtils RPC connection registered under "TravineServer", to move and stop the stage and
// to report its position. It has no thread of its own: the status loop, the move completions
// and the position polls run on the global thread pool, each holding the shared context.
//
// Close sets the stop flag; the tasks end at their next look at it (a sleeping one at once).
// The destructor waits for them, so none touches the driver after it is gone. A move call
// still unanswered at the close is no task: its completion, whenever it comes, finds the stop
// set and touches nothing, so a silent server holds no close.
//
// The stop goes out as a notification (the server answers nothing to it) and counts only when
// a position read asked after it shows both axes standing; none within the stop time-out gives
// "工件台停止失败", and the stop stays unconfirmed until such a read comes. The move's own poll
// ends at the stop: only the stop's reads clear the moving flags after it. A poll's look at the
// stop and its writes to the cache are one step under the stop mutex, as are the stop's count and
// its acknowledgement: an answer read before the stop is written before the stop's reads count,
// never over them (a move's late answer marked a stage moving that the stop had seen stand). The
// stop mutex is held over the listener calls of that step; nothing under it calls the driver.
// The link is down
// (IsLinkDown) from Open to Close while the connection is not open or the server reports its
// controller down, and while the stage's position is lost: MAX_POSITION_FAILURES reads in a row
// failed with the server there, and no read since showed the stage standing (one is tried at
// each status pass while no move runs). A move whose reads fail so ends, not as a finished move.

#include "stage/StageControlBase.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace Travine {

struct RPCStageContext {
    std::atomic<bool> stop{false};
    std::atomic<bool> connected{false};
    // Tasks running on the pool, and the wake-up of their sleeps.
    std::mutex mutex;
    std::condition_variable cond;
    int tasks = 0;

    // Sleeps up to ms; false when stop was set meanwhile.
    bool Sleep(uint32_t ms);
    void Stop();
};

class RPCStageControl : public StageControlBase {
public:
    static constexpr uint32_t DEFAULT_STATUS_PERIOD_MS = 1000;
    static constexpr uint32_t POSITION_PERIOD_MS = 200;
    static constexpr int MAX_POSITION_FAILURES = 10;

    RPCStageControl(CSystemConfig* config, IStageLbcLoop* lbc);
    ~RPCStageControl() override;

    void SetStatusPeriod(uint32_t ms) { m_uiStatusPeriodMs = ms; }
    static constexpr uint32_t DEFAULT_STOP_TIMEOUT_MS = 3000;
    // How long a stop waits for a position read that shows the stage standing.
    void SetStopTimeout(uint32_t ms) { m_uiStopTimeoutMs = ms; }
    // Waits until no task of the driver runs any more (after Close).
    void WaitForTasks();

    bool Open() override;
    bool Close() override;
    bool IsOpen() override { return m_pContext->connected.load(); }
    bool IsLinkDown() override;
    bool GoHome() override { return false; }
    bool GoHomeAbort() override { return false; }
    bool setStageReset() override { return false; }
    bool check() override;
    bool doMove(double x, double y) override;

private:
    // Runs fn on the global pool, counted in the context.
    void Post(std::function<void()> fn);
    void StatusLoop();
    void PositionPoll();
    // Reads positions until one shows both axes standing (the stop is then acknowledged), the
    // stop time-out passes (it failed; reads go on until one shows it done), a later stop takes
    // over or the driver closes.
    void ConfirmStop(uint64_t stopId);
    // One position read while the position is lost: it is found again when the read shows the
    // stage standing.
    void RecheckLostPosition();

    std::shared_ptr<RPCStageContext> m_pContext;
    std::atomic<uint32_t> m_uiStatusPeriodMs{DEFAULT_STATUS_PERIOD_MS};
    std::atomic<uint32_t> m_uiStopTimeoutMs{DEFAULT_STOP_TIMEOUT_MS};
    std::mutex m_stopMutex;
    std::atomic<uint64_t> m_ullStopId{0};  // changed under m_stopMutex
    std::atomic<bool> m_bOpened{false};  // from Open to Close
    std::atomic<bool> m_bPositionLost{false};
};

}  // namespace Travine
