#pragma once
// CQueueWorker: the thread of a kernel worker that serves a queue - a stop flag, a wake event
// and start and stop under one mutex. The body blocks on the wake event, drains its queue and
// looks at the stop flag between tasks.

#include "foundation/SyncEvent.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace Travine {

class CQueueWorker {
public:
    ~CQueueWorker() { Stop(); }

    // Clears the stop flag and the wake event and starts body on a new thread, unless one runs.
    // False (logged under owner's name) when the thread cannot start.
    bool Start(const char* owner, std::function<void()> body);
    // Sets the stop flag, wakes the body and joins it (detaches when called from the body).
    void Stop();
    bool IsRunning() const;
    bool IsStopRequested() const { return m_bStop; }
    void Wake() { m_wake.Set(); }
    // Blocks until woken (the body's wait).
    void WaitForWake() { m_wake.Wait(); }

private:
    mutable std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    SyncEvent m_wake;
};

}  // namespace Travine
