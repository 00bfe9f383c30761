#pragma once
// Both simulator peers in a process of their own (the mockrig peer host), for tests that freeze
// the controller with SIGSTOP, resume it with SIGCONT or kill it, by its process id. The stage
// runs on the peers' own clock, as in the mockrig window.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace stagetest {

class MockrigProcess {
public:
    // program: the peer host; output: the file that receives its ports line and log lines.
    MockrigProcess(const std::string& program, const std::filesystem::path& output) : m_output(output)
    {
        // Read before the child has opened it, an old file would give the ports of its writer.
        std::filesystem::remove(output);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            unsigned trv = 0, galil = 0;
            if (std::sscanf(Output().c_str(), "ports %u %u", &trv, &galil) == 2) {
                m_trvPort = trv;
                m_galilPort = galil;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~MockrigProcess() { Kill(); }
    MockrigProcess(const MockrigProcess&) = delete;
    MockrigProcess& operator=(const MockrigProcess&) = delete;

    bool ok() const { return m_galilPort != 0; }
    pid_t pid() const { return m_pid; }
    unsigned galilPort() const { return m_galilPort; }
    unsigned trvPort() const { return m_trvPort; }
    std::string GalilAddress() const { return "127.0.0.1:" + std::to_string(m_galilPort); }
    // Returns once all the peers' threads stand: until then they may still answer.
    ::testing::AssertionResult Freeze()
    {
        std::string seen;
        if (!travine::test::FreezeProcess(m_pid, &seen))
            return ::testing::AssertionFailure() << "mockrig was not frozen: " << seen;
        return ::testing::AssertionSuccess();
    }
    // Nothing once killed: kill() with the pid -1 of a killed rig would resume every stopped
    // process the test may signal, other tests' frozen peers among them.
    void Resume()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
    }
    void Kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    std::string Output() const { return travine::test::ReadFile(m_output); }
    // Times the peers' log holds the fragment.
    size_t Count(const std::string& fragment) const
    {
        const std::string out = Output();
        size_t n = 0;
        for (size_t at = out.find(fragment); at != std::string::npos; at = out.find(fragment, at + 1))
            ++n;
        return n;
    }

private:
    pid_t m_pid = -1;
    std::filesystem::path m_output;
    unsigned m_trvPort = 0;
    unsigned m_galilPort = 0;
};

}  // namespace stagetest
