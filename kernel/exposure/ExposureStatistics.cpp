/*
 * Counts sent against answered in two independent pairs, the layer's shapes and one sub field's
 * blocks, under a shared mutex. The adders raise one side of a pair; the two answered tests
 * compare the sides and, on a match, zero both, so a true result also starts a new count. A pair
 * at 0/0 counts as answered.
 */
#include "exposure/ExposureStatistics.h"

#include "Common/Log/KernelLog.h"

#include <string>

namespace Travine {

void CExposureStatistics::AddStatisticsInfo(bool isSend, int64_t count)
{
    // The totals are copied under the lock and logged after it, so a slow log write does not hold
    // up the other counting thread.
    int64_t in, out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        (isSend ? m_llSend : m_llRecv) += count;
        in = m_llSend;
        out = m_llRecv;
    }
    CKernelLog::GetInstance()->Write(LOG_INFO, "CExposureStatistics::AddStatisticsInfo abIsInput:%s,asCount:%lld, In/Out:%lld/%lld",
                                     isSend ? "send" : "recv", (long long)count, (long long)in, (long long)out);
}

void CExposureStatistics::AddTXStatisticsInfo(bool isSend, int64_t count)
{
    int64_t in, out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        (isSend ? m_llTXSend : m_llTXRecv) += count;
        in = m_llTXSend;
        out = m_llTXRecv;
    }
    CKernelLog::GetInstance()->Write(LOG_INFO,
                                     "CExposureStatistics::AddTXStatisticsInfo abIsInput:%s,asCount:%lld, In/Out:%lld/%lld",
                                     isSend ? "send" : "recv", (long long)count, (long long)in, (long long)out);
}

void CExposureStatistics::AddStatisticsCount(bool isSend)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The conditional yields the member itself, not a copy, so the increment reaches the chosen
    // counter.
    ++(isSend ? m_llSend : m_llRecv);
}

bool CExposureStatistics::IsAllAnswered()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_llRecv != m_llSend)
        return false;
    // Comparison and reset share one lock hold: a count added by another thread falls before the
    // comparison or into the new run, and none is lost between them.
    m_llSend = m_llRecv = 0;
    return true;
}

bool CExposureStatistics::IsTXAllAnswered()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_llTXRecv != m_llTXSend)
        return false;
    m_llTXSend = m_llTXRecv = 0;
    return true;
}

void CExposureStatistics::ResetStatistics()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llSend = m_llRecv = 0;
}

void CExposureStatistics::ResetTXStatistics()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llTXSend = m_llTXRecv = 0;
}

std::pair<int64_t, int64_t> CExposureStatistics::GetStatisticsInfo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_llSend, m_llRecv};
}

std::string CExposureStatistics::GetStatisticsText() const
{
    const auto [in, out] = GetStatisticsInfo();
    return "[InputCount:" + std::to_string(in) + ",OutputCount:" + std::to_string(out) + "]";
}

}  // namespace Travine
