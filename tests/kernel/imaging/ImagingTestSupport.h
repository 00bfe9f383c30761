#pragma once
// Fixture of the imaging tests: a temporary program folder with a fresh exposure database and
// the kernel log in it, settings, an unconnected link, a scan-field adjustment and a stage
// control without a driver (its state cache is the stage position the imaging reads).

#include "exposure/PGNetwork.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "stage/StageControlMgr.h"

#include "kernel/exposure_db/ExposureDbFixture.h"
#include "kernel/stage/StageTestSupport.h"

#include <gtest/gtest.h>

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

}  // namespace imagingtest
