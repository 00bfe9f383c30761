// The link and the scan-field adjustment against the simulator's pattern generator, started
// in-process on a free port.
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"

#include "PGRecordingListener.h"

#include "FieldGeometry.h"
#include "PeerHost.h"
#include "ScanSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

using namespace Travine;

namespace {

// Gives each test its own simulator, link and listener. Members are destroyed in reverse order, so
// the listener goes before the link that calls it; TearDown therefore detaches it while both still
// exist.
class PGMockrig : public ::testing::Test {
protected:
    void SetUp() override
    {
        mockrig::PeerHostOptions options;
        // These tests need only the pattern generator's port, so the Galil peer is left out.
        options.startGalil = false;
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
    }
    void TearDown() override
    {
        // Detaching comes first so that nothing reaches the listener during shutdown, and the link
        // closes before the peers stop, so their stopping is not seen as a lost connection.
        link.UnregisterNetworkEvent(&listener);
        link.CloseNetwork();
        host.stopPeers();
    }
    // The kernel's start-up sequence of the link.
    void StartLink(int maxSendCount = 10)
    {
        // The order matters: the window size is set before frames flow, the handshake must be
        // answered before InitAllFuncs, and the beam blanker delay is the first queued frame. Its
        // reply, 0x6301/0xA000, is the first one a test can receive.
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
        link.SetMaxSendCount(maxSendCount);
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        ASSERT_TRUE(link.SendBeamBlankerDelay(12, 34));
    }

    // Declared before the link, so the simulator outlives it during destruction.
    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
    CPGNetwork link;
    pgtest::RecordingListener listener;
};

// Sets the leading parameters and leaves the others at their defaults. The list may hold at most
// twenty values, the size of ParamArray, and the message size is left to packing.
InFrameHeader Frame(uint32_t cmd, uint32_t sub, std::initializer_list<uint32_t> params = {})
{
    InFrameHeader h;
    h.Cmd = cmd;
    h.SubCmd = sub;
    int i = 0;
    for (uint32_t p : params)
        h.ParamArray[i++] = p;
    return h;
}

TEST_F(PGMockrig, StartUpSequenceReachesThePatternGeneratorAndRepliesReachListeners)
{
    // Registered before the start, because the reply to the beam blanker delay may arrive as soon
    // as StartLink has sent it.
    link.RegisterNetworkEvent(&listener, {{0x6301, 0xA000}, {0x6302, 0xA030}});
    StartLink();
    ASSERT_TRUE(listener.WaitFor(1));
    EXPECT_EQ(listener.Calls()[0].subCmd, 0xA000);
    EXPECT_EQ(listener.Calls()[0].result, int(PG_RESULT_SUCCESS));
    EXPECT_TRUE(host.waitForLog(QStringLiteral("sub=0XA000"), 20000));

    ASSERT_TRUE(link.AsynSendData(Frame(PG_CMD_STATUS, 0xA030)));
    ASSERT_TRUE(listener.WaitFor(2));
    // A status reply carries the generator's state in the result word, so idle is expected here
    // and not the success code.
    EXPECT_EQ(listener.Calls()[1].result, int(PG_STATUS_IDLE));
}

TEST_F(PGMockrig, EleventhCountedFrameWaitsForTheTenthReply)
{
    // The beam blanker delay's reply is not registered, so the calls counted below come from this
    // test's own frames.
    link.RegisterNetworkEvent(&listener, {{0x6301, PG_SUB_EXPOSURE_PARAM}, {0x6301, PG_SUB_BLOCK_EXPOSURE},
                                          {0x6301, PG_SUB_STOP_EXPOSURE}});
    StartLink(10);
    // A dot that takes 600 ms keeps the generator busy while ten frames go out.
    ASSERT_TRUE(link.AsynSendData(Frame(PG_CMD_EXPOSURE, PG_SUB_EXPOSURE_PARAM, {10, 10, 600000000, 1, 1, 1, 1, 1})));
    // Waiting for the parameter reply before installing the callback keeps it out of
    // pendingAtReply, which then holds exactly the eleven replies that follow.
    ASSERT_TRUE(listener.WaitFor(1));

    std::mutex mutex;
    std::vector<bool> pendingAtReply;
    // Runs on the link's thread while the test may still be queueing, hence the lock. It notes for
    // each reply whether a frame is still held back at that moment.
    listener.onCommon = [&](const pgtest::Call&) {
        std::lock_guard<std::mutex> lock(mutex);
        pendingAtReply.push_back(link.HasPendingSend());
    };
    ExposureRecordShape dot;
    dot.type = PG_SUB_DOT;
    dot.X = dot.Y = 50;
    dot.dose = 1;
    const auto record = PackExposureRecord(dot, 100, 100);
    ASSERT_TRUE(link.AsynSendData(Frame(PG_CMD_EXPOSURE, PG_SUB_BLOCK_EXPOSURE, {1}),
                                  std::vector<std::vector<uint16_t>>{{record.begin(), record.end()}}));
    // With the dot block this makes eleven counted frames against a window of ten: the block and
    // nine stops leave, the tenth stop has to wait.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(link.AsynSendData(Frame(PG_CMD_EXPOSURE, PG_SUB_STOP_EXPOSURE)));
    // One parameter reply, one block reply and ten stop replies.
    ASSERT_TRUE(listener.WaitFor(12, 20000));

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(pendingAtReply.size(), 11u);
    // A full window opens only after all ten replies are in. If each reply freed one place, the
    // eleventh frame would leave after the first reply and the later entries would be false.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(pendingAtReply[i]) << "reply " << i + 1 << " arrived after the eleventh frame left";
    EXPECT_FALSE(pendingAtReply[10]);
    EXPECT_EQ(listener.Calls()[1].subCmd, PG_SUB_BLOCK_EXPOSURE);
    EXPECT_EQ(listener.Calls()[1].value, 1);  // records done
}

TEST_F(PGMockrig, LinkLossReachesTheLinkLostListener)
{
    // This pair is raised by the link itself when the connection ends; the peer sends no such
    // frame.
    link.RegisterNetworkEvent(&listener, {{PG_LINK_LOST_CMD, PG_LINK_LOST_SUBCMD}});
    StartLink();
    host.stopPeers();
    ASSERT_TRUE(listener.WaitFor(1));
    EXPECT_EQ(listener.Calls()[0].cmd, PG_LINK_LOST_CMD);
    EXPECT_EQ(listener.Calls()[0].subCmd, PG_LINK_LOST_SUBCMD);
    EXPECT_FALSE(link.IsConnected());
}

// With reconnection on, a pattern generator that went away and comes back on its port is
// found again: the link opens, shakes hands, runs the start-up hook (which sends what the
// start-up sent), tells its listeners and carries frames as before.
TEST_F(PGMockrig, LostLinkIsOpenedAgainWhenThePeerComesBack)
{
    link.RegisterNetworkEvent(&listener, {{PG_LINK_LOST_CMD, PG_LINK_LOST_SUBCMD},
                                          {PG_LINK_LOST_CMD, PG_LINK_REOPENED_SUBCMD},
                                          {0x6301, 0xA000}});
    StartLink();
    ASSERT_TRUE(listener.WaitFor(1));  // the beam blanker delay's reply
    // Atomic because the hook may run on a thread of the link while the test reads the count.
    std::atomic<int> hooks{0};
    link.EnableReconnect(20, 200, [&] {
        ++hooks;
        link.SendBeamBlankerDelay(12, 34);
    });
    host.stopPeers();
    // The second call is the loss, after the delay's reply. From here a send is refused and not
    // kept for the next connection.
    ASSERT_TRUE(listener.WaitFor(2));
    EXPECT_EQ(listener.Calls()[1].subCmd, PG_LINK_LOST_SUBCMD);
    EXPECT_FALSE(link.AsynSendData(Frame(PG_CMD_STATUS, 0xA030))) << "a send on the lost link was taken";

    mockrig::PeerHostOptions options;
    options.startGalil = false;
    // The link tries the address it was opened with, so the peer has to come back on the same
    // port.
    options.trvPort = ports.trvPort;
    ports = host.startPeers(options);
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();
    // Calls three and four are the notice of reopening and the reply to the delay sent by the
    // hook.
    ASSERT_TRUE(listener.WaitFor(4)) << "the link was not opened again";
    const auto calls = listener.Calls();
    std::multiset<uint16_t> later = {calls[2].subCmd, calls[3].subCmd};  // in either order
    EXPECT_EQ(later, (std::multiset<uint16_t>{uint16_t(PG_LINK_REOPENED_SUBCMD), 0xA000}));
    // One loss leads to one run of the hook and one counted reopening.
    EXPECT_EQ(hooks.load(), 1);
    EXPECT_EQ(link.ReopenCount(), 1);
    EXPECT_TRUE(link.IsConnected());
    EXPECT_TRUE(host.waitForLog(QStringLiteral("sub=0XA000"), 20000)) << "the restarted peer got no start-up frame";
}

TEST_F(PGMockrig, ScanFieldAdjustmentIsReadBackByTheGeneratorAsSent)
{
    link.RegisterNetworkEvent(&listener, {{0x6304, PG_SUB_FIELD_ADJUST}, {0x6304, PG_SUB_MF_FIELD_ADJUST},
                                          {0x6301, PG_SUB_MAINFIELD_DWELL}, {0x6301, PG_SUB_SUBFIELD_DWELL}});
    StartLink();
    CSystemConfig config;
    config.GetBaseSetting()->OpenNetworkModel = true;
    CScanFieldAdjust adjust(&config, &link);
    ScanFieldAdjustParam sub;
    // Only the sub field's U gain differs from the defaults; the false below selects the sub
    // field, so the main field must come back unchanged.
    sub.GainU = 1.1;
    adjust.GetScanFieldAdjustInfo().SetFieldAdjustParam(sub, false);
    ASSERT_TRUE(adjust.Init());
    // Init sends four frames: both adjustments, main field first, then both dwell settings in the
    // same order.
    ASSERT_TRUE(listener.WaitFor(4));
    const auto calls = listener.Calls();
    const uint16_t order[4] = {PG_SUB_MF_FIELD_ADJUST, PG_SUB_FIELD_ADJUST, PG_SUB_MAINFIELD_DWELL,
                               PG_SUB_SUBFIELD_DWELL};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].subCmd, order[i]);
        EXPECT_EQ(calls[i].result, int(PG_RESULT_SUCCESS));
    }
    mockrig::FieldCorrection subCorrection, mainCorrection;
    // The geometry belongs to the simulator's thread, so it is copied there and compared here.
    host.runOnPeerThread([&](mockrig::SimulatorPeers& peers) {
        subCorrection = peers.scanSource.geometry().subCorrection;
        mainCorrection = peers.scanSource.geometry().mainCorrection;
    });
    // The U gain comes back as the X scale. The remaining values show that untouched parameters
    // mean unit scale, no cross term and no offset.
    EXPECT_NEAR(subCorrection.scaleX, 1.1, 1e-3);
    EXPECT_NEAR(subCorrection.scaleY, 1.0, 1e-3);
    EXPECT_NEAR(subCorrection.crossX, 0.0, 1e-3);
    EXPECT_NEAR(mainCorrection.scaleX, 1.0, 1e-3);
    EXPECT_NEAR(mainCorrection.offsetX, 0.0, 1e-3);
}

}  // namespace
