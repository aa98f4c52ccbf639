#include "app/startup.h"

#include "commands/runtime/token_store.h"
#include "util/tasks.h"
#include "wsclient/runtime.h"

namespace velmora::app {

namespace {

asio::awaitable<void> startup_connect(host::AppHandle& app, wsclient::Runtime runtime, std::string token) {
  co_await wsclient::restart(app, std::move(runtime), std::move(token));
}

}  // namespace

void start_saved_token_connection(host::AppHandle& app) {
  auto token = runtime::load_token(app);
  if (!token) return;
  util::spawn(startup_connect(app, app.state<wsclient::Runtime>(), std::move(*token)));
}

}  // namespace velmora::app
