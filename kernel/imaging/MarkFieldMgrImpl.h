#pragma once
// CMarkFieldMgrImpl: the kernel's mark-field manager. It owns the one CMarkFieldInfo, holds the
// user interface's ITravineMarkFieldMgrUIEvent, builds and edits mark fields on behalf of the
// facade, keeps the write-field images in step (refresh, close, flash), takes the results the
// images deliver, and hands the user-confirmed marks to the scan-field adjustment and the
// compensation loop (CMarkFieldMgr, with which Init registers it). The mark-scan sequence
// (MarkFieldScanMark, continue, stop, MarkScanOver, StageMoveFinished) comes later; until then
// MarkScanOver and StageMoveFinished do nothing.
//
// Listener calls run on the thread that caused them; a receiver hands them to its own thread.

#include "exposure/MarkFieldMgr.h"
#include "imaging/MarkFieldInfo.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Travine {

class CWriteFieldImageMgr;

class ITravineMarkFieldMgrUIEvent {
public:
    virtual ~ITravineMarkFieldMgrUIEvent() = default;
    // A scan reached a mark: open and scan that mark's image.
    virtual void OpenWriteFieldImageEvent(int aiMarkFieldScanID) { (void)aiMarkFieldScanID; }
    // The points or their states changed.
    virtual void RefreshMarkFieldListEvent() {}
    // A mark was picked in an image; its list number.
    virtual void HighlightSelectedMarkEvent(unsigned aiMarkID) { (void)aiMarkID; }
    // The scan paused after a mark.
    virtual void InterruptScanEvent() {}
    // A mark-matrix run ended.
    virtual void CloseWriteFieldImageEvent() {}
};

class CMarkFieldMgrImpl : public CMarkFieldMgr, public std::enable_shared_from_this<CMarkFieldMgrImpl> {
public:
    static constexpr uint16_t EVENT_OPEN_IMAGE = 1;
    static constexpr uint16_t EVENT_REFRESH_LIST = 2;
    static constexpr uint16_t EVENT_HIGHLIGHT = 3;
    static constexpr uint16_t EVENT_INTERRUPT = 4;
    static constexpr uint16_t EVENT_CLOSE_IMAGE = 5;

    // The process-wide manager over the process-wide adjustment and stage control; the
    // process-wide image manager joins it when it is created.
    static std::shared_ptr<CMarkFieldMgrImpl> GetInstance();

    // A manager over the given adjustment and stage (null: the process-wide ones); images may
    // be null (nothing to keep in step).
    CMarkFieldMgrImpl(CScanFieldAdjust* adjust, CStageControlMgr* stage, CWriteFieldImageMgr* images);

    // Defaults of the mark fields, then registration as the kernel's mark-field manager.
    // Always true.
    bool Init();
    void SetWriteFieldImageMgr(CWriteFieldImageMgr* images) { m_pImages = images; }
    void SetTravineMarkFieldMgrUIEvent(std::shared_ptr<ITravineMarkFieldMgrUIEvent> listener);
    CMarkFieldInfo& GetMarkFieldInfo() { return m_MarkFieldInfo; }

    // 2 automatic single, 3 automatic multi: 1 on success, else 0 with a log line.
    int AutoCreateMarkField(uint16_t mode);
    // 1 manual, 11 LBC, 12 mark matrix.
    bool ManualCreateMarkField(uint16_t type);
    void setMarks(const std::vector<EDFIdealMark>& idealMarks);
    // Removes a point; a removed mark's image is closed.
    void DeleteMarkField(uint32_t listId);
    void ClearMarkField();
    bool FlashMark(uint32_t markId);
    bool SetMarkSelectFlagByWriteFieldImage(uint32_t markId);
    bool RefreshMarkScanByWriteFieldImage(bool all, bool scanOver, uint32_t markId);
    bool RefreshOneMarkByWriteFieldImage(uint32_t markId, const MarkFieldItem& item);
    // A read file: the mode and the points.
    void LoadMarkField(int16_t mode, const MarkFieldMap& points);

    std::vector<MarkFieldItem> GetMarkFieldList() override;
    void StageMoveFinished() override {}
    void MarkScanOver() {}

    void EventNotify(uint16_t type, uint32_t value = 0);

private:
    void RefreshImages();

    CMarkFieldInfo m_MarkFieldInfo;
    CWriteFieldImageMgr* m_pImages;
    std::mutex m_listenerMutex;
    std::shared_ptr<ITravineMarkFieldMgrUIEvent> m_pMarkFieldMgrUIEvent;
};

}  // namespace Travine
