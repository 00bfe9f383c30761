/*
 * Sends commands over a serial line and pairs them with their replies. Callers queue commands; one
 * thread writes them in turn and, where a reply is expected, waits for it before taking the next,
 * while a second thread hands each command and its reply to the listener. A reply that misses its
 * time-out is remembered as owed, so that a late one is not taken for the answer to a later
 * command. The received bytes and the owed replies have no lock: the sending thread works on them,
 * and opening and closing reset them only while it is not running.
 */
#include "stage/SerialUSB.h"

#include "Common/Log/KernelLog.h"
#include "stage/StageControlBase.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace Travine {
namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Copies by length, so a zero byte inside a command or reply does not cut the text.
std::string BufferText(const CDataBuffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

}  // namespace

CSerialUSB::~CSerialUSB()
{
    CloseUSB();
}

bool CSerialUSB::OpenDevice()
{
    const std::string config = USBParamText(m_usbParam);
    if (m_usbParam.DeviceName.empty()) {
        Log()->Write(LOG_ERROR, "CSerialUSB::OpenDevice DeviceName Is Emtpy! USBConfig:%s", config.c_str());
        return false;
    }
    std::string error;
    int code = 0;
    if (!m_port.Open(m_usbParam.DeviceName, &error, &code)) {
        Log()->Write(LOG_ERROR, "CSerialUSB::OpenDevice CreateFile Failed! USBConfig:%s, ErrorCode:%u (%s)",
                     config.c_str(), unsigned(code), error.c_str());
        return false;
    }
    // The line always runs at 38400 baud, no parity, one stop bit; only the data bits come
    // from the record.
    if (!m_port.SetLine(38400, m_usbParam.ByteSize, platform::SerialPort::Parity::None, 1, &error, &code)) {
        Log()->Write(LOG_ERROR, "CSerialUSB::OpenDevice SetCommState Failed! USBConfig:%s, ErrorCode:%u (%s)",
                     config.c_str(), unsigned(code), error.c_str());
        m_port.Close();
        return false;
    }
    // Bytes left on the line from before the opening must not be parsed as the reply to the first
    // command.
    if (!m_port.Purge()) {
        Log()->Write(LOG_ERROR, "CSerialUSB::OpenDevice PurgeComm Failed! USBConfig:%s, ErrorCode:%u", config.c_str(),
                     0u);
        m_port.Close();
        return false;
    }
    Log()->Write(LOG_INFO, "CSerialUSB::OpenDevice Success! USBConfig:%s", config.c_str());
    return true;
}

bool CSerialUSB::OpenUSB()
{
    if (m_bOpen)
        return true;
    if (!OpenDevice()) {
        Log()->Write(LOG_ERROR, "CSerialUSB::OpenUSB OpenDevice Failed! USBConfig:%s",
                     USBParamText(m_usbParam).c_str());
        return false;
    }
    // All of this is reset before the threads start: they use it without a lock, and a stop event
    // still set would end both loops at their first look.
    m_stopEvent.Reset();
    m_bLineFailing = false;
    m_owed.Reset();
    m_bResync = false;
    m_threads.emplace_back([this] { SendFunc(); });
    m_threads.emplace_back([this] { DealFunc(); });
    m_bOpen = true;
    return true;
}

// On success the caller owns the pooled buffer and passes it on to the send queue; on failure the
// buffer is already back in the pool and the result is null.
CDataBuffer* CSerialUSB::QueueBuffer(const std::string& command, const char* caller)
{
    if (!m_bOpen) {
        Log()->Write(LOG_ERROR, "CSerialUSB::%s Not OpenUSB!", caller);
        return nullptr;
    }
    CDataBuffer* buffer = m_bufferPool.Get(1);
    if (!buffer || !buffer->Append(command.data(), uint32_t(command.size()))) {
        if (buffer)
            m_bufferPool.Put(buffer);
        Log()->Write(LOG_ERROR, "CSerialUSB::%s Memory Error! Data:%s", caller, command.c_str());
        return nullptr;
    }
    return buffer;
}

// True means queued, not sent: what becomes of the command is told later through the listener, on
// the sending thread.
bool CSerialUSB::AsynSendData(const std::string& command, bool waitReply)
{
    CDataBuffer* buffer = QueueBuffer(command, "AsynSendData");
    if (!buffer)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_sendList.push_back({buffer, waitReply});
    }
    m_sendEvent.Set();
    return true;
}

// Puts command ahead of the whole queue and removes the queued ones that drop matches, in one step
// under the send mutex, so the sender can take none of them meanwhile. With A, B, C queued and
// drop matching B, the queue becomes command, A, C and dropped receives B.
bool CSerialUSB::SendFirst(const std::string& command, bool waitReply,
                           const std::function<bool(const std::string&)>& drop, std::vector<std::string>* dropped)
{
    CDataBuffer* buffer = QueueBuffer(command, "SendFirst");
    if (!buffer)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        std::deque<Queued> kept;
        for (const Queued& q : m_sendList) {
            const std::string text = BufferText(*q.buffer);
            if (drop && drop(text)) {
                if (dropped)
                    dropped->push_back(text);
                m_bufferPool.Put(q.buffer);
            } else {
                kept.push_back(q);
            }
        }
        kept.push_front({buffer, waitReply});
        m_sendList.swap(kept);
        // The command last taken by the sender is no longer in the queue, so its wait is ended
        // through the flag instead. If no wait is running, the flag is cleared when the sender
        // takes its next item.
        if (!m_inFlight.empty() && drop && drop(m_inFlight))
            m_bInterrupt = true;
    }
    m_sendEvent.Set();
    return true;
}

// Joins both threads, so it must not be called from a listener call, which runs on one of them.
// Commands still queued are discarded without an event.
void CSerialUSB::CloseUSB()
{
    // Closing the port first ends a read or write that waits on the line.
    m_port.Close();
    if (m_bOpen || !m_threads.empty()) {
        // The stop is set before the other two events, so a thread woken by them already finds it.
        m_stopEvent.Set();
        m_sendEvent.Set();
        m_dealEvent.Set();
        for (auto& t : m_threads)
            if (t.joinable())
                t.join();
        m_threads.clear();
        m_stopEvent.Reset();
    }
    // The queues and the received bytes are emptied only after the join, when no thread can add to
    // them.
    m_received.SetSize(0, 1);
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        for (auto& q : m_sendList)
            delete q.buffer;
        m_sendList.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_dealMutex);
        m_dealQueue.clear();
    }
    m_bufferPool.Clear();
    m_bOpen = false;
}

bool CSerialUSB::WriteData(const uint8_t* data, uint32_t length)
{
    if (!data || length == 0) {
        Log()->Write(LOG_ERROR, "CSerialUSB::WriteData Param Error!");
        return false;
    }
    std::string error;
    int code = 0;
    // The write time-out of the line: 500 ms per byte plus 2000 ms.
    const int timeout = int(std::min<uint64_t>(uint64_t(length) * 500u + 2000u, 60000u));
    // 10 bytes get 7000 ms; from 116 bytes on the cap of 60000 ms holds.
    if (!m_port.Write(data, length, timeout, &error, &code)) {
        Log()->Write(LOG_ERROR, "CSerialUSB::WriteData WriteFile Failed! DataLen:%u, ByteReturn:%u, ErrorCode:%u (%s)",
                     length, 0u, unsigned(code), error.c_str());
        // A line that takes nothing for that long may have taken part of the command: what the
        // controller answers to it is unknown, so the next reply wait first waits for quiet. Any
        // other failure is the line's own.
        if (code == ETIMEDOUT)
            m_bResync = true;
        else
            LineFailed();
        return false;
    }
    return true;
}

// Starts over after a failure of the line: what was received or owed before it says nothing about
// the replies to come. The failing flag stays until a reply is accepted or settled.
void CSerialUSB::LineFailed()
{
    m_bLineFailing = true;
    m_owed.Reset();
    m_bResync = false;
    m_received.SetSize(0, 1);
}

// Returns the number of bytes added to m_received, 0 when none came, or -1 after LineFailed has
// already run, so callers only have to give up.
long CSerialUSB::Receive(int waitMs)
{
    uint8_t chunk[1024];
    std::string error;
    int code = 0;
    const long n = m_port.Read(chunk, sizeof chunk, waitMs, &error, &code);
    if (n < 0) {
        Log()->Write(LOG_ERROR, "CSerialUSB::ReadData ReadFile Failed! ByteReturn:%u, ErrorCode:%u (%s)", 0u,
                     unsigned(code), error.c_str());
        LineFailed();
        return -1;
    }
    if (n > 0) {
        Log()->Write(LOG_INFO, "CSerialUSB::ReadData Data:%s, ByteReturn:%u!",
                     std::string(reinterpret_cast<const char*>(chunk), size_t(n)).c_str(), unsigned(n));
        m_received.Append(chunk, uint32_t(n));
    }
    return n;
}

// Gets one complete reply from the received bytes; an incomplete one stays there until more
// arrive. Callers repeat it until it returns false, which relies on ParseProtocol taking the bytes
// of a finished reply out of m_received.
bool CSerialUSB::TryParse(std::string& reply)
{
    if (!m_pProtocolParse || m_received.GetSize() == 0)
        return false;
    CDataBuffer* buffer = m_bufferPool.Get(1);
    if (!buffer)
        return false;
    const bool complete = m_pProtocolParse->ParseProtocol(m_received, *buffer);
    if (complete)
        reply = BufferText(*buffer);
    m_bufferPool.Put(buffer);
    return complete;
}

// Offers the reply to the commands given up on earlier. If one of them takes it, the listener gets
// it as a late event, and it never reaches the deal queue.
bool CSerialUSB::SettleOwed(const std::string& reply)
{
    std::string command;
    if (!m_owed.Settle(command))
        return false;
    m_bLineFailing = false;
    Log()->Write(LOG_INFO, "CSerialUSB::ReadData late reply of a command given up on! Command:%s Reply:%s",
                 command.c_str(), reply.c_str());
    if (m_pUSBEvent)
        m_pUSBEvent->USBLateEvent(command, reply);
    return true;
}

// Only the first reply of each kind is logged, whatever its command, so a controller that keeps
// answering wrongly does not flood the log.
void CSerialUSB::RefuseMisfit(const std::string& command, const std::string& reply, const char* kind)
{
    {
        std::lock_guard<std::mutex> lock(m_misfitMutex);
        if (!m_misfitsLogged.insert(kind).second)
            return;
    }
    Log()->Write(LOG_ERROR, "CSerialUSB::ReadData reply refused, %s! Command:%s Reply:%s", kind, command.c_str(),
                 reply.c_str());
}

// Reading the interrupt flag clears it, so one interrupt ends one wait.
bool CSerialUSB::CutShort()
{
    return m_bInterrupt.exchange(false) || m_stopEvent.Wait(0);
}

// Waits for the reply to a command just written. Each pass first parses what is there, then looks
// at the size limit, the interrupt and the deadline, and only then reads more, so a reply already
// received wins over an interrupt or an expired deadline.
bool CSerialUSB::ReadData(const std::string& command)
{
    if (!m_port.IsOpen()) {
        Log()->Write(LOG_ERROR, "CSerialUSB::ReadData INVALID_HANDLE_VALUE!");
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // The replies owed to earlier commands come first, each moving this command's deadline on
    // (OwedReplies).
    platform::OwedReplies::Wait wait{std::chrono::milliseconds(m_uiReplyTimeoutMs.load())};
    bool misfit = false;
    for (;;) {
        // Bytes already received may hold the reply (two replies in one read).
        std::string reply;
        while (TryParse(reply)) {
            if (SettleOwed(reply)) {
                wait.LateCame();
                continue;
            }
            // A reply of the wrong shape does not end the wait, as the right one may follow. Even
            // if it does, the resync flag stays set, and the next command that takes a reply first
            // waits for a quiet line.
            if (const char* kind = m_pProtocolParse->Misfit(command, reply)) {
                RefuseMisfit(command, reply, kind);
                misfit = true;
                m_bResync = true;
                continue;
            }
            m_bLineFailing = false;
            // The listener hears of the reply at once on this thread; the queued copy gives it the
            // data event on the other one.
            if (m_pUSBEvent)
                m_pUSBEvent->USBRecvEvent(command, reply);
            {
                std::lock_guard<std::mutex> lock(m_dealMutex);
                m_dealQueue.emplace_back(command, reply);
            }
            m_dealEvent.Set();
            return true;
        }
        if (m_received.GetSize() > MAX_PENDING_BYTES) {
            Log()->Write(LOG_ERROR, "CSerialUSB::ReadData no reply within %u bytes, dropped! Command:%s",
                         m_received.GetSize(), command.c_str());
            // No reply is this long: the stream is not the controller's answers any more.
            m_received.SetSize(0, 1);
            m_owed.Clear();
            m_bResync = true;
            return false;
        }
        if (m_bInterrupt.exchange(false)) {
            Log()->Write(LOG_INFO, "CSerialUSB::ReadData reply wait ended by a command that goes first! Command:%s",
                         command.c_str());
            // Written, so its reply may still come.
            m_owed.MayOwe(command);
            m_bResync = true;
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait.Deadline() - Clock::now()).count();
        // A stop ends the wait by the same path as the time-out, so it is logged as a missing
        // reply too.
        if (left <= 0 || m_stopEvent.Wait(0)) {
            Log()->Write(LOG_ERROR, "CSerialUSB::ReadData no reply within %u ms! Command:%s",
                         m_uiReplyTimeoutMs.load(), command.c_str());
            m_bResync = true;
            // A reply of the wrong shape counts as the controller answering something else.
            if (m_owed.TimedOut(command, wait.LateTaken() || misfit) == platform::OwedReplies::Verdict::Lost) {
                Log()->Write(LOG_ERROR, "CSerialUSB::ReadData %u replies owed, the line is taken as failed!",
                             unsigned(MAX_OWED));
                LineFailed();
            }
            return false;
        }
        // Reads are cut into slices of at most 100 ms, so that a stop or an interrupt is noticed
        // soon: with 250 ms left and a silent line they last about 100, 100 and 50 ms.
        if (Receive(int(std::min<long long>(left, 100))) < 0)
            return false;
    }
}

// Brings the line to a state where the next reply can be matched to its command. False means the
// command must not go out: the wait was cut short or the line failed. After a cut the resync flag
// is still set, so the next command that takes a reply tries again.
bool CSerialUSB::Resync()
{
    if (!m_bResync && m_owed.Empty())
        return true;
    using Clock = std::chrono::steady_clock;
    const uint32_t replyMs = m_uiReplyTimeoutMs.load();
    const bool owedAtStart = !m_owed.Empty();
    // A reply still owed may take a full reply time-out to come, so the quiet must last that long;
    // otherwise the shorter setting will do. With 1000 ms for a reply and 200 ms for quiet, that
    // is 1000 ms in the first case and 200 ms in the second, and the wait gives up after 2000 ms.
    const auto quiet = std::chrono::milliseconds(owedAtStart || m_owed.QuietLong() ? replyMs
                                                                               : std::min(m_uiQuietMs.load(), replyMs));
    // A line that never goes quiet (a flood) is given up on after two reply time-outs.
    const auto giveUp = Clock::now() + std::chrono::milliseconds(2 * uint64_t(replyMs));
    auto quietUntil = Clock::now() + quiet;
    uint64_t dropped = 0;
    for (;;) {
        std::string reply;
        while (TryParse(reply)) {
            if (!SettleOwed(reply))
                ++dropped;
        }
        // Once the last owed reply has come there is nothing more to wait for, so the quiet is not
        // awaited.
        if (owedAtStart && m_owed.Empty())
            break;
        if (m_received.GetSize() > MAX_PENDING_BYTES) {
            m_received.SetSize(0, 1);
            m_owed.Clear();
        }
        if (CutShort())
            return false;
        const auto now = Clock::now();
        if (now >= quietUntil || now >= giveUp)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(quietUntil, giveUp) - now);
        const long n = Receive(int(std::min<long long>(left.count(), 100)));
        if (n < 0)
            return false;
        // Each byte received starts the quiet period again; only giveUp bounds the whole wait.
        if (n > 0)
            quietUntil = Clock::now() + quiet;
    }
    if (dropped > 0)
        Log()->Write(LOG_WARN, "CSerialUSB::Resync %llu replies that answer no command dropped!",
                     (unsigned long long)dropped);
    // With nothing owed, what is left answers nothing; a reply still owed starts the next read.
    if (m_owed.Empty())
        m_received.SetSize(0, 1);
    // Reached after giving up on a noisy line as well: the command is then sent all the same.
    m_bResync = false;
    m_owed.TakeQuietLong();
    return true;
}

void CSerialUSB::SendFunc()
{
    Log()->Write(LOG_INFO, "CSerialUSB::SendFunc Start!");
    while (!m_stopEvent.Wait(0)) {
        if (!m_sendEvent.Wait(50))
            continue;
        // One set of the event can stand for several queued commands, so the queue is emptied
        // before the event is waited for again.
        for (;;) {
            if (m_stopEvent.Wait(0))
                break;
            Queued item;
            {
                std::lock_guard<std::mutex> lock(m_sendMutex);
                if (m_sendList.empty())
                    break;
                item = m_sendList.front();
                m_sendList.pop_front();
                // Noted under the same lock as the removal, so SendFirst finds a command either in
                // the queue or in flight, never in neither.
                m_inFlight = BufferText(*item.buffer);
                m_bInterrupt = false;  // a stop queued so far is the item taken now
            }
            const std::string command = BufferText(*item.buffer);
            // A command that takes a reply goes out only once the replies owed have come or
            // the line is quiet; one that takes none (a move, the stop) may go at once.
            if (item.waitReply && !Resync()) {
                // The buffer goes back to the pool on this path too, since nothing else holds it
                // once it has left the queue.
                m_bufferPool.Put(item.buffer);
                if (m_stopEvent.Wait(0))
                    break;
                Log()->Write(LOG_INFO, "CSerialUSB::SendFunc not sent, the line is not settled! Data:%s",
                             command.c_str());
                if (m_pUSBEvent)
                    m_pUSBEvent->USBErrorEvent(command, "not sent");
                continue;
            }
            // Told before the write, so the listener knows of the command before a reply to it can
            // arrive.
            if (m_pUSBEvent)
                m_pUSBEvent->USBSendEvent(command);
            const bool written = WriteData(item.buffer->GetData(), item.buffer->GetSize());
            m_bufferPool.Put(item.buffer);
            if (written) {
                Log()->Write(LOG_INFO, "CSerialUSB::SendFunc Success! Data:%s", command.c_str());
                if (m_pUSBEvent)
                    m_pUSBEvent->USBWrittenEvent(command);
                if (item.waitReply && !ReadData(command)) {
                    Log()->Write(LOG_ERROR, "CSerialUSB::SendFunc ReadData Failed!");
                    if (m_pUSBEvent)
                        m_pUSBEvent->USBErrorEvent(command, "no reply");
                }
            } else {
                Log()->Write(LOG_ERROR, "CSerialUSB::SendFunc WriteData Failed! Data:%s", command.c_str());
                if (m_pUSBEvent)
                    m_pUSBEvent->USBErrorEvent(command, "write failed");
            }
            const int32_t delay = m_iSendDelayMs.load();
            // The pause between commands is spent waiting on the stop event, so closing does not
            // have to sit it out.
            if (delay > 0 && m_stopEvent.Wait(uint32_t(delay)))
                break;
        }
    }
    Log()->Write(LOG_INFO, "CSerialUSB::SendFunc End!");
}

// Delivers the replies in the order they were accepted, on a thread of its own, so a slow data
// handler does not delay the next command.
void CSerialUSB::DealFunc()
{
    Log()->Write(LOG_INFO, "CSerialUSB::DealFunc Start!");
    while (!m_stopEvent.Wait(0)) {
        if (!m_dealEvent.Wait(50))
            continue;
        for (;;) {
            std::pair<std::string, std::string> item;
            {
                std::lock_guard<std::mutex> lock(m_dealMutex);
                if (m_dealQueue.empty())
                    break;
                item = std::move(m_dealQueue.front());
                m_dealQueue.pop_front();
            }
            // Called without the deal mutex, so the sending thread can queue further replies while
            // the handler runs.
            if (m_pUSBEvent)
                m_pUSBEvent->USBDataEvent(item.first, item.second);
            // Replies still queued at a stop are not delivered; CloseUSB clears them.
            if (m_stopEvent.Wait(0))
                break;
        }
    }
    Log()->Write(LOG_INFO, "CSerialUSB::DealFunc End!");
}

}  // namespace Travine
