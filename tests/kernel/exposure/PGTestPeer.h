/*
 * Gives a test the far end of the link: MakeFrame and Concat build the bytes, and RawPeer carries
 * them over the socket. The usual order is to construct the peer, connect the client to port(),
 * call Accept, then alternate ReadFrame and Write. Socket failures after construction come back as
 * false or an empty optional, so the test can assert on them.
 */
#pragma once
// A scriptable pattern-generator peer for link tests: a real TCP listener on 127.0.0.1 (port 0)
// that accepts one client, reads whole frames and writes whatever bytes a test gives it, so
// replies the simulator never sends (split, malformed, withheld) can be produced.

#include "exposure/PGFrame.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace pgtest {

using Bytes = std::vector<uint8_t>;

// The flag can be replaced to build a frame with a wrong header mark. Values in params fill
// ParamArray from index 0.
inline Bytes MakeFrame(uint32_t cmd, uint32_t subCmd, std::initializer_list<uint32_t> params = {},
                       const Bytes& payload = {}, uint32_t flag = Travine::PG_FRAME_HEADER_FLAG)
{
    Travine::FrameHeaderWords h;
    h.FrameHeaderFalg = flag;
    // MsgSize counts the header as well as the payload; ReadFrame subtracts the same header size
    // to find the body length.
    h.MsgSize = uint32_t(Travine::PG_FRAME_HEADER_SIZE + payload.size());
    h.Cmd = cmd;
    h.SubCmd = subCmd;
    int i = 0;
    for (uint32_t p : params)
        h.ParamArray[i++] = p;
    Bytes bytes(Travine::PG_FRAME_HEADER_SIZE);
    Travine::WriteFrameHeader(h, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class RawPeer {
public:
    RawPeer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
        // getsockname below reads the port chosen.
        addr.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 8);
        socklen_t len = sizeof addr;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~RawPeer()
    {
        CloseClient();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t port() const { return m_port; }

    // The listener already queues connections, so a client may connect before this is called. The
    // poll gives accept a time limit.
    bool Accept(int timeoutMs = 20000)
    {
        pollfd pfd{m_listen, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0)
            return false;
        m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_client >= 0;
    }

    bool Write(const Bytes& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(m_client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

    // Reads exactly n bytes; nothing on time-out or close.
    std::optional<Bytes> ReadExact(size_t n, int timeoutMs = 20000)
    {
        Bytes out(n);
        size_t got = 0;
        // With n of 0 the loop is skipped and an empty buffer returned, which is how a frame
        // without payload is read. The time limit applies to each wait, not to the whole read.
        while (got < n) {
            pollfd pfd{m_client, POLLIN, 0};
            if (::poll(&pfd, 1, timeoutMs) <= 0)
                return std::nullopt;
            const ssize_t r = ::recv(m_client, out.data() + got, n - got, 0);
            if (r <= 0)
                return std::nullopt;
            got += size_t(r);
        }
        return out;
    }

    // One whole frame: its header and payload.
    std::optional<Travine::OutFrameHeader> ReadFrame(Bytes* payload = nullptr, int timeoutMs = 20000)
    {
        auto head = ReadExact(Travine::PG_FRAME_HEADER_SIZE, timeoutMs);
        if (!head)
            return std::nullopt;
        const Travine::OutFrameHeader h = Travine::ReadOutFrameHeader(head->data());
        auto body = ReadExact(h.MsgSize - Travine::PG_FRAME_HEADER_SIZE, timeoutMs);
        if (!body)
            return std::nullopt;
        if (payload)
            *payload = std::move(*body);
        return h;
    }

    // True when nothing arrives within the time.
    bool Silent(int ms)
    {
        // A closed connection also makes poll report an event, so it does not pass as silence.
        pollfd pfd{m_client, POLLIN, 0};
        return ::poll(&pfd, 1, ms) == 0;
    }

    void CloseClient()
    {
        if (m_client >= 0) {
            ::close(m_client);
            // Resetting to -1 lets the destructor call this again after a test has dropped the
            // client itself.
            m_client = -1;
        }
    }

private:
    int m_listen = -1;
    int m_client = -1;
    uint16_t m_port = 0;
};

}  // namespace pgtest
