// The mark-scan prompt: its two states and their buttons, a frame close that is ignored, and the
// prompts of a real mark scan through the mark-field facade on mockrig's pattern generator.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "PeerHost.h"
#include "calibration/MarkFieldImagePanel.h"
#include "calibration/ScanMarkPopPanel.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"
#include "shell/MyMdiWindow.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "support/EventDrain.h"
#include "support/LinkBarrier.h"
#include "support/MainWindowHost.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace travine::test;
using Travine::CTravineMarkFieldInterface;
using Travine::CTravineWriteFieldImageInterface;

constexpr const char* kWaiting = "可以手动赋值，然后按键继续";

// Which of the two buttons the prompt shows.
enum class Shown { Cancel, Ok };
Shown ShownButton(const ScanMarkPopPanel& p) {
    EXPECT_NE(p.stopButton()->isHidden(), p.continueButton()->isHidden()) << "exactly one button shows";
    return p.continueButton()->isHidden() ? Shown::Cancel : Shown::Ok;
}

TEST(ScanMarkPopPanelTest, StatesFollowTheCallsInAnyOrder) {
    travine::test::EnsureUiApplication();
    const struct Case {
        const char* name;
        std::vector<std::function<void(ScanMarkPopPanel&)>> steps;
        QString text;
        Shown shown;
    } cases[] = {
        {"built", {}, "TextLabel", Shown::Cancel},
        {"scanning", {[](ScanMarkPopPanel& p) { p.setScanningMark(7); }}, "Scaning Mark7", Shown::Cancel},
        {"two finishes",
         {[](ScanMarkPopPanel& p) { p.setScanningMark(3); }, [](ScanMarkPopPanel& p) { p.OnScaningFinish(); },
          [](ScanMarkPopPanel& p) { p.OnScaningFinish(); }},
         kWaiting, Shown::Ok},
        {"set after a finish",
         {[](ScanMarkPopPanel& p) { p.setScanningMark(3); }, [](ScanMarkPopPanel& p) { p.OnScaningFinish(); },
          [](ScanMarkPopPanel& p) { p.setScanningMark(12); }},
         "Scaning Mark12", Shown::Cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanMarkPopPanel p;
        EXPECT_EQ(p.windowTitle(), "宏运行");
        for (const auto& step : c.steps) step(p);
        EXPECT_EQ(p.text(), c.text);
        EXPECT_EQ(ShownButton(p), c.shown);
    }
}

TEST(ScanMarkPopPanelTest, EachButtonSendsItsDecisionOnceAndClosesTheFrameDoesNot) {
    travine::test::EnsureUiApplication();
    for (const bool cont : {false, true}) {
        SCOPED_TRACE(cont ? "继续" : "取消");
        QPointer<ScanMarkPopPanel> p = new ScanMarkPopPanel;
        p->setAttribute(Qt::WA_DeleteOnClose);
        p->setWindowFlags(Qt::Tool);
        p->setScanningMark(4);
        if (cont) p->OnScaningFinish();
        p->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(p));
        QSignalSpy stop(p.data(), &ScanMarkPopPanel::sigStopScaning);
        QSignalSpy go(p.data(), &ScanMarkPopPanel::sigContinueScaning);
        QSignalSpy closePanel(p.data(), &ScanMarkPopPanel::sigCloseMarkFieldImagePanel);

        // A close from outside (the window frame) leaves the prompt as it was.
        EXPECT_FALSE(p->close());
        EXPECT_TRUE(p->isVisible());
        EXPECT_EQ(stop.count() + go.count(), 0);

        QTest::mouseClick(cont ? p->continueButton() : p->stopButton(), Qt::LeftButton);
        QSignalSpy& sent = cont ? go : stop;
        ASSERT_EQ(sent.count(), 1);
        EXPECT_EQ(sent.at(0).at(0).toUInt(), 4u);
        EXPECT_EQ((cont ? stop : go).count(), 0);
        EXPECT_EQ(closePanel.count(), 0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(p.isNull()) << "closed and deleted";
    }
}

// ---- a mark scan on mockrig ----


class ScanMarkPopPanelMarkScan : public ::testing::Test {
protected:
    void SetUp() override { travine::test::EnsureUiApplication(); }
    void TearDown() override {
        travine::test::StopMainWindow(host, window);
    }

    // The main window on the peers; two automatic marks whose scans pause for the operator.
    void Start(double speedFactor) {
        ASSERT_TRUE(MainWindowOnPeers{.peerSpeedFactor = speedFactor}.start(host, window));
        ASSERT_TRUE(TwoAutomaticMarks());
    }

    std::vector<MyMdiWindow*> imageWindows() const {
        std::vector<MyMdiWindow*> out;
        for (QMdiSubWindow* s : window->mdiArea()->subWindowList(QMdiArea::CreationOrder))
            if (auto* w = qobject_cast<MyMdiWindow*>(s); w && w->m_strFuncModule == QLatin1String("markFieldImage"))
                out.push_back(w);
        return out;
    }
    // The prompt shown for the window's mark, once there.
    ScanMarkPopPanel* promptOf(MyMdiWindow* w) const {
        ScanMarkPopPanel* p = nullptr;
        (void)QTest::qWaitFor([&] { return (p = w->findChild<ScanMarkPopPanel*>()) && p->isVisible(); }, 20000);
        return p && p->isVisible() ? p : nullptr;
    }
    long peerCount(const char* fragment) const { return PeerLogCount(*host, fragment); }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<TravineMain> window;
};

TEST_F(ScanMarkPopPanelMarkScan, ContinueGoesToTheNextMarkAndCancelEndsTheScan) {
    // Slow enough that the second mark is still scanning when its prompt is cancelled.
    ASSERT_NO_FATAL_FAILURE(Start(0.05));
    PromptRecorder prompts([](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    Mgr()->allSign();

    ASSERT_TRUE(QTest::qWaitFor([&] { return imageWindows().size() == 1; }, 20000));
    MyMdiWindow* first = imageWindows()[0];
    EXPECT_EQ(first->windowTitle(), "标记场图像 - Mark0");
    ScanMarkPopPanel* prompt = promptOf(first);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->parentWidget(), first->widget());
    EXPECT_EQ(prompt->pos(), QPoint(200, 200));
    EXPECT_EQ(prompt->text(), "Scaning Mark0");
    EXPECT_EQ(ShownButton(*prompt), Shown::Cancel);
    EXPECT_EQ(prompt->stopButton()->text(), "取消");

    // The frame ends by itself and the kernel interrupts the scan for the operator.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt->text() == kWaiting; }, 60000));
    EXPECT_EQ(ShownButton(*prompt), Shown::Ok);
    EXPECT_EQ(prompt->continueButton()->text(), "继续");
    QPointer<MyMdiWindow> firstGuard = first;
    QTest::mouseClick(prompt->continueButton(), Qt::LeftButton);

    // The next mark's window and prompt; the first window was closed by the kernel.
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstGuard.isNull() && imageWindows().size() == 1; }, 20000));
    MyMdiWindow* second = imageWindows()[0];
    EXPECT_EQ(second->windowTitle(), "标记场图像 - Mark1");
    prompt = promptOf(second);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text(), "Scaning Mark1");
    const auto* panel = qobject_cast<MarkFieldImagePanel*>(second->widget());
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(Images()->IsWriteFieldImageScaning(int32_t(panel->writeFieldImageId())));

    // Cancel stops the mark's scan on the peer and ends the mark scan: no interrupt follows.
    const long stops = peerCount("TRV recv cmd=0X6201 sub=0XA053");
    QPointer<ScanMarkPopPanel> promptGuard = prompt;
    QTest::mouseClick(prompt->stopButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return promptGuard.isNull(); }, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Images()->IsAnyWriteFieldImageScaning(); }, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return peerCount("TRV recv cmd=0X6201 sub=0XA053") > stops; }, 20000));
    QSignalSpy interrupts(Mgr(), &FuncModuleMgr::sigScaningFinish);
    // The peer has taken everything sent before the marker, and what the kernel queued for this
    // window has been handled.
    ASSERT_TRUE(travine::test::FlushKernelLink(host->peers())) << "waited for a marker frame sent after the cancel";
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued events were not handled";
    EXPECT_EQ(interrupts.count(), 0);
    EXPECT_EQ(imageWindows().size(), 1u);
}

}  // namespace
