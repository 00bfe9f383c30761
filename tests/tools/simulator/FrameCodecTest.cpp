/*
 * Packets built by makeFrame are serialized, cut back out of a byte buffer by takeTrvPacket and
 * compared field by field, without a socket or event loop. takeTrvPacket removes what it has used
 * from the front of the caller's buffer, so repeated calls on one buffer walk through a stream
 * until the answer is Wait. The last tests check the command table lookup and the texts made from
 * codes and parameter words.
 */
#include "TrvCommandTable.h"
#include "TrvPacket.h"
#include "TrvTestClient.h"

#include <gtest/gtest.h>

using namespace mockrig;
using mockrig::test::makeFrame;

TEST(TrvFrameCodec, SerializedHandshakeIsTheExactWireBytes)
{
    // Numbers go out low byte first: after the four marker bytes, 60000000 is the size 96 and
    // 00610000 the command 0x6100.
    const QByteArray bytes = serializeTrvPacket(makeFrame(0x6100, 0));
    ASSERT_EQ(bytes.size(), 96);
    EXPECT_EQ(bytes.left(12), QByteArray::fromHex("DAF00FAD6000000000610000"));
    EXPECT_EQ(bytes.mid(12), QByteArray(84, '\0'));

    // The parameters start at byte 16 and the payload at byte 96, so six payload bytes give a size
    // of 96 + 6 = 102.
    TrvPacket withPayload = makeFrame(0x6304, 0xA052, {2, 3}, QByteArray("abcdef"));
    withPayload.msgSize = 12345;  // ignored: the size is always recomputed
    const QByteArray framed = serializeTrvPacket(withPayload);
    EXPECT_EQ(readU32Le(framed, 4), 102u);
    EXPECT_EQ(readU32Le(framed, 16), 2u);
    EXPECT_EQ(framed.mid(96), QByteArray("abcdef"));
}

TEST(TrvFrameCodec, GarbageSplitAndMergedFramesDecodeInOrder)
{
    const QByteArray a = serializeTrvPacket(makeFrame(0x6200, 0xA011, {7}));
    const QByteArray b = serializeTrvPacket(makeFrame(0x6203, 0xC028, {}, QByteArray(8, 'x')));
    // The leading junk holds DA F0, the first half of a marker, so the decoder must give up a
    // false start and still find the real frame.
    QByteArray stream = QByteArray("\x01\xDA\xF0zz", 5) + a + b;

    // Fed one byte at a time, the frames appear exactly when their last byte arrives.
    QByteArray buffer;
    QList<TrvPacket> frames;
    for (char c : stream) {
        buffer.append(c);
        TrvPacket f;
        while (takeTrvPacket(buffer, f) == TrvTakeStatus::Frame)
            frames.append(f);
    }
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0].subCmd, 0xA011u);
    EXPECT_EQ(frames[0].params[0], 7u);
    EXPECT_EQ(frames[1].cmd, 0x6203u);
    EXPECT_EQ(frames[1].payload, QByteArray(8, 'x'));
    // Nothing may remain: the junk and both frames have been taken out.
    EXPECT_TRUE(buffer.isEmpty());

    // The same stream in one piece gives the same frames.
    QByteArray whole = stream;
    TrvPacket f1, f2, f3;
    EXPECT_EQ(takeTrvPacket(whole, f1), TrvTakeStatus::Frame);
    EXPECT_EQ(takeTrvPacket(whole, f2), TrvTakeStatus::Frame);
    EXPECT_EQ(takeTrvPacket(whole, f3), TrvTakeStatus::Wait);
    // 96 header bytes plus 8 payload bytes.
    EXPECT_EQ(f2.msgSize, 104u);
}

TEST(TrvFrameCodec, ShortBuffersWaitAndJunkDoesNotAccumulate)
{
    // These three bytes could be the start of a marker whose fourth byte is still to come, so they
    // must be kept.
    QByteArray three("\xDA\xF0\x0F", 3);
    TrvPacket f;
    EXPECT_EQ(takeTrvPacket(three, f), TrvTakeStatus::Wait);
    EXPECT_EQ(three.size(), 3);

    // Without a marker, at most three trailing bytes can still matter; keeping more would let the
    // buffer grow with every read.
    QByteArray junk(100000, 'q');
    EXPECT_EQ(takeTrvPacket(junk, f), TrvTakeStatus::Wait);
    EXPECT_LE(junk.size(), 3);
}

TEST(TrvFrameCodec, SizesOutsideTheBoundsAreReported)
{
    // 95 is one less than the bare header, and kTrvMaxFrameSize + 1 is the first size too large.
    for (std::uint32_t size : {0u, 95u, kTrvMaxFrameSize + 1, 0xFFFFFFFFu}) {
        QByteArray header = serializeTrvPacket(makeFrame(0x6200, 0xA021));
        // The size is patched into the finished bytes because serializeTrvPacket would overwrite a
        // wrong msgSize.
        header[4] = char(size & 0xFF);
        header[5] = char((size >> 8) & 0xFF);
        header[6] = char((size >> 16) & 0xFF);
        header[7] = char(size >> 24);
        TrvPacket f;
        std::uint32_t bad = 0;
        EXPECT_EQ(takeTrvPacket(header, f, &bad), TrvTakeStatus::BadSize) << size;
        EXPECT_EQ(bad, size);
    }
    // The largest allowed frame merely waits for its bytes.
    QByteArray big = serializeTrvPacket(makeFrame(0x6200, 0xA021));
    big[4] = char(kTrvMaxFrameSize & 0xFF);
    big[5] = char((kTrvMaxFrameSize >> 8) & 0xFF);
    big[6] = char((kTrvMaxFrameSize >> 16) & 0xFF);
    big[7] = char(kTrvMaxFrameSize >> 24);
    TrvPacket f;
    EXPECT_EQ(takeTrvPacket(big, f), TrvTakeStatus::Wait);
}

TEST(TrvFrameCodec, CodeTextsAndWords)
{
    EXPECT_EQ(formatTrvCode(0x6200), "0X6200");
    EXPECT_EQ(formatTrvCode(0xA010), "0XA010");
    // Codes are padded to four digits but not cut to four, as the five digits of 1048575 show.
    EXPECT_EQ(formatTrvCode(16), "0X0010");
    EXPECT_EQ(formatTrvCode(1048575), "0XFFFFF");
    // Bytes pair up low byte first, and the odd third byte is dropped.
    EXPECT_EQ(bytesToWords16(QByteArray("\x01\x02\x03", 3)), QList<std::uint16_t>{0x0201});
}

TEST(TrvCommandTable, FortyUniqueRowsAnsweredWithTheFamilyReply)
{
    const QList<TrvCommandInfo> table = trvCommandTable();
    ASSERT_EQ(table.size(), 40);
    for (qsizetype i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].replySubCmd, table[i].requestSubCmd);
        for (qsizetype j = i + 1; j < table.size(); ++j)
            EXPECT_FALSE(table[i].requestCmd == table[j].requestCmd && table[i].requestSubCmd == table[j].requestSubCmd);
    }
    TrvCommandInfo row;
    ASSERT_TRUE(findTrvCommand(table, 0x6203, 0xC028, &row));
    EXPECT_EQ(row.replyCmd, 0x6306u);
    EXPECT_EQ(row.kind, LbcPosition);
    EXPECT_EQ(row.name, "lbc position");
    // A known command with an unlisted sub-command is not found: both codes must match.
    EXPECT_FALSE(findTrvCommand(table, 0x6200, 0xA023, &row));
}

TEST(TrvCommandTable, ParameterStatusTexts)
{
    std::array<std::uint32_t, 20> w{};
    struct Case {
        std::uint32_t sub;
        int index;
        std::uint32_t value;
        int count;
        const char* text;
    };
    // 0x10000 is the first value that no longer fits in 16 bits.
    const Case cases[] = {
        {0xC042, 0, 0xB002, 1, "开/ON"},
        {0xC043, 0, 0xB003, 1, "关/OFF"},
        {0xC042, 0, 0x12, 1, "未知(0x0012)"},
        {0xC008, 8, 0x10000, 8, "Accepted"},   // beyond the labelled words
        {0xC008, 1, 0x10000, 8, "含超范围值"},
        {0xC009, 19, 0x10000, 20, "含超范围值"},
    };
    for (const Case& c : cases) {
        // Clearing all words keeps the previous case's value from deciding this one.
        w.fill(0);
        w[c.index] = c.value;
        EXPECT_EQ(formatTrvParameterValues(c.sub, w, c.count), QString::fromUtf8(c.text)) << std::hex << c.sub;
    }
    EXPECT_EQ(trvParameterLabels(0xC009).size(), 20);
    EXPECT_EQ(trvParameterLabels(0xC009).at(19), "y10");
    EXPECT_TRUE(trvParameterLabels(0xA052).isEmpty());
}
