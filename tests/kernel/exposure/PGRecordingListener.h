/*
 * Gathers the link's callbacks into one list in arrival order, so a test can wait for a number of
 * entries and then compare a copy of them. Callbacks come in on the dispatch thread while the test
 * waits on its own, so the list is touched only under one mutex.
 */
#pragma once
// A listener that records every call of the link, for tests; waits are on a condition.

#include "exposure/PGNetworkEvent.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace pgtest {

struct Call {
    enum Kind { Common, Line, Image } kind = Common;
    uint16_t cmd = 0, subCmd = 0;
    int value = 0, result = 0;
    int customParam = 0;
    uint16_t line = 0;
    std::vector<uint16_t> samples;
};

class RecordingListener : public Travine::IPGNetworkEvent {
public:
    // Runs on the dispatch thread at every CommonResponse, before it is recorded.
    std::function<void(const Call&)> onCommon;

    void CommonResponse(uint16_t cmd, uint16_t subCmd, int value, int result) override
    {
        Call c;
        c.cmd = cmd, c.subCmd = subCmd, c.value = value, c.result = result;
        // Called without the mutex held, so the hook may use Calls() itself; its work is done
        // before WaitFor can see this entry.
        if (onCommon)
            onCommon(c);
        Add(std::move(c));
    }
    void LineScan(int customParam, const std::vector<uint16_t>& samples) override
    {
        Call c;
        c.kind = Call::Line, c.customParam = customParam, c.samples = samples;
        Add(std::move(c));
    }
    void WhileScan(int customParam, uint16_t line, const std::vector<uint16_t>& samples) override
    {
        Call c;
        c.kind = Call::Image, c.customParam = customParam, c.line = line, c.samples = samples;
        Add(std::move(c));
    }

    // The count runs from construction, as nothing clears the list: after 3 calls, waiting for 2
    // more means WaitFor(5). False means time-out.
    bool WaitFor(size_t n, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_calls.size() >= n; });
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    void Add(Call c)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(c));
        m_cond.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Call> m_calls;
};

}  // namespace pgtest
