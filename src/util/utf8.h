#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::util {

// Length of the valid UTF-8 prefix of `s`.
std::size_t valid_utf8_prefix(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// `s` with every maximal invalid subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace velmora::util
