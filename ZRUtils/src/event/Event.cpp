#include "ZRUtils/Event.h"

#include "ZRUtils/Log.h"

namespace Zerra::Utils {

std::shared_ptr<spdlog::logger> CEvent::_logger_ = CLog::instance()->createLogger("Event");
std::shared_ptr<spdlog::logger> CEventCaller::_logger_ = CLog::instance()->createLogger("EventCaller");

namespace {
std::mutex g_loopMutex;
std::atomic<platform::EventLoopThread*> g_loop{nullptr};
// The loop being released. Its handlers still running reach it, not a new loop, and never wait
// for g_loopMutex: the release holds that while it waits for them to end.
std::atomic<platform::EventLoopThread*> g_releasing{nullptr};
}  // namespace

platform::EventLoopThread* sharedLoopThread() {
    platform::EventLoopThread* p = g_loop.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    // A handler of a loop on its way out (an answer's error completion killing its timer, for
    // one) acts on that loop, where nothing runs after it any more.
    if (platform::EventLoopThread* r = g_releasing.load(); r && r->isInLoopThread()) {
        return r;
    }
    std::lock_guard lock(g_loopMutex);
    p = g_loop.load();
    if (!p) {
        p = new platform::EventLoopThread();
        p->start();
        g_loop.store(p, std::memory_order_release);
    }
    return p;
}

void releaseSharedLoopThread() {
    std::lock_guard lock(g_loopMutex);
    platform::EventLoopThread* p = g_loop.load();
    if (!p) {
        return;
    }
    // Named as released before it is no longer the shared loop: its own thread, finding no
    // shared loop, finds it there.
    g_releasing.store(p);
    g_loop.store(nullptr);
    p->stop();
    p->join();
    g_releasing.store(nullptr);
    delete p;
}

// ---- CEvent ----

CEvent::CEvent(const CEvent& other) : std::enable_shared_from_this<CEvent>() {
    std::lock_guard lock(other.m_linkMutex);
    m_completion = other.m_completion;
    m_eventData = other.m_eventData;
}

CEvent& CEvent::operator=(const CEvent& other) {
    if (this != &other) {
        std::scoped_lock lock(m_linkMutex, other.m_linkMutex);
        m_completion = other.m_completion;
        m_eventData = other.m_eventData;
    }
    return *this;
}

CEvent::~CEvent() = default;

int CEvent::deserializeRpcRequest(const std::string&) { return 1; }
int CEvent::anyObjRequest(const std::any&) { return 1; }
int CEvent::serializeRpcResponse(std::string&) { return 1; }
int CEvent::anyObjResponse(std::any&) { return 1; }

bool CEvent::setCompletionLink(std::function<void()> link) {
    std::lock_guard lock(m_linkMutex);
    if (m_linkCancelled) {
        return false;
    }
    m_completion = std::move(link);
    return true;
}

bool CEvent::cancelCompletionLink() {
    std::lock_guard lock(m_linkMutex);
    if (m_linkCancelled) {
        return false;
    }
    // Whether the link was not set yet or set and not taken by done(): no completion will
    // come through it any more.
    m_linkCancelled = true;
    m_completion = nullptr;
    return true;
}

std::function<void()> CEvent::takeCompletionLink() {
    std::lock_guard lock(m_linkMutex);
    std::function<void()> link = std::move(m_completion);
    m_completion = nullptr;
    if (link) {
        // Taken: a later time-out must not complete the caller a second time.
        m_linkCancelled = true;
    }
    return link;
}

void CEvent::done() {
    std::shared_ptr<CEvent> self = shared_from_this();
    platform::EventLoopThread* loop = sharedLoopThread();
    loop->queueInLoop([self, loop] {
        std::function<void()> link = self->takeCompletionLink();
        if (link) {
            // The link refers to the event weakly (it is stored in it); keep the event alive
            // until the link has run.
            loop->queueInLoop([self, link = std::move(link)] { link(); });
        }
    });
}

// ---- CEventCaller ----

CEventCaller::~CEventCaller() = default;

void CEventCaller::setBlocking(EnumEventCallerMode mode, std::function<void(int)> callback) {
    std::lock_guard lock(m_notifyMutex);
    m_mode = mode;
    m_callback = std::move(callback);
}

int CEventCaller::serializeRpcRequest(std::string&) { return 1; }
int CEventCaller::anyObjRequest(std::any&) { return 1; }
int CEventCaller::deserializeRpcResponse(const std::string&) { return 1; }
int CEventCaller::anyObjResponse(const std::any&) { return 1; }
void CEventCaller::done(int) {}

void CEventCaller::notify(int code) {
    std::lock_guard lock(m_notifyMutex);
    if (m_notified) {
        return;
    }
    m_notified = true;
    if (m_mode.load() == EventCallerBlocking) {
        std::lock_guard waitLock(m_waitMutex);
        m_result = code;
        m_ready = true;
        m_cv.notify_one();
        return;
    }
    platform::TimerId timer = m_timerId.exchange(platform::kInvalidTimerId);
    if (timer != platform::kInvalidTimerId) {
        sharedLoopThread()->killTimer(timer);
    }
    m_result = code;
    if (m_callback) {
        m_callback(code);
    } else {
        done(code);
    }
}

void CEventCaller::wait(int timeoutMs) {
    if (m_mode.load() != EventCallerBlocking) {
        return;
    }
    std::unique_lock lock(m_waitMutex);
    if (timeoutMs > 0) {
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ready.load(); });
    } else {
        m_cv.wait(lock, [this] { return m_ready.load(); });
    }
}

}  // namespace Zerra::Utils
