/*
 * Tests the link against bytes that the tests control completely. The cutting tests feed
 * CommonResponse on a link that was never opened; listeners are called before it returns, so
 * results can be checked at once. The link tests connect over loopback to a RawPeer, which answers
 * only what the test writes. They follow the order open, accept, handshake, InitAllFuncs, and then
 * wait on the recording listener, because replies arrive on the link's own threads. MakeFrame
 * builds both the valid frames and the starting point of the damaged ones.
 */
#include "exposure/PGNetwork.h"
#include "exposure/ScanLineTimeCache.h"

#include "PGRecordingListener.h"
#include "PGTestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>

using namespace Travine;
using pgtest::Bytes;
using pgtest::MakeFrame;

namespace {

// Lays samples out as on the wire, low byte first, so 0x0102 would become 02 01.
Bytes Samples(std::initializer_list<uint16_t> values)
{
    Bytes b;
    for (uint16_t v : values) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    return b;
}

// Reply command and sub-command 0 are enough for the link to accept the handshake; no result word
// is filled in.
Bytes HandshakeAck()
{
    return MakeFrame(PG_REPLY_HANDSHAKE, 0);
}

// Opens a link to the peer and shakes hands; the answer is queued before the request is sent.
bool OpenAndShake(CPGNetwork& link, pgtest::RawPeer& peer, const Bytes& answer = HandshakeAck())
{
    // The system completes the connection in the listen queue, so OpenNetwork can return before
    // the peer calls Accept on this same thread.
    if (!link.OpenNetwork("127.0.0.1", peer.port()) || !peer.Accept())
        return false;
    // Handshake blocks until an answer comes, and the peer has no thread of its own here, so the
    // answer must already be waiting in the socket.
    peer.Write(answer);
    return link.Handshake();
}

// ---- cutting and routing, fed straight into the dispatch thread's entry point ----

class PGCutting : public ::testing::Test {
protected:
    // Replies are routed by the pair of command and sub-command; a pair that is not listed here
    // reaches no one. 0xA060 is listed on purpose, to show that it still brings no call.
    void SetUp() override
    {
        link.RegisterNetworkEvent(&listener, {{0x6301, 0xA021}, {0x6301, 0xA011}, {0x6306, 0xC028},
                                              {0x6304, 0xA051}, {0x6304, 0xA052}, {0x6304, 0xC017},
                                              {0x6305, 0xA060}});
    }
    // Stands in for one read from the socket: the bytes may hold part of a frame or several
    // frames.
    void Feed(const Bytes& b) { link.CommonResponse(b.data(), uint32_t(b.size())); }

    CPGNetwork link;
    pgtest::RecordingListener listener;
};

TEST_F(PGCutting, ValueIsP1ForBlockArbtraAndLbcRepliesElseTheCustomParameter)
{
    ASSERT_TRUE(link.SetNetworkEventCustomParam({0x6301, 0xA011}, 77));
    // The block reply passes on its P1, 60000. The 0xA011 reply gets the custom 77 although its P1
    // is 5, and the 0xC028 reply shows P1 as a signed number, so 0xFFFFFFFF becomes -1. P0 is the
    // result in each case.
    Feed(pgtest::Concat({MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 60000}),
                         MakeFrame(0x6301, 0xA011, {PG_RESULT_NOT_FINAL, 5}),
                         MakeFrame(0x6306, 0xC028, {PG_RESULT_SUCCESS, 0xFFFFFFFF})}));
    const auto calls = listener.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].subCmd, 0xA021);
    EXPECT_EQ(calls[0].value, 60000);
    EXPECT_EQ(calls[0].result, int(PG_RESULT_SUCCESS));
    EXPECT_EQ(calls[1].value, 77);
    EXPECT_EQ(calls[1].result, int(PG_RESULT_NOT_FINAL));
    EXPECT_EQ(calls[2].value, -1);
    // A custom parameter belongs to a registered pair, so one for an unknown pair is refused.
    EXPECT_FALSE(link.SetNetworkEventCustomParam({0x6301, 0xA099}, 1));
}

TEST_F(PGCutting, FrameSplitAnywhereIsHandledOnceItsLastByteArrives)
{
    // The first frame is 96 header bytes plus three samples, 102 in total; the second is a bare
    // header of 96, so the stream has 198 bytes.
    const Bytes two = pgtest::Concat({MakeFrame(0x6304, 0xA051, {3}, Samples({1, 2, 0xFFFF})),
                                      MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 9})});
    // The cuts fall inside the flag, one byte short of the header, right after the header, one
    // byte short of the samples, exactly between the frames and one byte short of the end.
    for (size_t cut : {size_t(1), size_t(95), size_t(96), size_t(101), size_t(102), two.size() - 1}) {
        pgtest::RecordingListener local;
        // A link keeps the bytes of an unfinished frame for the next call, so each cut starts with
        // a new one.
        CPGNetwork fresh;
        fresh.RegisterNetworkEvent(&local, {{0x6304, 0xA051}, {0x6301, 0xA021}});
        fresh.CommonResponse(two.data(), uint32_t(cut));
        const size_t before = local.Calls().size();
        fresh.CommonResponse(two.data() + cut, uint32_t(two.size() - cut));
        const auto calls = local.Calls();
        ASSERT_EQ(calls.size(), 2u) << "cut at " << cut;
        // From 102 bytes on the first frame is complete and must be delivered without waiting for
        // the second; below that nothing may be delivered.
        EXPECT_EQ(before, cut >= 102 ? 1u : 0u) << "cut at " << cut;
        EXPECT_EQ(calls[0].kind, pgtest::Call::Line);
        EXPECT_EQ(calls[0].samples, (std::vector<uint16_t>{1, 2, 0xFFFF}));
        EXPECT_EQ(calls[1].value, 9);
    }
}

TEST_F(PGCutting, ImageLineCarriesLineNumberAndIsTimedBeforeDelivery)
{
    // Replaces the time cache to note which image and line were timed. The time itself varies, so
    // it is only required to be positive.
    struct Times : CScanLineTimeCache {
        void RecordLineTime(int imageId, uint16_t line, int64_t timeMs) override
        {
            records.push_back({imageId, line});
            EXPECT_GT(timeMs, 0);
        }
        std::vector<std::pair<int, uint16_t>> records;
    };
    auto times = std::make_shared<Times>();
    // The cache is a shared instance that the link looks up itself, so the test object is put in
    // its place for the length of the feed.
    CScanLineTimeCache::SetInstance(times);
    ASSERT_TRUE(link.SetNetworkEventCustomParam({0x6304, 0xC017}, 42));
    // P0 holds the line number and P1 the number of samples. 0x10005 has a bit above the low 16,
    // which must not show up in the line.
    Feed(MakeFrame(0x6304, 0xC017, {0x10005, 2}, Samples({7, 8})));
    // Put back before the calls are checked, so an ASSERT that ends the test below leaves no test
    // object behind for later tests.
    CScanLineTimeCache::SetInstance(nullptr);
    const auto calls = listener.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, pgtest::Call::Image);
    EXPECT_EQ(calls[0].customParam, 42);
    EXPECT_EQ(calls[0].line, 5);  // low 16 bits of P0
    EXPECT_EQ(calls[0].samples, (std::vector<uint16_t>{7, 8}));
    // The custom parameter of the pair serves as the image id in the time cache.
    EXPECT_EQ(times->records, (std::vector<std::pair<int, uint16_t>>{{42, 5}}));
}

TEST_F(PGCutting, MalformedFramesAreDroppedAndTheStreamResynchronises)
{
    const Bytes good = MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 1});
    Bytes tooSmall = MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 2});
    // One byte less than a header, the smallest possible frame. It overwrites the size field at
    // offset 4.
    pgtest::Bytes sizeField = {95, 0, 0, 0};
    std::copy(sizeField.begin(), sizeField.end(), tooSmall.begin() + 4);
    Bytes tooLarge = MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 3});
    // One byte above the limit. Such a size must be rejected from the header alone, since waiting
    // for that many bytes would swallow the good frames behind it.
    const uint32_t big = PG_MAX_FRAME_SIZE + 1;
    WriteU32Le(tooLarge.data() + 4, big);
    const Bytes badFlag = MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 4}, {}, 0x12345678);
    // The frame itself is cut correctly, but its sample count does not fit its payload, so the
    // line is dropped as a whole and not delivered shortened.
    const Bytes shortLine = MakeFrame(0x6304, 0xA051, {4}, Samples({1, 2, 3}));  // 4 announced, 3 sent
    const Bytes shortImage = MakeFrame(0x6304, 0xA052, {0, 1000}, Samples({1}));
    // It ends with the first three flag bytes and is followed by a real flag, so the search must
    // not skip the 0xDA that starts the next frame.
    const Bytes noise = {1, 2, 3, 0xDA, 0xF0, 0x0F};  // a broken flag prefix too

    // The good frames carry the value 1 and the damaged replies 2, 3 and 4, so a wrong value below
    // tells which one got through.
    Feed(pgtest::Concat({noise, tooSmall, good, tooLarge, badFlag, shortLine, shortImage, good}));
    const auto calls = listener.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].value, 1);
    EXPECT_EQ(calls[1].value, 1);

    // A stream of garbage alone keeps at most a possible flag prefix, then recovers.
    Feed(Bytes(5000, 0x55));
    // A third call proves that the frame is recognised directly behind 5000 bytes without any
    // flag.
    Feed(good);
    EXPECT_EQ(listener.Calls().size(), 3u);
}

TEST_F(PGCutting, SuspendPostOnlyLogsAndUnknownRepliesGoNowhere)
{
    // 0xA060 has a listener in the fixture and still brings no call; 0xA061 and 0xA099 have none.
    // The last frame shows that the stream goes on normally behind them.
    Feed(pgtest::Concat({MakeFrame(0x6305, 0xA060), MakeFrame(0x6305, 0xA061), MakeFrame(0x6301, 0xA099),
                         MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 3})}));
    const auto calls = listener.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].value, 3);
}

TEST_F(PGCutting, UnregisteredListenerIsNeverCalledAgain)
{
    link.UnregisterNetworkEvent(&listener);
    Feed(MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 3}));
    EXPECT_TRUE(listener.Calls().empty());
    // Unregistering also removes the pair, so there is nothing left to attach a parameter to.
    EXPECT_FALSE(link.SetNetworkEventCustomParam({0x6301, 0xA021}, 1));
}

// ---- connecting and the handshake ----

TEST(PGLink, OpenRefusesBadParametersAndAClosedPort)
{
    CPGNetwork link;
    EXPECT_FALSE(link.OpenNetwork("", 7003));
    EXPECT_FALSE(link.OpenNetwork("127.0.0.1", 0));
    uint16_t closedPort;
    {
        // The peer takes a free port and gives it up at the end of the block, which leaves a port
        // number with nobody listening on it.
        pgtest::RawPeer gone;
        closedPort = gone.port();
    }
    EXPECT_FALSE(link.OpenNetwork("127.0.0.1", closedPort));
    EXPECT_FALSE(link.IsConnected());
    // A send without a connection is refused at once and not queued for later.
    EXPECT_FALSE(link.AsynSendData(InFrameHeader{}));
}

TEST(PGLink, HandshakeAnswers)
{
    const Bytes ack = HandshakeAck();
    const Bytes other = MakeFrame(0x6301, 0xA000, {PG_RESULT_SUCCESS});
    // An acknowledgement may follow another valid header, but it needs the right flag, sub-command
    // and full 96 bytes. The two 95-byte cases end differently: one by the closed connection, the
    // other by the time-out.
    const struct {
        const char* name;
        Bytes answer;
        bool closeAfter;
        bool expected;
    } cases[] = {
        {"one ack", ack, false, true},
        {"second of two headers", pgtest::Concat({other, ack}), false, true},
        {"wrong sub-command", MakeFrame(0x6300, 1), false, false},
        {"wrong flag", MakeFrame(0x6300, 0, {}, {}, 0x11111111), false, false},
        {"95 bytes then close", Bytes(ack.begin(), ack.end() - 1), true, false},
        {"95 bytes then silence", Bytes(ack.begin(), ack.end() - 1), false, false},
        {"nothing", Bytes{}, false, false},
    };
    for (const auto& c : cases) {
        pgtest::RawPeer peer;
        CPGNetwork link;
        // Short, because the cases without a usable answer may last as long as the time-out.
        link.SetHandshakeTimeout(200);
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port())) << c.name;
        ASSERT_TRUE(peer.Accept()) << c.name;
        if (!c.answer.empty())
            peer.Write(c.answer);
        if (c.closeAfter)
            peer.CloseClient();
        // Its 200 ms time-out ends a handshake that gets no answer; a bound far above it only
        // keeps a handshake that waits for good from hanging the test.
        auto handshake = std::async(std::launch::async, [&] { return link.Handshake(); });
        ASSERT_EQ(handshake.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << c.name << ": the handshake did not give up after its time-out";
        EXPECT_EQ(handshake.get(), c.expected) << c.name;
        // The request can only be read while the peer's side is still open. It must have been sent
        // whatever the answer was.
        if (!c.closeAfter) {
            const auto request = peer.ReadFrame();
            ASSERT_TRUE(request) << c.name;
            EXPECT_EQ(request->Cmd, PG_CMD_HANDSHAKE);
        }
    }
}

TEST(PGLink, ConnectGivesUpAfterItsTimeOut)
{
    // A listener whose accept queue is full drops further connection requests.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is zero, so the system picks one; getsockname below reads back
    // which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nobody accepts on this socket, so the connections made below stay in its queue and fill it.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<std::unique_ptr<CPGNetwork>> fillers;
    CPGNetwork link;
    link.SetConnectTimeout(300);
    bool timedOut = false;
    // How many connections fit in the queue depends on the system, so the loop tries up to eight
    // until one is not taken.
    for (int i = 0; i < 8 && !timedOut; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto next = std::make_unique<CPGNetwork>();
        next->SetConnectTimeout(300);
        const bool ok = next->OpenNetwork("127.0.0.1", ntohs(addr.sin_port));
        const auto took = std::chrono::steady_clock::now() - start;
        // Far above the 300 ms time-out: only a connect that waits for good fails it.
        EXPECT_LT(took, std::chrono::seconds(30)) << "the connect did not give up after its time-out";
        // A quick failure does not count as a time-out. 250 ms leaves some slack below the 300 ms
        // that were set.
        if (!ok)
            timedOut = took >= std::chrono::milliseconds(250);
        // Keeps the connection open, so it goes on holding its place in the queue.
        fillers.push_back(std::move(next));
    }
    EXPECT_TRUE(timedOut);
    fillers.clear();
    ::close(fd);
}

// ---- the running link ----

TEST(PGLink, QueuedFramesLeaveWithTheirPayloadsAndRepliesReachListeners)
{
    pgtest::RawPeer peer;
    CPGNetwork link;
    pgtest::RecordingListener listener;
    link.RegisterNetworkEvent(&listener, {{0x6301, 0xA021}, {0x6301, 0xA000}});
    ASSERT_TRUE(OpenAndShake(link, peer));
    // It has been in the peer's socket since the handshake, and unless it is read here the next
    // ReadFrame would return it in place of the delays.
    ASSERT_TRUE(peer.ReadFrame());  // the handshake request
    ASSERT_TRUE(link.InitAllFuncs());
    ASSERT_TRUE(link.SendBeamBlankerDelay(0x1234, 0xFFFF));

    InFrameHeader block;
    block.Cmd = PG_CMD_EXPOSURE;
    block.SubCmd = PG_SUB_BLOCK_EXPOSURE;
    block.ParamArray[0] = PG_MAX_BLOCK_RECORDS;
    std::vector<std::vector<uint16_t>> records(PG_MAX_BLOCK_RECORDS, std::vector<uint16_t>(20, 0));
    // Marks the last word of the last record, so the check of the final two payload bytes proves
    // that the block arrived complete and in order.
    records.back()[19] = 0xBEEF;
    ASSERT_TRUE(link.AsynSendData(block, records));
    InFrameHeader nonlinear;
    nonlinear.Cmd = PG_CMD_NONLINEAR;
    nonlinear.SubCmd = 0xA041;
    // This overload sends 32-bit words low byte first, the one below sends raw bytes unchanged.
    ASSERT_TRUE(link.AsynSendData(nonlinear, std::vector<uint32_t>{0x01020304, 0xFFFFFFFF}));
    const uint8_t raw[3] = {9, 8, 7};
    ASSERT_TRUE(link.AsynSendData(nonlinear, raw, 3));

    const auto delays = peer.ReadFrame();
    ASSERT_TRUE(delays);
    EXPECT_EQ(delays->SubCmd, PG_SUB_BEAM_BLANKER_MODE);
    EXPECT_EQ(delays->ParamArray[0], 0x1234u);
    EXPECT_EQ(delays->ParamArray[1], 0xFFFFu);
    Bytes payload;
    const auto big = peer.ReadFrame(&payload);
    ASSERT_TRUE(big);
    // 60000 records of 20 words are 2400000 bytes, plus the header of 96.
    EXPECT_EQ(big->MsgSize, 2400096u);
    ASSERT_EQ(payload.size(), 2400000u);
    EXPECT_EQ(payload[2399998], 0xEF);
    EXPECT_EQ(payload[2399999], 0xBE);
    const auto words = peer.ReadFrame(&payload);
    ASSERT_TRUE(words);
    EXPECT_EQ(payload, (Bytes{4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}));

    // The uncounted frame after the block closed the window: the last one waits for the reply.
    EXPECT_TRUE(peer.Silent(30));
    // Answers the two exposure requests in the order they were sent; after that the held frame
    // with the three raw bytes may leave.
    peer.Write(pgtest::Concat({MakeFrame(0x6301, 0xA000, {PG_RESULT_SUCCESS}),
                               MakeFrame(0x6301, 0xA021, {PG_RESULT_SUCCESS, 60000})}));
    ASSERT_TRUE(listener.WaitFor(2));
    EXPECT_EQ(listener.Calls()[1].value, 60000);
    ASSERT_TRUE(peer.ReadFrame(&payload));
    EXPECT_EQ(payload, (Bytes{9, 8, 7}));
    link.UnregisterNetworkEvent(&listener);
    link.CloseNetwork();
}

TEST(PGLink, FrameBeyondTheSizeLimitIsRefused)
{
    pgtest::RawPeer peer;
    CPGNetwork link;
    ASSERT_TRUE(OpenAndShake(link, peer));
    // One word more than fits: the payload exceeds the room behind the 96 header bytes by one to
    // four bytes, depending on the limit's remainder.
    std::vector<uint32_t> values((PG_MAX_FRAME_SIZE - 96) / 4 + 1);
    EXPECT_FALSE(link.AsynSendData(InFrameHeader{}, values));
    // A refused frame must not stay in the queue either.
    EXPECT_FALSE(link.HasPendingSend());
}

TEST(PGLink, LostConnectionReachesTheLinkLostListenerAfterEarlierReplies)
{
    pgtest::RawPeer peer;
    CPGNetwork link;
    pgtest::RecordingListener listener;
    link.RegisterNetworkEvent(&listener, {{PG_LINK_LOST_CMD, PG_LINK_LOST_SUBCMD}, {0x6301, 0xA020}});
    ASSERT_TRUE(OpenAndShake(link, peer));
    // Empties the peer's receive buffer. On Linux, closing a socket with unread data resets the
    // connection, and that could discard the reply written just before.
    ASSERT_TRUE(peer.ReadFrame());
    ASSERT_TRUE(link.InitAllFuncs());
    // Reply and close follow each other directly, so the loss may be noticed while the reply is
    // still being handled; the listener must see the reply first all the same.
    peer.Write(MakeFrame(0x6301, 0xA020, {PG_RESULT_SUCCESS}));
    peer.CloseClient();
    ASSERT_TRUE(listener.WaitFor(2));
    const auto calls = listener.Calls();
    EXPECT_EQ(calls[0].subCmd, 0xA020);
    EXPECT_EQ(calls[1].cmd, PG_LINK_LOST_CMD);
    EXPECT_EQ(calls[1].subCmd, PG_LINK_LOST_SUBCMD);
    EXPECT_EQ(calls[1].value, 0);
    EXPECT_EQ(calls[1].result, 0);
    EXPECT_FALSE(link.IsConnected());
    EXPECT_FALSE(link.AsynSendData(InFrameHeader{}));
    link.CloseNetwork();
    // Closing after a loss must not report it a second time.
    EXPECT_EQ(listener.Calls().size(), 2u);  // reported once
}

TEST(PGLink, CloseEndsThreadsBlockedOnAnIdleLinkWithoutReportingALoss)
{
    pgtest::RawPeer peer;
    CPGNetwork link;
    pgtest::RecordingListener listener;
    link.RegisterNetworkEvent(&listener, {{PG_LINK_LOST_CMD, PG_LINK_LOST_SUBCMD}, {0x6301, 0xA020}});
    ASSERT_TRUE(OpenAndShake(link, peer));
    ASSERT_TRUE(link.InitAllFuncs());
    // Once a reply has been handled, the receive thread is back in its read with nothing to come.
    peer.Write(MakeFrame(0x6301, 0xA020, {PG_RESULT_SUCCESS}));
    ASSERT_TRUE(listener.WaitFor(1));
    // A receive blocked for good would keep the close waiting on its thread.
    auto closed = std::async(std::launch::async, [&] { link.CloseNetwork(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "CloseNetwork did not return while the receive thread waited on an idle link";
    EXPECT_FALSE(link.IsConnected());
    // Closing on purpose is not a loss, so the one recorded call is still the reply from above.
    EXPECT_EQ(listener.Calls().size(), 1u);  // no loss reported
    link.CloseNetwork();  // twice is harmless

    // The link may be opened again after a close.
    pgtest::RawPeer second;
    // Uses the same link object with a new peer, so the close must have left nothing behind that
    // blocks opening or the handshake.
    EXPECT_TRUE(OpenAndShake(link, second));
}

TEST(PGLink, UncountedFrameWaitsForOpenCountedFramesAndIgnoredOnesDoNot)
{
    pgtest::RawPeer peer;
    CPGNetwork link;
    ASSERT_TRUE(OpenAndShake(link, peer));
    ASSERT_TRUE(peer.ReadFrame());
    // Ten places are far more than this test uses, so a frame that waits below does so because of
    // the uncounted one and not because the window is full.
    link.SetMaxSendCount(10);
    ASSERT_TRUE(link.InitAllFuncs());
    auto frame = [](uint32_t cmd, uint32_t sub) {
        InFrameHeader h;
        h.Cmd = cmd;
        h.SubCmd = sub;
        return h;
    };
    ASSERT_TRUE(link.AsynSendData(frame(PG_CMD_EXPOSURE, PG_SUB_BLOCK_EXPOSURE)));
    ASSERT_TRUE(link.AsynSendData(frame(PG_CMD_EXPOSURE, PG_SUB_BLOCK_EXPOSURE)));
    ASSERT_TRUE(link.AsynSendData(frame(PG_CMD_LBC, 0xC028)));               // closes the window
    // Counted itself and with only two counted frames open, yet held back, because the uncounted
    // frame before it closed the window.
    ASSERT_TRUE(link.AsynSendData(frame(PG_CMD_EXPOSURE, PG_SUB_STOP_EXPOSURE)));
    // The two blocks and the uncounted frame leave without any reply.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(peer.ReadFrame());
    EXPECT_TRUE(peer.Silent(60));
    peer.Write(MakeFrame(0x6304, PG_SUB_STOP_SCAN, {PG_RESULT_SUCCESS}));  // ignored by the window
    // The first of two open block replies; the window has to stay closed until the second has come
    // as well.
    peer.Write(MakeFrame(0x6301, PG_SUB_BLOCK_EXPOSURE, {PG_RESULT_SUCCESS, 1}));
    EXPECT_TRUE(peer.Silent(60));
    peer.Write(MakeFrame(0x6301, PG_SUB_BLOCK_EXPOSURE, {PG_RESULT_SUCCESS, 1}));
    // The second block reply opens the window. The uncounted frame was never answered, so the
    // window does not wait for its reply.
    const auto next = peer.ReadFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->SubCmd, PG_SUB_STOP_EXPOSURE);
    link.CloseNetwork();
}

}  // namespace
