// Throughput of the frame codec and round trips against the fake controller on 127.0.0.1.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "ACSClient.h"
#include "ACSFrame.h"
#include "ACSParser.h"
#include "FakeACSController.h"

namespace {

// Times the frame code on memory buffers alone and then whole calls of a connected ACSClient. The
// buffers and the data to write are prepared before the timed loops, and the byte rates are worked
// out afterwards from the iteration count. The round-trip cases build a Link first, which starts
// the fake controller, connects and enables axis 0.
void BM_ParseReplies(benchmark::State& state)
{
    const size_t bodySize = size_t(state.range(0));
    std::string stream;
    for (int i = 0; i < 256; ++i) {
        stream.push_back(char(0xE3));
        stream.push_back(char(i));
        // The length goes low byte first: 1400 is 0x0578, so 0x78 is followed by 0x05.
        stream.push_back(char(bodySize & 0xFF));
        stream.push_back(char(bodySize >> 8));
        stream.append(bodySize, 'v');
        stream.push_back(char(0xD6));
    }
    size_t frames = 0;
    for (auto _ : state) {
        ACSParser parser;
        parser.frameCallback = [&](const std::string&, unsigned char, unsigned char, bool) { ++frames; };
        benchmark::DoNotOptimize(parser.execute(stream.data(), stream.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    benchmark::DoNotOptimize(frames);
}
BENCHMARK(BM_ParseReplies)->Arg(8)->Arg(1400);

void BM_PackWriteChunk(benchmark::State& state)
{
    // 346 values of 4 bytes are 1384 bytes of data for one frame.
    std::vector<int32_t> values(346, 12345);
    uint8_t frame[ACS_FRAME_BUFFER_SIZE];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            acs_pack_write(frame, 1, "ARRY", 4, 4, values.data(), values.size() * 4, true, 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(values.size() * 4));
}
BENCHMARK(BM_PackWriteChunk);

struct Link {
    // Declared before the client, so it is destroyed after it and the client never outlives its
    // peer.
    acstest::FakeACSController fake;
    ACSClient client;
    Link()
    {
        client.open(fake.address().c_str());
        fake.waitForOpenConnections(1);
        // Polls for about 1 s at most, since open returns before the link stands.
        for (int i = 0; i < 500 && !client.isConnected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // PTP is refused while the axis is disabled, so the timed moves need this first.
        client.command("ENABLE 0");
    }
};

void BM_CommandRoundTrip(benchmark::State& state)
{
    Link link;
    for (auto _ : state)
        if (link.client.command("PTP 0, 1.5") != 0)
            state.SkipWithError("command failed");
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

void BM_Write1000Int32(benchmark::State& state)
{
    Link link;
    const ACSData data = MakeACSData(std::vector<int32_t>(1000, 7));
    for (auto _ : state)
        if (link.client.writeData("ARRY", data) != 0)
            state.SkipWithError("write failed");
    // 1000 values of 4 bytes each; frame heads are not counted.
    state.SetBytesProcessed(int64_t(state.iterations()) * 4000);
}
BENCHMARK(BM_Write1000Int32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
