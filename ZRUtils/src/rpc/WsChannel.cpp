/*
 * Wraps one WebSocket stream as a message channel with queued sending. start() begins a chain of
 * reads, each handing its message to the callback; send() and close() may come from any thread and
 * post their work to the stream's executor, where the queue and flags are used. A failed read or
 * write, or a completed close, leads to finish(), which closes the socket and runs the close
 * callback once. The channel must be owned by a shared pointer, since pending operations hold one.
 */
#include "WsChannel.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace Zerra::Utils {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

CRpcChannel::~CRpcChannel() = default;

void SetWsTimeouts(WsStream& ws, int pingIntervalMs) {
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = std::chrono::seconds(10);
    if (pingIntervalMs > 0) {
        // Beast pings after half the idle time, so 3000 gives a ping after 3 s of silence and a
        // disconnect after 6 s. The cast keeps the doubling from overflowing int.
        opt.idle_timeout = std::chrono::milliseconds(2 * static_cast<int64_t>(pingIntervalMs));
        opt.keep_alive_pings = true;
    } else {
        opt.idle_timeout = websocket::stream_base::none();
        opt.keep_alive_pings = false;
    }
    ws.set_option(opt);
}

WsChannel::WsChannel(WsStream ws, size_t maxMessageBytes) : m_ws(std::move(ws)) {
    m_ws.binary(true);
    m_ws.read_message_max(maxMessageBytes);
}

void WsChannel::setMaxMessageBytes(size_t bytes) {
    boost::asio::post(m_ws.get_executor(), [self = shared_from_this(), bytes] { self->m_ws.read_message_max(bytes); });
}

WsChannel::~WsChannel() = default;

void WsChannel::start(MessageFn onMessage, CloseFn onClose) {
    m_onMessage = std::move(onMessage);
    m_onClose = std::move(onClose);
    m_open = true;
    doRead();
}

void WsChannel::doRead() {
    m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
            self->finish();
            return;
        }
        std::string message = beast::buffers_to_string(self->m_buffer.data());
        self->m_buffer.consume(self->m_buffer.size());
        // One large message must not keep its memory for the life of the connection.
        if (self->m_buffer.capacity() > kKeptReadBufferBytes) {
            self->m_buffer.shrink_to_fit();
        }
        // A failed write may have finished the channel while this read's completion was queued;
        // the callback is then empty and no further read starts.
        if (self->m_onMessage) {
            self->m_onMessage(message);
        }
        if (!self->m_finished) {
            self->doRead();
        }
    });
}

// Returning 0 means accepted, not delivered: the message is still discarded if the channel closes
// before the posted step runs.
int WsChannel::send(std::string message) {
    if (!m_open.load()) {
        return -1;
    }
    boost::asio::post(m_ws.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
        if (self->m_finished || self->m_closeRequested) {
            return;
        }
        self->m_queue.push_back(std::move(message));
        if (!self->m_writing) {
            self->doWrite();
        }
    });
    return 0;
}

// Sends one message at a time, as Beast allows a single write in progress. The closing handshake
// starts only once the queue is empty, so messages queued before close() still go out.
void WsChannel::doWrite() {
    if (m_queue.empty()) {
        m_writing = false;
        if (m_closeRequested && !m_finished) {
            m_ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
                self->finish();
            });
        }
        return;
    }
    m_writing = true;
    m_ws.binary(true);
    m_ws.async_write(boost::asio::buffer(m_queue.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
        // The connection may have ended while this write was under way (a failed read, say);
        // finish() then left only this message in the queue.
        self->m_queue.pop_front();
        if (self->m_finished) {
            self->m_writing = false;
            self->m_queue.clear();
            return;
        }
        if (ec) {
            self->m_writing = false;
            self->finish();
            return;
        }
        self->doWrite();
    });
}

void WsChannel::close() {
    m_open = false;
    boost::asio::post(m_ws.get_executor(), [self = shared_from_this()] {
        if (self->m_finished || self->m_closeRequested) {
            return;
        }
        self->m_closeRequested = true;
        if (!self->m_writing) {
            self->doWrite();
        }
    });
}

// Closes the socket directly, without a handshake or a post, so it belongs on the loop thread. The
// pending read then fails and leads to finish().
void WsChannel::abort() {
    m_open = false;
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().close(ec);
}

// Several operations can fail for the same connection; the flag lets only the first one through.
void WsChannel::finish() {
    if (m_finished) {
        return;
    }
    m_finished = true;
    m_open = false;
    // A write in progress still reads the front message: it goes when that write completes.
    if (m_writing && !m_queue.empty()) {
        m_queue.erase(m_queue.begin() + 1, m_queue.end());
    } else {
        m_queue.clear();
    }
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().close(ec);
    // Moved out before the call, and both members are emptied, because the callbacks own the
    // handler and would otherwise keep it alive as long as the channel.
    CloseFn onClose = std::move(m_onClose);
    m_onClose = nullptr;
    m_onMessage = nullptr;
    if (onClose) {
        onClose();
    }
}

}  // namespace Zerra::Utils
