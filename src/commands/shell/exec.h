#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/tasks.h"

namespace velmora::shell {

inline constexpr std::uint64_t DEFAULT_EXEC_TIMEOUT_MS = 60000;

// Either a finished run, or a timed-out one: empty `stdout`, `stderr` "timeout after {} ms",
// `code` none, `timed_out` true. `code` is also none for a program ended by a signal.
struct ExecResult {
  std::string stdout;
  std::string stderr;
  std::optional<std::int32_t> code;
  bool timed_out = false;
};

using EnvPair = std::pair<std::string, std::string>;

// Runs `cmd` directly with `args`, its input the null device, and collects both outputs as
// UTF-8 text. A program still running at the time limit (default DEFAULT_EXEC_TIMEOUT_MS) is
// left running. Errors: "spawn `{cmd}`: {cause}", or a read or wait error's text alone.
asio::awaitable<std::expected<ExecResult, std::string>> shell_exec(std::string cmd,
                                                                   std::vector<std::string> args,
                                                                   std::optional<std::string> cwd,
                                                                   std::optional<std::vector<EnvPair>> env,
                                                                   std::optional<std::uint64_t> timeout_ms);

// Generic JSON value (keys sorted) for the remote dispatcher.
nlohmann::json exec_result_to_json(const ExecResult& result);

}  // namespace velmora::shell
