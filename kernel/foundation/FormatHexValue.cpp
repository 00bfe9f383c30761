/*
 * Fills a preset "0x00000000" from its last digit backwards, taking the low four bits each time.
 */
#include "foundation/FormatHexValue.h"

namespace Travine {

std::string FormatHexValue(uint32_t value)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x00000000";
    for (int i = 9; i >= 2; --i) {
        text[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    return text;
}

}  // namespace Travine
