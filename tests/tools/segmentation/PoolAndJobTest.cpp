// The worker pool and the cut job record.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>

#include "ConvertJob.h"
#include "ThreadPool.h"

namespace {

// One worker makes the run order observable: the 50 tasks push into a plain vector without a lock,
// which works only because a single thread writes it and the test reads it after the pool's scope
// has ended.
TEST(ThreadPool, FirstInFirstOutAndDrainedAtDestruction) {
    std::vector<int> order;
    // The vector and the promise stand outside the block because queued tasks still run while the
    // pool is being destroyed. Declared inside after the pool, they would be gone before the tasks
    // that use them.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    {
        ThreadPool pool(1);
        EXPECT_EQ(pool.WorkerCount(), 1u);
        pool.Enqueue([open] { open.wait(); });  // holds the worker until everything is queued
        for (int i = 0; i < 50; ++i) pool.Enqueue([&order, i] { order.push_back(i); });
        gate.set_value();
    }  // the destructor runs what is still queued
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, ExceptionsAndNestedTasks) {
    ThreadPool pool(3);
    // The exception does not end the worker thread. It is kept in the task's future and thrown
    // again by get() in the test's thread.
    std::future<void> bad = pool.Enqueue([] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(bad.get(), std::runtime_error);
    std::atomic<int> inner{0};
    std::future<void> nested;
    std::promise<void> queued;
    // The outer get() returns only after the outer task has assigned `nested`, so the later
    // nested.get() reads a finished value. The pool is declared first and so destroyed last, after
    // the locals the tasks refer to; waiting for both futures is what keeps those references
    // valid.
    pool.Enqueue([&] {
            nested = pool.Enqueue([&] { ++inner; });
            queued.set_value();
        })
        .get();
    queued.get_future().get();
    nested.get();
    EXPECT_EQ(inner.load(), 1);
    // A request for zero workers is raised to one, since a pool without a worker would never run
    // its queue.
    EXPECT_EQ(ThreadPool::WorkersFor(0), 1u);
    EXPECT_EQ(ThreadPool::WorkersFor(6), 6u);
    EXPECT_GE(ThreadPool().WorkerCount(), 1u);
}

TEST(ConvertJob, NamesNumbersAndOrder) {
    struct ItemCase {
        const char* item;
        int64_t layer;
    };
    // A text with the prefix but no number gives 0, while a missing or a second underscore gives
    // -1. A sign is read as part of the number, so Layer_-4 gives -4.
    const ItemCase items[] = {{"Layer_12", 12}, {"Layer_x", 0}, {"Layer12", -1}, {"Layer_1_2", -1}, {"Layer_-4", -4}};
    for (const auto& c : items) EXPECT_EQ(ConvertJob::LayerNumberOfItem(c.item), c.layer) << c.item;

    ZRGeomSegConvertOptions options;
    ConvertJob single = ConvertJob::Make("db", "chip", "Layer_3", options, false, 0, 0);
    EXPECT_EQ(single.sourceTable, "chip_Layer_3");
    EXPECT_EQ(single.resultTable, "Cut_chipLLayer3");
    EXPECT_EQ(single.options.layerId, 3);
    // The flag set to true selects the name with row and column, here chip + L3 + R0 + C1. With
    // false the row and column do not enter the name.
    EXPECT_EQ(ConvertJob::Make("db", "chip", "Layer_3", options, true, 0, 1).resultTable, "chipL3R0C1");
    EXPECT_EQ(ConvertJob::ResultTableName("chip", -1, false, 0, 0), "Cut_chipLLayer-1");

    ConvertJob defaults;
    EXPECT_EQ(defaults.options.mainFieldHeight, 100000000);
    EXPECT_EQ(defaults.options.subFieldWidth, 1000000);
    EXPECT_EQ(defaults.options.ratio, 1.0f);
    EXPECT_EQ(defaults.options.subFieldCountX, 100);
    EXPECT_EQ(defaults.options.mainFieldCountY, 1);
    EXPECT_EQ(defaults.mainRow, 0);

    std::vector<ConvertJob> jobs{ConvertJob::Make("d", "chip2", "Layer_1", options, false, 0, 0),
                                 ConvertJob::Make("d", "chip", "Layer_3", options, true, 1, 0),
                                 ConvertJob::Make("d", "chip", "Layer_3", options, true, 0, 1),
                                 ConvertJob::Make("d", "chip", "Layer_1", options, false, 0, 0),
                                 ConvertJob::Make("d", "chip", "Layer_3", options, true, 0, 0)};
    // The set shows the jobs' own ordering: base name, then layer, row and column. Sorting by
    // result table would differ, as Cut_chip2LLayer1 comes before Cut_chipLLayer1 as text.
    std::set<ConvertJob> ordered(jobs.begin(), jobs.end());
    std::vector<std::string> names;
    for (const ConvertJob& j : ordered) names.push_back(j.resultTable);
    EXPECT_EQ(names, (std::vector<std::string>{"Cut_chipLLayer1", "chipL3R0C0", "chipL3R0C1", "chipL3R1C0",
                                               "Cut_chip2LLayer1"}));
    // The database name takes no part in the ordering, so this job equals the one from "d" and is
    // refused. A set filled from two databases would keep just one of them.
    EXPECT_FALSE(ordered.insert(ConvertJob::Make("other", "chip", "Layer_3", options, true, 0, 0)).second);
}

}  // namespace
