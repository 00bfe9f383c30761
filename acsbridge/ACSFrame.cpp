/*
 * Builds outgoing frames in a buffer the caller owns and works out how many elements one write
 * frame can carry. Each builder checks the payload size before it touches the buffer, lays the
 * payload down from offset 4, and leaves FinishFrame to add the header in front and the suffix and
 * optional checksum behind. Nothing is remembered between calls, so ids and chunk numbers come
 * from the caller. acs_max_items repeats the overhead arithmetic of acs_pack_write, so a change to
 * the write payload must be made in both.
 */
#include "ACSFrame.h"

#include <charconv>
#include <cstring>

namespace {

// "%<number>" written into out (at least 12 bytes); returns its length, 0 for a negative number.
int FormatIndexPart(char* out, int number)
{
    if (number < 0)
        return 0;
    out[0] = '%';
    // An int has at most 10 digits, so with the percent sign 11 of the 12 bytes are used. No
    // terminating zero is written; callers go by the length, e.g. 12 gives "%12" and 3.
    auto result = std::to_chars(out + 1, out + 12, number);
    return int(result.ptr - out);
}

void PutLe16(uint8_t* p, uint16_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

void PutLe32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// Writes prefix, id and length for a payload already in place at frame + 4, then the suffix and
// the checksum; returns the frame length.
int FinishFrame(uint8_t* frame, uint8_t id, size_t payloadLength, bool checksum)
{
    frame[0] = checksum ? ACS_PREFIX_COMMAND_CHECKSUM : ACS_PREFIX_COMMAND;
    frame[1] = id;
    // The cast loses nothing because the builders have already limited the payload to 1400 bytes.
    PutLe16(frame + 2, uint16_t(payloadLength));
    uint8_t* tail = frame + 4 + payloadLength;
    tail[0] = ACS_SUFFIX;
    if (!checksum)
        return int(payloadLength + 5);
    PutLe32(tail + 1, acs_checksum(frame + 4, payloadLength));
    // Four header bytes, one suffix and four checksum bytes; the largest frame is 1409 bytes.
    return int(payloadLength + 9);
}

int ElementSizeByte(int elementSize)
{
    return elementSize == 8 ? 8 : 4;
}

}  // namespace

uint32_t acs_checksum(const void* bytes, size_t count)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        sum += uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 |
               uint32_t(p[i + 3]) << 24;
    uint32_t last = 0;
    // Collects the 0 to 3 bytes left over: 01 00 00 00 02 gives 1 + 2 = 3.
    for (size_t k = 0; i + k < count; ++k)
        last |= uint32_t(p[i + k]) << (8 * k);
    return sum + last;
}

int acs_pack_command(uint8_t* frame, uint8_t id, const char* text, size_t length, bool checksum)
{
    if (length > size_t(ACS_MAX_PAYLOAD))
        return 0;
    if (length > 0)
        std::memcpy(frame + 4, text, length);
    return FinishFrame(frame, id, length, checksum);
}

int acs_pack_read(uint8_t* frame, uint8_t id, const char* name, size_t nameLength,
                  int elementSize, bool checksum, int continuation)
{
    char index[12];
    // Tests for above 0 because 0 also means the start here, whereas in a write 0 is a real chunk
    // number and yields "%0".
    const int indexLength = continuation > 0 ? FormatIndexPart(index, continuation) : 0;
    const size_t payload = size_t(indexLength) + 4 + nameLength;
    if (payload > size_t(ACS_MAX_PAYLOAD))
        return 0;
    uint8_t* p = frame + 4;
    std::memcpy(p, index, size_t(indexLength));
    p += indexLength;
    std::memcpy(p, "%??", 3);
    p += 3;
    *p++ = uint8_t(ElementSizeByte(elementSize));
    if (nameLength > 0)
        std::memcpy(p, name, nameLength);
    return FinishFrame(frame, id, payload, checksum);
}

int acs_pack_write(uint8_t* frame, uint8_t id, const char* name, size_t nameLength,
                   int elementSize, const void* data, size_t dataLength, bool checksum,
                   int chunkIndex)
{
    char index[12];
    const int indexLength = FormatIndexPart(index, chunkIndex);
    // The 6 counts "%>>", the size byte and the "/%" that separates name from data.
    const size_t payload = size_t(indexLength) + 6 + nameLength + dataLength;
    if (payload > size_t(ACS_MAX_PAYLOAD))
        return 0;
    uint8_t* p = frame + 4;
    std::memcpy(p, index, size_t(indexLength));
    p += indexLength;
    std::memcpy(p, "%>>", 3);
    p += 3;
    *p++ = uint8_t(ElementSizeByte(elementSize));
    if (nameLength > 0)
        std::memcpy(p, name, nameLength);
    p += nameLength;
    *p++ = '/';
    *p++ = '%';
    if (dataLength > 0)
        std::memcpy(p, data, dataLength);
    return FinishFrame(frame, id, payload, checksum);
}

int acs_max_items(size_t nameLength, int elementSize, int wanted, int index)
{
    // Whole 8-byte units left after an overhead; a name that fills the frame leaves none.
    auto units = [](size_t overhead) {
        // The comparison comes first because the unsigned subtraction would wrap to a huge count.
        return overhead >= size_t(ACS_MAX_PAYLOAD) ? 0 : int((ACS_MAX_PAYLOAD - overhead) / 8);
    };
    const int per = elementSize == 8 ? 1 : 2;
    const size_t overhead = nameLength + 6;
    if (index == 0) {
        const int items = units(overhead) * per;
        // Returns the capacity, which may exceed wanted. For a 2-character name and 8-byte
        // elements it is (1400 - 8) / 8 = 174; a full frame of these fits only with chunkIndex -1,
        // since "%0" would bring the payload to 1402. With 200 wanted, the code below returns 173.
        if (items >= wanted)
            return items;
    }
    char part[12];
    const int indexLength = FormatIndexPart(part, index);
    return units(overhead + size_t(indexLength)) * per;
}
