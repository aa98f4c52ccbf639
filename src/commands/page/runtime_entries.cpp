/*
 * Entry points of the runtime commands, answering for the dispatcher. Only set-token decodes
 * arguments; the others ignore them. Void commands answer null once awaited, and void-or-message
 * results answer null or their message as the error. Status is rendered by status_json, and
 * has-token answers a JSON boolean.
 */
#include "commands/page/arg_lists.h"
#include "commands/page/entries.h"
#include "commands/runtime/commands.h"
#include "commands/runtime/login.h"
#include "wsclient/runtime.h"

namespace velmora::page {

namespace {

wsclient::Runtime runtime_of(host::AppHandle& app) { return app.state<wsclient::Runtime>(); }

// Turns a command's message into the error answer; success answers null_answer().
host::Answer to_answer(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return null_answer();
}

}  // namespace

asio::awaitable<host::Answer> entry_runtime_get_status(const Args&, host::AppHandle& app) {
  co_return wsclient::status_json(co_await runtime::runtime_get_status(runtime_of(app)));
}

asio::awaitable<host::Answer> entry_runtime_set_token(const Args& args, host::AppHandle& app) {
  auto decoded = decode(args, arg_lists::runtime_set_token);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  // The token is moved out of the decoded tuple and then into the command, so the string is never
  // copied here.
  auto [token] = std::move(*decoded);
  co_return to_answer(co_await runtime::runtime_set_token(app, runtime_of(app), std::move(token)));
}

asio::awaitable<host::Answer> entry_runtime_clear_token(const Args&, host::AppHandle& app) {
  co_await runtime::runtime_clear_token(app, runtime_of(app));
  co_return null_answer();
}

asio::awaitable<host::Answer> entry_runtime_reconnect(const Args&, host::AppHandle& app) {
  co_await runtime::runtime_reconnect(app, runtime_of(app));
  co_return null_answer();
}

host::Answer entry_runtime_has_token(const Args&, host::AppHandle& app) {
  return std::string(runtime::runtime_has_token(app) ? "true" : "false");
}

asio::awaitable<host::Answer> entry_runtime_login(const Args&, host::AppHandle& app) {
  co_return to_answer(co_await runtime::runtime_login(app, runtime_of(app)));
}

}  // namespace velmora::page
