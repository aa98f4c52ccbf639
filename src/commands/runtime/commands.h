#pragma once

#include <expected>
#include <string>

#include "host/app_handle.h"
#include "util/tasks.h"
#include "wsclient/runtime.h"

namespace velmora::runtime {

// A copy of the link's status, taken under its lock.
asio::awaitable<wsclient::RuntimeStatus> runtime_get_status(wsclient::Runtime runtime);

// Saves the trimmed token, then restarts the link with it. Errors: "empty token" and those of
// save_token; the link is then left as it was.
asio::awaitable<std::expected<void, std::string>> runtime_set_token(host::AppHandle& app,
                                                                    wsclient::Runtime runtime,
                                                                    std::string token);

// Removes the token file (ignoring failures) and leaves the link idle.
asio::awaitable<void> runtime_clear_token(host::AppHandle& app, wsclient::Runtime runtime);

// Starts a fresh connection loop with the token the link holds, or goes idle without one.
asio::awaitable<void> runtime_reconnect(host::AppHandle& app, wsclient::Runtime runtime);

// Whether the token file holds a token; runs on the calling thread.
bool runtime_has_token(const host::AppHandle& app);

}  // namespace velmora::runtime
