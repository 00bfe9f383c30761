#pragma once
// Both simulator peers in a process of their own (the mockrig peer host), for tests that freeze
// the controller with SIGSTOP, resume it with SIGCONT or kill it, by its process id. The stage
// runs on the peers' own clock, as in the mockrig window.
#include "PeerProcess.h"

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

class MockrigProcess : public PeerProcess {
public:
    // program: the peer host; output: the file that receives its ports line and log lines.
    MockrigProcess(const std::string& program, const std::filesystem::path& output)
        : PeerProcess(program, {}, output, "ports")
    {
        std::sscanf(ReadyText().c_str(), "%u %u", &m_trvPort, &m_galilPort);
    }

    bool ok() const { return m_galilPort != 0; }
    unsigned galilPort() const { return m_galilPort; }
    unsigned trvPort() const { return m_trvPort; }
    std::string GalilAddress() const { return "127.0.0.1:" + std::to_string(m_galilPort); }

private:
    unsigned m_trvPort = 0;
    unsigned m_galilPort = 0;
};

}  // namespace stagetest
