/*
 * Forwards the exposure panels' calls to the single exposure control, or to the parameter part
 * that control hands out. Parameter calls go through Info(), which itself goes through Control(),
 * so both paths reach the same objects. The field and layer starts take no arguments, so layers,
 * loop record and layer id have to be stored through the setters before a start is called. Results
 * come back unchanged, apart from a few turned into the number, flag or pointer the caller
 * expects.
 */
#include "interface/ExposureInterface.h"

namespace Travine {
namespace {

CExposureControl* Control()
{
    return CExposureControl::GetInstance();
}

CExposureControlInfo& Info()
{
    return Control()->GetExposureControlInfo();
}

}  // namespace

// The function-local static is built once, on the first call, even if several threads arrive
// together. Callers share it and must not delete the pointer.
CTravineExposureInterface* CTravineExposureInterface::GetInstance()
{
    static CTravineExposureInterface instance;
    return &instance;
}

uint16_t CTravineExposureInterface::ArbtraExposureFile(const std::string& filePath, int32_t pointsPerFrame,
                                                       int32_t totalPoints)
{
    return Control()->ArbtraExposure(filePath, pointsPerFrame, totalPoints) ? 1 : 0;
}

void CTravineExposureInterface::ComputeExposureParam(int kind, int quantity, ExposureControlInfo& info)
{
    Info().CalculateExposureControlInfo(kind, quantity, info);
}

int CTravineExposureInterface::CalculateExposureParam(int kind, const ExposureControlInfo& info)
{
    return Info().CheckAndSetExposureControlInfo(kind, info);
}

ExposureProgress CTravineExposureInterface::GetExposureProgress()
{
    return Control()->GetExposureProgressInfo().GetProgress();
}

bool CTravineExposureInterface::IsExposureRunning()
{
    return Control()->IsExposureRunning();
}

bool CTravineExposureInterface::ResetExposureFlag()
{
    // The control's call gives no result to pass on, so the true below is fixed and tells the
    // caller nothing about whether a job was waiting.
    Control()->ResetExposureFlag();
    return true;
}

ExposureLoopInfo* CTravineExposureInterface::GetExposureParam(ExposureLoopInfo* out)
{
    if (out)
        *out = Info().GetExposureLoopInfo();
    return out;
}

bool CTravineExposureInterface::SetExposureParam(const ExposureLoopInfo& info)
{
    // Store first: InitExposureParam takes no record, so it can only work from what the control
    // already holds. A false result does not take the stored record back.
    Info().SetExposureLoopInfo(info);
    return Control()->InitExposureParam();
}

ExposureControlInfo* CTravineExposureInterface::GetExposureControlInfo(ExposureControlInfo* out)
{
    if (out)
        *out = Info().GetExposureControlInfo();
    return out;
}

std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>* CTravineExposureInterface::GetExposureLayers(
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>* out)
{
    // The rebuild runs before the null check, so a call with null still refreshes the control's
    // list; GetCurrentExposureLayers with null does nothing at all.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers = Info().InitExposureLayers();
    if (out)
        *out = std::move(layers);
    return out;
}

std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>* CTravineExposureInterface::GetCurrentExposureLayers(
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>* out)
{
    if (out)
        *out = Info().GetExposureLayers();
    return out;
}

void CTravineExposureInterface::SetExposureLayers(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers)
{
    Info().SetExposureLayers(layers);
}

void CTravineExposureInterface::SetExposureOption(int layerId)
{
    Info().SetSelectLayerId(layerId);
}

int CTravineExposureInterface::GetExposureOption()
{
    return Info().GetSelectLayerId();
}

bool CTravineExposureInterface::IsLoopExposure()
{
    // Type 1 is the loop record; any other value answers false.
    return Info().GetUseExposureInfoType() == 1;
}

bool CTravineExposureInterface::SingleFieldExposure()
{
    return Control()->SingleFieldExposure();
}

std::string CTravineExposureInterface::GetStartRefusal()
{
    return Control()->GetStartRefusal();
}

bool CTravineExposureInterface::MultipleFieldExposure()
{
    return Control()->MultipleFieldExposure();
}

bool CTravineExposureInterface::SelectedLayersExposure()
{
    return Control()->SelectedLayersExposure();
}

void CTravineExposureInterface::StopExposure()
{
    Control()->StopExposure();
}

void CTravineExposureInterface::SetTravineExposureUIEvent(std::shared_ptr<ITravineExposureUIEvent> listener)
{
    Control()->SetExposureUIEvent(std::move(listener));
}

void CTravineExposureInterface::SetTravineArbtraExposureUIEvent(
    std::shared_ptr<ITravineArbtraExposureUIEvent> listener)
{
    Control()->SetArbtraExposureUIEvent(std::move(listener));
}

}  // namespace Travine
