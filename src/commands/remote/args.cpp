#include "commands/remote/args.h"

#include <fmt/format.h>

namespace velmora::remote {

using json = nlohmann::json;

const json* arg_member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

namespace {

std::string missing_str_arg(std::string_view key) {
  return fmt::format("missing or non-string arg `{}`", key);
}

}  // namespace

std::expected<std::string, std::string> required_str_arg(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v || !v->is_string()) return std::unexpected(missing_str_arg(key));
  return v->get<std::string>();
}

std::expected<std::string, std::string> take_str_arg(json& args, std::string_view key) {
  // The member is one of the caller's own `args`.
  auto* v = const_cast<json*>(arg_member(args, key));
  if (!v || !v->is_string()) return std::unexpected(missing_str_arg(key));
  return std::move(v->get_ref<std::string&>());
}

std::vector<std::string> string_list_arg(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<std::pair<std::string, std::string>> env_pairs_arg(const json& array) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!array.is_array()) return out;
  for (const auto& e : array)
    if (e.is_array() && e.size() >= 2 && e[0].is_string() && e[1].is_string())
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return out;
}

std::optional<std::uint64_t> unsigned_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // "-0" is read as a signed zero.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

std::optional<bool> bool_arg(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> str_arg(const json& args, std::string_view key) {
  const json* v = arg_member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> timeout_arg(const json& args) {
  const json* v = arg_member(args, "timeoutMs");
  if (!v) v = arg_member(args, "timeout_ms");
  return v ? unsigned_integer(*v) : std::nullopt;
}

std::expected<std::uint32_t, std::string> pid_arg(const json& args) {
  const json* v = arg_member(args, "pid");
  auto pid = v ? unsigned_integer(*v) : std::nullopt;
  if (!pid) return std::unexpected(missing_pid());
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace velmora::remote
