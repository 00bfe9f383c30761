/*
 * Runs a TCP link to the pattern generator on three threads: one sends queued frames as the window
 * allows, one reads raw chunks, and one cuts the chunks into frames and calls the listeners.
 * Opening goes connect, handshake, then threads, because the handshake reads its reply from the
 * socket itself. An optional keeper thread polls the connected flag and, after a loss, closes the
 * link fully and repeats that sequence. The send queue, the receive queue and the stored address
 * each sit behind a mutex, while events wake or stop the threads.
 */
#include "exposure/PGNetwork.h"

#include "exposure/ScanLineTimeCache.h"

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "foundation/FormatHexValue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace Travine {
namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Text of a sample list for the debug log: "[1,2,3,]".
std::string SampleText(const std::vector<uint16_t>& samples)
{
    std::string text = "[";
    // A 16-bit sample takes at most five digits and a comma, hence 6 characters each plus the two
    // brackets.
    text.reserve(samples.size() * 6 + 2);
    for (uint16_t s : samples) {
        text += std::to_string(s);
        text += ',';
    }
    text += ']';
    return text;
}

// The caller must have made sure that 2 * count bytes are readable at payload; both scan handlers
// compare the count with the payload size first.
std::vector<uint16_t> ReadSamples(const uint8_t* payload, uint32_t count)
{
    std::vector<uint16_t> samples(count);
    for (uint32_t i = 0; i < count; ++i)
        samples[i] = ReadU16Le(payload + 2 * i);
    return samples;
}

int64_t RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline is reported as 0, because poll() takes a negative time-out as "wait
    // without end".
    return left.count() < 0 ? 0 : left.count();
}

}  // namespace

// ---- link ----

CPGNetwork* CPGNetwork::GetInstance()
{
    // Built on the first call, which C++ guarantees to happen once even with several threads, and
    // destroyed at program exit, where the destructor closes the link.
    static CPGNetwork instance;
    return &instance;
}

CPGNetwork::CPGNetwork() = default;

// Ownership of the pooled buffer passes to the caller, who hands it back with PutBuffer. The
// result may be null and has to be tested.
std::unique_ptr<CDataBuffer> CPGNetwork::GetBuffer()
{
    return std::unique_ptr<CDataBuffer>(m_pool.Get(CDataBuffer::KIND_BYTE));
}

// release() gives the raw pointer back to the pool without deleting the buffer. Null is ignored,
// so a caller whose GetBuffer failed needs no test of its own.
void CPGNetwork::PutBuffer(std::unique_ptr<CDataBuffer> buffer)
{
    if (buffer)
        m_pool.Put(buffer.release());
}

// The threads have to be joined before the members go: destroying a std::thread that is still
// joinable terminates the program.
CPGNetwork::~CPGNetwork()
{
    CloseNetwork();
}

// For frames without payload: MsgSize in the caller's header is overwritten with 96. Frames with
// payload are laid out by QueueFrame instead.
bool CPGNetwork::PackInFrameHeader(InFrameHeader& header, CDataBuffer* buffer)
{
    if (!buffer) {
        Log()->Write(LOG_ERROR, "CPGNetwork::PackInFrameHeader Param Error!");
        return false;
    }
    // Emptied first, since a buffer from the pool may still hold an earlier frame and Append adds
    // behind what is there.
    buffer->SetSize(0, CDataBuffer::KIND_BYTE);
    header.MsgSize = PG_FRAME_HEADER_SIZE;
    uint8_t bytes[PG_FRAME_HEADER_SIZE];
    WriteFrameHeader(header, bytes);
    if (!buffer->Append(bytes, sizeof bytes) || buffer->GetSize() == 0) {
        Log()->Write(LOG_ERROR, "CPGNetwork::PackInFrameHeader GetMultiData failed!");
        return false;
    }
    return true;
}

// Leaves a connected, blocking descriptor in m_socket on success. On failure m_socket is untouched
// and the descriptor, if one was created, is closed again.
bool CPGNetwork::ConnectServer(const std::string& host, uint16_t port)
{
    if (host.empty() || port == 0) {
        Log()->Write(LOG_ERROR, "CPGNetwork::ConnectServer Param Error!");
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    const std::string portText = std::to_string(port);
    if (getaddrinfo(host.c_str(), portText.c_str(), &hints, &result) != 0 || !result) {
        Log()->Write(LOG_ERROR, "CPGNetwork::ConnectServer getaddrinfo Failed!");
        return false;
    }
    // Just the first address of the resolved list is tried.
    const addrinfo* ai = result;
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        Log()->Write(LOG_ERROR, "CPGNetwork::ConnectServer Create SOCKET Failed! ErrorCode:%d", errno);
        freeaddrinfo(result);
        return false;
    }
    // Connect without blocking so that an unreachable generator cannot hold the start-up.
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        error = errno;
        // EINPROGRESS is the normal answer of a non-blocking connect; another error goes straight
        // to the failure exit below.
        if (error == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, int(m_uiConnectTimeoutMs.load()));
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0) {
                error = errno;
            } else {
                // Being writable only means that the attempt has ended. SO_ERROR holds its
                // outcome: 0 for a connection, otherwise the error number.
                socklen_t len = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
            }
        }
    }
    // Not freed earlier, because ai points into this list and connect() reads the address from it.
    freeaddrinfo(result);
    if (error != 0) {
        Log()->Write(LOG_ERROR, "CPGNetwork::ConnectServer connect Failed! ErrorCode:%d", error);
        ::close(fd);
        return false;
    }
    // Back to blocking mode: RecvFunc relies on recv() to wait for data, and both it and SendAll
    // would take EAGAIN for a broken link.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_socket = fd;
    return true;
}

// Connects and resets the state of the previous link, but neither shakes hands nor starts threads;
// Handshake and InitAllFuncs follow in that order.
bool CPGNetwork::OpenNetwork(const std::string& host, uint16_t port)
{
    if (m_bOpened.load() || m_socket >= 0) {
        Log()->Write(LOG_ERROR, "CPGNetwork::OpenNetwork Already Open! SvrAddr[%s:%d]", host.c_str(), int(port));
        return false;
    }
    if (!ConnectServer(host, port)) {
        Log()->Write(LOG_ERROR, "CPGNetwork::OpenNetwork ConnectServer Failed! SvrAddr[%s:%d]", host.c_str(), int(port));
        return false;
    }
    // CloseLink sets the stop event, and a thread that finds it set leaves its loop, so it has to
    // be cleared before new threads start.
    m_stopEvent.Reset();
    m_dataEvent.Reset();
    m_window.Reset();
    // Half a frame left from an earlier stream must not be joined to the first bytes of this one.
    m_accum.SetSize(0, CDataBuffer::KIND_BYTE);
    {
        // Remembered for Reopen, which connects to the same address after a loss.
        std::lock_guard<std::mutex> lock(m_keeperMutex);
        m_strHost = host;
        m_usPort = port;
    }
    // The two flags part after a loss: RecvFunc clears m_bConnected at once, while m_bOpened stays
    // set until CloseLink has cleaned up.
    m_bOpened = true;
    m_bConnected = true;
    return true;
}

void CPGNetwork::SetMaxSendCount(int count)
{
    // Kept here too, because OpenNetwork resets the window and Reopen then applies this value
    // again.
    m_iMaxSendCount = count;
    m_window.SetMaxSendCount(count);
}

// Starts the keeper thread once. While it runs, a further call changes nothing, neither the waits
// nor the hook.
void CPGNetwork::EnableReconnect(uint32_t firstMs, uint32_t lastMs, std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_keeperMutex);
    if (m_keeper.joinable())
        return;
    // At least 1, because KeeperFunc uses a wait of 0 to mean that the link is up, and doubling 0
    // would never grow.
    m_uiReopenFirstMs = std::max<uint32_t>(firstMs, 1);
    m_uiReopenLastMs = std::max(lastMs, m_uiReopenFirstMs);
    m_reopenHook = std::move(hook);
    m_bKeeperStop = false;
    m_keeper = std::thread([this] { KeeperFunc(); });
}

// Opens nothing itself: it stores the address and lets the keeper make the first attempt after
// firstMs. The inner block releases the mutex before EnableReconnect locks it again. If a keeper
// is already running, only the address takes effect.
void CPGNetwork::ConnectWhenUp(const std::string& host, uint16_t port, uint32_t firstMs, uint32_t lastMs,
                               std::function<void()> hook)
{
    {
        std::lock_guard<std::mutex> lock(m_keeperMutex);
        m_strHost = host;
        m_usPort = port;
    }
    Log()->Write(LOG_INFO, "CPGNetwork waiting for the pattern generator! SvrAddr[%s:%d]", host.c_str(), int(port));
    EnableReconnect(firstMs, lastMs, std::move(hook));
}

// Holds its state in waitMs: 0 means watching the link, another value is the pause before the next
// attempt. Failures double the pause up to the limit, so 500 and 3000 give 500, 1000, 2000, 3000,
// 3000 ms. A success returns it to 0.
void CPGNetwork::KeeperFunc()
{
    // A link never opened is waited for from the first attempt on.
    uint32_t waitMs = IsConnected() ? 0 : m_uiReopenFirstMs;  // 0: the link is up
    std::unique_lock<std::mutex> lock(m_keeperMutex);
    while (!m_bKeeperStop) {
        if (waitMs == 0) {
            // Polled: the receive thread notes the loss, the keeper sees it within this period.
            m_keeperCond.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_bKeeperStop; });
            if (m_bKeeperStop || IsConnected())
                continue;
            Log()->Write(LOG_ERROR, "CPGNetwork link to the pattern generator lost, reconnecting");
            waitMs = m_uiReopenFirstMs;
        }
        // The predicate lets CloseNetwork cut a long pause short instead of waiting for it to run
        // out.
        if (m_keeperCond.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_bKeeperStop; }))
            break;
        // Reopen and OpenNetwork lock this same mutex, and CloseNetwork needs it to request a stop
        // while an attempt is still going on.
        lock.unlock();
        const bool reopened = Reopen();
        lock.lock();
        if (reopened) {
            waitMs = 0;
            continue;
        }
        waitMs = std::min(waitMs * 2, m_uiReopenLastMs);
    }
}

// Runs on the keeper thread without the mutex held, and works on copies of the address and hook. A
// failure after connecting closes the link again, so that the next attempt starts from a clean
// state.
bool CPGNetwork::Reopen()
{
    std::string host;
    uint16_t port = 0;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_keeperMutex);
        host = m_strHost;
        port = m_usPort;
        hook = m_reopenHook;
    }
    // Joins the old threads and resets the descriptor. Without this OpenNetwork would refuse with
    // "Already Open" and Handshake would refuse because m_threads is not empty.
    CloseLink();
    if (!OpenNetwork(host, port))
        return false;
    m_window.SetMaxSendCount(m_iMaxSendCount.load());
    // The handshake has to come first: once RecvFunc runs, it would take the reply from the
    // socket.
    if (!Handshake() || !InitAllFuncs()) {
        CloseLink();
        return false;
    }
    ++m_iReopens;
    Log()->Write(LOG_INFO, "CPGNetwork link to the pattern generator reopened! SvrAddr[%s:%d]", host.c_str(), int(port));
    // Called before the listeners hear of the new link, so frames it queues stand ahead of those a
    // listener queues in answer to the notice.
    if (hook)
        hook();
    // The notice goes to listeners registered for this key and then to the link watchers, on the
    // keeper thread rather than the dispatch thread.
    m_events.Deliver({uint16_t(PG_LINK_LOST_CMD), uint16_t(PG_LINK_REOPENED_SUBCMD)}, [](IPGNetworkEvent* listener, int) {
        listener->CommonResponse(PG_LINK_LOST_CMD, PG_LINK_REOPENED_SUBCMD, 0, int(PG_RESULT_SUCCESS));
    });
    m_events.DeliverToLinkWatchers([](IPGNetworkEvent* listener) {
        listener->CommonResponse(PG_LINK_LOST_CMD, PG_LINK_REOPENED_SUBCMD, 0, int(PG_RESULT_SUCCESS));
    });
    return true;
}

// Sends the whole block or returns false, with the errno value in *error, or 0 if send() returned
// 0.
bool CPGNetwork::SendAll(const uint8_t* data, uint32_t length, int* error)
{
    uint32_t sent = 0;
    while (sent < length) {
        // send() may accept part of the data: if 120 of 200 bytes go out, the next turn sends the
        // other 80 from offset 120. MSG_NOSIGNAL turns a closed peer into an error code instead of
        // a SIGPIPE that would end the process.
        const ssize_t n = ::send(m_socket, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? errno : 0;
            return false;
        }
        sent += uint32_t(n);
    }
    *error = 0;
    return true;
}

bool CPGNetwork::Handshake()
{
    // The threads must not be running, since this method sends and receives on the socket
    // directly.
    if (!IsConnected() || !m_threads.empty()) {
        Log()->Write(LOG_ERROR, "CPGNetwork::Handshake Failed!");
        return false;
    }
    std::unique_ptr<CDataBuffer> buffer = GetBuffer();
    if (!buffer) {
        Log()->Write(LOG_ERROR, "CPGNetwork::Handshake Memory Error!");
        return false;
    }
    InFrameHeader request;
    request.Cmd = PG_CMD_HANDSHAKE;
    request.SubCmd = PG_SUB_HEARTBEAT;
    bool ok = false;
    int error = 0;
    if (!PackInFrameHeader(request, buffer.get())) {
        Log()->Write(LOG_ERROR, "CPGNetwork::Handshake PackInFrameHeader Failed!");
    } else if (!SendAll(buffer->GetData(), buffer->GetSize(), &error)) {
        Log()->Write(LOG_ERROR, "CPGNetwork::Handshake Send Failed!");
    } else {
        Log()->Write(LOG_INFO, "CPGNetwork::Handshake(Request)! SendLen:%d, %s", int(buffer->GetSize()),
                     FormatInFrameHeader(request).c_str());
        // Read until one whole header has arrived, the peer closes, or the time-out passes.
        uint8_t reply[READ_SIZE];
        uint32_t received = 0;
        // One deadline covers all reads, so a reply arriving in pieces does not restart the
        // time-out.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(m_uiHandshakeTimeoutMs.load());
        while (received < PG_FRAME_HEADER_SIZE) {
            pollfd pfd{m_socket, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, int(RemainingMs(deadline)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            const ssize_t n = ::recv(m_socket, reply + received, sizeof reply - received, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            received += uint32_t(n);
        }
        if (received == 0) {
            Log()->Write(LOG_ERROR, "CPGNetwork::Handshake Recv Failed!");
        } else {
            Log()->Write(LOG_INFO, "CPGNetwork::Handshake(Response)! RecvLen:%d", int(received));
            auto isAck = [](const OutFrameHeader& h) {
                return h.FrameHeaderFalg == PG_FRAME_HEADER_FLAG && h.Cmd == PG_REPLY_HANDSHAKE &&
                       h.SubCmd == PG_SUB_HEARTBEAT;
            };
            // Exactly one header is judged directly. More bytes are searched in steps of 96 until
            // an acknowledgement turns up: 200 bytes are tested at offsets 0 and 96. With fewer
            // than 96 the loop does not run and ok stays false.
            if (received == PG_FRAME_HEADER_SIZE) {
                ok = isAck(ReadOutFrameHeader(reply));
            } else {
                for (uint32_t off = 0; off + PG_FRAME_HEADER_SIZE <= received && !ok; off += PG_FRAME_HEADER_SIZE) {
                    const OutFrameHeader h = ReadOutFrameHeader(reply + off);
                    Log()->Write(LOG_INFO, "CPGNetwork::Handshake %s!", FormatOutFrameHeader(h).c_str());
                    ok = isAck(h);
                }
            }
            if (!ok)
                Log()->Write(LOG_ERROR, "CPGNetwork::Handshake Ack Error!");
        }
    }
    PutBuffer(std::move(buffer));
    return ok;
}

bool CPGNetwork::InitAllFuncs()
{
    if (!m_bOpened.load() || m_socket < 0 || !m_threads.empty()) {
        Log()->Write(LOG_ERROR, "CPGNetwork::InitAllFuncs Failed!");
        return false;
    }
    // Creating a std::thread throws when the system refuses it. Threads already started stay in
    // m_threads, where CloseLink stops and joins them, as Reopen does after a failure.
    try {
        m_threads.emplace_back(&CPGNetwork::SendFunc, this);
        m_threads.emplace_back(&CPGNetwork::RecvFunc, this);
        m_threads.emplace_back(&CPGNetwork::DealFunc, this);
    } catch (const std::exception&) {
        Log()->Write(LOG_ERROR, "CPGNetwork::InitAllFuncs Create Thread Failed!");
        return false;
    }
    return true;
}

// True means that the frame was queued, not that the generator has received or accepted the
// delays.
bool CPGNetwork::SendBeamBlankerDelay(uint16_t openDelay, uint16_t closeDelay)
{
    InFrameHeader header;
    header.Cmd = PG_CMD_EXPOSURE;
    header.SubCmd = PG_SUB_BEAM_BLANKER_MODE;
    header.ParamArray[0] = openDelay;
    header.ParamArray[1] = closeDelay;
    return AsynSendData(header);
}

// Shared end of the AsynSendData overloads. The fill function writes the payload straight into the
// frame buffer, which spares an intermediate copy. It runs before this method returns, so source
// may point to the caller's locals.
bool CPGNetwork::QueueFrame(const InFrameHeader& request, uint64_t payloadBytes, const void* source,
                            void (*fill)(uint8_t* dst, const void* source))
{
    InFrameHeader header = request;
    // Nothing is queued while the link is down, so callers have to send again once it is back.
    if (!IsConnected()) {
        Log()->Write(LOG_ERROR, "CPGNetwork::AsynSendData Failed! %s", FormatInFrameHeader(header).c_str());
        return false;
    }
    // Added in 64 bits so the limit test sees the true size: a payload of 0xFFFFFFF0 bytes plus 96
    // would wrap to 80 in 32 bits.
    const uint64_t total = PG_FRAME_HEADER_SIZE + payloadBytes;
    if (total > PG_MAX_FRAME_SIZE) {
        Log()->Write(LOG_ERROR, "CPGNetwork::AsynSendData Frame Too Large! MsgSize:%llu, %s",
                     static_cast<unsigned long long>(total), FormatInFrameHeader(header).c_str());
        return false;
    }
    std::unique_ptr<CDataBuffer> buffer = GetBuffer();
    if (!buffer) {
        Log()->Write(LOG_ERROR, "CPGNetwork::AsynSendData Memory Error! %s", FormatInFrameHeader(header).c_str());
        return false;
    }
    // The whole frame is laid out once at its final size.
    if (!buffer->Reserve(uint32_t(total), CDataBuffer::KIND_BYTE)) {
        Log()->Write(LOG_ERROR, "CPGNetwork::AsynSendData PackInFrameHeader Failed! %s",
                     FormatInFrameHeader(header).c_str());
        PutBuffer(std::move(buffer));
        return false;
    }
    // Whatever MsgSize the caller set is replaced by the real frame size.
    header.MsgSize = uint32_t(total);
    WriteFrameHeader(header, buffer->GetData());
    if (payloadBytes > 0)
        fill(buffer->GetData() + PG_FRAME_HEADER_SIZE, source);
    // Locked just for the push; laying out a large frame above does not hold up SendFunc or other
    // senders.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_sendQueue.push_back(std::move(buffer));
    return true;
}

bool CPGNetwork::AsynSendData(const InFrameHeader& header, const void* data, uint32_t length)
{
    // A null pointer is accepted with length 0, which queues a bare header.
    if (length > 0 && !data) {
        Log()->Write(LOG_ERROR, "CPGNetwork::AsynSendData Param Error! %s", FormatInFrameHeader(header).c_str());
        return false;
    }
    struct Source {
        const void* data;
        uint32_t length;
    } source{data, length};
    // A lambda without captures converts to the plain function pointer QueueFrame takes, so
    // pointer and length travel through Source.
    return QueueFrame(header, length, &source, [](uint8_t* dst, const void* s) {
        const auto* src = static_cast<const Source*>(s);
        std::memcpy(dst, src->data, src->length);
    });
}

// Joins the lists without gaps, and nothing in the payload marks where one ends. Two lists of 20
// words make 80 bytes and a MsgSize of 176.
bool CPGNetwork::AsynSendData(const InFrameHeader& header, const std::vector<std::vector<uint16_t>>& wordLists)
{
    uint64_t words = 0;
    for (const auto& list : wordLists)
        words += list.size();
    return QueueFrame(header, words * 2, &wordLists, [](uint8_t* dst, const void* s) {
        for (const auto& list : *static_cast<const std::vector<std::vector<uint16_t>>*>(s)) {
            for (uint16_t w : list) {
                WriteU16Le(dst, w);
                dst += 2;
            }
        }
    });
}

// Each value takes four bytes, low byte first: three values make a payload of 12 bytes and a
// MsgSize of 108.
bool CPGNetwork::AsynSendData(const InFrameHeader& header, const std::vector<uint32_t>& values)
{
    return QueueFrame(header, uint64_t(values.size()) * 4, &values, [](uint8_t* dst, const void* s) {
        for (uint32_t v : *static_cast<const std::vector<uint32_t>*>(s)) {
            WriteU32Le(dst, v);
            dst += 4;
        }
    });
}

void CPGNetwork::RegisterNetworkEvent(IPGNetworkEvent* listener, const std::vector<PGNetworkEventKey>& keys)
{
    m_events.RegisterNetworkEvent(listener, keys);
}

void CPGNetwork::UnregisterNetworkEvent(IPGNetworkEvent* listener)
{
    m_events.UnregisterNetworkEvent(listener);
}

bool CPGNetwork::SetNetworkEventCustomParam(const PGNetworkEventKey& key, int value)
{
    return m_events.SetNetworkEventCustomParam(key, value);
}

// A frame leaves the queue before it is sent, so false does not mean that the last one is already
// out.
bool CPGNetwork::HasPendingSend() const
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return !m_sendQueue.empty();
}

// Sums whole frames, headers included; a frame that SendFunc has already taken no longer counts.
uint64_t CPGNetwork::QueuedBytes() const
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    uint64_t bytes = 0;
    for (const auto& frame : m_sendQueue)
        bytes += frame->GetSize();
    return bytes;
}

// Stops the keeper before the link, as it would otherwise take the closed link for a lost one and
// open it again.
void CPGNetwork::CloseNetwork()
{
    std::thread keeper;
    {
        std::lock_guard<std::mutex> lock(m_keeperMutex);
        m_bKeeperStop = true;
        // Moved to a local so that join() runs without the mutex, which the keeper must reacquire
        // to leave its wait.
        keeper.swap(m_keeper);
    }
    m_keeperCond.notify_all();
    if (keeper.joinable() && keeper.get_id() != std::this_thread::get_id())
        keeper.join();
    CloseLink();
}

// Ends the three threads and then drops what they shared. It joins them, so it must not run on one
// of them; a listener called from the dispatch thread therefore cannot use it. With nothing open
// it just resets the state.
void CPGNetwork::CloseLink()
{
    // Set before the shutdown, so that RecvFunc sees its failing recv() as a deliberate close and
    // reports no loss.
    m_stopEvent.Set();
    // shutdown (not close) wakes a blocked receive or send while the descriptor stays valid
    // for the threads until they are joined.
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
    // DealFunc waits on this event without a time-out and would otherwise never see the stop.
    m_dataEvent.Set();
    for (std::thread& t : m_threads) {
        if (t.joinable())
            t.join();
    }
    m_threads.clear();
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
    {
        // Frames not yet sent are discarded; they do not carry over to a reopened link.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_sendQueue.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_recvMutex);
        m_recvQueue.clear();
    }
    m_pool.Clear();
    m_accum.SetSize(0, CDataBuffer::KIND_BYTE);
    m_bOpened = false;
    m_bConnected = false;
}

// ---- threads ----

void CPGNetwork::SendFunc()
{
    Log()->Write(LOG_INFO, "CPGNetwork::SendFunc Start!");
    // The wait doubles as the pace: each turn sends at most one frame, and a stop request ends the
    // pause early.
    while (!m_stopEvent.Wait(SEND_INTERVAL_MS)) {
        // With the window full the frame stays queued and is tried again after the next interval.
        if (!m_window.CanSend())
            continue;
        std::unique_ptr<CDataBuffer> buffer;
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            if (m_sendQueue.empty())
                continue;
            // Taken out under the lock but sent outside it, so a slow send() does not block
            // callers that queue frames.
            buffer = std::move(m_sendQueue.front());
            m_sendQueue.pop_front();
        }
        // The queue holds bare bytes, so the header is read back to tell the window and the log
        // which command goes out.
        const OutFrameHeader header = ReadOutFrameHeader(buffer->GetData());
        // Counted before it leaves: the reply may be read and counted by the dispatch thread
        // before send() has even returned here, and a reply counted ahead of its frame would
        // leave the window one frame short for good. A failed send means a broken link, on
        // which nothing is sent again.
        m_window.AddSendCount(uint16_t(header.Cmd), uint16_t(header.SubCmd));
        int error = 0;
        // A failure is just logged here. RecvFunc is the one that clears m_bConnected and starts
        // the loss report.
        if (!SendAll(buffer->GetData(), buffer->GetSize(), &error)) {
            Log()->Write(LOG_ERROR, "CPGNetwork::SendFunc Send Failed! ErrorCode:%d, SendLen:%d, %s", error, -1,
                         FormatInFrameHeader(header).c_str());
        } else if (Log()->IsLevelEnabled(LOG_INFO)) {
            Log()->Write(LOG_INFO, "CPGNetwork::SendFunc Send Success! SendLen:%d, %s", int(buffer->GetSize()),
                         FormatInFrameHeader(header).c_str());
        }
        PutBuffer(std::move(buffer));
    }
    Log()->Write(LOG_INFO, "CPGNetwork::SendFunc End!");
}

void CPGNetwork::RecvFunc()
{
    Log()->Write(LOG_INFO, "CPGNetwork::RecvFunc Start!");
    for (;;) {
        if (m_stopEvent.Wait(0))
            break;
        std::unique_ptr<CDataBuffer> buffer = GetBuffer();
        if (!buffer || !buffer->Reserve(READ_SIZE, CDataBuffer::KIND_BYTE)) {
            // Without memory the bytes cannot be kept; reading on would only drop them silently.
            Log()->Write(LOG_ERROR, "CPGNetwork::RecvFunc Memory Error!");
            buffer.reset();
        }
        uint8_t spare[READ_SIZE];
        // Without a buffer the bytes go to the spare array and are discarded, but recv() still
        // notices when the link ends.
        uint8_t* target = buffer ? buffer->GetData() : spare;
        const ssize_t n = ::recv(m_socket, target, READ_SIZE, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            if (!buffer)
                continue;
            // Cuts the size from READ_SIZE to what arrived, since DealFunc passes on GetSize()
            // bytes.
            buffer->SetSize(uint32_t(n), CDataBuffer::KIND_BYTE);
            {
                std::lock_guard<std::mutex> lock(m_recvMutex);
                m_recvQueue.push_back(RecvItem{std::move(buffer)});
            }
            m_dataEvent.Set();
            continue;
        }
        // A result of 0 means that the peer closed the connection in order; it is logged as error
        // code 0.
        const int error = n < 0 ? errno : 0;
        PutBuffer(std::move(buffer));
        if (m_stopEvent.Wait(0))
            break;  // closing on purpose: not a lost link
        // From here on QueueFrame refuses new frames, and a running keeper sees the loss at its
        // next poll.
        m_bConnected = false;
        Log()->Write(LOG_ERROR, "CPGNetwork::RecvFunc Recv Failed! ErrorCode:%d", error);
        {
            // The dispatch thread reports the loss after the bytes that arrived before it.
            std::lock_guard<std::mutex> lock(m_recvMutex);
            // An item without a buffer is the marker for the lost link.
            m_recvQueue.push_back(RecvItem{nullptr});
        }
        m_dataEvent.Set();
        break;
    }
    Log()->Write(LOG_INFO, "CPGNetwork::RecvFunc End!");
}

void CPGNetwork::DealFunc()
{
    Log()->Write(LOG_INFO, "CPGNetwork::DealFunc Start!");
    std::deque<RecvItem> items;
    for (;;) {
        if (m_stopEvent.Wait(0))
            break;
        // The wait clears the event before the queue is taken, so a chunk queued after this
        // point sets it again.
        m_dataEvent.Wait();
        // CloseLink also sets the data event to wake this thread, so the stop is tested again;
        // chunks still queued are then not handled.
        if (m_stopEvent.Wait(0))
            break;
        {
            std::lock_guard<std::mutex> lock(m_recvMutex);
            // items is empty at this point, so the swap takes all waiting chunks at once and
            // leaves an empty queue behind, holding the lock briefly.
            items.swap(m_recvQueue);
        }
        for (RecvItem& item : items) {
            if (!item.buffer) {
                m_events.Deliver({uint16_t(PG_LINK_LOST_CMD), uint16_t(PG_LINK_LOST_SUBCMD)},
                                 [](IPGNetworkEvent* listener, int) {
                                     listener->CommonResponse(PG_LINK_LOST_CMD, PG_LINK_LOST_SUBCMD, 0, 0);
                                 });
                m_events.DeliverToLinkWatchers([](IPGNetworkEvent* listener) {
                    listener->CommonResponse(PG_LINK_LOST_CMD, PG_LINK_LOST_SUBCMD, 0, 0);
                });
                continue;
            }
            CommonResponse(item.buffer->GetData(), item.buffer->GetSize());
            PutBuffer(std::move(item.buffer));
        }
        items.clear();
    }
    Log()->Write(LOG_INFO, "CPGNetwork::DealFunc End!");
}

// ---- cutting and routing ----

void CPGNetwork::CommonResponse(const uint8_t* data, uint32_t length)
{
    // A frame may be spread over several chunks and a chunk may hold several frames, so bytes are
    // gathered in m_accum until a frame is whole.
    if (length > 0 && !m_accum.Append(data, length)) {
        Log()->Write(LOG_ERROR, "CPGNetwork::CommonResponse Memory Error! Dropped:%u", length);
        return;
    }
    const uint8_t* base = m_accum.GetData();
    const uint32_t size = m_accum.GetSize();
    static constexpr uint8_t kFlagBytes[4] = {0xDA, 0xF0, 0x0F, 0xAD};
    uint32_t pos = 0;
    // Frames are handled in place and the remainder moved to the front once per call.
    while (size - pos >= 4) {
        const uint8_t* p = base + pos;
        if (ReadU32Le(p) != PG_FRAME_HEADER_FLAG) {
            // The stream is out of step, so the search goes to the next flag. If there is none,
            // the last three bytes stay, as they may begin a flag cut by the chunk border: of 10
            // bytes 7 are dropped.
            const void* next = memmem(p + 1, size - pos - 1, kFlagBytes, sizeof kFlagBytes);
            const uint32_t to = next ? uint32_t(static_cast<const uint8_t*>(next) - base) : size - 3;
            Log()->Write(LOG_ERROR, "CPGNetwork::CommonResponse FrameHeaderFalg Error! Dropped:%u", to - pos);
            pos = to;
            if (!next)
                break;
            continue;
        }
        if (size - pos < PG_FRAME_HEADER_SIZE)
            break;
        const uint32_t msgSize = ReadU32Le(p + 4);
        // Below 96 the payload length computed further down would wrap to a huge number; above the
        // limit the loop would wait for bytes that may never come.
        if (msgSize < PG_FRAME_HEADER_SIZE || msgSize > PG_MAX_FRAME_SIZE) {
            Log()->Write(LOG_ERROR, "CPGNetwork::CommonResponse MsgSize Error! MsgSize:%u", msgSize);
            pos += 4;  // drop this flag; the search resumes behind it
            continue;
        }
        // The frame is incomplete; its bytes stay in m_accum and are looked at again when the next
        // chunk arrives.
        if (size - pos < msgSize)
            break;
        // The payload pointer leads into m_accum and holds only during this call, because
        // EraseFront and the next Append change the buffer.
        HandleFrame(ReadOutFrameHeader(p), p + PG_FRAME_HEADER_SIZE, msgSize - PG_FRAME_HEADER_SIZE);
        pos += msgSize;
    }
    // With 150 bytes gathered and one 96-byte frame handled, the remaining 54 move to the front.
    m_accum.EraseFront(pos, CDataBuffer::KIND_BYTE);
}

// Sorts a whole frame by Cmd and SubCmd: scan replies carry samples and have their own handlers,
// suspend and restart notices are just logged, and the rest goes to the listeners of its key.
void CPGNetwork::HandleFrame(const OutFrameHeader& header, const uint8_t* payload, uint32_t payloadBytes)
{
    const uint32_t cmd = header.Cmd;
    const uint32_t sub = header.SubCmd;
    if (cmd == PG_REPLY_FIELD && (sub == PG_SUB_LINE_SCAN || sub == PG_SUB_MF_LINE_SCAN)) {
        PGLineParamResponse(header, payload, payloadBytes);
    } else if (cmd == PG_REPLY_FIELD && (sub == PG_SUB_IMAGE_SCAN || sub == PG_SUB_MF_IMAGE_SCAN)) {
        PGImgParamResponse(header, payload, payloadBytes);
    } else if (cmd == PG_REPLY_POST && sub == PG_SUB_SUSPEND_POST) {
        Log()->Write(LOG_INFO, "CPGNetwork::SuspendPost!");
    } else if (cmd == PG_REPLY_POST && sub == PG_SUB_RESTART_POST) {
        Log()->Write(LOG_INFO, "CPGNetwork::RestartPost!");
    } else {
        if (Log()->IsLevelEnabled(LOG_DEBUG))
            Log()->Write(LOG_DEBUG, "CPGNetwork::CommonResponse! %s", FormatOutFrameHeader(header).c_str());
        // For these replies listeners get P1 in place of their registered custom value. A block
        // reply with P0 0xB004 and P1 7 arrives as value 7, result 0xB004.
        const bool valueIsP1 = sub == PG_SUB_BLOCK_EXPOSURE || sub == PG_SUB_ARBTRA_EXPOSURE || cmd == PG_REPLY_LBC;
        const int p0 = int(header.ParamArray[0]);
        const int p1 = int(header.ParamArray[1]);
        m_events.Deliver({uint16_t(cmd), uint16_t(sub)}, [&](IPGNetworkEvent* listener, int customParam) {
            listener->CommonResponse(uint16_t(cmd), uint16_t(sub), valueIsP1 ? p1 : customParam, p0);
        });
    }
    // Reached for each frame, even one whose samples were rejected. It comes after the listeners,
    // so a slow listener also delays the count that the send window works with.
    m_window.AddRecvCount(uint16_t(cmd), uint16_t(sub), header.ParamArray[0]);
}

void CPGNetwork::PGLineParamResponse(const OutFrameHeader& header, const uint8_t* payload, uint32_t payloadBytes)
{
    const uint32_t count = header.ParamArray[0];
    // Widened before doubling: a count of 0x80000000 would become 0 in 32 bits and pass. Payload
    // beyond the counted samples is ignored.
    if (uint64_t(count) * 2 > payloadBytes) {
        Log()->Write(LOG_ERROR, "CPGNetwork::PGLineParamResponse Sample Count Error! Count:%u, PayloadBytes:%u, %s",
                     count, payloadBytes, FormatOutFrameHeader(header).c_str());
        return;
    }
    const std::vector<uint16_t> samples = ReadSamples(payload, count);
    if (Log()->IsLevelEnabled(LOG_DEBUG))
        Log()->WriteItems(LOG_DEBUG, "CPGNetwork::PGLineParamResponse!", FormatOutFrameHeader(header), "Data:",
                          SampleText(samples));
    m_events.Deliver({uint16_t(header.Cmd), uint16_t(header.SubCmd)},
                     [&](IPGNetworkEvent* listener, int customParam) { listener->LineScan(customParam, samples); });
}

void CPGNetwork::PGImgParamResponse(const OutFrameHeader& header, const uint8_t* payload, uint32_t payloadBytes)
{
    // Here P1 holds the sample count and P0 the line number, whereas a line-scan reply has its
    // count in P0.
    const uint32_t count = header.ParamArray[1];
    if (uint64_t(count) * 2 > payloadBytes) {
        Log()->Write(LOG_ERROR, "CPGNetwork::PGImgParamResponse Sample Count Error! Count:%u, PayloadBytes:%u, %s",
                     count, payloadBytes, FormatOutFrameHeader(header).c_str());
        return;
    }
    const std::vector<uint16_t> samples = ReadSamples(payload, count);
    const uint16_t line = uint16_t(header.ParamArray[0]);
    if (Log()->IsLevelEnabled(LOG_DEBUG))
        Log()->WriteItems(LOG_DEBUG, "CPGNetwork::PGImgParamResponse!", FormatOutFrameHeader(header), "Data:",
                          SampleText(samples));
    // Holding the shared pointer keeps the cache alive during the delivery. It can be null, in
    // which case the samples are delivered without recording a time.
    const std::shared_ptr<CScanLineTimeCache> lineTimes = CScanLineTimeCache::GetInstance();
    m_events.Deliver({uint16_t(header.Cmd), uint16_t(header.SubCmd)}, [&](IPGNetworkEvent* listener, int customParam) {
        // Recorded before WhileScan, so the time does not include this listener's own work on the
        // line.
        if (lineTimes)
            lineTimes->RecordLineTime(customParam, line, NowMs());
        listener->WhileScan(customParam, line, samples);
    });
}

}  // namespace Travine
