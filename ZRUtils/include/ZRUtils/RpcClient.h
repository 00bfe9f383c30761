#pragma once
// Outgoing RPC connections. Each has a connection name (its configuration section) and a
// client tag (announced to the server in the upgrade header "RpcTag"). While open, its
// CRpcClientHandler is registered in CRpcHandlerTransport under (name, RpcHandlerClient).
// All connections run on the library's shared event-loop thread and reconnect by their
// section's policy.
//
// Section <name>: url (ws://host:port/path, required), enable (true), ping_interval (3000),
// connect_timeout (3000), reconnect_min_delay (1000), reconnect_max_delay (10000),
// reconnect_delay_policy (0 fixed, 1 linear, other exponential; 2), reconnect_max_count (-1: no
// limit), tag, rpcauth, invokeTimeOut (10000).
// Section RpcClients: _tag (client tag of connections without their own), <name> = true.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ZRUtils/RpcHandler.h"

namespace Zerra::Utils {

class CRpcClientHandler : public CRpcHandler {
public:
    // Publishes "sys/rpc/client/open", then sends the authentication request.
    void onOpen() override;
    void onClose() override;
    // Sets the flag; publishes "sys/rpc/client/authed" when true.
    void onAuthed(bool authed) override;
    static std::shared_ptr<spdlog::logger> _logger_;
};

class ClientConnection;

class CRpcClient : public std::enable_shared_from_this<CRpcClient> {
public:
    CRpcClient(std::string name, std::string tag);
    ~CRpcClient();

    // Reads the section and starts connecting. -1 without url or when disabled (or for an
    // unusable url); else 0.
    int connect();
    // Closes the connection for good (no reconnection).
    void close();

    const std::string& name() const { return m_name; }
    std::string tag() const;
    bool isOpen() const;

    static std::shared_ptr<spdlog::logger> _logger_;

private:
    std::shared_ptr<ClientConnection> m_conn;
    std::string m_name;
    std::string m_tag;
    mutable std::mutex m_mutex;
};

class ZRUTILS_EXPORT CRpcClientTransport {
public:
    static CRpcClientTransport* instance();
    static void exitInstance();

    // The existing connection of that name, or a new one that is entered and connected.
    std::shared_ptr<CRpcClient> assemble(const std::string& name, const std::string& tag);
    void assembleFromCfg();
    void disassemble(const std::string& name);
    void disassembleAll();

    static std::shared_ptr<spdlog::logger> _logger_;

protected:
    CRpcClientTransport() = default;
    ~CRpcClientTransport();

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<CRpcClient>> m_clients;

    static std::atomic<CRpcClientTransport*> s_pInstance;
    static std::mutex s_mutex;
};

// Program name used as the client tag of last resort (set by the service runner).
ZRUTILS_EXPORT void SetProgramName(const std::string& name);
ZRUTILS_EXPORT std::string GetProgramName();

}  // namespace Zerra::Utils
