/*
 * Keeps the single task list in a function-local static, so construction waits for first use, and
 * range-checks each index lookup.
 */
#include "shell/TRVTaskStore.h"

#include "shell/ShellSingleton.h"

TRVTaskStore* TRVTaskStore::instance()
{
    return GuardedInstance<TRVTaskStore>([] {
        static TRVTaskStore s_store;
        return &s_store;
    });
}

Travine::STRUCT_TRV_TASK_PARAM* TRVTaskStore::taskAt(int index)
{
    if (index < 0 || size_t(index) >= m_tasks.size())
        return nullptr;
    return &m_tasks[size_t(index)];
}
