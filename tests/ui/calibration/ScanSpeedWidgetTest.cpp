// The scan speed settings window on the started kernel: what opening shows, level switching and
// editing, apply (and what an image set up afterwards asks of the pattern generator peer), save
// into the exposure database, and resolutions the item list or the kernel does not take.
#include "KernelHost.h"

#include "calibration/ScanSpeedWidget.h"
#include "exposure_db/ConfigDao.h"
#include "foundation/SystemConfig.h"
#include "interface/WriteFieldImageInterface.h"

#include <DrawSurface.h>
#include <QComboBox>
#include <QPushButton>
#include <QSpinBox>

#include <cstring>

namespace {

using namespace Travine;
using calibrationtest::Child;
using calibrationtest::KernelHost;

CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }

STRUCT_SCAN_SPEED_PARAM KernelSpeed() {
    STRUCT_SCAN_SPEED_PARAM p;
    Images()->GetScanSpeedParam(&p);
    return p;
}

bool Same(const STRUCT_SCAN_SPEED_PARAM& a, const STRUCT_SCAN_SPEED_PARAM& b) {
    return a.Resolution == b.Resolution && a.SpeedLevel == b.SpeedLevel &&
           std::memcmp(a.PointDelay, b.PointDelay, sizeof a.PointDelay) == 0 &&
           std::memcmp(a.LineDelay, b.LineDelay, sizeof a.LineDelay) == 0;
}

// Every level with a pair of its own: level i (1-based) has 1000 i and 20000 i.
STRUCT_SCAN_SPEED_PARAM DistinctLevels(uint8_t level) {
    STRUCT_SCAN_SPEED_PARAM p;
    p.Resolution = 256;
    p.SpeedLevel = level;
    for (int i = 0; i < 9; ++i) {
        p.PointDelay[i] = uint32_t(1000 * (i + 1));
        p.LineDelay[i] = uint32_t(20000 * (i + 1));
    }
    return p;
}

class ScanSpeedWidgetTest : public KernelHost {
protected:
    struct Form {
        std::unique_ptr<ScanSpeedWidget> w;
        QComboBox* level;
        QComboBox* resolution;
        QSpinBox* point;
        QSpinBox* line;
    };
    static Form Open() {
        Form f{std::make_unique<ScanSpeedWidget>(), nullptr, nullptr, nullptr, nullptr};
        f.level = Child<QComboBox>(f.w.get(), "comboBox_speedLevel");
        f.resolution = Child<QComboBox>(f.w.get(), "comboBox_resolution");
        f.point = Child<QSpinBox>(f.w.get(), "spinBox_pointDelay");
        f.line = Child<QSpinBox>(f.w.get(), "spinBox_lineDelay");
        return f;
    }
    static void Click(QWidget* w, const char* button) { Child<QPushButton>(w, button)->click(); }
    QStringList Messages() const {
        QStringList out;
        for (const PromptRequest& r : prompts.requests()) out << r.title + "/" + r.text;
        return out;
    }
};

TEST_F(ScanSpeedWidgetTest, OpeningShowsTheKernelsLevelAndEditsStayWithTheLevelShown) {
    // Level 1 is the index the level box starts on, so it must be shown without a change signal;
    // indexes from 8 upward select level 9.
    for (uint8_t stored : {uint8_t(0), uint8_t(4), uint8_t(8), uint8_t(12)}) {
        SCOPED_TRACE(int(stored));
        ASSERT_TRUE(Images()->SetScanSpeedParam(DistinctLevels(stored)));
        Form f = Open();
        const int shown = std::min<int>(stored, 8);
        EXPECT_EQ(f.level->currentIndex(), shown);
        EXPECT_EQ(f.point->value(), 1000 * (shown + 1));
        EXPECT_EQ(f.line->value(), 20000 * (shown + 1));
        EXPECT_EQ(f.resolution->currentText(), "256");
        EXPECT_EQ(f.w->windowTitle(), "扫描速度设置");
        EXPECT_EQ(f.w->size(), QSize(497, 297));
    }

    Form f = Open();
    f.level->setCurrentIndex(2);
    EXPECT_EQ(f.point->value(), 3000);
    EXPECT_EQ(f.line->value(), 60000);
    f.point->setValue(3333);
    f.line->setValue(64444);
    f.level->setCurrentIndex(6);
    EXPECT_EQ(f.point->value(), 7000);
    EXPECT_EQ(f.line->value(), 140000);
    f.level->setCurrentIndex(2);
    EXPECT_EQ(f.point->value(), 3333);
    EXPECT_EQ(f.line->value(), 64444);
    STRUCT_SCAN_SPEED_PARAM expected = DistinctLevels(2);
    expected.PointDelay[2] = 3333;
    expected.LineDelay[2] = 64444;
    EXPECT_TRUE(Same(f.w->workingCopy(), expected));
    EXPECT_TRUE(Same(KernelSpeed(), DistinctLevels(12)));  // nothing applied yet
    EXPECT_TRUE(prompts.requests().empty());
}

TEST_F(ScanSpeedWidgetTest, AppliedValuesOutliveTheWindowAndReachTheNextImagesScanRequest) {
    Form f = Open();
    f.resolution->setCurrentText("128");
    f.level->setCurrentIndex(3);
    f.point->setValue(777);
    f.line->setValue(4321);
    f.w->show();
    Click(f.w.get(), "btnOK");
    EXPECT_EQ(Messages(), QStringList{"提示/应用扫描速度参数成功"});
    EXPECT_TRUE(f.w->isVisible());  // the window stays open
    f.point->setValue(999);         // not applied
    Click(f.w.get(), "btnCancel");
    EXPECT_FALSE(f.w->isVisible());
    f.w.reset();

    const STRUCT_SCAN_SPEED_PARAM kernel = KernelSpeed();
    EXPECT_EQ(kernel.Resolution, 128);
    EXPECT_EQ(kernel.SpeedLevel, 3);
    EXPECT_EQ(kernel.PointDelay[3], 777u);
    EXPECT_EQ(kernel.LineDelay[3], 4321u);
    Form again = Open();
    EXPECT_EQ(again.resolution->currentText(), "128");
    EXPECT_EQ(again.level->currentIndex(), 3);
    EXPECT_EQ(again.point->value(), 777);
    EXPECT_EQ(again.line->value(), 4321);

    // A write-field image set up now scans with the applied resolution and delays.
    int32_t id = 0;
    ASSERT_EQ(Images()->CreateWriteFieldImage(-1, 0, id), 1);
    EXPECT_TRUE(Images()->ActivateWriteFieldImage(id));
    WindowInfo window;
    ASSERT_TRUE(Images()->GetWindowInfo(id, &window));
    EXPECT_EQ(window.Resolution, 128);
    platform::DrawSurface dc(128, 128);
    ASSERT_TRUE(Images()->InitWriteFieldImage(id, &dc, true));
    EXPECT_TRUE(PeerLinesReach("TRV image scan started resolution=128 ", 1));
    EXPECT_EQ(PeerLines("pointTime=777ns lineDelay=4321ns"), 1);
    EXPECT_TRUE(calibrationtest::WaitUntil([] { return !Images()->IsAnyWriteFieldImageScaning(); }));
}

TEST_F(ScanSpeedWidgetTest, SaveWritesTheKernelsRecordWithoutUnappliedEdits) {
    Form f = Open();
    Click(f.w.get(), "btnSave");  // right after opening: the kernel's record as it started
    const std::string started = CConfigDao::GetInstance()->GetValue("TRV", "SCAN", "SCAN_SPEED_PARAMS");
    EXPECT_EQ(started, CWriteFieldImageWaveFilter::ScanSpeedText(STRUCT_SCAN_SPEED_PARAM{}));

    f.level->setCurrentIndex(5);
    f.point->setValue(12345);
    Click(f.w.get(), "btnOK");
    f.line->setValue(55555);  // edited after applying
    Click(f.w.get(), "btnSave");
    EXPECT_EQ(Messages(), (QStringList{"提示/保存扫描速度参数成功", "提示/应用扫描速度参数成功",
                                       "提示/保存扫描速度参数成功"}));
    const std::string row = CConfigDao::GetInstance()->GetValue("TRV", "SCAN", "SCAN_SPEED_PARAMS");
    EXPECT_EQ(row, CWriteFieldImageWaveFilter::ScanSpeedText(KernelSpeed()));
    EXPECT_NE(row.find("\"SpeedLevel\":5"), std::string::npos) << row;
    EXPECT_NE(row.find("\"Speed6PointDelay\":12345"), std::string::npos) << row;
    EXPECT_EQ(row.find("55555"), std::string::npos) << row;
}

TEST_F(ScanSpeedWidgetTest, ResolutionsOutsideTheItemsOrTheKernelsMaximum) {
    // A stored resolution that is no item: the box stays on its first item, the copy keeps it.
    STRUCT_SCAN_SPEED_PARAM odd;
    odd.Resolution = 300;
    ASSERT_TRUE(Images()->SetScanSpeedParam(odd));
    Form f = Open();
    EXPECT_EQ(f.resolution->currentIndex(), 0);
    EXPECT_EQ(f.w->workingCopy().Resolution, 300);
    Click(f.w.get(), "btnOK");
    EXPECT_EQ(KernelSpeed().Resolution, 300);

    // 8192 is above the kernel's maximum (4096): refused, nothing stored.
    const STRUCT_SCAN_SPEED_PARAM before = KernelSpeed();
    f.resolution->setCurrentText("8192");
    f.point->setValue(4444);
    Click(f.w.get(), "btnOK");
    EXPECT_EQ(Messages(), (QStringList{"提示/应用扫描速度参数成功", "提示/应用扫描速度参数失败"}));
    EXPECT_EQ(f.w->workingCopy().Resolution, 8192);
    EXPECT_TRUE(Same(KernelSpeed(), before));
    EXPECT_EQ(CSystemConfig::GetInstance()->GetBaseSetting()->Resolution, 300);
}

}  // namespace
