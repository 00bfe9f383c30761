#pragma once
// The codec of one RPC connection (client or server side): sends calls, serves incoming ones
// with the events of its event handler, answers, and completes the callers of its calls.
//
// Each WebSocket message is one class byte ('A' authentication exchange, 'M' every other
// call) followed by one serialised Zerra.Utils.ProtoRpc.Rpc. Until the connection is
// authenticated only the authentication exchange is processed.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "ZRUtils/Event.h"
#include "ZRUtils/EventHandler.h"
#include "ZRUtils/Export.h"

namespace Zerra::Utils {

namespace ProtoRpc {
class Rpc;
}

inline constexpr char kRpcClassAuth = 'A';
inline constexpr char kRpcClassMessage = 'M';
inline constexpr const char* kRpcAuthenticationKey = "sys/rpc/authentication";

// One open WebSocket connection as the codec sees it. Implementations are thread-safe.
class ZRUTILS_EXPORT CRpcChannel {
public:
    virtual ~CRpcChannel();
    virtual bool isConnected() const = 0;
    // Queues one binary message; 0 when queued, -1 when the connection is closed.
    virtual int send(std::string message) = 0;
    // Closes the connection after the messages queued before.
    virtual void close() = 0;
};

class ZRUTILS_EXPORT CRpcHandler : public std::enable_shared_from_this<CRpcHandler> {
public:
    CRpcHandler() = default;
    CRpcHandler(const CRpcHandler&) = delete;
    CRpcHandler& operator=(const CRpcHandler&) = delete;
    // Closes the connection if it is still open; pending callers are completed with -1.
    virtual ~CRpcHandler();

    virtual void onOpen() = 0;
    virtual void onClose() = 0;
    virtual void onAuthed(bool authed) = 0;

    void setTags(const std::string& name, const std::string& tag);
    void assembleEventHandler(const std::string& tag);
    void setChannel(const std::shared_ptr<CRpcChannel>& channel);
    void setAuthed(bool authed) { m_authed = authed; }
    bool isAuthed() const { return m_authed.load(); }
    // Connection name (configuration section of invokeTimeOut) and client tag.
    const std::string& name() const { return m_name; }
    const std::string& tag() const { return m_tag; }
    const std::shared_ptr<CEventHandler>& eventHandler() const { return m_eventHandler; }
    // Closes the connection (after what is queued).
    void closeConnection();

    // A call with class byte 'M'. 0: sent and nothing awaited (one-way, no caller, or an
    // asynchronous caller, which is completed later: with the answer, with -1 when the
    // connection closes first or when no answer came within timeout (0: invokeTimeOut of the
    // connection's section, default 10000 ms)). Blocking caller: its result code (0, 1, the
    // answer's error code), or -1 when no answer came in time. -1 on every local failure, and
    // while the connection is not authenticated (the other end would drop the call unanswered).
    int invoke(const std::string& key, std::shared_ptr<CEventCaller> caller, bool oneWay, int timeoutMs);
    // The authentication request (class byte 'A', two-way, not waited for).
    int authenticate(const std::string& key, std::shared_ptr<CEventCaller> caller);
    int makeRpc(const std::string& key, std::shared_ptr<CEventCaller> caller, bool oneWay, char cls, int timeoutMs);

    // One received WebSocket message (called on the connection's loop thread).
    void onMessage(const std::string& message);
    // The connection has closed: every pending call is completed with -1.
    void failPendingCalls();
    // Number of calls waiting for their answer.
    size_t pendingCount() const;

    static std::shared_ptr<spdlog::logger> _logger_;

private:
    static void invokeCallback(const std::weak_ptr<CRpcChannel>& channel, const std::shared_ptr<CEvent>& event,
                               const std::shared_ptr<ProtoRpc::Rpc>& response, char cls);
    void requestJob(bool failed, std::vector<std::shared_ptr<CEvent>> events, std::shared_ptr<ProtoRpc::Rpc> request,
                    std::shared_ptr<ProtoRpc::Rpc> response, char cls);
    std::shared_ptr<CRpcChannel> connectedChannel() const;
    std::shared_ptr<CEventCaller> takePending(const std::string& id, const CEventCaller* only);

    std::shared_ptr<CEventHandler> m_eventHandler;
    std::string m_name;
    std::string m_tag;
    std::atomic<bool> m_authed{false};
    std::weak_ptr<CRpcChannel> m_channel;
    std::map<std::string, std::shared_ptr<CEventCaller>> m_pending;
    mutable std::recursive_mutex m_mutex;
};

// 8 random letters and digits.
ZRUTILS_EXPORT std::string RandomString(size_t length = 8);
// SHA-1 of bytes as 40 lower-case hexadecimal digits.
ZRUTILS_EXPORT std::string Sha1Hex(const std::string& bytes);

}  // namespace Zerra::Utils
