// Jobs worked on by a pool and taken back in the order they were fed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "DbFixture.h"
#include "ZRGeomSegShapes.h"
#include "db/OrderedPipeline.h"
#include "db/ZRDBStepSql.h"

namespace {

struct Job {
    int index = 0;
    int square = -1;
};

std::vector<Job> Jobs(int from, int to) {
    std::vector<Job> jobs;
    for (int i = from; i < to; ++i) jobs.push_back(Job{i, -1});
    return jobs;
}

// Later jobs finish first (the first of every five sleeps longest), and more jobs are fed while
// the first ones are taken back: each comes back once, in feeding order, worked on.
TEST(OrderedPipelineTest, JobsComeBackInFeedingOrderWhileMoreAreFed) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        OrderedPipeline<Job> pipeline(workers, [](Job& job) {
            std::this_thread::sleep_for(std::chrono::microseconds(job.index % 5 == 0 ? 3000 : 100));
            job.square = job.index * job.index;
        });
        std::vector<Job> jobs = Jobs(0, 20);
        pipeline.Feed(jobs);
        EXPECT_TRUE(jobs.empty());
        int next = 0;
        for (Job* job; (job = pipeline.Front()) != nullptr; pipeline.Pop(), ++next) {
            EXPECT_EQ(job->index, next);
            EXPECT_EQ(job->square, next * next);
            if (next == 10) {
                std::vector<Job> more = Jobs(20, 45);
                pipeline.Feed(more);
            }
        }
        EXPECT_EQ(next, 45);
        EXPECT_EQ(pipeline.Pending(), 0u);
    }
}

// A job that throws hands its exception to the caller when its turn comes, after the jobs before
// it; the pipeline then ends cleanly with jobs still pending.
TEST(OrderedPipelineTest, AFailingJobThrowsAtItsTurn) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        OrderedPipeline<Job> pipeline(workers, [](Job& job) {
            if (job.index == 3) throw std::runtime_error("job 3");
            job.square = job.index * job.index;
        });
        std::vector<Job> jobs = Jobs(0, 30);
        pipeline.Feed(jobs);
        for (int i = 0; i < 3; ++i, pipeline.Pop()) ASSERT_EQ(pipeline.Front()->square, i * i);
        EXPECT_THROW(pipeline.Front(), std::runtime_error);
    }
}

// With a slow taker, the workers stop starting jobs once the jobs done and not taken back weigh
// more than the limit: what is done ahead stays within the limit plus one job per worker. A job
// heavier than the limit by itself still comes back (the oldest job is always worked on), and
// every job comes back once, in order.
TEST(OrderedPipelineTest, HoldsTheWorkersBackWhileTheJobsDoneWeighMoreThanTheLimit) {
    constexpr unsigned kWorkers = 4;
    struct Case {
        const char* name;
        size_t limit;
        int heavyEvery;  // every such job weighs 100 instead of 1 (0: none)
        int bound;       // most jobs done ahead of the taker
    };
    const Case cases[] = {{"light", 3, 0, 3 + kWorkers}, {"heavy", 3, 10, 3 + kWorkers}, {"none", SIZE_MAX, 0, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> done{0}, taken{0}, mostAhead{0};
        OrderedPipeline<Job> pipeline(kWorkers, [&](Job& job) {
            job.square = job.index * job.index;
            const int ahead = ++done - taken.load();
            for (int seen = mostAhead.load(); ahead > seen && !mostAhead.compare_exchange_weak(seen, ahead);) {
            }
        });
        pipeline.HoldBackAbove(c.limit, [&c](const Job& job) -> size_t {
            return c.heavyEvery > 0 && job.index % c.heavyEvery == 0 ? 100 : 1;
        });
        std::vector<Job> jobs = Jobs(0, 60);
        pipeline.Feed(jobs);
        int next = 0;
        for (Job* job; (job = pipeline.Front()) != nullptr; ++next) {
            ASSERT_EQ(job->index, next);
            ASSERT_EQ(job->square, next * next);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            ++taken;
            pipeline.Pop();
        }
        EXPECT_EQ(next, 60);
        // Without a limit the workers run through every job while the taker sleeps on the first.
        EXPECT_LE(mostAhead.load(), c.bound);
        if (c.limit == SIZE_MAX) {
            EXPECT_GT(mostAhead.load(), static_cast<int>(3 + kWorkers));
        }
    }
}

// What the jobs hold is freed once each: that of the jobs taken back while the pipeline runs
// (with workers, by the worker that takes a job after them), and that of the jobs still pending
// or taken back last when the pipeline ends.
TEST(OrderedPipelineTest, FreesWhatTheJobsHold) {
    struct Owning {
        int index = 0;
        std::shared_ptr<std::string> buffer;
    };
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        std::vector<std::weak_ptr<std::string>> held;
        auto feed = [&](OrderedPipeline<Owning>& pipeline, int from, int to) {
            std::vector<Owning> jobs;
            for (int i = from; i < to; ++i) {
                jobs.push_back(Owning{i, std::make_shared<std::string>(100, 'x')});
                held.push_back(jobs.back().buffer);
            }
            pipeline.Feed(jobs);
        };
        {
            OrderedPipeline<Owning> pipeline(workers,
                                             [](Owning& job) { job.buffer->append(std::to_string(job.index)); });
            feed(pipeline, 0, 20);
            for (int i = 0; i < 20; ++i, pipeline.Pop())
                ASSERT_EQ(*pipeline.Front()->buffer, std::string(100, 'x') + std::to_string(i));
            feed(pipeline, 20, 40);
            for (int i = 20; i < 30; ++i, pipeline.Pop()) ASSERT_EQ(pipeline.Front()->index, i);
            // Jobs 20 to 39 were all taken by workers after the first twenty came back.
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(held[static_cast<size_t>(i)].expired()) << i;
        }
        for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].expired()) << i;
    }
}

// With every processor busy, the thread that takes the jobs back in order must not wait behind
// its own workers: they run at a lower priority than it, and it keeps its own.
TEST(OrderedPipelineTest, WorkersRunBelowTheThreadThatMadeThePipeline) {
    auto nice = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
    std::thread maker([&] {
        const int own = nice();
        if (own >= 19) return;  // nothing lower to go to
        OrderedPipeline<Job> pipeline(4, [&nice](Job& job) { job.square = nice(); });
        std::vector<Job> jobs = Jobs(0, 16);
        pipeline.Feed(jobs);
        for (Job* job; (job = pipeline.Front()) != nullptr; pipeline.Pop()) EXPECT_GT(job->square, own) << job->index;
        EXPECT_EQ(nice(), own);
    });
    maker.join();
}

// The runner over a known number of indices: every index is produced once and consumed in
// order; the first non-zero code of consume ends the run with that code; an exception of produce
// reaches the caller after the indices before it were consumed, and nothing after it is.
TEST(OrderedParallelTest, ConsumesInOrderAndStopsAtTheFirstCodeOrFailure) {
    struct Case {
        const char* name;
        size_t stopAt;   // consume returns 7 here (n: never)
        size_t throwAt;  // produce throws here (n: never)
        size_t consumed;
    };
    constexpr size_t n = 200;
    const Case cases[] = {{"all", n, n, n}, {"code", 120, n, 121}, {"throw", n, 90, 90}, {"one", n, n, n}};
    for (unsigned workers : {1u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " workers " + std::to_string(workers));
            const size_t count = std::string(c.name) == "one" ? 1 : n;
            std::vector<std::atomic<int>> produced(count);
            std::vector<size_t> order;
            auto run = [&] {
                return ZRDBStepSql::OrderedParallel(
                    count, workers,
                    [&](size_t i) {
                        if (i == c.throwAt) throw std::runtime_error("produce");
                        // Later indices finish first now and then.
                        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                        ++produced[i];
                    },
                    [&](size_t i) -> int32_t {
                        EXPECT_EQ(produced[i].load(), 1);
                        order.push_back(i);
                        return i == c.stopAt ? 7 : 0;
                    });
            };
            if (c.throwAt < n) {
                EXPECT_THROW(run(), std::runtime_error);
            } else {
                EXPECT_EQ(run(), c.stopAt < n ? 7 : 0);
            }
            const size_t expected = std::min(c.consumed, count);
            ASSERT_EQ(order.size(), expected);
            for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
            for (size_t i = 0; i < count; ++i) EXPECT_LE(produced[i].load(), 1);
        }
    }
}

class OrderedPipelineDbTest : public DbFixture {};

// Jobs that run statements of their own on the copy while the jobs before them are written: the
// writing holds the copy's statement lock only while finished jobs are at hand, never while it
// waits for a worker (which would wait for the lock in turn).
TEST_F(OrderedPipelineDbTest, JobsRunStatementsWhileTheJobsBeforeThemAreWritten) {
    ZRGeomSegShapes set("Pipeline", "Layer");
    ASSERT_EQ(set.lastError, 0);
    ZRDBLib& lib = *set.GetDBLib();
    ASSERT_EQ(lib.Exec("CREATE TABLE squares (n INTEGER, square INTEGER);"), SQLITE_OK);
    OrderedPipeline<Job> pipeline(4, [&lib](Job& job) {
        std::string square;
        if (lib.QueryScalar("SELECT " + std::to_string(job.index) + " * " + std::to_string(job.index) + ";", square) == 0)
            job.square = std::stoi(square);
    });
    std::vector<Job> jobs = Jobs(0, 300);
    pipeline.Feed(jobs);
    size_t taken = 0;
    const int32_t rc = TakeBackInBatches(
        lib, pipeline, 1000, [] {},
        [&lib](Job& job, ZRDBStepSql::WriteBatch&) {
            return lib.Exec("INSERT INTO squares VALUES (" + std::to_string(job.index) + ", " + std::to_string(job.square) +
                            ");") == SQLITE_OK
                       ? 0
                       : 1;
        },
        taken);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(taken, 300u);
    std::string wrong;
    ASSERT_EQ(lib.QueryScalar("SELECT count(*) FROM squares WHERE square != n * n OR n != rowid - 1;", wrong), 0);
    EXPECT_EQ(wrong, "0");
}

}  // namespace
