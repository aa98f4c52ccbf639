/*
 * Bodies of the runtime commands. Each reads the application's wsclient::Runtime and forwards to
 * the runtime:: command, mostly returning that command's awaitable without awaiting it here. The
 * status body awaits the status and renders it with status_json.
 */
#include "commands/page/bodies.h"
#include "commands/runtime/commands.h"
#include "commands/runtime/login.h"
#include "wsclient/runtime.h"

namespace velmora::page::body {

namespace {

wsclient::Runtime runtime_of(host::AppHandle& app) { return app.state<wsclient::Runtime>(); }

}  // namespace

asio::awaitable<host::Answer> runtime_get_status(host::AppHandle& app) {
  co_return wsclient::status_json(co_await runtime::runtime_get_status(runtime_of(app)));
}

asio::awaitable<Done> runtime_set_token(host::AppHandle& app, std::string token) {
  return runtime::runtime_set_token(app, runtime_of(app), std::move(token));
}

asio::awaitable<void> runtime_clear_token(host::AppHandle& app) {
  return runtime::runtime_clear_token(app, runtime_of(app));
}

asio::awaitable<void> runtime_reconnect(host::AppHandle& app) {
  return runtime::runtime_reconnect(app, runtime_of(app));
}

host::Answer runtime_has_token(host::AppHandle& app) {
  // Answers the bare JSON literal true or false, not a quoted string.
  return std::string(runtime::runtime_has_token(app) ? "true" : "false");
}

asio::awaitable<Done> runtime_login(host::AppHandle& app) {
  return runtime::runtime_login(app, runtime_of(app));
}

}  // namespace velmora::page::body
