/*
 * Tests the in-process event system, in which CEventHandler finds event factories by key and
 * CEventTransport finds handlers by tag. A request goes as std::any from the caller to the event,
 * run() works on it, and done() starts the way back of the response and a result code. A blocking
 * caller gets that code from invoke(), an asynchronous one through its callback or done(int).
 * Completions pass through the global thread pool and the shared loop thread, so the tests poll or
 * flush both before they judge a result, and the fixture drains the pool before it drops the
 * shared instances.
 */
#include "ZRUtils/Event.h"
#include "ZRUtils/EventHandler.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/Cfg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "LogCapture.h"
#include "ZRUtilsRpc.pb.h"
#include "eventloop/ThreadPool.h"
#include "support/TestSupport.h"

using namespace Zerra::Utils;
using namespace std::chrono_literals;
using Zerra::Utils::ProtoRpc::AuthRequest;
using Zerra::Utils::ProtoRpc::AuthResponse;

namespace {

// A one-shot gate that events wait on before calling done().
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    // The predicate also covers a release() that came before the wait. Nothing shuts the gate
    // again, so one release lets through all present and later waiters.
    void wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
};

// Caller with an int request; records how it was completed.
class IntCaller : public CEventCaller {
public:
    explicit IntCaller(int value, bool failRequest = false, bool failResponse = false)
        : m_value(value), m_failRequest(failRequest), m_failResponse(failResponse) {}
    std::atomic<int> doneCalls{0};
    // No test expects -99, so it stands for "not completed yet".
    std::atomic<int> lastCode{-99};
    std::atomic<int> response{0};

protected:
    int anyObjRequest(std::any& request) override {
        if (m_failRequest) return 1;
        request = m_value;
        return 0;
    }
    int anyObjResponse(const std::any& r) override {
        if (m_failResponse) return 1;
        // This form of any_cast throws std::bad_any_cast for any type but int, so the caller only
        // fits events that answer with an int.
        response = std::any_cast<int>(r);
        return 0;
    }
    void done(int code) override {
        // The code is stored before the count goes up, so a test that has seen doneCalls reach 1
        // can read lastCode without a further wait.
        lastCode = code;
        ++doneCalls;
    }

private:
    int m_value;
    bool m_failRequest;
    bool m_failResponse;
};

// Keeps runs apart from requests handed over: an event invoked without a caller raises only runs.
// Events hold a plain pointer to this, so it must outlive every event registered with it, and the
// fields are atomic because events run on several threads at once.
struct Counters {
    std::atomic<int> runs{0};
    std::atomic<int> requests{0};
};

// Doubles its int request. Event data (a Counters*) counts runs; an optional Gate* delays done().
class DoubleEvent : public CEvent {
public:
    explicit DoubleEvent(Gate* gate = nullptr, bool failRequest = false, bool noResponse = false)
        : m_gate(gate), m_failRequest(failRequest), m_noResponse(noResponse) {}
    void run() override {
        // The pointer form of any_cast gives null when the registration carried no Counters*, so
        // the event also works without event data.
        if (auto* c = std::any_cast<Counters*>(&m_eventData)) ++(*c)->runs;
        m_result = m_request * 2;
        if (m_gate) {
            // With a gate, run() returns at once and a detached thread calls done() later. The
            // captured self keeps the event alive until then, as the raw this alone would not. The
            // gate is not owned and has to outlive that thread.
            auto self = shared_from_this();
            std::thread([self, this] {
                m_gate->wait();
                done();
            }).detach();
            return;
        }
        done();
    }

protected:
    // A failing request returns before it is counted, so requests holds accepted ones only. An any
    // that holds no int is accepted too and leaves m_request at 0.
    int anyObjRequest(const std::any& r) override {
        if (m_failRequest) return 1;
        if (auto* c = std::any_cast<Counters*>(&m_eventData)) ++(*c)->requests;
        if (const int* v = std::any_cast<int>(&r)) m_request = *v;
        return 0;
    }
    int anyObjResponse(std::any& r) override {
        if (m_noResponse) return 1;
        r = m_result;
        return 0;
    }

private:
    Gate* m_gate;
    bool m_failRequest;
    bool m_noResponse;
    int m_request = 0;
    int m_result = 0;
};

// The two functions do the same but have different addresses. The handler tells plain functions
// apart by address, so they count as two registrations under one key, while registering the same
// one twice is a duplicate.
std::shared_ptr<CEvent> MakeDouble() { return std::make_shared<DoubleEvent>(); }
std::shared_ptr<CEvent> MakeDoubleToo() { return std::make_shared<DoubleEvent>(); }

class EventTest : public ::testing::Test {
protected:
    // The pool is drained first, because events still running there may use the transport or the
    // settings. The log member is destroyed only after TearDown, so lines written during these
    // steps are still captured.
    void TearDown() override {
        platform::GlobalThreadPool::instance().wait();
        CEventTransport::exitInstance();
        CCfg::exitInstance();
    }
    zrtest::LogCapture log;
};

// Checks pred before the deadline on each pass, so a condition that already holds returns true at
// once. The limit matters only to a test that is failing.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 20000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Lets every completion already on its way arrive, so that a check that nothing more came
// needs no fixed sleep: a completion goes from the pool to the loop, is queued in the loop once
// more and goes back to the pool. Each round waits for the pool to run dry and for a marker
// queued in the loop behind everything queued there before it.
::testing::AssertionResult Settle() {
    for (int round = 0; round < 3; ++round) {
        platform::GlobalThreadPool::instance().wait();
        // Shared with the queued lambda because this function may return on a time-out while the
        // marker is still in the loop's queue.
        auto flushed = std::make_shared<std::promise<void>>();
        sharedLoopThread()->queueInLoop([flushed] { flushed->set_value(); });
        if (flushed->get_future().wait_for(20s) != std::future_status::ready)
            return ::testing::AssertionFailure() << "waited 20 s for a flush through the event loop";
    }
    // The last round ends in the loop, which may have handed a completion to the pool just before
    // the marker ran, so the pool is waited for once more.
    platform::GlobalThreadPool::instance().wait();
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(EventTest, RegistrationsDuplicatesAndRemoval) {
    CEventHandler h("T");
    EXPECT_EQ(h.registerEvent("k", EventFactory{}), -1);
    EXPECT_EQ(h.registerEvent("", MakeDouble), -1);
    EXPECT_EQ(h.registerEvent("k", MakeDouble), 0);
    // Registering the same function again still returns 0, but it is logged as a duplicate and not
    // added.
    EXPECT_EQ(h.registerEvent("k", MakeDouble), 0);
    EXPECT_EQ(log.count("registerEvent [k] duplicate."), 1);
    EXPECT_EQ(h.registerEvent("k", MakeDoubleToo), 0);
    auto lambda = [] { return std::make_shared<DoubleEvent>(); };
    EXPECT_EQ(h.registerEvent("k", lambda), 0);
    EXPECT_EQ(h.registerEvent("k", lambda), 0);  // lambdas never count as the same
    // Four registrations: MakeDouble once, MakeDoubleToo once and the lambda twice.
    EXPECT_EQ(h.findEvents("k").size(), 4u);

    // An empty factory is refused with -1. Otherwise 0 says that nothing matched, be it for an
    // unknown key or for a lambda that compares equal to nothing, and 1 that a registration was
    // removed.
    EXPECT_EQ(h.unregisterEvent("k", EventFactory{}), -1);
    EXPECT_EQ(h.unregisterEvent("none", MakeDouble), 0);
    EXPECT_EQ(h.unregisterEvent("k", lambda), 0);
    EXPECT_EQ(h.unregisterEvent("k", MakeDouble), 1);
    auto left = h.findEvents("k");
    ASSERT_EQ(left.size(), 3u);
    // Registrations keep their order, so with MakeDouble gone from the front the second one moves
    // up to index 0.
    EXPECT_EQ(*left[0].first.target<std::shared_ptr<CEvent> (*)()>(), &MakeDoubleToo);

    CEventHandler single("S");
    single.registerEvent("only", MakeDouble);
    EXPECT_EQ(single.unregisterEvent("only", MakeDouble), 1);
    EXPECT_TRUE(single.findEvents("only").empty());
    // Once its last factory is removed, a key is as unknown as one never registered, and invoke()
    // gives -1 even for a one-way call.
    EXPECT_EQ(single.invoke("only", nullptr, true, 0), -1);
    EXPECT_EQ(single.invoke("", nullptr, true, 0), -1);
}

TEST_F(EventTest, BlockingInvokesFromManyThreadsEachGetTheirResponse) {
    CEventHandler h("T");
    Counters counters;
    h.registerEvent("double", MakeDouble, &counters);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // 8 threads with 25 calls each give the 200 runs checked below. The requests t * 100 + i are
    // all different: thread 3 at i = 7 sends 307 and must get 614, so a response delivered to the
    // wrong caller counts as a failure.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto caller = std::make_shared<IntCaller>(t * 100 + i);
                caller->setBlocking(EventCallerBlocking, nullptr);
                int rc = h.invoke("double", caller, false, 5000);
                if (rc != 0 || caller->response != 2 * (t * 100 + i)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counters.runs.load(), 200);

    // Without a caller the event runs with no request handed over.
    EXPECT_EQ(h.invoke("double", nullptr, false, 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return counters.runs.load() == 201; }));
    EXPECT_EQ(counters.requests.load(), 200);
}

TEST_F(EventTest, AsyncCallerCompletesOnceOnAPoolThreadAndItsTimerIsKilled) {
    CEventHandler h("T");
    h.registerEvent("double", MakeDouble);
    auto caller = std::make_shared<IntCaller>(21);
    std::atomic<int> calls{0};
    std::atomic<int> code{-99};
    // This flag and onInvoking start with the value that fails the test, so they pass only if the
    // callback has really stored false.
    std::atomic<bool> onLoop{true};
    std::thread::id invoking = std::this_thread::get_id();
    std::atomic<bool> onInvoking{true};
    caller->setBlocking(EventCallerAsync, [&](int c) {
        onLoop = sharedLoopThread()->isInLoopThread();
        onInvoking = std::this_thread::get_id() == invoking;
        code = c;
        // Raised last, so that once the test sees 1 the code and both thread flags are already
        // stored.
        ++calls;
    });
    EXPECT_EQ(h.invoke("double", caller, false, 5000), 0);
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(code.load(), 0);
    EXPECT_EQ(caller->response.load(), 42);
    EXPECT_FALSE(onLoop.load());
    EXPECT_FALSE(onInvoking.load());
    EXPECT_EQ(caller->doneCalls.load(), 0);  // the callback replaces done(int)
    // The count covers the whole shared loop, so a timer set there by anything else in this test
    // would keep it from reaching 0.
    EXPECT_TRUE(WaitUntil([] { return sharedLoopThread()->timerCount() == 0; }));

    // A caller that never had setBlocking is asynchronous and completes through done(int).
    auto plain = std::make_shared<IntCaller>(1);
    EXPECT_EQ(h.invoke("double", plain, false, 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return plain->doneCalls.load() == 1; }));
    EXPECT_EQ(plain->lastCode.load(), 0);
}

TEST_F(EventTest, TimeOutsOfBlockingAndAsyncCallers) {
    CEventHandler h("T");
    Gate& gate = *new Gate;  // outlives the detached waiters
    h.registerEvent("slow", [&] { return std::make_shared<DoubleEvent>(&gate); });

    auto blocking = std::make_shared<IntCaller>(1);
    blocking->setBlocking(EventCallerBlocking, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h.invoke("slow", blocking, false, 50), -1);
    // Only a lower bound is checked, 5 ms under the time-out of 50: on a busy machine the call may
    // come back much later.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);

    // The asynchronous caller whose event is late gets -1 once; the late done() adds nothing.
    auto async = std::make_shared<IntCaller>(2);
    std::atomic<int> calls{0};
    std::atomic<int> code{-99};
    async->setBlocking(EventCallerAsync, [&](int c) {
        code = c;
        ++calls;
    });
    // For an asynchronous caller invoke() reports only that the call was started. The time-out
    // after 30 ms reaches the callback as -1.
    EXPECT_EQ(h.invoke("slow", async, false, 30), 0);
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    EXPECT_EQ(code.load(), -1);
    // Both events wait on this one gate, so the release sends two late done() calls on their way.
    // Settle() has to come before the last checks, or they could run ahead of a second completion
    // they are meant to catch.
    gate.release();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(code.load(), -1);
}

TEST_F(EventTest, ConfiguredTimeOutAndUnlimitedWait) {
    travine::test::TempDir dir("zrutils-event");
    auto ini = dir.writeFile("e.ini", "[Event]\ninvokeTimeOut = 40\n");
    ASSERT_EQ(CCfg::instance()->load(ini.c_str()), 0);
    CEventHandler h("T");
    Gate& gate = *new Gate;  // outlives the detached waiters
    h.registerEvent("slow", [&] { return std::make_shared<DoubleEvent>(&gate); });
    auto caller = std::make_shared<IntCaller>(1);
    caller->setBlocking(EventCallerBlocking, nullptr);
    // A time-out of 0 takes the configured invokeTimeOut, here 40 ms. The gate is still shut by
    // then, so the call ends with -1.
    EXPECT_EQ(h.invoke("slow", caller, false, 0), -1);

    Gate& later = *new Gate;
    h.registerEvent("later", [&] { return std::make_shared<DoubleEvent>(&later); });
    auto patient = std::make_shared<IntCaller>(5);
    patient->setBlocking(EventCallerBlocking, nullptr);
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        later.release();
    });
    // A time-out of -1 waits without limit: the gate opens after about 100 ms, well past the
    // configured 40, and the caller still gets 5 * 2 = 10.
    EXPECT_EQ(h.invoke("later", patient, false, -1), 0);
    EXPECT_EQ(patient->response.load(), 10);
    opener.join();
    gate.release();
}

TEST_F(EventTest, SeveralEventsRunAsNotificationsAndFailuresGiveTheirCodes) {
    CEventHandler h("T");
    Counters counters;
    h.registerEvent("multi", MakeDouble, &counters);
    h.registerEvent("multi", MakeDoubleToo, &counters);
    auto caller = std::make_shared<IntCaller>(3);
    caller->setBlocking(EventCallerBlocking, nullptr);
    // With two events under one key there is no single response to give. Both run, invoke()
    // returns 0 even for this blocking caller, and the caller's own result is left as it was.
    EXPECT_EQ(h.invoke("multi", caller, false, 5000), 0);
    EXPECT_TRUE(log.contains("multi events[multi], force change to notify mode."));
    EXPECT_TRUE(WaitUntil([&] { return counters.runs.load() == 2; }));
    platform::GlobalThreadPool::instance().wait();
    EXPECT_EQ(caller->result(), -1);  // never notified

    struct Case {
        const char* key;
        std::function<std::shared_ptr<CEvent>()> factory;
        bool callerFailsRequest;
        bool callerFailsResponse;
        int code;
        const char* line;
    };
    // Each row breaks one of the four conversions. A failure on the way to run() gives -1 and one
    // on the way back gives 1, while the log line tells whether the caller or the event failed.
    const Case cases[] = {
        {"req-caller", MakeDouble, true, false, -1, "caller[req-caller] anyObjRequest failed."},
        {"req-event", [] { return std::make_shared<DoubleEvent>(nullptr, true); }, false, false, -1,
         "eventer[req-event] anyObjRequest failed."},
        {"resp-event", [] { return std::make_shared<DoubleEvent>(nullptr, false, true); }, false, false, 1,
         "event[resp-event] anyresponse failed."},
        {"resp-caller", MakeDouble, false, true, 1, "caller[resp-caller] anyresponse failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        h.registerEvent(c.key, c.factory, &counters);
        auto k = std::make_shared<IntCaller>(1, c.callerFailsRequest, c.callerFailsResponse);
        k->setBlocking(EventCallerBlocking, nullptr);
        EXPECT_EQ(h.invoke(c.key, k, false, 5000), c.code);
        EXPECT_TRUE(log.contains(c.line));
    }
    // A one-way call whose caller cannot give its request is still told so.
    auto oneWay = std::make_shared<IntCaller>(1, true);
    // The return value stays 0 here. The -1 comes through done(int), because this caller has no
    // callback set.
    EXPECT_EQ(h.invoke("multi", oneWay, true, 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return oneWay->doneCalls.load() == 1; }));
    EXPECT_EQ(oneWay->lastCode.load(), -1);

    // No event produced.
    h.registerEvent("none", [] { return std::shared_ptr<CEvent>(); });
    EXPECT_EQ(h.invoke("none", caller, false, 0), -1);
    EXPECT_TRUE(log.contains("create none event[none]."));
}

TEST_F(EventTest, DoneNeedsSharedOwnershipAndOnlyTheFirstDoneCounts) {
    struct Bare : CEvent {
        void run() override { done(); }
    };
    // On the stack no shared_ptr owns the event, and done() needs one to keep the event alive on
    // its way to the caller, so it throws std::bad_weak_ptr.
    Bare bare;
    EXPECT_THROW(bare.run(), std::bad_weak_ptr);

    CEventHandler h("T");
    std::atomic<int> calls{0};
    // Without a gate DoubleEvent::run() has already called done(), so the call after it is the
    // second.
    struct Twice : DoubleEvent {
        void run() override {
            DoubleEvent::run();
            done();
        }
    };
    h.registerEvent("twice", [] { return std::make_shared<Twice>(); });
    auto caller = std::make_shared<IntCaller>(4);
    caller->setBlocking(EventCallerAsync, [&](int) { ++calls; });
    h.invoke("twice", caller, false, 5000);
    EXPECT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(calls.load(), 1);
}

namespace {

using AuthCaller = CProtobufEventCaller<AuthRequest, AuthResponse>;

// Copies the request's remote tag into the response's local tag, so a test can tell that the
// answer belongs to its request. Without a request m_response stays null and the conversion of the
// response fails, but done() is called all the same.
class EchoAuth : public CProtobufEvent<AuthRequest, AuthResponse> {
public:
    void run() override {
        if (m_request) {
            m_response = std::make_shared<AuthResponse>();
            m_response->set_localtag(m_request->remotetag());
            m_response->set_authed(true);
        }
        done();
    }
    // Exposes the protected conversions for the table below.
    using CProtobufEvent::anyObjRequest;
    using CProtobufEvent::anyObjResponse;
    using CProtobufEvent::deserializeRpcRequest;
};

class OpenAuthCaller : public AuthCaller {
public:
    using AuthCaller::AuthCaller;
    using AuthCaller::anyObjRequest;
    using AuthCaller::anyObjResponse;
    using AuthCaller::deserializeRpcResponse;
    using AuthCaller::serializeRpcRequest;
};

}  // namespace

TEST_F(EventTest, ProtobufCallerAndEventShareMessagesAndRefuseWrongInput) {
    auto req = std::make_shared<AuthRequest>();
    req->set_remotetag("srv");
    CEventHandler h("T");
    h.registerEvent("auth", [] { return std::make_shared<EchoAuth>(); });
    auto caller = std::make_shared<AuthCaller>(req);
    caller->setBlocking(EventCallerBlocking, nullptr);
    ASSERT_EQ(h.invoke("auth", caller, false, 5000), 0);
    ASSERT_TRUE(caller->response());
    EXPECT_EQ(caller->response()->localtag(), "srv");

    OpenAuthCaller empty;
    std::any any;
    EXPECT_EQ(empty.anyObjRequest(any), 0);  // an empty request still travels
    EchoAuth event;
    EXPECT_EQ(event.anyObjRequest(any), 0);
    // std::any keeps the exact type, so a pointer to the other message type is refused with 1 and
    // not converted.
    EXPECT_EQ(event.anyObjRequest(std::any(std::make_shared<AuthResponse>())), 1);
    std::string bytes;
    // The caller without a request, whose std::any the event accepted above, has nothing to turn
    // into bytes and fails here.
    EXPECT_EQ(empty.serializeRpcRequest(bytes), 1);
    std::any out;
    EXPECT_EQ(event.anyObjResponse(out), 1);  // run() made no response

    OpenAuthCaller withResp(req);
    auto kept = std::make_shared<AuthResponse>();
    kept->set_nonce("keep");
    ASSERT_EQ(withResp.anyObjResponse(std::any(kept)), 0);
    // An any of the wrong type and an empty any are both refused before the stored response is
    // touched, as the nonce read afterwards shows.
    EXPECT_EQ(withResp.anyObjResponse(std::any(std::make_shared<AuthRequest>())), 1);
    EXPECT_EQ(withResp.anyObjResponse(std::any()), 1);
    EXPECT_EQ(withResp.response()->nonce(), "keep");
    EXPECT_EQ(withResp.deserializeRpcResponse(std::string("\x0A\x05", 2)), 1);  // truncated string
    // A failed parse differs from a refused any: the response is no longer the kept message but
    // another object, and still not null.
    ASSERT_TRUE(withResp.response());
    EXPECT_NE(withResp.response(), kept);
    EXPECT_EQ(event.deserializeRpcRequest(std::string("\xFF", 1)), 1);
}

TEST_F(EventTest, TransportDirectoryByTag) {
    CEventTransport* t = CEventTransport::instance();
    EXPECT_EQ(t->assemble("A"), t->assemble("A"));
    // For a tag without a handler invoke() fails with -1, while unregisterEvent() just reports 0
    // removed.
    EXPECT_EQ(t->invoke("never", "k", nullptr, true, 0), -1);
    EXPECT_EQ(t->unregisterEvent("fresh", "k", MakeDouble), 0);
    Counters counters;
    EXPECT_EQ(t->registerEvent("B", "k", MakeDouble, &counters), 0);
    EXPECT_EQ(t->invoke("B", "k", nullptr, true, 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return counters.runs.load() == 1; }));

    // Holding the handler keeps it usable. disassemble() ends only the lookup by tag, so kept
    // still runs its event, while the next assemble("B") makes a handler with nothing registered.
    auto kept = t->assemble("B");
    t->disassemble("B");
    EXPECT_EQ(t->invoke("B", "k", nullptr, true, 0), -1);
    EXPECT_EQ(kept->invoke("k", nullptr, true, 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return counters.runs.load() == 2; }));
    EXPECT_TRUE(t->assemble("B")->findEvents("k").empty());

    CEventTransport::exitInstance();
    // Even "A", assembled above, is unknown to the new instance, which starts with an empty
    // directory.
    EXPECT_EQ(CEventTransport::instance()->invoke("A", "k", nullptr, true, 0), -1);
}

// An answer handled on the loop thread while the library ends reaches for the loop: a caller
// completed there with an error code kills its time-out timer through sharedLoopThread(). The
// release, which waits for the loop's thread, must not keep that handler waiting in turn (the
// RPC stage's last tear-down hung so, a position read's 404 on its way when the loop went).
TEST_F(EventTest, AHandlerThatReachesForTheLoopWhileItIsReleasedEndsAndTheReleaseWithIt) {
    platform::EventLoopThread* loop = sharedLoopThread();
    // Ten minutes, so the timer cannot fire during the test and only serves as something to kill.
    const platform::TimerId timer = loop->setTimeout(600000, [](platform::TimerId) {});
    std::promise<void> running;
    std::atomic<bool> reached{false};
    // The handler uses running and reached by reference. That holds because the test goes on to
    // its end only after the release has returned, and otherwise leaves the process.
    loop->queueInLoop([&, loop, timer] {
        running.set_value();
        // Until the release has begun to stop this loop, and once more after that.
        while (loop->status() != platform::EventLoopThread::Status::Stopping) {
            // While the release is under way the call must return, and with the loop being
            // stopped: waiting for the release would block both sides, and a new loop would not
            // know this timer.
            EXPECT_EQ(sharedLoopThread(), loop);
        }
        sharedLoopThread()->killTimer(timer);
        reached = true;
    });
    // The release may start only when the handler occupies the loop; an earlier start could stop
    // the loop before the handler runs.
    running.get_future().wait();
    auto released = std::make_shared<std::promise<void>>();
    std::thread([released] {
        releaseSharedLoopThread();
        released->set_value();
    }).detach();
    if (released->get_future().wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the release of the loop still waits after 60 s for a handler that reached for the loop";
        std::fflush(stdout);
        // A normal exit would run static destructors, which could wait for the same threads. _Exit
        // skips them, and the flush before it saves the failure message.
        std::_Exit(1);  // the threads are stuck for good
    }
    EXPECT_TRUE(reached.load());
    // The next use makes a new loop, which runs.
    platform::EventLoopThread* next = sharedLoopThread();
    auto ran = std::make_shared<std::promise<void>>();
    next->queueInLoop([ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(20s), std::future_status::ready);
}
