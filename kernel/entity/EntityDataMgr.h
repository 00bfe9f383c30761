#pragma once
// The store of one document's layout: it owns the cells and, through them, every entity, and
// keeps each cell's undo history as whole-cell snapshots (cell-list JSON).
//
// Thread safety: one reader/writer lock per manager, shared for lookups and exclusive for
// changes, held for one operation. It is not recursive: an operation called from inside a
// ReadCell/EditCell/EditEntity callback on the same thread is refused with a log line instead of
// deadlocking. Stored records never leave the lock: lookups hand out deep copies, and callers
// that must work on stored records pass a function that runs under the lock.
//
// References between cells never form a cycle: CreateInstance, AddEntityToCell,
// SetEntityAttribute, undo and redo refuse a reference that would close one (logged); walks
// through references stop at a cell already on their path.
//
// History: a cell whose UndoList is empty (a cell read from GDSII or CIF, a group cell) gets its
// first snapshot from the first operation that changes it, before the change, so that change
// can be undone; cells never changed (or only marked by a pick) cost nothing.

#include "entity/EntityStruct.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Travine {

// Array-copy request of MatrixCopy. Spaces in micrometres.
struct MatrixCopyParam {
    uint32_t RowCount = 1;
    uint32_t ColumnCount = 1;
    double RowSpace = 0.0;
    double ColumnSpace = 0.0;
    double ColumnDoseStep = 0.0;
    double RowDoseStep = 0.0;
    int32_t DoseMode = 0;      // 1 add the steps, 2 multiply by them, other: dose unchanged
    int32_t Direction = 0;     // 0 up-left, 1 up-right, 2 down-left, other down-right
};

class CEntityDataMgr {
public:
    CEntityDataMgr() = default;
    ~CEntityDataMgr() = default;
    CEntityDataMgr(const CEntityDataMgr&) = delete;
    CEntityDataMgr& operator=(const CEntityDataMgr&) = delete;

    // ---- cells ----
    // New cell "CellN" (first free N) with a new handle and its first snapshot; linear in the
    // number of cells.
    bool CreateCell(uint32_t& cellHandle, std::string& cellName);
    // Removes the cell and every reference to it in other cells (each such cell is snapshotted).
    // True also when no cell has the handle, as long as the list is not empty.
    bool DeleteCell(uint32_t cellHandle);
    // Renames the cell and the InstanceName of every reference to it; refused when another cell
    // already has the name. Every changed cell is snapshotted.
    bool RenameCell(uint32_t cellHandle, const std::string& newName);
    void ClearAllCell();
    // One cell brought in from elsewhere (a mark file), as ImportCells placed it.
    struct ImportedCell {
        uint32_t SourceHandle = 0;
        std::string SourceName;
        uint32_t Handle = 0;
        std::string CellName;
        bool Reused = false;  // a cell already here stands for it
    };
    // Appends cells brought in from another file as one change: each takes a new handle (its
    // shapes too, so none meets a handle the counter gives later) and
    // keeps its name unless a cell here has it (then the first free "CellN"); their references,
    // which must point only at each other by the handles they carry, are pointed at the new
    // handles and names. A cell that an earlier import brought (or one such a cell places) and
    // that still holds what a cell of the set holds, cells it places included, stands for it
    // instead of a copy (Reused), unless it places the destination cell (0: none), where the
    // records that place the set are to go. imported receives one line per cell, in the given
    // order. Refused (false, logged, nothing added): a reference to a cell outside the set, a set
    // that would close a cycle, or more entities to add than the entity limit.
    bool ImportCells(std::vector<std::unique_ptr<STRUCT_CELL>> cells, std::vector<ImportedCell>& imported,
                     uint32_t destination = 0);
    // Takes ownership of the cells, replacing the list (cells held before are destroyed).
    bool SetCellList(std::vector<std::unique_ptr<STRUCT_CELL>> cells);
    size_t GetCellCount() const;
    // Appends deep copies of all cells in list order.
    void GetAllCellCopy(std::vector<STRUCT_CELL>& cells) const;
    // As GetAllCellCopy, but the copies leave out the undo and redo texts (a save writes the
    // cells, not their history, which may be many times their size).
    void CopyAllCellsWithoutHistory(std::vector<STRUCT_CELL>& cells) const;
    // Appends (CellName, Handle) per cell in list order.
    void GetAllCellInfo(std::vector<std::pair<std::string, uint32_t>>& info) const;
    // A deep copy of the cell, owned by the caller; null (logged) for handle 0 or no cell.
    std::unique_ptr<STRUCT_CELL> GetCellByHandle(uint32_t cellHandle) const;
    // As GetCellByHandle, but the copy leaves out the undo and redo texts: for copies that are
    // drawn, measured or placed (the box and hit test of a reference), whose cost must not grow
    // with the cell's history.
    std::unique_ptr<STRUCT_CELL> CopyCellWithoutHistory(uint32_t cellHandle) const;
    // For drawing or measuring a cell of many shapes without copying them: when the cell holds
    // shapes only (no references, no nested cells), its own fields without entities or history
    // (CloneCellHead), with the box that CCellMath::GetBox gives for a copy of it and the number
    // of its entities, all taken under the shared lock. Null, with nothing logged, when there is
    // no such cell or it holds anything else (a reference's box needs this manager: copy the
    // cell then).
    std::unique_ptr<STRUCT_CELL> MeasureShapeCell(uint32_t cellHandle, EntityBox& box, size_t& count) const;
    // Runs fn on the stored cell under the shared lock; false (logged) when there is no cell.
    // fn must not call this manager nor ask for the box or hit test of a reference.
    bool ReadCell(uint32_t cellHandle, const std::function<void(const STRUCT_CELL&)>& fn) const;
    // Runs fn on every stored cell in list order under the shared lock (same rules as ReadCell).
    void ForEachCell(const std::function<void(const STRUCT_CELL&)>& fn) const;
    // Runs fn on the stored cell under the exclusive lock (same rules). No snapshot is taken.
    bool EditCell(uint32_t cellHandle, const std::function<void(STRUCT_CELL&)>& fn);
    // As EditCell, for changes that no snapshot holds (the IsPick marks of a pick): a cell
    // without history is not given its first snapshot, so picking costs no snapshot.
    bool MarkCell(uint32_t cellHandle, const std::function<void(STRUCT_CELL&)>& fn);

    // ---- entities ----
    // Appends the entity; on success the manager owns it (entity is left empty). On failure
    // the entity stays with the caller. Refused (logged): a value the layout cannot hold
    // (EntityLimits.h), a reference to no cell or one that would close a cycle. A reference
    // added takes the current name of its cell (in the import's form when it has that form).
    bool AddEntityToCell(uint32_t cellHandle, std::unique_ptr<STRUCT_ENTITY>&& entity);
    // What an edit of several records of one cell came to.
    struct RecordsEdit {
        size_t Done = 0;           // records added or replaced
        size_t Refused = 0;        // left out: the cell cannot hold them (logged)
        uint32_t PlacingCell = 0;  // a cell placing this one would have come to reach beyond the layout
        bool Failed = false;       // no such cell, or its history could not take the step
        bool Ok() const { return PlacingCell == 0 && !Failed; }
    };
    // Adds the records in order as one edit, the one road of every add: each is checked as
    // AddEntityToCell says; a refused one is left in its slot (skipRefused) or refuses the edit.
    // Then no cell placing this one, directly or through others, may come to reach beyond the
    // layout with all of them added (one walk for the edit). A refused edit, a placing cell or a
    // failure adds none. With snapshot the edit ends as one history step, and a step that cannot
    // be taken takes it back. Added records leave their slots empty; operation names the log lines.
    RecordsEdit AddEntitiesToCell(uint32_t cellHandle, std::vector<std::unique_ptr<STRUCT_ENTITY>>& records,
                                  bool skipRefused, bool snapshot,
                                  const char* operation = "CEntityDataMgr::AddEntitiesToCell");
    // Puts each record in place of the stored entity of its handle and kind (a transform in
    // place), as one edit under the same rules: a record that would reach beyond the layout, or
    // a cell placing this one that would come to, changes none. The replaced records are handed
    // back in the slots; records whose entity is gone stay and are not counted.
    RecordsEdit ReplaceEntitiesInCell(uint32_t cellHandle, std::vector<std::unique_ptr<STRUCT_ENTITY>>& records,
                                      bool snapshot, const char* operation = "CEntityDataMgr::ReplaceEntitiesInCell");
    // A copy of the entity owned by the caller, or null.
    std::unique_ptr<STRUCT_ENTITY> GetEntityFromCell(uint32_t cellHandle, uint32_t entityHandle) const;
    // Runs fn on the stored entity under the exclusive lock; false when cell or entity is missing.
    // fn may change geometry but not EntityType or Handle.
    bool EditEntity(uint32_t cellHandle, uint32_t entityHandle, const std::function<void(STRUCT_ENTITY&)>& fn);
    // 1-based position, 0 when missing.
    uint32_t GetEntityOrderInCell(uint32_t cellHandle, uint32_t entityHandle) const;
    // The common fields of the removed entity (EntityType 0 when the cell holds no such entity)
    // and whether the cell was found.
    std::pair<STRUCT_ENTITY, bool> DeleteEntityFromCell(uint32_t cellHandle, uint32_t entityHandle);
    // Copies the record's fields onto the stored entity of the same handle and kind and moves it
    // to the given 1-based order (0 first, at or beyond the count last). Refused as
    // AddEntityToCell refuses, and a reference whose name is not its cell's. With snapshot the
    // change ends with a snapshot, and a snapshot that cannot be taken takes the change back:
    // false then leaves the cell as it was. A record the entity already holds, at its place, is
    // no change (no snapshot, not counted); changed, when given, tells which it was.
    bool SetEntityAttribute(uint32_t cellHandle, const STRUCT_ENTITY& record, uint32_t order, bool snapshot = false,
                            bool* changed = nullptr);

    // ---- references, groups, array copies ----
    // The most entities that one array copy or one ungrouping may create; a request over it
    // (rows x columns, or elements x the referenced cell's entity count) is refused with a log
    // line before anything is allocated, and the document stays as it was.
    static constexpr uint64_t kDefaultEntityLimit = 10'000'000;
    // The most handles one request of the editor draws: an array copy, an ungrouping or an import
    // makes at most kDefaultEntityLimit entities, a group two records more. Each such request
    // draws its handles as one block first (CHandleBlock) and is refused whole, the counter where
    // it was, when the block cannot be had; a project opened keeps at least this many free.
    static constexpr uint64_t kMostHandlesPerRequest = kDefaultEntityLimit + 2;
    void SetEntityLimit(uint64_t limit) { m_entityLimit.store(limit); }
    uint64_t GetEntityLimit() const { return m_entityLimit.load(); }

    // Stores a copy of the record in the cell, resolving CellHandle by InstanceName among the
    // other cells (which counts the reference). A name that is the holding cell's own or no
    // cell's is refused (logged), as AddEntityToCell refuses. With snapshot the creation ends
    // with a snapshot, and one that cannot be taken undoes the creation (false).
    bool CreateInstance(uint32_t cellHandle, const STRUCT_INSTANCE& instance, bool snapshot = false);
    int AddCellReference(uint32_t cellHandle);
    // Moves the entities into a new group cell and puts an identity reference in their place.
    int CreateGroup(uint32_t cellHandle, const std::vector<uint32_t>& entityHandles);
    // Dissolves references into placed copies of their cells' entities. A copy keeps the handle
    // of its member only while no other entity of the cell has it (so a group's members come
    // back unchanged); otherwise it takes a new one. A handle listed twice is dissolved once.
    // A copy that would hold a value the layout cannot (EntityLimits.h) refuses the whole
    // request, and the cell stays as it was.
    // reason (when given) receives what the user is told of a refusal that has one
    // (kExhaustedText, kBeyondLayoutMessage), or is emptied.
    bool DestroyGroup(uint32_t cellHandle, const std::vector<uint32_t>& entityHandles, std::string* reason = nullptr);
    // Array copies of the listed entities, as one change with one snapshot. The request is
    // checked as a whole before anything is copied: every entity must be in the cell and
    // entities x rows x columns must stay within the entity limit, and no copy may be moved
    // beyond what the layout holds; a refusal, or running out of memory on the way, leaves the
    // cell as it was.
    // reason as for DestroyGroup.
    bool MatrixCopy(uint32_t cellHandle, const std::vector<uint32_t>& entityHandles, const MatrixCopyParam& param,
                    std::string* reason = nullptr);
    bool MatrixCopy(uint32_t cellHandle, uint32_t entityHandle, const MatrixCopyParam& param);

    // ---- layers of a cell ----
    bool GetAvailableLayerID(uint32_t cellHandle, uint32_t& layerId) const;
    bool FindAllLayerID(uint32_t cellHandle, std::set<uint32_t>& layerIds) const;
    // Walk into referenced cells; every changed cell is snapshotted (each has its own undo).
    // otherCells, when given, receives in list order the names of the changed cells other than
    // cellHandle, so the user can be told where else to undo.
    bool DeleteAllEntityByLayerID(uint32_t cellHandle, uint32_t layerId, std::vector<std::string>* otherCells = nullptr);
    bool MergeLayer(uint32_t cellHandle, const std::vector<uint32_t>& layerIds, uint32_t targetLayerId,
                    std::vector<std::string>* otherCells = nullptr);

    // ---- undo and redo ----
    // Pushes a snapshot of the cell (at most 11 texts) and empties its redo list. Takes no
    // lock: for cells no manager holds yet (the project reader) or inside the manager.
    static bool GenerateUndoList(STRUCT_CELL* cell);
    bool SaveCellInfo(uint32_t cellHandle);
    int ChangeCellInfo(uint32_t cellHandle);
    // After a save: restarts the cell's history at the state written (written: the copy that was
    // saved, taken when the change count was writtenChangeCount). A cell changed since keeps its
    // present state on top of the written one, so one undo gives the file's content; otherwise
    // the history is the one text of the cell. 1 done, 0 (logged) with the history unchanged.
    int RestartHistoryAt(uint32_t cellHandle, const STRUCT_CELL& written, uint64_t writtenChangeCount);
    // The cells that the cell's last history step brought into the document (a mark's cells,
    // the group of a paste as a group): an undo of that step takes those that no cell places
    // then out of the document, and its redo brings them back as they were.
    void NoteBroughtCells(uint32_t cellHandle, std::vector<uint32_t> handles);
    bool IsCellCanUndo(uint32_t cellHandle) const;
    bool IsCellCanRedo(uint32_t cellHandle) const;
    // Replace the cell by the previous or next snapshot (1 done, 0 refused with a log line). A
    // snapshot naming the cell as another cell is now named is refused, as RenameCell refuses
    // that name; once a snapshot is shown, every reference carries its target's current name.
    // References of the snapshot to cells deleted since are dropped (logged). The history texts
    // are moved, never copied; running out of memory refuses the step and changes nothing.
    // A step that would carry the cell, or a cell placing it, beyond the layout is refused as
    // the edits refuse it (reason, when given, receives kBeyondLayoutMessage), the cell and its
    // history as they were.
    int CellUndo(uint32_t cellHandle, std::string* reason = nullptr);
    int CellRedo(uint32_t cellHandle, std::string* reason = nullptr);

    // ---- changes since the last save ----
    // Every operation that may change a stored cell counts one change when it ends, a refused
    // one too; reads, pick marks, history snapshots and replacing the whole list (a file read)
    // do not. Thread-safe.
    uint64_t GetChangeCount() const { return m_changeCount.load(); }
    // True when a change was counted after the count last given to SetUnmodified (a new manager
    // is unmodified).
    bool IsModified() const;
    // The cells as they were at that count are what a file holds now.
    void SetUnmodified(uint64_t changeCount);
    void SetUnmodified() { SetUnmodified(GetChangeCount()); }
    // Counts a change of something stored beside the cells (a work area).
    void NoteChange();

    // True the first time it is asked: a pass of drawing or measuring that had to outline part
    // of the document says so once per document.
    bool TakeFirstPassBudgetNotice() { return !m_passBudgetNoticed.exchange(true); }

    // The box that the cell's content covers in its own coordinates, references placed with
    // ReferenceExtent (EntityLimits.h); each cell below is measured once. Inverted (Empty) for an
    // empty cell or no cell.
    EntityBox GetCellExtent(uint32_t cellHandle) const;
    // Extents of cells by handle, as GetCellExtent gives them.
    using ExtentMap = std::unordered_map<uint32_t, EntityBox>;
    // The names of the cells, in list order, whose content reaches beyond what the layout holds
    // (IsWithinLayout): what a project written before placed geometry was checked may hold.
    std::vector<std::string> FindCellsBeyondLayout() const;
    // The cell and every cell that places it, directly or through others, whose content
    // reaches beyond the layout (handles, in list order): a change inside a cell moves what
    // each of them places.
    std::vector<uint32_t> FindPlacingCellsBeyondLayout(uint32_t cellHandle) const;

    // A cell placing this one, directly or through others (not the cell itself), that would
    // come to reach beyond the layout once the cell also covers the box (nanometres, in the
    // cell's coordinates); 0 when none, or when no other cell places it. One walk of every
    // reference: an action of many records asks once, with the box of all it adds.
    uint32_t FindPlacingCellLeft(uint32_t cellHandle, const EntityBox& added) const;

    // True when a reference from the holding cell to the target cell would close a cycle.
    bool WouldCloseCycle(uint32_t holderHandle, uint32_t targetHandle) const;

private:
    class SharedGuard;
    class ExclusiveGuard;

    std::unique_ptr<STRUCT_CELL> CopyCell(uint32_t cellHandle, bool withHistory) const;
    const STRUCT_CELL* FindCell(uint32_t cellHandle) const;
    STRUCT_CELL* FindCell(uint32_t cellHandle);
    static const STRUCT_ENTITY* FindEntityInCell(const STRUCT_CELL& cell, uint32_t entityHandle);
    static STRUCT_ENTITY* FindEntityInCell(STRUCT_CELL& cell, uint32_t entityHandle);
    std::string GenerateCellName(bool isGroup) const;
    static STRUCT_ENTITY RemoveEntity(STRUCT_CELL& cell, uint32_t entityHandle);
    bool ReachesLocked(uint32_t fromHandle, uint32_t toHandle) const;
    bool CellClosesCycleLocked(const STRUCT_CELL& cell) const;
    void SnapshotCells(const std::set<STRUCT_CELL*>& cells, const char* operation);
    // Appends (when names is given) the names of the changed cells other than cellHandle.
    void NameOtherCellsLocked(const std::set<STRUCT_CELL*>& changed, uint32_t cellHandle,
                              std::vector<std::string>* names) const;
    // The first snapshot of a cell with an empty history, taken before its first change. False
    // (logged) when it cannot be taken: the change is then refused.
    static bool EnsureHistory(STRUCT_CELL& cell, const char* operation);
    // The last checks of an edit of several records: no cell placing this one came to reach
    // beyond the layout (holder, 0 for none; logged), and the cell has its first snapshot.
    // False fills edit.
    static bool MayEditLocked(STRUCT_CELL& cell, uint32_t holder, const char* operation, RecordsEdit& edit);
    // Undo and redo: the cell rebuilt from a snapshot text, ready to replace the stored one, or
    // null (logged). unreadable tells a text that cannot be read from a refusal.
    // beyond tells a step that would carry the cell or a cell placing it beyond the layout.
    std::unique_ptr<STRUCT_CELL> RebuildLocked(const STRUCT_CELL& current, const std::string& text,
                                               const char* operation, bool& unreadable, bool& beyond) const;
    void ShowRebuiltLocked(STRUCT_CELL& current, std::unique_ptr<STRUCT_CELL> rebuilt, const char* operation);
    // After an undo or redo: the history's top text becomes what the cell shows, when showing it
    // changed it (references to cells deleted since dropped, names that followed their cells), so
    // the next step starts from what the user sees.
    void KeepShownOnTopLocked(uint32_t cellHandle);
    // Undo and redo: whether the cell rebuilt from a snapshot may replace the stored one (its
    // name must not be another cell's), and the names that follow from it once it has.
    bool CanRestoreLocked(const STRUCT_CELL& current, const STRUCT_CELL& restored, const char* operation) const;
    // shownName: the cell's name before the restored one took its place.
    void AlignReferenceNamesLocked(STRUCT_CELL& restored, const std::string& shownName);
    // Whether the record may be stored in the cell: its values (EntityLimits.h) and, for a
    // reference, an existing cell that does not close a cycle. Logged under operation.
    // placingCells: also the cells that place this one, directly or through others.
    bool CheckRecordLocked(const STRUCT_ENTITY& record, uint32_t cellHandle, const char* operation,
                           bool placingCells = false) const;
    // Cell extents measured during one operation, by cell handle.
    using ExtentMemo = ExtentMap;
    EntityBox CellExtentLocked(uint32_t cellHandle, ExtentMemo& memo) const;
    // The field the record cannot hold (FindInvalidField), or "Extent" when what it places
    // reaches beyond the layout; null when it may be stored.
    const char* FindBeyondLayoutLocked(const STRUCT_ENTITY& record, ExtentMemo& memo) const;
    // The cell and every cell that places it, directly or through others.
    std::unordered_set<uint32_t> PlacingCellsLocked(uint32_t cellHandle) const;
    // Whether a cell placing this one would come to reach beyond the layout once the cell also
    // holds the records (logged under operation, naming that cell).
    bool PlacesBeyondLocked(uint32_t cellHandle, const std::vector<std::unique_ptr<STRUCT_ENTITY>>& records,
                            ExtentMemo& memo, const char* operation) const;
    // ImportCells: per cell of the set, the handle of the cell here that stands for it, or 0.
    std::vector<uint32_t> FindReusableCellsLocked(const std::vector<std::unique_ptr<STRUCT_CELL>>& cells,
                                                  uint32_t destination) const;
    // FindPlacingCellLeft under the lock.
    uint32_t FindPlacingCellLeftLocked(uint32_t cellHandle, const EntityBox& added) const;
    // As FindPlacingCellLeftLocked, with the extent the cell will cover (extentAfter) given; the
    // cell itself when that extent reaches beyond the layout and the present one does not. Every
    // edit's last check, and undo's and redo's.
    uint32_t FindPlacingCellLeftAfterLocked(uint32_t cellHandle, const EntityBox& extentAfter) const;
    // The cells holding references, by the cell they place: kept between operations while no
    // change could have moved a reference (see ExclusiveGuard), so an add into a cell nothing
    // places costs no walk of the document.
    using HolderMap = std::unordered_map<uint32_t, std::vector<uint32_t>>;
    const HolderMap& HoldersLocked() const;
    // The box the record covers where it lies: ShapeExtent, or for a reference ReferenceExtent of
    // its cell's extent (measured into memo).
    EntityBox RecordExtentLocked(const STRUCT_ENTITY& record, ExtentMemo& memo) const;
    bool ReplaceCell(uint32_t cellHandle, std::unique_ptr<STRUCT_CELL> cell);
    bool RunOnCell(const char* operation, uint32_t cellHandle, const std::function<void(STRUCT_CELL&)>& fn,
                   bool firstSnapshot);
    // The handle index behind FindCell. Whatever adds, removes or replaces a stored cell, or may
    // change a stored cell's handle, keeps it current through these.
    void AppendCellLocked(std::unique_ptr<STRUCT_CELL> cell);
    void ReindexCellsLocked();

    mutable std::shared_mutex m_lock;
    std::vector<std::unique_ptr<STRUCT_CELL>> m_cells;
    // Cells by handle: for each handle the first cell of the list that has it, as a walk of the
    // list would find it.
    std::unordered_map<uint32_t, STRUCT_CELL*> m_cellIndex;
    // The cells ImportCells added (handles; some may be gone since).
    std::unordered_set<uint32_t> m_importedCells;
    std::atomic<uint64_t> m_entityLimit{kDefaultEntityLimit};
    std::atomic<bool> m_passBudgetNoticed{false};
    std::atomic<uint64_t> m_changeCount{0};
    std::atomic<uint64_t> m_savedChangeCount{0};
    // Per cell, the steps that brought cells (NoteBroughtCells), by the hash of the step's text,
    // with the cells their undo took out of the document.
    struct BroughtStep {
        size_t TextHash = 0;
        std::vector<uint32_t> Handles;
        std::vector<std::unique_ptr<STRUCT_CELL>> Parked;
    };
    std::unordered_map<uint32_t, std::vector<BroughtStep>> m_brought;
    // After an undo of the cell's step whose text was text: its brought cells no cell places go.
    void ParkBroughtCellsLocked(uint32_t cellHandle, const std::string& text);
    // Before a redo of that step: they come back (false, logged, when a cell took a name of theirs).
    bool UnparkBroughtCellsLocked(uint32_t cellHandle, const std::string& text);
    mutable std::mutex m_holdersMutex;  // builds of m_holders under the shared lock
    mutable HolderMap m_holders;
    mutable bool m_holdersValid = false;
};

}  // namespace Travine
