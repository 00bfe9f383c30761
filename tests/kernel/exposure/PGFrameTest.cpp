/*
 * Checks the functions that turn frame headers, exposure shapes and curve points into the bytes
 * and words sent to the pattern generator. The tests call them directly, without opening a link,
 * and share no state. Most expected values are written out as literals, so they pin down the wire
 * format itself: byte order, rounding, clamping and the position of each word. A change that makes
 * one of them fail also changes what the peer receives.
 */
#include "exposure/PGFrame.h"
#include "exposure/PGNetwork.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace Travine;

namespace {

TEST(PGFrame, HandshakeRequestPacksToItsExactBytes)
{
    InFrameHeader h;
    h.Cmd = PG_CMD_HANDSHAKE;
    h.MsgSize = 0;  // recomputed by packing
    CDataBuffer buffer;
    ASSERT_TRUE(CPGNetwork::PackInFrameHeader(h, &buffer));
    // The flag 0xAD0FF0DA goes out low byte first, then the size 96 as 0x60, then command 0x6100
    // as 00 61 00 00. The 84 bytes after these twelve are the sub-command and twenty parameters,
    // still zero.
    std::vector<uint8_t> expected = {0xDA, 0xF0, 0x0F, 0xAD, 0x60, 0x00, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00};
    expected.resize(96, 0);
    ASSERT_EQ(buffer.GetSize(), 96u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + 96), expected);
    // Packing also writes the size it computed back into the caller's header, here 0 becomes 96.
    EXPECT_EQ(h.MsgSize, 96u);
    EXPECT_FALSE(CPGNetwork::PackInFrameHeader(h, nullptr));
}

TEST(PGFrame, HeaderTextListsEveryWordInHex)
{
    InFrameHeader h;
    h.Cmd = PG_CMD_HANDSHAKE;
    std::string params;
    for (int i = 0; i < 20; ++i)
        params += "0x00000000,";
    // MsgSize was never set here, so a new header already describes a frame without payload. The
    // size is printed in decimal, the other words as eight hex digits.
    EXPECT_EQ(FormatInFrameHeader(h), "InFrameHeader:{FrameHeaderFalg:0xAD0FF0DA,MsgSize:96,Cmd:0x00006100,"
                                      "SubCmd:0x00000000,ParamArray[" + params + "]}");

    OutFrameHeader r;
    r.MsgSize = 2400096;
    r.Cmd = PG_REPLY_EXPOSURE;
    r.SubCmd = PG_SUB_ARBTRA_EXPOSURE;
    r.ParamArray[0] = PG_RESULT_SUCCESS;
    r.ParamArray[19] = 0xFFFFFFFF;
    const std::string text = FormatOutFrameHeader(r);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind("OutFrameHeader:{FrameHeaderFalg:0xAD0FF0DA,MsgSize:2400096,Cmd:0x00006301,"
                         "SubCmd:0x0000A022,ParamArray[0x0000B004,0x00000000,", 0), 0u);
    EXPECT_NE(text.find(",0xFFFFFFFF,]}"), std::string::npos);
}

TEST(PGFrame, HeaderRoundTripsThroughItsLittleEndianBytes)
{
    InFrameHeader h;
    h.MsgSize = 1234;
    h.Cmd = 0x6203;
    h.SubCmd = 0xC028;
    // Each word gets four different bytes, up to 0x14283C50 for the last one, so a swapped byte or
    // a shifted word shows up.
    for (int i = 0; i < 20; ++i)
        h.ParamArray[i] = 0x01020304u * uint32_t(i + 1);
    uint8_t bytes[96];
    WriteFrameHeader(h, bytes);
    // The command starts at offset 8, behind flag and size, low byte first.
    EXPECT_EQ(bytes[8], 0x03);
    EXPECT_EQ(bytes[9], 0x62);
    const OutFrameHeader back = ReadOutFrameHeader(bytes);
    EXPECT_EQ(back.MsgSize, 1234u);
    EXPECT_EQ(back.Cmd, 0x6203u);
    EXPECT_EQ(back.SubCmd, 0xC028u);
    EXPECT_EQ(back.ParamArray, h.ParamArray);
}

TEST(PGFrame, ScaleToDACRoundsHalvesAwayClampsAndRefusesNegatives)
{
    // The result is value / size * (2^bits - 1): 5 of 10 at 16 bits gives 32767.5 and so 32768,
    // while 11 of 10 would give 72088.5 and is held at 65535.
    const struct {
        int64_t value, size;
        uint32_t bits, expected;
    } cases[] = {
        {5, 10, 16, 32768},       // 32767.5 rounds away from zero
        {1, 3, 16, 21845},        // 21845.0
        {10, 10, 16, 65535},      // full scale
        {11, 10, 16, 65535},      // beyond the size
        {11, 10, 20, 1048575},
        {7, 0, 16, 0},            // no size
        {0, 10, 20, 0},
        {-1, 10, 16, 0},          // before the origin: clamped, not wrapped to the far edge
        {-500000, 100, 20, 0},
        {1, 2, 32, 2147483648u},  // full scale 0xFFFFFFFF
        {50, 100, 20, 524288},    // 524287.5
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScaleToDAC(c.value, c.size, c.bits), c.expected) << c.value << "/" << c.size << " @" << c.bits;
}

TEST(PGFrame, ExposureRecordsPlaceEachKindsWords)
{
    using Words = std::array<uint16_t, 20>;
    // Fills the rest with zeros, so the comparison also requires the unused words of a record to
    // be zero.
    auto words = [](std::initializer_list<uint16_t> head) {
        Words w{};
        int i = 0;
        for (uint16_t v : head)
            w[i++] = v;
        return w;
    };
    // Sub field 1000 wide and 2000 high: x values scale by 65.535, y values by 32.7675.
    ExposureRecordShape s;
    s.dose = 0x12345;  // only the low 16 bits travel
    s.X = 500, s.Y = 1000, s.insideRadius = 100, s.outsideRadius = 200;
    s.X1 = 100, s.Y1 = 200, s.X2 = 300, s.Y2 = 400;
    // Radii scale with the width: 100 * 65.535 = 6553.5 becomes 6554. The X trapezoid scales both
    // X and Y with the width (500 and 1000 give 32768 and 65535), the Y trapezoid both with the
    // height (16384 and 32768). The dose follows the last coordinate, except that a line has a
    // zero word in between. The last two types yield nothing but their type word.
    const struct {
        uint32_t type;
        Words expected;
    } cases[] = {
        {PG_SUB_LINE, words({0xA011, 6554, 6554, 19661, 13107, 0, 0x2345})},
        {PG_SUB_ELLIPSE, words({0xA012, 32768, 32768, 13107, 0, 0x2345})},
        {PG_SUB_CIRCLE_ARC, words({0xA013, 32768, 32768, 6554, 13107, 0x2345})},
        {PG_SUB_RECTANGLE, words({0xA014, 6554, 6554, 19661, 13107, 0x2345})},
        {PG_SUB_X_TRAPEZOID, words({0xA015, 6554, 6554, 32768, 65535, 19661, 13107, 0x2345})},
        {PG_SUB_Y_TRAPEZOID, words({0xA016, 6554, 6554, 16384, 32768, 19661, 13107, 0x2345})},
        {PG_SUB_DOT, words({0xA018, 32768, 32768, 0x2345})},
        {PG_SUB_POLYGON_LINE, words({0xA017})},
        {0xA019, words({0xA019})},
    };
    for (const auto& c : cases) {
        s.type = c.type;
        EXPECT_EQ(PackExposureRecord(s, 1000, 2000), c.expected) << std::hex << c.type;
    }
}

TEST(PGFrame, NegativeRecordCoordinatesClampToTheFieldOrigin)
{
    ExposureRecordShape s;
    s.type = PG_SUB_RECTANGLE;
    s.X1 = -10, s.Y1 = -1, s.X2 = 10, s.Y2 = 10;
    const auto w = PackExposureRecord(s, 100, 100);
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(w[3], 6554);
}

TEST(PGFrame, ArbitraryCurvePointOffsetsAndSplitsTime)
{
    // Each coordinate is shifted by 0x7FFF: -10 gives 0x7FF5 and 20 gives 0x8013. The time 70000
    // is 0x11170, sent as low word 0x1170 and high word 1.
    EXPECT_EQ(PackArbtraPoint(-10, 20, 70000), (std::array<uint16_t, 4>{0x7FF5, 0x8013, 0x1170, 0x0001}));
    // 0x8001 + 0x7FFF is 0x10000, of which the low 16 bits, 0, remain.
    EXPECT_EQ(PackArbtraPoint(0x8001, -0x7FFF, 0), (std::array<uint16_t, 4>{0x0000, 0x0000, 0, 0}));
}

}  // namespace
