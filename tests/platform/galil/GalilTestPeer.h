#pragma once
// A scriptable Galil peer on 127.0.0.1 (port 0) for transport tests: it accepts clients one
// after another, records each command (ended by a carriage return) and answers it through a
// handler (":" by default); it can go silent or drop the link.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace galiltest {

using travine::test::ListenOnLoopback;

class GalilTestPeer {
public:
    // Returns the bytes to answer a command with.
    std::function<std::string(const std::string&)> handler = [](const std::string&) { return std::string(":"); };
    std::atomic<bool> silent{false};
    // While set, answers are kept back and go out together, in order, once it is cleared (a
    // controller that froze and came back).
    std::atomic<bool> hold{false};
    // An answer's kPause bytes are not sent: each makes the peer wait pauseMs there (the rest
    // of an answer that comes late).
    static constexpr char kPause = '\x01';
    std::atomic<int> pauseMs{0};

    GalilTestPeer()
    {
        m_listen = ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~GalilTestPeer()
    {
        m_stop = true;
        m_thread.join();
        CloseClient();
        ::close(m_listen);
    }
    GalilTestPeer(const GalilTestPeer&) = delete;
    GalilTestPeer& operator=(const GalilTestPeer&) = delete;

    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    int accepted() const { return m_accepted.load(); }

    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    bool WaitForCommands(size_t n, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_commands.size() >= n; });
    }
    bool WaitForCommand(const std::string& c, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& x : m_commands)
                if (x == c)
                    return true;
            return false;
        });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.clear();
    }
    // Closes the current client's socket (on the peer's thread, which alone uses it) and
    // returns once it is closed.
    void DropClient()
    {
        m_dropRequested = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (m_dropRequested && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

private:
    void CloseClient()
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (m_client >= 0) {
            ::shutdown(m_client, SHUT_RDWR);
            ::close(m_client);
            m_client = -1;
        }
    }

    void Run()
    {
        std::string pending, held;
        while (!m_stop) {
            if (m_dropRequested) {
                CloseClient();
                m_dropRequested = false;
            }
            int client;
            {
                std::lock_guard<std::mutex> lock(m_clientMutex);
                client = m_client;
            }
            if (client < 0) {
                pollfd pfd{m_listen, POLLIN, 0};
                if (::poll(&pfd, 1, 20) == 1) {
                    const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                    std::lock_guard<std::mutex> lock(m_clientMutex);
                    m_client = c;
                    ++m_accepted;
                    pending.clear();
                    held.clear();
                }
                continue;
            }
            if (!hold && !held.empty()) {
                ::send(client, held.data(), held.size(), MSG_NOSIGNAL);
                held.clear();
            }
            pollfd pfd{client, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                CloseClient();
                continue;
            }
            pending.append(buf, size_t(n));
            for (size_t end; (end = pending.find('\r')) != std::string::npos;) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_commands.push_back(command);
                }
                m_cond.notify_all();
                if (silent)
                    continue;
                const std::string reply = handler(command);
                if (hold || !held.empty()) {
                    held += reply;
                    continue;
                }
                size_t from = 0;
                for (size_t pause; (pause = reply.find(kPause, from)) != std::string::npos; from = pause + 1) {
                    ::send(client, reply.data() + from, pause - from, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs.load()));
                }
                ::send(client, reply.data() + from, reply.size() - from, MSG_NOSIGNAL);
            }
        }
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_dropRequested{false};
    std::mutex m_clientMutex;
    int m_client = -1;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_commands;
    std::thread m_thread;
};

}  // namespace galiltest
