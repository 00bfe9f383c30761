// Mouse work on write-field images: which mark a click picks, the crosshair's reticle, XOR
// strokes that leave the picture exactly as it was, a drag's release and the mark it stores in
// the mark field.

#include "ImagingTestSupport.h"

#include "imaging/MarkFieldMgrImpl.h"
#include "imaging/WriteFieldImage.h"
#include "imaging/WriteFieldImageDraw.h"

#include <DrawSurface.h>
#include <QImage>

using namespace Travine;

namespace {

// Real and ideal positions start out equal, so a test can tell that a drag changed the real one
// and left the ideal one alone.
MarkFieldItem Mark(uint32_t id, const char* attribute, double x, double y, float size = 10.0f)
{
    MarkFieldItem m;
    m.ID = id;
    m.Attribute = attribute;
    m.IdealU = m.RealU = x;
    m.IdealV = m.RealV = y;
    m.SizeU = m.SizeV = size;
    return m;
}

// Both resolutions are n, so the picture covers the whole field pixel for pixel. A test that wants
// a window of a larger field overrides CurrentWriteFieldResolution and the scan range afterwards.
STRUCT_WRITE_FIELD_IMAGE_INFO Field(uint32_t n, float scanSize = 100.0f)
{
    STRUCT_WRITE_FIELD_IMAGE_INFO info;
    info.ScanSize = scanSize;
    info.WriteFieldSize = 100.0f;
    info.CurrentMarkFieldResolution = info.CurrentWriteFieldResolution = n;
    // The end of the scan range is inclusive: for n = 64 the last pixel is 63.
    info.CurrentScanRange[2] = info.CurrentScanRange[3] = int32_t(n) - 1;
    return info;
}

// The overlay of a write-field image with these image marks (pixels) and a mark list of the
// same IDs.
WriteFieldImageOverlay Overlay(const std::vector<MarkFieldItem>& imageMarks, uint32_t n = 64)
{
    WriteFieldImageOverlay o;
    o.info = Field(n);
    for (const MarkFieldItem& m : imageMarks) {
        // The two maps must hold the same number of marks, because a pick is refused when their
        // sizes differ. The list entry sits at (0, 0), so the pixel positions can only come from
        // imageMarks.
        o.imageMarks[int(m.ID)] = m;
        o.marks[m.ID] = Mark(m.ID, m.Attribute.c_str(), 0, 0);
    }
    return o;
}

// An XOR that reached the alpha byte would turn 255 into 0, and the second stroke would turn it
// back. Comparing pictures after a pair of strokes cannot show that, so the tests call this while
// a stroke is still visible.
bool AllOpaque(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 255)
                return false;
    return true;
}

// Picture and window are both 64 x 64, so their snapshots can be compared directly. The drawing
// object remembers the crosshair, the rubber line and the captured mark between calls, so the
// order of calls inside a test matters.
class Mouse : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(draw.Init(64));
        // Without waits a flash draws and removes its strokes at once, and the tests do not pause
        // for it.
        draw.SetFlashWaits(0, 0);
    }
    QImage Picture() const { return draw.ImagePicture()->Snapshot(); }
    CWriteFieldImageDraw draw;
    platform::DrawSurface window{64, 64};
};

TEST_F(Mouse, ClickPicksTheNearestMark)
{
    struct Case {
        const char* name;
        WriteFieldImageOverlay overlay;
        QPoint click;
        uint32_t picked;  // 0: nothing, false
    };
    // The click at (5, 5) hits mark 1 exactly, yet mark 2 is expected: on an image whose
    // MarkFieldScanID is 2, with differing resolutions, its own mark wins whatever the distance.
    WriteFieldImageOverlay markImage = Overlay({Mark(1, "MN", 5, 5), Mark(2, "MN", 60, 60)});
    markImage.info.MarkFieldScanID = 2;
    markImage.info.CurrentWriteFieldResolution = 256;
    WriteFieldImageOverlay mismatch = Overlay({Mark(1, "MN", 5, 5), Mark(2, "MN", 60, 60)});
    // Three marks in the list against two on the image make the pick fail.
    mismatch.marks[3] = Mark(3, "MN", 0, 0);
    // Mark 2 at (120, 120) shows at (20, 20) in the window. The click (21, 21) becomes (121, 121)
    // in the field, one pixel off on each axis. Without the shift, mark 1 at (5, 5) would be the
    // nearer one.
    WriteFieldImageOverlay partial = Overlay({Mark(1, "MN", 5, 5), Mark(2, "MN", 120, 120)});
    partial.info.CurrentWriteFieldResolution = 256;  // a window (100, 100) .. (163, 163) of the field
    partial.info.CurrentScanRange[0] = partial.info.CurrentScanRange[1] = 100;
    partial.info.CurrentScanRange[2] = partial.info.CurrentScanRange[3] = 163;
    // In the tie both marks are 10 pixels from the click. In the third case mark 1 is only one
    // pixel away but has a negative coordinate, so mark 2 wins from about 81 pixels.
    const Case cases[] = {
        {"tie goes to the lower ID", Overlay({Mark(1, "MN", 10, 10), Mark(2, "MN", 30, 10)}), {20, 10}, 1},
        {"exact hit with higher IDs after it",
         Overlay({Mark(1, "MN", 0, 40), Mark(3, "MN", 30, 30), Mark(4, "MN", 31, 30), Mark(5, "MN", 30, 31)}), {30, 30}, 3},
        {"a mark left of the field loses", Overlay({Mark(1, "MN", -1, 5), Mark(2, "MN", 60, 60)}), {0, 5}, 2},
        {"own mark on a mark image", markImage, {5, 5}, 2},
        {"size mismatch", mismatch, {5, 5}, 0},
        {"partial window: marks outside are skipped, the click shifted", partial, {21, 21}, 2},
        {"no marks", Overlay({}), {5, 5}, 0},
    };
    for (const Case& c : cases) {
        // No mark has the ID 99, so a pick that reports success without writing the ID fails the
        // comparison below.
        uint32_t id = 99;
        const bool ok = draw.DrawLButtonDown(&window, c.click, false, c.overlay, id);
        EXPECT_EQ(ok, c.picked != 0) << c.name;
        if (ok) {
            EXPECT_EQ(id, c.picked) << c.name;
        }
    }
    // FindClosestMark: one mark wins from anywhere, no window filter; a size mismatch gives 0.
    const WriteFieldImageOverlay one = Overlay({Mark(7, "MN", 3, 3)});
    EXPECT_EQ(draw.FindClosestMark(&window, {63, 63}, one), 7u);
    // The pick is also kept as the captured mark, which a later release works on.
    EXPECT_EQ(draw.GetCaptureMarkID(), 7u);
    EXPECT_EQ(draw.FindClosestMark(&window, {5, 5}, mismatch), 0u);
    EXPECT_EQ(draw.FindClosestMark(nullptr, {5, 5}, one), 0u);
}

// The expected arms equal n / 10 in whole pixels for 512 and 1024 (51 and 102) and n / 5 for 256
// and 64 (51 and 12). The last case checks that a scan size of 0 still gives a usable reticle.
TEST_F(Mouse, ReticleGapAndArmFollowTheImageSize)
{
    struct Case {
        uint32_t n;
        float scanSize;
        int gap, arm;
    } cases[] = {{512, 100.0f, 3, 51}, {256, 100.0f, 1, 51}, {1024, 100.0f, 5, 102}, {64, 0.0f, 0, 12}};
    for (const Case& c : cases) {
        const auto [gap, arm] = CWriteFieldImageDraw::ReticleSize(c.n, c.scanSize);
        EXPECT_EQ(gap, c.gap) << c.n;
        EXPECT_EQ(arm, c.arm) << c.n;
    }
    // On the picture: N 512, the upper-left arm runs from x - 54 to x - 3 along y - 3.
    CWriteFieldImageDraw d;
    ASSERT_TRUE(d.Init(512));
    const QImage before = d.ImagePicture()->Snapshot();
    ASSERT_TRUE(d.DrawMouseMove(nullptr, {256, 256}, false, false, Overlay({}, 512)));
    const QImage after = d.ImagePicture()->Snapshot();
    // Gap 3 plus arm 51 puts the far end at 256 - 54 = 202. Pixel 200 lies beyond it and must keep
    // its old colour, while 236 lies inside the arm.
    EXPECT_NE(after.pixel(256 - 54, 253), before.pixel(256 - 54, 253));
    EXPECT_EQ(after.pixel(256 - 56, 253), before.pixel(256 - 56, 253));
    EXPECT_NE(after.pixel(256 - 20, 253), before.pixel(256 - 20, 253));
}

// Each XOR stroke is removed by drawing it again at the same place, so any stroke drawn an odd
// number of times, or at a position no longer remembered, shows up as a difference from the start
// picture.
TEST_F(Mouse, XorStrokesRestoreThePictureExactly)
{
    const WriteFieldImageOverlay overlay = Overlay({Mark(1, "MN", 20, 20), Mark(2, "MS", 40, 40)});
    ASSERT_TRUE(draw.NoScanDrawWriteFieldImage(&window, overlay));
    const QImage start = Picture();

    // Crosshair moves, then the last one removed again.
    ASSERT_TRUE(draw.DrawMouseMove(&window, {10, 12}, false, false, overlay));
    ASSERT_TRUE(draw.DrawMouseMove(&window, {33, 7}, false, false, overlay));
    EXPECT_TRUE(AllOpaque(Picture()));
    EXPECT_EQ(window.Snapshot(), Picture());
    // While scanning the crosshair stays where it is.
    const QImage crossAt33 = Picture();
    // The call still returns true while scanning, so the result alone does not tell whether the
    // crosshair moved.
    ASSERT_TRUE(draw.DrawMouseMove(&window, {50, 50}, false, true, overlay));
    EXPECT_EQ(Picture(), crossAt33);

    // A drag: press on mark 2, rubber line to two points (one while scanning), release.
    uint32_t id = 0;
    ASSERT_TRUE(draw.DrawLButtonDown(&window, {41, 39}, true, overlay, id));
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(Picture(), crossAt33);  // the flash is gone again
    ASSERT_TRUE(draw.DrawMouseMove(&window, {50, 30}, true, false, overlay));
    const QImage withLine = Picture();
    ASSERT_TRUE(draw.DrawMouseMove(&window, {55, 20}, true, true, overlay));
    EXPECT_NE(Picture(), withLine);  // the rubber line moves even while scanning
    EXPECT_TRUE(AllOpaque(Picture()));
    MarkFieldItem moved;
    ASSERT_TRUE(draw.DrawLButtonUp(&window, true, overlay, id, moved));
    // The release has taken off the rubber line, and this call strokes the remaining crosshair
    // away; only both together bring back the start picture. The cast is needed because
    // ImagePicture gives out a const surface and the call draws on it.
    ASSERT_TRUE(draw.RedrawOldCross(const_cast<platform::DrawSurface*>(draw.ImagePicture()), overlay.info));
    EXPECT_EQ(Picture(), start);

    // The temporary rectangle and a flash on the window: twice is nothing.
    const QImage shown = window.Snapshot();
    ASSERT_TRUE(draw.DrawTempMouseRect(&window, 5, 6, 40, 30));
    EXPECT_NE(window.Snapshot(), shown);
    EXPECT_TRUE(AllOpaque(window.Snapshot()));
    ASSERT_TRUE(draw.DrawTempMouseRect(&window, 5, 6, 40, 30));
    EXPECT_EQ(window.Snapshot(), shown);
    // A flash must end with its strokes removed, so the window is unchanged. Mark 9 in the last
    // check is in neither map, and the flash reports false.
    ASSERT_TRUE(draw.DrawMarkFlash(&window, 1, overlay));
    EXPECT_EQ(window.Snapshot(), shown);
    EXPECT_FALSE(draw.DrawMarkFlash(&window, 9, overlay));
}

// The table fixes the attribute after a drag: "ME" gains a star, "MN" and "MS" both become "MS*",
// and a starred mark keeps its attribute.
TEST_F(Mouse, ReleaseMovesTheCapturedMarkToTheDragPoint)
{
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {{"ME", "ME*"}, {"ME*", "ME*"}, {"MN", "MS*"}, {"MS", "MS*"}, {"MS*", "MS*"}};
    for (const Case& c : cases) {
        MarkFieldItem m = Mark(4, c.before, 20, 20);
        m.Selected = 1;
        WriteFieldImageOverlay overlay = Overlay({m});
        // A window (100, 50) onward of a 256-pixel field: the release point is shifted back.
        overlay.info.CurrentWriteFieldResolution = 256;
        // The window starts at (100, 50), so the mark at (120, 70) is hit by a click at (20, 20).
        // Dragging to (30, 25) gives (130, 75) in field pixels.
        overlay.info.CurrentScanRange[0] = 100;
        overlay.info.CurrentScanRange[1] = 50;
        overlay.info.CurrentScanRange[2] = 163;
        overlay.info.CurrentScanRange[3] = 113;
        overlay.imageMarks[4].RealU = overlay.imageMarks[4].IdealU = 120;
        overlay.imageMarks[4].RealV = overlay.imageMarks[4].IdealV = 70;
        uint32_t id = 0;
        ASSERT_TRUE(draw.DrawLButtonDown(&window, {20, 20}, true, overlay, id));
        // The release takes no point of its own: it uses the point of the last drag move, so this
        // call must come before it.
        ASSERT_TRUE(draw.DrawMouseMove(&window, {30, 25}, true, false, overlay));
        MarkFieldItem moved;
        ASSERT_TRUE(draw.DrawLButtonUp(&window, true, overlay, id, moved)) << c.before;
        EXPECT_EQ(id, 4u);
        EXPECT_EQ(moved.Attribute, c.after) << c.before;
        EXPECT_DOUBLE_EQ(moved.RealU, 130.0);
        EXPECT_DOUBLE_EQ(moved.RealV, 75.0);
        // The drag changes only the real position. The ideal one stays at 120, and the selection
        // flag set above is cleared.
        EXPECT_DOUBLE_EQ(moved.IdealU, 120.0);
        EXPECT_EQ(moved.Selected, 0);
    }
    MarkFieldItem out;
    uint32_t id = 0;
    // With the drag flag false the release is refused, although mark 4 is in the overlay.
    EXPECT_FALSE(draw.DrawLButtonUp(&window, false, Overlay({Mark(4, "MN", 1, 1)}), id, out));
    EXPECT_FALSE(draw.DrawLButtonUp(&window, true, Overlay({Mark(5, "MN", 1, 1)}), id, out));  // 4 is gone
}

// These calls name the mark by ID, so no press has to capture it first.
TEST_F(Mouse, MoveAndConfirmOfAGivenMark)
{
    WriteFieldImageOverlay overlay = Overlay({Mark(1, "MN", 10, 10), Mark(2, "MS*", 30, 30)});
    overlay.info.CurrentScanRange[0] = 5;
    overlay.info.CurrentScanRange[1] = 7;
    MarkFieldItem out;
    // The window offset (5, 7) is added to the point: (12, 13) becomes (17, 20).
    ASSERT_TRUE(draw.DrawMarkMove(&window, 2, {12, 13}, overlay, out));
    EXPECT_EQ(out.Attribute, "MS*");
    EXPECT_DOUBLE_EQ(out.RealU, 17.0);
    EXPECT_DOUBLE_EQ(out.RealV, 20.0);
    EXPECT_FALSE(draw.DrawMarkMove(&window, 3, {12, 13}, overlay, out));

    // Confirming "MS*" leaves it and the window alone; "MN" becomes "MS*" and is shown.
    window.Clear(0xFF000000);
    const QImage black = window.Snapshot();
    ASSERT_TRUE(draw.DrawMarkConfirm(&window, 2, overlay, out));
    EXPECT_EQ(out.Attribute, "MS*");
    EXPECT_EQ(window.Snapshot(), black);
    ASSERT_TRUE(draw.DrawMarkConfirm(&window, 1, overlay, out));
    EXPECT_EQ(out.Attribute, "MS*");
    EXPECT_NE(window.Snapshot(), black);
}

TEST_F(Mouse, OwnMarkPlacedFromTheImageAndCrossingTips)
{
    WriteFieldImageOverlay overlay = Overlay({Mark(1, "MN", 20, 20), Mark(3, "MN", 30, 30)});
    overlay.info.MarkFieldScanID = 3;
    overlay.info.CurrentWriteFieldResolution = 256;
    overlay.info.CurrentScanRange[0] = overlay.info.CurrentScanRange[1] = 10;
    uint32_t id = 0;
    MarkFieldItem out;
    // No press comes before this. The mark to place is the image's own, MarkFieldScanID 3, and the
    // point (25, 26) plus the offset 10 gives (35, 36). An ID without a mark, 4 below, is refused.
    ASSERT_TRUE(draw.DrawMarkPositionFromImage(&window, {25, 26}, overlay, id, out));
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(out.Attribute, "MS*");
    EXPECT_DOUBLE_EQ(out.RealU, 35.0);
    EXPECT_DOUBLE_EQ(out.RealV, 36.0);
    overlay.info.MarkFieldScanID = 4;
    EXPECT_FALSE(draw.DrawMarkPositionFromImage(&window, {25, 26}, overlay, id, out));

    struct Tip {
        int code;
        uint32_t colour;
    } tips[] = {{0, 0xFFFFFF00}, {1, 0xFFFF0000}, {2, 0xFF0000FF}, {7, 0xFF0000FF}};
    // The cross around (32, 32) starts at x = 22 and its lower arm ends at y = 41. Code 7 gets the
    // same blue as code 2. Each round paints over the previous colour on the same pixels.
    for (const Tip& t : tips) {
        ASSERT_TRUE(draw.DrawCrossingTips(&window, {32, 32}, t.code));
        EXPECT_EQ(window.Pixel(22, 32), t.colour) << t.code;
        EXPECT_EQ(window.Pixel(32, 41), t.colour) << t.code;
        EXPECT_NE(window.Pixel(32, 42), t.colour) << t.code;  // the end point is left out
    }
}

// A release on a write-field image stores the mark in the mark field in micrometres.
class MouseOnImage : public imagingtest::ImagingEnv {};

// Follows a drag through the whole image class: window pixels go in, micrometres arrive in the
// mark field, and the image's own mark list keeps pixels.
TEST_F(MouseOnImage, ReleaseStoresTheMovedMarkInTheMarkField)
{
    config.GetBaseSetting()->Resolution = 512;
    auto marks = std::make_shared<CMarkFieldMgrImpl>(&adjust, stage.get(), nullptr);
    ASSERT_TRUE(marks->Init());
    MarkFieldMap list;
    MarkFieldItem m = Mark(0, "ME", 0.0, 0.0);
    m.Resolution = 256;
    list[0] = m;
    marks->GetMarkFieldInfo().SetUIMarkInfoArray(list);
    const WriteFieldImageServices services{&config, &link, &adjust, marks.get(), stage.get(), nullptr};
    CWriteFieldImage image(services, 1, -1);
    platform::DrawSurface window(512, 512);
    int32_t n = 0, w = 0, left = 0, top = 0;
    ASSERT_TRUE(image.CalculationFieldImageSize(n, w, left, top));
    ASSERT_TRUE(image.InitWriteFieldImage(&window, false));
    image.GetDrawing().SetFlashWaits(0, 0);
    ASSERT_TRUE(image.DrawWriteFieldImage(&window));  // builds the image marks: mark 0 at 255.5

    ASSERT_TRUE(image.WriteFieldImageLButtonDown(&window, 250, 250, true));
    ASSERT_TRUE(image.WriteFieldImageMouseMove(&window, 300, 200, true));
    EXPECT_EQ(image.WriteFieldImageLButtonUp(&window, true), 1);
    const MarkFieldItem stored = marks->GetMarkFieldInfo().GetMarkInfoArray().at(0);
    EXPECT_EQ(stored.Attribute, "ME*");
    // One pixel is 100 / 512 um and the origin is pixel 256, so the release at (300, 200) gives U
    // = 8.59375 and V = 10.9375. V is subtracted the other way round because pixel rows count
    // downwards.
    EXPECT_DOUBLE_EQ(stored.RealU, (300 - 256) * 100.0 / 512);
    EXPECT_DOUBLE_EQ(stored.RealV, (256 - 200) * 100.0 / 512);
    std::map<int, MarkFieldItem> imageMarks;
    image.GetWriteFieldImageInfo().GetImageMarkInfoArray(imageMarks, false);
    EXPECT_DOUBLE_EQ(imageMarks.at(0).RealU, 300.0);

    // A mark the mark field does not know is refused.
    MarkFieldItem stray = Mark(9, "MS*", 1, 1);
    EXPECT_FALSE(image.SaveOneImageMark2MarkField(9, stray));
    EXPECT_TRUE(LogHas("SaveOneImageMark2MarkField Not Find Mark! MarkID:9"));
    // The manager registers itself as the global instance in Init; clearing it keeps later tests
    // from finding this one.
    CMarkFieldMgr::SetInstance(nullptr);
}

}  // namespace
