#pragma once
// ACSClient: one TCP connection to one ACS SPiiPlus motion controller.
//
// Usage: construct (an empty loop makes the client run its own event-loop thread), assign the
// callbacks, set the time-outs and the reconnection, open("host[:port]") (port 701 by default),
// then command / readData / writeData; close; destroy.
//
// Result codes (int): 0 success, a positive number is the controller's error number,
// -60001 .. -60012 the library's own codes, others from the generic table; acs_strerror gives
// the text of each (ACSError.h).
//
// Threads: onConnected, onDisconnected, onUnsolicitedMessage and onRecvRawData run on the
// event-loop thread; onSendRawData runs on the thread that sends the frame; the done functions of
// asynchronous calls run on the process-wide thread pool, never under the client's lock.
// onDisconnected is called with the client's lock held: it must not start a request on the same
// client.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ACSData.h"
#include "ACSError.h"
#include "ACSExport.h"
#include "ACSTcpClient.h"

class ACSParser;
class ACSRequestContext;
struct ACSCallContext;

class ACSBRIDGE_API ACSClient : public ACSTcpClient {
public:
    enum ConnectionState { StateOpening = 0, StateConnected = 1, StateClosed = 2 };

    explicit ACSClient(std::shared_ptr<platform::EventLoopThread> loop = nullptr);
    // Closes the link and stops the own loop thread. Pending requests end with -60007; the
    // connection callbacks are no longer called.
    ~ACSClient() override;

    // Assign before open().
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;  // a link went down or an attempt failed
    std::function<void(const std::string& message)> onUnsolicitedMessage;  // frames 0xE5
    std::function<void(const char* bytes, uint64_t count)> onSendRawData;   // every frame sent
    // A reply refused as damaged (its checksum does not match, or a checksummed request got an
    // answer without one): the call it answers fails as a time-out would (-60008). Event-loop thread.
    std::function<void(const std::string& why)> onDamagedFrame;
    std::function<void(const char* bytes, uint64_t count)> onRecvRawData;   // every block read

    // Starts connecting to "host" or "host:port" (after closing a previous link). 0 once the
    // attempt is under way (the outcome arrives through onConnected / onDisconnected), or -1011
    // when the host cannot be resolved or the port is not a number from 1 to 65535.
    int open(const char* address);
    // Closes the link; the state is closed at once, the socket is closed on the loop. Also
    // switches automatic reconnection off: after close (and after an open that follows an
    // earlier one) the link is re-established automatically only once setReconnect is called
    // again. Returns 0.
    int close();

    // Sends an ACSPL+ command (no carriage return is added). Without done the call waits for
    // the acknowledgement and returns the result; with done it returns 0 once the frame is on
    // its way and the result goes to done. Failures before sending (-60007, -60011, -60010,
    // -60009, 1022 for a text above 1400 bytes) are returned and done is never called.
    int command(const std::string& text, std::function<void(int result)> done = nullptr);
    // Reads the whole array variable `name`. data's alternative selects the value type (its
    // vector may be empty; 8-bit and an empty data give -60003). Synchronously, data is replaced
    // by the values read (an empty pointer when the read failed). Asynchronously, done receives
    // the values (an empty pointer unless the read succeeded).
    int readData(const std::string& name, ACSData& data,
                 std::function<void(int result, ACSData& values)> done = nullptr);
    // Writes every element of data's vector to `name`, in as many frames as needed, each sent
    // after the controller acknowledged the one before. data must hold a vector of a supported
    // type (else -60003).
    int writeData(const std::string& name, const ACSData& data,
                  std::function<void(int result)> done = nullptr);

    // Time-out of each later request in milliseconds (10000 by default), covering all its
    // exchanges. A request still pending then ends with -60008, a read without values, even
    // when some of its exchanges were answered. The call id of a timed-out exchange stays taken
    // until its late reply arrives; once 128 ids are held so (or none is left for a new call,
    // which then fails with -60010), the link is closed and connected again at once, whatever
    // setReconnect says: the pending requests end with -60007 and onDisconnected and
    // onConnected follow as for any loss, so a silent spell never leaves the client without ids.
    void setCallTimeout(int ms);
    // Most bytes that one later read collects over all its replies (16 MiB by default); a read
    // whose replies bring more ends with -60012 and no values.
    void setMaxReadBytes(size_t bytes);
    // Connect time-out of every later attempt in milliseconds (10000 by default; 0 none).
    void setConnectTimeout(int ms);
    // policy < 0: no automatic reconnection. Otherwise reconnect without limit after every lost
    // link or failed attempt, waiting between minDelay and maxDelay ms: policy 0 a fixed wait of
    // minDelay, 1 a linearly growing wait, others a wait growing by the factor `policy`.
    void setReconnect(unsigned minDelay, unsigned maxDelay, int policy);
    // Frames of requests created afterwards carry a checksum (prefix 0xDC, the default) or not
    // (0xD3). Replies are accepted either way.
    void enableChecksum(bool on);
    // Recorded only: unsolicited messages always go to onUnsolicitedMessage.
    void enableUnsolicitedMessage(bool on);

    int connectionState() const { return m_state.load(); }
    std::string address() const;

private:
    unsigned char generateCallId();
    unsigned char generateRequestId();
    int requestNextCall(const std::shared_ptr<ACSRequestContext>& request);
    // Under the lock: takes a request id, makes the request with it, sends its first frame and
    // enters it; then waits for it when it is synchronous. `request` is set once it was entered.
    int startRequest(const std::function<std::shared_ptr<ACSRequestContext>(int id)>& make,
                     std::shared_ptr<ACSRequestContext>& request);
    void onTimeout(const std::shared_ptr<ACSRequestContext>& request);
    int onFrame(const std::string& body, unsigned char prefix, unsigned char id, bool final, bool checksumOk);
    void finishLocked(const std::shared_ptr<ACSRequestContext>& request);
    void failAllLocked(int result);
    // Under the lock, after a time-out or when no call id is free: reopens the link once the
    // ids held by timed-out calls reach kMaxStaleCalls, or at once when `exhausted`.
    void reopenIfStaleLocked(bool exhausted);

    void onConnection(const std::shared_ptr<ACSChannel>& channel) override;
    void onMessage(const std::shared_ptr<ACSChannel>& channel, const char* bytes,
                   size_t count) override;

    std::atomic<int> m_state{StateClosed};
    mutable std::mutex m_addressMutex;  // apart from m_mutex: open may run inside onDisconnected
    std::string m_address;
    std::optional<ACSReconnectSetting> m_reconnectPolicy;
    std::shared_ptr<ACSParser> m_parser;  // loop thread only
    std::atomic<int> m_callTimeoutMs{10000};
    std::atomic<size_t> m_maxReadBytes{size_t(16) << 20};
    std::atomic<bool> m_checksum{true};
    std::atomic<bool> m_unsolicited{false};
    std::atomic<bool> m_destroying{false};

    mutable std::mutex m_mutex;  // ids and both tables
    uint8_t m_lastCallId = 0;
    uint8_t m_lastRequestId = 0;
    std::map<uint8_t, std::shared_ptr<ACSCallContext>> m_calls;
    std::map<uint8_t, std::shared_ptr<ACSRequestContext>> m_requests;
};
