// Both peers, in a process that runs out of descriptors, log the accept error and accept
// again once descriptors are free.
#include "TrvTestClient.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

using mockrig::test::LoopbackClient;
using mockrig::test::makeFrame;
using travine::test::TempDir;

namespace {

class HostProcess {
public:
    HostProcess(const std::string& maxFiles, const std::filesystem::path& output) : m_output(output)
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(MOCKRIG_PEER_HOST, MOCKRIG_PEER_HOST, maxFiles.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~HostProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::string output() const { return travine::test::ReadFile(m_output); }
    // User and system CPU time the child has used so far, in seconds.
    double cpuSeconds() const
    {
        const std::string stat = travine::test::ReadFile("/proc/" + std::to_string(m_pid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stoull(field);
        return double(ticks) / double(sysconf(_SC_CLK_TCK));
    }
    // Waits until the output holds text.
    bool waitFor(const std::string& text, int timeoutMs = 10000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    pid_t m_pid = -1;
    std::filesystem::path m_output;
};

TEST(MockrigAcceptErrors, PeersOutOfDescriptorsLogAndAcceptAgain)
{
#if defined(__SANITIZE_ADDRESS__)
    // UBSan checks a virtual call by writing the object into a pipe, which a process without
    // free descriptors cannot open: every such call in the peers would be reported.
    GTEST_SKIP() << "the sanitizers' checks need free descriptors";
#endif
    TempDir dir("mockrig-accept");
    HostProcess host("32", dir.path() / "host.out");
    ASSERT_TRUE(host.waitFor("ports ")) << host.output();
    std::smatch m;
    const std::string out = host.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("ports (\\d+) (\\d+)")));
    const quint16 ports[] = {quint16(std::stoi(m[1])), quint16(std::stoi(m[2]))};

    // More connections than descriptors on each port, one port after the other, and never more
    // on one port than its listen queue holds (a connect beyond it would wait for minutes).
    std::vector<std::unique_ptr<LoopbackClient>> flood;
    for (quint16 port : ports)
        for (int i = 0; i < 45; ++i)
            flood.push_back(std::make_unique<LoopbackClient>(port));
    EXPECT_TRUE(host.waitFor("TRV accept failed: ")) << host.output();
    EXPECT_TRUE(host.waitFor("KDT105/Galil accept failed: ")) << host.output();
    const double before = host.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // measures how busy the peers keep
    EXPECT_LT(host.cpuSeconds() - before, 0.3) << "the accept loop spins";

    flood.clear();
    EXPECT_TRUE(host.waitFor("TRV accepting again")) << host.output();
    EXPECT_TRUE(host.waitFor("KDT105/Galil accepting again")) << host.output();

    // A new client is served on both ports.
    LoopbackClient trv(ports[0]);
    ASSERT_TRUE(trv.connected());
    ASSERT_TRUE(trv.send(mockrig::serializeTrvPacket(makeFrame(0x6100, 0))));
    const auto reply = trv.readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmd, 0x6300u);
    LoopbackClient galil(ports[1]);
    ASSERT_TRUE(galil.connected());
    ASSERT_TRUE(galil.send("TPX\r"));
    EXPECT_TRUE(galil.readGalilReply());
}

}  // namespace
