/*
 * Starts a helper program with fork and execv, collects its output in a file and polls for
 * conditions until a deadline. PeerProcess owns the child: m_pid stays positive until wait() reaps
 * it, sets m_pid to -1 and keeps the status for later calls. HttpGet makes one blocking request,
 * WaitForPing repeats it until the server answers 200, and WaitUntil polls a caller's predicate in
 * the same way. A test that needs the server's port first constructs the process and then waits
 * for the ping.
 */
#pragma once
// Runs the test server program as a child process with its output in a file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace zrtest {

class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& args, std::filesystem::path output)
        : m_output(std::move(output)) {
        m_pid = fork();
        if (m_pid == 0) {
            // O_APPEND keeps the output of an earlier process when a restarted one is given the
            // same path.
            int fd = open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> argv;
            std::string program = ZRUTILS_RPC_PEER;
            argv.push_back(program.data());
            // execv takes writable char pointers, so the strings are copied; the copy must outlive
            // argv, which only points into it.
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffered output
            // inherited from the parent, and wait() then reports 127.
            _exit(127);
        }
    }
    // Blocks until the child is reaped; returns at once if it already was.
    ~PeerProcess() { kill(SIGKILL); }

    int pid() const { return m_pid; }
    // Sends sig without waiting (SIGSTOP freezes the peer, SIGCONT lets it go on).
    void signal(int sig) {
        if (m_pid > 0) ::kill(m_pid, sig);
    }
    // Sends sig and waits for the child; returns its exit status (or -signal).
    int kill(int sig) {
        // Once the child is reaped its pid may belong to another process, so nothing is signalled
        // and the stored status is returned.
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, sig);
        return wait();
    }
    // A child still running after timeoutMs is killed and the case fails.
    int wait(int timeoutMs = 30000) {
        if (m_pid <= 0) return m_status;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // With WNOHANG waitpid returns 0 while the child still runs.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "waited " << timeoutMs << " ms for the peer process to end; killed it";
                ::kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = -1;
        // Exit code 3 gives 3, death by SIGKILL gives -9.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return m_status;
    }
    std::string output() const { return travine::test::ReadFile(m_output); }
    // User and system CPU time the child has used so far, in seconds (0 once it ended).
    double cpuSeconds() const {
        if (m_pid <= 0) return 0;
        std::string stat = travine::test::ReadFile("/proc/" + std::to_string(m_pid) + "/stat");
        // The program name stands in parentheses and may itself contain spaces or ')', so the
        // fields are counted from the last ')'. The first one read after it is field 3.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        // Fields 14 and 15 are clock ticks: 150 ticks at 100 per second give 1.5.
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t m_pid = -1;
    int m_status = 0;
    std::filesystem::path m_output;
};

// GET path on 127.0.0.1:port; the status and body, or status 0 when nothing answers.
inline std::pair<int, std::string> HttpGet(int port, const std::string& path) {
    namespace beast = boost::beast;
    namespace http = boost::beast::http;
    boost::asio::io_context ctx;
    beast::tcp_stream stream(ctx);
    beast::error_code ec;
    stream.expires_after(std::chrono::seconds(2));
    stream.socket().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return {0, ""};
    http::request<http::empty_body> req(http::verb::get, path, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req, ec);
    if (ec) return {0, ""};
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res, ec);
    if (ec) return {0, ""};
    // An HTTP error such as 404 is returned as its status; 0 is left for transport failures.
    return {static_cast<int>(res.result_int()), res.body()};
}

inline bool WaitForPing(int port, int timeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (HttpGet(port, "/ping").first == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The predicate is tested before the deadline, so a condition that already holds succeeds even
    // with a time-out of 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace zrtest
