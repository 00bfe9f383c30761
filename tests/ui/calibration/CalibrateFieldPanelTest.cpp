// The calibration window in the started main window on mockrig's peers in-process, opened from
// its menu: the window of each field kind and its scans on the pattern generator peer, the scan
// guard and the close guard, brightness and contrast per channel with the brightness file, the
// dynamic focus and stigmator with their database row, and the mark navigation.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMdiArea>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include "PeerHost.h"
#include "calibration/CalibrateFieldPanel.h"
#include "calibration/MarkFieldImagePanel.h"
#include "calibration/MarkFieldManage.h"
#include "calibration/MenuCalibrateField.h"
#include "calibration/ScanFieldAdjustPanel.h"
#include "calibration/ScanSpeedWidget.h"
#include "exposure_db/ConfigDao.h"
#include "imaging/WriteFieldImageMgr.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"
#include "shell/GlobalManager.h"
#include "shell/MyMdiWindow.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/LinkBarrier.h"
#include "support/MainWindowHost.h"

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace travine::test;
using namespace Travine;

constexpr const char* kSubScan = "TRV recv cmd=0X6201 sub=0XA052";
constexpr const char* kMainScan = "TRV recv cmd=0X6201 sub=0XC017";
constexpr const char* kBrightFrame = "TRV recv cmd=0X6201 sub=0XA054";
constexpr const char* kFocusFrame = "TRV recv cmd=0X6200 sub=0XC008";
constexpr const char* kStigmatorFrame = "TRV recv cmd=0X6200 sub=0XC009";


template <typename T>
T* Child(QWidget* w, const char* name) {
    T* child = w->findChild<T*>(QLatin1String(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

STRUCT_BRIGHT_CONTRAST_PARAM KernelBright() {
    STRUCT_BRIGHT_CONTRAST_PARAM p;
    Images()->GetBrightContrastParam(&p);
    return p;
}

STRUCT_DYNAMIC_FOCUS_PARAM KernelFocus() {
    STRUCT_DYNAMIC_FOCUS_PARAM p;
    Images()->GetDynamicFocusParam(&p);
    return p;
}

class CalibrateFieldPanelTest : public ::testing::Test {
protected:
    void SetUp() override { travine::test::EnsureUiApplication(); }
    void TearDown() override {
        travine::test::StopMainWindow(host, window);
    }

    // The main window on the peers with 512-pixel images, and its calibration menu.
    void Start() {
        ASSERT_TRUE(MainWindowOnPeers{.resolution = "512"}.start(host, window));
        menu = window->findChild<MenuCalibrateField*>();
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->title(), "刻写场校准");
        // The kernel's start sends the stored brightness once; frames are counted after it.
        ASSERT_TRUE(peerCountBecomes(kBrightFrame, 1));
    }

    // Triggers the menu entry (0 main field, 1 sub field); the new window, active.
    MyMdiWindow* open(int entry) {
        const int before = int(area()->subWindowList().size());
        menu->actions().at(entry)->trigger();
        const QList<QMdiSubWindow*> windows = area()->subWindowList(QMdiArea::CreationOrder);
        EXPECT_EQ(int(windows.size()), before + 1);
        auto* w = qobject_cast<MyMdiWindow*>(windows.back());
        if (w) area()->setActiveSubWindow(w);
        return w;
    }
    static CalibrateFieldPanel* panelOf(MyMdiWindow* w) { return qobject_cast<CalibrateFieldPanel*>(w->widget()); }

    QMdiArea* area() const { return window->mdiArea(); }

    long peerCount(const char* fragment) const { return PeerLogCount(*host, fragment); }
    bool peerCountBecomes(const char* fragment, long n) const { return PeerLogCountBecomes(*host, fragment, n); }
    static bool scansEnd() {
        return QTest::qWaitFor([] { return !Images()->IsAnyWriteFieldImageScaning(); }, 10000);
    }
    QJsonObject brightFile() const {
        QFile f(QString::fromStdString(host->programDir() + "Dest/Scan/PG_BRIGHT_CONTRAST_PARAM_UI.json"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
    MenuCalibrateField* menu = nullptr;  // the main window's
    std::vector<QString> boxes;  // "title/text" of every message box
    std::vector<bool> onTop;     // of every box run as a dialog: whether it stays on top
    PromptRecorder prompts{[this](const PromptRequest& r) {
        QString text = r.text;
        if (auto* box = qobject_cast<QMessageBox*>(r.dialog)) {
            text = box->text();
            onTop.push_back(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint) && !box->parentWidget());
        }
        boxes.push_back(r.title + "/" + text);
        PromptAnswer a = PromptAnswer::Button(QMessageBox::Ok);
        a.result = QMessageBox::Ok;
        return a;
    }};
};

TEST_F(CalibrateFieldPanelTest, EachMenuEntryOpensItsKindAndItsScansReachThePeer) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const struct {
        int entry;
        const char* title;
        int globalKind;
        int subField;
        const char* request;
        const char* otherRequest;
    } cases[] = {
        {0, "主场校准", 1, 0, kMainScan, kSubScan},
        {1, "子场校准", 0, 1, kSubScan, kMainScan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        MyMdiWindow* w = open(c.entry);
        ASSERT_NE(w, nullptr);
        CalibrateFieldPanel* panel = panelOf(w);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(w->m_strFuncModule, "calibrateField");
        EXPECT_EQ(w->windowTitle(), c.title);
        EXPECT_EQ(GlobalManager::instance()->calibrateKind(), c.globalKind);
        EXPECT_EQ(panel->fieldKind(), c.subField);
        EXPECT_EQ(Child<ScanFieldAdjustPanel>(panel, "widget_calibrate")->isMainField(), c.subField == 0);
        // The 512-pixel image with its scale bar (534 x 517) beside the tab widget (the scan-field
        // panel's width + 10), as high as the taller of the two.
        auto* scan = Child<MarkFieldImagePanel>(panel, "widget_scan");
        auto* tabs = Child<QTabWidget>(panel, "tabWidget");
        EXPECT_EQ(scan->size(), QSize(534, 517));
        EXPECT_EQ(tabs->geometry(), QRect(534, 0, 370, 521));
        EXPECT_EQ(panel->size(), QSize(904, 521));
        EXPECT_EQ(tabs->currentIndex(), 0);
        EXPECT_EQ(w->size(), panel->size() + QSize(20, 40));

        // "单次扫描" and "单扫": one request each of the window's kind, and the picture changes.
        const auto image = CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(uint32_t(panel->writeFieldImageId()));
        ASSERT_NE(image, nullptr);
        const long requests = peerCount(c.request);
        const long others = peerCount(c.otherRequest);
        long expected = requests;
        const QImage blank = panel->imageDC()->Snapshot();
        for (const char* button : {"btn_scan_sigle", "btn_single"}) {
            SCOPED_TRACE(button);
            Child<QPushButton>(panel, button)->click();
            ASSERT_TRUE(peerCountBecomes(c.request, ++expected));
            ASSERT_TRUE(scansEnd());
            // The flag drops before the frame's picture is composed: wait for the drawn picture.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return panel->imageDC()->Pixel(511, 511) == image->GetImagePicture().pixel(511, 511) &&
                           panel->imageDC()->Snapshot() != blank;
                },
                5000))
                << std::hex << panel->imageDC()->Pixel(511, 511) << " " << image->GetImagePicture().pixel(511, 511);
        }
        EXPECT_EQ(peerCount(c.otherRequest), others);
        EXPECT_TRUE(boxes.empty());

        // Idle, the window closes and its kernel image goes with it.
        const uint32_t id = uint32_t(panel->writeFieldImageId());
        QPointer<MyMdiWindow> guard = w;
        w->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
        EXPECT_EQ(CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(id), nullptr);
    }
}

TEST_F(CalibrateFieldPanelTest, ContinuousScansRunUntilStoppedAndGuardScansAndClosing) {
    ASSERT_NO_FATAL_FAILURE(Start());
    MyMdiWindow* mainWindow = open(0);
    ASSERT_NE(mainWindow, nullptr);
    CalibrateFieldPanel* mainPanel = panelOf(mainWindow);
    MyMdiWindow* subWindow = open(1);
    ASSERT_NE(subWindow, nullptr);
    CalibrateFieldPanel* subPanel = panelOf(subWindow);

    for (const char* start : {"btn_scan_cyclic", "btn_start"}) {
        SCOPED_TRACE(start);
        area()->setActiveSubWindow(mainWindow);
        const long requests = peerCount(kMainScan);
        Child<QPushButton>(mainPanel, start)->click();
        ASSERT_TRUE(Images()->IsWriteFieldImageScaning(mainPanel->writeFieldImageId()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return peerCount(kMainScan) >= requests + 3; }, 20000));
        EXPECT_TRUE(Images()->IsWriteFieldImageScaning(mainPanel->writeFieldImageId()));

        // Meanwhile the other window's scan is refused and asks nothing of the peer.
        area()->setActiveSubWindow(subWindow);
        const long subRequests = peerCount(kSubScan);
        boxes.clear();
        Child<QPushButton>(subPanel, "btn_scan_sigle")->click();
        Child<QPushButton>(subPanel, "btn_single")->click();
        EXPECT_EQ(boxes, (std::vector<QString>{"提示/主场校准正在扫描中，请先停止扫描!", "提示/主场校准正在扫描中，请先停止扫描!"}));

        // Closing the scanning window is refused; it stays.
        boxes.clear();
        QPointer<MyMdiWindow> guard = mainWindow;
        mainWindow->close();
        QCoreApplication::processEvents();
        EXPECT_EQ(boxes, std::vector<QString>{"提示/正在扫描中，请稍后再关闭!"});
        EXPECT_EQ(onTop, std::vector<bool>{true});
        onTop.clear();
        ASSERT_FALSE(guard.isNull());
        EXPECT_TRUE(mainPanel->isVisible());

        area()->setActiveSubWindow(mainWindow);
        Child<QPushButton>(mainPanel, "btn_scan_stop")->click();
        ASSERT_TRUE(scansEnd());
        EXPECT_EQ(peerCount(kSubScan), subRequests);
    }

    // Stopped, it closes, and the kernel image is gone.
    const uint32_t id = uint32_t(mainPanel->writeFieldImageId());
    QPointer<MyMdiWindow> guard = mainWindow;
    boxes.clear();
    mainWindow->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(id), nullptr);
}

TEST_F(CalibrateFieldPanelTest, BrightnessAndContrastFollowTheCheckedChannel) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // ADC2's contrast of 150 lies beyond the controls' range.
    STRUCT_BRIGHT_CONTRAST_PARAM stored{10, -20, 3, 40, 30, 150, 70};
    Images()->SetBrightContrastParam(stored);
    const long frames = peerCount(kBrightFrame);

    MyMdiWindow* w = open(0);
    ASSERT_NE(w, nullptr);
    CalibrateFieldPanel* panel = panelOf(w);
    auto* brightSlider = Child<QSlider>(panel, "slider_brightness");
    auto* brightBox = Child<QSpinBox>(panel, "spinBox_brightness");
    auto* contrastSlider = Child<QSlider>(panel, "slider_contrast");
    auto* contrastBox = Child<QSpinBox>(panel, "spinBox_contrast");
    const auto shows = [&](int bright, int contrast) {
        return brightSlider->value() == bright && brightBox->value() == bright && contrastSlider->value() == contrast &&
               contrastBox->value() == contrast;
    };
    const auto kernelIs = [](const STRUCT_BRIGHT_CONTRAST_PARAM& e) {
        const STRUCT_BRIGHT_CONTRAST_PARAM k = KernelBright();
        return k.m_sRight == e.m_sRight && k.m_sContrast == e.m_sContrast && k.m_sRedFactor == e.m_sRedFactor &&
               k.m_sZoomADC1 == e.m_sZoomADC1 && k.m_sBrightADC1 == e.m_sBrightADC1 &&
               k.m_sZoomADC2 == e.m_sZoomADC2 && k.m_sBrightADC2 == e.m_sBrightADC2;
    };

    // Software: 10 shows as 53 and -20 as 43; opening stores neither back.
    EXPECT_EQ(panel->channel(), 0);
    EXPECT_TRUE(Child<QCheckBox>(panel, "checkBox_soft")->isChecked());
    EXPECT_TRUE(shows(53, 43));
    EXPECT_TRUE(kernelIs(stored));

    // A software move is stored (the file follows) and sends nothing; spin box and slider
    // follow each other.
    brightSlider->setValue(60);
    contrastBox->setValue(45);
    EXPECT_TRUE(shows(60, 45));
    stored.m_sRight = 25;      // (60 - 50) * 127 / 50
    stored.m_sContrast = -12;  // (45 - 50) * 127 / 50, truncated
    EXPECT_TRUE(kernelIs(stored));
    EXPECT_EQ(brightFile().value("m_sRight").toInt(), 25);
    EXPECT_EQ(brightFile().value("m_sContrast").toInt(), -12);

    // An analog channel shows its converter's values; each one that moves a slider is stored
    // again and sent, one frame per change.
    long expectedFrames = frames;
    Child<QCheckBox>(panel, "checkBox_hard_1")->setChecked(true);
    EXPECT_EQ(panel->channel(), 1);
    EXPECT_TRUE(shows(30, 40));
    EXPECT_TRUE(kernelIs(stored));
    EXPECT_TRUE(peerCountBecomes(kBrightFrame, expectedFrames += 2));
    brightBox->setValue(35);
    EXPECT_TRUE(peerCountBecomes(kBrightFrame, ++expectedFrames));
    contrastSlider->setValue(41);
    EXPECT_TRUE(peerCountBecomes(kBrightFrame, ++expectedFrames));
    stored.m_sBrightADC1 = 35;
    stored.m_sZoomADC1 = 41;
    EXPECT_TRUE(kernelIs(stored));
    EXPECT_EQ(brightFile().value("m_sBrightADC1").toInt(), 35);
    EXPECT_EQ(brightFile().value("m_sZoomADC1").toInt(), 41);

    // ADC2 opens clamped, and the clamped value is what is stored.
    Child<QCheckBox>(panel, "checkBox_hard_2")->setChecked(true);
    EXPECT_EQ(panel->channel(), 2);
    EXPECT_TRUE(shows(70, 100));
    EXPECT_TRUE(peerCountBecomes(kBrightFrame, expectedFrames += 2));
    stored.m_sZoomADC2 = 100;
    EXPECT_TRUE(kernelIs(stored));
    brightSlider->setValue(72);
    EXPECT_TRUE(peerCountBecomes(kBrightFrame, ++expectedFrames));
    stored.m_sBrightADC2 = 72;
    EXPECT_TRUE(kernelIs(stored));

    // Back to software: the kernel's digital values (25 shows 59, -12 shows 46), nothing stored
    // or sent.
    Child<QCheckBox>(panel, "checkBox_soft")->setChecked(true);
    EXPECT_EQ(panel->channel(), 0);
    EXPECT_TRUE(shows(59, 46));
    EXPECT_TRUE(kernelIs(stored));
    ASSERT_TRUE(travine::test::FlushKernelLink(host->peers())) << "waited for a marker frame sent after the switch";
    EXPECT_EQ(peerCount(kBrightFrame), expectedFrames);

    // The speed level: the kernel keeps the index value - 1; the box bounds what is typed.
    auto* speedBox = Child<QSpinBox>(panel, "spinBox_speed");
    auto* speedSlider = Child<QSlider>(panel, "slider_speed");
    STRUCT_SCAN_SPEED_PARAM speed;
    EXPECT_EQ(speedBox->value(), Images()->GetScanSpeedParam(&speed)->SpeedLevel + 1);
    speedBox->setValue(5);
    EXPECT_EQ(speedSlider->value(), 5);
    EXPECT_EQ(Images()->GetScanSpeedParam(&speed)->SpeedLevel, 4);
    speedBox->setValue(12);
    EXPECT_EQ(speedSlider->value(), 9);
    EXPECT_EQ(Images()->GetScanSpeedParam(&speed)->SpeedLevel, 8);
    brightBox->setValue(130);
    EXPECT_EQ(brightSlider->value(), 100);
    EXPECT_EQ(KernelBright().m_sRight, 127);

    // "速度设置" opens the scan speed window.
    Child<QPushButton>(panel, "btn_speed_setting")->click();
    auto* speedWindow = window->findChild<ScanSpeedWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(speedWindow, nullptr);
    EXPECT_TRUE(speedWindow->isVisible());
    speedWindow->close();
    EXPECT_TRUE(boxes.empty());
}

TEST_F(CalibrateFieldPanelTest, AnUnwritableBrightnessFileLeavesTheWindowWorking) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // A regular file where the folder must be.
    std::filesystem::remove_all(host->folder().path() / "Dest" / "Scan");
    host->folder().writeFile("Dest/Scan", "not a folder");
    MyMdiWindow* w = open(1);
    ASSERT_NE(w, nullptr);
    CalibrateFieldPanel* panel = panelOf(w);
    Child<QSlider>(panel, "slider_contrast")->setValue(100);
    EXPECT_EQ(KernelBright().m_sContrast, 127);
    // ADC1's brightness is already shown (50); its contrast moves the slider from 100 to 50.
    const long frames = peerCount(kBrightFrame);
    Child<QCheckBox>(panel, "checkBox_hard_1")->setChecked(true);
    Child<QSpinBox>(panel, "spinBox_brightness")->setValue(12);
    EXPECT_TRUE(peerCountBecomes(kBrightFrame, frames + 2));
    EXPECT_EQ(KernelBright().m_sBrightADC1, 12);
    EXPECT_NE(host->kernelLog().find("SavePgBrightParamToFileCache Write File Failed"), std::string::npos);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(CalibrateFieldPanelTest, DynamicFocusAndStigmatorSendOnOpeningAndStoreOnMoves) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Images()->SetDynamicFocusValue(1000));
    ASSERT_TRUE(Images()->SetDynamicStigmatorParam(2000, 3000));
    ASSERT_TRUE(peerCountBecomes(kFocusFrame, 1));
    ASSERT_TRUE(peerCountBecomes(kStigmatorFrame, 1));
    const auto row = [] { return CConfigDao::GetInstance()->GetValue("TRV", "DYNAMIC_FOCUS", "DYNAMIC_FOCUS_PARAMS"); };
    const std::string stored = row();
    EXPECT_EQ(stored, CWriteFieldImageWaveFilter::DynamicFocusText({2000, 3000, 1000}));

    // Opening shows the kernel's values and sends each frame once; nothing is stored.
    MyMdiWindow* w = open(0);
    ASSERT_NE(w, nullptr);
    CalibrateFieldPanel* panel = panelOf(w);
    const struct {
        const char* slider;
        const char* box;
        int value;
    } shown[] = {{"slider_dsx", "spinBox_dsx", 2000}, {"slider_dsy", "spinBox_dsy", 3000}, {"slider_df", "spinBox_df", 1000}};
    for (const auto& s : shown) {
        EXPECT_EQ(Child<QSlider>(panel, s.slider)->value(), s.value) << s.slider;
        EXPECT_EQ(Child<QSpinBox>(panel, s.box)->value(), s.value) << s.box;
    }
    EXPECT_TRUE(peerCountBecomes(kFocusFrame, 2));
    EXPECT_TRUE(peerCountBecomes(kStigmatorFrame, 2));
    EXPECT_EQ(row(), stored);

    // A focus move writes the row and sends its frame.
    Child<QSlider>(panel, "slider_df")->setValue(1500);
    EXPECT_EQ(row(), CWriteFieldImageWaveFilter::DynamicFocusText({2000, 3000, 1500}));
    EXPECT_TRUE(peerCountBecomes(kFocusFrame, 3));

    // The stigmator X keeps the kernel's Y, not the one the window shows.
    ASSERT_TRUE(Images()->SetDynamicStigmatorParam(2000, 4000));
    ASSERT_TRUE(peerCountBecomes(kStigmatorFrame, 3));
    EXPECT_EQ(Child<QSlider>(panel, "slider_dsy")->value(), 3000);
    Child<QSlider>(panel, "slider_dsx")->setValue(2500);
    EXPECT_EQ(row(), CWriteFieldImageWaveFilter::DynamicFocusText({2500, 4000, 1500}));
    EXPECT_TRUE(peerCountBecomes(kStigmatorFrame, 4));
    // And Y keeps the kernel's X; a typed value beyond the range stops at 65535.
    Child<QSpinBox>(panel, "spinBox_dsy")->setValue(70000);
    EXPECT_EQ(Child<QSlider>(panel, "slider_dsy")->value(), 65535);
    const STRUCT_DYNAMIC_FOCUS_PARAM focus = KernelFocus();
    EXPECT_EQ(focus.DynamicAstigX, 2500u);
    EXPECT_EQ(focus.DynamicAstigY, 65535u);
    EXPECT_EQ(focus.DynamicFocus, 1500u);
    EXPECT_TRUE(peerCountBecomes(kStigmatorFrame, 5));
}

TEST_F(CalibrateFieldPanelTest, MarkButtonsFollowTheMarkFieldAndScanTheNeighbours) {
    ASSERT_NO_FATAL_FAILURE(Start());
    MarkFieldManage* manage = Mgr()->m_pMarkFieldManage;
    ASSERT_NE(manage, nullptr);
    MyMdiWindow* w = open(1);
    ASSERT_NE(w, nullptr);
    CalibrateFieldPanel* panel = panelOf(w);
    auto* pre = Child<QPushButton>(panel, "btn_pre");
    auto* next = Child<QPushButton>(panel, "btn_next");
    EXPECT_FALSE(pre->isEnabled());
    EXPECT_FALSE(next->isEnabled());

    // A mark field made: the manager's refresh (from a kernel thread) enables both.
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    std::thread([] { Mgr()->RefreshMarkFieldListEvent(); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pre->isEnabled() && next->isEnabled(); }, 20000));
    MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    ASSERT_GE(points.size(), 3u);

    // From the selected mark, the next and the previous one are scanned in their own windows.
    const auto markWindowOpens = [&](uint32_t listId) {
        const QString title = QStringLiteral("标记场图像 - Mark%1").arg(points.at(listId).PointID);
        return QTest::qWaitFor(
            [&] {
                for (QMdiSubWindow* s : area()->subWindowList())
                    if (s->windowTitle() == title) return true;
                return false;
            },
            10000);
    };
    const auto select = [&](uint32_t listId) {
        std::thread([listId] { Mgr()->HighlightSelectedMarkEvent(listId); }).join();
        return QTest::qWaitFor([&] { return static_cast<uint32_t>(manage->getCurMarkId()) == listId; }, 20000);
    };
    // The mark's scan starts once its window is in place; it is stopped then.
    const auto stopMarkScan = [] {
        EXPECT_TRUE(QTest::qWaitFor([] { return Images()->IsAnyWriteFieldImageScaning(); }, 20000));
        Marks()->StopScaning();
        return scansEnd();
    };
    for (const auto& [button, target] : {std::pair{next, 2u}, std::pair{pre, 0u}}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(select(1));
        area()->setActiveSubWindow(w);
        button->click();
        EXPECT_TRUE(markWindowOpens(target));
        ASSERT_TRUE(stopMarkScan());
    }
    EXPECT_TRUE(pre->isEnabled());

    // Emptied without a refresh: the next tab change disables them.
    Marks()->ClearMarkField();
    Child<QTabWidget>(panel, "tabWidget")->setCurrentIndex(1);
    EXPECT_FALSE(pre->isEnabled());
    EXPECT_FALSE(next->isEnabled());
}

}  // namespace
