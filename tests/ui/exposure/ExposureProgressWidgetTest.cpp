// The exposure progress window on the started kernel: its counters, the time bar against a set
// estimate and clock, the closing message outside and inside a batch run, and the stop button
// on a job that mockrig's pattern generator runs slowly.
#include "ExposureUiTestHost.h"

#include "exposure/ExposureControl.h"
#include "exposure/ExposureProgressWidget.h"
#include "PeerHost.h"
#include "TrvTcpServer.h"
#include "shell/InformationDialog.h"
#include "shell/TRVTaskHandle.h"
#include "shell/TRVTaskStore.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <climits>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

using namespace Travine;
using exposuretest::Child;

// Records the exposure tips a relay slot hands it (kernel threads).
struct TipRecorder : ITravineExposureUIEvent {
    void ExposureTipEvent(const std::string& tip) override {
        std::lock_guard<std::mutex> lock(mutex);
        tips.push_back(tip);
    }
    int count(const std::string& tip) const {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count(tips.begin(), tips.end(), tip));
    }
    mutable std::mutex mutex;
    std::vector<std::string> tips;
};

class ProgressWindowTest : public exposuretest::KernelDialogTest {
protected:
    // A window as the exposure panel makes it: no parent, deleted on close, shown.
    QPointer<ExposureProgressWidget> Window(bool requester) {
        QPointer<ExposureProgressWidget> w = new ExposureProgressWidget(requester, nullptr);
        w->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(w.data(), &ExposureProgressWidget::sigClosed, [this] { ++closed; });
        w->show();
        return w;
    }
    static int Bar(QWidget* w) { return Child<QProgressBar>(w, "progressBar")->value(); }
    static void Tick(QWidget* w) { ASSERT_TRUE(QMetaObject::invokeMethod(w, "slotsUpdateProgress")); }
    static QStringList Counters(QWidget* w) {
        QStringList texts;
        for (const char* name : {"labelFile", "labelTX", "labelElement", "labelTXU", "labelTXV"})
            texts << Child<QLabel>(w, name)->text();
        return texts;
    }
    static int InformationBoxes() {
        int n = 0;
        for (QWidget* w : QApplication::allWidgets()) n += qobject_cast<InformationDialog*>(w) != nullptr;
        return n;
    }
    int closed = 0;
};

TEST_F(ProgressWindowTest, CountersShowIndicesAgainstCounts) {
    ASSERT_NO_FATAL_FAILURE(StartKernel());
    QPointer<ExposureProgressWidget> w = Window(false);
    EXPECT_EQ(w->windowTitle(), "曝光进度");
    EXPECT_EQ(w->size(), QSize(331, 191));
    EXPECT_EQ(Child<QLabel>(w, "labelTip")->text(), "请稍后...");
    EXPECT_EQ(Child<QPushButton>(w, "pushButtonStop")->text(), "停止曝光");

    struct Case {
        short fileNum, fileIndex, txNum, txIndex;
        int elementNum, elementIndex;
        short rows, cols, rowIndex, colIndex;
        QStringList shown;  // file, transfer, element, column, row
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {"1/0", "0/0", "1/0", "0/0", "0/0"}},
        {3, 1, 10, 4, 1000, 999, 5, 6, 2, 3, {"2/3", "4/10", "1000/1000", "3/6", "2/5"}},
        {1, 0, 1, 0, INT_MAX, INT_MAX, 1, 1, 0, 0, {"1/1", "0/1", "2147483648/2147483647", "0/1", "0/1"}},
        {SHRT_MAX, SHRT_MAX, 2, -1, 5, -1, -1, -2, -3, -4, {"32768/32767", "-1/2", "0/5", "-4/-2", "-3/-1"}},
    };
    for (const Case& c : cases) {
        w->showProgressEvent(c.fileNum, c.fileIndex, c.txNum, c.txIndex, c.elementNum, c.elementIndex, c.rows, c.cols,
                             c.rowIndex, c.colIndex);
        EXPECT_EQ(Counters(w), c.shown);
    }
    w->setTipText(QStringLiteral("曝光中"));
    EXPECT_EQ(Child<QLabel>(w, "labelTip")->text(), "曝光中");
}

// The bar follows the sub fields sent (the one under way not yet counted) over those of the
// start's layers, never goes back, and shows 100 only at the end; no transfer count leaves it.
TEST_F(ProgressWindowTest, TheBarFollowsTheSubFieldsSent) {
    ASSERT_NO_FATAL_FAILURE(StartKernel());
    QPointer<ExposureProgressWidget> w = Window(false);
    const std::pair<std::pair<short, short>, int> steps[] = {
        {{0, 0}, 0}, {{8, 1}, 0}, {{8, 3}, 25}, {{8, 6}, 62}, {{8, 2}, 62}, {{8, 8}, 87}, {{8, 9}, 99}};
    for (const auto& [tx, shown] : steps) {
        w->showProgressEvent(2, 1, tx.first, tx.second, 100, 10, 4, 4, 1, 1);
        EXPECT_EQ(Bar(w), shown) << tx.second << "/" << tx.first;
    }
    w->finishWithTip(QStringLiteral("曝光结束"));
    EXPECT_EQ(Bar(w), 100);
    if (auto* box = w->findChild<InformationDialog*>()) QTest::mouseClick(box->pushButton, Qt::LeftButton);
}

TEST_F(ProgressWindowTest, FinishOutsideABatchAsksThenClosesOnce) {
    ASSERT_NO_FATAL_FAILURE(StartKernel());
    ASSERT_FALSE(TRVTaskHandle::instance()->isRunning());
    QPointer<ExposureProgressWidget> w = Window(false);
    w->finishWithTip(QStringLiteral("曝光结束"));
    EXPECT_EQ(Bar(w), 100);
    InformationDialog* box = w->findChild<InformationDialog*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), "提示");
    EXPECT_EQ(box->label->text(), "曝光结束");
    EXPECT_FALSE(Gone(w.data()));
    QTest::mouseClick(box->pushButton, Qt::LeftButton);
    EXPECT_TRUE(Gone(w.data()));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(InformationBoxes(), 0);

    // A job that failed, or was stopped, ends with its own tip, and the bar stays where the job
    // ended instead of showing it full.
    for (const QString& tip : {QStringLiteral("曝光失败：图形发生器无应答"), QStringLiteral("曝光停止")}) {
        QPointer<ExposureProgressWidget> ended = Window(false);
        ended->showProgressEvent(1, 0, 5, 3, 10, 4, 1, 1, 1, 1);
        ASSERT_EQ(Bar(ended), 40);
        EXPECT_TRUE(ExposureProgressWidget::isExposureStopOrFailTip(tip));
        EXPECT_FALSE(ExposureProgressWidget::isExposureEndTip(tip));
        ended->finishWithTip(tip);
        EXPECT_EQ(Bar(ended), 40) << tip.toStdString();
        InformationDialog* endBox = ended->findChild<InformationDialog*>();
        ASSERT_NE(endBox, nullptr);
        EXPECT_EQ(endBox->label->text(), tip);
        QTest::mouseClick(endBox->pushButton, Qt::LeftButton);
    }

    // A failed exposure: the box "曝光失败", the window stays.
    w = Window(false);
    w->showFailTip();
    ASSERT_EQ(Prompts().size(), 1u);
    EXPECT_EQ(Prompts()[0].title, "提示");
    EXPECT_EQ(Prompts()[0].text, "曝光失败");
    EXPECT_FALSE(Gone(w.data()));
}

TEST_F(ProgressWindowTest, FinishInABatchRunLogsTheTipAndCloses) {
    ASSERT_NO_FATAL_FAILURE(StartKernel());
    ASSERT_NO_FATAL_FAILURE(StartHaltedBatchRun());
    TRVTaskHandle* sequencer = TRVTaskHandle::instance();

    QPointer<ExposureProgressWidget> w = Window(true);
    QSignalSpy log(sequencer, &TRVTaskHandle::sigLog);
    w->finishWithTip(QStringLiteral("曝光完成"));
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0][0].toString(), "曝光完成");
    EXPECT_TRUE(Gone(w.data()));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(InformationBoxes(), 0);

    EndBatchRun();
}

// ---- the stop button on a running job ----

// 2 x 2 sub fields of 50 rectangles each: seconds of work for the slowed peer.
using exposuretest::MakeLayer;

class StopOnPeerTest : public ProgressWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartKernel({{"ExposureInfo/OpenExposureModel", "1"}}, 0.01));
        relay->setExposureListener(&panel);
        MakeLayer(7, 50, 2);
        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        relay->GetExposureLayers(layers);
        relay->SetExposureOption(7);
    }
    void TearDown() override {
        if (relay) {
            relay->removeExposureListener(&panel);
            relay->removeOverlayExposureListener(&overlay);
            relay->StopExposure(false);
            Idle();
        }
        ProgressWindowTest::TearDown();
    }
    // Starts the slow job and waits until the peer draws.
    void StartJob() {
        host->peers().clearExposedShapes();
        ASSERT_TRUE(relay->SingleFieldExposure(false));
        ASSERT_TRUE(host->peers().waitForShapes(1, 20000));
    }
    static bool Idle() {
        return QTest::qWaitFor([] { return !CExposureControl::GetInstance()->IsExposureRunning(); }, 20000);
    }
    // The pattern generator runs no packet and holds no queued frame.
    bool PeerIdle() {
        return QTest::qWaitFor(
            [&] {
                bool busy = true;
                host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) { busy = p.trv.isBusy(); });
                return !busy;
            },
            30000);
    }
    int StopsSeen() const {
        int n = 0;
        for (const QString& line : host->peers().logLines()) n += line.contains(QLatin1String("sub=0XA020"));
        return n;
    }
    TipRecorder panel, overlay;
};

TEST_F(StopOnPeerTest, StopTwiceEndsThePanelsJobAndTheWindowStays) {
    StartJob();
    QPointer<ExposureProgressWidget> w = Window(false);
    QPushButton* stop = Child<QPushButton>(w, "pushButtonStop");
    const int before = StopsSeen();
    QTest::mouseClick(stop, Qt::LeftButton);
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_FALSE(relay->overlayRequest());
    EXPECT_TRUE(QTest::qWaitFor([&] { return StopsSeen() - before >= 2; }, 20000)) << StopsSeen() - before;
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.count("曝光停止") >= 1; }, 20000));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(StopsSeen() - before, 2);
    // Once the peer has worked off what was already sent, it draws nothing more: the rest of
    // the layer never comes.
    ASSERT_TRUE(PeerIdle());
    const int drawn = int(host->peers().exposedShapes().size());
    EXPECT_LT(drawn, 200);
    EXPECT_TRUE(CExposureControl::GetInstance() && !CExposureControl::GetInstance()->IsExposureRunning());
    ASSERT_TRUE(PeerIdle());
    EXPECT_EQ(int(host->peers().exposedShapes().size()), drawn);
    EXPECT_FALSE(Gone(w.data()));
    EXPECT_EQ(closed, 0);
}

TEST_F(StopOnPeerTest, AnOverlayWindowsStopTipReachesTheOverlay) {
    relay->setOverlayExposureListener(&overlay);
    StartJob();
    QPointer<ExposureProgressWidget> w = Window(true);
    QTest::mouseClick(Child<QPushButton>(w, "pushButtonStop"), Qt::LeftButton);
    EXPECT_TRUE(relay->overlayRequest());
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay.count("曝光停止") >= 1; }, 20000));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(panel.count("曝光停止"), 0);
    EXPECT_FALSE(Gone(w.data()));
}

}  // namespace
