// libFuzzer entry for the ACS reply parser: arbitrary bytes from a controller, cut into pieces
// at places the input chooses, through one connection's parser; every frame it delivers is
// looked at as an error reply.
#include "ACSError.h"
#include "ACSParser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1u << 16)
        return 0;
    // The first byte sets the piece length (1 to 256); the rest is the stream.
    const size_t piece = size_t(data[0]) + 1;
    std::vector<char> stream(data + 1, data + size);  // exactly sized, so overreads are caught
    ACSParser parser;
    size_t bodies = 0;
    parser.frameCallback = [&](const std::string& body, unsigned char prefix, unsigned char id, bool final) {
        bodies += body.size() + prefix + id + final;
        (void)acs_strerror(int(body.size()) - 60012);
    };
    for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t count = std::min(piece, stream.size() - at);
        const int taken = parser.execute(stream.data() + at, count);
        if (taken != int(count))
            break;  // the connection would be closed here
    }
    return bodies == size_t(-1);
}
