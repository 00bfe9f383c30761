#pragma once
// CMarkFieldMgrImpl: the kernel's mark-field manager. It owns the one CMarkFieldInfo, holds the
// user interface's ITravineMarkFieldMgrUIEvent, builds and edits mark fields on behalf of the
// facade, keeps the write-field images in step (refresh, close, flash), takes the results the
// images deliver, and hands the user-confirmed marks to the scan-field adjustment and the
// compensation loop (CMarkFieldMgr, with which Init registers it). It also runs mark scans
// (MarkFieldMgrScan.cpp): the points of the field in list order - a mark's image is opened and
// scanned by the user interface, a drive point moves the stage, a laser-target point sends the
// LBC parameters - pausing after each mark for the user or, in a mark-matrix run, going on
// alone.
//
// Threads: the user interface's (facade calls), the imaging thread (MarkScanOver at the end of
// a mark's frame) and the stage driver threads (StageMoveFinished). The state lives in
// CMarkFieldInfo under its mutex, taken per step; no lock is held while a listener, an image,
// the stage or the adjustment is called. A stage that answers at once reports its arrival
// inside StartScan; that report is taken up by the running StartScan's loop, so long runs of
// such points do not nest.
//
// Listener calls run on the thread that caused them; a receiver hands them to its own thread.

#include "exposure/MarkFieldMgr.h"
#include "imaging/MarkFieldInfo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Travine {

class CScanImageMatrix;
class CSystemConfig;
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
    // A read file: the mode and the points, which replace the whole mark field.
    void LoadMarkField(int16_t mode, const MarkFieldMap& points);

    std::vector<MarkFieldItem> GetMarkFieldList() override;

    // ---- mark scans ----
    static constexpr uint16_t SCAN_PREVIOUS = 1;
    static constexpr uint16_t SCAN_CURRENT = 2;
    static constexpr uint16_t SCAN_NEXT = 3;
    static constexpr uint16_t SCAN_ALL = 4;
    // Starts a scan: the point before, at or after listId, or the whole list. False, with a log
    // line, for an empty list or no point before the first / after the last.
    bool MarkFieldScanMark(uint16_t scanType, uint32_t listId);
    // The user continues after a pause (or the run goes on alone).
    void ContinueScaning();
    // Stops the current mark's image scan or the stage; a later arrival report does nothing.
    bool StopScaning();
    void StageMoveFinished() override;
    // The current mark's image finished its scan.
    void MarkScanOver();
    // The current mark's image scan failed after it started (its pattern generator stopped
    // answering): the mark scan ends there, not as done, with nothing more sent (scanning,
    // waiting and the automatic run off, the matrix recording off), the reason kept for
    // GetScanFailure and the list refreshed. Does nothing while no mark scan runs.
    void MarkScanFailed(const std::string& reason);
    // Why the last mark scan ended as failed; empty after a scan that did not.
    std::string GetScanFailure();

    // Settings read for the LBC link switch (null: the process-wide ones).
    void SetSystemConfig(CSystemConfig* config) { m_pConfig = config; }
    // The pause of a mark-matrix run after each mark while the link is switched off.
    void SetMatrixOfflineWait(uint32_t ms) { m_uiMatrixOfflineWaitMs = ms; }

    void EventNotify(uint16_t type, uint32_t value = 0);

private:
    void RefreshImages();
    void StartScan();
    // One step of StartScan; true when the scan goes on at once with the next point.
    bool ScanCurrentPoint();
    void EndOfList(bool closeMatrix);
    bool LinkOn();
    CStageControlMgr* Stage();
    static CScanImageMatrix* Matrix();
    CScanFieldAdjust* Adjust();

    CMarkFieldInfo m_MarkFieldInfo;
    CWriteFieldImageMgr* m_pImages;
    CScanFieldAdjust* m_pAdjust;
    CStageControlMgr* m_pStage;
    CSystemConfig* m_pConfig = nullptr;
    std::atomic<uint32_t> m_uiMatrixOfflineWaitMs{500};
    std::mutex m_listenerMutex;
    std::shared_ptr<ITravineMarkFieldMgrUIEvent> m_pMarkFieldMgrUIEvent;
    std::mutex m_failureMutex;
    std::string m_strScanFailure;
};

}  // namespace Travine
