/*
 * At start-up, loads the saved token and, if there is one, spawns a detached task that restarts
 * the runtime link with it. Without a usable token nothing is started.
 */
#include "commands/runtime/startup.h"

#include "commands/runtime/token_store.h"
#include "util/tasks.h"
#include "wsclient/runtime.h"

namespace velmora::runtime {

namespace {

asio::awaitable<void> startup_connect(host::AppHandle& app, wsclient::Runtime runtime, std::string token) {
  co_await wsclient::restart(app, std::move(runtime), std::move(token));
}

}  // namespace

void start_saved_token_connection(host::AppHandle& app) {
  auto token = load_token(app);
  if (!token) return;
  util::spawn(startup_connect(app, app.state<wsclient::Runtime>(), std::move(*token)));
}

}  // namespace velmora::runtime
