// Conversion steps 1 to 8 on a small sample layer: the rows of every table, and the area of the
// sub-field pieces per cell against GEOS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "DbFixture.h"
#include "GeosOracle.h"
#include "ZRGeomSegShapes.h"
#include "db/GeometryText.h"

namespace {

ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

class StepsTest : public LayerSetFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        OpenSet("Geomsteps");
        ctx.options.mainFieldOriginX = 0;
        ctx.options.mainFieldOriginY = 0;
        ctx.options.mainFieldSizeX = 10000;
        ctx.options.mainFieldSizeY = 10000;
        ctx.options.subFieldSizeX = 1000;
        ctx.options.subFieldSizeY = 1000;
    }
    int32_t RunSteps(const std::string& T, int upTo = 8) { return RunStepsUpTo(T, ctx, upTo); }
    void AddSampleLayer() {
        testing::internal::CaptureStdout();
        ASSERT_EQ(set->AddPolygon(Rect(100, 100, 600, 600), 1.0, "A"), 1);
        ASSERT_EQ(set->AddPolygon(Rect(500, 500, 1500, 900), 2.0, "B"), 2);
        ASSERT_EQ(set->AddPolygon(Rect(3000, 3000, 3400, 3400), 1.0, "C"), 3);
        ASSERT_EQ(set->AddCircle({5500, 5500}, 300, 1.0, "small"), 4);
        ASSERT_EQ(set->AddPolygon(Rect(3300, 3300, 3700, 3700), 1.0, "D"), 5);
        ASSERT_EQ(set->AddCircle({1500, 5000}, 1200, 1.0, "big"), 6);
        ASSERT_EQ(set->AddPolygon(Rect(9500, 5000, 10500, 5500), 1.0, "border"), 7);
        ASSERT_EQ(set->AddPoint({2500, 2500}, 1.0, "pt"), 8);
        ASSERT_EQ(set->AddPolygon(Rect(3600, 3600, 4000, 4000), 1.0, "E"), 9);
        // A frame of four rectangles whose union has a hole.
        ASSERT_EQ(set->AddPolygon(Rect(7200, 7200, 7400, 7800), 1.0, "left"), 10);
        ASSERT_EQ(set->AddPolygon(Rect(7600, 7200, 7800, 7800), 1.0, "right"), 11);
        ASSERT_EQ(set->AddPolygon(Rect(7400, 7200, 7600, 7400), 1.0, "bottom"), 12);
        ASSERT_EQ(set->AddPolygon(Rect(7400, 7600, 7600, 7800), 1.0, "top"), 13);
        // A polyline whose first segment lies on the grid line x = 6000.
        ASSERT_EQ(set->AddPolygonLine({{6000, 100}, {6000, 2500}, {7500, 2500}}, 1.0, "line"), 14);
        // A self-intersecting bow tie.
        ASSERT_EQ(set->AddPolygon({{4000, 8000}, {5000, 9000}, {5000, 8000}, {4000, 9000}, {4000, 8000}}, 1.0, "bowtie"), 15);
        testing::internal::GetCapturedStdout();
    }

    ZRConvertContext ctx;
};

TEST_F(StepsTest, SampleLayerGivesTheExpectedRows) {
    AddSampleLayer();
    testing::internal::CaptureStdout();
    ASSERT_EQ(RunSteps("Cut_1"), 0);
    testing::internal::GetCapturedStdout();

    // Step 1: one row per piece; the polyline as two segments; the border rectangle cut.
    EXPECT_EQ(Scalar("SELECT count(*) FROM org_Cut_1;"), "16");
    EXPECT_EQ(Scalar("SELECT type || ' ' || centerX || ' ' || radius1 FROM org_Cut_1 WHERE orgID = 4;"), "Circle 5500 300");
    EXPECT_EQ(Scalar("SELECT type || ' ' || ST_MaxX(geometry) FROM org_Cut_1 WHERE orgID = 7;"), "Polygon 10000.0");
    EXPECT_EQ(Scalar("SELECT group_concat(ST_AsText(geometry), ';') FROM org_Cut_1 WHERE orgID = 14;"),
              "LINESTRING(6000 100, 6000 2500);LINESTRING(6000 2500, 7500 2500)");
    EXPECT_EQ(Scalar("SELECT ST_GeometryType(geometry) || ' ' || ST_Area(geometry) FROM org_Cut_1 WHERE orgID = 15;"),
              "MULTIPOLYGON 500000.0");  // repaired, not dropped
    EXPECT_EQ(Scalar("SELECT extra FROM org_Cut_1 WHERE orgID = 2;"), "B");

    // Steps 2 to 5: pairs, independent pieces, groups, one union per group.
    auto pairs = Rows("SELECT id1, id2 FROM intersections_Cut_1 ORDER BY id1, id2;", 2);
    std::vector<std::string> flat;
    for (auto& r : pairs) flat.push_back(r[0] + "-" + r[1]);
    EXPECT_EQ(flat, (std::vector<std::string>{"1-2", "3-5", "5-9", "10-12", "10-13", "11-12", "11-13", "14-15"}));
    EXPECT_EQ(Scalar("SELECT group_concat(id) FROM (SELECT id FROM independent_Cut_1 ORDER BY id);"), "4,6,7,8,16");
    EXPECT_EQ(Scalar("SELECT group_concat(groupID || ':' || id1 || '-' || id2) FROM (SELECT * FROM mergegroups_Cut_1 "
                     "ORDER BY id1, id2);"),
              "1:1-2,3:3-5,3:5-9,10:10-12,10:10-13,10:11-12,10:11-13,14:14-15");
    EXPECT_EQ(Scalar("SELECT group_concat(groupID) FROM (SELECT groupID FROM mergedshapes_Cut_1 ORDER BY groupID);"),
              "1,3,10,14");
    EXPECT_EQ(Scalar("SELECT ST_Area(geometry) FROM mergedshapes_Cut_1 WHERE groupID = 10;"), "320000.0");
    EXPECT_EQ(Scalar("SELECT group_concat(id) FROM independent_Cut_1 WHERE issmallcircle = 1;"), "4");

    // Step 7: independent pieces that are not small circles, and the unions.
    EXPECT_EQ(Scalar("SELECT group_concat(id || ':' || ifnull(orgID, '-') || ':' || ifnull(groupID, '-')) FROM "
                     "(SELECT * FROM mainfieldshapes_Cut_1 ORDER BY id);"),
              "1:-:1,3:-:3,6:6:-,7:7:-,8:8:-,10:-:10,14:-:14,16:16:-");
    // Its statement as files hold it (the table made from the query, then given groupID).
    EXPECT_EQ(Scalar("SELECT sql FROM sqlite_master WHERE name = 'mainfieldshapes_Cut_1';"),
              "CREATE TABLE mainfieldshapes_Cut_1(\n  id INT,\n  orgID INT,\n  geometry\n, groupID integer)");

    // Step 8: the hole stays a hole; the line on the grid line is kept once per cell.
    EXPECT_EQ(Scalar("SELECT count(*) FROM subfieldshapes_Cut_1 WHERE groupID = 10;"), "1");
    EXPECT_EQ(Scalar("SELECT ST_NumInteriorRing(geometry) || ' ' || ST_Area(geometry) FROM subfieldshapes_Cut_1 "
                     "WHERE groupID = 10;"),
              "1 320000.0");
    EXPECT_EQ(Scalar("SELECT group_concat(ST_AsText(geometry), ';') FROM (SELECT geometry FROM subfieldshapes_Cut_1 "
                     "WHERE groupID = 14 ORDER BY id);"),
              "LINESTRING(6000 100, 6000 1000);LINESTRING(6000 1000, 6000 2000);LINESTRING(6000 2000, 6000 2500);"
              "LINESTRING(6000 2500, 7000 2500);LINESTRING(7000 2500, 7500 2500)");
    EXPECT_EQ(Scalar("SELECT ST_AsText(geometry) FROM subfieldshapes_Cut_1 WHERE orgID = 8;"), "POINT(2500 2500)");
    EXPECT_EQ(Scalar("SELECT count(*) FROM subfieldshapes_Cut_1 WHERE orgID = 4;"), "0");  // small circle stays whole
}

// Small circles are marked, put back into the sub fields (reverse tone) and into the result
// table page by page: with more circles than a page holds and other shapes between them, every
// small circle comes through each step once, in shape order.
TEST_F(StepsTest, SmallCirclesOverSeveralPagesComeThroughEachStepOnce) {
    testing::internal::CaptureStdout();
    for (int k = 0; k < 250; ++k) {
        const int64_t x = 150 + 300 * (k % 30), y = 150 + 300 * (k / 30);
        ASSERT_GT(set->AddCircle({x, y}, 50, 1.0, "c"), 0);
        if (k % 7 == 0) {
            ASSERT_GT(set->AddPolygon(Rect(x + 80, y - 20, x + 120, y + 20), 1.0, "box"), 0);
        }
    }
    ASSERT_GT(set->AddCircle({5000, 9500}, 400, 1.0, "across"), 0);  // over a sub-field line: not small
    ASSERT_EQ(RunSteps("Cut_P"), 0);
    const std::string small = Scalar("SELECT group_concat(id) FROM (SELECT id FROM org_Cut_P WHERE type = 'Circle' AND "
                                     "radius1 = 50 ORDER BY id);");
    ASSERT_EQ(Scalar("SELECT count(*) FROM org_Cut_P WHERE type = 'Circle' AND radius1 = 50;"), "250");
    EXPECT_EQ(Scalar("SELECT group_concat(id) FROM (SELECT id FROM independent_Cut_P WHERE issmallcircle = 1 ORDER BY id);"),
              small);
    ASSERT_EQ(Lib().MergeSmallCircleToSubField("Cut_P", ctx), 0);
    EXPECT_EQ(Scalar("SELECT group_concat(orgID) FROM (SELECT orgID FROM subfieldshapes_Cut_P WHERE orgID IN "
                     "(SELECT id FROM independent_Cut_P WHERE issmallcircle = 1) ORDER BY id);"),
              small);
    ASSERT_EQ(Lib().CreateFinalTable("Cut_P"), 0);
    ASSERT_EQ(Lib().MergeSmallCircleToNewShapes("Cut_P", ctx), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Scalar("SELECT group_concat(orgID) FROM (SELECT orgID FROM Cut_P WHERE type = 'Circle' ORDER BY id);"), small);
}

TEST_F(StepsTest, SubFieldPiecesCoverTheLayerCellByCell) {
    AddSampleLayer();
    testing::internal::CaptureStdout();
    ASSERT_EQ(RunSteps("Cut_2"), 0);
    testing::internal::GetCapturedStdout();
    // The layer as GEOS sees it: the union of the step-1 pieces, small circles aside.
    std::string layer;
    for (auto& row : Rows("SELECT ST_AsText(geometry) FROM org_Cut_2 WHERE orgID <> 4 AND "
                          "ST_Dimension(geometry) = 2;", 1))
        layer = layer.empty() ? row[0] : geos_oracle::Op(layer, row[0], "union");
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) {
            std::string cell = MakePolygonWkt({{i * 1000, j * 1000}, {i * 1000 + 1000, j * 1000}, {i * 1000 + 1000, j * 1000 + 1000},
                                               {i * 1000, j * 1000 + 1000}, {i * 1000, j * 1000}});
            double expected = geos_oracle::Area(geos_oracle::Op(layer, cell, "intersection"));
            double got = 0;
            for (auto& row : Rows("SELECT ST_AsText(geometry) FROM subfieldshapes_Cut_2 WHERE ST_Dimension(geometry) = 2 AND "
                                  "ST_Within(geometry, BuildMbr(" + std::to_string(i * 1000) + "," + std::to_string(j * 1000) +
                                  "," + std::to_string(i * 1000 + 1000) + "," + std::to_string(j * 1000 + 1000) + ")) = 1;", 1))
                got += geos_oracle::Area(row[0]);
            // Integer vertices where a piece crosses a cell edge: at most half a unit along that edge.
            EXPECT_NEAR(got, expected, 0.5 * 4 * 1000) << "cell " << i << "," << j;
        }
}

TEST_F(StepsTest, LeftoverTablesAndBadRowsGiveTheirCodes) {
    AddSampleLayer();
    testing::internal::CaptureStdout();
    ASSERT_EQ(RunSteps("Cut_3", 1), 0);
    // A piece without geometry must not pair with everything (-1 is not "true").
    Lib().Exec("INSERT INTO org_Cut_3 (orgID, type, geometry) VALUES (99, 'Polygon', NULL);");
    ASSERT_EQ(Lib().CreateTableInterSections("Cut_3", ctx), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM intersections_Cut_3;"), "8");
    EXPECT_EQ(Lib().InterSectionWithMainField("Cut_3", ctx), ZRErrOrgTable);
    EXPECT_EQ(Lib().CreateTableInterSections("Cut_3", ctx), ZRErrIntersections);
    ASSERT_EQ(Lib().CreateTableIndependent("Cut_3", ctx), 0);
    EXPECT_EQ(Lib().CreateTableIndependent("Cut_3", ctx), ZRErrIndependent);
    // Without the pairs the independent pieces cannot be told.
    Lib().Exec("DROP TABLE independent_Cut_3; DROP TABLE intersections_Cut_3;");
    EXPECT_EQ(Lib().CreateTableIndependent("Cut_3", ctx), ZRErrIndependent);
    testing::internal::GetCapturedStdout();
}

// A polygon whose stored geometry cannot be read fails step 1 rather than vanishing from it,
// whether the damage is in the rings or in the blob's frame; the shapes before it are written.
TEST_F(StepsTest, UnreadableSourceGeometryFailsStepOne) {
    const std::string table = QuoteIdent(Lib().GetTableName());
    for (const char* damage : {"substr(geometry, 1, 60) || X'FE'", "X'00010203'"}) {
        SCOPED_TRACE(damage);
        set->ResetTables();
        AddSampleLayer();
        // The geometry column's checks would refuse the damaged blob.
        for (const ZRRow& trigger : Rows("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" +
                                             Lib().GetTableName() + "';", 1))
            ASSERT_EQ(Lib().Exec("DROP TRIGGER " + QuoteIdent(trigger[0]) + ";"), SQLITE_OK);
        ASSERT_EQ(Lib().Exec("UPDATE " + table + " SET geometry = " + damage + " WHERE id = 3;"), SQLITE_OK);
        testing::internal::CaptureStdout();
        Lib().ResetTablesOf("Cut_bad");
        EXPECT_EQ(Lib().InterSectionWithMainField("Cut_bad", ctx), ZRErrOrgTable);
        testing::internal::GetCapturedStdout();
        // The shapes before it stay written.
        EXPECT_EQ(Scalar("SELECT group_concat(orgID) FROM (SELECT orgID FROM org_Cut_bad ORDER BY id);"), "1,2");
    }
}

// Step 1 copies a row's values as they are, whichever way its pieces are made (a polygon as it
// stands, one cut by the field border, a line split into segments, a circle's outline): doses
// keep every digit, an extra text keeps its quotes, and an empty extra becomes NULL; the pieces
// keep the source order.
TEST_F(StepsTest, StepOneCopiesTheSourceValuesExactly) {
    AddSampleLayer();
    const std::string table = QuoteIdent(Lib().GetTableName());
    // 0.1 + 0.2 and 1 / 3 need 17 significant digits.
    ASSERT_EQ(Lib().Exec("UPDATE " + table + " SET dose = 0.1 + 0.2, extra = 'it''s' WHERE id IN (1, 7);"), SQLITE_OK);
    ASSERT_EQ(Lib().Exec("UPDATE " + table + " SET dose = 1.0 / 3 WHERE id IN (4, 14);"), SQLITE_OK);
    ASSERT_EQ(Lib().Exec("UPDATE " + table + " SET extra = '' WHERE id = 8;"), SQLITE_OK);
    testing::internal::CaptureStdout();
    ASSERT_EQ(RunSteps("Cut_v", 1), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Scalar("SELECT group_concat(DISTINCT orgID) FROM org_Cut_v WHERE dose IN (0.1 + 0.2, 1.0 / 3);"), "1,4,7,14");
    const std::string differing = "SELECT count(*) FROM org_Cut_v o JOIN " + table + " s ON s.id = o.orgID WHERE ";
    EXPECT_EQ(Scalar(differing + "o.dose IS NOT s.dose OR o.centerX IS NOT s.centerX OR o.radius1 IS NOT s.radius1;"), "0");
    EXPECT_EQ(Scalar(differing + "o.extra IS NOT nullif(s.extra, '');"), "0");
    EXPECT_EQ(Scalar("SELECT quote(extra) FROM org_Cut_v WHERE orgID = 7;"), "'it''s'");
    EXPECT_EQ(Scalar("SELECT quote(extra) FROM org_Cut_v WHERE orgID = 8;"), "NULL");
    // The pieces in source order, those clipped through SQL (7, 15) among those that stand as they are.
    EXPECT_EQ(Scalar("SELECT group_concat(orgID) FROM (SELECT orgID FROM org_Cut_v ORDER BY id);"),
              "1,2,3,4,5,6,7,8,9,10,11,12,13,14,14,15");
}

TEST_F(StepsTest, ShapesLeftOfTheOriginAndMultiPointsAreCut) {
    ctx.options.mainFieldOriginX = -5000;
    ctx.options.mainFieldOriginY = -5000;
    testing::internal::CaptureStdout();
    ASSERT_EQ(set->AddPolygon(Rect(-4500, -4500, -2500, -3500), 1.0, ""), 1);
    ASSERT_EQ(RunSteps("Cut_4", 7), 0);
    Lib().Exec("INSERT INTO mainfieldshapes_Cut_4 (id, orgID, geometry) VALUES (50, 50, "
               "GeomFromText('MULTIPOINT((1 1), (2 2))', 3857));");
    ASSERT_EQ(Lib().CreateTableSubFieldShapes("Cut_4", ctx), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Scalar("SELECT count(*) || ' ' || sum(ST_Area(geometry)) FROM subfieldshapes_Cut_4 WHERE orgID = 1;"),
              "6 2000000.0");
    EXPECT_EQ(Scalar("SELECT group_concat(ST_AsText(geometry), ';') FROM subfieldshapes_Cut_4 WHERE orgID = 50;"),
              "POINT(1 1);POINT(2 2)");
}

// Clipping to the main field [0, 10000)^2: the field owns its lower and left borders; what only
// touches it, or lies on its upper or right border, adds nothing; unreadable geometry fails.
TEST_F(StepsTest, ClipToTheMainFieldKeepsWhatTheFieldOwns) {
    using Kind = ZRDBLib::ClipKind;
    struct Case {
        const char* name;
        std::string wkt;
        Kind kind;
        int32_t code;
        size_t pieces;
        bool contained;
    };
    const Case cases[] = {
        {"inside", MakePolygonWkt(Rect(100, 100, 900, 900)), Kind::Areal, 0, 1, true},
        {"touching the right border", MakePolygonWkt(Rect(10000, 100, 10500, 900)), Kind::Areal, 0, 0, false},
        {"touching the upper right corner", MakePolygonWkt(Rect(10000, 10000, 10500, 10500)), Kind::Areal, 0, 0, false},
        {"crossing the left border", MakePolygonWkt(Rect(-500, 100, 500, 900)), Kind::Areal, 0, 1, false},
        {"ring with a hole inside", "POLYGON((100 100, 900 100, 900 900, 100 900, 100 100), (300 300, 300 600, 600 600, 600 300, 300 300))",
         Kind::Areal, 0, 1, true},
        {"hole crossing its ring", "POLYGON((100 100, 900 100, 900 900, 100 900, 100 100), (300 300, 300 950, 600 950, 600 300, 300 300))",
         Kind::Areal, 0, 1, true},
        {"ring drawn as one keyhole outline",
         "POLYGON((100 100, 900 100, 900 900, 100 900, 100 100, 300 300, 300 600, 600 600, 600 300, 300 300, 100 100))",
         Kind::Areal, 0, 1, true},
        {"polyline inside", "LINESTRING(100 100, 500 300, 500 900)", Kind::Line, 0, 2, true},
        {"polyline crossing itself", "LINESTRING(100 100, 900 900, 900 100, 100 900)", Kind::Line, 0, 5, true},  // split where it crosses
        {"line on the left border", "LINESTRING(0 100, 0 900)", Kind::Line, 0, 1, false},
        {"line on the upper border", "LINESTRING(100 10000, 900 10000)", Kind::Line, 0, 0, false},
        {"line touching the right border", "LINESTRING(10000 100, 10500 100)", Kind::Line, 0, 0, false},
        {"point on the lower border", "POINT(500 0)", Kind::Point, 0, 1, false},
        {"point on the right border", "POINT(10000 500)", Kind::Point, 0, 0, false},
        {"unreadable polygon", "POLYGON((0 0, 10 0))", Kind::Areal, ZRErrOrgTable, 0, false},
        {"beyond the exact range", "POLYGON((0 0, 1e17 0, 1e17 1e17, 0 0))", Kind::Areal, ZRErrOrgTable, 0, false},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        ZRTextList pieces;
        bool contained = false;
        const int32_t code = Lib().ClipToRect(c.wkt, c.kind, {0, 0, 10000, 10000}, pieces, contained);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(pieces.size(), c.pieces) << c.name;
        EXPECT_EQ(contained, c.contained) << c.name;
        // Areal pieces keep the shape's area: a hole stays open, a bad hole is repaired.
        if (c.kind == Kind::Areal && code == 0 && !pieces.empty()) {
            std::string area;
            ASSERT_EQ(Lib().QueryScalar("SELECT ST_Area(GeomFromText('" + pieces[0] + "'));", area), 0);
            EXPECT_EQ(area, Scalar("SELECT ST_Area(ST_Intersection(ST_MakeValid(GeomFromText('" + c.wkt +
                                   "')), BuildMbr(0, 0, 10000, 10000)));")) << c.name;
        }
    }
    testing::internal::GetCapturedStdout();
}

// A rectangle across the field's border gives step 1 the piece the clip query gives it, byte for
// byte: rectangles with sides inside, on and beyond each border, by one unit and by far, wrapped
// either way round from any corner, tiny and larger than the field, touching it from outside or
// lying beside it, in fields at the origin and far from it.
TEST_F(StepsTest, RectanglesAcrossTheBorderGiveThePiecesOfTheClipQuery) {
    struct Field {
        int64_t x, y, w, h;
    };
    const Field fields[] = {{0, 0, 10000, 10000}, {-3000000000000, 5000000000000, 600000, 1000000}, {17, -40, 3, 5}};
    std::mt19937_64 rng(11);
    for (const Field& f : fields) {
        SCOPED_TRACE(f.x);
        set->ResetTables();
        ctx.options.mainFieldOriginX = f.x;
        ctx.options.mainFieldOriginY = f.y;
        ctx.options.mainFieldSizeX = f.w;
        ctx.options.mainFieldSizeY = f.h;
        // One side's coordinate: on, next to or well off either border, or anywhere near the field.
        auto side = [&rng](int64_t lo, int64_t size) {
            const int64_t far = std::max<int64_t>(2, size / 2);
            const int64_t picks[] = {lo - far, lo - 1, lo, lo + 1, lo + size / 3, lo + size - 1, lo + size, lo + size + 1,
                                     lo + size + far};
            std::uniform_int_distribution<size_t> pick(0, std::size(picks));
            const size_t k = pick(rng);
            return k < std::size(picks) ? picks[k] : std::uniform_int_distribution<int64_t>(lo - size, lo + 2 * size)(rng);
        };
        testing::internal::CaptureStdout();
        int added = 0;
        for (int i = 0; i < 700; ++i) {
            int64_t x0 = side(f.x, f.w), x1 = side(f.x, f.w), y0 = side(f.y, f.h), y1 = side(f.y, f.h);
            if (i % 4 == 0) x1 = x0 + 1 + static_cast<int64_t>(rng() % 3);  // narrow
            if (x0 == x1 || y0 == y1) continue;
            if (x0 > x1) std::swap(x0, x1);
            if (y0 > y1) std::swap(y0, y1);
            ZRPath64 ring{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
            if (rng() % 2) std::reverse(ring.begin(), ring.end());
            std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(rng() % 4), ring.end());
            ring.push_back(ring.front());
            ASSERT_GT(set->AddPolygon(ring, 1.0, ""), 0);
            ++added;
        }
        ASSERT_EQ(RunSteps("Cut_r", 1), 0);
        testing::internal::GetCapturedStdout();
        const ZRExtent field{f.x, f.y, f.x + f.w, f.y + f.h};
        const ZRRowList sources =
            Rows("SELECT id, 0, ST_MinX(geometry) >= " + std::to_string(f.x) + " AND ST_MaxX(geometry) <= " +
                     std::to_string(f.x + f.w) + " AND ST_MinY(geometry) >= " + std::to_string(f.y) +
                     " AND ST_MaxY(geometry) <= " + std::to_string(f.y + f.h) + " FROM " + QuoteIdent(Lib().GetTableName()) +
                     " ORDER BY id;",
                 3);
        ASSERT_EQ(static_cast<int>(sources.size()), added);
        int across = 0, pieces = 0;
        for (const ZRRow& source : sources) {
            if (source[2] == "1") continue;  // inside: stands as it is
            ++across;
            ZRTextList texts;
            bool contained = true;
            ASSERT_EQ(Lib().ClipToRect(ZRSqlValue::OfBlob(BlobOf("SELECT geometry FROM " + QuoteIdent(Lib().GetTableName()) +
                                                                 " WHERE id = " + source[0] + ";")),
                                       ZRDBLib::ClipKind::Areal, field, texts, contained),
                      0);
            EXPECT_FALSE(contained);
            std::string expected;
            for (const std::string& text : texts)
                expected += (expected.empty() ? "" : ",") + Scalar("SELECT hex(GeomFromText('" + text + "', 3857));") + " Polygon";
            pieces += static_cast<int>(texts.size());
            EXPECT_EQ(Scalar("SELECT ifnull(group_concat(hex(geometry) || ' ' || type), '') FROM (SELECT geometry, type FROM "
                             "org_Cut_r WHERE orgID = " + source[0] + " ORDER BY id);"),
                      expected)
                << "source " << source[0];
        }
        EXPECT_GT(across, 300);
        EXPECT_GT(pieces, 150);
    }
}

// A polygon whose stored geometry cannot be read ends sub-field cutting (step 8) and trapezoid
// cutting (step 13) with the step's code, after the rows of the shapes before it, written as they
// would be without it; so with one worker or several.
TEST_F(StepsTest, UnreadablePolygonEndsTheCuttingStepsAfterTheShapesBeforeIt) {
    AddSampleLayer();
    // Damage to the hex text of a polygon blob: rings cut short, an infinite first x.
    using Damage = std::string (*)(std::string);
    const std::pair<const char*, Damage> damages[] = {
        {"rings cut short", [](std::string hex) { return hex.substr(0, 120) + "FE"; }},
        {"infinite coordinate", [](std::string hex) { return hex.replace(102, 16, "000000000000F07F"); }},
    };
    using Step = int32_t (ZRDBLib::*)(const std::string&, ZRConvertContext&);
    struct Cutting {
        int stepsBefore;
        const char* source;
        Step step;
        int32_t code;
        const char* written;
    };
    const Cutting cuttings[] = {
        {7, "mainfieldshapes_", &ZRDBLib::CreateTableSubFieldShapes, ZRErrUnhandledGeometry, "subfieldshapes_"},
        {8, "subfieldshapes_", &ZRDBLib::TrapezoidalCutting, ZRErrCutInsert, ""},
    };
    testing::internal::CaptureStdout();
    for (const Cutting& cutting : cuttings)
        for (uint32_t workers : {1u, 4u})
            for (const auto& [name, damage] : damages) {
                SCOPED_TRACE(std::string(cutting.source) + " " + std::to_string(workers) + " " + name);
                ZRGeomSegSettings::SetWorkerThreads(workers);
                // Cut_bad holds the damaged polygon, Cut_before only the rows before it.
                for (const std::string T : {"Cut_bad", "Cut_before"}) {
                    ASSERT_EQ(RunSteps(T, cutting.stepsBefore), 0);
                    const std::string source = cutting.source + T;
                    const std::string first =
                        Scalar("SELECT min(rowid) FROM " + source + " WHERE rowid > 3 AND GeometryType(geometry) = 'POLYGON';");
                    const std::string hex = Scalar("SELECT hex(geometry) FROM " + source + " WHERE rowid = " + first + ";");
                    ASSERT_EQ(Lib().Exec(T == "Cut_bad" ? "UPDATE " + source + " SET geometry = X'" + damage(hex) +
                                                              "' WHERE rowid = " + first + ";"
                                                        : "DELETE FROM " + source + " WHERE rowid >= " + first + ";"),
                              SQLITE_OK);
                }
                EXPECT_EQ((Lib().*cutting.step)("Cut_bad", ctx), cutting.code);
                ASSERT_EQ((Lib().*cutting.step)("Cut_before", ctx), 0);
                auto rows = [&](const std::string& T) {
                    return Rows("SELECT ifnull(orgID, ''), ifnull(groupID, ''), ST_AsText(geometry) FROM " +
                                    std::string(cutting.written) + T + " ORDER BY rowid;",
                                3);
                };
                const ZRRowList before = rows("Cut_before");
                EXPECT_FALSE(before.empty());
                EXPECT_EQ(rows("Cut_bad"), before);
            }
    ZRGeomSegSettings::SetWorkerThreads(0);
    testing::internal::GetCapturedStdout();
}

// A merged polygon of tens of thousands of points (a field covered with holes) is cut column by
// column: each cell's pieces fill what the polygon fills there, stay inside the cell, and come
// out the same with one worker or four. Holes straddle grid lines, and a slanted outer edge
// crosses them.
TEST_F(StepsTest, LargePolygonWithManyHolesIsCutCellByCell) {
    ZRPaths64 rings{{{10, 1600}, {1600, 10}, {9990, 10}, {9990, 9990}, {10, 9990}, {10, 1600}}};
    double holesPerCell[10][10] = {};
    for (int64_t x = 80; x + 40 < 9990; x += 100)
        for (int64_t y = 80; y + 40 < 9990; y += 100) {
            if (x + y < 1800) continue;  // beyond the slanted edge
            rings.push_back({{x, y}, {x, y + 40}, {x + 40, y + 40}, {x + 40, y}, {x, y}});
            // Its area by cell, a square straddling a grid line shared between two.
            for (int64_t i = x / 1000; i <= (x + 39) / 1000; ++i)
                for (int64_t j = y / 1000; j <= (y + 39) / 1000; ++j) {
                    const int64_t w = std::min(x + 40, (i + 1) * 1000) - std::max(x, i * 1000);
                    const int64_t h = std::min(y + 40, (j + 1) * 1000) - std::max(y, j * 1000);
                    holesPerCell[i][j] += static_cast<double>(w * h);
                }
        }
    ASSERT_GT(rings.size() * 5, 20000u);
    testing::internal::CaptureStdout();
    ASSERT_EQ(set->AddPolygon(Rect(20, 20, 30, 30), 1.0, ""), 1);
    ZRRowList first;
    for (uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        ZRGeomSegSettings::SetWorkerThreads(workers);
        const std::string T = "Cut_large" + std::to_string(workers);
        ASSERT_EQ(RunSteps(T, 7), 0);
        ASSERT_EQ(Lib().Exec("INSERT INTO mainfieldshapes_" + T + " (id, groupID, geometry) VALUES (5, 5, GeomFromText('" +
                             MakeMultiRingPolygonWkt(rings) + "', 3857));"),
                  SQLITE_OK);
        ASSERT_EQ(Lib().CreateTableSubFieldShapes(T, ctx), 0);
        const ZRRowList rows = Rows("SELECT hex(geometry) FROM subfieldshapes_" + T + " WHERE groupID = 5 ORDER BY id;", 1);
        if (first.empty()) first = rows;
        else EXPECT_EQ(rows, first);
        // Valid pieces: no hole runs along its outer ring where the cut crosses it.
        for (const ZRRow& piece : Rows("SELECT ST_AsText(geometry) FROM subfieldshapes_" + T + " WHERE groupID = 5;", 1))
            EXPECT_TRUE(geos_oracle::IsValid(piece[0])) << piece[0].substr(0, 200);
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 10; ++j) {
                const std::string cell = std::to_string(i * 1000) + "," + std::to_string(j * 1000) + "," +
                                         std::to_string(i * 1000 + 1000) + "," + std::to_string(j * 1000 + 1000);
                const double outer = geos_oracle::Area(geos_oracle::Op(
                    MakePolygonWkt(rings[0]), MakePolygonWkt(Rect(i * 1000, j * 1000, i * 1000 + 1000, j * 1000 + 1000)),
                    "intersection"));
                const double got = std::stod(Scalar("SELECT total(ST_Area(geometry)) FROM subfieldshapes_" + T +
                                                    " WHERE groupID = 5 AND ST_Within(geometry, BuildMbr(" + cell + ")) = 1;"));
                // Rounded crossings of the slanted edge only: half a unit along it at most.
                EXPECT_NEAR(got, outer - holesPerCell[i][j], i + j <= 2 ? 0.5 * 2 * 1000 : 0.0) << "cell " << i << "," << j;
            }
        EXPECT_EQ(Scalar("SELECT count(*) FROM subfieldshapes_" + T + " WHERE groupID = 5 AND ST_Within(geometry, "
                         "BuildMbr(MbrMinX(geometry) - MbrMinX(geometry) % 1000, MbrMinY(geometry) - MbrMinY(geometry) % 1000, "
                         "MbrMinX(geometry) - MbrMinX(geometry) % 1000 + 1000, MbrMinY(geometry) - MbrMinY(geometry) % 1000 + 1000)) = 0;"),
                  "0");
    }
    ZRGeomSegSettings::SetWorkerThreads(0);
    testing::internal::GetCapturedStdout();
}

// Sub-field cutting passes over a shape whose geometry is NULL, but fails on one whose bytes are
// no geometry, rather than lose the shape.
TEST_F(StepsTest, SubFieldCuttingFailsOnBytesThatAreNoGeometry) {
    AddSampleLayer();
    const struct {
        const char* geometry;
        int32_t code;
    } cases[] = {{"NULL", 0}, {"X'00010203'", ZRErrUnhandledGeometry}, {"'POLYGON((0 0, 1 0, 1 1, 0 0))'", ZRErrUnhandledGeometry}};
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geometry);
        ASSERT_EQ(RunSteps("Cut_nogeom", 7), 0);
        ASSERT_EQ(Lib().Exec("INSERT INTO mainfieldshapes_Cut_nogeom (id, orgID, geometry) VALUES (50, 50, " +
                             std::string(c.geometry) + ");"),
                  SQLITE_OK);
        EXPECT_EQ(Lib().CreateTableSubFieldShapes("Cut_nogeom", ctx), c.code);
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace
