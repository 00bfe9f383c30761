// The mockrig program started as its own process, as scripts/setup.sh run starts it.
#include "TrvTestClient.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

using mockrig::test::LoopbackClient;
using mockrig::test::makeFrame;
using travine::test::TempDir;

namespace {

class RunningProgram {
public:
    RunningProgram(const std::filesystem::path& program, const std::string& autostart)
    {
        std::vector<std::string> env = {"MOCKRIG_AUTOSTART=" + autostart, "QT_QPA_PLATFORM=offscreen", "LANG=C.UTF-8"};
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("MOCKRIG_AUTOSTART=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0)
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
    }
    ~RunningProgram()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
};

// Connects once the program listens; gives up after timeoutMs.
std::unique_ptr<LoopbackClient> connectWhenListening(quint16 port, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto client = std::make_unique<LoopbackClient>(port);
        if (client->connected())
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

}  // namespace

TEST(MockrigProgram, AutostartListensOnThePortsOfItsOwnSettingsFile)
{
    for (const char* autostart : {"1", " 2 ", "0x1"}) {
        TempDir dir("mockrig-program");
        const std::filesystem::path program = travine::test::PlaceProgram(MOCKRIG_PROGRAM, dir);
        const quint16 trvPort = travine::test::FreeTcpPort();
        const quint16 galilPort = travine::test::FreeTcpPort();
        dir.writeFile("simulator.ini", "[TRV]\nIP=127.0.0.1\nPort=" + std::to_string(trvPort) +
                                           "\n[KDT105]\nIP=127.0.0.1\nPort=" + std::to_string(galilPort) + "\n");
        RunningProgram run(program, autostart);
        auto trv = connectWhenListening(trvPort, 15000);
        ASSERT_TRUE(trv) << "pattern-generator peer not listening, MOCKRIG_AUTOSTART=" << autostart;
        trv->send(mockrig::serializeTrvPacket(makeFrame(0x6100, 0)));
        const auto reply = trv->readFrame();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->cmd, 0x6300u);
        EXPECT_EQ(reply->params[0], 0xB004u);

        auto galil = connectWhenListening(galilPort, 5000);
        ASSERT_TRUE(galil);
        galil->send("TP\r");
        EXPECT_EQ(galil->readGalilReply(), "0,0\r\n:");
        EXPECT_TRUE(run.running());
    }
}
