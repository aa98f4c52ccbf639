// The browser sign-in's request parser: the token a callback request carries, worked out here on
// its own with ICU's reading of UTF-8 and of white space (and only for the sign-in's own callback
// path), and `percent_decode` against
// `percent_encode`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/runtime/login.h"
#include "commands/runtime/percent.h"
#include "fuzz_check.h"
#include "fuzz_utf8.h"

namespace {

namespace fuzz = velmora::fuzz;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string model_percent_decode(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '+') {
      out += ' ';
      ++i;
    } else if (text[i] == '%' && text.size() - i >= 3 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) << 4 | hex(text[i + 2]));
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The second word of `line`, words being separated by runs of Unicode white space.
std::string second_word(const std::string& line) {
  const auto chars = fuzz::icu_chars(line);
  std::size_t k = 0;
  const auto skip_space = [&] {
    while (k < chars.size() && fuzz::icu_white_space(chars[k].code)) ++k;
  };
  const auto skip_word = [&] {
    while (k < chars.size() && !fuzz::icu_white_space(chars[k].code)) ++k;
  };
  skip_space();
  skip_word();
  skip_space();
  const std::size_t begin = k;
  skip_word();
  if (begin == k) return {};
  const std::size_t from = chars[begin].at;
  const std::size_t to = k < chars.size() ? chars[k].at : line.size();
  return line.substr(from, to - from);
}

// The callback path of one sign-in; a request for any other path carries no token.
const std::string kPath = velmora::runtime::callback_path("00112233445566778899aabbccddeeff");

std::optional<std::string> model_token(std::string_view request) {
  std::string text = fuzz::icu_lossy(request);
  if (const auto lf = text.find('\n'); lf != std::string::npos) {
    text.resize(lf);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  const std::string target = second_word(text);
  if (!target.starts_with(kPath)) return std::nullopt;
  const auto key = target.find("token=");
  if (key == std::string::npos) return std::nullopt;
  std::string value = target.substr(key + 6);
  value = value.substr(0, value.find('&'));
  std::string token = fuzz::icu_lossy(model_percent_decode(value));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto token = velmora::runtime::callback_token(input, kPath);
  FUZZ_CHECK(token == model_token(input));
  if (token) FUZZ_CHECK(fuzz::icu_valid(*token));

  FUZZ_CHECK(velmora::runtime::percent_decode(input) == model_percent_decode(input));
  const std::string encoded = velmora::runtime::percent_encode(input);
  FUZZ_CHECK(velmora::runtime::percent_decode(encoded) == input);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (c == '%') {
      FUZZ_CHECK(encoded.size() - i >= 3);
      for (const char h : {encoded[i + 1], encoded[i + 2]})
        FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'));
      i += 2;
    } else {
      FUZZ_CHECK(kept);
    }
  }
  return 0;
}
