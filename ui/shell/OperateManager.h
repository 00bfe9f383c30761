#pragma once
// OperateManager: the user interface's hub for layouts and drawing windows. It creates and
// closes the kernel's documents (one per opened layout file, new layout or design-library
// structure), remembers which cells of each document are open in which drawing window of the
// main window's MDI area, opens project, CIF and GDSII files, saves project files, starts the
// EDF conversions, bitmap imports and the layout-to-EDF conversion, extracts the ideal marks for
// the overlay workflow, and receives the kernel's data-file and entity-operation callbacks.
//
// Threads: every operation runs on the GUI thread, where the manager is created (first use of
// instance()). The kernel calls the listener operations on its own threads; each of them only
// emits a signal (or queues a call), so every handler and every box runs on the GUI thread. The
// manager lives until the process ends; the kernel holds it through non-owning pointers.
//
// Paths and cell names cross to and from the kernel as UTF-8.

#include "files/DataFileMgr.h"
#include "editor/CommandMgr.h"
#include "editor/EntityOperationMgr.h"

#include <QMetaObject>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CellTabWidget;
class LoadingWidget;
class MainStatusBar;
class MyMdiWindow;
class QMdiArea;
class QWidget;

// One open cell of a document.
struct OperateCellInfo {
    int m_iCellHandle = 0;
    QString m_strCellName;
    QPointer<CellTabWidget> m_pCanvas;  // the canvas showing the cell, or null
};

// One document this manager created and has not closed.
struct OperateObjectInfo {
    int m_iObjectID = 0;
    QString m_strName;  // the library structure's name for a design-library document; empty for a file
    std::map<int, OperateCellInfo> m_cells;
    QString m_strPath;         // the file read, or last saved as a project file; empty for a new layout
    QString m_strSavingPath;   // the project file a queued save writes
    QString m_strSaveRefusal;  // why the last save was refused before it was queued; taken by saveFailureText
    bool m_bLoading = false;   // the read of the file is queued and has not ended yet
};

class OperateManager : public QObject,
                       public Travine::ITravineDataFileEvent,
                       public Travine::ITravineEntityOperationUIEvent {
    Q_OBJECT
public:
    // The process-wide manager. Its first use (on the GUI thread) creates it and registers it
    // as the kernel's data-file and entity-operation listener.
    static OperateManager* instance();

    // (Re)registers the manager as the kernel's data-file and entity-operation listener; the
    // kernel forgets its data-file listener when it stops, so a restarted kernel needs it again.
    void registerListeners();

    void setMdiArea(QMdiArea* area);
    QMdiArea* mdiArea() const;
    void setMainStatusBar(MainStatusBar* bar);
    MainStatusBar* mainStatusBar() const;
    // The busy indicator of a bitmap import; null when none is shown.
    LoadingWidget* loadingWidget() const;
    // Every filed document by id.
    const std::map<int, OperateObjectInfo>& objects() const { return m_objects; }

    // The exposure field of the overlay workflow (left, top, right, bottom; -1 until set),
    // written and read on the GUI thread only.
    std::array<int, 4> m_curFieldRect{-1, -1, -1, -1};

    // ---- documents and windows ----
    // A new kernel document filed under its id (0 when the kernel made none) with that name.
    int newEntityOperationObject(const QString& name);
    // A new cell with its view in a filed document; its handle (name out), 0 on failure.
    int createNewCell(int documentId, QString& cellName);
    // The view of an existing cell of a filed document; the handle, 0 on failure (name out).
    int createCell(int documentId, int cellHandle, QString& cellName);
    // A "draw" window with a canvas on the cell, added to the MDI area and shown: resizable,
    // the canvas's size with the frame but at least half the work area and at most all of it.
    MyMdiWindow* createCellWindow(int documentId, int cellHandle, const QString& title);
    // Files the canvas in the cell's record when document and cell are filed.
    void setCellWidget(int documentId, int cellHandle, CellTabWidget* canvas);
    // Shows the cell: nothing when it has a canvas; else its view (when needed) and a window.
    void openCellWindow(int documentId, int cellHandle);
    // The cell's record goes and the kernel closes its view (the cell stays) at once; the window
    // is closed, and a document left without cells is closed, on the next event-loop turn.
    // Canvases call this from their destructors.
    void closeCellWindow(int documentId, int cellHandle);
    // Closes the cell's window when it has one, then the kernel deletes the cell. The document
    // stays open.
    void deleteCell(int documentId, int cellHandle);
    // Closes the document's windows and views and forgets it; a design-library document asks
    // whether to save its structure; the kernel then destroys the document.
    void closeEntityOperationObject(int documentId);
    // Closes every document; design-library structures are saved without asking.
    void closeAll();

    // (document, cell) of the active drawing window; (-1, -1) without one.
    std::pair<int, int> activeDrawCell() const;
    CellTabWidget* activeCanvas() const;
    // The active canvas; without one the unsupported-window warning names the operation.
    CellTabWidget* canvasFor(const char* operation) const;
    // (document, cell) when a drawing window shows exactly that cell; (-1, -1) otherwise.
    std::pair<int, int> findDrawCell(int documentId, int cellHandle) const;
    // The widget of the first sub-window with that module name, or null.
    QWidget* findModuleWidget(const QString& module) const;

    // ---- files ----
    // type 1 project, 2 CIF, 3 GDSII: the read is queued into a new document, whose id comes
    // back; -1 when nothing was queued (a refusal shows the failure box and closes the document).
    // A file that a document holds already (the same file by any path) is not read again: that
    // document's id comes back, its drawing window brought to the front (once loaded; a load
    // still running ends as it would, and only once).
    int openFile(int type, const QString& path);
    // The file's read into the document was queued and has not ended yet.
    bool isLoading(int documentId) const;
    // Brings the document's drawing window to the front, opening one at its top cell when it
    // has none; the cell handle shown, 0 when the document is not filed or has no cell.
    int showDocument(int documentId);
    // type 1 only: queues the write of the document as a project file; false when refused, a file
    // another open document was read from (or saved to) included (saveFailureText then says
    // "保存文件失败：文件已在另一个窗口中打开"). A write that succeeds makes the file the document's path.
    bool saveFile(int type, int documentId, const QString& path);
    // Queues the write of a copy of the document as a project file (a mark into the library):
    // the document keeps its own file and its unsaved edits count as unsaved still; false when
    // refused, as saveFile refuses. The outcome arrives through SaveTRV as for saveFile.
    bool saveCopy(int documentId, const QString& path);
    void newLayoutFile();

    // The filed document read from (or last saved to) that file, the same file by another path
    // too; -1 when none is.
    int documentOfFile(const QString& path) const;
    // While set, the window that waits for the EDF conversion it started reports its end itself:
    // the exposure panel shows no box of its own for it. Cleared when that window goes.
    void setConversionWaiter(QObject* waiter) { m_pConversionWaiter = waiter; }
    QObject* conversionWaiter() const { return m_pConversionWaiter; }

    // ---- unsaved edits ----
    // The file the document was read from or last saved to as a project file; empty for a new
    // layout and for documents not filed.
    QString documentPath(int documentId) const;
    // The start of the project-file save dialog: the layout's folder with its name as a project
    // file, or the Dest folder for a new layout.
    QString saveDialogStart(int documentId) const;
    // A filed file document whose layout changed since it was read or saved (design-library
    // structures ask their own question when they close).
    bool hasUnsavedEdits(int documentId) const;
    // For a document with unsaved edits, asks "是否保存对%1的修改？" (save, discard, cancel).
    // Save writes a project file (its own path when it is one, else the file chosen in the save
    // dialog) and the document closes once that write succeeded. Close: nothing to save, or
    // discarded. Saving: a save was queued and the document stays open until it ends. Keep:
    // cancelled (also the save dialog, or a save refused at once).
    enum class CloseChoice { Close, Saving, Keep };
    CloseChoice askToSave(int documentId);
    // 文件->关闭: the document closes now, after its save, or not at all (askToSave).
    void closeDocumentAsking(int documentId);
    // A drawing window's close: false keeps it open. The last drawing of a document with
    // unsaved edits asks (askToSave); any other window closes.
    bool mayCloseDrawing(CellTabWidget* canvas);
    // The main window's close: false keeps it open. Every document with unsaved edits is asked
    // about first (and a save dialog chosen for each answered Save); a cancel on any question
    // keeps everything open with nothing saved. Only then are the saves queued; sigReadyToQuit
    // follows once all of them succeeded and their boxes are closed, and the close it brings
    // back is let through without asking again. A failed save drops the quit; a close while
    // the saves run is refused.
    bool mayQuit();
    // "保存文件失败：<reason>" with the reason of the document's last failed save (taken from
    // the kernel; "磁盘空间不足" on a full disk), or "保存文件失败" when none is known.
    QString saveFailureText(int documentId);

    // Ideal marks of the active drawing, or of the given cell, into IdealMarks with the cell's
    // work area; false without drawing or when the kernel finds no mark layer among the ids.
    bool extractIdealMarks(const std::vector<int>& markLayerIds);
    bool extractIdealMarksOfCell(const std::vector<int>& markLayerIds, int documentId, int cellHandle);

    // ---- drawing commands on the drawing in front (OperateManagerCommands.cpp) ----
    // Starts a view command of the kernel in the active drawing over its canvas's client
    // rectangle and repaints the canvas; false (with the unsupported-window warning) without one.
    bool runViewCommand(int commandCode);
    // The kernel's state of the command for the active drawing; without one only 404 (paste)
    // is asked for (document 0, cell 0), any other code gives two false flags.
    Travine::STRUCT_COMMAND_STATUS& getCommandStatus(Travine::STRUCT_COMMAND_STATUS& status, int commandCode) const;
    // Loads the marks of a project file on that layer into the copy board and pastes them into
    // the active drawing (command 408); false without a drawing or when the file cannot be read.
    bool insertMark(const QString& path, int layerId);
    // The active drawing's view as a PNG file; false without a drawing or with an empty path.
    bool saveActiveCellToPNG(const QString& path);
    // The style sheet text of the settings' style file (empty when it cannot be read).
    QString GetUIStyle() const;
    uint16_t GetMarkAdjustType() const;

    // Emits sigCloseExportEDFPanel (any thread).
    virtual void closeExportEDFPanel();
    // True when the EDF conversion that ended last wrote EDF files and lost nothing on the way.
    static bool lastEDFConversionSucceeded();
    // "EDF转换失败：" and what the kernel's last conversion did wrong (how many jobs failed and
    // why, dropped shapes ...).
    static QString lastEDFConversionFailure();

    // ---- kernel listeners (kernel threads: they only emit) ----
    void LoadTRV(uint32_t entityOperationObjectId, uint32_t cellHandle, const std::string& cellName,
                 bool isSuccess) override;
    void SaveTRV(uint32_t entityOperationObjectId, bool isSuccess) override;
    void LoadCif(uint32_t entityOperationObjectId, bool isSuccess) override;
    void LoadGDS(uint32_t entityOperationObjectId, bool isSuccess) override;
    void EDF2CIF(bool isSuccess) override;
    void EDF2GDS(bool isSuccess) override;
    void ImportResult(bool isSuccess) override;
    void BMPFileImportResult(uint32_t entityOperationObjectId, uint32_t cellHandle, bool isSuccess) override;
    void NetworkStateUpdateEvent(uint16_t networkStateType, bool success) override;
    void Graphic2DatabaseResultEvent(bool success) override;

signals:
    void sigSaveTRV(unsigned long documentId, bool success);
    void sigLoadTRV(unsigned long documentId, unsigned long cellHandle, const QString& cellName, bool success);
    void sigLoadCif(unsigned long documentId, bool success);
    void sigLoadGDS(unsigned long documentId, bool success);
    void sigEDF2CIF(bool success);
    void sigEDF2GDS(bool success);
    void sigNetworkStateUpdateEvent(unsigned short stateType, bool success);
    void sigImportResult(bool success);
    void sigBMPFileImportResult(unsigned long documentId, unsigned long cellHandle, bool success);
    void sigCloseExportEDFPanel();
    void sigSuccessLoadTRV(unsigned long documentId, unsigned long cellHandle);
    void sigGraphic2DatabaseResultEvent(bool success);
    // The saves that the main window's close waited for have all succeeded.
    void sigReadyToQuit();

public slots:
    void EDF2CIFFile();
    void EDF2GDSIIFile();
    void slotImportBmp(unsigned long documentId, unsigned long cellHandle, const QString& path, double uPos,
                       double vPos, double width, double height, double dose, int layer, int dataType);
    bool TRV2EDF(int documentId, int cellHandle);
    // The operator closed the storing's progress window: the storing that runs stops and gives
    // back its room (its result then says "已取消").
    void cancelShapeStore();
    void setConvertRule();
    void slotsigGraphic2DatabaseResultEvent(bool success);
    void startConvert();
    // Queues the export of the active layout; false when there is none or the kernel refused
    // the export (its reason then goes to refusal; empty without a layout window).
    bool startExportEDFByUser(const std::string& userName, const std::string& fileName, QString* refusal = nullptr);

    // Drawing commands on the drawing in front; a slot that names an operation shows the
    // unsupported-window warning when no drawing window is active.
    void redraw();
    void layerChanged(int layer);
    void layerChanged(const QString& layer);
    void showMove();
    void showWindow();
    void dynScale();
    void scaleAdd();
    void scaleDec();
    void showAll();
    void showBack();
    void syncImage();
    void clearImage();
    void newChunk();
    void deleteChunk();
    void groupChunk();
    void separateChunk();
    void manageChunk();
    void quoteChunk();
    void matrixCopy();
    void workareaChunk();
    void manageLayer();
    void importBmpFile();
    void showGridPoint(bool on);
    void showGridLine(bool on);
    void attach2GridPoint(bool on);
    void showFieldGrid();
    void showPropertyPanel();
    void GDSViewer() {}
    void modifyFieldProperty() {}
    void openSelectMarkLayer();
    void openEDFExportPanel();
    void slotArbtraForm();
    // Applies the attributes to the selected entity of the active drawing and asks its canvas
    // to repaint; the kernel's result (false with no active drawing).
    bool sendEntityAttribute(const QJsonObject& attributes, int entityType);

    // Result handlers (GUI thread).
    void onLoadTRVFile(unsigned long documentId, unsigned long cellHandle, const QString& cellName, bool success);
    void onLoadCIFFile(unsigned long documentId, bool success);
    void onLoadGDSIIFile(unsigned long documentId, bool success);
    void onSaveTRVFile(unsigned long documentId, bool success);
    void onEDF2CIF(bool success);
    void onEDF2GDS(bool success);
    void slotImportResult(bool success);
    void slotBMPFileImportResult(unsigned long documentId, unsigned long cellHandle, bool success);

private:
    OperateManager();
    ~OperateManager() override = default;

    // True, with the document's refusal noted for saveFailureText, when file is another open
    // document's: saving this one over it would leave two documents writing one file.
    bool refuseFileOfOtherDocument(int documentId, const QString& file);

    // After a successful load: the structure's cell, or the first cell the kernel lists, and a
    // warning when the file's layers were merged. False when the load left no cell to show (the
    // caller then closes the document and says the open failed).
    // A GDSII or CIF file shows its top cell (the first cell no other cell places), a project
    // file openCell (the cell it was saved from, or its top cell) when it has that cell, else
    // its first cell.
    bool loadFinished(int documentId, int cellHandle, const QString& cellName, bool topCell, int openCell = 0);
    // The cell a save of the document records as open: that of the active drawing window when it
    // shows the document, else its first cell with a window, else its first filed cell; 0 none.
    int openCellOf(int documentId) const;
    // The question about a document's unsaved edits; on Save also the file to write (the
    // document's own project file, or the one chosen in the save dialog; a cancelled dialog
    // counts as Cancel). Nothing is written here.
    enum class EditsAnswer { Nothing, Discard, Save, Cancel };
    EditsAnswer askAboutEdits(int documentId, QString& path);
    // The box "保存文件" with the text; a quit that waits for saves goes on after it closes.
    void showSaveBox(bool success, const QString& text);
    // Emits sigReadyToQuit when the quit's saves have all ended well and no save box is open.
    void quitWhenSaved();
    // A queued read into the document has ended (either way).
    void loadEnded(int documentId);
    // What the question about unsaved edits calls the document.
    QString documentTitle(int documentId) const;
    // The network-state decisions on the GUI thread.
    void handleNetworkState(uint16_t type, bool success);
    // Files a cell record (name from the kernel's UTF-8 text).
    void fileCell(int documentId, int cellHandle, const std::string& name);
    // Closes the canvas's drawing window (now), forgetting the canvas first.
    static void closeCanvasWindow(CellTabWidget* canvas);
    MyMdiWindow* activeDrawWindow() const;
    // Groups, or ungroups, the selection of the active drawing; a refusal shows the kernel's text.
    void groupSelection(bool group);
    // Shows a dialog as a top-level window deleted on close, parented to the parent's window.
    static void showToolDialog(QWidget* dialog, QWidget* parent);
    QWidget* dialogParent() const;

    QPointer<QMdiArea> m_pMdiArea;
    std::map<int, OperateObjectInfo> m_objects;
    QPointer<MainStatusBar> m_pStatusBar;
    QPointer<LoadingWidget> m_pLoadingWidget;
    QMetaObject::Connection m_convertConnection;
    QPointer<QObject> m_pConversionWaiter;
    std::set<int> m_closeAfterSave;  // documents that close when their save succeeds
    std::set<int> m_quitAfterSave;   // saves the main window's close waits for
    bool m_bQuitSaving = false;      // a close waits for the saves in m_quitAfterSave
    bool m_bQuitSaveFailed = false;  // one of them failed or was refused: no quit
    bool m_bQuitConfirmed = false;   // they succeeded: the next close goes through
    std::set<int> m_quitDiscarded;   // answered 不保存 by that close
    int m_iSaveBoxDepth = 0;         // save boxes open (one may open inside another's loop)
};
