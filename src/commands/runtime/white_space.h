#pragma once

#include <string_view>

namespace velmora::runtime {

// `text` without Unicode white space at either end; `text` is UTF-8 (invalid bytes are kept).
std::string_view trim_white_space(std::string_view text);

// The word after the first one, words being separated by runs of Unicode white space; empty
// when there is none.
std::string_view second_word(std::string_view text);

}  // namespace velmora::runtime
