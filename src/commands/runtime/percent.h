#pragma once

#include <string>
#include <string_view>

namespace velmora::runtime {

// Every byte but A-Z, a-z, 0-9 and "-._~" as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// "+" as a blank and "%" with two hexadecimal digits as their byte; any other "%" stays.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace velmora::runtime
