// Pixel outlines traced from row runs: filled back they give exactly the set pixels, one polygon
// per side-connected group with its holes linked in, and groups too large for the point limit
// are cut into pieces that do not overlap.

#include "files/PixelPolygons.h"

#include "FilesTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

using namespace Travine;

namespace {

// Pixel (r, c) lies at set[r * cols + c], so set must hold rows * cols values. Row 0 is the top
// row, since the tests give it the largest y.
struct Picture {
    const char* name;
    int rows, cols;
    std::vector<uint8_t> set;  // row-major, 1 set
};

// The width comes from the first row alone, so there must be at least one row and each must be as
// long as the first. A shorter one would shift all pixels after it.
Picture FromRows(const char* name, const std::vector<std::string>& rows)
{
    Picture p{name, static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), {}};
    for (const auto& row : rows)
        for (char ch : row)
            p.set.push_back(ch == '#' ? 1 : 0);
    return p;
}

// Asks the predicate once per pixel, row by row from the left. The random picture depends on this
// order, because its predicate draws the next number at each call.
Picture Generated(const char* name, int rows, int cols, const std::function<bool(int, int)>& set)
{
    Picture p{name, rows, cols, {}};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            p.set.push_back(set(r, c) ? 1 : 0);
    return p;
}

// Groups of set pixels joined through their sides, by flood fill.
size_t GroupCount(const Picture& p)
{
    // Pixels that meet only at a corner stay in separate groups here, which is the same rule the
    // polygon count is held to.
    std::vector<uint8_t> seen(p.set.size(), 0);
    size_t groups = 0;
    std::vector<int> stack;
    for (int start = 0; start < p.rows * p.cols; ++start) {
        if (!p.set[start] || seen[start])
            continue;
        ++groups;
        // Marked when pushed, not when popped, so a pixel reached from several neighbours goes on
        // the stack once.
        seen[start] = 1;
        stack.push_back(start);
        while (!stack.empty()) {
            const int at = stack.back();
            stack.pop_back();
            const int r = at / p.cols, c = at % p.cols;
            const int next[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
            for (const auto& [nr, nc] : next) {
                // The index may be meaningless until the range checks below have passed, and they
                // run before it is used. The column check matters even where the index is in
                // range: with 9 columns, the left neighbour of (1, 0) gives 1 * 9 - 1 = 8, which
                // is the last pixel of row 0.
                const int n = nr * p.cols + nc;
                if (nr >= 0 && nr < p.rows && nc >= 0 && nc < p.cols && p.set[n] && !seen[n]) {
                    seen[n] = 1;
                    stack.push_back(n);
                }
            }
        }
    }
    return groups;
}

std::vector<Picture> Pictures()
{
    std::vector<Picture> pictures;
    pictures.push_back(FromRows("crafted", {
                                               "#########...#.#.##",
                                               "#.......#....#..##",
                                               "#.#####.#...#.#...",
                                               "#.#...#.#.........",
                                               "#.#.#.#.#.##...#..",
                                               "#.#...#.#.#.#.#.#.",
                                               "#.#####.#..##..#..",
                                               "#.......#.........",
                                               "#########.#.#.#.##",
                                               "...........#.#..#.",
                                               "####.###.##....##.",
                                               "#..#.#.#.#.#....#.",
                                               "####.###.####...##",
                                           }));
    // A hole whose two parts touch at a corner, inside a group that touches itself at a corner.
    pictures.push_back(FromRows("cornerHoles", {
                                                   "######..",
                                                   "#..###..",
                                                   "#..###..",
                                                   "###..###",
                                                   "###..#.#",
                                                   "########",
                                               }));
    pictures.push_back(Generated("full", 7, 9, [](int, int) { return true; }));
    pictures.push_back(Generated("strokes", 150, 170, [](int r, int c) {
        // The first term gives rising bands two pixels wide, whose pixels join through their
        // sides. The second gives falling lines one pixel wide, whose own pixels meet only at
        // corners and join sideways only where a band crosses. The 1000 keeps the dividend
        // positive, from 851 to 1169, and shifts the lines: the pixel with c - r = 15 is set, as
        // 1015 = 35 * 29.
        return (c + r) % 16 < 2 || (c - r + 1000) % 29 == 0;
    }));
    pictures.push_back(Generated("clearStrokes", 150, 170, [](int r, int c) {
        return !((c + r) % 16 < 2 || (c - r + 1000) % 29 == 0);
    }));
    // One group holding hundreds of holes.
    pictures.push_back(Generated("lattice", 120, 130, [](int r, int c) {
        // The first term alone clears 30 * 33 = 990 pixels. Those in column 129 lie on the
        // picture's edge, so they are notches and not holes. The second term clears runs of up to
        // three pixels in rows 3, 12, 21 and so on.
        return !(r % 4 == 1 && c % 4 == 1) && !(r % 9 == 3 && c % 7 < 3);
    }));
    // The fixed seed gives the same picture on each run, so a failure can be repeated. The lambda
    // below must capture the generator by reference for its state to advance.
    std::mt19937 rng(35);
    pictures.push_back(Generated("random", 90, 110, [&](int, int) { return rng() % 100 < 55; }));
    return pictures;
}

}  // namespace

TEST(PixelPolygons, FilledOutlinesEqualThePixels)
{
    // Quarters and halves are exact in binary, so the grid lines carry no rounding error, and 0.25
    // * 1000 = 250 is a whole number.
    const double pixel = 0.25, top = 3.5, scaling = 1000;
    for (const Picture& p : Pictures()) {
        std::vector<double> xs, ys;
        // Grid lines are pixel edges, one more than there are pixels: 9 columns need 10 values.
        // The rows below follow the same rule, with y falling as the row number grows.
        for (int c = 0; c <= p.cols; ++c)
            xs.push_back(c * pixel);
        for (int r = 0; r <= p.rows; ++r)
            ys.push_back(top - r * pixel);
        const PixelGrid grid{p.set.data(), static_cast<size_t>(p.cols), 1, p.rows, p.cols, 1};
        // Summing the bytes counts the set pixels because the values are only 0 and 1. For the 7 x
        // 9 full picture that is 63, so the area expected below is 63 * 0.0625 = 3.9375.
        size_t setCount = 0;
        for (uint8_t v : p.set)
            setCount += v;

        // Unlimited points: one polygon per group. A small limit: pieces, none larger.
        for (size_t maxPoints : {size_t{1} << 30, size_t{40}}) {
            const auto polygons = PixelPolygons(grid, xs, ys, scaling, maxPoints, {6, 2});
            // Only the unlimited run can be compared with the group count. With a limit of 40 the
            // number of pieces depends on where the cuts fall, so that run is judged by size, area
            // and filling.
            if (maxPoints > 8190) {
                EXPECT_EQ(polygons.size(), GroupCount(p)) << p.name;
            }
            std::vector<std::vector<std::pair<double, double>>> points;
            double area = 0;
            for (const gdstk::Polygon& polygon : polygons) {
                EXPECT_LE(polygon.point_array.size(), maxPoints) << p.name;
                // An outline that follows pixel sides has at least four corners.
                EXPECT_GE(polygon.point_array.size(), 4u) << p.name;
                EXPECT_EQ(polygon.tag, (gdstk::Tag{6, 2})) << p.name;
                // Ground covered by two pieces is added twice, so an overlap raises the sum above
                // the area of the set pixels.
                area += polygon.area();
                auto& out = points.emplace_back();
                for (const gdstk::Vec2& v : polygon.point_array)
                    out.emplace_back(v.x, v.y);
            }
            // Counter-clockwise outers, holes the other way, pieces not overlapping.
            EXPECT_NEAR(area, setCount * pixel * pixel, 1e-9) << p.name << " limit " << maxPoints;
            const auto filled = filestest::RenderPolygons(points, p.cols, p.rows, pixel, top);
            // Differing pixels are counted first, so a bad outline gives one failure with a number
            // instead of one for each pixel.
            int wrong = 0;
            for (size_t i = 0; i < filled.size(); ++i)
                wrong += filled[i] != p.set[i];
            EXPECT_EQ(wrong, 0) << p.name << " limit " << maxPoints;
        }
    }
}

TEST(PixelPolygons, DegenerateInputGivesNothing)
{
    const std::vector<uint8_t> blank(12, 0);
    // Edges for 3 rows of 4 columns: five x values and four falling y values. The cases below each
    // spoil one thing: no pixel set, no rows, too few x edges, or columns of zero width.
    const std::vector<double> xs{0, 1, 2, 3, 4}, ys{3, 2, 1, 0};
    EXPECT_TRUE(PixelPolygons({blank.data(), 4, 1, 3, 4, 1}, xs, ys, 1000, 8190).empty());
    EXPECT_TRUE(PixelPolygons({blank.data(), 4, 1, 0, 4, 1}, xs, ys, 1000, 8190).empty());
    // Too few grid lines for the grid is refused rather than read past.
    const std::vector<uint8_t> full(12, 1);
    EXPECT_TRUE(PixelPolygons({full.data(), 4, 1, 3, 4, 1}, {0, 1}, ys, 1000, 8190).empty());
    // Columns narrower than the grid step: no polygon without area.
    EXPECT_TRUE(PixelPolygons({full.data(), 4, 1, 3, 4, 1}, {0, 0, 0, 0, 0}, ys, 1000, 8190).empty());
}
