#pragma once
// TRVTaskStore: the process-wide batch task list shared by the task window, its progress window,
// the task-list file and the task sequencer. It is created empty on first use (instance()) by
// whichever of them comes first and lives until the process ends.
//
// The tasks live in a growable array that moves its records when it grows: hold an index, never
// a pointer, across anything that may add a task. m_iCurrentIndex is the task to run next; only
// the sequencer advances it, when a task ends, and moves an index outside the list to the first
// task not done when a run starts. No lock: every user is on the GUI thread.

#include "jobs/TrvTaskParam.h"

#include <cstdint>
#include <string>
#include <vector>

class TRVTaskStore {
public:
    static TRVTaskStore* instance();

    TRVTaskStore(const TRVTaskStore&) = delete;
    TRVTaskStore& operator=(const TRVTaskStore&) = delete;

    // The task at index, or null outside the list.
    Travine::STRUCT_TRV_TASK_PARAM* taskAt(int index);
    // The task at m_iCurrentIndex, or null when the index is outside the list.
    Travine::STRUCT_TRV_TASK_PARAM* currentTask() { return taskAt(m_iCurrentIndex); }

    std::vector<Travine::STRUCT_TRV_TASK_PARAM> m_tasks;
    int32_t m_iCurrentIndex = 0;
    int32_t m_iAllTime = 0;     // planned seconds of the whole list
    int32_t m_iPassedTime = 0;  // spent seconds of the whole list
    std::string m_strLogPath;   // the run's task log file; empty until its first line

private:
    TRVTaskStore() = default;
};
