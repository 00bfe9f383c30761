// Throughput of the simulator's hot paths: decoding a full block frame, rendering the preview
// and building the longest scan line; and the window against a client exposing a long series of
// jobs and a full 60,000-record block (each run once: its counters are the figures).
#include "ExposureModel.h"
#include "MainWindow.h"
#include "PeerHost.h"
#include "ScanSource.h"
#include "TrajectoryWidget.h"
#include "TrvPacket.h"
#include "TrvTestClient.h"

#include <QApplication>
#include <QImage>
#include <QTabWidget>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

using namespace mockrig;

static void DecodeFullBlock(benchmark::State& state)
{
    ExposureModel model;
    QByteArray payload(60000 * 40, '\0');
    for (int i = 0; i < 60000; ++i) {
        const std::uint16_t words[7] = {0xA014, std::uint16_t(i), std::uint16_t(i * 7), 300, 400, 5, 0};
        for (int k = 0; k < 7; ++k) {
            payload[i * 40 + 2 * k] = char(words[k] & 0xFF);
            payload[i * 40 + 2 * k + 1] = char(words[k] >> 8);
        }
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeExposureBlocks(model, 60000, payload, {0, 0}));
    state.SetItemsProcessed(state.iterations() * 60000);
}
BENCHMARK(DecodeFullBlock)->Unit(benchmark::kMillisecond);

static void CutFullBlockFrame(benchmark::State& state)
{
    TrvPacket p;
    p.cmd = 0x6200;
    p.subCmd = 0xA021;
    p.payload = QByteArray(60000 * 40, 'x');
    const QByteArray wire = serializeTrvPacket(p);
    for (auto _ : state) {
        QByteArray buffer = wire;
        TrvPacket out;
        benchmark::DoNotOptimize(takeTrvPacket(buffer, out));
    }
}
BENCHMARK(CutFullBlockFrame)->Unit(benchmark::kMillisecond);

static void Preview1024(benchmark::State& state)
{
    ScanSource source;
    QImage tile(256, 256, QImage::Format_Grayscale8);
    tile.fill(128);
    const QString path = QStringLiteral("/tmp/mockrig-bench-tile.png");
    tile.save(path);
    source.loadImage(path);
    for (auto _ : state)
        benchmark::DoNotOptimize(source.previewImage(1024));
    state.SetItemsProcessed(state.iterations() * 1024 * 1024);
}
BENCHMARK(Preview1024)->Unit(benchmark::kMillisecond);

static void ScanLine4096(benchmark::State& state)
{
    ScanSource source;
    std::array<std::uint32_t, 20> w{};
    w[2] = 65535;
    w[3] = 65535;
    w[5] = 4096;
    const ImageScanParams p = ScanSource::decodeImageScanParams(w, FieldKind::Sub);
    for (auto _ : state)
        benchmark::DoNotOptimize(source.scanLine(p, 100, {0, 0}));
    state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(ScanLine4096)->Unit(benchmark::kMicrosecond);

namespace {

QByteArray rectangleRecords(int count)
{
    QByteArray records;
    records.reserve(qsizetype(count) * 40);
    for (int i = 0; i < count; ++i)
        records += mockrig::test::makeRecord({0xA014, std::uint16_t((i * 37) % 60000), std::uint16_t((i * 91) % 60000),
                                              400, 400, 100});
    return records;
}

double residentMegabytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// A shown window with its pattern-generator peer on a free port; the client thread sends the
// exposure parameters and then each block, and times every block from send to acknowledgement.
struct WindowRun {
    std::vector<double> seconds;
    int wholeRedraws = 0;
    qsizetype figuresKept = 0;
    double residentMb = 0;
};

WindowRun exposeOnWindow(const std::vector<QByteArray>& blocks, std::uint32_t areaTimeNs, double speed)
{
    QTemporaryDir dir;
    mockrig::MainWindow window({dir.filePath(QStringLiteral("simulator.ini")), dir.path()});
    window.show();
    window.trvServer().setSpeedFactor(speed);
    WindowRun run;
    if (!window.trvServer().start(QStringLiteral("127.0.0.1"), 0))
        return run;
    std::atomic<bool> done{false};
    std::thread client([&, port = window.trvServer().serverPort()] {
        mockrig::test::LoopbackClient c(port);
        c.send(mockrig::serializeTrvPacket(
            mockrig::test::makeFrame(0x6200, 0xA010, {areaTimeNs, 1000000, 1000000, 1, 1, 1, 1, 1})));
        c.readFrame();
        for (const QByteArray& records : blocks) {
            const auto start = std::chrono::steady_clock::now();
            c.send(mockrig::serializeTrvPacket(
                mockrig::test::makeFrame(0x6200, 0xA021, {std::uint32_t(records.size() / 40)}, records)));
            if (!c.readFrame(1800000))
                break;
            run.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        done = true;
    });
    while (!done)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    client.join();
    run.wholeRedraws = window.controls().globalView->wholeRedraws();
    run.figuresKept = qsizetype(window.controls().globalView->figures().size());
    run.residentMb = residentMegabytes();
    return run;
}

}  // namespace

// 30 identical jobs of 200 rectangles, 5 ms each: every job takes its 1 s, the last as the first.
static void WindowJobSeries(benchmark::State& state)
{
    const std::vector<QByteArray> blocks(30, rectangleRecords(200));
    for (auto _ : state) {
        const WindowRun run = exposeOnWindow(blocks, 5000000, 1.0);
        if (run.seconds.size() != blocks.size()) {
            state.SkipWithError("a job was not acknowledged");
            return;
        }
        state.counters["first_s"] = run.seconds.front();
        state.counters["last_s"] = run.seconds.back();
        state.counters["slowest_s"] = *std::max_element(run.seconds.begin(), run.seconds.end());
        state.counters["simulated_s"] = 1.0;
        state.counters["whole_redraws"] = run.wholeRedraws;
        state.counters["rss_mb"] = run.residentMb;
    }
}
BENCHMARK(WindowJobSeries)->Iterations(1)->Unit(benchmark::kSecond);

// A full block of 60,000 rectangles of 1 ms at speed 10: 6 s of simulated exposure; beyond_s is
// how much longer it took to be drawn and acknowledged.
static void WindowFullBlock(benchmark::State& state)
{
    const std::vector<QByteArray> blocks(1, rectangleRecords(60000));
    for (auto _ : state) {
        const WindowRun run = exposeOnWindow(blocks, 1000000, 10.0);
        if (run.seconds.size() != 1) {
            state.SkipWithError("the block was not acknowledged");
            return;
        }
        state.counters["took_s"] = run.seconds.front();
        state.counters["simulated_s"] = 6.0;
        state.counters["beyond_s"] = run.seconds.front() - 6.0;
        state.counters["figures_kept"] = double(run.figuresKept);
        state.counters["rss_mb"] = run.residentMb;
    }
}
BENCHMARK(WindowFullBlock)->Iterations(1)->Unit(benchmark::kSecond);

// Two Galil commands written back to back, as a client polling position and stop codes does:
// the time until both answers are read (each answer must leave as soon as it is written, not
// wait for the client's acknowledgement of the one before).
static void GalilBackToBackAnswers(benchmark::State& state)
{
    PeerHost host;
    PeerHostOptions options;
    options.startTrv = false;
    const PeerPorts ports = host.startPeers(options);
    test::LoopbackClient client(ports.galilPort);
    if (!ports.ok || !client.connected()) {
        state.SkipWithError("the Galil peer did not start");
        return;
    }
    double worstMs = 0.0, totalMs = 0.0;
    int rounds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.send("TPXY\r");
        client.send("SCXY\r");
        const bool both = client.readGalilReply().has_value() && client.readGalilReply().has_value();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!both) {
            state.SkipWithError("an answer did not come");
            return;
        }
        worstMs = std::max(worstMs, ms);
        totalMs += ms;
        ++rounds;
    }
    state.counters["mean_ms"] = rounds ? totalMs / rounds : 0.0;
    state.counters["worst_ms"] = worstMs;
}
BENCHMARK(GalilBackToBackAnswers)->Iterations(200)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
