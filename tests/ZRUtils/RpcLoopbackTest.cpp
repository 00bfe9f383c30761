// A server process and this process as its client, over WebSocket on 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <boost/beast/websocket.hpp>

#include "LogCapture.h"
#include "PeerProcess.h"
#include "StageRpc.pb.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/RpcAuthentication.h"
#include "ZRUtils/RpcClient.h"
#include "ZRUtils/RpcHandlerTransport.h"
#include "ZRUtilsRpc.pb.h"
#include "eventloop/ThreadPool.h"
#include "rpc/WsChannel.h"

using namespace Zerra::Utils;
using TRVServer::ProtoRpc::AcsMoveRequest;
using TRVServer::ProtoRpc::AcsPositionResponse;
using travine::test::TempDir;
using zrtest::WaitUntil;

namespace {

using MoveCaller = CProtobufEventCaller<AcsMoveRequest, AcsPositionResponse>;

std::atomic<int> g_counts[4];  // authed, notified, closed, opened

template <int N>
class CountEvent : public CEvent {
public:
    void run() override { ++g_counts[N]; }

protected:
    int deserializeRpcRequest(const std::string&) override { return 0; }
};

std::string ServerConfig(int port, const TempDir& dir) {
    return "[RpcServer]\nhost = 127.0.0.1\nport = " + std::to_string(port) +
           "\nrequirepass = s3cret\nping_interval = 3000\n[ThreadPool]\nmin_threads = 2\n"
           "[Log]\nconsole = 0\npattern = %v\nlogFile = " + (dir.path() / "server.log").string() + "\n";
}

class RpcLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        port = travine::test::FreeTcpPort();
        serverConf = dir.writeFile("server.conf", ServerConfig(port, dir));
        for (auto& c : g_counts) c = 0;
    }
    void TearDown() override {
        CRpcClientTransport::exitInstance();
        // No connection callback may run while the registries below are destroyed.
        releaseSharedLoopThread();
        platform::GlobalThreadPool::instance().wait();
        CRpcHandlerTransport::exitInstance();
        CEventTransport::exitInstance();
        CCfg::exitInstance();
    }
    std::unique_ptr<zrtest::PeerProcess> startServer() {
        auto p = std::make_unique<zrtest::PeerProcess>(std::vector<std::string>{"-c", serverConf.string()},
                                                       dir.path() / "server.out");
        EXPECT_TRUE(zrtest::WaitForPing(port));
        return p;
    }
    std::string serverLog() { return travine::test::ReadFile(dir.path() / "server.log"); }
    bool waitServerLog(const std::string& text, int count = 1) {
        return WaitUntil([&] {
            std::string log = serverLog();
            int n = 0;
            for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
            return n >= count;
        });
    }

    TempDir dir{"zrutils-rpc"};
    int port = 0;
    std::filesystem::path serverConf;
    zrtest::LogCapture log;
};

std::shared_ptr<MoveCaller> Move(double x, double y, EnumEventCallerMode mode, std::function<void(int)> cb = nullptr) {
    auto req = std::make_shared<AcsMoveRequest>();
    req->set_x(x);
    req->set_y(y);
    auto caller = std::make_shared<MoveCaller>(req);
    caller->setBlocking(mode, std::move(cb));
    return caller;
}

}  // namespace

TEST_F(RpcLoopback, ClientAuthenticatesCallsAndReconnectsAfterTheServerRestarts) {
    auto server = startServer();
    EXPECT_EQ(zrtest::HttpGet(port, "/ping"), std::make_pair(200, std::string("pong")));
    EXPECT_EQ(zrtest::HttpGet(port, "/other").first, 404);

    auto clientConf = dir.writeFile("client.conf",
        "[RpcClients]\n_tag = TestClient\nTravineServer = true\nOffline = true\n"
        "[TravineServer]\nurl = ws://127.0.0.1:" + std::to_string(port) + "/rpc\nrpcauth = s3cret\n"
        "reconnect_min_delay = 50\nreconnect_max_delay = 200\nping_interval = 3000\ninvokeTimeOut = 3000\n");
    ASSERT_EQ(CCfg::instance()->load(clientConf.c_str()), 0);
    auto* events = CEventTransport::instance();
    events->registerEvent("TravineServer", "sys/rpc/client/authed", [] { return std::make_shared<CountEvent<0>>(); });
    events->registerEvent("TravineServer", "client/notified", [] { return std::make_shared<CountEvent<1>>(); });
    events->registerEvent("TravineServer", "sys/rpc/client/close", [] { return std::make_shared<CountEvent<2>>(); });
    events->registerEvent("TravineServer", "sys/rpc/client/open", [] { return std::make_shared<CountEvent<3>>(); });
    auto* rpc = CRpcHandlerTransport::instance();
    EXPECT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, "test/move", Move(1, 2, EventCallerBlocking), false, 0), -1);

    CRpcClientTransport::instance()->assembleFromCfg();
    EXPECT_TRUE(log.contains("rpc client [Offline] need url."));
    ASSERT_TRUE(WaitUntil([] { return g_counts[0] == 1; })) << log.dump();
    EXPECT_EQ(g_counts[3].load(), 1);
    EXPECT_TRUE(log.contains("rpc to TravineServer auth ok."));
    EXPECT_TRUE(waitServerLog("rpc from TestClient auth ok."));

    // Blocking request round trip.
    auto move = Move(1.5, -2.25, EventCallerBlocking);
    ASSERT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, "test/move", move, false, 0), 0);
    ASSERT_TRUE(move->response());
    EXPECT_TRUE(move->response()->valid());
    EXPECT_EQ(move->response()->x(), 1.5);
    EXPECT_EQ(move->response()->y(), -2.25);

    // The serving side's error codes reach blocking callers.
    struct Case {
        const char* key;
        int code;
    };
    for (const Case& c : {Case{"test/unknown", 404}, Case{"test/none", 405}, Case{"test/badreq", 406},
                          Case{"test/two", 409}, Case{"test/badresp", 417}, Case{"test/silent", -1}}) {
        EXPECT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, c.key, Move(0, 0, EventCallerBlocking), false, 0), c.code)
            << c.key;
    }
    EXPECT_TRUE(waitServerLog("rpc request not allow multi events[test/two:"));

    // Asynchronous calls: answered, and never answered (completed with -1 after invokeTimeOut).
    std::atomic<int> asyncCode{-99}, silentCode{-99}, silentCalls{0};
    EXPECT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, "test/move",
                          Move(3, 4, EventCallerAsync, [&](int c) { asyncCode = c; }), false, 0), 0);
    EXPECT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, "test/silent",
                          Move(0, 0, EventCallerAsync, [&](int c) { silentCode = c; ++silentCalls; }), false, 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return asyncCode == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return silentCode == -1; }));

    // A notification, answered by a notification from the server.
    EXPECT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, "test/notify", Move(0, 0, EventCallerBlocking), true, 0), 0);
    EXPECT_TRUE(WaitUntil([] { return g_counts[1] == 1; }));

    // A call pending when the server dies is completed at once with -1.
    std::atomic<int> pendingCode{-99};
    auto pending = Move(0, 0, EventCallerAsync, [&](int c) { pendingCode = c; });
    EXPECT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, "test/silent", pending, false, 60000), 0);
    server->kill(SIGKILL);
    EXPECT_TRUE(WaitUntil([] { return g_counts[2] >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return pendingCode == -1; }, 1000));
    EXPECT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, "test/move", Move(1, 2, EventCallerBlocking), false, 0), -1);
    EXPECT_EQ(silentCalls.load(), 1);

    server = startServer();
    ASSERT_TRUE(WaitUntil([] { return g_counts[0] == 2; })) << log.dump();
    auto again = Move(7, 8, EventCallerBlocking);
    EXPECT_EQ(rpc->invoke("TravineServer", RpcHandlerClient, "test/move", again, false, 0), 0);
    EXPECT_EQ(again->response()->x(), 7);
    EXPECT_EQ(server->kill(SIGTERM), 0);
}

TEST_F(RpcLoopback, WrongSecretIsRefusedAndTheConnectionClosed) {
    auto server = startServer();
    auto clientConf = dir.writeFile("client.conf",
        "[TravineServer]\nurl = ws://127.0.0.1:" + std::to_string(port) + "/\nrpcauth = wrong\n"
        "reconnect_min_delay = 5000\nreconnect_max_count = 0\n");
    ASSERT_EQ(CCfg::instance()->load(clientConf.c_str()), 0);
    CEventTransport::instance()->registerEvent("TravineServer", "sys/rpc/client/close",
                                               [] { return std::make_shared<CountEvent<2>>(); });
    CRpcClientTransport::instance()->assemble("TravineServer", "Wrong");
    EXPECT_TRUE(log.waitFor("rpc to TravineServer auth failed: code=0, err=cfg rpcauth error")) << log.dump();
    EXPECT_TRUE(WaitUntil([] { return g_counts[2] == 1; }));
    EXPECT_TRUE(waitServerLog("rpc from Wrong auth failed: signature mismatch"));
    EXPECT_EQ(serverLog().find("s3cret"), std::string::npos);
}

// A connection's handler (and with it its channel and the client's connection, which its
// callbacks hold) is freed once the connection is lost, and also when the loop ends while
// the connection is still open or closing, which is what a program's exit does.
TEST_F(RpcLoopback, ClientConnectionIsFreedWhenLostAndWhenTheLoopEnds) {
    auto server = startServer();
    auto clientConf = dir.writeFile("client.conf",
        "[TravineServer]\nurl = ws://127.0.0.1:" + std::to_string(port) + "/\nrpcauth = s3cret\n"
        "reconnect_min_delay = 50\nreconnect_max_delay = 200\nping_interval = 3000\n");
    ASSERT_EQ(CCfg::instance()->load(clientConf.c_str()), 0);
    CEventTransport::instance()->registerEvent("TravineServer", "sys/rpc/client/authed",
                                               [] { return std::make_shared<CountEvent<0>>(); });
    auto* rpc = CRpcHandlerTransport::instance();
    CRpcClientTransport::instance()->assemble("TravineServer", "TestClient");
    ASSERT_TRUE(WaitUntil([] { return g_counts[0] == 1; })) << log.dump();
    std::weak_ptr<CRpcHandler> lost = rpc->getHandler("TravineServer", RpcHandlerClient);
    ASSERT_FALSE(lost.expired());

    server->kill(SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return lost.expired(); }));

    server = startServer();
    ASSERT_TRUE(WaitUntil([] { return g_counts[0] == 2; })) << log.dump();
    std::weak_ptr<CRpcHandler> open = rpc->getHandler("TravineServer", RpcHandlerClient);
    ASSERT_FALSE(open.expired());
    // The loop ends before the closing handshake can complete.
    CRpcClientTransport::exitInstance();
    releaseSharedLoopThread();
    platform::GlobalThreadPool::instance().wait();
    CRpcHandlerTransport::exitInstance();
    EXPECT_TRUE(open.expired());
}

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A bare WebSocket client that sends whatever bytes a test wants.
class RawClient {
public:
    // tagHeader / tagQuery: where the client tag goes (empty: nowhere).
    beast::error_code connect(int port, const std::string& tagHeader, const std::string& tagQuery = "") {
        beast::error_code ec;
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
        beast::get_lowest_layer(ws).socket().connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        if (ec) return ec;
        if (!tagHeader.empty()) {
            ws.set_option(websocket::stream_base::decorator([tagHeader](websocket::request_type& r) { r.set("RpcTag", tagHeader); }));
        }
        ws.handshake("127.0.0.1", tagQuery.empty() ? "/" : "/?RpcTag=" + tagQuery, ec);
        ws.binary(true);
        return ec;
    }
    // The server may close the connection while a long message is still being written.
    beast::error_code send(const std::string& bytes) {
        beast::error_code ec;
        ws.write(boost::asio::buffer(bytes), ec);
        return ec;
    }
    // The next message, or nothing within timeoutMs (or when the server closed). A read that
    // times out stays pending and is continued by the next call.
    std::optional<std::string> receive(int timeoutMs = 2000) {
        if (!reading) {
            reading = true;
            done = false;
            ws.async_read(buffer, [this](beast::error_code ec, size_t) {
                lastError = ec;
                done = true;
                reading = false;
            });
        }
        ctx.restart();
        ctx.run_for(std::chrono::milliseconds(timeoutMs));
        if (!done) return std::nullopt;
        done = false;
        if (lastError) return std::nullopt;
        std::string s = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        return s;
    }
    bool reading = false;
    bool done = false;
    beast::flat_buffer buffer;
    boost::asio::io_context ctx;
    websocket::stream<beast::tcp_stream> ws{ctx};
    beast::error_code lastError;
};

std::string Message(char cls, const std::string& key, ProtoRpc::RpcType type, const std::string& data,
                    const std::string& id = "id000001") {
    ProtoRpc::Rpc rpc;
    rpc.set_id(id);
    rpc.set_key(key);
    rpc.set_type(type);
    rpc.set_data(data);
    std::string out(1, cls);
    rpc.AppendToString(&out);
    return out;
}

std::string AuthData(const std::string& tag, const std::string& secret, int64_t time, const std::string& nonce) {
    ProtoRpc::AuthRequest req;
    req.set_localtag(tag);
    req.set_remotetag("Peer");
    req.set_time(time);
    req.set_nonce(nonce);
    req.set_signature(signRequest(req, secret));
    return req.SerializeAsString();
}

}  // namespace

TEST_F(RpcLoopback, BadInputFromARawPeerIsHandledAndReplayIsRefused) {
    auto server = startServer();
    {
        RawClient noTag;
        EXPECT_TRUE(noTag.connect(port, ""));  // refused at upgrade
        EXPECT_TRUE(waitServerLog("unknown client tag."));
    }
    RawClient raw;
    ASSERT_FALSE(raw.connect(port, "", "Raw"));  // the query parameter names the tag

    // Before authentication nothing but the authentication exchange is served.
    raw.send(Message('M', "test/move", ProtoRpc::REQUEST, ""));
    raw.send(Message('A', "test/move", ProtoRpc::REQUEST, ""));
    raw.send(std::string(1, 'A'));
    raw.send(std::string("A\x12\x02\xC3\x28", 5));
    EXPECT_FALSE(raw.receive(300));
    EXPECT_TRUE(waitServerLog("not authed.", 2));
    EXPECT_TRUE(waitServerLog("bad rpc message: ", 2));

    // A connection that has not authenticated holds no tag: a second one under it is let in.
    {
        RawClient twin;
        EXPECT_FALSE(twin.connect(port, "Raw"));
    }

    const int64_t now = NowMsSinceEpoch();
    const std::string good = AuthData("Raw", "s3cret", now, "Replay01");
    raw.send(Message('A', "sys/rpc/authentication", ProtoRpc::REQUEST, good));
    auto answer = raw.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at(0), 'A');  // answered with the class byte of the request
    ProtoRpc::Rpc rpc;
    ASSERT_TRUE(rpc.ParseFromString(answer->substr(1)));
    EXPECT_EQ(rpc.type(), ProtoRpc::RESPONSE);
    EXPECT_EQ(rpc.code(), 0);
    EXPECT_EQ(rpc.error(), "OK");
    ProtoRpc::AuthResponse auth;
    ASSERT_TRUE(auth.ParseFromString(rpc.data()));
    EXPECT_TRUE(auth.authed());

    // Once authenticated the tag is taken: a second connection under it is refused at upgrade.
    {
        RawClient twin;
        EXPECT_EQ(twin.connect(port, "Raw"), websocket::error::upgrade_declined);
    }

    // Authenticated: a single byte is a bad message, a call is served.
    raw.send(std::string(1, 'M'));
    EXPECT_TRUE(waitServerLog("bad rpc message: ", 3));
    AcsMoveRequest move;
    move.set_x(2);
    raw.send(Message('M', "test/move", ProtoRpc::REQUEST, move.SerializeAsString(), "id000002"));
    answer = raw.receive();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(rpc.ParseFromString(answer->substr(1)));
    EXPECT_EQ(rpc.id(), "id000002");
    AcsPositionResponse pos;
    ASSERT_TRUE(pos.ParseFromString(rpc.data()));
    EXPECT_EQ(pos.x(), 2);
    raw.ws.close(websocket::close_code::normal);

    // The same request again (same tag, new connection) is a replay; a stale one is refused
    // too; either way the connection is closed after the refusal.
    for (const std::string& data : {good, AuthData("Raw", "s3cret", now - 120000, "Stale001"),
                                    AuthData("Other", "s3cret", now, "OtherTag")}) {
        ASSERT_TRUE(WaitUntil([&] {
            RawClient probe;
            return !probe.connect(port, "Raw");
        }));
        RawClient again;
        ASSERT_FALSE(again.connect(port, "Raw"));
        again.send(Message('A', "sys/rpc/authentication", ProtoRpc::REQUEST, data));
        answer = again.receive();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(rpc.ParseFromString(answer->substr(1)));
        ASSERT_TRUE(auth.ParseFromString(rpc.data()));
        EXPECT_FALSE(auth.authed());
        EXPECT_FALSE(again.receive(2000));
        EXPECT_EQ(again.lastError, websocket::error::closed);
    }
    EXPECT_TRUE(waitServerLog("nonce replayed"));
    EXPECT_TRUE(waitServerLog("request time out of window"));
    EXPECT_TRUE(waitServerLog("tag differs"));
}

// Peers that never authenticate: whatever they hold, they cannot keep the tag's owner out, send
// more than a few KiB, or stay connected past the deadline.
TEST_F(RpcLoopback, UnauthenticatedPeersHoldNoTagNoMemoryAndNoConnection) {
    serverConf = dir.writeFile("server.conf", ServerConfig(port, dir) + "[RpcServer]\nauth_timeout = 600\n");
    auto server = startServer();

    // A squatter upgrades under the client's tag and answers pings, but never authenticates.
    RawClient squatter;
    ASSERT_FALSE(squatter.connect(port, "TestClient"));
    EXPECT_FALSE(squatter.receive(50));  // keeps a read pending, so pings are answered

    auto clientConf = dir.writeFile("client.conf",
        "[RpcClients]\n_tag = TestClient\nTravineServer = true\n"
        "[TravineServer]\nurl = ws://127.0.0.1:" + std::to_string(port) + "/\nrpcauth = s3cret\n"
        "reconnect_min_delay = 50\nreconnect_max_delay = 100\n"
        "[Second]\nurl = ws://127.0.0.1:" + std::to_string(port) + "/\nrpcauth = s3cret\n"
        "reconnect_min_delay = 5000\n");
    ASSERT_EQ(CCfg::instance()->load(clientConf.c_str()), 0);
    CEventTransport::instance()->registerEvent("TravineServer", "sys/rpc/client/authed",
                                               [] { return std::make_shared<CountEvent<0>>(); });
    CRpcClientTransport::instance()->assemble("TravineServer", "TestClient");
    ASSERT_TRUE(WaitUntil([] { return g_counts[0] == 1; })) << log.dump();
    auto move = Move(5, 6, EventCallerBlocking);
    EXPECT_EQ(CRpcHandlerTransport::instance()->invoke("TravineServer", RpcHandlerClient, "test/move", move, false, 0), 0);

    // The authenticated owner now holds the tag; the refused client logs the HTTP status.
    RawClient twin;
    EXPECT_EQ(twin.connect(port, "TestClient"), websocket::error::upgrade_declined);
    CRpcClientTransport::instance()->assemble("Second", "TestClient");
    EXPECT_TRUE(log.waitFor("rpc client [Second] upgrade as [TestClient] refused: HTTP 409 Conflict")) << log.dump();
    CRpcClientTransport::instance()->disassemble("Second");

    // More than a few KiB before authentication ends the connection.
    RawClient big;
    ASSERT_FALSE(big.connect(port, "Big"));
    big.send(Message('A', "sys/rpc/authentication", ProtoRpc::REQUEST, std::string(64 * 1024, 'x')));
    EXPECT_FALSE(big.receive(2000));
    EXPECT_TRUE(big.lastError) << "still open";

    // The squatter, still unauthenticated, is closed at the deadline.
    EXPECT_FALSE(squatter.receive(3000));
    EXPECT_TRUE(squatter.lastError);
    EXPECT_TRUE(waitServerLog("client [TestClient] closed: not authenticated within 600 ms."));
    EXPECT_EQ(CRpcHandlerTransport::instance()->invoke("TravineServer", RpcHandlerClient, "test/move",
                                                       Move(1, 1, EventCallerBlocking), false, 0), 0);
    CRpcClientTransport::exitInstance();
    EXPECT_EQ(server->kill(SIGTERM), 0);
}

// Connections that upgrade and never authenticate, more than the server serves at once: the
// real client still connects and authenticates, and the squatters' sockets are closed.
TEST_F(RpcLoopback, SquattersCannotLockTheRealClientOut) {
    constexpr int kSquatters = 1030;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 3 * kSquatters) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * kSquatters);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    if (files.rlim_cur < 3 * kSquatters) GTEST_SKIP() << "needs " << 3 * kSquatters << " descriptors";
    // The server (which inherits the limit) keeps unauthenticated connections a minute.
    serverConf = dir.writeFile("server.conf", ServerConfig(port, dir) + "[RpcServer]\nauth_timeout = 60000\n");
    auto server = startServer();
    std::vector<std::unique_ptr<RawClient>> squatters;
    for (int i = 0; i < kSquatters; ++i) {
        auto squatter = std::make_unique<RawClient>();
        squatter->connect(port, "Squatter" + std::to_string(i));  // a refusal is no concern here
        squatters.push_back(std::move(squatter));
    }

    auto clientConf = dir.writeFile("client.conf",
        "[RpcClients]\n_tag = TestClient\nTravineServer = true\n"
        "[TravineServer]\nurl = ws://127.0.0.1:" + std::to_string(port) + "/\nrpcauth = s3cret\n"
        "reconnect_min_delay = 50\nreconnect_max_delay = 100\n");
    ASSERT_EQ(CCfg::instance()->load(clientConf.c_str()), 0);
    CEventTransport::instance()->registerEvent("TravineServer", "sys/rpc/client/authed",
                                               [] { return std::make_shared<CountEvent<0>>(); });
    CRpcClientTransport::instance()->assemble("TravineServer", "TestClient");
    ASSERT_TRUE(WaitUntil([] { return g_counts[0] == 1; })) << log.dump();
    EXPECT_EQ(log.dump().find("503"), std::string::npos) << log.dump();
    EXPECT_EQ(CRpcHandlerTransport::instance()->invoke("TravineServer", RpcHandlerClient, "test/move",
                                                       Move(1, 1, EventCallerBlocking), false, 0), 0);
    // The oldest squatter was closed by the server; the last ones still wait.
    EXPECT_FALSE(squatters.front()->receive(2000));
    EXPECT_TRUE(squatters.front()->lastError);
    EXPECT_TRUE(waitServerLog("too many unauthenticated connections"));
    CRpcClientTransport::exitInstance();
    EXPECT_EQ(server->kill(SIGTERM), 0);
}

// Two connections under one tag, neither authenticated yet: the first to authenticate takes
// the tag, the second is closed when it authenticates too.
TEST_F(RpcLoopback, SecondConnectionToAuthenticateUnderATakenTagIsClosed) {
    auto server = startServer();
    RawClient first, second;
    ASSERT_FALSE(first.connect(port, "Dup"));
    ASSERT_FALSE(second.connect(port, "Dup"));
    first.send(Message('A', "sys/rpc/authentication", ProtoRpc::REQUEST, AuthData("Dup", "s3cret", NowMsSinceEpoch(), "DupFirst")));
    ASSERT_TRUE(first.receive());
    second.send(Message('A', "sys/rpc/authentication", ProtoRpc::REQUEST, AuthData("Dup", "s3cret", NowMsSinceEpoch(), "DupSecnd")));
    EXPECT_FALSE(second.receive(2000));
    EXPECT_TRUE(second.lastError);
    EXPECT_TRUE(waitServerLog("client tag [Dup] is taken by another authenticated connection: closing this one."));

    AcsMoveRequest move;
    move.set_x(4);
    first.send(Message('M', "test/move", ProtoRpc::REQUEST, move.SerializeAsString(), "id000004"));
    EXPECT_TRUE(first.receive());
}

// An authenticated peer may send large messages; the server keeps serving it afterwards.
TEST_F(RpcLoopback, AuthenticatedPeerMaySendLargeMessages) {
    auto server = startServer();
    RawClient raw;
    ASSERT_FALSE(raw.connect(port, "Raw"));
    raw.send(Message('A', "sys/rpc/authentication", ProtoRpc::REQUEST,
                     AuthData("Raw", "s3cret", NowMsSinceEpoch(), "Large001")));
    ASSERT_TRUE(raw.receive());
    AcsMoveRequest move;
    move.set_x(9);
    // A megabyte of unknown fields behind the request: parsed and served like any request.
    std::string data = move.SerializeAsString();
    data += std::string("\x7a\x80\x80\x40", 4) + std::string(1 << 20, 'p');  // field 15, 1 MiB
    raw.send(Message('M', "test/move", ProtoRpc::REQUEST, data, "id000003"));
    auto answer = raw.receive(5000);
    ASSERT_TRUE(answer);
    ProtoRpc::Rpc rpc;
    ASSERT_TRUE(rpc.ParseFromString(answer->substr(1)));
    EXPECT_EQ(rpc.id(), "id000003");
    EXPECT_EQ(rpc.code(), 0);
}

// An RPC server whose process runs out of descriptors waits and accepts again once some are
// free, instead of retrying at full speed.
TEST_F(RpcLoopback, AcceptErrorsBackOffAndRecover) {
    auto server = std::make_unique<zrtest::PeerProcess>(
        std::vector<std::string>{"--max-files=48", "-c", serverConf.string()}, dir.path() / "server.out");
    ASSERT_TRUE(zrtest::WaitForPing(port));
    namespace net = boost::asio;
    net::io_context ctx;
    std::vector<std::unique_ptr<net::ip::tcp::socket>> flood;
    for (int i = 0; i < 80; ++i) {
        auto s = std::make_unique<net::ip::tcp::socket>(ctx);
        beast::error_code ec;
        // From several loopback addresses: the server keeps only a few waiting connections of
        // one address, but more than its 48 descriptors of many.
        s->open(net::ip::tcp::v4(), ec);
        s->bind({net::ip::make_address("127.0.0." + std::to_string(2 + i % 8)), 0}, ec);
        s->connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
        if (!ec) flood.push_back(std::move(s));
    }
    ASSERT_TRUE(waitServerLog("accept failed: Too many open files")) << server->output();
    const double before = server->cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // measures how busy the server keeps
    const double busy = server->cpuSeconds() - before;
    EXPECT_LT(busy, 0.3) << "the accept loop spins";

    flood.clear();
    EXPECT_TRUE(zrtest::WaitForPing(port)) << "waited for the server to answer again";
    EXPECT_TRUE(waitServerLog("accepting connections again."));
    EXPECT_EQ(server->kill(SIGTERM), 0);
}

namespace {

// A channel on this side of a WebSocket connection to a blocking peer; ctx runs the channel.
struct ChannelPair {
    ChannelPair() {
        namespace net = boost::asio;
        std::thread accepting([&] {
            acceptor.accept(peer.next_layer());
            peer.accept();
        });
        WsStream ws(ctx);
        beast::get_lowest_layer(ws).connect({net::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
        ws.handshake("127.0.0.1", "/");
        accepting.join();
        channel = std::make_shared<WsChannel>(std::move(ws));
    }
    boost::asio::io_context peerCtx;
    boost::asio::ip::tcp::acceptor acceptor{peerCtx, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    websocket::stream<boost::asio::ip::tcp::socket> peer{peerCtx};
    boost::asio::io_context ctx;
    std::shared_ptr<WsChannel> channel;
};

}  // namespace

// A connection whose peer stops sending (its read fails) while a long message is still being
// written: the channel ends once, the message being written stays valid until its write
// completes, and the channel refuses further messages.
TEST(WsChannel, EndsCleanlyWhenTheReadFailsDuringALongWrite) {
    using tcp = boost::asio::ip::tcp;
    namespace net = boost::asio;
    ChannelPair pair;
    auto& peer = pair.peer;
    auto& ctx = pair.ctx;
    auto channel = pair.channel;
    int closed = 0;
    channel->start([](const std::string&) {}, [&] { ++closed; });
    // More than the socket buffers of both ends hold: the peer never reads, so this write
    // is still under way when the peer's end of the stream arrives.
    ASSERT_EQ(channel->send(std::string(kMaxRpcMessageBytes, 'x')), 0);
    ctx.poll();
    peer.next_layer().shutdown(tcp::socket::shutdown_send);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (closed == 0 && std::chrono::steady_clock::now() < deadline) {
        ctx.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(closed, 1) << "waited 20 s for the channel to end";
    EXPECT_FALSE(channel->isConnected());
    EXPECT_EQ(channel->send("late"), -1);
    ctx.run_for(std::chrono::milliseconds(100));  // the aborted write completes
    EXPECT_EQ(closed, 1);
}

// The read buffer that one large message grew is given back after it.
TEST(WsChannel, ReadBufferShrinksAfterALargeMessage) {
    namespace net = boost::asio;
    ChannelPair pair;
    auto& peer = pair.peer;
    auto& ctx = pair.ctx;
    auto channel = pair.channel;
    std::vector<std::pair<size_t, size_t>> seen;  // message size, buffer capacity after it
    WsChannel* raw = channel.get();
    channel->start([&](const std::string& m) { seen.emplace_back(m.size(), raw->readBufferCapacity()); }, [] {});
    // The peer writes on a thread of its own: the channel reads only while ctx runs.
    std::thread writing([&] {
        peer.binary(true);
        beast::error_code ec;
        peer.write(net::buffer(std::string(4 << 20, 'x')), ec);
        peer.write(net::buffer(std::string("small")), ec);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        ctx.run_for(std::chrono::milliseconds(10));
    }
    channel->abort();
    writing.join();
    ASSERT_EQ(seen.size(), 2u) << "waited 20 s for both messages";
    EXPECT_EQ(seen[0].first, size_t(4 << 20));
    EXPECT_LE(seen[0].second, kKeptReadBufferBytes);
    EXPECT_LE(seen[1].second, kKeptReadBufferBytes);
}

// The ports the tests tell their peers in advance: none is handed out twice on the machine while
// its process lives, and none is taken by the system for a port-0 server or a client's local end
// (the squatters above open a thousand such connections while other tests wait for their peers).
TEST(TestPorts, PortsToldInAdvanceAreNeitherHandedOutTwiceNorTakenByTheSystem) {
    int low = 0, high = 0;
    {
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range >> low >> high;
    }
    if (low <= 11024 && high >= 64511) GTEST_SKIP() << "the system takes ports from " << low << " to " << high;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    constexpr int kEach = 40;
    if (child == 0) {
        ::close(fds[0]);
        for (int i = 0; i < kEach; ++i) {
            const uint16_t port = travine::test::FreeTcpPort();
            if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(2);
        }
        char done = 0;
        if (::write(fds[1], &done, 1) != 1) ::_exit(2);
        ::pause();  // holds its ports until killed
        ::_exit(0);
    }
    ::close(fds[1]);
    std::set<uint16_t> theirs;
    for (int i = 0; i < kEach; ++i) {
        uint16_t port = 0;
        ASSERT_EQ(::read(fds[0], &port, sizeof port), ssize_t(sizeof port));
        theirs.insert(port);
    }
    char done = 1;
    ASSERT_EQ(::read(fds[0], &done, 1), 1);
    std::set<uint16_t> ours;
    for (int i = 0; i < kEach; ++i) ours.insert(travine::test::FreeTcpPort());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(fds[0]);
    EXPECT_EQ(theirs.size(), size_t(kEach));
    EXPECT_EQ(ours.size(), size_t(kEach));
    for (uint16_t p : ours) {
        EXPECT_EQ(theirs.count(p), 0u) << "port " << p << " went to two processes";
        EXPECT_TRUE(p < low || p > high) << "port " << p << " lies where the system picks ports";
    }
}
