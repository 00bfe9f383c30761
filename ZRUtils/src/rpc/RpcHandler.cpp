/*
 * Carries calls over a channel as messages of one class byte followed by a serialized Rpc. An
 * outgoing two-way call is stored in m_pending under its id before it is sent; its response, its
 * time-out, a failed send or the loss of the connection takes it out again. An incoming request or
 * notification is matched to events, which are decoded and run on the thread pool, and a request
 * is answered when its event completes. m_mutex guards m_channel and m_pending and is not held
 * while callers are notified. Until the handler is authenticated, only authentication messages
 * pass.
 */
#include "ZRUtils/RpcHandler.h"

#include <random>

#include <boost/uuid/detail/sha1.hpp>
#include <spdlog/fmt/bin_to_hex.h>

#include "ZRUtils/Cfg.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/Log.h"
#include "ZRUtilsRpc.pb.h"
#include "eventloop/ThreadPool.h"

namespace Zerra::Utils {

using ProtoRpc::Rpc;

std::shared_ptr<spdlog::logger> CRpcHandler::_logger_ = CLog::instance()->createLogger("RpcHandler");

namespace {

platform::ThreadPool& Pool() {
    return platform::GlobalThreadPool::instance();
}

// AppendToString() keeps what out already holds, here the class byte; SerializeToString() would
// overwrite it.
bool BuildMessage(char cls, const Rpc& rpc, std::string* out) {
    out->clear();
    out->push_back(cls);
    return rpc.AppendToString(out);
}

}  // namespace

std::string RandomString(size_t length) {
    static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // sizeof also counts the closing zero, 63 bytes in all, so the highest index is 61, the last
    // letter.
    std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
    std::string s(length, '0');
    for (auto& c : s) {
        c = kChars[pick(rng)];
    }
    return s;
}

std::string Sha1Hex(const std::string& bytes) {
    boost::uuids::detail::sha1 sha;
    sha.process_bytes(bytes.data(), bytes.size());
    boost::uuids::detail::sha1::digest_type digest;
    sha.get_digest(digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (unsigned word : digest) {
        // Each of the five 32-bit words gives eight digits, highest first: 0x1A2B3C4D becomes
        // 1a2b3c4d. This relies on digest_type being an array of words; 20 single bytes would come
        // out as 160 digits.
        for (int shift = 28; shift >= 0; shift -= 4) {
            out.push_back(kHex[(word >> shift) & 0xF]);
        }
    }
    return out;
}

// Timers hold only a weak pointer and do nothing once the handler is gone, so calls still waiting
// have to be completed with -1 here.
CRpcHandler::~CRpcHandler() {
    if (auto ch = m_channel.lock(); ch && ch->isConnected()) {
        ch->close();
    }
    failPendingCalls();
}

void CRpcHandler::setTags(const std::string& name, const std::string& tag) {
    m_name = name;
    m_tag = tag;
}

void CRpcHandler::assembleEventHandler(const std::string& tag) {
    m_eventHandler = CEventTransport::instance()->assemble(tag);
}

void CRpcHandler::setChannel(const std::shared_ptr<CRpcChannel>& channel) {
    std::lock_guard lock(m_mutex);
    m_channel = channel;
}

void CRpcHandler::closeConnection() {
    if (auto ch = connectedChannel()) {
        ch->close();
    }
}

// The lock covers only the copy, so the channel's own code does not run under m_mutex. The channel
// can still drop after the test, which is why senders check the result of send().
std::shared_ptr<CRpcChannel> CRpcHandler::connectedChannel() const {
    std::shared_ptr<CRpcChannel> ch;
    {
        std::lock_guard lock(m_mutex);
        ch = m_channel.lock();
    }
    return ch && ch->isConnected() ? ch : nullptr;
}

// A timeoutMs of 0 takes the configured value; a negative one leaves an asynchronous call without
// a timer.
int CRpcHandler::invoke(const std::string& key, std::shared_ptr<CEventCaller> caller, bool oneWay, int timeoutMs) {
    return makeRpc(key, std::move(caller), oneWay, kRpcClassMessage, timeoutMs);
}

int CRpcHandler::authenticate(const std::string& key, std::shared_ptr<CEventCaller> caller) {
    return makeRpc(key, std::move(caller), false, kRpcClassAuth, 0);
}

// Removal under the lock decides who completes a call: of several takers one gets the caller, the
// others null. If only is given, an entry that belongs to a different caller is left in place.
std::shared_ptr<CEventCaller> CRpcHandler::takePending(const std::string& id, const CEventCaller* only) {
    std::lock_guard lock(m_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end() || (only && it->second.get() != only)) {
        return nullptr;
    }
    auto caller = std::move(it->second);
    m_pending.erase(it);
    return caller;
}

// Returns -1 if the call could not be sent, 0 for an accepted one-way or asynchronous call, and
// the caller's result for a blocking one, which holds this thread while it waits. Without a caller
// nobody could receive an answer, so the call goes out as a notification.
int CRpcHandler::makeRpc(const std::string& key, std::shared_ptr<CEventCaller> caller, bool oneWay, char cls,
                         int timeoutMs) {
    if (key.empty()) {
        return -1;
    }
    if (!caller) {
        oneWay = true;
    }
    std::shared_ptr<CRpcChannel> channel = connectedChannel();
    if (!channel) {
        return -1;
    }
    // Until the authentication has been answered the other end drops every other message
    // without a word: a call sent then would wait out its whole time-out for nothing.
    if (cls != kRpcClassAuth && !m_authed.load()) {
        ZR_DEBUG(_logger_, "event[{}] rpc refused: the connection is not authenticated yet.", key);
        return -1;
    }
    Rpc rpc;
    rpc.set_id(RandomString(8));
    rpc.set_type(oneWay ? ProtoRpc::NOTIFY : ProtoRpc::REQUEST);
    rpc.set_key(key);
    if (caller) {
        std::string data;
        if (caller->serializeRpcRequest(data) != 0) {
            ZR_ERROR(_logger_, "caller[{}] serializeRpcRequest failed.", key);
            return -1;
        }
        rpc.set_data(std::move(data));
    }
    const bool blocking = !oneWay && caller->mode() == EventCallerBlocking;
    if (timeoutMs == 0) {
        timeoutMs = CCfg::instance()->getCfg<int>("invokeTimeOut", m_name, 10000);
    }
    // Registered before the send, because the answer may arrive before send() has returned.
    // emplace() fails on an id already in use, and a new one is drawn.
    if (!oneWay) {
        std::lock_guard lock(m_mutex);
        while (true) {
            rpc.set_id(RandomString(8));
            if (m_pending.emplace(rpc.id(), caller).second) {
                break;
            }
        }
        if (!blocking && timeoutMs > 0) {
            // An asynchronous call that is never answered is completed with -1.
            platform::EventLoopThread* loop = sharedLoopThread();
            platform::TimerId timer = loop->generateTimerId();
            caller->m_timerId = timer;
            std::weak_ptr<CRpcHandler> weak = weak_from_this();
            std::string id = rpc.id();
            // Only compared, never dereferenced: the caller may be gone when the timer fires.
            const CEventCaller* raw = caller.get();
            loop->setTimer(timer, timeoutMs, [weak, id, raw](platform::TimerId) {
                auto self = weak.lock();
                if (!self) return;
                if (auto c = self->takePending(id, raw)) {
                    c->m_timerId = platform::kInvalidTimerId;
                    ZR_WARN(_logger_, "rpc [{}] no response in time.", id);
                    Pool().post([c] { c->notify(-1); });
                }
            });
        }
    }
    std::string message;
    if (!BuildMessage(cls, rpc, &message)) {
        ZR_ERROR(_logger_, "event[{}:{}] SerializeToString failed.", key, rpc.id());
        if (!oneWay) takePending(rpc.id(), nullptr);
        return -1;
    }
    if (channel->send(std::move(message)) != 0) {
        if (oneWay) {
            return -1;
        }
        ZR_ERROR(_logger_, "event[{}:{}] rpc send failed.", key, rpc.id());
        // The -1 returned below reports the failure, so the caller is not notified here. A null
        // result means that the call has already been taken elsewhere.
        if (auto c = takePending(rpc.id(), nullptr)) {
            platform::TimerId timer = c->m_timerId.exchange(platform::kInvalidTimerId);
            if (timer != platform::kInvalidTimerId) sharedLoopThread()->killTimer(timer);
        }
        return -1;
    }
    if (!blocking) {
        return 0;
    }
    caller->wait(timeoutMs);
    // A blocking entry is still in the map after an answer or a time-out, because onMessage()
    // leaves it there. It is removed only if it is still this caller's.
    takePending(rpc.id(), caller.get());
    return caller->result();
}

void CRpcHandler::failPendingCalls() {
    std::map<std::string, std::shared_ptr<CEventCaller>> pending;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out so that callers are notified without the lock; one that starts a new call
        // from its notification would otherwise block on m_mutex.
        pending.swap(m_pending);
    }
    for (auto& [id, caller] : pending) {
        if (caller->mode() == EventCallerBlocking) {
            // Woken directly: a posted wake-up would need a free pool thread, and those may be the
            // very ones waiting.
            caller->notify(-1);
        } else {
            Pool().post([caller = caller] { caller->notify(-1); });
        }
    }
}

size_t CRpcHandler::pendingCount() const {
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

void CRpcHandler::onMessage(const std::string& message) {
    if (message.empty()) {
        return;
    }
    const char cls = message[0];
    if (!m_authed.load() && cls != kRpcClassAuth) {
        ZR_WARN(_logger_, "not authed.");
        return;
    }
    auto rpc = std::make_shared<Rpc>();
    // A message of the class byte alone parses as an empty Rpc and is refused for its empty id.
    if (!rpc->ParseFromArray(message.data() + 1, static_cast<int>(message.size() - 1)) || rpc->id().empty() ||
        rpc->type() == ProtoRpc::NONE || rpc->key().empty()) {
        const size_t n = std::min<size_t>(message.size(), 16);
        ZR_WARN(_logger_, "bad rpc message: {:X}", spdlog::to_hex(message.begin(), message.begin() + n));
        return;
    }
    // The sender chooses the class byte, so before authentication the key has to match as well.
    if (!m_authed.load() && rpc->key() != kRpcAuthenticationKey) {
        ZR_WARN(_logger_, "not authed.");
        return;
    }
    switch (rpc->type()) {
    case ProtoRpc::NOTIFY:
    case ProtoRpc::REQUEST: {
        // Stays null for a notification; the code below and requestJob() take that to mean that no
        // answer is sent.
        std::shared_ptr<Rpc> response;
        if (rpc->type() == ProtoRpc::REQUEST) {
            response = std::make_shared<Rpc>();
            response->set_id(rpc->id());
            response->set_key(rpc->key());
            response->set_type(ProtoRpc::RESPONSE);
        }
        std::vector<EventRegistration> regs;
        if (m_eventHandler) {
            regs = m_eventHandler->findEvents(rpc->key());
        }
        std::vector<std::shared_ptr<CEvent>> events;
        for (const auto& reg : regs) {
            if (auto ev = reg.first()) {
                ev->setEventData(reg.second);
                ev->m_rpcHandler = weak_from_this();
                events.push_back(std::move(ev));
            }
        }
        // A request has one answer and so needs exactly one event, while a notification may have
        // several. Created events count, not registrations: if one of two factories returns null,
        // the request still runs.
        bool failed = true;
        if (regs.empty()) {
            if (response) {
                response->set_code(404);
                response->set_error("Rpc Event Not Found.");
            }
        } else if (events.empty()) {
            ZR_WARN(_logger_, "rpc create none event[{}:{}].", rpc->key(), rpc->id());
            if (response) {
                response->set_code(405);
                response->set_error("Rpc Event Create None.");
            }
        } else if (response && events.size() > 1) {
            ZR_WARN(_logger_, "rpc request not allow multi events[{}:{}]", rpc->key(), rpc->id());
            response->set_code(409);
            response->set_error("Rpc Request Not Allow Multi Events.");
        } else {
            failed = false;
        }
        auto self = shared_from_this();
        Pool().post([self, failed, events = std::move(events), rpc, response, cls]() mutable {
            self->requestJob(failed, std::move(events), rpc, response, cls);
        });
        break;
    }
    case ProtoRpc::RESPONSE: {
        std::shared_ptr<CEventCaller> caller;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_pending.find(rpc->id());
            if (it == m_pending.end()) {
                ZR_WARN(_logger_, "find none rpc caller: {}:{}", rpc->key(), rpc->id());
                return;
            }
            caller = it->second;
            // Once erased, the call can no longer be completed by its timer or by
            // failPendingCalls(). A blocking entry remains until makeRpc() removes it after the
            // wait.
            if (caller->mode() != EventCallerBlocking) {
                m_pending.erase(it);
            }
        }
        if (rpc->code() != 0) {
            caller->notify(rpc->code());
            return;
        }
        Pool().post([caller, rpc] {
            if (caller->deserializeRpcResponse(rpc->data()) != 0) {
                ZR_ERROR(_logger_, "caller {}:{} deserializeRpcResponse failed.", rpc->key(), rpc->id());
                caller->notify(1);
                return;
            }
            caller->notify(0);
        });
        break;
    }
    default:
        break;
    }
}

void CRpcHandler::requestJob(bool failed, std::vector<std::shared_ptr<CEvent>> events, std::shared_ptr<Rpc> request,
                             std::shared_ptr<Rpc> response, char cls) {
    if (!failed) {
        // Every event is decoded before the first one runs, so bad data stops a notification as a
        // whole and not after half its events.
        for (const auto& ev : events) {
            if (ev->deserializeRpcRequest(request->data()) != 0) {
                ZR_WARN(_logger_, "rpc event [{}:{}] deserializeRpcRequest failed.", request->key(), request->id());
                if (response) {
                    response->set_code(406);
                    response->set_error("Rpc DeserializeRpcRequest Failed.");
                }
                failed = true;
                break;
            }
        }
    }
    if (!failed) {
        if (request->type() == ProtoRpc::NOTIFY) {
            for (size_t i = 1; i < events.size(); ++i) {
                auto ev = events[i];
                Pool().post([ev] { ev->run(); });
            }
            events.front()->run();
            return;
        }
        std::weak_ptr<CRpcChannel> channel;
        {
            std::lock_guard lock(m_mutex);
            channel = m_channel;
        }
        const std::shared_ptr<CEvent>& ev = events.front();
        std::weak_ptr<CEvent> weakEvent = ev;
        // The event holds this link, so a strong capture would be a cycle. An event that completes
        // after run() has returned must be kept alive until then, or no answer is sent. The link
        // is set before run(), which may complete the event itself.
        ev->setCompletionLink([channel, weakEvent, response, cls] {
            if (auto strong = weakEvent.lock()) {
                invokeCallback(channel, strong, response, cls);
            }
        });
        ev->run();
        return;
    }
    if (!response || response->code() == 0) {
        return;
    }
    auto ch = connectedChannel();
    if (!ch) {
        ZR_WARN(_logger_, "rpc [{}:{}] closed.", response->key(), response->id());
        return;
    }
    std::string message;
    if (!BuildMessage(cls, *response, &message)) {
        ZR_ERROR(_logger_, "rpc [{}:{}] SerializeToString failed.", response->key(), response->id());
        return;
    }
    if (ch->send(std::move(message)) != 0) {
        ZR_ERROR(_logger_, "rpc [{}:{}] send response failed.", response->key(), response->id());
    }
}

// Holds the event until its data is serialized on the pool. The answer repeats the request's
// class: a reply to an authentication request in another class would be dropped by a caller that
// is not authenticated yet.
void CRpcHandler::invokeCallback(const std::weak_ptr<CRpcChannel>& channel, const std::shared_ptr<CEvent>& event,
                                 const std::shared_ptr<Rpc>& response, char cls) {
    Pool().post([channel, event, response, cls] {
        std::string data;
        if (event->serializeRpcResponse(data) != 0) {
            ZR_ERROR(_logger_, "rpc [{}:{}] serializeRpcResponse failed.", response->key(), response->id());
            response->set_code(417);
            response->set_error("Rpc SerializeRpcResponse Failed.");
        } else {
            response->set_code(0);
            response->set_error("OK");
            response->set_data(std::move(data));
        }
        std::string message;
        if (!BuildMessage(cls, *response, &message)) {
            ZR_ERROR(_logger_, "rpc [{}:{}] SerializeToString failed.", response->key(), response->id());
            return;
        }
        auto ch = channel.lock();
        if (!ch || !ch->isConnected()) {
            ZR_WARN(_logger_, "rpc [{}:{}] closed.", response->key(), response->id());
            return;
        }
        if (ch->send(std::move(message)) != 0) {
            ZR_ERROR(_logger_, "rpc [{}:{}] send response failed.", response->key(), response->id());
        }
        // Comes after the send, so that the answer is handed to the channel before the close is
        // asked for.
        if (event->m_closeAfterReply.load()) {
            ch->close();
        }
    });
}

}  // namespace Zerra::Utils
