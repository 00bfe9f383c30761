/*
 * Keeps one clipboard for the whole process, so that records copied in one cell view can be pasted
 * in another. Copy and cut let the selection collect its records and then take them over; a paste
 * hands them back to the target selection, which does the placing. The clipboard can instead be
 * loaded with a mark, a set of cells from a file, and the earlier clipboard is then set aside. The
 * next paste imports the cells the mark refers to, points its instances at them, and afterwards
 * brings the earlier clipboard back.
 */
#include "editor/CopyBoardAcrossCell.h"

#include "Common/Log/KernelLog.h"
#include "editor/EntityDisplay.h"
#include "entity/EntityHandleCounter.h"

#include <unordered_map>
#include <unordered_set>

namespace Travine {

CopyBoardAcrossCell* CopyBoardAcrossCell::GetInstance()
{
    // Built on the first call and shared by every caller from then on.
    static CopyBoardAcrossCell instance;
    return &instance;
}

void CopyBoardAcrossCell::Copy(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    if (selection == nullptr)
        return;
    selection->CopySelection(dataMgr, display);
    // Clearing comes after the selection has made its copies and before they are taken over. It
    // also drops a loaded mark and the clipboard set aside for it, so a new copy replaces both.
    Clear();
    selection->CopiesToBoard(m_list);
    m_sourceDocument = selection->GetCopySourceDocument();
}

void CopyBoardAcrossCell::Cut(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    if (selection == nullptr)
        return;
    selection->CutSelection(dataMgr, display);
    Clear();
    selection->CopiesToBoard(m_list);
    m_sourceDocument = selection->GetCopySourceDocument();
}

void CopyBoardAcrossCell::Paste(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display,
                                std::string* message)
{
    PasteRecords("Paste", false, selection, dataMgr, display, message);
}

void CopyBoardAcrossCell::PasteAndGroup(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display,
                                        std::string* message)
{
    PasteRecords("PasteAndGroup", true, selection, dataMgr, display, message);
}

namespace {

size_t CellSize(const CEntityDataMgr* dataMgr, uint32_t cell)
{
    size_t count = 0;
    dataMgr->ReadCell(cell, [&](const STRUCT_CELL& stored) { count = stored.EntityList.size(); });
    return count;
}

// The step of a paste that brought cells: those cells and, for a paste as a group, the group
// (placed by the last record of the cell) go with its undo and come back with its redo.
void NoteBrought(CEntityDataMgr* dataMgr, uint32_t cell, bool group, std::vector<uint32_t> brought)
{
    if (group)
        dataMgr->ReadCell(cell, [&](const STRUCT_CELL& stored) {
            if (!stored.EntityList.empty() && stored.EntityList.back()->EntityType == ENTITY_INSTANCE)
                brought.push_back(static_cast<const STRUCT_INSTANCE&>(*stored.EntityList.back()).CellHandle);
        });
    dataMgr->NoteBroughtCells(cell, std::move(brought));
}

}  // namespace

// Both kinds of paste run through here and differ only in the selection method called. The
// selection's own copies are the channel: the records are put there first, then pasted from there.
void CopyBoardAcrossCell::PasteRecords(const char* name, bool group, CSelection* selection, CEntityDataMgr* dataMgr,
                                       CEntityDisplay* display, std::string* message)
{
    if (selection == nullptr)
        return;
    CKernelLog* log = CKernelLog::GetInstance();
    log->WriteText(LOG_INFO, std::string("-------------------------CopyBoardAcrossCell::") + name);
    const uint32_t cell = display ? display->GetCellHandle() : 0;
    // A mark loaded for insertion goes in once; the view's copies and the clipboard come back.
    const bool mark = m_beforeMark.Valid;
    EntityRecordList viewCopies;
    const uint32_t viewSource = selection->GetCopySourceDocument();
    // Taken before the mark's records go into the selection, since they replace what the view had
    // copied.
    if (mark)
        selection->CopiesToBoard(viewCopies);
    const auto restore = [&] {
        if (!mark)
            return;
        selection->TakeCopiesFrom(viewCopies, viewSource);
        // Moved out before Clear, which resets the set-aside clipboard as well.
        Held before = std::move(m_beforeMark);
        Clear();
        m_list = std::move(before.List);
        m_sourceDocument = before.SourceDocument;
    };
    // An incomplete mark counts as carrying cells even when none were collected, so it reaches the
    // import branch and is refused with a message instead of being pasted with dangling
    // references.
    const bool carries = !m_cells.empty() || m_cellsIncomplete;
    auto paste = [&] {
        if (group)
            selection->PasteAndGroup(dataMgr, display, message);
        else
            selection->PasteSelection(dataMgr, display, message);
    };
    // A null display gives cell 0 and ends up here, so the import branch below can use the display
    // without testing it.
    if (!carries || cell == 0 || dataMgr == nullptr) {
        selection->TakeCopiesFrom(m_list, m_sourceDocument);
        paste();
    } else {
        std::vector<std::string> renamed;
        std::vector<uint32_t> added;
        const std::unique_ptr<EntityRecordList> records = BringCarriedCells(dataMgr, cell, renamed, added);
        if (!records) {
            log->WriteText(LOG_ERROR, std::string("CopyBoardAcrossCell::") + name +
                                          " Mark Cells Not Imported! CellHandle:" + std::to_string(cell));
            if (message)
                *message = "标记文件引用的单元无法导入，未插入标记";
        } else {
            // Read after the import and just before the paste, so a difference can only come from
            // placed records.
            const size_t before = CellSize(dataMgr, cell);
            selection->TakeCopiesFrom(*records, display->GetEntityOperationObjectID());
            paste();
            // Nothing placed them: the cells brought for it go again.
            if (CellSize(dataMgr, cell) == before) {
                // The list holds only cells newly added by this import. Reused cells belonged to
                // the document before and must stay.
                for (uint32_t handle : added)
                    dataMgr->DeleteCell(handle);
            } else {
                NoteBrought(dataMgr, cell, group, added);
                if (!renamed.empty() && message) {
                    std::string text = "标记中的单元与当前版图的单元同名，已改名导入：";
                    // Two renamed cells read as "A→A1、B→B1". This notice goes ahead of whatever
                    // the paste itself reported.
                    for (size_t i = 0; i < renamed.size(); ++i)
                        text += (i ? "、" : "") + renamed[i];
                    *message = message->empty() ? text : text + "\n" + *message;
                }
            }
        }
    }
    // Runs after a refused import too, so a mark is used up by one paste attempt whatever its
    // outcome.
    restore();
    log->WriteText(LOG_INFO, std::string("+++++++++++++++++++++++++CopyBoardAcrossCell::") + name);
}

// Imports clones of the carried cells and returns new records whose instances refer to the
// imported cells. Null means nothing may be pasted; an incomplete mark is turned away before the
// document is touched.
std::unique_ptr<EntityRecordList> CopyBoardAcrossCell::BringCarriedCells(CEntityDataMgr* dataMgr, uint32_t destination,
                                                                         std::vector<std::string>& renamed,
                                                                         std::vector<uint32_t>& added)
{
    if (m_cellsIncomplete)
        return nullptr;
    std::vector<std::unique_ptr<STRUCT_CELL>> copies;
    copies.reserve(m_cells.size());
    for (const auto& carried : m_cells)
        copies.push_back(CloneCellWithoutHistory(*carried));
    std::vector<CEntityDataMgr::ImportedCell> imported;
    if (!dataMgr->ImportCells(std::move(copies), imported, destination))
        return nullptr;
    // Maps a handle from the mark's file to its import result. The pointers lead into the imported
    // vector, which must not change while the map is in use.
    std::unordered_map<uint32_t, const CEntityDataMgr::ImportedCell*> bySource;
    for (const auto& line : imported) {
        bySource.emplace(line.SourceHandle, &line);
        if (line.Reused)
            continue;  // already here, said before
        added.push_back(line.Handle);
        if (line.SourceName != line.CellName)
            renamed.push_back(line.SourceName + "→" + line.CellName);
    }
    auto records = std::make_unique<EntityRecordList>();
    for (const auto& record : m_list) {
        auto copy = CloneEntity(record.get());
        if (!copy)
            continue;
        if (copy->EntityType == ENTITY_INSTANCE) {
            auto& instance = static_cast<STRUCT_INSTANCE&>(*copy);
            const auto it = bySource.find(instance.CellHandle);
            if (it == bySource.end())
                continue;  // not carried: m_cellsIncomplete said so
            // If the mark's cell 7 was imported as 52, an instance of 7 now refers to 52 and takes
            // the name that cell ended up with, which may differ from the one in the file.
            instance.CellHandle = it->second->Handle;
            instance.InstanceName = it->second->CellName;
        }
        records->push_back(std::move(copy));
    }
    return records;
}

void CopyBoardAcrossCell::ToCopyBoard(const std::vector<STRUCT_CELL*>& cells, int32_t layerId)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const auto count = static_cast<unsigned>(cells.size());
    log->Write(LOG_INFO, "+++++++++++++++++++++++++CopyBoardAcrossCell::ToCopyBoard %u", count);
    // When a second mark is loaded before the first was pasted, the clipboard already set aside is
    // kept, not the first mark. It must be moved out before Clear, which would discard it.
    Held before = m_beforeMark.Valid ? std::move(m_beforeMark) : Held{std::move(m_list), m_sourceDocument, true};
    Clear();
    m_beforeMark = std::move(before);
    if (cells.empty()) {
        log->Write(LOG_ERROR, "+++++++++++++++++++++++++CopyBoardAcrossCell::ToCopyBoard %u", count);
        return;
    }
    if (cells.front() == nullptr)
        return;
    CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
    // The first cell is the mark itself: its entities become the clipboard's records, with new
    // handles and the requested layer. The other cells matter only if an instance leads to them.
    for (const auto& entity : cells.front()->EntityList) {
        auto copy = CloneEntity(entity.get());
        if (!copy)
            continue;
        copy->IsPick = false;
        copy->LayerID = layerId;
        copy->Handle = counter->NextHandle();
        log->Write(LOG_INFO, "++CopyBoardAcrossCell::ToCopyBoard handle %u", copy->Handle);
        m_list.push_back(std::move(copy));
    }
    // The cells the mark places, found by handle as the file binds them, each carried once.
    std::unordered_map<uint32_t, const STRUCT_CELL*> byHandle;
    // With duplicate handles the first cell in the list wins.
    for (const STRUCT_CELL* cell : cells)
        if (cell)
            byHandle.try_emplace(cell->Handle, cell);
    std::unordered_set<uint32_t> carried;
    std::vector<uint32_t> pending;
    auto reach = [&](const EntityRecordList& list) {
        for (const auto& entity : list)
            if (entity && entity->EntityType == ENTITY_INSTANCE)
                pending.push_back(static_cast<const STRUCT_INSTANCE&>(*entity).CellHandle);
    };
    reach(m_list);
    while (!pending.empty()) {
        const uint32_t handle = pending.back();
        pending.pop_back();
        // Skipping handles already seen also ends the loop when cells refer to each other in a
        // circle. If the mark places 5, and 5 places 6 twice, then 6 is queued twice but carried
        // once.
        if (!carried.insert(handle).second)
            continue;
        const auto it = byHandle.find(handle);
        if (it == byHandle.end()) {
            log->Write(LOG_ERROR, "CopyBoardAcrossCell::ToCopyBoard Not Find Referenced Cell! InstanceCellHandle:%u",
                       handle);
            // The walk goes on so that each missing cell is logged, but the flag makes the later
            // paste refuse the whole mark.
            m_cellsIncomplete = true;
            continue;
        }
        auto copy = CloneCellWithoutHistory(*it->second);
        for (auto& entity : copy->EntityList)
            if (entity && entity->EntityType != ENTITY_INSTANCE)
                entity->LayerID = layerId;
        // Queues the cells nested one level deeper. This has to happen before the copy is moved
        // into the list.
        reach(copy->EntityList);
        m_cells.push_back(std::move(copy));
    }
}

void CopyBoardAcrossCell::Clear()
{
    m_beforeMark = Held{};
    m_list.clear();
    m_sourceDocument = 0;
    m_cells.clear();
    m_cellsIncomplete = false;
}

}  // namespace Travine
