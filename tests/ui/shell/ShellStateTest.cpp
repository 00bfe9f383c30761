// The shell's small process-wide records: the overlay workflow's step machine and texts, the
// calibration kind, and the field-size bridge from the SEM panel to the exposure panel.
#include <gtest/gtest.h>

#include "exposure/ExposureSettingPanel.h"
#include "support/ExposurePanelProbe.h"
#include "exposure/SEMControl.h"
#include "exposure/SEMControlPanel.h"
#include "shell/DataMgr.h"
#include "shell/GlobalManager.h"
#include "shell/OverlayTaskState.h"
#include "support/UiHost.h"

#include <QSignalSpy>

#include <functional>

namespace {

TEST(OverlayTaskStateTest, StepsTextsAndCalibrationKind) {
    OverlayTaskState* state = OverlayTaskState::instance();
    ASSERT_EQ(state, OverlayTaskState::instance());
    // Fresh.
    EXPECT_EQ(state->stepText(), "未开始");
    EXPECT_EQ(state->mode, 0);
    EXPECT_EQ(state->running, 0);

    struct Case {
        const char* name;
        int32_t from;
        std::function<int32_t(OverlayTaskState*)> op;  // its result, or the step afterwards
        int32_t result;
        const char* text;  // of the step afterwards
    };
    const Case cases[] = {
        {"next from 0", 0, [](OverlayTaskState* s) { return s->nextStep(); }, 1, "新建图像"},
        {"next from 7", 7, [](OverlayTaskState* s) { return s->nextStep(); }, 8, "异常结束"},
        {"next from 8 stays", 8, [](OverlayTaskState* s) { return s->nextStep(); }, 8, "异常结束"},
        {"next from 9", 9, [](OverlayTaskState* s) { return s->nextStep(); }, 10, "异常结束"},
        {"reset", 5, [](OverlayTaskState* s) { s->resetStep(); return s->step; }, 0, "未开始"},
        {"set", 0, [](OverlayTaskState* s) { s->setStep(9); return s->step; }, 9, "扫描标记场"},
        {"set out of range", 0, [](OverlayTaskState* s) { s->setStep(-1); return s->step; }, -1, "异常结束"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->step = c.from;
        EXPECT_EQ(c.op(state), c.result);
        EXPECT_EQ(state->stepText(), c.text);
    }

    const char* texts[] = {"未开始", "新建图像", "提取理想标记",   "创建蒙层", "扫描蒙层并计算偏移",
                           "计算矫正信息", "矫正", "曝光中", "异常结束", "扫描标记场"};
    for (int32_t step = 0; step < 10; ++step) {
        state->setStep(step);
        EXPECT_EQ(state->stepText(), texts[step]) << step;
    }
    // A workflow run walks the steps one by one into the end state.
    state->resetStep();
    for (int i = 0; i < 12; ++i) state->nextStep();
    EXPECT_EQ(state->step, 8);

    GlobalManager* global = GlobalManager::instance();
    ASSERT_EQ(global, GlobalManager::instance());
    EXPECT_EQ(global->calibrateKind(), 0);
    global->setCalibrateKind(1);
    EXPECT_EQ(GlobalManager::instance()->calibrateKind(), 1);
    global->setCalibrateKind(0);
    EXPECT_EQ(global->calibrateKind(), 0);
}

TEST(DataMgrTest, SemFieldSizeChangeReachesTheExposurePanel) {
    travine::test::EnsureUiApplication();
    SEMControlPanel sem;
    travine::test::ExposurePanelProbe exposure;
    QSignalSpy bridged(DataMgr::instance(), &DataMgr::syncWriteField);
    EXPECT_EQ(exposure.writeFieldChanges(), 0);
    emit sem.syncWriteField();  // what the SEM panel emits after it applied a combination
    EXPECT_EQ(bridged.count(), 1);
    EXPECT_EQ(exposure.writeFieldChanges(), 1);
    // The bridge's own slot, as any other sender would reach it.
    DataMgr::instance()->recvWriteField();
    EXPECT_EQ(exposure.writeFieldChanges(), 2);
}

// The kernel calls its copy of the listener without a lock: a call may come after the panel is gone.
TEST(SemPanelListenerTest, ACallAfterThePanelIsGoneReachesNothing) {
    travine::test::EnsureUiApplication();
    auto* sem = new SEMControlPanel;
    std::shared_ptr<Travine::ITravineSEMUIEvent> kernelCopy = sem->semListenerForTesting();
    QSignalSpy updates(sem, &SEMControlPanel::sigUpdateSEMParamEvent);
    kernelCopy->UpdateSEMParamEvent();
    QCoreApplication::processEvents();
    EXPECT_EQ(updates.count(), 1);
    delete sem;
    kernelCopy->UpdateSEMParamEvent();  // dangled into a freed panel before
    QCoreApplication::processEvents();
    SUCCEED();
}

}  // namespace
