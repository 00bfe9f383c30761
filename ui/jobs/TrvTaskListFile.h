#pragma once
// TrvTaskListFile: the files of the batch task list, all in <program folder>/Dest/Task/:
//   taskList.json        the task store as indented UTF-8 JSON (root "m_tasks", "m_iAllTime",
//                        "m_iCurrentIndex", "m_iPassedTime"); every key optional on reading
//   __<id>__<n>.bmp      copies of a task's pending preview images, made by the save
//   task_log_<yyyyMMddHHmmss>.log   one log file per program run, one "[time]text" line per entry
// The task manager window owns one and calls loadTaskList once, saveTaskList after every change
// of the list, and connects the sequencer's sigLog to slotLog.
//
// Reading is lenient: a missing or differently typed key leaves the field's default, an array
// element of the wrong kind gives a default entry. A file that cannot be read as a JSON object,
// or whose "m_tasks" is there but no array, leaves the store as it was and is set aside as "taskList.json.bad-<yyyyMMddHHmmss>" before the
// first save would replace it. Saving writes a temporary file and renames it over the old one.
// Preview copies are made only for ids of letters, digits, '-' and '_'; a copy that fails keeps
// its source path in m_smImgs. All on the GUI thread, like the store itself.

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>

class TRVTaskStore;

class TrvTaskListFile : public QObject {
    Q_OBJECT
public:
    explicit TrvTaskListFile(TRVTaskStore& store, QObject* parent = nullptr);

    // <program folder>/Dest/Task/taskList.json
    static QString taskListFilePath();

    // Replaces the store's tasks and counters with the file's; false (one warning, store kept)
    // when the file is missing or holds no JSON object.
    bool loadTaskList();
    // Copies the pending images, then rewrites the file from the store. False (warning) when
    // the file could not be written; the old file and the store's state are then kept, and
    // *reason (when given) is the user's text for the failure ("磁盘空间不足"), empty when unknown.
    bool saveTaskList(QString* reason = nullptr);

    // Source of the local date and time of log lines and file names (the system clock unless set).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

public slots:
    // Appends "[yyyy-MM-dd HH:mm:ss]" + aLog to the run's task log file. False (warning) when
    // the line could not be written: the file then stays as it was and the run goes on.
    bool slotLog(QString aLog);

private:
    // Copies the task's pending images to __<id>__<n>.bmp and lists the copies in m_smImgs.
    void copyPendingImages(int taskIndex, const QString& folder);

    TRVTaskStore& m_store;
    bool m_bSetAsideBeforeSave = false;  // the file on disk could not be read
    std::function<QDateTime()> m_clock;
};
