#pragma once
// A peer of the stage tests in a process of its own, for tests that freeze it with SIGSTOP,
// resume it with SIGCONT or kill it, by its process id. Its standard output and error go to a
// file; the peer tells that it is ready with a first line that begins with a word of its own
// ("ports 4000 4001", "pty /dev/pts/7").
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace stagetest {

class PeerProcess {
public:
    // Starts program with args; waits up to 30 s for the line that begins with ready + " ".
    PeerProcess(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& output, const std::string& ready)
        : m_output(output)
    {
        // Read before the child has opened it, an old file would give the line of its writer.
        std::filesystem::remove(output);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const std::string prefix = ready + " ";
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string out = Output();
            const size_t end = out.find('\n');
            if (out.rfind(prefix, 0) == 0 && end != std::string::npos) {
                m_ready = out.substr(prefix.size(), end - prefix.size());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PeerProcess() { Kill(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool ok() const { return !m_ready.empty(); }
    // The ready line after its first word.
    const std::string& ReadyText() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    // Returns once all the peer's threads stand: until then they may still answer.
    ::testing::AssertionResult Freeze()
    {
        std::string seen;
        if (!travine::test::FreezeProcess(m_pid, &seen))
            return ::testing::AssertionFailure() << "the peer was not frozen: " << seen;
        return ::testing::AssertionSuccess();
    }
    // Nothing once killed: kill() with the pid -1 of a killed peer would resume every stopped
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
    // Times the peer's output holds the fragment.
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
    std::string m_ready;
};

}  // namespace stagetest
