/*
 * One mutex covers each test and change of the flag, so a Set cannot fall between a waiter's test
 * and its sleep.
 */
#include "foundation/KernelEvent.h"

#include <chrono>

namespace Travine {

CKernelEvent::~CKernelEvent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignaled = false;
}

void CKernelEvent::Set()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignaled = true;
    m_cond.notify_all();
}

void CKernelEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSignaled = false;
}

bool CKernelEvent::Wait(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bSignaled)
        return true;
    if (ms == 0)
        return m_bSignaled;
    if (ms > MAX_WAIT_MS)
        ms = MAX_WAIT_MS;
    // No predicate is passed: a Set undone by Reset before this thread has the mutex again yields
    // false.
    m_cond.wait_for(lock, std::chrono::milliseconds(ms));
    return m_bSignaled;
}

}  // namespace Travine
