// The packed spatial index: however its leaves are written (in one go after the rows, or a chunk
// at a time while the rows are written), the R*Tree must be sound and answer box queries as a
// scan of the boxes does.
#include <gtest/gtest.h>

#include <random>

#include "DbFixture.h"
#include "ZRGeomSegShapes.h"
#include "db/PackedSpatialIndex.h"
#include "db/ZRDBUtils.h"

namespace {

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
        const std::string table = "Packed" + std::to_string(&c - cases);
        ASSERT_EQ(ZRDBUtils::CreateShapeTable(lib.GetDb(), table), 0);
        const std::string index = "idx_" + table + "_geometry";
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> at(-50000.0, 50000.0), size(0.0, 900.0);
        std::vector<std::array<double, 4>> boxes;
        PackedSpatialIndex packed(c.chunk == 0 ? 1 : c.chunk);
        if (c.chunk != 0) packed.WriteAlong(lib, index);
        for (size_t k = 0; k < c.entries; ++k) {
            const double x = at(random), y = at(random);
            boxes.push_back({x, x + size(random), y, y + size(random)});
            packed.Add(static_cast<int64_t>(k + 1), boxes.back().data());
        }
        ASSERT_TRUE(packed.Write(lib, index));
        EXPECT_EQ(Scalar("SELECT rtreecheck('" + index + "');"), "ok");
        EXPECT_EQ(Scalar("SELECT count(*) FROM \"" + index + "_rowid\";"), std::to_string(c.entries));
        // Queries through the tree against a scan of the boxes as given.
        for (int q = 0; q < 40; ++q) {
            const double x = at(random), y = at(random), w = 4000.0;
            std::string expected;
            for (size_t k = 0; k < boxes.size(); ++k)
                if (boxes[k][1] >= x && boxes[k][0] <= x + w && boxes[k][3] >= y && boxes[k][2] <= y + w)
                    expected += (expected.empty() ? "" : ",") + std::to_string(k + 1);
            const std::string found = Scalar("SELECT ifnull(group_concat(pkid), '') FROM (SELECT pkid FROM \"" + index +
                                             "\" WHERE xmax >= " + std::to_string(x) + " AND xmin <= " +
                                             std::to_string(x + w) + " AND ymax >= " + std::to_string(y) +
                                             " AND ymin <= " + std::to_string(y + w) + " ORDER BY pkid);");
            EXPECT_EQ(found, expected) << "query " << q;
        }
    }
}

}  // namespace
