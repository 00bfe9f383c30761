// The stage-control manager: start-up by the stage switches and type, field steps (simulated
// and real), the LBC commands with the network switched off, and its command thread at the close.
#include "StageTestSupport.h"

#include "exposure/PGNetwork.h"
#include "stage/LBCControl.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

using namespace Travine;
using stagetest::RecordingStageListener;
using stagetest::TestDriver;

namespace {

// A controller that answers no move: the move waits until the driver is closed, which ends it
// as failed, as a real driver's closed link ends the exchange it waits on (or, if the close
// never comes, after a minute, which the test reports).
class SilentDriver : public TestDriver {
public:
    using TestDriver::TestDriver;
    bool doMove(double x, double y) override
    {
        TestDriver::doMove(x, y);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bMoveWaits = true;
        m_cond.notify_all();
        if (!m_cond.wait_for(lock, std::chrono::minutes(1), [this] { return m_bClosed; }))
            m_bHeldPastTheBound = true;
        return false;
    }
    bool Close() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bClosed = true;
        }
        m_cond.notify_all();
        return TestDriver::Close();
    }
    // True once a move waits for the controller; false after timeoutMs without one.
    bool WaitForAWaitingMove(int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_bMoveWaits; });
    }
    bool HeldPastTheBound()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bHeldPastTheBound;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bMoveWaits = false;
    bool m_bClosed = false;
    bool m_bHeldPastTheBound = false;
};

// Raises its flag when the thread that armed it ends: a thread's thread-local objects are
// destroyed before a join of that thread returns.
class ThreadEndFlag {
public:
    static void ArmOnThisThread(std::shared_ptr<std::atomic<bool>> flag) { t_end.m_flag = std::move(flag); }
    ~ThreadEndFlag()
    {
        if (m_flag)
            m_flag->store(true);
    }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
    static thread_local ThreadEndFlag t_end;
};
thread_local ThreadEndFlag ThreadEndFlag::t_end;

class StageManager : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetSimulatedStepTime(0);
        created = nullptr;
        mgr->SetDriverFactory([this](int type, CSystemConfig* cfg, IStageLbcLoop* lbc) -> std::unique_ptr<StageControlBase> {
            if (type != 1)
                return nullptr;
            auto d = makeDriver ? makeDriver(cfg, lbc) : std::make_unique<TestDriver>(cfg, lbc);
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
    // The driver of type 1 the factory makes (a TestDriver when unset).
    std::function<std::unique_ptr<TestDriver>(CSystemConfig*, IStageLbcLoop*)> makeDriver;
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
    // Each stop leaves the stage where a position read at rest says: the next move starts there.
    EXPECT_TRUE(mgr->Stop());
    cache->SetCurGXY(0.5, 0.5);
    cache->SetStageDestination({false, true, 0.25, -0.25});
    EXPECT_TRUE(mgr->StageControlMoveByDestinationUI());
    EXPECT_EQ(created->Moves().back(), std::make_pair(0.75, 0.25));
    EXPECT_TRUE(mgr->Stop());
    cache->SetCurGXY(0.75, 0.25);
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

// A window's move posted to the stage's command thread just before the kernel closes (a batch's
// start move): UnInit ends it and ends the thread before it returns. On a controller that answers
// nothing the move waits until the close ends it against the closed driver; its report has then
// reached the window and the stage listener, and the command queued behind it is dropped. Without
// a driver the move is refused at once, and it and the command behind it run before the close or
// never. Either way nothing runs on the thread after the close, when what it reports to is gone.
// The next start posts commands again.
TEST_F(StageManager, UnInitEndsTheRunningCommandAndItsThreadBeforeItReturns)
{
    const struct {
        const char* name;
        int type;  // 1 the silent controller, 5 none
    } cases[] = {{"a controller that answers no move", 1}, {"no driver", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        makeDriver = [](CSystemConfig* cfg, IStageLbcLoop* lbc) -> std::unique_ptr<TestDriver> {
            return std::make_unique<SilentDriver>(cfg, lbc);
        };
        config.GetBaseSetting()->OpenWorkstageModel = true;
        config.GetBaseSetting()->Type = c.type;
        const bool started = mgr->Init();
        auto* silent = static_cast<SilentDriver*>(created);
        const bool driven = silent != nullptr;
        ASSERT_EQ(started, c.type == 1);
        ASSERT_EQ(driven, c.type == 1);
        mgr->SetStageControlUIEvent(listener);
        mgr->GetStageControlInfoCache()->SetCurGXY(0.0, 0.0);

        // The thread, once it runs, raises threadEnded when it ends.
        auto threadEnded = std::make_shared<std::atomic<bool>>(false);
        auto armed = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(mgr->PostCommand([threadEnded, armed] {
            ThreadEndFlag::ArmOnThisThread(threadEnded);
            *armed = true;
        }));
        ASSERT_TRUE(stagetest::WaitUntil([&] { return armed->load(); })) << "the command thread ran nothing";

        // What the window hears of its move: the move's result, once.
        struct Report {
            std::atomic<int> delivered{0};
            std::atomic<bool> started{true};
        };
        auto report = std::make_shared<Report>();
        auto queuedRan = std::make_shared<std::atomic<int>>(0);
        ASSERT_TRUE(mgr->PostCommand([this, report] {
            report->started = mgr->StageControlMoveByCustomUI(1.5, -0.25);
            ++report->delivered;
        }));
        ASSERT_TRUE(mgr->PostCommand([queuedRan] { ++*queuedRan; }));
        if (driven) {
            ASSERT_TRUE(silent->WaitForAWaitingMove()) << "the move never reached the controller";
        }

        EXPECT_EQ(mgr->UnInit(), driven);
        ASSERT_TRUE(threadEnded->load()) << "the command thread outlived the close";
        const int delivered = report->delivered.load();
        const int queuedAtTheClose = queuedRan->load();
        if (delivered > 0) {
            EXPECT_FALSE(report->started.load()) << "a move the close ended, or one without a driver, counted as started";
        }
        if (driven) {
            EXPECT_EQ(delivered, 1) << "the move's report was still to come";
            EXPECT_FALSE(silent->HeldPastTheBound()) << "the close did not end the move";
            const auto states = listener->States();
            ASSERT_FALSE(states.empty());
            EXPECT_EQ(states.back(), std::make_pair(false, false)) << "the stage listener was not told the move ended";
            EXPECT_FALSE(mgr->GetStageControlInfoCache()->IsMoving());
            EXPECT_EQ(queuedAtTheClose, 0) << "a command queued behind the move ran at the close";
        }

        // The next start takes commands again, on a thread of its own; the dropped commands stay
        // dropped (commands run in order), and the move reports nothing more.
        EXPECT_EQ(mgr->Init(), driven);
        auto ranAgain = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(mgr->PostCommand([ranAgain] { *ranAgain = true; }));
        ASSERT_TRUE(stagetest::WaitUntil([&] { return ranAgain->load(); })) << "no command ran after the next start";
        EXPECT_EQ(queuedRan->load(), queuedAtTheClose);
        EXPECT_EQ(report->delivered.load(), delivered);
        EXPECT_EQ(mgr->UnInit(), driven);
    }
}

}  // namespace
