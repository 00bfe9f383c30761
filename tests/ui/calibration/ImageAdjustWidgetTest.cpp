// The image adjustment window on the started kernel and mockrig's pattern generator peer: what
// opening shows and stores, slider moves into the kernel and its brightness file, confirm and
// cancel, and stored values the sliders or the order box cannot show.
#include "KernelHost.h"

#include "calibration/ImageAdjustWidget.h"
#include "interface/WriteFieldImageInterface.h"
#include "support/LinkBarrier.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <filesystem>

namespace {

using namespace Travine;
using calibrationtest::Child;
using calibrationtest::KernelHost;

constexpr const char* kBrightFrame = "TRV recv cmd=0X6201 sub=0XA054";

CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }

STRUCT_BRIGHT_CONTRAST_PARAM KernelBright() {
    STRUCT_BRIGHT_CONTRAST_PARAM p;
    Images()->GetBrightContrastParam(&p);
    return p;
}

// The seven values in their stored order.
std::vector<int> Values(const STRUCT_BRIGHT_CONTRAST_PARAM& p) {
    return {p.m_sRight, p.m_sContrast, p.m_sRedFactor, p.m_sZoomADC1, p.m_sBrightADC1, p.m_sZoomADC2, p.m_sBrightADC2};
}

class ImageAdjustWidgetTest : public KernelHost {
protected:
    void SetUp() override {
        KernelHost::SetUp();
        // The kernel's start sends the stored values once; frames are counted after it.
        ASSERT_TRUE(PeerLinesReach(kBrightFrame, 1));
    }
    // A window as the function-module manager opens it: deleted on close.
    QPointer<ImageAdjustWidget> Open() {
        auto* w = new ImageAdjustWidget;
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        return w;
    }
    static QSlider* Slider(QWidget* w, const char* name) { return Child<QSlider>(w, name); }
    static QString Label(QWidget* w, const char* name) { return Child<QLabel>(w, name)->text(); }
    // The file's seven values, in the kernel's order.
    std::vector<int> FileValues() const {
        QFile f(QString::fromStdString(host->programDir() + "Dest/Scan/PG_BRIGHT_CONTRAST_PARAM_UI.json"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        std::vector<int> out;
        for (const char* key : {"m_sRight", "m_sContrast", "m_sRedFactor", "m_sZoomADC1", "m_sBrightADC1",
                                "m_sZoomADC2", "m_sBrightADC2"})
            out.push_back(o.value(QLatin1String(key)).toInt(-999));
        return out;
    }
    static bool Closed(const QPointer<ImageAdjustWidget>& w) {
        return QTest::qWaitFor([&] { return w.isNull(); }, 20000);
    }
    int Frames() const { return PeerLines(kBrightFrame) - 1; }
};

TEST_F(ImageAdjustWidgetTest, OpeningShowsTheKernelsValuesAndMovesStoreAllSevenWithoutSending) {
    Images()->SetBrightContrastParam({-20, 30, 2, 60, 61, 70, 71});
    Images()->ApplyNoiseFilterParam({1000.5, 20.25, 5});
    QPointer<ImageAdjustWidget> w = Open();
    EXPECT_EQ(w->windowTitle(), "图像调整");
    EXPECT_EQ(w->size(), QSize(375, 733));

    // -20 and 30 on the slider's scale: trunc(-7.87) + 50 and trunc(11.81) + 50.
    const struct {
        const char* slider;
        const char* label;
        int value;
    } shown[] = {
        {"horizontalSliderBright", "labelBright", 43},   {"horizontalSliderContrast", "labelContrast", 61},
        {"sliderRedFactor", "labelRedFactor", 2},         {"sliderZoomADC1", "labelZoomADC1", 60},
        {"sliderBrightADC1", "labelBrightADC1", 61},      {"sliderZoomADC2", "labelZoomADC2", 70},
        {"sliderBrightADC2", "labelBrightADC2", 71},
    };
    for (const auto& s : shown) {
        EXPECT_EQ(Slider(w, s.slider)->value(), s.value) << s.slider;
        EXPECT_EQ(Label(w, s.label), QString::number(s.value)) << s.label;
    }
    EXPECT_DOUBLE_EQ(Child<QDoubleSpinBox>(w, "spinBoxFreq")->value(), 1000.5);
    EXPECT_DOUBLE_EQ(Child<QDoubleSpinBox>(w, "spinBoxBW")->value(), 20.25);
    EXPECT_EQ(Child<QComboBox>(w, "comboFilterOrder")->currentText(), "5");
    EXPECT_EQ(Values(KernelBright()), (std::vector<int>{-20, 30, 2, 60, 61, 70, 71}));

    // An analog move stores all seven (the digital ones as the kernel had them) and the file
    // follows; a digital move stores its converted value.
    Slider(w, "sliderZoomADC2")->setValue(80);
    EXPECT_EQ(Label(w, "labelZoomADC2"), "80");
    EXPECT_EQ(Values(KernelBright()), (std::vector<int>{-20, 30, 2, 60, 61, 80, 71}));
    EXPECT_EQ(FileValues(), Values(KernelBright()));
    Slider(w, "horizontalSliderBright")->setValue(60);
    Slider(w, "sliderRedFactor")->setValue(3);
    EXPECT_EQ(Values(KernelBright()), (std::vector<int>{25, 30, 3, 60, 61, 80, 71}));
    EXPECT_EQ(FileValues(), Values(KernelBright()));

    // "取消" keeps what was stored and sends nothing.
    Child<QPushButton>(w, "btnCancelBrightContrast")->click();
    ASSERT_TRUE(Closed(w));
    EXPECT_EQ(Values(KernelBright()), (std::vector<int>{25, 30, 3, 60, 61, 80, 71}));
    ASSERT_TRUE(travine::test::FlushKernelLink(host->peers())) << "waited for a marker frame sent after the cancel";
    EXPECT_EQ(Frames(), 0);
}

TEST_F(ImageAdjustWidgetTest, ConfirmAppliesTheNoiseFilterShownSendsOnceAndCloses) {
    QPointer<ImageAdjustWidget> w = Open();
    Child<QDoubleSpinBox>(w, "spinBoxFreq")->setValue(123.456789);
    Child<QDoubleSpinBox>(w, "spinBoxBW")->setValue(99999999.99);
    Child<QComboBox>(w, "comboFilterOrder")->setCurrentText("3");
    Slider(w, "sliderBrightADC1")->setValue(33);

    // The noise group's own button applies without sending.
    Child<QPushButton>(w, "btnOKNoiseFilter")->click();
    STRUCT_NOISE_FILTER_PARAM noise = Images()->GetNoiseFilterParam();
    EXPECT_DOUBLE_EQ(noise.m_dbCenterFrequency, 123.456789);
    EXPECT_DOUBLE_EQ(noise.m_dbNoiseBandwidth, 99999999.99);
    EXPECT_EQ(noise.m_iFilterOrder, 3);

    // "确定" applies what is shown, also without the group's button, sends one frame and closes.
    Child<QDoubleSpinBox>(w, "spinBoxFreq")->setValue(7.5);
    Child<QComboBox>(w, "comboFilterOrder")->setCurrentText("6");
    Child<QPushButton>(w, "btnOKBrightContrast")->click();
    ASSERT_TRUE(Closed(w));
    noise = Images()->GetNoiseFilterParam();
    EXPECT_DOUBLE_EQ(noise.m_dbCenterFrequency, 7.5);
    EXPECT_EQ(noise.m_iFilterOrder, 6);
    EXPECT_TRUE(PeerLinesReach(kBrightFrame, 2));
    ASSERT_TRUE(travine::test::FlushKernelLink(host->peers())) << "waited for a marker frame sent after the confirm";
    EXPECT_EQ(Frames(), 1);
    EXPECT_EQ(KernelBright().m_sBrightADC1, 33);
}

TEST_F(ImageAdjustWidgetTest, StoredValuesTheWindowCannotShow) {
    const struct {
        const char* name;
        STRUCT_BRIGHT_CONTRAST_PARAM kernel;
        int filterOrder;
        int bright, contrast, redFactor;    // shown
        std::vector<int> kept;              // in the kernel after opening
        int orderIndex, appliedOrder;
    } cases[] = {
        {"scan range 0 opens at 1 and stores 1", {0, 0, 0, 50, 50, 50, 50}, 4, 50, 50, 1, {0, 0, 1, 50, 50, 50, 50}, 2, 4},
        {"filter order 7 selects nothing and applies 0", {0, 0, 4, 50, 50, 50, 50}, 7, 50, 50, 4,
         {0, 0, 4, 50, 50, 50, 50}, -1, 0},
        {"digital 0 shows 50 and 50 and stays 0", {0, 0, 4, 0, 1, 0, 0}, 2, 50, 50, 4, {0, 0, 4, 0, 1, 0, 0}, 0, 2},
        // The analog sliders move while loading and store; the digital value stays as it was.
        {"digital 100 shows 89 and stays 100", {100, -127, 4, 40, 41, 42, 43}, 4, 89, 0, 4,
         {100, -127, 4, 40, 41, 42, 43}, 2, 4},
        {"values beyond the sliders open clamped", {300, 0, 9, 150, -5, 50, 50}, 4, 100, 50, 4,
         {300, 0, 4, 100, 0, 50, 50}, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Images()->SetBrightContrastParam(c.kernel);
        Images()->ApplyNoiseFilterParam({0, 0, c.filterOrder});
        QPointer<ImageAdjustWidget> w = Open();
        EXPECT_EQ(Slider(w, "horizontalSliderBright")->value(), c.bright);
        EXPECT_EQ(Label(w, "labelBright"), QString::number(c.bright));
        EXPECT_EQ(Slider(w, "horizontalSliderContrast")->value(), c.contrast);
        EXPECT_EQ(Slider(w, "sliderRedFactor")->value(), c.redFactor);
        EXPECT_EQ(Label(w, "labelRedFactor"), QString::number(c.redFactor));
        EXPECT_EQ(Values(KernelBright()), c.kept);
        EXPECT_EQ(FileValues(), c.kept);
        EXPECT_EQ(Child<QComboBox>(w, "comboFilterOrder")->currentIndex(), c.orderIndex);
        Child<QPushButton>(w, "btnOKBrightContrast")->click();
        ASSERT_TRUE(Closed(w));
        EXPECT_EQ(Images()->GetNoiseFilterParam().m_iFilterOrder, c.appliedOrder);
        EXPECT_EQ(Values(KernelBright()), c.kept);
    }
}

TEST_F(ImageAdjustWidgetTest, AnUnwritableBrightnessFileLeavesTheWindowWorking) {
    // A regular file where the folder must be.
    std::filesystem::remove_all(host->folder().path() / "Dest" / "Scan");
    host->folder().writeFile("Dest/Scan", "not a folder");
    QPointer<ImageAdjustWidget> w = Open();
    Slider(w, "sliderZoomADC1")->setValue(12);
    EXPECT_EQ(KernelBright().m_sZoomADC1, 12);
    EXPECT_NE(host->kernelLog().find("SavePgBrightParamToFileCache Write File Failed"), std::string::npos);
    Child<QPushButton>(w, "btnOKBrightContrast")->click();
    ASSERT_TRUE(Closed(w));
    EXPECT_TRUE(PeerLinesReach(kBrightFrame, 2));
    EXPECT_TRUE(prompts.requests().empty());
}

}  // namespace
