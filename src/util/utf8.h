#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::util {

// Length of the valid UTF-8 prefix of `s`.
std::size_t valid_utf8_prefix(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Length of the well-formed sequence at s[i] (1 for ASCII), or 0 when none starts there; `bad`
// then gets the length of the maximal subpart (at least 1) that one U+FFFD replaces.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad);

// `s` with every maximal invalid subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace velmora::util
