/*
 * Tests ThreadPool with tasks that block, throw or queue further tasks, and checks its thread and
 * task counts around them. A commit() hands back a future with the result or exception, while the
 * effect of a post() is seen through wait() or shared state. Blocking tasks sleep on a condition
 * variable, which frees its mutex, so several can be held at once while the test looks at the
 * pool.
 */
#include "eventloop/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using platform::ThreadPool;

TEST(ThreadPool, CommitStartsThePoolAndDeliversResultsAndExceptions) {
    ThreadPool pool(1, 4, 1000);
    EXPECT_FALSE(pool.isStarted());
    auto f = pool.commit([] { return 41 + 1; });
    EXPECT_EQ(f.get(), 42);
    EXPECT_TRUE(pool.isStarted());
    auto bad = pool.commit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(bad.get(), std::runtime_error);
    pool.post([] { throw 1; });  // swallowed; the thread survives
    EXPECT_EQ(pool.commit([] { return 7; }).get(), 7);
}

TEST(ThreadPool, GrowsToTheMaximumUnderBlockedTasksAndShrinksToTheMinimum) {
    ThreadPool pool(1, 3, 30);
    pool.start();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0};
    std::set<std::thread::id> ids;
    for (int i = 0; i < 6; ++i) {
        // Six tasks meet at most three threads: three block in wait_for and three stay queued.
        // After the release the queued ones find release already true and finish without sleeping.
        pool.post([&] {
            std::unique_lock lock(m);
            ids.insert(std::this_thread::get_id());
            ++running;
            cv.notify_all();
            cv.wait_for(lock, 60s, [&] { return release; });  // a failed case must not hold the pool for good
        });
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return running.load() == 3; }));
    }
    EXPECT_EQ(pool.currentThreadNum(), 3u);
    // taskNum() covers the tasks still in the queue, 6 - 3 = 3, and not those running.
    EXPECT_EQ(pool.taskNum(), 3u);
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    pool.wait();
    EXPECT_EQ(running.load(), 6);
    // Three ids for six tasks: the queued ones ran on the same three threads, and no extra thread
    // took part.
    EXPECT_EQ(ids.size(), 3u);
    // Idle threads above the minimum retire after their idle time.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls because nothing signals a thread's retirement to the test. The 20 s limit is far above
    // the idle time of 30 ms.
    while (pool.currentThreadNum() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pool.currentThreadNum(), 1u) << "waited 20 s for the idle threads to retire";
    EXPECT_EQ(pool.commit([] { return 3; }).get(), 3);
}

TEST(ThreadPool, WaitCoversTasksQueuedByTasksAndStopDropsTheQueue) {
    ThreadPool pool(2, 2, 1000);
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        pool.post([&] {
            // The inner task is queued before the outer one finishes, so the pool is never without
            // queued or running work until the last one ends. 50 outer and 50 inner tasks give
            // 100.
            pool.post([&] { ++done; });
            ++done;
        });
    }
    pool.wait();
    EXPECT_EQ(done.load(), 100);

    // Both threads are held in tasks while ten more are queued: the stop drops the ten, then
    // waits for the held tasks, which a helper lets go once the stop has begun.
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    std::atomic<int> afterStop{0};
    for (int i = 0; i < 2; ++i) {
        pool.post([&] {
            std::unique_lock lock(m);
            ++held;
            cv.notify_all();
            // The held tasks end once the pool no longer counts as started, so stop() has to
            // change that state before it waits for its threads; otherwise they would sit here
            // until the 60 s run out.
            cv.wait_for(lock, 60s, [&] { return !pool.isStarted(); });
        });
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held == 2; })) << "waited for both threads to take a held task";
    }
    for (int i = 0; i < 10; ++i)
        pool.post([&] { ++afterStop; });
    std::thread releaser([&] {
        while (pool.isStarted())
            std::this_thread::sleep_for(1ms);
        // Taking m first closes the gap between a task's check of the condition and its sleep, in
        // which a notification would be lost.
        std::lock_guard lock(m);
        cv.notify_all();
    });
    pool.stop();
    releaser.join();
    EXPECT_FALSE(pool.isStarted());
    EXPECT_EQ(pool.currentThreadNum(), 0u);
    EXPECT_EQ(afterStop.load(), 0);
}

TEST(ThreadPool, GlobalPoolIsOneObjectUntilExit) {
    ThreadPool& a = platform::GlobalThreadPool::instance();
    EXPECT_EQ(&a, &platform::GlobalThreadPool::instance());
    EXPECT_EQ(a.commit([] { return 5; }).get(), 5);
    platform::GlobalThreadPool::exitInstance();
    ThreadPool& b = platform::GlobalThreadPool::instance();
    // The new instance has not been started, although the old one ran a task. Comparing addresses
    // would prove little, as a new object may reuse the old memory.
    EXPECT_FALSE(b.isStarted());
    platform::GlobalThreadPool::exitInstance();
}
