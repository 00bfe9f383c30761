/*
 * Passes text commands, variable reads and writes to an ACSClient and brings the results back to a
 * listener as text. A call copies the client pointer under m_mutex and works without that lock, so
 * the client lives until the call is done even if Release drops it meanwhile. Completions capture
 * the shared state rather than the wrapper, so a late one can still finish after the wrapper is
 * gone. runCommand blocks until its answer; sendCommandAsync, sendGetData and sendSetData return
 * at once. connect creates the client, and before it no call sends anything.
 */
#include "stage/ACSPLWrapper.h"

#include "Common/Log/KernelLog.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlBase.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <type_traits>

namespace Travine {
namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// The kind fixes how a reply is read and later rendered: a 5 read as kind 0 becomes "5", as kind 3
// "5.000000". Any number other than 0, 1 and 2 means double.
ACSData DataOfKind(int kind)
{
    switch (kind) {
    case 0:
        return MakeACSDataOfType<int32_t>();
    case 1:
        return MakeACSDataOfType<int64_t>();
    case 2:
        return MakeACSDataOfType<float>();
    default:
        return MakeACSDataOfType<double>();
    }
}

// Writes the value with a comma behind it; RenderValues removes the last one. A value that can't
// be converted is left out together with its comma.
template <class T>
void Append(std::string& out, T value)
{
    char text[400];
    std::to_chars_result r;
    if constexpr (std::is_floating_point_v<T>)
        r = std::to_chars(text, text + sizeof text, double(value), std::chars_format::fixed, 6);
    else
        r = std::to_chars(text, text + sizeof text, value);
    if (r.ec != std::errc())
        return;
    out.append(text, r.ptr);
    out.push_back(',');
}

}  // namespace

// The handler is copied under the lock and called without it, so a handler that runs long does not
// hold up a connect that wants to replace it.
void ACSPLWrapper::Shared::Run(const std::shared_ptr<Shared>& shared, bool connected)
{
    std::function<void()> handler;
    {
        std::lock_guard lock(shared->handlerMutex);
        handler = connected ? shared->onConnected : shared->onDisconnected;
    }
    if (handler)
        handler();
}

ACSPLWrapper::ACSPLWrapper(CSystemConfig* config) : m_pConfig(config) {}

ACSPLWrapper::~ACSPLWrapper()
{
    Release();
}

// The exclusive lock waits for callbacks under way, so after the return none is still using the
// previous listener. For the same reason it must not be called from inside a listener callback,
// which would wait for itself.
void ACSPLWrapper::SetListener(IUSBEvent* listener)
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->listener = listener;
}

// The pointer is taken out under the lock and dropped after it, because destroying the client
// under m_mutex would block a handler that calls isConnected or address. With m_bHandlersSet
// lowered, a client made by a later connect gets its handlers.
void ACSPLWrapper::Release()
{
    std::shared_ptr<ACSClient> client;
    {
        std::lock_guard lock(m_mutex);
        client.swap(m_client);
        m_bHandlersSet = false;
    }
    client.reset();
}

std::string ACSPLWrapper::address()
{
    std::lock_guard lock(m_mutex);
    return m_address;
}

// The values 12.5 and 3.25 give "12.500000,3.250000". Missing or empty data gives an empty string.
std::string ACSPLWrapper::RenderValues(const ACSData& values)
{
    std::string out;
    if (!values)
        return out;
    std::visit(
        [&](const auto& vec) {
            if (!vec)
                return;
            for (const auto v : *vec) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int8_t>)
                    Append(out, int(v));
                else
                    Append(out, v);
            }
        },
        *values);
    if (!out.empty())
        out.pop_back();
    return out;
}

// False only when no client could be created; a failed open is logged and still gives true. A link
// already up is kept, along with the handlers given before.
bool ACSPLWrapper::connect(const std::string& address, std::function<void()> onConnected,
                           std::function<void()> onDisconnected)
{
    std::shared_ptr<ACSClient> client;
    {
        std::lock_guard lock(m_mutex);
        m_address = address;
        if (!m_client) {
            try {
                m_client = std::make_shared<ACSClient>(nullptr);
            } catch (const std::exception& e) {
                Log()->Write(LOG_ERROR, "ACSPLWrapper::connect no client: %s", e.what());
                return false;
            }
        }
        client = m_client;
    }
    if (client->connectionState() == ACSClient::StateConnected)
        return true;
    {
        // Later calls replace the handlers here and leave the client's own untouched, since those
        // only look up the current pair through Run.
        std::lock_guard lock(m_shared->handlerMutex);
        m_shared->onConnected = std::move(onConnected);
        m_shared->onDisconnected = std::move(onDisconnected);
    }
    // The client's handlers are set once: assigning them while its loop may run them would race.
    if (!m_bHandlersSet) {
        m_bHandlersSet = true;
        auto shared = m_shared;
        client->onConnected = [shared] { Shared::Run(shared, true); };
        client->onDisconnected = [shared] { Shared::Run(shared, false); };
        client->onDamagedFrame = [shared](const std::string& why) {
            if (uint64_t held = 0; shared->damagedLines.Allow("damaged", held))
                Log()->Write(LOG_ERROR, "ACSPLWrapper reply refused as damaged: %s (%llu more not logged)", why.c_str(),
                             (unsigned long long)held);
        };
    }
    {
        auto shared = m_shared;
        client->onUnsolicitedMessage = [shared](const std::string& message) {
            if (uint64_t held = 0; shared->trafficLines.Allow("unsolicited", held))
                Log()->Write(LOG_INFO, "ACSPLWrapper Unsolicited: %s (%llu more not logged)", message.c_str(),
                             (unsigned long long)held);
        };
        client->onSendRawData = [shared](const char*, uint64_t count) {
            if (uint64_t held = 0; shared->trafficLines.Allow("send", held))
                Log()->Write(LOG_DEBUG, "ACSPLWrapper onSendRawData: %llu bytes (%llu more not logged)",
                             (unsigned long long)count, (unsigned long long)held);
        };
        client->onRecvRawData = [shared](const char*, uint64_t count) {
            if (uint64_t held = 0; shared->trafficLines.Allow("recv", held))
                Log()->Write(LOG_DEBUG, "ACSPLWrapper onRecvRawData: %llu bytes (%llu more not logged)",
                             (unsigned long long)count, (unsigned long long)held);
        };
    }
    const ACSPLConfig* a = m_pConfig->GetACSPLSetting();
    client->setConnectTimeout(a->ConnectTimeout);
    client->setCallTimeout(a->Requestimeout);
    // A negative delay becomes 0 before the cast; cast as it is, -1 would turn into more than four
    // billion.
    const unsigned delay = unsigned(a->ReconnDelayTime > 0 ? a->ReconnDelayTime : 0);
    client->setReconnect(delay, delay, 0);
    Log()->Write(LOG_INFO, "ACSPLWrapper 正在连接 %s ...", address.c_str());
    if (const int r = client->open(address.c_str()); r != 0)
        Log()->Write(LOG_ERROR, "ACSPLWrapper::connect %s: %s", address.c_str(), acs_strerror(r));
    return true;
}

// The client is closed without m_mutex, as the disconnect handler may ask for the address, which
// takes that lock.
bool ACSPLWrapper::close()
{
    std::shared_ptr<ACSClient> client;
    {
        std::lock_guard lock(m_mutex);
        client = m_client;
    }
    if (!client)
        return true;
    if (client->connectionState() != ACSClient::StateConnected) {
        client->close();  // ends the reconnection attempts
        return true;
    }
    return client->close() != 0;
}

bool ACSPLWrapper::isConnected()
{
    std::lock_guard lock(m_mutex);
    return m_client && m_client->connectionState() == ACSClient::StateConnected;
}

bool ACSPLWrapper::sendCommand(const std::string& text)
{
    return runCommand(text) == 0;
}

// A counter instead of a flag ends only the waits already begun: one that started at 3 sees 4 and
// gives up, while the next starts at 4 and waits normally, with nothing to reset.
void ACSPLWrapper::AbandonCalls()
{
    std::lock_guard lock(m_shared->waitMutex);
    ++m_shared->abandoned;
    m_shared->waitCond.notify_all();
}

// Returns 0 once the controller has taken the command, otherwise an error code. giveUp may be
// empty; then the answer, AbandonCalls or the deadline ends the wait.
int ACSPLWrapper::runCommand(const std::string& text, const std::function<bool()>& giveUp)
{
    Log()->Write(LOG_INFO, "ACSPLWrapper::sendCommand ready SEND:%s ", text.c_str());
    std::shared_ptr<ACSClient> client;
    {
        std::lock_guard lock(m_mutex);
        client = m_client;
    }
    if (!client)
        return ACS_ERR_NOT_CONNECTED;
    // The call runs on the client's loop; its completion finds its outcome here even after the
    // wait was given up and the wrapper is gone.
    struct Outcome {
        bool done = false;
        int result = 0;
    };
    auto shared = m_shared;
    auto outcome = std::make_shared<Outcome>();
    uint64_t abandonedAtStart = 0;
    {
        // Read before the command goes out, so that an AbandonCalls during the sending is noticed
        // by the wait.
        std::lock_guard lock(shared->waitMutex);
        abandonedAtStart = shared->abandoned;
    }
    int r = client->command(text, [shared, outcome](int result) {
        std::lock_guard lock(shared->waitMutex);
        outcome->done = true;
        outcome->result = result;
        shared->waitCond.notify_all();
    });
    if (r == 0) {
        // The client ends the call after the call time-out; a second more guards against a
        // completion that never comes.
        const int callMs = std::max(m_pConfig->GetACSPLSetting()->Requestimeout, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(callMs + 1000);
        std::unique_lock lock(shared->waitMutex);
        for (;;) {
            // Looked at first, so an answer that is already there wins over a give-up or a passed
            // deadline.
            if (outcome->done) {
                r = outcome->result;
                break;
            }
            bool stop = shared->abandoned != abandonedAtStart || std::chrono::steady_clock::now() >= deadline;
            if (!stop && giveUp) {
                // Asked without the lock: it may look at other objects' state.
                lock.unlock();
                stop = giveUp();
                lock.lock();
                // The answer may have come while the lock was open; then the stop is dropped and
                // the next round takes the result.
                stop = stop && !outcome->done;
            }
            if (stop) {
                // Giving up ends the wait, not the command: the controller may still carry it out,
                // and the late completion writes into an outcome nobody reads.
                r = ACS_ERR_TIMEOUT;
                Log()->Write(LOG_WARN, "ACSPLWrapper::sendCommand %s: the wait was given up", text.c_str());
                break;
            }
            // Completions and AbandonCalls wake this early; the 10 ms limit is there so that
            // giveUp and the deadline are looked at regularly.
            shared->waitCond.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    if (r == 0)
        m_failureLines.Reset();
    else if (uint64_t held = 0; m_failureLines.Allow(std::to_string(r), held))
        Log()->Write(LOG_WARN, "ACSPLWrapper::sendCommand %s: %s (%llu more failures not logged)", text.c_str(),
                     acs_strerror(r), (unsigned long long)held);
    return r;
}

// The answer reaches the listener as USBDataEvent with an empty reply, or as USBErrorEvent. When
// this returns false the caller has to count the failure itself, as the driver's check does.
bool ACSPLWrapper::sendCommandAsync(const std::string& text)
{
    Log()->Write(LOG_INFO, "ACSPLWrapper::sendCommandAsync ready SEND:%s ", text.c_str());
    std::shared_ptr<ACSClient> client;
    {
        std::lock_guard lock(m_mutex);
        client = m_client;
    }
    if (!client)
        return false;
    auto shared = m_shared;
    const int r = client->command(text, [shared, text](int result) {
        std::shared_lock lock(shared->mutex);
        if (!shared->listener)
            return;
        if (result == 0)
            shared->listener->USBDataEvent(text, std::string());
        else
            shared->listener->USBErrorEvent(text, acs_strerror(result));
    });
    if (r != 0)
        Log()->Write(LOG_WARN, "ACSPLWrapper::sendCommandAsync %s: %s", text.c_str(), acs_strerror(r));
    return r == 0;
}

// A read that can't start, a failed one and a good one each end in a call to the listener, which
// the driver needs to release the pending text. The failure may be reported before this returns,
// on the caller's own thread, so the caller must not hold a lock its listener takes in another
// order.
void ACSPLWrapper::sendGetData(const std::string& name, int kind)
{
    Log()->Write(LOG_INFO, "ACSPLWrapper::sendGetData  SEND:%s ", name.c_str());
    std::shared_ptr<ACSClient> client;
    {
        std::lock_guard lock(m_mutex);
        client = m_client;
    }
    auto shared = m_shared;
    auto failed = [shared, name](int result) {
        std::shared_lock lock(shared->mutex);
        if (shared->listener)
            shared->listener->USBErrorEvent(name, acs_strerror(result));
    };
    if (!client) {
        failed(ACS_ERR_NOT_CONNECTED);
        return;
    }
    ACSData data = DataOfKind(kind);
    const int r = client->readData(name, data, [shared, name, failed](int result, ACSData& values) {
        Log()->Write(LOG_INFO, "ACSPLWrapper::sendCommand Trace 4");
        if (result != 0) {
            failed(result);
            return;
        }
        const std::string text = RenderValues(values);
        Log()->Write(LOG_INFO, "ACSPLWrapper::sendCommand Trace 6");
        {
            // One lock spans both calls, so the listener can't change between them. The data event
            // comes first because the driver looks up the read's number there, and the receive
            // event erases it.
            std::shared_lock lock(shared->mutex);
            if (shared->listener) {
                shared->listener->USBDataEvent(name, text);
                shared->listener->USBRecvEvent(name, text);
            }
        }
        Log()->Write(LOG_INFO, "ACSPLWrapper::sendCommand Trace 7");
        Log()->Write(LOG_INFO, "ACSPLWrapper::sendGetData  SEND:%s  RECV:%s", name.c_str(), text.c_str());
    });
    if (r != 0)
        failed(r);
}

// A write is not waited for. Without a client it is dropped, and a failure shows only in the log,
// never as USBErrorEvent.
void ACSPLWrapper::sendSetData(const std::string& name, double value)
{
    std::shared_ptr<ACSClient> client;
    {
        std::lock_guard lock(m_mutex);
        client = m_client;
    }
    if (!client)
        return;
    auto shared = m_shared;
    {
        std::shared_lock lock(shared->mutex);
        if (shared->listener)
            shared->listener->USBSendEvent(name);
    }
    auto done = [shared, name](int result) {
        {
            std::shared_lock lock(shared->mutex);
            if (shared->listener)
                shared->listener->USBSendEvent(name);
        }
        Log()->Write(LOG_INFO, "sendSetData  SEND:%s  RECV:%s", name.c_str(), acs_strerror(result));
    };
    // The number travels as a one-element list of doubles, so a whole number such as 20 is written
    // as a double too.
    if (const int r = client->writeData(name, MakeACSData(std::vector<double>{value}), done); r != 0)
        Log()->Write(LOG_INFO, "sendSetData  SEND:%s  RECV:%s", name.c_str(), acs_strerror(r));
}

}  // namespace Travine
