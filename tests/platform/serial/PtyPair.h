#pragma once
// A pseudo-terminal for serial tests: the test holds the master side and hands the slave's
// path to the code under test, which opens it as its serial device.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace serialtest {

class PtyPair {
public:
    PtyPair()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        char name[128];
        if (::ptsname_r(m_master, name, sizeof name) == 0)
            m_slavePath = name;
        // Raw on both sides, so bytes pass as they are (no CR/LF translation, no echo).
        termios t{};
        ::tcgetattr(m_master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_master, TCSANOW, &t);
    }
    ~PtyPair()
    {
        if (m_master >= 0)
            ::close(m_master);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && !m_slavePath.empty(); }
    int master() const { return m_master; }
    // Closes the master side: the slave's line hangs up, as a serial device that went away.
    void CloseMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }
    const std::string& slavePath() const { return m_slavePath; }

    bool Write(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }
    // Whatever arrives within the time (empty on time-out).
    std::string ReadSome(int timeoutMs)
    {
        pollfd pfd{m_master, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0 || !(pfd.revents & POLLIN))
            return std::string();
        char buf[4096];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // Reads until the text holds the terminator (or the time is up); returns all read.
    std::string ReadUntil(const std::string& terminator, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string all;
        while (all.find(terminator) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            all += ReadSome(int(left));
        }
        return all;
    }

private:
    int m_master = -1;
    std::string m_slavePath;
};

}  // namespace serialtest
