// The ACS transport wrapper and the ACSPL stage driver against the stand-in ACS controller.
#include "StageTestSupport.h"

#include "../../acsbridge/FakeACSController.h"
#include "exposure/PGNetwork.h"
#include "stage/ACSPLStageControl.h"
#include "stage/ACSPLWrapper.h"

#include <algorithm>

using namespace Travine;
using stagetest::RecordingStageListener;
using stagetest::WaitUntil;

namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

size_t Count(const std::vector<std::string>& v, const std::string& s)
{
    return size_t(std::count(v.begin(), v.end(), s));
}

// Reads the frames of the fake that read the variable (their payload names it).
size_t ReadsOf(const acstest::FakeACSController& fake, const std::string& name)
{
    size_t n = 0;
    for (const auto& f : fake.frames())
        if (f.payload.find("%??") != std::string::npos && f.payload.size() >= name.size() &&
            f.payload.compare(f.payload.size() - name.size(), name.size(), name) == 0)
            ++n;
    return n;
}

// Records what the wrapper hands its listener.
class RecordingSink : public IUSBEvent {
public:
    void USBDataEvent(const std::string& command, const std::string& reply) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        data.push_back(command + "=" + reply);
    }
    void USBSendEvent(const std::string& command) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sends.push_back(command);
    }
    void USBRecvEvent(const std::string& command, const std::string& reply) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        recvs.push_back(command + "=" + reply);
    }
    void USBErrorEvent(const std::string& command, const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(command);
    }
    std::vector<std::string> Data()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
    std::vector<std::string> Errors()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    std::vector<std::string> Recvs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recvs;
    }
    std::vector<std::string> Sends()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sends;
    }

private:
    std::mutex mutex;
    std::vector<std::string> data, sends, recvs, errors;
};

class ACSPLWrapperTest : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        ACSPLConfig* a = config.GetACSPLSetting();
        // Far above any answer of the in-process fake; the tests of silence set their own.
        a->ConnectTimeout = 5000;
        a->Requestimeout = 3000;
        a->ReconnDelayTime = 50;
        wrapper.SetListener(&sink);
    }
    void TearDown() override
    {
        wrapper.SetListener(nullptr);
        wrapper.Release();
        StageEnvTest::TearDown();
    }
    bool Connect(const std::string& address)
    {
        return wrapper.connect(address, [this] { ++connected; }, [this] { ++disconnected; }) &&
               WaitUntil([&] { return wrapper.isConnected(); });
    }

    acstest::FakeACSController fake;
    ACSPLWrapper wrapper{&config};
    RecordingSink sink;
    std::atomic<int> connected{0}, disconnected{0};
};

TEST_F(ACSPLWrapperTest, WithoutClientNothingIsSent)
{
    EXPECT_FALSE(wrapper.sendCommand("ENABLE (0,1)"));
    EXPECT_TRUE(wrapper.close());
    EXPECT_FALSE(wrapper.isConnected());
    wrapper.sendSetData("TARGRAD(0)", 1.0);
    wrapper.sendGetData("MST(0)", 0);
    EXPECT_TRUE(sink.Sends().empty());
    EXPECT_EQ(sink.Errors(), std::vector<std::string>{"MST(0)"});  // the owner may ask again
    EXPECT_TRUE(fake.frames().empty());
}

TEST_F(ACSPLWrapperTest, ReadsReachTheListenerAsText)
{
    ASSERT_TRUE(Connect(fake.address()));
    ASSERT_TRUE(wrapper.sendCommand("ENABLE (0,1)"));
    fake.setPosition(0, 1.5);
    fake.setPosition(1, -2.0);
    wrapper.sendGetData("MST(0)", 0);
    wrapper.sendGetData("FPOS(0,1)", 3);
    ASSERT_TRUE(WaitUntil([&] { return sink.Recvs().size() == 2; }));
    std::vector<std::string> data = sink.Data();
    std::sort(data.begin(), data.end());
    EXPECT_EQ(data, (std::vector<std::string>{"FPOS(0,1)=1.500000,-2.000000", "MST(0)=17"}));
    EXPECT_EQ(sink.Errors(), std::vector<std::string>{});

    // A read that fails is reported as such, and nothing else.
    wrapper.sendGetData("NOSUCH", 3);
    ASSERT_TRUE(WaitUntil([&] { return sink.Errors().size() == 1; }));
    EXPECT_EQ(sink.Errors()[0], "NOSUCH");
    EXPECT_EQ(sink.Data().size(), 2u);

    // A write reports itself when it goes and when it is done, and lands on the controller.
    wrapper.sendSetData("SETTLE(0)", 20);
    ASSERT_TRUE(WaitUntil([&] { return sink.Sends().size() == 2; }));
    EXPECT_TRUE(Contains(fake.history(), "SETTLE(0)=20"));
}

TEST_F(ACSPLWrapperTest, RenderedValuesIgnoreTheLocale)
{
    travine::test::LocaleGuard guard("de_DE.UTF-8");
    ASSERT_TRUE(guard.ok());
    const struct {
        ACSData data;
        const char* text;
    } cases[] = {
        {MakeACSData(std::vector<int32_t>{17}), "17"},
        {MakeACSData(std::vector<int64_t>{-5, 1LL << 40}), "-5,1099511627776"},
        {MakeACSData(std::vector<float>{0.25f}), "0.250000"},
        {MakeACSData(std::vector<double>{12.5, -3}), "12.500000,-3.000000"},
        {MakeACSData(std::vector<double>{}), ""},
        {ACSData{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ACSPLWrapper::RenderValues(c.data), c.text);
}

TEST_F(ACSPLWrapperTest, SecondConnectWhileConnectedOnlyChangesTheAddress)
{
    ASSERT_TRUE(Connect(fake.address()));
    ASSERT_TRUE(WaitUntil([&] { return connected.load() == 1; }));
    EXPECT_TRUE(wrapper.connect("127.0.0.1:1", nullptr, nullptr));
    EXPECT_EQ(wrapper.address(), "127.0.0.1:1");
    EXPECT_TRUE(wrapper.isConnected());
    EXPECT_TRUE(wrapper.sendCommand("FCLEAR(0,1)"));  // still the first link, its handlers kept
    EXPECT_EQ(fake.connectionsAccepted(), 1);
    EXPECT_EQ(disconnected.load(), 0);
    EXPECT_FALSE(wrapper.close());  // false after a normal close
    EXPECT_FALSE(wrapper.isConnected());
    EXPECT_TRUE(wrapper.close());  // nothing left to close
}

TEST_F(ACSPLWrapperTest, SilentControllerFailsCommandsAndReads)
{
    ASSERT_TRUE(Connect(fake.address()));
    fake.setFault(acstest::Fault::Silent);
    EXPECT_FALSE(wrapper.sendCommand("ENABLE (0,1)"));
    wrapper.sendGetData("FPOS(0,1)", 3);
    ASSERT_TRUE(WaitUntil([&] { return sink.Errors().size() == 1; }));
    EXPECT_TRUE(sink.Data().empty());
}

// A controller that floods the link with unsolicited text: the kernel log gets one line a second
// of it, each later one with the count of those left out, and standard output none.
TEST_F(ACSPLWrapperTest, UnsolicitedTextGoesToTheLogAtOneLineASecond)
{
    ASSERT_TRUE(Connect(fake.address()));
    ::testing::internal::CaptureStdout();
    // The controller's side may take the connection in only after the client saw it connected,
    // and a message sent before that reaches nobody: the flood starts once it holds the session.
    ASSERT_TRUE(WaitUntil([&] { return fake.openConnections() == 1; }));
    int sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
        fake.sendUnsolicited("flood " + std::to_string(++sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A read after the flood is answered once the client has taken every frame before it.
    wrapper.sendGetData("FPOS(0,1)", 3);
    ASSERT_TRUE(WaitUntil([&] { return !sink.Data().empty(); }));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Unsolicited"), std::string::npos) << out.substr(0, 400);
    EXPECT_EQ(out.find("RawData"), std::string::npos) << out.substr(0, 400);
    const std::string log = LogText();
    const size_t lines = stagetest::CountOf(log, "ACSPLWrapper Unsolicited: flood ");
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, size_t(seconds.count()) + 1) << sent << " messages sent";
    EXPECT_EQ(stagetest::CountOf(log, "ACSPLWrapper Unsolicited: flood 1 (0 more not logged)"), 1u);
    const size_t first = log.find("ACSPLWrapper Unsolicited: flood 1 (");
    const size_t next = log.find("ACSPLWrapper Unsolicited: ", first + 1);
    const size_t end = log.find(" more not logged)", next);
    ASSERT_NE(end, std::string::npos);
    const size_t open = log.rfind('(', end);
    EXPECT_GT(std::stoll(log.substr(open + 1, end - open - 1)), 0) << "no count of the messages left out";
    EXPECT_LE(stagetest::CountOf(log, "ACSPLWrapper onRecvRawData"), size_t(seconds.count()) + 1);
}

// The driver through the manager.
class ACSPLStage : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        BaseConfig* b = config.GetBaseSetting();
        b->OpenWorkstageModel = true;
        b->Type = 3;
        stagetest::UseFakeAcsController(config.GetACSPLSetting(), fake.port());
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetStageControlUIEvent(listener);
        driver = dynamic_cast<ACSPLStageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        driver->SetIdleExtraDelay(0);
        driver->SetNotifyDelay(0);
        driver->m_stageInfo.SetArrivalPause(0);
        STRUCT_STAGE_LBC_SETTING lbc = driver->m_stageInfo.GetLBCSettingInfo();
        lbc.m_dbStableTime = 0.05;
        driver->m_stageInfo.SetLBCSettingInfo(lbc);
    }
    void TearDown() override
    {
        mgr.reset();
        StageEnvTest::TearDown();
    }
    // Connected, the connection's work done and the position polled.
    void Start()
    {
        listener->Clear();  // a tip left from an earlier round must not stand for this connection
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(WaitUntil([&] { return Count(listener->Tips(), "工件台连接成功") == 1; }));
        ASSERT_TRUE(WaitUntil([&] {
            const auto h = fake.history();
            return std::find(h.begin(), h.end(), "SETTLE(0)=20") != h.end();
        }));
        ASSERT_TRUE(WaitUntil([&] { return ReadsOf(fake, "FAULT(1)") >= 1; }));
    }
    bool PositionIs(double x, double y)
    {
        return WaitUntil([&] {
            const auto s = driver->m_stageInfo.GetStageStateInfo();
            return s.m_dbCurGX == x && s.m_dbCurGY == y;
        });
    }

    acstest::FakeACSController fake;
    CPGNetwork link;
    std::unique_ptr<CStageControlMgr> mgr;
    ACSPLStageControl* driver = nullptr;
    std::shared_ptr<RecordingStageListener> listener = std::make_shared<RecordingStageListener>();
};

TEST_F(ACSPLStage, ConnectionClearsFaultsWritesTheSettingsAndPolls)
{
    // A request time-out longer than any answer takes: a fault clear left unacknowledged would
    // time out and say so in the log.
    config.GetACSPLSetting()->Requestimeout = 30000;
    Start();
    // The fault clear was acknowledged, not left to time out on the client's loop.
    EXPECT_EQ(LogText().find("FCLEAR(0,1) not acknowledged"), std::string::npos);
    const auto history = fake.history();
    ASSERT_GE(history.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(history.begin(), history.begin() + 4),
              (std::vector<std::string>{"FCLEAR(0,1)", "TARGRAD(0)=0.0002", "TARGRAD(1)=0.0002", "SETTLE(0)=20"}));
    EXPECT_TRUE(driver->IsOpen());
    EXPECT_TRUE(driver->IsWorkerRunning());
    // The writes show in the command trace, each when sent and when done.
    EXPECT_TRUE(WaitUntil([&] { return Count(listener->Commands(), " SEND: SETTLE(0)") == 2; }));

    fake.setPosition(0, 12.5);
    fake.setPosition(1, -3.0);
    EXPECT_TRUE(PositionIs(12.5, -3.0));
    fake.setStateBit3(1, true);
    EXPECT_TRUE(WaitUntil([&] { return driver->m_stageInfo.GetMoveFlags().m_bYStateBit3; }));
    EXPECT_FALSE(driver->m_stageInfo.GetMoveFlags().m_bXStateBit3);
}

TEST_F(ACSPLStage, MoveSendsTheCommandsAndEndsOnce)
{
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        travine::test::LocaleGuard guard(locale);
        ASSERT_TRUE(guard.ok()) << locale;
        TearDown();
        SetUp();
        fake.setPosition(0, 0.7);
        fake.setPosition(1, 0.0);
        fake.setMoveTime(std::chrono::milliseconds(100));
        Start();
        ASSERT_TRUE(PositionIs(0.7, 0.0));
        ASSERT_TRUE(WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
        fake.clearHistory();
        listener->Clear();
        const int finishedBefore = marks->finished.load();
        ASSERT_TRUE(driver->Move(1.0, 2.0)) << locale;
        EXPECT_EQ(fake.history(), (std::vector<std::string>{"ENABLE (0,1)", "VEL(0)=0.020000", "VEL(1)=0.100000",
                                                              "PTP (0,1), 1.000000, 2.000000"}))
            << locale;
        ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == finishedBefore + 1; })) << locale;
        EXPECT_GE(marks->lastFinishedAt.load() - listener->lastIdleAt.load(),
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50)).count());
        EXPECT_DOUBLE_EQ(fake.position(0), 1.0);
        EXPECT_DOUBLE_EQ(fake.position(1), 2.0);
        EXPECT_DOUBLE_EQ(fake.velocity(0), 0.02);
        // The stage stands in position for many more polls: the move stays ended once.
        const size_t reads = ReadsOf(fake, "MST(1)");
        ASSERT_TRUE(WaitUntil([&] { return ReadsOf(fake, "MST(1)") >= reads + 5; }));
        EXPECT_EQ(listener->Finished(), 1) << locale;
        EXPECT_EQ(marks->finished.load(), finishedBefore + 1) << locale;
        EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    }
}

// The stop kills, then halts, and never waits for the controller: the stage counts as stopped
// once it acknowledged them; a silent controller's stop says it failed, and a stop without a
// link says that the link is down.
TEST_F(ACSPLStage, StopKillsThenHaltsAndCountsOnceAcknowledged)
{
    config.GetACSPLSetting()->Requestimeout = 600000;  // a waiting stop would hang the test
    Start();
    fake.clearHistory();
    ASSERT_TRUE(driver->m_stageInfo.TryBeginMove());  // a move under way
    EXPECT_TRUE(mgr->Stop());
    ASSERT_TRUE(WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); })) << "the acknowledged stop did not end the move";
    EXPECT_EQ(fake.history(), (std::vector<std::string>{"KILL (0,1)", "HALT (0,1)"}));
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);

    // Silent: the stop returns at once, the stage stays marked moving.
    fake.setFault(acstest::Fault::Silent);
    ASSERT_TRUE(driver->m_stageInfo.TryBeginMove());
    EXPECT_TRUE(mgr->Stop());
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
    EXPECT_FALSE(Contains(listener->Tips(), "工件台停止失败"));
    EXPECT_FALSE(Contains(listener->Tips(), "工件台未打开"));
    fake.setFault(acstest::Fault::None);
    driver->m_stageInfo.ClearMovingFlags();

    // Without a link: the refusal names it.
    EXPECT_FALSE(driver->Close());
    listener->Clear();
    ASSERT_TRUE(driver->m_stageInfo.TryBeginMove());
    EXPECT_FALSE(driver->check());
    EXPECT_TRUE(Contains(listener->Tips(), "工件台连接断开，停止未发出"));
    EXPECT_FALSE(Contains(listener->Tips(), "工件台未打开"));
    EXPECT_FALSE(driver->doMove(1, 1));
}

// Commands a silent controller never answers fail the stop once their time-out has passed. The
// controller answers again: motor states read after the stop show both axes at rest, which ends
// the failed stop; the stage is marked standing, says so, and takes moves again.
TEST_F(ACSPLStage, UnansweredStopIsReportedFailed)
{
    config.GetACSPLSetting()->Requestimeout = 300;  // the controller is silent: any bound passes
    Start();
    fake.setFault(acstest::Fault::Silent);
    ASSERT_TRUE(driver->m_stageInfo.TryBeginMove());
    EXPECT_TRUE(mgr->Stop());
    ASSERT_TRUE(WaitUntil([&] { return Contains(listener->Tips(), "工件台停止失败"); }));
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
    // Both commands' time-outs are named, in whichever order they ran out.
    const std::string log = LogText();
    const size_t at = log.find("not acknowledged: ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("KILL (0,1): "), std::string::npos) << line;
    EXPECT_NE(line.find("HALT (0,1): "), std::string::npos) << line;
    ASSERT_TRUE(driver->IsStopUnconfirmed());
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 3);
    const size_t states = listener->States().size();
    fake.setFault(acstest::Fault::None);
    ASSERT_TRUE(WaitUntil([&] { return !driver->IsStopUnconfirmed(); })) << "polls at rest did not end the failed stop";
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    const auto after = listener->States();
    ASSERT_GT(after.size(), states);
    EXPECT_EQ(after.back(), std::make_pair(false, false));
    EXPECT_TRUE(driver->Move(1.0, 1.0));
    EXPECT_EQ(Count(listener->Tips(), "工件台停止失败"), 1u);
}

TEST_F(ACSPLStage, StatusRepliesSetTheFlags)
{
    Start();
    fake.setFault(acstest::Fault::Silent);  // the poll's own replies stay out of the way
    const struct {
        const char* command;
        const char* reply;
        bool STRUCT_STAGE_MOVE_FLAGS::*flag;
        bool on;
    } cases[] = {
        {"MST(0)", "48", &STRUCT_STAGE_MOVE_FLAGS::m_bXInPosition, true},
        {"MST(0)", "48", &STRUCT_STAGE_MOVE_FLAGS::m_bXMoving, true},
        {"MST(0)", "48", &STRUCT_STAGE_MOVE_FLAGS::m_bXStateBit3, false},
        {"MST(1)", "8", &STRUCT_STAGE_MOVE_FLAGS::m_bYStateBit3, true},
        {"MST(1)", "8", &STRUCT_STAGE_MOVE_FLAGS::m_bYInPosition, false},
        {"FAULT(0)", "3", &STRUCT_STAGE_MOVE_FLAGS::m_bXFault, true},
        {"FAULT(0)", "0", &STRUCT_STAGE_MOVE_FLAGS::m_bXFault, false},
        {"FAULT(1)", "5", &STRUCT_STAGE_MOVE_FLAGS::m_bYFault, true},
        {"FAULT(1)", "abc", &STRUCT_STAGE_MOVE_FLAGS::m_bYFault, true},  // not a number: unchanged
        {"FAULT(1)", "-1", &STRUCT_STAGE_MOVE_FLAGS::m_bYFault, false},
    };
    for (const auto& c : cases) {
        driver->USBDataEvent(c.command, c.reply);
        EXPECT_EQ(driver->m_stageInfo.GetMoveFlags().*c.flag, c.on) << c.command << " " << c.reply;
    }
    EXPECT_NE(LogText().find("FAULT(1) reply is not a number: abc"), std::string::npos);
    driver->USBDataEvent("FPOS(0,1)", "12.500000,-3.000000");
    EXPECT_TRUE(PositionIs(12.5, -3.0));
    driver->USBDataEvent("FPOS(0,1)", "12.5");
    driver->USBDataEvent("FPOS(0,1)", "x,1");
    EXPECT_TRUE(PositionIs(12.5, -3.0));
}

TEST_F(ACSPLStage, FaultWordIsClearedPerAxis)
{
    Start();
    fake.setAxisFault(1, 5);
    ASSERT_TRUE(WaitUntil([&] { return Contains(fake.history(), "FCLEAR(1)"); }));
    EXPECT_FALSE(Contains(fake.history(), "FCLEAR(0)"));
    // Replies of 0 release the text: the fault word is read pass after pass.
    const size_t reads = ReadsOf(fake, "FAULT(1)");
    ASSERT_TRUE(WaitUntil([&] { return ReadsOf(fake, "FAULT(1)") >= reads + 3; }));
    EXPECT_FALSE(driver->m_stageInfo.GetMoveFlags().m_bYFault);
}

TEST_F(ACSPLStage, ReconnectionRedoesTheConnectionWorkOnTheSameWorker)
{
    Start();
    fake.dropConnections();
    ASSERT_TRUE(WaitUntil([&] { return Contains(listener->Tips(), "工件台连接错误"); }));
    ASSERT_TRUE(WaitUntil([&] { return Count(listener->Tips(), "工件台连接成功") == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return Count(fake.history(), "FCLEAR(0,1)") == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return Count(fake.history(), "SETTLE(0)=20") == 2; }));
    EXPECT_TRUE(driver->IsWorkerRunning());
    fake.setPosition(0, 3.0);
    EXPECT_TRUE(PositionIs(3.0, 0.0));
}

// A controller that cannot be reached is a lost link while it is away: an exposure's field
// step ends on it, and a stop says that it could not be sent.
TEST_F(ACSPLStage, AnUnreachableControllerIsALostLink)
{
    Start();
    EXPECT_FALSE(mgr->IsLinkDown());
    ASSERT_TRUE(fake.stopListening());
    fake.dropConnections();
    EXPECT_TRUE(WaitUntil([&] { return mgr->IsLinkDown(); })) << "the lost controller was not seen";
    EXPECT_FALSE(mgr->Stop());
    EXPECT_EQ(listener->Tips().back(), "工件台连接断开，停止未发出");
    ASSERT_TRUE(fake.startListening());
    EXPECT_TRUE(WaitUntil([&] { return !mgr->IsLinkDown(); }));
}

TEST_F(ACSPLStage, SilentControllerNeitherStallsThePollNorPassesAMove)
{
    Start();
    fake.setFault(acstest::Fault::Silent);
    EXPECT_FALSE(driver->doMove(1.0, 2.0));
    // The unanswered reads time out and are released, so the poll resumes when answers return.
    fake.setPosition(1, 4.0);
    fake.setFault(acstest::Fault::None);
    EXPECT_TRUE(PositionIs(0.0, 4.0));
}

// A controller silent for longer than the client has call ids: the stage can still be stopped
// once it answers again, and the failed reads of the poll leave a line now and then, not one
// per read.
TEST_F(ACSPLStage, AfterALongSilenceTheStageStopsAndTheLogStaysSmall)
{
    config.GetACSPLSetting()->Requestimeout = 20;
    Start();
    fake.setFault(acstest::Fault::Silent);
    ASSERT_TRUE(fake.waitForFrames(600, std::chrono::seconds(60))) << "the poll went quiet";
    const std::string log = LogText();
    size_t failed = 0;
    for (size_t at = log.find("read of FPOS(0,1) failed"); at != std::string::npos;
         at = log.find("read of FPOS(0,1) failed", at + 1))
        ++failed;
    EXPECT_LE(failed, 10u) << "one line per failed read";

    fake.setPosition(1, 4.0);
    fake.setFault(acstest::Fault::None);
    ASSERT_TRUE(PositionIs(0.0, 4.0)) << "the poll did not resume";
    fake.clearHistory();
    EXPECT_TRUE(driver->check());
    EXPECT_TRUE(WaitUntil([&] {
        const auto history = fake.history();
        return std::find(history.begin(), history.end(), "KILL (0,1)") != history.end();
    }));
}

TEST_F(ACSPLStage, UnreachableOrUnsetControllerFailsCleanly)
{
    ASSERT_TRUE(fake.stopListening()) << "waited for the fake controller to stop listening";
    ASSERT_TRUE(mgr->Init());  // the attempt is under way
    EXPECT_TRUE(WaitUntil([&] { return Count(listener->Tips(), "工件台连接错误") >= 2; }));
    EXPECT_FALSE(driver->IsOpen());
    EXPECT_FALSE(driver->doMove(1.0, 1.0));
    EXPECT_FALSE(driver->check());
    EXPECT_FALSE(driver->IsWorkerRunning());

    TearDown();
    SetUp();
    config.GetACSPLSetting()->IP = "";
    EXPECT_FALSE(driver->Open());
    EXPECT_NE(LogText().find("[ACSPL] IP is empty"), std::string::npos);

    TearDown();
    SetUp();
    config.GetACSPLSetting()->OpenModel = false;
    EXPECT_TRUE(driver->Open());
    EXPECT_FALSE(driver->IsOpen());
    EXPECT_FALSE(driver->doMove(1.0, 1.0));
    EXPECT_EQ(fake.connectionsAccepted(), 0);
}

}  // namespace
