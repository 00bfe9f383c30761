/*
 * Writes packets as little-endian bytes and cuts whole packets off the front of a receive buffer.
 * The caller appends received bytes to one buffer and calls takeTrvPacket until it returns Wait;
 * Frame and BadSize have both consumed bytes, and more packets may follow in the rest.
 */
#include "TrvPacket.h"

namespace mockrig {
namespace {

// Shifts make the order independent of the host: 0x12345678 is written as 78 56 34 12.
void appendU32Le(QByteArray& out, std::uint32_t v)
{
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                           char((v >> 24) & 0xFF)};
    out.append(bytes, 4);
}

const QByteArray& magicBytes()
{
    // Must be kTrvFrameMagic in wire order, since takeTrvPacket tests the number first and then
    // searches for these bytes.
    static const QByteArray bytes("\xDA\xF0\x0F\xAD", 4);
    return bytes;
}

}  // namespace

QByteArray serializeTrvPacket(const TrvPacket& packet)
{
    QByteArray out;
    out.reserve(kTrvHeaderSize + packet.payload.size());
    appendU32Le(out, packet.magic);
    // The size counts the header too and comes from the payload; packet.msgSize is ignored.
    appendU32Le(out, std::uint32_t(kTrvHeaderSize + packet.payload.size()));
    appendU32Le(out, packet.cmd);
    appendU32Le(out, packet.subCmd);
    for (std::uint32_t p : packet.params)
        appendU32Le(out, p);
    out.append(packet.payload);
    return out;
}

// The caller must make sure that four bytes exist from offset on. Unsigned bytes keep values from
// 0x80 up from being sign-extended.
std::uint32_t readU32Le(const QByteArray& bytes, int offset)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + offset;
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

TrvTakeStatus takeTrvPacket(QByteArray& buffer, TrvPacket& out, std::uint32_t* badSize)
{
    if (buffer.size() < 4)
        return TrvTakeStatus::Wait;
    // Skipping garbage in one step keeps a flood of junk linear in its size.
    if (readU32Le(buffer, 0) != kTrvFrameMagic) {
        const qsizetype at = buffer.indexOf(magicBytes());
        if (at < 0) {
            // The last three bytes may begin a magic whose rest has not arrived yet.
            buffer.remove(0, buffer.size() - 3);
            return TrvTakeStatus::Wait;
        }
        buffer.remove(0, at);
    }
    if (buffer.size() < kTrvHeaderSize)
        return TrvTakeStatus::Wait;
    const std::uint32_t size = readU32Le(buffer, 4);
    if (size < std::uint32_t(kTrvHeaderSize) || size > kTrvMaxFrameSize) {
        // Drops just the magic, not the claimed size, so the next call searches the bytes behind
        // it and still finds a packet starting there.
        buffer.remove(0, 4);
        if (badSize)
            *badSize = size;
        return TrvTakeStatus::BadSize;
    }
    if (std::uint64_t(buffer.size()) < size)
        return TrvTakeStatus::Wait;
    out.magic = kTrvFrameMagic;
    out.msgSize = size;
    out.cmd = readU32Le(buffer, 8);
    out.subCmd = readU32Le(buffer, 12);
    for (int i = 0; i < kTrvParamCount; ++i)
        out.params[i] = readU32Le(buffer, 16 + 4 * i);
    // Empty when the size equals the header's.
    out.payload = buffer.mid(kTrvHeaderSize, qsizetype(size) - kTrvHeaderSize);
    buffer.remove(0, size);
    return TrvTakeStatus::Frame;
}

QString formatTrvCode(std::uint32_t v)
{
    // Pads to four digits and puts the prefix in capitals too: 0x19 gives 0X0019.
    return QStringLiteral("0x%1").arg(v, 4, 16, QLatin1Char('0')).toUpper();
}

QList<std::uint16_t> bytesToWords16(const QByteArray& bytes)
{
    QList<std::uint16_t> words;
    // A last odd byte is left out: five bytes give two words. The low byte comes first, so 34 12
    // is 0x1234.
    const qsizetype n = bytes.size() / 2;
    words.reserve(n);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (qsizetype i = 0; i < n; ++i)
        words.append(std::uint16_t(p[2 * i] | (p[2 * i + 1] << 8)));
    return words;
}

}  // namespace mockrig
