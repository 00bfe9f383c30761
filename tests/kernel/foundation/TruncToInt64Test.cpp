/*
 * Runs a table of doubles through the conversion and compares each result with the expected
 * int64_t, from small fractions to infinities and NaN.
 */
#include "foundation/TruncToInt64.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(TruncToInt64, TruncatesTowardZeroSaturatesAndMapsNaNToZero)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Saturation starts below the true limit: 9.0e18 must convert exactly, yet 9.2e18 must already
    // give kMax, although kMax is about 9.223e18; the negative side mirrors this.
    const struct {
        double in;
        int64_t out;
    } cases[] = {
        {0.0, 0},
        {2.9, 2},
        {-2.9, -2},
        {-0.5, 0},
        {65535.999, 65535},
        {9.0e18, 9000000000000000000LL},
        {9.2e18, kMax},
        {-9.2e18, kMin},
        {1e300, kMax},
        {-1e300, kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {std::nan(""), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Travine::TruncToInt64(c.in), c.out) << c.in;
}

}  // namespace
