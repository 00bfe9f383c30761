/*
 * Supplies local time to the file writers, or the result of a test clock when one is set.
 */
#include "gdsii/FilesClock.h"

#include <mutex>

namespace Travine {
namespace {

std::mutex& ClockMutex()
{
    static std::mutex m;
    return m;
}

std::function<std::tm()>& TestClock()
{
    static std::function<std::tm()> clock;
    return clock;
}

}  // namespace

std::tm FilesLocalTime()
{
    {
        std::lock_guard<std::mutex> lock(ClockMutex());
        // The clock runs under the lock, so it must not call either public function here: the
        // mutex is not recursive.
        if (TestClock())
            return TestClock()();
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void SetFilesClockForTesting(std::function<std::tm()> clock)
{
    std::lock_guard<std::mutex> lock(ClockMutex());
    TestClock() = std::move(clock);
}

}  // namespace Travine
