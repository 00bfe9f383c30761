#pragma once
// What one CIF command says, read from its text as the scan cut it (CCifCommandScan): the kernel's
// CIF reader and ZRGeomSeg's CIF import both read every command through CifParseCommand, so a
// command one of them takes the other takes, with the same numbers, and one that fails fails both
// with the same reason.
//
// The lexical rules are KLayout's: blanks before a command are every byte but upper-case letters,
// digits, '(', ')', '-' and ';'; between numbers every byte but digits, '(', ')', '-' and ';' (so
// "B 10,20 0 0" and "C1T10000,0" read as written). Numbers are 32-bit; a length has no sign. A
// comment may stand before the command ("(note) B 10 10 0 0;"), not inside it. Numbers are in CIF
// units, as written; the readers scale them by their symbol's DS.
//
// A user extension (a command led by a digit) holds what its writer wants and never fails; of
// them "98 <n>" (KLayout's wire ends) is read. "DD" and a 'D' of no known command only warn, as
// does an unknown command.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Travine {

struct CifXY {
    int32_t x = 0, y = 0;
};

// One step of a call, applied in the order written.
struct CifCallStep {
    enum class Kind : uint8_t { Translate, MirrorX, MirrorY, Rotate };
    Kind kind = Kind::Translate;
    int32_t x = 0, y = 0;  // T: the offset; R: the direction
};

struct CifCommand {
    enum class Kind : uint8_t {
        None,       // blanks, comments or an empty command
        DefineStart,
        DefineFinish,
        DefineDelete,
        End,
        Layer,
        Box,
        Polygon,
        Wire,
        RoundFlash,
        Call,
        WireEnds,   // 98 n: number is 0 flush, 1 round, 2 half the width past the ends
        Extension,  // any other user extension
        Unknown,
    };
    Kind kind = Kind::None;
    int32_t number = 0;         // DS, C: the symbol; W: the width; R: the diameter; 98: the ends
    int32_t a = 1, b = 1;       // DS: the scale, a / b
    int32_t length = 0, width = 0;  // B: along x and along y before its direction
    CifXY centre;               // B, R
    CifXY direction;            // B: 0 0 when none is written
    std::vector<CifXY> points;  // P, W
    std::string name;           // L
    std::vector<CifCallStep> steps;  // C
};

struct CifParseNotes {
    // Why the command failed, for the user ("缺少数值"); null when it did not.
    const char* failure = nullptr;
    // For the log, one line each: what failed (errors) and what was passed over (warnings), with
    // the command.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// Reads one command, its text up to and with its ';' (comments before it included). False when it
// fails; notes.failure then says why.
bool CifParseCommand(const char* data, size_t size, CifCommand& command, CifParseNotes& notes);

// The index of the first byte of a command's text that is not white space (the byte whose line a
// fault of the command is told by); size when there is none.
size_t CifCommandFirstByte(const char* data, size_t size);

}  // namespace Travine
