#pragma once
// The editor's one clipboard: records copied or cut in any cell view of any document, pasted
// with new handles into any view's cell. It keeps the number of the document its records were
// copied in, so that references pasted elsewhere are pointed at that document's cell of the
// same name. Creation is thread-safe; the list is used on the user-interface thread only.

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
    // Fills the clipboard with unmarked copies of the first cell's entities on the given layer,
    // with new handles (the cells are the caller's).
    void ToCopyBoard(const std::vector<STRUCT_CELL*>& cells, int32_t layerId);
    void Clear();
    bool HasContent() const { return !m_list.empty(); }
    const EntityRecordList& GetRecords() const { return m_list; }

    CopyBoardAcrossCell(const CopyBoardAcrossCell&) = delete;
    CopyBoardAcrossCell& operator=(const CopyBoardAcrossCell&) = delete;

private:
    CopyBoardAcrossCell() = default;

    EntityRecordList m_list;
    uint32_t m_sourceDocument = 0;
};

}  // namespace Travine
