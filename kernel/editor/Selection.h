#pragma once
// The selected entities of one cell view (their handles, in the order they were added) and the
// view's copy list (records it owns, filled by copy and cut, pasted back with new handles).
//
// Stored records are read and changed only inside data-manager calls: every operation over the
// handle list makes one pass over the cell under one call (or over one copy of the cell taken
// without its history), with a hash index beside the ordered list, so its cost grows with the
// cell, never with cell size times selection size. Log lines and their order are those of the
// per-handle operations. Each change of a cell ends with an undo snapshot. Used on the
// user-interface thread; no lock of its own.

#include "editor/CoordinateTrans.h"
#include "entity/EntityDataMgr.h"
#include "entity/GeomPrimitives.h"
#include "entity/LayerTable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace Travine {

class CEntityDisplay;

using EntityRecordList = std::vector<std::unique_ptr<STRUCT_ENTITY>>;

class CSelection {
public:
    CSelection() = default;
    CSelection(const CSelection&) = delete;
    CSelection& operator=(const CSelection&) = delete;

    // ---- the handle list ----
    // Appends the handle; false (logged) when it is already listed.
    bool AddToSelection(uint32_t entityHandle);
    bool IsInSelection(uint32_t entityHandle) const { return m_index.count(entityHandle) != 0; }
    bool IsSelectionEmpty() const { return m_handles.empty(); }
    const std::vector<uint32_t>& GetHandleList() const { return m_handles; }
    void ResetHandleList();
    void ClearCopyList();
    void ClearAll();
    // Clears the IsPick marks of the listed entities when asked, then empties the list.
    void ClearSelection(bool clearMarks, CEntityDataMgr* dataMgr, CEntityDisplay* display);
    // Box of the selected entities without points and other extentless ones; the zero box when
    // nothing with an extent is selected.
    EntityBox GetBox(CEntityDataMgr* dataMgr, CEntityDisplay* display) const;

    // ---- transforms of the selected entities, then a snapshot; one that would carry an entity
    // or what it places beyond what the layout holds (EntityLimits.h) changes none, is logged
    // and gives false (kBeyondLayoutMessage tells the user) ----
    bool Mirror(const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2, CEntityDataMgr* dataMgr, CEntityDisplay* display);
    bool Move(const STRUCT_POINT2D& from, const STRUCT_POINT2D& to, CEntityDataMgr* dataMgr, CEntityDisplay* display);
    bool Rotate(const STRUCT_POINT2D& center, double angle, CEntityDataMgr* dataMgr, CEntityDisplay* display);
    bool Scale(const STRUCT_POINT2D& center, double factor, CEntityDataMgr* dataMgr, CEntityDisplay* display);
    // Transformed copies with new handles, added to the target cell; the sources stay selected.
    bool CopyAndMirror(uint32_t targetCell, const STRUCT_POINT2D& p1, const STRUCT_POINT2D& p2,
                       CEntityDataMgr* dataMgr, CEntityDisplay* display);
    bool CopyAndMove(uint32_t targetCell, const STRUCT_POINT2D& from, const STRUCT_POINT2D& to,
                     CEntityDataMgr* dataMgr, CEntityDisplay* display);
    bool CopyAndRotate(uint32_t targetCell, const STRUCT_POINT2D& center, double angle, CEntityDataMgr* dataMgr,
                       CEntityDisplay* display);
    bool CopyAndScale(uint32_t targetCell, const STRUCT_POINT2D& center, double factor, CEntityDataMgr* dataMgr,
                      CEntityDisplay* display);
    // Paints unmarked copies of the selected entities moved by the matrix (previews).
    void DrawEntityByMatrix(DrawSurface* dc, const SurfaceRect& rect, DrawSurface* apBufferGraph,
                            const CCoordinateTrans* trans, const CLayerTable* layers, CEntityDataMgr* dataMgr,
                            CEntityDisplay* display, const CMatrix3& matrix, int32_t drawState) const;

    // ---- edit actions ----
    void CopySelection(CEntityDataMgr* dataMgr, CEntityDisplay* display);
    void CutSelection(CEntityDataMgr* dataMgr, CEntityDisplay* display);
    // Removes the selected entities, stopping at the first that is missing (what was removed
    // before stays removed and is snapshotted). On success the view is rebuilt and shown.
    bool DeleteFromSelection(DrawSurface* dc, const SurfaceRect& rect, CEntityDataMgr* dataMgr, CEntityDisplay* display);
    // Adds the copy list to the view's cell with new handles, moved by (-2000 n, -2000 n) for n
    // records. A reference places the cell it placed when copied, under that cell's current
    // name: within the document it was copied in found by handle, from another document by
    // name (an import's "instance" + name understood). A reference whose cell is not there, and
    // a record the cell refuses, is left out and logged; message (when given) then says how many
    // ("N 个引用的单元不存在，未粘贴"), and is emptied when everything was pasted.
    void PasteSelection(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string* message = nullptr);
    void PasteAndGroup(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string* message = nullptr);
    bool Group(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string& error);
    bool UnGroup(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string& error);
    bool MatrixCopy(CEntityDataMgr* dataMgr, CEntityDisplay* display, const MatrixCopyParam& param, std::string& error);
    // The kind code and attribute text of the entity selected first; 14 when none.
    uint32_t GetEntityAttribute(CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string& json) const;
    // Stores the text's record and snapshots the cell as one change; false (logged) leaves the
    // cell as it was.
    bool SetEntityAttribute(uint32_t entityType, const std::string& json, CEntityDataMgr* dataMgr,
                            CEntityDisplay* display);

    // ---- exchange with the clipboard ----
    // Replaces the copy list by unmarked copies of the records, noting the document they came
    // from (0: none, as for records loaded from a file).
    void TakeCopiesFrom(const EntityRecordList& records, uint32_t sourceDocument);
    // Appends unmarked copies of the copy list to the records.
    void CopiesToBoard(EntityRecordList& records) const;
    const EntityRecordList& GetCopyList() const { return m_copyList; }
    // The document the copy list was copied in (0: none).
    uint32_t GetCopySourceDocument() const { return m_copySourceDocument; }

private:
    template <typename Apply>
    bool TransformInPlace(const char* name, CEntityDataMgr* dataMgr, CEntityDisplay* display, Apply&& apply);
    template <typename Apply>
    bool TransformCopies(const char* name, uint32_t targetCell, CEntityDataMgr* dataMgr, CEntityDisplay* display,
                         Apply&& apply);
    void Paste(const char* name, bool group, CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string* message);

    std::vector<uint32_t> m_handles;
    std::unordered_set<uint32_t> m_index;
    EntityRecordList m_copyList;
    uint32_t m_copySourceDocument = 0;
};

}  // namespace Travine
