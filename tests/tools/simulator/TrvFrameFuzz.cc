// libFuzzer entry for the simulator's frame decoding: arbitrary bytes from a client, in pieces
// chosen by the input, cut into frames as the pattern-generator peer cuts them; every frame's
// parameters and payload go through the exposure decoders.
#include "ExposureModel.h"
#include "TrvPacket.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1u << 20)
        return 0;
    static const mockrig::ExposureModel model;
    const qsizetype piece = (qsizetype(data[0]) << 4) + 1;
    QByteArray buffer;
    size_t drawn = 0;
    for (size_t at = 1; at < size; at += size_t(piece)) {
        const qsizetype count = std::min<qsizetype>(piece, qsizetype(size - at));
        buffer.append(reinterpret_cast<const char*>(data + at), count);
        for (;;) {
            mockrig::TrvPacket frame;
            std::uint32_t badSize = 0;
            const mockrig::TrvTakeStatus status = mockrig::takeTrvPacket(buffer, frame, &badSize);
            if (status == mockrig::TrvTakeStatus::Wait)
                break;
            if (status == mockrig::TrvTakeStatus::BadSize)
                return 0;  // the peer closes the connection
            const mockrig::ExposureTiming timing = mockrig::decodeExposureTiming(frame.params);
            const auto shapes = mockrig::decodeExposureBlocks(model, std::int32_t(frame.params[0]), frame.payload, {0.1, -0.2});
            const mockrig::ExposureShape arbtra = mockrig::decodeArbtra(model, frame.payload, {0, 0});
            drawn += size_t(shapes.size()) + size_t(arbtra.fieldPoints.size()) +
                     size_t(mockrig::exposureDurationMs(shapes, timing, double(frame.params[1] & 0xFF) / 16));
            (void)mockrig::serializeTrvPacket(frame);
        }
    }
    return drawn == size_t(-1);
}
