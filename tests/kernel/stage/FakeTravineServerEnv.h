#pragma once
// The stand-in TravineServer (fake_travine_server) as a process of its own on a port the system
// chose for it, the client's System/ZRUtils.ini that reaches it, and the end of the process-wide
// RPC objects after a test. The program is ZRUTILS_RPC_PEER (PeerProcess).
#include "../../ZRUtils/PeerProcess.h"
#include "ZRUtils/Cfg.h"
#include "ZRUtils/Event.h"
#include "ZRUtils/EventTransport.h"
#include "ZRUtils/RpcClient.h"
#include "ZRUtils/RpcHandlerTransport.h"
#include "eventloop/ThreadPool.h"
#include "support/TestSupport.h"
#include "support/WaitUntil.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace stagetest {

class FakeTravineServerEnv {
public:
    static constexpr const char* kSecret = "s3cret-travine";

    explicit FakeTravineServerEnv(const travine::test::TempDir& dir) : m_dir(dir) {}
    ~FakeTravineServerEnv() { End(); }

    // Starts the server with the [Fake] lines given and waits until it answers. The first start
    // lets the system choose the port (one found free beforehand may be taken by another test's
    // program before the server listens, and the client would then talk to that program); a
    // restart listens on the same port, where the client looks for it again.
    ::testing::AssertionResult Start(const std::string& fake = "")
    {
        const int listen = m_started ? port : 0;
        const auto conf = m_dir.writeFile(
            "server.conf", "[RpcServer]\nhost = 127.0.0.1\nport = " + std::to_string(listen) +
                               "\nrequirepass = " + kSecret + "\nping_interval = 3000\n[ThreadPool]\nmin_threads = 2\n"
                               "[Log]\nconsole = 0\nlogFile = " + (m_dir.path() / "server.log").string() +
                               "\n[Fake]\n" + fake);
        const size_t before = travine::test::ReadFile(m_dir.path() / "server.out").size();
        server = std::make_unique<zrtest::PeerProcess>(std::vector<std::string>{"-c", conf.string()},
                                                       m_dir.path() / "server.out");
        // The port line is the server's first; the output file is shared with earlier servers.
        int bound = 0;
        const bool listening = travine::test::WaitUntilTrue(
            [&] {
                const std::string out = Output();
                const size_t at = out.find("port ", before);
                return at != std::string::npos && out.find('\n', at) != std::string::npos &&
                       std::sscanf(out.c_str() + at, "port %d", &bound) == 1 && bound > 0;
            },
            30000);
        if (!listening)
            return ::testing::AssertionFailure() << "the stand-in server did not listen on port " << listen
                                                 << ": " << travine::test::ReadFile(m_dir.path() / "server.log");
        port = bound;
        m_started = true;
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
    // Freezes the server and returns once all its threads stand: until then it may still answer
    // (SIGSTOP takes hold some time after it was sent).
    ::testing::AssertionResult Freeze()
    {
        std::string seen;
        if (!server || !travine::test::FreezeProcess(server->pid(), &seen))
            return ::testing::AssertionFailure() << "the stand-in server was not frozen: " << seen;
        return ::testing::AssertionSuccess();
    }
    void Thaw()
    {
        if (server)
            server->signal(SIGCONT);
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

    // The server's port once started; before, one where nothing listens.
    int port = travine::test::FreeTcpPort();
    std::unique_ptr<zrtest::PeerProcess> server;

private:
    const travine::test::TempDir& m_dir;
    bool m_started = false;
};

}  // namespace stagetest
