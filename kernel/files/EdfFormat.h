#pragma once
// The EDF exposure file format: the ID module (256 bytes), the TX offset table (256-byte
// blocks of 64 u32 offsets), and per sub field a TX: the 20-byte TX fixed module and a stream
// of 16-bit-word shape records, each headed by a record flag. Every number in a file is
// big-endian; in memory the modules are plain structs in host order, converted field by field
// by the Encode/Decode helpers below. Shape words are sub-field DAC steps (65535 span the
// sub field) from the sub field's origin; lengths and origins in the modules are nanometres.

#include "gdsii/BigEndian.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Travine {

constexpr uint16_t EDF_ID_MAGIC = 0x4944;  // "ID"
constexpr uint16_t EDF_TX_MAGIC = 0x5458;  // "TX"
constexpr uint16_t EDF_VERSION = 32;
constexpr size_t EDF_ID_MODULE_SIZE = 256;
constexpr size_t EDF_OFFSET_BLOCK_SIZE = 256;
constexpr size_t EDF_OFFSETS_PER_BLOCK = 64;
constexpr size_t EDF_TX_FIXED_SIZE = 20;

constexpr uint16_t EDF_RECTANGLE_FLAG = 0xFF00;
constexpr uint16_t EDF_TRAPEZOID_X_FLAG = 0xFF01;
constexpr uint16_t EDF_TRAPEZOID_Y_FLAG = 0xFF02;
constexpr uint16_t EDF_PATH_FLAG = 0xFF03;
constexpr uint16_t EDF_DOT_FLAG = 0xFF04;
constexpr uint16_t EDF_TORUS_FLAG = 0xFF05;
constexpr uint16_t EDF_CIRCLE_FLAG = 0xFF06;
constexpr uint16_t EDF_THREE_POINT_FLAG = 0xFF07;
constexpr uint16_t EDF_LINE_FLAG = 0xFF08;
constexpr uint16_t EDF_POLYGON_FLAG = 0xFF09;
constexpr uint16_t EDF_DOSE_FLAG = 0xFFE1;
constexpr uint16_t EDF_TX_END_FLAG = 0xFFF1;

// ID module, host order. Offsets in the file: magic 0, name 2 (24 bytes, zero-padded, no
// terminator when full), date 38 ("%Y-%m-%d", 10 bytes), version 48, block count 50 (d + 1:
// ID module plus offset table), sizes 68..80, 88, 90, 130, sub-field counts 132 and 134,
// TX count 136. All other bytes are zero.
struct EdfIdModule {
    uint16_t Magic = EDF_ID_MAGIC;
    char Name[24] = {};
    char Date[10] = {};
    uint16_t Version = EDF_VERSION;
    uint16_t BlockCount = 1;
    int32_t MainFieldSizeX = 0;  // nm
    int32_t MainFieldSizeY = 0;
    int32_t SubFieldSizeX = 0;
    int32_t SubFieldSizeY = 0;
    uint16_t Reserved88 = 0;
    uint16_t Reserved90 = 0;
    uint16_t Fixed130 = 1;
    uint16_t SubFieldsX = 0;  // a
    uint16_t SubFieldsY = 0;  // b
    uint16_t TxCount = 0;     // N
};

// TX fixed module, host order; 20 bytes in the file: magic 0, 0 at 2, index 4, shape count 6
// (u32), 0xFFF0 at 10, origin X 12 and Y 16 (i32, nm, lower-left corner of the sub field).
struct EdfTxFixed {
    uint16_t Magic = EDF_TX_MAGIC;
    uint16_t Reserved2 = 0;
    uint16_t Index = 0;
    uint32_t ShapeCount = 0;
    uint16_t Fixed10 = 0xFFF0;
    int32_t OriginX = 0;
    int32_t OriginY = 0;
};

void EdfEncodeIdModule(const EdfIdModule& module, uint8_t out[EDF_ID_MODULE_SIZE]);
EdfIdModule EdfDecodeIdModule(const uint8_t in[EDF_ID_MODULE_SIZE]);
void EdfEncodeTxFixed(const EdfTxFixed& module, uint8_t out[EDF_TX_FIXED_SIZE]);
EdfTxFixed EdfDecodeTxFixed(const uint8_t in[EDF_TX_FIXED_SIZE]);

// Number of words after the flag of a fixed-size record (dose and shape records); -1 for the
// counted records (path, polygon), whose first word is the point count n (1 + 2n words), and
// for words that are no record flag. The end flag has 0 words.
int EdfRecordWordCount(uint16_t flag);

// The flag's name as the exports print it ("EDF_RECTANGLE_FLAG"); empty for other words.
const char* EdfFlagName(uint16_t flag);

// The one-line text form of a shape record's words (dot, line, rectangle, circle, torus,
// trapezoids), e.g. "[DotX:100,DotY:200]"; empty for other flags. words holds at least the
// record's word count.
std::string EdfRecordToText(uint16_t flag, const uint16_t* words);

// Why both exports refuse a shape record (UTF-8, for the log), null when they take it: a circle
// whose two radius words differ, which no EDF writer gives (its circles are round). words holds
// at least the record's word count.
const char* EdfRecordFault(uint16_t flag, const uint16_t* words);

// True when the file name of path ends in ".edf", in any case.
bool HasEdfExtension(const std::string& path);

// path with its file name's extension replaced by extension (".cif", ".gds"); the folder
// part is never changed.
std::string ReplaceFileExtension(const std::string& path, const std::string& extension);

}  // namespace Travine
