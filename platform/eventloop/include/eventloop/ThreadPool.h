#pragma once
// A thread pool that grows up to a maximum when tasks wait and no thread is idle, and lets
// threads above the minimum end after an idle time.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class ThreadPool {
public:
    using Task = std::function<void()>;

    // minThreads: threads kept and started by start(); maxThreads: upper bound;
    // maxIdleMs: idle time after which a thread above the minimum ends.
    explicit ThreadPool(int minThreads = 1, int maxThreads = DefaultMaxThreads(), int maxIdleMs = 60000);
    // Stops the pool (queued tasks that have not started are dropped) and joins the threads.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    static int DefaultMaxThreads();

    // Settings take effect for threads made and idle periods begun after the call.
    // Values below 0 count as 0; a maximum below 1 counts as 1.
    void setMinThreadNum(int n);
    void setMaxThreadNum(int n);
    void setMaxIdleTime(int ms);

    // Starts the pool with `startThreads` threads (default: the minimum; clamped to the
    // maximum). Returns false when it was running already.
    bool start(int startThreads = -1);
    // Stops the pool: tasks that have not started are dropped, running ones finish, and all
    // threads are joined (a call from one of the pool's own tasks leaves that thread to end
    // after the task).
    void stop();
    bool isStarted() const { return m_running.load(); }

    // Queues a task; starts the pool first when it is not running. Exceptions thrown by the
    // task are swallowed (use commit to see them).
    void post(Task task);
    // Queues a callable and returns the future of its result (exceptions reach the future).
    template <class F>
    auto commit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = job->get_future();
        post([job] { (*job)(); });
        return future;
    }

    // Blocks until no task is queued and every thread is idle. Must not be called from one of
    // the pool's own threads.
    void wait();

    size_t currentThreadNum() const;
    size_t idleThreadNum() const;
    size_t taskNum() const;

private:
    void spawnLocked();
    void reapLocked();
    void worker();

    mutable std::mutex m_mutex;
    std::condition_variable m_taskCv;
    std::condition_variable m_idleCv;
    std::deque<Task> m_tasks;
    std::map<std::thread::id, std::thread> m_threads;
    std::vector<std::thread::id> m_exited;
    size_t m_idle = 0;
    size_t m_busy = 0;  // tasks taken off the queue and not finished yet
    int m_min;
    int m_max;
    int m_maxIdleMs;
    std::atomic<bool> m_running{false};
};

// The process-wide pool (one per process: this library is shared). Created on first use,
// not started until start() or the first post/commit.
class GlobalThreadPool {
public:
    static ThreadPool& instance();
    // Stops and destroys the pool; a later instance() makes a new one.
    static void exitInstance();
};

}  // namespace platform
