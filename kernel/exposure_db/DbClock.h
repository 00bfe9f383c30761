#pragma once
// The clock that stamps createTime and updateTime of every table.

#include <cstdint>

namespace Travine::ExposureDbClock {

// Milliseconds since 1 January 1970 (UTC), from the system clock.
int64_t NowMs();

}  // namespace Travine::ExposureDbClock
