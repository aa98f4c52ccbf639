#include "commands/runtime/commands.h"

#include "commands/runtime/token_store.h"
#include "commands/runtime/white_space.h"

namespace velmora::runtime {

asio::awaitable<wsclient::RuntimeStatus> runtime_get_status(wsclient::Runtime runtime) {
  const auto held = co_await runtime.lock();
  co_return held->status;
}

asio::awaitable<std::expected<void, std::string>> runtime_set_token(host::AppHandle& app,
                                                                    wsclient::Runtime runtime,
                                                                    std::string token) {
  const std::string trimmed(trim_white_space(token));
  if (trimmed.empty()) co_return std::unexpected(std::string("empty token"));
  // Saved first, so that a token that cannot be kept never reaches the link.
  if (auto saved = save_token(app, trimmed); !saved) co_return std::unexpected(std::move(saved.error()));
  co_await wsclient::restart(app, std::move(runtime), trimmed);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> runtime_clear_token(host::AppHandle& app, wsclient::Runtime runtime) {
  remove_token(app);
  co_await wsclient::restart(app, std::move(runtime), std::nullopt);
}

asio::awaitable<void> runtime_reconnect(host::AppHandle& app, wsclient::Runtime runtime) {
  // One hold for reading the token and restarting, so a token set meanwhile is not undone.
  auto held = co_await runtime.lock();
  std::optional<std::string> token = held->token;
  wsclient::restart_locked(app, runtime, held, std::move(token));
}

bool runtime_has_token(const host::AppHandle& app) { return load_token(app).has_value(); }

}  // namespace velmora::runtime
