#pragma once
// The authentication exchange of every RPC connection, under the key "sys/rpc/authentication"
// with class byte 'A'. The client signs its request with its secret ([<connection name>]
// rpcauth); the server ([RpcServer] requirepass) checks the signature, the request's time
// (within 60 s of its own clock) and its nonce (not seen within that window), and answers with
// a signed response. A server without a configured secret authenticates nobody. A failed
// exchange closes the connection.
//
// Signed texts (SHA-1, 40 lower-case hex digits):
//   request:  "localTag=<l>&remoteTag=<r>&nonce=<n>&time=<t>&secret=<s>"
//   response: "localTag=<l>&remoteTag=<r>&nonce=<n>&time=<t>&reqSignature=<q>&secret=<s>"
// with <t> the signed 64-bit milliseconds in decimal.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ZRUtils/Event.h"
#include "ZRUtils/RpcHandler.h"
#include "ZRUtilsRpc.pb.h"

namespace Zerra::Utils {

ZRUTILS_EXPORT std::string signRequest(const ProtoRpc::AuthRequest& request, const std::string& secret);
ZRUTILS_EXPORT std::string signResponse(const ProtoRpc::AuthResponse& response, const std::string& requestSignature,
                                        const std::string& secret);
// Compares without an early exit, so the time taken does not tell how much matched.
ZRUTILS_EXPORT bool ConstantTimeEquals(const std::string& a, const std::string& b);

// The client side: builds and signs the request when constructed; checks the response.
class ZRUTILS_EXPORT CRpcAuthenticationEventCaller
    : public CProtobufEventCaller<ProtoRpc::AuthRequest, ProtoRpc::AuthResponse> {
public:
    // handler: the connection that authenticates (marked on success); when empty, the client
    // handler registered under remoteTag.
    CRpcAuthenticationEventCaller(const std::string& localTag, const std::string& remoteTag,
                                  std::weak_ptr<CRpcHandler> handler = {});
    static std::shared_ptr<spdlog::logger> _logger_;

protected:
    void done(int code) override;

private:
    std::weak_ptr<CRpcHandler> m_handler;
    bool m_hasHandler = false;
};

// The server side: checks the request and builds the response.
class ZRUTILS_EXPORT CRpcAuthenticationEvent
    : public CProtobufEvent<ProtoRpc::AuthRequest, ProtoRpc::AuthResponse> {
public:
    void run() override;
    static std::shared_ptr<spdlog::logger> _logger_;
};

// Nonces seen within the accepted time window.
class ZRUTILS_EXPORT CRpcReplayGuard {
public:
    static constexpr int64_t kWindowMs = 60000;
    static CRpcReplayGuard& instance();
    // True (and the nonce is remembered) when time lies within the window around nowMs and
    // the nonce has not been seen within it.
    bool accept(const std::string& nonce, int64_t timeMs, int64_t nowMs);

private:
    std::mutex m_mutex;
    std::multimap<int64_t, std::string> m_byExpiry;
    std::map<std::string, int64_t> m_seen;
};

ZRUTILS_EXPORT int64_t NowMsSinceEpoch();

}  // namespace Zerra::Utils
