/*
 * Turns mark-field commands into a change of the stored field followed by a report of that change.
 * A command first runs in m_MarkFieldInfo, which does its own locking; its result then decides
 * whether images are redrawn or closed and whether the listener hears of it. Builds report through
 * the images, picks and scan results through EventNotify. Init has to run on an object already
 * held by a shared_ptr, after which other kernel code reaches it through CMarkFieldMgr.
 */
#include "imaging/MarkFieldMgrImpl.h"

#include "Common/Log/KernelLog.h"
#include "exposure/ScanFieldAdjust.h"
#include "imaging/WriteFieldImageMgr.h"
#include "stage/StageControlMgr.h"

namespace Travine {

std::shared_ptr<CMarkFieldMgrImpl> CMarkFieldMgrImpl::GetInstance()
{
    static std::mutex guard;
    static std::shared_ptr<CMarkFieldMgrImpl> instance;
    // The lock covers the test and the creation together, so two first callers cannot each build a
    // manager. Creation does not run Init; that stays with the caller.
    std::lock_guard<std::mutex> lock(guard);
    if (!instance)
        instance = std::make_shared<CMarkFieldMgrImpl>(CScanFieldAdjust::GetInstance(), CStageControlMgr::GetInstance(),
                                                       nullptr);
    return instance;
}

CMarkFieldMgrImpl::CMarkFieldMgrImpl(CScanFieldAdjust* adjust, CStageControlMgr* stage, CWriteFieldImageMgr* images)
    : m_MarkFieldInfo(adjust, stage), m_pImages(images), m_pAdjust(adjust), m_pStage(stage)
{
}

bool CMarkFieldMgrImpl::Init()
{
    m_MarkFieldInfo.Init();
    // Registration follows the defaults, so code that finds the manager this way meets an
    // initialised field. shared_from_this fails when no shared_ptr owns the object.
    CMarkFieldMgr::SetInstance(shared_from_this());
    return true;
}

void CMarkFieldMgrImpl::SetTravineMarkFieldMgrUIEvent(std::shared_ptr<ITravineMarkFieldMgrUIEvent> listener)
{
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    m_pMarkFieldMgrUIEvent = std::move(listener);
}

void CMarkFieldMgrImpl::RefreshImages()
{
    if (m_pImages)
        m_pImages->RefreshAllWriteFieldImage();
}

int CMarkFieldMgrImpl::AutoCreateMarkField(uint16_t mode)
{
    // Stays false for a mode that matches neither build, so an unknown mode ends in the same
    // logged failure as a failed build.
    bool ok = false;
    if (mode == CMarkFieldInfo::MODE_AUTO_SINGLE)
        ok = m_MarkFieldInfo.AutoCreateSingleMarkField();
    else if (mode == CMarkFieldInfo::MODE_AUTO_MULTI)
        ok = m_MarkFieldInfo.AutoCreateMultiMarkField();
    if (!ok) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldMgr::AutoCreateMarkField Failed! AutoMarkMode:%u",
                                         unsigned(mode));
        return 0;
    }
    RefreshImages();
    return 1;
}

bool CMarkFieldMgrImpl::ManualCreateMarkField(uint16_t type)
{
    bool ok = false;
    if (type == CMarkFieldInfo::MODE_MANUAL)
        ok = m_MarkFieldInfo.ManualCreateMarkField();
    else if (type == CMarkFieldInfo::MODE_LBC)
        ok = m_MarkFieldInfo.ManualCreateLBCMarkField();
    else if (type == CMarkFieldInfo::MODE_MATRIX)
        ok = m_MarkFieldInfo.ManualCreateMatrixMarkField();
    if (!ok) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldMgr::ManualCreateMarkField Failed!");
        return false;
    }
    RefreshImages();
    return true;
}

void CMarkFieldMgrImpl::setMarks(const std::vector<EDFIdealMark>& idealMarks)
{
    m_MarkFieldInfo.setMarks(idealMarks);
    RefreshImages();
}

void CMarkFieldMgrImpl::DeleteMarkField(uint32_t listId)
{
    uint32_t markId = 0;
    // markId is meaningful only when the call returns true. Deleting a drive point returns false,
    // so no image is closed for it.
    if (m_MarkFieldInfo.DeleteMarkField(listId, markId) && m_pImages)
        m_pImages->CloseWriteFieldImage(int32_t(markId));
}

void CMarkFieldMgrImpl::ClearMarkField()
{
    m_MarkFieldInfo.ClearMarkField();
    RefreshImages();
}

bool CMarkFieldMgrImpl::FlashMark(uint32_t markId)
{
    if (m_pImages)
        m_pImages->FlashWriteFieldImage(markId, 3);
    return true;
}

std::vector<MarkFieldItem> CMarkFieldMgrImpl::GetMarkFieldList()
{
    std::vector<MarkFieldItem> list = m_MarkFieldInfo.GetMarkFieldList();
    // Handed-out marks have just changed state and position, so the list and images are refreshed.
    // An immediate second call finds none left and sends nothing.
    if (!list.empty()) {
        EventNotify(EVENT_REFRESH_LIST);
        RefreshImages();
    }
    return list;
}

bool CMarkFieldMgrImpl::SetMarkSelectFlagByWriteFieldImage(uint32_t markId)
{
    uint32_t listId = 0;
    if (!m_MarkFieldInfo.SetMarkSelectFlagByWriteFieldImage(markId, listId))
        return false;
    // The event carries the list number, not the mark number: with a drive point listed ahead of a
    // mark, the two differ.
    EventNotify(EVENT_HIGHLIGHT, listId);
    return true;
}

bool CMarkFieldMgrImpl::RefreshMarkScanByWriteFieldImage(bool all, bool scanOver, uint32_t markId)
{
    if (!m_MarkFieldInfo.RefreshMarkScanByWriteFieldImage(all, scanOver, markId))
        return false;
    EventNotify(EVENT_REFRESH_LIST);
    return true;
}

bool CMarkFieldMgrImpl::RefreshOneMarkByWriteFieldImage(uint32_t markId, const MarkFieldItem& item)
{
    if (!m_MarkFieldInfo.RefreshOneMarkByWriteFieldImage(markId, item))
        return false;
    EventNotify(EVENT_REFRESH_LIST);
    return true;
}

void CMarkFieldMgrImpl::LoadMarkField(int16_t mode, const MarkFieldMap& points)
{
    m_MarkFieldInfo.SetMarkMode(mode);
    m_MarkFieldInfo.ReplaceUIMarkInfoArray(points);
    // Sent last, so a listener that reads the field back finds the new mode and points.
    EventNotify(EVENT_REFRESH_LIST);
}

void CMarkFieldMgrImpl::EventNotify(uint16_t type, uint32_t value)
{
    std::shared_ptr<ITravineMarkFieldMgrUIEvent> listener;
    {
        // The lock covers only the copy. The listener may therefore call back into the manager,
        // even to replace itself, without deadlock, and the copy keeps it alive until its call
        // returns.
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        listener = m_pMarkFieldMgrUIEvent;
    }
    if (!listener) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldMgr::EventNotify m_pMarkFieldMgrUIEvent Is nullptr! Type:%u",
                                         unsigned(type));
        return;
    }
    // Only the open-image and highlight events use value; an unknown type is dropped without a log
    // line.
    switch (type) {
    case EVENT_OPEN_IMAGE:
        listener->OpenWriteFieldImageEvent(int(value));
        break;
    case EVENT_REFRESH_LIST:
        listener->RefreshMarkFieldListEvent();
        break;
    case EVENT_HIGHLIGHT:
        listener->HighlightSelectedMarkEvent(value);
        break;
    case EVENT_INTERRUPT:
        listener->InterruptScanEvent();
        break;
    case EVENT_CLOSE_IMAGE:
        listener->CloseWriteFieldImageEvent();
        break;
    default:
        break;
    }
}

}  // namespace Travine
