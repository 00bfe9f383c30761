#pragma once
// A loopback peer for benchmarks: listens on 127.0.0.1 (port 0), answers the handshake and
// acknowledges every frame at once (result 0xB004, P1 = P0 of the request), plus the raw
// socket helpers used to time plain loopback TCP with the same bytes.
#include "exposure/PGFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/TestSupport.h"

namespace pgbench {

using namespace Travine;

inline int Listen(uint16_t* port) { return travine::test::ListenOnLoopback(*port); }

inline int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

inline bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The peer: answers the handshake, then acknowledges every frame of the exposure family with
// its SubCmd, result 0xB004 and P1 = P0 of the request.
inline void RunAckPeer(int listenFd)
{
    const int fd = ::accept(listenFd, nullptr, nullptr);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> buf(4u << 20);
    size_t have = 0, start = 0;
    for (;;) {
        if (buf.size() - have < 65536) {
            std::memmove(buf.data(), buf.data() + start, have - start);
            have -= start;
            start = 0;
        }
        const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0)
            break;
        have += size_t(n);
        while (have - start >= PG_FRAME_HEADER_SIZE) {
            const OutFrameHeader h = ReadOutFrameHeader(buf.data() + start);
            if (have - start < h.MsgSize)
                break;
            OutFrameHeader reply;
            reply.Cmd = h.Cmd == PG_CMD_HANDSHAKE ? PG_REPLY_HANDSHAKE : h.Cmd + 0x101;
            reply.SubCmd = h.SubCmd;
            reply.ParamArray[0] = PG_RESULT_SUCCESS;
            reply.ParamArray[1] = h.ParamArray[0];
            uint8_t out[PG_FRAME_HEADER_SIZE];
            WriteFrameHeader(reply, out);
            WriteAll(fd, out, sizeof out);
            start += h.MsgSize;
        }
        if (start == have)
            start = have = 0;
    }
    ::close(fd);
}

}  // namespace pgbench
