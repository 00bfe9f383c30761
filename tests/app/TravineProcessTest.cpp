// Travine as its own process: a copy in a temporary folder with its own System/System.ini,
// talking to mockrig's peers in this process. It starts the kernel, and SIGTERM or SIGINT close
// its window as the close button does, so the kernel shuts down before the process ends.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include "PeerHost.h"
#include "support/UiHost.h"

#include <sys/resource.h>

#include <csignal>

namespace {

using travine::test::UiHost;

// A Travine started in the host's folder, its output kept apart.
class TravineProcess {
public:
    explicit TravineProcess(const std::filesystem::path& program) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        m_process.setProcessEnvironment(env);
        m_process.start(QString::fromStdString(program.string()), {});
    }
    ~TravineProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(20000);
        }
    }
    QProcess& process() { return m_process; }
    pid_t pid() const { return static_cast<pid_t>(m_process.processId()); }
    std::string errorOutput() { return m_process.readAllStandardError().toStdString(); }

private:
    QProcess m_process;
};

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

TEST(TravineProcessTest, OneCopyRunsPerProgramFolderAndAKilledOneFreesIt) {
    UiHost host;
    const auto program = travine::test::PlaceProgram(TRAVINE_PROGRAM, host.folder());
    const std::string started = "CTravineInitInterface::Init Success!";
    auto first = std::make_unique<TravineProcess>(program);
    ASSERT_TRUE(first->process().waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return CountOf(host.kernelLog(), started) == 1; }, 20000))
        << "waited for the first copy's kernel\n" << host.kernelLog();

    {
        TravineProcess second(program);
        ASSERT_TRUE(second.process().waitForFinished(20000)) << "the second copy must end by itself";
        EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
        EXPECT_NE(second.process().exitCode(), 0);
        const std::string output = second.errorOutput();
        EXPECT_NE(output.find("Travine已在运行（进程 " + std::to_string(first->pid()) + "）"), std::string::npos) << output;
    }
    EXPECT_EQ(CountOf(host.kernelLog(), started), 1u) << "the second copy started a kernel";
    EXPECT_EQ(first->process().state(), QProcess::Running);

    // Killed outright, the first copy frees the folder all the same.
    ::kill(first->pid(), SIGKILL);
    ASSERT_TRUE(first->process().waitForFinished(20000));
    first.reset();
    TravineProcess next(program);
    ASSERT_TRUE(next.process().waitForStarted(10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return CountOf(host.kernelLog(), started) == 2; }, 20000))
        << "waited for a new copy's kernel after the first was killed\n" << next.errorOutput();
    ::kill(next.pid(), SIGTERM);
    ASSERT_TRUE(next.process().waitForFinished(20000));
    EXPECT_EQ(next.process().exitCode(), 0);
}

TEST(TravineProcessTest, StartsTheKernelAndShutsItDownOnSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        UiHost host;
        const auto program = travine::test::PlaceProgram(TRAVINE_PROGRAM, host.folder());
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.start(QString::fromStdString(program.string()), {});
        ASSERT_TRUE(process.waitForStarted(10000));
        const bool started = QTest::qWaitFor(
            [&] { return host.kernelLog().find("CTravineInitInterface::Init Success!") != std::string::npos; }, 20000);
        EXPECT_TRUE(started) << "waited for the kernel's start\n" << host.kernelLog();
        EXPECT_TRUE(host.peers().waitForLog("KDT105 client connected", 20000)) << "waited for the stage to connect";

        ::kill(static_cast<pid_t>(process.processId()), signal);
        ASSERT_TRUE(process.waitForFinished(20000)) << "waited for the program to end on signal " << signal;
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_NE(host.kernelLog().find("CTravineInitInterface::UnInit Success!"), std::string::npos);
        EXPECT_TRUE(host.peers().waitForLog("TRV client disconnected", 20000))
            << "waited for the pattern generator link to close";
        // The settings file the program was given is the one it kept.
        EXPECT_TRUE(std::filesystem::exists(host.folder().path() / "System" / "System.ini"));
    }
}

// A file size limit (as a full disk) is a write error to the program, not a signal that ends it:
// with no byte allowed in any file it still starts, and it ends on SIGTERM as usual.
TEST(TravineProcessTest, AFileSizeLimitDoesNotKillTheProgram) {
    UiHost host;
    const auto program = travine::test::PlaceProgram(TRAVINE_PROGRAM, host.folder());
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.setChildProcessModifier([] {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::signal(SIGXFSZ, SIG_DFL);
    });
    process.start(QString::fromStdString(program.string()), {});
    ASSERT_TRUE(process.waitForStarted(10000));
    const bool connected = host.peers().waitForLog("KDT105 client connected", 20000);
    EXPECT_TRUE(connected || process.state() == QProcess::NotRunning) << "waited for the stage to connect";
    if (process.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        ASSERT_TRUE(process.waitForFinished(20000)) << "waited for the program to end";
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "ended by a signal";
    EXPECT_TRUE(connected) << process.readAllStandardError().toStdString();
}

}  // namespace
