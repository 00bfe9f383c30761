#pragma once
// CPGNetwork: the kernel's one TCP link to the pattern generator. It connects, shakes hands,
// then runs three threads: the send thread hands queued frames to the socket under the send
// window (PGSend), at most one frame every 5 ms; the receive thread reads raw bytes; the
// dispatch thread cuts them into frames and routes each by (Cmd, SubCmd) to its listener.
//
// Start-up order (the kernel's start-up drives it): OpenNetwork, SetMaxSendCount, Handshake,
// InitAllFuncs, SendBeamBlankerDelay. Listeners may register before or after; the table works
// without a connection. After a lost connection every send is refused until the link is open
// again: with EnableReconnect a keeper thread opens it again by itself (connect, handshake,
// threads, then the hook that sends what the start-up sent), waiting longer after each failed
// attempt, logs it and tells the link watchers (1, 2); without it only CloseNetwork and a new
// OpenNetwork do. ConnectWhenUp has the keeper open a link the start-up found no peer for.
//
// Threads: any thread may queue frames, register listeners and ask HasPendingSend or
// IsConnected. Every listener call, the link-lost notification included, runs on the dispatch
// thread (see PGNetworkEvent.h for the locking rule). Open, handshake, thread start and close
// are called by one controlling thread.
//
// Connecting and the handshake give up after their time-outs (3 s each, settable); the
// running link has none: an idle link is not a lost link.

#include "exposure/PGFrame.h"
#include "exposure/PGNetworkEvent.h"
#include "exposure/PGSend.h"
#include "foundation/BufferPool.h"
#include "foundation/DataBuffer.h"
#include "foundation/KernelEvent.h"
#include "foundation/SyncEvent.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Travine {

class CPGNetwork {
public:
    static constexpr uint32_t DEFAULT_CONNECT_TIMEOUT_MS = 3000;
    static constexpr uint32_t DEFAULT_HANDSHAKE_TIMEOUT_MS = 3000;
    static constexpr uint32_t READ_SIZE = 2048;
    static constexpr uint32_t SEND_INTERVAL_MS = 5;
    static constexpr uint64_t MAX_QUEUED_BYTES = 8u << 20;
    static constexpr uint32_t DEFAULT_REOPEN_FIRST_MS = 500;
    static constexpr uint32_t DEFAULT_REOPEN_LAST_MS = 8000;

    // The process-wide link, created on first use.
    static CPGNetwork* GetInstance();

    // A separate link (tests and tools); the kernel uses GetInstance.
    CPGNetwork();
    ~CPGNetwork();  // CloseNetwork
    CPGNetwork(const CPGNetwork&) = delete;
    CPGNetwork& operator=(const CPGNetwork&) = delete;

    void SetConnectTimeout(uint32_t ms) { m_uiConnectTimeoutMs = ms; }
    void SetHandshakeTimeout(uint32_t ms) { m_uiHandshakeTimeoutMs = ms; }

    // Connects to host:port ([ServerInfo] IP and Port) and marks the link opened and
    // connected. False, with a log line, for an empty host, port 0, a failed resolution or
    // connect, a time-out, or a link that is already open.
    bool OpenNetwork(const std::string& host, uint16_t port);
    // Maximum unanswered counted frames of the send window.
    void SetMaxSendCount(int count);
    // Sends the "heartbeat" frame on the socket and waits (up to the handshake time-out) for
    // at least one whole header; true when a 0x6300 reply with SubCmd 0 and the frame flag is
    // among the whole headers received. Call before InitAllFuncs.
    bool Handshake();
    // Starts the send, receive and dispatch threads in this order; true when all three run.
    bool InitAllFuncs();
    // Queues "beam blanker mode" (0x6200/0xA000) with P0 open delay, P1 close delay.
    bool SendBeamBlankerDelay(uint16_t openDelay, uint16_t closeDelay);

    // Queue one frame and return at once; true when queued. MsgSize is computed here (the
    // header's own value is ignored). Refused, with a log line, while the link is not
    // connected or when the frame would exceed 16 MiB.
    // Payload forms: raw bytes (none for length 0); lists of 16-bit words appended in order,
    // little-endian; 32-bit values, little-endian.
    bool AsynSendData(const InFrameHeader& header, const void* data = nullptr, uint32_t length = 0);
    bool AsynSendData(const InFrameHeader& header, const std::vector<std::vector<uint16_t>>& wordLists);
    bool AsynSendData(const InFrameHeader& header, const std::vector<uint32_t>& values);

    // Listener table (see CPGNetworkEventCache).
    void RegisterNetworkEvent(IPGNetworkEvent* listener, const std::vector<PGNetworkEventKey>& keys);
    void UnregisterNetworkEvent(IPGNetworkEvent* listener);
    bool SetNetworkEventCustomParam(const PGNetworkEventKey& key, int value);
    CPGNetworkEventCache& GetNetworkEventCache() { return m_events; }

    // True while the send queue holds a frame that has not left.
    bool HasPendingSend() const;
    // Bytes of the frames queued and not yet handed to the socket.
    uint64_t QueuedBytes() const;
    // True while the queue holds less than the room set (MAX_QUEUED_BYTES by default): a
    // caller that sends much data (blocks of a sub field) waits for room, so the queue does not
    // grow with the data. The queue itself takes every frame: none is refused for room.
    bool HasSendRoom() const { return QueuedBytes() < m_ullMaxQueuedBytes.load(); }
    void SetMaxQueuedBytes(uint64_t bytes) { m_ullMaxQueuedBytes = bytes; }
    // Opened and still connected.
    bool IsConnected() const { return m_bOpened.load() && m_bConnected.load(); }
    // Ends the keeper and the threads (a blocked receive included), closes the socket and frees
    // every queued buffer. Safe to call more than once, and on a link that never opened.
    void CloseNetwork();
    // From now on a lost link is opened again at the address of the last OpenNetwork, with the
    // send count set last: the first attempt firstMs after the loss, each next one after twice
    // the wait (at most lastMs). After each reopening, hook runs on the keeper thread (it sends
    // what the start-up sent after InitAllFuncs). Call on an open link, once.
    void EnableReconnect(uint32_t firstMs, uint32_t lastMs, std::function<void()> hook);
    // A link whose first OpenNetwork (or handshake) at host:port failed: the keeper opens it as
    // soon as a pattern generator answers there, with the waits, the hook and the notices of a
    // reopening (PG_LINK_REOPENED_SUBCMD to the link watchers), and the send count set last.
    // Call once, on a link that is not open.
    void ConnectWhenUp(const std::string& host, uint16_t port, uint32_t firstMs, uint32_t lastMs,
                       std::function<void()> hook);
    // Times the link was opened again by the keeper.
    int ReopenCount() const { return m_iReopens.load(); }

    const PGSend& GetSendWindow() const { return m_window; }

    // Writes the 24 header words into the emptied buffer and sets header.MsgSize to its
    // length (96). False, with a log line, for a null buffer or when nothing could be written.
    static bool PackInFrameHeader(InFrameHeader& header, CDataBuffer* buffer);

    // Frame cutting of the dispatch thread, reachable for tests: appends received bytes to the
    // accumulation buffer and handles every whole frame in it. Not thread-safe: only the
    // dispatch thread calls it while the link runs.
    void CommonResponse(const uint8_t* data, uint32_t length);

private:
    struct RecvItem {
        std::unique_ptr<CDataBuffer> buffer;  // null for the link-lost mark
    };

    bool ConnectServer(const std::string& host, uint16_t port);
    // CloseNetwork without the keeper.
    void CloseLink();
    void KeeperFunc();
    bool Reopen();
    bool QueueFrame(const InFrameHeader& header, uint64_t payloadBytes, const void* source,
                    void (*fill)(uint8_t* dst, const void* source));
    std::unique_ptr<CDataBuffer> GetBuffer();
    void PutBuffer(std::unique_ptr<CDataBuffer> buffer);
    bool SendAll(const uint8_t* data, uint32_t length, int* error);
    void SendFunc();
    void RecvFunc();
    void DealFunc();
    void HandleFrame(const OutFrameHeader& header, const uint8_t* payload, uint32_t payloadBytes);
    void PGLineParamResponse(const OutFrameHeader& header, const uint8_t* payload, uint32_t payloadBytes);
    void PGImgParamResponse(const OutFrameHeader& header, const uint8_t* payload, uint32_t payloadBytes);

    int m_socket = -1;
    std::atomic<bool> m_bOpened{false};
    std::atomic<bool> m_bConnected{false};
    std::atomic<uint32_t> m_uiConnectTimeoutMs{DEFAULT_CONNECT_TIMEOUT_MS};
    std::atomic<uint32_t> m_uiHandshakeTimeoutMs{DEFAULT_HANDSHAKE_TIMEOUT_MS};
    std::atomic<uint64_t> m_ullMaxQueuedBytes{MAX_QUEUED_BYTES};

    // The keeper (EnableReconnect) and what it reopens with.
    std::mutex m_keeperMutex;
    std::condition_variable m_keeperCond;
    bool m_bKeeperStop = false;
    std::thread m_keeper;
    std::function<void()> m_reopenHook;
    uint32_t m_uiReopenFirstMs = 500;
    uint32_t m_uiReopenLastMs = 8000;
    std::string m_strHost;  // of the last OpenNetwork
    uint16_t m_usPort = 0;
    std::atomic<int> m_iMaxSendCount{0};
    std::atomic<int> m_iReopens{0};

    CPGNetworkEventCache m_events;
    CKernelEvent m_stopEvent;
    SyncEvent m_dataEvent;  // the receive thread queued bytes
    std::vector<std::thread> m_threads;
    // Every frame to send and every chunk received lives in a buffer of this pool.
    BufferPool m_pool;
    PGSend m_window;

    mutable std::mutex m_sendMutex;
    std::deque<std::unique_ptr<CDataBuffer>> m_sendQueue;
    std::mutex m_recvMutex;
    std::deque<RecvItem> m_recvQueue;

    // Received bytes not yet cut into frames; dispatch thread only. Doubles as it grows, so a
    // large frame arriving in small reads is not copied once per read.
    CDataBuffer m_accum{READ_SIZE, 64u * 1024u * 1024u};
};

}  // namespace Travine
