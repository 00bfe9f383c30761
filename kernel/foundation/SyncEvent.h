#pragma once
// SyncEvent: the wake-up signal of a worker thread. A flag, a mutex and a condition variable,
// like CKernelEvent, but a wait consumes the signal: Wait clears the flag when it returns, so
// one Set releases the waiters of that moment once and the next Wait blocks again.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Travine {

class SyncEvent {
public:
    SyncEvent() = default;
    ~SyncEvent();
    SyncEvent(const SyncEvent&) = delete;
    SyncEvent& operator=(const SyncEvent&) = delete;

    // Sets the flag and wakes every thread waiting at this moment.
    void Set();

    // Clears the flag.
    void Reset();

    // The flag, read under the mutex.
    bool IsSet() const;

    // Threads blocked in Wait at this moment (for diagnostics and tests).
    int GetWaiterCount() const;

    // Blocks until the flag is set (or is already set on entry), then clears it. Every thread
    // that was waiting when Set was called returns; spurious wake-ups do not end the wait.
    void Wait();

    // As Wait, but gives up after timeoutMs milliseconds (capped at ten days). True when the
    // event was signalled (the flag is then clear), false on time-out. A time-out of 0 only
    // tests and clears the flag. Workers use it to look at their stop event between waits.
    bool Wait(uint32_t timeoutMs);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bSignaled = false;
    // Counts the Set calls, so that a waiter sees a Set even when another waiter has already
    // cleared the flag again.
    uint64_t m_ullGeneration = 0;
    int m_iWaiters = 0;
};

}  // namespace Travine
