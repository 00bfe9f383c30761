/*
 * Hands out the one overlay state object and turns its step into display text or the next step
 * number.
 */
#include "OverlayTaskState.h"

#include "ShellSingleton.h"

OverlayTaskState* OverlayTaskState::instance() {
    return GuardedInstance<OverlayTaskState>([] {
        static OverlayTaskState s_state;
        return &s_state;
    });
}

QString OverlayTaskState::stepText() const {
    switch (step) {
    case OVERLAY_NOT_STARTED: return QStringLiteral("未开始");
    case OVERLAY_NEW_IMAGE: return QStringLiteral("新建图像");
    case OVERLAY_EXTRACT_IDEAL_MARKS: return QStringLiteral("提取理想标记");
    case OVERLAY_CREATE_MASKS: return QStringLiteral("创建蒙层");
    case OVERLAY_SCAN_MASKS: return QStringLiteral("扫描蒙层并计算偏移");
    case OVERLAY_COMPUTE_CORRECTION: return QStringLiteral("计算矫正信息");
    case OVERLAY_CORRECT: return QStringLiteral("矫正");
    case OVERLAY_EXPOSING: return QStringLiteral("曝光中");
    case OVERLAY_SCAN_MARK_FIELD: return QStringLiteral("扫描标记场");
    default: return QStringLiteral("异常结束");
    }
}

int32_t OverlayTaskState::nextStep() {
    // Counting up from 0 stops at 8, so 7 gives 8 and 8 gives 8 again; step 9 lies beyond that
    // stop and has to be set directly.
    if (step != OVERLAY_ABNORMAL_END) ++step;
    return step;
}
