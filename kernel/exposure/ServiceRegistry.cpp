// Registration points for the services that the write-field imaging and the stage provide to
// this subsystem.
#include "exposure/ExposureStage.h"
#include "exposure/MarkFieldMgr.h"
#include "exposure/ScanLineTimeCache.h"

#include <mutex>

namespace Travine {
namespace {

template <typename T>
struct Slot {
    std::mutex mutex;
    std::shared_ptr<T> instance;
};

Slot<CMarkFieldMgr>& MarkFieldSlot()
{
    static Slot<CMarkFieldMgr> slot;
    return slot;
}

Slot<CScanLineTimeCache>& LineTimeSlot()
{
    static Slot<CScanLineTimeCache> slot;
    return slot;
}

Slot<CExposureStage>& StageSlot()
{
    static Slot<CExposureStage> slot;
    return slot;
}

}  // namespace

std::shared_ptr<CExposureStage> CExposureStage::GetInstance()
{
    auto& slot = StageSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.instance;
}

void CExposureStage::SetInstance(std::shared_ptr<CExposureStage> instance)
{
    auto& slot = StageSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.instance = std::move(instance);
}

std::shared_ptr<CMarkFieldMgr> CMarkFieldMgr::GetInstance()
{
    auto& slot = MarkFieldSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.instance;
}

void CMarkFieldMgr::SetInstance(std::shared_ptr<CMarkFieldMgr> instance)
{
    auto& slot = MarkFieldSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.instance = std::move(instance);
}

std::shared_ptr<CScanLineTimeCache> CScanLineTimeCache::GetInstance()
{
    auto& slot = LineTimeSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.instance;
}

void CScanLineTimeCache::SetInstance(std::shared_ptr<CScanLineTimeCache> instance)
{
    auto& slot = LineTimeSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.instance = std::move(instance);
}

}  // namespace Travine
