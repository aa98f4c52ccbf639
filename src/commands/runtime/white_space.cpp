#include "commands/runtime/white_space.h"

#include <cstddef>

namespace velmora::runtime {

namespace {

// The White_Space code points of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Length of the white-space character at text[i], 0 when another character (or an invalid byte)
// starts there. Only the forms of the white-space code points need recognising.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  if (c == 0xc2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
  if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && left >= 3 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80) {
    const char32_t cp = (char32_t(c & 0x0f) << 12) | (char32_t(b(1) & 0x3f) << 6) | char32_t(b(2) & 0x3f);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends at text[end - 1], 0 when there is none.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_space_at(text, end - len) == len) return len;
  return 0;
}

// Length of the character at text[i], as far as stepping over it is concerned.
std::size_t char_len(std::string_view text, std::size_t i) {
  std::size_t n = 1;
  while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80 && n < 4) ++n;
  return n;
}

std::size_t skip_white_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const std::size_t n = white_space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

std::size_t skip_word(std::string_view text, std::size_t i) {
  while (i < text.size() && white_space_at(text, i) == 0) i += char_len(text, i);
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const std::size_t begin = skip_white_space(text, 0);
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string_view second_word(std::string_view text) {
  std::size_t i = skip_word(text, skip_white_space(text, 0));
  i = skip_white_space(text, i);
  return text.substr(i, skip_word(text, i) - i);
}

}  // namespace velmora::runtime
