// The event relay on the started kernel with mockrig's peers in-process: exposures with rows in
// the real exposure database, scan-field corrections from marks confirmed through the mark-field
// facade, conversions to EDF, arbitrary-curve frames, and requests while the kernel is not (or no
// longer) running. Recording listeners note each call and the thread it came on. Each case starts the kernel once (CTest runs every case
// in a process of its own).
#include <gtest/gtest.h>

#include "RelayRecorder.h"
#include "exposure/ExposureControl.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "imaging/MarkFieldInfo.h"
#include "entity/EntityHandleCounter.h"
#include "interface/EntityOperationInterface.h"
#include "interface/ExposureInterface.h"
#include "interface/InitInterface.h"
#include "interface/MarkFieldInterface.h"
#include "interface/SEMInterface.h"
#include "PeerHost.h"
#include "shell/EventDispatch.h"
#include "support/KernelRecords.h"
#include "support/UiHost.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace Travine;
using relaytest::Call;
using relaytest::Journal;
using relaytest::Recorder;
using relaytest::Whos;
using travine::test::IniKeys;
using travine::test::UiHost;
using travine::test::UiHostOptions;

constexpr const char* kBusy = "已开始曝光,请等待曝光结束";
constexpr int64_t kSub = 100000000;  // 100 um in picometres
constexpr int64_t kMain = 2 * kSub;  // 2 x 2 sub fields

class RelayOnKernel : public ::testing::Test {
protected:
    void Start(const IniKeys& keys) {
        UiHostOptions options;
        options.keys = keys;
        host = std::make_unique<UiHost>(options);
        kernel = std::make_unique<CTravineInitInterface>();
        ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
        relay = EventDispatch::instance();
    }
    void TearDown() override {
        if (relay) {
            relay->removeExposureListener(&panel);
            relay->removeOverlayExposureListener(&overlay);
            relay->removeScanFieldListener(&panelScan);
            relay->removeOverlayScanFieldListener(&overlayScan);
            relay->removeArbtraExposureListener(&arbtra);
            // The exposure manager outlives the case: the layer list and the choice it was
            // given go with the case.
            relay->SetExposureLayers({});
            relay->SetExposureOption(-1);
        }
        if (kernel) kernel->UnInit();
        kernel.reset();
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
    }

    // One main field of 2 x 2 sub fields, each with a few rectangles.
    void MakeLayer(uint64_t layerId) {
        ExposureLayerTable layer;
        layer.layerId = layerId;
        layer.layerName = "L" + std::to_string(layerId);
        layer.dataUnit = "PM";
        layer.chipSizeX = layer.chipSizeY = uint64_t(kMain);
        layer.mainSizeX = layer.mainSizeY = uint64_t(kMain);
        layer.subSizeX = layer.subSizeY = uint64_t(kSub);
        layer.mainBitNum = 20;
        layer.subBitNum = 16;
        ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(layer));
        ExposureMainFieldTable m;
        m.layerId = layerId;
        m.sizeX = m.sizeY = uint64_t(kMain);
        ASSERT_TRUE(ExposureMainFieldDao::GetInstance()->Insert(m));
        m.id = uint64_t(*m.lastInsertedRowID);
        for (int i = 0; i < 4; ++i) {
            ExposureSubFieldTable s;
            s.layerId = layerId;
            s.mainId = m.id;
            s.rowIndex = uint64_t(i / 2);
            s.colIndex = uint64_t(i % 2);
            s.startX = uint64_t((i % 2) * kSub);
            s.startY = uint64_t((i / 2) * kSub);
            s.sizeX = s.sizeY = uint64_t(kSub);
            ASSERT_TRUE(ExposureSubFieldDao::GetInstance()->Insert(s));
            s.id = uint64_t(*s.lastInsertedRowID);
            std::vector<ExposureGraphicTable> shapes;
            for (uint32_t k = 0; k < 200; ++k) {
                ExposureGraphicTable g;
                g.layerId = layerId;
                g.mainId = m.id;
                g.subId = s.id;
                g.type = 0xA011;
                g.dose = 100;
                g.X1 = g.Y1 = 100 * k;
                g.X2 = g.Y2 = 100 * k + 50;
                shapes.push_back(g);
            }
            ASSERT_TRUE(ExposureGraphicDao::GetInstance()->InsertBatch(shapes));
        }
    }

    int PeerLines(const char* fragment) const {
        int n = 0;
        for (const QString& line : host->peers().logLines()) n += line.contains(QLatin1String(fragment));
        return n;
    }

    static bool ExposureIdle() {
        return travine::test::WaitUntilTrue([] { return !CExposureControl::GetInstance()->IsExposureRunning(); });
    }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<CTravineInitInterface> kernel;
    EventDispatch* relay = nullptr;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    Recorder panel{"panel", journal};
    Recorder overlay{"overlay", journal};
    Recorder panelScan{"panelScan", journal};
    Recorder overlayScan{"overlayScan", journal};
    Recorder arbtra{"arbtra", journal};
    const std::thread::id gui = std::this_thread::get_id();
};

TEST_F(RelayOnKernel, SingleFieldExposureNewsFollowTheRequester) {
    Start({{"ExposureInfo/OpenExposureModel", "1"}});
    MakeLayer(7);
    relay->setExposureListener(&panel);
    std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    relay->GetExposureLayers(layers);
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].m_iLayerID, 7);
    relay->SetExposureOption(7);

    // The panel asks: its tips and progress come on the exposure worker's thread; a second
    // start is refused with a tip raised inside the call, on this thread.
    ASSERT_TRUE(relay->SingleFieldExposure(false));
    EXPECT_FALSE(relay->SingleFieldExposure(false));
    const std::vector<Call> busy = journal->of("panel", "ExposureTipEvent");
    ASSERT_FALSE(busy.empty());
    bool refusedHere = false;
    for (const Call& c : busy) refusedHere |= c.text == kBusy && c.thread == gui;
    EXPECT_TRUE(refusedHere);
    ASSERT_TRUE(journal->waitFor("panel", "ExposureTipEvent", "曝光结束"));
    ASSERT_TRUE(ExposureIdle());
    std::thread::id worker;
    size_t started = 0, progress = 0;
    for (const Call& c : journal->calls()) {
        if (c.text == kBusy) continue;
        if (worker == std::thread::id()) worker = c.thread;
        EXPECT_EQ(c.thread, worker) << c.what << " " << c.text;
        started += c.text == "曝光开始";
        progress += c.what == "ExposureProgressEvent";
    }
    EXPECT_NE(worker, gui);
    EXPECT_EQ(started, 1u);
    EXPECT_GE(progress, 1u);

    // The overlay asks and has no listener: its news reach nobody.
    journal->clear();
    ASSERT_TRUE(relay->SingleFieldExposure(true));
    ASSERT_TRUE(ExposureIdle());
    EXPECT_TRUE(journal->calls().empty());

    // The flag is shared: the overlay starts, the panel then asks for a scan-field calculation,
    // and what follows of the exposure comes to the panel.
    ASSERT_TRUE(relay->SingleFieldExposure(true));
    EXPECT_TRUE(relay->overlayRequest());
    EXPECT_FALSE(relay->CalculateScanFieldAdjust(false));  // no confirmed marks
    EXPECT_FALSE(relay->overlayRequest());
    ASSERT_TRUE(journal->waitFor("panel", "ExposureTipEvent", "曝光结束"));
    EXPECT_FALSE(journal->of("panel", "ExposureProgressEvent").empty());
    ASSERT_TRUE(ExposureIdle());
    EXPECT_TRUE(journal->of("overlay", "").empty());

    // The overlay's run goes on while the panel's start is refused: the refusal reaches the
    // panel, the rest of the run the overlay.
    relay->setOverlayExposureListener(&overlay);
    journal->clear();
    ASSERT_TRUE(relay->SingleFieldExposure(true));
    EXPECT_FALSE(relay->SingleFieldExposure(false));
    EXPECT_TRUE(relay->overlayRequest());
    EXPECT_FALSE(journal->of("panel", "ExposureTipEvent").empty());
    ASSERT_TRUE(journal->waitFor("overlay", "ExposureTipEvent", "曝光结束"));
    ASSERT_TRUE(ExposureIdle());
    EXPECT_TRUE(journal->of("panel", "ExposureProgressEvent").empty());
    relay->setOverlayExposureListener(nullptr);
}

TEST_F(RelayOnKernel, ScanFieldCorrectionsReachTheirListenersAndThePatternGenerator) {
    Start({});
    relay->setScanFieldListener(&panelScan);
    relay->setOverlayScanFieldListener(&overlayScan);
    relay->setExposureListener(&panel);

    // Four marks of a manual mark field, each confirmed a little off its ideal place through
    // the mark-field facade, as the mark-field table does.
    CTravineMarkFieldInterface* markField = CTravineMarkFieldInterface::GetInstance();
    ASSERT_TRUE(markField->ManualCreateMarkField(CMarkFieldInfo::MODE_MANUAL));
    MarkFieldMap points;
    ASSERT_NE(markField->GetMarkFieldMap(&points), nullptr);
    std::map<uint32_t, std::string> commentByMark;  // the kernel lists the marks by mark id
    for (auto& [listId, point] : points) {
        if (point.Attribute.empty() || point.Attribute[0] != 'M') continue;
        point.Attribute = "MS*";
        point.RealU = point.IdealU * 1.001 + 0.05;
        point.RealV = point.IdealV - 0.03;
        commentByMark[point.PointID] = point.Comment;
    }
    ASSERT_EQ(commentByMark.size(), 4u);
    markField->UpdateUIMark2Mark(points);
    std::string comments;
    for (const auto& [mark, comment] : commentByMark) comments += comment + "\r\n";
    ASSERT_FALSE(comments.empty());

    journal->clear();
    ASSERT_TRUE(relay->CalculateScanFieldAdjust(false));
    std::vector<Call> calls = journal->calls();
    EXPECT_EQ(Whos(calls), (std::vector<std::string>{"overlayScan", "panelScan"}));
    for (const Call& c : calls) {
        EXPECT_EQ(c.what, "UpdateScanFieldAdjustParamEvent");
        EXPECT_EQ(c.text, comments);
        EXPECT_EQ(c.thread, gui);
    }
    ScanFieldModifyParam modify;
    relay->GetScanFieldModifyParam(modify);
    EXPECT_NE(modify.ModifyShiftU, 0.0);

    // Park positions: only the panel hears of them, and the generator gets the sub-field dwell.
    const char* const dwell = "TRV recv cmd=0X6200 sub=0XA019";
    const int dwellsBefore = PeerLines(dwell);
    journal->clear();
    const BeamParkPosition park{0x1234, 0x2345, 0x34567, 0x45678};
    relay->SetScanFieldAdjustInfo(false, park);
    calls = journal->calls();
    EXPECT_EQ(Whos(calls), (std::vector<std::string>{"panelScan"}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "UpdateBeamParkPositionEvent");
    BeamParkPosition back;
    relay->GetScanFieldAdjustInfo(back);
    EXPECT_EQ(back.SubX, park.SubX);
    EXPECT_EQ(back.MainY, park.MainY);
    EXPECT_TRUE(travine::test::WaitUntilTrue([&] { return PeerLines(dwell) > dwellsBefore; }, 20000));

    // The send folds the modification in and reaches the generator as the sub-field frame.
    journal->clear();
    const char* const subFieldAdjust = "TRV recv cmd=0X6201 sub=0XA050";
    const int adjustsBefore = PeerLines(subFieldAdjust);
    ASSERT_TRUE(relay->SendScanFieldAdjust(false, modify));
    EXPECT_EQ(Whos(journal->calls()), (std::vector<std::string>{"overlayScan", "panelScan"}));
    for (const Call& c : journal->calls()) EXPECT_EQ(c.text, "");
    ScanFieldAdjustParam adjust;
    relay->GetScanFieldAdjustParam(adjust);
    EXPECT_DOUBLE_EQ(adjust.ShiftU, modify.ModifyShiftU);
    ScanFieldModifyParam after;
    relay->GetScanFieldModifyParam(after);
    EXPECT_EQ(after.ModifyShiftU, 0.0);
    EXPECT_TRUE(travine::test::WaitUntilTrue([&] { return PeerLines(subFieldAdjust) > adjustsBefore; }, 20000));
    EXPECT_TRUE(journal->of("panel", "").empty());
}

TEST_F(RelayOnKernel, ArbitraryCurveAnswersComeOnTheLinkThread) {
    Start({{"ExposureInfo/OpenExposureModel", "1"}});
    relay->setArbtraExposureListener(&arbtra);
    relay->setExposureListener(&panel);
    const std::string curve =
        host->folder().writeFile("curve.txt", "seven points\n-----\n0 0 1\n10 10 1\n20 20 1\n30 30 1\n40 40 1\n"
                                              "50 50 1\n60 60 1\n")
            .string();
    EventDispatch* asRelay = relay;
    ASSERT_TRUE(asRelay->ArbtraExposureFile(curve, 3, 7));
    ASSERT_TRUE(journal->waitForCount("arbtra", "ArbtraExposureOverEvent", 3));
    const std::vector<Call> answers = journal->of("arbtra", "ArbtraExposureOverEvent");
    ASSERT_EQ(answers.size(), 3u);
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].text, "1," + std::to_string(i + 1));
        EXPECT_EQ(answers[i].thread, answers[0].thread);
    }
    EXPECT_NE(answers[0].thread, gui);
    EXPECT_TRUE(journal->of("panel", "").empty());
    EXPECT_FALSE(relay->ArbtraExposureFile((host->folder().path() / "missing.txt").string(), 3, 7));
}

struct ConversionDone : ITravineEntityOperationUIEvent {
    void NetworkStateUpdateEvent(uint16_t, bool) override {}
    void Graphic2DatabaseResultEvent(bool ok) override {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(ok);
        cv.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return !results.empty(); });
        return !results.empty() && results.back();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<bool> results;
};

// Between the kernel and the relay: hands each exposure news to the relay, then notes it, so that
// a noted call has been through the relay (a conversion's end that nobody hears can be waited for).
class RelayTap : public Recorder {
public:
    RelayTap(std::shared_ptr<Journal> journal, ITravineExposureUIEvent* relay)
        : Recorder("kernel", std::move(journal)), m_relay(relay) {}
    void ExposureUIParamUpdateEvent() override {
        m_relay->ExposureUIParamUpdateEvent();
        Recorder::ExposureUIParamUpdateEvent();
    }
    void TRV2EDFOverEvent() override {
        m_relay->TRV2EDFOverEvent();
        Recorder::TRV2EDFOverEvent();
    }
    void ExposureTipEvent(const std::string& tip) override {
        m_relay->ExposureTipEvent(tip);
        Recorder::ExposureTipEvent(tip);
    }
    void EDFExportMsgEvent(const std::string& progress, const std::string& sub, const std::string& subFlag,
                           bool allStatistics, int percent, int current, int maximum) override {
        m_relay->EDFExportMsgEvent(progress, sub, subFlag, allStatistics, percent, current, maximum);
        Recorder::EDFExportMsgEvent(progress, sub, subFlag, allStatistics, percent, current, maximum);
    }

private:
    ITravineExposureUIEvent* m_relay;
};

// A cell converted to EDF twice: first with no exposure panel (its news dropped), then with one.
// Only the panel hears of the conversion, never the overlay, and on the conversion's threads.
// A parameter change raised by the kernel goes to the panel, then the overlay.
TEST_F(RelayOnKernel, ConversionNewsReachTheExposurePanelOnly) {
    Start({});
    CTravineEntityOperationInterface* facade = CTravineEntityOperationInterface::GetInstance();
    auto done = std::make_shared<ConversionDone>();
    facade->SetTravineEntityOperationUIEvent(done);
    const uint32_t id = facade->CreateEntityOperationObject();
    uint32_t cell = 0;
    std::string cellName;
    ASSERT_TRUE(facade->CreateCell(id, cell, cellName));
    auto rect = std::make_unique<STRUCT_RECTANGLE>(STRUCT_POINT2D(0, 0), STRUCT_POINT2D(20000, 20000), 4);
    rect->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    rect->LayerID = 4;
    ASSERT_TRUE(CEntityOperationMgr::GetInstance()->GetEntityOperationObject(id)->GetEntityDataMgr()->AddEntityToCell(
        cell, std::move(rect)));
    ASSERT_TRUE(facade->SetGeomSegConvertParam(int32_t(id), int32_t(cell)));
    ASSERT_TRUE(done->Wait());
    std::string names;
    ASSERT_TRUE(facade->GetEDFLayerName(id, cell, names));
    ASSERT_TRUE(facade->SetEDFSelectLayer(id, cell, "{\"Data\":{\"LayerArray\":[{\"LayerID\":4}]}}"));

    relay->setOverlayExposureListener(&overlay);
    journal->clear();
    // Nobody listens: dropped. The panel comes only once the relay has had the conversion's end.
    ITravineExposureUIEvent* relayListener = relay;
    auto kernelSide = std::make_shared<Journal>();
    CTravineExposureInterface::GetInstance()->SetTravineExposureUIEvent(
        std::make_shared<RelayTap>(kernelSide, relayListener));
    ASSERT_TRUE(facade->TRV2EDF(id, cell));
    ASSERT_TRUE(kernelSide->waitForCount("kernel", "TRV2EDFOverEvent", 1)) << "the first conversion never ended";
    EXPECT_FALSE(kernelSide->of("kernel", "EDFExportMsgEvent").empty());
    CTravineExposureInterface::GetInstance()->SetTravineExposureUIEvent(
        std::shared_ptr<ITravineExposureUIEvent>(relayListener, [](ITravineExposureUIEvent*) {}));
    EXPECT_TRUE(journal->calls().empty());
    relay->setExposureListener(&panel);
    ASSERT_TRUE(facade->TRV2EDF(id, cell));
    ASSERT_TRUE(journal->waitForCount("panel", "TRV2EDFOverEvent", 1));
    EXPECT_TRUE(facade->GetLastEDFTaskResult().IsGood());
    const std::vector<Call> over = journal->of("panel", "TRV2EDFOverEvent");
    ASSERT_EQ(over.size(), 1u);
    EXPECT_NE(over[0].thread, gui);
    EXPECT_FALSE(journal->of("panel", "EDFExportMsgEvent").empty());
    for (const Call& c : journal->of("panel", "EDFExportMsgEvent")) EXPECT_NE(c.thread, gui);
    EXPECT_TRUE(journal->of("overlay", "").empty());
    EXPECT_TRUE(journal->of("panel", "ExposureTipEvent").empty());

    journal->clear();
    ASSERT_TRUE(CTravineSEMInterface::GetInstance()->UpdateSEMAlignment());
    const std::vector<Call> updates = journal->of("", "ExposureUIParamUpdateEvent");
    ASSERT_GE(updates.size(), 2u);
    EXPECT_EQ(updates[0].who, "panel");
    EXPECT_EQ(updates[1].who, "overlay");
    EXPECT_EQ(updates[0].thread, gui);

    facade->SetTravineEntityOperationUIEvent(nullptr);
    facade->DestroyEntityOperationObject(id, false);
}

// Every request while the managers are idle: before any start-up, after a start-up that stopped
// at the link (code 1), and after the shut-down. A listener removed before hears nothing.
TEST_F(RelayOnKernel, RequestsOutsideARunningKernelAnswerFromIdleManagers) {
    relay = EventDispatch::instance();
    relay->setExposureListener(&panel);
    relay->setScanFieldListener(&panelScan);
    relay->setArbtraExposureListener(&arbtra);
    relay->removeExposureListener(&panel);
    relay->removeScanFieldListener(&panelScan);
    relay->removeArbtraExposureListener(&arbtra);

    auto requests = [&](const char* state) {
        SCOPED_TRACE(state);
        EXPECT_FALSE(relay->SingleFieldExposure(false));
        EXPECT_FALSE(relay->MultipleFieldExposure(true));
        relay->StopExposure(false);
        EXPECT_TRUE(relay->ResetExposureFlag(false));
        EXPECT_FALSE(relay->CalculateScanFieldAdjust(false));
        relay->ResetScanFieldAdjust(false);
        relay->SendScanFieldAdjust(false, ScanFieldModifyParam{});
        relay->SetScanFieldAdjustInfo(false, BeamParkPosition{});
        ExposureControlInfo info = relay->GetExposureControlInfo();
        relay->ComputeExposureParam(1, 1, info);
        relay->CalculateExposureParam(9, info);
        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        relay->GetExposureLayers(layers);
        EXPECT_TRUE(layers.empty());
        relay->SetExposureLayers(layers);
        relay->SetExposureOption(3);
        EXPECT_FALSE(relay->ArbtraExposureFile("/nonexistent/curve.txt", 3, 7));
        ScanFieldModifyParam modify;
        relay->GetScanFieldModifyParam(modify);
        ScanFieldAdjustParam adjust;
        relay->GetScanFieldAdjustParam(adjust);
        EXPECT_GT(adjust.WriteFieldSize, 0.0f);
        BeamParkPosition park;
        relay->GetScanFieldAdjustInfo(park);
    };
    UiHostOptions options;
    options.startPeers = false;
    options.keys = {{"ServerInfo/Port", "0"}};
    host = std::make_unique<UiHost>(options);
    requests("before the start-up");
    kernel = std::make_unique<CTravineInitInterface>();
    ASSERT_EQ(kernel->Init(), 1) << host->kernelLog();
    requests("start-up stopped at the link");
    kernel->UnInit();
    kernel.reset();
    requests("after the shut-down");
    EXPECT_TRUE(journal->calls().empty());
}

}  // namespace
