// The write-field image, mark-field, coordinate-adjust and nonlinear-calibration facades on the
// started kernel, one kernel per process: a real exposure database in a temporary program
// folder, offscreen surfaces, and the simulator's pattern generator in-process where frames
// must reach it.
#include "StartUpTestSupport.h"

#include "exposure/ScanFieldAdjust.h"
#include "exposure_db/ConfigDao.h"
#include "foundation/SystemConfig.h"
#include "imaging/CoordinateAdjustInfo.h"
#include "stage/StageControlMgr.h"
#include "imaging/WriteFieldImageDraw.h"
#include "imaging/WriteFieldImageMgr.h"
#include "interface/CoordinateAdjustInterface.h"
#include "interface/MarkFieldInterface.h"
#include "interface/NonlinearCalibrationInterface.h"
#include "interface/SEMInterface.h"
#include "interface/WriteFieldImageInterface.h"

#include <DrawSurface.h>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numbers>

using namespace Travine;
using interfacetest::CountOf;
using interfacetest::IniOptions;
using interfacetest::StartUpTest;
using interfacetest::WaitUntil;

namespace {

CTravineWriteFieldImageInterface* Images()
{
    return CTravineWriteFieldImageInterface::GetInstance();
}

CTravineMarkFieldInterface* Marks()
{
    return CTravineMarkFieldInterface::GetInstance();
}

CTravineCoordinateAdjustInterface* Coordinates()
{
    return CTravineCoordinateAdjustInterface::GetInstance();
}

struct ImageCalls : ITravineWriteFieldImageUIEvent {
    std::atomic<int> scanOver{0}, closed{0}, refreshed{0}, flashed{0};
    std::atomic<unsigned> lastFlash{0};
    void ScanOverEvent() override { ++scanOver; }
    void CloseWriteFieldImageEvent() override { ++closed; }
    void RefreshWriteFieldImageEvent() override { ++refreshed; }
    void FlashWriteFieldImageEvent(unsigned markID) override
    {
        lastFlash = markID;
        ++flashed;
    }
};

struct MarkCalls : ITravineMarkFieldMgrUIEvent {
    std::atomic<int> highlights{0};
    std::atomic<unsigned> highlighted{0};
    void HighlightSelectedMarkEvent(unsigned listId) override
    {
        highlighted = listId;
        ++highlights;
    }
};

MarkFieldItem Point(uint32_t listId, uint32_t markId, const char* attribute, double u, double v)
{
    MarkFieldItem m;
    m.ID = listId;
    m.PointID = markId;
    m.Attribute = attribute;
    m.IdealU = m.RealU = u;
    m.IdealV = m.RealV = v;
    m.SizeU = m.SizeV = 10.0f;
    m.Resolution = 64;
    return m;
}

// The kernel's marks by mark number.
MarkFieldMap KernelMarks()
{
    return CMarkFieldMgrImpl::GetInstance()->GetMarkFieldInfo().GetMarkInfoArray();
}

class ImagingFacades : public StartUpTest {
protected:
    // Starts the kernel with 64 x 64 images; with the pattern generator, against the
    // simulator's peer at full speed. A stage type gives the stage control a driver, whose
    // moves are simulated while the stage is switched off.
    void Start(bool patternGenerator, int stageType = 0)
    {
        IniOptions o;
        o.stageType = stageType;
        if (patternGenerator) {
            mockrig::PeerHostOptions options;
            options.startGalil = false;
            options.speedFactor = 100.0;
            ports = host.startPeers(options);
            ASSERT_TRUE(ports.ok) << ports.error.toStdString();
            o.trvPort = ports.trvPort;
            o.network = true;
            connectedTrv = true;
        }
        o.extra = "[ScanImage]\nResolution=64\nADCBit=3\n";
        WriteIni(o);
        Construct();
        ASSERT_EQ(Init(), TRAVINE_INIT_OK);
    }

    // Frames of this kind the pattern generator received, e.g. "cmd=0X6201 sub=0XA052".
    long Received(const std::string& frame) const
    {
        const auto r = TrvReceived();
        return std::count(r.begin(), r.end(), frame);
    }
    // Waits until the peer holds exactly this many frames of the kind.
    bool ReceivedBecomes(const std::string& frame, long count) const
    {
        return WaitUntil([&] { return Received(frame) == count; });
    }
    size_t Logged(const std::string& text) const { return CountOf(LogText(), text); }

    static std::shared_ptr<CWriteFieldImage> Kernel(int32_t id)
    {
        return CWriteFieldImageMgr::GetInstance()->GetWriteFieldImage(uint32_t(id));
    }
};

constexpr const char* kImageScan = "cmd=0X6201 sub=0XA052";
constexpr const char* kStopScan = "cmd=0X6201 sub=0XA053";
constexpr const char* kBrightContrast = "cmd=0X6201 sub=0XA054";

TEST_F(ImagingFacades, ImageScannedDrawnZoomedStoppedSavedAndLoaded)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    auto calls = std::make_shared<ImageCalls>();
    int32_t id = 0;
    ASSERT_EQ(Images()->CreateWriteFieldImage(-1, 0, id), 1);
    Images()->SetTravineWriteFieldImageUIEvent(id, calls);
    EXPECT_TRUE(Images()->ActivateWriteFieldImage(id));
    EXPECT_EQ(CWriteFieldImageMgr::GetInstance()->GetSyncImageID(), id);
    WindowInfo window;
    ASSERT_TRUE(Images()->GetWindowInfo(id, &window));
    EXPECT_EQ(window.Resolution, 64);

    // Init with a scan: one request, one frame back, drawn onto the panel's surface.
    platform::DrawSurface dc(64, 64);
    const long requests = Received(kImageScan);
    ASSERT_TRUE(Images()->InitWriteFieldImage(id, &dc, true));
    ASSERT_TRUE(WaitUntil([&] { return calls->refreshed >= 1 && !Images()->IsWriteFieldImageScaning(id); }, 20000));
    EXPECT_TRUE(ReceivedBecomes(kImageScan, requests + 1));
    EXPECT_EQ(Kernel(id)->GetWriteFieldImageInfo().GetCollectionDisplayArray().size(), 64u * 64u);
    ASSERT_TRUE(Images()->DrawWriteFieldImage(id, &dc, SurfaceRect{0, 0, 64, 64}));
    const QImage picture = Kernel(id)->GetImagePicture();
    ASSERT_EQ(picture.width(), 64);
    for (int y : {0, 20, 63})
        for (int x : {0, 40, 63})
            EXPECT_EQ(dc.Pixel(x, y), picture.pixel(x, y)) << x << "," << y;

    // A zoomed single scan covers a smaller part of the field with a smaller step.
    const STRUCT_IMAGE_SCAN_PARAM whole = Kernel(id)->GetWriteFieldImageInfo().GetImageScanParam();
    ASSERT_TRUE(Images()->ZoomIn(id, 16, 16, 32, 32));
    ASSERT_TRUE(Images()->WriteFieldImageSingleFieldScanZoomIn(id, 16, 16, 32, 32));
    const STRUCT_IMAGE_SCAN_PARAM zoomed = Kernel(id)->GetWriteFieldImageInfo().GetImageScanParam();
    EXPECT_LT(zoomed.Step, whole.Step);
    EXPECT_GT(zoomed.ScanDACRange[0], whole.ScanDACRange[0]);
    ASSERT_TRUE(WaitUntil([&] { return !Images()->IsAnyWriteFieldImageScaning(); }, 20000));
    EXPECT_TRUE(ReceivedBecomes(kImageScan, requests + 2));
    EXPECT_TRUE(Images()->ZoomIn(id));
    // A window the pictures cannot divide by is refused.
    EXPECT_FALSE(Images()->ZoomIn(id, 0, 0, 0, 10));
    EXPECT_FALSE(Images()->ZoomIn(id, 0, 0, 10, std::nan("")));
    EXPECT_EQ(Logged("CTravineWriteFieldImageInterface::ZoomIn Window Refused!"), 2u);

    // Continuous scanning runs frame after frame until stopped; a second start is refused.
    ASSERT_TRUE(Images()->WriteFieldImageContinuousFieldScan(id));
    EXPECT_TRUE(Images()->IsAnyWriteFieldImageScaning());
    EXPECT_TRUE(Images()->IsWriteFieldImageScaning(id));
    EXPECT_FALSE(Images()->WriteFieldImageSingleFieldScan(id));
    EXPECT_FALSE(Images()->WriteFieldImageContinuousFieldScanZoomIn(id, 0, 0, 8, 8));
    ASSERT_TRUE(WaitUntil([&] { return Received(kImageScan) >= requests + 5; }, 20000));
    const long stops = Received(kStopScan);
    ASSERT_TRUE(Images()->WriteFieldImageStopScan(id));
    EXPECT_EQ(calls->scanOver.load(), 1);
    EXPECT_FALSE(Images()->IsAnyWriteFieldImageScaning());
    EXPECT_TRUE(WaitUntil([&] { return Received(kStopScan) > stops; }));

    // Scale and kind of image.
    EXPECT_FALSE(Images()->WriteFieldImageMoveHere(id));  // the write-field image shows no mark
    EXPECT_TRUE(Images()->WriteFieldImageMoveHere(id, 50));
    EXPECT_FALSE(Images()->WriteFieldImageMoveHere(id, 0));
    EXPECT_FALSE(Images()->WriteFieldImageMoveHere(id, 306));  // not 50 again after a wrap
    EXPECT_EQ(Kernel(id)->GetWriteFieldImageInfo().GetWriteFieldImageInfo().ScanScale, 50);
    int32_t markImage = 0;
    ASSERT_EQ(Images()->CreateWriteFieldImage(3, 1, markImage), 1);
    EXPECT_TRUE(Images()->WriteFieldImageMoveHere(markImage));
    EXPECT_FALSE(Kernel(markImage)->GetWriteFieldImageInfo().IsSubField());
    Images()->DestoryWriteFieldImage(markImage);

    // Saved as an FSC file with its BMP, then loaded into a second image.
    const std::filesystem::path fsc = dir.path() / "field.FSC";
    ASSERT_TRUE(Images()->SaveWriteFieldFile(id, fsc.string()));
    EXPECT_TRUE(std::filesystem::exists(fsc));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "field.bmp"));
    int32_t loaded = 0;
    ASSERT_EQ(Images()->CreateWriteFieldImage(-1, 0, loaded), 1);
    platform::DrawSurface dc2(64, 64);
    ASSERT_TRUE(Images()->LoadWriteFieldFile(loaded, &dc2, fsc.string()));
    EXPECT_TRUE(Kernel(loaded)->GetWriteFieldImageInfo().GetWriteFieldImageInfo().IsLoadFSCFile);
    EXPECT_FALSE(Kernel(loaded)->GetWriteFieldImageInfo().GetBmpFilePath().empty());
    WindowInfo loadedWindow;
    ASSERT_TRUE(Images()->GetWindowInfo(loaded, &loadedWindow));
    EXPECT_EQ(loadedWindow.Resolution, window.Resolution);
    EXPECT_EQ(loadedWindow.Left, window.Left);
    EXPECT_TRUE(Images()->LoadWriteFieldFile(loaded));  // forgets the file names
    EXPECT_TRUE(Kernel(loaded)->GetWriteFieldImageInfo().GetBmpFilePath().empty());

    // Paths that do not exist or that the files refuse: false with the image's line, nothing
    // written and the image as it was.
    EXPECT_FALSE(Images()->SaveWriteFieldFile(id, (dir.path() / "no folder" / "x.FSC").string()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no folder"));
    EXPECT_FALSE(Images()->SaveWriteFieldFile(id, (dir.path() / "noextension").string()));
    EXPECT_EQ(Logged("CWriteFieldImage::SaveWriteFieldFile ReplaceFilePath Failed!"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "noextension"));
    EXPECT_FALSE(Images()->LoadWriteFieldFile(id, &dc, (dir.path() / "none.FSC").string()));
    EXPECT_EQ(Logged("CWriteFieldImage::LoadWriteFieldFile File Is Not Exist!"), 1u);
    EXPECT_FALSE(Kernel(id)->GetWriteFieldImageInfo().GetWriteFieldImageInfo().IsLoadFSCFile);

    Images()->SetTravineWriteFieldImageUIEvent(id, nullptr);
    Images()->DestoryWriteFieldImage(id);
    Images()->DestoryWriteFieldImage(loaded);
    EXPECT_FALSE(Images()->GetWindowInfo(id, &window));
    UnInitAndCheck();
}

TEST_F(ImagingFacades, EveryImageOperationMissesAnUnknownImage)
{
    ASSERT_NO_FATAL_FAILURE(Start(false));
    CTravineWriteFieldImageInterface* f = Images();
    platform::DrawSurface dc(8, 8);
    WindowInfo info;
    const int32_t none = 7;
    const TaskMark mark{};
    const struct {
        const char* name;
        std::function<bool()> call;
    } cases[] = {
        {"DestoryWriteFieldImage", [&] { f->DestoryWriteFieldImage(none); return false; }},
        {"ActivateWriteFieldImage", [&] { return f->ActivateWriteFieldImage(none); }},
        {"IsWriteFieldImageScaning", [&] { return f->IsWriteFieldImageScaning(none); }},
        {"InitWriteFieldImage", [&] { return f->InitWriteFieldImage(none, &dc, true); }},
        {"GetWindowInfo", [&] { return f->GetWindowInfo(none, &info); }},
        {"SetTravineWriteFieldImageUIEvent",
         [&] { f->SetTravineWriteFieldImageUIEvent(none, std::make_shared<ImageCalls>()); return false; }},
        {"WriteFieldImageSingleFieldScan", [&] { return f->WriteFieldImageSingleFieldScan(none); }},
        {"WriteFieldImageSingleFieldScanZoomIn", [&] { return f->WriteFieldImageSingleFieldScanZoomIn(none, 0, 0, 4, 4); }},
        {"WriteFieldImageContinuousFieldScan", [&] { return f->WriteFieldImageContinuousFieldScan(none); }},
        {"WriteFieldImageContinuousFieldScanZoomIn",
         [&] { return f->WriteFieldImageContinuousFieldScanZoomIn(none, 0, 0, 4, 4); }},
        {"WriteFieldImageStopScan", [&] { return f->WriteFieldImageStopScan(none); }},
        {"WriteFieldImageMoveHere", [&] { f->WriteFieldImageMoveHere(none, 1, 2); return false; }},
        {"WriteFieldImageMoveHere", [&] { return f->WriteFieldImageMoveHere(none); }},
        {"WriteFieldImageMoveHere", [&] { return f->WriteFieldImageMoveHere(none, 50); }},
        {"WriteFieldImageAutoGetMark", [&] { return f->WriteFieldImageAutoGetMark(none, &dc); }},
        {"WriteFieldImageCalculateMarkPosition", [&] { return f->WriteFieldImageCalculateMarkPosition(none, &dc); }},
        {"DrawWriteFieldImage", [&] { return f->DrawWriteFieldImage(none, &dc, SurfaceRect{0, 0, 8, 8}); }},
        {"DrawMarkFlash", [&] { return f->DrawMarkFlash(none, &dc, 1); }},
        {"WriteFieldImageLButtonDown", [&] { return f->WriteFieldImageLButtonDown(none, &dc, 1, 1, true); }},
        {"WriteFieldImageLButtonDown", [&] { return f->WriteFieldImageLButtonDown(none, &dc, 1, 1, 4, 4); }},
        {"WriteFieldImageLButtonUp", [&] { return f->WriteFieldImageLButtonUp(none, &dc, true); }},
        {"WriteFieldImageMouseMove", [&] { return f->WriteFieldImageMouseMove(none, &dc, 1, 1, false); }},
        {"WriteFieldImageMarkMove", [&] { return f->WriteFieldImageMarkMove(none, &dc, mark, 1, 1); }},
        {"WriteFieldImageMarkMove", [&] { return f->WriteFieldImageMarkMove(none, &dc, mark); }},
        {"WriteFieldImageMarkMove", [&] { return f->WriteFieldImageMarkMove(none, &dc, 1, 1) != 0; }},
        {"ZoomIn", [&] { return f->ZoomIn(none, 0, 0, 4, 4); }},
        {"ZoomIn", [&] { return f->ZoomIn(none); }},
        {"LoadWriteFieldFile", [&] { return f->LoadWriteFieldFile(none, &dc, dir.dirText() + "a.FSC"); }},
        {"LoadWriteFieldFile", [&] { return f->LoadWriteFieldFile(none); }},
        {"SaveWriteFieldFile", [&] { return f->SaveWriteFieldFile(none, dir.dirText() + "a.FSC"); }},
    };
    for (const auto& c : cases) {
        const std::string line = std::string("CTravineWriteFieldImageInterface::") + c.name + " pWriteFieldImage Is nullptr!";
        const size_t before = Logged(line);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(Logged(line), before + 1) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.FSC"));
    EXPECT_EQ(CWriteFieldImageMgr::GetInstance()->GetSyncImageID(), -1);
    UnInitAndCheck();
}

TEST_F(ImagingFacades, SettingsAreStoredAndSent)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    CTravineWriteFieldImageInterface* f = Images();
    auto bright = [&] {
        STRUCT_BRIGHT_CONTRAST_PARAM p;
        f->GetBrightContrastParam(&p);
        return p;
    };
    ASSERT_TRUE(ReceivedBecomes(kBrightContrast, 1));  // the start-up's

    // Kind 0 turns a slider position into the digital value, stored but not sent.
    const struct {
        int value;
        int16_t stored;
    } digital[] = {{0, -127}, {100, 127}, {75, 63}, {1, -124}};
    for (const auto& c : digital) {
        f->SetBrightness(c.value, 0);
        EXPECT_EQ(bright().m_sRight, c.stored) << c.value;
        f->SetContrast(c.value, 0);
        EXPECT_EQ(bright().m_sContrast, c.stored) << c.value;
    }
    // Kinds 1 and 2 set the analog channels, stored and sent.
    f->SetBrightness(40, 1);
    f->SetBrightness(41, 2);
    f->SetContrast(30, 1);
    f->SetContrast(31, 7);
    STRUCT_BRIGHT_CONTRAST_PARAM p = bright();
    EXPECT_EQ(p.m_sBrightADC1, 40);
    EXPECT_EQ(p.m_sBrightADC2, 41);
    EXPECT_EQ(p.m_sZoomADC1, 30);
    EXPECT_EQ(p.m_sZoomADC2, 31);
    EXPECT_TRUE(ReceivedBecomes(kBrightContrast, 5));
    const std::string file = travine::test::ReadFile(dir.path() / "Dest/Scan/PG_BRIGHT_CONTRAST_PARAM_UI.json");
    EXPECT_NE(file.find("31"), std::string::npos);

    // Values off the slider are refused: nothing stored, written or sent.
    for (int value : {-1, 101, 1000}) {
        for (int kind : {0, 1, 2}) {
            f->SetBrightness(value, kind);
            f->SetContrast(value, kind);
        }
    }
    const STRUCT_BRIGHT_CONTRAST_PARAM after = bright();
    EXPECT_EQ(std::memcmp(&after, &p, sizeof p), 0);
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "Dest/Scan/PG_BRIGHT_CONTRAST_PARAM_UI.json"), file);
    EXPECT_EQ(Logged("CTravineWriteFieldImageInterface::SetBrightness Value Refused! Value:101"), 3u);
    EXPECT_EQ(Logged("CTravineWriteFieldImageInterface::SetContrast Value Refused! Value:-1"), 3u);
    f->SendBrightContrastParam();  // a marker behind anything the refusals might have sent
    EXPECT_TRUE(ReceivedBecomes(kBrightContrast, 6));

    // Scan speeds: level 1 is index 0; the table goes into the exposure database.
    f->SetScanSpeedLevel(1);
    STRUCT_SCAN_SPEED_PARAM speed;
    EXPECT_EQ(f->GetScanSpeedParam(&speed)->SpeedLevel, 0);
    f->SetScanSpeedLevel(0);
    f->SetScanSpeedLevel(10);
    EXPECT_EQ(f->GetScanSpeedParam(&speed)->SpeedLevel, 0);
    EXPECT_EQ(Logged("CTravineWriteFieldImageInterface::SetScanSpeedLevel Level Refused!"), 2u);
    speed.Resolution = 128;
    speed.SpeedLevel = 4;
    ASSERT_TRUE(f->SetScanSpeedParam(speed));
    EXPECT_EQ(CSystemConfig::GetInstance()->GetBaseSetting()->Resolution, 128);
    speed.Resolution = 1;
    EXPECT_FALSE(f->SetScanSpeedParam(speed));
    EXPECT_EQ(f->SaveScanSpeedParam(), 1);
    EXPECT_NE(CConfigDao::GetInstance()->GetValue("TRV", "SCAN", "SCAN_SPEED_PARAMS").find("\"SpeedLevel\":4"),
              std::string::npos);

    // Focus and stigmator: stored in the database and sent.
    const long focusFrames = Received("cmd=0X6200 sub=0XC008");
    const long stigmatorFrames = Received("cmd=0X6200 sub=0XC009");
    ASSERT_TRUE(f->SetDynamicFocusValue(1234));
    ASSERT_TRUE(f->SetDynamicStigmatorParam(70000, 5));
    STRUCT_DYNAMIC_FOCUS_PARAM focus;
    f->GetDynamicFocusParam(&focus);
    EXPECT_EQ(focus.DynamicFocus, 1234u);
    EXPECT_EQ(focus.DynamicAstigX, 65535u);
    EXPECT_EQ(focus.DynamicAstigY, 5u);
    EXPECT_NE(CConfigDao::GetInstance()->GetValue("TRV", "DYNAMIC_FOCUS", "DYNAMIC_FOCUS_PARAMS").find("1234"),
              std::string::npos);
    EXPECT_TRUE(f->SendDynamicFocusParam());
    EXPECT_TRUE(ReceivedBecomes("cmd=0X6200 sub=0XC008", focusFrames + 2));
    EXPECT_TRUE(ReceivedBecomes("cmd=0X6200 sub=0XC009", stigmatorFrames + 2));

    STRUCT_NOISE_FILTER_PARAM noise = f->GetNoiseFilterParam();
    EXPECT_EQ(noise.m_iFilterOrder, 4);
    noise.m_dbCenterFrequency = 1500.0;
    f->ApplyNoiseFilterParam(noise);
    EXPECT_EQ(f->GetNoiseFilterParam().m_dbCenterFrequency, 1500.0);
    UnInitAndCheck();
}

// Two marks of a write-field image of 64 pixels over the 100 um sub field: list numbers 10 and
// 11, mark numbers 1 at (-25, 25) um = pixel (16, 16) and 2 at (25, -25) um = pixel (48, 48).
TEST_F(ImagingFacades, MarksPickedDraggedMovedAndFlashedInAnImage)
{
    ASSERT_NO_FATAL_FAILURE(Start(false));
    auto markCalls = std::make_shared<MarkCalls>();
    Marks()->SetTravineMarkFieldMgrUIEvent(markCalls);
    Marks()->UpdateUIMark2Mark({{10, Point(10, 1, "MN", -25, 25)}, {11, Point(11, 2, "MN", 25, -25)}});
    ASSERT_EQ(KernelMarks().size(), 2u);

    auto calls = std::make_shared<ImageCalls>();
    int32_t id = 0;
    ASSERT_EQ(Images()->CreateWriteFieldImage(-1, 0, id), 1);
    Images()->SetTravineWriteFieldImageUIEvent(id, calls);
    WindowInfo window;
    ASSERT_TRUE(Images()->GetWindowInfo(id, &window));  // sizes the image, as the panel does first
    platform::DrawSurface dc(64, 64);
    ASSERT_TRUE(Images()->InitWriteFieldImage(id, &dc, false));
    {
        const auto lock = Kernel(id)->LockDrawing();
        Kernel(id)->GetDrawing().SetFlashWaits(0, 0);
    }
    ASSERT_TRUE(Images()->DrawWriteFieldImage(id, &dc, SurfaceRect{0, 0, 64, 64}));

    // The closest mark, from either corner.
    EXPECT_EQ(Images()->WriteFieldImageMarkMove(id, &dc, 2, 3), 1);
    EXPECT_EQ(Images()->WriteFieldImageMarkMove(id, &dc, 60, 61), 2);

    // Pick mark 1, drag it and release: the mark field holds its new place.
    ASSERT_TRUE(Images()->WriteFieldImageLButtonDown(id, &dc, 16, 16, true));
    EXPECT_EQ(markCalls->highlights.load(), 1);
    EXPECT_EQ(markCalls->highlighted.load(), 10u);
    EXPECT_TRUE(Images()->WriteFieldImageMouseMove(id, &dc, 24, 20, true));
    ASSERT_TRUE(Images()->WriteFieldImageLButtonUp(id, &dc, true));
    MarkFieldItem moved = KernelMarks().at(1);
    EXPECT_EQ(moved.Attribute, "MS*");
    EXPECT_DOUBLE_EQ(moved.RealU, (24 - 32) * 100.0 / 64);
    EXPECT_DOUBLE_EQ(moved.RealV, (32 - 20) * 100.0 / 64);
    EXPECT_DOUBLE_EQ(moved.IdealU, -25.0);

    // A task mark moves mark 2 to a point; confirming it keeps the place; an unknown mark is
    // refused and changes nothing.
    TaskMark task{25000.0, -25000.0, 10000.0, 10000.0, 2};
    ASSERT_TRUE(Images()->WriteFieldImageMarkMove(id, &dc, task, 40, 40));
    moved = KernelMarks().at(2);
    EXPECT_EQ(moved.Attribute, "MS*");
    EXPECT_DOUBLE_EQ(moved.RealU, 12.5);
    EXPECT_DOUBLE_EQ(moved.RealV, -12.5);
    EXPECT_TRUE(Images()->WriteFieldImageMarkMove(id, &dc, task));
    EXPECT_DOUBLE_EQ(KernelMarks().at(2).RealU, 12.5);
    task.markid = 9;
    EXPECT_FALSE(Images()->WriteFieldImageMarkMove(id, &dc, task, 5, 5));
    EXPECT_FALSE(Images()->WriteFieldImageMarkMove(id, &dc, task));
    EXPECT_EQ(KernelMarks().size(), 2u);

    // Flash: the first image hears it three times; drawing the flash needs the mark.
    EXPECT_TRUE(Marks()->FlashMarkInImage(2));
    EXPECT_EQ(calls->flashed.load(), 3);
    EXPECT_EQ(calls->lastFlash.load(), 2u);
    EXPECT_TRUE(Images()->DrawMarkFlash(id, &dc, 2));
    EXPECT_FALSE(Images()->DrawMarkFlash(id, &dc, 9));

    // The temporary rectangle is XOR: drawn twice, the surface is as it was.
    const QImage before = dc.Snapshot();
    ASSERT_TRUE(Images()->WriteFieldImageLButtonDown(id, &dc, 5, 5, 20, 20));
    EXPECT_NE(dc.Snapshot(), before);
    ASSERT_TRUE(Images()->WriteFieldImageLButtonDown(id, &dc, 5, 5, 20, 20));
    EXPECT_EQ(dc.Snapshot(), before);
    EXPECT_FALSE(Images()->WriteFieldImageLButtonDown(id, nullptr, 5, 5, 20, 20));

    // Deleting mark 2's point closes nothing here (no image shows that mark) but removes it.
    Marks()->DeleteMarkField(11);
    EXPECT_EQ(KernelMarks().count(2), 0u);
    Images()->SetTravineWriteFieldImageUIEvent(id, nullptr);
    Images()->DestoryWriteFieldImage(id);
    Marks()->SetTravineMarkFieldMgrUIEvent(nullptr);
    UnInitAndCheck();
}

TEST_F(ImagingFacades, MarkFieldsBuiltListedEditedAndCleared)
{
    ASSERT_NO_FATAL_FAILURE(Start(false));
    CTravineMarkFieldInterface* f = Marks();
    EXPECT_TRUE(f->IsMarkFieldEmpty());  // before any creation
    EXPECT_TRUE(f->FlashMarkInImage(1));  // no image open

    // Every creation mode builds a field with marks and records its mode; an image is told.
    auto calls = std::make_shared<ImageCalls>();
    int32_t image = 0;
    ASSERT_EQ(Images()->CreateWriteFieldImage(-1, 0, image), 1);
    Images()->SetTravineWriteFieldImageUIEvent(image, calls);
    const struct {
        uint16_t mode;
        bool automatic;
    } modes[] = {{2, true}, {3, true}, {1, false}, {11, false}, {12, false}};
    for (const auto& c : modes) {
        const int refreshes = calls->refreshed.load();
        if (c.automatic)
            ASSERT_EQ(f->AutoCreateMarkField(c.mode), 1) << c.mode;
        else
            ASSERT_TRUE(f->ManualCreateMarkField(c.mode)) << c.mode;
        EXPECT_EQ(f->GetMarkFieldCreateMode(), c.mode);
        MarkFieldMap points;
        EXPECT_FALSE(f->GetMarkFieldMap(&points)->empty()) << c.mode;
        EXPECT_FALSE(f->IsMarkFieldEmpty()) << c.mode;
        EXPECT_GT(calls->refreshed.load(), refreshes) << c.mode;
    }
    EXPECT_EQ(f->AutoCreateMarkField(1), 0);
    EXPECT_FALSE(f->ManualCreateMarkField(2));
    EXPECT_EQ(f->GetMarkFieldCreateMode(), 12);

    // Four corners: four marks, listed by list number with their mark numbers.
    ASSERT_TRUE(f->ManualCreateMarkField(1));
    MarkFieldMap points;
    f->GetMarkFieldMap(&points);
    ASSERT_EQ(points.size(), 4u);
    EXPECT_EQ(KernelMarks().size(), 4u);

    // Edits of the table reach the marks.
    MarkFieldItem& first = points.begin()->second;
    first.RealU += 1.5;
    first.Comment = "edited";
    f->UpdateUIMark2Mark(points);
    const MarkFieldItem edited = KernelMarks().at(first.PointID);
    EXPECT_DOUBLE_EQ(edited.RealU, first.RealU);
    EXPECT_EQ(edited.Comment, "edited");

    // Creation settings: automatic, per field kind, and the matrix with the current field size.
    MarkCreateParam automatic;
    f->GetMarkFieldCreateParam(&automatic);
    automatic.SizeU = 3.0f;
    f->SetMarkFieldCreateParam(automatic);
    EXPECT_EQ(f->GetMarkFieldCreateParam(&automatic)->SizeU, 3.0f);
    MarkCreateParam sub;
    f->LoadMarkFieldCreateParam(&sub);
    sub.OffsetU = 7.0f;
    f->SaveMarkFieldCreateParam(sub);
    f->SetMarkFieldKind(1);
    MarkCreateParam main;
    EXPECT_NE(f->LoadMarkFieldCreateParam(&main)->OffsetU, 7.0f);
    f->SetMarkFieldKind(0);
    EXPECT_EQ(f->LoadMarkFieldCreateParam(&main)->OffsetU, 7.0f);
    MarkMatrixParam matrix;
    f->GetMarkArrayParam(&matrix);
    matrix.MarkSizeU = 5.0f;
    f->SetMarkArrayParam(matrix);
    f->GetMarkArrayParam(&matrix);
    EXPECT_EQ(matrix.FieldSize,
              CScanFieldAdjust::GetInstance()->GetScanFieldAdjustInfo().GetAdjustParam().WriteFieldSize);
    EXPECT_FLOAT_EQ(matrix.ImageResolutionU, matrix.FieldSize * 256 / 5.0f);

    // Ideal marks (nm) become the marks.
    f->SetMarks({EDFIdealMark{1000.0, -2000.0, 500.0, 500.0, 0.0}, EDFIdealMark{3000.0, 0.0, 500.0, 500.0, 0.0}});
    ASSERT_EQ(KernelMarks().size(), 2u);
    EXPECT_DOUBLE_EQ(KernelMarks().begin()->second.IdealV, -2.0);

    // Cleared: empty, and the images are told.
    const int refreshes = calls->refreshed.load();
    f->ClearMarkField();
    EXPECT_TRUE(f->IsMarkFieldEmpty());
    EXPECT_TRUE(f->GetMarkFieldMap(&points)->empty());
    EXPECT_GT(calls->refreshed.load(), refreshes);
    // Drive points alone make no mark.
    f->UpdateUIMark2Mark({{0, Point(0, 0, "DRV", 0, 0)}, {1, Point(1, 1, "DRV", 10, 0)}});
    EXPECT_EQ(f->GetMarkFieldMap(&points)->size(), 2u);
    EXPECT_TRUE(f->IsMarkFieldEmpty());

    Images()->SetTravineWriteFieldImageUIEvent(image, nullptr);
    Images()->DestoryWriteFieldImage(image);
    UnInitAndCheck();
}

// The mark-field listener of the user interface: each event is queued for the test's thread,
// which plays the windows.
class ScanCalls : public ITravineMarkFieldMgrUIEvent {
public:
    void OpenWriteFieldImageEvent(int mark) override { Push("open" + std::to_string(mark)); }
    void InterruptScanEvent() override { Push("pause"); }
    // The next event, or "" (and a failure naming the wait) after 20 s without one.
    std::string Next()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_wake.wait_for(lock, std::chrono::seconds(20), [&] { return !m_events.empty(); })) {
            ADD_FAILURE() << "waited 20 s for the next mark-scan event";
            return "";
        }
        std::string e = m_events.front();
        m_events.pop_front();
        return e;
    }

private:
    void Push(std::string e)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        m_wake.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_events;
};

TEST_F(ImagingFacades, MarkScansContinuedStoppedAndKeptInAFile)
{
    ASSERT_NO_FATAL_FAILURE(Start(false, 2));
    CStageControlMgr::GetInstance()->SetSimulatedStepTime(0);
    CTravineMarkFieldInterface* f = Marks();
    auto calls = std::make_shared<ScanCalls>();
    f->SetTravineMarkFieldMgrUIEvent(calls);

    // Neither a mark nor a drive point: stopping does nothing but clear the flags.
    f->UpdateUIMark2Mark({{0, Point(0, 0, "LST", 0, 0)}});
    EXPECT_FALSE(f->StopScaning());
    const CMarkFieldInfo::ScanFlags idle = CMarkFieldMgrImpl::GetInstance()->GetMarkFieldInfo().GetScanFlags();
    EXPECT_FALSE(idle.Scanning || idle.Waiting);

    // One mark of an automatic field: drive 0, mark 0, back to the centre (list numbers 0 to 2).
    MarkCreateParam p;
    f->GetMarkFieldCreateParam(&p);
    std::fill(std::begin(p.Switch), std::end(p.Switch), uint8_t(0));
    p.Switch[0] = 1;
    p.ResolutionU = p.ResolutionV = 64;
    f->SetMarkFieldCreateParam(p);
    ASSERT_EQ(f->AutoCreateMarkField(2), 1);
    ASSERT_EQ(f->MarkFieldScanMark(4, 0), 1);
    // The window of each mark the scan reaches: its image, scanned as it opens.
    auto imageCalls = std::make_shared<ImageCalls>();
    platform::DrawSurface dc(64, 64);
    auto openImage = [&](int mark) {
        int32_t id = 0;
        EXPECT_EQ(Images()->CreateWriteFieldImage(mark, 0, id), 1);
        Images()->SetTravineWriteFieldImageUIEvent(id, imageCalls);
        WindowInfo window;
        EXPECT_TRUE(Images()->GetWindowInfo(id, &window));
        EXPECT_TRUE(Images()->InitWriteFieldImage(id, &dc, true));
        return id;
    };
    ASSERT_EQ(calls->Next(), "open0");
    const int32_t first = openImage(0);
    ASSERT_EQ(calls->Next(), "pause");  // the mark's frame ended
    EXPECT_EQ(KernelMarks().at(0).Attribute, "MS");
    f->ContinueScaning();  // closes the mark's image and drives back to the centre
    ASSERT_TRUE(WaitUntil([&] { return imageCalls->closed.load() == 1; }));
    Images()->DestoryWriteFieldImage(first);
    ASSERT_TRUE(WaitUntil([&] {
        const CMarkFieldInfo::ScanFlags s = CMarkFieldMgrImpl::GetInstance()->GetMarkFieldInfo().GetScanFlags();
        return !s.Scanning && !s.Waiting && !s.Interrupted;
    }));

    // A one-point scan of the mark, its image scanning on: the stop ends that image's scan.
    ASSERT_EQ(f->MarkFieldScanMark(2, 1), 1);
    ASSERT_EQ(calls->Next(), "open0");
    const int32_t second = openImage(0);
    ASSERT_TRUE(WaitUntil([&] { return !Images()->IsWriteFieldImageScaning(second); }));
    ASSERT_TRUE(Images()->WriteFieldImageContinuousFieldScan(second));
    EXPECT_TRUE(f->StopScaning());
    EXPECT_FALSE(Images()->IsWriteFieldImageScaning(second));
    EXPECT_EQ(imageCalls->scanOver.load(), 1);
    // The mark-from-image calls reach the image (a flat frame holds no crossing).
    EXPECT_FALSE(Images()->WriteFieldImageAutoGetMark(second, &dc));
    EXPECT_EQ(Logged("CWriteFieldImage::WriteFieldImageGetMarkFromImage CalculateCrossingMarkPosition Failed!"), 1u);
    Images()->SetTravineWriteFieldImageUIEvent(second, nullptr);
    Images()->DestoryWriteFieldImage(second);

    // The field into an .mfd file and back; a failing write or read changes nothing.
    const MarkFieldMap scanned = CMarkFieldMgrImpl::GetInstance()->GetMarkFieldInfo().GetUIMarkInfoArray();
    const std::filesystem::path mfd = dir.path() / "marks.mfd";
    EXPECT_EQ(f->WriteMarkFieldFile(mfd.string()), 0);  // no SEM combination applied yet
    EXPECT_FALSE(std::filesystem::exists(mfd));
    ASSERT_TRUE(CTravineSEMInterface::GetInstance()->UpdateSEMAlignment());  // the default one
    ASSERT_EQ(f->WriteMarkFieldFile(mfd.string()), 1);
    EXPECT_EQ(f->WriteMarkFieldFile((dir.path() / "no folder" / "x.mfd").string()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no folder"));
    f->ClearMarkField();
    EXPECT_TRUE(f->IsMarkFieldEmpty());
    ASSERT_EQ(f->ReadMarkFieldFile(mfd.string()), 1);
    MarkFieldMap points;
    f->GetMarkFieldMap(&points);
    ASSERT_EQ(points.size(), scanned.size());
    EXPECT_EQ(points.at(1).Attribute, scanned.at(1).Attribute);
    EXPECT_DOUBLE_EQ(points.at(1).RealU, scanned.at(1).RealU);
    EXPECT_EQ(f->GetMarkFieldCreateMode(), 2);
    const std::filesystem::path broken = dir.writeFile("broken.mfd", "{\"MarkFieldInfo\":");
    EXPECT_EQ(f->ReadMarkFieldFile(broken.string()), 0);
    EXPECT_EQ(f->ReadMarkFieldFile((dir.path() / "none.mfd").string()), 0);
    f->GetMarkFieldMap(&points);
    EXPECT_EQ(points.size(), scanned.size());
    f->SetTravineMarkFieldMgrUIEvent(nullptr);
    UnInitAndCheck();
}

TEST_F(ImagingFacades, CoordinateCorrectionsSwitchedResetSavedAndLoaded)
{
    ASSERT_NO_FATAL_FAILURE(Start(false));
    CTravineCoordinateAdjustInterface* f = Coordinates();
    auto current = [] {
        const CStageControlUtils t = CCoordinateAdjustInfo::GetInstance()->GetAdjustMatrix();
        return std::array<double, 6>{t.A, t.B, t.C, t.E, t.F, t.G};
    };
    using Six = std::array<double, 6>;
    auto near = [](const Six& a, const Six& b) {
        for (int i = 0; i < 6; ++i)
            if (std::abs(a[i] - b[i]) > 1e-12)
                return false;
        return true;
    };
    ASSERT_TRUE(f->GetGlobalLocal());

    // Three points: X = 10 + U, Y = 20 + V.
    ThreePointAdjustParam three;
    f->GetThreePointAdjustParam(&three);
    const double marks[3][4] = {{10, 20, 0, 0}, {11, 20, 1, 0}, {10, 21, 0, 1}};
    std::copy(&marks[0][0], &marks[0][0] + 12, &three.Global.Mark[0][0]);
    std::fill(std::begin(three.Global.Read), std::end(three.Global.Read), true);
    f->SetThreePointAdjustParam(three);
    ASSERT_TRUE(f->Adjust(COORDINATE_ADJUST_THREE_POINT));
    EXPECT_TRUE(near(current(), {10, 1, 0, 20, 0, 1}));
    EXPECT_EQ(f->SaveAdjustParam(COORDINATE_ADJUST_THREE_POINT), 1);
    f->AddThreePointOffset(1, 1000.0f, 1000.0f);  // mark 1: X + 1, Y - 1
    f->GetThreePointAdjustParam(&three);
    EXPECT_EQ(three.Global.Mark[0][0], 11.0);
    EXPECT_EQ(three.Global.Mark[0][1], 19.0);
    EXPECT_EQ(f->LoadAdjustParam(COORDINATE_ADJUST_THREE_POINT), 1);  // the stored marks again
    f->GetThreePointAdjustParam(&three);
    EXPECT_EQ(three.Global.Mark[0][0], 10.0);

    // Angle: the line through two marks.
    AngleAdjustMarks angleMarks;
    f->GetAngleAdjustMarks(&angleMarks);
    angleMarks.Global = AngleMarks{0, 0, 1, 1, {true, true}};
    f->SetAngleAdjustMarks(angleMarks);
    ASSERT_TRUE(f->Adjust(COORDINATE_ADJUST_ANGLE));
    AngleAdjustParam angles;
    EXPECT_NEAR(f->GetAngleAdjustParam(&angles)->CurrentAngle, 3 * std::numbers::pi / 4, 1e-12);
    f->SetAngleAdjustParam(0.1, 0.2, 0.3);
    f->GetAngleAdjustParam(&angles);
    EXPECT_EQ(angles.CurrentAngle, 0.1);
    EXPECT_EQ(angles.GlobalAngle, 0.2);
    EXPECT_EQ(angles.LocalAngle, 0.3);

    // Origin, in the local mode: the global transform stays for the way back.
    const Six global = current();
    f->SetGlobalLocal();
    EXPECT_FALSE(f->GetGlobalLocal());
    OriginAdjustParam origin;
    f->GetOriginAdjustParam(&origin);
    origin.LocalU = 0.0, origin.LocalV = 0.0, origin.LocalX = 3.0, origin.LocalY = 4.0, origin.LocalRead = true;
    f->SetOriginAdjustParam(origin);
    ASSERT_TRUE(f->Adjust(COORDINATE_ADJUST_ORIGIN));
    EXPECT_TRUE(near(current(), {3, -1, 0, 4, 0, -1}));
    EXPECT_EQ(f->SaveAdjustParam(COORDINATE_ADJUST_ORIGIN), 1);
    EXPECT_FALSE(CConfigDao::GetInstance()->GetValue("TRV", "COORDINATE_ADJUST", "ORIGIN_ADJUST_LOCAL").empty());
    f->ResetAdjust();  // local: back to the global transform
    EXPECT_TRUE(near(current(), global));
    f->SetGlobalLocal();
    EXPECT_TRUE(f->GetGlobalLocal());
    f->ResetAdjust();  // global: the identity
    EXPECT_TRUE(near(current(), {0, 1, 0, 0, 0, 1}));

    // Kinds that do not exist.
    EXPECT_FALSE(f->Adjust(7));
    EXPECT_EQ(f->SaveAdjustParam(0), 0);
    EXPECT_EQ(f->LoadAdjustParam(COORDINATE_ADJUST_ORIGIN), 0);  // no global row
    UnInitAndCheck();
}

TEST_F(ImagingFacades, NonlinearGridAndSwitchReachThePatternGenerator)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    CTravineNonlinearCalibrationInterface* f = CTravineNonlinearCalibrationInterface::GetInstance();
    const std::filesystem::path grid =
        dir.writeFile("grid.txt", "RowNum:3\nColumNum:4\nx2:4095\ny2:4095\n1 2 3 4\n5 6 7 8\n9 10 11 12\n");
    ASSERT_TRUE(f->NonlinearCalibration(grid.string()));
    EXPECT_TRUE(PeerLogged("TRV recv cmd=0X6202 sub=0XA041 size=144"));
    EXPECT_FALSE(f->NonlinearCalibration((dir.path() / "missing.txt").string()));
    EXPECT_FALSE(f->NonlinearCalibration(dir.writeFile("short.txt", "RowNum:3\nColumNum:4\n1 2 3\n").string()));
    f->SendNonlinearCalibration(true);
    f->SendNonlinearCalibration(false);
    EXPECT_TRUE(ReceivedBecomes("cmd=0X6202 sub=0XA042", 2));
    EXPECT_EQ(Received("cmd=0X6202 sub=0XA041"), 1);
    UnInitAndCheck();
}

}  // namespace
