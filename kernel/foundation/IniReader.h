#pragma once
// The kernel's own INI reader (System.ini). It answers one question at a time: the value of one
// key in one section of one file, or a given default. Every call loads the whole file anew,
// scans it and converts the value; nothing is cached and nothing is logged.
//
// Rules of the text (exact, case-sensitive comparisons throughout):
// - Every '[' starts a candidate section, wherever it stands, even inside a value of another
//   section. The name runs to the next ']' and is trimmed; a '[' that no ']' closes reaches the
//   end of the text and has no body.
// - The body starts behind the ']' after any LF, CR and blanks, so a key may follow its header
//   on the same line. A line runs to the next LF or CR (CR LF files need no folding).
// - A line that starts with '[' right after a line break ends the section; the scan resumes
//   there, so a later section of the same name is searched too.
// - A line that starts with ';' is a comment. Leading blanks make neither a comment nor a header.
// - The '=' signs of a line are tried left to right (never one in the first column); the trimmed
//   text before it is the key; the first match wins, so a value may hold '='. Everything after
//   the '=' is the value, an inline "; remark" included, trimmed of blanks (0x20 only).
// Limits: section names and keys longer than 259 characters never match; values are cut to the
// buffer they are read into (259 characters for numbers, 1024 for IniReadString, the caller's
// buffer size minus one for IniReadStringBuffer). Files above MAX_FILE_SIZE, and anything that
// is not a regular file, count as files that cannot be opened.

#include <cstdint>
#include <string>

namespace Travine {

class CDataBuffer;

constexpr uint32_t INI_NAME_BUFFER = 260;
constexpr uint32_t INI_NUMBER_BUFFER = 260;
constexpr uint32_t INI_STRING_BUFFER = 1025;
constexpr uint32_t INI_MAX_FILE_SIZE = 64u * 1024u * 1024u;

// The value of the key as a 32-bit integer, or def when the file cannot be opened, the key is
// missing or the value holds no number. Conversion as a stream extracts an int: leading
// whitespace skipped, optional sign, digits up to the first other character ("701 ; port"
// reads 701); a value out of range gives INT32_MAX or INT32_MIN. Independent of the locale.
int32_t IniReadInt(const char* section, const char* key, int32_t def, const char* path);

// As IniReadInt for a double (fraction and exponent allowed, '.' is always the decimal point;
// out of range gives +-DBL_MAX, too small gives 0).
double IniReadDouble(const char* section, const char* key, double def, const char* path);

// The value text (an empty value that was found gives ""), or def when the key cannot be read.
// Any null argument gives an empty string.
std::string IniReadString(const char* section, const char* key, const char* def, const char* path);

// True when the value was read into buffer (zero-terminated, cut to size - 1 characters).
// Otherwise false: the default has been copied into the buffer when it fits (strlen < size),
// and the buffer is left unchanged when it does not (the file is then not even read).
bool IniReadStringBuffer(const char* section, const char* key, const char* def, char* buffer,
                         uint32_t size, const char* path);

// ---- The steps of a lookup, exposed for tests and the fuzz target. ----

// Positions of a lookup in the text; INI_NO_POS when unset.
constexpr uint32_t INI_NO_POS = 0xFFFFFFFFu;
struct IniKeyPos {
    uint32_t sectionName = INI_NO_POS;
    uint32_t sectionBody = INI_NO_POS;
    uint32_t keyStart = INI_NO_POS;
    uint32_t keyEnd = INI_NO_POS;
    uint32_t valueStart = INI_NO_POS;
    uint32_t valueEnd = INI_NO_POS;
};

// Loads the whole file into buffer (zeroed block, count = bytes read). False when it cannot be
// opened, is not a regular file or is larger than INI_MAX_FILE_SIZE.
bool IniLoadFile(const char* path, CDataBuffer& buffer);

// Finds key in section in text[0, size). True with the positions filled when found.
bool IniFindKey(const char* text, uint32_t size, const char* section, const char* key, IniKeyPos& pos);

// Finds the key in text and copies its value into dest (cut to destSize - 1 characters,
// zero-terminated), then trims blanks. False when the key is not found.
bool IniReadValueFromText(const char* text, uint32_t size, const char* section, const char* key,
                          char* dest, uint32_t destSize);

// Loads the file and reads the key's value text into dest as IniReadValueFromText does.
bool IniReadValueText(const char* section, const char* key, char* dest, uint32_t destSize, const char* path);

// Removes blanks (0x20 only; tabs stay) at both ends of a zero-terminated text, in place.
void IniTrimSpaces(char* text);

// Number conversion of a value text; false (value untouched) when the text holds no number.
bool IniParseInt(const char* text, int32_t& value);
bool IniParseDouble(const char* text, double& value);

}  // namespace Travine
