#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

// Appends `s` as a JSON string literal: quotes, backslashes and control characters escaped,
// well-formed UTF-8 as it is, and each ill-formed sequence (its maximal subpart) as one U+FFFD, so
// the literal is always valid UTF-8.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);
// The most bytes one byte of a text takes in its literal ("\u0001").
inline constexpr std::size_t kMostJsonBytesPerByte = 6;
// The escaped text of a literal without its quotes, for a text the caller has checked to be
// well-formed UTF-8: escapes only, one pass, straight into `out` where it has room for the most
// the text can take.
void append_valid_json_text(std::string& out, std::string_view s);
// The length of the literal of such a text, quotes included, without writing it.
std::size_t valid_json_string_size(std::string_view s);
// Appends a generic value as its own compact dump writes it (objects with their keys sorted),
// strings through append_json_string: the same text, written straight into `out`.
void append_json_value(std::string& out, const nlohmann::json& value);
// A float in its shortest round-trip form (of the 32-bit value with `single_precision`): "1.0"
// rather than "1", an exponent without "+" or leading zeros ("1e-7", "1e16").
void append_json_float(std::string& out, double v, bool single_precision);

// A record's key: most are plain ASCII names, which need neither escapes nor a check.
void append_key(std::string& out, std::string_view key);

// Writes compact JSON directly into one buffer, keys in the order they are written.
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object() {
    sep();
    out_ += '{';
    comma_ = false;
    return *this;
  }
  JsonWriter& end_object() {
    out_ += '}';
    comma_ = true;
    return *this;
  }
  JsonWriter& begin_array() {
    sep();
    out_ += '[';
    comma_ = false;
    return *this;
  }
  JsonWriter& end_array() {
    out_ += ']';
    comma_ = true;
    return *this;
  }
  JsonWriter& key(std::string_view k) {
    sep();
    append_key(out_, k);
    out_ += ':';
    comma_ = false;
    return *this;
  }

  JsonWriter& value(std::string_view s) {
    sep();
    append_json_string(out_, s);
    return done();
  }
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b) {
    sep();
    out_ += b ? "true" : "false";
    return done();
  }
  JsonWriter& value(std::int64_t v);
  JsonWriter& value(std::uint64_t v);
  JsonWriter& value(std::int32_t v) { return value(static_cast<std::int64_t>(v)); }
  JsonWriter& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonWriter& value(std::uint16_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonWriter& value(std::uint8_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonWriter& value(float v);  // null when not finite
  JsonWriter& null() {
    sep();
    out_ += "null";
    return done();
  }
  template <class T>
  JsonWriter& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  template <class T>
  JsonWriter& value(const std::vector<T>& list) {
    begin_array();
    for (const auto& element : list) value(element);
    return end_array();
  }
  // Already-serialised JSON.
  JsonWriter& raw(std::string_view json) {
    sep();
    out_ += json;
    return done();
  }

  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  JsonWriter& done() {
    comma_ = true;
    return *this;
  }
  std::string out_;
  bool comma_ = false;
};

}  // namespace velmora::util
