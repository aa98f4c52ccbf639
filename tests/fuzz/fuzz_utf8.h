#pragma once

// UTF-8 as ICU reads it, the independent measure the targets hold the program's texts against.

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"

namespace velmora::fuzz {

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD.
inline std::string icu_lossy(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::vector<UChar> wide(bytes.size() + 1);
  int32_t wide_len = 0, substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xfffd, &substitutions, &status);
  FUZZ_CHECK(U_SUCCESS(status));
  std::string out(static_cast<std::size_t>(wide_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, wide.data(), wide_len, &status);
  FUZZ_CHECK(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

inline bool icu_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), at, static_cast<int32_t>(bytes.size()), c);
    if (c < 0) return false;
    i = static_cast<std::size_t>(at);
  }
  return true;
}

// One character of `bytes`: where it starts, how long it is, and its code point (-1 when ill-formed).
struct Char {
  std::size_t at;
  std::size_t size;
  UChar32 code;
};
inline std::vector<Char> icu_chars(std::string_view bytes) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), at, static_cast<int32_t>(bytes.size()), c);
    out.push_back({i, static_cast<std::size_t>(at) - i, c});
    i = static_cast<std::size_t>(at);
  }
  return out;
}

inline bool icu_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace velmora::fuzz
