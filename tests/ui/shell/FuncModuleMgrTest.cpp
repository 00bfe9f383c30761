// The function-module manager in the started main window on mockrig's peers in-process: module
// switching, the unsupported-window warning, field scans on the simulated pattern generator,
// mark scans through the mark-field facade, image files, calibration windows and imports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMdiArea>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QThread>

#include "PeerHost.h"
#include "calibration/CalibrateFieldPanel.h"
#include "calibration/ImageAdjustWidget.h"
#include "calibration/ImageDrawWidget.h"
#include "calibration/ScanSpeedWidget.h"
#include "calibration/MarkFieldImagePanel.h"
#include "calibration/MarkFieldManage.h"
#include "exposure/PGNetwork.h"
#include "calibration/ScanMarkPopPanel.h"
#include "files/TRVDataFile.h"
#include "imaging/WriteFieldImageMgr.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"
#include "shell/GlobalManager.h"
#include "shell/ImageTree.h"
#include "shell/MyMdiWindow.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/MainWindowHost.h"

#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace travine::test;
using Travine::CTravineMarkFieldInterface;
using Travine::CTravineWriteFieldImageInterface;
namespace fs = std::filesystem;

constexpr const char* kImageScan = "TRV recv cmd=0X6201 sub=0XA052";
constexpr const char* kStopScan = "TRV recv cmd=0X6201 sub=0XA053";
constexpr int kA = QEvent::WindowActivate;
constexpr int kD = QEvent::WindowDeactivate;

using ModuleEvent = std::pair<int, QString>;

bool OnGuiThread() { return QThread::currentThread() == qApp->thread(); }

class FuncModuleMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        FuncModuleMgr::setInvalidUiWarningDelay(3000);
    }
    void TearDown() override {
        travine::test::StopMainWindow(host, window);
    }

    // The main window on the peers, with 64 x 64 images and the stage driver's moves simulated.
    void Start() {
        ASSERT_TRUE(MainWindowOnPeers{}.start(host, window));
        ASSERT_EQ(Mgr()->m_pMdiArea, window->mdiArea());
    }

    QMdiArea* area() const { return window->mdiArea(); }

    // A window of the module, made as the canvas windows are, active in the area.
    MyMdiWindow* addModuleWindow(const QString& module) {
        auto* w = new MyMdiWindow;
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->m_strFuncModule = module;
        QObject::connect(w, &MyMdiWindow::funcModuleChanged, Mgr(), &FuncModuleMgr::funcModuleChanged);
        auto* content = new QWidget;
        content->resize(200, 150);
        w->setWidget(content);
        area()->addSubWindow(w);
        w->show();
        area()->setActiveSubWindow(w);
        return w;
    }

    // The image windows in the area, in creation order.
    std::vector<MyMdiWindow*> imageWindows() const {
        std::vector<MyMdiWindow*> out;
        for (QMdiSubWindow* s : area()->subWindowList(QMdiArea::CreationOrder)) {
            auto* w = qobject_cast<MyMdiWindow*>(s);
            if (w && w->m_strFuncModule == QLatin1String("markFieldImage")) out.push_back(w);
        }
        return out;
    }

    MarkFieldImagePanel* newImage() {
        Mgr()->newImgFile();
        MarkFieldImagePanel* panel = Mgr()->m_pNewImagePanel;
        if (panel) {
            EXPECT_TRUE(OnGuiThread());
            area()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(panel->parentWidget()));
        }
        return panel;
    }

    long peerCount(const char* fragment) const { return PeerLogCount(*host, fragment); }
    bool peerCountBecomes(const char* fragment, long n) const { return PeerLogCountBecomes(*host, fragment, n); }
    bool scansEnd() const {
        return QTest::qWaitFor([] { return !Images()->IsAnyWriteFieldImageScaning(); }, 10000);
    }

    QLabel* warningLabel() const {
        return area()->findChild<QLabel*>(QString::fromLatin1(FuncModuleMgr::kWarningLabelName),
                                          Qt::FindDirectChildrenOnly);
    }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
};

// Answers every prompt from the GUI thread only; a prompt from another thread fails the test.
PromptService::Handler GuiThreadOnly(PromptService::Handler inner) {
    return [inner](const PromptRequest& r) {
        EXPECT_TRUE(OnGuiThread()) << r.title.toStdString();
        return inner(r);
    };
}

PromptAnswer Ok(const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); }

// ---- module switching ----

TEST_F(FuncModuleMgrTest, ModuleChangesReachTheListenersAsTheTableSays) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<ModuleEvent> seen;
    // Disconnected when the test body ends: the window's tear-down changes the active module.
    const QMetaObject::Connection listening =
        QObject::connect(Mgr(), &FuncModuleMgr::signalFuncModuleChanged, window.get(),
                         [&](QEvent::Type t, const QString& m) { seen.emplace_back(int(t), m); });
    const auto stopListening = qScopeGuard([&] { QObject::disconnect(listening); });
    QSignalSpy active(Mgr(), &FuncModuleMgr::sigActiveWFIPanel);

    const struct {
        const char* name;
        std::vector<ModuleEvent> in;
        std::vector<ModuleEvent> out;
        int activePanels;
    } cases[] = {
        {"old deactivation before the new activation",
         {{kA, "draw"}, {kD, "draw"}, {kA, "sem"}},
         {{kA, "draw"}, {kA, "sem"}},
         0},
        {"deactivation after another activation",
         {{kA, "draw"}, {kA, "sem"}, {kD, "draw"}},
         {{kA, "draw"}, {kA, "sem"}, {kD, "draw"}},
         0},
        {"two activations of one module", {{kA, "log"}, {kA, "log"}}, {{kA, "log"}, {kA, "log"}}, 0},
        {"image and calibration windows",
         {{kA, "markFieldImage"}, {kD, "markFieldImage"}, {kA, "calibrateField"}},
         {{kA, "markFieldImage"}, {kA, "calibrateField"}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        active.clear();
        for (const auto& [type, module] : c.in) Mgr()->funcModuleChanged(QEvent::Type(type), module);
        EXPECT_EQ(seen, c.out);
        EXPECT_EQ(active.count(), c.activePanels);
    }

    // Real sub-windows activated in the main window's area: the area activates the new window
    // before it deactivates the old one, so the old one's deactivation reaches the listeners.
    MyMdiWindow* x = addModuleWindow("draw");
    MyMdiWindow* y = addModuleWindow("calibrateField");
    seen.clear();
    active.clear();
    area()->setActiveSubWindow(x);
    area()->setActiveSubWindow(y);
    EXPECT_EQ(seen, (std::vector<ModuleEvent>{{kA, "draw"}, {kA, "calibrateField"}, {kD, "draw"}}));
    EXPECT_EQ(active.count(), 1);
    // The tool windows are connected too.
    seen.clear();
    area()->setActiveSubWindow(window->toolWindow(6));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (ModuleEvent{kA, "coordinate"}));
}

// ---- unsupported-window warning ----

TEST_F(FuncModuleMgrTest, UnsupportedWindowWarningStaysItsDelayAfterTheLastWarning) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    const int delay = 600;
    FuncModuleMgr::setInvalidUiWarningDelay(delay);
    addModuleWindow("draw");

    Mgr()->SingleScanSign();
    QLabel* label = warningLabel();
    ASSERT_NE(label, nullptr);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "当前窗口不支持单次扫描");
    EXPECT_EQ(label->pos(), QPoint(std::max(12, area()->width() - label->width() - 12), 12));
    EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->isHidden(); }, 20000)) << "waited for the warning to hide";
    EXPECT_GE(clock.elapsed(), delay - delay / 20);  // a coarse timer may fire up to 5 % early
    EXPECT_EQ(peerCount(kImageScan), 0);  // nothing reached the kernel
    EXPECT_TRUE(prompts.requests().empty());

    // A second warning at two thirds of the delay: up until a full delay after the second.
    Mgr()->CalculatePosSign();
    QTest::qWait(delay * 2 / 3);
    Mgr()->StopScanSign();
    clock.restart();
    EXPECT_EQ(label->text(), "当前窗口不支持停止扫描");
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->isHidden(); }, 20000)) << "waited for the warning to hide";
    EXPECT_GE(clock.elapsed(), delay - delay / 20);  // a coarse timer may fire up to 5 % early
    // Only one label ever; an empty operation name gives the general text.
    FuncModuleMgr::showInvalidUiWarning(area(), QString());
    EXPECT_EQ(label->text(), "当前窗口不支持该操作");
    EXPECT_EQ(area()->findChildren<QLabel*>(QString::fromLatin1(FuncModuleMgr::kWarningLabelName)).size(), 1);
}

// ---- field scans ----

TEST_F(FuncModuleMgrTest, NewImageScansOnceOnRequestAndScansAreRefusedWhileOneRuns) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));

    // Bound without a scan.
    MarkFieldImagePanel* first = newImage();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(OnGuiThread());
    EXPECT_EQ(first->parentWidget()->windowTitle(), "刻写场图像");
    ASSERT_EQ(imageWindows().size(), 1u);
    // The 64-pixel picture with its scale bar, and the frame.
    EXPECT_EQ(imageWindows()[0]->size(), QSize(64 + 22 + 20, 64 + 5 + 40));
    EXPECT_FALSE(Images()->IsWriteFieldImageScaning(first->writeFieldImageId()));

    // One single scan: one request, and the frame fills the picture.
    Mgr()->SingleScanSign();
    ASSERT_TRUE(peerCountBecomes(kImageScan, 1));
    ASSERT_TRUE(scansEnd());
    const auto kernelImage = Travine::CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(
        uint32_t(first->writeFieldImageId()));
    ASSERT_NE(kernelImage, nullptr);
    // The scan's last line can reach the kernel's picture after the scan is marked over on a
    // busy machine: the picture is read again until its last pixel is there.
    QImage picture;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            picture = kernelImage->GetImagePicture();
            return picture.size() == QSize(64, 64) && picture.pixel(63, 63) != 0 &&
                   first->imageDC()->Pixel(63, 63) == picture.pixel(63, 63);
        },
        10000));
    for (int y : {0, 31, 63})
        for (int x : {0, 17, 63}) EXPECT_EQ(first->imageDC()->Pixel(x, y), picture.pixel(x, y)) << x << "," << y;
    EXPECT_EQ(peerCount(kImageScan), 1);

    // A zoomed tree node scans its rectangle.
    const Travine::STRUCT_IMAGE_SCAN_PARAM whole = kernelImage->GetWriteFieldImageInfo().GetImageScanParam();
    ImageTree* tree = first->imageTree();
    ASSERT_NE(tree, nullptr);
    const int32_t child = tree->addChild(16, 16, 32, 32);
    tree->zoomin(child);
    Mgr()->SingleScanSign();
    ASSERT_TRUE(peerCountBecomes(kImageScan, 2));
    const Travine::STRUCT_IMAGE_SCAN_PARAM zoomed = kernelImage->GetWriteFieldImageInfo().GetImageScanParam();
    EXPECT_LT(zoomed.Step, whole.Step);
    EXPECT_GT(zoomed.ScanDACRange[0], whole.ScanDACRange[0]);
    ASSERT_TRUE(scansEnd());
    tree->backToRoot();

    // While the first scans continuously, a scan elsewhere is refused with a box naming it, also
    // with a drawing window active; the second image never scans, nor does a mark scan start.
    Mgr()->CircelScanSign();
    ASSERT_TRUE(Images()->IsWriteFieldImageScaning(first->writeFieldImageId()));
    MarkFieldImagePanel* second = newImage();
    ASSERT_NE(second, nullptr);
    prompts.answer(GuiThreadOnly(Ok));
    PromptService::instance().clearRecord();
    Mgr()->SingleScanSign();
    addModuleWindow("draw");
    Mgr()->CircelScanSign();
    const auto boxes = prompts.requests();
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& r : boxes) {
        EXPECT_EQ(r.title, "提示");
        EXPECT_EQ(r.text, "刻写场图像正在扫描中，请先停止扫描!");
        EXPECT_EQ(r.icon, QMessageBox::Warning);
    }
    EXPECT_EQ(warningLabel(), nullptr);
    EXPECT_FALSE(Images()->IsWriteFieldImageScaning(second->writeFieldImageId()));
    ASSERT_TRUE(TwoAutomaticMarks());
    const size_t windows = imageWindows().size();
    Mgr()->allSign();
    ASSERT_EQ(prompts.requests().size(), 3u);
    EXPECT_EQ(prompts.requests().back().text, "刻写场图像正在扫描中，请先停止扫描!");
    QCoreApplication::processEvents();
    EXPECT_EQ(imageWindows().size(), windows);
    EXPECT_EQ(Images()->GetScanningWriteFieldImageID(), int32_t(first->writeFieldImageId()));

    // Stop ends the scan.
    area()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(first->parentWidget()));
    const long stops = peerCount(kStopScan);
    Mgr()->StopScanSign();
    EXPECT_FALSE(Images()->IsAnyWriteFieldImageScaning());
    EXPECT_TRUE(peerCountBecomes(kStopScan, stops + 1));
    // The mark search goes to the active image's picture.
    QSignalSpy search(first->imageDrawWidget(), &ImageDrawWidget::sigAutoLookupCenterOnly);
    Mgr()->FindMarkSign();
    EXPECT_EQ(search.count(), 1);
    // The image ids in creation order.
    EXPECT_EQ(Mgr()->currentImageScanId(), first->writeFieldImageId());
}

// ---- mark scans ----

// A start the kernel refuses and a mark search that finds nothing each show the kernel's reason.
TEST_F(FuncModuleMgrTest, RefusedStartsAndFailedMarkSearchesSayWhy) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    MarkFieldImagePanel* image = newImage();
    ASSERT_NE(image, nullptr);
    Mgr()->AutoGetMarkSign();  // the write-field image has no mark of its own
    Mgr()->CalculatePosSign();  // and no frame yet to find a crossing in
    Travine::CPGNetwork::GetInstance()->CloseNetwork();
    Mgr()->SingleScanSign();
    Mgr()->CircelScanSign();
    image->imageDrawWidget()->slotScanImage();
    EXPECT_EQ(prompts.messageBoxes(),
              (std::vector<std::string>{"提示/自动获取标记失败：该图像不是标记图像", "提示/计算标记位置失败：图像中未找到标记",
                                        "提示/扫描未开始：图形发生器未连接", "提示/扫描未开始：图形发生器未连接",
                                        "提示/扫描未开始：图形发生器未连接"}));
    EXPECT_FALSE(Images()->IsAnyWriteFieldImageScaning());
}

TEST_F(FuncModuleMgrTest, AutomaticMarkScanGivesAWindowAndAPopupPerMark) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    ASSERT_TRUE(TwoAutomaticMarks());
    Travine::MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    int marks = 0;
    for (const auto& [id, point] : points) marks += point.Attribute.rfind("M", 0) == 0 ? 1 : 0;
    ASSERT_EQ(marks, 2);

    auto popups = [] {
        std::vector<ScanMarkPopPanel*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<ScanMarkPopPanel*>(w); p && p->isVisible()) out.push_back(p);
        return out;
    };
    Mgr()->allSign();
    for (int mark = 0; mark < marks; ++mark) {
        SCOPED_TRACE(mark);
        // The mark's window and its popup; the scan pauses after the frame.
        ASSERT_TRUE(QTest::qWaitFor([&] { return imageWindows().size() == 1 && popups().size() == 1; }, 20000));
        MyMdiWindow* w = imageWindows()[0];
        EXPECT_TRUE(w->thread() == qApp->thread());
        ScanMarkPopPanel* popup = popups()[0];
        EXPECT_EQ(popup->scanningMark(), unsigned(mark));
        EXPECT_EQ(w->windowTitle(), QStringLiteral("标记场图像 - Mark%1").arg(mark));
        EXPECT_EQ(popup->pos(), QPoint(200, 200));
        ASSERT_TRUE(QTest::qWaitFor([&] { return popup->text() == "可以手动赋值，然后按键继续"; }, 20000));
        EXPECT_TRUE(popup->continueButton()->isVisible());
        QPointer<MyMdiWindow> guard = w;
        popup->continueButton()->click();
        // Continue closes the mark's window (and its popup with the panel).
        ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return popups().empty() && imageWindows().empty(); }, 20000));
}

TEST_F(FuncModuleMgrTest, MarkMatrixReusesOneWindowWithoutPopupAndOtherModesOpenNothing) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    Travine::MarkMatrixParam m;
    Marks()->GetMarkArrayParam(&m);
    ASSERT_GT(m.FieldSize, 0.0f);
    m.MatrixType = 0;
    m.PeriodU = m.PeriodV = m.FieldSize * 0.4f;
    m.MarkSizeU = m.MarkSizeV = m.FieldSize * 0.05f;
    m.ResolutionU = m.ResolutionV = 64;
    m.SavePath = host->folder().path().string();
    Marks()->SetMarkArrayParam(m);
    ASSERT_TRUE(Marks()->ManualCreateMarkField(12));
    ASSERT_EQ(Marks()->GetMarkFieldCreateMode(), 12);

    int opened = 0;
    std::vector<MyMdiWindow*> shared;
    bool popupSeen = false;
    // Queued after the manager's own slot: the window is there when this runs.
    QObject::connect(Mgr(), &FuncModuleMgr::sigOpenWriteFieldImageEvent, window.get(), [&](int) {
        ++opened;
        for (MyMdiWindow* w : imageWindows())
            if (std::find(shared.begin(), shared.end(), w) == shared.end()) shared.push_back(w);
        for (QWidget* w : QApplication::topLevelWidgets()) popupSeen |= qobject_cast<ScanMarkPopPanel*>(w) != nullptr;
    }, Qt::QueuedConnection);
    Mgr()->allSign();
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened == 9 && Mgr()->m_pMarkMatrixWindow.isNull(); }, 30000))
        << opened;
    EXPECT_EQ(shared.size(), 1u);
    EXPECT_FALSE(popupSeen);
    EXPECT_TRUE(QTest::qWaitFor([&] { return imageWindows().empty(); }, 20000));

    // A mode outside 1, 2, 3, 11 and 12 (from a mark-field file): an open request opens nothing.
    const fs::path mfd = host->folder().writeFile(
        "odd.mfd",
        R"({"SEMInfo":{"WriteFieldSize":100,"Magnification":1000},"ScanFieldAdjustInfo":{},)"
        R"("ExposureControlInfo":{},"MarkFieldInfo":{"MarkMode":7,"MarkFieldList":[]}})");
    ASSERT_EQ(Marks()->ReadMarkFieldFile(mfd.string()), 1);
    ASSERT_EQ(Marks()->GetMarkFieldCreateMode(), 7);
    opened = 0;
    std::thread kernelSide([] { Mgr()->OpenWriteFieldImageEvent(0); });
    kernelSide.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened == 1; }, 20000));
    EXPECT_TRUE(imageWindows().empty());
}

TEST_F(FuncModuleMgrTest, InterruptFromAKernelThreadTurnsThePopupAndWindowsGoSafely) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));

    // Opened from a kernel thread: the window is made on the GUI thread.
    std::thread([] { Mgr()->OpenWriteFieldImageEvent(0); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return imageWindows().size() == 1; }, 20000));
    MyMdiWindow* w = imageWindows()[0];
    EXPECT_TRUE(w->thread() == qApp->thread());
    ScanMarkPopPanel* popup = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (popup = w->findChild<ScanMarkPopPanel*>()) != nullptr; }, 20000));
    EXPECT_EQ(popup->text(), "Scaning Mark0");
    std::thread([] { Mgr()->InterruptScanEvent(); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->text() == "可以手动赋值，然后按键继续"; }, 20000));
    Marks()->StopScaning();
    ASSERT_TRUE(scansEnd());
    w->close();

    // A window closed before its deferred start: the start is dropped.
    Mgr()->OpenWriteFieldImageEvent(1);
    QCoreApplication::sendPostedEvents(Mgr());  // the queued open runs; its start waits
    ASSERT_EQ(imageWindows().size(), 1u);
    const long requests = peerCount(kImageScan);
    imageWindows()[0]->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return imageWindows().empty(); }, 20000));
    EXPECT_EQ(peerCount(kImageScan), requests);

    // Kernel events still queued when the main window goes reach no freed window.
    Mgr()->OpenWriteFieldImageEvent(2);
    Mgr()->CloseWriteFieldImageEvent();
    Mgr()->RefreshMarkFieldListEvent();
    Mgr()->HighlightSelectedMarkEvent(1);
    window.reset();
    EXPECT_TRUE(Mgr()->m_pMdiArea.isNull());
    EXPECT_TRUE(Mgr()->m_pMarkFieldManage.isNull());
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<MyMdiWindow*>(w), nullptr) << "a window opened without the main window";
}

// Windows closed just before the main window goes have left the area's list while their deletion
// is pending: their kernel images are still released before the kernel stops.
TEST_F(FuncModuleMgrTest, WindowsClosedJustBeforeTheMainWindowReleaseTheirImagesFirst) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    ASSERT_NE(newImage(), nullptr);
    Mgr()->slotCalibrateMainField();
    const QList<QMdiSubWindow*> before = area()->subWindowList();
    std::vector<QPointer<MyMdiWindow>> closing;
    for (QMdiSubWindow* s : before) {
        auto* w = qobject_cast<MyMdiWindow*>(s);
        if (w && (w->m_strFuncModule == QLatin1String("markFieldImage") ||
                  w->m_strFuncModule == QLatin1String("calibrateField")))
            closing.emplace_back(w);
    }
    ASSERT_EQ(closing.size(), 2u);
    for (const auto& w : closing) {
        ASSERT_TRUE(w->close());
        EXPECT_FALSE(w.isNull());
        EXPECT_FALSE(area()->subWindowList().contains(w.data()));
    }
    window.reset();
    for (const auto& w : closing) EXPECT_TRUE(w.isNull());
    const std::string log = host->kernelLog();
    ASSERT_NE(log.find("CTravineInitInterface::UnInit Success!"), std::string::npos) << log;
    EXPECT_EQ(log.find("WriteFieldImageMap Is Not Empty"), std::string::npos) << log;
    EXPECT_EQ(log.find("Not Find WriteFieldImage"), std::string::npos) << log;
    EXPECT_TRUE(prompts.requests().empty());
}

// ---- files, calibration windows, imports ----

TEST_F(FuncModuleMgrTest, ImageSavedAsFscAndBmpThenOpenedIntoANewWindow) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    MarkFieldImagePanel* panel = newImage();
    ASSERT_NE(panel, nullptr);
    Mgr()->SingleScanSign();
    ASSERT_TRUE(peerCountBecomes(kImageScan, 1));
    ASSERT_TRUE(scansEnd());

    const fs::path folder = host->folder().path() / "Image";
    const struct {
        const char* chosen;
        const char* fsc;
        const char* bmp;
    } saves[] = {
        {"a.FSC", "a.FSC", "a.bmp"},
        {"b.bmp", "b.FSC", "b.bmp"},
        {"c.BMP", "c.FSC", "c.BMP"},
    };
    for (const auto& s : saves) {
        SCOPED_TRACE(s.chosen);
        prompts.answer(GuiThreadOnly([&](const PromptRequest& r) {
            EXPECT_EQ(r.kind, PromptKind::SaveFile);
            EXPECT_EQ(r.caption, "保存文件");
            EXPECT_EQ(r.filter, "扫描图像文件(*.FSC);;扫描图像文件(*.BMP)");
            EXPECT_EQ(fs::path(r.folder.toStdString()), folder);
            return PromptAnswer::File(QString::fromStdString((folder / s.chosen).string()));
        }));
        Mgr()->saveImgFile();
        EXPECT_TRUE(fs::exists(folder / s.fsc));
        EXPECT_TRUE(fs::exists(folder / s.bmp));
        EXPECT_EQ(fs::exists(folder / (std::string(s.chosen) + ".FSC")), false);
    }

    // An unwritable folder.
    const fs::path blocked = travine::test::MakeUnwritablePath(host->folder()) / "x.FSC";
    std::vector<PromptRequest> boxes;
    prompts.answer(GuiThreadOnly([&](const PromptRequest& r) {
        if (r.kind == PromptKind::SaveFile) return PromptAnswer::File(QString::fromStdString(blocked.string()));
        boxes.push_back(r);
        return PromptAnswer::Button(QMessageBox::Ok);
    }));
    Mgr()->saveImgFile();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "保存文件");
    EXPECT_EQ(boxes[0].text, "保存文件失败：文件夹不存在");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);

    // Opened: a new window whose tree root counts as having an image.
    for (const char* name : {"a.FSC", "c.FSC"}) {
        SCOPED_TRACE(name);
        boxes.clear();
        prompts.answer(GuiThreadOnly([&](const PromptRequest& r) {
            if (r.kind != PromptKind::OpenFile) {
                boxes.push_back(r);
                return PromptAnswer::Button(QMessageBox::Ok);
            }
            EXPECT_EQ(r.caption, "打开图像文件");
            EXPECT_EQ(r.filter, "扫描图像文件(*.FSC)");
            return PromptAnswer::File(QString::fromStdString((folder / name).string()));
        }));
        const size_t before = imageWindows().size();
        GlobalManager::instance()->setCalibrateKind(1);
        Mgr()->openImgFile();
        EXPECT_EQ(GlobalManager::instance()->calibrateKind(), 0);
        EXPECT_TRUE(boxes.empty());
        ASSERT_EQ(imageWindows().size(), before + 1);
        auto* opened = qobject_cast<MarkFieldImagePanel*>(imageWindows().back()->widget());
        ASSERT_NE(opened, nullptr);
        EXPECT_TRUE(opened->imageTree()->backToRoot());
    }

    // A file the kernel refuses: the box, and the new window stays open.
    const fs::path broken = host->folder().writeFile("Image/broken.FSC", "not a field image");
    boxes.clear();
    prompts.answer(GuiThreadOnly([&](const PromptRequest& r) {
        if (r.kind == PromptKind::OpenFile) return PromptAnswer::File(QString::fromStdString(broken.string()));
        boxes.push_back(r);
        return PromptAnswer::Button(QMessageBox::Ok);
    }));
    const size_t before = imageWindows().size();
    Mgr()->openImgFile();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "打开图像文件");
    EXPECT_EQ(boxes[0].text, "创建图像失败");
    EXPECT_EQ(imageWindows().size(), before + 1);

    // A cancelled dialog opens nothing.
    prompts.answer(GuiThreadOnly([](const PromptRequest&) { return PromptAnswer::Cancel(); }));
    Mgr()->openImgFile();
    EXPECT_EQ(imageWindows().size(), before + 1);
}

TEST_F(FuncModuleMgrTest, CalibrationWindowsImageIdsAndImports) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    EXPECT_EQ(Mgr()->currentImageScanId(), -1);

    const struct {
        void (FuncModuleMgr::*slot)();
        const char* title;
        int globalKind;
        int fieldKind;
    } calibrations[] = {
        {&FuncModuleMgr::slotCalibrateMainField, "主场校准", 1, 0},
        {&FuncModuleMgr::slotCalibrateSubField, "子场校准", 0, 1},
    };
    std::vector<int32_t> ids;
    for (const auto& c : calibrations) {
        SCOPED_TRACE(c.title);
        (Mgr()->*c.slot)();
        EXPECT_EQ(GlobalManager::instance()->calibrateKind(), c.globalKind);
        auto* w = qobject_cast<MyMdiWindow*>(area()->subWindowList(QMdiArea::CreationOrder).back());
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->m_strFuncModule, "calibrateField");
        EXPECT_EQ(w->windowTitle(), c.title);
        auto* panel = qobject_cast<CalibrateFieldPanel*>(w->widget());
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->fieldKind(), c.fieldKind);
        EXPECT_EQ(w->size(), QSize(w->m_iExpandWidth, w->m_iExpandHeight));
        EXPECT_EQ(w->minimumSize(), w->maximumSize());
        ids.push_back(panel->writeFieldImageId());
    }
    MarkFieldImagePanel* image = newImage();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Mgr()->currentImageScanId(), ids[0]);

    // Closing the active calibration window while it scans is refused by the panel: the window
    // stays; once stopped it closes.
    MyMdiWindow* calibration = nullptr;
    for (QMdiSubWindow* s : area()->subWindowList(QMdiArea::CreationOrder))
        if (auto* w = qobject_cast<MyMdiWindow*>(s); w && w->m_strFuncModule == "calibrateField" && !calibration)
            calibration = w;
    ASSERT_NE(calibration, nullptr);
    area()->setActiveSubWindow(calibration);
    Mgr()->CircelScanSign();
    ASSERT_TRUE(Images()->IsWriteFieldImageScaning(ids[0]));
    std::vector<PromptRequest> boxes;
    prompts.answer(GuiThreadOnly([&](const PromptRequest& r) {
        boxes.push_back(r);
        // The refusal is a box run as a dialog (it stays on top).
        if (auto* box = qobject_cast<QMessageBox*>(r.dialog)) boxes.back().text = box->text();
        PromptAnswer a = PromptAnswer::Button(QMessageBox::Ok);
        a.result = QMessageBox::Ok;
        return a;
    }));
    QPointer<MyMdiWindow> guard = calibration;
    Mgr()->closeImgFile();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "正在扫描中，请稍后再关闭!");
    EXPECT_FALSE(guard.isNull());
    Mgr()->StopScanSign();
    Mgr()->closeImgFile();
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
    EXPECT_EQ(Mgr()->currentImageScanId(), ids[1]);

    // The two dialogs: application-modal over the main window.
    Mgr()->slotAdjustImage();
    Mgr()->slotScanSpeedSet();
    auto* adjust = window->findChild<ImageAdjustWidget*>(QString(), Qt::FindDirectChildrenOnly);
    auto* speed = window->findChild<ScanSpeedWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* dialog : {static_cast<QWidget*>(adjust), static_cast<QWidget*>(speed)}) {
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
        dialog->close();
    }

    // A CIF imported into the design library.
    const fs::path cif = host->folder().writeFile("in/chip.cif", "DS 1 2 40;\n9 TOPC;\nL L1;\nB 100 100 50 50;\nDF;\nE\n");
    QSignalSpy cifDone(Mgr(), &FuncModuleMgr::sigImportCIFFile);
    QSignalSpy gdsDone(Mgr(), &FuncModuleMgr::sigImportGDSFile);
    // The import's result reaches the operation manager, which shows it.
    std::vector<QString> results;
    prompts.answer(GuiThreadOnly([&](const PromptRequest& r) {
        if (r.kind == PromptKind::Message) {
            results.push_back(r.title + "/" + r.text);
            return PromptAnswer::Button(QMessageBox::Ok);
        }
        EXPECT_EQ(r.caption, "打开cif文件");
        EXPECT_EQ(r.filter, "cif(*.cif)");
        return PromptAnswer::File(QString::fromStdString(cif.string()));
    }));
    Mgr()->slotImportCIFFile();
    EXPECT_EQ(cifDone.count(), 1);
    const fs::path stored = Travine::CTRVDataFile::GetDataBaseFilePath(cif.string());
    EXPECT_EQ(stored, host->folder().path() / "DataBase" / "chip.trv");
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(stored); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !results.empty(); }, 20000));
    EXPECT_EQ(results, std::vector<QString>{"导入/导入成功"});

    // A cancelled import still signals; one the data files refuse shows the failure.
    prompts.answer(GuiThreadOnly([](const PromptRequest&) { return PromptAnswer::Cancel(); }));
    Mgr()->slotImportGDSFile();
    EXPECT_EQ(gdsDone.count(), 1);
    boxes.clear();
    prompts.answer(GuiThreadOnly([&](const PromptRequest& r) {
        if (r.kind == PromptKind::OpenFile)
            return PromptAnswer::File(QString::fromStdString((host->folder().path() / "none.gds").string()));
        boxes.push_back(r);
        return PromptAnswer::Button(QMessageBox::Ok);
    }));
    Mgr()->slotImportGDSFile();
    EXPECT_EQ(gdsDone.count(), 2);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "导入");
    EXPECT_EQ(boxes[0].text, "导入失败");
}

TEST_F(FuncModuleMgrTest, MarkNavigationGoesThroughTheManagementWindow) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(GuiThreadOnly(Ok));
    MarkFieldManage* manage = Mgr()->m_pMarkFieldManage;
    ASSERT_NE(manage, nullptr);
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    // The kernel's list refresh reaches the table through the manager.
    std::thread([] { Mgr()->RefreshMarkFieldListEvent(); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manage->model()->rowCount() > 0; }, 20000));
    Travine::MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    EXPECT_EQ(manage->model()->rowCount(), int(points.size()));
    EXPECT_EQ(manage->getCurMarkId(), 0);

    // A highlight from a kernel thread selects the row.
    uint32_t target = 0;
    for (const auto& [id, point] : points)
        if (point.Attribute.rfind("M", 0) == 0) target = id;
    ASSERT_NE(target, 0u);
    std::thread([target] { Mgr()->HighlightSelectedMarkEvent(target); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return uint32_t(manage->getCurMarkId()) == target; }, 20000));

    // "Current" scans the selected point: its window opens.
    Mgr()->curSign();
    ASSERT_TRUE(QTest::qWaitFor([&] { return imageWindows().size() == 1; }, 20000));
    EXPECT_EQ(imageWindows()[0]->windowTitle(),
              QStringLiteral("标记场图像 - Mark%1").arg(points.at(target).PointID));
    Marks()->StopScaning();

    // Without a management window the navigation does nothing.
    Mgr()->m_pMarkFieldManage.clear();
    for (auto slot : {&FuncModuleMgr::curSign, &FuncModuleMgr::lastSign, &FuncModuleMgr::nextsign,
                      &FuncModuleMgr::allSign})
        (Mgr()->*slot)();
    QCoreApplication::processEvents();
    EXPECT_EQ(imageWindows().size(), 1u);
}

}  // namespace
