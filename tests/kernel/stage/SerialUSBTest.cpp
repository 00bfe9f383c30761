// The serial transport on a pseudo-terminal with a parser that cuts at the first line feed.
#include "StageTestSupport.h"

#include "../../platform/serial/PtyPair.h"
#include "stage/SerialUSB.h"

#include <cstring>
#include <future>

using namespace Travine;

namespace {

// Stands in for a device protocol that ends each reply with a line feed. Returning false leaves
// the received bytes where they are, so a reply arriving in pieces is completed by later bytes.
class LineParse : public IUSBProtocolParse {
public:
    bool ParseProtocol(CDataBuffer& received, CDataBuffer& reply) override
    {
        const char* d = reinterpret_cast<const char*>(received.GetData());
        const void* lf = std::memchr(d, '\n', received.GetSize());
        if (!lf)
            return false;
        // The count includes the line feed: for "ra\nrb\n" the feed is at index 2, so n is 3, the
        // reply becomes "ra\n" and "rb\n" stays for the next call.
        const uint32_t n = uint32_t(static_cast<const char*>(lf) - d) + 1;
        reply.SetSize(0, 1);
        reply.Append(d, n);
        // Erasing must follow the append, because d points into the received buffer.
        received.EraseFront(n, 1);
        return true;
    }
};

// Keeps events in arrival order. The transport reports while the test polls, so both sides take
// the mutex.
class Recorder : public IUSBEvent {
public:
    void USBDataEvent(const std::string& c, const std::string& r) override { Add("data", c, r); }
    void USBSendEvent(const std::string& c) override { Add("send", c, ""); }
    void USBRecvEvent(const std::string& c, const std::string& r) override { Add("recv", c, r); }
    // The error text is dropped, so the tests depend only on which command failed.
    void USBErrorEvent(const std::string& c, const std::string& r) override { Add("error", c, ""); }
    // Returns a copy made under the lock, each entry as command, bar, reply; an event without a
    // reply ends in the bar, as in "A\n|".
    std::vector<std::string> Of(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e[0] == kind)
                out.push_back(e[1] + "|" + e[2]);
        return out;
    }

private:
    void Add(const char* kind, const std::string& c, const std::string& r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({kind, c, r});
    }
    std::mutex mutex;
    std::vector<std::array<std::string, 3>> events;
};

class SerialTransport : public stagetest::StageEnvTest {
protected:
    void SetUp() override
    {
        StageEnvTest::SetUp();
        ASSERT_TRUE(pty.ok());
        USBParam p;
        p.DeviceName = pty.slavePath();
        p.BaudRate = 9600;  // only logged: the line runs at 38400
        p.Parity = 2;
        p.StopBits = 2;
        usb.SetUSBParam(p);
        usb.SetProtocolParse(&parse);
        usb.SetUSBEvent(&events);
        // It must also stay well below the 20000 given to ReadUntil, since the silence test reads
        // the next command only after this wait has run out.
        usb.SetReplyTimeout(2000);  // far above any answer of the test's end of the line
    }
    void TearDown() override
    {
        usb.CloseUSB();
        StageEnvTest::TearDown();
    }

    serialtest::PtyPair pty;
    LineParse parse;
    Recorder events;
    // Declared last, so it is destroyed first, while the parser and recorder it was given pointers
    // to still exist.
    CSerialUSB usb;
};

TEST_F(SerialTransport, LineSettingsAndStrictAlternation)
{
    ASSERT_TRUE(usb.OpenUSB());
    // On Linux both ends of a pseudo-terminal share one set of line settings, so the master shows
    // what the transport set on the slave.
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B38400));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    // Neither flag is set although SetUp asked for Parity 2 and StopBits 2: like the baud rate,
    // these do not reach the line.
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);

    ASSERT_TRUE(usb.AsynSendData("A\n", true));
    ASSERT_TRUE(usb.AsynSendData("B\n", true));
    ASSERT_TRUE(usb.AsynSendData("C\n", true));
    EXPECT_EQ(pty.ReadUntil("\n", 20000), "A\n");
    EXPECT_EQ(pty.ReadSome(100), "");  // B waits for A's reply
    // Two replies in one read: the second answers B, which goes out and needs no more bytes.
    ASSERT_TRUE(pty.Write("ra\nrb\n"));
    EXPECT_EQ(pty.ReadUntil("C\n", 20000), "B\nC\n");
    ASSERT_TRUE(pty.Write("rc\n"));
    ASSERT_TRUE(stagetest::WaitUntil([&] { return events.Of("data").size() == 3; }));
    EXPECT_EQ(events.Of("data"), (std::vector<std::string>{"A\n|ra\n", "B\n|rb\n", "C\n|rc\n"}));
    EXPECT_EQ(events.Of("send"), (std::vector<std::string>{"A\n|", "B\n|", "C\n|"}));
    // Three events for replies written in two pieces: they count replies, not writes.
    EXPECT_EQ(events.Of("recv").size(), 3u);
}

TEST_F(SerialTransport, WaitFlagTravelsWithTheCommand)
{
    ASSERT_TRUE(usb.OpenUSB());
    // The word "nowait" inside the text has no effect; only the flag decides.
    ASSERT_TRUE(usb.AsynSendData("1MVA1.0000 nowait\n", true));  // sent whole, waits
    EXPECT_EQ(pty.ReadUntil("\n", 20000), "1MVA1.0000 nowait\n");
    ASSERT_TRUE(pty.Write("ok\n"));
    ASSERT_TRUE(usb.AsynSendData("X\n", false));
    ASSERT_TRUE(usb.AsynSendData("Y\n", true));
    EXPECT_EQ(pty.ReadUntil("Y\n", 20000), "X\nY\n");  // X awaited nothing
    ASSERT_TRUE(pty.Write("ry\n"));
    // Three commands give two data events, because X has no reply; index 1 is therefore Y.
    ASSERT_TRUE(stagetest::WaitUntil([&] { return events.Of("data").size() == 2; }));
    EXPECT_EQ(events.Of("data")[1], "Y\n|ry\n");
}

TEST_F(SerialTransport, SilenceAndOverlongRepliesEndTheWaitAndAreReported)
{
    ASSERT_TRUE(usb.OpenUSB());
    ASSERT_TRUE(usb.AsynSendData("S\n", true));
    ASSERT_TRUE(usb.AsynSendData("L\n", true));
    ASSERT_TRUE(usb.AsynSendData("N\n", true));
    EXPECT_EQ(pty.ReadUntil("\n", 20000), "S\n");  // no answer: the wait ends after its time-out
    EXPECT_EQ(pty.ReadUntil("\n", 20000), "L\n");
    // 1500 bytes exceed the 1024 limit, and without a line feed the parser keeps returning false,
    // so only the limit can end this wait.
    ASSERT_TRUE(pty.Write(std::string(1500, 'x')));  // no terminator within 1 KiB
    EXPECT_EQ(pty.ReadUntil("\n", 20000), "N\n");
    ASSERT_TRUE(pty.Write("rn\n"));  // nothing of the dropped bytes sticks to it
    ASSERT_TRUE(stagetest::WaitUntil([&] { return events.Of("data").size() == 1; }));
    EXPECT_EQ(events.Of("data")[0], "N\n|rn\n");
    // N is sent only after both earlier waits have ended, so by its reply both errors are
    // recorded.
    EXPECT_EQ(events.Of("error"), (std::vector<std::string>{"S\n|", "L\n|"}));
}

TEST_F(SerialTransport, CloseEndsAWaitOnASilentLine)
{
    // A reply time-out far beyond the test's: a close that waited for it would not return
    // within the bound below.
    usb.SetReplyTimeout(600000);
    ASSERT_TRUE(usb.OpenUSB());
    ASSERT_TRUE(usb.AsynSendData("Q\n", true));
    // Seeing Q on the line proves it was sent, so the close meets a command already waiting.
    EXPECT_EQ(pty.ReadUntil("\n", 20000), "Q\n");
    auto closed = std::async(std::launch::async, [&] { usb.CloseUSB(); });
    // 60 seconds is a tenth of the 600000 ms reply time-out, so a close that sat it out fails
    // here.
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "CloseUSB did not return while a command waited for its reply";
    EXPECT_FALSE(usb.IsOpen());
    EXPECT_FALSE(usb.AsynSendData("R\n", true));
}

TEST_F(SerialTransport, OpenFailuresStartNoThread)
{
    const struct {
        const char* name;
        std::string device;
        const char* line;
    } cases[] = {
        {"empty", "",
         "CSerialUSB::OpenDevice DeviceName Is Emtpy! USBConfig:USB Param{DeviceName:,BaudRate:9600,IsParity:0,"
         "Parity:2,ByteSize:8,StopBits:2}"},
        {"missing", "/dev/travine-missing", "CSerialUSB::OpenDevice CreateFile Failed!"},
        {"not a tty", "/dev/null", "CSerialUSB::OpenDevice CreateFile Failed!"},
    };
    for (const auto& c : cases) {
        CSerialUSB other;
        USBParam p;
        p.DeviceName = c.device;
        // Parity and StopBits are set because the empty-name case expects them in the logged
        // parameters; the baud rate and byte size there are the defaults of USBParam.
        p.Parity = 2;
        p.StopBits = 2;
        other.SetUSBParam(p);
        EXPECT_FALSE(other.OpenUSB()) << c.name;
        EXPECT_FALSE(other.IsOpen()) << c.name;
        EXPECT_FALSE(other.AsynSendData("A\n", true)) << c.name;
        EXPECT_NE(LogText().find(c.line), std::string::npos) << c.name;
    }
}

}  // namespace
