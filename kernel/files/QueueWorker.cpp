/*
 * Starts and stops one thread under a mutex, with a stop flag and a wake event shared with its
 * body.
 */
#include "files/QueueWorker.h"

#include "Common/Log/KernelLog.h"

#include <system_error>

namespace Travine {

bool CQueueWorker::Start(const char* owner, std::function<void()> body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread.joinable())
        return true;
    // Cleared before the thread exists, so the new body cannot see the previous stop.
    m_bStop = false;
    m_wake.Reset();
    try {
        m_thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "%s Thread Failed! %s", owner, e.what());
        return false;
    }
    return true;
}

void CQueueWorker::Stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable())
        return;
    // Set before the wake, so the woken body finds it.
    m_bStop = true;
    m_wake.Set();
    // A thread cannot join itself.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

bool CQueueWorker::IsRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable();
}

}  // namespace Travine
