/*
 * Tests NaN and both limits before the cast, because converting an out-of-range double to int64_t
 * is undefined behaviour.
 */
#include "foundation/TruncToInt64.h"

#include <cmath>
#include <limits>

namespace Travine {

int64_t TruncToInt64(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(std::trunc(v));
}

}  // namespace Travine
