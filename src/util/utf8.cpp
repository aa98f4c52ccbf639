/*
 * Checks, measures and repairs UTF-8. utf8_sequence_at judges one sequence by its lead byte and
 * the allowed range of its first continuation byte, and the prefix scan, the lossy append and
 * utf8_cut_off build on it. Utf8StreamDecoder keeps the cut-off tail of each piece in held_ and
 * joins it to the next piece, so the pieces decode as the whole stream would.
 */
#include "util/utf8.h"

#include <simdjson.h>

namespace velmora::util {

std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    // The narrowed first-continuation ranges reject overlong forms (E0, F0), surrogates (ED) and
    // code points above U+10FFFF (F4).
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // Running out of input counts like a bad byte, so the k bytes seen so far form the maximal
    // subpart.
    if (i + k >= s.size()) break;
    const unsigned char t = b(i + k);
    const bool ok = k == 1 ? (t >= lo && t <= hi) : (t >= 0x80 && t <= 0xbf);
    if (!ok) break;
  }
  if (k > need) return need + 1;
  // For E2 82 41, k stops at 2, so one U+FFFD replaces E2 82 and the A is read again as its own
  // character.
  bad = k;
  return 0;
}

bool is_valid_utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    // Fast path over ASCII.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) break;
    const std::size_t n = utf8_sequence_at(s, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t good = valid_utf8_prefix(s.substr(i));
    out.append(s.data() + i, good);
    i += good;
    if (i == s.size()) break;
    std::size_t bad = 1;
    utf8_sequence_at(s, i, bad);
    out.append("\xEF\xBF\xBD");
    i += bad;
  }
}

std::size_t utf8_cut_off(std::string_view s) {
  const std::size_t last = s.size() > 3 ? s.size() - 3 : 0;
  // Walks back at most three bytes, past continuation bytes, to the nearest lead. Only a lead
  // whose sequence fails solely by reaching the end is held back: a trailing F0 9F 98 gives 3.
  for (std::size_t i = s.size(); i-- > last;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && c <= 0xbf) continue;
    std::size_t bad = 0;
    const bool lead = c >= 0xc2 && c <= 0xf4;
    return lead && utf8_sequence_at(s, i, bad) == 0 && i + bad == s.size() ? s.size() - i : 0;
  }
  return 0;
}

namespace {

void append_decoded(std::string& out, std::string_view s) {
  if (is_valid_utf8(s))
    out.append(s);
  else
    append_utf8_lossy(out, s);
}

}  // namespace

void Utf8StreamDecoder::feed(std::string_view bytes, std::string& out) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(bytes);
    held_.clear();
    bytes = joined;
  }
  const std::size_t cut = utf8_cut_off(bytes);
  append_decoded(out, bytes.substr(0, bytes.size() - cut));
  held_.assign(bytes.substr(bytes.size() - cut));
}

void Utf8StreamDecoder::finish(std::string& out) {
  if (!held_.empty()) out.append("\xEF\xBF\xBD");
  held_.clear();
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_utf8_lossy(out, s);
  return out;
}

}  // namespace velmora::util
