/*
 * Checks the small helpers used around file conversion on fixed inputs: space trimming, rounding,
 * tolerance comparisons, box merging, vertex ordering, shape predicates, the timing log and the
 * serial link record. The number and geometry cases call free functions and compare the results
 * directly, so those tests share no state. The statistics test works differently: it measures a
 * real file in a temporary folder and reads its results back from the log. One CStatistics object
 * is started once there, and each later finish time is measured from that same start.
 */
#include "FilesTestHelpers.h"

#include "files/ConversionUtils.h"
#include "files/Statistics.h"
#include "foundation/USBParam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

using namespace Travine;
using namespace filestest;

TEST(ConversionUtilsTest, TrimRoundAndTolerances)
{
    std::string text = "  a b  ";
    TrimSpaces(text);
    EXPECT_EQ(text, "a b");
    // A tab is not trimmed, and the one at the end also shields the space before it, so the text
    // comes back whole.
    text = "\ta \t";
    TrimSpaces(text);
    EXPECT_EQ(text, "\ta \t");
    text = "    ";
    TrimSpaces(text);
    EXPECT_EQ(text, "");

    // Halves go up, but negatives are cut toward zero after the half is added: -1.6 + 0.5 = -1.1
    // gives -1, not -2. A value beyond the int range saturates, since converting it directly would
    // be undefined.
    struct RoundCase {
        double in;
        int out;
    } rounds[] = {{2.5, 3}, {-0.7, 0}, {65534.5, 65535}, {-0.5, 0}, {-1.6, -1}, {1e300, INT_MAX}};
    for (const auto& c : rounds)
        EXPECT_EQ(RoundHalfUp(c.in), c.out) << c.in;

    // The pairs bracket the tolerance: a difference of 0.00005 still counts as equal, while
    // 0.00011 and 0.0002 do not.
    EXPECT_FALSE(IsGreaterBeyondTolerance(0.00005, 0));
    EXPECT_TRUE(IsGreaterBeyondTolerance(0.00011, 0));
    EXPECT_TRUE(IsNotLessWithinTolerance(0.49995, 0.5));
    EXPECT_FALSE(IsNotLessWithinTolerance(0.4998, 0.5));
    EXPECT_TRUE(IsNotGreaterWithinTolerance(1.00005, 1.0));
    EXPECT_FALSE(IsNotGreaterWithinTolerance(1.0002, 1.0));
}

TEST(ConversionUtilsTest, BoxesMergeWithinTenUnits)
{
    // The gap is 15 - 10 = 5, so the boxes join although they do not overlap; in the next case it
    // is 21 - 10 = 11 and they stay apart.
    auto merged = MergeOverlappingBoxes({{0, 0, 10, 10}, {15, 0, 20, 10}});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].maxX, 20);
    EXPECT_EQ(MergeOverlappingBoxes({{0, 0, 10, 10}, {21, 0, 30, 10}}).size(), 2u);
    // P and Q are apart; R, last, touches both: a second pass joins them all.
    auto chained = MergeOverlappingBoxes({{0, 0, 10, 10}, {100, 0, 110, 10}, {15, 0, 95, 10}});
    ASSERT_EQ(chained.size(), 1u);
    auto marks = BoxesToCentreSize(chained);
    ASSERT_EQ(marks.size(), 1u);
    // The joined box spans x 0 to 110 and y 0 to 10, so its centre is (55, 5).
    EXPECT_EQ(marks[0].CenterX, 55);
    EXPECT_EQ(marks[0].CenterY, 5);
    EXPECT_EQ(marks[0].Width, 110);
    EXPECT_EQ(marks[0].Height, 10);
}

// The order is the polar-angle order around the lowest, leftmost vertex, equal points and
// points on one ray kept as stable_sort keeps them: the readout's records of every shape follow
// it. Random rings of 3 to 12 corners on a small grid (many equal angles and repeated points).
TEST(ConversionUtilsTest, PolygonVerticesComeInTheStableOrderOfTheirPolarAngles)
{
    // A fixed seed gives the same rings on each run, so a reported round can be reproduced.
    std::mt19937 random(20261225);
    for (int round = 0; round < 2000; ++round) {
        std::vector<EdfPoint64> ring(3 + random() % 10);
        for (EdfPoint64& p : ring)
            p = {static_cast<int64_t>(random() % 5), static_cast<int64_t>(random() % 5)};
        // The function takes a closed ring and returns it open, so the expected list leaves out
        // this closing copy.
        ring.push_back(ring.front());
        std::vector<EdfPoint64> expected(ring.begin(), ring.end() - 1);
        const auto lowest = std::min_element(expected.begin(), expected.end(), [](const EdfPoint64& a, const EdfPoint64& b) {
            return a.y != b.y ? a.y < b.y : a.x < b.x;
        });
        // Copied before the erase, which invalidates the iterator. One copy of the lowest point is
        // taken out; its duplicates stay and are sorted with the rest.
        const EdfPoint64 pivot = *lowest;
        expected.erase(lowest);
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const EdfPoint64& a, const EdfPoint64& b) { return PolarAngleLess(pivot, a, b); });
        expected.insert(expected.begin(), pivot);
        ASSERT_TRUE(SortPolygonVertices(ring));
        ASSERT_EQ(ring.size(), expected.size());
        for (size_t k = 0; k < ring.size(); ++k) {
            ASSERT_EQ(ring[k].x, expected[k].x) << "round " << round << " point " << k;
            ASSERT_EQ(ring[k].y, expected[k].y) << "round " << round << " point " << k;
        }
    }
}

TEST(ConversionUtilsTest, PolygonVerticesSortAndQuadrilateralTests)
{
    std::vector<EdfPoint64> square = {{1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}};
    ASSERT_TRUE(SortPolygonVertices(square));
    ASSERT_EQ(square.size(), 4u);
    // Counter-clockwise from the lowest, leftmost corner, whatever corner the ring began with.
    const int64_t expected[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(square[i].x, expected[i][0]);
        EXPECT_EQ(square[i].y, expected[i][1]);
    }
    EXPECT_TRUE(IsRectangle({0, 0}, {1, 0}, {1, 1}, {0, 1}));
    EXPECT_FALSE(IsRectangle({0, 0}, {2, 0}, {1, 1}, {0, 1}));

    std::vector<EdfPoint64> triangle = {{0, 0}, {4, 0}, {0, 3}, {0, 0}};
    EXPECT_TRUE(SortPolygonVertices(triangle));
    // Without the closing point two corners remain, too few for a polygon.
    std::vector<EdfPoint64> degenerate = {{0, 0}, {4, 0}, {0, 0}};
    EXPECT_FALSE(SortPolygonVertices(degenerate));

    EXPECT_TRUE(HasHorizontalPair({0, 0}, {4, 0}, {3, 2}, {1, 2}));
    EXPECT_FALSE(HasHorizontalPair({0, 0}, {4, 1}, {3, 2}, {1, 3}));
    EXPECT_TRUE(IsVerticalTrapezoid({0, 0}, {0, 4}, {2, 3}, {2, 1}));
    // Two vertical edges of equal signed length: a parallelogram, not a trapezoid.
    EXPECT_FALSE(IsVerticalTrapezoid({0, 0}, {0, 4}, {2, 6}, {2, 2}));
}

TEST(ConversionUtilsTest, StatisticsLogSizeTimeAndRate)
{
    FilesEnvironment env;
    const auto file = env.dir() / "two.bin";
    // The temporary stream is closed at the end of this statement, so all 2 MiB are on disk before
    // the size is measured.
    std::ofstream(file, std::ios::binary) << std::string(2 * 1048576, 'x');
    CStatistics stats;
    stats.Start(1000);
    // 1500 - 1000 = 500 ms, and 2 MiB in half a second is 4 M/S.
    stats.FileFinish(file.string(), true, 1500);
    EXPECT_TRUE(env.LogHas("CStatistics::FileFinish FilePath:" + file.string() +
                           ", IsSuccess:1, FileSize(K):2048.000000, DealTime(millisecond):500, DealEfficiency:4.000000M/S"));
    // No time has passed, so the rate is a floating-point division by zero and prints as inf.
    stats.FileFinish(file.string(), false, 1000);
    EXPECT_TRUE(env.LogHas("DealTime(millisecond):0, DealEfficiency:infM/S"));
    // A missing file counts as size 0; the success flag is logged as the caller gave it.
    stats.FileFinish((env.dir() / "none").string(), true, 2000);
    EXPECT_TRUE(env.LogHas("IsSuccess:1, FileSize(K):0.000000, DealTime(millisecond):1000"));
    stats.FileFinish("", true);
    EXPECT_TRUE(env.LogHas("CStatistics::FileFinish FilePath Is Empty!"));
    stats.FunctionFinish("Convert", 1250);
    EXPECT_TRUE(env.LogHas("CStatistics::FunctionFinish FunctionName:Convert, DealTime(millisecond):250"));

    // Numbers in the log do not follow the process locale.
    travine::test::LocaleGuard german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok());
    stats.FileFinish(file.string(), true, 3000);
    EXPECT_TRUE(env.LogHas("FileSize(K):2048.000000, DealTime(millisecond):2000, DealEfficiency:1.000000M/S"));
}

TEST(ConversionUtilsTest, SerialLinkRecordDefaultsAndDevicePaths)
{
    USBParam param;
    EXPECT_EQ(param.DeviceName, "");
    EXPECT_EQ(param.BaudRate, 9600u);
    EXPECT_EQ(param.ByteSize, 8);
    EXPECT_EQ(param.IsParity + param.Parity + param.StopBits, 0);
    // Port numbers start at 1 and ttyS devices at 0, so "COM3" becomes ttyS2 and "0" has no
    // device. An empty result means refused, as for a path that leaves /dev through "..".
    struct Case {
        const char* port;
        const char* path;
    } cases[] = {{"1", "/dev/ttyS0"},         {"COM3", "/dev/ttyS2"}, {"/dev/ttyUSB0", "/dev/ttyUSB0"},
                 {"0", ""},                   {"COM", ""},            {"/etc/passwd", ""},
                 {"/dev/../etc/passwd", ""}, {"3x", ""},             {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(SerialDevicePath(c.port), c.path) << c.port;
}
