#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

// The Rust-style debug form of a string, as the logs and error texts show it: quoted, with
// quotes, backslashes and control characters escaped ("a\"b\n", "\u{1b}").
std::string debug_quoted(std::string_view s);

}  // namespace velmora::util
