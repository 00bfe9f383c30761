#include "entity/CellInstanceMath.h"

#include "Common/Log/KernelLog.h"
#include "entity/EntityDataMgr.h"
#include "foundation/StackRoom.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <unordered_map>
#include <vector>

namespace Travine {

// Deep copy of the cell with the handle, taken under the data manager's shared lock; null when
// there is no such cell (the manager logs it) or no manager.
std::unique_ptr<STRUCT_CELL> CopyReferencedCell(CEntityDataMgr* dataMgr, uint32_t cellHandle);

namespace {

// Cells whose boxes are being computed on this thread, innermost last. A reference to one of
// them would close a cycle: it has no box.
thread_local std::vector<uint32_t> t_activeCells;

// Whether the walk under way said that it ran short of stack.
thread_local bool t_tooDeepSaid = false;
// Passes of remembered boxes under way on this thread (CInstanceBoxScope).
thread_local int t_boxScopes = 0;

// A walk says once that it ran short of stack, or a pass once while a scope lives.
void BeginWalk()
{
    if (t_activeCells.empty() && t_boxScopes == 0)
        t_tooDeepSaid = false;
}

class ActiveCellGuard {
public:
    explicit ActiveCellGuard(uint32_t handle) : m_active(handle != 0)
    {
        BeginWalk();
        if (m_active)
            t_activeCells.push_back(handle);
    }
    ~ActiveCellGuard()
    {
        if (m_active)
            t_activeCells.pop_back();
    }
    ActiveCellGuard(const ActiveCellGuard&) = delete;
    ActiveCellGuard& operator=(const ActiveCellGuard&) = delete;

private:
    bool m_active;
};

// References whose walk stopped at a cell already being walked (or where the stack ran short),
// on this thread.
thread_local uint64_t t_cycleCuts = 0;

bool IsCellActive(uint32_t handle)
{
    if (std::find(t_activeCells.begin(), t_activeCells.end(), handle) == t_activeCells.end())
        return false;
    ++t_cycleCuts;
    return true;
}

// The budget of the pass under way on this thread (set by the outermost CInstanceBoxScope):
// elements its drawing may visit and shapes it may draw, and what it outlined instead. The
// document is the one whose cells were outlined first.
thread_local int64_t t_elementsLeft = 0;
thread_local int64_t t_drawCallsLeft = 0;
thread_local int64_t t_drawCallsMade = 0;
thread_local int64_t t_lastPassDrawCalls = 0;
thread_local uint64_t t_outlined = 0;
thread_local CEntityDataMgr* t_outlinedDocument = nullptr;
thread_local uint32_t t_outlinedCell = 0;

// Boxes of cells as they stand in their own coordinates, with the references inside measured
// the same way (OutlineBox): what a pass measures once its placements are spent. By data
// manager and cell, for the pass.
struct CellKey {
    const CEntityDataMgr* dataMgr = nullptr;
    uint32_t cellHandle = 0;
    bool operator==(const CellKey&) const = default;
};
struct CellKeyHash {
    size_t operator()(const CellKey& k) const
    {
        return std::hash<const void*>()(k.dataMgr) ^ (static_cast<size_t>(k.cellHandle) * 0x9E3779B97F4A7C15ull);
    }
};
thread_local std::unordered_map<CellKey, EntityBox, CellKeyHash> t_cellOutlines;

void NoteOutlined(CEntityDataMgr* dataMgr, uint32_t cellHandle)
{
    if (t_outlined++ == 0) {
        t_outlinedDocument = dataMgr;
        t_outlinedCell = cellHandle;
    }
}

// A hierarchy deeper than the stack holds is measured down to where the stack allows; the box
// then depends on where the walk began, so it is not remembered either. Said once per walk.
bool RoomToWalk(uint32_t cellHandle)
{
    if (HasStackRoom())
        return true;
    ++t_cycleCuts;
    if (!t_tooDeepSaid) {
        t_tooDeepSaid = true;
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CInstanceMath::GetBox Hierarchy Too Deep! CellHandle:%u",
                                         cellHandle);
    }
    return false;
}

STRUCT_POINT2D UnitTimes(const STRUCT_POINT2D& direction, double length)
{
    const double norm = direction.Distance(STRUCT_POINT2D(0.0, 0.0));
    if (norm == 0.0 || !std::isfinite(norm))
        return STRUCT_POINT2D(0.0, 0.0);
    return STRUCT_POINT2D(direction.X / norm * length, direction.Y / norm * length);
}

}  // namespace

// ---- cell ----

EntityBox CCellMath::GetBox(CEntityDataMgr* dataMgr, const STRUCT_CELL& cell)
{
    if (cell.EntityList.empty())
        return EntityBox::Zero();
    ActiveCellGuard guard(cell.Handle);
    EntityBox box = EntityBox::Empty();
    for (const auto& entity : cell.EntityList)
        box.Merge(CEntityMath::GetBox(dataMgr, entity.get()));
    if (box.IsInverted())
        return EntityBox::Zero();
    return box;
}

bool CCellMath::IsInBox(CEntityDataMgr* dataMgr, const EntityBox& pickBox, const STRUCT_CELL& cell)
{
    return IsBoxInsideBox(GetBox(dataMgr, cell), pickBox);
}

bool CCellMath::IsTypeInFilter(int32_t mask, const STRUCT_CELL&)
{
    return (mask & ENTITY_CELL) == ENTITY_CELL;
}

bool CCellMath::HitTest(CEntityDataMgr* dataMgr, const STRUCT_POINT2D& pick, double aperture, double pixelSize,
                        const STRUCT_CELL& cell)
{
    ActiveCellGuard guard(cell.Handle);
    for (const auto& entity : cell.EntityList) {
        if (CEntityMath::HitTest(dataMgr, pick, aperture, pixelSize, entity.get()))
            return true;
    }
    return false;
}

void CCellMath::Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_CELL& cell)
{
    for (auto& entity : cell.EntityList)
        CEntityMath::Mirror(p1, p2, entity.get());
}

void CCellMath::Move(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to, STRUCT_CELL& cell)
{
    for (auto& entity : cell.EntityList)
        CEntityMath::Move(from, to, entity.get());
}

void CCellMath::Rotate(const STRUCT_POINT2D& center, double angle, STRUCT_CELL& cell)
{
    for (auto& entity : cell.EntityList)
        CEntityMath::Rotate(center, angle, entity.get());
}

void CCellMath::Scale(const STRUCT_POINT2D& center, double factor, STRUCT_CELL& cell)
{
    for (auto& entity : cell.EntityList)
        CEntityMath::Scale(center, factor, entity.get());
}

void CCellMath::TransByMatrix(const CMatrix3& matrix, STRUCT_CELL& cell)
{
    for (auto& entity : cell.EntityList)
        CEntityMath::TransByMatrix(matrix, entity.get());
}

// ---- reference ----

STRUCT_POINT2D CInstanceMath::ElementOffset(const STRUCT_INSTANCE& instance, int32_t column, int32_t row)
{
    const STRUCT_POINT2D col = UnitTimes(instance.DirCol, instance.IntervalX * column);
    const STRUCT_POINT2D rowOffset = UnitTimes(instance.DirRow, instance.IntervalY * row);
    return STRUCT_POINT2D(col.X + rowOffset.X, col.Y + rowOffset.Y);
}

namespace {

// Where PlaceCell moves the origin of element (column, row).
STRUCT_POINT2D ElementPlace(const STRUCT_INSTANCE& instance, int32_t column, int32_t row)
{
    const STRUCT_POINT2D offset = CInstanceMath::ElementOffset(instance, column, row);
    return STRUCT_POINT2D(instance.DesPoint.X + offset.X, instance.DesPoint.Y + offset.Y);
}

}  // namespace

void CInstanceMath::PlaceCell(const STRUCT_INSTANCE& instance, int32_t column, int32_t row, STRUCT_CELL& cell)
{
    for (auto& entity : cell.EntityList)
        PlaceEntity(instance, column, row, entity.get());
}

void CInstanceMath::PlaceEntity(const STRUCT_INSTANCE& instance, int32_t column, int32_t row, STRUCT_ENTITY* entity)
{
    const STRUCT_POINT2D origin(0.0, 0.0);
    if (instance.IsMirror)
        CEntityMath::Mirror(origin, STRUCT_POINT2D(1.0, 0.0), entity);
    CEntityMath::Rotate(origin, instance.Angle, entity);
    CEntityMath::Scale(origin, instance.Scale, entity);
    ScaleWidths(instance.Scale, entity);
    CEntityMath::Move(origin, ElementPlace(instance, column, row), entity);
}

bool CInstanceMath::IsRightAngle(double angle)
{
    const double quarters = angle / (std::numbers::pi / 2.0);
    return std::isfinite(quarters) && std::fabs(quarters - std::round(quarters)) < 1e-9;
}

void CInstanceMath::ScaleWidths(double factor, STRUCT_ENTITY* entity)
{
    if (!entity)
        return;
    const double magnitude = std::fabs(factor);
    switch (entity->EntityType) {
    case ENTITY_LINE: static_cast<STRUCT_LINE*>(entity)->LineWidth *= magnitude; return;
    case ENTITY_RECTANGLE: static_cast<STRUCT_RECTANGLE*>(entity)->LineWidth *= magnitude; return;
    case ENTITY_POLYGON_LINE: {
        auto* line = static_cast<STRUCT_POLYGON_LINE*>(entity);
        if (!line->IsAbsoluteWidth) {
            line->LineWidth *= magnitude;
            line->BeginExtension *= magnitude;
            line->EndExtension *= magnitude;
        }
        return;
    }
    case ENTITY_CELL:
        for (auto& member : static_cast<STRUCT_CELL*>(entity)->EntityList)
            ScaleWidths(factor, member.get());
        return;
    default: return;
    }
}

EntityBox CInstanceMath::GetBox(CEntityDataMgr* dataMgr, STRUCT_INSTANCE& instance)
{
    // Outside a pass the walk below is one: each cell under the reference is measured once.
    if (t_boxScopes == 0) {
        const CInstanceBoxScope pass;
        return GetBox(dataMgr, instance);
    }
    BeginWalk();
    if (!dataMgr || instance.CellHandle == 0 || IsCellActive(instance.CellHandle))
        return EntityBox::Zero();
    if (!RoomToWalk(instance.CellHandle))
        return EntityBox::Zero();
    // Every placement, turned, scaled or mirrored, is measured by the corners of its cell's box
    // placed: the cell is measured once per pass in its own coordinates, whatever the number of
    // placements. The placed box holds the placed content (and is its box for turns by
    // multiples of 90 degrees); drawing and picking go through it until an element is shown.
    bool found = false;
    const EntityBox cellBox = OutlineBox(dataMgr, instance.CellHandle, found);
    if (!found)
        return EntityBox::Zero();
    instance.ElementBox = PlaceBox(instance, cellBox);
    return ArrayBox(instance, instance.ElementBox);
}

EntityBox CInstanceMath::ArrayBox(const STRUCT_INSTANCE& instance, const EntityBox& element)
{
    const STRUCT_POINT2D col = UnitTimes(instance.DirCol, instance.IntervalX * (instance.ColumnCount - 1.0));
    const STRUCT_POINT2D row = UnitTimes(instance.DirRow, instance.IntervalY * (instance.RowCount - 1.0));
    EntityBox box;
    box.MinX = std::min({element.MinX, element.MinX + col.X, element.MinX + row.X, element.MinX + col.X + row.X});
    box.MinY = std::min({element.MinY, element.MinY + col.Y, element.MinY + row.Y, element.MinY + col.Y + row.Y});
    box.MaxX = std::max({element.MaxX, element.MaxX + col.X, element.MaxX + row.X, element.MaxX + col.X + row.X});
    box.MaxY = std::max({element.MaxY, element.MaxY + col.Y, element.MaxY + row.Y, element.MaxY + col.Y + row.Y});
    return box;
}

EntityBox CInstanceMath::PlaceBox(const STRUCT_INSTANCE& instance, const EntityBox& box)
{
    if (box == EntityBox::Zero())
        return box;
    // The corners placed as PlaceCell places a shape; their box holds the placed content (it is
    // the content's own box for turns by multiples of 90 degrees).
    STRUCT_CELL corners;
    corners.EntityList.push_back(std::make_unique<STRUCT_POLYGON_REGION>(std::vector<STRUCT_POINT2D>{
        {box.MinX, box.MinY}, {box.MaxX, box.MinY}, {box.MaxX, box.MaxY}, {box.MinX, box.MaxY}}));
    PlaceCell(instance, 0, 0, corners);
    return CEntityMath::GetBox(nullptr, corners.EntityList.front().get());
}

EntityBox CInstanceMath::OutlineBox(CEntityDataMgr* dataMgr, uint32_t cellHandle)
{
    bool found = false;
    return OutlineBox(dataMgr, cellHandle, found);
}

EntityBox CInstanceMath::OutlineBox(CEntityDataMgr* dataMgr, uint32_t cellHandle, bool& found)
{
    found = false;
    if (!dataMgr || cellHandle == 0 || IsCellActive(cellHandle) || !RoomToWalk(cellHandle))
        return EntityBox::Zero();
    const CellKey key{dataMgr, cellHandle};
    if (const auto it = t_cellOutlines.find(key); it != t_cellOutlines.end()) {
        found = true;
        return it->second;
    }
    const uint64_t cutsBefore = t_cycleCuts;
    EntityBox box = EntityBox::Empty();
    size_t count = 0;
    std::unique_ptr<STRUCT_CELL> cell = dataMgr->MeasureShapeCell(cellHandle, box, count);
    if (!cell) {
        cell = CopyReferencedCell(dataMgr, cellHandle);
        if (!cell)
            return EntityBox::Zero();
        ActiveCellGuard guard(cellHandle);
        box = EntityBox::Empty();
        for (const auto& entity : cell->EntityList) {
            if (entity->EntityType != ENTITY_INSTANCE) {
                box.Merge(CEntityMath::GetBox(dataMgr, entity.get()));
                continue;
            }
            const auto& instance = static_cast<const STRUCT_INSTANCE&>(*entity);
            box.Merge(ArrayBox(instance, PlaceBox(instance, OutlineBox(dataMgr, instance.CellHandle))));
        }
        if (box.IsInverted())
            box = EntityBox::Zero();
    }
    // Remembered for the pass only, and not when a cycle cut it (the box then depends on the path).
    if (t_boxScopes > 0 && t_cycleCuts == cutsBefore)
        t_cellOutlines.emplace(key, box);
    found = true;
    return box;
}

CInstanceBoxScope::CInstanceBoxScope()
{
    BeginWalk();
    if (t_boxScopes++ == 0) {
        t_elementsLeft = kPassBudget;
        t_drawCallsLeft = kPassDrawCalls;
        t_drawCallsMade = 0;
        t_outlined = 0;
        t_outlinedDocument = nullptr;
    }
}

CInstanceBoxScope::~CInstanceBoxScope()
{
    if (--t_boxScopes != 0)
        return;
    t_lastPassDrawCalls = t_drawCallsMade;
    decltype(t_cellOutlines)().swap(t_cellOutlines);
    // Said once per document: a layout that needs it needs it on every repaint.
    if (t_outlined > 0 && t_outlinedDocument && t_outlinedDocument->TakeFirstPassBudgetNotice())
        CKernelLog::GetInstance()->Write(LOG_WARN,
                                         "CInstanceBoxScope Pass Budget Reached! Limit:%lld, Outlined:%llu, "
                                         "CellHandle:%u",
                                         static_cast<long long>(kPassBudget), static_cast<unsigned long long>(t_outlined),
                                         t_outlinedCell);
}

bool CInstanceBoxScope::InPass()
{
    return t_boxScopes > 0;
}

bool CInstanceBoxScope::TakeElement()
{
    if (t_elementsLeft <= 0)
        return false;
    --t_elementsLeft;
    return true;
}

bool CInstanceBoxScope::TakeDrawCall()
{
    if (t_boxScopes == 0)
        return true;
    if (t_drawCallsLeft <= 0)
        return false;
    --t_drawCallsLeft;
    ++t_drawCallsMade;
    return true;
}

bool CInstanceBoxScope::HasDrawCalls(int64_t count)
{
    return t_boxScopes == 0 || t_drawCallsLeft >= count;
}

int64_t CInstanceBoxScope::LastPassDrawCalls()
{
    return t_lastPassDrawCalls;
}

void CInstanceBoxScope::SetDrawCallBudgetForTesting(int64_t budget)
{
    t_drawCallsLeft = budget;
}

void CInstanceBoxScope::NoteOutlinedArray(CEntityDataMgr* dataMgr, uint32_t cellHandle)
{
    if (t_boxScopes > 0)
        NoteOutlined(dataMgr, cellHandle);
}

void CInstanceBoxScope::SetPassBudgetForTesting(int64_t budget)
{
    t_elementsLeft = budget;
}

void CInstanceMath::GetBoxCorners(CEntityDataMgr* dataMgr, STRUCT_INSTANCE& instance,
                                  std::vector<STRUCT_POINT2D>& points)
{
    const EntityBox box = GetBox(dataMgr, instance);
    points.emplace_back(box.MinX, box.MinY);
    points.emplace_back(box.MaxX, box.MinY);
    points.emplace_back(box.MaxX, box.MaxY);
    points.emplace_back(box.MinX, box.MaxY);
}

bool CInstanceMath::IsInBox(CEntityDataMgr* dataMgr, const EntityBox& pickBox, STRUCT_INSTANCE& instance)
{
    return IsBoxInsideBox(GetBox(dataMgr, instance), pickBox);
}

bool CInstanceMath::HitTest(CEntityDataMgr* dataMgr, const STRUCT_POINT2D& pick, double aperture,
                            STRUCT_INSTANCE& instance)
{
    const EntityBox box = GetBox(dataMgr, instance);
    if (!IsPointInBox(pick, GrowBox(box, aperture)))
        return false;
    // The array box as a closed single-precision path: a degenerate box encloses nothing.
    const float minX = static_cast<float>(box.MinX);
    const float minY = static_cast<float>(box.MinY);
    const float maxX = static_cast<float>(box.MaxX);
    const float maxY = static_cast<float>(box.MaxY);
    if (!(minX < maxX && minY < maxY))
        return false;
    const float x = static_cast<float>(pick.X);
    const float y = static_cast<float>(pick.Y);
    return minX <= x && x <= maxX && minY <= y && y <= maxY;
}

void CInstanceMath::Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, STRUCT_INSTANCE& instance)
{
    instance.IsMirror = !instance.IsMirror;
    instance.Angle = 2.0 * GeomVector2D::FromPoints(p1, p2).Angle() - instance.Angle;
    CMatrix3 reflection;
    reflection.Reflection(p1, p2);
    reflection.TransformPoint(instance.DesPoint);
    // The directions are turned as vectors, not as the difference of two placed points: a short
    // direction far from the origin would lose its length to rounding (down to none at all).
    CMatrix3 linear;
    linear.Reflection(0.0, 0.0, p2.X - p1.X, p2.Y - p1.Y);
    linear.TransformPoint(instance.DirCol);
    linear.TransformPoint(instance.DirRow);
}

void CInstanceMath::Rotate(const STRUCT_POINT2D& center, double angle, STRUCT_INSTANCE& instance)
{
    instance.Angle += angle;
    CMatrix3 rotation;
    rotation.Rotation(center, angle);
    rotation.TransformPoint(instance.DesPoint);
    CMatrix3 linear;  // as for Mirror
    linear.Rotation(0.0, 0.0, angle);
    linear.TransformPoint(instance.DirCol);
    linear.TransformPoint(instance.DirRow);
}

void CInstanceMath::Scale(const STRUCT_POINT2D& center, double factor, STRUCT_INSTANCE& instance)
{
    instance.Scale *= factor;
    instance.IntervalX *= factor;
    instance.IntervalY *= factor;
    CMatrix3 scaling;
    scaling.Scaling(center, factor, factor);
    scaling.TransformPoint(instance.DesPoint);
}

void CInstanceMath::TransByMatrix(const CMatrix3& matrix, STRUCT_INSTANCE& instance)
{
    matrix.TransformPoint(instance.DesPoint);
}

void CInstanceMath::MoveBy(double dx, double dy, STRUCT_INSTANCE& instance)
{
    instance.DesPoint.X += dx;
    instance.DesPoint.Y += dy;
}

}  // namespace Travine
