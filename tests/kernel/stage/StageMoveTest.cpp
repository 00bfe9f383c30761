// The guarded move, the stop and the panel destinations of the driver base, over a recording
// driver and a fake compensation loop.
#include "StageTestSupport.h"

#include <barrier>
#include <cmath>
#include <limits>

using namespace Travine;
using stagetest::FakeLbcLoop;
using stagetest::RecordingStageListener;
using stagetest::TestDriver;

namespace {

// Each test starts from an idle driver at (0, 0), issues a move, a stop or a panel destination,
// and then compares what came out: the commands recorded by the driver, the targets sent to the
// loop, the states and tips the listener heard, and the log text. The driver's state cache ties
// these together, since its moving flags, targets and current positions decide whether the next
// call is accepted. The test driver does not end a move by itself, so a test that wants a second
// move must first report the end, stop the stage or clear the flags. Positions are in millimetres.
class StageMove : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        // Tables of cases run SetUp again: every object starts afresh.
        driver.reset();
        listener = std::make_shared<RecordingStageListener>();
        // The old driver holds a raw pointer to the old loop, so it has to be gone before this
        // assignment frees that loop.
        loop = std::make_unique<FakeLbcLoop>();
        driver = std::make_unique<TestDriver>(&config, loop.get());
        // The fake loop works on the cache inside this driver. The pointer goes stale with the
        // driver, so whoever builds a new one must set it again.
        loop->cache = &driver->m_stageInfo;
        driver->m_stageInfo.SetArrivalPause(0);
        driver->SetNotifyDelay(0);
        driver->SetUIEvent(listener);
        // The stage stands at (0, 0), and so does the LBC position.
        driver->m_stageInfo.SetCurGXY(0.0, 0.0);
        driver->m_stageInfo.SetCurLXY(0.0, 0.0);
    }
    STRUCT_STAGE_STATE_INFO State() { return driver->m_stageInfo.GetStageStateInfo(); }
    // Call it after SetUp, which replaces the driver and with it the mode and the skip flag set
    // here. The LBC settings are handed out as a copy, so the changed copy has to be stored back
    // to take effect.
    void EnterLbcMode(bool skip = false)
    {
        config.GetLBCSetting()->TL = 2.0;
        STRUCT_STAGE_LBC_SETTING s = driver->m_stageInfo.GetLBCSettingInfo();
        s.m_bSkipMove = skip;
        driver->m_stageInfo.SetLBCSettingInfo(s);
        driver->m_stageInfo.SetPositionMode(true);
        driver->m_stageInfo.SetCurLXY(0.0, 0.0);
    }

    // Declared before the driver so that it is destroyed after it: the driver keeps a raw pointer
    // to the loop.
    std::unique_ptr<FakeLbcLoop> loop;
    std::unique_ptr<TestDriver> driver;
    std::shared_ptr<RecordingStageListener> listener;
};

TEST_F(StageMove, MoveCommandsTheDriverAndASecondMoveIsRefusedWhileItRuns)
{
    ASSERT_TRUE(driver->Move(1.5, -0.25));
    EXPECT_EQ(driver->Moves(), (std::vector<std::pair<double, double>>{{1.5, -0.25}}));
    EXPECT_EQ(listener->States(), (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 1);
    // The LBC target is moved along by the same step.
    EXPECT_EQ(State().m_dbTarLX, 1.5);

    // The first move has not been reported as ended, so the moving flag alone refuses this one.
    // The refusal shows as a false return, one tip and a log line, while the count of commands
    // stays at 1.
    EXPECT_FALSE(driver->Move(2.0, 2.0));
    EXPECT_EQ(driver->Moves().size(), 1u);
    EXPECT_EQ(listener->Tips(), std::vector<std::string>{"工件台正在运行"});
    EXPECT_NE(LogText().find("CStageControlMgr::MoveStageControl is Moving!! Exit MoveFunction 工件台正在运行!"),
              std::string::npos);

    // Ending the move frees the stage. Without this call the next Move would be refused like the
    // one before.
    driver->ReportMoveEnded();
    EXPECT_EQ(marks->finished.load(), 1);
    EXPECT_TRUE(driver->Move(2.0, 2.0));
    EXPECT_EQ(driver->Moves().size(), 2u);
}

TEST_F(StageMove, RangeIsCheckedBeforeAnythingIsStoredOrSent)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The limits of 25 and -25 themselves are accepted. nextafter gives the neighbouring double,
    // the smallest possible step outside, so a check with any slack would fail here. NaN compares
    // false with everything, so a check written as "x > max or x < min" would let it through.
    const struct {
        const char* name;
        double x, y;
        bool lbcMode;
        bool accepted;
    } cases[] = {
        {"upper limit", 25.0, 0.0, false, true},
        {"lower limit", 0.0, -25.0, false, true},
        {"beyond upper", std::nextafter(25.0, 26.0), 0.0, false, false},
        {"beyond lower", 0.0, std::nextafter(-25.0, -26.0), false, false},
        {"nan", nan, 0.0, false, false},
        {"infinite", 0.0, -inf, false, false},
        {"beyond in LBC mode", 30.0, 0.0, true, false},
        {"nan in LBC mode", 0.0, nan, true, false},
    };
    for (const auto& c : cases) {
        // A fresh driver and listener per case: an accepted move would leave the stage moving, and
        // tips of earlier cases would spoil the exact comparison below.
        SetUp();
        if (c.lbcMode)
            EnterLbcMode();
        // Taken after the mode switch, so that a difference found later can come from Move alone.
        const STRUCT_STAGE_STATE_INFO before = State();
        EXPECT_EQ(driver->Move(c.x, c.y), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(driver->Moves().size(), 1u) << c.name;
            continue;
        }
        const STRUCT_STAGE_STATE_INFO after = State();
        EXPECT_EQ(after.m_dbTarGX, before.m_dbTarGX) << c.name;
        EXPECT_EQ(after.m_dbTarGY, before.m_dbTarGY) << c.name;
        EXPECT_EQ(after.m_dbTarLX, before.m_dbTarLX) << c.name;
        EXPECT_EQ(after.m_dbTarLY, before.m_dbTarLY) << c.name;
        EXPECT_TRUE(driver->Moves().empty()) << c.name;
        EXPECT_TRUE(loop->Sent().empty()) << c.name;
        EXPECT_FALSE(driver->m_stageInfo.IsMoving()) << c.name;
        EXPECT_EQ(listener->Tips(), std::vector<std::string>{"工件台目标值越界"}) << c.name;
    }
}

// A move to where the stage stands succeeds without a move: no tip, no error line.
TEST_F(StageMove, MoveToWhereTheStageStandsReportsAFinishedMove)
{
    driver->m_stageInfo.SetCurGXY(1.0, 1.0);
    driver->m_stageInfo.SetTarGXY(1.0, 1.0);
    EXPECT_TRUE(driver->Move(1.0, 1.0 + 100e-6));  // 100 nm: inside the 200 nm tolerance
    EXPECT_TRUE(driver->Moves().empty());
    EXPECT_EQ(listener->Tips(), std::vector<std::string>{});
    EXPECT_EQ(LogText().find("工件台已经停止运行"), std::string::npos);
    const std::string log = LogText();
    const size_t at = log.find("MoveStageControl the stage stands at the target");
    ASSERT_NE(at, std::string::npos) << log;
    // If the message stands on the first line, rfind returns npos, and npos + 1 wraps round to 0,
    // the start of the log. The level tag is then sought only between the line's start and the
    // message.
    const size_t lineStart = log.rfind('\n', at) + 1;
    EXPECT_NE(log.substr(lineStart, at - lineStart).find("[Info]"), std::string::npos) << log.substr(lineStart, at - lineStart);
    // A single resting state and no moving one before it, since no move was started. The finish is
    // still signalled once, so whoever waits for the end of the move gets it.
    EXPECT_EQ(listener->States(), (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(marks->finished.load(), 1);
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(loop->queries.load(), 1);
}

TEST_F(StageMove, FailedDoMoveClearsTheFlagsAndIsReported)
{
    driver->moveResult = false;
    EXPECT_FALSE(driver->Move(1.0, 2.0));
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    // The moving state is reported before the driver is asked to move, so a failure has to take it
    // back with a second report.
    EXPECT_EQ(listener->States(), (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
    // The failed move's target is not where the stage stands: the next move waits for a
    // position read, and starts from it.
    EXPECT_TRUE(driver->m_stageInfo.IsTargetPending());
    driver->m_stageInfo.SetCurGXY(0.25, 0.5);
    EXPECT_FALSE(driver->m_stageInfo.IsTargetPending());
    // The position read replaces the failed target: 0.25 now, not the 1.0 that was asked for.
    EXPECT_EQ(driver->m_stageInfo.GetStageStateInfo().m_dbTarGX, 0.25);
    driver->moveResult = true;
    EXPECT_TRUE(driver->Move(1.0, 2.0));
    // The recording driver notes a command even when it is told to fail, so the refused attempt
    // and the good one make two.
    EXPECT_EQ(driver->Moves().size(), 2u);
}

TEST_F(StageMove, SkipMoveSendsOnlyTheLbcTargetOnce)
{
    EnterLbcMode(true);
    EXPECT_TRUE(driver->Move(0.5, 0.25));
    EXPECT_EQ(loop->Sent(), (std::vector<std::pair<double, double>>{{0.5, 0.25}}));
    EXPECT_TRUE(driver->Moves().empty());
    EXPECT_EQ(marks->finished.load(), 1);
    EXPECT_EQ(listener->States(), (std::vector<std::pair<bool, bool>>{{false, false}}));
    // The skip serves one move and is then cleared in the stored settings, which is why the next
    // Move reaches the stage again.
    EXPECT_FALSE(driver->m_stageInfo.GetLBCSettingInfo().m_bSkipMove);
    EXPECT_NE(LogText().find("StageControlBase::Move skip by LBCSetting!"), std::string::npos);

    EXPECT_TRUE(driver->Move(1.5, 0.25));  // LBC step (1, 0) drives the stage
    // The step is counted from (0.5, 0.25), where the skipped move sent the LBC: 1.5 - 0.5 = 1.0
    // and 0.25 - 0.25 = 0. The controller adds it to its own (0, 0), which the skipped move left
    // alone.
    EXPECT_EQ(driver->Moves(), (std::vector<std::pair<double, double>>{{1.0, 0.0}}));
}

TEST_F(StageMove, LbcStepsReachTheControllerExchangedAndReversed)
{
    // lx, ly is the LBC target asked for, and gx, gy the controller target expected from (0, 0).
    // In the last row (0.5, 2.0) becomes (0.5, -2.0) by the Y reversal and then (-2.0, 0.5) by the
    // exchange; the opposite order would give (2.0, -0.5).
    const struct {
        bool exchange, reverseX, reverseY;
        double lx, ly;
        double gx, gy;
    } cases[] = {
        {false, false, false, 1.0, 0.0, 1.0, 0.0},
        {true, false, false, 1.0, 0.0, 0.0, 1.0},
        {true, true, false, 1.0, 0.0, 0.0, -1.0},  // the X reversal applies before the exchange
        {false, false, true, 0.5, 2.0, 0.5, -2.0},
        {true, false, true, 0.5, 2.0, -2.0, 0.5},
    };
    for (const auto& c : cases) {
        SetUp();
        config.GetLBCSetting()->XYAxisExchange = c.exchange;
        config.GetLBCSetting()->XAxisMoveReverse = c.reverseX;
        config.GetLBCSetting()->YAxisMoveReverse = c.reverseY;
        EnterLbcMode();
        ASSERT_TRUE(driver->Move(c.lx, c.ly));
        EXPECT_EQ(driver->Moves(), (std::vector<std::pair<double, double>>{{c.gx, c.gy}}));
        // The stored LBC target stays in LBC axes; exchange and reversal touch only the step
        // passed to the controller.
        EXPECT_EQ(State().m_dbTarLX, c.lx);
        EXPECT_EQ(loop->Sent().size(), 1u);
    }
    // The other way round: a controller move drags the LBC target along, exchanged.
    SetUp();
    config.GetLBCSetting()->XYAxisExchange = true;
    driver->m_stageInfo.SetCurLXY(0.0, 0.0);
    ASSERT_TRUE(driver->Move(1.0, 0.0));
    EXPECT_EQ(State().m_dbTarLX, 0.0);
    EXPECT_EQ(State().m_dbTarLY, 1.0);
    // In controller mode the LBC target is only updated in the cache; nothing is sent to the loop.
    EXPECT_TRUE(loop->Sent().empty());
    config.GetLBCSetting()->XYAxisExchange = false;
    config.GetLBCSetting()->XAxisMoveReverse = false;
    config.GetLBCSetting()->YAxisMoveReverse = false;
}

TEST_F(StageMove, MovesBeforeAnyTargetStepFromWhereTheStageStands)
{
    // Fresh state: the controller stands at (2, 1); no LBC position arrived, so the LBC target
    // is unset.
    auto fresh = [&] {
        // The loop is kept and only the driver is new, so its cache pointer is set again on the
        // next line. SetCurLXY is left out on purpose here: calling it would hide the case under
        // test.
        driver = std::make_unique<TestDriver>(&config, loop.get());
        loop->cache = &driver->m_stageInfo;
        driver->m_stageInfo.SetArrivalPause(0);
        driver->m_stageInfo.SetCurGXY(2.0, 1.0);  // which sets the controller target too
        return &driver->m_stageInfo;
    };
    // LBC mode: the LBC step (1, 0.5) from where the LBC position stands (0, 0) drives the
    // controller from its own start, not 100 mm off from the unset LBC target.
    fresh()->SetPositionMode(true);
    ASSERT_TRUE(driver->Move(1.0, 0.5));
    // Controller start plus LBC step: 2.0 + 1.0 = 3.0 and 1.0 + 0.5 = 1.5.
    EXPECT_EQ(driver->Moves(), (std::vector<std::pair<double, double>>{{3.0, 1.5}}));
    // Controller mode: the LBC target is dragged along from where the LBC position stands.
    fresh();
    ASSERT_TRUE(driver->Move(2.5, 1.0));
    // The controller step is 2.5 - 2.0 = 0.5 in X and 1.0 - 1.0 = 0 in Y, added to the LBC
    // position (0, 0).
    EXPECT_EQ(State().m_dbTarLX, 0.5);
    EXPECT_EQ(State().m_dbTarLY, 0.0);
}

TEST_F(StageMove, LbcModeWithoutAScaleRefuses)
{
    EnterLbcMode();
    // The refusal must come before the target is sent and before the moving flag is set; a flag
    // left behind would block later moves.
    loop->validScale = false;
    EXPECT_FALSE(driver->Move(1.0, 0.0));
    EXPECT_TRUE(loop->Sent().empty());
    EXPECT_TRUE(driver->Moves().empty());
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
}

TEST_F(StageMove, StopDependsOnTheDriversStop)
{
    EXPECT_FALSE(driver->StopStageControl());
    EXPECT_EQ(listener->Tips(), std::vector<std::string>{"工件台已经停止运行"});
    // With the stage idle the driver is not even asked; the refusal comes from the moving flag.
    EXPECT_EQ(driver->checks.load(), 0);

    ASSERT_TRUE(driver->Move(1.0, 1.0));
    driver->checkResult = false;
    EXPECT_FALSE(driver->StopStageControl());
    // When the driver's check fails, the stage must stay marked as moving, or a new move could
    // start while the old one still runs.
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
    driver->checkResult = true;
    EXPECT_TRUE(driver->StopStageControl());
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    EXPECT_EQ(listener->States().back(), std::make_pair(false, false));
}

// A stop sent is not yet a stop done: the stage counts as stopped once the controller
// acknowledged it; one refused (or unanswered) says so and leaves the stage marked moving.
TEST_F(StageMove, StopCountsOnlyOnceTheControllerAcknowledgedIt)
{
    ASSERT_TRUE(driver->Move(1.0, 1.0));
    // 0 leaves the stop unanswered until StopAcknowledged is called, and -1 below has it refused.
    driver->stopAnswer = 0;
    EXPECT_TRUE(driver->StopStageControl());
    EXPECT_TRUE(driver->m_stageInfo.IsMoving()) << "stopped before the controller said so";
    driver->StopAcknowledged();
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    EXPECT_EQ(listener->States().back(), std::make_pair(false, false));
    driver->StopAcknowledged();  // a second answer reports nothing more
    // One state from the start of the move and one from the first acknowledgement.
    EXPECT_EQ(listener->States().size(), 2u);

    driver->m_stageInfo.SetCurGXY(1.0, 1.0);
    ASSERT_TRUE(driver->Move(2.0, 2.0));
    driver->stopAnswer = -1;
    // The call returns true even though the controller refuses: the result tells that the stop was
    // sent, and the refusal shows in the tip, the log and the flag that stays set.
    EXPECT_TRUE(driver->StopStageControl());
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(listener->Tips().back(), "工件台停止失败");
    EXPECT_NE(LogText().find("not acknowledged: refused by the test"), std::string::npos);
}

TEST_F(StageMove, PanelDestinationsGoThroughTheCoordinateCorrection)
{
    const CStageControlUtils adjust = stagetest::SkewedAdjust();
    const CStageControlUtils stage = stagetest::Inverse(adjust);
    // The base for the relative destination and for the steps below: both count from the
    // controller target.
    driver->m_stageInfo.SetTarGXY(2.0, -1.0);

    // Destination: U/V absolute, U/V relative, X/Y absolute.
    double x, y, ex, ey;
    driver->m_stageInfo.SetStageDestination({true, false, 3.0, 4.0});
    driver->StageControlMoveByDestinationUI(x, y);
    adjust.UV2XY(3.0, 4.0, ex, ey);
    EXPECT_DOUBLE_EQ(x, ex);
    EXPECT_DOUBLE_EQ(y, ey);
    driver->m_stageInfo.SetStageDestination({true, true, 3.0, 4.0});
    driver->StageControlMoveByDestinationUI(x, y);
    // The relative pair is converted to X/Y first and then added to the X/Y target (2, -1). The
    // steps below work differently: they are added in U/V, before the conversion back.
    EXPECT_DOUBLE_EQ(x, ex + 2.0);
    EXPECT_DOUBLE_EQ(y, ey - 1.0);
    driver->m_stageInfo.SetStageDestination({false, false, 3.0, 4.0});
    driver->StageControlMoveByDestinationUI(x, y);
    EXPECT_EQ(x, 3.0);
    EXPECT_EQ(y, 4.0);

    // Steps in U/V: converted to U/V, stepped, converted back.
    double u0, v0;
    stage.XY2UV(2.0, -1.0, u0, v0);
    // Directions 1 and 2 step V up and down by 0.3, 3 and 4 step U down and up by 0.2. 0 and 5 are
    // no direction and must give back the target itself.
    const struct {
        uint16_t direction;
        double du, dv;
    } steps[] = {{0, 0, 0}, {1, 0, 0.3}, {2, 0, -0.3}, {3, -0.2, 0}, {4, 0.2, 0}, {5, 0, 0}};
    for (const auto& s : steps) {
        driver->m_stageInfo.SetStageStepParam({s.direction, true, 0.2, 0.3});
        driver->calPosByStepUI(x, y);
        adjust.UV2XY(u0 + s.du, v0 + s.dv, ex, ey);
        // A tolerance is needed because the point goes through the conversion and its inverse,
        // which rounds.
        EXPECT_NEAR(x, ex, 1e-12) << s.direction;
        EXPECT_NEAR(y, ey, 1e-12) << s.direction;
    }
    // Steps in X/Y.
    driver->m_stageInfo.SetStageStepParam({3, false, 0.2, 0.3});
    driver->calPosByStepUI(x, y);
    // Direction 3 lowers the first axis: 2.0 - 0.2 = 1.8. Y is not touched, so it can be compared
    // exactly.
    EXPECT_DOUBLE_EQ(x, 1.8);
    EXPECT_EQ(y, -1.0);
}

TEST_F(StageMove, NotifyMoveFinishedClearsThenReports)
{
    ASSERT_TRUE(driver->Move(1.0, 1.0));
    // Drops the state reported by the start of the move, so the list below holds only what the
    // finish reports.
    listener->Clear();
    driver->NotifyMoveFinished();
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    EXPECT_EQ(listener->States(), (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(marks->finished.load(), 1);
}

TEST_F(StageMove, TwoThreadsMovingAnIdleStageStartOneMovePerRound)
{
    driver->SetUIEvent(nullptr);
    constexpr int kRounds = 1000;
    // Three parties: the two movers and this thread. Each round passes the barrier twice, first to
    // release both movers at once, then to wait until both calls have returned.
    std::barrier sync(3);
    std::atomic<int> accepted{0};
    auto mover = [&](double offset) {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            // The targets run from 1.0 to 1.999 in one thread and from 6.0 to 6.999 in the other,
            // inside the limits. Any two differ by at least 1e-3 mm, more than the 200 nm
            // tolerance, so no call can succeed as a move to where the stage already stands.
            if (driver->Move(1.0 + offset + i * 1e-3, 2.0))
                ++accepted;
            sync.arrive_and_wait();
        }
    };
    std::thread a(mover, 0.0), b(mover, 5.0);
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        // Both movers have returned and wait at the next round's first barrier, so the count is
        // steady: one more command per round, neither two nor none.
        if (driver->Moves().size() != size_t(i + 1))
            ++failures;
        // Makes the stage idle for the next round; without it each later move would be refused. It
        // has to come before this thread reaches the barrier again, which releases the movers.
        driver->m_stageInfo.ClearMovingFlags();
    }
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    // Counts the true results apart from the commands: a loser told that its move was accepted
    // would push this above the number of rounds, even with one command sent.
    EXPECT_EQ(accepted.load(), kRounds);
    EXPECT_EQ(driver->Moves().size(), size_t(kRounds));
}

}  // namespace
