#pragma once
// The RPC server: one port for HTTP GET /ping ("pong") and WebSocket connections of RPC
// clients, which announce their tag in the header (or query parameter) "RpcTag". A tag is
// taken once its connection has authenticated: a later upgrade under it is refused (HTTP
// 409), and a second connection that authenticates under it is closed. Until it
// authenticates a connection carries messages of at most a few KiB, and it is closed when
// it has not authenticated within auth_timeout.
//
// Section RpcServer: host (127.0.0.1), port (8081; below 0: 0, any free port), ping_interval
// (3000), requirepass (the secret; empty: nobody authenticates), invokeTimeOut (10000),
// auth_timeout (10000 ms; 0 or less: no limit).
// Section ThreadPool: min_threads (10), max_threads (100), max_idle_ms (60000).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ZRUtils/RpcHandler.h"
#include "ZRUtils/Service.h"

namespace Zerra::Utils {

class CRpcServerHandler : public CRpcHandler {
public:
    void onOpen() override;   // publishes "sys/rpc/server/open" on the event handler "Server"
    void onClose() override;  // publishes "sys/rpc/server/close"
    // Registers the connection under its tag (unless another connection holds the tag: then
    // this one is closed), sets the flag, runs authedHook and publishes "sys/rpc/server/authed".
    void onAuthed(bool authed) override;
    // Set by the server before the connection opens.
    std::function<void()> authedHook;
    static std::shared_ptr<spdlog::logger> _logger_;
};

class RpcHttpServer;

class ZRUTILS_EXPORT CRpcServer : public CServer {
public:
    CRpcServer();
    ~CRpcServer() override;

    int init() override;
    // Listens and serves. wait true: on the calling thread until stop() or SIGINT/SIGTERM,
    // then takes everything down; returns 0, or a negative value when the server cannot
    // listen. wait false: serves on a thread of its own and returns 0 at once; stop() ends it.
    int run(bool wait) override;
    void release() override;
    // Ends a running server (any thread).
    void stop();
    // The port actually listened on (after run has started listening), else 0.
    int boundPort() const { return m_boundPort.load(); }

    static std::shared_ptr<spdlog::logger> _logger_;

protected:
    virtual void onWorkerStart();
    virtual void onWorkerStop();
    virtual void initPlugins();
    virtual void releasePlugins();

private:
    int serve(const std::shared_ptr<RpcHttpServer>& server, bool handleSignals);
    void workerStart();
    void workerStop();

    std::mutex m_mutex;
    std::shared_ptr<RpcHttpServer> m_server;
    std::thread m_thread;
    std::atomic<int> m_boundPort{0};
};

}  // namespace Zerra::Utils
