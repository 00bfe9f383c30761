/*
 * Checks an event whose signal is used up by waiting: Set releases the threads waiting at that
 * moment, or is kept for the next Wait if there are none. The threaded tests watch GetWaiterCount
 * before they call Set, so the outcome does not depend on how fast the threads start.
 */
#include "foundation/SyncEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using Travine::SyncEvent;

namespace {

// Waits (bounded) until the predicate holds; the tests never sleep for a fixed time.
template <typename Pred>
bool Eventually(Pred pred)
{
    // Five seconds bound a failing test only; a condition that holds ends the loop at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(SyncEventTest, WaitOnSetEventReturnsAtOnceAndClearsTheFlag)
{
    SyncEvent event;
    event.Set();
    event.Wait();
    EXPECT_FALSE(event.IsSet());
    // The signal was consumed: the next timed wait runs into its time-out.
    EXPECT_FALSE(event.Wait(0u));
    EXPECT_FALSE(event.Wait(5u));
    event.Set();
    EXPECT_TRUE(event.Wait(0u));
    EXPECT_FALSE(event.IsSet());
}

TEST(SyncEventTest, SetWakesEveryThreadWaitingAtThatMoment)
{
    SyncEvent event;
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            event.Wait();
            ++returned;
        });
    // All four must be waiting before Set. A thread arriving later could find the signal already
    // used up and block for good, and join with it.
    ASSERT_TRUE(Eventually([&] { return event.GetWaiterCount() == 4; }));
    EXPECT_EQ(returned.load(), 0);
    event.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(returned.load(), 4);
    EXPECT_FALSE(event.IsSet());
}

TEST(SyncEventTest, TimedWaitReturnsTrueWhenSetFromAnotherThread)
{
    SyncEvent event;
    std::atomic<bool> result{false};
    std::thread waiter([&] { result = event.Wait(10000u); });
    ASSERT_TRUE(Eventually([&] { return event.GetWaiterCount() == 1; }));
    event.Set();
    waiter.join();
    EXPECT_TRUE(result.load());
    EXPECT_FALSE(event.IsSet());
}

TEST(SyncEventTest, ResetDropsAPendingSignal)
{
    SyncEvent event;
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(1u));
}
