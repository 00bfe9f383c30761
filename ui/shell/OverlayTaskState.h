#pragma once
// OverlayTaskState: the overlay workflow's mode, running flag and current step, shared by the
// overlay panel, its mode choice, the task sequencer, the ideal-mark list and the field-image
// drawing. GUI thread only; nothing here is locked except the first construction.

#include <QString>

#include <cstdint>

enum OVERLAY_STATE : int32_t {
    OVERLAY_NOT_STARTED = 0,
    OVERLAY_NEW_IMAGE = 1,
    OVERLAY_EXTRACT_IDEAL_MARKS = 2,
    OVERLAY_CREATE_MASKS = 3,
    OVERLAY_SCAN_MASKS = 4,
    OVERLAY_COMPUTE_CORRECTION = 5,
    OVERLAY_CORRECT = 6,
    OVERLAY_EXPOSING = 7,
    OVERLAY_ABNORMAL_END = 8,  // the end state: nextStep stays here
    OVERLAY_SCAN_MARK_FIELD = 9,
};

class OverlayTaskState {
public:
    static OverlayTaskState* instance();

    // The text of the current step; any value outside the table reads "异常结束".
    QString stepText() const;
    // Step + 1 and the new value, except that the end state stays.
    int32_t nextStep();
    void resetStep() { step = OVERLAY_NOT_STARTED; }
    void setStep(int32_t value) { step = value; }

    int32_t mode = 0;     // 0 not chosen, 1 by mark layer, 2 by user field, 3 automatic
    int32_t running = 0;  // nonzero while an overlay run is in progress
    int32_t step = OVERLAY_NOT_STARTED;

private:
    OverlayTaskState() = default;
};
