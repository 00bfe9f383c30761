/*
 * Drives a two-axis stage through text commands and keeps a cached picture of it by polling. The
 * worker asks for position, motor states and faults in turn; the replies come back through
 * USBDataEvent, which updates m_stageInfo and then looks whether a commanded move has ended. Reads
 * are numbered from one counter, and a move or a stop notes the counter's value, so that motor
 * states asked for earlier can't be taken as its result. m_mutex covers the pending reads and the
 * move and stop bookkeeping, m_threadMutex the worker and its flags. The link must be up before
 * doMove or check can send anything.
 */
#include "stage/ACSPLStageControl.h"

#include "Common/Log/KernelLog.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlUtils.h"
#include "stage/StageText.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace Travine {
namespace {

// These texts are sent and later compared with the command the callbacks hand back, so they must
// match to the character: "KILL (0,1)" has a space where "FPOS(0,1)" has none.
constexpr const char* kFpos = "FPOS(0,1)";
constexpr const char* kKill = "KILL (0,1)";
constexpr const char* kHalt = "HALT (0,1)";
// USBRecvEvent releases just these texts after a good reply. A query added to StatusLoop has to be
// listed here too, or its pending entry stays and Query skips it for as long as the link holds.
constexpr const char* kStatusTexts[] = {"FPOS(0,1)", "MST(0)", "MST(1)", "FAULT(0)", "FAULT(1)"};
constexpr size_t kMaxCommand = 100;  // a formatted command stays below this many characters
constexpr uint32_t kQueryGapMs = 10;

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Six decimals, whatever the locale ("%lf" / "%.6lf" in the C locale).
std::string Fixed6(double v)
{
    // The largest double has 309 digits before the point; with sign, point and six decimals that
    // makes 317 characters, so the buffer holds every finite value. 12.5 becomes "12.500000".
    char text[400];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? std::string(text, r.ptr) : std::string("nan");
}

}  // namespace

ACSPLStageControl::ACSPLStageControl(CSystemConfig* config, IStageLbcLoop* lbc)
    : StageControlBase(config, lbc), m_wrapper(config)
{
    m_iStageType = 3;
    const ACSPLConfig* a = m_pConfig->GetACSPLSetting();
    m_stageInfo.SetRangeLimits(a->PosMaxLimit, a->PosMinLimit);
    m_wrapper.SetListener(this);
}

// Close joins the worker first, so no poll is running when the listener goes. SetListener then
// waits for a callback still at work, since callbacks hold the shared side of the lock it takes
// exclusively.
ACSPLStageControl::~ACSPLStageControl()
{
    Close();
    // No callback may reach this driver once its members start to go.
    m_wrapper.SetListener(nullptr);
    m_wrapper.Release();
}

std::set<std::string> ACSPLStageControl::PendingQueries()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::set<std::string> out;
    for (const auto& [text, seq] : m_pending)
        out.insert(text);
    return out;
}

bool ACSPLStageControl::IsWorkerRunning()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    return m_thread.joinable();
}

// True does not mean that the link is up: with OpenModel off nothing is connected, and otherwise
// the connection attempt goes on in the background until OnConnected runs.
bool ACSPLStageControl::Open()
{
    const ACSPLConfig* a = m_pConfig->GetACSPLSetting();
    if (!a->OpenModel)
        return true;
    if (a->IP.empty()) {
        Log()->Write(LOG_ERROR, "ACSPLStageControl::Open [ACSPL] IP is empty, no controller to connect to!");
        return false;
    }
    std::string address = a->IP + ":" + std::to_string(unsigned(a->Port));
    if (address.size() >= kMaxCommand) {
        Log()->Write(LOG_ERROR, "ACSPLStageControl::Open [ACSPL] IP is too long (%u characters)",
                     unsigned(a->IP.size()));
        return false;
    }
    return m_wrapper.connect(address, [this] { OnConnected(); }, [this] { OnDisconnected(); });
}

bool ACSPLStageControl::IsLinkDown()
{
    return m_pConfig->GetACSPLSetting()->OpenModel && !m_wrapper.isConnected();
}

// With PosDelay 0 and the default extra pause this gives 200 + 300 = 500 ms. The short gaps
// between the queries of a pass, up to 45 ms together, are not counted.
uint32_t ACSPLStageControl::PollPeriodMs()
{
    const int32_t delay = m_pConfig->GetACSPLSetting()->PosDelay;
    return uint32_t(delay <= 0 ? 200 : delay) + m_uiIdleExtraMs.load();
}

bool ACSPLStageControl::Close()
{
    // No wait on the controller holds the close: a move's and the connection work's end now.
    ++m_ullMoveEpoch;
    m_wrapper.AbandonCalls();
    const bool result = m_wrapper.isConnected() ? m_wrapper.close() : (m_wrapper.close(), false);
    // The thread is moved out under the lock but joined without it: the worker needs m_threadMutex
    // to see m_bStop, so a join under the lock would hang. A second Close finds no thread to join.
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_threadMutex);
        m_bStop = true;  // never reset: a closed driver polls no more
        worker.swap(m_thread);
    }
    m_wake.notify_all();
    if (worker.joinable())
        worker.join();
    return result;
}

// Called for the first connection and for each reconnection. The first starts the worker; later
// ones find it alive and only raise m_bConnectWork, which wakes it to run RunConnectedWork again.
void ACSPLStageControl::OnConnected()
{
    if (m_wrapper.isConnected()) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            // Reads of the lost link will never answer: the worker asks again.
            m_pending.clear();
        }
        NoteAnswer();  // the silence is counted from the connection
        std::lock_guard<std::mutex> lock(m_threadMutex);
        if (!m_bStop) {
            m_bConnectWork = true;
            if (!m_thread.joinable())
                m_thread = std::thread([this] { StatusLoop(); });
            m_wake.notify_all();
            return;  // the worker sends the tip once its work is done
        }
    }
    Tip("工件台连接成功");
}

void ACSPLStageControl::OnDisconnected()
{
    Log()->Write(LOG_WARN, "ACSPLStageControl link to %s down", m_wrapper.address().c_str());
    // Whatever moved, or whichever controller answers next, that controller says where it stands.
    m_stageInfo.TargetNotReached("link to the controller lost");
    Tip("工件台连接错误");
    // A move under way can be followed no more: it ends, not as a finished move (the stage did
    // not arrive anywhere known), and the motor states of the controller that answers next say
    // whether anything still moves.
    bool moving = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        moving = m_bMoveActive;
        m_bMoveActive = false;
        // Both axes count as moving, and as read number 0, until each is read again. Number 0 is
        // never above m_ullMoveSeq, so nothing read over the old link can end a later move.
        m_bMstMoving[0] = m_bMstMoving[1] = true;
        m_ullMstSeq[0] = m_ullMstSeq[1] = 0;
    }
    if (moving || m_stageInfo.IsMoving()) {
        Log()->Write(LOG_ERROR, "ACSPLStageControl move ended by the lost link");
        m_stageInfo.ClearMovingFlags();
        m_stageInfo.SetRunState(0);
        ReportMoveState(false, false);
    }
}

// The fault clear is waited for, while the three writes are only started. The tip goes out even
// when one of them fails.
void ACSPLStageControl::RunConnectedWork()
{
    if (m_wrapper.isConnected()) {
        if (!m_wrapper.sendCommand("FCLEAR(0,1)"))
            Log()->Write(LOG_WARN, "ACSPLStageControl FCLEAR(0,1) not acknowledged");
        m_wrapper.sendSetData("TARGRAD(0)", 0.0002);
        m_wrapper.sendSetData("TARGRAD(1)", 0.0002);
        m_wrapper.sendSetData("SETTLE(0)", 20);
    }
    Tip("工件台连接成功");
}

// While m_bConnectWork is raised every wait returns false at once, so the rest of a poll pass runs
// without its gaps and the loop soon reaches the place where the work is done and the flag
// lowered.
bool ACSPLStageControl::WaitStop(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_threadMutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStop || m_bConnectWork; });
    return m_bStop;
}

void ACSPLStageControl::Query(const std::string& text, int kind)
{
    if (!m_wrapper.isConnected())
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_pending.count(text))
            return;
        // Numbers start at 1, which leaves 0 free to mean "no read". The entry is made before the
        // read goes out, because the reply may arrive before sendGetData returns.
        m_pending[text] = ++m_ullReadSeq;
        // The ticket is taken when the position is asked for, not when it arrives; USBDataEvent
        // hands it back to the cache together with the reply.
        if (text == kFpos)
            m_ullFposTicket = m_stageInfo.TakeRequestTicket();
    }
    // Not under m_mutex: the wrapper calls the listener under its own lock, and the completions
    // take that lock first and then m_mutex. A read that cannot start releases the text at once.
    m_wrapper.sendGetData(text, kind);
}

void ACSPLStageControl::StatusLoop()
{
    Query(kFpos, 3);
    if (WaitStop(5))
        return;
    for (;;) {
        bool work = false;
        {
            // The flag is lowered before the work starts, so a reconnection during the work raises
            // it again and gets its own run.
            std::lock_guard<std::mutex> lock(m_threadMutex);
            if (m_bStop)
                return;
            work = m_bConnectWork;
            m_bConnectWork = false;
        }
        if (work)
            RunConnectedWork();
        const int32_t delay = m_pConfig->GetACSPLSetting()->PosDelay;
        if (WaitStop(uint32_t(delay <= 0 ? 200 : delay)))
            return;
        if (m_uiIdleExtraMs.load() > 0 && m_stageInfo.IsStageControlStop() && WaitStop(m_uiIdleExtraMs.load()))
            return;
        Query(kFpos, 3);
        if (WaitStop(kQueryGapMs))
            return;
        Query("MST(0)", 0);
        if (WaitStop(kQueryGapMs))
            return;
        Query("MST(1)", 0);
        if (WaitStop(kQueryGapMs))
            return;
        Query("FAULT(0)", 0);
        if (WaitStop(kQueryGapMs))
            return;
        Query("FAULT(1)", 0);
        if (WaitStop(5))
            return;
    }
}

// Receives the answers to reads and to the two stop commands. For a read it runs before
// USBRecvEvent, so the entry in m_pending still tells which read the reply belongs to. A reply
// that can't be parsed is logged and leaves the cached state as it was.
void ACSPLStageControl::USBDataEvent(const std::string& command, const std::string& reply)
{
    if (command == kKill || command == kHalt) {
        StopAnswered(command, true, std::string());
        return;
    }
    Log()->Write(LOG_INFO, "ACSPLStageControl USBDataEvent  CMD: %s    Recv: %s", command.c_str(), reply.c_str());
    if (command == kFpos) {
        // "12.500000,3.250000" gives x = 12.5 and y = 3.25. Without a comma the first part is the
        // whole reply and y stays empty, so a single number is refused.
        const size_t comma = reply.find(',');
        const auto x = ParseDecimal(std::string_view(reply).substr(0, comma));
        const auto y = comma == std::string::npos ? std::nullopt
                                                  : ParseDecimal(std::string_view(reply).substr(comma + 1));
        if (!x || !y) {
            Log()->Write(LOG_ERROR, "ACSPLStageControl position reply is not two numbers: %s", reply.c_str());
            return;
        }
        uint64_t ticket = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            ticket = m_ullFposTicket;  // one position read in flight at a time
        }
        m_stageInfo.SetCurGXY(*x, *y, ticket);
        ReportCoordinateChanged();
    } else if (command == "MST(0)" || command == "MST(1)" || command == "FAULT(0)" || command == "FAULT(1)") {
        const auto value = ParseInteger(reply);
        if (!value) {
            Log()->Write(LOG_ERROR, "ACSPLStageControl %s reply is not a number: %s", command.c_str(), reply.c_str());
            return;
        }
        // The axis digit stands before the closing bracket: "MST(0)" has '0' as its last but one
        // character and is X, "FAULT(1)" has '1' and is Y.
        const bool x = command.back() == '0' || command[command.size() - 2] == '0';
        const long long v = *value;
        if (command[0] == 'M') {
            uint64_t restSeq = 0;  // both axes at rest: the number of the older of their reads
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                const auto it = m_pending.find(command);
                // A reply with no pending entry gets number 0 and so can't count as newer than any
                // move.
                m_ullMstSeq[x ? 0 : 1] = it == m_pending.end() ? 0 : it->second;
                m_bMstMoving[x ? 0 : 1] = (v >> 5) & 1;
                // The older read decides, because both must have started after a stop's commands
                // to prove rest: reads 41 and 44 give 41. While either axis moves the number stays
                // 0.
                if (!m_bMstMoving[0] && !m_bMstMoving[1])
                    restSeq = std::min(m_ullMstSeq[0], m_ullMstSeq[1]);
            }
            if (x) {
                // Bit 4 is the in-position flag and bit 5 the moving flag: 16 means in position
                // and at rest, 32 moving, 48 both flags set.
                m_stageInfo.SetXStateBit3Flag((v >> 3) & 1);
                m_stageInfo.SetXInPositionFlag((v >> 4) & 1);
                m_stageInfo.SetXMovingFlag((v >> 5) & 1);
            } else {
                m_stageInfo.SetYStateBit3Flag((v >> 3) & 1);
                m_stageInfo.SetYInPositionFlag((v >> 4) & 1);
                m_stageInfo.SetYMovingFlag((v >> 5) & 1);
            }
            NoteAtRest(restSeq);
        } else {
            if (x)
                m_stageInfo.SetXFaultFlag(v > 0);
            else
                m_stageInfo.SetYFaultFlag(v > 0);
            if (v != 0) {
                Log()->Write(LOG_WARN, "ACSPLStageControl %s = %lld, clearing", command.c_str(), v);
                m_wrapper.sendCommand(x ? "FCLEAR(0)" : "FCLEAR(1)");
            }
        }
    }
    EndMoveIfArrived();
    Log()->Write(LOG_INFO, "ACSPLStageControl USBDataEvent END======> CMD: %s    Recv: %s", command.c_str(),
                 reply.c_str());
}

// Runs after each parsed reply, so the one that completes the picture ends the move, whichever
// axis it is for. If PTP was acknowledged at read 57, reads 58 and 59 count, but a read 57 still
// under way may show the stage before it set off.
void ACSPLStageControl::EndMoveIfArrived()
{
    const STRUCT_STAGE_MOVE_FLAGS flags = m_stageInfo.GetMoveFlags();
    if (!flags.m_bXInPosition || !flags.m_bYInPosition || flags.m_bXMoving || flags.m_bYMoving)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Only motor states read after the controller took the move count, and only once.
        if (!m_bMoveActive || m_ullMstSeq[0] <= m_ullMoveSeq || m_ullMstSeq[1] <= m_ullMoveSeq)
            return;
        m_bMoveActive = false;
    }
    Log()->Write(LOG_INFO, "ACSPLStageControl StageControl Over!");
    m_stageInfo.SetRunState(0);
    ReportMoveState(false, false);
    // The stable time is in seconds: 0.3 pauses 300 ms between the report that motion ended and
    // the notice that the move is finished.
    const double stable = m_stageInfo.GetLBCSettingInfo().m_dbStableTime;
    if (stable > 0)
        StagePauseMs(uint32_t(stable * 1000.0));
    NotifyStageMoveFinished();
    // Lowered so that the next move needs fresh in-position readings from both axes.
    m_stageInfo.SetXInPositionFlag(false);
    m_stageInfo.SetYInPositionFlag(false);
}

void ACSPLStageControl::USBSendEvent(const std::string& command)
{
    ReportCommand(" SEND: " + command);
}

void ACSPLStageControl::USBRecvEvent(const std::string& command, const std::string& reply)
{
    NoteAnswer();
    m_failureLines.Reset();
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const char* text : kStatusTexts)
            if (command.find(text) != std::string::npos)
                m_pending.erase(text);
    }
    if (m_pConfig->GetACSPLSetting()->IsShowQueryCmd)
        ReportCommand(" RECV: " + reply);
}

// Gets failed reads as well as failed stop commands. Releasing the text lets the next poll pass
// ask again; a stop command was never pending and goes to StopAnswered instead.
void ACSPLStageControl::USBErrorEvent(const std::string& command, const std::string& reason)
{
    if (uint64_t held = 0; m_failureLines.Allow(command + '|' + reason, held))
        Log()->Write(LOG_WARN, "ACSPLStageControl read of %s failed: %s (%llu more not logged)", command.c_str(),
                     reason.c_str(), (unsigned long long)held);
    if (command == kKill || command == kHalt) {
        StopAnswered(command, false, reason);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_pending.erase(command);
}

// The wrapper asks the predicate about every 10 ms while it waits, so a changed epoch ends the
// wait soon after a stop or close. A time-out marks the controller as not answering only while the
// link is up, as a lost link is shown by IsLinkDown.
bool ACSPLStageControl::MoveCommand(const std::string& text, uint64_t epoch)
{
    const int r = m_wrapper.runCommand(text, [this, epoch] { return m_ullMoveEpoch.load() != epoch || MoveGivenUp(); });
    if (r == 0)
        return true;
    if (r == ACS_ERR_TIMEOUT && m_wrapper.isConnected())
        NoteNoAnswer();
    Log()->Write(LOG_ERROR, "ACSPLStageControl doMove %s failed! %s", text.c_str(), acs_strerror(r));
    return false;
}

bool ACSPLStageControl::doMove(double x, double y)
{
    Log()->Write(LOG_INFO, "ACSPLStageControl ready doMove! dbX: %.6lf, dbY: %.6lf", x, y);
    if (!m_wrapper.isConnected()) {
        Log()->Write(LOG_ERROR, "ACSPLStageControl doMove Error, because Not Open!");
        return false;
    }
    // Taken once before the first command: a stop at any later point changes the counter, and the
    // commands still to come see it too.
    const uint64_t epoch = m_ullMoveEpoch.load();
    // For 12.5 and 3.25 the text is "PTP (0,1), 12.500000, 3.250000", 30 characters. Only a huge
    // coordinate reaches the limit, and it is refused before the axes are enabled.
    const std::string ptp = "PTP (0,1), " + Fixed6(x) + ", " + Fixed6(y);
    if (ptp.size() >= kMaxCommand) {
        Log()->Write(LOG_ERROR, "ACSPLStageControl doMove command of %u characters refused!", unsigned(ptp.size()));
        return false;
    }
    // Each command only once the one before was taken: after a failure nothing more goes out.
    if (!MoveCommand(kACSPLCMD_ENABLE, epoch))
        return false;
    Log()->Write(LOG_INFO, "ACSPLStageControl  doMove! kACSPLCMD_ENABLE runned");
    // The speeds depend on the target and are divided by 1000 before sending: 50000 goes out as
    // "VEL(0)=50.000000". Both must be taken before PTP starts the motion.
    if (!MoveCommand("VEL(0)=" + Fixed6(m_stageInfo.GetSpeedX(x) / 1000.0), epoch) ||
        !MoveCommand("VEL(1)=" + Fixed6(m_stageInfo.GetSpeedY(y) / 1000.0), epoch) || !MoveCommand(ptp, epoch))
        return false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Number and flag change under one lock, so EndMoveIfArrived can't see the new move with
        // the old number. True from here means the move has begun, not that it has arrived.
        m_ullMoveSeq = m_ullReadSeq;
        m_bMoveActive = true;
        m_stageInfo.SetRunState(1);
    }
    return true;
}

// Despite its name this stops the stage: it sends KILL and HALT and returns once they are on their
// way.
bool ACSPLStageControl::check()
{
    // A move whose commands are still waited for goes no further.
    ++m_ullMoveEpoch;
    // Neither command is waited for here: their answers end the stop (StopAnswered), so the
    // caller never waits on a silent controller.
    if (IsLinkDown()) {
        StopNotSent("ACSPLStageControl::check");
        return false;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Set before sending, as an answer that finds no answers due is dropped by StopAnswered.
        m_iStopAnswersDue = 2;
        m_bStopAcknowledged = false;
        m_strStopFailure.clear();
    }
    // Stopping before anything goes out: an answer may come before this returns.
    const int16_t runState = m_stageInfo.GetRunState();
    m_stageInfo.SetRunState(3);
    int sent = 0;
    for (const char* text : {kKill, kHalt}) {
        // A command that could not be sent gets no callback, so it is counted here as a failed
        // answer; otherwise the count would never reach 0 and the stop would not end.
        if (m_wrapper.sendCommandAsync(text))
            ++sent;
        else
            StopAnswered(text, false, "not sent");
    }
    if (sent == 0) {
        m_stageInfo.SetRunState(runState);
        StopNotSent("ACSPLStageControl::check");
        return false;
    }
    {
        // Reads started from here on go out behind the stop's commands: their motor states
        // tell whether it was carried out.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The move is dropped so that an arrival seen from now on is not reported as a finished
        // move.
        m_bMoveActive = false;
        NoteStopSent(m_ullReadSeq);
    }
    return true;
}

// If KILL fails and HALT is answered, the count goes 2, 1, 0 and the stop is acknowledged; only
// two failures make it fail, with both reasons joined. The outcome is copied under the lock and
// reported after it is released.
void ACSPLStageControl::StopAnswered(const std::string& command, bool ok, const std::string& reason)
{
    bool done = false, acknowledged = false;
    std::string failure;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_iStopAnswersDue <= 0)
            return;
        if (ok)
            m_bStopAcknowledged = true;
        else
            m_strStopFailure += command + ": " + reason + "; ";
        done = --m_iStopAnswersDue == 0;
        acknowledged = m_bStopAcknowledged;
        failure = m_strStopFailure;
    }
    if (!done)
        return;
    if (acknowledged)
        StopAcknowledged();
    else
        StopFailed(failure);
}

}  // namespace Travine
