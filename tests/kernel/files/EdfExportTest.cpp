/*
 * Feeds small EDF files, built in memory, to the CIF export and the GDSII export and checks the
 * text, the log and the files left on disk. Helpers turn words into record bytes, wrap them in a
 * TX and a file, place that in the environment's folder and run a converter on its path. The
 * earlier tests pin the CIF text of known records, then the refusals and the output name; the last
 * two give the same damaged bytes to both exports and compare outcome and logged reason. Output
 * lands beside the input, so a test that reuses a file name has to deal with the earlier result.
 */
#include "FilesTestHelpers.h"

#include "files/EDF2CIF.h"
#include "files/EDF2GdsII.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace Travine;
using namespace filestest;
using travine::test::ReadFile;

namespace {

// CIF counts in units of 10 nm and the DS line scales them by 2/40, so one unit in the expected
// texts is 10 x 2 / 40 = 0.5 nm. That is why nanometres come out doubled. The comparisons are
// exact, so even a changed space in this head fails them.
const std::string kCifHead =
    "(Created by Travine.EXE);\n"
    "(A little tool convert files from EDF into CIF format);\n"
    "(Travine electron-beam lithography control software);\n"
    "DS 1 2 40;\n"
    "9 CELL;\n"
    "L CPG;\n";

// Adds no line to the CIF text but still counts as a record: it takes index 0, so a fault in the
// shape right after it is logged as Record:1.
std::string Dose()
{
    return Record(EDF_DOSE_FLAG, {100});
}

// Carries no words, just the flag. A TX that lacks it is refused even when its shapes are whole,
// which the "no end flag" case relies on.
std::string End()
{
    return Record(EDF_TX_END_FLAG, {});
}

std::filesystem::path Place(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a converter opens the path. Binary mode keeps bytes that happen to equal a line feed from
    // being translated on Windows.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

// Converts one TX of records (origin ox, oy; field size 65535 nm: two output units per step).
std::string CifOf(const FilesEnvironment& env, int32_t ox, int32_t oy, const std::string& records, bool* ok = nullptr)
{
    auto path = Place(env.dir() / "one.edf", BuildEdf(10, 10, 65535, {BuildTx(0, ox, oy, records)}));
    CEDF2CIF export_;
    bool result = export_.EDF2CIF(path.string());
    if (ok)
        *ok = result;
    auto cif = env.dir() / "one.cif";
    // The file is read whether or not the export succeeded. An empty string means no output, but a
    // one.cif left by an earlier call in the same environment could be returned too, so a caller
    // that expects a refusal removes it first.
    return std::filesystem::exists(cif) ? ReadFile(cif) : std::string();
}

}  // namespace

TEST(EdfToCifTest, MinimalFileGivesTheGoldenText)
{
    FilesEnvironment env;
    bool ok = false;
    const std::string cif = CifOf(env, 0, 0, Dose() + Record(EDF_DOT_FLAG, {100, 200}) + End(), &ok);
    EXPECT_TRUE(ok);
    // The dot (100, 200) doubles to 200,400. A dot record holds no size, so its round flash gets a
    // fixed diameter of 200 units, which is 100 nm.
    EXPECT_EQ(cif, kCifHead + "R 200 200,400;\nDF;\nE\n");
}

TEST(EdfToCifTest, EveryRecordKindBecomesItsCommand)
{
    FilesEnvironment env;
    // For the box {0, 0, 3, 5} CIF wants size and centre: 3 x 2 = 6 wide, 5 x 2 = 10 high, centre
    // 20 + 3 = 23 and -10 + 5 = -5.
    struct Case {
        const char* what;
        // Path and polygon start with their point count. The circle gives its radius twice and
        // comes out as a diameter, 7 x 2 x 2 = 28. Path and line get a fixed width of 200 units.
        std::string records;
        // Trapezoid X has its two level edges at y = word 2 and y = word 6; trapezoid Y has its
        // two upright edges at x = word 1 and x = word 5. Three points leave the fourth corner to
        // be worked out as first + third - second: (0 + 10 - 10, 0 + 5 - 0) = (0, 5), written as
        // 20,0.
        const char* line;
    } cases[] = {
        {"box", Record(EDF_RECTANGLE_FLAG, {0, 0, 3, 5}), "B 6 10 23,-5;\n"},
        {"trapezoid X", Record(EDF_TRAPEZOID_X_FLAG, {1, 2, 3, 4, 5, 6}), "P 26,-6 22,-6 30,2 28,2;\n"},
        {"trapezoid Y", Record(EDF_TRAPEZOID_Y_FLAG, {1, 2, 3, 4, 5, 6}), "P 30,2 22,-6 22,-4 30,-2;\n"},
        {"path", Record(EDF_PATH_FLAG, {2, 1, 1, 2, 2}), "W 200 22,-8 24,-6;\n"},
        {"polygon", Record(EDF_POLYGON_FLAG, {3, 0, 0, 1, 0, 0, 1}), "P 20,-10 22,-10 20,-8;\n"},
        {"circle", Record(EDF_CIRCLE_FLAG, {5, 5, 7, 7}), "R 28 30,0;\n"},
        {"line", Record(EDF_LINE_FLAG, {0, 0, 10, 0, 1}), "W 200 20,-10 40,-10;\n"},
        {"three points", Record(EDF_THREE_POINT_FLAG, {0, 0, 10, 0, 10, 5}), "P 40,-10 20,-10 20,0 40,0;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
        // The origin (10, -5) doubles to (20, -10), so an x word w lands at 20 + 2w and a y word
        // at -10 + 2w. A negative y origin also shows that the sign survives.
        const std::string cif = CifOf(env, 10, -5, Dose() + c.records + End(), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(cif, kCifHead + c.line + "DF;\nE\n");
    }
}

TEST(EdfToCifTest, RingBecomesThePolygonOfItsOutline)
{
    FilesEnvironment env;
    bool ok = false;
    // Centre words 1000 (2000 units), radii 10 and 20 words (20 and 40 units, 10 and 20 nm).
    const std::string cif = CifOf(env, 0, 0, Dose() + Record(EDF_TORUS_FLAG, {1000, 1000, 10, 20}) + End(), &ok);
    EXPECT_TRUE(ok);
    // Bridge out at +x, the inner circle clockwise, back over the bridge, the outer circle
    // counter-clockwise; every point truncated toward zero.
    EXPECT_EQ(cif, kCifHead +
                       "P 2040,2000 2020,2000 2020,2000 2014,1985 2000,1980 1985,1985 1980,2000 1985,2014 2000,2020 "
                       "2014,2014 2020,2000 2020,2000 2040,2000 2040,2000 2028,2028 2000,2040 1971,2028 1960,2000 "
                       "1971,1971 2000,1960 2028,1971 2040,2000;\n"
                       "DF;\nE\n");
}

// The largest origin taken, doubled into half nanometres, still fits 32 bits; one beyond it is
// refused as the GDSII export refuses it (it used to wrap here).
TEST(EdfToCifTest, TheLargestOriginFitsAndOneBeyondIsRefused)
{
    FilesEnvironment env;
    bool ok = false;
    const std::string cif = CifOf(env, kEdfMaxOriginNm, -kEdfMaxOriginNm, Dose() + Record(EDF_DOT_FLAG, {0, 1}) + End(), &ok);
    EXPECT_TRUE(ok);
    // The limit is 500000000 nm: x gives 1000000000, and y gives -1000000000 + 2 x 1 = -999999998
    // because the dot's y word is 1. Both signs are tried at once.
    EXPECT_EQ(cif, kCifHead + "R 200 1000000000,-999999998;\nDF;\nE\n");
    // Without this, the text of the accepted export could be read back below and hide whether the
    // refused one wrote anything.
    std::filesystem::remove(env.dir() / "one.cif");
    EXPECT_EQ(CifOf(env, kEdfMaxOriginNm + 1, 0, Dose() + Record(EDF_DOT_FLAG, {0, 1}) + End(), &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(env.LogHas("CReadEDF::OpenForExport TX Origin Refused!"));
}

// The 200 x 200 grid has room for exactly these 40000 TX, a count above 32767 that a signed 16-bit
// number could not hold. The last origin is 39999 nm, doubled to 79998, and matching it together
// with the closing lines shows that it is the last shape in the file.
TEST(EdfToCifTest, ManyTxAreAllConverted)
{
    FilesEnvironment env;
    std::vector<std::string> txs;
    for (uint32_t i = 0; i < 40000; ++i)
        txs.push_back(BuildTx(static_cast<uint16_t>(i), static_cast<int32_t>(i), 0, Dose() + Record(EDF_DOT_FLAG, {0, 0}) + End()));
    auto path = Place(env.dir() / "many.edf", BuildEdf(200, 200, 65535, txs));
    CEDF2CIF export_;
    ASSERT_TRUE(export_.EDF2CIF(path.string()));
    const std::string cif = ReadFile(env.dir() / "many.cif");
    EXPECT_NE(cif.find("R 200 79998,0;\nDF;\nE\n"), std::string::npos);
}

// However far the reading got before the damage was met, in the ID module, the table, a TX or a
// record, the outcome has to be the same: false, a message in the log and no file.
TEST(EdfToCifTest, FailedExportsLeaveNoCifFile)
{
    FilesEnvironment env;
    const std::string goodTx = BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}) + End());
    std::string wrongMagic = BuildEdf(10, 10, 65535, {goodTx});
    wrongMagic[1] = 'X';
    // The field size sets the length of one step, so with 0 the words of a record would have no
    // length at all.
    std::string zeroField = BuildEdf(10, 10, 0, {goodTx});
    struct Case {
        const char* what;
        std::string bytes;
        // Records count from 0, the dose being the first. "no end flag" therefore names record 2,
        // one past the dot. The cut sizes pick the place of damage: 300 bytes leave 44 of the 512
        // table bytes that follow the 256-byte ID module, and 780 bytes end 12 bytes into the TX
        // that starts at 768.
        const char* message;
    } cases[] = {
        {"circle radii differ", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_CIRCLE_FLAG, {5, 5, 7, 8}) + End())}),
         "Record:1, Flag:0xFF06, Reason:圆的两个半径不同"},
        {"path of no point", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_PATH_FLAG, {0}) + End())}),
         "Record:1, Flag:0xFF03, Reason:路径少于2个点"},
        {"polygon of two points",
         BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_POLYGON_FLAG, {2, 0, 0, 1, 1}) + End())}),
         "Record:1, Flag:0xFF09, Reason:多边形少于3个点"},
        {"unknown word after a record",
         BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {0, 0}) + Record(0x1234, {}) + End())}),
         "Record:2, Flag:0x1234, Reason:不是记录标志"},
        {"no TX", BuildEdf(10, 10, 65535, {}), "CEDF2CIF::EDF2CIF TXCount Is 0!"},
        {"unknown first word", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Record(0x1234, {}) + Dose() + End())}),
         "CEDF2CIF::EDF2CIF TXElementDeal Failed!"},
        {"no end flag", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}))}),
         "TX:0, Record:2, Flag:0x0000, Reason:TX 没有结束记录"},
        {"short record", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_RECTANGLE_FLAG, {1, 1}))}),
         "Record:1, Flag:0xFF00, Reason:记录不完整"},
        {"wrong magic", wrongMagic, "CReadEDF::ReadEDFIDInfo Not IDModule!"},
        {"version 33", BuildEdf(10, 10, 65535, {goodTx}, 33), "CReadEDF::ReadEDFIDInfo Version Error!"},
        {"field size 0", zeroField, "CReadEDF::OpenForExport Sub Field Size Refused! FilePath:"},
        {"truncated table", BuildEdf(10, 10, 65535, {goodTx}).substr(0, 300), "CReadEDF::SkipEDFTXOffset TXOffset Error!"},
        {"truncated TX module", BuildEdf(10, 10, 65535, {goodTx}).substr(0, 780), "CReadEDF::SkipEDFTXOffset TXOffset Out Of File!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = Place(env.dir() / "bad.edf", c.bytes);
        CEDF2CIF export_;
        EXPECT_FALSE(export_.EDF2CIF(path.string()));
        // The cases share one environment and so one log; a new case needs a message that no
        // earlier case writes, or this check proves nothing for it.
        EXPECT_TRUE(env.LogHas(c.message)) << c.message;
        EXPECT_FALSE(std::filesystem::exists(env.dir() / "bad.cif"));
        // Counting the entries also catches a temporary file under some other name, which the
        // check for bad.cif would miss.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.dir()), {}), 3);  // Dest, Log, bad.edf
    }
}

TEST(EdfToCifTest, OutputNameComesFromTheFileNameOnly)
{
    FilesEnvironment env;
    const std::string bytes = BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}) + End())});
    // Two things at once: an upper-case extension is accepted, and the dot in the folder name does
    // not disturb the output name.
    auto upper = Place(env.dir() / "v1.2" / "layer.EDF", bytes);
    CEDF2CIF a;
    EXPECT_TRUE(a.EDF2CIF(upper.string()));
    EXPECT_TRUE(std::filesystem::exists(env.dir() / "v1.2" / "layer.cif"));

    // Here the folder's dot must not pass for the start of an extension. Cutting the whole path at
    // its last dot would turn v1.2/layer into v1.cif, outside the folder.
    auto noExtension = Place(env.dir() / "v1.2" / "layer", bytes);
    CEDF2CIF b;
    EXPECT_FALSE(b.EDF2CIF(noExtension.string()));
    EXPECT_TRUE(env.LogHas("CEDF2CIF::EDF2CIF Not Find '.def'!"));
    auto otherExtension = Place(env.dir() / "layer.cif.txt", bytes);
    CEDF2CIF c;
    EXPECT_FALSE(c.EDF2CIF(otherExtension.string()));
    EXPECT_FALSE(std::filesystem::exists(env.dir() / "layer.cif.cif"));

    CEDF2CIF d;
    EXPECT_FALSE(d.EDF2CIF((env.dir() / "missing.edf").string()));
    EXPECT_TRUE(env.LogHas("CEDF2CIF::EDF2CIF Open File Failed!"));
}

// Both exports read through one EDF reader: a TX whose module, offset or shape count is wrong, or
// that holds a damaged record, fails the CIF and the GDSII export alike, the log naming the TX
// and the reason. (A circle of two radii was refused by the CIF export and written by the GDSII
// one as an ellipse.)
TEST(EdfExportsTest, ADamagedTxFailsBothExportsNamingIt)
{
    FilesEnvironment env;
    const std::string first = BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}) + End());
    const std::string second = BuildTx(1, 100, 0, Dose() + Record(EDF_DOT_FLAG, {2, 2}) + Record(EDF_DOT_FLAG, {3, 3}) + End());
    const std::string good = BuildEdf(10, 10, 65535, {first, second});
    // The second TX starts at the offset the table gives it (entry 1, bytes 260..263).
    const uint32_t secondAt = (uint8_t(good[260]) << 24) | (uint8_t(good[261]) << 16) | (uint8_t(good[262]) << 8) |
                              uint8_t(good[263]);
    // The damage sits in the second TX in each of these cases, so the first one is still whole
    // when the export meets the fault.
    std::string wrongModule = good;
    wrongModule[secondAt + 1] = 'Y';
    std::string wrongOffset = good;
    wrongOffset[263] = static_cast<char>(uint8_t(good[263]) + 2);
    std::string wrongCount = good;
    // The shape count takes bytes 6 to 9 of a TX, high byte first, so byte 9 is its low byte.
    wrongCount[secondAt + 9] = 5;  // ShapeCount 5 for two dots
    const std::string twoRadii = BuildEdf(
        10, 10, 65535, {first, BuildTx(1, 100, 0, Dose() + Record(EDF_CIRCLE_FLAG, {50, 50, 7, 8}) + End())});
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"a TX module of the wrong magic", wrongModule, "CReadEDF::OpenTX TX Error! FilePath:"},
        {"a TX offset two bytes off", wrongOffset, "CReadEDF::OpenTX TX Error! FilePath:"},
        {"a shape count that is not what the TX holds", wrongCount, "CReadEDF::CheckShapeCount TX Shape Count Error!"},
        {"a circle of two radii", twoRadii, "Record Refused! FilePath:"},
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh environment per case starts with its own log, which the exact counts below
        // depend on.
        FilesEnvironment each;
        const auto path = Place(each.dir() / "tx.edf", c.bytes);
        CEDF2CIF toCif;
        EXPECT_FALSE(toCif.EDF2CIF(path.string()));
        EXPECT_FALSE(std::filesystem::exists(each.dir() / "tx.cif"));
        EXPECT_FALSE(EDF2GdsII::EDF2GSD({path.string()}));
        EXPECT_FALSE(std::filesystem::exists(each.dir() / "tx.gds"));
        const std::string log = each.LogText();
        // Two means one line from each export. More would mean that the reader reports the same
        // fault twice in one run.
        EXPECT_EQ(count(log, c.message), 2u) << log;
        if (c.bytes == twoRadii) {
            EXPECT_EQ(count(log, "Reason:圆的两个半径不同"), 2u) << log;
        }
        // TX are counted from 0, so this names the second, damaged one.
        EXPECT_NE(log.find("Index:1"), std::string::npos);
    }
    // The unchanged bytes pass both exports, so the refusals above come from the single change
    // made in each case.
    const auto path = Place(env.dir() / "tx.edf", good);
    EXPECT_TRUE(CEDF2CIF().EDF2CIF(path.string()));
    EXPECT_TRUE(EDF2GdsII::EDF2GSD({path.string()}));
}

namespace {

// The first line the EDF reader logged since offset, empty when none (the reason both exports
// give for a refused file).
std::string FirstReaderLine(const std::string& log, size_t offset)
{
    // Starting at the marker drops whatever stands before it on the log line, so two runs can be
    // compared as text. If no line feed follows, the length becomes huge and substr stops at the
    // end of the log.
    const size_t at = log.find("CReadEDF::", offset);
    if (at == std::string::npos)
        return {};
    return log.substr(at, log.find('\n', at) - at);
}

}  // namespace

// One to three bytes of each of two EDF files changed, 400 times each (a fixed sequence): for
// every mutant the CIF and the GDSII export either both write their file or both refuse it, the
// reader giving both the same reason (its first log line: what was wrong and where, the record's
// index when a record was).
TEST(EdfExportsTest, BothExportsRefuseTheSameDamagedFilesForTheSameReason)
{
    FilesEnvironment env;
    // The index k moves the rectangle and one dot, so the TX differ from each other. The second
    // dose record puts a dose change in the middle of a TX as well as at its start.
    auto shapes = [](uint16_t k) {
        return Dose() + Record(EDF_RECTANGLE_FLAG, {uint16_t(k * 7), 100, 2000, 3000}) +
               Record(EDF_TRAPEZOID_X_FLAG, {10, 20, 300, 40, 500, 600}) +
               Record(EDF_TRAPEZOID_Y_FLAG, {10, 20, 300, 400, 50, 600}) + Record(EDF_CIRCLE_FLAG, {900, 900, 80, 80}) +
               Record(EDF_TORUS_FLAG, {1200, 1200, 30, 90}) + Record(EDF_LINE_FLAG, {0, 0, 4000, 10, 1}) +
               Record(EDF_DOT_FLAG, {k, k}) + Record(EDF_DOSE_FLAG, {250}) + Record(EDF_DOT_FLAG, {5, 6}) + End();
    };
    auto tx = [&](uint16_t index, int32_t x, int32_t y) { return BuildTx(index, x, y, shapes(index)); };
    const std::vector<std::string> sources = {
        BuildEdf(3, 1, 100000, {tx(0, 0, 0), tx(1, 100000, 0), tx(2, 200000, 0)}),
        BuildEdf(2, 2, 50000, {tx(0, -50000, -50000), tx(1, 0, -50000), tx(2, -50000, 0), tx(3, 0, 0)}),
    };
    std::ostringstream quiet;  // the GDSII export prints every record
    std::streambuf* shown = std::cout.rdbuf(quiet.rdbuf());
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    // A xorshift generator: the fixed seed gives the same mutants on each run, so a mutant number
    // in a failure can be reproduced. The seed must not be 0, since zero would yield zero forever.
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    size_t refused = 0, written = 0;
    for (size_t file = 0; file < sources.size(); ++file) {
        const std::string& source = sources[file];
        {
            const std::string path = Place(env.dir() / "m.edf", source).string();
            // The unchanged source has to pass both exports first; otherwise a refused mutant
            // would say nothing about its changed bytes.
            ASSERT_TRUE(CEDF2CIF().EDF2CIF(path)) << "source " << file;
            ASSERT_TRUE(EDF2GdsII::EDF2GSD({path})) << "source " << file;
        }
        for (int m = 0; m < 400; ++m) {
            std::string bytes = source;
            const int changes = 1 + int(next() % 3);
            std::string what;
            for (int c = 0; c < changes; ++c) {
                // The same place can be drawn twice, and the new byte can equal the old one, so a
                // mutant may be identical to its source. The checks still hold for it: both
                // exports then write.
                const size_t at = next() % bytes.size();
                bytes[at] = char(next() & 0xFF);
                what += " " + std::to_string(at);
            }
            // Both outputs go before each mutant, so that their existence afterwards speaks for
            // this run alone.
            std::filesystem::remove(env.dir() / "m.cif");
            std::filesystem::remove(env.dir() / "m.gds");
            const std::string path = Place(env.dir() / "m.edf", bytes).string();
            // The log grows through the whole test. Its size before the CIF export and its size
            // after it mark where each export's own lines begin, so the order of these calls
            // matters.
            const size_t before = env.LogText().size();
            const bool cif = CEDF2CIF().EDF2CIF(path);
            const std::string logAfterCif = env.LogText();
            const bool gds = EDF2GdsII::EDF2GSD({path});
            const std::string logAfterGds = env.LogText();
            SCOPED_TRACE("source " + std::to_string(file) + ", mutant " + std::to_string(m) + ", bytes" + what);
            ASSERT_EQ(cif, gds);
            EXPECT_EQ(std::filesystem::exists(env.dir() / "m.cif"), cif);
            EXPECT_EQ(std::filesystem::exists(env.dir() / "m.gds"), gds);
            if (cif) {
                ++written;
                continue;
            }
            ++refused;
            const std::string cifReason = FirstReaderLine(logAfterCif, before);
            // Two empty reasons would compare as equal, so a refusal without any reader line has
            // to fail here.
            ASSERT_FALSE(cifReason.empty()) << logAfterCif.substr(before);
            EXPECT_EQ(cifReason, FirstReaderLine(logAfterGds, logAfterCif.size()));
        }
    }
    std::cout.rdbuf(shown);
    // Both kinds occur: the table is no table of one outcome.
    EXPECT_GT(refused, 100u);
    // Each of the 2 x 400 = 800 mutants is counted on one side, and both sides must pass 100.
    EXPECT_GT(written, 100u);
    std::printf("EDF mutants: %zu refused by both, %zu written by both\n", refused, written);
}
