#pragma once
// CTravineExposureInterface: the exposure panels' door to the exposure control (reached mostly
// through the event relay). Stateless; every operation forwards to CExposureControl or its
// parameter part CExposureControlInfo, which copy records in and out under their own mutex.
// Starts only queue a job for the exposure thread and return at once.
//
// Getters taking a record fill the caller's record with a copy and return the same pointer
// (null in, null out).

#include "exposure/ExposureControl.h"
#include "exposure/ExposureControlInfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Travine {

class CTravineExposureInterface {
public:
    static CTravineExposureInterface* GetInstance();

    // Arbitrary-trajectory exposure from a point file: 1 sent, 0 refused.
    uint16_t ArbtraExposureFile(const std::string& filePath, int32_t pointsPerFrame, int32_t totalPoints);
    // Solves the record for the quantity changed (beam kind 1 area, 2 line, 3 dot); nothing is stored.
    void ComputeExposureParam(int kind, int quantity, ExposureControlInfo& info);
    // Stores the record when its dose agrees with its other values to within 10: 1, else 0.
    int CalculateExposureParam(int kind, const ExposureControlInfo& info);
    // Releases a multi-field job waiting at a reported field, and clears a stop request left over
    // from an earlier job (a running job keeps its own); true.
    bool ResetExposureFlag();
    // The loop-exposure parameter record.
    ExposureLoopInfo* GetExposureParam(ExposureLoopInfo* out);
    // Stores the loop record with its derived values and sends the exposure parameter frame;
    // the send's result (true at once while exposure frames are switched off).
    bool SetExposureParam(const ExposureLoopInfo& info);
    ExposureControlInfo* GetExposureControlInfo(ExposureControlInfo* out);
    // Rebuilds the control's layer list from the exposure database and returns it.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>* GetExposureLayers(std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>* out);
    // The control's layer items as they stand (last rebuilt by GetExposureLayers or handed over
    // by SetExposureLayers, selection and file paths included); rebuilds nothing.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>* GetCurrentExposureLayers(std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>* out);
    void SetExposureLayers(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers);
    // The layer id of the next single-field exposure.
    void SetExposureOption(int layerId);
    int GetExposureOption();
    // True while the loop record is the parameter set in use.
    bool IsLoopExposure();
    bool SingleFieldExposure();
    bool MultipleFieldExposure();
    // The kernel's tip for the last start it refused (CExposureControl::GetStartRefusal).
    std::string GetStartRefusal();
    // One start over the checked layer items without field reports (CExposureControl).
    bool SelectedLayersExposure();
    void StopExposure();
    // The progress counters of the running start (its layers, its sub fields sent so far, the
    // shapes answered), as the last progress event gave them.
    ExposureProgress GetExposureProgress();
    // True from a start until its last job has ended (a multi-field start runs one job per layer).
    bool IsExposureRunning();
    void SetTravineExposureUIEvent(std::shared_ptr<ITravineExposureUIEvent> listener);
    void SetTravineArbtraExposureUIEvent(std::shared_ptr<ITravineArbtraExposureUIEvent> listener);
};

}  // namespace Travine
