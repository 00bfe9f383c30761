/*
 * Tests EventLoopThread from outside: the test starts the loop, hands it work and timers, and
 * learns what happened through promises, atomics or a mutex. Waits for a callback carry a limit of
 * 20 s, so a lost one fails the case instead of leaving it waiting for good. To show that
 * something did not happen, a case sets a later timer and checks its counters once that has fired,
 * relying on the order of deadlines and not on a fixed sleep.
 */
#include "eventloop/EventLoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::EventLoopThread;
using platform::TimerId;

TEST(EventLoopThread, QueuedWorkRunsOnTheLoopThreadInOrder) {
    EventLoopThread loop;
    ASSERT_TRUE(loop.start());
    EXPECT_TRUE(loop.isRunning());
    // A second start on a running loop is refused, and the work below still runs on the first one.
    EXPECT_FALSE(loop.start());
    std::vector<int> order;
    std::promise<std::thread::id> ran;
    for (int i = 0; i < 5; ++i) {
        // i is copied because the loop variable changes before the work may run. order needs no
        // lock: the loop thread alone writes it, and the test reads it after the future below is
        // ready.
        loop.queueInLoop([&, i] { order.push_back(i); });
    }
    // Queued last, so its result also proves that the five entries before it have run.
    loop.queueInLoop([&] { ran.set_value(std::this_thread::get_id()); });
    auto ranOn = ran.get_future();
    ASSERT_EQ(ranOn.wait_for(20s), std::future_status::ready) << "waited for queued work to run on the loop";
    auto loopId = ranOn.get();
    EXPECT_NE(loopId, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    // runInLoop on the loop thread runs at once, before work queued ahead of it.
    std::promise<std::vector<int>> nested;
    loop.queueInLoop([&] {
        // Shared ownership keeps the vector alive after this outer callback returns, which happens
        // before the two callbacks it queues can run.
        auto seen = std::make_shared<std::vector<int>>();
        loop.queueInLoop([seen] { seen->push_back(2); });
        loop.runInLoop([seen] { seen->push_back(1); });
        loop.queueInLoop([seen, &nested] { nested.set_value(*seen); });
    });
    auto seen = nested.get_future();
    ASSERT_EQ(seen.wait_for(20s), std::future_status::ready) << "waited for the nested work to run on the loop";
    EXPECT_EQ(seen.get(), (std::vector<int>{1, 2}));
    loop.stop();
    loop.join();
    // The status is read only after join() has waited for the thread to end.
    EXPECT_EQ(loop.status(), EventLoopThread::Status::Stopped);
}

TEST(EventLoopThread, OneShotTimerFiresOnceAndKilledTimerNever) {
    EventLoopThread loop;
    loop.start();
    std::atomic<int> fired{0};
    std::atomic<int> killedFired{0};
    std::promise<TimerId> firedId;
    TimerId killed = loop.setTimeout(30, [&](TimerId) { ++killedFired; });
    TimerId id = loop.setTimeout(10, [&](TimerId t) {
        ++fired;
        firedId.set_value(t);
    });
    EXPECT_NE(id, killed);
    loop.killTimer(killed);
    auto firedOf = firedId.get_future();
    ASSERT_EQ(firedOf.wait_for(20s), std::future_status::ready) << "waited for the one-shot timer to fire";
    EXPECT_EQ(firedOf.get(), id);
    // Timers fire in the order of their deadlines: once one due after the killed timer has
    // fired, the killed timer's deadline has passed.
    std::promise<void> later;
    loop.setTimeout(60, [&](TimerId) { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(20s), std::future_status::ready) << "waited for a timer due after the killed one";
    // later is fulfilled from inside its timer callback. Work that runs on the same thread after
    // that callback has returned shows that the loop is done with it, so the timer count read
    // below is settled.
    std::promise<void> flushed;
    loop.queueInLoop([&] { flushed.set_value(); });
    ASSERT_EQ(flushed.get_future().wait_for(20s), std::future_status::ready) << "waited for a flush through the loop";
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(killedFired.load(), 0);
    EXPECT_EQ(loop.timerCount(), 0u);
    loop.killTimer(id);  // already fired: ignored
    loop.killTimer(platform::kInvalidTimerId);
}

TEST(EventLoopThread, IdMadeOnCallerThreadAndTimerKilledFromItsOwnCallback) {
    EventLoopThread loop;
    loop.start();
    // The id exists before the timer does, so the caller holds it before the first shot can run.
    TimerId id = loop.generateTimerId();
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    loop.setTimer(id, 1, [&](TimerId t) {
        // The lock is held while killTimer runs on the loop thread, so killTimer must not wait for
        // the very callback that is calling it.
        std::lock_guard lock(m);
        if (++count == 3) {
            loop.killTimer(t);
        }
        cv.notify_all();
    }, platform::kInfiniteRepeat);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return count >= 3; })) << "waited for three shots of the repeating timer";
    // Released before the next wait: a stray fourth shot would otherwise block on the mutex, hold
    // up the loop and keep the later timer from firing, instead of being counted.
    lock.unlock();
    // A repeat would have been due before this later one-shot timer fires.
    std::promise<void> later;
    loop.setTimeout(10, [&](TimerId) { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(20s), std::future_status::ready) << "waited for a one-shot timer due after a repeat";
    lock.lock();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(EventLoopThread, KillRacingWithFiringFromManyThreadsIsSafe) {
    // A callback already taken off the queue when killTimer runs may still finish (the
    // contract allows it), so the check is that no killed timer fires later on.
    EventLoopThread loop;
    loop.start();
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    std::atomic<int> killed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Timeouts of 0, 1 and 2 ms put kills close to the moment of firing. fired may end
                // anywhere from 0 to 800, so it is not compared with a fixed number.
                TimerId id = loop.setTimeout(i % 3, [&](TimerId) { ++fired; });
                loop.killTimer(id);
                ++killed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(killed.load(), 800);
    EXPECT_EQ(loop.timerCount(), 0u);

    // Drain what the loop already holds, then let the longest killed timeout pass well over.
    std::promise<void> drained;
    loop.queueInLoop([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(20s), std::future_status::ready) << "waited for the loop to drain";
    const int firedAfterKills = fired.load();
    std::promise<void> later;
    // 30 ms is well past the longest killed timeout of 2 ms, so a killed timer that was still
    // pending would fire before this one and raise the count.
    loop.setTimeout(30, [&](TimerId) { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(20s), std::future_status::ready) << "waited for a later timer to fire";
    EXPECT_EQ(fired.load(), firedAfterKills);
    loop.stop();
    loop.join();
}
