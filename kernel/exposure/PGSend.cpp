/*
 * Decides whether the send thread may take another frame, by counting the frames that still await
 * a reply. AddSendCount raises the count and can close the window; AddRecvCount lowers it and
 * opens the window again at the last outstanding reply. Both work under one mutex, since sends and
 * replies are handled on different threads.
 */
#include "exposure/PGSend.h"

#include "Common/Log/KernelLog.h"
#include "exposure/PGFrame.h"

namespace Travine {
namespace {

bool IsIgnoredByWindow(uint16_t subCmd)
{
    return subCmd == PG_SUB_SUBFIELD_DWELL || subCmd == PG_SUB_STOP_SCAN || subCmd == PG_SUB_LBC_SWITCH;
}

bool IsCountedReply(uint16_t cmd, uint16_t subCmd, uint32_t result)
{
    if (cmd != PG_REPLY_EXPOSURE || subCmd < PG_SUB_EXPOSURE_PARAM || subCmd > PG_SUB_ARBTRA_EXPOSURE)
        return false;
    // A shape reply marked not final is left out, so its frame stays counted as unanswered.
    const bool shapeReply = subCmd >= PG_SUB_LINE && subCmd <= PG_SUB_DOT;
    return !(shapeReply && result == PG_RESULT_NOT_FINAL);
}

}  // namespace

void PGSend::SetMaxSendCount(int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new maximum is first compared when the next counted frame leaves; a window already closed
    // stays closed.
    m_iMaxSendCount = count < 1 ? 1 : count;
}

int PGSend::GetMaxSendCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iMaxSendCount;
}

bool PGSend::CanSend() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bCanSend;
}

int PGSend::GetSendCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_iSendCount;
}

void PGSend::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCanSend = true;
    m_iSendCount = 0;
    m_iRecvCount = 0;
}

void PGSend::AddSendCount(uint16_t cmd, uint16_t subCmd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (subCmd == PG_SUB_LBC_SWITCH) {
        CKernelLog::GetInstance()->Write(LOG_INFO, "PGSend AddSendCount LBC_SWITCH");
        return;
    }
    if (IsIgnoredByWindow(subCmd))
        return;
    if (IsWindowCountedFrame(cmd, subCmd)) {
        ++m_iSendCount;
        CKernelLog::GetInstance()->Write(LOG_INFO, "PGSend AddSendCount asCmd: %X, asSubCmd: %X, m_iSendCount: %d",
                                         unsigned(cmd), unsigned(subCmd), m_iSendCount);
        if (m_iSendCount >= m_iMaxSendCount)
            m_bCanSend = false;
        return;
    }
    m_bCanSend = m_iSendCount == 0;
}

void PGSend::AddRecvCount(uint16_t cmd, uint16_t subCmd, uint32_t result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (IsIgnoredByWindow(subCmd) || !IsCountedReply(cmd, subCmd, result))
        return;
    ++m_iRecvCount;
    CKernelLog::GetInstance()->Write(LOG_INFO, "PGSend AddRecvCount asCmd: %X, asSubCmd: %X, m_iRecvCount: %d",
                                     unsigned(cmd), unsigned(subCmd), m_iRecvCount);
    // The receive count is back at 0 between calls, so this compares 1 with the unanswered frames.
    // With 3 outstanding, the first reply finds 1 < 3 and the second 1 < 2, leaving the window as
    // it is; the third finds 1 = 1 and opens it.
    if (m_iRecvCount < m_iSendCount)
        // Frames still in flight behind this reply: the normal case while the window is open.
        CKernelLog::GetInstance()->Write(LOG_DEBUG, "PGSend AddRecvCount Out Of Max Rec: %X!", unsigned(subCmd));
    else
        m_bCanSend = true;
    --m_iRecvCount;
    // A reply that answers nothing (a stray or duplicate) must not widen the window.
    if (m_iSendCount > 0)
        --m_iSendCount;
}

}  // namespace Travine
