/*
 * Provides the runtime command entries, each answering with unavailable for its name; only
 * set_token decodes an argument, a required token string.
 */
#include <fmt/format.h>

#include "lib/command_entries.h"

namespace velmora::registry {

host::asio::awaitable<host::Answer> entry_runtime_get_status(const Args& args, host::AppHandle&) {
  (void)args;
  co_return unavailable("runtime_get_status");
}

host::asio::awaitable<host::Answer> entry_runtime_set_token(const Args& args, host::AppHandle&) {
  auto decoded = decode(args, Required<std::string>{"token"});
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return unavailable("runtime_set_token");
}

host::asio::awaitable<host::Answer> entry_runtime_clear_token(const Args& args, host::AppHandle&) {
  (void)args;
  co_return unavailable("runtime_clear_token");
}

host::asio::awaitable<host::Answer> entry_runtime_reconnect(const Args& args, host::AppHandle&) {
  (void)args;
  co_return unavailable("runtime_reconnect");
}

// Unlike the others, this is a plain function returning an Answer rather than an awaitable, so it
// completes without suspending.
host::Answer entry_runtime_has_token(const Args&, host::AppHandle&) {
  return unavailable("runtime_has_token");
}

host::asio::awaitable<host::Answer> entry_runtime_login(const Args& args, host::AppHandle&) {
  (void)args;
  co_return unavailable("runtime_login");
}

}  // namespace velmora::registry
