#pragma once
// ImageAdjustWidget: the image adjustment window ("图像调整") of the pattern generator's scans:
// scan range, digital brightness and contrast, contrast and brightness of the two analog
// converters, and the noise filter (centre frequency, bandwidth, order).
//
// Every slider move stores all seven brightness values in the kernel (which writes its
// brightness file) and sends nothing; "确定" applies the noise filter shown, has the kernel send
// the stored values and closes; "取消" only closes. The function-module manager opens it
// application-modal and deleted on close.
//
// The digital values live on the kernel's scale (-127 to 127, 0 neutral) and are shown on the
// slider's (0 to 100, 50 neutral); the mapping loses precision both ways. The window keeps the
// kernel's digital values and converts a digital slider back only once the operator moved it,
// so opening and storing the other values never changes them. A stored value outside a slider's
// range opens clamped; the scan range and analog values that loading moves are stored clamped.
// GUI thread only.

#include "imaging/WriteFieldImageWaveFilter.h"

#include <QWidget>

#include <cstdint>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSlider;

class ImageAdjustWidget : public QWidget {
    Q_OBJECT
public:
    explicit ImageAdjustWidget(QWidget* parent = nullptr);

    // Digital values between the kernel's scale and the slider's, truncated toward zero.
    static int kernelToSlider(int kernel);
    static int sliderToKernel(int slider);

private slots:
    void slotBrightSliderValueChanged(int value);
    void slotContrastSliderValueChanged(int value);
    void on_sliderRedFactor_valueChanged(int value);
    void on_sliderZoomADC1_valueChanged(int value);
    void on_sliderBrightADC1_valueChanged(int value);
    void on_sliderZoomADC2_valueChanged(int value);
    void on_sliderBrightADC2_valueChanged(int value);
    void on_btnOKBrightContrast_clicked();
    void on_btnOKNoiseFilter_clicked();

private:
    void setupUi();
    void load();
    // All seven values into the kernel.
    void store();
    // A slider's slot: the value, its label, then the store.
    void changed(int& field, QLabel* label, int value);

    // The window's values (digital ones on the slider's scale).
    int m_iBright = 50;
    int m_iContrast = 50;
    int m_iRedFactor = 4;
    int m_iZoomADC1 = 50;
    int m_iZoomADC2 = 50;
    int m_iBrightADC1 = 50;
    int m_iBrightADC2 = 50;
    // The kernel's digital values, stored as they are until the operator moves their slider.
    int16_t m_sKernelRight = 0;
    int16_t m_sKernelContrast = 0;
    bool m_bBrightMoved = false;
    bool m_bContrastMoved = false;
    bool m_bLoading = false;

    // The form.
    QSlider* sliderRedFactor = nullptr;
    QLabel* labelRedFactor = nullptr;
    QSlider* horizontalSliderContrast = nullptr;
    QLabel* labelContrast = nullptr;
    QSlider* horizontalSliderBright = nullptr;
    QLabel* labelBright = nullptr;
    QDoubleSpinBox* spinBoxFreq = nullptr;
    QComboBox* comboFilterOrder = nullptr;
    QDoubleSpinBox* spinBoxBW = nullptr;
    QPushButton* btnOKNoiseFilter = nullptr;
    QSlider* sliderZoomADC1 = nullptr;
    QLabel* labelZoomADC1 = nullptr;
    QSlider* sliderBrightADC1 = nullptr;
    QLabel* labelBrightADC1 = nullptr;
    QSlider* sliderZoomADC2 = nullptr;
    QLabel* labelZoomADC2 = nullptr;
    QSlider* sliderBrightADC2 = nullptr;
    QLabel* labelBrightADC2 = nullptr;
    QPushButton* btnOKBrightContrast = nullptr;
    QPushButton* btnCancelBrightContrast = nullptr;
};
