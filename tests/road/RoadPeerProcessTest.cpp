// The road against the simulator's peers in a process of their own, frozen with SIGSTOP and
// resumed with SIGCONT by its process id, as a machine whose controllers hang under a running
// job. One kernel per process (CTest runs each case on its own).
#include "RoadSupport.h"

#include "kernel/stage/MockrigProcess.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace Travine;
using interfacetest::StartUpTest;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLayer = road::kFirstLayerId;
constexpr double kSide = 200000;
constexpr double kMainField = 100000;
constexpr double kSubField = 50000;

// One exposure packet as the peer process printed it.
struct Packet {
    long long n = 0;
    long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int movingAtStart = 0, movingAtEnd = 0, ended = 0;
};

class RoadPeerProcess : public StartUpTest {
protected:
    void StartKernel()
    {
        rig = std::make_unique<stagetest::MockrigProcess>(MOCKRIG_PEER_HOST, dir.path() / "mockrig.out");
        ASSERT_TRUE(rig->ok()) << rig->Output();
        dir.writeFile("System/System.ini", road::RoadIni(uint16_t(rig->trvPort()), uint16_t(rig->galilPort())));
        gds = (dir.path() / "layouts" / "road.gds").string();
        fs::create_directories(dir.path() / "layouts");
        ASSERT_TRUE(road::WriteLayout(gds, road::LayoutPlan{}));
        Construct();
        ASSERT_EQ(Init(), TRAVINE_INIT_OK);
        roadRun = std::make_unique<road::Road>();
        ASSERT_TRUE(road::SetStageSpeeds(1000));
        ASSERT_EQ(roadRun->Open(gds, "TOP"), "");
        ASSERT_EQ(roadRun->Convert(kLayer, kSide, kSide, kMainField, kSubField), "");
    }
    void TearDown() override
    {
        if (rig)
            rig->Resume();
        roadRun.reset();
        CExposureControl::GetInstance()->SetTimings(ExposureWorkerTimings{});
        StartUpTest::TearDown();
        rig.reset();
    }
    std::vector<Packet> Packets() const
    {
        std::vector<Packet> out;
        std::istringstream in(rig->Output());
        for (std::string line; std::getline(in, line);) {
            Packet p;
            if (std::sscanf(line.c_str(), "packet %lld start %lld,%lld %d end %lld,%lld %d %d", &p.n, &p.x0, &p.y0,
                            &p.movingAtStart, &p.x1, &p.y1, &p.movingAtEnd, &p.ended) == 8)
                out.push_back(p);
        }
        return out;
    }
    bool WaitForRig(const std::string& fragment, size_t count, int timeoutMs = 60000) const
    {
        return interfacetest::WaitUntil([&] { return rig->Count(fragment) >= count; }, timeoutMs);
    }
    void ExpectEveryPacketOnAStandingStage() const
    {
        const std::vector<Packet> packets = Packets();
        EXPECT_FALSE(packets.empty()) << "the peers printed no packet";
        for (const Packet& p : packets) {
            EXPECT_FALSE(p.movingAtStart) << "packet " << p.n << " began on a moving stage";
            EXPECT_FALSE(p.movingAtEnd) << "packet " << p.n << " ended on a moving stage";
            EXPECT_TRUE(p.x0 == p.x1 && p.y0 == p.y1) << "packet " << p.n << " was drawn while the stage travelled from ("
                                                      << p.x0 << ", " << p.y0 << ") to (" << p.x1 << ", " << p.y1 << ")";
        }
    }
    std::string Tips() const { return ::testing::PrintToString(roadRun->exposure->events.Items()); }
    static CTravineStageControlInterface* StageFacade() { return CTravineStageControlInterface::GetInstance(); }

    std::string gds;
    std::unique_ptr<stagetest::MockrigProcess> rig;
    std::unique_ptr<road::Road> roadRun;
};

// The controller freezes in the middle of a field step for longer than the step's bound: the
// job fails and gives the move up. A start given while it is still frozen is refused, the
// controller not answering (the stage's place is one read before the freeze, and the frozen
// controller may still be moving); once it answers again the layer is written where it stopped,
// on a stage that never moves under a packet.
TEST_F(RoadPeerProcess, AStartAfterAStepGivenUpOnAFrozenControllerIsRefusedUntilItAnswers)
{
    StartKernel();
    ExposureWorkerTimings timings;
    timings.StageMoveMarginMs = 1000;
    CExposureControl::GetInstance()->SetTimings(timings);
    road::Recorder& tips = roadRun->exposure->events;
    ASSERT_TRUE(road::SetStageSpeeds(50));  // the 100 um step takes 2 s
    ASSERT_EQ(roadRun->Start(kLayer), "");
    ASSERT_TRUE(WaitForRig("KDT105 PA ", 1));
    ASSERT_TRUE(interfacetest::WaitUntil([] { return StageFacade()->IsStageMoving(); }));
    ASSERT_TRUE(rig->Freeze());
    ASSERT_TRUE(tips.WaitFor("曝光失败：工件台移动超时", 1, std::chrono::seconds(60))) << Tips();
    ASSERT_TRUE(interfacetest::WaitUntil([&] { return !roadRun->Exposure()->IsExposureRunning(); }, 60000));

    timings.StageMoveMarginMs = 600000;
    CExposureControl::GetInstance()->SetTimings(timings);
    ASSERT_TRUE(road::SetStageSpeeds(1000));
    const std::string fieldLine = "CExposureControl::DealMainField rowMF = 0, colMF = 0!";
    const size_t fieldsBefore = interfacetest::CountOf(LogText(), fieldLine);
    ASSERT_TRUE(interfacetest::WaitUntil([] { return CStageControlMgr::GetInstance()->IsNotAnswering(); }, 60000));
    EXPECT_EQ(roadRun->Start(kLayer), "the exposure was refused");
    EXPECT_EQ(CExposureControl::GetInstance()->GetStartRefusal(), "工件台无应答，曝光被拒绝");
    EXPECT_EQ(interfacetest::CountOf(LogText(), fieldLine), fieldsBefore)
        << "the first field went out while the controller was frozen";
    rig->Resume();
    ASSERT_TRUE(interfacetest::WaitUntil([] { return !CStageControlMgr::GetInstance()->IsNotAnswering(); }, 60000));
    ASSERT_TRUE(interfacetest::WaitUntil([] { return !StageFacade()->IsStageMoving(); }, 60000));
    ASSERT_EQ(roadRun->Start(kLayer), "");
    ASSERT_TRUE(tips.WaitFor(road::kTipFinished, 1, std::chrono::seconds(120))) << Tips();
    ASSERT_TRUE(interfacetest::WaitUntil([&] { return !roadRun->Exposure()->IsExposureRunning(); }, 60000));
    EXPECT_EQ(tips.Count(road::kTipStarted), 2u) << Tips();
    ExpectEveryPacketOnAStandingStage();
    UnInitAndCheck();
}

}  // namespace
