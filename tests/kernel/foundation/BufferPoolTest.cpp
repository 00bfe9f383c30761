/*
 * Checks a pool that lends out byte buffers: the order of reuse, the state a buffer comes back in,
 * the limit on idle ones and use from several threads. A test borrows with Get, works on the
 * buffer alone and returns it with Put, after which the pool may hand it to someone else or free
 * it. The counters tell which of the two happened.
 */
#include "foundation/BufferPool.h"
#include "foundation/DataBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

using Travine::BufferPool;
using Travine::CDataBuffer;

TEST(BufferPoolTest, ReusedBuffersComeBackEmptyAndZeroedInOrder)
{
    BufferPool pool;
    CDataBuffer* first = pool.Get(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetSize(), 0u);
    EXPECT_EQ(first->GetCapacity(), 2048u);  // default construction
    const char text[] = "abcdef";
    ASSERT_TRUE(first->Append(text, 6));
    // Taken while the first is still on loan, so the pool has to supply a different buffer and two
    // end up idle.
    CDataBuffer* second = pool.Get(1);
    ASSERT_TRUE(pool.Put(first));
    ASSERT_TRUE(pool.Put(second));
    EXPECT_EQ(pool.GetIdleCount(), 2u);

    // Front out, back in: the first buffer put is the first handed out again, emptied.
    CDataBuffer* again = pool.Get(1);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->GetSize(), 0u);
    EXPECT_EQ(std::memcmp(again->GetData(), "\0\0\0\0\0\0", 6), 0);
    EXPECT_FALSE(pool.Put(nullptr));
    EXPECT_EQ(pool.Get(3), nullptr);
    pool.Put(again);
}

TEST(BufferPoolTest, ConstructionValuesAndTheIdleLimit)
{
    BufferPool pool;
    pool.SetBufferSize(64, 64);
    pool.SetMaxCount(1);
    CDataBuffer* a = pool.Get(1);
    CDataBuffer* b = pool.Get(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->GetCapacity(), 64u);
    EXPECT_EQ(b->GetWordSize(), 0u);
    ASSERT_TRUE(pool.Put(a));
    // Read before Put, because Put frees this buffer and the pointer is dead afterwards.
    const uint32_t bCapacity = b->GetCapacity() + b->GetWordCapacity();
    ASSERT_TRUE(pool.Put(b));  // beyond the limit: freed
    EXPECT_EQ(pool.GetIdleCount(), 1u);
    EXPECT_EQ(pool.GetDiscardCount(), 1u);
    EXPECT_EQ(pool.GetLastDiscardCapacity(), bCapacity);
    pool.Clear();
    EXPECT_EQ(pool.GetIdleCount(), 0u);
    EXPECT_EQ(pool.GetDiscardCount(), 0u);
}

TEST(BufferPoolTest, ThreadsShareOnePoolWithoutHandingABufferOutTwice)
{
    BufferPool pool;
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                CDataBuffer* buffer = pool.Get(1);
                if (!buffer) {
                    clash = true;
                    return;
                }
                // Marks run from 1 to 4, so none can be mistaken for a zeroed byte.
                const uint8_t mark = static_cast<uint8_t>(t + 1);
                buffer->Append(&mark, 1);
                // Gives another thread the chance to get the same buffer between the write and the
                // check.
                std::this_thread::yield();
                if (buffer->GetSize() != 1 || buffer->GetData()[0] != mark)
                    clash = true;
                pool.Put(buffer);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(clash.load());
    // Each thread holds one buffer at a time, so four are enough for the whole run.
    EXPECT_LE(pool.GetIdleCount(), 4u);
}
