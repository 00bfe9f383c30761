// The figure estimate against the figures the converter makes: a table of layouts whose figures
// the sub fields their outlines cross decide (not their boxes), and the counts of single shapes.
#include <gtest/gtest.h>

#include <cstdio>

#include "Converter/ZRGeomSegConverter.h"
#include "DbFixture.h"
#include "FigureLayouts.h"
#include "ZRShapes.h"
#include "db/FigureEstimate.h"

namespace {

using figure_layouts::kUm;

ZRPath64 Square(int64_t x, int64_t y, int64_t s) { return {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}, {x, y}}; }

ZRPath64 Polygon64(double cx, double cy, double r) {
    ZRPath64 ring;
    for (int k = 0; k < 64; ++k)
        ring.push_back({std::llround(cx + r * std::cos(2 * M_PI * k / 64)), std::llround(cy + r * std::sin(2 * M_PI * k / 64))});
    ring.push_back(ring.front());
    return ring;
}

double Estimate(const ZRGeomSegConvertOptions& o, const std::vector<FigureShape>& shapes) {
    FigureEstimate e(o);
    for (const FigureShape& s : shapes) e.Add(s);
    return e.Figures();
}

FigureShape Poly(const ZRPaths64& rings) {
    FigureShape s;
    s.polygons.push_back(rings);
    return s;
}

// Counts that follow from the cut's rules alone, on a 10 x 10 um main field of 1 um sub fields.
TEST(FigureEstimate, CountsTheSubFieldsAShapeMeets) {
    const ZRGeomSegConvertOptions o = figure_layouts::OneField(10 * kUm);
    ZRGeomSegConvertOptions reverse = o;
    reverse.isReverseTone = true;
    FigureShape line;
    line.lines.push_back({{500000, 500000}, {3500000, 500000}});
    FigureShape circle = Poly({Polygon64(2500000, 2500000, 200000)});
    circle.circle = true;
    struct Case {
        const char* what;
        ZRGeomSegConvertOptions options;
        std::vector<FigureShape> shapes;
        double figures;
    } cases[] = {
        {"a square on one sub field", o, {Poly({Square(kUm, kUm, kUm)})}, 1},
        {"a square on 3 x 3 sub fields", o, {Poly({Square(kUm, kUm, 3 * kUm)})}, 9},
        {"a square over 2 x 2 sub fields", o, {Poly({Square(kUm / 2, kUm / 2, kUm)})}, 4},
        {"a 64-gon inside one sub field: a strip per pair of corners", o, {Poly({Polygon64(2500000, 2500000, 200000)})}, 32},
        {"the same as a circle: one circle record", o, {circle}, 1},
        {"a line across 4 sub fields", o, {line}, 4},
        {"a square with a hole of one sub field", o, {Poly({Square(kUm, kUm, 3 * kUm), Square(2 * kUm, 2 * kUm, kUm)})}, 8},
        {"a square half outside the main field", o, {Poly({Square(9 * kUm, 0, 2 * kUm)})}, 2},
        {"a square wholly outside", o, {Poly({Square(12 * kUm, 0, 2 * kUm)})}, 0},
        {"reverse tone over a square covering its sub fields", reverse, {Poly({Square(kUm, kUm, 3 * kUm)})}, 0},
        {"reverse tone over two distant squares", reverse,
         {Poly({Square(kUm, kUm, kUm)}), Poly({Square(5 * kUm, 5 * kUm, kUm)})}, 5 * 5 - 2},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(Estimate(c.options, c.shapes), c.figures) << c.what;

    // A shape of more sub fields than are worth walking is counted from its area and outline.
    ZRGeomSegConvertOptions fine = figure_layouts::OneField(20000 * kUm);
    fine.subFieldSizeX = fine.subFieldSizeY = 1000;
    const double side = 10000.0 * kUm / 1000;
    EXPECT_NEAR(Estimate(fine, {Poly({Square(kUm, kUm, 10000 * kUm)})}) / (side * side), 1.0, 1e-3);

    // The library's shape classes give the outline the cut takes.
    FigureEstimate e(o);
    e.Add(ZRCircle({2500000, 2500000}, 200000, 1));
    e.Add(ZRPolygon(Square(kUm, kUm, 3 * kUm), 1));
    EXPECT_DOUBLE_EQ(e.Figures(), 1 + 9);
}

class FigureEstimateCutTest : public LayerSetFixture {};

// Each layout's estimate lies within a factor of 2 of the figures its conversion makes; the
// estimate of a shape's box alone was 2 to 400 times off on them.
TEST_F(FigureEstimateCutTest, EstimateFollowsTheFiguresTheCutMakes) {
    using namespace figure_layouts;
    struct Case {
        const char* table;
        std::function<Layout(ZRGeomSegShapes&)> make;
    } cases[] = {
        {"Crystal", [](ZRGeomSegShapes& s) { return Crystal(s, 20); }},
        {"Dots", [](ZRGeomSegShapes& s) { return TwoDots(s, 60 * kUm); }},
        {"Diagonal", [](ZRGeomSegShapes& s) { return Diagonal(s, 150 * kUm); }},
        {"Frame", [](ZRGeomSegShapes& s) { return KeyholeFrame(s, 120 * kUm); }},
        {"Grid", [](ZRGeomSegShapes& s) { return Rectangles(s, 30); }},
        // The same kinds at other sub-field sizes, and curves.
        {"CrystalFine", [](ZRGeomSegShapes& s) { return AtSubField(Crystal(s, 6), kUm / 4); }},
        {"CrystalCoarse", [](ZRGeomSegShapes& s) { return AtSubField(Crystal(s, 20), 100 * kUm); }},
        {"DiagonalFine", [](ZRGeomSegShapes& s) { return AtSubField(Diagonal(s, 20 * kUm), kUm / 20); }},
        {"DotsCoarse", [](ZRGeomSegShapes& s) { return AtSubField(TwoDots(s, 300 * kUm), 10 * kUm); }},
        {"Curves", [](ZRGeomSegShapes& s) { return Curves(s, 6); }},
        {"CurvesReverse", [](ZRGeomSegShapes& s) { return Reversed(Curves(s, 4)); }},
    };
    for (const Case& c : cases) {
        ZRGeomSegShapes set("figures", c.table);
        ASSERT_EQ(set.lastError, 0);
        const Layout layout = c.make(set);
        SCOPED_TRACE(layout.name);
        FigureEstimate estimate(layout.options);
        ASSERT_TRUE(ForEachFigureShape(*set.GetDBLib(), [&](const FigureShape& s) {
            estimate.Add(s);
            return true;
        }));
        ZRGeomSegConverter converter(layout.options);
        testing::internal::CaptureStdout();
        std::unique_ptr<ZRGeomSegShapes> result(converter.Convert(&set, std::string("Cut_") + c.table));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->lastError, 0);
        const double made = static_cast<double>(result->GetShapeCount());
        std::printf("%-40s estimated %10.0f made %10.0f ratio %.2f\n", layout.name.c_str(), estimate.Figures(), made,
                    estimate.Figures() / made);
        EXPECT_GT(made, 0);
        EXPECT_LE(estimate.Figures(), 2 * made);
        EXPECT_GE(estimate.Figures(), made / 2);
    }
}

}  // namespace
