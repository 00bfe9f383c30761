/*
 * Builds the image adjustment form, fills it from the kernel and passes the operator's changes
 * back. The form must exist and its slots must be connected before loading starts, because loading
 * moves the sliders and their slots then run as they do for the operator. Each slider slot updates
 * one field and its label and then stores the complete set from the fields, so the fields must
 * agree with the form before a store. The noise filter stays outside this path: its boxes are read
 * when a confirm button is pressed.
 */
#include "ImageAdjustWidget.h"

#include "interface/WriteFieldImageInterface.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

using Travine::CTravineWriteFieldImageInterface;

namespace {

CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }

constexpr QSize kFormSize(375, 733);

QSlider* Slider(QWidget* parent, const char* name, int min, int max, int value) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QLatin1String(name));
    s->setRange(min, max);
    s->setValue(value);
    return s;
}

QLabel* ValueLabel(QWidget* parent, const char* name) {
    auto* l = new QLabel(QStringLiteral("100"), parent);
    l->setObjectName(QLatin1String(name));
    l->setMinimumWidth(30);
    return l;
}

QDoubleSpinBox* FrequencyBox(QWidget* parent, const char* name) {
    auto* b = new QDoubleSpinBox(parent);
    b->setObjectName(QLatin1String(name));
    b->setDecimals(6);
    // A loaded value outside this range is clamped by the box, and one with more than six decimals
    // is rounded, so confirming applies what the box shows.
    b->setRange(0, 99999999.99);
    return b;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

// One row: caption, slider, value label.
void AddSliderRow(QGridLayout* grid, int row, const QString& caption, QSlider* slider, QLabel* label) {
    grid->addWidget(new QLabel(caption, slider->parentWidget()), row, 0);
    grid->addWidget(slider, row, 1);
    grid->addWidget(label, row, 2);
}

// Takes the limits from the slider itself, so a change of range in setupUi carries over to
// loading. A stored scan range of 9, for example, becomes 4 on a slider that runs from 1 to 4.
int Clamped(const QSlider* slider, int value) { return std::clamp(value, slider->minimum(), slider->maximum()); }

}  // namespace

// Scales before adding the midpoint, so truncation goes toward 50 from both sides: 127 gives 100,
// -127 gives 0, 64 gives 25.19 and so 75, and 1 gives 0.39 and so still 50.
int ImageAdjustWidget::kernelToSlider(int kernel) { return int(double(kernel) * 50 / 127) + 50; }

// Multiplies before dividing to keep precision in integer arithmetic: 100 gives 127, 51 gives 127
// / 50 = 2, and 75 gives 3175 / 50 = 63. A kernel value of 64 shown as 75 would therefore come
// back as 63.
int ImageAdjustWidget::sliderToKernel(int slider) { return (slider - 50) * 127 / 50; }

ImageAdjustWidget::ImageAdjustWidget(QWidget* parent) : QWidget(parent) {
    setupUi();
    connect(btnCancelBrightContrast, &QPushButton::clicked, this, &QWidget::close);
    // These two slots do not follow the on_object_signal naming pattern, so connectSlotsByName
    // does not find them and they are connected by hand.
    connect(horizontalSliderBright, &QSlider::valueChanged, this, &ImageAdjustWidget::slotBrightSliderValueChanged);
    connect(horizontalSliderContrast, &QSlider::valueChanged, this,
            &ImageAdjustWidget::slotContrastSliderValueChanged);
    // The items must be there before load(), which selects the stored order by its text.
    for (int order = 2; order <= 6; ++order) comboFilterOrder->addItem(QString::number(order));
    load();
}

void ImageAdjustWidget::setupUi() {
    setObjectName(QStringLiteral("ImageAdjustWidget"));
    auto* root = new QVBoxLayout(this);

    auto* range = new QGroupBox(tr("扫描范围"), this);
    range->setObjectName(QStringLiteral("groupBoxRedFactor"));
    auto* rangeGrid = new QGridLayout(range);
    sliderRedFactor = Slider(range, "sliderRedFactor", 1, 4, 4);
    sliderRedFactor->setSingleStep(1);
    sliderRedFactor->setPageStep(1);
    labelRedFactor = ValueLabel(range, "labelRedFactor");
    AddSliderRow(rangeGrid, 0, tr("扫描范围："), sliderRedFactor, labelRedFactor);
    root->addWidget(range);

    auto* digital = new QGroupBox(tr("图像调整(数字)"), this);
    digital->setObjectName(QStringLiteral("groupBoxDigital"));
    auto* digitalGrid = new QGridLayout(digital);
    horizontalSliderContrast = Slider(digital, "horizontalSliderContrast", 0, 100, 0);
    labelContrast = ValueLabel(digital, "labelContrast");
    horizontalSliderBright = Slider(digital, "horizontalSliderBright", 0, 100, 0);
    labelBright = ValueLabel(digital, "labelBright");
    AddSliderRow(digitalGrid, 0, tr("对比度："), horizontalSliderContrast, labelContrast);
    AddSliderRow(digitalGrid, 1, tr("亮度："), horizontalSliderBright, labelBright);
    root->addWidget(digital);

    auto* noise = new QGroupBox(tr("噪声处理"), this);
    noise->setObjectName(QStringLiteral("groupBoxNoise"));
    auto* noiseGrid = new QGridLayout(noise);
    spinBoxFreq = FrequencyBox(noise, "spinBoxFreq");
    comboFilterOrder = new QComboBox(noise);
    comboFilterOrder->setObjectName(QStringLiteral("comboFilterOrder"));
    spinBoxBW = FrequencyBox(noise, "spinBoxBW");
    btnOKNoiseFilter = Button(noise, "btnOKNoiseFilter", tr("确定"));
    noiseGrid->addWidget(new QLabel(tr("中心频率："), noise), 0, 0);
    noiseGrid->addWidget(spinBoxFreq, 0, 1);
    noiseGrid->addWidget(new QLabel(QStringLiteral("Hz"), noise), 0, 2);
    noiseGrid->addWidget(new QLabel(tr("滤波阶数："), noise), 1, 0);
    noiseGrid->addWidget(comboFilterOrder, 1, 1);
    noiseGrid->addWidget(new QLabel(tr("噪声带宽："), noise), 2, 0);
    noiseGrid->addWidget(spinBoxBW, 2, 1);
    noiseGrid->addWidget(new QLabel(QStringLiteral("2×ΔHz"), noise), 2, 2);
    noiseGrid->addWidget(btnOKNoiseFilter, 3, 1, 1, 2, Qt::AlignRight);
    root->addWidget(noise);

    auto* analog = new QGroupBox(tr("图像调整(模拟)"), this);
    analog->setObjectName(QStringLiteral("groupBoxAnalog"));
    auto* analogLayout = new QVBoxLayout(analog);
    // Each entry holds the addresses of the member pointers that the loop below fills, so both
    // converters share one piece of layout code. The numeric column is the slider's starting
    // position, which load() replaces with the stored value.
    const struct {
        const char* title;
        const char* zoom;
        const char* zoomLabel;
        const char* bright;
        const char* brightLabel;
        int brightForm;
        QSlider** zoomOut;
        QLabel** zoomLabelOut;
        QSlider** brightOut;
        QLabel** brightLabelOut;
    } adcs[] = {
        {"ADC1", "sliderZoomADC1", "labelZoomADC1", "sliderBrightADC1", "labelBrightADC1", 1, &sliderZoomADC1,
         &labelZoomADC1, &sliderBrightADC1, &labelBrightADC1},
        {"ADC2", "sliderZoomADC2", "labelZoomADC2", "sliderBrightADC2", "labelBrightADC2", 0, &sliderZoomADC2,
         &labelZoomADC2, &sliderBrightADC2, &labelBrightADC2},
    };
    for (const auto& a : adcs) {
        auto* group = new QGroupBox(QLatin1String(a.title), analog);
        auto* grid = new QGridLayout(group);
        *a.zoomOut = Slider(group, a.zoom, 0, 100, 0);
        *a.zoomLabelOut = ValueLabel(group, a.zoomLabel);
        *a.brightOut = Slider(group, a.bright, 0, 100, a.brightForm);
        *a.brightLabelOut = ValueLabel(group, a.brightLabel);
        AddSliderRow(grid, 0, tr("对比度："), *a.zoomOut, *a.zoomLabelOut);
        AddSliderRow(grid, 1, tr("亮度："), *a.brightOut, *a.brightLabelOut);
        analogLayout->addWidget(group);
    }
    root->addWidget(analog);

    auto* buttons = new QHBoxLayout;
    btnOKBrightContrast = Button(this, "btnOKBrightContrast", tr("确定"));
    btnCancelBrightContrast = Button(this, "btnCancelBrightContrast", tr("取消"));
    buttons->addStretch(1);
    buttons->addWidget(btnOKBrightContrast);
    buttons->addWidget(btnCancelBrightContrast);
    root->addLayout(buttons);

    setFixedSize(kFormSize);
    setWindowTitle(tr("图像调整"));
    // Connects the on_..._valueChanged and on_..._clicked slots by object name. It has to run
    // after the children are created and named; renaming a slider or button without its slot would
    // silently break the connection.
    QMetaObject::connectSlotsByName(this);
}

// Fills all the fields first, then the labels, then the sliders. The order matters because a
// slider that moves calls store(), which writes every field: if the fields were filled one by one
// along with the sliders, the first store would write defaults over values not yet loaded.
void ImageAdjustWidget::load() {
    Travine::STRUCT_BRIGHT_CONTRAST_PARAM kernel;
    Images()->GetBrightContrastParam(&kernel);
    m_sKernelRight = kernel.m_sRight;
    m_sKernelContrast = kernel.m_sContrast;
    // Each value as its slider will stand: a stored value out of range opens clamped.
    m_iBright = Clamped(horizontalSliderBright, kernelToSlider(kernel.m_sRight));
    m_iContrast = Clamped(horizontalSliderContrast, kernelToSlider(kernel.m_sContrast));
    m_iRedFactor = Clamped(sliderRedFactor, kernel.m_sRedFactor);
    m_iZoomADC1 = Clamped(sliderZoomADC1, kernel.m_sZoomADC1);
    m_iZoomADC2 = Clamped(sliderZoomADC2, kernel.m_sZoomADC2);
    m_iBrightADC1 = Clamped(sliderBrightADC1, kernel.m_sBrightADC1);
    m_iBrightADC2 = Clamped(sliderBrightADC2, kernel.m_sBrightADC2);
    const struct {
        int value;
        QLabel* label;
        QSlider* slider;
    } rows[] = {
        {m_iBright, labelBright, horizontalSliderBright},   {m_iContrast, labelContrast, horizontalSliderContrast},
        {m_iRedFactor, labelRedFactor, sliderRedFactor},     {m_iZoomADC1, labelZoomADC1, sliderZoomADC1},
        {m_iZoomADC2, labelZoomADC2, sliderZoomADC2},        {m_iBrightADC1, labelBrightADC1, sliderBrightADC1},
        {m_iBrightADC2, labelBrightADC2, sliderBrightADC2},
    };
    // The labels are set directly because a slider that already stands at the loaded value emits
    // no valueChanged, and its label would keep the initial text "100".
    for (const auto& r : rows) r.label->setText(QString::number(r.value));
    // A slider that moves stores the loaded values again (the digital ones as the kernel has them).
    m_bLoading = true;
    for (const auto& r : rows) r.slider->setValue(r.value);
    m_bLoading = false;

    const Travine::STRUCT_NOISE_FILTER_PARAM noise = Images()->GetNoiseFilterParam();
    spinBoxFreq->setValue(noise.m_dbCenterFrequency);
    spinBoxBW->setValue(noise.m_dbNoiseBandwidth);
    // An order outside 2 to 6 is not found; the index is then -1 and the box shows no selection.
    comboFilterOrder->setCurrentIndex(comboFilterOrder->findText(QString::number(noise.m_iFilterOrder)));
}

// Passes the kernel one complete record, whichever value changed. With a kernel brightness of 64
// shown as 75, moving another slider stores 64 again; moving brightness itself to 76 stores 26 *
// 127 / 50 = 66.
void ImageAdjustWidget::store() {
    Travine::STRUCT_BRIGHT_CONTRAST_PARAM p;
    p.m_sRight = m_bBrightMoved ? int16_t(sliderToKernel(m_iBright)) : m_sKernelRight;
    p.m_sContrast = m_bContrastMoved ? int16_t(sliderToKernel(m_iContrast)) : m_sKernelContrast;
    p.m_sRedFactor = int16_t(m_iRedFactor);
    p.m_sZoomADC1 = int16_t(m_iZoomADC1);
    p.m_sBrightADC1 = int16_t(m_iBrightADC1);
    p.m_sZoomADC2 = int16_t(m_iZoomADC2);
    p.m_sBrightADC2 = int16_t(m_iBrightADC2);
    Images()->SetBrightContrastParam(p);
}

// The field must be assigned before the store, which reads the fields and not the sliders.
void ImageAdjustWidget::changed(int& field, QLabel* label, int value) {
    field = value;
    label->setText(QString::number(value));
    store();
}

void ImageAdjustWidget::slotBrightSliderValueChanged(int value) {
    // The flag is set before changed(), because the store made there already depends on it. Once
    // set it stays set, so moving the slider back to its old position stores the converted value
    // and not the original one.
    if (!m_bLoading) m_bBrightMoved = true;
    changed(m_iBright, labelBright, value);
}

void ImageAdjustWidget::slotContrastSliderValueChanged(int value) {
    if (!m_bLoading) m_bContrastMoved = true;
    changed(m_iContrast, labelContrast, value);
}

void ImageAdjustWidget::on_sliderRedFactor_valueChanged(int value) { changed(m_iRedFactor, labelRedFactor, value); }

void ImageAdjustWidget::on_sliderZoomADC1_valueChanged(int value) { changed(m_iZoomADC1, labelZoomADC1, value); }

void ImageAdjustWidget::on_sliderBrightADC1_valueChanged(int value) {
    changed(m_iBrightADC1, labelBrightADC1, value);
}

void ImageAdjustWidget::on_sliderZoomADC2_valueChanged(int value) { changed(m_iZoomADC2, labelZoomADC2, value); }

void ImageAdjustWidget::on_sliderBrightADC2_valueChanged(int value) {
    changed(m_iBrightADC2, labelBrightADC2, value);
}

// Applies the filter and leaves the window open, so settings can be tried one after another. The
// confirm button for brightness and contrast calls it as well.
void ImageAdjustWidget::on_btnOKNoiseFilter_clicked() {
    Travine::STRUCT_NOISE_FILTER_PARAM p;
    p.m_dbCenterFrequency = spinBoxFreq->value();
    p.m_dbNoiseBandwidth = spinBoxBW->value();
    p.m_iFilterOrder = comboFilterOrder->currentText().toInt();  // 0 with no item selected
    Images()->ApplyNoiseFilterParam(p);
}

void ImageAdjustWidget::on_btnOKBrightContrast_clicked() {
    on_btnOKNoiseFilter_clicked();
    // No store is needed here, since every slider move has already stored its value.
    Images()->SendBrightContrastParam();
    close();
}
