/*
 * Exercises SerialPort against a pseudo-terminal, so no serial device is needed. Each test that
 * needs a line makes its own PtyPair, opens the slave path through the port and watches or feeds
 * the other end through the master. The cases cover refused opens, line settings, traffic both
 * ways, a close during a read, and exclusive use. Read results are told apart throughout: a
 * positive count is data, 0 a time-out, -1 a closed port.
 */
#include "serial/SerialPort.h"

#include "PtyPair.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

using platform::SerialPort;

namespace {

TEST(SerialPort, OpenRefusesWhatIsNoSerialLine)
{
    SerialPort port;
    std::string error;
    int code = 0;
    EXPECT_FALSE(port.Open("", &error, &code));
    EXPECT_FALSE(port.Open("/dev/does-not-exist-travine", &error, &code));
    EXPECT_NE(code, 0);
    EXPECT_FALSE(port.IsOpen());

    // A regular file is no terminal.
    travine::test::TempDir dir("serial");
    const auto file = dir.writeFile("plain.txt", "x");
    // Emptied so that text left by the refusals above cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(port.Open(file.string(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(port.IsOpen());
}

TEST(SerialPort, LineSettingsReachTheTerminal)
{
    const struct {
        uint32_t baud;
        uint8_t bits;
        SerialPort::Parity parity;
        uint8_t stop;
        speed_t speed;
        tcflag_t size;
    } cases[] = {
        {38400, 8, SerialPort::Parity::None, 1, B38400, CS8},
        {9600, 8, SerialPort::Parity::None, 2, B9600, CS8},
    };
    for (const auto& c : cases) {
        serialtest::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        SerialPort port;
        std::string error;
        ASSERT_TRUE(port.Open(pty.slavePath(), &error)) << error;
        ASSERT_TRUE(port.SetLine(c.baud, c.bits, c.parity, c.stop, &error)) << error << " " << c.baud;
        termios t{};
        // On Linux a query on the master returns the slave's settings, so what SetLine did shows
        // here without a second open of the slave.
        ASSERT_EQ(::tcgetattr(pty.master(), &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity != SerialPort::Parity::None);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == 2);
        EXPECT_EQ(t.c_lflag & ICANON, 0u);  // raw
    }
}

TEST(SerialPort, BytesPassBothWaysAndReadsTimeOut)
{
    serialtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath()));
    ASSERT_TRUE(port.SetLine(38400, 8, SerialPort::Parity::None, 1));
    // Seven bytes with the CR last, so ReadUntil stops only once the whole command is in.
    ASSERT_TRUE(port.Write("1VER?\n\r", 7, 1000));
    EXPECT_EQ(pty.ReadUntil("\r", 20000), "1VER?\n\r");

    char buf[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Read(buf, sizeof buf, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    ASSERT_TRUE(pty.Write("#1.5\n\r"));
    std::string got;
    // A read may return only part of the six bytes, so pieces are gathered. A time-out or error
    // fails the assertion instead of looping on.
    while (got.size() < 6) {
        const long n = port.Read(buf, sizeof buf, 20000);
        ASSERT_GT(n, 0);
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "#1.5\n\r");
}

TEST(SerialPort, CloseEndsAReadWaitingOnASilentLine)
{
    serialtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath()));
    long result = 0;
    const auto start = std::chrono::steady_clock::now();
    // Nothing waits for the read to begin, so Close may come before it or during it; -1 is
    // expected either way. The result is looked at only after the join.
    std::thread reader([&] {
        char buf[16];
        result = port.Read(buf, sizeof buf, 40000);
    });
    port.Close();
    reader.join();
    EXPECT_EQ(result, -1);
    // Far below the read's own time-out, far above what the close takes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the close did not end the read";
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.Write("x", 1, 100));
    // The port opens again after a close.
    ASSERT_TRUE(port.Open(pty.slavePath()));
    // 0 rather than -1 shows that the port is open again.
    EXPECT_EQ(port.Read(nullptr, 0, 10), 0);
}

// Whether a process without privileges (root opens an exclusive line all the same) may open the
// line: 0 it opened, else the errno of its refusal.
int OpenAsNobody(const std::string& path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(250);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Two programs on one line would read each other's replies: while it is open here, a second
// open is refused; closed, it opens again.
TEST(SerialPort, TheLineIsExclusiveWhileOpen)
{
    serialtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Open to every user, so that a refusal below comes from the exclusive mode (EBUSY) and not
    // from file permissions (EACCES).
    ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0666), 0);
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.slavePath()));
    const int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // root may
    ASSERT_GE(other, 0);
    int exclusive = 0;
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    // Only root can switch to another user id in the child.
    if (::geteuid() == 0) {
        EXPECT_EQ(OpenAsNobody(pty.slavePath()), EBUSY);
    }
    port.Close();
    // The exclusive flag belongs to the terminal, not to a descriptor, and the terminal lives on
    // while this one is open; reading 0 means the close cleared it.
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "a descriptor opened before kept the line exclusive after the close";
    if (::geteuid() == 0) {
        EXPECT_EQ(OpenAsNobody(pty.slavePath()), 0);
    }
    ::close(other);
}

}  // namespace
