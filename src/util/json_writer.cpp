#include "util/json_writer.h"

#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace velmora::util {

namespace {

// Bytes that a JSON string cannot hold as they are: quotes, backslashes and control characters;
// bytes from 0x80 on start a sequence that is checked.
constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// The length of the leading run of plain ASCII bytes in [p, end).
std::size_t plain_run(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison with 0x20 catches both the control characters and the bytes from 0x80.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < end && plain_ascii(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - start);
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Room for the text as it is and a few escapes, so that a long text is copied once.
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out += '"';
  const char* const data = s.data();
  const std::size_t size = s.size();
  std::size_t i = 0;
  while (i < size) {
    // A run of bytes that go out as they are: plain ASCII and well-formed sequences.
    const std::size_t run = i;
    std::size_t bad = 0;
    for (;;) {
      i += plain_run(data + i, data + size);
      if (i == size || static_cast<unsigned char>(data[i]) < 0x80) break;
      const std::size_t n = utf8_sequence_at(s, i, bad);
      if (n == 0) break;
      i += n;
    }
    out.append(data + run, i - run);
    if (i == size) break;
    if (bad > 0) {
      // An ill-formed sequence: its maximal subpart becomes one U+FFFD.
      out.append("\xEF\xBF\xBD");
      i += bad;
    } else {
      append_escape(out, static_cast<unsigned char>(data[i]));
      ++i;
    }
  }
  out += '"';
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
