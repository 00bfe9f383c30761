/*
 * Moves a parameter record between the kernel and the form and has the kernel solve single
 * quantities in it. A compute button runs compute(): formRecord() gathers the input, the kernel
 * fills in the result, AllFinite() vets it and showRecord() writes it back. The confirm slot
 * gathers the record the same way and hands it to CalculateExposureParam(). Values therefore
 * travel through the boxes and take on their rounding and ranges. setupUi() connects the slots by
 * object name, so a renamed slot or form object loses its connection without a compile error.
 */
#include "ExposureParamCompute.h"

#include "ui_ExposureParamCompute.h"

#include "PromptService.h"
#include "shell/EventDispatch.h"

#include <cmath>

using Travine::ExposureControlInfo;

namespace {

// Fixed notation in the C locale, so the text reads back the same in any locale.
QString FixedText(double value, int places) {
    return QString::number(std::isfinite(value) ? value : 0.0, 'f', places);
}

// A text that is not a number reads as 0.
double TextNumber(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

// Covers the same fields that formRecord() takes from the form; a single infinite or NaN value
// rejects the whole record.
bool AllFinite(const ExposureControlInfo& r) {
    for (double v : {r.WriteFieldSize, r.MinStepSize, r.BeamCurrent, r.AreaStepSize, r.AreaDwellTime, r.AreaDose,
                     r.AreaBeamSpeed, r.LineStepSize, r.LineDwellTime, r.LineDose, r.LineBeamSpeed, r.DotDwellTime,
                     r.DotDose})
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

ExposureParamCompute::ExposureParamCompute(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::ExposureParamCompute>()) {
    m_ui->setupUi(this);
    showRecord(EventDispatch::instance()->GetExposureControlInfo());
}

ExposureParamCompute::~ExposureParamCompute() = default;

ExposureControlInfo ExposureParamCompute::formRecord() const {
    // The kernel's record comes first so that fields without a box here, such as AreaPixel, keep
    // their stored values. The inputs are what the form displays: a minimum step of 0.12345678 is
    // shown as 0.1235 and goes back as 0.1235.
    ExposureControlInfo r = EventDispatch::instance()->GetExposureControlInfo();
    r.WriteFieldSize = TextNumber(m_ui->lineEditWriteFieldSize->text());
    r.MinStepSize = TextNumber(m_ui->lineEditMinStep->text());
    r.BeamCurrent = m_ui->beamVal->value();
    r.AreaStepSize = m_ui->areaStepVal->value();
    r.AreaDwellTime = m_ui->areaStopVal->value();
    r.AreaDose = m_ui->areaDoseVal->value();
    r.AreaBeamSpeed = TextNumber(m_ui->lineEditElectronBeamVelocity->text());
    r.LineStepSize = m_ui->lineStepVal->value();
    r.LineDwellTime = m_ui->lineStopVal->value();
    r.LineDose = m_ui->lineDoseVal->value();
    r.LineBeamSpeed = TextNumber(m_ui->lineEditElectronBeamVelocityLine->text());
    r.DotDwellTime = m_ui->dotStopVal->value();
    r.DotDose = m_ui->dotDoseVal->value();
    return r;
}

void ExposureParamCompute::showRecord(const ExposureControlInfo& r) {
    m_ui->lineEditWriteFieldSize->setText(FixedText(r.WriteFieldSize, 4));
    m_ui->lineEditMinStep->setText(FixedText(r.MinStepSize, 4));
    m_ui->lineEditElectronBeamVelocity->setText(FixedText(r.AreaBeamSpeed, 3));
    m_ui->lineEditElectronBeamVelocityLine->setText(FixedText(r.LineBeamSpeed, 3));
    m_ui->beamVal->setValue(r.BeamCurrent);
    m_ui->areaStepVal->setValue(r.AreaStepSize);
    m_ui->areaStopVal->setValue(r.AreaDwellTime);
    m_ui->areaDoseVal->setValue(r.AreaDose);
    m_ui->lineStepVal->setValue(r.LineStepSize);
    m_ui->lineStopVal->setValue(r.LineDwellTime);
    m_ui->lineDoseVal->setValue(r.LineDose);
    m_ui->dotStopVal->setValue(r.DotDwellTime);
    m_ui->dotDoseVal->setValue(r.DotDose);
}

bool ExposureParamCompute::compute(short type, short kind) {
    ExposureControlInfo r = formRecord();
    EventDispatch::instance()->ComputeExposureParam(type, kind, r);
    // The formulas divide by the step, dwell time, dose or beam current without a check.
    if (!AllFinite(r)) {
        warnWrongParameters();
        return false;
    }
    // formRecord() takes AreaPixel from the kernel again at the next action, so a newly computed
    // code has to be held here until it is confirmed.
    if (kind == Travine::EXPOSURE_QTY_AREA_STEP) m_iAreaPixel = r.AreaPixel;
    showRecord(r);
    return true;
}

// Depends on the tab order in the form. Moving a tab there means changing this switch and
// on_tabWidget_currentChanged() together.
short ExposureParamCompute::currentType() const {
    switch (m_ui->tabWidget->currentIndex()) {
    case 0: return Travine::EXPOSURE_KIND_AREA;
    case 1: return Travine::EXPOSURE_KIND_LINE;
    case 2: return Travine::EXPOSURE_KIND_DOT;
    default: return 0;
    }
}

void ExposureParamCompute::warnWrongParameters() {
    PromptService::instance().message(nullptr, QMessageBox::Warning, QStringLiteral("提示"),
                                      QStringLiteral("参数设置有误！"), QMessageBox::Ok, QMessageBox::Ok);
}

void ExposureParamCompute::on_areaStopBtnCompute_clicked() { compute(1, Travine::EXPOSURE_QTY_AREA_DWELL); }
void ExposureParamCompute::on_areaDoseBtnCompute_clicked() { compute(1, Travine::EXPOSURE_QTY_AREA_DOSE); }
void ExposureParamCompute::on_areaStepBtnCompute_clicked() { compute(1, Travine::EXPOSURE_QTY_AREA_STEP); }
void ExposureParamCompute::on_lineStopBtnCompute_clicked() { compute(2, Travine::EXPOSURE_QTY_LINE_DWELL); }
void ExposureParamCompute::on_lineDoseBtnCompute_clicked() { compute(2, Travine::EXPOSURE_QTY_LINE_DOSE); }
void ExposureParamCompute::on_lineStepBtnCompute_clicked() { compute(2, Travine::EXPOSURE_QTY_LINE_STEP); }
// Beam current enters all three dose formulas, so the tab in front decides which of them is solved
// for it.
void ExposureParamCompute::on_beamBtnCompute_clicked() { compute(currentType(), Travine::EXPOSURE_QTY_BEAM_CURRENT); }
void ExposureParamCompute::on_dotStopBtn_clicked() { compute(3, Travine::EXPOSURE_QTY_DOT_DWELL); }
void ExposureParamCompute::on_dotDoseBtn_clicked() { compute(3, Travine::EXPOSURE_QTY_DOT_DOSE); }

void ExposureParamCompute::on_pushButtonConfirm_clicked() {
    ExposureControlInfo r = formRecord();
    // Without a positive code from an area-step computation the kernel's own AreaPixel stays.
    if (m_iAreaPixel > 0) r.AreaPixel = m_iAreaPixel;
    const short type = currentType();
    // An unknown tab hands nothing over and leaves the dialog open.
    if (type == 0) return;
    EventDispatch* relay = EventDispatch::instance();
    // A result of 0 is the kernel's refusal; the user is warned, and the dialog still closes
    // below.
    if (relay->CalculateExposureParam(type, r) == 0) warnWrongParameters();
    // The exposure panel and the overlay show the kernel's parameters again, accepted or not.
    static_cast<Travine::ITravineExposureUIEvent*>(relay)->ExposureUIParamUpdateEvent();
    close();
}

void ExposureParamCompute::on_pushButtonCancel_clicked() { close(); }

void ExposureParamCompute::on_tabWidget_currentChanged(int index) {
    switch (index) {
    case 0: m_ui->label_7->setText(QStringLiteral("区域剂量==(束流x区域停顿时间)/(区域步距)² ")); break;
    case 1: m_ui->label_7->setText(QStringLiteral("直线剂量==(束流x直线停顿时间)/直线步距")); break;
    case 2: m_ui->label_7->setText(QStringLiteral("点剂量==束流x点停顿时间")); break;
    default: break;
    }
}
