#pragma once
// Outgoing frames of the ACS SPiiPlus binary protocol and the arithmetic around them.
//
// Frame layout (all numbers little-endian):
//   prefix (0xD3 plain, 0xDC with checksum) | id | payload length n (16 bit) | payload | 0xD6 |
//   checksum of the payload (32 bit, only with prefix 0xDC)
// The payload of one frame is at most ACS_MAX_PAYLOAD bytes; every frame fits into a buffer of
// ACS_FRAME_BUFFER_SIZE bytes.

#include <cstddef>
#include <cstdint>

#include "ACSExport.h"

inline constexpr int ACS_MAX_PAYLOAD = 1400;
inline constexpr int ACS_FRAME_BUFFER_SIZE = 1416;

inline constexpr uint8_t ACS_PREFIX_COMMAND = 0xD3;
inline constexpr uint8_t ACS_PREFIX_COMMAND_CHECKSUM = 0xDC;
inline constexpr uint8_t ACS_PREFIX_REPLY = 0xE3;
inline constexpr uint8_t ACS_PREFIX_REPLY_CHECKSUM = 0xEC;
inline constexpr uint8_t ACS_PREFIX_UNSOLICITED = 0xE5;
inline constexpr uint8_t ACS_PREFIX_UNSOLICITED_CHECKSUM = 0xEE;
inline constexpr uint8_t ACS_PREFIX_ACK = 0xE9;
inline constexpr uint8_t ACS_PREFIX_SHORT = 0xD9;
inline constexpr uint8_t ACS_SUFFIX = 0xD6;

// Sum modulo 2^32 of the bytes taken as consecutive 32-bit little-endian words; a final partial
// word counts with its missing high bytes as zero. Nothing sums to 0.
ACSBRIDGE_API uint32_t acs_checksum(const void* bytes, size_t count);

// The builders below write one frame into `frame`, which must hold ACS_FRAME_BUFFER_SIZE bytes,
// and return the frame's length. A frame whose payload would exceed ACS_MAX_PAYLOAD is not
// built: the builder returns 0 and leaves the buffer's contents undefined.

// An ACSPL+ command: the text exactly as given, no carriage return added.
ACSBRIDGE_API int acs_pack_command(uint8_t* frame, uint8_t id, const char* text, size_t length,
                                   bool checksum);

// A binary read of `name` with elements of elementSize bytes (4 or 8). continuation -1 (or 0)
// asks for the start of the variable; 1, 2, ... ask for the data that follows the replies so far
// (the payload then begins with "%<continuation>").
ACSBRIDGE_API int acs_pack_read(uint8_t* frame, uint8_t id, const char* name, size_t nameLength,
                                int elementSize, bool checksum, int continuation);

// A binary write of dataLength bytes of elements of elementSize bytes to `name`. chunkIndex -1
// writes the whole variable in this frame; 0, 1, ... number the chunks of a longer write (the
// payload then begins with "%<chunkIndex>").
ACSBRIDGE_API int acs_pack_write(uint8_t* frame, uint8_t id, const char* name, size_t nameLength,
                                 int elementSize, const void* data, size_t dataLength,
                                 bool checksum, int chunkIndex);

// How many elements of elementSize (4 or 8) bytes one write frame to a name of nameLength
// characters carries, for a write of `wanted` elements whose chunk number is `index`. The element
// area is always a whole number of 8-byte units. With index 0 the frame is first sized without an
// index part and that count is returned when all `wanted` elements fit. Never negative: 0 means
// the name leaves no room for an element.
ACSBRIDGE_API int acs_max_items(size_t nameLength, int elementSize, int wanted, int index);
