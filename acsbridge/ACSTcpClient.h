#pragma once
// TCP client on an event-loop thread: one connection at a time, a connect time-out and optional
// automatic reconnection. ACSClient builds the controller protocol on it.
//
// Connection events and received bytes are delivered on the event-loop thread, through the two
// hooks a derived class implements. A derived class must call shutdown() in its destructor, so
// that no hook runs once its own members are gone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ACSExport.h"

namespace platform {
class EventLoopThread;
}
class ACSChannel;

// Automatic reconnection: the wait before each new attempt starts at minDelay and is kept
// between minDelay and maxDelay (milliseconds). delayPolicy 0 waits minDelay every time, 1 adds
// minDelay after each failed attempt, any other value multiplies the wait by delayPolicy.
// maxRetryCount 0 retries without limit.
struct ACSReconnectSetting {
    unsigned minDelay = 1000;
    unsigned maxDelay = 10000;
    int delayPolicy = 0;
    unsigned maxRetryCount = 0;
};

// Wait before reconnection attempt number `attempt` (1 for the first after a loss or failure).
ACSBRIDGE_API unsigned ACSReconnectDelay(const ACSReconnectSetting& setting, unsigned attempt);

class ACSBRIDGE_API ACSTcpClient {
public:
    // An empty loop makes the client create, start and own its own event-loop thread.
    explicit ACSTcpClient(std::shared_ptr<platform::EventLoopThread> loop);
    virtual ~ACSTcpClient();
    ACSTcpClient(const ACSTcpClient&) = delete;
    ACSTcpClient& operator=(const ACSTcpClient&) = delete;

    // True while a channel exists and its socket is connected.
    bool isConnected() const;

    // The host and port of the last createSocket (for diagnostics).
    std::string remoteHost() const;
    int remotePort() const;

protected:
    // Resolves host and port for the connections that follow. 0, or -1011 when the host cannot
    // be resolved or the port is out of range; nothing is started then.
    int createSocket(const std::string& host, int port);
    // Starts the owned loop thread when needed and begins connecting on the loop.
    void startConnecting();
    // Queues on the loop: automatic reconnection off, any wait for a retry cancelled, and the
    // current channel closed. Does nothing when no channel was ever made.
    void closeChannel();
    // Queues on the loop: when `channel` is still the current, connected channel, it is closed
    // (reported through onConnection as any loss) and a new connection is started at once,
    // whatever the reconnection setting; a pending retry wait is cancelled. Nothing happens
    // once the channel changed or went down.
    void reopenChannel(const std::shared_ptr<ACSChannel>& channel);
    bool hasChannel() const;
    std::shared_ptr<ACSChannel> channel() const;

    void setConnectTimeoutMs(int ms);
    // Switches automatic reconnection on (a setting) or off (nullopt) for later losses.
    void setReconnectSetting(std::optional<ACSReconnectSetting> setting);

    platform::EventLoopThread& loop() const { return *m_loop; }
    // Lets loop callbacks find out whether the client still exists (on the loop thread only).
    const std::shared_ptr<ACSTcpClient*>& liveness() const { return m_self; }

    // Hooks, on the event-loop thread. onConnection follows every successful or failed
    // connection attempt and every loss of an established link (channel->isConnected() tells
    // which). onMessage gets each block of received bytes.
    virtual void onConnection(const std::shared_ptr<ACSChannel>& channel) = 0;
    virtual void onMessage(const std::shared_ptr<ACSChannel>& channel, const char* bytes,
                           size_t count) = 0;

    // Closes the link, detaches every callback of this client from the loop, and stops and
    // joins the owned loop thread. Idempotent; the derived destructor calls it first.
    void shutdown();

private:
    friend class ACSChannel;

    void connectOnLoop();
    void onConnectDone(const std::shared_ptr<ACSChannel>& channel, bool ok);
    void startRead(const std::shared_ptr<ACSChannel>& channel);
    // A channel went down (failed attempt, lost link or close); reports it once and schedules
    // the next attempt when reconnection is on.
    void onChannelDown(const std::shared_ptr<ACSChannel>& channel);
    void detachOnLoop();
    // With m_mutex held: a scheduled reconnection attempt is dropped.
    void cancelRetryLocked();
    // Queues closing the channel on the loop. Without reopen (closeChannel): reconnection off
    // and any retry wait dropped first. With reopen (reopenChannel): only a current, connected
    // channel is closed, then a new connection starts at once.
    void queueClose(const std::shared_ptr<ACSChannel>& channel, bool reopen);

    struct Endpoints;

    std::shared_ptr<platform::EventLoopThread> m_loop;
    bool m_ownsLoop = false;
    std::shared_ptr<ACSTcpClient*> m_self;

    mutable std::mutex m_mutex;  // guards everything below
    std::shared_ptr<ACSChannel> m_channel;
    std::shared_ptr<Endpoints> m_endpoints;
    std::string m_host;
    int m_port = 0;
    int m_connectTimeoutMs = 10000;
    std::optional<ACSReconnectSetting> m_reconnect;
    unsigned m_retryCount = 0;
    uint64_t m_retryTimer = 0;
    bool m_shutDown = false;
    bool m_closeAsked = false;  // closeChannel since the last createSocket: no reopening
};
