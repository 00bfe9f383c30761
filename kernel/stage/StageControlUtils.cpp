/*
 * Applies the affine records between pattern and stage coordinates, and keeps the process-wide
 * reference to the coordinate correction that supplies them. The two Current functions fetch that
 * reference under the slot's mutex and return a copy of a record, which the caller then applies
 * without a lock. The sleep helper shares no state with the rest.
 */
#include "stage/StageControlUtils.h"

#include "Common/Log/KernelLog.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace Travine {
namespace {

struct AdjustSlot {
    std::mutex mutex;
    std::shared_ptr<CCoordinateAdjustInfo> instance;
};

// The function-local static is built on first use, so code that runs during static initialisation
// can already reach the slot.
AdjustSlot& Slot()
{
    static AdjustSlot slot;
    return slot;
}

}  // namespace

void CStageControlUtils::UV2XY(double u, double v, double& x, double& y) const
{
    x = A + B * u + C * v;
    y = E + F * u + G * v;
    CKernelLog::GetInstance()->Write(LOG_DEBUG,
                                     "CStageControlUtils::UV2XY [A:%f, B:%f, C:%f, E:%f, F:%f, G:%f] "
                                     "Destination[U:%f, V:%f], Destination[X:%f, Y:%f]!",
                                     A, B, C, E, F, G, u, v, x, y);
}

void CStageControlUtils::XY2UV(double x, double y, double& u, double& v) const
{
    u = A + B * x + C * y;
    v = E + F * x + G * y;
    CKernelLog::GetInstance()->Write(LOG_DEBUG,
                                     "CStageControlUtils::XY2UV [a:%f, b:%f, c:%f, e:%f, f:%f, g:%f] "
                                     "Destination[X:%f, Y:%f], Destination[U:%f, V:%f]!",
                                     A, B, C, E, F, G, x, y, u, v);
}

// A and E drop out because a step is the difference of two positions: with the initial record a
// step of (2, 3) becomes (-2, -3).
void CStageControlUtils::DeltaUV2DeltaXY(double du, double dv, double& dx, double& dy) const
{
    dx = B * du + C * dv;
    dy = F * du + G * dv;
    CKernelLog::GetInstance()->Write(LOG_DEBUG,
                                     "CStageControlUtils::DeltaUV2DeltaXY [A:%f, B:%f, C:%f, E:%f, F:%f, G:%f] "
                                     "Destination[U:%f, V:%f], Destination[X:%f, Y:%f]!",
                                     A, B, C, E, F, G, du, dv, dx, dy);
}

std::shared_ptr<CCoordinateAdjustInfo> CCoordinateAdjustInfo::GetInstance()
{
    AdjustSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.instance;
}

void CCoordinateAdjustInfo::SetInstance(std::shared_ptr<CCoordinateAdjustInfo> instance)
{
    AdjustSlot& slot = Slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.instance = std::move(instance);
}

CStageControlUtils CurrentAdjustMatrix()
{
    // The shared_ptr keeps the correction alive through the call even if SetInstance replaces it
    // meanwhile. The slot's mutex is already released, so it is not held while the implementation
    // takes its own.
    if (auto info = CCoordinateAdjustInfo::GetInstance())
        return info->GetAdjustMatrix();
    return {};
}

CStageControlUtils CurrentStageTransform()
{
    if (auto info = CCoordinateAdjustInfo::GetInstance())
        return info->GetStageControlUtils();
    return {};
}

void StagePauseMs(uint32_t ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Each slice is measured against the fixed deadline, so late wake-ups do not add up: 50 ms is
    // slept as about 20, 20 and 10. With 0 ms the body does not run.
    for (auto now = Clock::now(); now < deadline; now = Clock::now())
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20)));
}

}  // namespace Travine
