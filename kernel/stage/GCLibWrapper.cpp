/*
 * Exchanges text commands with the controller one at a time. Send and SendFirst only fill a queue,
 * and the sender thread started by DoOpen empties it and reports each outcome to the sink.
 * m_connMutex covers the handle and the life of the thread, m_queueMutex just the queue; where
 * both are held, m_connMutex is taken first. The sender uses m_handle without a lock, so Open and
 * Close run StopThread before GClose.
 */
#include "stage/GCLibWrapper.h"

#include "Common/Log/KernelLog.h"
#include "stage/StageControlBase.h"

#include <chrono>
#include <cstdio>

namespace Travine {

GCLibWrapper::~GCLibWrapper()
{
    Close();
}

bool GCLibWrapper::Open(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_handle && GLost(m_handle) == 0) {
        if (address == m_strAddress)
            return true;
    }
    if (m_handle) {
        // Another address, or a lost connection: end the old one first.
        StopThread();
        GClose(m_handle);
        // Cleared before the new attempt, so a DoOpen that fails leaves no closed handle behind
        // and Send refuses.
        m_handle = nullptr;
        m_bConnected = false;
    }
    m_strAddress = address;
    return DoOpen();
}

bool GCLibWrapper::DoOpen()
{
    // What the open says goes to the kernel log, never to standard output.
    CKernelLog* log = CKernelLog::GetInstance();
    char text[1024];
    const GReturn version = GVersion(text, sizeof text);
    if (version != G_NO_ERROR)
        log->Write(LOG_WARN, "GCLibWrapper::doOpen library version not read, GReturn:%d", int(version));
    else
        log->Write(LOG_INFO, "GCLibWrapper::doOpen Library versions: %s", text);
    log->Write(LOG_INFO, "GCLibWrapper::doOpen GOpen Addr:%s", m_strAddress.c_str());
    // Kept local until the open has succeeded; on failure m_handle stays null.
    GCon handle = nullptr;
    const GReturn rc = GOpen(m_strAddress.c_str(), &handle);
    if (rc != G_NO_ERROR) {
        log->Write(LOG_ERROR, "GCLibWrapper::doOpen GOpen failed, GReturn:%d, Addr:%s", rc, m_strAddress.c_str());
        return false;
    }
    GTimeout(handle, m_iReplyTimeoutMs.load());
    GQuietTime(handle, m_iQuietMs.load());
    // A resynchronisation asked for on the previous link means nothing on this one.
    m_bResync = false;
    if (GInfo(handle, text, sizeof text) == G_NO_ERROR)
        log->Write(LOG_INFO, "GCLibWrapper::doOpen Open Success: %s", text);
    m_handle = handle;
    // StopThread leaves both events set; without the reset the new thread would end at its first
    // wait. The handle is stored before the thread starts because the thread uses it at once. The
    // old thread must have been joined by now: assigning to a joinable std::thread terminates the
    // process.
    m_stopEvent.Reset();
    m_wakeEvent.Reset();
    m_bConnected = true;
    m_thread = std::thread([this] { SenderThread(); });
    return true;
}

bool GCLibWrapper::IsOpen()
{
    // Never waits: while another thread holds the connection (opening, closing, or asking this
    // too) the state last known answers; an open under way has not set it yet.
    std::unique_lock<std::mutex> lock(m_connMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return m_bConnected.load();
    if (!m_handle || !m_bConnected)
        return false;
    // The lost handle stays in place; the next Open or Close stops the thread and closes it.
    if (GLost(m_handle) != 0) {
        m_bConnected = false;
        std::lock_guard<std::mutex> q(m_queueMutex);
        m_queue.clear();
        return false;
    }
    return true;
}

bool GCLibWrapper::Send(const std::string& command)
{
    if (!m_bConnected) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "GCLibWrapper::Send refused, not connected: %s", command.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(command);
    }
    m_wakeEvent.Set();
    // True means queued, not sent: the outcome reaches the sink later.
    return true;
}

bool GCLibWrapper::SendFirst(const std::vector<std::string>& commands)
{
    if (!m_bConnected) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "GCLibWrapper::SendFirst refused, not connected");
        return false;
    }
    size_t dropped = 0;
    {
        // One lock spans the count and the replacement, so no other thread's command slips in
        // between. With three commands waiting and two given, dropped is 3 and the queue then
        // holds the two.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        dropped = m_queue.size();
        m_queue.assign(commands.begin(), commands.end());
    }
    if (dropped > 0)
        CKernelLog::GetInstance()->Write(LOG_INFO, "GCLibWrapper::SendFirst %u commands not yet sent dropped",
                                         unsigned(dropped));
    m_wakeEvent.Set();
    return true;
}

size_t GCLibWrapper::QueuedCount()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

// The callers hold m_connMutex through the join, so nothing on the sender thread may block on that
// lock; IsOpen merely tries it. A call from the sender thread itself skips the join, since a
// thread cannot join itself.
void GCLibWrapper::StopThread()
{
    m_stopEvent.Set();
    m_wakeEvent.Set();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
}

bool GCLibWrapper::Close()
{
    std::lock_guard<std::mutex> lock(m_connMutex);
    // Cleared first, so Send refuses new commands while the join below is waiting.
    m_bConnected = false;
    if (!m_handle) {
        StopThread();
        return true;
    }
    // An exchange with a silent controller would hold the join for its whole reply time-out.
    GInterrupt(m_handle);
    StopThread();
    if (GClose(m_handle) == G_NO_ERROR)
        m_handle = nullptr;
    return true;
}

void GCLibWrapper::SenderThread()
{
    while (!m_stopEvent.Wait(5)) {
        bool empty;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            empty = m_queue.empty();
        }
        if (empty) {
            // Send queues before it sets the event, so a command whose wake-up this Reset wipes
            // out is already in the queue and is found by the check below.
            m_wakeEvent.Wait(50);
            m_wakeEvent.Reset();
        }
        std::string command;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty())
                continue;
            command = m_queue.front();
            m_queue.pop_front();
        }
        // A stop may have come during the idle wait; the command just taken is then dropped
        // without an event.
        if (m_stopEvent.Wait(0))
            break;
        if (m_pSink)
            m_pSink->USBSendEvent(command);
        // The exchange takes the request and clears it in one step, so one made later stays for
        // the next command.
        if (m_bResync.exchange(false))
            GResync(m_handle);
        size_t returned = 0;
        const GReturn rc = GCommand(m_handle, command.c_str(), m_reply, sizeof m_reply, &returned);
        std::vector<std::pair<std::string, std::string>> late;
        GLateReplies(m_handle, &late);
        // The pause runs from the end of the exchange and comes before the reply events, so the
        // sink hears of a reply at least 10 ms after it arrived.
        const auto pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(COMMAND_PAUSE_MS);
        while (std::chrono::steady_clock::now() < pauseEnd)
            std::this_thread::sleep_until(pauseEnd);
        for (const auto& [lateCommand, lateReply] : late) {
            CKernelLog::GetInstance()->Write(LOG_WARN, "GCLibWrapper::doSendFunc  late reply to %s",
                                             lateCommand.c_str());
            if (m_pSink)
                m_pSink->USBLateEvent(lateCommand, lateReply);
        }
        if (rc == G_NO_ERROR) {
            // m_reply is reused by each exchange, so the returned length decides where this reply
            // ends.
            const std::string reply(m_reply, returned);
            if (m_pSink) {
                m_pSink->USBRecvEvent(command, reply);
                m_pSink->USBDataEvent(command, reply);
            }
        } else {
            CKernelLog::GetInstance()->Write(LOG_ERROR, "GCLibWrapper::doSendFunc  SEND:%s  RECV ERROR:%d",
                                             command.c_str(), rc);
            if (m_pSink)
                m_pSink->USBErrorEvent(command, rc == G_TIMEOUT ? "no reply in time" : "error " + std::to_string(rc));
            // After a time-out or a refusal the queued commands still go out; a lost link alone
            // empties the queue. The thread then idles until Open or Close stops it.
            if (rc == G_CONNECTION_LOST) {
                // Nothing queued for a lost connection is sent later.
                m_bConnected = false;
                std::lock_guard<std::mutex> lock(m_queueMutex);
                m_queue.clear();
            }
        }
    }
}

}  // namespace Travine
