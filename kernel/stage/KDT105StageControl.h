#pragma once
// KDT105StageControl: the stage driver of type 2, a Galil controller driving a KDT105 XY stage
// through GCLibWrapper. It initialises the controller from [KDT105], turns moves into Galil
// commands with a speed profile chosen by the distance, polls position ("TPXY") and stop codes
// ("SCXY"), and finds the mechanical origin of both axes with the find-index sequence.
//
// Settings reach a command only as numbers: each [KDT105] command value must be a list of
// numbers separated by commas (empty places allowed), else Open fails naming the key.

#include "foundation/KernelEvent.h"
#include "stage/GCLibWrapper.h"
#include "stage/StageControlBase.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

class KDT105StageControl : public StageControlBase {
public:
    static constexpr uint32_t DEFAULT_IDLE_EXTRA_MS = 300;

    KDT105StageControl(CSystemConfig* config, IStageLbcLoop* lbc);
    ~KDT105StageControl() override;

    // The extra pause of a poll pass while the stage stands (tests).
    void SetIdleExtraDelay(uint32_t ms) { m_uiIdleExtraMs = ms; }
    void SetReplyTimeout(int ms) { m_transport.SetReplyTimeout(ms); }
    // How long a stop waits for the controller to answer its "AB" before it is reported failed.
    void SetStopTimeout(uint32_t ms) { m_uiStopTimeoutMs = ms; }
    static constexpr uint32_t DEFAULT_STOP_TIMEOUT_MS = 3000;
    GCLibWrapper& Transport() { return m_transport; }
    int GetFIStateX();
    int GetFIStateY();

    bool Open() override;
    bool Close() override;
    bool IsOpen() override { return m_transport.IsOpen(); }
    bool IsLinkDown() override;
    // [KDT105] PosDelay (200 when not above 0) and the pause added while the stage stands.
    uint32_t PollPeriodMs() override;
    // The waits between attempts to reopen a lost link: the first, doubled after each failed
    // attempt up to the last (milliseconds).
    void SetReconnectDelays(uint32_t firstMs, uint32_t lastMs)
    {
        m_uiReconnectFirstMs = firstMs;
        m_uiReconnectLastMs = lastMs;
    }
    // Starts the find-index run of both axes; false while the transport is not open.
    bool GoHome() override;
    // Sends "AB" while homing; false when it could not be sent (the link is gone), since then no
    // end-of-homing tip will come. True when no homing runs.
    bool GoHomeAbort() override;
    bool setStageReset() override;
    bool check() override;
    bool doMove(double x, double y) override;

    void USBDataEvent(const std::string& command, const std::string& reply) override;
    void USBSendEvent(const std::string& command) override;
    void USBRecvEvent(const std::string& command, const std::string& reply) override;
    void USBErrorEvent(const std::string& command, const std::string& reason) override;
    void USBLateEvent(const std::string& command, const std::string& reply) override;

private:
    struct Axis;
    bool Send(const std::string& command);
    // Queues the commands ahead of (and instead of) everything not yet sent.
    bool SendFirst(const std::vector<std::string>& commands);
    // Ends the wait for the stop's answer once: StopAcknowledged or StopFailed(reason).
    void EndStopWait(bool acknowledged, const std::string& reason);
    void Trace(const std::string& text);
    bool Initialise();
    void Worker();
    // Worker: notices a lost link and reopens it, waiting longer after each failed attempt.
    // True while the link is up.
    bool KeepLinkUp();
    // The find-index sequence of one axis; true when it was sent. Driver mutex held.
    bool SendFindIndex(char axis);
    void HandleReply(const std::string& prefix, const std::string& reply);
    // A reply of the wrong shape: the line is resynchronised, and the line logged once until
    // an answer of the same kind is good again (GoodAnswer).
    void BadAnswer(const std::string& kind, const std::string& line);
    void GoodAnswer(const std::string& kind);
    // Reports the end of the driver's move (NotifyMoveFinished) once.
    void EndMove();
    // scSeq: the send number of the stop-code poll that the code answers.
    void HandleStopCode(char axis, int code, uint64_t scSeq);

    GCLibWrapper m_transport;
    std::thread m_thread;
    CKernelEvent m_stopEvent;
    std::atomic<uint32_t> m_uiIdleExtraMs{DEFAULT_IDLE_EXTRA_MS};
    std::atomic<uint32_t> m_uiReconnectFirstMs{500};
    std::atomic<uint32_t> m_uiReconnectLastMs{8000};
    std::string m_strAddress;  // as Open gave it to the transport; under m_mutex
    bool m_bLinkLost = false;  // worker only: the loss was reported
    uint32_t m_uiReconnectWaitMs = 0;  // worker only
    std::chrono::steady_clock::time_point m_nextAttempt;  // worker only

    std::recursive_mutex m_mutex;  // the pending set, homing states and find-index speeds
    std::set<std::string> m_pending;
    // The last answer of each poll that went to the log.
    std::map<std::string, std::string> m_lastPollAnswer;
    int m_iFISpeedX = 20000;
    int m_iFISpeedY = 20000;
    int m_eFIStateX = 0;
    int m_eFIStateY = 0;
    bool m_bHoming = false;
    // Send numbers (counted in USBSendEvent): stop codes count for homing only when their poll
    // went out after the homing's "ST" and, for the find-index end, after the axis's "BG".
    uint64_t m_ullSendSeq = 0;
    uint64_t m_ullScSeq = 0;
    uint64_t m_ullHomeSeq = 0;
    uint64_t m_ullBgSeq[2] = {0, 0};
    // Per axis, the stop code whose stop was sent and that the polls have read ever since (0:
    // none): its stop is not sent again.
    int m_iStopCodeActed[2] = {0, 0};
    // Kinds of reply of the wrong shape logged and not answered well since.
    std::set<std::string> m_badAnswerKinds;
    // The send number of the last move's "BGXY": stop codes polled after it tell how the move ended.
    uint64_t m_ullMoveBgSeq = UINT64_MAX;
    // Stop-code polls in a row since then that found both axes at rest away from the target.
    int m_iRestsShortOfTarget = 0;
    // A move of this driver is under way: from doMove until its end is reported or a stop.
    bool m_bMoveActive = false;
    // A stop's "AB" was queued and its answer is awaited until the deadline.
    bool m_bStopAwaited = false;
    std::chrono::steady_clock::time_point m_stopDeadline;
    std::atomic<uint32_t> m_uiStopTimeoutMs{DEFAULT_STOP_TIMEOUT_MS};
    // Cache tickets (CStageControlInfoCache::TakeRequestTicket) of the position and stop-code
    // polls in flight, and of the first stop-code poll of the present rest.
    uint64_t m_ullTpTicket = 0;
    uint64_t m_ullScTicket = 0;
    uint64_t m_ullFirstRestTicket = 0;
    std::string m_strCommands[25];  // the [KDT105] command values as they are sent
};

}  // namespace Travine
