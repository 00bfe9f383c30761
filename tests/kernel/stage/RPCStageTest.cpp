// The RPC stage driver through the manager against a stand-in TravineServer run as a second
// process, with the "TravineServer" connection opened from System/ZRUtils.ini.
#include "StageTestSupport.h"

#include "../../ZRUtils/LogCapture.h"
#include "FakeTravineServerEnv.h"
#include "exposure/PGNetwork.h"
#include "stage/RPCStageControl.h"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <future>

using namespace Travine;
using stagetest::RecordingStageListener;
using stagetest::WaitUntil;

namespace {

constexpr const char* kSecret = stagetest::FakeTravineServerEnv::kSecret;

class RpcStage : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        rpc = std::make_unique<stagetest::FakeTravineServerEnv>(m_dir);
        BaseConfig* b = config.GetBaseSetting();
        b->OpenWorkstageModel = true;
        b->Type = 4;
        config.GetACSPLSetting()->PosMaxLimit = 25.0;
        config.GetACSPLSetting()->PosMinLimit = -25.0;
    }
    void TearDown() override
    {
        if (mgr)
            mgr->UnInit();
        mgr.reset();
        rpc.reset();
        StageEnvTest::TearDown();
    }
    void StartServer(const std::string& fake = "") { ASSERT_TRUE(rpc->Start(fake)); }
    void WriteClientConfig(const std::string& secret = kSecret, mode_t mode = 0600, int invokeTimeoutMs = 10000,
                           int pingMs = 3000)
    {
        rpc->WriteClientConfig(secret, mode, invokeTimeoutMs, pingMs);
    }
    void Start()
    {
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetStageControlUIEvent(listener);
        driver = dynamic_cast<RPCStageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        driver->SetStatusPeriod(100);
        driver->m_stageInfo.SetArrivalPause(0);
        STRUCT_STAGE_LBC_SETTING s = driver->m_stageInfo.GetLBCSettingInfo();
        s.m_dbStableTime = 0.0;
        driver->m_stageInfo.SetLBCSettingInfo(s);
        ASSERT_TRUE(mgr->Init());
    }
    bool TipSeen(const std::string& tip, int count = 1, int timeoutMs = 20000)
    {
        return WaitUntil(
            [&] {
                const auto t = listener->Tips();
                return std::count(t.begin(), t.end(), tip) >= count;
            },
            timeoutMs);
    }
    std::string ServerOut() { return rpc->Output(); }

    zrtest::LogCapture zrLog;
    std::unique_ptr<stagetest::FakeTravineServerEnv> rpc;
    CPGNetwork link;
    std::unique_ptr<CStageControlMgr> mgr;
    RPCStageControl* driver = nullptr;
    std::shared_ptr<RecordingStageListener> listener = std::make_shared<RecordingStageListener>();
};

TEST_F(RpcStage, MovesArePolledToTheirEndAndStopsNotify)
{
    StartServer();
    WriteClientConfig();
    Start();
    ASSERT_TRUE(TipSeen("工件台连接成功"));
    EXPECT_TRUE(driver->IsOpen());
    // The poll after connecting finds the stage standing and reports it.
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 1; }));
    listener->Clear();

    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.0, 2.0));
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return ServerOut().find("move x=1 y=2 option=0") != std::string::npos; }));
    const STRUCT_STAGE_STATE_INFO s = driver->m_stageInfo.GetStageStateInfo();
    EXPECT_EQ(s.m_dbCurGX, 1.0);
    EXPECT_EQ(s.m_dbCurGY, 2.0);
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    EXPECT_EQ(listener->Finished(), 1);
    EXPECT_GE(listener->coordinateUpdates.load(), 4);  // 0.25 mm per read: polled until there

    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(6.0, 6.0));
    ASSERT_TRUE(WaitUntil([&] { return ServerOut().find("move x=6") != std::string::npos; }));
    EXPECT_TRUE(mgr->Stop());
    ASSERT_TRUE(WaitUntil([&] { return ServerOut().find("stopmove") != std::string::npos; }));
    // A read already on its way may still see the stage moving; the next one ends the poll.
    EXPECT_TRUE(WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); }));

    EXPECT_FALSE(mgr->GoHome());
    EXPECT_FALSE(mgr->GoHomeAbort());
    EXPECT_FALSE(mgr->setStageReset());
}

TEST_F(RpcStage, RefusedMoveLeavesNoMovingFlag)
{
    StartServer("refuse = 1\n");
    WriteClientConfig();
    Start();
    ASSERT_TRUE(TipSeen("工件台连接成功"));
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.0, 2.0));
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("RPCStageControl doMove Error, because RPC error.") != std::string::npos; }));
    // The refusal is logged before the state is reset: wait for both.
    ASSERT_TRUE(WaitUntil([&] { return !driver->m_stageInfo.IsMoving() && driver->m_stageInfo.GetRunState() == 0; }));
    // The server's output travels through a pipe of its own: it may arrive after the reply.
    EXPECT_TRUE(WaitUntil([&] { return ServerOut().find("move x=1 y=2 option=0 refused") != std::string::npos; }));
    EXPECT_TRUE(mgr->StageControlMoveByCustomUI(1.0, 2.0));  // not refused as busy
}

TEST_F(RpcStage, FailedPositionReadsEndThePollWithoutAStuckFlag)
{
    const struct {
        const char* fake;
        const char* line;
    } cases[] = {
        {"invalid = 1\n", "RPCStageControl getPosition failed"},
        {"noPosition = 1\n", "RPCStageControl getPosition failed.rpcError:404"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        StartServer(c.fake);
        WriteClientConfig();
        Start();
        ASSERT_TRUE(TipSeen("工件台连接成功")) << c.fake;
        ASSERT_TRUE(WaitUntil([&] { return LogText().find(c.line) != std::string::npos; })) << c.fake;
        ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.0, 2.0)) << c.fake;
        ASSERT_TRUE(WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); }, 8000)) << c.fake;
        EXPECT_EQ(marks->finished.load(), 0) << c.fake;
        EXPECT_TRUE(driver->IsOpen()) << c.fake;
        // Nothing shows the stage standing: it counts as lost, not as at rest.
        EXPECT_TRUE(mgr->IsLinkDown()) << c.fake << ": a stage whose position cannot be read counted as standing";
    }
}

// The first position reads fail with the server there: the stage is not known to stand (a lost
// link for the exposure and the panel) until a read shows it standing again.
TEST_F(RpcStage, AStageWhosePositionCannotBeReadIsLostUntilAReadShowsItStanding)
{
    StartServer("invalidReads = 15\n");
    WriteClientConfig();
    Start();
    ASSERT_TRUE(TipSeen("工件台连接成功"));
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("position reads failed in a row") != std::string::npos; }));
    EXPECT_TRUE(mgr->IsLinkDown());
    ASSERT_TRUE(WaitUntil([&] { return !mgr->IsLinkDown(); })) << "the position read again was not taken";
    EXPECT_NE(LogText().find("a position read shows the stage standing again"), std::string::npos);
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.0, 2.0));
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 1; }));
    EXPECT_FALSE(mgr->IsLinkDown());
}

TEST_F(RpcStage, WithoutServerOrFileMovesFail)
{
    for (int variant : {0, 1, 2, 3, 4}) {
        const bool file = variant == 1 || variant == 2;
        const std::string settings = (m_dir.path() / "System/ZRUtils.ini").string();
        std::filesystem::remove_all(settings);
        if (variant == 1)
            WriteClientConfig();  // names a port where nothing listens
        if (variant == 2)
            ::chmod(m_dir.writeFile("System/ZRUtils.ini", "[TravineServer\nurl ws:/\x01\n=\n[[").c_str(), 0600);
        if (variant == 3) {
            ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);  // opening it would wait for a writer
        }
        if (variant == 4)
            std::filesystem::create_directories(settings);
        Start();
        if (variant >= 3) {
            EXPECT_NE(LogText().find("System/ZRUtils.ini is not a regular file"), std::string::npos) << variant;
        }
        EXPECT_FALSE(driver->IsOpen());
        EXPECT_FALSE(mgr->StageControlMoveByCustomUI(1.0, 2.0));
        EXPECT_NE(LogText().find("RPCStageControl doMove Error, because RPC error:-1!"), std::string::npos);
        EXPECT_EQ(listener->Tips().back(), "工件台未打开");
        EXPECT_FALSE(driver->m_stageInfo.IsMoving());
        EXPECT_FALSE(mgr->Stop());
        if (!file) {
            EXPECT_NE(LogText().find("System/ZRUtils.ini"), std::string::npos);
        }
        mgr->UnInit();
        mgr.reset();
    }
}

TEST_F(RpcStage, LosingAndRegainingTheServer)
{
    StartServer();
    WriteClientConfig();
    Start();
    ASSERT_TRUE(TipSeen("工件台连接成功"));
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 1; }));
    rpc->server->kill(SIGKILL);
    ASSERT_TRUE(TipSeen("工件台连接错误"));
    EXPECT_FALSE(driver->IsOpen());
    StartServer();
    ASSERT_TRUE(TipSeen("工件台连接成功", 2, 20000));
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 2; }));  // the poll after reconnecting
}

TEST_F(RpcStage, SecretIsCheckedAndNeverLogged)
{
    StartServer();
    WriteClientConfig("wrong-secret");
    Start();
    EXPECT_FALSE(TipSeen("工件台连接成功", 1, 1500));
    EXPECT_FALSE(driver->IsOpen());
    mgr->UnInit();
    mgr.reset();

    WriteClientConfig(kSecret, 0644);
    Start();
    EXPECT_NE(LogText().find("has mode 0644"), std::string::npos);
    EXPECT_FALSE(TipSeen("工件台连接成功", 1, 1000));
    EXPECT_EQ(LogText().find(kSecret), std::string::npos);
    EXPECT_EQ(zrLog.count(kSecret), 0);
    EXPECT_EQ(zrLog.count("wrong-secret"), 0);
}

TEST_F(RpcStage, UnInitDuringAPollReturnsAtOnce)
{
    StartServer();
    WriteClientConfig();
    Start();
    ASSERT_TRUE(TipSeen("工件台连接成功"));
    // From the next pass on, a status period far longer than the test: an UnInit that waited
    // out the status loop's sleep would not come back within the bound below.
    driver->SetStatusPeriod(600000);
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 1; }));
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(20.0, 20.0));  // 80 reads
    ASSERT_TRUE(WaitUntil([&] { return listener->coordinateUpdates.load() >= 3; }));
    auto uninit = std::async(std::launch::async, [&] { return mgr->UnInit(); });
    ASSERT_EQ(uninit.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "UnInit did not return while the status loop slept and a position poll ran";
    EXPECT_TRUE(uninit.get());
    // The poll was cut short: it neither read on to the move's end nor reported one.
    EXPECT_LT(listener->coordinateUpdates.load(), 80);
    EXPECT_EQ(marks->finished.load(), 1);
}

// The server accepted the link and then froze: the status call waits for an answer far
// longer than the test (its time-out, and no keep-alive ends the link); the close cuts it short.
TEST_F(RpcStage, UnInitWithAFrozenServerDoesNotWaitForItsAnswers)
{
    StartServer();
    WriteClientConfig(kSecret, 0600, 600000, 0);
    Start();
    ASSERT_TRUE(TipSeen("工件台连接成功")) << travine::test::ReadFile(m_dir.path() / "server.log") << zrLog.dump();
    driver->SetSilenceLimit(300);
    ASSERT_TRUE(rpc->Freeze());
    ASSERT_TRUE(WaitUntil([&] { return mgr->IsNotAnswering(); })) << "the status call did not wait on the frozen server";
    auto uninit = std::async(std::launch::async, [&] { return mgr->UnInit(); });
    const bool returned = uninit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    rpc->Thaw();
    ASSERT_TRUE(returned) << "UnInit waited for the frozen server's answer";
    uninit.get();
}

// The stop goes out as a notification the server answers nothing to: it counts only once a
// position read asked after it shows the stage standing. Frozen, the server leaves the stop
// unconfirmed and the stage marked moving ("工件台停止失败" once its time-out passed); resumed,
// it stops the stage, and the next read ends the stop: the stage takes moves again.
TEST_F(RpcStage, AStopCountsOnlyOnceAReadShowsTheStageStanding)
{
    StartServer();
    WriteClientConfig(kSecret, 0600, 600000, 0);
    Start();
    // What the stage and the server showed, for a wait that ran out.
    const auto seen = [&] {
        std::string tips;
        for (const auto& t : listener->Tips())
            tips += " [" + t + "]";
        return "moving=" + std::to_string(driver->m_stageInfo.IsMoving()) +
               " unconfirmed=" + std::to_string(driver->IsStopUnconfirmed()) +
               " updates=" + std::to_string(listener->coordinateUpdates.load()) + " tips:" + tips +
               "\nserver threads (id:state): " + travine::test::ThreadStates(rpc->server->pid()) +
               "\nserver output:\n" + ServerOut() + "\nclient RPC log:\n" + zrLog.dump() + "\nserver log:\n" +
               travine::test::ReadFile(m_dir.path() / "server.log");
    };
    ASSERT_TRUE(TipSeen("工件台连接成功")) << seen();
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 1; })) << seen();
    driver->SetStopTimeout(300);
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(20.0, 20.0));
    ASSERT_TRUE(WaitUntil([&] { return listener->coordinateUpdates.load() >= 3; })) << seen();
    // Only a server that has stopped can be known not to take the stop.
    ASSERT_TRUE(rpc->Freeze());
    EXPECT_TRUE(mgr->Stop());
    EXPECT_TRUE(driver->m_stageInfo.IsMoving()) << "stopped before the server took the stop";
    ASSERT_TRUE(TipSeen("工件台停止失败")) << seen();
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
    EXPECT_TRUE(driver->IsStopUnconfirmed());
    EXPECT_EQ(ServerOut().find("stopmove"), std::string::npos);
    rpc->Thaw();
    ASSERT_TRUE(WaitUntil([&] { return ServerOut().find("stopmove") != std::string::npos; })) << seen();
    // The move's own poll may see the stage standing a read before the stop's read does (the
    // stop's wait runs after it on the driver's thread): the stop is done once both have.
    ASSERT_TRUE(WaitUntil([&] { return !driver->m_stageInfo.IsMoving() && !driver->IsStopUnconfirmed(); }))
        << "the stop was never seen done: " << seen();
    const auto tips = listener->Tips();
    EXPECT_EQ(std::count(tips.begin(), tips.end(), std::string("工件台停止失败")), 1);
    EXPECT_TRUE(mgr->StageControlMoveByCustomUI(1.0, 1.0));  // not refused as "工件台正在运行"
}

// A server that went away is a lost link at once, not at the next status poll: the exposure
// worker's field step ends on it, and a stop says that it could not be sent.
TEST_F(RpcStage, AKilledServerIsALostLink)
{
    StartServer();
    WriteClientConfig();
    Start();
    ASSERT_TRUE(TipSeen("工件台连接成功"));
    EXPECT_FALSE(mgr->IsLinkDown());
    driver->SetStatusPeriod(600000);  // from the next pass on no status poll tells the loss
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 1; }));
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(20.0, 20.0));
    rpc->server->kill(SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return mgr->IsLinkDown(); })) << "the lost server was not seen";
    // A stop cannot reach it, and says why.
    EXPECT_FALSE(mgr->Stop());
    EXPECT_EQ(listener->Tips().back(), "工件台连接断开，停止未发出");
    mgr->UnInit();
    EXPECT_FALSE(mgr->IsLinkDown());  // closed: no link to lose
}

// A move's call to a frozen server is no task of the driver: closing does not wait for its
// answer (the call's own time-out lies far beyond the test).
TEST_F(RpcStage, UnInitWithAMoveOutstandingOnAFrozenServerReturns)
{
    StartServer();
    WriteClientConfig(kSecret, 0600, 600000, 0);
    Start();
    ASSERT_TRUE(TipSeen("工件台连接成功"));
    ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() == 1; }));
    ASSERT_TRUE(rpc->Freeze());
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.0, 2.0));
    auto uninit = std::async(std::launch::async, [&] { return mgr->UnInit(); });
    const bool returned = uninit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    rpc->Thaw();
    ASSERT_TRUE(returned) << "UnInit waited for the frozen server's answer to the move";
    uninit.get();
}

}  // namespace
