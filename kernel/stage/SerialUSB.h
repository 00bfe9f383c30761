#pragma once
// CSerialUSB: the serial transport of the PPX50 stage driver. Commands are queued, sent one
// at a time on the send thread, and each one that expects a reply is followed by the read of
// its reply before the next goes out; a pluggable parser cuts the replies, and complete
// replies reach the owner on the dispatch thread.
//
// Whether a command waits for its reply travels with the queued command. A stop goes first
// (SendFirst): ahead of the queue, which it thins, and cutting short a reply wait it may drop. A failed write waits
// for nothing; a reply wait ends after the reply time-out (5000 ms unless set). Both failures
// reach the owner through USBErrorEvent. Received bytes that grow past 1 KiB without a complete
// reply are dropped with a log line.
//
// Every reply belongs to its command. Replies carry no command name, and the controller answers
// each command once and in order, so a command whose reply did not come in time (or whose wait
// a stop cut short) is owed its reply: the first replies that come afterwards are handed to the
// owed commands (USBLateEvent), never to a later one; the count follows the rule the Galil
// transport follows too (platform::OwedReplies). After such a failure, a reply whose shape
// does not fit its command (the parser's Misfit, refused and logged once per kind), or a failed
// write, the next command that awaits a reply goes out only once the owed replies have come or
// the line has been quiet for a whole reply time-out; with nothing owed, once it has been quiet
// for the quiet time. A controller that answers later commands but not an owed one ends the wait
// of the command it answered with a time-out and nothing is owed from then on (the next wait for
// quiet then lasts a whole reply time-out). Commands without a reply wait (moves, the stop) go
// out at once: they take no reply from the line.
//
// Threads: callers of AsynSendData (any), the send thread (writes, reads, USBSendEvent,
// USBRecvEvent, USBErrorEvent) and the dispatch thread (USBDataEvent, which may queue again).
// CloseUSB must not be called from either of the two.

#include "foundation/BufferPool.h"
#include "foundation/DataBuffer.h"
#include "foundation/KernelEvent.h"
#include "foundation/SyncEvent.h"
#include "foundation/USBParam.h"
#include "replies/OwedReplies.h"
#include "serial/SerialPort.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Travine {

class IUSBEvent;

class IUSBProtocolParse {
public:
    virtual ~IUSBProtocolParse() = default;
    // When received holds a complete reply: copy it into reply (emptied first), remove it from
    // the front of received and return true; else false with received unchanged.
    virtual bool ParseProtocol(CDataBuffer& received, CDataBuffer& reply) = 0;
    // Null when reply may answer command; otherwise the kind of reply it is for its command
    // ("a status reply to a position query"), which the transport logs once and refuses.
    virtual const char* Misfit(const std::string& command, const std::string& reply)
    {
        (void)command, (void)reply;
        return nullptr;
    }
};

class CSerialUSB {
public:
    static constexpr uint32_t DEFAULT_REPLY_TIMEOUT_MS = 5000;
    static constexpr uint32_t DEFAULT_QUIET_MS = 200;
    static constexpr uint32_t MAX_PENDING_BYTES = 1024;
    // More owed replies than this (a controller silent for that many reply time-outs): the line
    // is taken as failed.
    static constexpr size_t MAX_OWED = 256;

    CSerialUSB() = default;
    ~CSerialUSB();  // CloseUSB
    CSerialUSB(const CSerialUSB&) = delete;
    CSerialUSB& operator=(const CSerialUSB&) = delete;

    void SetUSBParam(const USBParam& param) { m_usbParam = param; }
    void SetProtocolParse(IUSBProtocolParse* parse) { m_pProtocolParse = parse; }
    void SetUSBEvent(IUSBEvent* event) { m_pUSBEvent = event; }
    void SetReplyTimeout(uint32_t ms) { m_uiReplyTimeoutMs = ms; }
    uint32_t GetReplyTimeout() const { return m_uiReplyTimeoutMs.load(); }
    // The quiet that ends the drain after a failure that left nothing owed.
    void SetQuietTime(uint32_t ms) { m_uiQuietMs = ms; }
    // Pause after each command ([PPX50] SendDelay for the stage).
    void SetSendDelay(int32_t ms) { m_iSendDelayMs = ms; }

    bool OpenUSB();
    bool OpenDevice();
    bool IsOpen() const { return m_bOpen.load(); }
    // The last write or read of the open line failed (the device went away or hung up), and no
    // reply has come since.
    bool IsLineFailing() const { return m_bLineFailing.load(); }
    bool AsynSendData(const std::string& command, bool waitReply);
    // Queues the command ahead of every other: the queued commands drop() names are taken out
    // (their texts added to dropped, when given), and a reply wait of a command drop() names
    // ends at once as a failed exchange. False when the transport is not open.
    bool SendFirst(const std::string& command, bool waitReply,
                   const std::function<bool(const std::string&)>& drop, std::vector<std::string>* dropped = nullptr);
    void CloseUSB();

private:
    struct Queued {
        CDataBuffer* buffer = nullptr;
        bool waitReply = true;
    };

    // A pool buffer holding command, for the queue; null (with a log line of caller) when the
    // transport is not open or no buffer could be had.
    CDataBuffer* QueueBuffer(const std::string& command, const char* caller);
    bool WriteData(const uint8_t* data, uint32_t length);
    bool ReadData(const std::string& command);
    // Cuts one reply out of m_received; true with the reply text when one was complete.
    bool TryParse(std::string& reply);
    // Hands reply to the oldest owed command (as a late reply); false when nothing is owed.
    bool SettleOwed(const std::string& reply);
    // Before a command that awaits a reply, after a failure: reads until the owed replies have
    // come or the line was quiet long enough (see above). False when the wait was cut short (a
    // command to go first, the stop of the transport, a failing line).
    bool Resync();
    // A command at the head of the queue goes out without reply wait (the stop), or one goes first.
    bool CutShort();
    // Reads what the line holds within waitMs into m_received: bytes read, 0 none, -1 failed.
    long Receive(int waitMs);
    // The line failed (read or write): nothing owed any more, the owner told by IsLineFailing.
    void LineFailed();
    // Logs the refusal of a reply of the wrong shape, once per kind.
    void RefuseMisfit(const std::string& command, const std::string& reply, const char* kind);
    void SendFunc();
    void DealFunc();

    std::atomic<bool> m_bOpen{false};
    std::atomic<bool> m_bLineFailing{false};
    platform::SerialPort m_port;
    IUSBProtocolParse* m_pProtocolParse = nullptr;
    IUSBEvent* m_pUSBEvent = nullptr;
    USBParam m_usbParam;
    std::atomic<uint32_t> m_uiReplyTimeoutMs{DEFAULT_REPLY_TIMEOUT_MS};
    std::atomic<uint32_t> m_uiQuietMs{DEFAULT_QUIET_MS};
    std::atomic<int32_t> m_iSendDelayMs{0};

    CKernelEvent m_stopEvent;
    std::vector<std::thread> m_threads;
    BufferPool m_bufferPool;
    SyncEvent m_sendEvent;
    SyncEvent m_dealEvent;
    std::mutex m_sendMutex;
    std::deque<Queued> m_sendList;
    std::string m_inFlight;  // the command of the exchange under way (m_sendMutex)
    std::atomic<bool> m_bInterrupt{false};  // ends the reply wait under way
    std::mutex m_dealMutex;
    std::deque<std::pair<std::string, std::string>> m_dealQueue;
    CDataBuffer m_received;  // send thread only
    // Send thread only: the commands given up on whose replies are still to come (with whether
    // the quiet awaited next is a whole reply time-out), and whether the next reply wait must
    // first wait for them or for quiet.
    platform::OwedReplies m_owed{MAX_OWED};
    bool m_bResync = false;
    std::mutex m_misfitMutex;
    std::set<std::string> m_misfitsLogged;  // kinds of refused replies already logged
};

}  // namespace Travine
