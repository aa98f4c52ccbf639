#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

// A string as the logs and decode errors quote it: in double quotes, with quotes, backslashes and
// control characters escaped ("a\"b\n", "\u{1b}"); everything else, invalid bytes too, as it is.
std::string debug_quoted(std::string_view s);

}  // namespace velmora::util
