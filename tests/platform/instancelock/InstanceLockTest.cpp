// The single-instance lock against other processes: a child that holds the file, one killed
// with SIGKILL, one started by the holder, and a folder where no file can be made.
#include <gtest/gtest.h>

#include "instancelock/InstanceLock.h"
#include "support/TestSupport.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using platform::InstanceLock;
using travine::test::TempDir;

// A child process that takes the lock, tells the parent over a pipe and then waits for a signal.
class LockHolder {
public:
    explicit LockHolder(const std::string& folder) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            InstanceLock lock;
            const char ok = lock.Acquire(folder, "Prog.lock") == InstanceLock::Result::Acquired ? 'y' : 'n';
            [[maybe_unused]] ssize_t n = ::write(fds[1], &ok, 1);
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        char answer = 0;
        m_holds = m_pid > 0 && ::read(fds[0], &answer, 1) == 1 && answer == 'y';
        ::close(fds[0]);
    }
    ~LockHolder() { Kill(); }
    bool holds() const { return m_holds; }
    pid_t pid() const { return m_pid; }
    void Kill() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    bool m_holds = false;
};

TEST(InstanceLockTest, SecondHolderIsRefusedAndNamedUntilTheFirstReleases) {
    TempDir dir;
    InstanceLock first;
    ASSERT_EQ(first.Acquire(dir.dirText(), "Prog.lock"), InstanceLock::Result::Acquired);
    EXPECT_TRUE(first.IsHeld());
    EXPECT_EQ(first.Acquire(dir.dirText(), "Prog.lock"), InstanceLock::Result::Acquired) << "acquiring again";

    InstanceLock second;
    pid_t holder = 0;
    EXPECT_EQ(second.Acquire(dir.path().string(), "Prog.lock", nullptr, &holder), InstanceLock::Result::Held);
    EXPECT_EQ(holder, ::getpid());
    EXPECT_FALSE(second.IsHeld());
    // Another name in the same folder is another program.
    InstanceLock other;
    EXPECT_EQ(other.Acquire(dir.dirText(), "Other.lock"), InstanceLock::Result::Acquired);

    first.Release();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Prog.lock")) << "the file stays, only the lock goes";
    EXPECT_EQ(second.Acquire(dir.dirText(), "Prog.lock"), InstanceLock::Result::Acquired);
}

TEST(InstanceLockTest, AnotherProcessHoldsItUntilKilled) {
    TempDir dir;
    LockHolder child(dir.dirText());
    ASSERT_TRUE(child.holds());

    InstanceLock lock;
    pid_t holder = 0;
    EXPECT_EQ(lock.Acquire(dir.dirText(), "Prog.lock", nullptr, &holder), InstanceLock::Result::Held);
    EXPECT_EQ(holder, child.pid());

    child.Kill();  // SIGKILL: nothing of the child's runs, the kernel drops the lock
    EXPECT_EQ(lock.Acquire(dir.dirText(), "Prog.lock", nullptr, &holder), InstanceLock::Result::Acquired);
    EXPECT_EQ(travine::test::ReadFile(dir.path() / "Prog.lock"), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLockTest, ProgramsStartedByTheHolderDoNotKeepItLocked) {
    TempDir dir;
    auto lock = std::make_unique<InstanceLock>();
    ASSERT_EQ(lock->Acquire(dir.dirText(), "Prog.lock"), InstanceLock::Result::Acquired);
    pid_t child = -1;
    char sleepArg[] = "60";
    char program[] = "/bin/sleep";
    char* argv[] = {program, sleepArg, nullptr};
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
    lock.reset();  // the holder ends while what it started runs on

    InstanceLock next;
    EXPECT_EQ(next.Acquire(dir.dirText(), "Prog.lock"), InstanceLock::Result::Acquired);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstanceLockTest, FolderWithoutRoomForTheFileFails) {
    TempDir dir;
    const auto blocked = travine::test::MakeUnwritablePath(dir);
    for (const std::string& name : {std::string("Prog.lock"), std::string()}) {
        SCOPED_TRACE(name);
        InstanceLock lock;
        std::string error;
        EXPECT_EQ(lock.Acquire(blocked.string(), name, &error), InstanceLock::Result::Failed);
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(lock.IsHeld());
    }
}

}  // namespace
