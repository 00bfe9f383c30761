// Mark scans: the scan sequence over whole lists and single points, played by a test user
// interface that does what the program's does (open and scan a mark's image, answer pauses),
// with the stage switched off or on the simulator's Galil peer, mark-matrix runs, LBC points on
// the simulator's pattern generator, stops, and the start refusals.
#include "ImagingTestSupport.h"

#include "imaging/MarkFieldMgrImpl.h"
#include "imaging/ScanImageMatrix.h"
#include "imaging/WriteFieldImageMgr.h"
#include "imaging/WriteFieldImageWaveFilter.h"
#include "stage/KDT105StageControl.h"

#include "kernel/stage/StageTestSupport.h"
#include "support/WaitUntil.h"

#include "PeerHost.h"
#include "ScanSource.h"
#include "SimulatedStage.h"

#include <DrawSurface.h>
#include <QImage>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>

using namespace Travine;

namespace {

struct ScanEvent {
    enum Kind { Open, Pause, CloseAll, ImageClosed } kind;
    int mark = -1;
};

class EventQueue {
public:
    void Push(ScanEvent e)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(e);
        }
        m_wake.notify_all();
    }
    bool Pop(ScanEvent& e, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_events.empty(); }))
            return false;
        e = m_events.front();
        m_events.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<ScanEvent> m_events;
};

// The mark-field listener of the user interface: hands every event to the test's thread.
struct ScanListener : ITravineMarkFieldMgrUIEvent {
    explicit ScanListener(EventQueue& q) : queue(q) {}
    void OpenWriteFieldImageEvent(int mark) override { queue.Push({ScanEvent::Open, mark}); }
    void InterruptScanEvent() override { queue.Push({ScanEvent::Pause}); }
    void CloseWriteFieldImageEvent() override { queue.Push({ScanEvent::CloseAll}); }
    void RefreshMarkFieldListEvent() override { ++lists; }
    EventQueue& queue;
    std::atomic<int> lists{0};
};

// A mark's image window: the manager closes it through this.
struct ImageWindow : ITravineWriteFieldImageUIEvent {
    ImageWindow(EventQueue& q, int m) : queue(q), mark(m) {}
    void CloseWriteFieldImageEvent() override { queue.Push({ScanEvent::ImageClosed, mark}); }
    EventQueue& queue;
    int mark;
};

class MarkScans : public imagingtest::ImagingEnv {
protected:
    void SetUp() override
    {
        ImagingEnv::SetUp();
        BaseConfig* b = config.GetBaseSetting();
        b->Type = 1;
        b->MaxFTValue = 200.0;
        b->MinFTValue = -200.0;
        b->Resolution = 64;
        stage->SetDriverFactory([](int, CSystemConfig* cfg, IStageLbcLoop* lbc) -> std::unique_ptr<StageControlBase> {
            auto d = std::make_unique<stagetest::TestDriver>(cfg, lbc);
            d->m_stageInfo.SetArrivalPause(0);
            return d;
        });
        MakeManagers();
    }
    void MakeManagers()
    {
        marks = std::make_shared<CMarkFieldMgrImpl>(&adjust, stage.get(), nullptr);
        marks->SetSystemConfig(&config);
        marks->SetMatrixOfflineWait(10);
        ASSERT_TRUE(marks->Init());
        filter = std::make_unique<CWriteFieldImageWaveFilter>(&config, &link);
        services = {&config, &link, &adjust, marks.get(), stage.get(), filter.get()};
        images = std::make_unique<CWriteFieldImageMgr>(services);
        marks->SetWriteFieldImageMgr(images.get());
        ASSERT_TRUE(images->Init());
        marks->SetTravineMarkFieldMgrUIEvent(listener);
    }
    void TearDown() override
    {
        if (images)
            images->UnInit();
        marks->SetWriteFieldImageMgr(nullptr);
        CMarkFieldMgr::SetInstance(nullptr);
        images.reset();
        CScanImageMatrix::GetInstance()->SetRecording(false);
        link.CloseNetwork();
        ImagingEnv::TearDown();
    }
    // Marks (and drive points) of an automatic single field with only the given quadrants.
    void AutoSingle(std::initializer_list<int> quadrants)
    {
        MarkCreateParam p = marks->GetMarkFieldInfo().GetAutoMarkParam();
        std::fill(std::begin(p.Switch), std::end(p.Switch), uint8_t(0));
        for (int q : quadrants)
            p.Switch[q] = 1;
        p.ResolutionU = p.ResolutionV = 64;
        marks->GetMarkFieldInfo().SetAutoMarkParam(p);
        ASSERT_EQ(marks->AutoCreateMarkField(CMarkFieldInfo::MODE_AUTO_SINGLE), 1);
    }
    bool ScanIdle()
    {
        const CMarkFieldInfo::ScanFlags f = marks->GetMarkFieldInfo().GetScanFlags();
        return !f.Scanning && !f.Waiting && !f.Interrupted;
    }
    bool ListDone() { return marks->GetMarkFieldInfo().GetScanPosition() >= marks->GetMarkFieldInfo().GetScanOrder().size(); }

    // Plays the user interface until the scan is over: opens and scans each mark's image,
    // destroys images the manager closes and answers each pause with onPause (by default:
    // continue). idle runs while nothing happens (the simulated stage's clock). Returns the
    // events in order: "open0", "pause", "closed0", "end".
    std::string Play(const std::function<void()>& onPause = {}, const std::function<void()>& idle = {})
    {
        std::string trace;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            ScanEvent e{};
            if (!queue.Pop(e, 20)) {
                if (ScanIdle() && ListDone())
                    return trace;
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the scan never ended: " << trace;
                    return trace;
                }
                if (idle)
                    idle();
                continue;
            }
            switch (e.kind) {
            case ScanEvent::Open:
                trace += "open" + std::to_string(e.mark) + " ";
                OpenImage(e.mark);
                break;
            case ScanEvent::Pause:
                trace += "pause ";
                if (onPause)
                    onPause();
                else
                    marks->ContinueScaning();
                break;
            case ScanEvent::ImageClosed:
                trace += "closed" + std::to_string(e.mark) + " ";
                images->DestoryWriteFieldImage(windows.at(e.mark));
                windows.erase(e.mark);
                break;
            case ScanEvent::CloseAll:
                trace += "end";
                return trace;
            }
        }
    }
    void OpenImage(int mark)
    {
        uint32_t id = 0;
        ASSERT_TRUE(images->CreateWriteFieldImage(mark, false, id));
        auto image = images->GetWriteFieldImage(id);
        image->SetWriteFieldImageUIEvent(std::make_shared<ImageWindow>(queue, mark));
        int32_t n = 0, w = 0, left = 0, top = 0;
        ASSERT_TRUE(image->CalculationFieldImageSize(n, w, left, top));
        platform::DrawSurface surface(n, n);
        ASSERT_TRUE(image->InitWriteFieldImage(&surface, true));
        windows[mark] = id;
    }
    // The stage steps (dU, dV in mm) requested so far, from the stage control's log.
    std::vector<std::pair<double, double>> Steps()
    {
        std::vector<std::pair<double, double>> out;
        const std::string log = LogText();
        const std::string key = "StageControlMoveDeltaUV Destination[deltaU:";
        for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
            double du = 0, dv = 0;
            if (std::sscanf(log.c_str() + at + key.size(), "%lf, deltaV:%lf", &du, &dv) == 2)
                out.emplace_back(du, dv);
        }
        return out;
    }
    int LogCount(const std::string& text)
    {
        const std::string log = LogText();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    EventQueue queue;
    std::shared_ptr<ScanListener> listener = std::make_shared<ScanListener>(queue);
    std::shared_ptr<CMarkFieldMgrImpl> marks;
    std::unique_ptr<CWriteFieldImageWaveFilter> filter;
    WriteFieldImageServices services;
    std::unique_ptr<CWriteFieldImageMgr> images;
    std::map<int, uint32_t> windows;  // mark -> image id
};

TEST_F(MarkScans, WholeListWithTheStageSwitchedOff)
{
    AutoSingle({0, 1});  // drive 0, mark 0, drive 1, mark 1, back to center
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    // The stage answered at once: mark 0's image was asked for before the start returned.
    ScanEvent first{};
    ASSERT_TRUE(queue.Pop(first, 0));
    EXPECT_EQ(first.kind, ScanEvent::Open);
    EXPECT_EQ(first.mark, 0);
    OpenImage(0);
    EXPECT_EQ(Play(), "pause closed0 open1 pause closed1 ");
    const std::vector<std::pair<double, double>> steps = Steps();
    ASSERT_EQ(steps.size(), 3u);
    const MarkCreateParam p = marks->GetMarkFieldInfo().GetAutoMarkParam();
    // Opposite to the field positions (+o, +o), then (-o, +o), then back to the centre.
    const double o = double(p.OffsetU) / 1000.0;
    EXPECT_NEAR(steps[0].first, -o, 1e-6);
    EXPECT_NEAR(steps[0].second, -o, 1e-6);
    EXPECT_NEAR(steps[1].first, 2 * o, 1e-6);
    EXPECT_NEAR(steps[2].first + steps[1].first + steps[0].first, 0.0, 1e-6);
    EXPECT_NEAR(steps[2].second + steps[1].second + steps[0].second, 0.0, 1e-6);
    for (const auto& [id, mark] : marks->GetMarkFieldInfo().GetMarkInfoArray())
        EXPECT_EQ(mark.Attribute, "MS") << id;  // each image scanned to its end
    EXPECT_TRUE(windows.empty());

    // Late or repeated reports do nothing.
    marks->MarkScanOver();
    marks->StageMoveFinished();
    EXPECT_EQ(LogCount("CStageControlMgr::StageControlMoveDeltaUV Destination"), 3);
    ScanEvent none{};
    EXPECT_FALSE(queue.Pop(none, 0));
}

TEST_F(MarkScans, StartRefusalsAndOnePointScans)
{
    EXPECT_FALSE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    EXPECT_TRUE(LogHas("CMarkFieldMgr::MarkFieldScanMark UIMarkInfoArray Is Empty!"));
    AutoSingle({0});  // drive 0, mark 0, back to center: list numbers 0 to 2
    struct Case {
        uint16_t type;
        uint32_t listId;
        bool ok;
        int openedMark;  // -1: none
    };
    const Case cases[] = {
        {CMarkFieldMgrImpl::SCAN_PREVIOUS, 0, false, -1},
        {CMarkFieldMgrImpl::SCAN_NEXT, 2, false, -1},
        {CMarkFieldMgrImpl::SCAN_PREVIOUS, 2, true, 0},  // list number 1: mark 0
        {CMarkFieldMgrImpl::SCAN_CURRENT, 1, true, 0},
        {CMarkFieldMgrImpl::SCAN_NEXT, 0, true, 0},
    };
    for (const Case& c : cases) {
        const uint32_t currentBefore = marks->GetMarkFieldInfo().GetCurrentMarkID();
        EXPECT_EQ(marks->MarkFieldScanMark(c.type, c.listId), c.ok) << c.type << " " << c.listId;
        ScanEvent e{};
        const bool opened = queue.Pop(e, 0);
        EXPECT_EQ(opened, c.openedMark >= 0);
        if (!c.ok) {
            EXPECT_TRUE(LogHas("CMarkFieldMgr::MarkFieldScanMark ID Error! ScanType:" + std::to_string(c.type)));
            EXPECT_EQ(marks->GetMarkFieldInfo().GetCurrentMarkID(), currentBefore);
            continue;
        }
        EXPECT_EQ(e.mark, c.openedMark);
        EXPECT_TRUE(marks->GetMarkFieldInfo().GetScanFlags().OneMark);
        // The image finishes twice: one pause only (one-point scans pause by default).
        marks->MarkScanOver();
        marks->MarkScanOver();
        ASSERT_TRUE(queue.Pop(e, 0));
        EXPECT_EQ(e.kind, ScanEvent::Pause);
        EXPECT_FALSE(queue.Pop(e, 0));
        EXPECT_TRUE(marks->GetMarkFieldInfo().GetScanFlags().Interrupted);
        marks->GetMarkFieldInfo().SetInterruptedFlag(false);
    }
    // A drive point alone, with HoldSilent and no HoldNotify for one-point scans: no pause.
    MarkScanOption option = marks->GetMarkFieldInfo().GetMarkScanOption();
    option.Bytes[MarkScanOption::ONE_POINT + MarkScanOption::HOLD_SILENT] = 1;
    marks->GetMarkFieldInfo().SetMarkScanOption(option);
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_CURRENT, 1));
    ScanEvent e{};
    ASSERT_TRUE(queue.Pop(e, 0));
    marks->MarkScanOver();
    EXPECT_FALSE(queue.Pop(e, 0));
    EXPECT_TRUE(ScanIdle());
}

TEST_F(MarkScans, AFailedStageMovePausesTheScan)
{
    AutoSingle({0, 1});
    MarkFieldMap points = marks->GetMarkFieldInfo().GetUIMarkInfoArray();
    points[2].RealU = std::numeric_limits<double>::quiet_NaN();  // the drive to mark 1
    marks->LoadMarkField(CMarkFieldInfo::MODE_AUTO_SINGLE, points);
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    ScanEvent e{};
    ASSERT_TRUE(queue.Pop(e, 0));
    OpenImage(0);
    int pauses = 0;
    EXPECT_EQ(Play([&] {
                  ++pauses;
                  if (pauses == 2) {
                      // The refused drive: the user is told and may go on.
                      EXPECT_TRUE(LogHas("CMarkFieldMgr::StartScan StageControlMoveDeltaUV(nan,"));
                      EXPECT_FALSE(marks->GetMarkFieldInfo().GetScanFlags().Waiting);
                      EXPECT_EQ(marks->GetMarkFieldInfo().GetCurrentMarkID(), 2u);
                  }
                  marks->ContinueScaning();
              }),
              "pause closed0 pause open1 pause closed1 ");
    // The last drive starts from where the stage stayed: back by the first drive's step.
    const std::vector<std::pair<double, double>> steps = Steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_NEAR(steps[0].first + steps[1].first, 0.0, 1e-9);
    EXPECT_NEAR(steps[0].second + steps[1].second, 0.0, 1e-9);
}

TEST_F(MarkScans, WithoutAListenerTheScanGoesAsFarAsItCan)
{
    marks->SetTravineMarkFieldMgrUIEvent(nullptr);
    AutoSingle({0});
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    EXPECT_EQ(LogCount("CStageControlMgr::StageControlMoveDeltaUV Destination"), 1);
    EXPECT_TRUE(LogHas("CMarkFieldMgr::EventNotify m_pMarkFieldMgrUIEvent Is nullptr! Type:1"));
    EXPECT_TRUE(marks->GetMarkFieldInfo().GetScanFlags().Scanning);
    marks->MarkScanOver();
    EXPECT_TRUE(LogHas("CMarkFieldMgr::EventNotify m_pMarkFieldMgrUIEvent Is nullptr! Type:4"));
    marks->ContinueScaning();  // on to the last drive, then the end
    EXPECT_EQ(LogCount("CStageControlMgr::StageControlMoveDeltaUV Destination"), 2);
    EXPECT_TRUE(ScanIdle() && ListDone());
}

TEST_F(MarkScans, MarkMatrixRunsAloneAndWritesTheMatrixImages)
{
    MarkMatrixParam m = marks->GetMarkFieldInfo().GetMarkMatrixParam();
    m.MatrixType = 0;
    m.PeriodU = m.PeriodV = m.FieldSize / 2.0f;  // 3 x 3 marks
    m.MarkSizeU = m.MarkSizeV = m.FieldSize / 20.0f;
    m.ResolutionU = m.ResolutionV = 32;
    m.SavePath = (m_dir.path() / "Matrix").string();
    std::filesystem::create_directories(m.SavePath);
    marks->GetMarkFieldInfo().SetMarkMatrixParam(m);
    ASSERT_TRUE(marks->ManualCreateMarkField(CMarkFieldInfo::MODE_MATRIX));
    ASSERT_EQ(marks->GetMarkFieldInfo().GetMarkInfoArray().size(), 9u);
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    EXPECT_EQ(marks->GetMarkFieldInfo().GetMarkScanOption().Bytes[MarkScanOption::AUTO_RUN], 1);
    EXPECT_EQ(Play([] { ADD_FAILURE() << "a matrix run never pauses"; }),
              "open0 closed0 open1 closed1 open2 closed2 open3 closed3 open4 closed4 open5 closed5 open6 closed6 "
              "open7 closed7 open8 closed8 end");
    ASSERT_TRUE(imagingtest::WaitUntil([&] {
        size_t files = 0;
        for (const auto& f : std::filesystem::directory_iterator(m.SavePath))
            files += f.path().extension() == ".bmp" ? 1 : 0;
        return files == 2;
    }));
    for (const auto& [id, mark] : marks->GetMarkFieldInfo().GetMarkInfoArray())
        EXPECT_EQ(mark.Attribute, "MS") << id;

    // Another kind of field turns AutoRun off again.
    AutoSingle({0});
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    EXPECT_EQ(marks->GetMarkFieldInfo().GetMarkScanOption().Bytes[MarkScanOption::AUTO_RUN], 0);
}

// The stage on the simulator's Galil peer (KDT105), its clock driven by the test.
class MarkScansOnGalil : public MarkScans {
protected:
    void SetUp() override
    {
        imagingtest::ImagingEnv::SetUp();
        mockrig::PeerHostOptions options;
        options.startTrv = false;
        options.stageClock = false;
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        imagingtest::ConfigureKDT105Peer(config, ports.galilPort);
        config.GetBaseSetting()->Resolution = 64;
        stage = std::make_unique<CStageControlMgr>(&config, &link);
        KDT105StageControl* driver = imagingtest::OpenKDT105(*stage);
        ASSERT_NE(driver, nullptr);
        ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
        MakeManagers();
    }
    void TearDown() override
    {
        MarkScans::TearDown();
        host.stopPeers();
    }
    void Tick() { host.advanceStage(200); }
    double PeerX()
    {
        double x = 0;
        host.runOnPeerThread([&](mockrig::SimulatorPeers& p) { x = p.stage.positionMm().x(); });
        return x;
    }

    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
};

TEST_F(MarkScansOnGalil, WholeListDrivesTheStage)
{
    AutoSingle({0, 2});
    const double startX = PeerX();
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    EXPECT_TRUE(marks->GetMarkFieldInfo().GetScanFlags().Waiting);
    std::vector<double> atMark;
    const std::string trace = Play(
        [&] {
            atMark.push_back(PeerX());
            marks->ContinueScaning();
        },
        [&] { Tick(); });
    EXPECT_EQ(trace, "open0 pause closed0 open1 pause closed1 ");
    ASSERT_EQ(atMark.size(), 2u);
    const MarkCreateParam p = marks->GetMarkFieldInfo().GetAutoMarkParam();
    // The stage moves opposite to the field position: to -offset for quadrant 0, +offset for 2.
    // (the initial adjust matrix maps U to -X).
    EXPECT_NEAR(atMark[0] - startX, double(p.OffsetU) / 1000.0, 1e-3);
    EXPECT_NEAR(atMark[1] - startX, -double(p.OffsetU) / 1000.0, 1e-3);
    EXPECT_NEAR(PeerX(), startX, 1e-3);  // back to center
}

TEST_F(MarkScansOnGalil, AStoppedDriveIsNotResumedByItsLateArrival)
{
    AutoSingle({0});
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    ASSERT_TRUE(marks->GetMarkFieldInfo().GetScanFlags().Waiting);
    EXPECT_TRUE(marks->StopScaning());
    EXPECT_FALSE(marks->GetMarkFieldInfo().GetScanFlags().Waiting);
    for (int i = 0; i < 50; ++i)
        Tick();
    // The stop counts once the controller acknowledged it.
    EXPECT_TRUE(travine::test::WaitUntilTrue([&] { return LogHas("CStageControlMgr::StopStageControl!"); }));
    // The arrival (or stop) report reaches the manager and changes nothing.
    marks->StageMoveFinished();
    ScanEvent e{};
    EXPECT_FALSE(queue.Pop(e, 50));
    EXPECT_EQ(marks->GetMarkFieldInfo().GetCurrentMarkID(), 0u);
}

// Images scanned by the simulator's pattern generator; the stage switched off.
class MarkScansOnPatternGenerator : public MarkScans {
protected:
    void SetUp() override
    {
        MarkScans::SetUp();
        mockrig::PeerHostOptions options;
        options.startGalil = false;
        options.speedFactor = 100.0;
        if (!specimen.empty())
            options.scanImagePath = QString::fromStdString(specimen);
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        host.runOnPeerThread([](mockrig::SimulatorPeers& p) { p.scanSource.setNoise(0); });
        config.GetBaseSetting()->GreyScaleFactor = 1.0 / 257.0;
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        config.GetBaseSetting()->OpenNetworkModel = true;
        ASSERT_TRUE(stage->Init());  // takes up the link switch
    }
    void TearDown() override
    {
        link.CloseNetwork();
        host.stopPeers();
        MarkScans::TearDown();
    }
    int PeerCount(const QString& fragment)
    {
        int n = 0;
        for (const QString& line : host.logLines())
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }

    std::string specimen;
    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
};

TEST_F(MarkScansOnPatternGenerator, LaserTargetPointsFixTheOriginAndSendTheLbcParameters)
{
    LBCConfig* lbc = config.GetLBCSetting();
    lbc->LBCEnable = true;
    lbc->TL = 10.0;
    lbc->LbcRange = 100.0;
    MarkCreateParam c = marks->GetMarkFieldInfo().GetManualMarkParam();
    std::fill(std::begin(c.Switch), std::end(c.Switch), uint8_t(0));
    c.Switch[0] = 1;
    c.ResolutionU = c.ResolutionV = 64;
    marks->GetMarkFieldInfo().SetManualMarkParam(c);
    // Centre mark 0, laser target 1, mark 1, laser target "Back to center".
    ASSERT_TRUE(marks->ManualCreateMarkField(CMarkFieldInfo::MODE_LBC));
    ASSERT_EQ(marks->GetMarkFieldInfo().GetUIMarkInfoArray().size(), 4u);
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_ALL, 0));
    int pauses = 0;
    const std::string trace = Play([&] {
        if (pauses++ == 0) {
            // The user confirms the centre mark where it was found.
            MarkFieldItem centre = marks->GetMarkFieldInfo().GetMarkInfoArray().at(0);
            centre.Attribute = "MS*";
            centre.RealU = 1.5, centre.RealV = -2.5;
            ASSERT_TRUE(marks->RefreshOneMarkByWriteFieldImage(0, centre));
            EXPECT_EQ(PeerCount(QStringLiteral("sub=0XC026")), 0);
        }
        marks->ContinueScaning();
    });
    EXPECT_EQ(trace, "open0 pause closed0 open1 pause closed1 ");
    const STRUCT_STAGE_LBC_SETTING origin = stage->GetStageControlInfoCache()->GetLBCSettingInfo();
    EXPECT_EQ(std::make_pair(origin.m_dbLBCOriginU, origin.m_dbLBCOriginV), std::make_pair(1.5, -2.5));
    EXPECT_TRUE(host.waitForLog(QStringLiteral("TRV recv cmd=0X6203 sub=0XC026"), 20000));
    EXPECT_TRUE(imagingtest::WaitUntil([&] { return PeerCount(QStringLiteral("cmd=0X6203 sub=0XC026")) == 2; }));
    // Each image was scanned by the pattern generator.
    EXPECT_EQ(PeerCount(QStringLiteral("TRV recv cmd=0X6201 sub=0XA052")), 2);
}

// A cross on a dark ground: arms of half width w and half length l about (cx, cy).
std::vector<uint8_t> CrossGreys(int side, int cx, int cy, int w, int l)
{
    std::vector<uint8_t> g(size_t(side) * side, 30);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const bool vertical = std::abs(x - cx) <= w && std::abs(y - cy) <= l;
            const bool horizontal = std::abs(y - cy) <= w && std::abs(x - cx) <= l;
            if (vertical || horizontal)
                g[size_t(y) * side + x] = 220;
        }
    return g;
}

std::string GreyBmp(const std::vector<uint8_t>& greys, int side)
{
    const int stride = (side * 3 + 3) & ~3;
    std::string bmp(54 + size_t(stride) * side, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bmp[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    bmp[0] = 'B', bmp[1] = 'M';
    put32(2, uint32_t(bmp.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(side));
    put32(22, uint32_t(side));
    bmp[26] = 1;
    bmp[28] = 24;
    for (int row = 0; row < side; ++row)  // bottom-up
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c)
                bmp[54 + size_t(row) * stride + x * 3 + c] = char(greys[size_t(side - 1 - row) * side + x]);
    return bmp;
}

// One mark of 64 pixels over size um at (u, v) um; its image is scanned, then the mark is
// measured from it. The cross sits at the image centre: the measured position is the ideal
// one within a pixel.
void MeasureCentredCross(double u, double v, float size, CMarkFieldMgrImpl& marks, CWriteFieldImageMgr& images,
                         std::shared_ptr<CWriteFieldImage>& image)
{
    MarkFieldItem m;
    m.ID = m.PointID = 0;
    m.Attribute = "MN";
    m.IdealU = m.RealU = u;
    m.IdealV = m.RealV = v;
    m.SizeU = m.SizeV = size;
    m.Resolution = 64;
    marks.LoadMarkField(CMarkFieldInfo::MODE_MANUAL, {{0, m}});
    uint32_t id = 0;
    ASSERT_TRUE(images.CreateWriteFieldImage(0, false, id));
    image = images.GetWriteFieldImage(id);
    int32_t n, w, left, top;
    ASSERT_TRUE(image->CalculationFieldImageSize(n, w, left, top));
    platform::DrawSurface surface(n, n);
    ASSERT_TRUE(image->InitWriteFieldImage(&surface, true));
    // The frame's greys are stored before the mark's scan state steps to "MS".
    ASSERT_TRUE(imagingtest::WaitUntil(
        [&] { return marks.GetMarkFieldInfo().GetMarkInfoArray().at(0).Attribute == "MS"; }, 10000));
    ASSERT_TRUE(image->WriteFieldImageGetMarkFromImage(&surface)) << image->GetMarkRefusal();
    const MarkFieldItem measured = marks.GetMarkFieldInfo().GetMarkInfoArray().at(0);
    const double pixel = double(size) / 64.0;
    EXPECT_NEAR(measured.RealU, u, pixel);
    EXPECT_NEAR(measured.RealV, v, pixel);
    EXPECT_EQ(measured.Attribute, "MS*");
    EXPECT_EQ(measured.IdealU, u);
}

TEST_F(MarkScans, MarkFromAnImageOfTheOfflineScanSource)
{
    const int side = 128;
    m_dir.writeFile("System/scan.bmp", GreyBmp(CrossGreys(side, 64, 64, 6, 40), side));
    config.GetBaseSetting()->GreyScaleFactor = 255.0 / 4096.0;
    std::shared_ptr<CWriteFieldImage> image;
    MeasureCentredCross(10.0, -20.0, 20.0f, *marks, *images, image);
    // The crossing shown: a red tip through it on the picture (the cross is centred, 64 pixels).
    platform::DrawSurface window(64, 64);
    ASSERT_TRUE(image->WriteFieldImageCalculateMarkPosition(&window));
    const QImage picture = image->GetImagePicture();
    int red = 0;
    for (int d = -3; d <= 3; ++d)
        red += (picture.pixel(32 + d, 32) == 0xFFFF0000u) + (picture.pixel(32, 32 + d) == 0xFFFF0000u);
    EXPECT_GE(red, 6);

    // The write-field image has no mark of its own; a flat image has no crossing.
    uint32_t id = 0;
    ASSERT_TRUE(images->CreateWriteFieldImage(-1, false, id));
    EXPECT_FALSE(images->GetWriteFieldImage(id)->WriteFieldImageGetMarkFromImage(nullptr));
    EXPECT_FALSE(LogHas("WriteFieldImageGetMarkFromImage CalculateCrossingMarkPosition Failed!"));
    EXPECT_EQ(images->GetWriteFieldImage(id)->GetMarkRefusal(), "该图像不是标记图像");
    image->GetWriteFieldImageInfo().SetCollectionDisplayArray(std::vector<int32_t>(64 * 64, 40));
    EXPECT_FALSE(image->WriteFieldImageGetMarkFromImage(nullptr));
    EXPECT_TRUE(LogHas("CWriteFieldImage::WriteFieldImageGetMarkFromImage CalculateCrossingMarkPosition Failed!"));
    EXPECT_EQ(image->GetMarkRefusal(), "图像中未找到标记");

    // A cross whose vertical arm the left edge cuts: refused with the reason, the mark kept
    // where it was measured before.
    const MarkFieldItem before = marks->GetMarkFieldInfo().GetMarkInfoArray().at(0);
    std::vector<int32_t> cut(64 * 64);
    const std::vector<uint8_t> cross = CrossGreys(64, 2, 32, 3, 20);
    std::copy(cross.begin(), cross.end(), cut.begin());
    image->GetWriteFieldImageInfo().SetCollectionDisplayArray(cut);
    // 计算标记位置 on it shows the refusal and draws no tip (the arms' points were drawn).
    const QImage beforeRefusal = image->GetImagePicture();
    EXPECT_FALSE(image->WriteFieldImageCalculateMarkPosition(&window));
    EXPECT_EQ(image->GetMarkRefusal(), "标记被图像边缘截断");
    EXPECT_EQ(image->GetImagePicture(), beforeRefusal);
    EXPECT_FALSE(image->WriteFieldImageGetMarkFromImage(nullptr));
    EXPECT_EQ(image->GetMarkRefusal(), "标记被图像边缘截断");
    EXPECT_TRUE(LogHas("CalculateCrossingMarkPosition Failed! 标记被图像边缘截断"));
    const MarkFieldItem after = marks->GetMarkFieldInfo().GetMarkInfoArray().at(0);
    EXPECT_EQ(std::make_pair(after.RealU, after.RealV), std::make_pair(before.RealU, before.RealV));
}

class MarkFromMockrigImage : public MarkScansOnPatternGenerator {
protected:
    void SetUp() override
    {
        // The simulator's specimen (1 um a pixel, centred under the beam) is the cross.
        const int side = 500;
        specimen = m_dir.writeFile("cross.bmp", GreyBmp(CrossGreys(side, 250, 250, 6, 30), side)).string();
        MarkScansOnPatternGenerator::SetUp();
    }
};

TEST_F(MarkFromMockrigImage, MarkFromAFrameJustScanned)
{
    std::shared_ptr<CWriteFieldImage> image;
    MeasureCentredCross(0.0, 0.0, 80.0f, *marks, *images, image);
}

}  // namespace

namespace {

// Crosses of arm widths from a tenth to nearly half of the picture, 20 px inside every edge,
// on a flat ground and on a linear shading of 60 greys, scanned by mockrig as its own process
// at 256 and 512 px: found within 2 px. Arms wider than a quarter of the picture were split by
// the ground's levelling: refused as several marks (0.26 of the side and over, 0 of 10) or as
// cut by the edge, where the cross lay 20 px inside it. Thin crosses (arms of 5 and 8 px) on a
// cos^4 vignette of 100 greys: found, or refused as not sure, never as several marks or cut.
TEST_F(MarkScans, CrossesOfAnyArmWidthScannedByMockrigAreFound)
{
    config.GetBaseSetting()->GreyScaleFactor = 1.0 / 257.0;
    config.GetBaseSetting()->PointDelay = 1000;  // ns: a frame of 512 lines in about a quarter second
    config.GetBaseSetting()->LineDelay = 0;
    constexpr double kField = 80.0;  // um scanned; mockrig's specimen spans its 100 um tile
    enum class Ground { Flat, Shaded, Vignette };
    struct Case {
        int side;
        Ground ground;
        double width;  // of the arms: of the side, or in px from 1 up
    };
    std::vector<Case> cases;
    for (int side : {256, 512})
        for (Ground ground : {Ground::Flat, Ground::Shaded})
            for (double width : {0.1, 0.3, 0.45})
                cases.push_back({side, ground, width});
    cases.push_back({256, Ground::Vignette, 5});
    cases.push_back({256, Ground::Vignette, 8});
    int round = 0;
    for (const Case& k : cases) {
        const int side = k.side;
        SCOPED_TRACE(testing::Message() << side << " px, ground " << int(k.ground) << ", arms " << k.width);
        // The specimen: the picture scanned in its middle 80 of 100 um, 1.25 times its side.
        const int pad = side / 8, n = side + 2 * pad;
        const double c = (side - 1) / 2.0, arm = c - 20;
        const double half = k.width < 1 ? k.width * side / 2.0 : k.width / 2.0;
        const double rmax = std::hypot(c, c), corner = std::pow(std::cos(std::atan(1.0)), 4);
        const double contrast = k.ground == Ground::Vignette ? 110 : 150;
        std::vector<uint8_t> greys(size_t(n) * n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double u = x - pad - c, v = y - pad - c;
                const bool on = (std::fabs(u) <= half && std::fabs(v) <= arm) ||
                                (std::fabs(v) <= half && std::fabs(u) <= arm);
                double ground = 30;
                if (k.ground == Ground::Shaded)
                    ground += 60.0 * std::clamp(double(x - pad) / (side - 1), 0.0, 1.0);
                if (k.ground == Ground::Vignette)
                    ground += 100.0 * std::max(0.0, std::pow(std::cos(std::atan(std::hypot(u, v) / rmax)), 4) - corner) /
                              (1 - corner);
                greys[size_t(y) * n + x] = uint8_t(std::lround(ground + (on ? contrast : 0)));
            }
        const std::filesystem::path specimen = m_dir.path() / ("specimen" + std::to_string(round) + ".bmp");
        std::ofstream(specimen, std::ios::binary) << GreyBmp(greys, n);
        imagingtest::MockrigProcess mockrig(m_dir.path() / ("mockrig" + std::to_string(round++)), specimen);
        ASSERT_GT(mockrig.pid, 0);
        ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return link.OpenNetwork("127.0.0.1", mockrig.trvPort); },
                                                 30000));
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        config.GetBaseSetting()->OpenNetworkModel = true;

        MarkFieldItem m;
        m.ID = m.PointID = 0;
        m.Attribute = "MN";
        m.SizeU = m.SizeV = float(kField);
        m.Resolution = uint32_t(side);
        marks->LoadMarkField(CMarkFieldInfo::MODE_MANUAL, {{0, m}});
        uint32_t id = 0;
        ASSERT_TRUE(images->CreateWriteFieldImage(0, false, id));
        std::shared_ptr<CWriteFieldImage> image = images->GetWriteFieldImage(id);
        int32_t pixels, w, left, top;
        ASSERT_TRUE(image->CalculationFieldImageSize(pixels, w, left, top));
        ASSERT_EQ(pixels, side);
        platform::DrawSurface surface(pixels, pixels);
        ASSERT_TRUE(image->InitWriteFieldImage(&surface, true));
        ASSERT_TRUE(imagingtest::WaitUntil(
            [&] { return marks->GetMarkFieldInfo().GetMarkInfoArray().at(0).Attribute == "MS"; }, 30000));
        const bool found = image->WriteFieldImageGetMarkFromImage(&surface);
        if (k.ground == Ground::Vignette && !found) {
            EXPECT_EQ(image->GetMarkRefusal(), "标记位置不可靠");
        } else {
            EXPECT_TRUE(found) << image->GetMarkRefusal();
            const MarkFieldItem measured = marks->GetMarkFieldInfo().GetMarkInfoArray().at(0);
            const double pixel = kField / side;
            EXPECT_NEAR(measured.RealU, 0.0, 2 * pixel);
            EXPECT_NEAR(measured.RealV, 0.0, 2 * pixel);
        }
        images->DestoryWriteFieldImage(id);
        link.CloseNetwork();
        config.GetBaseSetting()->OpenNetworkModel = false;
    }
}

}  // namespace

namespace {

// The pattern generator frozen (SIGSTOP by pid) under a scan: no line comes, and the scan used
// to stay "scanning" for ever. Now it fails after the line timeout: the scanning flag cleared,
// a stop sent, the reason for the window; a mark scan waiting on it ends with that reason, not
// as done. After a thaw the next scan starts and completes.
TEST_F(MarkScans, AScanOnAFrozenPatternGeneratorFailsAndTheNextStarts)
{
    imagingtest::MockrigProcess mockrig(m_dir.path() / "mockrig");
    ASSERT_GT(mockrig.pid, 0);
    ASSERT_TRUE(travine::test::WaitUntilTrue([&] { return link.OpenNetwork("127.0.0.1", mockrig.trvPort); }, 30000))
        << travine::test::ReadFile(m_dir.path() / "mockrig/mockrig.log");
    ASSERT_TRUE(link.Handshake());
    ASSERT_TRUE(link.InitAllFuncs());
    config.GetBaseSetting()->OpenNetworkModel = true;
    config.GetBaseSetting()->GreyScaleFactor = 1.0 / 257.0;
    config.GetImagingLimitsSetting()->ScanLineTimeout = 1500;

    // A mark scan whose image scans on the frozen generator.
    MarkFieldItem m;
    m.ID = m.PointID = 0;
    m.Attribute = "MN";
    m.SizeU = m.SizeV = 80.0f;
    m.Resolution = 64;
    marks->LoadMarkField(CMarkFieldInfo::MODE_MANUAL, {{0, m}});
    ASSERT_EQ(kill(mockrig.pid, SIGSTOP), 0);
    ASSERT_TRUE(marks->MarkFieldScanMark(CMarkFieldMgrImpl::SCAN_CURRENT, 0));
    ScanEvent e{};
    ASSERT_TRUE(queue.Pop(e, 20000));
    ASSERT_EQ(e.kind, ScanEvent::Open);
    OpenImage(e.mark);
    const uint32_t id = windows.at(0);
    std::shared_ptr<CWriteFieldImage> image = images->GetWriteFieldImage(id);
    ASSERT_TRUE(image->GetWriteFieldImageInfo().GetScanState().ScanningFlag);
    ASSERT_TRUE(travine::test::WaitUntilTrue(
        [&] { return !image->GetWriteFieldImageInfo().GetScanState().ScanningFlag; }, 60000))
        << "the scan stayed scanning on the frozen pattern generator";
    EXPECT_TRUE(LogHas("CWriteFieldImage::WatchScan No Line For"));
    EXPECT_EQ(image->TakeScanFailure(), "扫描失败：图形发生器无响应");
    EXPECT_EQ(image->TakeScanFailure(), "");  // shown once
    EXPECT_TRUE(ScanIdle());
    EXPECT_EQ(marks->GetScanFailure(), "扫描失败：图形发生器无响应");
    EXPECT_EQ(marks->GetMarkFieldInfo().GetMarkInfoArray().at(0).Attribute.find("MS"), std::string::npos);
    EXPECT_EQ(images->ScanningImageOtherThan(0), 0u);

    // Thawed: the next scan starts and ends with its frame.
    ASSERT_EQ(kill(mockrig.pid, SIGCONT), 0);
    const size_t logged = LogText().size();
    ASSERT_TRUE(image->WriteFieldImageSingleFieldScan()) << image->GetScanRefusal();
    ASSERT_TRUE(travine::test::WaitUntilTrue(
        [&] { return !image->GetWriteFieldImageInfo().GetScanState().ScanningFlag; }, 60000));
    EXPECT_EQ(LogText().find("WatchScan No Line For", logged), std::string::npos);
    EXPECT_EQ(image->TakeScanFailure(), "");
    EXPECT_EQ(image->GetWriteFieldImageInfo().GetCollectionDisplayArray().size(), 64u * 64u);
    link.CloseNetwork();
}

}  // namespace
