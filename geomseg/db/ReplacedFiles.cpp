/*
 * Closes file descriptors on one background thread. Close queues a descriptor under the mutex and
 * starts the thread on first use; Run takes descriptors off in arrival order. The destructor sets
 * the stop flag, wakes the thread and joins it.
 */
#include "ReplacedFiles.h"

#include <fcntl.h>
#include <unistd.h>

ReplacedFiles& ReplacedFiles::Instance() {
    static ReplacedFiles files;
    return files;
}

ReplacedFiles::~ReplacedFiles() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();  // closes what is left first
}

void ReplacedFiles::Close(int fd) {
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(fd);
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                m_queue.pop_back();
                ::close(fd);  // no thread: closed here, as without this class
                return;
            }
        }
    }
    m_wake.notify_all();
}

int ReplacedFiles::Hold(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

void ReplacedFiles::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // An empty queue ends the thread, not m_stop alone, so descriptors queued before the stop
        // are still closed.
        if (m_queue.empty()) return;
        const int fd = m_queue.front();
        m_queue.pop_front();
        // Unlocked during the close, which can be slow, so that other threads can queue meanwhile.
        lock.unlock();
        ::close(fd);
        lock.lock();
    }
}
