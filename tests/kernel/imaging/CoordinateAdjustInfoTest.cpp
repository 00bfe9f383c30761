// Coordinate-system correction: the three ways of fixing the transform, the two modes, the
// resets, the stored rows in a real exposure database, the stage moving through the corrected
// transform, and readers that never see a transform without its inverse.
#include "ImagingTestSupport.h"

#include "imaging/CoordinateAdjustInfo.h"

#include "kernel/stage/StageTestSupport.h"
#include "stage/KDT105StageControl.h"

#include "PeerHost.h"
#include "SimulatedStage.h"

#include <rapidjson/document.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <sstream>
#include <thread>

using namespace Travine;

namespace {

using Six = std::array<double, 6>;

Six Coeffs(const CStageControlUtils& t)
{
    return {t.A, t.B, t.C, t.E, t.F, t.G};
}

void ExpectNear(const CStageControlUtils& t, const Six& expected)
{
    const Six got = Coeffs(t);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-12) << "coefficient " << i;
}

// Marks as (X, Y, U, V), their X, Y read unless said otherwise.
ThreePointMarks Marks(std::array<std::array<double, 4>, 3> m, std::array<bool, 3> read = {true, true, true})
{
    ThreePointMarks t;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j)
            t.Mark[i][j] = m[i][j];
        t.Read[i] = read[i];
    }
    return t;
}

const ThreePointMarks kExample = Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {10, 21, 0, 1}}});
const Six kExampleTransform = {10, 1, 0, 20, 0, 1};
// Marks at U, V (-1, 0), (1, 0), (0, 1) of X = 10 + U, Y = 20 + V with the X, Y of the first two
// read in each other's place: X = 10 - U, a mirror without a change of scale.
const ThreePointMarks kSwapped = Marks({{{11, 20, -1, 0}, {9, 20, 1, 0}, {10, 21, 0, 1}}});
const Six kInitial = {0, -1, 0, 0, 0, -1};

class CoordinateAdjust : public imagingtest::ImagingEnv {
protected:
    void SetUp() override
    {
        ImagingEnv::SetUp();
        config.GetBaseSetting()->Type = 1;
        config.GetBaseSetting()->MaxFTValue = 200.0;
        config.GetBaseSetting()->MinFTValue = -200.0;
        stage->SetDriverFactory([this](int type, CSystemConfig* cfg, IStageLbcLoop* lbc) -> std::unique_ptr<StageControlBase> {
            auto d = std::make_unique<stagetest::TestDriver>(cfg, lbc);
            d->m_stageInfo.SetArrivalPause(0);
            d->SetNotifyDelay(0);
            driver = d.get();
            return d;
        });
        stage->SetStageControlUIEvent(listener);
        coords = std::make_shared<CCoordinateAdjustInfoImpl>(stage.get(), &config);
    }
    void TearDown() override
    {
        CCoordinateAdjustInfo::SetInstance(nullptr);
        coords.reset();
        ImagingEnv::TearDown();
    }
    void SetModeMarks(const ThreePointMarks& marks)
    {
        ThreePointAdjustParam p = coords->GetThreePointAdjustParam();
        (coords->GetGlobalLocal() ? p.Global : p.Local) = marks;
        coords->SetThreePointAdjustParam(p);
    }
    void SetAngleMarks(double x1, double y1, double x2, double y2)
    {
        AngleAdjustMarks m = coords->GetAngleAdjustMarks();
        (coords->GetGlobalLocal() ? m.Global : m.Local) = AngleMarks{x1, y1, x2, y2, {true, true}};
        coords->SetAngleAdjustMarks(m);
    }
    void SetOrigin(double u, double v, double x, double y, bool read = true)
    {
        OriginAdjustParam o = coords->GetOriginAdjustParam();
        if (coords->GetGlobalLocal())
            o.GlobalU = u, o.GlobalV = v, o.GlobalX = x, o.GlobalY = y, o.GlobalRead = read;
        else
            o.LocalU = u, o.LocalV = v, o.LocalX = x, o.LocalY = y, o.LocalRead = read;
        coords->SetOriginAdjustParam(o);
    }

    stagetest::TestDriver* driver = nullptr;
    std::shared_ptr<stagetest::RecordingStageListener> listener = std::make_shared<stagetest::RecordingStageListener>();
    std::shared_ptr<CCoordinateAdjustInfoImpl> coords;
};

TEST_F(CoordinateAdjust, ThreePointExampleAndItsInverse)
{
    ExpectNear(coords->GetAdjustMatrix(), kInitial);
    ExpectNear(coords->GetStageControlUtils(), kInitial);
    SetModeMarks(kExample);
    const int updates = listener->coordinateUpdates;
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    EXPECT_GT(listener->coordinateUpdates, updates);
    ExpectNear(coords->GetAdjustMatrix(), kExampleTransform);
    ExpectNear(coords->GetStageControlUtils(), {-10, 1, 0, -20, 0, 1});
    const CoordinateAdjustMatrix all = coords->GetFullAdjustMatrix();
    ExpectNear(all.Global, kExampleTransform);  // global mode: both copies
    ExpectNear(all.Local, kExampleTransform);
}

TEST_F(CoordinateAdjust, UnsolvableThreePointMarksChangeNothing)
{
    const struct {
        const char* name;
        ThreePointMarks marks;
        const char* message;
        const char* reason;  // what the operator is told
    } cases[] = {
        {"collinear in U, V", Marks({{{10, 20, 0, 0}, {11, 21, 1, 1}, {12, 22, 2, 2}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust 系数行列式＝0!", "三个标记的U/V坐标共线"},
        {"all X, Y zero", Marks({{{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust 当前是齐次方程组!", "标记坐标全为0"},
        {"all U, V zero", Marks({{{1, 2, 0, 0}, {3, 4, 0, 0}, {5, 6, 0, 0}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust 当前是齐次方程组!", "标记坐标全为0"},
        {"X and Y along one line", Marks({{{10, 20, 0, 0}, {11, 21, 1, 0}, {11, 21, 0, 1}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust 方程1的系数行列式为0", "三个标记的X/Y坐标共线"},
        // Two marks read, the third left as the form starts it: no phantom mark at the origin.
        {"mark 3 not read", Marks({{{10, 20, 0.5, 0.5}, {11, 20, 1, 0}, {0, 0, 0, 0}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark3 Not Read!", "标记3未读取"},
        {"mark 1 not read", Marks({{{0, 0, 0, 0}, {11, 20, 1, 0}, {10, 21, 0, 1}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark1 Not Read!", "标记1未读取"},
        // Mark 3's U, V typed, its X, Y never read: the solve gave B = -1, C = -0.44, G = 0.44.
        {"mark 3's X, Y never read", Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {0, 0, 3, 4}}}, {true, true, false}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark3 XY Not Read!", "标记3的X/Y未读取"},
        {"mark 2's X, Y never read", Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {10, 21, 0, 1}}}, {true, false, true}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust Mark2 XY Not Read!", "标记2的X/Y未读取"},
        // Marks 1 and 2 read in each other's place: a mirror (B G - C F = -1).
        {"marks 1 and 2 swapped", kSwapped,
         "CCoordinateAdjustInfo::CalculateThreePointAdjust Transform Mirrored!", "校正结果为镜像,请检查标记的顺序"},
        // X, Y read on marks ten times farther apart than their U, V: a scale of 10.
        {"scale 10", Marks({{{10, 20, 0, 0}, {20, 20, 1, 0}, {10, 30, 0, 1}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust Scale Out Of Bound! U:10.000000, V:10.000000",
         "校正比例偏离1超过1%(U:10, V:10)"},
        {"V scale 1.5 % off", Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {10, 21.015, 0, 1}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust Scale Out Of Bound! U:1.000000, V:1.015000",
         "校正比例偏离1超过1%(U:1, V:1.015)"},
        // 1e-12 off a line: the exact test passes it and B comes out near 2e12.
        {"U, V almost on a line", Marks({{{10, 20, 0, 0}, {11, 20, 1, 1e-12}, {12, 21, 2, 0}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust U/V Triangle Too Thin!", "三个标记的U/V坐标几乎共线"},
        {"X, Y almost on a line", Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {12, 20.00001, 0, 1}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust X/Y Triangle Too Thin!", "三个标记的X/Y坐标几乎共线"},
        // A linear part this small has no usable inverse: refused, not paired with a stand-in.
        {"scale without an inverse", Marks({{{10, 20, 0, 0}, {10.0001, 20, 1, 0}, {10, 20.0001, 0, 1}}}),
         "CCoordinateAdjustInfo::CalculateThreePointAdjust Transform Not Invertible!", "校正结果不可逆"},
    };
    SetModeMarks(kExample);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    EXPECT_EQ(coords->GetAdjustError(), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetModeMarks(c.marks);
        const int updates = listener->coordinateUpdates;
        EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
        EXPECT_EQ(listener->coordinateUpdates, updates);
        ExpectNear(coords->GetAdjustMatrix(), kExampleTransform);
        ExpectNear(coords->GetStageControlUtils(), {-10, 1, 0, -20, 0, 1});
        EXPECT_TRUE(LogHas(c.message));
        EXPECT_EQ(coords->GetAdjustError(), c.reason);
        EXPECT_FALSE(coords->CalculateThreePointAdjust());
        ExpectNear(coords->GetAdjustMatrix(), kExampleTransform);
    }
    EXPECT_FALSE(coords->Adjust(4));

    // Within the tolerance a scale is taken; the tolerance can be set.
    EXPECT_EQ(coords->GetScaleTolerance(), 0.01);
    SetModeMarks(Marks({{{10, 20, 0, 0}, {11.005, 20, 1, 0}, {10, 21, 0, 1}}}));
    EXPECT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    SetModeMarks(Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {10, 21.015, 0, 1}}}));
    EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    ASSERT_TRUE(coords->SetScaleTolerance(0.02));
    EXPECT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    for (double bad : {-0.01, 0.0, 0.11, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(coords->SetScaleTolerance(bad));
    EXPECT_EQ(coords->GetScaleTolerance(), 0.02);
    ASSERT_TRUE(coords->SetScaleTolerance(0.01));

    // Thin but solvable triangles (height a thousandth of the longest side) are still taken, and
    // a success clears the reason.
    SetModeMarks(Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {12, 20.001, 2, 0.001}}}));
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    const Six thin = Coeffs(coords->GetAdjustMatrix());
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(thin[i], kExampleTransform[i], 1e-9) << "coefficient " << i;  // rounding of 20.001
    EXPECT_EQ(coords->GetAdjustError(), "");
}

// The stage's axes orient the marks: with the axes exchanged or one reversed, the orientation
// that counts as a mirror is the other one.
TEST_F(CoordinateAdjust, MirrorTestFollowsTheAxisSettings)
{
    const struct {
        bool exchange, reverseX, reverseY;
        bool examplePasses;  // det +1
    } cases[] = {
        {false, false, false, true}, {true, false, false, false}, {false, true, false, false},
        {false, false, true, false}, {true, true, false, true},   {true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.exchange << c.reverseX << c.reverseY);
        LBCConfig* lbc = config.GetLBCSetting();
        lbc->XYAxisExchange = c.exchange, lbc->XAxisMoveReverse = c.reverseX, lbc->YAxisMoveReverse = c.reverseY;
        SetModeMarks(kExample);
        EXPECT_EQ(coords->Adjust(COORDINATE_ADJUST_THREE_POINT), c.examplePasses);
        SetModeMarks(kSwapped);
        EXPECT_EQ(coords->Adjust(COORDINATE_ADJUST_THREE_POINT), !c.examplePasses);
    }
    *config.GetLBCSetting() = LBCConfig{};
}

// Read flags: set by reading the stage and by loading a stored row, kept by the setter (a typed
// value is the panel's to flag), untouched by offsets; a fresh set has none.
TEST_F(CoordinateAdjust, MarkReadFlags)
{
    auto read = [&] {
        const ThreePointMarks t = coords->GetThreePointAdjustParam().Global;
        return std::array<bool, 3>{t.Read[0], t.Read[1], t.Read[2]};
    };
    EXPECT_EQ(read(), (std::array<bool, 3>{false, false, false}));
    coords->ReadThreePointMark(2);
    EXPECT_EQ(read(), (std::array<bool, 3>{false, true, false}));
    coords->AddThreePointOffset(3, 10.0f, 10.0f);
    EXPECT_EQ(read(), (std::array<bool, 3>{false, true, false}));
    SetModeMarks(Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {10, 21, 0, 1}}}, {true, false, true}));
    EXPECT_EQ(read(), (std::array<bool, 3>{true, false, true}));
    // A row written before the flags: a mark whose X and Y it holds away from 0, 0 is read, one
    // at 0, 0 unread; a row without them leaves the flag.
    ASSERT_TRUE(coords->ParseThreePointAdjustUIParamJson(R"({"Mark2U":1.0,"Mark2X":11.0})"));
    EXPECT_EQ(read(), (std::array<bool, 3>{true, false, true}));
    ASSERT_TRUE(coords->ParseThreePointAdjustUIParamJson(R"({"Mark2X":11.0,"Mark2Y":20.0,"Mark3X":0.0,"Mark3Y":0.0})"));
    EXPECT_EQ(read(), (std::array<bool, 3>{true, true, false}));
    ASSERT_TRUE(coords->ParseThreePointAdjustUIParamJson(R"({"Mark3X":10.0,"Mark3Y":21.0})"));
    EXPECT_EQ(read(), (std::array<bool, 3>{true, true, true}));
    EXPECT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));

    // Flags 1, 1, 0 stay 1, 1, 0 over a save and a load (they became 1, 1, 1), and the solve
    // names the mark.
    SetModeMarks(Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {10, 21, 0, 1}}}, {true, true, false}));
    ASSERT_TRUE(coords->SaveAdjustParam(COORDINATE_ADJUST_THREE_POINT));
    SetModeMarks(Marks({{{1, 2, 0, 0}, {3, 4, 1, 0}, {5, 6, 0, 1}}}));
    ASSERT_TRUE(coords->LoadAdjustParam(COORDINATE_ADJUST_THREE_POINT));
    EXPECT_EQ(read(), (std::array<bool, 3>{true, true, false}));
    EXPECT_EQ(coords->GetThreePointAdjustParam().Global.Mark[2][0], 10.0);
    EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    EXPECT_EQ(coords->GetAdjustError(), "标记3的X/Y未读取");
    // Each mode keeps its own.
    coords->SwitchGlobalLocal();
    EXPECT_FALSE(coords->GetThreePointAdjustParam().Local.Read[1]);
}

// theta = atan2(dy, -dx) of the direction from mark 1 to mark 2 (mark 2 at +U): every quadrant,
// and a move along +U by the marks' distance goes from mark 1 to mark 2.
TEST_F(CoordinateAdjust, AngleCorrections)
{
    const double pi = std::numbers::pi;
    const struct {
        double x1, y1, x2, y2;
        double theta;
    } cases[] = {
        {5, 5, 4, 5, 0.0},            // along -X: no turn
        {0, 0, 1, 0, pi},             // along +X: a half turn (it gave 0)
        {0, 0, 0, 2, pi / 2},         // a vertical line: a right angle, not 1.57
        {0, 2, 0, 0, -pi / 2},
        {0, 0, -1, 1, pi / 4},
        {0, 0, 1, 1, 3 * pi / 4},     // it gave -pi/4
        {0, 0, 1, -1, -3 * pi / 4},   // it gave pi/4
        {0, 0, -1, -1, -pi / 4},
        {0, 0, 5e-4, 10, std::atan2(10, -5e-4)},   // a quarter turn read a little off: about +90
        {0, 0, -5e-4, 10, std::atan2(10, 5e-4)},   // degrees either way (it gave -89.997)
        {-1.5e308, -1.5e308, 1.5e308, 1.5e308, 3 * pi / 4},  // differences beyond a double
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2);
        SetAngleMarks(c.x1, c.y1, c.x2, c.y2);
        ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
        EXPECT_DOUBLE_EQ(coords->GetAngleAdjustParam().CurrentAngle, c.theta);
        EXPECT_DOUBLE_EQ(coords->GetAngleAdjustParam().GlobalAngle, c.theta);
        const double cs = std::cos(c.theta), sn = std::sin(c.theta);
        ExpectNear(coords->GetAdjustMatrix(), {0, -cs, -sn, 0, sn, -cs});
        const double dx = c.x2 - c.x1, dy = c.y2 - c.y1, d = std::hypot(dx, dy);
        if (d > 0 && std::isfinite(d)) {
            const CStageControlUtils t = coords->GetAdjustMatrix();
            EXPECT_NEAR(t.B * d, dx, 1e-9);
            EXPECT_NEAR(t.F * d, dy, 1e-9);
        }
    }
    EXPECT_GT(std::atan2(10, -5e-4) * 180 / pi, 89.99);
    EXPECT_GT(std::atan2(10, 5e-4) * 180 / pi, 89.99);
}

// Angle marks that give no direction: a mark never read (it stood at the form's 0, 0 and came
// out as -31 degrees) and marks closer than the least distance (the same mark twice reset the
// rotation). Refused with the reason; transform and angle stay.
TEST_F(CoordinateAdjust, AngleMarksThatGiveNoDirectionAreRefused)
{
    SetAngleMarks(0, 0, -1, 1);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
    const CStageControlUtils before = coords->GetAdjustMatrix();
    const double angle = coords->GetAngleAdjustParam().CurrentAngle;
    const struct {
        const char* name;
        AngleMarks marks;
        const char* reason;
    } cases[] = {
        {"mark 2 never read", {10, 6, 0, 0, {true, false}}, "角度标记2未读取"},
        {"mark 1 never read", {0, 0, 10, 6, {false, true}}, "角度标记1未读取"},
        {"the same mark twice", {3, 3, 3, 3, {true, true}}, "两个角度标记距离过近"},
        {"0.9 apart", {3, 3, 3.9, 3, {true, true}}, "两个角度标记距离过近"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AngleAdjustMarks m = coords->GetAngleAdjustMarks();
        m.Global = c.marks;
        ASSERT_TRUE(coords->SetAngleAdjustMarks(m));
        const int updates = listener->coordinateUpdates;
        EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
        EXPECT_EQ(coords->GetAdjustError(), c.reason);
        EXPECT_EQ(Coeffs(coords->GetAdjustMatrix()), Coeffs(before));
        EXPECT_EQ(coords->GetAngleAdjustParam().CurrentAngle, angle);
        EXPECT_EQ(listener->coordinateUpdates, updates);
    }
    // Reading mark 2 from the stage makes it read; the least distance is a setting.
    CCoordinateAdjustInfo::SetInstance(coords);
    stage->GetStageControlInfoCache()->SetCurGXY(2.0, 3.0);
    SetAngleMarks(3, 3, 0, 0);
    AngleAdjustMarks m = coords->GetAngleAdjustMarks();
    m.Global.Read[1] = false;
    coords->SetAngleAdjustMarks(m);
    coords->ReadAngleMark(2);
    EXPECT_TRUE(coords->GetAngleAdjustMarks().Global.Read[1]);
    EXPECT_TRUE(coords->Adjust(COORDINATE_ADJUST_ANGLE));  // (3, 3) to (2, 3): 1 apart
    ASSERT_TRUE(coords->SetAngleMarkMinDistance(1.5));
    EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
    EXPECT_EQ(coords->GetAdjustError(), "两个角度标记距离过近");

    // A stored angle row reads a mark at 0, 0 as unread.
    ASSERT_TRUE(coords->ParseAngleAdjustUIParamJson(R"({"Mark1X":10.0,"Mark1Y":6.0,"Mark2X":0.0,"Mark2Y":0.0})"));
    EXPECT_TRUE(coords->GetAngleAdjustMarks().Global.Read[0]);
    EXPECT_FALSE(coords->GetAngleAdjustMarks().Global.Read[1]);
    EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
    EXPECT_EQ(coords->GetAdjustError(), "角度标记2未读取");
}

// Solved axes off a right angle: the transform would carry a V move sideways (at 30 degrees a
// 10 mm V move landed 5 mm off in X). Refused with the deviation; the transform stays.
TEST_F(CoordinateAdjust, SkewedAxesAreRefused)
{
    SetModeMarks(kExample);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    EXPECT_EQ(coords->GetSkewTolerance(), 1.0);
    // Mark 3 at V = 1 read at X = 10 + sin(skew), Y = 21 - 1 + cos(skew): the V column turned
    // by skew towards X, length 1.
    auto skewed = [](double degrees) {
        const double r = degrees * std::numbers::pi / 180.0;
        return Marks({{{10, 20, 0, 0}, {11, 20, 1, 0}, {10 + std::sin(r), 20 + std::cos(r), 0, 1}}});
    };
    const struct {
        double degrees;
        bool ok;
        const char* reason;
    } cases[] = {
        {30, false, "校正结果坐标轴不垂直(偏差30°)"},
        {60, false, "校正结果坐标轴不垂直(偏差60°)"},
        {80, false, "校正结果坐标轴不垂直(偏差80°)"},
        {-1.5, false, "校正结果坐标轴不垂直(偏差1.5°)"},
        {0.9, true, ""},
        {-0.5, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        SetModeMarks(kExample);
        ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
        SetModeMarks(skewed(c.degrees));
        EXPECT_EQ(coords->Adjust(COORDINATE_ADJUST_THREE_POINT), c.ok);
        EXPECT_EQ(coords->GetAdjustError(), c.reason);
        if (!c.ok) {
            ExpectNear(coords->GetAdjustMatrix(), kExampleTransform);
            EXPECT_TRUE(LogHas("CCoordinateAdjustInfo::CalculateThreePointAdjust Axes Not Perpendicular!"));
        }
    }
    ASSERT_TRUE(coords->SetSkewTolerance(2.0));
    SetModeMarks(skewed(-1.5));
    EXPECT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
}

// The bounds come from the settings when the correction is made; a value not above 0 or above
// its largest is logged and the default kept.
TEST_F(CoordinateAdjust, BoundsAreSettingsReadAtStart)
{
    const struct {
        const char* ini;
        double scale, skew, distance;
        bool refused;
    } cases[] = {
        {"", 0.01, 1.0, 1.0, false},
        {"[CoordinateAdjust]\nScaleTolerance=2.5\nSkewTolerance=0.5\nAngleMarkMinDistance=0.2\n", 0.025, 0.5, 0.2, false},
        {"[CoordinateAdjust]\nScaleTolerance=10\nSkewTolerance=5\n", 0.10, 5.0, 1.0, false},
        {"[CoordinateAdjust]\nScaleTolerance=0\nSkewTolerance=-1\nAngleMarkMinDistance=0\n", 0.01, 1.0, 1.0, true},
        {"[CoordinateAdjust]\nScaleTolerance=10.5\nSkewTolerance=6\n", 0.01, 1.0, 1.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        m_dir.writeFile("System/System.ini", c.ini);
        CSystemConfig settings;
        settings.ReadSystemIni(m_dir.path().string() + "/");
        const size_t logFrom = LogText().size();
        CCoordinateAdjustInfoImpl made(stage.get(), &settings);
        EXPECT_DOUBLE_EQ(made.GetScaleTolerance(), c.scale);
        EXPECT_DOUBLE_EQ(made.GetSkewTolerance(), c.skew);
        EXPECT_DOUBLE_EQ(made.GetAngleMarkMinDistance(), c.distance);
        EXPECT_EQ(LogText().find("Value Refused!", logFrom) != std::string::npos, c.refused);
    }
}

TEST_F(CoordinateAdjust, PendingResetsOfAngleAndOriginCorrections)
{
    // The first origin correction starts from the reflected linear part.
    SetOrigin(1.0, 2.0, 11.0, 22.0);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ORIGIN));
    ExpectNear(coords->GetAdjustMatrix(), {12, -1, 0, 24, 0, -1});

    // After a three-point correction the next angle correction drops the offsets ...
    SetModeMarks(kExample);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    SetAngleMarks(0, 0, -1, -1);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
    const double c = std::cos(-std::numbers::pi / 4.0), s = std::sin(-std::numbers::pi / 4.0);
    ExpectNear(coords->GetAdjustMatrix(), {0, -c, -s, 0, s, -c});
    // ... and a later one keeps the offsets of an origin correction made in between.
    SetOrigin(0.0, 0.0, 5.0, 6.0);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ORIGIN));
    ExpectNear(coords->GetAdjustMatrix(), {5, -c, -s, 6, s, -c});
    SetAngleMarks(0, 0, -1, 0);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
    ExpectNear(coords->GetAdjustMatrix(), {5, -1, 0, 6, 0, -1});
    // The inverse always follows.
    ExpectNear(coords->GetStageControlUtils(), {5, -1, 0, 6, 0, -1});
}

// The origin correction keeps the mark where it was read: its U, V maps to its X, Y under the
// linear part as it stands (the initial frame, the reflected one after a three-point correction,
// a rotation after an angle correction). It used to take A = X - U, E = Y - V, which put the mark
// 2U, 2V away under B = G = -1. An origin never read is refused, the transform kept.
TEST_F(CoordinateAdjust, OriginCorrectionKeepsTheMarkWhereItWasRead)
{
    const double c = std::cos(-std::numbers::pi / 4.0), s = std::sin(-std::numbers::pi / 4.0);
    const struct {
        const char* name;
        std::function<void()> before;  // the corrections made first
        Six linear;                    // B, C, F, G after the origin correction (A, E unused)
    } cases[] = {
        {"initial frame", [] {}, {0, -1, 0, 0, 0, -1}},
        {"after three-point", [&] { SetModeMarks(kExample); ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT)); },
         {0, -1, 0, 0, 0, -1}},  // the reset of the three-point correction's pending
        {"after angle", [&] { SetAngleMarks(0, 0, -1, -1); ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ANGLE)); },
         {0, -c, -s, 0, s, -c}},
        {"after angle and origin", [&] { SetAngleMarks(0, 0, -1, -1); ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
                                         SetOrigin(-4.0, 7.0, 3.0, 5.0); ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ORIGIN)); },
         {0, -c, -s, 0, s, -c}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        coords = std::make_shared<CCoordinateAdjustInfoImpl>(stage.get(), &config);
        ASSERT_NO_FATAL_FAILURE(k.before());
        SetOrigin(1.0, 2.0, 11.0, 22.0);
        ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ORIGIN)) << coords->GetAdjustError();
        const CStageControlUtils t = coords->GetAdjustMatrix();
        EXPECT_NEAR(t.A + t.B * 1.0 + t.C * 2.0, 11.0, 1e-12);
        EXPECT_NEAR(t.E + t.F * 1.0 + t.G * 2.0, 22.0, 1e-12);
        const Six got = Coeffs(t);
        for (int i : {1, 2, 4, 5})
            EXPECT_NEAR(got[i], k.linear[i], 1e-12) << "coefficient " << i;
        // The inverse brings the mark back.
        const CStageControlUtils inv = coords->GetStageControlUtils();
        EXPECT_NEAR(inv.A + inv.B * 11.0 + inv.C * 22.0, 1.0, 1e-12);
        EXPECT_NEAR(inv.E + inv.F * 11.0 + inv.G * 22.0, 2.0, 1e-12);
    }

    // Read from the stage (读取, 原点校正): the place keeps the U, V it showed, (-11, -22) in the
    // initial frame (it became (11, 22)).
    coords = std::make_shared<CCoordinateAdjustInfoImpl>(stage.get(), &config);
    CCoordinateAdjustInfo::SetInstance(coords);
    stage->GetStageControlInfoCache()->SetCurGXY(11.0, 22.0);
    coords->ReadOriginMark();
    EXPECT_TRUE(coords->GetOriginAdjustParam().GlobalRead);
    EXPECT_FALSE(coords->GetOriginAdjustParam().LocalRead);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ORIGIN));
    const STRUCT_STAGE_STATE_INFO at = stage->GetStageControlInfoCache()->GetStageStateInfo();
    EXPECT_NEAR(at.m_dbCurU, -11.0, 1e-9);
    EXPECT_NEAR(at.m_dbCurV, -22.0, 1e-9);

    // Unread: refused with the reason, the transform kept; in the other mode too.
    coords = std::make_shared<CCoordinateAdjustInfoImpl>(stage.get(), &config);
    SetOrigin(1.0, 2.0, 11.0, 22.0, false);
    EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_ORIGIN));
    EXPECT_EQ(coords->GetAdjustError(), "原点标记未读取");
    EXPECT_TRUE(LogHas("CCoordinateAdjustInfo::Adjust Origin Mark Not Read!"));
    ExpectNear(coords->GetAdjustMatrix(), kInitial);
    ExpectNear(coords->GetStageControlUtils(), kInitial);
    coords->SwitchGlobalLocal();
    EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_ORIGIN));
    ExpectNear(coords->GetAdjustMatrix(), kInitial);

    // The flag is stored with the origin row and survives a save and a load; a row written
    // before it is read unless its X, Y are 0, 0.
    coords->SwitchGlobalLocal();
    auto loaded = [&](const char* row) {
        EXPECT_TRUE(CConfigDao::GetInstance()->SetValue("TRV", "COORDINATE_ADJUST", "ORIGIN_ADJUST_GLOBAL", row));
        EXPECT_TRUE(coords->LoadAdjustParam(COORDINATE_ADJUST_ORIGIN));
        return coords->GetOriginAdjustParam().GlobalRead;
    };
    ASSERT_TRUE(coords->SaveAdjustParam(COORDINATE_ADJUST_ORIGIN));
    SetOrigin(1.0, 2.0, 11.0, 22.0, true);
    ASSERT_TRUE(coords->LoadAdjustParam(COORDINATE_ADJUST_ORIGIN));
    EXPECT_FALSE(coords->GetOriginAdjustParam().GlobalRead);
    EXPECT_TRUE(loaded(R"({"Mark1U":1.0,"Mark1V":2.0,"Mark1X":11.0,"Mark1Y":22.0})"));
    EXPECT_FALSE(loaded(R"({"Mark1U":1.0,"Mark1V":2.0,"Mark1X":0.0,"Mark1Y":0.0})"));
    EXPECT_TRUE(loaded(R"({"Mark1U":1.0,"Mark1V":2.0,"Mark1X":0.0,"Mark1Y":0.0,"Mark1Read":1.0})"));
    EXPECT_FALSE(loaded(R"({"Mark1U":1.0,"Mark1V":2.0,"Mark1X":11.0,"Mark1Y":22.0,"Mark1Read":0.0})"));
    EXPECT_FALSE(coords->Adjust(COORDINATE_ADJUST_ORIGIN));
    EXPECT_TRUE(loaded(R"({"Mark1U":1.0,"Mark1V":2.0,"Mark1X":11.0,"Mark1Y":22.0})"));
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ORIGIN));
    ExpectNear(coords->GetAdjustMatrix(), {12, -1, 0, 24, 0, -1});
    ASSERT_TRUE(coords->SaveAdjustParam(COORDINATE_ADJUST_ORIGIN));
    EXPECT_EQ(CConfigDao::GetInstance()->GetValue("TRV", "COORDINATE_ADJUST", "ORIGIN_ADJUST_GLOBAL"),
              R"({"Mark1U":1.0,"Mark1V":2.0,"Mark1X":11.0,"Mark1Y":22.0,"Mark1Read":1.0})");
}

TEST_F(CoordinateAdjust, GlobalAndLocalModesAndTheirResets)
{
    SetModeMarks(kExample);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));  // global: both transforms
    coords->SwitchGlobalLocal();
    EXPECT_FALSE(coords->GetGlobalLocal());
    ExpectNear(coords->GetAdjustMatrix(), kExampleTransform);
    SetOrigin(0.0, 0.0, 3.0, 4.0);  // the local origin
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ORIGIN));  // local reset pending: reflected
    ExpectNear(coords->GetAdjustMatrix(), {3, -1, 0, 4, 0, -1});
    ExpectNear(coords->GetFullAdjustMatrix().Global, kExampleTransform);

    coords->SwitchGlobalLocal();  // the older global transform comes back
    ExpectNear(coords->GetAdjustMatrix(), kExampleTransform);
    ExpectNear(coords->GetStageControlUtils(), {-10, 1, 0, -20, 0, 1});
    coords->SwitchGlobalLocal();
    ExpectNear(coords->GetAdjustMatrix(), {3, -1, 0, 4, 0, -1});

    // Local reset: back to the global transform.
    coords->ResetAdjust();
    ExpectNear(coords->GetAdjustMatrix(), kExampleTransform);
    ExpectNear(coords->GetFullAdjustMatrix().Local, kExampleTransform);

    // Global reset: X = U, Y = V everywhere.
    coords->SwitchGlobalLocal();
    const int updates = listener->coordinateUpdates;
    coords->ResetAdjust();
    EXPECT_GT(listener->coordinateUpdates, updates);
    const CoordinateAdjustMatrix all = coords->GetFullAdjustMatrix();
    for (const CStageControlUtils& t : {all.Current, all.Global, all.Local, coords->GetStageControlUtils()})
        ExpectNear(t, {0, 1, 0, 0, 0, 1});
    EXPECT_EQ(coords->GetAngleAdjustParam().GlobalAngle, 0.0);
    // Marks stay.
    EXPECT_EQ(coords->GetThreePointAdjustParam().Global.Mark[1][0], 11.0);
}

TEST_F(CoordinateAdjust, MarksReadFromTheStageAndMovedByOffsets)
{
    SetModeMarks(kExample);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    CCoordinateAdjustInfo::SetInstance(coords);  // the cache converts its position with it
    stage->GetStageControlInfoCache()->SetCurGXY(12.0, 23.0);
    coords->ReadThreePointMark(2);
    coords->ReadAngleMark(1);
    coords->ReadOriginMark();
    coords->ReadThreePointMark(4);  // no such mark
    const ThreePointMarks t = coords->GetThreePointAdjustParam().Global;
    EXPECT_EQ(t.Mark[1][0], 12.0);
    EXPECT_EQ(t.Mark[1][1], 23.0);
    EXPECT_EQ(t.Mark[1][2], 1.0);  // U, V stay
    EXPECT_EQ(coords->GetAngleAdjustMarks().Global.Mark1X, 12.0);
    const OriginAdjustParam o = coords->GetOriginAdjustParam();
    EXPECT_DOUBLE_EQ(o.GlobalU, 2.0);
    EXPECT_DOUBLE_EQ(o.GlobalV, 3.0);
    EXPECT_EQ(o.GlobalX, 12.0);
    coords->AddThreePointOffset(2, 500.0f, 250.0f);
    EXPECT_DOUBLE_EQ(coords->GetThreePointAdjustParam().Global.Mark[1][0], 12.5);
    EXPECT_DOUBLE_EQ(coords->GetThreePointAdjustParam().Global.Mark[1][1], 22.75);
}

TEST_F(CoordinateAdjust, CorrectionsStoredInTheExposureDatabase)
{
    EXPECT_EQ(coords->PackAngleAdjustUIParamJson(), R"({"Mark1X":0.0,"Mark1Y":0.0,"Mark2X":0.0,"Mark2Y":0.0,"Angle":0.0})");
    SetModeMarks(kExample);
    SetAngleMarks(0.1, 0.2, 1e30, -3.5);
    SetOrigin(1.0, 2.0, 3.0, 4.0);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_ANGLE));
    for (short kind : {1, 2, 3})
        ASSERT_TRUE(coords->SaveAdjustParam(kind));
    coords->SwitchGlobalLocal();
    SetOrigin(-1.0, -2.0, -3.0, -4.0);
    for (short kind : {1, 2, 3})
        ASSERT_TRUE(coords->SaveAdjustParam(kind));
    EXPECT_FALSE(coords->SaveAdjustParam(0));

    auto db = Raw();
    SQLite::Statement q(*db, "SELECT key, value FROM t_config WHERE domain='TRV' AND module='COORDINATE_ADJUST' ORDER BY key");
    std::map<std::string, std::string> rows;
    while (q.executeStep())
        rows[q.getColumn(0).getString()] = q.getColumn(1).getString();
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows["THREE_ADJUST_GLOBAL"],
              R"({"Mark1U":0.0,"Mark1V":0.0,"Mark2U":1.0,"Mark2V":0.0,"Mark3U":0.0,"Mark3V":1.0,)"
              R"("Mark1X":10.0,"Mark1Y":20.0,"Mark2X":11.0,"Mark2Y":20.0,"Mark3X":10.0,"Mark3Y":21.0,)"
              R"("Mark1Read":1.0,"Mark2Read":1.0,"Mark3Read":1.0})");
    const double theta = std::atan2(-3.5 - 0.2, -(1e30 - 0.1));
    EXPECT_EQ(rows["ANGLE_ADJUST_GLOBAL"].substr(0, 37), R"({"Mark1X":0.1,"Mark1Y":0.2,"Mark2X":1)");
    EXPECT_EQ(rows["ORIGIN_ADJUST_GLOBAL"], R"({"Mark1U":1.0,"Mark1V":2.0,"Mark1X":3.0,"Mark1Y":4.0,"Mark1Read":1.0})");
    EXPECT_EQ(rows["ORIGIN_ADJUST_LOCAL"], R"({"Mark1U":-1.0,"Mark1V":-2.0,"Mark1X":-3.0,"Mark1Y":-4.0,"Mark1Read":1.0})");
    EXPECT_EQ(rows["THREE_ADJUST_LOCAL"].substr(0, 12), R"({"Mark1U":0.)");

    // A fresh correction loads them back, mode by mode, exactly.
    CCoordinateAdjustInfoImpl fresh(stage.get());
    for (short kind : {1, 2, 3})
        ASSERT_TRUE(fresh.LoadAdjustParam(kind));
    EXPECT_EQ(fresh.GetThreePointAdjustParam().Global.Mark[2][1], 21.0);
    EXPECT_EQ(fresh.GetAngleAdjustMarks().Global.Mark2X, 1e30);
    EXPECT_EQ(fresh.GetAngleAdjustParam().GlobalAngle, theta);
    EXPECT_EQ(fresh.GetOriginAdjustParam().GlobalY, 4.0);
    ExpectNear(fresh.GetAdjustMatrix(), kInitial);  // loading alone changes no transform
    fresh.SwitchGlobalLocal();
    ASSERT_TRUE(fresh.LoadAdjustParam(3));
    EXPECT_EQ(fresh.GetOriginAdjustParam().LocalX, -3.0);
}

TEST_F(CoordinateAdjust, StoredTextsThatAreMissingOrPartial)
{
    EXPECT_FALSE(coords->LoadAdjustParam(COORDINATE_ADJUST_ORIGIN));  // no row
    EXPECT_TRUE(LogHas("CCoordinateAdjustInfo::ParseOriginAdjustUIParamJson JSON Parse Failed! Json:\n"));
    EXPECT_FALSE(coords->LoadAdjustParam(7));

    ASSERT_TRUE(CConfigDao::GetInstance()->SetValue("TRV", "COORDINATE_ADJUST", "ORIGIN_ADJUST_GLOBAL",
                                                    R"({"Mark1X":5,"Mark1Y":2.5})"));
    SetOrigin(9.0, 9.0, 9.0, 9.0);
    ASSERT_TRUE(coords->LoadAdjustParam(COORDINATE_ADJUST_ORIGIN));
    const OriginAdjustParam o = coords->GetOriginAdjustParam();
    EXPECT_EQ(o.GlobalX, 9.0);  // 5 without a fraction is no floating-point number
    EXPECT_EQ(o.GlobalY, 2.5);
    EXPECT_EQ(o.GlobalU, 9.0);

    EXPECT_FALSE(coords->ParseAngleAdjustUIParamJson("[1.0, 2.0]"));
    EXPECT_FALSE(coords->ParseThreePointAdjustUIParamJson("{\"Mark1U\":"));
    EXPECT_TRUE(LogHas("CCoordinateAdjustInfo::ParseThreePointAdjustUIParamJson JSON Parse Failed! Json:{\"Mark1U\":"));
}

// Every way a value gets in refuses NaN and infinity: false (or nothing done), a log line, and
// every record, transform and stored row as it was.
TEST_F(CoordinateAdjust, NonFiniteValuesAreRefusedEverywhere)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr float fnan = std::numeric_limits<float>::quiet_NaN();
    constexpr float finf = std::numeric_limits<float>::infinity();
    CCoordinateAdjustInfo::SetInstance(coords);
    SetModeMarks(kExample);
    SetAngleMarks(0, 0, 1, 1);
    SetOrigin(1, 2, 3, 4);
    ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
    for (short kind : {1, 2, 3})
        ASSERT_TRUE(coords->SaveAdjustParam(kind));

    struct Snapshot {
        std::string three, angle, origin, all;
        bool operator==(const Snapshot&) const = default;
    };
    auto snapshot = [&] {
        const CoordinateAdjustMatrix m = coords->GetFullAdjustMatrix();
        const CStageControlUtils inv = coords->GetStageControlUtils();
        const ThreePointAdjustParam t = coords->GetThreePointAdjustParam();
        const AngleAdjustMarks a = coords->GetAngleAdjustMarks();
        const AngleAdjustParam g = coords->GetAngleAdjustParam();
        const OriginAdjustParam o = coords->GetOriginAdjustParam();
        std::ostringstream all;
        all.precision(17);
        for (const CStageControlUtils& x : {m.Current, m.Global, m.Local, inv})
            all << x.A << ' ' << x.B << ' ' << x.C << ' ' << x.E << ' ' << x.F << ' ' << x.G << ' ';
        for (const ThreePointMarks* marks : {&t.Global, &t.Local})
            for (const auto& mark : marks->Mark)
                for (double v : mark)
                    all << v << ' ';
        for (double v : {a.Global.Mark1X, a.Global.Mark1Y, a.Global.Mark2X, a.Global.Mark2Y, a.Local.Mark1X,
                         a.Local.Mark2Y, g.CurrentAngle, g.GlobalAngle, g.LocalAngle, o.GlobalU, o.GlobalV, o.LocalU,
                         o.LocalV, o.GlobalX, o.GlobalY, o.LocalX, o.LocalY})
            all << v << ' ';
        return Snapshot{CConfigDao::GetInstance()->GetValue("TRV", "COORDINATE_ADJUST", "THREE_ADJUST_GLOBAL"),
                        CConfigDao::GetInstance()->GetValue("TRV", "COORDINATE_ADJUST", "ANGLE_ADJUST_GLOBAL"),
                        CConfigDao::GetInstance()->GetValue("TRV", "COORDINATE_ADJUST", "ORIGIN_ADJUST_GLOBAL"),
                        all.str()};
    };

    const struct {
        std::string name;
        std::function<bool()> attempt;  // false when refused
        const char* message;
    } cases[] = {
        {"three-point mark 2 X NaN", [&] { auto p = coords->GetThreePointAdjustParam(); p.Global.Mark[1][0] = nan;
                                          return coords->SetThreePointAdjustParam(p); },
         "CCoordinateAdjustInfo::SetThreePointAdjustParam Value Not Finite!"},
        {"three-point local mark 3 V -Inf", [&] { auto p = coords->GetThreePointAdjustParam(); p.Local.Mark[2][3] = -inf;
                                                 return coords->SetThreePointAdjustParam(p); },
         "CCoordinateAdjustInfo::SetThreePointAdjustParam Value Not Finite!"},
        {"angle mark 1 Y NaN", [&] { auto m = coords->GetAngleAdjustMarks(); m.Global.Mark1Y = nan;
                                    return coords->SetAngleAdjustMarks(m); },
         "CCoordinateAdjustInfo::SetAngleAdjustMarks Value Not Finite!"},
        {"angle mark 2 X Inf", [&] { auto m = coords->GetAngleAdjustMarks(); m.Local.Mark2X = inf;
                                    return coords->SetAngleAdjustMarks(m); },
         "CCoordinateAdjustInfo::SetAngleAdjustMarks Value Not Finite!"},
        {"global angle NaN", [&] { auto g = coords->GetAngleAdjustParam(); g.GlobalAngle = nan;
                                  return coords->SetAngleAdjustParam(g); },
         "CCoordinateAdjustInfo::SetAngleAdjustParam Value Not Finite!"},
        {"current angle Inf", [&] { auto g = coords->GetAngleAdjustParam(); g.CurrentAngle = inf;
                                   return coords->SetAngleAdjustParam(g); },
         "CCoordinateAdjustInfo::SetAngleAdjustParam Value Not Finite!"},
        {"origin U NaN", [&] { auto o = coords->GetOriginAdjustParam(); o.GlobalU = nan;
                              return coords->SetOriginAdjustParam(o); },
         "CCoordinateAdjustInfo::SetOriginAdjustParam Value Not Finite!"},
        {"origin local Y Inf", [&] { auto o = coords->GetOriginAdjustParam(); o.LocalY = inf;
                                    return coords->SetOriginAdjustParam(o); },
         "CCoordinateAdjustInfo::SetOriginAdjustParam Value Not Finite!"},
        {"stored three-point NaN", [&] { return coords->ParseThreePointAdjustUIParamJson(R"({"Mark1U":5.0,"Mark2X":NaN})"); },
         "CCoordinateAdjustInfo::ParseThreePointAdjustUIParamJson Value Not Finite! Json:{\"Mark1U\":5.0,\"Mark2X\":NaN}"},
        {"stored angle Infinity", [&] { return coords->ParseAngleAdjustUIParamJson(R"({"Mark1X":5.0,"Angle":Infinity})"); },
         "CCoordinateAdjustInfo::ParseAngleAdjustUIParamJson Value Not Finite!"},
        {"stored origin -Infinity", [&] { return coords->ParseOriginAdjustUIParamJson(R"({"Mark1Y":-Infinity})"); },
         "CCoordinateAdjustInfo::ParseOriginAdjustUIParamJson Value Not Finite!"},
        {"stored origin 1e999", [&] { return coords->ParseOriginAdjustUIParamJson(R"({"Mark1U":1e999})"); },
         "CCoordinateAdjustInfo::ParseOriginAdjustUIParamJson"},
        {"offset NaN", [&] { coords->AddThreePointOffset(1, fnan, 0.0f); return false; },
         "CCoordinateAdjustInfo::AddThreePointOffset Value Not Finite!"},
        {"offset Inf", [&] { coords->AddThreePointOffset(2, 0.0f, finf); return false; },
         "CCoordinateAdjustInfo::AddThreePointOffset Value Not Finite!"},
        // A controller's NaN never reaches the cache (it refuses it); set past that refusal.
        {"stage X NaN read as a mark", [&] { stage->GetStageControlInfoCache()->SetSimulatedGXY(nan, 1.0);
                                            coords->ReadThreePointMark(1); coords->ReadAngleMark(1);
                                            coords->ReadOriginMark(); return false; },
         "CCoordinateAdjustInfo::ReadOriginMark Stage Position Not Finite!"},
        // Finite marks whose correction overflows.
        {"origin offset overflows", [&] { auto o = coords->GetOriginAdjustParam();
                                         o.GlobalU = 1.5e308, o.GlobalX = 1.5e308;
                                         const auto kept = coords->GetOriginAdjustParam();
                                         const bool set = coords->SetOriginAdjustParam(o);
                                         const bool adjusted = set && coords->Adjust(COORDINATE_ADJUST_ORIGIN);
                                         coords->SetOriginAdjustParam(kept);
                                         return adjusted; },
         "CCoordinateAdjustInfo::Adjust Result Not Usable!"},
        {"three-point marks overflow", [&] { const auto kept = coords->GetThreePointAdjustParam();
                                            SetModeMarks(Marks({{{-1e308, 0, 0, 0}, {1e308, 0, 1, 0}, {0, 1e308, 0, 1}}}));
                                            const bool adjusted = coords->Adjust(COORDINATE_ADJUST_THREE_POINT);
                                            coords->SetThreePointAdjustParam(kept);
                                            return adjusted; },
         "CCoordinateAdjustInfo::CalculateThreePointAdjust"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before = snapshot();
        const int updates = listener->coordinateUpdates;
        EXPECT_FALSE(c.attempt());
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(listener->coordinateUpdates, updates);
        EXPECT_TRUE(LogHas(c.message));
    }

    // What is held saves as JSON that a strict reader takes, and the inverse still undoes the
    // transform.
    for (short kind : {1, 2, 3}) {
        ASSERT_TRUE(coords->SaveAdjustParam(kind));
        const std::string key = kind == 1 ? "THREE_ADJUST_GLOBAL" : kind == 2 ? "ANGLE_ADJUST_GLOBAL" : "ORIGIN_ADJUST_GLOBAL";
        const std::string row = CConfigDao::GetInstance()->GetValue("TRV", "COORDINATE_ADJUST", key);
        rapidjson::Document strict;
        strict.Parse(row.c_str());
        EXPECT_FALSE(strict.HasParseError()) << row;
    }
    const auto [t, inv] = coords->GetAdjustMatrixWithInverse();
    double x, y, u, v;
    t.UV2XY(0.25, -0.5, x, y);
    inv.XY2UV(x, y, u, v);
    EXPECT_NEAR(u, 0.25, 1e-12);
    EXPECT_NEAR(v, -0.5, 1e-12);
}

// A destination in U, V reaches the Galil stage (KDT105 on the simulator's peer) as the X, Y
// of the current transform, and the position it reports comes back in U, V.
TEST(CoordinateAdjustOnGalil, DestinationMoveArrivesAtTheCorrectedPosition)
{
    travine::test::TempDir dir{"imaging-galil"};
    SetAppDirectoryForTesting(dir.dirText());
    std::filesystem::create_directories(dir.path() / "DataBase");
    ASSERT_TRUE(CKernelLog::GetInstance()->Open("Travine", 0, 0x0F));
    CDBManager::GetInstance()->Open();
    auto db = CDBManager::GetInstance()->GetHandle();
    ASSERT_TRUE(db->CreateTable(CStageSpeedDao::kTableName, CStageSpeedTable::GetBinding()));
    ASSERT_TRUE(db->CreateTable(CStagePointDao::kTableName, CStagePointTable::GetBinding()));
    ASSERT_TRUE(db->CreateTable(CCustomPositionDao::kTableName, CCustomPositionTable::GetBinding()));

    mockrig::PeerHost host;
    mockrig::PeerHostOptions options;
    options.startTrv = false;
    options.stageClock = false;
    const mockrig::PeerPorts ports = host.startPeers(options);
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();

    CSystemConfig config;
    imagingtest::ConfigureKDT105Peer(config, ports.galilPort);
    CPGNetwork link;
    {
        CStageControlMgr stage(&config, &link);
        KDT105StageControl* driver = imagingtest::OpenKDT105(stage);
        ASSERT_NE(driver, nullptr);

        // U runs along +Y and V along -X, offset by (0.5, -0.25) mm.
        auto coords = std::make_shared<CCoordinateAdjustInfoImpl>(&stage);
        CCoordinateAdjustInfo::SetInstance(coords);
        ThreePointAdjustParam p;
        p.Global = Marks({{{0.5, -0.25, 0, 0}, {0.5, 0.75, 1, 0}, {-0.5, -0.25, 0, 1}}});
        coords->SetThreePointAdjustParam(p);
        ASSERT_TRUE(coords->Adjust(COORDINATE_ADJUST_THREE_POINT));
        ExpectNear(coords->GetAdjustMatrix(), {0.5, 0, -1, -0.25, 1, 0});

        ASSERT_TRUE(imagingtest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
        stage.GetStageControlInfoCache()->SetStageDestination({true, false, 0.5, -1.0});
        ASSERT_TRUE(stage.StageControlMoveByDestinationUI());
        ASSERT_TRUE(host.waitForLog(QStringLiteral("KDT105 PA 300000,50000 -> :"), 20000));
        ASSERT_TRUE(host.waitForLog(QStringLiteral("KDT105 BGXY -> :"), 20000));
        bool moving = true;
        for (int i = 0; i < 200 && moving; ++i) {
            host.advanceStage(500);
            host.runOnPeerThread([&](mockrig::SimulatorPeers& peers) { moving = peers.stage.isMoving(); });
        }
        ASSERT_FALSE(moving);
        ASSERT_TRUE(imagingtest::WaitUntil([&] {
            const STRUCT_STAGE_STATE_INFO s = driver->m_stageInfo.GetStageStateInfo();
            return s.m_dbCurGX == 1.5 && s.m_dbCurGY == 0.25;
        }, 5000));
        const STRUCT_STAGE_STATE_INFO s = stage.GetStageControlInfoCache()->GetStageStateInfo();
        EXPECT_NEAR(s.m_dbCurU, 0.5, 1e-12);
        EXPECT_NEAR(s.m_dbCurV, -1.0, 1e-12);
        stage.UnInit();
        CCoordinateAdjustInfo::SetInstance(nullptr);
    }
    host.stopPeers();
    CDBManager::GetInstance()->Open();
    SetAppDirectoryForTesting("");
}

// Corrections, switches and resets run while readers take the transform with its inverse:
// every pair read maps a point there and back onto itself.
TEST_F(CoordinateAdjust, ReadersNeverSeeATransformWithoutItsInverse)
{
    SetModeMarks(Marks({{{10, 20, 0, 0}, {12, 21, 1, 0}, {9, 23, 0, 1}}}));
    std::atomic<bool> done{false};
    std::atomic<long> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto [t, inv] = coords->GetAdjustMatrixWithInverse();
                double x, y, u, v;
                t.UV2XY(0.3, -0.7, x, y);
                inv.XY2UV(x, y, u, v);
                if (std::fabs(u - 0.3) > 1e-9 || std::fabs(v + 0.7) > 1e-9)
                    ++bad;
                ++reads;
            }
        });
    }
    for (int i = 0; i < 500; ++i) {
        coords->Adjust(COORDINATE_ADJUST_THREE_POINT);
        SetAngleMarks(0, 0, 1.0, 0.01 * i);
        coords->Adjust(COORDINATE_ADJUST_ANGLE);
        coords->SwitchGlobalLocal();
        SetOrigin(0.0, 0.0, i, -i);
        coords->Adjust(COORDINATE_ADJUST_ORIGIN);
        coords->ResetAdjust();
    }
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace

namespace {

TEST(CoordinateAdjustRegistration, TheProcessWideCorrectionRegistersWithTheStage)
{
    const auto impl = Travine::CCoordinateAdjustInfoImpl::GetInstance();
    EXPECT_EQ(Travine::CCoordinateAdjustInfo::GetInstance(), impl);
    EXPECT_EQ(Travine::CCoordinateAdjustInfoImpl::GetInstance(), impl);
    Travine::CCoordinateAdjustInfo::SetInstance(nullptr);
}

}  // namespace
