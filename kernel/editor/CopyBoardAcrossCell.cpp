#include "editor/CopyBoardAcrossCell.h"

#include "Common/Log/KernelLog.h"
#include "entity/EntityHandleCounter.h"

namespace Travine {

CopyBoardAcrossCell* CopyBoardAcrossCell::GetInstance()
{
    static CopyBoardAcrossCell instance;
    return &instance;
}

void CopyBoardAcrossCell::Copy(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display)
{
    if (selection == nullptr)
        return;
    selection->CopySelection(dataMgr, display);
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
    if (selection == nullptr)
        return;
    CKernelLog::GetInstance()->Write(LOG_INFO, "-------------------------CopyBoardAcrossCell::Paste");
    selection->TakeCopiesFrom(m_list, m_sourceDocument);
    selection->PasteSelection(dataMgr, display, message);
    CKernelLog::GetInstance()->Write(LOG_INFO, "+++++++++++++++++++++++++CopyBoardAcrossCell::Paste");
}

void CopyBoardAcrossCell::PasteAndGroup(CSelection* selection, CEntityDataMgr* dataMgr, CEntityDisplay* display,
                                        std::string* message)
{
    if (selection == nullptr)
        return;
    CKernelLog::GetInstance()->Write(LOG_INFO, "-------------------------CopyBoardAcrossCell::PasteAndGroup");
    selection->TakeCopiesFrom(m_list, m_sourceDocument);
    selection->PasteAndGroup(dataMgr, display, message);
    CKernelLog::GetInstance()->Write(LOG_INFO, "+++++++++++++++++++++++++CopyBoardAcrossCell::PasteAndGroup");
}

void CopyBoardAcrossCell::ToCopyBoard(const std::vector<STRUCT_CELL*>& cells, int32_t layerId)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const auto count = static_cast<unsigned>(cells.size());
    log->Write(LOG_INFO, "+++++++++++++++++++++++++CopyBoardAcrossCell::ToCopyBoard %u", count);
    Clear();
    if (cells.empty()) {
        log->Write(LOG_ERROR, "+++++++++++++++++++++++++CopyBoardAcrossCell::ToCopyBoard %u", count);
        return;
    }
    if (cells.front() == nullptr)
        return;
    CEntityHandleCounter* counter = CEntityHandleCounter::GetInstance();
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
}

void CopyBoardAcrossCell::Clear()
{
    m_list.clear();
    m_sourceDocument = 0;
}

}  // namespace Travine
