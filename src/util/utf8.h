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

// Where a cut of `s` at `at` lands once moved back to the start of the character it falls in: at
// most three bytes back, as a character has at most three continuation bytes; s.size() for a cut at
// or past the end.
inline std::size_t utf8_cut(std::string_view s, std::size_t at) {
  if (at >= s.size()) return s.size();
  for (int k = 0; k < 3 && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80; ++k) --at;
  return at;
}

// How many bytes at the end of `s` begin a well-formed character that the end cuts off: the ones
// to hold back until the rest of a stream comes.
std::size_t utf8_cut_off(std::string_view s);

// `s` with every maximal invalid subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);
void append_utf8_lossy(std::string& out, std::string_view s);

// Decodes a byte stream that arrives in pieces cut at any point: a character whose bytes straddle
// two pieces is held back until the rest of it comes, so the text appended is exactly what
// append_utf8_lossy gives for the whole stream.
class Utf8StreamDecoder {
 public:
  void feed(std::string_view bytes, std::string& out);
  // Once the stream has ended, a character it cut off becomes one U+FFFD.
  void finish(std::string& out);

 private:
  std::string held_;  // at most the first three bytes of one character
};

}  // namespace velmora::util
