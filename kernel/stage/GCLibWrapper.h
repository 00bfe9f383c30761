#pragma once
// GCLibWrapper: the transport of the KDT105 stage driver. One connection to a Galil controller;
// commands are queued and sent one at a time from the sender thread, and each exchange reaches
// the owner as USBSendEvent, then (when the controller accepted it) USBRecvEvent and
// USBDataEvent, all on the sender thread.
//
// Send refuses without an open connection, and the queue of a connection found lost is
// dropped, so a reconnection never sends a stale move. A stop goes first: SendFirst drops every
// command not yet sent and queues its own in their place (the exchange in flight ends first).
// An exchange that fails reaches the owner as USBErrorEvent. Every reply belongs to its command:
// one that comes after its command timed out reaches the owner as USBLateEvent for that
// command, never as the answer of a later one; after a time-out, a refusal or RequestResync
// (a reply of the wrong shape) the line is read until quiet before the next command goes out.

#include "foundation/KernelEvent.h"
#include "galil/Galil.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

class IUSBEvent;

class GCLibWrapper {
public:
    static constexpr uint32_t COMMAND_PAUSE_MS = 10;

    GCLibWrapper() = default;
    ~GCLibWrapper();  // Close
    GCLibWrapper(const GCLibWrapper&) = delete;
    GCLibWrapper& operator=(const GCLibWrapper&) = delete;

    void SetEventSink(IUSBEvent* sink) { m_pSink = sink; }
    // Reply time-out of connections opened from now on.
    void SetReplyTimeout(int ms) { m_iReplyTimeoutMs = ms; }
    // How long the line must stay quiet to end a resynchronising read, for connections opened
    // from now on (milliseconds).
    void SetQuietTime(int ms) { m_iQuietMs = ms; }
    // The next exchange first reads the line until it is quiet (a reply of the wrong shape came:
    // what follows it may belong to no command). Any thread, the sink's callbacks too.
    void RequestResync() { m_bResync = true; }

    bool Open(const std::string& address);
    bool IsOpen();
    bool Send(const std::string& command);
    // Drops the commands not yet sent and queues these (in order) before anything sent later;
    // false without an open connection.
    bool SendFirst(const std::vector<std::string>& commands);
    bool Close();
    // Commands waiting in the queue (tests).
    size_t QueuedCount();

private:
    bool DoOpen();
    void StopThread();
    void SenderThread();

    std::mutex m_connMutex;  // the handle, the address and the thread
    GCon m_handle = nullptr;
    std::atomic<bool> m_bConnected{false};
    std::string m_strAddress;
    IUSBEvent* m_pSink = nullptr;
    std::atomic<int> m_iReplyTimeoutMs{G_DEFAULT_REPLY_TIMEOUT_MS};
    std::atomic<int> m_iQuietMs{G_DEFAULT_QUIET_MS};
    std::atomic<bool> m_bResync{false};
    char m_reply[G_MAX_REPLY] = {};  // sender thread only
    CKernelEvent m_stopEvent;
    CKernelEvent m_wakeEvent;
    std::thread m_thread;
    std::mutex m_queueMutex;
    std::deque<std::string> m_queue;
};

}  // namespace Travine
