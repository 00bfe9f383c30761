/*
 * Starts a TRV peer for each test and talks to it over loopback TCP with blocking clients, then
 * compares reply frames, log lines, drawn shapes and model state. The test thread sends and reads,
 * while the peers live on a thread of their own, so tests reach them through runOnPeerThread and
 * the host's waiting calls. The order in which replies are read matters, because several tests are
 * about which frames wait in the exposure queue and which are answered past it. In replies 0xB004
 * means accepted and 0xB005 refused; a status frame gets 0xB008 when idle and 0xB009 when busy.
 */
#include "PeerHost.h"
#include "ScanSource.h"
#include "SimulatedStage.h"
#include "TrvTcpServer.h"
#include "TrvTestClient.h"

#include "support/QtMessageGuard.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace mockrig;
using mockrig::test::LoopbackClient;
using mockrig::test::makeFrame;
using mockrig::test::makeRecord;

namespace {

// Each test gets a fresh host, so queue, models, log and port carry nothing over from the test
// before.
class TrvPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::InstallQtMessageGuard();
        PeerHostOptions options;
        options.startGalil = false;
        options.stageClock = false;
        ports = host.startPeers(options);
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a peer
        // that did not start.
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        ASSERT_NE(ports.trvPort, 0);
    }

    // Sends one frame and returns the next frame that comes back.
    std::optional<TrvPacket> ask(LoopbackClient& client, const TrvPacket& frame)
    {
        // The result of send is not looked at: a frame that could not be sent shows up as a
        // missing reply, which the caller checks.
        client.send(serializeTrvPacket(frame));
        return client.readFrame();
    }

    // Returns void because ASSERT_TRUE needs it. A missing reply ends only this helper, and the
    // test goes on with its next step. Leaving out p1 still checks that the second parameter is 0.
    static void expectReply(const std::optional<TrvPacket>& reply, std::uint32_t cmd, std::uint32_t sub,
                            std::uint32_t p0, std::uint32_t p1 = 0)
    {
        ASSERT_TRUE(reply.has_value()) << std::hex << "no reply, expected " << cmd << "/" << sub;
        EXPECT_EQ(reply->cmd, cmd) << std::hex << sub;
        EXPECT_EQ(reply->subCmd, sub);
        EXPECT_EQ(reply->params[0], p0) << std::hex << cmd << "/" << sub;
        EXPECT_EQ(reply->params[1], p1) << std::hex << cmd << "/" << sub;
        // A reply without payload is 96 bytes long, so this also shows that no payload came with
        // it.
        EXPECT_EQ(reply->msgSize, 96u);
    }

    PeerHost host;
    PeerPorts ports;
};

}  // namespace

TEST_F(TrvPeer, KnownUnknownAndLbcFramesGetTheirReplies)
{
    LoopbackClient client(ports.trvPort);
    ASSERT_TRUE(client.connected());
    struct Case {
        std::uint32_t cmd, sub, replyCmd, result;
    };
    // The columns are command, sub-command, reply command and result. The last two rows are
    // refused: 0x6205 comes back as 0x6405 and 0x6200 with the unknown sub-command 0xA023 as
    // 0x6400, not as the 0x63xx reply of an accepted frame.
    const Case cases[] = {
        {0x6100, 0x0000, 0x6300, 0xB004}, {0x6200, 0xA011, 0x6301, 0xB004}, {0x6200, 0xA000, 0x6301, 0xB004},
        {0x6202, 0xA042, 0x6303, 0xB004}, {0x6201, 0xA053, 0x6304, 0xB004}, {0x6203, 0xC027, 0x6306, 0xB004},
        {0x6101, 0xA030, 0x6302, 0xB008}, {0x6205, 0x1234, 0x6405, 0xB005}, {0x6200, 0xA023, 0x6400, 0xB005},
    };
    for (const Case& c : cases)
        expectReply(ask(client, makeFrame(c.cmd, c.sub, {1, 2, 3})), c.replyCmd, c.sub, c.result);
    // Waits for the log line because the reply can reach this thread before the line can be seen
    // here.
    EXPECT_TRUE(host.waitForLog("TRV recv cmd=0X6205 sub=0X1234 size=96", 20000));
    EXPECT_TRUE(host.waitForLog("TRV unknown source command ignored with FAIL", 20000));

    // Halves are chosen on purpose: -2.5 must be reported as -3 and 2.5 as 3, so the position is
    // rounded away from zero. Truncation or rounding to even would give -2 and 2.
    host.runOnPeerThread([](SimulatorPeers& peers) {
        peers.stage.x.position = -2.5;
        peers.stage.y.position = 2.5;
    });
    const auto lbc = ask(client, makeFrame(0x6203, 0xC028));
    ASSERT_TRUE(lbc.has_value());
    EXPECT_EQ(lbc->cmd, 0x6306u);
    EXPECT_EQ(lbc->subCmd, 0xC028u);
    // Parameters are unsigned words, so a negative position has to be cast back: -3 travels as
    // 0xFFFFFFFD.
    EXPECT_EQ(std::int32_t(lbc->params[0]), -3);
    EXPECT_EQ(std::int32_t(lbc->params[1]), 3);
}

TEST_F(TrvPeer, GarbageAndFramesSplitOverSeveralReadsAreDecoded)
{
    LoopbackClient client(ports.trvPort);
    const QByteArray frame = serializeTrvPacket(makeFrame(0x6100, 0));
    // The length 11 is given because the literal begins with a zero byte, which would otherwise
    // end it at once. The peer has to skip these 11 bytes and still find the frame that starts
    // right behind them.
    client.send(QByteArray("\x00\x11\xDA\xF0garbage", 11) + frame.left(10));
    // The pauses make it likely that the peer reads the pieces separately. The 96-byte frame is
    // cut into 10, 50 and 36 bytes; if pieces are joined on the way, the expected replies stay the
    // same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.send(frame.mid(10, 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.send(frame.mid(60) + frame);  // the rest of the first frame and a whole second one
    expectReply(client.readFrame(), 0x6300, 0, 0xB004);
    expectReply(client.readFrame(), 0x6300, 0, 0xB004);
}

TEST_F(TrvPeer, FrameSizesOutOfBoundsCloseOnlyThatConnection)
{
    // Connected before the bad clients, so that its answer at the end shows the peer dropped only
    // the connections that sent a bad size.
    LoopbackClient other(ports.trvPort);
    // One below the smallest frame of 96 bytes and one above the largest.
    for (std::uint32_t size : {95u, kTrvMaxFrameSize + 1}) {
        LoopbackClient client(ports.trvPort);
        // The size field is overwritten after serializing, since the serializer works from a
        // well-formed packet. Bytes 4 to 7 take the size with the low byte first, so 95 becomes 5F
        // 00 00 00.
        QByteArray header = serializeTrvPacket(makeFrame(0x6200, 0xA021));
        for (int i = 0; i < 4; ++i)
            header[4 + i] = char((size >> (8 * i)) & 0xFF);
        client.send(header);
        EXPECT_TRUE(client.waitClosed(2000)) << size;
    }
    EXPECT_TRUE(host.waitForLog("TRV frame size 95 out of range", 20000));
    expectReply(ask(other, makeFrame(0x6100, 0)), 0x6300, 0, 0xB004);
}

TEST_F(TrvPeer, ImageScanStreamsOneLineFramePerInterval)
{
    LoopbackClient client(ports.trvPort);
    // Taken before the request is sent, so the measured time cannot come out shorter than the scan
    // itself.
    const auto started = std::chrono::steady_clock::now();
    client.send(serializeTrvPacket(makeFrame(0x6201, 0xA052, {0, 0, 65535, 65535, 1, 4, 1000000, 1, 0})));
    for (std::uint32_t row = 0; row < 4; ++row) {
        const auto line = client.readFrame();
        ASSERT_TRUE(line.has_value()) << row;
        EXPECT_EQ(line->cmd, 0x6304u);
        EXPECT_EQ(line->subCmd, 0xA052u);
        EXPECT_EQ(line->params[0], row);
        EXPECT_EQ(line->params[1], 4u);
        // Four pixels per line at 16 bits each make 8 bytes, and 96 + 8 gives the message size of
        // 104 below.
        EXPECT_EQ(line->payload.size(), 8);
        EXPECT_EQ(line->msgSize, 104u);
    }
    // Four lines 4 ms apart cannot all arrive in less than three intervals.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(12));
    EXPECT_TRUE(host.waitForLog("TRV image scan started resolution=4 interval=4ms adcBits=16", 20000));
    EXPECT_TRUE(host.waitForLog("TRV image scan stopped", 20000));
    // The scan ends by itself after its four lines: no fifth line and no closing frame may follow.
    EXPECT_FALSE(client.readFrame(50).has_value());

    // A slow main-field scan keeps the generator busy until it is stopped.
    client.send(serializeTrvPacket(makeFrame(0x6201, 0xC017, {0, 0, 100, 100, 1, 2, 0, 1, 4000000000u})));
    // The status goes from busy to idle only through the stop frame 0xA053 between the two status
    // requests.
    expectReply(ask(client, makeFrame(0x6101, 0xA030)), 0x6302, 0xA030, 0xB009);
    expectReply(ask(client, makeFrame(0x6201, 0xA053)), 0x6304, 0xA053, 0xB004);
    expectReply(ask(client, makeFrame(0x6101, 0xA030)), 0x6302, 0xA030, 0xB008);
}

TEST_F(TrvPeer, SubFieldFramesAreExecutedInArrivalOrderAndAllAcknowledged)
{
    LoopbackClient client(ports.trvPort);
    // A sub field as the main program sends it, back to back: dwell, two blocks, a dwell for the
    // next blocks, a block, then the closing stop frame.
    const QByteArray block1 = makeRecord({0xA018, 100, 200, 5}) + makeRecord({0xA017, 1, 2, 3}) +
                              makeRecord({0xA011, 0, 0, 1000, 1000, 0, 7});
    // One record, expected to come out as an ellipse of equal width and height although its fifth
    // word is 0.
    const QByteArray block2 = makeRecord({0xA012, 32768, 32768, 1000, 0, 9});
    // The same dot as the first record of block1, so the two differ only by the dwell in force
    // when each is drawn.
    const QByteArray block3 = makeRecord({0xA018, 100, 200, 5});
    QByteArray stream;
    stream += serializeTrvPacket(makeFrame(0x6200, 0xC000, {100000, 200000}));
    stream += serializeTrvPacket(makeFrame(0x6200, 0xA021, {3}, block1));
    stream += serializeTrvPacket(makeFrame(0x6200, 0xA021, {60001}, block2));  // P0 beyond the records sent
    stream += serializeTrvPacket(makeFrame(0x6200, 0xC000, {300000, 400000}));
    stream += serializeTrvPacket(makeFrame(0x6200, 0xA021, {1}, block3));
    stream += serializeTrvPacket(makeFrame(0x6200, 0xA020));
    stream += serializeTrvPacket(makeFrame(0x6101, 0xA030));  // status is answered at once
    client.send(stream);

    // The first dwell finds nothing running and is answered at once. The status frame was sent
    // last but is answered second, ahead of the blocks still waiting.
    expectReply(client.readFrame(), 0x6301, 0xC000, 0xB004);
    expectReply(client.readFrame(), 0x6302, 0xA030, 0xB009);
    expectReply(client.readFrame(), 0x6301, 0xA021, 0xB004, 3);  // the undrawable record counts too
    // The count is 1, the number of records in the payload, and not the 60001 claimed by the first
    // parameter.
    expectReply(client.readFrame(), 0x6301, 0xA021, 0xB004, 1);
    // The second dwell is answered only after block2, because it waits in the queue with the
    // blocks. Applied on arrival, it would move the figures of the earlier blocks.
    expectReply(client.readFrame(), 0x6301, 0xC000, 0xB004);
    expectReply(client.readFrame(), 0x6301, 0xA021, 0xB004, 1);
    expectReply(client.readFrame(), 0x6301, 0xA020, 0xB004);
    EXPECT_TRUE(host.waitForFinishedPackets(3, 20000));

    // Each block was drawn where the dwell sent before it placed the sub-field.
    const QList<ExposureShape> shapes = host.exposedShapes();
    // Five records were sent, but the 0xA017 record draws nothing: two figures from block1 and one
    // each from the other two blocks.
    ASSERT_EQ(shapes.size(), 4);
    // Two reference models repeat the geometry of each dwell, so the expected points come from the
    // same decoder and can be compared exactly.
    ExposureModel first;
    first.setMosaicSize(500, 500);
    first.setMainDac(100000, 200000);
    // Copied after the mosaic size is set, so the two models differ only in the main DAC values.
    ExposureModel second = first;
    second.setMainDac(300000, 400000);
    EXPECT_EQ(shapes[0].mosaicPoints, decodeExposureBlocks(first, 1, block3, {0, 0})[0].mosaicPoints);
    EXPECT_EQ(shapes[1].kind, Line);
    EXPECT_EQ(shapes[2].kind, Ellipse);
    EXPECT_NEAR(shapes[2].fieldRect.width(), shapes[2].fieldRect.height(), 1e-9);  // a circle
    EXPECT_EQ(shapes[3].mosaicPoints, decodeExposureBlocks(second, 1, block3, {0, 0})[0].mosaicPoints);
}

TEST_F(TrvPeer, ArbitraryCurveFramesQueueAndEachIsAcknowledgedWithItsFrameNumber)
{
    LoopbackClient client(ports.trvPort);
    // Shortens the simulated exposure tenfold. It is set on the peer's thread because the server
    // belongs to that thread.
    host.runOnPeerThread([](SimulatorPeers& peers) { peers.trv.setSpeedFactor(10); });
    QByteArray point;
    // Eight words, low byte first, make 16 bytes. Three such frames make 48, matching the 16 and
    // 48 in the parameters of each curve frame.
    for (std::uint16_t w : {0x7FF5, 0x8013, 0x1170, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0001}) {
        point.append(char(w & 0xFF));
        point.append(char(w >> 8));
    }
    QByteArray stream;
    // A dot block goes first so that the curve frames behind it have something to queue behind.
    stream += serializeTrvPacket(makeFrame(0x6200, 0xA021, {1}, makeRecord({0xA018, 1, 1, 1})));
    for (std::uint32_t frame = 1; frame <= 3; ++frame)
        stream += serializeTrvPacket(makeFrame(0x6200, 0xA022, {frame, 3, 16, 48}, point));
    client.send(stream);
    expectReply(client.readFrame(), 0x6301, 0xA021, 0xB004, 1);
    for (std::uint32_t frame = 1; frame <= 3; ++frame)
        expectReply(client.readFrame(), 0x6301, 0xA022, 0xB004, frame);
    const QList<ExposureShape> shapes = host.exposedShapes();
    // One dot and one shape for each curve frame: the frames are drawn separately and not joined
    // into one curve.
    ASSERT_EQ(shapes.size(), 4);
    EXPECT_EQ(shapes[3].kind, Arbtra);
    EXPECT_EQ(shapes[3].fieldPoints.size(), 2);
}

TEST_F(TrvPeer, ADisconnectedClientsPacketGivesWayToTheNextClient)
{
    // Connected before the first client's packet starts, so it is already waiting when that client
    // goes away.
    LoopbackClient second(ports.trvPort);
    {
        // The inner scope matters: its closing brace destroys this client, which closes the socket
        // and is the disconnection under test.
        LoopbackClient first(ports.trvPort);
        // 20 dots of 3 s each: the first packet outlasts the test, so the second client is
        // answered only if the disconnection ends it.
        expectReply(ask(first, makeFrame(0x6200, 0xA010, {1000000, 1000000, 3000000000u, 1, 1, 1, 1, 1})), 0x6301,
                    0xA010, 0xB004);
        QByteArray dots;
        for (std::uint16_t i = 0; i < 20; ++i)
            dots += makeRecord({0xA018, i, 1, 1});
        first.send(serializeTrvPacket(makeFrame(0x6200, 0xA021, {20}, dots)));
        // Two connections have no common order, so the second block may be sent only after the
        // first is known to have arrived.
        ASSERT_TRUE(host.waitForLog("TRV recv cmd=0X6200 sub=0XA021", 20000));
        // A record without a figure: the second packet itself takes only the minimum time.
        second.send(serializeTrvPacket(makeFrame(0x6200, 0xA021, {1}, makeRecord({0xA017, 2, 2, 1}))));
        // The second block has to be received before the first client leaves. Otherwise it might
        // arrive at an idle peer and never have to wait.
        ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return host.logLines().filter("sub=0XA021").size() >= 2; }))
            << "waited for the peer to receive the second client's packet";
        // Neither packet may be finished yet: the first runs for 60 s and the second waits behind
        // it.
        EXPECT_EQ(host.finishedPacketCount(), 0);
    }
    // The 20 s limit is shorter than the 60 s the first packet would still need, so an answer in
    // time shows that it was ended early.
    expectReply(second.readFrame(20000), 0x6301, 0xA021, 0xB004, 1);
    EXPECT_TRUE(host.waitForLog("TRV client disconnected", 20000));
}

TEST_F(TrvPeer, ParameterFramesReachTheModelsAndTheEcho)
{
    // Written by slots on the peer's thread and read by the test thread, hence the mutex.
    struct Echo {
        std::mutex mutex;
        QStringList events;
    };
    // Shared with the connected lambdas, which stay connected until the host goes and so outlive
    // this function's locals.
    auto echo = std::make_shared<Echo>();
    host.runOnPeerThread([echo](SimulatorPeers& peers) {
        // Passing the server as context makes the lambda run on the server's thread and ends the
        // connection with the server.
        QObject::connect(&peers.trv, &TrvTcpServer::dwellParameterAccepted, &peers.trv,
                         [echo](std::uint32_t sub, std::uint32_t x, std::uint32_t y) {
                             std::lock_guard lock(echo->mutex);
                             echo->events << QStringLiteral("dwell %1 %2 %3").arg(sub, 0, 16).arg(x).arg(y);
                         });
        QObject::connect(&peers.trv, &TrvTcpServer::parameterEchoAccepted, &peers.trv,
                         [echo](std::uint32_t, std::uint32_t sub, QString name, QList<std::uint32_t>, QStringList labels,
                                QString status) {
                             std::lock_guard lock(echo->mutex);
                             echo->events << QStringLiteral("echo %1 %2 %3 %4").arg(sub, 0, 16).arg(name).arg(labels.size()).arg(status);
                         });
    });
    LoopbackClient client(ports.trvPort);
    expectReply(ask(client, makeFrame(0x6200, 0xC000, {0x80000, 0x80000})), 0x6301, 0xC000, 0xB004);
    expectReply(ask(client, makeFrame(0x6202, 0xC042, {0xB002})), 0x6303, 0xC042, 0xB004);
    // 0x10000 is one more than 16 bits can hold. The frame is still answered with 0xB004, and only
    // the echo's status text tells that a value was out of range.
    expectReply(ask(client, makeFrame(0x6200, 0xC008, {1, 0x10000})), 0x6301, 0xC008, 0xB004);
    expectReply(ask(client, makeFrame(0x6200, 0xA010, {2000000, 3000000, 4000000, 5, 6, 7, 8, 9})), 0x6301, 0xA010,
                0xB004);
    expectReply(ask(client, makeFrame(0x6201, 0xA054, {0, 0, 2, 0, 129, 129, 17})), 0x6304, 0xA054, 0xB004);
    {
        std::lock_guard lock(echo->mutex);
        // The whole list is compared, so order counts too: the dwell signal comes before the echo
        // of the same frame. 0x80000 appears as 524288.
        EXPECT_EQ(echo->events, QStringList({"dwell c000 524288 524288", "echo c000 main-field dwell 2 Accepted",
                                             QString::fromUtf8("echo c042 dynamicFocusMatSwitch 1 开/ON"),
                                             QString::fromUtf8("echo c008 dynamicFocusParam 8 含超范围值")}));
    }
    // The models are read on the thread that changes them. The dwell must have reached both the
    // exposure model and the scan source, so one coordinate is checked in each.
    host.runOnPeerThread([](SimulatorPeers& peers) {
        EXPECT_EQ(peers.exposureModel.geometry.mainDacX, 0x80000u);
        EXPECT_EQ(peers.scanSource.geometry().mainDacY, 0x80000u);
        EXPECT_EQ(peers.exposureModel.timing.dotTimeNs, 4000000u);
        EXPECT_EQ(peers.scanSource.brightnessOffset(), 256);
        EXPECT_EQ(peers.scanSource.contrastGain(), 2);
    });
}

TEST_F(TrvPeer, FramesBeyondTheQueueBoundAreRefusedNotBuffered)
{
    LoopbackClient client(ports.trvPort);
    // The third value is the dot time in nanoseconds, here 3 s, which keeps the queue from
    // draining while the frames below arrive.
    expectReply(ask(client, makeFrame(0x6200, 0xA010, {1000000, 1000000, 3000000000u, 1, 1, 1, 1, 1})), 0x6301, 0xA010,
                0xB004);
    QByteArray stream = serializeTrvPacket(makeFrame(0x6200, 0xA021, {1}, makeRecord({0xA018, 1, 1, 1})));
    // The loop uses <= and so sends one stop frame more than the queue holds.
    for (int i = 0; i <= TrvTcpServer::kMaxQueuedFrames; ++i)
        stream += serializeTrvPacket(makeFrame(0x6200, 0xA020));
    client.send(stream);
    // Everything queues behind the 3 s packet except the one frame past the bound.
    expectReply(client.readFrame(), 0x6301, 0xA020, 0xB005);
    // Status frames do not pass through the queue, so they are answered even while it is full.
    expectReply(ask(client, makeFrame(0x6101, 0xA030)), 0x6302, 0xA030, 0xB009);
    EXPECT_TRUE(host.waitForLog("TRV exposure queue full, stop exposure refused", 20000));
}

TEST_F(TrvPeer, PortInUseAndHostNamesAreReportedWithoutListening)
{
    // One host is started twice: a failed start must leave it able to try again and report a
    // different error.
    PeerHost second;
    PeerHostOptions options;
    options.startGalil = false;
    options.trvPort = ports.trvPort;
    const PeerPorts taken = second.startPeers(options);
    EXPECT_FALSE(taken.ok);
    EXPECT_TRUE(taken.error.contains(QStringLiteral("TRV listen failed on 127.0.0.1:%1").arg(ports.trvPort)));
    options.trvPort = 0;
    // The blanks around the address are gone in the expected message, so the text is trimmed
    // before it is parsed and reported.
    options.listenAddress = " ::1x ";
    const PeerPorts invalid = second.startPeers(options);
    EXPECT_FALSE(invalid.ok);
    EXPECT_TRUE(invalid.error.contains("TRV invalid listen IP: ::1x"));
    // The first host is untouched.
    LoopbackClient client(ports.trvPort);
    expectReply(ask(client, makeFrame(0x6100, 0)), 0x6300, 0, 0xB004);
}

TEST_F(TrvPeer, LargeBlocksFollowTheSpeedFactorAndDrawEveryFigure)
{
    // Set before the block is sent, so that the whole block runs at this speed.
    host.runOnPeerThread([](SimulatorPeers& peers) { peers.trv.setSpeedFactor(100); });
    QByteArray records;
    // The largest first coordinate is 4999 x 13 = 64987, which still fits 16 bits, so the
    // coordinates do not wrap.
    for (int i = 0; i < 5000; ++i)
        records += makeRecord({0xA018, std::uint16_t(i * 13), std::uint16_t(i * 7), 1});
    LoopbackClient client(ports.trvPort);
    client.send(serializeTrvPacket(makeFrame(0x6200, 0xA021, {5000}, records)));
    // 5000 figures of 1 ms at speed 100 take 50 ms; one figure per timer tick would take 5 s.
    expectReply(client.readFrame(2500), 0x6301, 0xA021, 0xB004, 5000);
    // Going faster may not drop figures: each of the 5000 records must have been drawn.
    EXPECT_EQ(host.exposedShapes().size(), 5000);
}
