// The stage drivers against stand-in controllers in processes of their own (stage_standin),
// frozen with SIGSTOP and resumed with SIGCONT by their process ids, as controllers that hang in
// the middle of a move.
#include "StageTestSupport.h"
#include "StandInProcesses.h"

#include "PeerProcess.h"
#include "exposure/ExposureControl.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "exposure/ExposureStage.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "stage/ACSPLStageControl.h"
#include "stage/PPX50StageControl.h"
#include "stage/StageText.h"

#include "kernel/exposure_db/ExposureDbFixture.h"
#include "kernel/exposure_db/ExposureLayerWriter.h"

#include "PeerHost.h"
#include "TrvTcpServer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

using namespace Travine;
using stagetest::WaitUntil;
using Clock = std::chrono::steady_clock;
using namespace standin;

namespace {

// Records every position the stage display was told of: the listener hears of a change just
// before the cache takes it, so each call reads the value shown until then.
class PositionRecorder : public stagetest::RecordingStageListener {
public:
    void StageControlUpdateCoordinateInfoEvent() override
    {
        RecordingStageListener::StageControlUpdateCoordinateInfoEvent();
        StageControlBase* d = driver.load();
        if (!d)
            return;
        const STRUCT_STAGE_STATE_INFO s = d->m_stageInfo.GetStageStateInfo();
        std::lock_guard<std::mutex> lock(m);
        shown.emplace_back(s.m_dbCurGX, s.m_dbCurGY);
    }
    std::vector<std::pair<double, double>> Shown()
    {
        std::lock_guard<std::mutex> lock(m);
        return shown;
    }
    void ClearShown()
    {
        std::lock_guard<std::mutex> lock(m);
        shown.clear();
    }
    std::atomic<StageControlBase*> driver{nullptr};

private:
    std::mutex m;
    std::vector<std::pair<double, double>> shown;
};

class PPX50Frozen : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        peer = std::make_unique<PPX50Process>(m_dir.path() / "ppx50.out");
        ASSERT_TRUE(peer->ok()) << peer->Output();
        UsePPX50StandIn(config, linkPath.empty() ? peer->ReadyText() : PointLink(peer->ReadyText()));
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetStageControlUIEvent(listener);
        driver = dynamic_cast<CPPX50StageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        listener->driver = driver;
        TuneForTheStandIn(driver);
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }))
            << "the stage did not come up at rest; the controller saw:\n" << peer->Output();
    }
    void TearDown() override
    {
        if (peer)
            peer->Resume();
        listener->driver = nullptr;
        mgr.reset();
        peer.reset();
        if (!linkPath.empty())
            std::filesystem::remove(linkPath);
        StageEnvTest::TearDown();
    }
    // Points the device link at the pseudo-terminal, at once (as a USB adapter plugged in
    // appears under its stable name); returns the link.
    std::string PointLink(const std::string& pty)
    {
        const std::string next = linkPath + ".next";
        std::filesystem::remove(next);
        std::filesystem::create_symlink(pty, next);
        std::filesystem::rename(next, linkPath);
        return linkPath;
    }
    std::pair<double, double> Shown() const
    {
        const STRUCT_STAGE_STATE_INFO s = driver->m_stageInfo.GetStageStateInfo();
        return {s.m_dbCurGX, s.m_dbCurGY};
    }
    // The display shows the position the controller answered last, on both axes, and the
    // controller has answered position queries since the given counts.
    bool ShowsTheControllers(size_t xSince, size_t ySince) const
    {
        const auto [x, nx] = peer->LastPosition(1);
        const auto [y, ny] = peer->LastPosition(2);
        const auto [sx, sy] = Shown();
        return nx > xSince && ny > ySince && std::fabs(sx - x) < 1e-9 && std::fabs(sy - y) < 1e-9;
    }
    bool MoveAndFinish(double x, double y)
    {
        const int before = marks->finished.load();
        return mgr->StageControlMoveByCustomUI(x, y) && WaitUntil([&] { return marks->finished.load() > before; }, 60000);
    }

    std::unique_ptr<PPX50Process> peer;
    // Set: the driver opens the controller through this symbolic link (under /dev, where the
    // driver takes devices from), not its pseudo-terminal.
    std::string linkPath;
    CPGNetwork link;
    std::unique_ptr<CStageControlMgr> mgr;
    CPPX50StageControl* driver = nullptr;
    std::shared_ptr<PositionRecorder> listener = std::make_shared<PositionRecorder>();
};

// The controller freezes in the middle of a move for several reply time-outs (a few seconds of a
// machine's 5 s), with or without a stop asked meanwhile. Once it answers again, every reply
// goes to its own query: within a poll period and a second the display shows the controller's
// position, the move (or, after the stop, the next move) ends as a finished move where it was
// sent, and no position shown was ever a status or off the stage's path.
TEST_F(PPX50Frozen, RepliesStayWithTheirQueriesAfterAFreeze)
{
    const struct {
        int replyTimeouts;
        bool stop;
    } cases[] = {{4, false}, {4, true}, {10, false}, {10, true}};
    double from = 0.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.replyTimeouts) + " reply time-outs, stop " + (c.stop ? "asked" : "not asked"));
        const double to = from + 1.5;  // a status shown as a position (0 or 8) lies off every path
        ASSERT_TRUE(MoveAndFinish(from, from));
        listener->ClearShown();
        const int finishedBefore = marks->finished.load();
        const size_t timeoutsBefore = stagetest::CountOf(LogText(), "CSerialUSB::ReadData no reply within");
        ASSERT_TRUE(mgr->StageControlMoveByCustomUI(to, to));
        ASSERT_TRUE(WaitUntil([&] { return Shown().first >= from + 0.5; })) << "the move did not get under way";
        ASSERT_TRUE(peer->Freeze());
        const auto frozenAt = Clock::now();
        if (c.stop) {
            ASSERT_TRUE(WaitUntil([&] {
                return stagetest::CountOf(LogText(), "CSerialUSB::ReadData no reply within") > timeoutsBefore;
            }));
            EXPECT_TRUE(mgr->Stop());
        }
        std::this_thread::sleep_until(frozenAt + std::chrono::milliseconds(c.replyTimeouts * kReplyTimeoutMs));
        ASSERT_GT(stagetest::CountOf(LogText(), "CSerialUSB::ReadData no reply within"), timeoutsBefore)
            << "no query timed out in the freeze";
        const size_t xAnswered = peer->LastPosition(1).second, yAnswered = peer->LastPosition(2).second;
        peer->Resume();
        const auto resumedAt = Clock::now();
        ASSERT_TRUE(WaitUntil([&] { return ShowsTheControllers(xAnswered, yAnswered); }, 60000))
            << "shown " << Shown().first << ", " << Shown().second << "; the controller is at "
            << peer->LastPosition(1).first << ", " << peer->LastPosition(2).first;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumedAt).count();
        std::printf("[ figure ] the controller's position shown %lld ms after it answered again\n", (long long)took);
        EXPECT_LE(took, kPollMs + 1000) << "the position shown was not the controller's within a poll and a second";
        if (c.stop)
            ASSERT_TRUE(MoveAndFinish(to, to)) << "the move after the stop did not finish";
        else
            ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() > finishedBefore && !driver->m_stageInfo.IsMoving(); }, 60000));
        EXPECT_TRUE(WaitUntil([&] { return std::fabs(Shown().first - to) < 1e-9 && std::fabs(Shown().second - to) < 1e-9; }))
            << Shown().first << ", " << Shown().second;
        EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
        EXPECT_FALSE(driver->m_stageInfo.IsMoving());
        for (const auto& [x, y] : listener->Shown()) {
            EXPECT_TRUE(x >= from - 1e-9 && x <= to + 1e-9) << "X shown " << x;
            EXPECT_TRUE(y >= from - 1e-9 && y <= to + 1e-9) << "Y shown " << y;
        }
        EXPECT_EQ(stagetest::CountOf(LogText(), "reply is not a number"), 0u);
        from = to;
    }
}

// The controller's line reached through a stable device name, a link to its pseudo-terminal.
class PPX50Replugged : public PPX50Frozen {
protected:
    PPX50Replugged() { linkPath = "/dev/shm/travine-ppx50-" + std::to_string(::getpid()); }
};

// The line goes away in the middle of a move (the USB adapter pulled: the stand-in killed, its
// pseudo-terminal gone) and a new one comes at the same name (plugged again) to the controller
// still travelling or already at the target. While it is gone the link is down, the reopen is
// tried again and again and the stage counts as moving; once it is back the move ends as a
// finished move only on status reads of the new line saying both axes stand, and the position
// shown is the controller's.
TEST_F(PPX50Replugged, ALostLineIsReopenedAndTheMoveEndsOnAStatusRead)
{
    double from = 0.0;
    int plugged = 0;
    for (const bool arrived : {false, true}) {
        SCOPED_TRACE(arrived ? "at the target when plugged again" : "still travelling when plugged again");
        const double to = from + 1.5;
        const int finishedBefore = marks->finished.load();
        const auto tips = [&](const std::string& tip) {
            const auto all = listener->Tips();
            return size_t(std::count(all.begin(), all.end(), tip));
        };
        const size_t downTips = tips("工件台连接错误"), upTips = tips("工件台连接成功");
        ASSERT_TRUE(mgr->StageControlMoveByCustomUI(to, to));
        ASSERT_TRUE(WaitUntil([&] { return Shown().first >= from + 0.3; })) << "the move did not get under way";
        peer->Kill();
        // The adapter pulled takes its device name with it: left in place, the name would lead
        // to whatever pseudo-terminal takes the dead one's number next, another test's stand-in
        // among them when tests run side by side.
        std::filesystem::remove(linkPath);
        const PPX50State left = peer->States().back();
        ASSERT_TRUE(left.Moving()) << "the move ended before the line went";
        ASSERT_TRUE(WaitUntil([&] { return mgr->IsLinkDown(); })) << "the lost line was not seen";
        ASSERT_TRUE(WaitUntil([&] { return tips("工件台连接错误") == downTips + 1; }));
        const std::string openFailed = "CSerialUSB::OpenDevice CreateFile Failed!";
        const size_t failedOpens = stagetest::CountOf(LogText(), openFailed);
        ASSERT_TRUE(WaitUntil([&] { return stagetest::CountOf(LogText(), openFailed) >= failedOpens + 2; }))
            << "the device was not opened again";
        EXPECT_TRUE(mgr->IsLinkDown());
        EXPECT_TRUE(driver->m_stageInfo.IsMoving());
        EXPECT_EQ(driver->m_stageInfo.GetRunState(), 1);
        EXPECT_EQ(marks->finished.load(), finishedBefore) << "the move counted as ended with the line gone";

        const std::vector<double> state =
            arrived ? std::vector<double>{to, to, to, to} : std::vector<double>{left.x, left.y, to, to};
        peer = std::make_unique<PPX50Process>(m_dir.path() / ("ppx50-" + std::to_string(++plugged) + ".out"), kStep,
                                              state);
        ASSERT_TRUE(peer->ok()) << peer->Output();
        PointLink(peer->ReadyText());
        ASSERT_TRUE(WaitUntil([&] { return !mgr->IsLinkDown() && tips("工件台连接成功") == upTips + 1; }))
            << "the line did not come back";
        ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() > finishedBefore; }, 60000))
            << "the move did not end; the controller saw:\n" << peer->Output();
        // The controller printed each command before it answered it: the status reads that
        // ended the move are in its output already.
        const std::string seen = peer->Output();
        for (const int axis : {1, 2}) {
            bool standing = false;
            std::istringstream in(seen);
            for (std::string line; std::getline(in, line);)
                standing = standing || (line.rfind("cmd " + std::to_string(axis) + "STA?", 0) == 0 &&
                                        line.find(" x " + FormatFixed(to, 4) + " y " + FormatFixed(to, 4) + " tx") !=
                                            std::string::npos);
            EXPECT_TRUE(standing) << "the move ended with no status read of axis " << axis << " at the target";
        }
        EXPECT_TRUE(WaitUntil([&] { return std::fabs(Shown().first - to) < 1e-9 && std::fabs(Shown().second - to) < 1e-9; }))
            << Shown().first << ", " << Shown().second;
        EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
        EXPECT_FALSE(driver->m_stageInfo.IsMoving());
        EXPECT_EQ(tips("工件台连接错误"), downTips + 1);
        EXPECT_EQ(stagetest::CountOf(LogText(), "reply is not a number"), 0u);
        from = to;
    }
}


// The stage standing, the controller's process killed (its line gone): a status read every poll
// period finds the lost line within two periods, and a start is refused for it.
TEST_F(PPX50Frozen, AnIdleLineLostIsKnownWithinTwoPollPeriods)
{
    constexpr int32_t kPeriodMs = 1000;  // the machine's poll period
    config.GetPPX50Setting()->PosDelay = kPeriodMs;
    // A period with the new setting has begun.
    const size_t reads = peer->Count("cmd 1STA?");
    ASSERT_TRUE(WaitUntil([&] { return peer->Count("cmd 1STA?") >= reads + 2; }, 60000))
        << "the standing stage's status is not read:\n" << peer->Output();
    EXPECT_FALSE(mgr->IsLinkDown());
    peer->Kill();
    const auto killed = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return mgr->IsLinkDown(); }, 60000)) << "the lost line was never seen";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    std::printf("[ figure ] the idle line's loss was seen %lld ms after it went (poll period %d ms)\n", (long long)took,
                int(kPeriodMs));
    EXPECT_LE(took, 2 * kPeriodMs) << "the lost line was not known within two poll periods";
}

// The controller switched on late: frozen before Init for longer than a reply time-out (6 and
// 12 s at the machine's own timings, 5 s replies and a 1 s poll), it counts as not answering,
// which the operator is told; once it answers, it is started up (its parameters written), its
// position is read within a poll period and a second, and a move finishes.
class PPX50SwitchedOnLate : public stagetest::StageEnvTest {
protected:
    void TearDown() override
    {
        if (peer)
            peer->Resume();
        mgr.reset();
        peer.reset();
        StageEnvTest::TearDown();
    }
    void Run(int frozenMs)
    {
        SCOPED_TRACE("frozen " + std::to_string(frozenMs) + " ms before Init");
        // A listener of this run's own: the tip of the run before would meet the count below at
        // once, and this run's tip, come first on a busy machine, would make it two.
        listener = std::make_shared<stagetest::RecordingStageListener>();
        peer = std::make_unique<PPX50Process>(m_dir.path() / ("late-" + std::to_string(frozenMs) + ".out"));
        ASSERT_TRUE(peer->ok()) << peer->Output();
        UsePPX50StandIn(config, peer->ReadyText());
        config.GetPPX50Setting()->PosDelay = 1000;
        config.GetPPX50Setting()->SendDelay = 5;
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetStageControlUIEvent(listener);
        auto* driver = dynamic_cast<CPPX50StageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        driver->SetNotifyDelay(0);
        driver->m_stageInfo.SetArrivalPause(0);
        ASSERT_TRUE(peer->Freeze());
        const auto frozen = Clock::now();
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(WaitUntil([&] { return mgr->IsNotAnswering(); }, 60000)) << "the silent controller is not seen so";
        ASSERT_TRUE(WaitUntil([&] { return stagetest::CountOf(::testing::PrintToString(listener->Tips()), "工件台无应答") == 1; }))
            << ::testing::PrintToString(listener->Tips());
        std::this_thread::sleep_until(frozen + std::chrono::milliseconds(frozenMs));
        EXPECT_EQ(peer->LastPosition(1).second, 0u);
        peer->Resume();
        const auto resumed = Clock::now();
        ASSERT_TRUE(WaitUntil([&] { return driver->m_stageInfo.IsPositionReadSinceRest() && peer->LastPosition(2).second > 0; }, 60000))
            << "no position was read once the controller answered:\n" << peer->Output();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed).count();
        std::printf("[ figure ] the late controller's position read %lld ms after it answered\n", (long long)took);
        EXPECT_LE(took, 1000 + 1000) << "the position was not read within a poll period and a second";
        EXPECT_EQ(peer->Count("cmd 0DEC100.000"), 1u) << "the parameters did not reach the controller once";
        EXPECT_TRUE(WaitUntil([&] { return !mgr->IsNotAnswering(); }));
        const int finished = marks->finished.load();
        ASSERT_TRUE(mgr->StageControlMoveByCustomUI(0.3, 0.2));
        ASSERT_TRUE(WaitUntil([&] { return marks->finished.load() > finished; }, 60000)) << "the move did not finish";
        EXPECT_NEAR(peer->LastPosition(1).first, 0.3, 1e-9);
        EXPECT_NEAR(peer->LastPosition(2).first, 0.2, 1e-9);
    }
    CPGNetwork link;
    std::unique_ptr<PPX50Process> peer;
    std::unique_ptr<CStageControlMgr> mgr;
    std::shared_ptr<stagetest::RecordingStageListener> listener = std::make_shared<stagetest::RecordingStageListener>();
};

TEST_F(PPX50SwitchedOnLate, TheControllerComesUpWhenItAnswers)
{
    for (const int frozenMs : {6000, 12000}) {
        ASSERT_NO_FATAL_FAILURE(Run(frozenMs));
        TearDown();
        SetUp();
    }
}

// A job whose field step meets an ACS controller frozen before it: the step's commands wait on
// the controller, and 停止曝光, or the shut-down of the exposure and then of the stage (the
// kernel's order), ends the job within a second of the call, leaving the controller marked not
// answering. The time taken is printed for the record.
class AcsFrozenStep : public travine::test::ExposureDbTest {
protected:
    static constexpr uint64_t kLayer = 5;

    void SetUp() override
    {
        ExposureDbTest::SetUp();
        BaseConfig* b = config.GetBaseSetting();
        b->OpenExposureModel = false;  // the dry run: the stage is what the job waits on
        b->OpenWorkstageModel = true;
        b->Type = 3;
        b->MaxFTValue = 200.0;
        b->MinFTValue = -200.0;
        CExposureStage::SetInstance(nullptr);
        exposure.SetExposureUIEvent(tips);
        ExposureWorkerTimings t;
        t.DwellSettleMs = 1;
        t.ReplyPollMs = 10;
        t.OfflineSubFieldMs = 1;
        t.StagePollMs = 5;
        t.StageMoveMarginMs = 600000;
        exposure.SetTimings(t);
        travine::test::WriteExposureLayer(kLayer, 2, [](int, int) { return travine::test::EveryRecordKind(); });
    }
    void TearDown() override
    {
        if (peer)
            peer->Resume();
        exposure.UnInit();
        if (mgr)
            mgr->UnInit();
        mgr.reset();
        peer.reset();
        ExposureDbTest::TearDown();
    }
    // The stand-in, the stage on it, and the job started with the controller frozen, up to the
    // field step's first command waiting on it.
    void StartFrozenStep()
    {
        peer = std::make_unique<stagetest::PeerProcess>(STAGE_STANDIN, std::vector<std::string>{"acs", "600000"},
                                                        m_dir.path() / "acs.out", "port");
        ASSERT_TRUE(peer->ok()) << peer->Output();
        stagetest::UseFakeAcsController(config.GetACSPLSetting(), uint16_t(std::stoi(peer->ReadyText())));
        config.GetACSPLSetting()->Requestimeout = 3000;  // a controller's own: far above the bound
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetFieldStepGiveUp([this] { return exposure.GetExposureControlInfo().IsStopExposure(); });
        driver = dynamic_cast<ACSPLStageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        driver->SetIdleExtraDelay(0);
        driver->SetNotifyDelay(0);
        driver->m_stageInfo.SetArrivalPause(0);
        ASSERT_TRUE(mgr->Init());
        CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
        ASSERT_TRUE(WaitUntil([&] { return !mgr->IsLinkDown() && cache->IsStageControlStop() && cache->IsPositionReadSinceRest(); }));
        ASSERT_TRUE(peer->Freeze());
        const size_t enables = stagetest::CountOf(LogText(), "SEND:ENABLE (0,1)");
        ASSERT_TRUE(exposure.Init());
        exposure.GetExposureControlInfo().InitExposureLayers();
        exposure.GetExposureControlInfo().SetSelectLayerId(int32_t(kLayer));
        ASSERT_TRUE(exposure.SingleFieldExposure());
        ASSERT_TRUE(WaitUntil([&] { return stagetest::CountOf(LogText(), "SEND:ENABLE (0,1)") > enables; }, 60000))
            << "the field step sent nothing";
    }

    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust adjust{&config, &link};
    CExposureGraphicDataLog graphicLog{&config};
    CExposureControl exposure{&config, &link, &adjust, &graphicLog};
    std::unique_ptr<stagetest::PeerProcess> peer;
    std::unique_ptr<CStageControlMgr> mgr;
    ACSPLStageControl* driver = nullptr;
    std::shared_ptr<ExposureTips> tips = std::make_shared<ExposureTips>();
};

TEST_F(AcsFrozenStep, StopAndShutDownEndTheJobWithinASecond)
{
    for (const bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown ? "shut-down" : "停止曝光");
        StartFrozenStep();
        const auto asked = Clock::now();
        if (shutDown) {
            exposure.UnInit();
            mgr->UnInit();
        } else {
            exposure.StopExposure();
            ASSERT_TRUE(WaitUntil([&] { return !exposure.IsExposureRunning(); }, 60000));
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        std::printf("[ figure ] %s on a frozen ACS controller ended the job in %lld ms\n",
                    shutDown ? "the shut-down" : "停止曝光", (long long)took);
        EXPECT_LE(took, 1000);
        EXPECT_FALSE(exposure.IsExposureRunning());
        if (!shutDown) {
            EXPECT_TRUE(driver->IsNotAnswering() || driver->IsLinkDown()) << "the silent controller is not marked so";
            EXPECT_EQ(stagetest::CountOf(LogText(), "SEND:VEL("), 0u) << "a command went out after ENABLE failed";
        }
        EXPECT_EQ(stagetest::CountOf(LogText(), "SEND:PTP"), 0u);
        TearDown();
        SetUp();
    }
}

// The pattern generator's exposure packets: when each began and ended (steady-clock
// nanoseconds, 0: not ended).
class PacketTimes {
public:
    void Started()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packets.push_back({Now(), 0});
    }
    void Finished()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_packets.empty() && m_packets.back().second == 0)
            m_packets.back().second = Now();
    }
    std::vector<std::pair<long long, long long>> Packets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }

private:
    static long long Now() { return std::chrono::nanoseconds(Clock::now().time_since_epoch()).count(); }
    std::mutex m_mutex;
    std::vector<std::pair<long long, long long>> m_packets;
};

// A layer of 2 x 2 main fields exposed through the kernel (exposure control, stage manager, the
// PPX50 driver) on the simulator's pattern generator, with the stand-in PPX50 in a process of
// its own as the stage.
class PPX50FieldStep : public travine::test::ExposureDbTest {
protected:
    static constexpr uint64_t kLayer = 6;
    static constexpr double kSlowStep = 0.02;  // mm per position query: a 200 um step takes 10 polls

    void SetUp() override
    {
        ExposureDbTest::SetUp();
        mockrig::PeerHostOptions options;
        options.startGalil = false;
        options.speedFactor = 100.0;
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        host.runOnPeerThread([times = packets](mockrig::SimulatorPeers& p) {
            QObject::connect(&p.trv, &mockrig::TrvTcpServer::exposurePacketStarted, [times](int, int) { times->Started(); });
            QObject::connect(&p.trv, &mockrig::TrvTcpServer::exposurePacketFinished, [times](int) { times->Finished(); });
        });
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
        link.SetMaxSendCount(10);
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());

        peer = std::make_unique<PPX50Process>(m_dir.path() / "ppx50.out", kSlowStep);
        ASSERT_TRUE(peer->ok()) << peer->Output();
        UsePPX50StandIn(config, peer->ReadyText());
        BaseConfig* b = config.GetBaseSetting();
        b->OpenNetworkModel = true;
        b->OpenExposureModel = true;
        b->MaxFTValue = 200.0;
        b->MinFTValue = -200.0;
        CCoordinateAdjustInfo::SetInstance(adjust);
        CExposureStage::SetInstance(nullptr);
        exposure.SetExposureUIEvent(tips);
        ExposureWorkerTimings t;  // the kernel's own bounds of a field step
        t.DwellSettleMs = 1;
        t.ReplyPollMs = 10;
        t.StagePollMs = 5;
        exposure.SetTimings(t);
        travine::test::WriteExposureLayer(kLayer, 2, [](int, int) { return travine::test::EveryRecordKind(); });

        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetFieldStepGiveUp([this] { return exposure.GetExposureControlInfo().IsStopExposure(); });
        driver = dynamic_cast<CPPX50StageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        TuneForTheStandIn(driver);
        ASSERT_TRUE(mgr->Init());
        CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
        ASSERT_TRUE(WaitUntil([&] { return cache->IsStageControlStop() && cache->IsPositionReadSinceRest(); }))
            << "the stage did not come up at rest; the controller saw:\n" << peer->Output();
    }
    void TearDown() override
    {
        if (peer)
            peer->Resume();
        exposure.UnInit();
        if (mgr)
            mgr->UnInit();
        mgr.reset();
        link.CloseNetwork();
        host.stopPeers();
        peer.reset();
        CCoordinateAdjustInfo::SetInstance(nullptr);
        ExposureDbTest::TearDown();
    }
    size_t Tips(const std::string& tip)
    {
        std::lock_guard<std::mutex> lock(tips->mutex);
        return size_t(std::count(tips->tips.begin(), tips->tips.end(), tip));
    }
    std::string TipText()
    {
        std::lock_guard<std::mutex> lock(tips->mutex);
        return ::testing::PrintToString(tips->tips);
    }
    // The end of the kernel log without the pattern generator's and the compensation loop's
    // traffic.
    std::string LogTail()
    {
        std::istringstream in(LogText());
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (line.find("CPGNetwork::") == std::string::npos && line.find("LBCControl::") == std::string::npos &&
                line.find("IsStageControlStop") == std::string::npos)
                out += line + "\n";
        return out.substr(out.size() > 12000 ? out.size() - 12000 : 0);
    }
    static CStageControlUtils Identity()
    {
        CStageControlUtils t;
        t.A = 0, t.B = 1, t.C = 0, t.E = 0, t.F = 0, t.G = 1;
        return t;
    }

    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
    std::shared_ptr<PacketTimes> packets = std::make_shared<PacketTimes>();
    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust scanAdjust{&config, &link};
    CExposureGraphicDataLog graphicLog{&config};
    CExposureControl exposure{&config, &link, &scanAdjust, &graphicLog};
    std::shared_ptr<stagetest::FakeCoordinateAdjust> adjust =
        std::make_shared<stagetest::FakeCoordinateAdjust>(Identity(), Identity());
    std::unique_ptr<PPX50Process> peer;
    std::unique_ptr<CStageControlMgr> mgr;
    CPPX50StageControl* driver = nullptr;
    std::shared_ptr<ExposureTips> tips = std::make_shared<ExposureTips>();
};

// The controller freezes in the middle of the first field step for 4 reply time-outs and in the
// middle of the second for 10, and answers again each time: the job ends "曝光结束", no packet
// was drawn while the controller's stage moved (from its begin to its end), and every packet
// of a field was drawn where the step to it put the stage, the target the controller was sent.
TEST_F(PPX50FieldStep, AFrozenControllerHoldsTheStepAndTheJobEndsOnAStandingStage)
{
    ASSERT_TRUE(exposure.Init());
    exposure.GetExposureControlInfo().InitExposureLayers();
    exposure.GetExposureControlInfo().SetSelectLayerId(int32_t(kLayer));
    ASSERT_TRUE(exposure.SingleFieldExposure());
    size_t steps = 0;  // the moves the controller was sent so far
    for (const int replyTimeouts : {4, 10}) {
        SCOPED_TRACE(std::to_string(replyTimeouts) + " reply time-outs");
        // A move under way: its target set and not reached.
        ASSERT_TRUE(WaitUntil([&] {
            const auto states = peer->States();
            size_t moves = 0;
            for (size_t i = 1; i < states.size(); ++i)
                moves += states[i].targetX != states[i - 1].targetX || states[i].targetY != states[i - 1].targetY;
            return moves > steps && !states.empty() && states.back().Moving();
        }, 60000)) << "no field step got under way; tips " << TipText() << "\n" << peer->Output() << "\nlog end:\n"
                   << LogTail();
        const size_t timeoutsBefore = stagetest::CountOf(LogText(), "CSerialUSB::ReadData no reply within");
        ASSERT_TRUE(peer->Freeze());
        const auto frozenAt = Clock::now();
        ASSERT_TRUE(peer->States().back().Moving()) << "the step ended before the freeze";
        ++steps;
        std::this_thread::sleep_until(frozenAt + std::chrono::milliseconds(replyTimeouts * kReplyTimeoutMs));
        EXPECT_GT(stagetest::CountOf(LogText(), "CSerialUSB::ReadData no reply within"), timeoutsBefore)
            << "no query timed out in the freeze";
        peer->Resume();
    }
    ASSERT_TRUE(WaitUntil([&] { return Tips("曝光结束") > 0 || !exposure.IsExposureRunning(); }, 120000)) << TipText();
    ASSERT_TRUE(WaitUntil([&] { return !exposure.IsExposureRunning(); }, 60000));
    EXPECT_EQ(Tips("曝光结束"), 1u) << TipText();

    // Each packet against the controller's state from its begin to its end.
    const std::vector<PPX50State> states = peer->States();
    ASSERT_FALSE(states.empty());
    const auto stateAt = [&](long long t) {
        PPX50State s;
        for (const PPX50State& c : states)
            if (c.at <= t)
                s = c;
        return s;
    };
    std::vector<std::pair<double, double>> places;  // where the fields were drawn, in order
    const auto drawn = packets->Packets();
    EXPECT_FALSE(drawn.empty()) << "the pattern generator drew nothing";
    for (size_t i = 0; i < drawn.size(); ++i) {
        const auto [begun, ended] = drawn[i];
        EXPECT_NE(ended, 0) << "packet " << i << " was not answered";
        const PPX50State atBegin = stateAt(begun);
        EXPECT_FALSE(atBegin.Moving()) << "packet " << i << " began while the stage moved from " << atBegin.x << ", "
                                       << atBegin.y << " to " << atBegin.targetX << ", " << atBegin.targetY;
        for (const PPX50State& c : states) {
            if (c.at > begun && c.at <= ended) {
                EXPECT_TRUE(c.x == atBegin.x && c.y == atBegin.y && !c.Moving())
                    << "the stage moved under packet " << i << ": " << c.x << ", " << c.y << " to " << c.targetX
                    << ", " << c.targetY;
            }
        }
        if (places.empty() || places.back() != std::make_pair(atBegin.x, atBegin.y))
            places.emplace_back(atBegin.x, atBegin.y);
    }
    // Serpentine order from where the stage stood, 200 um main fields.
    const std::vector<std::pair<double, double>> expected{{0.0, 0.0}, {0.2, 0.0}, {0.2, 0.2}, {0.0, 0.2}};
    EXPECT_EQ(places, expected);
    EXPECT_EQ(stagetest::CountOf(LogText(), "reply is not a number"), 0u);
    EXPECT_EQ(stagetest::CountOf(TipText(), "曝光失败"), 0u) << TipText();
}

}  // namespace
