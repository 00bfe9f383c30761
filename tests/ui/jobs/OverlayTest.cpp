// The overlay panel on the started kernel: hosted once in its tool window, the values it shows,
// the kernel's refusals, the correction steps without masks, the scan-field updates that a
// dialog holds back, the end of an exposure with and without a progress window, a single-field
// exposure for the sequencer, its stop answering whatever box is up, and the panel destroyed
// while the kernel reports.

#include "OverlayFixture.h"

#include "calibration/MarkAutoScanSettingPanel.h"
#include "exposure/ExposureLayerSelect.h"
#include "exposure/ExposureParamCompute.h"
#include "exposure/ExposureProgressWidget.h"
#include "exposure/ExposureTimeCompute.h"
#include "interface/ScanFieldAdjustInterface.h"
#include "shell/InformationDialog.h"
#include "support/SystemClick.h"
#include "support/WaitUntil.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextEdit>


using namespace overlay_test;
using jobs_test::VisibleTopLevel;

// One tool window "overlay" titled "套刻管理" holds the panel, made once; "套刻" opens the mode
// choice once as a dialog child; the form shows the kernel's parameters and scan-field values.
TEST_F(OverlayTest, HostedOnceWithTheKernelsValues)
{
    main->openOverlayPanel();
    int windows = 0;
    for (QMdiSubWindow* sub : main->mdiArea()->subWindowList())
        if (auto* w = qobject_cast<MyMdiWindow*>(sub); w && w->m_strFuncModule == "overlay") {
            ++windows;
            EXPECT_EQ(w->widget(), overlay);
            EXPECT_EQ(w->windowTitle(), QStringLiteral("套刻管理"));
        }
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(overlay->objectName(), "Overlay");
    EXPECT_EQ(overlay->minimumSize(), QSize(420, 595));
    EXPECT_EQ(overlay->maximumSize(), QSize(420, 595));

    // Closing the tool window folds it; the panel and its registrations stay.
    QPointer<Overlay> alive = overlay;
    overlay->parentWidget()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(alive.isNull());

    Child<QPushButton>("startOverlayBtn")->click();
    SelectOverLayTypePanel* type = overlay->typePanel();
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(type->isVisible());
    EXPECT_EQ(type->parentWidget(), overlay);
    EXPECT_EQ(type->windowTitle(), QStringLiteral("套刻设置"));
    EXPECT_TRUE(type->windowFlags().testFlag(Qt::Dialog));
    overlay->on_startOverlayBtn_clicked();
    EXPECT_EQ(overlay->typePanel(), type);
    type->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(overlay->typePanel(), nullptr);

    const Travine::ExposureControlInfo info = EventDispatch::instance()->GetExposureControlInfo();
    EXPECT_EQ(Child<QLineEdit>("writeFieldSizeVal")->text(), QString::number(info.WriteFieldSize, 'f', 4));
    EXPECT_DOUBLE_EQ(Child<QDoubleSpinBox>("areaStepVal")->value(), std::round(info.AreaStepSize * 1e4) / 1e4);
    EXPECT_EQ(Child<QSpinBox>("areaPixVal")->value(), info.AreaPixel);

    // A sent correction shows in the labels and empties the mark list.
    Travine::ScanFieldModifyParam modify;
    modify.ModifyShiftU = 0.25;
    ASSERT_TRUE(EventDispatch::instance()->SendScanFieldAdjust(false, modify));
    QCoreApplication::processEvents();
    Travine::ScanFieldAdjustParam adjust;
    EventDispatch::instance()->GetScanFieldAdjustParam(adjust);
    EXPECT_EQ(Child<QLabel>("deltaLabU")->text(), "U: " + QString::number(adjust.ShiftU, 'f', 4));
    EXPECT_EQ(Child<QLabel>("addLabV")->text(), "V: " + QString::number(adjust.GainV, 'f', 4));
    EXPECT_EQ(Child<QDoubleSpinBox>("deltaUBox")->value(), 0.0);
    EXPECT_TRUE(Child<QTextEdit>("flagEdit")->toPlainText().isEmpty());
}

// The kernel refuses the start (no exposure layer): the warning, nothing runs. A field report
// while not running only stores the field. A refused send of the correction keeps step 6.
TEST_F(OverlayTest, RefusalsLeaveTheWorkflowWhereItWas)
{
    OverlayTaskState* state = OverlayTaskState::instance();
    overlay->on_startOverlayBtn_clicked();
    overlay->typePanel()->findChild<QPushButton*>("pushButtonOverLayStart")->click();
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"错误/套刻失败，请检查套刻流程！！！"}));
    EXPECT_EQ(state->running, 0);
    EXPECT_EQ(state->step, 0);

    QSignalSpy steps(overlay, &Overlay::sigStepChange);
    EventDispatch::instance()->ExposureFieldChangeEvent(1000, 2000, 300, 400);
    QCoreApplication::processEvents();
    EXPECT_EQ(OperateManager::instance()->m_curFieldRect, (std::array<int, 4>{1000, 2400, 1300, 2000}));
    EXPECT_EQ(state->step, 0);
    EXPECT_TRUE(steps.isEmpty());

    // The current field kind without a size cannot be sent.
    Travine::ScanFieldAdjustBlock block;
    Travine::CTravineScanFieldAdjustInterface::GetInstance()->GetScanFieldAdjustInfo(&block);
    block.Adjust.WriteFieldSize = 0.0f;
    Travine::CTravineScanFieldAdjustInterface::GetInstance()->SetScanFieldAdjustInfo(block);
    QCoreApplication::processEvents();  // its update, while nothing runs
    state->mode = 3;
    state->running = 1;
    state->step = OVERLAY_COMPUTE_CORRECTION;
    emit overlay->signalTask();
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"提示/校正失败"}));
    EXPECT_EQ(state->step, OVERLAY_CORRECT);
    EXPECT_EQ(Child<QTextEdit>("currentStep")->toPlainText(), QStringLiteral("矫正"));
    QCoreApplication::processEvents();
    EXPECT_EQ(state->step, OVERLAY_CORRECT);
}

// No correction can be computed (no scanned mark): "再次校场" goes back to scanning with the masks
// as they are (none here, so on to the computation again), "跳过" on to the exposure, which
// releases the field and resets the workflow.
TEST_F(OverlayTest, NoCorrectionAsksToSkipOrScanAgain)
{
    OverlayTaskState* state = OverlayTaskState::instance();
    state->mode = 3;
    state->running = 1;
    state->step = OVERLAY_SCAN_MASKS;
    buttons = {QMessageBox::No, QMessageBox::Yes};
    QSignalSpy steps(overlay, &Overlay::sigStepChange);
    emit overlay->signalTask();
    EXPECT_EQ(Texts(steps), (std::vector<std::string>{"计算矫正信息", "扫描蒙层并计算偏移", "计算矫正信息", "曝光中"}));
    const Labelled ask{"询问", "未获取到校正信息,是否跳过校场继续曝光步骤？", "跳过", "再次校场"};
    EXPECT_EQ(labelled, (std::vector<Labelled>{ask, ask}));
    EXPECT_EQ(state->step, OVERLAY_NOT_STARTED);
    EXPECT_EQ(state->running, 1);  // the next field report starts again
    EXPECT_TRUE(TakeBoxes().empty());
}

// A scan-field update after the exposure-time or exposure-layer dialog was opened refreshes the
// values and does not advance; after the dose calculator it advances again. With the user-field
// mode at step 6 the update asks whether to go on ("继续") or calibrate again.
TEST_F(OverlayTest, DialogsHoldBackTheScanFieldUpdates)
{
    OverlayTaskState* state = OverlayTaskState::instance();
    EventDispatch* relay = EventDispatch::instance();
    state->mode = 3;
    state->running = 1;
    state->step = OVERLAY_CORRECT;
    Travine::ScanFieldModifyParam modify;
    for (const char* button : {"pushButtonTime", "pushButtonExposureLayer"}) {
        SCOPED_TRACE(button);
        Child<QPushButton>(button)->click();
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->parentWidget(), overlay);
        EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(overlay->manualOperation());
        modify.ModifyShiftV += 0.5;
        ASSERT_TRUE(relay->SendScanFieldAdjust(false, modify));
        QCoreApplication::processEvents();
        EXPECT_EQ(state->step, OVERLAY_CORRECT);
        Travine::ScanFieldAdjustParam adjust;
        relay->GetScanFieldAdjustParam(adjust);
        EXPECT_EQ(Child<QLabel>("deltaLabV")->text(), "V: " + QString::number(adjust.ShiftV, 'f', 4));
        dialog->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    Child<QPushButton>("pushButtonCompute")->click();
    EXPECT_NE(VisibleTopLevel<ExposureParamCompute>(), nullptr);
    EXPECT_FALSE(overlay->manualOperation());
    ASSERT_TRUE(relay->SendScanFieldAdjust(false, modify));
    QCoreApplication::processEvents();
    EXPECT_EQ(state->step, OVERLAY_NOT_STARTED);  // 7 releases the field and resets
    EXPECT_EQ(Child<QTextEdit>("currentStep")->toPlainText(), QStringLiteral("曝光中"));
    VisibleTopLevel<ExposureParamCompute>()->close();

    // By user field: "再次校场" goes back to the masks (3, then on to scanning), "继续" exposes.
    state->mode = 2;
    for (auto [button, after] : {std::pair{QMessageBox::No, int(OVERLAY_SCAN_MASKS)},
                                 std::pair{QMessageBox::Yes, int(OVERLAY_NOT_STARTED)}}) {
        state->step = OVERLAY_CORRECT;
        buttons = {button};
        labelled.clear();
        ASSERT_TRUE(relay->SendScanFieldAdjust(false, modify));
        QCoreApplication::processEvents();
        EXPECT_EQ(labelled, (std::vector<Labelled>{{"询问", "校场参数已下发成功!\n是否继续执行曝光步骤？", "继续", "再次校场"}}));
        EXPECT_EQ(state->step, after);
    }
    Child<QPushButton>("pushButtonOpenMarkScanManager")->click();
    auto* settings = VisibleTopLevel<MarkAutoScanSettingPanel>();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isModal());
    settings->close();
}

// The end of an exposure is the tip that contains "曝光结束", not the refusal that names it; it
// ends the job also without a progress window. With one, the window shows "曝光完成" and goes.
// "曝光停止" ends the run too, but as a stop, and so does a failure ("曝光失败：...").
TEST_F(OverlayTest, TheEndTipEndsTheJob)
{
    OverlayTaskState* state = OverlayTaskState::instance();
    QSignalSpy finished(overlay, &Overlay::sigExposureFinished);
    QSignalSpy stopped(overlay, &Overlay::sigExposureStopped);
    const struct {
        const char* tip;
        bool ends, stops;
    } cases[] = {{"曝光开始", false, false},
                 {"已开始曝光,请等待曝光结束", false, false},
                 {"曝光停止", false, true},
                 {"曝光失败：工件台移动超时", false, true},
                 {"曝光结束", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tip);
        state->running = 1;
        finished.clear();
        stopped.clear();
        overlay->ExposureTipEvent(c.tip);
        QCoreApplication::processEvents();
        EXPECT_EQ(finished.size(), c.ends ? 1 : 0);
        EXPECT_EQ(stopped.size(), c.stops ? 1 : 0);
        EXPECT_EQ(state->running, c.ends || c.stops ? 0 : 1);
    }
    EXPECT_EQ(Child<QTextEdit>("currentStep")->toPlainText(), QStringLiteral("曝光结束"));

    finished.clear();
    overlay->ExposureProgressEvent(1, 0, 4, 1, 800, 10, 2, 2, 1, 1);
    QCoreApplication::processEvents();
    QPointer<ExposureProgressWidget> progress = overlay->progressWindow();
    ASSERT_FALSE(progress.isNull());
    EXPECT_TRUE(progress->requester());
    EXPECT_EQ(progress->parentWidget(), overlay);
    overlay->ExposureProgressEvent(1, 0, 4, 2, 800, 20, 2, 2, 1, 2);
    overlay->ExposureTipEvent("曝光结束");
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(overlay->progressWindow(), nullptr);
    auto* box = VisibleTopLevel<InformationDialog>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->label->text(), QStringLiteral("曝光完成"));
    box->pushButton->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(progress.isNull());
}

// A multi-field start of checked layers without main fields (rows an earlier conversion left, or
// a layer since emptied) is refused by the kernel: nothing runs, the kernel names the layer, and
// the panel says the overlay failed.
TEST_F(OverlayTest, AMultiFieldStartOfLayersWithoutMainFieldsIsRefused)
{
    for (uint64_t id : {21u, 22u})
        travine::test::WriteExposureLayer(id, 0, [](int, int) { return std::vector<Travine::ExposureGraphicTable>{}; });
    std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    EventDispatch::instance()->GetExposureLayers(layers);
    for (auto& l : layers)
        l.m_bSelect = l.m_iLayerID == 21 || l.m_iLayerID == 22;
    EventDispatch::instance()->SetExposureLayers(layers);
    QSignalSpy finished(overlay, &Overlay::sigExposureFinished);
    overlay->slotStartMultipleFieldOverlay();
    EXPECT_EQ(OverlayTaskState::instance()->running, 0);
    EXPECT_FALSE(Travine::CExposureControl::GetInstance()->IsExposureRunning());
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{"错误/套刻失败，请检查套刻流程！！！"}));
    EXPECT_NE(host->kernelLog().find("Layer Not In The Database! LayerName:L21"), std::string::npos);
    ASSERT_TRUE(travine::test::DrainPostedEvents());
    EXPECT_TRUE(finished.isEmpty());
}

// The sequencer's single-field exposure runs on the generator with this panel's progress
// window and ends with sigExposureFinished.
TEST_F(OverlayTest, SingleFieldExposureForTheSequencer)
{
    MakeExposureLayer(7);
    QSignalSpy finished(overlay, &Overlay::sigExposureFinished);
    overlay->slotStartExposure();
    EXPECT_TRUE(overlay->manualOperation());
    EXPECT_TRUE(EventDispatch::instance()->overlayRequest());
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay->progressWindow() != nullptr; }, kWaitMs)) << host->kernelLog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kWaitMs)) << host->kernelLog();
    EXPECT_GT(PeerLines("TRV recv cmd=0X6200"), 0);
    EXPECT_EQ(overlay->progressWindow(), nullptr);
    if (auto* box = VisibleTopLevel<InformationDialog>())
        box->pushButton->click();

    // The finished run's window still shows how it ended. It goes with the panel, and while the
    // panel is still whole: its end reaches the panel's own slot.
    QPointer<ExposureProgressWidget> finishedWindow =
        overlay->findChild<ExposureProgressWidget*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(finishedWindow);
    auto panelWhole = std::make_shared<int>(-1);
    QObject::connect(finishedWindow, &QObject::destroyed,
                     [panelWhole, panel = overlay] { *panelWhole = qobject_cast<Overlay*>(panel) != nullptr; });
    main->close();
    main.reset();
    EXPECT_FALSE(finishedWindow);
    EXPECT_EQ(*panelWhole, 1);
}

// The panel destroyed while the kernel reports progress and tips of its exposure: nothing
// reaches it after its destructor, and the exposure ends on its own.
TEST_F(OverlayTest, DestroyedWhileTheKernelReports)
{
    MakeExposureLayer(9);
    auto holder = std::make_unique<QWidget>();
    auto* second = new Overlay(holder.get());
    EXPECT_EQ(holder->windowTitle(), QStringLiteral("套刻管理"));
    second->slotStartExposure();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->progressWindow() != nullptr; }, kWaitMs)) << host->kernelLog();
    holder.reset();
    ASSERT_TRUE(QTest::qWaitFor([] { return !Travine::CExposureControl::GetInstance()->IsExposureRunning(); }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([] { return OverlayTaskState::instance()->running == 0; }, kWaitMs))
        << "waited for the run to end without its panel";
    ASSERT_TRUE(travine::test::DrainPostedEvents()) << "the queued tips were not handled";
}

class OverlaySlowRunTest : public OverlayTest {
protected:
    void SetUp() override
    {
        peerSpeedFactor = 0.01;  // the exposure runs for minutes: long enough for the boxes
        OverlayTest::SetUp();
    }
};

// While the panel's exposure runs, a box of the prompt service over the main window, over the
// panel or without parent opens clear of the progress window and leaves it taking clicks (the
// main window stays blocked by the box); 停止曝光 clicked through the window system while the
// last box is up stops the exposure, which the kernel logs.
TEST_F(OverlaySlowRunTest, BoxesDuringARunLeaveTheProgressWindowsStopAnswering)
{
    using travine::test::PressCounter;
    using travine::test::SystemClick;
    main->showMaximized();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get(), kWaitMs));
    MakeExposureLayer(7);
    overlay->slotStartExposure();
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay->progressWindow() != nullptr; }, kWaitMs)) << host->kernelLog();
    QPointer<ExposureProgressWidget> progress = overlay->progressWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(progress, kWaitMs));

    const struct {
        const char* what;
        QWidget* parent;
        bool stops;
    } cases[] = {{"over the main window", main.get(), false}, {"over the panel", overlay, false}, {"without parent", nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(progress.isNull());
        PromptRequest r;
        r.parent = c.parent;
        r.icon = QMessageBox::Information;
        r.title = QStringLiteral("提示");
        r.text = QStringLiteral("保存文件成功");
        r.buttons = QMessageBox::Ok;
        std::unique_ptr<QMessageBox> box = PromptService::messageBox(r);
        box->setAttribute(Qt::WA_ShowModal, true);  // as exec() shows it
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get(), kWaitMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !box->frameGeometry().intersects(progress->frameGeometry()); }, kWaitMs))
            << "the box covers the progress window";
        auto* tip = progress->findChild<QLabel*>(QStringLiteral("labelTip"));
        ASSERT_NE(tip, nullptr);
        auto* presses = new PressCounter(tip);
        SystemClick(tip);
        EXPECT_EQ(presses->presses, 1) << "the box blocks the progress window";
        delete presses;
        QWidget* step = Child<QTextEdit>("currentStep")->viewport();
        auto* mainPresses = new PressCounter(step);
        SystemClick(step);
        EXPECT_EQ(mainPresses->presses, 0) << "the box lets the main window be used";
        delete mainPresses;
        if (c.stops) {
            ASSERT_TRUE(Travine::CExposureControl::GetInstance()->IsExposureRunning()) << "the run ended before the stop";
            SystemClick(progress->findChild<QPushButton*>(QStringLiteral("pushButtonStop")));
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return host->kernelLog().find("CExposureControl::StopExposure!") != std::string::npos; }, kWaitMs))
                << "no stop in the kernel's log";
            EXPECT_TRUE(QTest::qWaitFor([] { return !Travine::CExposureControl::GetInstance()->IsExposureRunning(); }, kWaitMs));
        }
        box->done(QMessageBox::Ok);
    }
}
