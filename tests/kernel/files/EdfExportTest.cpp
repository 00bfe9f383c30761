#include "FilesTestHelpers.h"

#include "files/EDF2CIF.h"
#include "files/EDF2GdsII.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Travine;
using namespace filestest;
using travine::test::ReadFile;

namespace {

const std::string kCifHead =
    "(Created by Travine.EXE);\n"
    "(A little tool convert files from EDF into CIF format);\n"
    "(Travine electron-beam lithography control software);\n"
    "DS 1 2 40;\n"
    "9 CELL;\n"
    "L CPG;\n";

std::string Dose()
{
    return Record(EDF_DOSE_FLAG, {100});
}

std::string End()
{
    return Record(EDF_TX_END_FLAG, {});
}

std::filesystem::path Place(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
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
    return std::filesystem::exists(cif) ? ReadFile(cif) : std::string();
}

}  // namespace

TEST(EdfToCifTest, MinimalFileGivesTheGoldenText)
{
    FilesEnvironment env;
    bool ok = false;
    const std::string cif = CifOf(env, 0, 0, Dose() + Record(EDF_DOT_FLAG, {100, 200}) + End(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cif, kCifHead + "R 200 200,400;\nDF;\nE\n");
}

TEST(EdfToCifTest, EveryRecordKindBecomesItsCommand)
{
    FilesEnvironment env;
    struct Case {
        const char* what;
        std::string records;
        const char* line;
    } cases[] = {
        {"box", Record(EDF_RECTANGLE_FLAG, {0, 0, 3, 5}), "B 6 10 23,-5;\n"},
        {"trapezoid X", Record(EDF_TRAPEZOID_X_FLAG, {1, 2, 3, 4, 5, 6}), "P 26,-6 22,-6 30,2 28,2;\n"},
        {"trapezoid Y", Record(EDF_TRAPEZOID_Y_FLAG, {1, 2, 3, 4, 5, 6}), "P 30,2 22,-6 22,-4 30,-2;\n"},
        {"path", Record(EDF_PATH_FLAG, {2, 1, 1, 2, 2}), "W 200 22,-8 24,-6;\n"},
        {"empty path", Record(EDF_PATH_FLAG, {0}), "W 200;\n"},
        {"polygon", Record(EDF_POLYGON_FLAG, {3, 0, 0, 1, 0, 0, 1}), "P 20,-10 22,-10 20,-8;\n"},
        {"empty polygon", Record(EDF_POLYGON_FLAG, {0}), "P;\n"},
        {"circle", Record(EDF_CIRCLE_FLAG, {5, 5, 7, 7}), "R 28 30,0;\n"},
        {"line", Record(EDF_LINE_FLAG, {0, 0, 10, 0, 1}), "W 200 20,-10 40,-10;\n"},
        {"three points", Record(EDF_THREE_POINT_FLAG, {0, 0, 10, 0, 10, 5}), "P 40,-10 20,-10 20,0 40,0;\n"},
        {"unknown word after a record", Record(EDF_DOT_FLAG, {0, 0}) + Record(0x1234, {}) + Record(EDF_DOT_FLAG, {1, 1}),
         "R 200 20,-10;\nR 200 22,-8;\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = false;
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

TEST(EdfToCifTest, OriginDoublingWrapsWithoutOverflow)
{
    FilesEnvironment env;
    // 2 x 2147483647 wraps to -2 in 32 bits; -2147483648 doubled wraps to 0.
    const std::string cif = CifOf(env, 2147483647, -2147483647 - 1, Dose() + Record(EDF_DOT_FLAG, {0, 1}) + End());
    EXPECT_EQ(cif, kCifHead + "R 200 -2,2;\nDF;\nE\n");
}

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

TEST(EdfToCifTest, FailedExportsLeaveNoCifFile)
{
    FilesEnvironment env;
    const std::string goodTx = BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}) + End());
    std::string wrongMagic = BuildEdf(10, 10, 65535, {goodTx});
    wrongMagic[1] = 'X';
    std::string zeroField = BuildEdf(10, 10, 0, {goodTx});
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"circle radii differ", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_CIRCLE_FLAG, {5, 5, 7, 8}) + End())}),
         "CEDF2CIF::CircleDeal Record Refused! FilePath:"},
        {"no TX", BuildEdf(10, 10, 65535, {}), "CEDF2CIF::EDF2CIF TXCount Is 0!"},
        {"unknown first word", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Record(0x1234, {}) + Dose() + End())}),
         "CEDF2CIF::EDF2CIF TXElementDeal Failed!"},
        {"no end flag", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}))}),
         "CEDF2CIF::TXElementDeal TX End Not Found!"},
        {"short record", BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_RECTANGLE_FLAG, {1, 1}))}),
         "CReadEDF::ReadWords Record Truncated!"},
        {"wrong magic", wrongMagic, "CReadEDF::ReadEDFIDInfo Not IDModule!"},
        {"version 33", BuildEdf(10, 10, 65535, {goodTx}, 33), "CReadEDF::ReadEDFIDInfo Version Error!"},
        {"field size 0", zeroField, "CEDF2CIF::IDModuleDeal Field Size Is 0!"},
        {"truncated table", BuildEdf(10, 10, 65535, {goodTx}).substr(0, 300), "CReadEDF::SkipEDFTXOffset TXOffset Error!"},
        {"truncated TX module", BuildEdf(10, 10, 65535, {goodTx}).substr(0, 780), "CReadEDF::SkipEDFTXOffset TXOffset Out Of File!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = Place(env.dir() / "bad.edf", c.bytes);
        CEDF2CIF export_;
        EXPECT_FALSE(export_.EDF2CIF(path.string()));
        EXPECT_TRUE(env.LogHas(c.message)) << c.message;
        EXPECT_FALSE(std::filesystem::exists(env.dir() / "bad.cif"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.dir()), {}), 3);  // Dest, Log, bad.edf
    }
}

TEST(EdfToCifTest, OutputNameComesFromTheFileNameOnly)
{
    FilesEnvironment env;
    const std::string bytes = BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}) + End())});
    auto upper = Place(env.dir() / "v1.2" / "layer.EDF", bytes);
    CEDF2CIF a;
    EXPECT_TRUE(a.EDF2CIF(upper.string()));
    EXPECT_TRUE(std::filesystem::exists(env.dir() / "v1.2" / "layer.cif"));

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
    std::string wrongModule = good;
    wrongModule[secondAt + 1] = 'Y';
    std::string wrongOffset = good;
    wrongOffset[263] = static_cast<char>(uint8_t(good[263]) + 2);
    std::string wrongCount = good;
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
        FilesEnvironment each;
        const auto path = Place(each.dir() / "tx.edf", c.bytes);
        CEDF2CIF toCif;
        EXPECT_FALSE(toCif.EDF2CIF(path.string()));
        EXPECT_FALSE(std::filesystem::exists(each.dir() / "tx.cif"));
        EXPECT_FALSE(EDF2GdsII::EDF2GSD({path.string()}));
        EXPECT_FALSE(std::filesystem::exists(each.dir() / "tx.gds"));
        const std::string log = each.LogText();
        EXPECT_EQ(count(log, c.message), 2u) << log;
        if (c.bytes == twoRadii) {
            EXPECT_EQ(count(log, "Reason:圆的两个半径不同"), 2u) << log;
        }
        EXPECT_NE(log.find("Index:1"), std::string::npos);
    }
    const auto path = Place(env.dir() / "tx.edf", good);
    EXPECT_TRUE(CEDF2CIF().EDF2CIF(path.string()));
    EXPECT_TRUE(EDF2GdsII::EDF2GSD({path.string()}));
}
