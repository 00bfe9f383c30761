#pragma once
// CPPX50StageControl: the stage driver of type 1, a two-axis stage behind a PPX50 serial
// motion controller speaking short ASCII commands ("1MVA1.5000\n\r") with replies "#value\n".
// Open checks the version and starts the worker, which asks the version again every poll period
// until the controller answers (one switched on late); the first answer of a line, on time or
// late, starts the parameter writes, the last of which (0DEC) starts the read-back and the
// polling. The worker reads the status every poll period, the stage standing too, and the
// position while the stage is not at its target; the status replies end the move. Only a status reply
// to a query written after the move's MVA commands counts: one to a query written before
// describes the stage before the move. A stop whose write failed ends once status replies to
// queries written after it show both axes in position.
//
// The serial device is [PPX50] Device when set, else the port of [PPX50] COM (COM n is
// /dev/ttyS(n-1)). [PPX50] 1PID and 2PID reach the line only as lists of numbers.
//
// A line that fails (a read or a write fails, the device went away) is a lost link: the worker
// closes it and opens the device again every poll period until it is back, then runs the
// start-up again. The stage is not marked standing for it: only a status read says so.

#include "foundation/KernelEvent.h"
#include "stage/SerialUSB.h"
#include "stage/StageControlBase.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace Travine {

// Cuts a reply at the first line feed after its "#" once a carriage return has arrived too;
// the bytes that follow (the closing carriage return) stay in front of the next reply.
class CStageControlUSBPPX50ProtocolParse : public IUSBProtocolParse {
public:
    bool ParseProtocol(CDataBuffer& received, CDataBuffer& reply) override;
    // A position query is answered by a position ("1.2500" or "1.2500,1.2500": a decimal
    // point, as the controller writes them), a status query by an integer, the version query
    // by a text that is neither.
    const char* Misfit(const std::string& command, const std::string& reply) override;
};

class CPPX50StageControl : public StageControlBase {
public:
    CPPX50StageControl(CSystemConfig* config, IStageLbcLoop* lbc);
    ~CPPX50StageControl() override;

    // The reply wait of the transport (tests).
    void SetReplyTimeout(uint32_t ms) { m_usb.SetReplyTimeout(ms); }
    void SetQuietTime(uint32_t ms) { m_usb.SetQuietTime(ms); }
    // Whether a poll query is queued or waiting for its reply, or the worker is deciding on
    // one (tests: once false with the stage at rest, nothing more is polled).
    bool HasPendingQuery();

    bool Open() override;
    bool Close() override;
    bool IsOpen() override { return m_usb.IsOpen(); }
    // Set to use the controller ([PPX50] OpenModel) and its line is closed or failing.
    bool IsLinkDown() override;
    // [PPX50] PosDelay (200 below 1).
    uint32_t PollPeriodMs() override;
    bool GoHome() override { return false; }
    bool GoHomeAbort() override { return false; }
    bool setStageReset() override { return false; }
    // The stop ("EST") goes ahead of the queued moves and polls, which it drops, and ends a
    // poll's reply wait; it counts once the line took it.
    bool check() override;
    bool doMove(double x, double y) override;

    void USBDataEvent(const std::string& command, const std::string& reply) override;
    void USBSendEvent(const std::string& command) override;
    void USBWrittenEvent(const std::string& command) override;
    void USBRecvEvent(const std::string& command, const std::string& reply) override;
    void USBErrorEvent(const std::string& command, const std::string& reason) override;
    void USBLateEvent(const std::string& command, const std::string& reply) override;

    // The payload of a reply: the text between the "#" (after an optional carriage return) and
    // the closing line feed; empty for any other form.
    static std::string ReplyValue(const std::string& reply);

private:
    // Opens the transport on the configured device and asks the version, which starts the
    // start-up; false when the device cannot be opened.
    bool OpenLine();
    // Worker: the failed line closed and opened again; true when it is open.
    bool Reopen();
    void CheckVerAndWrite(const std::string& value);
    void ReadBack();
    bool checkParam(const std::string& command, const std::string& value);
    void SendQuery(const std::string& command);
    void Send(const std::string& command, bool waitReply);
    void Worker();
    void SetPollPass(bool on);
    // The send number of the status query a dispatched reply answers; 0 when none was read.
    uint64_t TakeStatusSeq(const std::string& command);

    CSerialUSB m_usb;
    CStageControlUSBPPX50ProtocolParse m_protocolParse;
    std::thread m_thread;
    std::mutex m_threadMutex;
    std::mutex m_lineMutex;  // opening and closing the transport (Close, the worker's reopen)
    USBParam m_lineParam;
    bool m_bLineLost = false;  // worker only: the line failed and is not open again yet
    bool m_bWorkerStarted = false;
    std::atomic<bool> m_bVersionAnswered{false};  // the controller of this line answered VER?
    std::atomic<bool> m_bStartedUp{false};        // its parameters written and read back
    CKernelEvent m_stopEvent;
    std::mutex m_pendingMutex;
    std::set<std::string> m_pendingQuery;
    bool m_bPollPass = false;  // the worker is in a poll pass (m_pendingMutex)
    // Ordering of status replies against moves (m_moveMutex). Every command handed to the line
    // gets the next send number; m_ullMoveSeq is the send number of the last MVA command queued
    // so far (UINT64_MAX while one is still queued), and an axis counts as in position for a
    // move only when its in-position reply answers a query with a larger send number.
    std::mutex m_moveMutex;
    uint64_t m_ullSendSeq = 0;
    uint64_t m_ullMoveSeq = 0;
    uint32_t m_uiMvaQueued = 0;  // MVA commands queued and not yet handed to the line
    std::deque<std::pair<std::string, uint64_t>> m_statusSeq;  // read, not yet dispatched
    std::map<std::string, uint64_t> m_posTickets;  // position query -> cache ticket of its last send
    uint64_t m_ullXInPositionSeq = 0;  // 0: not in position
    uint64_t m_ullYInPositionSeq = 0;
    std::string m_strPID1;  // the PID lists as they are sent
    std::string m_strPID2;
};

}  // namespace Travine
