// Travine as its own process: a copy in a temporary folder with its own System/System.ini,
// talking to mockrig's peers in this process. It starts the kernel, and SIGTERM or SIGINT close
// its window as the close button does, so the kernel shuts down before the process ends.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include "PeerHost.h"
#include "support/UiHost.h"

#include <csignal>

namespace {

using travine::test::UiHost;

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

}  // namespace
