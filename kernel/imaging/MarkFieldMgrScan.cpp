// The mark-scan sequence of CMarkFieldMgrImpl: start, the step of each point, the pause after a
// mark, continue, stop and the arrival of the stage.
#include "Common/Log/KernelLog.h"
#include "exposure/ScanFieldAdjust.h"
#include "foundation/SystemConfig.h"
#include "imaging/MarkFieldMgrImpl.h"
#include "imaging/ScanImageMatrix.h"
#include "imaging/WriteFieldImageMgr.h"
#include "stage/LBCControl.h"
#include "stage/StageControlMgr.h"
#include "stage/StageControlUtils.h"

#include <chrono>
#include <thread>

namespace Travine {

namespace {

// The manager whose StartScan runs on this thread, and whether the stage reported its arrival
// from inside it (a stage switched off, or a zero step, answers before the move call returns).
thread_local CMarkFieldMgrImpl* t_scanOwner = nullptr;
thread_local bool t_arrivalPending = false;

// Looks at the first character alone, while DRV and LST are searched for anywhere in the
// attribute. ScanCurrentPoint makes this test first, so an attribute that starts with M counts as
// a mark whatever else it holds.
bool IsMarkPoint(const MarkFieldItem& item) { return !item.Attribute.empty() && item.Attribute[0] == 'M'; }

}  // namespace

CStageControlMgr* CMarkFieldMgrImpl::Stage() { return m_pStage ? m_pStage : CStageControlMgr::GetInstance(); }

CScanImageMatrix* CMarkFieldMgrImpl::Matrix() { return CScanImageMatrix::GetInstance(); }

CScanFieldAdjust* CMarkFieldMgrImpl::Adjust() { return m_pAdjust ? m_pAdjust : CScanFieldAdjust::GetInstance(); }

bool CMarkFieldMgrImpl::LinkOn()
{
    CSystemConfig* config = m_pConfig ? m_pConfig : CSystemConfig::GetInstance();
    return config->GetBaseSetting()->OpenNetworkModel;
}

// Selects what to scan, then hands over to StartScan. True means that the run was started, not
// that a point was scanned: failures met inside StartScan show up in the log and the events.
bool CMarkFieldMgrImpl::MarkFieldScanMark(uint16_t scanType, uint32_t listId)
{
    CKernelLog* log = CKernelLog::GetInstance();
    const MarkFieldMap points = m_MarkFieldInfo.GetUIMarkInfoArray();
    if (points.empty()) {
        log->Write(LOG_ERROR, "CMarkFieldMgr::MarkFieldScanMark UIMarkInfoArray Is Empty!");
        return false;
    }
    {
        // Clears the previous run's reason, so GetScanFailure speaks of the latest run only.
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_strScanFailure.clear();
    }
    // The pattern generator scans one image at a time; a mark image started now would wait for
    // ever behind the one that scans.
    if (const uint32_t scanning = m_pImages ? m_pImages->ScanningImageOtherThan(0) : 0) {
        log->Write(LOG_ERROR, "CMarkFieldMgr::MarkFieldScanMark WriteFieldImage Scanning! ScanningImageID:%u", scanning);
        return false;
    }
    const bool matrix = m_MarkFieldInfo.GetMarkMode() == CMarkFieldInfo::MODE_MATRIX;
    // A one-point scan adds nothing to the matrix pictures: once released they are empty, and the
    // pixel writers skip empty pictures.
    auto onePoint = [&](uint32_t target) {
        m_MarkFieldInfo.PrepareOnePointScan(target);
        if (matrix)
            Matrix()->ReleaseMatrix();
    };
    switch (scanType) {
    case SCAN_PREVIOUS:
        // Listed points count from 0, so 0 has no predecessor; 0 - 1 would wrap to 4294967295.
        if (listId == 0) {
            log->Write(LOG_ERROR, "CMarkFieldMgr::MarkFieldScanMark ID Error! ScanType:%u", unsigned(scanType));
            return false;
        }
        onePoint(listId - 1);
        break;
    case SCAN_CURRENT:
        onePoint(listId);
        break;
    case SCAN_NEXT:
        // Widened to 64 bits because 4294967295 + 1 would wrap to 0 and pass. With 5 points, 3 is
        // accepted (4 < 5) and 4 is refused (5 >= 5).
        if (uint64_t(listId) + 1 >= points.size()) {
            log->Write(LOG_ERROR, "CMarkFieldMgr::MarkFieldScanMark ID Error! ScanType:%u", unsigned(scanType));
            return false;
        }
        onePoint(listId + 1);
        break;
    case SCAN_ALL:
        m_MarkFieldInfo.SaveAllScanInfo();
        if (matrix)
            Matrix()->SetMatrixParam(m_MarkFieldInfo.GetMarkMatrixParam());
        break;
    default:
        break;
    }
    StartScan();
    return true;
}

// Handles points in a loop, not by recursion: ScanCurrentPoint returns true when the next point is
// already current and can be handled at once. The outer owner and pending flag are put back at the
// end, so a StartScan nested on the same thread leaves the outer one's record intact.
void CMarkFieldMgrImpl::StartScan()
{
    CMarkFieldMgrImpl* const outerOwner = t_scanOwner;
    const bool outerPending = t_arrivalPending;
    t_scanOwner = this;
    t_arrivalPending = false;
    while (ScanCurrentPoint()) {
    }
    t_scanOwner = outerOwner;
    t_arrivalPending = outerPending;
}

// Handles the current point by its attribute: a mark opens an image, DRV moves the stage, LST
// sends a target to the LBC. False means that the loop must end, because a later report will
// resume the scan, the list is finished or the step failed.
bool CMarkFieldMgrImpl::ScanCurrentPoint()
{
    CKernelLog* log = CKernelLog::GetInstance();
    const MarkFieldMap points = m_MarkFieldInfo.GetUIMarkInfoArray();
    const uint32_t current = m_MarkFieldInfo.GetCurrentMarkID();
    if (points.empty()) {
        log->Write(LOG_ERROR, "CMarkFieldMgr::StartScan UIMarkInfoArray Is Empty!");
        return false;
    }
    const auto it = points.find(current);
    if (it == points.end()) {
        log->Write(LOG_ERROR, "CMarkFieldMgr::StartScan Not Find Mark! MarkID:%u, UIMarkInfoArraySize:%u", current,
                   unsigned(points.size()));
        return false;
    }
    const MarkFieldItem& point = it->second;

    if (IsMarkPoint(point)) {
        const MarkFieldMap marks = m_MarkFieldInfo.GetMarkInfoArray();
        if (marks.empty()) {
            log->Write(LOG_ERROR, "CMarkFieldMgr::StartScan MarkInfoArray Or UIMarkInfoArray Is Empty!");
            return false;
        }
        if (!marks.count(point.PointID)) {
            log->Write(LOG_ERROR, "CMarkFieldMgr::StartScan Not Find Mark! PointID:%u, MarkInfoArraySize:%u", point.PointID,
                       unsigned(marks.size()));
            return false;
        }
        // Set before the event: MarkScanOver ignores a report that finds the flag clear, so an
        // image finished before EventNotify returns would otherwise stall the scan.
        m_MarkFieldInfo.SetScanningFlag(true);
        EventNotify(EVENT_OPEN_IMAGE, point.PointID);
        return false;  // goes on with MarkScanOver
    }

    if (point.Attribute.find("DRV") != std::string::npos) {
        // Raised before the move, as the arrival may be reported from inside the move call and
        // StageMoveFinished drops reports nobody waits for.
        m_MarkFieldInfo.SetWaitingFlag(true);
        if (point.PointID == 0)
            m_MarkFieldInfo.SetPreviousDrivePosition(0.0, 0.0);
        // Moves are differences from the previous drive point. From RealU 500 to RealU 1500, du =
        // (500 - 1500) / 1000 = -1.0 mm.
        double previousU = 0.0, previousV = 0.0;
        m_MarkFieldInfo.GetPreviousDrivePosition(previousU, previousV);
        // The stage moves opposite to the field position; millimetres.
        const double du = (previousU - point.RealU) / 1000.0;
        const double dv = (previousV - point.RealV) / 1000.0;
        // Stored before the move starts: an arrival reported on another thread may handle the next
        // drive point at once, and that one reads this position.
        m_MarkFieldInfo.SetPreviousDrivePosition(point.RealU, point.RealV);
        t_arrivalPending = false;
        if (!Stage()->StageControlMoveDeltaUV(du, dv)) {
            log->Write(LOG_ERROR, "CMarkFieldMgr::StartScan StageControlMoveDeltaUV(%f,%f) Failed!", du, dv);
            m_MarkFieldInfo.SetWaitingFlag(false);
            // The stage stayed where it was: the next drive starts from there.
            m_MarkFieldInfo.SetPreviousDrivePosition(previousU, previousV);
            // The user learns of it and may continue with the next point.
            m_MarkFieldInfo.SetInterruptedFlag(true);
            EventNotify(EVENT_INTERRUPT);
            return false;
        }
        // Still clear means that no arrival came on this thread during the call. If it came on
        // another thread, that thread is already carrying the scan on.
        if (!t_arrivalPending)
            return false;  // goes on with StageMoveFinished
        t_arrivalPending = false;
        if (m_MarkFieldInfo.NextScanMark())
            return true;
        EndOfList(false);
        return false;
    }

    if (point.Attribute.find("LST") != std::string::npos) {
        CStageControlMgr* stage = Stage();
        if (current == 1)
            stage->LbcGetOrigin();
        CStageControlInfoCache* cache = stage->GetStageControlInfoCache();
        const STRUCT_STAGE_STATE_INFO state = cache->GetStageStateInfo();
        const STRUCT_STAGE_LBC_SETTING lbc = cache->GetLBCSettingInfo();
        // Unlike the drive step, this is an absolute target, built on the current stage position.
        // With origin 200, RealU 800 and the stage at 10.0, u = 1000 / 1000 + 10.0 = 11.0.
        const double u = (lbc.m_dbLBCOriginU + point.RealU) / 1000.0 + state.m_dbCurU;
        const double v = (lbc.m_dbLBCOriginV + point.RealV) / 1000.0 + state.m_dbCurV;
        double x = 0.0, y = 0.0;
        CurrentAdjustMatrix().UV2XY(u, v, x, y);
        if (LinkOn())
            stage->GetLBCControl()->SendLBCParam(x, y);
        // No report is awaited after an LST point, so the next one follows in the same StartScan
        // loop, also with the link off, when nothing was sent.
        return m_MarkFieldInfo.NextScanMark();
    }
    return false;
}

// Decides what follows a finished mark: go on by itself, hold quietly, or hold and tell the user.
// Taking the flag makes a second report, or one that arrives after StopScaning, do nothing.
void CMarkFieldMgrImpl::MarkScanOver()
{
    if (!m_MarkFieldInfo.TakeScanningFlag())
        return;
    const CMarkFieldInfo::ScanFlags flags = m_MarkFieldInfo.GetScanFlags();
    const MarkScanOption option = m_MarkFieldInfo.GetMarkScanOption();
    if (!flags.OneMark && option.Bytes[MarkScanOption::AUTO_RUN]) {
        ContinueScaning();
        if (!LinkOn())
            std::this_thread::sleep_for(std::chrono::milliseconds(m_uiMatrixOfflineWaitMs.load()));
        return;
    }
    // Quiet only with HOLD_SILENT set and HOLD_NOTIFY clear; both set, or neither, raises the
    // interrupt.
    if (option.Get(MarkScanOption::HOLD_SILENT, flags.OneMark) && !option.Get(MarkScanOption::HOLD_NOTIFY, flags.OneMark))
        return;
    m_MarkFieldInfo.SetInterruptedFlag(true);
    EventNotify(EVENT_INTERRUPT);
}

void CMarkFieldMgrImpl::MarkScanFailed(const std::string& reason)
{
    if (!m_MarkFieldInfo.TakeScanningFlag())
        return;
    m_MarkFieldInfo.SetAutoRun(false);
    m_MarkFieldInfo.SetWaitingFlag(false);
    Matrix()->SetRecording(false);
    {
        // Stored before the event, so its receiver can already read the reason. The lock ends with
        // this block, because a receiver calling GetScanFailure on this thread would otherwise
        // block on the mutex.
        std::lock_guard<std::mutex> lock(m_failureMutex);
        m_strScanFailure = reason;
    }
    CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldMgr::MarkScanFailed Mark Scan Ended! MarkID:%u, %s",
                                     m_MarkFieldInfo.GetCurrentMarkID(), reason.c_str());
    EventNotify(EVENT_REFRESH_LIST);
}

std::string CMarkFieldMgrImpl::GetScanFailure()
{
    std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_strScanFailure;
}

void CMarkFieldMgrImpl::ContinueScaning()
{
    m_MarkFieldInfo.SetInterruptedFlag(false);
    const CMarkFieldInfo::ScanFlags flags = m_MarkFieldInfo.GetScanFlags();
    const MarkScanOption option = m_MarkFieldInfo.GetMarkScanOption();
    // Must come before NextScanMark, which changes the current point and with it the image ID to
    // close.
    if (option.Get(MarkScanOption::CLOSE_IMAGE, flags.OneMark) && m_pImages)
        m_pImages->CloseWriteFieldImage(int32_t(m_MarkFieldInfo.GetCurrentPointID()));
    if (m_MarkFieldInfo.NextScanMark()) {
        StartScan();
        return;
    }
    EndOfList(!flags.OneMark && option.Bytes[MarkScanOption::AUTO_RUN]);
}

// Finishes a list. Only an automatic run over the whole list passes true and has its matrix
// pictures saved; the adjust options apply either way, read for one point or for a list according
// to the OneMark flag.
void CMarkFieldMgrImpl::EndOfList(bool matrixRun)
{
    if (matrixRun) {
        EventNotify(EVENT_CLOSE_IMAGE);
        Matrix()->SaveMatrixBmp();
    }
    const bool onePoint = m_MarkFieldInfo.GetScanFlags().OneMark;
    const MarkScanOption option = m_MarkFieldInfo.GetMarkScanOption();
    if (option.Get(MarkScanOption::CALCULATE_ADJUST, onePoint))
        Adjust()->CalculateScanFieldAdjust();
    if (option.Get(MarkScanOption::SEND_ADJUST, onePoint))
        Adjust()->SendScanFieldAdjust(false);
}

void CMarkFieldMgrImpl::StageMoveFinished()
{
    if (!m_MarkFieldInfo.TakeWaitingFlag())
        return;
    // The owner is thread-local, so this holds only for a report made from inside StartScan on the
    // same thread. Starting another scan here would nest one call per point: 1000 zero steps would
    // go 1000 calls deep.
    if (t_scanOwner == this) {
        t_arrivalPending = true;  // the running StartScan goes on
        return;
    }
    if (m_MarkFieldInfo.NextScanMark()) {
        StartScan();
        return;
    }
    EndOfList(false);
}

// The flags are cleared before the devices are stopped, so the report that the stop itself causes
// cannot start the next point. The result is that of the image or stage stop, and false when the
// current point is neither.
bool CMarkFieldMgrImpl::StopScaning()
{
    m_MarkFieldInfo.SetScanningFlag(false);
    m_MarkFieldInfo.SetAutoRun(false);
    // A stopped drive must not be resumed by its late arrival report.
    m_MarkFieldInfo.SetWaitingFlag(false);
    // Switching recording off also drops the unsaved matrix pictures.
    Matrix()->SetRecording(false);
    if (m_MarkFieldInfo.IsCurrentMark())
        return m_pImages ? m_pImages->WriteFieldImageStopScan(int32_t(m_MarkFieldInfo.GetCurrentPointID())) : false;
    if (m_MarkFieldInfo.IsStageControl())
        return Stage()->Stop();
    return false;
}

}  // namespace Travine
