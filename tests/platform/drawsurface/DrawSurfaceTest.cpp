/*
 * Draws small pictures through DrawSurface and checks them by reading pixels back from Image() or
 * Snapshot(). A case usually clears a fresh surface to opaque white, makes a few drawing calls,
 * then probes chosen pixels, counts them with a predicate, or compares the whole picture with a
 * stored PNG from kGolden. The probes pin down the rule under test, such as the turning direction,
 * while the stored picture catches changes elsewhere. Refused calls show in LastStatus() and an
 * unchanged snapshot. Cases share no surface; the fixture just makes sure that the GUI application
 * needed for text exists.
 */
#include "DrawSurface.h"
#include "platform/drawsurface/SurfaceTestSupport.h"
#include "support/FullDisk.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QPainter>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

using namespace platform;
using travine::test::CountPixels;
using travine::test::MatchesGolden;
using travine::test::PixelAt;

namespace {

// Colours are 0xAARRGGBB. These three are opaque, so their plain and premultiplied forms are the
// same value.
constexpr uint32_t kWhite = 0xffffffff;
constexpr uint32_t kBlack = 0xff000000;
constexpr uint32_t kRed = 0xffff0000;

const std::string kGolden = SURFACE_GOLDEN_DIR;

bool IsBlack(uint32_t p) { return p == kBlack; }
bool NotWhite(uint32_t p) { return p != kWhite; }

class DrawSurfaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { travine::test::EnsureGuiApp(); }
};

TEST_F(DrawSurfaceTest, HatchCellsMatchTheirPatternsAndShares)
{
    // One 8 by 8 cell per style, side by side: style n fills x from n * 8 to n * 8 + 7.
    DrawSurface all(kHatchStyleCount * 8, 8);
    all.Clear(kWhite);
    for (int style = 0; style < kHatchStyleCount; ++style)
        all.FillRectangle(SurfaceBrush::Hatch(style, kBlack, kWhite), style * 8, 0, 8, 8);
    EXPECT_EQ(all.LastStatus(), SurfaceOk);
    EXPECT_TRUE(MatchesGolden(all.Image(), kGolden, "hatch_cells"));

    // Percent styles 6 (5 %) to 17 (90 %) cover their share of the 64 pixels within one.
    const double shares[] = {5, 10, 20, 25, 30, 40, 50, 60, 70, 75, 80, 90};
    for (int i = 0; i < 12; ++i) {
        const int style = 6 + i;
        const int set = CountPixels(all.Image(), QRect(style * 8, 0, 8, 8), IsBlack);
        // For 5 % the share is 3.2 pixels, so 3 or 4 set pixels pass (off by 0.2 and 0.8) while 2
        // or 5 fail.
        EXPECT_LE(std::abs(set - shares[i] * 64 / 100), 1.0) << "style " << style << " sets " << set;
    }
}

TEST_F(DrawSurfaceTest, HatchIsAlignedToTheSurfaceOriginUnderAnyTransform)
{
    // A fill starting at an odd place, and one under a rotation, show the same phase as the cell.
    for (bool rotated : {false, true}) {
        DrawSurface s(40, 40);
        s.Clear(kWhite);
        if (rotated) {
            // The three calls together turn the drawing by 30 degrees about (20, 20), the middle
            // of the surface, instead of about its corner.
            s.TranslateTransform(20, 20);
            s.RotateTransform(30);
            s.TranslateTransform(-20, -20);
        }
        s.FillRectangle(SurfaceBrush::Hatch(35, kBlack, kWhite), 3, 5, 30, 30);
        uint8_t rows[8];
        ASSERT_TRUE(GetHatchPattern(35, rows));
        // The middle 7 by 7 pixels lie inside the filled square with and without the turn. Bit
        // 0x80 is the leftmost pixel of a pattern row: at x = 17, 17 % 8 is 1 and the mask is
        // 0x40.
        for (int y = 17; y < 24; ++y)
            for (int x = 17; x < 24; ++x)
                EXPECT_EQ(PixelAt(s.Image(), x, y), (rows[y % 8] & (0x80 >> (x % 8))) ? kBlack : kWhite)
                    << "rotated " << rotated << " at " << x << "," << y;
    }
}

TEST_F(DrawSurfaceTest, PieTurnsClockwiseOnScreen)
{
    DrawSurface s(100, 100);
    s.Clear(kWhite);
    // Angles start at the positive x axis and y grows downward, so 0 to 90 degrees sweeps the
    // quarter below and to the right of the centre (50, 50). The four probes sit in the four
    // quarters.
    s.FillPie(SurfaceBrush::Solid(kBlack), 0, 0, 100, 100, 0, 90);
    EXPECT_EQ(PixelAt(s.Image(), 75, 75), kBlack);  // lower right
    EXPECT_EQ(PixelAt(s.Image(), 75, 25), kWhite);
    EXPECT_EQ(PixelAt(s.Image(), 25, 25), kWhite);
    EXPECT_EQ(PixelAt(s.Image(), 25, 75), kWhite);
    EXPECT_TRUE(MatchesGolden(s.Image(), kGolden, "pie_0_90"));

    // A negative sweep turns back: from 0 by -90 is the upper right.
    DrawSurface t(100, 100);
    t.Clear(kWhite);
    t.FillPie(SurfaceBrush::Solid(kBlack), 0, 0, 100, 100, 0, -90);
    EXPECT_EQ(PixelAt(t.Image(), 75, 25), kBlack);
    EXPECT_EQ(PixelAt(t.Image(), 75, 75), kWhite);
}

TEST_F(DrawSurfaceTest, TwoEllipsePathLeavesItsHoleEmpty)
{
    DrawSurface s(100, 100);
    s.Clear(kWhite);
    // The inner ellipse spans 30 to 70 and the outer one 0 to 100 on both axes. (50, 50) lies in
    // both and stays empty, (50, 20) lies in the outer one alone, and (2, 2) is inside the outer
    // box but beyond its curve.
    s.FillTwoEllipsePath(SurfaceBrush::Solid(kBlack), QRect(30, 30, 40, 40), QRect(0, 0, 100, 100));
    EXPECT_EQ(PixelAt(s.Image(), 50, 50), kWhite);
    EXPECT_EQ(PixelAt(s.Image(), 50, 20), kBlack);
    EXPECT_EQ(PixelAt(s.Image(), 2, 2), kWhite);
    EXPECT_TRUE(MatchesGolden(s.Image(), kGolden, "two_ellipse_path"));
}

TEST_F(DrawSurfaceTest, OutlinesDrawnTwiceInXorRestoreTheImage)
{
    // In the first two cases the last point repeats the first, which closes the outline. The wide
    // case stays open, and its width above 1 keeps it out of the corner check below.
    struct Case {
        const char* name;
        std::vector<QPoint> points;
        float width;
    } cases[] = {
        {"horizontal", {{5, 20}, {60, 20}, {60, 40}, {5, 20}}, 0.0f},
        {"diagonal", {{5, 5}, {45, 45}, {5, 45}, {5, 5}}, 1.0f},
        {"wide", {{10, 10}, {50, 50}, {50, 10}}, 3.0f},
    };
    for (const Case& c : cases) {
        DrawSurface s(64, 64);
        s.Clear(kWhite);
        // A two-coloured hatch lies under the lines, so the second pass has to bring back
        // differing pixels and not just one flat colour.
        s.FillEllipse(SurfaceBrush::Hatch(12, 0xff3060c0, 0xffe0e0e0), 0, 0, 64, 64);
        const QImage before = s.Snapshot();
        s.SetRasterOp(RasterOp::Xor);
        s.SelectPen({0xffffffff, c.width, 0});
        // LineTo goes on from the previous end point and leaves out its own end pixel, so a shared
        // corner is painted as the start of the next segment only. If both segments painted it,
        // Xor would flip it twice in one pass and it would look untouched.
        auto draw = [&] {
            s.MoveTo(c.points[0].x(), c.points[0].y());
            for (size_t i = 1; i < c.points.size(); ++i)
                s.LineTo(c.points[i].x(), c.points[i].y());
        };
        draw();
        const QImage once = s.Snapshot();
        EXPECT_NE(once, before) << c.name;
        // Every corner of a hairline is drawn exactly once, so it shows after the first pass.
        for (size_t i = 1; c.width <= 1.0f && i + 1 < c.points.size(); ++i)
            EXPECT_NE(once.pixel(c.points[i]), before.pixel(c.points[i])) << c.name << " corner " << i;
        draw();
        EXPECT_EQ(s.Snapshot(), before) << c.name;
    }
}

TEST_F(DrawSurfaceTest, LineToLeavesOutItsEndPixelWhileDrawLineKeepsIt)
{
    DrawSurface s(20, 20);
    s.Clear(kWhite);
    s.SelectPen({kBlack, 0.0f, 0});
    s.MoveTo(2, 5);
    // Paints x = 2 to 11, ten pixels, while the DrawLine below paints 2 to 12, eleven pixels.
    s.LineTo(12, 5);
    s.DrawLine({kBlack, 0.0f, 0}, 2, 10, 12, 10);
    EXPECT_EQ(PixelAt(s.Image(), 2, 5), kBlack);
    EXPECT_EQ(PixelAt(s.Image(), 11, 5), kBlack);
    EXPECT_EQ(PixelAt(s.Image(), 12, 5), kWhite);
    EXPECT_EQ(PixelAt(s.Image(), 12, 10), kBlack);
    EXPECT_EQ(PixelAt(s.Image(), 13, 10), kWhite);
    EXPECT_EQ(CountPixels(s.Image(), QRect(0, 10, 20, 1), IsBlack), 11);

    // A line to a far-off point (as clamped pixel coordinates give) draws its visible part.
    s.MoveTo(-(1 << 30), 15);
    // The two x values are 2^31 apart, one more than a 32-bit int can hold, so a length computed
    // in int would overflow.
    s.LineTo(1 << 30, 15);
    EXPECT_EQ(CountPixels(s.Image(), QRect(0, 15, 20, 1), IsBlack), 20);
}

TEST_F(DrawSurfaceTest, RectangleFilledUnderARotatingWorldTransform)
{
    DrawSurface s(100, 100);
    s.Clear(kWhite);
    // Turning by 90 degrees about (50, 50) moves the rectangle from x 20 to 80, y 40 to 60 onto x
    // 40 to 60, y 20 to 80.
    s.TranslateTransform(50, 50);
    s.RotateTransform(90);
    s.TranslateTransform(-50, -50);
    s.FillRectangle(SurfaceBrush::Solid(kRed), 20, 40, 60, 20);  // 60 wide, 20 high before turning
    s.ResetWorldTransform();
    EXPECT_EQ(PixelAt(s.Image(), 50, 25), kRed);
    EXPECT_EQ(PixelAt(s.Image(), 50, 75), kRed);
    EXPECT_EQ(PixelAt(s.Image(), 25, 50), kWhite);
    EXPECT_EQ(PixelAt(s.Image(), 75, 50), kWhite);
    // 1200 pure red pixels mean that the turned edges still fall on whole pixels, with none lost
    // or blended.
    EXPECT_EQ(CountPixels(s.Image(), [](uint32_t p) { return p == kRed; }), 60 * 20);
    EXPECT_TRUE(MatchesGolden(s.Image(), kGolden, "rotated_rectangle"));
}

TEST_F(DrawSurfaceTest, DashStylesFollowTheirPatterns)
{
    DrawSurface s(64, 16);
    s.Clear(kWhite);
    // The lines lie on rows 4, 8 and 12, far enough apart not to touch.
    for (int style = 1; style <= 3; ++style)
        s.DrawLine({kBlack, 0.0f, style}, 0, style * 4, 48, style * 4);
    EXPECT_TRUE(MatchesGolden(s.Image(), kGolden, "dash_styles"));
    // One repeat of each pattern: dash 3 on 1 off, dot 1-1, dash-dot 3-1-1-1.
    const char* expected[] = {"###.###.", "#.#.#.#.", "###.#.##"};
    for (int style = 1; style <= 3; ++style) {
        // Eight pixels show two repeats of the dash, four of the dot, and one dash-dot repeat of
        // six followed by the first two pixels of the next.
        std::string seen;
        for (int x = 0; x < 8; ++x)
            seen += PixelAt(s.Image(), x, style * 4) == kBlack ? '#' : '.';
        EXPECT_EQ(seen, expected[style - 1]) << "style " << style;
    }
}

TEST_F(DrawSurfaceTest, TextLandsInItsBoxBelowAndRightOfItsOrigin)
{
    DrawSurface s(60, 40);
    s.Clear(kWhite);
    ASSERT_TRUE(s.DrawString(u"u", "Arial", 8.0f, SurfaceBrush::Solid(kBlack), 20, 10));
    // NotWhite also counts grey edge pixels that text smoothing may leave. The count over the
    // whole surface must equal the count in the box, so no ink may fall outside it.
    const int inside = CountPixels(s.Image(), QRect(20, 10, 12, 14), NotWhite);
    EXPECT_GT(inside, 5);
    EXPECT_EQ(CountPixels(s.Image(), NotWhite), inside);
    // The device-context text-out lands the same way, in its text colour.
    DrawSurface t(60, 40);
    t.Clear(kWhite);
    t.SetTextColor(kRed);
    t.SetBackgroundTransparent(true);
    t.TextOut(20, 10, u"v");
    // Here the pure red pixels must be the only ones that are not white, so a blended edge pixel
    // would fail the last comparison.
    const int red = CountPixels(t.Image(), QRect(20, 10, 12, 14), [](uint32_t p) { return p == kRed; });
    EXPECT_GT(red, 3);
    EXPECT_EQ(CountPixels(t.Image(), NotWhite), red);
}

TEST_F(DrawSurfaceTest, PngRoundTripKeepsEveryPixel)
{
    travine::test::TempDir dir;
    DrawSurface s(3, 3);
    // The last two colours test alpha. Half-transparent red survives premultiplied storage, as
    // 0xff scaled by 0x80 and back is 0xff again. The fully transparent pixel has zero colour,
    // since premultiplying would drop a colour there.
    const uint32_t colours[9] = {0xff102030, 0xff405060, 0xff708090, 0xffa0b0c0, 0xffd0e0f0,
                                 0xff000000, 0xffffffff, 0x80ff0000, 0x00000000};
    for (int i = 0; i < 9; ++i)
        s.SetPixel(i % 3, i / 3, colours[i]);
    const std::string path = (dir.path() / "three.png").string();
    ASSERT_TRUE(DrawSurface::HasEncoder("image/png"));
    ASSERT_TRUE(s.Save(path, "image/png"));
    QImage back(QString::fromStdString(path));
    ASSERT_EQ(back.size(), QSize(3, 3));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(back.pixel(i % 3, i / 3), colours[i]) << i;
    // An unknown type or an unwritable place fails with a status and writes nothing.
    EXPECT_FALSE(s.Save((dir.path() / "x.img").string(), "image/x-none"));
    EXPECT_EQ(s.LastStatus(), SurfaceUnknownImageFormat);
    EXPECT_FALSE(s.Save((travine::test::MakeUnwritablePath(dir) / "x.png").string(), "image/png"));
    // Any failure status will do here; the exact one is not pinned down.
    EXPECT_NE(s.LastStatus(), SurfaceOk);

    // A disk too full for a larger picture: the old picture stays whole.
    DrawSurface large(300, 300);
    // The product wraps modulo 2^32 and the shift leaves 24 bits for red, green and blue under a
    // full alpha. Neighbouring pixels differ widely, so the PNG compresses poorly and is far
    // larger than the 3 by 3 one.
    for (int i = 0; i < 300 * 300; ++i)
        large.SetPixel(i % 300, i / 300, 0xff000000u | uint32_t(i * 2654435761u >> 8));
    travine::test::FullDiskCase c;
    c.name = "picture";
    // path still holds the 3 by 3 picture saved above, and the two sizes tell which picture the
    // file contains. The lambdas capture by reference, so large and path have to outlive the call
    // that runs them.
    c.files = {path};
    c.save = [&] { return large.Save(path, "image/png"); };
    c.expectOld = [&] { EXPECT_EQ(QImage(QString::fromStdString(path)).size(), QSize(3, 3)); };
    c.expectNew = [&] { EXPECT_EQ(QImage(QString::fromStdString(path)).size(), QSize(300, 300)); };
    travine::test::ExpectSafeOnFullDisk(c);
}

TEST_F(DrawSurfaceTest, BitmapDrawnStretchedAndFlattenedOverABackground)
{
    QImage small = DrawSurface::CreateBitmap(2, 2);
    // In a premultiplied image setPixel stores the value as given, hence the qPremultiply calls.
    // The fourth pixel is transparent and gets its black from the flattening.
    small.setPixel(0, 0, qPremultiply(kRed));
    small.setPixel(1, 0, qPremultiply(0xff00ff00));
    small.setPixel(0, 1, qPremultiply(0xff0000ff));
    small.setPixel(1, 1, qPremultiply(0x00000000));
    const QImage flat = DrawSurface::FlattenOver(small, kBlack);
    EXPECT_EQ(PixelAt(flat, 1, 1), kBlack);
    EXPECT_EQ(PixelAt(flat, 0, 0), kRed);

    DrawSurface s(30, 30);
    s.Clear(kWhite);
    // Each source pixel becomes a 10 by 10 block, covering 5 to 14 or 15 to 24 on either axis. The
    // probes at 6 and 23 sit near the outer corners, away from the seams, and (4, 4) is just
    // outside.
    s.DrawImage(flat, 5, 5, 20, 20);
    EXPECT_EQ(PixelAt(s.Image(), 6, 6), kRed);
    EXPECT_EQ(PixelAt(s.Image(), 23, 6), 0xff00ff00);
    EXPECT_EQ(PixelAt(s.Image(), 6, 23), 0xff0000ff);
    EXPECT_EQ(PixelAt(s.Image(), 23, 23), kBlack);
    EXPECT_EQ(PixelAt(s.Image(), 4, 4), kWhite);
    EXPECT_TRUE(MatchesGolden(s.Image(), kGolden, "stretched_bitmap"));
}

TEST_F(DrawSurfaceTest, BadInputSetsTheStatusAndDrawsNothing)
{
    const QPointF two[2] = {{1, 1}, {20, 20}};
    const QPointF nan[2] = {{1, 1}, {std::nan(""), 3}};
    // One pixel over the limit in width but only one pixel high, so it breaks the size rule while
    // needing little memory.
    const QImage huge(kMaxBitmapSide + 1, 1, QImage::Format_ARGB32_Premultiplied);
    struct Case {
        const char* name;
        std::function<void(DrawSurface&)> call;
    } cases[] = {
        {"hatch style 53", [](DrawSurface& s) { s.FillRectangle(SurfaceBrush::Hatch(53, kBlack, kWhite), 0, 0, 9, 9); }},
        {"hatch style -1", [](DrawSurface& s) { s.FillEllipse(SurfaceBrush::Hatch(-1, kBlack, kWhite), 0, 0, 9, 9); }},
        {"negative width", [](DrawSurface& s) { s.FillRectangle(SurfaceBrush::Solid(kBlack), 5, 5, -3, 4); }},
        {"negative height", [](DrawSurface& s) { s.DrawEllipse({kBlack, 1, 0}, 5, 5, 3, -4); }},
        {"negative pie", [](DrawSurface& s) { s.FillPie(SurfaceBrush::Solid(kBlack), 0, 0, -10, 10, 0, 90); }},
        {"null points", [](DrawSurface& s) { s.DrawLines({kBlack, 1, 0}, nullptr, 4); }},
        {"one point", [&](DrawSurface& s) { s.FillPolygon(SurfaceBrush::Solid(kBlack), two, 1); }},
        {"empty array", [&](DrawSurface& s) { s.DrawPolygon({kBlack, 1, 0}, two, 0); }},
        {"not a number", [&](DrawSurface& s) { s.DrawLines({kBlack, 1, 0}, nan, 2); }},
        {"huge bitmap", [&](DrawSurface& s) { s.DrawImage(huge, 0, 0, 10, 10); }},
        {"null bitmap", [](DrawSurface& s) { s.DrawImage(QImage(), 0, 0, 10, 10); }},
    };
    // A new surface per case keeps a status left by one call from satisfying the check for the
    // next.
    for (const Case& c : cases) {
        DrawSurface s(32, 32);
        s.Clear(kWhite);
        const QImage before = s.Snapshot();
        c.call(s);
        // Both checks are needed: a refused call has to leave a status and must not have painted
        // part of its shape first.
        EXPECT_NE(s.LastStatus(), SurfaceOk) << c.name;
        EXPECT_EQ(s.Snapshot(), before) << c.name;
    }
    // A constructor returns nothing, so a refused size shows in IsValid() and LastStatus(), and
    // later calls on the object still have to be harmless.
    DrawSurface tooBig(kMaxBitmapSide + 1, 4);
    EXPECT_FALSE(tooBig.IsValid());
    EXPECT_EQ(tooBig.LastStatus(), SurfaceInvalidParameter);
    tooBig.DrawLine({kBlack, 1, 0}, 0, 0, 3, 3);  // refused, no crash
    EXPECT_TRUE(DrawSurface::CreateBitmap(kMaxBitmapSide + 1, 1).isNull());
    EXPECT_TRUE(DrawSurface::CreateBitmap(-1, 5).isNull());
}

TEST_F(DrawSurfaceTest, DrawsIntoAnImageTheCallerOwns)
{
    QImage window(40, 40, QImage::Format_ARGB32_Premultiplied);
    window.fill(Qt::white);
    {
        // The surface paints into window itself, and the inner scope ends the surface's life
        // before the image is read. The image stays with the caller and remains usable afterwards.
        DrawSurface s(&window);
        ASSERT_TRUE(s.IsValid());
        s.FillRectangle(SurfaceBrush::Solid(kRed), 10, 10, 5, 5);
    }
    EXPECT_EQ(PixelAt(window, 12, 12), kRed);
    // Format_RGB888 has three bytes a pixel and no alpha, unlike the 32-bit premultiplied format
    // accepted above.
    QImage wrongFormat(10, 10, QImage::Format_RGB888);
    DrawSurface bad(&wrongFormat);
    EXPECT_FALSE(bad.IsValid());
}

// Writes a picture of the surface's rules for people to look at (not compared).
TEST_F(DrawSurfaceTest, WritesGallery)
{
    DrawSurface s(420, 260);
    s.Clear(kWhite);
    // Cells of 18 pixels stand 22 apart, 18 to a row: style 35 falls in column 17 of row 1, at x =
    // 384, y = 32.
    for (int style = 0; style < kHatchStyleCount; ++style)
        s.FillRectangle(SurfaceBrush::Hatch(style, 0xff2040a0, 0xffffffff), 10 + (style % 18) * 22,
                        10 + (style / 18) * 22, 18, 18);
    // Start and sweep both grow with i: the last pie starts at 135 and sweeps 270 degrees.
    for (int i = 0; i < 4; ++i)
        s.FillPie(SurfaceBrush::Solid(0xffc04020), 10 + i * 60, 90, 50, 50, i * 45.0f, 90.0f + i * 60.0f);
    s.FillTwoEllipsePath(SurfaceBrush::Hatch(5, 0xff008000, 0xffffffff), QRect(270, 100, 30, 30), QRect(255, 85, 60, 60));
    for (int style = 0; style <= 4; ++style)
        s.DrawLine({kBlack, style == 0 ? 2.0f : 0.0f, style}, 10, 160 + style * 8, 200, 160 + style * 8);
    // Xor stays set for the three connected lines and is put back to Copy before the caption is
    // drawn.
    s.SetRasterOp(RasterOp::Xor);
    s.SelectPen({0xffffffff, 0.0f, 0});
    s.MoveTo(220, 160);
    s.LineTo(400, 160);
    s.LineTo(400, 240);
    s.LineTo(220, 160);
    s.SetRasterOp(RasterOp::Copy);
    s.DrawString(u"hatches, pies, dashes, XOR", "Arial", 8.0f, SurfaceBrush::Solid(kBlack), 10, 240);
    // Lands in the current directory, which depends on how the tests are run, so the full path is
    // printed.
    const auto path = std::filesystem::current_path() / "drawsurface_gallery.png";
    ASSERT_TRUE(s.Save(path.string(), "image/png"));
    std::printf("gallery: %s\n", path.c_str());
}

}  // namespace
