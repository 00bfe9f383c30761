// The stage drivers against stand-in controllers in processes of their own (stage_standin),
// frozen with SIGSTOP and resumed with SIGCONT by their process ids, as controllers that hang in
// the middle of a move.
#include "StageTestSupport.h"

#include "PeerProcess.h"
#include "exposure/ExposureControl.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "exposure/ExposureStage.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "stage/ACSPLStageControl.h"
#include "stage/PPX50StageControl.h"

#include "kernel/exposure_db/ExposureDbFixture.h"
#include "kernel/exposure_db/ExposureLayerWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

using namespace Travine;
using stagetest::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kReplyTimeoutMs = 300;
constexpr int32_t kPollMs = 100;
constexpr double kStep = 0.1;  // mm per position query of the stand-in

// A stand-in PPX50 on a pseudo-terminal in its own process.
class PPX50Process : public stagetest::PeerProcess {
public:
    explicit PPX50Process(const std::filesystem::path& output)
        : PeerProcess(STAGE_STANDIN, {"ppx50", std::to_string(kStep)}, output, "pty")
    {
    }
    // The controller's position of the axis after the last position query it answered, and
    // how many it answered.
    std::pair<double, size_t> LastPosition(int axis) const
    {
        std::istringstream in(Output());
        double last = 0.0;
        size_t n = 0;
        const std::string query = "cmd " + std::to_string(axis) + "POS?";
        for (std::string line; std::getline(in, line);) {
            double x = 0, y = 0;
            if (line.rfind(query, 0) == 0 && std::sscanf(line.c_str() + query.size(), " x %lf y %lf", &x, &y) == 2) {
                last = axis == 1 ? x : y;
                ++n;
            }
        }
        return {last, n};
    }
};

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
        BaseConfig* b = config.GetBaseSetting();
        b->OpenWorkstageModel = true;
        b->Type = 1;
        PPX50Config* p = config.GetPPX50Setting();
        p->OpenModel = true;
        p->Device = peer->ReadyText();
        p->VER = "PPX-50.X3 v1.4.55";
        p->XAxisNo = 1;
        p->YAxisNo = 2;
        p->PID1 = p->PID2 = "0.500,0.000,0.000";
        p->SendDelay = 0;
        p->PosDelay = kPollMs;
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetStageControlUIEvent(listener);
        driver = dynamic_cast<CPPX50StageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        listener->driver = driver;
        driver->SetReplyTimeout(kReplyTimeoutMs);
        driver->SetQuietTime(50);
        driver->SetNotifyDelay(0);
        driver->m_stageInfo.SetArrivalPause(0);
        STRUCT_STAGE_LBC_SETTING s = driver->m_stageInfo.GetLBCSettingInfo();
        s.m_dbStableTime = 0.0;
        driver->m_stageInfo.SetLBCSettingInfo(s);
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
        StageEnvTest::TearDown();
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

// The tips of an exposure job.
struct ExposureTips : ITravineExposureUIEvent {
    void ExposureTipEvent(const std::string& tip) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        tips.push_back(tip);
    }
    std::mutex mutex;
    std::vector<std::string> tips;
};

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

}  // namespace
