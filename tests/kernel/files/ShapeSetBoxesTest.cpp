/*
 * Checks two results computed from one stored shape set: the box around all its shapes, and the
 * list of boxes for marks. The test fills the set with three squares and a point, then compares
 * both with hand-worked numbers. The fixture points the program directory at a temporary folder
 * while the test runs.
 */
#include "files/ShapeSetBoxes.h"

#include "geomseg/GeomSegCommon.h"
#include "geomseg/ZRGeomSegShapes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Travine;

namespace {

// The ring is closed explicitly: the first corner is repeated as the fifth point.
ZRPath64 Square(int64_t x, int64_t y, int64_t s)
{
    return {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}, {x, y}};
}

class ShapeSetBoxesTest : public testing::Test {
protected:
    void SetUp() override { SetProgramDirectoryForTesting(m_dir.path().string()); }
    void TearDown() override { SetProgramDirectoryForTesting(""); }
    travine::test::TempDir m_dir;
};

}  // namespace

TEST_F(ShapeSetBoxesTest, ExtentInNanometresAndMarkBoxesFromShapes)
{
    ZRGeomSegShapes set("Marks", "Orig_Layer_1");
    ASSERT_EQ(set.lastError, 0);
    set.ResetTables();
    // Two squares 5 units apart (one mark), a third 11 units beyond (a mark of its own).
    ASSERT_GE(set.AddPolygon(Square(0, 0, 100), 1.0, ""), 0);
    ASSERT_GE(set.AddPolygon(Square(105, 0, 100), 1.0, ""), 0);
    ASSERT_GE(set.AddPolygon(Square(216, 2000, 100), 1.0, ""), 0);
    ASSERT_GE(set.AddPoint({-3000, 9000}, 1.0, ""), 0);

    // The extent is a thousandth of the stored units: -3000 gives -3.0, and 216 + 100 = 316 gives
    // 0.316.
    EdfBox extent = LayerExtentBox(set);
    EXPECT_DOUBLE_EQ(extent.minX, -3.0);
    EXPECT_DOUBLE_EQ(extent.minY, 0.0);
    EXPECT_DOUBLE_EQ(extent.maxX, 0.316);
    EXPECT_DOUBLE_EQ(extent.maxY, 9.0);

    // Mark boxes keep the stored units. The joined pair runs from 0 to 205, so its centre is
    // 102.5, and the point has no width.
    auto marks = ShapeBoxesForMarks(set);
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_DOUBLE_EQ(marks[0].CenterX, 102.5);
    EXPECT_DOUBLE_EQ(marks[0].Width, 205.0);
    EXPECT_DOUBLE_EQ(marks[1].CenterY, 2050.0);
    EXPECT_DOUBLE_EQ(marks[2].Width, 0.0);
}
