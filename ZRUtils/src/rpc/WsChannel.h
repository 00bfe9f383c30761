#pragma once
// One WebSocket connection (either side) after its handshake: a read loop and a write queue,
// all on the io_context of its socket. send() and close() may be called from any thread.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ZRUtils/RpcHandler.h"

namespace Zerra::Utils {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Largest message accepted from a peer.
inline constexpr size_t kMaxRpcMessageBytes = 16 * 1024 * 1024;
// Largest message a server accepts before the connection is authenticated: the
// authentication request needs a few hundred bytes.
inline constexpr size_t kMaxUnauthedMessageBytes = 8 * 1024;
// A read buffer that grew beyond this for one large message is released after it.
inline constexpr size_t kKeptReadBufferBytes = 64 * 1024;

// Beast's idle pings: a ping when half the idle time has passed, close when the whole of it
// passes without anything from the peer.
void SetWsTimeouts(WsStream& ws, int pingIntervalMs);

class WsChannel : public CRpcChannel, public std::enable_shared_from_this<WsChannel> {
public:
    using MessageFn = std::function<void(const std::string&)>;
    using CloseFn = std::function<void()>;

    explicit WsChannel(WsStream ws, size_t maxMessageBytes = kMaxRpcMessageBytes);
    ~WsChannel() override;

    // Starts reading (call on the socket's loop). onClose runs once when the connection ends.
    void start(MessageFn onMessage, CloseFn onClose);
    bool isConnected() const override { return m_open.load(); }
    int send(std::string message) override;
    void close() override;
    // Closes at once without the closing handshake (the loop is going away).
    void abort();
    // Largest message accepted from now on (any thread; applied on the loop).
    void setMaxMessageBytes(size_t bytes);
    // Capacity of the read buffer (loop thread; for tests).
    size_t readBufferCapacity() const { return m_buffer.capacity(); }

private:
    void doRead();
    void doWrite();
    void finish();

    WsStream m_ws;
    boost::beast::flat_buffer m_buffer;
    std::deque<std::string> m_queue;
    bool m_writing = false;
    bool m_closeRequested = false;
    bool m_finished = false;
    std::atomic<bool> m_open{false};
    MessageFn m_onMessage;
    CloseFn m_onClose;
};

}  // namespace Zerra::Utils
