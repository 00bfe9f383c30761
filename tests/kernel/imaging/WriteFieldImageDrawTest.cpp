// The write-field image's drawing on rendered pictures: the scanning paint, the frame-end line,
// and the overlays of a full repaint (centre cross, mark frames, legend, crosshair).

#include "imaging/WriteFieldImageDraw.h"

#include <DrawSurface.h>
#include <gtest/gtest.h>

#include <QImage>

namespace Travine {
namespace {

constexpr int kN = 64;
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kYellow = 0xFFFFFF00;
constexpr uint32_t kCentreCross = 0xFFFF1414;

uint32_t Grey(int g) { return 0xFF000000u | uint32_t(g) << 16 | uint32_t(g) << 8 | uint32_t(g); }

// n lines whose value at i is (line * 3 + i) % 256, so rows and columns differ.
std::vector<STRUCT_SCAN_LINE> Lines(int count, int n = kN)
{
    std::vector<STRUCT_SCAN_LINE> lines(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
        lines[size_t(r)].Kind = 2;
        lines[size_t(r)].LineIndex = uint16_t(r);
        for (int i = 0; i < n; ++i)
            lines[size_t(r)].Values.push_back(uint16_t((r * 3 + i) % 256));
    }
    return lines;
}

// A write-field image at scale 100: the whole field of kN pixels, 100 um wide.
STRUCT_WRITE_FIELD_IMAGE_INFO WholeField()
{
    STRUCT_WRITE_FIELD_IMAGE_INFO info;
    info.MarkFieldScanID = -1;
    info.ScanSize = 100.0f;
    info.CurrentMarkFieldResolution = kN;
    info.CurrentWriteFieldResolution = kN;
    info.CurrentScanRange[2] = info.CurrentScanRange[3] = kN - 1;
    info.WriteFieldSize = 64.0f;
    return info;
}

MarkFieldItem Mark(uint32_t id, const char* attribute, double u, double v, float size = 10.0f)
{
    MarkFieldItem m;
    m.ID = id;
    m.Attribute = attribute;
    m.IdealU = m.RealU = u;
    m.IdealV = m.RealV = v;
    m.SizeU = m.SizeV = size;
    return m;
}

class DrawTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(draw.Init(kN)); }
    CWriteFieldImageDraw draw;
};

TEST_F(DrawTest, ScanningPaintDrawsOnlyAWholeFrameFirstLineAtTheBottom)
{
    platform::DrawSurface target(kN, kN);
    target.Clear(0xFF102030);
    EXPECT_FALSE(draw.ScanDrawWriteFieldImage(nullptr, Lines(kN), kN, false));

    // Fewer (or more) lines than N: nothing drawn, not a failure.
    for (int count : {0, kN - 1, kN + 1}) {
        EXPECT_TRUE(draw.ScanDrawWriteFieldImage(&target, Lines(count), kN, false)) << count;
        EXPECT_EQ(target.Pixel(5, kN - 1), 0xFF102030u) << count;
        EXPECT_EQ(draw.ScanPicture()->Pixel(5, kN - 1), 0xFF000000u) << count;
    }

    ASSERT_TRUE(draw.ScanDrawWriteFieldImage(&target, Lines(kN), kN, false));
    for (int i : {0, 1, 40, kN - 1}) {
        EXPECT_EQ(target.Pixel(i, kN - 1), Grey(i % 256)) << i;             // line 0
        EXPECT_EQ(target.Pixel(i, 0), Grey(((kN - 1) * 3 + i) % 256)) << i;  // last line on top
    }

    // A line with index 0 erases the picture first: a short line leaves light grey behind it.
    std::vector<STRUCT_SCAN_LINE> shortFirst = Lines(kN);
    shortFirst[0].Values.resize(10);
    ASSERT_TRUE(draw.ScanDrawWriteFieldImage(&target, shortFirst, kN, false));
    EXPECT_EQ(target.Pixel(9, kN - 1), Grey(9));
    EXPECT_EQ(target.Pixel(10, kN - 1), 0xFFC6C3C6u);

    // Inverted: a value of 0 is white.
    ASSERT_TRUE(draw.ScanDrawWriteFieldImage(&target, Lines(kN), kN, true));
    EXPECT_EQ(target.Pixel(0, kN - 1), Grey(255));
}

TEST_F(DrawTest, FrameEndLineIsYellowDownColumnZeroOnlyWhenFramesFollow)
{
    CWriteFieldImageDraw unready;
    EXPECT_FALSE(unready.DrawOneColorLineInternal(nullptr));

    ASSERT_TRUE(draw.ComposeImagePicture(Lines(kN), kN, false, false));
    EXPECT_EQ(draw.ImagePicture()->Pixel(0, 10), Grey((kN - 11) * 3 % 256));

    ASSERT_TRUE(draw.ComposeImagePicture(Lines(kN), kN, false, true));
    platform::DrawSurface target(kN, kN);
    ASSERT_TRUE(draw.DrawOneColorLineInternal(&target));
    for (int y : {0, 10, kN - 2}) {  // a line-to leaves out its end: the bottom row stays
        EXPECT_EQ(draw.ImagePicture()->Pixel(0, y), kYellow) << y;
        EXPECT_EQ(target.Pixel(0, y), kYellow) << y;
    }
    EXPECT_EQ(draw.ImagePicture()->Pixel(1, kN - 1), Grey(1));  // the rest is the frame
}

TEST_F(DrawTest, CentreCrossHasDoubleLinesAndAnOpenCentre)
{
    platform::DrawSurface s(kN, kN);
    s.Clear(0xFF000000);
    EXPECT_FALSE(draw.DrawDoubleCrossing(nullptr, WholeField()));
    ASSERT_TRUE(draw.DrawDoubleCrossing(&s, WholeField()));
    // Centre 31.5: lines at 31 and 32, arms from 21 to 42, the centre square open.
    struct Case { int x, y; bool on; };
    const Case cases[] = {{21, 31, true}, {30, 31, true}, {33, 32, true}, {41, 32, true}, {31, 21, true},
                          {32, 42, false}, {32, 41, true}, {31, 31, false}, {32, 32, true}, {31, 32, true}, {20, 31, false},
                          {42, 31, false}, {10, 10, false}};
    for (const Case& c : cases)
        EXPECT_EQ(s.Pixel(c.x, c.y) == kCentreCross, c.on) << c.x << "," << c.y;
}

TEST_F(DrawTest, MarkFramesTakeTheirAttributesColour)
{
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = WholeField();
    struct Case { const char* attribute; uint32_t colour; };
    const Case cases[] = {{"MN", 0xFF0000FF}, {"MS", 0xFFDC9932}, {"MS*", 0xFF01BE01}, {"ME", kRed}, {"LST", kRed}};
    for (const Case& c : cases) {
        platform::DrawSurface s(kN, kN);
        s.Clear(0xFF000000);
        const MarkFieldMap marks{{7, Mark(7, c.attribute, 0, 0)}};
        const std::map<int, MarkFieldItem> image{{7, Mark(7, c.attribute, 20.0, 30.0)}};
        ASSERT_TRUE(draw.DrawMarkFieldFrame(&s, marks, image, info)) << c.attribute;
        EXPECT_EQ(s.Pixel(16, 25), c.colour) << c.attribute;  // box top edge (20 - 5 .. 25 - 1, 25)
        EXPECT_EQ(s.Pixel(20, 30), c.colour) << c.attribute;  // its centre cross
        EXPECT_EQ(s.Pixel(50, 50), 0xFF000000u) << c.attribute;
    }
}

TEST_F(DrawTest, MarkFrameStopsAtAMarkWithoutImageMarkAndMarkImageShowsItsOwn)
{
    platform::DrawSurface s(kN, kN);
    s.Clear(0xFF000000);
    const MarkFieldMap marks{{1, Mark(1, "ME", 0, 0)}, {2, Mark(2, "ME", 0, 0)}, {3, Mark(3, "ME", 0, 0)}};
    const std::map<int, MarkFieldItem> image{{1, Mark(1, "ME", 15.0, 15.0)}, {3, Mark(3, "ME", 45.0, 45.0)}};
    EXPECT_FALSE(draw.DrawMarkFieldFrame(&s, marks, image, WholeField()));
    EXPECT_EQ(s.Pixel(15, 15), kRed);          // drawn before the missing one stays
    EXPECT_EQ(s.Pixel(45, 45), 0xFF000000u);   // after it: not drawn
    EXPECT_TRUE(draw.DrawMarkFieldFrame(&s, {}, image, WholeField()));

    // A mark image of mark 3, window (30, 30) onward: only mark 3, shifted by the window.
    STRUCT_WRITE_FIELD_IMAGE_INFO markImage = WholeField();
    markImage.MarkFieldScanID = 3;
    markImage.CurrentWriteFieldResolution = 256;
    markImage.CurrentScanRange[0] = markImage.CurrentScanRange[1] = 30;
    markImage.CurrentScanRange[2] = markImage.CurrentScanRange[3] = 30 + kN - 1;
    platform::DrawSurface m(kN, kN);
    m.Clear(0xFF000000);
    ASSERT_TRUE(draw.DrawMarkFieldFrame(&m, marks, image, markImage));
    EXPECT_EQ(m.Pixel(15, 15), kRed);         // mark 3 at 45 - 30
    EXPECT_EQ(m.Pixel(45, 45), 0xFF000000u);
}

TEST_F(DrawTest, ZoomedMarkFramesAreScaledAndMarksOutsideTheWindowSkipped)
{
    // Field 64 um over 64 pixels; zoom on its upper-left quarter, twice enlarged.
    draw.SetZoom(0, 0, 32, 32);
    platform::DrawSurface s(kN, kN);
    s.Clear(0xFF000000);
    const MarkFieldMap marks{{1, Mark(1, "ME", -16.0, 16.0)}, {2, Mark(2, "MN", 16.0, -16.0)}};
    const std::map<int, MarkFieldItem> image{{1, Mark(1, "ME", 10.0, 10.0, 4.0f)},
                                             {2, Mark(2, "MN", 42.0, 42.0, 4.0f)}};
    ASSERT_TRUE(draw.DrawMarkFieldFrame(&s, marks, image, WholeField()));
    EXPECT_EQ(s.Pixel(20, 20), kRed);    // 10 x 2
    EXPECT_EQ(s.Pixel(16, 16), kRed);    // box of 8 x 8: corner (20 - 4, 20 - 4)
    for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x)
            ASSERT_NE(s.Pixel(x, y), 0xFF0000FFu) << "mark 2 is outside the window";
    draw.ResetZoom();
}

TEST(WriteFieldImageDrawLegend, LengthAndScanSizeZero)
{
    STRUCT_WRITE_FIELD_IMAGE_INFO info = WholeField();
    EXPECT_DOUBLE_EQ(CWriteFieldImageDraw::CalculateLegendLength(info), 10000.0);
    info.MarkFieldScanID = 2;
    info.ScanSize = 20.0f;
    EXPECT_DOUBLE_EQ(CWriteFieldImageDraw::CalculateLegendLength(info), 4000.0);
    info = WholeField();
    info.CurrentWriteFieldResolution = 2 * kN;  // a window of a larger field: a fifth
    EXPECT_DOUBLE_EQ(CWriteFieldImageDraw::CalculateLegendLength(info), 20000.0);

    CWriteFieldImageDraw draw;
    platform::DrawSurface s(kN, kN);
    s.Clear(0xFF000000);
    info = WholeField();
    info.ScanSize = 0.0f;
    EXPECT_FALSE(draw.DrawCoordinateSystemLegend(&s, info));
    EXPECT_EQ(s.Snapshot(), [] { platform::DrawSurface b(kN, kN); b.Clear(0xFF000000); return b.Snapshot(); }());
    ASSERT_TRUE(draw.DrawCoordinateSystemLegend(&s, WholeField()));
    EXPECT_EQ(s.Pixel(15, kN - 1 - 30), kRed);  // corner of the L
}

TEST_F(DrawTest, FullRepaintComposesOverlaysOnceAndKeepsTheCrosshair)
{
    ASSERT_TRUE(draw.DrawScanLine(Lines(kN), false));
    WriteFieldImageOverlay overlay;
    overlay.info = WholeField();
    overlay.marks = {{1, Mark(1, "MS", 0, 0)}};
    overlay.imageMarks = {{1, Mark(1, "MS", 10.0, 10.0)}};
    draw.SetCross(50, 12, 2, 3);

    EXPECT_FALSE(draw.NoScanDrawWriteFieldImage(nullptr, overlay));
    platform::DrawSurface first(kN, kN), second(kN, kN);
    ASSERT_TRUE(draw.NoScanDrawWriteFieldImage(&first, overlay));
    ASSERT_TRUE(draw.NoScanDrawWriteFieldImage(&second, overlay));
    EXPECT_EQ(first.Snapshot(), second.Snapshot());  // rebuilt, not drawn over the last one

    EXPECT_EQ(first.Pixel(21, 31), kCentreCross);
    EXPECT_EQ(first.Pixel(10, 10), 0xFFDC9932u);
    EXPECT_EQ(first.Pixel(15, kN - 31), kRed);
    EXPECT_EQ(first.Pixel(60, kN - 2), Grey((3 + 60) % 256));  // the scan elsewhere
    // The crosshair's vertical line at x 50: grey XOR cyan.
    const uint32_t under = Grey(((kN - 1 - 40) * 3 + 50) % 256);
    EXPECT_EQ(first.Pixel(50, 40), 0xFF000000u | ((under ^ 0x0000FFFFu) & 0xFFFFFFu));
}

}  // namespace
}  // namespace Travine
