#include "galil/Galil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>

struct GConnection {
    int fd = -1;
    std::string host;
    unsigned port = 23;
    std::atomic<int> replyMs{G_DEFAULT_REPLY_TIMEOUT_MS};
    std::atomic<bool> lost{false};
};

namespace {

std::atomic<int> g_connectMs{G_DEFAULT_CONNECT_TIMEOUT_MS};
std::atomic<int> g_replyMs{G_DEFAULT_REPLY_TIMEOUT_MS};

using Clock = std::chrono::steady_clock;

bool ParseAddress(const std::string& address, std::string& host, unsigned& port)
{
    std::string a = address.substr(0, address.find(' '));
    port = 23;
    const size_t colon = a.rfind(':');
    if (colon != std::string::npos) {
        const std::string p = a.substr(colon + 1);
        unsigned v = 0;
        const auto r = std::from_chars(p.data(), p.data() + p.size(), v);
        if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || v == 0 || v > 65535)
            return false;
        port = v;
        a.erase(colon);
    }
    for (char c : a)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return false;
    host = a;
    return !host.empty();
}

int LeftMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

void Copy(const std::string& text, char* buffer, size_t length)
{
    if (!buffer || length == 0)
        return;
    const size_t n = std::min(text.size(), length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

void GSetDefaultTimeouts(int connectMs, int replyMs)
{
    g_connectMs = connectMs;
    g_replyMs = replyMs;
}

GReturn GVersion(char* buffer, size_t length)
{
    if (!buffer || length == 0)
        return G_BAD_ARGUMENT;
    Copy("travine-galil 1.0", buffer, length);
    return G_NO_ERROR;
}

GReturn GOpen(const char* address, GCon* g)
{
    if (!g)
        return G_BAD_ARGUMENT;
    *g = nullptr;
    std::string host;
    unsigned port = 23;
    if (!address || !ParseAddress(address, host, port))
        return G_BAD_ADDRESS;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // controllers are addressed by IP; no name lookups
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return G_BAD_ADDRESS;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        return G_OPEN_ERROR;
    }
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        rc = ::poll(&pfd, 1, g_connectMs.load()) == 1 ? 0 : -1;
        int err = 0;
        socklen_t len = sizeof err;
        if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0))
            rc = -1;
    }
    if (rc != 0) {
        ::close(fd);
        return G_OPEN_ERROR;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new GConnection;
    c->fd = fd;
    c->host = host;
    c->port = port;
    c->replyMs = g_replyMs.load();
    *g = c;
    return G_NO_ERROR;
}

GReturn GCommand(GCon g, const char* command, char* buffer, size_t length, size_t* bytesReturned)
{
    if (bytesReturned)
        *bytesReturned = 0;
    Copy("", buffer, length);
    if (!g || !command)
        return G_BAD_ARGUMENT;
    if (g->lost)
        return G_CONNECTION_LOST;
    // Drop what an earlier exchange left behind.
    char scrap[1024];
    for (;;) {
        const ssize_t n = ::recv(g->fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0) {
            g->lost = true;
            return G_CONNECTION_LOST;
        }
        break;
    }
    const std::string out = std::string(command) + "\r";
    const auto deadline = Clock::now() + std::chrono::milliseconds(g->replyMs.load());
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(g->fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            g->lost = true;
            return G_CONNECTION_LOST;
        }
        pollfd pfd{g->fd, POLLOUT, 0};
        if (::poll(&pfd, 1, LeftMs(deadline)) <= 0)
            return G_TIMEOUT;
    }
    std::string reply;
    for (;;) {
        // Line ends in front of the reply belong to an earlier one.
        while (!reply.empty() && (reply.front() == '\r' || reply.front() == '\n'))
            reply.erase(0, 1);
        const size_t colon = reply.find(':');
        if (colon != std::string::npos) {
            const bool refused = !reply.empty() && reply.front() == '?';
            const std::string text = reply.substr(0, colon);
            if (refused)
                return G_COMMAND_ERROR;
            if (text.size() >= length && buffer)
                return G_BAD_RESPONSE;
            Copy(text, buffer, length);
            if (bytesReturned)
                *bytesReturned = text.size();
            return G_NO_ERROR;
        }
        if (reply.size() > G_MAX_REPLY)
            return G_BAD_RESPONSE;
        pollfd pfd{g->fd, POLLIN, 0};
        const int left = LeftMs(deadline);
        if (left == 0 || ::poll(&pfd, 1, left) <= 0)
            return G_TIMEOUT;
        char chunk[512];
        const ssize_t n = ::recv(g->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            g->lost = true;
            return G_CONNECTION_LOST;
        }
        if (n > 0)
            reply.append(chunk, size_t(n));
    }
}

GReturn GLost(GCon g)
{
    if (!g)
        return 1;
    if (g->lost)
        return 1;
    char c;
    const ssize_t n = ::recv(g->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        g->lost = true;
        return 1;
    }
    return 0;
}

GReturn GInterrupt(GCon g)
{
    if (!g)
        return G_BAD_ARGUMENT;
    g->lost = true;
    // The descriptor stays open until GClose: a waiting poll sees the end of the stream.
    ::shutdown(g->fd, SHUT_RDWR);
    return G_NO_ERROR;
}

GReturn GClose(GCon g)
{
    if (!g)
        return G_BAD_ARGUMENT;
    ::close(g->fd);
    delete g;
    return G_NO_ERROR;
}

GReturn GInfo(GCon g, char* buffer, size_t length)
{
    if (!g || !buffer || length == 0)
        return G_BAD_ARGUMENT;
    Copy(g->host + ":" + std::to_string(g->port) + (g->lost ? ", lost" : ", connected"), buffer, length);
    return G_NO_ERROR;
}

GReturn GTimeout(GCon g, int replyMs)
{
    if (!g)
        return G_BAD_ARGUMENT;
    g->replyMs = replyMs;
    return G_NO_ERROR;
}
