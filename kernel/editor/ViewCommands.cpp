/*
 * Changes what part of a cell the view shows, by panning, zooming and fitting, without touching
 * the entities. Each command alters the coordinate transform, saves the new view to the history if
 * the change was accepted, and then rebuilds the picture. Panning and dynamic zooming share one
 * drag cycle and differ in Step, while zooming in and out share one click handler and differ in
 * the zoom type. A drag changes the view on every mouse move but saves history only on release, so
 * one drag adds at most one entry.
 */
#include "editor/ViewCommands.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityDrawFactory.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityMath.h"

#include <cmath>

namespace Travine {

// Rectangle and display are not used, as a view command leaves no shapes behind that need
// repainting.
void CViewCommand::Reset(DrawSurface* dc, const SurfaceRect&, CEntityDisplay*)
{
    ResetWithoutDrawing(dc);
}

// ---- pan and dynamic zoom ----

CDisplayPan::CDisplayPan(CLayerTable* layers, CEntityDataMgr* dataMgr) : CViewCommand(layers, dataMgr)
{
    m_iCommandType = 302;
    m_strPrompt = "[请按住鼠标左键拖动]";
}

std::unique_ptr<CCommand> CDisplayPan::Clone() const
{
    auto copy = std::make_unique<CDisplayPan>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_PressPoint = m_PressPoint;
    copy->m_CurrentPoint = m_CurrentPoint;
    return copy;
}

bool CDisplayPan::LButtonDown(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D& point, CSelection*,
                              CCoordinateTrans*, CEntityDisplay*)
{
    // The press point is kept in world coordinates; Step relies on it for the whole drag.
    return PressDrag(dc, point, m_PressPoint, m_CurrentPoint);
}

bool CDisplayPan::RButtonDown(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D&, CEntityDisplay*)
{
    return CancelDrag(dc);
}

bool CDisplayPan::Step(DrawSurface*, const SurfaceRect&, const STRUCT_POINT2D& point, CCoordinateTrans* trans)
{
    // The grabbed world point comes back under the cursor; it still is the press point.
    trans->MoveBy(m_PressPoint.X, m_PressPoint.Y, point.X, point.Y);
    return true;
}

bool CDisplayPan::MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D& point,
                            CSelection*, CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    // Moves outside a drag leave the view alone. The result of Step is not needed here, since
    // history is saved on release.
    if (m_iStep == 1 && trans != nullptr) {
        Step(dc, rect, point, trans);
        Rebuild(dc, rect, display);
    }
    return true;
}

bool CDisplayPan::LButtonUp(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D& point,
                            CSelection*, CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    if (m_iStep != 1 || trans == nullptr)
        return true;
    // The release position may differ from the last mouse move, so one more step is made before
    // the view is saved.
    m_CurrentPoint = point;
    if (Step(dc, rect, point, trans))
        trans->SaveViewHistory();
    Rebuild(dc, rect, display);
    m_iStep = 0;
    return true;
}

CDisplayDynamic::CDisplayDynamic(CLayerTable* layers, CEntityDataMgr* dataMgr) : CDisplayPan(layers, dataMgr)
{
    // The drag handling and the prompt come from CDisplayPan; only Step and Clone differ.
    m_iCommandType = 304;
}

std::unique_ptr<CCommand> CDisplayDynamic::Clone() const
{
    auto copy = std::make_unique<CDisplayDynamic>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_PressPoint = m_PressPoint;
    copy->m_CurrentPoint = m_CurrentPoint;
    return copy;
}

bool CDisplayDynamic::Step(DrawSurface* dc, const SurfaceRect& rect, const STRUCT_POINT2D& point,
                           CCoordinateTrans* trans)
{
    int px = 0, py = 0, cx = 0, cy = 0;
    // Both points are compared on the screen, because the zoom depends on how far the cursor
    // travelled there and not on world distance. If either cannot be converted, the view and the
    // press point stay unchanged.
    if (!trans->TransWcToSc(dc, rect, m_PressPoint.X, m_PressPoint.Y, px, py) ||
        !trans->TransWcToSc(dc, rect, point.X, point.Y, cx, cy))
        return false;
    const double dy = static_cast<double>(cy) - py;
    const double h = static_cast<double>(rect.bottom) - rect.top;
    // The share of the window height that was dragged is taken off 1: 100 pixels in a window 400
    // high give 0.75. A window without height gives 1 and avoids the division by zero.
    const double factor = h < 1e-9 ? 1.0 : 1.0 - std::fabs(dy / h);
    // Type 1 is the one CDisplayZoomOut uses, so a growing screen y zooms out and a shrinking one
    // zooms in.
    const bool zoomed = trans->Zoom(dy > 1e-9 ? 1 : 2, factor);
    // The next move is measured from here, so each step applies only the newest part of the drag.
    // Panning, in contrast, keeps its press point.
    m_PressPoint = point;
    return zoomed;
}

// ---- zoom window ----

CDisplayWindow::CDisplayWindow(CLayerTable* layers, CEntityDataMgr* dataMgr) : CViewCommand(layers, dataMgr)
{
    m_iCommandType = 303;
}

std::unique_ptr<CCommand> CDisplayWindow::Clone() const
{
    auto copy = std::make_unique<CDisplayWindow>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_PressPoint = m_PressPoint;
    copy->m_CurrentPoint = m_CurrentPoint;
    return copy;
}

const char* CDisplayWindow::PromptOf(int step) const
{
    return step == 1 ? "[请输入矩形的右下角]" : "[请输入矩形的左上角]";
}

bool CDisplayWindow::LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D& point,
                                 CSelection*, CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    // The first click only fixes one corner; the view changes with the second.
    if (m_iStep == 0) {
        m_iStep = 1;
        m_PressPoint = m_CurrentPoint = point;
        m_strPrompt = PromptOf(1);
        return true;
    }
    m_CurrentPoint = point;
    // UpdateParamByWnd works on a copy, so the rectangle passed to Rebuild stays as it came in.
    SurfaceRect window = rect;
    // Corners that snap to one point would make the scale 0: the view stays and nothing is saved.
    if (trans != nullptr &&
        trans->UpdateParamByWnd(dc, window, m_PressPoint.X, m_PressPoint.Y, m_CurrentPoint.X, m_CurrentPoint.Y))
        trans->SaveViewHistory();
    // Done for a refused window as well. The command then returns to step 0, ready for a new first
    // corner.
    Rebuild(dc, rect, display);
    m_iStep = 0;
    m_strPrompt = PromptOf(0);
    return true;
}

bool CDisplayWindow::RButtonDown(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D&, CEntityDisplay*)
{
    // If there was nothing to cancel, the prompt is left as it is.
    if (!CancelDrag(dc))
        return false;
    m_strPrompt = PromptOf(0);
    return true;
}

bool CDisplayWindow::MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D& point,
                               CSelection*, CCoordinateTrans*, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    m_strPrompt = PromptOf(m_iStep);
    if (m_iStep == 1 && display != nullptr) {
        // The band spans the fixed corner and the cursor, the same two points the second click
        // would fit to the window.
        STRUCT_RECTANGLE band(m_PressPoint, point, 0);
        Preview(dc, rect, display, band);
    }
    return true;
}

// ---- zoom in and out ----

CDisplayZoomIn::CDisplayZoomIn(CLayerTable* layers, CEntityDataMgr* dataMgr) : CViewCommand(layers, dataMgr)
{
    m_iCommandType = 305;
    m_strPrompt = "[请单击鼠标左键放大]";
}

std::unique_ptr<CCommand> CDisplayZoomIn::Clone() const
{
    auto copy = std::make_unique<CDisplayZoomIn>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_dbFactor = m_dbFactor;
    return copy;
}

// A single click does the whole command. The clicked point is ignored, so it does not matter where
// in the view it falls.
bool CDisplayZoomIn::LButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D&, CSelection*,
                                 CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    // A refused zoom adds no history entry, but the picture is rebuilt in either case.
    if (trans != nullptr && trans->Zoom(m_usZoomType, m_dbFactor))
        trans->SaveViewHistory();
    Rebuild(dc, rect, display);
    return true;
}

CDisplayZoomOut::CDisplayZoomOut(CLayerTable* layers, CEntityDataMgr* dataMgr) : CDisplayZoomIn(layers, dataMgr)
{
    m_iCommandType = 306;
    // The inherited LButtonDown passes this type to Zoom, which is all that turns zooming in into
    // zooming out.
    m_usZoomType = 1;
    m_strPrompt = "[请单击鼠标左键缩小]";
}

// Needed although the rest is inherited: the base version would return a CDisplayZoomIn.
std::unique_ptr<CCommand> CDisplayZoomOut::Clone() const
{
    auto copy = std::make_unique<CDisplayZoomOut>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_dbFactor = m_dbFactor;
    return copy;
}

// ---- zoom all ----

bool CDisplayZoomAll::ZoomAll(DrawSurface* dc, const SurfaceRect& rect, CCoordinateTrans* trans,
                              CEntityDisplay* display, CEntityDataMgr* dataMgr)
{
    if (dc == nullptr || trans == nullptr || display == nullptr)
        return false;
    const uint32_t cellHandle = display->GetCellHandle();
    // The box and the repaint after it ask for the same references' boxes.
    const CInstanceBoxScope boxes;
    // The cell is measured where it is stored, without a copy of it: its shapes under the data
    // manager's lock, its references (copied there, small records) after it.
    EntityBox box;
    size_t count = 0;
    // The direct measurement is tried first and the draw factory's only when that fails or there
    // is no data manager. The error is logged when neither could measure the cell.
    if ((dataMgr == nullptr || !dataMgr->MeasureShapeCell(cellHandle, box, count)) &&
        !CEntityDrawFactory::MeasureStoredCell(dataMgr, cellHandle, box, count)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CDisplayZoomAll::ZoomAll Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    // An empty cell has no box to fit, so the view and its history stay as they are.
    if (count == 0)
        return false;
    // A box without width or height, such as that of a single horizontal line, cannot define a
    // window and is refused.
    if (box.MaxX - box.MinX < 1e-6 || box.MaxY - box.MinY < 1e-6)
        return false;
    // The whole box with a margin around it: fitted exactly, its bottom and right edges fell on
    // the first pixel past the window.
    const double marginX = (box.MaxX - box.MinX) * kZoomAllMargin, marginY = (box.MaxY - box.MinY) * kZoomAllMargin;
    box.MinX -= marginX;
    box.MaxX += marginX;
    box.MinY -= marginY;
    box.MaxY += marginY;
    SurfaceRect window = rect;
    // The corners go in as top left, then bottom right, the order in which CDisplayWindow asks for
    // them; world y grows upward, so the top is MaxY.
    if (!trans->UpdateParamByWnd(dc, window, box.MinX, box.MaxY, box.MaxX, box.MinY))
        return false;
    trans->SaveViewHistory();
    CViewCommand::Rebuild(dc, rect, display);
    return true;
}

}  // namespace Travine
