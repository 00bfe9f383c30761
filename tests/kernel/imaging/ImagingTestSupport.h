#pragma once
// Fixture of the imaging tests: a temporary program folder with a fresh exposure database and
// the kernel log in it, settings, an unconnected link, a scan-field adjustment and a stage
// control without a driver (its state cache is the stage position the imaging reads).

#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlMgr.h"

#include "kernel/exposure_db/ExposureDbFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace imagingtest {

// Polls a condition until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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

}  // namespace imagingtest
