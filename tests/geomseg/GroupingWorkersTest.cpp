// Steps 2 and 5 on the worker threads: the candidate pairs of the box sweep, the exact pair set,
// large merge groups united in parts, and a union that cannot be formed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "DbFixture.h"
#include "PolygonText.h"
#include "ZRGeomSegShapes.h"
#include "db/BoxPairs.h"
#include "db/GeometryBlob.h"
#include "db/SpatialWorkers.h"

namespace {

// Unions as text that is the same for the same polygons with the same rings: each ring begun at
// its least vertex, holes and polygons sorted (their order and each ring's first vertex are free;
// rectilinear groups are united by a sweep, others by GEOS). A union that is not all polygons
// stays as its hex text. rows: (groupID, hex of the well-known binary).
ZRRowList SameRings(ZRRowList rows) {
    for (ZRRow& row : rows) {
        std::string wkb;
        for (size_t k = 0; k + 1 < row[1].size(); k += 2) wkb.push_back(static_cast<char>(std::stoi(row[1].substr(k, 2), nullptr, 16)));
        std::vector<ZRPaths64> polygons;
        if (!ReadWkbPolygons(wkb, polygons)) continue;
        const std::vector<std::string> texts = polygon_text::Polygons(polygons);
        row[1].clear();
        for (const std::string& t : texts) row[1] += t;
    }
    return rows;
}

ZRPath64 Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}; }

std::vector<std::pair<int64_t, int64_t>> AllMeetingPairs(const std::vector<IdBox>& boxes) {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j) {
            const IdBox &a = boxes[i], &b = boxes[j];
            if (a.minX <= b.maxX && b.minX <= a.maxX && a.minY <= b.maxY && b.minY <= a.maxY)
                pairs.emplace_back(std::min(a.id, b.id), std::max(a.id, b.id));
        }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// The sweep gives exactly the pairs of the test of every box against every other, on layers
// that stress its bands: boxes meeting only at a band's edge, boxes without height, one box
// across everything, and boxes given in no particular id order.
TEST(MeetingBoxPairsTest, FindsEveryPairOfBoxesThatMeetOnce) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int64_t> pos(0, 10000), size(0, 400);
    struct Case {
        const char* name;
        std::vector<IdBox> boxes;
    };
    std::vector<Case> cases;
    {
        Case c{"random", {}};
        for (int64_t i = 0; i < 600; ++i) {
            const double x = static_cast<double>(pos(rng)), y = static_cast<double>(pos(rng));
            c.boxes.push_back({1000 - i, x, y, x + static_cast<double>(size(rng)), y + static_cast<double>(size(rng))});
        }
        cases.push_back(c);
    }
    {
        Case c{"touching grid", {}};
        for (int64_t i = 0; i < 20; ++i)
            for (int64_t j = 0; j < 20; ++j)
                c.boxes.push_back({i * 20 + j + 1, i * 10.0, j * 10.0, i * 10.0 + 10, j * 10.0 + 10});
        cases.push_back(c);
    }
    {
        Case c{"flat and one across all", {}};
        for (int64_t i = 0; i < 300; ++i) {
            const double x = static_cast<double>(pos(rng)), y = static_cast<double>(pos(rng) / 1000 * 1000);
            c.boxes.push_back({i + 2, x, y, x + static_cast<double>(5 * size(rng)), y});
        }
        c.boxes.push_back({1, 5000, -50, 5000, 20000});
        c.boxes.push_back({400, std::numeric_limits<double>::quiet_NaN(), 0, 10, 10});
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = AllMeetingPairs(c.boxes);
        EXPECT_GT(expected.size(), 100u);
        EXPECT_EQ(MeetingBoxPairs(c.boxes), expected);
    }
    EXPECT_TRUE(MeetingBoxPairs({}).empty());
    EXPECT_TRUE(MeetingBoxPairs({{1, 0, 0, 1, 1}}).empty());
}

class GroupingWorkersTest : public LayerSetFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        OpenSet("Grouping");
        ctx.options.mainFieldSizeX = ctx.options.mainFieldSizeY = 100000;
        ctx.options.subFieldSizeX = ctx.options.subFieldSizeY = 10000;
    }
    void TearDown() override {
        ZRGeomSegSettings::SetWorkerThreads(0);
        SetMergePartSizeForTesting(0);
        LayerSetFixture::TearDown();
    }
    // Steps 1 to upTo (at most 5) on result name T; the first non-zero code.
    int32_t RunSteps(const std::string& T, int upTo) {
        testing::internal::CaptureStdout();
        const int32_t rc = RunStepsUpTo(T, ctx, std::min(upTo, 5));
        testing::internal::GetCapturedStdout();
        return rc;
    }
    // Mixed shapes, many of them touching or overlapping, some lines and points, spread over
    // the field up to a height of top.
    void AddMixedLayer(int n, uint32_t seed, int64_t top = 95000) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int64_t> pos(0, 95000), height(0, top), size(200, 3000);
        testing::internal::CaptureStdout();
        for (int i = 0; i < n; ++i) {
            const int64_t x = pos(rng), y = height(rng), s = size(rng);
            switch (i % 6) {
            case 0: set->AddPolygon(Rect(x, y, x + s, y + s / 2), 1.0, ""); break;
            case 1: set->AddCircle({x + s, y + s}, static_cast<double>(s / 2), 1.0, ""); break;
            case 2: set->AddPolygon({{x, y}, {x + s, y}, {x + s / 2, y + s}, {x, y}}, 1.0, ""); break;
            case 3: set->AddPolygonLine({{x, y}, {x + s, y + s / 3}, {x + s, y + s}}, 1.0, ""); break;
            case 4: set->AddPolygon(Rect(x, y, x + s, y + s), 1.0, ""); set->AddPolygon(Rect(x + s, y, x + 2 * s, y + s), 1.0, ""); break;
            case 5: set->AddPoint({x, y}, 1.0, ""); break;
            }
        }
        testing::internal::GetCapturedStdout();
    }
    // One group of about 300 members: a chain of overlapping squares and circles across the
    // field, a comb of rectangles that touch it only along edges, and frames of four rectangles
    // on it, whose holes stay holes.
    void AddLargeGroup() {
        testing::internal::CaptureStdout();
        for (int i = 0; i < 100; ++i) {
            const int64_t x = 1000 + i * 900, y = 40000 + (i % 2) * 300;
            set->AddPolygon(Rect(x, y, x + 1000, y + 1000), 1.0, "");
            set->AddCircle({x + 500, y + 1000}, 400, 1.0, "");
        }
        for (int i = 0; i < 20; ++i) {
            set->AddPolygon(Rect(2000 + i * 4000, 36000, 2500 + i * 4000, 40000), 1.0, "");
            const int64_t x = 1000 + i * 4500, y = 41200;
            set->AddPolygon(Rect(x, y, x + 3000, y + 300), 1.0, "");
            set->AddPolygon(Rect(x, y + 2700, x + 3000, y + 3000), 1.0, "");
            set->AddPolygon(Rect(x, y, x + 300, y + 3000), 1.0, "");
            set->AddPolygon(Rect(x + 2700, y, x + 3000, y + 3000), 1.0, "");
        }
        testing::internal::GetCapturedStdout();
    }

    ZRConvertContext ctx;
};

// The pairs written are those of testing every piece against every other, in (id1, id2) order,
// whatever the worker count; a piece without geometry pairs with nothing.
TEST_F(GroupingWorkersTest, StepTwoWritesExactlyThePairsThatIntersect) {
    AddMixedLayer(700, 3);
    ASSERT_EQ(RunSteps("Cut_p", 1), 0);
    ASSERT_EQ(Lib().Exec("INSERT INTO org_Cut_p (orgID, type, geometry) VALUES (999, 'Polygon', NULL);"), SQLITE_OK);
    // Geometries the workers' own blob reader leaves to SpatiaLite: one with heights and a
    // compressed one, over many pieces and over each other.
    ASSERT_EQ(Lib().Exec("INSERT INTO org_Cut_p (orgID, type, geometry) VALUES (1000, 'Polygon', GeomFromText("
                         "'POLYGON Z((0 0 1, 60000 0 1, 60000 30000 1, 0 0 1))', 3857));"),
              SQLITE_OK);
    ASSERT_EQ(Lib().Exec("INSERT INTO org_Cut_p (orgID, type, geometry) VALUES (1001, 'Polygon', CompressGeometry("
                         "GeomFromText('POLYGON((20000 0, 90000 0, 90000 20000, 20000 0))', 3857)));"),
              SQLITE_OK);
    const ZRRowList expected = Rows("SELECT a.id, b.id FROM org_Cut_p a JOIN org_Cut_p b ON a.id < b.id "
                                    "AND ST_Intersects(a.geometry, b.geometry) = 1 ORDER BY a.id, b.id;",
                                    2);
    ASSERT_GT(expected.size(), 100u);
    for (uint32_t workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        ZRGeomSegSettings::SetWorkerThreads(workers);
        Lib().Exec("DROP TABLE intersections_Cut_p;");
        testing::internal::CaptureStdout();
        ASSERT_EQ(Lib().CreateTableInterSections("Cut_p", ctx), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Rows("SELECT id1, id2 FROM intersections_Cut_p ORDER BY rowid;", 2), expected);
    }
}

// Step 4 writes each distinct pair once, in (id1, id2) order, with the smallest id of its
// connected group: for the pairs step 2 writes, and for pairs given by hand out of order, twice
// over, with NULLs, and with ids far apart or negative, which number the pieces another way.
TEST_F(GroupingWorkersTest, StepFourGroupsEveryPairUnderTheSmallestIdOfItsGroup) {
    // The rows a plain search over the pairs gives.
    auto expectedRows = [](std::vector<std::pair<int64_t, int64_t>> pairs) {
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        std::map<int64_t, std::vector<int64_t>> next;
        for (auto [a, b] : pairs) {
            next[a].push_back(b);
            next[b].push_back(a);
        }
        std::map<int64_t, int64_t> group;
        for (const auto& [start, unused] : next) {
            if (group.count(start)) continue;
            std::vector<int64_t> todo{start};  // the map runs in id order: start is the smallest
            group[start] = start;
            while (!todo.empty()) {
                const int64_t id = todo.back();
                todo.pop_back();
                for (int64_t other : next[id])
                    if (group.emplace(other, start).second) todo.push_back(other);
            }
        }
        ZRRowList rows;
        for (auto [a, b] : pairs) rows.push_back({std::to_string(group[a]), std::to_string(a), std::to_string(b)});
        return rows;
    };
    AddMixedLayer(600, 4);
    ASSERT_EQ(RunSteps("Cut_g", 4), 0);
    std::vector<std::pair<int64_t, int64_t>> written;
    for (const ZRRow& r : Rows("SELECT id1, id2 FROM intersections_Cut_g ORDER BY rowid;", 2))
        written.emplace_back(std::stoll(r[0]), std::stoll(r[1]));
    ASSERT_GT(written.size(), 200u);
    EXPECT_EQ(Rows("SELECT groupID, id1, id2 FROM mergegroups_Cut_g ORDER BY rowid;", 3), expectedRows(written));
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> pairs;
    };
    const int64_t far = std::numeric_limits<int64_t>::max() - 3, low = std::numeric_limits<int64_t>::min() + 2;
    const Case cases[] = {
        {"out of order and twice", {{7, 9}, {2, 3}, {9, 12}, {2, 3}, {3, 5}, {12, 20}, {1, 4}, {5, 7}, {4, 30}}},
        {"far apart", {{5, far}, {far - 1, far}, {1, 2}, {2, 1000000000000}, {low, 5}}},
        {"negative", {{-3, -1}, {-1, 4}, {10, 11}, {-7, -3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Lib().Exec("DROP TABLE IF EXISTS mergegroups_Cut_h; DROP TABLE IF EXISTS intersections_Cut_h;"
                             "CREATE TABLE intersections_Cut_h (id1 INTEGER, id2 INTEGER);"
                             "INSERT INTO intersections_Cut_h VALUES (NULL, 3), (8, NULL);"),
                  SQLITE_OK);
        for (auto [a, b] : c.pairs)
            ASSERT_EQ(Lib().Exec("INSERT INTO intersections_Cut_h VALUES (" + std::to_string(a) + ", " + std::to_string(b) + ");"),
                      SQLITE_OK);
        ASSERT_EQ(Lib().CreateTableMergeGroups("Cut_h", ctx), 0);
        EXPECT_EQ(Rows("SELECT groupID, id1, id2 FROM mergegroups_Cut_h ORDER BY rowid;", 3), expectedRows(c.pairs));
    }
}

// Step 5 unites each group's members, read in one pass when their ids lie close together and
// one by one when they lie far apart: either way each union is the SQL union of the group's
// members in id order.
TEST_F(GroupingWorkersTest, StepFiveUnitesTheMembersOfEachGroupWhereverTheirIdsLie) {
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart);
        set->ResetTables();
        AddMixedLayer(300, 6, 40000);
        testing::internal::CaptureStdout();
        if (apart) {
            // Shapes that meet nothing, then some that meet the first ones: their groups' ids span
            // far more than the members.
            for (int i = 0; i < 3000; ++i)
                set->AddPolygon(Rect(50000 + (i % 60) * 800, 50000 + (i / 60) * 800, 50100 + (i % 60) * 800, 50100 + (i / 60) * 800),
                                1.0, "");
            for (int i = 0; i < 20; ++i) set->AddPolygon(Rect(i * 4000, 0, i * 4000 + 200, 40000), 1.0, "");
        }
        testing::internal::GetCapturedStdout();
        const std::string T = apart ? "Cut_apart" : "Cut_close";
        ASSERT_EQ(RunSteps(T, 5), 0);
        const std::string members = "(SELECT groupID, id1 AS id FROM mergegroups_" + T + " UNION SELECT groupID, id2 FROM mergegroups_" + T + ")";
        if (apart) {
            EXPECT_GT(std::stoll(Scalar("SELECT max(id) - min(id) FROM " + members + ";")), 3000);
        }
        const ZRRowList expected = Rows("SELECT groupID, hex(ST_AsBinary((SELECT ST_UnaryUnion(ST_Collect(g)) FROM (SELECT o.geometry AS g FROM "
                                        "org_" + T + " o JOIN " + members + " m ON m.id = o.id WHERE m.groupID = k.groupID ORDER BY o.id)))) "
                                        "FROM (SELECT DISTINCT groupID FROM mergegroups_" + T + ") k ORDER BY groupID;",
                                        2);
        ASSERT_GT(expected.size(), 10u);
        EXPECT_EQ(SameRings(Rows("SELECT groupID, hex(ST_AsBinary(geometry)) FROM mergedshapes_" + T + " ORDER BY rowid;", 2)),
                  SameRings(expected));
        // Group numbers that are not integers, which the step reads group by group through an
        // index of its own on them (step 4 makes none): the same unions.
        ZRConvertContext ctx;
        ASSERT_EQ(Lib().Exec("DROP TABLE mergedshapes_" + T + "; UPDATE mergegroups_" + T + " SET groupID = groupID + 0.5;"),
                  SQLITE_OK);
        EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'mergegroups_" + T + "';"), "0");
        ASSERT_EQ(Lib().CreateTableMergedShapes(T, ctx), 0);
        EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'mergegroups_" + T + "';"), "1");
        EXPECT_EQ(SameRings(Rows("SELECT groupID, hex(ST_AsBinary(geometry)) FROM mergedshapes_" + T + " ORDER BY rowid;", 2)),
                  SameRings(expected));
    }
}

// A group larger than a part is united part by part, holes far from where two parts meet set
// aside while they are united (a group of polygons only) or the parts united whole (a group with
// lines and points); its union covers what the union in one go covers, to far below a unit, and
// does not depend on the worker count.
TEST_F(GroupingWorkersTest, LargeGroupUnitedInPartsMatchesTheWholeUnion) {
    struct Case {
        int64_t mixedTop;  // the mixed layer up to this height; the large group lies above 36000
        const char* largeUnion;
    };
    for (const Case& c : {Case{30000, "MULTIPOLYGON 93"}, Case{95000, "GEOMETRYCOLLECTION 94"}}) {
        SCOPED_TRACE(c.largeUnion);
        set->ResetTables();
        AddMixedLayer(300, 5, c.mixedTop);
        AddLargeGroup();
        SetMergePartSizeForTesting(0);
        ZRGeomSegSettings::SetWorkerThreads(0);
        ASSERT_EQ(RunSteps("Cut_w", 5), 0);
        // One group of more than 200 members; every other group of fewer than 16.
        ASSERT_EQ(Scalar("SELECT group_concat(n > 200) FROM (SELECT count(*) AS n FROM (SELECT groupID, id1 AS id FROM "
                         "mergegroups_Cut_w UNION SELECT groupID, id2 FROM mergegroups_Cut_w) GROUP BY groupID HAVING n > 16);"),
                  "1");
        SetMergePartSizeForTesting(16);
        std::vector<ZRRowList> parted;
        for (uint32_t workers : {1u, 4u}) {
            ZRGeomSegSettings::SetWorkerThreads(workers);
            const std::string T = "Cut_parts" + std::to_string(workers);
            ASSERT_EQ(RunSteps(T, 5), 0);
            parted.push_back(Rows("SELECT groupID, hex(geometry) FROM mergedshapes_" + T + " ORDER BY rowid;", 2));
        }
        EXPECT_EQ(parted[0], parted[1]);
        EXPECT_EQ(Scalar("SELECT group_concat(w.groupID) FROM mergedshapes_Cut_w w JOIN mergedshapes_Cut_parts4 p "
                         "ON p.groupID = w.groupID WHERE NOT ST_HausdorffDistance(w.geometry, p.geometry) < 1e-6 "
                         "OR NOT abs(ST_Area(w.geometry) - ST_Area(p.geometry)) < 1e-3;"),
                  "<14>");  // NULL: no group differs
        EXPECT_EQ(Scalar("SELECT count(*) FROM mergedshapes_Cut_parts4;"), Scalar("SELECT count(*) FROM mergedshapes_Cut_w;"));
        // The large group's union: with the frames' holes and the gaps of the chain.
        const std::string kind = "SELECT GeometryType(geometry) || ' ' || ST_NRings(geometry) FROM mergedshapes_";
        EXPECT_EQ(Scalar(kind + "Cut_parts4 WHERE ST_NPoints(geometry) > 500;"), c.largeUnion);
        EXPECT_EQ(Scalar(kind + "Cut_w WHERE ST_NPoints(geometry) > 500;"), c.largeUnion);
        // Groups of a part's size or less are united in one go, as before.
        EXPECT_EQ(Scalar("SELECT count(*) FROM mergedshapes_Cut_w w JOIN mergedshapes_Cut_parts1 p ON p.groupID = w.groupID "
                         "AND p.geometry = w.geometry;"),
                  Scalar("SELECT count(*) - 1 FROM mergedshapes_Cut_w;"));
    }
}

// A worker's union is the very blob that SpatiaLite's ST_UnaryUnion(ST_Collect(...)) gives for
// the same members in the same order: united by GEOS straight from the blobs (polygons and
// multipolygons, results with holes or in several parts) or, for anything else, through SQL.
TEST_F(GroupingWorkersTest, WorkerUnionsAreTheBlobsOfTheSqlUnion) {
    struct Case {
        const char* name;
        std::vector<const char*> members;  // well-known texts, SRID 3857 unless "SRID=n;" leads
    } cases[] = {
        {"overlapping", {"POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", "POLYGON((5 5, 15 5, 15 15, 5 15, 5 5))"}},
        {"frame with a hole and an island",
         {"POLYGON((0 0, 30 0, 30 5, 0 5, 0 0))", "POLYGON((0 25, 30 25, 30 30, 0 30, 0 25))",
          "POLYGON((0 0, 5 0, 5 30, 0 30, 0 0))", "POLYGON((25 0, 30 0, 30 30, 25 30, 25 0))",
          "MULTIPOLYGON(((12 12, 18 12, 18 18, 12 18, 12 12)), ((40 40, 50 40, 50 50, 40 40)))"}},
        {"apart and touching", {"POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))", "POLYGON((1 0, 2 0, 2 1, 1 1, 1 0))",
                                "POLYGON((7 7, 9 7, 8 9, 7 7), (7.5 7.2, 8.5 7.2, 8 8, 7.5 7.2))"}},
        {"with a line", {"POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", "LINESTRING(5 5, 20 20)"}},
        {"with a point", {"POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", "POINT(30 30)"}},
        {"other SRID", {"SRID=4326;POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))", "SRID=4326;POLYGON((5 5, 15 5, 15 15, 5 5))"}},
        {"one polygon", {"POLYGON((0 0, 10 0, 10 10, 0 10, 0 0))"}},
    };
    ASSERT_EQ(Lib().Exec("CREATE TABLE union_members (k INTEGER, g BLOB);"), SQLITE_OK);
    SpatialWorkers pool;
    SpatialWorkers::Lease lease = pool.Take();
    ASSERT_TRUE(lease);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lib().Exec("DELETE FROM union_members;");
        std::vector<std::string> blobs;
        for (size_t k = 0; k < c.members.size(); ++k) {
            std::string text = c.members[k];
            int srid = 3857;
            if (text.rfind("SRID=", 0) == 0) {
                srid = std::stoi(text.substr(5));
                text = text.substr(text.find(';') + 1);
            }
            ASSERT_EQ(Lib().Exec("INSERT INTO union_members VALUES (" + std::to_string(k) + ", GeomFromText('" + text + "', " +
                                 std::to_string(srid) + "));"),
                      SQLITE_OK);
            blobs.push_back(BlobOf("SELECT g FROM union_members WHERE k = " + std::to_string(k) + ";"));
            ASSERT_FALSE(blobs.back().empty());
        }
        const std::string expected = BlobOf("SELECT ST_UnaryUnion(ST_Collect(g)) FROM (SELECT g FROM union_members ORDER BY k);");
        ASSERT_FALSE(expected.empty());
        std::vector<const std::string*> members;
        for (const std::string& b : blobs) members.push_back(&b);
        std::string united;
        ASSERT_TRUE(lease->Union(members, united));
        EXPECT_EQ(united, expected);
    }
}

// A group whose union cannot be formed fails step 5 with its code, in one go or in parts; the
// unions of the groups before it are written.
TEST_F(GroupingWorkersTest, AUnionThatCannotBeFormedFailsStepFive) {
    AddMixedLayer(200, 9);
    AddLargeGroup();
    for (size_t part : {size_t{0}, size_t{8}}) {
        SCOPED_TRACE(part);
        SetMergePartSizeForTesting(part);
        const std::string T = "Cut_bad" + std::to_string(part);
        ASSERT_EQ(RunSteps(T, 4), 0);
        // Every member of the largest group unreadable.
        const std::string largest = Scalar("SELECT groupID FROM mergegroups_" + T + " GROUP BY groupID ORDER BY count(*) DESC LIMIT 1;");
        ASSERT_EQ(Lib().Exec("UPDATE org_" + T + " SET geometry = X'0001' WHERE id IN (SELECT id1 FROM mergegroups_" + T +
                             " WHERE groupID = " + largest + " UNION SELECT id2 FROM mergegroups_" + T + " WHERE groupID = " +
                             largest + ");"),
                  SQLITE_OK);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Lib().CreateTableMergedShapes(T, ctx), ZRErrMergedShapes);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Scalar("SELECT count(*) FROM mergedshapes_" + T + " WHERE groupID >= " + largest + " OR geometry IS NULL;"), "0");
        EXPECT_EQ(Scalar("SELECT count(*) FROM mergedshapes_" + T + ";"),
                  Scalar("SELECT count(DISTINCT groupID) FROM mergegroups_" + T + " WHERE groupID < " + largest + ";"));
    }
}

}  // namespace
