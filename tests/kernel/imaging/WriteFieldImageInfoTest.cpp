// Write-field image state: sizes, DAC windows and steps of the write-field and mark images,
// zoom windows, the frame's end, and the sizes and windows that are refused.
#include "ImagingTestSupport.h"

#include "imaging/MarkFieldInfo.h"
#include "imaging/WriteFieldImageInfo.h"

#include <cmath>
#include <limits>

using namespace Travine;

namespace {

using Range = std::array<int32_t, 4>;
using Dac = std::array<uint32_t, 4>;

// Packs the window as {first column, first row, last column, last row}, both ends inclusive, so
// one EXPECT_EQ compares all four and a failure prints them together.
Range RangeOf(const STRUCT_WRITE_FIELD_IMAGE_INFO& i)
{
    return {i.CurrentScanRange[0], i.CurrentScanRange[1], i.CurrentScanRange[2], i.CurrentScanRange[3]};
}

// Same order as RangeOf, but in DAC units: indices 0 and 1 are the start in x and y, 2 and 3 the
// end.
Dac DacOf(const STRUCT_IMAGE_SCAN_PARAM& p)
{
    return {p.ScanDACRange[0], p.ScanDACRange[1], p.ScanDACRange[2], p.ScanDACRange[3]};
}

// Adds a mark list to the shared imaging environment. The images built here work on the fixture's
// own config, adjust and marks through plain pointers, so they must not outlive the test body; the
// local unique_ptrs see to that.
class ImageInfo : public imagingtest::ImagingEnv {
protected:
    void SetUp() override
    {
        // The base goes first because stage.get() is read once, on the next line, and the mark
        // list keeps working with what it got there.
        ImagingEnv::SetUp();
        marks = std::make_unique<CMarkFieldInfo>(&adjust, stage.get());
        marks->Init();
    }
    // Returns an image that is configured but has no size yet: the test still has to call
    // InitWriteFieldImage. A markId of -1 selects the write-field image, 0 or more the image of
    // that mark.
    std::unique_ptr<CWriteFieldImageInfo> Image(int32_t markId, bool sub = true)
    {
        auto image = std::make_unique<CWriteFieldImageInfo>(&config, &adjust, marks.get());
        image->SetMarkFieldScanID(markId);
        image->SetIsSubField(sub);
        return image;
    }
    // One mark 0 at (u, v) of the given size and resolution.
    void OneMark(double u, double v, float size, uint32_t resolution)
    {
        MarkFieldMap list;
        MarkFieldItem m;
        m.ID = m.PointID = 0;
        m.IdealU = m.RealU = u;
        m.IdealV = m.RealV = v;
        m.SizeU = m.SizeV = size;
        m.Resolution = resolution;
        m.Attribute = "MN";
        list[0] = m;
        // Hands over a list holding just this mark. Tests call this before InitWriteFieldImage,
        // which takes its sizes and image marks from the list.
        marks->SetUIMarkInfoArray(list);
    }
    std::unique_ptr<CMarkFieldInfo> marks;
};

// At scale 100 the step is the DAC range over N - 1, cut to an integer: 65535 / 511 gives 128. The
// 511 steps span 65408, and the 127 left over are split between both sides, so the window runs
// from 64 to 65472. A smaller scale enlarges the virtual field and keeps a centred window of 512
// pixels: at 50 the field is 1024 wide and the window starts at (1024 - 512) / 2 = 256.
TEST_F(ImageInfo, WriteFieldImageWindowsByScale)
{
    const struct {
        const char* name;
        bool sub;
        std::vector<uint8_t> scales;  // scanned one after another; the last is checked
        uint32_t w;
        Range range;
        uint32_t step;
        Dac dac;
        uint8_t scale;
    } cases[] = {
        {"sub field at 100", true, {100}, 512, {0, 0, 511, 511}, 128, {64, 64, 65472, 65472}, 100},
        {"sub field at 50 after 100", true, {100, 50}, 1024, {256, 256, 767, 767}, 64, {16416, 16416, 49120, 49120}, 50},
        {"main field at 100", false, {100}, 512, {0, 0, 511, 511}, 2052, {2, 2, 2 + 511 * 2052, 2 + 511 * 2052}, 100},
        {"main field at 25 after 100", false, {100, 25}, 2048, {768, 768, 1279, 1279}, 513, {}, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The field type is set in the adjust info as well as in the image, and both must name the
        // same field, or sizes and DAC range would not belong together.
        adjust.GetScanFieldAdjustInfo().SetCurrentFieldType(!c.sub);
        auto image = Image(-1, c.sub);
        ASSERT_TRUE(image->InitWriteFieldImage());
        STRUCT_WRITE_FIELD_IMAGE_INFO info = image->GetWriteFieldImageInfo();
        EXPECT_EQ(info.CurrentMarkFieldResolution, 512u);
        EXPECT_EQ(info.ScanScale, 100);
        EXPECT_FLOAT_EQ(info.ScanSize, c.sub ? 100.0f : 1000.0f);
        // A new scale is followed by a scan start each time, so the last scale is applied on top
        // of the state the earlier one left, not on a fresh image.
        for (uint8_t scale : c.scales) {
            ASSERT_TRUE(image->SetScanScale(scale));
            image->WriteFieldImageStartScan(true);
        }
        info = image->GetWriteFieldImageInfo();
        const STRUCT_IMAGE_SCAN_PARAM scan = image->GetImageScanParam();
        EXPECT_EQ(info.CurrentWriteFieldResolution, c.w);
        EXPECT_EQ(RangeOf(info), c.range);
        EXPECT_EQ(scan.Step, c.step);
        // An all-zero Dac marks a case without an expected window.
        if (c.dac != Dac{}) {
            EXPECT_EQ(DacOf(scan), c.dac);
        }
        EXPECT_EQ(info.ScanScale, c.scale);
        EXPECT_NEAR(info.ScanSize, (c.sub ? 100.0 : 1000.0) * c.scale / 100.0, 0.01);
        EXPECT_EQ(scan.Resolution, 512u);
        if (c.sub && c.scale == 100) {
            EXPECT_EQ(info.FullScanSpan, 65408u);
        }
    }
}

// The mark is a tenth of the 100 um field and has 256 pixels, so the whole field would need 2560.
// Its centre is 2559 / 2 = 1279.5 and its width 2559 * 0.1 = 255.9; the window starts at 1279.5 -
// 127.95 = 1151.55, cut to 1151, and ends 255 pixels later at 1406.
TEST_F(ImageInfo, MarkImageLiesAroundItsMark)
{
    OneMark(0.0, 0.0, 10.0f, 256);
    auto image = Image(0);
    ASSERT_TRUE(image->InitWriteFieldImage());
    const STRUCT_WRITE_FIELD_IMAGE_INFO info = image->GetWriteFieldImageInfo();
    EXPECT_EQ(info.CurrentWriteFieldResolution, 2560u);
    EXPECT_EQ(info.CurrentMarkFieldResolution, 256u);
    EXPECT_EQ(RangeOf(info), (Range{1151, 1151, 1406, 1406}));
    EXPECT_FLOAT_EQ(info.ScanSize, 10.0f);
    std::map<int, MarkFieldItem> pixels;
    image->GetImageMarkInfoArray(pixels, false);
    ASSERT_EQ(pixels.size(), 1u);
    EXPECT_DOUBLE_EQ(pixels[0].IdealU, 1279.5);
    EXPECT_FLOAT_EQ(pixels[0].SizeU, 255.9f);

    // The scan covers the mark: a tenth of the DAC range around the centre.
    image->WriteFieldImageStartScan(true);
    const STRUCT_IMAGE_SCAN_PARAM scan = image->GetImageScanParam();
    EXPECT_EQ(scan.Step, 25u);  // 0.1 * 65535 / 255
    // 255 steps of 25 span 6375, laid evenly around the DAC centre 32767.5: 32767.5 - 3187.5 =
    // 29580.
    EXPECT_EQ(DacOf(scan), (Dac{29580, 29580, 35955, 35955}));
    EXPECT_EQ(image->GetCollectionDisplayArray().size(), 256u * 256u);
}

// A zoom keeps 512 pixels and shrinks the step: 200 old pixels of 128 over 511 intervals give 50.
// In x the start is (100 - 1) * 128 = 12672. DAC y runs against the image rows, so its start is
// (511 - 100 - 200 - 1) * 128 = 26880. Each end lies 511 * 50 = 25550 further.
TEST_F(ImageInfo, ZoomWindows)
{
    auto image = Image(-1);
    ASSERT_TRUE(image->InitWriteFieldImage());
    ASSERT_TRUE(image->ResetWriteFieldScanInfoZoomIn(false, 100, 100, 200, 200));
    STRUCT_IMAGE_SCAN_PARAM scan = image->GetImageScanParam();
    EXPECT_EQ(scan.Step, 50u);
    EXPECT_EQ(DacOf(scan), (Dac{12672, 26880, 38222, 52430}));
    const STRUCT_SCAN_STATE state = image->GetScanState();
    EXPECT_TRUE(state.ContinuousScanFlag && state.ScanningFlag && !state.ScanOverFlag);
    EXPECT_EQ(image->GetCollectionDisplayArray().size(), 512u * 512u);

    ASSERT_TRUE(image->ResetWriteFieldScanInfoZoomIn(true, 0, 100, 200, 200));
    EXPECT_EQ(image->GetImageScanParam().ScanDACRange[0], 0u);  // x - 1 below 0 is clamped

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::array<double, 4> refused[] = {
        {100, 100, 0, 200}, {100, 100, 200, -1}, {nan, 100, 200, 200}, {100, 100, inf, 200}, {100, inf, 200, 200}};
    // These calls pass false, which made the first zoom continuous, while the last accepted one
    // passed true. The continuous flag staying false therefore shows that a refused window leaves
    // the scan state alone too.
    for (const auto& w : refused) {
        EXPECT_FALSE(image->ResetWriteFieldScanInfoZoomIn(false, w[0], w[1], w[2], w[3]));
        EXPECT_EQ(image->GetImageScanParam().Step, 50u);  // nothing changed
        EXPECT_FALSE(image->GetScanState().ContinuousScanFlag);
    }
    EXPECT_TRUE(LogHas("CWriteFieldImageInfo::ResetWriteFieldScanInfoZoomIn Window Refused!"));
}

// Each case fails for its own reason, told apart by the log message. OneMark puts in only mark 0,
// so asking for mark 5 finds a list of size 1 without it. For mark -1 the resolution comes from
// the settings, not from the mark.
TEST_F(ImageInfo, RefusedSizes)
{
    const struct {
        const char* name;
        uint16_t resolution;  // [ScanImage] Resolution
        int32_t mark;         // -1: the write-field image
        float markSize;
        uint32_t markResolution;
        const char* message;
    } cases[] = {
        {"settings resolution 1", 1, -1, 0, 0, "CWriteFieldImageInfo::InitWriteFieldImage Resolution Refused!"},
        {"settings resolution above the maximum", 4097, -1, 0, 0, "Resolution Refused! MarkFieldScanID:-1, CurrentMarkFieldResolution:4097"},
        {"mark resolution 0 (from ideal marks)", 512, 0, 10.0f, 0, "Resolution Refused! MarkFieldScanID:0, CurrentMarkFieldResolution:0"},
        {"mark size 0", 512, 0, 0.0f, 256, "CWriteFieldImageInfo::InitWriteFieldImage SizeU Is 0!"},
        {"mark missing", 512, 5, 10.0f, 256, "CWriteFieldImageInfo::InitWriteFieldImage Not Find Mark! MarkFieldScanID:5, MarkInfoArraySize:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.GetBaseSetting()->Resolution = c.resolution;
        OneMark(0.0, 0.0, c.markSize, c.markResolution);
        auto image = Image(c.mark);
        EXPECT_FALSE(image->InitWriteFieldImage());
        EXPECT_EQ(image->GetWriteFieldImageInfo().CurrentWriteFieldResolution, 0u);
        EXPECT_TRUE(LogHas(c.message));
        // Without a size no scan starts.
        image->WriteFieldImageStartScan(true);
        EXPECT_FALSE(image->GetScanState().ScanningFlag);
    }
    // The accepted scales run from 1 to 100, and a valid one shows in the info even before
    // InitWriteFieldImage.
    auto image = Image(-1);
    EXPECT_FALSE(image->SetScanScale(0));
    EXPECT_FALSE(image->SetScanScale(101));
    EXPECT_TRUE(image->SetScanScale(1));
    EXPECT_EQ(image->GetWriteFieldImageInfo().ScanScale, 1);
}

// IsScanOver returns {the whole scan has ended, a frame has ended}. After 511 of 512 lines both
// are false; after the last one a single scan gives {true, true} and a continuous one {false,
// true}, because its next frame follows.
TEST_F(ImageInfo, FrameEndsAfterNLines)
{
    for (bool single : {true, false}) {
        SCOPED_TRACE(single ? "single" : "continuous");
        auto image = Image(-1);
        ASSERT_TRUE(image->InitWriteFieldImage());
        const STRUCT_SCAN_STATE initial = image->GetScanState();
        EXPECT_TRUE(!initial.ContinuousScanFlag && initial.ScanOverFlag && !initial.ScanningFlag);
        image->WriteFieldImageStartScan(single);
        const uint32_t y0 = image->GetImageScanParam().ScanDACRange[1];
        for (int i = 0; i < 511; ++i)
            image->AddScanLineNumber();
        EXPECT_EQ(image->IsScanOver(), std::make_pair(false, false));
        EXPECT_TRUE(image->GetScanState().ScanningFlag);
        image->AddScanLineNumber();
        // Every added line moves the DAC y start one step on, so it counts the progress of the
        // frame: 512 lines of step 128 add 65536.
        EXPECT_EQ(image->GetImageScanParam().ScanDACRange[1], y0 + 512 * 128);
        EXPECT_EQ(image->IsScanOver(), std::make_pair(single, true));
        const STRUCT_SCAN_STATE s = image->GetScanState();
        EXPECT_EQ(s.ContinuousScanFlag, !single);
        EXPECT_TRUE(s.ScanOverFlag);
        EXPECT_EQ(s.ScanningFlag, !single);
        // Stopping brings both modes back to the initial flags and clears the line count, so a
        // later scan does not start in mid-frame.
        image->WriteFieldImageStopScan();
        const STRUCT_SCAN_STATE stopped = image->GetScanState();
        EXPECT_TRUE(!stopped.ContinuousScanFlag && stopped.ScanOverFlag && !stopped.ScanningFlag);
        EXPECT_EQ(image->GetImageScanParam().CurrentScanLineNumber, 0u);
    }
}

// Image marks exist only after InitWriteFieldImage, hence the first call fails without a log line;
// once there are marks, an unknown ID is logged.
TEST_F(ImageInfo, ImageMarks)
{
    auto image = Image(-1);
    MarkFieldItem m;
    EXPECT_FALSE(image->SetImageMarkInfo(0, m));  // no image marks: silently false
    EXPECT_FALSE(LogHas("CWriteFieldImageInfo::SetImageMarkInfo"));
    OneMark(25.0, -25.0, 5.0f, 128);
    ASSERT_TRUE(image->InitWriteFieldImage());
    std::map<int, MarkFieldItem> pixels;
    image->GetImageMarkInfoArray(pixels, true);
    ASSERT_EQ(pixels.size(), 1u);
    // 25 um of a 100 um field is a quarter of 511 pixels from the centre 255.5, so 383.25. V is
    // -25 and gives the same value, since image rows grow downwards while field V grows upwards.
    EXPECT_DOUBLE_EQ(pixels[0].IdealU, 511.0 * 0.25 + 255.5);
    EXPECT_DOUBLE_EQ(pixels[0].IdealV, 255.5 + 511.0 * 0.25);
    m.Attribute = "MS*";
    EXPECT_TRUE(image->SetImageMarkInfo(0, m));
    EXPECT_FALSE(image->SetImageMarkInfo(3, m));
    EXPECT_TRUE(LogHas("CWriteFieldImageInfo::SetImageMarkInfo Not Find Mark! ID:3, ImageMarkInfoArraySize:1"));
    image->GetImageMarkInfoArray(pixels, false);
    EXPECT_EQ(pixels[0].Attribute, "MS*");
}

}  // namespace
