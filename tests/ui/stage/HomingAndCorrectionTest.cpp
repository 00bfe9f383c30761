// Homing from the stage control panel and the coordinate-system correction panel, on the started
// kernel with the stage on mockrig's Galil peer (its clock off: the test steps every motion), a
// real exposure database, and the log panel relaying the stage's events as in the main window.
#include "StageTabsFixture.h"

#include "imaging/CoordinateAdjustInfo.h"
#include "interface/CoordinateAdjustInterface.h"
#include "interface/StageControlInterface.h"
#include "SimulatedStage.h"
#include "shell/MainStatusBar.h"
#include "shell/OperateManager.h"
#include "stage/AddOffsetPanel.h"
#include "stage/CoordinateAdjust.h"
#include "stage/FindHomeDialog.h"
#include "ui_AddOffsetPanel.h"
#include "ui_CoordinateAdjust.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using travine::test::IniKeys;
using travine::test::PromptRecorder;
using Travine::CTravineCoordinateAdjustInterface;

CTravineCoordinateAdjustInterface* Correction() { return CTravineCoordinateAdjustInterface::GetInstance(); }

Travine::ThreePointAdjustParam ThreePoint() {
    Travine::ThreePointAdjustParam p;
    Correction()->GetThreePointAdjustParam(&p);
    return p;
}

class HomeAndCorrection : public travine::test::StageTabsFixture {
protected:
    // Starts the kernel on the peers (the keys go over the host's System.ini), then builds the
    // stage panel and the correction panel, each in a window of its own.
    void StartPanels(IniKeys keys = {}) {
        ASSERT_NO_FATAL_FAILURE(Start(std::move(keys)));
        // The correction is process-wide: every test starts global with no marks.
        if (!Correction()->GetGlobalLocal()) Correction()->SetGlobalLocal();
        Correction()->SetThreePointAdjustParam({});
        Correction()->SetAngleAdjustMarks({});
        Correction()->SetAngleAdjustParam(0, 0, 0);
        Correction()->SetOriginAdjustParam({});
        Correction()->ResetAdjust();

        prompts = std::make_unique<PromptRecorder>(
            [](const PromptRequest&) { return PromptAnswer::Button(QMessageBox::Ok); });
        statusBar = std::make_unique<MainStatusBar>();
        OperateManager::instance()->setMainStatusBar(statusBar.get());
        panel = MakePanel();
        adjustWindow = std::make_unique<QWidget>();
        adjust = new CoordinateAdjust(adjustWindow.get());
        adjustWindow->show();
        ui = adjust->form();
    }

    void TearDown() override {
        adjustWindow.reset();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<AddOffsetPanel*>(w)) delete w;
        StageTabsFixture::TearDown();
        OperateManager::instance()->setMainStatusBar(nullptr);
        statusBar.reset();
        prompts.reset();
    }

    size_t PaCount() const { return host->peers().logLines().filter(QStringLiteral("KDT105 PA ")).size(); }

    // Waits for the next PA command, expects it to aim at (x, y) mm and runs the move.
    void ExpectMoveTo(double x, double y) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return PaCount() > m_paSeen; }, 20000)) << "no move to " << x << ", " << y;
        m_paSeen = PaCount();
        RunStage();
        Travine::STRUCT_STAGE_STATE_INFO s;
        Stage()->GetCurrentStagePosition(&s);
        EXPECT_NEAR(s.m_dbTarGX, x, 1e-6);
        EXPECT_NEAR(s.m_dbTarGY, y, 1e-6);
    }

    // The stage panel's absolute move in U/V.
    void MoveUV(double u, double v) {
        Ui::WorkTableControllPanel* f = panel->form();
        f->UVRadio->setChecked(true);
        f->absRadio->setChecked(true);
        f->UBox->setValue(u);
        f->VBox->setValue(v);
        QTest::mouseClick(f->startBtn, Qt::LeftButton);
    }

    void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // Keeps stepping the stage (each step lets the driver poll) until the condition holds.
    bool StepUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 200; ++i) {
            if (QTest::qWaitFor(done, 30)) return true;
            host->peers().advanceStage(500);
        }
        return false;
    }

    std::unique_ptr<PromptRecorder> prompts;
    std::unique_ptr<MainStatusBar> statusBar;
    std::unique_ptr<QWidget> adjustWindow;
    QPointer<WorkTableControllPanel> panel;
    QPointer<CoordinateAdjust> adjust;
    Ui::CoordinateAdjust* ui = nullptr;
    size_t m_paSeen = 0;
};

// ---- homing ----

TEST_F(HomeAndCorrection, HomingWaitsForTheIndexAndAbortLeavesTheDialogClosable) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    host->peers().runOnPeerThread([](mockrig::SimulatorPeers& p) {
        p.stage.x.position = p.stage.x.target = 8000;
        p.stage.y.position = p.stage.y.target = -6000;
    });
    // A tip without a dialog changes nothing.
    panel->slotStageControlTipsEvent(QStringLiteral("工件台寻找机械原点完成"));
    EXPECT_EQ(panel->findHomeDialog(), nullptr);

    Click(panel->form()->homeBtn);
    QPointer<FindHomeDialog> dialog = panel->findHomeDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), panel.data());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "提示");
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog->tipText(), "正在寻找机械原点，请稍等...");
    EXPECT_TRUE(dialog->isFinding());
    // Its close button and Escape are refused while it waits; so is a tip that differs in one
    // character.
    EXPECT_FALSE(dialog->close());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    panel->slotStageControlTipsEvent(QStringLiteral("工件台寻找机械原点完成!"));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isFinding());

    ASSERT_TRUE(host->peers().waitForLog("KDT105 BGY ->", 20000));
    EXPECT_TRUE(host->peers().waitForLog("KDT105 FIX ->", 0));
    ASSERT_TRUE(StepUntil([&] { return !dialog->isVisible(); })) << host->kernelLog();
    EXPECT_FALSE(dialog->isFinding());
    QPointF at;
    host->peers().runOnPeerThread([&](mockrig::SimulatorPeers& p) { at = p.stage.positionMm(); });
    EXPECT_EQ(at, QPointF(0, 0));

    // A second homing reuses the dialog; "中止" sends the abort and its tip ends the wait.
    Click(panel->form()->homeBtn);
    ASSERT_EQ(panel->findHomeDialog(), dialog.data());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isFinding());
    EXPECT_EQ(dialog->tipText(), "正在寻找机械原点，请稍等...");
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->peers().logLines().filter("KDT105 BGY ->").size() == 2; }, 20000));
    Click(dialog->abortButton());
    ASSERT_TRUE(host->peers().waitForLog("KDT105 AB ->", 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isFinding(); }, 20000));
    EXPECT_EQ(dialog->tipText(), "寻找机械原点失败，被中止");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->close());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(prompts->requests().empty());
}

TEST_F(HomeAndCorrection, AbortThatCannotBeSentEndsTheWait) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    Click(panel->form()->homeBtn);
    QPointer<FindHomeDialog> dialog = panel->findHomeDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(host->peers().waitForLog("KDT105 BGY ->", 20000));
    host->peers().stopPeers();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Stage()->IsStageLinkDown(); }, 10000)) << "the loss went unnoticed";
    EXPECT_FALSE(Stage()->FindHomeAbort());
    EXPECT_FALSE(dialog->close());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());

    Click(dialog->abortButton());
    EXPECT_FALSE(dialog->isFinding());
    EXPECT_EQ(dialog->tipText(), "寻找机械原点失败，被中止");
    EXPECT_TRUE(dialog->close());
    EXPECT_FALSE(dialog->isVisible());
    // Once the wait is over, Escape closes it too.
    dialog->show();
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    // Without the link a new homing is refused, not taken for the one the loss cut short.
    EXPECT_FALSE(Stage()->FindHome());

    // Nor does that homing outlive the kernel: started again on the same ports, the next homing
    // begins with the controller's stop.
    kernel->UnInit();
    mockrig::PeerHostOptions again;
    again.trvPort = host->trvPort();
    again.galilPort = host->galilPort();
    again.stageClock = false;
    const mockrig::PeerPorts ports = host->peers().startPeers(again);
    ASSERT_TRUE(ports.ok) << ports.error.toStdString();
    ASSERT_EQ(kernel->Init(), 0) << host->kernelLog();
    ASSERT_NO_FATAL_FAILURE(travine::test::MakeStageMovesPrompt(*host));
    ASSERT_TRUE(Stage()->FindHome());
    EXPECT_TRUE(host->peers().waitForLog("KDT105 ST ->", 20000)) << "the homing after the restart sent no ST";
    ASSERT_TRUE(Stage()->FindHomeAbort());
    ASSERT_TRUE(host->peers().waitForLog("KDT105 AB ->", 20000));
}

TEST_F(HomeAndCorrection, HomingWithTheStageSwitchedOffOpensNoDialog) {
    ASSERT_NO_FATAL_FAILURE(StartPanels({{"Workstage/OpenWorkstageModel", "0"}}));
    Click(panel->form()->homeBtn);
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>{"错误/机械原点寻找失败，请检查设备连接"});
    EXPECT_EQ(panel->findHomeDialog(), nullptr);
    // Nothing went to the controller: the switched-off stage never opened its link.
    EXPECT_TRUE(Stage()->IsStageLinkDown());
    EXPECT_TRUE(host->peers().logLines().filter("KDT105 ST").isEmpty());
}

// ---- coordinate-system correction ----

TEST_F(HomeAndCorrection, CorrectionPanelFormAndFirstView) {
    Travine::ThreePointAdjustParam marks;
    marks.Global.Mark[1][2] = 7.25;
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    Correction()->SetThreePointAdjustParam(marks);
    Correction()->SetAngleAdjustParam(0.5, 0.5, 0);
    CoordinateAdjust second(adjustWindow.get());
    Ui::CoordinateAdjust* f = second.form();
    EXPECT_EQ(second.size(), QSize(608, 386));
    EXPECT_EQ(second.minimumSize(), second.maximumSize());
    EXPECT_EQ(adjustWindow->windowTitle(), "坐标系校正(全局)");
    ASSERT_EQ(f->tabWidget->count(), 3);
    const char* tabs[] = {"3点校正", "角度校正", "原点校正"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f->tabWidget->tabText(i), tabs[i]);
    EXPECT_EQ(f->tabWidget->currentWidget(), f->angleTab);
    EXPECT_EQ(f->u2->value(), 7.25);
    EXPECT_EQ(f->angle->text(), "0.5");
    EXPECT_FALSE(f->angle->isEnabled());
    EXPECT_EQ(f->x1->decimals(), 6);
    EXPECT_EQ(f->orgv1->minimum(), -99999.99);
    EXPECT_EQ(f->angy2->maximum(), 99999.99);
    EXPECT_FALSE(f->checkBox_4->isEnabled());
    EXPECT_TRUE(f->checkBox_2->isEnabled() && f->checkBox_2->isChecked());
}

TEST_F(HomeAndCorrection, ReadTakesTheStagePosition) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    Travine::ThreePointAdjustParam marks;
    marks.Global.Mark[0][2] = 5;
    marks.Global.Mark[0][3] = 6;
    Correction()->SetThreePointAdjustParam(marks);
    Travine::STRUCT_STAGE_DESTINATION_UI_PARAM to;
    to.m_bIsUV = false;
    to.m_dbXU = 1;
    to.m_dbYV = 2;
    Stage()->SetStageDestination(to);
    ASSERT_TRUE(Stage()->StageControlMoveByDestinationUI());
    ExpectMoveTo(1, 2);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            Travine::STRUCT_STAGE_STATE_INFO s;
            Stage()->GetCurrentStagePosition(&s);
            return s.m_dbCurX == 1 && s.m_dbCurY == 2;
        },
        5000));

    // Typed and unsent U, V of the row give way to the kernel's.
    ui->u1->setValue(9);
    Click(ui->read1);
    EXPECT_EQ(ui->x1->value(), 1);
    EXPECT_EQ(ui->y1->value(), 2);
    EXPECT_EQ(ui->u1->value(), 5);
    EXPECT_EQ(ui->v1->value(), 6);
    EXPECT_EQ(ThreePoint().Global.Mark[0][0], 1);

    Click(ui->readAng2);
    EXPECT_EQ(ui->angx2->value(), 1);
    EXPECT_EQ(ui->angy2->value(), 2);
    Travine::STRUCT_STAGE_STATE_INFO s;
    Stage()->GetCurrentStagePosition(&s);
    Click(ui->readOrg1);
    EXPECT_EQ(ui->orgx1->value(), 1);
    EXPECT_EQ(ui->orgy1->value(), 2);
    EXPECT_NEAR(ui->orgu1->value(), s.m_dbCurU, 1e-6);
    EXPECT_NEAR(ui->orgv1->value(), s.m_dbCurV, 1e-6);
}

TEST_F(HomeAndCorrection, EachCorrectionSteersUVMovesAndMovesSendTheShownValues) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    // Three points: X = 10 + U, Y = 20 + V.
    ui->tabWidget->setCurrentWidget(ui->threeTab);
    const double three[3][4] = {{10, 20, 0, 0}, {11, 20, 1, 0}, {10, 21, 0, 1}};
    for (int k = 1; k <= 3; ++k) {
        QDoubleSpinBox* row[4] = {k == 1 ? ui->x1 : k == 2 ? ui->x2 : ui->x3, k == 1 ? ui->y1 : k == 2 ? ui->y2 : ui->y3,
                                  k == 1 ? ui->u1 : k == 2 ? ui->u2 : ui->u3, k == 1 ? ui->v1 : k == 2 ? ui->v2 : ui->v3};
        for (int i = 0; i < 4; ++i) row[i]->setValue(three[k - 1][i]);
    }
    Click(ui->adjustBtn);
    MoveUV(1, 2);
    ExpectMoveTo(11, 22);

    // Angle marks (0, 0) and (1, 1): mark 2 at +U lies along +X and +Y, a turn by 3 pi/4. Mark 1
    // left at the form's 0, 0 was never read: refused, shown, nothing changed.
    ui->tabWidget->setCurrentWidget(ui->angleTab);
    ui->angx2->setValue(1);
    ui->angy2->setValue(1);
    Click(ui->adjustBtn);
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>{"提示/全局角度校正失败：角度标记1未读取"});
    EXPECT_EQ(ui->angle->text(), QStringLiteral("0"));
    ui->angx1->setValue(0.5);  // typed: read from here on
    ui->angx1->setValue(0);
    Click(ui->adjustBtn);
    const double t = 3 * M_PI / 4;
    EXPECT_EQ(ui->angle->text(), QString::number(t, 'g', 6));
    MoveUV(1, 0);
    ExpectMoveTo(-std::cos(t), std::sin(t));

    // Origin U, V (1, 1) at X, Y (3, 4): the turn stays, and U, V (1, 1) goes to X, Y (3, 4).
    ui->tabWidget->setCurrentWidget(ui->originTab);
    ui->orgu1->setValue(1);
    ui->orgv1->setValue(1);
    ui->orgx1->setValue(3);
    ui->orgy1->setValue(4);
    Click(ui->adjustBtn);
    MoveUV(1, 0);
    ExpectMoveTo(3 + std::sin(t), 4 + std::cos(t));
    EXPECT_EQ(prompts->messageBoxes().size(), 1u);

    // The move buttons send what is shown, typed or not: marks in X/Y, the origin in U/V.
    ui->x3->setValue(-2.5);
    ui->y3->setValue(1.25);
    ui->angx1->setValue(0.5);
    ui->angy1->setValue(-0.75);
    const struct {
        QPushButton* button;
        bool uv;
        double xu, yv;
        double x, y;
    } moves[] = {
        {ui->move2Three3, false, -2.5, 1.25, -2.5, 1.25},
        {ui->move2Three1, false, 10, 20, 10, 20},
        {ui->move2Ang1, false, 0.5, -0.75, 0.5, -0.75},
        {ui->move2Ang2, false, 1, 1, 1, 1},
        {ui->move2Org1, true, 1, 1, 3, 4},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.button->objectName().toStdString());
        Click(m.button);
        Travine::STRUCT_STAGE_DESTINATION_UI_PARAM d;
        Stage()->GetStageDestination(&d);
        EXPECT_EQ(d.m_bIsUV, m.uv);
        EXPECT_FALSE(d.m_bIsRelativePosition);
        EXPECT_EQ(d.m_dbXU, m.xu);
        EXPECT_EQ(d.m_dbYV, m.yv);
        ExpectMoveTo(m.x, m.y);
    }
}

TEST_F(HomeAndCorrection, CollinearMarksAndTargetsBeyondTheLimits) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    ui->tabWidget->setCurrentWidget(ui->threeTab);
    ui->x1->setValue(1);
    ui->x2->setValue(2);
    ui->u2->setValue(1);
    ui->v2->setValue(1);
    ui->x3->setValue(3);
    ui->u3->setValue(2);
    ui->v3->setValue(2);
    const auto before = Travine::CCoordinateAdjustInfoImpl::GetInstance()->GetAdjustMatrix();
    Click(ui->adjustBtn);
    const auto after = Travine::CCoordinateAdjustInfoImpl::GetInstance()->GetAdjustMatrix();
    EXPECT_EQ(std::vector<double>({after.A, after.B, after.C, after.E, after.F, after.G}),
              std::vector<double>({before.A, before.B, before.C, before.E, before.F, before.G}));
    EXPECT_NE(host->kernelLog().find("CalculateThreePointAdjust 系数行列式＝0!"), std::string::npos);
    // The refusal is shown, with its reason; the old correction stays in force.
    EXPECT_EQ(prompts->messageBoxes(), std::vector<std::string>{"提示/全局三点校正失败：三个标记的U/V坐标共线"});
    EXPECT_EQ(ui->u3->value(), 2);
    EXPECT_EQ(ThreePoint().Global.Mark[2][3], 2);

    // Two marks read and the third row left empty: no phantom mark at the origin.
    ui->x3->setValue(0);
    ui->u3->setValue(0);
    ui->v3->setValue(0);
    ui->v2->setValue(0);
    ui->y1->setValue(1);
    Click(ui->adjustBtn);
    EXPECT_EQ(prompts->messageBoxes().back(), "提示/全局三点校正失败：标记3未读取");
    const auto still = Travine::CCoordinateAdjustInfoImpl::GetInstance()->GetAdjustMatrix();
    EXPECT_EQ(std::vector<double>({still.A, still.B, still.C, still.E, still.F, still.G}),
              std::vector<double>({before.A, before.B, before.C, before.E, before.F, before.G}));

    // Beyond [KDT105] PosMaxLimit: the stage's tip through the log panel, nothing at the peer.
    const size_t shown = prompts->messageBoxes().size();
    ui->x1->setValue(30);
    Click(ui->move2Three1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts->messageBoxes().size() > shown; }, 20000));
    EXPECT_EQ(prompts->messageBoxes().back(), "提示/工件台目标值越界");
    EXPECT_EQ(PaCount(), 0u);
}

// Solves no stage can have are refused and the box says why: a mark whose X, Y were never read
// (typed U, V alone do not count), marks read in each other's place, a scale far from 1.
TEST_F(HomeAndCorrection, ThreePointSolvesNoStageCanHaveAreShownRefused) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    ui->tabWidget->setCurrentWidget(ui->threeTab);
    const auto before = Travine::CCoordinateAdjustInfoImpl::GetInstance()->GetAdjustMatrix();
    struct Row {
        double x, y, u, v;
    };
    auto fill = [&](const Row (&rows)[3], bool typeXY3) {
        QDoubleSpinBox* boxes[3][4] = {{ui->x1, ui->y1, ui->u1, ui->v1}, {ui->x2, ui->y2, ui->u2, ui->v2},
                                       {ui->x3, ui->y3, ui->u3, ui->v3}};
        const double values[3][4] = {{rows[0].x, rows[0].y, rows[0].u, rows[0].v},
                                     {rows[1].x, rows[1].y, rows[1].u, rows[1].v},
                                     {rows[2].x, rows[2].y, rows[2].u, rows[2].v}};
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 4; ++i)
                if (k < 2 || i >= 2 || typeXY3) boxes[k][i]->setValue(values[k][i]);
    };
    const struct {
        const char* name;
        Row rows[3];
        bool typeXY3;
        const char* box;
    } cases[] = {
        {"mark 3 typed in U, V only", {{10, 20, 0, 0}, {11, 20, 1, 0}, {0, 0, 3, 4}}, false,
         "提示/全局三点校正失败：标记3的X/Y未读取"},
        {"marks 1 and 2 swapped", {{11, 20, -1, 0}, {9, 20, 1, 0}, {10, 21, 0, 1}}, true,
         "提示/全局三点校正失败：校正结果为镜像,请检查标记的顺序"},
        {"ten times farther apart", {{10, 20, 0, 0}, {20, 20, 1, 0}, {10, 30, 0, 1}}, true,
         "提示/全局三点校正失败：校正比例偏离1超过1%(U:10, V:10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.rows, c.typeXY3);
        Click(ui->adjustBtn);
        ASSERT_FALSE(prompts->messageBoxes().empty());
        EXPECT_EQ(prompts->messageBoxes().back(), c.box);
        const auto after = Travine::CCoordinateAdjustInfoImpl::GetInstance()->GetAdjustMatrix();
        EXPECT_EQ(std::vector<double>({after.A, after.B, after.C, after.E, after.F, after.G}),
                  std::vector<double>({before.A, before.B, before.C, before.E, before.F, before.G}));
    }
    // Mark 3's X, Y typed as well: the solve goes through.
    const size_t shown = prompts->messageBoxes().size();
    const Row good[3] = {{10, 20, 0, 0}, {11, 20, 1, 0}, {13, 24, 3, 4}};
    fill(good, true);
    Click(ui->adjustBtn);
    EXPECT_EQ(prompts->messageBoxes().size(), shown);
    const auto solved = Travine::CCoordinateAdjustInfoImpl::GetInstance()->GetAdjustMatrix();
    EXPECT_NEAR(solved.B, 1, 1e-12);
    EXPECT_NEAR(solved.G, 1, 1e-12);
}

TEST_F(HomeAndCorrection, SaveImportScopeAndReset) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    auto boxes = [&] { return prompts->messageBoxes(); };
    // What was never stored cannot be imported.
    ui->tabWidget->setCurrentWidget(ui->originTab);
    ui->orgu1->setValue(4);
    Click(ui->importBtn);
    EXPECT_EQ(boxes().back(), "提示/导入全局原点校正参数失败");
    EXPECT_EQ(ui->orgu1->value(), 0);

    // Each kind saved, wiped in the kernel, imported again.
    Correction()->SetAngleAdjustParam(0.0123456789, 0.0123456789, 0);
    adjust->refreshAngleAdjustUI();
    ui->x2->setValue(1.5);
    ui->angy1->setValue(-2.5);
    ui->orgv1->setValue(3.5);
    const struct {
        QWidget* tab;
        const char* kind;
        QDoubleSpinBox* box;
        double value;
    } kinds[] = {
        {ui->threeTab, "三点", ui->x2, 1.5},
        {ui->angleTab, "角度", ui->angy1, -2.5},
        {ui->originTab, "原点", ui->orgv1, 3.5},
    };
    for (const auto& k : kinds) {
        ui->tabWidget->setCurrentWidget(k.tab);
        Click(ui->saveBtn);
        EXPECT_EQ(boxes().back(), std::string("提示/保存全局") + k.kind + "校正参数成功");
    }
    Correction()->SetThreePointAdjustParam({});
    Correction()->SetAngleAdjustMarks({});
    Correction()->SetAngleAdjustParam(0, 0, 0);
    Correction()->SetOriginAdjustParam({});
    for (const auto& k : kinds) {
        ui->tabWidget->setCurrentWidget(k.tab);
        k.box->setValue(0);
        Click(ui->importBtn);
        EXPECT_EQ(boxes().back(), std::string("提示/导入全局") + k.kind + "校正参数成功");
        EXPECT_EQ(k.box->value(), k.value) << k.kind;
    }
    // The angle went through the field: six significant digits.
    Travine::AngleAdjustParam angles;
    Correction()->GetAngleAdjustParam(&angles);
    EXPECT_EQ(angles.GlobalAngle, 0.0123457);

    // The other scope: its own title, nothing stored there yet.
    Click(ui->globalLocalBtn);
    EXPECT_FALSE(Correction()->GetGlobalLocal());
    EXPECT_EQ(adjustWindow->windowTitle(), "坐标系校正(局部)");
    ui->tabWidget->setCurrentWidget(ui->threeTab);
    Click(ui->importBtn);
    EXPECT_EQ(boxes().back(), "提示/导入局部三点校正参数失败");
    Click(ui->globalLocalBtn);
    EXPECT_EQ(adjustWindow->windowTitle(), "坐标系校正(全局)");

    // Reset in the global scope: the identity and angle 0.
    ui->tabWidget->setCurrentWidget(ui->angleTab);
    Click(ui->adjustBtn);
    EXPECT_NE(ui->angle->text(), "0");
    Click(ui->resetBtn);
    EXPECT_EQ(ui->angle->text(), "0");
    const auto m = Travine::CCoordinateAdjustInfoImpl::GetInstance()->GetAdjustMatrix();
    EXPECT_EQ(std::vector<double>({m.A, m.B, m.C, m.E, m.F, m.G}), std::vector<double>({0, 1, 0, 0, 0, 1}));
}

TEST_F(HomeAndCorrection, WorkInOneScopeKeepsTheOtherScopesValues) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    Travine::ThreePointAdjustParam three;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 4; ++i) three.Local.Mark[k][i] = 10 * k + i + 1;
    Correction()->SetThreePointAdjustParam(three);
    Travine::AngleAdjustMarks angleMarks;
    angleMarks.Local = {1.5, 2.5, 3.5, 4.5};
    Correction()->SetAngleAdjustMarks(angleMarks);
    Travine::OriginAdjustParam origin;
    origin.LocalU = 7;
    origin.LocalX = 8;
    Correction()->SetOriginAdjustParam(origin);

    // Global: correct with three points and the origin, then save the angle tab. (A global
    // correction hands its transform and angle to the local scope as well, so the local angle
    // is set after them.)
    ui->tabWidget->setCurrentWidget(ui->threeTab);
    ui->y1->setValue(0.5);  // X = U, Y = 0.5 + V; a row of zeros would be a mark never read
    ui->x2->setValue(1);
    ui->y2->setValue(0.5);
    ui->u2->setValue(1);
    ui->y3->setValue(1.5);
    ui->v3->setValue(1);
    Click(ui->adjustBtn);
    EXPECT_TRUE(prompts->messageBoxes().empty());
    ui->tabWidget->setCurrentWidget(ui->originTab);
    ui->orgx1->setValue(2);  // typed: an origin left at 0, 0 was never read
    Click(ui->adjustBtn);
    EXPECT_TRUE(prompts->messageBoxes().empty());
    Correction()->SetAngleAdjustParam(0, 0, 0.25);
    ui->tabWidget->setCurrentWidget(ui->angleTab);
    Click(ui->saveBtn);

    Click(ui->globalLocalBtn);
    EXPECT_EQ(ui->x1->value(), 1);
    EXPECT_EQ(ui->v3->value(), 24);
    EXPECT_EQ(ui->angx1->value(), 1.5);
    EXPECT_EQ(ui->angy2->value(), 4.5);
    EXPECT_EQ(ui->angle->text(), "0.25");
    EXPECT_EQ(ui->orgu1->value(), 7);
    EXPECT_EQ(ui->orgx1->value(), 8);
    EXPECT_EQ(ThreePoint().Global.Mark[1][2], 1);
}

TEST_F(HomeAndCorrection, OffsetDialogAddsToOneMarkPerPress) {
    ASSERT_NO_FATAL_FAILURE(StartPanels());
    ui->tabWidget->setCurrentWidget(ui->threeTab);
    Travine::ThreePointAdjustParam marks;
    marks.Global.Mark[1][0] = 1;
    marks.Global.Mark[1][1] = 2;
    Correction()->SetThreePointAdjustParam(marks);
    ui->x1->setValue(9);  // typed, not sent: only row 2 is refreshed

    Click(ui->add2);
    AddOffsetPanel* offset = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<AddOffsetPanel*>(w)) offset = p;
    ASSERT_NE(offset, nullptr);
    QPointer<AddOffsetPanel> guard(offset);
    EXPECT_TRUE(offset->isVisible());
    EXPECT_EQ(offset->windowTitle(), "调整偏移量");
    EXPECT_EQ(offset->size(), QSize(278, 130));
    EXPECT_EQ(offset->windowModality(), Qt::WindowModal);
    EXPECT_EQ(offset->markType(), 2);
    Ui::AddOffsetPanel* f = offset->form();
    EXPECT_EQ(f->UBox->decimals(), 4);
    // A minus sign cannot be typed.
    f->UBox->setFocus();
    f->UBox->selectAll();
    QTest::keyClicks(f->UBox, "-3");
    EXPECT_GE(f->UBox->value(), 0.0);

    f->UBox->setValue(10);
    f->VBox->setValue(5);
    Click(f->addBtn);
    EXPECT_NEAR(ui->x2->value(), 1.010, 1e-9);
    EXPECT_NEAR(ui->y2->value(), 1.995, 1e-9);
    Click(f->addBtn);
    EXPECT_NEAR(ui->x2->value(), 1.020, 1e-9);
    EXPECT_NEAR(ui->y2->value(), 1.990, 1e-9);
    EXPECT_NEAR(ThreePoint().Global.Mark[1][0], 1.020, 1e-6);
    EXPECT_EQ(ui->x1->value(), 9);

    EXPECT_TRUE(offset->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

}  // namespace
