// The packed spatial index: however its leaves are written (in one go after the rows, or a chunk
// at a time while the rows are written), the R*Tree must be sound and answer box queries as a
// scan of the boxes does.
#include <gtest/gtest.h>

#include <random>

#include "DbFixture.h"
#include "ZRGeomSegShapes.h"
#include "db/GeometryBlob.h"
#include "db/PackedSpatialIndex.h"
#include "db/ZRDBUtils.h"

namespace {

// Checks a packed R*Tree two ways. The first test fills one index per case through
// PackedSpatialIndex, has SQLite check the tree, then compares box queries with a plain scan over
// the same boxes held in memory. The second feeds one list of blobs both to RTreeAlign and to
// AlignedBox and expects identical numbers. Both run against the database the fixture opens, and
// fixed random seeds make a failure repeatable.
class PackedSpatialIndexTest : public LayerSetFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        OpenSet("Geompacked");
    }
};

TEST_F(PackedSpatialIndexTest, EveryWayOfWritingGivesASoundIndexThatFindsWhatAScanFinds) {
    struct Case {
        const char* name;
        size_t entries;
        size_t chunk;  // 0: no WriteAlong
    };
    // With chunks of 1200, 5000 entries make four chunks and leave 200 for Write, while 4800 leave
    // none. With chunks of 5, 300 entries make 60.
    const Case cases[] = {
        {"in one go", 5000, 0},
        {"chunks and a rest", 5000, 1200},
        {"whole chunks only", 4800, 1200},
        {"fewer entries than a node holds", 7, 1200},
        {"a chunk smaller than a node", 300, 5},
    };
    ZRDBLib& lib = Lib();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the array names the table, Packed0 to Packed4, so no case meets
        // another's index. This needs c to be a reference into cases, not a copy.
        const std::string table = "Packed" + std::to_string(&c - cases);
        ASSERT_EQ(ZRDBUtils::CreateShapeTable(lib.GetDb(), table), 0);
        const std::string index = "idx_" + table + "_geometry";
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> at(-50000.0, 50000.0), size(0.0, 900.0);
        std::vector<std::array<double, 4>> boxes;
        PackedSpatialIndex packed(c.chunk == 0 ? 1 : c.chunk);
        // Comes before the first Add, so that chunks can be written while entries arrive; Write
        // then finishes the index in both modes.
        if (c.chunk != 0) packed.WriteAlong(lib, index);
        for (size_t k = 0; k < c.entries; ++k) {
            const double x = at(random), y = at(random);
            // The order is xmin, xmax, ymin, ymax, as the scan below reads it. Ids start at 1, so
            // box k is entry k + 1 there too.
            boxes.push_back({x, x + size(random), y, y + size(random)});
            packed.Add(static_cast<int64_t>(k + 1), boxes.back().data());
        }
        ASSERT_TRUE(packed.Write(lib, index));
        EXPECT_EQ(Scalar("SELECT rtreecheck('" + index + "');"), "ok");
        // One row per entry is expected here, so a lost entry shows up even if no query below
        // happens to hit it.
        EXPECT_EQ(Scalar("SELECT count(*) FROM \"" + index + "_rowid\";"), std::to_string(c.entries));
        // Queries through the tree against a scan of the boxes as given.
        for (int q = 0; q < 40; ++q) {
            const double x = at(random), y = at(random), w = 4000.0;
            std::string expected;
            // Ascending k gives the same order as ORDER BY pkid, so the two lists compare as text.
            // Boxes that merely touch the window count as hits on both sides.
            for (size_t k = 0; k < boxes.size(); ++k)
                if (boxes[k][1] >= x && boxes[k][0] <= x + w && boxes[k][3] >= y && boxes[k][2] <= y + w)
                    expected += (expected.empty() ? "" : ",") + std::to_string(k + 1);
            // group_concat over no rows is NULL; ifnull turns it into the empty text that a scan
            // without hits yields.
            const std::string found = Scalar("SELECT ifnull(group_concat(pkid), '') FROM (SELECT pkid FROM \"" + index +
                                             "\" WHERE xmax >= " + std::to_string(x) + " AND xmin <= " +
                                             std::to_string(x + w) + " AND ymax >= " + std::to_string(y) +
                                             " AND ymin <= " + std::to_string(y + w) + " ORDER BY pkid);");
            EXPECT_EQ(found, expected) << "query " << q;
        }
    }
}

// The boxes worked out for the packed index are those SpatiaLite's RTreeAlign enters: blobs of
// the library and of SpatiaLite, points, lines and polygons with holes, whole numbers near and
// far (floats hold some exactly, others not), negative ones, fractions and tiny numbers.
TEST_F(PackedSpatialIndexTest, AlignedBoxesAreThoseRTreeAlignEnters) {
    sqlite3* db = Lib().GetDb();
    ASSERT_EQ(ZRDBUtils::Exec(db, "CREATE VIRTUAL TABLE aligned USING rtree(pkid, xmin, xmax, ymin, ymax);"), SQLITE_OK);
    auto spatialite = [&](const std::string& text) {
        std::string hex, blob;
        EXPECT_EQ(ZRDBUtils::QueryScalar(db, "SELECT hex(GeomFromText('" + text + "', 3857));", hex), 0) << text;
        // Two hex digits make one byte: "7C" becomes 124.
        for (size_t k = 0; k + 1 < hex.size(); k += 2) blob += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        return blob;
    };
    std::vector<std::string> blobs;
    std::mt19937_64 random(126);
    std::uniform_int_distribution<int64_t> far(-(int64_t(1) << 40), int64_t(1) << 40), near(-3000, 3000);
    for (int i = 0; i < 600; ++i) {
        auto& pick = i % 3 == 0 ? near : far;
        // Cycles through three magnitudes: up to 3000, up to 2^28 (2^40 shifted right by 12), and
        // up to 2^40.
        const int64_t x = pick(random) >> (i % 3 == 1 ? 12 : 0), y = pick(random) >> (i % 3 == 1 ? 12 : 0);
        const int64_t w = 1 + std::abs(near(random)) % 50, h = 1 + std::abs(near(random)) % 50;
        blobs.push_back(PolygonBlob(ZRPath64{{x, y}, {x + w, y}, {x + w, y + h}, {x, y}}));
    }
    // 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold, so its box has to
    // be rounded; 16777216 on the next line is exact.
    blobs.push_back(PointBlob({16777217, -16777219}));
    blobs.push_back(PointBlob({16777216, -16777216}));
    blobs.push_back(LineBlob(ZRPath64{{-5, 7}, {123456789, 987654321}}));
    for (const char* text : {"POLYGON((0 0, 10 0, 10 10, 0 0), (1 1, 2 1, 2 2, 1 1))",
                             "POLYGON((0.1 0.2, 16777216.5 0.2, 16777216.5 -0.3, 0.1 0.2))", "POINT(-0.7 1e-30)",
                             "POINT(0.12345678 1e-7)", "LINESTRING(33554431.9 -33554433.1, 1.5 2.5)",
                             "POINT(123456.7891234 1e20)", "LINESTRING(-999999999999999 3, 1e15 4)"})
        blobs.push_back(spatialite(text));
    sqlite3_stmt* align = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT RTreeAlign('aligned', ?1, ?2);", -1, &align, nullptr), SQLITE_OK);
    for (size_t k = 0; k < blobs.size(); ++k) {
        // The blob's position serves as pkid, which leads each row read back to its blob.
        sqlite3_bind_int64(align, 1, static_cast<int64_t>(k));
        sqlite3_bind_blob(align, 2, blobs[k].data(), static_cast<int>(blobs[k].size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(align), SQLITE_ROW);
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(align);
    }
    sqlite3_finalize(align);
    sqlite3_stmt* entries = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pkid, xmin, xmax, ymin, ymax FROM aligned ORDER BY pkid;", -1, &entries, nullptr),
              SQLITE_OK);
    size_t read = 0;
    while (sqlite3_step(entries) == SQLITE_ROW) {
        const auto k = static_cast<size_t>(sqlite3_column_int64(entries, 0));
        ASSERT_LT(k, blobs.size());
        ++read;
        double box[4];
        ASSERT_TRUE(PackedSpatialIndex::AlignedBox(blobs[k], box)) << k;
        // Compared exactly, since a stored float widens to double without loss; box[c] matches
        // column c + 1 because pkid is column 0.
        for (int c = 0; c < 4; ++c) EXPECT_EQ(box[c], sqlite3_column_double(entries, c + 1)) << "blob " << k << " column " << c;
    }
    sqlite3_finalize(entries);
    // The loop sees only rows that exist, so this count is what reveals a blob that never got an
    // entry.
    EXPECT_EQ(read, blobs.size());
    double box[4];
    EXPECT_FALSE(PackedSpatialIndex::AlignedBox(spatialite("MULTIPOINT(1 2, 3 4)"), box));
    EXPECT_FALSE(PackedSpatialIndex::AlignedBox("not a geometry", box));
    // A blob cut off after 40 bytes must be refused, not given a box.
    EXPECT_FALSE(PackedSpatialIndex::AlignedBox(blobs[0].substr(0, 40), box));
}

}  // namespace
