#pragma once
// The tool's fixed pool of worker threads with a first-in first-out queue. Tasks still queued
// when the pool is destroyed are run before the workers end. An exception of a task reaches
// its future.

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

class ThreadPool {
public:
    // workers 0: one per hardware thread (at least one).
    explicit ThreadPool(size_t workers = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::future<void> Enqueue(std::function<void()> task);
    size_t WorkerCount() const { return workers.size(); }
    // Workers for a reported hardware thread count (0 when unknown).
    static size_t WorkersFor(unsigned reported) { return reported == 0 ? 1 : reported; }

private:
    void WorkerLoop();
    std::vector<std::thread> workers;
    std::queue<std::function<void()>> tasks;
    std::mutex queueMutex;
    std::condition_variable condition;
    bool stop = false;
};
