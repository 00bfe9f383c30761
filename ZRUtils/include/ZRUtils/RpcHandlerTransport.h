#pragma once
// The process-wide registry of the open RPC connections' handlers, and the entry point for
// calling an event on the other end of a connection by naming it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ZRUtils/RpcHandler.h"

namespace Zerra::Utils {

enum EnumRpcHandlerType : int {
    RpcHandlerServer = 0,  // server side, registered under the client's tag
    RpcHandlerClient = 1,  // client side, registered under the connection name
};

class ZRUTILS_EXPORT CRpcHandlerTransport {
public:
    static CRpcHandlerTransport* instance();
    static void exitInstance();

    // Registers the handler unless the tag is registered already (then the older one stays).
    // True when registered.
    bool assemble(const std::string& tag, std::shared_ptr<CRpcHandler> handler, EnumRpcHandlerType type);
    void disassemble(const std::string& tag, EnumRpcHandlerType type);
    // Removes the entry only while it holds this handler.
    void disassemble(const std::string& tag, EnumRpcHandlerType type, const std::shared_ptr<CRpcHandler>& handler);
    void disassembleAll();
    std::shared_ptr<CRpcHandler> getHandler(const std::string& tag, EnumRpcHandlerType type) const;
    // -1 when no handler is registered under (tag, type); else the handler's invoke. Any type
    // other than 0 counts as RpcHandlerClient.
    int invoke(const std::string& tag, EnumRpcHandlerType type, const std::string& key,
               std::shared_ptr<CEventCaller> caller, bool oneWay, int timeoutMs);

    static std::shared_ptr<spdlog::logger> _logger_;

protected:
    CRpcHandlerTransport() = default;
    ~CRpcHandlerTransport();

private:
    using Map = std::map<std::string, std::shared_ptr<CRpcHandler>>;
    std::pair<Map*, std::recursive_mutex*> select(EnumRpcHandlerType type);
    std::pair<const Map*, std::recursive_mutex*> select(EnumRpcHandlerType type) const;

    Map m_server;
    Map m_client;
    mutable std::recursive_mutex m_serverMutex;
    mutable std::recursive_mutex m_clientMutex;

    static std::atomic<CRpcHandlerTransport*> s_pInstance;
    static std::mutex s_mutex;
};

}  // namespace Zerra::Utils
