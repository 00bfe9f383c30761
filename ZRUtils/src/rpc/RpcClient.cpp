/*
 * Keeps named websocket connections to rpc servers open and reopens them when they fail. The
 * transport holds one client per name; a client reads its settings from the section of that name
 * and hands them to a ClientConnection, which resolves, connects and shakes hands on the shared
 * loop. Every opened connection gets a fresh handler, which is registered, tied to the channel and
 * then sends the authentication request. Failure or loss leads to scheduleReconnect(), which stops
 * trying after stop() or at the configured limit.
 */
#include "ZRUtils/RpcClient.h"

#include <algorithm>
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "WsChannel.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/Log.h"
#include "ZRUtils/RpcAuthentication.h"
#include "ZRUtils/RpcHandlerTransport.h"

namespace Zerra::Utils {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

std::shared_ptr<spdlog::logger> CRpcClient::_logger_ = CLog::instance()->createLogger("RpcClient");
std::shared_ptr<spdlog::logger> CRpcClientHandler::_logger_ = CLog::instance()->createLogger("RpcClientHandler");
std::shared_ptr<spdlog::logger> CRpcClientTransport::_logger_ = CLog::instance()->createLogger("RpcClientTransport");

namespace {
std::mutex g_programMutex;
std::string g_programName;

struct Url {
    std::string host;
    std::string port;
    std::string target;
};

// ws://host[:port][/target]
bool ParseWsUrl(const std::string& url, Url* out) {
    const std::string scheme = "ws://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out->target = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        out->host = authority;
        out->port = "80";
    } else {
        out->host = authority.substr(0, colon);
        out->port = authority.substr(colon + 1);
        int port = 0;
        if (!ParseCfgInt(out->port, &port) || port <= 0 || port > 65535) {
            return false;
        }
    }
    return !out->host.empty();
}
}  // namespace

void SetProgramName(const std::string& name) {
    std::lock_guard lock(g_programMutex);
    g_programName = name;
}

std::string GetProgramName() {
    std::lock_guard lock(g_programMutex);
    if (!g_programName.empty()) {
        return g_programName;
    }
    std::error_code ec;
    // The error_code overload reports an unreadable link through ec instead of throwing, and the
    // fixed name below is used.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("zrutils") : exe.filename().string();
}

// ---- the handler ----

void CRpcClientHandler::onOpen() {
    if (eventHandler()) {
        eventHandler()->invoke("sys/rpc/client/open", nullptr, true, 0);
    }
    // The handler's name serves as the remote tag and so as the section that holds the secret. The
    // weak pointer keeps a pending call from prolonging the handler's life.
    auto caller = std::make_shared<CRpcAuthenticationEventCaller>(tag(), name(), weak_from_this());
    authenticate(kRpcAuthenticationKey, caller);
}

void CRpcClientHandler::onClose() {}

// The flag is set before the event goes out, because makeRpc() refuses ordinary calls until then
// and a listener may call at once.
void CRpcClientHandler::onAuthed(bool authed) {
    setAuthed(authed);
    if (authed && eventHandler()) {
        eventHandler()->invoke("sys/rpc/client/authed", nullptr, true, 0);
    }
}

// ---- one connection and its reconnection, on the shared loop ----

struct ClientSettings {
    std::string name;
    std::string tag;
    Url url;
    int pingMs = 3000;
    int connectTimeoutMs = 3000;
    int minDelay = 1000;
    int maxDelay = 10000;
    // 0 keeps the delay constant, 1 lets it grow linearly, any other value doubles it.
    int policy = 2;
    // Negative means no limit; 0 means no reconnection at all.
    int maxCount = -1;
};

// After construction the state is touched only on the loop, apart from the atomic m_open; start()
// and stop() therefore post their work, and nothing here is locked. Pending operations hold a
// shared pointer to the object, so it must be owned by a shared_ptr and lives until its last
// callback has run.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(net::io_context& ctx, ClientSettings s)
        : m_ctx(ctx), m_resolver(ctx), m_timer(ctx), m_s(std::move(s)) {}

    void start() {
        net::post(m_ctx, [self = shared_from_this()] { self->attempt(); });
    }
    void stop() {
        net::post(m_ctx, [self = shared_from_this()] {
            // Set first: a cancelled resolve or connect still calls back, ends in
            // scheduleReconnect() and must find the flag there. A timer whose wait had already
            // ended is caught by the same flag in attempt().
            self->m_stopped = true;
            self->m_timer.cancel();
            self->m_resolver.cancel();
            if (self->m_connecting) {
                beast::error_code ec;
                beast::get_lowest_layer(*self->m_connecting).socket().close(ec);
            }
            if (auto channel = self->m_channel.lock()) {
                channel->close();
            }
        });
    }
    bool isOpen() const { return m_open.load(); }

private:
    void attempt() {
        if (m_stopped) return;
        auto self = shared_from_this();
        m_resolver.async_resolve(m_s.url.host, m_s.url.port, [self](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec || self->m_stopped) {
                self->failed();
                return;
            }
            self->m_connecting = std::make_shared<WsStream>(self->m_ctx);
            auto& layer = beast::get_lowest_layer(*self->m_connecting);
            if (self->m_s.connectTimeoutMs > 0) {
                layer.expires_after(std::chrono::milliseconds(self->m_s.connectTimeoutMs));
            }
            layer.async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) {
                if (ec || self->m_stopped) {
                    self->failed();
                    return;
                }
                self->handshake();
            });
        });
    }

    void handshake() {
        auto& ws = *m_connecting;
        // The connect deadline would otherwise stay armed and could end the open connection; from
        // here the websocket's own time-outs take over.
        beast::get_lowest_layer(ws).expires_never();
        SetWsTimeouts(ws, m_s.pingMs);
        const std::string tag = m_s.tag;
        // The same tag is later sent as localtag in the authentication request, and
        // CRpcAuthenticationEvent refuses a localtag that differs from its handler's tag.
        ws.set_option(websocket::stream_base::decorator([tag](websocket::request_type& req) { req.set("RpcTag", tag); }));
        auto self = shared_from_this();
        auto response = std::make_shared<websocket::response_type>();
        ws.async_handshake(*response, m_s.url.host + ":" + m_s.url.port, m_s.url.target,
                           [self, response](beast::error_code ec) {
            if (ec == websocket::error::upgrade_declined) {
                ZR_WARN(CRpcClient::_logger_, "rpc client [{}] upgrade as [{}] refused: HTTP {} {}", self->m_s.name,
                        self->m_s.tag, response->result_int(), std::string(response->reason()));
            }
            if (ec || self->m_stopped) {
                self->failed();
                return;
            }
            // The stream moves into the channel, so m_connecting is cleared at once: from then on
            // stop() must close the channel, not a moved-from stream.
            auto channel = std::make_shared<WsChannel>(std::move(*self->m_connecting));
            self->m_connecting.reset();
            self->opened(channel);
        });
    }

    void opened(const std::shared_ptr<WsChannel>& channel) {
        // The limit and the growing delay therefore count only the reconnections since the last
        // open connection.
        m_attempts = 0;
        m_channel = channel;
        auto handler = std::make_shared<CRpcClientHandler>();
        handler->setTags(m_s.name, m_s.tag);
        handler->assembleEventHandler(m_s.name);
        handler->setChannel(channel);
        CRpcHandlerTransport::instance()->assemble(m_s.name, handler, RpcHandlerClient);
        m_open = true;
        auto self = shared_from_this();
        // Messages can arrive from here on, so the handler must already have its tags, events and
        // channel. The callbacks share ownership of the handler and of this object.
        channel->start([handler](const std::string& msg) { handler->onMessage(msg); },
                       [self, handler] { self->closed(handler); });
        handler->onOpen();
    }

    // The channel is detached before the pending calls are failed. In the other order, a call made
    // in between could still be registered and would miss its -1.
    void closed(const std::shared_ptr<CRpcClientHandler>& handler) {
        m_open = false;
        m_channel.reset();
        handler->setChannel(nullptr);
        CRpcHandlerTransport::instance()->disassemble(m_s.name, RpcHandlerClient, handler);
        handler->onClose();
        handler->failPendingCalls();
        CEventTransport::instance()->invoke(m_s.name, "sys/rpc/client/close", nullptr, true, 0);
        scheduleReconnect();
    }

    void failed() {
        if (m_connecting) {
            beast::error_code ec;
            beast::get_lowest_layer(*m_connecting).socket().close(ec);
            m_connecting.reset();
        }
        scheduleReconnect();
    }

    void scheduleReconnect() {
        if (m_stopped) return;
        // With maxCount 3, the counts 0, 1 and 2 pass and the next failure gives up.
        if (m_s.maxCount >= 0 && m_attempts >= m_s.maxCount) {
            ZR_WARN(CRpcClient::_logger_, "rpc client [{}] gives up after {} reconnections.", m_s.name, m_attempts);
            return;
        }
        ++m_attempts;
        int64_t delay = m_s.minDelay;
        if (m_s.policy == 1) {
            delay = static_cast<int64_t>(m_s.minDelay) * m_attempts;
        } else if (m_s.policy != 0) {
            // With the defaults of 1000 and 10000 the delays run 1000, 2000, 4000, 8000 and then
            // 10000 by the clamp below. The shift stops at 20, so an int delay cannot overflow 64
            // bits.
            delay = static_cast<int64_t>(m_s.minDelay) << std::min(m_attempts - 1, 20);
        }
        // std::clamp needs a lower bound no greater than the upper one. A maxDelay below minDelay
        // gives way to it: 5000 and 2000 yield 5000.
        delay = std::clamp<int64_t>(delay, 0, std::max(m_s.maxDelay, m_s.minDelay));
        m_timer.expires_after(std::chrono::milliseconds(delay));
        m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->attempt();
        });
    }

    net::io_context& m_ctx;
    tcp::resolver m_resolver;
    net::steady_timer m_timer;
    ClientSettings m_s;
    std::shared_ptr<WsStream> m_connecting;
    // The open connection's channel is owned by its own pending reads and writes, as on the
    // server side: its close callback holds this object, so a strong reference here would be a
    // cycle that outlives the loop whenever the loop ends before the channel has finished.
    std::weak_ptr<WsChannel> m_channel;
    int m_attempts = 0;
    bool m_stopped = false;
    std::atomic<bool> m_open{false};
};

// ---- CRpcClient ----

CRpcClient::CRpcClient(std::string name, std::string tag) : m_name(std::move(name)), m_tag(std::move(tag)) {}

CRpcClient::~CRpcClient() {
    close();
}

std::string CRpcClient::tag() const {
    std::lock_guard lock(m_mutex);
    return m_tag;
}

bool CRpcClient::isOpen() const {
    std::lock_guard lock(m_mutex);
    return m_conn && m_conn->isOpen();
}

// Returns 0 as soon as the first attempt is queued, not when the connection is open; -1 means that
// none was queued. Calling it again replaces the running connection with one that uses the current
// settings.
int CRpcClient::connect() {
    CCfg* cfg = CCfg::instance();
    const std::string url = cfg->getCfgValue("url", m_name, "");
    if (url.empty()) {
        ZR_WARN(_logger_, "rpc client [{}] need url.", m_name);
        return -1;
    }
    if (!cfg->getCfg<bool>("enable", m_name, true)) {
        ZR_WARN(_logger_, "rpc client [{}] disabled.", m_name);
        return -1;
    }
    ClientSettings s;
    s.name = m_name;
    if (!ParseWsUrl(url, &s.url)) {
        ZR_ERROR(_logger_, "rpc client [{}] bad url [{}].", m_name, url);
        return -1;
    }
    s.pingMs = cfg->getCfg<int>("ping_interval", m_name, 3000);
    s.connectTimeoutMs = cfg->getCfg<int>("connect_timeout", m_name, 3000);
    s.minDelay = std::max(0, cfg->getCfg<int>("reconnect_min_delay", m_name, 1000));
    s.maxDelay = std::max(0, cfg->getCfg<int>("reconnect_max_delay", m_name, 10000));
    s.policy = cfg->getCfg<int>("reconnect_delay_policy", m_name, 2);
    s.maxCount = cfg->getCfg<int>("reconnect_max_count", m_name, -1);
    std::string tag = cfg->getCfgValue("tag", m_name, "");
    std::lock_guard lock(m_mutex);
    // The configured tag wins over the stored one, and the program name is the last resort. The
    // result is kept in m_tag and so becomes the fallback of a later connect().
    if (tag.empty()) tag = m_tag;
    if (tag.empty()) tag = GetProgramName();
    m_tag = tag;
    s.tag = tag;
    if (m_conn) {
        m_conn->stop();
    }
    m_conn = std::make_shared<ClientConnection>(sharedLoopThread()->context(), std::move(s));
    m_conn->start();
    return 0;
}

void CRpcClient::close() {
    std::lock_guard lock(m_mutex);
    if (m_conn) {
        m_conn->stop();
        m_conn.reset();
    }
}

// ---- CRpcClientTransport ----

std::atomic<CRpcClientTransport*> CRpcClientTransport::s_pInstance{nullptr};
std::mutex CRpcClientTransport::s_mutex;

// The second load, under the lock, keeps two threads from both creating an instance. The release
// store pairs with the acquire load, so a thread that sees the pointer also sees the finished
// object.
CRpcClientTransport* CRpcClientTransport::instance() {
    CRpcClientTransport* p = s_pInstance.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    std::lock_guard lock(s_mutex);
    p = s_pInstance.load();
    if (!p) {
        p = new CRpcClientTransport();
        s_pInstance.store(p, std::memory_order_release);
    }
    return p;
}

void CRpcClientTransport::exitInstance() {
    std::lock_guard lock(s_mutex);
    // The destructor runs with s_mutex held and the pointer already null, so nothing it calls on
    // this thread may use instance(), which would wait for the same mutex.
    delete s_pInstance.exchange(nullptr);
}

CRpcClientTransport::~CRpcClientTransport() {
    disassembleAll();
}

// For a known name the existing client is returned and tag is ignored. A new client stays
// registered even when connect() returns -1.
std::shared_ptr<CRpcClient> CRpcClientTransport::assemble(const std::string& name, const std::string& tag) {
    std::lock_guard lock(m_mutex);
    auto it = m_clients.find(name);
    if (it != m_clients.end()) {
        return it->second;
    }
    auto client = std::make_shared<CRpcClient>(name, tag);
    m_clients.emplace(name, client);
    client->connect();
    return client;
}

void CRpcClientTransport::assembleFromCfg() {
    CCfg* cfg = CCfg::instance();
    const std::string tag = cfg->getCfgValue("_tag", "RpcClients", "");
    for (const auto& key : cfg->getKeys("RpcClients")) {
        // Keys with a leading underscore, such as _tag, are settings and not client names.
        if (key.empty() || key.front() == '_') continue;
        if (cfg->getCfg<bool>(key, "RpcClients", false)) {
            assemble(key, tag);
        }
    }
}

void CRpcClientTransport::disassemble(const std::string& name) {
    std::shared_ptr<CRpcClient> client;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_clients.find(name);
        if (it == m_clients.end()) return;
        client = it->second;
        m_clients.erase(it);
    }
    // Closed through the local pointer, which keeps the client alive after it has left the map, so
    // m_mutex need not be held.
    client->close();
}

void CRpcClientTransport::disassembleAll() {
    std::map<std::string, std::shared_ptr<CRpcClient>> clients;
    {
        std::lock_guard lock(m_mutex);
        clients.swap(m_clients);
    }
    for (auto& [name, client] : clients) {
        client->close();
    }
}

}  // namespace Zerra::Utils
