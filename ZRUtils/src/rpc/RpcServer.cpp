/*
 * Serves RPC over WebSocket, plus a plain HTTP "/ping", on one port. A connection is accepted,
 * gets a slot among the unauthenticated ones, has its HTTP request read, is upgraded, and becomes
 * a WsChannel paired with a CRpcServerHandler. Authentication registers that handler under its tag
 * and gives the slot back; closing undoes both. The connection tables belong to the single thread
 * that runs the io_context and have no lock, so work from other threads must be posted there.
 * CRpcServer::run() binds the port, then serve() starts the worker parts, accepts until stop(),
 * and tears them down.
 */
#include "ZRUtils/RpcServer.h"

#include <algorithm>
#include <charconv>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "WsChannel.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/Log.h"
#include "ZRUtils/Plugin.h"
#include "ZRUtils/RpcAuthentication.h"
#include "ZRUtils/RpcClient.h"
#include "ZRUtils/RpcHandlerTransport.h"
#include "eventloop/ThreadPool.h"

namespace Zerra::Utils {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

std::shared_ptr<spdlog::logger> CRpcServer::_logger_ = CLog::instance()->createLogger("RpcServer");
std::shared_ptr<spdlog::logger> CRpcServerHandler::_logger_ = CLog::instance()->createLogger("RpcServerHandler");

namespace {

constexpr const char* kServerTag = "Server";
// WebSocket connections served at once (what libhv allowed per worker).
constexpr size_t kMaxConnections = 1024;
// Connections that have not authenticated yet (still sending their HTTP request, or upgraded
// and not yet authenticated), in all and from one address. A new one beyond either limit
// displaces the oldest: connections that never authenticate cannot lock a real client out,
// whose authentication follows its connection at once.
constexpr size_t kMaxUnauthedConnections = 64;
constexpr size_t kMaxUnauthedPerAddress = 16;
// Waits before accepting again after a failed accept.
constexpr int kFirstAcceptRetryMs = 50;
constexpr int kLastAcceptRetryMs = 1000;

// Decodes a query value: "a+b%21" becomes "a b!". A '%' without two hex digits after it is kept as
// it is, so "50%" and "%zz" come back unchanged.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int v = 0;
            auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            if (ec == std::errc() && p == s.data() + i + 3) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
    return out;
}

// Returns the decoded value of the first parameter with this name: "/x?a=1&RpcTag=b%20c" gives "b
// c". The name is compared undecoded, and a missing parameter looks the same as an empty one.
std::string QueryParam(std::string_view target, const std::string& name) {
    size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string query(target.substr(q + 1));
    size_t pos = 0;
    // The bound includes query.size() because a trailing '&' puts pos exactly there, where substr
    // still yields an empty pair.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) {
            return PercentDecode(pair.substr(eq + 1));
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return {};
}

}  // namespace

// ---- the handler ----

void CRpcServerHandler::onOpen() {
    if (eventHandler()) eventHandler()->invoke("sys/rpc/server/open", nullptr, true, 0);
}

void CRpcServerHandler::onClose() {
    if (eventHandler()) eventHandler()->invoke("sys/rpc/server/close", nullptr, true, 0);
}

// Success makes the connection the owner of its tag. Registration comes before setAuthed(true), so
// a connection that loses the tag is closed without ever being marked authenticated here.
void CRpcServerHandler::onAuthed(bool authed) {
    if (!authed) {
        setAuthed(false);
        return;
    }
    CRpcHandlerTransport* transport = CRpcHandlerTransport::instance();
    auto self = shared_from_this();
    // The first test lets a connection that already holds the tag authenticate again. For two
    // connections racing for one tag, assemble() decides, since its insert succeeds for just one
    // of them.
    if (transport->getHandler(tag(), RpcHandlerServer) != self && !transport->assemble(tag(), self, RpcHandlerServer)) {
        ZR_WARN(_logger_, "client tag [{}] is taken by another authenticated connection: closing this one.", tag());
        closeConnection();
        return;
    }
    setAuthed(true);
    if (authedHook) authedHook();
    if (eventHandler()) eventHandler()->invoke("sys/rpc/server/authed", nullptr, true, 0);
}

// ---- HTTP and WebSocket on one port ----

class RpcHttpServer : public std::enable_shared_from_this<RpcHttpServer> {
public:
    // Holds the io_context by reference, so whoever creates the server must keep the context alive
    // for as long as the server is used.
    RpcHttpServer(net::io_context& ctx, int pingMs, int authTimeoutMs)
        : m_ctx(ctx), m_acceptor(ctx), m_acceptTimer(ctx), m_pingMs(pingMs), m_authTimeoutMs(authTimeoutMs) {}

    net::io_context& context() { return m_ctx; }

    // Each step runs only if the previous one succeeded, so ec holds the first failure. The port
    // must already be within 0 to 65535, as the cast below would wrap a larger one.
    bool listen(const std::string& host, int port, std::string* error) {
        beast::error_code ec;
        auto address = net::ip::make_address(host, ec);
        if (ec) {
            *error = "bad host address [" + host + "]";
            return false;
        }
        tcp::endpoint ep(address, static_cast<unsigned short>(port));
        m_acceptor.open(ep.protocol(), ec);
        // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
        if (!ec) m_acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) m_acceptor.bind(ep, ec);
        if (!ec) m_acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            *error = ec.message();
            return false;
        }
        return true;
    }

    // Asks the socket instead of the configuration: with port 0 the system picks the port at bind
    // time.
    int port() const { return m_acceptor.local_endpoint().port(); }

    void startAccept() {
        // One accept is pending at a time. The chain is renewed at the end of this handler or by
        // acceptFailed(), and it ends when the acceptor is closed.
        m_acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                if (ec != net::error::operation_aborted && self->m_acceptor.is_open()) self->acceptFailed(ec);
                return;
            }
            if (self->m_acceptDelayMs != 0) {
                ZR_INFO(CRpcServer::_logger_, "accepting connections again.");
                self->m_acceptDelayMs = 0;
            }
            beast::error_code ignored;
            // A peer that has already gone has no remote endpoint; the error overload then yields
            // a default address instead of throwing out of the loop.
            const std::string address = socket.remote_endpoint(ignored).address().to_string();
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            // The drop function holds the stream weakly, so an entry in the table does not keep a
            // finished connection alive.
            auto slot = self->admitUnauthed(address, [weak = std::weak_ptr<beast::tcp_stream>(stream)] {
                if (auto s = weak.lock()) {
                    beast::error_code ec;
                    s->socket().close(ec);
                }
            });
            self->readRequest(std::move(stream), std::move(slot));
            self->startAccept();
        });
    }

    // Accept fails for as long as the process has no descriptor left (EMFILE, ENFILE) and the
    // connection stays queued: retrying at once would spin. Wait, longer each time, up to 1 s.
    void acceptFailed(const beast::error_code& ec) {
        // From 0 the delays run 50, 100, 200, 400, 800 and then stay at 1000 ms. The next
        // successful accept sets the delay back to 0.
        m_acceptDelayMs = std::clamp(m_acceptDelayMs * 2, kFirstAcceptRetryMs, kLastAcceptRetryMs);
        ZR_ERROR(CRpcServer::_logger_, "accept failed: {}; retrying in {} ms.", ec.message(), m_acceptDelayMs);
        m_acceptTimer.expires_after(std::chrono::milliseconds(m_acceptDelayMs));
        m_acceptTimer.async_wait([self = shared_from_this()](beast::error_code wait) {
            if (!wait && self->m_acceptor.is_open()) self->startAccept();
        });
    }

    // On the loop thread: stop accepting and drop every connection.
    void shutdown() {
        beast::error_code ec;
        m_acceptTimer.cancel();
        m_acceptor.close(ec);
        // Closing a socket only queues the completion of its pending read, so no close callback
        // runs inside this loop and erases from m_channels while it is being iterated.
        for (auto& [raw, weak] : m_channels) {
            if (auto ch = weak.lock()) ch->abort();
        }
        m_channels.clear();
        m_unauthed.clear();
        m_unauthedPerAddress.clear();
    }

private:
    // A place among the unauthenticated connections; giving it up (destroying it, on any
    // thread) frees it on the loop.
    struct UnauthedSlot {
        // Weak, so a slot that outlives the server neither keeps it alive nor touches it.
        std::weak_ptr<RpcHttpServer> server;
        uint64_t id = 0;
        ~UnauthedSlot() {
            if (auto s = server.lock()) {
                // Posted because the last reference may go on any thread, while the tables are for
                // the loop thread only. The lambda holds the server until the release has run.
                net::post(s->m_ctx, [s, id = id] { s->releaseUnauthed(id); });
            }
        }
    };
    struct Unauthed {
        uint64_t id;
        std::string address;
        std::function<void()> drop;  // closes the connection (loop thread)
    };

    // On the loop thread: enters a new connection, first dropping the oldest that would put it
    // over a limit.
    std::shared_ptr<UnauthedSlot> admitUnauthed(const std::string& address, std::function<void()> drop) {
        // With 16 entries from this address, its own oldest one goes; with 64 in all but fewer
        // from this address, the oldest of all goes. If both limits are reached, dropping the
        // address's own entry lowers both counts at once.
        while (m_unauthed.size() >= kMaxUnauthedConnections || m_unauthedPerAddress[address] >= kMaxUnauthedPerAddress) {
            const bool perAddress = m_unauthedPerAddress[address] >= kMaxUnauthedPerAddress;
            auto oldest = perAddress ? std::find_if(m_unauthed.begin(), m_unauthed.end(),
                                                    [&](const Unauthed& u) { return u.address == address; })
                                     : m_unauthed.begin();
            if (oldest == m_unauthed.end()) break;
            // Logs the 1st, 65th, 129th drop and so on, so a flood of connections does not flood
            // the log as well.
            if (m_dropped++ % 64 == 0) {
                ZR_WARN(CRpcServer::_logger_,
                        "too many unauthenticated connections ({} from {}): closing the oldest ({} closed so far).",
                        m_unauthed.size(), oldest->address, m_dropped);
            }
            // Moved out first, because erasing the list node destroys the entry while its address
            // and drop function are still needed.
            Unauthed victim = std::move(*oldest);
            forgetUnauthed(m_unauthed.erase(oldest), victim.address);
            victim.drop();
        }
        auto slot = std::make_shared<UnauthedSlot>();
        slot->server = weak_from_this();
        // Ids start at 1 and are not reused, so a late release cannot hit a newer connection's
        // entry.
        slot->id = ++m_nextUnauthedId;
        m_unauthed.push_back({slot->id, address, std::move(drop)});
        ++m_unauthedPerAddress[address];
        return slot;
    }

    // Takes the result of erase() as its first argument, so the list entry is gone before the
    // count is lowered. Counts that reach zero are removed, or the map would keep an entry for
    // each address ever seen.
    void forgetUnauthed(std::list<Unauthed>::iterator, const std::string& address) {
        auto count = m_unauthedPerAddress.find(address);
        if (count != m_unauthedPerAddress.end() && --count->second == 0) m_unauthedPerAddress.erase(count);
    }

    void releaseUnauthed(uint64_t id) {
        auto it = std::find_if(m_unauthed.begin(), m_unauthed.end(), [id](const Unauthed& u) { return u.id == id; });
        // An entry that was displaced is already gone when its slot is destroyed, and its address
        // was counted down then; doing it again would spoil the count.
        if (it == m_unauthed.end()) return;
        // A copy, since a reference into the entry would dangle after the erase.
        const std::string address = it->address;
        forgetUnauthed(m_unauthed.erase(it), address);
    }

    // The upgraded connection is closed from now on by aborting its channel.
    void setUnauthedDrop(uint64_t id, std::function<void()> drop) {
        // Replaces how an entry is closed as its socket moves from the HTTP stream to the
        // WebSocket stream and on to the channel. Nothing happens if the entry has been displaced
        // meanwhile.
        for (auto& u : m_unauthed) {
            if (u.id == id) u.drop = std::move(drop);
        }
    }

    struct HttpExchange {
        explicit HttpExchange(std::shared_ptr<beast::tcp_stream> s) : stream(std::move(s)) {
            // These limits bound what a client can make the server buffer before it has
            // authenticated.
            parser.body_limit(64 * 1024);
            parser.header_limit(16 * 1024);
        }
        std::shared_ptr<beast::tcp_stream> stream;
        std::shared_ptr<UnauthedSlot> slot;  // until the connection authenticates or ends
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        http::response<http::string_body> response;
    };

    void readRequest(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<UnauthedSlot> slot) {
        auto ex = std::make_shared<HttpExchange>(std::move(stream));
        ex->slot = std::move(slot);
        // One deadline for the whole request, so a client that sends it byte by byte still loses
        // the connection after 30 seconds.
        ex->stream->expires_after(std::chrono::seconds(30));
        http::async_read(*ex->stream, ex->buffer, ex->parser, [self = shared_from_this(), ex](beast::error_code ec, size_t) {
            if (ec) {
                beast::error_code ignored;
                ex->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->handle(ex);
        });
    }

    void reply(const std::shared_ptr<HttpExchange>& ex, http::status status, const std::string& body,
               const char* type) {
        auto& req = ex->parser.get();
        ex->response = http::response<http::string_body>(status, req.version());
        ex->response.set(http::field::content_type, type);
        // One request per connection: the socket is shut down once the response is written.
        ex->response.keep_alive(false);
        ex->response.body() = body;
        ex->response.prepare_payload();
        // The write reads ex->response until it completes, so the handler keeps ex alive.
        http::async_write(*ex->stream, ex->response, [ex](beast::error_code, size_t) {
            beast::error_code ignored;
            ex->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        });
    }

    void handle(const std::shared_ptr<HttpExchange>& ex) {
        auto& req = ex->parser.get();
        if (!websocket::is_upgrade(req)) {
            std::string_view target(req.target().data(), req.target().size());
            std::string_view path = target.substr(0, target.find('?'));
            if (req.method() == http::verb::get && path == "/ping") {
                reply(ex, http::status::ok, "pong", "application/json");
            } else {
                reply(ex, http::status::not_found, "Not Found", "text/plain");
            }
            return;
        }
        // The header wins over the query parameter, which serves clients that cannot set headers
        // on an upgrade, such as browsers. Only the query form is percent-decoded.
        std::string tag(req["RpcTag"]);
        if (tag.empty()) {
            tag = QueryParam(std::string_view(req.target().data(), req.target().size()), "RpcTag");
        }
        if (tag.empty()) {
            ZR_WARN(CRpcServer::_logger_, "unknown client tag.");
            beast::error_code ignored;
            ex->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            ex->stream->socket().close(ignored);
            return;
        }
        // One authenticated connection per tag: a second one could otherwise be mistaken for the
        // first. A connection that has not authenticated holds no tag, so it cannot lock the
        // tag's owner out.
        if (CRpcHandlerTransport::instance()->getHandler(tag, RpcHandlerServer)) {
            ZR_WARN(CRpcServer::_logger_, "client tag [{}] is connected already.", tag);
            reply(ex, http::status::conflict, "RpcTag in use", "text/plain");
            return;
        }
        // m_connections also counts upgrades still under way, which m_channels does not hold yet;
        // otherwise many simultaneous upgrades could pass the limit together.
        if (m_connections >= kMaxConnections) {  // open and upgrading connections
            ZR_WARN(CRpcServer::_logger_, "client [{}] refused: {} connections open.", tag, m_channels.size());
            reply(ex, http::status::service_unavailable, "Too many connections", "text/plain");
            return;
        }
        ++m_connections;
        // The 30-second request deadline would otherwise still be armed on the stream and cut the
        // WebSocket connection, which has its own timeouts.
        ex->stream->expires_never();
        auto ws = std::make_shared<WsStream>(std::move(*ex->stream));
        // The stream moved into ws: an eviction during the upgrade closes it there.
        setUnauthedDrop(ex->slot->id, [weak = std::weak_ptr<WsStream>(ws)] {
            if (auto w = weak.lock()) {
                beast::error_code ec;
                beast::get_lowest_layer(*w).socket().close(ec);
            }
        });
        SetWsTimeouts(*ws, m_pingMs);
        // ex travels along so that its slot stays taken during the upgrade. If the upgrade fails,
        // destroying ex gives the slot back, and the count raised above is lowered here.
        ws->async_accept(req, [self = shared_from_this(), ws, tag, ex](beast::error_code ec) {
            if (ec) {
                --self->m_connections;
                return;
            }
            self->opened(std::make_shared<WsChannel>(std::move(*ws), kMaxUnauthedMessageBytes), tag,
                         std::move(ex->slot));
        });
    }

    // Ties channel, handler and slot together. The channel's callbacks own the handler, while the
    // hook, the drop function and the timer hold the channel weakly; a strong reference in the
    // hook would form a cycle with the handler.
    void opened(const std::shared_ptr<WsChannel>& channel, const std::string& tag, std::shared_ptr<UnauthedSlot> slot) {
        auto handler = std::make_shared<CRpcServerHandler>();
        handler->setTags("RpcServer", tag);
        handler->setChannel(channel);
        handler->assembleEventHandler(kServerTag);
        std::weak_ptr<WsChannel> weakChannel = channel;
        setUnauthedDrop(slot->id, [weakChannel] {
            if (auto ch = weakChannel.lock()) ch->abort();
        });
        // Held until the connection authenticates (the hook, on any thread) or closes.
        auto heldSlot = std::make_shared<std::shared_ptr<UnauthedSlot>>(std::move(slot));
        // Needed because the hook may run on another thread at the same moment as the close
        // callback on the loop.
        auto slotMutex = std::make_shared<std::mutex>();
        handler->authedHook = [weakChannel, heldSlot, slotMutex] {
            // Until now the channel accepts only messages up to kMaxUnauthedMessageBytes, the
            // limit it was constructed with.
            if (auto ch = weakChannel.lock()) ch->setMaxMessageBytes(kMaxRpcMessageBytes);
            std::lock_guard lock(*slotMutex);
            heldSlot->reset();
        };
        m_channels[channel.get()] = channel;
        auto deadline = std::make_shared<net::steady_timer>(m_ctx);
        // An auth_timeout of 0 or less leaves the timer unarmed, so the connection may stay
        // unauthenticated until it closes or is displaced.
        if (m_authTimeoutMs > 0) {
            deadline->expires_after(std::chrono::milliseconds(m_authTimeoutMs));
            deadline->async_wait([weakChannel, weakHandler = std::weak_ptr<CRpcServerHandler>(handler), tag,
                                  ms = m_authTimeoutMs](beast::error_code ec) {
                auto h = weakHandler.lock();
                auto ch = weakChannel.lock();
                // A cancelled timer reports an error in ec; the other tests cover a connection
                // that has ended or authenticated in time.
                if (ec || !h || !ch || h->isAuthed()) return;
                ZR_WARN(CRpcServer::_logger_, "client [{}] closed: not authenticated within {} ms.", tag, ms);
                ch->abort();
            });
        }
        auto self = shared_from_this();
        WsChannel* raw = channel.get();
        // The first message arrives from a later pass of the loop, not from inside start(), so the
        // open event below is raised before any message is handled.
        channel->start([handler](const std::string& msg) { handler->onMessage(msg); },
                       [self, handler, tag, raw, deadline, heldSlot, slotMutex] {
                           // Runs once per channel, on the loop thread. It undoes what handle()
                           // and opened() set up: the timer, the slot, the tag, the connection
                           // count and the channel entry.
                           deadline->cancel();
                           {
                               std::lock_guard lock(*slotMutex);
                               heldSlot->reset();
                           }
                           handler->setChannel(nullptr);
                           handler->onClose();
                           // Passing the handler matters when this connection never got the tag:
                           // the entry of the connection that did is left alone.
                           CRpcHandlerTransport::instance()->disassemble(tag, RpcHandlerServer, handler);
                           handler->failPendingCalls();
                           --self->m_connections;
                           self->m_channels.erase(raw);
                       });
        handler->onOpen();
    }

    net::io_context& m_ctx;
    tcp::acceptor m_acceptor;
    net::steady_timer m_acceptTimer;
    int m_acceptDelayMs = 0;
    int m_pingMs;
    int m_authTimeoutMs;
    // Raised before an upgrade starts, and lowered when the upgrade fails or the channel closes.
    size_t m_connections = 0;
    // Weak entries, used by shutdown() to reach the open channels; the key lets the close callback
    // erase its own entry without holding the channel.
    std::map<WsChannel*, std::weak_ptr<WsChannel>> m_channels;
    std::list<Unauthed> m_unauthed;  // oldest first
    std::map<std::string, size_t> m_unauthedPerAddress;
    uint64_t m_nextUnauthedId = 0;
    uint64_t m_dropped = 0;
};

// ---- CRpcServer ----

CServer::~CServer() = default;

CRpcServer::CRpcServer() = default;

CRpcServer::~CRpcServer() {
    // stop() only posts the request, so the join is what waits until serve() has finished using
    // this object.
    stop();
    if (m_thread.joinable()) m_thread.join();
}

int CRpcServer::init() { return 0; }
void CRpcServer::release() {}
void CRpcServer::onWorkerStart() {}
void CRpcServer::onWorkerStop() {}

void CRpcServer::initPlugins() {
    CPluginManager* mgr = CPluginManager::instance();
    mgr->loadAllPlugins();
    mgr->onWorkerStart();
}

void CRpcServer::releasePlugins() {
    CPluginManager::exitInstance();
}

// Binds in the calling thread, so a bad address or a port in use is returned as -1 before any
// thread starts. With wait the call serves until stop(); otherwise a background thread does and 0
// comes back at once.
int CRpcServer::run(bool wait) {
    CCfg* cfg = CCfg::instance();
    const std::string host = cfg->getCfgValue("host", "RpcServer", "127.0.0.1");
    int port = cfg->getCfg<int>("port", "RpcServer", 8081);
    // An out-of-range port such as 70000 becomes 0, which lets the system choose a free one;
    // m_boundPort then tells which.
    if (port < 0 || port > 65535) port = 0;
    const int pingMs = cfg->getCfg<int>("ping_interval", "RpcServer", 3000);
    const int authTimeoutMs = cfg->getCfg<int>("auth_timeout", "RpcServer", 10000);
    if (cfg->getCfg<int>("worker_processes", "RpcServer", 0) > 0) {
        ZR_WARN(_logger_, "worker_processes is not supported: serving in this process.");
    }
    auto ctx = std::make_shared<net::io_context>();
    auto server = std::make_shared<RpcHttpServer>(*ctx, pingMs, authTimeoutMs);
    std::string error;
    if (!server->listen(host, port, &error)) {
        ZR_ERROR(_logger_, "RpcServer listen on {}:{} failed: {}", host, port, error);
        return -1;
    }
    m_boundPort = server->port();
    ZR_INFO(_logger_, "RpcServer listening on {}:{}", host, m_boundPort.load());
    {
        std::lock_guard lock(m_mutex);
        // Published before serving starts, so stop() can already reach the server while the worker
        // parts are still starting.
        m_server = server;
    }
    if (wait) {
        return serve(server, true);
    }
    std::lock_guard lock(m_mutex);
    // The lambda captures ctx as well, since the server only refers to it and this function is
    // about to return.
    m_thread = std::thread([this, server, ctx] { serve(server, false); });
    return 0;
}

int CRpcServer::serve(const std::shared_ptr<RpcHttpServer>& server, bool handleSignals) {
    net::io_context& ctx = server->context();
    // Keeps ctx.run() from returning whenever nothing happens to be pending; only stopping the
    // context ends it.
    auto guard = net::make_work_guard(ctx);
    // Only a server that owns the calling thread (the service's) takes over SIGINT and SIGTERM.
    net::signal_set signals(ctx);
    if (handleSignals) {
        signals.add(SIGINT);
        signals.add(SIGTERM);
        signals.async_wait([this](beast::error_code ec, int) {
            if (!ec) stop();
        });
    }
    // Runs before the first accept, so thread pool, plugins and the authentication event are in
    // place for the first client. The port is already listening, so early clients wait in its
    // backlog.
    workerStart();
    server->startAccept();
    ctx.run();
    signals.cancel();
    workerStop();
    std::lock_guard lock(m_mutex);
    // From here on stop() finds no server and returns at once.
    m_server.reset();
    m_boundPort = 0;
    return 0;
}

void CRpcServer::stop() {
    std::shared_ptr<RpcHttpServer> server;
    {
        std::lock_guard lock(m_mutex);
        server = m_server;
    }
    if (!server) return;
    // Posted because shutdown() touches loop-only tables. stop() may therefore be called from any
    // thread, and it returns before the server has actually stopped.
    net::post(server->context(), [server] {
        server->shutdown();
        server->context().stop();
    });
}

// Prepares what request handling relies on, on the thread that will run the loop. It blocks that
// thread for at least 100 ms.
void CRpcServer::workerStart() {
    onWorkerStart();
    CCfg* cfg = CCfg::instance();
    const int minThreads = cfg->getCfg<int>("min_threads", "ThreadPool", 10);
    const int maxThreads = cfg->getCfg<int>("max_threads", "ThreadPool", 100);
    const int maxIdle = cfg->getCfg<int>("max_idle_ms", "ThreadPool", 60000);
    platform::ThreadPool& pool = platform::GlobalThreadPool::instance();
    // A pool that is already running keeps its settings, and the configured values are not
    // applied.
    if (!pool.isStarted()) {
        pool.setMinThreadNum(minThreads);
        pool.setMaxThreadNum(maxThreads);
        pool.setMaxIdleTime(maxIdle);
        // The upper bound is at least 1 so that clamp gets a valid range. With the defaults 10 and
        // 100 it starts 10 threads; a minimum of 200 with a maximum of 100 starts 100.
        pool.start(std::clamp(minThreads, 0, std::max(1, maxThreads)));
    }
    CRpcClientTransport::instance()->assembleFromCfg();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    initPlugins();
    CEventTransport::instance()->assemble(kServerTag)->registerEvent(
        kRpcAuthenticationKey, [] { return std::make_shared<CRpcAuthenticationEvent>(); });
}

namespace {
// Destroys the library's singletons at process exit, once the pool has drained.
struct ExitCleanup {
    ~ExitCleanup() {
        platform::ThreadPool& pool = platform::GlobalThreadPool::instance();
        // Tasks still running could reach the singletons destroyed below, so they are waited for
        // first.
        pool.wait();
        pool.stop();
        CRpcClientTransport::exitInstance();
        CRpcHandlerTransport::exitInstance();
        CEventTransport::exitInstance();
        releaseSharedLoopThread();
        platform::GlobalThreadPool::exitInstance();
    }
};
}  // namespace

// Clients and handlers go first, so nothing new comes in. The events are dropped and the pool is
// drained before releasePlugins(), because either could still lead into plugin code.
void CRpcServer::workerStop() {
    CRpcClientTransport::instance()->disassembleAll();
    CRpcHandlerTransport::instance()->disassembleAll();
    CPluginManager::instance()->onWorkerStop();
    CEventTransport::instance()->disassembleAll();
    sharedLoopThread()->stop();
    platform::ThreadPool& pool = platform::GlobalThreadPool::instance();
    pool.wait();
    pool.stop();
    onWorkerStop();
    releasePlugins();
    // Constructed on the first pass through here, so its destructor runs at process exit, ahead of
    // statics that were constructed earlier. A process that never gets here skips this cleanup.
    static ExitCleanup cleanup;
}

}  // namespace Zerra::Utils
