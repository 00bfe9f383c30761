#pragma once
// The keyed event bus of one tag: factories registered under keys; invoking a key creates one
// event per registration, runs them on the library's worker pool and brings the response and a
// result code back to the caller.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ZRUtils/Event.h"

namespace Zerra::Utils {

using EventFactory = std::function<std::shared_ptr<CEvent>()>;
using EventRegistration = std::pair<EventFactory, std::any>;

class ZRUTILS_EXPORT CEventHandler {
public:
    explicit CEventHandler(std::string tag);
    virtual ~CEventHandler();

    const std::string& tag() const { return m_tag; }

    // 0 when registered (or the same plain function is registered already: warning, nothing
    // added); -1 for an empty factory or an empty key.
    int registerEvent(const std::string& key, EventFactory factory, std::any data = {});
    // Number of registrations removed; 0 when the key has none; -1 for an empty factory.
    int unregisterEvent(const std::string& key, const EventFactory& factory);
    // A copy of the key's registrations in order.
    std::vector<EventRegistration> findEvents(const std::string& key) const;

    // -1: empty key, no registrations, or no event created. 0: handed to the worker pool
    // (no caller, one-way, or an asynchronous caller). A blocking caller: the code it received
    // (0, 1, -1), or -1 when none came within the time-out. timeoutMs 0 takes [Event]
    // invokeTimeOut (default 10000); below 0 (or a configured value below 1): no limit.
    // An asynchronous caller whose event does not complete in time is completed with -1.
    int invoke(const std::string& key, std::shared_ptr<CEventCaller> caller, bool oneWay, int timeoutMs);

    static std::shared_ptr<spdlog::logger> _logger_;

private:
    static void invokeCallback(const std::string& key, const std::shared_ptr<CEvent>& event,
                               const std::shared_ptr<CEventCaller>& caller);
    static void invokeJob(const std::string& key, const std::vector<std::shared_ptr<CEvent>>& events,
                          const std::shared_ptr<CEventCaller>& caller, bool oneWay);
    static void completionJob(const std::string& key, const std::shared_ptr<CEvent>& event,
                              const std::shared_ptr<CEventCaller>& caller);

    std::string m_tag;
    mutable std::recursive_mutex m_mutex;
    std::map<std::string, std::vector<EventRegistration>> m_events;
};

}  // namespace Zerra::Utils
