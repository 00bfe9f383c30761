// The operation manager's drawing commands: view commands, command states, grid switches, the
// property panel of the selection, grouping, the cell and layer dialogs, BMP import, mark
// insertion and the image export of the drawing in front.
#include "shell/OperateManager.h"

#include "DrawSurface.h"
#include "editor/CellReferenceWidget.h"
#include "editor/CellTabWidget.h"
#include "editor/ChunkManagerWidget.h"
#include "editor/ImportBMPWidget.h"
#include "editor/LayerManagerPanel.h"
#include "editor/MatrixCopyWidget.h"
#include "editor/PropertyPanelBase.h"
#include "editor/WorkareaWidget.h"
#include "exposure/ArbtraForm.h"
#include "exposure/EDFExportPanel.h"
#include "interface/EntityOperationInterface.h"
#include "interface/SystemConfigInterface.h"
#include "jobs/SelectGetMarkLayerPanel.h"
#include "shell/FuncModuleMgr.h"
#include "shell/MyMdiWindow.h"
#include "PromptService.h"

#include <QJsonDocument>
#include <QMdiArea>
#include <QtDebug>

using Travine::CTravineEntityOperationInterface;
using Travine::CTravineSystemConfigInterface;

namespace {

// Asked for at each use instead of being kept in a variable, so this code never holds a kernel
// pointer of its own.
CTravineEntityOperationInterface* Entities() { return CTravineEntityOperationInterface::GetInstance(); }
CTravineSystemConfigInterface* Config() { return CTravineSystemConfigInterface::GetInstance(); }

// Shared by the view commands and showFieldGrid. canvasFor decodes it with fromUtf8, so the
// literal has to reach it as UTF-8 bytes, like the operation names passed inline further down.
constexpr const char* kViewOperation = "绘图操作";

// The canvas's client rectangle in device pixels, as its painting uses it.
platform::SurfaceRect ClientRect(const CellTabWidget* canvas)
{
    return canvas->clientRect();
}

}  // namespace

// Joins the lookup and the warning, so a caller that gets null just returns and shows no box of
// its own. Operations that should stay silent without a drawing, or that have their own text, call
// activeCanvas directly.
CellTabWidget* OperateManager::canvasFor(const char* operation) const
{
    CellTabWidget* canvas = activeCanvas();
    if (!canvas)
        FuncModuleMgr::showInvalidUiWarning(m_pMdiArea, QString::fromUtf8(operation));
    return canvas;
}

void OperateManager::showToolDialog(QWidget* dialog, QWidget* parent)
{
    // QWidget::setParent without flags would turn the dialog into an embedded child of the parent.
    // Passing its current flags with Qt::Window added keeps it a top-level window and preserves
    // what the caller set before, such as Qt::Dialog.
    if (parent)
        dialog->setParent(parent, dialog->windowFlags() | Qt::Window);
    else
        dialog->setWindowFlag(Qt::Window);
    // The dialog frees itself when closed, so it must come from new and callers must not keep the
    // pointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Has to come after setParent, which hides the widget even if it was visible before.
    dialog->show();
}

// ---- view commands and command states ----

bool OperateManager::runViewCommand(int commandCode)
{
    // The warning about a missing drawing is already shown when this returns null, so callers of
    // runViewCommand need no message for a false result.
    CellTabWidget* canvas = canvasFor(kViewOperation);
    if (!canvas)
        return false;
    std::string message;
    // The kernel works on the canvas's own surface and the rectangle its painting uses. The
    // message stays empty unless the kernel has something to tell the operator.
    Entities()->SetCommand(uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle()), canvas->surface(),
                           ClientRect(canvas), uint32_t(commandCode), &message);
    canvas->slotRepaint();
    // A paste that left something out says so.
    if (!message.empty())
        PromptService::instance().message(dialogParent(), QMessageBox::Warning, QStringLiteral("提示"),
                                          QString::fromStdString(message));
    // True means that a drawing was there and the command was handed over; the kernel's own result
    // is not part of it.
    return true;
}

Travine::STRUCT_COMMAND_STATUS& OperateManager::getCommandStatus(Travine::STRUCT_COMMAND_STATUS& status,
                                                                 int commandCode) const
{
    // Without an active window both ids are -1 and fail the test below. They must not reach the
    // casts, where -1 would become 4294967295 and name a document that does not exist.
    const auto [document, cell] = activeDrawCell();
    if (document > 0 && cell > 0)
        return Entities()->GetCommandStatus(status, uint32_t(document), uint32_t(cell), uint32_t(commandCode));
    if (commandCode == 404)
        return Entities()->GetCommandStatus(status, 0, 0, 404);
    // Overwrites whatever the caller's structure held, so a status reused from an earlier query
    // cannot carry old flags over to this command.
    status = Travine::STRUCT_COMMAND_STATUS{};
    return status;
}

// These slots drop the result because canvasFor has already warned. Code 309 is absent from the
// run: syncImage sends it after checks of its own.
void OperateManager::showMove() { runViewCommand(302); }
void OperateManager::showWindow() { runViewCommand(303); }
void OperateManager::dynScale() { runViewCommand(304); }
void OperateManager::scaleAdd() { runViewCommand(305); }
void OperateManager::scaleDec() { runViewCommand(306); }
void OperateManager::showAll() { runViewCommand(307); }
void OperateManager::showBack() { runViewCommand(308); }
void OperateManager::clearImage() { runViewCommand(310); }

void OperateManager::syncImage()
{
    // Uses activeCanvas because this operation has its own text for a missing drawing; canvasFor
    // would show the general warning instead.
    CellTabWidget* canvas = activeCanvas();
    if (!canvas) {
        PromptService::instance().message(dialogParent(), QMessageBox::Warning, QStringLiteral("提示"),
                                          QStringLiteral("绘图窗口不存在，请确认！"));
        return;
    }
    // The cell needs a work area before command 309 is sent, so the operator is told here and the
    // kernel never gets the command. The canvas test has to come first, as the ids are read from
    // it.
    if (!Entities()->GetWorkAreaParam(uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle()))) {
        PromptService::instance().message(dialogParent(), QMessageBox::Warning, QStringLiteral("提示"),
                                          QStringLiteral("绘图工作区不存在，请确认！"));
        return;
    }
    runViewCommand(309);
}

// Does nothing without a drawing. The grid switches and layer changes rely on this, since they are
// valid with no drawing open and should not bring up a warning.
void OperateManager::redraw()
{
    if (CellTabWidget* canvas = activeCanvas())
        canvas->slotRepaint();
}

// Both overloads ignore which layer was chosen; the change only matters here as a reason to
// repaint.
void OperateManager::layerChanged(int) { redraw(); }
void OperateManager::layerChanged(const QString&) { redraw(); }

// ---- grid ----

void OperateManager::showGridPoint(bool on)
{
    // The switch belongs to the system configuration, not to a cell, so it is stored even when no
    // drawing is active. It is set before the repaint so that the new picture already follows it.
    Config()->SetShowGridPoint(on);
    redraw();
}

void OperateManager::showGridLine(bool on)
{
    Config()->SetShowGridLine(on);
    redraw();
}

void OperateManager::attach2GridPoint(bool on) { Config()->SetAttachGridPoint(on); }

void OperateManager::showFieldGrid()
{
    CellTabWidget* canvas = canvasFor(kViewOperation);
    if (!canvas)
        return;
    const auto document = uint32_t(canvas->documentId());
    const auto cell = uint32_t(canvas->cellHandle());
    // A toggle kept per cell, unlike the grid switches above: the kernel's current state is read
    // and its opposite written, so calling it twice restores the first state.
    Entities()->SetShowField(document, cell, !Entities()->IsShowField(document, cell));
}

// ---- cells ----

void OperateManager::newChunk()
{
    CellTabWidget* canvas = canvasFor("新建图块");
    if (!canvas)
        return;
    // The drawing in front only decides which document receives the new cell; its own cell is left
    // alone.
    const int document = canvas->documentId();
    QString name;
    const int handle = createNewCell(document, name);
    if (handle <= 0) {
        PromptService::instance().message(m_pMdiArea, QMessageBox::Warning, QStringLiteral("新建失败"),
                                          QStringLiteral("创建图块失败"));
        return;
    }
    // The title is the name createNewCell handed back, which is filled in only on success, hence
    // the handle test before it.
    createCellWindow(document, handle, name);
}

void OperateManager::deleteChunk()
{
    CellTabWidget* canvas = canvasFor("删除图块");
    if (!canvas)
        return;
    // deleteCell closes the cell's window first, which takes the canvas with it. The ids are
    // passed by value, and the canvas must not be touched after this call.
    deleteCell(canvas->documentId(), canvas->cellHandle());
}

void OperateManager::groupChunk() { groupSelection(true); }

void OperateManager::separateChunk() { groupSelection(false); }

// Both directions share one path, differing in the name used for the warning and in the kernel
// call. The kernel fills the message, which is shown only when it refuses; a success is visible
// through the repaint.
void OperateManager::groupSelection(bool group)
{
    CellTabWidget* canvas = canvasFor(group ? "组合图块" : "分离图块");
    if (!canvas)
        return;
    const auto document = uint32_t(canvas->documentId());
    const auto cell = uint32_t(canvas->cellHandle());
    std::string message;
    const bool done =
        group ? Entities()->CellGroup(document, cell, message) : Entities()->CellUnGroup(document, cell, message);
    if (done)
        canvas->slotRepaint();
    else
        PromptService::instance().message(m_pMdiArea, QMessageBox::Warning, QStringLiteral("提示"),
                                          QString::fromStdString(message));
}

// ---- dialogs of the drawing in front ----

void OperateManager::manageChunk()
{
    CellTabWidget* canvas = canvasFor("管理图块");
    if (!canvas)
        return;
    // The canvas's parent owns the dialog, so Qt destroys the dialog together with that widget and
    // it does not outlive the drawing it was opened for. The other dialogs opened from a canvas
    // below do the same.
    QWidget* window = canvas->parentWidget();
    showToolDialog(new ChunkManagerWidget(canvas->documentId(), window), window);
}

void OperateManager::quoteChunk()
{
    CellTabWidget* canvas = canvasFor("引用图块");
    if (!canvas)
        return;
    QWidget* window = canvas->parentWidget();
    auto* dialog = new CellReferenceWidget(canvas->documentId(), canvas->cellHandle(), window);
    // Set before showToolDialog, which adds to the flags already present and so keeps the dialog
    // type.
    dialog->setWindowFlag(Qt::Dialog);
    // The canvas itself is the receiver, so Qt drops the connection when either side is destroyed
    // and no repaint can reach a canvas that is gone.
    connect(dialog, &CellReferenceWidget::sigCellReferenceOk, canvas, &CellTabWidget::slotRepaint);
    showToolDialog(dialog, window);
}

void OperateManager::matrixCopy()
{
    CellTabWidget* canvas = canvasFor("矩阵复制");
    if (!canvas)
        return;
    QWidget* window = canvas->parentWidget();
    auto* dialog = new MatrixCopyWidget(canvas->documentId(), canvas->cellHandle(), window);
    dialog->setWindowFlag(Qt::Dialog);
    connect(dialog, &MatrixCopyWidget::sigCellReferenceOk, canvas, &CellTabWidget::slotRepaint);
    showToolDialog(dialog, window);
}

void OperateManager::workareaChunk()
{
    CellTabWidget* canvas = canvasFor("工作区域");
    if (!canvas)
        return;
    QWidget* window = canvas->parentWidget();
    auto* dialog = new WorkareaWidget(canvas->operationObjectId(), canvas->cellId(), window);
    dialog->setWindowFlag(Qt::Dialog);
    // A saved work area changes the picture, so the canvas repaints on the signal instead of
    // waiting for the dialog to close.
    connect(dialog, &WorkareaWidget::sigSaved, canvas, &CellTabWidget::slotRepaint);
    showToolDialog(dialog, window);
}

void OperateManager::manageLayer()
{
    CellTabWidget* canvas = canvasFor("管理图层");
    if (!canvas)
        return;
    QWidget* window = canvas->parentWidget();
    showToolDialog(new LayerManagerPanel(canvas->documentId(), canvas->cellHandle(), window), window);
}

void OperateManager::importBmpFile()
{
    CellTabWidget* canvas = canvasFor("导入 BMP");
    if (!canvas)
        return;
    QWidget* window = canvas->parentWidget();
    auto* dialog = new ImportBMPWidget(canvas->operationObjectId(), canvas->cellId(), canvas->lastPressText(), window);
    dialog->setWindowFlag(Qt::Dialog);
    // The dialog only collects the values and emits them; the import itself is started by
    // slotImportBmp. The manager is the receiver because it outlives both the dialog and the
    // canvas.
    connect(dialog, &ImportBMPWidget::sigImportBmp, this, &OperateManager::slotImportBmp);
    showToolDialog(dialog, window);
}

void OperateManager::openSelectMarkLayer()
{
    // Needs no active drawing, so it hangs on the general dialog parent and gives no warning.
    showToolDialog(new SelectGetMarkLayerPanel(dialogParent()), dialogParent());
}

void OperateManager::openEDFExportPanel()
{
    auto* panel = new EDFExportPanel(dialogParent());
    panel->setWindowFlags(panel->windowFlags() | Qt::Dialog);
    // closeExportEDFPanel may emit from any thread. The panel lives on the GUI thread, so Qt
    // queues the close there when the emit comes from another one. Closing also deletes the panel,
    // which ends the connection.
    connect(this, &OperateManager::sigCloseExportEDFPanel, panel, &QWidget::close);
    showToolDialog(panel, dialogParent());
}

void OperateManager::slotArbtraForm()
{
    auto* form = new ArbtraForm;
    // The form has no parent to free it, so closing it must. It is therefore not used again after
    // execDialog.
    form->setAttribute(Qt::WA_DeleteOnClose);
    // The service's modal run makes it modal to the main window only while a front window is up.
    form->setWindowModality(Qt::ApplicationModal);
    PromptService::instance().execDialog(form);
}

// ---- property panel of the selection ----

void OperateManager::showPropertyPanel()
{
    CellTabWidget* canvas = activeCanvas();
    if (!canvas)
        return;
    std::string json;
    // The kernel returns the entity type and writes its attributes as JSON text. An empty text
    // means there is nothing to show, and the method ends without a box.
    const uint32_t type =
        Entities()->GetEntityAttribute(uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle()), json);
    qDebug("receive:%s", json.c_str());
    if (json.empty())
        return;
    const std::optional<QJsonObject> attributes = PropertyPanelBase::parseAttributes(json);
    if (!attributes) {
        qDebug("attributes of entity type %u are no JSON object", type);
        return;
    }
    // The type picks the panel class, and null means that no panel exists for it. The panel is
    // made after the JSON was parsed, so the early returns above have nothing to free.
    PropertyPanelBase* panel = PropertyPanelBase::create(int(type));
    if (!panel)
        return;
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // Filled before it is shown, so the operator never sees empty fields.
    panel->loadAttributes(*attributes);
    PromptService::instance().showModalWindow(panel);
}

bool OperateManager::sendEntityAttribute(const QJsonObject& attributes, int entityType)
{
    const QByteArray text = QJsonDocument(attributes).toJson(QJsonDocument::Indented);
    qDebug("send %s", text.constData());
    // The edit goes to the drawing that is active at this moment. Without one nothing is sent and
    // no box appears; the caller learns it from the false result.
    const auto [document, cell] = activeDrawCell();
    if (document <= 0 || cell <= 0)
        return false;
    const bool done =
        Entities()->SetEntityAttribute(uint32_t(document), uint32_t(cell), uint32_t(entityType), text.toStdString());
    // An expose no longer rebuilds the picture, so the applied edit needs a repaint of its own.
    if (CellTabWidget* canvas = activeCanvas())
        canvas->slotRepaint();
    // The kernel's answer, returned after the repaint, which is asked for whether or not the edit
    // was accepted.
    return done;
}

// ---- marks and images ----

bool OperateManager::insertMark(const QString& path, int layerId)
{
    CellTabWidget* canvas = canvasFor("导入到当前绘图");
    if (!canvas)
        return false;
    // Runs after the canvas check, so the copy board stays untouched when there is no drawing to
    // paste into. A file that cannot be read gives false without a box, which leaves the report to
    // the caller.
    if (!Entities()->LoadTRVToCopyBoard(path.toStdString(), layerId))
        return false;
    std::string message;
    // Sent directly and not through runViewCommand, because the paste passes a rectangle of -1
    // values in place of the client rectangle and the caller needs the kernel's result.
    const bool done = Entities()->SetCommand(uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle()),
                                             canvas->surface(), platform::SurfaceRect{-1, -1, -1, -1}, 408, &message);
    canvas->slotRepaint();
    if (!message.empty())
        PromptService::instance().message(dialogParent(), QMessageBox::Warning, QStringLiteral("提示"),
                                          QString::fromStdString(message));
    // A message does not imply failure: a paste that left something out can warn and still return
    // true.
    return done;
}

bool OperateManager::saveActiveCellToPNG(const QString& path)
{
    CellTabWidget* canvas = activeCanvas();
    if (!canvas || path.isEmpty())
        return false;
    Entities()->SaveCellToFilePNG(path.toStdString(), uint32_t(canvas->documentId()), uint32_t(canvas->cellHandle()));
    // True says that the export was requested from the kernel for an active drawing and a path
    // that is not empty.
    return true;
}

// ---- settings ----

QString OperateManager::GetUIStyle() const
{
    std::string style;
    // The local string is the buffer the kernel fills. The conversion copies its text into the
    // QString before the buffer goes out of scope.
    return QString::fromStdString(Config()->GetUIStyle(style));
}

uint16_t OperateManager::GetMarkAdjustType() const { return Config()->GetMarkAdjustType(); }
