/*
 * Hands out entity handles in rising order from one shared counter, with 0 meaning that none could
 * be had. A mutex guards the last handle given, so each draw or return is one indivisible step
 * across threads. CHandleBlock draws a consecutive run when built and, unless marked as kept,
 * offers it back when destroyed.
 */
#include "entity/EntityHandleCounter.h"

#include "Common/Log/KernelLog.h"


namespace Travine {

CEntityHandleCounter* CEntityHandleCounter::GetInstance()
{
    static CEntityHandleCounter counter;
    return &counter;
}

uint32_t CEntityHandleCounter::NextHandle()
{
    std::lock_guard lock(m_mutex);
    if (m_uiLastHandle >= kMaxHandle) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CEntityHandleCounter::NextHandle No Handle Left! LastHandle:%u",
                                         m_uiLastHandle);
        return 0;
    }
    return ++m_uiLastHandle;
}

uint32_t CEntityHandleCounter::NextHandles(uint32_t count)
{
    std::lock_guard lock(m_mutex);
    if (count == 0)
        return 0;
    // Compares by subtraction because last + count could wrap around in 32 bits; a block is given
    // whole or not at all.
    if (m_uiLastHandle >= kMaxHandle || kMaxHandle - m_uiLastHandle < count) {
        CKernelLog::GetInstance()->Write(LOG_ERROR,
                                         "CEntityHandleCounter::NextHandles No Handle Left! LastHandle:%u, Count:%u",
                                         m_uiLastHandle, count);
        return 0;
    }
    const uint32_t first = m_uiLastHandle + 1;
    m_uiLastHandle += count;
    return first;
}

bool CEntityHandleCounter::ReturnHandles(uint32_t first, uint32_t count)
{
    std::lock_guard lock(m_mutex);
    // Succeeds only while the block is still the newest: with first 11 and count 5, a last handle
    // of 15 passes (15 - 10 = 5), but 16 means a later draw, and rewinding would issue it twice.
    if (count == 0 || first == 0 || first - 1 > m_uiLastHandle || m_uiLastHandle - (first - 1) != count)
        return false;
    m_uiLastHandle = first - 1;
    return true;
}

CHandleBlock::CHandleBlock(uint64_t count)
{
    if (count == 0) {
        m_bIssued = true;
        return;
    }
    if (count > CEntityHandleCounter::kMaxHandle) {
        CKernelLog::GetInstance()->Write(LOG_ERROR, "CHandleBlock No Handle Left! Count:%llu",
                                         static_cast<unsigned long long>(count));
        return;
    }
    // The bound check above keeps this narrowing cast from losing bits.
    m_uiFirst = CEntityHandleCounter::GetInstance()->NextHandles(static_cast<uint32_t>(count));
    if (m_uiFirst == 0)
        return;
    m_uiCount = static_cast<uint32_t>(count);
    m_bIssued = true;
}

CHandleBlock::~CHandleBlock()
{
    if (!m_bKept && m_uiCount > 0)
        CEntityHandleCounter::GetInstance()->ReturnHandles(m_uiFirst, m_uiCount);
}

void CEntityHandleCounter::SetHandle(uint32_t value)
{
    std::lock_guard lock(m_mutex);
    if (value > kMaxHandle)
        value = kMaxHandle;
    // Only ever raises the counter, so handles already given are not repeated.
    if (value > m_uiLastHandle)
        m_uiLastHandle = value;
}

bool CEntityHandleCounter::IsExhausted() const
{
    std::lock_guard lock(m_mutex);
    return m_uiLastHandle >= kMaxHandle;
}

uint32_t CEntityHandleCounter::GetHandle() const
{
    std::lock_guard lock(m_mutex);
    return m_uiLastHandle;
}

}  // namespace Travine
