// The stage control panel and the coordinate display on the started kernel, with the stage on
// mockrig's Galil peer whose clock is off: every motion is stepped by the test. The log panel is
// the stage listener and feeds both displays, as in the main window.
#include <gtest/gtest.h>

#include "exposure/LogPanel.h"
#include "exposure_db/StageSpeedDao.h"
#include "interface/CoordinateAdjustInterface.h"
#include "interface/ExposureInterface.h"
#include "kernel/exposure_db/ExposureLayerWriter.h"
#include "interface/InitInterface.h"
#include "interface/StageControlInterface.h"
#include "GalilTcpServer.h"
#include "PeerHost.h"
#include "SimulatedStage.h"
#include "shell/MainStatusBar.h"
#include "shell/OperateManager.h"
#include "stage/Coordinates.h"
#include "stage/KDT105StageControl.h"
#include "stage/StageControlMgr.h"
#include "stage/WorkTableControllPanel.h"
#include "support/UiHost.h"
#include "StageTabsFixture.h"
#include "ui_Coordinates.h"
#include "ui_WorkTableControllPanel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLayout>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTest>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <string>

namespace {

using travine::test::PromptRecorder;
using travine::test::MakeStageMovesPrompt;
using travine::test::UiHost;

// Which of the four move-state icons a group shows ("XCYC", "XOYC", "XOYO", "XCYO"; "" for none
// or more than one).
std::string VisibleIcon(const Coordinates& c, bool laser) {
    const Ui::Coordinates* f = c.form();
    const std::pair<QLabel*, const char*> icons[] = {
        {laser ? f->XCYCLaser : f->XCYC, "XCYC"},
        {laser ? f->XOYCLaser : f->XOYC, "XOYC"},
        {laser ? f->XOYOLaser : f->XOYO, "XOYO"},
        {laser ? f->XCYOLaser : f->XCYO, "XCYO"},
    };
    std::string shown;
    for (const auto& [label, name] : icons) {
        if (label->isHidden()) continue;
        if (!shown.empty()) return "several";
        shown = name;
    }
    return shown;
}

class StagePanelTest : public travine::test::StageTabsFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Start());
        prompts = std::make_unique<PromptRecorder>(
            [](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
        statusBar = std::make_unique<MainStatusBar>();
        OperateManager::instance()->setMainStatusBar(statusBar.get());
        panel = MakePanel();
        subWindow = qobject_cast<QMdiSubWindow*>(panel->parentWidget());
        ui = panel->form();
    }

    void TearDown() override {
        StageTabsFixture::TearDown();
        OperateManager::instance()->setMainStatusBar(nullptr);
        statusBar.reset();
        prompts.reset();
    }

    // The peer's PA commands so far, as (x, y) counts.
    std::vector<std::pair<long, long>> PaCommands() const {
        std::vector<std::pair<long, long>> out;
        for (const QString& line : host->peers().logLines()) {
            if (!line.startsWith(QStringLiteral("KDT105 PA "))) continue;
            const QStringList xy = line.mid(10).section(QLatin1Char(' '), 0, 0).split(QLatin1Char(','));
            if (xy.size() == 2) out.emplace_back(xy[0].toLong(), xy[1].toLong());
        }
        return out;
    }

    // Waits for the next PA command, expects it to aim at (x, y) mm (the driver truncates to whole
    // counts) and steps the stage to the end of the move.
    void ExpectMoveTo(double x, double y) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return PaCommands().size() > m_paSeen; }, 20000))
            << "no PA for " << x << ", " << y << "\n" << host->peers().logLines().join("\n").toStdString();
        const auto pa = PaCommands();
        m_paSeen = pa.size();
        EXPECT_NEAR(double(pa.back().first), x * 200000, 1.0);
        EXPECT_NEAR(double(pa.back().second), y * 200000, 1.0);
        RunStage();
        Travine::STRUCT_STAGE_STATE_INFO s;
        Stage()->GetCurrentStagePosition(&s);
        EXPECT_NEAR(s.m_dbTarGX, x, 1e-9);
        EXPECT_NEAR(s.m_dbTarGY, y, 1e-9);
    }

    void Target(bool uv, bool relative, double a, double b) {
        (uv ? ui->UVRadio : ui->XYRadio)->setChecked(true);
        (relative ? ui->localRadio : ui->absRadio)->setChecked(true);
        ui->UBox->setValue(a);
        ui->VBox->setValue(b);
        QTest::mouseClick(ui->startBtn, Qt::LeftButton);
    }

    // A global three-point correction through the coordinate-adjust facade that turns and
    // shifts: X = 0.1 - V, Y = 0.2 + U. The change reaches the log panel on this thread.
    void RotateCoordinates() {
        auto* adjust = Travine::CTravineCoordinateAdjustInterface::GetInstance();
        ASSERT_TRUE(adjust->GetGlobalLocal());
        Travine::ThreePointAdjustParam marks;
        const double m[3][4] = {{0.1, 0.2, 0, 0}, {0.1, 1.2, 1, 0}, {-0.9, 0.2, 0, 1}};
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 4; ++k) marks.Global.Mark[i][k] = m[i][k];
            marks.Global.Read[i] = true;
        }
        adjust->SetThreePointAdjustParam(marks);
        ASSERT_TRUE(adjust->Adjust(Travine::COORDINATE_ADJUST_THREE_POINT));
    }

    std::unique_ptr<PromptRecorder> prompts;
    std::unique_ptr<MainStatusBar> statusBar;
    QPointer<QMdiSubWindow> subWindow;
    QPointer<WorkTableControllPanel> panel;
    Ui::WorkTableControllPanel* ui = nullptr;
    size_t m_paSeen = 0;
};

TEST_F(StagePanelTest, FormAndConstructionShowTheKernelsRecords) {
    EXPECT_EQ(panel->size(), QSize(558, 600));
    EXPECT_EQ(subWindow->windowTitle(), "工件台控制");
    EXPECT_EQ(panel->coordinates()->size(), QSize(557, 205));
    EXPECT_EQ(panel->coordinates()->parentWidget(), ui->frame);
    EXPECT_EQ(ui->frame->layout()->indexOf(panel->coordinates()), 0);
    EXPECT_EQ(ui->tabWidget->count(), 5);
    const char* tabs[] = {"目的地", "单步", "自定义", "LBC", "速度"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ui->tabWidget->tabText(i), tabs[i]);
    EXPECT_EQ(ui->tabWidget->currentIndex(), 0);
    EXPECT_TRUE(ui->resetBtn->isHidden());
    // The kernel's destination (U/V by default) and step were taken over, the X speed table shown.
    EXPECT_TRUE(ui->UVRadio->isChecked());
    EXPECT_TRUE(!ui->DU->isHidden() && !ui->DV->isHidden());
    EXPECT_TRUE(ui->DX->isHidden() && ui->DY->isHidden());
    EXPECT_TRUE(ui->SUVRadio->isChecked());
    EXPECT_DOUBLE_EQ(ui->stepU->value(), 0.2);
    EXPECT_TRUE(ui->checkBox_speedX->isChecked());
    EXPECT_EQ(ui->label_range2Start->text(), QString::number(ui->spinBox_range1->value()));
    // The radio slots follow the checked button.
    ui->XYRadio->setChecked(true);
    EXPECT_TRUE(!ui->DX->isHidden() && ui->DU->isHidden());
    ui->SXYRadio->setChecked(true);
    EXPECT_TRUE(!ui->SX->isHidden() && ui->SV->isHidden());
    QTest::mouseClick(ui->clearBtn, Qt::LeftButton);
    EXPECT_EQ(ui->UBox->value(), 0.0);
    EXPECT_EQ(ui->VBox->value(), 0.0);

    // A second panel shows what the first handed to the kernel.
    Target(false, true, 0.0, 0.0);
    RunStage();
    QWidget holder;
    WorkTableControllPanel second(&holder);
    EXPECT_TRUE(second.form()->XYRadio->isChecked());
    EXPECT_TRUE(second.form()->localRadio->isChecked());

    panel->queryStageState();
    EXPECT_EQ(panel->stageType(), 2);
}

TEST_F(StagePanelTest, TargetMovesTheStageAndTheDisplaysFollow) {
    // A second display wired as the main window wires its own.
    QWidget holder;
    auto* other = new Coordinates(&holder);
    EXPECT_EQ(holder.windowTitle(), "坐标系显示");
    QObject::connect(logPanel.get(), &LogPanel::sigStageControlMoveStateEvent, other,
                     &Coordinates::slotStageControlMoveStateEvent, Qt::QueuedConnection);
    QObject::connect(logPanel.get(), &LogPanel::sigStageControlUpdateCoordinateInfoEvent, other,
                     &Coordinates::slotStageControlUpdateCoordinateInfoEvent, Qt::QueuedConnection);
    Coordinates* display = panel->coordinates();
    EXPECT_EQ(VisibleIcon(*display, false), "XCYC");

    Target(false, false, 1.5, -0.25);
    ASSERT_TRUE(host->peers().waitForLog("KDT105 PA 300000,-50000 ->", 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return VisibleIcon(*display, false) == "XOYO"; }, 20000));
    EXPECT_EQ(VisibleIcon(*display, true), "XOYO");
    m_paSeen = PaCommands().size();
    RunStage();
    for (Coordinates* c : {display, other}) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return VisibleIcon(*c, false) == "XCYC"; }, 20000));
        EXPECT_EQ(VisibleIcon(*c, true), "XCYC");
        ASSERT_TRUE(QTest::qWaitFor([&] { return c->form()->XLab->text() == "1.500000 mm"; }, 20000));
        EXPECT_EQ(c->form()->XLab->text(), "1.500000 mm");
        EXPECT_EQ(c->form()->YLab->text(), "-0.250000 mm");
        EXPECT_EQ(c->form()->XLab_target->text(), "1.500000 mm");
        EXPECT_EQ(c->form()->ULab->text(), c->form()->ULaserLab->text());
        EXPECT_EQ(c->form()->VLab->text(), c->form()->VLaserLab->text());
    }

    // Relative: added to the current target.
    Target(false, true, 0.25, 0.5);
    ExpectMoveTo(1.75, 0.25);

    // U/V under a rotated and shifted correction: X = 0.1 - V, Y = 0.2 + U.
    ASSERT_NO_FATAL_FAILURE(RotateCoordinates());
    Target(true, false, 0.5, 0.25);
    ExpectMoveTo(-0.15, 0.7);
    ASSERT_TRUE(QTest::qWaitFor([&] { return display->form()->XLab->text() == "-0.150000 mm"; }, 20000));
    EXPECT_EQ(display->form()->YLab->text(), "0.700000 mm");
    EXPECT_EQ(other->form()->ULab->text(), "0.500000 mm");
    EXPECT_EQ(other->form()->VLab->text(), "0.250000 mm");
}

// The peer's travel ends at 5 mm: a move to 8 mm stops there. The move ends all the same, the
// status line says the target was not reached, the displays show a stage at rest, and the next
// move is carried out rather than refused as "工件台正在运行".
TEST_F(StagePanelTest, AMoveThatStopsShortEndsWithAMessageAndThePanelMovesAgain) {
    host->peers().runOnPeerThread([](mockrig::SimulatorPeers& p) { p.stage.setTravelLimits(10000, 10000); });
    Target(false, false, 8.0, 1.0);
    ASSERT_TRUE(host->peers().waitForLog("KDT105 PA 1600000,200000 ->", 20000));
    m_paSeen = PaCommands().size();
    ASSERT_NO_FATAL_FAILURE(RunStage());
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusBar->noticeLab->text() == "工件台未到达目标位置"; }, 20000))
        << statusBar->noticeLab->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return VisibleIcon(*panel->coordinates(), false) == "XCYC"; }, 20000));

    Target(false, false, 0.5, 0.25);
    ExpectMoveTo(0.5, 0.25);
    EXPECT_NE(statusBar->noticeLab->text(), "工件台正在运行");
    QPointF at;
    host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) { at = p.stage.positionMm(); });
    EXPECT_NEAR(at.x(), 0.5, 1e-6);
    EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(StagePanelTest, JogsMoveTheTargetByOneStepInXYAndInUV) {
    // UV under the correction X = 0.1 - V, Y = 0.2 + U: +V is -X, +U is +Y.
    ASSERT_NO_FATAL_FAILURE(RotateCoordinates());
    Target(false, false, 1.0, 1.0);
    ExpectMoveTo(1.0, 1.0);

    const struct {
        bool uv;
        QPushButton* button;
        double dx, dy;
    } cases[] = {
        {false, ui->upBtn, 0, 0.2},    {false, ui->downBtn, 0, -0.2}, {false, ui->leftBtn, -0.1, 0},
        {false, ui->rightBtn, 0.1, 0}, {true, ui->upBtn, -0.2, 0},    {true, ui->downBtn, 0.2, 0},
        {true, ui->leftBtn, 0, -0.1},  {true, ui->rightBtn, 0, 0.1},
    };
    ui->stepU->setValue(0.1);
    ui->StepV->setValue(0.2);
    double x = 1.0, y = 1.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button->objectName().toStdString() + (c.uv ? " UV" : " XY"));
        (c.uv ? ui->SUVRadio : ui->SXYRadio)->setChecked(true);
        QTest::mouseClick(c.button, Qt::LeftButton);
        x += c.dx;
        y += c.dy;
        ExpectMoveTo(x, y);
    }
}

TEST_F(StagePanelTest, StopHaltsALongMoveAndResetSendsDP) {
    Target(false, false, 20.0, 20.0);
    ASSERT_TRUE(host->peers().waitForLog("KDT105 PA 4000000,4000000 ->", 20000));
    host->peers().advanceStage(200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return VisibleIcon(*panel->coordinates(), false) == "XOYO"; }, 20000));
    QTest::mouseClick(ui->stopBtn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return VisibleIcon(*panel->coordinates(), false) == "XCYC"; }, 20000));
    // The driver's stop is the controller's abort.
    ASSERT_TRUE(host->peers().waitForLog("KDT105 AB ->", 20000));
    host->peers().advanceStage(2000);
    bool moving = true;
    QPointF at;
    host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) {
        moving = p.stage.isMoving();
        at = p.stage.positionMm();
    });
    EXPECT_FALSE(moving);
    EXPECT_LT(at.x(), 20.0);
    EXPECT_EQ(VisibleIcon(*panel->coordinates(), true), "XCYC");

    QTest::mouseClick(ui->resetBtn, Qt::LeftButton);
    EXPECT_TRUE(host->peers().waitForLog("KDT105 DP 0,0 ->", 20000));
    EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(StagePanelTest, FeedbackSelectsTheHighlightedGroup) {
    const QString active = "QGroupBox { background-color: #FFFFDD; border: 2px solid green; }";
    const Ui::Coordinates* f = panel->coordinates()->form();
    ui->rbtnLaser->setChecked(true);
    EXPECT_NE(Stage()->GetStageStatusFlag() & 0xFF, 0);
    EXPECT_TRUE(f->groupBoxLaser->isEnabled());
    EXPECT_EQ(f->groupBoxLaser->styleSheet(), active);
    EXPECT_EQ(f->groupBoxStage->styleSheet(), "");
    // Rendered: the interferometer group's background is the light yellow, the grating's is not.
    const QImage laser = f->groupBoxLaser->grab().toImage();
    const QImage grating = f->groupBoxStage->grab().toImage();
    EXPECT_EQ(laser.pixelColor(laser.width() / 2, laser.height() - 5), QColor("#FFFFDD"));
    EXPECT_EQ(laser.pixelColor(1, laser.height() / 2), QColor("green"));
    EXPECT_NE(grating.pixelColor(grating.width() / 2, grating.height() - 5), QColor("#FFFFDD"));

    ui->rbtnLinear->setChecked(true);
    EXPECT_EQ(Stage()->GetStageStatusFlag() & 0xFF, 0);
    EXPECT_FALSE(f->groupBoxLaser->isEnabled());
    EXPECT_TRUE(f->groupBoxStage->isEnabled());
    EXPECT_EQ(f->groupBoxStage->styleSheet(), active);
    EXPECT_EQ(f->groupBoxLaser->styleSheet(), "");
    const QImage grating2 = f->groupBoxStage->grab().toImage();
    EXPECT_EQ(grating2.pixelColor(grating2.width() / 2, grating2.height() - 5), QColor("#FFFFDD"));

    // The move-state table, the same in both groups.
    const struct {
        bool x, y;
        const char* icon;
    } states[] = {{true, false, "XOYC"}, {true, true, "XOYO"}, {false, true, "XCYO"}, {false, false, "XCYC"}};
    for (const auto& s : states) {
        panel->coordinates()->slotStageControlMoveStateEvent(s.x, s.y);
        EXPECT_EQ(VisibleIcon(*panel->coordinates(), false), s.icon);
        EXPECT_EQ(VisibleIcon(*panel->coordinates(), true), s.icon);
    }
}

TEST_F(StagePanelTest, SpeedTablesApplySaveAndAsk) {
    std::vector<QString> questions;
    QMessageBox::StandardButton answer = QMessageBox::No;
    prompts->answer([&](const PromptRequest& r) {
        if (r.buttons & QMessageBox::Yes) {
            questions.push_back(r.title + "/" + r.text);
            return PromptAnswer::Button(answer);
        }
        return PromptAnswer::Button(QMessageBox::Ok);
    });
    auto boxes = [&] { return prompts->messageBoxes(); };

    // Save before any apply warns and stores nothing.
    QTest::mouseClick(ui->btnSave, Qt::LeftButton);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes().back(), "警告/参数未应用，请先应用参数！");
    EXPECT_FALSE(Travine::CStageSpeedDao::GetInstance()->SelectByAxis('X').has_value());

    // Apply X, then edit the boxes: the save stores the applied record, not the boxes.
    const int values[11] = {400, 1500, 30, 60, 120, 6, 12, 60, 11, 22, 110};
    QSpinBox* spin[11] = {ui->spinBox_range1, ui->spinBox_range3, ui->spinBox_speed1, ui->spinBox_speed2,
                          ui->spinBox_speed3, ui->spinBox_ds1,    ui->spinBox_ds2,    ui->spinBox_ds3,
                          ui->spinBox_db1,    ui->spinBox_db2,    ui->spinBox_db3};
    for (int i = 0; i < 11; ++i) spin[i]->setValue(values[i]);
    QTest::mouseClick(ui->btnApply, Qt::LeftButton);
    EXPECT_EQ(boxes().back(), "提示/X方向速度参数应用成功！");
    EXPECT_TRUE(panel->hasUnsavedSpeed());
    ui->spinBox_speed1->setValue(999);
    QTest::mouseClick(ui->btnSave, Qt::LeftButton);
    EXPECT_EQ(boxes().back(), "提示/X方向速度参数保存成功！");
    EXPECT_FALSE(panel->hasUnsavedSpeed());
    const auto row = Travine::CStageSpeedDao::GetInstance()->SelectByAxis('X');
    ASSERT_TRUE(row.has_value());
    const uint32_t stored[11] = {row->m_uiRange1, row->m_uiRange3, row->m_uiSpeed1, row->m_uiSpeed2,
                                 row->m_uiSpeed3, row->m_uiDS1,    row->m_uiDS2,    row->m_uiDS3,
                                 row->m_uiDB1,    row->m_uiDB2,    row->m_uiDB3};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(stored[i], uint32_t(values[i])) << i;
    EXPECT_FALSE(Travine::CStageSpeedDao::GetInstance()->SelectByAxis('Y').has_value());

    // A move of 0.3 mm runs at row 1's speed.
    Target(false, false, 0.3, 0.0);
    ASSERT_TRUE(host->peers().waitForLog("KDT105 SPX=6000 ->", 20000));
    RunStage();

    // Switching to Y after an unsaved apply asks; No only clears the flag (X stays applied).
    ui->spinBox_speed1->setValue(35);
    QTest::mouseClick(ui->btnApply, Qt::LeftButton);
    answer = QMessageBox::No;
    ui->checkBox_speedY->setChecked(true);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions.back(), "确认操作/您有已应用的参数未保存，是否需要保存吗？");
    EXPECT_FALSE(panel->hasUnsavedSpeed());
    EXPECT_FALSE(ui->checkBox_speedX->isChecked());
    Travine::STRUCT_STAGE_SPEED_PARAM x, y;
    Stage()->GetStageSpeedX(&x);
    Stage()->GetStageSpeedY(&y);
    EXPECT_EQ(x.m_uiSpeed1, 35u);
    EXPECT_EQ(ui->spinBox_speed1->value(), int(y.m_uiSpeed1));
    EXPECT_EQ(Travine::CStageSpeedDao::GetInstance()->SelectByAxis('X')->m_uiSpeed1, 30u);

    // Yes saves the record of the axis left (Y) before showing X.
    ui->spinBox_speed2->setValue(77);
    QTest::mouseClick(ui->btnApply, Qt::LeftButton);
    EXPECT_EQ(boxes().back(), "提示/Y方向速度参数应用成功！");
    answer = QMessageBox::Yes;
    ui->checkBox_speedX->setChecked(true);
    ASSERT_EQ(questions.size(), 2u);
    const auto yRow = Travine::CStageSpeedDao::GetInstance()->SelectByAxis('Y');
    ASSERT_TRUE(yRow.has_value());
    EXPECT_EQ(yRow->m_uiSpeed2, 77u);
    EXPECT_EQ(ui->spinBox_speed1->value(), 35);

    // Clicking the ticked box changes nothing.
    QTest::mouseClick(ui->checkBox_speedX, Qt::LeftButton);
    EXPECT_TRUE(ui->checkBox_speedX->isChecked());
    EXPECT_EQ(questions.size(), 2u);

    // The row-2 labels follow range 1 and 3 only when editing finishes.
    ui->spinBox_range1->setFocus();
    ui->spinBox_range1->selectAll();
    QTest::keyClicks(ui->spinBox_range1, "700");
    EXPECT_EQ(ui->spinBox_range1->value(), 700);
    EXPECT_EQ(ui->label_range2Start->text(), "400");
    QTest::keyClick(ui->spinBox_range1, Qt::Key_Return);
    EXPECT_EQ(ui->label_range2Start->text(), "700");
    ui->spinBox_range3->setValue(2500);
    emit ui->spinBox_range3->editingFinished();
    EXPECT_EQ(ui->label_range2End->text(), "2500");

    // Closing after an unsaved apply asks; No keeps the panel and its tool window open.
    QTest::mouseClick(ui->btnApply, Qt::LeftButton);
    answer = QMessageBox::No;
    EXPECT_FALSE(subWindow->close());
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_EQ(questions.back(), "确认操作/您有已应用的参数未保存，是否立即退出吗？");
    EXPECT_TRUE(subWindow->isVisible());
    EXPECT_TRUE(panel->isVisible());
    answer = QMessageBox::Yes;
    EXPECT_TRUE(subWindow->close());
    EXPECT_EQ(questions.size(), 4u);
}

TEST_F(StagePanelTest, RefusedTargetsAndAStoppedPeerShowNothingInThePanel) {
    // Beyond [KDT105] PosMaxLimit (25 mm): the kernel refuses, nothing reaches the peer.
    Target(false, false, 30.0, 0.0);
    // The log panel shows the stage's tip in the status bar and in a box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts->messageBoxes().empty(); }, 20000));
    EXPECT_TRUE(PaCommands().empty());
    EXPECT_NE(host->kernelLog().find("IsDestXYCrossTheBorder 工件台目标值越界"), std::string::npos);
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>{"提示/工件台目标值越界"});
    EXPECT_EQ(statusBar->noticeLab->text(), "工件台目标值越界");
    PromptService::instance().clearRecord();
    EXPECT_EQ(VisibleIcon(*panel->coordinates(), false), "XCYC");

    // The peer goes away during a move: moves and jogs are refused with a box that says the link
    // is down, stop reports through the stage's tip, and nothing waits for the lost peer.
    // The link stays down for the rest of the test: under load the driver's attempts to reopen it
    // (the first after 500 ms) could reach whatever listens on the freed port by then, another
    // test's peer or the attempt's own socket (the port is one of the system's ephemeral ones).
    auto* driver = dynamic_cast<Travine::KDT105StageControl*>(Travine::CStageControlMgr::GetInstance()->CreateStageControl());
    ASSERT_NE(driver, nullptr);
    driver->SetReconnectDelays(3600000, 3600000);
    Target(false, false, 20.0, 20.0);
    ASSERT_TRUE(host->peers().waitForLog("KDT105 PA 4000000,4000000 ->", 20000));
    host->peers().stopPeers();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Stage()->IsStageLinkDown(); }, 30000)) << "the loss went unnoticed";
    Target(false, false, 1.0, 1.0);
    QTest::mouseClick(ui->upBtn, Qt::LeftButton);
    // The moves run on the stage's thread (a stop would drop them while queued); their
    // refusals come back as boxes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts->messageBoxes().size() >= 2; }, 20000));
    EXPECT_EQ(prompts->messageBoxes(),
              std::vector<std::string>(2, "工件台/工件台连接断开,移动被拒绝"));
    QTest::mouseClick(ui->stopBtn, Qt::LeftButton);
    QCoreApplication::processEvents();
    // The stop cannot reach a controller whose link is down, and says so.
    EXPECT_NE(host->kernelLog().find("KDT105StageControl::check 工件台连接断开，停止未发出"), std::string::npos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusBar->noticeLab->text() == "工件台连接断开，停止未发出"; }, 20000));
}

}  // namespace

// mockrig's Galil peer goes away: the display greys the values it can no longer read, a move
// from the panel is refused with a box that says why, and once the peer is back the driver has
// reopened the link and the display is live again.
TEST_F(StagePanelTest, LostStageLinkGreysTheValuesAndARefusedMoveSaysSo) {
    auto* driver = dynamic_cast<Travine::KDT105StageControl*>(Travine::CStageControlMgr::GetInstance()->CreateStageControl());
    ASSERT_NE(driver, nullptr);
    driver->SetReconnectDelays(20, 200);
    Coordinates* display = panel->coordinates();
    EXPECT_TRUE(display->form()->XLab->isEnabled());

    const quint16 trvPort = host->trvPort();
    const quint16 galilPort = host->galilPort();
    host->peers().stopPeers();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display->form()->XLab->isEnabled(); }, 10000))
        << "the display still shows the values as live\n" << host->kernelLog();
    EXPECT_FALSE(display->form()->ULaserLab->isEnabled());
    ui->CX->setValue(0.75);  // not where the stage stands: a move to make
    QTest::mouseClick(ui->runBtn, Qt::LeftButton);  // runs on the stage's thread; the box comes back
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts->messageBoxes().empty(); }, 20000)) << "no box for the refused move";
    EXPECT_EQ(prompts->messageBoxes().back(), "工件台/工件台连接断开,移动被拒绝");

    mockrig::PeerHostOptions options;
    options.trvPort = trvPort;
    options.galilPort = galilPort;
    ASSERT_TRUE(host->peers().startPeers(options).ok);
    host->peers().runOnPeerThread([](mockrig::SimulatorPeers& p) { p.galil.setStageClockEnabled(false); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return display->form()->XLab->isEnabled(); }, 20000))
        << "the link was not reopened\n" << host->kernelLog();
    const size_t before = prompts->messageBoxes().size();
    ui->CX->setValue(0.5);
    ui->CY->setValue(0.25);
    QTest::mouseClick(ui->runBtn, Qt::LeftButton);
    ExpectMoveTo(0.5, 0.25);
    EXPECT_EQ(prompts->messageBoxes().size(), before);
}

// mockrig's Galil peer stops answering (its thread held, the link up): once the driver's
// silence limit has passed, the display greys the last values read and says why; when the peer
// answers again the values are live again.
TEST_F(StagePanelTest, SilentControllerGreysTheValuesUntilItAnswersAgain) {
    auto* driver = dynamic_cast<Travine::KDT105StageControl*>(Travine::CStageControlMgr::GetInstance()->CreateStageControl());
    ASSERT_NE(driver, nullptr);
    Coordinates* display = panel->coordinates();
    ASSERT_TRUE(QTest::qWaitFor([&] { return display->form()->XLab->isEnabled(); }, 10000));
    driver->SetSilenceLimit(300);
    std::atomic<bool> held{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto freeze = std::async(std::launch::async, [&] {
        host->peers().runOnPeerThread([&](mockrig::SimulatorPeers&) {
            held = true;
            released.wait();
        });
    });
    // Whatever ends the test, the peer thread is let go before freeze is waited for.
    struct Thaw {
        std::promise<void>& release;
        bool done = false;
        void operator()() { if (!done) release.set_value(), done = true; }
        ~Thaw() { (*this)(); }
    } thaw{release};
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.load(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !display->form()->XLab->isEnabled(); }, 20000))
        << "the display still shows the values as live\n" << host->kernelLog();
    EXPECT_EQ(display->form()->XLab->toolTip(), QStringLiteral("工件台控制器无应答,显示的是最后读到的值"));
    thaw();
    freeze.get();
    ASSERT_TRUE(QTest::qWaitFor([&] { return display->form()->XLab->isEnabled(); }, 20000))
        << "the display stayed greyed\n" << host->kernelLog();
    EXPECT_TRUE(display->form()->XLab->toolTip().isEmpty());
    driver->SetSilenceLimit(Travine::StageControlBase::DEFAULT_SILENCE_LIMIT_MS);
}

// While an exposure runs, 开始, 运行, the jog buttons and 机械原点 are refused with a box that says
// why, and nothing reaches the controller; once the exposure has ended 开始 moves the stage again.
TEST_F(StagePanelTest, MovesAreRefusedWithABoxWhileAnExposureRuns) {
    auto* exposure = Travine::CTravineExposureInterface::GetInstance();
    travine::test::WriteExposureLayer(5, 1, [](int, int) { return travine::test::EveryRecordKind(); });
    std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    exposure->GetExposureLayers(&layers);
    exposure->SetExposureOption(5);
    Travine::ExposureWorkerTimings slow;
    slow.OfflineSubFieldMs = 600000;  // the dry run stays in its first sub field until stopped
    Travine::CExposureControl::GetInstance()->SetTimings(slow);
    ASSERT_TRUE(exposure->SingleFieldExposure());
    ASSERT_TRUE(QTest::qWaitFor([&] { return exposure->IsExposureRunning(); }, 20000));

    const size_t paBefore = PaCommands().size();
    const QString refused = QStringLiteral("工件台/曝光进行中,工件台移动被拒绝");
    QAbstractButton* buttons[] = {ui->startBtn, ui->runBtn, ui->upBtn, ui->leftBtn, ui->homeBtn};
    for (QAbstractButton* button : buttons) {
        const size_t before = prompts->messageBoxes().size();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompts->messageBoxes().size() > before; }, 20000))
            << button->objectName().toStdString() << ": no box";
        EXPECT_EQ(prompts->messageBoxes().back(), refused.toStdString()) << button->objectName().toStdString();
    }
    EXPECT_EQ(PaCommands().size(), paBefore);
    EXPECT_FALSE(host->peers().waitForLog("KDT105 HM", 200));

    exposure->StopExposure();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !exposure->IsExposureRunning(); }, 20000));
    Travine::CExposureControl::GetInstance()->SetTimings({});
    const size_t boxes = prompts->messageBoxes().size();
    Target(false, false, 0.5, 0.25);
    ExpectMoveTo(0.5, 0.25);
    EXPECT_EQ(prompts->messageBoxes().size(), boxes);
}
