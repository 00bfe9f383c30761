#pragma once
// The kernel's scan-field correction, image settings (brightness, contrast, scan speeds, noise
// filter), exposure records, editor clipboard and stage cache live for the whole process, while each case of a UI test starts
// its own kernel on a program folder of its own. This puts them back to what a fresh process
// has, so a case run after others in one process finds them as it would alone.

#include "editor/CopyBoardAcrossCell.h"
#include "exposure/ExposureControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "imaging/WriteFieldImageWaveFilter.h"
#include "support/StageCache.h"

namespace travine::test {

// After the case's kernel has shut down, while its program folder is still there (the
// brightness record is written to its file).
inline void ForgetKernelRecordsOfTheCase()
{
    // Corrections of both field kinds back to the identity at their standard sizes, the sub
    // field current, the park positions of the settings.
    Travine::CScanFieldAdjustInfo& fields = Travine::CScanFieldAdjust::GetInstance()->GetScanFieldAdjustInfo();
    const Travine::BaseConfig* base = Travine::CSystemConfig::GetInstance()->GetBaseSetting();
    const Travine::CScanFieldAdjustInfo freshFields(
        Travine::BeamParkPosition{base->PositionX, base->PositionY, base->MFPositionX, base->MFPositionY});
    for (bool mainField : {true, false}) {
        fields.SetCurrentFieldType(mainField);
        fields.SetFieldAdjustParam(freshFields.GetFieldAdjustParam(mainField), mainField);
        fields.SetModifyParam(freshFields.GetFieldModifyParam(mainField));
    }
    fields.SetBeamParkPosition(freshFields.GetBeamParkPosition());

    Travine::CWriteFieldImageWaveFilter* image = Travine::CWriteFieldImageWaveFilter::GetInstance();
    image->SetBrightContrastParam(Travine::BRIGHT_CONTRAST_FILE_DEFAULTS);
    image->SetScanSpeedParam(Travine::STRUCT_SCAN_SPEED_PARAM{});
    image->ApplyNoiseFilterParam(Travine::STRUCT_NOISE_FILTER_PARAM{});

    // The exposure parameters and loop record as the settings and field sizes give them, the
    // parameter record in use, no layers and no run.
    Travine::CExposureControlInfo& exposure = Travine::CExposureControl::GetInstance()->GetExposureControlInfo();
    const Travine::CExposureControlInfo freshExposure(Travine::CSystemConfig::GetInstance(), &fields);
    exposure.SetExposureLoopInfo(freshExposure.GetExposureLoopInfo());
    // Validating makes the parameter record the one in use but recomputes its pixel fields;
    // storing it as it stands then puts them back.
    exposure.CheckAndSetExposureControlInfo(Travine::EXPOSURE_KIND_AREA, freshExposure.GetExposureControlInfo());
    exposure.SetExposureControlInfo(freshExposure.GetExposureControlInfo());
    exposure.SetExposureLayers({});
    exposure.SetSelectLayerId(-1);
    exposure.SetExposureStart(false);
    exposure.SetStopExposure(false);

    Travine::CopyBoardAcrossCell::GetInstance()->Clear();
    ForgetStageOfTheCase();
}

}  // namespace travine::test
