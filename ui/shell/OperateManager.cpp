/*
 * Keeps the records of open documents and their cell windows in step with the kernel, and carries
 * loading, saving, converting and closing between the user interface and it. Requests go out
 * through the kernel's interfaces; results come back to the listener methods, which pass them on
 * to the handler slots. m_objects, keyed by the kernel's document id, is the state they share, and
 * a document has to be recorded there before its cells are. When a document is closed its record
 * goes first and its windows after it. Saves end later than the call that starts them, so a close
 * or a quit waits in m_closeAfterSave or m_quitAfterSave until onSaveTRVFile runs.
 */
#include "shell/OperateManager.h"

#include "editor/CellTabWidget.h"
#include "interface/DataBaseInterface.h"
#include "interface/DataFileInterface.h"
#include "interface/EntityOperationInterface.h"
#include "jobs/SelectTranformLayerPanel.h"
#include "shell/FuncModuleMgr.h"
#include "shell/IdealMarks.h"
#include "shell/LoadingWidget.h"
#include "shell/MainStatusBar.h"
#include "shell/MarkFileManage.h"
#include "shell/MyMdiWindow.h"
#include "shell/ShellSingleton.h"
#include "PromptService.h"
#include "savefile/SaveFileQt.h"

#include <QFileInfo>
#include <QMdiArea>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <memory>
#include <utility>

using Travine::CTravineDataBaseInterface;
using Travine::CTravineDataFileInterface;
using Travine::CTravineEntityOperationInterface;

namespace {

CTravineEntityOperationInterface* Entities() { return CTravineEntityOperationInterface::GetInstance(); }
CTravineDataFileInterface* Files() { return CTravineDataFileInterface::GetInstance(); }

// Both texts are read as UTF-8; a caller passing c_str() keeps its string alive until the box has
// closed.
void Box(QWidget* parent, QMessageBox::Icon icon, const char* title, const char* text,
         QMessageBox::StandardButtons buttons = QMessageBox::Ok)
{
    PromptService::instance().message(parent, icon, QString::fromUtf8(title), QString::fromUtf8(text), buttons);
}

// A failure box's text with the kernel's reason after it ("打开文件失败：结构名重复：TOP"); the
// plain text when the kernel gave none.
std::string WithReason(const char* plain, const char* lead, const std::string& reason)
{
    // The full-width colon is added here, so lead must come without one, while plain may carry its
    // own ending such as "!".
    return reason.empty() ? std::string(plain) : std::string(lead) + "：" + reason;
}

// The save dialogs' type is the project file: a name typed without an extension gets it.
QString WithProjectSuffix(const QString& path)
{
    // An empty path stays empty, so a cancelled dialog is still recognised. "a" and "a." both
    // become "a.trv", while "a.b" already has a suffix and is returned as it is.
    if (path.isEmpty() || !QFileInfo(path).suffix().isEmpty())
        return path;
    return path + (path.endsWith(QLatin1Char('.')) ? QStringLiteral("trv") : QStringLiteral(".trv"));
}

}  // namespace

OperateManager* OperateManager::instance()
{
    return GuardedInstance<OperateManager>([] { return new OperateManager; });
}

OperateManager::OperateManager()
{
    registerListeners();
    // These connections are automatic: a signal raised on another thread is queued to the
    // manager's thread, one raised on its own thread runs the slot at once.
    connect(this, &OperateManager::sigLoadTRV, this, &OperateManager::onLoadTRVFile);
    connect(this, &OperateManager::sigSaveTRV, this, &OperateManager::onSaveTRVFile);
    connect(this, &OperateManager::sigLoadCif, this, &OperateManager::onLoadCIFFile);
    connect(this, &OperateManager::sigLoadGDS, this, &OperateManager::onLoadGDSIIFile);
    connect(this, &OperateManager::sigEDF2CIF, this, &OperateManager::onEDF2CIF);
    connect(this, &OperateManager::sigEDF2GDS, this, &OperateManager::onEDF2GDS);
    // Queued even within one thread, so the result box never opens from inside the kernel call
    // that raised the signal.
    connect(this, &OperateManager::sigImportResult, this, &OperateManager::slotImportResult, Qt::QueuedConnection);
    connect(this, &OperateManager::sigBMPFileImportResult, this, &OperateManager::slotBMPFileImportResult,
            Qt::QueuedConnection);
}

void OperateManager::registerListeners()
{
    // The manager is never destroyed: the kernel holds it without owning it.
    Files()->SetTravineDataFileEvent(
        std::shared_ptr<Travine::ITravineDataFileEvent>(static_cast<Travine::ITravineDataFileEvent*>(this),
                                                        [](Travine::ITravineDataFileEvent*) {}));
    Entities()->SetTravineEntityOperationUIEvent(std::shared_ptr<Travine::ITravineEntityOperationUIEvent>(
        static_cast<Travine::ITravineEntityOperationUIEvent*>(this), [](Travine::ITravineEntityOperationUIEvent*) {}));
}

void OperateManager::setMdiArea(QMdiArea* area)
{
    m_pMdiArea = area;
}

QMdiArea* OperateManager::mdiArea() const
{
    return m_pMdiArea;
}

void OperateManager::setMainStatusBar(MainStatusBar* bar)
{
    m_pStatusBar = bar;
}

MainStatusBar* OperateManager::mainStatusBar() const
{
    return m_pStatusBar;
}

LoadingWidget* OperateManager::loadingWidget() const
{
    return m_pLoadingWidget;
}

QWidget* OperateManager::dialogParent() const
{
    // Null without a work area; dialogs then open without a parent.
    return m_pMdiArea ? m_pMdiArea->window() : nullptr;
}

// ---- documents and windows ----

int OperateManager::newEntityOperationObject(const QString& name)
{
    // The kernel's id becomes the map key; an id of 0 or less is a failure and leaves no record.
    // The name stays empty for files and new layouts, and onLoadTRVFile relies on that to tell a
    // file from a design-library structure.
    const int id = int(Entities()->CreateEntityOperationObject());
    if (id <= 0)
        return id;
    OperateObjectInfo info;
    info.m_iObjectID = id;
    info.m_strName = name;
    m_objects[id] = std::move(info);
    return id;
}

void OperateManager::fileCell(int documentId, int cellHandle, const std::string& name)
{
    // A record under the same handle is replaced whole, its canvas pointer included. operator[]
    // would create a missing document, which is why both callers check m_objects first.
    OperateCellInfo cell;
    cell.m_iCellHandle = cellHandle;
    cell.m_strCellName = QString::fromStdString(name);
    m_objects[documentId].m_cells[cellHandle] = cell;
}

int OperateManager::createNewCell(int documentId, QString& cellName)
{
    if (!m_objects.count(documentId))
        return 0;
    // Handle 0 asks the kernel for a new cell, and the kernel writes the new handle and name back.
    // Callers see any failure as 0, with cellName unchanged.
    uint32_t handle = 0;
    std::string name;
    if (!Entities()->CreateCell(uint32_t(documentId), handle, name) || handle == 0)
        return 0;
    fileCell(documentId, int(handle), name);
    cellName = QString::fromStdString(name);
    return int(handle);
}

int OperateManager::createCell(int documentId, int cellHandle, QString& cellName)
{
    if (!m_objects.count(documentId) || cellHandle <= 0)
        return 0;
    // A handle above 0 asks for a view of that existing cell instead of a new one.
    uint32_t handle = uint32_t(cellHandle);
    std::string name;
    if (!Entities()->CreateCell(uint32_t(documentId), handle, name))
        return 0;
    if (name.empty()) {
        // A view of an existing cell comes back without the name: take it from the cell list.
        std::vector<Travine::STRUCT_CELL_UI_INFO> cells;
        // If the list has no entry with this handle, the cell is filed with an empty name.
        Entities()->GetAllCellInfo(uint32_t(documentId), cells);
        for (const auto& cell : cells)
            if (cell.CellHandle == handle)
                name = cell.CellName;
    }
    fileCell(documentId, int(handle), name);
    cellName = QString::fromStdString(name);
    return int(handle);
}

MyMdiWindow* OperateManager::createCellWindow(int documentId, int cellHandle, const QString& title)
{
    auto* window = new MyMdiWindow;
    // Set before the window can become active: the activation signal carries this name, and
    // activeDrawWindow and findDrawCell recognise drawing windows by it.
    window->m_strFuncModule = QStringLiteral("draw");
    window->setWindowFlags(Qt::WindowMaximizeButtonHint);
    // Closing destroys the window together with its canvas, whose destructor reports back through
    // closeCellWindow.
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Connected before the window enters the work area, so that its first activation already
    // reaches the function-module manager.
    connect(window, &MyMdiWindow::funcModuleChanged, FuncModuleMgr::instance(), &FuncModuleMgr::funcModuleChanged);
    auto* canvas = new CellTabWidget(window);
    canvas->setOperationCell(uint32_t(documentId), uint32_t(cellHandle), title);
    canvas->setStatusBar(m_pStatusBar);
    window->setWidget(canvas);
    // Lets MyMdiWindow::event pass maximise and restore through to Qt for this window.
    window->m_bFixedSize = false;
    if (m_pMdiArea)
        m_pMdiArea->addSubWindow(window);
    // The canvas has no size hint of its own: the window takes the canvas's size with its
    // frame, and at least half of the work area, never more than the whole.
    QSize size = canvas->size().grownBy(window->contentsMargins());
    // In a work area of 1200 x 800, a canvas that measures 400 x 500 with its frame is raised to
    // 600 x 500: the width to half the area, the height already being above 400. An area of 1
    // pixel or less in either direction sets no limits.
    if (m_pMdiArea) {
        const QSize area = m_pMdiArea->viewport()->size();
        if (area.width() > 1 && area.height() > 1)
            size = size.expandedTo(area / 2).boundedTo(area);
    }
    window->resize(size);
    // Read back from the window and not from size, since a minimum size may have changed what
    // resize() was asked for.
    window->m_iExpandWidth = window->width();
    window->m_iExpandHeight = window->height();
    window->show();
    qDebug("addDrawCell operationID %d,cellId %d", documentId, cellHandle);
    return window;
}

void OperateManager::setCellWidget(int documentId, int cellHandle, CellTabWidget* canvas)
{
    // Only a cell already on record takes the pointer; an unknown document or cell is passed over.
    // openCellWindow, showDocument and mayCloseDrawing go by this pointer to tell whether a cell
    // has a window.
    auto doc = m_objects.find(documentId);
    if (doc == m_objects.end())
        return;
    auto cell = doc->second.m_cells.find(cellHandle);
    if (cell != doc->second.m_cells.end())
        cell->second.m_pCanvas = canvas;
}

// A filed cell that has a canvas is left alone and not raised; one without a canvas gets a window
// under its filed name. A cell not filed yet is first requested from the kernel as a view, and no
// window is made if that fails.
void OperateManager::openCellWindow(int documentId, int cellHandle)
{
    auto doc = m_objects.find(documentId);
    if (doc == m_objects.end())
        return;
    auto cell = doc->second.m_cells.find(cellHandle);
    if (cell != doc->second.m_cells.end()) {
        if (!cell->second.m_pCanvas)
            createCellWindow(documentId, cellHandle, cell->second.m_strCellName);
        return;
    }
    QString name;
    const int handle = createCell(documentId, cellHandle, name);
    if (handle > 0)
        createCellWindow(documentId, handle, name);
}

// close() takes the usual way through MyMdiWindow::event, which asks mayCloseDrawing. Callers
// therefore remove the cell's record first; without a record that method agrees and no question
// appears. A null canvas is accepted, and one that sits in no MyMdiWindow is deleted by itself.
void OperateManager::closeCanvasWindow(CellTabWidget* canvas)
{
    if (!canvas)
        return;
    if (auto* window = qobject_cast<MyMdiWindow*>(canvas->parentWidget()))
        window->close();
    else
        canvas->deleteLater();
}

void OperateManager::closeCellWindow(int documentId, int cellHandle)
{
    auto doc = m_objects.find(documentId);
    if (doc == m_objects.end())
        return;
    auto cell = doc->second.m_cells.find(cellHandle);
    if (cell == doc->second.m_cells.end())
        return;
    // A QPointer becomes null when the window is destroyed, so the delayed call below can tell
    // whether there is still something to close.
    QPointer<QWidget> window;
    if (CellTabWidget* canvas = cell->second.m_pCanvas)
        window = canvas->parentWidget();
    // Once the record is gone, a repeated call for the same cell returns at the lookup above, and
    // the later close() asks nothing.
    doc->second.m_cells.erase(cell);
    // The last argument separates closing a cell's view (false) from deleting the cell (true, in
    // deleteCell).
    Entities()->DeleteCell(uint32_t(documentId), uint32_t(cellHandle), false);
    // Canvases call this from their destructors: the window being destroyed is not closed again
    // there, and no box opens inside a destructor.
    QTimer::singleShot(0, this, [this, window, documentId] {
        if (window)
            window->close();
        // Looked up afresh, because the document may have been closed or have gained a cell before
        // the timer fires. A document goes with its last cell record.
        auto left = m_objects.find(documentId);
        if (left != m_objects.end() && left->second.m_cells.empty())
            closeEntityOperationObject(documentId);
    });
}

void OperateManager::deleteCell(int documentId, int cellHandle)
{
    auto doc = m_objects.find(documentId);
    if (doc == m_objects.end())
        return;
    auto cell = doc->second.m_cells.find(cellHandle);
    if (cell != doc->second.m_cells.end()) {
        // Copied out before erase() destroys the record that holds it.
        CellTabWidget* canvas = cell->second.m_pCanvas;
        doc->second.m_cells.erase(cell);
        closeCanvasWindow(canvas);
    }
    // Reached for a cell without a record too: one that was never opened can still be deleted from
    // its layout.
    Entities()->DeleteCell(uint32_t(documentId), uint32_t(cellHandle), true);
}

void OperateManager::closeEntityOperationObject(int documentId)
{
    // A close still waiting for a save is settled by this one, so the save's result does not close
    // the document again.
    m_closeAfterSave.erase(documentId);
    auto doc = m_objects.find(documentId);
    QString name;
    if (doc != m_objects.end()) {
        name = doc->second.m_strName;
        // The cells move to a local map and the document leaves m_objects before any window
        // closes. Closing leads back into mayCloseDrawing and closeCellWindow, which then find no
        // document and return, and the loop runs over a map nobody else changes.
        std::map<int, OperateCellInfo> cells;
        cells.swap(doc->second.m_cells);
        m_objects.erase(doc);
        for (auto& [handle, cell] : cells) {
            closeCanvasWindow(cell.m_pCanvas);
            Entities()->DeleteCell(uint32_t(documentId), uint32_t(handle), false);
        }
    }
    bool save = false;
    // Documents of the design database are asked about here and nowhere else, as hasUnsavedEdits
    // reports none for them. For the others save stays false; their edits are settled before this
    // call.
    if (CTravineDataBaseInterface::GetInstance()->IsDataBaseObject(uint32_t(documentId))) {
        save = PromptService::instance().message(dialogParent(), QMessageBox::Question, QStringLiteral("提示"),
                                                 QStringLiteral("是否要保存DataBase的%1主结构？").arg(name),
                                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    // Also reached when the document had no record, so the kernel's object is released in either
    // case.
    Entities()->DestroyEntityOperationObject(uint32_t(documentId), save);
}

void OperateManager::closeAll()
{
    qDebug("Clear");
    std::map<int, OperateObjectInfo> objects;
    // Emptied first for the same reason as in closeEntityOperationObject: the windows closing
    // below must find no records.
    objects.swap(m_objects);
    for (auto& [id, doc] : objects) {
        for (auto& [handle, cell] : doc.m_cells) {
            closeCanvasWindow(cell.m_pCanvas);
            Entities()->DeleteCell(uint32_t(id), uint32_t(handle), false);
        }
        // No question is put here: a design-database document is saved, any other is dropped
        // without saving.
        Entities()->DestroyEntityOperationObject(
            uint32_t(id), CTravineDataBaseInterface::GetInstance()->IsDataBaseObject(uint32_t(id)));
    }
}

MyMdiWindow* OperateManager::activeDrawWindow() const
{
    if (!m_pMdiArea)
        return nullptr;
    // Null as well when the active window belongs to another module or holds no CellTabWidget, so
    // activeCanvas can cast the widget without a further check.
    auto* window = qobject_cast<MyMdiWindow*>(m_pMdiArea->activeSubWindow());
    if (!window || window->m_strFuncModule != QLatin1String("draw") || !qobject_cast<CellTabWidget*>(window->widget()))
        return nullptr;
    return window;
}

std::pair<int, int> OperateManager::activeDrawCell() const
{
    if (CellTabWidget* canvas = activeCanvas())
        return {canvas->documentId(), canvas->cellHandle()};
    // Recorded documents have ids above 0, so callers test the first number for being negative.
    return {-1, -1};
}

CellTabWidget* OperateManager::activeCanvas() const
{
    MyMdiWindow* window = activeDrawWindow();
    return window ? qobject_cast<CellTabWidget*>(window->widget()) : nullptr;
}

std::pair<int, int> OperateManager::findDrawCell(int documentId, int cellHandle) const
{
    if (!m_pMdiArea)
        return {-1, -1};
    // Searches the windows and not the records, so a cell filed without a window is not found.
    for (QMdiSubWindow* sub : m_pMdiArea->subWindowList()) {
        auto* window = qobject_cast<MyMdiWindow*>(sub);
        if (!window || window->m_strFuncModule != QLatin1String("draw"))
            continue;
        auto* canvas = qobject_cast<CellTabWidget*>(window->widget());
        if (canvas && canvas->documentId() == documentId && canvas->cellHandle() == cellHandle)
            return {documentId, cellHandle};
    }
    return {-1, -1};
}

QWidget* OperateManager::findModuleWidget(const QString& module) const
{
    if (!m_pMdiArea)
        return nullptr;
    // When several windows carry the module, the first one created is taken, which is the default
    // order of subWindowList().
    for (QMdiSubWindow* sub : m_pMdiArea->subWindowList()) {
        auto* window = qobject_cast<MyMdiWindow*>(sub);
        if (window && window->m_strFuncModule == module)
            return window->widget();
    }
    return nullptr;
}

// ---- files ----

int OperateManager::openFile(int type, const QString& path)
{
    // One document per file: a file open already (or still loading) is shown, not read again;
    // two documents of one file would overwrite each other's saves.
    if (type >= 1 && type <= 3) {
        // The types are 1 for TRV, 2 for CIF and 3 for GDS. The id returned here does not mean the
        // document is ready, since a load still running gives its id too.
        if (const int open = documentOfFile(path); open > 0) {
            if (!isLoading(open))
                showDocument(open);
            return open;
        }
    }
    const int id = newEntityOperationObject(QString());
    if (id <= 0)
        return -1;
    // Path and flag are recorded before the kernel starts reading: a second request for the same
    // file finds the document by them, and loadEnded clears the flag when the result arrives.
    m_objects[id].m_strPath = path;
    m_objects[id].m_bLoading = true;
    const std::string file = path.toStdString();
    switch (type) {
    case 1:
        // True means the load has been accepted and its result follows through LoadTRV. A refusal
        // goes straight to the handler of a failed load, which shows the reason and closes the new
        // document; the two cases below work the same way.
        if (Files()->OpenTRVFile(uint32_t(id), file))
            return id;
        onLoadTRVFile(ulong(id), 0, QString(), false);
        return -1;
    case 2:
        if (Files()->OpenCIFFile(uint32_t(id), file))
            return id;
        onLoadCIFFile(ulong(id), false);
        return -1;
    case 3:
        if (Files()->OpenGDSFile(uint32_t(id), file))
            return id;
        onLoadGDSIIFile(ulong(id), false);
        return -1;
    default:
        // An unknown type gets no box; the document made above is taken back.
        closeEntityOperationObject(id);
        return -1;
    }
}

bool OperateManager::saveFile(int type, int documentId, const QString& path)
{
    // Type 1, the project file, is the only one that can be written.
    if (type != 1)
        return false;
    const QString file = WithProjectSuffix(path);
    if (refuseFileOfOtherDocument(documentId, file))
        return false;
    // Success here only means that the save was accepted; the outcome arrives in onSaveTRVFile.
    if (!Files()->SaveTRVFile(uint32_t(documentId), file.toStdString(), uint32_t(openCellOf(documentId))))
        return false;
    // The target waits in m_strSavingPath, so the document's own path changes only once the file
    // has been written.
    if (auto doc = m_objects.find(documentId); doc != m_objects.end())
        doc->second.m_strSavingPath = file;
    return true;
}

bool OperateManager::saveCopy(int documentId, const QString& path)
{
    const QString file = WithProjectSuffix(path);
    if (refuseFileOfOtherDocument(documentId, file))
        return false;
    // Neither path in the record is touched, so a later save still goes to the document's own
    // file.
    return Files()->SaveTRVCopy(uint32_t(documentId), file.toStdString(), uint32_t(openCellOf(documentId)));
}

int OperateManager::openCellOf(int documentId) const
{
    // The active drawing comes first if it belongs to this document, then the cell with a window
    // that has the lowest handle, then the lowest filed handle. 0 means that no cell is filed.
    if (const auto [document, cell] = activeDrawCell(); document == documentId && cell > 0)
        return cell;
    const auto doc = m_objects.find(documentId);
    if (doc == m_objects.end())
        return 0;
    for (const auto& [handle, cell] : doc->second.m_cells)
        if (cell.m_pCanvas)
            return handle;
    return doc->second.m_cells.empty() ? 0 : doc->second.m_cells.begin()->first;
}

bool OperateManager::refuseFileOfOtherDocument(int documentId, const QString& file)
{
    // Another document open from the file would write its own content over this save with its
    // next one, and this document's over its own.
    const int open = documentOfFile(file);
    // A file nobody has open, or the document's own, may be written.
    if (open <= 0 || open == documentId)
        return false;
    // Kept in the record because the save never reaches the kernel, which could give no reason for
    // it; saveFailureText picks it up.
    if (auto doc = m_objects.find(documentId); doc != m_objects.end())
        doc->second.m_strSaveRefusal = QStringLiteral("文件已在另一个窗口中打开");
    return true;
}

// ---- unsaved edits ----

int OperateManager::documentOfFile(const QString& path) const
{
    // Canonical paths resolve links and "..", so two spellings of one file match, but Qt returns
    // them empty for a file that doesn't exist. A new save target is therefore compared by its
    // absolute path.
    const auto same = [](const QString& a, const QString& b) {
        const QFileInfo first(a), second(b);
        if (first.exists() && second.exists())
            return first.canonicalFilePath() == second.canonicalFilePath();
        return first.absoluteFilePath() == second.absoluteFilePath();
    };
    if (path.isEmpty())
        return -1;
    // Documents without a path, such as new layouts, never match.
    for (const auto& [id, doc] : m_objects)
        if (!doc.m_strPath.isEmpty() && same(doc.m_strPath, path))
            return id;
    return -1;
}

bool OperateManager::isLoading(int documentId) const
{
    const auto doc = m_objects.find(documentId);
    return doc != m_objects.end() && doc->second.m_bLoading;
}

int OperateManager::showDocument(int documentId)
{
    const auto doc = m_objects.find(documentId);
    if (doc == m_objects.end())
        return 0;
    // The first cell with a canvas, in order of handles, is brought to the front and its handle
    // returned; 0 means that there was nothing to show.
    for (const auto& [handle, cell] : doc->second.m_cells) {
        if (!cell.m_pCanvas)
            continue;
        if (auto* window = qobject_cast<QMdiSubWindow*>(cell.m_pCanvas->parentWidget())) {
            if (window->isMinimized())
                window->showNormal();
            if (m_pMdiArea)
                m_pMdiArea->setActiveSubWindow(window);
            window->raise();
        }
        return handle;
    }
    // Filed without a window (its views were kept): the cell it would open at.
    std::vector<Travine::STRUCT_CELL_UI_INFO> cells;
    // Top cells are preferred; a layout that reports none falls back to its full cell list, as
    // loadFinished does.
    Entities()->GetTopCells(uint32_t(documentId), cells);
    if (cells.empty())
        Entities()->GetAllCellInfo(uint32_t(documentId), cells);
    if (cells.empty())
        return 0;
    const int handle = int(cells.front().CellHandle);
    openCellWindow(documentId, handle);
    return handle;
}

QString OperateManager::documentPath(int documentId) const
{
    const auto doc = m_objects.find(documentId);
    return doc == m_objects.end() ? QString() : doc->second.m_strPath;
}

QString OperateManager::saveDialogStart(int documentId) const
{
    const QString path = documentPath(documentId);
    if (path.isEmpty())
        return ProgramDirectory() + QStringLiteral("/Dest/");
    const QFileInfo file(path);
    // completeBaseName drops the last suffix only: "/d/chip.v2.gds" proposes "/d/chip.v2.trv".
    return file.absolutePath() + QLatin1Char('/') + file.completeBaseName() + QStringLiteral(".trv");
}

bool OperateManager::hasUnsavedEdits(int documentId) const
{
    // An unknown document counts as unedited, and so does one of the design database, which
    // closeEntityOperationObject asks about by itself.
    if (!m_objects.count(documentId) || CTravineDataBaseInterface::GetInstance()->IsDataBaseObject(uint32_t(documentId)))
        return false;
    return Entities()->IsModified(uint32_t(documentId));
}

QString OperateManager::documentTitle(int documentId) const
{
    const auto doc = m_objects.find(documentId);
    if (doc == m_objects.end())
        return QString();
    // The file name comes first, then the name of a cell that has a window, then that of the first
    // filed cell; a new layout is thus named after its cell.
    if (!doc->second.m_strPath.isEmpty())
        return QFileInfo(doc->second.m_strPath).fileName();
    for (const auto& [handle, cell] : doc->second.m_cells)
        if (cell.m_pCanvas)
            return cell.m_strCellName;
    return doc->second.m_cells.empty() ? QString() : doc->second.m_cells.begin()->second.m_strCellName;
}

OperateManager::EditsAnswer OperateManager::askAboutEdits(int documentId, QString& path)
{
    // This method only asks and settles the target; starting the save is left to the caller, so
    // that mayQuit can put all its questions before the first write. path may be used only with
    // the answer Save.
    if (!hasUnsavedEdits(documentId))
        return EditsAnswer::Nothing;
    PromptService& prompt = PromptService::instance();
    const auto answer =
        prompt.message(dialogParent(), QMessageBox::Question, QStringLiteral("保存文件"),
                       QStringLiteral("是否保存对%1的修改？").arg(documentTitle(documentId)),
                       QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    if (answer == QMessageBox::Discard)
        return EditsAnswer::Discard;
    // Every answer other than Save and Discard keeps the document open.
    if (answer != QMessageBox::Save)
        return EditsAnswer::Cancel;
    // A project file is written where it was read; any other layout is saved as a new one.
    path = documentPath(documentId);
    // The suffix is compared without regard to case, so "CHIP.TRV" is written in place, while
    // "chip.gds" or an empty path leads to the save dialog. Cancelling that dialog cancels the
    // whole close.
    if (QFileInfo(path).suffix().compare(QLatin1String("trv"), Qt::CaseInsensitive) != 0) {
        path = prompt.saveFileName(dialogParent(), QStringLiteral("保存trv文件"), saveDialogStart(documentId),
                                   QStringLiteral("TRV(*.trv)"));
        if (path.isEmpty())
            return EditsAnswer::Cancel;
    }
    return EditsAnswer::Save;
}

QString OperateManager::saveFailureText(int documentId)
{
    // The manager's own refusal goes before the kernel's reason, and std::exchange empties it so
    // that it is told once and not repeated for a later failure.
    if (auto doc = m_objects.find(documentId); doc != m_objects.end() && !doc->second.m_strSaveRefusal.isEmpty())
        return Travine::WithFailureReason(QStringLiteral("保存文件失败"), std::exchange(doc->second.m_strSaveRefusal, {}));
    return Travine::WithFailureReason(QStringLiteral("保存文件失败"), Files()->TakeSaveFailure(uint32_t(documentId)));
}

void OperateManager::showSaveBox(bool success, const QString& text)
{
    // Further saves may end while the box is open and show boxes of their own, hence a counter and
    // not a flag. quitWhenSaved holds back while it is above 0; the call after the last box
    // catches up.
    ++m_iSaveBoxDepth;
    PromptService::instance().message(dialogParent(), success ? QMessageBox::Information : QMessageBox::Warning,
                                      QStringLiteral("保存文件"), text);
    --m_iSaveBoxDepth;
    quitWhenSaved();
}

OperateManager::CloseChoice OperateManager::askToSave(int documentId)
{
    QString path;
    switch (askAboutEdits(documentId, path)) {
    case EditsAnswer::Nothing:
    case EditsAnswer::Discard: return CloseChoice::Close;
    case EditsAnswer::Cancel: return CloseChoice::Keep;
    case EditsAnswer::Save: break;
    }
    // A refused save brings no result event, so it is reported here and the document stays open.
    if (!saveFile(1, documentId, path)) {
        showSaveBox(false, saveFailureText(documentId));
        return CloseChoice::Keep;
    }
    // The save is under way but not finished: the caller has to wait for onSaveTRVFile before
    // closing.
    return CloseChoice::Saving;
}

void OperateManager::closeDocumentAsking(int documentId)
{
    // A running save only leaves a note in m_closeAfterSave; onSaveTRVFile does the closing, and
    // only if the save succeeded.
    switch (askToSave(documentId)) {
    case CloseChoice::Close: closeEntityOperationObject(documentId); break;
    case CloseChoice::Saving: m_closeAfterSave.insert(documentId); break;
    case CloseChoice::Keep: break;
    }
}

bool OperateManager::mayCloseDrawing(CellTabWidget* canvas)
{
    // Without its work area (the main window is going) nothing is asked any more.
    if (!canvas || !m_pMdiArea)
        return true;
    const auto doc = m_objects.find(canvas->documentId());
    if (doc == m_objects.end())
        return true;
    // Windows that the manager closes itself have left the records before.
    const auto cell = doc->second.m_cells.find(canvas->cellHandle());
    if (cell == doc->second.m_cells.end() || cell->second.m_pCanvas != canvas)
        return true;
    // Another window of the same document keeps it open, so closing this one loses no edits and
    // needs no question.
    for (const auto& [handle, other] : doc->second.m_cells)
        if (handle != canvas->cellHandle() && other.m_pCanvas)
            return true;
    // False makes the window ignore its close event. In the Saving case onSaveTRVFile later closes
    // the whole document, this window included.
    switch (askToSave(canvas->documentId())) {
    case CloseChoice::Close: return true;
    case CloseChoice::Saving: m_closeAfterSave.insert(canvas->documentId()); return false;
    case CloseChoice::Keep: return false;
    }
    return false;
}

// Quitting with saves takes two calls. Say document 3 is answered Save and document 5 Discard: 5
// goes into m_quitDiscarded, the save of 3 starts, and this call returns false. When that save
// succeeds, quitWhenSaved emits sigReadyToQuit; the next call finds m_bQuitConfirmed set, passes
// over 5 and returns true.
bool OperateManager::mayQuit()
{
    // The saves the last close waited for have all succeeded: that close goes on, unless a
    // layout was edited meanwhile (one answered 不保存 stays edited and is not asked again).
    if (m_bQuitConfirmed) {
        // The confirmation counts for one call. If a layout has been edited since, the full round
        // of questions below starts again.
        m_bQuitConfirmed = false;
        bool editedSince = false;
        for (const auto& [id, doc] : m_objects)
            editedSince = editedSince || (!m_quitDiscarded.count(id) && hasUnsavedEdits(id));
        m_quitDiscarded.clear();
        if (!editedSince)
            return true;
    }
    // The saves of an earlier close are still running; their end decides.
    if (m_bQuitSaving)
        return false;
    // Every question first: a cancel on any of them keeps everything as it is, nothing saved.
    std::vector<std::pair<int, QString>> saves;
    m_quitDiscarded.clear();
    // The ids are copied because documents can come and go while a question is open, which would
    // upset an iterator over m_objects. An id that has vanished by its turn counts as unedited.
    std::vector<int> documents;
    for (const auto& [id, doc] : m_objects)
        documents.push_back(id);
    for (int id : documents) {
        QString path;
        switch (askAboutEdits(id, path)) {
        case EditsAnswer::Nothing: break;
        case EditsAnswer::Discard: m_quitDiscarded.insert(id); break;
        case EditsAnswer::Save: saves.emplace_back(id, path); break;
        case EditsAnswer::Cancel: m_quitDiscarded.clear(); return false;
        }
    }
    if (saves.empty())
        return true;
    m_bQuitSaving = true;
    m_bQuitSaveFailed = false;
    m_quitAfterSave.clear();
    // Refusals are collected and shown after the loop: other saves may end while a box is open,
    // and by then m_quitAfterSave has to hold all that were started.
    std::vector<int> refused;
    for (const auto& [id, path] : saves) {
        if (saveFile(1, id, path))
            m_quitAfterSave.insert(id);
        else
            refused.push_back(id);
    }
    // Set before the boxes open, so that a save ending meanwhile cannot complete the quit.
    if (!refused.empty())
        m_bQuitSaveFailed = true;
    for (int id : refused)
        showSaveBox(false, saveFailureText(id));
    quitWhenSaved();
    return false;
}

void OperateManager::quitWhenSaved()
{
    // Never while a box of a save is on screen: the window goes once the operator has read them.
    if (!m_bQuitSaving || m_iSaveBoxDepth > 0 || !m_quitAfterSave.empty())
        return;
    // The round ends here either way. After a failure nothing is closed, and the next attempt to
    // quit asks from the beginning.
    m_bQuitSaving = false;
    if (m_bQuitSaveFailed) {
        m_bQuitSaveFailed = false;
        return;
    }
    // Set before the signal, because a directly connected receiver may call mayQuit while the emit
    // is still running.
    m_bQuitConfirmed = true;
    emit sigReadyToQuit();
}

void OperateManager::newLayoutFile()
{
    const int id = newEntityOperationObject(QString());
    if (id <= 0)
        return;
    QString name;
    const int cell = createNewCell(id, name);
    if (cell <= 0) {
        Box(m_pMdiArea, QMessageBox::Warning, "新建失败", "创建图块失败");
        // The document was recorded before its first cell was requested, so a failure has to take
        // both the record and the kernel's object back.
        closeEntityOperationObject(id);
        return;
    }
    // A new layout holds nothing to save until it is drawn in.
    Entities()->SetUnmodified(uint32_t(id));
    createCellWindow(id, cell, name);
}

void OperateManager::EDF2CIFFile()
{
    const QString path = PromptService::instance().openFileName(
        dialogParent(), QStringLiteral("打开EDF文件"), ProgramDirectory() + QStringLiteral("/Dest"),
        QStringLiteral("EDF(*.edf)"));
    qDebug("%s", qUtf8Printable(path));
    if (path.isEmpty())
        return;
    // A conversion refused at once goes to the same handler as one that fails later, so the
    // operator gets one kind of box.
    if (!Files()->EDF2CIF(path.toStdString()))
        onEDF2CIF(false);
}

void OperateManager::EDF2GDSIIFile()
{
    const QStringList paths = PromptService::instance().openFileNames(
        dialogParent(), QStringLiteral("打开EDF文件"), ProgramDirectory() + QStringLiteral("/Dest"),
        QStringLiteral("EDF(*.edf)"));
    std::vector<std::string> files;
    for (const QString& path : paths) {
        qDebug("%s", qUtf8Printable(path));
        if (!path.isEmpty())
            files.push_back(path.toStdString());
    }
    if (files.empty())
        return;
    // The chosen files go to the kernel together in one call; a cancelled dialog has left the list
    // empty and returned above.
    if (!Files()->TransDataFile(files))
        onEDF2GDS(false);
}

void OperateManager::slotImportBmp(unsigned long documentId, unsigned long cellHandle, const QString& path,
                                   double uPos, double vPos, double width, double height, double dose, int layer, int)
{
    // The widget lives for one import: slotBMPFileImportResult deletes it, and an import started
    // before that reuses the one on screen. It is centred in the work area: 1000 wide with a
    // widget of 200 puts it at x = 400.
    if (!m_pLoadingWidget) {
        m_pLoadingWidget = new LoadingWidget(m_pMdiArea);
        if (m_pMdiArea)
            m_pLoadingWidget->move((m_pMdiArea->width() - m_pLoadingWidget->width()) / 2,
                                   (m_pMdiArea->height() - m_pLoadingWidget->height()) / 2);
    }
    m_pLoadingWidget->show();
    m_pLoadingWidget->start();
    // A refused import calls the result slot directly, which takes the loading widget away and
    // shows the reason.
    if (!Files()->ImportBMPDataFile(uint32_t(documentId), uint32_t(cellHandle), path.toStdString(), uPos, vPos, width,
                                    height, dose, layer, 0, 0))
        slotBMPFileImportResult(documentId, cellHandle, false);
}

bool OperateManager::extractIdealMarks(const std::vector<int>& markLayerIds)
{
    const auto [document, cell] = activeDrawCell();
    if (document < 0)
        return false;
    return extractIdealMarksOfCell(markLayerIds, document, cell);
}

bool OperateManager::extractIdealMarksOfCell(const std::vector<int>& markLayerIds, int documentId, int cellHandle)
{
    std::string layerName;
    Entities()->GetEDFLayerName(uint32_t(documentId), uint32_t(cellHandle), layerName);
    std::vector<uint32_t> layers;
    // Negative ids are dropped, since the cast would turn -1 into 4294967295.
    for (int id : markLayerIds)
        if (id >= 0)
            layers.push_back(uint32_t(id));
    std::vector<Travine::EDFIdealMark> found;
    // A negative kind is a failure and leaves the stored ideal marks as they were; with any other
    // kind the marks found replace them, even if there are none.
    const int32_t kind = Entities()->IdealMarksFormEDF(uint32_t(documentId), uint32_t(cellHandle), found, layers);
    if (kind < 0)
        return false;
    std::vector<Travine::STRUCT_TASK_MARK> marks;
    marks.reserve(found.size());
    for (const Travine::EDFIdealMark& m : found)
        marks.push_back({m.CenterX, m.CenterY, m.Width, m.Height, 0});
    IdealMarks* store = IdealMarks::instance();
    store->setMarks(kind, marks);
    Travine::STRUCT_WORK_AREA_PARAM area;
    Entities()->GetWorkAreaParam(uint32_t(documentId), uint32_t(cellHandle), area);
    store->setWorkArea(area);
    return true;
}

// ---- conversions ----

bool OperateManager::TRV2EDF(int documentId, int cellHandle)
{
    return Entities()->TRV2EDF(uint32_t(documentId), uint32_t(cellHandle));
}

void OperateManager::setConvertRule()
{
    // The choice of layers opens later, from the result slot. A second request made before the
    // result keeps the one connection, so a result opens no second panel.
    const auto [document, cell] = activeDrawCell();
    if (document < 0)
        return;
    // The layer choice answers this request only: the transfers of a batch run also end in
    // sigGraphic2DatabaseResultEvent and must not open it.
    if (!m_convertConnection)
        m_convertConnection = connect(this, &OperateManager::sigGraphic2DatabaseResultEvent, this,
                                      &OperateManager::slotsigGraphic2DatabaseResultEvent);
    Entities()->SetGeomSegConvertParam(document, cell);
}

void OperateManager::cancelShapeStore()
{
    Entities()->CancelShapeStore();
}

void OperateManager::slotsigGraphic2DatabaseResultEvent(bool success)
{
    // One request gets one answer: the connection is cut on success and failure alike, and the
    // handle is reset so that setConvertRule can connect anew.
    disconnect(m_convertConnection);
    m_convertConnection = {};
    if (!success) {
        const std::string summary = Entities()->GetLastShapeStoreSummary();
        const std::string text = summary.empty() ? std::string("图形保存到数据库失败！") : "图形保存到数据库失败：" + summary;
        Box(m_pMdiArea, QMessageBox::Warning, "提示", text.c_str());
        return;
    }
    // The panel blocks the other windows but show() returns at once; no pointer is kept, and
    // WA_DeleteOnClose frees it.
    auto* panel = new SelectTranformLayerPanel(dialogParent());
    panel->setWindowFlags(panel->windowFlags() | Qt::Dialog);
    panel->setWindowModality(Qt::ApplicationModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
}

void OperateManager::startConvert()
{
    const auto [document, cell] = activeDrawCell();
    if (document >= 0)
        TRV2EDF(document, cell);
}

bool OperateManager::startExportEDFByUser(const std::string& userName, const std::string& fileName, QString* refusal)
{
    // Without an active drawing the result is false and refusal is left untouched, so a caller
    // should hand in an empty string to recognise that case.
    const auto [document, cell] = activeDrawCell();
    if (document < 0)
        return false;
    std::string reason;
    if (Entities()->TRV2EDF(uint32_t(document), uint32_t(cell), userName, fileName, &reason))
        return true;
    if (refusal)
        *refusal = QString::fromStdString(reason);
    return false;
}

void OperateManager::closeExportEDFPanel()
{
    emit sigCloseExportEDFPanel();
}

bool OperateManager::lastEDFConversionSucceeded()
{
    const Travine::EDFTransTaskResult result = Entities()->GetLastEDFTaskResult();
    // A run that ended well but wrote no file counts as failed.
    return result.IsGood() && result.FilesWritten > 0;
}

QString OperateManager::lastEDFConversionFailure()
{
    const std::string summary = Entities()->GetLastEDFTaskResult().Summary();
    return summary.empty() ? QStringLiteral("EDF转换失败")
                           : QStringLiteral("EDF转换失败：") + QString::fromStdString(summary);
}

// ---- kernel listeners ----

void OperateManager::LoadTRV(uint32_t id, uint32_t cellHandle, const std::string& cellName, bool isSuccess)
{
    // The listener methods from here on touch neither records nor widgets; they pass the result
    // on, and the connections made in the constructor decide when the slots run.
    emit sigLoadTRV(id, cellHandle, QString::fromStdString(cellName), isSuccess);
}

void OperateManager::SaveTRV(uint32_t id, bool isSuccess) { emit sigSaveTRV(id, isSuccess); }
void OperateManager::LoadCif(uint32_t id, bool isSuccess) { emit sigLoadCif(id, isSuccess); }
void OperateManager::LoadGDS(uint32_t id, bool isSuccess) { emit sigLoadGDS(id, isSuccess); }
void OperateManager::EDF2CIF(bool isSuccess) { emit sigEDF2CIF(isSuccess); }
void OperateManager::EDF2GDS(bool isSuccess) { emit sigEDF2GDS(isSuccess); }
void OperateManager::ImportResult(bool isSuccess) { emit sigImportResult(isSuccess); }

void OperateManager::BMPFileImportResult(uint32_t id, uint32_t cellHandle, bool isSuccess)
{
    emit sigBMPFileImportResult(id, cellHandle, isSuccess);
}

void OperateManager::NetworkStateUpdateEvent(uint16_t networkStateType, bool success)
{
    qDebug("invoke NetworkStateUpdateEvent");
    // The queued call moves the work into the manager's own thread, where the status bar and boxes
    // may be used. The values are captured by copy, because the call has returned by then.
    QMetaObject::invokeMethod(
        this, [this, networkStateType, success] { handleNetworkState(networkStateType, success); },
        Qt::QueuedConnection);
}

void OperateManager::Graphic2DatabaseResultEvent(bool success)
{
    emit sigGraphic2DatabaseResultEvent(success);
}

void OperateManager::handleNetworkState(uint16_t type, bool success)
{
    // Type 1 ends in the status bar, whether good or bad. Types 2 and 3 end in a box only when
    // they failed; their successes, and any other type, go out through sigNetworkStateUpdateEvent.
    if (type == 1) {
        if (m_pStatusBar)
            m_pStatusBar->setNotice(success ? QStringLiteral("网络已重新连接") : QStringLiteral("网络断开"));
        return;
    }
    if (type == 2 && !success) {
        Box(m_pMdiArea, QMessageBox::Warning, "提示", "束闸开关打开失败");
        return;
    }
    if (type == 3 && !success) {
        Box(m_pMdiArea, QMessageBox::Warning, "提示", "SEM主扫/外扫切换失败");
        return;
    }
    emit sigNetworkStateUpdateEvent(type, success);
}

// ---- result handlers ----

namespace {

// The first items of a merge list ("L64->0, L65->1, ..."), for the operator.
QString MergeNames(const std::vector<std::string>& items)
{
    // Ten items give the first eight and "…", while eight or fewer are listed whole. The callers
    // put the full count in front.
    constexpr size_t kShown = 8;
    QStringList names;
    for (size_t i = 0; i < items.size() && i < kShown; ++i)
        names << QString::fromStdString(items[i]);
    if (items.size() > kShown)
        names << QStringLiteral("…");
    return names.join(QStringLiteral(", "));
}

}  // namespace

void OperateManager::loadEnded(int documentId)
{
    // Called first by each load handler, whatever the result, so that openFile can show the
    // document from now on instead of taking it for one still loading.
    if (auto doc = m_objects.find(documentId); doc != m_objects.end())
        doc->second.m_bLoading = false;
}

bool OperateManager::loadFinished(int documentId, int cellHandle, const QString& cellName, bool topCell, int openCell)
{
    const Travine::ImportLayerMerges merges = Files()->TakeLoadLayerMerges(uint32_t(documentId));
    // A design-library structure comes with its own handle and only gets its window: no
    // sigSuccessLoadTRV and no report on merged layers.
    if (cellHandle != 0) {
        createCellWindow(documentId, cellHandle, cellName);
        return true;
    }
    std::vector<Travine::STRUCT_CELL_UI_INFO> cells;
    if (topCell)
        Entities()->GetTopCells(uint32_t(documentId), cells);
    // Also the way for project files, which come with topCell false and so skip the search for top
    // cells.
    if (cells.empty())
        Entities()->GetAllCellInfo(uint32_t(documentId), cells);
    if (cells.empty())
        return false;
    int first = int(cells.front().CellHandle);
    // openCell is a wish and counts only if the layout has that cell. With cells 1, 4 and 7 in the
    // list, 4 opens cell 4, while 9 falls back to cell 1.
    if (openCell > 0) {
        std::vector<Travine::STRUCT_CELL_UI_INFO> all;
        Entities()->GetAllCellInfo(uint32_t(documentId), all);
        if (std::any_of(all.begin(), all.end(), [openCell](const auto& c) { return int(c.CellHandle) == openCell; }))
            first = openCell;
    }
    QString name;
    const int handle = createCell(documentId, first, name);
    // False sends the calling handler down its failure path, which closes the document.
    if (handle <= 0)
        return false;
    createCellWindow(documentId, handle, name);
    // Sent once the window exists, so a receiver can already find the drawing.
    emit sigSuccessLoadTRV(ulong(documentId), ulong(handle));
    QStringList lines;
    if (!merges.WrappedLayers.empty())
        lines << QStringLiteral("文件图层超过64个：%1个图层与前面的图层共用编号（%2）")
                     .arg(merges.WrappedLayers.size())
                     .arg(MergeNames(merges.WrappedLayers));
    if (!merges.MergedDatatypes.empty())
        lines << QStringLiteral("数据类型已合并：%1个数据类型并入同一层号的图层（%2）")
                     .arg(merges.MergedDatatypes.size())
                     .arg(MergeNames(merges.MergedDatatypes));
    if (!lines.isEmpty())
        PromptService::instance().message(m_pMdiArea, QMessageBox::Warning, QStringLiteral("图层合并"),
                                          lines.join(QLatin1Char('\n')));
    return true;
}

void OperateManager::onLoadTRVFile(unsigned long documentId, unsigned long cellHandle, const QString& cellName,
                                   bool success)
{
    loadEnded(int(documentId));
    // A project file opens at the cell the kernel tells (the one it was saved from, or its top
    // cell), announced like any open; a design-library structure at its own cell.
    const auto doc = m_objects.find(int(documentId));
    // An empty name marks a document made by openFile; if the record has gone, it is not treated
    // as a file.
    const bool file = doc != m_objects.end() && doc->second.m_strName.isEmpty();
    // For a file the handle goes in as openCell and cellHandle is 0: handle 4 means "open at 4 if
    // it is there". For a design-library structure it is the cell itself.
    const bool loaded = success && (file ? loadFinished(int(documentId), 0, QString(), false, int(cellHandle))
                                         : loadFinished(int(documentId), int(cellHandle), cellName, false));
    if (loaded) {
        // Opened, but not whole: what was read in place of damaged parts is said.
        QStringList warnings;
        for (const std::string& warning : Files()->TakeLoadWarnings(uint32_t(documentId)))
            warnings.push_back(QString::fromStdString(warning));
        if (!warnings.isEmpty())
            PromptService::instance().message(m_pMdiArea, QMessageBox::Warning, QStringLiteral("打开文件"),
                                              warnings.join(QStringLiteral("\n")));
        return;
    }
    // Also reached when the kernel reported success but no cell could be opened. The reason is
    // fetched before the document is closed, since closing destroys the kernel's object.
    const std::string text = WithReason("打开文件失败", "打开文件失败", Files()->TakeFailure(uint32_t(documentId)));
    Box(m_pMdiArea, QMessageBox::Warning, "打开文件", text.c_str());
    closeEntityOperationObject(int(documentId));
}

void OperateManager::onLoadCIFFile(unsigned long documentId, bool success)
{
    loadEnded(int(documentId));
    // No cell to open at is told for a CIF file, so the first top cell is taken.
    if (success && loadFinished(int(documentId), 0, QString(), true))
        return;
    const std::string text =
        WithReason("打开CIF文件失败!", "打开CIF文件失败", Files()->TakeFailure(uint32_t(documentId)));
    Box(m_pMdiArea, QMessageBox::Warning, "打开cif失败", text.c_str());
    closeEntityOperationObject(int(documentId));
}

void OperateManager::onLoadGDSIIFile(unsigned long documentId, bool success)
{
    loadEnded(int(documentId));
    if (success && loadFinished(int(documentId), 0, QString(), true))
        return;
    // The text is complete before the close below destroys the document; unlike the other two load
    // handlers, this one shows its box after closing.
    const std::string text =
        WithReason("打开gds文件失败!", "打开GDSII文件失败", Files()->TakeFailure(uint32_t(documentId)));
    closeEntityOperationObject(int(documentId));
    Box(m_pMdiArea, QMessageBox::Warning, "打开gds失败", text.c_str());
}

void OperateManager::onSaveTRVFile(unsigned long documentId, bool success)
{
    const int id = int(documentId);
    if (auto doc = m_objects.find(id); doc != m_objects.end()) {
        // Only a successful save moves the document to its new file; after a failed one it still
        // belongs to the old one. The waiting target is cleared in both cases.
        if (success && !doc->second.m_strSavingPath.isEmpty())
            doc->second.m_strPath = doc->second.m_strSavingPath;
        doc->second.m_strSavingPath.clear();
    }
    // The bookkeeping comes before the box: other saves may end while it is open.
    const bool closeAfter = m_closeAfterSave.erase(id) > 0;
    // One failed save is enough to call off the quit, though the others still run to their end.
    if (m_quitAfterSave.erase(id) && !success)
        m_bQuitSaveFailed = true;
    // Once the box has closed, showSaveBox also checks whether the quit can go on, so this
    // document must have left m_quitAfterSave before.
    showSaveBox(success, success ? QStringLiteral("保存文件成功") : saveFailureText(id));
    // After a failure the document stays open with its edits, although its close had been asked
    // for.
    if (closeAfter && success)
        closeEntityOperationObject(id);
}

void OperateManager::onEDF2CIF(bool success)
{
    // Fetched on success as well, so that no old reason is left for the next conversion; onEDF2GDS
    // draws on the same source.
    const std::string reason = Files()->TakeExportFailure();
    if (success)
        Box(m_pMdiArea, QMessageBox::Information, "info", "EDF转CIF文件成功!", QMessageBox::Yes);
    else
        Box(m_pMdiArea, QMessageBox::Warning, "warning", WithReason("EDF转CIF文件失败!", "EDF转CIF文件失败", reason).c_str(),
            QMessageBox::Yes);
}

void OperateManager::onEDF2GDS(bool success)
{
    const std::string reason = Files()->TakeExportFailure();
    if (success)
        Box(m_pMdiArea, QMessageBox::Information, "info", "EDF转GDS文件成功!", QMessageBox::Yes);
    else
        Box(m_pMdiArea, QMessageBox::Warning, "warning", WithReason("EDF转GDS文件失败!", "EDF转GDS文件失败", reason).c_str(),
            QMessageBox::Yes);
}

void OperateManager::slotImportResult(bool success)
{
    // Taken whatever the result, but used only in the failure text.
    const std::string failure = Files()->TakeImportFailure();
    const std::string text = success ? std::string("导入成功") : WithReason("导入失败", "导入失败", failure);
    Box(m_pMdiArea, success ? QMessageBox::Information : QMessageBox::Warning, "导入", text.c_str());
}

void OperateManager::slotBMPFileImportResult(unsigned long documentId, unsigned long cellHandle, bool success)
{
    // Without a loading widget no import is being waited for, and the result is dropped.
    if (!m_pLoadingWidget)
        return;
    m_pLoadingWidget->stop();
    // Deleting the widget also clears the guarded pointer, so the next import makes a new one.
    delete m_pLoadingWidget.data();
    if (!success) {
        const std::string reason = Files()->TakeFailure(uint32_t(documentId));
        Box(m_pMdiArea, QMessageBox::Warning, "warning", WithReason("导入图片失败!", "导入图片失败", reason).c_str(),
            QMessageBox::Yes);
        return;
    }
    auto doc = m_objects.find(int(documentId));
    if (doc == m_objects.end())
        return;
    auto cell = doc->second.m_cells.find(int(cellHandle));
    // The window may have been closed during the import; the picture is then in the cell but there
    // is nothing to repaint.
    if (cell != doc->second.m_cells.end() && cell->second.m_pCanvas)
        cell->second.m_pCanvas->slotRepaint();
}
