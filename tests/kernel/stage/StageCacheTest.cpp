// The stage state cache: targets, arrival test, speed bands, status word, and what it stores in
// the exposure database.
#include "StageTestSupport.h"

#include "exposure_db/CustomPositionDao.h"
#include "exposure_db/StageSpeedDao.h"
#include "stage/StageControlInfoCache.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cmath>
#include <limits>

using namespace Travine;
using stagetest::FakeLbcLoop;

namespace {

class StageCache : public stagetest::StageEnvTest {
protected:
    std::unique_ptr<CStageControlInfoCache> MakeCache()
    {
        auto cache = std::make_unique<CStageControlInfoCache>(&config, &loop);
        cache->SetArrivalPause(0);
        return cache;
    }
    int Count(const char* table)
    {
        SQLite::Database db((m_dir.path() / "DataBase" / "travine.db").string(), SQLite::OPEN_READONLY);
        return db.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt();
    }
    FakeLbcLoop loop;
};

TEST_F(StageCache, ConstructionStartsTheLoopWithTheEnableSwitch)
{
    config.GetLBCSetting()->LBCEnable = true;
    auto cache = MakeCache();
    EXPECT_EQ(loop.starts.load(), 1);
    EXPECT_EQ(loop.switches, std::vector<bool>{true});
    EXPECT_TRUE(cache->GetLBCSettingInfo().m_bLBCEnable);
    EXPECT_TRUE(cache->GetStageBusyFlag());
    const STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
    EXPECT_EQ(s.m_dbTarGX, STAGE_TARGET_UNSET);
    EXPECT_EQ(s.m_dbTarLY, STAGE_TARGET_UNSET);
}

TEST_F(StageCache, FirstPositionReportsBecomeTheTargetAxisByAxis)
{
    auto cache = MakeCache();
    cache->SetCurGX(1.5);
    STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
    EXPECT_EQ(s.m_dbTarGX, 1.5);
    EXPECT_EQ(s.m_dbTarGY, STAGE_TARGET_UNSET);
    EXPECT_FALSE(cache->IsStageControlStop());
    cache->SetCurGY(-0.5);
    s = cache->GetStageStateInfo();
    EXPECT_EQ(s.m_dbTarGY, -0.5);
    EXPECT_TRUE(cache->IsStageControlStop());
    EXPECT_EQ(loop.queries.load(), 1);  // a positive test asks for the LBC position

    // Later reports move only the position; the current U/V follow the stage transform.
    cache->SetCurGXY(2.0, 3.0);
    s = cache->GetStageStateInfo();
    EXPECT_EQ(s.m_dbTarGX, 1.5);
    double u, v;
    stagetest::Inverse(stagetest::SkewedAdjust()).XY2UV(2.0, 3.0, u, v);
    EXPECT_DOUBLE_EQ(s.m_dbCurU, u);
    EXPECT_DOUBLE_EQ(s.m_dbCurV, v);

    // In the LBC position mode the current position is the LBC one.
    cache->SetPositionMode(true);
    cache->SetCurLXY(-1.0, 4.0);
    s = cache->GetStageStateInfo();
    EXPECT_EQ(s.m_dbCurX, -1.0);
    EXPECT_EQ(s.m_dbTarLX, -1.0);
    EXPECT_EQ(cache->GetTargetY(), 4.0);
}

TEST_F(StageCache, ArrivalToleranceIsStrictOnBothSides)
{
    const double maxFT = 200.0 * 1e-6;
    const double minFT = -200.0 * 1e-6;
    const struct {
        double dx, dy;
        bool arrived;
    } cases[] = {
        {0.0, 0.0, true},
        {maxFT, 0.0, false},
        {minFT, 0.0, false},
        {0.0, maxFT, false},
        {0.0, minFT, false},
        {maxFT / 2, minFT / 2, true},
        {std::numeric_limits<double>::quiet_NaN(), 0.0, false},
    };
    for (const auto& c : cases) {
        auto cache = MakeCache();
        cache->SetCurGXY(0.0, 0.0);
        cache->SetTarGXY(c.dx, c.dy);
        EXPECT_EQ(cache->IsStageControlStop(), c.arrived) << c.dx << "," << c.dy;
    }
}

TEST_F(StageCache, SpeedBandsByDistanceFromTheCurrentPosition)
{
    auto cache = MakeCache();
    cache->SetCurGXY(1.0, -1.0);
    STRUCT_STAGE_SPEED_PARAM y;
    y.m_uiRange1 = 100, y.m_uiRange3 = 200;
    y.m_uiSpeed1 = 1, y.m_uiSpeed2 = 2, y.m_uiSpeed3 = 3;
    y.m_uiDS1 = 11, y.m_uiDS2 = 12, y.m_uiDS3 = 13;
    y.m_uiDB1 = 21, y.m_uiDB2 = 22, y.m_uiDB3 = 23;
    cache->SetStageSpeedY(y);
    const struct {
        double offsetMm;
        uint32_t speedX, dsX, dbX;  // default profile: 500/1000 um
        uint32_t speedY;
    } cases[] = {
        {0.0, 20, 5, 10, 1},
        {-0.5, 20, 5, 10, 3},  // exactly Range1 on X
        {0.75, 40, 10, 20, 3},
        {1.0, 40, 10, 20, 3},  // exactly Range3: the middle band
        {-1.0015, 100, 50, 100, 3},
        {0.15, 20, 5, 10, 2},
    };
    for (const auto& c : cases) {
        const double x = 1.0 + c.offsetMm;
        EXPECT_EQ(cache->GetSpeedX(x), c.speedX) << c.offsetMm;
        EXPECT_EQ(cache->GetDSX(x), c.dsX) << c.offsetMm;
        EXPECT_EQ(cache->GetDBX(x), c.dbX) << c.offsetMm;
        EXPECT_EQ(cache->GetSpeedY(-1.0 + c.offsetMm), c.speedY) << c.offsetMm;
    }
    EXPECT_EQ(cache->GetDSY(-1.0 + 0.15), 12u);
    EXPECT_EQ(cache->GetDBY(-1.0 + 0.15), 22u);
    EXPECT_EQ(cache->GetSpeedX(std::numeric_limits<double>::quiet_NaN()), 100u);
}

TEST_F(StageCache, StatusWordIsComposedFromTheFirstFourSettingBytes)
{
    auto cache = MakeCache();
    const struct {
        bool mode, enable, skip, reserved;
        int32_t word;
    } cases[] = {
        {false, false, false, false, 0},
        {true, false, false, false, 0x1},
        {false, true, false, false, 0x100},
        {true, true, true, false, 0x10101},
        {false, false, false, true, 0x1000000},
    };
    for (const auto& c : cases) {
        STRUCT_STAGE_LBC_SETTING s;
        s.m_bLBCPositionMode = c.mode, s.m_bLBCEnable = c.enable, s.m_bSkipMove = c.skip, s.m_bReserved = c.reserved;
        cache->SetLBCSettingInfo(s);
        EXPECT_EQ(cache->GetStageStatusFlag(), c.word);
    }
}

TEST_F(StageCache, BorderCheckKeepsLimitsInsideAndNaNOutside)
{
    auto cache = MakeCache();
    cache->SetRangeLimits(25.0, -25.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x, y;
        bool outside;
    } cases[] = {
        {25.0, -25.0, false},
        {std::nextafter(25.0, 26.0), 0.0, true},
        {0.0, std::nextafter(-25.0, -26.0), true},
        {nan, 0.0, true},
        {0.0, nan, true},
        {std::numeric_limits<double>::infinity(), 0.0, true},
    };
    for (const auto& c : cases) {
        cache->SetTarGXY(c.x, c.y);
        EXPECT_EQ(cache->IsDestXYCrossTheBorder(), c.outside) << c.x << "," << c.y;
    }
}

// A controller position that is not a number, or lies outside the travel by more than a tenth
// of it (what a damaged reply reads as), is never taken; the simulated step's always is.
TEST_F(StageCache, ImplausiblePositionsAreRefused)
{
    auto cache = MakeCache();
    cache->SetRangeLimits(25.0, -25.0);  // 50 mm of travel: 5 mm of slack on each side
    ASSERT_TRUE(cache->SetCurGXY(1.0, 2.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double x, y;
        bool taken;
    } cases[] = {{nan, 0.0, false}, {0.0, inf, false}, {1.2e186, 0.0, false}, {0.0, -30.01, false},
                 {30.0, -30.0, true}, {-29.9, 29.9, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        const STRUCT_STAGE_STATE_INFO before = cache->GetStageStateInfo();
        EXPECT_EQ(cache->SetCurGXY(c.x, c.y), c.taken);
        EXPECT_EQ(cache->SetCurGX(c.x), std::isfinite(c.x) && std::fabs(c.x) <= 30.0);
        const STRUCT_STAGE_STATE_INFO after = cache->GetStageStateInfo();
        if (!c.taken)
            EXPECT_EQ(after.m_dbCurGY, before.m_dbCurGY);
        else
            EXPECT_EQ(after.m_dbCurGY, c.y);
    }
    EXPECT_NE(LogText().find("refused: outside the travel"), std::string::npos);
    cache->SetSimulatedGXY(60.0, 0.0);
    EXPECT_EQ(cache->GetStageStateInfo().m_dbCurGX, 60.0);
}

TEST_F(StageCache, SpeedProfilesAreDefaultedSavedAndReloaded)
{
    auto cache = MakeCache();
    const STRUCT_STAGE_SPEED_PARAM d = cache->GetStageSpeedX();
    EXPECT_EQ(d.m_uiRange1, 500u);
    EXPECT_EQ(d.m_uiRange3, 1000u);
    EXPECT_EQ(d.m_uiSpeed1, 20u);
    EXPECT_EQ(d.m_uiSpeed2, 40u);
    EXPECT_EQ(d.m_uiSpeed3, 100u);
    EXPECT_EQ(d.m_uiDB3, 100u);

    STRUCT_STAGE_SPEED_PARAM x;
    x.m_uiRange1 = 7, x.m_uiRange3 = 70, x.m_uiSpeed3 = 700, x.m_uiDB1 = 9;
    STRUCT_STAGE_SPEED_PARAM y;
    y.m_uiSpeed1 = 3, y.m_uiDS2 = 33;
    cache->SetStageSpeedX(x);
    cache->SetStageSpeedY(y);
    EXPECT_TRUE(cache->SaveStageSpeedX());
    EXPECT_TRUE(cache->SaveStageSpeedY());
    EXPECT_TRUE(cache->SaveStageSpeedX());  // saved again: still one row per axis
    EXPECT_EQ(Count("t_stage_speed"), 2);

    auto reloaded = MakeCache();
    const STRUCT_STAGE_SPEED_PARAM rx = reloaded->GetStageSpeedX();
    const STRUCT_STAGE_SPEED_PARAM ry = reloaded->GetStageSpeedY();
    EXPECT_EQ(rx.m_uiRange1, 7u);
    EXPECT_EQ(rx.m_uiRange3, 70u);
    EXPECT_EQ(rx.m_uiSpeed3, 700u);
    EXPECT_EQ(rx.m_uiDB1, 9u);
    EXPECT_EQ(ry.m_uiSpeed1, 3u);
    EXPECT_EQ(ry.m_uiDS2, 33u);
    EXPECT_EQ(ry.m_uiRange1, 500u);

    // A database that cannot be written makes the save fail.
    std::filesystem::remove_all(m_dir.path() / "DataBase");
    travine::test::MakeUnwritablePath(m_dir, "DataBase");
    CDBManager::GetInstance()->Open();
    EXPECT_FALSE(reloaded->SaveStageSpeedX());
}

TEST_F(StageCache, CustomPositionsMirrorTheTable)
{
    auto cache = MakeCache();
    EXPECT_TRUE(cache->GetCustomPositionList().empty());
    cache->AddCustomPosition({{"load", 1.0, 2.0}, {"mark", -3.5, 4.25}, {"load", 9.0, 9.0}});
    EXPECT_TRUE(cache->SaveCustomPosition());
    // A second cache reads them back from the table (the later "load" won).
    auto other = MakeCache();
    auto list = other->GetCustomPositionList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].m_strPositionName, "mark");
    EXPECT_EQ(list[1].m_strPositionName, "load");
    EXPECT_EQ(list[1].m_dbX, 9.0);

    // Deleting a duplicated name drops only the first entry of the list, every row of the table.
    cache->AddCustomPosition({{"a", 0, 0}, {"dup", 1, 1}, {"b", 2, 2}, {"dup", 3, 3}});
    EXPECT_TRUE(cache->DeleteCustomPosition("dup"));
    EXPECT_TRUE(cache->DeleteCustomPosition("missing"));
    EXPECT_TRUE(cache->SaveCustomPosition());
    list = other->GetCustomPositionList();
    std::vector<std::string> names;
    for (const auto& p : list)
        names.push_back(p.m_strPositionName);
    EXPECT_EQ(names, (std::vector<std::string>{"mark", "load", "a", "b", "dup"}));
    EXPECT_TRUE(other->DeleteCustomPosition("dup"));
    EXPECT_EQ(Count("t_stage_custom_position"), 4);
}

TEST_F(StageCache, StagePointRowsOnlyWhileSavingIsOn)
{
    auto cache = MakeCache();
    cache->SetCurGXY(1.0, 2.0);
    EXPECT_EQ(Count("t_stage_point"), 0);
    config.GetBaseSetting()->SavePositionEnable = true;
    cache->SetTarGXY(1.5, 2.0);
    cache->SetCurLXY(0.25, 0.5);
    EXPECT_EQ(Count("t_stage_point"), 2);
    SQLite::Database db((m_dir.path() / "DataBase" / "travine.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT curGX, tarGX, difGX, difGY, curLX, tarLX FROM t_stage_point ORDER BY id");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getDouble(), 1.0);
    EXPECT_EQ(q.getColumn(1).getDouble(), 1.5);
    EXPECT_NEAR(q.getColumn(2).getDouble(), 500000.0, 1e-6);  // nanometres
    EXPECT_NEAR(q.getColumn(3).getDouble(), 0.0, 1e-9);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(4).getDouble(), 0.25);
    EXPECT_EQ(q.getColumn(5).getDouble(), 0.25);  // the unset LBC target took the first report
}

}  // namespace

namespace {

// A target not reached is replaced by the first controller position asked for once the stage
// stands, in both frames: the LBC target moves by what the controller's target missed, through
// the axes' reversal and exchange as a move carries it (inverted in the LBC position mode).
// Positions asked for before, or read while the stage still moves, do not settle it.
TEST_F(StageCache, ATargetNotReachedBecomesTheFirstPlaceReadAtRestInBothFrames)
{
    const struct {
        bool exchange, reverseX, lbcMode;
        double lx, ly;  // the LBC target after a miss of (-0.25, +0.5) from an LBC target (1, 2)
    } cases[] = {
        {false, false, false, 0.75, 2.5}, {true, false, false, 1.5, 1.75}, {true, true, false, 1.5, 2.25},
        {true, true, true, 0.5, 1.75},    {false, true, true, 1.25, 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "exchange " << c.exchange << ", reverse X " << c.reverseX << ", LBC mode "
                                          << c.lbcMode);
        config.GetLBCSetting()->XYAxisExchange = c.exchange;
        config.GetLBCSetting()->XAxisMoveReverse = c.reverseX;
        config.GetLBCSetting()->YAxisMoveReverse = false;
        auto cache = MakeCache();
        cache->SetRangeLimits(25.0, -25.0);
        cache->SetPositionMode(c.lbcMode);
        cache->SetTarGXY(3.0, 3.0);
        cache->SetTarLXY(1.0, 2.0);
        cache->SetMovingFlags();
        const uint64_t askedBefore = cache->TakeRequestTicket();
        cache->TargetNotReached("test");
        EXPECT_TRUE(cache->IsTargetPending());
        cache->SetCurGXY(2.5, 3.25);  // read while moving
        cache->ClearMovingFlags();
        cache->SetCurGXY(2.6, 3.3, askedBefore);  // asked before the stage stood
        EXPECT_TRUE(cache->IsTargetPending());
        EXPECT_EQ(cache->GetStageStateInfo().m_dbTarGX, 3.0);
        cache->SetCurGXY(2.75, 3.5);
        EXPECT_FALSE(cache->IsTargetPending());
        const STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
        EXPECT_DOUBLE_EQ(s.m_dbTarGX, 2.75);
        EXPECT_DOUBLE_EQ(s.m_dbTarGY, 3.5);
        EXPECT_DOUBLE_EQ(s.m_dbTarLX, c.lx);
        EXPECT_DOUBLE_EQ(s.m_dbTarLY, c.ly);
        EXPECT_TRUE(cache->IsStageControlStop());
        // A move that arrives leaves its target alone.
        cache->SetTarGXY(4.0, 4.0);
        cache->SetCurGXY(4.0000001, 3.9999999);
        EXPECT_EQ(cache->GetStageStateInfo().m_dbTarGX, 4.0);
    }
}

}  // namespace
