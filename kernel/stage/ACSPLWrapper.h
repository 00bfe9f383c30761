#pragma once
// ACSPLWrapper: the ACS stage driver's layer over one ACSClient. It creates and owns the client
// (which runs its own event-loop thread), connects it with the [ACSPL] time-outs, sends ACSPL+
// commands and waits for them, and starts typed reads and writes of controller variables. A
// successful read reaches the listener as USBDataEvent (name, values as text) and then
// USBRecvEvent; a read that fails, or cannot be started, reaches it as USBErrorEvent, so the
// owner can release what it waits for. Writes report USBSendEvent when sent and when done.
//
// Read completions run on the library's pool threads, possibly several at once. SetListener
// (nullptr) returns only after every listener call in progress has ended. Unsolicited messages
// and the raw bytes sent and received go to the kernel log, at most one line a second of each
// with the count of those left out.

#include "ACSClient.h"
#include "Common/Log/LogRepeatLimit.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace Travine {

class CSystemConfig;
class IUSBEvent;

class ACSPLWrapper {
public:
    explicit ACSPLWrapper(CSystemConfig* config);
    ~ACSPLWrapper();  // Release
    ACSPLWrapper(const ACSPLWrapper&) = delete;
    ACSPLWrapper& operator=(const ACSPLWrapper&) = delete;

    void SetListener(IUSBEvent* listener);

    // Stores the address and starts connecting (nothing more while connected); false only when
    // no client could be created. The outcome arrives through onConnected / onDisconnected on
    // the client's event-loop thread.
    bool connect(const std::string& address, std::function<void()> onConnected,
                 std::function<void()> onDisconnected);
    // True when no link was up; otherwise whether the client's close reported a failure.
    bool close();
    bool isConnected();
    // Sends the command and waits for the acknowledgement (up to Requestimeout ms).
    bool sendCommand(const std::string& text);
    // The same with the result: 0, the controller's error number, or acsbridge's code; the wait
    // ends early, with ACS_ERR_TIMEOUT, when giveUp (asked every few milliseconds) returns true
    // or AbandonCalls is called. The call itself may still end later: its completion touches
    // nothing of the wrapper's.
    int runCommand(const std::string& text, const std::function<bool()>& giveUp = nullptr);
    // Ends every wait of runCommand and sendCommand under way now (closing, a stop).
    void AbandonCalls();
    // Sends the command without waiting: its acknowledgement reaches the listener as
    // USBDataEvent (text, ""), its failure (Requestimeout included) as USBErrorEvent (text,
    // reason). False, with nothing to follow, when it could not be sent.
    bool sendCommandAsync(const std::string& text);
    // Starts a read of the variable: kind 0 32-bit integers, 1 64-bit integers, 2 32-bit floats,
    // others 64-bit floats.
    void sendGetData(const std::string& name, int kind);
    // Starts a write of one 64-bit float.
    void sendSetData(const std::string& name, double value);
    std::string address();
    // Drops the client: the link is closed and its callbacks are called no more.
    void Release();

    // The values of a read as the listener gets them: each element, "," between them; integers
    // in decimal, floats with six decimals, whatever the locale.
    static std::string RenderValues(const ACSData& values);

private:
    // What the completions need; it outlives the wrapper while completions are pending.
    struct Shared {
        std::shared_mutex mutex;  // held shared while a listener call runs
        IUSBEvent* listener = nullptr;
        std::mutex handlerMutex;
        std::function<void()> onConnected;
        std::function<void()> onDisconnected;
        CLogRepeatLimit damagedLines;  // replies refused as damaged, one line now and then
        // Unsolicited text and the raw traffic of the link: a controller may send them by the
        // kilobyte every millisecond, so one line a second of each, with what was left out.
        CLogRepeatLimit trafficLines{std::chrono::seconds(1)};
        static void Run(const std::shared_ptr<Shared>& shared, bool connected);
        // The waits of runCommand: each call's outcome, and the count of AbandonCalls.
        std::mutex waitMutex;
        std::condition_variable waitCond;
        uint64_t abandoned = 0;
    };

    CSystemConfig* m_pConfig;
    std::mutex m_mutex;  // the client and the address
    std::shared_ptr<ACSClient> m_client;
    std::string m_address;
    bool m_bHandlersSet = false;  // the client's handlers are assigned once
    CLogRepeatLimit m_failureLines;  // keyed by result code: a silent controller fails every call
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

}  // namespace Travine
