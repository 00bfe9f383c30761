// Jobs worked on by a pool and taken back in the order they were fed.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "DbFixture.h"
#include "ZRGeomSegShapes.h"
#include "db/OrderedPipeline.h"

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
