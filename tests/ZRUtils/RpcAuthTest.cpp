// The server's check of authentication requests, and the handler registry.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/RpcAuthentication.h"
#include "ZRUtils/RpcHandlerTransport.h"
#include "ZRUtilsRpc.pb.h"
#include "eventloop/ThreadPool.h"
#include "support/TestSupport.h"

using namespace Zerra::Utils;
using namespace Zerra::Utils::ProtoRpc;

namespace {

// Puts a request straight into the event, so run() can be tested without a connection or a
// serialized message.
class CheckedAuthEvent : public CRpcAuthenticationEvent {
public:
    explicit CheckedAuthEvent(std::shared_ptr<AuthRequest> r) { m_request = std::move(r); }
};

// The signature is set last because signRequest works on the request as filled in so far; a field
// changed afterwards would no longer match it.
std::shared_ptr<AuthRequest> Request(const std::string& secret, int64_t time, const std::string& nonce) {
    auto r = std::make_shared<AuthRequest>();
    r->set_localtag("cli");
    r->set_remotetag("TravineServer");
    r->set_time(time);
    r->set_nonce(nonce);
    r->set_signature(signRequest(*r, secret));
    return r;
}

// Passes the authentication result on to setAuthed, which the last test uses to open the handler
// for calls.
class NullHandler : public CRpcHandler {
public:
    void onOpen() override {}
    void onClose() override {}
    void onAuthed(bool a) override { setAuthed(a); }
};

}  // namespace

TEST(RpcAuthentication, ServerAcceptsOnlyFreshSignedUnreplayedRequests) {
    zrtest::LogCapture log;
    travine::test::TempDir dir("zrutils-auth");
    const int64_t now = NowMsSinceEpoch();

    // Each request gets an event of its own, so the nonces already seen must be remembered outside
    // the event for the replay case below to be refused.
    auto run = [](std::shared_ptr<AuthRequest> req) {
        auto ev = std::make_shared<CheckedAuthEvent>(std::move(req));
        ev->run();
        return ev->response();
    };
    // No secret configured: nobody authenticates, not even with the empty secret.
    auto resp = run(Request("", now, "Nempty01"));
    EXPECT_FALSE(resp->authed());
    EXPECT_TRUE(log.contains("requirepass is not configured"));

    auto ini = dir.writeFile("s.ini", "[RpcServer]\nrequirepass = pw\n");
    ASSERT_EQ(CCfg::instance()->load(ini.c_str()), 0);
    auto good = Request("pw", now, "Ngood001");
    resp = run(good);
    ASSERT_TRUE(resp->authed());
    // The answer is written from the server's side: the two tags of the request come back swapped
    // and the nonce unchanged.
    EXPECT_EQ(resp->localtag(), "TravineServer");
    EXPECT_EQ(resp->remotetag(), "cli");
    EXPECT_EQ(resp->nonce(), "Ngood001");
    // The request's signature goes into the response's signature, which ties the answer to this
    // one request.
    EXPECT_EQ(resp->signature(), signResponse(*resp, good->signature(), "pw"));
    EXPECT_TRUE(log.contains("rpc from cli auth ok."));

    struct Case {
        std::shared_ptr<AuthRequest> request;
        const char* line;
    };
    // Each entry is meant to fail a single check. The first repeats the request accepted above, so
    // it must run after it; the others have nonces of their own and cannot be taken for replays.
    // The last two lie 120000 ms before and after now, outside the window on either side.
    const Case refused[] = {
        {good, "nonce replayed"},
        {Request("wrong", now, "Nwrong01"), "signature mismatch"},
        {Request("", now, "Nnopass1"), "signature mismatch"},
        {Request("pw", now - 120000, "Nstale01"), "request time out of window"},
        {Request("pw", now + 120000, "Nfuture1"), "request time out of window"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.line);
        resp = run(c.request);
        EXPECT_FALSE(resp->authed());
        // A refusal carries no signature, so the client gets nothing signed with the secret.
        EXPECT_TRUE(resp->signature().empty());
        EXPECT_TRUE(log.contains(c.line));
    }
    // Secrets never reach the log.
    for (const auto& line : log.lines()) {
        // The search is for the literal secret "pw", so tags and nonces used in this test must not
        // contain those letters.
        EXPECT_EQ(line.text.find("pw"), std::string::npos) << line.text;
    }
    // The configuration is shared by the process; dropping it keeps this secret out of later
    // tests.
    CCfg::exitInstance();
}

// accept() takes the nonce, the request's time and the current time, so the window is tested with
// plain numbers and no sleeping. A request 60000 ms old still passes and one of 60001 ms does not.
// Nonce "a", used at t, is refused at t + 1000 but accepted again at t + 60001, when the first
// request would already fail by its age.
TEST(RpcAuthentication, ReplayWindowForgetsOldNonces) {
    CRpcReplayGuard guard;
    const int64_t t = 1'000'000'000;
    EXPECT_TRUE(guard.accept("a", t, t));
    EXPECT_FALSE(guard.accept("a", t, t + 1000));
    EXPECT_TRUE(guard.accept("b", t - 60000, t));
    EXPECT_FALSE(guard.accept("c", t - 60001, t));
    // Once a request with that nonce could no longer pass the time test, the nonce may return.
    EXPECT_TRUE(guard.accept("a", t + 60001, t + 60001));
}

TEST(RpcHandlerTransport, RegistryByTagAndType) {
    auto* t = CRpcHandlerTransport::instance();
    EXPECT_EQ(t->invoke("TravineServer", RpcHandlerClient, "hw/ACS/position", nullptr, true, 0), -1);
    auto first = std::make_shared<NullHandler>();
    auto second = std::make_shared<NullHandler>();
    // One handler fits under each pair of tag and type: the second is refused and the first stays
    // registered.
    EXPECT_TRUE(t->assemble("TravineServer", first, RpcHandlerClient));
    EXPECT_FALSE(t->assemble("TravineServer", second, RpcHandlerClient));
    EXPECT_EQ(t->getHandler("TravineServer", RpcHandlerClient), first);
    // The value 7 finds the client handler as well, while the server type, still unregistered,
    // finds none.
    EXPECT_EQ(t->getHandler("TravineServer", static_cast<EnumRpcHandlerType>(7)), first);
    EXPECT_EQ(t->getHandler("TravineServer", RpcHandlerServer), nullptr);
    t->assemble("TravineServer", second, RpcHandlerServer);
    EXPECT_EQ(t->getHandler("TravineServer", RpcHandlerServer), second);

    // Not connected: the call fails locally.
    EXPECT_EQ(t->invoke("TravineServer", static_cast<EnumRpcHandlerType>(7), "k", nullptr, true, 0), -1);
    // Without a channel the handler itself also refuses the call.
    EXPECT_EQ(first->invoke("", nullptr, true, 0), -1);

    // Naming a handler removes the entry only if that handler is the registered one, so a late
    // clean-up cannot remove its successor.
    t->disassemble("TravineServer", RpcHandlerClient, second);  // not the registered one
    EXPECT_EQ(t->getHandler("TravineServer", RpcHandlerClient), first);
    // Without a handler argument the entry goes whoever holds it; the server entry under the same
    // tag stays.
    t->disassemble("TravineServer", RpcHandlerClient);
    EXPECT_EQ(t->getHandler("TravineServer", RpcHandlerClient), nullptr);
    EXPECT_EQ(t->getHandler("TravineServer", RpcHandlerServer), second);
    t->disassembleAll();
    EXPECT_EQ(t->getHandler("TravineServer", RpcHandlerServer), nullptr);
    // Left registered on purpose, to show that a new instance starts empty.
    t->assemble("x", first, RpcHandlerServer);
    CRpcHandlerTransport::exitInstance();
    EXPECT_EQ(CRpcHandlerTransport::instance()->getHandler("x", RpcHandlerServer), nullptr);
}

namespace {

// An open connection that keeps what is sent on it.
class RecordingChannel : public CRpcChannel {
public:
    // Reports an open link, so the refused calls below can only be due to the missing
    // authentication.
    bool isConnected() const override { return true; }
    int send(std::string message) override {
        sent.push_back(std::move(message));
        return 0;
    }
    void close() override {}
    std::vector<std::string> sent;
};

}  // namespace

// The other end drops every call but the authentication exchange until it has been answered, so
// a call made on a link that is open but not yet authenticated must fail at once instead of
// going out and waiting its whole time-out for an answer that never comes.
TEST(RpcHandler, CallsGoOutOnlyOnceTheConnectionIsAuthenticated) {
    auto channel = std::make_shared<RecordingChannel>();
    auto handler = std::make_shared<NullHandler>();
    handler->setChannel(channel);
    // Makes a new asynchronous caller without a callback each time; a blocking one would wait for
    // an answer this channel never gives.
    auto call = [] {
        auto caller = std::make_shared<CProtobufEventCaller<AuthRequest, AuthResponse>>(std::make_shared<AuthRequest>());
        caller->setBlocking(EventCallerAsync, nullptr);
        return caller;
    };
    // The first call is a request, the second, with true, a notification; both are refused.
    EXPECT_EQ(handler->invoke("hw/status/ACS", call(), false, -1), -1);
    EXPECT_EQ(handler->invoke("hw/ACS/stopmove", call(), true, -1), -1);
    EXPECT_TRUE(channel->sent.empty());
    // A refused request must leave no entry behind that would wait for an answer.
    EXPECT_EQ(handler->pendingCount(), 0u);

    // The authentication request is the exception that goes out on an unauthenticated link, marked
    // by its own class byte.
    EXPECT_EQ(handler->authenticate(kRpcAuthenticationKey, call()), 0);
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0][0], kRpcClassAuth);

    // Stands in for the server's positive answer; from here on the same call is sent.
    handler->onAuthed(true);
    EXPECT_EQ(handler->invoke("hw/status/ACS", call(), false, -1), 0);
    ASSERT_EQ(channel->sent.size(), 2u);
    EXPECT_EQ(channel->sent[1][0], kRpcClassMessage);
    Rpc sent;
    // The first byte is the message class; the serialized Rpc starts after it.
    ASSERT_TRUE(sent.ParseFromString(channel->sent[1].substr(1)));
    EXPECT_EQ(sent.key(), "hw/status/ACS");
    // Nobody will answer the recorded requests, so the pending ones are ended here, before the
    // loop thread is released and the pool drained.
    handler->failPendingCalls();
    releaseSharedLoopThread();  // the authentication request's time-out
    platform::GlobalThreadPool::instance().wait();
}
