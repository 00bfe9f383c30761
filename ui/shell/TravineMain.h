#pragma once
// TravineMain: the main program's window. It owns the kernel-interface object, so it decides
// when the kernel starts (construction) and stops (destruction). It holds the MDI work area with
// the nine tool windows (collapsed to 200 x 30 title bars at x 50, y 30 ... 350, the log window
// "调试窗口" among them), the status bar with the kernel's
// start-up status, and the print slots. It makes the function-module manager before the kernel
// starts (the menus' first use makes it), hands it the window and the MDI area afterwards, and
// connects every tool window's module changes to it. The menus and toolbars follow the active
// window's function module; a 1000 ms timer refreshes the toolbars' command states. A failed
// kernel start-up never stops the window from opening: the status shows the failing module.
//
// Closing the window ends the program, and the beam goes first: with an exposure or a batch
// under way the close asks "曝光进行中，停止曝光并退出?" (停止并退出 / 取消), stops the exposure
// (the stop frame goes out at once), records the batch's current task as stopped and only then
// asks about edited layouts. quitAtOnce (the signals that end the program) stops without a
// question and, while an exposure forced the end, asks nothing about the edits either (their
// temporaries stay, the layouts are not closed). A close that goes through closes the program's
// other windows and emits quitAccepted, whatever box or window is still up: no box of the
// exposure's end keeps the program alive.

#include "interface/InitInterface.h"

#include <QMainWindow>
#include <QPointer>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class QHBoxLayout;
class QMdiArea;
class QMdiSubWindow;
class QMenuBar;
class QPrinter;
class QStatusBar;
class MainStatusBar;
class MyMdiWindow;
class MarkFieldManage;
class MarkManage;
class CoordinateAdjust;
class ScanFieldAdjustPanel;
class TrvTaskManagement;
class WorkTableControllPanel;
class QTimer;
class MenuFile;
class MenuEdit;
class MenuView;
class MenuDraw;
class MenuModify;
class MenuSignField;
class MenuWindow;
class ToolBarFile;
class ToolBarDraw;
class ToolBarModify;
class ToolBarView;
class ToobarChunk;

// View modes carried by sigSwitchViewMode; the window gives them no meaning of its own.
enum TRVViewMode { TRV_VIEW_MODE_DEFAULT = 0 };

class TravineMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TravineMain(QWidget* parent = nullptr);
    ~TravineMain() override;

    // The status text for a start-up code of CTravineInitInterface::Init ("就绪" for 0 and for
    // any code outside 1 to 10).
    static QString StartupStatusText(uint16_t code);
    // The start-up box's text: "内核未完全启动：" and the failed modules' texts, then each notice
    // on a line of its own; empty when there is nothing to say.
    static QString StartUpProblemsText(const std::vector<uint16_t>& failed, const std::vector<std::string>& notices);

    uint16_t initCode() const { return m_initCode; }
    QMdiArea* mdiArea() const { return m_mdiArea; }
    MainStatusBar* mainStatusBar() const { return m_pMainStatusBar; }
    // The nine tool windows in creation order (mark fields first, log last).
    static constexpr int kToolWindowCount = 9;
    MyMdiWindow* toolWindow(int index) const;
    // The open-file dialog for "trv", "cif" or "gds" (folder Dest under the program folder);
    // false when cancelled or for any other type ("错误" / "不支持此文件类型").
    bool openFileOfType(const QString& type);

    // An exposure runs (a single start or a batch's job) or a batch is under way.
    static bool exposureUnderWay();
    // Ends the program now, for a signal: a running exposure and batch are stopped at once,
    // a stop question that is up is answered by it. With nothing running this is the close
    // button's close (edited layouts asked about); a close whose question is up stays as it is.
    void quitAtOnce();
    // The close went through and the program ends (once).
    bool quitting() const { return m_bQuitDone; }

signals:
    // The close went through: the program is to end now.
    void quitAccepted();
    void mousePos(QPoint pos);
    void signewImgFile();
    void sigopenImgFile();
    void sigcloseImgFile();
    void sigsaveImgFile();
    void sigopenMFImgFile();
    void sigsaveMFImgFile();
    void sigSwitchViewMode(TRVViewMode mode);
    void MarkListDataChanged();

public slots:
    // A new document with one cell in a drawing window.
    void newFile();
    // The "打开%1文件" dialogs for a project, CIF or GDSII file; the file opens into a document.
    void openFile();
    void loadCIFFile();
    void loadGDSIIFile();
    // The document of the active drawing window is closed, saved as a project file, or saved
    // into the mark library; without a drawing window in front the warning names the operation.
    void closeFile();
    void saveFile();
    void saveToMark();
    void saveToAnother() {}
    // Print dialog for a new screen-resolution printer; accepted, the active sub-window is
    // printed fitted to one page.
    void printFile();
    // Print preview of the same page.
    void printReview();
    void printSetting();
    // Draws the active sub-window fitted to the printer's page.
    void printPreview(QPrinter* printer);
    void openDrawPanel() {}
    void openAlignSetting() {}
    void openExposureSetting() {}
    void changeStatusBarVisible();
    // The design database window in an MDI sub-window: created on first use, shown afterwards.
    void openDatabasePanel();
    // The task manager window: created on first use (it reads the task list file), shown
    // and raised afterwards; closing it only hides it.
    void openTaskManager();
    // The overlay panel in an MDI tool window of its own (module "overlay"): created on first
    // use, shown and made active afterwards. The batch sequencer finds it there.
    void openOverlayPanel();
    void setViewMode(TRVViewMode) {}

    // ---- menus and toolbars ----
    // Toggles the File toolbar (the View menu's "标准工具条 ").
    void changeFileMenuVisible();
    // The drawing, cell, File, modify and view toolbars take the editor's command states of
    // the active drawing window; run on every tick of the toolbar timer.
    void UpdateToolbarState();

public:
    // The toolbar timer's interval (1000 ms at start).
    void setToolbarRefreshInterval(int ms);
    int toolbarRefreshInterval() const;

protected:
    void closeEvent(QCloseEvent* e) override;
    // A window shown again after its close (tests reuse one) is a running program again.
    void showEvent(QShowEvent* e) override;

private:
    void setupUi();
    // A box naming the start-up steps that failed and what the start-up mended, when any.
    void showStartUpProblems();
    // Queues the write of the document as a project file; "保存文件" / "保存文件失败：<reason>" when refused.
    bool saveProject(int documentId, const QString& path);
    void createToolWindows();
    // "曝光进行中，停止曝光并退出?": true for 停止并退出. A signal meanwhile answers it.
    bool askStopAndQuit();
    // Stops the batch (its current task recorded as stopped, the list saved) and the running
    // exposure, once per program run.
    void stopExposureForQuit();
    // The other windows of the program close with the main window.
    void closeOtherWindows();
    // The fourteen menus in the menu bar, then the eight toolbars and their timer.
    void createMenus();
    void createToolBars();

    // Constructed before every other member: reads the settings, opens the kernel log and
    // creates the working folders.
    Travine::CTravineInitInterface m_initInterface;
    uint16_t m_initCode = 0;

    QWidget* m_centralWidget = nullptr;
    QHBoxLayout* m_horizontalLayout = nullptr;
    QMdiArea* m_mdiArea = nullptr;
    QMenuBar* m_menubar = nullptr;
    QStatusBar* m_statusbar = nullptr;
    MainStatusBar* m_pMainStatusBar = nullptr;

    std::array<QPointer<MyMdiWindow>, kToolWindowCount> m_toolWindows;
    QPointer<MarkFieldManage> m_pMarkFieldManage;
    QPointer<MarkManage> m_pMarkManage;
    QPointer<QMdiSubWindow> m_pDatabaseWindow;
    QPointer<CoordinateAdjust> m_pCoordinateAdjust;
    QPointer<ScanFieldAdjustPanel> m_pScanFieldAdjustPanel;
    QPointer<WorkTableControllPanel> m_pWorkTableControllPanel;
    QPointer<TrvTaskManagement> m_pTaskManager;
    QPointer<MyMdiWindow> m_pOverlayWindow;

    MenuFile* m_pMenuFile = nullptr;
    MenuEdit* m_pMenuEdit = nullptr;
    MenuView* m_pMenuView = nullptr;
    MenuDraw* m_pMenuDraw = nullptr;
    MenuModify* m_pMenuModify = nullptr;
    MenuWindow* m_pMenuWindow = nullptr;
    MenuSignField* m_pMenuSignField = nullptr;
    ToolBarFile* m_pToolBarFile = nullptr;
    ToolBarDraw* m_pToolBarDraw = nullptr;
    ToolBarModify* m_pToolBarModify = nullptr;
    ToolBarView* m_pToolBarView = nullptr;
    ToobarChunk* m_pToobarChunk = nullptr;
    QTimer* m_pToolbarTimer = nullptr;

    bool m_bClosing = false;        // closeEvent runs (its questions are up)
    bool m_bForcedQuit = false;     // a signal ends the program
    bool m_bExposureStopped = false;
    bool m_bQuitDone = false;
    QPointer<QWidget> m_pStopQuestion;
};
