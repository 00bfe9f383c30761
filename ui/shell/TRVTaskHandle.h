#pragma once
// TRVTaskHandle: the batch task sequencer. It runs the tasks of the task store one after another
// on the GUI thread, walking each through eleven steps:
//    1 begin               emits sigCurrentTaskStart
//    2 move stage          to the task's start position (micrometres; the move takes mm), on
//                          the stage's command thread; its report comes back to this thread
//                          (a refused move fails the task with "移动工件台失败")
//    3 open layout         opens the project file and waits for its load, or takes the
//                          document that holds the file already (one document per file);
//                          the task's cell (by name; none named: the cell the layout opens
//                          at, or the one its window shows) is the one used
//    4 conversion layers   selects the task's exposure layers for the EDF conversion
//    5 conversion rule     the task's rule, or the cell's own EDF layer parameters
//    6 convert to EDF      queues the conversion; waits for its end
//    7 marks               overlay tasks: the ideal marks of the task's mark layers
//    8 exposure parameters area, line and dot parameters checked and stored by the kernel
//    9 exposure layers     the converted layers of the task become the exposure layers
//   10 start job           once the stage stands still, hands the exposure or overlay job to
//                          the overlay panel; waits
//   11 finish
// A step that finishes at once runs the next one inside its own call (sigNextTask is connected
// directly). Every step reports to the task log through sigLog. A failing step halts the task:
// the batch does not move on by itself until it is started again.
//
// Waits: each wait is armed by its step and answered only once: the load of the document the
// step opened (sigSuccessLoadTRV / a failed sigLoadTRV), then the loaded cell's shapes taken
// into the design database (the EDF conversion reads them from there, so a layout's layers
// are never confused with the last converted layout's), the end of a conversion the step
// queued (sigCloseExportEDFPanel, read together with the conversion's result), the stage
// standing still before the job starts (the move of step 2 runs while the layout is loaded
// and converted; the job steps the stage from field to field and is refused while it moves;
// polled through the stage facade, without a time-out of its own: a move may take minutes),
// the end of the job the step handed over (the panel's sigExposureFinished; its
// sigExposureStopped, when it has one, ends the task with status 3). Events that arrive while
// nothing waits for them (another window's load or conversion, a job of the user's own) change
// nothing. A refused or failed open, load or conversion ends the task with status 3.
// slotStopAllTask drops every wait but the job's: a load or conversion that ends later starts
// nothing (not even the shapes' transfer), the stage wait ends; the job, told to stop, still
// ends its task with status 3 when it ends.
//
// The overlay panel: the widget of the first MDI window with the module name "overlay"; when
// there is none the main window is asked to open one through its slot openOverlayPanel() when
// it has that slot. It is used only when it offers the slots on_startOverlayBtn_clicked(),
// slotStartMultipleFieldOverlay(), slotStartExposure(), slotStopOverlayTask() and the signal
// sigExposureFinished(); it is connected once and held by a guarded pointer.
//
// The current task is always the store's record at m_iCurrentIndex, looked up at each use, so
// tasks appended while a batch runs never leave a stale record behind.

#include "jobs/TrvTaskParam.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <vector>

class TRVTaskStore;

class TRVTaskHandle : public QObject {
    Q_OBJECT
public:
    // The process-wide sequencer; the first use (GUI thread) creates it.
    static TRVTaskHandle* instance();

    // A batch run is in progress: from slotTaskStart until no task is left to run.
    bool isRunning() const { return m_bRunning; }
    // All tasks were stopped (slotStopAllTask) since the batch last started.
    bool isStopped() const { return m_bStop; }
    // A task of the batch is under way: started, not stopped, and its task neither halted nor done.
    bool isWorking() const;
    // The program ends: the batch stops at once, without waiting for its job's end (the
    // caller stops the exposure). The task under way is recorded as stopped (status 3) and
    // the list update goes out now; nothing of the batch runs afterwards.
    void stopForQuit();
    // The store's task at its current index, or null.
    Travine::STRUCT_TRV_TASK_PARAM* currentTask() const;
    TRVTaskStore* taskStore() const { return m_pTaskStore; }
    // Time of day (ms) at which the current task started.
    int32_t startTime() const { return m_iStartTime; }
    // The overlay panel the jobs go to, or null before the first job.
    QObject* overlayPanel() const { return m_pOverlayPanel.data(); }

    static constexpr int kStepCount = 11;
    // How often the stage wait before the job looks at the stage.
    static constexpr int kStagePollMs = 50;

signals:
    void sigLog(QString aLog);
    void sigNextTask();
    void sigCurrentTaskStart();
    void sigOpenOverlayPanel();
    void sigStartOverlayInPanel();
    void sigStartExposureInPanel();
    void sigSaveTaskInfo();
    void sigStartTime();
    void sigStartExposureOrOverLay();
    void sigUpdateTaskList();
    void sigStopAllTask();

public slots:
    void slotNextTask();
    void slotTaskStart();
    // The end of the job handed to the overlay panel: the task is done, the next one starts.
    void slotNextTaskProgress();
    // The handed-over job was stopped or failed (the panel's optional sigExposureStopped).
    void slotJobStopped();
    void slotSuccessLoadTRV(unsigned long alEntityOperationObjectID, unsigned long alCellHandle);
    void slotEDFOver();
    void slotStopAllTask();

private slots:
    void slotLoadTRV(unsigned long documentId, unsigned long cellHandle, const QString& cellName, bool success);
    void slotShapesReady(bool success);
    void slotStagePoll();

private:
    TRVTaskHandle();

    void log(const QString& text) { emit sigLog(text); }
    void log(const char* text) { emit sigLog(QString::fromUtf8(text)); }
    // The task log's banner: the text, the project name and the separator.
    void logBanner(const char* text, const Travine::STRUCT_TRV_TASK_PARAM& task);
    // Halts the current task with status 3 (abnormal).
    void failTask();
    // Ends the current task as done and moves the store's index to the next one.
    void finishTask();
    bool isExposureTask(const Travine::STRUCT_TRV_TASK_PARAM& task) const;
    void noteStartTime();

    // The steps.
    void stepBegin();
    void stepMoveStage();
    void stepOpenLayout();
    void stepSetConvertLayers();
    void stepSetConvertRule();
    void stepConvert();
    void stepMarks();
    void stepExposureParams();
    void stepSetExposureLayers();
    void stepStartJob();
    void stepFinish();
    // Step 10 once the stage stands still.
    void startJob();
    // The stage thread's report of the start move (token: which move); a refused move fails
    // the task.
    void startMoveReported(uint64_t token, bool started);

    // Step 10's panel: found (and connected) or null.
    QObject* findOverlayPanel();
    // The panel found, overlay mode 3 and the wait for the job's end; false (task failed) when
    // there is no panel.
    bool prepareJob();
    void startExposureTask();
    void startOverlayTask();

    TRVTaskStore* m_pTaskStore = nullptr;
    std::vector<std::function<void()>> m_taskSteps;
    bool m_bRunning = false;
    int32_t m_iStartTime = 0;
    QPointer<QObject> m_pOverlayPanel;
    int32_t m_iLoadObjectID = -1;
    int32_t m_iLoadCellHandle = 0;
    int32_t m_iStepIndex = 0;
    bool m_bStop = false;

    // What the task waits for (at most one at a time).
    enum class Wait { None, Load, Shapes, Conversion, Stage, Job };
    Wait m_wait = Wait::None;
    QTimer m_stagePoll;
    // The start move of step 2: queued and not reported yet, taken by the driver, or refused.
    enum class StartMove { None, Pending, Taken, Refused };
    StartMove m_startMove = StartMove::None;
    uint64_t m_iMoveToken = 0;
};
