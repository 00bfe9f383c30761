#pragma once
// A program folder with its own System.ini, the simulator's peers in-process, and readers for
// the kernel log, the peers' log and the process's thread count. The kernel's managers are
// process-wide singletons that keep their state, so every test that starts the kernel runs in
// a process of its own (CTest runs each test case separately); StartOnce refuses a second
// start-up in one process.

#include "Common/Log/KernelLog.h"
#include "foundation/FileHelpers.h"
#include "interface/InitInterface.h"
#include "support/OwnProcess.h"
#include "support/TestSupport.h"
#include "support/WaitUntil.h"

#include "PeerHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace interfacetest {

// Threads of this process right now.
inline size_t ThreadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Waits until this process has at most n threads. A joined thread may still be listed under
// /proc/self/task for a moment after the join has returned (the kernel wakes the joiner before
// it removes the task, and under load that moment is long): a count read once would see it.
inline bool ThreadsDownTo(size_t n)
{
    return travine::test::WaitUntilTrue([n] { return ThreadCount() <= n; });
}

inline size_t CountOf(const std::string& text, const std::string& fragment)
{
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size()))
        ++n;
    return n;
}

inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    return travine::test::WaitUntilTrue(condition, timeoutMs);
}

struct IniOptions {
    bool network = false;
    uint16_t trvPort = 0;
    std::string ip = "127.0.0.1";
    bool stage = false;
    int stageType = 0;
    uint16_t galilPort = 0;
    bool exposureFrames = false;  // [ExposureInfo] OpenExposureModel
    std::string extra;            // further sections, verbatim
};

inline std::string SystemIni(const IniOptions& o)
{
    std::string ini;
    ini += "[Log]\nLogLevel=1\n";
    ini += "[ServerInfo]\nIP=" + o.ip + "\nPort=" + std::to_string(o.trvPort) +
           "\nOpenNetworkModel=" + (o.network ? "1" : "0") + "\n";
    ini += "[SendLimit]\nMaxSendCount=10\n";
    ini += "[BeamControl]\nBeamBlankerOpenDelayTime=11\nBeamBlankerCloseDelayTime=22\n";
    ini += "[ExposureInfo]\nOpenExposureModel=" + std::string(o.exposureFrames ? "1" : "0") + "\n";
    ini += "[Workstage]\nOpenWorkstageModel=" + std::string(o.stage ? "1" : "0") +
           "\nType=" + std::to_string(o.stageType) + "\n";
    ini += "[KDT105]\nOpenModel=1\nIP=127.0.0.1:" + std::to_string(o.galilPort) +
           "\nDL=200\nAC=256000\nDC=256000\nSP=20000\nPosDelay=10\nPosMaxLimit=25\nPosMinLimit=-25\n";
    ini += o.extra;
    return ini;
}

class StartUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One start-up per process: once a case of this process has started the kernel (the
        // binary run whole, not case by case as CTest runs it), each further case runs in a
        // process of its own and its result is reported here.
        if (StartUps() > 0) {
            RunInOwnProcess();
            return;
        }
        Travine::SetAppDirectoryForTesting(dir.dirText());
    }
    void TearDown() override
    {
        if (kernel && !unInitDone)
            kernel->UnInit();
        host.stopPeers();
        Travine::SetAppDirectoryForTesting("");
    }

    // Starts the requested peers and fills their ports into the options.
    void StartPeers(IniOptions& o, bool trv, bool galil)
    {
        mockrig::PeerHostOptions options;
        options.startTrv = trv;
        options.startGalil = galil;
        ports = host.startPeers(options);
        ASSERT_TRUE(ports.ok) << ports.error.toStdString();
        if (trv)
            o.trvPort = ports.trvPort;
        if (galil)
            o.galilPort = ports.galilPort;
    }

    void WriteIni(const IniOptions& o) { dir.writeFile("System/System.ini", SystemIni(o)); }

    // Prepares the process (settings, log, folders) as the main window's member does.
    void Construct()
    {
        ASSERT_EQ(++StartUps(), 1) << "one start-up per process";
        kernel = std::make_unique<Travine::CTravineInitInterface>();
    }

    static int& StartUps()
    {
        static int count = 0;
        return count;
    }

    // Runs the current case alone in a new process of this program: skipped here when it
    // passed there, failed here with its output when it did not.
    static void RunInOwnProcess()
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::string output;
        const int rc = travine::test::RunCurrentCaseInNewProcess(&output);
        if (rc != 0)
            FAIL() << name << " failed in a process of its own (exit code " << rc << "):\n" << output;
        GTEST_SKIP() << "passed in a process of its own (one start-up per process)";
    }

    uint16_t Init()
    {
        threadsBefore = ThreadCount();
        return kernel->Init();
    }

    // Shuts down and checks what every shut-down owes: all steps ran, the link and the stage
    // let go of their peers, and no thread that a release step joins is left (the stage
    // cache's compensation loop may stay until the process ends).
    void UnInitAndCheck()
    {
        kernel->UnInit();
        unInitDone = true;
        EXPECT_EQ(CountOf(LogText(), "CTravineInitInterface::UnInit Success!"), 1u);
        EXPECT_TRUE(ThreadsDownTo(threadsBefore + 1)) << ThreadCount() << " threads, " << threadsBefore << " before Init";
        if (connectedTrv) {
            EXPECT_TRUE(host.waitForLog(QStringLiteral("TRV client disconnected"), 20000));
        }
        if (connectedGalil) {
            EXPECT_TRUE(host.waitForLog(QStringLiteral("KDT105 client disconnected"), 20000));
        }
    }

    std::string LogText() const
    {
        return travine::test::ReadFile(Travine::CKernelLog::GetInstance()->GetFilePath());
    }

    // The pattern generator's received frames, "cmd=0X6100 sub=0X0" style, in order.
    std::vector<std::string> TrvReceived() const
    {
        std::vector<std::string> out;
        for (const QString& line : host.logLines())
            if (line.startsWith(QStringLiteral("TRV recv ")))
                out.push_back(line.mid(9).section(QLatin1Char(' '), 0, 1).toStdString());
        return out;
    }

    bool PeerLogged(const std::string& fragment, int timeoutMs = 20000) const
    {
        return host.waitForLog(QString::fromStdString(fragment), timeoutMs);
    }

    travine::test::TempDir dir{"kinit"};
    mockrig::PeerHost host;
    mockrig::PeerPorts ports;
    std::unique_ptr<Travine::CTravineInitInterface> kernel;
    size_t threadsBefore = 0;
    bool unInitDone = false;
    bool connectedTrv = false;
    bool connectedGalil = false;
};

}  // namespace interfacetest
