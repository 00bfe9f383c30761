#pragma once
// Frames of the pattern-generator protocol: a 96-byte header of 24 little-endian 32-bit words
// (flag, MsgSize, Cmd, SubCmd, ParamArray P0..P19) followed by MsgSize - 96 payload bytes.
// This file holds the header records, the command and value codes, the DAC scaling of
// coordinates, the exposure-record and arbitrary-curve point layouts and the log text of a
// header. Everything here is plain computation without state; any thread may call it.

#include <array>
#include <cstdint>
#include <string>

namespace Travine {

constexpr uint32_t PG_FRAME_HEADER_FLAG = 0xAD0FF0DAu;  // bytes DA F0 0F AD on the wire
constexpr uint32_t PG_FRAME_HEADER_SIZE = 96;
constexpr int PG_PARAM_COUNT = 20;
// Largest frame either side accepts (the largest real one, a block of 60000 records, is
// 2,400,096 bytes). A received header announcing more is treated as corrupt.
constexpr uint32_t PG_MAX_FRAME_SIZE = 16u * 1024u * 1024u;

// Command families: requests and the Cmd of their replies.
constexpr uint32_t PG_CMD_HANDSHAKE = 0x6100;
constexpr uint32_t PG_CMD_STATUS = 0x6101;
constexpr uint32_t PG_CMD_EXPOSURE = 0x6200;
constexpr uint32_t PG_CMD_FIELD = 0x6201;
constexpr uint32_t PG_CMD_NONLINEAR = 0x6202;
constexpr uint32_t PG_CMD_LBC = 0x6203;
constexpr uint32_t PG_REPLY_HANDSHAKE = 0x6300;
constexpr uint32_t PG_REPLY_EXPOSURE = 0x6301;
constexpr uint32_t PG_REPLY_STATUS = 0x6302;
constexpr uint32_t PG_REPLY_NONLINEAR = 0x6303;
constexpr uint32_t PG_REPLY_FIELD = 0x6304;
constexpr uint32_t PG_REPLY_POST = 0x6305;
constexpr uint32_t PG_REPLY_LBC = 0x6306;
// Never on the wire: the listener key under which the link reports a lost connection.
constexpr uint32_t PG_LINK_LOST_CMD = 1;
constexpr uint32_t PG_LINK_LOST_SUBCMD = 1;
// To the link watchers after a lost link was opened again: (1, 2, 0, 0xB004).
constexpr uint32_t PG_LINK_REOPENED_SUBCMD = 2;

// Sub-commands used by the kernel.
constexpr uint32_t PG_SUB_HEARTBEAT = 0x0000;
constexpr uint32_t PG_SUB_BEAM_BLANKER_MODE = 0xA000;
constexpr uint32_t PG_SUB_BEAM_BLANKER_SWITCH = 0xA001;
constexpr uint32_t PG_SUB_SEM_EXTERN = 0xA002;
constexpr uint32_t PG_SUB_EXPOSURE_PARAM = 0xA010;
constexpr uint32_t PG_SUB_LINE = 0xA011;
constexpr uint32_t PG_SUB_ELLIPSE = 0xA012;
constexpr uint32_t PG_SUB_CIRCLE_ARC = 0xA013;
constexpr uint32_t PG_SUB_RECTANGLE = 0xA014;
constexpr uint32_t PG_SUB_X_TRAPEZOID = 0xA015;
constexpr uint32_t PG_SUB_Y_TRAPEZOID = 0xA016;
constexpr uint32_t PG_SUB_POLYGON_LINE = 0xA017;
constexpr uint32_t PG_SUB_DOT = 0xA018;
constexpr uint32_t PG_SUB_SUBFIELD_DWELL = 0xA019;
constexpr uint32_t PG_SUB_STOP_EXPOSURE = 0xA020;
constexpr uint32_t PG_SUB_BLOCK_EXPOSURE = 0xA021;
constexpr uint32_t PG_SUB_ARBTRA_EXPOSURE = 0xA022;
constexpr uint32_t PG_SUB_MAINFIELD_DWELL = 0xC000;
constexpr uint32_t PG_SUB_FIELD_ADJUST = 0xA050;
constexpr uint32_t PG_SUB_LINE_SCAN = 0xA051;
constexpr uint32_t PG_SUB_IMAGE_SCAN = 0xA052;
constexpr uint32_t PG_SUB_STOP_SCAN = 0xA053;
constexpr uint32_t PG_SUB_MF_FIELD_ADJUST = 0xC015;
constexpr uint32_t PG_SUB_MF_LINE_SCAN = 0xC016;
constexpr uint32_t PG_SUB_MF_IMAGE_SCAN = 0xC017;
constexpr uint32_t PG_SUB_LBC_SWITCH = 0xC027;
constexpr uint32_t PG_SUB_SUSPEND_POST = 0xA060;
constexpr uint32_t PG_SUB_RESTART_POST = 0xA061;

// Values carried in P0.
constexpr uint32_t PG_SWITCH_OFF = 0xB002;  // reversed for "lbc switch": on
constexpr uint32_t PG_SWITCH_ON = 0xB003;   // reversed for "lbc switch": off
constexpr uint32_t PG_RESULT_SUCCESS = 0xB004;
constexpr uint32_t PG_RESULT_FAILED = 0xB005;
constexpr uint32_t PG_RESULT_NOT_FINAL = 0xB006;
constexpr uint32_t PG_RESULT_FAILED2 = 0xB007;
constexpr uint32_t PG_STATUS_IDLE = 0xB008;
constexpr uint32_t PG_STATUS_BUSY = 0xB009;

// Words per exposure record and per arbitrary-curve point; records per block at most.
constexpr int PG_RECORD_WORDS = 20;
constexpr int PG_ARBTRA_POINT_WORDS = 4;
constexpr int PG_MAX_BLOCK_RECORDS = 60000;

struct FrameHeaderWords {
    uint32_t FrameHeaderFalg = PG_FRAME_HEADER_FLAG;
    uint32_t MsgSize = PG_FRAME_HEADER_SIZE;  // whole frame in bytes, header included
    uint32_t Cmd = 0;
    uint32_t SubCmd = 0;
    std::array<uint32_t, PG_PARAM_COUNT> ParamArray{};  // unused parameters stay 0
};

// Header of a frame sent to the pattern generator.
struct InFrameHeader : FrameHeaderWords {};
// Header of a frame received from it.
struct OutFrameHeader : FrameHeaderWords {};

// Writes the 24 header words little-endian into dst (96 bytes), as they stand.
void WriteFrameHeader(const FrameHeaderWords& header, uint8_t* dst);
// Reads 96 bytes at src as a header; the caller guarantees they are readable.
OutFrameHeader ReadOutFrameHeader(const uint8_t* src);

inline uint16_t ReadU16Le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32Le(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void WriteU16Le(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void WriteU32Le(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Log text of a header: "InFrameHeader:{FrameHeaderFalg:0xAD0FF0DA,MsgSize:96,Cmd:0x00006100,
// SubCmd:0x00000000,ParamArray[0x00000000,...(20 values, each followed by ",")]}". Every number
// but MsgSize (decimal) in FormatHexValue form. The Out form begins "OutFrameHeader:{".
std::string FormatInFrameHeader(const FrameHeaderWords& header);
std::string FormatOutFrameHeader(const FrameHeaderWords& header);

// DAC code of a coordinate: value / size of the full scale 2^bits - 1 (0xFFFFFFFF for bits of
// 32 and more), rounded half away from zero, at most the full scale. A size of 0 or less gives
// 0; a negative value gives 0 (it lies before the field's origin, not at its far edge).
uint32_t ScaleToDAC(int64_t value, int64_t size, uint32_t bits);

// One shape as the exposure tables hold it: kind code 0xA011..0xA018, dose, and coordinates
// relative to the sub field in the layer's data unit.
struct ExposureRecordShape {
    uint32_t type = 0;
    int64_t dose = 0;
    int64_t X = 0, Y = 0;
    int64_t insideRadius = 0, outsideRadius = 0;
    int64_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
};

// The 20-word exposure record of a shape: word 0 the kind, coordinates scaled to 16 bits
// against the sub-field width (x values and radii) or height (y values), the dose's low 16
// bits; unused words 0. A polygon line (0xA017) or an unknown kind leaves words 1..19 at 0.
std::array<uint16_t, PG_RECORD_WORDS> PackExposureRecord(const ExposureRecordShape& shape, int64_t subSizeX,
                                                        int64_t subSizeY);

// One arbitrary-curve point: x + 0x7FFF and y + 0x7FFF cut to 16 bits, then t as a 32-bit
// number, low word first.
std::array<uint16_t, PG_ARBTRA_POINT_WORDS> PackArbtraPoint(int64_t x, int64_t y, int64_t t);

// Frames that the send window counts: Cmd 0x6200 with SubCmd 0xA010..0xA022 but 0xA019.
bool IsWindowCountedFrame(uint32_t cmd, uint32_t subCmd);

}  // namespace Travine
