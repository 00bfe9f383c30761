// The stage-control manager: start-up by the stage switches and type, field steps (simulated
// and real), and the LBC commands with the network switched off.
#include "StageTestSupport.h"

#include "exposure/PGNetwork.h"
#include "stage/LBCControl.h"

#include <functional>
#include <limits>

using namespace Travine;
using stagetest::RecordingStageListener;
using stagetest::TestDriver;

namespace {

class StageManager : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetSimulatedStepTime(0);
        mgr->SetDriverFactory([this](int type, CSystemConfig* cfg, IStageLbcLoop* lbc) -> std::unique_ptr<StageControlBase> {
            if (type != 1)
                return nullptr;
            auto d = std::make_unique<TestDriver>(cfg, lbc);
            d->m_stageInfo.SetArrivalPause(0);
            d->SetNotifyDelay(0);
            created = d.get();
            return d;
        });
    }
    void TearDown() override
    {
        mgr.reset();
        StageEnvTest::TearDown();
    }

    CPGNetwork link;  // never connected: every frame is refused
    std::unique_ptr<CStageControlMgr> mgr;
    TestDriver* created = nullptr;
    std::shared_ptr<RecordingStageListener> listener = std::make_shared<RecordingStageListener>();
};

TEST_F(StageManager, StageOffSimulatesFieldStepsThroughTheAdjustMatrix)
{
    config.GetBaseSetting()->Type = 1;
    ASSERT_TRUE(mgr->Init());
    EXPECT_EQ(created, nullptr);  // Init creates no driver while the stage is off
    EXPECT_EQ(mgr->GetStageControlType(), 0);

    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    ASSERT_NE(created, nullptr);  // the first use of the cache does
    cache->SetCurGXY(1.0, 2.0);
    ASSERT_TRUE(mgr->StageControlMoveDeltaUV(1.0, 0.0));
    double dx, dy;
    stagetest::SkewedAdjust().DeltaUV2DeltaXY(1.0, 0.0, dx, dy);
    const STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
    EXPECT_DOUBLE_EQ(s.m_dbTarGX, 1.0 + dx);
    EXPECT_DOUBLE_EQ(s.m_dbTarGY, 2.0 + dy);
    EXPECT_DOUBLE_EQ(s.m_dbCurGX, 1.0 + dx);
    EXPECT_DOUBLE_EQ(s.m_dbCurGY, 2.0 + dy);
    EXPECT_EQ(marks->finished.load(), 1);
    EXPECT_TRUE(created->Moves().empty());
    EXPECT_TRUE(cache->IsStageControlStop());
}

TEST_F(StageManager, StageOnMovesFieldStepsAndSimulatesAZeroStep)
{
    config.GetBaseSetting()->OpenWorkstageModel = true;
    config.GetBaseSetting()->Type = 1;
    ASSERT_TRUE(mgr->Init());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(mgr->GetStageControlType(), 1);
    mgr->SetStageControlUIEvent(listener);
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    EXPECT_EQ(cache, &created->m_stageInfo);
    cache->SetCurGXY(0.0, 0.0);

    ASSERT_TRUE(mgr->StageControlMoveDeltaUV(0.0, 0.0));
    EXPECT_TRUE(created->Moves().empty());
    EXPECT_EQ(marks->finished.load(), 1);

    ASSERT_TRUE(mgr->StageControlMoveDeltaUV(0.0, 2.0));
    double dx, dy;
    stagetest::SkewedAdjust().DeltaUV2DeltaXY(0.0, 2.0, dx, dy);
    ASSERT_EQ(created->Moves().size(), 1u);
    EXPECT_DOUBLE_EQ(created->Moves()[0].first, dx);
    EXPECT_DOUBLE_EQ(created->Moves()[0].second, dy);

    // Steps that are not numbers are refused before anything happens.
    created->ReportMoveEnded();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(mgr->StageControlMoveDeltaUV(nan, 0.0));
    EXPECT_FALSE(mgr->StageControlMoveDeltaUV(0.0, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(created->Moves().size(), 1u);
    EXPECT_EQ(cache->GetStageStateInfo().m_dbTarGX, dx);

    // A closed driver refuses field steps.
    created->Close();
    EXPECT_FALSE(mgr->StageControlMoveDeltaUV(0.0, 2.0));

    // Custom position, destination and step moves reach Move.
    created->open = true;
    EXPECT_TRUE(mgr->StageControlMoveByCustomUI(0.5, 0.5));
    EXPECT_EQ(created->Moves().back(), std::make_pair(0.5, 0.5));
    EXPECT_TRUE(mgr->Stop());
    cache->SetStageDestination({false, true, 0.25, -0.25});
    EXPECT_TRUE(mgr->StageControlMoveByDestinationUI());
    EXPECT_EQ(created->Moves().back(), std::make_pair(0.75, 0.25));
    EXPECT_TRUE(mgr->Stop());
    cache->SetStageStepParam({4, false, 0.5, 0.5});
    EXPECT_TRUE(mgr->StageControlMoveByStepUI());
    EXPECT_EQ(created->Moves().back(), std::make_pair(1.25, 0.25));
    EXPECT_TRUE(mgr->UnInit());
    EXPECT_FALSE(created->IsOpen());
}

TEST_F(StageManager, RelativeMovesBeforeAnyTargetStartWhereTheStageStands)
{
    // Right after the start no target is set: every relative move starts from the reported
    // position, never from the unset marker (about -100 mm, which the range check refuses).
    double dx, dy;
    stagetest::SkewedAdjust().DeltaUV2DeltaXY(0.0, 2.0, dx, dy);
    struct Case {
        const char* name;
        bool stageOn;
        std::function<bool()> move;
        std::pair<double, double> expected;
    };
    const Case cases[] = {
        {"field step", true, [&] { return mgr->StageControlMoveDeltaUV(0.0, 2.0); }, {1.5 + dx, dy}},
        {"simulated field step", false, [&] { return mgr->StageControlMoveDeltaUV(0.0, 2.0); }, {1.5 + dx, dy}},
        {"panel step",
         true,
         [&] {
             mgr->GetStageControlInfoCache()->SetStageStepParam({4, false, 0.5, 0.5});
             return mgr->StageControlMoveByStepUI();
         },
         {2.0, 0.0}},
        {"relative destination",
         true,
         [&] {
             mgr->GetStageControlInfoCache()->SetStageDestination({false, true, 0.25, -0.25});
             return mgr->StageControlMoveByDestinationUI();
         },
         {1.75, -0.25}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        config.GetBaseSetting()->OpenWorkstageModel = c.stageOn;
        config.GetBaseSetting()->Type = 1;
        ASSERT_TRUE(mgr->Init()) << c.name;
        CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
        cache->SetCurGX(1.5);  // one axis reported: the target is still unset
        ASSERT_TRUE(c.move()) << c.name;
        const STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
        EXPECT_DOUBLE_EQ(s.m_dbTarGX, c.expected.first) << c.name;
        EXPECT_DOUBLE_EQ(s.m_dbTarGY, c.expected.second) << c.name;
        if (c.stageOn) {
            ASSERT_EQ(created->Moves().size(), 1u) << c.name;
            EXPECT_DOUBLE_EQ(created->Moves()[0].first, c.expected.first) << c.name;
            EXPECT_DOUBLE_EQ(created->Moves()[0].second, c.expected.second) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(s.m_dbCurGY, c.expected.second) << c.name;
        }
    }
}

TEST_F(StageManager, OpenFailureAndUnknownTypeFailTheStart)
{
    config.GetBaseSetting()->OpenWorkstageModel = true;
    config.GetBaseSetting()->Type = 5;
    EXPECT_FALSE(mgr->Init());
    EXPECT_EQ(mgr->GetStageControlType(), 0);
    // A driverless cache stands in, and every move fails.
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(mgr->GetStageControlInfoCache(), cache);
    EXPECT_FALSE(mgr->StageControlMoveDeltaUV(1.0, 0.0));
    EXPECT_FALSE(mgr->StageControlMoveDeltaUV(0.0, 0.0));
    EXPECT_FALSE(mgr->StageControlMoveByCustomUI(0.0, 0.0));
    EXPECT_FALSE(mgr->Stop());
    EXPECT_FALSE(mgr->setStageReset());
    EXPECT_FALSE(mgr->UnInit());
    EXPECT_NE(LogText().find("CStageControlMgr::setStageReset failed：stageControl_ is null !"), std::string::npos);
    EXPECT_EQ(marks->finished.load(), 0);

    // A driver that cannot open fails the start but stays in place.
    StageManager::TearDown();
    StageManager::SetUp();
    config.GetBaseSetting()->Type = 1;
    mgr->GetStageControlInfoCache();
    created->openResult = false;
    EXPECT_FALSE(mgr->Init());
    EXPECT_EQ(mgr->GetStageControlType(), 1);
    EXPECT_FALSE(mgr->StageControlMoveDeltaUV(1.0, 0.0));
}

TEST_F(StageManager, LbcCommandsWithTheNetworkOffSendNothing)
{
    config.GetBaseSetting()->Type = 1;
    ASSERT_TRUE(mgr->Init());
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    cache->SetTarLXY(3.0, 4.0);
    EXPECT_TRUE(mgr->GetLbcStatus());
    EXPECT_TRUE(mgr->LbcReset());
    EXPECT_TRUE(mgr->LbcGetAdjustParam());
    EXPECT_TRUE(mgr->LbcApplyParam(1.0, 1.0, 1.0, 1.0));
    EXPECT_TRUE(mgr->SetLbcOpen(true));
    const STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
    EXPECT_EQ(s.m_dbTarLX, 0.0);
    EXPECT_EQ(s.m_dbTarLY, 0.0);
    // The same commands with the network on reach the (unconnected) link and fail there.
    config.GetBaseSetting()->OpenNetworkModel = true;
    ASSERT_TRUE(mgr->Init());
    EXPECT_FALSE(mgr->GetLbcStatus());
    EXPECT_FALSE(mgr->LbcReset());
    EXPECT_FALSE(mgr->SetLbcOpen(true));
}

}  // namespace
