/*
 * Converts frame headers between a struct and their 96 wire bytes, renders them as log text, and
 * packs shapes and curve points into 16-bit words. Writing and reading use the same byte offsets,
 * so a header survives a round trip unchanged. Record packing sends coordinates and radii through
 * the DAC scaling, while curve points are merely shifted. The functions share no state and can be
 * called in whatever order suits the caller.
 */
#include "exposure/PGFrame.h"

#include "foundation/FormatHexValue.h"

#include <cmath>

namespace Travine {

void WriteFrameHeader(const FrameHeaderWords& header, uint8_t* dst)
{
    WriteU32Le(dst, header.FrameHeaderFalg);
    WriteU32Le(dst + 4, header.MsgSize);
    WriteU32Le(dst + 8, header.Cmd);
    WriteU32Le(dst + 12, header.SubCmd);
    // Parameter i sits at byte 16 + 4 * i, so P19 fills bytes 92 to 95 and ends the header.
    for (int i = 0; i < PG_PARAM_COUNT; ++i)
        WriteU32Le(dst + 16 + 4 * i, header.ParamArray[i]);
}

// Neither the flag nor MsgSize is checked here; that is left to the caller.
OutFrameHeader ReadOutFrameHeader(const uint8_t* src)
{
    OutFrameHeader header;
    header.FrameHeaderFalg = ReadU32Le(src);
    header.MsgSize = ReadU32Le(src + 4);
    header.Cmd = ReadU32Le(src + 8);
    header.SubCmd = ReadU32Le(src + 12);
    for (int i = 0; i < PG_PARAM_COUNT; ++i)
        header.ParamArray[i] = ReadU32Le(src + 16 + 4 * i);
    return header;
}

namespace {

std::string FormatHeader(const char* name, const FrameHeaderWords& header)
{
    std::string text;
    text.reserve(320);
    text += name;
    text += ":{FrameHeaderFalg:";
    text += FormatHexValue(header.FrameHeaderFalg);
    text += ",MsgSize:";
    text += std::to_string(header.MsgSize);
    text += ",Cmd:";
    text += FormatHexValue(header.Cmd);
    text += ",SubCmd:";
    text += FormatHexValue(header.SubCmd);
    text += ",ParamArray[";
    for (uint32_t p : header.ParamArray) {
        text += FormatHexValue(p);
        text += ',';
    }
    text += "]}";
    return text;
}

}  // namespace

std::string FormatInFrameHeader(const FrameHeaderWords& header)
{
    return FormatHeader("InFrameHeader", header);
}

std::string FormatOutFrameHeader(const FrameHeaderWords& header)
{
    return FormatHeader("OutFrameHeader", header);
}

uint32_t ScaleToDAC(int64_t value, int64_t size, uint32_t bits)
{
    if (size <= 0 || value <= 0)
        return 0;
    // 16 bits give 65536 - 1 = 65535. The branch for 32 and more avoids a shift by 64 or more,
    // which is undefined.
    const double max = bits < 32 ? double((uint64_t(1) << bits) - 1) : double(0xFFFFFFFFu);
    // In double the product cannot overflow as it could in int64_t. Value 250 of size 1000 at 16
    // bits gives 16383.75, returned as 16384.
    const double e = double(value) * max / double(size);
    if (e > max)
        return uint32_t(max);
    return uint32_t(std::round(e));
}

std::array<uint16_t, PG_RECORD_WORDS> PackExposureRecord(const ExposureRecordShape& s, int64_t subSizeX,
                                                        int64_t subSizeY)
{
    std::array<uint16_t, PG_RECORD_WORDS> w{};
    auto sx = [&](int64_t v) { return uint16_t(ScaleToDAC(v, subSizeX, 16)); };
    auto sy = [&](int64_t v) { return uint16_t(ScaleToDAC(v, subSizeY, 16)); };
    // Unlike a coordinate, the dose wraps instead of saturating: 65537 is stored as 1.
    const uint16_t dose = uint16_t(uint64_t(s.dose) & 0xFFFF);
    w[0] = uint16_t(s.type);
    switch (s.type) {
    case PG_SUB_LINE:
        w[1] = sx(s.X1), w[2] = sy(s.Y1), w[3] = sx(s.X2), w[4] = sy(s.Y2), w[6] = dose;
        break;
    case PG_SUB_ELLIPSE:
        w[1] = sx(s.X), w[2] = sy(s.Y), w[3] = sx(s.outsideRadius), w[5] = dose;
        break;
    case PG_SUB_CIRCLE_ARC:
        w[1] = sx(s.X), w[2] = sy(s.Y), w[3] = sx(s.insideRadius), w[4] = sx(s.outsideRadius), w[5] = dose;
        break;
    case PG_SUB_RECTANGLE:
        w[1] = sx(s.X1), w[2] = sy(s.Y1), w[3] = sx(s.X2), w[4] = sy(s.Y2), w[5] = dose;
        break;
    case PG_SUB_X_TRAPEZOID:
        // For this kind X and Y both hold x positions, so both scale against the width.
        w[1] = sx(s.X1), w[2] = sy(s.Y1), w[3] = sx(s.X), w[4] = sx(s.Y), w[5] = sx(s.X2), w[6] = sy(s.Y2);
        w[7] = dose;
        break;
    case PG_SUB_Y_TRAPEZOID:
        // Here X and Y both hold y positions and scale against the height.
        w[1] = sx(s.X1), w[2] = sy(s.Y1), w[3] = sy(s.X), w[4] = sy(s.Y), w[5] = sx(s.X2), w[6] = sy(s.Y2);
        w[7] = dose;
        break;
    case PG_SUB_DOT:
        w[1] = sx(s.X), w[2] = sy(s.Y), w[3] = dose;
        break;
    default:
        break;
    }
    return w;
}

std::array<uint16_t, PG_ARBTRA_POINT_WORDS> PackArbtraPoint(int64_t x, int64_t y, int64_t t)
{
    // Going through uint64_t keeps the bit pattern of a negative t: -1 becomes the words 0xFFFF,
    // 0xFFFF.
    const uint32_t t32 = uint32_t(uint64_t(t));
    // The offset maps x = 0 to 32767 and x = -32767 to 0; x = 32769 would wrap to 0.
    return {uint16_t(uint64_t(x + 0x7FFF)), uint16_t(uint64_t(y + 0x7FFF)), uint16_t(t32 & 0xFFFF),
            uint16_t(t32 >> 16)};
}

bool IsWindowCountedFrame(uint32_t cmd, uint32_t subCmd)
{
    // Stop exposure (0xA020) lies inside the range and is therefore counted as well.
    return cmd == PG_CMD_EXPOSURE && subCmd >= PG_SUB_EXPOSURE_PARAM && subCmd <= PG_SUB_ARBTRA_EXPOSURE &&
           subCmd != PG_SUB_SUBFIELD_DWELL;
}

}  // namespace Travine
