#pragma once
// A stream of jobs worked on by a pool of threads and taken back in the order they were fed,
// for steps that read their rows, have them worked on in parallel and write the results in row
// order. Unlike a page-by-page run, the workers do not wait at the end of a page: the calling
// thread feeds more jobs while it takes back the finished ones. The workers run at a lower
// priority than the thread that made the pipeline: when every processor is busy, that one
// thread, taking the jobs back in order and writing them, is the one the step waits for.
// Internal to the segmentation database; not part of the library's interface.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "ZRDBStepSql.h"
#include "ZRDBUtils.h"

template <typename Job>
class OrderedPipeline {
public:
    // work(job) runs on one of `workers` threads (none with fewer than two workers: then Front
    // works each job on the calling thread). It must keep to its own job. An exception it throws
    // is thrown again by Front once the jobs before it have been taken back.
    OrderedPipeline(unsigned workers, std::function<void(Job&)> work) : m_work(std::move(work)) {
        if (workers < 2) return;
        const int nice = ThreadNice();
        m_pool.reserve(workers);
        // A thread that cannot start (no room for its stack) leaves fewer workers, or none.
        for (unsigned w = 0; w < workers && ZRDBStepSql::StartThread(m_pool, [this, nice] {
                                 GiveWay(nice);
                                 Run();
                             });
             ++w) {
        }
    }
    ~OrderedPipeline() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_pool) t.join();
    }
    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    // Jobs appended behind those already fed.
    void Feed(std::vector<Job>& jobs) {
        if (jobs.empty()) return;
        size_t wake;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (Job& job : jobs) m_slots.emplace_back(std::move(job));
            // Only as many sleeping workers as there are new jobs are woken (a wake is a system
            // call, and costly on a virtual machine); a busy worker finds the jobs on its own.
            wake = std::min(jobs.size(), m_idle);
        }
        m_pending += jobs.size();
        jobs.clear();
        for (size_t k = 0; k < wake; ++k) m_wake.notify_one();
    }

    // Feeds jobs from read until `ahead` jobs are pending or read has said that none follow:
    // read(jobs) appends the next jobs and returns false when it has come to the end (or failed).
    template <typename Read>
    void ReadAhead(size_t ahead, Read read) {
        while (!m_readAll && Pending() < ahead) {
            std::vector<Job> jobs;
            m_readAll = !read(jobs);
            Feed(jobs);
        }
    }

    // As ReadAhead with one job per row read: read(count, rows) appends up to count rows and
    // returns false when it failed; fewer rows than asked for mean the end. make(row) gives a job.
    template <typename Read, typename Make>
    void ReadRowsAhead(size_t ahead, size_t page, Read read, Make make) {
        ReadAhead(ahead, [&](std::vector<Job>& jobs) {
            ZRRowList rows;
            const bool ok = read(page, rows);
            jobs.reserve(rows.size());
            for (ZRRow& row : rows) jobs.push_back(make(std::move(row)));
            return ok && rows.size() == page;
        });
    }

    // Holds the workers back while the jobs worked on and not yet taken back weigh more than
    // `limit` in all: weigh(job) is asked by the worker once the job is done. For jobs whose
    // results are large and written more slowly than they are made, where working far ahead
    // only piles the results up in memory. A held-back worker still takes the oldest job if no
    // one has, so that the jobs keep coming back. Set before the first Feed.
    void HoldBackAbove(size_t limit, std::function<size_t(const Job&)> weigh) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_limit = limit;
        m_weigh = std::move(weigh);
    }

    // Jobs fed and not yet taken back. Only the calling thread feeds and pops, so it keeps the
    // count without the workers' lock.
    size_t Pending() const { return m_pending; }

    // The oldest job not yet taken back, once it has been worked on; nullptr when none is
    // pending. The job stays valid until Pop.
    Job* Front() { return Take(true); }
    // As Front without waiting: nullptr also while the oldest job is still being worked on.
    Job* TryFront() { return Take(false); }

    // Drops the job Front returned.
    void Pop() {
        bool release = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_slots.empty()) return;
            const bool over = m_held > m_limit;
            m_held -= m_slots.front().weight;
            m_slots.pop_front();
            --m_pending;
            if (m_next > 0) --m_next;  // indices count from the front
            release = over && m_held <= m_limit && m_idle > 0 && m_next < m_slots.size();
        }
        if (release) m_wake.notify_all();
    }

private:
    struct Slot {
        explicit Slot(Job&& j) : job(std::move(j)) {}
        Job job;
        // Set by the worker once the job and failure are final; read without the lock.
        std::atomic<bool> done{false};
        std::exception_ptr failure;
        size_t weight = 0;  // under m_lock, from HoldBackAbove's weigh
    };

    // Under m_lock: a worker may take the next job. The oldest job is always taken.
    bool MayStart() const { return m_next < m_slots.size() && (m_next == 0 || m_held <= m_limit); }

    Job* Take(bool wait) {
        // Only this thread adds or removes slots, so it may look at the front one without the
        // lock; a job finished shows in its flag, the lock is taken only to wait for one.
        if (m_pending == 0) return nullptr;
        Slot& slot = m_slots.front();
        if (m_pool.empty()) {
            if (!slot.done.load(std::memory_order_relaxed)) m_work(slot.job);
            slot.done.store(true, std::memory_order_relaxed);
            return &slot.job;
        }
        if (!slot.done.load(std::memory_order_acquire)) {
            if (!wait) return nullptr;
            std::unique_lock<std::mutex> guard(m_lock);
            ++m_waiting;
            m_done.wait(guard, [&] { return slot.done.load(std::memory_order_acquire); });
            --m_waiting;
        }
        if (slot.failure) std::rethrow_exception(slot.failure);
        return &slot.job;
    }

    // How much the workers give way to the thread that made the pipeline (nice values).
    static constexpr int kWorkerNice = 5;

    // The nice value of the calling thread (0 when it cannot be read).
    static int ThreadNice() {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        return errno == 0 ? nice : 0;
    }

    // Lowers the calling worker's priority below that of the pipeline's maker; a thread may
    // always lower its own, and a failure leaves it as it was.
    static void GiveWay(int makerNice) {
        const int nice = std::min(makerNice + kWorkerNice, 19);
        if (nice > ThreadNice()) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
    }

    void Run() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            if (!m_stop && !MayStart()) {
                ++m_idle;
                m_wake.wait(guard, [&] { return m_stop || MayStart(); });
                --m_idle;
            }
            if (m_stop) return;
            // References into a deque stay valid while others are pushed behind or popped in front.
            Slot& slot = m_slots[m_next++];
            guard.unlock();
            std::exception_ptr failure;
            size_t weight = 0;
            try {
                m_work(slot.job);
                if (m_weigh) weight = m_weigh(slot.job);
            } catch (...) {
                failure = std::current_exception();
            }
            guard.lock();
            slot.failure = failure;
            slot.weight = weight;
            m_held += weight;
            slot.done.store(true, std::memory_order_release);
            // Only the calling thread waits, and only for the front job.
            if (m_waiting > 0) m_done.notify_all();
        }
    }

    std::function<void(Job&)> m_work;
    mutable std::mutex m_lock;
    std::condition_variable m_wake, m_done;
    std::deque<Slot> m_slots;
    size_t m_next = 0;  // the first slot no worker has taken
    size_t m_pending = 0;  // m_slots.size(), the calling thread's own
    int m_waiting = 0;     // under m_lock: the calling thread waits for a job
    size_t m_idle = 0;     // under m_lock: workers waiting for a job
    size_t m_held = 0;     // under m_lock: weight of the jobs done and not taken back
    size_t m_limit = SIZE_MAX;
    std::function<size_t(const Job&)> m_weigh;
    bool m_stop = false;
    bool m_readAll = false;  // the calling thread's own
    std::vector<std::thread> m_pool;
};

// Takes back up to `count` jobs of a pipeline in feeding order and hands each to
// write(job, batch), which returns 0 to go on; readAhead() is called before each job. The writes
// go in write batches (a transaction each) that are open only while finished jobs are at hand:
// the copy's statement lock is never held while this thread waits for a worker, so a job may run
// statements of its own. taken: the jobs taken back. Returns the first non-zero code of write.
// batches false: write takes the statement lock itself where it needs it (the batches it is
// handed then hold neither the lock nor a transaction).
template <typename Job, typename ReadAhead, typename Write>
int32_t TakeBackInBatches(ZRDBLib& lib, OrderedPipeline<Job>& pipeline, size_t count, ReadAhead readAhead, Write write,
                          size_t& taken, bool batches = true) {
    taken = 0;
    while (taken < count) {
        readAhead();
        Job* job = pipeline.Front();
        if (!job) return 0;
        ZRDBStepSql::WriteBatch batch(lib, batches);
        do {
            const int32_t rc = write(*job, batch);
            if (rc != 0) return rc;
            pipeline.Pop();
            if (++taken == count) return 0;
            readAhead();
        } while ((job = pipeline.TryFront()) != nullptr);
    }
    return 0;
}
