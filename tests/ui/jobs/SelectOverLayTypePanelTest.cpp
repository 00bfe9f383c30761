// The overlay mode choice panel on the shared overlay state: the mode it opens with and writes,
// start refused during a run, stop through the kernel, the close guard and the step button.
#include <gtest/gtest.h>

#include "interface/InitInterface.h"
#include "jobs/SelectOverLayTypePanel.h"
#include "shell/EventDispatch.h"
#include "shell/OverlayTaskState.h"
#include "support/UiHost.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

using travine::test::PromptRecorder;

// Drives the panel with real mouse clicks and checks what it leaves in three places: the
// OverlayTaskState singleton, its own signals and the prompts it raises. The singleton outlives
// each test, so mode and running are put back to 0 both before and after a test. Tests set running
// by hand to stand for a run in progress. A closed panel is deleted only once the posted
// DeferredDelete events are sent, so tests send them explicitly wherever deletion matters.
class SelectOverLayTypePanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        travine::test::EnsureUiApplication();
        state = OverlayTaskState::instance();
        state->mode = 0;
        state->running = 0;
        // Answers every prompt with Ok, so a modal box cannot block a test, and keeps the requests
        // for the test to inspect.
        prompts = std::make_unique<PromptRecorder>(
            [](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
    }
    void TearDown() override {
        state->mode = 0;
        // Must come before closeAllWindows(): a panel refuses to close while running is 1, and a
        // test that failed midway may have left it set.
        state->running = 0;
        QApplication::closeAllWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Dropped last, so a prompt raised while the windows close still gets its answer.
        prompts.reset();
    }
    // Opened as the overlay panel opens it: deleted on close, a dialog window, shown.
    QPointer<SelectOverLayTypePanel> Open() {
        // The QPointer turns null when the panel is deleted, which lets a test tell a closed panel
        // from a destroyed one.
        QPointer<SelectOverLayTypePanel> panel = new SelectOverLayTypePanel(nullptr);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        panel->setWindowFlags(panel->windowFlags() | Qt::Dialog);
        panel->show();
        return panel;
    }
    template <typename T>
    static T* Child(QWidget* panel, const char* name) {
        T* child = panel->findChild<T*>(QString::fromLatin1(name));
        // Puts the object name in the failure text, so a renamed widget in the form is easy to
        // find.
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    OverlayTaskState* state = nullptr;
    std::unique_ptr<PromptRecorder> prompts;
};

TEST_F(SelectOverLayTypePanelTest, OpensOnTheStoredModeAndEachRadioButtonWritesItsMode) {
    // The first opening in a process: mode 0 becomes 1, although the form itself starts on "自动校场".
    auto panel = Open();
    EXPECT_EQ(state->mode, 1);
    EXPECT_TRUE(Child<QRadioButton>(panel, "radioButtonByLayer")->isChecked());
    EXPECT_FALSE(Child<QRadioButton>(panel, "radioButtonAuto")->isChecked());

    const struct {
        const char* button;
        int mode;
    } clicks[] = {{"radioButtonAuto", 3}, {"radioButtonByUserField", 2}, {"radioButtonByLayer", 1}};
    // The order matters: radioButtonByLayer is already checked after opening, so the clicks start
    // elsewhere and return to it last, and each click changes the selection.
    for (const auto& c : clicks) {
        QTest::mouseClick(Child<QRadioButton>(panel, c.button), Qt::LeftButton);
        EXPECT_EQ(state->mode, c.mode) << c.button;
    }
    panel->close();

    // Opened later, after the task sequencer or an earlier choice set the mode.
    const struct {
        int mode;
        const char* checked;
    } reopen[] = {{3, "radioButtonAuto"}, {2, "radioButtonByUserField"}, {1, "radioButtonByLayer"},
                  {7, "radioButtonAuto"}};  // an unknown mode keeps the form's own choice
    for (const auto& r : reopen) {
        state->mode = r.mode;
        auto again = Open();
        EXPECT_TRUE(Child<QRadioButton>(again, r.checked)->isChecked()) << r.mode;
        // Opening must not overwrite a nonzero mode: with 7 stored, radioButtonAuto is checked
        // while the state still holds 7.
        EXPECT_EQ(state->mode, r.mode);
        again->close();
    }
    EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(SelectOverLayTypePanelTest, StartIsRefusedWhileAWorkflowRuns) {
    auto panel = Open();
    QSignalSpy started(panel.data(), &SelectOverLayTypePanel::sigStartOvlerLay);
    auto* start = Child<QPushButton>(panel, "pushButtonOverLayStart");

    state->running = 1;
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(started.count(), 0);
    auto requests = prompts->requests();
    // Fatal, because the lines below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].icon, QMessageBox::Information);
    EXPECT_EQ(requests[0].title, QStringLiteral("提示"));
    EXPECT_EQ(requests[0].text, QStringLiteral("当前仍有进行中的任务"));

    state->running = 0;
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(started.count(), 1);
    // Still the one request from the refused click, so the accepted start raised no prompt.
    EXPECT_EQ(prompts->requests().size(), 1u);
}

TEST_F(SelectOverLayTypePanelTest, CloseIsRefusedDuringARunAndReportedOnceAfterAStop) {
    auto panel = Open();
    QSignalSpy closed(panel.data(), &SelectOverLayTypePanel::sigClosed);

    state->running = 1;
    EXPECT_FALSE(panel->close());
    // Would delete the panel here if the refused close had queued its deletion; the null check
    // below relies on this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(panel.isNull());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(closed.count(), 0);
    auto requests = prompts->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].icon, QMessageBox::Question);
    EXPECT_EQ(requests[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(requests[0].title, QStringLiteral("提示"));
    EXPECT_EQ(requests[0].text, QStringLiteral("套刻任务正在进行中，请先停止套刻任务再关闭套刻设置窗口"));

    state->running = 0;  // the overlay panel's stop clears it
    EXPECT_TRUE(panel->close());
    // Counts both close attempts: the refused one added nothing and the accepted one added exactly
    // one.
    EXPECT_EQ(closed.count(), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(panel.isNull());
}

TEST_F(SelectOverLayTypePanelTest, StepButtonsEmitTheirSignalsAndNextStepFollowsItsSlot) {
    auto panel = Open();
    auto* next = Child<QPushButton>(panel, "pushButtonNextStep");
    QSignalSpy nextStep(panel.data(), &SelectOverLayTypePanel::sigNextStep);
    QSignalSpy preMask(panel.data(), &SelectOverLayTypePanel::sigScanPreMaskAndDraw);
    QSignalSpy autoCentre(panel.data(), &SelectOverLayTypePanel::sigAutoLookupCenterBtn);

    EXPECT_FALSE(next->isEnabled());
    EXPECT_FALSE(next->isCheckable());
    // A disabled button ignores the click, so the count stays 0 until the slot enables it.
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(nextStep.count(), 0);
    panel->slotSetNextStepBtnEnabled(true);
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(nextStep.count(), 1);
    panel->slotSetNextStepBtnEnabled(false);
    EXPECT_FALSE(next->isEnabled());

    QTest::mouseClick(Child<QPushButton>(panel, "pushButtonPreMark"), Qt::LeftButton);
    QTest::mouseClick(Child<QPushButton>(panel, "pushButtonCVMark"), Qt::LeftButton);
    EXPECT_EQ(preMask.count(), 1);
    EXPECT_EQ(autoCentre.count(), 1);
    // Unchanged from the earlier click, so neither mark button also triggers the next step.
    EXPECT_EQ(nextStep.count(), 1);
}

// On the started kernel: "停止(&S)" reaches the exposure control as the overlay's request, also
// when nothing runs, and still reports the stop.
TEST_F(SelectOverLayTypePanelTest, StopAsksTheKernelAsTheOverlayAndEmitsAlsoWhenIdle) {
    // Declared before the kernel, so it is destroyed after it and its log stays readable
    // throughout.
    auto host = std::make_unique<travine::test::UiHost>();
    auto kernel = std::make_unique<Travine::CTravineInitInterface>();
    ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
    EventDispatch* relay = EventDispatch::instance();
    // Clears the request flag first, so finding it true after the click shows that the click set
    // it.
    relay->ResetExposureFlag(false);
    ASSERT_FALSE(relay->overlayRequest());
    // The log must not hold this line yet, or the search after the click would prove nothing.
    const auto stopsBefore = host->kernelLog().find("CExposureControl::StopExposure!");
    ASSERT_EQ(stopsBefore, std::string::npos);

    {
        auto panel = Open();
        QSignalSpy stopped(panel.data(), &SelectOverLayTypePanel::sigStopOverlayTask);
        QTest::mouseClick(Child<QPushButton>(panel, "pushButtonOverlayStop"), Qt::LeftButton);
        EXPECT_EQ(stopped.count(), 1);
        EXPECT_TRUE(relay->overlayRequest());
        EXPECT_NE(host->kernelLog().find("CExposureControl::StopExposure!"), std::string::npos);
        EXPECT_TRUE(prompts->requests().empty());
        panel->close();
    }
    // Deletes the closed panel while the kernel is still up, before UnInit().
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    kernel->UnInit();
}

}  // namespace
