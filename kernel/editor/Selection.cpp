#include "editor/Selection.h"

#include "Common/Log/KernelLog.h"
#include "editor/CellCopy.h"
#include "editor/EditorServices.h"
#include "editor/EntityDisplay.h"
#include "editor/EntityDrawFactory.h"
#include "entity/CellListJson.h"
#include "entity/EntityAttributeJson.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"
#include "entity/EntityMath.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace Travine {
namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

uint32_t CellOf(const CEntityDisplay* display)
{
    return display ? display->GetCellHandle() : 0;
}

uint32_t DocumentOf(const CEntityDisplay* display)
{
    return display ? display->GetEntityOperationObjectID() : 0;
}

// Entities of a cell by handle (pointers into that cell).
template <typename Cell>
auto IndexCell(Cell& cell)
{
    using Entity = std::conditional_t<std::is_const_v<Cell>, const STRUCT_ENTITY, STRUCT_ENTITY>;
    std::unordered_map<uint32_t, Entity*> index;
    index.reserve(cell.EntityList.size());
    for (auto& entity : cell.EntityList)
        if (entity)
            index.emplace(entity->Handle, entity.get());
    return index;
}

// Calls fn on each listed entity of the stored cell, in list order, inside one data-manager
// call (EditCell for changes, MarkCell for marks only, ReadCell for reading); returns the
// handles not found there.
template <typename Fn>
std::vector<uint32_t> VisitListed(CEntityDataMgr* dataMgr, uint32_t cell, const std::vector<uint32_t>& handles,
                                  Fn&& fn, bool marksOnly = false)
{
    std::vector<uint32_t> missing;
    auto pass = [&](auto& stored) {
        auto index = IndexCell(stored);
        for (uint32_t handle : handles) {
            auto it = index.find(handle);
            if (it == index.end())
                missing.push_back(handle);
            else
                fn(handle, it->second);
        }
    };
    bool found;
    if constexpr (std::is_invocable_v<Fn, uint32_t, const STRUCT_ENTITY*>)
        found = dataMgr->ReadCell(cell, [&](const STRUCT_CELL& stored) { pass(stored); });
    else if (marksOnly)
        found = dataMgr->MarkCell(cell, [&](STRUCT_CELL& stored) { pass(stored); });
    else
        found = dataMgr->EditCell(cell, [&](STRUCT_CELL& stored) { pass(stored); });
    if (!found)
        missing = handles;
    return missing;
}

// Counts entities added to a cell in the design database statistics, as one change.
void CountAdded(uint32_t document, uint32_t cell, const std::vector<std::unique_ptr<STRUCT_ENTITY>>& added)
{
    if (added.empty())
        return;
    std::vector<const STRUCT_ENTITY*> list;
    list.reserve(added.size());
    for (const auto& entity : added)
        list.push_back(entity.get());
    AddEntityListStatistics(document, cell, list);
}

size_t EntityCount(const CEntityDataMgr* dataMgr, uint32_t cell)
{
    size_t count = 0;
    dataMgr->ReadCell(cell, [&](const STRUCT_CELL& stored) { count = stored.EntityList.size(); });
    return count;
}

// Copies of the entities that the cell holds from position first on.
std::vector<std::unique_ptr<STRUCT_ENTITY>> CopiesFrom(const CEntityDataMgr* dataMgr, uint32_t cell, size_t first)
{
    std::vector<std::unique_ptr<STRUCT_ENTITY>> copies;
    dataMgr->ReadCell(cell, [&](const STRUCT_CELL& stored) {
        for (size_t i = first; i < stored.EntityList.size(); ++i)
            if (auto copy = CloneEntity(stored.EntityList[i].get()))
                copies.push_back(std::move(copy));
    });
    return copies;
}

std::unique_ptr<STRUCT_ENTITY> UnmarkedCopy(const STRUCT_ENTITY* entity)
{
    auto copy = CloneEntity(entity);
    if (copy)
        copy->IsPick = false;
    return copy;
}

void Snapshot(CEntityDataMgr* dataMgr, uint32_t cell, const char* name)
{
    if (!dataMgr->SaveCellInfo(cell))
        Log()->WriteText(LOG_ERROR, std::string(name) + " SaveCellInfo Failed! CellHandle:" + std::to_string(cell));
}

void LogEntity(const char* name, const char* what, uint32_t cell, uint32_t entity)
{
    Log()->WriteText(LOG_ERROR, std::string(name) + " " + what + "! CellHandle:" + std::to_string(cell) +
                                    ", EntityHandle:" + std::to_string(entity));
}

// The cells of the document a paste goes into, by handle and by name.
struct PasteTargets {
    std::unordered_map<uint32_t, std::string> names;
    std::unordered_map<std::string, uint32_t> handles;

    explicit PasteTargets(const CEntityDataMgr& dataMgr)
    {
        std::vector<std::pair<std::string, uint32_t>> cells;
        dataMgr.GetAllCellInfo(cells);
        for (auto& [cellName, handle] : cells) {
            names.emplace(handle, cellName);
            handles.emplace(std::move(cellName), handle);
        }
    }
};

// Points a copied reference at the cell it is to place in this document, with that cell's
// current name: within the document it was copied in by its handle (the cell may have been
// renamed since), from another document by name (an import's "instance" + name understood).
// False (logged) when the cell is not there.
bool RetargetReference(STRUCT_INSTANCE& instance, bool sameDocument, const PasteTargets& targets, uint32_t cell,
                       const char* name)
{
    if (sameDocument) {
        if (const auto it = targets.names.find(instance.CellHandle); it != targets.names.end()) {
            instance.InstanceName = ReferenceNameFor(instance.InstanceName, it->second, it->second);
            return true;
        }
    } else {
        auto it = targets.handles.find(instance.InstanceName);
        const std::string_view bare = WithoutImportPrefix(instance.InstanceName);
        if (it == targets.handles.end() && bare.size() != instance.InstanceName.size())
            it = targets.handles.find(std::string(bare));
        if (it != targets.handles.end()) {
            instance.CellHandle = it->second;
            return true;
        }
    }
    Log()->WriteText(LOG_ERROR, std::string(name) + " Not Find Referenced Cell! CellHandle:" + std::to_string(cell) +
                                    ", InstanceName:" + instance.InstanceName +
                                    ", InstanceCellHandle:" + std::to_string(instance.CellHandle));
    return false;
}

}  // namespace

// ---- handle list ----

bool CSelection::AddToSelection(uint32_t entityHandle)
{
    if (!m_index.insert(entityHandle).second) {
        Log()->Write(LOG_ERROR, "CSelection::AddToSelection EntityHandle Is In Selection! EntityHandle:%u", entityHandle);
        return false;
    }
    m_handles.push_back(entityHandle);
    return true;
}

void CSelection::ResetHandleList()
{
    m_handles.clear();
    m_index.clear();
}

void CSelection::ClearCopyList()
{
    m_copyList.clear();
    m_copySourceDocument = 0;
}

void CSelection::ClearAll()
{
    ResetHandleList();
    ClearCopyList();
}

void CSelection::ClearSelection(bool clearMarks, CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    if (clearMarks && dataMgr != nullptr && !m_handles.empty()) {
        const uint32_t cell = CellOf(display);
        const auto missing =
            VisitListed(dataMgr, cell, m_handles, [](uint32_t, STRUCT_ENTITY* e) { e->IsPick = false; }, true);
        for (uint32_t handle : missing)
            Log()->Write(LOG_ERROR, "CSelection::ClearSelection GetEntityFromCell Failed! CellHandle:%u, EntityHandle:%u",
                         cell, handle);
    }
    ResetHandleList();
}

EntityBox CSelection::GetBox(CEntityDataMgr* dataMgr, CEntityDisplay* display) const
{
    if (m_handles.empty())
        return EntityBox::Zero();
    const uint32_t cellHandle = CellOf(display);
    std::unique_ptr<STRUCT_CELL> cell = CopyCellWithoutHistory(dataMgr, cellHandle);
    if (!cell)
        cell = std::make_unique<STRUCT_CELL>();
    EntityBox result = EntityBox::Empty();
    const auto index = IndexCell(std::as_const(*cell));
    for (uint32_t handle : m_handles) {
        auto it = index.find(handle);
        if (it == index.end()) {
            LogEntity("CSelection::GetBox", "Not Find Entity", cellHandle, handle);
            continue;
        }
        // Measured outside the lock: a reference's box copies its cell.
        const EntityBox box = CEntityMath::GetBox(dataMgr, it->second);
        if (box.MaxX - box.MinX < 1e-6 && box.MaxY - box.MinY < 1e-6)
            continue;
        result.Merge(box);
    }
    return result.IsInverted() ? EntityBox::Zero() : result;
}

// ---- transforms ----

// The extents of the cells that the listed references place, measured before a transform
// checks what it would place (the check runs inside the data manager's lock, which a
// measurement would take again).
static CEntityDataMgr::ExtentMap ReferencedExtents(CEntityDataMgr* dataMgr, uint32_t cell, const std::vector<uint32_t>& handles)
{
    std::unordered_set<uint32_t> targets;
    VisitListed(dataMgr, cell, handles, [&](uint32_t, const STRUCT_ENTITY* e) {
        if (e->EntityType == ENTITY_INSTANCE)
            targets.insert(static_cast<const STRUCT_INSTANCE*>(e)->CellHandle);
    });
    CEntityDataMgr::ExtentMap extents;
    for (uint32_t target : targets)
        extents.emplace(target, dataMgr->GetCellExtent(target));
    return extents;
}

// The field the transformed record cannot hold, or "Extent" (FindBeyondLayout).
static const char* CheckPlaced(const STRUCT_ENTITY& record, const CEntityDataMgr::ExtentMap& extents)
{
    return Travine::FindBeyondLayout(record, [&](uint32_t handle) {
        const auto it = extents.find(handle);
        return it == extents.end() ? EntityBox::Empty() : it->second;
    });
}

template <typename Apply>
bool CSelection::TransformInPlace(const char* name, CEntityDataMgr* dataMgr, CEntityDisplay* display, Apply&& apply)
{
    if (dataMgr == nullptr)
        return false;
    const uint32_t cell = CellOf(display);
    const CEntityDataMgr::ExtentMap extents = ReferencedExtents(dataMgr, cell, m_handles);
    // Transformed copies first: when one would leave what the layout holds (a scale typed far
    // too large, a move past the edge), nothing is transformed.
    std::vector<uint32_t> missing;
    const char* invalid = nullptr;
    uint32_t invalidHandle = 0;
    // Transformed copies are made under the shared lock: a transform that leaves every record
    // as it was (a move onto the point it started from, a rotation by 0, a scale by 1) is no
    // edit, takes no step and leaves the document as modified as it was.
    std::vector<std::unique_ptr<STRUCT_ENTITY>> done;
    bool changes = false;
    bool found = dataMgr->ReadCell(cell, [&](const STRUCT_CELL& stored) {
        const auto index = IndexCell(stored);
        done.reserve(m_handles.size());
        for (uint32_t handle : m_handles) {
            const auto it = index.find(handle);
            auto copy = it == index.end() ? nullptr : CloneEntity(it->second);
            if (!copy) {
                missing.push_back(handle);
                continue;
            }
            apply(copy.get());
            if (const char* field = CheckPlaced(*copy, extents)) {
                invalid = field;
                invalidHandle = handle;
                return;
            }
            changes = changes || !SameStoredRecord(*copy, *it->second);
            done.push_back(std::move(copy));
        }
    });
    if (!found)
        missing = m_handles;
    // The cells that place this one move with it: none may come to reach beyond the layout.
    if (found && !invalid && changes) {
        const CEntityDataMgr::RecordsEdit edit = dataMgr->ReplaceEntitiesInCell(cell, done, true, name);
        if (edit.PlacingCell != 0) {
            invalid = "Extent";
            invalidHandle = edit.PlacingCell;
        } else if (edit.Failed) {
            return false;
        }
    }
    for (uint32_t handle : missing)
        LogEntity(name, "Not Find Entity", cell, handle);
    if (invalid) {
        Log()->WriteText(LOG_ERROR, std::string(name) + " Value Out Of Range! CellHandle:" + std::to_string(cell) +
                                        ", EntityHandle:" + std::to_string(invalidHandle) + ", Field:" + invalid);
        return false;
    }
    return true;
}

bool CSelection::Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, CEntityDataMgr* dataMgr,
                        CEntityDisplay* display)
{
    return TransformInPlace("CSelection::Mirror", dataMgr, display, [&](STRUCT_ENTITY* e) { CEntityMath::Mirror(p1, p2, e); });
}

bool CSelection::Move(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to, CEntityDataMgr* dataMgr,
                      CEntityDisplay* display)
{
    // Both clicks on one point move nothing (nor round a reference's directions).
    const bool none = from.X == to.X && from.Y == to.Y;
    return TransformInPlace("CSelection::Move", dataMgr, display, [&](STRUCT_ENTITY* e) {
        if (!none)
            CEntityMath::Move(from, to, e);
    });
}

bool CSelection::Rotate(const STRUCT_POINT2D& center, double angle, CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    return TransformInPlace("CSelection::Rotate", dataMgr, display, [&](STRUCT_ENTITY* e) {
        if (angle != 0.0)
            CEntityMath::Rotate(center, angle, e);
    });
}

bool CSelection::Scale(const STRUCT_POINT2D& center, double factor, CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    return TransformInPlace("CSelection::Scale", dataMgr, display, [&](STRUCT_ENTITY* e) {
        if (factor != 1.0)
            CEntityMath::Scale(center, factor, e);
    });
}

template <typename Apply>
bool CSelection::TransformCopies(const char* name, uint32_t targetCell, CEntityDataMgr* dataMgr,
                                 CEntityDisplay* display, Apply&& apply)
{
    if (dataMgr == nullptr)
        return false;
    const uint32_t cell = CellOf(display);
    // The copies are made from one copy of the cell, then handed over in list order.
    std::vector<std::pair<uint32_t, std::unique_ptr<STRUCT_ENTITY>>> copies;
    copies.reserve(m_handles.size());
    const auto missing = VisitListed(dataMgr, cell, m_handles, [&](uint32_t handle, const STRUCT_ENTITY* e) {
        copies.emplace_back(handle, CloneEntity(e));
    });
    for (uint32_t handle : missing)
        LogEntity(name, "Not Find Entity", cell, handle);
    // Every copy is checked before the first is added: one that would reach beyond the layout
    // adds none.
    const CEntityDataMgr::ExtentMap extents = ReferencedExtents(dataMgr, cell, m_handles);
    for (auto& [source, copy] : copies) {
        if (!copy)
            continue;
        apply(copy.get());
        if (const char* field = CheckPlaced(*copy, extents)) {
            Log()->WriteText(LOG_ERROR, std::string(name) + " Value Out Of Range! CellHandle:" + std::to_string(cell) +
                                            ", EntityHandle:" + std::to_string(source) + ", Field:" + field);
            return false;
        }
    }
    // The handles of all copies at once: none are made when the counter cannot give them all.
    CHandleBlock handles(std::count_if(copies.begin(), copies.end(), [](const auto& c) { return c.second != nullptr; }));
    if (!handles.IsIssued()) {
        Log()->WriteText(LOG_ERROR, std::string(name) + " No Handle Left! " + CEntityHandleCounter::kExhaustedText);
        return false;
    }
    std::vector<std::unique_ptr<STRUCT_ENTITY>> records;
    std::vector<uint32_t> sources;
    for (auto& [source, copy] : copies) {
        if (!copy)
            continue;
        copy->Handle = handles.Next();
        sources.push_back(source);
        records.push_back(std::move(copy));
    }
    // One edit: what the cell cannot hold is left out, and what the cells placing it would
    // carry past the edge is not copied at all.
    const CEntityDataMgr::RecordsEdit edit = dataMgr->AddEntitiesToCell(targetCell, records, true, true, name);
    if (!edit.Ok())
        return false;
    handles.Keep();
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i])
            LogEntity(name, "AddEntityToCell Failed", cell, sources[i]);
    return true;
}

bool CSelection::CopyAndMirror(uint32_t targetCell, const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2,
                               CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    return TransformCopies("CSelection::CopyAndMirror", targetCell, dataMgr, display,
                    [&](STRUCT_ENTITY* e) { CEntityMath::Mirror(p1, p2, e); });
}

bool CSelection::CopyAndMove(uint32_t targetCell, const STRUCT_POINT2D& from, const STRUCT_POINT2D& to,
                             CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    return TransformCopies("CSelection::CopyAndMove", targetCell, dataMgr, display,
                    [&](STRUCT_ENTITY* e) { CEntityMath::Move(from, to, e); });
}

bool CSelection::CopyAndRotate(uint32_t targetCell, const STRUCT_POINT2D& center, double angle,
                               CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    return TransformCopies("CSelection::CopyAndRotate", targetCell, dataMgr, display,
                    [&](STRUCT_ENTITY* e) { CEntityMath::Rotate(center, angle, e); });
}

bool CSelection::CopyAndScale(uint32_t targetCell, const STRUCT_POINT2D& center, double factor,
                              CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    return TransformCopies("CSelection::CopyAndScale", targetCell, dataMgr, display,
                    [&](STRUCT_ENTITY* e) { CEntityMath::Scale(center, factor, e); });
}

void CSelection::DrawEntityByMatrix(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                                    const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                                    CEntityDisplay* display, const CMatrix3& matrix, int32_t drawState) const
{
    if (m_handles.empty())
        return;
    const uint32_t cellHandle = CellOf(display);
    std::unique_ptr<STRUCT_CELL> cell = CopyCellWithoutHistory(dataMgr, cellHandle);
    if (!cell) {
        for (uint32_t handle : m_handles)
            LogEntity("CSelection::DrawEntityByMatrix", "Not Find Entity", cellHandle, handle);
        return;
    }
    auto index = IndexCell(*cell);
    for (uint32_t handle : m_handles) {
        auto it = index.find(handle);
        if (it == index.end()) {
            LogEntity("CSelection::DrawEntityByMatrix", "Not Find Entity", cellHandle, handle);
            continue;
        }
        // The cell copy is ours: its entities are transformed and painted in place.
        it->second->IsPick = false;
        CEntityDrawFactory::DrawEntityByMatrix(dc, rect, apBufferGraph, trans, layers, dataMgr, it->second, matrix,
                                               drawState);
    }
}

// ---- edit actions ----

void CSelection::CopySelection(CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    Log()->Write(LOG_ERROR, "CSelection::CopySelection +++++++++++");
    const uint32_t cell = CellOf(display);
    if (cell == 0) {
        Log()->Write(LOG_ERROR, "CSelection::CopySelection CellHandle Is 0!");
        return;
    }
    if (m_handles.empty() || dataMgr == nullptr)
        return;
    ClearCopyList();
    const auto missing = VisitListed(dataMgr, cell, m_handles, [&](uint32_t, const STRUCT_ENTITY* e) {
        if (auto copy = UnmarkedCopy(e))
            m_copyList.push_back(std::move(copy));
    });
    for (uint32_t handle : missing)
        LogEntity("CSelection::CopySelection", "GetEntityFromCell Failed", cell, handle);
    m_copySourceDocument = DocumentOf(display);
    ResetHandleList();
}

void CSelection::CutSelection(CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    const uint32_t cell = CellOf(display);
    if (cell == 0) {
        Log()->Write(LOG_ERROR, "CSelection::CutSelection CellHandle Is 0!");
        return;
    }
    if (m_handles.empty() || dataMgr == nullptr)
        return;
    ClearCopyList();
    // One pass takes every listed entity out of the cell; the list order is kept afterwards.
    std::unordered_map<uint32_t, std::unique_ptr<STRUCT_ENTITY>> removed;
    dataMgr->EditCell(cell, [&](STRUCT_CELL& stored) {
        auto& list = stored.EntityList;
        auto keep = std::stable_partition(list.begin(), list.end(),
                                          [&](const auto& e) { return !e || !m_index.count(e->Handle); });
        for (auto it = keep; it != list.end(); ++it)
            removed.emplace((*it)->Handle, std::move(*it));
        list.erase(keep, list.end());
    });
    const uint32_t document = DocumentOf(display);
    for (uint32_t handle : m_handles) {
        auto it = removed.find(handle);
        if (it == removed.end()) {
            LogEntity("CSelection::CutSelection", "GetEntityFromCell Failed", cell, handle);
            continue;
        }
        DeleteEntityStatistics(document, cell, *it->second);
        it->second->IsPick = false;
        m_copyList.push_back(std::move(it->second));
    }
    m_copySourceDocument = document;
    ResetHandleList();
    Snapshot(dataMgr, cell, "CSelection::CutSelection");
}

bool CSelection::DeleteFromSelection(DrawSurface* dc, const SurfaceRect& rect, CEntityDataMgr* dataMgr,
                                     CEntityDisplay* display)
{
    const uint32_t cell = CellOf(display);
    if (m_handles.empty()) {
        Log()->Write(LOG_ERROR, "CSelection::DeleteFromSelection Selection Is Empty! CellHandle:%u", cell);
        return false;
    }
    if (dataMgr == nullptr)
        return false;
    // Removes the listed entities in list order up to the first one missing, in one pass.
    std::vector<std::unique_ptr<STRUCT_ENTITY>> removed;
    uint32_t failedHandle = 0;
    bool failed = false;
    const bool found = dataMgr->EditCell(cell, [&](STRUCT_CELL& stored) {
        auto index = IndexCell(stored);
        std::unordered_set<uint32_t> doomed;
        for (uint32_t handle : m_handles) {
            if (!index.count(handle)) {
                failed = true;
                failedHandle = handle;
                break;
            }
            doomed.insert(handle);
        }
        auto& list = stored.EntityList;
        auto keep = std::stable_partition(list.begin(), list.end(),
                                          [&](const auto& e) { return !e || !doomed.count(e->Handle); });
        for (auto it = keep; it != list.end(); ++it)
            removed.push_back(std::move(*it));
        list.erase(keep, list.end());
    });
    if (!found) {
        failed = true;
        failedHandle = m_handles.front();
    }
    const uint32_t document = DocumentOf(display);
    // Statistics follow the list order of the removed entities.
    std::unordered_map<uint32_t, const STRUCT_ENTITY*> byHandle;
    for (const auto& e : removed)
        byHandle.emplace(e->Handle, e.get());
    for (uint32_t handle : m_handles) {
        auto it = byHandle.find(handle);
        if (it == byHandle.end())
            break;
        DeleteEntityStatistics(document, cell, *it->second);
    }
    if (failed) {
        Log()->Write(LOG_ERROR, "CSelection::DeleteFromSelection Failed! CellHandle:%u, EntityHandle:%u", cell,
                     failedHandle);
        // What was removed is kept in the history, so undo can bring it back.
        if (!removed.empty())
            Snapshot(dataMgr, cell, "CSelection::DeleteFromSelection");
        return false;
    }
    Snapshot(dataMgr, cell, "CSelection::DeleteFromSelection");
    ResetHandleList();
    if (display != nullptr) {
        display->UpdateDisplayBuffer(dc, rect);
        display->DrawDisplayBuffer(dc, rect);
    }
    return true;
}

void CSelection::Paste(const char* name, bool group, CEntityDataMgr* dataMgr, CEntityDisplay* display,
                       std::string* message)
{
    const uint32_t cell = CellOf(display);
    if (cell == 0) {
        Log()->WriteText(LOG_ERROR, std::string(name) + " CellHandle Is 0!");
        return;
    }
    if (m_copyList.empty() || dataMgr == nullptr)
        return;
    size_t missing = 0;
    size_t refused = 0;
    const double n = static_cast<double>(m_copyList.size());
    CMatrix3 matrix;
    matrix.Translation(-2000.0 * n, -2000.0 * n);
    // References keep their cell only in the document they were copied in.
    const uint32_t document = DocumentOf(display);
    const bool sameDocument = m_copySourceDocument != 0 && m_copySourceDocument == document;
    const PasteTargets targets(*dataMgr);
    // The handles of the whole paste at once: nothing is pasted when the counter cannot give them.
    CHandleBlock handles(m_copyList.size());
    if (!handles.IsIssued()) {
        Log()->WriteText(LOG_ERROR, std::string(name) + " No Handle Left! " + CEntityHandleCounter::kExhaustedText);
        if (message)
            *message = CEntityHandleCounter::kExhaustedText;
        return;
    }
    // A cut took its entities out of the statistics; what is pasted counts again, as one
    // change. Copies are kept for that only where the document is counted.
    const bool counted = !group && IsCountedDocument(document);
    std::vector<std::unique_ptr<STRUCT_ENTITY>> records;
    std::vector<uint32_t> oldHandles;
    for (const auto& record : m_copyList) {
        auto copy = CloneEntity(record.get());
        if (!copy)
            continue;
        if (copy->EntityType == ENTITY_INSTANCE &&
            !RetargetReference(static_cast<STRUCT_INSTANCE&>(*copy), sameDocument, targets, cell, name)) {
            ++missing;
            continue;
        }
        CEntityMath::TransByMatrix(matrix, copy.get());
        oldHandles.push_back(copy->Handle);
        copy->Handle = handles.Next();
        records.push_back(std::move(copy));
    }
    std::vector<uint32_t> added;
    std::vector<std::unique_ptr<STRUCT_ENTITY>> pasted;
    for (const auto& record : records) {
        added.push_back(record->Handle);
        if (counted)
            pasted.push_back(CloneEntity(record.get()));
    }
    // One edit, its step taken here for a plain paste and by the group for a paste as a group:
    // what the cell cannot hold is left out, what the cells placing it would carry past the
    // edge is not pasted at all.
    const CEntityDataMgr::RecordsEdit edit = dataMgr->AddEntitiesToCell(cell, records, true, !group, name);
    if (edit.PlacingCell != 0) {
        if (message)
            *message = kBeyondLayoutMessage;
        return;
    }
    if (edit.Failed)
        return;
    handles.Keep();
    std::unordered_set<uint32_t> left;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!records[i])
            continue;  // stored
        ++refused;
        left.insert(records[i]->Handle);
        Log()->WriteText(LOG_ERROR, std::string(name) + " AddEntityToCell Failed! CellHandle:" + std::to_string(cell) +
                                        ", OldEntityHandle:" + std::to_string(oldHandles[i]) +
                                        ", NewEntityHandle:" + std::to_string(records[i]->Handle));
    }
    std::erase_if(added, [&](uint32_t h) { return left.count(h) != 0; });
    std::erase_if(pasted, [&](const auto& p) { return left.count(p->Handle) != 0; });
    if (message) {
        std::string text;
        if (missing > 0)
            text = fmt::format("{} 个引用的单元不存在，未粘贴", missing);
        if (refused > 0)
            text += fmt::format("{}{} 个图形未能粘贴", text.empty() ? "" : "\n", refused);
        *message = std::move(text);
    }
    if (group && added.empty())
        return;
    if (group) {
        if (dataMgr->CreateGroup(cell, added) == 0) {
            Log()->Write(LOG_ERROR, "CSelection::PasteAndGroup CreateGroup Failed! CellHandle:%u", cell);
            return;
        }
        // The pasted entities now lie in a new group cell, whose reference is the last entity
        // of this one.
        if (IsCountedDocument(document)) {
            const size_t count = EntityCount(dataMgr, cell);
            auto last = CopiesFrom(dataMgr, cell, count > 0 ? count - 1 : 0);
            const auto* reference = last.empty() ? nullptr : dynamic_cast<const STRUCT_INSTANCE*>(last.back().get());
            auto groupCell = reference ? dataMgr->CopyCellWithoutHistory(reference->CellHandle) : nullptr;
            if (groupCell)
                AddGroupStatistics(document, cell, *reference, *groupCell);
        }
        // CreateGroup's snapshot holds the paste and the group: one step to undo.
        return;
    }
    CountAdded(document, cell, pasted);
}

void CSelection::PasteSelection(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string* message)
{
    Paste("CSelection::PasteSelection", false, dataMgr, display, message);
}

void CSelection::PasteAndGroup(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string* message)
{
    Paste("CSelection::PasteAndGroup", true, dataMgr, display, message);
}

bool CSelection::Group(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string& error)
{
    const uint32_t cell = CellOf(display);
    if (m_handles.empty()) {
        error = "请先选中图形元素!";
        Log()->Write(LOG_ERROR, "CSelection::Group Selection Is Empty! CellHandle:%u", cell);
        return false;
    }
    if (dataMgr == nullptr || dataMgr->CreateGroup(cell, m_handles) == 0) {
        error = "组合失败!";
        Log()->Write(LOG_ERROR, "CSelection::Group CreateGroup Failed! CellHandle:%u", cell);
        return false;
    }
    ResetHandleList();
    return true;
}

bool CSelection::UnGroup(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string& error)
{
    const uint32_t cell = CellOf(display);
    if (m_handles.empty()) {
        error = "请先选中图形元素!";
        Log()->Write(LOG_ERROR, "CSelection::UnGroup Selection Is Empty! CellHandle:%u", cell);
        return false;
    }
    std::string reason;
    if (dataMgr == nullptr || !dataMgr->DestroyGroup(cell, m_handles, &reason)) {
        error = reason.empty() ? "打散失败!" : reason;
        Log()->Write(LOG_ERROR, "CSelection::UnGroup DestroyGroup Failed! CellHandle:%u", cell);
        return false;
    }
    ResetHandleList();
    return true;
}

bool CSelection::MatrixCopy(CEntityDataMgr* dataMgr, CEntityDisplay* display, const MatrixCopyParam& param,
                            std::string& error)
{
    const uint32_t cell = CellOf(display);
    if (param.RowCount == 0 || param.ColumnCount == 0) {
        error = "参数错误!";
        Log()->Write(LOG_ERROR, "CSelection::MatrixCopy Param Error! CellHandle:%u", cell);
        return false;
    }
    if (m_handles.empty()) {
        error = "请先选中图形元素!";
        Log()->Write(LOG_ERROR, "CSelection::MatrixCopy Selection Is Empty! CellHandle:%u", cell);
        return false;
    }
    // One request for the whole selection: the entity limit counts every copy of the action,
    // and a refusal leaves the cell as it was. The copies are counted together, as one change.
    const uint32_t document = DocumentOf(display);
    const bool counted = dataMgr != nullptr && IsCountedDocument(document);
    const size_t before = counted ? EntityCount(dataMgr, cell) : 0;
    std::string reason;
    const bool ok = dataMgr != nullptr && dataMgr->MatrixCopy(cell, m_handles, param, &reason);
    if (ok && counted)
        CountAdded(document, cell, CopiesFrom(dataMgr, cell, before));
    if (!ok) {
        error = reason.empty() ? "矩阵复制失败" : reason;
        Log()->Write(LOG_ERROR, "CSelection::MatrixCopy Failed! CellHandle:%u", cell);
        return false;
    }
    return true;
}

uint32_t CSelection::GetEntityAttribute(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string& json) const
{
    if (m_handles.empty() || dataMgr == nullptr)
        return 14;
    const uint32_t cell = CellOf(display);
    const uint32_t handle = m_handles.front();
    const uint32_t order = dataMgr->GetEntityOrderInCell(cell, handle);
    if (order == 0) {
        LogEntity("CSelection::GetEntityAttribute", "Not Find Entity", cell, handle);
        return 14;
    }
    return static_cast<uint32_t>(CEntityAttributeToJson::PackAttribute(dataMgr, cell, handle, order, json));
}

namespace {

template <typename Record>
std::unique_ptr<STRUCT_ENTITY> Read(bool (*reader)(const std::string&, Record&, uint32_t&), const std::string& json,
                                    uint32_t& order)
{
    auto record = std::make_unique<Record>();
    if (!reader(json, *record, order))
        return nullptr;
    return record;
}

}  // namespace

bool CSelection::SetEntityAttribute(uint32_t entityType, const std::string& json, CEntityDataMgr* dataMgr,
                                    CEntityDisplay* display)
{
    const uint32_t cell = CellOf(display);
    uint32_t order = 0;
    std::unique_ptr<STRUCT_ENTITY> record;
    switch (entityType) {
    case ENTITY_POINT: record = Read(&CJsonToEntityAttribute::UnPackPointAttribute, json, order); break;
    case ENTITY_LINE: record = Read(&CJsonToEntityAttribute::UnPackLineAttribute, json, order); break;
    case ENTITY_RECTANGLE: record = Read(&CJsonToEntityAttribute::UnPackRectangleAttribute, json, order); break;
    case ENTITY_POLYGON_LINE: record = Read(&CJsonToEntityAttribute::UnPackPolygonLineAttribute, json, order); break;
    case ENTITY_POLYGON_REGION: record = Read(&CJsonToEntityAttribute::UnPackPolygonRegionAttribute, json, order); break;
    case ENTITY_ELLIPSE: record = Read(&CJsonToEntityAttribute::UnPackEllipseAttribute, json, order); break;
    case ENTITY_CIRCLE: record = Read(&CJsonToEntityAttribute::UnPackCircleAttribute, json, order); break;
    case ENTITY_TORUS: record = Read(&CJsonToEntityAttribute::UnPackTorusAttribute, json, order); break;
    case ENTITY_ARC: record = Read(&CJsonToEntityAttribute::UnPackArcAttribute, json, order); break;
    case ENTITY_INSTANCE: record = Read(&CJsonToEntityAttribute::UnPackInstanceAttribute, json, order); break;
    default: break;
    }
    bool ok = false;
    bool changed = false;
    if (record && dataMgr != nullptr) {
        // Stored and snapshotted as one: a set whose snapshot fails leaves the cell as it was.
        ok = dataMgr->SetEntityAttribute(cell, *record, order, true, &changed);
        if (ok && changed && entityType == ENTITY_INSTANCE)
            dataMgr->AddCellReference(static_cast<const STRUCT_INSTANCE&>(*record).CellHandle);
    }
    if (!ok) {
        Log()->WriteText(LOG_ERROR, "CSelection::SetEntityAttribute Failed! CellHandle:" + std::to_string(cell) +
                                        ", JSON:" + json);
        return false;
    }
    if (changed && entityType == ENTITY_INSTANCE) {
        // The statistics list a reference by its rows and columns (single or array, and in its
        // item name): it goes out as listed and comes back as it is stored now.
        if (const auto stored = dataMgr->GetEntityFromCell(cell, record->Handle)) {
            const uint32_t document = DocumentOf(display);
            DeleteEntityStatistics(document, cell, *stored);
            AddEntityStatistics(document, cell, *stored);
        }
    }
    return true;
}

void CSelection::TakeCopiesFrom(const EntityRecordList& records, uint32_t sourceDocument)
{
    ClearCopyList();
    for (const auto& record : records)
        if (auto copy = UnmarkedCopy(record.get()))
            m_copyList.push_back(std::move(copy));
    m_copySourceDocument = sourceDocument;
}

void CSelection::CopiesToBoard(EntityRecordList& records) const
{
    for (const auto& record : m_copyList)
        if (auto copy = UnmarkedCopy(record.get()))
            records.push_back(std::move(copy));
}

}  // namespace Travine
