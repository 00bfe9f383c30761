// ACSClient against the fake controller on 127.0.0.1: commands, typed reads and writes, ids,
// time-outs, link loss, malformed replies and reconnection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <tuple>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ACSClient.h"
#include "eventloop/EventLoopThread.h"
#include "FakeACSController.h"

using namespace std::chrono_literals;
using acstest::Fault;
using acstest::FakeACSController;

namespace {

// Counts the client's connection events and lets a test wait for them.
struct LinkEvents {
    // Guards the counters and lists below, which the client's callbacks change while a test waits.
    // A predicate given to waitFor runs with it held: it may read the fields directly but must not
    // call connectCount, disconnectCount or waitFor, which would lock the same mutex again.
    std::mutex mutex;
    std::condition_variable changed;
    int connects = 0;
    int disconnects = 0;
    std::vector<std::string> unsolicited;
    // One entry per event, in order: connectTimes[1] belongs to the second connection. The tests
    // measure reconnection delays from these times.
    std::vector<std::chrono::steady_clock::time_point> connectTimes;
    std::vector<std::chrono::steady_clock::time_point> disconnectTimes;

    // Hooks this object into the client's callbacks. They keep a plain pointer to it, so it has to
    // outlive the client, and attaching before open makes sure that the first event is counted.
    // Several clients may share one object; their events then add up in the same counters.
    void attach(ACSClient& client)
    {
        client.onConnected = [this] {
            std::lock_guard lock(mutex);
            ++connects;
            connectTimes.push_back(std::chrono::steady_clock::now());
            changed.notify_all();
        };
        client.onDisconnected = [this] {
            std::lock_guard lock(mutex);
            ++disconnects;
            disconnectTimes.push_back(std::chrono::steady_clock::now());
            changed.notify_all();
        };
        client.onUnsolicitedMessage = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            unsolicited.push_back(text);
            changed.notify_all();
        };
    }
    // Returns the predicate's last value, so false means that the time ran out. The predicate is
    // checked before any sleep, after each wake-up and once more at the end, so an event that came
    // earlier is not missed. Tests also use it with a short time-out to show that something does
    // not happen.
    template <class Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
    int connectCount()
    {
        std::lock_guard lock(mutex);
        return connects;
    }
    int disconnectCount()
    {
        std::lock_guard lock(mutex);
        return disconnects;
    }
};

// Gives an empty vector for null data, for data of another element type and for a null vector
// inside. A failed read thus shows up as a mismatch with the expected values and not as a crash.
template <class T>
std::vector<T> ValuesOf(const ACSData& data)
{
    if (!data)
        return {};
    const auto* vector = std::get_if<std::shared_ptr<std::vector<T>>>(data.get());
    return vector && *vector ? **vector : std::vector<T>{};
}

// Builds the bytes expected on the wire, low byte first. Going through uint32_t keeps the shift
// well defined for negative values: -3000 is 0xFFFFF448 and becomes 48 F4 FF FF.
std::string Le32(const std::vector<int32_t>& values)
{
    std::string out;
    for (int32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(char(uint8_t(uint32_t(v) >> (8 * i))));
    return out;
}

class ACSClientTest : public testing::Test {
protected:
    void SetUp() override { connect(); }

    // Brings up a link with both ends known to be ready. open only starts the attempt, so the
    // connect event is awaited, and then the fake's own count, because the client can see the
    // connection before the fake has taken it. The time-outs set here hold until a test changes
    // them.
    void connect()
    {
        client = std::make_unique<ACSClient>();
        events.attach(*client);
        client->setCallTimeout(3000);
        client->setConnectTimeout(2000);
        ASSERT_EQ(client->open(fake.address().c_str()), 0);
        ASSERT_TRUE(events.waitFor([&] { return events.connects >= 1; }));
        ASSERT_TRUE(client->isConnected());
        ASSERT_EQ(client->connectionState(), ACSClient::StateConnected);
        ASSERT_TRUE(fake.waitForOpenConnections(1));
    }

    // Runs an asynchronous command and waits for its result.
    int commandAsync(const std::string& text)
    {
        // Shared with the callback, which may still run after the wait below has given up and this
        // function has returned.
        auto result = std::make_shared<std::promise<int>>();
        auto future = result->get_future();
        // A non-zero result means that the call was refused and its callback will not run, so the
        // code is returned without waiting.
        const int started = client->command(text, [result](int r) { result->set_value(r); });
        if (started != 0)
            return started;
        // 99999 stands for a callback that never came; no test expects it as a result.
        return future.wait_for(10s) == std::future_status::ready ? future.get() : 99999;
    }

    // Members are destroyed in reverse order: the client first, then the events its callbacks
    // write to, and the fake last.
    FakeACSController fake;
    LinkEvents events;
    std::unique_ptr<ACSClient> client;
};

TEST_F(ACSClientTest, CommandsAreAcknowledgedOrAnsweredWithTheControllerError)
{
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {"PTP 1, 5", acstest::kErrMotorDisabled},
        {"ENABLE 0", 0},
        {"PTP 0, 12.5", 0},
        {"FOO 1", acstest::kErrUnknownCommand},  // 1024
        {"?FPOS(0)", ACS_ERR_EXPECT_BODY},      // a body that is no error reply
    };
    // The second pass meets the state the first one left. Axis 1 is never enabled, so its PTP
    // fails both times, while repeating ENABLE 0 and the move on axis 0 gives 0 again.
    for (bool async : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.text << (async ? " async" : " sync"));
            EXPECT_EQ(async ? commandAsync(c.text) : client->command(c.text), c.expected);
        }
    }
    EXPECT_TRUE(fake.enabled(0));
    EXPECT_DOUBLE_EQ(fake.position(0), 12.5);

    // Frames carry the checksum by default, and not once it is switched off.
    client->enableChecksum(false);
    EXPECT_EQ(client->command("DISABLE 0"), 0);
    const auto frames = fake.frames();
    // Two passes over five cases and the DISABLE make 11 frames. The first ten carry the checksum
    // prefix 0xDC, and the last, sent after the switch, has 0xD3.
    ASSERT_EQ(frames.size(), 11u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].prefix, i < 10 ? 0xDC : 0xD3) << i;
        EXPECT_TRUE(frames[i].checksumOk) << i;
        EXPECT_EQ(frames[i].id, i + 1) << "call ids run in a circle from 1";
    }
    EXPECT_EQ(frames[1].payload, "ENABLE 0");
}

TEST_F(ACSClientTest, TypedReadsReturnTheControllerValues)
{
    ASSERT_EQ(client->command("ENABLE 1"), 0);
    ASSERT_EQ(client->command("PTP 1, -2"), 0);
    ASSERT_EQ(client->command("ENABLE 0"), 0);
    ASSERT_EQ(client->command("PTP 0, 1.5"), 0);

    // The empty holder passed in selects the element type of the read. FPOS is asked for as double
    // here and as float below, and MST as int32_t and later as int64_t, each time giving the same
    // values in the type asked for.
    ACSData positions = MakeACSDataOfType<double>();
    ASSERT_EQ(client->readData("FPOS(0,1)", positions), 0);
    EXPECT_EQ(ValuesOf<double>(positions), (std::vector<double>{1.5, -2.0}));

    ACSData floats = MakeACSDataOfType<float>();
    ASSERT_EQ(client->readData("FPOS", floats), 0);
    // A name without an index list returns all four axes; those never moved read 0.
    EXPECT_EQ(ValuesOf<float>(floats), (std::vector<float>{1.5f, -2.0f, 0.0f, 0.0f}));

    ACSData state = MakeACSDataOfType<int32_t>();
    ASSERT_EQ(client->readData("MST", state), 0);
    EXPECT_EQ(ValuesOf<int32_t>(state), (std::vector<int32_t>{0x11, 0x11, 0, 0}));

    // Asynchronous: the values arrive with done.
    auto got = std::make_shared<std::promise<std::pair<int, std::vector<int64_t>>>>();
    ACSData wide = MakeACSDataOfType<int64_t>();
    ASSERT_EQ(client->readData("MST(1)", wide,
                               [got](int result, ACSData& values) {
                                   got->set_value({result, ValuesOf<int64_t>(values)});
                               }),
              0);
    auto future = got->get_future();
    // The wait is bounded, so a callback that never comes fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "waited for the call's callback";
    const auto [result, values] = future.get();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(values, (std::vector<int64_t>{0x11}));
}

TEST_F(ACSClientTest, ReadSpanningTwoRepliesAsksForTheContinuation)
{
    ASSERT_EQ(client->command("ENABLE 3"), 0);
    ASSERT_EQ(client->command("PTP 3, 7.25"), 0);
    // Drops the two set-up commands, so that the frame count below covers the read alone.
    fake.clearFrames();
    fake.setReplyChunk(24);  // 32 bytes of FPOS: 24 with bit 15 set, then 8

    ACSData data = MakeACSDataOfType<double>();
    ASSERT_EQ(client->readData("FPOS", data), 0);
    // Axis 3 is the last of four doubles, so its 7.25 lies wholly in the second reply. A client
    // that ignored the continuation could not return it.
    EXPECT_EQ(ValuesOf<double>(data), (std::vector<double>{0, 0, 0, 7.25}));
    const auto frames = fake.frames();
    ASSERT_EQ(frames.size(), 2u);
    // The literal is split because a hex escape takes as many hex digits as follow, and the F of
    // FPOS would become part of \x08. The first request has no index part; the continuation
    // carries %1%.
    EXPECT_EQ(frames[0].payload, std::string("%??\x08" "FPOS"));
    EXPECT_EQ(frames[1].payload, std::string("%1%??\x08" "FPOS"));
}

TEST_F(ACSClientTest, FailedReadsLeaveNoValues)
{
    // 10 bytes are two int32_t values and a rest of 2, so the reply is well formed but its length
    // does not fit the type.
    fake.setRaw("ODD", 4, std::string(10, '\x01'));
    struct Case {
        const char* name;
        ACSData data;
        int expected;
    };
    const Case cases[] = {
        {"ODD", MakeACSDataOfType<int32_t>(), ACS_ERR_CONTENT_LENGTH},  // 10 bytes
        {"NOSUCH", MakeACSDataOfType<double>(), acstest::kErrUnknownVariable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because readData sets its argument to null on failure and the case table is
        // const.
        ACSData data = c.data;
        EXPECT_EQ(client->readData(c.name, data), c.expected);
        EXPECT_EQ(data, nullptr);
    }

    // Unsupported value types are refused before anything is sent.
    fake.clearFrames();
    ACSData bytes = MakeACSDataOfType<int8_t>();
    // A null holder names no element type, so it is refused like an unsupported one.
    ACSData none;
    bool called = false;
    // The refusal comes as the return value, and the callback must stay unused: a caller gets its
    // result by one way or the other, not by both.
    EXPECT_EQ(client->readData("FPOS", bytes, [&](int, ACSData&) { called = true; }),
              ACS_ERR_INVALID_TYPE);
    EXPECT_EQ(client->readData("FPOS", none), ACS_ERR_INVALID_TYPE);
    EXPECT_EQ(client->writeData("ARR", bytes, [&](int) { called = true; }), ACS_ERR_INVALID_TYPE);
    EXPECT_EQ(client->writeData("ARR", none), ACS_ERR_INVALID_TYPE);
    EXPECT_FALSE(called);
    EXPECT_TRUE(fake.frames().empty());
}

TEST_F(ACSClientTest, AReplyOfTheWrongKindFailsTheRequest)
{
    fake.setFault(Fault::AckOnly);
    ACSData data = MakeACSDataOfType<double>();
    EXPECT_EQ(client->readData("FPOS", data), ACS_ERR_UNEXPECTED_FRAME);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(client->command("ENABLE 0"), 0);
    EXPECT_EQ(client->writeData("ARR", MakeACSData(std::vector<int32_t>(700, 1))), 0);
    // One read, one command and three write chunks: 700 values split into 346, 346 and 8.
    EXPECT_EQ(fake.frames().size(), 1u + 1u + 3u);  // every write chunk was acknowledged

    // A reply frame in the controller's own command form is no answer either.
    fake.setFault(Fault::None);
    fake.clearFrames();
    auto done = std::make_shared<std::promise<int>>();
    // Long enough that the failure below cannot come from the call time-out.
    client->setCallTimeout(20000);
    ASSERT_EQ(client->command("ENABLE 0", [done](int r) { done->set_value(r); }), 0);
    ASSERT_TRUE(fake.waitForFrames(1));
    // Ids run upwards by one, so the next call's id can be worked out from this one. The cast lets
    // the sum wrap as the one-byte id does.
    const uint8_t id = fake.frames()[0].id;
    EXPECT_EQ(done->get_future().get(), 0);
    fake.setFault(Fault::Silent);
    auto second = std::make_shared<std::promise<int>>();
    ASSERT_EQ(client->command("ENABLE 0", [second](int r) { second->set_value(r); }), 0);
    // The request must be pending and its frame received before the forged reply goes out;
    // otherwise the reply would match no call.
    ASSERT_TRUE(fake.waitForFrames(2));
    fake.sendRaw(std::string{char(0xD9), char(uint8_t(id + 1))});
    auto future = second->get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "waited for the call's callback";
    EXPECT_EQ(future.get(), ACS_ERR_UNEXPECTED_FRAME);
}

TEST_F(ACSClientTest, LongWriteGoesOutInAcknowledgedChunks)
{
    std::vector<int32_t> values(1000);
    // Runs from -3000 to 3993 with no value twice, so a chunk that is lost, repeated or out of
    // place changes the result.
    for (int i = 0; i < 1000; ++i)
        values[size_t(i)] = i * 7 - 3000;
    ASSERT_EQ(client->writeData("ARRY", MakeACSData(values)), 0);

    const auto frames = fake.frames();
    ASSERT_EQ(frames.size(), 3u);
    // Each chunk names its index between percent signs, counting from 0.
    const char* heads[] = {"%0%>>\x04" "ARRY/%", "%1%>>\x04" "ARRY/%", "%2%>>\x04" "ARRY/%"};
    // 346 + 346 + 308 = 1000. A full chunk is 1384 bytes of data behind a 12-byte head, 1396 in
    // all and within the 1400-byte payload limit.
    const size_t counts[] = {346, 346, 308};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string head = heads[i];
        EXPECT_EQ(frames[i].payload.substr(0, head.size()), head);
        EXPECT_EQ(frames[i].payload.size() - head.size(), counts[i] * 4);
    }
    // Compares the raw bytes the fake has put together from the chunks; the read after it then
    // checks the way back.
    EXPECT_EQ(fake.variableBytes("ARRY"), Le32(values));

    ACSData back = MakeACSDataOfType<int32_t>();
    ASSERT_EQ(client->readData("ARRY", back), 0);
    EXPECT_EQ(ValuesOf<int32_t>(back), values);

    // Short writes are one frame without index part, also when empty.
    fake.clearFrames();
    std::vector<int32_t> ten(values.begin(), values.begin() + 10);
    EXPECT_EQ(client->writeData("ARRY", MakeACSData(ten)), 0);
    EXPECT_EQ(client->writeData("EMPTY", MakeACSData(std::vector<double>{})), 0);
    auto done = std::make_shared<std::promise<int>>();
    ASSERT_EQ(client->writeData("ONE", MakeACSData(std::vector<double>{-0.5}),
                                [done](int r) { done->set_value(r); }),
              0);
    EXPECT_EQ(done->get_future().get(), 0);
    const auto shorts = fake.frames();
    ASSERT_EQ(shorts.size(), 3u);
    EXPECT_EQ(shorts[0].payload, std::string("%>>\x04" "ARRY/%") + Le32(ten));
    // An empty vector still sends one frame, the head with no elements after it.
    EXPECT_EQ(shorts[1].payload, std::string("%>>\x08" "EMPTY/%"));
    // The length is given because the string starts with zero bytes, which would end a plain
    // literal at once. These are the eight bytes of the double -0.5, low byte first.
    EXPECT_EQ(fake.variableBytes("ONE"), std::string("\0\0\0\0\0\0\xe0\xbf", 8));
}

TEST_F(ACSClientTest, PayloadAboveTheFrameLimitIsRefusedUnsent)
{
    bool called = false;
    auto mark = [&](int) { called = true; };
    // One byte above the 1400 a payload may have.
    EXPECT_EQ(client->command(std::string(1401, 'x'), mark), ACS_ERR_OVER_LIMIT);
    ACSData data = MakeACSDataOfType<double>();
    // The request puts four bytes before the name, so a name of 1397 makes 1401.
    EXPECT_EQ(client->readData(std::string(1397, 'N'), data), ACS_ERR_OVER_LIMIT);
    // The name leaves no room for an element.
    EXPECT_EQ(client->writeData(std::string(1394, 'N'), MakeACSData(std::vector<int32_t>{1}), mark),
              ACS_ERR_OVER_LIMIT);
    EXPECT_FALSE(called);
    // The limit is checked before sending, so not even the start of an oversized request reaches
    // the controller.
    EXPECT_TRUE(fake.frames().empty());
    EXPECT_STREQ(acs_strerror(ACS_ERR_OVER_LIMIT), "Over the limit");

    // The largest command that fits still goes out, and the link is fine.
    const std::string longest = "FOO" + std::string(1397, ' ');
    // Three letters and 1397 spaces are exactly 1400 bytes. The controller's own error code shows
    // that the command arrived there and was answered.
    EXPECT_EQ(client->command(longest), acstest::kErrUnknownCommand);
}

TEST_F(ACSClientTest, SilentControllerTimesRequestsOut)
{
    fake.setFault(Fault::Silent);
    client->setCallTimeout(150);
    const auto start = std::chrono::steady_clock::now();
    // Covers the three ways to wait: a blocking command, an asynchronous one and a read. Each must
    // end by itself, with the link still up afterwards.
    EXPECT_EQ(client->command("ENABLE 0"), ACS_ERR_TIMEOUT);
    EXPECT_EQ(commandAsync("ENABLE 0"), ACS_ERR_TIMEOUT);
    ACSData data = MakeACSDataOfType<double>();
    EXPECT_EQ(client->readData("FPOS", data), ACS_ERR_TIMEOUT);
    EXPECT_EQ(data, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the 150 ms call time-out did not end the requests";
    EXPECT_TRUE(client->isConnected());

    // A reply with a wrong id is dropped: the request still times out.
    fake.setFault(Fault::WrongId);
    // The id ties a reply to its call. Taking any acknowledgement that arrives would make this
    // return 0.
    EXPECT_EQ(client->command("ENABLE 0"), ACS_ERR_TIMEOUT);
    EXPECT_TRUE(client->isConnected());
}

// A controller that answers the first exchange of a multi-exchange request and then falls
// silent: the request times out whole, synchronous or not, and a read brings no values.
TEST_F(ACSClientTest, RequestsThatFallSilentPartWayTimeOutWithoutData)
{
    // The answered exchanges must come within it: far above any answer of the in-process fake.
    client->setCallTimeout(2000);
    ASSERT_EQ(client->command("ENABLE 3"), 0);
    ASSERT_EQ(client->command("PTP 3, 7.25"), 0);
    std::vector<int32_t> values(1000, 5);
    // 32 bytes of FPOS at 8 bytes a reply.
    fake.setReplyChunk(8);  // FPOS needs four exchanges

    enum Kind { Write, Read };
    struct Case {
        const char* name;
        Kind kind;
        bool async;
    };
    const Case cases[] = {{"write", Write, false}, {"asynchronous write", Write, true},
                          {"continued read", Read, false}, {"asynchronous continued read", Read, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clearFrames();
        // One exchange is answered and the next is not. The write would need three chunks and the
        // read four replies, so both stop in the middle.
        fake.setSilentAfter(1);
        // Preset to a value that no call returns, so a branch that set nothing would be noticed.
        int result = 99999;
        ACSData data = MakeACSDataOfType<double>();
        if (c.kind == Write && !c.async) {
            result = client->writeData("ARRY", MakeACSData(values));
        } else if (c.kind == Write) {
            auto done = std::make_shared<std::promise<int>>();
            ASSERT_EQ(client->writeData("ARRY", MakeACSData(values), [done](int r) { done->set_value(r); }), 0);
            result = done->get_future().get();
        } else if (!c.async) {
            result = client->readData("FPOS", data);
        } else {
            auto done = std::make_shared<std::promise<std::pair<int, ACSData>>>();
            ASSERT_EQ(client->readData("FPOS", data,
                                       [done](int r, ACSData& v) { done->set_value({r, v}); }),
                      0);
            // Takes the result and the holder together, so the null check below covers the values
            // handed to the callback and not the holder passed in.
            std::tie(result, data) = done->get_future().get();
        }
        EXPECT_EQ(result, ACS_ERR_TIMEOUT);
        if (c.kind == Read) {
            EXPECT_EQ(data, nullptr);
        }
        EXPECT_EQ(fake.frames().size(), 2u);  // the answered exchange and the unanswered one
        // A negative count lets the fake answer without limit again for the next case.
        fake.setSilentAfter(-1);
    }
    EXPECT_TRUE(client->isConnected());
}

// A read whose replies never end stops at the client's byte limit, or at its time-out.
TEST_F(ACSClientTest, EndlessReadStopsAtTheByteLimitOrTheTimeOut)
{
    fake.setFault(Fault::EndlessRead);
    // 64 KiB is 65536 bytes. After 46 replies the client holds 64400, and the 47th would bring it
    // to 65800, so the read ends there with the limit error and keeps nothing.
    client->setMaxReadBytes(64 * 1024);
    ACSData data = MakeACSDataOfType<double>();
    EXPECT_EQ(client->readData("FPOS", data), ACS_ERR_READ_LIMIT);
    EXPECT_EQ(data, nullptr);
    // 1400 bytes a reply: the 47th would pass 64 KiB.
    EXPECT_EQ(fake.frames().size(), 47u);

    // The limit is now far out of reach, so only the time-out can end the read. As the fake keeps
    // answering, this also shows that the time-out covers the whole read and does not start anew
    // with each reply.
    client->setMaxReadBytes(size_t(1) << 30);
    client->setCallTimeout(150);
    // The failed read has set the holder to null, and a null holder would be refused for its type.
    data = MakeACSDataOfType<double>();
    EXPECT_EQ(client->readData("FPOS", data), ACS_ERR_TIMEOUT);
    EXPECT_EQ(data, nullptr);
    EXPECT_TRUE(client->isConnected());
}

// Sends `count` asynchronous commands and waits for all their results.
std::vector<int> CommandBatch(ACSClient& client, int count, const std::string& text)
{
    // Mutex, condition and results are shared with the callbacks by value, so a result that comes
    // after the wait has failed still finds them alive.
    auto mutex = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto results = std::make_shared<std::vector<int>>();
    int started = 0;
    std::vector<int> refused;
    for (int i = 0; i < count; ++i) {
        const int r = client.command(text, [=](int result) {
            std::lock_guard lock(*mutex);
            results->push_back(result);
            cv->notify_all();
        });
        if (r == 0)
            ++started;
        else
            refused.push_back(r);
    }
    std::unique_lock lock(*mutex);
    EXPECT_TRUE(cv->wait_for(lock, 20s, [&] { return int(results->size()) == started; }))
        << "waiting for " << started << " command results";
    std::vector<int> out = *results;
    // The refusals go behind the callback results, so the order of the list says nothing about the
    // order of the calls.
    out.insert(out.end(), refused.begin(), refused.end());
    return out;
}

TEST_F(ACSClientTest, TimedOutCallIdsStayTakenUntilTheLateReplyFreesThem)
{
    fake.setFault(Fault::Silent);
    client->setCallTimeout(50);
    const std::vector<int> results = CommandBatch(*client, 100, "ENABLE 0");
    // Uses the ids 1 to 100, none of which the silent controller has acknowledged.
    EXPECT_EQ(std::count(results.begin(), results.end(), ACS_ERR_TIMEOUT), 100);
    ASSERT_TRUE(fake.waitForFrames(100));

    // A late acknowledgement of call 42 frees its id and is not taken for a newer call's answer.
    fake.setFault(Fault::None);
    // Acknowledges call 42 long after it timed out. If it were matched to whatever call is
    // waiting, the next command could end without its own answer.
    fake.sendRaw(std::string{char(0xE9), char(42)});
    client->setCallTimeout(3000);
    EXPECT_EQ(client->command("ENABLE 0"), 0);
    // The numbering goes on at 101 and does not fall back to the freed 42.
    EXPECT_EQ(fake.frames().back().id, 101);
    // 100 calls timed out without the link being reopened.
    EXPECT_EQ(fake.connectionsAccepted(), 1);
}

// A controller silent for any length of time (here 700 calls at a short time-out): the ids of
// the timed-out calls are given back by reopening the link, and once the controller answers
// again a stop reaches it at once.
TEST_F(ACSClientTest, AStopReachesTheControllerAfterALongSilence)
{
    fake.setFault(Fault::Silent);
    client->setCallTimeout(20);
    // Both conditions are needed because a reopening may be under way, and a batch sent then would
    // be refused and add nothing to the timed-out count.
    const auto linkUp = [&] {
        return events.waitFor(
            [&] { return client->connectionState() == ACSClient::StateConnected && client->isConnected(); });
    };
    int timedOut = 0;
    // The bound on batches ends the loop even if the calls keep being refused and never time out.
    for (int batch = 0; batch < 1000 && timedOut < 700; ++batch) {
        ASSERT_TRUE(linkUp()) << "waiting for the link to come back";
        const std::vector<int> results = CommandBatch(*client, 50, "ENABLE 0");
        timedOut += int(std::count(results.begin(), results.end(), ACS_ERR_TIMEOUT));
        // Calls made while the link is being reopened fail at once.
        for (int r : results)
            EXPECT_TRUE(r == ACS_ERR_TIMEOUT || r == ACS_ERR_NOT_CONNECTED || r == ACS_ERR_WRITE) << r;
    }
    EXPECT_GE(timedOut, 700);
    // The first connection and at least two reopenings while some 700 calls timed out.
    EXPECT_GE(fake.connectionsAccepted(), 3);

    // Up to the next reopening, so that none is under way when the controller answers again.
    const int reopened = events.disconnectCount();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Small batches keep using up ids until the client reopens the link once more; the deadline
    // ends the test if it never does.
    while (events.disconnectCount() == reopened) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited 60 s for the next reopening";
        ASSERT_FALSE(CommandBatch(*client, 10, "ENABLE 0").empty());
    }
    // There is one connection at the start and one after each loss. If 5 losses had been counted,
    // the loop ends at the sixth and the link is back with connection 7.
    ASSERT_TRUE(events.waitFor([&] { return events.connects == reopened + 2; })) << "waiting for the link";

    fake.setFault(Fault::None);
    client->setCallTimeout(3000);
    // Leaves only the two stop commands to compare, in the order they were sent.
    fake.clearHistory();
    EXPECT_EQ(client->command("KILL (0,1)"), 0);
    EXPECT_EQ(client->command("HALT (0,1)"), 0);
    EXPECT_EQ(fake.history(), (std::vector<std::string>{"KILL (0,1)", "HALT (0,1)"}));
}

// Timed-out calls and pending ones together use up the ids: the call that finds none fails, the
// link is reopened (ending the pending ones) and the next call goes through.
TEST_F(ACSClientTest, RunningOutOfCallIdsReopensTheLink)
{
    fake.setFault(Fault::Silent);
    client->setCallTimeout(20);
    // These 127 ids stay taken after their calls time out. With the 128 pending calls below that
    // makes 255, and the next call finds no id.
    std::vector<int> results = CommandBatch(*client, 127, "ENABLE 0");
    EXPECT_EQ(std::count(results.begin(), results.end(), ACS_ERR_TIMEOUT), 127);

    // Keeps the next calls pending for the whole test, so that it is the reopening that ends them.
    client->setCallTimeout(20000);
    auto pending = std::make_shared<std::atomic<int>>(0);
    auto notConnected = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(client->command("ENABLE 0", [=, this](int r) {
            if (r == ACS_ERR_NOT_CONNECTED)
                ++*notConnected;
            // The count changes under the mutex that waitFor holds for its check, so the last
            // change cannot slip in between check and sleep.
            std::lock_guard lock(events.mutex);
            ++*pending;
            events.changed.notify_all();
        }), 0) << i;
    // The call that finds no id fails at once and also sets off the reopening; the calls after it
    // profit, not this one.
    EXPECT_EQ(client->command("ENABLE 0"), ACS_ERR_CALL_ID);
    ASSERT_TRUE(events.waitFor([&] { return events.disconnects == 1 && events.connects == 2; }))
        << "waiting for the link to be reopened";
    ASSERT_TRUE(events.waitFor([&] { return pending->load() == 128; }, 10s))
        << "waiting for the pending requests to end";
    // Pending calls learn that the link went away; none may end with a time-out or with 0.
    EXPECT_EQ(notConnected->load(), 128);
    EXPECT_TRUE(fake.waitForOpenConnections(1, 2)) << "the old connection closed, a new one open";

    fake.setFault(Fault::None);
    client->setCallTimeout(3000);
    EXPECT_EQ(client->command("KILL (0,1)"), 0);
}

TEST_F(ACSClientTest, The256thPendingRequestIsRefusedAndLinkLossEndsThePendingOnes)
{
    fake.setFault(Fault::Silent);
    // Long enough that none of the 255 requests times out before the connection is dropped.
    client->setCallTimeout(20000);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> results;
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(client->command("ENABLE 0",
                                  [&](int r) {
                                      std::lock_guard lock(mutex);
                                      results.push_back(r);
                                      cv.notify_all();
                                  }),
                  0)
            << i;
    bool called = false;
    // With 255 requests pending it is the request id that runs out, which has an error of its own,
    // unlike the call id case above.
    EXPECT_EQ(client->command("ENABLE 0", [&](int) { called = true; }), ACS_ERR_REQUEST_ID);
    EXPECT_STREQ(acs_strerror(ACS_ERR_REQUEST_ID), "ACS generate requestid faild");

    // All requests must have reached the fake, so that the drop hits calls that are really waiting
    // for a reply.
    ASSERT_TRUE(fake.waitForFrames(255));
    fake.dropConnections();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return results.size() == 255; })) << "waited for every call to end";
    }
    for (int r : results)
        EXPECT_EQ(r, ACS_ERR_NOT_CONNECTED);
    EXPECT_FALSE(called);
    EXPECT_TRUE(events.waitFor([&] { return events.disconnects == 1; }));
    EXPECT_FALSE(client->isConnected());
    // The fixture does not call setReconnect, so the link stays down after the drop.
    EXPECT_EQ(client->connectionState(), ACSClient::StateClosed);

    // While down, calls are refused at once and done is never called.
    EXPECT_EQ(client->command("ENABLE 0", [&](int) { called = true; }), ACS_ERR_NOT_CONNECTED);
    ACSData data = MakeACSDataOfType<double>();
    EXPECT_EQ(client->readData("FPOS", data), ACS_ERR_NOT_CONNECTED);
    EXPECT_FALSE(called);
}

TEST_F(ACSClientTest, MalformedRepliesCloseTheLinkAndTheNextConnectionStartsClean)
{
    const Fault faults[] = {Fault::BadPrefix, Fault::BadSuffix, Fault::OversizedBody};
    int expectedDisconnects = 0;
    for (Fault fault : faults) {
        SCOPED_TRACE(int(fault));
        fake.setFault(fault);
        // The call ends with the lost link and not with the time-out: the client closes the
        // connection as soon as it sees the broken reply.
        EXPECT_EQ(commandAsync("ENABLE 0"), ACS_ERR_NOT_CONNECTED);
        ++expectedDisconnects;
        EXPECT_TRUE(events.waitFor([&] { return events.disconnects == expectedDisconnects; }));
        EXPECT_FALSE(client->isConnected());

        fake.setFault(Fault::None);
        // Read before open, so that the new connection cannot be counted before the comparison
        // value is taken.
        const int connects = events.connectCount();
        ASSERT_EQ(client->open(fake.address().c_str()), 0);
        ASSERT_TRUE(events.waitFor([&] { return events.connects == connects + 1; }));
        // A good answer here shows that nothing of the broken reply was carried into the new
        // connection, although the client object is the same.
        EXPECT_EQ(client->command("ENABLE 0"), 0);
    }
}

// A reply whose checksum does not match its body, or one without checksum to a checksummed
// request, is refused as damaged: the call fails as a time-out would, nothing of the reply is
// taken, and the link serves the next call.
TEST_F(ACSClientTest, DamagedRepliesFailTheirCallAndTheLinkGoesOn)
{
    // Raised on the client's loop and read by the test thread, hence atomic.
    std::atomic<int> damaged{0};
    client->onDamagedFrame = [&](const std::string&) { ++damaged; };
    fake.setPosition(0, 1.25);
    // A wrong checksum is refused whether or not the client sends checksums itself. A missing one
    // counts as damage only when the request carried one, so that pair appears only with checksums
    // on.
    const struct {
        Fault fault;
        bool checksum;
    } cases[] = {{Fault::BadChecksum, false}, {Fault::BadChecksum, true}, {Fault::NoChecksum, true}};
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.fault)) + (c.checksum ? " checksummed" : ""));
        client->enableChecksum(c.checksum);
        fake.setFault(c.fault);
        ACSData values = MakeACSDataOfType<double>();
        EXPECT_EQ(client->readData("FPOS", values), ACS_ERR_TIMEOUT);
        EXPECT_FALSE(values);
        ++expected;  // reported on the client's loop, after the call ended
        EXPECT_TRUE(events.waitFor([&] { return damaged.load() == expected; }));
        fake.setFault(Fault::None);
        ACSData good = MakeACSDataOfType<double>();
        ASSERT_EQ(client->readData("FPOS", good), 0);
        // at throws on an empty vector, so a read without values fails the test here.
        EXPECT_EQ(ValuesOf<double>(good).at(0), 1.25);
        EXPECT_TRUE(client->isConnected());
    }
    // A checksummed reply that matches is taken.
    fake.setFault(Fault::None);
    client->enableChecksum(true);
    ACSData values = MakeACSDataOfType<double>();
    EXPECT_EQ(client->readData("FPOS", values), 0);
    // The matching reply must not have raised the count.
    EXPECT_EQ(damaged.load(), expected);
}

TEST_F(ACSClientTest, UnsolicitedMessagesGoToTheirCallback)
{
    fake.sendUnsolicited("axis 0 limit");
    ASSERT_TRUE(events.waitFor([&] { return !events.unsolicited.empty(); }));
    EXPECT_EQ(events.unsolicited.front(), "axis 0 limit");

    // Without a callback the message is dropped and the link carries on.
    client->onUnsolicitedMessage = nullptr;
    fake.sendUnsolicited("ignored");
    // The command after the dropped message shows that the link still answers.
    EXPECT_EQ(client->command("ENABLE 2"), 0);
    EXPECT_TRUE(client->isConnected());
}

TEST_F(ACSClientTest, ConcurrentCallersEachGetTheirOwnResult)
{
    ASSERT_EQ(client->command("ENABLE 0"), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Threads mix good and bad commands at different steps: thread 0 sends a bad one
                // at i = 0, 3, 6 and thread 1 at i = 2, 5, 8. A result given to the wrong caller
                // is therefore likely to show as a wrong code.
                const bool bad = (i + t) % 3 == 0;
                const int expected = bad ? acstest::kErrUnknownCommand : 0;
                // Failures are only counted here and checked once, after the threads have joined.
                if (client->command(bad ? "NOPE 0" : "ENABLE 0") != expected)
                    ++failures;
                ACSData data = MakeACSDataOfType<int32_t>();
                if (client->readData("MST(0)", data) != 0 || ValuesOf<int32_t>(data) != std::vector<int32_t>{0x11})
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(ACSClientTest, DestroyingTheClientEndsPendingRequests)
{
    fake.setFault(Fault::Silent);
    // With this time-out, only the destruction can end the call within the 20 s wait.
    client->setCallTimeout(20000);
    auto done = std::make_shared<std::promise<int>>();
    ASSERT_EQ(client->command("ENABLE 0", [done](int r) { done->set_value(r); }), 0);
    ASSERT_TRUE(fake.waitForFrames(1));
    // Taken before the reset, to show that the destructor ends the call's own callback but no
    // longer reports a disconnect to the owner.
    const int disconnects = events.disconnectCount();
    client.reset();
    auto future = done->get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "waited for the call's callback";
    EXPECT_EQ(future.get(), ACS_ERR_NOT_CONNECTED);
    EXPECT_EQ(events.disconnectCount(), disconnects);  // no callbacks into the owner
}

// ---------------------------------------------------------------------------------------------
// Connection and reconnection

TEST(ACSClientConnection, AddressGivesHostAndPort)
{
    struct Case {
        const char* address;
        int result;
        int port;
    };
    // Without a port the client takes 701. A port with letters in it, one above 65535 and an empty
    // host are refused before any connection is tried.
    const Case cases[] = {
        {"127.0.0.1", 0, 701},
        {"127.0.0.1:7011", 0, 7011},
        {"127.0.0.1:70x", ACS_ERR_SOCKET, 0},
        {"127.0.0.1:70000", ACS_ERR_SOCKET, 0},
        {":701", ACS_ERR_SOCKET, 0},
        {"", ACS_ERR_SOCKET, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ACSClient client;
        client.setConnectTimeout(100);
        // A well-formed address gives 0 even if nothing listens there, since open does not wait
        // for the connection.
        EXPECT_EQ(client.open(c.address), c.result);
        if (c.result == 0) {
            EXPECT_EQ(client.remotePort(), c.port);
        }
        // The text is kept as it was given, also when open refused it.
        EXPECT_EQ(client.address(), c.address);
    }
    ACSClient client;
    EXPECT_EQ(client.open(nullptr), ACS_ERR_SOCKET);
}

TEST(ACSClientConnection, CloseIsImmediateAndKeepsTheLinkDown)
{
    FakeACSController fake;
    LinkEvents events;
    ACSClient client;
    events.attach(client);
    // With a delay of 50 ms, an unwanted reconnection would have eight chances in the 400 ms
    // watched below.
    client.setReconnect(50, 50, 0);
    ASSERT_EQ(client.open(fake.address().c_str()), 0);
    ASSERT_TRUE(events.waitFor([&] { return events.connects == 1; }));

    EXPECT_EQ(client.close(), 0);
    // The state changes within close itself, while the disconnect event may come later and is
    // waited for.
    EXPECT_EQ(client.connectionState(), ACSClient::StateClosed);
    ASSERT_TRUE(events.waitFor([&] { return events.disconnects == 1; }));
    EXPECT_FALSE(client.isConnected());
    // close switched reconnection off: nothing comes back.
    EXPECT_FALSE(events.waitFor([&] { return events.connects > 1; }, 400ms));
    EXPECT_EQ(fake.connectionsAccepted(), 1);
}

TEST(ACSClientConnection, UnreachableControllerIsRetriedUntilItAnswers)
{
    FakeACSController fake;
    // Listening stops but the address stays the same, so the client can be pointed at it now and
    // find it later.
    ASSERT_TRUE(fake.stopListening()) << "waited for the fake controller to stop listening";
    LinkEvents events;
    ACSClient client;
    events.attach(client);
    client.setConnectTimeout(1000);
    client.setReconnect(60, 60, 0);
    ASSERT_EQ(client.open(fake.address().c_str()), 0);
    // One onDisconnected per failed attempt.
    ASSERT_TRUE(events.waitFor([&] { return events.disconnects >= 3; }));
    {
        // Attempts go on while the times are read, so the callbacks must be kept out.
        std::lock_guard lock(events.mutex);
        // The gap between two failures is at least the 60 ms delay; 55 leaves room for timer
        // rounding.
        for (size_t i = 1; i < events.disconnectTimes.size(); ++i)
            EXPECT_GE(events.disconnectTimes[i] - events.disconnectTimes[i - 1], 55ms);
    }
    ASSERT_TRUE(fake.startListening()) << "waited for the fake controller to listen again";
    ASSERT_TRUE(events.waitFor([&] { return events.connects == 1; }));
    EXPECT_EQ(client.command("ENABLE 0"), 0);
}

TEST(ACSClientConnection, WithoutReconnectionAFailedAttemptIsReportedOnce)
{
    FakeACSController fake;
    ASSERT_TRUE(fake.stopListening()) << "waited for the fake controller to stop listening";
    LinkEvents events;
    ACSClient client;
    events.attach(client);
    // The third argument switches the retries: with -1 there are none, while 0 lets the other
    // tests here reconnect.
    client.setReconnect(20, 20, -1);
    ASSERT_EQ(client.open(fake.address().c_str()), 0);
    ASSERT_TRUE(events.waitFor([&] { return events.disconnects == 1; }));
    // 300 ms is fifteen times the delay, so a second attempt would have shown itself.
    EXPECT_FALSE(events.waitFor([&] { return events.disconnects > 1; }, 300ms));
    EXPECT_EQ(client.connectionState(), ACSClient::StateClosed);
}

// A listener whose accept queue is full: connection attempts to it get no answer.
class FullListener {
public:
    // Binds to port 0 and asks the system which port it got. m_port stays 0 when a step fails, and
    // the test checks for that before it uses the listener.
    FullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Takes the only place in the queue; never accepted.
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        // A filler that did not connect leaves the queue open, so attempts would succeed and the
        // listener is marked unusable.
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&address), length) != 0)
            m_port = 0;
    }
    ~FullListener()
    {
        ::close(m_filler);
        ::close(m_listener);
    }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = 0;
};

TEST(ACSClientConnection, ConnectTimeoutEndsAnAttemptWithoutAnswer)
{
    FullListener listener;
    ASSERT_NE(listener.port(), 0);
    LinkEvents events;
    ACSClient client;
    events.attach(client);
    client.setConnectTimeout(200);
    // No retries, so exactly one disconnect can follow.
    client.setReconnect(0, 0, -1);
    const auto start = std::chrono::steady_clock::now();
    const std::string address = "127.0.0.1:" + std::to_string(listener.port());
    ASSERT_EQ(client.open(address.c_str()), 0);
    // Far above the 200 ms time-out: only an attempt that waits for good (the system's own
    // connect lasts minutes) fails it.
    ASSERT_TRUE(events.waitFor([&] { return events.disconnects == 1; }, 30s))
        << "the 200 ms connect time-out did not end the attempt";
    // The lower bound tells a time-out from an attempt refused at once; 10 ms are left for timer
    // rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    EXPECT_EQ(events.connectCount(), 0);
    EXPECT_EQ(client.connectionState(), ACSClient::StateClosed);
}

TEST(ACSClientConnection, LostLinkComesBackAfterTheFixedDelay)
{
    FakeACSController fake;
    LinkEvents events;
    ACSClient client;
    events.attach(client);
    client.setReconnect(3000, 3000, 0);
    ASSERT_EQ(client.open(fake.address().c_str()), 0);
    ASSERT_TRUE(events.waitFor([&] { return events.connects == 1; }));
    // The fake must hold the connection, or the drop would have nothing to close.
    ASSERT_TRUE(fake.waitForOpenConnections(1));

    fake.dropConnections();
    ASSERT_TRUE(events.waitFor([&] { return events.disconnects == 1; }));
    ASSERT_TRUE(events.waitFor([&] { return events.connects == 2; }, 30s)) << "waited for the reconnection";
    {
        std::lock_guard lock(events.mutex);
        // From the loss to the next established connection. It holds the 3000 ms delay and the
        // connect itself, so the lower bound is tight and the upper one loose.
        const auto delay = events.connectTimes[1] - events.disconnectTimes[0];
        EXPECT_GE(delay, 2900ms);
        EXPECT_LT(delay, 20s) << "the reconnection did not come after its fixed delay";
    }
    EXPECT_EQ(client.command("ENABLE 0"), 0);
}

TEST(ACSClientConnection, ASecondOpenNeedsSetReconnectAgain)
{
    FakeACSController fake;
    LinkEvents events;
    ACSClient client;
    events.attach(client);
    // Applies to the first link only; the second open below switches reconnection off again.
    client.setReconnect(50, 50, 0);
    ASSERT_EQ(client.open(fake.address().c_str()), 0);
    ASSERT_TRUE(events.waitFor([&] { return events.connects == 1; }));
    ASSERT_EQ(client.open(fake.address().c_str()), 0);  // closes the first link
    ASSERT_TRUE(events.waitFor([&] { return events.connects == 2 && events.disconnects == 1; }));
    // One connection open out of two accepted: the first must be gone on the fake's side too, so
    // that the drop hits only the new one.
    ASSERT_TRUE(fake.waitForOpenConnections(1, 2));

    fake.dropConnections();
    // The first disconnect came from the second open, this one from the drop.
    ASSERT_TRUE(events.waitFor([&] { return events.disconnects == 2; }));
    EXPECT_FALSE(events.waitFor([&] { return events.connects > 2; }, 400ms));

    ASSERT_EQ(client.open(fake.address().c_str()), 0);
    ASSERT_TRUE(events.waitFor([&] { return events.connects == 3; }));
    client.setReconnect(50, 50, 0);  // once the new connection stands
    ASSERT_TRUE(fake.waitForOpenConnections(1, 3));
    fake.dropConnections();
    // This time the lost link returns, because setReconnect was called after the third open.
    EXPECT_TRUE(events.waitFor([&] { return events.connects == 4; }));
}

TEST(ACSClientConnection, ClientsShareACallersLoop)
{
    FakeACSController fake;
    auto loop = std::make_shared<platform::EventLoopThread>();
    // The caller starts a loop that it passes in.
    ASSERT_TRUE(loop->start());
    {
        // The inner scope destroys the remaining client, so the check behind it sees the loop with
        // no client left.
        LinkEvents events;
        ACSClient first(loop);
        auto second = std::make_unique<ACSClient>(loop);
        events.attach(first);
        events.attach(*second);
        ASSERT_EQ(first.open(fake.address().c_str()), 0);
        ASSERT_EQ(second->open(fake.address().c_str()), 0);
        // Both clients report to the same object, one connection each.
        ASSERT_TRUE(events.waitFor([&] { return events.connects == 2; }));
        EXPECT_EQ(first.command("ENABLE 0"), 0);
        second.reset();  // the loop goes on for the other client
        EXPECT_EQ(first.command("PTP 0, 3"), 0);
        EXPECT_TRUE(loop->isRunning());
    }
    EXPECT_TRUE(loop->isRunning());
    EXPECT_DOUBLE_EQ(fake.position(0), 3.0);
}

TEST(ACSClientConnection, ReconnectDelayFollowsThePolicy)
{
    struct Case {
        ACSReconnectSetting setting;
        std::vector<unsigned> delays;
    };
    // A setting starts with the shortest delay, the longest delay and the policy. Policy 0 keeps
    // the first delay, 1 adds it at each attempt, and 2 and 3 multiply by that number: with 3,
    // attempts 1 to 4 give 100, 300, 900 and then 2700, cut to the longest delay of 1000.
    const Case cases[] = {
        {{3000, 3000, 0, 0}, {3000, 3000, 3000}},
        {{100, 350, 1, 0}, {100, 200, 300, 350}},
        {{100, 1000, 2, 0}, {100, 200, 400, 800, 1000, 1000}},
        {{100, 1000, 3, 0}, {100, 300, 900, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.delayPolicy);
        // Attempts are counted from 1, so the first retry gets the first delay of the list.
        for (size_t i = 0; i < c.delays.size(); ++i)
            EXPECT_EQ(ACSReconnectDelay(c.setting, unsigned(i + 1)), c.delays[i]) << i;
    }
}

TEST(ACSErrorText, CodesHaveTheirTexts)
{
    struct Case {
        int code;
        const char* text;
    };
    // Takes samples from several code ranges and also numbers that have no text: -60013 lies just
    // past the last known client code and must give the general answer, not a neighbour's text.
    const Case cases[] = {
        {-60001, "ACS invalid prefix start tag"},
        {-60004, "ACS unexpect suffix start tag"},
        {-60007, "ACS not connected"},
        {-60008, "ACS request timeout"},
        {-60010, "ACS generate callid failed"},
        {0, "OK"},
        {-1015, "connect() error"},
        {1024, "Parse failed"},
        {4015, "grpc status: data loss"},
        {-60012, "ACS read data exceeds the limit"},
        {-60013, "Undefined error"},
        {134, "Undefined error"},
        {3269, "Undefined error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(acs_strerror(c.code), c.text) << c.code;
    // Small system error numbers are passed on to the system's own texts.
    EXPECT_STREQ(acs_strerror(2), std::strerror(2));
}

}  // namespace
