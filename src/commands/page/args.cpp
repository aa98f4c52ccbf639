/*
 * Turns the JSON values under an Args payload's keys into C++ values and builds the page's error
 * texts for them. required and optional first call lookup, which fails on a raw byte body and
 * otherwise yields a pointer or null. The decode_value specialization for T then checks type and
 * range, and wrap prefixes any cause with the key and command. describe_unexpected names the value
 * found in type and range errors. The member templates are defined here, so only the types
 * instantiated at the end can be used from other files.
 */
#include "commands/page/args.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "util/debug_text.h"
#include "util/json_writer.h"

namespace velmora::page {

namespace {

using json = nlohmann::json;
using Cause = std::expected<void, std::string>;

// A float in a decode error: the shortest digits that read back as the same value, in plain
// decimal form without an exponent, with ".0" when it is whole ("5.0", "0.000001", "1e21" as
// "1000000000000000000000.0").
std::string float_text(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf");
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // Fixed notation from to_chars is the shortest round-trip digits in plain form.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Builds, for example, "invalid type: boolean `true`, expected a string"; the expected text is a
// type's name such as "a string" or "u16".
std::string type_error(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  return "u64";
}

template <class T>
std::expected<T, std::string> decode_value(const json& v);

template <>
std::expected<std::string, std::string> decode_value<std::string>(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return std::unexpected(type_error(v, "a string"));
}

template <>
std::expected<bool, std::string> decode_value<bool>(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(type_error(v, "a boolean"));
}

template <class T>
std::expected<T, std::string> decode_unsigned(const json& v) {
  constexpr auto name = unsigned_name<T>();
  // A value built in-process from a signed literal is stored signed even when it is not negative.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer())  // negative
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
  // Anything else, such as 1.5, is a type error: "invalid type: floating point `1.5`, expected
  // u16".
  return std::unexpected(type_error(v, name));
}

template <>
std::expected<std::uint8_t, std::string> decode_value<std::uint8_t>(const json& v) {
  return decode_unsigned<std::uint8_t>(v);
}
template <>
std::expected<std::uint16_t, std::string> decode_value<std::uint16_t>(const json& v) {
  return decode_unsigned<std::uint16_t>(v);
}
template <>
std::expected<std::uint32_t, std::string> decode_value<std::uint32_t>(const json& v) {
  return decode_unsigned<std::uint32_t>(v);
}
template <>
std::expected<std::uint64_t, std::string> decode_value<std::uint64_t>(const json& v) {
  return decode_unsigned<std::uint64_t>(v);
}

template <>
std::expected<NamePair, std::string> decode_value<NamePair>(const json& v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a tuple of size 2"));
  // Elements are read in turn; a missing one or one too many is a length error.
  NamePair pair;
  std::string* slots[] = {&pair.first, &pair.second};
  // Traces: ["A"] fails at i = 1 with "invalid length 1, expected a tuple of size 2"; [1, "B"]
  // fails with the string decode's type error; ["A", "B", "C"] reads both names and then fails the
  // size check with length 3.
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= v.size())
      return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", i));
    auto text = decode_value<std::string>(v[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    *slots[i] = std::move(*text);
  }
  if (v.size() > 2)
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
  return pair;
}

template <class E>
std::expected<std::vector<E>, std::string> decode_sequence(const json& v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<E> out;
  out.reserve(v.size());
  // The first bad element ends the decode with that element's own error, which carries no index;
  // an empty array gives an empty vector. For bytes, 256 fails as "invalid value: integer `256`,
  // expected u8".
  for (const auto& element : v) {
    auto e = decode_value<E>(element);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

template <>
std::expected<std::vector<std::string>, std::string> decode_value<std::vector<std::string>>(const json& v) {
  return decode_sequence<std::string>(v);
}
template <>
std::expected<std::vector<std::uint8_t>, std::string> decode_value<std::vector<std::uint8_t>>(const json& v) {
  return decode_sequence<std::uint8_t>(v);
}
template <>
std::expected<std::vector<NamePair>, std::string> decode_value<std::vector<NamePair>>(const json& v) {
  return decode_sequence<NamePair>(v);
}

const json kNull = nullptr;

}  // namespace

std::string describe_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string:
      return "string " + util::debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::object:
    // Objects and discarded values are both described as a map; the return after the switch covers
    // a type value outside the enumeration.
    case json::value_t::discarded:
      return "map";
  }
  return "map";
}

std::string Args::wrap(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

std::expected<const json*, std::string> Args::lookup(std::string_view key) const {
  // A byte body has no keys, so every keyed read fails here with an error already wrapped with the
  // key and command; a command with an empty list never gets here through decode.
  if (std::holds_alternative<host::RawBody>(payload_))
    return std::unexpected(wrap(key, fmt::format("command {} expected a value for key {} but the IPC "
                                                 "call used a bytes payload",
                                                 command_, key)));
  const auto& obj = std::get<json>(payload_);
  // A payload that is not an object, such as null or an array, reads as if every key were absent.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

template <class T>
std::expected<T, std::string> Args::required(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::unexpected(std::move(found.error()));
  // A missing key gives, for example, "invalid args `path` for command `fs_read_text`: command
  // fs_read_text missing required key path". A present null is not missing, so it fails in
  // decode_value as a type error.
  if (!*found)
    return std::unexpected(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
  auto value = decode_value<T>(**found);
  if (!value) return std::unexpected(wrap(key, value.error()));
  return std::move(*value);
}

template <class T>
std::expected<std::optional<T>, std::string> Args::optional(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::unexpected(std::move(found.error()));
  // Unlike required, a null value counts as absent here.
  if (!*found || (*found)->is_null()) return std::optional<T>{};
  auto value = decode_value<T>(**found);
  if (!value) return std::unexpected(wrap(key, value.error()));
  return std::optional<T>{std::move(*value)};
}

// Each listed type gets an explicit instantiation of both readers; another T used from a different
// file compiles but fails to link.
#define VELMORA_ARG_TYPE(T)                                                         \
  template std::expected<T, std::string> Args::required<T>(std::string_view) const; \
  template std::expected<std::optional<T>, std::string> Args::optional<T>(std::string_view) const;
VELMORA_ARG_TYPE(std::string)
VELMORA_ARG_TYPE(bool)
VELMORA_ARG_TYPE(std::uint8_t)
VELMORA_ARG_TYPE(std::uint16_t)
VELMORA_ARG_TYPE(std::uint32_t)
VELMORA_ARG_TYPE(std::uint64_t)
VELMORA_ARG_TYPE(std::vector<std::string>)
VELMORA_ARG_TYPE(std::vector<std::uint8_t>)
VELMORA_ARG_TYPE(std::vector<NamePair>)
#undef VELMORA_ARG_TYPE

}  // namespace velmora::page
