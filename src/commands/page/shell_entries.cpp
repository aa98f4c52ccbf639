/*
 * Entry points of the shell commands. Each decodes its arguments, returning a decode error as is,
 * and then does what the shell bodies do: exec answers its result record as JSON, and which
 * answers its path as a JSON string or null.
 */
#include "commands/page/arg_lists.h"
#include "commands/page/entries.h"
#include "commands/shell/exec.h"
#include "commands/shell/which.h"
#include "util/json_writer.h"
#include "util/memory_guard.h"
#include "util/record.h"

namespace velmora::page {

asio::awaitable<host::Answer> entry_shell_exec(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::shell_exec);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto [cmd, argv, cwd, env, timeout_ms] = std::move(*decoded);
  auto result =
      co_await shell::shell_exec(std::move(cmd), std::move(argv), std::move(cwd), std::move(env), timeout_ms);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return util::unless_out_of_memory(
      [&]() -> host::Answer {
        // The capacity hint covers both captured streams plus 64 bytes for keys and other fields;
        // for example, 1000 bytes of stdout and 200 of stderr give 1264.
        util::JsonWriter w(result->stdout.size() + result->stderr.size() + 64);
        util::write_record(w, *result);
        return w.take();
      },
      [] { return host::Answer(std::unexpect, util::kOutOfMemory); });
}

asio::awaitable<host::Answer> entry_shell_which(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, arg_lists::shell_which);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  const auto& [name] = *decoded;
  const auto found = shell::shell_which(name);
  co_return found ? util::json_string(*found) : std::string("null");
}

}  // namespace velmora::page
