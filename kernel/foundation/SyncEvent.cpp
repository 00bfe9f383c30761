/*
 * A signal that waits consume, built from a flag and a count of Set calls under one mutex. Set
 * changes both and then notifies; a waiter notes the count on entry and sleeps until the flag is
 * up or the count has moved.
 */
#include "foundation/SyncEvent.h"

#include <chrono>

namespace Travine {

namespace {
constexpr uint32_t kMaxWaitMs = 864000000;  // ten days
}

SyncEvent::~SyncEvent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignaled = false;
}

void SyncEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bSignaled = true;
        ++m_ullGeneration;
    }
    m_cond.notify_all();
}

void SyncEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignaled = false;
}

bool SyncEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bSignaled;
}

int SyncEvent::GetWaiterCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iWaiters;
}

void SyncEvent::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t generation = m_ullGeneration;
    ++m_iWaiters;
    // With two waiters that both noted 4, Set makes the count 5. The first to wake clears the
    // flag; the second still sees 5 against 4 and returns too.
    m_cond.wait(lock, [&] { return m_bSignaled || m_ullGeneration != generation; });
    --m_iWaiters;
    m_bSignaled = false;
}

bool SyncEvent::Wait(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t generation = m_ullGeneration;
    auto signalled = [&] { return m_bSignaled || m_ullGeneration != generation; };
    // The count was noted just above under the same lock, so on entry only the flag can make this
    // true.
    if (!signalled()) {
        if (timeoutMs == 0)
            return false;
        if (timeoutMs > kMaxWaitMs)
            timeoutMs = kMaxWaitMs;
        ++m_iWaiters;
        const bool woken = m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), signalled);
        --m_iWaiters;
        if (!woken)
            return false;
    }
    m_bSignaled = false;
    return true;
}

}  // namespace Travine
