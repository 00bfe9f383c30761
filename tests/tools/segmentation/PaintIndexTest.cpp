// The paint quadtree and shape contours.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ZRGeomSegShapes.h"

namespace {

// Entries carry tags in place of shapes: the tree never looks at them.
ZRShapeInterface* Tag(size_t i) { return reinterpret_cast<ZRShapeInterface*>(static_cast<uintptr_t>(i + 1)); }

// Tag adds 1 to the number, so that even tag 0 gives a pointer that is not null. The pointers may
// be compared but never dereferenced.
QuadEntry Box(double x, double y, double w, double h, size_t tag = 0) { return {x, y, w, h, Tag(tag)}; }

// The quarters run from 0 at high x and low y, through 1 at low x and low y and 2 at low x and
// high y, to 3 at high x and high y. A box belongs to a quarter only if it lies strictly on one
// side of both middle lines; otherwise the answer is -1 and it stays with the parent.
TEST(ShapeQuadTree, QuartersAreStrict) {
    ShapeQuadTree root(0, {0, 0, 100, 100, nullptr});
    struct Case {
        QuadEntry e;
        int quarter;
    };
    // Both middle lines are at 50. The box at x 40 with width 10 ends exactly on midX, so it gets
    // -1 although it does not cross the line.
    const Case cases[] = {
        {Box(60, 10, 10, 10), 0},  {Box(10, 10, 10, 10), 1}, {Box(10, 60, 10, 10), 2},
        {Box(60, 60, 10, 10), 3},  {Box(10, 50, 10, 10), -1},  // lower edge on midY
        {Box(40, 10, 10, 10), -1},                             // right edge on midX
        {Box(10, 40, 10, 10), -1},                             // top edge on midY
        {Box(50, 60, 10, 10), -1},                             // left edge on midX
        {Box(50, 50, 0, 0), -1},   {Box(45, 10, 10, 10), -1},  // crossing
    };
    for (const Case& c : cases)
        EXPECT_EQ(root.QuarterOf(c.e), c.quarter) << c.e.x << "," << c.e.y << " " << c.e.w << "x" << c.e.h;
    root.Split();
    ASSERT_TRUE(root.HasChildren());
    EXPECT_EQ(root.Child(0)->Bounds().x, 50);
    EXPECT_EQ(root.Child(0)->Bounds().y, 0);
    EXPECT_EQ(root.Child(2)->Bounds().y, 50);
    EXPECT_EQ(root.Child(3)->Depth(), 1);
}

TEST(ShapeQuadTree, NinthEntrySplitsAndCentreLinesStay) {
    ShapeQuadTree root(0, {0, 0, 100, 100, nullptr});
    // These boxes end at 17 at most, well inside quarter 1. With the centre point they make eight
    // entries, the most the root holds without splitting.
    for (size_t i = 0; i < 7; ++i) root.Insert(Box(10 + i, 10, 1, 1, i));  // quarter 1
    root.Insert(Box(50, 50, 0, 0, 7));                                      // the centre
    EXPECT_FALSE(root.HasChildren());
    // The ninth entry triggers the split, which hands the seven boxes to child 1. The two entries
    // on a middle line have no quarter and remain in the root in the order of insertion.
    root.Insert(Box(40, 50, 5, 5, 8));  // lower edge on midY
    ASSERT_TRUE(root.HasChildren());
    ASSERT_EQ(root.Entries().size(), 2u);
    EXPECT_EQ(root.Entries()[0].shape, Tag(7));
    EXPECT_EQ(root.Entries()[1].shape, Tag(8));
    EXPECT_EQ(root.Child(1)->Entries().size(), 7u);

    // Parent's entries come before the children's; a box that only touches the query counts.
    std::vector<QuadEntry> all = root.Query({0, 0, 100, 100, nullptr});
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[0].shape, Tag(7));
    EXPECT_EQ(all[1].shape, Tag(8));
    // Box 0 spans 10 to 11 and box 6 spans 16 to 17 in x, so they meet the query, 11 to 16, at its
    // two edges. In y the seven boxes end at 11, where the query begins.
    EXPECT_EQ(root.Query({11, 11, 5, 5, nullptr}).size(), 7u);  // box 0 only touches it
    EXPECT_TRUE(root.Query({200, 200, 1, 1, nullptr}).empty());
    EXPECT_EQ(root.Query({100, 100, 5, 5, nullptr}).size(), 0u);
    EXPECT_TRUE(ShapeQuadTree(0, {0, 0, 1, 1, nullptr}).Query({0, 0, 1, 1, nullptr}).empty());
}

TEST(ShapeQuadTree, DepthEightNeverSplits) {
    // Eight halvings of 2^20 leave a cell of 4096 at depth 8. The boxes near (1, 1) fall into
    // quarter 1 at each level, so they go down together, and the usual limit of eight entries no
    // longer applies at the bottom.
    ShapeQuadTree root(0, {0, 0, 1 << 20, 1 << 20, nullptr});
    // Tiny boxes in one corner drive the tree down to depth 8 and pile up there.
    for (size_t i = 0; i < 200; ++i) root.Insert(Box(1 + (i % 3) * 0.001, 1, 0.0001, 0.0001, i));
    const ShapeQuadTree* node = &root;
    int depth = 0;
    while (node->HasChildren()) {
        node = node->Child(1);
        ++depth;
    }
    EXPECT_EQ(depth, 8);
    EXPECT_EQ(node->Entries().size(), 200u);
    // Clear must drop the children as well as the entries, which here all sit at the bottom.
    root.Clear();
    EXPECT_FALSE(root.HasChildren());
    EXPECT_TRUE(root.Entries().empty());
}

TEST(ShapeQuadTree, QueriesEqualBruteForce) {
    std::mt19937 rng(42);
    // The largest position plus the largest size is 100000, so the boxes stay inside the root's
    // bounds.
    std::uniform_real_distribution<double> pos(0, 99200), size(0, 800);
    ShapeQuadTree root(0, {0, 0, 100000, 100000, nullptr});
    std::vector<QuadEntry> boxes;
    for (size_t i = 0; i < 100000; ++i) {
        // Each tenth box has no width and each seventh no height, so box 70 is a point. The order
        // in which the arguments draw their random numbers is up to the compiler, which does no
        // harm as both sides of the comparison use the stored boxes.
        boxes.push_back(Box(pos(rng), pos(rng), i % 10 == 0 ? 0 : size(rng), i % 7 == 0 ? 0 : size(rng), i));
        root.Insert(boxes.back());
    }
    // Closed boxes meet when neither lies wholly beyond the other, so a shared edge counts: 0 to
    // 10 meets 10 to 20.
    auto meets = [](const QuadEntry& r, const QuadEntry& n) {
        return !(r.x > n.x + n.w) && !(n.x > r.x + r.w) && !(r.y > n.y + n.h) && !(n.y > r.y + r.h);
    };
    std::uniform_real_distribution<double> qsize(0, 20000);
    for (int q = 0; q < 60; ++q) {
        // Query corners run from -10000 to 89200 and sizes up to 20000, so that some queries hang
        // over the root's bounds on either side. Each sixth one has no width.
        QuadEntry r{pos(rng) - 10000, pos(rng) - 10000, q % 6 == 0 ? 0 : qsize(rng), qsize(rng), nullptr};
        if (q == 0) r = {-5000, -5000, 200000, 200000, nullptr};
        if (q == 1) r = boxes[17];  // the exact box of an entry
        std::vector<ZRShapeInterface*> expected, got;
        for (const QuadEntry& b : boxes)
            if (meets(r, b)) expected.push_back(b.shape);
        for (const QuadEntry& e : root.Query(r)) got.push_back(e.shape);
        // The tree returns entries node by node and the plain loop by insertion, so both lists are
        // sorted before they are compared.
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << "query " << q;
    }
}

TEST(ShapeContours, OrientationAndRings) {
    struct OrientationCase {
        ZRPath64 path;
        int expected;
    };
    // With y pointing up, 1 is counter-clockwise, 0 is clockwise and 2 means no turn, either
    // because the points are on one line or because there are fewer than three.
    const OrientationCase cases[] = {{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1},
                                     {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}, 0},
                                     {{{0, 0}, {1, 1}, {2, 2}}, 2},
                                     {{{0, 0}, {1, 1}}, 2}};
    for (const auto& c : cases) EXPECT_EQ(PathOrientation(c.path), c.expected);

    // Whichever way the square is drawn, the outer contour must come out closed and with
    // orientation 1.
    for (bool clockwise : {false, true}) {
        ZRPath64 square{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
        if (clockwise) std::reverse(square.begin(), square.end());
        std::vector<ShapeContour> contours;
        ZRPolygon(square, 1).GetContours(contours);
        ASSERT_EQ(contours.size(), 1u) << clockwise;
        EXPECT_FALSE(contours[0].isHole);
        ASSERT_EQ(contours[0].points.size(), 5u);
        EXPECT_EQ(contours[0].points.front(), contours[0].points.back());
        EXPECT_EQ(PathOrientation(contours[0].points), 1);
    }

    // A square with a square hole drawn as one path: even-odd gives the outer ring and the hole.
    ZRPath64 holed{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {3, 3}, {3, 7}, {7, 7}, {7, 3}, {3, 3}, {0, 0}};
    std::vector<ShapeContour> contours;
    ZRPolygon(holed, 1).GetContours(contours);
    ASSERT_EQ(contours.size(), 2u);
    EXPECT_EQ(std::count_if(contours.begin(), contours.end(), [](const ShapeContour& c) { return c.isHole; }), 1);

    // A point, an open line and the invalid shape enclose no area, so the list must be empty after
    // the three calls.
    contours.clear();
    ZRPoint({1, 1}, 1).GetContours(contours);
    ZRPolygonLine({{0, 0}, {5, 5}}, 1).GetContours(contours);
    ZRInvalid::Instance()->GetContours(contours);
    EXPECT_TRUE(contours.empty());
}

}  // namespace
