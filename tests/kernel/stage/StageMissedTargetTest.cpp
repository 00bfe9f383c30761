// Moves that end without reaching their target, on each driver against its stand-in controller
// in a process of its own: the field step stopped, its controller killed and another one started
// at its address, its controller frozen and the step stopped. After each, the layer started again
// is written with every field at its layout place from where the stage stands, and a panel step
// after the same fault on a panel move moves exactly the step. Where the stage stood and the
// targets it was sent are read from the controller's own record.
#include "StageTestSupport.h"
#include "StandInProcesses.h"

#include "exposure/ExposureControl.h"
#include "exposure/ExposureGraphicDataLog.h"
#include "exposure/ExposureStage.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "stage/ACSPLStageControl.h"
#include "stage/KDT105StageControl.h"
#include "stage/PPX50StageControl.h"

#include "kernel/exposure_db/ExposureDbFixture.h"
#include "kernel/exposure_db/ExposureLayerWriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace Travine;
using namespace standin;
using stagetest::WaitUntil;

namespace {

using Place = std::pair<double, double>;

// A stand-in controller of one driver kind, in a process of its own, started again at the same
// address after a kill; and how to read its record.
class StandIn {
public:
    virtual ~StandIn() = default;
    virtual const char* Name() const = 0;
    // Starts a fresh controller (standing at 0, 0) at the address of the last one.
    virtual ::testing::AssertionResult Start(const std::filesystem::path& output) = 0;
    // The driver's settings for it, and its waits at the stand-in's pace.
    virtual void Configure(CSystemConfig& config) = 0;
    virtual void Tune(StageControlBase* driver) = 0;
    // Where the stage stood at the end of the record, and the targets a record holds, in mm.
    virtual Place PlaceIn(const std::string& record) const = 0;
    virtual std::vector<Place> TargetsIn(const std::string& record) const = 0;
    // Where the stage stood when the first target after offset `from` reached the controller
    // (the end of the record when none did). The stand-ins print what they did after the fact:
    // the record up to a moment may lack the last positions read before it.
    Place PlaceBeforeFirstTarget(const std::string& record, size_t from) const
    {
        size_t end = record.size();
        for (size_t at = from; at < record.size();) {
            const size_t eol = std::min(record.find('\n', at), record.size());
            if (!TargetsIn(record.substr(at, eol - at + 1)).empty()) {
                end = at;
                break;
            }
            at = eol + 1;
        }
        return PlaceIn(record.substr(0, end));
    }
    stagetest::PeerProcess& Peer() { return *peer; }
    void Kill() { peer->Kill(); }

protected:
    std::unique_ptr<stagetest::PeerProcess> peer;
};

class PPX50StandIn : public StandIn {
public:
    PPX50StandIn() : m_link("/dev/shm/travine-missed-ppx50-" + std::to_string(::getpid())) {}
    ~PPX50StandIn() override { std::filesystem::remove(m_link); }
    const char* Name() const override { return "PPX50"; }
    ::testing::AssertionResult Start(const std::filesystem::path& output) override
    {
        peer = std::make_unique<PPX50Process>(output, 0.02);
        if (!peer->ok())
            return ::testing::AssertionFailure() << peer->Output();
        // The controller reached through a stable name, as a USB adapter appears under its own.
        const std::string next = m_link + ".next";
        std::filesystem::remove(next);
        std::filesystem::create_symlink(peer->ReadyText(), next);
        std::filesystem::rename(next, m_link);
        return ::testing::AssertionSuccess();
    }
    void Configure(CSystemConfig& config) override
    {
        UsePPX50StandIn(config, m_link);
        config.GetPPX50Setting()->PosMaxLimit = 25.0;
        config.GetPPX50Setting()->PosMinLimit = -25.0;
    }
    void Tune(StageControlBase* driver) override { TuneForTheStandIn(dynamic_cast<CPPX50StageControl*>(driver)); }
    Place PlaceIn(const std::string& record) const override
    {
        Place at{0.0, 0.0};
        ForEach(record, [&](const std::string&, const PPX50State& s) { at = {s.x, s.y}; });
        return at;
    }
    std::vector<Place> TargetsIn(const std::string& record) const override
    {
        // The Y axis's MVA is the second of a move: after it the controller holds both targets.
        std::vector<Place> out;
        ForEach(record, [&](const std::string& command, const PPX50State& s) {
            if (command.rfind("2MVA", 0) == 0)
                out.emplace_back(s.targetX, s.targetY);
        });
        return out;
    }

private:
    template <typename F>
    static void ForEach(const std::string& record, F f)
    {
        std::istringstream in(record);
        for (std::string line; std::getline(in, line);) {
            PPX50State s;
            const size_t at = line.find(" x ");
            if (line.rfind("cmd ", 0) == 0 && at != std::string::npos &&
                std::sscanf(line.c_str() + at, " x %lf y %lf tx %lf ty %lf t %lld", &s.x, &s.y, &s.targetX, &s.targetY,
                            &s.at) == 5)
                f(line.substr(4, at - 4), s);
        }
    }
    std::string m_link;
};

class GalilStandIn : public StandIn {
public:
    static constexpr double kCountsPerMm = 200000.0;  // [KDT105] DL 200 counts per micrometre
    const char* Name() const override { return "KDT105"; }
    ::testing::AssertionResult Start(const std::filesystem::path& output) override
    {
        std::vector<std::string> args;
        if (m_port != 0)
            args = {"galil-port", std::to_string(m_port)};
        peer = std::make_unique<stagetest::PeerProcess>(MOCKRIG_PEER_HOST, args, output, "ports");
        unsigned trv = 0, galil = 0;
        if (!peer->ok() || std::sscanf(peer->ReadyText().c_str(), "%u %u", &trv, &galil) != 2 || galil == 0)
            return ::testing::AssertionFailure() << peer->Output();
        if (m_port != 0 && galil != m_port)
            return ::testing::AssertionFailure() << "the new controller listens on " << galil << ", not " << m_port;
        m_port = galil;
        return ::testing::AssertionSuccess();
    }
    void Configure(CSystemConfig& config) override
    {
        BaseConfig* b = config.GetBaseSetting();
        b->OpenWorkstageModel = true;
        b->Type = 2;
        KDT105Config* k = config.GetKDT105Setting();
        k->OpenModel = true;
        k->IP = "127.0.0.1:" + std::to_string(m_port);
        k->DL = 200;
        k->AC = "256000";
        k->DC = "256000";
        k->SP = "20000";
        k->PosDelay = 20;
        k->PosMaxLimit = 25.0;
        k->PosMinLimit = -25.0;
    }
    void Tune(StageControlBase* driver) override
    {
        auto* d = dynamic_cast<KDT105StageControl*>(driver);
        d->SetIdleExtraDelay(0);
        d->SetNotifyDelay(0);
        d->SetReplyTimeout(1000);
        d->Transport().SetQuietTime(50);
        d->SetStopTimeout(1500);
        d->SetReconnectDelays(50, 200);
        d->m_stageInfo.SetArrivalPause(0);
        // 400 um/s in every band: a field step of 200 um takes half a second.
        STRUCT_STAGE_SPEED_PARAM speed = d->m_stageInfo.GetStageSpeedX();
        speed.m_uiSpeed1 = speed.m_uiSpeed2 = speed.m_uiSpeed3 = 400;
        d->m_stageInfo.SetStageSpeedX(speed);
        d->m_stageInfo.SetStageSpeedY(speed);
    }
    Place PlaceIn(const std::string& record) const override
    {
        Place at{0.0, 0.0};
        ForEach(record, "KDT105 TPXY -> ", [&](double x, double y) { at = {x, y}; });
        return at;
    }
    std::vector<Place> TargetsIn(const std::string& record) const override
    {
        std::vector<Place> out;
        ForEach(record, "KDT105 PA ", [&](double x, double y) { out.emplace_back(x, y); });
        return out;
    }

private:
    template <typename F>
    static void ForEach(const std::string& record, const std::string& prefix, F f)
    {
        std::istringstream in(record);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) != 0)
                continue;
            char* end = nullptr;
            const long a = std::strtol(line.c_str() + prefix.size(), &end, 10);
            if (!end || *end != ',')
                continue;
            const long b = std::strtol(end + 1, nullptr, 10);
            f(double(a) / kCountsPerMm, double(b) / kCountsPerMm);
        }
    }
    unsigned m_port = 0;
};

class AcsStandIn : public StandIn {
public:
    const char* Name() const override { return "ACS"; }
    ::testing::AssertionResult Start(const std::filesystem::path& output) override
    {
        std::vector<std::string> args{"acs", "1500"};
        if (m_port != 0)
            args.push_back(std::to_string(m_port));
        peer = std::make_unique<stagetest::PeerProcess>(STAGE_STANDIN, args, output, "port");
        if (!peer->ok())
            return ::testing::AssertionFailure() << peer->Output();
        m_port = uint16_t(std::stoi(peer->ReadyText()));
        return ::testing::AssertionSuccess();
    }
    void Configure(CSystemConfig& config) override
    {
        BaseConfig* b = config.GetBaseSetting();
        b->OpenWorkstageModel = true;
        b->Type = 3;
        stagetest::UseFakeAcsController(config.GetACSPLSetting(), m_port);
        config.GetACSPLSetting()->Requestimeout = 1000;
        config.GetACSPLSetting()->PosDelay = 20;
    }
    void Tune(StageControlBase* driver) override
    {
        auto* d = dynamic_cast<ACSPLStageControl*>(driver);
        d->SetIdleExtraDelay(0);
        d->SetNotifyDelay(0);
        d->m_stageInfo.SetArrivalPause(0);
        STRUCT_STAGE_LBC_SETTING s = d->m_stageInfo.GetLBCSettingInfo();
        s.m_dbStableTime = 0.0;
        d->m_stageInfo.SetLBCSettingInfo(s);
    }
    Place PlaceIn(const std::string& record) const override
    {
        Place at{0.0, 0.0};
        std::istringstream in(record);
        for (std::string line; std::getline(in, line);) {
            double x = 0, y = 0;
            if (std::sscanf(line.c_str(), "pos %lf %lf", &x, &y) == 2)
                at = {x, y};
        }
        return at;
    }
    std::vector<Place> TargetsIn(const std::string& record) const override
    {
        std::vector<Place> out;
        const std::string prefix = "cmd PTP (0,1), ";
        std::istringstream in(record);
        for (std::string line; std::getline(in, line);) {
            double x = 0, y = 0;
            if (line.rfind(prefix, 0) == 0 && std::sscanf(line.c_str() + prefix.size(), "%lf, %lf", &x, &y) == 2)
                out.emplace_back(x, y);
        }
        return out;
    }

private:
    uint16_t m_port = 0;
};

enum class Fault { Stop, KillAndNewController, FreezeThenStop };

const char* FaultName(Fault f)
{
    switch (f) {
    case Fault::Stop:
        return "stop mid-step";
    case Fault::KillAndNewController:
        return "kill and new controller";
    case Fault::FreezeThenStop:
        return "freeze then stop";
    }
    return "";
}

class StageMissedTarget : public travine::test::ExposureDbTest {
protected:
    static constexpr uint64_t kLayer = 7;
    static constexpr double kField = 0.2;  // mm: main fields of 200 um

    void SetUp() override
    {
        ExposureDbTest::SetUp();
        BaseConfig* b = config.GetBaseSetting();
        b->OpenExposureModel = false;  // the dry run: the stage is what the job waits on
        b->MaxFTValue = 200.0;
        b->MinFTValue = -200.0;
        CCoordinateAdjustInfo::SetInstance(adjust);
        CExposureStage::SetInstance(nullptr);
        exposure.SetExposureUIEvent(tips);
        ExposureWorkerTimings t;
        t.DwellSettleMs = 1;
        t.ReplyPollMs = 10;
        t.OfflineSubFieldMs = 1;
        t.StagePollMs = 5;
        exposure.SetTimings(t);
        travine::test::WriteExposureLayer(kLayer, 2, [](int, int) { return travine::test::EveryRecordKind(); });
    }
    void TearDown() override
    {
        if (standIn)
            standIn->Peer().Resume();
        exposure.UnInit();
        if (mgr)
            mgr->UnInit();
        mgr.reset();
        standIn.reset();
        CCoordinateAdjustInfo::SetInstance(nullptr);
        ExposureDbTest::TearDown();
    }
    std::filesystem::path NextOutput() { return m_dir.path() / ("controller-" + std::to_string(++m_outputs) + ".out"); }
    void Bring(std::unique_ptr<StandIn> s)
    {
        standIn = std::move(s);
        ASSERT_TRUE(standIn->Start(NextOutput()));
        standIn->Configure(config);
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetFieldStepGiveUp([this] { return exposure.GetExposureControlInfo().IsStopExposure(); });
        driver = mgr->CreateStageControl();
        ASSERT_NE(driver, nullptr);
        standIn->Tune(driver);
        ASSERT_TRUE(mgr->Init());
        ASSERT_NO_FATAL_FAILURE(AwaitStanding("the stage did not come up"));
        ASSERT_TRUE(exposure.Init());
        exposure.GetExposureControlInfo().InitExposureLayers();
        exposure.GetExposureControlInfo().SetSelectLayerId(int32_t(kLayer));
    }
    CStageControlInfoCache& Cache() { return driver->m_stageInfo; }
    // The link up, the controller answering, the stage standing and its place read.
    void AwaitStanding(const std::string& what)
    {
        ASSERT_TRUE(WaitUntil(
            [&] {
                return !mgr->IsLinkDown() && !mgr->IsNotAnswering() && !Cache().IsMoving() &&
                       Cache().GetRunState() == 0 && !Cache().IsTargetPending() && Cache().IsPositionReadSinceRest();
            },
            60000))
            << what << "; the controller's record:\n"
            << Tail(standIn->Peer().Output());
    }
    static std::string Tail(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }
    std::string TipText()
    {
        std::lock_guard<std::mutex> lock(tips->mutex);
        return ::testing::PrintToString(tips->tips);
    }
    std::string LastTip()
    {
        std::lock_guard<std::mutex> lock(tips->mutex);
        return tips->tips.empty() ? std::string() : tips->tips.back();
    }
    // A move under way and partway to its target (the controller's X going from `from`).
    void AwaitPartway(double from, double to)
    {
        const double third = from + (to - from) / 3.0;
        ASSERT_TRUE(WaitUntil([&] {
            const double x = Cache().GetStageStateInfo().m_dbCurGX;
            return Cache().IsMoving() && (to > from ? x >= third : x <= third) && std::fabs(x - to) > 0.01;
        }, 60000)) << "no move got partway; X at " << Cache().GetStageStateInfo().m_dbCurGX << "\n"
                   << Tail(standIn->Peer().Output());
    }
    // The fault in the middle of a move: stop is the stop of the job or of the panel.
    void Inflict(Fault fault, const std::function<void()>& stop)
    {
        switch (fault) {
        case Fault::Stop:
            stop();
            break;
        case Fault::KillAndNewController:
            standIn->Kill();
            ASSERT_TRUE(WaitUntil([&] { return mgr->IsLinkDown(); }, 60000)) << "the lost controller was not seen";
            ASSERT_TRUE(standIn->Start(NextOutput()));
            break;
        case Fault::FreezeThenStop:
            ASSERT_TRUE(standIn->Peer().Freeze());
            stop();
            break;
        }
    }
    void StopJob()
    {
        exposure.StopExposure();
        ASSERT_TRUE(WaitUntil([&] { return !exposure.IsExposureRunning(); }, 60000)) << TipText();
    }
    static void ExpectPlaces(const std::vector<Place>& got, const std::vector<Place>& expected, const std::string& what)
    {
        ASSERT_EQ(got.size(), expected.size()) << what << ": " << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].first, expected[i].first, 1e-4) << what << ", target " << i;
            EXPECT_NEAR(got[i].second, expected[i].second, 1e-4) << what << ", target " << i;
        }
    }
    void RunCase(Fault fault);

    CSystemConfig config;
    CPGNetwork link;
    CScanFieldAdjust scanAdjust{&config, &link};
    CExposureGraphicDataLog graphicLog{&config};
    CExposureControl exposure{&config, &link, &scanAdjust, &graphicLog};
    std::shared_ptr<stagetest::FakeCoordinateAdjust> adjust = std::make_shared<stagetest::FakeCoordinateAdjust>(
        stagetest::IdentityTransform(), stagetest::IdentityTransform());
    std::unique_ptr<StandIn> standIn;
    std::unique_ptr<CStageControlMgr> mgr;
    StageControlBase* driver = nullptr;
    std::shared_ptr<ExposureTips> tips = std::make_shared<ExposureTips>();
    int m_outputs = 0;
};

void StageMissedTarget::RunCase(Fault fault)
{
    SCOPED_TRACE(std::string(standIn->Name()) + ", " + FaultName(fault));
    // The layer's first field step is cut short by the fault.
    const Place start = standIn->PlaceIn(standIn->Peer().Output());
    ASSERT_TRUE(exposure.SingleFieldExposure()) << exposure.GetStartRefusal();
    ASSERT_NO_FATAL_FAILURE(AwaitPartway(start.first, start.first + kField));
    ASSERT_NO_FATAL_FAILURE(Inflict(fault, [&] { StopJob(); }));
    ASSERT_TRUE(WaitUntil([&] { return !exposure.IsExposureRunning(); }, 60000)) << TipText();
    standIn->Peer().Resume();
    ASSERT_NO_FATAL_FAILURE(AwaitStanding("the stage did not stand after the fault"));

    // Started again, the layer is written from where the stage stands, each field at its place.
    const size_t mark = standIn->Peer().Output().size();
    ASSERT_TRUE(exposure.SingleFieldExposure()) << exposure.GetStartRefusal();
    ASSERT_TRUE(WaitUntil([&] { return !exposure.IsExposureRunning(); }, 120000)) << TipText();
    EXPECT_EQ(LastTip(), "曝光结束") << TipText();
    const Place stood = standIn->PlaceBeforeFirstTarget(standIn->Peer().Output(), mark);
    const std::string after = standIn->Peer().Output().substr(mark);
    ExpectPlaces(standIn->TargetsIn(after),
                 {{stood.first + kField, stood.second},
                  {stood.first + kField, stood.second + kField},
                  {stood.first, stood.second + kField}},
                 "the restarted layer's field steps from " + ::testing::PrintToString(stood));

    // A panel move cut short the same way; the panel's step then moves exactly the step.
    ASSERT_NO_FATAL_FAILURE(AwaitStanding("the stage did not stand after the layer"));
    const Place from = standIn->PlaceIn(standIn->Peer().Output());
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(from.first + 1.0, from.second + 1.0));
    ASSERT_NO_FATAL_FAILURE(AwaitPartway(from.first, from.first + 1.0));
    ASSERT_NO_FATAL_FAILURE(Inflict(fault, [&] { EXPECT_TRUE(mgr->Stop()); }));
    standIn->Peer().Resume();
    // The step is asked for as soon as the stage takes moves, its place perhaps not read yet:
    // the step waits for it.
    ASSERT_TRUE(WaitUntil([&] { return !mgr->IsLinkDown() && !Cache().IsMoving() && Cache().GetRunState() == 0; }, 60000))
        << "the stage did not stand after the panel move's fault";
    const size_t panelMark = standIn->Peer().Output().size();
    STRUCT_STAGE_STEP_UI_PARAM step;
    step.m_usStepDirection = 4;  // +X
    step.m_bIsUV = false;
    step.m_dbStepXU = 0.5;
    step.m_dbStepYV = 0.5;
    Cache().SetStageStepParam(step);
    ASSERT_TRUE(mgr->StageControlMoveByStepUI());
    ASSERT_NO_FATAL_FAILURE(AwaitStanding("the panel step did not end"));
    ASSERT_TRUE(WaitUntil([&] { return !standIn->TargetsIn(standIn->Peer().Output().substr(panelMark)).empty(); }));
    const Place before = standIn->PlaceBeforeFirstTarget(standIn->Peer().Output(), panelMark);
    ExpectPlaces(standIn->TargetsIn(standIn->Peer().Output().substr(panelMark)), {{before.first + 0.5, before.second}},
                 "the panel step from " + ::testing::PrintToString(before));
    const auto arrived = [&] {
        const Place now = standIn->PlaceIn(standIn->Peer().Output());
        return std::fabs(now.first - before.first - 0.5) < 1e-4 && std::fabs(now.second - before.second) < 1e-4;
    };
    EXPECT_TRUE(WaitUntil(arrived)) << "the stage stands at " << ::testing::PrintToString(standIn->PlaceIn(standIn->Peer().Output()));
}

TEST_F(StageMissedTarget, PPX50)
{
    for (const Fault fault : {Fault::Stop, Fault::KillAndNewController, Fault::FreezeThenStop}) {
        ASSERT_NO_FATAL_FAILURE(Bring(std::make_unique<PPX50StandIn>()));
        ASSERT_NO_FATAL_FAILURE(RunCase(fault));
        TearDown();
        SetUp();
    }
}

TEST_F(StageMissedTarget, KDT105)
{
    for (const Fault fault : {Fault::Stop, Fault::KillAndNewController, Fault::FreezeThenStop}) {
        ASSERT_NO_FATAL_FAILURE(Bring(std::make_unique<GalilStandIn>()));
        ASSERT_NO_FATAL_FAILURE(RunCase(fault));
        TearDown();
        SetUp();
    }
}

TEST_F(StageMissedTarget, ACS)
{
    for (const Fault fault : {Fault::Stop, Fault::KillAndNewController, Fault::FreezeThenStop}) {
        ASSERT_NO_FATAL_FAILURE(Bring(std::make_unique<AcsStandIn>()));
        ASSERT_NO_FATAL_FAILURE(RunCase(fault));
        TearDown();
        SetUp();
    }
}

}  // namespace

namespace {

// A controller frozen while the stage stands falls silent within two poll periods (a second at
// least), and a start on it is refused before anything goes out: no field step reaches the
// controller once it answers again.
TEST_F(StageMissedTarget, AStartOnAFrozenStageIsRefused)
{
    std::vector<std::function<std::unique_ptr<StandIn>()>> kinds{
        [] { return std::make_unique<PPX50StandIn>(); }, [] { return std::make_unique<GalilStandIn>(); },
        [] { return std::make_unique<AcsStandIn>(); }};
    for (const auto& make : kinds) {
        ASSERT_NO_FATAL_FAILURE(Bring(make()));
        SCOPED_TRACE(standIn->Name());
        const size_t mark = standIn->Peer().Output().size();
        ASSERT_TRUE(standIn->Peer().Freeze());
        const auto frozen = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitUntil([&] { return mgr->IsNotAnswering(); }, 60000)) << "the frozen controller is not seen silent";
        std::printf("[ figure ] the frozen %s controller was seen silent after %lld ms\n", standIn->Name(),
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen).count());
        EXPECT_FALSE(exposure.SingleFieldExposure());
        EXPECT_EQ(exposure.GetStartRefusal(), "工件台无应答，曝光被拒绝");
        EXPECT_FALSE(exposure.IsExposureRunning());
        standIn->Peer().Resume();
        ASSERT_NO_FATAL_FAILURE(AwaitStanding("the controller did not answer again"));
        EXPECT_TRUE(standIn->TargetsIn(standIn->Peer().Output().substr(mark)).empty());
        EXPECT_EQ(stagetest::CountOf(TipText(), "曝光开始"), 0u) << TipText();
        TearDown();
        SetUp();
    }
}

// 停止曝光 on a Galil controller frozen in the middle of a field step, and the shut-down of the
// exposure and then of the stage (the kernel's order), end the job within a second; the stop
// that the controller did not confirm is recorded so, in the log and as a tip.
TEST_F(StageMissedTarget, StopAndShutDownOnAFrozenGalilEndTheJobWithinASecond)
{
    for (const bool shutDown : {false, true}) {
        SCOPED_TRACE(shutDown ? "shut-down" : "停止曝光");
        ASSERT_NO_FATAL_FAILURE(Bring(std::make_unique<GalilStandIn>()));
        ASSERT_TRUE(exposure.SingleFieldExposure()) << exposure.GetStartRefusal();
        ASSERT_NO_FATAL_FAILURE(AwaitPartway(0.0, kField));
        ASSERT_TRUE(standIn->Peer().Freeze());
        const auto asked = std::chrono::steady_clock::now();
        if (shutDown) {
            exposure.UnInit();
            mgr->UnInit();
        } else {
            exposure.StopExposure();
            ASSERT_TRUE(WaitUntil([&] { return !exposure.IsExposureRunning(); }, 60000)) << TipText();
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        std::printf("[ figure ] %s on a frozen Galil controller ended the job in %lld ms\n",
                    shutDown ? "the shut-down" : "停止曝光", (long long)took);
        EXPECT_LE(took, 1000) << "the job outlasted its stop by more than a second";
        EXPECT_FALSE(exposure.IsExposureRunning());
        if (!shutDown) {
            EXPECT_EQ(LastTip(), "曝光停止") << TipText();
            EXPECT_EQ(stagetest::CountOf(TipText(), "工件台停止未确认"), 1u) << TipText();
            EXPECT_EQ(stagetest::CountOf(LogText(), "The Stop Is Not Confirmed"), 1u);
            // The stop stays with the stage: once its controller answers, it stands.
            standIn->Peer().Resume();
            ASSERT_NO_FATAL_FAILURE(AwaitStanding("the stop was not carried out once the controller answered"));
        }
        TearDown();
        SetUp();
    }
}

}  // namespace
