/*
 * Proves to both ends of an rpc connection that they hold the same secret, without sending it. The
 * calling side signs its tags, a nonce and the time; the answering side checks time, signature,
 * tag and nonce in that order and signs its reply over the request's signature. The caller
 * recomputes that signature before it marks its handler as authenticated. Both sides must build
 * the signed text identically, and their wall clocks must agree to within kWindowMs.
 */
#include "ZRUtils/RpcAuthentication.h"

#include <chrono>

#include "ZRUtils/Cfg.h"
#include "ZRUtils/Log.h"
#include "ZRUtils/RpcHandlerTransport.h"

namespace Zerra::Utils {

using ProtoRpc::AuthRequest;
using ProtoRpc::AuthResponse;

std::shared_ptr<spdlog::logger> CRpcAuthenticationEventCaller::_logger_ =
    CLog::instance()->createLogger("RpcAuthenticationEventCaller");
std::shared_ptr<spdlog::logger> CRpcAuthenticationEvent::_logger_ = CLog::instance()->createLogger("RpcAuthenticationEvent");

int64_t NowMsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Covers four fields and the secret, so those fields must be set before the call and left
// unchanged after it.
std::string signRequest(const AuthRequest& r, const std::string& secret) {
    return Sha1Hex(fmt::format("localTag={}&remoteTag={}&nonce={}&time={}&secret={}", r.localtag(), r.remotetag(),
                               r.nonce(), r.time(), secret));
}

std::string signResponse(const AuthResponse& r, const std::string& requestSignature, const std::string& secret) {
    return Sha1Hex(fmt::format("localTag={}&remoteTag={}&nonce={}&time={}&reqSignature={}&secret={}", r.localtag(),
                               r.remotetag(), r.nonce(), r.time(), requestSignature, secret));
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
    // Length is not secret (signatures are 40 digits); the content is.
    if (a.size() != b.size()) {
        return false;
    }
    // Collecting the differences keeps the time independent of where they lie: '1' against '3'
    // sets diff to 2, and no later character can clear it.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// One guard serves the whole process, so a nonce used on one connection is refused on the others
// too.
CRpcReplayGuard& CRpcReplayGuard::instance() {
    static CRpcReplayGuard guard;
    return guard;
}

bool CRpcReplayGuard::accept(const std::string& nonce, int64_t timeMs, int64_t nowMs) {
    if (timeMs < nowMs - kWindowMs || timeMs > nowMs + kWindowMs) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    // A nonce is remembered until its request could no longer pass the time test.
    while (!m_byExpiry.empty() && m_byExpiry.begin()->first < nowMs) {
        auto it = m_byExpiry.begin();
        auto seen = m_seen.find(it->second);
        if (seen != m_seen.end() && seen->second == it->first) {
            m_seen.erase(seen);
        }
        m_byExpiry.erase(it);
    }
    if (m_seen.count(nonce)) {
        return false;
    }
    // A request stamped t passes the time test up to and including t + kWindowMs. The purge above
    // removes only expiries below nowMs, so the nonce is still known at that last millisecond.
    const int64_t expiry = timeMs + kWindowMs;
    m_seen.emplace(nonce, expiry);
    m_byExpiry.emplace(expiry, nonce);
    return true;
}

CRpcAuthenticationEventCaller::CRpcAuthenticationEventCaller(const std::string& localTag, const std::string& remoteTag,
                                                             std::weak_ptr<CRpcHandler> handler)
    : CProtobufEventCaller(std::make_shared<AuthRequest>()), m_handler(handler), m_hasHandler(!handler.expired()) {
    m_request->set_localtag(localTag);
    m_request->set_remotetag(remoteTag);
    m_request->set_time(NowMsSinceEpoch());
    m_request->set_nonce(RandomString(8));
    // The secret is looked up in the section named after the remote tag. Signing comes last
    // because it covers the fields set above.
    const std::string secret = CCfg::instance()->getCfgValue("rpcauth", remoteTag, "");
    m_request->set_signature(signRequest(*m_request, secret));
}

void CRpcAuthenticationEventCaller::done(int code) {
    const std::string& remote = m_request->remotetag();
    if (code != 0 || !m_response) {
        ZR_WARN(_logger_, "rpc to {} auth failed.", remote);
        return;
    }
    const std::string secret = CCfg::instance()->getCfgValue("rpcauth", remote, "");
    const std::string expected = signResponse(*m_response, m_request->signature(), secret);
    // A refused request is answered without a signature, so the comparison already fails on
    // length, 40 against 0.
    if (!ConstantTimeEquals(expected, m_response->signature()) || m_response->nonce() != m_request->nonce()) {
        ZR_WARN(_logger_, "rpc to {} auth failed: code={}, err={}", remote, 0, "cfg rpcauth error");
        return;
    }
    ZR_INFO(_logger_, "rpc to {} auth ok.", remote);
    std::shared_ptr<CRpcHandler> handler = m_handler.lock();
    // A caller built without a live handler looks one up by tag; one whose handler has since gone
    // is left with null and marks nothing.
    if (!m_hasHandler) {
        handler = CRpcHandlerTransport::instance()->getHandler(remote, RpcHandlerClient);
    }
    if (handler) {
        handler->onAuthed(true);
    }
}

void CRpcAuthenticationEvent::run() {
    m_response = std::make_shared<AuthResponse>();
    m_response->set_authed(false);
    const AuthRequest& req = *m_request;
    std::shared_ptr<CRpcHandler> handler = rpcHandler();
    const std::string secret = CCfg::instance()->getCfgValue("requirepass", "RpcServer", "");
    auto refuse = [&](const char* why) {
        ZR_WARN(_logger_, "rpc from {} auth failed: {}", req.localtag(), why);
        // Set before done(), since completion starts the job that sends the reply and then reads
        // this flag.
        closeConnectionAfterReply();
        done();
    };
    if (secret.empty()) {
        ZR_ERROR(_logger_, "rpc from {} auth refused: [RpcServer] requirepass is not configured.", req.localtag());
        closeConnectionAfterReply();
        done();
        return;
    }
    const int64_t now = NowMsSinceEpoch();
    if (req.time() < now - CRpcReplayGuard::kWindowMs || req.time() > now + CRpcReplayGuard::kWindowMs) {
        refuse("request time out of window");
        return;
    }
    if (!ConstantTimeEquals(signRequest(req, secret), req.signature())) {
        refuse("signature mismatch");
        return;
    }
    if (handler && handler->tag() != req.localtag()) {
        refuse("tag differs from the connection's RpcTag");
        return;
    }
    // Last of the checks, so that only a request with a matching signature uses up a nonce. The
    // time was tested against the same now, so a refusal here means a repeated nonce.
    if (!CRpcReplayGuard::instance().accept(req.nonce(), req.time(), now)) {
        refuse("nonce replayed");
        return;
    }
    m_response->set_authed(true);
    m_response->set_localtag(req.remotetag());
    m_response->set_remotetag(req.localtag());
    m_response->set_nonce(req.nonce());
    m_response->set_time(NowMsSinceEpoch());
    m_response->set_signature(signResponse(*m_response, req.signature(), secret));
    ZR_INFO(_logger_, "rpc from {} auth ok.", req.localtag());
    // The handler is told before the reply can leave, as the peer may send its first calls as soon
    // as it has read the reply.
    if (handler) {
        handler->onAuthed(true);
    }
    done();
}

}  // namespace Zerra::Utils
