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
    // tmp: the copy's TMPDIR (the machine locks do not depend on it); empty: the system's.
    explicit TravineProcess(const std::filesystem::path& program, const std::filesystem::path& tmp = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (!tmp.empty()) env.insert("TMPDIR", QString::fromStdString(tmp.string()));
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

// Sends a signal to a program that still runs. A process that has ended has no id (0), and a
// signal to 0 would go to this test's whole process group, ctest with it.
testing::AssertionResult Signal(QProcess& process, int signal) {
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid <= 0 || process.state() == QProcess::NotRunning)
        return testing::AssertionFailure() << "the program had already ended (exit code " << process.exitCode()
                                           << ") before signal " << signal;
    if (::kill(pid, signal) != 0) return testing::AssertionFailure() << "kill(" << pid << ", " << signal << ") failed";
    return testing::AssertionSuccess();
}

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
    auto first = std::make_unique<TravineProcess>(program, host.folder().path());
    ASSERT_TRUE(first->process().waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return CountOf(host.kernelLog(), started) == 1; }, 20000))
        << "waited for the first copy's kernel\n" << host.kernelLog();

    {
        TravineProcess second(program, host.folder().path());
        ASSERT_TRUE(second.process().waitForFinished(20000)) << "the second copy must end by itself";
        EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
        EXPECT_NE(second.process().exitCode(), 0);
        const std::string output = second.errorOutput();
        EXPECT_NE(output.find("Travine已在运行（进程 " + std::to_string(first->pid()) + "）"), std::string::npos) << output;
    }
    EXPECT_EQ(CountOf(host.kernelLog(), started), 1u) << "the second copy started a kernel";
    EXPECT_EQ(first->process().state(), QProcess::Running);

    // Killed outright, the first copy frees the folder all the same.
    ASSERT_TRUE(Signal(first->process(), SIGKILL));
    ASSERT_TRUE(first->process().waitForFinished(20000));
    first.reset();
    TravineProcess next(program, host.folder().path());
    ASSERT_TRUE(next.process().waitForStarted(10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return CountOf(host.kernelLog(), started) == 2; }, 20000))
        << "waited for a new copy's kernel after the first was killed\n" << next.errorOutput();
    ASSERT_TRUE(Signal(next.process(), SIGTERM));
    ASSERT_TRUE(next.process().waitForFinished(20000));
    EXPECT_EQ(next.process().exitCode(), 0);
}

// Copies in two folders for one machine (the same pattern generator or the same stage), each
// with a temporary folder of its own, the stage's port also written with a leading zero: the
// second says who runs and does not start; copies for two machines both start.
TEST(TravineProcessTest, OneCopyRunsPerMachineWhateverItsFolder) {
    const std::string started = "CTravineInitInterface::Init Success!";
    UiHost first;
    const std::filesystem::path tmp = first.folder().path() / "tmp";
    std::filesystem::create_directories(tmp);
    TravineProcess running(travine::test::PlaceProgram(TRAVINE_PROGRAM, first.folder()), tmp);
    ASSERT_TRUE(running.process().waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return CountOf(first.kernelLog(), started) == 1; }, 20000))
        << "waited for the first copy's kernel\n" << first.kernelLog();

    const std::string pg = std::to_string(first.trvPort());
    const std::string galil = "127.0.0.1:" + std::to_string(first.galilPort());
    const struct {
        const char* name;
        travine::test::IniKeys keys;
    } sameMachine[] = {
        {"both peers", {{"ServerInfo/Port", pg}, {"KDT105/IP", galil}}},
        {"the pattern generator", {{"ServerInfo/Port", pg}, {"Workstage/OpenWorkstageModel", "0"}}},
        {"the pattern generator at 0.0.0.0",
         {{"ServerInfo/IP", "0.0.0.0"}, {"ServerInfo/Port", pg}, {"Workstage/OpenWorkstageModel", "0"}}},
        {"the stage", {{"KDT105/IP", galil}, {"ServerInfo/OpenNetworkModel", "0"}}},
        {"the stage's port with a leading zero",
         {{"KDT105/IP", "127.0.0.1:0" + std::to_string(first.galilPort())}, {"ServerInfo/OpenNetworkModel", "0"}}},
    };
    for (const auto& c : sameMachine) {
        SCOPED_TRACE(c.name);
        travine::test::UiHostOptions options;
        options.startPeers = false;
        options.keys = c.keys;
        UiHost other(options);
        // A temporary folder of its own (as a private /tmp or libpam-tmpdir gives): the lock is
        // found all the same.
        const std::filesystem::path otherTmp = other.folder().path() / "tmp";
        std::filesystem::create_directories(otherTmp);
        TravineProcess second(travine::test::PlaceProgram(TRAVINE_PROGRAM, other.folder()), otherTmp);
        ASSERT_TRUE(second.process().waitForFinished(20000)) << "the second copy must end by itself";
        EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
        EXPECT_NE(second.process().exitCode(), 0);
        const std::string output = second.errorOutput();
        EXPECT_NE(output.find("Travine已在运行（进程 " + std::to_string(running.pid()) + "）"), std::string::npos)
            << output;
        EXPECT_EQ(CountOf(other.kernelLog(), started), 0u) << "the second copy started a kernel";
    }
    EXPECT_EQ(running.process().state(), QProcess::Running);

    // Another machine (a second mockrig on its own ports) from another folder: both run.
    UiHost another;
    TravineProcess third(travine::test::PlaceProgram(TRAVINE_PROGRAM, another.folder()), tmp);
    ASSERT_TRUE(third.process().waitForStarted(10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return CountOf(another.kernelLog(), started) == 1; }, 20000))
        << "waited for the other machine's copy\n" << third.errorOutput();
    for (TravineProcess* p : {&third, &running}) {
        ASSERT_TRUE(Signal(p->process(), SIGTERM));
        ASSERT_TRUE(p->process().waitForFinished(20000));
        EXPECT_EQ(p->process().exitCode(), 0);
    }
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
        env.insert("TMPDIR", QString::fromStdString(host.folder().path().string()));
        process.setProcessEnvironment(env);
        process.start(QString::fromStdString(program.string()), {});
        ASSERT_TRUE(process.waitForStarted(10000));
        const bool started = QTest::qWaitFor(
            [&] { return host.kernelLog().find("CTravineInitInterface::Init Success!") != std::string::npos; }, 20000);
        EXPECT_TRUE(started) << "waited for the kernel's start\n" << host.kernelLog();
        EXPECT_TRUE(host.peers().waitForLog("KDT105 client connected", 20000)) << "waited for the stage to connect";

        ASSERT_TRUE(Signal(process, signal));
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
    env.insert("TMPDIR", QString::fromStdString(host.folder().path().string()));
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
        ASSERT_TRUE(Signal(process, SIGTERM));
        ASSERT_TRUE(process.waitForFinished(20000)) << "waited for the program to end";
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "ended by a signal";
    EXPECT_TRUE(connected) << process.readAllStandardError().toStdString();
}

}  // namespace
