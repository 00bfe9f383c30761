/*
 * Turns clicks in the overlay control window into signals and keeps the chosen mode in the shared
 * OverlayTaskState, so the next panel opens with the same choice. Starting and closing both look
 * at the shared running flag first and are refused with a message while it is set. Stopping has no
 * such check: it calls StopExposure first and then emits its signal.
 */
#include "jobs/SelectOverLayTypePanel.h"

#include "ui_SelectOverLayTypePanel.h"

#include "PromptService.h"
#include "shell/EventDispatch.h"
#include "shell/OverlayTaskState.h"

#include <QCloseEvent>

SelectOverLayTypePanel::SelectOverLayTypePanel(QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::SelectOverLayTypePanel>()) {
    OverlayTaskState* state = OverlayTaskState::instance();
    // The first opening in a process starts in "by mark layer".
    if (state->mode == 0) state->mode = 1;
    // The radio buttons exist only after this call. The generated setupUi also connects slots by
    // name, which is how the on_pushButton slots get their clicks, so renaming one in the code or
    // the form breaks its link.
    ui->setupUi(this);
    switch (state->mode) {
    case 1: ui->radioButtonByLayer->setChecked(true); break;
    case 2: ui->radioButtonByUserField->setChecked(true); break;
    case 3: ui->radioButtonAuto->setChecked(true); break;
    default: break;  // the form's own choice stands
    }
    // clicked comes from the user only; the setChecked calls above do not write the mode back.
    for (QRadioButton* button : {ui->radioButtonByLayer, ui->radioButtonByUserField, ui->radioButtonAuto})
        connect(button, &QRadioButton::clicked, this, &SelectOverLayTypePanel::on_radioButtonAutoType_clicked);
}

// Defined here because unique_ptr needs the complete Ui class to delete it.
SelectOverLayTypePanel::~SelectOverLayTypePanel() = default;

void SelectOverLayTypePanel::slotSetNextStepBtnEnabled(bool enabled) { ui->pushButtonNextStep->setEnabled(enabled); }

void SelectOverLayTypePanel::on_pushButtonOverLayStart_clicked() {
    if (OverlayTaskState::instance()->running) {
        PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"),
                                          QStringLiteral("当前仍有进行中的任务"));
        return;
    }
    emit sigStartOvlerLay();
}

void SelectOverLayTypePanel::on_pushButtonOverlayStop_clicked() {
    EventDispatch::instance()->StopExposure(true);
    emit sigStopOverlayTask();
}

void SelectOverLayTypePanel::on_pushButtonNextStep_clicked() { emit sigNextStep(); }

void SelectOverLayTypePanel::on_pushButtonPreMark_clicked() { emit sigScanPreMaskAndDraw(); }

void SelectOverLayTypePanel::on_pushButtonCVMark_clicked() { emit sigAutoLookupCenterBtn(); }

void SelectOverLayTypePanel::on_radioButtonAutoType_clicked(bool /*checked*/) {
    OverlayTaskState* state = OverlayTaskState::instance();
    if (ui->radioButtonByLayer->isChecked())
        state->mode = 1;
    else if (ui->radioButtonByUserField->isChecked())
        state->mode = 2;
    else if (ui->radioButtonAuto->isChecked())
        state->mode = 3;
}

void SelectOverLayTypePanel::closeEvent(QCloseEvent* event) {
    if (OverlayTaskState::instance()->running) {
        PromptService::instance().message(this, QMessageBox::Question, QStringLiteral("提示"),
                                          QStringLiteral("套刻任务正在进行中，请先停止套刻任务再关闭套刻设置窗口"),
                                          QMessageBox::Ok);
        event->ignore();
        return;
    }
    emit sigClosed();
    event->accept();
}
