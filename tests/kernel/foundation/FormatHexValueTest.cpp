/*
 * Pins the text form of a 32-bit value: "0x" and eight upper-case digits, padded with zeros on the
 * left.
 */
#include "foundation/FormatHexValue.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(FormatHexValue, WritesEightUpperCaseDigitsWithLeadingZeros)
{
    const struct {
        uint32_t value;
        const char* text;
    } cases[] = {
        {0, "0x00000000"},
        {0xA022, "0x0000A022"},
        {0xB004, "0x0000B004"},
        {0xAD0FF0DA, "0xAD0FF0DA"},
        {0xFFFFFFFF, "0xFFFFFFFF"},
        {0x12345678, "0x12345678"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Travine::FormatHexValue(c.value), c.text) << c.value;
}

TEST(FormatHexValue, SixteenBitValueReadsLikeItsWidenedValue)
{
    // A 16-bit argument still gets eight digits, not the four that its type could fill.
    const uint16_t sub = 0xC027;
    EXPECT_EQ(Travine::FormatHexValue(sub), "0x0000C027");
}

}  // namespace
