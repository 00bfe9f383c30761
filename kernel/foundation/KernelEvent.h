#pragma once
// CKernelEvent: the signal with which kernel managers wake and stop their worker threads. A flag
// that one thread sets and others wait for with a time-out. Waiting never clears the flag: a set
// event stays set until Reset, so a stop event, once set, makes every later Wait return at once.
// Any number of threads may call Set, Reset and Wait at once.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Travine {

class CKernelEvent {
public:
    // Longest wait: ten days. Longer time-outs are cut to it.
    static constexpr uint32_t MAX_WAIT_MS = 864000000u;

    CKernelEvent() = default;
    ~CKernelEvent();
    CKernelEvent(const CKernelEvent&) = delete;
    CKernelEvent& operator=(const CKernelEvent&) = delete;

    // Sets the flag and wakes every waiter.
    void Set();
    // Clears the flag.
    void Reset();
    // Returns true at once when the flag is set, false at once for a time-out of 0; otherwise
    // waits once for up to ms milliseconds and returns the flag on waking (a wake-up, a spurious
    // wake-up or the time-out). Workers poll it in a loop.
    bool Wait(uint32_t ms);

private:
    bool m_bSignaled = false;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

}  // namespace Travine
