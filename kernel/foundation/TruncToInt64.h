#pragma once
// TruncToInt64: truncation of a double toward zero into 64 bits that stays defined for any input.
// Values at or beyond +-9.2e18 saturate to the int64 limits and NaN gives 0, so wire encoders and
// table fillers can convert computed values without guarding every call.

#include <cstdint>

namespace Travine {

int64_t TruncToInt64(double v);

}  // namespace Travine
