/*
 * Entry points that decode a page invocation's arguments against the matching arg_lists row and
 * then call the pty commands on the application's PtyState. A decode failure is returned as is.
 * After that, a command's success becomes a null answer and its failure message becomes the error
 * answer; the list entry instead answers a JSON array of session ids.
 */
#include "commands/page/arg_lists.h"
#include "commands/page/entries.h"
#include "commands/pty/pty_commands.h"
#include "util/json_writer.h"

namespace velmora::page {

namespace {

// Maps a pty command's void-or-message result onto an answer: the message moves into the error
// side, and success becomes null_answer().
host::Answer null_or_error(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return null_answer();
}

}  // namespace

asio::awaitable<host::Answer> entry_pty_spawn(const Args& args, host::AppHandle& app) {
  auto decoded = decode(args, arg_lists::pty_spawn);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  // Bound by reference so the strings can be moved straight from the decoded tuple into
  // SpawnOptions.
  auto& [id, shell, cwd, env, cols, rows] = *decoded;
  co_return null_or_error(
      pty::pty_spawn(app.state<pty::PtyState>(), app,
                     {std::move(id), std::move(shell), std::move(cwd), std::move(env), cols, rows}));
}

asio::awaitable<host::Answer> entry_pty_write(const Args& args, host::AppHandle& app) {
  auto decoded = decode(args, arg_lists::pty_write);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  const auto& [id, data] = *decoded;
  co_return null_or_error(co_await pty::pty_write(app.state<pty::PtyState>(), id, data));
}

asio::awaitable<host::Answer> entry_pty_resize(const Args& args, host::AppHandle& app) {
  auto decoded = decode(args, arg_lists::pty_resize);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  const auto& [id, cols, rows] = *decoded;
  co_return null_or_error(pty::pty_resize(app.state<pty::PtyState>(), id, cols, rows));
}

asio::awaitable<host::Answer> entry_pty_kill(const Args& args, host::AppHandle& app) {
  auto decoded = decode(args, arg_lists::pty_kill);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return null_or_error(pty::pty_kill(app.state<pty::PtyState>(), std::get<0>(*decoded)));
}

asio::awaitable<host::Answer> entry_pty_list(const Args& args, host::AppHandle& app) {
  (void)args;
  util::JsonWriter json;
  json.begin_array();
  for (const auto& id : pty::pty_list(app.state<pty::PtyState>())) json.value(id);
  json.end_array();
  co_return json.take();
}

}  // namespace velmora::page
