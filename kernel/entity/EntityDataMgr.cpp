/*
 * Keeps the cells of a layout document in one ordered list with a handle index beside it, and runs
 * lookups, edits, layer operations, imports and undo on them under one lock. An operation takes a
 * shared or exclusive guard first and then calls the internal steps, which take no lock and rely
 * on the caller's. A typical edit finds the cell, checks the new records against value ranges,
 * reference cycles and the layout bounds, makes sure the history holds the state before, changes
 * the list and pushes a snapshot text of the result. Undo and redo rebuild a cell from such a text
 * and swap it in. References carry both the handle and the name of the cell they place, so
 * renames, imports and restores have to keep the two in step.
 */
#include "entity/EntityDataMgr.h"

#include "Common/Log/KernelLog.h"
#include "entity/CellInstanceMath.h"
#include "entity/CellListJson.h"
#include "entity/CellReferenceCycle.h"
#include "entity/EntityHandleCounter.h"
#include "entity/EntityLimits.h"
#include "foundation/StackRoom.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace Travine {

namespace {

CKernelLog* Log()
{
    return CKernelLog::GetInstance();
}

// Managers whose lock the current thread holds: a second acquisition would deadlock.
thread_local std::vector<const CEntityDataMgr*> t_heldManagers;

// Compares addresses, so a thread may hold the locks of two different managers at once; only a
// second hold of the same one is reported. Shared holds count as well, since both guards enter
// themselves in the list.
bool IsHeldByThisThread(const CEntityDataMgr* mgr)
{
    return std::find(t_heldManagers.begin(), t_heldManagers.end(), mgr) != t_heldManagers.end();
}

// The newest text is the state on show, so 11 texts give at most 10 steps back. The list of steps
// that brought cells is cut to the same length.
constexpr size_t kMaxUndoTexts = 11;

// Two snapshot texts of one state: equal but for the count of references ever made to the cell,
// which the user never sees and which grows without a step of the cell's own.
bool SameSnapshot(std::string_view a, std::string_view b)
{
    // Only the first place where this key stands is looked at. When it is absent from a text or
    // stands at different offsets, the plain comparison decides, which is the stricter answer.
    constexpr std::string_view key = ",\"InstanceCount\":";
    const size_t ka = a.find(key), kb = b.find(key);
    if (ka == std::string_view::npos || kb == std::string_view::npos || ka != kb)
        return a == b;
    if (a.substr(0, ka) != b.substr(0, kb))
        return false;
    // Gives what follows the digits of the count, so counts of different length still compare: a
    // count of 9 in one text and 10 in the other leaves the same remainder. Only digits are
    // skipped; anything else after the key takes part in the comparison.
    auto rest = [&](std::string_view t, size_t at) {
        size_t end = at + key.size();
        while (end < t.size() && t[end] >= '0' && t[end] <= '9')
            ++end;
        return t.substr(end);
    };
    return rest(a, ka) == rest(b, kb);
}

// Numbers cells by what they place: two cells get one number when their records are equal,
// handles, names and picks aside, and their references place cells of one number. 0 for a cell
// that cannot be numbered (a record that cannot be written, a reference to no cell, a cycle).
// Each cell is written once per numbering.
class CellContentNumbers {
public:
    using Find = std::function<const STRUCT_CELL*(uint32_t)>;
    // Results are remembered by the address of the cell, and texts are shared by all cells
    // numbered here. One object can therefore number two sets with two different finders, and the
    // numbers of both sets can be compared, as the search for reusable cells does. The cells must
    // stay alive and unchanged while the object is in use.
    uint32_t Of(const STRUCT_CELL* cell, const Find& find)
    {
        if (cell == nullptr)
            return 0;
        if (const auto it = m_of.find(cell); it != m_of.end())
            return it->second;  // 0 while the cell is being numbered: a cycle
        // An early return further down leaves this 0 in place: a cell that failed once is not
        // tried again, and a cell that places it fails too.
        m_of.emplace(cell, 0);
        // The fields that must not count are cleared in a copy, so the stored cell keeps its
        // handles, names and picks.
        auto copy = CloneCellWithoutHistory(*cell);
        copy->Handle = 0;
        copy->CellName.clear();
        copy->InstanceCount = 0;
        copy->ShowFlag = 0;
        copy->IsPick = false;
        for (auto& entity : copy->EntityList) {
            entity->Handle = 0;
            entity->IsPick = false;
            if (entity->EntityType != ENTITY_INSTANCE)
                continue;
            auto& reference = static_cast<STRUCT_INSTANCE&>(*entity);
            // The number of the placed cell stands in for its handle in the text. Two cells that
            // place equal cells under handles 12 and 40 both write the same number here, so their
            // own texts can match.
            reference.CellHandle = Of(find(reference.CellHandle), find);
            reference.InstanceName.clear();
            if (reference.CellHandle == 0)
                return 0;
        }
        std::string text;
        if (!CCellWrite().SaveCellInfoToString(copy.get(), text))
            return 0;
        // The size is read before the insertion, so the first text gets 1 and 0 stays free for a
        // cell that cannot be numbered. A text seen before returns its old number. The whole text
        // is the key, so different contents cannot share a number.
        const uint32_t number = m_numbers.try_emplace(std::move(text), m_numbers.size() + 1).first->second;
        m_of[cell] = number;
        return number;
    }

private:
    // Cell to number, with 0 for a cell in progress or one that failed.
    std::unordered_map<const STRUCT_CELL*, uint32_t> m_of;
    // Snapshot text to number; it grows by one for each distinct content.
    std::unordered_map<std::string, uint32_t> m_numbers;
};

}  // namespace

// Shared or exclusive hold of the manager's lock for one operation. Refuses (and logs) when the
// calling thread already holds it, which would otherwise deadlock.
class CEntityDataMgr::SharedGuard {
public:
    // The caller has to test the guard before touching the cells: a refused guard holds nothing,
    // and its destructor then releases nothing.
    SharedGuard(const CEntityDataMgr& mgr, const char* operation) : m_mgr(mgr)
    {
        if (IsHeldByThisThread(&mgr)) {
            Log()->Write(LOG_ERROR, "%s Lock Already Held By This Thread!", operation);
            return;
        }
        mgr.m_lock.lock_shared();
        t_heldManagers.push_back(&mgr);
        m_bLocked = true;
    }
    ~SharedGuard()
    {
        if (!m_bLocked)
            return;
        // The entry is there whenever the lock was taken by this guard. It goes before the unlock,
        // and with it the thread may take this manager's lock again.
        t_heldManagers.erase(std::find(t_heldManagers.begin(), t_heldManagers.end(), &m_mgr));
        m_mgr.m_lock.unlock_shared();
    }
    explicit operator bool() const { return m_bLocked; }

private:
    const CEntityDataMgr& m_mgr;
    bool m_bLocked = false;
};

// Exclusive hold for an edit, with the bookkeeping that has to follow it: one change counted and
// the map of who places whom dropped. An operation steers both by the calls below while it still
// holds the guard. A refused guard counts nothing.
class CEntityDataMgr::ExclusiveGuard {
public:
    // A change guard counts one change when it is released (a refused change too: the count may
    // only err towards "modified"); reads of the history and pick marks pass change false.
    ExclusiveGuard(CEntityDataMgr& mgr, const char* operation, bool change = true) : m_mgr(mgr), m_bChange(change)
    {
        if (IsHeldByThisThread(&mgr)) {
            Log()->Write(LOG_ERROR, "%s Lock Already Held By This Thread!", operation);
            return;
        }
        mgr.m_lock.lock();
        t_heldManagers.push_back(&mgr);
        m_bLocked = true;
    }
    ~ExclusiveGuard()
    {
        if (!m_bLocked)
            return;
        // The count and the map are settled while the lock is still held, so the next thread to
        // get it cannot work with a map from before this edit.
        if (m_bChange)
            m_mgr.m_changeCount.fetch_add(1);
        // This does not depend on the change flag: an operation that counts no change, such as
        // replacing the whole list, still drops the map unless it said that references were kept.
        if (!m_bKeepsReferences)
            m_mgr.m_holdersValid = false;
        t_heldManagers.erase(std::find(t_heldManagers.begin(), t_heldManagers.end(), &m_mgr));
        m_mgr.m_lock.unlock();
    }
    explicit operator bool() const { return m_bLocked; }
    // The operation found nothing to change: the document stays as modified as it was.
    void Unchanged() { m_bChange = false; }
    // Edits that mostly find nothing to do call Unchanged at the start and this once the edit
    // stands, so each early return in between leaves the count alone.
    void Changed() { m_bChange = true; }
    // The operation added or changed no reference: the map of who places whom still holds.
    void KeepsReferences() { m_bKeepsReferences = true; }

private:
    CEntityDataMgr& m_mgr;
    bool m_bChange = true;
    bool m_bKeepsReferences = false;
    bool m_bLocked = false;
};

// The instance geometry takes its referenced cells from here; the copy leaves out the history,
// which a box or hit test never reads.
std::unique_ptr<STRUCT_CELL> CopyReferencedCell(CEntityDataMgr* dataMgr, uint32_t cellHandle)
{
    // The copy takes the manager's lock itself, so a thread that already holds that lock gets
    // nullptr and a log line. Code running under a guard must not measure references by this way.
    return dataMgr ? dataMgr->CopyCellWithoutHistory(cellHandle) : nullptr;
}

// ---- internal steps (lock held by the caller) ----

const STRUCT_CELL* CEntityDataMgr::FindCell(uint32_t cellHandle) const
{
    // The index holds records of type ENTITY_CELL only, and of two cells with one handle the one
    // earlier in the list. Handles that name no such cell give nullptr.
    const auto it = m_cellIndex.find(cellHandle);
    return it == m_cellIndex.end() ? nullptr : it->second;
}

STRUCT_CELL* CEntityDataMgr::FindCell(uint32_t cellHandle)
{
    // Casting the const away is allowed because this overload runs on a manager that is not const,
    // so the cell was never a const object.
    return const_cast<STRUCT_CELL*>(std::as_const(*this).FindCell(cellHandle));
}

const STRUCT_ENTITY* CEntityDataMgr::FindEntityInCell(const STRUCT_CELL& cell, uint32_t entityHandle)
{
    // A plain walk in list order, so the first of two entities with one handle is the one found.
    // The list must hold no empty slots, as each entry is dereferenced.
    for (const auto& entity : cell.EntityList) {
        if (entity->Handle == entityHandle)
            return entity.get();
    }
    return nullptr;
}

STRUCT_ENTITY* CEntityDataMgr::FindEntityInCell(STRUCT_CELL& cell, uint32_t entityHandle)
{
    return const_cast<STRUCT_ENTITY*>(FindEntityInCell(std::as_const(cell), entityHandle));
}

// The number is counted separately for the two prefixes, so "Group1" can stand beside "Cell1". The
// name is free only until the next cell is added or renamed, so the caller uses it under the same
// lock.
std::string CEntityDataMgr::GenerateCellName(bool isGroup) const
{
    // One pass over the names: among n cells one of the numbers 1 to n + 1 is free, so only
    // those are marked ("Cell7", not "Cell07" nor "Cell7a").
    const std::string_view prefix = isGroup ? "Group" : "Cell";
    // Slots 0 to n + 1 for n cells. With "Cell1" and "Cell3" in a list of two there are four
    // slots, 1 and 3 are marked and the result is "Cell2".
    std::vector<bool> used(m_cells.size() + 2, false);
    for (const auto& cell : m_cells) {
        const std::string_view name(cell->CellName);
        if (!name.starts_with(prefix) || name.size() == prefix.size() || name[prefix.size()] == '0')
            continue;
        size_t number = 0;
        const char* digits = name.data() + prefix.size();
        // The digits must run to the end of the name. A number too large for size_t reports an
        // error and is left out, which does no harm as it lies far above the range looked at.
        const auto [end, ec] = std::from_chars(digits, name.data() + name.size(), number);
        if (ec == std::errc() && end == name.data() + name.size() && number < used.size())
            used[number] = true;
    }
    size_t n = 1;
    // Ends within the vector: n cells can mark at most n of the n + 1 numbers from 1 on.
    while (used[n])
        ++n;
    return std::string(prefix) + std::to_string(n);
}

// Returns only the common part of the entity, since the value type cannot hold the fields of a
// particular shape. A caller that needs the full record has to clone it first. An unknown handle
// changes nothing and gives a default record.
STRUCT_ENTITY CEntityDataMgr::RemoveEntity(STRUCT_CELL& cell, uint32_t entityHandle)
{
    STRUCT_ENTITY common;
    auto& list = cell.EntityList;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->Handle == entityHandle; });
    if (it == list.end())
        return common;
    common = static_cast<const STRUCT_ENTITY&>(**it);
    // The entities behind it move up by one, so their order among themselves is kept.
    list.erase(it);
    return common;
}

bool CEntityDataMgr::ReachesLocked(uint32_t fromHandle, uint32_t toHandle) const
{
    // Handle 0 names no cell.
    if (fromHandle == 0)
        return false;
    // An explicit stack instead of recursion, so a deep chain of references costs heap and not
    // call stack.
    std::vector<uint32_t> stack{fromHandle};
    std::set<uint32_t> seen;
    while (!stack.empty()) {
        const uint32_t at = stack.back();
        stack.pop_back();
        // Tested before anything else about the cell, so a cell reaches itself. A reference from a
        // cell to itself is thereby reported as a cycle like any longer loop.
        if (at == toHandle)
            return true;
        // A cell already seen is not opened again; this also ends the walk when the references run
        // in a circle.
        if (at == 0 || !seen.insert(at).second)
            continue;
        const STRUCT_CELL* cell = FindCell(at);
        if (!cell)
            continue;
        for (const auto& entity : cell->EntityList) {
            if (entity->EntityType == ENTITY_INSTANCE)
                stack.push_back(static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle);
        }
    }
    return false;
}

// Looks at the references of the record handed in and follows them through the stored cells. It
// can thus judge a cell rebuilt from a snapshot before that cell takes its place in the document.
bool CEntityDataMgr::CellClosesCycleLocked(const STRUCT_CELL& cell) const
{
    for (const auto& entity : cell.EntityList) {
        if (entity->EntityType == ENTITY_INSTANCE &&
            ReachesLocked(static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle, cell.Handle))
            return true;
    }
    return false;
}

// Called after the edit is complete. A snapshot that fails is only logged, and the edit stands.
void CEntityDataMgr::SnapshotCells(const std::set<STRUCT_CELL*>& cells, const char* operation)
{
    for (STRUCT_CELL* cell : cells) {
        if (!GenerateUndoList(cell))
            Log()->Write(LOG_ERROR, "%s GenerateUndoList Failed! CellHandle:%u", operation, cell->Handle);
    }
}

// To be called before a cell is changed. Undo needs two texts, the state shown and one below it;
// without a text of the state before, the first edit of a cell could not be undone. A cell that
// has a history already is left alone.
bool CEntityDataMgr::EnsureHistory(STRUCT_CELL& cell, const char* operation)
{
    if (!cell.UndoList.empty())
        return true;
    if (GenerateUndoList(&cell))
        return true;
    Log()->Write(LOG_ERROR, "%s GenerateUndoList Failed! CellHandle:%u", operation, cell.Handle);
    return false;
}

// The old cell is destroyed when the new one takes its slot, so pointers and references to it are
// dead after this call. The slot, and with it the order of the cells, stays the same.
bool CEntityDataMgr::ReplaceCell(uint32_t cellHandle, std::unique_ptr<STRUCT_CELL> cell)
{
    STRUCT_CELL* found = FindCell(cellHandle);
    if (!found)
        return false;
    // The index gives the cell but not its position, so the slot is found by comparing addresses.
    for (auto& stored : m_cells) {
        if (stored.get() != found)
            continue;
        stored = std::move(cell);
        // The new cell normally keeps the handle: it then takes the old one's place in the index.
        if (stored && stored->EntityType == ENTITY_CELL && stored->Handle == cellHandle)
            m_cellIndex[cellHandle] = stored.get();
        else
            ReindexCellsLocked();
        return true;
    }
    return false;
}

// Growing the vector moves the owning pointers and not the cells, so addresses in the index and in
// callers' hands stay valid. If the handle is in the index already, the earlier cell keeps it.
void CEntityDataMgr::AppendCellLocked(std::unique_ptr<STRUCT_CELL> cell)
{
    STRUCT_CELL* raw = cell.get();
    m_cells.push_back(std::move(cell));
    if (raw->EntityType == ENTITY_CELL)
        m_cellIndex.try_emplace(raw->Handle, raw);
}

// Needed whenever a cell leaves the list or changes its handle or type, as the index holds bare
// pointers. The first cell of a handle wins, the same rule as when cells are appended.
void CEntityDataMgr::ReindexCellsLocked()
{
    m_cellIndex.clear();
    m_cellIndex.reserve(m_cells.size());
    for (const auto& cell : m_cells) {
        if (cell->EntityType == ENTITY_CELL)
            m_cellIndex.try_emplace(cell->Handle, cell.get());
    }
}

// The checks run from cheap to costly: the fields of the record, its number of points, the cell it
// places, the cycle, then the extents. The first failure is logged under the caller's operation
// name and ends the check. The record need not be in the cell yet.
bool CEntityDataMgr::CheckRecordLocked(const STRUCT_ENTITY& record, uint32_t cellHandle, const char* operation,
                                       bool placingCells) const
{
    if (const char* field = FindInvalidField(record)) {
        Log()->Write(LOG_ERROR, "%s Value Out Of Range! CellHandle:%u, EntityHandle:%u, Field:%s", operation,
                     cellHandle, record.Handle, field);
        return false;
    }
    if (HasTooFewPoints(record)) {
        Log()->Write(LOG_ERROR, "%s Too Few Points! CellHandle:%u, EntityHandle:%u, Minimum:%zu", operation, cellHandle,
                     record.Handle, MinimumPointCount(record.EntityType));
        return false;
    }
    if (record.EntityType == ENTITY_INSTANCE) {
        const uint32_t target = static_cast<const STRUCT_INSTANCE&>(record).CellHandle;
        // Handle 0 and a handle without a cell are refused before the later steps, which measure
        // the placed cell.
        if (target == 0 || !FindCell(target)) {
            Log()->Write(LOG_ERROR, "%s Not Find InstanceCell! CellHandle:%u, EntityHandle:%u, InstanceCellHandle:%u",
                         operation, cellHandle, record.Handle, target);
            return false;
        }
        // Example: cell 2 already places cell 1, and a reference to cell 2 is to go into cell 1.
        // The walk from 2 arrives at 1, so the record is refused.
        if (ReachesLocked(target, cellHandle)) {
            Log()->Write(LOG_ERROR, "%s Reference Closes A Cycle! CellHandle:%u, InstanceCellHandle:%u", operation,
                         cellHandle, target);
            return false;
        }
    }
    // Extents collected here are good only while no cell changes, which holds for the length of
    // this call under the caller's lock.
    ExtentMemo memo;
    if (FindBeyondLayoutLocked(record, memo)) {
        Log()->Write(LOG_ERROR, "%s Beyond Layout! CellHandle:%u, EntityHandle:%u", operation, cellHandle,
                     record.Handle);
        return false;
    }
    // The cells that place this one place the record too (a walk of every reference: one
    // record's edits ask for it, an action of many records asks once, see CSelection).
    if (!placingCells)
        return true;
    // Answers which cell, this one or one placing it, would newly leave the layout once the
    // record's extent is added; 0 means none does.
    if (const uint32_t holder = FindPlacingCellLeftLocked(cellHandle, RecordExtentLocked(record, memo))) {
        Log()->Write(LOG_ERROR, "%s Beyond Layout! CellHandle:%u, EntityHandle:%u, PlacingCellHandle:%u", operation,
                     cellHandle, record.Handle, holder);
        return false;
    }
    return true;
}

// ---- cells ----

bool CEntityDataMgr::CreateCell(uint32_t& cellHandle, std::string& cellName)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::CreateCell");
    if (!guard)
        return false;
    // Handle 0 is the counter's sign that none is left, so it is tested before a cell is made.
    const uint32_t handle = CEntityHandleCounter::GetInstance()->NextHandle();
    if (handle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateCell No Handle Left! %s", CEntityHandleCounter::kExhaustedText);
        return false;
    }
    auto cell = std::make_unique<STRUCT_CELL>();
    cell->Handle = handle;
    cell->CellName = GenerateCellName(false);
    STRUCT_CELL* raw = cell.get();
    AppendCellLocked(std::move(cell));
    cellHandle = raw->Handle;
    cellName = raw->CellName;
    // The empty cell becomes the first text of its history, the state an undo of the first edit
    // goes back to.
    if (!GenerateUndoList(raw)) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateCell GenerateUndoList Failed! CellHandle:%u, CellName:%s",
                     raw->Handle, raw->CellName.c_str());
        return false;
    }
    Log()->Write(LOG_INFO, "CEntityDataMgr::CreateCell Success! CellHandle:%u, CellName:%s", raw->Handle,
                 raw->CellName.c_str());
    return true;
}

// Takes out the references to the cell first, then the cell, then records a step in each cell that
// lost a reference. A handle that names no cell is no error: references to it are still cleared
// and the result is true.
bool CEntityDataMgr::DeleteCell(uint32_t cellHandle)
{
    if (cellHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::DeleteCell CellHandle Is 0!");
        return false;
    }
    ExclusiveGuard guard(*this, "CEntityDataMgr::DeleteCell");
    if (!guard)
        return false;
    if (m_cells.empty()) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::DeleteCell EntityList Is Empty! CellHandle:%u", cellHandle);
        return false;
    }
    std::set<STRUCT_CELL*> changed;
    // The cell to be deleted is passed over, since it goes with its whole contents and needs no
    // step of its own.
    for (auto& cell : m_cells) {
        if (cell->Handle == cellHandle && cell->EntityType == ENTITY_CELL)
            continue;
        auto& list = cell->EntityList;
        const auto refersToIt = [&](const auto& e) {
            return e->EntityType == ENTITY_INSTANCE && static_cast<const STRUCT_INSTANCE&>(*e).CellHandle == cellHandle;
        };
        if (std::none_of(list.begin(), list.end(), refersToIt))
            continue;
        // The references go in any case: they would point at nothing.
        EnsureHistory(*cell, "CEntityDataMgr::DeleteCell");
        list.erase(std::remove_if(list.begin(), list.end(), refersToIt), list.end());
        // Gathered for snapshots after the deletion. The addresses survive the erase below, which
        // shifts only the owning pointers, and the deleted cell is not among them.
        changed.insert(cell.get());
    }
    const auto it = std::find_if(m_cells.begin(), m_cells.end(), [&](const auto& c) {
        return c->EntityType == ENTITY_CELL && c->Handle == cellHandle;
    });
    if (it != m_cells.end()) {
        // The index still points at the destroyed cell until it is rebuilt, so the two calls
        // belong together.
        m_cells.erase(it);
        ReindexCellsLocked();
    }
    SnapshotCells(changed, "CEntityDataMgr::DeleteCell");
    return true;
}

// Refuses a name another cell has, renames the references that place the cell, then the cell. Only
// the renamed cell takes an undo step. Setting the name it already has succeeds without a step.
bool CEntityDataMgr::RenameCell(uint32_t cellHandle, const std::string& newName)
{
    if (cellHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::RenameCell CellHandle Is 0!");
        return false;
    }
    ExclusiveGuard guard(*this, "CEntityDataMgr::RenameCell");
    if (!guard)
        return false;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::RenameCell Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    // References resolve by name: two cells of one name would silently change their target.
    for (const auto& other : m_cells) {
        if (other.get() != cell && other->CellName == newName) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::RenameCell CellName Already Exists! CellHandle:%u, CellName:%s",
                         cellHandle, newName.c_str());
            return false;
        }
    }
    if (cell->CellName == newName)
        return true;
    // The cell is in the set from the start and gets its history on the next line, so the loop
    // below does not ask for it twice.
    std::set<STRUCT_CELL*> changed{cell};
    EnsureHistory(*cell, "CEntityDataMgr::RenameCell");
    // The references that place the cell (found by handle) take the new name, in their form.
    for (auto& holder : m_cells) {
        for (auto& entity : holder->EntityList) {
            if (entity->EntityType != ENTITY_INSTANCE)
                continue;
            auto& instance = static_cast<STRUCT_INSTANCE&>(*entity);
            if (instance.CellHandle == cellHandle) {
                if (changed.insert(holder.get()).second)
                    EnsureHistory(*holder, "CEntityDataMgr::RenameCell");
                // Gets the old and the new cell name, so that a reference whose name has something
                // around the cell's name keeps that form.
                instance.InstanceName = ReferenceNameFor(instance.InstanceName, cell->CellName, newName);
            }
        }
    }
    // Assigned only after the loop, which still needs the old name to recognise the form of each
    // reference.
    cell->CellName = newName;
    // The renamed cell takes a step; in the cells that place it only the names of references
    // changed, which follow their cell through every undo anyway: no step of theirs, their top
    // text just shows the new name.
    SnapshotCells({cell}, "CEntityDataMgr::RenameCell");
    // Without this the top text of a holding cell would show the old name, and the next snapshot
    // there would count the rename as a step of that cell.
    for (STRUCT_CELL* holder : changed)
        if (holder != cell)
            KeepShownOnTopLocked(holder->Handle);
    return true;
}

// Emptying the document is not counted as a change. The set of imported handles goes too, as the
// cells it names are gone.
void CEntityDataMgr::ClearAllCell()
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::ClearAllCell", false);
    if (guard) {
        m_cells.clear();
        m_cellIndex.clear();
        m_importedCells.clear();
    }
}

// Works in phases: check the set, find cells already here that can stand in, settle names and
// handles, rewrite the references, and only then append. A refusal changes no cell of the
// document. The lines in imported follow the order of the cells given.
bool CEntityDataMgr::ImportCells(std::vector<std::unique_ptr<STRUCT_CELL>> cells, std::vector<ImportedCell>& imported,
                                 uint32_t destination)
{
    imported.clear();
    ExclusiveGuard guard(*this, "CEntityDataMgr::ImportCells");
    if (!guard)
        return false;
    std::unordered_map<uint32_t, size_t> bySource;
    // Maps each source handle to its place in the set. A handle that occurs twice is refused,
    // because a reference to it could mean either cell.
    for (size_t i = 0; i < cells.size(); ++i) {
        if (!cells[i] || !bySource.emplace(cells[i]->Handle, i).second) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::ImportCells Cell Missing Or Listed Twice! Index:%zu", i);
            return false;
        }
    }
    // Every reference must stay inside the set, and the set must not reach itself.
    for (const auto& cell : cells) {
        for (const auto& entity : cell->EntityList) {
            if (!entity || entity->EntityType != ENTITY_INSTANCE)
                continue;
            const auto& instance = static_cast<const STRUCT_INSTANCE&>(*entity);
            if (!bySource.count(instance.CellHandle)) {
                Log()->Write(LOG_ERROR,
                             "CEntityDataMgr::ImportCells Not Find Referenced Cell! CellName:%s, InstanceName:%s",
                             cell->CellName.c_str(), instance.InstanceName.c_str());
                return false;
            }
        }
    }
    if (const auto cycle = FindReferenceCycle(cells)) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::ImportCells Reference Cycle! CellName:%s",
                     cycle->Holder->CellName.c_str());
        return false;
    }
    // Has to come before the handles are rewritten, since it follows the references of the set by
    // their source handles.
    const std::vector<uint32_t> reused = FindReusableCellsLocked(cells, destination);
    // Only what the import adds is counted: a reused cell brings nothing, and entities already in
    // the document are not included.
    uint64_t entities = 0;
    for (size_t i = 0; i < cells.size(); ++i)
        entities += reused[i] ? 0 : cells[i]->EntityList.size();
    if (entities > GetEntityLimit()) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::ImportCells Too Many Entities! Count:%llu, Limit:%llu",
                     static_cast<unsigned long long>(entities), static_cast<unsigned long long>(GetEntityLimit()));
        return false;
    }
    // Names: those free here are kept first, so that a renamed cell never takes the name of a
    // later one.
    std::unordered_set<std::string> taken;
    for (const auto& cell : m_cells)
        taken.insert(cell->CellName);
    imported.resize(cells.size());
    // Example: the document has "Cell1" and the set brings "Cell1" and "Cell2". This pass keeps
    // "Cell2", so the other cell is later named "Cell3". Naming in a single pass would have given
    // it "Cell2" and taken that name from its owner.
    std::vector<bool> kept(cells.size(), false);
    for (size_t i = 0; i < cells.size(); ++i)
        kept[i] = !reused[i] && !cells[i]->CellName.empty() && taken.insert(cells[i]->CellName).second;
    // A handle for each cell brought and each of its shapes, all at once: an import the counter
    // cannot serve takes none. The shapes take new ones too: a file's own handles may lie above
    // the counter, where shapes drawn into the cell later would meet them.
    uint64_t wanted = 0;
    // One handle for the cell and one for each slot of its list. Empty slots are counted though
    // they draw none, so the block is at least as large as needed.
    for (size_t i = 0; i < cells.size(); ++i)
        wanted += reused[i] ? 0 : 1 + cells[i]->EntityList.size();
    CHandleBlock handles(wanted);
    if (!handles.IsIssued()) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::ImportCells No Handle Left! %s", CEntityHandleCounter::kExhaustedText);
        // The list was already sized for the set; a refused import reports no cells.
        imported.clear();
        return false;
    }
    // Nothing after this point refuses the import, so the handles are kept at once.
    handles.Keep();
    size_t number = 1;
    for (size_t i = 0; i < cells.size(); ++i) {
        ImportedCell& line = imported[i];
        line.SourceHandle = cells[i]->Handle;
        line.SourceName = cells[i]->CellName;
        if (reused[i]) {
            // The line of a reused cell reports the handle and name of the cell in the document,
            // and the references of the set are pointed there below.
            line.Handle = reused[i];
            line.CellName = FindCell(reused[i])->CellName;
            line.Reused = true;
            continue;
        }
        line.Handle = handles.Next();
        if (kept[i]) {
            line.CellName = line.SourceName;
            continue;
        }
        // The number runs on from cell to cell instead of starting at 1 again. That is enough
        // because names are only added to the set of taken ones.
        while (taken.count("Cell" + std::to_string(number)))
            ++number;
        line.CellName = "Cell" + std::to_string(number);
        taken.insert(line.CellName);
    }
    // Cells take their new identity here, while the references inside them still hold source
    // handles; the next loop depends on that. Histories are dropped because their texts are from
    // before the renaming, and the reference counts start at 0 to be counted anew.
    for (size_t i = 0; i < cells.size(); ++i) {
        STRUCT_CELL& cell = *cells[i];
        cell.Handle = imported[i].Handle;
        cell.CellName = imported[i].CellName;
        cell.UndoList.clear();
        cell.RedoList.clear();
        cell.InstanceCount = 0;
        if (!reused[i])
            for (auto& entity : cell.EntityList)
                if (entity)
                    entity->Handle = handles.Next();
    }
    for (size_t i = 0; i < cells.size(); ++i) {
        if (reused[i])
            continue;
        for (auto& entity : cells[i]->EntityList) {
            if (!entity || entity->EntityType != ENTITY_INSTANCE)
                continue;
            auto& instance = static_cast<STRUCT_INSTANCE&>(*entity);
            // Source handle to index to new handle and name. The lookup cannot fail, as each
            // reference was checked at the start to stay inside the set.
            const size_t target = bySource.at(instance.CellHandle);
            instance.CellHandle = imported[target].Handle;
            instance.InstanceName = imported[target].CellName;
            // Each new reference adds one to the count of the cell it places, which is the stored
            // cell when that was reused and the incoming one otherwise.
            ++(reused[target] ? FindCell(reused[target])->InstanceCount : cells[target]->InstanceCount);
        }
    }
    // Appending moves the cells out of the set, so it waits until all references are rewritten:
    // the loop above still writes to the placed cells through the set.
    for (size_t i = 0; i < cells.size(); ++i) {
        Log()->Write(LOG_INFO, "CEntityDataMgr::ImportCells CellHandle:%u, CellName:%s%s", imported[i].Handle,
                     imported[i].CellName.c_str(), reused[i] ? ", Reused" : "");
        if (reused[i])
            continue;
        // Marks the cell as a candidate for reuse by later imports.
        m_importedCells.insert(imported[i].Handle);
        AppendCellLocked(std::move(cells[i]));
    }
    return true;
}

// Returns for each cell of the set the handle of an equal cell in the document, or 0 where none
// was found. Only content counts, as CellContentNumbers defines it, so a cell that was renamed on
// import can still be recognised.
std::vector<uint32_t> CEntityDataMgr::FindReusableCellsLocked(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells,
                                                              uint32_t destination) const
{
    std::vector<uint32_t> reused(cells.size(), 0);
    if (m_importedCells.empty() || cells.empty())
        return reused;
    // Cells here that may stand for one of the set: those earlier imports brought and what they
    // place, of a length some cell of the set has, and none that places the destination (a
    // reference to it there would close a cycle).
    std::unordered_set<size_t> lengths;
    // Equal cells have equally many entities. This cheap test spares writing the text of a cell
    // that cannot match.
    for (const auto& cell : cells)
        lengths.insert(cell->EntityList.size());
    const std::unordered_set<uint32_t> above =
        destination ? PlacingCellsLocked(destination) : std::unordered_set<uint32_t>{};
    std::unordered_set<uint32_t> reached;
    // Walks down from the imported cells through their references. A handle whose cell has since
    // been deleted finds nothing and is skipped.
    std::vector<uint32_t> pending(m_importedCells.begin(), m_importedCells.end());
    while (!pending.empty()) {
        const uint32_t handle = pending.back();
        pending.pop_back();
        const STRUCT_CELL* cell = FindCell(handle);
        if (!cell || !reached.insert(handle).second)
            continue;
        for (const auto& entity : cell->EntityList)
            if (entity->EntityType == ENTITY_INSTANCE)
                pending.push_back(static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle);
    }
    // One object numbers both the cells here and those of the set, as numbers from two objects
    // would not be comparable.
    CellContentNumbers numbers;
    const CellContentNumbers::Find here = [this](uint32_t handle) { return FindCell(handle); };
    std::unordered_map<uint32_t, uint32_t> byNumber;  // the first such cell of the list per number
    // Goes through the list and not through the reached set, so that among equal cells the
    // earliest in the list is chosen, whatever order the hash set has.
    for (const auto& cell : m_cells) {
        if (!reached.count(cell->Handle) || above.count(cell->Handle) || !lengths.count(cell->EntityList.size()))
            continue;
        // A cell that cannot be numbered yields 0 and is left out, so a cell of the set that also
        // yields 0 finds no partner below.
        if (const uint32_t number = numbers.Of(cell.get(), here))
            byNumber.try_emplace(number, cell->Handle);
    }
    if (byNumber.empty())
        return reused;
    std::unordered_map<uint32_t, const STRUCT_CELL*> bySource;
    for (const auto& cell : cells)
        bySource.emplace(cell->Handle, cell.get());
    const CellContentNumbers::Find source = [&bySource](uint32_t handle) -> const STRUCT_CELL* {
        const auto it = bySource.find(handle);
        return it == bySource.end() ? nullptr : it->second;
    };
    // Two equal cells in the set are both given the same stored cell.
    for (size_t i = 0; i < cells.size(); ++i)
        if (const auto it = byNumber.find(numbers.Of(cells[i].get(), source)); it != byNumber.end())
            reused[i] = it->second;
    return reused;
}

// Replaces the whole document. Empty pointers are dropped, so the list holds none afterwards. The
// replacement is not counted as a change, and earlier imports are forgotten with the cells they
// brought.
bool CEntityDataMgr::SetCellList(std::vector<std::unique_ptr<STRUCT_CELL>> cells)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::SetCellList", false);
    if (!guard)
        return false;
    m_cells.clear();
    m_importedCells.clear();
    for (auto& cell : cells) {
        if (cell)
            m_cells.push_back(std::move(cell));
    }
    ReindexCellsLocked();
    return true;
}

size_t CEntityDataMgr::GetCellCount() const
{
    SharedGuard guard(*this, "CEntityDataMgr::GetCellCount");
    return guard ? m_cells.size() : 0;
}

// Adds to what the vector already holds. The copies carry the full undo and redo texts, which can
// outweigh the shapes; CopyAllCellsWithoutHistory leaves them out.
void CEntityDataMgr::GetAllCellCopy(std::vector<STRUCT_CELL>& cells) const
{
    SharedGuard guard(*this, "CEntityDataMgr::GetAllCellCopy");
    if (!guard)
        return;
    cells.reserve(cells.size() + m_cells.size());
    for (const auto& cell : m_cells)
        cells.push_back(*cell);
}

void CEntityDataMgr::CopyAllCellsWithoutHistory(std::vector<STRUCT_CELL>& cells) const
{
    SharedGuard guard(*this, "CEntityDataMgr::CopyAllCellsWithoutHistory");
    if (!guard)
        return;
    cells.reserve(cells.size() + m_cells.size());
    // The clone is a temporary, so its contents are moved into the vector and not copied a second
    // time.
    for (const auto& cell : m_cells)
        cells.push_back(std::move(*CloneCellWithoutHistory(*cell)));
}

void CEntityDataMgr::GetAllCellInfo(std::vector<std::pair<std::string, uint32_t>>& info) const
{
    SharedGuard guard(*this, "CEntityDataMgr::GetAllCellInfo");
    if (!guard)
        return;
    for (const auto& cell : m_cells)
        info.emplace_back(cell->CellName, cell->Handle);
}

std::unique_ptr<STRUCT_CELL> CEntityDataMgr::GetCellByHandle(uint32_t cellHandle) const
{
    return CopyCell(cellHandle, true);
}

std::unique_ptr<STRUCT_CELL> CEntityDataMgr::CopyCellWithoutHistory(uint32_t cellHandle) const
{
    return CopyCell(cellHandle, false);
}

// Both copies are the one lookup of GetCellByHandle and write its lines.
std::unique_ptr<STRUCT_CELL> CEntityDataMgr::CopyCell(uint32_t cellHandle, bool withHistory) const
{
    // Handle 0 is turned away before the lock is taken. What is returned belongs to the caller and
    // was copied under the lock, so it can be read later while others edit the document.
    if (cellHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GetCellByHandle CellHandle Is 0!");
        return nullptr;
    }
    SharedGuard guard(*this, "CEntityDataMgr::GetCellByHandle");
    if (!guard)
        return nullptr;
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GetCellByHandle Not Find Cell! CellHandle:%u", cellHandle);
        return nullptr;
    }
    return withHistory ? std::make_unique<STRUCT_CELL>(*cell) : CloneCellWithoutHistory(*cell);
}

// A quick measure for cells made of plain shapes only. It gives the box, the number of entities
// and the cell without its list. Any other entity, a reference included, ends it with nullptr and
// no log line, and then box and count are left untouched.
std::unique_ptr<STRUCT_CELL> CEntityDataMgr::MeasureShapeCell(uint32_t cellHandle, EntityBox& box, size_t& count) const
{
    if (cellHandle == 0)
        return nullptr;
    SharedGuard guard(*this, "CEntityDataMgr::MeasureShapeCell");
    if (!guard)
        return nullptr;
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell)
        return nullptr;
    // As CCellMath::GetBox merges them, in list order; a shape's box needs no manager.
    EntityBox merged = EntityBox::Empty();
    for (const auto& entity : cell->EntityList) {
        if (!entity || entity->EntityType < ENTITY_POINT || entity->EntityType > ENTITY_TORUS_ARC)
            return nullptr;
        // The box is taken without a manager on purpose: the lock is held here, and a measure that
        // asked this manager for a cell would be refused.
        merged.Merge(CEntityMath::GetBox(nullptr, entity.get()));
    }
    count = cell->EntityList.size();
    // An empty cell, or one whose merged box is still inverted, reports the zero box, so callers
    // do not get inverted bounds.
    box = count == 0 || merged.IsInverted() ? EntityBox::Zero() : merged;
    return CloneCellHead(*cell);
}

// The function runs under the shared lock on the stored cell itself, without a copy. It must not
// call methods of this manager that lock, which would be refused, and must not keep the reference
// after it returns.
bool CEntityDataMgr::ReadCell(uint32_t cellHandle, const std::function<void(const STRUCT_CELL&)>& fn) const
{
    SharedGuard guard(*this, "CEntityDataMgr::ReadCell");
    if (!guard)
        return false;
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::ReadCell Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    fn(*cell);
    return true;
}

// The function runs under one shared hold for the whole list, in list order, with the same limits
// as in ReadCell.
void CEntityDataMgr::ForEachCell(const std::function<void(const STRUCT_CELL&)>& fn) const
{
    SharedGuard guard(*this, "CEntityDataMgr::ForEachCell");
    if (!guard)
        return;
    for (const auto& cell : m_cells)
        fn(*cell);
}

// For changes to the contents: the state before is put into the history if it is empty, and the
// change is counted. No text of the result is taken here; SaveCellInfo adds that step.
bool CEntityDataMgr::EditCell(uint32_t cellHandle, const std::function<void(STRUCT_CELL&)>& fn)
{
    return RunOnCell("CEntityDataMgr::EditCell", cellHandle, fn, true);
}

// For changes that are no edits, such as pick marks: no history is started and the document does
// not become modified.
bool CEntityDataMgr::MarkCell(uint32_t cellHandle, const std::function<void(STRUCT_CELL&)>& fn)
{
    return RunOnCell("CEntityDataMgr::MarkCell", cellHandle, fn, false);
}

// The last flag decides two things together, whether a change is counted and whether the history
// must hold a first text. If that text cannot be made, the function is not run.
bool CEntityDataMgr::RunOnCell(const char* operation, uint32_t cellHandle,
                               const std::function<void(STRUCT_CELL&)>& fn, bool firstSnapshot)
{
    ExclusiveGuard guard(*this, operation, firstSnapshot);
    if (!guard)
        return false;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "%s Not Find Cell! CellHandle:%u", operation, cellHandle);
        return false;
    }
    if (firstSnapshot && !EnsureHistory(*cell, operation))
        return false;
    fn(*cell);
    // The function gets the whole cell and may alter its handle or type. The index is keyed by the
    // one and filtered by the other, so it is rebuilt in that case.
    if (cell->Handle != cellHandle || cell->EntityType != ENTITY_CELL)
        ReindexCellsLocked();
    return true;
}

// ---- entities ----

bool CEntityDataMgr::AddEntityToCell(uint32_t cellHandle, std::unique_ptr<STRUCT_ENTITY>&& entity)
{
    if (!entity)
        return false;
    std::vector<std::unique_ptr<STRUCT_ENTITY>> one;
    one.push_back(std::move(entity));
    // A list of one goes through the path for many, with neither skipping nor a snapshot: the undo
    // step is left to the caller.
    const RecordsEdit edit = AddEntitiesToCell(cellHandle, one, false, false, "CEntityDataMgr::AddEntityToCell");
    if (edit.Done == 1)
        return true;
    entity = std::move(one.front());  // refused: the entity stays with the caller
    return false;
}

// The last gate before a cell is changed, shared by adding and replacing. A holder other than 0 is
// passed back in the result without marking it failed, so the caller can tell a layout refusal
// from an edit that broke down.
bool CEntityDataMgr::MayEditLocked(STRUCT_CELL& cell, uint32_t holder, const char* operation, RecordsEdit& edit)
{
    if (holder != 0) {
        Log()->Write(LOG_ERROR, "%s Beyond Layout! CellHandle:%u, PlacingCellHandle:%u", operation, cell.Handle, holder);
        edit.PlacingCell = holder;
        return false;
    }
    if (!EnsureHistory(cell, operation)) {
        edit.Failed = true;
        return false;
    }
    return true;
}

// Moves records into the cell, at the end and in their order. Accepted slots are left empty and
// refused ones keep their record; slots empty from the start are passed over. With skipRefused the
// good records go in and the rest are counted, otherwise the first bad one stops the edit.
CEntityDataMgr::RecordsEdit CEntityDataMgr::AddEntitiesToCell(uint32_t cellHandle,
                                                              std::vector<std::unique_ptr<STRUCT_ENTITY>>& records,
                                                              bool skipRefused, bool snapshot, const char* operation)
{
    RecordsEdit edit;
    ExclusiveGuard guard(*this, operation);
    if (!guard) {
        edit.Failed = true;
        return edit;
    }
    guard.Unchanged();  // until something is added
    // Asked now because the records are moved away later. When none of them is a reference, the
    // map of who places whom stays valid and need not be built again.
    const bool references = std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r && r->EntityType == ENTITY_INSTANCE;
    });
    if (!references)
        guard.KeepsReferences();
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "%s Not Find Cell! CellHandle:%u", operation, cellHandle);
        edit.Failed = true;
        return edit;
    }
    ExtentMemo memo;
    std::vector<size_t> accepted;
    EntityBox added = EntityBox::Empty();
    for (size_t i = 0; i < records.size(); ++i) {
        if (!records[i])
            continue;
        // The cells above are left out of this check for each record and asked once for the whole
        // edit further down.
        if (!CheckRecordLocked(*records[i], cellHandle, operation)) {
            // Nothing has been moved yet, so all records are still with the caller.
            if (!skipRefused) {
                edit.Refused = 1;
                edit.Failed = true;
                return edit;
            }
            ++edit.Refused;
            continue;
        }
        accepted.push_back(i);
        // The memo is shared by all records, so a cell that many of them place is measured once.
        // An inverted box stands for no extent and is not merged.
        const EntityBox extent = RecordExtentLocked(*records[i], memo);
        if (!extent.IsInverted())
            added.Merge(extent);
    }
    if (accepted.empty())
        return edit;
    // What the cells above place moves with this cell: one walk for the whole edit.
    if (!MayEditLocked(*cell, FindPlacingCellLeftLocked(cellHandle, added), operation, edit))
        return edit;
    const size_t before = cell->EntityList.size();
    try {
        // Room for all records is made first. The moves below then cannot run out of memory
        // halfway and leave some of them in the cell.
        cell->EntityList.reserve(before + accepted.size());
    } catch (const std::exception&) {  // the records stay with the caller
        Log()->Write(LOG_ERROR, "%s Out Of Memory! CellHandle:%u", operation, cellHandle);
        edit.Failed = true;
        return edit;
    }
    for (size_t i : accepted) {
        auto& record = records[i];
        // A reference carries the current name of the cell it places.
        if (record->EntityType == ENTITY_INSTANCE) {
            // The same name is passed as old and new: the cell was not renamed, the reference is
            // only brought to its current name. This happens before the record is moved into the
            // list.
            auto& instance = static_cast<STRUCT_INSTANCE&>(*record);
            const std::string& name = FindCell(instance.CellHandle)->CellName;
            instance.InstanceName = ReferenceNameFor(instance.InstanceName, name, name);
        }
        cell->EntityList.push_back(std::move(record));
    }
    if (snapshot && !GenerateUndoList(cell)) {
        // The history does not hold the edit: it goes again, back to the caller's slots.
        for (size_t k = 0; k < accepted.size(); ++k)
            records[accepted[k]] = std::move(cell->EntityList[before + k]);
        // Cuts off the slots just emptied, so the list has its old length and content again.
        cell->EntityList.resize(before);
        Log()->Write(LOG_ERROR, "%s GenerateUndoList Failed! CellHandle:%u", operation, cellHandle);
        edit.Failed = true;
        return edit;
    }
    edit.Done = accepted.size();
    guard.Changed();
    return edit;
}

// Puts records in the places of the entities with the same handle and type. The two are swapped,
// so on success the caller's slots hold the former entities. Records without a partner stay where
// they are and are not counted in Done.
CEntityDataMgr::RecordsEdit CEntityDataMgr::ReplaceEntitiesInCell(uint32_t cellHandle,
                                                                  std::vector<std::unique_ptr<STRUCT_ENTITY>>& records,
                                                                  bool snapshot, const char* operation)
{
    RecordsEdit edit;
    ExclusiveGuard guard(*this, operation);
    if (!guard) {
        edit.Failed = true;
        return edit;
    }
    guard.Unchanged();  // until something is replaced
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "%s Not Find Cell! CellHandle:%u", operation, cellHandle);
        edit.Failed = true;
        return edit;
    }
    // Of two records with one handle the first is used, since emplace does not overwrite.
    std::unordered_map<uint32_t, size_t> slots;  // handle -> record
    ExtentMemo memo;
    for (size_t i = 0; i < records.size(); ++i) {
        if (!records[i])
            continue;
        if (const char* field = FindBeyondLayoutLocked(*records[i], memo)) {
            Log()->Write(LOG_ERROR, "%s Value Out Of Range! CellHandle:%u, EntityHandle:%u, Field:%s", operation,
                         cellHandle, records[i]->Handle, field);
            edit.Refused = 1;
            edit.Failed = true;
            return edit;
        }
        slots.emplace(records[i]->Handle, i);
    }
    // The cell's extent as it will be: the cells above must still place it within the layout.
    std::vector<std::pair<std::unique_ptr<STRUCT_ENTITY>*, size_t>> places;
    // Built from the whole list, with the new record wherever one replaces an entity. Merging onto
    // the present extent would not do, because a replacement can also make the cell smaller.
    EntityBox after = EntityBox::Empty();
    for (auto& entity : cell->EntityList) {
        const auto it = slots.find(entity->Handle);
        // The type has to match as well, so an entity cannot turn into another kind through a
        // replacement.
        const bool replaced = it != slots.end() && records[it->second]->EntityType == entity->EntityType;
        // Keeps the address of the slot in the list. It stays valid because the list is neither
        // grown nor shortened before the swap.
        if (replaced)
            places.emplace_back(&entity, it->second);
        const EntityBox extent = RecordExtentLocked(replaced ? *records[it->second] : *entity, memo);
        if (!extent.IsInverted())
            after.Merge(extent);
    }
    if (places.empty())
        return edit;
    if (!MayEditLocked(*cell, FindPlacingCellLeftAfterLocked(cellHandle, after), operation, edit))
        return edit;
    for (auto& [place, slot] : places)
        std::swap(*place, records[slot]);
    if (snapshot && !GenerateUndoList(cell)) {
        // The same swaps once more put both sides back exactly as they were.
        for (auto& [place, slot] : places)
            std::swap(*place, records[slot]);
        Log()->Write(LOG_ERROR, "%s GenerateUndoList Failed! CellHandle:%u", operation, cellHandle);
        edit.Failed = true;
        return edit;
    }
    edit.Done = places.size();
    guard.Changed();
    return edit;
}

std::unique_ptr<STRUCT_ENTITY> CEntityDataMgr::GetEntityFromCell(uint32_t cellHandle, uint32_t entityHandle) const
{
    if (cellHandle == 0 || entityHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GetEntityFromCell CellHandle Or Handle Is 0!");
        return nullptr;
    }
    SharedGuard guard(*this, "CEntityDataMgr::GetEntityFromCell");
    if (!guard)
        return nullptr;
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GetEntityFromCell Not Find Cell! CellHandle:%u", cellHandle);
        return nullptr;
    }
    const STRUCT_ENTITY* entity = FindEntityInCell(*cell, entityHandle);
    // The clone is made under the lock and belongs to the caller; changing it does not change the
    // document.
    return entity ? CloneEntity(entity) : nullptr;
}

// Runs the function on the stored entity itself, under the exclusive lock. The state before goes
// into an empty history, but no text of the result is taken, so the step is left to the caller.
bool CEntityDataMgr::EditEntity(uint32_t cellHandle, uint32_t entityHandle,
                                const std::function<void(STRUCT_ENTITY&)>& fn)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::EditEntity");
    if (!guard)
        return false;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::EditEntity Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    STRUCT_ENTITY* entity = FindEntityInCell(*cell, entityHandle);
    if (!entity || !EnsureHistory(*cell, "CEntityDataMgr::EditEntity"))
        return false;
    // Type and handle are put back after the function ran. The type decides which class an entity
    // is cast to in this code and the handle is how it is found, so neither may change here.
    const int32_t type = entity->EntityType;
    const uint32_t handle = entity->Handle;
    fn(*entity);
    entity->EntityType = type;
    entity->Handle = handle;
    return true;
}

// Positions count from 1, so 0 is free for an entity or cell that is not there. SetEntityAttribute
// counts its order in the same way.
uint32_t CEntityDataMgr::GetEntityOrderInCell(uint32_t cellHandle, uint32_t entityHandle) const
{
    if (cellHandle == 0 || entityHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GetEntityOrderInCell CellHandle Or Handle Is 0!");
        return 0;
    }
    SharedGuard guard(*this, "CEntityDataMgr::GetEntityOrderInCell");
    if (!guard)
        return 0;
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GetEntityOrderInCell Not Find Cell! CellHandle:%u", cellHandle);
        return 0;
    }
    for (size_t i = 0; i < cell->EntityList.size(); ++i) {
        if (cell->EntityList[i]->Handle == entityHandle)
            return static_cast<uint32_t>(i + 1);
    }
    return 0;
}

// The flag tells that the cell was found and could be edited, not that an entity was removed: an
// unknown entity gives a default record with true.
std::pair<STRUCT_ENTITY, bool> CEntityDataMgr::DeleteEntityFromCell(uint32_t cellHandle, uint32_t entityHandle)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::DeleteEntityFromCell");
    if (!guard)
        return {STRUCT_ENTITY(), false};
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::DeleteEntityFromCell Not Find Cell! CellHandle:%u", cellHandle);
        return {STRUCT_ENTITY(), false};
    }
    // The history is started only if there is something to delete, so a miss does not create a
    // text.
    if (FindEntityInCell(*cell, entityHandle) && !EnsureHistory(*cell, "CEntityDataMgr::DeleteEntityFromCell"))
        return {STRUCT_ENTITY(), false};
    return {RemoveEntity(*cell, entityHandle), true};
}

namespace {

// The entity type is just a number, so the classes of both sides are tested before assigning. An
// assignment through the base class would copy only the common fields. On a mismatch the stored
// entity is untouched.
template <typename Record>
bool AssignAs(STRUCT_ENTITY& stored, const STRUCT_ENTITY& record)
{
    auto* target = dynamic_cast<Record*>(&stored);
    const auto* source = dynamic_cast<const Record*>(&record);
    if (!target || !source)
        return false;
    *target = *source;
    return true;
}

}  // namespace

// Overwrites the entity that has the record's handle and moves it to the given position. The
// checks come before the first write, and with snapshot set a failure to record the step takes the
// set back.
bool CEntityDataMgr::SetEntityAttribute(uint32_t cellHandle, const STRUCT_ENTITY& record, uint32_t order,
                                        bool snapshot, bool* changed)
{
    if (changed)
        *changed = false;
    if (cellHandle == 0) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::SetEntityAttribute CellHandle Is 0 Or Entity Is nullptr!");
        return false;
    }
    ExclusiveGuard guard(*this, "CEntityDataMgr::SetEntityAttribute");
    if (!guard)
        return false;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::SetEntityAttribute Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    auto& list = cell->EntityList;
    const size_t count = list.size();
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->Handle == record.Handle; });
    if (it == list.end()) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::SetEntityAttribute Not Find Entity! CellHandle:%u, EntityHandle:%u",
                     cellHandle, record.Handle);
        return false;
    }
    STRUCT_ENTITY& stored = **it;
    if (stored.EntityType != record.EntityType) {
        Log()->Write(LOG_ERROR,
                     "CEntityDataMgr::SetEntityAttribute EntityType Error! CellHandle:%u, LocalEntityType:%u, "
                     "ParamEntityType:%u",
                     cellHandle, static_cast<unsigned>(stored.EntityType), static_cast<unsigned>(record.EntityType));
        return false;
    }
    // A set that gives the entity what it holds, where it is, changes nothing: no step, and the
    // document stays as modified as it was.
    const size_t at = static_cast<size_t>(it - list.begin()) + 1;
    // The position the entity would end at. For five entities an order of 0 gives 1, 3 gives 3 and
    // 9 gives 5.
    const size_t lands = order == 0 ? 1 : (order < count ? order : count);
    // Comes before the checks below, so a stored record that would not pass them can still be set
    // to itself.
    if (lands == at && SameStoredRecord(stored, record)) {
        guard.Unchanged();
        return true;
    }
    if (changed)
        *changed = true;
    // Reached only by a set that would change something, and by then changed is already true even
    // if the set is refused.
    if (HasNoArea(record)) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::SetEntityAttribute No Area! CellHandle:%u, EntityHandle:%u",
                     cellHandle, record.Handle);
        return false;
    }
    // A single record, so the cells that place this one are asked right here.
    if (!CheckRecordLocked(record, cellHandle, "CEntityDataMgr::SetEntityAttribute", true))
        return false;
    if (record.EntityType == ENTITY_INSTANCE) {
        // A reference text names its cell twice, by handle and by name: both must agree.
        const auto& instance = static_cast<const STRUCT_INSTANCE&>(record);
        const std::string& name = FindCell(instance.CellHandle)->CellName;
        if (!ReferenceNamesCell(instance.InstanceName, name)) {
            Log()->Write(LOG_ERROR,
                         "CEntityDataMgr::SetEntityAttribute InstanceName Differs From Cell! CellHandle:%u, "
                         "EntityHandle:%u, InstanceName:%s, InstanceCellName:%s",
                         cellHandle, record.Handle, instance.InstanceName.c_str(), name.c_str());
            return false;
        }
    }
    if (!EnsureHistory(*cell, "CEntityDataMgr::SetEntityAttribute"))
        return false;
    // The stored record as it was, for a set whose snapshot cannot be taken.
    std::unique_ptr<STRUCT_ENTITY> before = snapshot ? CloneEntity(stored) : nullptr;
    // A reference keeps the form of its name (an import's "instance" + name) through a set.
    std::string oldName;
    // Both old names are read before the assignment, which overwrites the stored reference
    // together with the handle that leads to its old cell.
    std::string oldCellName;
    if (record.EntityType == ENTITY_INSTANCE) {
        const auto& old = static_cast<const STRUCT_INSTANCE&>(stored);
        oldName = old.InstanceName;
        if (const STRUCT_CELL* oldCell = FindCell(old.CellHandle))
            oldCellName = oldCell->CellName;
    }
    // Without a copy of the old record the set could not be taken back, so it is refused while
    // nothing has changed yet.
    if (snapshot && !before) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::SetEntityAttribute EntityType Error! CellHandle:%u, EntityHandle:%u",
                     cellHandle, record.Handle);
        return false;
    }
    const uint32_t position = static_cast<uint32_t>(it - list.begin()) + 1;
    bool copied = true;
    // The assignment needs the concrete class. Types not listed fall through with copied still
    // true, so for them just the position below takes effect.
    switch (record.EntityType) {
    case ENTITY_POINT: copied = AssignAs<STRUCT_POINT2D>(stored, record); break;
    case ENTITY_LINE: copied = AssignAs<STRUCT_LINE>(stored, record); break;
    case ENTITY_RECTANGLE: copied = AssignAs<STRUCT_RECTANGLE>(stored, record); break;
    case ENTITY_POLYGON_LINE: copied = AssignAs<STRUCT_POLYGON_LINE>(stored, record); break;
    case ENTITY_POLYGON_REGION: copied = AssignAs<STRUCT_POLYGON_REGION>(stored, record); break;
    case ENTITY_ELLIPSE: copied = AssignAs<STRUCT_ELLIPSE>(stored, record); break;
    case ENTITY_CIRCLE: copied = AssignAs<STRUCT_CIRCLE>(stored, record); break;
    case ENTITY_TORUS: copied = AssignAs<STRUCT_TORUS>(stored, record); break;
    case ENTITY_ARC: copied = AssignAs<STRUCT_ARC>(stored, record); break;
    case ENTITY_INSTANCE: copied = AssignAs<STRUCT_INSTANCE>(stored, record); break;
    default: break;  // ring sectors and cells take nothing; only the order applies
    }
    if (!copied) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::SetEntityAttribute EntityType Error! CellHandle:%u, EntityHandle:%u",
                     cellHandle, record.Handle);
        return false;
    }
    if (record.EntityType == ENTITY_INSTANCE) {
        auto& instance = static_cast<STRUCT_INSTANCE&>(stored);
        // The cell may be another one than before. The form is read from the old reference name
        // and the old cell name, and then applied to the name of the cell now placed.
        const std::string& name = FindCell(instance.CellHandle)->CellName;
        instance.InstanceName = ReferenceNameFor(oldName, oldCellName, name);
    }
    // The entity is taken out first, and the order counts in the list as it will be. Example: five
    // entities, the second goes to order 4: four remain, it is inserted at index 3 and is then the
    // fourth.
    if (order != position) {
        std::unique_ptr<STRUCT_ENTITY> moving = std::move(*it);
        list.erase(it);
        if (order == 0)
            list.insert(list.begin(), std::move(moving));
        else if (order < count)
            list.insert(list.begin() + (order - 1), std::move(moving));
        else
            list.push_back(std::move(moving));
    }
    if (!snapshot || GenerateUndoList(cell))
        return true;
    // The set is taken back whole: the record as it was, where it was.
    const auto now = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->Handle == record.Handle; });
    // Found again by handle, because the iterator from before the move is no longer valid. The
    // position was noted before the move and counts from 1.
    list.erase(now);
    list.insert(list.begin() + (position - 1), std::move(before));
    Log()->Write(LOG_ERROR, "CEntityDataMgr::SetEntityAttribute GenerateUndoList Failed! CellHandle:%u, EntityHandle:%u",
                 cellHandle, record.Handle);
    return false;
}

// ---- references, groups, array copies ----

bool CEntityDataMgr::WouldCloseCycle(uint32_t holderHandle, uint32_t targetHandle) const
{
    // When the lock cannot be had, the answer is that it would close a cycle, so that a caller in
    // doubt does not place the reference.
    SharedGuard guard(*this, "CEntityDataMgr::WouldCloseCycle");
    if (!guard)
        return true;
    return ReachesLocked(targetHandle, holderHandle);
}

// Places the cell whose name stands in InstanceName; the cell handle in the record given is
// ignored and overwritten. As nothing but the name is looked up, the first cell of the list with
// that name is taken.
bool CEntityDataMgr::CreateInstance(uint32_t cellHandle, const STRUCT_INSTANCE& instance, bool snapshot)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::CreateInstance");
    if (!guard)
        return false;
    STRUCT_CELL* holder = FindCell(cellHandle);
    if (!holder) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateInstance Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    auto copy = std::make_unique<STRUCT_INSTANCE>(instance);
    STRUCT_CELL* target = nullptr;
    for (const auto& cell : m_cells) {
        if (cell.get() != holder && cell->CellName == copy->InstanceName) {
            target = cell.get();
            break;
        }
    }
    // A reference to nothing would be drawn as "Not Find Cell" for ever; the holding cell's own
    // name is never resolved, so it names nothing here.
    if (!target) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateInstance Not Find InstanceCell! CellHandle:%u, InstanceName:%s",
                     cellHandle, copy->InstanceName.c_str());
        return false;
    }
    // Set before the check, which looks up the placed cell by this handle.
    copy->CellHandle = target->Handle;
    if (!CheckRecordLocked(*copy, cellHandle, "CEntityDataMgr::CreateInstance", true))
        return false;
    if (!EnsureHistory(*holder, "CEntityDataMgr::CreateInstance"))
        return false;
    // A vector that cannot grow for want of memory keeps its contents, so the holding cell is
    // unchanged in that case.
    try {
        holder->EntityList.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateInstance Out Of Memory! CellHandle:%u", cellHandle);
        return false;
    }
    if (snapshot && !GenerateUndoList(holder)) {
        holder->EntityList.pop_back();  // the cell stays as its history says
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateInstance GenerateUndoList Failed! CellHandle:%u", cellHandle);
        return false;
    }
    // Counted last, when the reference is sure to stay. The count belongs to the placed cell, and
    // since snapshots are compared without it, that cell gets no step.
    ++target->InstanceCount;
    return true;
}

// Raises only the count of the placed cell and creates no reference. Returns 1 when counted and 0
// otherwise.
int CEntityDataMgr::AddCellReference(uint32_t cellHandle)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::AddCellReference");
    if (!guard)
        return 0;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::AddCellReference Not Find Cell! CellHandle:%u", cellHandle);
        return 0;
    }
    ++cell->InstanceCount;
    return 1;
}

// Moves the listed entities into a new cell marked as a group and leaves one reference to it in
// their place, at the end of the list. The result is 1 or 0.
int CEntityDataMgr::CreateGroup(uint32_t cellHandle, const std::vector<uint32_t>& entityHandles)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::CreateGroup");
    if (!guard)
        return 0;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateGroup Not Find Cell! CellHandle:%u", cellHandle);
        return 0;
    }
    if (!EnsureHistory(*cell, "CEntityDataMgr::CreateGroup"))
        return 0;
    // One handle for the group cell and one for the reference, drawn together before either is
    // built.
    CHandleBlock handles(2);
    if (!handles.IsIssued()) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateGroup No Handle Left! %s", CEntityHandleCounter::kExhaustedText);
        return 0;
    }
    auto group = std::make_unique<STRUCT_CELL>();
    group->Handle = handles.Next();
    group->CellName = GenerateCellName(true);
    group->IsGroup = true;
    // The one reference made below.
    group->InstanceCount = 1;
    auto reference = std::make_unique<STRUCT_INSTANCE>();
    reference->Handle = handles.Next();
    handles.Keep();
    reference->InstanceName = group->CellName;
    reference->CellHandle = group->Handle;
    // A handle that is not found is logged and skipped, and the others still go into the group. A
    // handle listed twice is not found the second time, because its entity has left the cell by
    // then.
    for (uint32_t handle : entityHandles) {
        STRUCT_ENTITY* entity = FindEntityInCell(*cell, handle);
        auto copy = entity ? CloneEntity(entity) : nullptr;
        if (!copy) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateGroup Not Find Entity! CellHandle:%u, EntityHandle:%u",
                         cellHandle, handle);
            continue;
        }
        // The full copy has to exist before the entity is removed, as RemoveEntity gives back just
        // the common fields.
        group->EntityList.push_back(std::move(copy));
        RemoveEntity(*cell, handle);
    }
    cell->EntityList.push_back(std::move(reference));
    // The group joins the document in the same hold of the lock, so no other thread can see the
    // reference without the cell it places.
    AppendCellLocked(std::move(group));
    if (!GenerateUndoList(cell)) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CreateGroup GenerateUndoList Failed! CellHandle:%u", cellHandle);
        return 0;
    }
    return 1;
}

// Replaces references by transformed copies of what they place, one set for each array element. It
// counts first, then makes all copies, then changes the list. The cells that were placed stay in
// the document. For some refusals reason carries a text for the user; it is empty in the other
// cases.
bool CEntityDataMgr::DestroyGroup(uint32_t cellHandle, const std::vector<uint32_t>& entityHandles, std::string* reason)
{
    std::string ignored;
    std::string& why = reason ? *reason : ignored;
    why.clear();
    ExclusiveGuard guard(*this, "CEntityDataMgr::DestroyGroup");
    if (!guard)
        return false;
    ExtentMemo extents;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::DestroyGroup Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    if (entityHandles.empty())
        return false;

    // First the references that can be dissolved and the number of entities that makes, so that
    // a request over the limit is refused before anything is copied.
    struct Dissolving {
        // A copy of the reference, since the stored one is moved out of the list before its data
        // are last used.
        STRUCT_INSTANCE instance;
        const STRUCT_CELL* referenced;
    };
    std::vector<Dissolving> dissolving;
    std::set<uint32_t> listed;
    uint64_t total = 0;
    const uint64_t limit = GetEntityLimit();
    for (uint32_t handle : entityHandles) {
        // A handle listed twice is treated as not found the second time, so one reference is not
        // dissolved twice.
        const STRUCT_ENTITY* entity = listed.insert(handle).second ? FindEntityInCell(*cell, handle) : nullptr;
        if (!entity) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::DestroyGroup Not Find Entity! CellHandle:%u, EntityHandle:%u",
                         cellHandle, handle);
            continue;
        }
        // Other entities in the selection are passed over without a log line, so a mixed selection
        // can be handed in.
        if (entity->EntityType != ENTITY_INSTANCE)
            continue;
        const auto& instance = static_cast<const STRUCT_INSTANCE&>(*entity);
        const STRUCT_CELL* referenced = FindCell(instance.CellHandle);
        if (!referenced) {
            Log()->Write(LOG_ERROR,
                         "CEntityDataMgr::DestroyGroup Not Find InstanceCell! CellHandle:%u, EntityHandle:%u, "
                         "InstanceCellHandle:%u",
                         cellHandle, handle, instance.CellHandle);
            continue;
        }
        if (!IsArrayCount(instance.ColumnCount) || !IsArrayCount(instance.RowCount)) {
            Log()->Write(LOG_ERROR,
                         "CEntityDataMgr::DestroyGroup Count Out Of Range! CellHandle:%u, EntityHandle:%u, "
                         "ColumnCount:%d, RowCount:%d",
                         cellHandle, handle, instance.ColumnCount, instance.RowCount);
            continue;
        }
        // A direction of zero length cannot spread more than one element.
        if ((instance.ColumnCount > 1 && !IsArrayDirection(instance.DirCol)) ||
            (instance.RowCount > 1 && !IsArrayDirection(instance.DirRow))) {
            Log()->Write(LOG_ERROR,
                         "CEntityDataMgr::DestroyGroup Direction Length Is 0! CellHandle:%u, EntityHandle:%u", cellHandle,
                         handle);
            continue;
        }
        // At most 10^10 elements times a cell's entity count: no overflow before the limit.
        const uint64_t elements = static_cast<uint64_t>(instance.ColumnCount) * static_cast<uint64_t>(instance.RowCount);
        const uint64_t count = elements * referenced->EntityList.size();
        // Example: 100 columns by 100 rows of a cell with 3 entities make 30000 copies. The
        // elements are tested on their own too, because an empty cell makes the product 0 whatever
        // the counts are. Going over the limit refuses the whole request, while the faults above
        // skip just one reference.
        if (elements > limit || count > limit || total + count > limit) {
            Log()->Write(LOG_ERROR,
                         "CEntityDataMgr::DestroyGroup Too Many Entities! CellHandle:%u, EntityHandle:%u, "
                         "ColumnCount:%d, RowCount:%d, CellEntityCount:%zu, Limit:%llu",
                         cellHandle, handle, instance.ColumnCount, instance.RowCount, referenced->EntityList.size(),
                         static_cast<unsigned long long>(limit));
            return false;
        }
        total += count;
        dissolving.push_back({instance, referenced});
    }
    if (dissolving.empty())
        return false;

    if (!EnsureHistory(*cell, "CEntityDataMgr::DestroyGroup"))
        return false;

    // Then the copies, all made (and room for them) before the cell changes: running out of
    // memory leaves it as it was. A copy keeps its member's handle while that is new to the
    // cell: dissolving two references to one cell must not give two entities one handle. The
    // others take theirs from one block, drawn once their number is known.
    CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
    const STRUCT_POINT2D origin(0.0, 0.0);
    std::vector<std::unique_ptr<STRUCT_ENTITY>> copies;
    std::vector<std::pair<size_t, std::unique_ptr<STRUCT_ENTITY>>> taken;
    std::unique_ptr<CHandleBlock> handles;
    try {
        std::vector<size_t> renumbered;  // copies that need a new handle
        std::unordered_set<uint32_t> used;
        used.reserve(cell->EntityList.size() + static_cast<size_t>(total));
        // The handles in use now, those of the references about to go included, so no copy gets
        // one of them.
        for (const auto& entity : cell->EntityList)
            used.insert(entity->Handle);
        copies.reserve(static_cast<size_t>(total));
        taken.reserve(dissolving.size());
        for (const Dissolving& item : dissolving) {
            const STRUCT_INSTANCE& instance = item.instance;
            for (const auto& member : item.referenced->EntityList) {
                for (int32_t i = 0; i < instance.ColumnCount; ++i) {
                    for (int32_t j = 0; j < instance.RowCount; ++j) {
                        auto copy = CloneEntity(member.get());
                        if (!copy)
                            continue;
                        // The order counts: mirror across the X axis, scale and turn, all about
                        // the origin, and the move last. Moving earlier would scale and turn the
                        // offset too. Example without a turn: the point (1, 2) becomes (1, -2), at
                        // scale 2 it is (2, -4), and placed at (10, 0) it is (12, -4).
                        if (instance.IsMirror)
                            CEntityMath::Mirror(origin, STRUCT_POINT2D(1.0, 0.0), copy.get());
                        CEntityMath::Scale(origin, instance.Scale, copy.get());
                        CInstanceMath::ScaleWidths(instance.Scale, copy.get());
                        CEntityMath::Rotate(origin, instance.Angle, copy.get());
                        const STRUCT_POINT2D offset = CInstanceMath::ElementOffset(instance, i, j);
                        // The target is the placement point plus the offset of this array element,
                        // both in the coordinates of the holding cell.
                        CEntityMath::Move(origin,
                                          STRUCT_POINT2D(instance.DesPoint.X + offset.X, instance.DesPoint.Y + offset.Y),
                                          copy.get());
                        // A placement can carry a member beyond what the layout holds.
                        if (const char* field = FindBeyondLayoutLocked(*copy, extents)) {
                            Log()->Write(LOG_ERROR,
                                         "CEntityDataMgr::DestroyGroup Value Out Of Range! CellHandle:%u, "
                                         "EntityHandle:%u, Field:%s",
                                         cellHandle, instance.Handle, field);
                            why = kBeyondLayoutMessage;
                            return false;
                        }
                        // Example: a member with handle 7 in an array of two. The first copy keeps
                        // 7 if the cell has no 7 yet, the second meets it and is noted for a new
                        // handle. What is noted is the index the copy is about to get.
                        if (copy->Handle == 0 || !used.insert(copy->Handle).second)
                            renumbered.push_back(copies.size());
                        copies.push_back(std::move(copy));
                    }
                }
            }
        }
        // All copies together are measured against the cells that place this one, so those are
        // walked once and not for each copy.
        if (PlacesBeyondLocked(cellHandle, copies, extents, "CEntityDataMgr::DestroyGroup")) {
            why = kBeyondLayoutMessage;
            return false;
        }
        handles = std::make_unique<CHandleBlock>(renumbered.size());
        if (!handles->IsIssued()) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::DestroyGroup No Handle Left! %s CellHandle:%u, Count:%zu",
                         CEntityHandleCounter::kExhaustedText, cellHandle, renumbered.size());
            why = CEntityHandleCounter::kExhaustedText;
            return false;
        }
        for (size_t index : renumbered) {
            STRUCT_ENTITY& copy = *copies[index];
            // The new handle is entered in the set of used ones as well, so it is tested against
            // the cell and against copies that kept theirs.
            copy.Handle = handles->Next();
            // A handle the cell holds already (one brought in from a file above the counter):
            // the next one the counter has.
            while (copy.Handle == 0 || !used.insert(copy.Handle).second) {
                // Drawn singly from the counter and not from the block, which holds just one for
                // each copy noted above.
                copy.Handle = counter->NextHandle();
                if (copy.Handle == 0) {
                    Log()->Write(LOG_ERROR, "CEntityDataMgr::DestroyGroup No Handle Left! %s",
                                 CEntityHandleCounter::kExhaustedText);
                    why = CEntityHandleCounter::kExhaustedText;
                    return false;
                }
            }
        }
        // Last allocation for the list itself; it is made here so that a failure is still caught
        // before the cell changes.
        cell->EntityList.reserve(cell->EntityList.size() + copies.size());
    } catch (const std::exception&) {  // bad_alloc, or length_error past a vector's size
        std::vector<std::unique_ptr<STRUCT_ENTITY>>().swap(copies);  // room for the log line
        Log()->Write(LOG_ERROR, "CEntityDataMgr::DestroyGroup Out Of Memory! CellHandle:%u, EntityCount:%llu",
                     cellHandle, static_cast<unsigned long long>(total));
        return false;
    }
    // Nothing below allocates: the list has room for the copies, and taken for the references.
    auto& list = cell->EntityList;
    // The references are moved out and their slots left empty for now, so each noted index refers
    // to the list as it was. The search has to test for empty slots because earlier rounds have
    // made some.
    for (const Dissolving& item : dissolving) {
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const auto& e) { return e && e->Handle == item.instance.Handle; });
        if (it != list.end())
            taken.emplace_back(static_cast<size_t>(it - list.begin()), std::move(*it));
    }
    // Closes the gaps, so the list again holds no empty slots, as the other methods expect.
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    // The vector of copies keeps its length though its pointers are now empty; the way back below
    // takes the count from it.
    for (auto& copy : copies)
        list.push_back(std::move(copy));
    if (!GenerateUndoList(cell)) {
        // The cell goes back as it was: the copies out, the references back in their places.
        list.resize(list.size() - copies.size());
        // In rising order each index is right when its turn comes. Example: of a, R1, b, R2 there
        // remain a, b. R1 goes in at 1 and then R2 at 3, which gives the old list.
        std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [index, reference] : taken)
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), std::move(reference));
        Log()->Write(LOG_ERROR, "CEntityDataMgr::DestroyGroup GenerateUndoList Failed! CellHandle:%u", cellHandle);
        return false;
    }
    // Only now is the edit certain, so the handles are kept at the end and not when they were
    // drawn.
    handles->Keep();
    return true;
}

bool CEntityDataMgr::MatrixCopy(uint32_t cellHandle, uint32_t entityHandle, const MatrixCopyParam& param)
{
    return MatrixCopy(cellHandle, std::vector<uint32_t>{entityHandle}, param);
}

// Copies the selected entities into a grid of rows and columns in the same cell, with the source
// itself as the first element. Unlike DestroyGroup it accepts no gaps: one handle that is not
// found refuses the whole action.
bool CEntityDataMgr::MatrixCopy(uint32_t cellHandle, const std::vector<uint32_t>& entityHandles,
                                const MatrixCopyParam& param, std::string* reason)
{
    std::string ignored;
    std::string& why = reason ? *reason : ignored;
    why.clear();
    ExclusiveGuard guard(*this, "CEntityDataMgr::MatrixCopy");
    if (!guard)
        return false;
    ExtentMemo extents;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::MatrixCopy Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    if (entityHandles.empty())
        return false;
    // The pointers lead into the cell and stay valid because its list is not touched until all
    // copies are made.
    std::vector<const STRUCT_ENTITY*> sources;
    sources.reserve(entityHandles.size());
    for (uint32_t entityHandle : entityHandles) {
        const STRUCT_ENTITY* source = FindEntityInCell(*cell, entityHandle);
        if (!source) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::MatrixCopy Not Find Entity! CellHandle:%u, EntityHandle:%u",
                         cellHandle, entityHandle);
            return false;
        }
        sources.push_back(source);
    }
    // One limit for the whole action: every source makes rows x columns entities.
    const uint64_t elements = static_cast<uint64_t>(param.RowCount) * static_cast<uint64_t>(param.ColumnCount);
    const uint64_t limit = GetEntityLimit();
    // The product of two 32-bit counts fits 64 bits. The number of sources is compared with a
    // quotient so that no product can overflow. Example: with a limit of 1000 and 300 elements the
    // quotient is 3, so three sources pass with 900 and four are refused.
    if (!IsArrayCount(param.RowCount) || !IsArrayCount(param.ColumnCount) || elements > limit ||
        (elements > 0 && sources.size() > limit / elements)) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::MatrixCopy Count Out Of Range! RowCount:%u, ColumnCount:%u, Limit:%llu",
                     param.RowCount, param.ColumnCount, static_cast<unsigned long long>(limit));
        return false;
    }
    // One row of one column is the selection itself: nothing to copy, no step.
    if (elements == 1) {
        guard.Unchanged();
        return true;
    }
    // The handles of every copy first: a request the counter cannot serve takes none.
    const uint64_t copyCount = elements > 0 ? (elements - 1) * sources.size() : 0;
    CHandleBlock handles(copyCount);
    if (!handles.IsIssued()) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::MatrixCopy No Handle Left! %s CellHandle:%u, Count:%llu",
                     CEntityHandleCounter::kExhaustedText, cellHandle, static_cast<unsigned long long>(copyCount));
        why = CEntityHandleCounter::kExhaustedText;
        return false;
    }
    if (!EnsureHistory(*cell, "CEntityDataMgr::MatrixCopy"))
        return false;
    // The directions give these signs for x and y: 0 is minus and plus, 1 is plus and plus, 2 is
    // minus and minus, any other value is plus and minus.
    const double xSign = (param.Direction == 1 || (param.Direction != 0 && param.Direction != 2)) ? 1.0 : -1.0;
    const double ySign = (param.Direction == 0 || param.Direction == 1) ? 1.0 : -1.0;
    // Mode 1 adds the step, mode 2 multiplies by it, and any other mode leaves the dose of the
    // source.
    auto step = [&](double dose, double stepValue) {
        if (param.DoseMode == 1)
            return dose + stepValue;
        if (param.DoseMode == 2)
            return dose * stepValue;
        return dose;
    };
    // Every copy, and room for it in the cell, is made before the cell changes: running out of
    // memory or a record that cannot be copied leaves it as it was.
    std::vector<std::unique_ptr<STRUCT_ENTITY>> copies;
    try {
        copies.reserve(elements > 0 ? static_cast<size_t>((elements - 1) * sources.size()) : 0);
        for (size_t s = 0; s < sources.size(); ++s) {
            const STRUCT_ENTITY* source = sources[s];
            // The row dose goes on from row to row, and each row starts its columns from it.
            // Example with added steps: source 10, row step 2, column step 3. The element in the
            // second row and third column gets 10 + 2 + 3 + 3 = 18.
            double rowDose = source->Dose;
            for (uint32_t i = 0; i < param.RowCount; ++i) {
                if (i > 0)
                    rowDose = step(rowDose, param.RowDoseStep);
                double dose = rowDose;
                for (uint32_t j = 0; j < param.ColumnCount; ++j) {
                    if (j > 0)
                        dose = step(dose, param.ColumnDoseStep);
                    // Skips the source's own place. The doses are stepped before this test, so the
                    // copies after it start from the right value.
                    if (i == 0 && j == 0)
                        continue;
                    auto copy = CloneEntity(source);
                    if (!copy) {
                        Log()->Write(LOG_ERROR,
                                     "CEntityDataMgr::MatrixCopy Not Find Entity! CellHandle:%u, EntityHandle:%u",
                                     cellHandle, entityHandles[s]);
                        return false;
                    }
                    copy->Handle = handles.Next();
                    // The copies are not picked, even though the sources usually are selected.
                    copy->IsPick = false;
                    copy->Dose = dose;
                    // The offset is computed from the source by the index and not from the
                    // previous copy, so rounding does not build up along a long row.
                    CEntityMath::MoveBy(xSign * param.ColumnSpace * 1000.0 * j, ySign * param.RowSpace * 1000.0 * i,
                                        copy.get());
                    if (const char* field = FindBeyondLayoutLocked(*copy, extents)) {
                        Log()->Write(LOG_ERROR,
                                     "CEntityDataMgr::MatrixCopy Value Out Of Range! CellHandle:%u, EntityHandle:%u, "
                                     "Field:%s",
                                     cellHandle, entityHandles[s], field);
                        why = kBeyondLayoutMessage;
                        return false;
                    }
                    copies.push_back(std::move(copy));
                }
            }
        }
        if (PlacesBeyondLocked(cellHandle, copies, extents, "CEntityDataMgr::MatrixCopy")) {
            why = kBeyondLayoutMessage;
            return false;
        }
        cell->EntityList.reserve(cell->EntityList.size() + copies.size());
    } catch (const std::exception&) {  // bad_alloc, or length_error past a vector's size
        std::vector<std::unique_ptr<STRUCT_ENTITY>>().swap(copies);  // room for the log line
        Log()->Write(LOG_ERROR, "CEntityDataMgr::MatrixCopy Out Of Memory! CellHandle:%u, RowCount:%u, ColumnCount:%u",
                     cellHandle, param.RowCount, param.ColumnCount);
        return false;
    }
    // The former length is all that is needed to take the copies back, since they are added at the
    // end.
    const size_t before = cell->EntityList.size();
    for (auto& copy : copies)
        cell->EntityList.push_back(std::move(copy));
    if (!GenerateUndoList(cell)) {
        cell->EntityList.resize(before);  // the copies go again: the cell stays as its history says
        Log()->Write(LOG_ERROR, "CEntityDataMgr::MatrixCopy GenerateUndoList Failed! CellHandle:%u", cellHandle);
        return false;
    }
    handles.Keep();
    return true;
}

// ---- layers ----

bool CEntityDataMgr::GetAvailableLayerID(uint32_t cellHandle, uint32_t& layerId) const
{
    SharedGuard guard(*this, "CEntityDataMgr::GetAvailableLayerID");
    if (!guard)
        return false;
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GetAvailableLayerID Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    // Gives the lowest of the layers 0 to 63 that no entity of this cell has. The layer of a
    // reference counts as used like that of a shape, while layers used only inside placed cells do
    // not count. When all are taken, layerId keeps its value.
    for (int32_t id = 0; id < 64; ++id) {
        const bool used = std::any_of(cell->EntityList.begin(), cell->EntityList.end(),
                                      [id](const auto& e) { return e->LayerID == id; });
        if (!used) {
            layerId = static_cast<uint32_t>(id);
            return true;
        }
    }
    Log()->Write(LOG_ERROR, "CEntityDataMgr::GetAvailableLayerID Not Find LayerID! CellHandle:%u", cellHandle);
    return false;
}

namespace {

// The cells a layer walk has reached.
using LayerWalk = std::unordered_set<uint32_t>;

// The walk of the layer operations: the cell, and through each of its references the cell that
// the reference places, walked in full before visit sees the cell itself. Each cell is walked
// once, however many references reach it (a layout that reuses its cells at every level has
// exponentially many paths through them); a cell reached again, through another reference or
// through a cycle back to one being walked, is passed over. False when a cell on the way is
// missing (logged with missingText); the others are visited in either case. Cell is STRUCT_CELL
// or const STRUCT_CELL, as find hands them out: only a walk that changes entities needs the
// changeable ones.
template <class Cell, class Find, class Visit>
bool WalkLayerCells(const Find& find, const Visit& visit, uint32_t cellHandle, LayerWalk& walk,
                    const char* missingText)
{
    // Entered before going down, which is what ends a walk that comes back to a cell still being
    // walked. A cell seen before counts as a success.
    if (!walk.insert(cellHandle).second)
        return true;
    // The walk calls itself once per level of the hierarchy, so the remaining call stack is tested
    // before each level.
    if (!HasStackRoom()) {
        Log()->Write(LOG_ERROR, "%s Hierarchy Too Deep! CellHandle:%u", missingText, cellHandle);
        return false;
    }
    Cell* cell = find(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "%s Not Find Cell! CellHandle:%u", missingText, cellHandle);
        return false;
    }
    bool ok = true;
    for (const auto& entity : cell->EntityList) {
        // The call stands before the test of ok, so the walk goes on into the remaining cells
        // after one has failed.
        if (entity->EntityType == ENTITY_INSTANCE)
            ok = WalkLayerCells<Cell>(find, visit, static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle, walk,
                                      missingText) && ok;
    }
    // Comes after all references, so that visit can rely on results already stored for the placed
    // cells.
    visit(*cell);
    return ok;
}

// A reference also has a layer field but does not count as lying on it; its cell is handled by the
// walk.
bool IsShapeOnLayer(const STRUCT_ENTITY& entity, uint32_t layerId)
{
    return entity.EntityType != ENTITY_INSTANCE && static_cast<uint32_t>(entity.LayerID) == layerId;
}

}  // namespace

// Gives the box around everything a cell shows, placed cells included, and stores the box of each
// cell met on the way in the memo. A caller can enter an assumed box for a cell beforehand; it is
// used as it stands, which is how an edit is tried out before it is made.
EntityBox CEntityDataMgr::CellExtentLocked(uint32_t cellHandle, ExtentMemo& memo) const
{
    if (const auto it = memo.find(cellHandle); it != memo.end())
        return it->second;
    LayerWalk walk;
    // Cells whose box is known are marked as walked, so neither they nor what lies only beneath
    // them is measured again.
    for (const auto& [handle, box] : memo)
        walk.insert(handle);
    // Cells below are visited before the cells that place them.
    WalkLayerCells<const STRUCT_CELL>(
        [this](uint32_t handle) { return FindCell(handle); },
        [&](const STRUCT_CELL& cell) {
            EntityBox box = EntityBox::Empty();
            for (const auto& entity : cell.EntityList) {
                if (entity->EntityType != ENTITY_INSTANCE) {
                    box.Merge(ShapeExtent(*entity));
                    continue;
                }
                const auto& instance = static_cast<const STRUCT_INSTANCE&>(*entity);
                // A placed cell without an entry is missing or still being walked in a cycle. It
                // adds nothing to the box.
                if (const auto it = memo.find(instance.CellHandle); it != memo.end())
                    box.Merge(ReferenceExtent(instance, it->second));
            }
            memo[cell.Handle] = box;
        },
        cellHandle, walk, "CEntityDataMgr::CellExtent");
    // No entry means that the cell itself was not found or could not be walked, and the empty box
    // is returned.
    const auto it = memo.find(cellHandle);
    return it == memo.end() ? EntityBox::Empty() : it->second;
}

// Returns the name of the field that leads beyond the layout, for the log line, or nullptr when
// the record fits. Cells are measured through the memo, so a run over many records measures each
// of them once.
const char* CEntityDataMgr::FindBeyondLayoutLocked(const STRUCT_ENTITY& record, ExtentMemo& memo) const
{
    return FindBeyondLayout(record, [&](uint32_t handle) { return CellExtentLocked(handle, memo); });
}

EntityBox CEntityDataMgr::GetCellExtent(uint32_t cellHandle) const
{
    SharedGuard guard(*this, "CEntityDataMgr::GetCellExtent");
    if (!guard)
        return EntityBox::Empty();
    ExtentMemo memo;
    return CellExtentLocked(cellHandle, memo);
}

std::vector<std::string> CEntityDataMgr::FindCellsBeyondLayout() const
{
    std::vector<std::string> names;
    SharedGuard guard(*this, "CEntityDataMgr::FindCellsBeyondLayout");
    if (!guard)
        return names;
    // One memo for the whole list: a cell measured as part of a larger one is not measured again
    // when its own turn comes.
    ExtentMemo memo;
    for (const auto& cell : m_cells)
        if (!IsWithinLayout(CellExtentLocked(cell->Handle, memo)))
            names.push_back(cell->CellName);
    return names;
}

const CEntityDataMgr::HolderMap& CEntityDataMgr::HoldersLocked() const
{
    // Several readers can be here at once under the shared lock, and the first of them builds the
    // map, so it needs a mutex of its own. The returned reference is used after the mutex is
    // released, which works because the map is marked invalid only under the exclusive lock.
    std::lock_guard<std::mutex> hold(m_holdersMutex);
    if (!m_holdersValid) {
        // The references walked backwards once.
        m_holders.clear();
        // From each placed cell to those that place it. A cell with two references to the same one
        // is entered twice, which the walk over the map evens out with a set.
        for (const auto& cell : m_cells)
            for (const auto& entity : cell->EntityList)
                if (entity->EntityType == ENTITY_INSTANCE)
                    m_holders[static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle].push_back(cell->Handle);
        m_holdersValid = true;
    }
    return m_holders;
}

// Follows the map upwards through all levels. The cell itself is always part of the result, so a
// size of 1 means that no cell places it.
std::unordered_set<uint32_t> CEntityDataMgr::PlacingCellsLocked(uint32_t cellHandle) const
{
    const HolderMap& holders = HoldersLocked();
    std::unordered_set<uint32_t> above{cellHandle};
    std::vector<uint32_t> pending{cellHandle};
    while (!pending.empty()) {
        const uint32_t handle = pending.back();
        pending.pop_back();
        if (const auto it = holders.find(handle); it != holders.end())
            for (uint32_t holder : it->second)
                if (above.insert(holder).second)
                    pending.push_back(holder);
    }
    return above;
}

// A shape is measured directly, a reference through the box of the cell it places. The result is
// in the coordinates of the cell that holds the record.
EntityBox CEntityDataMgr::RecordExtentLocked(const STRUCT_ENTITY& record, ExtentMemo& memo) const
{
    if (record.EntityType != ENTITY_INSTANCE)
        return ShapeExtent(record);
    const auto& reference = static_cast<const STRUCT_INSTANCE&>(record);
    return ReferenceExtent(reference, CellExtentLocked(reference.CellHandle, memo));
}

// For a batch of new records: merges their extents and asks once. Empty slots and records without
// extent add nothing. It writes the log line itself, and the caller only sets the reason.
bool CEntityDataMgr::PlacesBeyondLocked(uint32_t cellHandle, const std::vector<std::unique_ptr<STRUCT_ENTITY>>& records,
                                        ExtentMemo& memo, const char* operation) const
{
    EntityBox added = EntityBox::Empty();
    for (const auto& record : records) {
        const EntityBox extent = record ? RecordExtentLocked(*record, memo) : EntityBox::Empty();
        if (!extent.IsInverted())
            added.Merge(extent);
    }
    const uint32_t holder = FindPlacingCellLeftLocked(cellHandle, added);
    if (holder != 0)
        Log()->Write(LOG_ERROR, "%s Beyond Layout! CellHandle:%u, PlacingCellHandle:%u", operation, cellHandle, holder);
    return holder != 0;
}

uint32_t CEntityDataMgr::FindPlacingCellLeft(uint32_t cellHandle, const EntityBox& added) const
{
    SharedGuard guard(*this, "CEntityDataMgr::FindPlacingCellLeft");
    if (!guard)
        return 0;
    return FindPlacingCellLeftLocked(cellHandle, added);
}

uint32_t CEntityDataMgr::FindPlacingCellLeftLocked(uint32_t cellHandle, const EntityBox& added) const
{
    // Without an extent nothing grows, and without a placing cell there is none to leave the
    // layout. In both cases the measuring below is saved.
    if (added.IsInverted() || PlacingCellsLocked(cellHandle).size() < 2)
        return 0;
    ExtentMemo before;
    EntityBox grown = CellExtentLocked(cellHandle, before);
    // Adding can only widen the box. A cell from (0, 0) to (10, 10) that gets a record from (8, 8)
    // to (20, 12) reaches from (0, 0) to (20, 12).
    grown.Merge(added);
    return FindPlacingCellLeftAfterLocked(cellHandle, grown);
}

// Returns the first cell that is within the layout now and would not be with the new extent, or 0.
// A cell that is beyond it already does not block an edit, so such a layout can still be worked
// on.
uint32_t CEntityDataMgr::FindPlacingCellLeftAfterLocked(uint32_t cellHandle, const EntityBox& extentAfter) const
{
    ExtentMemo before;
    // The cell itself first: what it places may have grown since its records were checked.
    if (!IsWithinLayout(extentAfter) && IsWithinLayout(CellExtentLocked(cellHandle, before)))
        return cellHandle;
    const std::unordered_set<uint32_t> above = PlacingCellsLocked(cellHandle);
    if (above.size() < 2)
        return 0;
    ExtentMemo after;
    // The assumed extent takes the place of the measured one. The cells above are then measured as
    // if the edit had been made, while the other memo holds them as they are.
    after[cellHandle] = extentAfter;
    for (const auto& cell : m_cells) {
        if (cell->Handle == cellHandle || !above.count(cell->Handle))
            continue;
        if (!IsWithinLayout(CellExtentLocked(cell->Handle, after)) &&
            IsWithinLayout(CellExtentLocked(cell->Handle, before)))
            return cell->Handle;
    }
    return 0;
}

// Reports the present state and tries out no edit. The cell itself is among those tested, as the
// set of placing cells includes it, and the handles come in list order.
std::vector<uint32_t> CEntityDataMgr::FindPlacingCellsBeyondLayout(uint32_t cellHandle) const
{
    std::vector<uint32_t> beyond;
    SharedGuard guard(*this, "CEntityDataMgr::FindPlacingCellsBeyondLayout");
    if (!guard)
        return beyond;
    const std::unordered_set<uint32_t> above = PlacingCellsLocked(cellHandle);
    ExtentMemo memo;
    for (const auto& cell : m_cells)
        if (above.count(cell->Handle) && !IsWithinLayout(CellExtentLocked(cell->Handle, memo)))
            beyond.push_back(cell->Handle);
    return beyond;
}

// Adds the layers of all shapes in the cell and in the cells below it to the set given. If a cell
// on the way is missing the result is false, but the layers found elsewhere are in the set.
bool CEntityDataMgr::FindAllLayerID(uint32_t cellHandle, std::set<uint32_t>& layerIds) const
{
    SharedGuard guard(*this, "CEntityDataMgr::FindAllLayerID");
    if (!guard)
        return false;
    LayerWalk walk;
    return WalkLayerCells<const STRUCT_CELL>(
        [this](uint32_t handle) { return FindCell(handle); },
        [&](const STRUCT_CELL& cell) {
            for (const auto& entity : cell.EntityList) {
                if (entity->EntityType != ENTITY_INSTANCE)
                    layerIds.insert(static_cast<uint32_t>(entity->LayerID));
            }
        },
        cellHandle, walk, "CEntityDataMgr::FindAllLayerID");
}

// Layer operations reach into placed cells, which other parts of the layout may use too, so the
// caller can tell the user which ones changed. The names come in list order; the set is ordered by
// address and would give a random one.
void CEntityDataMgr::NameOtherCellsLocked(const std::set<STRUCT_CELL*>& changed, uint32_t cellHandle,
                                          std::vector<std::string>* names) const
{
    if (!names)
        return;
    for (const auto& cell : m_cells) {
        if (cell->Handle != cellHandle && changed.count(cell.get()))
            names->push_back(cell->CellName);
    }
}

// Deletes the shapes of one layer in the cell and in all cells below it. A missing cell makes the
// result false, but what was deleted elsewhere stays deleted and is recorded.
bool CEntityDataMgr::DeleteAllEntityByLayerID(uint32_t cellHandle, uint32_t layerId,
                                              std::vector<std::string>* otherCells)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::DeleteAllEntityByLayerID");
    if (!guard)
        return false;
    LayerWalk walk;
    std::set<STRUCT_CELL*> changed;
    const bool ok = WalkLayerCells<STRUCT_CELL>(
        [this](uint32_t handle) { return FindCell(handle); },
        [&](STRUCT_CELL& cell) {
            auto& list = cell.EntityList;
            const auto onLayer = [&](const auto& e) { return IsShapeOnLayer(*e, layerId); };
            // A cell without a shape on the layer is left before its history is touched, so it
            // gets no text and no step.
            if (std::none_of(list.begin(), list.end(), onLayer))
                return;
            if (changed.insert(&cell).second)
                EnsureHistory(cell, "CEntityDataMgr::DeleteAllEntityByLayerID");
            list.erase(std::remove_if(list.begin(), list.end(), onLayer), list.end());
        },
        cellHandle, walk, "CEntityDataMgr::DeleteAllEntityByLayerID");
    if (changed.empty())
        guard.Unchanged();
    SnapshotCells(changed, "CEntityDataMgr::DeleteAllEntityByLayerID");
    NameOtherCellsLocked(changed, cellHandle, otherCells);
    return ok;
}

// Moves the shapes of all listed layers to the target layer, in the cell and in all cells below
// it. Each changed cell gets one undo step for the whole merge.
bool CEntityDataMgr::MergeLayer(uint32_t cellHandle, const std::vector<uint32_t>& layerIds, uint32_t targetLayerId,
                                std::vector<std::string>* otherCells)
{
    if (layerIds.size() < 2) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::MergeLayer LayerIDArray < 2!");
        return false;
    }
    ExclusiveGuard guard(*this, "CEntityDataMgr::MergeLayer");
    if (!guard)
        return false;
    std::set<STRUCT_CELL*> changed;
    bool ok = true;
    for (uint32_t id : layerIds) {
        // A new walk for each layer, since a walk passes over cells it has already seen and would
        // otherwise find nothing for the second layer.
        LayerWalk walk;
        const bool merged = WalkLayerCells<STRUCT_CELL>(
            [this](uint32_t handle) { return FindCell(handle); },
            [&](STRUCT_CELL& cell) {
                for (auto& entity : cell.EntityList) {
                    // A shape already on the target is not a change. Merging layers 3 and 5 into 3
                    // records a step only for cells with shapes on 5.
                    if (IsShapeOnLayer(*entity, id) && entity->LayerID != static_cast<int32_t>(targetLayerId)) {
                        // The set spans all layers, so the state before is ensured once, before
                        // the first shape of the cell is moved.
                        if (changed.insert(&cell).second)
                            EnsureHistory(cell, "CEntityDataMgr::MergeLayer");
                        entity->LayerID = static_cast<int32_t>(targetLayerId);
                    }
                }
            },
            cellHandle, walk, "CEntityDataMgr::MergeAllLayer");
        if (!merged) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::MergeLayer MergeAllLayer Failed! LayerID:%u, MinLayerID:%u", id,
                         targetLayerId);
            // Ends the merge at this layer. What was moved up to here stays and is recorded below.
            ok = false;
            break;
        }
    }
    if (changed.empty())
        guard.Unchanged();
    SnapshotCells(changed, "CEntityDataMgr::MergeLayer");
    NameOtherCellsLocked(changed, cellHandle, otherCells);
    return ok;
}

// ---- undo and redo ----

bool CEntityDataMgr::GenerateUndoList(STRUCT_CELL* cell)
{
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GenerateUndoList Cell Is nullptr!");
        return false;
    }
    std::string text;
    try {
        // The text holds the whole cell. The newest stands in front: the first entry is the state
        // on show and the second the one an undo goes back to.
        if (!CCellWrite().SaveCellInfoToString(cell, text)) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::GenerateUndoList SaveCellInfoToString Failed! CellHandle:%u",
                         cell->Handle);
            return false;
        }
        // A state the history already shows on top is no step of its own: an action that changed
        // nothing leaves the history (redo included) as it was.
        if (!cell->UndoList.empty() && SameSnapshot(cell->UndoList.front(), text))
            return true;
        // Pushed before the oldest text goes: a push that fails leaves the history whole.
        cell->UndoList.push_front(std::move(text));
        while (cell->UndoList.size() > kMaxUndoTexts)
            cell->UndoList.pop_back();
    } catch (const std::exception&) {  // bad_alloc, or length_error past a string's size
        // Gives the memory of the text back before the log line is written.
        std::string().swap(text);
        Log()->Write(LOG_ERROR, "CEntityDataMgr::GenerateUndoList Out Of Memory! CellHandle:%u", cell->Handle);
        return false;
    }
    // A new step ends what could be redone. This is reached only when a text was added, so a call
    // without a change keeps the redo texts.
    cell->RedoList.clear();
    return true;
}

// Records the present state as a step, for callers that changed the cell without a snapshot. It is
// not counted as a change, as it alters the history and not the contents.
bool CEntityDataMgr::SaveCellInfo(uint32_t cellHandle)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::SaveCellInfo", false);
    if (!guard)
        return false;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::SaveCellInfo Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    if (!GenerateUndoList(cell)) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::SaveCellInfo GenerateUndoList Failed! CellHandle:%u", cellHandle);
        return false;
    }
    return true;
}

// Makes the present state the only one in the history. With the list empty the new text is added
// in any case, which also clears the redo texts, so there is nothing left to undo or redo.
int CEntityDataMgr::ChangeCellInfo(uint32_t cellHandle)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::ChangeCellInfo", false);
    if (!guard)
        return 0;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::ChangeCellInfo Not Find Cell! CellHandle:%u", cellHandle);
        return 0;
    }
    cell->UndoList.clear();
    if (!GenerateUndoList(cell)) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::ChangeCellInfo GenerateUndoList Failed! CellHandle:%u", cellHandle);
        return 0;
    }
    return 1;
}

// Starts the history anew after a cell was written out. The present state is on top and, if the
// cell was edited meanwhile, the written state lies below it, so one undo leads back to what was
// written. The count is the one that held when the written copy was taken.
int CEntityDataMgr::RestartHistoryAt(uint32_t cellHandle, const STRUCT_CELL& written, uint64_t writtenChangeCount)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::RestartHistoryAt", false);
    if (!guard)
        return 0;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::RestartHistoryAt Not Find Cell! CellHandle:%u", cellHandle);
        return 0;
    }
    try {
        std::string present;
        if (!CCellWrite().SaveCellInfoToString(cell, present)) {
            Log()->Write(LOG_ERROR, "CEntityDataMgr::RestartHistoryAt SaveCellInfoToString Failed! CellHandle:%u",
                         cellHandle);
            return 0;
        }
        std::deque<std::string> history;
        // Nothing counted since the copy: the cell is what was written, and needs no second text.
        if (m_changeCount.load() != writtenChangeCount) {
            std::string text;
            if (!CCellWrite().SaveCellInfoToString(&written, text)) {
                Log()->Write(LOG_ERROR,
                             "CEntityDataMgr::RestartHistoryAt SaveCellInfoToString Failed! CellHandle:%u, Written",
                             cellHandle);
                return 0;
            }
            // The count covers the whole document, so it may have risen through an edit of another
            // cell. Equal texts add no second entry, which would be a step without effect.
            if (text != present)
                history.push_back(std::move(text));
        }
        // The new history is complete before it is swapped in, so a failure up to here leaves the
        // old one as it was.
        history.push_front(std::move(present));
        cell->UndoList.swap(history);
        cell->RedoList.clear();
    } catch (const std::exception&) {  // bad_alloc: the history stays as it was
        Log()->Write(LOG_ERROR, "CEntityDataMgr::RestartHistoryAt Out Of Memory! CellHandle:%u", cellHandle);
        return 0;
    }
    return 1;
}

bool CEntityDataMgr::IsCellCanUndo(uint32_t cellHandle) const
{
    SharedGuard guard(*this, "CEntityDataMgr::IsCellCanUndo");
    if (!guard)
        return false;
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::IsCellCanUndo Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    // The front text is the state on show, so an undo needs a second one beneath it.
    return cell->UndoList.size() > 1;
}

bool CEntityDataMgr::IsCellCanRedo(uint32_t cellHandle) const
{
    SharedGuard guard(*this, "CEntityDataMgr::IsCellCanRedo");
    if (!guard)
        return false;
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::IsCellCanRedo Not Find Cell! CellHandle:%u", cellHandle);
        return false;
    }
    return !cell->RedoList.empty();
}

// A snapshot holds the cell's name as it was then: taking it back must not give two cells one
// name, for references find their cell by name.
bool CEntityDataMgr::CanRestoreLocked(const STRUCT_CELL& current, const STRUCT_CELL& restored,
                                      const char* operation) const
{
    // The name is the same as now, so it is known to clash with no other cell.
    if (restored.CellName == current.CellName)
        return true;
    for (const auto& other : m_cells) {
        if (other.get() != &current && other->CellName == restored.CellName) {
            Log()->Write(LOG_ERROR, "%s CellName Already Exists! CellHandle:%u, CellName:%s", operation,
                         current.Handle, restored.CellName.c_str());
            return false;
        }
    }
    return true;
}

// References keep the name of the cell they place: those placing the restored cell take its
// (possibly restored) name, and the restored cell's own references take the current names of
// their cells, which may have been renamed since the snapshot.
void CEntityDataMgr::AlignReferenceNamesLocked(STRUCT_CELL& restored, const std::string& shownName)
{
    // The name shown before the restore is needed to find the form of each reference name around
    // it. References are matched by handle, so the order of the two loops does not matter.
    for (auto& holder : m_cells) {
        // The restored cell's own references are dealt with in the second loop, each by the name
        // of the cell it places.
        if (holder.get() == &restored)
            continue;
        for (auto& entity : holder->EntityList) {
            if (entity->EntityType != ENTITY_INSTANCE)
                continue;
            auto& instance = static_cast<STRUCT_INSTANCE&>(*entity);
            if (instance.CellHandle == restored.Handle)
                instance.InstanceName = ReferenceNameFor(instance.InstanceName, shownName, restored.CellName);
        }
    }
    for (auto& entity : restored.EntityList) {
        if (entity->EntityType != ENTITY_INSTANCE)
            continue;
        auto& instance = static_cast<STRUCT_INSTANCE&>(*entity);
        const STRUCT_CELL* target = instance.CellHandle != 0 ? FindCell(instance.CellHandle) : nullptr;
        if (target)
            instance.InstanceName = ReferenceNameFor(instance.InstanceName, target->CellName, target->CellName);
    }
}

// The text is parsed before either list changes, so a text that cannot be parsed for want of
// memory, or may not be shown, leaves the history as it was.
std::unique_ptr<STRUCT_CELL> CEntityDataMgr::RebuildLocked(const STRUCT_CELL& current, const std::string& text,
                                                           const char* operation, bool& unreadable, bool& beyond) const
{
    // Null alone means a refusal that should leave the history as it is. unreadable tells that the
    // text cannot be parsed, and beyond that the state would not fit the layout, so that the
    // caller can give the user a reason.
    unreadable = false;
    beyond = false;
    std::unique_ptr<STRUCT_CELL> rebuilt;
    try {
        rebuilt = CCellRead().LoadCellInfoFromString(text);
    } catch (const std::exception&) {  // bad_alloc, or length_error past a vector's size
        Log()->Write(LOG_ERROR, "%s Out Of Memory! CellHandle:%u", operation, current.Handle);
        return nullptr;
    }
    if (!rebuilt) {
        unreadable = true;
        return nullptr;
    }
    // A cell deleted since the snapshot took its references with it; they stay gone.
    auto& list = rebuilt->EntityList;
    // References to cells that are gone must be dropped first, since the cycle and extent checks
    // below are meant for the cell as it will be shown.
    for (auto it = list.begin(); it != list.end();) {
        const auto* instance = (*it)->EntityType == ENTITY_INSTANCE ? static_cast<const STRUCT_INSTANCE*>(it->get())
                                                                     : nullptr;
        if (instance && !FindCell(instance->CellHandle)) {
            Log()->Write(LOG_ERROR, "%s Not Find InstanceCell! CellHandle:%u, EntityHandle:%u, InstanceCellHandle:%u",
                         operation, current.Handle, instance->Handle, instance->CellHandle);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    if (CellClosesCycleLocked(*rebuilt)) {
        Log()->Write(LOG_ERROR, "%s Reference Closes A Cycle! CellHandle:%u", operation, current.Handle);
        return nullptr;
    }
    if (!CanRestoreLocked(current, *rebuilt, operation))
        return nullptr;
    // The state shown must stay within the layout as every edit keeps it, through the check the
    // edits make: the cells it places or that place it may have changed since it was taken.
    ExtentMemo memo;
    // Measured from the rebuilt records, as the cell in the document still holds the state shown
    // now. The extent then goes through the test made for replaced entities.
    EntityBox after = EntityBox::Empty();
    for (const auto& entity : rebuilt->EntityList) {
        const EntityBox extent = RecordExtentLocked(*entity, memo);
        if (!extent.IsInverted())
            after.Merge(extent);
    }
    if (const uint32_t holder = FindPlacingCellLeftAfterLocked(current.Handle, after)) {
        Log()->Write(LOG_ERROR, "%s Beyond Layout! CellHandle:%u, PlacingCellHandle:%u", operation, current.Handle,
                     holder);
        beyond = true;
        return nullptr;
    }
    return rebuilt;
}

// The history is handed over by swapping the lists (no text is copied), then the rebuilt cell
// takes the stored one's place.
void CEntityDataMgr::ShowRebuiltLocked(STRUCT_CELL& current, std::unique_ptr<STRUCT_CELL> rebuilt,
                                       const char* operation)
{
    // Afterwards the old cell no longer exists. The caller must not use its reference again and
    // has to look the cell up by its handle.
    rebuilt->UndoList.swap(current.UndoList);
    rebuilt->RedoList.swap(current.RedoList);
    STRUCT_CELL& shown = *rebuilt;
    // The name the references knew; current goes with the replacement.
    const std::string shownName = std::move(current.CellName);
    ReplaceCell(current.Handle, std::move(rebuilt));
    // The cell is already replaced at this point, so a failure to align the names is logged and
    // not taken back.
    try {
        AlignReferenceNamesLocked(shown, shownName);
    } catch (const std::exception&) {
        Log()->Write(LOG_ERROR, "%s Out Of Memory! CellHandle:%u", operation, shown.Handle);
    }
}

// Rewrites the newest text to match the cell as it is, without making a step. It serves where
// names in references changed or lost references were dropped. If the text cannot be written, the
// old one stays.
void CEntityDataMgr::KeepShownOnTopLocked(uint32_t cellHandle)
{
    STRUCT_CELL* shown = FindCell(cellHandle);
    std::string text;
    if (!shown || shown->UndoList.empty() || !CCellWrite().SaveCellInfoToString(shown, text))
        return;
    if (text == shown->UndoList.front())
        return;
    // A step that brought cells keeps them under its new text.
    if (const auto it = m_brought.find(cellHandle); it != m_brought.end()) {
        // Steps that brought cells are known by the hash of their text. It is taken before that
        // text is overwritten, and the step is then moved to the new hash.
        const size_t was = std::hash<std::string>()(shown->UndoList.front());
        for (BroughtStep& step : it->second)
            if (step.TextHash == was)
                step.TextHash = std::hash<std::string>()(text);
    }
    shown->UndoList.front() = std::move(text);
}

// Ties cells added by an import to the undo step on top of a cell, so that undoing the step can
// take them out of the document again. It has to be called after that step is recorded, because
// the step is known by its text.
void CEntityDataMgr::NoteBroughtCells(uint32_t cellHandle, std::vector<uint32_t> handles)
{
    ExclusiveGuard guard(*this, "CEntityDataMgr::NoteBroughtCells", false);
    if (!guard)
        return;
    guard.KeepsReferences();
    const STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell || cell->UndoList.empty() || handles.empty())
        return;
    auto& steps = m_brought[cellHandle];
    // Steps whose redo is gone can no longer bring their cells back.
    if (cell->RedoList.empty())
        std::erase_if(steps, [](const BroughtStep& step) { return !step.Parked.empty(); });
    // The cells stay in the document for now; the third, empty part receives them when the step is
    // undone.
    steps.push_back({std::hash<std::string>()(cell->UndoList.front()), std::move(handles), {}});
    // Older steps have left the history by then, so the oldest entries go first.
    while (steps.size() > kMaxUndoTexts)
        steps.erase(steps.begin());
}

// Called with the text of the step just undone. The brought cells are moved out of the document
// into the step, which keeps them alive for a redo. Cells that something else places by now
// remain.
void CEntityDataMgr::ParkBroughtCellsLocked(uint32_t cellHandle, const std::string& text)
{
    const auto it = m_brought.find(cellHandle);
    if (it == m_brought.end())
        return;
    const size_t hash = std::hash<std::string>()(text);
    for (BroughtStep& step : it->second) {
        if (step.TextHash != hash || !step.Parked.empty())
            continue;
        // A cell goes when no cell left in the document places it; cells it placed may follow.
        bool parked = true;
        // Repeated until a round moves nothing. Example: cells 4 and 5 were brought and 4 places
        // 5. In the first round 5 is still placed and only 4 goes; in the second nothing places 5
        // and it follows.
        while (parked) {
            parked = false;
            std::unordered_set<uint32_t> placed;
            for (const auto& cell : m_cells)
                for (const auto& entity : cell->EntityList)
                    if (entity->EntityType == ENTITY_INSTANCE)
                        placed.insert(static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle);
            for (uint32_t handle : step.Handles) {
                if (handle == cellHandle || placed.count(handle) || !FindCell(handle))
                    continue;
                const auto at = std::find_if(m_cells.begin(), m_cells.end(),
                                             [&](const auto& c) { return c->Handle == handle; });
                // Moved out before its slot is erased, so the cell itself lives on in the step.
                // The index is rebuilt at once, because the loop goes on to look up further
                // handles.
                step.Parked.push_back(std::move(*at));
                m_cells.erase(at);
                ReindexCellsLocked();
                parked = true;
            }
        }
        return;
    }
}

// The counterpart for a redo. True also means that there was nothing to bring back; false means a
// name or handle has been taken since, and then no cell was returned.
bool CEntityDataMgr::UnparkBroughtCellsLocked(uint32_t cellHandle, const std::string& text)
{
    const auto it = m_brought.find(cellHandle);
    if (it == m_brought.end())
        return true;
    const size_t hash = std::hash<std::string>()(text);
    for (BroughtStep& step : it->second) {
        if (step.TextHash != hash || step.Parked.empty())
            continue;
        // All parked cells are tested before the first is returned, so they come back together or
        // not at all.
        for (const auto& parked : step.Parked) {
            const bool taken = std::any_of(m_cells.begin(), m_cells.end(), [&](const auto& c) {
                return c->Handle == parked->Handle || c->CellName == parked->CellName;
            });
            if (taken) {
                Log()->Write(LOG_ERROR, "CEntityDataMgr::CellRedo Brought Cell Name Taken! CellHandle:%u, CellName:%s",
                             cellHandle, parked->CellName.c_str());
                return false;
            }
        }
        for (auto& parked : step.Parked)
            AppendCellLocked(std::move(parked));
        // An empty list marks the step as being in the document, so a later undo can park its
        // cells again.
        step.Parked.clear();
        return true;
    }
    return true;
}

// Shows the second newest text and moves the newest to the redo list. The result is 1 when the
// cell was changed and 0 otherwise; reason is filled only when the older state would not fit the
// layout.
int CEntityDataMgr::CellUndo(uint32_t cellHandle, std::string* reason)
{
    if (reason)
        reason->clear();
    ExclusiveGuard guard(*this, "CEntityDataMgr::CellUndo");
    if (!guard)
        return 0;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CellUndo Not Find Cell! CellHandle:%u", cellHandle);
        return 0;
    }
    if (cell->UndoList.size() < 2) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CellUndo Nothing To Undo! CellHandle:%u", cellHandle);
        return 0;
    }
    bool unreadable = false;
    bool beyond = false;
    // Rebuilt from the second text while both lists are untouched, so a refusal needs nothing put
    // back.
    std::unique_ptr<STRUCT_CELL> restored =
        RebuildLocked(*cell, cell->UndoList[1], "CEntityDataMgr::CellUndo", unreadable, beyond);
    if (!restored && !unreadable) {
        if (beyond && reason)
            *reason = kBeyondLayoutMessage;
        return 0;
    }
    try {
        // The text is moved and not written again. A step that brought cells can thus still be
        // recognised by the hash of its text.
        cell->RedoList.push_front(std::move(cell->UndoList.front()));
    } catch (const std::bad_alloc&) {  // a push at either end of a deque that fails changes nothing
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CellUndo Out Of Memory! CellHandle:%u", cellHandle);
        return 0;
    }
    cell->UndoList.pop_front();
    if (!restored) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CellUndo LoadCellInfoFromString Failed! CellHandle:%u", cellHandle);
        return 0;
    }
    ShowRebuiltLocked(*cell, std::move(restored), "CEntityDataMgr::CellUndo");
    // The rebuilt cell can differ from its text, through renamed cells or dropped references.
    // Without this the next snapshot would record that difference as a step.
    KeepShownOnTopLocked(cellHandle);
    // Looked up anew, because the former cell was destroyed by the replacement. The parking comes
    // last: only now are the undone step's references gone, and cells still placed would not be
    // parked.
    if (STRUCT_CELL* shown = FindCell(cellHandle); shown && !shown->RedoList.empty())
        ParkBroughtCellsLocked(cellHandle, shown->RedoList.front());
    return 1;
}

// Brings back the cells the step had added, rebuilds the cell from the newest redo text and moves
// that text to the undo list. If the rebuild is refused, the cells brought back are parked again.
int CEntityDataMgr::CellRedo(uint32_t cellHandle, std::string* reason)
{
    if (reason)
        reason->clear();
    ExclusiveGuard guard(*this, "CEntityDataMgr::CellRedo");
    if (!guard)
        return 0;
    STRUCT_CELL* cell = FindCell(cellHandle);
    if (!cell) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CellRedo Not Find Cell! CellHandle:%u", cellHandle);
        return 0;
    }
    if (cell->RedoList.empty()) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CellRedo Nothing To Redo! CellHandle:%u", cellHandle);
        return 0;
    }
    // The cells the step brought come back first: its references place them.
    if (!UnparkBroughtCellsLocked(cellHandle, cell->RedoList.front()))
        return 0;
    // Looked up again because returning cells may have rebuilt or extended the index and the list.
    cell = FindCell(cellHandle);
    bool unreadable = false;
    bool beyond = false;
    std::unique_ptr<STRUCT_CELL> restored =
        RebuildLocked(*cell, cell->RedoList.front(), "CEntityDataMgr::CellRedo", unreadable, beyond);
    if (!restored && !unreadable) {
        // The cells the step would have brought back go again: the document stays as it was.
        ParkBroughtCellsLocked(cellHandle, cell->RedoList.front());
        if (beyond && reason)
            *reason = kBeyondLayoutMessage;
        return 0;
    }
    try {
        cell->UndoList.push_front(std::move(cell->RedoList.front()));
    } catch (const std::bad_alloc&) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CellRedo Out Of Memory! CellHandle:%u", cellHandle);
        return 0;
    }
    // The moved text left an empty entry at the front of the redo list, which goes here. The undo
    // list is then cut to its limit at the old end.
    cell->RedoList.pop_front();
    while (cell->UndoList.size() > kMaxUndoTexts)
        cell->UndoList.pop_back();
    if (!restored) {
        Log()->Write(LOG_ERROR, "CEntityDataMgr::CellRedo LoadCellInfoFromString Failed! CellHandle:%u", cellHandle);
        return 0;
    }
    ShowRebuiltLocked(*cell, std::move(restored), "CEntityDataMgr::CellRedo");
    // As after an undo the top text is brought up to date, and a step that brought cells is kept
    // under the new text, so it can be undone again with its cells.
    KeepShownOnTopLocked(cellHandle);
    return 1;
}

// ---- changes ----

bool CEntityDataMgr::IsModified() const
{
    // Compares counts and not contents. With 7 saved, an edit gives 8 and its undo 9, so the
    // document still counts as modified although it looks as it did.
    return m_changeCount.load() != m_savedChangeCount.load();
}

// Takes the count that held when the saved copy was made and not the present one. If the copy was
// made at 7 and an edit during the writing raised it to 8, the document rightly stays modified.
void CEntityDataMgr::SetUnmodified(uint64_t changeCount)
{
    m_savedChangeCount.store(changeCount);
}

// Counts a change made outside the guards. It takes no lock, so it can also be called while one is
// held.
void CEntityDataMgr::NoteChange()
{
    m_changeCount.fetch_add(1);
}

}  // namespace Travine
