/*
 * Keeps the process-wide registry that maps a tag to the RPC handler behind it, with separate maps
 * for server-side and client-side handlers, each under its own mutex. select() hands the other
 * methods the right map and mutex as a pair, so the two cannot be mixed up. A lookup returns a
 * shared pointer, so a handler stays alive for its caller even if it is removed from the map
 * meanwhile.
 */
#include "ZRUtils/RpcHandlerTransport.h"

#include "ZRUtils/Log.h"

namespace Zerra::Utils {

std::shared_ptr<spdlog::logger> CRpcHandlerTransport::_logger_ = CLog::instance()->createLogger("RpcHandlerTransport");
std::atomic<CRpcHandlerTransport*> CRpcHandlerTransport::s_pInstance{nullptr};
std::mutex CRpcHandlerTransport::s_mutex;

CRpcHandlerTransport* CRpcHandlerTransport::instance() {
    // The acquire load pairs with the release store below, so a caller that sees the pointer also
    // sees the finished object. The second load, under the mutex, catches a thread that created
    // the instance in between.
    CRpcHandlerTransport* p = s_pInstance.load(std::memory_order_acquire);
    if (p) {
        return p;
    }
    std::lock_guard lock(s_mutex);
    p = s_pInstance.load();
    if (!p) {
        p = new CRpcHandlerTransport();
        s_pInstance.store(p, std::memory_order_release);
    }
    return p;
}

void CRpcHandlerTransport::exitInstance() {
    std::lock_guard lock(s_mutex);
    delete s_pInstance.exchange(nullptr);
}

CRpcHandlerTransport::~CRpcHandlerTransport() {
    disassembleAll();
}

std::pair<CRpcHandlerTransport::Map*, std::recursive_mutex*> CRpcHandlerTransport::select(EnumRpcHandlerType type) {
    // Any value other than RpcHandlerServer selects the client map.
    return type == RpcHandlerServer ? std::make_pair(&m_server, &m_serverMutex) : std::make_pair(&m_client, &m_clientMutex);
}

std::pair<const CRpcHandlerTransport::Map*, std::recursive_mutex*> CRpcHandlerTransport::select(
    EnumRpcHandlerType type) const {
    return type == RpcHandlerServer ? std::make_pair(&m_server, &m_serverMutex) : std::make_pair(&m_client, &m_clientMutex);
}

bool CRpcHandlerTransport::assemble(const std::string& tag, std::shared_ptr<CRpcHandler> handler, EnumRpcHandlerType type) {
    auto [map, mutex] = select(type);
    std::lock_guard lock(*mutex);
    return map->emplace(tag, std::move(handler)).second;
}

void CRpcHandlerTransport::disassemble(const std::string& tag, EnumRpcHandlerType type) {
    // Declared before the lock, so it is destroyed after the mutex is released: the handler's
    // destructor never runs under the registry lock.
    std::shared_ptr<CRpcHandler> dropped;
    auto [map, mutex] = select(type);
    std::lock_guard lock(*mutex);
    auto it = map->find(tag);
    if (it != map->end()) {
        dropped = std::move(it->second);
        map->erase(it);
    }
}

// Removes the entry only while it still holds this very handler, so a connection that lost the tag
// to another one cannot unregister the winner when it closes.
void CRpcHandlerTransport::disassemble(const std::string& tag, EnumRpcHandlerType type,
                                       const std::shared_ptr<CRpcHandler>& handler) {
    std::shared_ptr<CRpcHandler> dropped;
    auto [map, mutex] = select(type);
    std::lock_guard lock(*mutex);
    auto it = map->find(tag);
    if (it != map->end() && it->second == handler) {
        dropped = std::move(it->second);
        map->erase(it);
    }
}

void CRpcHandlerTransport::disassembleAll() {
    Map server;
    Map client;
    {
        std::lock_guard lock(m_serverMutex);
        server.swap(m_server);
    }
    {
        std::lock_guard lock(m_clientMutex);
        client.swap(m_client);
    }
}

std::shared_ptr<CRpcHandler> CRpcHandlerTransport::getHandler(const std::string& tag, EnumRpcHandlerType type) const {
    auto [map, mutex] = select(type);
    std::lock_guard lock(*mutex);
    auto it = map->find(tag);
    return it == map->end() ? nullptr : it->second;
}

int CRpcHandlerTransport::invoke(const std::string& tag, EnumRpcHandlerType type, const std::string& key,
                                 std::shared_ptr<CEventCaller> caller, bool oneWay, int timeoutMs) {
    // The shared pointer is taken under the lock but used outside it, so a call that waits up to
    // its timeout does not block the registry. A missing handler gives -1.
    auto handler = getHandler(tag, type == RpcHandlerServer ? RpcHandlerServer : RpcHandlerClient);
    if (!handler) {
        return -1;
    }
    return handler->invoke(key, std::move(caller), oneWay, timeoutMs);
}

}  // namespace Zerra::Utils
