// The scan state that CMarkFieldInfo keeps for the mark-field manager's scan sequence.
#include "Common/Log/KernelLog.h"
#include "imaging/MarkFieldInfo.h"

namespace Travine {

// All four flags are copied under one lock, so they belong to the same moment.
CMarkFieldInfo::ScanFlags CMarkFieldInfo::GetScanFlags()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanFlags;
}

// The number is stored without a check against the point list.
void CMarkFieldInfo::PrepareOnePointScan(uint32_t listId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanFlags.OneMark = true;
    m_uiCurrentMarkID = listId;
}

bool CMarkFieldInfo::SaveAllScanInfo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanFlags.OneMark = false;
    m_uiScanPosition = 0;
    m_scanOrder.clear();
    // A std::map iterates in ascending key order, so points 5, 1 and 2 give the order 1, 2, 5.
    // Points added or removed later do not change this copy.
    for (const auto& entry : m_UIMarkInfoArray)
        m_scanOrder.push_back(entry.first);
    m_scanOption.Bytes[MarkScanOption::AUTO_RUN] = m_sMarkMode == MODE_MATRIX ? 1 : 0;
    // The one-point flag, position, order and AutoRun are already reset here, so a failed call
    // changes them too; only the current number keeps its old value.
    if (m_scanOrder.empty()) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CMarkFieldInfo::SaveAllScanInfo UIMarkInfoArray Is Empty!");
        return false;
    }
    m_uiCurrentMarkID = m_scanOrder.front();
    return true;
}

bool CMarkFieldInfo::NextScanMark()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The position moves before the test. With the order 1, 2, 5 the calls select 2 at position 1,
    // then 5 at position 2; the third reaches position 3, returns false and leaves 5 as the
    // current number.
    ++m_uiScanPosition;
    if (m_uiScanPosition >= m_scanOrder.size())
        return false;
    m_uiCurrentMarkID = m_scanOrder[m_uiScanPosition];
    return true;
}

void CMarkFieldInfo::SetScanningFlag(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanFlags.Scanning = on;
}

void CMarkFieldInfo::SetWaitingFlag(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanFlags.Waiting = on;
}

void CMarkFieldInfo::SetInterruptedFlag(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanFlags.Interrupted = on;
}

bool CMarkFieldInfo::TakeScanningFlag()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool was = m_scanFlags.Scanning;
    m_scanFlags.Scanning = false;
    return was;
}

bool CMarkFieldInfo::TakeWaitingFlag()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool was = m_scanFlags.Waiting;
    m_scanFlags.Waiting = false;
    return was;
}

uint32_t CMarkFieldInfo::GetScanPosition()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiScanPosition;
}

std::vector<uint32_t> CMarkFieldInfo::GetScanOrder()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanOrder;
}

// Reading the pair under one lock keeps u and v from the same drive.
void CMarkFieldInfo::GetPreviousDrivePosition(double& u, double& v)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    u = m_dbPreviousDriveU;
    v = m_dbPreviousDriveV;
}

void CMarkFieldInfo::SetPreviousDrivePosition(double u, double v)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dbPreviousDriveU = u;
    m_dbPreviousDriveV = v;
}

}  // namespace Travine
