// Write-field images and their manager: ids and the sync image, replies stored by image, the
// scan and stop requests on a recording peer, stage moves to a picked point, and replies that
// race the destruction of their image, and a scan started while a frame ends.
#include "ImagingTestSupport.h"

#include "editor/EditorServices.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "imaging/WriteFieldImageMgr.h"
#include "imaging/WriteFieldImageWaveFilter.h"

#include "kernel/exposure/PGTestPeer.h"
#include "kernel/stage/StageTestSupport.h"
#include "support/WaitUntil.h"

#include "PeerHost.h"

#include <DrawSurface.h>
#include <QImage>
#include "ScanSource.h"
#include "SimulatedStage.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace Travine;

namespace {

struct CountingImageListener : ITravineWriteFieldImageUIEvent {
    std::atomic<int> scanOver{0}, closed{0}, refreshed{0}, flashed{0};
    std::atomic<unsigned> lastFlash{0};
    void ScanOverEvent() override { ++scanOver; }
    void CloseWriteFieldImageEvent() override { ++closed; }
    void RefreshWriteFieldImageEvent() override { ++refreshed; }
    void FlashWriteFieldImageEvent(unsigned markID) override
    {
        ++flashed;
        lastFlash = markID;
    }
};

struct CountingMarkListener : ITravineMarkFieldMgrUIEvent {
    std::atomic<int> lists{0}, highlights{0};
    std::atomic<unsigned> highlighted{0};
    void RefreshMarkFieldListEvent() override { ++lists; }
    void HighlightSelectedMarkEvent(unsigned id) override
    {
        ++highlights;
        highlighted = id;
    }
};

class Images : public imagingtest::ImagingEnv {
protected:
    void SetUp() override
    {
        ImagingEnv::SetUp();
        config.GetBaseSetting()->Type = 1;
        stage->SetDriverFactory([](int, CSystemConfig* cfg, IStageLbcLoop* lbc) -> std::unique_ptr<StageControlBase> {
            auto d = std::make_unique<stagetest::TestDriver>(cfg, lbc);
            d->m_stageInfo.SetArrivalPause(0);
            return d;
        });
        marks = std::make_shared<CMarkFieldMgrImpl>(&adjust, stage.get(), nullptr);
        ASSERT_TRUE(marks->Init());
        filter = std::make_unique<CWriteFieldImageWaveFilter>(&config, &link);
        services = {&config, &link, &adjust, marks.get(), stage.get(), filter.get()};
        mgr = std::make_unique<CWriteFieldImageMgr>(services);
        marks->SetWriteFieldImageMgr(mgr.get());
        ASSERT_TRUE(mgr->Init());
    }
    void TearDown() override
    {
        mgr->UnInit();
        marks->SetWriteFieldImageMgr(nullptr);
        CMarkFieldMgr::SetInstance(nullptr);
        mgr.reset();
        link.CloseNetwork();
        ImagingEnv::TearDown();
    }
    // A sized write-field image of the field kind with its listener.
    std::shared_ptr<CWriteFieldImage> NewImage(bool mainField = false, int32_t mark = -1)
    {
        uint32_t id = 0;
        EXPECT_TRUE(mgr->CreateWriteFieldImage(mark, mainField, id));
        auto image = mgr->GetWriteFieldImage(id);
        image->SetWriteFieldImageUIEvent(listener);
        int32_t n, w, left, top;
        EXPECT_TRUE(image->CalculationFieldImageSize(n, w, left, top));
        return image;
    }

    std::shared_ptr<CMarkFieldMgrImpl> marks;
    std::unique_ptr<CWriteFieldImageWaveFilter> filter;
    WriteFieldImageServices services;
    std::unique_ptr<CWriteFieldImageMgr> mgr;
    std::shared_ptr<CountingImageListener> listener = std::make_shared<CountingImageListener>();
};

TEST_F(Images, IdsAndTheSyncImage)
{
    uint32_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(mgr->CreateWriteFieldImage(-1, false, a));
    ASSERT_TRUE(mgr->CreateWriteFieldImage(3, true, b));
    ASSERT_TRUE(mgr->CreateWriteFieldImage(-1, false, c));
    EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({1, 2, 3}));
    EXPECT_EQ(mgr->GetSyncImageID(), 3);  // the latest write-field image; mark images leave it
    EXPECT_FALSE(mgr->GetWriteFieldImage(2)->GetWriteFieldImageInfo().IsSubField());
    EXPECT_TRUE(mgr->GetWriteFieldImage(1)->GetWriteFieldImageInfo().IsSubField());
    mgr->DestoryWriteFieldImage(2);
    ASSERT_TRUE(mgr->CreateWriteFieldImage(5, false, d));
    EXPECT_EQ(d, 4u);
    EXPECT_EQ(mgr->GetWriteFieldImage(2), nullptr);
    EXPECT_TRUE(LogHas("CWriteFieldImageMgr::GetWriteFieldImage Not Find WriteFieldImage! WriteFieldImageID:2"));
    mgr->DestoryWriteFieldImage(2);
    EXPECT_TRUE(LogHas("CWriteFieldImageMgr::DestoryWriteFieldImage Not Find WriteFieldImage! WriteFieldImageID:2"));

    std::vector<STRUCT_SCAN_LINE> lines{STRUCT_SCAN_LINE{9, 9, {}}};
    SyncImageLines lines2;
    EXPECT_TRUE(mgr->GetSyncImage(lines));
    EXPECT_EQ(lines.size(), 1u);  // nothing stored yet: the list stays
    mgr->DestoryWriteFieldImage(3);
    EXPECT_FALSE(mgr->GetSyncImage(lines));
    EXPECT_TRUE(LogHas("CWriteFieldImageMgr::GetSyncImage Not Find WriteFieldImage! WriteFieldImageID:3"));
    mgr->SetSyncImageID(-1);
    EXPECT_FALSE(mgr->GetSyncImage(lines));

    // By mark: the lowest id showing it; flashes go to the lowest id whatever its mark.
    EXPECT_FALSE(mgr->WriteFieldImageStopScan(9));
    EXPECT_FALSE(mgr->CloseWriteFieldImage(9));
    mgr->GetWriteFieldImage(4)->SetWriteFieldImageUIEvent(listener);
    EXPECT_TRUE(mgr->CloseWriteFieldImage(5));
    EXPECT_EQ(listener->closed, 1);
    auto other = std::make_shared<CountingImageListener>();
    mgr->GetWriteFieldImage(1)->SetWriteFieldImageUIEvent(other);
    EXPECT_TRUE(mgr->FlashWriteFieldImage(7, 3));
    EXPECT_EQ(other->flashed, 3);
    EXPECT_EQ(other->lastFlash, 7u);
    EXPECT_EQ(listener->flashed, 0);
    mgr->RefreshAllWriteFieldImage();
    EXPECT_EQ(other->refreshed, 1);
    EXPECT_EQ(listener->refreshed, 1);
    mgr->DestoryWriteFieldImage(1);
    mgr->DestoryWriteFieldImage(4);
    EXPECT_FALSE(mgr->FlashWriteFieldImage(7, 3));
    mgr->UnInit();
    EXPECT_FALSE(FetchSyncImage(lines2));
}

// Replies of a running scan are stored as the frame's next lines up to N; lines of no running
// scan, out of order or of an earlier request are dropped and counted in the log.
TEST_F(Images, ImageScanRepliesAreStoredUpToNLines)
{
    pgtest::RawPeer peer;  // takes the requests; the test answers them
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(link.InitAllFuncs());
    config.GetBaseSetting()->OpenNetworkModel = true;
    config.GetBaseSetting()->GreyScaleFactor = 1.0;
    filter->SetBrightContrastParam({10, 0, 4, 50, 50, 50, 50});
    auto image = NewImage();
    const int id = int(image->GetImageID());
    const std::vector<uint16_t> full(512, 100);
    auto held = [&] {
        std::vector<STRUCT_SCAN_LINE> lines;
        image->GetScanLineList(lines);
        std::vector<int> indices;
        for (const STRUCT_SCAN_LINE& l : lines)
            indices.push_back(l.LineIndex);
        return indices;
    };

    // While no scan runs: nothing.
    mgr->WhileScan(id, 0, full);
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(LogHas("CWriteFieldImage::AddFrameLine Line 0 Dropped! Scanning:0"));
    // Out of order, and an earlier request's lines before a line 0.
    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
    EXPECT_TRUE(LogHas("CWriteFieldImage::AddFrameLine Dropped 1 Lines Of No Running Scan Or Another Request!"));
    for (uint16_t line : {54, 55, 0, 1, 3, 2, 60, 0, 1})
        mgr->WhileScan(id, line, full);
    EXPECT_EQ(held(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(LogHas("CWriteFieldImage::AddFrameLine Dropped 2 Lines Of No Running Scan Or Another Request!"));
    EXPECT_TRUE(LogHas("CWriteFieldImage::AddFrameLine Dropped 4 Lines Of No Running Scan Or Another Request!"));
    for (uint16_t line = 2; line < 511; ++line)
        mgr->WhileScan(id, line, full);
    EXPECT_EQ(listener->refreshed, 0);
    mgr->WhileScan(id, 511, std::vector<uint16_t>(600, 100));  // the first N values are kept
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return listener->refreshed == 1; }));
    mgr->WhileScan(id, 512, full);  // one more: dropped
    EXPECT_TRUE(LogHas("CWriteFieldImageMgr::WhileScan scanCount(512) > iResolution(512)!"));
    std::vector<STRUCT_SCAN_LINE> lines;
    image->GetScanLineList(lines);
    ASSERT_EQ(lines.size(), 512u);
    EXPECT_EQ(lines[511].Values.size(), 512u);
    EXPECT_EQ(lines[511].Kind, 2);
    EXPECT_EQ(lines[511].LineIndex, 511);
    EXPECT_EQ(lines[0].Values[0], 110);  // through the brightness transform

    // The layout view fetches the sync image's lines.
    SyncImageLines sync;
    ASSERT_TRUE(FetchSyncImage(sync));
    ASSERT_EQ(sync.size(), 512u);
    EXPECT_EQ(sync[0], lines[0].Values);

    ASSERT_TRUE(imagingtest::WaitUntil([&] { return !image->GetWriteFieldImageInfo().GetScanState().ScanningFlag; }));
    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
    mgr->WhileScan(id, 0, std::vector<uint16_t>(300, 5));
    image->GetScanLineList(lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Values.size(), 300u);
    EXPECT_TRUE(LogHas("[Warn]"));
    EXPECT_TRUE(LogHas("CWriteFieldImageMgr::WhileScan pointOfLine(300) < iResolution(512)!"));

    // Line scans carry image id 0, which no image has.
    mgr->LineScan(0, full);
    EXPECT_TRUE(LogHas("CWriteFieldImageMgr::LineScan Not Find WriteFieldImage! WriteFieldImageID:0"));
    mgr->WhileScan(99, 0, full);
    EXPECT_TRUE(LogHas("CWriteFieldImageMgr::WhileScan Not Find WriteFieldImage! WriteFieldImageID:99"));
    mgr->LineScan(id, std::vector<uint16_t>(10, 300));
    image->GetScanLineList(lines);
    EXPECT_EQ(lines.back().Kind, 1);
    EXPECT_EQ(lines.back().Values, std::vector<uint16_t>(10, 255));

    // Line times: at most N per image, gone with the image.
    for (int i = 0; i < 600; ++i)
        mgr->RecordLineTime(id, uint16_t(i), 1000 + i);
    EXPECT_EQ(image->GetLineTimes().size(), 512u);
    EXPECT_EQ(image->GetLineTimes().at(3), 1003);
}

TEST_F(Images, ScanAndStopRequestsOnARecordingPeer)
{
    pgtest::RawPeer peer;
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(link.InitAllFuncs());
    config.GetBaseSetting()->OpenNetworkModel = true;
    CStageControlInfoCache* cache = stage->GetStageControlInfoCache();

    const struct {
        bool mainField;
        uint32_t subCmd;
        std::vector<uint32_t> words;
    } cases[] = {
        {false, 0xA052, {64, 64, 65472, 65472, 128, 512, 20000, 1, 100000}},
        {true, 0xC017, {2, 2, 2 + 511 * 2052, 2 + 511 * 2052, 2052, 512, 20000, 1, 100000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mainField ? "main field" : "sub field");
        auto image = NewImage(c.mainField);
        ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
        pgtest::Bytes payload;
        auto h = peer.ReadFrame(&payload);
        while (h && h->SubCmd != c.subCmd)  // a beam park frame of the case before
            h = peer.ReadFrame(&payload);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->Cmd, 0x6201u);
        EXPECT_EQ(h->SubCmd, c.subCmd);
        std::vector<uint32_t> expected = c.words;
        expected.resize(20, 0);
        EXPECT_EQ(std::vector<uint32_t>(h->ParamArray.begin(), h->ParamArray.end()), expected);
        EXPECT_TRUE(payload.empty());
        EXPECT_EQ(link.GetNetworkEventCache().GetNetworkEventCustomParam({0x6304, uint16_t(c.subCmd)}),
                  int(image->GetImageID()));
        EXPECT_FALSE(cache->GetStageBusyFlag());  // compensation paused while scanning

        // Starts while scanning are refused and send nothing.
        EXPECT_FALSE(image->WriteFieldImageSingleFieldScan());
        EXPECT_FALSE(image->WriteFieldImageContinuousFieldScan());
        EXPECT_FALSE(image->WriteFieldImageContinuousFieldScanZoomIn(1, 1, 10, 10));
        // A marker sent now reaches the peer after every frame sent before it (one link, one
        // send queue): nothing up to the marker may be a scan request.
        InFrameHeader marker;
        marker.Cmd = 0x61FF;
        marker.SubCmd = 0x0001;
        ASSERT_TRUE(link.AsynSendData(marker));
        for (;;) {
            auto f = peer.ReadFrame();
            ASSERT_TRUE(f) << "waited for the marker frame";
            if (f->Cmd == 0x61FF)
                break;
            EXPECT_NE(f->SubCmd, c.subCmd);
        }

        const int before = listener->scanOver;
        ASSERT_TRUE(image->WriteFieldImageStopScan());
        bool stopSeen = false;
        for (int i = 0; i < 3 && !stopSeen; ++i) {
            auto f = peer.ReadFrame();
            ASSERT_TRUE(f);
            if (f->SubCmd == 0xA053) {
                stopSeen = true;
                EXPECT_EQ(f->Cmd, 0x6201u);
                EXPECT_EQ(std::vector<uint32_t>(f->ParamArray.begin(), f->ParamArray.end()), std::vector<uint32_t>(20, 0));
            }
        }
        EXPECT_TRUE(stopSeen);
        EXPECT_EQ(listener->scanOver, before + 1);
        EXPECT_TRUE(cache->GetStageBusyFlag());
        EXPECT_FALSE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
    }
    EXPECT_TRUE(LogHas("CWriteFieldImage::WriteFieldImageSingleFieldScan Scanning!"));
    EXPECT_TRUE(LogHas("CWriteFieldImage::WriteFieldImageContinuousFieldScan Scanning!"));
    EXPECT_TRUE(LogHas("CWriteFieldImage::WriteFieldImageContinuousFieldScanZoomIn IsScanning!"));
}

// Starts a scan of its image from another thread when the mark list is refreshed at a frame's
// end, and gives the start a moment to go through before the frame end goes on.
struct RestartingMarkListener : ITravineMarkFieldMgrUIEvent {
    std::shared_ptr<CWriteFieldImage> image;
    std::atomic<bool> armed{false}, started{false};
    std::thread starter;
    void RefreshMarkFieldListEvent() override
    {
        if (!armed.exchange(false))
            return;
        EXPECT_FALSE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
        starter = std::thread([this] { started = image->WriteFieldImageSingleFieldScan(); });
        imagingtest::WaitUntil([&] { return started.load(); }, 300);
    }
    void HighlightSelectedMarkEvent(unsigned) override {}
};

TEST_F(Images, AScanStartedWhileAFrameEndsFollowsItsStop)
{
    pgtest::RawPeer peer;
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(link.InitAllFuncs());
    config.GetBaseSetting()->OpenNetworkModel = true;
    ASSERT_TRUE(marks->ManualCreateMarkField(CMarkFieldInfo::MODE_MANUAL));
    auto restarter = std::make_shared<RestartingMarkListener>();
    marks->SetTravineMarkFieldMgrUIEvent(restarter);
    auto image = NewImage();
    restarter->image = image;

    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
    restarter->armed = true;
    for (uint16_t line = 0; line < 512; ++line)
        mgr->WhileScan(int(image->GetImageID()), line, std::vector<uint16_t>(512, 100));
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return restarter->started.load(); }, 20000));
    restarter->starter.join();
    marks->SetTravineMarkFieldMgrUIEvent(nullptr);

    // The generator gets the first request, the frame's stop, then the second request: the
    // stop never ends the scan started after it.
    std::vector<uint32_t> scanFrames;
    while (std::count(scanFrames.begin(), scanFrames.end(), 0xA052u) < 2) {
        auto f = peer.ReadFrame();
        ASSERT_TRUE(f);
        if (f->SubCmd == 0xA052 || f->SubCmd == 0xA053)
            scanFrames.push_back(f->SubCmd);
    }
    EXPECT_EQ(scanFrames, (std::vector<uint32_t>{0xA052, 0xA053, 0xA052}));
    EXPECT_TRUE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
    EXPECT_FALSE(stage->GetStageControlInfoCache()->GetStageBusyFlag());  // compensation paused for it
}

TEST_F(Images, MoveHereBringsThePickedPixelToTheCentre)
{
    auto image = NewImage();
    ASSERT_FLOAT_EQ(image->GetWriteFieldImageInfo().GetWriteFieldImageInfo().ScanSize, 100.0f);
    CStageControlInfoCache* cache = stage->GetStageControlInfoCache();
    cache->SetCurGXY(1.0, 2.0);
    cache->SetTarGXY(1.0, 2.0);
    image->WriteFieldImageMoveHere(0.0, 0.0);
    const STRUCT_STAGE_STATE_INFO s = stage->GetStageControlInfoCache()->GetStageStateInfo();
    // U = -X and V = -Y before any correction.
    EXPECT_NEAR(s.m_dbCurU - -1.0, -0.0499023, 1e-7);
    EXPECT_NEAR(s.m_dbCurV - -2.0, 0.0499023, 1e-7);
}

TEST_F(Images, UnsizedImagesDoNotScan)
{
    config.GetBaseSetting()->Resolution = 1;
    uint32_t id = 0;
    ASSERT_TRUE(mgr->CreateWriteFieldImage(-1, false, id));
    auto image = mgr->GetWriteFieldImage(id);
    int32_t n, w, left, top;
    EXPECT_FALSE(image->CalculationFieldImageSize(n, w, left, top));
    EXPECT_TRUE(LogHas("CWriteFieldImage::CalculationFieldImageSize Failed!"));
    EXPECT_FALSE(image->WriteFieldImageSingleFieldScan());
    EXPECT_FALSE(mgr->IsAnyWriteFieldImageScaning());
}

// Replies keep arriving for images that the interface thread creates and destroys.
TEST_F(Images, RepliesRacingTheDestructionOfTheirImage)
{
    std::atomic<bool> done{false};
    std::thread dispatch([&] {
        const std::vector<uint16_t> values(512, 7);
        uint16_t line = 0;
        while (!done.load()) {
            for (int id = 1; id <= 8; ++id)
                mgr->WhileScan(id, line, values);
            ++line;
        }
    });
    for (int i = 0; i < 200; ++i) {
        uint32_t id = 0;
        if (!mgr->CreateWriteFieldImage(-1, false, id)) {
            ADD_FAILURE() << "image " << i << " was not created";  // no ASSERT: the dispatch thread must be joined first
            break;
        }
        int32_t n, w, left, top;
        mgr->GetWriteFieldImage(id)->CalculationFieldImageSize(n, w, left, top);
        mgr->DestoryWriteFieldImage(id);
    }
    done = true;
    dispatch.join();
    SUCCEED();
}

// The mark-field manager keeps the images and the mark list window in step.
TEST_F(Images, MarkFieldManagerOutsideTheScanSequence)
{
    EXPECT_EQ(CMarkFieldMgr::GetInstance(), marks);  // Init registered it
    auto marksListener = std::make_shared<CountingMarkListener>();
    marks->SetTravineMarkFieldMgrUIEvent(marksListener);
    auto whole = NewImage();

    EXPECT_EQ(marks->AutoCreateMarkField(5), 0);
    EXPECT_TRUE(LogHas("CMarkFieldMgr::AutoCreateMarkField Failed! AutoMarkMode:5"));
    EXPECT_FALSE(marks->ManualCreateMarkField(4));
    EXPECT_TRUE(LogHas("CMarkFieldMgr::ManualCreateMarkField Failed!"));
    EXPECT_EQ(listener->refreshed, 0);
    ASSERT_TRUE(marks->ManualCreateMarkField(CMarkFieldInfo::MODE_MANUAL));  // four marks of the sub field
    EXPECT_EQ(listener->refreshed, 1);

    // A mark image stopped before its frame ended reports the mark as stopped.
    auto image = NewImage(false, 2);
    pgtest::RawPeer peer;  // takes the request and answers nothing: no frame comes
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(link.InitAllFuncs());
    config.GetBaseSetting()->OpenNetworkModel = true;
    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
    ASSERT_TRUE(mgr->WriteFieldImageStopScan(2));
    config.GetBaseSetting()->OpenNetworkModel = false;
    EXPECT_EQ(marks->GetMarkFieldInfo().GetMarkInfoArray().at(2).Attribute, "ME");
    EXPECT_EQ(marksListener->lists, 1);

    // Picking and confirming through an image.
    ASSERT_TRUE(marks->SetMarkSelectFlagByWriteFieldImage(2));
    EXPECT_EQ(marksListener->highlighted, 2u);
    MarkFieldItem measured = marks->GetMarkFieldInfo().GetMarkInfoArray().at(2);
    measured.Attribute = "ME*";
    measured.RealU = 1.0;
    ASSERT_TRUE(marks->RefreshOneMarkByWriteFieldImage(2, measured));
    EXPECT_EQ(marksListener->lists, 2);
    const int refreshes = listener->refreshed;
    const std::vector<MarkFieldItem> confirmed = CMarkFieldMgr::GetInstance()->GetMarkFieldList();
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_DOUBLE_EQ(confirmed[0].RealU, 1.0);
    EXPECT_EQ(marksListener->lists, 3);
    EXPECT_GT(listener->refreshed, refreshes);
    EXPECT_TRUE(marks->GetMarkFieldList().empty());
    EXPECT_EQ(marksListener->lists, 3);  // nothing taken, nothing told

    // Deleting a mark closes its image; flashing goes to the lowest image.
    marks->DeleteMarkField(2);
    EXPECT_EQ(listener->closed, 1);
    EXPECT_TRUE(marks->FlashMark(1));
    EXPECT_EQ(listener->flashed, 3);
    (void)whole;

    // A mark field read from a file.
    MarkFieldMap points = marks->GetMarkFieldInfo().GetUIMarkInfoArray();
    marks->ClearMarkField();
    marks->LoadMarkField(CMarkFieldInfo::MODE_AUTO_MULTI, points);
    EXPECT_EQ(marks->GetMarkFieldInfo().GetMarkMode(), CMarkFieldInfo::MODE_AUTO_MULTI);
    EXPECT_EQ(marks->GetMarkFieldInfo().GetMarkInfoArray().size(), 3u);
    marks->SetTravineMarkFieldMgrUIEvent(nullptr);
    marks->EventNotify(CMarkFieldMgrImpl::EVENT_INTERRUPT);
    EXPECT_TRUE(LogHas("CMarkFieldMgr::EventNotify m_pMarkFieldMgrUIEvent Is nullptr! Type:4"));
}

// A 24-bit BMP of side x side pixels, black above the middle row and white from it down.
std::string HalfWhiteBmp(int side)
{
    const int stride = (side * 3 + 3) / 4 * 4;
    const uint32_t size = uint32_t(54 + stride * side);
    std::string bmp(size, '\0');
    auto put32 = [&bmp](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bmp[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    bmp[0] = 'B', bmp[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(side));
    put32(22, uint32_t(side));
    bmp[26] = 1;
    bmp[28] = 24;
    for (int row = 0; row < side; ++row) {  // bottom-up: file row 0 is the image's last row
        const char grey = (side - 1 - row) >= side / 2 ? char(0xFF) : 0;
        for (int c = 0; c < side * 3; ++c)
            bmp[54 + size_t(row) * stride + c] = grey;
    }
    return bmp;
}

TEST_F(Images, OfflineScansReadTheScanSource)
{
    config.GetBaseSetting()->Resolution = 64;
    config.GetBaseSetting()->GreyScaleFactor = 255.0 / 4096.0;
    m_dir.writeFile("System/scan.bmp", HalfWhiteBmp(128));
    auto image = NewImage();
    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
    std::vector<STRUCT_SCAN_LINE> lines;
    image->GetScanLineList(lines);  // the whole frame is in before the start returns
    ASSERT_EQ(lines.size(), 64u);
    for (uint16_t i = 0; i < 64; ++i) {
        EXPECT_EQ(lines[i].LineIndex, i);
        EXPECT_EQ(lines[i].Kind, 2);
        ASSERT_EQ(lines[i].Values.size(), 64u);
        EXPECT_EQ(lines[i].Values[10], i < 32 ? 0 : 255) << i;
    }
    // The frame's end: the single scan is over, the compensation may run again.
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return listener->refreshed == 1; }));
    const STRUCT_SCAN_STATE state = image->GetWriteFieldImageInfo().GetScanState();
    EXPECT_TRUE(!state.ContinuousScanFlag && state.ScanOverFlag && !state.ScanningFlag);
    EXPECT_TRUE(stage->GetStageControlInfoCache()->GetStageBusyFlag());
    EXPECT_EQ(listener->scanOver, 0);

    // The greys come back whatever converter width the settings name (ADCBit 1, 2, 3 and none).
    for (const double factor : {255.0 / 4096.0, 255.0 / 16384.0, 255.0 / 65535.0, 1.0}) {
        SCOPED_TRACE(factor);
        config.GetBaseSetting()->GreyScaleFactor = factor;
        const int refreshed = listener->refreshed;
        ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
        image->GetScanLineList(lines);
        ASSERT_EQ(lines.size(), 64u);
        EXPECT_EQ(lines[0].Values[10], 0);
        EXPECT_EQ(lines[63].Values[10], 255);
        ASSERT_TRUE(imagingtest::WaitUntil([&] { return listener->refreshed == refreshed + 1; }));
    }

    // Without the file: a flat 32912 before the transform (128 at a factor of 1/257).
    std::filesystem::remove(m_dir.path() / "System/scan.bmp");
    config.GetBaseSetting()->GreyScaleFactor = 1.0 / 257.0;
    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
    image->GetScanLineList(lines);
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines[63].Values, std::vector<uint16_t>(64, 128));
    EXPECT_TRUE(imagingtest::WaitUntil([&] { return listener->refreshed == 6; }));
}

// The pattern generator scans one image at a time: while one image scans, every start of
// another (and a mark scan, whose image would wait behind it) is refused with the scanning
// image named; after the stop the other starts.
TEST_F(Images, OneImageScansAtATime)
{
    auto field = NewImage();
    auto other = NewImage();
    ASSERT_TRUE(field->WriteFieldImageContinuousFieldScan());
    const std::string reason = "图像" + std::to_string(field->GetImageID()) + "正在扫描中";
    using Start = std::function<bool()>;
    const std::pair<const char*, Start> starts[] = {
        {"single", [&] { return other->WriteFieldImageSingleFieldScan(); }},
        {"single zoomed", [&] { return other->WriteFieldImageSingleFieldScan(1, 1, 10, 10); }},
        {"continuous", [&] { return other->WriteFieldImageContinuousFieldScan(); }},
        {"continuous zoomed", [&] { return other->WriteFieldImageContinuousFieldScanZoomIn(1, 1, 10, 10); }},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(start());
        EXPECT_FALSE(other->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
        EXPECT_EQ(other->GetScanRefusal(), reason);
    }
    EXPECT_TRUE(LogHas("Another Image Scanning! ImageID:" + std::to_string(other->GetImageID()) +
                       ", ScanningImageID:" + std::to_string(field->GetImageID())));
    EXPECT_EQ(mgr->ScanningImageOtherThan(other->GetImageID()), field->GetImageID());
    EXPECT_EQ(mgr->ScanningImageOtherThan(field->GetImageID()), 0u);
    // Its own second start is refused for its own reason.
    EXPECT_FALSE(field->WriteFieldImageSingleFieldScan());
    EXPECT_EQ(field->GetScanRefusal(), "该图像正在扫描中");

    ASSERT_TRUE(marks->ManualCreateMarkField(CMarkFieldInfo::MODE_MANUAL));
    EXPECT_FALSE(marks->MarkFieldScanMark(4, 0));
    EXPECT_TRUE(LogHas("CMarkFieldMgr::MarkFieldScanMark WriteFieldImage Scanning! ScanningImageID:" +
                       std::to_string(field->GetImageID())));

    ASSERT_TRUE(field->WriteFieldImageStopScan());
    ASSERT_TRUE(other->WriteFieldImageContinuousFieldScan());
    EXPECT_EQ(other->GetScanRefusal(), "");
    ASSERT_TRUE(other->WriteFieldImageStopScan());

    // Starts racing from two threads: never both scanning.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> started{0};
        std::thread a([&] { started += field->WriteFieldImageContinuousFieldScan(); });
        std::thread b([&] { started += other->WriteFieldImageContinuousFieldScan(); });
        a.join();
        b.join();
        EXPECT_EQ(started.load(), 1) << round;
        EXPECT_FALSE(field->GetWriteFieldImageInfo().GetScanState().ScanningFlag &&
                     other->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
        field->WriteFieldImageStopScan();
        other->WriteFieldImageStopScan();
    }
}

// A start refused for the link names the link.
TEST_F(Images, AStartWithTheLinkDownSaysSo)
{
    auto image = NewImage();
    config.GetBaseSetting()->OpenNetworkModel = true;  // switched on, never connected
    EXPECT_FALSE(image->WriteFieldImageSingleFieldScan());
    EXPECT_EQ(image->GetScanRefusal(), "图形发生器未连接");
    config.GetBaseSetting()->OpenNetworkModel = false;
}

TEST_F(Images, OfflineContinuousZoomedScanKeepsItsWindow)
{
    auto image = NewImage();
    ASSERT_TRUE(image->WriteFieldImageContinuousFieldScanZoomIn(100, 100, 200, 200));
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return listener->refreshed >= 2; }));  // two frames ended
    const STRUCT_IMAGE_SCAN_PARAM p = image->GetWriteFieldImageInfo().GetImageScanParam();
    EXPECT_EQ(p.Step, 50u);
    EXPECT_EQ(p.ScanDACRange[0], 12672u);
    EXPECT_TRUE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
    ASSERT_TRUE(image->WriteFieldImageStopScan());
    EXPECT_EQ(listener->scanOver, 1);
}

// Scans against the simulator's pattern generator.
class ImagesOnMockrig : public Images {
protected:
    void SetUp() override
    {
        Images::SetUp();
        mockrig::PeerHostOptions options;
        options.startGalil = false;
        options.speedFactor = 100.0;
        // A specimen black above its middle and white below, so rows differ.
        options.scanImagePath = QString::fromStdString(m_dir.writeFile("specimen.bmp", HalfWhiteBmp(500)).string());
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        host.runOnPeerThread([](mockrig::SimulatorPeers& p) { p.scanSource.setNoise(0); });
        int bits = 0;
        host.runOnPeerThread([&](mockrig::SimulatorPeers& p) { bits = p.scanSource.adcBits(); });
        ASSERT_EQ(bits, 16);
        config.GetBaseSetting()->GreyScaleFactor = 1.0 / 257.0;  // [ScanImage] ADCBit 3: 16 bits
        config.GetBaseSetting()->Resolution = 64;
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        config.GetBaseSetting()->OpenNetworkModel = true;
    }
    void TearDown() override
    {
        link.CloseNetwork();
        host.stopPeers();
        Images::TearDown();
    }
    int PeerCount(const QString& fragment)
    {
        int n = 0;
        for (const QString& line : host.logLines())
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }

    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
};

TEST_F(ImagesOnMockrig, SingleScanStoresTheFrameAndEndsTheScan)
{
    auto image = NewImage();
    CStageControlInfoCache* cache = stage->GetStageControlInfoCache();
    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan());
    const STRUCT_IMAGE_SCAN_PARAM request = image->GetWriteFieldImageInfo().GetImageScanParam();
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return listener->refreshed == 1; }, 20000));
    std::vector<STRUCT_SCAN_LINE> lines;
    image->GetScanLineList(lines);
    ASSERT_EQ(lines.size(), 64u);

    // What the simulator's scan source gives for the same request, through our transform.
    std::array<uint32_t, 20> words{};
    for (int i = 0; i < 4; ++i)
        words[i] = request.ScanDACRange[i] & 0xFFFF;
    words[4] = request.Step;
    words[5] = request.Resolution;
    std::vector<std::vector<uint16_t>> expected(64);
    host.runOnPeerThread([&](mockrig::SimulatorPeers& p) {
        const mockrig::ImageScanParams params = mockrig::ScanSource::decodeImageScanParams(words, mockrig::FieldKind::Sub);
        for (int row = 0; row < 64; ++row) {
            const QList<uint16_t> raw = p.scanSource.scanLine(params, row, p.stage.positionMm());
            expected[row].assign(raw.begin(), raw.end());
        }
    });
    const STRUCT_BRIGHT_CONTRAST_PARAM bc = filter->GetBrightContrastParam();
    for (auto& row : expected)
        for (uint16_t& v : row)
            filter->ApplyBrightContrast(bc.m_sRight, bc.m_sContrast, v);
    for (uint16_t i = 0; i < 64; ++i) {
        EXPECT_EQ(lines[i].Kind, 2);
        EXPECT_EQ(lines[i].LineIndex, i);
        EXPECT_EQ(lines[i].Values, expected[i]) << "line " << i;
    }

    // The frame's greys as the picture holds them: the first line in the bottom row.
    const std::vector<int32_t> greys = image->GetWriteFieldImageInfo().GetCollectionDisplayArray();
    ASSERT_EQ(greys.size(), 64u * 64u);
    ASSERT_NE(lines[0].Values, lines[63].Values);  // the specimen tells rows apart
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(greys[63 * 64 + i], lines[0].Values[i]);
        EXPECT_EQ(greys[i], lines[63].Values[i]);
    }

    // The picture: the first held line in the bottom row, in its transformed greys; a window
    // painting it gets the same pixels.
    const QImage picture = image->GetImagePicture();
    ASSERT_EQ(picture.width(), 64);
    platform::DrawSurface window(64, 64);
    ASSERT_TRUE(image->DrawWriteFieldImage(&window));
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(qGray(picture.pixel(i, 63)), lines[0].Values[i]) << i;
        EXPECT_EQ(qGray(picture.pixel(i, 0)), lines[63].Values[i]) << i;
        EXPECT_EQ(window.Pixel(i, 63), picture.pixel(i, 63)) << i;
    }

    const STRUCT_SCAN_STATE state = image->GetWriteFieldImageInfo().GetScanState();
    EXPECT_TRUE(!state.ContinuousScanFlag && state.ScanOverFlag && !state.ScanningFlag);
    EXPECT_TRUE(host.waitForLog(QStringLiteral("TRV recv cmd=0X6201 sub=0XA053"), 20000));
    EXPECT_TRUE(host.waitForLog(QStringLiteral("sub=0XA019"), 20000));  // the beam parked
    EXPECT_TRUE(cache->GetStageBusyFlag());
    EXPECT_EQ(listener->scanOver, 0);
}

TEST_F(ImagesOnMockrig, ContinuousScanRunsUntilStopped)
{
    uint32_t id = 0;
    ASSERT_TRUE(mgr->CreateWriteFieldImage(-1, false, id));
    auto image = mgr->GetWriteFieldImage(id);
    int32_t n, w, left, top;
    ASSERT_TRUE(image->CalculationFieldImageSize(n, w, left, top));
    // First without a listener: the frames go on all the same.
    ASSERT_TRUE(image->WriteFieldImageContinuousFieldScan());
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return PeerCount(QStringLiteral("sub=0XA052")) >= 3; }, 20000));
    image->SetWriteFieldImageUIEvent(listener);
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return listener->refreshed >= 3; }, 20000));
    EXPECT_TRUE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
    // Each composed frame of a continuous scan carries the yellow frame-end line down column 0
    // (its end pixel left out); a window painted while scanning gets the composed frame as is.
    const QImage picture = image->GetImagePicture();
    ASSERT_EQ(picture.width(), n);
    platform::DrawSurface window(n, n);
    ASSERT_TRUE(image->DrawWriteFieldImage(&window));
    for (int y : {0, n / 2, n - 2}) {
        EXPECT_EQ(picture.pixel(0, y), 0xFFFFFF00u) << y;
        EXPECT_EQ(window.Pixel(0, y), 0xFFFFFF00u) << y;
    }
    EXPECT_NE(window.Pixel(n / 2 - 1, n / 2 - 11), 0xFFFF1414u);  // no overlays while scanning
    ASSERT_TRUE(image->WriteFieldImageStopScan());
    EXPECT_EQ(listener->scanOver, 1);
    ASSERT_TRUE(host.waitForLog(QStringLiteral("sub=0XA053"), 20000));
    // No request follows the stop (a frame end already queued finds the scan stopped): once the
    // imaging thread has ended, a marker frame sent now arrives after anything it sent.
    const int requests = PeerCount(QStringLiteral("sub=0XA052"));
    mgr->UnInit();
    filter->SendBrightContrastParam();
    ASSERT_TRUE(host.waitForLog(QStringLiteral("sub=0XA054"), 20000));
    EXPECT_EQ(PeerCount(QStringLiteral("sub=0XA052")), requests);
    EXPECT_EQ(listener->scanOver, 1);
    EXPECT_FALSE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
}

}  // namespace

namespace {

// The simulator stopped under a running link: starts are refused and leave the image idle, and
// a scan that was running ends with ScanOverEvent instead of waiting for lines for ever.
TEST_F(ImagesOnMockrig, ScansWhenTheSimulatorIsStopped)
{
    CStageControlInfoCache* cache = stage->GetStageControlInfoCache();
    auto image = NewImage();
    ASSERT_TRUE(image->WriteFieldImageContinuousFieldScan());
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return PeerCount(QStringLiteral("sub=0XA052")) >= 2; }, 10000))
        << "no second frame requested";
    EXPECT_FALSE(cache->GetStageBusyFlag());

    host.stopPeers();
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return listener->scanOver == 1; }, 10000))
        << "no ScanOverEvent after the link was lost";
    EXPECT_FALSE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
    EXPECT_TRUE(cache->GetStageBusyFlag());
    EXPECT_TRUE(LogHas("CWriteFieldImage::WriteFieldImageLinkLost Scan Ended! ImageID:" +
                       std::to_string(image->GetImageID())) ||
                LogHas("CWriteFieldImage::CheckScanOver Send Failed! ImageID:" + std::to_string(image->GetImageID())));
    ASSERT_FALSE(link.IsConnected());

    // Every start is refused now: false, a log line, the image idle and the compensation free.
    const struct {
        const char* name;
        std::function<bool()> start;
        const char* message;
    } starts[] = {
        {"single", [&] { return image->WriteFieldImageSingleFieldScan(); },
         "CWriteFieldImage::WriteFieldImageSingleFieldScan Network Not Connected!"},
        {"single zoomed", [&] { return image->WriteFieldImageSingleFieldScan(10, 10, 20, 20); },
         "CWriteFieldImage::WriteFieldImageSingleFieldScan Network Not Connected!"},
        {"continuous", [&] { return image->WriteFieldImageContinuousFieldScan(); },
         "CWriteFieldImage::WriteFieldImageContinuousFieldScan Network Not Connected!"},
        {"continuous zoomed", [&] { return image->WriteFieldImageContinuousFieldScanZoomIn(10, 10, 20, 20); },
         "CWriteFieldImage::WriteFieldImageContinuousFieldScanZoomIn Network Not Connected!"},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        EXPECT_FALSE(s.start());
        EXPECT_FALSE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
        EXPECT_FALSE(mgr->IsAnyWriteFieldImageScaning());
        EXPECT_TRUE(cache->GetStageBusyFlag());
        EXPECT_TRUE(LogHas(s.message));
    }
    EXPECT_EQ(listener->scanOver, 1);
}

// The simulator as its own process, signalled by pid. A stopped or timed-out scan's lines still
// reach the link after the next start, or while no scan runs; they used to become the first rows
// of the next frame (3 of 20 frames of a stop and a start at once began with an old line, 54, 82,
// 110; a frozen scan's old line 60 after a thaw), which shifted the frame a row. Every frame
// holds its own lines 0 to N - 1 now, in order.
class ImagesOnMockrigProcess : public Images {
protected:
    void SetUp() override
    {
        Images::SetUp();
        mockrig = std::make_unique<imagingtest::MockrigProcess>(m_dir.path() / "mockrig");
        ASSERT_GT(mockrig->pid, 0);
        ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return link.OpenNetwork("127.0.0.1", mockrig->trvPort); }, 30000))
            << travine::test::ReadFile(m_dir.path() / "mockrig/mockrig.log");
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        BaseConfig* b = config.GetBaseSetting();
        b->GreyScaleFactor = 1.0 / 257.0;
        b->Resolution = 64;
        b->OpenNetworkModel = true;
    }
    void TearDown() override
    {
        link.CloseNetwork();
        mockrig.reset();
        Images::TearDown();
    }
    // The generator's line time: point delay 20 us x 64 points, then the line delay.
    void LineDelayMs(int ms) { config.GetBaseSetting()->LineDelay = ms * 1000000 - 20000 * 64; }
    static bool Scanning(CWriteFieldImage& image) { return image.GetWriteFieldImageInfo().GetScanState().ScanningFlag; }
    static void ExpectItsOwnFrame(CWriteFieldImage& image)
    {
        std::vector<STRUCT_SCAN_LINE> lines;
        image.GetScanLineList(lines);
        ASSERT_EQ(lines.size(), 64u);
        for (size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i].LineIndex, i) << "the frame's line " << i;
        EXPECT_EQ(image.GetWriteFieldImageInfo().GetCollectionDisplayArray().size(), 64u * 64u);
    }

    std::unique_ptr<imagingtest::MockrigProcess> mockrig;
};

TEST_F(ImagesOnMockrigProcess, AStopAndAStartAtOnceGiveAFrameOfItsOwnLines)
{
    LineDelayMs(4);
    auto image = NewImage();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(image->WriteFieldImageContinuousFieldScan()) << image->GetScanRefusal();
        const size_t at = size_t(3 + round * 7 % 40);  // a few lines into a frame, or most of one
        ASSERT_TRUE(imagingtest::WaitUntil([&] { return image->GetScanLineCount() >= at; }, 30000));
        ASSERT_TRUE(image->WriteFieldImageStopScan());
        ASSERT_TRUE(image->WriteFieldImageSingleFieldScan()) << image->GetScanRefusal();
        ASSERT_TRUE(imagingtest::WaitUntil([&] { return !Scanning(*image); }, 30000));
        EXPECT_EQ(image->TakeScanFailure(), "");
        ExpectItsOwnFrame(*image);
    }
}

// The pattern generator killed (SIGKILL by pid) in the middle of a frame: the scan ends at once
// and says why ("扫描失败：与图形发生器的连接断开", once); it ended without a reason, and the
// next start's "图形发生器未连接" was the first the operator heard of it.
TEST_F(ImagesOnMockrigProcess, AScanEndedByAKilledPatternGeneratorSaysSo)
{
    LineDelayMs(15);
    auto image = NewImage();
    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan()) << image->GetScanRefusal();
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return image->GetScanLineCount() >= 10; }, 30000));
    ASSERT_EQ(kill(mockrig->pid, SIGKILL), 0);
    ASSERT_TRUE(imagingtest::WaitUntil([&] { return !Scanning(*image); }, 30000)) << "the scan went on";
    EXPECT_LT(image->GetScanLineCount(), 64u);
    EXPECT_TRUE(imagingtest::WaitUntil([&] { return listener->scanOver >= 1; }, 10000));
    EXPECT_EQ(image->TakeScanFailure(), CWriteFieldImage::SCAN_FAILED_LINK_LOST);
    EXPECT_EQ(image->TakeScanFailure(), "");
    EXPECT_TRUE(LogHas("CWriteFieldImage::WriteFieldImageLinkLost Scan Ended! ImageID:" +
                       std::to_string(image->GetImageID())));
    EXPECT_FALSE(image->WriteFieldImageSingleFieldScan());
    EXPECT_EQ(image->GetScanRefusal(), "图形发生器未连接");
}

TEST_F(ImagesOnMockrigProcess, AScanFrozenTimedOutAndThawedLeavesTheNextFrameItsOwn)
{
    LineDelayMs(15);
    config.GetImagingLimitsSetting()->ScanLineTimeout = 1000;
    auto image = NewImage();
    for (int delayMs : {0, 30, 150, 600}) {  // from the thaw to the next start
        SCOPED_TRACE(delayMs);
        ASSERT_TRUE(image->WriteFieldImageSingleFieldScan()) << image->GetScanRefusal();
        ASSERT_TRUE(imagingtest::WaitUntil([&] { return image->GetScanLineCount() >= 8; }, 30000));
        ASSERT_TRUE(travine::test::FreezeProcess(mockrig->pid));
        ASSERT_TRUE(imagingtest::WaitUntil([&] { return !Scanning(*image); }, 30000)) << "no time-out";
        EXPECT_EQ(image->TakeScanFailure(), CWriteFieldImage::SCAN_FAILED_NO_LINES);
        ASSERT_EQ(kill(mockrig->pid, SIGCONT), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));  // the delay under test
        ASSERT_TRUE(image->WriteFieldImageSingleFieldScan()) << image->GetScanRefusal();
        ASSERT_TRUE(imagingtest::WaitUntil([&] { return !Scanning(*image); }, 30000));
        EXPECT_EQ(image->TakeScanFailure(), "");
        ExpectItsOwnFrame(*image);
    }
}

}  // namespace
