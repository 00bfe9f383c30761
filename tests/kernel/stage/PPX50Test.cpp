// The PPX50 driver through the manager against a fake controller on a pseudo-terminal.
#include "StageTestSupport.h"

#include "FakePPX50.h"
#include "exposure/PGNetwork.h"
#include "stage/PPX50StageControl.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

using namespace Travine;
using stagetest::RecordingStageListener;

namespace {

const std::vector<std::string> kStartUp = {
    "1VER?\n\r",         "1EPL0\n\r",         "2EPL0\n\r",      "1MPL0\n\r",
    "2MPL0\n\r",         "1FBK3\n\r",         "2FBK3\n\r",      "0AMX500.000\n\r",
    "0TLN-14.000000\n\r", "0TLP14.000000\n\r", "1PID0.500,0.000,0.000\n\r", "2PID0.500,0.000,0.000\n\r",
    "0ACC100.000\n\r",   "0VEL2.000\n\r",     "0DEC100.000\n\r",
};

class PPX50 : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        ASSERT_TRUE(fake.ok());
        fake.Reset();
        BaseConfig* b = config.GetBaseSetting();
        b->OpenWorkstageModel = true;
        b->Type = 1;
        PPX50Config* p = config.GetPPX50Setting();
        p->OpenModel = true;
        p->Device = fake.path();
        p->VER = "PPX-50.X3 v1.4.55";
        p->XAxisNo = 1;
        p->YAxisNo = 2;
        p->PID1 = p->PID2 = "0.500,0.000,0.000";
        p->SendDelay = 0;
        p->PosDelay = 20;
        p->IsShowQueryCmd = true;
        mgr = std::make_unique<CStageControlMgr>(&config, &link);
        mgr->SetStageControlUIEvent(listener);
        driver = dynamic_cast<CPPX50StageControl*>(mgr->CreateStageControl());
        ASSERT_NE(driver, nullptr);
        driver->SetReplyTimeout(2000);  // far above any answer of the in-process line
        driver->m_stageInfo.SetArrivalPause(0);
        STRUCT_STAGE_LBC_SETTING s = driver->m_stageInfo.GetLBCSettingInfo();
        s.m_dbStableTime = 0.05;
        driver->m_stageInfo.SetLBCSettingInfo(s);
    }
    void TearDown() override
    {
        mgr.reset();
        StageEnvTest::TearDown();
    }
    // Start-up through its read-back, up to the first position poll answered on both axes.
    void StartUp()
    {
        ASSERT_TRUE(mgr->Init());
        ASSERT_TRUE(fake.WaitForCommand("2POS?\n\r"));
        ASSERT_TRUE(stagetest::WaitUntil([&] { return driver->m_stageInfo.IsStageControlStop(); }));
    }
    size_t Polls()
    {
        size_t n = 0;
        for (const auto& c : fake.Commands())
            n += (c.find("POS?") != std::string::npos || c.find("STA?") != std::string::npos) ? 1 : 0;
        return n;
    }

    stagetest::FakePPX50 fake;
    CPGNetwork link;
    std::unique_ptr<CStageControlMgr> mgr;
    CPPX50StageControl* driver = nullptr;
    std::shared_ptr<RecordingStageListener> listener = std::make_shared<RecordingStageListener>();
};

TEST_F(PPX50, StartUpWritesInOrderThenReadsBackAndPolls)
{
    StartUp();
    const std::vector<std::string> sent = fake.Commands();
    ASSERT_GE(sent.size(), kStartUp.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + kStartUp.size()), kStartUp);
    // The read-back follows the last write; all of it before the first poll.
    const auto firstPoll = std::find(sent.begin(), sent.end(), "1POS?\n\r");
    const std::vector<std::string> readBack(sent.begin() + kStartUp.size(), firstPoll);
    EXPECT_EQ(readBack.size(), 20u);
    for (const char* c : {"1FBK?\n\r", "2AMX?\n\r", "1PID?\n\r", "2DEC?\n\r", "1EPL?\n\r", "2MPL?\n\r"})
        EXPECT_NE(std::find(readBack.begin(), readBack.end(), c), readBack.end()) << c;
    ASSERT_TRUE(stagetest::WaitUntil([&] { return fake.CountOf("2MPL?\n\r") == 1; }));
    EXPECT_TRUE(listener->Tips().empty());
    EXPECT_EQ(LogText().find("CheckVer Failed"), std::string::npos);
}

TEST_F(PPX50, DifferingVersionAndReadBackAreReported)
{
    fake.SetVersion("PPX-50.X3 v9");
    fake.SetWrongValue("AMX", "499.000");
    StartUp();
    const std::vector<std::string> sent = fake.Commands();
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + kStartUp.size()), kStartUp);
    ASSERT_TRUE(stagetest::WaitUntil([&] { return listener->Tips().size() == 2; }));
    EXPECT_EQ(listener->Tips()[0], "param error,cmd:1AMX?\n\r value:499.000");
    EXPECT_NE(LogText().find("CPPX50StageControl::CheckVer Failed! resp:PPX-50.X3 v9"), std::string::npos);
}

TEST_F(PPX50, MoveIsPolledToItsEndAndEndsOnce)
{
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        travine::test::LocaleGuard guard(locale);
        ASSERT_TRUE(guard.ok()) << locale;
        TearDown();
        SetUp();
        fake.crFirst = std::string(locale) != "C";  // both reply forms
        StartUp();
        listener->Clear();
        const int finishedBefore = marks->finished.load();
        ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.5, -0.25));
        ASSERT_TRUE(fake.WaitForCommand("1MVA1.5000\n\r"));
        ASSERT_TRUE(fake.WaitForCommand("2MVA-0.2500\n\r"));
        ASSERT_TRUE(stagetest::WaitUntil([&] { return marks->finished.load() == finishedBefore + 1; }));
        const STRUCT_STAGE_STATE_INFO s = driver->m_stageInfo.GetStageStateInfo();
        EXPECT_EQ(s.m_dbCurGX, 1.5) << locale;
        EXPECT_EQ(s.m_dbCurGY, -0.25) << locale;
        EXPECT_FALSE(driver->m_stageInfo.IsMoving());
        // While the stage stands its position is not asked again and nothing more is reported;
        // its status still is, every period. A poll pass that began before the end may still be
        // answered: counted once it is.
        ASSERT_TRUE(stagetest::WaitUntil([&] { return !driver->HasPendingQuery(); })) << locale;
        const size_t positions = fake.CountOf("1POS?\n\r");
        EXPECT_TRUE(fake.WaitForCommand("1STA?\n\r", fake.CountOf("1STA?\n\r") + 3)) << locale;
        EXPECT_EQ(fake.CountOf("1POS?\n\r"), positions) << locale;
        EXPECT_EQ(marks->finished.load(), finishedBefore + 1);
        EXPECT_EQ(listener->Finished(), 1) << locale;
        EXPECT_EQ(listener->States().front(), std::make_pair(true, true));
        // The settling time (50 ms) lies between the move-state report and the finished move.
        EXPECT_GE(std::chrono::steady_clock::duration(marks->lastFinishedAt - listener->lastIdleAt),
                  std::chrono::milliseconds(45))
            << locale;
        fake.crFirst = false;
    }
}

TEST_F(PPX50, StatusReadBeforeTheMoveDoesNotEndIt)
{
    StartUp();
    // The worker polls while the stage is away from its target; the Y status query goes out
    // before the move's commands and its reply ("in position", at the old place) is held back
    // until the move has started.
    fake.HoldReplyTo("2STA?\n\r");
    driver->m_stageInfo.SetTarGXY(1.5, -0.25);
    ASSERT_TRUE(fake.WaitUntilHolding());
    const int finishedBefore = marks->finished.load();
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(1.5, -0.25));
    ASSERT_EQ(driver->m_stageInfo.GetRunState(), 1);
    fake.Release();
    ASSERT_TRUE(fake.WaitForCommand("2MVA-0.2500\n\r"));
    ASSERT_TRUE(stagetest::WaitUntil([&] { return marks->finished.load() == finishedBefore + 1; }));
    const STRUCT_STAGE_STATE_INFO s = driver->m_stageInfo.GetStageStateInfo();
    EXPECT_EQ(s.m_dbCurGX, 1.5);
    EXPECT_EQ(s.m_dbCurGY, -0.25);
    EXPECT_EQ(fake.Position(1), 1.5);
    EXPECT_EQ(listener->Finished(), 1);
}

TEST_F(PPX50, RepliesAreReadAfterAnOptionalCarriageReturn)
{
    const struct {
        std::string reply;
        double x;
    } cases[] = {
        {"\r#12.5,12.4999\n", 12.5}, {"#12.5,12.4999\n", 12.5}, {"#-3.25\n", -3.25},
        {"#abc,1\n", -3.25},  // not a number: ignored
        {"12.5\n", -3.25},    {"\r#\n", -3.25},
    };
    for (const auto& c : cases) {
        driver->USBDataEvent("1POS?\n\r", c.reply);
        EXPECT_EQ(driver->m_stageInfo.GetStageStateInfo().m_dbCurGX, c.x) << c.reply;
    }
    EXPECT_NE(LogText().find("position reply is not a number"), std::string::npos);

    // Status replies as the transport delivers them: written, read, then dispatched.
    const auto status = [&](const std::string& command, const std::string& reply) {
        driver->USBSendEvent(command);
        driver->USBRecvEvent(command, reply);
        driver->USBDataEvent(command, reply);
    };
    // Status: X in position after Y not yet reports nothing; Y then ends the move once.
    // Without a commanded move nothing ends.
    status("1STA?\n\r", "#8\n");
    status("2STA?\n\r", "#8\n");
    EXPECT_EQ(marks->finished.load(), 0);
    driver->m_stageInfo.SetMovingFlags();
    driver->m_stageInfo.SetRunState(1);
    status("2STA?\n\r", "#0\n");
    status("1STA?\n\r", "\r#8\n");
    EXPECT_EQ(marks->finished.load(), 0);
    EXPECT_TRUE(driver->m_stageInfo.GetMoveFlags().m_bYMoving);
    EXPECT_FALSE(driver->m_stageInfo.GetMoveFlags().m_bXMoving);
    // A reply whose query the transport never wrote tells nothing.
    driver->USBDataEvent("2STA?\n\r", "#8\n");
    EXPECT_EQ(marks->finished.load(), 0);
    status("2STA?\n\r", "#8\n");
    EXPECT_EQ(marks->finished.load(), 1);
    EXPECT_EQ(listener->Finished(), 1);
    status("2STA?\n\r", "#8\n");  // the flags were reset: one axis reports nothing
    status("1STA?\n\r", "#x\n");  // not a number: ignored
    EXPECT_EQ(marks->finished.load(), 1);
}

TEST_F(PPX50, QueriesCanBeHiddenFromTheCommandLog)
{
    config.GetPPX50Setting()->IsShowQueryCmd = false;
    StartUp();
    ASSERT_TRUE(stagetest::WaitUntil([&] { return fake.CountOf("2MPL?\n\r") == 1; }));
    ASSERT_TRUE(stagetest::WaitUntil([&] {
        const auto c = listener->Commands();
        return std::count(c.begin(), c.end(), std::string(" RECV:\r#0.0000,0.0000\n")) >= 2;
    }));
    const auto commands = listener->Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), " SEND:0DEC100.000\n\r"), commands.end());
    EXPECT_EQ(std::find(commands.begin(), commands.end(), " SEND:1POS?\n\r"), commands.end());
}

TEST_F(PPX50, BadRepliesAndSilenceDoNotStopThePolling)
{
    StartUp();
    const struct {
        const char* name;
        std::atomic<bool>& mode;
    } modes[] = {{"silent", fake.silent}, {"garbage", fake.garbage}, {"oversized", fake.oversized}};
    double target = 0.5;
    for (const auto& m : modes) {
        m.mode = true;
        fake.step = 10.0;  // the stage arrives at the first position query
        const size_t before = fake.CountOf("1POS?\n\r");
        ASSERT_TRUE(mgr->StageControlMoveByCustomUI(target, target)) << m.name;
        // Unanswered queries are asked again. Each waits out its reply time-out and then as long
        // for a quiet line, behind the status reads of the standing stage already asked: two
        // rounds of the move's four queries take some 30 s.
        ASSERT_TRUE(fake.WaitForCommand("1POS?\n\r", before + 2, 90000)) << m.name;
        EXPECT_EQ(marks->finished.load(), 0) << m.name;
        m.mode = false;
        ASSERT_TRUE(stagetest::WaitUntil([&] { return marks->finished.load() == 1; })) << m.name;
        marks->finished = 0;
        target += 0.5;
    }
}

TEST_F(PPX50, StopAndMovesNeedAnOpenTransport)
{
    StartUp();
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(5.0, 5.0));
    fake.step = 0.001;
    ASSERT_TRUE(mgr->Stop());
    ASSERT_TRUE(fake.WaitForCommand("0EST\n\r"));
    // The stop counts once the send thread's write returned, which can be after the fake read it.
    ASSERT_TRUE(stagetest::WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); }));
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);

    // Closed while set to use the controller: the stop cannot reach it, and says so.
    EXPECT_TRUE(mgr->UnInit());
    EXPECT_FALSE(driver->IsOpen());
    EXPECT_FALSE(driver->check());
    EXPECT_EQ(listener->Tips().back(), "工件台连接断开，停止未发出");
    EXPECT_FALSE(driver->doMove(1.0, 1.0));
    // Not set to use it: the stage was never opened.
    config.GetPPX50Setting()->OpenModel = false;
    EXPECT_FALSE(driver->check());
    EXPECT_EQ(listener->Tips().back(), "工件台未打开");
}

// A stop while a poll waits for a held reply: the wait ends, the stop goes out next (the polls
// queued behind the held one are dropped and asked again later), and the stage counts as
// stopped once the stop is on the line, before the held reply comes.
TEST_F(PPX50, StopGoesFirstAndEndsAPollsReplyWait)
{
    StartUp();
    driver->SetReplyTimeout(600000);  // the held reply would be waited for until it comes
    fake.step = 0.001;
    fake.HoldReplyTo("1POS?\n\r");
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(5.0, 5.0));
    ASSERT_TRUE(fake.WaitUntilHolding());
    const size_t held = fake.Commands().size();
    EXPECT_TRUE(mgr->Stop());
    ASSERT_TRUE(stagetest::WaitUntil([&] { return !driver->m_stageInfo.IsMoving(); }))
        << "the stop waited behind the held reply";
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    const auto tips = listener->Tips();
    EXPECT_EQ(std::count(tips.begin(), tips.end(), "工件台停止失败"), 0);
    fake.Release();
    ASSERT_TRUE(fake.WaitForCommand("0EST\n\r"));
    const auto commands = fake.Commands();
    ASSERT_GT(commands.size(), held);
    EXPECT_EQ(commands[held - 1], "1POS?\n\r");
    EXPECT_EQ(commands[held], "0EST\n\r") << "the stop went out behind the queued polls";
}

// A stop whose write fails (the line's output held, as a device's flow control holds it) is
// reported failed and leaves the stage not known to stand. Once the line takes commands again,
// status replies that show both axes in position end it: the stage is marked standing, says
// so, and takes moves again.
TEST_F(PPX50, AFailedStopIsEndedByPollsAtRest)
{
    StartUp();
    fake.step = 0.001;
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(5.0, 5.0));
    ASSERT_TRUE(fake.WaitForCommand("2MVA5.0000\n\r"));
    const int line = ::open(fake.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    ASSERT_EQ(::tcflow(line, TCOOFF), 0);
    EXPECT_TRUE(mgr->Stop());
    const bool failed = stagetest::WaitUntil([&] { return driver->IsStopUnconfirmed(); }, 60000);
    ::tcflow(line, TCOON);
    ::close(line);
    ASSERT_TRUE(failed) << "the held stop was not reported failed";
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(fake.CountOf("0EST\n\r"), 0u);
    const size_t states = listener->States().size();
    fake.step = 10.0;  // the stage arrives at the next position query
    ASSERT_TRUE(stagetest::WaitUntil([&] { return !driver->IsStopUnconfirmed(); })) << "polls at rest did not end the failed stop";
    EXPECT_FALSE(driver->m_stageInfo.IsMoving());
    EXPECT_EQ(driver->m_stageInfo.GetRunState(), 0);
    const auto after = listener->States();
    ASSERT_GT(after.size(), states);
    EXPECT_EQ(after.back(), std::make_pair(false, false));
    EXPECT_EQ(marks->finished.load(), 0) << "the stopped move was reported finished";
    EXPECT_TRUE(mgr->StageControlMoveByCustomUI(1.0, 1.0));
}

TEST_F(PPX50, OpenRefusesBadSettingsAndSendsNothing)
{
    travine::test::TempDir dir("ppx50");
    const std::string plain = dir.writeFile("plain", "x").string();
    const struct {
        const char* name;
        std::string pid1, device;
        uint16_t com;
        const char* line;
    } cases[] = {
        {"PID with a command", "0.5;1MVA9", "", 0, "[PPX50] 1PID is not a list of numbers: 0.5;1MVA9"},
        {"PID with letters", "0.5,a,0", "", 0, "[PPX50] 1PID is not a list of numbers"},
        {"PID with a control character", "0.5\r,0,0", "", 0, "[PPX50] 1PID is not a list of numbers"},
        {"COM 0", "0.5,0,0", "", 0, "CSerialUSB::OpenDevice DeviceName Is Emtpy!"},
        {"not a tty", "0.5,0,0", "/dev/null", 0, "CSerialUSB::OpenDevice CreateFile Failed!"},
        {"outside /dev", "0.5,0,0", plain, 0, "CSerialUSB::OpenDevice DeviceName Is Emtpy!"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        config.GetPPX50Setting()->PID1 = c.pid1;
        config.GetPPX50Setting()->Device = c.device;
        config.GetPPX50Setting()->COM = c.com;
        EXPECT_FALSE(mgr->Init()) << c.name;
        EXPECT_NE(LogText().find(c.line), std::string::npos) << c.name;
        EXPECT_FALSE(driver->IsOpen()) << c.name;
        EXPECT_TRUE(fake.Commands().empty()) << c.name;
    }

    // Blanks around the numbers are allowed and dropped.
    TearDown();
    SetUp();
    config.GetPPX50Setting()->PID2 = " 0.25 , 1 ,-2 ";
    StartUp();
    EXPECT_EQ(fake.CountOf("2PID0.25,1,-2\n\r"), 1u);

    // With the section off nothing opens, and moves fail.
    TearDown();
    SetUp();
    config.GetPPX50Setting()->OpenModel = false;
    EXPECT_TRUE(mgr->Init());
    EXPECT_FALSE(driver->IsOpen());
    EXPECT_FALSE(mgr->StageControlMoveDeltaUV(1.0, 0.0));
}

}  // namespace

// A line that hangs up (the device went away) during a move is a lost link: an exposure's field
// step ends on it, and a stop says that it could not be sent.
TEST_F(PPX50, ALineThatHangsUpDuringAMoveIsALostLink)
{
    StartUp();
    EXPECT_FALSE(mgr->IsLinkDown());
    ASSERT_TRUE(mgr->StageControlMoveByCustomUI(5.0, 5.0));
    ASSERT_TRUE(fake.WaitForCommand("1MVA5.0000\n\r")) << "no move went out";
    fake.hangup = true;
    EXPECT_TRUE(stagetest::WaitUntil([&] { return mgr->IsLinkDown(); })) << "the hung-up line was not seen";
    // The stop is tried on the failing line; its write fails too, and the stage stays not known
    // to stand.
    mgr->Stop();
    EXPECT_TRUE(stagetest::WaitUntil([&] {
        const auto tips = listener->Tips();
        return !tips.empty() && tips.back() == "工件台连接断开，停止未发出";
    })) << "the stop that never reached the line said nothing of the lost link";
    EXPECT_TRUE(driver->IsStopUnconfirmed());
    EXPECT_TRUE(driver->m_stageInfo.IsMoving());
}
