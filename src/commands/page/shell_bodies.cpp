/*
 * Bodies of the shell commands. shell_exec awaits the run and writes its whole result record as
 * JSON, passing the run's own error message through unchanged. shell_which answers the found path
 * as a JSON string, or null.
 */
#include "commands/page/bodies.h"
#include "commands/shell/exec.h"
#include "commands/shell/which.h"
#include "util/json_writer.h"
#include "util/memory_guard.h"
#include "util/record.h"

namespace velmora::page::body {

asio::awaitable<host::Answer> shell_exec(std::string cmd, std::vector<std::string> args,
                                         std::optional<std::string> cwd,
                                         std::optional<std::vector<NamePair>> env,
                                         std::optional<std::uint64_t> timeout_ms) {
  auto result =
      co_await shell::shell_exec(std::move(cmd), std::move(args), std::move(cwd), std::move(env), timeout_ms);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // If building the JSON runs out of memory, the answer is the kOutOfMemory error instead of the
  // record.
  co_return util::unless_out_of_memory(
      [&]() -> host::Answer {
        util::JsonWriter w(result->stdout.size() + result->stderr.size() + 64);
        util::write_record(w, *result);
        return w.take();
      },
      [] { return host::Answer(std::unexpect, util::kOutOfMemory); });
}

host::Answer shell_which(std::string name) {
  const auto found = shell::shell_which(name);
  return found ? util::json_string(*found) : std::string("null");
}

}  // namespace velmora::page::body
