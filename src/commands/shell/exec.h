#pragma once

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

// The fields of ExecResult in their order, for both writers (util/record.h).
template <class Field>
void visit_fields(const ExecResult& r, Field&& field) {
  field("stdout", r.stdout);
  field("stderr", r.stderr);
  field("code", r.code);
  field("timed_out", r.timed_out);
}

using EnvPair = std::pair<std::string, std::string>;

// Runs `cmd` directly with `args`, its input the null device, and collects both outputs as
// UTF-8 text. A program still running at the time limit (default DEFAULT_EXEC_TIMEOUT_MS) is
// left running. Errors: "spawn `{cmd}`: {cause}", or a read or wait error's text alone.
asio::awaitable<std::expected<ExecResult, std::string>> shell_exec(std::string cmd,
                                                                   std::vector<std::string> args,
                                                                   std::optional<std::string> cwd,
                                                                   std::optional<std::vector<EnvPair>> env,
                                                                   std::optional<std::uint64_t> timeout_ms);

}  // namespace velmora::shell
