#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host/invocation.h"

namespace velmora::page {

using NamePair = std::pair<std::string, std::string>;

// Reads one command's keyed arguments; errors are the page's texts
// ("invalid args `path` for command `fs_read_text`: ...").
class Args {
 public:
  Args(std::string_view command, const host::Payload& payload) : command_(command), payload_(payload) {}

  // Supported T: std::string, bool, std::uint8_t/16/32/64, std::vector<std::string>,
  // std::vector<std::uint8_t>, std::vector<NamePair>.
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const;
  // Absent or null gives none.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const;

 private:
  std::string wrap(std::string_view key, std::string_view cause) const;
  // The value under `key`, null when absent; or the error for a raw byte body.
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;

  std::string_view command_;
  const host::Payload& payload_;
};

template <class T>
struct Required {
  std::string_view key;
  using type = T;
  auto read(const Args& a) const { return a.required<T>(key); }
};
template <class T>
struct Optional {
  std::string_view key;
  using type = std::optional<T>;
  auto read(const Args& a) const { return a.optional<T>(key); }
};

// Decodes the arguments in the order given; the first failure is the answer.
template <class... Specs>
std::expected<std::tuple<typename Specs::type...>, std::string> decode(const Args& args, Specs... specs) {
  std::tuple<std::optional<typename Specs::type>...> slots;
  std::string error;
  bool ok = true;
  const std::tuple<Specs...> all{specs...};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (!ok) return;
          auto r = std::get<I>(all).read(args);
          if (!r) {
            ok = false;
            error = std::move(r.error());
          } else {
            std::get<I>(slots).emplace(std::move(*r));
          }
        }(),
        ...);
  }
  (std::index_sequence_for<Specs...>{});
  if (!ok) return std::unexpected(std::move(error));
  return std::apply([](auto&... s) { return std::tuple<typename Specs::type...>{std::move(*s)...}; }, slots);
}

// The same with a command's argument list (a row of commands.h).
template <class... Specs>
auto decode(const Args& args, const std::tuple<Specs...>& list) {
  return std::apply([&](const Specs&... specs) { return decode(args, specs...); }, list);
}

// How a JSON value is described in type and range errors ("integer `5`", "map", ...).
std::string describe_unexpected(const nlohmann::json& value);

}  // namespace velmora::page
