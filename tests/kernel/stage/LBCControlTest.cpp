// The beam-position compensation loop: its frames word by word against a scripted peer, its
// polling rules, the position replies, and the loop against the simulator's pattern generator.
#include "StageTestSupport.h"

#include "../exposure/PGTestPeer.h"
#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "stage/LBCControl.h"

#include "PeerHost.h"
#include "SimulatedStage.h"

#include <array>
#include <cmath>
#include <cstring>

using namespace Travine;
using stagetest::RecordingStageListener;
using stagetest::TestDriver;

namespace {

constexpr double kPi = 3.141592653589793;

// Reads a frame word back as the float whose bits it carries. The copy goes through memcpy because
// reading a uint32_t through a float pointer would break the aliasing rules.
float AsFloat(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A manager over a test driver (type 1) and the given link, polling every 20 ms.
class LbcFixture : public stagetest::StageEnvTest {
protected:
    void MakeManager(CPGNetwork& link)
    {
        config.GetBaseSetting()->Type = 1;
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->GetLBCControl()->SetPollInterval(20);
        mgr->GetLBCControl()->SetScanFieldAdjustInfo(&scanInfo);
        // The manager owns the driver. The factory keeps a raw pointer so that tests can reach it,
        // which is valid only while the manager holds that driver.
        mgr->SetDriverFactory([this](int, CSystemConfig* cfg, IStageLbcLoop* lbc) -> std::unique_ptr<StageControlBase> {
            auto d = std::make_unique<TestDriver>(cfg, lbc);
            d->m_stageInfo.SetArrivalPause(0);
            driver = d.get();
            return d;
        });
        mgr->SetStageControlUIEvent(listener);
    }
    void TearDown() override
    {
        // The manager was built with pointers to the link and to config, so it has to go first. In
        // the derived fixtures the link is a member of the derived class and would be destroyed
        // before this base member, so leaving the reset to the destructors would give the wrong
        // order.
        mgr.reset();
        StageEnvTest::TearDown();
    }

    // Handed to the loop by address. A test may therefore fill it after MakeManager, and it must
    // live as long as the manager.
    CScanFieldAdjustInfo scanInfo;
    std::unique_ptr<CStageControlMgr> mgr;
    TestDriver* driver = nullptr;
    std::shared_ptr<RecordingStageListener> listener = std::make_shared<RecordingStageListener>();
};

class LbcFrames : public LbcFixture {
protected:
    void SetUp() override
    {
        LbcFixture::SetUp();
        // TL scales positions into frame words: with 2.0, one unit is 2000 counts. The range has a
        // fraction so that its truncation shows in the frame.
        config.GetLBCSetting()->TL = 2.0;
        config.GetLBCSetting()->LbcRange = 10.7;
    }
    // Brings the link up from a single thread, so the peer's handshake reply is written before
    // Handshake is called; nobody could send it afterwards. maxSendCount is the number of counted
    // frames that may be unanswered before later frames have to queue.
    void Connect(int maxSendCount = 10)
    {
        ASSERT_TRUE(link.OpenNetwork("127.0.0.1", peer.port()));
        ASSERT_TRUE(peer.Accept());
        peer.Write(pgtest::MakeFrame(PG_REPLY_HANDSHAKE, 0));
        link.SetMaxSendCount(maxSendCount);
        ASSERT_TRUE(link.Handshake());
        ASSERT_TRUE(link.InitAllFuncs());
        // Taken off the line here, so that the next frame a test reads comes from the loop.
        ASSERT_TRUE(peer.ReadFrame());  // the heartbeat
    }
    void TearDown() override
    {
        LbcFixture::TearDown();
        link.CloseNetwork();
    }
    // The next frame that is not a position poll.
    std::optional<OutFrameHeader> NextFrame()
    {
        // A failed read also ends the search and comes back empty, so callers must assert the
        // result before they use it.
        for (;;) {
            auto f = peer.ReadFrame();
            if (!f || f->SubCmd != 0xC028)
                return f;
        }
    }

    pgtest::RawPeer peer;
    CPGNetwork link;
};

TEST_F(LbcFrames, CommandsCarryTheirWords)
{
    Connect();
    // Set before the manager exists, because the loop reads the switch when it starts. The first
    // frame then carries 0xB002 for on, where a disabled loop sends 0xB003.
    config.GetLBCSetting()->LBCEnable = true;
    MakeManager(link);
    config.GetBaseSetting()->OpenNetworkModel = true;
    ASSERT_TRUE(mgr->Init());
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    // Polls go out while the stage counts as busy. Clearing the flag stops them, and NextFrame
    // skips those already on the line.
    cache->SetStageBusyFlag(false);

    auto f = NextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Cmd, 0x6203u);
    EXPECT_EQ(f->SubCmd, 0xC027u);
    EXPECT_EQ(f->ParamArray[0], 0xB002u);

    ASSERT_TRUE(mgr->GetLBCControl()->SendLBCParam(1.5, -0.25));
    f = NextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SubCmd, 0xC026u);
    EXPECT_EQ(f->ParamArray[0], 20u);  // trunc(trunc(10.7) * 2)
    // 1.5 * TL 2.0 * 1000 = 3000. The other axis gives -0.25 * 2.0 * 1000 = -500, which travels as
    // its two's complement in the unsigned word.
    EXPECT_EQ(f->ParamArray[1], 3000u);
    EXPECT_EQ(f->ParamArray[2], uint32_t(-500));
    // Sending the parameters also records them as the loop's target position in the cache.
    EXPECT_EQ(cache->GetStageStateInfo().m_dbTarLX, 1.5);

    const struct {
        bool (CStageControlMgr::*call)();
        uint32_t subCmd;
    } plain[] = {{&CStageControlMgr::GetLbcStatus, 0xC030}, {&CStageControlMgr::LbcReset, 0xC029}};
    for (const auto& c : plain) {
        ASSERT_TRUE((mgr.get()->*c.call)());
        f = NextFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->SubCmd, c.subCmd);
        EXPECT_EQ(f->ParamArray[0], 0u);
    }
    ASSERT_TRUE(mgr->SetLbcOpen(false));
    f = NextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ParamArray[0], 0xB003u);
}

// The correction matrix: an independent 3x3 product R L V G T S.
using M3 = std::array<std::array<double, 3>, 3>;
M3 Mul(const M3& a, const M3& b)
{
    // The braces zero the result, which the sums below rely on.
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                r[i][j] += a[i][k] * b[k][j];
    return r;
}
M3 Diag(double a, double b)
{
    return M3{{{a, 0, 0}, {0, b, 0}, {0, 0, 1}}};
}

// Rebuilds the expected matrix with plain 3x3 products and compares it with the words of the
// frame. The floats are compared exactly, so the expected side has to repeat the sender's rounding
// steps, not just its formula.
TEST_F(LbcFrames, ApplyLbcParamSendsTheMatrixProduct)
{
    Connect();
    MakeManager(link);
    config.GetBaseSetting()->OpenNetworkModel = true;
    ASSERT_TRUE(mgr->Init());
    mgr->GetStageControlInfoCache()->SetStageBusyFlag(false);
    ASSERT_TRUE(NextFrame());  // the switch
    ScanFieldAdjustParam beam;
    beam.WriteFieldSize = 100.0f;
    beam.GainU = 1.01, beam.GainV = 0.98, beam.RotateU = 0.5, beam.RotateV = -0.3;
    scanInfo.SetAdjustParam(beam);
    config.GetLBCSetting()->Vs = 4.0;
    config.GetLBCSetting()->Vc = 2.0;

    // The first row is neutral; the others bring in opposite and large angles, a negative gain and
    // the reversals. The lbc flags show up in the first two words of the frame, while the beam
    // flags change the sign of the gains inside the matrix.
    const struct {
        double rotU, gainA, rotV, gainB;
        bool lbcH, lbcV, beamH, beamV;
    } cases[] = {
        {0, 1, 0, 1, false, false, false, false},
        {1.5, 0.98, -2.0, 1.02, false, false, false, false},
        {-30, 1.2, 45, 0.8, true, false, true, false},
        {10, -1, 10, 1, false, true, false, true},
        {0.25, 1.001, 0.5, 0.999, true, true, true, true},
    };
    // Just the linear part of the inverse (B, C, F, G) enters the product below; its offsets are
    // left out.
    const CStageControlUtils t = stagetest::Inverse(stagetest::SkewedAdjust());
    for (const auto& c : cases) {
        config.GetLBCSetting()->HorizontalReverse = c.lbcH;
        config.GetLBCSetting()->VerticalReverse = c.lbcV;
        config.GetBaseSetting()->HorizontalReverse = c.beamH;
        config.GetBaseSetting()->VerticalReverse = c.beamV;
        ASSERT_TRUE(mgr->LbcApplyParam(c.rotU, c.gainA, c.rotV, c.gainB));
        auto f = NextFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->SubCmd, 0xC025u);

        const double rad = kPi / 180.0;
        // Turns a gain from -1.2 to 1.2 into a 16-bit code, and so carries the rounding of that
        // step. -1.2 gives trunc(0.999) = 0, 1.2 gives 65535, and 1.0 gives trunc(60074.49) =
        // 60074, which the next lines turn into (60074 - 32767) / 32767, about 0.833.
        auto q = [](double g) { return double(uint16_t(int64_t(std::trunc((g + 1.2) / 2.40001 * 65535 + 1 - 0.001)))); };
        // The division is done in float and widened afterwards. Done in double, 65535 / 100 would
        // differ in its last digits and could upset the exact comparisons.
        const double perSize = double(65535.0f / beam.WriteFieldSize);
        // The U gain goes with the cosine of RotateV and the V gain with that of RotateU. A beam
        // reversal negates the gain before it is coded, not after.
        const double gU = (q(std::cos(beam.RotateV * rad) * beam.GainU * (c.beamH ? -1 : 1)) - 32767) / 32767 * perSize;
        const double gV = (q(std::cos(beam.RotateU * rad) * beam.GainV * (c.beamV ? -1 : 1)) - 32767) / 32767 * perSize;
        // Each row turns by its own angle, so this is a pure rotation only when rotU and rotV are
        // equal.
        const M3 R{{{std::cos(c.rotU * rad), std::sin(c.rotU * rad), 0},
                    {-std::sin(c.rotV * rad), std::cos(c.rotV * rad), 0},
                    {0, 0, 1}}};
        const M3 T{{{t.B, t.C, 0}, {t.F, t.G, 0}, {0, 0, 1}}};
        // The factors do not commute once rotation and skew are present, so the order has to stay
        // as it is. With Vs 4, Vc 2 and TL 2, the V factor is 2 and the S factor is 0.5.
        const M3 M = Mul(Mul(Mul(Mul(Mul(R, Diag(c.gainA, c.gainB)), Diag(2.0, 2.0)), Diag(gU, gV)), T), Diag(0.5, 0.5));
        // A reversed axis sends 0xB00B in place of 0xB00A.
        EXPECT_EQ(f->ParamArray[0], 0xB00Au + (c.lbcH ? 1 : 0));
        EXPECT_EQ(f->ParamArray[1], 0xB00Au + (c.lbcV ? 1 : 0));
        // Each row of the matrix is sent with its V column first for U, but its U column first for
        // V: words 2 and 4 hold M01 and M00, words 5 and 7 hold M10 and M11. Words 3 and 6 stay
        // zero.
        EXPECT_EQ(AsFloat(f->ParamArray[2]), float(M[0][1])) << c.rotU;
        EXPECT_EQ(f->ParamArray[3], 0u);
        EXPECT_EQ(AsFloat(f->ParamArray[4]), float(M[0][0])) << c.rotU;
        EXPECT_EQ(AsFloat(f->ParamArray[5]), float(M[1][0])) << c.rotU;
        EXPECT_EQ(f->ParamArray[6], 0u);
        EXPECT_EQ(AsFloat(f->ParamArray[7]), float(M[1][1])) << c.rotU;
    }

    // Without a usable scale nothing is sent.
    for (double tl : {0.0, -1.0, std::nan("")}) {
        // The scale is read at each call, so changing it here takes effect at once. NaN has its
        // own case because it fails every ordered comparison, and a check for tl <= 0 alone would
        // let it through.
        config.GetLBCSetting()->TL = tl;
        EXPECT_FALSE(mgr->LbcApplyParam(0, 1, 0, 1));
        EXPECT_FALSE(mgr->GetLBCControl()->SendLBCParam(1.0, 1.0));
    }
    EXPECT_TRUE(peer.Silent(100));
}

TEST_F(LbcFrames, PollsOnlyWhileBusyAndNothingWaits)
{
    Connect(1);
    config.GetLBCSetting()->LBCEnable = true;
    MakeManager(link);
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    cache->SetStageBusyFlag(false);
    auto f = NextFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->SubCmd, 0xC027u);
    // Drain polls sent before the flag was cleared.
    while (!peer.Silent(100))
        ASSERT_TRUE(peer.ReadFrame());

    // One counted frame closes the window (maximum 1); the next frame waits in the queue.
    InFrameHeader counted;
    counted.Cmd = 0x6200;
    counted.SubCmd = 0xA010;
    // The peer holds back its answer to this frame, which keeps the window shut until the reply is
    // written further down.
    ASSERT_TRUE(link.AsynSendData(counted));
    f = peer.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SubCmd, 0xA010u);
    ASSERT_TRUE(mgr->GetLBCControl()->QueryLbcStatus());
    // The query must already be queued when the busy flag goes up. Otherwise a poll could slip out
    // first and break the silence expected next.
    ASSERT_TRUE(stagetest::WaitUntil([&] { return link.HasPendingSend(); }));
    cache->SetStageBusyFlag(true);
    EXPECT_TRUE(peer.Silent(150));  // polls are skipped while a frame waits

    // Answering the counted frame with the same SubCmd opens the window again. The reads that
    // follow use ReadFrame, not NextFrame, so a poll that overtook the queued query would be
    // noticed.
    ASSERT_TRUE(peer.Write(pgtest::MakeFrame(0x6301, 0xA010, {PG_RESULT_SUCCESS})));
    f = peer.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SubCmd, 0xC030u);
    f = peer.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SubCmd, 0xC028u);  // and resume once it has left
}

TEST_F(LbcFrames, DisabledLoopSendsOnlyTheSwitch)
{
    Connect();
    MakeManager(link);
    // Busy would allow polls, so the silence below comes from the disabled loop alone. 150 ms
    // covers seven poll intervals.
    mgr->GetStageControlInfoCache()->SetStageBusyFlag(true);
    auto f = peer.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SubCmd, 0xC027u);
    EXPECT_EQ(f->ParamArray[0], 0xB003u);
    EXPECT_TRUE(peer.Silent(150));
}

// The kernel's UnInit ends the loop, and the next Init runs it again over the settings read
// since: a loop that ended with LBC off polls once LBC is switched on for the next start.
TEST_F(LbcFrames, UnInitEndsTheLoopAndTheNextInitRunsItAgain)
{
    Connect();
    MakeManager(link);
    ASSERT_TRUE(mgr->Init());
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    cache->SetStageBusyFlag(true);
    auto f = peer.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SubCmd, 0xC027u);
    EXPECT_TRUE(peer.Silent(150));

    mgr->UnInit();
    config.GetLBCSetting()->LBCEnable = true;
    ASSERT_TRUE(mgr->Init());
    cache->SetStageBusyFlag(true);
    f = peer.ReadFrame();
    ASSERT_TRUE(f);
    // The first frame after the second Init is already a poll, so the switch is not sent a second
    // time.
    EXPECT_EQ(f->SubCmd, 0xC028u);

    mgr->UnInit();
    while (!peer.Silent(100))
        ASSERT_TRUE(peer.ReadFrame());  // polls sent before the end
    // The flag is still up, which shows that the polls stopped because the loop ended and not
    // because the stage became idle.
    EXPECT_TRUE(cache->GetStageBusyFlag());
    EXPECT_TRUE(peer.Silent(150));
}

TEST_F(LbcFrames, PositionRepliesSetTheLbcPosition)
{
    Connect();
    MakeManager(link);
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    // The reverse of the sending scale: 2000 / (2.0 * 1000) = 1.0 and -4000 / 2000 = -2.0, the
    // word being read as signed.
    ASSERT_TRUE(peer.Write(pgtest::MakeFrame(0x6306, 0xC028, {uint32_t(2000), uint32_t(-4000)})));
    ASSERT_TRUE(stagetest::WaitUntil([&] { return listener->coordinateUpdates.load() == 1; }));
    STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
    EXPECT_EQ(s.m_dbCurLX, 1.0);
    EXPECT_EQ(s.m_dbCurLY, -2.0);
    EXPECT_EQ(s.m_dbTarLX, 1.0);  // the unset target took the first report

    // Without a usable scale the reply is dropped with a log line.
    config.GetLBCSetting()->TL = 0.0;
    ASSERT_TRUE(peer.Write(pgtest::MakeFrame(0x6306, 0xC028, {uint32_t(9000), uint32_t(9000)})));
    ASSERT_TRUE(peer.Write(pgtest::MakeFrame(0x6306, 0xC030, {uint32_t(0x55)})));
    // The status reply was written after the position reply on the same connection. Once its log
    // line is there, the position reply has been dealt with, and the checks below need no delay.
    ASSERT_TRUE(stagetest::WaitUntil([&] { return LogText().find("LBC Status:0x00000055") != std::string::npos; }));
    s = cache->GetStageStateInfo();
    EXPECT_EQ(s.m_dbCurLX, 1.0);
    EXPECT_NE(LogText().find("LBCControl::CommonResponse position dropped"), std::string::npos);
    EXPECT_EQ(listener->coordinateUpdates.load(), 1);
}

// ---- gains and origin from marks ----

MarkFieldItem Mark(double iu, double iv, double ru, double rv)
{
    MarkFieldItem m;
    m.IdealU = iu, m.IdealV = iv, m.RealU = ru, m.RealV = rv;
    return m;
}

// The link is never opened: the mark calculations work on the cache and the mark list without a
// connection.
class LbcMarks : public LbcFixture {
protected:
    void SetUp() override
    {
        LbcFixture::SetUp();
        MakeManager(link);
        ScanFieldAdjustParam beam;
        beam.RotateU = 0.4, beam.RotateV = -0.2;
        scanInfo.SetAdjustParam(beam);
    }
    CPGNetwork link;
};

TEST_F(LbcMarks, GainsAndRotationsFromTheMarkList)
{
    // Each mark adds its relative error (ideal - real) / ideal to the stored gain, averaged over
    // two values. One mark: (10 - 9.9) / 10 = 0.01. Two marks: (0.1 + 0.05) / 2. With four, U
    // comes from the second and fourth mark, 0.02 and -0.04, and V from the first and third, 0.05
    // and -0.05. An ideal U of 0 leaves the U gain alone, and three marks change neither gain.
    const struct {
        const char* name;
        std::vector<MarkFieldItem> marks;
        bool gainUReverse, rotateReverse;
        double a, b;
    } cases[] = {
        {"one", {Mark(10, 20, 9.9, 20.2)}, false, false, 0.1 + 0.01, 0.2 - 0.01},
        {"one, U reversed", {Mark(10, 20, 9.9, 20.2)}, true, true, 0.1 - 0.01, 0.2 - 0.01},
        {"one at U 0", {Mark(0, 20, 1, 20.2)}, false, false, 0.1, 0.2 - 0.01},
        {"two, U 0 and 1", {Mark(0, 1, 0, 0.9), Mark(1, 2, 5, 2.1)}, false, false, 0.1, 0.2 + (0.1 - 0.05) / 2},
        {"two", {Mark(10, 10, 9, 10), Mark(20, 20, 19, 20)}, false, false, 0.1 + (0.1 + 0.05) / 2, 0.2},
        {"three", {Mark(1, 1, 2, 2), Mark(2, 2, 3, 3), Mark(3, 3, 4, 4)}, false, false, 0.1, 0.2},
        {"four",
         {Mark(-10, 10, 0, 9.5), Mark(10, 10, 9.8, 0), Mark(10, -10, 0, -10.5), Mark(-10, -10, -10.4, 0)},
         false,
         false,
         0.1 + (0.02 - 0.04) / 2,
         0.2 + (0.05 - 0.05) / 2},
    };
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    for (const auto& c : cases) {
        STRUCT_STAGE_LBC_SETTING s;
        // Written afresh for each case, because the corrections add to the stored gains and would
        // otherwise pile up.
        s.m_dbLBCA = 0.1, s.m_dbLBCB = 0.2;
        s.m_bGainUReverse = c.gainUReverse;
        s.m_bRotateUReverse = s.m_bRotateVReverse = c.rotateReverse;
        cache->SetLBCSettingInfo(s);
        marks->SetMarks(c.marks);
        ASSERT_TRUE(mgr->GetLBCControl()->GetAdjustParamFromMarks()) << c.name;
        s = cache->GetLBCSettingInfo();
        EXPECT_NEAR(s.m_dbLBCA, c.a, 1e-12) << c.name;
        EXPECT_NEAR(s.m_dbLBCB, c.b, 1e-12) << c.name;
        // The rotations are taken from the beam's parameters, 0.4 and -0.2, whatever the marks
        // say; the reverse flags negate them.
        EXPECT_EQ(s.m_dbLBCRotU, c.rotateReverse ? -0.4 : 0.4) << c.name;
        EXPECT_EQ(s.m_dbLBCRotV, c.rotateReverse ? 0.2 : -0.2) << c.name;
    }
    marks->SetMarks({});
    EXPECT_FALSE(mgr->GetLBCControl()->GetAdjustParamFromMarks());
}

TEST_F(LbcMarks, OriginFromTheFirstMarkOnlyAtTheNominalOrigin)
{
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    EXPECT_EQ(mgr->GetLBCControl()->GetOriginFromMarks(), 0);
    marks->SetMarks({Mark(1, 0, 5, 5)});
    // A first mark away from the nominal origin still returns 1, but stores no origin and tells
    // the listener nothing.
    EXPECT_EQ(mgr->GetLBCControl()->GetOriginFromMarks(), 1);
    EXPECT_EQ(cache->GetLBCSettingInfo().m_dbLBCOriginU, 0.0);
    EXPECT_EQ(listener->originUpdates.load(), 0);
    // The origin becomes the first mark's real position. The second mark, with 9 and 9, must not
    // influence it.
    marks->SetMarks({Mark(0, 0, 0.3, -0.4), Mark(1, 1, 9, 9)});
    EXPECT_EQ(mgr->GetLBCControl()->GetOriginFromMarks(), 1);
    EXPECT_EQ(cache->GetLBCSettingInfo().m_dbLBCOriginU, 0.3);
    EXPECT_EQ(cache->GetLBCSettingInfo().m_dbLBCOriginV, -0.4);
    EXPECT_EQ(listener->originUpdates.load(), 1);
}

// ---- against the simulator ----

TEST_F(LbcFixture, LbcPositionFollowsTheSimulatedStage)
{
    mockrig::PeerHost host;
    mockrig::PeerHostOptions options;
    // The loop talks to the pattern generator, so the controller peer is not started.
    options.startGalil = false;
    const mockrig::PeerPorts ports = host.startPeers(options);
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();
    CPGNetwork link;
    ASSERT_TRUE(link.OpenNetwork("127.0.0.1", ports.trvPort));
    ASSERT_TRUE(link.Handshake());
    ASSERT_TRUE(link.InitAllFuncs());

    config.GetLBCSetting()->LBCEnable = true;
    // At this scale one unit is 200 * 1000 counts, so the positions set below read as 300000 /
    // 200000 = 1.5 and -50000 / 200000 = -0.25. Both are exact in binary, which lets the wait
    // compare with ==.
    config.GetLBCSetting()->TL = 200.0;
    MakeManager(link);
    CStageControlInfoCache* cache = mgr->GetStageControlInfoCache();
    // The simulated stage belongs to the peer's thread, so its position is changed there and not
    // from the test thread.
    host.runOnPeerThread([](mockrig::SimulatorPeers& p) {
        p.stage.x.position = 300000;
        p.stage.y.position = -50000;
    });
    ASSERT_TRUE(stagetest::WaitUntil([&] {
        const STRUCT_STAGE_STATE_INFO s = cache->GetStageStateInfo();
        return s.m_dbCurLX == 1.5 && s.m_dbCurLY == -0.25;
    }));
    // The link is a local of this test and would be gone before TearDown runs, so the manager that
    // points to it is released here first.
    mgr.reset();
    link.CloseNetwork();
    host.stopPeers();
}

}  // namespace
