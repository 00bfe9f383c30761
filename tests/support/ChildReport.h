#pragma once
// For cases that run their work in forked children (RunWithFileSizeLimit) under limits of their
// own: a pipe the child writes how it ended to, the address space a limit is set above, and the
// case itself run alone in a new process (a fork must find no thread started before it).

#include "support/OwnProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace travine::test {

// The child writes to fds[1]; the parent takes what it wrote once the child ended.
struct ChildReport {
    int fds[2] = {-1, -1};
    ChildReport() { EXPECT_EQ(::pipe(fds), 0); }
    ~ChildReport()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    ChildReport(const ChildReport&) = delete;
    ChildReport& operator=(const ChildReport&) = delete;
    // What the child wrote (a report fits the pipe's buffer). Never waits: a process the child
    // left behind may still hold the pipe open.
    std::string Take()
    {
        if (fds[1] >= 0) {
            ::close(fds[1]);
            fds[1] = -1;
        }
        std::string text;
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(n));
        return text;
    }
};

// The process's address space now, in bytes.
inline uint64_t AddressSpaceBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}

// Runs the case now running alone in a new process of this program unless this is that process
// (marked by the environment variable marker). True when the case ran there: its outcome is
// reported here (a failure shows its output through shown) and the caller returns.
inline bool RanInOwnProcess(const char* marker, const std::function<std::string(const std::string&)>& shown)
{
    if (std::getenv(marker))
        return false;
    ::setenv(marker, "1", 1);
    std::string output;
    const int rc = RunCurrentCaseInNewProcess(&output);
    ::unsetenv(marker);
    EXPECT_EQ(rc, 0) << shown(output);
    return true;
}

}  // namespace travine::test
