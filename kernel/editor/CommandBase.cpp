/*
 * Supplies what the interactive commands share: counting steps, painting and erasing previews,
 * refusing a point and adding a finished entity to the displayed cell. The base mouse handlers for
 * the left button and for moves only report whether there is a surface; the real work is left to
 * overrides, which call the protected helpers. The step ties these together: PressDrag raises it,
 * Refuse takes one back, and Commit, Reset and the right button return it to 0. Errors are kept in
 * m_strError for the command manager to fetch after the event.
 */
#include "editor/CommandBase.h"

#include "Common/Log/KernelLog.h"
#include "editor/EditorServices.h"
#include "editor/EntityDrawFactory.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"
#include "foundation/SystemConfig.h"

#include <cmath>

namespace Travine {
namespace {

void LogText(const char* logName, const std::string& message)
{
    CKernelLog::GetInstance()->WriteText(LOG_ERROR, std::string(logName) + " " + message);
}

}  // namespace

// ---- base ----

void CCommand::Reset(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display)
{
    if (dc == nullptr)
        return;
    // Only steps 1 and 2 are taken to have a preview on the window, so at other steps nothing is
    // redrawn.
    if ((m_iStep == 1 || m_iStep == 2) && display != nullptr)
        display->DrawDisplayBuffer(dc, rect);
    m_iStep = 0;
    m_strError.clear();
    m_strPrompt.clear();
}

bool CCommand::LButtonDown(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D&, CSelection*,
                           CCoordinateTrans*, CEntityDisplay*)
{
    return dc != nullptr;
}

bool CCommand::LButtonUp(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D&, CSelection*,
                         CCoordinateTrans*, CEntityDisplay*)
{
    return dc != nullptr;
}

bool CCommand::RButtonDown(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D&,
                           CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    if ((m_iStep == 1 || m_iStep == 2) && display != nullptr)
        display->DrawDisplayBuffer(dc, rect);
    // Unlike Reset this keeps the prompt and error texts, which the command manager still reads
    // before it ends the command.
    m_iStep = 0;
    return true;
}

bool CCommand::MouseMove(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D&, CSelection*,
                         CCoordinateTrans*, CEntityDisplay*)
{
    return dc != nullptr;
}

double CCommand::Distance(const STRUCT_POINT2D& a, const STRUCT_POINT2D& b)
{
    return std::hypot(b.X - a.X, b.Y - a.Y);
}

double CCommand::Direction(const STRUCT_POINT2D& a, const STRUCT_POINT2D& b)
{
    return GeomVector2D(b.X - a.X, b.Y - a.Y).Angle();
}

STRUCT_POINT2D CCommand::ConstrainOrthogonal(const STRUCT_POINT2D& reference, const STRUCT_POINT2D& point)
{
    STRUCT_POINT2D result = point;
    // With reference (0, 0), point (3, 5) becomes (0, 5) and (5, 3) becomes (5, 0); a tie such as
    // (4, 4) goes vertical, to (0, 4).
    if (std::fabs(point.Y - reference.Y) >= std::fabs(point.X - reference.X))
        result.X = reference.X;
    else
        result.Y = reference.Y;
    return result;
}

bool CCommand::Refuse(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, const char* logName,
                      const std::string& message)
{
    if (display != nullptr)
        display->DrawDisplayBuffer(dc, rect);
    // Only the refused point is given up: at step 3 the command returns to 2 and the earlier
    // points still count. The test keeps the step from going below 0.
    if (m_iStep > 0)
        --m_iStep;
    m_strError = message;
    LogText(logName, message);
    return false;
}

bool CCommand::Commit(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display,
                      std::unique_ptr<STRUCT_ENTITY> entity, const char* logName, const char* addFailure)
{
    // Cleared before the checks, so a shape that is refused below also has to be started again
    // from its first point.
    m_iStep = 0;
    if (display == nullptr || m_pEntityDataMgr == nullptr || !entity)
        return false;
    entity->LayerID = m_pLayerTable ? m_pLayerTable->GetCurrentLayerID() : 0;
    // Taken before the area and layout checks, so a refused shape still uses up a handle. Handle 0
    // means that none is left.
    entity->Handle = CEntityHandleCounter::GetInstance()->NextHandle();
    if (entity->Handle == 0) {
        m_strError = CEntityHandleCounter::kExhaustedText;
        LogText(logName, m_strError);
        Rebuild(dc, rect, display);
        return false;
    }
    // Keeps the common fields by value, because the entity itself is moved into the list below and
    // the statistics need them after the add.
    const STRUCT_ENTITY common = *entity;
    const uint32_t cell = display->GetCellHandle();
    if (HasNoArea(*entity)) {
        m_strError = kNoAreaMessage;
        LogText(logName, m_strError);
        Rebuild(dc, rect, display);
        return false;
    }
    // A shape beyond the layout, where it lies or where a cell above places this one, is not
    // drawn; a shape the history does not hold could not be undone and would vanish with the
    // next undo, so the add and its step are one.
    const bool fits = IsWithinLayout(ShapeExtent(*entity));
    std::vector<std::unique_ptr<STRUCT_ENTITY>> one;
    one.push_back(std::move(entity));
    // A shape that does not fit is never offered to the cell. Otherwise a nonzero PlacingCell
    // means a refusal because of a cell above, and a Done other than 1 with PlacingCell 0 means
    // the add itself failed.
    const CEntityDataMgr::RecordsEdit edit =
        fits ? m_pEntityDataMgr->AddEntitiesToCell(cell, one, false, true, logName) : CEntityDataMgr::RecordsEdit{};
    if (!fits || edit.PlacingCell != 0) {
        m_strError = kBeyondLayoutMessage;
        CKernelLog::GetInstance()->Write(LOG_ERROR, "%s Beyond Layout! CellHandle:%u, PlacingCellHandle:%u", logName,
                                         cell, edit.PlacingCell);
        Rebuild(dc, rect, display);
        return false;
    }
    const bool added = edit.Done == 1;
    if (added) {
        AddEntityStatistics(display->GetEntityOperationObjectID(), cell, common);
    } else {
        m_strError = addFailure;
        LogText(logName, m_strError);
    }
    // Runs after a failed add too, since the preview of the shape must leave the window either
    // way.
    Rebuild(dc, rect, display);
    return added;
}

void CCommand::Rebuild(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display)
{
    if (display == nullptr)
        return;
    display->UpdateDisplayBuffer(dc, rect);
    display->DrawDisplayBuffer(dc, rect);
}

void CCommand::ResetWithoutDrawing(DrawSurface* dc)
{
    if (dc == nullptr)
        return;
    m_iStep = 0;
    m_strError.clear();
    m_strPrompt.clear();
}

bool CCommand::PressDrag(DrawSurface* dc, const STRUCT_POINT2D& point, STRUCT_POINT2D& press, STRUCT_POINT2D& current)
{
    if (dc == nullptr)
        return false;
    ++m_iStep;
    // A second press raises the step but keeps the press point, so the drag is still measured from
    // where it began.
    if (m_iStep == 1)
        press = current = point;
    return true;
}

bool CCommand::CancelDrag(DrawSurface* dc)
{
    if (dc == nullptr)
        return false;
    m_iStep = 0;
    return true;
}

void CCommand::Preview(DrawSurface* dc, const SurfaceRect& rect, CEntityDisplay* display, STRUCT_ENTITY& entity) const
{
    if (display == nullptr)
        return;
    display->DrawDisplayBuffer(dc, rect);
    // Changes the caller's entity, not a copy; Commit sets the current layer on the entity it
    // stores.
    entity.LayerID = 0;
    CEntityDrawFactory::DrawEntity(dc, rect, dc, display->GetCoordinateTrans(), m_pLayerTable, m_pEntityDataMgr,
                                   &entity, DRAW_STATE_PREVIEW);
}

void CCommand::AppendLive(const std::string& text)
{
    // The limit holds for each appended text, not for the whole prompt: a 300-byte text adds 259
    // bytes to what is already there.
    m_strPrompt += text.size() > kMaxLiveText ? text.substr(0, kMaxLiveText) : text;
}

double CCommand::DefaultLineWidth()
{
    return CSystemConfig::GetInstance()->GetDisplaySetting()->DefaultLineWidth;
}

}  // namespace Travine
