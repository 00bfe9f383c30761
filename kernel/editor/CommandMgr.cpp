/*
 * Routes toolbar codes and window events to the editor's commands and keeps the current one and
 * the one to repeat. SetCommand ends the running command, then either installs a new interactive
 * command or carries out an immediate action such as undo or paste. UIOperation sends mouse button
 * and move events, as snapped world points, to the current command and copies its texts back into
 * the event's parameter; wheel and key events change the view directly. EndCommand is where a
 * finished command may be remembered, and a right click with no command running starts that one
 * again.
 */
#include "editor/CommandMgr.h"

#include "Common/Log/KernelLog.h"
#include "editor/CopyBoardAcrossCell.h"
#include "foundation/SystemConfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace Travine {
namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

bool InRange(uint32_t code, uint32_t low, uint32_t high)
{
    return code >= low && code <= high;
}

double SnapValue(double v, double step)
{
    double n = v > 1e-9 ? v / step + 0.5 : v / step - 0.5;
    // Truncated like a 32-bit integer, clamped first so far-off points stay defined.
    n = std::trunc(std::clamp(n, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
    return n * step;
}

void Rebuild(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display)
{
    if (display == nullptr)
        return;
    display->UpdateDisplayBuffer(dc, rect);
    display->DrawDisplayBuffer(dc, rect);
}

}  // namespace

// Maps a code to a new interactive command. Null is not an error here: SetCommand takes it to mean
// that the code is an immediate action or unknown. A code added here is therefore never seen by
// the switch in SetCommand.
std::unique_ptr<CCommand> CCommandMgr::MakeCommand(uint32_t commandType) const
{
    switch (commandType) {
    case 2: return std::make_unique<CCreatePoint>(m_pLayerTable, m_pEntityDataMgr);
    case 3: return std::make_unique<CCreateLine>(m_pLayerTable, m_pEntityDataMgr);
    case 4: return std::make_unique<CCreateRectangle>(m_pLayerTable, m_pEntityDataMgr);
    case 5: return std::make_unique<CCreatePolygonLine>(m_pLayerTable, m_pEntityDataMgr);
    case 6: return std::make_unique<CCreatePolygonRegion>(m_pLayerTable, m_pEntityDataMgr);
    case 7: return std::make_unique<CCreateEllipse>(m_pLayerTable, m_pEntityDataMgr);
    case 8: return std::make_unique<CCreateCircle>(m_pLayerTable, m_pEntityDataMgr);
    case 9: return std::make_unique<CCreateTorus>(m_pLayerTable, m_pEntityDataMgr);
    case 10: return std::make_unique<CCreateArc>(m_pLayerTable, m_pEntityDataMgr);
    case 102: return std::make_unique<CPick>(m_pLayerTable, m_pEntityDataMgr);
    case 202: return std::make_unique<CTransMove>(m_pLayerTable, m_pEntityDataMgr);
    case 203: return std::make_unique<CTransRotate>(m_pLayerTable, m_pEntityDataMgr);
    case 204: return std::make_unique<CTransScale>(m_pLayerTable, m_pEntityDataMgr);
    case 205: return std::make_unique<CTransMirror>(m_pLayerTable, m_pEntityDataMgr);
    case 302: return std::make_unique<CDisplayPan>(m_pLayerTable, m_pEntityDataMgr);
    case 303: return std::make_unique<CDisplayWindow>(m_pLayerTable, m_pEntityDataMgr);
    case 304: return std::make_unique<CDisplayDynamic>(m_pLayerTable, m_pEntityDataMgr);
    case 305: return std::make_unique<CDisplayZoomIn>(m_pLayerTable, m_pEntityDataMgr);
    case 306: return std::make_unique<CDisplayZoomOut>(m_pLayerTable, m_pEntityDataMgr);
    default: return nullptr;
    }
}

void CCommandMgr::EndCommand(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display)
{
    if (!m_pCurrentCommand)
        return;
    const auto code = static_cast<uint32_t>(m_pCurrentCommand->GetCommandType());
    // Only codes 2 to 99 and 102 to 199 are remembered. After a line (3) and then a pan (302),
    // ending the pan leaves the line in place, so the next right click draws lines again.
    if (InRange(code, 2, 99) || InRange(code, 102, 199))
        m_pLastCommand = m_pCurrentCommand->Clone();
    // Comes after the clone and before the release: Reset erases a preview still on the window,
    // which nobody could do once the command is gone.
    m_pCurrentCommand->Reset(dc, rect, display);
    m_pCurrentCommand.reset();
}

void CCommandMgr::RepeatLastCommand()
{
    if (m_pLastCommand)
        m_pCurrentCommand = m_pLastCommand->Clone();
}

// Drops both commands without calling Reset, so nothing is drawn and a preview on the window stays
// until the next redraw.
void CCommandMgr::Clear()
{
    m_pCurrentCommand.reset();
    m_pLastCommand.reset();
}

// Returns false only without a surface. The message is emptied first, so text left there by an
// earlier call is not taken for the result of this one.
bool CCommandMgr::SetCommand(DrawSurface* dc, const SurfaceRect& rect, uint32_t commandType, CSelection* selection,
                             CCoordinateTrans* trans, CEntityDisplay* display, std::string* message)
{
    if (message)
        message->clear();
    if (dc == nullptr)
        return false;
    // Happens before the code is looked at, so an immediate action such as undo also ends a
    // half-drawn shape.
    EndCommand(dc, rect, display);
    if (auto command = MakeCommand(commandType)) {
        m_pCurrentCommand = std::move(command);
        return true;
    }
    // Without a display the cell is 0, and the undo and redo checks below are asked about that
    // handle.
    const uint32_t cell = display ? display->GetCellHandle() : 0;
    CopyBoardAcrossCell* board = CopyBoardAcrossCell::GetInstance();
    switch (commandType) {
    case 307: CDisplayZoomAll::ZoomAll(dc, rect, trans, display, m_pEntityDataMgr); break;
    case 308:
        // With no earlier view to return to, the buffer is not rebuilt either.
        if (trans != nullptr && trans->CanGoBack()) {
            trans->GoBack();
            Rebuild(dc, rect, display);
        }
        break;
    case 309:
    case 310:
        if (display != nullptr) {
            // The two codes share one branch: 309 turns the image on and 310 turns it off.
            display->SetShowSyncImage(commandType == 309);
            Rebuild(dc, rect, display);
        }
        break;
    case 402: board->Cut(selection, m_pEntityDataMgr, display); break;
    case 403: board->Copy(selection, m_pEntityDataMgr, display); break;
    case 404: board->Paste(selection, m_pEntityDataMgr, display, message); break;
    case 405:
    case 406:
        // The selection is emptied before the step runs, because undo or redo may remove entities
        // whose handles it holds.
        if (selection != nullptr)
            selection->ResetHandleList();
        if (m_pEntityDataMgr != nullptr) {
            // A step refused for what it would carry beyond the layout says so.
            if (commandType == 405 && m_pEntityDataMgr->IsCellCanUndo(cell))
                m_pEntityDataMgr->CellUndo(cell, message);
            else if (commandType == 406 && m_pEntityDataMgr->IsCellCanRedo(cell))
                m_pEntityDataMgr->CellRedo(cell, message);
        }
        // Needed even when there was nothing to undo or redo, since the emptied selection has to
        // disappear from the window.
        Rebuild(dc, rect, display);
        break;
    case 407:
        if (selection != nullptr)
            selection->DeleteFromSelection(dc, rect, m_pEntityDataMgr, display);
        break;
    case 408: board->PasteAndGroup(selection, m_pEntityDataMgr, display, message); break;
    default:
        Log()->Write(LOG_ERROR, "CCommandMgr::SetCommand Unknown CommandType! CommandType:%u", commandType);
        break;
    }
    return true;
}

// Gives the world point that the commands receive. Without a transform the point is (0, 0).
// Snapping needs the grid to be both shown and attached, so a hidden grid never moves a point.
STRUCT_POINT2D CCommandMgr::GetSnapPoint(DrawSurface* dc, const SurfaceRect& rect, int x, int y,
                                         const CCoordinateTrans* trans) const
{
    double wx = 0.0, wy = 0.0;
    if (trans != nullptr)
        trans->TransScToWc(dc, rect, x, y, wx, wy);
    const GridConfig* grid = CSystemConfig::GetInstance()->GetGridSetting();
    // Code 102 gets the exact mouse position: a point moved to the grid could miss the entity
    // under the cursor.
    const bool picking = m_pCurrentCommand && m_pCurrentCommand->GetCommandType() == 102;
    const double step = grid->GridPointValue;
    // The step comes from the settings and SnapValue divides by it, so zero, negative and
    // non-finite values switch snapping off.
    if (grid->ShowGridPoint && grid->AttachGridPoint && !picking && step > 0.0 && std::isfinite(step)) {
        wx = SnapValue(wx, step);
        wy = SnapValue(wy, step);
    }
    return STRUCT_POINT2D(wx, wy);
}

std::string CCommandMgr::GetPositionText(double worldX, double worldY)
{
    // Shows thousandths of the world values with three decimals: (12500, -250) becomes "[12.500,
    // -0.250]".
    std::string text = fmt::format("[{:.3f}, {:.3f}]", worldX / 1000.0, worldY / 1000.0);
    // Fixed notation writes out every digit, so a coordinate near 1e300 alone takes about 300
    // characters and needs the cut.
    if (text.size() > CCommand::kMaxLiveText)
        text.resize(CCommand::kMaxLiveText);
    return text;
}

// Reports the position under the mouse before snapping, so it can differ from the point handed to
// the command. If the conversion fails, the text already in param stays.
void CCommandMgr::WritePosition(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param,
                                const CCoordinateTrans* trans) const
{
    double wx = 0.0, wy = 0.0;
    if (trans != nullptr && trans->TransScToWc(dc, rect, param.m_iPosX, param.m_iPosY, wx, wy))
        param.m_strPosition = GetPositionText(wx, wy);
}

void CCommandMgr::CopyTexts(UIOperationParam& param) const
{
    if (!m_pCurrentCommand)
        return;
    // Both texts are replaced even when they are empty, which clears an error shown for an earlier
    // event once the command has dropped it.
    param.m_strError = m_pCurrentCommand->GetErrorText();
    param.m_strStatus = m_pCurrentCommand->GetPromptText();
}

// Each handler decides for itself what a missing command, display or transform means; only the
// surface is checked for all of them here.
bool CCommandMgr::UIOperation(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                              CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    switch (param.m_sOperationType) {
    case UI_LBUTTON_DOWN: return LButtonDown(dc, rect, param, selection, trans, display);
    case UI_LBUTTON_UP: return LButtonUp(dc, rect, param, selection, trans, display);
    case UI_RBUTTON_DOWN: return RButtonDown(dc, rect, param, selection, trans, display);
    case UI_ACCEPTED: return true;
    case UI_MOUSE_MOVE: return MouseMove(dc, rect, param, selection, trans, display);
    case UI_MOUSE_WHEEL: return MouseWheel(dc, rect, param, trans, display);
    case UI_KEY_DOWN: return KeyDown(dc, rect, param, trans, display);
    default:
        Log()->Write(LOG_ERROR, "CCommandMgr::UIOperation Unknown OperationType! OperationType:%u",
                     static_cast<unsigned>(static_cast<uint16_t>(param.m_sOperationType)));
        return false;
    }
}

bool CCommandMgr::LButtonDown(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                              CCoordinateTrans* trans, CEntityDisplay* display)
{
    // Written before the command test, so the coordinates follow the mouse even when no command is
    // running.
    WritePosition(dc, rect, param, trans);
    if (!m_pCurrentCommand)
        return false;
    const STRUCT_POINT2D point = GetSnapPoint(dc, rect, param.m_iPosX, param.m_iPosY, trans);
    const bool result =
        m_pCurrentCommand->LButtonDown(dc, rect, param.m_sKeyDownType, point, selection, trans, display);
    CopyTexts(param);
    return result;
}

bool CCommandMgr::LButtonUp(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                            CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (!m_pCurrentCommand)
        return false;
    const STRUCT_POINT2D point = GetSnapPoint(dc, rect, param.m_iPosX, param.m_iPosY, trans);
    const bool result = m_pCurrentCommand->LButtonUp(dc, rect, param.m_sKeyDownType, point, selection, trans, display);
    CopyTexts(param);
    // Written after the command has run, so if the release changed the view, the text is worked
    // out with the new transform.
    WritePosition(dc, rect, param, trans);
    return result;
}

bool CCommandMgr::MouseMove(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection* selection,
                            CCoordinateTrans* trans, CEntityDisplay* display)
{
    WritePosition(dc, rect, param, trans);
    // With no command the move is answered with false, but the position above has already been
    // filled in.
    if (!m_pCurrentCommand)
        return false;
    const STRUCT_POINT2D point = GetSnapPoint(dc, rect, param.m_iPosX, param.m_iPosY, trans);
    const bool result = m_pCurrentCommand->MouseMove(dc, rect, param.m_sKeyDownType, point, selection, trans, display);
    CopyTexts(param);
    return result;
}

bool CCommandMgr::RButtonDown(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CSelection*,
                              CCoordinateTrans* trans, CEntityDisplay* display)
{
    // The click that restarts a command is not passed on to it, so the repeated command begins
    // without a point. The answer is true even when there is nothing to repeat.
    if (!m_pCurrentCommand) {
        RepeatLastCommand();
        return true;
    }
    const STRUCT_POINT2D point = GetSnapPoint(dc, rect, param.m_iPosX, param.m_iPosY, trans);
    const bool result = m_pCurrentCommand->RButtonDown(dc, rect, param.m_sKeyDownType, point, display);
    // Must come before EndCommand, which destroys the command that holds the texts.
    CopyTexts(param);
    // The right button ends the command whatever the command answered, and this is also what makes
    // it available for repeating.
    EndCommand(dc, rect, display);
    return result;
}

bool CCommandMgr::MouseWheel(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param,
                             CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (display == nullptr || display->GetCellHandle() == 0) {
        Log()->Write(LOG_ERROR, "CCommandMgr::MouseWheel CellHandle Is 0!");
        return false;
    }
    if (trans != nullptr) {
        trans->Zoom(static_cast<uint16_t>(param.m_sWheelType), kWheelFactor);
        // Saved after the zoom, so each wheel step becomes a view of its own in the history.
        trans->SaveViewHistory();
    }
    display->UpdateDisplayBuffer(dc, rect);
    return true;
}

bool CCommandMgr::KeyDown(DrawSurface* dc, const SurfaceRect& rect, UIOperationParam& param, CCoordinateTrans* trans,
                          CEntityDisplay* display)
{
    if (display == nullptr || display->GetCellHandle() == 0) {
        Log()->Write(LOG_ERROR, "CCommandMgr::KeyDown CellHandle Is 0!");
        return false;
    }
    if (trans == nullptr)
        return true;
    // The shift grows with the view's scale: at twice the scale one key press pans twice as far in
    // world units.
    const double d = kKeyPanPixels * trans->GetScale();
    // For key events this field holds a direction, 1 to 4, and not the KEY_ modifier codes that
    // the mouse handlers pass on. Codes 1 and 2 pan along Y, 3 and 4 along X.
    switch (param.m_sKeyDownType) {
    case 1: trans->Pan(0, -d); break;
    case 2: trans->Pan(0, d); break;
    case 3: trans->Pan(d, 0); break;
    case 4: trans->Pan(-d, 0); break;
    default:
        Log()->Write(LOG_ERROR, "CCommandMgr::KeyDown Unknown KeyDownType! KeyDownType:%u",
                     static_cast<unsigned>(static_cast<uint16_t>(param.m_sKeyDownType)));
        // Leaves before the history is saved, so an unknown key adds no duplicate view and causes
        // no redraw.
        return true;
    }
    trans->SaveViewHistory();
    Rebuild(dc, rect, display);
    return true;
}

// Works out how a toolbar button looks for the given cell. The branches are tried in order and the
// first that matches decides; those that do not set IsChecked keep its default.
STRUCT_COMMAND_STATUS CCommandMgr::GetCommandStatus(uint32_t cellHandle, uint32_t commandType,
                                                    const CSelection* selection) const
{
    STRUCT_COMMAND_STATUS status;
    const bool current =
        m_pCurrentCommand && static_cast<uint32_t>(m_pCurrentCommand->GetCommandType()) == commandType;
    const bool selected = selection != nullptr && !selection->IsSelectionEmpty();
    // Drawing, picking and view commands can start at any time. Codes 307 to 310 also fall in this
    // group but run at once inside SetCommand and leave no current command.
    if (InRange(commandType, 2, 99) || InRange(commandType, 102, 199) || InRange(commandType, 302, 399)) {
        status.IsChecked = current;
        status.IsEnabled = true;
    } else if (InRange(commandType, 202, 299)) {
        status.IsChecked = current;
        // Transform commands work on selected entities, so they are enabled only while something
        // is selected.
        status.IsEnabled = selected;
    } else if (commandType == 402 || commandType == 403 || commandType == 407) {
        status.IsEnabled = selected;
    } else if (commandType == 404) {
        status.IsEnabled = CopyBoardAcrossCell::GetInstance()->HasContent();
    } else if (commandType == 405) {
        // Asks about the cell passed in, whereas SetCommand undoes in the display's cell; the two
        // must be the same for the button to match its effect.
        status.IsEnabled = m_pEntityDataMgr != nullptr && m_pEntityDataMgr->IsCellCanUndo(cellHandle);
    } else if (commandType == 406) {
        status.IsEnabled = m_pEntityDataMgr != nullptr && m_pEntityDataMgr->IsCellCanRedo(cellHandle);
    } else if (InRange(commandType, 408, 499)) {
        status.IsEnabled = false;
    } else {
        status.IsEnabled = true;
    }
    return status;
}

uint32_t CCommandMgr::GetEntityAttribute(CSelection* selection, CEntityDisplay* display, std::string& json) const
{
    return selection ? selection->GetEntityAttribute(m_pEntityDataMgr, display, json) : 14;
}

bool CCommandMgr::SetEntityAttribute(uint32_t entityType, const std::string& json, CSelection* selection,
                                     CEntityDisplay* display)
{
    // Without a selection this is false and the attribute text is not looked at.
    return selection != nullptr && selection->SetEntityAttribute(entityType, json, m_pEntityDataMgr, display);
}

}  // namespace Travine
