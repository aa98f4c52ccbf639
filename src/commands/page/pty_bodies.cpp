/*
 * Adapts the page's terminal commands to the pty::pty_* calls. Each body takes values that are
 * already decoded, looks up the application's shared PtyState and forwards to it, returning the
 * Done result unchanged; only pty_list reshapes its result, turning the session ids into a JSON
 * array answer.
 */
#include "commands/page/bodies.h"
#include "commands/pty/pty_commands.h"
#include "util/json_writer.h"

namespace velmora::page::body {

Done pty_spawn(host::AppHandle& app, std::string id, std::optional<std::string> shell,
               std::optional<std::string> cwd, std::optional<std::vector<NamePair>> env, std::uint16_t cols,
               std::uint16_t rows) {
  // The AppHandle itself is passed as the event sink that later receives the session's "pty:data"
  // and "pty:exit" events.
  return pty::pty_spawn(app.state<pty::PtyState>(), app,
                        {std::move(id), std::move(shell), std::move(cwd), std::move(env), cols, rows});
}

asio::awaitable<Done> pty_write(host::AppHandle& app, std::string id, std::string data) {
  co_return co_await pty::pty_write(app.state<pty::PtyState>(), id, data);
}

Done pty_resize(host::AppHandle& app, std::string id, std::uint16_t cols, std::uint16_t rows) {
  return pty::pty_resize(app.state<pty::PtyState>(), id, cols, rows);
}

Done pty_kill(host::AppHandle& app, std::string id) { return pty::pty_kill(app.state<pty::PtyState>(), id); }

host::Answer pty_list(host::AppHandle& app) {
  util::JsonWriter json;
  json.begin_array();
  for (const auto& id : pty::pty_list(app.state<pty::PtyState>())) json.value(id);
  json.end_array();
  return json.take();
}

}  // namespace velmora::page::body
