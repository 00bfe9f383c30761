// The KDT105 driver through the manager against the simulator's Galil peer, and against a
// scriptable peer for what the simulator never answers.
#include "StageTestSupport.h"

#include "../../platform/galil/GalilRelay.h"
#include "../../platform/galil/GalilTestPeer.h"
#include "MockrigProcess.h"
#include "exposure/PGNetwork.h"
#include "stage/KDT105StageControl.h"

#include "PeerHost.h"
#include "SimulatedStage.h"

#include <algorithm>

using namespace Travine;
using stagetest::RecordingStageListener;

namespace {

class KDT105Base : public stagetest::StageEnvTest {
protected:
    void Configure(const std::string& ip)
    {
        BaseConfig* b = config.GetBaseSetting();
        b->OpenWorkstageModel = true;
        b->Type = 2;
        KDT105Config* k = config.GetKDT105Setting();
        k->OpenModel = true;
        k->IP = ip;
        k->DL = 200;
        k->AC = "256000";
        k->DC = "256000";
        k->SP = "20000";
        k->PosDelay = 10;
        k->PosMaxLimit = 25.0;
        k->PosMinLimit = -25.0;
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetStageControlUIEvent(listener);
        driver = dynamic_cast<KDT105StageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        driver->SetIdleExtraDelay(0);
        driver->SetNotifyDelay(0);
        // Far above any answer of a peer in this process, loaded or not; the silent peer waits it out.
        driver->SetReplyTimeout(2000);
        driver->m_stageInfo.SetArrivalPause(0);
    }
    void TearDown() override
    {
        mgr.reset();
        StageEnvTest::TearDown();
    }
    // Sent commands as the trace shows them (the time text cut off).
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        for (const auto& c : listener->Commands()) {
            const size_t at = c.find(" SEND:");
            if (at != std::string::npos)
                out.push_back(c.substr(at + 6));
        }
        return out;
    }
    bool WaitSent(const std::string& command, int timeoutMs = 20000)
    {
        return stagetest::WaitUntil(
            [&] {
                const auto s = Sent();
                return std::find(s.begin(), s.end(), command) != s.end();
            },
            timeoutMs);
    }

    CPGNetwork link;
    std::unique_ptr<CStageControlMgr> mgr;
    KDT105StageControl* driver = nullptr;
    std::shared_ptr<RecordingStageListener> listener = std::make_shared<RecordingStageListener>();
};

class KDT105 : public KDT105Base {
protected:
    void SetUp() override
    {
        KDT105Base::SetUp();
        mockrig::PeerHostOptions options;
        options.startTrv = false;
        options.stageClock = false;
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        Configure("127.0.0.1:" + std::to_string(ports.galilPort));
    }
    void TearDown() override
    {
        KDT105Base::TearDown();
        host.stopPeers();
    }
    bool PeerLogged(const std::string& line, int timeoutMs = 20000)
    {
        return host.waitForLog(QString::fromStdString(line), timeoutMs);
    }
    std::vector<std::string> PeerCommands()
    {
        std::vector<std::string> out;
        for (const QString& l : host.logLines())
            if (l.startsWith(QStringLiteral("KDT105 ")) && l.contains(QStringLiteral(" -> ")))
                out.push_back(l.toStdString());
        return out;
    }
    // Advances the simulated stage until both axes stand.
    void RunStage()
    {
        for (int i = 0; i < 200; ++i) {
            host.advanceStage(500);
            bool moving = true;
            host.runOnPeerThread([&](mockrig::SimulatorPeers& p) { moving = p.stage.isMoving(); });
            if (!moving)
                return;
        }
        FAIL() << "the simulated stage never stopped";
    }

    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
};

TEST_F(KDT105, InitialisationReachesThePeerWithAndWithoutNeedInit)
{
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(PeerLogged("KDT105 SP 20000 -> :"));
    std::vector<std::string> cmds = PeerCommands();
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 4),
              (std::vector<std::string>{"KDT105 MOXY -> :", "KDT105 AC 256000 -> :", "KDT105 DC 256000 -> :",
                                        "KDT105 SP 20000 -> :"}));
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& c) { return c.find("KDT105 KP") == 0; }),
              0);

    TearDown();
    SetUp();
    KDT105Config* k = config.GetKDT105Setting();
    k->NeedInit = true;
    k->AC = "";
    for (std::string* v : {&k->CE, &k->CN, &k->CP, &k->DB, &k->DS, &k->ER, &k->FC, &k->FN, &k->FV, &k->IL, &k->K1,
                           &k->K2, &k->K3, &k->KD, &k->KI, &k->MT, &k->OE, &k->TL, &k->TM, &k->ZN})
        *v = "1";
    k->KP = " 2.5 ";
    k->ZP = ",2000";
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(PeerLogged("KDT105 ZP ,2000 -> :"));
    cmds = PeerCommands();
    const std::vector<std::string> expected = {
        "KDT105 MOXY -> :", "KDT105 AC -> ?:",  "KDT105 DC 256000 -> :", "KDT105 SP 20000 -> :",
        "KDT105 CE 1 -> :", "KDT105 CN 1 -> :", "KDT105 CP 1 -> :",      "KDT105 DB 1 -> :",
        "KDT105 DS 1 -> :", "KDT105 ER 1 -> :", "KDT105 FC 1 -> :",      "KDT105 FN 1 -> :",
        "KDT105 FV 1 -> :", "KDT105 IL 1 -> :", "KDT105 K1 1 -> :",      "KDT105 K2 1 -> :",
        "KDT105 K3 1 -> :", "KDT105 KD 1 -> :", "KDT105 KI 1 -> :",      "KDT105 KP 2.5 -> :",
        "KDT105 MT 1 -> :", "KDT105 OE 1 -> :", "KDT105 TL 1 -> :",      "KDT105 TM 1 -> :",
        "KDT105 ZN 1 -> :", "KDT105 ZP ,2000 -> :"};
    ASSERT_GE(cmds.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + expected.size()), expected);
}

TEST_F(KDT105, SpeedBandsFollowTheDistance)
{
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
    const struct {
        double x;
        const char *sp, *ds, *db;
    } cases[] = {
        {0.3, "SPX=4000", "DSX=5", "DBX=10"},    {0.5, "SPX=4000", "DSX=5", "DBX=10"},
        {0.7, "SPX=8000", "DSX=10", "DBX=20"},   {1.0, "SPX=8000", "DSX=10", "DBX=20"},
        {2.0, "SPX=20000", "DSX=50", "DBX=100"}, {-2.0, "SPX=20000", "DSX=50", "DBX=100"},
    };
    for (const auto& c : cases) {
        listener->Clear();
        ASSERT_TRUE(driver->doMove(c.x, 0.0));
        ASSERT_TRUE(WaitSent("BGXY")) << c.x;
        const auto s = Sent();
        auto at = std::find(s.begin(), s.end(), "MOXY");
        ASSERT_NE(at, s.end());
        EXPECT_EQ(std::vector<std::string>(at, at + 9),
                  (std::vector<std::string>{"MOXY", c.sp, c.ds, c.db, "SPY=4000", "DSY=5", "DBY=10", "SHXY",
                                            "PA " + std::to_string(int(c.x * 200000)) + ",0"}))
            << c.x;
    }
}

TEST_F(KDT105, TargetsBecomeWholeCountsTowardZero)
{
    ASSERT_TRUE(mgr->Init());
    // DL 200: one count is 5 nm. Parts of a count are dropped toward zero; a target that is a
    // whole number of counts keeps it even where the product in doubles falls just short.
    const struct {
        double x, y;
        const char* pa;
    } cases[] = {
        {1.5, -0.25, "PA 300000,-50000"},
        {0.0007, -0.0007, "PA 140,-140"},
        {0.000003, -0.000003, "PA 0,0"},
        {0.0000049, -0.0000051, "PA 0,-1"},
        {12.3456789, -0.1234565, "PA 2469135,-24691"},
    };
    for (const auto& c : cases) {
        listener->Clear();
        ASSERT_TRUE(driver->doMove(c.x, c.y));
        ASSERT_TRUE(WaitSent("BGXY")) << c.pa;
        const auto s = Sent();
        EXPECT_NE(std::find(s.begin(), s.end(), c.pa), s.end()) << c.pa;
    }
}

TEST_F(KDT105, MoveArrivesAndFinishesOnce)
{
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        travine::test::LocaleGuard guard(locale);
        ASSERT_TRUE(guard.ok()) << locale;
        TearDown();
        SetUp();
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
        listener->Clear();
        ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.5, -0.25));
        ASSERT_TRUE(PeerLogged("KDT105 PA 300000,-50000 -> :")) << locale;
        ASSERT_TRUE(PeerLogged("KDT105 BGXY -> :")) << locale;
        RunStage();
        ASSERT_TRUE(stagetest::WaitUntil([&] { return marks->finished.load() == 1; })) << locale;
        const STRUCT_STAGE_STATE_INFO s = driver->m_stageInfo.GetStageStateInfo();
        EXPECT_EQ(s.m_dbCurGX, 1.5) << locale;
        EXPECT_EQ(s.m_dbCurGY, -0.25) << locale;
        // More polls of the standing stage report nothing more.
        const size_t before = Sent().size();
        ASSERT_TRUE(stagetest::WaitUntil([&] { return Sent().size() >= before + 6; }));
        EXPECT_EQ(marks->finished.load(), 1) << locale;
        EXPECT_EQ(listener->Finished(), 1) << locale;
    }
}

// The stop codes of a standing stage, polled while a caller sets up its next move (the flags
// raised, the new target not yet stored, so the stage still stands "at its target"), belong to
// the rest before it: they end no move. Ended there, the move that then goes out would never be
// reported ended and an exposure waiting on it would wait for ever.
TEST_F(KDT105, StopCodesPolledBeforeAMoveBeginsEndNothing)
{
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
    ASSERT_TRUE(driver->m_stageInfo.TryBeginMove());  // as Move does first
    auto stopCodeAnswers = [&] {
        size_t n = 0;
        for (const auto& c : listener->Commands())
            n += c.find(" RECV:SCXY:") != std::string::npos;
        return n;
    };
    const size_t before = stopCodeAnswers();
    ASSERT_TRUE(stagetest::WaitUntil([&] { return stopCodeAnswers() >= before + 3; }));
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(marks->finished.load(), 0);
    driver->m_stageInfo.ClearMovingFlags();
}

// The simulator's travel ends at 1 mm: a move to 1.5 mm stops at the edge with the forward
// limit's stop code, the driver stops the axis and ends the move short of its target.
TEST_F(KDT105, AMoveIntoTheTravelLimitEndsShortOfTheTarget)
{
    host.runOnPeerThread([](mockrig::SimulatorPeers& p) { p.stage.setTravelLimits(2000, 2000); });
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.5, -0.25));
    ASSERT_TRUE(PeerLogged("KDT105 BGXY -> :"));
    RunStage();
    ASSERT_TRUE(PeerLogged("KDT105 SCXY -> 2,1"));
    ASSERT_TRUE(stagetest::WaitUntil([&] {
        const auto t = listener->Tips();
        return std::find(t.begin(), t.end(), "工件台未到达目标位置") != t.end();
    }));
    EXPECT_TRUE(WaitSent("STX"));
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(marks->finished.load(), 1);
    EXPECT_NEAR(driver->m_stageInfo.GetStageStateInfo().m_dbCurGX, 1.0, 1e-9);
    EXPECT_NE(LogText().find("Reach Limit:XStatus=2"), std::string::npos);
}

TEST_F(KDT105, HomingFindsTheIndexOfBothAxes)
{
    host.runOnPeerThread([](mockrig::SimulatorPeers& p) {
        p.stage.x.position = p.stage.x.target = 4000;
        p.stage.y.position = p.stage.y.target = -3000;
    });
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(mgr->GoHome());
    ASSERT_TRUE(WaitSent("BGY"));
    EXPECT_TRUE(mgr->GoHome());  // running: nothing more
    const auto s = Sent();
    const auto st = std::find(s.begin(), s.end(), "ST");
    ASSERT_NE(st, s.end());
    std::vector<std::string> fi;
    for (auto it = st; it != s.end(); ++it)
        if (*it != "TPXY" && *it != "SCXY")
            fi.push_back(*it);
    EXPECT_EQ(fi, (std::vector<std::string>{"ST", "JGX=20000", "FIX", "SHX", "BGX", "JGY=20000", "FIY", "SHY", "BGY"}));
    EXPECT_NE(LogText().find("KDT105StageControl::GoHome:FI is running"), std::string::npos);
    ASSERT_TRUE(PeerLogged("KDT105 BGY -> :"));
    RunStage();
    ASSERT_TRUE(stagetest::WaitUntil([&] {
        const auto t = listener->Tips();
        return std::find(t.begin(), t.end(), "工件台寻找机械原点完成") != t.end();
    }));
    EXPECT_EQ(driver->GetFIStateX(), 5);
    EXPECT_EQ(driver->GetFIStateY(), 5);
    const STRUCT_STAGE_STATE_INFO state = driver->m_stageInfo.GetStageStateInfo();
    EXPECT_EQ(state.m_dbTarGX, 0.0);
    EXPECT_EQ(state.m_dbTarGY, 0.0);
    const auto all = Sent();
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("ST")), 1);

    // Aborted homing, and the reset.
    listener->Clear();
    ASSERT_TRUE(mgr->GoHome());
    ASSERT_TRUE(WaitSent("BGY"));
    ASSERT_TRUE(mgr->GoHomeAbort());
    ASSERT_TRUE(PeerLogged("KDT105 AB -> :"));
    ASSERT_TRUE(stagetest::WaitUntil([&] {
        const auto t = listener->Tips();
        return std::find(t.begin(), t.end(), "工件台寻找机械原点中止") != t.end();
    }));
    ASSERT_TRUE(mgr->GoHomeAbort());  // not running: logged only
    EXPECT_NE(LogText().find("KDT105StageControl::GoHomeAbort:FI is not running"), std::string::npos);
    ASSERT_TRUE(mgr->setStageReset());
    EXPECT_TRUE(PeerLogged("KDT105 DP 0,0 -> :"));
}

TEST_F(KDT105, StopCodesTheSimulatorCannotGive)
{
    const struct {
        const char* reply;
        std::vector<std::string> sent;  // in reply to the code, before the next pass
        int stateX, stateY;
        const char* tip;
        const char* nextPass;
    } cases[] = {
        {"2,0", {"STX"}, 3, 2, nullptr, "JGX=-20000"},
        {"3,0", {"STX"}, 3, 2, nullptr, "JGX=-20000"},
        {"0,8", {"STY", "MOY"}, 2, 3, nullptr, "JGY=-20000"},
        {"5,0", {"STX"}, 4, 2, "工件台寻找机械原点中止", nullptr},
        {"0,9", {"STY"}, 2, 4, "工件台寻找机械原点中止", nullptr},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(mgr->GoHome());
        ASSERT_TRUE(WaitSent("BGY"));
        listener->Clear();
        ASSERT_TRUE(WaitSent("SCXY"));  // a poll after the find-index began
        driver->USBDataEvent("SCXY", std::string(c.reply) + "\r\n:");
        EXPECT_EQ(driver->GetFIStateX(), c.stateX) << c.reply;
        EXPECT_EQ(driver->GetFIStateY(), c.stateY) << c.reply;
        for (const auto& cmd : c.sent)
            EXPECT_TRUE(WaitSent(cmd)) << c.reply << " " << cmd;
        if (c.nextPass) {
            EXPECT_TRUE(WaitSent(c.nextPass)) << c.reply;
        }
        if (c.tip) {
            const auto t = listener->Tips();
            EXPECT_NE(std::find(t.begin(), t.end(), c.tip), t.end()) << c.reply;
        }
    }
}

// ---- against a scriptable peer ----

class KDT105Scripted : public KDT105Base {
protected:
    void SetUp() override
    {
        KDT105Base::SetUp();
        peer.handler = [this](const std::string& c) -> std::string {
            if (c == "TPXY")
                return tp.empty() ? "200000,-40000\r\n:" : tp;
            if (c == "SCXY")
                return sc.empty() ? "1,1\r\n:" : sc;
            return ":";
        };
        Configure(peer.address());
    }
    galiltest::GalilTestPeer peer;
    std::string tp, sc;  // set before Init only
};

TEST_F(KDT105Scripted, PollsAtRestReachTheLogOnceWithoutLineEnds)
{
    ASSERT_TRUE(mgr->Init());
    auto seen = [&](const std::string& fragment) {
        size_t n = 0;
        for (const auto& c : listener->Commands())
            n += c.find(fragment) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(stagetest::WaitUntil([&] { return seen(" RECV:TPXY:") >= 5 && seen(" RECV:SCXY:") >= 5; }))
        << "five rounds of the position and stop-code polls";
    const std::string log = LogText();
    auto count = [&](const std::string& fragment) {
        size_t n = 0;
        for (size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1))
            ++n;
        return n;
    };
    // The same answers again and again: each once, and the questions not at all.
    EXPECT_EQ(count(" RECV:TPXY:200000,-40000"), 1u) << log;
    EXPECT_EQ(count(" RECV:SCXY:1,1"), 1u) << log;
    EXPECT_EQ(count(" SEND:TPXY"), 0u);
    EXPECT_EQ(count(" SEND:SCXY"), 0u);
    EXPECT_EQ(count("\r"), 0u);
    EXPECT_EQ(count("\n\n"), 0u);
}

TEST_F(KDT105Scripted, BadRepliesAreIgnoredAndPollingGoesOn)
{
    tp = "abc,12\r\n:";
    sc = "1,x\r\n:";
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(peer.WaitForCommand("SCXY"));
    ASSERT_TRUE(stagetest::WaitUntil([&] { return LogText().find("stop-code reply ignored, not two stop codes: 1,x") != std::string::npos; }));
    EXPECT_NE(LogText().find("position reply is not two numbers: abc,12"), std::string::npos);
    EXPECT_EQ(driver->m_stageInfo.GetStageStateInfo().m_dbTarGX, STAGE_TARGET_UNSET);

    // A silent peer: each command times out, is logged, and the polls go on.
    peer.silent = true;
    const size_t before = peer.Commands().size();
    ASSERT_TRUE(peer.WaitForCommands(before + 3));
    EXPECT_NE(LogText().find("RECV ERROR:"), std::string::npos);

    // A peer that drops the link: not open, moves refused.
    peer.silent = false;
    ASSERT_EQ(peer.accepted(), 1);
    peer.DropClient();
    ASSERT_TRUE(stagetest::WaitUntil([&] { return !driver->IsOpen(); }));
    EXPECT_FALSE(mgr->StageControlMoveByCustomUI(1.0, 1.0));
    EXPECT_FALSE(driver->check());
    // The link's loss is told on the driver's own thread and may come after the stop's tip.
    const auto tips = listener->Tips();
    EXPECT_NE(std::find(tips.begin(), tips.end(), "工件台连接断开，停止未发出"), tips.end()) << ::testing::PrintToString(tips);
}

// A stop-code poll answered with what are no stop codes (positions in their place, negative or
// too large values, one value or three) is refused with one log line, whatever the number of
// such answers, and no stop or motor-off command goes out on its strength.
TEST_F(KDT105Scripted, StopCodeAnswersThatAreNoStopCodesAreRefused)
{
    for (const std::string reply : {"131600,91400", "-1,1", "1,256", "7", "1,1,1"}) {
        TearDown();
        SetUp();
        sc = reply + "\r\n:";
        driver->Transport().SetQuietTime(20);
        ASSERT_TRUE(mgr->Init());
        const std::string line = "stop-code reply ignored, not two stop codes: " + reply;
        ASSERT_TRUE(stagetest::WaitUntil([&] { return LogText().find(line) != std::string::npos; })) << reply;
        const auto polls = [&] {
            const auto c = peer.Commands();
            return std::count(c.begin(), c.end(), std::string("SCXY"));
        };
        const auto seen = polls();
        ASSERT_TRUE(stagetest::WaitUntil([&] { return polls() >= seen + 3; })) << reply;
        const std::string log = LogText();
        EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once: " << reply;
        for (const auto& c : peer.Commands())
            EXPECT_TRUE(c != "ST" && c != "STX" && c != "STY" && c != "AB" && (c.rfind("MO", 0) != 0 || c == "MOXY"))
                << reply << " sent " << c;
        EXPECT_EQ(driver->m_stageInfo.GetStageStateInfo().m_dbCurGX, 1.0) << reply;  // the position polls go on
    }
}

// Polls still queued behind unanswered commands when the driver closes never went out: the
// driver opened again asks them anew, so it learns where the stage is.
// A stop code that calls for the axis's stop (a limit, 2 or 3; off-on-error, 8, with its motor
// off; any other above 4 but the abort and find-index codes) sends that axis's stop once: the
// controller keeps the code until the axis moves again, and the polls that read it again send
// nothing. Read anew after the axis moved, it sends the stop again.
TEST_F(KDT105Scripted, AStopCodeSendsTheAxisStopOnce)
{
    // The peer's thread answers from it until the fixture ends.
    struct Answers {
        std::mutex mutex;
        std::string codes = "1,1";
        size_t polls = 0;
    };
    auto answers = std::make_shared<Answers>();
    peer.handler = [answers](const std::string& c) -> std::string {
        if (c == "TPXY")
            return "200000,-40000\r\n:";
        if (c != "SCXY")
            return ":";
        std::lock_guard<std::mutex> lock(answers->mutex);
        ++answers->polls;
        return answers->codes + "\r\n:";
    };
    // Answers codes until five more stop-code polls have read them.
    auto answer = [&](const std::string& text) {
        size_t from = 0;
        {
            std::lock_guard<std::mutex> lock(answers->mutex);
            answers->codes = text;
            from = answers->polls;
        }
        return stagetest::WaitUntil([&] {
            std::lock_guard<std::mutex> lock(answers->mutex);
            return answers->polls >= from + 5;
        });
    };
    auto count = [&](const std::string& command) {
        const auto commands = peer.Commands();
        return size_t(std::count(commands.begin(), commands.end(), command));
    };
    ASSERT_TRUE(mgr->Init());
    const struct {
        const char* codes;
        const char* stop;
        const char* motorOff;
    } cases[] = {{"2,1", "STX", ""}, {"1,3", "STY", ""}, {"8,1", "STX", "MOX"}, {"1,5", "STY", ""}, {"1,3", "STY", ""}};
    for (const auto& c : cases) {
        const size_t stops = count(c.stop);
        const size_t offs = *c.motorOff ? count(c.motorOff) : 0;
        ASSERT_TRUE(answer(c.codes)) << c.codes;
        EXPECT_EQ(count(c.stop), stops + 1) << c.codes;
        if (*c.motorOff) {
            EXPECT_EQ(count(c.motorOff), offs + 1) << c.codes;
        }
        ASSERT_TRUE(answer("0,0")) << "moving again after " << c.codes;
        EXPECT_EQ(count(c.stop), stops + 1) << c.codes;
    }
    EXPECT_EQ(count("ST"), 0u);
    EXPECT_EQ(count("AB"), 0u);
}

TEST_F(KDT105Scripted, PollsQueuedAtACloseAreAskedAgainAfterTheNextOpen)
{
    peer.silent = true;
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(peer.WaitForCommand("MOXY"));  // the polls wait behind the other set-up commands
    mgr->UnInit();
    peer.silent = false;
    ASSERT_TRUE(mgr->Init());
    ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.GetStageStateInfo().m_dbCurGX == 1.0; }))
        << "waited for the position poll after the second open";
    EXPECT_TRUE(peer.WaitForCommand("SCXY"));
}

TEST_F(KDT105Scripted, SettingsReachCommandsOnlyAsNumbers)
{
    const struct {
        const char* key;
        std::string KDT105Config::*field;
        std::string value;
    } cases[] = {
        {"AC", &KDT105Config::AC, "1000;BGXY"},
        {"KP", &KDT105Config::KP, "1e3"},
        {"DC", &KDT105Config::DC, "10\r20"},
        {"SP", &KDT105Config::SP, "--5"},
        {"SP", &KDT105Config::SP, std::string(120, '1')},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        config.GetKDT105Setting()->NeedInit = true;
        config.GetKDT105Setting()->*c.field = c.value;
        EXPECT_FALSE(mgr->Init()) << c.value;
        EXPECT_NE(LogText().find(std::string("[KDT105] ") + c.key), std::string::npos) << c.value;
        EXPECT_EQ(peer.accepted(), 0) << c.value;
    }
    // With the section off nothing opens and the stop fails without sending.
    TearDown();
    SetUp();
    config.GetKDT105Setting()->OpenModel = false;
    EXPECT_TRUE(mgr->Init());
    EXPECT_FALSE(driver->IsOpen());
    EXPECT_FALSE(driver->check());
    EXPECT_EQ(peer.accepted(), 0);
}

}  // namespace

// The simulator's Galil peer stops and comes back on the same port: the driver reports the
// loss, refuses moves and marks its values stale while down, reopens the link by itself, and
// moves again afterwards.
TEST_F(KDT105, LostLinkIsReopenedAndMovesAreRefusedMeanwhile)
{
    ASSERT_TRUE(mgr->Init());
    driver->SetReconnectDelays(20, 200);
    ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
    EXPECT_FALSE(mgr->IsLinkDown());
    const auto tipCount = [&](const std::string& tip) {
        const auto tips = listener->Tips();
        return std::count(tips.begin(), tips.end(), tip);
    };

    // A move under way when the link goes can be followed no more: it ends, and is not
    // reported as a finished move.
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(2.0, 2.0));
    ASSERT_TRUE(PeerLogged("KDT105 BGXY -> :"));
    host.stopPeers();
    ASSERT_TRUE(stagetest::WaitUntil([&] { return tipCount("工件台连接错误") == 1; }, 10000))
        << "the loss was not noticed";
    EXPECT_TRUE(mgr->IsLinkDown());
    EXPECT_TRUE(stagetest::WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); }));
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    EXPECT_EQ(marks->finished.load(), 0);
    EXPECT_FALSE(mgr->StageControlMoveByCustomUI(1.0, 1.0));
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());

    mockrig::PeerHostOptions options;
    options.startTrv = false;
    options.stageClock = false;
    options.galilPort = ports.galilPort;
    ports = host.startPeers(options);
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();
    ASSERT_TRUE(stagetest::WaitUntil([&] { return tipCount("工件台连接成功") == 1; }, 20000))
        << "the link was not reopened";
    EXPECT_FALSE(mgr->IsLinkDown());
    // The restarted peer's log begins empty: what it holds came over the new link.
    ASSERT_TRUE(PeerLogged("KDT105 MOXY -> :")) << "no initialisation after the reconnection";
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.5, -0.25));
    ASSERT_TRUE(PeerLogged("KDT105 PA 300000,-50000 -> :"));
    EXPECT_EQ(tipCount("工件台连接错误"), 1);
}

// ---- behind a relay that freezes the simulator's answers ----

namespace {

class KDT105Frozen : public KDT105Base {
protected:
    void SetUp() override
    {
        KDT105Base::SetUp();
        mockrig::PeerHostOptions options;
        options.startTrv = false;
        options.stageClock = false;  // a move runs until the test advances the stage
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        relay = std::make_unique<galiltest::GalilRelay>(ports.galilPort);
        Configure(relay->address());
        // A frozen controller is waited for as long as the test freezes it; closing the driver
        // cuts the wait short.
        driver->SetReplyTimeout(60000);
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
    }
    void TearDown() override
    {
        KDT105Base::TearDown();
        relay.reset();
        host.stopPeers();
    }
    size_t TipCount(const std::string& tip)
    {
        const auto tips = listener->Tips();
        return size_t(std::count(tips.begin(), tips.end(), tip));
    }
    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
    std::unique_ptr<galiltest::GalilRelay> relay;
};

// With the controller frozen, a move is queued behind the exchange it holds; the stop drops it,
// goes first, and the stage counts as stopped only once the controller answered the "AB".
TEST_F(KDT105Frozen, StopGoesFirstAndCountsOnceAcknowledged)
{
    const size_t from = relay->Commands().size();
    relay->Freeze(true);
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.5, -0.25));
    EXPECT_TRUE(mgr->Stop());
    EXPECT_TRUE(driver->m_stageInfo.IsMoving()) << "stopped before the controller answered";
    relay->Freeze(false);
    ASSERT_TRUE(stagetest::WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); })) << "the stop was never acknowledged";
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    const auto commands = relay->Commands();
    std::vector<std::string> after(commands.begin() + std::ptrdiff_t(from), commands.end());
    EXPECT_NE(std::find(after.begin(), after.end(), "AB"), after.end());
    for (const auto& c : after)
        EXPECT_TRUE(c != "BGXY" && c.rfind("PA ", 0) != 0) << "the stopped move went out: " << c;
    EXPECT_EQ(TipCount("工件台停止失败"), 0u);
}

// A stop the frozen controller never answers says so when its wait has passed and leaves the
// stage marked moving; the controller that answers no polls shows as not answering.
TEST_F(KDT105Frozen, UnansweredStopAndSilentControllerAreReported)
{
    // Answering, by the default silence limit; from the freeze on, any limit passes.
    EXPECT_FALSE(mgr->IsNotAnswering());
    driver->SetStopTimeout(300);
    driver->SetSilenceLimit(300);
    relay->Freeze(true);
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.5, -0.25));
    EXPECT_TRUE(mgr->Stop());
    ASSERT_TRUE(stagetest::WaitUntil([&] { return TipCount("工件台停止失败") == 1; }));
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
    EXPECT_NE(LogText().find("not acknowledged: no answer to AB within 300 ms"), std::string::npos);
    ASSERT_TRUE(stagetest::WaitUntil([&] { return mgr->IsNotAnswering(); }));
    EXPECT_FALSE(mgr->StageControlMoveByCustomUI(0.5, 0.5)) << "a stage not known to stand took a move";
    const size_t stateEvents = listener->States().size();
    relay->Freeze(false);
    EXPECT_TRUE(stagetest::WaitUntil([&] { return !mgr->IsNotAnswering(); }));
    EXPECT_EQ(TipCount("工件台停止失败"), 1u);
    // The controller took the stop after all: its answer, or the polls at rest after it, end
    // the failed stop; the stage is marked standing, says so, and takes moves again.
    ASSERT_TRUE(stagetest::WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); })) << "the late stop was never seen";
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    EXPECT_FALSE(driver->IsStopUnconfirmed());
    const auto states = listener->States();
    ASSERT_GT(states.size(), stateEvents);
    EXPECT_EQ(states.back(), std::make_pair(false, false));
    EXPECT_TRUE(mgr->StageControlMoveByCustomUI(0.5, 0.5));
}

}  // namespace

// ---- against mockrig in a process of its own, frozen with SIGSTOP and killed by its id ----

namespace {

class KDT105Process : public KDT105Base {
protected:
    static constexpr int kReplyMs = 1000;
    // 5 s at the speed of short moves: a freeze asked for in the middle of the move comes well
    // before its end, however busy the machine.
    static constexpr double kTargetX = 0.1, kTargetY = 0.05;

    void SetUp() override
    {
        KDT105Base::SetUp();
        rig = std::make_unique<stagetest::MockrigProcess>(MOCKRIG_PEER_HOST, m_dir.path() / "mockrig.out");
        ASSERT_TRUE(rig->ok()) << rig->Output();
        Configure(rig->GalilAddress());
        driver->SetReplyTimeout(kReplyMs);
        driver->Transport().SetQuietTime(50);
        driver->SetStopTimeout(kReplyMs * 3 / 2);
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
    }
    void TearDown() override
    {
        if (rig)
            rig->Resume();
        KDT105Base::TearDown();
        rig.reset();
    }
    size_t TipCount(const std::string& tip)
    {
        const auto tips = listener->Tips();
        return size_t(std::count(tips.begin(), tips.end(), tip));
    }
    // Every answer of a poll in the trace has the shape of its own question.
    void ExpectPollAnswersOfTheirShape(const std::string& label)
    {
        for (const auto& line : listener->Commands()) {
            for (const char* poll : {"TPXY", "SCXY"}) {
                const std::string key = std::string(" RECV:") + poll + ":";
                const size_t at = line.find(key);
                if (at == std::string::npos)
                    continue;
                std::string reply = line.substr(at + key.size());
                reply = reply.substr(0, reply.find_first_of("\r\n"));
                const size_t comma = reply.find(',');
                ASSERT_NE(comma, std::string::npos) << label << ": " << line;
                const long a = std::strtol(reply.c_str(), nullptr, 10);
                const long b = std::strtol(reply.c_str() + comma + 1, nullptr, 10);
                if (std::string(poll) == "SCXY")
                    EXPECT_TRUE(a >= 0 && a <= 10 && b >= 0 && b <= 10) << label << ": not stop codes: " << line;
                else
                    EXPECT_TRUE(a >= 0 && a <= 20000 && b >= 0 && b <= 10000) << label << ": not on the way: " << line;
            }
        }
    }
    struct FreezeCase {
        int freezeMs;
        bool midMove;
        bool stop;
        // The poll period and the reply time-out: the tests' short ones, or those the program
        // ships with ([KDT105] PosDelay 1000 ms, the transport's 5 s).
        int posDelayMs = 10;
        int replyMs = kReplyMs;
    };
    // A freeze of 7 s in the middle of a move at the settings the program ships with.
    static FreezeCase AsDelivered(bool stop) { return FreezeCase{7000, true, stop, 1000, G_DEFAULT_REPLY_TIMEOUT_MS}; }
    // Freezes the controller for the case's length at its point of a move, asking for a stop
    // halfway through when it says so; then checks what the driver made of it.
    void RunFreeze(const FreezeCase& c);
    std::unique_ptr<stagetest::MockrigProcess> rig;
};

// The controller freezes longer than the reply time-out (and, as a control, shorter) as the move
// goes out and in the middle of it, with and without a stop asked for meanwhile. Once it answers
// again every answer reaches its own command: the position shown is the controller's own, no
// stop goes out that nobody asked for, the move ends as a finished move when the controller
// reports arrival, and a stop is carried out once and ends the move.
void KDT105Process::RunFreeze(const FreezeCase& c)
{
    const std::string label = "freeze " + std::to_string(c.freezeMs) + " ms " + (c.midMove ? "mid-move" : "as the move goes out") +
                              (c.stop ? " with a stop" : "") + ", polls every " + std::to_string(c.posDelayMs) + " ms, replies within " +
                              std::to_string(c.replyMs) + " ms";
    SCOPED_TRACE(label);
    TearDown();
    SetUp();
    config.GetKDT105Setting()->PosDelay = c.posDelayMs;
    driver->SetReplyTimeout(c.replyMs);
    driver->SetStopTimeout(c.replyMs * 3 / 2);
    listener->Clear();
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(kTargetX, kTargetY));
    if (c.midMove) {
        ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.GetStageStateInfo().m_dbCurGX > 0.0; }));
    }
    ASSERT_TRUE(rig->Freeze());
    std::this_thread::sleep_for(std::chrono::milliseconds(c.freezeMs / 2));
    if (c.stop) {
        EXPECT_TRUE(mgr->Stop());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.freezeMs - c.freezeMs / 2));
    rig->Resume();
    if (!c.stop) {
        ASSERT_TRUE(stagetest::WaitUntil([&] { return marks->finished.load() == 1; }, 30000));
        const STRUCT_STAGE_STATE_INFO s = driver->m_stageInfo.GetStageStateInfo();
        EXPECT_EQ(s.m_dbCurGX, kTargetX);
        EXPECT_EQ(s.m_dbCurGY, kTargetY);
        EXPECT_EQ(rig->Count("KDT105 AB "), 0u);
    } else {
        ASSERT_TRUE(stagetest::WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); }, 30000))
            << "the stop never counted";
        ASSERT_TRUE(stagetest::WaitUntil([&] { return rig->Count("KDT105 AB -> :") == 1; }));
        EXPECT_EQ(marks->finished.load(), 0);
        EXPECT_LE(TipCount("工件台停止失败"), 1u);
        EXPECT_FALSE(driver->IsStopUnconfirmed());
    }
    EXPECT_EQ(rig->Count("KDT105 ST"), 0u) << "a stop nobody asked for went out";
    EXPECT_EQ(TipCount("工件台连接错误"), 0u);
    EXPECT_EQ(TipCount("工件台未到达目标位置"), 0u);
    ExpectPollAnswersOfTheirShape(label);
    // The stage takes the next move and ends it where it was sent.
    const int finished = marks->finished.load();
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(0.0, 0.0));
    ASSERT_TRUE(stagetest::WaitUntil([&] { return marks->finished.load() == finished + 1; }, 30000));
    EXPECT_EQ(driver->m_stageInfo.GetStageStateInfo().m_dbCurGX, 0.0);
}

TEST_F(KDT105Process, FreezesOfTheControllerAtAnyPointOfAMove)
{
    for (const FreezeCase& c : {FreezeCase{3 * kReplyMs, false, false}, FreezeCase{3 * kReplyMs, true, false},
                                FreezeCase{kReplyMs / 2, true, false}})
        ASSERT_NO_FATAL_FAILURE(RunFreeze(c));
}

TEST_F(KDT105Process, FreezesOfTheControllerWithAStopAskedMeanwhile)
{
    for (const FreezeCase& c : {FreezeCase{3 * kReplyMs, false, true}, FreezeCase{3 * kReplyMs, true, true},
                                FreezeCase{kReplyMs / 2, true, true}})
        ASSERT_NO_FATAL_FAILURE(RunFreeze(c));
}

// The same at the poll period and reply time-out the program ships with, with and without a stop.
TEST_F(KDT105Process, FreezesOfTheControllerAtTheDeliveredPollPeriodAndTimeOut)
{
    for (const bool stop : {false, true})
        ASSERT_NO_FATAL_FAILURE(RunFreeze(AsDelivered(stop)));
}

// The controller's process killed in the middle of a move: the link is down, the move ends
// without a finished report, and a stop says that it could not be sent.
TEST_F(KDT105Process, AControllerKilledMidMoveEndsTheMoveAsALostLink)
{
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(kTargetX, kTargetY));
    ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.GetStageStateInfo().m_dbCurGX > 0.0; }));
    rig->Kill();
    ASSERT_TRUE(stagetest::WaitUntil([&] { return mgr->IsLinkDown(); }));
    ASSERT_TRUE(stagetest::WaitUntil([&] { return TipCount("工件台连接错误") == 1; }));
    EXPECT_TRUE(stagetest::WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); }));
    EXPECT_EQ(marks->finished.load(), 0);
    EXPECT_FALSE(mgr->Stop());
    EXPECT_EQ(listener->Tips().back(), "工件台连接断开，停止未发出");
}

}  // namespace
