#pragma once
// Streaming parser of the frames an ACS controller sends. It keeps its state between calls, so a
// frame may arrive in any number of pieces and one buffer may hold several frames.
//
// Incoming prefixes and their layouts:
//   0xD3, 0xE3, 0xE5          id | length | body | suffix
//   0xDC, 0xEC, 0xEE          id | length | body | suffix | checksum
//   0xE9, 0xD9                id (two-byte frame, no body)
// Length field: bits 0..10 are the body length, bit 15 set means "not final" (the data goes on
// in a further exchange), bits 11..14 are ignored. The suffix must have bit 0 clear. The inbound
// checksum is collected into the record and compared with the body's (acs_checksum): the
// record's checksumOk tells a damaged frame, which ACSParser still hands on for its owner to
// refuse (a frame without checksum is ok).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ACSExport.h"

enum acs_parser_state { s_prefix = 0, s_id, s_length, s_body, s_suffix, s_checksum };

struct acs_parser {
    int state = s_prefix;
    uint8_t prefix = 0;
    uint8_t id = 0;
    uint16_t length = 0;  // body length after masking
    bool final = true;
    uint8_t suffix = 0;
    uint32_t checksum = 0;
    uint64_t remaining = 0;  // bytes still expected in the current field
    bool hasHeader = false;
    bool hasChecksum = false;
    bool checksumOk = true;  // the last frame's checksum matched its body (or it had none)
    void* data = nullptr;  // the owning ACSParser
};

// Callbacks return 0 to go on; anything else stops acs_parser_execute at the byte in hand.
struct acs_parser_settings {
    int (*on_header)(acs_parser* parser) = nullptr;  // after the length field
    int (*on_body)(acs_parser* parser, const char* bytes, size_t count) = nullptr;
    int (*on_frame)(acs_parser* parser) = nullptr;  // at the end of every frame
};

// Feeds count bytes to the parser. Returns count when every byte was taken; the offset of the
// byte being handled when a callback stopped (in the body: of the first byte of the piece
// offered); -60001 for an unknown prefix or -60002 for a suffix with bit 0 set. The parser never
// recovers from an error or a stop: its owner drops it with the connection.
ACSBRIDGE_API int acs_parser_execute(acs_parser* parser, const acs_parser_settings* settings,
                                     const char* bytes, size_t count);

// The parser of one connection: collects each frame's body and hands complete frames to
// frameCallback. A body longer than ACS_MAX_PAYLOAD bytes is refused, and execute then returns
// less than the count it was given.
class ACSBRIDGE_API ACSParser {
public:
    using FrameCallback =
        std::function<void(const std::string& body, unsigned char prefix, unsigned char id,
                           bool final)>;

    ACSParser();
    ACSParser(const ACSParser&) = delete;
    ACSParser& operator=(const ACSParser&) = delete;

    int execute(const char* bytes, size_t count);

    const acs_parser& record() const { return m_parser; }

    FrameCallback frameCallback;

private:
    static int OnHeader(acs_parser* parser);
    static int OnBody(acs_parser* parser, const char* bytes, size_t count);
    static int OnFrame(acs_parser* parser);

    acs_parser m_parser;
    std::string m_body;
};
