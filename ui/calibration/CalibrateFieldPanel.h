#pragma once
// CalibrateFieldPanel: the main- or sub-field calibration window's content. On the left a
// write-field image panel (widget_scan) with its own kernel image of the field kind; on the
// right two tabs: "校场" with the scan buttons, brightness, contrast and speed (slider and spin
// box that follow each other), the channel boxes ("软件", "ADC1", "ADC2"), the scan speed
// window's button and the embedded scan-field correction panel (widget_calibrate); "动态聚焦"
// with the scan buttons, the mark navigation and the dynamic stigmator and focus sliders.
//
// Every slider change reaches the kernel once through the write-field image facade: brightness
// and contrast for the channel of the checked box (the software channel is stored, an analog
// converter's value stored and sent), the speed level, the focus and the stigmator. Loading
// the software channel's values stores nothing: the kernel's scale (-127 to 127) does not map
// back onto itself through the slider's 0 to 100, so a store while loading would drift the
// kept value on every opening.
//
// The scan and mark buttons go through the function-module manager, which finds this window
// as the active "calibrateField" sub-window and reads the image through the accessors below.
// "上一标记" and "下一标记" are enabled exactly while the kernel holds mark fields. Closing is
// refused while the image scans; the image panel destroys the kernel image when the window
// goes. GUI thread only.

#include <DrawSurface.h>

#include <QWidget>

#include <cstdint>

class ImageDrawWidget;
class ImageTree;
class MarkFieldImagePanel;
class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class ScanFieldAdjustPanel;

class CalibrateFieldPanel : public QWidget {
    Q_OBJECT
public:
    // subField 0: the main field ("主场校准", kernel field kind 1); any other value the sub field
    // ("子场校准", kind 0). The parent (the MDI sub-window) takes the title.
    explicit CalibrateFieldPanel(int subField, QWidget* parent = nullptr);

    // 0 main field, 1 sub field, as given to the constructor.
    int fieldKind() const { return m_iSubField; }
    // 0 software (digital), 1 analog converter 1, 2 analog converter 2.
    int channel() const { return m_iChannel; }

    // The embedded image panel's image (0: none), device context, tree and picture widget.
    int32_t writeFieldImageId() const;
    platform::DrawSurface* imageDC() const;
    ImageTree* imageTree() const;
    ImageDrawWidget* imageDrawWidget() const;

    // Shows the kernel's brightness and contrast of the checked channel and its speed level.
    void loadScanSettings();
    // Shows the kernel's focus and stigmator without storing them and has the kernel send them.
    void loadDynamicFocus();
    // Enables the previous and next mark buttons while the kernel holds mark fields.
    void refreshMarkButtons();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void on_btn_scan_sigle_clicked();
    void on_btn_scan_cyclic_clicked();
    void on_btn_scan_stop_clicked();
    void on_btn_start_clicked();
    void on_btn_single_clicked();
    void on_btn_pre_clicked();
    void on_btn_next_clicked();
    void on_checkBox_soft_toggled(bool checked);
    void on_checkBox_hard_1_toggled(bool checked);
    void on_checkBox_hard_2_toggled(bool checked);
    void on_slider_brightness_valueChanged(int value);
    void on_slider_contrast_valueChanged(int value);
    void on_slider_speed_valueChanged(int value);
    void on_slider_dsx_valueChanged(int value);
    void on_slider_dsy_valueChanged(int value);
    void on_slider_df_valueChanged(int value);

private:
    void setupUi();
    void setupCalibrateTab();
    void setupDynamicTab();
    // Brightness and contrast of the software channel are not stored while loading.
    bool skipStore() const { return m_bLoadingScan && m_iChannel == 0; }

    int m_iSubField = 0;
    int m_iChannel = 0;
    bool m_bLoadingScan = false;

    // The form.
    MarkFieldImagePanel* widget_scan = nullptr;
    QTabWidget* tabWidget = nullptr;
    QWidget* tab_calibrate = nullptr;
    QGroupBox* group_scan = nullptr;
    QPushButton* btn_scan_sigle = nullptr;
    QPushButton* btn_scan_cyclic = nullptr;
    QPushButton* btn_scan_stop = nullptr;
    QGroupBox* groupBox = nullptr;
    QSlider* slider_brightness = nullptr;
    QSpinBox* spinBox_brightness = nullptr;
    QSlider* slider_contrast = nullptr;
    QSpinBox* spinBox_contrast = nullptr;
    QSlider* slider_speed = nullptr;
    QSpinBox* spinBox_speed = nullptr;
    QCheckBox* checkBox_soft = nullptr;
    QCheckBox* checkBox_hard_1 = nullptr;
    QCheckBox* checkBox_hard_2 = nullptr;
    QPushButton* btn_speed_setting = nullptr;
    ScanFieldAdjustPanel* widget_calibrate = nullptr;
    QWidget* tab_dynamic = nullptr;
    QPushButton* btn_start = nullptr;
    QPushButton* btn_single = nullptr;
    QPushButton* btn_pre = nullptr;
    QPushButton* btn_next = nullptr;
    QSlider* slider_dsx = nullptr;
    QSpinBox* spinBox_dsx = nullptr;
    QSlider* slider_dsy = nullptr;
    QSpinBox* spinBox_dsy = nullptr;
    QSlider* slider_df = nullptr;
    QSpinBox* spinBox_df = nullptr;
};
