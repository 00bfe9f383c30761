#pragma once
// The started kernel with the stage on mockrig's Galil peer (clock off: the test steps every
// motion) and the pattern-generator peer, a log panel as the one stage listener, and stage
// control panels built on demand, as the main window builds its tool window.

#include <gtest/gtest.h>

#include "exposure/LogPanel.h"
#include "interface/InitInterface.h"
#include "interface/StageControlInterface.h"
#include "GalilTcpServer.h"
#include "PeerHost.h"
#include "stage/AddWorkTablePosPanel.h"
#include "stage/KDT105StageControl.h"
#include "stage/StageControlMgr.h"
#include "stage/WorkTableControllPanel.h"
#include "support/StageCache.h"
#include "support/UiHost.h"
#include "ui_WorkTableControllPanel.h"

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTest>

#include <memory>
#include <vector>

namespace travine::test {

// Waits for the stage driver on the Galil peer to connect and finish its start-up commands, and
// takes out its settling pauses: a move ends as soon as the peer reports it in position.
inline void MakeStageMovesPrompt(UiHost& host) {
    ASSERT_TRUE(host.peers().waitForLog("KDT105 client connected", 20000));
    auto* driver = dynamic_cast<Travine::KDT105StageControl*>(
        Travine::CStageControlMgr::GetInstance()->CreateStageControl());
    ASSERT_NE(driver, nullptr);
    driver->SetIdleExtraDelay(0);
    driver->SetNotifyDelay(0);
    driver->m_stageInfo.SetArrivalPause(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver->m_stageInfo.IsStageControlStop(); }, 20000));
    auto* stage = Travine::CTravineStageControlInterface::GetInstance();
    Travine::STRUCT_STAGE_LBC_SETTING lbc;
    stage->GetStageReverseParam(&lbc);
    lbc.m_dbStableTime = 0;
    stage->SetStageReverseParam(lbc);
}

class StageTabsFixture : public ::testing::Test {
protected:
    static Travine::CTravineStageControlInterface* Stage() {
        return Travine::CTravineStageControlInterface::GetInstance();
    }

    // Starts peers and kernel with System.ini keys over the host's defaults. With
    // "Workstage/OpenWorkstageModel" "0" the stage is switched off and the driver left alone.
    void Start(IniKeys keys = {}) {
        const auto stageSwitch = keys.find("Workstage/OpenWorkstageModel");
        const bool stageOn = stageSwitch == keys.end() || stageSwitch->second != "0";
        UiHostOptions options;
        options.keys = std::move(keys);
        host = std::make_unique<UiHost>(options);
        host->peers().runOnPeerThread([](mockrig::SimulatorPeers& p) { p.galil.setStageClockEnabled(false); });
        kernel = std::make_unique<Travine::CTravineInitInterface>();
        ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
        travine::test::TakeLbcSwitchFromTheSettings();
        if (stageOn) { ASSERT_NO_FATAL_FAILURE(MakeStageMovesPrompt(*host)); }
        logPanel = std::make_unique<LogPanel>();
        area = std::make_unique<QMdiArea>();
        area->resize(800, 900);
        area->show();
    }

    void TearDown() override {
        if (host && host->peers().isRunning() && kernel && !testing::Test::HasFatalFailure()) RunStage();
        area.reset();
        logPanel.reset();
        CloseStrayWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (kernel) kernel->UnInit();
        kernel.reset();
        host.reset();
        travine::test::ForgetStageOfTheCase();
        // The panel's destination and step, which the kernel keeps for the next panel.
        Stage()->SetStageDestination({});
        Stage()->SetStageStepParam({});
    }

    // A panel in a tool window of the MDI area, wired to the log panel.
    WorkTableControllPanel* MakePanel() {
        auto* toolWindow = new QMdiSubWindow;
        auto* panel = new WorkTableControllPanel(toolWindow);
        toolWindow->setWidget(panel);
        area->addSubWindow(toolWindow)->show();
        panel->connectStageEvents(logPanel.get());
        return panel;
    }

    // Steps the simulated stage until the kernel has ended the move.
    void RunStage() {
        Travine::CStageControlInfoCache* cache = Travine::CStageControlMgr::GetInstance()->GetStageControlInfoCache();
        bool ended = false;
        for (int i = 0; i < 400 && !ended; ++i) {
            ended = QTest::qWaitFor([&] { return !cache->IsMoving(); }, 20);
            if (!ended) host->peers().advanceStage(1000);
        }
        ASSERT_TRUE(ended) << "the move never ended";
        QCoreApplication::processEvents();
    }

    // The open position windows (add or edit).
    static std::vector<AddWorkTablePosPanel*> PositionWindows() {
        std::vector<AddWorkTablePosPanel*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<AddWorkTablePosPanel*>(w); window && window->isVisible())
                out.push_back(window);
        return out;
    }

    static void CloseStrayWindows() {
        for (AddWorkTablePosPanel* window : PositionWindows()) window->close();
    }

    std::unique_ptr<UiHost> host;
    std::unique_ptr<Travine::CTravineInitInterface> kernel;
    std::unique_ptr<LogPanel> logPanel;
    std::unique_ptr<QMdiArea> area;
};

}  // namespace travine::test
