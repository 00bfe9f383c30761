// The composed picture of write-field images, pixel for pixel: a write-field image with marks
// of every scan state and a mark image, each against its expected PNG and a table of pixels.

#include "imaging/WriteFieldImageDraw.h"

#include "platform/drawsurface/SurfaceTestSupport.h"

#include <DrawSurface.h>
#include <gtest/gtest.h>

#include <QImage>

namespace Travine {
namespace {

// The expected PNGs and the pixel tables below are tied to this side length, so changing it means
// redoing both.
constexpr int kN = 128;

// The suites on mockrig's peers make a plain QCoreApplication when they run first.
[[maybe_unused]] const ::testing::Environment* const kGuiApp = ::testing::AddGlobalTestEnvironment(new travine::test::GuiAppFirst);

// Opaque ARGB with the same value in all three colours: 60 gives 0xFF3C3C3C.
uint32_t Grey(int g) { return 0xFF000000u | uint32_t(g) << 16 | uint32_t(g) << 8 | uint32_t(g); }

// Real and ideal positions are separate here, so that the box at the real position and the marker
// at the ideal one can be checked on different pixels.
MarkFieldItem Mark(uint32_t id, const char* attribute, double realX, double realY, double idealX, double idealY)
{
    MarkFieldItem m;
    m.ID = id;
    m.Attribute = attribute;
    m.RealU = realX, m.RealV = realY;
    m.IdealU = idealX, m.IdealV = idealY;
    m.SizeU = m.SizeV = 10.0f;
    return m;
}

// A flat grey scan of kN lines.
std::vector<STRUCT_SCAN_LINE> FlatScan(uint16_t grey)
{
    std::vector<STRUCT_SCAN_LINE> lines(kN);
    for (int r = 0; r < kN; ++r) {
        lines[size_t(r)].LineIndex = uint16_t(r);
        lines[size_t(r)].Values.assign(kN, grey);
    }
    return lines;
}

TEST(WriteFieldImagePicture, WriteFieldImageWithMarksOfEveryState)
{
    travine::test::EnsureGuiApp();
    CWriteFieldImageDraw draw;
    ASSERT_TRUE(draw.Init(kN));
    ASSERT_TRUE(draw.DrawScanLine(FlatScan(60), false));
    WriteFieldImageOverlay overlay;
    overlay.info.MarkFieldScanID = -1;
    overlay.info.ScanSize = 100.0f;  // legend 10000 nm
    overlay.info.WriteFieldSize = 100.0f;
    overlay.info.CurrentMarkFieldResolution = overlay.info.CurrentWriteFieldResolution = kN;
    overlay.info.CurrentScanRange[2] = overlay.info.CurrentScanRange[3] = kN - 1;
    // Only the "MN" mark has equal real and ideal positions; the others are 5 or 6 pixels apart.
    const MarkFieldItem marks[] = {Mark(1, "MN", 30, 30, 30, 30), Mark(2, "MS", 90, 30, 85, 35),
                                   Mark(3, "MS*", 30, 90, 35, 85), Mark(4, "ME", 90, 90, 96, 96)};
    for (const MarkFieldItem& m : marks) {
        overlay.imageMarks[int(m.ID)] = m;
        overlay.marks[m.ID] = m;
    }
    platform::DrawSurface window(kN, kN);
    ASSERT_TRUE(draw.NoScanDrawWriteFieldImage(&window, overlay));
    const QImage picture = window.Snapshot();
    // The PNG catches any difference at all; the table below tells which element is wrong.
    EXPECT_TRUE(travine::test::MatchesGolden(picture, IMAGING_GOLDEN_DIR, "write_field_marks"));

    const uint32_t scan = Grey(60), centre = 0xFFFF1414, mn = 0xFF0000FF, ms = 0xFFDC9932, msStar = 0xFF01BE01,
                   me = 0xFFFF0000;
    // A box of size 10 starts 5 pixels before the real position: (30, 30) gives the corner (25,
    // 25). The ideal markers run from 15 pixels before their centre to 15 after: for "MS" at x =
    // 85 that is 70 to 100, and 101 is already scan. For "ME" at y = 96 the last pixel is 111. The
    // "MS*" square begins 3 pixels before (35, 85).
    struct Px {
        const char* what;
        int x, y;
        uint32_t argb;
    } pixels[] = {
        {"centre cross, left arm start", 53, 63, centre},
        {"centre cross, second line", 53, 64, centre},
        {"centre cross, open centre", 63, 63, scan},
        {"MN box corner", 25, 25, mn},
        {"MN box centre", 30, 30, mn},
        {"MS box corner", 85, 25, ms},
        {"MS ideal marker arm", 70, 35, ms},
        {"MS ideal marker: the end point left out", 101, 35, scan},
        {"MS* box corner", 25, 85, msStar},
        {"MS* ideal marker square", 32, 82, msStar},
        {"ME box corner", 85, 85, me},
        {"ME ideal marker arm", 96, 111, me},
        {"ME ideal marker: the end point left out", 96, 112, scan},
        {"legend bar start", 15, kN - 1 - 30, me},
        {"scan elsewhere", 120, 10, scan},
    };
    for (const Px& p : pixels)
        EXPECT_EQ(travine::test::PixelAt(picture, p.x, p.y), p.argb) << p.what;
    // The table looks at single points only, so the opacity is checked over the whole picture.
    // ASSERT stops at the first bad pixel instead of reporting thousands.
    for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x)
            ASSERT_EQ(qAlpha(picture.pixel(x, y)), 255);

    // Before a windowed scan: black with the same overlays but no legend.
    ASSERT_TRUE(draw.ClearWriteFieldImage(overlay));
    // The clear is given no window, so the result is read from the drawing's own picture. The
    // coordinates repeat those of the table above.
    const QImage cleared = draw.ImagePicture()->Snapshot();
    EXPECT_EQ(travine::test::PixelAt(cleared, 53, 63), centre);
    EXPECT_EQ(travine::test::PixelAt(cleared, 25, 25), mn);
    EXPECT_EQ(travine::test::PixelAt(cleared, 96, 111), me);
    EXPECT_EQ(travine::test::PixelAt(cleared, 15, kN - 1 - 30), 0xFF000000u);
    EXPECT_EQ(travine::test::PixelAt(cleared, 120, 10), 0xFF000000u);
}

TEST(WriteFieldImagePicture, MarkImageShowsItsOwnMarkAndAFifthLegend)
{
    travine::test::EnsureGuiApp();
    CWriteFieldImageDraw draw;
    ASSERT_TRUE(draw.Init(kN));
    ASSERT_TRUE(draw.DrawScanLine(FlatScan(200), false));
    WriteFieldImageOverlay overlay;
    overlay.info.MarkFieldScanID = 2;
    overlay.info.ScanSize = 20.0f;  // a 20 um mark: legend 4000 nm
    overlay.info.WriteFieldSize = 100.0f;
    overlay.info.CurrentMarkFieldResolution = kN;
    // A 20 um scan of a 100 um field at 640 pixels covers 128 pixels, which is kN. The window 256
    // to 383 is centred on field pixel 320.
    overlay.info.CurrentWriteFieldResolution = 640;
    overlay.info.CurrentScanRange[0] = overlay.info.CurrentScanRange[1] = 256;
    overlay.info.CurrentScanRange[2] = overlay.info.CurrentScanRange[3] = 256 + kN - 1;
    for (const MarkFieldItem& m : {Mark(1, "MN", 300, 300, 300, 300), Mark(2, "MS", 322, 318, 320, 320)}) {
        overlay.imageMarks[int(m.ID)] = m;
        overlay.marks[m.ID] = m;
    }
    platform::DrawSurface window(kN, kN);
    ASSERT_TRUE(draw.NoScanDrawWriteFieldImage(&window, overlay));
    const QImage picture = window.Snapshot();
    EXPECT_TRUE(travine::test::MatchesGolden(picture, IMAGING_GOLDEN_DIR, "mark_image"));
    // A mark image uses a fifth of its scan size, 20 um / 5 = 4000 nm, where the field above gets
    // a tenth, 100 um / 10 = 10000 nm.
    EXPECT_DOUBLE_EQ(CWriteFieldImageDraw::CalculateLegendLength(overlay.info), 4000.0);
    // The real position (322, 318) less the window start 256 is (66, 62), and half the box size
    // takes it to the corner (61, 57).
    EXPECT_EQ(travine::test::PixelAt(picture, 66 - 5, 62 - 5), 0xFFDC9932u);  // own mark, shifted by the window
    // Mark 1 would fall at 300 - 256 = 44, well inside the window, so it is absent because it is
    // not the image's own mark and not because it was clipped. An "MN" box colours its centre, as
    // the first test shows, so this one pixel is enough.
    EXPECT_EQ(travine::test::PixelAt(picture, 44, 44), Grey(200));           // mark 1 is not shown
    EXPECT_EQ(travine::test::PixelAt(picture, 63, 53), Grey(200));           // no centre cross
}

}  // namespace
}  // namespace Travine
