// The token trim: the text without Unicode white space at either end, the characters told apart
// by ICU; bytes that are not UTF-8 are kept, as the characters they begin.

#include <cstdint>
#include <string_view>

#include "commands/runtime/white_space.h"
#include "fuzz_check.h"
#include "fuzz_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = velmora::fuzz;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto chars = fuzz::icu_chars(input);
  std::size_t first = 0, last = chars.size();
  while (first < last && fuzz::icu_white_space(chars[first].code)) ++first;
  while (last > first && fuzz::icu_white_space(chars[last - 1].code)) --last;
  const std::size_t begin = first < chars.size() ? chars[first].at : input.size();
  const std::size_t end = last > first ? chars[last - 1].at + chars[last - 1].size : begin;

  const std::string_view trimmed = velmora::runtime::trim_white_space(input);
  FUZZ_CHECK(trimmed.data() == input.data() + begin);
  FUZZ_CHECK(trimmed.size() == end - begin);
  FUZZ_CHECK(velmora::runtime::trim_white_space(trimmed) == trimmed);
  return 0;
}
