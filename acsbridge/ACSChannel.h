#pragma once
// One TCP socket of an ACSTcpClient. Internal to the library.
//
// The socket object is only touched on the event-loop thread. Any thread may ask for the status,
// queue a write or ask for the close; both are carried out on the loop.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

class ACSTcpClient;

enum EnumACSSessionType { ACSSessionNormal = 0, ACSSessionAsyncClose = 1 };

class ACSChannel : public std::enable_shared_from_this<ACSChannel> {
public:
    enum Status { Opened, Connecting, Connected, Closed };

    ACSChannel(boost::asio::io_context& context, EnumACSSessionType sessionType,
               std::shared_ptr<ACSTcpClient*> owner);
    ACSChannel(const ACSChannel&) = delete;
    ACSChannel& operator=(const ACSChannel&) = delete;

    Status status() const { return m_status.load(); }
    bool isConnected() const { return m_status.load() == Connected; }
    EnumACSSessionType sessionType() const { return m_sessionType; }

    // Queues the bytes for sending; returns the count queued, or -1 when the channel is not
    // connected. A failed send closes the channel.
    int write(const void* bytes, size_t count);
    // Closes the socket on the loop (at once when called there). -1 when it is not open.
    int close();

private:
    friend class ACSTcpClient;

    void closeOnLoop();
    void startWrite();

    boost::asio::io_context& m_context;
    EnumACSSessionType m_sessionType;
    // The client that receives this channel's events; cleared (on the loop thread) when the
    // client goes away, so late completions find nobody to call.
    std::shared_ptr<ACSTcpClient*> m_owner;
    std::atomic<Status> m_status{Opened};

    // Loop thread only.
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_connectTimer;
    std::deque<std::string> m_outbox;
    bool m_writing = false;
    bool m_downReported = false;
    char m_readBuffer[16384];
};
