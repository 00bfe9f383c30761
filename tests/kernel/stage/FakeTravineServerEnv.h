#pragma once
// The stand-in TravineServer (fake_travine_server) as a process of its own on a free port, the
// client's System/ZRUtils.ini that reaches it, and the end of the process-wide RPC objects
// after a test. The program is ZRUTILS_RPC_PEER (PeerProcess).
#include "../../ZRUtils/PeerProcess.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/Event.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/RpcClient.h"
#include "ZRUtils/RpcHandlerTransport.h"
#include "eventloop/ThreadPool.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace stagetest {

class FakeTravineServerEnv {
public:
    static constexpr const char* kSecret = "s3cret-travine";

    explicit FakeTravineServerEnv(const travine::test::TempDir& dir) : m_dir(dir) {}
    ~FakeTravineServerEnv() { End(); }

    // Starts the server with the [Fake] lines given and waits until it answers.
    ::testing::AssertionResult Start(const std::string& fake = "")
    {
        const auto conf = m_dir.writeFile(
            "server.conf", "[RpcServer]\nhost = 127.0.0.1\nport = " + std::to_string(port) +
                               "\nrequirepass = " + kSecret + "\nping_interval = 3000\n[ThreadPool]\nmin_threads = 2\n"
                               "[Log]\nconsole = 0\nlogFile = " + (m_dir.path() / "server.log").string() +
                               "\n[Fake]\n" + fake);
        server = std::make_unique<zrtest::PeerProcess>(std::vector<std::string>{"-c", conf.string()},
                                                       m_dir.path() / "server.out");
        if (!zrtest::WaitForPing(port))
            return ::testing::AssertionFailure() << "the stand-in server did not answer on port " << port;
        return ::testing::AssertionSuccess();
    }
    // The calls' time-out lies far above any answer of the server process, loaded or not; so
    // does the keep-alive's (a pong within half the idle time, twice the ping interval). A ping
    // interval of 0 keeps a link to a frozen server up.
    void WriteClientConfig(const std::string& secret = kSecret, mode_t mode = 0600, int invokeTimeoutMs = 10000,
                           int pingMs = 3000)
    {
        const auto path = m_dir.writeFile(
            "System/ZRUtils.ini", "[ThreadPool]\nmin_threads = 4\n[TravineServer]\nurl = ws://127.0.0.1:" +
                                      std::to_string(port) + "/\ntag = Travine\nrpcauth = " + secret +
                                      "\ninvokeTimeOut = " + std::to_string(invokeTimeoutMs) +
                                      "\nreconnect_min_delay = 50\nreconnect_max_delay = 200\n"
                                      "ping_interval = " + std::to_string(pingMs) + "\n");
        ::chmod(path.c_str(), mode);
    }
    std::string Output() const { return server ? server->output() : std::string(); }
    // Ends the process-wide RPC objects (after the stage manager has gone), then the server.
    void End()
    {
        using namespace Zerra::Utils;
        CRpcClientTransport::exitInstance();
        releaseSharedLoopThread();
        platform::GlobalThreadPool::instance().wait();
        CRpcHandlerTransport::exitInstance();
        CEventTransport::exitInstance();
        CCfg::exitInstance();
        server.reset();
    }

    int port = travine::test::FreeTcpPort();
    std::unique_ptr<zrtest::PeerProcess> server;

private:
    const travine::test::TempDir& m_dir;
};

}  // namespace stagetest
