/*
 * Reads the wall clock, so a later value can be smaller after a clock adjustment.
 */
#include "exposure_db/DbClock.h"

#include <chrono>

namespace Travine::ExposureDbClock {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace Travine::ExposureDbClock
