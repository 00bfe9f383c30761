#pragma once
// A bounded wait of a test on another thread.

#include <chrono>
#include <functional>
#include <thread>

namespace travine::test {

// Polls a condition that another thread makes true until it holds (true) or timeoutMs has
// passed (false). The bound is only a way out for a wait that would otherwise hang; callers
// assert the result with a message naming what they waited for.
inline bool WaitUntilTrue(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace travine::test
