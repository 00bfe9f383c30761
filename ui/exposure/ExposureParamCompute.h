#pragma once
// ExposureParamCompute: the exposure parameter calculator ("曝光参数计算"). Each compute button
// solves one quantity of the exposure control's parameter record from the others (beam current
// in nA, steps in um, dwell times in ms, doses in uC/cm2, pAs/cm and fAs, speeds in mm/s);
// "确定" has the kernel check the current tab's dose against the others and store the record.
//
// Every action starts from a fresh copy of the kernel's record (EventDispatch), overlaid with
// what the form shows; the dialog keeps nothing between actions but the area code of the last
// area-step computation. A computation that divides by zero leaves the form as it was and warns
// "参数设置有误！", so no infinite or undefined number reaches a box, a text or the kernel.
// Opens on the area tab with the area formula.

#include "exposure/ExposureControlInfo.h"

#include <QWidget>

#include <memory>

namespace Ui {
class ExposureParamCompute;
}

class ExposureParamCompute : public QWidget {
    Q_OBJECT
public:
    explicit ExposureParamCompute(QWidget* parent = nullptr);
    ~ExposureParamCompute() override;

private slots:
    void on_areaStopBtnCompute_clicked();
    void on_areaDoseBtnCompute_clicked();
    void on_areaStepBtnCompute_clicked();
    void on_lineStopBtnCompute_clicked();
    void on_lineDoseBtnCompute_clicked();
    void on_lineStepBtnCompute_clicked();
    void on_beamBtnCompute_clicked();
    void on_dotStopBtn_clicked();
    void on_dotDoseBtn_clicked();
    void on_pushButtonConfirm_clicked();
    void on_pushButtonCancel_clicked();
    void on_tabWidget_currentChanged(int index);

private:
    // The kernel's record with the form's values laid over it (AreaPixel and LinePixel kept).
    Travine::ExposureControlInfo formRecord() const;
    void showRecord(const Travine::ExposureControlInfo& info);
    // Solves one quantity (type: 1 area, 2 line, 3 dot; kind: the quantity); false when the
    // result is not a finite number, and then the form is left as it was.
    bool compute(short type, short kind);
    // 1 area, 2 line, 3 dot by the current tab; 0 for any other.
    short currentType() const;
    static void warnWrongParameters();

    std::unique_ptr<Ui::ExposureParamCompute> m_ui;
    int m_iAreaPixel = 0;  // AreaPixel of the last area-step computation
};
