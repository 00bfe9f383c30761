/*
 * Runs the alignment of an exposure field as a chain of steps and shows the exposure and
 * scan-field values around it. slotTask starts one step; its result comes back through a slot such
 * as slotImageCreated, slotRectCreated, slotMaskScanned or slotUpdateScanFieldAdjustParamEvent,
 * which emits signalTask for the next step or leaves that to the operator. The marks, masks and
 * mask index belong to the current field and are cleared by resetWorkflow. The shared running flag
 * is separate: while it is 0, signalTask has no effect. Kernel callbacks only queue signals, so
 * this state is changed on the GUI thread.
 */
#include "jobs/Overlay.h"

#include "ui_Overlay.h"

#include "PromptService.h"
#include "calibration/ImageDrawWidget.h"
#include "calibration/MarkAutoScanSettingPanel.h"
#include "calibration/MarkFieldImagePanel.h"
#include "exposure/ExposureLayerSelect.h"
#include "exposure/ExposureParamCompute.h"
#include "exposure/ExposureProgressWidget.h"
#include "exposure/ExposureTimeCompute.h"
#include "interface/MarkFieldInterface.h"
#include "jobs/RectWidget.h"
#include "jobs/SelectOverLayTypePanel.h"
#include "shell/EventDispatch.h"
#include "shell/FuncModuleMgr.h"
#include "shell/IdealMarks.h"
#include "shell/InformationDialog.h"
#include "shell/OperateManager.h"
#include "shell/OverlayTaskState.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QtDebug>

#include <algorithm>

namespace {

// Fixed notation with four decimals, never an exponent: 0.5 becomes "0.5000" and 0.00001 becomes
// "0.0000".
QString Fixed4(double value) { return QString::number(value, 'f', 4); }

// A question box without parent whose Yes and No buttons carry the given labels; true for Yes.
bool AskWithLabels(const QString& title, const QString& text, const QString& yes, const QString& no) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
    box.button(QMessageBox::Yes)->setText(yes);
    box.button(QMessageBox::No)->setText(no);
    // Closing the box without pressing Yes counts as No, so callers must put the choice that needs
    // consent on Yes.
    return PromptService::instance().execDialog(&box) == QMessageBox::Yes;
}

}  // namespace

Overlay::Overlay(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::Overlay>()) {
    ui->setupUi(this);
    m_pTaskState = OverlayTaskState::instance();
    m_iCurRect = -1;

    EventDispatch* relay = EventDispatch::instance();
    relay->setOverlayScanFieldListener(this);
    relay->setOverlayExposureListener(this);

    if (parent) parent->setWindowTitle(QStringLiteral("套刻管理"));
    setFixedSize(size());

    FuncModuleMgr* modules = FuncModuleMgr::instance();
    // Sender and receiver live on the same thread, so this connection is direct: emitting
    // signalTask runs the next step before the emit returns. Code that emits it must have stored
    // its results first.
    connect(this, &Overlay::signalTask, this, &Overlay::slotTask);
    connect(this, &Overlay::sigNewImage, modules, &FuncModuleMgr::slotNewMarkFieldImagePanel);
    connect(modules, &FuncModuleMgr::sigImageCreated, this, &Overlay::slotImageCreated);

    loadExposureParams();

    // Queued even when a callback comes on the GUI thread inside a request: the slot then runs
    // only after that request has returned. The argument types are ones Qt can queue without
    // registration; a type of our own added to these signals may need qRegisterMetaType.
    connect(this, &Overlay::sigExposureUIParamUpdateEvent, this, &Overlay::slotExposureUIParamUpdateEvent,
            Qt::QueuedConnection);
    connect(this, &Overlay::sigExposureTipEvent, this, &Overlay::slotExposureTipEvent, Qt::QueuedConnection);
    connect(this, &Overlay::sigExposureProgressEvent, this, &Overlay::slotExposureProgressEvent,
            Qt::QueuedConnection);
    connect(this, &Overlay::sigUpdateScanFieldAdjustParamEvent, this, &Overlay::slotUpdateScanFieldAdjustParamEvent,
            Qt::QueuedConnection);
    connect(this, &Overlay::sigExposureFieldChangeEvent, this, &Overlay::slotExposureFieldChangeEvent,
            Qt::QueuedConnection);
    connect(this, &Overlay::sigStepChange, this, &Overlay::slotStepChanged);

    loadScanFieldParams();
}

Overlay::~Overlay() {
    // First: a delivery under way ends before the removal returns, and none starts afterwards.
    EventDispatch* relay = EventDispatch::instance();
    relay->removeOverlayScanFieldListener(this);
    relay->removeOverlayExposureListener(this);
    // Windows that report their end to this panel go while its members are still there: the
    // running exposure's progress window and any earlier one still showing how its run ended
    // (left to the base class, they would report to a panel already taken apart).
    qDeleteAll(findChildren<ExposureProgressWidget*>(QString(), Qt::FindDirectChildrenOnly));
    delete m_pTypePanel.data();
    // The guard is a child of the image, not of this panel, so it would otherwise stay behind in
    // an image that outlives the panel.
    dropImageGuard();
    if (MarkFieldImagePanel* image = m_pImagePanel) {
        // The image is not deleted here; only its connections to this panel are cut, so that it
        // can go on or close later without calling back.
        disconnect(image, nullptr, this, nullptr);
        if (ImageDrawWidget* draw = image->imageDrawWidget()) disconnect(draw, nullptr, this, nullptr);
    }
    m_pTypePanel = nullptr;
    disconnect();
}

// ---- listener callbacks (any thread) ----

void Overlay::UpdateScanFieldAdjustParamEvent(const std::string& text) {
    // The conversion copies the text, so the queued signal does not depend on the caller's string
    // still existing.
    emit sigUpdateScanFieldAdjustParamEvent(QString::fromStdString(text));
}

void Overlay::ExposureUIParamUpdateEvent() { emit sigExposureUIParamUpdateEvent(); }

void Overlay::ExposureTipEvent(const std::string& tip) {
    // Whether the start holds further jobs is read while the kernel raises the tip: by the time
    // the queued tip is handled, later jobs may have ended too, and each end would look like the last.
    emit sigExposureTipEvent(QString::fromStdString(tip), EventDispatch::instance()->IsExposureRunning());
}

void Overlay::ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex,
                                    int32_t elementNum, int32_t elementIndex, int16_t colNum, int16_t rowNum,
                                    int16_t currentRow, int16_t currentCol) {
    emit sigExposureProgressEvent(fileNum, fileIndex, txNum, txIndex, long(elementNum), long(elementIndex), colNum,
                                  rowNum, currentRow, currentCol);
}

// Turns a corner and a size into edges: x 100, y 200, width 300, height 400 gives left 100, top
// 600, right 400, bottom 200.
void Overlay::ExposureFieldChangeEvent(int x, int y, int width, int height) {
    qDebug().noquote() << QStringLiteral("ExposureFieldChangeEvent: %1 %2 %3 %4").arg(x).arg(y).arg(width).arg(height);
    // Left, top, right, bottom; top is the larger vertical value.
    emit sigExposureFieldChangeEvent(x, y + height, x + width, y);
}

// ---- display ----

void Overlay::loadExposureParams() {
    const Travine::ExposureControlInfo info = EventDispatch::instance()->GetExposureControlInfo();
    ui->writeFieldSizeVal->setText(Fixed4(info.WriteFieldSize));
    ui->areaStepVal->setValue(info.AreaStepSize);
    ui->areaPixVal->setValue(info.AreaPixel);
    ui->areaStopVal->setValue(info.AreaDwellTime);
    ui->lineStepVal->setValue(info.LineStepSize);
    ui->lineStopTimeVal->setValue(info.LineDwellTime);
    ui->dotStopVal->setValue(info.DotDwellTime);
}

// The modify values go into the edit boxes, which sendCorrection reads back; the adjust values are
// shown in labels only. A reload replaces whatever the operator has typed into the boxes and not
// yet sent.
void Overlay::loadScanFieldParams() {
    EventDispatch* relay = EventDispatch::instance();
    Travine::ScanFieldModifyParam modify;
    relay->GetScanFieldModifyParam(modify);
    ui->addU->setValue(modify.ModifyGainU);
    ui->addV->setValue(modify.ModifyGainV);
    ui->deltaUBox->setValue(modify.ModifyShiftU);
    ui->deltaVBox->setValue(modify.ModifyShiftV);
    ui->rotateUBox->setValue(modify.ModifyRotateU);
    ui->rotateVBox->setValue(modify.ModifyRotateV);

    Travine::ScanFieldAdjustParam adjust;
    relay->GetScanFieldAdjustParam(adjust);
    const QString u = QStringLiteral("U: ");
    const QString v = QStringLiteral("V: ");
    ui->addLabU->setText(u + Fixed4(adjust.GainU));
    ui->addLabV->setText(v + Fixed4(adjust.GainV));
    ui->deltaLabU->setText(u + Fixed4(adjust.ShiftU));
    ui->deltaLabV->setText(v + Fixed4(adjust.ShiftV));
    ui->rotateLabU->setText(u + Fixed4(adjust.RotateU));
    ui->rotateLabV->setText(v + Fixed4(adjust.RotateV));

    ui->flagEdit->setText(m_strMarkList);
}

void Overlay::slotStepChanged(QString newStep) { ui->currentStep->setText(newStep); }

void Overlay::slotExposureUIParamUpdateEvent() { loadExposureParams(); }

// ---- windows ----

void Overlay::on_startOverlayBtn_clicked() { openOverlayTypePanel(); }

// Keeps one panel at a time. The connections are made only when a panel is created, so pressing
// the button again shows the same panel without connecting its signals twice.
void Overlay::openOverlayTypePanel() {
    if (!m_pTypePanel) {
        auto* panel = new SelectOverLayTypePanel(this);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        // The dialog flag makes the child a window of its own, while this panel still owns it.
        panel->setWindowFlags(panel->windowFlags() | Qt::Dialog);
        panel->setWindowTitle(QStringLiteral("套刻设置"));
        panel->show();
        connect(panel, &SelectOverLayTypePanel::sigStartOvlerLay, this, &Overlay::slotStartMultipleFieldOverlay);
        connect(panel, &SelectOverLayTypePanel::sigNextStep, this, &Overlay::slotBtnNextStep);
        connect(panel, &SelectOverLayTypePanel::sigScanPreMaskAndDraw, this, &Overlay::slotScanPreMaskAndDraw);
        connect(panel, &SelectOverLayTypePanel::sigStopOverlayTask, this, &Overlay::slotStopOverlayTask);
        connect(panel, &SelectOverLayTypePanel::sigAutoLookupCenterBtn, this, &Overlay::slotAutoLookupCenterBtn);
        connect(panel, &SelectOverLayTypePanel::sigClosed, this, &Overlay::slotCloseOverlayPanel);
        connect(this, &Overlay::sigSetNextStepBtnEnabled, panel, &SelectOverLayTypePanel::slotSetNextStepBtnEnabled);
        m_pTypePanel = panel;
    }
    m_pTypePanel->show();
}

// Clearing the pointer on the panel's own report means the next click builds a new panel, without
// waiting for the old object to be destroyed.
void Overlay::slotCloseOverlayPanel() { m_pTypePanel = nullptr; }

// The dialog deletes itself on closing, so callers pass a new object and keep no pointer to it.
void Overlay::openDialog(QWidget* dialog) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    PromptService::instance().showModalWindow(dialog);
}

void Overlay::on_pushButtonCompute_clicked() {
    // With the flag off, a scan-field update that arrives later may move the step machine on; see
    // slotUpdateScanFieldAdjustParamEvent.
    m_bManualOperation = false;
    openDialog(new ExposureParamCompute(this));
}

void Overlay::on_pushButtonExposureLayer_clicked() {
    // With the flag on, scan-field updates refresh the display but do not advance the workflow,
    // until resetWorkflow or the compute dialog turns it off again.
    m_bManualOperation = true;
    openDialog(new ExposureLayerSelect(this));
}

void Overlay::on_pushButtonTime_clicked() {
    m_bManualOperation = true;
    openDialog(new ExposureTimeCompute(this));
}

void Overlay::on_pushButtonOpenMarkScanManager_clicked() { openDialog(new MarkAutoScanSettingPanel(this)); }

// ---- starting and stopping ----

void Overlay::slotStartMultipleFieldOverlay() {
    // Clears what an earlier run left before the kernel is asked to start, so the first field
    // begins at the first step.
    resetWorkflow();
    if (EventDispatch::instance()->MultipleFieldExposure(true)) {
        qDebug().noquote() << QStringLiteral("正在多场套刻");
        // Set only once the kernel has accepted. A field reported during the request is still
        // found running, because its signal is queued and handled after this slot returns;
        // slotTask would drop it otherwise.
        m_pTaskState->running = 1;
        return;
    }
    PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("错误"),
                                      QStringLiteral("套刻失败，请检查套刻流程！！！"));
    qDebug().noquote() << QStringLiteral("多场套刻失败");
}

void Overlay::slotStopOverlayTask() {
    // Cleared before the reset and the stop request, so a signalTask arriving from either finds no
    // run to advance.
    m_pTaskState->running = 0;
    resetWorkflow();
    EventDispatch::instance()->StopExposure(true);
}

void Overlay::slotStartExposure() {
    m_bManualOperation = true;
    EventDispatch* relay = EventDispatch::instance();
    // The sequencer hands a task's layers over as the checked exposure layers. They are one
    // start: the stage stands at the task's start point for the first layer's first field, and
    // every later layer's first field is stepped to from there by the layout (a start of its own
    // would write it wherever the layer before left the stage). Without one checked, the layer
    // chosen last is exposed.
    std::vector<Travine::STRUCT_EXPOSURE_LAYER_UI_INFO> layers;
    relay->GetCurrentExposureLayers(layers);
    // One checked layer is enough for the multi-layer start: flags false, true, false choose
    // SelectedLayersExposure. An empty list, or one with no flag set, falls back to
    // SingleFieldExposure.
    const bool checked = std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.m_bSelect; });
    const bool started = checked ? relay->SelectedLayersExposure(true) : relay->SingleFieldExposure(true);
    if (started) return;
    qDebug().noquote() << QStringLiteral("单场曝光失败");
    // A refused start ends the run as a stopped job does, so the sequencer does not wait for it.
    endJob(QStringLiteral("曝光停止"), QStringLiteral("曝光停止"));
    emit sigExposureStopped();
}

// Brings the panel back to the state before a field. It leaves the running flag alone: after a
// finished field the run goes on with the next one, and callers that end the run clear the flag
// themselves.
void Overlay::resetWorkflow() {
    m_bManualOperation = false;
    m_pTaskState->resetStep();
    m_layoutParams.clear();
    m_nextLayoutParam = 0;
    m_rects.clear();
    m_rectOrder.clear();
    m_iCurRect = -1;
    m_marks.clear();
    if (MarkFieldImagePanel* image = m_pImagePanel) {
        // The old image and this panel hear nothing more of each other, whenever its window goes.
        ImageDrawWidget* draw = image->imageDrawWidget();
        // Must come before the image is closed, or the closing would queue an imageGone call for
        // an image that is no longer wanted.
        dropImageGuard();
        disconnect(image, nullptr, this, nullptr);
        if (draw) disconnect(draw, nullptr, this, nullptr);
        // The close request needs the outgoing connection, so that one is cut afterwards, and only
        // if the image survived the request. The guarded pointer tells; the draw widget is held by
        // a plain pointer and is touched only while the image is still there.
        emit sigCloseImagePanel();
        if (m_pImagePanel) disconnect(this, nullptr, image, nullptr);
        if (draw && m_pImagePanel) disconnect(this, nullptr, draw, nullptr);
        m_pImagePanel = nullptr;
    }
    FuncModuleMgr::instance()->closeImgFile();
    emit sigSetNextStepBtnEnabled(false);
    Travine::CTravineMarkFieldInterface::GetInstance()->ClearMarkField();
}

// ---- the step machine ----

void Overlay::slotExposureFieldChangeEvent(int left, int top, int right, int bottom) {
    // Stored before the step is started, because collectMarks picks the marks by this rectangle.
    OperateManager::instance()->m_curFieldRect = {left, top, right, bottom};
    emit signalTask();
}

void Overlay::slotTask() {
    if (!m_pTaskState->running) return;
    // The step is advanced before its work is done, so during the work, and while its result is
    // awaited, the stored step names the stage in progress. imageGone, slotBtnNextStep and the
    // correction slot rely on this.
    const int step = m_pTaskState->nextStep();
    emit sigStepChange(m_pTaskState->stepText());
    IdealMarks* ideal = IdealMarks::instance();
    if (m_pTaskState->mode == 2 || ideal->isUserFieldMode() || ideal->isLayerMode()) emit sigSetNextStepBtnEnabled(true);

    switch (step) {
    case OVERLAY_NEW_IMAGE:
        // No signalTask follows here: slotImageCreated continues once the module manager has
        // delivered the image.
        emit sigNewImage();
        break;
    case OVERLAY_EXTRACT_IDEAL_MARKS:
        collectMarks();
        break;
    case OVERLAY_CREATE_MASKS:
        m_layoutParams.clear();
        ideal->layoutParamsFromMarks(m_layoutParams, m_marks);
        // The index restarts with the new list; createNextMask then requests the masks one after
        // another.
        m_nextLayoutParam = 0;
        createNextMask();
        break;
    case OVERLAY_SCAN_MASKS:
        startMaskScan();
        break;
    case OVERLAY_COMPUTE_CORRECTION:
        computeCorrection();
        break;
    case OVERLAY_CORRECT:
        sendCorrection();
        break;
    case OVERLAY_EXPOSING:
        // Releases the field to the kernel, then clears it here. The next field's report is
        // queued, so it is handled after the reset and starts again from the first step, with the
        // run still on.
        EventDispatch::instance()->ResetExposureFlag(true);
        resetWorkflow();
        break;
    case OVERLAY_ABNORMAL_END:
        PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("标题"),
                                          QStringLiteral("套刻流程结束, 理论上您不应该看见本条消息"));
        break;
    case OVERLAY_SCAN_MARK_FIELD:
        // The image's draw widget does the scan and reports to slotScanDone, which decides whether
        // to go on.
        emit sigScan();
        break;
    default:
        PromptService::instance().message(nullptr, QMessageBox::Warning, QStringLiteral("标题"),
                                          QStringLiteral("套刻流程错误，位置的步骤"));
        break;
    }
}

// Takes over the new image and wires it both ways. If no run is on, the image is still adopted,
// but the signalTask at the end does nothing.
void Overlay::slotImageCreated(MarkFieldImagePanel* image) {
    if (!image) return;
    m_pImagePanel = image;
    qDebug().noquote() << QString::asprintf("传回了参数 slotImageCreated %lx", (unsigned long)(quintptr)image);
    // These connections are matched by text at run time. If a signature on either side changes,
    // the code still compiles, the connect fails with a warning, and the step waiting for the
    // answer never gets it.
    connect(this, SIGNAL(sigScanMaskAndDraw(RectWidget*)), image, SLOT(scanMaskAndDraw(RectWidget*)));
    connect(image, SIGNAL(MaskScanned(RectWidget*)), this, SLOT(slotMaskScanned(RectWidget*)));
    connect(this, SIGNAL(sigCreateRectDirect(CoverIdealMarkLayoutParam)), image,
            SLOT(createRectDirect(CoverIdealMarkLayoutParam)));
    connect(image, SIGNAL(RectCreated(RectWidget*)), this, SLOT(slotRectCreated(RectWidget*)));
    if (ImageDrawWidget* draw = image->imageDrawWidget()) {
        connect(this, SIGNAL(sigScan()), draw, SLOT(slotScanImage()));
        connect(this, SIGNAL(sigAutoLookupCenterOnly()), draw, SLOT(slotAutoLookupCenterOnly()));
        connect(draw, SIGNAL(sigScanImageDone()), this, SLOT(slotScanDone()));
        connect(draw, SIGNAL(sigStepChange(QString)), this, SLOT(slotStepChanged(QString)));
    }
    connect(this, SIGNAL(sigCloseImagePanel()), image, SLOT(slotClose()));
    // The image drops its own connections when it goes; a child of it tells of its end. Queued:
    // the image is half destroyed then.
    dropImageGuard();
    m_pImageGuard = new QObject(image);
    connect(m_pImageGuard, &QObject::destroyed, this, &Overlay::imageGone, Qt::QueuedConnection);
    // Must stay last: the following steps can run inside this emit and already ask the image for a
    // mask, which would be lost without the connections above.
    emit signalTask();
}

void Overlay::dropImageGuard() {
    if (QObject* guard = m_pImageGuard) {
        // Disconnected before the delete, because destroying the guard would otherwise report the
        // end of an image that is still alive.
        disconnect(guard, nullptr, this, nullptr);
        delete guard;
    }
}

void Overlay::imageGone() {
    // This call is queued, so another image may have been adopted since the old one went. The
    // guarded pointer is null only if there is no such image.
    if (m_pImagePanel) return;  // a newer image is in use
    // Steps 2 to 4 (and a field scan) still need the image; later steps do not.
    const int step = m_pTaskState->step;
    const bool needed = step == OVERLAY_EXTRACT_IDEAL_MARKS || step == OVERLAY_CREATE_MASKS ||
                        step == OVERLAY_SCAN_MASKS || step == OVERLAY_SCAN_MARK_FIELD;
    if (m_pTaskState->running && needed) resetWorkflow();
}

void Overlay::collectMarks() {
    std::vector<Travine::STRUCT_TASK_MARK> marks;
    IdealMarks::instance()->getIdealMarksInFieldRect(marks, OperateManager::instance()->m_curFieldRect);
    // Without marks there is nothing to align to, so the whole run ends, not just this field: the
    // kernel is stopped, the flag cleared and the field state dropped.
    if (marks.empty()) {
        PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("错误"),
                                          QStringLiteral("没有获取到对应标记，套刻已停止"));
        EventDispatch::instance()->StopExposure(true);
        m_pTaskState->running = 0;
        resetWorkflow();
        return;
    }
    std::vector<Travine::EDFIdealMark> ideal;
    ideal.reserve(marks.size());
    for (const auto& m : marks) {
        Travine::EDFIdealMark e;
        e.CenterX = m.markUInNm;
        e.CenterY = m.markVInNm;
        e.Width = m.markWidth;
        e.Height = m.markHeight;
        ideal.push_back(e);
    }
    // The interface gets only the centres in nanometres and the sizes. The full marks are moved
    // into m_marks after the loop has read them and before signalTask, since the mask step builds
    // its layouts from them.
    Travine::CTravineMarkFieldInterface::GetInstance()->SetMarks(ideal);
    m_marks = std::move(marks);
    emit signalTask();
}

// Requests one mask per call; slotRectCreated calls back for the next. With three layouts the
// index goes 0, 1, 2, 3, and the fourth call finds none left and ends the stage.
void Overlay::createNextMask() {
    if (m_nextLayoutParam < m_layoutParams.size()) {
        if (!m_pImagePanel) {
            resetWorkflow();
            return;
        }
        // The layout is copied and the index moved on before the emit, because the answer can
        // re-enter this method from inside it and must find the next entry.
        const CoverIdealMarkLayoutParam layout = m_layoutParams.at(m_nextLayoutParam++);
        emit sigCreateRectDirect(layout);
        return;
    }
    if (IdealMarks::instance()->isUserFieldMode()) {
        // In user field mode, mode 2 goes straight on to scanning the masks. Other modes stop here
        // with a notice, and the operator continues with the next-step button.
        if (m_pTaskState->mode == 2) {
            emit signalTask();
        } else {
            PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"),
                                              QStringLiteral("手动流程结束，后面可以进行扫描，连线与曝光"));
        }
        return;
    }
    if (confirmContinue()) emit signalTask();
}

void Overlay::slotRectCreated(RectWidget* rect) {
    if (!rect) return;
    // The name is the key, so a second mask with the same name replaces the first and only the
    // later one is scanned.
    m_rects.insert(rect->name(), rect);
    createNextMask();
}

// Copies the masks into a fixed order for this scan. The map sorts by plain string comparison, so
// "a10" comes before "a2". If no mask is left at all, the stage counts as finished and
// confirmContinue decides.
void Overlay::startMaskScan() {
    m_rectOrder.clear();
    for (auto it = m_rects.cbegin(); it != m_rects.cend(); ++it)
        if (it.value()) m_rectOrder.push_back(it.value());
    m_iCurRect = -1;
    if (!m_pTaskState->running) return;
    if (!scanMaskFrom(0) && confirmContinue()) emit signalTask();
}

bool Overlay::scanMaskFrom(int index) {
    for (int i = std::max(index, 0); i < int(m_rectOrder.size()); ++i) {
        RectWidget* rect = m_rectOrder[size_t(i)];
        if (!rect) continue;  // the operator deleted it
        // Set before the emit, because the report of the finished scan continues from this index.
        m_iCurRect = i;
        if (!m_pImagePanel) {
            resetWorkflow();
            // True although nothing was scanned: the field has been reset, and false would make
            // the callers move on to the next step.
            return true;
        }
        emit sigScanMaskAndDraw(rect);
        return true;
    }
    return false;
}

// The reported mask is ignored; scanning continues from m_iCurRect, so going back to an earlier
// mask also continues from there.
void Overlay::slotMaskScanned(RectWidget*) { scanNextMask(); }

void Overlay::scanNextMask() {
    if (!m_pTaskState->running) return;
    // With three masks of which the second was deleted, index 0 is followed by 2. That is the last
    // one, so the next report ends the stage.
    if (!isLastMask() && scanMaskFrom(m_iCurRect + 1)) return;
    // Puts the index on the last entry even if the remaining masks were deleted, so
    // slotBtnNextStep sees the stage as complete and takes the next step.
    m_iCurRect = int(m_rectOrder.size()) - 1;
    if (confirmContinue()) emit signalTask();
}

// The button has two meanings: while masks are still waiting in the scan step it scans the next
// one, otherwise it advances the step machine.
void Overlay::slotBtnNextStep() {
    if (m_pTaskState->step == OVERLAY_SCAN_MASKS && !isLastMask()) {
        if (!m_pTaskState->running) return;
        if (scanMaskFrom(m_iCurRect + 1)) return;
        m_iCurRect = int(m_rectOrder.size()) - 1;  // the masks left were deleted
    }
    slotTask();
}

void Overlay::slotScanPreMaskAndDraw() {
    if (!m_pTaskState->running) return;
    // Searches backwards past deleted masks: from index 2 with entry 1 deleted, it scans 0. At
    // index 0 or -1 the loop does not run and the notice below appears.
    for (int i = std::min(m_iCurRect, int(m_rectOrder.size())) - 1; i >= 0; --i) {
        if (!m_rectOrder[size_t(i)]) continue;
        m_iCurRect = i;
        if (!m_pImagePanel) {
            resetWorkflow();
            return;
        }
        emit sigScanMaskAndDraw(m_rectOrder[size_t(i)]);
        return;
    }
    auto* box = new InformationDialog(this, QStringLiteral("提示"), QStringLiteral("已经是第一个标记"));
    box->show();
}

void Overlay::slotAutoLookupCenterBtn() { emit sigAutoLookupCenterOnly(); }

void Overlay::slotScanDone() {
    // The flag is tested first, so a scan made outside a run raises no question.
    if (m_pTaskState->running && confirmContinue()) {
        emit signalTask();
        qDebug() << "startScan user choose to continue";
    }
}

// Decides whether a finished stage leads on by itself. Mode 2 never does, mode 3 does without
// asking; any other mode asks only in layer mode and continues otherwise. A refusal leaves the run
// and its step as they are, so the next-step button can still carry on.
bool Overlay::confirmContinue() {
    const int mode = m_pTaskState->mode;
    if (mode == 2) return false;
    if (mode == 3) return true;
    if (!IdealMarks::instance()->isLayerMode()) return true;
    PromptService& prompt = PromptService::instance();
    const QString text =
        QStringLiteral("<半自动> [") + m_pTaskState->stepText() + QStringLiteral("]阶段执行完毕，是否继续执行后续套刻功能?");
    if (prompt.message(this, QMessageBox::Question, QStringLiteral("标题"), text,
                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        return true;
    prompt.message(this, QMessageBox::Information, QStringLiteral("提示"),
                   QStringLiteral("您已退出自动套刻流程，您可以继续进行手动操作"));
    return false;
}

// ---- correction ----

void Overlay::computeCorrection() {
    // On success no step is taken here; the scan-field update reported by the kernel moves the
    // workflow on.
    if (EventDispatch::instance()->CalculateScanFieldAdjust(true)) return;
    const bool skip = AskWithLabels(QStringLiteral("询问"), QStringLiteral("未获取到校正信息,是否跳过校场继续曝光步骤？"),
                                    QStringLiteral("跳过"), QStringLiteral("再次校场"));
    if (skip)
        m_pTaskState->nextStep();
    else
        m_pTaskState->setStep(OVERLAY_CREATE_MASKS);
    emit signalTask();
}

// Sends what the boxes hold at this moment, including edits by the operator. If the kernel
// refuses, the step stays where it is; if it accepts, the workflow waits for the scan-field
// update.
void Overlay::sendCorrection() {
    Travine::ScanFieldModifyParam values;
    values.ModifyGainU = ui->addU->value();
    values.ModifyGainV = ui->addV->value();
    values.ModifyShiftU = ui->deltaUBox->value();
    values.ModifyShiftV = ui->deltaVBox->value();
    values.ModifyRotateU = ui->rotateUBox->value();
    values.ModifyRotateV = ui->rotateVBox->value();
    if (!EventDispatch::instance()->SendScanFieldAdjust(true, values))
        PromptService::instance().message(this, QMessageBox::Information, QStringLiteral("提示"),
                                          QStringLiteral("校正失败"));
}

void Overlay::slotUpdateScanFieldAdjustParamEvent(QString markList) {
    // Stored first, because the reload below writes it into the mark field.
    m_strMarkList = markList;
    loadScanFieldParams();
    if (m_bManualOperation) return;
    // Only an update that answers a sent correction is put to the operator. Declining leads back
    // to the mask scan, accepting to the exposure; without user field mode the workflow advances
    // unasked.
    if (IdealMarks::instance()->isUserFieldMode() && m_pTaskState->step == OVERLAY_CORRECT) {
        const bool go = AskWithLabels(QStringLiteral("询问"),
                                      QStringLiteral("校场参数已下发成功!\n是否继续执行曝光步骤？"),
                                      QStringLiteral("继续"), QStringLiteral("再次校场"));
        if (!go) m_pTaskState->setStep(OVERLAY_CREATE_MASKS);
    }
    emit signalTask();
}

// ---- exposure progress ----

void Overlay::slotExposureProgressEvent(short asFileNum, short asFileIndex, short asTXNum, short asTXIndex,
                                        long asElementNum, long asElementIndex, short sRows, short sCols,
                                        short sRowIndex, short sColIndex) {
    // The window is opened by the first progress event. When a job ends the pointer is dropped, so
    // the next start gets a new window while the old one can keep showing its result.
    if (!m_pProgress) {
        ExposureProgressWidget* progress = ExposureProgressWidget::open(true, this);
        connect(progress, &ExposureProgressWidget::sigClosed, this, &Overlay::progressClosed);
        m_pProgress = progress;
    }
    // The narrowing to int loses nothing, since the values were 32-bit when the callback received
    // them.
    m_pProgress->showProgressEvent(asFileNum, asFileIndex, asTXNum, asTXIndex, int(asElementNum), int(asElementIndex),
                                   sRows, sCols, sRowIndex, sColIndex);
}

void Overlay::progressClosed() { m_pProgress = nullptr; }

// Sorts the tip into three kinds: stop or failure, plain progress text, and the end of a job. A
// stop or failure ends everything at once, whatever jobsLeft says; an end counts only when no job
// is left.
void Overlay::slotExposureTipEvent(QString astrTip, bool jobsLeft) {
    if (ExposureProgressWidget::isExposureStopOrFailTip(astrTip)) {
        ui->currentStep->setText(astrTip);
        if (ExposureProgressWidget* progress = m_pProgress) {
            // Released before the window is told, so nothing called from there finds it as the
            // current one.
            m_pProgress = nullptr;
            progress->finishWithTip(astrTip);
        }
        // After slotStopOverlayTask the flag is already 0, so the state is not reset a second
        // time; sigExposureStopped is sent in either case.
        if (m_pTaskState->running) {
            m_pTaskState->running = 0;
            resetWorkflow();
        }
        emit sigExposureStopped();
        return;
    }
    if (!ExposureProgressWidget::isExposureEndTip(astrTip)) {
        if (m_pProgress) m_pProgress->setTipText(astrTip);
        return;
    }
    // A layer of a start of several ended; the next one follows in the kernel.
    if (jobsLeft) return;
    // The end ends the job whether or not a progress window follows it.
    endJob(QStringLiteral("曝光结束"), QStringLiteral("曝光完成"));
    // Sent after endJob, so a receiver that starts the next exposure at once finds the run closed
    // and no current progress window.
    emit sigExposureFinished();
}

// Ends the run without resetting the workflow: the step, marks and masks stay as they are until
// the next reset.
void Overlay::endJob(const QString& step, const QString& tip) {
    ui->currentStep->setText(step);
    if (ExposureProgressWidget* progress = m_pProgress) {
        m_pProgress = nullptr;
        progress->finishWithTip(tip);
    }
    m_pTaskState->running = 0;
}

SelectOverLayTypePanel* Overlay::typePanel() const { return m_pTypePanel; }

ExposureProgressWidget* Overlay::progressWindow() const { return m_pProgress; }

MarkFieldImagePanel* Overlay::imagePanel() const { return m_pImagePanel; }

// Deleted masks are left out, so positions here can differ from currentMaskIndex: with the middle
// one of three gone and index 2 current, that mask is at position 1 of the result.
std::vector<RectWidget*> Overlay::scanOrder() const {
    std::vector<RectWidget*> out;
    for (const auto& r : m_rectOrder)
        if (r) out.push_back(r);
    return out;
}
