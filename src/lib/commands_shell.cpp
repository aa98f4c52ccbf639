/*
 * Provides the shell entries: exec needs cmd and an args list, with optional cwd, env and
 * timeoutMs, and which needs a name. Both answer with unavailable once decoded.
 */
#include <fmt/format.h>

#include "lib/command_entries.h"

namespace velmora::registry {

host::asio::awaitable<host::Answer> entry_shell_exec(const Args& args, host::AppHandle&) {
  // args is a required list of strings, kept apart from cmd.
  auto decoded = decode(args, Required<std::string>{"cmd"}, Required<std::vector<std::string>>{"args"},
                        Optional<std::string>{"cwd"}, Optional<std::vector<NamePair>>{"env"},
                        Optional<std::uint64_t>{"timeoutMs"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("shell_exec");
}

host::asio::awaitable<host::Answer> entry_shell_which(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"name"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("shell_which");
}

}  // namespace velmora::registry
