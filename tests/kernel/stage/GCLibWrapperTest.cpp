// The Galil transport against a scriptable loopback peer.
#include "StageTestSupport.h"

#include "../../platform/galil/GalilTestPeer.h"
#include "stage/GCLibWrapper.h"

using namespace Travine;

namespace {

// Runs a GCLibWrapper against a loopback peer in the same process and checks what reaches the
// peer, the event sink and the log. The fixture joins the three: the peer's handler supplies the
// replies, and the sink turns each callback into one string, so a test can compare whole event
// sequences. Callbacks and link loss arrive after the calls that cause them, so tests wait for a
// condition before they compare.
class Sink : public IUSBEvent {
public:
    void USBSendEvent(const std::string& c) override { Add("send:" + c); }
    void USBRecvEvent(const std::string& c, const std::string& r) override { Add("recv:" + c + "=" + r); }
    void USBDataEvent(const std::string& c, const std::string& r) override { Add("data:" + c + "=" + r); }
    std::vector<std::string> Events()
    {
        // Returns a copy made under the lock, so a test can poll while callbacks still append.
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    void Add(std::string e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

class GalilTransport : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        // The colon ends a reply. The wrapper strips it but keeps the line end, so "1,2\r\n:" is
        // reported as "1,2\r\n" and a bare ":" as an empty reply.
        peer.handler = [](const std::string& c) { return c == "TPXY" ? std::string("1,2\r\n:") : std::string(":"); };
        wrapper.SetEventSink(&sink);
        wrapper.SetReplyTimeout(2000);  // far above any answer of the in-process peer
    }
    galiltest::GalilTestPeer peer;
    Sink sink;
    // Declared last and so destroyed first, while the sink it points to still exists.
    GCLibWrapper wrapper;
};

TEST_F(GalilTransport, CommandsGoInOrderWithTheirCallbacks)
{
    ASSERT_TRUE(wrapper.Open(peer.address()));
    EXPECT_TRUE(wrapper.Open(peer.address()));  // the open address: no second connection
    ASSERT_TRUE(wrapper.Send("MOXY"));
    ASSERT_TRUE(wrapper.Send("TPXY"));
    ASSERT_TRUE(wrapper.Send("BGXY"));
    // Three commands with three events each (send, recv, data) make nine.
    ASSERT_TRUE(stagetest::WaitUntil([&] { return sink.Events().size() == 9; }));
    EXPECT_EQ(sink.Events(), (std::vector<std::string>{"send:MOXY", "recv:MOXY=", "data:MOXY=", "send:TPXY",
                                                       "recv:TPXY=1,2\r\n", "data:TPXY=1,2\r\n", "send:BGXY",
                                                       "recv:BGXY=", "data:BGXY="}));
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_TRUE(wrapper.IsOpen());
}

TEST_F(GalilTransport, CloseSendsNothingStillQueued)
{
    ASSERT_TRUE(wrapper.Open(peer.address()));
    peer.silent = true;  // the first command waits out its reply time-out
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(wrapper.Send("PA " + std::to_string(i) + ",0"));
    // Makes sure "PA 0,0" is in flight before the close. The other 19 commands wait behind its
    // unanswered reply.
    ASSERT_TRUE(peer.WaitForCommands(1));
    EXPECT_TRUE(wrapper.Close());
    EXPECT_EQ(wrapper.QueuedCount(), 0u);
    // Passes only if no second command arrives within 300 ms.
    EXPECT_FALSE(peer.WaitForCommands(2, 300));
    EXPECT_FALSE(wrapper.IsOpen());
    EXPECT_FALSE(wrapper.Send("BGXY"));
    EXPECT_NE(LogText().find("GCLibWrapper::doSendFunc  SEND:PA 0,0  RECV ERROR:"), std::string::npos);
}

TEST_F(GalilTransport, FailedOpenAndLostLink)
{
    GCLibWrapper other;
    EXPECT_FALSE(other.Open("127.0.0.1:1"));
    EXPECT_FALSE(other.IsOpen());
    EXPECT_FALSE(other.Send("MOXY"));
    EXPECT_TRUE(other.Close());

    ASSERT_TRUE(wrapper.Open(peer.address()));
    // A connect can succeed before the peer has accepted it, and DropClient needs an accepted
    // client.
    ASSERT_TRUE(stagetest::WaitUntil([&] { return peer.accepted() == 1; }));
    peer.DropClient();
    ASSERT_TRUE(stagetest::WaitUntil([&] { return !wrapper.IsOpen(); }));
    EXPECT_FALSE(wrapper.Send("PA 1,1"));
    // Opening again connects anew; nothing of the old queue follows.
    peer.Clear();
    ASSERT_TRUE(wrapper.Open(peer.address()));
    EXPECT_TRUE(stagetest::WaitUntil([&] { return peer.accepted() == 2; }));
    ASSERT_TRUE(wrapper.Send("TPXY"));
    ASSERT_TRUE(peer.WaitForCommands(1));
    // "PA 1,1" was refused while the link was down, so it must not appear here.
    EXPECT_EQ(peer.Commands(), std::vector<std::string>{"TPXY"});
}

}  // namespace

namespace {

// Opening a connection, and failing to, says so in the kernel log only: nothing of the
// transport reaches standard output, which belongs to whoever started the program.
TEST_F(GalilTransport, OpensAreToldInTheKernelLogNotOnStandardOutput)
{
    ::testing::internal::CaptureStdout();
    // Results are kept and checked after the capture ends, so a failure message is not swallowed
    // by it.
    const bool opened = wrapper.Open(peer.address());
    GCLibWrapper refused;
    const bool refusedOpened = refused.Open("127.0.0.1:1");
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opened);
    EXPECT_FALSE(refusedOpened);
    EXPECT_EQ(out, "");
    EXPECT_GE(stagetest::CountOf(LogText(), "GCLibWrapper::doOpen GOpen Addr:" + peer.address()), 1u);
    EXPECT_GE(stagetest::CountOf(LogText(), "GCLibWrapper::doOpen GOpen failed"), 1u);
}

}  // namespace
