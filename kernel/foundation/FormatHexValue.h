#pragma once
// FormatHexValue: the text form of pattern-generator codes and values in log lines and frame
// dumps: "0x" followed by eight upper-case hexadecimal digits with leading zeros
// (0xA022 -> "0x0000A022"). 16-bit values are widened, so both widths read alike.

#include <cstdint>
#include <string>

namespace Travine {

std::string FormatHexValue(uint32_t value);

}  // namespace Travine
