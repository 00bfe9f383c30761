#pragma once
// WorkTableControllPanel: the operator's stage panel. It moves the stage to a typed target
// (absolute or relative, X/Y or U/V), jogs it by a step, stops and resets it, selects the
// position feedback (grating scale or interferometer) and edits the per-axis speed tables; an
// embedded Coordinates display shows the live coordinates. Every kernel action goes through the
// stage facade: the panel hands it a record (destination, step, speeds), then asks it to act on
// the stored record. Boxes and questions go through the prompt service.
//
// The tab "自定义" keeps named positions (the kernel's list, stored in the exposure database) and
// opens AddWorkTablePosPanel to enter or edit one. The tab "LBC" shows and edits the kernel's
// stage compensation block, triggers its corrections and keeps the block's eleven stored values
// in Dest/Stage/lbcParam.json under the program folder (read once at construction, written
// after "发送" and the two corrections; file trouble is a Qt warning, never a dialog).

#include "stage/StageControlInfoCache.h"

#include <QModelIndex>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

namespace Ui {
class WorkTableControllPanel;
}

class AddWorkTablePosPanel;
class Coordinates;
class FindHomeDialog;
class QCheckBox;
class QDoubleSpinBox;
class QStandardItemModel;

class WorkTableControllPanel : public QWidget {
    Q_OBJECT
public:
    // Sets the parent's window title to "工件台控制" and shows the kernel's destination, step and
    // X speed table.
    explicit WorkTableControllPanel(QWidget* parent = nullptr);
    ~WorkTableControllPanel() override;

    // Wires the stage signals that the log panel relays: tips and LBC origin to this panel, move
    // state and coordinates to the embedded display. All four are queued: a stage event raised
    // on the GUI thread inside a facade call is delivered under the stage manager's listener
    // lock, and the display's refresh calls back into the facade (the cache lock).
    void connectStageEvents(QObject* logPanel);
    // Asks the stage facade once for the driver type (1 PPX50, 2 KDT105, 3 ACS, 4 stage server,
    // 0 none); -1 until asked. Nothing on screen changes.
    void queryStageState();
    int stageType() const { return m_iStageType; }

    Ui::WorkTableControllPanel* form() const { return m_ui.get(); }
    Coordinates* coordinates() const { return m_pCoordinates; }
    bool hasUnsavedSpeed() const { return m_bSpeedUnsaved; }

    // LBC tab. updateLbcView shows the kernel's block (the reverse boxes are set without running
    // their handlers, so the boxes show the stored values); loadLbcParam replaces the block's
    // eleven stored values by the file's (a missing or mistyped key gives 0 or false; an
    // unreadable file, or one above 16 MiB, leaves the block as it was); saveLbcParam writes them through the save
    // helper: false, with the old file kept and a warning box "保存LBC参数失败", when the write fails.
    void updateLbcView();
    void loadLbcParam();
    bool saveLbcParam();
    // Dest/Stage/lbcParam.json under the program folder.
    static QString lbcParamPath();

public slots:
    // Named positions.
    void UpdatePosList();
    void on_posList_clicked(const QModelIndex& current);
    void on_posList_doubleClicked(const QModelIndex& index);
    void on_runBtn_clicked();
    void on_addPosBtn_clicked();
    void on_deletePosBtn_clicked();
    void AddCustomPos(const QString& name, double u, double v);

    // LBC tab.
    void on_btnLbcOK_clicked();
    void on_btnLbcGetAdjustParam_clicked();
    void on_btnLbcGetOrigin_clicked();
    void on_btnLbcReset_clicked();
    void on_btnLbcStatus_clicked();
    void on_btnResetLBCParam_clicked();
    void on_cboxLbcOpen_clicked();
    void on_cboxStagePause_clicked();
    void onReverseGainUStateChanged(int state);
    void onReverseGainVStateChanged(int state);
    void onReverseRotateUStateChanged(int state);
    void onReverseRotateVStateChanged(int state);
    void slotStageControlUpdateLBCOriginParamEvent();

    // Target, step, stop, reset and feedback.
    void XYRadio_toggled(bool checked);
    void UVRadio_toggled(bool checked);
    void SXYRadio_toggled(bool checked);
    void SUVRadio_toggled(bool checked);
    void on_startBtn_clicked();
    void on_clearBtn_clicked();
    void on_upBtn_clicked();
    void on_downBtn_clicked();
    void on_leftBtn_clicked();
    void on_rightBtn_clicked();
    void on_stopBtn_clicked();
    void on_resetBtn_clicked();
    void onLinearToggled(bool checked);
    void onLBCToggled(bool checked);

    // Speed tables.
    void onCheckBoxSpeedXChanged(int state);
    void onCheckBoxSpeedYChanged(int state);
    void onSpinBoxRang1Changed();
    void onSpinBoxRang3Changed();
    void on_btnApply_clicked();
    void on_btnSave_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showDestinationLabels(bool uv);
    void showStepLabels(bool uv);
    void jog(uint16_t direction);
    void switchSpeedAxis(bool toX);
    void showSpeed();

    // Named positions.
    void openPositionWindow(AddWorkTablePosPanel* window);
    // LBC tab.
    void showLbcValues(const Travine::STRUCT_STAGE_LBC_SETTING& lbc);
    void showLbcOrigin(const Travine::STRUCT_STAGE_LBC_SETTING& lbc);
    void reverseChanged(QCheckBox* box, bool Travine::STRUCT_STAGE_LBC_SETTING::*flag,
                        double Travine::STRUCT_STAGE_LBC_SETTING::*stored, QDoubleSpinBox* spin);

    std::unique_ptr<Ui::WorkTableControllPanel> m_ui;
    Coordinates* m_pCoordinates = nullptr;
    QStandardItemModel* m_pPosModel = nullptr;
    std::vector<Travine::StagePosition> m_positions;
    // The speed table of the ticked axis, as shown or last applied.
    Travine::STRUCT_STAGE_SPEED_PARAM m_speed;
    // A speed table was applied to the kernel and not saved since.
    bool m_bSpeedUnsaved = false;
    int m_iStageType = -1;

    // ---- homing: "寻找机械原点" starts the stage's homing run and shows a FindHomeDialog, created
    // on the first homing that starts and reused; the stage's end-of-homing tip, relayed by the
    // log panel, ends its wait.
public slots:
    void on_homeBtn_clicked();
    // Ends the dialog's wait on the two end-of-homing tips; other tips are the log panel's.
    void slotStageControlTipsEvent(const QString& astrTips);

public:
    // The dialog's "中止". A plain method, not a slot: the form has no object of that name, and a
    // slot named like one would be looked up when the form connects its slots by name.
    void on_FindHomeAbort_clicked();
    // Null until the first homing that started.
    FindHomeDialog* findHomeDialog() const { return m_pFindHomeDialog; }

private:
    FindHomeDialog* m_pFindHomeDialog = nullptr;
};
