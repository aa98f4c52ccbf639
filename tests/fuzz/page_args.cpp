// The page's argument decoding for every command of the registry: the first byte picks the
// command (and a raw byte body instead of JSON), the rest is the argument object's text. The
// outcome is checked against the rules the decoding must follow, worked out here on their own:
// the first argument in decoding order that is absent (when required) or of the wrong type fails,
// with the page's error text for its key and command; otherwise every value arrives unchanged.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "commands/page/commands.h"
#include "fuzz_check.h"

namespace {

using velmora::page::Args;
using velmora::page::NamePair;
using velmora::page::Optional;
using velmora::page::Required;
using json = nlohmann::json;

// The type rule each argument kind must meet for decoding to succeed; only the specializations
// below define it, so an argument type without one will not link.
template <class T>
bool accepts(const json& v);

template <class T>
bool accepts_unsigned(const json& v) {
  // Unsigned JSON numbers are compared directly with the target's maximum. Signed integers pass
  // only when non-negative and in range, and floats fail both tests. For std::uint8_t, 255 passes
  // while 300 and -1 fail.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<T>::max();
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(v.get<std::int64_t>()) <= std::numeric_limits<T>::max();
}

template <>
bool accepts<std::string>(const json& v) {
  return v.is_string();
}
template <>
bool accepts<bool>(const json& v) {
  return v.is_boolean();
}
template <>
bool accepts<std::uint8_t>(const json& v) {
  return accepts_unsigned<std::uint8_t>(v);
}
template <>
bool accepts<std::uint16_t>(const json& v) {
  return accepts_unsigned<std::uint16_t>(v);
}
template <>
bool accepts<std::uint32_t>(const json& v) {
  return accepts_unsigned<std::uint32_t>(v);
}
template <>
bool accepts<std::uint64_t>(const json& v) {
  return accepts_unsigned<std::uint64_t>(v);
}
template <>
bool accepts<NamePair>(const json& v) {
  // A pair must be an array of exactly two strings, so ["a","b","c"] and ["a",1] both fail.
  return v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string();
}
template <class E>
bool accepts_all(const json& v) {
  // Anything but an array fails. An empty array passes, since the loop finds no bad element.
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!accepts<E>(e)) return false;
  return true;
}
template <>
bool accepts<std::vector<std::string>>(const json& v) {
  return accepts_all<std::string>(v);
}
template <>
bool accepts<std::vector<std::uint8_t>>(const json& v) {
  return accepts_all<std::uint8_t>(v);
}
template <>
bool accepts<std::vector<NamePair>>(const json& v) {
  return accepts_all<NamePair>(v);
}

// The decoded value is the one in the JSON.
template <class T>
bool same(const T& decoded, const json& v) {
  // Integers are read back as std::uint64_t. Only values that passed accepts_unsigned get here, so
  // they are non-negative and in range and the comparison is exact.
  if constexpr (std::is_same_v<T, NamePair>)
    return decoded.first == v[0].get<std::string>() && decoded.second == v[1].get<std::string>();
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>)
    return decoded == v.get<T>();
  else if constexpr (std::is_integral_v<T>)
    return decoded == v.get<std::uint64_t>();
  else {
    // Vectors match when their lengths agree and each element matches by the same rules, recursing
    // into NamePair or integer elements.
    if (decoded.size() != v.size()) return false;
    for (std::size_t i = 0; i < decoded.size(); ++i)
      if (!same(decoded[i], v[i])) return false;
    return true;
  }
}

// Turns a Required or Optional spec into its value type and whether the key must be present, so
// the checks below can branch at compile time.
template <class Spec>
struct SpecTraits;
template <class T>
struct SpecTraits<Required<T>> {
  using value = T;
  static constexpr bool required = true;
};
template <class T>
struct SpecTraits<Optional<T>> {
  using value = T;
  static constexpr bool required = false;
};

// The value under `key`, or null when the payload has none (no object, or no such member).
const json* member(const velmora::host::Payload& payload, std::string_view key) {
  // A raw byte body holds no JSON, so every key reads as absent.
  const json* object = std::get_if<json>(&payload);
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

template <class... Specs>
void check(std::string_view command, const std::tuple<Specs...>& list,
           const velmora::host::Payload& payload) {
  // The decoder's result is taken before the expected outcome is worked out, so it cannot be
  // influenced by the checks.
  const Args args(command, payload);
  const auto decoded = velmora::page::decode(args, list);

  // Which argument must fail first, if any.
  std::string_view failing;
  bool missing = false;
  bool found_failure = false;
  // With a raw body the first spec in the list fails whatever its key. A command with no arguments
  // sees no failure at all.
  const bool raw = std::holds_alternative<velmora::host::RawBody>(payload);
  std::apply(
      [&](const auto&... spec) {
        (
            [&] {
              // The fold visits specs in tuple order, and once one fails the rest are skipped, so
              // `failing` names the first failing argument.
              if (found_failure) return;
              using Traits = SpecTraits<std::decay_t<decltype(spec)>>;
              const json* v = member(payload, spec.key);
              bool fails;
              if (raw)
                fails = true;
              else if (!v)
                fails = missing = Traits::required;
              else if (v->is_null() && !Traits::required)
                fails = false;
              else
                fails = !accepts<typename Traits::value>(*v);
              if (fails) {
                found_failure = true;
                failing = spec.key;
              }
            }(),
            ...);
      },
      list);

  if (!found_failure) {
    FUZZ_CHECK(decoded.has_value());
    // Every value arrives as it was sent; optional ones absent or null arrive as none.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& spec = std::get<I>(list);
            using Traits = SpecTraits<std::decay_t<decltype(spec)>>;
            const auto& value = std::get<I>(*decoded);
            const json* v = member(payload, spec.key);
            if constexpr (Traits::required) {
              // Here a required member is sure to exist, because an absent one would have been a
              // failure.
              FUZZ_CHECK(same(value, *v));
            } else {
              // An optional value arrives exactly when its member exists and is not null.
              FUZZ_CHECK(value.has_value() == (v && !v->is_null()));
              if (value) FUZZ_CHECK(same(*value, *v));
            }
          }(),
          ...);
    }
    (std::index_sequence_for<Specs...>{});
    return;
  }

  FUZZ_CHECK(!decoded.has_value());
  const std::string& error = decoded.error();
  // For key `path` of command `open` this gives "invalid args `path` for command `open`: ".
  const std::string prefix =
      "invalid args `" + std::string(failing) + "` for command `" + std::string(command) + "`: ";
  FUZZ_CHECK(error.starts_with(prefix));
  const std::string_view cause = std::string_view(error).substr(prefix.size());
  if (raw) {
    FUZZ_CHECK(cause == "command " + std::string(command) + " expected a value for key " +
                            std::string(failing) + " but the IPC call used a bytes payload");
  } else if (missing) {
    FUZZ_CHECK(cause == "command " + std::string(command) + " missing required key " + std::string(failing));
  } else {
    // Type errors are checked only by their leading words, since the rest of the text depends on
    // the value sent.
    FUZZ_CHECK(cause.starts_with("invalid type: ") || cause.starts_with("invalid value: ") ||
               cause.starts_with("invalid length "));
  }
}

struct Entry {
  std::string_view name;
  std::function<void(const velmora::host::Payload&)> check;
};

const std::vector<Entry>& entries() {
  // Built once, on the first call. Each entry closes over its command's own spec tuple, so one
  // uniform callback can check any command.
  static const std::vector<Entry> all = [] {
    std::vector<Entry> out;
    velmora::page::for_each_command([&](std::string_view name, const auto& list) {
      out.push_back({name, [name, &list](const velmora::host::Payload& p) { check(name, list, p); }});
    });
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte.
  if (size < 1) return 0;
  const auto& all = entries();
  // The selector wraps around the registry, so with 40 commands the byte 42 picks entry 2.
  const Entry& entry = all[data[0] % all.size()];
  // Bytes 0xf0 to 0xff still pick a command, but they send the rest as an unparsed byte body.
  const bool raw = data[0] >= 0xf0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  velmora::host::Payload payload;
  if (raw) {
    payload = velmora::host::RawBody(text.begin(), text.end());
  } else {
    // Parsing does not throw: text that is not JSON is dropped. Any JSON value is kept, including
    // non-objects, which have no members.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return 0;
    payload = std::move(parsed);
  }
  entry.check(payload);
  return 0;
}
