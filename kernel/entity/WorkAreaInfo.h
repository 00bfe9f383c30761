#pragma once
// Work areas of one document: at most one rectangle per cell, keyed by CellHandle, edges in
// micrometres. The map does not follow the cells (deleting a cell keeps its entry). Safe from
// any thread: one reader/writer lock, copies handed out.

#include <cstdint>
#include <map>
#include <shared_mutex>

namespace Travine {

struct STRUCT_WORK_AREA_PARAM {
    bool IsExist = false;
    double BoundariesLeft = 0.0;
    double BoundariesBottom = 0.0;
    double BoundariesRight = 0.0;
    double BoundariesTop = 0.0;
    bool operator==(const STRUCT_WORK_AREA_PARAM&) const = default;
};
using WorkAreaParam = STRUCT_WORK_AREA_PARAM;
using WorkAreaMap = std::map<uint32_t, STRUCT_WORK_AREA_PARAM>;

class CWorkAreaInfo {
public:
    // A copy of the cell's record; the all-zero record when the cell has none.
    STRUCT_WORK_AREA_PARAM GetWorkAreaParam(uint32_t cellHandle) const;
    // An existing entry takes the record unchanged; a new entry without IsExist is stored as
    // the all-zero record.
    void SetWorkAreaParam(uint32_t cellHandle, const STRUCT_WORK_AREA_PARAM& param);
    WorkAreaMap GetAllWorkAreaParam() const;
    void SetAllWorkAreaParam(const WorkAreaMap& areas);
    void ClearAllWorkAreaParam();

private:
    mutable std::shared_mutex m_lock;
    WorkAreaMap m_areas;
};

}  // namespace Travine
