/*
 * Stores one work-area record per cell handle in a map, copying records in and out under a shared
 * lock for reads and an exclusive lock for writes.
 */
#include "entity/WorkAreaInfo.h"

#include <mutex>

namespace Travine {

STRUCT_WORK_AREA_PARAM CWorkAreaInfo::GetWorkAreaParam(uint32_t cellHandle) const
{
    std::shared_lock lock(m_lock);
    const auto it = m_areas.find(cellHandle);
    // The lookup uses find because operator[] would insert an entry, which a reader holding only
    // the shared lock must not do.
    return it == m_areas.end() ? STRUCT_WORK_AREA_PARAM{} : it->second;
}

void CWorkAreaInfo::SetWorkAreaParam(uint32_t cellHandle, const STRUCT_WORK_AREA_PARAM& param)
{
    std::unique_lock lock(m_lock);
    auto it = m_areas.find(cellHandle);
    if (it != m_areas.end()) {
        // Writing a record without IsExist keeps the key and its edges in the map; keys go away
        // only when the whole map is replaced or cleared.
        it->second = param;
        return;
    }
    m_areas.emplace(cellHandle, param.IsExist ? param : STRUCT_WORK_AREA_PARAM{});
}

WorkAreaMap CWorkAreaInfo::GetAllWorkAreaParam() const
{
    std::shared_lock lock(m_lock);
    return m_areas;
}

void CWorkAreaInfo::SetAllWorkAreaParam(const WorkAreaMap& areas)
{
    std::unique_lock lock(m_lock);
    if (&areas == &m_areas)
        return;
    m_areas = areas;
}

void CWorkAreaInfo::ClearAllWorkAreaParam()
{
    std::unique_lock lock(m_lock);
    m_areas.clear();
}

}  // namespace Travine
