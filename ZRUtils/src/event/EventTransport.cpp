/*
 * Maps tags to event handlers for the whole process and forwards calls to the handler of the given
 * tag. Registering creates a missing handler through assemble, while invoke only looks one up. One
 * mutex guards the map, and another guards creation and removal of the singleton.
 */
#include "ZRUtils/EventTransport.h"

#include "ZRUtils/Log.h"

namespace Zerra::Utils {

std::shared_ptr<spdlog::logger> CEventTransport::_logger_ = CLog::instance()->createLogger("EventTransport");
std::atomic<CEventTransport*> CEventTransport::s_pInstance{nullptr};
std::mutex CEventTransport::s_mutex;

CEventTransport* CEventTransport::instance() {
    CEventTransport* p = s_pInstance.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    std::lock_guard lock(s_mutex);
    p = s_pInstance.load();
    if (!p) {
        p = new CEventTransport();
        s_pInstance.store(p, std::memory_order_release);
    }
    return p;
}

// Pointers obtained from instance() are dead after this; a later instance() call builds a new,
// empty registry.
void CEventTransport::exitInstance() {
    std::lock_guard lock(s_mutex);
    CEventTransport* p = s_pInstance.exchange(nullptr);
    if (p) {
        p->disassembleAll();
        delete p;
    }
}

CEventTransport::~CEventTransport() = default;

std::shared_ptr<CEventHandler> CEventTransport::assemble(const std::string& tag) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_handlers[tag];
    if (!slot) {
        slot = std::make_shared<CEventHandler>(tag);
    }
    return slot;
}

void CEventTransport::disassemble(const std::string& tag) {
    // Declared before the lock, so it is destroyed after the unlock: if this was the last
    // reference, the handler's destructor runs without m_mutex held.
    std::shared_ptr<CEventHandler> dropped;
    std::lock_guard lock(m_mutex);
    auto it = m_handlers.find(tag);
    if (it != m_handlers.end()) {
        dropped = std::move(it->second);
        m_handlers.erase(it);
    }
}

void CEventTransport::disassembleAll() {
    std::lock_guard lock(m_mutex);
    m_handlers.clear();
}

int CEventTransport::invoke(const std::string& tag, const std::string& key, std::shared_ptr<CEventCaller> caller,
                            bool oneWay, int timeoutMs) {
    // The copied pointer keeps the handler alive if its tag is removed meanwhile, and lets a
    // blocking call wait without locking the registry.
    std::shared_ptr<CEventHandler> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_handlers.find(tag);
        if (it != m_handlers.end()) {
            handler = it->second;
        }
    }
    if (!handler) {
        return -1;
    }
    return handler->invoke(key, std::move(caller), oneWay, timeoutMs);
}

int CEventTransport::registerEvent(const std::string& tag, const std::string& key, EventFactory factory, std::any data) {
    return assemble(tag)->registerEvent(key, std::move(factory), std::move(data));
}

int CEventTransport::unregisterEvent(const std::string& tag, const std::string& key, const EventFactory& factory) {
    // An unknown tag gets an empty handler here, so the result is 0 and not -1 when the factory is
    // valid.
    return assemble(tag)->unregisterEvent(key, factory);
}

}  // namespace Zerra::Utils
