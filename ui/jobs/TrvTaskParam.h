#pragma once
// STRUCT_TRV_TASK_PARAM: one batch task of the task list. The task editor fills it, the task
// store keeps it in list order, and the task sequencer walks it through its steps, writing back
// the status, the step reached, the layers the layout offered and the layers it exposes. The
// task list file (TrvTaskListFile) stores every field but the pending images and the two step
// fields.
//
// Texts are UTF-8. The start position is in micrometres, as the task editor stores it. The
// record is copied by value, also across queued signal connections (meta type
// "Travine::STRUCT_TRV_TASK_PARAM").

#include "exposure/ExposureControlInfo.h"
#include "jobs/MarkAutoOpenCVSetting.h"
#include "jobs/TaskMark.h"

#include <QMetaType>

#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

// The task type of an exposure task; any other text is an overlay task.
inline constexpr const char* TRV_TASK_TYPE_EXPOSURE = "曝光任务";
inline constexpr const char* TRV_TASK_TYPE_OVERLAY = "套刻任务";

enum TRV_TASK_STATUS : int16_t {
    TRV_TASK_NOT_STARTED = 0,
    TRV_TASK_IN_PROGRESS = 1,
    TRV_TASK_DONE = 2,
    TRV_TASK_ABNORMAL = 3,
};

struct STRUCT_TRV_TASK_PARAM {
    std::string m_strID;              // creation time in seconds and one digit 1..9; empty: new
    std::string m_strProjectName;
    std::string m_strTaskType;        // TRV_TASK_TYPE_EXPOSURE, or an overlay task
    std::string m_strTRVFilePath;     // the project file of the layout
    std::string m_strCellName;        // the cell exposed; empty: the cell the layout opens at
    std::string m_strGraphTransRule;  // EDF layer parameters; empty: the cell's own
    std::vector<std::string> m_strEDFFiles;
    ExposureControlInfo m_exposureUIParam;
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> m_allLayers;       // the layout's EDF layers
    std::vector<int> m_exposureLayerIds;
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> m_exposureLayers;  // the layers exposed
    std::vector<int> m_markLayerIds;
    double m_iStartX = 0.0;           // stage start position U, micrometres
    double m_iStartY = 0.0;           // stage start position V, micrometres
    std::string m_smImgs;             // preview images: full paths joined by ","
    std::vector<std::string> m_strPendingImgs;  // images the next save copies beside the list
    std::vector<STRUCT_TASK_MARK> m_marks;
    STRUCT_MARK_AUTO_OPENCV_SETTING m_autoOpenCVSetting;  // empty uuid: none of its own
    int32_t m_iAllTime = 0;     // planned seconds
    int32_t m_iPassedTime = 0;  // seconds spent so far
    int16_t m_sStatus = TRV_TASK_NOT_STARTED;
    int32_t m_iCurrentStep = 0;  // the step being run (0 to 10)
    int32_t m_iStepCount = 1;
};

}  // namespace Travine

Q_DECLARE_METATYPE(Travine::STRUCT_TRV_TASK_PARAM)
