/*
 * Runs a Boost.Asio io_context on one dedicated thread and layers timers, keyed by id, over it.
 * start() launches run() and blocks until a first handler has executed; stop() makes run() return
 * and join() collects the thread. A timer passes from setTimer() through arm() to onTimer(), which
 * looks its id up in m_timers, rearms or removes it, then calls the callback. m_timerMutex guards
 * that map and the timers in it.
 */
#include "eventloop/EventLoopThread.h"

#include <boost/asio/post.hpp>
#include <condition_variable>

namespace platform {

struct EventLoopThread::Timer {
    Timer(boost::asio::io_context& ctx, TimerId id, int ms, TimerCallback cb, uint32_t repeat)
        : timer(ctx), id(id), intervalMs(ms), callback(std::move(cb)), repeat(repeat) {}
    boost::asio::steady_timer timer;
    TimerId id;
    int intervalMs;
    TimerCallback callback;
    uint32_t repeat;  // firings left; kInfiniteRepeat never counts down
};

// The work guard keeps m_context.run() from returning while nothing is queued.
EventLoopThread::EventLoopThread() : m_guard(boost::asio::make_work_guard(m_context)) {}

EventLoopThread::~EventLoopThread() {
    stop();
    join();
    if (m_thread.joinable()) {
        // Destroyed from its own loop thread: the thread ends on its own once run() returns.
        m_thread.detach();
    }
    std::lock_guard lock(m_timerMutex);
    m_timers.clear();
}

bool EventLoopThread::start() {
    if (m_started.exchange(true)) {
        return false;
    }
    m_status = Status::Starting;
    std::mutex readyMutex;
    std::condition_variable readyCv;
    bool ready = false;
    // The first handler the loop runs tells us it is up.
    boost::asio::post(m_context, [&] {
        // Notifying under the lock keeps start() from returning, and so destroying these locals,
        // before notify_all() is done.
        std::lock_guard lock(readyMutex);
        ready = true;
        readyCv.notify_all();
    });
    m_thread = std::thread([this] { run(); });
    std::unique_lock lock(readyMutex);
    readyCv.wait(lock, [&] { return ready; });
    return true;
}

void EventLoopThread::run() {
    m_loopThreadId = std::this_thread::get_id();
    Status expected = Status::Starting;
    // Moves to Running only from Starting, so a Stopping set by an early stop() is not
    // overwritten.
    m_status.compare_exchange_strong(expected, Status::Running);
    m_context.run();
    m_status = Status::Stopped;
}

void EventLoopThread::stop() {
    Status s = m_status.load();
    if (s == Status::Stopped && !m_thread.joinable()) {
        return;
    }
    if (s != Status::Stopped) {
        m_status = Status::Stopping;
    }
    m_guard.reset();
    m_context.stop();
}

void EventLoopThread::join() {
    if (m_thread.joinable() && !isInLoopThread()) {
        m_thread.join();
    }
}

bool EventLoopThread::isInLoopThread() const {
    return m_loopThreadId.load() == std::this_thread::get_id();
}

void EventLoopThread::runInLoop(std::function<void()> fn) {
    if (isInLoopThread()) {
        fn();
        return;
    }
    queueInLoop(std::move(fn));
}

void EventLoopThread::queueInLoop(std::function<void()> fn) {
    boost::asio::post(m_context, std::move(fn));
}

TimerId EventLoopThread::generateTimerId() {
    return m_nextTimerId.fetch_add(1);
}

void EventLoopThread::setTimer(TimerId id, int timeoutMs, TimerCallback cb, uint32_t repeat) {
    // A repeat of 0 would wrap at the first decrement in onTimer() to all bits set, which is
    // kInfiniteRepeat.
    if (id == kInvalidTimerId || repeat == 0) {
        return;
    }
    auto timer = std::make_shared<Timer>(m_context, id, timeoutMs < 0 ? 0 : timeoutMs, std::move(cb), repeat);
    // Held over both steps, so even a 0 ms timer has its map entry when onTimer() gets the lock.
    std::lock_guard lock(m_timerMutex);
    m_timers[id] = timer;
    arm(timer);
}

// With a short timeout the callback may run before the caller has the returned id; it gets the id
// as its argument.
TimerId EventLoopThread::setTimeout(int timeoutMs, TimerCallback cb) {
    TimerId id = generateTimerId();
    setTimer(id, timeoutMs, std::move(cb), 1);
    return id;
}

TimerId EventLoopThread::setInterval(int intervalMs, TimerCallback cb) {
    TimerId id = generateTimerId();
    setTimer(id, intervalMs, std::move(cb), kInfiniteRepeat);
    return id;
}

// Called with m_timerMutex held: every use of one steady_timer object happens under it.
void EventLoopThread::arm(const std::shared_ptr<Timer>& timer) {
    // Counted from now, not from the previous due time: a 100 ms timer handled at 105 is next due
    // at 205.
    timer->timer.expires_after(std::chrono::milliseconds(timer->intervalMs));
    TimerId id = timer->id;
    timer->timer.async_wait([this, id](const boost::system::error_code& ec) { onTimer(id, ec); });
}

void EventLoopThread::onTimer(TimerId id, const boost::system::error_code& ec) {
    TimerCallback cb;
    {
        std::lock_guard lock(m_timerMutex);
        auto it = m_timers.find(id);
        // Killed (or killed and its completion already queued): nothing to do.
        if (ec || it == m_timers.end()) {
            return;
        }
        std::shared_ptr<Timer> timer = it->second;
        cb = timer->callback;
        // A count of 3 goes 2, 1, 0: the third firing removes the entry and still calls cb.
        if (timer->repeat != kInfiniteRepeat) {
            --timer->repeat;
        }
        if (timer->repeat == 0) {
            m_timers.erase(it);
        } else {
            arm(timer);
        }
    }
    // Called without the mutex, so the callback may itself use setTimer() or killTimer(), which
    // lock it.
    if (cb) {
        cb(id);
    }
}

void EventLoopThread::killTimer(TimerId id) {
    std::lock_guard lock(m_timerMutex);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return;
    }
    it->second->timer.cancel();
    m_timers.erase(it);
}

size_t EventLoopThread::timerCount() const {
    std::lock_guard lock(m_timerMutex);
    return m_timers.size();
}

}  // namespace platform
