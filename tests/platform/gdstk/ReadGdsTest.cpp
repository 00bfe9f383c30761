// read_gds on files written by the project's record writer, and on damaged files.
#include <gdstk/gdstk.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/TestSupport.h"
#include "../../tools/segmentation/GdsFiles.h"

using namespace gdstk;

namespace {

// Layouts built in memory go out through gdsfiles::Write into a temporary folder, come back
// through read_gds and are compared with the numbers they were built from. The Read helper passes
// 0.001 as the unit, so coordinates arrive in millimetres, and it hands the error code and message
// on to the caller. Spliced and damaged input is made by editing the bytes of a written file at
// offsets found by searching for record headers. Those search strings need an explicit length,
// because they contain zero bytes.
Library Read(const std::string& path, ErrorCode* code = nullptr, std::string* message = nullptr) {
    ErrorCode c = ErrorCode::NoError;
    Library lib = read_gds(path, 0.001, 0.001, nullptr, &c, message);
    if (code) *code = c;
    return lib;
}

TEST(ReadGds, ElementsUnitsAndReferences) {
    travine::test::TempDir dir;
    Travine::GdsStructure a;
    a.Name = "A";
    a.Boundaries.push_back(gdsfiles::Boundary(1, 3, {0, 10, 0}, {0, 0, 10}));
    // Layer -1 tests the sign: it must come back as the unsigned 0xffffffff, and the box must land
    // among the polygons, after the boundary.
    Travine::GdsBoundary box = gdsfiles::Square(-1, 0, 0, 20);
    box.DataType = 7;
    a.Boxes.push_back(box);
    a.Paths.push_back(Travine::GdsPath(1, 5, {0, 100}, {0, 0}));
    Travine::GdsText text;
    text.Text = "label";
    a.Texts.push_back(text);
    Travine::GdsSRef sref;
    sref.Name = "B";
    sref.Angle = 90;
    sref.Magnification = 2;
    sref.Reflection = true;
    sref.X = 1000;
    sref.Y = -2000;
    a.SRefs.push_back(sref);
    Travine::GdsARef aref;
    aref.Name = "missing";
    aref.Columns = 2;
    // The first point is the origin, the second lies past the last column and the third past the
    // last row. With 2 columns the pitch is (50 - 5) / 2 = 22.5, and with one row it is 60 - 6 =
    // 54.
    aref.X1 = 5, aref.Y1 = 6, aref.X2 = 50, aref.Y2 = 6, aref.X3 = 5, aref.Y3 = 60;
    a.ARefs.push_back(aref);
    Travine::GdsStructure b;
    b.Name = "B";
    b.Boundaries.push_back(gdsfiles::Square(2, 0, 0, 1));
    const std::string path = (dir.path() / "t.gds").string();
    ASSERT_TRUE(gdsfiles::Write(path, {a, b}));

    ErrorCode code = ErrorCode::InvalidFile;
    Library lib = Read(path, &code);
    ASSERT_EQ(code, ErrorCode::NoError);
    ASSERT_EQ(lib.cell_array.size(), 2u);
    const Cell& ca = lib.cell_array[0];
    EXPECT_EQ(ca.name, "A");
    ASSERT_EQ(ca.polygon_array.size(), 2u);  // the path is a path, the text is skipped
    EXPECT_EQ(ca.polygon_array[0].tag, (Tag{1, 3}));
    ASSERT_EQ(ca.polygon_array[0].point_array.size(), 3u);  // no closing repeat
    EXPECT_NEAR(ca.polygon_array[0].point_array[1].x, 10e-6, 1e-15);  // 10 nm in mm
    // The packed tag holds the layer in the low 32 bits and the data type above them, hence the 7
    // shifted by 32.
    EXPECT_EQ(pack_tag(ca.polygon_array[1].tag), 0xffffffffull | (7ull << 32));
    EXPECT_EQ(ca.polygon_array[1].point_array.size(), 4u);
    ASSERT_EQ(ca.reference_array.size(), 2u);
    const Reference& r = ca.reference_array[0];
    // This compares addresses: the reference must point into this library's own cell_array,
    // although A names B before B appears in the file.
    EXPECT_EQ(r.cell, &lib.cell_array[1]);
    EXPECT_NEAR(r.rotation, M_PI / 2, 1e-12);
    EXPECT_EQ(r.magnification, 2);
    EXPECT_TRUE(r.x_reflection);
    EXPECT_NEAR(r.origin.x, 1e-3, 1e-15);
    EXPECT_NEAR(r.origin.y, -2e-3, 1e-15);
    EXPECT_EQ(ca.reference_array[1].cell, nullptr);  // unresolved, name kept
    EXPECT_EQ(ca.reference_array[1].name, "missing");
    EXPECT_NEAR(ca.reference_array[1].origin.y, 6e-6, 1e-15);
    EXPECT_EQ(r.repetition.type, RepetitionType::None);
    EXPECT_EQ(r.repetition.get_count(), 1u);
    // The array keeps its places: 2 columns 22.5 nm apart, 1 row 54 nm high.
    const Repetition& rep = ca.reference_array[1].repetition;
    EXPECT_EQ(rep.type, RepetitionType::Regular);
    EXPECT_EQ(rep.columns, 2u);
    EXPECT_EQ(rep.rows, 1u);
    EXPECT_NEAR(rep.v1.x, 22.5e-6, 1e-15);
    EXPECT_NEAR(rep.v1.y, 0, 1e-15);
    EXPECT_NEAR(rep.v2.x, 0, 1e-15);
    EXPECT_NEAR(rep.v2.y, 54e-6, 1e-15);
    ASSERT_EQ(ca.path_array.size(), 1u);
    const FlexPath& p = ca.path_array[0];
    EXPECT_EQ(p.tag, (Tag{1, 0}));
    EXPECT_NEAR(p.width, 5e-6, 1e-15);
    EXPECT_FALSE(p.absolute_width);
    EXPECT_EQ(p.end_type, EndType::HalfWidth);  // the writer's path type 2
    ASSERT_EQ(p.point_array.size(), 2u);
    EXPECT_NEAR(p.point_array[1].x, 100e-6, 1e-15);
    EXPECT_EQ(lib.texts_skipped, 1u);

    // A 1 um database unit gives the same coordinates for 1000 times smaller integers.
    Travine::GdsStructure s;
    s.Name = "S";
    s.Boundaries.push_back(gdsfiles::Square(1, 0, 0, 3));
    const std::string um = (dir.path() / "um.gds").string();
    ASSERT_TRUE(gdsfiles::Write(um, {s}, 1e-6));
    Library l2 = Read(um);
    ASSERT_EQ(l2.cell_array.size(), 1u);
    EXPECT_NEAR(l2.cell_array[0].polygon_array[0].point_array[2].y, 3e-3, 1e-15);

    // With a tag list, shapes of other tags are dropped but their cells stay. A has no 2/0 shape,
    // so it is left empty at index 0, while B keeps its square at index 1.
    std::vector<Tag> only{{2, 0}};
    Library filtered = read_gds(path, 0.001, 0.001, &only, &code);
    EXPECT_TRUE(filtered.cell_array[0].polygon_array.empty());
    EXPECT_EQ(filtered.cell_array[1].polygon_array.size(), 1u);
    filtered.free_all();
    EXPECT_TRUE(filtered.cell_array.empty());
}

// Path type 4 with its extension records, and a negative (absolute) width, spliced into a file
// the writer made.
TEST(ReadGds, PathExtensionsAndAbsoluteWidth) {
    travine::test::TempDir dir;
    Travine::GdsStructure s;
    s.Name = "S";
    Travine::GdsPath path(3, -40, {0, 1000}, {0, 0});
    s.Paths.push_back(path);
    const std::string file = (dir.path() / "p.gds").string();
    ASSERT_TRUE(gdsfiles::Write(file, {s}));
    std::string bytes = travine::test::ReadFile(file);
    const std::string pathType("\x00\x06\x21\x02\x00\x02", 6);
    const size_t at = bytes.find(pathType);
    const size_t width = bytes.find(std::string("\x00\x08\x0f\x03", 4));
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(width, std::string::npos);
    // This is the low byte of the two-byte value, so type 2 becomes 4 and the record keeps its
    // length. It is patched before the insert below, which could shift the offset.
    bytes[at + 5] = 4;
    // BGNEXTN 25, ENDEXTN -10 after the width.
    bytes.insert(width + 8, std::string("\x00\x08\x30\x03\x00\x00\x00\x19\x00\x08\x31\x03\xff\xff\xff\xf6", 16));
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Read opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    ErrorCode code = ErrorCode::InvalidFile;
    std::string message;
    Library lib = Read(file, &code, &message);
    ASSERT_EQ(code, ErrorCode::NoError) << message;
    ASSERT_EQ(lib.cell_array.at(0).path_array.size(), 1u);
    const FlexPath& p = lib.cell_array[0].path_array[0];
    EXPECT_EQ(p.tag, (Tag{3, 0}));
    EXPECT_EQ(p.end_type, EndType::Extended);
    // The minus sign ends up in this flag, and the width itself is stored as a positive 40 nm.
    EXPECT_TRUE(p.absolute_width);
    EXPECT_NEAR(p.width, 40e-6, 1e-15);
    // 0x19 is 25 and 0xfffffff6 is -10 in two's complement; the start's extension goes to x, the
    // end's to y.
    EXPECT_NEAR(p.end_extensions.x, 25e-6, 1e-15);
    EXPECT_NEAR(p.end_extensions.y, -10e-6, 1e-15);
}

TEST(ReadGds, DamagedFilesGiveAnErrorAndNoCells) {
    travine::test::TempDir dir;
    Travine::GdsStructure s;
    s.Name = "S";
    s.Boundaries.push_back(gdsfiles::Square(1, 0, 0, 3));
    const std::string good = (dir.path() / "good.gds").string();
    ASSERT_TRUE(gdsfiles::Write(good, {s}));
    const std::string bytes = travine::test::ReadFile(good);
    // The record is 0x14 = 20 bytes long, a 4-byte header and two 8-byte reals, which is why
    // noUnits skips 20 bytes.
    const size_t units = bytes.find(std::string("\x00\x14\x03\x05", 4));
    const size_t xy = bytes.find(std::string("\x00\x2c\x10\x03", 4));  // 5 points
    ASSERT_NE(units, std::string::npos);
    ASSERT_NE(xy, std::string::npos);

    // A record's length counts its own 4-byte header, so no record can be 2 bytes long.
    std::string shortRecord = bytes;
    shortRecord[xy + 1] = 0x02;  // length 2
    std::string oddXY = bytes;   // 44 -> 40 bytes of payload, then misaligned records follow
    // 0x2a is 42, which leaves 38 bytes after the header: four whole 8-byte points and 6 bytes
    // over.
    oddXY[xy + 1] = 0x2a;
    std::string noUnits = bytes.substr(0, units) + bytes.substr(units + 20);
    // The boundary's ENDEL after ENDSTR: the element is still open when its structure ends.
    const std::string endEl("\x00\x04\x11\x00", 4), endStr("\x00\x04\x07\x00", 4);
    const size_t endElAt = bytes.find(endEl), endStrAt = bytes.find(endStr);
    ASSERT_NE(endElAt, std::string::npos);
    // The edits below treat the two 4-byte records as one block of 8 bytes, so they must be
    // adjacent.
    ASSERT_EQ(endStrAt, endElAt + 4);
    std::string openAtEndStr = bytes;
    openAtEndStr.replace(endElAt, 8, endStr + endEl);
    // A second structure begins, or the library ends, while the boundary is still open.
    const size_t bgnStrAt = bytes.find(std::string("\x00\x1c\x05\x02", 4));
    ASSERT_NE(bgnStrAt, std::string::npos);
    std::string openAtBgnStr = bytes;
    // 28 is the 0x1c in the BGNSTR header, so a whole record is copied in and the records after it
    // stay aligned.
    openAtBgnStr.insert(endElAt, bytes.substr(bgnStrAt, 28));
    // Dropping ENDEL and ENDSTR together lets the reader reach ENDLIB with the boundary still
    // open.
    const std::string openAtEndLib = bytes.substr(0, endElAt) + bytes.substr(endElAt + 8);
    struct Case {
        const char* name;
        std::string content;
        const char* says;
    } cases[] = {
        {"text", "this is not a layout file", "not a GDSII"},
        {"empty", "", "empty"},
        {"truncated", bytes.substr(0, bytes.size() - 10), "truncated"},
        {"short", shortRecord, "corrupt record"},
        {"oddxy", oddXY, "XY"},
        {"nounits", noUnits, "before UNITS"},
        {"openatendstr", openAtEndStr, "ENDSTR"},
        {"openatbgnstr", openAtBgnStr, "BGNSTR"},
        {"openatendlib", openAtEndLib, "ENDLIB"},
    };
    for (const Case& c : cases) {
        const std::string path = (dir.path() / (std::string(c.name) + ".gds")).string();
        std::ofstream(path, std::ios::binary) << c.content;
        ErrorCode code = ErrorCode::NoError;
        std::string message;
        Library lib = Read(path, &code, &message);
        // The checks in this loop do not stop the test, so one failing case still lets the others
        // run; the name tells them apart.
        EXPECT_EQ(code, ErrorCode::InvalidFile) << c.name;
        EXPECT_TRUE(lib.cell_array.empty()) << c.name;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
    }
    ErrorCode code = ErrorCode::NoError;
    // A file that cannot be opened has its own code, distinct from the one for bad content.
    Read((dir.path() / "absent.gds").string(), &code);
    EXPECT_EQ(code, ErrorCode::InputFileOpenError);
}

}  // namespace
