/*
 * Keeps lists of event factories by key and turns each invoke into fresh event objects run on the
 * global thread pool. A call goes through invoke, which creates the events and settles mode and
 * time-out, then invokeJob, which hands over the request and runs them. When an answer is wanted,
 * invokeCallback and completionJob carry the response back. The mutex guards the registrations
 * alone; the jobs work on the events invoke made for them. The caller gets its code through
 * notify, where the first code wins.
 */
#include "ZRUtils/EventHandler.h"

#include "ZRUtils/Cfg.h"
#include "ZRUtils/Log.h"
#include "eventloop/ThreadPool.h"

namespace Zerra::Utils {

std::shared_ptr<spdlog::logger> CEventHandler::_logger_ = CLog::instance()->createLogger("EventHandler");

namespace {

using PlainFactory = std::shared_ptr<CEvent> (*)();

// Two factories are the same only when both hold the same plain function.
bool SameFactory(const EventFactory& a, const EventFactory& b) {
    // target() gives null unless the function object holds exactly this pointer type, so lambdas
    // never match: registered twice they stay twice, and unregisterEvent cannot remove them.
    const PlainFactory* pa = a.target<PlainFactory>();
    const PlainFactory* pb = b.target<PlainFactory>();
    return pa && pb && *pa == *pb;
}

platform::ThreadPool& Pool() {
    return platform::GlobalThreadPool::instance();
}

}  // namespace

CEventHandler::CEventHandler(std::string tag) : m_tag(std::move(tag)) {}

CEventHandler::~CEventHandler() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

int CEventHandler::registerEvent(const std::string& key, EventFactory factory, std::any data) {
    if (!factory || key.empty()) {
        return -1;
    }
    std::lock_guard lock(m_mutex);
    auto& list = m_events[key];
    for (const auto& reg : list) {
        if (SameFactory(reg.first, factory)) {
            // The first registration keeps its data; the data passed with the duplicate is
            // dropped.
            ZR_WARN(_logger_, "registerEvent [{}] duplicate.", key);
            return 0;
        }
    }
    list.emplace_back(std::move(factory), std::move(data));
    return 0;
}

// Returns how many entries were removed: 0 for an unknown key, -1 for an empty factory.
int CEventHandler::unregisterEvent(const std::string& key, const EventFactory& factory) {
    if (!factory) {
        return -1;
    }
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(key);
    if (it == m_events.end()) {
        return 0;
    }
    auto& list = it->second;
    size_t before = list.size();
    std::erase_if(list, [&](const EventRegistration& reg) { return SameFactory(reg.first, factory); });
    int removed = static_cast<int>(before - list.size());
    if (list.empty()) {
        m_events.erase(it);
    }
    return removed;
}

std::vector<EventRegistration> CEventHandler::findEvents(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(key);
    return it == m_events.end() ? std::vector<EventRegistration>{} : it->second;
}

// Returns -1 when nothing was started, the caller's result when it blocked for an answer, and
// otherwise 0 once the work is queued.
int CEventHandler::invoke(const std::string& key, std::shared_ptr<CEventCaller> caller, bool oneWay, int timeoutMs) {
    if (key.empty()) {
        return -1;
    }
    if (!caller) {
        oneWay = true;
    }
    std::vector<std::shared_ptr<CEvent>> events;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_events.find(key);
        if (it == m_events.end()) {
            return -1;
        }
        for (const auto& reg : it->second) {
            // Factories run under the lock. One that yields null is skipped, so two registrations
            // with one null still leave a single event that can answer.
            std::shared_ptr<CEvent> ev = reg.first();
            if (ev) {
                ev->setEventData(reg.second);
                events.push_back(std::move(ev));
            }
        }
    }
    if (events.empty()) {
        ZR_WARN(_logger_, "create none event[{}].", key);
        return -1;
    }
    // Only a single event can answer. With two, even a blocking caller gets 0 at once instead of
    // waiting.
    if (events.size() > 1 && !oneWay) {
        ZR_WARN(_logger_, "multi events[{}], force change to notify mode.", key);
        oneWay = true;
    }
    // 0 asks for the configured limit; a configured value below 1 becomes -1, which means no timer
    // and an unlimited wait. An argument of 500 stays 500, and a negative one skips the
    // configuration.
    if (timeoutMs == 0) {
        timeoutMs = CCfg::instance()->getCfg<int>("invokeTimeOut", "Event", 10000);
        if (timeoutMs < 1) {
            timeoutMs = -1;
        }
    }
    if (caller && !oneWay && caller->mode() == EventCallerAsync && timeoutMs > 0) {
        platform::EventLoopThread* loop = sharedLoopThread();
        platform::TimerId id = loop->generateTimerId();
        // Stored before the timer is armed, so that a timer firing at once clears this id and no
        // later store brings it back.
        caller->m_timerId = id;
        std::shared_ptr<CEvent> first = events.front();
        loop->setTimer(id, timeoutMs, [caller, first, key](platform::TimerId) {
            caller->m_timerId = platform::kInvalidTimerId;
            // The completion can no longer come through the link: complete the caller once
            // with -1 here (off the loop thread, as every completion).
            if (first->cancelCompletionLink()) {
                Pool().post([caller] { caller->notify(-1); });
            }
        });
    }
    Pool().post([key, events, caller, oneWay] { invokeJob(key, events, caller, oneWay); });
    if (caller && !oneWay && caller->mode() == EventCallerBlocking) {
        caller->wait(timeoutMs);
        return caller->result();
    }
    return 0;
}

void CEventHandler::invokeJob(const std::string& key, const std::vector<std::shared_ptr<CEvent>>& events,
                              const std::shared_ptr<CEventCaller>& caller, bool oneWay) {
    if (caller) {
        std::any request;
        // The request is handed over before anything runs, so one refusal stops the whole call: if
        // the third of three events fails here, none of them runs.
        if (caller->anyObjRequest(request) != 0) {
            ZR_ERROR(_logger_, "caller[{}] anyObjRequest failed.", key);
            caller->notify(-1);
            return;
        }
        for (const auto& ev : events) {
            if (ev->anyObjRequest(request) != 0) {
                ZR_ERROR(_logger_, "eventer[{}] anyObjRequest failed.", key);
                caller->notify(-1);
                return;
            }
        }
    }
    // Wanting an answer implies a caller and exactly one event, because invoke switches to one-way
    // in the other cases.
    if (!oneWay) {
        const std::shared_ptr<CEvent>& ev = events.front();
        // The link is stored inside the event, so a strong pointer here would make the event own
        // itself and never be freed.
        std::weak_ptr<CEvent> weak = ev;
        // If the time-out came first, the link is refused; the event still runs, but its end no
        // longer reaches the caller.
        ev->setCompletionLink([key, weak, caller] {
            if (auto strong = weak.lock()) {
                invokeCallback(key, strong, caller);
            }
        });
        ev->run();
        return;
    }
    // All but the first event go back to the pool, so a slow first one does not hold up the
    // others.
    for (size_t i = 1; i < events.size(); ++i) {
        std::shared_ptr<CEvent> ev = events[i];
        Pool().post([ev] { ev->run(); });
    }
    events.front()->run();
}

void CEventHandler::invokeCallback(const std::string& key, const std::shared_ptr<CEvent>& event,
                                   const std::shared_ptr<CEventCaller>& caller) {
    Pool().post([key, event, caller] { completionJob(key, event, caller); });
}

// The caller sees 0 when the response was passed on and 1 when either side failed to convert it;
// -1 is left for calls that never got this far.
void CEventHandler::completionJob(const std::string& key, const std::shared_ptr<CEvent>& event,
                                  const std::shared_ptr<CEventCaller>& caller) {
    std::any response;
    if (event->anyObjResponse(response) != 0) {
        ZR_ERROR(_logger_, "event[{}] anyresponse failed.", key);
        caller->notify(1);
        return;
    }
    if (caller->anyObjResponse(response) != 0) {
        ZR_ERROR(_logger_, "caller[{}] anyresponse failed.", key);
        caller->notify(1);
        return;
    }
    caller->notify(0);
}

}  // namespace Zerra::Utils
