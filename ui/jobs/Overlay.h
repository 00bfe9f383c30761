#pragma once
// Overlay: the overlay workflow panel ("套刻管理"). It starts the kernel's multi-field exposure
// and, for every field the kernel reports, runs the field's alignment: a new field image, the
// ideal marks lying in the field, one mask per mark, each mask scanned, the scan-field
// correction computed from the scanned marks and sent, and the field released for exposure.
// Besides, it shows the exposure parameters and scan-field values, opens the exposure dialogs,
// and runs the single-field exposures of the batch sequencer with their progress window.
//
// The workflow's mode, running flag and step live in OverlayTaskState, shared with the mode
// choice panel (SelectOverLayTypePanel, a child opened by "套刻") and the sequencer. Each
// signalTask moves the step machine (slotTask) on by one step; how far it goes by itself after
// the masks are created and after they are scanned depends on the mode (confirmContinue).
//
// Threads: the panel is the relay's overlay exposure and scan-field listener. The callbacks
// come on kernel threads (or inside a request on the GUI thread); each only emits a queued
// signal carrying its values, so the field rectangle and the mark list are written on the GUI
// thread. The destructor removes both registrations first, which waits for a running delivery.
//
// The field image and the masks are windows the operator can close: they are held by guarded
// pointers. A mask that went is skipped; an image that went while its field still needed it
// ends the field's sequence with the workflow reset.
//
// The end of a job: a multi-field start runs one job per checked layer, each ending with its own
// "曝光结束"; the run and sigExposureFinished wait for the tip after which the kernel holds no job
// of the start (judged when the kernel raises the tip, so sigExposureFinished comes once per start
// however late the queued tips are handled). A job that ends with "曝光停止" (stopped) or "曝光失败：..." (failed in the kernel) drops the rest
// of the start: the run ends with the workflow reset and sigExposureStopped tells the sequencer.
// The sequencer's single-field exposure (slotStartExposure) exposes every checked layer, one
// start after another: the end of one starts the next, and sigExposureFinished follows the end
// of the last; a later start the kernel refuses ends the run as a stop does.
//
// Boxes go through PromptService. GUI thread only, apart from the listener callbacks.

#include "exposure/ExposureControl.h"
#include "exposure/ScanFieldAdjust.h"
#include "jobs/TaskMark.h"
#include "shell/IdealMark.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class ExposureProgressWidget;
class MarkFieldImagePanel;
class OverlayTaskState;
class RectWidget;
class SelectOverLayTypePanel;

namespace Ui {
class Overlay;
}

class Overlay : public QWidget,
                public Travine::ITravineScanFieldAdjustUIEvent,
                public Travine::ITravineExposureUIEvent {
    Q_OBJECT
public:
    // The parent is the window that hosts the panel; its title becomes "套刻管理".
    explicit Overlay(QWidget* parent);
    ~Overlay() override;

    // ---- listener callbacks (any thread): each emits one queued signal ----
    void UpdateScanFieldAdjustParamEvent(const std::string& text) override;
    void UpdateBeamParkPositionEvent() override {}
    void ExposureUIParamUpdateEvent() override;
    void TRV2EDFOverEvent() override {}
    void ExposureTipEvent(const std::string& tip) override;
    void ExposureProgressEvent(int16_t fileNum, int16_t fileIndex, int16_t txNum, int16_t txIndex, int32_t elementNum,
                               int32_t elementIndex, int16_t colNum, int16_t rowNum, int16_t currentRow,
                               int16_t currentCol) override;
    void ExposureFieldChangeEvent(int x, int y, int width, int height) override;
    // Its workflow ends each field with ResetExposureFlag.
    bool ReleasesExposureField() const override { return true; }
    void EDFExportMsgEvent(const std::string&, const std::string&, const std::string&, bool, int, int, int) override {}

    // State for the owner and tests.
    SelectOverLayTypePanel* typePanel() const;
    ExposureProgressWidget* progressWindow() const;
    MarkFieldImagePanel* imagePanel() const;
    const QString& markList() const { return m_strMarkList; }
    bool manualOperation() const { return m_bManualOperation; }
    // The masks of the current field in scanning order (those still there), and the index of
    // the mask being scanned (-1 for none).
    std::vector<RectWidget*> scanOrder() const;
    int currentMaskIndex() const { return m_iCurRect; }
    const std::vector<Travine::STRUCT_TASK_MARK>& fieldMarks() const { return m_marks; }

signals:
    void signalTask();
    void sigStepChange(QString newStep);
    void sigNewImage();
    void sigCreateRectDirect(CoverIdealMarkLayoutParam layoutParam);
    void sigScanMaskAndDraw(RectWidget* widget);
    void sigScan();
    void sigAutoLookupCenterOnly();
    void sigSetNextStepBtnEnabled(bool enabled);
    void sigExposureFinished();
    // The job ended with "曝光停止" or "曝光失败：...": stopped or failed before its end.
    void sigExposureStopped();
    void sigCloseImagePanel();
    // Re-emissions of the listener callbacks, queued to the slots of the same names.
    void sigExposureUIParamUpdateEvent();
    // jobsLeft: the kernel still held a job of the start when it raised the tip.
    void sigExposureTipEvent(QString astrTip, bool jobsLeft);
    void sigExposureProgressEvent(short asFileNum, short asFileIndex, short asTXNum, short asTXIndex,
                                  long asElementNum, long asElementIndex, short sRows, short sCols, short sRowIndex,
                                  short sColIndex);
    void sigUpdateScanFieldAdjustParamEvent(QString markList);
    void sigExposureFieldChangeEvent(int left, int top, int right, int bottom);

public slots:
    void on_startOverlayBtn_clicked();
    void on_pushButtonCompute_clicked();
    void on_pushButtonExposureLayer_clicked();
    void on_pushButtonTime_clicked();
    void on_pushButtonOpenMarkScanManager_clicked();
    void slotStartMultipleFieldOverlay();
    void slotStopOverlayTask();
    void slotBtnNextStep();
    void slotScanPreMaskAndDraw();
    void slotAutoLookupCenterBtn();
    void slotCloseOverlayPanel();
    void slotStartExposure();
    void slotTask();
    void slotStepChanged(QString newStep);
    void slotImageCreated(MarkFieldImagePanel* image);
    void slotRectCreated(RectWidget* rect);
    void slotMaskScanned(RectWidget* rect);
    void slotScanDone();
    void slotUpdateScanFieldAdjustParamEvent(QString markList);
    void slotExposureUIParamUpdateEvent();
    void slotExposureProgressEvent(short asFileNum, short asFileIndex, short asTXNum, short asTXIndex,
                                   long asElementNum, long asElementIndex, short sRows, short sCols, short sRowIndex,
                                   short sColIndex);
    void slotExposureTipEvent(QString astrTip, bool jobsLeft);
    void slotExposureFieldChangeEvent(int left, int top, int right, int bottom);
    void progressClosed();

private:
    // The job's end: the step text, the progress window closed with the tip, the run over.
    void endJob(const QString& step, const QString& tip);
    void openOverlayTypePanel();
    void openDialog(QWidget* dialog);
    void loadExposureParams();
    void loadScanFieldParams();
    void resetWorkflow();
    bool confirmContinue();
    void collectMarks();
    void createNextMask();
    // Step 4: the masks in name order, the first one scanned.
    void startMaskScan();
    void scanNextMask();
    // Scans the first mask still there at index or after; false when none is left.
    bool scanMaskFrom(int index);
    void computeCorrection();
    void sendCorrection();
    // The current image went while its field still needed it.
    void imageGone();
    void dropImageGuard();
    bool isLastMask() const { return m_iCurRect >= int(m_rectOrder.size()) - 1; }

    std::unique_ptr<Ui::Overlay> ui;
    QPointer<SelectOverLayTypePanel> m_pTypePanel;
    QString m_strMarkList;
    QPointer<ExposureProgressWidget> m_pProgress;
    QPointer<MarkFieldImagePanel> m_pImagePanel;
    QPointer<QObject> m_pImageGuard;  // a child of the current image: its end is the image's
    OverlayTaskState* m_pTaskState = nullptr;
    bool m_bManualOperation = false;
    QList<CoverIdealMarkLayoutParam> m_layoutParams;
    int m_nextLayoutParam = 0;
    QMap<QString, QPointer<RectWidget>> m_rects;
    std::vector<QPointer<RectWidget>> m_rectOrder;
    int m_iCurRect = -1;
    std::vector<Travine::STRUCT_TASK_MARK> m_marks;
};
