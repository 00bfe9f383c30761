// The whole road without hardware: a layout written by the GDSII writer is opened, one layer is
// converted and exposed through the kernel-interface facades, against the simulator's pattern
// generator and Galil stage started in-process. One kernel per process (CTest runs each case on
// its own).
#include "RoadSupport.h"

#include "exposure/PGNetwork.h"
#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"

#include "SimulatedStage.h"
#include "TrvTcpServer.h"

#include <QRegularExpression>

#include <algorithm>
#include <filesystem>

using namespace Travine;
using interfacetest::CountOf;
using interfacetest::IniOptions;
using interfacetest::StartUpTest;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLayer = road::kFirstLayerId;
constexpr double kSide = 200000;       // 2 x 2 main fields
constexpr double kMainField = 100000;  // nm
constexpr double kSubField = 50000;    // 2 x 2 sub fields per main field
constexpr double kCountsPerMm = 200000;  // the KDT105's encoder

struct PeerLine {
    size_t index;
    QString text;
};

class RoadTest : public StartUpTest {
protected:
    // Peers, settings with network, exposure frames and the Galil stage on, the layout, Init.
    void StartKernel()
    {
        IniOptions o;
        StartPeers(o, true, true);
        dir.writeFile("System/System.ini", road::RoadIni(o.trvPort, o.galilPort));
        gds = (dir.path() / "layouts" / "road.gds").string();
        fs::create_directories(dir.path() / "layouts");
        ASSERT_TRUE(road::WriteLayout(gds, road::LayoutPlan{}));
        Construct();
        ASSERT_EQ(Init(), TRAVINE_INIT_OK);
        connectedTrv = connectedGalil = true;
        roadRun = std::make_unique<road::Road>();
        ASSERT_TRUE(road::SetStageSpeeds(1000));
    }

    void OpenAndConvert()
    {
        ASSERT_EQ(roadRun->Open(gds, "TOP"), "");
        ASSERT_EQ(roadRun->Convert(kLayer, kSide, kSide, kMainField, kSubField), "");
    }

    void TearDown() override
    {
        roadRun.reset();
        Travine::CExposureControl::GetInstance()->SetTimings(ExposureWorkerTimings{});
        StartUpTest::TearDown();
    }

    // Peer log lines from index `from` on that contain fragment, with their index.
    std::vector<PeerLine> PeerLines(size_t from, const QString& fragment) const
    {
        const QStringList lines = host.logLines();
        std::vector<PeerLine> out;
        for (qsizetype i = qsizetype(from); i < lines.size(); ++i)
            if (lines[i].contains(fragment))
                out.push_back({size_t(i), lines[i]});
        return out;
    }

    // Every exposure packet mockrig ran from packet `from` on began and was answered on a
    // stage that stood, at one place.
    void ExpectEveryPacketOnAStandingStage(qsizetype from = 0) const
    {
        const auto places = host.packetStagePlaces();
        for (qsizetype i = from; i < places.size(); ++i) {
            const mockrig::PacketStagePlace& p = places[i];
            EXPECT_FALSE(p.movingAtStart) << "packet " << i << " began on a moving stage";
            EXPECT_FALSE(p.movingAtEnd) << "packet " << i << " ended on a moving stage";
            EXPECT_EQ(p.startCounts, p.endCounts) << "packet " << i << " was drawn while the stage travelled from ("
                                                  << p.startCounts.x() << ", " << p.startCounts.y() << ") to ("
                                                  << p.endCounts.x() << ", " << p.endCounts.y() << ")";
        }
    }

    mockrig::SimulatedStage StageNow()
    {
        mockrig::SimulatedStage copy;
        host.runOnPeerThread([&](mockrig::SimulatorPeers& p) { copy = p.stage; });
        return copy;
    }

    static Travine::CTravineStageControlInterface* StageFacade()
    {
        return Travine::CTravineStageControlInterface::GetInstance();
    }

    bool WaitForStageAtRest()
    {
        return interfacetest::WaitUntil([] { return !StageFacade()->IsStageMoving(); }, 60000) &&
               interfacetest::WaitUntil([this] { return !StageNow().isMoving(); }, 60000);
    }

    std::string gds;
    std::unique_ptr<road::Road> roadRun;
};

// The stage listener a panel registers: its tips.
struct StageTips : ITravineStageControlUIEvent {
    void StageControlTipsEvent(const std::string& text) override { events.Add(text); }
    road::Recorder events;
};

constexpr const char* kTipStageMoving = "工件台正在移动,曝光被拒绝";
constexpr const char* kTipMoveRefused = "曝光进行中,工件台移动被拒绝";

TEST_F(RoadTest, LayoutToBeamOnTheSimulator)
{
    StartKernel();
    OpenAndConvert();

    // Conversion output: the layer's tables with 2 x 2 main fields of several sub fields each,
    // and one EDF file per main field under Dest.
    const auto mains = ExposureMainFieldDao::GetInstance()->GetMainFields(kLayer);
    ASSERT_EQ(mains.size(), 4u);
    size_t edfFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "Dest"))
        edfFiles += e.path().extension() == ".edf" || e.path().extension() == ".EDF";
    EXPECT_EQ(edfFiles, mains.size());
    for (const auto& main : mains)
        EXPECT_GE(ExposureSubFieldDao::GetInstance()->SelectByMainField(kLayer, main.id).size(), 2u);
    const int64_t figures = ExposureGraphicDao::GetInstance()->CountByLayer(kLayer);
    EXPECT_EQ(ExposureGraphicDao::GetInstance()->CountByLayer(road::kSecondLayerId), 0);
    // The selected layer's own figures: the 64 leaf squares of 4 um, and the L-shape's pieces.
    int64_t squares = 0;
    for (const auto& row : ExposureGraphicDao::GetInstance()->SelectByLayer(kLayer))
        squares += row.type == EXPOSURE_GRAPHIC_RECTANGLE && row.X2 == 4000000 && row.Y2 == 4000000;
    EXPECT_EQ(squares, road::FirstLayerShapes(road::LayoutPlan{}) - 1);
    ASSERT_GT(figures, squares);

    const size_t peerFrom = size_t(host.logLines().size());
    host.clearExposedShapes();
    const int packetsBefore = host.finishedPacketCount();
    ASSERT_EQ(roadRun->Start(kLayer), "");
    ASSERT_TRUE(roadRun->exposure->events.WaitFor(road::kTipFinished, 1, std::chrono::seconds(60)));
    EXPECT_EQ(roadRun->exposure->events.Count(road::kTipStopped), 0u);

    // Every block sent was acknowledged, and the trajectory holds every figure of the tables.
    const auto blocks = PeerLines(peerFrom, QStringLiteral("TRV recv cmd=0X6200 sub=0XA021"));
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(host.finishedPacketCount() - packetsBefore, int(blocks.size()));
    EXPECT_EQ(int64_t(host.exposedShapes().size()), figures);

    // One absolute move per main field after the first, to the tables' serpentine order, each
    // seen at its target by the stage's position reads before the field's first block.
    const auto moves = PeerLines(peerFrom, QStringLiteral("KDT105 PA "));
    ASSERT_EQ(moves.size(), mains.size() - 1);
    const QRegularExpression pa(QStringLiteral("KDT105 PA (-?\\d+),(-?\\d+)"));
    for (size_t i = 1; i < mains.size(); ++i) {
        const auto m = pa.match(moves[i - 1].text);
        ASSERT_TRUE(m.hasMatch()) << moves[i - 1].text.toStdString();
        // Starts are in picometres; without a coordinate correction X = -U and Y = -V.
        const double wantX = -double(mains[i].startX - mains[0].startX) / 1e9 * kCountsPerMm;
        const double wantY = -double(mains[i].startY - mains[0].startY) / 1e9 * kCountsPerMm;
        EXPECT_NEAR(m.captured(1).toDouble(), wantX, 1.0) << "move " << i;
        EXPECT_NEAR(m.captured(2).toDouble(), wantY, 1.0) << "move " << i;
        const size_t nextMove = i < moves.size() ? moves[i].index : SIZE_MAX;
        const auto block = std::find_if(blocks.begin(), blocks.end(),
                                        [&](const PeerLine& b) { return b.index > moves[i - 1].index; });
        ASSERT_NE(block, blocks.end()) << "no block after move " << i;
        EXPECT_LT(block->index, nextMove) << "field " << i << " sent no block";
        // The last position read before the block is the target.
        const QString at = QStringLiteral("KDT105 TPXY -> %1,%2").arg(qRound64(wantX)).arg(qRound64(wantY));
        QString lastRead;
        for (const PeerLine& read : PeerLines(moves[i - 1].index, QStringLiteral("KDT105 TPXY")))
            if (read.index < block->index)
                lastRead = read.text;
        EXPECT_TRUE(lastRead.startsWith(at)) << "field " << i << ": " << lastRead.toStdString();
    }

    EXPECT_EQ(CountOf(LogText(), "CExposureControl::CommonResponse Exposure Over!"), 1u);
    // A good run is no fault: start, conversion and exposure write no error line.
    EXPECT_EQ(CountOf(LogText(), "[Error]"), 0u) << LogText();
    UnInitAndCheck();
}

TEST_F(RoadTest, CutLinkStopsTheJobAndASecondStartAtOnce)
{
    StartKernel();
    // A stopped job waits ten minutes for the generator's replies here: a stop within the
    // bounds below came from the lost link, not from that wait running out.
    ExposureWorkerTimings timings;
    timings.StoppedReplyWaitMs = 600000;
    Travine::CExposureControl::GetInstance()->SetTimings(timings);
    OpenAndConvert();
    ASSERT_EQ(roadRun->Start(kLayer), "");
    ASSERT_TRUE(host.waitForShapes(1, 30000));
    host.runOnPeerThread([](mockrig::SimulatorPeers& peers) { peers.trv.stop(); });

    ASSERT_TRUE(roadRun->exposure->events.WaitFor(road::kTipLinkLost, 1, std::chrono::seconds(60)))
        << "waited 60 s for the cut link to fail the job; the window was told: "
        << ::testing::PrintToString(roadRun->exposure->events.Items());
    EXPECT_EQ(roadRun->exposure->events.Count(road::kTipFinished), 0u);
    EXPECT_EQ(roadRun->exposure->events.Count(road::kTipStopped), 0u) << "a failure is no stop";

    // The link stays down: a second start is refused at once, saying why.
    EXPECT_EQ(roadRun->Start(kLayer), "the exposure was refused");
    EXPECT_EQ(roadRun->exposure->events.Count(road::kTipLinkDown), 1u);
    EXPECT_EQ(roadRun->exposure->events.Count(road::kTipFinished), 0u);
    EXPECT_EQ(CountOf(LogText(), "CExposureControl::CommonResponse Exposure Over!"), 0u);
    connectedTrv = false;  // the peer is gone; its log ends with its stop
    UnInitAndCheck();
}


// 停止曝光 while the job steps the stage to its second field stops that step with the stage's own
// stop; the stopped job ends once the stage stands, short of the field. An 曝光 given at once is
// refused while the stage still moves; one given once it stands writes the whole layer there, on a
// stage that never moves under a packet.
TEST_F(RoadTest, AStopDuringAFieldStepStopsTheStageAndNoFieldIsWrittenWhileItMoves)
{
    StartKernel();
    OpenAndConvert();
    ASSERT_TRUE(road::SetStageSpeeds(10));  // 10 um/s: the first step takes 10 s
    ASSERT_EQ(roadRun->Start(kLayer), "");
    ASSERT_TRUE(PeerLogged("KDT105 PA ", 60000)) << "the job never stepped to its second field";
    ASSERT_TRUE(interfacetest::WaitUntil([] { return StageFacade()->IsStageMoving(); }));
    roadRun->Exposure()->StopExposure();
    EXPECT_EQ(roadRun->Start(kLayer), "the exposure was refused");
    EXPECT_EQ(roadRun->exposure->events.Count(kTipStageMoving), 1u)
        << ::testing::PrintToString(roadRun->exposure->events.Items());

    ASSERT_TRUE(roadRun->exposure->events.WaitFor(road::kTipStopped, 1, std::chrono::seconds(60)));
    // The job ended after the stage had stopped: nothing of the step is left running.
    EXPECT_FALSE(StageFacade()->IsStageMoving());
    const mockrig::SimulatedStage stopped = StageNow();
    EXPECT_FALSE(stopped.isMoving());
    EXPECT_GT(std::fabs(stopped.x.target - stopped.x.position) + std::fabs(stopped.y.target - stopped.y.position), 0.0)
        << "the step was not stopped: the stage reached its field";
    const int drawnBefore = host.finishedPacketCount();

    ASSERT_TRUE(WaitForStageAtRest());
    ASSERT_TRUE(road::SetStageSpeeds(1000));
    ASSERT_EQ(roadRun->Start(kLayer), "");
    ASSERT_TRUE(roadRun->exposure->events.WaitFor(road::kTipFinished, 1, std::chrono::seconds(120)));
    EXPECT_GT(host.finishedPacketCount(), drawnBefore);
    ExpectEveryPacketOnAStandingStage();
    // The second job's first field stands where the stop left the stage.
    const auto places = host.packetStagePlaces();
    ASSERT_GT(places.size(), qsizetype(drawnBefore));
    EXPECT_EQ(places[drawnBefore].startCounts, QPointF(stopped.x.position, stopped.y.position));
    UnInitAndCheck();
}

// Every kind of start given while the operator's move runs (the panel's single field, the
// multi-field start over the checked layers, the checked layers one after the other as the
// overlay and the task list start them) is refused once, saying why, begins no job and sends
// nothing to the pattern generator; once the move is stopped and the stage stands, the same
// start writes its layers, on a stage that never moves under a packet.
TEST_F(RoadTest, EveryKindOfStartWhileTheOperatorMovesTheStageIsRefused)
{
    StartKernel();
    ASSERT_EQ(roadRun->Open(gds, "TOP"), "");
    const std::vector<uint32_t> both{kLayer, road::kSecondLayerId};
    ASSERT_EQ(roadRun->Convert(both, kSide, kSide, kMainField, kSubField), "");
    const struct {
        const char* name;
        road::StartKind kind;
        std::vector<uint32_t> layers;
    } starts[] = {
        {"single field", road::StartKind::SingleField, {kLayer}},
        {"multi-field over the checked layers", road::StartKind::MultipleFields, both},
        {"checked layers one after the other", road::StartKind::SelectedLayers, both},
    };
    road::Recorder& tips = roadRun->exposure->events;
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        const size_t refusedBefore = tips.Count(kTipStageMoving);
        const size_t startedBefore = tips.Count(road::kTipStarted);
        const size_t finishedBefore = tips.Count(road::kTipFinished);
        ASSERT_TRUE(road::SetStageSpeeds(10));
        const size_t peerFrom = size_t(host.logLines().size());
        ASSERT_TRUE(StageFacade()->StageControlMoveByCustomUI(0.5, 0.5));
        ASSERT_TRUE(interfacetest::WaitUntil([] { return StageFacade()->IsStageMoving(); }));
        EXPECT_EQ(roadRun->Start(start.kind, start.layers), "the exposure was refused");
        EXPECT_EQ(tips.Count(kTipStageMoving), refusedBefore + 1) << ::testing::PrintToString(tips.Items());
        EXPECT_EQ(tips.Count(road::kTipStarted), startedBefore);
        EXPECT_FALSE(roadRun->Exposure()->IsExposureRunning());

        ASSERT_TRUE(StageFacade()->StopStageControl());
        ASSERT_TRUE(WaitForStageAtRest());
        EXPECT_TRUE(PeerLines(peerFrom, QStringLiteral("TRV recv cmd=0X6200")).empty()) << "a frame reached the generator";
        ASSERT_TRUE(road::SetStageSpeeds(1000));
        const qsizetype packetsFrom = host.packetStagePlaces().size();
        ASSERT_EQ(roadRun->Start(start.kind, start.layers), "");
        ASSERT_TRUE(tips.WaitFor(road::kTipFinished, finishedBefore + start.layers.size(), std::chrono::seconds(120)))
            << ::testing::PrintToString(tips.Items());
        ASSERT_TRUE(interfacetest::WaitUntil([] { return !road::Road::Exposure()->IsExposureRunning(); }, 60000));
        EXPECT_EQ(tips.Count(kTipStageMoving), refusedBefore + 1);
        EXPECT_EQ(tips.Count(road::kTipStarted), startedBefore + start.layers.size());
        EXPECT_GT(host.packetStagePlaces().size(), packetsFrom);
        ExpectEveryPacketOnAStandingStage(packetsFrom);
    }
    UnInitAndCheck();
}

// While the layer is exposed every operator move through the stage facade (a named position, the
// destination, a step, homing) is refused with the tip and reaches no controller; the job's own
// field steps go on, and the layer ends written on a standing stage. Afterwards the operator
// moves again.
TEST_F(RoadTest, OperatorMovesAreRefusedWhileAnExposureRuns)
{
    StartKernel();
    OpenAndConvert();
    auto stageTips = std::make_shared<StageTips>();
    StageFacade()->SetTravineStageControlUIEvent(stageTips);
    ExposureWorkerTimings slow;
    slow.DwellSettleMs = 300;  // each sub field takes a while: the moves come during the job
    CExposureControl::GetInstance()->SetTimings(slow);
    ASSERT_EQ(roadRun->Start(kLayer), "");
    ASSERT_TRUE(host.waitForFinishedPackets(1, 60000));
    const size_t peerFrom = size_t(host.logLines().size());
    STRUCT_STAGE_DESTINATION_UI_PARAM destination;
    destination.m_dbXU = 0.5;
    StageFacade()->SetStageDestination(destination);
    STRUCT_STAGE_STEP_UI_PARAM step;
    step.m_usStepDirection = 1;
    step.m_dbStepXU = step.m_dbStepYV = 0.1;
    StageFacade()->SetStageStepParam(step);
    const struct {
        const char* name;
        std::function<bool()> move;
    } moves[] = {
        {"named position", [] { return StageFacade()->StageControlMoveByCustomUI(0.5, 0.5); }},
        {"destination", [] { return StageFacade()->StageControlMoveByDestinationUI(); }},
        {"step", [] { return StageFacade()->StageControlMoveByStepUI(); }},
        {"homing", [] { return StageFacade()->FindHome(); }},
    };
    for (const auto& m : moves) {
        ASSERT_TRUE(roadRun->Exposure()->IsExposureRunning()) << m.name << ": the job ended too soon";
        EXPECT_FALSE(m.move()) << m.name;
    }
    EXPECT_EQ(stageTips->events.Count(kTipMoveRefused), std::size(moves));
    ASSERT_TRUE(roadRun->exposure->events.WaitFor(road::kTipFinished, 1, std::chrono::seconds(120)))
        << ::testing::PrintToString(roadRun->exposure->events.Items());
    // What reached the controller after the refusals were the job's own steps to its fields.
    // What reached the controller after the refusals were the job's own steps to its fields,
    // each within one main field (20000 counts) of the start.
    const auto pa = PeerLines(peerFrom, QStringLiteral("KDT105 PA "));
    EXPECT_LE(pa.size(), 3u);
    const QRegularExpression target(QStringLiteral("KDT105 PA (-?\\d+),(-?\\d+)"));
    for (const PeerLine& line : pa) {
        const auto m = target.match(line.text);
        ASSERT_TRUE(m.hasMatch()) << line.text.toStdString();
        EXPECT_LE(std::abs(m.captured(1).toLong()), 20001) << line.text.toStdString();
        EXPECT_LE(std::abs(m.captured(2).toLong()), 20001) << line.text.toStdString();
    }
    ExpectEveryPacketOnAStandingStage();

    // The exposure over, the stage is the operator's again.
    EXPECT_TRUE(StageFacade()->StageControlMoveByCustomUI(0.01, 0.01));
    ASSERT_TRUE(WaitForStageAtRest());
    StageFacade()->SetTravineStageControlUIEvent(nullptr);
    UnInitAndCheck();
}

// The stage leaves the field's place under the beam (pushed at the controller, past Travine):
// the job fails at its next check naming the field, never says "曝光结束", and sends no further
// sub field.
TEST_F(RoadTest, AStageThatMovesUnderTheBeamFailsTheJobNamingTheField)
{
    StartKernel();
    OpenAndConvert();
    ExposureWorkerTimings slow;
    slow.DwellSettleMs = 2000;  // the push comes while the second sub field waits for its dwell
    CExposureControl::GetInstance()->SetTimings(slow);
    ASSERT_EQ(roadRun->Start(kLayer), "");
    ASSERT_TRUE(host.waitForFinishedPackets(1, 60000));
    host.runOnPeerThread([](mockrig::SimulatorPeers& p) {
        p.stage.x.target = p.stage.x.position + 4000;  // 20 um
        p.stage.x.moving = true;
    });
    ASSERT_TRUE(roadRun->exposure->events.WaitFor("曝光失败：工件台在曝光中移动（主场 R0C0）", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(roadRun->exposure->events.Items());
    ASSERT_TRUE(interfacetest::WaitUntil([] { return !road::Road::Exposure()->IsExposureRunning(); }, 60000));
    EXPECT_EQ(roadRun->exposure->events.Count(road::kTipFinished), 0u);
    EXPECT_EQ(host.finishedPacketCount(), 1) << "a sub field was written after the stage had moved";
    UnInitAndCheck();
}

// A pattern generator switched on after Travine: the kernel starts whole without it (a layout
// opens and converts, an exposure is refused for the link), and connects to it once it answers,
// as a lost link is reconnected; the exposure then runs to its end.
TEST_F(RoadTest, APatternGeneratorStartedAfterTheKernelIsConnectedWhenItComesUp)
{
    IniOptions o;
    StartPeers(o, false, true);
    const uint16_t trvPort = travine::test::FreeTcpPort();
    dir.writeFile("System/System.ini", road::RoadIni(trvPort, o.galilPort));
    gds = (dir.path() / "layouts" / "road.gds").string();
    fs::create_directories(dir.path() / "layouts");
    ASSERT_TRUE(road::WriteLayout(gds, road::LayoutPlan{}));
    Construct();
    ASSERT_EQ(Init(), TRAVINE_INIT_OK) << ::testing::PrintToString(kernel->FailedSteps());
    EXPECT_TRUE(CTravineInitInterface::IsPatternGeneratorWaiting());
    connectedGalil = true;
    roadRun = std::make_unique<road::Road>();
    ASSERT_TRUE(road::SetStageSpeeds(1000));
    ASSERT_NO_FATAL_FAILURE(OpenAndConvert());
    EXPECT_NE(roadRun->Start(kLayer), "");
    EXPECT_TRUE(roadRun->exposure->events.WaitFor(road::kTipLinkDown, 1, std::chrono::seconds(20)));

    mockrig::PeerHost late;
    mockrig::PeerHostOptions options;
    options.startTrv = true;
    options.startGalil = false;
    options.trvPort = trvPort;
    const mockrig::PeerPorts latePorts = late.startPeers(options);
    ASSERT_TRUE(latePorts.ok) << latePorts.error.toStdString();
    ASSERT_EQ(latePorts.trvPort, trvPort);
    ASSERT_TRUE(interfacetest::WaitUntil([] { return Travine::CPGNetwork::GetInstance()->IsConnected(); }, 60000))
        << LogText();
    EXPECT_FALSE(CTravineInitInterface::IsPatternGeneratorWaiting());
    // What the start-up sends on a new link went out on this one too.
    EXPECT_TRUE(late.waitForLog(QStringLiteral("sub=0XA000"), 20000)) << "no beam blanker delays";
    EXPECT_TRUE(late.waitForLog(QStringLiteral("cmd=0X6201"), 20000)) << "no scan-field adjustment";

    ASSERT_EQ(roadRun->Start(kLayer), "");
    EXPECT_TRUE(roadRun->exposure->events.WaitFor(road::kTipFinished, 1, std::chrono::seconds(120)));
    EXPECT_FALSE(late.exposedShapes().isEmpty());
}

}  // namespace
