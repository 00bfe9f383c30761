#include "WorkTableControllPanel.h"

#include "ui_WorkTableControllPanel.h"

#include "Coordinates.h"
#include "FindHomeDialog.h"
#include "PromptService.h"
#include "interface/StageControlInterface.h"

#include <QCloseEvent>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QVBoxLayout>

using Travine::CTravineStageControlInterface;

namespace {

CTravineStageControlInterface* Stage() { return CTravineStageControlInterface::GetInstance(); }

QMessageBox::StandardButton Box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    return PromptService::instance().message(parent, icon, title, text, QMessageBox::Ok);
}

}  // namespace

WorkTableControllPanel::WorkTableControllPanel(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::WorkTableControllPanel>()) {
    m_ui->setupUi(this);
    setFixedSize(size());
    if (parentWidget()) parentWidget()->setWindowTitle(QStringLiteral("工件台控制"));

    m_pPosModel = new QStandardItemModel(this);
    UpdatePosList();
    m_ui->posList->setModel(m_pPosModel);

    m_ui->frame->setFrameShape(QFrame::Box);
    m_ui->frame->setLineWidth(1);
    m_pCoordinates = new Coordinates(this);
    auto* layout = new QVBoxLayout(m_ui->frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pCoordinates);

    connect(m_ui->XYRadio, &QRadioButton::toggled, this, &WorkTableControllPanel::XYRadio_toggled);
    connect(m_ui->UVRadio, &QRadioButton::toggled, this, &WorkTableControllPanel::UVRadio_toggled);
    connect(m_ui->SXYRadio, &QRadioButton::toggled, this, &WorkTableControllPanel::SXYRadio_toggled);
    connect(m_ui->SUVRadio, &QRadioButton::toggled, this, &WorkTableControllPanel::SUVRadio_toggled);
    connect(m_ui->rbtnLinear, &QRadioButton::toggled, this, &WorkTableControllPanel::onLinearToggled);
    connect(m_ui->rbtnLaser, &QRadioButton::toggled, this, &WorkTableControllPanel::onLBCToggled);
    connect(m_ui->cbReverseGainU, &QCheckBox::stateChanged, this, &WorkTableControllPanel::onReverseGainUStateChanged);
    connect(m_ui->cbReverseGainV, &QCheckBox::stateChanged, this, &WorkTableControllPanel::onReverseGainVStateChanged);
    connect(m_ui->cbReverseRotateU, &QCheckBox::stateChanged, this,
            &WorkTableControllPanel::onReverseRotateUStateChanged);
    connect(m_ui->cbReverseRotateV, &QCheckBox::stateChanged, this,
            &WorkTableControllPanel::onReverseRotateVStateChanged);

    Travine::STRUCT_STAGE_DESTINATION_UI_PARAM destination;
    Stage()->GetStageDestination(&destination);
    if (destination.m_bIsUV)
        m_ui->UVRadio->setChecked(true);
    else
        m_ui->XYRadio->setChecked(true);
    showDestinationLabels(destination.m_bIsUV);
    m_ui->UBox->setValue(destination.m_dbXU);
    m_ui->VBox->setValue(destination.m_dbYV);
    if (destination.m_bIsRelativePosition)
        m_ui->localRadio->setChecked(true);
    else
        m_ui->absRadio->setChecked(true);

    Travine::STRUCT_STAGE_STEP_UI_PARAM step;
    Stage()->GetStageStepParam(&step);
    // An exclusive group cannot untick its checked button; ticking the other one does.
    if (step.m_bIsUV)
        m_ui->SUVRadio->setChecked(true);
    else
        m_ui->SXYRadio->setChecked(true);
    m_ui->stepU->setValue(step.m_dbStepXU);
    m_ui->StepV->setValue(step.m_dbStepYV);
    showStepLabels(step.m_bIsUV);

    connect(m_ui->checkBox_speedX, &QCheckBox::stateChanged, this, &WorkTableControllPanel::onCheckBoxSpeedXChanged);
    connect(m_ui->checkBox_speedY, &QCheckBox::stateChanged, this, &WorkTableControllPanel::onCheckBoxSpeedYChanged);
    connect(m_ui->spinBox_range1, &QSpinBox::editingFinished, this, &WorkTableControllPanel::onSpinBoxRang1Changed);
    connect(m_ui->spinBox_range3, &QSpinBox::editingFinished, this, &WorkTableControllPanel::onSpinBoxRang3Changed);
    m_ui->checkBox_speedX->setChecked(true);
    Stage()->GetStageSpeedX(&m_speed);
    showSpeed();

    m_ui->tabWidget->setCurrentIndex(0);
    m_ui->resetBtn->hide();
}

WorkTableControllPanel::~WorkTableControllPanel() {
    m_pPosModel->clear();
    disconnect(this, nullptr, nullptr, nullptr);
}

void WorkTableControllPanel::connectStageEvents(QObject* logPanel) {
    if (!logPanel) return;
    connect(logPanel, SIGNAL(sigStageControlTipsEvent(QString)), this, SLOT(slotStageControlTipsEvent(QString)),
            Qt::QueuedConnection);
    connect(logPanel, SIGNAL(sigStageControlMoveStateEvent(bool, bool)), m_pCoordinates,
            SLOT(slotStageControlMoveStateEvent(bool, bool)), Qt::QueuedConnection);
    connect(logPanel, SIGNAL(sigStageControlUpdateCoordinateInfoEvent()), m_pCoordinates,
            SLOT(slotStageControlUpdateCoordinateInfoEvent()), Qt::QueuedConnection);
    connect(logPanel, SIGNAL(sigStageControlUpdateLBCOriginParamEvent()), this,
            SLOT(slotStageControlUpdateLBCOriginParamEvent()), Qt::QueuedConnection);
}

void WorkTableControllPanel::queryStageState() { m_iStageType = Stage()->GetStageControlType(); }

// ---- named positions, LBC and homing: filled in by their own work ----

void WorkTableControllPanel::UpdatePosList() {}
void WorkTableControllPanel::on_posList_clicked(const QModelIndex&) {}
void WorkTableControllPanel::on_posList_doubleClicked(const QModelIndex&) {}
void WorkTableControllPanel::on_runBtn_clicked() {}
void WorkTableControllPanel::on_addPosBtn_clicked() {}
void WorkTableControllPanel::on_deletePosBtn_clicked() {}
void WorkTableControllPanel::AddCustomPos(const QString&, double, double) {}
void WorkTableControllPanel::on_btnLbcOK_clicked() {}
void WorkTableControllPanel::on_btnLbcGetAdjustParam_clicked() {}
void WorkTableControllPanel::on_btnLbcGetOrigin_clicked() {}
void WorkTableControllPanel::on_btnLbcReset_clicked() {}
void WorkTableControllPanel::on_btnLbcStatus_clicked() {}
void WorkTableControllPanel::on_btnResetLBCParam_clicked() {}
void WorkTableControllPanel::on_cboxLbcOpen_clicked() {}
void WorkTableControllPanel::on_cboxStagePause_clicked() {}
void WorkTableControllPanel::onReverseGainUStateChanged(int) {}
void WorkTableControllPanel::onReverseGainVStateChanged(int) {}
void WorkTableControllPanel::onReverseRotateUStateChanged(int) {}
void WorkTableControllPanel::onReverseRotateVStateChanged(int) {}
void WorkTableControllPanel::slotStageControlUpdateLBCOriginParamEvent() {}

// ---- target, step, stop, reset, feedback ----

void WorkTableControllPanel::showDestinationLabels(bool uv) {
    m_ui->DX->setVisible(!uv);
    m_ui->DY->setVisible(!uv);
    m_ui->DU->setVisible(uv);
    m_ui->DV->setVisible(uv);
}

void WorkTableControllPanel::showStepLabels(bool uv) {
    m_ui->SX->setVisible(!uv);
    m_ui->SY->setVisible(!uv);
    m_ui->SU->setVisible(uv);
    m_ui->SV->setVisible(uv);
}

// The radio slots ignore the state: the button losing its check signals first, so the labels of
// the checked one are those left visible.
void WorkTableControllPanel::XYRadio_toggled(bool) { showDestinationLabels(false); }
void WorkTableControllPanel::UVRadio_toggled(bool) { showDestinationLabels(true); }
void WorkTableControllPanel::SXYRadio_toggled(bool) { showStepLabels(false); }
void WorkTableControllPanel::SUVRadio_toggled(bool) { showStepLabels(true); }

void WorkTableControllPanel::on_startBtn_clicked() {
    Travine::STRUCT_STAGE_DESTINATION_UI_PARAM destination;
    destination.m_bIsRelativePosition = m_ui->localRadio->isChecked();
    destination.m_bIsUV = m_ui->UVRadio->isChecked();
    destination.m_dbXU = m_ui->UBox->value();
    destination.m_dbYV = m_ui->VBox->value();
    Stage()->SetStageDestination(destination);
    Stage()->StageControlMoveByDestinationUI();
}

void WorkTableControllPanel::on_clearBtn_clicked() {
    m_ui->UBox->setValue(0.0);
    m_ui->VBox->setValue(0.0);
}

void WorkTableControllPanel::jog(uint16_t direction) {
    Travine::STRUCT_STAGE_STEP_UI_PARAM step;
    step.m_usStepDirection = direction;
    step.m_bIsUV = m_ui->SUVRadio->isChecked();
    step.m_dbStepXU = m_ui->stepU->value();
    step.m_dbStepYV = m_ui->StepV->value();
    Stage()->SetStageStepParam(step);
    Stage()->StageControlMoveByStepUI();
}

void WorkTableControllPanel::on_upBtn_clicked() { jog(1); }
void WorkTableControllPanel::on_downBtn_clicked() { jog(2); }
void WorkTableControllPanel::on_leftBtn_clicked() { jog(3); }
void WorkTableControllPanel::on_rightBtn_clicked() { jog(4); }

void WorkTableControllPanel::on_stopBtn_clicked() { Stage()->StopStageControl(); }

void WorkTableControllPanel::on_resetBtn_clicked() { Stage()->SetStageReset(); }

void WorkTableControllPanel::onLinearToggled(bool checked) {
    if (!checked) return;
    Stage()->SetPositionMode(false);
    m_pCoordinates->updateCoordinateView();
}

void WorkTableControllPanel::onLBCToggled(bool checked) {
    if (!checked) return;
    Stage()->SetPositionMode(true);
    m_pCoordinates->updateCoordinateView();
}

// ---- speed tables ----

void WorkTableControllPanel::showSpeed() {
    m_ui->spinBox_range1->setValue(int(m_speed.m_uiRange1));
    m_ui->label_range2Start->setText(QString::number(m_speed.m_uiRange1));
    m_ui->spinBox_range3->setValue(int(m_speed.m_uiRange3));
    m_ui->label_range2End->setText(QString::number(m_speed.m_uiRange3));
    m_ui->spinBox_speed1->setValue(int(m_speed.m_uiSpeed1));
    m_ui->spinBox_speed2->setValue(int(m_speed.m_uiSpeed2));
    m_ui->spinBox_speed3->setValue(int(m_speed.m_uiSpeed3));
    m_ui->spinBox_ds1->setValue(int(m_speed.m_uiDS1));
    m_ui->spinBox_ds2->setValue(int(m_speed.m_uiDS2));
    m_ui->spinBox_ds3->setValue(int(m_speed.m_uiDS3));
    m_ui->spinBox_db1->setValue(int(m_speed.m_uiDB1));
    m_ui->spinBox_db2->setValue(int(m_speed.m_uiDB2));
    m_ui->spinBox_db3->setValue(int(m_speed.m_uiDB3));
}

void WorkTableControllPanel::onSpinBoxRang1Changed() {
    if (auto* box = qobject_cast<QSpinBox*>(sender())) m_ui->label_range2Start->setText(QString::number(box->value()));
}

void WorkTableControllPanel::onSpinBoxRang3Changed() {
    if (auto* box = qobject_cast<QSpinBox*>(sender())) m_ui->label_range2End->setText(QString::number(box->value()));
}

void WorkTableControllPanel::switchSpeedAxis(bool toX) {
    if (m_bSpeedUnsaved) {
        const QMessageBox::StandardButton answer = PromptService::instance().message(
            nullptr, QMessageBox::Question, QStringLiteral("确认操作"),
            QStringLiteral("您有已应用的参数未保存，是否需要保存吗？"), QMessageBox::Yes | QMessageBox::No,
            QMessageBox::No);
        // The applied record is that of the axis being left.
        if (answer == QMessageBox::Yes) toX ? Stage()->SaveStageSpeedY() : Stage()->SaveStageSpeedX();
        m_bSpeedUnsaved = false;
    }
    toX ? Stage()->GetStageSpeedX(&m_speed) : Stage()->GetStageSpeedY(&m_speed);
    showSpeed();
}

void WorkTableControllPanel::onCheckBoxSpeedXChanged(int state) {
    if (state == Qt::Checked) switchSpeedAxis(true);
}

void WorkTableControllPanel::onCheckBoxSpeedYChanged(int state) {
    if (state == Qt::Checked) switchSpeedAxis(false);
}

void WorkTableControllPanel::on_btnApply_clicked() {
    m_speed.m_uiRange1 = uint32_t(m_ui->spinBox_range1->value());
    m_speed.m_uiRange3 = uint32_t(m_ui->spinBox_range3->value());
    m_speed.m_uiSpeed1 = uint32_t(m_ui->spinBox_speed1->value());
    m_speed.m_uiSpeed2 = uint32_t(m_ui->spinBox_speed2->value());
    m_speed.m_uiSpeed3 = uint32_t(m_ui->spinBox_speed3->value());
    m_speed.m_uiDS1 = uint32_t(m_ui->spinBox_ds1->value());
    m_speed.m_uiDS2 = uint32_t(m_ui->spinBox_ds2->value());
    m_speed.m_uiDS3 = uint32_t(m_ui->spinBox_ds3->value());
    m_speed.m_uiDB1 = uint32_t(m_ui->spinBox_db1->value());
    m_speed.m_uiDB2 = uint32_t(m_ui->spinBox_db2->value());
    m_speed.m_uiDB3 = uint32_t(m_ui->spinBox_db3->value());
    const bool x = m_ui->checkBox_speedX->isChecked();
    const bool ok = x ? Stage()->SetStageSpeedX(m_speed) : Stage()->SetStageSpeedY(m_speed);
    if (ok) {
        Box(this, QMessageBox::Information, QStringLiteral("提示"),
            x ? QStringLiteral("X方向速度参数应用成功！") : QStringLiteral("Y方向速度参数应用成功！"));
        m_bSpeedUnsaved = true;
    } else {
        Box(this, QMessageBox::Warning, QStringLiteral("错误"),
            x ? QStringLiteral("X方向速度参数应用失败，请重试！") : QStringLiteral("Y方向速度参数应用失败，请重试！"));
    }
}

void WorkTableControllPanel::on_btnSave_clicked() {
    if (!m_bSpeedUnsaved) {
        Box(this, QMessageBox::Warning, QStringLiteral("警告"), QStringLiteral("参数未应用，请先应用参数！"));
        return;
    }
    const bool x = m_ui->checkBox_speedX->isChecked();
    const bool ok = x ? Stage()->SaveStageSpeedX() : Stage()->SaveStageSpeedY();
    if (ok) {
        Box(this, QMessageBox::Information, QStringLiteral("提示"),
            x ? QStringLiteral("X方向速度参数保存成功！") : QStringLiteral("Y方向速度参数保存成功！"));
        m_bSpeedUnsaved = false;
    } else {
        Box(this, QMessageBox::Warning, QStringLiteral("错误"),
            x ? QStringLiteral("X方向速度参数保存失败，请重试！") : QStringLiteral("Y方向速度参数保存失败，请重试！"));
    }
}

void WorkTableControllPanel::closeEvent(QCloseEvent* event) {
    if (!m_bSpeedUnsaved) {
        event->accept();
        return;
    }
    const QMessageBox::StandardButton answer = PromptService::instance().message(
        this, QMessageBox::Question, QStringLiteral("确认操作"), QStringLiteral("您有已应用的参数未保存，是否立即退出吗？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}

// ---- homing ----

void WorkTableControllPanel::on_homeBtn_clicked() {
    if (!Stage()->FindHome()) {
        Box(this, QMessageBox::Warning, QStringLiteral("错误"), QStringLiteral("机械原点寻找失败，请检查设备连接"));
        return;
    }
    if (!m_pFindHomeDialog) {
        m_pFindHomeDialog = new FindHomeDialog(this);
        m_pFindHomeDialog->setWindowTitle(QStringLiteral("提示"));
        connect(m_pFindHomeDialog, &FindHomeDialog::signalFIAbort, this,
                &WorkTableControllPanel::on_FindHomeAbort_clicked);
    }
    m_pFindHomeDialog->setTipText(QStringLiteral("正在寻找机械原点，请稍等..."));
    m_pFindHomeDialog->setFinding(true);
    m_pFindHomeDialog->show();
}

void WorkTableControllPanel::on_FindHomeAbort_clicked() {
    // A sent abort ends with the driver's tip. When it could not be sent (the link is gone) no tip
    // will come, and the busy dialog, application-modal, could never be closed.
    if (Stage()->FindHomeAbort() || !m_pFindHomeDialog) return;
    m_pFindHomeDialog->setFinding(false);
    m_pFindHomeDialog->setTipText(QStringLiteral("寻找机械原点失败，被中止"));
}

void WorkTableControllPanel::slotStageControlTipsEvent(const QString& astrTips) {
    if (!m_pFindHomeDialog) return;
    if (astrTips == QStringLiteral("工件台寻找机械原点完成")) {
        m_pFindHomeDialog->setFinding(false);
        m_pFindHomeDialog->close();
    } else if (astrTips == QStringLiteral("工件台寻找机械原点中止")) {
        m_pFindHomeDialog->setFinding(false);
        m_pFindHomeDialog->setTipText(QStringLiteral("寻找机械原点失败，被中止"));
    }
}
