/*
 * Builds the calibration window for one field kind, with the scan image on the left and tabs for
 * scan settings and dynamic focus on the right, and ties its controls to the kernel interfaces. A
 * spin box and its slider mirror each other, and the slider's slot is the one that stores a value.
 * Loading goes the other way, with guards against storing values just read. Scan and mark buttons
 * pass their requests to FuncModuleMgr, whose signals in turn refresh the mark buttons. The
 * constructor's order matters: widgets and named slots first, then the coupling, then the loading
 * that depends on it.
 */
#include "CalibrateFieldPanel.h"

#include "MarkFieldImagePanel.h"
#include "ScanningClosePrompt.h"
#include "ScanFieldAdjustPanel.h"
#include "interface/MarkFieldInterface.h"
#include "interface/WriteFieldImageInterface.h"
#include "shell/FuncModuleMgr.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

using Travine::CTravineMarkFieldInterface;
using Travine::CTravineWriteFieldImageInterface;

namespace {

CTravineWriteFieldImageInterface* Images() { return CTravineWriteFieldImageInterface::GetInstance(); }

// The form's sizes before the constructor fixes the window's.
constexpr QSize kScanFormSize(534, 517);
// Only a starting geometry: the constructor moves the tabs to the image's right edge and sets
// their width from the calibration panel.
constexpr QRect kTabFormGeometry(530, 0, 471, 521);
// Just below the scan settings box, which starts at y = 62 and is 125 high, so it ends at 187.
constexpr QPoint kCalibratePos(0, 190);

// The object name is functional: connectSlotsByName matches it against the on_<name>_<signal>
// slots, so a renamed button loses its slot without a compile error.
QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

QSlider* Slider(QWidget* parent, const char* name, int min, int max, int value) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QLatin1String(name));
    // The range comes before the value. Qt's default range ends at 99, so a start value such as
    // 32767 would otherwise be cut to 99.
    s->setRange(min, max);
    s->setValue(value);
    s->setTickPosition(QSlider::TicksAbove);
    return s;
}

QSpinBox* SpinBox(QWidget* parent, const char* name, int min, int max, int value) {
    auto* b = new QSpinBox(parent);
    b->setObjectName(QLatin1String(name));
    b->setRange(min, max);
    b->setValue(value);
    return b;
}

QLabel* RowLabel(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

QCheckBox* ChannelBox(QWidget* parent, const char* name, const QString& text) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(QLatin1String(name));
    // Makes check boxes with the same parent behave like radio buttons: checking one unchecks the
    // others, and the checked one cannot be cleared by clicking it.
    c->setAutoExclusive(true);
    return c;
}

// Each control moves the other; a value reaches the slider's slot once.
void Couple(QSpinBox* box, QSlider* slider) {
    // The pair does not loop, because setValue with the current value emits nothing: box to 40
    // moves the slider to 40, whose call back to the box changes nothing. This needs equal ranges
    // on both sides, or a clamped value would bounce back.
    QObject::connect(box, &QSpinBox::valueChanged, slider, &QSlider::setValue);
    QObject::connect(slider, &QSlider::valueChanged, box, &QSpinBox::setValue);
}

// The kernel's digital value (-127 to 127) on the slider's scale (0 to 100).
int SoftwareToSlider(int16_t kernel) { return int16_t(kernel * 50 / 127) + 50; }

}  // namespace

CalibrateFieldPanel::CalibrateFieldPanel(int subField, QWidget* parent) : QWidget(parent), m_iSubField(subField) {
    // Sub-field index 0 stands for the main field; any other value opens the window for a sub
    // field.
    const bool mainField = subField == 0;
    m_iChannel = 0;
    setupUi();
    widget_calibrate->setFieldKind(mainField);
    // The title goes to the parent because this panel sits inside that window; without a parent no
    // title is set for the field kind.
    if (parentWidget()) parentWidget()->setWindowTitle(mainField ? tr("主场校准") : tr("子场校准"));
    widget_scan->createWriteFieldImage(mainField ? 1 : 0);

    FuncModuleMgr* mgr = FuncModuleMgr::instance();
    // Queued, so the manager's slot runs from the event loop after the emitting code has returned,
    // not in the middle of it.
    connect(widget_scan, &MarkFieldImagePanel::sigScanOverEvent, mgr, &FuncModuleMgr::slotScanOverEvent,
            Qt::QueuedConnection);
    connect(mgr, &FuncModuleMgr::sigActiveWFIPanel, widget_scan, &MarkFieldImagePanel::slotActiveWFIPanel);
    connect(btn_speed_setting, &QPushButton::clicked, mgr, &FuncModuleMgr::slotScanSpeedSet);
    Couple(spinBox_brightness, slider_brightness);
    Couple(spinBox_contrast, slider_contrast);
    Couple(spinBox_speed, slider_speed);
    Couple(spinBox_dsx, slider_dsx);
    Couple(spinBox_dsy, slider_dsy);
    Couple(spinBox_df, slider_df);
    // The manager's mark signals come from kernel threads: queued to this one by the context.
    connect(tabWidget, &QTabWidget::currentChanged, this, [this] { refreshMarkButtons(); });
    connect(mgr, &FuncModuleMgr::sigRefreshMarkFieldListEvent, this, [this] { refreshMarkButtons(); });
    connect(mgr, &FuncModuleMgr::sigHighlightSelectedMarkEvent, this, [this] { refreshMarkButtons(); });

    widget_scan->initWriteFieldImage(0);

    // The final layout is measured from the widgets as they are now. The image has been created by
    // this point, so a size change it caused is taken into account.
    tabWidget->setFixedWidth(widget_calibrate->width() + 10);
    tabWidget->move(widget_scan->width(), 0);
    setFixedSize(widget_scan->width() + tabWidget->width(), std::max(widget_scan->height(), tabWidget->height()));

    // Loading comes after the coupling because loadScanSettings sets only the spin boxes and
    // relies on the connections to move the sliders.
    loadScanSettings();
    loadDynamicFocus();
    refreshMarkButtons();
}

void CalibrateFieldPanel::setupUi() {
    setObjectName(QStringLiteral("CalibrateFieldPanel"));
    setWindowTitle(QStringLiteral("CalibrateFieldPanel"));

    // The form only: the constructor adds the image of the window's field kind.
    widget_scan = new MarkFieldImagePanel(this);
    widget_scan->setObjectName(QStringLiteral("widget_scan"));
    widget_scan->setGeometry(QRect(QPoint(0, 0), kScanFormSize));

    tabWidget = new QTabWidget(this);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));
    tabWidget->setGeometry(kTabFormGeometry);
    // Created without a parent; addTab below takes the page into the tab widget, and from then on
    // the panel owns it.
    tab_calibrate = new QWidget;
    tab_calibrate->setObjectName(QStringLiteral("tab_calibrate"));
    tab_dynamic = new QWidget;
    tab_dynamic->setObjectName(QStringLiteral("tab_dynamic"));
    setupCalibrateTab();
    setupDynamicTab();
    tabWidget->addTab(tab_calibrate, tr("校场"));
    tabWidget->addTab(tab_dynamic, tr("动态聚焦"));
    tabWidget->setCurrentIndex(0);

    // Must follow both addTab calls, since only descendants of this panel are searched. It also
    // comes after the initial values are set, so building the form stores nothing in the kernel.
    QMetaObject::connectSlotsByName(this);
}

void CalibrateFieldPanel::setupCalibrateTab() {
    group_scan = new QGroupBox(tr("操作"), tab_calibrate);
    group_scan->setObjectName(QStringLiteral("group_scan"));
    group_scan->setGeometry(5, 5, 350, 55);
    auto* scanRow = new QHBoxLayout(group_scan);
    // The box is only 55 pixels high: the style's default margins left the buttons a few
    // pixels of height at the program's font, their texts unreadable.
    scanRow->setContentsMargins(6, 2, 6, 2);
    // The spelling of the name has to stay as it is in on_btn_scan_sigle_clicked, or the button
    // does nothing.
    btn_scan_sigle = Button(group_scan, "btn_scan_sigle", tr("单次扫描"));
    btn_scan_cyclic = Button(group_scan, "btn_scan_cyclic", tr("连续扫描"));
    btn_scan_stop = Button(group_scan, "btn_scan_stop", tr("停止扫描"));
    scanRow->addWidget(btn_scan_sigle);
    scanRow->addWidget(btn_scan_cyclic);
    scanRow->addWidget(btn_scan_stop);

    groupBox = new QGroupBox(tr("扫描设置"), tab_calibrate);
    groupBox->setObjectName(QStringLiteral("groupBox"));
    groupBox->setGeometry(5, 62, 350, 125);
    auto* settings = new QVBoxLayout(groupBox);
    settings->setContentsMargins(6, 4, 6, 4);
    settings->setSpacing(2);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(2);
    slider_brightness = Slider(groupBox, "slider_brightness", 0, 100, 50);
    spinBox_brightness = SpinBox(groupBox, "spinBox_brightness", 0, 100, 0);
    slider_contrast = Slider(groupBox, "slider_contrast", 0, 100, 50);
    spinBox_contrast = SpinBox(groupBox, "spinBox_contrast", 0, 100, 0);
    slider_speed = Slider(groupBox, "slider_speed", 1, 9, 3);
    // Qt's default page step is 10, which would jump across the whole range of 1 to 9 in one go.
    slider_speed->setPageStep(1);
    spinBox_speed = SpinBox(groupBox, "spinBox_speed", 1, 9, 1);
    grid->addWidget(RowLabel(groupBox, "label", tr("亮  度:")), 0, 0);
    grid->addWidget(slider_brightness, 0, 1);
    grid->addWidget(spinBox_brightness, 0, 2);
    grid->addWidget(RowLabel(groupBox, "label_2", tr("对比度:")), 1, 0);
    grid->addWidget(slider_contrast, 1, 1);
    grid->addWidget(spinBox_contrast, 1, 2);
    grid->addWidget(RowLabel(groupBox, "label_3", tr("速  度:")), 2, 0);
    grid->addWidget(slider_speed, 2, 1);
    grid->addWidget(spinBox_speed, 2, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 4);
    grid->setColumnStretch(2, 1);
    settings->addLayout(grid);
    auto* channels = new QHBoxLayout;
    checkBox_soft = ChannelBox(groupBox, "checkBox_soft", tr("软件"));
    // Checked before the slots are connected, so this does not trigger a load; the constructor
    // loads the software channel later.
    checkBox_soft->setChecked(true);
    checkBox_hard_1 = ChannelBox(groupBox, "checkBox_hard_1", QStringLiteral("ADC1"));
    checkBox_hard_2 = ChannelBox(groupBox, "checkBox_hard_2", QStringLiteral("ADC2"));
    btn_speed_setting = Button(groupBox, "btn_speed_setting", tr("速度设置"));
    channels->addWidget(checkBox_soft);
    channels->addWidget(checkBox_hard_1);
    channels->addWidget(checkBox_hard_2);
    channels->addStretch(1);
    channels->addWidget(btn_speed_setting);
    settings->addLayout(channels);

    widget_calibrate = new ScanFieldAdjustPanel(tab_calibrate);
    widget_calibrate->setObjectName(QStringLiteral("widget_calibrate"));
    widget_calibrate->move(kCalibratePos);
}

void CalibrateFieldPanel::setupDynamicTab() {
    auto* root = new QVBoxLayout(tab_dynamic);
    auto* buttons = new QHBoxLayout;
    btn_start = Button(tab_dynamic, "btn_start", tr("开始"));
    btn_single = Button(tab_dynamic, "btn_single", tr("单扫"));
    btn_pre = Button(tab_dynamic, "btn_pre", tr("上一标记"));
    btn_next = Button(tab_dynamic, "btn_next", tr("下一标记"));
    for (QPushButton* b : {btn_start, btn_single, btn_pre, btn_next}) buttons->addWidget(b);
    root->addLayout(buttons);

    auto* grid = new QGridLayout;
    // Each row names its controls and points to the members that receive them, so one loop can
    // build the three lines and fill the fields. Another row needs a slot matching its slider name
    // before its value is stored.
    const struct {
        const char* label;
        QString text;
        const char* slider;
        const char* box;
        QSlider** sliderOut;
        QSpinBox** boxOut;
    } rows[] = {
        {"label_7", tr("动态消像散X:"), "slider_dsx", "spinBox_dsx", &slider_dsx, &spinBox_dsx},
        {"label_12", tr("动态消像散Y:"), "slider_dsy", "spinBox_dsy", &slider_dsy, &spinBox_dsy},
        {"label_10", tr("动态聚焦:"), "slider_df", "spinBox_df", &slider_df, &spinBox_df},
    };
    // Sliders and boxes share the range 0 to 65535 and start near the middle; loadDynamicFocus
    // replaces these values before the constructor ends.
    int row = 0;
    for (const auto& r : rows) {
        *r.sliderOut = Slider(tab_dynamic, r.slider, 0, 65535, 32767);
        (*r.sliderOut)->setTickInterval(512);
        *r.boxOut = SpinBox(tab_dynamic, r.box, 0, 65535, 32767);
        grid->addWidget(RowLabel(tab_dynamic, r.label, r.text), row, 0);
        grid->addWidget(*r.sliderOut, row, 1);
        grid->addWidget(*r.boxOut, row, 2);
        ++row;
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(2, 1);
    root->addLayout(grid);

    root->addWidget(RowLabel(tab_dynamic, "label_13", tr("DF/DS导出:")), 0, Qt::AlignLeft);
    root->addWidget(RowLabel(tab_dynamic, "label_14", tr("DF/DS导入:")), 0, Qt::AlignLeft);
    root->addWidget(RowLabel(tab_dynamic, "label_15", tr("网表数据导入:")), 0, Qt::AlignLeft);
    root->addStretch(1);
}

// ---- image accessors ----

int32_t CalibrateFieldPanel::writeFieldImageId() const { return int32_t(widget_scan->writeFieldImageId()); }

platform::DrawSurface* CalibrateFieldPanel::imageDC() const { return widget_scan->imageDC(); }

ImageTree* CalibrateFieldPanel::imageTree() const { return widget_scan->imageTree(); }

ImageDrawWidget* CalibrateFieldPanel::imageDrawWidget() const { return widget_scan->imageDrawWidget(); }

// ---- loading ----

void CalibrateFieldPanel::loadScanSettings() {
    Travine::STRUCT_BRIGHT_CONTRAST_PARAM bright;
    // One call returns the values of all three channels, and the checked box decides which pair is
    // shown.
    Images()->GetBrightContrastParam(&bright);
    // Up only while brightness and contrast are filled in, since moving those boxes also runs the
    // slider slots. It is down again before the speed is set.
    m_bLoadingScan = true;
    if (checkBox_soft->isChecked()) {
        // Channel 0 is the software adjustment, 1 is ADC1 and 2 is ADC2. It is set before the
        // boxes because the slider slots pass it on with the value.
        m_iChannel = 0;
        // The software values are signed and need converting: -127 shows as 0, 0 as 50, 64 as 75
        // and 127 as 100. The ADC values are shown as they come.
        spinBox_brightness->setValue(SoftwareToSlider(bright.m_sRight));
        spinBox_contrast->setValue(SoftwareToSlider(bright.m_sContrast));
    } else if (checkBox_hard_1->isChecked()) {
        m_iChannel = 1;
        spinBox_brightness->setValue(bright.m_sBrightADC1);
        spinBox_contrast->setValue(bright.m_sZoomADC1);
    } else {
        m_iChannel = 2;
        spinBox_brightness->setValue(bright.m_sBrightADC2);
        spinBox_contrast->setValue(bright.m_sZoomADC2);
    }
    m_bLoadingScan = false;

    Travine::STRUCT_SCAN_SPEED_PARAM speed;
    Images()->GetScanSpeedParam(&speed);
    // The kernel's level counts from 0 and the control from 1, so level 2 shows as 3.
    spinBox_speed->setValue(speed.SpeedLevel + 1);
}

void CalibrateFieldPanel::loadDynamicFocus() {
    Travine::STRUCT_DYNAMIC_FOCUS_PARAM focus;
    Images()->GetDynamicFocusParam(&focus);
    // With signals on, setting the first slider would store its value while the rest still show
    // old ones. Blocking also cuts the link between slider and box, which is why both are set
    // explicitly below.
    QWidget* const controls[] = {slider_dsx, spinBox_dsx, slider_dsy, spinBox_dsy, slider_df, spinBox_df};
    bool wasBlocked[std::size(controls)];
    for (size_t i = 0; i < std::size(controls); ++i) wasBlocked[i] = controls[i]->blockSignals(true);
    // Values above an int's range (never from the kernel, which keeps 0 to 65535) clamp to the top.
    const auto value = [](uint32_t v) { return int(std::min<uint32_t>(v, 65535)); };
    slider_dsx->setValue(value(focus.DynamicAstigX));
    spinBox_dsx->setValue(value(focus.DynamicAstigX));
    slider_dsy->setValue(value(focus.DynamicAstigY));
    spinBox_dsy->setValue(value(focus.DynamicAstigY));
    slider_df->setValue(value(focus.DynamicFocus));
    spinBox_df->setValue(value(focus.DynamicFocus));
    // No slider slot runs during the load, so this explicit call is what sends the parameters.
    Images()->SendDynamicFocusParam();
    // Restores the earlier state instead of simply unblocking, so a block set by a caller
    // survives.
    for (size_t i = 0; i < std::size(controls); ++i) controls[i]->blockSignals(wasBlocked[i]);
}

// Stepping needs at least one mark. The list is read afresh on each call, so the signals that lead
// here need to carry no data.
void CalibrateFieldPanel::refreshMarkButtons() {
    Travine::MarkFieldMap marks;
    CTravineMarkFieldInterface::GetInstance()->GetMarkFieldMap(&marks);
    const bool any = !marks.empty();
    btn_pre->setEnabled(any);
    btn_next->setEnabled(any);
}

// ---- scans and marks ----

void CalibrateFieldPanel::on_btn_scan_sigle_clicked() { FuncModuleMgr::instance()->SingleScanSign(); }

void CalibrateFieldPanel::on_btn_scan_cyclic_clicked() { FuncModuleMgr::instance()->CircelScanSign(); }

void CalibrateFieldPanel::on_btn_scan_stop_clicked() { FuncModuleMgr::instance()->StopScanSign(); }

void CalibrateFieldPanel::on_btn_start_clicked() { FuncModuleMgr::instance()->CircelScanSign(); }

void CalibrateFieldPanel::on_btn_single_clicked() { FuncModuleMgr::instance()->SingleScanSign(); }

void CalibrateFieldPanel::on_btn_pre_clicked() {
    Travine::MarkFieldMap marks;
    CTravineMarkFieldInterface::GetInstance()->GetMarkFieldMap(&marks);
    // Asked again at the click, because the list can empty between the last refresh and now: the
    // manager's signals arrive queued from other threads.
    if (!marks.empty()) FuncModuleMgr::instance()->lastSign();
    refreshMarkButtons();
}

void CalibrateFieldPanel::on_btn_next_clicked() {
    Travine::MarkFieldMap marks;
    CTravineMarkFieldInterface::GetInstance()->GetMarkFieldMap(&marks);
    if (!marks.empty()) FuncModuleMgr::instance()->nextsign();
    // Brings the buttons in line with the list even when the step was skipped because no mark was
    // left.
    refreshMarkButtons();
}

// ---- settings ----

void CalibrateFieldPanel::on_checkBox_soft_toggled(bool checked) {
    // Changing the channel toggles two boxes, one off and one on. Reacting only to the one turned
    // on loads the settings once.
    if (checked) loadScanSettings();
}

void CalibrateFieldPanel::on_checkBox_hard_1_toggled(bool checked) {
    if (checked) loadScanSettings();
}

void CalibrateFieldPanel::on_checkBox_hard_2_toggled(bool checked) {
    if (checked) loadScanSettings();
}

void CalibrateFieldPanel::on_slider_brightness_valueChanged(int value) {
    // The value goes out on the slider's scale of 0 to 100, together with the channel chosen at
    // the last load; nothing is stored while skipStore() holds it back.
    if (!skipStore()) Images()->SetBrightness(value, m_iChannel);
}

void CalibrateFieldPanel::on_slider_contrast_valueChanged(int value) {
    if (!skipStore()) Images()->SetContrast(value, m_iChannel);
}

// Has no skipStore() check, so a speed that moves the slider during loadScanSettings is passed to
// the kernel as well.
void CalibrateFieldPanel::on_slider_speed_valueChanged(int value) { Images()->SetScanSpeedLevel(value); }

void CalibrateFieldPanel::on_slider_dsx_valueChanged(int value) {
    // The kernel's Y, not the one shown: the window may show a value the kernel refused.
    Travine::STRUCT_DYNAMIC_FOCUS_PARAM focus;
    Images()->GetDynamicFocusParam(&focus);
    // The call takes both axes at once, so the axis that did not move has to be supplied too.
    Images()->SetDynamicStigmatorParam(uint32_t(value), focus.DynamicAstigY);
}

void CalibrateFieldPanel::on_slider_dsy_valueChanged(int value) {
    Travine::STRUCT_DYNAMIC_FOCUS_PARAM focus;
    // Mirror of the X slot: X is read back from the kernel and only Y comes from the slider.
    Images()->GetDynamicFocusParam(&focus);
    Images()->SetDynamicStigmatorParam(focus.DynamicAstigX, uint32_t(value));
}

// Focus has a setter of its own and needs no read-back. The cast cannot meet a negative number
// because the slider starts at 0.
void CalibrateFieldPanel::on_slider_df_valueChanged(int value) { Images()->SetDynamicFocusValue(uint32_t(value)); }

// ---- closing ----

void CalibrateFieldPanel::closeEvent(QCloseEvent* event) {
    // An id of 0 is treated as no image: the kernel is then not asked and the window counts as not
    // scanning. Otherwise the scan state of this window's own image decides, not that of another
    // field window.
    CloseUnlessScanning(event, widget_scan->writeFieldImageId() != 0 && Images()->IsWriteFieldImageScaning(writeFieldImageId()));
}
