/*
 * Keeps one TCP connection going on an event loop thread, with a connect time-out, queued writes
 * and optional retries. createSocket resolves the address and prepares a channel, startConnecting
 * queues connectOnLoop, and a successful connect leads through onConnectDone to a chain of reads
 * that feed onMessage. Failed connects, read or write errors and closes meet in onChannelDown,
 * which reports the loss and may set a retry timer. Handlers hold m_self, a shared cell with the
 * client's address, and do nothing once shutdown has cleared it; m_mutex guards the current
 * channel and the settings.
 */
#include "ACSTcpClient.h"

#include <algorithm>
#include <charconv>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "ACSChannel.h"
#include "eventloop/EventLoopThread.h"

using boost::asio::ip::tcp;

// Kept after the first connect so that retries use the same addresses without resolving the name
// again.
struct ACSTcpClient::Endpoints {
    tcp::resolver::results_type results;
};

// ---------------------------------------------------------------------------------------------
// ACSChannel

ACSChannel::ACSChannel(boost::asio::io_context& context, EnumACSSessionType sessionType,
                       std::shared_ptr<ACSTcpClient*> owner)
    : m_context(context), m_sessionType(sessionType), m_owner(std::move(owner)),
      m_socket(context), m_connectTimer(context)
{
}

int ACSChannel::write(const void* bytes, size_t count)
{
    if (m_status.load() != Connected)
        return -1;
    // The bytes are copied, so the caller may reuse its buffer at once. The count returned means
    // queued, not sent: if the connection goes down before the posted function runs, the data is
    // dropped.
    std::string data(static_cast<const char*>(bytes), count);
    boost::asio::post(m_context, [self = shared_from_this(), data = std::move(data)]() mutable {
        if (self->m_status.load() != Connected)
            return;
        self->m_outbox.push_back(std::move(data));
        // One write runs at a time, because overlapping async_write calls on a socket could mix
        // their bytes. Messages that arrive meanwhile wait in m_outbox.
        if (!self->m_writing)
            self->startWrite();
    });
    return int(count);
}

void ACSChannel::startWrite()
{
    m_writing = true;
    // The buffer points into the front string, so that string stays in the queue until the handler
    // removes it.
    boost::asio::async_write(
        m_socket, boost::asio::buffer(m_outbox.front()),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
            self->m_writing = false;
            if (ec) {
                self->m_outbox.clear();
                self->closeOnLoop();
                return;
            }
            self->m_outbox.pop_front();
            if (!self->m_outbox.empty() && self->m_status.load() == Connected)
                self->startWrite();
        });
}

int ACSChannel::close()
{
    const Status status = m_status.load();
    if (status != Connecting && status != Connected)
        return -1;
    // A normal session closed from the loop thread goes down before close() returns, including the
    // onConnection call; otherwise the close is posted and happens later.
    if (m_sessionType == ACSSessionNormal && m_context.get_executor().running_in_this_thread())
        closeOnLoop();
    else
        boost::asio::post(m_context, [self = shared_from_this()] { self->closeOnLoop(); });
    return 0;
}

void ACSChannel::closeOnLoop()
{
    if (m_downReported)
        return;
    // With a client attached, onChannelDown does the closing and reports it. Without one, the
    // channel closes itself silently. Both set m_downReported, which turns repeated calls into
    // no-ops.
    if (ACSTcpClient* owner = *m_owner) {
        owner->onChannelDown(shared_from_this());
        return;
    }
    m_downReported = true;
    m_status = Closed;
    boost::system::error_code ec;
    m_connectTimer.cancel();
    m_socket.close(ec);
}

// ---------------------------------------------------------------------------------------------
// ACSTcpClient

unsigned ACSReconnectDelay(const ACSReconnectSetting& setting, unsigned attempt)
{
    // Policy 1 grows in steps, a higher policy is a factor, and any other value keeps minDelay.
    // With minDelay 1000 and maxDelay 10000, attempt 3 waits 3000 under policy 1; under policy 2,
    // attempt 4 waits 8000 and attempt 5 is cut from 16000 to 10000.
    const uint64_t minDelay = setting.minDelay;
    const uint64_t maxDelay = setting.maxDelay;
    uint64_t delay = minDelay;
    if (setting.delayPolicy == 1) {
        delay = minDelay * std::max(attempt, 1u);
    } else if (setting.delayPolicy > 1) {
        // Stopping once maxDelay is reached keeps the product from overflowing on high attempt
        // numbers.
        for (unsigned i = 1; i < attempt && delay < maxDelay; ++i)
            delay *= uint64_t(setting.delayPolicy);
    }
    // The upper limit is applied last, so maxDelay wins if it is below minDelay.
    delay = std::min(std::max(delay, minDelay), maxDelay);
    return unsigned(delay);
}

ACSTcpClient::ACSTcpClient(std::shared_ptr<platform::EventLoopThread> loop)
    : m_loop(std::move(loop)), m_self(std::make_shared<ACSTcpClient*>(this))
{
    // A loop made here is started by startConnecting and stopped by shutdown; a loop passed in is
    // left to its owner.
    if (!m_loop) {
        m_loop = std::make_shared<platform::EventLoopThread>();
        m_ownsLoop = true;
    }
}

ACSTcpClient::~ACSTcpClient()
{
    shutdown();
}

bool ACSTcpClient::isConnected() const
{
    std::lock_guard lock(m_mutex);
    return m_channel && m_channel->isConnected();
}

std::string ACSTcpClient::remoteHost() const
{
    std::lock_guard lock(m_mutex);
    return m_host;
}

int ACSTcpClient::remotePort() const
{
    std::lock_guard lock(m_mutex);
    return m_port;
}

int ACSTcpClient::createSocket(const std::string& host, int port)
{
    if (port <= 0 || port > 65535 || host.empty())
        return -1011;
    auto endpoints = std::make_shared<Endpoints>();
    try {
        // Resolving blocks the calling thread, so it is done before m_mutex is taken.
        tcp::resolver resolver(m_loop->context());
        char service[8];
        *std::to_chars(service, service + sizeof service - 1, port).ptr = '\0';
        endpoints->results = resolver.resolve(host, service, tcp::resolver::numeric_service);
    } catch (const boost::system::system_error&) {
        return -1011;
    }
    if (endpoints->results.empty())
        return -1011;
    // Every check that returns an error lies above, so a refused address leaves the former
    // endpoints and channel in place. Clearing m_closeAsked below lets reopenChannel work again
    // after an earlier closeChannel.
    auto channel = std::make_shared<ACSChannel>(m_loop->context(), ACSSessionNormal, m_self);
    std::lock_guard lock(m_mutex);
    m_endpoints = std::move(endpoints);
    m_host = host;
    m_port = port;
    m_channel = std::move(channel);
    m_retryCount = 0;
    m_closeAsked = false;
    return 0;
}

// Needs a successful createSocket first, because the queued function reads the channel's status.
void ACSTcpClient::startConnecting()
{
    std::shared_ptr<ACSChannel> channel;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown)
            return;
        channel = m_channel;
    }
    if (m_ownsLoop && m_loop->status() == platform::EventLoopThread::Status::Stopped)
        m_loop->start();
    m_loop->queueInLoop([self = m_self, channel] {
        // Tested on the loop: a second call for the same channel finds it past Opened and does not
        // connect twice.
        if (*self && channel->status() == ACSChannel::Opened)
            (*self)->connectOnLoop();
    });
}

void ACSTcpClient::connectOnLoop()
{
    std::shared_ptr<ACSChannel> channel;
    std::shared_ptr<Endpoints> endpoints;
    int timeoutMs;
    {
        std::lock_guard lock(m_mutex);
        if (m_shutDown || !m_endpoints)
            return;
        // Marks the retry timer as used up; while it is non-zero, onChannelDown schedules no
        // further retry.
        m_retryTimer = 0;
        // The first attempt uses the channel made with the socket; retries get a fresh one.
        if (!m_channel || m_channel->status() != ACSChannel::Opened)
            m_channel = std::make_shared<ACSChannel>(m_loop->context(), ACSSessionNormal, m_self);
        channel = m_channel;
        endpoints = m_endpoints;
        timeoutMs = m_connectTimeoutMs;
    }
    channel->m_status = ACSChannel::Connecting;
    if (timeoutMs > 0) {
        // One time limit covers the whole attempt, even when async_connect tries several
        // addresses.
        channel->m_connectTimer.expires_after(std::chrono::milliseconds(timeoutMs));
        channel->m_connectTimer.async_wait(
            [self = m_self, channel](const boost::system::error_code& ec) {
                // Cancelling cannot recall a timer that has already expired, so the status test
                // keeps a late one from closing a connection just made.
                if (!ec && *self && channel->status() == ACSChannel::Connecting)
                    (*self)->onChannelDown(channel);
            });
    }
    boost::asio::async_connect(
        channel->m_socket, endpoints->results,
        [self = m_self, channel](const boost::system::error_code& ec, const tcp::endpoint&) {
            if (!*self || channel->m_downReported)
                return;
            (*self)->onConnectDone(channel, !ec && channel->status() == ACSChannel::Connecting);
        });
}

void ACSTcpClient::onConnectDone(const std::shared_ptr<ACSChannel>& channel, bool ok)
{
    // A failed attempt takes the same path as a lost connection, so both follow the same retry
    // rules.
    if (!ok) {
        onChannelDown(channel);
        return;
    }
    channel->m_connectTimer.cancel();
    boost::system::error_code ec;
    // Sends small frames at once instead of holding them back to be merged. A failure to set the
    // option is ignored.
    channel->m_socket.set_option(tcp::no_delay(true), ec);
    channel->m_status = ACSChannel::Connected;
    {
        std::lock_guard lock(m_mutex);
        // After a success the next loss starts again at the first delay.
        m_retryCount = 0;
    }
    // Called without m_mutex held, so the callback may use methods that lock it. It may also close
    // the channel, hence the test before reading starts.
    onConnection(channel);
    if (channel->status() == ACSChannel::Connected && *m_self)
        startRead(channel);
}

void ACSTcpClient::startRead(const std::shared_ptr<ACSChannel>& channel)
{
    // The handler's copy of channel keeps the socket and buffer alive. The next read starts only
    // after onMessage returns and reuses the buffer, so bytes needed later must be copied there.
    channel->m_socket.async_read_some(
        boost::asio::buffer(channel->m_readBuffer),
        [self = m_self, channel](const boost::system::error_code& ec, size_t count) {
            if (!*self || channel->m_downReported)
                return;
            ACSTcpClient* client = *self;
            if (ec) {
                client->onChannelDown(channel);
                return;
            }
            client->onMessage(channel, channel->m_readBuffer, count);
            // onMessage may have closed the channel or shut the client down, so the cell is read
            // again instead of relying on the earlier pointer.
            if (*self && channel->status() == ACSChannel::Connected && !channel->m_downReported)
                client->startRead(channel);
        });
}

void ACSTcpClient::onChannelDown(const std::shared_ptr<ACSChannel>& channel)
{
    if (channel->m_downReported)
        return;
    // Set before anything else so that a close from within onConnection, or the aborted read's
    // handler, does not report the same loss twice.
    channel->m_downReported = true;
    channel->m_status = ACSChannel::Closed;
    boost::system::error_code ec;
    channel->m_connectTimer.cancel();
    channel->m_socket.close(ec);

    // The status is already Closed, which tells the callback that this is a loss. If it installs a
    // new channel, the comparison with m_channel below stops a retry on behalf of the old one.
    onConnection(channel);

    std::lock_guard lock(m_mutex);
    if (!m_reconnect || m_shutDown || channel != m_channel || m_retryTimer != 0)
        return;
    const unsigned attempt = ++m_retryCount;
    // A limit of 0 means no limit. With 3, the first three failures in a row each schedule a retry
    // and the fourth ends the series.
    if (m_reconnect->maxRetryCount != 0 && attempt > m_reconnect->maxRetryCount)
        return;
    // The cap keeps the conversion to int from turning negative.
    const int delay = int(std::min<unsigned>(ACSReconnectDelay(*m_reconnect, attempt), 0x7FFFFFFF));
    m_retryTimer = m_loop->setTimeout(delay, [self = m_self](platform::TimerId) {
        if (*self)
            (*self)->connectOnLoop();
    });
}

void ACSTcpClient::closeChannel()
{
    std::shared_ptr<ACSChannel> channel;
    {
        std::lock_guard lock(m_mutex);
        channel = m_channel;
        // Set at once in the caller's thread, so a reopen that is already queued sees it and gives
        // up.
        m_closeAsked = true;
    }
    queueClose(channel, false);
}

// The caller must hold m_mutex.
void ACSTcpClient::cancelRetryLocked()
{
    if (m_retryTimer != 0)
        m_loop->killTimer(m_retryTimer);
    m_retryTimer = 0;
}

void ACSTcpClient::reopenChannel(const std::shared_ptr<ACSChannel>& channel)
{
    queueClose(channel, true);
}

void ACSTcpClient::queueClose(const std::shared_ptr<ACSChannel>& channel, bool reopen)
{
    if (!channel)
        return;
    m_loop->queueInLoop([self = m_self, channel, reopen] {
        ACSTcpClient* client = *self;
        if (!client)
            return;
        {
            std::lock_guard lock(client->m_mutex);
            if (!reopen) {
                // The setting has to go before the channel closes, or onChannelDown would schedule
                // a retry. It stays cleared, so a later connection reconnects only after a new
                // setReconnectSetting.
                client->m_reconnect.reset();
                client->cancelRetryLocked();
                client->m_retryCount = 0;
            } else if (client->m_shutDown || client->m_closeAsked || channel != client->m_channel ||
                       !channel->isConnected()) {
                return;
            }
        }
        // m_mutex is released by now because onChannelDown locks it.
        channel->closeOnLoop();
        if (!reopen)
            return;
        {
            std::lock_guard lock(client->m_mutex);
            // The loss may have replaced the channel (an open in onDisconnected) or scheduled
            // a retry; the new connection starts now instead.
            if (client->m_shutDown || client->m_closeAsked || channel != client->m_channel)
                return;
            // Drops the retry that onChannelDown may just have scheduled, which would otherwise
            // start a second connection later.
            client->cancelRetryLocked();
        }
        client->connectOnLoop();
    });
}

bool ACSTcpClient::hasChannel() const
{
    std::lock_guard lock(m_mutex);
    return m_channel != nullptr;
}

std::shared_ptr<ACSChannel> ACSTcpClient::channel() const
{
    std::lock_guard lock(m_mutex);
    return m_channel;
}

void ACSTcpClient::setConnectTimeoutMs(int ms)
{
    // Takes effect from the next attempt; 0 or less means no time limit.
    std::lock_guard lock(m_mutex);
    m_connectTimeoutMs = ms;
}

void ACSTcpClient::setReconnectSetting(std::optional<ACSReconnectSetting> setting)
{
    std::lock_guard lock(m_mutex);
    // A retry timer already running is not touched and still connects when it fires.
    m_reconnect = setting;
}

// m_shutDown and the cleared setting come first so that closing cannot lead to a retry. The
// channel closes while m_self still holds the client, since closeOnLoop needs it to report the
// loss.
void ACSTcpClient::detachOnLoop()
{
    std::shared_ptr<ACSChannel> channel;
    {
        std::lock_guard lock(m_mutex);
        m_shutDown = true;
        m_reconnect.reset();
        cancelRetryLocked();
        channel = m_channel;
    }
    if (channel)
        channel->closeOnLoop();
    // From here on, completions still queued on the loop find no client to call.
    *m_self = nullptr;
}

void ACSTcpClient::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        // A repeated shutdown, such as the destructor's after an explicit one, ends here.
        if (!*m_self)
            return;
    }
    // On a running loop the detaching is queued and waited for, so it cannot overlap a handler. On
    // the loop thread itself that wait would block forever, so it is done directly.
    if (m_loop->isRunning() && !m_loop->isInLoopThread()) {
        std::promise<void> done;
        m_loop->queueInLoop([this, &done] {
            // Tested again because two threads may both have queued a shutdown.
            if (*m_self)
                detachOnLoop();
            done.set_value();
        });
        done.get_future().wait();
    } else {
        detachOnLoop();
    }
    if (!m_ownsLoop)
        return;
    // Comes after detaching, which needs the loop to run the queued function.
    m_loop->stop();
    if (m_loop->isInLoopThread()) {
        // Destroyed from its own loop thread: another thread waits for it and frees the loop.
        std::thread([loop = m_loop] { loop->join(); }).detach();
    } else {
        m_loop->join();
    }
}
