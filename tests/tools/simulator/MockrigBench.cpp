// Throughput of the simulator's hot paths: decoding a full block frame, rendering the preview
// and building the longest scan line.
#include "ExposureModel.h"
#include "ScanSource.h"
#include "TrvPacket.h"

#include <QImage>

#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
