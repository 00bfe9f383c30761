#pragma once
// TrvTaskExecProgress: the window "任务进度" that follows a batch run. It runs nothing itself: it
// answers the sequencer's sigLog, sigStartTime, sigCurrentTaskStart and sigStartExposureOrOverLay
// (and the task manager's stop), and on each tick of its timer (one second unless set) refreshes
// the task table, writes the current task's spent seconds and the list's planned and spent
// seconds into the store, and shows counts, times and the two progress bars. The tick stops its
// timer once the sequencer has no current task, or, after 全部终止, once it has ended the task it
// worked on. A window opened before a run shows the store's figures, never placeholders; 剩余任务数
// counts the tasks not yet done that may still run (a halted one does not). Closing the window
// emits sigClose; the run goes on.
//
// The current task's share is that of its exposure once its job has started: the kernel's sub
// fields sent over those of the task's layers (0 before). The time still needed (预计还将耗时) is
// the tasks to run's estimates plus the current one's estimate times the share not yet sent,
// never the estimate minus the time spent. The time spent counts failed tasks too and never goes
// back; a task still to run with an estimate of 0 makes the time still needed "无估计".
//
// Image area: overlay labels stacked on lbl_img in creation order, each image's near-white
// pixels (all channels above 250) made transparent so the labels below show through. Per
// exposure layer, beside its EDF file <stem>.edf: <stem>.bmp and <stem>_tp.png; in the folder of
// the last layer's EDF file: __ALL_field.png and __field.png. A task start deletes the tp,
// one-field and all-fields images and stacks the task's preview images (m_smImgs); the job start
// loads the layer images and switches on their per-tick refresh.
//
// Everything on the GUI thread, like the sequencer and the store.

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QStandardItemModel;
class QTableView;
class QTextEdit;
class QTimer;
class TRVTaskHandle;

class TrvTaskExecProgress : public QWidget {
    Q_OBJECT
public:
    TrvTaskExecProgress(QWidget* parent, TRVTaskHandle* sequencer);

    // "%1时%2分%3秒", "%1分%2秒" or "%1秒", each number at least two digits.
    static QString formatDuration(int seconds);
    // What is left of a task estimated at estimate seconds once share (0 to 1) of its sub fields
    // are sent: the time still needed follows the work done, not the clock (a slow start no
    // longer makes the rest look short, a fast one long).
    static double RemainingSeconds(double estimate, double share);

    // Interval of the tick in milliseconds (1000 unless set); applies from the next slotStartTime.
    void setTickInterval(int milliseconds) { m_iTickInterval = milliseconds; }
    // Source of the current local date and time (the system clock unless set).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    bool isTimerActive() const;

    // The image-file names of one exposure layer's EDF path (empty for an empty path).
    static std::string layerBmpPath(const std::string& edfPath);
    static std::string layerTpPath(const std::string& edfPath);

signals:
    void sigClose();

public slots:
    void slotLog(QString aLog);
    void slotStartTime();
    // 全部终止: the window goes on following the run until the sequencer has ended its task,
    // so it shows each task's final state and time, then its timer stops.
    void slotStopTime();
    void slotCurrentTaskStart();
    void slotStartExposureOrOverLay();
    // One tick: table, store times, counts, times and bars, image refresh, timer stop.
    void onTimerTick();
    // The sequencer changed the list (a task's state): shown now, not at the next tick.
    void slotTaskListChanged();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildForm();
    // Counts, times and bars from the store; on a tick the time of the task under way and the
    // list's times are written into the store.
    void showFigures(bool tick);
    // 全部终止 was pressed and the task it stopped has ended.
    bool stoppedRunEnded() const;
    void refreshTaskTable();
    QLabel* createOverlayLabel();
    void showImageOnLabel(QLabel* label, const std::string& path);
    void loadTaskImages();
    void refreshTaskImages();
    // Folder images of the current task: beside the last exposure layer's EDF file, or empty.
    std::string folderImagePath(const char* name) const;

public:
    // The form's widgets (object names as in the form).
    QGroupBox* groupBoxProgressInfo = nullptr;
    QLineEdit* txtAllTaskCount = nullptr;
    QLineEdit* txtLeaveTaskCount = nullptr;
    QLineEdit* txtAllTakeTime = nullptr;
    QLineEdit* txtLeaveTime = nullptr;
    QTableView* tableViewLeaveTaskList = nullptr;
    QProgressBar* progressBarCurrentTask = nullptr;
    QProgressBar* progressBarAllTask = nullptr;
    QTextEdit* txtLog = nullptr;
    QGroupBox* groupBox = nullptr;
    QLabel* lbl_img = nullptr;
    QLabel* lbl_overlay = nullptr;

    // Overlay labels by layer name or by "allFiledImg" / "oneFiledImg"; owned by lbl_img.
    std::map<std::string, QLabel*> m_mapLayerBmpLabel;
    std::map<std::string, QLabel*> m_mapAllFieldLabel;
    std::map<std::string, QLabel*> m_mapOneFieldLabel;
    std::map<std::string, QLabel*> m_mapLayerTpLabel;

private:
    TRVTaskHandle* m_pSequencer;
    QStandardItemModel* m_pTaskModel = nullptr;
    QTimer* m_pTimer = nullptr;
    bool m_bRefreshImages = false;  // also: the current task's job has started
    int64_t m_iSpentShown = 0;      // 已耗时 as last shown: it never goes back
    bool m_bStopping = false;       // 全部终止 was pressed: the tick ends once the task has ended
    int m_iTickInterval = 1000;
    std::function<QDateTime()> m_clock;
};
