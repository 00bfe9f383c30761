#pragma once
// ScanSpeedWidget: the scan speed settings window ("扫描速度设置"). It edits a working copy of
// the kernel's scan speed record: the resolution, the current level (index 0 to 8) and the point
// and line delay (ns) of each of the nine levels. "应用" hands the whole copy to the kernel, which
// takes the resolution and the current level's delays for every write-field image set up
// afterwards; "保存" writes the record the kernel holds (the last one applied, not the unapplied
// edits) to the configuration table. Both report their result in an information box "提示".
// "取消" closes the window and drops what was not applied. GUI thread only; no listener.

#include "imaging/WriteFieldImageWaveFilter.h"

#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

class ScanSpeedWidget : public QWidget {
    Q_OBJECT
public:
    // Loads the kernel's record and shows its resolution, level and the level's two delays.
    explicit ScanSpeedWidget(QWidget* parent = nullptr);

    // The working copy as edited so far.
    const Travine::STRUCT_SCAN_SPEED_PARAM& workingCopy() const { return m_param; }

private slots:
    // The item's text read as a decimal integer becomes the resolution.
    void slotScanResolutionChanged(const QString& text);
    // Makes index the current level and shows its stored pair (index 8 and above: level 9).
    void slotScanSpeedLevelChanged(int index);
    // Store the value as the current level's delay.
    void slotPointDelayChanged(int value);
    void slotLineDelayChanged(int value);
    void on_btnOK_clicked();
    void on_btnSave_clicked();

private:
    void setupUi();
    // The array index of the current level.
    int levelIndex() const;

    QComboBox* m_comboSpeedLevel = nullptr;
    QSpinBox* m_spinPointDelay = nullptr;
    QSpinBox* m_spinLineDelay = nullptr;
    QComboBox* m_comboResolution = nullptr;
    QPushButton* m_btnSave = nullptr;
    QLabel* m_labelNote = nullptr;
    QPushButton* m_btnOK = nullptr;
    QPushButton* m_btnCancel = nullptr;

    Travine::STRUCT_SCAN_SPEED_PARAM m_param;
};
