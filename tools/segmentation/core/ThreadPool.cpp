/*
 * Workers share one queue under queueMutex and sleep on the condition until a task or the stop
 * flag arrives.
 */
#include "ThreadPool.h"

ThreadPool::ThreadPool(size_t count) {
    if (count == 0) count = WorkersFor(std::thread::hardware_concurrency());
    workers.reserve(count);
    for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { WorkerLoop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stop = true;
    }
    condition.notify_all();
    for (std::thread& w : workers) w.join();
}

std::future<void> ThreadPool::Enqueue(std::function<void()> task) {
    // Shared because std::function needs a copyable callable and a packaged_task can only be
    // moved.
    auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
    std::future<void> future = packaged->get_future();
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        tasks.emplace([packaged] { (*packaged)(); });
    }
    condition.notify_one();
    return future;
}

void ThreadPool::WorkerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            condition.wait(lock, [this] { return stop || !tasks.empty(); });
            if (stop && tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop();
        }
        // Runs with the lock released, so other workers can take tasks and a task may enqueue
        // more.
        task();
    }
}
