#include "foundation/KernelEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Travine;
using Clock = std::chrono::steady_clock;

TEST(KernelEvent, ZeroTimeOutAnswersAtOnce)
{
    CKernelEvent event;
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(0));  // waiting does not clear
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(KernelEvent, SetBeforeALongWaitReturnsAtOnce)
{
    CKernelEvent event;
    event.Set();
    const auto start = Clock::now();
    EXPECT_TRUE(event.Wait(0xFFFFFFFFu));  // beyond ten days: cut, and not waited for anyway
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "the wait did not see the event set before it";
}

TEST(KernelEvent, UnsetWaitTimesOut)
{
    CKernelEvent event;
    const auto start = Clock::now();
    EXPECT_FALSE(event.Wait(50));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

TEST(KernelEvent, OneSetWakesEveryWaiter)
{
    CKernelEvent event;
    std::atomic<int> waiting{0};
    std::atomic<int> woken{0};
    auto waiter = [&] {
        ++waiting;
        // Polls as the workers do, so a Set that lands before the wait still counts.
        while (!event.Wait(40000)) {
        }
        ++woken;
    };
    std::thread a(waiter), b(waiter);
    while (waiting.load() < 2)
        std::this_thread::yield();
    const auto start = Clock::now();
    event.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    // Far below the waiters' own 40 s time-out: the set woke them.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "the set did not wake both waiters";
}
