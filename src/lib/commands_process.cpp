/*
 * Provides the process command entries; each one answers with unavailable for its name, and
 * process_kill first decodes its pid and optional force.
 */
#include <fmt/format.h>

#include "lib/command_entries.h"

namespace velmora::registry {

host::asio::awaitable<host::Answer> entry_process_list(const Args& args, host::AppHandle&) {
  (void)args;
  co_return unavailable("process_list");
}

host::asio::awaitable<host::Answer> entry_process_kill(const Args& args, host::AppHandle&) {
  // force may be left out, but pid may not.
  auto decoded = decode(args, Required<std::uint32_t>{"pid"}, Optional<bool>{"force"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("process_kill");
}

host::asio::awaitable<host::Answer> entry_process_self(const Args& args, host::AppHandle&) {
  (void)args;
  co_return unavailable("process_self");
}

}  // namespace velmora::registry
