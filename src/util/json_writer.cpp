#include "util/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace velmora::util {

namespace {

// Bytes that a JSON string cannot hold as they are: quotes, backslashes and control characters.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The bytes looked at at once by the scans below.
constexpr std::ptrdiff_t kBlock = 16;

// One bit for each byte of the block at p that needs an escape.
unsigned escape_bits(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i stop = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
#else
  unsigned bits = 0;
  for (int i = 0; i < kBlock; ++i) bits |= unsigned{needs_escape(static_cast<unsigned char>(p[i]))} << i;
  return bits;
#endif
}

// The length of the leading run of bytes in [p, end) that need no escape; bytes from 0x80 on
// count as plain here, their sequences are checked apart.
std::size_t plain_run(const char* p, const char* end) {
  const char* const start = p;
  for (; end - p >= kBlock; p += kBlock)
    if (const unsigned bits = escape_bits(p); bits != 0)
      return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(bits));
  while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - start);
}

// What each byte adds to a string literal's length beyond itself: 1 for a named escape ("\n"), 5
// for the others ("\u0001"), 0 for bytes written as they are.
constexpr auto kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (int c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) extra[c] = 1;
  return extra;
}();

// Copies one block to where there is room for it.
void copy_block(char* to, const char* from) {
#if defined(__SSE2__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#else
  std::memcpy(to, from, kBlock);
#endif
}

// The text is checked and written in pieces of about this size, so that the check and the copy
// read bytes that are still in the cache.
constexpr std::size_t kPieceBytes = 16 * 1024;

// Where a piece of `s` from `from` ends: about kPieceBytes on, not inside a sequence.
std::size_t piece_end(std::string_view s, std::size_t from) {
  if (s.size() - from <= kPieceBytes) return s.size();
  return utf8_cut(s, from + kPieceBytes);
}

// Writes a piece known to be well-formed: runs of plain bytes copied at once, escapes between.
void append_valid(std::string& out, const char* p, const char* end);

// Writes a piece that holds an ill-formed sequence, one sequence at a time.
void append_checked(std::string& out, std::string_view s, std::size_t from, std::size_t to);

// The escape sequence of a byte that needs one, written at `out`; its length.
std::size_t escape_of(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char named = 0;
  switch (c) {
    case '"':
      named = '"';
      break;
    case '\\':
      named = '\\';
      break;
    case '\n':
      named = 'n';
      break;
    case '\r':
      named = 'r';
      break;
    case '\t':
      named = 't';
      break;
    case '\b':
      named = 'b';
      break;
    case '\f':
      named = 'f';
      break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(out, u, 6);
      return 6;
    }
  }
  out[0] = '\\';
  out[1] = named;
  return 2;
}

void append_escape(std::string& out, unsigned char c) {
  char sequence[6];
  out.append(sequence, escape_of(c, sequence));
}

void append_valid(std::string& out, const char* p, const char* end) {
  while (p < end) {
    const std::size_t run = plain_run(p, end);
    out.append(p, run);
    p += run;
    if (p == end) break;
    append_escape(out, static_cast<unsigned char>(*p));
    ++p;
  }
}

void append_checked(std::string& out, std::string_view s, std::size_t i, std::size_t to) {
  while (i < to) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (needs_escape(c))
        append_escape(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_at(s.substr(0, to), i, bad);
    if (n > 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      // An ill-formed sequence: its maximal subpart becomes one U+FFFD.
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Room for the text as it is and a few escapes, so that a long text is copied once.
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out += '"';
  for (std::size_t from = 0; from < s.size();) {
    const std::size_t to = piece_end(s, from);
    const std::string_view piece = s.substr(from, to - from);
    if (is_valid_utf8(piece))
      append_valid(out, piece.data(), piece.data() + piece.size());
    else
      append_checked(out, s, from, to);
    from = to;
  }
  out += '"';
}

void append_key(std::string& out, std::string_view key) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !needs_escape(b);
  });
  if (!plain) return append_json_string(out, key);
  out += '"';
  out += key;
  out += '"';
}

std::size_t valid_json_string_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  const char* p = s.data();
  const char* const end = p + s.size();
  for (; end - p >= kBlock; p += kBlock)
    for (unsigned bits = escape_bits(p); bits != 0; bits &= bits - 1)
      size += kEscapeExtra[static_cast<unsigned char>(p[__builtin_ctz(bits)])];
  for (; p < end; ++p) size += kEscapeExtra[static_cast<unsigned char>(*p)];
  return size;
}

void append_valid_json_text(std::string& out, std::string_view s) {
  if (out.capacity() - out.size() < kMostJsonBytesPerByte * s.size())
    return append_valid(out, s.data(), s.data() + s.size());
  // Room for the longest it can take: written block by block straight into the buffer, each block
  // whole and then as far as its first escape.
  const std::size_t was = out.size();
  out.resize_and_overwrite(was + kMostJsonBytesPerByte * s.size(), [&](char* buffer, std::size_t) {
    char* to = buffer + was;
    const char* p = s.data();
    const char* const end = p + s.size();
    while (end - p >= kBlock) {
      const unsigned bits = escape_bits(p);
      copy_block(to, p);
      if (bits == 0) {
        p += kBlock;
        to += kBlock;
        continue;
      }
      const auto plain = static_cast<std::ptrdiff_t>(__builtin_ctz(bits));
      p += plain;
      to += plain;
      to += escape_of(static_cast<unsigned char>(*p++), to);
    }
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (needs_escape(c))
        to += escape_of(c, to);
      else
        *to++ = *p;
    }
    return static_cast<std::size_t>(to - buffer);
  });
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Type::number_integer:
    case Type::number_unsigned: {
      char buf[24];
      const auto res = value.is_number_unsigned()
                           ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                           : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json_value(out, member);
      }
      out += '}';
      return;
    }
    default:
      // Floats (rare here) and the kinds a frame never holds: the library's own form.
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

void append_json_float(std::string& out, double v, bool single_precision) {
  char buf[64];
  auto res = single_precision ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v))
                              : std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "1e-07" -> "1e-7", "1e+16" -> "1e16"
  out += text.substr(0, e + 1);
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && exp[0] == '-') {
    out += '-';
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp[0] == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += exp;
}

JsonWriter& JsonWriter::value(std::int64_t v) {
  sep();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return done();
}

JsonWriter& JsonWriter::value(std::uint64_t v) {
  sep();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return done();
}

JsonWriter& JsonWriter::value(float v) {
  if (!std::isfinite(v)) return null();
  sep();
  append_json_float(out_, v, true);
  return done();
}

}  // namespace velmora::util
