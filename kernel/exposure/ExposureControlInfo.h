#pragma once
// The exposure parameters and the exposure-layer list of the exposure control (its progress
// counters are in ExposureProgressInfo.h, its sent and answered counts in ExposureStatistics.h).
//
// ExposureControlInfo is the parameter record of an exposure: beam current, step sizes in
// micrometres and in DAC steps, dwell times, doses and beam speeds of the three shape kinds
// (area, line, dot). ExposureLoopInfo is the single-value record of the exposure panel's loop
// mode. CExposureControlInfo keeps both (each also as a main-field twin on the 20-bit DAC),
// the running and stop flags and the layers that can be exposed. Every call is one critical
// section of its own mutex; copies are returned, never references, so the GUI thread, the job
// thread and the link's dispatch thread may call in any order.
//
// Units are the panel's: field sizes and step sizes in micrometres, beam current in nA, dwell
// times in ms; the dose relations below are unit-free.
//   area dose = area dwell time x beam current x 100 / area step size^2
//   line dose = line dwell time x beam current x 10000 / line step size
//   dot dose  = dot dwell time x beam current x 1000

#include "exposure_db/ExposureLayerTable.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Travine {

class CScanFieldAdjustInfo;
class CSystemConfig;

// Full scales of the sub-field (16-bit) and main-field (20-bit) DAC.
constexpr double EXPOSURE_SUB_DAC_STEPS = 65535.0;
constexpr double EXPOSURE_MAIN_DAC_STEPS = 1048575.0;

// The fifteen exposure parameters, in this order (mark-field files and batch tasks carry them).
struct ExposureControlInfo {
    double WriteFieldSize = 0.0;  // size of the field the DAC spans
    double MinStepSize = 0.0;     // WriteFieldSize / full scale
    double BeamCurrent = 0.0;
    int32_t AreaPixel = 0;  // area step in DAC steps
    double AreaStepSize = 0.0;
    double AreaDwellTime = 0.0;
    double AreaDose = 0.0;
    double AreaBeamSpeed = 0.0;  // AreaStepSize / AreaDwellTime
    int32_t LinePixel = 0;       // line step in DAC steps
    double LineStepSize = 0.0;
    double LineDwellTime = 0.0;
    double LineDose = 0.0;
    double LineBeamSpeed = 0.0;  // LineStepSize / LineDwellTime
    double DotDwellTime = 0.0;
    double DotDose = 0.0;

    bool operator==(const ExposureControlInfo&) const = default;
};

// The loop-exposure (single-value) record of the exposure panel.
struct ExposureLoopInfo {
    double WriteFieldSize = 0.0;
    int32_t StepPixel = 0;         // StepSize x 65535 / (WriteFieldSize x 1000), truncated
    double StepSize = 0.0;         // TechnologyValue x Overlap
    int32_t DoseValue = 100;       // sent in the three dose places of the parameter frame
    std::string TechnologyFile;    // [ExposureInfo] TechnologyFile
    double DwellTime = 0.001;      // ms
    uint8_t LoopMode = 1;          // 1 series, 2 parallel
    int32_t LoopCount = 5000;
    double Overlap = 0.5;
    double TechnologyValue = 0.0;  // the technology-file cell for the chosen aperture and voltage

    bool operator==(const ExposureLoopInfo&) const = default;
};

// One exposure layer as the exposure control and the user interface exchange it.
struct STRUCT_EXPOSURE_LAYER_UI_INFO {
    int32_t m_iLayerID = 0;
    uint32_t m_LayerColor = 0;  // as the settings' layer colour table holds it
    std::string m_strLayerName;
    std::string m_strFilePath;  // the layer's EDF file where one is known
    bool m_bSelect = false;
    int64_t m_llTime = 1742113692053;  // ms since 1970 (UTC)
};

// What "Calculate" recomputes: the changed quantity.
enum ExposureQuantity : int {
    EXPOSURE_QTY_BEAM_CURRENT = 1,
    EXPOSURE_QTY_AREA_STEP = 2,
    EXPOSURE_QTY_AREA_DWELL = 3,
    EXPOSURE_QTY_AREA_DOSE = 4,
    EXPOSURE_QTY_LINE_STEP = 5,
    EXPOSURE_QTY_LINE_DWELL = 6,
    EXPOSURE_QTY_LINE_DOSE = 7,
    EXPOSURE_QTY_DOT_DWELL = 8,
    EXPOSURE_QTY_DOT_DOSE = 9,
};

// Shape kinds of the validation and of the beam-current formula.
enum ExposureKind : int {
    EXPOSURE_KIND_AREA = 1,
    EXPOSURE_KIND_LINE = 2,
    EXPOSURE_KIND_DOT = 3,
};

// The value printed in fixed notation with that many decimals and read back (the rounding of
// the constructor's defaults). Locale-independent.
double RoundToPlaces(double value, int places);

// Truncation to a 32-bit integer that is defined for any double: NaN gives 0, values beyond
// the range saturate.
int32_t TruncToInt32(double value);

class CExposureControlInfo {
public:
    // Defaults from the sub-field and main-field sizes of the scan-field adjustment and the
    // technology file of [ExposureInfo]. Both objects must outlive this one.
    CExposureControlInfo(CSystemConfig* config, CScanFieldAdjustInfo* fields);

    ExposureControlInfo GetExposureControlInfo() const;
    ExposureControlInfo GetMainExposureControlInfo() const;
    // Stores the record as it stands (a mark-field file was read).
    void SetExposureControlInfo(const ExposureControlInfo& info);
    // Validates the record against the dose relation of its kind and stores it: 1 when stored,
    // 0 when refused (the dose differs by 10 or more, or the kind is not 1 to 3; nothing changes).
    // On storing, the loop record stops being the one in use and both pixel fields are
    // recomputed against the write-field size (65535), unless that size is 0 or less.
    int CheckAndSetExposureControlInfo(int kind, const ExposureControlInfo& info);
    // Recomputes the fields that depend on the changed quantity in the caller's copy, then both
    // pixel fields against the held write-field size (area 65535, line 65536). Nothing is stored.
    // With a held size of 0 or less the pixel fields are left as they were.
    void CalculateExposureControlInfo(int kind, int quantity, ExposureControlInfo& info) const;

    // Stores the loop record: step size = technology value x overlap, step in DAC steps =
    // step size x 65535 / (field size x 1000); the loop record becomes the one in use.
    void SetExposureLoopInfo(const ExposureLoopInfo& info);
    ExposureLoopInfo GetExposureLoopInfo() const;
    ExposureLoopInfo GetMainExposureLoopInfo() const;
    // 1 after the loop record was stored, 0 after an ExposureControlInfo was validated.
    int GetUseExposureInfoType() const;

    // Takes the new field size of that kind from the scan-field adjustment (main when the low
    // byte of kind is non-zero, else sub) and rescales size, step and pixel fields of the
    // parameter and loop records of that kind. A size of 0 or less changes nothing (log line).
    void UpdateWriteFieldSize(uint32_t kind);

    bool IsExposureStart() const;
    void SetExposureStart(bool start);
    bool IsStopExposure() const;
    void SetStopExposure(bool stop);

    // Rebuilds the layer items from the exposure database's layer table (in row order,
    // unchecked) and returns a copy. An item's file path is the EDF file of the layer's first
    // main field, <program folder>/Dest/<layer name>R0C0.edf, which the conversion wrote; empty
    // while that file does not exist. The statistics file and the layer image lie beside it. The
    // items and the row lookup are what the table holds now, both empty for an empty table.
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> InitExposureLayers();
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> GetExposureLayers() const;
    // Replaces the items with the user interface's copy (checked flags and file paths).
    void SetExposureLayers(const std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO>& layers);
    void SetSelectLayerId(int32_t layerId);
    int32_t GetSelectLayerId() const;
    // The selected layer's row; nothing when its id is not among the rows read.
    std::optional<ExposureLayerTable> GetSelectLayer() const;

private:
    CSystemConfig* m_pConfig;
    CScanFieldAdjustInfo* m_pFields;
    mutable std::mutex m_mutex;
    bool m_bExposureStart = false;
    bool m_bStopExposure = false;
    ExposureControlInfo m_info;      // sub field, 16-bit DAC
    ExposureControlInfo m_mainInfo;  // main field, 20-bit DAC
    ExposureLoopInfo m_loop;
    ExposureLoopInfo m_mainLoop;  // only the first three fields are kept in step
    int m_iUseType = 0;
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> m_layers;
    std::map<int32_t, ExposureLayerTable> m_layerRows;
    int32_t m_iSelectLayerId = -1;
};

}  // namespace Travine
