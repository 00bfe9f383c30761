#pragma once
// One event loop (a Boost.Asio io_context) run by one thread of its own, with timers.
//
// Everything queued to the loop and every timer callback runs on the loop thread, one at a
// time, in the order queued. The io_context is reachable for sockets and resolvers that must
// run on the same thread (WebSocket clients, TCP clients).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {

using TimerId = uint64_t;
// The id that names no timer (all bits set).
inline constexpr TimerId kInvalidTimerId = ~TimerId(0);
// Repeat count of a timer that fires until it is killed.
inline constexpr uint32_t kInfiniteRepeat = ~uint32_t(0);

class EventLoopThread {
public:
    enum class Status { Stopped, Starting, Running, Stopping };
    using TimerCallback = std::function<void(TimerId)>;

    EventLoopThread();
    // Stops the loop and joins the thread; queued work that has not run is dropped.
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    // Starts the thread and returns once its loop runs. False when it was started before
    // (a loop thread runs once; make a new object to run again).
    bool start();
    // Asks the loop to stop; returns at once. Callable from any thread, the loop's included.
    void stop();
    // Waits for the thread to end (no-op from the loop thread itself or when never started).
    void join();

    Status status() const { return m_status.load(); }
    bool isRunning() const { return m_status.load() == Status::Running; }
    bool isInLoopThread() const;

    // Runs fn at once when called on the loop thread, else queues it.
    void runInLoop(std::function<void()> fn);
    // Always queues fn; it runs after everything queued before it.
    void queueInLoop(std::function<void()> fn);

    // A fresh timer id, unique for this loop; usable with setTimer from any thread.
    TimerId generateTimerId();
    // Arms a timer under a given id: fires after timeoutMs milliseconds, `repeat` times
    // (kInfiniteRepeat: until killed), each time calling cb(id) on the loop thread.
    // Thread-safe. A timeout below 0 counts as 0.
    void setTimer(TimerId id, int timeoutMs, TimerCallback cb, uint32_t repeat = 1);
    // One-shot timer with a new id; returns the id.
    TimerId setTimeout(int timeoutMs, TimerCallback cb);
    // Repeating timer with a new id; returns the id.
    TimerId setInterval(int intervalMs, TimerCallback cb);
    // Cancels the timer; an id that names no (live) timer is ignored. Thread-safe: once it
    // returns, the timer's callback does not start any more (a run already under way on the
    // loop thread finishes).
    void killTimer(TimerId id);
    // Number of armed timers (for tests and diagnostics).
    size_t timerCount() const;

    boost::asio::io_context& context() { return m_context; }

private:
    struct Timer;
    void arm(const std::shared_ptr<Timer>& timer);
    void onTimer(TimerId id, const boost::system::error_code& ec);
    void run();

    boost::asio::io_context m_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    std::thread m_thread;
    std::atomic<std::thread::id> m_loopThreadId{};
    std::atomic<Status> m_status{Status::Stopped};
    std::atomic<bool> m_started{false};
    std::atomic<TimerId> m_nextTimerId{1};

    mutable std::mutex m_timerMutex;
    std::map<TimerId, std::shared_ptr<Timer>> m_timers;
};

}  // namespace platform
