#pragma once

// Lenient readers of a remote call's `args`: when `args` is not an object every member counts as
// absent, and unusable values fall back to defaults instead of failing the call.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::remote {

// The member under `key`, or null when `args` is no object or has no such member.
const nlohmann::json* arg_member(const nlohmann::json& args, std::string_view key);

// The string under `key` (empty accepted), else "missing or non-string arg `key`".
std::expected<std::string, std::string> required_str_arg(const nlohmann::json& args, std::string_view key);
// As required_str_arg, moving the string out of `args` (which keeps an empty one) instead of copying it.
std::expected<std::string, std::string> take_str_arg(nlohmann::json& args, std::string_view key);
// The array's string elements in order; other elements are skipped.
std::vector<std::string> string_list_arg(const nlohmann::json& array);
// One pair per element that is an array whose first two elements are strings; others skipped.
std::vector<std::pair<std::string, std::string>> env_pairs_arg(const nlohmann::json& array);
inline std::string missing_pid() { return "missing pid"; }

// A JSON number written as a non-negative integer that fits 64 bits unsigned; none otherwise.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json& value);
std::optional<bool> bool_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::string> str_arg(const nlohmann::json& args, std::string_view key);
// `timeoutMs`; only when that member is missing altogether, `timeout_ms`.
std::optional<std::uint64_t> timeout_arg(const nlohmann::json& args);
// The low 32 bits of `pid`, or "missing pid".
std::expected<std::uint32_t, std::string> pid_arg(const nlohmann::json& args);

}  // namespace velmora::remote
