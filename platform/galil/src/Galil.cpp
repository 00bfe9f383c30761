#include "galil/Galil.h"

#include "replies/OwedReplies.h"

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
#include <deque>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

struct GConnection {
    int fd = -1;
    std::string host;
    unsigned port = 23;
    std::atomic<int> replyMs{G_DEFAULT_REPLY_TIMEOUT_MS};
    std::atomic<int> quietMs{G_DEFAULT_QUIET_MS};
    std::atomic<bool> lost{false};
    // Drain the line until it is quiet before the next command goes out.
    std::atomic<bool> resync{false};
    // The thread that calls GCommand only: bytes received and not yet taken, the commands
    // given up on whose replies are still to come, and the late replies that came for them.
    std::string inbox;
    platform::OwedReplies owed{G_MAX_OWED};
    std::vector<std::pair<std::string, std::string>> late;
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

namespace {

// Reads what the line holds within waitMs (0: only what has arrived) into the inbox. The
// number of bytes read; 0 when nothing came in time; -1 when the connection ended.
int Receive(GCon g, int waitMs)
{
    pollfd pfd{g->fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, waitMs);
    if (ready <= 0)
        return 0;
    char chunk[512];
    const ssize_t n = ::recv(g->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
        g->lost = true;
        return -1;
    }
    if (n < 0)
        return 0;
    g->inbox.append(chunk, size_t(n));
    return int(n);
}

// Takes the first complete reply (up to its ":") off the inbox, line ends in front of it
// skipped; false while none is complete.
bool TakeReply(std::string& inbox, std::string& reply)
{
    const size_t begin = inbox.find_first_not_of("\r\n");
    const size_t colon = inbox.find(':', begin == std::string::npos ? inbox.size() : begin);
    if (begin == std::string::npos || colon == std::string::npos) {
        if (begin == std::string::npos)
            inbox.clear();
        return false;
    }
    reply = inbox.substr(begin, colon - begin);
    inbox.erase(0, colon + 1);
    return true;
}

// Hands the replies that arrived for commands given up on to their commands (as late
// replies); the number taken.
size_t SettleOwed(GCon g)
{
    size_t taken = 0;
    std::string reply, command;
    while (!g->owed.Empty() && TakeReply(g->inbox, reply)) {
        if (g->late.size() >= G_MAX_OWED)
            g->late.erase(g->late.begin());
        g->owed.Settle(command);
        g->late.emplace_back(std::move(command), std::move(reply));
        ++taken;
    }
    return taken;
}

// Before a command goes out: with nothing owed, what the inbox holds answers nothing; nor does
// text longer than any reply, owed or not (a peer that floods the line).
void SettleBeforeSending(GCon g)
{
    SettleOwed(g);
    if (g->inbox.size() > G_MAX_REPLY)
        g->owed.Clear();
    if (g->owed.Empty())
        g->inbox.clear();
}

// Reads until the line has been quiet for the connection's quiet time (at most the reply
// time-out in all): replies still owed are taken as they come, anything else is dropped. After
// a wait that left the quiet long, the quiet time is a reply time-out (at most two in all).
bool Drain(GCon g)
{
    const int replyMs = g->replyMs.load();
    const bool drainLong = g->owed.TakeQuietLong();
    const int quietMs = drainLong ? replyMs : g->quietMs.load();
    const auto deadline = Clock::now() + std::chrono::milliseconds(drainLong ? 2 * replyMs : replyMs);
    for (;;) {
        SettleBeforeSending(g);
        const int left = LeftMs(deadline);
        if (left == 0)
            return true;
        const int n = Receive(g, std::min(std::max(quietMs, 0), left));
        if (n < 0)
            return false;
        if (n == 0) {
            SettleBeforeSending(g);
            return true;
        }
    }
}

}  // namespace

GReturn GCommand(GCon g, const char* command, char* buffer, size_t length, size_t* bytesReturned)
{
    if (bytesReturned)
        *bytesReturned = 0;
    Copy("", buffer, length);
    if (!g || !command)
        return G_BAD_ARGUMENT;
    if (g->lost)
        return G_CONNECTION_LOST;
    // What has arrived since the last exchange: late replies of commands given up on, or
    // text that answers nothing.
    if (Receive(g, 0) < 0)
        return G_CONNECTION_LOST;
    if (g->resync.exchange(false)) {
        if (!Drain(g))
            return G_CONNECTION_LOST;
    } else {
        SettleBeforeSending(g);
    }
    const std::string out = std::string(command) + "\r";
    // The send and the reply share the reply time-out.
    platform::OwedReplies::Wait wait(std::chrono::milliseconds(g->replyMs.load()));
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
        if (::poll(&pfd, 1, LeftMs(wait.Deadline())) <= 0) {
            // Part of the command may be on the line: what the controller makes of it is unknown.
            g->resync = true;
            if (sent > 0)
                g->owed.MayOwe(command);
            return G_TIMEOUT;
        }
    }
    // The controller answers in order: the replies still owed to earlier commands come first,
    // each moving this command's deadline on (OwedReplies).
    for (;;) {
        for (size_t taken = SettleOwed(g); taken > 0; --taken)
            wait.LateCame();
        if (g->owed.Empty() && !g->inbox.empty()) {
            std::string text;
            if (TakeReply(g->inbox, text)) {
                if (!text.empty() && text.front() == '?') {
                    g->resync = true;
                    return G_COMMAND_ERROR;
                }
                if (text.size() >= length && buffer) {
                    g->resync = true;
                    return G_BAD_RESPONSE;
                }
                Copy(text, buffer, length);
                if (bytesReturned)
                    *bytesReturned = text.size();
                return G_NO_ERROR;
            }
        }
        if (g->inbox.size() > G_MAX_REPLY) {
            // No reply is this long: the stream is not the controller's answers any more.
            g->inbox.clear();
            g->owed.Clear();
            g->resync = true;
            return G_BAD_RESPONSE;
        }
        const int left = LeftMs(wait.Deadline());
        const int n = left == 0 ? 0 : Receive(g, left);
        if (n < 0)
            return G_CONNECTION_LOST;
        if (n == 0 && LeftMs(wait.Deadline()) == 0) {
            g->resync = true;
            // Answering owed commands yet not this one (a half answer completed by a later one,
            // say): the drain before the next command drops what still comes.
            if (g->owed.TimedOut(command, wait.LateTaken()) == platform::OwedReplies::Verdict::Lost) {
                g->lost = true;
                return G_CONNECTION_LOST;
            }
            return G_TIMEOUT;
        }
    }
}

GReturn GResync(GCon g)
{
    if (!g)
        return G_BAD_ARGUMENT;
    g->resync = true;
    return G_NO_ERROR;
}

GReturn GQuietTime(GCon g, int quietMs)
{
    if (!g)
        return G_BAD_ARGUMENT;
    g->quietMs = quietMs;
    return G_NO_ERROR;
}

size_t GLateReplies(GCon g, std::vector<std::pair<std::string, std::string>>* out)
{
    if (!g || !out)
        return 0;
    out->insert(out->end(), std::make_move_iterator(g->late.begin()), std::make_move_iterator(g->late.end()));
    const size_t n = g->late.size();
    g->late.clear();
    return n;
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
