// Streams 10^6 shape records in blocks of 60000 through the pattern-generator link to a
// loopback peer that acknowledges every block at once, and measures raw loopback TCP with the
// same bytes in the same run. One line per case: records/s and MB/s.
#include "Common/Log/KernelLog.h"
#include "exposure/PGNetwork.h"

#include "PGLoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace Travine;
using Clock = std::chrono::steady_clock;
using namespace pgbench;

namespace {

constexpr int kRecords = 1000000;
constexpr int kBlock = PG_MAX_BLOCK_RECORDS;

// Adds up the records acknowledged so far. For a block reply the link passes P1 as the value, and
// the peer copies the request's record count there, so the sum reaches kRecords once the last
// block is answered.
struct BlockCounter : IPGNetworkEvent {
    std::mutex mutex;
    std::condition_variable cond;
    long records = 0;
    void CommonResponse(uint16_t, uint16_t, int value, int) override
    {
        // Replies come in on a thread of the link while main waits, so the count is changed under
        // the lock.
        std::lock_guard<std::mutex> lock(mutex);
        records += value;
        cond.notify_all();
    }
    void WaitFor(long n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before the first wait, so replies that came in during queueing
        // still count.
        cond.wait(lock, [&] { return records >= n; });
    }
};

}  // namespace

int main()
{
    // Shapes of every kind, spread over a 100000-unit sub field.
    std::vector<std::vector<uint16_t>> records(kRecords);
    const uint32_t kinds[] = {PG_SUB_LINE, PG_SUB_ELLIPSE, PG_SUB_CIRCLE_ARC, PG_SUB_RECTANGLE,
                              PG_SUB_X_TRAPEZOID, PG_SUB_Y_TRAPEZOID, PG_SUB_DOT};
    // Cycling through the kinds and moving the origin gives records of mixed content; only the low
    // 16 bits of the dose are packed.
    for (int i = 0; i < kRecords; ++i) {
        ExposureRecordShape s;
        s.type = kinds[i % 7];
        s.dose = i;
        s.X = s.X1 = i % 100000;
        s.Y = s.Y1 = (i * 7) % 100000;
        s.X2 = s.X1 + 10, s.Y2 = s.Y1 + 10, s.insideRadius = 5, s.outsideRadius = 9;
        const auto w = PackExposureRecord(s, 100000, 100000);
        records[i].assign(w.begin(), w.end());
    }
    std::vector<std::vector<std::vector<uint16_t>>> blocks;
    for (int first = 0; first < kRecords; first += kBlock) {
        const int n = std::min(kBlock, kRecords - first);
        // 1000000 records make 16 full blocks and a last one of 40000, so 17 frames.
        blocks.emplace_back(records.begin() + first, records.begin() + first + n);
    }
    // The blocks hold their own copies, so the source can go before any timing starts.
    records.clear();
    const double totalBytes = double(blocks.size()) * PG_FRAME_HEADER_SIZE + double(kRecords) * PG_RECORD_WORDS * 2;

    // Through the link.
    uint16_t port = 0;
    const int listenFd = Listen(&port);
    // The socket is already listening, so the link can connect even if this thread has not reached
    // its accept yet.
    std::thread peer(RunAckPeer, listenFd);
    CKernelLog::GetInstance()->Open("pglink_bench", LOG_ERROR, 0x10);  // only errors, so logging does not time itself
    CPGNetwork link;
    BlockCounter counter;
    link.RegisterNetworkEvent(&counter, {{uint16_t(PG_REPLY_EXPOSURE), uint16_t(PG_SUB_BLOCK_EXPOSURE)}});
    // The comma operator places the window size between opening and handshake; only the
    // handshake's result takes part in the condition.
    if (!link.OpenNetwork("127.0.0.1", port) || !(link.SetMaxSendCount(10), link.Handshake()) || !link.InitAllFuncs()) {
        std::fprintf(stderr, "link start failed\n");
        return 1;
    }
    const auto t0 = Clock::now();
    for (const auto& block : blocks) {
        InFrameHeader h;
        h.Cmd = PG_CMD_EXPOSURE;
        h.SubCmd = PG_SUB_BLOCK_EXPOSURE;
        // The peer returns this count as P1, which is what the counter adds up.
        h.ParamArray[0] = uint32_t(block.size());
        link.AsynSendData(h, block);
    }
    // Taken when the last block has been handed over, which separates the cost of queueing from
    // the time until the last acknowledgement.
    const auto queued = Clock::now();
    counter.WaitFor(kRecords);
    const double linkSec = std::chrono::duration<double>(Clock::now() - t0).count();
    const double queueSec = std::chrono::duration<double>(queued - t0).count();
    link.UnregisterNetworkEvent(&counter);
    // Must come before the join: the peer leaves its loop only when its receive reports the end of
    // the connection or an error.
    link.CloseNetwork();
    peer.join();
    ::close(listenFd);

    // Raw loopback TCP, the same frame sizes, sent back to back and read by a sink.
    std::vector<std::vector<uint8_t>> frames;
    // The sink ignores the content, so a constant fill will do; only the sizes have to match the
    // link's frames.
    for (const auto& block : blocks)
        frames.emplace_back(PG_FRAME_HEADER_SIZE + block.size() * PG_RECORD_WORDS * 2, uint8_t(0x5A));
    const int rawListen = Listen(&port);
    std::thread sink([&] {
        const int fd = ::accept(rawListen, nullptr, nullptr);
        std::vector<uint8_t> buf(1u << 20);
        double got = 0;
        // Counts bytes instead of waiting for the end of the stream, because the sending socket is
        // closed only after this thread has been joined.
        while (got < totalBytes) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got += double(n);
        }
        ::close(fd);
    });
    const int rawFd = Connect(port);
    const auto r0 = Clock::now();
    for (const auto& f : frames)
        WriteAll(rawFd, f.data(), f.size());
    // Joining before the clock is read makes the time run until the last byte is received, not
    // just until it is written.
    sink.join();
    const double rawSec = std::chrono::duration<double>(Clock::now() - r0).count();
    ::close(rawFd);
    ::close(rawListen);

    std::printf("pglink  stream %d records in %zu blocks: %.3f s, %.0f records/s, %.1f MB/s (queueing %.3f s)\n",
                kRecords, blocks.size(), linkSec, kRecords / linkSec, totalBytes / linkSec / 1e6, queueSec);
    std::printf("rawtcp  same %.0f bytes over loopback: %.3f s, %.0f records/s, %.1f MB/s\n", totalBytes, rawSec,
                kRecords / rawSec, totalBytes / rawSec / 1e6);
    return 0;
}
