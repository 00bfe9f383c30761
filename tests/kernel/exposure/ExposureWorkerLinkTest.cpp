// The exposure job's field step when the stage's link goes in the middle of it: the RPC stage
// with its stand-in server killed by its process id, the ACSPL stage with its controller gone
// (its connections closed and nobody listening any more). The job fails for the lost link at
// its next look at the stage, not when some move time-out has passed; the time from the loss
// to the failure is printed for the record.
#include "exposure/ExposureControl.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "exposure/ExposureStage.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "stage/ACSPLStageControl.h"
#include "stage/RPCStageControl.h"
#include "stage/StageControlMgr.h"

#include "kernel/exposure_db/ExposureDbFixture.h"
#include "kernel/exposure_db/ExposureLayerWriter.h"
#include "kernel/stage/FakeTravineServerEnv.h"
#include "kernel/stage/PeerProcess.h"
#include "kernel/stage/StageTestSupport.h"

#include "FakeACSController.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>

using namespace Travine;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLinkLost = "曝光失败：与工件台的连接断开";

// The job's tips, and when the first failure was told.
struct JobTips : ITravineExposureUIEvent {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> tips;
    Clock::time_point failedAt{};
    void ExposureTipEvent(const std::string& tip) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (tip.rfind("曝光失败：", 0) == 0 && failedAt == Clock::time_point{})
            failedAt = Clock::now();
        tips.push_back(tip);
        cond.notify_all();
    }
    bool WaitForFailure(int ms = 60000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return failedAt != Clock::time_point{}; });
    }
    size_t Count(const std::string& tip)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return size_t(std::count(tips.begin(), tips.end(), tip));
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& t : tips)
            out += "[" + t + "] ";
        return out;
    }
};

class ExposureWorkerLink : public travine::test::ExposureDbTest {
protected:
    static constexpr uint64_t kLayer = 5;

    void SetUp() override
    {
        ExposureDbTest::SetUp();
        BaseConfig* b = config.GetBaseSetting();
        b->OpenExposureModel = false;  // the dry run: the stage is what the job waits on
        b->OpenWorkstageModel = true;
        b->MaxFTValue = 200.0;
        b->MinFTValue = -200.0;
        CExposureStage::SetInstance(nullptr);
        exposure.SetExposureUIEvent(tips);
        ExposureWorkerTimings t;
        t.DwellSettleMs = 1;
        t.ReplyPollMs = 10;
        t.OfflineSubFieldMs = 1;
        t.StagePollMs = 5;
        // No move bound ends these steps: only the lost link does.
        t.StageMoveMarginMs = 600000;
        exposure.SetTimings(t);
        travine::test::WriteExposureLayer(kLayer, 2, [](int, int) { return travine::test::EveryRecordKind(); });
    }
    void TearDown() override
    {
        exposure.UnInit();
        if (mgr)
            mgr->UnInit();
        mgr.reset();
        rpc.reset();  // the RPC objects end after the driver that used them
        ExposureDbTest::TearDown();
    }
    // Makes the manager with the driver of type, the waits between a move's end and its report
    // set to none, and opens it.
    StageControlBase* StartStage(int type)
    {
        config.GetBaseSetting()->Type = type;
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        StageControlBase* driver = mgr->CreateStageControl();
        EXPECT_NE(driver, nullptr);
        if (!driver)
            return nullptr;
        driver->SetNotifyDelay(0);
        driver->m_stageInfo.SetArrivalPause(0);
        STRUCT_STAGE_LBC_SETTING s = driver->m_stageInfo.GetLBCSettingInfo();
        s.m_dbStableTime = 0.0;
        driver->m_stageInfo.SetLBCSettingInfo(s);
        EXPECT_TRUE(mgr->Init());
        return driver;
    }
    // Starts the layer, waits until its second main field's step is under way (stepping), cuts
    // the stage's link (cut) and waits for the job to fail: it fails for the lost link once, the
    // move is left marked ended, and the time from the cut to the failure is printed.
    void RunAndCut(const char* peer, const std::function<bool()>& stepping, const std::function<void()>& cut)
    {
        CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
        ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return !mgr->IsLinkDown() && cache->IsStageControlStop(); }))
            << peer << ": the stage did not come up at rest";
        ASSERT_TRUE(exposure.Init());
        exposure.GetExposureControlInfo().InitExposureLayers();
        exposure.GetExposureControlInfo().SetSelectLayerId(int32_t(kLayer));
        ASSERT_TRUE(exposure.SingleFieldExposure());
        ASSERT_TRUE(travine::test::WaitUntilTrue(stepping, 60000)) << peer << ": no field step got under way; " << tips->Text();
        ASSERT_TRUE(cache->IsMoving()) << peer << ": the step ended before the link was cut";
        const Clock::time_point cutAt = Clock::now();
        cut();
        ASSERT_TRUE(tips->WaitForFailure()) << peer << ": the job did not fail; " << tips->Text();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(tips->failedAt - cutAt);
        std::cout << "[ figure ] " << peer << ": link cut to \"" << kLinkLost << "\" in " << took.count() << " ms"
                  << std::endl;
        RecordProperty(std::string(peer) + "_link_cut_to_failure_ms", int(took.count()));
        EXPECT_EQ(tips->Count(kLinkLost), 1u) << peer << ": " << tips->Text();
        EXPECT_EQ(tips->Count("曝光结束"), 0u) << peer;
        EXPECT_TRUE(travine::test::WaitUntilTrue([&] { return !exposure.IsExposureRunning(); })) << peer;
        EXPECT_FALSE(cache->IsMoving()) << peer << ": the step was left marked moving";
        EXPECT_EQ(cache->GetRunState(), 0) << peer;
        EXPECT_NE(LogText().find("Stage Link Lost!"), std::string::npos) << peer;
    }

    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust adjust{&config, &link};
    CExposureGraphicDataLog graphicLog{&config};
    CExposureControl exposure{&config, &link, &adjust, &graphicLog};
    std::unique_ptr<CStageControlMgr> mgr;
    std::unique_ptr<stagetest::FakeTravineServerEnv> rpc;
    std::shared_ptr<JobTips> tips = std::make_shared<JobTips>();
};

// The hardware server goes a thousandth of a millimetre per position read: the 0.2 mm step
// takes minutes, and the server is killed while the stage is on its way.
TEST_F(ExposureWorkerLink, ARpcServerKilledMidStepFailsTheJobForTheLostLink)
{
    rpc = std::make_unique<stagetest::FakeTravineServerEnv>(m_dir);
    ASSERT_TRUE(rpc->Start("step = 0.001\n"));
    rpc->WriteClientConfig();
    config.GetACSPLSetting()->PosMaxLimit = 25.0;
    config.GetACSPLSetting()->PosMinLimit = -25.0;
    auto* driver = dynamic_cast<RPCStageControl*>(StartStage(4));
    ASSERT_NE(driver, nullptr);
    driver->SetStatusPeriod(100);
    RunAndCut(
        "RPC",
        [&] {
            const STRUCT_STAGE_STATE_INFO s = driver->m_stageInfo.GetStageStateInfo();
            return rpc->Output().find("move x=") != std::string::npos && std::fabs(s.m_dbCurGX) > 0.0;
        },
        [&] { rpc->server->kill(SIGKILL); });
}

// The ACS controller's move takes ten minutes; it goes away in the middle of it.
TEST_F(ExposureWorkerLink, AnAcsControllerGoneMidStepFailsTheJobForTheLostLink)
{
    acstest::FakeACSController fake;
    fake.setMoveTime(std::chrono::minutes(10));
    stagetest::UseFakeAcsController(config.GetACSPLSetting(), fake.port());
    auto* driver = dynamic_cast<ACSPLStageControl*>(StartStage(3));
    ASSERT_NE(driver, nullptr);
    driver->SetIdleExtraDelay(0);
    RunAndCut(
        "ACS", [&] { return fake.moving(0) && mgr->GetStageControlInfoCache()->GetMoveFlags().m_bXMoving; },
        [&] {
            ASSERT_TRUE(fake.stopListening());
            fake.dropConnections();
        });
}

// The ACS controller is frozen (its process stopped) with the stage at rest: the job's first
// field is exposed where the stage stands, the field step's first command goes unanswered and
// the step fails, and the job names the silent controller, not a refusal of the move.
TEST_F(ExposureWorkerLink, AnAcsControllerFrozenAtTheStepFailsTheJobAsNotAnswering)
{
    auto peer = std::make_unique<stagetest::PeerProcess>(STAGE_STANDIN, std::vector<std::string>{"acs", "1000"},
                                                         m_dir.path() / "acs.out", "port");
    ASSERT_TRUE(peer->ok()) << peer->Output();
    stagetest::UseFakeAcsController(config.GetACSPLSetting(), uint16_t(std::stoi(peer->ReadyText())));
    config.GetACSPLSetting()->Requestimeout = 500;
    auto* driver = dynamic_cast<ACSPLStageControl*>(StartStage(3));
    ASSERT_NE(driver, nullptr);
    driver->SetIdleExtraDelay(0);
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    ASSERT_TRUE(travine::test::WaitUntilTrue(
        [&] { return !mgr->IsLinkDown() && cache->IsStageControlStop() && cache->IsPositionReadSinceRest(); }))
        << "the stage did not come up at rest";
    ASSERT_TRUE(peer->Freeze());
    ASSERT_TRUE(exposure.Init());
    exposure.GetExposureControlInfo().InitExposureLayers();
    exposure.GetExposureControlInfo().SetSelectLayerId(int32_t(kLayer));
    ASSERT_TRUE(exposure.SingleFieldExposure());
    ASSERT_TRUE(tips->WaitForFailure()) << tips->Text();
    EXPECT_EQ(tips->Count("曝光失败：工件台无应答"), 1u) << tips->Text();
    EXPECT_EQ(tips->Count("曝光失败：工件台拒绝了移动"), 0u) << tips->Text();
    EXPECT_TRUE(travine::test::WaitUntilTrue([&] { return !exposure.IsExposureRunning(); })) << tips->Text();
    peer->Resume();
    exposure.UnInit();
    mgr->UnInit();
    mgr.reset();
}

}  // namespace
