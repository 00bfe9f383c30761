// Image-scan replies at the largest resolution: frames of 4096 lines of 4096 values sent by a
// loopback peer through the pattern-generator link, stored, transformed and drawn per image, against
// the raw loopback rate of the same bytes in the same run. One line per case: lines/s and MB/s.
#include "Common/Log/KernelLog.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "imaging/ScanImageMatrix.h"
#include "imaging/WriteFieldImageMgr.h"
#include "imaging/WriteFieldImageWaveFilter.h"

#include "kernel/exposure/PGTestPeer.h"
#include "support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace Travine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kN = 4096;
constexpr int kFrames = 4;

// Builds the whole reply stream of one image once, before any timing, so that framing costs no
// measured time. The lines share one payload and differ only in the line number passed to
// MakeFrame.
pgtest::Bytes Frame()
{
    pgtest::Bytes all;
    pgtest::Bytes payload(kN * 2);
    for (uint32_t i = 0; i < kN; ++i) {
        // Read low byte first, the mask keeps each value below 4096: i = 100 gives 700 mod 256 =
        // 188 and 100 >> 4 = 6, so 6 * 256 + 188 = 1724.
        payload[2 * i] = uint8_t(i * 7);
        payload[2 * i + 1] = uint8_t((i >> 4) & 0x0F);
    }
    all.reserve(size_t(kN) * (96 + payload.size()));
    for (uint32_t line = 0; line < kN; ++line) {
        const pgtest::Bytes f = pgtest::MakeFrame(0x6304, 0xA052, {line, kN}, payload);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// A fresh counter is made for each image, so zero means not drawn yet. It is atomic because the
// refresh may come from another thread than the one polling it.
struct FrameDrawn : ITravineWriteFieldImageUIEvent {
    std::atomic<int> refreshed{0};
    void RefreshWriteFieldImageEvent() override { ++refreshed; }
};

void Report(const char* name, double seconds, size_t lines, size_t bytes)
{
    std::printf("%-28s %12.0f lines/s %10.1f MB/s\n", name, double(lines) / seconds, double(bytes) / seconds / 1e6);
}

// Returns the seconds the bytes take over a plain TCP connection. The clock starts after the
// accept, leaving out connection setup.
double RawLoopback(const pgtest::Bytes& bytes)
{
    pgtest::RawPeer peer;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(peer.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    peer.Accept();
    const auto start = Clock::now();
    // The stream is about 33 MB, more than socket buffers usually hold, so writing and reading on
    // one thread could block for good.
    std::thread writer([&] { peer.Write(bytes); });
    std::vector<uint8_t> buffer(1 << 16);
    size_t got = 0;
    // TCP keeps no message boundaries: each recv may return any part of the stream, so the pieces
    // are summed until the full size is reached.
    while (got < bytes.size()) {
        const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (r <= 0)
            break;
        got += size_t(r);
    }
    writer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return seconds;
}

}  // namespace

int main()
{
    travine::test::TempDir dir("imaging-bench");
    SetAppDirectoryForTesting(dir.dirText());
    CKernelLog::GetInstance()->Open("bench", 4, 0x0F);

    const pgtest::Bytes frame = Frame();
    double raw = 0.0;
    for (int i = 0; i < kFrames; ++i)
        raw += RawLoopback(frame);
    Report("raw loopback", raw, size_t(kN) * kFrames, frame.size() * kFrames);

    CSystemConfig config;
    config.GetBaseSetting()->Resolution = uint16_t(kN);
    config.GetBaseSetting()->MaxResolution = uint16_t(kN);
    config.GetBaseSetting()->GreyScaleFactor = 255.0 / 4096.0;
    config.GetBaseSetting()->OpenNetworkModel = true;
    CPGNetwork link;
    CScanFieldAdjust adjust(&config, &link);
    CWriteFieldImageWaveFilter filter(&config, &link);
    filter.SetBrightContrastParam({10, 20, 4, 50, 50, 50, 50});
    // The manager is handed pointers to these locals. They are declared before it and so are
    // destroyed after it.
    WriteFieldImageServices services{&config, &link, &adjust, nullptr, nullptr, &filter};
    CWriteFieldImageMgr mgr(services);
    pgtest::RawPeer peer;
    if (!link.OpenNetwork("127.0.0.1", peer.port()) || !peer.Accept() || !link.InitAllFuncs()) {
        std::fprintf(stderr, "link did not start\n");
        return 1;
    }
    mgr.Init();
    // Empties the socket of what the link sends, so its sends don't stall on a full buffer.
    // Started only once the link is up, so the early return above leaves no thread to join.
    std::thread drain([&] {
        while (peer.ReadFrame(nullptr, 2000))
            ;  // requests, stops and park frames
    });

    // Times only the span from the first byte written to the refresh being seen; creating,
    // starting and destroying the image stay outside the clock.
    auto timeFrames = [&] {
        double seconds = 0.0;
        for (int i = 0; i < kFrames; ++i) {
            uint32_t id = 0;
            mgr.CreateWriteFieldImage(-1, false, id);
            auto image = mgr.GetWriteFieldImage(id);
            int32_t n, w, left, top;
            image->CalculationFieldImageSize(n, w, left, top);
            auto drawn = std::make_shared<FrameDrawn>();
            // Attached before the scan starts and the data is sent, since the wait below ends only
            // on a refresh.
            image->SetWriteFieldImageUIEvent(drawn);
            image->WriteFieldImageSingleFieldScan();
            const auto start = Clock::now();
            peer.Write(frame);
            while (drawn->refreshed.load() == 0)  // the frame's end: counted, drawn and composed
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            mgr.DestoryWriteFieldImage(id);
        }
        return seconds;
    };
    const double stored = timeFrames();
    Report("link, stored, drawn", stored, size_t(kN) * kFrames, frame.size() * kFrames);

    // The same with the mark-matrix recorder taking every drawn pixel (whole field 4096 x 4096,
    // spliced image of 5 x 5 marks of 1024 pixels). Target: at most 25 % below the rate above.
    MarkMatrixParam matrix;
    matrix.MatrixType = 3;
    matrix.FieldSize = 100.0f;
    // A period of 25 in a field of 100 covers a quarter of the 4096 image pixels, 1024, which
    // equals the mark resolution set next.
    matrix.PeriodU = matrix.PeriodV = 25.0f;
    matrix.ResolutionU = matrix.ResolutionV = 1024;
    matrix.ImageResolutionU = matrix.ImageResolutionV = float(kN);
    CScanImageMatrix::GetInstance()->SetMatrixParam(matrix);
    const double recorded = timeFrames();
    CScanImageMatrix::GetInstance()->SetRecording(false);
    Report("link, stored, drawn, matrix", recorded, size_t(kN) * kFrames, frame.size() * kFrames);
    // Both runs move the same bytes, so the rate ratio is the inverse of the time ratio: 2.0 s
    // without and 2.5 s with the recorder print 80 %.
    std::printf("matrix recorder: rate %.1f %% of the rate without it\n", 100.0 * stored / recorded);
    // The manager goes first because it uses the link. Closing both ends of the connection then
    // makes ReadFrame fail, which lets the drain thread finish; it must be joined before peer is
    // destroyed.
    mgr.UnInit();
    link.CloseNetwork();
    peer.CloseClient();
    drain.join();
    SetAppDirectoryForTesting("");
    return 0;
}
