#pragma once
// Numbers in controller commands and replies, independent of the process locale.

#include <optional>
#include <string>
#include <string_view>

namespace Travine {

// Fixed notation with the given digits after the point, as printf's "%.<n>f" in the C locale.
std::string FormatFixed(double value, int digits);
// A decimal number filling the whole text (blanks around it allowed); nothing otherwise.
std::optional<double> ParseDecimal(std::string_view text);
// A decimal integer filling the whole text (blanks around it allowed); nothing otherwise.
std::optional<long long> ParseInteger(std::string_view text);
// Numbers separated by commas, blanks allowed around each, returned without the blanks
// ("0.5, 0 ,1" gives "0.5,0,1"). With allowEmpty an empty place (",2000") is kept empty.
// Nothing when any place is not a number.
std::optional<std::string> NormalizeNumberList(std::string_view text, bool allowEmpty);

}  // namespace Travine
