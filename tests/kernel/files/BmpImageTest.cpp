// Bitmap to GDSII: BMP reading (codes, padding, grey rule, refused layouts) and the written
// GDSII cell, read back by the GDSII reader and compared pixel by pixel with the picture.

#include "files/BmpImage.h"
#include "files/GDSDataFile.h"

#include "FilesTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>

using namespace Travine;
using filestest::MakeBmp;
using filestest::Rgb;

namespace {

// Makes small BMP files in a temporary directory, reads them with ReadBmpFile and checks the
// return code, the set pixels and the cell that WriteGDS produces. Pictures are given as text
// masks, with '#' for a set pixel, which FromMask turns into black and white. Written files are
// checked in two ways: record by record for small pictures with known rectangles, and through
// ReadGds and a renderer for shapes whose outlines are not fixed in advance.
Rgb FromMask(const std::vector<std::string>& mask, int row, int col)
{
    return mask[row][col] == '#' ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
}

// polygons and layers run in parallel, one entry per region. ok has to be checked first, because
// the lists may be incomplete when it is false.
struct ReadBack {
    bool ok = false;
    std::vector<std::vector<std::pair<double, double>>> polygons;  // nanometres
    std::vector<int32_t> layers;
    std::string cellName;
};

// Succeeds only for a file with exactly one cell made up of polygon regions. Another kind of
// entity clears ok but the rest is still collected, so a test can see what was there.
ReadBack ReadGds(const std::string& path)
{
    ReadBack out;
    CGDSDataFile reader;
    if (!reader.Init())
        return out;
    out.ok = reader.OpenGDSFile(path);
    std::vector<std::unique_ptr<STRUCT_CELL>> cells;
    reader.GetCellList(cells);
    // The cells are held by unique pointers in this function, and they are read after the reader
    // has been shut down.
    reader.UnInit();
    if (cells.size() != 1) {
        out.ok = false;
        return out;
    }
    out.cellName = cells[0]->CellName;
    for (const auto& e : cells[0]->EntityList) {
        auto* region = dynamic_cast<STRUCT_POLYGON_REGION*>(e.get());
        if (!region) {
            out.ok = false;
            continue;
        }
        std::vector<std::pair<double, double>> pts;
        for (const auto& p : region->PointArray)
            pts.emplace_back(p.X, p.Y);
        out.polygons.push_back(std::move(pts));
        out.layers.push_back(region->LayerID);
    }
    return out;
}

class BmpImageTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& bytes)
    {
        return dir.writeFile(name, bytes).string();
    }
    // The framework builds a new fixture for each test, so file names need to differ only within
    // one test, and reusing one there overwrites the file.
    travine::test::TempDir dir;
};

}  // namespace

TEST_F(BmpImageTest, ReadCodesAndRefusedLayouts)
{
    auto black = [](int, int) { return Rgb{0, 0, 0}; };
    std::string truncated = MakeBmp(4, 4, black);
    // Four rows of 12 bytes need 48 bytes of pixels; 43 remain, so the header promises more than
    // the file holds.
    truncated.resize(truncated.size() - 5);
    std::string farOffset = MakeBmp(2, 2, black);
    // Bytes 10 to 13 hold the offset of the pixel data, low byte first; these two push it far past
    // the end of the file.
    farOffset[10] = '\xff';
    farOffset[11] = '\xff';
    std::string hugeWidth = MakeBmp(2, 2, black);  // 2^31-1 columns in a 70-byte file
    // Bytes 18 to 21 are the width. Three bytes per column for this value no longer fit in 32
    // bits, so a size check done in 32-bit arithmetic could be fooled.
    hugeWidth[18] = '\xff', hugeWidth[19] = '\xff', hugeWidth[20] = '\xff', hugeWidth[21] = '\x7f';
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
    struct Case {
        const char* name;
        std::string bytes;
        int expected;
    } cases[] = {
        {"ok.bmp", MakeBmp(2, 2, black), 0},
        {"eight.bmp", MakeBmp(2, 2, black, 8), -2},
        {"thirtytwo.bmp", MakeBmp(2, 2, black, 32), -2},
        {"png.bmp", png, -4},
        {"short.bmp", "BM", -4},
        {"rle.bmp", MakeBmp(2, 2, black, 24, false, 1), -3},
        {"truncated.bmp", truncated, -3},
        {"offset.bmp", farOffset, -3},
        {"zerowidth.bmp", MakeBmp(0, 2, black), -3},
        {"zeroheight.bmp", MakeBmp(2, 0, black), -3},
        {"hugewidth.bmp", hugeWidth, -3},
    };
    // The table tells apart a wrong bit depth (-2), a BMP with an unusable layout (-3) and data
    // that is no complete BMP header (-4). The cases share no image, so none can profit from an
    // earlier read.
    for (const Case& c : cases) {
        CBmpImage image;
        EXPECT_EQ(ReadBmpFile(Write(c.name, c.bytes), image, 0), c.expected) << c.name;
        if (c.expected != 0) {
            // A refused file leaves the image without pixels.
            EXPECT_EQ(image.GetRowCount() * image.GetColumnCount(), 0) << c.name;
        }
    }
    CBmpImage image;
    EXPECT_EQ(ReadBmpFile((dir.path() / "missing.bmp").string(), image, 0), -1);
}

TEST_F(BmpImageTest, RowsPaddingGreyRuleAndOrientation)
{
    // 3 pixels wide: rows of 12 bytes, junk in the padding. Row 0 (top): red 1 is set, green 2
    // is not, black is set. Row 1 (bottom in the file's first row): only column 1 set.
    const std::vector<std::vector<Rgb>> pixels = {{{1, 0, 0}, {0, 2, 0}, {0, 0, 0}},
                                                  {{255, 255, 255}, {0, 0, 0}, {10, 20, 30}}};
    // Rows are addressed from the top of the picture, however the file stores them, so both
    // orientations must give the same result.
    auto at = [&](int r, int c) { return pixels[r][c]; };
    for (bool topDown : {false, true}) {
        CBmpImage image;
        ASSERT_EQ(ReadBmpFile(Write("three.bmp", MakeBmp(3, 2, at, 24, topDown)), image, 0), 0);
        ASSERT_EQ(image.GetRowCount(), 2);
        ASSERT_EQ(image.GetColumnCount(), 3);
        // The common weights 0.299, 0.587 and 0.114 give red 1 a grey of 0.299 and green 2 one of
        // 1.174. Without the fraction these are 0 and 1, so at level 0 the first is set and the
        // second is not.
        const bool expected[2][3] = {{true, false, true}, {false, true, false}};
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(image.IsSet(r, c), expected[r][c]) << r << "," << c << " topDown " << topDown;
                const uint8_t* px = image.GetRow(r) + c * 3;
                // Reading replaces the colours: each pixel ends up as three equal bytes, either 0
                // or 255.
                EXPECT_TRUE(px[0] == px[1] && px[1] == px[2] && (px[0] == 0 || px[0] == 255));
            }
    }
    // The grey level picks the pixels whose grey value equals it: (10, 20, 30) has grey 18.
    CBmpImage image;
    ASSERT_EQ(ReadBmpFile(Write("three.bmp", MakeBmp(3, 2, at)), image, 18), 0);
    EXPECT_TRUE(image.IsSet(1, 2));
    // Black was set at level 0 and is not at 18, which shows that the level is matched exactly and
    // is no upper limit.
    EXPECT_FALSE(image.IsSet(0, 2));
}

TEST_F(BmpImageTest, WrittenCellsForSmallPictures)
{
    struct Case {
        const char* name;
        std::vector<std::string> mask;
        // u and v are the left and top edges and w and h the size, in micrometres. In onePixel a
        // pixel is 20 / 2 = 10 wide; column 1 spans x 10 to 20, and row 1 spans y from 10 - 10 = 0
        // down to -10, giving the box 10000, -10000, 20000, 0.
        double u, v, w, h;
        std::vector<std::array<double, 4>> boxes;  // expected polygons' boxes, nm: minX minY maxX maxY
    } cases[] = {
        {"black2x2", {"##", "##"}, 0, 10, 20, 20, {{0, -10000, 20000, 10000}}},
        {"onePixel", {"..", ".#"}, 0, 10, 20, 20, {{10000, -10000, 20000, 0}}},
        {"twoApart", {"#..", "..#"}, 5, 0, 3, 2, {{5000, -1000, 6000, 0}, {7000, -2000, 8000, -1000}}},
        {"white", {"...", "..."}, 0, 0, 3, 2, {}},
    };
    for (const Case& c : cases) {
        const int rows = static_cast<int>(c.mask.size());
        const int cols = static_cast<int>(c.mask[0].size());
        const std::string bmp = Write(std::string(c.name) + ".bmp",
                                      MakeBmp(cols, rows, [&](int r, int k) { return FromMask(c.mask, r, k); }));
        CBmpImage image;
        ASSERT_EQ(ReadBmpFile(bmp, image, 0), 0);
        const std::string gds = (dir.path() / (std::string(c.name) + ".gds")).string();
        ASSERT_TRUE(image.WriteGDS(gds, "CELL_A", c.u, c.v, c.w, c.h, 7, 3)) << c.name;

        bool walked = false;
        const auto records = filestest::WalkGds(travine::test::ReadFile(gds), &walked);
        ASSERT_TRUE(walked) << c.name;
        const auto structures = filestest::GdsStructures(records);
        // This holds for the white picture too: its cell is written, just without elements.
        ASSERT_EQ(structures.size(), 1u);
        EXPECT_EQ(structures[0].name, "CELL_A");
        for (const auto& rec : records)
            if (rec.word == 0x0206) {
                // 0x0206 is the GDSII library name record.
                EXPECT_EQ(rec.Text(), "library");
            }
        std::vector<std::array<double, 4>> boxes;
        for (const auto& e : structures[0].elements) {
            // 0x0800 is the GDSII boundary element.
            EXPECT_EQ(e.kind, 0x0800);
            EXPECT_EQ(e.layer, 7);
            EXPECT_EQ(e.datatype, 3);
            // Starts beyond any real coordinate, so the first point replaces all four values.
            std::array<double, 4> b{1e18, 1e18, -1e18, -1e18};
            for (size_t i = 0; i + 1 < e.xy.size(); i += 2) {
                b[0] = std::min<double>(b[0], e.xy[i]);
                b[1] = std::min<double>(b[1], e.xy[i + 1]);
                b[2] = std::max<double>(b[2], e.xy[i]);
                b[3] = std::max<double>(b[3], e.xy[i + 1]);
            }
            EXPECT_EQ(e.xy.size(), 10u) << c.name;  // a rectangle: 4 corners and the closing point
            boxes.push_back(b);
        }
        // Sorting makes the comparison independent of the order in which the polygons were
        // written; the expected boxes are therefore listed in ascending order.
        std::sort(boxes.begin(), boxes.end());
        EXPECT_EQ(boxes, c.boxes) << c.name;
    }
    // An image without pixels writes nothing.
    CBmpImage empty;
    const std::string none = (dir.path() / "none.gds").string();
    EXPECT_FALSE(empty.WriteGDS(none, "X", 0, 0, 1, 1, 0, 0));
    // Nor does a position or size that is not finite.
    CBmpImage one;
    ASSERT_EQ(ReadBmpFile(Write("one.bmp", MakeBmp(1, 1, [](int, int) { return Rgb{0, 0, 0}; })), one, 0), 0);
    // Covers both a bad position and a bad size; negating gives minus infinity in the second
    // round, while NaN stays NaN.
    for (double bad : {std::nan(""), HUGE_VAL}) {
        EXPECT_FALSE(one.WriteGDS(none, "X", bad, 0, 1, 1, 0, 0));
        EXPECT_FALSE(one.WriteGDS(none, "X", 0, 0, 1, -bad, 0, 0));
    }
    // The refused calls all share this path, so one check at the end covers them.
    EXPECT_FALSE(std::filesystem::exists(none));
}

TEST_F(BmpImageTest, RenderedReadBackEqualsThePixels)
{
    // Holes (a ring, a ring inside a ring's hole), diagonal touches, random blobs and a lattice.
    std::vector<std::string> crafted = {
        "#########...#.#.",
        "#.......#....#..",
        "#.#####.#...#.#.",
        "#.#...#.#.......",
        "#.#.#.#.#.##....",
        "#.#...#.#.#.#...",
        "#.#####.#..##...",
        "#.......#.......",
        "#########.#.#.#.",
        "...........#.#..",
    };
    // The seed is fixed and the raw output of mt19937 is set by the C++ standard, so the picture
    // is the same everywhere.
    std::mt19937 rng(35);
    // 40 rows of 37 columns: unequal sides bring out a mix-up of rows and columns.
    std::vector<std::string> random(40, std::string(37, '.'));
    for (auto& row : random)
        for (char& ch : row)
            ch = (rng() % 100) < 45 ? '#' : '.';
    // One group with about 1800 holes: more points than one boundary holds.
    std::vector<std::string> lattice(170, std::string(170, '#'));
    // Rows and columns 1, 5 and so on up to 165 give 42 x 42 = 1764 closed holes; the gaps at 169
    // lie on the edge and are only notches.
    for (int r = 1; r < 170; r += 4)
        for (int c = 1; c < 170; c += 4)
            lattice[r][c] = '.';
    int index = 0;
    for (const auto& mask : {crafted, random, lattice}) {
        const int rows = static_cast<int>(mask.size());
        const int cols = static_cast<int>(mask[0].size());
        const std::string bmp = Write("pic" + std::to_string(index) + ".bmp",
                                      MakeBmp(cols, rows, [&](int r, int k) { return FromMask(mask, r, k); }));
        CBmpImage image;
        ASSERT_EQ(ReadBmpFile(bmp, image, 0), 0);
        // 0.25 and 3.5 are exact in binary, and a pixel is a whole 250 nm, so rounding cannot blur
        // the comparison.
        const double pixelUm = 0.25;
        const double topUm = 3.5;
        const std::string gds = (dir.path() / ("pic" + std::to_string(index) + ".gds")).string();
        ASSERT_TRUE(image.WriteGDS(gds, "PIC", 0, topUm, cols * pixelUm, rows * pixelUm, 1, 0));
        const ReadBack back = ReadGds(gds);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.cellName, "PIC");
        // A GDSII record length has 16 bits: 65535 less 4 header bytes leaves room for 8191 points
        // of 8 bytes.
        for (const auto& polygon : back.polygons)
            EXPECT_LE(polygon.size(), 8191u) << "picture " << index;
        // The polygons are in nanometres, hence the factor 1000 on the pixel size and the top
        // edge.
        const auto rendered = filestest::RenderPolygons(back.polygons, cols, rows, pixelUm * 1000, topUm * 1000);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                EXPECT_EQ(rendered[static_cast<size_t>(r) * cols + c] == 1, mask[r][c] == '#')
                    << "picture " << index << " pixel " << r << "," << c;
        ++index;
    }
}
