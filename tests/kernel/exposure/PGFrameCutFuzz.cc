// libFuzzer entry for the link's frame cutting: arbitrary bytes from the pattern generator, in
// pieces chosen by the input, through a link that is not connected (cutting, routing to a
// listener of every reply, scan-data checks).
#include "Common/Log/KernelLog.h"
#include "exposure/PGNetwork.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

class CountingListener : public Travine::IPGNetworkEvent {
public:
    void CommonResponse(uint16_t, uint16_t, int value, int result) override { sum += int64_t(value) + result; }
    int64_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1u << 20)
        return 0;
    // Quiet: a level above every line, so millions of inputs write no log.
    static const bool quiet = Travine::CKernelLog::GetInstance()->Open("pg_frame_cut_fuzz", 5, 0);
    (void)quiet;
    // A fresh link each time: bytes of an unfinished frame must not reach the next input.
    static const std::vector<Travine::PGNetworkEventKey> keys = [] {
        std::vector<Travine::PGNetworkEventKey> k;
        for (uint16_t cmd : {0x6300, 0x6301, 0x6302, 0x6303, 0x6304, 0x6305, 0x6306})
            for (uint16_t sub : {0x0000, 0xA000, 0xA010, 0xA011, 0xA020, 0xA021, 0xA022, 0xA030, 0xA051, 0xA052,
                                 0xC016, 0xC017, 0xC025, 0xC028})
                k.push_back({cmd, sub});
        return k;
    }();
    CountingListener listener;
    Travine::CPGNetwork owned;
    Travine::CPGNetwork* link = &owned;
    link->RegisterNetworkEvent(&listener, keys);
    const size_t piece = (size_t(data[0]) << 4) + 1;
    std::vector<uint8_t> stream(data + 1, data + size);
    for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t count = std::min(piece, stream.size() - at);
        std::vector<uint8_t> chunk(stream.begin() + long(at), stream.begin() + long(at + count));
        link->CommonResponse(chunk.data(), uint32_t(chunk.size()));
    }
    link->UnregisterNetworkEvent(&listener);
    return 0;
}
