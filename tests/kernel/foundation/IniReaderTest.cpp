/*
 * Pins down how the INI reader finds and converts values, from text held in memory up to files on
 * disk. The first tests feed literals to the lookup, the key positions and the number parsers; the
 * later ones write files into a temporary folder and read them back through the functions that
 * take a path and a default. Together they fix the rule that a number which is missing or cannot
 * be parsed gives the caller's default, while overlong text is cut to its buffer. Binary input and
 * a German process locale are tried as well, for the buffer limits and the decimal point.
 */
#include "foundation/DataBuffer.h"
#include "foundation/IniReader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <random>

using namespace Travine;
using travine::test::TempDir;

namespace {

// Looks a key up in a text held in memory, as the file readers do after loading.
std::string Lookup(const std::string& text, const char* section, const char* key, bool* found = nullptr)
{
    char value[INI_STRING_BUFFER] = {};
    const bool ok = IniReadValueFromText(text.data(), static_cast<uint32_t>(text.size()), section, key, value,
                                         sizeof(value));
    if (found)
        *found = ok;
    // The marker keeps a key that was not found apart from one found with an empty value, which
    // gives "".
    return ok ? std::string(value) : std::string("<missing>");
}

}  // namespace

TEST(IniReader, LookupRules)
{
    // A bracket in the middle of a line can open the wanted section, but an indented header does
    // not close the current one. In "K=x=K=y" the first equals sign completes the key K, so the
    // rest "x=K=y" is its value; for the key "A=B" the first equals sign of "A=B=c" is passed over
    // and the second one ends the key.
    const struct {
        const char* name;
        const char* text;
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"blanks around equals", "[Log]\nLogLevel = 2\n", "Log", "LogLevel", "2"},
        {"indented key", "[Log]\n   LogLevel=2\n", "Log", "LogLevel", "2"},
        {"key on the header line", "[Log] LogLevel=2\n", "Log", "LogLevel", "2"},
        {"blanks in the header", "[ Log ]\nLogLevel=2\n", "Log", "LogLevel", "2"},
        {"comment line", "[Log]\n;LogLevel=1\nLogLevel=2\n", "Log", "LogLevel", "2"},
        {"indented semicolon is no comment", "[Log]\n ;LogLevel=1\n", "Log", "LogLevel", "<missing>"},
        {"section case matters", "[log]\nLogLevel=2\n", "Log", "LogLevel", "<missing>"},
        {"key case matters", "[Log]\nloglevel=2\n", "Log", "LogLevel", "<missing>"},
        {"second section of the same name", "[A]\nX=0\n[B]\nK=1\n[A]\nK=2\n", "A", "K", "2"},
        {"first of two sections wins", "[A]\nK=1\n[A]\nK=2\n", "A", "K", "1"},
        {"bracket in a value opens a section", "[B]\nV=see [A] here\nK=1\n", "A", "K", "1"},
        {"equals sign inside the value", "[S]\nK=a=b\n", "S", "K", "a=b"},
        {"first matching equals wins", "[S]\nK=x=K=y\n", "S", "K", "x=K=y"},
        {"later equals can complete the key", "[S]\nA=B=c\n", "S", "A=B", "c"},
        {"equals in the first column is skipped", "[S]\n=K=v\n", "S", "=K", "v"},
        {"inline remark stays in the value", "[S]\nK=text ; remark\n", "S", "K", "text ; remark"},
        {"value of blanks only", "[S]\nK=    \n", "S", "K", ""},
        {"empty value", "[S]\nK=\n", "S", "K", ""},
        {"tabs are not trimmed", "[S]\nK=\tv\t\n", "S", "K", "\tv\t"},
        {"CR LF line ends", "[S]\r\nA=1\r\nK=2\r\n", "S", "K", "2"},
        {"CR only line ends", "[S]\rK=2\r", "S", "K", "2"},
        {"no line end at the end", "[S]\nK=last", "S", "K", "last"},
        {"key outside any section", "K=1\n[S]\nA=1\n", "S", "K", "<missing>"},
        {"indented header does not end the section", "[S]\nA=1\n  [T]\nK=2\n", "S", "K", "2"},
        {"header ends the section", "[S]\nA=1\n[T]\nK=2\n", "S", "K", "<missing>"},
        {"unterminated header has no body", "[S\nK=1\n", "S", "K", "<missing>"},
        {"unterminated bracket later", "[S]\nK=1\n[T", "S", "K", "1"},
        {"empty text", "", "S", "K", "<missing>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Lookup(c.text, c.section, c.key), c.expected) << c.name;
}

TEST(IniReader, PositionsOfAFoundKey)
{
    // K stands at offset 6, the equals sign at 8 and the line feed at 12. The end offsets are
    // exclusive, and the ranges 6 to 8 ("K ") and 9 to 12 (" v ") still contain their blanks, so
    // trimming is a separate step after the search.
    const std::string text = "[S]\n  K = v \n";
    IniKeyPos pos;
    ASSERT_TRUE(IniFindKey(text.data(), uint32_t(text.size()), "S", "K", pos));
    EXPECT_EQ(pos.sectionName, 1u);
    EXPECT_EQ(pos.sectionBody, 6u);  // line ends and blanks after the header are skipped
    EXPECT_EQ(pos.keyStart, 6u);
    EXPECT_EQ(pos.keyEnd, 8u);
    EXPECT_EQ(pos.valueStart, 9u);
    EXPECT_EQ(pos.valueEnd, 12u);
}

TEST(IniReader, NumberConversion)
{
    // Reading stops at the first character that does not fit, so "0x1F" gives 0 and "3.9" gives 3.
    // Values outside the int32_t range are held at its ends and still count as parsed, and a sign
    // needs a digit directly after it.
    const struct {
        const char* text;
        bool ok;
        int32_t value;
    } ints[] = {
        {"701", true, 701},     {"701 ; port", true, 701}, {"\t-5", true, -5},  {"+7", true, 7},
        {"3.9", true, 3},       {"0x1F", true, 0},         {"12abc", true, 12}, {"abc", false, 0},
        {"", false, 0},         {"-", false, 0},           {"- 5", false, 0},
        {"99999999999", true, INT32_MAX}, {"-99999999999999999999999", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},  {"-2147483648", true, INT32_MIN},
    };
    for (const auto& c : ints) {
        // No row expects -12345, so finding it afterwards proves that a failed parse left the
        // output alone.
        int32_t v = -12345;
        EXPECT_EQ(IniParseInt(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -12345) << c.text;
    }
    // Only a point separates the decimals, so "1,5" stops at the comma and gives 1. Overflow is
    // held at DBL_MAX and underflow gives 0, both as successes, while the words inf and nan are
    // refused.
    const struct {
        const char* text;
        bool ok;
        double value;
    } doubles[] = {
        {"1500.9", true, 1500.9}, {"-2.5e2", true, -250.0}, {".5", true, 0.5},   {"+3", true, 3.0},
        {"1,5", true, 1.0},       {"2e-1", true, 0.2},      {"7 ; mm", true, 7}, {"1e400", true, DBL_MAX},
        {"-1e400", true, -DBL_MAX}, {"1e-400", true, 0.0},  {"inf", false, 0},   {"nan", false, 0},
        {"abc", false, 0},        {".", false, 0},          {"", false, 0},
    };
    for (const auto& c : doubles) {
        double v = -12345.0;
        EXPECT_EQ(IniParseDouble(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -12345.0) << c.text;
    }
}

TEST(IniReader, FileReadersAndTheirFallBacks)
{
    TempDir dir;
    const std::string path =
        dir.writeFile("t.ini", "[S]\nN=42\nD=2.5\nT= hello ; x\nE=\nBlank=   \nWord=abc\n").string();
    const char* p = path.c_str();
    EXPECT_EQ(IniReadInt("S", "N", 7, p), 42);
    EXPECT_EQ(IniReadInt("S", "Missing", 7, p), 7);
    // E and Blank exist but hold no digits, so they fall back just as a missing key does.
    EXPECT_EQ(IniReadInt("S", "E", 7, p), 7);
    EXPECT_EQ(IniReadInt("S", "Blank", 7, p), 7);
    EXPECT_EQ(IniReadInt("S", "Word", 7, p), 7);
    EXPECT_EQ(IniReadDouble("S", "D", 1.0, p), 2.5);
    EXPECT_EQ(IniReadDouble("S", "Word", 1.0, p), 1.0);
    EXPECT_EQ(IniReadString("S", "T", "def", p), "hello ; x");
    // An empty value is a valid string, so E gives "" here although IniReadInt gave the default
    // for it.
    EXPECT_EQ(IniReadString("S", "E", "def", p), "");
    EXPECT_EQ(IniReadString("S", "Missing", "def", p), "def");
    EXPECT_EQ(IniReadString(nullptr, "T", "def", p), "");
    // A null default gives "" even though T exists, whereas IniReadInt below answers a null key
    // with its default.
    EXPECT_EQ(IniReadString("S", "T", nullptr, p), "");
    EXPECT_EQ(IniReadInt("S", nullptr, 7, p), 7);

    // Eight bytes hold seven characters and the terminator, and " hello " is exactly seven, so the
    // cut falls just before the semicolon.
    char buf[8];
    std::memset(buf, 0, sizeof(buf));
    EXPECT_TRUE(IniReadStringBuffer("S", "T", "d", buf, sizeof(buf), p));
    EXPECT_STREQ(buf, "hello");  // " hello " cut to the buffer, then trimmed
    std::memset(buf, 0, sizeof(buf));
    // False says that the key was not found, yet the default has been copied into the buffer.
    EXPECT_FALSE(IniReadStringBuffer("S", "Missing", "dflt", buf, sizeof(buf), p));
    EXPECT_STREQ(buf, "dflt");
    // With its terminator this text fills the eight bytes, while "too long!" would need ten.
    std::memcpy(buf, "unusedX", 8);
    EXPECT_FALSE(IniReadStringBuffer("S", "T", "too long!", buf, sizeof(buf), p));
    EXPECT_STREQ(buf, "unusedX");  // default does not fit: buffer untouched, file not read
    EXPECT_FALSE(IniReadStringBuffer("S", "T", "d", buf, 0, p));

    const std::string missing = (dir.path() / "none.ini").string();
    EXPECT_EQ(IniReadInt("S", "N", 7, missing.c_str()), 7);
    EXPECT_EQ(IniReadDouble("S", "D", 1.5, missing.c_str()), 1.5);
    EXPECT_EQ(IniReadString("S", "T", "def", missing.c_str()), "def");
    std::memset(buf, 0, sizeof(buf));
    EXPECT_FALSE(IniReadStringBuffer("S", "T", "dflt", buf, sizeof(buf), missing.c_str()));
    EXPECT_STREQ(buf, "dflt");

    // A folder or a FIFO in place of the file counts as a file that cannot be opened.
    EXPECT_EQ(IniReadInt("S", "N", 7, dir.dirText().c_str()), 7);
    // A plain open of a FIFO for reading blocks until a writer comes, so a reader that did not
    // guard against it would hang the test here.
    const std::string fifo = (dir.path() / "fifo.ini").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(IniReadInt("S", "N", 7, fifo.c_str()), 7);
}

TEST(IniReader, LoadFileKeepsEveryByte)
{
    TempDir dir;
    // The zero byte is appended on its own because a literal turned into a std::string would end
    // at it. The size must come to 10 + 1 + 4 = 15 bytes, so loading may not treat the content as
    // a C string.
    std::string bytes = "[S]\r\nK=1\r\n";
    bytes.push_back('\0');
    bytes += "tail";
    const std::string path = dir.writeFile("b.ini", bytes).string();
    CDataBuffer buffer;
    ASSERT_TRUE(IniLoadFile(path.c_str(), buffer));
    ASSERT_EQ(buffer.GetSize(), bytes.size());
    EXPECT_EQ(std::memcmp(buffer.GetData(), bytes.data(), bytes.size()), 0);
    EXPECT_GE(buffer.GetCapacity(), 2048u);
    EXPECT_EQ(IniReadInt("S", "K", 0, path.c_str()), 1);

    // The buffer still holds the 15 bytes of the first file, so a successful load of an empty file
    // has to bring its size back to 0.
    const std::string empty = dir.writeFile("e.ini", "").string();
    ASSERT_TRUE(IniLoadFile(empty.c_str(), buffer));
    EXPECT_EQ(buffer.GetSize(), 0u);
}

TEST(IniReader, OverlongTextsAreCutOrMissingNeverOverrun)
{
    TempDir dir;
    const std::string longValue = std::string(2500, '7');
    const std::string longName(300, 'N');
    const std::string text = "[S]\nNum=" + longValue + "\nStr=  " + std::string(3000, 's') + "\n" + longName +
                             "=1\n[" + longName + "]\nK=5\n";
    const std::string path = dir.writeFile("long.ini", text).string();
    const char* p = path.c_str();
    EXPECT_EQ(IniReadInt("S", "Num", 1, p), INT32_MAX);  // 259 digits: out of range
    EXPECT_EQ(IniReadString("S", "Str", "d", p), std::string(1022, 's'));  // cut to 1024, then trimmed
    EXPECT_EQ(IniReadInt("S", longName.c_str(), 9, p), 9);  // keys beyond 259 characters never match
    EXPECT_EQ(IniReadInt(longName.c_str(), "K", 9, p), 9);
    // This key is within the length limit but absent from the file. The second file below holds
    // the same key and shows that 259 characters still match.
    EXPECT_EQ(IniReadInt("S", std::string(259, 'k').c_str(), 9, p), 9);

    const std::string fits(259, 'k');
    const std::string path2 = dir.writeFile("fits.ini", "[S]\n" + fits + "=3\n").string();
    EXPECT_EQ(IniReadInt("S", fits.c_str(), 9, path2.c_str()), 3);
}

TEST(IniReader, BinaryJunkNeverCrashes)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(20260101);
    std::uniform_int_distribution<int> byte(0, 255);
    // The literal has ten characters with the written-out zero at index 9, so random() % 10
    // reaches the zero byte too. About a third of the junk is drawn from here, so that brackets,
    // equals signs and the wanted names turn up.
    const char* const alphabet = "[]=;\n\r SK\0";
    for (int round = 0; round < 300; ++round) {
        std::string junk(static_cast<size_t>(random() % 600), '\0');
        for (char& c : junk)
            c = (random() % 3 == 0) ? alphabet[random() % 10] : static_cast<char>(byte(random));
        for (const char* section : {"S", "", "\x01"}) {
            // Filled with zeros so that strlen is defined after a failed lookup as well.
            char value[16] = {};
            IniReadValueFromText(junk.data(), uint32_t(junk.size()), section, "K", value, sizeof(value));
            EXPECT_LE(std::strlen(value), 15u);
        }
    }
    TempDir dir;
    // The explicit length of 11 keeps the two zero bytes inside the text; without it the string
    // would end at the first one.
    const std::string path = dir.writeFile("junk.ini", std::string("\xff\xfe[S\0]\x00K=\x80\x81", 11)).string();
    EXPECT_EQ(IniReadInt("S", "K", 4, path.c_str()), 4);
}

TEST(IniReader, NumbersIgnoreTheProcessLocale)
{
    // German uses a decimal comma, so a parser that followed the locale would read "1234.5" as
    // 1234 and "1,5" as 1.5, the reverse of what is expected below.
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok()) << "de_DE.UTF-8 must be installed (locales-all)";
    TempDir dir;
    const std::string path = dir.writeFile("n.ini", "[S]\nD=1234.5\nC=1,5\n").string();
    EXPECT_EQ(IniReadDouble("S", "D", 0.0, path.c_str()), 1234.5);
    EXPECT_EQ(IniReadDouble("S", "C", 0.0, path.c_str()), 1.0);
}
