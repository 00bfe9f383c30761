#pragma once
// The overlay panel on the started kernel under the main window with mockrig's peers (exposure
// online, peers at full speed): the panel opened in its tool window, prompts answered by the test (message boxes by
// a function of the request, labelled question boxes from a queue of buttons), and the shared
// overlay state and ideal marks cleared around each case.

#include "TaskWindowFixture.h"

#include "calibration/ImageDrawWidget.h"
#include "exposure/ExposureControl.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "interface/StageControlInterface.h"
#include "jobs/Overlay.h"
#include "jobs/SelectOverLayTypePanel.h"
#include "shell/EventDispatch.h"
#include "shell/IdealMarks.h"
#include "shell/MyMdiWindow.h"
#include "shell/OperateManager.h"
#include "shell/OverlayTaskState.h"
#include "shell/TravineMain.h"
#include "stage/StageControlMgr.h"
#include "kernel/exposure_db/ExposureLayerWriter.h"
#include "support/EventDrain.h"
#include "support/KernelRecords.h"
#include "support/StageSpeeds.h"
#include "support/UiHost.h"

#include "PeerHost.h"
#include "ScanSource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMdiArea>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace overlay_test {

using jobs_test::kWaitMs;

// The first argument of every recorded emission, as text (step texts).
inline std::vector<std::string> Texts(const QSignalSpy& spy)
{
    std::vector<std::string> out;
    for (const QList<QVariant>& args : spy)
        out.push_back(args.at(0).toString().toStdString());
    return out;
}

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        ResetShared();
        travine::test::UiHostOptions options;
        options.keys = {{"ExposureInfo/OpenExposureModel", "1"}};
        options.peerSpeedFactor = peerSpeedFactor;
        host = std::make_unique<travine::test::UiHost>(options);
        prompts = std::make_unique<travine::test::PromptRecorder>([this](const PromptRequest& r) { return Answer(r); });
        main = std::make_unique<TravineMain>();
        ASSERT_EQ(main->initCode(), 0) << host->kernelLog();
        travine::test::TakeLbcSwitchFromTheSettings();
        // Field steps of a millimetre take a fraction of a second.
        ASSERT_TRUE(travine::test::SetStageSpeeds(5000));
        main->show();
        main->openOverlayPanel();
        overlay = qobject_cast<Overlay*>(OperateManager::instance()->findModuleWidget(QStringLiteral("overlay")));
        ASSERT_NE(overlay, nullptr);
    }
    void TearDown() override
    {
        OverlayTaskState::instance()->running = 0;
        if (main && main->initCode() == 0) {
            EventDispatch::instance()->StopExposure(true);
            Travine::CTravineStageControlInterface::GetInstance()->StopStageControl();
            Travine::CStageControlInfoCache* stage = Travine::CStageControlMgr::GetInstance()->GetStageControlInfoCache();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !stage->IsMoving(); }, 20000)) << "waited for the stage to stop";
            EXPECT_TRUE(QTest::qWaitFor([] { return !Travine::CExposureControl::GetInstance()->IsExposureRunning(); }, 20000))
                << "waited for the stopped exposure to end";
        }
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != main.get() && w->isVisible() && w->testAttribute(Qt::WA_DeleteOnClose))
                w->close();
        if (main)
            main->close();
        main.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        prompts.reset();
        travine::test::ForgetKernelRecordsOfTheCase();
        host.reset();
        ResetShared();
    }

    static void ResetShared()
    {
        OverlayTaskState* state = OverlayTaskState::instance();
        state->mode = 0;
        state->running = 0;
        state->step = 0;
        IdealMarks::instance()->setMarks(0, {});
    }

    // Message boxes: Yes when offered and yesNo says so, else Ok. Labelled question boxes (run
    // as dialogs): the next button of the queue, Yes when it is empty. Other dialogs: rejected.
    PromptAnswer Answer(const PromptRequest& r)
    {
        if (r.kind == PromptKind::Dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(r.dialog)) {
                labelled.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                                    box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->text().toStdString() : "",
                                    box->button(QMessageBox::No) ? box->button(QMessageBox::No)->text().toStdString() : ""});
                QMessageBox::StandardButton b = QMessageBox::Yes;
                if (!buttons.empty()) {
                    b = buttons.front();
                    buttons.pop_front();
                }
                return PromptAnswer::Result(b);
            }
            return PromptAnswer::Result(0);
        }
        if (r.kind == PromptKind::Menu)
            return PromptAnswer::Dismissed();
        return PromptAnswer::Button(r.buttons.testFlag(QMessageBox::Yes) ? yesNo : QMessageBox::Ok);
    }

    // The message boxes since the last call, each "title/text".
    std::vector<std::string> TakeBoxes()
    {
        std::vector<std::string> all = prompts->messageBoxes();
        std::vector<std::string> fresh(all.begin() + std::min(all.size(), seenBoxes), all.end());
        seenBoxes = all.size();
        return fresh;
    }

    // One main field of 2 x 2 sub fields of 100 um, each with a rectangle of every kind the
    // generator draws, straight into the exposure database; selected for the next single-field
    // exposure.
    void MakeExposureLayer(uint64_t layerId)
    {
        travine::test::WriteExposureLayer(layerId, 1, [](int, int) { return travine::test::EveryRecordKind(); });
        std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        EventDispatch::instance()->GetExposureLayers(layers);
        EventDispatch::instance()->SetExposureOption(int(layerId));
    }

    // A specimen with detector noise, so that each mask's picture has a centre to find, and
    // quick retries of the centre search.
    void NoisySpecimen()
    {
        host->peers().runOnPeerThread([](mockrig::SimulatorPeers& peers) { peers.scanSource.setNoise(8000); });
        ImageDrawWidget::setRetryWaitMs(50);
    }

    int PeerLines(const char* fragment) const
    {
        int n = 0;
        for (const QString& line : host->peers().logLines())
            n += line.contains(QLatin1String(fragment));
        return n;
    }

    template <typename T>
    T* Child(const char* name) const
    {
        T* child = overlay->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    struct Labelled {
        std::string title, text, yes, no;
        bool operator==(const Labelled&) const = default;
        friend void PrintTo(const Labelled& l, std::ostream* os)
        {
            *os << l.title << "/" << l.text << " [" << l.yes << "|" << l.no << "]";
        }
    };

    double peerSpeedFactor = 100.0;  // field steps and exposures on the peers, quickly
    std::unique_ptr<travine::test::UiHost> host;
    std::unique_ptr<travine::test::PromptRecorder> prompts;
    std::unique_ptr<TravineMain> main;
    Overlay* overlay = nullptr;
    QMessageBox::StandardButton yesNo = QMessageBox::Yes;
    std::deque<QMessageBox::StandardButton> buttons;
    std::vector<Labelled> labelled;
    size_t seenBoxes = 0;
};

}  // namespace overlay_test
