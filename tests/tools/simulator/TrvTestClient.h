/*
 * Drives a peer from the test thread through one TCP connection and builds the frames and figure
 * records to send. Whatever arrives is appended to one buffer by fill, and the readers cut whole
 * frames or prompts off its front, leaving the rest for the next call. Each wait is bounded by a
 * deadline, so a silent peer makes a test fail instead of hang.
 */
#pragma once
// Blocking loopback clients for the simulator's two peers, on plain POSIX sockets so that the
// test thread never needs a Qt event loop.

#include "TrvPacket.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace mockrig::test {

// Owns one socket and the bytes received but not yet taken. It has no locking, so an object
// belongs to one thread at a time.
class LoopbackClient {
public:
    explicit LoopbackClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The constructor reports failure only through connected(). If socket() failed, the
        // descriptor is -1 and connect fails as well.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LoopbackClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return m_connected; }

    bool send(const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into an error return instead of a SIGPIPE that would
            // end the test program.
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // Reads what arrives within timeoutMs into the buffer; false when the peer closed.
    bool fill(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout returns true with the buffer unchanged, so true does not mean that data came.
        // Callers have to watch their own deadline.
        if (::poll(&p, 1, timeoutMs) <= 0)
            return true;
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        // 0 is an orderly close and a negative value an error such as a reset; both count as
        // closed.
        if (n <= 0)
            return false;
        m_buffer.append(chunk, n);
        return true;
    }

    // The next whole frame, or nothing when none arrives in time.
    std::optional<TrvPacket> readFrame(int timeoutMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            TrvPacket frame;
            // The buffer is tried before the socket, because one read may have brought several
            // frames. Waiting first would stall on a frame already here.
            if (takeTrvPacket(m_buffer, frame) == TrvTakeStatus::Frame)
                return frame;
            // Worked out anew on each pass, so that bytes trickling in cannot stretch the total
            // wait. An incomplete frame stays in the buffer for the next call.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !fill(int(left)))
                return std::nullopt;
        }
    }

    // Galil: bytes up to and including the next ':' prompt.
    std::optional<std::string> readGalilReply(int timeoutMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // With "1:2:" in the buffer the first call returns "1:" and the second "2:" without
            // reading from the socket.
            const qsizetype colon = m_buffer.indexOf(':');
            if (colon >= 0) {
                std::string reply = m_buffer.left(colon + 1).toStdString();
                m_buffer.remove(0, colon + 1);
                return reply;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !fill(int(left)))
                return std::nullopt;
        }
    }

    // True when the peer closes the connection within the time.
    bool waitClosed(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits in slices of 50 ms. Data that arrives first is kept in the buffer and is not
            // taken for a close.
            if (!fill(50))
                return true;
        }
        return false;
    }

    QByteArray& buffer() { return m_buffer; }

private:
    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_buffer;
};

// The list fills the parameters from index 0 and must not be longer than the params array. The
// message size is not set here.
inline TrvPacket makeFrame(std::uint32_t cmd, std::uint32_t subCmd, std::initializer_list<std::uint32_t> params = {},
                           const QByteArray& payload = {})
{
    TrvPacket p;
    p.cmd = cmd;
    p.subCmd = subCmd;
    int i = 0;
    for (std::uint32_t v : params)
        p.params[i++] = v;
    p.payload = payload;
    return p;
}

// One 20-word figure record.
inline QByteArray makeRecord(std::initializer_list<std::uint16_t> words)
{
    // 20 words of 2 bytes, zero where the caller gives none, so at most 20 words may be passed.
    // Each goes low byte first: 0xA018 becomes 18 A0.
    QByteArray rec(40, '\0');
    int i = 0;
    for (std::uint16_t w : words) {
        rec[2 * i] = char(w & 0xFF);
        rec[2 * i + 1] = char(w >> 8);
        ++i;
    }
    return rec;
}

}  // namespace mockrig::test
