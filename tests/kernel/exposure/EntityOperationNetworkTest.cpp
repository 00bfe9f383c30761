// The documents' switch requests and their replies over the real link: against the simulator's
// pattern generator (in-process) and against the scriptable peer for the replies the simulator
// never gives. Also the write-field size the field grid reads from the scan-field adjustment.
#include "exposure/EntityOperationNetwork.h"
#include "exposure/PGNetwork.h"
#include "exposure/SEMControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"

#include "PGRecordingListener.h"
#include "PGTestPeer.h"

#include "PeerHost.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Travine;
using pgtest::MakeFrame;

namespace {

// One reported update together with the thread that delivered it, so a test can tell where the
// callback ran.
struct StateUpdate {
    uint16_t type;
    bool success;
    std::thread::id thread;
};

// Keeps the updates in order of arrival. They come from the link's thread while the test waits on
// its own, so the list is touched under the mutex only.
class StateReceiver : public ITravineEntityOperationUIEvent {
public:
    void NetworkStateUpdateEvent(uint16_t type, bool success) override
    {
        std::lock_guard lock(m_mutex);
        m_updates.push_back({type, success, std::this_thread::get_id()});
        m_cond.notify_all();
    }
    void Graphic2DatabaseResultEvent(bool) override {}

    // Waits until n updates have arrived since the receiver was made, not n new ones. It returns
    // at once if they are already there and false when the time runs out.
    bool WaitFor(size_t n, int timeoutMs = 20000)
    {
        std::unique_lock lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_updates.size() >= n; });
    }
    // Returns a copy, so the test can look at it while further updates arrive.
    std::vector<StateUpdate> Updates()
    {
        std::lock_guard lock(m_mutex);
        return m_updates;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<StateUpdate> m_updates;
};

// The registry keeps the switch flags in the process-wide settings, so the adjustment and the
// SEM control that send them work on those too; each test starts with both clear.
class DocumentSwitches : public ::testing::Test {
protected:
    void SetUp() override
    {
        config->GetBaseSetting()->OpenNetworkModel = true;
        config->GetBeamBlankerSetting()->BeamBlankerSwitch = false;
        config->GetBeamBlankerSetting()->SEMExtern = false;
        registry.SetUIEvent(receiver);
        // The services are installed before Init, and the receiver is set before both, so no
        // update can come before there is someone to hear it.
        network = InstallEntityOperationServices(config, &link, &adjust, &sem, &registry);
        ASSERT_TRUE(network);
        ASSERT_TRUE(registry.Init());
        // The beam-blanker mode reply tells which thread dispatches.
        sentinel.onCommon = [this](const pgtest::Call&) {
            std::lock_guard lock(threadMutex);
            dispatchThread = std::this_thread::get_id();
        };
        // Registered for this one reply, which has nothing to do with the switches, so the
        // sentinel neither takes nor alters the replies under test.
        link.RegisterNetworkEvent(&sentinel, {{0x6301, PG_SUB_BEAM_BLANKER_MODE}});
    }
    void TearDown() override
    {
        // The registry and the sentinel leave the link first, as a late reply would otherwise
        // reach objects that are being torn down. The installed services point to members of this
        // fixture and are removed before those are destroyed.
        registry.UnInit();
        link.UnregisterNetworkEvent(&sentinel);
        InstallEntityOperationServices(nullptr, nullptr, nullptr, nullptr);
        network.reset();
        link.CloseNetwork();
        // The settings outlive the fixture, so the network flag gets back the value it had before
        // the test and both switches are cleared.
        config->GetBaseSetting()->OpenNetworkModel = savedNetwork;
        config->GetBeamBlankerSetting()->BeamBlankerSwitch = false;
        config->GetBeamBlankerSetting()->SEMExtern = false;
    }
    // The id is written on the dispatch thread, hence the lock.
    std::thread::id DispatchThread()
    {
        std::lock_guard lock(threadMutex);
        return dispatchThread;
    }
    bool Blanker() const { return config->GetBeamBlankerSetting()->BeamBlankerSwitch.load(); }
    bool SEMExtern() const { return config->GetBeamBlankerSetting()->SEMExtern.load(); }

    CSystemConfig* config = CSystemConfig::GetInstance();
    // Read while the fixture is constructed, before SetUp turns the network on. It has to stay
    // below config, from which it is initialised.
    const bool savedNetwork = config->GetBaseSetting()->OpenNetworkModel;
    // The order of these members matters: the adjustment and the SEM control are given pointers to
    // the link, so it is constructed before them and destroyed after them.
    CPGNetwork link;
    CScanFieldAdjust adjust{config, &link};
    CSEMControl sem{config, &link, &adjust, nullptr};
    CEntityOperationMgr registry;
    std::shared_ptr<StateReceiver> receiver = std::make_shared<StateReceiver>();
    std::shared_ptr<CEntityOperationNetwork> network;
    pgtest::RecordingListener sentinel;
    std::mutex threadMutex;
    std::thread::id dispatchThread;
};

// ---- against the simulator ----

class DocumentSwitchesMockrig : public DocumentSwitches {
protected:
    void SetUp() override
    {
        // The base comes first: its sentinel must be registered before the delay below is sent, or
        // the reply would pass unheard.
        DocumentSwitches::SetUp();
        mockrig::PeerHostOptions options;
        options.startGalil = false;
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
        link.SetMaxSendCount(10);
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        // Sent for its reply alone. Once the sentinel has seen it, the dispatch thread is known
        // and the test can compare against it.
        ASSERT_TRUE(link.SendBeamBlankerDelay(12, 34));
        ASSERT_TRUE(sentinel.WaitFor(1));
    }
    void TearDown() override
    {
        // The link is closed before the peers stop, so their going is not taken for a lost
        // connection.
        DocumentSwitches::TearDown();
        host.stopPeers();
    }

    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
};

// Command 602 is the blanker switch, reported as type 2, and 603 the SEM switch, reported as type
// 3. A lost link is reported as type 1 with success false.
TEST_F(DocumentSwitchesMockrig, SwitchRepliesSetTheFlagsOnTheDispatchThreadAndLinkLossIsReported)
{
    ASSERT_TRUE(registry.SetGlobalCommand(602));
    ASSERT_TRUE(receiver->WaitFor(1));
    // The log of the simulator shows that the request really crossed the link and the flag was not
    // just set locally.
    EXPECT_TRUE(host.waitForLog(QStringLiteral("sub=0XA001"), 20000));
    auto updates = receiver->Updates();
    EXPECT_EQ(updates[0].type, 2);
    EXPECT_TRUE(updates[0].success);
    // The update must come on the thread that dispatches replies, not on the one that sent the
    // request. A receiver that touches a user interface has to pass it on.
    EXPECT_EQ(updates[0].thread, DispatchThread());
    EXPECT_NE(updates[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(Blanker());
    EXPECT_FALSE(SEMExtern());

    ASSERT_TRUE(registry.SetGlobalCommand(603));
    ASSERT_TRUE(receiver->WaitFor(2));
    EXPECT_TRUE(host.waitForLog(QStringLiteral("sub=0XA002"), 20000));
    updates = receiver->Updates();
    EXPECT_EQ(updates[1].type, 3);
    EXPECT_TRUE(updates[1].success);
    EXPECT_TRUE(SEMExtern());

    // The peers go while the link is still open, which the link has to notice by itself.
    host.stopPeers();
    ASSERT_TRUE(receiver->WaitFor(3));
    updates = receiver->Updates();
    EXPECT_EQ(updates[2].type, 1);
    EXPECT_FALSE(updates[2].success);
    EXPECT_TRUE(Blanker());  // a lost link says nothing about the switches
    EXPECT_TRUE(SEMExtern());
}

// ---- against the scriptable peer ----

class DocumentSwitchesPeer : public DocumentSwitches {
protected:
    void SetUp() override
    {
        DocumentSwitches::SetUp();
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
        ASSERT_TRUE(peer.Accept());
        // The peer and the link are driven from this one thread, so the reply is written ahead and
        // is already waiting when Handshake looks for it.
        peer.Write(MakeFrame(PG_REPLY_HANDSHAKE, 0));
        ASSERT_TRUE(link.Handshake());
        // Taken off the stream here, so the next frame a test reads is its own switch request.
        ASSERT_TRUE(peer.ReadFrame());  // the handshake request
        ASSERT_TRUE(link.InitAllFuncs());
    }
    // A reply the test can wait for: every reply written before it has been dispatched.
    void Flush()
    {
        // The count is taken before writing. Taken afterwards it might already include the new
        // reply, and the wait would then be for one that does not come.
        const size_t seen = sentinel.Calls().size();
        ASSERT_TRUE(peer.Write(MakeFrame(PG_REPLY_EXPOSURE, PG_SUB_BEAM_BLANKER_MODE, {PG_RESULT_SUCCESS})));
        ASSERT_TRUE(sentinel.WaitFor(seen + 1));
    }

    pgtest::RawPeer peer;
};

TEST_F(DocumentSwitchesPeer, RequestCarriesTheSwitchToggleAndOnlySuccessSetsIt)
{
    // sentP0 is the state before the switch, not the wanted one: with the flag false PG_SWITCH_OFF
    // goes out, and a success reply then makes the flag true. A refused request leaves the flag at
    // its old value.
    struct Case {
        const char* name;
        uint32_t command;
        bool before;
        uint32_t sentP0;
        uint32_t reply;
        bool after;
    };
    const Case cases[] = {
        {"blanker on", 602, false, PG_SWITCH_OFF, PG_RESULT_SUCCESS, true},
        {"blanker off", 602, true, PG_SWITCH_ON, PG_RESULT_SUCCESS, false},
        {"blanker refused", 602, false, PG_SWITCH_OFF, 0xB005, false},
        {"SEM on", 603, false, PG_SWITCH_OFF, PG_RESULT_SUCCESS, true},
        {"SEM off", 603, true, PG_SWITCH_ON, PG_RESULT_SUCCESS, false},
        {"SEM refused", 603, true, PG_SWITCH_ON, 0xB005, true},
    };
    // Runs on over all cases, because the receiver keeps the updates of the earlier ones.
    size_t updates = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool blanker = c.command == 602;
        // A reference to the live setting, so the same variable serves to prepare the case and to
        // see the result.
        auto& flag = blanker ? config->GetBeamBlankerSetting()->BeamBlankerSwitch
                             : config->GetBeamBlankerSetting()->SEMExtern;
        flag = c.before;
        ASSERT_TRUE(registry.SetGlobalCommand(c.command));
        const auto frame = peer.ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->Cmd, PG_CMD_EXPOSURE);
        EXPECT_EQ(frame->SubCmd, blanker ? PG_SUB_BEAM_BLANKER_SWITCH : PG_SUB_SEM_EXTERN);
        EXPECT_EQ(frame->ParamArray[0], c.sentP0);
        // The reply repeats the sub-command of the request, which tells the link's listeners which
        // switch it answers.
        ASSERT_TRUE(peer.Write(MakeFrame(PG_REPLY_EXPOSURE, frame->SubCmd, {c.reply})));
        ASSERT_TRUE(receiver->WaitFor(++updates));
        const StateUpdate u = receiver->Updates().back();
        EXPECT_EQ(u.type, blanker ? 2 : 3);
        // A refusal is reported too, with success false, so the user interface hears of every
        // answer in these cases.
        EXPECT_EQ(u.success, c.reply == PG_RESULT_SUCCESS);
        EXPECT_EQ(flag.load(), c.after);
    }
}

TEST_F(DocumentSwitchesPeer, UnaskedRepliesAndRepliesAfterUnInitChangeNothing)
{
    // Nothing asked: a success reply of either switch is dropped.
    ASSERT_TRUE(peer.Write(pgtest::Concat({MakeFrame(PG_REPLY_EXPOSURE, PG_SUB_BEAM_BLANKER_SWITCH, {PG_RESULT_SUCCESS}),
                                           MakeFrame(PG_REPLY_EXPOSURE, PG_SUB_SEM_EXTERN, {PG_RESULT_SUCCESS})})));
    // Dropped replies cause no update to wait for. Once the flush reply has been seen, both have
    // been handled and the empty list means something.
    Flush();
    EXPECT_TRUE(receiver->Updates().empty());
    EXPECT_FALSE(Blanker());
    EXPECT_FALSE(SEMExtern());

    // One request, two replies: the second is unasked.
    ASSERT_TRUE(registry.SetGlobalCommand(602));
    // The frame is read before the replies are written, so they cannot arrive ahead of the
    // request.
    ASSERT_TRUE(peer.ReadFrame());
    ASSERT_TRUE(peer.Write(pgtest::Concat({MakeFrame(PG_REPLY_EXPOSURE, PG_SUB_BEAM_BLANKER_SWITCH, {PG_RESULT_SUCCESS}),
                                           MakeFrame(PG_REPLY_EXPOSURE, PG_SUB_BEAM_BLANKER_SWITCH, {PG_RESULT_SUCCESS})})));
    Flush();
    // The first reply used up the request, so the second finds none and causes neither an update
    // nor a change of the flag.
    EXPECT_EQ(receiver->Updates().size(), 1u);
    EXPECT_TRUE(Blanker());

    // After UnInit the registry no longer hears the link, even for a request it sent.
    ASSERT_TRUE(registry.SetGlobalCommand(603));
    ASSERT_TRUE(peer.ReadFrame());
    // Falls between the request and its reply. The sentinel is registered with the link itself, so
    // Flush still works afterwards.
    registry.UnInit();
    ASSERT_TRUE(peer.Write(MakeFrame(PG_REPLY_EXPOSURE, PG_SUB_SEM_EXTERN, {PG_RESULT_SUCCESS})));
    Flush();
    EXPECT_EQ(receiver->Updates().size(), 1u);
    EXPECT_FALSE(SEMExtern());
}

TEST_F(DocumentSwitchesPeer, NoFrameWhileTheNetworkIsOffAndNoWaitForOne)
{
    config->GetBaseSetting()->OpenNetworkModel = false;
    // With the network off both calls report that nothing was sent.
    EXPECT_FALSE(network->SendBeamBlankerSwitch());
    EXPECT_FALSE(network->SendSEMExternSwitch());
    // The registry still answers true, so its result does not tell whether a frame went out.
    EXPECT_TRUE(registry.SetGlobalCommand(602));

    // The first frame to arrive is the one sent after the network came on, and a success reply
    // to the blanker switch finds no request of the time it was off.
    config->GetBaseSetting()->OpenNetworkModel = true;
    // The other switch on purpose: had the earlier 602 left a frame behind, it would arrive first
    // and show by its sub-command.
    ASSERT_TRUE(registry.SetGlobalCommand(603));
    const auto frame = peer.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->SubCmd, PG_SUB_SEM_EXTERN);
    // The one open request is for the SEM switch. A reply for the blanker must not be matched with
    // it.
    ASSERT_TRUE(peer.Write(MakeFrame(PG_REPLY_EXPOSURE, PG_SUB_BEAM_BLANKER_SWITCH, {PG_RESULT_SUCCESS})));
    Flush();
    EXPECT_TRUE(receiver->Updates().empty());
    EXPECT_FALSE(Blanker());
}

TEST(DocumentSwitchesLink, ALinkThatRefusesTheFrameIsNoRequest)
{
    // A local configuration instead of the process-wide one, so nothing has to be put back
    // afterwards.
    CSystemConfig config;
    config.GetBaseSetting()->OpenNetworkModel = true;
    CPGNetwork link;  // never opened: every frame is refused
    CScanFieldAdjust adjust(&config, &link);
    CSEMControl sem(&config, &link, &adjust, nullptr);
    CEntityOperationMgr registry;
    CEntityOperationNetwork network(&config, &link, &adjust, &sem, &registry);
    EXPECT_FALSE(network.SendBeamBlankerSwitch());
    EXPECT_FALSE(network.SendSEMExternSwitch());
}

// ---- the field grid's write-field size ----

TEST(EditorWriteFieldSize, FollowsTheCurrentScanFieldSetUntilRemoved)
{
    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust adjust(&config, &link);
    CSEMControl sem(&config, &link, &adjust, nullptr);
    CEntityOperationMgr registry;
    // GetCurrentWriteFieldSize takes no arguments and finds the adjustment through the services
    // installed here.
    ASSERT_TRUE(InstallEntityOperationServices(&config, &link, &adjust, &sem, &registry));

    // The two field sets start with different sizes, 100 and 1000, so the change of set is visible
    // in the result.
    EXPECT_DOUBLE_EQ(GetCurrentWriteFieldSize(), 100.0);
    adjust.SetCurrentFieldType(true);
    EXPECT_DOUBLE_EQ(GetCurrentWriteFieldSize(), 1000.0);
    // A copy: the new size takes effect when the record is stored again. 312.5 is exact as a
    // float, so it survives the conversion to double unchanged.
    ScanFieldAdjustParam main = adjust.GetScanFieldAdjustInfo().GetFieldAdjustParam(true);
    main.WriteFieldSize = 312.5f;
    adjust.GetScanFieldAdjustInfo().SetFieldAdjustParam(main, true);
    EXPECT_DOUBLE_EQ(GetCurrentWriteFieldSize(), 312.5);

    adjust.SetCurrentFieldType(false);
    InstallEntityOperationServices(nullptr, nullptr, nullptr, nullptr);
    // The default equals the initial size of this set, so 100 alone would prove nothing. With 40
    // stored, a result of 100 shows that the adjustment is no longer asked.
    main.WriteFieldSize = 40.0f;
    adjust.GetScanFieldAdjustInfo().SetFieldAdjustParam(main, false);
    EXPECT_DOUBLE_EQ(GetCurrentWriteFieldSize(), 100.0);  // the editor's own default again
}

}  // namespace
