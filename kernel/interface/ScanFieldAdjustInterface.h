#pragma once
// CTravineScanFieldAdjustInterface: the scan-field panels' door to the scan-field adjustment
// (gain, shift and rotation of the main and the sub field, and which of the two is current).
// Stateless; every operation forwards to CScanFieldAdjust or its parameter part
// CScanFieldAdjustInfo. Operations that name no field kind work on the current one.

#include "exposure/ScanFieldAdjust.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Travine {

// The current field kind's pending modification and stored adjustment, as a pair.
struct ScanFieldAdjustBlock {
    ScanFieldModifyParam Modify;
    ScanFieldAdjustParam Adjust;
};

class CTravineScanFieldAdjustInterface {
public:
    static CTravineScanFieldAdjustInterface* GetInstance();

    // Corrections of the current kind from the scanned marks: 1 computed, 0 without usable marks.
    uint16_t CalculateScanFieldAdjust();
    // Why the last calculation gave no correction (UTF-8); empty after one that gave one.
    std::string GetCalculateRefusal();
    ScanFieldModifyParam* GetScanFieldModifyParam(ScanFieldModifyParam* out);
    ScanFieldAdjustParam* GetScanFieldAdjustParam(ScanFieldAdjustParam* out);
    ScanFieldAdjustBlock* GetScanFieldAdjustInfo(ScanFieldAdjustBlock* out);
    // The beam park positions of both kinds.
    BeamParkPosition* GetParkPosition(BeamParkPosition* out);
    // Stores the modification of the current kind (folded in at its next send).
    void SetScanFieldModifyParam(const ScanFieldModifyParam& modify);
    // Stores both as the current kind's and tells the listener.
    void SetScanFieldAdjustInfo(const ScanFieldAdjustBlock& block);
    // Stores the beam park positions, sends the current kind's (network on) and tells the
    // listener that the park position changed.
    void SetParkPosition(const BeamParkPosition& park);
    // Identity adjustment for the current kind (its field size kept), then sends it; false, with
    // the adjustment as it was, when the send failed.
    bool ResetScanFieldAdjust();
    // Folds and sends the current kind's adjustment; false (nothing folded) for a field size of
    // 0 or less or a link that is down.
    bool SendScanFieldAdjust();
    // Makes the main field (true) or the sub field current and tells the listener; true.
    bool SetBeamParkPosition(bool mainField);
    void SetTravineScanFieldAdjustUIEvent(std::shared_ptr<ITravineScanFieldAdjustUIEvent> listener);
};

}  // namespace Travine
