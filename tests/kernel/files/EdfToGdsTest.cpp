/*
 * Builds small EDF files byte by byte, converts them to GDSII and checks the records that come
 * out. Export runs a conversion, captures its printed text and parses the output into structures
 * and elements; OneElement narrows this to a single record in a single TX. The tests use these to
 * check vertices, line widths, the order of merged sub fields, scaling per file and failures. Many
 * of them use a sub-field size of 65535, which makes one coordinate word equal one nm, so expected
 * values can be read straight from the record.
 */
#include "FilesTestHelpers.h"

#include "files/EDF2GdsII.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

using namespace Travine;
using namespace filestest;
using travine::test::ReadFile;

namespace {

std::string Dose()
{
    return Record(EDF_DOSE_FLAG, {100});
}

std::string End()
{
    return Record(EDF_TX_END_FLAG, {});
}

// The stream is a temporary and closes at the end of its statement, so the bytes are written out
// before the path is handed to a conversion.
std::string Place(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path.string();
}

// If no output file exists, records and structures stay empty and wellFormed stays false. A test
// should therefore check ok and wellFormed before it indexes into them.
struct GdsResult {
    bool ok = false;
    std::string printed;
    std::vector<GdsRec> records;
    std::vector<GdsStruct> structures;
    bool wellFormed = false;
};

// The converter receives only input paths and names the output after the first one. The caller
// passes the name it expects in out, and a wrong guess shows up as a missing file.
GdsResult Export(const std::vector<std::string>& paths, const std::filesystem::path& out)
{
    GdsResult r;
    testing::internal::CaptureStdout();
    r.ok = EDF2GdsII::EDF2GSD(paths);
    r.printed = testing::internal::GetCapturedStdout();
    if (std::filesystem::exists(out)) {
        bool walked = false, paired = false;
        r.records = WalkGds(ReadFile(out), &walked);
        r.structures = GdsStructures(r.records, &paired);
        r.wellFormed = walked && paired;
    }
    return r;
}

// The boundary of one TX: a single-record TX converted alone, field size F, origin (ox, oy).
GdsElem OneElement(const FilesEnvironment& env, int32_t field, int32_t ox, int32_t oy, const std::string& record)
{
    const std::string path = Place(env.dir() / "one.edf", BuildEdf(10, 10, field, {BuildTx(0, ox, oy, Dose() + record + End())}));
    GdsResult r = Export({path}, env.dir() / "one.gds");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.wellFormed);
    // On any other count the caller gets an empty element, so tests that index into xy check its
    // size first.
    if (r.structures.size() != 1 || r.structures[0].elements.size() != 1) {
        ADD_FAILURE() << "expected one element";
        return GdsElem();
    }
    return r.structures[0].elements[0];
}

}  // namespace

TEST(EdfToGdsTest, OneFileGivesCell1OnLayer0)
{
    FilesEnvironment env;
    const std::string path = Place(env.dir() / "a.edf",
                                   BuildEdf(10, 10, 100000, {BuildTx(0, 1000, 2000, Dose() + Record(EDF_DOT_FLAG, {65535, 0}) + End()),
                                                             BuildTx(1, 5000, 2000, Dose() + Record(EDF_RECTANGLE_FLAG, {0, 0, 65535, 65535}) + End())}));
    GdsResult r = Export({path}, env.dir() / "a.gds");
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.wellFormed);
    ASSERT_EQ(r.structures.size(), 1u);
    EXPECT_EQ(r.structures[0].name, "cell1");
    // BGNSTR right after the library header (HEADER, BGNLIB, LIBNAME, UNITS), ENDSTR and ENDLIB last.
    ASSERT_GE(r.records.size(), 6u);
    EXPECT_EQ(r.records[4].word, 0x0502);
    EXPECT_EQ(r.records[r.records.size() - 2].word, 0x0700);
    EXPECT_EQ(r.records.back().word, 0x0400);
    ASSERT_EQ(r.structures[0].elements.size(), 2u);
    // DotX 65535 is the full field of 100,000, and the origin adds 1000, so the centre is (101000,
    // 2000). The dot is an octagon of radius 3, whose diagonal offsets of 2.12 are cut to 2,
    // closed by repeating the first point.
    const GdsElem& dot = r.structures[0].elements[0];
    EXPECT_EQ(dot.layer, 0);
    EXPECT_EQ(dot.datatype, 0);
    EXPECT_EQ(dot.xy, (std::vector<int32_t>{100997, 2000, 100998, 2002, 101000, 2003, 101002, 2002, 101003, 2000,
                                            101002, 1998, 101000, 1997, 100998, 1998, 100997, 2000}));
    EXPECT_EQ(r.structures[0].elements[1].xy,
              (std::vector<int32_t>{5000, 2000, 105000, 2000, 105000, 102000, 5000, 102000, 5000, 2000}));
    // The printed text shows the raw words, before scaling and origin: 65535 and not 100000.
    EXPECT_NE(r.printed.find("EDF_DOT_FLAG: [DotX:65535,DotY:0]\n"), std::string::npos);
    EXPECT_NE(r.printed.find("EDF_RECTANGLE_FLAG: [X1:0,Y1:0,X2:65535,Y2:65535]\n"), std::string::npos);
}

TEST(EdfToGdsTest, RoundShapesLinesAndSkippedRecords)
{
    FilesEnvironment env;
    // Radius words giving 2 nm: 12 vertices of radius 3, closed.
    GdsElem small = OneElement(env, 65535, 0, 0, Record(EDF_CIRCLE_FLAG, {100, 100, 2, 2}));
    // 12 vertices plus the closing point are 13 points, or 26 numbers. The first vertex lies at
    // angle 0, at 100 + 3 = 103.
    ASSERT_EQ(small.xy.size(), 26u);
    EXPECT_EQ(small.xy[0], 103);
    EXPECT_EQ(small.xy[1], 100);
    // 20000 nm: capped at 1000 vertices.
    GdsElem big = OneElement(env, 65535, 0, 0, Record(EDF_CIRCLE_FLAG, {30000, 30000, 20000, 20000}));
    // 1000 vertices and the closing point give 1001 pairs.
    EXPECT_EQ(big.xy.size(), 2002u);
    // A ring with inside radius 0: outer circle, bridge, 12 inner vertices of radius 3, closed.
    GdsElem ring = OneElement(env, 65535, 0, 0, Record(EDF_TORUS_FLAG, {1000, 1000, 0, 20}));
    // 20 outer vertices, 12 inner ones and three more points that bridge and close the outline: 35
    // points in one boundary, since the hole has to be joined to the outside.
    ASSERT_EQ(ring.xy.size(), 2u * (20 + 12 + 3));
    EXPECT_EQ(ring.xy[2 * 20], 1020);         // the bridge point S
    EXPECT_EQ(ring.xy[2 * 21 + 1], 998);      // inner vertex 11 (angle -30 deg): trunc(1000 - 1.5)
    EXPECT_EQ(ring.xy.front(), ring.xy[ring.xy.size() - 2]);
    EXPECT_EQ(ring.xy[1], ring.xy.back());
    // Line width: the width word 1 is about one DAC step.
    GdsElem line = OneElement(env, 65535, 0, 0, Record(EDF_LINE_FLAG, {0, 0, 10, 0, 1}));
    // 0x0900 is the GDSII PATH record, so a line becomes a path with a width and not a boundary.
    EXPECT_EQ(line.kind, 0x0900);
    EXPECT_EQ(line.width, 1);
    // 1 * 50000 / 65535 is 0.76, and the expected 0 shows that the width is cut and not rounded.
    EXPECT_EQ(OneElement(env, 50000, 0, 0, Record(EDF_LINE_FLAG, {0, 0, 10, 0, 1})).width, 0);
    // Path, polygon and three-point records make no element; what follows is read correctly.
    GdsElem after = OneElement(env, 65535, 0, 0,
                               Record(EDF_PATH_FLAG, {2, 1, 1, 2, 2}) + Record(EDF_POLYGON_FLAG, {3, 5, 5, 6, 5, 5, 6}) +
                                   Record(EDF_THREE_POINT_FLAG, {1, 2, 3, 4, 5, 6}) + Record(EDF_TRAPEZOID_X_FLAG, {1, 2, 3, 4, 5, 6}));
    // The path and polygon records begin with a point count that sets their length. If one were
    // skipped by the wrong length, the trapezoid would be read from the wrong word. Its parallel
    // sides lie at y 2, from x 1 to 3, and at y 6, from x 4 to 5.
    EXPECT_EQ(after.xy, (std::vector<int32_t>{1, 2, 3, 2, 4, 6, 5, 6, 1, 2}));
}

TEST(EdfToGdsTest, SeveralFilesShareOneStructureInMergedOriginOrder)
{
    FilesEnvironment env;
    // The dot sits at (0, 0) within its sub field, so its position in the output is the TX origin
    // itself.
    auto tx = [](uint16_t index, int32_t origin) {
        return BuildTx(index, origin, 0, Dose() + Record(EDF_DOT_FLAG, {0, 0}) + End());
    };
    const std::string first = Place(env.dir() / "f1.edf", BuildEdf(10, 10, 65535, {tx(0, 1000), tx(1, 2000), tx(2, 3000)}));
    const std::string second =
        Place(env.dir() / "f2.edf", BuildEdf(10, 10, 65535, {tx(0, 2000), tx(1, 4000), tx(2, 3000), tx(3, 5000)}));
    GdsResult r = Export({first, second}, env.dir() / "f1.gds");
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.wellFormed);
    ASSERT_EQ(r.structures.size(), 1u);
    int bgnstr = 0;
    for (const auto& rec : r.records)
        bgnstr += rec.word == 0x0502;
    EXPECT_EQ(bgnstr, 1);
    // Origins merge to 1, 2, 4, 3, 5 (thousands); at each origin file 0 comes before file 1.
    std::vector<std::pair<int32_t, int32_t>> seen;  // (origin X of the dot centre, layer)
    // The first vertex of a dot is its leftmost one, 3 left of the centre. The layer equals the
    // index of the file in the path list.
    for (const auto& e : r.structures[0].elements)
        seen.emplace_back(e.xy[0] + 3, e.layer);
    const std::vector<std::pair<int32_t, int32_t>> expected = {{1000, 0}, {2000, 0}, {2000, 1}, {4000, 1},
                                                               {3000, 0}, {3000, 1}, {5000, 1}};
    EXPECT_EQ(seen, expected);

    // Calls the merge directly, to check it apart from the output. The writer is there only
    // because the converter needs one. Seven TXs yield five origins, with 4000 ahead of 3000 as in
    // the second file.
    EDF2GdsIIWriter unused;
    EdfGdsConverter probe(unused);
    std::vector<EdfTxFixed> merged;
    ASSERT_TRUE(probe.MergeSubFieldOrigins({first, second}, merged));
    std::vector<int32_t> origins;
    for (const auto& m : merged)
        origins.push_back(m.OriginX);
    EXPECT_EQ(origins, (std::vector<int32_t>{1000, 2000, 4000, 3000, 5000}));
}

// Files of 100 um and 50 um sub fields: a full-field rectangle of each is its own size.
TEST(EdfToGdsTest, EachFileIsScaledByItsOwnSubFieldSize)
{
    FilesEnvironment env;
    auto square = [](int32_t field) {
        return BuildEdf(10, 10, field,
                        {BuildTx(0, 0, 0, Dose() + Record(EDF_RECTANGLE_FLAG, {0, 0, 65535, 65535}) + End())});
    };
    const std::string large = Place(env.dir() / "large.edf", square(100000));
    const std::string small = Place(env.dir() / "small.edf", square(50000));
    GdsResult r = Export({large, small}, env.dir() / "large.gds");
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.wellFormed);
    ASSERT_EQ(r.structures.size(), 1u);
    std::map<int32_t, int32_t> sideByLayer;
    // The TX origin is 0, so the largest x is the side length.
    for (const auto& e : r.structures[0].elements) {
        int32_t maxX = INT32_MIN;
        for (size_t i = 0; i < e.xy.size(); i += 2)
            maxX = std::max(maxX, e.xy[i]);
        sideByLayer[e.layer] = maxX;
    }
    // Had the first file's size been applied to both, layer 1 would also show 100000.
    EXPECT_EQ(sideByLayer, (std::map<int32_t, int32_t>{{0, 100000}, {1, 50000}}));
}

TEST(EdfToGdsTest, FailedConversionsLeaveNoGdsFile)
{
    FilesEnvironment env;
    const std::string good = Place(env.dir() / "good.edf",
                                   BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}) + End())}));
    const std::string noEnd = Place(env.dir() / "noend.edf",
                                    BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}))}));
    // The TX holds only the dose flag 0xFFE1, without the value that should follow it.
    const std::string shortDose = Place(env.dir() / "shortdose.edf",
                                        BuildEdf(10, 10, 65535, {BuildTx(0, 0, 0, FromHex("FFE1"))}));
    const std::string noField = Place(env.dir() / "nofield.edf",
                                      BuildEdf(10, 10, 0, {BuildTx(0, 0, 0, Dose() + Record(EDF_DOT_FLAG, {1, 1}) + End())}));
    // out is the file that must not exist afterwards. It is named after the first path, so a bad
    // second file must also prevent good.gds, although the first file converts by itself.
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        const char* out;
        const char* message;
    } cases[] = {
        {"sub-field size 0", {noField}, "nofield.gds", "CReadEDF::OpenForExport Sub Field Size Refused! FilePath:"},
        {"second file of sub-field size 0", {good, noField}, "good.gds", "Sub Field Size Refused! FilePath:"},
        {"TX without end flag", {noEnd}, "noend.gds", "Reason:TX 没有结束记录"},
        {"short dose record", {shortDose}, "shortdose.gds", "Record:0, Flag:0xFFE1, Reason:记录不完整"},
        {"second file missing", {good, (env.dir() / "missing.edf").string()}, "good.gds", "CReadEDF::OpenEDFFile Failed!"},
        {"second file truncated", {good, noEnd}, "good.gds", "Reason:TX 没有结束记录"},
        {"a path without .edf", {good, (env.dir() / "x.gds").string()}, "good.gds", "EDF2GdsII::EDF2GSD Not Find '.edf'!"},
        {"first path without an extension", {(env.dir() / "v1.2" / "plain").string()}, "v1.2/plain.gds",
         "EDF2GdsII::EDF2GSD Not Find '.edf'!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GdsResult r = Export(c.paths, env.dir() / c.out);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(std::filesystem::exists(env.dir() / c.out));
        EXPECT_TRUE(env.LogHas(c.message)) << c.message;
    }
    // A folder name with a dot does not take part in naming the output.
    const std::string dotted = Place(env.dir() / "v1.2" / "layer.Edf", ReadFile(good));
    // The same bytes as the good file now succeed, which also shows that the extension is accepted
    // in mixed case.
    EXPECT_TRUE(Export({dotted}, env.dir() / "v1.2" / "layer.gds").ok);
    EXPECT_TRUE(std::filesystem::exists(env.dir() / "v1.2" / "layer.gds"));
}
