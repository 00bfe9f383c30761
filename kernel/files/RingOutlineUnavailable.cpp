#include "Common/Log/KernelLog.h"
#include "files/RingOutline.h"

namespace Travine {

// Built only while the layout entity model is not part of the build.
bool RingOutline(double, double, double, double, std::vector<RingOutlinePoint>& points)
{
    points.clear();
    CKernelLog::GetInstance()->Write(LOG_ERROR, "RingOutline Entity Model Not Built!");
    return false;
}

}  // namespace Travine
