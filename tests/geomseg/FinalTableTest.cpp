// The result table as the converter writes it: trapezoid cutting writes each piece with the
// dose, extra text and sub-field numbers of steps 15 and 16, which fill in only what it left;
// the rows must be those that steps 15 and 16 give on their own.
#include <gtest/gtest.h>

#include "Converter/ZRGeomSegConverter.h"
#include "DbFixture.h"
#include "db/GeometryText.h"
#include "db/ZRDBFinalPieces.h"

namespace {

ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

class FinalTableTest : public LayerSetFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        OpenSet("Geomfinal", 100);
    }
    // Steps 1 to 8 on result name T, one by one, and its empty result table.
    void RunStepsToFinalTable(const std::string& T, ZRConvertContext& ctx) {
        ASSERT_EQ(RunStepsUpTo(T, ctx), 0);
        ASSERT_EQ(Lib().CreateFinalTable(T), 0);
    }
    // The layer converted whole into "Fin_c", to compare with, then steps 1 to 8 run one by one on
    // T with the steps' output captured (the test ends the capture).
    void ConvertWholeThenStepByStep(const std::string& T, ZRConvertContext& ctx) {
        AddLayer();
        auto result = Convert(Field(false), "Fin_c");
        ASSERT_EQ(result->lastError, 0);
        ctx.options = Field(false);
        testing::internal::CaptureStdout();
        RunStepsToFinalTable(T, ctx);
    }
    // Steps 14 to 16 on result name T.
    void RunStepsAfterCutting(const std::string& T, ZRConvertContext& ctx) {
        ASSERT_EQ(Lib().MergeSmallCircleToNewShapes(T, ctx), 0);
        ASSERT_EQ(Lib().UpdateNewShapes(T, ctx), 0);
        ASSERT_EQ(Lib().UpdateSubFiledNum(T, ctx), 0);
    }
    static ZRGeomSegConvertOptions Field(bool reverse) {
        ZRGeomSegConvertOptions o;
        o.mainFieldSizeX = o.mainFieldSizeY = 20000;
        o.subFieldSizeX = o.subFieldSizeY = 5000;
        o.isReverseTone = reverse;
        return o;
    }
    // Every column of every row, with its storage class, in row order.
    ZRRowList Rows(const std::string& T, bool withId = true) {
        ZRRowList rows;
        EXPECT_EQ(Lib().QueryRows(std::string("SELECT ") + (withId ? "id" : "''") +
                                      ", type, quote(dose), quote(extra), quote(centerX), quote(centerY), quote(radius1), "
                                      "quote(radius2), quote(angle1), quote(angle2), quote(orgID), quote(groupID), "
                                      "quote(xNum), quote(yNum), hex(geometry) FROM " + T + " ORDER BY id;",
                                  15, rows),
                  0);
        return rows;
    }
    // Shapes with NULL doses and extras, which only SQL can store.
    void AddBare(const ZRPath64& ring) {
        ASSERT_EQ(Lib().Exec("INSERT INTO Layer1 (type, dose, extra, geometry) VALUES ('Polygon', NULL, NULL, "
                             "GeomFromText('" + MakePolygonWkt(ring) + "', 3857));"),
                  SQLITE_OK);
    }
    // Merge groups of different doses (one without any) and extras that JSON must escape, lone
    // shapes, small circles and rings, a large circle across sub fields, lines and a point.
    void AddLayer() {
        AddBare(Rect(500, 500, 1500, 1200));  // the first source row: org id 1
        testing::internal::CaptureStdout();
        const char* extras[] = {"m0", "quote \" inside", "back\\slash", "中文", "{\"json\": 1}"};
        for (int i = 0; i < 5; ++i)
            set->AddPolygon(Rect(2000 + 1500 * i, 2000 + 400 * i, 4000 + 1500 * i, 4000 + 400 * i), 1.0 + i % 3, extras[i]);
        set->AddPolygon(Rect(15000, 12000, 17000, 13000), 2.5, "solo");
        set->AddCircle({16000, 3000}, 300, 1.5, "small circle");
        set->AddRing({17500, 3000}, 200, 400, 1.25, "small ring");
        set->AddCircle({10000, 15000}, 3000, 3.0, "large");
        set->AddPolygonLine({{1000, 8000}, {4000, 9000}, {6000, 7000}}, 1.0, "free line");
        set->AddPolygon(Rect(14000, 7000, 16000, 9000), 4.0, "crossed");
        set->AddPolygonLine({{13000, 8000}, {17000, 8000}}, 0.5, "crossing line");
        set->AddPoint({18500, 18500}, 2.0, "point");
        testing::internal::GetCapturedStdout();
        AddBare(Rect(3000, 14000, 5000, 16000));
        AddBare(Rect(4000, 15000, 6000, 17000));
        AddBare(Rect(1800, 1800, 2500, 2500));  // joins the staircase without a dose
    }
    std::unique_ptr<ZRGeomSegShapes> Convert(const ZRGeomSegConvertOptions& o, const std::string& name) {
        ZRGeomSegConverter conv(o);
        testing::internal::CaptureStdout();
        std::unique_ptr<ZRGeomSegShapes> result(conv.Convert(set.get(), name));
        testing::internal::GetCapturedStdout();
        return result;
    }
};

TEST_F(FinalTableTest, StepsFifteenAndSixteenAloneGiveTheRowsTheConverterWrote) {
    AddLayer();
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse tone" : "normal tone");
        const std::string T = reverse ? "Fin_r" : "Fin_n";
        auto result = Convert(Field(reverse), T);
        ASSERT_EQ(result->lastError, 0);
        const ZRRowList written = Rows(T);
        ASSERT_GT(written.size(), 20u);
        if (reverse) {
            EXPECT_EQ(Scalar("SELECT count(*) FROM " + T + " WHERE dose IS NULL OR dose <> 1.0;"), "0");
        } else {
            // The staircase, the bare pair, the crossed square and the free line's two segments.
            EXPECT_EQ(Scalar("SELECT count(DISTINCT groupID) FROM " + T + ";"), "4");
            EXPECT_EQ(Scalar("SELECT count(*) FROM " + T + " WHERE type IN ('Circle', 'Ring');"), "2");
            EXPECT_NE(Scalar("SELECT count(*) FROM " + T + " WHERE dose IS NULL;"), "0");
            // A merged piece takes the largest dose of its group's members.
            EXPECT_EQ(Scalar("SELECT count(*) FROM " + T + " t WHERE groupID IS NOT NULL AND dose IS NOT (SELECT max(o.dose) FROM "
                             "mergegroups_" + T + " m JOIN org_" + T + " o ON o.id IN (m.id1, m.id2) WHERE m.groupID = t.groupID);"),
                      "0");
        }

        ZRConvertContext ctx;
        ctx.options = Field(reverse);
        testing::internal::CaptureStdout();
        // The columns are there: a second numbering fails as it always did.
        EXPECT_EQ(Lib().UpdateSubFiledNum(T, ctx), ZRErrSubFieldNumbers);
        ASSERT_EQ(Lib().Exec("ALTER TABLE " + T + " DROP COLUMN xNum; ALTER TABLE " + T + " DROP COLUMN yNum; UPDATE " +
                             T + " SET dose = NULL, extra = NULL;"),
                  SQLITE_OK);
        EXPECT_EQ(Lib().UpdateNewShapes(T, ctx), 0);
        EXPECT_EQ(Lib().UpdateSubFiledNum(T, ctx), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Rows(T), written);
    }
}

// Steps run one by one on a result table that holds a row before the cutting: the cut pieces
// are written without values, and steps 15 and 16 give every row its values.
TEST_F(FinalTableTest, CuttingIntoATableThatHoldsRowsLeavesTheValuesToTheLaterSteps) {
    ZRConvertContext ctx;
    ConvertWholeThenStepByStep("Fin_s", ctx);
    ZRDBLib& lib = Lib();
    ASSERT_EQ(lib.Exec("INSERT INTO Fin_s (type, orgID, geometry) VALUES ('Point', 2, MakePoint(7500, 2500, 3857));"),
              SQLITE_OK);
    ASSERT_EQ(lib.TrapezoidalCutting("Fin_s", ctx), 0);
    EXPECT_EQ(Scalar("SELECT count(*) FROM pragma_table_info('Fin_s') WHERE name = 'xNum';"), "0");
    RunStepsAfterCutting("Fin_s", ctx);
    testing::internal::GetCapturedStdout();

    ZRRowList rows = Rows("Fin_s", false);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()[2] + " " + rows.front()[3] + " " + rows.front()[12] + " " + rows.front()[13],
              Scalar("SELECT quote(dose) || ' ' || quote(extra) FROM org_Fin_s WHERE id = 2;") + " 1 0");
    rows.erase(rows.begin());
    EXPECT_EQ(rows, Rows("Fin_c", false));
}

// A piece the result table refuses ends the cutting once the pieces before it are written, as
// the converter writes them, with one worker (each run written as it fills) or four (the runs
// written beside the cutting, and those behind the failed one dropped).
TEST_F(FinalTableTest, ARefusedPieceEndsTheCuttingAfterThePiecesBeforeIt) {
    AddLayer();
    // Some thousand lone squares along the top, so that the pieces fill several runs.
    for (int64_t y = 18100; y < 19900; y += 100)
        for (int64_t x = 200; x < 13900; x += 100) AddBare(Rect(x, y, x + 60, y + 60));
    auto whole = Convert(Field(false), "Fin_c");
    ASSERT_EQ(whole->lastError, 0);
    // The refusal: a unique index on the type of the pieces of two lone squares, so that the
    // second of them is refused and every other piece would be taken.
    const std::string lone = " groupID IS NULL AND orgID IN (SELECT orgID FROM Fin_c GROUP BY orgID HAVING count(*) = 1)";
    ZRRowList first, second;
    ASSERT_EQ(Lib().QueryRows("SELECT id, orgID, type FROM Fin_c WHERE id > 1100 AND" + lone + " ORDER BY id LIMIT 1;", 3, first),
              0);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(Lib().QueryRows("SELECT id, orgID FROM Fin_c WHERE id > " + first[0][0] + " + 50 AND type = '" + first[0][2] +
                                  "' AND" + lone + " ORDER BY id LIMIT 1;",
                              2, second),
              0);
    ASSERT_EQ(second.size(), 1u);
    const int64_t refused = std::stoll(second[0][0]);
    // A run of 1024 pieces is written before the refused piece, and others would follow it.
    ASSERT_GT(std::stoll(Scalar("SELECT count(*) FROM Fin_c;")) - refused, 1100);
    auto pieces = [&](const std::string& T, const std::string& limit) {
        ZRRowList rows;
        EXPECT_EQ(Lib().QueryRows("SELECT quote(orgID), quote(groupID), hex(geometry), quote(dose), quote(extra) FROM " + T +
                                      " ORDER BY id" + limit + ";",
                                  5, rows),
                  0);
        return rows;
    };
    const ZRRowList before = pieces("Fin_c", " LIMIT " + std::to_string(refused - 1));
    for (uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const std::string T = "Fin_f" + std::to_string(workers);
        ZRGeomSegSettings::SetWorkerThreads(workers);
        ZRConvertContext ctx;
        ctx.options = Field(false);
        testing::internal::CaptureStdout();
        RunStepsToFinalTable(T, ctx);
        ASSERT_EQ(Lib().Exec("CREATE UNIQUE INDEX refuse_" + T + " ON " + T + " (type) WHERE orgID IN (" + first[0][1] +
                             ", " + second[0][1] + ");"),
                  SQLITE_OK);
        EXPECT_EQ(Lib().TrapezoidalCutting(T, ctx), ZRErrCutInsert);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(pieces(T, ""), before);
    }
    ZRGeomSegSettings::SetWorkerThreads(0);
}

// A result table that is empty while its spatial index still holds an entry: the pieces are
// written one at a time, each followed by its own index entry, with the same values as when
// the index is packed after the cutting.
TEST_F(FinalTableTest, AnIndexThatHoldsEntriesGetsEachPieceUnderItsOwnRowId) {
    ZRConvertContext ctx;
    ConvertWholeThenStepByStep("Fin_i", ctx);
    ZRDBLib& lib = Lib();
    ASSERT_EQ(lib.Exec("INSERT INTO idx_Fin_i_geometry (pkid, xmin, xmax, ymin, ymax) VALUES (1000000, -9, -8, -9, -8);"),
              SQLITE_OK);
    ASSERT_EQ(lib.TrapezoidalCutting("Fin_i", ctx), 0);
    RunStepsAfterCutting("Fin_i", ctx);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(Rows("Fin_i"), Rows("Fin_c"));
    EXPECT_EQ(Scalar("SELECT count(*) FROM idx_Fin_i_geometry;"), Scalar("SELECT count(*) + 1 FROM Fin_i;"));
    // Every row's entry holds the row's own box.
    EXPECT_EQ(Scalar("SELECT count(*) FROM Fin_i t JOIN idx_Fin_i_geometry i ON i.pkid = t.id WHERE i.xmin <= "
                     "MbrMinX(t.geometry) AND i.xmax >= MbrMaxX(t.geometry) AND i.ymin <= MbrMinY(t.geometry) AND "
                     "i.ymax >= MbrMaxY(t.geometry) AND i.xmax - i.xmin <= MbrMaxX(t.geometry) - MbrMinX(t.geometry) + 1 "
                     "AND i.ymax - i.ymin <= MbrMaxY(t.geometry) - MbrMinY(t.geometry) + 1;"),
              Scalar("SELECT count(*) FROM Fin_i;"));
}

// The sub-field numbers of the cut pieces are worked out as step 16's SQL has them: a real
// division made an integer toward zero, held to the 64-bit range, NULL for a zero size.
TEST_F(FinalTableTest, SubFieldNumbersAreThoseOfStepSixteensSql) {
    struct Case {
        double corner;
        int64_t origin, size;
    };
    const Case cases[] = {
        {2500000, 0, 1000000},       {999999, 0, 1000000},         {-500, 0, 1000},
        {-1500, 0, 1000},            {-2500, -5000, 1000},         {7000, 2000, -1000},
        {4999, 0, 5000},             {5000, 0, 5000},              {3.0e18, -9000000000000000000, 1},
        {-9.2e18, 9000000000000000000, 1},        {123456789012, 7, 0},         {2147483648.0 * 3, 0, 2147483647},
        {1e15 + 1, 1, 3},
    };
    for (const Case& c : cases) {
        char corner[64];
        std::snprintf(corner, sizeof corner, "%.17g", c.corner);
        SCOPED_TRACE(std::string(corner) + " " + std::to_string(c.origin) + " " + std::to_string(c.size));
        const std::string sql = "SELECT quote(((CAST(" + std::string(corner) + " AS REAL) - " + std::to_string(c.origin) +
                                ") / " + std::to_string(c.size) + ") | 0);";
        const ZRSqlValue v = SubFieldNumber(c.corner, c.origin, c.size);
        EXPECT_EQ(v.kind == ZRSqlValue::Null ? "NULL" : std::to_string(v.i), Scalar(sql));
    }
}

}  // namespace
