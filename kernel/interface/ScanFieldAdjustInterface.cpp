/*
 * Connects the scan-field panels to the single adjustment object, which holds the current field
 * kind and its parameters. Plain reads go to its parameter part and are copied into the caller's
 * record, while calculating, sending and switching kind go to the object itself. Because most
 * requests name no kind, SetBeamParkPosition has to select it before they are made.
 */
#include "interface/ScanFieldAdjustInterface.h"

namespace Travine {
namespace {

CScanFieldAdjust* Adjust()
{
    return CScanFieldAdjust::GetInstance();
}

}  // namespace

CTravineScanFieldAdjustInterface* CTravineScanFieldAdjustInterface::GetInstance()
{
    static CTravineScanFieldAdjustInterface instance;
    return &instance;
}

uint16_t CTravineScanFieldAdjustInterface::CalculateScanFieldAdjust()
{
    return Adjust()->CalculateScanFieldAdjust() ? 1 : 0;
}

std::string CTravineScanFieldAdjustInterface::GetCalculateRefusal()
{
    // Refers to the latest CalculateScanFieldAdjust, so read it before calculating again.
    return Adjust()->GetCalculateRefusal();
}

ScanFieldModifyParam* CTravineScanFieldAdjustInterface::GetScanFieldModifyParam(ScanFieldModifyParam* out)
{
    if (out)
        *out = Adjust()->GetScanFieldAdjustInfo().GetModifyParam();
    return out;
}

ScanFieldAdjustParam* CTravineScanFieldAdjustInterface::GetScanFieldAdjustParam(ScanFieldAdjustParam* out)
{
    if (out)
        *out = Adjust()->GetScanFieldAdjustInfo().GetAdjustParam();
    return out;
}

ScanFieldAdjustBlock* CTravineScanFieldAdjustInterface::GetScanFieldAdjustInfo(ScanFieldAdjustBlock* out)
{
    if (out) {
        // Both halves are read through one reference to the same parameter part, so they describe
        // the same current kind.
        const CScanFieldAdjustInfo& info = Adjust()->GetScanFieldAdjustInfo();
        out->Modify = info.GetModifyParam();
        out->Adjust = info.GetAdjustParam();
    }
    return out;
}

BeamParkPosition* CTravineScanFieldAdjustInterface::GetParkPosition(BeamParkPosition* out)
{
    if (out)
        *out = Adjust()->GetScanFieldAdjustInfo().GetBeamParkPosition();
    return out;
}

void CTravineScanFieldAdjustInterface::SetScanFieldModifyParam(const ScanFieldModifyParam& modify)
{
    // Writes straight to the parameter part, bypassing the object through which
    // SetScanFieldAdjustInfo stores the pair and tells the listener.
    Adjust()->GetScanFieldAdjustInfo().SetModifyParam(modify);
}

void CTravineScanFieldAdjustInterface::SetScanFieldAdjustInfo(const ScanFieldAdjustBlock& block)
{
    Adjust()->SetScanFieldAdjustInfo(block.Modify, block.Adjust);
}

void CTravineScanFieldAdjustInterface::SetParkPosition(const BeamParkPosition& park)
{
    Adjust()->SetBeamParkPosition(park);
}

bool CTravineScanFieldAdjustInterface::ResetScanFieldAdjust()
{
    return Adjust()->ResetScanFieldAdjust();
}

bool CTravineScanFieldAdjustInterface::SendScanFieldAdjust()
{
    return Adjust()->SendScanFieldAdjust(false);
}

bool CTravineScanFieldAdjustInterface::SetBeamParkPosition(bool mainField)
{
    // Changes which field kind is current and passes no coordinates; the park positions themselves
    // are stored by SetParkPosition.
    return Adjust()->SetCurrentFieldType(mainField);
}

void CTravineScanFieldAdjustInterface::SetTravineScanFieldAdjustUIEvent(
    std::shared_ptr<ITravineScanFieldAdjustUIEvent> listener)
{
    Adjust()->SetScanFieldAdjustUIEvent(std::move(listener));
}

}  // namespace Travine
