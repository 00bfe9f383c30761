#pragma once
// ACSPLStageControl: the stage driver of type 3, the two axes 0 (X) and 1 (Y) of an ACS
// SPiiPlus controller driven with ACSPL+ commands through ACSPLWrapper. A worker polls the
// position ("FPOS(0,1)"), the motor states ("MST(n)") and the fault words ("FAULT(n)"), at most
// one read of each in flight; a read that fails releases its text, and so does a reconnection,
// so polling never stops for good.
//
// A move's commands (ENABLE, the speeds, PTP) are each waited for; the move ends at the first
// that fails, and its wait ends at once for a stop, the close or the caller's give-up
// (SetMoveGiveUp): a silent controller holds neither. A command unanswered marks the controller
// not answering; a lost link shows as IsLinkDown.
//
// A commanded move ends once: when both axes report in position and not moving in motor-state
// reads started after the controller acknowledged the "PTP". A stop reported failed ends once
// motor-state reads started after its commands show both axes at rest. The work after a connection (fault
// clear, target radius, settle time) runs on the worker, never on the client's event loop,
// whose thread the acknowledgements need.

#include "Common/Log/LogRepeatLimit.h"
#include "stage/ACSPLWrapper.h"
#include "stage/StageControlBase.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace Travine {

class ACSPLStageControl : public StageControlBase {
public:
    static constexpr uint32_t DEFAULT_IDLE_EXTRA_MS = 300;
    static constexpr const char* kACSPLCMD_ENABLE = "ENABLE (0,1)";

    ACSPLStageControl(CSystemConfig* config, IStageLbcLoop* lbc);
    ~ACSPLStageControl() override;

    // The extra pause of a poll pass while the stage stands (tests).
    void SetIdleExtraDelay(uint32_t ms) { m_uiIdleExtraMs = ms; }
    ACSPLWrapper& Transport() { return m_wrapper; }
    // Texts whose read is under way (tests).
    std::set<std::string> PendingQueries();
    bool IsWorkerRunning();

    bool Open() override;
    bool Close() override;
    bool IsOpen() override { return m_wrapper.isConnected(); }
    // Set to use the controller ([ACSPL] OpenModel) and its connection is not up.
    bool IsLinkDown() override;
    // [ACSPL] PosDelay (200 when not above 0) and the pause added while the stage stands.
    uint32_t PollPeriodMs() override;
    bool GoHome() override { return false; }
    bool GoHomeAbort() override { return false; }
    bool setStageReset() override { return false; }
    bool check() override;
    bool doMove(double x, double y) override;

    void USBDataEvent(const std::string& command, const std::string& reply) override;
    void USBSendEvent(const std::string& command) override;
    void USBRecvEvent(const std::string& command, const std::string& reply) override;
    void USBErrorEvent(const std::string& command, const std::string& reason) override;

    void OnConnected();
    void OnDisconnected();

private:
    void StatusLoop();
    // Waits up to ms; true when the worker is to stop. Returns early for a connection's work.
    bool WaitStop(uint32_t ms);
    void RunConnectedWork();
    // Starts the read of the text unless one is under way.
    void Query(const std::string& text, int kind);
    void EndMoveIfArrived();
    // One of the stop's two commands was answered (or failed): the last answer ends the stop,
    // acknowledged when either command was.
    void StopAnswered(const std::string& command, bool ok, const std::string& reason);
    // One command of a move, waited for until it is answered or the move is given up (a stop,
    // the close, the caller's give-up); false, with the controller marked not answering when
    // it did not answer, when it failed.
    bool MoveCommand(const std::string& text, uint64_t epoch);

    ACSPLWrapper m_wrapper;
    std::thread m_thread;
    std::mutex m_threadMutex;  // the worker, its stop and wake flags
    std::condition_variable m_wake;
    bool m_bStop = false;
    bool m_bConnectWork = false;
    std::atomic<uint32_t> m_uiIdleExtraMs{DEFAULT_IDLE_EXTRA_MS};
    std::atomic<uint64_t> m_ullMoveEpoch{0};  // counts stops and closes: a move started before gives up

    std::recursive_mutex m_mutex;  // the pending set and the move bookkeeping
    std::map<std::string, uint64_t> m_pending;  // text -> number of its read
    uint64_t m_ullReadSeq = 0;     // reads started so far
    uint64_t m_ullMoveSeq = 0;     // reads started when the last PTP was acknowledged
    uint64_t m_ullMstSeq[2] = {0, 0};  // number of the read behind each axis's motor state
    bool m_bMstMoving[2] = {true, true};  // the moving bit of each axis's last motor state
    bool m_bMoveActive = false;    // a move was commanded and has not ended
    uint64_t m_ullFposTicket = 0;  // cache ticket of the position read under way (or last)
    int m_iStopAnswersDue = 0;     // answers of the stop's commands still to come
    bool m_bStopAcknowledged = false;
    std::string m_strStopFailure;
    CLogRepeatLimit m_failureLines;  // failed reads of a silent controller, every poll pass
};

}  // namespace Travine
