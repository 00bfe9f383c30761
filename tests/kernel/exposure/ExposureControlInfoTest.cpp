// Exposure parameters, exposure-layer items, progress and statistics.
#include "exposure/ExposureControlInfo.h"
#include "exposure/ExposureProgressInfo.h"
#include "exposure/ExposureStatistics.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"

#include "kernel/exposure_db/ExposureDbFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace Travine;

namespace {

// Holds the settings and the field sizes that the tested object is given by address. They are
// declared before info, so they are built first and destroyed last.
class ExposureParams : public ::testing::Test {
protected:
    CSystemConfig config;
    CScanFieldAdjustInfo fields;
    CExposureControlInfo info{&config, &fields};

    // Reads the whole record, changes the size and writes it back, so the other adjustment values
    // keep their state. The sizes already stored in info change only when a test calls
    // UpdateWriteFieldSize.
    void SetFieldSize(bool mainField, float size)
    {
        ScanFieldAdjustParam p = fields.GetFieldAdjustParam(mainField);
        p.WriteFieldSize = size;
        fields.SetFieldAdjustParam(p, mainField);
    }
};

// Compares with a tolerance, since the expected values are written as decimals while the code
// computes them in floating point. Pixel counts are integers and must match exactly. The name
// identifies the table case in a failure message.
void ExpectSame(const ExposureControlInfo& a, const ExposureControlInfo& e, const std::string& name)
{
    const double tol = 1e-9;
    EXPECT_NEAR(a.WriteFieldSize, e.WriteFieldSize, tol) << name;
    EXPECT_NEAR(a.MinStepSize, e.MinStepSize, tol) << name;
    EXPECT_NEAR(a.BeamCurrent, e.BeamCurrent, tol) << name;
    EXPECT_EQ(a.AreaPixel, e.AreaPixel) << name;
    EXPECT_NEAR(a.AreaStepSize, e.AreaStepSize, tol) << name;
    EXPECT_NEAR(a.AreaDwellTime, e.AreaDwellTime, tol) << name;
    EXPECT_NEAR(a.AreaDose, e.AreaDose, tol) << name;
    EXPECT_NEAR(a.AreaBeamSpeed, e.AreaBeamSpeed, 1e-6) << name;
    EXPECT_EQ(a.LinePixel, e.LinePixel) << name;
    EXPECT_NEAR(a.LineStepSize, e.LineStepSize, tol) << name;
    EXPECT_NEAR(a.LineDwellTime, e.LineDwellTime, tol) << name;
    EXPECT_NEAR(a.LineDose, e.LineDose, tol) << name;
    EXPECT_NEAR(a.LineBeamSpeed, e.LineBeamSpeed, tol) << name;
    EXPECT_NEAR(a.DotDwellTime, e.DotDwellTime, tol) << name;
    EXPECT_NEAR(a.DotDose, e.DotDose, tol) << name;
}

TEST_F(ExposureParams, FreshObjectHoldsTheRoundedDefaults)
{
    // The rounding prints and reads numbers: a decimal comma must not change them.
    travine::test::LocaleGuard locale("de_DE.UTF-8");
    ASSERT_TRUE(locale.ok()) << "de_DE.UTF-8 is not installed";
    // Set before fresh is built, because the loop record takes the file name at construction; the
    // fixture's own info already exists by now.
    config.GetBaseSetting()->TechnologyFile = "resist-a";
    CExposureControlInfo fresh(&config, &fields);
    const ExposureControlInfo r = fresh.GetExposureControlInfo();
    EXPECT_DOUBLE_EQ(r.WriteFieldSize, 100.0);
    EXPECT_DOUBLE_EQ(r.MinStepSize, 100.0 / 65535.0);
    EXPECT_DOUBLE_EQ(r.BeamCurrent, 0.03);
    // 0.0156 x 65535 / 100 = 10.22, cut to 10.
    EXPECT_EQ(r.AreaPixel, 10);
    EXPECT_DOUBLE_EQ(r.AreaStepSize, 0.0156);
    EXPECT_DOUBLE_EQ(r.AreaBeamSpeed, 1.9259);
    // The dose follows from the rounded step. With a dwell time of 0.0081, 0.03 x 0.0081 x 100 /
    // 0.0156² = 99.852071, and the speed is 0.0156 / 0.0081 = 1.9259. The unrounded step
    // 0.015588457 would give a dose of 100.
    EXPECT_DOUBLE_EQ(r.AreaDose, 99.852071);
    EXPECT_EQ(r.LinePixel, 10);
    EXPECT_DOUBLE_EQ(r.LineStepSize, 0.0156);
    EXPECT_DOUBLE_EQ(r.LineBeamSpeed, 3.0);
    EXPECT_DOUBLE_EQ(r.LineDose, 100.0);
    EXPECT_DOUBLE_EQ(r.DotDwellTime, 0.001);
    EXPECT_DOUBLE_EQ(r.DotDose, 0.03);
    const ExposureControlInfo m = fresh.GetMainExposureControlInfo();
    EXPECT_DOUBLE_EQ(m.WriteFieldSize, 1000.0);
    // The main field is divided into 1048575 steps (2^20 - 1), the sub field into 65535 (2^16 -
    // 1).
    EXPECT_DOUBLE_EQ(m.MinStepSize, 1000.0 / 1048575.0);

    const ExposureLoopInfo loop = fresh.GetExposureLoopInfo();
    EXPECT_DOUBLE_EQ(loop.WriteFieldSize, 100.0);
    EXPECT_EQ(loop.DoseValue, 100);
    EXPECT_EQ(loop.TechnologyFile, "resist-a");
    EXPECT_DOUBLE_EQ(loop.DwellTime, 0.001);
    EXPECT_EQ(loop.LoopCount, 5000);
    EXPECT_DOUBLE_EQ(loop.Overlap, 0.5);
    EXPECT_FALSE(fresh.IsExposureStart());
    EXPECT_FALSE(fresh.IsStopExposure());
}

TEST(ExposureRounding, FixedNotationRoundTrip)
{
    EXPECT_DOUBLE_EQ(RoundToPlaces(0.015588457, 4), 0.0156);
    // The result prints as a negative zero. EXPECT_DOUBLE_EQ treats 0.0 and -0.0 as equal, so the
    // sign itself is not checked here.
    EXPECT_DOUBLE_EQ(RoundToPlaces(-2.5e-7, 6), -0.0);
    // Converting an out-of-range double or a NaN to an integer is undefined in C++, so the
    // function has to settle these cases itself: too large or too small goes to the nearest limit,
    // and NaN becomes 0. In range it cuts toward zero, so -6553.9 gives -6553, not -6554.
    EXPECT_EQ(TruncToInt32(1e300), INT32_MAX);
    EXPECT_EQ(TruncToInt32(-1e300), INT32_MIN);
    EXPECT_EQ(TruncToInt32(std::nan("")), 0);
    EXPECT_EQ(TruncToInt32(-6553.9), -6553);
}

// The quantity names the value to be solved for from the others: 1 is the beam current, 2 to 4 the
// area step, dwell and dose, 5 to 7 the same for lines, 8 and 9 the dot dwell and dose. For the
// current, the kind chooses which dose relation is solved: 1 area, 2 line, 3 dot. An unknown kind
// or quantity changes nothing but the pixels.
TEST_F(ExposureParams, CalculateRecomputesTheDependentFieldsPerQuantityAndKind)
{
    ExposureControlInfo base;
    base.WriteFieldSize = 77.0;  // the caller's size is not the one used for the pixels
    // Chosen so that the doses do not fit the other values; each solved quantity then differs
    // visibly from its start. For example, the area current is 4 x 0.5² / (100 x 0.25) = 0.04, not
    // 2.
    base.BeamCurrent = 2, base.AreaStepSize = 0.5, base.AreaDwellTime = 0.25, base.AreaDose = 4;
    base.LineStepSize = 0.2, base.LineDwellTime = 0.1, base.LineDose = 10;
    base.DotDwellTime = 0.3, base.DotDose = 0.9;
    const struct {
        int kind, quantity;
        std::function<void(ExposureControlInfo&)> expect;
    } cases[] = {
        {1, 1, [](ExposureControlInfo& e) { e.BeamCurrent = 0.04; }},
        {2, 1, [](ExposureControlInfo& e) { e.BeamCurrent = 0.002; }},
        {3, 1, [](ExposureControlInfo& e) { e.BeamCurrent = 0.003; }},
        {4, 1, [](ExposureControlInfo&) {}},
        {1, 2, [](ExposureControlInfo& e) {
             // Step = sqrt(100 x 2 x 0.25 / 4) = sqrt(12.5) = 3.5355, speed = step / 0.25 =
             // 14.142, and pixels = 3.5355 x 655.35 = 2317.
             e.AreaStepSize = 3.5355339059327378, e.AreaBeamSpeed = 14.142135623730951, e.AreaPixel = 2317;
         }},
        {1, 3, [](ExposureControlInfo& e) { e.AreaDwellTime = 0.005, e.AreaBeamSpeed = 100; }},
        {1, 4, [](ExposureControlInfo& e) { e.AreaBeamSpeed = 2, e.AreaDose = 200; }},
        {2, 5, [](ExposureControlInfo& e) { e.LineStepSize = 200, e.LineBeamSpeed = 2000, e.LinePixel = 131072; }},
        {2, 6, [](ExposureControlInfo& e) { e.LineDwellTime = 0.0001, e.LineBeamSpeed = 2000; }},
        {2, 7, [](ExposureControlInfo& e) { e.LineDose = 10000, e.LineBeamSpeed = 2; }},
        {3, 8, [](ExposureControlInfo& e) { e.DotDwellTime = 0.00045; }},
        {3, 9, [](ExposureControlInfo& e) { e.DotDose = 600; }},
        {1, 0, [](ExposureControlInfo&) {}},
        {1, 10, [](ExposureControlInfo&) {}},
    };
    for (const auto& c : cases) {
        ExposureControlInfo got = base;
        info.CalculateExposureControlInfo(c.kind, c.quantity, got);
        ExposureControlInfo want = base;
        // Both pixel counts are refreshed in every case, even when no quantity is solved. Area
        // uses a full scale of 65535 and line uses 65536.
        want.AreaPixel = 327;  // 0.5 x 65535 / 100
        want.LinePixel = 131;  // 0.2 x 65536 / 100
        // Runs after the two pixel defaults, so that a case which solves for a step size can
        // replace its pixel count.
        c.expect(want);
        ExpectSame(got, want, "kind " + std::to_string(c.kind) + " quantity " + std::to_string(c.quantity));
    }
    // Nothing is stored.
    EXPECT_DOUBLE_EQ(info.GetExposureControlInfo().BeamCurrent, 0.03);
}

// Only a difference strictly below 10 between the given dose and the computed one is accepted;
// exactly 10 is refused in both directions. An accepted record replaces the stored one, and a
// refused record leaves it as it was.
TEST_F(ExposureParams, ValidateStoresWithinTheDoseToleranceAndRefusesOtherwise)
{
    ExposureControlInfo r;
    r.WriteFieldSize = 100.0;
    r.BeamCurrent = 1;
    // Dose = current x dwell x 100 / step² for areas, current x dwell x 10000 / step for lines and
    // current x dwell x 1000 for dots. With the line step of 100 that is 1 x 1 x 10000 / 100 =
    // 100.
    r.AreaStepSize = 1, r.AreaDwellTime = 1;  // area dose by the relation: 100
    r.LineStepSize = 100, r.LineDwellTime = 1;  // line dose: 100
    r.DotDwellTime = 1;                        // dot dose: 1000
    const struct {
        const char* name;
        int kind;
        std::function<void(ExposureControlInfo&)> set;
        int result;
    } cases[] = {
        {"area off by 9.99", 1, [](ExposureControlInfo& e) { e.AreaDose = 90.01; }, 1},
        {"area off by 10", 1, [](ExposureControlInfo& e) { e.AreaDose = 90; }, 0},
        {"area off by -10", 1, [](ExposureControlInfo& e) { e.AreaDose = 110; }, 0},
        {"area step 0", 1, [](ExposureControlInfo& e) { e.AreaStepSize = 0, e.AreaDose = 100; }, 0},
        {"line exact", 2, [](ExposureControlInfo& e) { e.LineDose = 100; }, 1},
        {"line off by 10", 2, [](ExposureControlInfo& e) { e.LineDose = 110; }, 0},
        {"dot off by 9.99", 3, [](ExposureControlInfo& e) { e.DotDose = 990.01; }, 1},
        {"dot off by 10", 3, [](ExposureControlInfo& e) { e.DotDose = 990; }, 0},
        {"kind 0", 0, [](ExposureControlInfo& e) { e.AreaDose = 100; }, 0},
        {"kind 4", 4, [](ExposureControlInfo& e) { e.AreaDose = 100; }, 0},
    };
    for (const auto& c : cases) {
        CExposureControlInfo target(&config, &fields);
        // Storing a loop record switches the use type to 1. An accepted record must set it back to
        // 0 and a refused one must leave it at 1, so both outcomes can be told apart.
        target.SetExposureLoopInfo(ExposureLoopInfo{});
        const ExposureControlInfo before = target.GetExposureControlInfo();
        ExposureControlInfo rec = r;
        rec.BeamCurrent = 1;
        c.set(rec);
        ASSERT_EQ(target.CheckAndSetExposureControlInfo(c.kind, rec), c.result) << c.name;
        if (c.result == 1) {
            // Apart from the pixel counts the record is stored as given, which is why exact
            // equality is used below. Here both counts use 65535, unlike the line count in the
            // calculation.
            rec.AreaPixel = TruncToInt32(rec.AreaStepSize * 65535.0 / 100.0);
            rec.LinePixel = TruncToInt32(rec.LineStepSize * 65535.0 / 100.0);
            EXPECT_EQ(target.GetExposureControlInfo(), rec) << c.name;
            EXPECT_EQ(target.GetUseExposureInfoType(), 0) << c.name;
        } else {
            EXPECT_EQ(target.GetExposureControlInfo(), before) << c.name;
            EXPECT_EQ(target.GetUseExposureInfoType(), 1) << c.name;
        }
    }
}

// Most steps hide the difference because the result is cut to an integer: at step 10, 6553.6 and
// 6553.5 both give 6553. At step 25 it shows, as 16384 against 16383.75, which is cut to 16383.
TEST_F(ExposureParams, LinePixelOfCalculateAndValidateDifferInTheirFullScale)
{
    const struct {
        double lineStep;
        int calculated, validated;
    } cases[] = {{1, 655, 655}, {10, 6553, 6553}, {25, 16384, 16383}};
    for (const auto& c : cases) {
        ExposureControlInfo r = info.GetExposureControlInfo();
        r.LineStepSize = c.lineStep;
        // The dose is refitted to the new step; otherwise the check against the tolerance could
        // refuse the record before its pixels are stored.
        r.LineDose = r.LineDwellTime * r.BeamCurrent * 10000.0 / r.LineStepSize;
        ExposureControlInfo calc = r;
        // Quantity 0 solves for nothing, so this call only refreshes the pixels.
        info.CalculateExposureControlInfo(2, 0, calc);
        EXPECT_EQ(calc.LinePixel, c.calculated) << c.lineStep;
        ASSERT_EQ(info.CheckAndSetExposureControlInfo(2, r), 1);
        EXPECT_EQ(info.GetExposureControlInfo().LinePixel, c.validated) << c.lineStep;
    }
}

TEST_F(ExposureParams, FieldSizeOfZeroOrLessLeavesThePixels)
{
    ExposureControlInfo r = info.GetExposureControlInfo();
    // Values that the step sizes would not produce, so finding them again shows that the pixels
    // were not recomputed.
    r.AreaPixel = 123, r.LinePixel = 45;
    r.WriteFieldSize = 0.0;
    ASSERT_EQ(info.CheckAndSetExposureControlInfo(1, r), 1);
    EXPECT_EQ(info.GetExposureControlInfo().AreaPixel, 123);
    EXPECT_EQ(info.GetExposureControlInfo().LinePixel, 45);
    ExposureControlInfo calc = r;
    // The calculation takes the field size from the stored record, which is now 0 after the
    // accepted check above. It solves for the step but has no size to turn it into pixels.
    info.CalculateExposureControlInfo(1, 2, calc);
    EXPECT_EQ(calc.AreaPixel, 123);
    EXPECT_EQ(calc.LinePixel, 45);

    // A negative size in the field adjustment is ignored as a whole: the record keeps its old size
    // and its minimum step as well as its pixels.
    SetFieldSize(false, -5.0f);
    info.UpdateWriteFieldSize(0);
    EXPECT_EQ(info.GetExposureControlInfo(), r);
}

TEST_F(ExposureParams, FieldSizeUpdateRescalesTheKindThatTheLowByteNames)
{
    ExposureLoopInfo loop;
    loop.TechnologyValue = 2.0;  // step size 2 x 0.5 = 1
    info.SetExposureLoopInfo(loop);
    EXPECT_EQ(info.GetUseExposureInfoType(), 1);
    EXPECT_DOUBLE_EQ(info.GetExposureLoopInfo().StepSize, 1.0);
    EXPECT_EQ(info.GetExposureLoopInfo().StepPixel, 0);  // 1 x 65535 / (100 x 1000)

    // Both sizes change before the first update, so the main record still showing 1000 afterwards
    // proves that an update touches only the kind it names.
    SetFieldSize(false, 50.0f);
    SetFieldSize(true, 500.0f);
    info.UpdateWriteFieldSize(0x100);  // low byte 0: sub
    ExposureControlInfo sub = info.GetExposureControlInfo();
    EXPECT_DOUBLE_EQ(sub.WriteFieldSize, 50.0);
    EXPECT_DOUBLE_EQ(sub.MinStepSize, 50.0 / 65535.0);
    EXPECT_EQ(sub.AreaPixel, 20);  // 0.0156 x 65535 / 50
    EXPECT_EQ(sub.LinePixel, 20);
    EXPECT_DOUBLE_EQ(info.GetExposureLoopInfo().WriteFieldSize, 50.0);
    EXPECT_EQ(info.GetExposureLoopInfo().StepPixel, 1310);  // 1 x 65535 / 50
    EXPECT_DOUBLE_EQ(info.GetMainExposureControlInfo().WriteFieldSize, 1000.0);

    // Low byte 1 selects the main field; the higher bits, also set in the first call, do not
    // affect the choice.
    info.UpdateWriteFieldSize(0x101);
    const ExposureControlInfo main = info.GetMainExposureControlInfo();
    EXPECT_DOUBLE_EQ(main.WriteFieldSize, 500.0);
    EXPECT_DOUBLE_EQ(main.MinStepSize, 500.0 / 1048575.0);
    EXPECT_EQ(main.AreaPixel, 32);  // 0.0156 x 1048575 / 500
    EXPECT_DOUBLE_EQ(info.GetMainExposureLoopInfo().WriteFieldSize, 500.0);
    // The reverse check: updating the main field leaves the sub field's record exactly as it was.
    EXPECT_EQ(info.GetExposureControlInfo(), sub);
}

TEST_F(ExposureParams, ProgressTextAfterResetAndUpdates)
{
    CExposureProgressInfo progress;
    progress.Reset();
    // Element index -1 means that no element has been reached; index 0 would already be the first
    // one.
    EXPECT_EQ(progress.GetProgressText(), "[FileNum:0,FileIndex:0,TXNum:0,TXIndex:0,ElementNum:0,ElementIndex:-1]");
    progress.SetFileNum(1);
    progress.SetTXNum(4);
    progress.SetTXIndex(2);
    progress.SetElementNum(9);
    // The index starts from -1, so adding 3 gives 2 and the increment gives 3. SetElementNum has
    // to come first, since it puts the index back to -1.
    progress.AddElementIndex(3);
    progress.IncElementIndex();
    // The column count is limited to 32767, the largest signed 16-bit value. Mind the argument
    // order: this call takes columns first, while SetCurrentField takes the row first.
    progress.SetFieldCount(40000, 7);
    progress.SetCurrentField(2, 3);
    EXPECT_EQ(progress.GetProgressText(), "[FileNum:1,FileIndex:0,TXNum:4,TXIndex:2,ElementNum:9,ElementIndex:3]");
    const ExposureProgress p = progress.GetProgress();
    EXPECT_EQ(p.ColNum, 32767);
    EXPECT_EQ(p.RowNum, 7);
    EXPECT_EQ(p.CurrentRow, 2);
    EXPECT_EQ(p.CurrentCol, 3);
    progress.SetElementNum(5);
    EXPECT_EQ(progress.GetProgress().ElementIndex, -1);
}

// Separate fixture for the tests that need the exposure database, the temporary folder or the log
// text.
class ExposureParamsDb : public travine::test::ExposureDbTest {};

TEST_F(ExposureParamsDb, StatisticsPairsAndTheAllAnsweredTestTwice)
{
    CExposureStatistics stats;
    stats.AddStatisticsInfo(true, 5);
    EXPECT_FALSE(stats.IsAllAnswered());
    EXPECT_EQ(stats.GetStatisticsText(), "[InputCount:5,OutputCount:0]");
    stats.AddStatisticsInfo(false, 4);
    // Adds a single answer: 4 + 1 = 5 matches the input count.
    stats.AddStatisticsCount(false);
    EXPECT_EQ(stats.GetStatisticsText(), "[InputCount:5,OutputCount:5]");
    EXPECT_TRUE(stats.IsAllAnswered());
    // The first true answer clears both counters, and two zeros also count as all answered, so
    // asking again stays true. A caller cannot tell this state from one where nothing was ever
    // sent.
    EXPECT_TRUE(stats.IsAllAnswered());  // reset to 0 and 0
    EXPECT_EQ(stats.GetStatisticsText(), "[InputCount:0,OutputCount:0]");

    stats.AddTXStatisticsInfo(true, 3);
    // Placed among the TX calls on purpose: it raises the shape input to 1, and that pair must
    // survive the reset of the TX pair.
    stats.AddStatisticsCount(true);
    EXPECT_FALSE(stats.IsTXAllAnswered());
    stats.AddTXStatisticsInfo(false, 3);
    EXPECT_TRUE(stats.IsTXAllAnswered());
    EXPECT_TRUE(stats.IsTXAllAnswered());
    EXPECT_EQ(stats.GetStatisticsInfo(), (std::pair<int64_t, int64_t>{1, 0}));  // the shape pair untouched

    const std::string log = LogText();
    // The log writes true as send and false as recv, and the totals are those after the addition.
    EXPECT_NE(log.find("CExposureStatistics::AddStatisticsInfo abIsInput:send,asCount:5, In/Out:5/0"), std::string::npos);
    EXPECT_NE(log.find("CExposureStatistics::AddTXStatisticsInfo abIsInput:recv,asCount:3, In/Out:3/3"), std::string::npos);
}

TEST_F(ExposureParamsDb, LayerItemsComeFromTheExposureDatabase)
{
    auto* dao = ExposureLayerDao::GetInstance();
    ExposureLayerTable a;
    a.layerId = 12, a.layerName = "metal", a.subSizeX = 100000;
    ExposureLayerTable b;
    b.layerId = 3, b.layerName = "via";
    ASSERT_TRUE(dao->Insert(a));
    ASSERT_TRUE(dao->Insert(b));
    // Read back from the table so that the item times can be compared with the update time the
    // stored row really holds.
    const std::vector<ExposureLayerTable> rows = dao->SelectAll();
    ASSERT_EQ(rows.size(), 2u);

    CSystemConfig config;
    CScanFieldAdjustInfo fields;
    CExposureControlInfo info(&config, &fields);
    info.SetSelectLayerId(12);
    // The id is remembered although no layer matches yet. The same id resolves after
    // InitExposureLayers without being set again.
    EXPECT_FALSE(info.GetSelectLayer());  // nothing read yet

    const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> items = info.InitExposureLayers();
    ASSERT_EQ(items.size(), 2u);
    // Items keep the order of the table rows, here the order of insertion, and are not sorted by
    // layer id.
    EXPECT_EQ(items[0].m_iLayerID, 12);
    EXPECT_EQ(items[0].m_strLayerName, "metal");
    EXPECT_EQ(items[0].m_LayerColor, config.GetLayerColorSetting()->LayerFillColor[12]);
    EXPECT_EQ(items[0].m_llTime, int64_t(rows[0].updateTime));
    EXPECT_FALSE(items[0].m_bSelect);
    EXPECT_TRUE(items[0].m_strFilePath.empty());
    EXPECT_EQ(items[1].m_iLayerID, 3);
    EXPECT_EQ(items[1].m_LayerColor, config.GetLayerColorSetting()->LayerFillColor[3]);

    ASSERT_TRUE(info.GetSelectLayer());
    EXPECT_EQ(info.GetSelectLayer()->subSizeX, 100000u);
    info.SetSelectLayerId(99);
    EXPECT_FALSE(info.GetSelectLayer());

    // The caller works on a copy; nothing changes in info until the whole list is handed back by
    // SetExposureLayers.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> edited = items;
    edited[1].m_bSelect = true;
    edited[1].m_strFilePath = "/data/via.edf";
    info.SetExposureLayers(edited);
    EXPECT_TRUE(info.GetExposureLayers()[1].m_bSelect);
    EXPECT_EQ(info.GetExposureLayers()[1].m_strFilePath, "/data/via.edf");
    // Rebuilding reads the table again: unchecked, no path.
    EXPECT_FALSE(info.InitExposureLayers()[1].m_bSelect);
    EXPECT_TRUE(info.InitExposureLayers()[1].m_strFilePath.empty());

    // Once the conversion has written the layer's first main field, that file is the path.
    const std::filesystem::path edf = m_dir.path() / "Dest" / "viaR0C0.edf";
    // The folder has to exist before the file can be created in it. Only the layer named via gets
    // a file, so the metal item must keep its empty path.
    std::filesystem::create_directories(edf.parent_path());
    std::ofstream(edf) << "EDF";
    const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> converted = info.InitExposureLayers();
    EXPECT_EQ(converted[1].m_strFilePath, edf.string());
    EXPECT_TRUE(converted[0].m_strFilePath.empty());

    // Rows gone from the database take the items and the selected layer with them.
    info.SetSelectLayerId(12);
    ASSERT_TRUE(info.GetSelectLayer());
    // Dropping and recreating leaves an existing but empty table, so the rebuild reads zero rows
    // instead of querying a missing table.
    ASSERT_TRUE(dao->DropTable());
    ASSERT_TRUE(dao->CreateTable());
    EXPECT_TRUE(info.InitExposureLayers().empty());
    EXPECT_TRUE(info.GetExposureLayers().empty());
    EXPECT_FALSE(info.GetSelectLayer());
}

}  // namespace
