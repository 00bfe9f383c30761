// The exposure-time estimate: statistics files as they come (keys, blanks, exponents, CRLF, bad
// values, over-long and binary lines, a German locale), the duration text and the black-pixel
// ratio on their own, and the estimate dialog on the started kernel with the layers handed over
// through the relay and the parameters or the loop set stored by the kernel.
#include "ExposureUiTestHost.h"

#include "exposure/ExposureTimeCompute.h"
#include "files/EdfFormat.h"
#include "interface/ExposureInterface.h"
#include "interface/StageControlInterface.h"
#include "support/QtMessageGuard.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>

namespace {

using namespace Travine;
using exposuretest::Child;
using travine::test::LocaleGuard;
using travine::test::QtMessageLog;
using travine::test::TempDir;

constexpr const char* kParseError = "解析统计文件时出错: ";

EdfStatistics Fields(int64_t shapes, int64_t fields, double line, double area, int64_t points) {
    EdfStatistics r;
    r.shapeCount = shapes;
    r.fieldCount = fields;
    r.lineLength = line;
    r.area = area;
    r.pointCount = points;
    return r;
}

struct StatisticsCase {
    const char* name;
    std::string text;
    EdfStatistics expected;
    int parseErrors;
};

std::vector<StatisticsCase> StatisticsCases() {
    EdfStatistics every;
    every.shapeCountWithDose = 11;
    every.fieldCount = 12;
    every.lineLength = 13.5;
    every.area = 14.25;
    every.pointCount = 15;
    every.lineCount = 16;
    every.rectangleCount = 17;
    every.circleCount = 18;
    every.torusCount = 19;
    every.shapeCount = 20;
    EdfStatistics withDose;
    withDose.shapeCountWithDose = 123;
    return {
        {"every key",
         "total_shape_count_with_dose=11\nfield_count=12\ntotal_line_length_with_dose=13.5\n"
         "total_area_with_dose=14.25\npoint_count_with_dose=15\nline_count_with_dose=16\n"
         "rectangle_count_with_dose=17\ncircle_count_with_dose=18\ntorus_count_with_dose=19\n"
         "trapezoid_count_with_dose=99\ntotal_shape_count=20\n",
         every, 0},
        {"with dose is not the plain count", "total_shape_count_with_dose=123\n", withDose, 0},
        {"last of a repeated key", "field_count=3\nfield_count=8\n", Fields(0, 8, 0, 0, 0), 0},
        {"blanks before, text after", "field_count= \t 7 fields\ntotal_shape_count=  42abc\n",
         Fields(42, 7, 0, 0, 0), 0},
        {"exponents", "total_line_length_with_dose=2e6\ntotal_area_with_dose=1.5E+2 nm2\n",
         Fields(0, 0, 2e6, 150, 0), 0},
        {"CRLF lines", "total_shape_count=5\r\nfield_count=2\r\npoint_count_with_dose=+9\r\n",
         Fields(5, 2, 0, 0, 9), 0},
        {"no digits keeps the earlier value", "field_count=4\nfield_count=abc\n", Fields(0, 4, 0, 0, 0), 1},
        {"not finite or out of range",
         "total_area_with_dose=inf\ntotal_area_with_dose=nan\ntotal_line_length_with_dose=1e999\n"
         "total_shape_count=99999999999999999999\nfield_count=\nfield_count=-\n",
         Fields(0, 0, 0, 0, 0), 6},
        {"keys only at the line start and in lower case", " field_count=5\nFIELD_COUNT=5\nfield_count =5\n",
         Fields(0, 0, 0, 0, 0), 0},
        {"an over-long line is skipped, the next still counts",
         "field_count=" + std::string(100000, '1') + "\ntotal_shape_count=6\nfield_count=2" +
             std::string(4096 - 13, ' ') + "\n",
         Fields(6, 2, 0, 0, 0), 1},
        {"binary bytes add nothing", std::string("\0\x01\xff\xfe=\n\x80" "field\0_count=3\n\x7f", 23),
         Fields(0, 0, 0, 0, 0), 0},
    };
}

TEST(EdfStatisticsFile, LinesAreReadAsTheyCome) {
    TempDir dir;
    for (const StatisticsCase& c : StatisticsCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.writeFile("chip.sta", c.text).string();
        EdfStatistics record = Fields(-1, -1, -1, -1, -1);  // zeroed first
        QtMessageLog log;
        ASSERT_TRUE(ExposureTimeCompute::readEdfStatistics(path, record));
        EXPECT_TRUE(record == c.expected)
            << record.shapeCount << " " << record.fieldCount << " " << record.lineLength << " " << record.area
            << " " << record.pointCount << " " << record.shapeCountWithDose;
        EXPECT_EQ(log.count(QString::fromUtf8(kParseError)), c.parseErrors) << log.lines().join('\n').toStdString();
    }
}

TEST(EdfStatisticsFile, TheBadLineIsNamedInTheDebugLine) {
    TempDir dir;
    const std::string path = dir.writeFile("chip.sta", "field_count=abc\r\n").string();
    EdfStatistics record;
    QtMessageLog log;
    ASSERT_TRUE(ExposureTimeCompute::readEdfStatistics(path, record));
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].startsWith(QString::fromUtf8(kParseError))) << log.lines()[0].toStdString();
    EXPECT_TRUE(log.lines()[0].contains(QStringLiteral(" 行内容: ")));
    EXPECT_TRUE(log.lines()[0].endsWith(QStringLiteral("field_count=abc"))) << log.lines()[0].toStdString();
}

TEST(EdfStatisticsFile, AMissingFileLeavesTheRecordAlone) {
    TempDir dir;
    EdfStatistics record = Fields(1, 2, 3, 4, 5);
    EXPECT_FALSE(ExposureTimeCompute::readEdfStatistics((dir.path() / "none.sta").string(), record));
    EXPECT_TRUE(record == Fields(1, 2, 3, 4, 5));
}

TEST(EdfStatisticsFile, NumbersReadTheSameUnderAGermanLocale) {
    LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 cannot be set";
    TempDir dir;
    const std::string path = dir.writeFile("chip.sta", "total_area_with_dose=2.5\ntotal_line_length_with_dose=1,5\n").string();
    EdfStatistics record;
    ASSERT_TRUE(ExposureTimeCompute::readEdfStatistics(path, record));
    EXPECT_EQ(record.area, 2.5);
    EXPECT_EQ(record.lineLength, 1.0);  // the comma ends the number
}

TEST(ExposureDuration, WholeHoursMinutesAndSeconds) {
    const std::pair<double, const char*> cases[] = {
        {3661.9, "1小时1分钟1秒"}, {60, "1分钟"}, {0.5, "0秒"}, {7200, "2小时"}, {3599, "59分钟59秒"},
        {0, "0秒"}, {-0.5, "0秒"}, {std::nan(""), "0秒"}};
    for (auto [seconds, text] : cases) EXPECT_EQ(ExposureTimeCompute::formatDuration(seconds), QString::fromUtf8(text)) << seconds;
}

TEST(BlackPixelRatio, ShareOfOtsuBlack) {
    TempDir dir;
    const std::string white = (dir.path() / "white.png").string();
    const std::string half = (dir.path() / "half.png").string();
    ASSERT_TRUE(cv::imwrite(white, cv::Mat(8, 8, CV_8UC1, cv::Scalar(255))));
    cv::Mat halfImage(8, 8, CV_8UC1, cv::Scalar(255));
    halfImage(cv::Rect(0, 0, 4, 8)).setTo(cv::Scalar(0));
    ASSERT_TRUE(cv::imwrite(half, halfImage));
    const std::string garbage = dir.writeFile("garbage.png", "not an image").string();
    EXPECT_EQ(ExposureTimeCompute::blackPixelRatio(white), 0.0);
    EXPECT_EQ(ExposureTimeCompute::blackPixelRatio(half), 0.5);
    EXPECT_EQ(ExposureTimeCompute::blackPixelRatio((dir.path() / "missing.png").string()), 0.0);
    EXPECT_EQ(ExposureTimeCompute::blackPixelRatio(garbage), 0.0);
}

// ---- the estimate on the started kernel ----

constexpr const char* kChipStatistics =
    "total_shape_count=1001\nfield_count=4\ntotal_line_length_with_dose=2000000\n"
    "total_area_with_dose=100000000\npoint_count_with_dose=100\n";

STRUCT_EXPOSURE_LAYER_UI_INFO Layer(int id, const std::string& path, bool selected) {
    STRUCT_EXPOSURE_LAYER_UI_INFO layer;
    layer.m_iLayerID = id;
    layer.m_strLayerName = "L" + std::to_string(id);
    layer.m_strFilePath = path;
    layer.m_bSelect = selected;
    return layer;
}

// After each field step the stage settles a second before it reports the move ended, and the job
// looks at it every 100 ms.
constexpr double kStepSettle = 1.1;

class TimeEstimateTest : public exposuretest::KernelDialogTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartKernel({{"ServerInfo/OpenNetworkModel", "0"}})); }

    // Beam speed 2 mm/s, area step 0.01 um, area dwell 0.001 ms, dot dwell 0.5 ms, stored by the
    // kernel's area check.
    void StoreParameters() {
        ExposureControlInfo info = relay->GetExposureControlInfo();
        info.BeamCurrent = 1.0;
        info.AreaStepSize = 0.01;
        info.AreaDwellTime = 0.001;
        info.AreaDose = 1000.0;
        info.LineBeamSpeed = 2.0;
        info.DotDwellTime = 0.5;
        ASSERT_NE(relay->CalculateExposureParam(EXPOSURE_KIND_AREA, info), 0);
        ASSERT_FALSE(CTravineExposureInterface::GetInstance()->IsLoopExposure());
    }
    // Loop count 3, step 10 (technology value 20 x overlap 0.5), dwell 0.001 ms.
    void StoreLoopSet() {
        CTravineExposureInterface* exposure = CTravineExposureInterface::GetInstance();
        ExposureLoopInfo loop;
        exposure->GetExposureParam(&loop);
        loop.LoopCount = 3;
        loop.TechnologyValue = 20.0;
        loop.Overlap = 0.5;
        loop.DwellTime = 0.001;
        ASSERT_TRUE(exposure->SetExposureParam(loop));
        ASSERT_TRUE(exposure->IsLoopExposure());
    }
    QStringList Shown(QWidget* dialog) {
        QStringList texts;
        for (const char* name : {"lblStopTime", "intervalTime", "lblWorktableTime", "computeTime", "transferTime",
                                 "lblTotalTime"})
            texts << Child<QLabel>(dialog, name)->text();
        return texts;
    }
    TempDir dir;
};

TEST_F(TimeEstimateTest, TheWorkedExamplesWithAndWithoutTheLoopSet) {
    const std::string edf = dir.writeFile("work/chip.edf", "").string();
    dir.writeFile("work/chip.sta", kChipStatistics);
    relay->SetExposureLayers({Layer(1, edf, true)});
    StoreParameters();

    QPointer<ExposureTimeCompute> dialog = Open<ExposureTimeCompute>();
    EXPECT_EQ(dialog->windowTitle(), "计算曝光时间");
    EXPECT_EQ(dialog->size(), QSize(253, 298));
    EXPECT_EQ(Shown(dialog),
              QStringList({"2.6s", "0.0500s", "21.3000s", "2.5005s", "0.0004s", "26秒"}));
    EXPECT_NEAR(dialog->estimate().effectiveTime, 2.6264, 1e-9);
    EXPECT_NEAR(dialog->estimate().totalTime, 2.6264 + 0.05 + 3 * (6 + kStepSettle) + 2.5005 + 1001 * 40 / 1e8, 1e-9);
    EXPECT_EQ(dialog->estimate().shapeCount, 1001);
    QTest::mouseClick(Child<QPushButton>(dialog, "pushButtonConfirm"), Qt::LeftButton);
    EXPECT_TRUE(Gone(dialog.data()));

    StoreLoopSet();
    dialog = Open<ExposureTimeCompute>();
    EXPECT_EQ(Shown(dialog),
              QStringList({"4.8s", "0.1501s", "21.3000s", "2.5005s", "0.0012s", "28秒"}));
    EXPECT_EQ(dialog->estimate().shapeCount, 3003);
    EXPECT_NEAR(dialog->estimate().totalTime, 28.7762, 1e-4);
}

TEST_F(TimeEstimateTest, OnlySelectedEdfLayersWithStatisticsCount) {
    StoreParameters();
    // Nothing selected yet (the kernel's own items have no paths): every figure is 0.
    ExposureTimeEstimate none = ExposureTimeCompute::computeExposureTime();
    EXPECT_EQ(none.totalTime, 0.0);
    EXPECT_EQ(ExposureTimeCompute::totalText(none.totalTime), "无估计");
    {
        QPointer<ExposureTimeCompute> dialog = Open<ExposureTimeCompute>();
        EXPECT_EQ(Child<QLabel>(dialog, "lblTotalTime")->text(), "无估计");
        dialog->close();
    }

    dir.writeFile("a.sta", "total_shape_count=10\nfield_count=4\n");
    dir.writeFile("b.sta", "total_shape_count=20\nfield_count=9\n");
    dir.writeFile("c.sta", "total_shape_count=1000\nfield_count=50\n");
    dir.writeFile("d.sta", "total_shape_count=1000\nfield_count=50\n");
    dir.writeFile("g.edf.sta", "total_shape_count=1000\nfield_count=50\n");
    dir.writeFile("noext.sta", "total_shape_count=1000\nfield_count=50\n");
    const std::string base = dir.path().string() + "/";
    relay->SetExposureLayers({Layer(1, base + "a.edf", true), Layer(2, base + "b.edf", true),
                              Layer(3, base + "c.edf", false), Layer(4, base + "d.EDF", true),
                              Layer(5, base + "e.edf", true), Layer(6, base + "g.edf.bak", true),
                              Layer(7, base + "noext", true), Layer(8, "", true)});
    QtMessageLog log;
    const ExposureTimeEstimate e = ExposureTimeCompute::computeExposureTime();
    EXPECT_EQ(e.shapeCount, 30);
    // F is the fields of both layers, 4 + 9, each costing half a second to compute.
    EXPECT_DOUBLE_EQ(e.stageTime, 12 * (6.0 + kStepSettle));
    EXPECT_DOUBLE_EQ(e.computeTime, 30 * 0.0005 + 13 * 0.5);
    EXPECT_DOUBLE_EQ(e.transferTime, 30 * 40 / 1e8);
    EXPECT_DOUBLE_EQ(e.intervalTime, 29 * 0.00005);
    EXPECT_EQ(log.count(QString::fromUtf8(kParseError)), 0);
    EXPECT_TRUE(log.has(QStringLiteral("=== 曝光时间计算调试信息 ===")));
    EXPECT_FALSE(log.has(QStringLiteral("=== 循环曝光参数 ===")));
    // The items are read as they stand: nothing rebuilt them.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> items;
    relay->GetCurrentExposureLayers(items);
    ASSERT_EQ(items.size(), 8u);
    EXPECT_TRUE(items[0].m_bSelect);
}

// A layer of 2601 main fields (51 x 51, each <layer>R<r>C<c>.sta carrying the layer's count once)
// is computed in 2601 x 0.5 s, not in F x (F + 1) / 2 x 0.5 s (470 hours); the total shows whole.
TEST_F(TimeEstimateTest, ComputationTimeGrowsLinearlyInTheFieldsOfEachLayerCountedOnce) {
    StoreParameters();
    for (int r = 0; r < 51; ++r)
        for (int c = 0; c < 51; ++c)
            dir.writeFile("big/L7R" + std::to_string(r) + "C" + std::to_string(c) + ".sta",
                          "total_shape_count=100\nfield_count=2601\n");
    const std::string edf = dir.writeFile("big/L7R0C0.edf", "").string();
    relay->SetExposureLayers({Layer(7, edf, true)});
    const ExposureTimeEstimate e = ExposureTimeCompute::computeExposureTime();
    EXPECT_EQ(e.shapeCount, 260100);
    EXPECT_DOUBLE_EQ(e.computeTime, 260100 * 0.0005 + 2601 * 0.5);
    EXPECT_DOUBLE_EQ(e.stageTime, 2600 * (6.0 + kStepSettle));
    EXPECT_LT(e.totalTime, 12 * 3600.0);
    QPointer<ExposureTimeCompute> dialog = Open<ExposureTimeCompute>();
    QLabel* total = Child<QLabel>(dialog, "lblTotalTime");
    EXPECT_EQ(total->text(), ExposureTimeCompute::formatDuration(e.totalTime));
    EXPECT_GE(total->width(), total->fontMetrics().horizontalAdvance(total->text())) << total->text().toStdString();
    EXPECT_LE(total->geometry().right(), dialog->width()) << "the label runs off the dialog";
    dialog->close();
}

// The stage time is the job's field steps at the stage's speed bands, from the main fields'
// places (their statistics files) and size (the layer's EDF file): a flat 6 s per step put a
// layer of 1 mm fields, whose steps take 25 s each at the shipped bands, at a quarter of it.
TEST_F(TimeEstimateTest, FieldStepsTakeTheTimeOfTheirDistanceAtTheStagesSpeedBands) {
    StoreParameters();
    // Layer 1: 2 rows of 3 fields of 600 x 2000 um, taken R0C0 R0C1 R0C2 R1C2 R1C1 R1C0; layer 2:
    // one field, its R0C0 where layer 1 began.
    auto edf = [&](const std::string& name, int32_t sizeX, int32_t sizeY) {
        EdfIdModule id;
        id.MainFieldSizeX = sizeX;
        id.MainFieldSizeY = sizeY;
        uint8_t bytes[EDF_ID_MODULE_SIZE];
        EdfEncodeIdModule(id, bytes);
        return dir.writeFile(name, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes)).string();
    };
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            dir.writeFile("a/L1R" + std::to_string(r) + "C" + std::to_string(c) + ".sta", "field_count=6\n");
    dir.writeFile("b/L2R0C0.sta", "field_count=1\n");
    const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers = {Layer(1, edf("a/L1R0C0.edf", 600000, 2000000), true),
                                                               Layer(2, edf("b/L2R0C0.edf", 600000, 2000000), true)};
    const ExposureControlInfo info = relay->GetExposureControlInfo();
    StageStepSpeeds shipped;  // bands up to 500 um, to 1000 um and beyond: 20, 40 and 100 um/s
    StageStepSpeeds slowY = shipped;
    slowY.y.m_uiSpeed3 = 10;
    StageStepSpeeds stuckX = shipped;
    stuckX.x.m_uiSpeed2 = 0;
    struct Case {
        const char* name;
        const StageStepSpeeds* speeds;
        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        double stage;
    };
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> unsized = layers;
    dir.writeFile("c/L2R0C0.sta", "field_count=1\n");
    unsized[1].m_strFilePath = dir.writeFile("c/L2R0C0.edf", "").string();  // no ID module
    const Case cases[] = {
        // 4 steps of 600 um at 40 um/s, 1 row step of 2000 um and the step back to layer 2's
        // start at 100 um/s.
        {"shipped bands", &shipped, layers, 4 * 15.0 + 2 * 20.0 + 6 * kStepSettle},
        {"the slower axis counts", &slowY, layers, 4 * 15.0 + 2 * 200.0 + 6 * kStepSettle},
        {"no speeds: 6 s per step", nullptr, layers, 6 * (6.0 + kStepSettle)},
        {"an axis without speed", &stuckX, layers, 6 * (6.0 + kStepSettle)},
        {"layer 1 alone", &shipped, {layers[0]}, 4 * 15.0 + 20.0 + 5 * kStepSettle},
    };
    for (const Case& c : cases) {
        const ExposureTimeEstimate e = ExposureTimeCompute::estimateOf(c.layers, info, nullptr, c.speeds);
        EXPECT_DOUBLE_EQ(e.stageTime, c.stage) << c.name;
    }
    EXPECT_DOUBLE_EQ(ExposureTimeCompute::estimateOf(unsized, info, nullptr, &shipped).stageTime, 6 * (6.0 + kStepSettle));

    // The dialog's estimate takes the kernel's bands.
    Travine::STRUCT_STAGE_SPEED_PARAM x = shipped.x;
    x.m_uiSpeed2 = 60;
    ASSERT_TRUE(Travine::CTravineStageControlInterface::GetInstance()->SetStageSpeedX(x));
    ASSERT_TRUE(Travine::CTravineStageControlInterface::GetInstance()->SetStageSpeedY(shipped.y));
    relay->SetExposureLayers(layers);
    EXPECT_DOUBLE_EQ(ExposureTimeCompute::computeExposureTime().stageTime, 4 * 10.0 + 2 * 20.0 + 6 * kStepSettle);
}

// The job waits 100 ms after every sub field's dwell frame: the interval counts the sub fields
// each main field's EDF file holds (a field whose file cannot be read as many as the first that
// could, a layer of one file as many per field), and the transfer the records' bytes at the
// link's rate plus its pacing for the blocks beyond one per sub field.
TEST_F(TimeEstimateTest, TheSettleAfterEverySubFieldAndTheTransferAreCounted) {
    StoreParameters();
    auto edf = [&](const std::string& name, uint16_t subFields) {
        EdfIdModule id;
        id.MainFieldSizeX = id.MainFieldSizeY = 200000;
        id.TxCount = subFields;
        id.BlockCount = uint16_t(1 + (subFields + EDF_OFFSETS_PER_BLOCK - 1) / EDF_OFFSETS_PER_BLOCK);
        uint8_t bytes[EDF_ID_MODULE_SIZE];
        EdfEncodeIdModule(id, bytes);
        return dir.writeFile(name, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes)).string();
    };
    const std::string first = edf("a/L1R0C0.edf", 100);
    edf("a/L1R0C1.edf", 40);
    for (const char* field : {"R0C0", "R0C1", "R1C0"})
        dir.writeFile(std::string("a/L1") + field + ".sta", "total_shape_count=200000\nfield_count=3\n");
    const std::string whole = edf("b/whole.edf", 25);
    dir.writeFile("b/whole.sta", "total_shape_count=10\nfield_count=4\n");
    const ExposureControlInfo info = relay->GetExposureControlInfo();
    struct Case {
        const char* name;
        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        double interval;
        double transfer;
    };
    const Case cases[] = {
        // 600000 records: 10 blocks, one per sub field at most (240 sub fields), no pacing.
        {"fields", {Layer(1, first, true)}, 599999 * 0.00005 + (100 + 40 + 100) * 0.1, 600000 * 40 / 1e8},
        {"one file", {Layer(2, whole, true)}, 9 * 0.00005 + 4 * 25 * 0.1, 10 * 40 / 1e8},
    };
    for (const Case& c : cases) {
        const ExposureTimeEstimate e = ExposureTimeCompute::estimateOf(c.layers, info, nullptr);
        EXPECT_NEAR(e.intervalTime, c.interval, 1e-9) << c.name;
        EXPECT_NEAR(e.transferTime, c.transfer, 1e-9) << c.name;
    }
    // 600000 records in three sub fields: at least 10 blocks, 3 of them the first of their sub
    // field, 7 paced 5 ms.
    edf("c/L3R0C0.edf", 3);
    dir.writeFile("c/L3R0C0.sta", "total_shape_count=600000\nfield_count=1\n");
    const ExposureTimeEstimate paced =
        ExposureTimeCompute::estimateOf({Layer(3, dir.path().string() + "/c/L3R0C0.edf", true)}, info, nullptr);
    EXPECT_NEAR(paced.transferTime, 600000 * 40 / 1e8 + 7 * 0.005, 1e-9);
}

}  // namespace
