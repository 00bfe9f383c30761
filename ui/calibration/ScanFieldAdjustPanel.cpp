/*
 * Shows the kernel's scan-field correction and park position and turns button clicks and menu
 * signals into kernel calls. Reads and actions go through the EventDispatch relay, while the field
 * kind is selected through the scan-field interface, so the selection must come before the action
 * that depends on it. Results return as relay callbacks, which are queued to the GUI thread and
 * end in refreshParams or refreshBeamPark. Those two read the kernel again instead of trusting
 * what the widgets hold. The live panels share a list that decides who listens next when one is
 * destroyed.
 */
#include "ScanFieldAdjustPanel.h"

#include "ModifyBeamSoptStayPosPanel.h"
#include "PromptService.h"
#include "interface/ScanFieldAdjustInterface.h"
#include "shell/EventDispatch.h"
#include "shell/FuncModuleMgr.h"
#include "shell/GlobalManager.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

using namespace Travine;

namespace {

const QString kFlagEditStyle = QStringLiteral("QTextEdit{background-color: rgb(255, 255, 255); }");

// Live panels in construction order (GUI thread); the last one holds the relay's slot.
QList<ScanFieldAdjustPanel*>& LivePanels() {
    static auto* panels = new QList<ScanFieldAdjustPanel*>;  // outlives every panel
    return *panels;
}

QDoubleSpinBox* FactorBox(QWidget* parent, const char* name) {
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setDecimals(4);
    // The box holds only four decimals, so a value of 0.12345678 set here is kept, and later sent,
    // as 0.1235.
    box->setRange(-99999.99, 99999.99);
    box->setFixedWidth(78);
    return box;
}

QLabel* ValueLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setMinimumWidth(36);
    return label;
}

// Six significant digits without trailing zeros: 1.0 gives "1" and 1234567.0 gives "1.23457e+06".
QString General(double value) { return QString::number(value, 'g', 6); }

}  // namespace

ScanFieldAdjustPanel::ScanFieldAdjustPanel(QWidget* parent) : QWidget(parent) {
    // Any kind other than 1 is treated as the sub field.
    m_bMainField = GlobalManager::instance()->calibrateKind() == 1;
    setupUi();
    if (parentWidget()) parentWidget()->setWindowTitle(QStringLiteral("扫描场参数校正"));

    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    connect(mgr, &FuncModuleMgr::sigGetSign, this, &ScanFieldAdjustPanel::getSign);
    connect(mgr, &FuncModuleMgr::sigSendReviseParam, this, &ScanFieldAdjustPanel::sendReviseParam);
    connect(mgr, &FuncModuleMgr::sigResetReviseParam, this, &ScanFieldAdjustPanel::resetReviseParam);
    // The signal loops back to the panel itself only to change threads: queued delivery runs the
    // slot in the panel's thread, whichever thread emitted it.
    connect(this, &ScanFieldAdjustPanel::sigUpdateScanFieldAdjustParamEvent, this,
            &ScanFieldAdjustPanel::slotUpdateScanFieldAdjustParamEvent, Qt::QueuedConnection);
    connect(this, &ScanFieldAdjustPanel::sigUpdateBeamParkPositionEvent, this,
            &ScanFieldAdjustPanel::slotUpdateBeamParkPositionEvent, Qt::QueuedConnection);
    LivePanels().append(this);
    // Listening starts before the first reads below, so a change reported in between queues
    // another refresh and is not lost.
    EventDispatch::instance()->setScanFieldListener(this);

    // Comes before the reads so that they follow the selection of this panel's kind.
    selectKind();
    refreshParams();
    refreshBeamPark();
}

ScanFieldAdjustPanel::~ScanFieldAdjustPanel() {
    // First of all: once this returns no delivery runs into this panel any more.
    QList<ScanFieldAdjustPanel*>& panels = LivePanels();
    // Must precede the choice of a successor, or last() could return this panel. With A, B and C
    // alive, destroying C offers B, and destroying A offers C; an empty list has no last(), hence
    // the null.
    panels.removeOne(this);
    EventDispatch::instance()->removeScanFieldListener(this, panels.isEmpty() ? nullptr : panels.last());
}

void ScanFieldAdjustPanel::setupUi() {
    setObjectName(QStringLiteral("ScanFieldAdjustPanel"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(6, 6, 6, 6);
    root->setSpacing(4);

    auto* params = new QGroupBox(QStringLiteral("参数"), this);
    params->setObjectName(QStringLiteral("groupBox_2"));
    auto* grid = new QGridLayout(params);
    m_addLabU = ValueLabel(params, "addLabU");
    m_addLabV = ValueLabel(params, "addLabV");
    m_deltaLabU = ValueLabel(params, "deltaLabU");
    m_deltaLabV = ValueLabel(params, "deltaLabV");
    m_rotateLabU = ValueLabel(params, "rotateLabU");
    m_rotateLabV = ValueLabel(params, "rotateLabV");
    m_addU = FactorBox(params, "addU");
    m_addV = FactorBox(params, "addV");
    m_deltaUBox = FactorBox(params, "deltaUBox");
    m_deltaVBox = FactorBox(params, "deltaVBox");
    m_rotateUBox = FactorBox(params, "rotateUBox");
    m_rotateVBox = FactorBox(params, "rotateVBox");
    // Pairs each label in force with its factor box, so one loop lays out the three rows; a pair
    // swapped here would show a value beside the wrong factor.
    const struct {
        const char* name;
        QLabel* labU;
        QDoubleSpinBox* boxU;
        QLabel* labV;
        QDoubleSpinBox* boxV;
    } rows[] = {{"增益", m_addLabU, m_addU, m_addLabV, m_addV},
                {"偏移", m_deltaLabU, m_deltaUBox, m_deltaLabV, m_deltaVBox},
                {"旋转", m_rotateLabU, m_rotateUBox, m_rotateLabV, m_rotateVBox}};
    grid->setContentsMargins(6, 4, 6, 4);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(2);
    int row = 0;
    for (const auto& r : rows) {
        grid->addWidget(new QLabel(QString::fromUtf8(r.name), params), row, 0);
        grid->addWidget(new QLabel(QStringLiteral("U:"), params), row, 1);
        grid->addWidget(r.labU, row, 2);
        grid->addWidget(r.boxU, row, 3);
        grid->addWidget(new QLabel(QStringLiteral("V:"), params), row, 4);
        grid->addWidget(r.labV, row, 5);
        grid->addWidget(r.boxV, row, 6);
        ++row;
    }
    grid->setColumnStretch(2, 1);
    grid->setColumnStretch(5, 1);
    root->addWidget(params);

    auto* middle = new QHBoxLayout;
    auto* marks = new QGroupBox(QStringLiteral("标记"), this);
    marks->setObjectName(QStringLiteral("groupBox"));
    auto* marksLayout = new QVBoxLayout(marks);
    m_flagEdit = new QTextEdit(marks);
    m_flagEdit->setObjectName(QStringLiteral("flagEdit"));
    marksLayout->addWidget(m_flagEdit);
    middle->addWidget(marks, 1);
    auto* buttons = new QVBoxLayout;
    m_getFlagBtn = new QPushButton(QStringLiteral("获取标记"), this);
    m_getFlagBtn->setObjectName(QStringLiteral("getFlagBtn"));
    m_resetBtn = new QPushButton(QStringLiteral("重置"), this);
    m_resetBtn->setObjectName(QStringLiteral("resetBtn"));
    m_sendBtn = new QPushButton(QStringLiteral("发送"), this);
    m_sendBtn->setObjectName(QStringLiteral("sendBtn"));
    buttons->addWidget(m_getFlagBtn);
    buttons->addWidget(m_resetBtn);
    buttons->addWidget(m_sendBtn);
    middle->addLayout(buttons);
    root->addLayout(middle, 1);

    auto* park = new QGroupBox(QStringLiteral("束斑驻留位置"), this);
    park->setObjectName(QStringLiteral("groupBox_5"));
    auto* parkLayout = new QHBoxLayout(park);
    parkLayout->addWidget(new QLabel(QStringLiteral("码值"), park));
    parkLayout->addWidget(new QLabel(QStringLiteral("U:"), park));
    m_beamParkU = ValueLabel(park, "BeamParkU");
    parkLayout->addWidget(m_beamParkU);
    parkLayout->addWidget(new QLabel(QStringLiteral("V:"), park));
    m_beamParkV = ValueLabel(park, "BeamParkV");
    parkLayout->addWidget(m_beamParkV);
    m_modifyBtn = new QPushButton(QStringLiteral("修改"), park);
    m_modifyBtn->setObjectName(QStringLiteral("modifyBtn"));
    parkLayout->addWidget(m_modifyBtn);
    root->addWidget(park);

    setFixedSize(360, 300);
    // Runs once all buttons exist and are named, because it connects by matching
    // on_<name>_clicked.
    QMetaObject::connectSlotsByName(this);
}

// From here on selectOwnKind takes effect for this panel. The park labels are read again because
// the kind decides which pair they show; the factor boxes are not touched here.
void ScanFieldAdjustPanel::setFieldKind(bool mainField) {
    m_bMainField = mainField;
    m_bKindSet = true;
    selectKind();
    refreshBeamPark();
}

// Despite the name of the call, only the kind is passed here; the park values themselves are
// written in setBeamParkPosition.
void ScanFieldAdjustPanel::selectKind() { CTravineScanFieldAdjustInterface::GetInstance()->SetBeamParkPosition(m_bMainField); }

// Does nothing for a panel that was never given a kind by setFieldKind: it acts on whatever kind
// the kernel has selected at that moment.
void ScanFieldAdjustPanel::selectOwnKind() {
    if (m_bKindSet) selectKind();
}

// ---- kernel news ----

void ScanFieldAdjustPanel::UpdateScanFieldAdjustParamEvent(const std::string& text) {
    // The text is converted to its own QString here, so the queued signal does not depend on the
    // caller's string.
    emit sigUpdateScanFieldAdjustParamEvent(QString::fromStdString(text));
}

void ScanFieldAdjustPanel::UpdateBeamParkPositionEvent() { emit sigUpdateBeamParkPositionEvent(); }

void ScanFieldAdjustPanel::slotUpdateScanFieldAdjustParamEvent(const QString& text) {
    // Stored before the refresh, which writes this member into the mark box.
    m_strMarkText = text;
    refreshParams();
}

void ScanFieldAdjustPanel::slotUpdateBeamParkPositionEvent() { refreshBeamPark(); }

// ---- display ----

void ScanFieldAdjustPanel::refreshParams() {
    // Overwrites all six factor boxes, including anything typed but not yet sent. That is why send
    // does not call it.
    EventDispatch* relay = EventDispatch::instance();
    ScanFieldModifyParam modify;
    relay->GetScanFieldModifyParam(modify);
    m_addU->setValue(modify.ModifyGainU);
    m_addV->setValue(modify.ModifyGainV);
    m_deltaUBox->setValue(modify.ModifyShiftU);
    m_deltaVBox->setValue(modify.ModifyShiftV);
    m_rotateUBox->setValue(modify.ModifyRotateU);
    m_rotateVBox->setValue(modify.ModifyRotateV);

    ScanFieldAdjustParam adjust;
    relay->GetScanFieldAdjustParam(adjust);
    m_addLabU->setText(General(adjust.GainU));
    m_addLabV->setText(General(adjust.GainV));
    m_deltaLabU->setText(General(adjust.ShiftU));
    m_deltaLabV->setText(General(adjust.ShiftV));
    m_rotateLabU->setText(General(adjust.RotateU));
    m_rotateLabV->setText(General(adjust.RotateV));

    // Set as plain text, so marks containing tags are not read as rich text. Edits made in the box
    // are never read back; the next refresh replaces them.
    m_flagEdit->setPlainText(m_strMarkText);
    m_flagEdit->setStyleSheet(kFlagEditStyle);
}

void ScanFieldAdjustPanel::refreshBeamPark() {
    BeamParkPosition park;
    // One read returns the pairs of both kinds; the panel's own kind picks which one is shown.
    EventDispatch::instance()->GetScanFieldAdjustInfo(park);
    if (m_bMainField) {
        m_beamParkU->setText(QString::number(park.MainX));
        m_beamParkV->setText(QString::number(park.MainY));
    } else {
        m_beamParkU->setText(QString::number(park.SubX));
        m_beamParkV->setText(QString::number(park.SubY));
    }
}

// ---- actions ----

void ScanFieldAdjustPanel::on_getFlagBtn_clicked() {
    selectOwnKind();
    const bool calculated = EventDispatch::instance()->CalculateScanFieldAdjust(false);
    // Runs on success and failure alike, and before the box, so the panel is already up to date
    // while the message waits. The mark text is still the last one received; a new one arrives
    // through the queued slot.
    refreshParams();
    if (calculated) return;
    // The kernel's reason: no marks, too few places, places in a line, marks that disagree.
    std::string reason = CTravineScanFieldAdjustInterface::GetInstance()->GetCalculateRefusal();
    // An empty reason would leave the message ending at its colon.
    if (reason.empty()) reason = MARKS_NONE;
    PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                      QStringLiteral("获取标记失败：") + QString::fromStdString(reason));
}

void ScanFieldAdjustPanel::send() {
    // All six factors are filled from the boxes, so each send carries the complete set and not
    // just the edited ones.
    ScanFieldModifyParam modify;
    modify.ModifyGainU = m_addU->value();
    modify.ModifyGainV = m_addV->value();
    modify.ModifyShiftU = m_deltaUBox->value();
    modify.ModifyShiftV = m_deltaVBox->value();
    modify.ModifyRotateU = m_rotateUBox->value();
    modify.ModifyRotateV = m_rotateVBox->value();
    selectOwnKind();
    // The kernel refreshes the panel through its notification; a refused send (write-field
    // size not positive, link down) leaves the entered values in the boxes.
    if (!EventDispatch::instance()->SendScanFieldAdjust(false, modify)) reportRefusedSend();
}

// The send reports only false, so the cause is worked out afterwards from the write-field size: 0
// or less names the size, anything above 0 is put down to the link.
void ScanFieldAdjustPanel::reportRefusedSend() {
    ScanFieldAdjustParam adjust;
    EventDispatch::instance()->GetScanFieldAdjustParam(adjust);
    PromptService::instance().message(this, QMessageBox::Warning, QStringLiteral("提示"),
                                      adjust.WriteFieldSize > 0.0f ? QStringLiteral("校正参数未发送：网络断开")
                                                                   : QStringLiteral("校正参数未发送：刻写场尺寸不大于0"));
}

bool ScanFieldAdjustPanel::reset() {
    // Cancel is the default button, so a stray Enter does not reset.
    const QMessageBox::StandardButton answer = PromptService::instance().message(
        this, QMessageBox::Warning, QStringLiteral("提示"), QStringLiteral("确定初始化刻写场校正参数？"),
        QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Ok) return false;
    selectOwnKind();
    // False covers both a declined question and a refused send; only the latter shows a second
    // box.
    if (EventDispatch::instance()->ResetScanFieldAdjust(false)) return true;
    reportRefusedSend();
    return false;
}

void ScanFieldAdjustPanel::on_resetBtn_clicked() {
    reset();
    // Follows a declined or refused reset too, so factors typed but not sent give way to the
    // kernel's.
    refreshParams();
}

void ScanFieldAdjustPanel::on_sendBtn_clicked() { send(); }

void ScanFieldAdjustPanel::on_modifyBtn_clicked() {
    BeamParkPosition park;
    EventDispatch::instance()->GetScanFieldAdjustInfo(park);
    // Main values are signed. A stored -5 turned straight into uint would be 4294967291 and open
    // the editor at its upper limit; raised to 0 first, it opens at 0.
    const uint u = m_bMainField ? uint(std::max(park.MainX, 0)) : park.SubX;
    const uint v = m_bMainField ? uint(std::max(park.MainY, 0)) : park.SubY;
    // Created without a parent, so it is a window of its own; WA_DeleteOnClose frees it after
    // either button, and no pointer to it is kept.
    auto* editor = new ModifyBeamSoptStayPosPanel(m_bMainField, u, v);
    editor->setWindowModality(Qt::ApplicationModal);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    // With this panel as receiver, Qt drops the connection if the panel is destroyed while the
    // editor is open.
    connect(editor, &ModifyBeamSoptStayPosPanel::sigSetBeamParkPosition, this,
            &ScanFieldAdjustPanel::setBeamParkPosition);
    editor->show();
}

void ScanFieldAdjustPanel::setBeamParkPosition(uint u, uint v) {
    // Selects the kind even when setFieldKind was never called, unlike the calculate, send and
    // reset paths.
    selectKind();
    BeamParkPosition park;
    // Both pairs are written back together below, so the current ones are read first; otherwise
    // the other kind's pair would be replaced by defaults.
    EventDispatch::instance()->GetScanFieldAdjustInfo(park);
    const uint limit = ModifyBeamSoptStayPosPanel::limitOf(m_bMainField);
    // The slot is public, so it cannot rely on the editor's range. The cut must come before the
    // narrowing: 70000 as uint16_t would wrap to 4464, while cut first it becomes 65535.
    u = std::min(u, limit);
    v = std::min(v, limit);
    if (m_bMainField) {
        park.MainX = int32_t(u);
        park.MainY = int32_t(v);
    } else {
        park.SubX = uint16_t(u);
        park.SubY = uint16_t(v);
    }
    EventDispatch::instance()->SetScanFieldAdjustInfo(false, park);
    // Reads the kernel again, so the labels show what it holds and not what was asked for.
    refreshBeamPark();
}

void ScanFieldAdjustPanel::getSign() { refreshParams(); }

void ScanFieldAdjustPanel::sendReviseParam() { send(); }

void ScanFieldAdjustPanel::resetReviseParam() {
    // Emptied before the refresh so that the mark box clears at once; a declined or refused reset
    // keeps the marks.
    if (reset()) m_strMarkText.clear();
    refreshParams();
}
