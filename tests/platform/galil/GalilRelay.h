#pragma once
// A relay on 127.0.0.1 (port 0) in front of a Galil peer (mockrig's): it passes each client
// command to the peer as it comes and the peer's answers back, and can hold answers back to
// play a slow or frozen controller without touching the peer.
//
// An answer ends at ":" and belongs to the oldest command not yet answered. While hold(command)
// is true for it (asked again every few milliseconds), or while frozen, an answer waits, and so
// do the answers behind it; held answers are dropped when the client sends its next command
// first (it gave up waiting, as its reply time-out does). One client at a time; a new client
// gets a new connection to the peer.

#include "GalilTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace galiltest {

class GalilRelay {
public:
    explicit GalilRelay(uint16_t peerPort) : m_peerPort(peerPort)
    {
        m_listen = ListenOnLoopback(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~GalilRelay()
    {
        m_stop = true;
        m_thread.join();
        CloseBoth();
        ::close(m_listen);
    }
    GalilRelay(const GalilRelay&) = delete;
    GalilRelay& operator=(const GalilRelay&) = delete;

    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    // Decides, on the relay's thread, whether the answer to command waits; set before the
    // client connects or from any thread (the relay takes a copy under its lock).
    void SetHold(std::function<bool(const std::string& command)> hold)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = std::move(hold);
    }
    // Every answer waits while frozen, as behind a stopped controller process.
    void Freeze(bool on) { m_frozen = on; }
    // While cut, the client's connection is closed and a new one is closed at once, as by a
    // controller that went away.
    void Cut(bool on) { m_cut = on; }

    // Commands the client sent, in order, and the answers that reached it ("command -> answer").
    std::vector<std::string> Commands()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    std::vector<std::string> Answered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answered;
    }
    // Waits until the client has sent a command for which pred holds (index from `from`).
    bool WaitForCommand(const std::function<bool(const std::string&)>& pred, size_t from = 0, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (size_t i = from; i < m_commands.size(); ++i)
                if (pred(m_commands[i]))
                    return true;
            return false;
        });
    }
    bool WaitForAnswered(size_t n, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_answered.size() >= n; });
    }

private:
    struct Answer {
        std::string command;
        std::string bytes;
    };

    void CloseBoth()
    {
        for (int* fd : {&m_client, &m_peer})
            if (*fd >= 0) {
                ::shutdown(*fd, SHUT_RDWR);
                ::close(*fd);
                *fd = -1;
            }
        m_unanswered.clear();
        m_held.clear();
        m_fromClient.clear();
        m_fromPeer.clear();
    }

    bool ConnectPeer()
    {
        m_peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_peerPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        const int one = 1;
        ::setsockopt(m_peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    bool Held(const std::string& command)
    {
        if (m_frozen)
            return true;
        std::function<bool(const std::string&)> hold;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hold = m_hold;
        }
        return hold && hold(command);
    }

    // Sends the held answers whose turn has come, oldest first.
    void Release()
    {
        while (!m_held.empty() && !Held(m_held.front().command)) {
            const Answer a = m_held.front();
            m_held.pop_front();
            ::send(m_client, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_answered.push_back(a.command + " -> " + a.bytes);
            }
            m_cond.notify_all();
        }
    }

    void Run()
    {
        while (!m_stop) {
            if (m_cut && m_client >= 0)
                CloseBoth();
            if (m_client < 0) {
                pollfd pfd{m_listen, POLLIN, 0};
                if (::poll(&pfd, 1, 20) == 1) {
                    m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (m_client >= 0 && (m_cut || !ConnectPeer()))
                        CloseBoth();
                }
                continue;
            }
            pollfd pfds[2] = {{m_client, POLLIN, 0}, {m_peer, POLLIN, 0}};
            ::poll(pfds, 2, 5);
            char buf[1024];
            if (pfds[0].revents) {
                const ssize_t n = ::recv(m_client, buf, sizeof buf, 0);
                if (n <= 0) {
                    CloseBoth();
                    continue;
                }
                m_fromClient.append(buf, size_t(n));
                for (size_t end; (end = m_fromClient.find('\r')) != std::string::npos;) {
                    const std::string command = m_fromClient.substr(0, end);
                    m_fromClient.erase(0, end + 1);
                    // The client asks again only after it gave up on what is held.
                    m_held.clear();
                    m_unanswered.push_back(command);
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_commands.push_back(command);
                    }
                    m_cond.notify_all();
                    const std::string out = command + "\r";
                    ::send(m_peer, out.data(), out.size(), MSG_NOSIGNAL);
                }
            }
            if (pfds[1].revents) {
                const ssize_t n = ::recv(m_peer, buf, sizeof buf, 0);
                if (n <= 0) {
                    CloseBoth();
                    continue;
                }
                m_fromPeer.append(buf, size_t(n));
                for (size_t end; (end = m_fromPeer.find(':')) != std::string::npos;) {
                    Answer a;
                    a.bytes = m_fromPeer.substr(0, end + 1);
                    m_fromPeer.erase(0, end + 1);
                    if (!m_unanswered.empty()) {
                        a.command = m_unanswered.front();
                        m_unanswered.pop_front();
                    }
                    m_held.push_back(std::move(a));
                }
            }
            Release();
        }
    }

    uint16_t m_peerPort;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_frozen{false};
    std::atomic<bool> m_cut{false};
    // Relay thread only.
    int m_client = -1;
    int m_peer = -1;
    std::string m_fromClient;
    std::string m_fromPeer;
    std::deque<std::string> m_unanswered;
    std::deque<Answer> m_held;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::function<bool(const std::string&)> m_hold;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_answered;
    std::thread m_thread;
};

}  // namespace galiltest
