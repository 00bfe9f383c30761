#pragma once
// FuncModuleMgr: the process-wide object between the main window's MDI area and the imaging
// and mark-field side of the kernel.
//  - It follows which function module (the module name of a MyMdiWindow) was activated last
//    and re-broadcasts activations as signalFuncModuleChanged; a deactivation that directly
//    follows the activation of the same module is swallowed.
//  - It opens the image windows ("markFieldImage": a MarkFieldImagePanel) and calibration
//    windows ("calibrateField": a CalibrateFieldPanel), and the image-adjust and scan-speed
//    dialogs.
//  - It carries the scan and mark commands to the active image window; a scan or a mark scan is
//    refused while any image scans (the pattern generator scans one image at a time), with a
//    box naming the image that scans, and a start the kernel refuses shows the kernel's reason.
//  - It opens FSC images, saves the active image and imports layout files into the design
//    library.
//  - It is the kernel's mark-field listener: the listener calls come on kernel threads, touch
//    no member and only emit signals that reach private slots queued on the GUI thread, where
//    the windows of a running mark scan are opened and closed.
//  - It shows the transient warning for commands the active window does not support.
//
// Lifetime: built on first use by instance() on the GUI thread and never destroyed; the kernel
// holds a non-owning pointer to its listener part. Windows it opens belong to the MDI area and
// delete themselves when closed; the pointers kept here are guarded and go null with them.
// Boxes and file dialogs go through PromptService.

#include "imaging/MarkFieldMgrImpl.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>

class QMainWindow;
class QMdiArea;
class QWidget;
class MarkFieldManage;
class MarkFieldImagePanel;
class CalibrateFieldPanel;
class MyMdiWindow;

class FuncModuleMgr : public QObject, public Travine::ITravineMarkFieldMgrUIEvent {
    Q_OBJECT
public:
    static FuncModuleMgr* instance();

    FuncModuleMgr(const FuncModuleMgr&) = delete;
    FuncModuleMgr& operator=(const FuncModuleMgr&) = delete;

    // Handed over by the main window after the kernel started; parent of the two dialogs and
    // area of every window opened here.
    QPointer<QMainWindow> m_pMainWindow;
    QPointer<QMdiArea> m_pMdiArea;
    // Stored by the mark-field management window's constructor.
    QPointer<MarkFieldManage> m_pMarkFieldManage;
    // The panel of the last window opened by the new-image command.
    QPointer<MarkFieldImagePanel> m_pNewImagePanel;
    // The one window reused by every field of a mark-matrix scan.
    QPointer<MyMdiWindow> m_pMarkMatrixWindow;

    // The image id of the first image or calibration window of the MDI area in creation order;
    // -1 when there is none.
    int32_t currentImageScanId() const;

    // The title of the window that shows the image with the id ("刻写场图像", "标记场图像 -
    // Mark3", "子场校准"), or "图像<id>" when no window of the area shows it.
    QString imageName(int32_t imageId) const;
    // While an image scans: "提示/<name>正在扫描中，请先停止扫描!" and true.
    bool refuseScan() const;
    // The box for a scan start the kernel refused: "提示/扫描未开始：<reason>", another image's
    // scan named by its window.
    void showScanRefusal(int32_t imageId) const;
    // The box for a mark search that found none: "提示/<operation>失败：<reason>".
    void showMarkRefusal(const QString& operation, int32_t imageId) const;

    // "当前窗口不支持<operation>" ("当前窗口不支持该操作" for an empty name) in a label at the top
    // right of the area, hidden after the warning delay unless a newer warning came meanwhile.
    static void showInvalidUiWarning(QMdiArea* area, const QString& operation);
    static constexpr const char* kWarningLabelName = "__travine_invalid_ui_warning";
    // How long a warning stays up (3000 ms by default).
    static void setInvalidUiWarningDelay(int ms);
    static int invalidUiWarningDelay();

    // ---- mark-field listener (any thread): each call only emits its relay signal ----
    void OpenWriteFieldImageEvent(int aiMarkFieldScanID) override;
    void RefreshMarkFieldListEvent() override;
    void HighlightSelectedMarkEvent(unsigned aiMarkID) override;
    void InterruptScanEvent() override;
    void CloseWriteFieldImageEvent() override;

public slots:
    void funcModuleChanged(QEvent::Type type, const QString& module);
    void openMFImgFile();
    void saveMFImgFile();
    void newImgFile();
    void openImgFile();
    void closeImgFile();
    void saveImgFile();
    // Mark navigation; nothing before a mark-field management window registered.
    void curSign();
    void lastSign();
    void nextsign();
    void allSign();
    void scanSetting();
    void SingleScanSign();
    void CircelScanSign();
    void StopScanSign();
    void FindMarkSign();
    void AutoGetMarkSign();
    void CalculatePosSign();
    void getSign();
    void sendReviseParam();
    void resetReviseParam();
    // 层叠 and 平铺 arrange the drawing and image windows (tool windows stay folded), each
    // keeping at least a quarter of the work area's width and height: cascaded at three
    // quarters of the area, or in a grid of at most four by four. With none of them, every
    // sub-window is cascaded or tiled.
    void stackWindow();
    void tileWindow();
    void slotScanOverEvent();
    void slotImportTRVFile();
    void slotImportCIFFile();
    void slotImportGDSFile();
    void slotAdjustImage();
    void slotScanSpeedSet();
    void slotNewMarkFieldImagePanel();
    void slotCalibrateMainField();
    void slotCalibrateSubField();

signals:
    void signalFuncModuleChanged(QEvent::Type type, const QString& module);
    void sigRefreshWriteFieldImageEvent();
    void sigScanOverEvent();
    void sigActiveWFIPanel();
    void sigScaningFinish();
    void sigOpenMFImgFile();
    void sigSaveMFImgFile();
    void sigGetSign();
    void sigSendReviseParam();
    void sigResetReviseParam();
    void sigImageCreated(MarkFieldImagePanel* panel);
    void sigRefreshMarkFieldListEvent();
    void sigHighlightSelectedMarkEvent(unsigned int aiMarkID);
    void sigScanSetting();
    void sigImportTRVFile();
    void sigImportCIFFile();
    void sigImportGDSFile();
    // Relays of the listener calls.
    void sigOpenWriteFieldImageEvent(int aiMarkFieldScanID);
    void sigInterruptScanEvent();
    void sigCloseWriteFieldImageEvent();

private slots:
    void slotOpenWriteFieldImageEvent(int aiMarkFieldScanID);
    void slotRefreshMarkFieldListEvent();
    void slotHighlightSelectedMarkEvent(unsigned int aiMarkID);
    void slotInterruptScanEvent();
    void slotCloseWriteFieldImageEvent();
    void slotStopScaning(unsigned int id);
    void slotContinueScaning(unsigned int id);
    void slotMarkFieldImagePanelClose(QWidget* pWidget);

private:
    FuncModuleMgr();
    ~FuncModuleMgr() override = default;

    // The active image window: the sub-window and the panel inside it (one of the two, or
    // none). An empty result has shown the warning (unless there is no MDI area).
    struct ActiveImage {
        MyMdiWindow* window = nullptr;
        MarkFieldImagePanel* image = nullptr;
        CalibrateFieldPanel* calibrate = nullptr;
        bool found() const { return image || calibrate; }
    };
    ActiveImage activeImageWindow(const QString& operation) const;
    // The image id, device context and image tree of the panel found.
    static int32_t imageIdOf(const ActiveImage& a);

    // A new delete-on-close sub-window of the module, connected to funcModuleChanged.
    MyMdiWindow* newModuleWindow(const QString& module);
    // Widget, flags, expanded and fixed size (panel + 20 by + 40), added to the area and shown.
    void placeInArea(MyMdiWindow* window, QWidget* panel);
    // The new-image window; its panel, or null when it could not be made.
    MarkFieldImagePanel* openNewImageWindow();
    void openMarkFieldScanWindow(int markNumber);
    void openMarkMatrixScanWindow(int markNumber);
    void openCalibrationWindow(int fieldKind);
    void importFile(const QString& extension);

    void fieldScan(bool continuous, const QString& operation);
    void scanMark(uint16_t entry, bool first);

    bool m_bModuleSeen = false;
    QString m_strLastModule;
    QEvent::Type m_lastType = QEvent::None;
};
