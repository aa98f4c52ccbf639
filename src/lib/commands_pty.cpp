/*
 * Provides the pseudo-terminal entries, each keyed by a string id for spawn, write, resize and
 * kill. A decoding error is passed back as the answer, and calls that decode answer with
 * unavailable.
 */
#include <fmt/format.h>

#include "lib/command_entries.h"

namespace velmora::registry {

host::asio::awaitable<host::Answer> entry_pty_spawn(const Args& args, host::AppHandle&) {
  // Only id, cols and rows are required, while shell, cwd and env, a list of NamePair, may be
  // omitted. cols and rows decode as uint16_t.
  auto decoded = decode(args, Required<std::string>{"id"}, Optional<std::string>{"shell"},
                        Optional<std::string>{"cwd"}, Optional<std::vector<NamePair>>{"env"},
                        Required<std::uint16_t>{"cols"}, Required<std::uint16_t>{"rows"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("pty_spawn");
}

host::asio::awaitable<host::Answer> entry_pty_write(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"id"}, Required<std::string>{"data"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("pty_write");
}

host::asio::awaitable<host::Answer> entry_pty_resize(const Args& args, host::AppHandle&) {
  // Resize needs both dimensions; neither is optional.
  auto decoded = decode(args, Required<std::string>{"id"}, Required<std::uint16_t>{"cols"},
                        Required<std::uint16_t>{"rows"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("pty_resize");
}

host::asio::awaitable<host::Answer> entry_pty_kill(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"id"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("pty_kill");
}

// Takes no arguments; args are ignored.
host::asio::awaitable<host::Answer> entry_pty_list(const Args& args, host::AppHandle&) {
  (void)args;
  co_return unavailable("pty_list");
}

}  // namespace velmora::registry
