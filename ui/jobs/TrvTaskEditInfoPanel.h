#pragma once
// TrvTaskEditInfoPanel: the window "任务属性" in which the user fills in one batch task, a new one
// or a copy of a stored one, and hands it back to the task manager through sigAddTask (a task
// without an id) or sigUpdateTask (a task with one).
//
// A new task starts from the kernel's state: its exposure parameters, its exposure-layer list,
// the current ideal marks and the mark-recognition setting in use. An edited task keeps its own
// values; refreshing it reads nothing from the kernel.
//
// The layout: "选择TRV文件" takes the document already open for that file, or opens the project
// file in a document of its own through the operation manager. The cell box "图块" offers every
// cell of the layout, its top cells (those no other cell places) first; the first is chosen. The
// chosen cell is shown in a drawing window and its shapes go to the design database (the kernel
// lists a cell's EDF layers from there); the editor then offers one exposure box per layer and
// one mark box per mark layer (ids above 60) and selects every layer for the conversion. Loads
// and database results of other documents are ignored, so choosing again, or a drawing opened
// elsewhere meanwhile, never mixes two layouts. Marks are taken from the editor's own document
// and cell, whichever drawing window is active.
//
// The rule: the conversion rule panel works on the editor's cell; its accepted rule is kept in
// the task. The conversion runs when the task is saved (OK) and again when it is run: OK queues
// it, waits for its end (the editor's buttons but Cancel stay off meanwhile) and then completes
// the task with the estimate of the converted layers; a refused or failed conversion keeps the
// editor open with "生成EDF文件失败". The editor's messages open over the editor.
//
// The estimate (seconds): the exposure-time estimate of the exposure dialog
// (ExposureTimeCompute::estimateOf) over the chosen layers of the kernel's exposure-layer list,
// with the kernel's exposure parameters, loop set (those OK puts into the task) and stage speeds, read from the
// statistics files the conversion wrote beside their EDF files; an overlay task adds 2 s per mark.
// Without statistics to read (nothing converted yet) the estimate is 0 and shows "无估计", marks
// or not, and the progress window then says the time still needed is unknown. A cell without a
// work area has none: "未设置工作区域". The whole seconds are clamped to the int range. The image
// list names the BMP image beside each chosen layer's EDF file, for the progress window.
//
// OK refuses a task without a layout path, without a rule or with a start position that is no
// finite number; the editor then stays open with everything entered. New ids are the seconds
// since 1970 and one digit 1 to 9 not used by any task of the store with the same seconds.
//
// Everything runs on the GUI thread. Strings of the task are UTF-8.

#include "jobs/TrvTaskParam.h"

#include "entity/WorkAreaInfo.h"

#include <QByteArray>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class MarkAutoScanSettingPanel;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class TRVTaskStore;
struct StageStepSpeeds;

class TrvTaskEditInfoPanel : public QWidget {
    Q_OBJECT
public:
    // A new task.
    explicit TrvTaskEditInfoPanel(QWidget* parent = nullptr);
    // A copy of the given task to edit.
    TrvTaskEditInfoPanel(QWidget* parent, Travine::STRUCT_TRV_TASK_PARAM task);
    ~TrvTaskEditInfoPanel() override;

    const Travine::STRUCT_TRV_TASK_PARAM& task() const { return m_task; }
    // The document the editor opened (-1 before a choice) and its loaded cell (-1 before the load).
    long documentId() const { return m_lDocumentId; }
    long cellHandle() const { return m_lCellHandle; }
    // The images the last estimate named (BMP files beside the chosen layers' EDF files).
    const std::vector<std::string>& imageList() const { return m_images; }
    MarkAutoScanSettingPanel* settingsPanel() const { return m_pSettingsPanel; }

    // The estimate in seconds of exposing the layers of the list whose ids are chosen (the
    // exposure-time estimate of their statistics files under params and loop, nullptr for no
    // loop set, their field steps at the stage's speeds, nullptr for 6 s each) plus 2 s for each
    // mark that counts (0 for an exposure task); 0 when the layers give no estimate.
    static double estimateSeconds(const std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO>& layers,
                                  const std::vector<int>& chosenIds, const Travine::ExposureControlInfo& params,
                                  const Travine::ExposureLoopInfo* loop, int markCount,
                                  const StageStepSpeeds* speeds = nullptr);
    // The images beside the EDF files of the layers whose ids are chosen, in list order (a path
    // ending in ".edf", lower case, with "bmp" in place of "edf"; other items add nothing).
    static std::vector<std::string> layerImages(const std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO>& layers,
                                                const std::vector<int>& chosenIds);
    // A new task id for the given seconds since 1970: the seconds and one digit 1 to 9 for
    // which taken() is false; the next second when all nine are taken.
    static std::string newTaskId(int64_t seconds, const std::function<bool(const std::string&)>& taken);
    // The same, for now and the ids of the store.
    static std::string newTaskId(const TRVTaskStore& store);

signals:
    void sigAddTask(Travine::STRUCT_TRV_TASK_PARAM taskParam);
    void sigUpdateTask(Travine::STRUCT_TRV_TASK_PARAM taskParam);

public slots:
    void on_btnLoadExposureParams_clicked();
    void on_cboxTaskType_currentIndexChanged(int index);
    void on_btnAutoMarkSetting_clicked();
    void on_btnCancel_clicked();
    void on_btnTRVTaskOk_clicked();
    void on_btnSetGraphTransRule_clicked();
    void on_btnOpenTRVFile_clicked();
    void slotSuccessLoadTRV(ulong alEntityOperationObjectID, ulong alCellHandle);
    void on_checkBoxExposureLayer_clicked();
    void on_checkBoxMarkLayer_clicked();
    void slotSetGraphTransRule(const QByteArray& str);
    void slotAutoMarkUse(Travine::STRUCT_MARK_AUTO_OPENCV_SETTING aSetting);
    void on_btnGetCurUV_clicked();
    void on_btnCalculate_clicked();
    // A cell chosen in the cell box: its drawing, shapes and layers.
    void on_cboxCell_activated(int index);

private slots:
    // The design database's result for the drawing the editor handed to it.
    void slotShapesReady(bool success);
    // The end of the conversion OK queued.
    void slotConversionOver();

private:
    void buildForm();
    // Fills the form from the task (and, for a task without an id, first from the kernel).
    void fillForm();
    // The layout's cells in the cell box (top cells first), the task's cell or the first chosen.
    void offerCells();
    // The cell of the editor's document: shown, its shapes taken to the design database.
    void chooseCell(long cellHandle, const QString& name);
    // The layer list of the loaded cell: boxes, m_allLayers and the conversion selection.
    void offerLayers();
    // OK's end: the task completed from the form and handed back; the editor closes.
    void completeTask();
    // While OK's conversion runs only Cancel stays on.
    void setWaiting(bool waiting);
    // Time estimate of the editor's cell; false (box) without a work area.
    bool estimateTime();
    // The estimate's text, or "无估计" (and no unit) when it is not known.
    void showEstimate(const QString& seconds, bool known);
    // The checked boxes' "layerId" values in layout order.
    std::vector<int> checkedLayerIds(QGroupBox* group) const;
    void setTaskType(int index) const;
    // The box's horizontal layout, created when it has none.
    static class QHBoxLayout* boxLayout(QGroupBox* group);
    static void clearLayout(QGroupBox* group);

    Travine::STRUCT_TRV_TASK_PARAM m_task;
    Travine::STRUCT_MARK_AUTO_OPENCV_SETTING m_setting;
    MarkAutoScanSettingPanel* m_pSettingsPanel = nullptr;
    long m_lDocumentId = -1;
    long m_lCellHandle = -1;
    bool m_bLoadConnected = false;
    bool m_bWaitShapes = false;
    bool m_bConverting = false;
    std::vector<std::string> m_images;
    QLabel* m_pTimeUnit = nullptr;

public:
    // The form's widgets (object names as below).
    QLineEdit* txtProjectName = nullptr;
    QComboBox* cboxTaskType = nullptr;
    QPushButton* btnLoadExposureParams = nullptr;
    QLineEdit* txtTrvFilePath = nullptr;
    QPushButton* btnOpenTRVFile = nullptr;
    QComboBox* cboxCell = nullptr;  // item data: the cell handle
    QLineEdit* txtStartU = nullptr;
    QLineEdit* txtStartV = nullptr;
    QPushButton* btnGetCurUV = nullptr;
    QGroupBox* groupBoxExposureInfo = nullptr;
    QLineEdit* writeFieldSizeVal = nullptr;
    QDoubleSpinBox* areaStepVal = nullptr;
    QSpinBox* areaPixVal = nullptr;
    QDoubleSpinBox* areaStopVal = nullptr;
    QPushButton* btnCalculate = nullptr;
    QDoubleSpinBox* lineStepVal = nullptr;
    QDoubleSpinBox* lineStopTimeVal = nullptr;
    QDoubleSpinBox* dotStopVal = nullptr;
    QGroupBox* groupBoxLayers = nullptr;
    QPushButton* btnSetGraphTransRule = nullptr;
    QGroupBox* groupBoxMarkLayers = nullptr;
    QGroupBox* groupBoxOverlay = nullptr;
    QLineEdit* txtMarksNums = nullptr;
    QLineEdit* txtAutoMarkSetting = nullptr;
    QPushButton* btnAutoMarkSetting = nullptr;
    QLineEdit* txtTaskTime = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnTRVTaskOk = nullptr;
};
