#pragma once
// The overlay panel on the started kernel under the main window with mockrig's peers (exposure
// online, peers at full speed): the panel opened in its tool window, prompts answered by the test (message boxes by
// a function of the request, labelled question boxes from a queue of buttons), and the shared
// overlay state and ideal marks cleared around each case.

#include "exposure_db/ExposureGraphicDao.h"
#include "exposure_db/ExposureLayerDao.h"
#include "exposure_db/ExposureMainFieldDao.h"
#include "exposure_db/ExposureSubFieldDao.h"
#include "exposure/ExposureControl.h"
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
#include "support/UiHost.h"

#include "PeerHost.h"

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

constexpr int kWaitMs = 20000;

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        travine::test::EnsureUiApplication();
        ResetShared();
        travine::test::UiHostOptions options;
        options.keys = {{"ExposureInfo/OpenExposureModel", "1"}};
        options.peerSpeedFactor = 100.0;  // field steps and exposures on the peers, quickly
        host = std::make_unique<travine::test::UiHost>(options);
        prompts = std::make_unique<travine::test::PromptRecorder>([this](const PromptRequest& r) { return Answer(r); });
        main = std::make_unique<TravineMain>();
        ASSERT_EQ(main->initCode(), 0) << host->kernelLog();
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
            (void)QTest::qWaitFor([&] { return !stage->IsMoving(); }, 5000);
            (void)QTest::qWaitFor([] { return !Travine::CExposureControl::GetInstance()->IsExposureRunning(); }, 10000);
        }
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != main.get() && w->isVisible() && w->testAttribute(Qt::WA_DeleteOnClose))
                w->close();
        if (main)
            main->close();
        main.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        prompts.reset();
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

    // One main field of 2 x 2 sub fields of 100 um, each with a few lines, straight into the
    // exposure database; selected for the next single-field exposure.
    void MakeExposureLayer(uint64_t layerId)
    {
        using namespace Travine;
        constexpr int64_t sub = 100000000;
        ExposureLayerTable layer;
        layer.layerId = layerId;
        layer.layerName = "L" + std::to_string(layerId);
        layer.dataUnit = "PM";
        layer.chipSizeX = layer.chipSizeY = layer.mainSizeX = layer.mainSizeY = uint64_t(2 * sub);
        layer.subSizeX = layer.subSizeY = uint64_t(sub);
        layer.mainBitNum = 20;
        layer.subBitNum = 16;
        ASSERT_TRUE(ExposureLayerDao::GetInstance()->Insert(layer));
        ExposureMainFieldTable m;
        m.layerId = layerId;
        m.sizeX = m.sizeY = uint64_t(2 * sub);
        ASSERT_TRUE(ExposureMainFieldDao::GetInstance()->Insert(m));
        m.id = uint64_t(*m.lastInsertedRowID);
        for (int i = 0; i < 4; ++i) {
            ExposureSubFieldTable s;
            s.layerId = layerId;
            s.mainId = m.id;
            s.rowIndex = uint64_t(i / 2);
            s.colIndex = uint64_t(i % 2);
            s.startX = uint64_t((i % 2) * sub);
            s.startY = uint64_t((i / 2) * sub);
            s.sizeX = s.sizeY = uint64_t(sub);
            ASSERT_TRUE(ExposureSubFieldDao::GetInstance()->Insert(s));
            s.id = uint64_t(*s.lastInsertedRowID);
            std::vector<ExposureGraphicTable> shapes;
            for (uint32_t k = 0; k < 200; ++k) {
                ExposureGraphicTable g;
                g.layerId = layerId;
                g.mainId = m.id;
                g.subId = s.id;
                g.type = 0xA011;
                g.dose = 100;
                g.X1 = g.Y1 = 100 * k;
                g.X2 = g.Y2 = 100 * k + 50;
                shapes.push_back(g);
            }
            ASSERT_TRUE(ExposureGraphicDao::GetInstance()->InsertBatch(shapes));
        }
        std::vector<STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
        EventDispatch::instance()->GetExposureLayers(layers);
        EventDispatch::instance()->SetExposureOption(int(layerId));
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
