#include "ACSClient.h"

#include <charconv>

#include "ACSChannel.h"
#include "ACSFrame.h"
#include "ACSParser.h"
#include "ACSRequest.h"
#include "eventloop/EventLoopThread.h"
#include "eventloop/ThreadPool.h"

namespace {

constexpr int kDefaultPort = 701;
// Call ids of timed-out calls stay taken, so that a late reply is never taken for the answer to
// a newer call with the same id. Once this many are held so, the link is reopened: the old
// connection takes its late replies with it and every id is free again.
constexpr size_t kMaxStaleCalls = 128;

void QueueCompletion(const std::shared_ptr<ACSRequestContext>& request)
{
    platform::GlobalThreadPool::instance().post([request] { request->complete(); });
}

// Ids run 1 to 255 in a circle, starting after the last one issued; 0 when all are in use.
template <class Table>
uint8_t NextFreeId(uint8_t& last, const Table& table)
{
    uint8_t id = last;
    for (int tries = 0; tries < 255; ++tries) {
        id = id == 255 ? 1 : uint8_t(id + 1);
        if (table.find(id) == table.end()) {
            last = id;
            return id;
        }
    }
    return 0;
}

}  // namespace

ACSClient::ACSClient(std::shared_ptr<platform::EventLoopThread> loop)
    : ACSTcpClient(std::move(loop))
{
}

ACSClient::~ACSClient()
{
    m_destroying = true;
    shutdown();
    // Requests that the loop could no longer end (it never ran, for instance).
    std::lock_guard lock(m_mutex);
    failAllLocked(ACS_ERR_NOT_CONNECTED);
}

std::string ACSClient::address() const
{
    std::lock_guard lock(m_addressMutex);
    return m_address;
}

int ACSClient::open(const char* address)
{
    close();
    const std::string text = address ? address : "";
    {
        std::lock_guard lock(m_addressMutex);
        m_address = text;
    }
    std::string host = text;
    int port = kDefaultPort;
    if (const size_t colon = text.find(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string portText = text.substr(colon + 1, text.find(':', colon + 1) - colon - 1);
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size())
            port = 0;
    }
    if (int result = createSocket(host, port))
        return result;
    m_state = StateOpening;
    startConnecting();
    return 0;
}

int ACSClient::close()
{
    closeChannel();
    m_state = StateClosed;
    return 0;
}

void ACSClient::setCallTimeout(int ms)
{
    m_callTimeoutMs = ms;
}

void ACSClient::setMaxReadBytes(size_t bytes)
{
    m_maxReadBytes = bytes;
}

void ACSClient::setConnectTimeout(int ms)
{
    setConnectTimeoutMs(ms);
}

void ACSClient::setReconnect(unsigned minDelay, unsigned maxDelay, int policy)
{
    if (policy < 0) {
        m_reconnectPolicy.reset();
    } else {
        ACSReconnectSetting setting;
        setting.minDelay = minDelay;
        setting.maxDelay = maxDelay;
        setting.delayPolicy = policy;
        setting.maxRetryCount = 0;
        m_reconnectPolicy = setting;
    }
    setReconnectSetting(m_reconnectPolicy);
}

void ACSClient::enableChecksum(bool on)
{
    m_checksum = on;
}

void ACSClient::enableUnsolicitedMessage(bool on)
{
    m_unsolicited = on;
}

// ---------------------------------------------------------------------------------------------
// Requests

unsigned char ACSClient::generateCallId()
{
    return NextFreeId(m_lastCallId, m_calls);
}

unsigned char ACSClient::generateRequestId()
{
    return NextFreeId(m_lastRequestId, m_requests);
}

int ACSClient::command(const std::string& text, std::function<void(int)> done)
{
    if (m_state.load() != StateConnected)
        return ACS_ERR_NOT_CONNECTED;
    std::shared_ptr<ACSRequestContext> request;
    return startRequest(
        [&](int id) {
            return std::make_shared<ACSCommandContext>(id, text, m_checksum.load(), std::move(done));
        },
        request);
}

int ACSClient::readData(const std::string& name, ACSData& data,
                        std::function<void(int, ACSData&)> done)
{
    if (m_state.load() != StateConnected)
        return ACS_ERR_NOT_CONNECTED;
    const int typeCode = ACSTypeCode(data);
    if (typeCode == 0)
        return ACS_ERR_INVALID_TYPE;
    std::shared_ptr<ACSRequestContext> request;
    const int result = startRequest(
        [&](int id) {
            return std::make_shared<ACSReadDataContext>(id, name, m_checksum.load(), typeCode,
                                                        m_maxReadBytes.load(), std::move(done));
        },
        request);
    if (request && !request->async) {
        std::lock_guard lock(m_mutex);
        const auto& read = static_cast<const ACSReadDataContext&>(*request);
        data = result == 0 ? read.values : ACSData();
    }
    return result;
}

int ACSClient::writeData(const std::string& name, const ACSData& data,
                         std::function<void(int)> done)
{
    if (m_state.load() != StateConnected)
        return ACS_ERR_NOT_CONNECTED;
    std::shared_ptr<ACSRequestContext> request;
    return startRequest(
        [&](int id) {
            return std::make_shared<ACSWriteDataContext>(id, name, m_checksum.load(), data,
                                                         std::move(done));
        },
        request);
}

int ACSClient::startRequest(
    const std::function<std::shared_ptr<ACSRequestContext>(int id)>& make,
    std::shared_ptr<ACSRequestContext>& request)
{
    std::unique_lock lock(m_mutex);
    const uint8_t id = generateRequestId();
    if (id == 0)
        return ACS_ERR_REQUEST_ID;
    auto made = make(id);
    if (int result = requestNextCall(made))
        return result;
    request = std::move(made);
    m_requests[id] = request;
    const int timeoutMs = m_callTimeoutMs.load();
    if (request->async) {
        // Armed before the lock is released, so the reply cannot overtake it.
        request->timerId = loop().setTimeout(
            timeoutMs, [self = liveness(), this, weak = std::weak_ptr(request)](platform::TimerId) {
                auto pending = weak.lock();
                if (*self && pending)
                    onTimeout(pending);
            });
        return 0;
    }
    lock.unlock();

    request->waitDone(timeoutMs);

    lock.lock();
    auto it = m_requests.find(id);
    // Only this request's own entry: once it finished, its id may belong to a newer request.
    // Still entered means still pending: whatever its answered exchanges left in `result`, the
    // request timed out.
    if (it != m_requests.end() && it->second == request) {
        m_requests.erase(it);
        request->result = ACS_ERR_TIMEOUT;
        reopenIfStaleLocked(false);
    }
    return request->result;
}

void ACSClient::reopenIfStaleLocked(bool exhausted)
{
    size_t stale = 0;
    for (const auto& [callId, call] : m_calls) {
        const auto found = m_requests.find(call->requestId);
        if (found == m_requests.end() || found->second->currentCallId != callId)
            ++stale;
    }
    if (stale == 0 || (!exhausted && stale < kMaxStaleCalls))
        return;
    if (m_state.load() == StateConnected)
        reopenChannel(channel());
}

int ACSClient::requestNextCall(const std::shared_ptr<ACSRequestContext>& request)
{
    const uint8_t callId = generateCallId();
    if (callId == 0) {
        reopenIfStaleLocked(true);
        return ACS_ERR_CALL_ID;
    }
    auto call = std::make_shared<ACSCallContext>();
    call->callId = callId;
    call->requestId = uint8_t(request->requestId);
    request->currentCallId = callId;

    std::string frame;
    if (int result = request->packCall(*call, frame))
        return result;
    m_calls[callId] = call;
    if (onSendRawData && !m_destroying.load())
        onSendRawData(frame.data(), frame.size());

    const std::shared_ptr<ACSChannel> link = channel();
    // A link going down (or being reopened) is not connected before the state says so.
    if (!link || !link->isConnected()) {
        m_calls.erase(callId);
        return ACS_ERR_NOT_CONNECTED;
    }
    if (link->write(frame.data(), frame.size()) != int(frame.size())) {
        m_calls.erase(callId);
        return ACS_ERR_WRITE;
    }
    return 0;
}

void ACSClient::onTimeout(const std::shared_ptr<ACSRequestContext>& request)
{
    std::lock_guard lock(m_mutex);
    auto it = m_requests.find(uint8_t(request->requestId));
    if (it == m_requests.end() || it->second != request)
        return;
    m_requests.erase(it);
    request->timerId = 0;
    request->result = ACS_ERR_TIMEOUT;
    QueueCompletion(request);
    reopenIfStaleLocked(false);
}

void ACSClient::finishLocked(const std::shared_ptr<ACSRequestContext>& request)
{
    m_requests.erase(uint8_t(request->requestId));
    if (request->timerId != 0) {
        loop().killTimer(request->timerId);
        request->timerId = 0;
    }
    QueueCompletion(request);
}

void ACSClient::failAllLocked(int result)
{
    for (auto& [id, request] : m_requests) {
        if (request->timerId != 0) {
            loop().killTimer(request->timerId);
            request->timerId = 0;
        }
        request->result = result;
        QueueCompletion(request);
    }
    m_requests.clear();
    m_calls.clear();
}

int ACSClient::onFrame(const std::string& body, unsigned char prefix, unsigned char id,
                       bool final, bool checksumOk)
{
    std::unique_lock lock(m_mutex);
    auto call = m_calls.find(id);
    if (call == m_calls.end())
        return 1;  // late (after a time-out) or never asked for
    const uint8_t requestId = call->second->requestId;
    m_calls.erase(call);
    auto found = m_requests.find(requestId);
    if (found == m_requests.end())
        return 1;
    std::shared_ptr<ACSRequestContext> request = found->second;
    // A call id freed by a time-out may have been reissued; only the request's latest call
    // answers for it.
    if (request->currentCallId != id)
        return 1;

    // A reply without checksum to a checksummed request, or one whose checksum does not match,
    // may be cut or mixed with other bytes: nothing of it is taken.
    const char* damage = !checksumOk ? "checksum does not match"
                         : request->checksum && prefix == ACS_PREFIX_REPLY ? "no checksum on a checksummed call"
                                                                           : nullptr;
    if (damage) {
        request->result = ACS_ERR_TIMEOUT;
        finishLocked(request);
        lock.unlock();
        if (onDamagedFrame && !m_destroying.load())
            onDamagedFrame(std::string(damage) + " (call " + std::to_string(int(id)) + ")");
        return 0;
    }
    int result = request->parseFrame(body, prefix, id, final);
    request->result = result;
    if (result == 0 && request->hasNextCall()) {
        result = requestNextCall(request);
        request->result = result;
        if (result == 0)
            return 0;
    }
    finishLocked(request);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Connection

void ACSClient::onConnection(const std::shared_ptr<ACSChannel>& link)
{
    if (link->isConnected()) {
        m_state = StateConnected;
        auto parser = std::make_shared<ACSParser>();
        ACSParser* raw = parser.get();  // the callback belongs to the parser: it runs only while the parser lives
        parser->frameCallback = [this, raw](const std::string& body, unsigned char prefix,
                                            unsigned char id, bool final) {
            if (prefix == ACS_PREFIX_UNSOLICITED) {
                if (onUnsolicitedMessage && !m_destroying.load())
                    onUnsolicitedMessage(body);
                return;
            }
            onFrame(body, prefix, id, final, raw->record().checksumOk);
        };
        m_parser = std::move(parser);
        if (onConnected && !m_destroying.load())
            onConnected();
        return;
    }
    m_state = StateClosed;
    std::lock_guard lock(m_mutex);
    failAllLocked(ACS_ERR_NOT_CONNECTED);
    if (onDisconnected && !m_destroying.load())
        onDisconnected();
}

void ACSClient::onMessage(const std::shared_ptr<ACSChannel>& link, const char* bytes,
                          size_t count)
{
    if (onRecvRawData && !m_destroying.load())
        onRecvRawData(bytes, count);
    if (m_state.load() != StateConnected || count == 0 || !m_parser)
        return;
    // The parser may be replaced by a callback; keep this connection's alive while it runs.
    const std::shared_ptr<ACSParser> parser = m_parser;
    if (parser->execute(bytes, count) != int(count))
        link->close();
}
