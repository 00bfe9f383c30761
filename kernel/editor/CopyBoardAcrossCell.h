#pragma once
// The editor's one clipboard: records copied or cut in any cell view of any document, pasted
// with new handles into any view's cell. It keeps the number of the document its records were
// copied in, so that references pasted elsewhere are pointed at that document's cell of the
// same name. Records loaded from a mark file come with the cells their first cell reaches: each
// paste brings copies of those cells into the document it goes to (under their own names, or a
// free one when a name is taken), and the pasted references place those copies; a cell an
// earlier paste brought that still holds the same content is placed again instead. Creation is
// thread-safe; the list is used on the user-interface thread only.

#include "editor/Selection.h"

#include <string>
#include <vector>

namespace Travine {

class CopyBoardAcrossCell {
public:
    static CopyBoardAcrossCell* GetInstance();

    void Copy(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display);
    void Cut(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display);
    // message: what was left out, as CSelection::PasteSelection says it.
    void Paste(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display, std::string* message = nullptr);
    void PasteAndGroup(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display,
                       std::string* message = nullptr);
    // Loads a mark for one insertion: unmarked copies of the first cell's entities on the given
    // layer, with new handles, and copies of the cells they reach through references (found by
    // handle, else by name; their shapes on the same layer). The cells are the caller's. The
    // next paste inserts the mark and gives the clipboard, and the view's copy list, back as
    // they were before the load: an insertion leaves what the operator copied.
    void ToCopyBoard(const std::vector<STRUCT_CELL*>& cells, int32_t layerId);
    void Clear();
    bool HasContent() const { return !m_list.empty(); }
    const EntityRecordList& GetRecords() const { return m_list; }

    CopyBoardAcrossCell(const CopyBoardAcrossCell&) = delete;
    CopyBoardAcrossCell& operator=(const CopyBoardAcrossCell&) = delete;

private:
    CopyBoardAcrossCell() = default;

    // Brings the carried cells into the view's document and gives the records to paste into the
    // destination cell, their references pointed at the copies (or at the cells an earlier
    // paste of the same content brought, CEntityDataMgr::ImportCells); null when they cannot be
    // brought (message says so). renamed receives "old→new" per renamed cell, added the cells
    // added.
    std::unique_ptr<EntityRecordList> BringCarriedCells(CEntityDataMgr* dataMgr, uint32_t destination,
                                                        std::vector<std::string>& renamed,
                                                        std::vector<uint32_t>& added);
    void PasteRecords(const char* name, bool group, CSelection* selection, CEntityDataMgr* dataMgr,
                      CEntityDisplay* display, std::string* message);

    EntityRecordList m_list;
    uint32_t m_sourceDocument = 0;
    // What the clipboard held when a mark was loaded for insertion; valid until that insertion.
    struct Held {
        EntityRecordList List;
        uint32_t SourceDocument = 0;
        bool Valid = false;
    };
    Held m_beforeMark;
    // Cells the records of a mark reach, with the handles their references use; and whether
    // some reference of the mark found no cell there.
    std::vector<std::unique_ptr<STRUCT_CELL>> m_cells;
    bool m_cellsIncomplete = false;
};

}  // namespace Travine
