// The lenient readers of a remote call's `args`. The first byte picks the form of the input:
// - an argument object's text, read by every reader, each checked against its rule;
// - a number literal, put in as `pid` and `timeoutMs` (or only `timeout_ms`): it counts exactly
//   when it is written as a non-negative integer that fits 64 bits unsigned, which is decided
//   here from the literal's own characters.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/remote/args.h"
#include "fuzz_check.h"

namespace {

using json = nlohmann::json;
namespace remote = velmora::remote;

// The literal's value when it is digits only (a "-" before zeros only allowed) within 64 bits.
std::optional<std::uint64_t> literal_value(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

void check_object(const json& args) {
  const bool object = args.is_object();
  const auto member = [&](const char* key) -> const json* {
    if (!object) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };

  for (const char* key : {"path", "cmd", "content", "name", "cwd"}) {
    const json* v = member(key);
    auto text = remote::required_str_arg(args, key);
    if (v && v->is_string()) {
      FUZZ_CHECK(text && *text == v->get<std::string>());
    } else {
      FUZZ_CHECK(!text && text.error() == "missing or non-string arg `" + std::string(key) + "`");
    }
    auto optional = remote::str_arg(args, key);
    FUZZ_CHECK(optional.has_value() == text.has_value());
  }

  for (const char* key : {"recursive", "force"}) {
    const json* v = member(key);
    auto flag = remote::bool_arg(args, key);
    FUZZ_CHECK(flag.has_value() == (v && v->is_boolean()));
    if (flag) FUZZ_CHECK(*flag == v->get<bool>());
  }

  if (const json* list = member("args")) {
    const auto strings = remote::string_list_arg(*list);
    std::size_t next = 0;
    if (list->is_array())
      for (const auto& e : *list)
        if (e.is_string()) {
          FUZZ_CHECK(next < strings.size() && strings[next] == e.get<std::string>());
          ++next;
        }
    FUZZ_CHECK(next == strings.size());
  }

  if (const json* env = member("env")) {
    const auto pairs = remote::env_pairs_arg(*env);
    std::size_t next = 0;
    if (env->is_array())
      for (const auto& e : *env)
        if (e.is_array() && e.size() >= 2 && e[0].is_string() && e[1].is_string()) {
          FUZZ_CHECK(next < pairs.size() && pairs[next].first == e[0].get<std::string>() &&
                     pairs[next].second == e[1].get<std::string>());
          ++next;
        }
    FUZZ_CHECK(next == pairs.size());
  }

  // A `timeoutMs` that is there, usable or not, is the one that counts.
  const auto timeout = remote::timeout_arg(args);
  const json* chosen = member("timeoutMs") ? member("timeoutMs") : member("timeout_ms");
  if (!chosen) FUZZ_CHECK(!timeout);
  if (chosen && !chosen->is_number_integer()) FUZZ_CHECK(!timeout);
  if (timeout && chosen->is_number_unsigned()) FUZZ_CHECK(*timeout == chosen->get<std::uint64_t>());

  const auto pid = remote::pid_arg(args);
  if (!pid) FUZZ_CHECK(pid.error() == "missing pid");
  if (!member("pid") || !member("pid")->is_number_integer()) FUZZ_CHECK(!pid);
}

void check_literal(std::string_view literal, bool snake_only) {
  // Only a number's characters, so that the literal stays one value; blanks around it are JSON's.
  if (literal.find_first_not_of("0123456789+-.eE \t\n\r") != std::string_view::npos) return;
  const auto first = literal.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return;
  const std::string_view number = literal.substr(first, literal.find_last_not_of(" \t\n\r") + 1 - first);
  const std::string text = snake_only ? R"({"timeout_ms":)" + std::string(literal) + "}"
                                      : R"({"pid":)" + std::string(literal) + R"(,"timeoutMs":)" +
                                            std::string(literal) + R"(,"timeout_ms":7})";
  json args = json::parse(text, nullptr, false);
  if (args.is_discarded()) return;
  const auto expected = literal_value(number);
  const auto timeout = remote::timeout_arg(args);
  FUZZ_CHECK(timeout == expected);
  if (snake_only) return;
  const auto pid = remote::pid_arg(args);
  FUZZ_CHECK(pid.has_value() == expected.has_value());
  if (pid) FUZZ_CHECK(*pid == static_cast<std::uint32_t>(*expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      json args = json::parse(text, nullptr, false);
      if (!args.is_discarded()) check_object(args);
      break;
    }
    case 1:
      check_literal(text, false);
      break;
    case 2:
      check_literal(text, true);
      break;
  }
  return 0;
}
