/*
 * Checks the EDF writer against exact bytes and the EDF reader against files that the writer or
 * the test helpers made. The helpers build a layout and graphics and take the writer through its
 * order of calls: open, write the header, write the sub fields, write the header again, close. The
 * reader follows the file in the same way: ID module, offset table, then for a TX its fixed part
 * and its records up to the end flag. The remaining tests cover refusals, the size limits and what
 * is left on disk when a write stays unfinished.
 */
#include "FilesTestHelpers.h"

#include "files/ReadEDF.h"
#include "files/WriteEDF.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Travine;
using namespace filestest;
using travine::test::ReadFile;

namespace {

// Takes nanometres but stores thousandths of them, as the layout expects: 1000000 nm becomes
// 1000000000. The header holds whole nanometres again. The 64-bit parameters let the tests pass
// sizes whose product no longer fits 32 bits.
EdfFieldLayout Layout(int64_t mainNm, int64_t subNm, int16_t a, int16_t b)
{
    EdfFieldLayout l;
    l.MainFieldSizeX = l.MainFieldSizeY = mainNm * 1000;
    l.SubFieldSizeX = l.SubFieldSizeY = subNm * 1000;
    l.SubFieldsX = a;
    l.SubFieldsY = b;
    return l;
}

EdfGraphic Graphic(int16_t kind, std::vector<uint16_t> w, uint16_t dose = 100)
{
    EdfGraphic g;
    g.Kind = kind;
    // Callers give just the leading words. The list is brought to exactly eight, with zeros at the
    // end, so that the indexing below stays in range.
    w.resize(8, 0);
    g.W1 = w[0], g.W2 = w[1], g.W3 = w[2], g.W4 = w[3], g.W5 = w[4], g.W6 = w[5], g.W7 = w[6], g.W8 = w[7];
    g.Dose = dose;
    return g;
}

// Writes a file through the writer's full cycle; returns the final path (empty on failure).
std::string WriteFile(const std::string& name, const EdfFieldLayout& layout, const std::vector<EdfSubFieldInfo>& subFields)
{
    CWriteEDF writer;
    // The first header pass comes before any TX is written, when neither the TX count nor the
    // offsets are known yet.
    if (!writer.OpenEDFFile(name) || !writer.WriteEDFIDAndTXOffsetInfo(name, layout))
        return std::string();
    // The writer takes the counter by reference and moves it on with each TX, so one variable has
    // to serve the whole file.
    uint16_t counter = 0;
    for (const auto& sf : subFields)
        if (!writer.WriteEDFTXInfo(sf, counter))
            return std::string();
    // The same call again, now that the TX are written, puts the final count and offsets into the
    // header. Closing without this second pass fails.
    if (!writer.WriteEDFIDAndTXOffsetInfo(name, layout))
        return std::string();
    std::string path = writer.GetFilePath();
    return writer.CloseEDFFile() ? path : std::string();
}

}  // namespace

TEST(EdfFileTest, WriterProducesTheExactBytesOfOneSubField)
{
    FilesEnvironment env;
    std::filesystem::create_directories(env.dest() / "layer0");
    EdfSubFieldInfo sf;
    // The origins are rounded to whole nanometres: 100000.4 gives 100000 (000186A0) and 200000.5
    // gives 200001 (00030D41).
    sf.OriginX = 100000.4;
    sf.OriginY = 200000.5;
    // The six graphics test which of the eight words each kind uses. Kind 4 takes its centre from
    // words 5 and 6 and its radius from word 8, kind 8 takes words 5 and 6, and kind 2 writes
    // words 5 and 6 ahead of 3 and 4. The doses 100, 80, 80, 100, 100 give three dose records,
    // since one is written when the dose changes.
    sf.Graphics = {Graphic(0, {1, 2, 3, 4}),
                   Graphic(4, {0, 0, 0, 0, 10, 20, 0, 5}),
                   Graphic(8, {0, 0, 0, 0, 7, 8}, 80),
                   Graphic(6, {1, 2, 3, 4}, 80),
                   Graphic(7, {9, 9, 9, 9}, 100),
                   Graphic(2, {1, 2, 3, 4, 5, 6})};
    std::string path = WriteFile("layer0/mf_0_0", Layout(1000000, 100000, 10, 10), {sf});
    ASSERT_EQ(path, (env.dest() / "layer0/mf_0_0.edf").string());
    const std::string bytes = ReadFile(path);

    // The count is 5 for six graphics, because kind 7 writes no record; dose records are not
    // counted either. The fixed part is 20 bytes: magic, index, a zero word, count, a flag and the
    // two origins.
    const std::string tx = FromHex(
        "5458 0000 0000 00000005 FFF0 000186A0 00030D41"
        "FFE1 0064  FF00 0001 0002 0003 0004"
        "FF06 000A 0014 0005 0005"
        "FFE1 0050  FF04 0007 0008"
        "FF08 0001 0002 0003 0004 0001"
        "FFE1 0064"  // kind 7 writes no record, but its dose change does
        "FF01 0001 0002 0005 0006 0003 0004"
        "FFF1");
    // The ID module is 256 bytes and zero wherever nothing is set. Numbers are stored high byte
    // first. From byte 130 on stand a 1, the two sub field counts and, at 136, the TX count.
    std::string id(256, '\0');
    id.replace(0, 2, FromHex("4944"));
    id.replace(2, 13, "layer0/mf_0_0");
    id.replace(38, 10, "2024-05-31");
    id.replace(48, 4, FromHex("0020 0003"));
    id.replace(68, 16, FromHex("000F4240 000F4240 000186A0 000186A0"));
    id.replace(130, 8, FromHex("0001 000A 000A 0001"));
    std::string expected = id;
    std::string tableBytes;
    Put32(tableBytes, 768);
    // With a single TX there is room for one more entry, which holds the offset where that TX
    // ends, here also the end of the file.
    Put32(tableBytes, static_cast<uint32_t>(768 + tx.size()));
    tableBytes.resize(512, '\0');
    expected += tableBytes + tx;
    EXPECT_EQ(Hex(bytes), Hex(expected));
}

TEST(EdfFileTest, HeaderSizeFollowsTheSubFieldCount)
{
    FilesEnvironment env;
    struct Case {
        int16_t a, b;
        uint16_t blocks;
    } cases[] = {{10, 10, 3}, {100, 100, 158}, {8, 8, 2}, {1, 1, 2}};
    // The block count is 1 for the ID module plus a x b entries of 4 bytes, rounded up to whole
    // blocks of 256. 100 x 100 gives 40000 / 256 = 156.25, so 157 + 1 = 158; 8 x 8 gives exactly
    // 256 bytes, so 1 + 1 = 2, with no extra block for an end offset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        std::string path = WriteFile("empty", Layout(1000000, 1000000 / c.a, c.a, c.b), {});
        ASSERT_FALSE(path.empty());
        const std::string bytes = ReadFile(path);
        // An empty main field: N = 0, entry 0 points just past the table, nothing else follows.
        ASSERT_EQ(bytes.size(), 256u * c.blocks);
        // The count is a 16-bit number at bytes 50 and 51. The high byte is expected to be zero,
        // so this form of the check suits counts up to 255.
        EXPECT_EQ(Hex(bytes.substr(50, 2)), Hex(FromHex("00") + std::string(1, char(c.blocks))));
        EXPECT_EQ(Hex(bytes.substr(136, 2)), "00 00");
        std::string entry0;
        Put32(entry0, 256u * c.blocks);
        EXPECT_EQ(Hex(bytes.substr(256, 4)), Hex(entry0));
        EXPECT_EQ(bytes.find_first_not_of('\0', 260), std::string::npos);
    }
}

// An 8 x 8 grid with 64 TX fills the single table block to its last entry, the one case in which
// the end offset finds no place.
TEST(EdfFileTest, FullTableHoldsOnlyStartOffsetsAndLongNamesAreCut)
{
    FilesEnvironment env;
    std::vector<EdfSubFieldInfo> subFields(64);
    for (int i = 0; i < 64; ++i) {
        subFields[i].OriginX = i * 1000;
        subFields[i].Graphics = {Graphic(8, {0, 0, 0, 0, uint16_t(i), 1})};
    }
    const std::string name = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
    std::string path = WriteFile(name, Layout(800000, 100000, 8, 8), subFields);
    ASSERT_EQ(path, (env.dest() / (name + ".edf")).string());
    const std::string bytes = ReadFile(path);
    // The header keeps 24 characters of the name and leaves zeros up to the date at byte 38, while
    // the file on disk keeps the full 30.
    EXPECT_EQ(bytes.substr(2, 24), name.substr(0, 24));
    EXPECT_EQ(bytes.substr(26, 12), std::string(12, '\0'));

    CReadEDF reader;
    ASSERT_TRUE(reader.OpenEDFFile(path));
    EdfIdModule id;
    ASSERT_TRUE(reader.ReadEDFIDInfo(id));
    EXPECT_EQ(id.TxCount, 64);
    std::vector<uint32_t> table;
    ASSERT_TRUE(reader.SkipEDFTXOffset(table, id.TxCount));
    ASSERT_EQ(table.size(), 64u);
    // 64 start offsets; the table has no room for the end offset.
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(table[i], 512 + i * (20 + 4 + 6 + 2));
}

TEST(EdfFileTest, ReaderReadsBackEveryRecordWritten)
{
    FilesEnvironment env;
    std::vector<EdfSubFieldInfo> subFields(3);
    for (int s = 0; s < 3; ++s) {
        subFields[s].OriginX = -50000.0 * s;
        subFields[s].OriginY = 70000.0 * s;
        // 100 + k % 3 gives 100, 102, 100, 101, 102, 100, 102: no two neighbours are equal, so a
        // dose record precedes each shape. Word 8, 65535 - k, is above 32767 and would show a
        // signed reading.
        for (int k : {0, 2, 3, 4, 5, 6, 8})
            subFields[s].Graphics.push_back(Graphic(static_cast<int16_t>(k),
                                                    {uint16_t(k), uint16_t(s), 3, 4, 5, 6, 7, uint16_t(65535 - k)},
                                                    static_cast<uint16_t>(100 + (k % 3))));
    }
    std::string path = WriteFile("roundtrip", Layout(1000000, 100000, 10, 10), subFields);
    ASSERT_FALSE(path.empty());

    CReadEDF reader;
    ASSERT_TRUE(reader.OpenEDFFile(path));
    EdfIdModule id;
    ASSERT_TRUE(reader.ReadEDFIDInfo(id));
    EXPECT_EQ(std::string(id.Date, 10), "2024-05-31");
    EXPECT_EQ(id.SubFieldSizeX, 100000);
    ASSERT_EQ(id.TxCount, 3);
    std::vector<uint32_t> table;
    ASSERT_TRUE(reader.SkipEDFTXOffset(table, id.TxCount));
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(reader.SeekEDFTX(table, i));
        EdfTxFixed tx;
        ASSERT_TRUE(reader.ReadEDFTXFixedInfo(tx));
        EXPECT_EQ(tx.Index, i);
        EXPECT_EQ(tx.ShapeCount, 7u);
        EXPECT_EQ(tx.OriginX, -50000 * int(i));
        EXPECT_EQ(tx.OriginY, 70000 * int(i));
        std::vector<uint16_t> flags;
        std::vector<uint16_t> words;
        uint16_t flag = 0;
        // A record is a flag followed by as many words as that flag calls for. The words must be
        // read before the next flag, or the reader would take data for a flag.
        while (reader.ReadFlag(flag) && flag != EDF_TX_END_FLAG) {
            flags.push_back(flag);
            uint16_t w[8];
            ASSERT_TRUE(reader.ReadWords(w, EdfRecordWordCount(flag)));
            words.insert(words.end(), w, w + EdfRecordWordCount(flag));
        }
        // The loop also ends when a read fails; this tells a proper end flag from a file that ran
        // out.
        ASSERT_EQ(flag, EDF_TX_END_FLAG);
        const std::vector<uint16_t> expectedFlags = {
            EDF_DOSE_FLAG, EDF_RECTANGLE_FLAG, EDF_DOSE_FLAG, EDF_TRAPEZOID_X_FLAG, EDF_DOSE_FLAG, EDF_TRAPEZOID_Y_FLAG,
            EDF_DOSE_FLAG, EDF_CIRCLE_FLAG, EDF_DOSE_FLAG, EDF_TORUS_FLAG, EDF_DOSE_FLAG, EDF_LINE_FLAG,
            EDF_DOSE_FLAG, EDF_DOT_FLAG};
        EXPECT_EQ(flags, expectedFlags);
        const uint16_t s = static_cast<uint16_t>(i);
        const std::vector<uint16_t> expectedWords = {
            100, 0, s, 3, 4,                 // dose 100, rectangle
            102, 2, s, 5, 6, 3, 4,           // dose 102, trapezoid X: w1 w2 w5 w6 w3 w4
            100, 3, s, 5, 6, 3, 4,           // trapezoid Y
            101, 5, 6, 65531, 65531,         // circle repeats its radius
            102, 5, 6, 7, 65530,             // torus
            100, 6, s, 3, 4, 1,              // line: fifth word 1
            102, 5, 6};                      // dot
        EXPECT_EQ(words, expectedWords);
    }
    EXPECT_EQ(EdfRecordToText(EDF_LINE_FLAG, std::vector<uint16_t>{6, 0, 3, 4, 1}.data()),
              "[StartX:6,StartY:0,EndX:3,EndY:4,Z:1]");
}

TEST(EdfFileTest, WriterRefusesWhatTheFormatCannotHold)
{
    FilesEnvironment env;
    struct Case {
        const char* what;
        EdfFieldLayout layout;
    } cases[] = {
        {"a x b above 65535", Layout(1000000, 1000, 256, 257)},
        {"no sub fields", Layout(1000000, 1000, 0, 10)},
        {"main field of 2147484 nm", Layout(2147484, 100000, 10, 10)},
        {"sub field of 2147484 nm", Layout(2147484, 2147484, 1, 1)},
    };
    // 256 x 257 = 65792 is above the limit of 65535. 2147484 nm x 1000 is 2147484000, above the
    // largest signed 32-bit value, 2147483647, whereas 2147483 nm gives 2147483000 and still fits.
    // A refused header must also make the close fail and leave no file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CWriteEDF writer;
        ASSERT_TRUE(writer.OpenEDFFile("refused"));
        EXPECT_FALSE(writer.WriteEDFIDAndTXOffsetInfo("refused", c.layout));
        EXPECT_FALSE(writer.CloseEDFFile());
        EXPECT_FALSE(std::filesystem::exists(env.dest() / "refused.edf"));
    }
    // 255 x 257 sub fields leave room for 65536 entries, but the TX index is 16 bits wide:
    // the 65536th TX is refused instead of wrapping to index 0.
    {
        CWriteEDF writer;
        ASSERT_TRUE(writer.OpenEDFFile("full"));
        ASSERT_TRUE(writer.WriteEDFIDAndTXOffsetInfo("full", Layout(1000000, 1000, 255, 257)));
        EdfSubFieldInfo sf;
        sf.Graphics = {Graphic(8, {0, 0, 0, 0, 1, 1})};
        uint16_t counter = 0;
        for (int i = 0; i < 65535; ++i)
            ASSERT_TRUE(writer.WriteEDFTXInfo(sf, counter));
        // The counter now holds the largest 16-bit value. The refused write below must leave it
        // there, since one step more would bring it back to 0.
        EXPECT_EQ(counter, 65535);
        EXPECT_FALSE(writer.WriteEDFTXInfo(sf, counter));
        EXPECT_EQ(counter, 65535);
        EXPECT_FALSE(writer.CloseEDFFile());
    }
    // The largest sizes that fit are accepted.
    EXPECT_FALSE(WriteFile("largest", Layout(2147483, 2147483, 1, 1), {}).empty());
    EXPECT_TRUE(env.LogHas("CWriteEDF::WriteEDFIDAndTXOffsetInfo SubField Count Error!"));
    EXPECT_TRUE(env.LogHas("CWriteEDF::WriteEDFIDAndTXOffsetInfo Field Size Error!"));
}

TEST(EdfFileTest, UnfinishedWriteLeavesNothingAndKeepsTheOldFile)
{
    FilesEnvironment env;
    const auto target = env.dest() / "kept.edf";
    {
        std::ofstream(target) << "old";
    }
    // The old file must stay as it was until a close succeeds, so the writer cannot work in the
    // target itself.
    CWriteEDF writer;
    ASSERT_TRUE(writer.OpenEDFFile("kept"));
    ASSERT_TRUE(writer.WriteEDFIDAndTXOffsetInfo("kept", Layout(1000000, 100000, 10, 10)));
    EdfSubFieldInfo sf;
    sf.Graphics = {Graphic(8, {0, 0, 0, 0, 1, 1})};
    uint16_t counter = 0;
    ASSERT_TRUE(writer.WriteEDFTXInfo(sf, counter));
    EXPECT_FALSE(writer.CloseEDFFile());  // no final pass
    EXPECT_EQ(ReadFile(target), "old");
    // One entry means that the unfinished output is gone too, not merely that the old file
    // survived.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.dest()), {}), 1);

    // A sub field without graphics writes nothing and does not move the counter; writing
    // into an unopened writer is refused.
    CWriteEDF other;
    EdfSubFieldInfo empty;
    EXPECT_FALSE(other.WriteEDFTXInfo(sf, counter));
    EXPECT_TRUE(env.LogHas("CWriteEDF::WriteEDFTXInfo Not OpenEDFFile!"));
    // The refused write does not spoil the writer: it can still be opened and used.
    ASSERT_TRUE(other.OpenEDFFile("other"));
    ASSERT_TRUE(other.WriteEDFIDAndTXOffsetInfo("other", Layout(1000000, 100000, 10, 10)));
    uint16_t c2 = 0;
    EXPECT_FALSE(other.WriteEDFTXInfo(empty, c2));
    EXPECT_EQ(c2, 0);
    // Names that would leave the Dest folder are refused.
    CWriteEDF escaping;
    // A name may hold a subfolder, as in layer0/mf_0_0, but neither a step upwards nor an absolute
    // path.
    EXPECT_FALSE(escaping.OpenEDFFile("../outside"));
    EXPECT_FALSE(escaping.OpenEDFFile("/tmp/abs"));
}

TEST(EdfFileTest, ReaderRefusesMalformedFiles)
{
    FilesEnvironment env;
    const std::string tx = BuildTx(0, 0, 0, Record(EDF_DOSE_FLAG, {100}) + Record(EDF_DOT_FLAG, {1, 2}) +
                                                Record(EDF_TX_END_FLAG, {}));
    // A 10 x 10 grid needs 400 table bytes, rounded up to 512, so the TX starts at 256 + 512 =
    // 768. The damaged copies below rely on these positions.
    const std::string good = BuildEdf(10, 10, 100000, {tx});
    std::string wrongMagic = good;
    wrongMagic[0] = 'X';
    std::string badTxMagic = good;
    badTxMagic[768] = 'X';
    std::string tooManyTx = good;  // N = 129 with room for 128
    // The TX count stands at bytes 136 and 137, high byte first. Two table blocks hold 2 x 64 =
    // 128 entries, so 129 is the smallest count that cannot fit.
    tooManyTx[136] = 0;
    tooManyTx[137] = static_cast<char>(129);
    std::string offsetPastEnd = good;
    offsetPastEnd.replace(256, 4, FromHex("00100000"));
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"short ID module", good.substr(0, 200), "CReadEDF::ReadEDFIDInfo IDInfo Error!"},
        {"wrong magic", wrongMagic, "CReadEDF::ReadEDFIDInfo Not IDModule!"},
        {"version 33", BuildEdf(10, 10, 100000, {tx}, 33), "CReadEDF::ReadEDFIDInfo Version Error!"},
        {"TX count above 64 x d", tooManyTx, "CReadEDF::ReadEDFIDInfo TXCount Error!"},
        {"short offset table", good.substr(0, 400), "CReadEDF::SkipEDFTXOffset TXOffset Error!"},
        {"offset past the end", offsetPastEnd, "CReadEDF::SkipEDFTXOffset TXOffset Out Of File!"},
        {"wrong TX magic", badTxMagic, "CReadEDF::ReadEDFTXFixedInfo Not TXModule!"},
        {"truncated record", good.substr(0, good.size() - 4), "CReadEDF::ReadWords Record Truncated!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = env.dir() / "bad.edf";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        CReadEDF reader;
        // Opening looks at no content, so it succeeds for each of these files; the damage shows in
        // the reads that follow.
        ASSERT_TRUE(reader.OpenEDFFile(path.string()));
        EdfIdModule id;
        std::vector<uint32_t> table;
        EdfTxFixed fixed;
        // The reads run in file order and stop at the first that fails, so the fault is logged by
        // the step that met it.
        bool ok = reader.ReadEDFIDInfo(id) && reader.SkipEDFTXOffset(table, id.TxCount) && reader.SeekEDFTX(table, 0) &&
                  reader.ReadEDFTXFixedInfo(fixed);
        uint16_t flag = 0;
        uint16_t words[8];
        while (ok && reader.ReadFlag(flag) && flag != EDF_TX_END_FLAG)
            ok = reader.ReadWords(words, EdfRecordWordCount(flag));
        // A damaged file must not get through to a proper end flag. In the truncated case the last
        // 4 bytes are gone, the end flag and the dot's second word, so the read of the dot's words
        // fails.
        EXPECT_FALSE(ok && flag == EDF_TX_END_FLAG);
        EXPECT_TRUE(env.LogHas(c.message)) << c.message;
    }
    CReadEDF missing;
    EXPECT_FALSE(missing.OpenEDFFile((env.dir() / "missing.edf").string()));
    EXPECT_TRUE(env.LogHas("CReadEDF::OpenEDFFile Failed! FilePath:"));
}
