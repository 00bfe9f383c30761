// Registration points for the services that the write-field imaging and the stage provide to
// this subsystem.
#include "exposure/ExposureStage.h"
#include "exposure/MarkFieldMgr.h"
#include "exposure/ScanLineTimeCache.h"

#include <mutex>

namespace Travine {
namespace {

// One registration point: the mutex guards only the pointer, not the service behind it. T may be
// any registered interface, and a slot starts out null.
template <typename T>
struct Slot {
    std::mutex mutex;
    std::shared_ptr<T> instance;

    std::shared_ptr<T> Get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy made under the lock, so a caller keeps its service alive even if Set
        // replaces or removes it a moment later.
        return instance;
    }
    void Set(std::shared_ptr<T> value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        instance = std::move(value);
    }
};

// The function-local static is built on the first call, so registering also works during static
// initialisation of another source file. Each service has its own slot and therefore its own lock.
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

// Null until SetInstance has registered a stage.
std::shared_ptr<CExposureStage> CExposureStage::GetInstance()
{
    return StageSlot().Get();
}

void CExposureStage::SetInstance(std::shared_ptr<CExposureStage> instance)
{
    StageSlot().Set(std::move(instance));
}

std::shared_ptr<CMarkFieldMgr> CMarkFieldMgr::GetInstance()
{
    return MarkFieldSlot().Get();
}

void CMarkFieldMgr::SetInstance(std::shared_ptr<CMarkFieldMgr> instance)
{
    MarkFieldSlot().Set(std::move(instance));
}

std::shared_ptr<CScanLineTimeCache> CScanLineTimeCache::GetInstance()
{
    return LineTimeSlot().Get();
}

void CScanLineTimeCache::SetInstance(std::shared_ptr<CScanLineTimeCache> instance)
{
    LineTimeSlot().Set(std::move(instance));
}

}  // namespace Travine
