/*
 * Checks GDSII output in two ways: against exact expected bytes, and by walking the finished file
 * back into records and structures. A library is written by CreateFile, then AddStructure and
 * AppendBody, with Reset before the next body, and finally AppendEnd on its writer; the file is
 * read back after that last call. Standard output is captured around the writing, because several
 * tests also compare the progress and error messages.
 */
#include "FilesTestHelpers.h"

#include "files/GdsLibrary.h"
#include "gdsii/FilesClock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace Travine;
using namespace filestest;
using travine::test::ReadFile;

namespace {

// Gives spaced hex pairs, so a failed comparison shows which byte of the real differs.
std::string RealHex(double x)
{
    auto b = ToGdsReal(x);
    return Hex(std::string(b.begin(), b.end()));
}

// Writes one library through GdsLibrary and returns the file's bytes.
std::string WriteLibrary(const std::filesystem::path& path, const std::vector<GdsStructure>& structures,
                         std::string* out = nullptr)
{
    GdsLibrary lib;
    // googletest allows one stdout capture at a time, so this one has to be ended below before a
    // caller starts its own.
    testing::internal::CaptureStdout();
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a string.
    EXPECT_TRUE(lib.CreateFile(path.string()));
    // Each structure goes out in a body of its own, opened and closed by the two true flags.
    for (const GdsStructure& s : structures) {
        lib.AddStructure(s);
        lib.AppendBody(true, true);
        lib.Reset();
    }
    EXPECT_TRUE(lib.GetWriter()->AppendEnd());
    std::string printed = testing::internal::GetCapturedStdout();
    if (out)
        *out = printed;
    return ReadFile(path);
}

}  // namespace

// The first byte holds the sign bit and the power of 16 plus 64; the other seven are a fraction.
// So 1.0 is 1/16 times 16 (41 10), 90 is 0x5A/256 times 256 (42 5A), and -1.0 sets the top bit
// (C1). For 0.5 the expected form is 8/256 times 16 (41 08), with a leading zero digit, not the
// equal 40 80.
TEST(GdsWriterTest, RealsUseExcess64BaseSixteen)
{
    struct Case {
        double value;
        const char* bytes;
    } cases[] = {
        {1.0, "41 10 00 00 00 00 00 00"},  {90.0, "42 5A 00 00 00 00 00 00"}, {0.5, "41 08 00 00 00 00 00 00"},
        {-1.0, "C1 10 00 00 00 00 00 00"}, {0.0, "00 00 00 00 00 00 00 00"},  {0.001, "3E 41 89 37 4B C6 A7 F0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RealHex(c.value), c.bytes) << c.value;
    // Small values stay normalised (first hex digit not zero) and keep their precision.
    for (double v : {1e-9, 3.7e-20, 0.01}) {
        auto b = ToGdsReal(v);
        uint64_t mantissa = 0;
        // Joins bytes 1 to 7, high byte first, into a 56-bit integer.
        for (int i = 1; i < 8; ++i)
            mantissa = (mantissa << 8) | b[i];
        // The top hex digit of a 56-bit number is non-zero exactly when the number is at least
        // 2^52.
        EXPECT_GE(mantissa, uint64_t(1) << 52) << v;
        // Scaling by 2^-56 turns the integer back into a fraction below 1, and the mask drops the
        // sign bit before 64 is taken off the exponent.
        const double decoded = std::ldexp(static_cast<double>(mantissa), -56) * std::pow(16.0, (b[0] & 0x7F) - 64);
        // Compares the ratio, because an absolute tolerance of 1e-15 would accept even zero for
        // 3.7e-20.
        EXPECT_NEAR(decoded / v, 1.0, 1e-15) << v;
    }
    // NaN has no form in this format. 2^64 is refused too, although the exponent byte itself could
    // express it.
    EXPECT_FALSE(IsGdsRealSupported(std::nan("")));
    EXPECT_FALSE(IsGdsRealSupported(std::ldexp(1.0, 64)));
}

TEST(GdsWriterTest, LibraryHeaderStructureAndBoundaryBytes)
{
    FilesEnvironment env;
    GdsStructure s;
    s.Name = "cell1";
    // The x values come first and the y values second, so this is the closed triangle (0,0),
    // (10,0), (10,10), (0,0).
    s.Boundaries.emplace_back(1, std::vector<int32_t>{0, 10, 10, 0}, std::vector<int32_t>{0, 0, 10, 0});
    std::string printed;
    const auto path = env.dir() / "lib.gds";
    const std::string bytes = WriteLibrary(path, {s}, &printed);
    // Twelve two-byte values: modification and access time, both 2024-5-31 12:34:56. The year is
    // stored in full (07E8), unlike the 124 that GdsBuilder writes by default.
    const std::string stamp = FromHex("07E8 0005 001F 000C 0022 0038 07E8 0005 001F 000C 0022 0038");
    // Lengths count the four header bytes: XY is 0x24, or 36, for 4 plus eight 4-byte numbers, and
    // UNITS is 0x14 for 4 plus two 8-byte reals. "cell1" is padded to six bytes, hence 0x0A. The
    // library name is "Travine.db" although the file is lib.gds.
    const std::string expected = FromHex("0006 0002 0258") + FromHex("001C 0102") + stamp + FromHex("000E 0206") +
                                 "Travine.db" +
                                 FromHex("0014 0305 3E4189374BC6A7F0 3944B82FA09B5A50") + FromHex("001C 0502") + stamp +
                                 FromHex("000A 0606") + "cell1" + std::string(1, '\0') + FromHex("0004 0800") +
                                 FromHex("0006 0D02 0001") + FromHex("0006 0E02 0000") +
                                 FromHex("0024 1003 00000000 00000000 0000000A 00000000 0000000A 0000000A 00000000 00000000") +
                                 FromHex("0004 1100") + FromHex("0004 0700") + FromHex("0004 0400");
    EXPECT_EQ(Hex(bytes), Hex(expected));
    EXPECT_EQ(printed, "Creating \"" + path.string() + "\" ....\nAppendBody \"" + path.string() +
                           "\" .....\nAppend End \"" + path.string() + "\" done.\n");
}

TEST(GdsWriterTest, IndependentWalkerReadsBackStructuresLayersAndCoordinates)
{
    FilesEnvironment env;
    GdsStructure a;
    a.Name = "ring";
    a.Boundaries.emplace_back(3, std::vector<int32_t>{-5, 5, 5, -5, -5}, std::vector<int32_t>{-5, -5, 5, 5, -5});
    // Coordinates far beyond 16 bits, one of them close to the negative 32-bit limit, show that
    // full signed values survive.
    a.Paths.emplace_back(7, 12, std::vector<int32_t>{0, 100000}, std::vector<int32_t>{0, -2000000000});
    GdsStructure b;
    b.Name = "top";
    GdsSRef ref;
    ref.Name = "ring";
    ref.X = 40;
    ref.Y = 50;
    b.SRefs.push_back(ref);
    // Differs from the first structure in content, so the element count tells what happened to it:
    // replacing the first would leave 1 element and merging the two would give 3, while dropping
    // the duplicate leaves 2.
    GdsStructure duplicate = a;
    duplicate.Boundaries.clear();

    GdsLibrary lib;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(lib.CreateFile((env.dir() / "walk.gds").string()));
    lib.AddStructure(a);
    lib.AddStructure(duplicate);  // same name: dropped
    lib.AddStructure(b);
    // Here one body carries several structures, unlike WriteLibrary, which writes a body per
    // structure.
    lib.AppendBody(true, true);
    lib.Reset();
    ASSERT_TRUE(lib.GetWriter()->AppendEnd());
    testing::internal::GetCapturedStdout();

    bool ok = false;
    auto records = WalkGds(ReadFile(env.dir() / "walk.gds"), &ok);
    ASSERT_TRUE(ok);
    auto structs = GdsStructures(records, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(structs.size(), 2u);
    EXPECT_EQ(structs[0].name, "ring");
    ASSERT_EQ(structs[0].elements.size(), 2u);
    // An element's kind is the code of the record that opens it, 0x0800 for a boundary and 0x0900
    // for a path.
    EXPECT_EQ(structs[0].elements[0].kind, 0x0800);
    EXPECT_EQ(structs[0].elements[0].layer, 3);
    // The file interleaves the separate x and y vectors into pairs.
    EXPECT_EQ(structs[0].elements[0].xy, (std::vector<int32_t>{-5, -5, 5, -5, 5, 5, -5, 5, -5, -5}));
    EXPECT_EQ(structs[0].elements[1].kind, 0x0900);
    EXPECT_EQ(structs[0].elements[1].layer, 7);
    EXPECT_EQ(structs[0].elements[1].width, 12);
    EXPECT_EQ(structs[0].elements[1].xy, (std::vector<int32_t>{0, 0, 100000, -2000000000}));
    EXPECT_EQ(structs[1].name, "top");
    ASSERT_EQ(structs[1].elements.size(), 1u);
    EXPECT_EQ(structs[1].elements[0].xy, (std::vector<int32_t>{40, 50}));
}

TEST(GdsWriterTest, ReferenceTransformationRecords)
{
    FilesEnvironment env;
    // Writes one reference and returns its STRANS, MAG and ANGLE records as text, so a test sees
    // both which records exist and in what order. The target "x" is not defined in the library;
    // the writer accepts that.
    auto referenceRecords = [&](double mag, double angle, bool reflect) {
        GdsStructure s;
        s.Name = "r";
        GdsSRef ref;
        ref.Name = "x";
        ref.Magnification = mag;
        ref.Angle = angle;
        ref.Reflection = reflect;
        s.SRefs.push_back(ref);
        auto records = WalkGds(WriteLibrary(env.dir() / "ref.gds", {s}));
        std::string text;
        bool inRef = false;
        for (const auto& r : records) {
            // The flag spans SREF to ENDEL, which keeps records outside the reference out of the
            // text.
            if (r.word == 0x0A00)
                inRef = true;
            if (inRef && (r.word == 0x1A01 || r.word == 0x1B05 || r.word == 0x1C05))
            {
                // Puts the record code back in front of the payload but leaves the length out,
                // which is why the expected strings start with the code.
                std::string head;
                Put16(head, r.word);
                text += Hex(head + r.payload) + ";";
            }
            if (r.word == 0x1100)
                inRef = false;
        }
        return text;
    };
    // A magnification of 1 and an angle of 0 produce no record of their own, while STRANS is
    // present even when zero. Its bits follow the input: 0x8000 for reflection, 0x0004 alongside
    // MAG and 0x0002 alongside ANGLE, so a reflected reference at 0.5 gives 80 04.
    EXPECT_EQ(referenceRecords(1.0, 0.0, false), "1A 01 00 00;");
    EXPECT_EQ(referenceRecords(1.0, 90.0, false), "1A 01 00 02;1C 05 42 5A 00 00 00 00 00 00;");
    EXPECT_EQ(referenceRecords(0.5, 0.0, true), "1A 01 80 04;1B 05 41 08 00 00 00 00 00 00;");
}

TEST(GdsWriterTest, BodiesCanContinueAnOpenStructure)
{
    FilesEnvironment env;
    GdsLibrary lib;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(lib.CreateFile((env.dir() / "parts.gds").string()));
    GdsStructure s;
    s.Name = "cell1";
    s.Boundaries.emplace_back(0, std::vector<int32_t>{0, 1, 1, 0}, std::vector<int32_t>{0, 0, 1, 0});
    lib.AddStructure(s);
    // The flags say whether this body begins and whether it ends the structure. True, false leaves
    // it open, and the false, true call below continues and closes it.
    lib.AppendBody(true, false);
    lib.Reset();
    // A different layer lets the last check tell the second body's boundary from the first one's.
    s.Boundaries[0].Layer = 1;
    lib.AddStructure(s);
    lib.AppendBody(false, true);
    lib.Reset();
    ASSERT_TRUE(lib.GetWriter()->AppendEnd());
    testing::internal::GetCapturedStdout();
    bool ok = false;
    auto structs = GdsStructures(WalkGds(ReadFile(env.dir() / "parts.gds")), &ok);
    ASSERT_TRUE(ok);
    // A second BGNSTR would have shown up here as another structure.
    ASSERT_EQ(structs.size(), 1u);
    ASSERT_EQ(structs[0].elements.size(), 2u);
    EXPECT_EQ(structs[0].elements[1].layer, 1);
}

TEST(GdsWriterTest, TimeStampAndCopiedStructuresArePerProcess)
{
    FilesEnvironment env;
    GdsStructure s;
    s.Name = "src";
    s.Boundaries.emplace_back(0, std::vector<int32_t>{0, 1, 1, 0}, std::vector<int32_t>{0, 0, 1, 0});
    const auto source = env.dir() / "source.gds";
    // This first write fixes the stamp that later files are compared with, so it has to come
    // before the clock is changed.
    WriteLibrary(source, {s});

    // The clock moves on, but every file of the run keeps the first stamp.
    SetFilesClockForTesting([] {
        std::tm t = PinnedTime();
        t.tm_hour = 23;
        return t;
    });
    std::string copyText;
    // Uses a new GdsLibrary per call, so whatever the second call remembers about "src" outlives
    // the library object that copied it.
    auto copyInto = [&](const std::filesystem::path& out) {
        GdsLibrary lib;
        // The copy list is handed over before CreateFile; no structure is added by hand, so what
        // the file contains comes from the source.
        lib.SetCopyList({source.string()});
        testing::internal::CaptureStdout();
        EXPECT_TRUE(lib.CreateFile(out.string()));
        EXPECT_TRUE(lib.GetWriter()->AppendEnd());
        copyText += testing::internal::GetCapturedStdout();
        return ReadFile(out);
    };
    const std::string first = copyInto(env.dir() / "first.gds");
    const std::string second = copyInto(env.dir() / "second.gds");
    auto firstStructs = GdsStructures(WalkGds(first));
    ASSERT_EQ(firstStructs.size(), 1u);
    EXPECT_EQ(firstStructs[0].name, "src");
    EXPECT_EQ(firstStructs[0].elements.size(), 1u);
    // The second file holds no structure, because "src" was already copied into the first.
    EXPECT_TRUE(GdsStructures(WalkGds(second)).empty());
    // HEADER takes the first 6 bytes and BGNLIB the next 28, 24 of them time stamps. Reading the
    // clock again would put hour 23 here instead of 12.
    EXPECT_EQ(first.substr(6, 28), ReadFile(source).substr(6, 28));  // BGNLIB
    EXPECT_NE(copyText.find("Structure: \"src\" copying"), std::string::npos);
    EXPECT_NE(copyText.find("Structure: \"src\" already copied."), std::string::npos);

    GdsRecordWriter writer;
    testing::internal::CaptureStdout();
    // A missing source gives a return value of 1 and a message, even on a writer that has no
    // output open.
    EXPECT_EQ(writer.CopyGdsStructures((env.dir() / "none.gds").string()), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("FAILED to open GDS file"), std::string::npos);
}

// The write calls return 0 when accepted and 1 when refused. A refusal does not stop later calls,
// but it is remembered until AppendEnd.
TEST(GdsWriterTest, OversizedAndOutOfRangeRecordsAreRefusedNotWrapped)
{
    FilesEnvironment env;
    const auto path = env.dir() / "refused.gds";
    GdsRecordWriter writer;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(writer.Open(path.string()));
    std::vector<int32_t> x(8191, 0), y(8191, 0);
    EXPECT_EQ(writer.WriteBoundary(GdsBoundary(0, x, y)), 0);  // 65532 bytes: the largest XY
    // One more point makes 8192 times 8 plus 4, or 65540 bytes, beyond what the 16-bit length can
    // hold.
    x.push_back(0);
    y.push_back(0);
    EXPECT_EQ(writer.WriteBoundary(GdsBoundary(0, x, y)), 1);
    EXPECT_EQ(writer.WriteBoundary(GdsBoundary(0, {}, {})), 1);
    EXPECT_EQ(writer.WriteBoundary(GdsBoundary(70000, {0}, {0})), 1);
    const int32_t negative = -40000;
    EXPECT_EQ(writer.WriteIntegers(GDS_LAYER, &negative, 1), 1);
    // The text is odd, so padding brings it to 65532 and the header to 65536, one more than the
    // length field can hold. Unpadded it would just have fitted.
    EXPECT_EQ(writer.WriteString(GDS_STRING, std::string(65531, 'a')), 1);
    // The data type is part of the record code, so text is refused for a record of reals, as reals
    // are for a text record below.
    EXPECT_EQ(writer.WriteString(GDS_MAG, "x"), 1);
    const double nan = std::nan("");
    EXPECT_EQ(writer.WriteReals(GDS_MAG, &nan, 1), 1);
    EXPECT_EQ(writer.WriteReals(GDS_STRING, &nan, 1), 1);
    EXPECT_FALSE(writer.AppendEnd());  // refused records: the file is not kept
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Incorrect record: 0x1b05"), std::string::npos);
    EXPECT_NE(printed.find("Incorrect parameters for record: 0x1003"), std::string::npos);
    EXPECT_NE(printed.find("Incorrect parameters for record: 0x1906"), std::string::npos);
    EXPECT_NE(printed.find("Record too long: 0x1906"), std::string::npos);
    EXPECT_NE(printed.find("Value out of 16-bit range for record: 0xd02"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path));

    // A file that cannot be created: writes are skipped without harm and the end reports it.
    GdsRecordWriter blocked;
    testing::internal::CaptureStdout();
    travine::test::TempDir scratch;
    EXPECT_FALSE(blocked.Open((travine::test::MakeUnwritablePath(scratch) / "x.gds").string()));
    // The 0 does not mean that bytes were stored; a caller has to look at AppendEnd to know
    // whether a file exists.
    EXPECT_EQ(blocked.WriteBoundary(GdsBoundary(0, {0, 1, 1, 0}, {0, 0, 1, 0})), 0);
    EXPECT_FALSE(blocked.AppendEnd());
    testing::internal::GetCapturedStdout();
}

// Two-byte values are signed in GDSII: the extremes are written and read back as they were,
// and anything beyond them (or a boundary that is open or too short) fails the whole write,
// which leaves no file behind.
TEST(GdsWriterTest, SignedTwoByteValuesAndClosedBoundariesOrNoFile)
{
    FilesEnvironment env;
    GdsStructure good;
    good.Name = "edges";
    // Takes both ends of the signed range at once: the layer at -32768 and the data type at 32767.
    GdsBoundary low(-32768, {0, 5, 5, 0}, {0, 0, 5, 0});
    low.DataType = 32767;
    good.Boundaries.push_back(low);
    GdsARef array;
    // The array names the structure it sits in; the writer does not look for such loops.
    array.Name = "edges";
    array.Columns = 32767;
    array.Rows = 2;
    good.ARefs.push_back(array);
    GdsText text;
    text.Text = "t";
    text.Layer = -1;
    text.TextType = -32768;
    good.Texts.push_back(text);
    const std::string bytes = WriteLibrary(env.dir() / "edges.gds", {good});
    bool ok = false;
    const auto records = WalkGds(bytes, &ok);
    ASSERT_TRUE(ok);
    std::vector<std::vector<int32_t>> twoByte;
    for (const GdsRec& r : records) {
        // Selects the two-byte integer records whose values this test sets; Ints() then decodes
        // them for comparison as numbers.
        if (r.word == GDS_LAYER || r.word == GDS_DATATYPE || r.word == GDS_COLROW || r.word == GDS_TEXTTYPE)
            twoByte.push_back(r.Ints());
    }
    const std::vector<std::vector<int32_t>> expected = {{32767, 2}, {-32768}, {32767}, {-1}, {-32768}};  // AREF first
    EXPECT_EQ(twoByte, expected);

    struct Case {
        const char* name;
        GdsStructure structure;
        const char* printed;
    };
    // Wraps a lambda that adds the one faulty element to an otherwise empty structure, so the
    // cases differ in that element alone.
    auto with = [](auto fill) {
        GdsStructure s;
        s.Name = "bad";
        fill(s);
        return s;
    };
    const Case cases[] = {
        {"layer 32768", with([](GdsStructure& s) { s.Boundaries.emplace_back(32768, std::vector<int32_t>{0, 1, 1, 0},
                                                                             std::vector<int32_t>{0, 0, 1, 0}); }),
         "Value out of 16-bit range for record: 0xd02"},
        {"datatype 40000", with([](GdsStructure& s) {
             // Layer 1 is in range, so the message comes from the data type, though it is reported
             // under the LAYER code 0xd02.
             GdsPath path(1, 10, {0, 10}, {0, 0});
             path.DataType = 40000;
             s.Paths.push_back(path);
         }),
         "Value out of 16-bit range for record: 0xd02"},
        {"65535 columns", with([](GdsStructure& s) {
             GdsARef ref;
             ref.Name = "x";
             // As a signed two-byte value 65535 would read back as -1.
             ref.Columns = 65535;
             s.ARefs.push_back(ref);
         }),
         "Incorrect parameters for record: 0xb00"},
        {"text type -32769", with([](GdsStructure& s) {
             GdsText t;
             // One below the minimum; cut to 16 bits it would turn into 32767.
             t.TextType = -32769;
             s.Texts.push_back(t);
         }),
         "Incorrect parameters for record: 0xc00"},
        {"open boundary", with([](GdsStructure& s) { s.Boundaries.emplace_back(1, std::vector<int32_t>{0, 1, 1, 0},
                                                                               std::vector<int32_t>{0, 0, 1, 1}); }),
         "Boundary not closed or with fewer than 4 points: 0x800"},
        {"three points", with([](GdsStructure& s) { s.Boundaries.emplace_back(1, std::vector<int32_t>{0, 1, 0},
                                                                              std::vector<int32_t>{0, 0, 0}); }),
         "Boundary not closed or with fewer than 4 points: 0x800"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case makes the emptiness check below cover leftovers under whatever name.
        const auto folder = env.dir() / c.name;
        std::filesystem::create_directories(folder);
        GdsLibrary lib;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(lib.CreateFile((folder / "out.gds").string()));
        // The valid structure goes first, so the failure comes after acceptable content and still
        // has to discard the whole file.
        lib.AddStructure(good);
        lib.AddStructure(c.structure);
        lib.AppendBody(true, true);
        EXPECT_FALSE(lib.GetWriter()->AppendEnd());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_TRUE(std::filesystem::is_empty(folder));  // neither the file nor a partial one
    }
}
