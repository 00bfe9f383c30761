#pragma once
// The process-wide directory of event handlers, one per tag.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ZRUtils/EventHandler.h"

namespace Zerra::Utils {

class ZRUTILS_EXPORT CEventTransport {
public:
    static CEventTransport* instance();
    static void exitInstance();

    // The tag's handler; created when missing.
    std::shared_ptr<CEventHandler> assemble(const std::string& tag);
    void disassemble(const std::string& tag);
    void disassembleAll();
    // -1 when the tag has no handler (nothing is created); else the handler's invoke.
    int invoke(const std::string& tag, const std::string& key, std::shared_ptr<CEventCaller> caller,
               bool oneWay, int timeoutMs);
    int registerEvent(const std::string& tag, const std::string& key, EventFactory factory, std::any data = {});
    int unregisterEvent(const std::string& tag, const std::string& key, const EventFactory& factory);

    static std::shared_ptr<spdlog::logger> _logger_;

protected:
    CEventTransport() = default;
    ~CEventTransport();

private:
    std::recursive_mutex m_mutex;
    std::map<std::string, std::shared_ptr<CEventHandler>> m_handlers;

    static std::atomic<CEventTransport*> s_pInstance;
    static std::mutex s_mutex;
};

}  // namespace Zerra::Utils
