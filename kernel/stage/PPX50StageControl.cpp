#include "stage/PPX50StageControl.h"

#include "Common/Log/KernelLog.h"
#include "foundation/SystemConfig.h"
#include "foundation/USBParam.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"
#include "stage/StageText.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Travine {
namespace {

constexpr const char* kEnd = "\n\r";

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

bool IsQuery(const std::string& command)
{
    return command.find("POS?") != std::string::npos || command.find("STA?") != std::string::npos;
}

bool IsVersionQuery(const std::string& command)
{
    return command.find("VER?") != std::string::npos;
}

bool IsMoveCommand(const std::string& command)
{
    return command.size() > 4 && command.compare(1, 3, "MVA") == 0;
}

std::string Cmd(int axis, const char* keyword, const std::string& value = std::string())
{
    return std::to_string(axis) + keyword + value + kEnd;
}

}  // namespace

// ---- reply parser ----

bool CStageControlUSBPPX50ProtocolParse::ParseProtocol(CDataBuffer& received, CDataBuffer& reply)
{
    const char* data = reinterpret_cast<const char*>(received.GetData());
    const size_t size = received.GetSize();
    if (!data || size == 0)
        return false;
    const void* hash = std::memchr(data, '#', size);
    if (!hash || !std::memchr(data, '\r', size))
        return false;
    const size_t from = size_t(static_cast<const char*>(hash) - data);
    const void* lf = std::memchr(data + from, '\n', size - from);
    if (!lf)
        return false;
    const uint32_t length = uint32_t(static_cast<const char*>(lf) - data) + 1;
    reply.SetSize(0, 1);
    if (!reply.Append(data, length))
        return false;
    received.EraseFront(length, 1);
    return true;
}

const char* CStageControlUSBPPX50ProtocolParse::Misfit(const std::string& command, const std::string& reply)
{
    const std::string value = CPPX50StageControl::ReplyValue(reply);
    const std::string first = value.substr(0, value.find(','));
    const bool integer = ParseInteger(value).has_value();
    const bool position = first.find('.') != std::string::npos && ParseDecimal(first).has_value();
    if (command.find("POS?") != std::string::npos)
        return position ? nullptr : integer ? "a status reply to a position query" : "not a position";
    if (command.find("STA?") != std::string::npos)
        return integer ? nullptr : position ? "a position reply to a status query" : "not a status";
    if (command.find("VER?") != std::string::npos)
        return integer || position ? "a number in reply to the version query" : nullptr;
    return nullptr;
}

// ---- driver ----

CPPX50StageControl::CPPX50StageControl(CSystemConfig* config, IStageLbcLoop* lbc) : StageControlBase(config, lbc)
{
    m_iStageType = 1;
    const PPX50Config* p = m_pConfig->GetPPX50Setting();
    m_stageInfo.SetRangeLimits(p->PosMaxLimit, p->PosMinLimit);
}

CPPX50StageControl::~CPPX50StageControl()
{
    Close();
}

std::string CPPX50StageControl::ReplyValue(const std::string& reply)
{
    std::string r = reply;
    if (!r.empty() && r.front() == '\r')
        r.erase(0, 1);
    if (r.size() < 2 || r.front() != '#' || r.back() != '\n')
        return std::string();
    return r.substr(1, r.size() - 2);
}

void CPPX50StageControl::Send(const std::string& command, bool waitReply)
{
    m_usb.AsynSendData(command, waitReply);
}

bool CPPX50StageControl::Open()
{
    const PPX50Config* p = m_pConfig->GetPPX50Setting();
    if (!p->OpenModel)
        return true;
    // The PID lists go into commands as they stand: numbers only.
    const struct {
        const char* key;
        const std::string& text;
        std::string& out;
    } pids[] = {{"1PID", p->PID1, m_strPID1}, {"2PID", p->PID2, m_strPID2}};
    for (const auto& pid : pids) {
        if (pid.text.empty()) {
            pid.out.clear();
            continue;
        }
        const auto list = NormalizeNumberList(pid.text, false);
        if (!list) {
            Log()->Write(LOG_ERROR, "CStageControlMgr::Init PPX50 [PPX50] %s is not a list of numbers: %s", pid.key,
                         pid.text.c_str());
            return false;
        }
        pid.out = *list;
    }
    m_lineParam.DeviceName =
        !p->Device.empty() ? SerialDevicePath(p->Device) : SerialDevicePath(std::to_string(p->COM));
    m_lineParam.BaudRate = uint32_t(p->BaudRate);
    m_lineParam.StopBits = 0;
    m_usb.SetProtocolParse(&m_protocolParse);
    m_usb.SetUSBEvent(this);
    m_usb.SetSendDelay(p->SendDelay);
    m_stopEvent.Reset();
    std::lock_guard<std::mutex> line(m_lineMutex);
    if (!OpenLine()) {
        Log()->Write(LOG_ERROR, "CStageControlMgr::Init PPX50 OpenUSB Failed!");
        return false;
    }
    // The worker asks the version again until the controller answers (one switched on late),
    // and watches the line from then on.
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (!m_bWorkerStarted) {
        m_bWorkerStarted = true;
        m_thread = std::thread([this] { Worker(); });
    }
    return true;
}

bool CPPX50StageControl::OpenLine()
{
    m_usb.SetUSBParam(m_lineParam);
    {
        // Nothing queued or read on an earlier connection counts for a move on this one.
        std::lock_guard<std::mutex> lock(m_moveMutex);
        m_uiMvaQueued = 0;
        m_ullMoveSeq = m_ullSendSeq;
        m_statusSeq.clear();
        m_ullXInPositionSeq = m_ullYInPositionSeq = 0;
    }
    {
        // Queries queued on the closed line were dropped with it: they are asked again.
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_pendingQuery.clear();
    }
    // The controller on this line is started up once it answers the version: the parameters go
    // to it again, whatever an earlier line had.
    m_bVersionAnswered = false;
    m_bStartedUp = false;
    if (!m_usb.OpenUSB())
        return false;
    NoteOpened();
    SendQuery(Cmd(1, "VER?"));
    return true;
}

bool CPPX50StageControl::Reopen()
{
    std::lock_guard<std::mutex> line(m_lineMutex);
    if (m_stopEvent.Wait(0))
        return false;
    if (!m_bLineLost) {
        m_bLineLost = true;
        Log()->Write(LOG_ERROR, "CPPX50StageControl the line to the controller failed, reopening %s",
                     m_lineParam.DeviceName.c_str());
        m_stageInfo.TargetNotReached("line to the controller lost");
        Tip("工件台连接错误");
    }
    m_usb.CloseUSB();
    if (!OpenLine())
        return false;
    m_bLineLost = false;
    // The controller may be another one, or have been moved meanwhile: it says where it stands.
    m_stageInfo.TargetNotReached("line to the controller reopened");
    Log()->Write(LOG_INFO, "CPPX50StageControl the line to the controller reopened");
    Tip("工件台连接成功");
    return true;
}

bool CPPX50StageControl::IsLinkDown()
{
    return m_pConfig->GetPPX50Setting()->OpenModel && (!m_usb.IsOpen() || m_usb.IsLineFailing());
}

uint32_t CPPX50StageControl::PollPeriodMs()
{
    const int32_t delay = m_pConfig->GetPPX50Setting()->PosDelay;
    return uint32_t(delay < 1 ? 200 : delay);
}

bool CPPX50StageControl::Close()
{
    m_stopEvent.Set();
    {
        // The transport first: its send thread is what starts the worker.
        std::lock_guard<std::mutex> line(m_lineMutex);
        m_usb.CloseUSB();
    }
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_thread.joinable())
        m_thread.join();
    m_bWorkerStarted = false;
    return true;
}

bool CPPX50StageControl::check()
{
    // Set first: the line may take the stop (and it count as done) before SendFirst returns.
    const int16_t runState = m_stageInfo.GetRunState();
    m_stageInfo.SetRunState(3);
    std::vector<std::string> dropped;
    if (m_usb.IsOpen() &&
        m_usb.SendFirst(Cmd(0, "EST"), false,
                        [](const std::string& c) { return IsQuery(c) || IsMoveCommand(c); }, &dropped)) {
        uint32_t moves = 0;
        {
            // Dropped polls are asked again; a dropped move never goes out.
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            for (const auto& c : dropped) {
                m_pendingQuery.erase(c);
                moves += IsMoveCommand(c) ? 1 : 0;
            }
        }
        if (moves > 0) {
            std::lock_guard<std::mutex> lock(m_moveMutex);
            m_uiMvaQueued -= std::min(moves, m_uiMvaQueued);
            if (m_uiMvaQueued == 0)
                m_ullMoveSeq = m_ullSendSeq;
        }
        return true;
    }
    m_stageInfo.SetRunState(runState);
    StopNotSent("CStageControlMgr::CheckUSB");
    return false;
}

bool CPPX50StageControl::doMove(double x, double y)
{
    if (!m_usb.IsOpen())
        return false;
    const PPX50Config* p = m_pConfig->GetPPX50Setting();
    {
        // Counted before they are queued: the send thread may take them at once.
        std::lock_guard<std::mutex> lock(m_moveMutex);
        m_uiMvaQueued += 2;
        m_ullMoveSeq = UINT64_MAX;
    }
    const bool xQueued = m_usb.AsynSendData(Cmd(p->XAxisNo, "MVA", FormatFixed(x, 4)), false);
    const bool yQueued = xQueued && m_usb.AsynSendData(Cmd(p->YAxisNo, "MVA", FormatFixed(y, 4)), false);
    std::lock_guard<std::mutex> lock(m_moveMutex);
    if (!yQueued) {
        m_uiMvaQueued -= xQueued ? 1 : 2;
        if (m_uiMvaQueued == 0)
            m_ullMoveSeq = m_ullSendSeq;
        return false;
    }
    m_stageInfo.SetRunState(1);
    return true;
}

void CPPX50StageControl::CheckVerAndWrite(const std::string& value)
{
    const PPX50Config* p = m_pConfig->GetPPX50Setting();
    if (value != p->VER)
        Log()->Write(LOG_ERROR, "CPPX50StageControl::CheckVer Failed! resp:%s", value.c_str());
    Send(Cmd(1, "EPL", std::to_string(p->EPL1)), false);
    Send(Cmd(2, "EPL", std::to_string(p->EPL2)), false);
    Send(Cmd(1, "MPL", std::to_string(p->MPL1)), false);
    Send(Cmd(2, "MPL", std::to_string(p->MPL2)), false);
    Send(Cmd(1, "FBK", std::to_string(p->FBK)), false);
    Send(Cmd(2, "FBK", std::to_string(p->FBK)), false);
    Send(Cmd(0, "AMX", FormatFixed(p->AMX, 3)), false);
    Send(Cmd(0, "TLN", FormatFixed(p->TLN, 6)), false);
    Send(Cmd(0, "TLP", FormatFixed(p->TLP, 6)), false);
    if (!m_strPID1.empty())
        Send(Cmd(1, "PID", m_strPID1), false);
    if (!m_strPID2.empty())
        Send(Cmd(2, "PID", m_strPID2), false);
    Send(Cmd(0, "ACC", FormatFixed(p->ACC, 3)), false);
    Send(Cmd(0, "VEL", FormatFixed(p->VEL, 3)), false);
    Send(Cmd(0, "DEC", FormatFixed(p->DEC, 3)), false);
}

void CPPX50StageControl::ReadBack()
{
    if (m_bStartedUp.load())
        return;
    for (const char* key : {"FBK?", "AMX?", "TLN?", "TLP?", "PID?", "ACC?", "VEL?", "DEC?", "EPL?", "MPL?"}) {
        for (int axis : {1, 2}) {
            if (std::strcmp(key, "PID?") == 0 && (axis == 1 ? m_strPID1 : m_strPID2).empty())
                continue;
            Send(Cmd(axis, key), true);
        }
    }
    // The polls begin behind the read-back.
    m_bStartedUp = true;
    const PPX50Config* p = m_pConfig->GetPPX50Setting();
    SendQuery(Cmd(p->XAxisNo, "POS?"));
    SendQuery(Cmd(p->YAxisNo, "POS?"));
}

bool CPPX50StageControl::checkParam(const std::string& command, const std::string& value)
{
    const PPX50Config* p = m_pConfig->GetPPX50Setting();
    const struct {
        const char* key;
        bool integer;
        double expected;
    } keys[] = {
        {"FBK?", true, double(p->FBK)},   {"AMX?", false, p->AMX},          {"TLN?", false, p->TLN},
        {"TLP?", false, p->TLP},          {"ACC?", false, p->ACC},          {"VEL?", false, p->VEL},
        {"DEC?", false, p->DEC},          {"1EPL?", true, double(p->EPL1)}, {"2EPL?", true, double(p->EPL2)},
        {"1MPL?", true, double(p->MPL1)}, {"2MPL?", true, double(p->MPL2)},
    };
    for (const auto& k : keys) {
        if (command.find(k.key) == std::string::npos)
            continue;
        std::optional<double> got;
        if (k.integer) {
            if (auto i = ParseInteger(value))
                got = double(*i);
        } else {
            got = ParseDecimal(value);
        }
        if (!got) {
            Log()->Write(LOG_ERROR, "CPPX50StageControl::checkParam reply is not a number! cmd:%s resp:%s",
                         command.c_str(), value.c_str());
            return true;
        }
        if (*got != k.expected) {
            Log()->Write(LOG_ERROR, "CPPX50StageControl::checkParam Failed! cmd:%s resp:%s", command.c_str(),
                         value.c_str());
            Tip("param error,cmd:" + command + " value:" + value);
        }
        return true;
    }
    return false;
}

void CPPX50StageControl::USBDataEvent(const std::string& command, const std::string& reply)
{
    const std::string value = ReplyValue(reply);
    if (command.size() <= 3 || command[0] < '0' || command[0] > '9')
        return;
    const int axis = command[0] - '0';
    const std::string keyword = command.substr(1, 3);
    const PPX50Config* p = m_pConfig->GetPPX50Setting();
    if (keyword == "VER") {
        // Asked until answered: only the first answer of a line starts it up.
        if (!m_bVersionAnswered.exchange(true))
            CheckVerAndWrite(value);
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_pendingQuery.erase(command);
    } else if (keyword == "MOT") {
        return;
    } else if (keyword == "POS") {
        const auto position = ParseDecimal(value.substr(0, value.find(',')));
        if (!position) {
            Log()->Write(LOG_ERROR, "CPPX50StageControl position reply is not a number! cmd:%s resp:%s",
                         command.c_str(), value.c_str());
            return;
        }
        uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> lock(m_moveMutex);
            const auto it = m_posTickets.find(command);
            if (it != m_posTickets.end())
                ticket = it->second;
        }
        ReportCoordinateChanged();
        if (axis == p->XAxisNo)
            m_stageInfo.SetCurGX(*position, ticket);
        else if (axis == p->YAxisNo)
            m_stageInfo.SetCurGY(*position, ticket);
    } else if (keyword == "STA") {
        const uint64_t seq = TakeStatusSeq(command);
        const auto status = ParseInteger(value);
        if (!status) {
            Log()->Write(LOG_ERROR, "CPPX50StageControl status reply is not a number! cmd:%s resp:%s", command.c_str(),
                         value.c_str());
            return;
        }
        const bool inPosition = (*status & 8) != 0;
        bool ended = false;
        uint64_t restSeq = 0;  // both axes in position: the number of the older of their queries
        {
            std::lock_guard<std::mutex> lock(m_moveMutex);
            // A reply to a query written before the latest move's commands tells the state
            // before that move: it neither ends the move nor clears its moving flags.
            if (m_ullMoveSeq == UINT64_MAX || seq <= m_ullMoveSeq)
                return;
            // Between moves the status only watches the line: a move being set up (its flags
            // raised, its MVA not yet queued) keeps them.
            const bool commanded = m_stageInfo.GetRunState() != 0;
            if (axis == p->XAxisNo) {
                m_ullXInPositionSeq = inPosition ? seq : 0;
                if (commanded)
                    m_stageInfo.SetXMovingFlag(!inPosition);
            } else if (axis == p->YAxisNo) {
                m_ullYInPositionSeq = inPosition ? seq : 0;
                if (commanded)
                    m_stageInfo.SetYMovingFlag(!inPosition);
            }
            if (m_ullXInPositionSeq != 0 && m_ullYInPositionSeq != 0)
                restSeq = std::min(m_ullXInPositionSeq, m_ullYInPositionSeq);
            // Only a commanded move ends: status replies between moves (the first polls after
            // the start-up included) report nothing.
            if (m_ullXInPositionSeq > m_ullMoveSeq && m_ullYInPositionSeq > m_ullMoveSeq &&
                m_stageInfo.GetRunState() == 1) {
                ended = true;
                m_stageInfo.SetRunState(0);
                m_ullXInPositionSeq = m_ullYInPositionSeq = 0;
            }
        }
        NoteAtRest(restSeq);
        if (ended) {
            Log()->Write(LOG_INFO, "CPPX50StageControl StageControl Over!");
            ReportMoveState(false, false);
            const double stable = m_stageInfo.GetLBCSettingInfo().m_dbStableTime;
            if (stable > 0.0)
                StagePauseMs(uint32_t(std::min(stable, 3600.0) * 1000.0));
            NotifyStageMoveFinished();
        }
    } else {
        checkParam(command, value);
    }
}

uint64_t CPPX50StageControl::TakeStatusSeq(const std::string& command)
{
    // Replies are dispatched in the order they were read: the oldest entry is this reply's.
    std::lock_guard<std::mutex> lock(m_moveMutex);
    while (!m_statusSeq.empty()) {
        const auto front = m_statusSeq.front();
        m_statusSeq.pop_front();
        if (front.first == command)
            return front.second;
    }
    return 0;
}

void CPPX50StageControl::USBSendEvent(const std::string& command)
{
    {
        std::lock_guard<std::mutex> lock(m_moveMutex);
        ++m_ullSendSeq;
        if (IsMoveCommand(command) && m_uiMvaQueued > 0 && --m_uiMvaQueued == 0)
            m_ullMoveSeq = m_ullSendSeq;
        // The position a reply brings is the one of the moment its query went out.
        if (command.find("POS?") != std::string::npos)
            m_posTickets[command] = m_stageInfo.TakeRequestTicket();
        if (command == Cmd(0, "EST"))
            NoteStopSent(m_ullSendSeq);
    }
    if (!m_pConfig->GetPPX50Setting()->IsShowQueryCmd && IsQuery(command))
        return;
    if (command.find("0DEC") != std::string::npos)
        ReadBack();
    ReportCommand(" SEND:" + command);
}

void CPPX50StageControl::USBWrittenEvent(const std::string& command)
{
    // The line answers nothing to the stop: on the line, it is done.
    if (command == Cmd(0, "EST"))
        StopAcknowledged();
}

void CPPX50StageControl::USBRecvEvent(const std::string& command, const std::string& reply)
{
    NoteAnswer();
    ReportCommand(" RECV:" + reply);
    if (command.find("STA?") != std::string::npos) {
        // Read on the send thread right after its own write: the last send number is its query's.
        std::lock_guard<std::mutex> lock(m_moveMutex);
        m_statusSeq.emplace_back(command, m_ullSendSeq);
    }
    // The version query stays pending until its answer was dispatched (USBDataEvent): asked
    // again meanwhile, it would go out between the start-up's writes.
    if (IsQuery(command)) {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_pendingQuery.erase(command);
    }
}

void CPPX50StageControl::USBLateEvent(const std::string& command, const std::string& reply)
{
    // The controller's answer to a query given up on: it answers again, but what it tells is
    // the state of that query's moment, older than what the next poll asks.
    NoteAnswer();
    ReportCommand(" RECV:" + reply);
    // The version answered late is a controller that came up late: it is started up now.
    if (IsVersionQuery(command)) {
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            m_pendingQuery.erase(command);
        }
        if (!m_protocolParse.Misfit(command, reply) && !m_bVersionAnswered.exchange(true)) {
            Log()->Write(LOG_INFO, "CPPX50StageControl the controller answered the version late, starting it up");
            CheckVerAndWrite(ReplyValue(reply));
        }
    }
}

void CPPX50StageControl::USBErrorEvent(const std::string& command, const std::string& reason)
{
    // The stop goes without a reply wait: it failed only when its write did.
    if (command == Cmd(0, "EST"))
        StopFailed("the line did not take the stop: " + reason, true);
    // A reply not come in time is owed: until the controller answers again it counts as not
    // answering.
    if (reason == "no reply")
        NoteNoAnswer();
    // A failed query leaves the pending set, so the worker asks again.
    if (IsQuery(command) || IsVersionQuery(command)) {
        std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_pendingQuery.erase(command);
    }
}

bool CPPX50StageControl::HasPendingQuery()
{
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    return m_bPollPass || !m_pendingQuery.empty();
}

void CPPX50StageControl::SetPollPass(bool on)
{
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_bPollPass = on;
}

void CPPX50StageControl::SendQuery(const std::string& command)
{
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    if (m_pendingQuery.count(command))
        return;
    if (m_usb.AsynSendData(command, true))
        m_pendingQuery.insert(command);
}

void CPPX50StageControl::Worker()
{
    const PPX50Config* p = m_pConfig->GetPPX50Setting();
    for (;;) {
        if (m_stopEvent.Wait(PollPeriodMs()))
            break;
        if ((m_usb.IsLineFailing() || !m_usb.IsOpen() || m_bLineLost) && !Reopen())
            continue;
        WatchAnswering();
        // A controller that has not answered the version yet (switched on late, or silent) is
        // asked again every period; it is polled once it is started up.
        if (!m_bVersionAnswered.load()) {
            SendQuery(Cmd(1, "VER?"));
            continue;
        }
        if (!m_bStartedUp.load())
            continue;
        SetPollPass(true);
        // A move still running is polled even once the position is in tolerance: its end
        // comes from the status replies, and a lost one must be asked again. Once it ended, the
        // position is asked once more: the last one was asked before the status said the stage
        // stood, and only one asked afterwards tells where it stopped (a field step waits on it).
        const bool moving = m_stageInfo.IsMoving() || !m_stageInfo.IsStageControlStop();
        if (moving || !m_stageInfo.IsPositionReadSinceRest()) {
            SendQuery(Cmd(p->XAxisNo, "POS?"));
            SendQuery(Cmd(p->YAxisNo, "POS?"));
        }
        // The status is read while the stage stands too: a line lost or a controller gone
        // silent between moves is known within two periods.
        SendQuery(Cmd(p->XAxisNo, "STA?"));
        SendQuery(Cmd(p->YAxisNo, "STA?"));
        SetPollPass(false);
    }
}

}  // namespace Travine
