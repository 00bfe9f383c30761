#pragma once
// CLogRepeatLimit: keeps a failure that repeats many times a second from flooding the log. Per
// key (usually the failing call and its object), the first line of a run is written, then at
// most one per interval, and that one says how many were held back in between. A success
// (Reset) ends the runs, so the next failure is written at once. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Travine {

class CLogRepeatLimit {
public:
    explicit CLogRepeatLimit(std::chrono::milliseconds interval = std::chrono::seconds(10))
        : m_interval(interval)
    {
    }

    // True when the line for key is to be written now; `held` gets the number of lines of the
    // key that were not written since the last one that was.
    bool Allow(const std::string& key, uint64_t& held)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_mutex);
        Run& run = m_runs[key];
        if (run.written && now - run.last < m_interval) {
            ++run.held;
            return false;
        }
        held = run.held;
        run = Run{true, now, 0};
        return true;
    }

    // Ends every run (the failing object works again).
    void Reset()
    {
        std::lock_guard lock(m_mutex);
        m_runs.clear();
    }

private:
    struct Run {
        bool written = false;
        std::chrono::steady_clock::time_point last;
        uint64_t held = 0;
    };
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::map<std::string, Run> m_runs;  // one entry per key that failed since its last success
};

}  // namespace Travine
