/*
 * Turns a press, drag and release of the left button into a new selection and matching IsPick
 * marks. The release decides between a point test and a box test; both start from BeginPick, which
 * hands over a copy of the displayed cell and, unless Shift is held, empties the selection. Each
 * test walks the copy, updates the CSelection and gathers its decisions by handle, and ApplyMarks
 * then writes them to the stored cell. The handle list and the marks are separate state, so a
 * change to one needs the matching change to the other. m_iStep is 1 while a drag is under way.
 */
#include "editor/PickCommand.h"

#include "Common/Log/KernelLog.h"
#include "editor/CellCopy.h"
#include "editor/EntityDrawFactory.h"
#include "entity/CellInstanceMath.h"
#include "entity/EntityMath.h"
#include "foundation/SystemConfig.h"

#include <unordered_map>

namespace Travine {
namespace {

// The marks a pick leaves: handle -> IsPick for every entity whose mark it sets.
using MarkMap = std::unordered_map<uint32_t, bool>;

// Applies the marks in one data-manager call; entities skipped by the pick keep their mark
// unless they were selected before a replacing pick (those lose it).
void ApplyMarks(CEntityDataMgr* dataMgr, uint32_t cell, const MarkMap& marks, const std::vector<uint32_t>& cleared)
{
    // A set keeps the lookup per entity constant in time; searching the vector would cost the
    // cell's size times the old selection's size.
    std::unordered_set<uint32_t> clearedSet(cleared.begin(), cleared.end());
    // The decisions were made on a copy, so they are matched to the stored entities by handle, not
    // by position or pointer.
    dataMgr->MarkCell(cell, [&](STRUCT_CELL& stored) {
        for (auto& entity : stored.EntityList) {
            if (!entity)
                continue;
            // A decision of this pick comes before the clearing: an entity that was selected
            // before and is hit again is in both collections and must end up marked.
            auto it = marks.find(entity->Handle);
            if (it != marks.end())
                entity->IsPick = it->second;
            else if (clearedSet.count(entity->Handle))
                entity->IsPick = false;
        }
    });
}

// Without a layer table no entity counts as hidden, and the type filter alone decides.
bool IsPickable(const CLayerTable* layers, const STRUCT_ENTITY& entity, int32_t filter)
{
    if (layers != nullptr && layers->IsLayerHidden(entity.LayerID))
        return false;
    return CEntityMath::IsTypeInFilter(filter, &entity);
}

}  // namespace

CPick::CPick(CLayerTable* layers, CEntityDataMgr* dataMgr) : CCommand(layers, dataMgr)
{
    m_iCommandType = 102;
    m_strPrompt = "[拾取命令: 请拾取图形]";
}

std::unique_ptr<CCommand> CPick::Clone() const
{
    auto copy = std::make_unique<CPick>(m_pLayerTable, m_pEntityDataMgr);
    copy->m_PressPoint = m_PressPoint;
    copy->m_CurrentPoint = m_CurrentPoint;
    return copy;
}

void CPick::Reset(DrawSurface* dc, const SurfaceRect&, CEntityDisplay*)
{
    ResetWithoutDrawing(dc);
}

bool CPick::LButtonDown(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D& point, CSelection*,
                        CCoordinateTrans*, CEntityDisplay*)
{
    return PressDrag(dc, point, m_PressPoint, m_CurrentPoint);
}

bool CPick::MouseMove(DrawSurface* dc, const SurfaceRect& rect, int16_t, const STRUCT_POINT2D& point, CSelection*,
                      CCoordinateTrans*, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    // The band is drawn from the press point to the live cursor; m_CurrentPoint is not updated
    // here, since the release sets it.
    if (m_iStep == 1 && display != nullptr) {
        STRUCT_RECTANGLE band(m_PressPoint, point, 0);
        Preview(dc, rect, display, band);
    }
    return true;
}

bool CPick::LButtonUp(DrawSurface* dc, const SurfaceRect& rect, int16_t key, const STRUCT_POINT2D& point,
                      CSelection* selection, CCoordinateTrans* trans, CEntityDisplay* display)
{
    if (dc == nullptr)
        return false;
    if (m_iStep != 1)
        return true;
    m_CurrentPoint = point;
    const EntityBox box = MakeBoxFromTwoPoints(m_PressPoint, m_CurrentPoint);
    // Shift is read at the release, so its state at the press does not matter.
    const bool replace = !IsShiftHeld(key);
    // One side shorter than 1 is enough to make a click: a drag from (0,0) to (500,0) has height 0
    // and tests the press point, not a box.
    if (box.MaxX - box.MinX < 1 || box.MaxY - box.MinY < 1)
        GetSelectionByPoint(m_PressPoint, selection, trans, display, replace);
    else
        GetSelectionByBox(box, selection, display, replace);
    Rebuild(dc, rect, display);
    m_iStep = 0;
    return true;
}

bool CPick::RButtonDown(DrawSurface* dc, const SurfaceRect&, int16_t, const STRUCT_POINT2D&, CEntityDisplay*)
{
    return CancelDrag(dc);
}

std::unique_ptr<STRUCT_CELL> CPick::BeginPick(const char* name, CSelection* selection, CEntityDisplay* display,
                                             bool replace, std::vector<uint32_t>& cleared) const
{
    if (selection == nullptr || display == nullptr || m_pEntityDataMgr == nullptr)
        return nullptr;
    const uint32_t cellHandle = display->GetCellHandle();
    std::unique_ptr<STRUCT_CELL> cell = CopyCellWithoutHistory(m_pEntityDataMgr, cellHandle);
    if (!cell) {
        CKernelLog::GetInstance()->WriteText(LOG_ERROR, std::string(name) + " Not Find CellHandle! CellHandle:" +
                                                            std::to_string(cellHandle));
        return nullptr;
    }
    // An empty cell changes nothing, not even a replacing pick's selection.
    if (cell->EntityList.empty())
        return nullptr;
    // The old handles are saved before the list is emptied, as ApplyMarks needs them to unmark
    // entities that the filter or a hidden layer skips. With Shift, `cleared` stays as passed in.
    if (replace) {
        cleared = selection->GetHandleList();
        selection->ResetHandleList();
    }
    // From here a replacing pick has already emptied the selection, so the caller must go on to
    // ApplyMarks, or the old entities would stay marked without being selected.
    return cell;
}

bool CPick::GetSelectionByBox(const EntityBox& box, CSelection* selection, CEntityDisplay* display, bool replace)
{
    // One pass: the references' boxes are remembered and the pass's budget bounds them.
    const CInstanceBoxScope pass;
    std::vector<uint32_t> cleared;
    std::unique_ptr<STRUCT_CELL> cell = BeginPick("CPick::GetSelectionByBox", selection, display, replace, cleared);
    if (!cell)
        return false;
    const uint32_t cellHandle = cell->Handle;
    const int32_t filter = CSystemConfig::GetInstance()->GetPickSetting()->PickFilter;
    MarkMap marks;
    for (const auto& entity : cell->EntityList) {
        if (!entity || !IsPickable(m_pLayerTable, *entity, filter))
            continue;
        // Tested on the copy, outside the lock: a reference's test copies its cell.
        if (CEntityMath::IsInBox(m_pEntityDataMgr, box, entity.get())) {
            // AddToSelection refuses a handle already listed, as when a Shift drag covers a
            // selected entity. No mark is then recorded, and with `cleared` empty the stored mark
            // stays as it was.
            if (selection->AddToSelection(entity->Handle))
                marks[entity->Handle] = true;
            else
                CKernelLog::GetInstance()->Write(
                    LOG_ERROR, "CPick::GetSelectionByBox AddToSelection Failed! CellHandle:%u, EntityHandle:%u",
                    cellHandle, entity->Handle);
        } else {
            // A miss unmarks the entity in a replacing pick; with Shift the mark follows the
            // handle list, so earlier picks stay marked.
            marks[entity->Handle] = !replace && selection->IsInSelection(entity->Handle);
        }
    }
    ApplyMarks(m_pEntityDataMgr, cellHandle, marks, cleared);
    // True means the pick ran, even if the box held nothing.
    return true;
}

bool CPick::GetSelectionByPoint(const STRUCT_POINT2D& point, CSelection* selection, CCoordinateTrans* trans,
                                CEntityDisplay* display, bool replace)
{
    const CInstanceBoxScope pass;
    std::vector<uint32_t> cleared;
    std::unique_ptr<STRUCT_CELL> cell = BeginPick("CPick::GetSelectionByPoint", selection, display, replace, cleared);
    if (!cell)
        return false;
    const uint32_t cellHandle = cell->Handle;
    const PickConfig* pick = CSystemConfig::GetInstance()->GetPickSetting();
    const double scale = trans != nullptr ? trans->GetScale() : 1.0;
    MarkMap marks;
    uint32_t hitHandle = 0;
    bool hit = false;
    for (const auto& entity : cell->EntityList) {
        if (!entity || !IsPickable(m_pLayerTable, *entity, pick->PickFilter))
            continue;
        if (CEntityMath::HitTest(m_pEntityDataMgr, point, pick->PickAperture, scale, entity.get())) {
            // The first hit in list order wins. In a replacing pick where entities 7 and 9 both
            // lie under the cursor, in that order, 7 is marked true and 9 false.
            if (!hit) {
                hit = true;
                hitHandle = entity->Handle;
                marks[entity->Handle] = true;
            } else {
                marks[entity->Handle] = false;
            }
        } else {
            marks[entity->Handle] = !replace && selection->IsInSelection(entity->Handle);
        }
    }
    ApplyMarks(m_pEntityDataMgr, cellHandle, marks, cleared);
    // Fails for a Shift click on an entity already selected: its mark is set by then and its
    // handle stays listed, so only the log and the return value differ.
    if (hit && !selection->AddToSelection(hitHandle)) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CPick::GetSelectionByPoint AddToSelection Failed! CellHandle:%u, EntityHandle:%u",
                                         cellHandle, hitHandle);
        return false;
    }
    return true;
}

}  // namespace Travine
