#include "stage/KDT105StageControl.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlMgr.h"
#include "stage/StageText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace Travine {
namespace {

constexpr size_t kMaxCommand = 100;  // a filled command must stay below this many characters
constexpr int kSpeedFactor = 200;
constexpr const char* kTipShortOfTarget = "工件台未到达目标位置";
constexpr int64_t kMaxStopCode = 255;

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Controller counts of a target, truncated toward zero. A product that lies within rounding
// error of a whole count is that count: 0.0007 mm at 200 counts per micrometre comes out as
// 139.99999999999997 and must give 140, not 139.
int32_t Counts(double v)
{
    const double nearest = std::nearbyint(v);
    const double slack = 1e-6 + 8.0 * std::fabs(v) * std::numeric_limits<double>::epsilon();
    const double t = std::fabs(v - nearest) <= slack ? nearest : std::trunc(v);
    if (std::isnan(t))
        return 0;
    if (t >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (t <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return int32_t(t);
}

std::string TrimReply(std::string r)
{
    while (!r.empty() && (r.back() == ':' || r.back() == '\r' || r.back() == '\n'))
        r.pop_back();
    while (!r.empty() && (r.front() == '\r' || r.front() == '\n' || r.front() == ' '))
        r.erase(0, 1);
    return r;
}

// The [KDT105] command values: the three always sent, then the NeedInit ones in their order.
std::vector<std::pair<const char*, const std::string*>> CommandSettings(const KDT105Config& k)
{
    return {{"AC", &k.AC}, {"DC", &k.DC}, {"SP", &k.SP}, {"CE", &k.CE}, {"CN", &k.CN}, {"CP", &k.CP},
            {"DB", &k.DB}, {"DS", &k.DS}, {"ER", &k.ER}, {"FC", &k.FC}, {"FN", &k.FN}, {"FV", &k.FV},
            {"IL", &k.IL}, {"K1", &k.K1}, {"K2", &k.K2}, {"K3", &k.K3}, {"KD", &k.KD}, {"KI", &k.KI},
            {"KP", &k.KP}, {"MT", &k.MT}, {"OE", &k.OE}, {"TL", &k.TL}, {"TM", &k.TM}, {"ZN", &k.ZN},
            {"ZP", &k.ZP}};
}

}  // namespace

KDT105StageControl::KDT105StageControl(CSystemConfig* config, IStageLbcLoop* lbc) : StageControlBase(config, lbc)
{
    m_iStageType = 2;
    const KDT105Config* k = m_pConfig->GetKDT105Setting();
    m_stageInfo.SetRangeLimits(k->PosMaxLimit, k->PosMinLimit);
    m_transport.SetEventSink(this);
}

KDT105StageControl::~KDT105StageControl()
{
    Close();
    m_transport.Close();
}

int KDT105StageControl::GetFIStateX()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_eFIStateX;
}

int KDT105StageControl::GetFIStateY()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_eFIStateY;
}

bool KDT105StageControl::Send(const std::string& command)
{
    if (command.size() >= kMaxCommand) {
        Log()->Write(LOG_ERROR, "KDT105StageControl command of %u characters refused!", unsigned(command.size()));
        return false;
    }
    return m_transport.Send(command);
}

bool KDT105StageControl::SendFirst(const std::vector<std::string>& commands)
{
    if (!m_transport.SendFirst(commands))
        return false;
    // The polls dropped with the queue are asked again by the next pass.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_pending.erase("TPXY");
    m_pending.erase("SCXY");
    return true;
}

void KDT105StageControl::EndStopWait(bool acknowledged, const std::string& reason)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_bStopAwaited)
            return;
        m_bStopAwaited = false;
    }
    if (acknowledged)
        StopAcknowledged();
    else
        StopFailed(reason);
}

void KDT105StageControl::USBErrorEvent(const std::string& command, const std::string& reason)
{
    if (command == "AB")
        EndStopWait(false, "AB: " + reason);
}

bool KDT105StageControl::Open()
{
    const KDT105Config* k = m_pConfig->GetKDT105Setting();
    if (!k->OpenModel)
        return true;
    // Every command value is checked before anything goes out.
    const auto settings = CommandSettings(*k);
    for (size_t i = 0; i < settings.size(); ++i) {
        const auto list = NormalizeNumberList(*settings[i].second, true);
        if (!list) {
            Log()->Write(LOG_ERROR, "KDT105StageControl::Open [KDT105] %s is not a list of numbers: %s",
                         settings[i].first, settings[i].second->c_str());
            return false;
        }
        m_strCommands[i] = std::string(settings[i].first) + " " + *list;
        if (m_strCommands[i].size() >= kMaxCommand) {
            Log()->Write(LOG_ERROR, "KDT105StageControl::Open [KDT105] %s is too long (%u characters)",
                         settings[i].first, unsigned(settings[i].second->size()));
            return false;
        }
    }
    const std::string address = k->IP + " --subscribe ALL";
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_strAddress = address;
    }
    if (!m_transport.Open(address))
        return false;
    NoteAnswer();  // the silence is counted from the open
    if (!Initialise()) {
        Log()->Write(LOG_ERROR, "KDT105StageControl::Open initialisation could not be queued!");
        return false;
    }
    m_stopEvent.Reset();
    if (!m_thread.joinable())
        m_thread = std::thread([this] { Worker(); });
    return true;
}

bool KDT105StageControl::Initialise()
{
    bool ok = Send("MOXY");
    const size_t count = m_pConfig->GetKDT105Setting()->NeedInit ? 25 : 3;
    for (size_t i = 0; i < count; ++i)
        ok = Send(m_strCommands[i]) && ok;
    return ok;
}

bool KDT105StageControl::Close()
{
    // The driver thread first: it may be asking the transport whether it is open while the
    // transport's close waits for its sender thread.
    m_stopEvent.Set();
    if (m_thread.joinable())
        m_thread.join();
    const bool open = m_transport.IsOpen();
    m_transport.Close();
    // A homing cannot go on without the link: a driver opened again starts with none running.
    // Polls still queued went with the transport's queue unsent; left pending they would never
    // be asked again after the next open.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bHoming = false;
    m_bMoveActive = false;
    m_pending.erase("FIX");
    m_pending.erase("FIY");
    m_pending.erase("TPXY");
    m_pending.erase("SCXY");
    return open;
}

bool KDT105StageControl::GoHome()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Without a link nothing would run and no end-of-homing tip would ever come, whether or not
    // a homing was under way when the link went.
    if (!m_transport.IsOpen())
        return false;
    if (m_bHoming) {
        Log()->Write(LOG_WARN, "KDT105StageControl::GoHome:FI is running");
        return true;
    }
    m_bHoming = true;
    m_ullHomeSeq = UINT64_MAX;  // until the "ST" below has gone out
    Send("ST");
    if (m_pending.insert("FIX").second)
        m_eFIStateX = 1;
    if (m_pending.insert("FIY").second)
        m_eFIStateY = 1;
    return true;
}

bool KDT105StageControl::GoHomeAbort()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bHoming)
        return SendFirst({"AB"});
    Log()->Write(LOG_WARN, "KDT105StageControl::GoHomeAbort:FI is not running");
    return true;
}

bool KDT105StageControl::setStageReset()
{
    if (!m_transport.IsOpen())
        return false;
    return Send("DP 0,0");
}

bool KDT105StageControl::check()
{
    // The stop goes ahead of every command not yet sent, and those go: a move still queued
    // would start the stage again after it. Its wait is set up first: the answer may come
    // before this returns.
    if (m_transport.IsOpen()) {
        const int16_t runState = m_stageInfo.GetRunState();
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_bMoveActive = false;  // the stop ends it; no stop code reports it again
            m_bStopAwaited = true;
            m_stopDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_uiStopTimeoutMs.load());
        }
        m_stageInfo.SetRunState(3);
        if (SendFirst({"AB", "MOXY"}))
            return true;
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_bStopAwaited = false;
        m_stageInfo.SetRunState(runState);
    }
    StopNotSent("KDT105StageControl::check");
    return false;
}

bool KDT105StageControl::doMove(double x, double y)
{
    if (!m_transport.IsOpen())
        return false;
    {
        // Stop codes polled before this move's "BGXY" goes out belong to the move before.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_ullMoveBgSeq = UINT64_MAX;
        m_iRestsShortOfTarget = 0;
        m_bMoveActive = true;
    }
    // Running before the first command is queued: the sender thread may send the whole move,
    // and the polls may find it ended (clearing the run state), before this thread goes on; a
    // run state set afterwards would stay for good, and the exposure worker waits on it.
    // Move clears it again when this returns false.
    m_stageInfo.SetRunState(1);
    bool ok = Send("MOXY");
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ok = Send("SPX=" + std::to_string(m_stageInfo.GetSpeedX(x) * kSpeedFactor)) && ok;
        ok = Send("DSX=" + std::to_string(m_stageInfo.GetDSX(x))) && ok;
        ok = Send("DBX=" + std::to_string(m_stageInfo.GetDBX(x))) && ok;
        ok = Send("SPY=" + std::to_string(m_stageInfo.GetSpeedY(y) * kSpeedFactor)) && ok;
        ok = Send("DSY=" + std::to_string(m_stageInfo.GetDSY(y))) && ok;
        ok = Send("DBY=" + std::to_string(m_stageInfo.GetDBY(y))) && ok;
    }
    ok = Send("SHXY") && ok;
    const double dl = m_pConfig->GetKDT105Setting()->DL;
    ok = Send("PA " + std::to_string(Counts(dl * x * 1000.0)) + "," + std::to_string(Counts(dl * y * 1000.0))) && ok;
    ok = Send("BGXY") && ok;
    return ok;
}

bool KDT105StageControl::SendFindIndex(char axis)
{
    int& state = axis == 'X' ? m_eFIStateX : m_eFIStateY;
    const int speed = axis == 'X' ? m_iFISpeedX : m_iFISpeedY;
    if (state != 1 && state != 3)
        return false;
    if (!m_transport.IsOpen())
        return false;
    const std::string a(1, axis);
    Send("JG" + a + "=" + std::to_string(speed));
    Send("FI" + a);
    Send("SH" + a);
    Send("BG" + a);
    state = 2;
    m_ullBgSeq[axis == 'X' ? 0 : 1] = UINT64_MAX;  // until its "BG" has gone out
    Log()->Write(LOG_INFO, "sendCmdFI %s %d!", a.c_str(), speed);
    return true;
}

bool KDT105StageControl::IsLinkDown()
{
    return m_pConfig->GetKDT105Setting()->OpenModel && !m_transport.IsOpen();
}

uint32_t KDT105StageControl::PollPeriodMs()
{
    const int32_t delay = m_pConfig->GetKDT105Setting()->PosDelay;
    return uint32_t(delay <= 0 ? 200 : delay) + m_uiIdleExtraMs.load();
}

bool KDT105StageControl::KeepLinkUp()
{
    if (m_transport.IsOpen())
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (!m_bLinkLost) {
        m_bLinkLost = true;
        m_uiReconnectWaitMs = m_uiReconnectFirstMs.load();
        m_nextAttempt = now + std::chrono::milliseconds(m_uiReconnectWaitMs);
        {
            // Polls dropped with the lost link's queue were never sent: ask again once it is back.
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_pending.erase("TPXY");
            m_pending.erase("SCXY");
        }
        Log()->Write(LOG_ERROR, "KDT105StageControl link to the controller lost, reconnecting");
        m_stageInfo.TargetNotReached("link to the controller lost");
        Tip("工件台连接错误");
        EndStopWait(false, "link to the controller lost");
        // A move under way can be followed no more: it ends (the values shown are stale, and
        // the stage is marked so), and an exposure waiting on it ends with the lost link.
        bool moving = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            moving = m_bMoveActive;
            m_bMoveActive = false;
        }
        if (moving || m_stageInfo.IsMoving()) {
            // Not reported as a finished move: the stage did not arrive anywhere known.
            Log()->Write(LOG_ERROR, "KDT105StageControl move ended by the lost link");
            m_stageInfo.ClearMovingFlags();
            m_stageInfo.SetRunState(0);
            ReportMoveState(false, false);
        }
        ReportCoordinateChanged();  // the display now shows values of the lost link
        return false;
    }
    if (now < m_nextAttempt)
        return false;
    std::string address;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        address = m_strAddress;
    }
    if (!m_transport.Open(address) || !Initialise()) {
        m_uiReconnectWaitMs = std::min(m_uiReconnectWaitMs * 2, std::max(m_uiReconnectLastMs.load(), 1u));
        m_nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_uiReconnectWaitMs);
        return false;
    }
    m_bLinkLost = false;
    NoteAnswer();
    // The controller may be another one, or have been moved meanwhile: it says where it stands.
    m_stageInfo.TargetNotReached("link to the controller reopened");
    Log()->Write(LOG_INFO, "KDT105StageControl link to the controller reopened");
    Tip("工件台连接成功");
    ReportCoordinateChanged();
    return true;
}

void KDT105StageControl::Worker()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_pending.insert("TPXY").second && !Send("TPXY"))
            m_pending.erase("TPXY");
    }
    for (;;) {
        const int32_t delay = m_pConfig->GetKDT105Setting()->PosDelay;
        if (m_stopEvent.Wait(uint32_t(delay <= 0 ? 200 : delay)))
            break;
        bool stopLate = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            stopLate = m_bStopAwaited && std::chrono::steady_clock::now() >= m_stopDeadline;
        }
        if (stopLate)
            EndStopWait(false, "no answer to AB within " + std::to_string(m_uiStopTimeoutMs.load()) + " ms");
        const STRUCT_STAGE_MOVE_FLAGS flags = m_stageInfo.GetMoveFlags();
        if (!flags.m_bXMoving && !flags.m_bYMoving && m_uiIdleExtraMs.load() > 0 &&
            m_stopEvent.Wait(m_uiIdleExtraMs.load()))
            break;
        if (!KeepLinkUp())
            continue;
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const char* poll : {"TPXY", "SCXY"})
            if (m_pending.insert(poll).second && !Send(poll))
                m_pending.erase(poll);
        if (m_pending.count("FIX") && SendFindIndex('X'))
            m_pending.erase("FIX");
        if (m_pending.count("FIY") && SendFindIndex('Y'))
            m_pending.erase("FIY");
    }
}

void KDT105StageControl::Trace(const std::string& text)
{
    if (!GetUIEvent())
        return;
    const std::string line = NowText(12) + text;
    // The position and stop-code polls run several times a second: the log keeps only their
    // answers that changed, so it tells the stage's moves and not the polling. The reply's
    // line ends stay off the log line.
    bool logged = true;
    for (const char* poll : {"TPXY", "SCXY"}) {
        if (text == std::string(" SEND:") + poll) {
            logged = false;
        } else if (text.rfind(std::string(" RECV:") + poll + ":", 0) == 0) {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            std::string& last = m_lastPollAnswer[poll];
            logged = last != text;
            last = text;
        }
    }
    if (logged)
        Log()->WriteText(LOG_INFO, line.substr(0, line.find_last_not_of("\r\n") + 1));
    ReportCommand(line);
}

void KDT105StageControl::USBSendEvent(const std::string& command)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (command.find("TPXY") != std::string::npos)
            m_pending.erase("TPXY");
        if (command.find("SCXY") != std::string::npos)
            m_pending.erase("SCXY");
        ++m_ullSendSeq;
        // One command is in flight at a time: the ticket stays with its reply.
        if (command == "TPXY")
            m_ullTpTicket = m_stageInfo.TakeRequestTicket();
        if (command == "SCXY") {
            m_ullScSeq = m_ullSendSeq;
            m_ullScTicket = m_stageInfo.TakeRequestTicket();
        }
        else if (command == "ST")
            m_ullHomeSeq = m_ullSendSeq;
        else if (command == "AB")
            NoteStopSent(m_ullSendSeq);
        else if (command == "BGX") {
            m_ullBgSeq[0] = m_ullSendSeq;
            m_iStopCodeActed[0] = 0;
        } else if (command == "BGY") {
            m_ullBgSeq[1] = m_ullSendSeq;
            m_iStopCodeActed[1] = 0;
        } else if (command == "BGXY") {
            m_ullMoveBgSeq = m_ullSendSeq;
            m_iRestsShortOfTarget = 0;
            m_iStopCodeActed[0] = m_iStopCodeActed[1] = 0;
        }
    }
    Trace(" SEND:" + command);
}

void KDT105StageControl::USBRecvEvent(const std::string& command, const std::string& reply)
{
    NoteAnswer();
    Trace(" RECV:" + command + ":" + reply);
}

void KDT105StageControl::USBDataEvent(const std::string& command, const std::string& reply)
{
    if (command == "TPXY" || command == "SCXY") {
        HandleReply(command.substr(0, 2), TrimReply(reply));
        return;
    }
    // Every other command is answered by ":" alone: data in its reply answers another
    // question, and the stop it may be counts as not acknowledged.
    if (!TrimReply(reply).empty()) {
        BadAnswer("ack", "KDT105StageControl reply of the wrong shape to " + command + " refused: " + TrimReply(reply));
        return;
    }
    GoodAnswer("ack");
    if (command == "AB") {
        EndStopWait(true, std::string());
        StopAcknowledged();  // a stop already reported failed ends here too
    }
    HandleReply(command.substr(0, 2), reply);
}

void KDT105StageControl::USBLateEvent(const std::string& command, const std::string& reply)
{
    // The controller did take the stop after all: it ends the stop's wait, or the failure
    // reported when the wait ran out.
    if (command == "AB" && TrimReply(reply).empty()) {
        Log()->Write(LOG_INFO, "KDT105StageControl late acknowledgement of AB");
        EndStopWait(true, std::string());
        StopAcknowledged();
    }
}

void KDT105StageControl::BadAnswer(const std::string& kind, const std::string& line)
{
    m_transport.RequestResync();
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_badAnswerKinds.insert(kind).second)
            return;
    }
    Log()->WriteText(LOG_ERROR, line);
}

void KDT105StageControl::GoodAnswer(const std::string& kind)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_badAnswerKinds.erase(kind);
}

void KDT105StageControl::HandleReply(const std::string& prefix, const std::string& reply)
{
    const size_t comma = reply.find(',');
    const std::string first = reply.substr(0, comma);
    const std::string second = comma == std::string::npos ? std::string() : reply.substr(comma + 1);
    if (prefix == "TP") {
        const auto x = ParseDecimal(first);
        const auto y = ParseDecimal(second);
        if (!x || !y) {
            BadAnswer("TP", "KDT105StageControl position reply is not two numbers: " + reply);
            return;
        }
        GoodAnswer("TP");
        const double scale = double(m_pConfig->GetKDT105Setting()->DL) * 1000.0;
        if (scale <= 0.0)
            return;
        uint64_t ticket = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            ticket = m_ullTpTicket;
        }
        m_stageInfo.SetCurGXY(*x / scale, *y / scale, ticket);
        ReportCoordinateChanged();
        return;
    }
    if (prefix != "SC")
        return;
    // Galil stop codes are small whole numbers: anything else (a position answered in their
    // place, a negative value) is no stop code, and acting on it would stop axes nobody asked
    // to stop.
    const auto a = ParseInteger(first);
    const auto b = ParseInteger(second);
    if (!a || !b || *a < 0 || *a > kMaxStopCode || *b < 0 || *b > kMaxStopCode) {
        BadAnswer("SC", "KDT105StageControl stop-code reply ignored, not two stop codes: " + reply);
        return;
    }
    GoodAnswer("SC");
    bool afterMoveBegan = false;
    const bool atRest = *a != 0 && *b != 0;
    uint64_t scSeq = 0;
    bool homing = false;
    int restsShort = 0;
    uint64_t firstRestTicket = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Only codes polled after this driver's own move began tell how that move ended: a
        // code read while the caller is still setting up a new move (its flags raised, its
        // target not yet stored) belongs to the stage standing at the last target.
        afterMoveBegan = m_bMoveActive && m_ullMoveBgSeq != UINT64_MAX && m_ullScSeq > m_ullMoveBgSeq;
        scSeq = m_ullScSeq;
        m_iRestsShortOfTarget = afterMoveBegan && atRest ? m_iRestsShortOfTarget + 1 : 0;
        if (m_iRestsShortOfTarget == 1)
            m_ullFirstRestTicket = m_ullScTicket;
        restsShort = m_iRestsShortOfTarget;
        firstRestTicket = m_ullFirstRestTicket;
        HandleStopCode('X', int(*a), m_ullScSeq);
        HandleStopCode('Y', int(*b), m_ullScSeq);
        if (m_bHoming && m_eFIStateX == 5 && m_eFIStateY == 5) {
            m_stageInfo.ResetTarG();
            Tip("工件台寻找机械原点完成");
            m_bHoming = false;
        } else if (m_bHoming && (m_eFIStateX == 4 || m_eFIStateY == 4)) {
            Tip("工件台寻找机械原点中止");
            m_bHoming = false;
            m_pending.erase("FIX");
            m_pending.erase("FIY");
        }
        homing = m_bHoming;
    }
    // A stop reported failed, yet both axes stand in a poll asked after its "AB": it was
    // carried out, and the stage takes moves again.
    if (atRest)
        NoteAtRest(scSeq);
    if (afterMoveBegan && *a == 1 && *b == 1 && m_stageInfo.IsMoving() && m_stageInfo.IsStageControlStop()) {
        EndMove();
        Log()->Write(LOG_INFO, "KDT105StageControl::USBDataEvent Stage Move Finish!");
        return;
    }
    // Both axes at rest after the move began, away from its target (a travel limit, a clamp of
    // the controller): the move is over all the same. Left running, it would refuse every later
    // move as "工件台正在运行". Judged only on a position asked for after the first poll that
    // found the stage at rest: a position poll answered late, or not at all, still shows the
    // stage on its way.
    const bool positionSinceRest = m_stageInfo.GetPositionTicket() > firstRestTicket;
    if (restsShort >= 2 && positionSinceRest && !homing && m_stageInfo.IsMoving()) {
        Tip(kTipShortOfTarget);
        Log()->Write(LOG_ERROR, "KDT105StageControl::USBDataEvent Stage Stopped Short Of The Target! XStatus=%d, YStatus=%d",
                     int(*a), int(*b));
        m_stageInfo.TargetNotReached("stopped short of the target");
        EndMove();
    }
}

void KDT105StageControl::EndMove()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_bMoveActive = false;
    }
    NotifyMoveFinished();
}

void KDT105StageControl::HandleStopCode(char axis, int code, uint64_t scSeq)
{
    const bool x = axis == 'X';
    // Codes read before the homing's stop, or before this axis's find-index began, are stale.
    const bool afterHome = scSeq > m_ullHomeSeq;
    const bool afterBegin = scSeq > m_ullBgSeq[x ? 0 : 1];
    int& state = x ? m_eFIStateX : m_eFIStateY;
    int& speed = x ? m_iFISpeedX : m_iFISpeedY;
    const std::string a(1, axis);
    const char* status = x ? "XStatus" : "YStatus";
    const std::string fi = "FI" + a;
    // A code that calls for the axis's stop sends it once: the controller keeps the code until
    // the axis moves again, and a stop sent at every poll that reads it would be a stop nobody
    // asked for. Any other code, or the axis's next begin, lets the next such code act again.
    const bool stopCode = code == 2 || code == 3 || code == 8 || (code > 4 && code != 7 && code != 10);
    int& acted = m_iStopCodeActed[x ? 0 : 1];
    const bool first = stopCode && acted != code;
    acted = stopCode ? code : 0;
    if (code == 2 || code == 3 || code == 8) {
        if (first) {
            Send("ST" + a);
            if (code == 8)
                Send("MO" + a);
        }
        if (state == 2 && afterBegin && !m_pending.count(fi)) {
            state = 3;
            speed = -speed;
            m_pending.insert(fi);
        }
        if (first)
            Log()->Write(LOG_WARN, x ? "KDT105StageControl Reach Limit:XStatus=%d,m_eFIStateX=%d"
                                     : "KDT105StageControl Reach Limit:YStatus=%d,m_eFIStateY=%d",
                         code, state);
    } else if (code == 7) {
        if (m_bHoming && afterHome)
            state = 4;
        Log()->Write(LOG_INFO, "KDT105StageControl StageControl %s Abort, CODE: %d!", status, code);
    } else if (code == 10) {
        if (state == 2 && afterBegin) {
            state = 5;
            Log()->Write(LOG_INFO, x ? "KDT105StageControl FIX End:XStatus=%d, m_eFIStateX=%d"
                                     : "KDT105StageControl FIY End:YStatus=%d, m_eFIStateY=%d",
                         code, state);
        }
    } else if (code > 4) {
        if (first) {
            Send("ST" + a);
            Log()->Write(LOG_ERROR, "KDT105StageControl StageControl %s Error, CODE: %d!", status, code);
        }
        if (m_bHoming && afterHome)
            state = 4;
    }
}

}  // namespace Travine
