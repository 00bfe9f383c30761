#include "EdfConversionFixture.h"

#include "entity/EntityDataMgr.h"
#include "files/PlacedShapes.h"

#include <gtest/gtest.h>

using namespace Travine;
using namespace edftest;

namespace {

std::unique_ptr<STRUCT_INSTANCE> Array(uint32_t cell, int32_t columns, int32_t rows)
{
    auto ref = Ref(cell);
    ref->ColumnCount = columns;
    ref->RowCount = rows;
    return ref;
}

std::vector<const STRUCT_CELL*> View(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    std::vector<const STRUCT_CELL*> view;
    for (const auto& c : cells)
        view.push_back(c.get());
    return view;
}

CellPlacementMap Summaries(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells)
{
    CellPlacementMap map;
    for (const auto& c : cells)
        map[c->Handle] = SummariseCell(*c);
    return map;
}

}  // namespace

// Arrays multiply through every level, one reference of a shared cell counts as often as it is
// placed, and what the walk cuts (missing cell, cycle, empty array) places nothing.
TEST(PlacedShapesTest, CountsThroughReferencesAndArraysAndCutsWhatTheWalkCuts)
{
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    auto leaf = Cell(1, "LEAF");  // 2 shapes on layers 1 and 2, 3 corners beyond four
    leaf->EntityList.push_back(Rect(1, 0, 0, 1, 1));
    auto heptagon = Entity<STRUCT_POLYGON_REGION>(2);
    heptagon->PointArray.resize(7);
    leaf->EntityList.push_back(std::move(heptagon));
    auto row = Cell(2, "ROW");    // 10 x LEAF + 1 own + a reference back to TOP (a cycle)
    row->EntityList.push_back(Array(1, 10, 1));
    row->EntityList.push_back(Rect(3, 0, 0, 1, 1));
    row->EntityList.push_back(Ref(3));
    auto top = Cell(3, "TOP");    // 2000 x 2000 ROW + LEAF once + missing cell + empty array
    top->EntityList.push_back(Array(2, 2000, 2000));
    top->EntityList.push_back(Ref(1));
    top->EntityList.push_back(Ref(77));
    top->EntityList.push_back(Array(1, 0, 5));
    cells.push_back(std::move(leaf));
    cells.push_back(std::move(row));
    cells.push_back(std::move(top));
    const CellPlacementMap map = Summaries(cells);

    const PlacedShapeCount placed = CountPlacedShapes(map, 3);
    EXPECT_EQ(placed.Shapes, 4000000ull * 21 + 2);
    EXPECT_EQ(placed.ExtraCorners, (4000000ull * 10 + 1) * 3);
    EXPECT_EQ(placed.Layers, (std::set<int32_t>{1, 2, 3}));
    // From ROW the cycle is cut at ROW: TOP adds its LEAF once.
    EXPECT_EQ(CountPlacedShapes(map, 2).Shapes, 23u);
    EXPECT_EQ(CountPlacedShapes(map, 99).Shapes, 0u);

    // The same through a document, read in place.
    CEntityDataMgr data;
    ASSERT_TRUE(data.SetCellList(std::move(cells)));
    EXPECT_EQ(CountPlacedShapes(data, 3).Shapes, 4000000ull * 21 + 2);
}

TEST(PlacedShapesTest, ArraysOfArraysSaturateAndADeepChainNeedsNoStack)
{
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    auto dot = Cell(1, "DOT");
    dot->EntityList.push_back(Entity<STRUCT_POINT2D>(1));
    cells.push_back(std::move(dot));
    for (uint32_t h = 2; h <= 5; ++h) {
        auto c = Cell(h, "A" + std::to_string(h));
        c->EntityList.push_back(Array(h - 1, 100000, 100000));
        cells.push_back(std::move(c));
    }
    EXPECT_TRUE(CountPlacedShapes(Summaries(cells), 5).Saturated());

    // 200 000 levels, each placing the one below twice in a row: a recursive count would
    // overflow the stack long before.
    std::vector<std::unique_ptr<STRUCT_CELL>> chain;
    auto bottom = Cell(1, "B");
    bottom->EntityList.push_back(Rect(1, 0, 0, 1, 1));
    chain.push_back(std::move(bottom));
    for (uint32_t h = 2; h <= 200000; ++h) {
        auto c = Cell(h, "C");
        c->EntityList.push_back(Ref(h - 1));
        chain.push_back(std::move(c));
    }
    EXPECT_EQ(CountPlacedShapes(Summaries(chain), 200000).Shapes, 1u);
}

// The cell a layout without a recorded cell opens at.
TEST(PlacedShapesTest, LargestTopCellIsTheUnplacedCellPlacingMostShapes)
{
    struct Case {
        const char* name;
        // per cell: own rectangles, then the cells (by index) it places once
        std::vector<std::pair<int, std::vector<int>>> cells;
        int expected;  // index of the cell; -1: none
    };
    const std::vector<Case> cases = {
        {"leaf first, as KLayout writes", {{1, {}}, {2, {}}, {0, {0, 1}}}, 2},
        {"top first", {{0, {1, 2}}, {1, {}}, {2, {}}}, 0},
        {"two tops, the second larger", {{1, {}}, {0, {0}}, {5, {}}}, 2},
        {"two tops of equal size: the first", {{3, {}}, {3, {}}}, 0},
        {"a cell placing itself is still top", {{1, {0}}, {0, {}}}, 0},
        {"only a cycle: the first cell", {{1, {1}}, {1, {0}}}, 0},
        {"one cell", {{0, {}}}, 0},
        {"no cell", {}, -1},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<STRUCT_CELL>> cells;
        for (size_t i = 0; i < c.cells.size(); ++i) {
            auto cell = Cell(static_cast<uint32_t>(10 + i), "C" + std::to_string(i));
            for (int k = 0; k < c.cells[i].first; ++k)
                cell->EntityList.push_back(Rect(1, k, 0, 1, 1));
            for (int placed : c.cells[i].second)
                cell->EntityList.push_back(Ref(static_cast<uint32_t>(10 + placed)));
            cells.push_back(std::move(cell));
        }
        EXPECT_EQ(LargestTopCell(View(cells)), c.expected < 0 ? 0u : static_cast<uint32_t>(10 + c.expected)) << c.name;
    }
}
