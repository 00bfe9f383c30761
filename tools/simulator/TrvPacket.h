#pragma once
// Frames of the pattern-generator protocol as the simulator sees them: a 96-byte header of 24
// little-endian 32-bit words (magic, MsgSize, Cmd, SubCmd, ParamArray[20]) and a payload.

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

namespace mockrig {

constexpr std::uint32_t kTrvFrameMagic = 0xAD0FF0DAu;
constexpr int kTrvHeaderSize = 96;
constexpr int kTrvParamCount = 20;
// Largest frame a client may announce. A block of 60000 records is 2.4 MB; anything beyond
// this bound is a broken or hostile peer and its connection is closed.
constexpr std::uint32_t kTrvMaxFrameSize = 16u * 1024u * 1024u;

// Result and switch words carried in ParamArray[0].
constexpr std::uint32_t kTrvSwitchOn = 0xB002;
constexpr std::uint32_t kTrvSwitchOff = 0xB003;
constexpr std::uint32_t kTrvResultOk = 0xB004;
constexpr std::uint32_t kTrvResultFail = 0xB005;
constexpr std::uint32_t kTrvStatusIdle = 0xB008;
constexpr std::uint32_t kTrvStatusBusy = 0xB009;

// One frame. msgSize is what was read from the wire; serializeTrvPacket recomputes it.
struct TrvPacket {
    std::uint32_t magic = kTrvFrameMagic;
    std::uint32_t msgSize = kTrvHeaderSize;
    std::uint32_t cmd = 0;
    std::uint32_t subCmd = 0;
    std::array<std::uint32_t, kTrvParamCount> params{};
    QByteArray payload;
};

// Header words least significant byte first, then the payload; MsgSize = 96 + payload length.
QByteArray serializeTrvPacket(const TrvPacket& packet);

// Unsigned little-endian 32-bit value at offset; the caller guarantees 4 readable bytes.
std::uint32_t readU32Le(const QByteArray& bytes, int offset);

enum class TrvTakeStatus {
    Frame,    // one frame was taken off the front of the buffer
    Wait,     // not enough bytes yet; they stay in the buffer
    BadSize,  // the header announces MsgSize below 96 or above kTrvMaxFrameSize
};

// Cuts one frame off the front of a client's receive buffer. Bytes before a magic word are
// dropped (at most 3 trailing bytes are kept while no magic is found). On BadSize the offending
// magic is dropped and *badSize receives the announced size; the caller closes the connection.
TrvTakeStatus takeTrvPacket(QByteArray& buffer, TrvPacket& out, std::uint32_t* badSize = nullptr);

// "0x%1" with v in base 16, at least four digits, then upper-cased: 0x6200 -> "0X6200".
QString formatTrvCode(std::uint32_t v);

// Bytes as little-endian 16-bit words; an odd last byte is ignored.
QList<std::uint16_t> bytesToWords16(const QByteArray& bytes);

}  // namespace mockrig
