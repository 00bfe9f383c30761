// Shape sets on real SpatiaLite files: adding, validation, saving, reopening in another process,
// paged walks, sub-field reads and rows written by others.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "DbFixture.h"
#include "ZRGeomSegShapes.h"
#include "db/GeometryText.h"

namespace {

// A closed counterclockwise ring for positive s, with (x, y) as its lower left corner.
ZRPath64 Square(int64_t x, int64_t y, int64_t s) { return {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}, {x, y}}; }

// A text digest of a full walk: id, type, dose, extra of every shape.
std::string WalkDigest(ZRGeomSegShapes& set) {
    std::ostringstream out;
    // Seventeen significant digits are enough to tell any two doubles apart, so equal digests mean
    // equal doses and not just doses that print alike.
    out.precision(17);
    // The end of a walk is a shape of type ZRShapeInvalid, not a null pointer, so GetType can be
    // called on whatever the walk returns.
    for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape())
        out << s->GetId() << ' ' << s->GetType() << ' ' << s->GetDose() << ' ' << s->GetExtra() << '\n';
    return out.str();
}

// Adds one shape of each of seven kinds, then the given number of polygons. The squares are 1000
// wide at steps of 2000, so they do not touch, and their doses run from 1 to 7 and start again.
void FillAllKinds(ZRGeomSegShapes& set, int polygons) {
    // The quote in the extra text would end an SQL string early if it were not escaped or bound.
    ASSERT_GE(set.AddPoint({10, 20}, 1.25, "pt'quote"), 1);
    ASSERT_GE(set.AddPolygonLine({{0, 0}, {5000, 0}, {5000, 7000}}, 2.5, "line"), 1);
    // Circle and ellipse get the same dose with seven decimals, so a test can see which of them is
    // stored rounded to six.
    ASSERT_GE(set.AddCircle({-1000, 2000}, 500, 0.1234567, "circle"), 1);
    ASSERT_GE(set.AddEllipse({0, 0}, 3000, 2000, 0.3, 0.1234567, "ellipse"), 1);
    ASSERT_GE(set.AddRing({9000, 9000}, 1000, 3000, 1.5, "ring"), 1);
    ASSERT_GE(set.AddRingArc({0, 9000}, 1000, 3000, 0.5, 2.0, 1.5, "arc"), 1);
    // The end angle lies below the start angle: the sector runs from 5.0 through the zero
    // direction to 1.0.
    ASSERT_GE(set.AddSector({-9000, 0}, 4000, 5.0, 1.0, 0.75, "sector"), 1);
    for (int i = 0; i < polygons; ++i)
        ASSERT_GE(set.AddPolygon(Square(i * 2000, -50000, 1000), 1.0 + i % 7, "{\"n\":" + std::to_string(i) + "}"), 1);
}

class ShapeSetTest : public DbFixture {};

// A failed query gives a text that equals none of the expected values, so the comparison at the
// caller fails instead of passing on an empty string.
std::string Scalar(ZRGeomSegShapes& set, const std::string& sql) {
    std::string out;
    return set.GetDBLib()->QueryScalar(sql, out) == 0 ? out : "<error>";
}

TEST_F(ShapeSetTest, AddsRejectBadArguments) {
    ZRGeomSegShapes set("Geomcell", "Orig_Layer_1");
    ASSERT_EQ(set.lastError, 0);
    set.ResetTables();
    // Refused adds report on standard output; it is captured so that the text of the message can
    // be checked below.
    testing::internal::CaptureStdout();
    EXPECT_EQ(set.AddCircle({0, 0}, 0, 1, ""), -2);
    EXPECT_EQ(set.AddRing({0, 0}, 5, 5, 1, ""), -2);
    EXPECT_EQ(set.AddRing({0, 0}, 0, 5, 1, ""), -2);
    EXPECT_EQ(set.AddEllipse({0, 0}, 0, 5, 0, 1, ""), -2);
    // Even one turn more leaves the end below the start: 1.0 + 6.28 = 7.28 is less than 8.0. A
    // start of 5.0 with the same end is accepted further down.
    EXPECT_EQ(set.AddSector({0, 0}, 100, 8.0, 1.0, 1, ""), -2);
    EXPECT_EQ(set.AddSector({0, 0}, 100, 1.0, 1.0, 1, ""), -2);
    EXPECT_EQ(set.AddRingArc({0, 0}, 5, 4, 0, 1, 1, ""), -2);
    EXPECT_EQ(set.AddPolygon({{0, 0}, {10, 0}, {10, 10}}, 1, ""), -2);
    EXPECT_EQ(set.AddPolygonLine({{0, 0}}, 1, ""), -2);
    // Numbers that no figure has: NaN, infinite or negative radii, an inner radius above the
    // outer, arcs of more than one turn, NaN or infinite doses.
    const double nan = std::nan(""), inf = INFINITY;
    // The adds run while this table is being built, in the order written, and their results are
    // checked together afterwards. The name tells which one was let through.
    const std::pair<const char*, int64_t> refused[] = {
        {"circle NaN radius", set.AddCircle({0, 0}, nan, 1, "")},
        {"circle infinite radius", set.AddCircle({0, 0}, inf, 1, "")},
        {"circle negative radius", set.AddCircle({0, 0}, -5, 1, "")},
        {"ellipse negative radius", set.AddEllipse({0, 0}, 5, -5, 0, 1, "")},
        {"ellipse NaN angle", set.AddEllipse({0, 0}, 5, 6, nan, 1, "")},
        {"ring inner above outer", set.AddRing({0, 0}, 7, 5, 1, "")},
        {"ring negative inner", set.AddRing({0, 0}, -7, 5, 1, "")},
        {"ring infinite outer", set.AddRing({0, 0}, 1, inf, 1, "")},
        {"ring arc inner above outer", set.AddRingArc({0, 0}, 9, 5, 0, 1, 1, "")},
        {"ring arc NaN angle", set.AddRingArc({0, 0}, 1, 5, nan, 1, 1, "")},
        {"ring arc of two turns", set.AddRingArc({0, 0}, 1, 5, 0, 4 * PI, 1, "")},
        {"sector of many turns", set.AddSector({0, 0}, 100, 0, 200000, 1, "")},
        {"sector infinite angle", set.AddSector({0, 0}, 100, 0, inf, 1, "")},
        {"sector NaN radius", set.AddSector({0, 0}, nan, 0, 1, 1, "")},
        {"point NaN dose", set.AddPoint({0, 0}, nan, "")},
        {"line infinite dose", set.AddPolygonLine({{0, 0}, {5, 5}}, inf, "")},
        {"polygon NaN dose", set.AddPolygon(Square(0, 0, 10), nan, "")},
        {"circle infinite dose", set.AddCircle({0, 0}, 10, -inf, "")},
    };
    for (const auto& [name, id] : refused) EXPECT_EQ(id, -2) << name;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR] [ZRGeomSegShapes:"), std::string::npos);
    EXPECT_NE(out.find("addCircle failed"), std::string::npos);
    // None of the refused shapes left a row behind: the walk ends at once with the shared invalid
    // shape, which can be compared by address.
    EXPECT_EQ(set.FirstShape(), ZRInvalid::Instance());

    // The invalid shape gives 0, neither a row id nor the -2 of a refused argument.
    EXPECT_EQ(set.AddShape(ZRInvalid::Instance()), 0);
    EXPECT_GE(set.AddPolygonLine({{0, 0}, {5, 5}}, 1, ""), 1);
    int64_t sq = set.AddPolygon(Square(0, 0, 100), 1, "");
    // The line took id 1 and the square takes 2, so none of the refused adds used up an id.
    EXPECT_EQ(sq, 2);
    int64_t sector = set.AddSector({0, 0}, 1000, 5.0, 1.0, 1, "");
    ASSERT_GT(sector, 0);
    ZRShapeInterface* s = set.FirstShape();
    while (s->GetId() != sector) s = set.NextShape();
    ASSERT_EQ(s->GetType(), ZRShapeSector);
    // The end angle is stored one turn higher so that it lies above the start: 1.0 + 6.283 =
    // 7.283, against a start of 5.0.
    EXPECT_NEAR(static_cast<ZRSector*>(s)->GetAngle2(), 1.0 + 2 * PI, 1e-6);
    // A full turn is still one figure.
    EXPECT_GT(set.AddSector({0, 0}, 1000, 0, 2 * PI, 1, ""), 0);
}

TEST_F(ShapeSetTest, AReadErrorEndsTheWalkWithItsCode) {
    ZRGeomSegShapes set("Georeaderr", "R");
    set.ResetTables();
    // With pages of 100 rows, 250 points make three pages: two full ones and one of 50.
    for (int i = 0; i < 250; ++i) ASSERT_GT(set.AddPoint({i, 0}, 1, ""), 0);
    int n = 0;
    testing::internal::CaptureStdout();
    ZRShapeInterface* s = set.FirstShape();
    // When n reaches 100 the loop has already fetched shape 101, and with it the second page. The
    // walk below therefore still counts shapes 101 to 200 from memory after the table is dropped.
    for (; s->GetType() != ZRShapeInvalid && n < 100; s = set.NextShape()) ++n;
    // The table goes away under the walk: the next page cannot be read.
    set.GetDBLib()->Exec("DROP TABLE R;");
    for (; s->GetType() != ZRShapeInvalid; s = set.NextShape()) ++n;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, 200);  // the second page was in hand; the third cannot be read
    // To the loop a failed read looks just like the end of the rows, since both give the invalid
    // shape. Only lastError tells them apart, and it must be the code the database layer reports.
    EXPECT_NE(set.lastError, 0);
    EXPECT_EQ(set.GetDBLib()->ReadError(), set.lastError);
}

TEST_F(ShapeSetTest, SavedSetReopensInAnotherProcessWithTheSameShapes) {
    // This test runs in two roles. The parent saves a set, then starts its own program again with
    // this variable set; the copy takes this branch, reads the saved file and prints what it finds
    // for the parent to compare.
    if (const char* child = std::getenv("GEOMSEG_SHAPESET_CHILD")) {
        // Child: the program folder comes from the parent; print the walk digest.
        SetProgramDirectoryForTesting(child);
        ZRGeomSegShapes set("Geomsave", "Orig_Layer_2");
        ASSERT_EQ(set.lastError, 0);
        // The markers let the parent cut the digest out of the output, which also holds what the
        // test framework prints.
        std::cout << "DIGEST-BEGIN\n" << WalkDigest(set) << "DIGEST-END\n";
        return;
    }
    std::string digest;
    {
        // The set lives only in this block, so it has been destroyed before the child opens the
        // same file.
        ZRGeomSegShapes set("Geomsave", "Orig_Layer_2");
        ASSERT_EQ(set.lastError, 0);
        set.ResetTables();
        testing::internal::CaptureStdout();
        FillAllKinds(set, 10000);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(set.SaveMemoryDb());
        digest = WalkDigest(set);
        EXPECT_EQ(digest, WalkDigest(set));  // a finished walk leaves the set ready for the next
    }
    // Text-built kinds store the dose with six decimals, the others keep it whole.
    auto doseOf = [&](const std::string& extra) {
        // A digest line ends in dose, space, extra, so the dose is the text between the last two
        // spaces. For "ellipse" the first search finds the space before the word and the second
        // the space before the number.
        size_t end = digest.find(" " + extra + "\n");
        size_t start = digest.rfind(' ', end - 1);
        return std::stod(digest.substr(start + 1, end - start - 1));
    };
    // 0.1234567 rounded to six decimals is 0.123457. Both comparisons are exact, as the digest's
    // 17 digits read back to the same double.
    EXPECT_EQ(doseOf("ellipse"), 0.123457);
    EXPECT_EQ(doseOf("circle"), 0.1234567);
    EXPECT_NE(digest.find("pt'quote"), std::string::npos);

    // The child inherits the variable. It has to be unset afterwards, or running this test again
    // in the same process would take the child's branch.
    setenv("GEOMSEG_SHAPESET_CHILD", m_dir.path().c_str(), 1);
    std::string output;
    // /proc/self/exe is the running test program itself, and the filter limits the child to this
    // one test.
    int rc = travine::test::RunProgram("/proc/self/exe",
                                       {"--gtest_filter=ShapeSetTest.SavedSetReopensInAnotherProcessWithTheSameShapes"},
                                       &output, 60000);
    unsetenv("GEOMSEG_SHAPESET_CHILD");
    ASSERT_EQ(rc, 0) << output.substr(0, 2000);
    size_t b = output.find("DIGEST-BEGIN\n"), e = output.find("DIGEST-END\n");
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    // 13 is the length of "DIGEST-BEGIN\n", so the slice starts right after the marker line and
    // ends where the closing marker begins.
    EXPECT_EQ(output.substr(b + 13, e - b - 13), digest);
}

TEST_F(ShapeSetTest, WkbAndTextPolygonRowsAreEqualGeometries) {
    ZRGeomSegShapes set("Geomwkb", "T");
    set.ResetTables();
    ZRPath64 poly{{0, 0}, {1000, 0}, {1500, 700}, {0, 900}, {0, 0}};
    int64_t a = set.AddPolygon(poly, 1, "");
    // The variable is set around the second add only. The environment belongs to the whole
    // process, so leaving it set could change how later tests insert their polygons.
    setenv("ZRGEOMSEG_DB_INSERT_POLYGON_DIRECT_WKB", "off", 1);
    int64_t b = set.AddPolygon(poly, 1, "");
    unsetenv("ZRGEOMSEG_DB_INSERT_POLYGON_DIRECT_WKB");
    std::string eq;
    // ST_Equals compares the areas covered, not the stored bytes, so it would accept another
    // starting vertex. The next test is the one that compares bytes.
    ASSERT_EQ(set.GetDBLib()->QueryScalar("SELECT ST_Equals(x.geometry, y.geometry) FROM T x, T y WHERE x.id = " +
                                              std::to_string(a) + " AND y.id = " + std::to_string(b) + ";",
                                          eq),
              0);
    EXPECT_EQ(eq, "1");
}

// A polygon's blob is written straight from its vertices: the bytes SpatiaLite makes of the
// same polygon's text, for rings closed once or twice, far from the origin and on both sides.
TEST_F(ShapeSetTest, PolygonBlobsAreTheBytesSpatiaLiteMakes) {
    ZRGeomSegShapes set("Geomblob", "T");
    set.ResetTables();
    // Doubles hold every whole number up to 2^53, so coordinates around 2^52, such as -far + 3,
    // still convert exactly and a difference of 3 is not lost.
    const int64_t far = int64_t{1} << 52;
    const std::vector<ZRPath64> polygons = {
        Square(0, 0, 1000),
        {{0, 0}, {1000, 0}, {1500, 700}, {0, 900}, {0, 0}, {0, 0}},
        {{-far, -far}, {far, -far + 3}, {7, far}, {-far, -far}},
        {{-5, -7}, {-1, -7}, {-1, -2}, {-3, -4}, {-5, -2}, {-5, -7}},
    };
    for (const ZRPath64& p : polygons) {
        SCOPED_TRACE(MakePolygonWkt(p));
        const int64_t id = set.AddPolygon(p, 2.5, "x");
        ASSERT_GT(id, 0);
        std::string same;
        // The comparison is made inside SQL, geometry as hex and the other columns beside it, so a
        // single "1" means that all of them agree. The 3857 matters because the reference system
        // is part of the blob.
        ASSERT_EQ(set.GetDBLib()->QueryScalar("SELECT hex(geometry) = hex(GeomFromText('" + MakePolygonWkt(p) +
                                                  "', 3857)) AND type = 'Polygon' AND dose = 2.5 AND extra = 'x' FROM T "
                                                  "WHERE id = " + std::to_string(id) + ";",
                                              same),
                  0);
        EXPECT_EQ(same, "1");
    }
}

// A set's extent is the box of its rows' geometries as SpatiaLite measures them, whatever kind of
// shape the rows hold, with rows of no or unreadable geometry left out; a set of no measurable
// row keeps the main field's box.
TEST_F(ShapeSetTest, TheExtentIsTheBoxOfEveryKindOfShape) {
    ZRGeomSegShapes set("Geomextent", "E");
    set.ResetTables();
    ZRDBLib* lib = set.GetDBLib();
    // The reference answer, computed by SpatiaLite over all rows. Rows it cannot measure give
    // NULL, which MIN and MAX skip; at least one measurable row is needed, because an empty text
    // cannot be converted to a number.
    auto measured = [&](const std::string& table) {
        ZRRowList rows;
        EXPECT_EQ(lib->QueryRows("SELECT MIN(ST_MinX(ST_Envelope(geometry))), MIN(ST_MinY(ST_Envelope(geometry))), "
                                 "MAX(ST_MaxX(ST_Envelope(geometry))), MAX(ST_MaxY(ST_Envelope(geometry))) FROM " + table + ";",
                                 4, rows),
                  0);
        std::vector<int64_t> box;
        // Fractions are cut toward zero, not rounded down: -60000.5 becomes -60000 and 60000.75
        // becomes 60000.
        for (const std::string& v : rows.at(0)) box.push_back(static_cast<int64_t>(std::trunc(std::stod(v))));
        return box;
    };
    auto extent = [&] {
        ZRExtent e;
        set.GetExtent(e);
        return std::vector<int64_t>{e.minX, e.minY, e.maxX, e.maxY};
    };
    ZRExtent fieldBox;
    // Three rows without a usable geometry: none at all, bytes that are not a geometry, and a
    // text. The set is not empty, yet it must still answer with the main field's box.
    lib->Exec("INSERT INTO E (type, geometry) VALUES ('Polygon', NULL), ('Polygon', X'0001020304'), ('Polygon', 'text');");
    set.GetExtent(fieldBox);
    EXPECT_EQ(fieldBox.maxX, 100000000);

    EXPECT_GT(set.AddPoint({-7001, 3}, 1, ""), 0);
    EXPECT_GT(set.AddPolygon({{0, 0}, {1000, 0}, {1500, 700}, {0, 900}, {0, 0}}, 1, ""), 0);
    EXPECT_GT(set.AddPolygonLine({{-300, -20}, {4000, 90}, {4100, 5000}}, 1, ""), 0);
    EXPECT_GT(set.AddCircle({20000, 20000}, 777.3, 1, ""), 0);
    EXPECT_GT(set.AddEllipse({-20000, 5000}, 900.5, 300.25, 0.5, 1, ""), 0);
    EXPECT_GT(set.AddRing({5000, -30000}, 100, 1234.5, 1, ""), 0);
    EXPECT_GT(set.AddRingArc({9000, 9000}, 100, 2000, 0.2, 1.7, 1, ""), 0);
    EXPECT_GT(set.AddSector({-9000, -9000}, 3333.3, 3.5, 5.8, 1, ""), 0);
    // Written by SQL to get a polygon with a hole and a multipolygon. The hole lies inside its
    // outer ring's box and must not change it, while both parts of the multipolygon count: one
    // gives the largest x, the other the smallest y.
    lib->Exec("INSERT INTO E (type, geometry) VALUES ('Polygon', GeomFromText('POLYGON((-50000 -1, 0 -1, 0 60000.75, "
              "-50000 -1), (-40000 0, -1 0, -1 50000, -40000 0))', 3857)), ('Polygon', GeomFromText('MULTIPOLYGON(((70000.9 1, "
              "70001 1, 70001 2, 70000.9 1)), ((1 -60000.5, 2 -60000.5, 2 -59999, 1 -60000.5)))', 3857));");
    const std::vector<int64_t> box = measured("E");
    // The two rows written by SQL set all four sides: -50000 and 60000.75 come from the polygon,
    // 70001 and -60000.5 from the multipolygon. The other shapes are hidden inside, which is why
    // each is measured alone below.
    EXPECT_EQ(box, (std::vector<int64_t>{-50000, -60000, 70001, 60000}));
    EXPECT_EQ(extent(), box);
    // Each kind alone, so that one kind's box is not hidden by another's.
    ZRRowList ids;
    ASSERT_EQ(lib->QueryRows("SELECT id FROM E WHERE ST_MinX(ST_Envelope(geometry)) IS NOT NULL;", 1, ids), 0);
    // Eight added shapes and the two written by SQL; the three unreadable rows are filtered out.
    ASSERT_EQ(ids.size(), 10u);
    for (const ZRRow& id : ids) {
        SCOPED_TRACE(id[0]);
        // Each round keeps one measurable row together with the unreadable ones. CREATE TABLE AS
        // copies columns and rows but no triggers, so this table does not have what the original
        // was set up with.
        lib->Exec("DROP TABLE IF EXISTS Alone; CREATE TABLE Alone AS SELECT * FROM E WHERE id = " + id[0] +
                  " OR geometry IS NULL OR ST_MinX(ST_Envelope(geometry)) IS NULL;");
        ZRGeomSegShapes alone("Geomextent", "Alone");
        ZRExtent e;
        alone.GetExtent(e);
        EXPECT_EQ((std::vector<int64_t>{e.minX, e.minY, e.maxX, e.maxY}), measured("Alone"));
    }
}

// Every table of the file and every index entry as text (change times left out).
std::string FileContent(ZRGeomSegShapes& set, const std::string& table) {
    std::string out;
    ZRRowList rows;
    // Appends the rows of one query, values separated by bars and rows by line ends. The queries
    // that can give several rows of data sort them, so two equal tables give equal text.
    auto add = [&](const std::string& sql, int n) {
        rows.clear();
        EXPECT_EQ(set.GetDBLib()->QueryRows(sql, n, rows), 0) << sql;
        for (const ZRRow& r : rows) {
            for (const std::string& v : r) out += v + "|";
            out += "\n";
        }
    };
    // quote() writes numbers as SQL literals and keeps NULL apart from an empty text; hex() makes
    // the geometry blob comparable byte for byte.
    add("SELECT id, type, quote(dose), centerX, centerY, radius1, radius2, quote(angle1), quote(angle2), extra, "
        "hex(geometry) FROM " + table + " ORDER BY id;", 11);
    add("SELECT pkid, xmin, xmax, ymin, ymax FROM idx_" + table + "_geometry ORDER BY pkid;", 5);
    // Lists the table together with its indexes and triggers by their full SQL, so a trigger that
    // is missing or differs after a bulk add shows up as a difference.
    add("SELECT name, sql FROM sqlite_master WHERE tbl_name = '" + table + "' ORDER BY name;", 2);
    add("SELECT * FROM geometry_columns WHERE f_table_name = lower('" + table + "');", 6);
    add("SELECT last_insert IS NOT NULL FROM geometry_columns_time WHERE f_table_name = lower('" + table + "');", 1);
    return out;
}

// Adds between BeginBulkAdd and EndBulkAdd leave the rows, the spatial index, the triggers and
// the metadata single adds leave: an empty table's index packed at once, a second bulk onto
// rows already indexed row by row; a save during a bulk add ends it first.
TEST_F(ShapeSetTest, BulkAddsLeaveWhatSingleAddsLeave) {
    ZRGeomSegShapes single("Geombulk", "Single");
    ZRGeomSegShapes bulk("Geombulk", "Bulk");
    single.ResetTables();
    bulk.ResetTables();
    testing::internal::CaptureStdout();
    // Round 0 fills an empty table and ends with EndBulkAdd; round 1 adds to the rows already
    // there and ends with a save. Both sets get the same shapes in the same order, so their ids
    // must match too.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(bulk.BeginBulkAdd(), 0);
        EXPECT_TRUE(bulk.GetDBLib()->InBulkAdd());
        for (ZRGeomSegShapes* set : {&single, &bulk}) {
            FillAllKinds(*set, 300 + round * 40);
            // The R-tree keeps 32-bit floats, which near 9000000000 are 1024 apart, so this bound
            // cannot be stored exactly. The bulk path must round it just as the triggers do, or
            // the index entries differ.
            ASSERT_GT(set->AddPolygon({{0, 0}, {9000000000, 0}, {0, -7}, {0, 0}, {0, 0}}, 3, ""), 0);
        }
        if (round == 0)
            ASSERT_EQ(bulk.EndBulkAdd(), 0);
        else
            ASSERT_TRUE(bulk.SaveMemoryDb());
        EXPECT_FALSE(bulk.GetDBLib()->InBulkAdd());
    }
    testing::internal::GetCapturedStdout();
    std::string content = FileContent(bulk, "Bulk");
    // The names differ only by the table, so renaming makes the two texts comparable. The second
    // loop is for the lower-case names in the geometry metadata. Each loop ends because the new
    // word does not contain the old one.
    for (size_t at; (at = content.find("Bulk")) != std::string::npos;) content.replace(at, 4, "Single");
    for (size_t at; (at = content.find("bulk")) != std::string::npos;) content.replace(at, 4, "single");
    EXPECT_EQ(content, FileContent(single, "Single"));
    // SQLite's own check of the R-tree's structure, since the right entries could still sit in a
    // badly built tree.
    EXPECT_EQ(Scalar(bulk, "SELECT rtreecheck('idx_Bulk_geometry');"), "ok");
    // The triggers are back: a single add is indexed again.
    const int64_t id = bulk.AddPolygon(Square(5, 5, 5), 1, "");
    EXPECT_EQ(Scalar(bulk, "SELECT count(*) FROM idx_Bulk_geometry WHERE pkid = " + std::to_string(id) + ";"), "1");
    EXPECT_EQ(FileScalar(DbFile("Geombulk"), "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'Bulk';"),
              "8");
}

// A bulk add's rows go into one transaction of its own, which its end, a save or a reset of the
// table commits; inside a transaction the caller began, they go into that one, left open.
TEST_F(ShapeSetTest, BulkAddsWriteInOneTransaction) {
    ZRGeomSegShapes set("Geomtx", "Rows");
    set.ResetTables();
    sqlite3* db = set.GetDBLib()->GetDb();
    testing::internal::CaptureStdout();
    // The order counts: the reset comes after the save, and the check behind the loop relies on
    // the file still holding the saved rows then.
    for (const char* end : {"EndBulkAdd", "SaveMemoryDb", "ResetTables"}) {
        SCOPED_TRACE(end);
        ASSERT_EQ(set.BeginBulkAdd(), 0);
        FillAllKinds(set, 20);
        // SQLite reports 0 here while an explicit transaction is open and nonzero once it has been
        // committed or rolled back.
        EXPECT_EQ(sqlite3_get_autocommit(db), 0);
        if (std::string(end) == "EndBulkAdd") EXPECT_EQ(set.EndBulkAdd(), 0);
        else if (std::string(end) == "SaveMemoryDb") EXPECT_TRUE(set.SaveMemoryDb());
        else EXPECT_EQ(set.ResetTables(), 0);
        EXPECT_NE(sqlite3_get_autocommit(db), 0);
    }
    // The last round emptied the table after the save, so rows found here show that the save wrote
    // them and that the reset did not reach the file.
    EXPECT_EQ(FileScalar(DbFile("Geomtx"), "SELECT count(*) > 0 FROM Rows;"), "1");  // the save's rows
    ASSERT_EQ(set.GetDBLib()->Exec("BEGIN;"), SQLITE_OK);
    ASSERT_EQ(set.BeginBulkAdd(), 0);
    const int64_t id = set.AddPolygon(Square(1, 1, 3), 1, "");
    EXPECT_EQ(set.EndBulkAdd(), 0);
    // The transaction was begun by the caller, so the end of the bulk add must leave it open. Had
    // it been committed, the COMMIT below would fail for want of a transaction.
    EXPECT_EQ(sqlite3_get_autocommit(db), 0);
    ASSERT_EQ(set.GetDBLib()->Exec("COMMIT;"), SQLITE_OK);
    EXPECT_EQ(Scalar(set, "SELECT count(*) FROM idx_Rows_geometry WHERE pkid = " + std::to_string(id) + ";"), "1");
    testing::internal::GetCapturedStdout();
}

TEST_F(ShapeSetTest, SetsOnOneFileShareOneCopyAndGetTheirOwnRowIds) {
    ZRGeomSegShapes a("Geomshare", "A");
    ZRGeomSegShapes b("Geomshare", "B");
    a.ResetTables();
    b.ResetTables();
    // Both sets work on the same connection, not merely on the same file, so a table created
    // through one is seen at once through the other.
    ASSERT_EQ(a.GetDBLib()->GetDb(), b.GetDBLib()->GetDb());
    a.GetDBLib()->Exec("CREATE TABLE seen_by_b (v);");
    EXPECT_TRUE(ZRDBUtils::TableExists(b.GetDBLib()->GetDb(), "seen_by_b"));

    // Four sets on the same table, inserting from four threads.
    std::vector<std::unique_ptr<ZRGeomSegShapes>> sets;
    for (int i = 0; i < 4; ++i) sets.push_back(std::make_unique<ZRGeomSegShapes>("Geomshare", "A"));
    // Sized before the threads start: each thread appends to its own inner list and the outer one
    // does not move, so no lock is needed.
    std::vector<std::vector<std::pair<int64_t, std::string>>> ids(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // t is captured by value because the loop variable changes while the threads run. The
            // rest is captured by reference and outlives them, as they are joined below.
            for (int i = 0; i < 200; ++i) {
                std::string extra = std::to_string(t) + ":" + std::to_string(i);
                int64_t id = i % 2 ? sets[t]->AddPoint({i, t}, 1, extra) : sets[t]->AddPolygon(Square(i, t, 10), 1, extra);
                ids[t].emplace_back(id, extra);
            }
        });
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    for (auto& list : ids)
        for (auto& [id, extra] : list) {
            EXPECT_GT(id, 0);
            all.insert(id);
            std::string stored;
            a.GetDBLib()->QueryScalar("SELECT extra FROM A WHERE id = " + std::to_string(id) + ";", stored);
            // SQLite keeps the last row id per connection, and these threads share one. If an add
            // read it after another thread's insert, it would return an id whose row carries the
            // other thread's text.
            EXPECT_EQ(stored, extra);
        }
    // 4 threads times 200 adds; an id handed out twice would leave the set smaller.
    EXPECT_EQ(all.size(), 800u);
}

TEST_F(ShapeSetTest, UnopenableDatabaseGivesError5) {
    // "db" is a regular file: no database file can be created below it.
    m_dir.writeFile("db", "not a folder");
    ZRGeomSegShapes set("Geomx", "T");
    EXPECT_EQ(set.lastError, ZRErrDatabase);
    // A set without a database stays usable as an object: adds are refused and a walk ends at
    // once.
    EXPECT_EQ(set.AddPoint({0, 0}, 1, ""), -2);
    EXPECT_EQ(set.FirstShape(), ZRInvalid::Instance());
}

TEST_F(ShapeSetTest, NamesFromCellsStayInsideTheDatabaseFolder) {
    // The names carry a step to the parent folder, a path separator, quotes and a second SQL
    // statement.
    ZRGeomSegShapes set("../Geom'x;y/z", "Orig'; DROP TABLE x;--");
    ASSERT_EQ(set.lastError, 0);
    set.ResetTables();
    EXPECT_GE(set.AddPoint({1, 1}, 1, ""), 1);
    ASSERT_TRUE(set.SaveMemoryDb());
    int files = 0;
    // Exactly one entry may be in the folder, so a journal or other leftover file would fail the
    // test as well.
    for (auto& entry : std::filesystem::directory_iterator(m_dir.path() / "db")) {
        ++files;
        EXPECT_EQ(entry.path().extension(), ".db");
    }
    EXPECT_EQ(files, 1);
    // Taken literally, the name would lead out of db into this folder and create z there.
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "Geom'x;y"));
    // The table is looked up by the name the set reports, which need not be the text passed in.
    EXPECT_TRUE(ZRDBUtils::TableExists(set.GetDBLib()->GetDb(), set.GetTbName()));
}

TEST_F(ShapeSetTest, WalksPagesAndSubFieldsAndSkipsForeignRows) {
    ZRGeomSegShapes set("Georead", "R");
    set.ResetTables();
    ZRExtent empty;
    set.GetExtent(empty);
    EXPECT_EQ(empty.maxX, 100000000);
    // The table has no xNum and yNum columns yet; that gives an empty map and not an error.
    EXPECT_TRUE(set.ListSubFields().empty());

    ZRDBLib* lib = set.GetDBLib();
    // 150 rows of an unknown kind, written by someone else, then good rows.
    for (int i = 0; i < 150; ++i)
        lib->Exec("INSERT INTO R (type, dose, geometry) VALUES ('polygon', 1, GeomFromText('POINT(1 1)', 3857));");
    for (int i = 0; i < 250; ++i) set.AddPoint({i, 0}, 1, "");
    lib->Exec("INSERT INTO R (type, dose, geometry) VALUES ('Point', 'abc', GeomFromText('POINT(2 2)', 3857));");
    // Has neither centre nor radius, so it cannot become a circle and is skipped, like the point
    // above whose dose is a text.
    lib->Exec("INSERT INTO R (type, geometry) VALUES ('Circle', GeomFromText('POINT(3 3)', 3857));");
    // The polygon lies nowhere near the stored centre, so the checks below can tell which values
    // come from the columns and which from the geometry.
    lib->Exec("INSERT INTO R (type, dose, centerX, centerY, radius1, geometry) VALUES ('Circle', NULL, 1500.7, -2.9, 300,"
              " GeomFromText('POLYGON((10.9 10.9, 20.5 10.9, 20.5 20.5, 10.9 10.9))', 3857));");
    testing::internal::CaptureStdout();
    int n = 0;
    ZRShapeInterface* last = nullptr;
    for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape()) {
        ++n;
        last = s;
    }
    std::string log = testing::internal::GetCapturedStdout();
    // The 250 points and the last circle. The 150 foreign rows fill more than a whole page, so a
    // page without one usable row must not end the walk.
    EXPECT_EQ(n, 251);
    ASSERT_NE(last, nullptr);
    EXPECT_NE(log.find("unknown type 'polygon'"), std::string::npos);
    EXPECT_EQ(set.FirstShape()->GetType(), ZRShapePoint);  // the walk can start again

    // The last row: a circle with a fractional center and a NULL dose.
    ZRShapeInterface* circle = nullptr;
    for (ZRShapeInterface* s = set.FirstShape(); s->GetType() != ZRShapeInvalid; s = set.NextShape())
        if (s->GetType() == ZRShapeCircle) {
            circle = s;  // valid until the next page load
            break;
        }
    ASSERT_NE(circle, nullptr);
    ZRPoint64 c;
    static_cast<ZRCircle*>(circle)->GetCenter(c);
    // The centre is cut toward zero: 1500.7 gives 1500 and -2.9 gives -2, where rounding down
    // would give -3.
    EXPECT_EQ(c, ZRPoint64(1500, -2));
    EXPECT_EQ(circle->GetDose(), 0.0);
    // The box comes from the geometry, 10.9 to 20.5 cut to 10 and 20, not from the centre and
    // radius.
    EXPECT_EQ(circle->minX, 10);
    EXPECT_EQ(circle->maxY, 20);

    // Sub fields: rows in (1, 0), (0, 1), (2, 1), and rows without numbers.
    lib->Exec("ALTER TABLE R ADD COLUMN xNum integer; ALTER TABLE R ADD COLUMN yNum integer;");
    lib->Exec("UPDATE R SET xNum = 1, yNum = 0 WHERE id % 3 = 0 AND type = 'Point';");
    lib->Exec("UPDATE R SET xNum = 0, yNum = 1 WHERE id % 3 = 1 AND type = 'Point';");
    // The foreign rows hold ids 1 to 150, so 160 is a point. As 160 % 3 is 1, the line above put
    // it in (0, 1), and this moves it to (2, 1).
    lib->Exec("UPDATE R SET xNum = 2, yNum = 1 WHERE id = 160;");
    ZRSubFieldMap map = set.ListSubFields();
    // The map goes from yNum to the xNum values found there: row 0 has column 1, row 1 has columns
    // 0 and 2. Rows whose numbers are NULL do not appear.
    EXPECT_EQ(map, (ZRSubFieldMap{{0, {1}}, {1, {0, 2}}}));
    EXPECT_EQ(set.CountShapesInSubField(2, 1), 1);
    EXPECT_EQ(set.CountShapesInSubField(5, 5), 0);
    int64_t expected = set.CountShapesInSubField(1, 0);
    int64_t walked = 0;
    for (ZRShapeInterface* s = set.FirstShapeInSubField(1, 0); s->GetType() != ZRShapeInvalid;
         s = set.NextShapeInSubField(1, 0))
        ++walked;
    EXPECT_EQ(walked, expected);
    // Keeps the comparison above from passing with both counts at zero. The points with ids 153,
    // 156 and so on to 399 are in (1, 0), 83 in all.
    EXPECT_GT(walked, 50);
}

}  // namespace
