/*
 * Runs queued tasks on a varying number of worker threads. post() queues a task and may spawn a
 * thread; worker() takes tasks in queue order, sleeps on m_taskCv when there are none, and retires
 * after a long idle period. A retired thread leaves its id in m_exited, and a later post() or
 * stop() joins it. One mutex guards the queue, the thread map and the counters, and is released
 * while a task runs.
 */
#include "eventloop/ThreadPool.h"

#include <algorithm>
#include <chrono>

namespace platform {

int ThreadPool::DefaultMaxThreads() {
    // hardware_concurrency() may return 0 when the count is unknown. A count of 2 gives 4, and 16
    // gives 16.
    return std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
}

ThreadPool::ThreadPool(int minThreads, int maxThreads, int maxIdleMs)
    : m_min(std::max(0, minThreads)), m_max(std::max(1, maxThreads)), m_maxIdleMs(std::max(0, maxIdleMs)) {}

ThreadPool::~ThreadPool() {
    stop();
}

void ThreadPool::setMinThreadNum(int n) {
    std::lock_guard lock(m_mutex);
    m_min = std::max(0, n);
}

void ThreadPool::setMaxThreadNum(int n) {
    std::lock_guard lock(m_mutex);
    m_max = std::max(1, n);
}

void ThreadPool::setMaxIdleTime(int ms) {
    std::lock_guard lock(m_mutex);
    m_maxIdleMs = std::max(0, ms);
}

bool ThreadPool::start(int startThreads) {
    std::lock_guard lock(m_mutex);
    if (m_running.load()) {
        return false;
    }
    m_running = true;
    int n = startThreads < 0 ? m_min : startThreads;
    n = std::min(n, m_max);
    for (int i = 0; i < n; ++i) {
        spawnLocked();
    }
    return true;
}

void ThreadPool::stop() {
    std::map<std::thread::id, std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        if (!m_running.load() && m_threads.empty()) {
            return;
        }
        m_running = false;
        m_tasks.clear();
        // Moved out so that the joins below run without m_mutex, which the workers need in order
        // to finish.
        threads.swap(m_threads);
        m_exited.clear();
        m_taskCv.notify_all();
    }
    for (auto& [id, t] : threads) {
        if (id == std::this_thread::get_id()) {
            t.detach();  // stopped from one of its own tasks: this thread ends after the task
        } else if (t.joinable()) {
            t.join();
        }
    }
    std::lock_guard lock(m_mutex);
    // Wakes wait() callers whose queued tasks were dropped, as no worker may be left to signal
    // them.
    m_idleCv.notify_all();
}

void ThreadPool::post(Task task) {
    if (!task) {
        return;
    }
    if (!m_running.load()) {
        start();
    }
    std::lock_guard lock(m_mutex);
    // Done first so that ended threads do not count against m_max below.
    reapLocked();
    m_tasks.push_back(std::move(task));
    // A notified thread counts as idle until it wakes. With 1 idle, one post queues 1 and spawns
    // none; a second before the wake-up makes 2 > 1 and spawns.
    if (m_tasks.size() > m_idle && m_threads.size() < static_cast<size_t>(m_max)) {
        spawnLocked();
    }
    m_taskCv.notify_one();
}

void ThreadPool::spawnLocked() {
    // The new thread blocks on m_mutex, held by the caller, so its map entry exists before it
    // reads any state.
    std::thread t([this] { worker(); });
    auto id = t.get_id();
    m_threads.emplace(id, std::move(t));
}

// Joins threads that ended after their idle time; they hold no lock any more.
void ThreadPool::reapLocked() {
    for (auto id : m_exited) {
        auto it = m_threads.find(id);
        if (it != m_threads.end()) {
            it->second.join();
            m_threads.erase(it);
        }
    }
    m_exited.clear();
}

void ThreadPool::worker() {
    std::unique_lock lock(m_mutex);
    while (true) {
        if (!m_running.load()) {
            return;
        }
        if (m_tasks.empty()) {
            ++m_idle;
            if (m_busy == 0) {
                m_idleCv.notify_all();
            }
            // The result is the predicate's last value: false means the time ran out with the pool
            // running and the queue empty.
            bool woke = m_taskCv.wait_for(lock, std::chrono::milliseconds(m_maxIdleMs),
                                          [this] { return !m_running.load() || !m_tasks.empty(); });
            --m_idle;
            if (!m_running.load()) {
                return;
            }
            if (!woke) {
                // Idle too long: threads above the minimum end. The thread map still holds
                // this thread (stop() has not taken it), so it is ours to retire.
                size_t live = m_threads.size() - m_exited.size();
                // With a minimum of 1 and three idle threads, the first sees 3 and ends, the
                // second sees 3 - 1 = 2 and ends, the third sees 1 and stays.
                if (live > static_cast<size_t>(m_min)) {
                    m_exited.push_back(std::this_thread::get_id());
                    return;
                }
                continue;
            }
        }
        Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // Counted under the same lock as the pop, so wait() cannot take a task in hand for a
        // finished one.
        ++m_busy;
        lock.unlock();
        try {
            // An exception leaving a thread's function would end the process through
            // std::terminate.
            task();
        } catch (...) {
        }
        task = nullptr;  // destroy captures outside the lock
        lock.lock();
        --m_busy;
        if (m_busy == 0 && m_tasks.empty()) {
            m_idleCv.notify_all();
        }
    }
}

void ThreadPool::wait() {
    std::unique_lock lock(m_mutex);
    m_idleCv.wait(lock, [this] { return m_tasks.empty() && m_busy == 0; });
}

size_t ThreadPool::currentThreadNum() const {
    std::lock_guard lock(m_mutex);
    return m_threads.size() - m_exited.size();
}

size_t ThreadPool::idleThreadNum() const {
    std::lock_guard lock(m_mutex);
    return m_idle;
}

size_t ThreadPool::taskNum() const {
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

namespace {
std::mutex g_globalMutex;
std::atomic<ThreadPool*> g_global{nullptr};
}  // namespace

ThreadPool& GlobalThreadPool::instance() {
    ThreadPool* p = g_global.load(std::memory_order_acquire);
    if (p) {
        return *p;
    }
    std::lock_guard lock(g_globalMutex);
    // Looked up again because another thread may have created the pool while this one waited for
    // the lock.
    p = g_global.load();
    if (!p) {
        p = new ThreadPool();
        g_global.store(p, std::memory_order_release);
    }
    return *p;
}

// References obtained from instance() earlier are dangling once the pool is deleted.
void GlobalThreadPool::exitInstance() {
    std::lock_guard lock(g_globalMutex);
    ThreadPool* p = g_global.exchange(nullptr);
    delete p;
}

}  // namespace platform
