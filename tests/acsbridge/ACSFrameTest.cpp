// Outgoing frames, checksum, write capacity and the streaming parser of incoming frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ACSError.h"
#include "ACSFrame.h"
#include "ACSParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that computed bytes such as int(sum >> 8 & 0xFF) may stand in the list; in a
// braced list of uint8_t they would be narrowing errors.
Bytes B(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// Appends to its own copy of a. A literal passed as text ends at its first NUL, so zero bytes have
// to come in through B.
Bytes Cat(Bytes a, const std::string& text, const Bytes& b = {})
{
    a.insert(a.end(), text.begin(), text.end());
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A length of 0, which the builders return for a refused payload, gives an empty vector, as does a
// negative one.
Bytes Frame(const uint8_t* buffer, int length)
{
    return Bytes(buffer, buffer + (length > 0 ? length : 0));
}

TEST(ACSChecksum, SumsLittleEndianWordsWithPartialTail)
{
    // The bytes land at 0x61, 0x62 << 8 and 0x63 << 16; the absent fourth byte counts as zero.
    EXPECT_EQ(acs_checksum("abc", 3), 0x636261u);
    // One full word of 1 plus a one-byte tail of 2 makes 3.
    const uint8_t words[] = {0x01, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(acs_checksum(words, sizeof words), 3u);
    EXPECT_EQ(acs_checksum(nullptr, 0), 0u);
    // 0xFFFFFFFF + 2 is 0x100000001, of which the low 32 bits are kept.
    const uint8_t wrap[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00};
    EXPECT_EQ(acs_checksum(wrap, sizeof wrap), 1u);  // modulo 2^32
}

TEST(ACSFrameBuilders, GoldenFrames)
{
    uint8_t buffer[ACS_FRAME_BUFFER_SIZE];

    // With a checksum the prefix is 0xDC and the sum 0x00636261 follows the 0xD6 suffix, low byte
    // first.
    EXPECT_EQ(Frame(buffer, acs_pack_command(buffer, 1, "abc", 3, true)),
              B({0xDC, 0x01, 0x03, 0x00, 0x61, 0x62, 0x63, 0xD6, 0x61, 0x62, 0x63, 0x00}));
    EXPECT_EQ(Frame(buffer, acs_pack_command(buffer, 1, "abc", 3, false)),
              B({0xD3, 0x01, 0x03, 0x00, 0x61, 0x62, 0x63, 0xD6}));

    // Read without and with continuation: the size byte is the element size.
    EXPECT_EQ(Frame(buffer, acs_pack_read(buffer, 7, "FPOS", 4, 8, false, -1)),
              Cat(B({0xD3, 0x07, 0x08, 0x00}), "%??\x08" "FPOS", B({0xD6})));
    // Continuation 0 builds the same form as -1, with no index part. The literal is split after
    // \x04 because the F of FPOS is a hex digit and would be drawn into the escape.
    EXPECT_EQ(Frame(buffer, acs_pack_read(buffer, 7, "FPOS", 4, 4, false, 0)),
              Cat(B({0xD3, 0x07, 0x08, 0x00}), "%??\x04" "FPOS", B({0xD6})));
    // "%12" adds three bytes to the payload: 3 + 4 + 4 = 11, or 0x0B.
    EXPECT_EQ(Frame(buffer, acs_pack_read(buffer, 9, "FPOS", 4, 4, false, 12)),
              Cat(B({0xD3, 0x09, 0x0B, 0x00}), "%12%??\x04" "FPOS", B({0xD6})));

    // Writes: whole variable, and chunk 0 with its index part; checksum over the payload.
    const int32_t values[] = {1, -2};
    // The payload is "%>>", the size byte, "V", "/%" and eight data bytes: 3 + 1 + 1 + 2 + 8 = 15,
    // or 0x0F.
    const Bytes whole = Cat(B({0xDC, 0x02, 0x0F, 0x00}), "%>>\x04V/%",
                            B({0x01, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xD6}));
    Bytes wholeFrame = Frame(buffer, acs_pack_write(buffer, 2, "V", 1, 4, values, 8, true, -1));
    ASSERT_EQ(wholeFrame.size(), whole.size() + 4);
    EXPECT_EQ(Bytes(wholeFrame.begin(), wholeFrame.begin() + long(whole.size())), whole);
    // The sum skips the four header bytes and stops before the suffix, so it covers 15 of the 20
    // bytes in whole.
    const uint32_t sum = acs_checksum(whole.data() + 4, 15);
    EXPECT_EQ(Bytes(wholeFrame.end() - 4, wholeFrame.end()),
              B({int(sum & 0xFF), int(sum >> 8 & 0xFF), int(sum >> 16 & 0xFF), int(sum >> 24)}));

    // Chunk 0 puts "%0" in front, so the payload is 2 + 7 + 4 = 13 bytes.
    EXPECT_EQ(Frame(buffer, acs_pack_write(buffer, 3, "V", 1, 4, values, 4, false, 0)),
              Cat(B({0xD3, 0x03, 0x0D, 0x00}), "%0%>>\x04V/%", B({0x01, 0, 0, 0, 0xD6})));
    // With no data the payload ends at "/%", and the null pointer goes with a byte count of 0.
    EXPECT_EQ(Frame(buffer, acs_pack_write(buffer, 3, "D", 1, 8, nullptr, 0, false, -1)),
              Cat(B({0xD3, 0x03, 0x07, 0x00}), "%>>\x08" "D/%", B({0xD6})));
}

TEST(ACSFrameBuilders, PayloadAboveLimitIsNotBuilt)
{
    uint8_t buffer[ACS_FRAME_BUFFER_SIZE];
    // Around a full payload stand four header bytes, the suffix and four checksum bytes, hence the
    // 9 added below.
    const std::string text(ACS_MAX_PAYLOAD, 'x');
    EXPECT_EQ(acs_pack_command(buffer, 1, text.data(), text.size(), true), ACS_MAX_PAYLOAD + 9);
    EXPECT_EQ(acs_pack_command(buffer, 1, text.data(), text.size() + 1, true), 0);
    EXPECT_EQ(acs_pack_read(buffer, 1, text.data(), ACS_MAX_PAYLOAD - 4, 4, true, -1),
              ACS_MAX_PAYLOAD + 9);
    EXPECT_EQ(acs_pack_read(buffer, 1, text.data(), ACS_MAX_PAYLOAD - 4, 4, true, 1), 0);
    // "%>>", the size byte and "/%" take six bytes, so the name leaves no room for even one
    // element.
    EXPECT_EQ(acs_pack_write(buffer, 1, text.data(), ACS_MAX_PAYLOAD - 6, 4, nullptr, 0, true, -1),
              ACS_MAX_PAYLOAD + 9);
    const int32_t one = 1;
    EXPECT_EQ(acs_pack_write(buffer, 1, text.data(), ACS_MAX_PAYLOAD - 6, 4, &one, 4, true, -1), 0);
}

TEST(ACSFrameBuilders, WriteCapacity)
{
    struct Case {
        size_t nameLength;
        int elementSize;
        int wanted;
        int index;
        int expected;
    };
    // Room is counted in whole eight-byte units, also for four-byte elements. In the second row
    // 1400 - 6 - 4 = 1390 bytes give 173 units, or 346 elements, too few for 1000; with "%0" 1388
    // bytes still give 173 units. The first row returns 173 though 100 are wanted: wanted picks
    // the form and does not cap the result.
    const Case cases[] = {
        {4, 8, 100, 0, 173},   // fits without index part
        {4, 4, 1000, 0, 346},  // falls back to the "%0" form
        {2, 4, 348, 0, 348},   // 1392 bytes left: 174 units without index part
        {2, 4, 349, 0, 346},   // one more does not fit: "%0" costs a unit
        {2, 8, 174, 0, 174},
        {2, 4, 1000, 7, 346},  // later chunks always carry their index part
        {1394, 4, 10, 0, 0},   // the name leaves no room at all
        {1500, 8, 10, 3, 0},   // a name longer than a frame never gives a negative count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "name " << c.nameLength << " size " << c.elementSize
                                        << " index " << c.index);
        EXPECT_EQ(acs_max_items(c.nameLength, c.elementSize, c.wanted, c.index), c.expected);
    }
}

// Records what the parser reports, as text, so streams can be compared whole.
struct Recorder {
    std::string log;
    // Joins the pieces on_body hands over. It is cleared at the next header, not after a frame, so
    // on_frame has to look at hasHeader before printing it.
    std::string body;
    // frames counts from 0, so -1 matches no frame and the parser is not stopped.
    int stopAtFrame = -1;  // on_frame returns non-zero at this frame number
    int frames = 0;

    static Recorder& Of(acs_parser* p) { return *static_cast<Recorder*>(p->data); }
    static acs_parser_settings Settings()
    {
        acs_parser_settings s;
        s.on_header = [](acs_parser* p) {
            // "+" marks a frame with more to follow: "H5+" is a five-byte body without the final
            // flag.
            Of(p).log += "H" + std::to_string(p->length) + (p->final ? "" : "+") + " ";
            Of(p).body.clear();
            return 0;
        };
        s.on_body = [](acs_parser* p, const char* bytes, size_t count) {
            Of(p).body.append(bytes, count);
            return 0;
        };
        s.on_frame = [](acs_parser* p) {
            Recorder& r = Of(p);
            char text[64];
            // %s stops at a NUL and text holds 63 characters, so the streams compared through the
            // log need short bodies without zero bytes.
            std::snprintf(text, sizeof text, "F%02X/%u/%s/%08X ", p->prefix, p->id,
                          p->hasHeader ? r.body.c_str() : "-", p->checksum);
            r.log += text;
            // The count before this frame is compared, so stopAtFrame = 1 stops at the second
            // frame.
            return r.frames++ == r.stopAtFrame ? 1 : 0;
        };
        return s;
    }
};

// Returns the number of bytes taken or the parser's negative error, in the same terms for both
// ways of feeding.
int Feed(Recorder& recorder, const Bytes& stream, bool oneByteAtATime)
{
    // One parser serves all calls, so a frame cut between two calls goes on from its saved state.
    acs_parser parser;
    parser.data = &recorder;
    const acs_parser_settings settings = Recorder::Settings();
    if (!oneByteAtATime)
        return acs_parser_execute(&parser, &settings, reinterpret_cast<const char*>(stream.data()),
                                  stream.size());
    for (size_t i = 0; i < stream.size(); ++i) {
        const int r = acs_parser_execute(&parser, &settings,
                                         reinterpret_cast<const char*>(stream.data() + i), 1);
        // An error passes through as it is; a 0 for the byte at i becomes its offset in the whole
        // stream.
        if (r != 1)
            return r < 0 ? r : int(i) + r;
    }
    return int(stream.size());
}

TEST(ACSParserStream, GoldenStreamWholeAndByteByByte)
{
    Bytes stream;
    auto add = [&](const Bytes& frame) { stream.insert(stream.end(), frame.begin(), frame.end()); };
    add(B({0xE9, 0x01}));                                           // acknowledgement
    // The length field is 0x8005: the low 11 bits give 5, and bit 15 says more follows.
    add(Cat(B({0xE3, 0x05, 0x05, 0x80}), "hello", B({0xD6})));      // not final
    add(B({0xE3, 0x06, 0x00, 0x00, 0xD6}));                         // empty body
    // The field 0x7803 masked with 0x07FF is 3, so the stray bits must not lengthen the body.
    add(Cat(B({0xEC, 0x07, 0x03, 0x78}), "abc", B({0xD6, 0x61, 0x62, 0x63, 0x00})));  // bits 11..14
    add(Cat(B({0xE5, 0x00, 0x02, 0x00}), "hi", B({0xD6})));        // unsolicited
    add(B({0xD9, 0xFF}));
    // The sum of "z" would be 0x7A, yet 0x04030201 is reported: the parser hands over the checksum
    // it read and leaves the comparison to its user.
    add(Cat(B({0xDC, 0x08, 0x01, 0x00}), "z", B({0xD4, 0x01, 0x02, 0x03, 0x04})));  // suffix D4 passes

    // Two-byte frames have no header event and print "-" for the body, while an empty body prints
    // nothing between its slashes.
    const std::string expected =
        "FE9/1/-/00000000 "
        "H5+ FE3/5/hello/00000000 "
        "H0 FE3/6//00000000 "
        "H3 FEC/7/abc/00636261 "
        "H2 FE5/0/hi/00000000 "
        "FD9/255/-/00000000 "
        "H1 FDC/8/z/04030201 ";
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "one byte per call" : "whole stream");
        Recorder recorder;
        EXPECT_EQ(Feed(recorder, stream, bytewise), int(stream.size()));
        EXPECT_EQ(recorder.log, expected);
    }
}

TEST(ACSParserStream, MalformedBytesAreRefused)
{
    struct Case {
        const char* what;
        Bytes stream;
        int expected;
    };
    const Case cases[] = {
        {"unknown prefix", B({0x41}), ACS_ERR_INVALID_PREFIX},
        {"unknown prefix after a frame", B({0xE9, 0x01, 0x00}), ACS_ERR_INVALID_PREFIX},
        {"suffix with bit 0 set", B({0xE3, 0x01, 0x01, 0x00, 0x41, 0xD7}), ACS_ERR_INVALID_SUFFIX},
        {"empty body, bad suffix", B({0xE3, 0x01, 0x00, 0x00, 0xD7}), ACS_ERR_INVALID_SUFFIX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool bytewise : {false, true}) {
            Recorder recorder;
            EXPECT_EQ(Feed(recorder, c.stream, bytewise), c.expected);
        }
    }
}

TEST(ACSParserStream, CallbackStopReturnsOffsetOfByteInHand)
{
    Recorder recorder;
    recorder.stopAtFrame = 1;
    // The acknowledgement takes offsets 0 and 1, the header 2 to 5 and "x" 6, which puts the
    // suffix at 7.
    const Bytes stream = Cat(B({0xE9, 0x01, 0xE3, 0x02, 0x01, 0x00}), "x", B({0xD6, 0xE9, 0x03}));
    EXPECT_EQ(Feed(recorder, stream, false), 7);  // the suffix of the second frame
}

TEST(ACSParserClass, DeliversFramesAndRefusesOversizedBody)
{
    struct Seen {
        std::string body;
        int prefix, id;
        bool final;
    };
    std::vector<Seen> seen;
    ACSParser parser;
    parser.frameCallback = [&](const std::string& body, unsigned char prefix, unsigned char id,
                               bool final) { seen.push_back({body, prefix, id, final}); };

    const std::string big(ACS_MAX_PAYLOAD, 'q');
    // The field is 0x8578: 0x0578 is 1400, the largest body taken, and bit 15 makes it not final.
    Bytes stream = Cat(B({0xE3, 0x04, 0x78, 0x85}), big, B({0xD6, 0xE9, 0x05}));
    ASSERT_EQ(parser.execute(reinterpret_cast<const char*>(stream.data()), stream.size()),
              int(stream.size()));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, big);
    EXPECT_FALSE(seen[0].final);
    EXPECT_EQ(seen[1].body, "");  // an acknowledgement never carries the previous body
    EXPECT_EQ(seen[1].prefix, 0xE9);
    EXPECT_EQ(seen[1].id, 5);

    // 1401 bytes: the parser stops short of the count it was given.
    ACSParser oversized;
    // The field 0x0579 asks for 1401 bytes but two follow, so the refusal has to come from the
    // length and not from the bytes received.
    const Bytes header = B({0xE3, 0x01, 0x79, 0x05, 'a', 'b'});
    const int taken = oversized.execute(reinterpret_cast<const char*>(header.data()), header.size());
    EXPECT_GE(taken, 0);
    EXPECT_LT(taken, int(header.size()));
}

}  // namespace
