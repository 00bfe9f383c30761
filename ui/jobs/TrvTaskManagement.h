#pragma once
// TrvTaskManagement: the window "任务管理器" that keeps the list of batch tasks. It reads the task
// list file into the process-wide store when it is created and rewrites the file after every
// change of the list (add, update, delete, move and each list update of the sequencer); every
// log line of the sequencer goes to the run's task log. Tasks are edited in TrvTaskEditInfoPanel
// windows (several may be open), run by the sequencer TRVTaskHandle and followed in the progress
// window TrvTaskExecProgress, of which at most one exists at a time.
//
// Create one per program run: the constructor replaces the store's list with the file's and
// connects the sequencer's log.
//
// While the sequencer runs a batch that has not been stopped, deleting and moving tasks are
// refused ("提示" / "任务执行中，请先终止所有任务"): the sequencer names its task by its index in
// the list. Adding is allowed; an update during a batch keeps the store's status, spent time
// and step fields of the task, so a copy taken before the run cannot set them back.
//
// Everything runs on the GUI thread.

#include "jobs/TrvTaskListFile.h"
#include "jobs/TrvTaskParam.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class QPushButton;
class QStandardItemModel;
class QTableView;
class TRVTaskHandle;
class TRVTaskStore;
class TrvTaskExecProgress;

class TrvTaskManagement : public QWidget {
    Q_OBJECT
public:
    explicit TrvTaskManagement(QWidget* parent = nullptr);
    ~TrvTaskManagement() override;

    // The table text of a task status: 0 "未开始", 1 "进行中", 2 "已完成", 3 "异常"; larger values
    // modulo 4, negative ones "异常".
    static QString statusText(int status);

    // The open progress window, or null.
    TrvTaskExecProgress* progressWindow() const;
    TrvTaskListFile& listFile() { return m_listFile; }

signals:
    void sigTRVTaskStart();
    void sigStopAllTask();

public slots:
    void on_btnNewTask_clicked();
    void on_btnTaskShowProgress_clicked();
    void slotAddTask(Travine::STRUCT_TRV_TASK_PARAM taskParam);
    void slotUpdateTask(Travine::STRUCT_TRV_TASK_PARAM taskParam);
    void slotUpdateTaskList();
    void on_btnStartTask_clicked();
    void slotLog(QString aLog);
    void on_btnTaskUp_clicked();
    void on_btnTaskDown_clicked();
    void on_btnDelTask_clicked();
    void on_btnEditTask_clicked();
    void slotTrvTaskExecProgressPanelClose();
    void on_btnStopAll_clicked();

private:
    void buildForm();
    void refreshTaskTable();
    // The selected row, or -1 when the table has no valid current index.
    int selectedRow() const;
    // False, after the refusal box, while a batch runs and has not been stopped.
    bool listMayChange();
    void openEditor(class TrvTaskEditInfoPanel* editor);
    // The parent of the task editors (see the source).
    QWidget* editorParent();
    void openProgressWindow();
    // Swaps the tasks at the two rows (both valid), then table and file.
    void swapTasks(int a, int b);
    // Writes the task list file; a failure says so with its reason ("保存任务列表失败：磁盘空间不足"),
    // once until a save succeeds again: a batch saves the list at each of its steps.
    void saveList();

    TRVTaskStore& m_store;
    TrvTaskListFile m_listFile;
    TRVTaskHandle* m_pSequencer = nullptr;
    QPointer<TrvTaskExecProgress> m_pProgress;
    bool m_bListUpdatesConnected = false;
    bool m_bSaveFailureShown = false;
    QStandardItemModel* m_pModel = nullptr;

public:
    // The form's widgets (object names as below).
    QPushButton* btnNewTask = nullptr;
    QPushButton* btnEditTask = nullptr;
    QPushButton* btnDelTask = nullptr;
    QPushButton* btnTaskUp = nullptr;
    QPushButton* btnTaskDown = nullptr;
    QTableView* tableView = nullptr;
    QPushButton* btnStartTask = nullptr;
    QPushButton* btnStopAll = nullptr;
    QPushButton* btnTaskShowProgress = nullptr;
};
