#pragma once
// Fixture of the imaging tests: a temporary program folder with a fresh exposure database and
// the kernel log in it, settings, an unconnected link, a scan-field adjustment and a stage
// control without a driver (its state cache is the stage position the imaging reads).

#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "stage/KDT105StageControl.h"
#include "stage/StageControlMgr.h"

#include "kernel/exposure_db/ExposureDbFixture.h"
#include "kernel/stage/StageTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace imagingtest {

using stagetest::WaitUntil;

class ImagingEnv : public travine::test::ExposureDbTest {
protected:
    void SetUp() override
    {
        ExposureDbTest::SetUp();
        stage = std::make_unique<Travine::CStageControlMgr>(&config, &link);
        stage->SetSimulatedStepTime(0);
    }
    void TearDown() override
    {
        stage.reset();
        ExposureDbTest::TearDown();
    }
    bool LogHas(const std::string& text) const { return LogText().find(text) != std::string::npos; }

    Travine::CSystemConfig config;
    Travine::CPGNetwork link;  // unconnected unless a test connects it
    Travine::CScanFieldAdjust adjust{&config, &link};
    std::unique_ptr<Travine::CStageControlMgr> stage;
};

// Settings of a KDT105 stage on the simulator's Galil peer at 127.0.0.1:port.
inline void ConfigureKDT105Peer(Travine::CSystemConfig& config, int port)
{
    Travine::BaseConfig* b = config.GetBaseSetting();
    b->OpenWorkstageModel = true;
    b->Type = 2;
    b->MaxFTValue = 200.0;
    b->MinFTValue = -200.0;
    Travine::KDT105Config* k = config.GetKDT105Setting();
    k->OpenModel = true;
    k->IP = "127.0.0.1:" + std::to_string(port);
    k->DL = 200;
    k->AC = k->DC = "256000";
    k->SP = "20000";
    k->PosDelay = 10;
    k->PosMaxLimit = 25.0;
    k->PosMinLimit = -25.0;
}

// Creates the stage's KDT105 driver with the waits of the tests cut short and opens it; null
// (with a test failure) when it cannot.
inline Travine::KDT105StageControl* OpenKDT105(Travine::CStageControlMgr& stage)
{
    auto* driver = dynamic_cast<Travine::KDT105StageControl*>(stage.CreateStageControl());
    EXPECT_NE(driver, nullptr);
    if (!driver)
        return nullptr;
    driver->SetIdleExtraDelay(0);
    driver->SetNotifyDelay(0);
    driver->SetReplyTimeout(2000);  // far above any answer of the in-process peer
    driver->m_stageInfo.SetArrivalPause(0);
    EXPECT_TRUE(stage.Init());
    return driver;
}

// mockrig as its own process, from a copy of the program in a folder of its own (its settings
// file lies beside the program), on free ports; signalled and killed by pid. specimen: the scan
// picture it shows (its own scan.bmp when empty).
class MockrigProcess {
public:
    explicit MockrigProcess(const std::filesystem::path& folder, const std::filesystem::path& specimen = {})
        : trvPort(travine::test::FreeTcpPort()), galilPort(travine::test::FreeTcpPort())
    {
        namespace fs = std::filesystem;
        fs::create_directories(folder);
        const fs::path program = folder / "mockrig";
        fs::copy_file(MOCKRIG_PROGRAM, program, fs::copy_options::overwrite_existing);
        fs::copy_file(specimen.empty() ? fs::path(MOCKRIG_PROGRAM).parent_path() / "scan.bmp" : specimen,
                      folder / "scan.bmp", fs::copy_options::overwrite_existing);
        std::ofstream ini(folder / "simulator.ini");
        ini << "[TRV]\nIP=127.0.0.1\nPort=" << trvPort << "\n[KDT105]\nIP=127.0.0.1\nPort=" << galilPort << "\n";
        ini.close();
        const std::string log = (folder / "mockrig.log").string();
        pid = fork();
        if (pid == 0) {
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            setenv("MOCKRIG_AUTOSTART", "1", 1);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            const std::string path = program.string();
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~MockrigProcess()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGCONT);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    MockrigProcess(const MockrigProcess&) = delete;
    MockrigProcess& operator=(const MockrigProcess&) = delete;
    pid_t pid = -1;
    uint16_t trvPort, galilPort;
};

}  // namespace imagingtest
