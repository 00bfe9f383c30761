#pragma once
// ScanFieldAdjustPanel: the scan-field correction of one field kind (main or sub): the gain,
// offset and rotation in force (labels) and the operator's correction factors (spin boxes), the
// marks' comments of the last calculation, and the beam park position. "获取标记" calculates the
// correction from the mark field (a box "获取标记失败：..." when no usable marks give one),
// "发送" has the kernel fold the factors in and send them (a box with the reason when the kernel
// refuses: a write-field size not above 0, the link down), "重置" (after a question) restores the
// identity and sends it (the same box, and nothing changed, when that send fails), "修改" opens
// the park editor.
// The values shown are always the kernel's.
//
// Kind: taken from GlobalManager::calibrateKind at construction and selected in the kernel then.
// A panel whose kind was set by setFieldKind (a calibration window's) selects it again before
// each calculate, send and reset, so that another panel's selection never decides what it acts
// on.
//
// Listening: the relay has one scan-field listener slot. Each panel takes it at construction;
// when the panel holding it is destroyed, the newest remaining panel takes it back. The
// destructor leaves the relay first, so no delivery reaches a panel being destroyed. Callbacks
// come on any thread and only emit queued signals; the mark text travels in the signal.

#include "exposure/ScanFieldAdjust.h"

#include <QString>
#include <QWidget>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTextEdit;

class ScanFieldAdjustPanel : public QWidget, public Travine::ITravineScanFieldAdjustUIEvent {
    Q_OBJECT
public:
    explicit ScanFieldAdjustPanel(QWidget* parent = nullptr);
    ~ScanFieldAdjustPanel() override;

    // Stores the kind (true: main field), selects it in the kernel and refreshes the park labels.
    void setFieldKind(bool mainField);
    bool isMainField() const { return m_bMainField; }
    // The marks' comments last received (empty after a send, a reset or a kind selection).
    QString markText() const { return m_strMarkText; }

    // Relay callbacks (any thread).
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override;
    void UpdateBeamParkPositionEvent() override;

signals:
    void sigUpdateScanFieldAdjustParamEvent(const QString& text);
    void sigUpdateBeamParkPositionEvent();

public slots:
    // Stores a park position of the panel's kind, each value cut to the kind's limit; the other
    // kind's pair stays.
    void setBeamParkPosition(uint u, uint v);
    // Menu commands: refresh only; send as "发送"; reset after the question, emptying the marks.
    void getSign();
    void sendReviseParam();
    void resetReviseParam();

private slots:
    void on_getFlagBtn_clicked();
    void on_resetBtn_clicked();
    void on_sendBtn_clicked();
    void on_modifyBtn_clicked();
    void slotUpdateScanFieldAdjustParamEvent(const QString& text);
    void slotUpdateBeamParkPositionEvent();

private:
    void setupUi();
    void refreshParams();
    void refreshBeamPark();
    void selectKind();
    // Before a kernel action: a calibration window's panel selects its kind again.
    void selectOwnKind();
    void send();
    // The box of a send the kernel refused, with its reason.
    void reportRefusedSend();
    // Asks first; true when the reset was made and sent.
    bool reset();

    bool m_bMainField = false;
    bool m_bKindSet = false;  // set by setFieldKind
    QString m_strMarkText;

    QLabel* m_addLabU = nullptr;
    QLabel* m_addLabV = nullptr;
    QLabel* m_deltaLabU = nullptr;
    QLabel* m_deltaLabV = nullptr;
    QLabel* m_rotateLabU = nullptr;
    QLabel* m_rotateLabV = nullptr;
    QDoubleSpinBox* m_addU = nullptr;
    QDoubleSpinBox* m_addV = nullptr;
    QDoubleSpinBox* m_deltaUBox = nullptr;
    QDoubleSpinBox* m_deltaVBox = nullptr;
    QDoubleSpinBox* m_rotateUBox = nullptr;
    QDoubleSpinBox* m_rotateVBox = nullptr;
    QTextEdit* m_flagEdit = nullptr;
    QPushButton* m_getFlagBtn = nullptr;
    QPushButton* m_resetBtn = nullptr;
    QPushButton* m_sendBtn = nullptr;
    QLabel* m_beamParkU = nullptr;
    QLabel* m_beamParkV = nullptr;
    QPushButton* m_modifyBtn = nullptr;
};
