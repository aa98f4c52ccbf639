/*
 * Lower-cases UTF-8 text with ICU's root-locale case map, and falls back to byte-wise ASCII
 * lowering for pure ASCII input, when the map cannot be opened, or when ICU fails.
 */
#include "util/unicode_case.h"

#include <unicode/ucasemap.h>

#include <algorithm>

namespace velmora::util {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

}  // namespace

std::string lower_case(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(name);
  // Opened once and shared by every call; a failed open stays null for good, so later calls take
  // the ASCII path.
  static const UCaseMap* const kRootCase = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? map : nullptr;
  }();
  if (!kRootCase) return ascii_lower(name);
  // First guess is 1.5 times the input plus 8, so a 10-byte name starts at 23 bytes; on overflow
  // ICU returns the needed length and the second pass fits.
  std::string out(name.size() + name.size() / 2 + 8, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(kRootCase, out.data(), static_cast<int32_t>(out.size()),
                                           name.data(), static_cast<int32_t>(name.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(name);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

}  // namespace velmora::util
