// The write-field image panel in the started main window on mockrig's peers in-process: the new
// image window and its scan-scale bar, kernel callbacks from kernel threads, closing during a
// scan, the overlay hooks, creation failures, and panels destroyed while the kernel calls them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QWheelEvent>

#include "PeerHost.h"
#include "foundation/SystemConfig.h"

#include <future>
#include <thread>

#include "ScanSource.h"
#include "TrvTcpServer.h"
#include "calibration/CustomScrollArea.h"
#include "calibration/ImageDrawWidget.h"
#include "calibration/MarkFieldImagePanel.h"
#include "imaging/WriteFieldImageMgr.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "jobs/RectWidget.h"
#include "shell/FuncModuleMgr.h"
#include "shell/GlobalManager.h"
#include "shell/IdealMark.h"
#include "shell/MyMdiWindow.h"
#include "shell/OverlayTaskState.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/EventDrain.h"
#include "support/MainWindowHost.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace travine::test;
using Travine::CTravineMarkFieldInterface;
using Travine::CTravineWriteFieldImageInterface;
using Travine::CWriteFieldImageMgr;

// Side of the field image in pixels. Start() passes it to the peers as the resolution, and the
// layout checks below derive every expected size from it, so it can be changed in this one place.
constexpr int kSide = 64;

// Answers each prompt with its OK button, so a modal box cannot hold up a test; the recorder still
// keeps the boxes for later checks.
PromptAnswer Ok(const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); }

// ---- the scroll area ----

TEST(MarkFieldImagePanelScrollArea, PassesWheelAndArrowKeysOn) {
    travine::test::EnsureUiApplication();
    CustomScrollArea area;
    auto* contents = new QWidget;
    contents->resize(400, 400);
    area.setWidget(contents);
    area.resize(100, 100);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    // The contents are 400 pixels in a 100-pixel area, so 50 leaves room to scroll either way and
    // an unwanted move in any direction would show in the bar's value.
    area.verticalScrollBar()->setValue(50);
    area.horizontalScrollBar()->setValue(50);

    QWheelEvent wheel(QPointF(50, 50), area.mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // The event is marked accepted beforehand, so finding it unaccepted afterwards proves that the
    // area itself ignored it. That flag is what lets Qt offer the event to the parent widget.
    wheel.accept();
    QCoreApplication::sendEvent(area.viewport(), &wheel);
    EXPECT_FALSE(wheel.isAccepted());

    const struct {
        Qt::Key key;
        bool passedOn;
    } keys[] = {{Qt::Key_Left, true}, {Qt::Key_Up, true}, {Qt::Key_Right, true}, {Qt::Key_Down, true},
                {Qt::Key_PageDown, false}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
        press.accept();
        QCoreApplication::sendEvent(&area, &press);
        EXPECT_EQ(press.isAccepted(), !k.passedOn);
    }
    // Only the page key moved the contents.
    EXPECT_EQ(area.horizontalScrollBar()->value(), 50);
    EXPECT_GT(area.verticalScrollBar()->value(), 50);
}

// ---- the panel on the kernel ----

class MarkFieldImagePanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        // QSignalSpy and queued connections can only carry a RectWidget pointer once its type is
        // known to the meta-object system, so this comes before any spy on the rectangle signals.
        qRegisterMetaType<RectWidget*>();
        // The wait is static and shared by all the draw widgets. It is shortened here to keep the
        // searches quick, and TearDown puts 3000 back for whichever test runs next.
        ImageDrawWidget::setRetryWaitMs(20);
        OverlayTaskState::instance()->mode = 0;
    }
    void TearDown() override {
        // A search may still be running when a test ends, so it is waited for while the window and
        // the peers are still up. It is an EXPECT, so the rest of the teardown runs even when the
        // wait times out.
        EXPECT_TRUE(QTest::qWaitFor([] { return !ImageDrawWidget::isSearching(); }, 20000));
        OverlayTaskState::instance()->mode = 0;
        ImageDrawWidget::setRetryWaitMs(3000);
        travine::test::StopMainWindow(host, window);
    }

    // The main window on the peers with 64-pixel images; a specimen cross when asked (a blank
    // specimen with blank).
    void Start(bool cross = false, bool blank = false) {
        MainWindowOnPeers start{.resolution = std::to_string(kSide), .keys = {{"ScanImage/MarkAdjustType", "1"}}};
        if (cross || blank) {
            // The cross's lines run through the whole 500-pixel specimen about the middle of
            // the field image (25 pixels right of and above the specimen's centre).
            QImage specimen(500, 500, QImage::Format_Grayscale8);
            // Both lines are three pixels wide, columns 274 to 276 and rows 224 to 226, grey 220
            // on a ground of 30. The centre of the specimen is 250, which gives 250 + 25 = 275 and
            // 250 - 25 = 225. With blank set, every pixel gets 30.
            for (int y = 0; y < 500; ++y)
                for (int x = 0; x < 500; ++x)
                    specimen.scanLine(y)[x] = !blank && (std::abs(x - 275) <= 1 || std::abs(y - 225) <= 1) ? 220 : 30;
            start.specimen = specimen;
        }
        // A failed assertion leaves only this helper, not the calling test. Callers therefore wrap
        // Start() in ASSERT_NO_FATAL_FAILURE or ask HasFatalFailure() before they touch the
        // window.
        ASSERT_TRUE(start.start(host, window));
    }

    // A new image window of the function-module manager, active.
    MarkFieldImagePanel* NewImage() {
        Mgr()->newImgFile();
        MarkFieldImagePanel* panel = Mgr()->m_pNewImagePanel;
        // The panel's parent is its MDI subwindow. The new image is made the active one
        // explicitly, because the manager's scan commands used by the tests name no image. When no
        // panel was created the caller gets null and has to check it.
        if (panel) window->mdiArea()->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(panel->parentWidget()));
        return panel;
    }
    static int32_t Id(const MarkFieldImagePanel* p) { return int32_t(p->writeFieldImageId()); }
    static QImage Grab(MarkFieldImagePanel* p) {
        // Pictures are compared with QImage's equality, which takes the format into account, so
        // each grab is brought to one format and only the pixels can differ.
        return p->imageDrawWidget()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    }
    static bool ScansEnd() {
        // Waits with the event loop running, so scan-over events are still delivered meanwhile.
        // The result is false when some image is still scanning after 10 seconds.
        return QTest::qWaitFor([] { return !Images()->IsAnyWriteFieldImageScaning(); }, 10000);
    }
    // A single scan of the panel's image, waited for until its picture shows it.
    static void ScanOnce(MarkFieldImagePanel* p) {
        // The spy exists before the scan starts, so the done signal cannot slip past it. Waiting
        // for the widget's signal and not for the kernel's state means the picture may be grabbed
        // right after the return.
        QSignalSpy done(p->imageDrawWidget(), &ImageDrawWidget::sigScanImageDone);
        p->imageDrawWidget()->slotScanImage();
        ASSERT_TRUE(done.wait(20000));
    }
    static bool KernelKnows(int32_t id) { return CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(uint32_t(id)) != nullptr; }
    // Counts over the whole log since the start of the host. A test therefore either searches for
    // text that nothing else writes, or takes the count before and after the step it checks.
    long LogCount(const std::string& fragment) const {
        const std::string log = host->kernelLog();
        long n = 0;
        for (size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) ++n;
        return n;
    }

    // Declared before the window, so that if both are still set at destruction the window goes
    // first and the host it runs on after it.
    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
};

// The mosaic width of every image-scan request the pattern-generator peer receives.
struct ScanRegions {
    // Guards the widths, which are appended on the peer thread and read on the test thread.
    std::mutex mutex;
    std::vector<double> widths;
    // Returns a copy and leaves the list as it is, so a second call gives the earlier widths
    // again.
    std::vector<double> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return widths;
    }
};
// The handler shares ownership of the record, so a region reported after the test has let go of
// its pointer still lands in live memory. With the server as the connection's context, the handler
// runs on the server's own thread.
std::shared_ptr<ScanRegions> WatchScanRegions(mockrig::PeerHost& peers) {
    auto regions = std::make_shared<ScanRegions>();
    peers.runOnPeerThread([regions](mockrig::SimulatorPeers& p) {
        QObject::connect(&p.trv, &mockrig::TrvTcpServer::scanRegionChanged, &p.trv, [regions](const QPolygonF& r) {
            std::lock_guard<std::mutex> lock(regions->mutex);
            regions->widths.push_back(r.boundingRect().width());
        });
    });
    return regions;
}

TEST_F(MarkFieldImagePanelTest, NewImageWindowIsLaidOutAndItsScaleBarSetsTheScanWindow) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    // The start value of the bar reaches no kernel call (its slot is connected after it).
    static std::atomic<int> scaleCalls{0};
    // The counter is static because a message handler is a plain function pointer and its lambda
    // can capture nothing. It is reset here since its value would survive a repeated run of the
    // test.
    scaleCalls = 0;
    // Installing null returns the handler in force, which is kept so that it can be put back.
    // While the counting handler is installed all other messages are dropped.
    const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& text) {
        if (text.startsWith("slotScanScaleChanged:")) ++scaleCalls;
        (void)type, (void)ctx;
    });
    MarkFieldImagePanel* panel = NewImage();
    // Restored before the first assertion, since a failing one returns from the test and would
    // leave the counting handler installed.
    qInstallMessageHandler(previous);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(scaleCalls.load(), 0);

    EXPECT_EQ(panel->parentWidget()->windowTitle(), "刻写场图像");
    EXPECT_EQ(panel->markIndex(), -1);
    EXPECT_TRUE(panel->isReady());
    EXPECT_EQ(panel->size(), QSize(kSide + 22, kSide + 5));
    // Equal minimum and maximum sizes mean that the window is fixed at the size just checked, 64 +
    // 22 = 86 by 64 + 5 = 69 pixels.
    EXPECT_EQ(panel->minimumSize(), panel->maximumSize());
    EXPECT_EQ(panel->imageScrollArea()->size(), QSize(kSide + 4, kSide + 4));
    EXPECT_EQ(panel->imageDrawWidget()->geometry(), QRect(0, 0, kSide, kSide));
    QScrollBar* bar = panel->scanScaleBar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->geometry(), QRect(kSide + 6, 0, 17, kSide + 4));
    EXPECT_EQ(std::make_pair(bar->minimum(), bar->maximum()), std::make_pair(1, 120));
    EXPECT_EQ(bar->value(), 100);

    const auto kernel = CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(panel->writeFieldImageId());
    ASSERT_NE(kernel, nullptr);
    auto scale = [&] { return int(kernel->GetWriteFieldImageInfo().GetWriteFieldImageInfo().ScanScale); };
    const struct {
        int value, stored;
    } values[] = {{50, 50}, {1, 1}, {101, 100}, {110, 100}, {120, 100}, {100, 100}};
    // The bar runs to 120 but the kernel's scale stops at 100, so 101, 110 and 120 are all stored
    // as 100. The last row brings the bar itself back to 100, which the first scan below relies
    // on.
    for (const auto& v : values) {
        SCOPED_TRACE(v.value);
        bar->setValue(v.value);
        EXPECT_EQ(scale(), v.stored);
    }

    // At 50 % the next request covers half the window of a request at 100 %.
    const auto regions = WatchScanRegions(host->peers());
    ScanOnce(panel);
    bar->setValue(50);
    ScanOnce(panel);
    const std::vector<double> widths = regions->take();
    ASSERT_EQ(widths.size(), 2u);
    ASSERT_GT(widths[0], 0.0);
    EXPECT_NEAR(widths[1] / widths[0], 0.5, 0.02);
}

TEST_F(MarkFieldImagePanelTest, KernelCallsFromItsThreadsReachEveryPanelOnTheGuiThread) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    MarkFieldImagePanel* first = NewImage();
    MarkFieldImagePanel* second = NewImage();
    ASSERT_TRUE(first && second);
    // Every signal of the panels is emitted on the GUI thread, whatever thread the kernel used.
    std::atomic<int> offThread{0}, refreshes{0};
    for (MarkFieldImagePanel* p : {first, second}) {
        // The direct connection is essential: the handler then runs on the emitting thread. An
        // automatic connection would move the call to the panel's thread, and the check could
        // never see a wrong one.
        QObject::connect(p, &MarkFieldImagePanel::sigRefreshWriteFieldImageEvent, p, [&] {
            ++refreshes;
            if (QThread::currentThread() != qApp->thread()) ++offThread;
        }, Qt::DirectConnection);
        QObject::connect(p, &MarkFieldImagePanel::sigScanOverEvent, p, [&] {
            if (QThread::currentThread() != qApp->thread()) ++offThread;
        }, Qt::DirectConnection);
    }
    const QImage blank[] = {Grab(first), Grab(second)};
    ScanOnce(first);
    ScanOnce(second);
    EXPECT_NE(Grab(first), blank[0]);
    EXPECT_NE(Grab(second), blank[1]);
    EXPECT_GT(refreshes.load(), 0);

    // A continuous scan stopped: the scan-over reaches every panel through the manager.
    ASSERT_TRUE(Images()->WriteFieldImageContinuousFieldScan(Id(first)));
    QSignalSpy over(Mgr(), &FuncModuleMgr::sigScanOverEvent);
    // The stop comes from a thread without an event loop, as a call of the kernel would. The join
    // holds up the GUI thread, so whatever the call posts there is handled only in the wait that
    // follows.
    std::thread([&] { Images()->WriteFieldImageStopScan(Id(first)); }).join();
    ASSERT_TRUE(over.wait(20000));

    // A clear of the mark field repaints: the mark markers go from the pictures.
    const QImage withMarks = Grab(first);
    std::thread([] { Marks()->ClearMarkField(); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Grab(first) != withMarks; }, 20000));
    EXPECT_EQ(offThread.load(), 0);

    // A flash reaches the kernel's drawing of the flash (an unknown mark is reported there).
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    QSignalSpy flashes(first, &MarkFieldImagePanel::sigFlashWriteFieldImageEvent);
    // Number 4711 belongs to no mark and occurs nowhere else in this test, so each log line found
    // with it comes from this flash. One flash call must give three signals on the panel.
    std::thread([] { Marks()->FlashMarkInImage(4711); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogCount("DrawMarkFlash Not Find Mark! MarkID:4711") == 3; }, 20000));
    EXPECT_EQ(flashes.count(), 3);
}

TEST_F(MarkFieldImagePanelTest, DeletingTheMarkOfAMarkImageClosesItsWindow) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    Travine::MarkFieldMap points;
    Marks()->GetMarkFieldMap(&points);
    ASSERT_EQ(points.count(0), 1u);

    auto* sub = new MyMdiWindow;
    sub->m_strFuncModule = "markFieldImage";
    sub->setAttribute(Qt::WA_DeleteOnClose);
    // The subwindow is passed as parent before it holds the panel, because the constructor writes
    // the title to its parent.
    auto* panel = new MarkFieldImagePanel(int(points.at(0).PointID), sub);
    ASSERT_TRUE(panel->isReady());
    EXPECT_EQ(sub->windowTitle(), QStringLiteral("标记场图像 - Mark%1").arg(points.at(0).PointID));
    // Nothing has been shown yet, so isVisible() would be false for any child. isVisibleTo() asks
    // whether the bar would appear along with the panel, and for a mark image it must not.
    EXPECT_EQ(panel->scanScaleBar()->isVisibleTo(panel), false);
    const int side = panel->windowInfo().Resolution;  // a mark's own resolution
    // Without the scale bar both margins are 5 pixels; a whole-field panel adds 22 to its width
    // instead.
    EXPECT_EQ(panel->size(), QSize(side + 5, side + 5));
    sub->setWidget(panel);
    window->mdiArea()->addSubWindow(sub);
    sub->show();
    ASSERT_TRUE(panel->initWriteFieldImage(0));
    // The panel only asks to be closed and hands over the widget meant; the listener does the
    // closing. Since the subwindow has WA_DeleteOnClose, that close also destroys it together with
    // the panel.
    QObject::connect(panel, &MarkFieldImagePanel::sigClose, Mgr(), [](QWidget* w) { w->close(); });
    QSignalSpy closing(panel, &MarkFieldImagePanel::sigClose);
    QPointer<MyMdiWindow> guard = sub;

    Marks()->DeleteMarkField(0);
    ASSERT_TRUE(closing.wait(20000));
    // Only the pointer values are compared, because the subwindow may already be deleted when the
    // wait returns.
    EXPECT_EQ(closing.at(0).at(0).value<QWidget*>(), static_cast<QWidget*>(sub));
    EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 20000));
}

TEST_F(MarkFieldImagePanelTest, ClosingIsRefusedWhileTheImageScans) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<PromptRequest> boxes;
    PromptRecorder prompts([&](const PromptRequest& r) {
        boxes.push_back(r);
        // The box is inspected from inside the prompt handler, while it is still open.
        if (auto* box = qobject_cast<QMessageBox*>(r.dialog)) {
            EXPECT_EQ(box->windowTitle(), "提示");
            EXPECT_EQ(box->text(), "正在扫描中，请稍后再关闭!");
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
            EXPECT_EQ(box->parentWidget(), nullptr);
            return PromptAnswer::Result(QMessageBox::Ok);
        }
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    MarkFieldImagePanel* panel = NewImage();
    ASSERT_NE(panel, nullptr);
    QPointer<QWidget> sub = panel->parentWidget();
    Mgr()->CircelScanSign();
    // Makes sure that a scan is really running, as otherwise the refusal below would have another
    // cause.
    ASSERT_TRUE(Images()->IsWriteFieldImageScaning(Id(panel)));

    EXPECT_FALSE(sub->close());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, PromptKind::Dialog);
    // Deletion on close is deferred, so a subwindow that still exists right after close() proves
    // nothing. Once the pending deletions are run, its survival shows that the close was refused.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(sub.isNull());

    Mgr()->StopScanSign();
    ASSERT_TRUE(ScansEnd());
    // The id is read now because the panel is gone after the close, while the kernel is asked
    // about its image afterwards.
    const int32_t id = Id(panel);
    EXPECT_TRUE(sub->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(sub.isNull());
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(KernelKnows(id)) << "the kernel image went with the panel";
}

// ---- overlay hooks ----

class MarkFieldImagePanelOverlay : public MarkFieldImagePanelTest {
protected:
    // A whole-field image over the specimen, scanned once; a mask of 24 pixels about its
    // brightest row and column laid out through the panel.
    RectWidget* Prepare(bool withMarks, bool blank = false) {
        Start(!blank, blank);
        // The ASSERT macros cannot be used in a function that returns a value, so a failure in
        // Start() is looked up here and passed on as null.
        if (::testing::Test::HasFatalFailure()) return nullptr;
        if (withMarks) {
            EXPECT_TRUE(Marks()->ManualCreateMarkField(1));
        }
        panel = NewImage();
        if (!panel) return nullptr;
        ScanOnce(panel);
        const QImage picture =
            CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(panel->writeFieldImageId())->GetImagePicture();
        const QPoint bright = BrightestColumnAndRow(picture);
        const int cx = bright.x();
        const int cy = bright.y();
        CoverIdealMarkLayoutParam layout;
        layout.name = "Mark0";
        // The mask is centred but kept inside the picture. In a 64-pixel picture a centre at 32
        // gives a left edge of 20, one at 5 gives 0 instead of -7, and one at 60 gives 40 instead
        // of 48. The picture must be at least 24 pixels wide and high for the clamp's limits to be
        // in order.
        layout.left = std::clamp(cx - 12, 0, picture.width() - 24);
        layout.top = std::clamp(cy - 12, 0, picture.height() - 24);
        layout.width = layout.height = 24;
        QSignalSpy created(panel, &MarkFieldImagePanel::RectCreated);
        panel->createRectDirect(layout);
        // No event loop runs between the call and this check, so the signal has to come from
        // within createRectDirect(), and exactly once.
        if (created.count() != 1) return nullptr;
        return created.at(0).at(0).value<RectWidget*>();
    }
    // Set by Prepare() and owned by its window, so it must not be used after StopMainWindow()
    // until Prepare() has run again.
    MarkFieldImagePanel* panel = nullptr;
};

TEST_F(MarkFieldImagePanelOverlay, LayoutRectangleIsCreatedWithItsNameAndScannedToMaskScanned) {
    PromptRecorder prompts(Ok);
    RectWidget* r = Prepare(true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name(), "Mark0");
    EXPECT_TRUE(panel->imageDrawWidget()->maskRects().contains(r));

    // The mode is set after Prepare(), so the first scan and the layout still run in the fixture's
    // mode 0. TearDown resets it, as the state is shared by the whole program.
    OverlayTaskState::instance()->mode = 3;
    QSignalSpy scanned(panel, &MarkFieldImagePanel::MaskScanned);
    panel->scanMaskAndDraw(r);
    ASSERT_TRUE(scanned.wait(15000));
    EXPECT_EQ(scanned.at(0).at(0).value<RectWidget*>(), r);
    EXPECT_TRUE(prompts.messageBoxes().empty());
}

TEST_F(MarkFieldImagePanelOverlay, RefusedMarkRecordWarnsAndAFailedSearchOnlyReportsItsStep) {
    PromptRecorder prompts(Ok);
    for (const bool blank : {false, true}) {
        SCOPED_TRACE(blank ? "blank specimen" : "no marks");
        // Without marks the kernel refuses the record; on a blank specimen the search fails.
        RectWidget* r = Prepare(blank, blank);
        ASSERT_NE(r, nullptr);
        OverlayTaskState::instance()->mode = 3;
        // The recorder lives through both rounds, so earlier boxes are dropped and the comparison
        // below sees only those of this mask scan.
        PromptService::instance().clearRecord();
        QSignalSpy steps(panel->imageDrawWidget(), &ImageDrawWidget::sigStepChange);
        QSignalSpy scanned(panel, &MarkFieldImagePanel::MaskScanned);
        panel->scanMaskAndDraw(r);
        const QString last = blank ? "蒙层Mark0寻找中心点失败,请手动完成.." : "蒙层Mark0寻找中心点完成，开始绘制拉线";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !steps.isEmpty() && steps.last().at(0).toString() == last; }, 15000));
        // The awaited step text may come before other events that are already queued. They are
        // handled first, so that a late MaskScanned or warning box is still noticed by the checks
        // below.
        ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
        EXPECT_EQ(scanned.count(), 0);
        const std::vector<std::string> expected =
            blank ? std::vector<std::string>{} : std::vector<std::string>{"警告/扫描拉线失败，请手动继续"};
        EXPECT_EQ(prompts.messageBoxes(), expected);
        // Prepare() starts a main window of its own, so this round's is stopped here. After the
        // last round TearDown calls the same function once more.
        travine::test::StopMainWindow(host, window);
    }
}

TEST_F(MarkFieldImagePanelOverlay, NextStepPlacesTheZoomedMark) {
    PromptRecorder prompts(Ok);
    RectWidget* r = Prepare(true);  // the mask's record names mark 0
    ASSERT_NE(r, nullptr);
    // Fetches the marks from the kernel on each call, since a map read earlier would not show the
    // change.
    auto attribute = [] {
        Travine::MarkFieldMap marks;
        Marks()->GetMarkFieldMap(&marks);
        return marks.at(0).Attribute;
    };
    const std::string before = attribute();
    // If the mark already had this attribute, the last check would pass without the step having
    // done anything.
    ASSERT_NE(before, "MS*");
    // Not zoomed in: nothing to place.
    panel->slotOverlayNextStep();
    EXPECT_EQ(attribute(), before);

    panel->imageDrawWidget()->zoomin(r);
    ASSERT_EQ(panel->imageDrawWidget()->currentZoomInRect(), r);
    // The next step is taken only when no scan is left running after the zoom.
    ASSERT_TRUE(ScansEnd());
    panel->slotOverlayNextStep();
    EXPECT_EQ(attribute(), "MS*");
}

TEST_F(MarkFieldImagePanelTest, OnlyAReadyWholeFieldPanelBecomesTheActiveImage) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    MarkFieldImagePanel* whole = NewImage();
    ASSERT_NE(whole, nullptr);
    // The panels on the stack are destroyed when the test body ends, before TearDown stops the
    // main window and the host.
    MarkFieldImagePanel mark(0);
    ASSERT_TRUE(mark.isReady());
    // The cast selects the constructor that takes a parent, which leaves the panel without an
    // image; the int constructors beside it create one.
    MarkFieldImagePanel formOnly(static_cast<QWidget*>(nullptr));
    MarkFieldImagePanel other(-1);
    ASSERT_TRUE(other.isReady());
    CWriteFieldImageMgr* images = CWriteFieldImageMgr::GetInstance();
    // The image created last starts as the active one. The first two cases must leave it so, and
    // the whole-field case, which changes it, therefore has to come last.
    ASSERT_EQ(images->GetSyncImageID(), Id(&other));

    const struct {
        const char* name;
        MarkFieldImagePanel* panel;
        int32_t active;
    } cases[] = {
        {"mark image", &mark, Id(&other)},
        {"no image", &formOnly, Id(&other)},
        {"whole field", whole, Id(whole)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.panel->slotActiveWFIPanel();
        EXPECT_EQ(images->GetSyncImageID(), c.active);
    }
}

// ---- failures and lifetime ----

TEST_F(MarkFieldImagePanelTest, FailedCreationAndPanelsWithoutImageLeaveTheKernelAlone) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    {
        // No mark 57: the image made for it is destroyed again.
        QWidget holder;
        auto* failed = new MarkFieldImagePanel(57, &holder);
        EXPECT_EQ(prompts.messageBoxes(), std::vector<std::string>{"新建图像/获取图像信息失败"});
        EXPECT_EQ(failed->writeFieldImageId(), 0u);
        EXPECT_FALSE(failed->isReady());
        EXPECT_EQ(failed->imageDrawWidget(), nullptr);
        MarkFieldImagePanel next(-1);
        ASSERT_TRUE(next.isReady());
        // Image ids are taken to be handed out in sequence: if the next panel gets 7, the failed
        // one had 6, and the kernel must no longer know 6.
        EXPECT_FALSE(KernelKnows(Id(&next) - 1)) << "the failed image's id";

        // Without image: closing, scaling, flashing and starting reach no kernel call, and
        // neither does destroying.
        const long facadeLines = LogCount("CTravineWriteFieldImageInterface::");
        const long destroyLines = LogCount("DestoryWriteFieldImage");
        MarkFieldImagePanel formOnly(static_cast<QWidget*>(nullptr));
        for (MarkFieldImagePanel* p : {failed, &formOnly}) {
            p->slotScanScaleChanged(50);
            p->slotFlashWriteFieldImageEvent(1);
            p->slotScanOverEvent();
            p->slotRefreshWriteFieldImageEvent();
            p->slotOverlayNextStep();
            p->slotActiveWFIPanel();
            EXPECT_FALSE(p->initWriteFieldImage(1));
            EXPECT_EQ(p->imageDC(), nullptr);
            EXPECT_EQ(p->imageTree(), nullptr);
        }
        formOnly.show();
        EXPECT_TRUE(formOnly.close());
        // Deleted by hand so that its destructor runs before the counts are read again. This also
        // takes it out of the holder's children, so the holder does not delete it a second time.
        delete failed;
        EXPECT_EQ(LogCount("CTravineWriteFieldImageInterface::"), facadeLines);
        EXPECT_EQ(LogCount("DestoryWriteFieldImage"), destroyLines);
    }
    EXPECT_EQ(prompts.messageBoxes().size(), 1u);

    // The form-only panel takes its image later, with the scale bar, and leaves the title alone.
    QWidget holder;
    holder.setWindowTitle("calibration");
    auto* later = new MarkFieldImagePanel(&holder);
    ASSERT_TRUE(later->createWriteFieldImage(1));
    EXPECT_TRUE(later->isReady());
    EXPECT_EQ(later->size(), QSize(kSide + 22, kSide + 5));
    EXPECT_EQ(holder.windowTitle(), "calibration");
    EXPECT_TRUE(KernelKnows(Id(later)));
}

TEST_F(MarkFieldImagePanelTest, PanelsDestroyedWhileTheKernelCallsAndStreamsToThem) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    ASSERT_TRUE(Marks()->ManualCreateMarkField(1));
    // A kernel thread that keeps every image calling its listener, while the peer streams a
    // continuous scan into the panel being destroyed.
    std::atomic<bool> stop{false};
    std::thread kernelSide([&] {
        while (!stop) {
            CWriteFieldImageMgr::GetInstance()->RefreshAllWriteFieldImage();
            CWriteFieldImageMgr::GetInstance()->FlashWriteFieldImage(4711, 1);
        }
    });
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        auto* panel = new MarkFieldImagePanel(-1);
        ASSERT_TRUE(panel->isReady());
        ASSERT_TRUE(panel->initWriteFieldImage(0));
        const int32_t id = Id(panel);
        ASSERT_TRUE(Images()->WriteFieldImageContinuousFieldScan(id));
        // Gives the scan time to send lines and the GUI thread time to handle events, so the panel
        // is destroyed in full traffic and not before the first line.
        QTest::qWait(20);
        // The scan is deliberately not stopped first: the destructor alone has to end it and take
        // the image out of the kernel, which the next line checks at once.
        delete panel;
        EXPECT_FALSE(KernelKnows(id));
        QCoreApplication::processEvents();
    }
    stop = true;
    // Joined before the drain, so that this thread cannot post anything new while the queue is
    // being emptied.
    kernelSide.join();
    // What the kernel posted before the panels went is dropped with them.
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
}

}  // namespace

namespace {

// The pattern generator stops sending lines under a scan (its thread held): the scan fails after
// the line timeout and the image's window says why, once.
TEST_F(MarkFieldImagePanelTest, AScanWhoseLinesStopFailsAndTheWindowSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    MarkFieldImagePanel* panel = NewImage();
    ASSERT_TRUE(panel);
    // Shortened from 30000 so that the failure comes well within the wait below. The setting
    // belongs to the whole program and is put back before the assertions that follow the wait.
    Travine::CSystemConfig::GetInstance()->GetImagingLimitsSetting()->ScanLineTimeout = 1000;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> held;
    // The function handed to the peer thread does not return until the release, so the call is
    // made from a helper thread. The test thread stays free to run the event loop and receive the
    // failure.
    std::thread holder([&] {
        host->peers().runOnPeerThread([&](mockrig::SimulatorPeers&) {
            held.set_value();
            released.wait();
        });
    });
    // The scan starts only once the peer thread is known to be held; otherwise some lines could
    // still get through.
    held.get_future().wait();
    ASSERT_TRUE(Images()->WriteFieldImageSingleFieldScan(Id(panel)));
    const bool shown = QTest::qWaitFor(
        [&] {
            const std::vector<std::string> boxes = prompts.messageBoxes();
            return std::find(boxes.begin(), boxes.end(), "提示/扫描失败：图形发生器无响应") != boxes.end();
        },
        30000);
    // Released and joined before the result is asserted: a failed assertion returns from the test,
    // and destroying a thread that is still joinable would end the whole program.
    release.set_value();
    holder.join();
    Travine::CSystemConfig::GetInstance()->GetImagingLimitsSetting()->ScanLineTimeout = 30000;
    ASSERT_TRUE(shown) << "no box on the failed scan";
    EXPECT_FALSE(Images()->IsWriteFieldImageScaning(Id(panel)));
    QTest::qWait(200);  // the other panels' scan-over events run too
    const std::vector<std::string> boxes = prompts.messageBoxes();
    // The wait above already found one such box, so this count is what catches a second report of
    // the same failure.
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "提示/扫描失败：图形发生器无响应"), 1);
}

}  // namespace

namespace {

// The pattern generator's link goes in the middle of a frame (the peer closes its server after
// the tenth line): the scan ends and the image's window says why, once. It ended silently.
TEST_F(MarkFieldImagePanelTest, AScanWhoseLinkIsLostEndsAndTheWindowSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(Start());
    PromptRecorder prompts(Ok);
    MarkFieldImagePanel* panel = NewImage();
    ASSERT_TRUE(panel);
    host->peers().runOnPeerThread([](mockrig::SimulatorPeers& p) {
        mockrig::TrvTcpServer* trv = &p.trv;
        QObject::connect(trv, &mockrig::TrvTcpServer::scanLineReady, trv, [trv](int row, int, QList<std::uint16_t>) {
            // Rows count from 0, so row 9 is the tenth line of the 64. The stop is queued and not
            // called directly, so the server closes after its signal has returned and not in the
            // middle of handling that line.
            if (row == 9) QMetaObject::invokeMethod(trv, [trv] { trv->stop(); }, Qt::QueuedConnection);
        });
    });
    const std::string lost = "提示/扫描失败：与图形发生器的连接断开";
    // Started only after the handler is connected, so the tenth line of this scan is sure to be
    // seen.
    ASSERT_TRUE(Images()->WriteFieldImageSingleFieldScan(Id(panel)));
    const bool shown = QTest::qWaitFor(
        [&] {
            const std::vector<std::string> boxes = prompts.messageBoxes();
            return std::find(boxes.begin(), boxes.end(), lost) != boxes.end();
        },
        30000);
    ASSERT_TRUE(shown) << "no box on the scan ended by the lost link";
    // Besides the message, the kernel must have given up the scan; an image still marked as
    // scanning would refuse to close.
    EXPECT_FALSE(Images()->IsWriteFieldImageScaning(Id(panel)));
    QTest::qWait(200);  // the other panels' scan-over events run too
    const std::vector<std::string> boxes = prompts.messageBoxes();
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), lost), 1);
}

}  // namespace
