// The whole road without hardware: a layout written by the GDSII writer is opened, one layer is
// converted and exposed through the kernel-interface facades, against the simulator's pattern
// generator and Galil stage started in-process. One kernel per process (CTest runs each case on
// its own).
#include "RoadSupport.h"

#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"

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

    std::string gds;
    std::unique_ptr<road::Road> roadRun;
};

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

}  // namespace
