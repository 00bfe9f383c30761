// The exposure job on a layer of 10^6 shapes in one sub field, online against a loopback peer
// that acknowledges every frame at once, with the graphic-data log off and on. In the same run:
// the rows read alone (a block at a time, as the job reads them) and a raw loopback write of
// the same frame bytes (best of three). One line each.
#include "Common/Log/KernelLog.h"
#include "exposure/ExposureControl.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "exposure/ExposureStage.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "exposure_db/DBManager.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "foundation/FileHelpers.h"
#include "foundation/SystemConfig.h"
#include "support/TestSupport.h"

#include "PGLoopbackPeer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace Travine;
using Clock = std::chrono::steady_clock;

namespace {

// WriteLayer inserts these in batches of 100000, so the count has to stay a multiple of that size:
// the last batch is written whole, without a check for a remainder.
constexpr int64_t kShapes = 1000000;
constexpr int64_t kSub = 100000000;

// Counts the tips that mark the end of a run. The count is kept rather than a flag for the moment,
// so a tip that arrives before WaitFor is called still satisfies it. WaitFor has no timeout and
// returns only when n ends have been counted.
struct EndTip : ITravineExposureUIEvent {
    std::mutex mutex;
    std::condition_variable cond;
    int ends = 0;
    void ExposureTipEvent(const std::string& tip) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Either text counts, so a run that was stopped also releases the waiting main thread.
        if (tip == "曝光结束" || tip == "曝光停止")
            ++ends;
        cond.notify_all();
    }
    void WaitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return ends >= n; });
    }
};

// Builds the database rows from the outside in: layer, main field, sub field, then shapes. Each
// child row carries the id its parent received on insert, so the order cannot change. Returns the
// sub field id, by which main pages through the shapes.
uint64_t WriteLayer()
{
    ExposureLayerTable layer;
    layer.layerId = 1;
    layer.chipSizeX = layer.chipSizeY = layer.subSizeX = layer.subSizeY = uint64_t(kSub);
    ExposureLayerDao::GetInstance()->Insert(layer);
    ExposureMainFieldTable m;
    m.layerId = 1;
    m.sizeX = m.sizeY = uint64_t(kSub);
    ExposureMainFieldDao::GetInstance()->Insert(m);
    m.id = uint64_t(*m.lastInsertedRowID);
    ExposureSubFieldTable s;
    s.layerId = 1;
    s.mainId = m.id;
    s.sizeX = s.sizeY = uint64_t(kSub);
    ExposureSubFieldDao::GetInstance()->Insert(s);
    s.id = uint64_t(*s.lastInsertedRowID);
    // n % 7 walks through the kinds in turn: shape 0 gets 0xA011, shape 6 gets 0xA018 and shape 7
    // gets 0xA011 again.
    const uint64_t kinds[] = {0xA011, 0xA012, 0xA013, 0xA014, 0xA015, 0xA016, 0xA018};
    std::vector<ExposureGraphicTable> rows(100000);
    for (int64_t first = 0; first < kShapes; first += int64_t(rows.size())) {
        for (size_t i = 0; i < rows.size(); ++i) {
            const int64_t n = first + int64_t(i);
            ExposureGraphicTable& g = rows[i];
            // The vector is reused for every batch, so each row is reset first and nothing from
            // the batch before is carried over.
            g = ExposureGraphicTable{};
            g.layerId = 1, g.mainId = m.id, g.subId = s.id;
            g.type = kinds[n % 7];
            g.dose = uint64_t(n % 1000);
            // The product is formed in 64 bits before the narrowing. The largest value is 999999 x
            // 97 = 96999903, below kSub, so X2 = X1 + 1000 stays inside the field too.
            g.X = g.X1 = uint32_t((n * 97) % kSub);
            g.Y = g.Y1 = uint32_t((n * 31) % kSub);
            g.X2 = g.X1 + 1000, g.Y2 = g.Y1 + 1000, g.insideRadius = 500, g.outsideRadius = 900;
        }
        ExposureGraphicDao::GetInstance()->InsertBatch(rows);
    }
    return s.id;
}

// Times a plain socket write of frames of the same sizes, as an upper mark for the exposure
// figures. All frames are built before the clock starts, so allocation is not measured.
double RawLoopbackSeconds(int64_t records)
{
    std::vector<std::vector<uint8_t>> frames;
    double total = 0;
    for (int64_t left = records; left > 0; left -= PG_MAX_BLOCK_RECORDS) {
        const int64_t n = std::min<int64_t>(left, PG_MAX_BLOCK_RECORDS);
        frames.emplace_back(PG_FRAME_HEADER_SIZE + size_t(n) * PG_RECORD_WORDS * 2, uint8_t(0x5A));
        total += double(frames.back().size());
    }
    uint16_t port = 0;
    const int listenFd = pgbench::Listen(&port);
    std::thread sink([&] {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        std::vector<uint8_t> buf(1u << 20);
        double got = 0;
        // The sink stops at the byte total instead of waiting for the connection to end, because
        // the writer closes its socket only after joining this thread.
        while (got < total) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            got += double(n);
        }
        ::close(fd);
    });
    const int fd = pgbench::Connect(port);
    const auto t0 = Clock::now();
    for (const auto& f : frames)
        pgbench::WriteAll(fd, f.data(), f.size());
    // Joining before the clock is read makes the time cover the last byte received, not only the
    // last byte handed to the socket.
    sink.join();
    const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    ::close(listenFd);
    return sec;
}

}  // namespace

int main()
{
    travine::test::TempDir dir("exposure-bench");
    // Set before the log and the database are opened, so that the bench works in its temporary
    // folder.
    SetAppDirectoryForTesting(dir.dirText());
    std::filesystem::create_directories(dir.path() / "DataBase");
    CKernelLog::GetInstance()->Open("exposure_bench", LOG_ERROR, 0x10);
    CDBManager::GetInstance()->Open();
    const uint64_t subId = WriteLayer();

    // The rows alone, a block at a time.
    const auto r0 = Clock::now();
    int64_t read = 0;
    uint64_t after = 0;
    // Pages by the last id seen instead of by an offset: each query asks for rows after that id,
    // and an empty page ends the loop. This relies on a page being in ascending id order.
    for (;;) {
        const auto page = ExposureGraphicDao::GetInstance()->SelectBySubFieldPage(subId, after, PG_MAX_BLOCK_RECORDS);
        if (page.empty())
            break;
        after = page.back().id;
        read += int64_t(page.size());
    }
    const double readSec = std::chrono::duration<double>(Clock::now() - r0).count();
    double rawSec = 1e9;
    for (int i = 0; i < 3; ++i)
        rawSec = std::min(rawSec, RawLoopbackSeconds(kShapes));

    CExposureStage::SetInstance(nullptr);
    // Each round gets its own peer, configuration, link and control, so the second run inherits no
    // state from the first.
    for (bool logOn : {false, true}) {
        uint16_t port = 0;
        const int listenFd = pgbench::Listen(&port);
        std::thread peer(pgbench::RunAckPeer, listenFd);
        CSystemConfig config;
        config.GetBaseSetting()->OpenExposureModel = true;
        config.GetBaseSetting()->ExposureGraphicDataLogEnable = logOn;
        CPGNetwork link;
        CScanFieldAdjust adjust(&config, &link);
        CExposureGraphicDataLog graphicLog(&config);
        auto tips = std::make_shared<EndTip>();
        double sec = 0;
        {
            CExposureControl exposure(&config, &link, &adjust, &graphicLog);
            exposure.SetExposureUIEvent(tips);
            ExposureWorkerTimings t;
            t.DwellSettleMs = 0;
            t.ReplyPollMs = 50;
            exposure.SetTimings(t);
            // The comma expression places SetMaxSendCount between opening the link and the
            // handshake; only the handshake's result decides the condition.
            if (!link.OpenNetwork("127.0.0.1", port) || !(link.SetMaxSendCount(10), link.Handshake()) ||
                !link.InitAllFuncs()) {
                std::fprintf(stderr, "link start failed\n");
                return 1;
            }
            exposure.Init();
            exposure.GetExposureControlInfo().InitExposureLayers();
            exposure.GetExposureControlInfo().SetSelectLayerId(1);
            const auto t0 = Clock::now();
            // The job goes on after this call returns, so the measured time runs until the end tip
            // arrives.
            exposure.SingleFieldExposure();
            tips->WaitFor(1);
            sec = std::chrono::duration<double>(Clock::now() - t0).count();
            exposure.UnInit();
        }
        // The control is already gone at the end of the inner block, before its link closes.
        // Closing the link before the join lets the peer see its connection end.
        link.CloseNetwork();
        peer.join();
        ::close(listenFd);
        std::printf("exposure  %lld shapes, graphic log %s: %.3f s, %.0f shapes/s (raw loopback %.0f records/s, "
                    "rows read alone %.0f rows/s)\n",
                    (long long)kShapes, logOn ? "on " : "off", sec, double(kShapes) / sec, double(kShapes) / rawSec,
                    double(read) / readSec);
    }
    SetAppDirectoryForTesting("");
    return 0;
}
